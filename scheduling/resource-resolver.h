// Copyright (c) the Orvex developers.
//
// Turns a backend address into the address under which the resource manager
// knows that host: its host name with port 0.
//
// So far the normal mode only; the pseudo-distributed mode (several manager
// nodes on one machine, paired with the backends in turn) joins with the
// resource broker's node list.

#ifndef ORVEX_SCHEDULING_RESOURCE_RESOLVER_H
#define ORVEX_SCHEDULING_RESOURCE_RESOLVER_H

#include <set>

#include "generated/Types_types.h"

namespace orvex {

class ResourceResolver {
 public:
  explicit ResourceResolver(const std::set<TNetworkAddress>& unique_hosts) {}

  void GetResourceHostport(const TNetworkAddress& src, TNetworkAddress* dst) const {
    dst->hostname = src.hostname;
    dst->port = 0;
  }
};

}  // namespace orvex

#endif
