// Copyright (c) the Orvex developers.
//
// The query daemon's broker of cluster resources, which reserves, expands and
// releases resources for queries at the Ruvel resource manager.
//
// So far the one call that memory trackers make: expanding a query's
// reservation by more memory. The broker proper (registration, reservation,
// release, notifications) completes the class.

#ifndef ORVEX_RESOURCEBROKER_RESOURCE_BROKER_H
#define ORVEX_RESOURCEBROKER_RESOURCE_BROKER_H

#include "common/status.h"
#include "generated/ResourceBrokerService_types.h"

namespace orvex {

class ResourceBroker {
 public:
  virtual ~ResourceBroker() {}

  // Asks the resource manager to expand the reservation named in 'request'
  // and waits for its answer up to the request's time-out. OK with
  // 'response->allocated_resources' filled when the expansion was granted;
  // an error when the call fails, the expansion is rejected or the time-out
  // passes. Safe to call from any thread.
  virtual Status Expand(const TResourceBrokerExpansionRequest& request,
                        TResourceBrokerExpansionResponse* response) = 0;
};

}  // namespace orvex

#endif
