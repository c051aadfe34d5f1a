// Copyright (c) the Orvex developers.

#include "resourcebroker/resource-broker.h"

#include <memory>

#include <glog/logging.h>

#include "statestore/query-resource-mgr.h"

namespace orvex {

ResourceBroker::~ResourceBroker() {
  for (auto& entry : query_resource_mgrs_) delete entry.second.second;
}

bool ResourceBroker::GetQueryResourceMgr(const TUniqueId& query_id,
                                         const TUniqueId& reservation_id,
                                         const TNetworkAddress& local_resource_address,
                                         QueryResourceMgr** mgr) {
  std::lock_guard<std::mutex> l(query_resource_mgrs_lock_);
  auto& entry = query_resource_mgrs_[query_id];
  bool created = entry.second == nullptr;
  if (created) {
    entry.second = new QueryResourceMgr(reservation_id, local_resource_address, query_id, this);
  }
  ++entry.first;
  *mgr = entry.second;
  return created;
}

void ResourceBroker::UnregisterQueryResourceMgr(const TUniqueId& query_id) {
  std::unique_ptr<QueryResourceMgr> last;
  {
    std::lock_guard<std::mutex> l(query_resource_mgrs_lock_);
    auto it = query_resource_mgrs_.find(query_id);
    CHECK(it != query_resource_mgrs_.end())
        << "UnregisterQueryResourceMgr() without corresponding GetQueryResourceMgr()";
    if (--it->second.first > 0) return;
    last.reset(it->second.second);
    query_resource_mgrs_.erase(it);
  }
  // Outside the lock: shutting down may wait for the manager's own thread.
  last->Shutdown();
}

}  // namespace orvex
