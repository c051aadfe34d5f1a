// Copyright (c) the Orvex developers.
//
// The resources one query holds on this daemon under its reservation at the
// resource manager. It watches how many execution threads the query runs here
// against the virtual cores it holds, and while the threads outnumber the
// cores by a margin it asks the manager for one more core at a time (an
// expansion of the reservation), raises the query's CPU shares and wakes one
// of the scan nodes' callbacks per granted core. It also builds the
// expansion requests with which memory trackers grow their limits.

#ifndef ORVEX_STATESTORE_QUERY_RESOURCE_MGR_H
#define ORVEX_STATESTORE_QUERY_RESOURCE_MGR_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "common/status.h"
#include "generated/ResourceBrokerService_types.h"
#include "resourcebroker/resource-broker.h"
#include "runtime/mem-limit-expander.h"

namespace orvex {

class Thread;

class QueryResourceMgr : public MemLimitExpander {
 public:
  // 'reservation_id' is the query's granted reservation (all zero without
  // one); 'local_resource_address' this daemon's address at the resource
  // manager; 'broker' the process's resource broker (not owned), through
  // which expansions are sent. Starts nothing.
  QueryResourceMgr(const TUniqueId& reservation_id,
                   const TNetworkAddress& local_resource_address, const TUniqueId& query_id,
                   ResourceBroker* broker = nullptr);
  // Joins the acquisition thread, unless it is inside an expansion: it then
  // ends on its own once the call returns, touching nothing of this object.
  virtual ~QueryResourceMgr();

  QueryResourceMgr(const QueryResourceMgr&) = delete;
  QueryResourceMgr& operator=(const QueryResourceMgr&) = delete;

  // An expansion request for 'memory_mb' megabytes, sent through the broker.
  Status ExpandMemLimit(int64_t memory_mb, TResourceBrokerExpansionResponse* response) override;

  // Fills 'request' to ask for one more resource of 'memory_mb' megabytes and
  // 'vcores' cores on this daemon under the query's reservation. Always OK.
  Status CreateExpansionRequest(int64_t memory_mb, int64_t vcores,
                                TResourceBrokerExpansionRequest* request);

  // Called once per granted core, in turn; returns an id for
  // RemoveVcoreAvailableCb. A callback runs with the callbacks' lock held: it
  // must not add or remove callbacks.
  typedef std::function<void()> VcoreAvailableCb;
  virtual int32_t AddVcoreAvailableCb(const VcoreAvailableCb& callback);
  virtual void RemoveVcoreAvailableCb(int32_t callback_id);

  // Whether the query runs more threads than its cores allow.
  virtual bool IsVcoreOverSubscribed();
  // 'delta' threads more (or fewer) of the query running here.
  virtual void NotifyThreadUsageChange(int delta);

  // Starts the acquisition thread, holding 'init_vcores' cores. Once per
  // manager. An error names the thread when the system cannot start it (the
  // query then fails instead of the daemon).
  virtual Status InitVcoreAcquisition(int32_t init_vcores);

  // Stops acquiring, drops the callbacks and clears the expansions granted
  // here from the broker's accounting. A second call does nothing.
  virtual void Shutdown();

  bool ShouldExit();

  const TUniqueId& reservation_id() const { return reservation_id_; }
  const TUniqueId& query_id() const { return query_id_; }

  // For tests.
  int64_t acquired_vcores();
  int64_t threads_running();

 private:
  // Whether the thread should ask for one more core. Threads lock held.
  bool AboveVcoreSubscriptionThreshold();
  // The acquisition thread's body; the two counters are shared with it so
  // that they outlive a manager destroyed while the thread is in Expand.
  void AcquireVcoreResources(std::shared_ptr<std::atomic<int16_t>> in_expansion,
                             std::shared_ptr<std::atomic<int16_t>> early_exit);

  const TUniqueId reservation_id_;
  const TUniqueId query_id_;
  const TNetworkAddress local_resource_address_;
  ResourceBroker* const broker_;

  std::mutex exit_lock_;
  bool exit_ = false;

  std::mutex callbacks_lock_;
  std::unordered_map<int32_t, VcoreAvailableCb> callbacks_;
  std::unordered_map<int32_t, VcoreAvailableCb>::iterator callbacks_it_;
  int32_t next_callback_id_ = 0;

  std::mutex threads_lock_;
  std::condition_variable threads_changed_cv_;
  int64_t threads_running_ = 0;
  int64_t vcores_ = 0;
  const float max_vcore_oversubscription_ratio_;

  std::unique_ptr<Thread> acquire_vcore_thread_;
  std::shared_ptr<std::atomic<int16_t>> early_exit_;
  std::shared_ptr<std::atomic<int16_t>> thread_in_expand_;
};

}  // namespace orvex

#endif
