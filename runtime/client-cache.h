// Copyright (c) the Orvex developers.
//
// A per-service cache of open Thrift clients per address. A caller leases a
// client for one scope with a ClientConnection, calls through it and gives
// it back at the end of the scope:
//
//   Status status;
//   ClientConnection<OrvexInternalServiceClient> client(cache, address, &status);
//   RETURN_IF_ERROR(status);
//   try {
//     client->ReportExecStatus(result, params);
//   } catch (const apache::thrift::TException& e) {
//     VLOG(1) << "Retrying ReportExecStatus: " << e.what();
//     RETURN_IF_ERROR(client.Reopen());
//     client->ReportExecStatus(result, params);  // a second failure is the caller's
//   }
//
// The repeat may run a call twice on the peer when the first try reached
// it. A call that must not run twice (a fragment start, a row batch) repeats
// only when client.RequestCertainlyNotSent() is true after the failure.
//
// Idle clients are reused and never checked, expired or capped: a dead peer
// is noticed by the next call that fails.

#ifndef ORVEX_RUNTIME_CLIENT_CACHE_H
#define ORVEX_RUNTIME_CLIENT_CACHE_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include <glog/logging.h>

#include "common/mutex.h"
#include "common/status.h"
#include "generated/Types_types.h"
#include "rpc/thrift-client.h"
#include "util/metrics.h"

namespace orvex {

template <class T>
class ClientCache;

// The untyped part of every ClientCache.
class ClientCacheHelper {
 public:
  // Identifies a cached client: the address of its generated service
  // client.
  typedef void* ClientKey;

  // Builds a new, unopened client for the address and sets the key.
  typedef std::function<ThriftClientImpl*(const TNetworkAddress& address,
                                          ClientKey* client_key)>
      ClientFactory;

  // Leases a client of 'address': an idle one, or a newly connected one. On
  // error '*client_key' is null. 'client', when given, receives the client
  // itself.
  Status GetClient(const TNetworkAddress& address, const ClientFactory& factory,
                   ClientKey* client_key, ThriftClientImpl** client = nullptr);

  // Leases an idle client of 'address' if there is one; false (and nothing
  // connects) otherwise.
  bool GetIdleClient(const TNetworkAddress& address, ClientKey* client_key,
                     ThriftClientImpl** client);

  // Replaces the leased client '*client_key' by a newly connected one. On
  // error '*client_key' is null and the lease holds no client.
  Status ReopenClient(const ClientFactory& factory, ClientKey* client_key,
                      ThriftClientImpl** client = nullptr);

  // Ends the lease; '*client_key' becomes null. 'client', when given, is the
  // leased client (saves looking it up).
  void ReleaseClient(ClientKey* client_key, ThriftClientImpl* client = nullptr);

  // Ends the lease and drops the client instead of giving it back: its
  // connection is closed and the cache forgets it. For a connection left in
  // an unknown state (a call abandoned half way). '*client_key' becomes
  // null.
  void DiscardClient(ClientKey* client_key);

  // Closes every idle client of 'address'. They stay in the cache, closed:
  // the next call through one fails, and its caller's Reopen connects anew.
  void CloseConnections(const TNetworkAddress& address);

  // Clients created and not discarded, idle or leased.
  int64_t NumClients();

  // "ClientCacheHelper(#hosts=<n> [<host>:<port>:<idle clients> ...])".
  std::string DebugString();

  // Closes every idle client of every address.
  void TestShutdown();

  // Counts leases and clients in 'metrics' under 'key_prefix'. May be
  // called while the cache is in use.
  void InitMetrics(Metrics* metrics, const std::string& key_prefix);

  // Connects of new clients wait at most 'ms' (0: no limit) instead of
  // --rpc_connect_timeout_ms. Before the cache is used.
  void SetConnectTimeoutMs(int32_t ms) { connect_timeout_ms_ = ms; }

  // New clients read replies of at most 'bytes' (0: the process's limit;
  // ThriftClientImpl::SetMaxMessageSize). Before the cache is used.
  void SetMaxMessageSize(int32_t bytes) { max_message_size_ = bytes; }

 private:
  template <class T>
  friend class ClientCache;

  // 'num_tries' 0: connect until it succeeds. Time-outs of 0: none.
  ClientCacheHelper(uint32_t num_tries, uint64_t wait_ms, int32_t send_timeout_ms,
                    int32_t recv_timeout_ms)
    : num_tries_(num_tries),
      wait_ms_(wait_ms),
      send_timeout_ms_(send_timeout_ms),
      recv_timeout_ms_(recv_timeout_ms),
      metrics_enabled_(false),
      clients_in_use_metric_(nullptr),
      total_clients_metric_(nullptr) {}

  // An idle client: its key, and the client, owned by the client map.
  struct IdleClient {
    ClientKey key;
    ThriftClientImpl* client;
  };

  // The idle clients of one address: released ones join at the back, leases
  // take from the front.
  struct PerHostCache {
    Mutex lock;
    std::deque<IdleClient> clients GUARDED_BY(lock);
  };

  // Builds a client with 'factory', connects it (no lock held) and enters it
  // in the client map.
  Status CreateClient(const TNetworkAddress& address, const ClientFactory& factory,
                      ClientKey* client_key, ThriftClientImpl** client);

  // Lock order: 'cache_lock_' before a host's lock, a host's lock before
  // 'client_map_lock_'; never 'cache_lock_' with 'client_map_lock_'. Nothing
  // connects, sleeps or negotiates under any of them.
  Mutex cache_lock_;
  // Entries are never removed, so a PerHostCache stays where it is for the
  // life of the cache and may be used after the cache lock is released.
  std::map<TNetworkAddress, std::unique_ptr<PerHostCache>> per_host_caches_
      GUARDED_BY(cache_lock_);

  Mutex client_map_lock_;
  // Every client created and not discarded, idle or leased; the only owner.
  std::unordered_map<ClientKey, std::shared_ptr<ThriftClientImpl>> client_map_
      GUARDED_BY(client_map_lock_);

  const uint32_t num_tries_;
  const uint64_t wait_ms_;
  const int32_t send_timeout_ms_;
  const int32_t recv_timeout_ms_;
  // Negative: the process's --rpc_connect_timeout_ms.
  int32_t connect_timeout_ms_ = -1;
  // 0: the process's limit.
  int32_t max_message_size_ = 0;

  std::atomic<bool> metrics_enabled_;
  // Leases outstanding.
  Metrics::PrimitiveMetric<int64_t>* clients_in_use_metric_;
  // Clients created and not discarded.
  Metrics::PrimitiveMetric<int64_t>* total_clients_metric_;
};

// Leases one client of a ClientCache for one scope. Used by one thread.
template <class T>
class ClientConnection {
 public:
  // Leases a client of 'address' and writes the outcome to '*status'.
  // 'client_cache' must outlive the lease.
  ClientConnection(ClientCache<T>* client_cache, TNetworkAddress address, Status* status)
    : client_cache_(client_cache), client_(nullptr), client_impl_(nullptr) {
    *status = client_cache_->GetClient(address, &client_, &client_impl_);
    if (status->ok()) CHECK(client_ != nullptr);
  }

  // Leases an idle client of 'address' only: nothing connects, and without
  // one leased() is false.
  struct IdleOnly {};
  ClientConnection(ClientCache<T>* client_cache, const TNetworkAddress& address, IdleOnly)
    : client_cache_(client_cache), client_(nullptr), client_impl_(nullptr) {
    client_cache_->GetIdleClient(address, &client_, &client_impl_);
  }

  bool leased() const { return client_ != nullptr; }

  ~ClientConnection() {
    if (client_ != nullptr) client_cache_->ReleaseClient(&client_, client_impl_);
  }

  ClientConnection(const ClientConnection&) = delete;
  ClientConnection& operator=(const ClientConnection&) = delete;

  // Closes this client and connects a new one. On error the lease holds no
  // client.
  Status Reopen() {
    return client_cache_->ReopenClient(&client_, &client_impl_);
  }

  // Every call through here starts a request (see RequestCertainlyNotSent).
  T* operator->() {
    client_impl_->MarkRequestStart();
    return client_;
  }

  // Ends the lease at once and drops the client rather than giving it back
  // (see ClientCacheHelper::DiscardClient); the lease then holds none.
  void Discard() {
    if (client_ != nullptr) client_cache_->DiscardClient(&client_);
    client_impl_ = nullptr;
  }

  // After a failed call: true when nothing of its request can have reached
  // the peer, so repeating it cannot run it twice.
  bool RequestCertainlyNotSent() const { return client_impl_->RequestCertainlyNotSent(); }

  // The leased connection, e.g. to set time-outs for the calls of this
  // lease; null after a failed Reopen.
  ThriftClientImpl* client_impl() const { return client_impl_; }

 private:
  ClientCache<T>* client_cache_;
  T* client_;
  ThriftClientImpl* client_impl_;
};

// The cache of one service client type T (a generated client).
template <class T>
class ClientCache {
 public:
  // One connect attempt, no time-outs.
  explicit ClientCache(const std::string& service_name = "")
    : client_cache_helper_(1, 0, 0, 0) {
    client_factory_ = std::bind(&ClientCache::MakeClient, this, std::placeholders::_1,
                                std::placeholders::_2, service_name);
  }

  // 'num_tries' 0: connect until it succeeds; 'wait_ms' between attempts.
  ClientCache(uint32_t num_tries, uint64_t wait_ms, int32_t send_timeout_ms = 0,
              int32_t recv_timeout_ms = 0, const std::string& service_name = "")
    : client_cache_helper_(num_tries, wait_ms, send_timeout_ms, recv_timeout_ms) {
    client_factory_ = std::bind(&ClientCache::MakeClient, this, std::placeholders::_1,
                                std::placeholders::_2, service_name);
  }

  ClientCache(const ClientCache&) = delete;
  ClientCache& operator=(const ClientCache&) = delete;

  void CloseConnections(const TNetworkAddress& address) {
    client_cache_helper_.CloseConnections(address);
  }

  std::string DebugString() { return client_cache_helper_.DebugString(); }

  void TestShutdown() { client_cache_helper_.TestShutdown(); }

  void InitMetrics(Metrics* metrics, const std::string& key_prefix) {
    client_cache_helper_.InitMetrics(metrics, key_prefix);
  }

  void SetConnectTimeoutMs(int32_t ms) { client_cache_helper_.SetConnectTimeoutMs(ms); }
  void SetMaxMessageSize(int32_t bytes) { client_cache_helper_.SetMaxMessageSize(bytes); }

  // The ClientCacheHelper operations with this cache's factory and keys.
  Status GetClient(const TNetworkAddress& address, T** iface,
                   ThriftClientImpl** client = nullptr) {
    ClientCacheHelper::ClientKey key = nullptr;
    Status status = client_cache_helper_.GetClient(address, client_factory_, &key, client);
    *iface = static_cast<T*>(key);
    return status;
  }

  bool GetIdleClient(const TNetworkAddress& address, T** iface, ThriftClientImpl** client) {
    ClientCacheHelper::ClientKey key = nullptr;
    const bool leased = client_cache_helper_.GetIdleClient(address, &key, client);
    *iface = static_cast<T*>(key);
    return leased;
  }

  Status ReopenClient(T** iface, ThriftClientImpl** client = nullptr) {
    ClientCacheHelper::ClientKey key = *iface;
    Status status = client_cache_helper_.ReopenClient(client_factory_, &key, client);
    *iface = static_cast<T*>(key);
    return status;
  }

  void ReleaseClient(T** iface, ThriftClientImpl* client = nullptr) {
    ClientCacheHelper::ClientKey key = *iface;
    client_cache_helper_.ReleaseClient(&key, client);
    *iface = static_cast<T*>(key);
  }

  void DiscardClient(T** iface) {
    ClientCacheHelper::ClientKey key = *iface;
    client_cache_helper_.DiscardClient(&key);
    *iface = static_cast<T*>(key);
  }

  // Clients created and not discarded, idle or leased; for tests.
  int64_t NumClients() { return client_cache_helper_.NumClients(); }

 private:

  // Cached clients use the server-facing provider and never TLS.
  ThriftClientImpl* MakeClient(const TNetworkAddress& address,
                               ClientCacheHelper::ClientKey* client_key,
                               const std::string& service_name) {
    ThriftClient<T>* client = new ThriftClient<T>(address.hostname, address.port, service_name,
                                                  nullptr, false);
    *client_key = client->iface();
    return client;
  }

  ClientCacheHelper client_cache_helper_;
  ClientCacheHelper::ClientFactory client_factory_;
};

}  // namespace orvex

#endif
