// Copyright (c) the Orvex developers.
//
// Chooses the backends that read a query's data and run its fragment
// instances, schedules queries (request pool, admission, scan ranges,
// fragment instances, reservations) and cancels the queries whose resources
// the resource manager took away.

#ifndef ORVEX_STATESTORE_SCHEDULER_H
#define ORVEX_STATESTORE_SCHEDULER_H

#include <vector>

#include "common/status.h"
#include "generated/StatestoreService_types.h"
#include "generated/Types_types.h"

namespace orvex {

class QuerySchedule;

// What the scheduler needs of a query's coordinator: cancelling the query
// when its reservation or one of its resources is taken away. The
// coordinator implements it; the scheduler sits below the coordinator's
// library and reaches it only through this interface.
class CancellableQuery {
 public:
  virtual ~CancellableQuery() {}
  // 'cause' null or OK: CANCELLED.
  virtual void Cancel(const Status* cause = nullptr) = 0;
};

class Scheduler {
 public:
  typedef std::vector<TBackendDescriptor> BackendList;

  virtual ~Scheduler() {}

  // One backend per data location, in order; the first failure unchanged.
  virtual Status GetBackends(const std::vector<TNetworkAddress>& data_locations,
                             BackendList* backends) = 0;

  // The backend that reads data at 'data_location': the one on that host
  // or IP, else the next one in round robin. "No backends configured"
  // while none is known.
  virtual Status GetBackend(const TNetworkAddress& data_location,
                            TBackendDescriptor* backend) = 0;

  // Whether a backend runs on the IP 'data_location' names (its host text
  // compared exactly with the backends' IP addresses).
  virtual bool HasLocalBackend(const TNetworkAddress& data_location) = 0;

  virtual void GetAllKnownBackends(BackendList* backends) = 0;

  // Places the query: request pool, host count, admission, scan ranges,
  // fragment instances and, with resource management, its reservation.
  // 'coord' is remembered with the reservation so that a preemption cancels
  // it. Called at most once per schedule; a failure leaves the schedule to
  // be discarded (Release still returns an admission slot taken).
  virtual Status Schedule(CancellableQuery* coord, QuerySchedule* schedule) = 0;

  // Returns the admission slot and the reservation of a scheduled query.
  virtual Status Release(QuerySchedule* schedule) = 0;

  virtual void HandlePreemptedReservation(const TUniqueId& reservation_id) = 0;
  virtual void HandlePreemptedResource(const TUniqueId& client_resource_id) = 0;
  virtual void HandleLostResource(const TUniqueId& client_resource_id) = 0;

  // Registers the pages, the membership topic and the metrics; once, before
  // the statestore subscriber starts.
  virtual Status Init() = 0;
};

}  // namespace orvex

#endif
