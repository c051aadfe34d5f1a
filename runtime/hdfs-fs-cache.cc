// Copyright (c) the Orvex developers.

#include "runtime/hdfs-fs-cache.h"

#include <glog/logging.h>

namespace orvex {

std::unique_ptr<HdfsFsCache> HdfsFsCache::instance_;

void HdfsFsCache::Init() {
  CHECK(HdfsFsCache::instance_.get() == nullptr);
  HdfsFsCache::instance_.reset(new HdfsFsCache());
}

}  // namespace orvex
