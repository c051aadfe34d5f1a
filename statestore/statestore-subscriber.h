// Copyright (c) the Orvex developers.
//
// A daemon's registration with the statestore.
//
// So far only what the execution environment builds and starts: the
// subscriber service, registration and topic updates complete the class,
// and until then starting fails.

#ifndef ORVEX_STATESTORE_STATESTORE_SUBSCRIBER_H
#define ORVEX_STATESTORE_STATESTORE_SUBSCRIBER_H

#include <string>

#include "common/status.h"
#include "generated/Types_types.h"

namespace orvex {

class Metrics;

class StatestoreSubscriber {
 public:
  StatestoreSubscriber(const std::string& subscriber_id,
                       const TNetworkAddress& heartbeat_address,
                       const TNetworkAddress& statestore_address, Metrics* metrics)
    : subscriber_id_(subscriber_id),
      heartbeat_address_(heartbeat_address),
      statestore_address_(statestore_address) {}
  StatestoreSubscriber(const StatestoreSubscriber&) = delete;
  StatestoreSubscriber& operator=(const StatestoreSubscriber&) = delete;

  const std::string& id() const { return subscriber_id_; }
  const TNetworkAddress& heartbeat_address() const { return heartbeat_address_; }
  const TNetworkAddress& statestore_address() const { return statestore_address_; }

  Status Start() { return Status("The statestore subscriber is not available yet."); }

 private:
  const std::string subscriber_id_;
  const TNetworkAddress heartbeat_address_;
  const TNetworkAddress statestore_address_;
};

}  // namespace orvex

#endif
