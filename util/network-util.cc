// Copyright (c) the Orvex developers.

#include "util/network-util.h"

namespace orvex {

std::string TNetworkAddressToString(const TNetworkAddress& address) {
  return address.hostname + ":" + std::to_string(address.port);
}

std::ostream& operator<<(std::ostream& os, const TNetworkAddress& address) {
  return os << address.hostname << ":" << std::dec << address.port;
}

}  // namespace orvex
