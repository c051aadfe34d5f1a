// Copyright (c) the Orvex developers.

#include "rpc/thrift-util.h"

namespace orvex {

bool TNetworkAddress::operator<(const TNetworkAddress& other) const {
  if (hostname != other.hostname) return hostname < other.hostname;
  return port < other.port;
}

bool TUniqueId::operator<(const TUniqueId& other) const {
  if (hi != other.hi) return hi < other.hi;
  return lo < other.lo;
}

}  // namespace orvex
