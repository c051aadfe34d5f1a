// Copyright (c) the Orvex developers.
//
// The library cache of a test process.

#ifndef ORVEX_RUNTIME_LIB_CACHE_TEST_UTIL_H
#define ORVEX_RUNTIME_LIB_CACHE_TEST_UTIL_H

#include <mutex>

#include <glog/logging.h>

#include "runtime/lib-cache.h"
#include "util/scoped-temp-dir.h"

namespace orvex {

// Starts the process's library cache unless it runs already. Its local
// copies go into a directory of the process's own, removed when the
// process ends: the cache removes its directory only when it is destroyed,
// which a test process that ends with _exit, or dies in a death test,
// never does, and every such process left one behind.
inline void InitLibCacheForTests() {
  static std::mutex lock;
  std::lock_guard<std::mutex> l(lock);
  if (LibCache::instance() != nullptr) return;
  FLAGS_local_library_dir = ScopedTempDir::UntilExit()->path();
  Status status = LibCache::Init();
  CHECK(status.ok()) << status.GetErrorMsg();
}

}  // namespace orvex

#endif
