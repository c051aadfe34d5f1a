// Copyright (c) the Orvex developers.

#include "runtime/hdfs-fs-cache.h"

#include <glog/logging.h>

#include "util/error-util.h"

namespace orvex {

// Hands out shared HDFS connections keyed by host and port. A lookup finds or makes the key's
// entry under lock_ and returns its handle if one is stored. Otherwise it connects under the
// entry's own lock and publishes the handle for later callers. The destructor disconnects the
// stored handles.
std::unique_ptr<HdfsFsCache> HdfsFsCache::instance_;

void HdfsFsCache::Init() {
  CHECK(HdfsFsCache::instance_.get() == nullptr);
  HdfsFsCache::instance_.reset(new HdfsFsCache());
}

std::unique_ptr<HdfsFsCache> HdfsFsCache::CreateForTesting() {
  return std::unique_ptr<HdfsFsCache>(new HdfsFsCache());
}

HdfsFsCache::~HdfsFsCache() {
  MutexLock l(&lock_);
  for (auto& entry : connections_) {
    hdfsFS fs = entry.second->fs.load(std::memory_order_acquire);
    // An entry whose connects have all failed holds null and is skipped.
    if (fs != nullptr && hdfsDisconnect(fs) != 0) {
      LOG(WARNING) << "Could not disconnect from HDFS: " << GetStrErrMsg();
    }
  }
}

hdfsFS HdfsFsCache::GetConnection(const std::string& host, int port) {
  Entry* entry;
  {
    MutexLock l(&lock_);
    std::unique_ptr<Entry>& slot = connections_[std::make_pair(host, port)];
    if (slot == nullptr) slot.reset(new Entry);
    entry = slot.get();
    hdfsFS fs = entry->fs.load(std::memory_order_acquire);
    if (fs != nullptr) return fs;
  }
  // Not under lock_: an unreachable name node must not hold up lookups of
  // the others.
  MutexLock l(&entry->connect_lock);
  // Checked again because another thread may have connected while this one waited for
  // connect_lock; without this, a second connect would overwrite that handle and it would not be
  // disconnected.
  hdfsFS fs = entry->fs.load(std::memory_order_acquire);
  if (fs != nullptr) return fs;
  struct hdfsBuilder* builder = hdfsNewBuilder();
  // libhdfs takes a null name node as the local file system.
  hdfsBuilderSetNameNode(builder, host.empty() ? nullptr : host.c_str());
  hdfsBuilderSetNameNodePort(builder, static_cast<tPort>(port & 0xffff));
  fs = hdfsBuilderConnect(builder);
  if (fs == nullptr) {
    LOG(WARNING) << "Could not connect to HDFS at '" << host << "':" << port << ": "
                 << GetStrErrMsg();
    return nullptr;
  }
  entry->fs.store(fs, std::memory_order_release);
  return fs;
}

}  // namespace orvex
