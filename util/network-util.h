// Copyright (c) the Orvex developers.
//
// Network addresses of daemons.

#ifndef ORVEX_UTIL_NETWORK_UTIL_H
#define ORVEX_UTIL_NETWORK_UTIL_H

#include <ostream>
#include <string>

#include "generated/Types_types.h"

namespace orvex {

// Host name, ":" and the port in decimal.
std::string TNetworkAddressToString(const TNetworkAddress& address);

// Writes TNetworkAddressToString(address) and leaves the stream decimal.
std::ostream& operator<<(std::ostream& os, const TNetworkAddress& address);

}  // namespace orvex

#endif
