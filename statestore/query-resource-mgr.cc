// Copyright (c) the Orvex developers.

#include "statestore/query-resource-mgr.h"

#include <cstring>
#include <functional>
#include <set>
#include <sstream>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <gflags/gflags.h>
#include <glog/logging.h>

#include "scheduling/resource-resolver.h"
#include "util/cgroups-mgr.h"
#include "util/debug-util.h"
#include "util/network-util.h"
#include "util/thread.h"
#include "util/time.h"

// Grows a running query's share of cores and memory by sending expansion requests through the
// resource broker. Execution threads report themselves through NotifyThreadUsageChange, which
// wakes one background thread once their number passes a threshold below the allowed ratio; that
// thread asks for a core, counts it, adjusts the CPU shares and runs one callback. Memory growth
// takes the same request builder but runs on the caller's thread. Three mutexes guard the exit
// flag, the callbacks, and the thread and core counts separately. InitVcoreAcquisition has to
// start the background thread before any core is asked for, and Shutdown ends it.
DEFINE_double(max_vcore_oversubscription_ratio, 2.5,
              "(Advanced) The maximum ratio allowed between running threads and acquired VCore "
              "resources for a query's fragments on a single node");

namespace orvex {

QueryResourceMgr::QueryResourceMgr(const TUniqueId& reservation_id,
                                   const TNetworkAddress& local_resource_address,
                                   const TUniqueId& query_id, ResourceBroker* broker)
  : reservation_id_(reservation_id),
    query_id_(query_id),
    local_resource_address_(local_resource_address),
    broker_(broker),
    callbacks_it_(callbacks_.end()),
    max_vcore_oversubscription_ratio_(
        static_cast<float>(FLAGS_max_vcore_oversubscription_ratio)) {
  callbacks_.rehash(11);
  // The rehash invalidates iterators, including the one taken in the initialiser list, so the
  // cursor is taken again afterwards.
  callbacks_it_ = callbacks_.end();
}

QueryResourceMgr::~QueryResourceMgr() {
  if (acquire_vcore_thread_ == nullptr) return;
  if (!ShouldExit()) Shutdown();
  // The flag first, then the counter; the thread lowers the counter before
  // it reads the flag, so one of the two sides always sees the other.
  early_exit_->fetch_add(1);
  if (thread_in_expand_->load() == 0) {
    acquire_vcore_thread_->Join();
  }
  // Otherwise the thread is inside Expand and ends on its own.
}

// Asks for memory alone, with zero cores. The request is built before the broker is looked at, so
// a non-positive memory_mb or a missing reservation ends the process through the CHECKs even when
// there is no broker.
Status QueryResourceMgr::ExpandMemLimit(int64_t memory_mb,
                                        TResourceBrokerExpansionResponse* response) {
  TResourceBrokerExpansionRequest request;
  RETURN_IF_ERROR(CreateExpansionRequest(memory_mb, 0, &request));
  if (broker_ == nullptr) return Status("Resource broker is not available.");
  return broker_->Expand(request, response);
}

Status QueryResourceMgr::CreateExpansionRequest(int64_t memory_mb, int64_t vcores,
                                                TResourceBrokerExpansionRequest* request) {
  CHECK(request != nullptr);
  CHECK(memory_mb > 0 || vcores > 0);
  CHECK(reservation_id_ != TUniqueId()) << "Expansion requires existing reservation";
  std::set<TNetworkAddress> hosts = {local_resource_address_};
  ResourceResolver resolver(hosts);
  TNetworkAddress resource_address;
  resolver.GetResourceHostport(local_resource_address_, &resource_address);
  ruvel::TResource resource;
  // One generator per thread: memory expansions run on their callers' threads while the
  // acquisition thread builds its own requests, and no lock guards this method.
  thread_local boost::uuids::random_generator generator;
  boost::uuids::uuid uuid = generator();
  memcpy(&resource.client_resource_id.hi, &uuid.data[0], 8);
  memcpy(&resource.client_resource_id.lo, &uuid.data[8], 8);
  resource.v_cpu_cores = static_cast<int16_t>(vcores);
  resource.memory_mb = static_cast<int32_t>(memory_mb);
  resource.askedLocation = TNetworkAddressToString(resource_address);
  resource.enforcement = ruvel::TLocationEnforcement::MUST;
  request->__set_resource(resource);
  request->__set_reservation_id(reservation_id_);
  request->__set_request_timeout(5000);
  return Status::OK;
}

int32_t QueryResourceMgr::AddVcoreAvailableCb(const VcoreAvailableCb& callback) {
  std::lock_guard<std::mutex> l(callbacks_lock_);
  callbacks_[next_callback_id_] = callback;
  // Inserting can rehash the map and invalidate the cursor, so the rotation starts again from the
  // beginning after each registration.
  callbacks_it_ = callbacks_.begin();
  return next_callback_id_++;
}

void QueryResourceMgr::RemoveVcoreAvailableCb(int32_t callback_id) {
  std::lock_guard<std::mutex> l(callbacks_lock_);
  auto it = callbacks_.find(callback_id);
  // An id can be removed once, and only before Shutdown, which empties the map; otherwise this
  // CHECK ends the process.
  CHECK(it != callbacks_.end()) << "Could not find callback with id: " << callback_id;
  callbacks_.erase(it);
  callbacks_it_ = callbacks_.begin();
}

// With a ratio of 2.5 the threshold is 2.5 * 0.8 = 2 threads per core: at 2 cores, 5 threads
// exceed 4 and a core is asked for, while IsVcoreOverSubscribed, comparing with 2 * 2.5 = 5, turns
// true only at 6.
bool QueryResourceMgr::AboveVcoreSubscriptionThreshold() {
  return threads_running_ > static_cast<double>(max_vcore_oversubscription_ratio_) * 0.8 *
                                static_cast<double>(vcores_);
}

bool QueryResourceMgr::IsVcoreOverSubscribed() {
  std::lock_guard<std::mutex> l(threads_lock_);
  return static_cast<float>(threads_running_) >
      static_cast<float>(vcores_) * max_vcore_oversubscription_ratio_;
}

void QueryResourceMgr::NotifyThreadUsageChange(int delta) {
  std::lock_guard<std::mutex> l(threads_lock_);
  threads_running_ += delta;
  CHECK(threads_running_ >= 0L);
  if (AboveVcoreSubscriptionThreshold()) threads_changed_cv_.notify_all();
}

int64_t QueryResourceMgr::acquired_vcores() {
  std::lock_guard<std::mutex> l(threads_lock_);
  return vcores_;
}

int64_t QueryResourceMgr::threads_running() {
  std::lock_guard<std::mutex> l(threads_lock_);
  return threads_running_;
}

Status QueryResourceMgr::InitVcoreAcquisition(int32_t init_vcores) {
  LOG(INFO) << "Initialising vcore acquisition thread for query " << PrintId(query_id_) << " ("
            << init_vcores << " initial vcores)";
  CHECK(acquire_vcore_thread_.get() == nullptr)
      << "Double initialisation of QueryResourceMgr::InitCpuAcquisition()";
  {
    std::lock_guard<std::mutex> l(threads_lock_);
    vcores_ = init_vcores;
  }
  // Both counters must exist before the thread starts, since the bind copies the shared pointers
  // into it.
  early_exit_ = std::make_shared<std::atomic<int16_t>>(0);
  thread_in_expand_ = std::make_shared<std::atomic<int16_t>>(0);
  return Thread::Create("resource-mgmt", "acquire-cpu-" + PrintId(query_id_),
                        std::bind(&QueryResourceMgr::AcquireVcoreResources, this,
                                  thread_in_expand_, early_exit_),
                        &acquire_vcore_thread_);
}

// Each round waits for need, asks for one core and puts it to use. Starting at 2 cores with 7
// threads and a ratio of 2.5, it expands while 7 exceeds 4 and then 6, and waits again at 4 cores,
// where the threshold is 8.
void QueryResourceMgr::AcquireVcoreResources(std::shared_ptr<std::atomic<int16_t>> in_expansion,
                                             std::shared_ptr<std::atomic<int16_t>> early_exit) {
  // Once this object may be gone (after an Expand the destructor did not
  // wait for) only these locals are used.
  ruvel::TUniqueId reservation_id;
  reservation_id << reservation_id_;
  ResourceBroker* const broker = broker_;
  VLOG(1) << "Starting Vcore acquisition for: " << reservation_id;
  while (true) {
    if (ShouldExit()) break;
    {
      std::unique_lock<std::mutex> l(threads_lock_);
      // ShouldExit takes exit_lock_ inside threads_lock_ here, so no code may take threads_lock_
      // while it holds exit_lock_.
      while (!AboveVcoreSubscriptionThreshold() && !ShouldExit()) {
        threads_changed_cv_.wait(l);
      }
    }
    if (ShouldExit()) break;
    TResourceBrokerExpansionRequest request;
    CreateExpansionRequest(0, 1, &request).IgnoreError();
    VLOG(1) << "Expanding VCore allocation: " << reservation_id;
    TResourceBrokerExpansionResponse response;
    // The count is raised only around the remote call. A destructor that reads zero joins, even if
    // the thread enters Expand right afterwards; one that reads a raised count leaves without
    // waiting.
    in_expansion->fetch_add(1);
    Status status = broker == nullptr ? Status("Resource broker is not available.")
                                      : broker->Expand(request, &response);
    in_expansion->fetch_sub(1);
    // This must come before any member is touched: the manager may have been destroyed during
    // Expand.
    if (early_exit->load() != 0) {
      VLOG(1) << "Fragment finished during Expand(): " << reservation_id;
      return;
    }
    // An answer of the outside service that grants other than one core is
    // a failed expansion, not a broken invariant.
    if (status.ok()) {
      if (response.allocated_resources.empty()) {
        status = Status("the expansion was granted without resources");
      } else if (response.allocated_resources.begin()->second.v_cpu_cores != 1) {
        status = Status("Asked for 1 core, got: " +
                        std::to_string(response.allocated_resources.begin()->second.v_cpu_cores));
      }
      if (!status.ok()) {
        std::stringstream granted;
        granted << response;
        LOG(WARNING) << "Unusable vcore expansion for query " << PrintId(query_id_) << ": "
                     << status.GetErrorMsg() << " (" << granted.str() << ")";
      }
    }
    if (!status.ok()) {
      VLOG(1) << "Could not expand CPU resources for query " << PrintId(query_id_)
              << ", reservation: " << PrintId(reservation_id_)
              << ". Error was: " << status.GetErrorMsg();
      // Keeps a failing broker from being called in a tight loop. Shutdown does not cut the sleep
      // short, so a join can wait for it.
      SleepForMs(250);
      continue;
    }
    int64_t vcores;
    {
      std::lock_guard<std::mutex> l(threads_lock_);
      vcores = ++vcores_;
    }
    CgroupsMgr* cgroups = broker == nullptr ? nullptr : broker->cgroups_mgr();
    if (cgroups != nullptr) {
      std::string cgroup = CgroupsMgr::UniqueIdToCgroup(PrintId(query_id_, "_"));
      cgroups->SetCpuShares(cgroup, CgroupsMgr::VirtualCoresToCpuShares(vcores)).IgnoreError();
    }
    {
      std::lock_guard<std::mutex> l(callbacks_lock_);
      if (!callbacks_.empty()) {
        if (callbacks_it_ == callbacks_.end()) callbacks_it_ = callbacks_.begin();
        callbacks_it_->second();
        if (++callbacks_it_ == callbacks_.end()) callbacks_it_ = callbacks_.begin();
      }
    }
  }
  VLOG(1) << "Leaving VCore acquisition thread: " << reservation_id;
}

bool QueryResourceMgr::ShouldExit() {
  std::lock_guard<std::mutex> l(exit_lock_);
  return exit_;
}

void QueryResourceMgr::Shutdown() {
  {
    std::lock_guard<std::mutex> l(exit_lock_);
    if (exit_) return;
    exit_ = true;
  }
  {
    std::lock_guard<std::mutex> l(callbacks_lock_);
    callbacks_.clear();
    callbacks_it_ = callbacks_.end();
  }
  {
    // The lock is taken so that the notification cannot fall between the waiter's check of the
    // exit flag and its wait, which would leave it asleep.
    std::lock_guard<std::mutex> l(threads_lock_);
    threads_changed_cv_.notify_all();
  }
  if (broker_ != nullptr) broker_->ClearRequests(reservation_id_, false);
}

}  // namespace orvex
