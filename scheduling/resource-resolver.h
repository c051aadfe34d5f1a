// Copyright (c) the Orvex developers.
//
// Turns a backend address into the address under which the resource manager
// knows that host. Normally the manager names a node by its host alone, so a
// backend maps to its host name with port 0. In a pseudo-distributed cluster
// (several manager nodes on one machine, told apart by port) the backends of
// the resolver's set are paired in turn with the manager's node list, as the
// resource broker last loaded it.

#ifndef ORVEX_SCHEDULING_RESOURCE_RESOLVER_H
#define ORVEX_SCHEDULING_RESOURCE_RESOLVER_H

#include <set>
#include <unordered_map>

#include "generated/Types_types.h"

namespace orvex {

class ResourceBroker;

class ResourceResolver {
 public:
  // In the pseudo-distributed mode, builds the mapping over 'unique_hosts'
  // from the node list of that moment.
  explicit ResourceResolver(const std::set<TNetworkAddress>& unique_hosts);

  // The manager's address of 'src': in the pseudo-distributed mode the node
  // it was paired with (empty host, port 0 outside the set); otherwise its
  // host with port 0.
  void GetResourceHostport(const TNetworkAddress& src, TNetworkAddress* dst) const;

  // The process's mode, fixed at start-up: with a broker, pseudo-distributed
  // over that broker's node list; null (the default), the normal mode.
  static void SetPseudoDistributed(const ResourceBroker* broker);
  static bool IsPseudoDistributed();

 private:
  void CreateLocalRuvelNodeMapping(const std::set<TNetworkAddress>& unique_hosts);

  struct AddressHash {
    size_t operator()(const TNetworkAddress& a) const;
  };
  std::unordered_map<TNetworkAddress, TNetworkAddress, AddressHash> backend_to_node_;
};

}  // namespace orvex

#endif
