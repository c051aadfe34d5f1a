// Copyright (c) the Orvex developers.
//
// The process-wide cache of HDFS connections: every part of a daemon takes
// its connection from here, so that one connection per file system is made
// in the life of the process and shared by all threads. Connections are
// disconnected only when the cache itself goes.

#ifndef ORVEX_RUNTIME_HDFS_FS_CACHE_H
#define ORVEX_RUNTIME_HDFS_FS_CACHE_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "common/mutex.h"
#include "platform/hdfs/hdfs.h"

namespace orvex {

class HdfsFsCache {
 public:
  // Creates the process's cache. Called once, by the start-up; a second call
  // is a fatal error.
  static void Init();

  // Null before Init.
  static HdfsFsCache* instance() { return HdfsFsCache::instance_.get(); }

  // The connection to the file system at host:port, made on first request.
  // An empty host is the local file system, "default" the one the Hadoop
  // configuration names. Null when the connection cannot be made; nothing is
  // remembered then, so the next call tries again. Callers report a null
  // connection as "Failed to connect to HDFS.".
  hdfsFS GetConnection(const std::string& host, int port);

  // GetConnection("default", 0).
  hdfsFS GetDefaultConnection() { return GetConnection("default", 0); }

  // GetConnection("", 0).
  hdfsFS GetLocalConnection() { return GetConnection("", 0); }

  // A cache apart from the process's one, for tests.
  static std::unique_ptr<HdfsFsCache> CreateForTesting();

  // Disconnects every connection: the cache goes only at process exit (or
  // with a test), when no caller uses the handles any more.
  ~HdfsFsCache();

 private:
  // One name node. Its lock is held across the connect, so that callers
  // asking for the same new key make one connection, while lookups of other
  // keys (which take only the map's lock) go on.
  struct Entry {
    Mutex connect_lock;
    std::atomic<hdfsFS> fs{nullptr};
  };

  struct KeyHash {
    size_t operator()(const std::pair<std::string, int>& key) const {
      return std::hash<std::string>()(key.first) * 31 + std::hash<int>()(key.second);
    }
  };

  HdfsFsCache() {}

  static std::unique_ptr<HdfsFsCache> instance_;

  Mutex lock_;
  // Entries are never removed, so a pointer taken under lock_ stays valid.
  std::unordered_map<std::pair<std::string, int>, std::unique_ptr<Entry>, KeyHash> connections_
      GUARDED_BY(lock_);
};

}  // namespace orvex

#endif
