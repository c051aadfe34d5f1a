// Copyright (c) the Orvex developers.
//
// The query daemon's broker of cluster resources, which reserves, expands and
// releases resources for queries at the Ruvel resource manager.
//
// So far what the execution environment builds, the calls the scheduler and
// memory trackers make (reserving, releasing, expanding a query's
// reservation by more memory) and the
// per-query resource managers that fragment instances share. The broker
// proper (its callback server, registration, reservation, release,
// notifications) completes the class; until then starting it, reserving,
// releasing and expanding fail.

#ifndef ORVEX_RESOURCEBROKER_RESOURCE_BROKER_H
#define ORVEX_RESOURCEBROKER_RESOURCE_BROKER_H

#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "common/status.h"
#include "generated/ResourceBrokerService_types.h"
#include "generated/Types_types.h"

namespace orvex {

class Metrics;
class QueryResourceMgr;
class Scheduler;

class ResourceBroker {
 public:
  // 'ruvel_addresses' in the order they are tried; 'callback_address' where
  // the resource manager's notifications arrive.
  ResourceBroker(const std::vector<TNetworkAddress>& ruvel_addresses,
                 const TNetworkAddress& callback_address, Metrics* metrics)
    : ruvel_addresses_(ruvel_addresses), callback_address_(callback_address) {}
  // Deletes the query resource managers still registered.
  virtual ~ResourceBroker();

  ResourceBroker(const ResourceBroker&) = delete;
  ResourceBroker& operator=(const ResourceBroker&) = delete;

  // Starts the callback server and registers with the resource manager.
  virtual Status Init() { return Status("The Ruvel resource broker is not available yet."); }

  // Asks the resource manager to expand the reservation named in 'request'
  // and waits for its answer up to the request's time-out. OK with
  // 'response->allocated_resources' filled when the expansion was granted;
  // an error when the call fails, the expansion is rejected or the time-out
  // passes. Safe to call from any thread.
  virtual Status Expand(const TResourceBrokerExpansionRequest& request,
                        TResourceBrokerExpansionResponse* response) {
    return Status("The Ruvel resource broker is not available yet.");
  }

  // Reserves the resources of 'request' and waits for the grant up to the
  // request's time-out. OK with 'response' holding the reservation id and
  // the allocated resources; an error when the call fails, the reservation
  // is rejected or the time-out passes. Any thread.
  virtual Status Reserve(const TResourceBrokerReservationRequest& request,
                         TResourceBrokerReservationResponse* response) {
    return Status("The Ruvel resource broker is not available yet.");
  }

  // Releases the reservation named in 'request'. An error status in
  // 'response' counts as a failure too. Any thread.
  virtual Status Release(const TResourceBrokerReleaseRequest& request,
                         TResourceBrokerReleaseResponse* response) {
    return Status("The Ruvel resource broker is not available yet.");
  }

  // The resource manager of query 'query_id' on this daemon, created on its
  // first request; every request is counted. True only for the request
  // that created it. Any thread.
  virtual bool GetQueryResourceMgr(const TUniqueId& query_id, const TUniqueId& reservation_id,
                                   const TNetworkAddress& local_resource_address,
                                   QueryResourceMgr** mgr);

  // Counts one request of GetQueryResourceMgr off; the last one shuts the
  // manager down and deletes it. Any thread.
  virtual void UnregisterQueryResourceMgr(const TUniqueId& query_id);

  void set_scheduler(Scheduler* scheduler) { scheduler_ = scheduler; }
  Scheduler* scheduler() const { return scheduler_; }

  const std::vector<TNetworkAddress>& ruvel_addresses() const { return ruvel_addresses_; }
  const TNetworkAddress& callback_address() const { return callback_address_; }

 protected:
  ResourceBroker() {}

 private:
  std::vector<TNetworkAddress> ruvel_addresses_;
  TNetworkAddress callback_address_;
  Scheduler* scheduler_ = nullptr;

  std::mutex query_resource_mgrs_lock_;
  // Query id -> (requests not yet unregistered, the manager, owned).
  std::map<TUniqueId, std::pair<int, QueryResourceMgr*>> query_resource_mgrs_;
};

}  // namespace orvex

// The broker's inline operations are defined after QueryResourceMgr there,
// so that either header may come first.
#include "statestore/query-resource-mgr.h"

#endif
