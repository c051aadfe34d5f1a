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

class Scheduler {
 public:
  virtual ~Scheduler() {}

  // Adds the scheduler's topics to the statestore subscriber, if any.
  virtual Status Init() = 0;
};

}  // namespace orvex

#endif
