// Copyright (c) the Orvex developers.
//
// Libraries in a fake HDFS, for tests and benchmarks: the HDFS root and the
// local library directory are fresh temporary directories, the library cache
// and the file-system cache are started over them, and Place() puts a local
// file at an HDFS path. Lives as long as the process uses the caches; its
// directories are removed when the process ends.

#ifndef ORVEX_RUNTIME_FAKE_HDFS_TEST_UTIL_H
#define ORVEX_RUNTIME_FAKE_HDFS_TEST_UTIL_H

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "common/status.h"
#include "platform/hdfs/hdfs.h"
#include "runtime/hdfs-fs-cache.h"
#include "runtime/lib-cache.h"
#include "util/scoped-temp-dir.h"

namespace orvex {

class FakeHdfsLibraries {
 public:
  FakeHdfsLibraries()
    : hdfs_root_(ScopedTempDir::UntilExit()), local_root_(ScopedTempDir::UntilExit()) {
    setenv(ORVEX_HDFS_ROOT_ENV, hdfs_root_->path().c_str(), 1);
    FLAGS_local_library_dir = local_root_->path();
  }

  // Starts the library cache and the file-system cache.
  Status Init() {
    Status status = LibCache::Init();
    if (status.ok()) HdfsFsCache::Init();
    return status;
  }

  // Copies 'local_file' to 'hdfs_path' ("/dir/file"), making its directories.
  void Place(const std::string& hdfs_path, const std::string& local_file) const {
    std::filesystem::path dst = LocalPath(hdfs_path);
    std::filesystem::create_directories(dst.parent_path());
    std::filesystem::copy_file(local_file, dst,
                               std::filesystem::copy_options::overwrite_existing);
  }

  // Where 'hdfs_path' lies on the local file system.
  std::filesystem::path LocalPath(const std::string& hdfs_path) const {
    return std::filesystem::path(hdfs_root_->path()) / hdfs_path.substr(1);
  }

  const std::string& hdfs_root() const { return hdfs_root_->path(); }
  const std::string& local_root() const { return local_root_->path(); }

 private:
  // Kept until exit: the caches started over them outlive this object.
  ScopedTempDir* const hdfs_root_;
  ScopedTempDir* const local_root_;
};

}  // namespace orvex

#endif
