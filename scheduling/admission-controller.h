// Copyright (c) the Orvex developers.
//
// Admits, queues or rejects queries against the limits of their request
// pool, with the pools' statistics shared through the statestore.
//
// So far the least form: every query is admitted at once and nothing is
// counted. The pools' limits, the queue and the statistics topic complete
// the class; the scheduler reaches it only through Init, AdmitQuery and
// ReleaseQuery.

#ifndef ORVEX_SCHEDULING_ADMISSION_CONTROLLER_H
#define ORVEX_SCHEDULING_ADMISSION_CONTROLLER_H

#include <string>

#include "common/status.h"
#include "scheduling/query-schedule.h"

namespace orvex {

class Metrics;
class RequestPoolService;
class StatestoreSubscriber;

class AdmissionController {
 public:
  AdmissionController(RequestPoolService* request_pool_service, Metrics* metrics,
                      const std::string& backend_id) {}
  virtual ~AdmissionController() {}
  AdmissionController(const AdmissionController&) = delete;
  AdmissionController& operator=(const AdmissionController&) = delete;

  // Follows the pool statistics topic through 'subscriber'.
  virtual Status Init(StatestoreSubscriber* subscriber) { return Status::OK; }

  // Admits the query of 'schedule' (its pool and host count set), which may
  // wait in the pool's queue; an error when rejected or timed out.
  virtual Status AdmitQuery(QuerySchedule* schedule) {
    ScopedEvent completed(schedule->query_events(), "Completed admission");
    schedule->set_is_admitted(true);
    return Status::OK;
  }

  // Gives back the slot of an admitted query.
  virtual Status ReleaseQuery(const QuerySchedule& schedule) { return Status::OK; }

 protected:
  AdmissionController() {}
};

}  // namespace orvex

#endif
