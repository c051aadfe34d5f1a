// Copyright (c) the Orvex developers.
//
// The process-wide cache of HDFS connections: every part of a daemon takes
// its connection from here, so that one connection per file system is made
// in the life of the process.
//
// So far this holds the cache's creation at start-up; the connections
// belong here and complete it.

#ifndef ORVEX_RUNTIME_HDFS_FS_CACHE_H
#define ORVEX_RUNTIME_HDFS_FS_CACHE_H

#include <memory>

namespace orvex {

class HdfsFsCache {
 public:
  // Creates the process's cache. Called once, by the start-up.
  static void Init();

  static HdfsFsCache* instance() { return HdfsFsCache::instance_.get(); }

 private:
  HdfsFsCache() {}

  static std::unique_ptr<HdfsFsCache> instance_;
};

}  // namespace orvex

#endif
