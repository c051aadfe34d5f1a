// Copyright (c) the Orvex developers.
//
// The process-wide cache of user-function libraries, copied from HDFS to
// the local disk and loaded once.
//
// So far this holds the cache's creation at start-up; the libraries belong
// here and complete it.

#ifndef ORVEX_RUNTIME_LIB_CACHE_H
#define ORVEX_RUNTIME_LIB_CACHE_H

#include <memory>

#include "common/status.h"

namespace orvex {

class LibCache {
 public:
  // Creates the process's cache. Called once, by the start-up.
  static Status Init();

  static LibCache* instance() { return LibCache::instance_.get(); }

 private:
  LibCache() {}

  static std::unique_ptr<LibCache> instance_;
};

}  // namespace orvex

#endif
