// Copyright (c) the Orvex developers.

#include "runtime/lib-cache.h"

#include <glog/logging.h>

namespace orvex {

std::unique_ptr<LibCache> LibCache::instance_;

Status LibCache::Init() {
  CHECK(LibCache::instance_.get() == nullptr);
  LibCache::instance_.reset(new LibCache());
  return Status::OK;
}

}  // namespace orvex
