// Copyright (c) the Orvex developers.
//
// Helpers for tests that use HDFS through a private local root.

#ifndef ORVEX_UTIL_HDFS_TEST_UTIL_H
#define ORVEX_UTIL_HDFS_TEST_UTIL_H

#include <string>

#include <gtest/gtest.h>

#include "platform/hdfs/hdfs.h"

namespace orvex {

// A connection to the default file system whose name space lives below
// 'root'; null on failure.
inline hdfsFS ConnectHdfsBelow(const std::string& root) {
  struct hdfsBuilder* bld = hdfsNewBuilder();
  hdfsBuilderSetNameNode(bld, "default");
  if (hdfsBuilderConfSetStr(bld, ORVEX_HDFS_ROOT_KEY, root.c_str()) != 0) {
    hdfsFreeBuilder(bld);
    return nullptr;
  }
  return hdfsBuilderConnect(bld);
}

// Creates or overwrites 'path' with 'data'.
inline void WriteHdfsFile(hdfsFS fs, const std::string& path, const std::string& data) {
  hdfsFile f = hdfsOpenFile(fs, path.c_str(), O_WRONLY, 0, 0, 0);
  ASSERT_NE(nullptr, f) << path;
  ASSERT_EQ(static_cast<tSize>(data.size()), hdfsWrite(fs, f, data.data(), data.size()));
  ASSERT_EQ(0, hdfsCloseFile(fs, f));
}

}  // namespace orvex

#endif
