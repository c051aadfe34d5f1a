// Copyright (c) the Orvex developers.
//
// The local host's name and addresses, and network addresses of daemons.

#ifndef ORVEX_UTIL_NETWORK_UTIL_H
#define ORVEX_UTIL_NETWORK_UTIL_H

#include <ostream>
#include <string>
#include <vector>

#include "common/status.h"
#include "generated/Types_types.h"

namespace orvex {

extern const std::string LOCALHOST;  // "127.0.0.1"
extern const std::string WILDCARD;   // "0.0.0.0"

// The machine's host name. On failure 'hostname' is unchanged.
Status GetHostname(std::string* hostname);

// Appends the IPv4 addresses of 'name' in dotted-decimal text, in the
// resolver's order; 'addresses' is not cleared first.
Status HostnameToIpAddrs(const std::string& name, std::vector<std::string>* addresses);

// Stores the first address other than exactly LOCALHOST; false (and
// 'address' unchanged) when there is none.
bool FindFirstNonLocalhost(const std::vector<std::string>& addresses, std::string* address);

bool IsWildcardAddress(const std::string& address);

TNetworkAddress MakeNetworkAddress(const std::string& hostname, int port);

// "host:port", or a bare host with port 0. A port that is not a 32-bit
// decimal integer reads as 0; any other number of colons (an IPv6 literal,
// say) gives an empty host name and port 0.
TNetworkAddress MakeNetworkAddress(const std::string& address);

// Host name, ":" and the port in decimal.
std::string TNetworkAddressToString(const TNetworkAddress& address);

// Writes TNetworkAddressToString(address) and leaves the stream decimal.
std::ostream& operator<<(std::ostream& os, const TNetworkAddress& address);

}  // namespace orvex

#endif
