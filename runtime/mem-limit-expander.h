// Copyright (c) the Orvex developers.
//
// How a query's memory tracker asks for more memory under cluster resource
// management. The tracker knows neither the query's reservation nor the
// process's resource broker; the resource-management side does, and
// implements this (QueryResourceMgr).

#ifndef ORVEX_RUNTIME_MEM_LIMIT_EXPANDER_H
#define ORVEX_RUNTIME_MEM_LIMIT_EXPANDER_H

#include <cstdint>

#include "common/status.h"
#include "generated/ResourceBrokerService_types.h"

namespace orvex {

class MemLimitExpander {
 public:
  virtual ~MemLimitExpander() {}

  // Asks the resource manager for one more resource of 'memory_mb' megabytes
  // and no virtual cores for the query. On OK '*response' holds the answer
  // as the resource manager gave it; the caller checks it.
  virtual Status ExpandMemLimit(int64_t memory_mb,
                                TResourceBrokerExpansionResponse* response) = 0;
};

}  // namespace orvex

#endif
