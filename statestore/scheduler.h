// Copyright (c) the Orvex developers.
//
// Chooses the backends that run a query's fragment instances.
//
// So far the interface the execution environment starts; scheduling
// completes it.

#ifndef ORVEX_STATESTORE_SCHEDULER_H
#define ORVEX_STATESTORE_SCHEDULER_H

#include "common/status.h"

namespace orvex {

class Coordinator;
class QuerySchedule;

class Scheduler {
 public:
  virtual ~Scheduler() {}

  // Adds the scheduler's topics to the statestore subscriber, if any.
  virtual Status Init() = 0;

  // Completes 'schedule' for a query whose coordinator is 'coord' (pool,
  // admission, hosts, instances). Until a scheduler builds it, an error.
  virtual Status Schedule(Coordinator* coord, QuerySchedule* schedule) {
    return Status("Not implemented yet: scheduling");
  }

  // Gives back what Schedule took (admission slot, reservation).
  virtual Status Release(QuerySchedule* schedule) { return Status::OK; }
};

}  // namespace orvex

#endif
