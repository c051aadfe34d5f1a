// Copyright (c) the Orvex developers.

#include "runtime/client-cache.h"

#include <sstream>
#include <vector>

#include "rpc/thrift-util.h"
#include "util/network-util.h"

namespace orvex {

// Leases connected clients by address and takes them back. A lease pops the front of the address's
// idle queue, or connects a new client when that queue is empty. While leased, a client is known
// only to client_map_, which owns it; ReleaseClient puts a plain pointer to it back in the queue.
// ReopenClient and DiscardClient erase a leased client from the map, which leaves no stale pointer
// behind because a leased client is in no queue. The gauges move only once InitMetrics has run.
bool ClientCacheHelper::GetIdleClient(const TNetworkAddress& address, ClientKey* client_key,
                                      ThriftClientImpl** client) {
  PerHostCache* host_cache;
  {
    MutexLock l(&cache_lock_);
    VLOG(2) << "GetClient(" << address << ")";
    // The lookup adds an empty queue for a new address even when no client is found. ReleaseClient
    // relies on that entry and aborts without it.
    std::unique_ptr<PerHostCache>& entry = per_host_caches_[address];
    if (entry == nullptr) entry.reset(new PerHostCache());
    host_cache = entry.get();
  }
  // Taken after cache_lock_ is released, so a wait here does not hold up lookups of other
  // addresses.
  MutexLock l(&host_cache->lock);
  if (host_cache->clients.empty()) return false;
  *client_key = host_cache->clients.front().key;
  if (client != nullptr) *client = host_cache->clients.front().client;
  host_cache->clients.pop_front();
  VLOG(2) << "GetClient(): returning cached client for " << address;
  if (metrics_enabled_) clients_in_use_metric_->Increment(1);
  return true;
}

Status ClientCacheHelper::GetClient(const TNetworkAddress& address,
                                    const ClientFactory& factory, ClientKey* client_key,
                                    ThriftClientImpl** client) {
  // Two threads that both find the queue empty each go on to connect a client of their own.
  if (GetIdleClient(address, client_key, client)) return Status::OK;
  ThriftClientImpl* created;
  RETURN_IF_ERROR(CreateClient(address, factory, client_key, &created));
  if (client != nullptr) *client = created;
  // Reached only after a successful connect, so a failed lease changes neither gauge.
  if (metrics_enabled_) clients_in_use_metric_->Increment(1);
  return Status::OK;
}

Status ClientCacheHelper::CreateClient(const TNetworkAddress& address,
                                       const ClientFactory& factory, ClientKey* client_key,
                                       ThriftClientImpl** created) {
  // Owned from here on, so a client that fails to connect is freed on return; its key is nulled
  // below because it would dangle.
  std::shared_ptr<ThriftClientImpl> client(factory(address, client_key));
  VLOG(1) << "CreateClient(): creating new client for " << client->address();
  if (connect_timeout_ms_ >= 0) client->setConnectTimeout(connect_timeout_ms_);
  if (max_message_size_ > 0) client->SetMaxMessageSize(max_message_size_);
  Status status = client->OpenWithRetry(num_tries_, wait_ms_);
  if (!status.ok()) {
    *client_key = nullptr;
    return status;
  }
  // After the connect, which has its own time-out.
  client->setRecvTimeout(recv_timeout_ms_);
  client->setSendTimeout(send_timeout_ms_);
  {
    MutexLock l(&client_map_lock_);
    client_map_[*client_key] = client;
  }
  *created = client.get();
  if (metrics_enabled_) total_clients_metric_->Increment(1);
  return Status::OK;
}

// The lease carries over to the new client. With 2 clients and 1 lease, the total drops to 1 and
// returns to 2 while in-use stays 1; if the connect fails they end at 1 and 0.
Status ClientCacheHelper::ReopenClient(const ClientFactory& factory, ClientKey* client_key,
                                       ThriftClientImpl** client) {
  std::shared_ptr<ThriftClientImpl> old_client;
  {
    MutexLock l(&client_map_lock_);
    auto it = client_map_.find(*client_key);
    CHECK(it != client_map_.end()) << "Reopening a client the cache does not hold";
    // This reference keeps the client alive after the erase, since its address is still needed for
    // the new connect.
    old_client = it->second;
    client_map_.erase(it);
  }
  old_client->Close();
  *client_key = nullptr;
  if (metrics_enabled_) total_clients_metric_->Increment(-1);
  // Stays null when the connect fails, so the caller's pointer to the closed client is overwritten
  // too.
  ThriftClientImpl* created = nullptr;
  Status status = CreateClient(old_client->address(), factory, client_key, &created);
  if (client != nullptr) *client = created;
  // A lease that is left without a client is no longer outstanding.
  if (!status.ok() && metrics_enabled_) clients_in_use_metric_->Increment(-1);
  return status;
}

void ClientCacheHelper::ReleaseClient(ClientKey* client_key, ThriftClientImpl* client) {
  CHECK(*client_key != nullptr) << "Trying to release NULL client";
  if (client == nullptr) {
    // Released again before cache_lock_ is taken below, as the lock order demands.
    MutexLock l(&client_map_lock_);
    auto it = client_map_.find(*client_key);
    CHECK(it != client_map_.end()) << "Releasing a client the cache does not hold";
    client = it->second.get();
  }
  VLOG(2) << "Releasing client for " << client->address() << " back to cache";
  {
    MutexLock l(&cache_lock_);
    auto it = per_host_caches_.find(client->address());
    CHECK(it != per_host_caches_.end());
    MutexLock host_lock(&it->second->lock);
    it->second->clients.push_back({*client_key, client});
  }
  if (metrics_enabled_) clients_in_use_metric_->Increment(-1);
  *client_key = nullptr;
}

void ClientCacheHelper::DiscardClient(ClientKey* client_key) {
  CHECK(*client_key != nullptr) << "Trying to discard NULL client";
  std::shared_ptr<ThriftClientImpl> client;
  {
    MutexLock l(&client_map_lock_);
    auto it = client_map_.find(*client_key);
    CHECK(it != client_map_.end()) << "Discarding a client the cache does not hold";
    client = it->second;
    client_map_.erase(it);
  }
  VLOG(2) << "Discarding client for " << client->address();
  client->Close();
  if (metrics_enabled_) {
    clients_in_use_metric_->Increment(-1);
    total_clients_metric_->Increment(-1);
  }
  *client_key = nullptr;
}

int64_t ClientCacheHelper::NumClients() {
  MutexLock l(&client_map_lock_);
  return static_cast<int64_t>(client_map_.size());
}

void ClientCacheHelper::CloseConnections(const TNetworkAddress& address) {
  PerHostCache* host_cache;
  {
    MutexLock l(&cache_lock_);
    auto it = per_host_caches_.find(address);
    if (it == per_host_caches_.end()) return;
    host_cache = it->second.get();
  }
  // Held through the loop so that none of these clients can be leased while it is being closed.
  // Leased clients are not in the queue and stay open.
  MutexLock host_lock(&host_cache->lock);
  VLOG(2) << "Invalidating all " << host_cache->clients.size() << " clients for: " << address;
  MutexLock map_lock(&client_map_lock_);
  for (const IdleClient& idle : host_cache->clients) {
    auto it = client_map_.find(idle.key);
    CHECK(it != client_map_.end());
    it->second->Close();
  }
}

std::string ClientCacheHelper::DebugString() {
  MutexLock l(&cache_lock_);
  std::stringstream out;
  out << "ClientCacheHelper(#hosts=" << per_host_caches_.size() << " [";
  bool first = true;
  for (const auto& entry : per_host_caches_) {
    MutexLock host_lock(&entry.second->lock);
    if (!first) out << " ";
    first = false;
    out << entry.first << ":" << entry.second->clients.size();
  }
  out << "])";
  return out.str();
}

void ClientCacheHelper::TestShutdown() {
  std::vector<TNetworkAddress> addresses;
  {
    MutexLock l(&cache_lock_);
    for (const auto& entry : per_host_caches_) addresses.push_back(entry.first);
  }
  // CloseConnections takes cache_lock_ itself, hence the copied addresses and the lock given up
  // first.
  for (const TNetworkAddress& address : addresses) CloseConnections(address);
}

void ClientCacheHelper::InitMetrics(Metrics* metrics, const std::string& key_prefix) {
  CHECK(metrics != nullptr);
  MutexLock l(&cache_lock_);
  clients_in_use_metric_ = metrics->CreateAndRegisterPrimitiveMetric<int64_t>(
      key_prefix + ".client-cache.clients-in-use", 0);
  total_clients_metric_ = metrics->CreateAndRegisterPrimitiveMetric<int64_t>(
      key_prefix + ".client-cache.total-clients", 0);
  // Set last: a thread that reads true here also sees both metric pointers.
  metrics_enabled_ = true;
}

}  // namespace orvex
