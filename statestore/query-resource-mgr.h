// Copyright (c) the Orvex developers.
//
// The resources one query holds on this daemon under its reservation at the
// resource manager.
//
// So far what memory trackers need to grow a query's memory (building the
// request that expands the reservation) and the calls fragment instances
// make (thread usage, the start of vcore acquisition) in their least form.
// Virtual-core acquisition and the rest of the manager complete the class.

#ifndef ORVEX_STATESTORE_QUERY_RESOURCE_MGR_H
#define ORVEX_STATESTORE_QUERY_RESOURCE_MGR_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include <boost/uuid/random_generator.hpp>
#include <glog/logging.h>

#include "common/status.h"
#include "generated/ResourceBrokerService_types.h"
#include "resourcebroker/resource-broker.h"
#include "runtime/mem-limit-expander.h"
#include "util/debug-util.h"
#include "util/network-util.h"

namespace orvex {

class QueryResourceMgr : public MemLimitExpander {
 public:
  // 'reservation_id' is the query's granted reservation; 'local_resource_address'
  // this daemon's address at the resource manager; 'broker' the process's
  // resource broker (not owned), through which the query's memory trackers
  // expand their limits.
  QueryResourceMgr(const TUniqueId& reservation_id,
                   const TNetworkAddress& local_resource_address, const TUniqueId& query_id,
                   ResourceBroker* broker = nullptr)
    : reservation_id_(reservation_id),
      local_resource_address_(local_resource_address),
      query_id_(query_id),
      broker_(broker) {}
  virtual ~QueryResourceMgr() {}

  // An expansion request for 'memory_mb' megabytes, sent through the broker.
  Status ExpandMemLimit(int64_t memory_mb,
                        TResourceBrokerExpansionResponse* response) override {
    TResourceBrokerExpansionRequest request;
    RETURN_IF_ERROR(CreateExpansionRequest(memory_mb, 0, &request));
    if (broker_ == nullptr) return Status("Resource broker is not available.");
    return broker_->Expand(request, response);
  }

  // Fills 'request' to ask for one more resource of 'memory_mb' megabytes and
  // 'vcores' cores on this daemon under the query's reservation. Always OK.
  Status CreateExpansionRequest(int64_t memory_mb, int64_t vcores,
                                TResourceBrokerExpansionRequest* request) {
    DCHECK(request != nullptr);
    DCHECK(memory_mb > 0 || vcores > 0);
    DCHECK(reservation_id_ != TUniqueId()) << "Expansion requires existing reservation";
    ruvel::TResource resource;
    UUIDToTUniqueId(boost::uuids::random_generator()(), &resource.client_resource_id);
    resource.__set_memory_mb(static_cast<int32_t>(memory_mb));
    resource.__set_v_cpu_cores(static_cast<int16_t>(vcores));
    resource.__set_askedLocation(TNetworkAddressToString(local_resource_address_));
    resource.__set_enforcement(ruvel::TLocationEnforcement::MUST);
    request->__set_resource(resource);
    request->__set_reservation_id(reservation_id_);
    request->__set_request_timeout(5000);
    return Status::OK;
  }

  // Called when virtual cores free up; returns an id for
  // RemoveVcoreAvailableCb. Without the resource manager's vcore
  // accounting nothing calls it yet.
  typedef std::function<void()> VcoreAvailableCb;
  virtual int32_t AddVcoreAvailableCb(const VcoreAvailableCb& callback) {
    std::lock_guard<std::mutex> l(callbacks_lock_);
    vcore_callbacks_[next_callback_id_] = callback;
    return next_callback_id_++;
  }
  virtual void RemoveVcoreAvailableCb(int32_t callback_id) {
    std::lock_guard<std::mutex> l(callbacks_lock_);
    vcore_callbacks_.erase(callback_id);
  }
  // Whether the query uses more threads than its vcores allow.
  virtual bool IsVcoreOverSubscribed() { return false; }
  // One thread more (+1) or fewer (-1) of the query in use.
  virtual void NotifyThreadUsageChange(int delta) { (void)delta; }

  // Starts acquiring virtual cores for the query, beginning with
  // 'init_vcores'; only the first call per manager counts. Until the
  // resource manager's vcore accounting exists nothing is acquired.
  virtual void InitVcoreAcquisition(int32_t init_vcores) {
    std::lock_guard<std::mutex> l(callbacks_lock_);
    if (vcore_acquisition_started_) return;
    vcore_acquisition_started_ = true;
    (void)init_vcores;
  }

  // Stops what the manager runs for the query; the broker calls it before
  // deleting the manager.
  virtual void Shutdown() {}

  const TUniqueId& reservation_id() const { return reservation_id_; }
  const TUniqueId& query_id() const { return query_id_; }

 private:
  const TUniqueId reservation_id_;
  const TNetworkAddress local_resource_address_;
  const TUniqueId query_id_;
  ResourceBroker* const broker_;

  std::mutex callbacks_lock_;
  int32_t next_callback_id_ = 0;
  std::map<int32_t, VcoreAvailableCb> vcore_callbacks_;
  bool vcore_acquisition_started_ = false;
};

// ResourceBroker's operations on the managers it owns.
inline ResourceBroker::~ResourceBroker() {
  for (auto& entry : query_resource_mgrs_) delete entry.second.second;
}

inline bool ResourceBroker::GetQueryResourceMgr(const TUniqueId& query_id,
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

inline void ResourceBroker::UnregisterQueryResourceMgr(const TUniqueId& query_id) {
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

#endif
