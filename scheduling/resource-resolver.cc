// Copyright (c) the Orvex developers.

#include "scheduling/resource-resolver.h"

#include <atomic>
#include <functional>

#include <glog/logging.h>

#include "resourcebroker/resource-broker.h"
#include "util/network-util.h"

namespace orvex {

namespace {
// Maps backend addresses to the resource manager's addresses. The process-wide broker pointer
// below is both the mode switch and the source of the node list. A resolver reads that list once,
// in its constructor, and lookups then only search the finished map, so a later node list reaches
// new resolvers only.
std::atomic<const ResourceBroker*> pseudo_distributed_broker{nullptr};
}  // namespace

void ResourceResolver::SetPseudoDistributed(const ResourceBroker* broker) {
  pseudo_distributed_broker.store(broker);
}

bool ResourceResolver::IsPseudoDistributed() {
  return pseudo_distributed_broker.load() != nullptr;
}

// Mixes in the port because backends on one machine share a host name and would otherwise all
// collide.
size_t ResourceResolver::AddressHash::operator()(const TNetworkAddress& a) const {
  return std::hash<std::string>()(a.hostname) * 31 + static_cast<size_t>(a.port);
}

ResourceResolver::ResourceResolver(const std::set<TNetworkAddress>& unique_hosts) {
  backend_to_node_.rehash(11);
  if (IsPseudoDistributed()) CreateLocalRuvelNodeMapping(unique_hosts);
}

void ResourceResolver::GetResourceHostport(const TNetworkAddress& src,
                                           TNetworkAddress* dst) const {
  // The mode is read again at each lookup: a resolver built in normal mode has an empty map, so
  // switching afterwards makes every lookup miss.
  if (IsPseudoDistributed()) {
    auto it = backend_to_node_.find(src);
    *dst = it == backend_to_node_.end() ? MakeNetworkAddress("", 0) : it->second;
    return;
  }
  dst->hostname = src.hostname;
  dst->port = 0;
}

void ResourceResolver::CreateLocalRuvelNodeMapping(const std::set<TNetworkAddress>& unique_hosts) {
  const ResourceBroker* broker = pseudo_distributed_broker.load();
  CHECK(broker != nullptr);
  // One snapshot: a re-registration elsewhere may replace the list meanwhile.
  std::shared_ptr<const std::vector<std::string>> nodes = broker->ruvel_nodes();
  // The indexing and the modulo below both need at least one node.
  if (nodes->empty()) {
    // Nothing to pair: the schedule's check then reports the hosts without
    // resources.
    LOG(WARNING) << "Ruvel reported no nodes; backends cannot be mapped";
    return;
  }
  size_t index = 0;
  for (const TNetworkAddress& backend : unique_hosts) {
    TNetworkAddress node = MakeNetworkAddress((*nodes)[index]);
    backend_to_node_[backend] = node;
    LOG(INFO) << "Mapping Datanode " << TNetworkAddressToString(node)
              << " to Orvexd: " << TNetworkAddressToString(backend);
    // Wraps around when backends outnumber nodes: with 3 backends and 2 nodes the indexes run 0,
    // 1, 0, so the first and third backend in set order share a node.
    index = (index + 1) % nodes->size();
  }
}

}  // namespace orvex
