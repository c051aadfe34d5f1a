// Copyright (c) the Orvex developers.
//
// The scheduler of the query daemon: backends from the statestore's
// membership topic, or from a fixed list.
//
// So far it keeps what it is built with; membership, backend selection and
// admission complete the class.

#ifndef ORVEX_STATESTORE_SIMPLE_SCHEDULER_H
#define ORVEX_STATESTORE_SIMPLE_SCHEDULER_H

#include <string>
#include <vector>

#include "generated/Types_types.h"
#include "statestore/scheduler.h"

namespace orvex {

class Metrics;
class RequestPoolService;
class ResourceBroker;
class StatestoreSubscriber;
class Webserver;

class SimpleScheduler : public Scheduler {
 public:
  // Membership from the statestore through 'subscriber'.
  SimpleScheduler(StatestoreSubscriber* subscriber, const std::string& backend_id,
                  const TNetworkAddress& backend_address, Metrics* metrics,
                  Webserver* webserver, ResourceBroker* resource_broker,
                  RequestPoolService* request_pool_service)
    : subscriber_(subscriber), backend_id_(backend_id), backend_address_(backend_address) {}

  // A fixed set of backends.
  SimpleScheduler(const std::vector<TNetworkAddress>& backends, Metrics* metrics,
                  Webserver* webserver, ResourceBroker* resource_broker,
                  RequestPoolService* request_pool_service)
    : subscriber_(nullptr), backends_(backends) {}

  // No topics yet.
  Status Init() override { return Status::OK; }

  StatestoreSubscriber* subscriber() const { return subscriber_; }
  const std::string& backend_id() const { return backend_id_; }
  // This daemon's address when membership comes from the statestore.
  const TNetworkAddress& backend_address() const { return backend_address_; }
  // The fixed list; empty with a statestore.
  const std::vector<TNetworkAddress>& backends() const { return backends_; }

 private:
  StatestoreSubscriber* const subscriber_;
  const std::string backend_id_;
  const TNetworkAddress backend_address_;
  const std::vector<TNetworkAddress> backends_;
};

}  // namespace orvex

#endif
