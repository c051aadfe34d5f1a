// Copyright (c) the Orvex developers.
//
// Single-file HDFS functions: error texts, sizes and modification times,
// hidden names and copies between file systems.

#ifndef ORVEX_UTIL_HDFS_UTIL_H
#define ORVEX_UTIL_HDFS_UTIL_H

#include <cstdint>
#include <string>

#include "common/status.h"
#include "platform/hdfs/hdfs.h"

namespace orvex {

// 'prefix', 'file', a line feed and the text of the current errno
// (GetStrErrMsg). Call it right after the failed HDFS call.
std::string GetHdfsErrorMsg(const std::string& prefix, const std::string& file);

// The size in bytes of 'filename'.
Status GetFileSize(const hdfsFS& connection, const char* filename, int64_t* filesize);

// The last modification time of 'filename', in seconds since the epoch.
Status GetLastModificationTime(const hdfsFS& connection, const char* filename,
                               int64_t* last_mod_time);

// Whether 'filename' (one path component) names a file that tables ignore:
// one that begins with "." or "_".
bool IsHiddenFile(const std::string& filename);

// Copies 'src_path' of 'src_conn' to 'dst_path' of 'dst_conn'.
Status CopyHdfsFile(const hdfsFS& src_conn, const std::string& src_path,
                    const hdfsFS& dst_conn, const std::string& dst_path);

}  // namespace orvex

#endif
