// Copyright (c) the Orvex developers.
//
// The query daemon's broker of cluster resources: the one client of the Ruvel
// resource manager's application-master service and the one receiver of its
// notifications. It registers (failing over along an ordered list of manager
// addresses), makes every call through one retrying call that re-registers
// after a manager restart, keeps the manager's node list, reserves, expands
// and releases resources for queries, waits for their outcomes by
// notification, keeps the accounting of what was granted, and owns the
// per-query resource managers.
//
// The callback server is the manager's only channel back and authenticates
// nothing without Kerberos; a notification is accepted on its handle alone.
// So the handle is never shown whole (metrics and logs show a fingerprint),
// the server can bind to one address and takes a bounded number of
// connections.

#ifndef ORVEX_RESOURCEBROKER_RESOURCE_BROKER_H
#define ORVEX_RESOURCEBROKER_RESOURCE_BROKER_H

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/status.h"
#include "generated/ResourceBrokerService_types.h"
#include "generated/RuvelAMService.h"
#include "generated/Ruvel_types.h"
#include "generated/Types_types.h"
#include "util/metrics.h"
#include "util/promise.h"

namespace ruvel {

// OK for an OK status; otherwise an error whose message is 'prefix', one
// blank and the messages joined by ", ".
orvex::Status RuvelStatusToOrvexStatus(const TStatus& status, const std::string& prefix);

// Log forms. An id prints as hi:lo in lower-case hexadecimal (the stream is
// left in hexadecimal mode); an address as host:port.
std::ostream& operator<<(std::ostream& os, const TUniqueId& id);
std::ostream& operator<<(std::ostream& os, const TNetworkAddress& address);
std::ostream& operator<<(std::ostream& os, const TResource& resource);
std::ostream& operator<<(std::ostream& os, const TAllocatedResource& resource);
// The requests print the handle as its fingerprint.
std::ostream& operator<<(std::ostream& os, const TRuvelAMGetNodesRequest& request);
std::ostream& operator<<(std::ostream& os, const TRuvelAMReservationRequest& request);
std::ostream& operator<<(std::ostream& os, const TRuvelAMReservationExpansionRequest& request);
std::ostream& operator<<(std::ostream& os, const TRuvelAMReleaseRequest& request);

// Equal when both halves are.
struct TUniqueIdHash {
  size_t operator()(const TUniqueId& id) const;
};
struct TUniqueIdEqual {
  bool operator()(const TUniqueId& a, const TUniqueId& b) const {
    return a.hi == b.hi && a.lo == b.lo;
  }
};

}  // namespace ruvel

namespace orvex {

class CgroupsMgr;
class MonotonicStopWatch;
class QueryResourceMgr;
class Scheduler;
class ThriftServer;
template <class T>
class ClientCache;
template <class T>
class ClientConnection;

// Between the two families of ids and addresses, field by field.
void CastTUniqueId(const TUniqueId& from, ruvel::TUniqueId* to);
void CastTUniqueId(const ruvel::TUniqueId& from, TUniqueId* to);
ruvel::TUniqueId& operator<<(ruvel::TUniqueId& to, const TUniqueId& from);
TUniqueId& operator<<(TUniqueId& to, const ruvel::TUniqueId& from);
ruvel::TNetworkAddress& operator<<(ruvel::TNetworkAddress& to, const TNetworkAddress& from);
TNetworkAddress& operator<<(TNetworkAddress& to, const ruvel::TNetworkAddress& from);
bool operator==(const TUniqueId& a, const ruvel::TUniqueId& b);

// What logs and metrics show of an application-master handle: the first 8
// hexadecimal digits of the SHA-256 of its hi:lo form. Enough to tell
// handles apart, nothing to forge a notification with.
std::string HandleFingerprint(const ruvel::TUniqueId& handle);

std::ostream& operator<<(std::ostream& os,
                         const std::map<TNetworkAddress, ruvel::TAllocatedResource>& resources);
std::ostream& operator<<(std::ostream& os, const TResourceBrokerReservationRequest& request);
std::ostream& operator<<(std::ostream& os, const TResourceBrokerReservationResponse& response);
std::ostream& operator<<(std::ostream& os, const TResourceBrokerExpansionRequest& request);
std::ostream& operator<<(std::ostream& os, const TResourceBrokerExpansionResponse& response);

class ResourceBroker {
 public:
  // 'ruvel_addresses' in fail-over order (not empty); 'callback_address'
  // where this daemon serves the notifications; 'metrics' (not null, not
  // owned) receives the broker's metrics. Sends nothing.
  ResourceBroker(const std::vector<TNetworkAddress>& ruvel_addresses,
                 const TNetworkAddress& callback_address, Metrics* metrics);
  // Deletes the query resource managers still registered.
  virtual ~ResourceBroker();

  ResourceBroker(const ResourceBroker&) = delete;
  ResourceBroker& operator=(const ResourceBroker&) = delete;

  // Starts the callback server, registers with the resource manager and
  // loads its node list. The scheduler must be set.
  virtual Status Init();

  // Reserves the resources of 'request' and waits for the outcome up to the
  // request's time-out. OK with 'response' holding the reservation id and
  // the granted resources; an error when the call fails, the reservation
  // is rejected or the time-out passes (the response then still holds the
  // reservation id, which needs a release). Any thread.
  virtual Status Reserve(const TResourceBrokerReservationRequest& request,
                         TResourceBrokerReservationResponse* response);

  // Asks for one more resource under the reservation named in 'request' and
  // waits as Reserve does. Any thread.
  virtual Status Expand(const TResourceBrokerExpansionRequest& request,
                        TResourceBrokerExpansionResponse* response);

  // Gives the whole reservation back. The local accounting is cleared
  // first, whatever the call's outcome. Any thread.
  virtual Status Release(const TResourceBrokerReleaseRequest& request,
                         TResourceBrokerReleaseResponse* response);

  // Drops what was granted under 'reservation_id' from the accounting
  // without calling the manager: the expansions, and with
  // 'include_reservation' the reservation itself too.
  void ClearRequests(const TUniqueId& reservation_id, bool include_reservation);

  // A notification from the manager (the callback server's threads).
  void AMNotification(const ruvel::TRuvelAMNotificationRequest& request,
                      ruvel::TRuvelAMNotificationResponse& response);

  // Registers, or returns OK when another thread registered meanwhile.
  Status RegisterWithRuvel();

  // Whether the manager's status says that it no longer knows this client.
  static bool RuvelHasRestarted(const ruvel::TStatus& status);

  // Reloads the manager's node list.
  Status RefreshRuvelNodes();

  // The node list of the last GetNodes: a snapshot, never changed in place.
  std::shared_ptr<const std::vector<std::string>> ruvel_nodes() const;

  // The resource manager of query 'query_id' on this daemon, created on its
  // first request; every request is counted. True only for the request
  // that created it. Any thread.
  virtual bool GetQueryResourceMgr(const TUniqueId& query_id, const TUniqueId& reservation_id,
                                   const TNetworkAddress& local_resource_address,
                                   QueryResourceMgr** mgr);

  // Counts one request of GetQueryResourceMgr off; the last one shuts the
  // manager down and deletes it. Any thread.
  virtual void UnregisterQueryResourceMgr(const TUniqueId& query_id);

  // Closes the cached connections and waits until the callback server ends.
  void Close();

  void set_scheduler(Scheduler* scheduler) { scheduler_ = scheduler; }
  Scheduler* scheduler() const { return scheduler_; }
  // Where query resource managers set the CPU shares of their queries; may
  // stay null (nothing is set then). Before Init.
  void set_cgroups_mgr(CgroupsMgr* cgroups_mgr) { cgroups_mgr_ = cgroups_mgr; }
  CgroupsMgr* cgroups_mgr() const { return cgroups_mgr_; }

  const std::vector<TNetworkAddress>& ruvel_addresses() const { return ruvel_addresses_; }
  const TNetworkAddress& callback_address() const { return callback_address_; }
  // The port the callback server listens on (once Init has started it).
  int callback_port() const;
  // The handle of the last registration (zero before the first).
  ruvel::TUniqueId handle() const;

 protected:
  // For fakes in tests: no metrics, no server, no connections.
  ResourceBroker();

 private:
  class RuvelNotificationThriftIf;

  // A request waiting for its outcome.
  class PendingRequest {
   public:
    PendingRequest(const ruvel::TUniqueId& reservation_id, const ruvel::TUniqueId& request_id,
                   bool is_expansion);
    Promise<bool>* promise() { return &promise_; }
    const ruvel::TUniqueId& reservation_id() const { return reservation_id_; }
    const ruvel::TUniqueId& request_id() const { return request_id_; }
    bool is_expansion() const { return is_expansion_; }
    // Keeps the resources granted to this request (by request id).
    void SetResources(const std::vector<ruvel::TAllocatedResource>& resources);
    // The kept resources by the address of their location.
    void GetResources(std::map<TNetworkAddress, ruvel::TAllocatedResource>* resources) const;

   private:
    Promise<bool> promise_;
    std::vector<ruvel::TAllocatedResource> allocated_resources_;
    const ruvel::TUniqueId reservation_id_;
    const ruvel::TUniqueId request_id_;
    const bool is_expansion_;
  };

  // What one granted reservation or expansion holds.
  class AllocatedRequest {
   public:
    AllocatedRequest(const ruvel::TUniqueId& reservation_id, uint64_t memory_mb, uint32_t vcpus,
                     bool is_expansion)
      : reservation_id_(reservation_id),
        memory_mb_(memory_mb),
        vcpus_(vcpus),
        is_expansion_(is_expansion) {}
    const ruvel::TUniqueId& reservation_id() const { return reservation_id_; }
    uint64_t memory_mb() const { return memory_mb_; }
    uint32_t vcpus() const { return vcpus_; }
    bool is_expansion() const { return is_expansion_; }

   private:
    ruvel::TUniqueId reservation_id_;
    uint64_t memory_mb_;
    uint32_t vcpus_;
    bool is_expansion_;
  };

  // The handle and the index of the manager it came from, published
  // together for readers that take no registration lock.
  struct Active {
    ruvel::TUniqueId handle;
    int index = -1;
  };
  Active active() const;

  // The retrying call: request, response, optional time statistic.
  template <class Request, class Response>
  Status RuvelRpc(Request* request, Response* response, StatsMetric<double>* rpc_time);
  template <class Request, class Response>
  Status ReRegisterWithRuvel(const Request& request, Response* response);

  // Enters 'pending' in the map, sends 'request' through RuvelRpc (timed
  // from 'stopwatch's start) and waits for the outcome: an error when the
  // call fails or the manager refuses ('failed' counted, 'pending' out of
  // the map); otherwise OK with 'granted' and 'timed_out' set.
  template <class Request, class Response>
  Status SendAndWait(Request* request, Response* response, PendingRequest* pending,
                     StatsMetric<double>* rpc_time, Metrics::PrimitiveMetric<int64_t>* failed,
                     int64_t timeout_ms, MonotonicStopWatch* stopwatch,
                     std::map<TNetworkAddress, ruvel::TAllocatedResource>* resources,
                     bool* granted, bool* timed_out);

  // Waits for 'pending's outcome; on a grant fills 'resources' and enters
  // it in the accounting. Returns granted.
  bool WaitForNotification(int64_t timeout_ms,
                           std::map<TNetworkAddress, ruvel::TAllocatedResource>* resources,
                           bool* timed_out, PendingRequest* pending);

  // A new random id, as the manager's messages carry them.
  static ruvel::TUniqueId RandomId();

  const std::vector<TNetworkAddress> ruvel_addresses_;
  const TNetworkAddress callback_address_;
  Metrics* const metrics_ = nullptr;
  Scheduler* scheduler_ = nullptr;
  CgroupsMgr* cgroups_mgr_ = nullptr;

  Metrics::PrimitiveMetric<std::string>* active_ruvel_metric_ = nullptr;
  Metrics::PrimitiveMetric<std::string>* active_ruvel_handle_metric_ = nullptr;
  StatsMetric<double>* reservation_rpc_time_metric_ = nullptr;
  StatsMetric<double>* reservation_response_time_metric_ = nullptr;
  Metrics::PrimitiveMetric<int64_t>* reservation_requests_total_metric_ = nullptr;
  Metrics::PrimitiveMetric<int64_t>* reservation_requests_fulfilled_metric_ = nullptr;
  Metrics::PrimitiveMetric<int64_t>* reservation_requests_failed_metric_ = nullptr;
  Metrics::PrimitiveMetric<int64_t>* reservation_requests_rejected_metric_ = nullptr;
  Metrics::PrimitiveMetric<int64_t>* reservation_requests_timedout_metric_ = nullptr;
  StatsMetric<double>* expansion_rpc_time_metric_ = nullptr;
  StatsMetric<double>* expansion_response_time_metric_ = nullptr;
  Metrics::PrimitiveMetric<int64_t>* expansion_requests_total_metric_ = nullptr;
  Metrics::PrimitiveMetric<int64_t>* expansion_requests_fulfilled_metric_ = nullptr;
  Metrics::PrimitiveMetric<int64_t>* expansion_requests_failed_metric_ = nullptr;
  Metrics::PrimitiveMetric<int64_t>* expansion_requests_rejected_metric_ = nullptr;
  Metrics::PrimitiveMetric<int64_t>* expansion_requests_timedout_metric_ = nullptr;
  Metrics::BytesMetric* memory_in_use_metric_ = nullptr;
  Metrics::PrimitiveMetric<int64_t>* vcpus_in_use_metric_ = nullptr;
  Metrics::PrimitiveMetric<int64_t>* requests_released_metric_ = nullptr;

  ruvel::TUniqueId client_id_;
  std::shared_ptr<RuvelNotificationThriftIf> ruvel_callback_thrift_iface_;
  std::unique_ptr<ThriftServer> callback_server_;
  std::unique_ptr<ClientCache<ruvel::RuvelAMServiceClient>> client_cache_;

  // Serialises registrations, sleeps included; the handle and the index
  // change only under it.
  std::mutex registration_lock_;
  // Guards 'active_'; held only to copy or replace it.
  mutable std::mutex active_lock_;
  Active active_;

  mutable std::mutex nodes_lock_;
  std::shared_ptr<const std::vector<std::string>> ruvel_nodes_;

  std::mutex pending_requests_lock_;
  std::unordered_map<ruvel::TUniqueId, PendingRequest*, ruvel::TUniqueIdHash,
                     ruvel::TUniqueIdEqual>
      pending_requests_;

  std::mutex allocated_requests_lock_;
  std::unordered_map<ruvel::TUniqueId, std::vector<AllocatedRequest>, ruvel::TUniqueIdHash,
                     ruvel::TUniqueIdEqual>
      allocated_requests_;

  std::mutex query_resource_mgrs_lock_;
  // Query id -> (requests not yet unregistered, the manager, owned).
  std::map<TUniqueId, std::pair<int, QueryResourceMgr*>> query_resource_mgrs_;
};

}  // namespace orvex

// Users of the broker's registry reach the manager through this header.
#include "statestore/query-resource-mgr.h"

#endif
