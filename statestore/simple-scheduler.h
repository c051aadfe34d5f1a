// Copyright (c) the Orvex developers.
//
// The scheduler of the query daemon. It knows the backends either from the
// statestore's membership topic, where every daemon publishes its own
// descriptor (membership mode), or from a fixed list resolved once
// (fixed-list mode). It picks the backend that reads each data location
// (the one on that host or IP, else round robin over IPs), places a query's
// scan ranges by locality with balanced bytes, decides where every fragment
// instance runs and wires the exchanges, and schedules whole queries
// through the request pool service, admission control and, with resource
// management, the resource broker.
//
// Broken planner output (a location outside the host list, a range without
// locations, a sender without stream sink, an exchange without sender, ...)
// is refused with an error naming the node or fragment; it never stops the
// process.
//
// Locks: backend_map_lock_ guards the backend maps and the round-robin
// position; active_resources_lock_ the reservation maps. Neither is held
// while calling a coordinator, the broker, the pool service or admission
// control, and they are never held together.

#ifndef ORVEX_STATESTORE_SIMPLE_SCHEDULER_H
#define ORVEX_STATESTORE_SIMPLE_SCHEDULER_H

#include <atomic>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/mutex.h"
#include "common/status.h"
#include "generated/Frontend_types.h"
#include "generated/StatestoreService_types.h"
#include "generated/Types_types.h"
#include "rpc/thrift-util.h"
#include "scheduling/query-schedule.h"
#include "statestore/scheduler.h"
#include "statestore/statestore-subscriber.h"
#include "util/metrics.h"
#include "util/webserver.h"

namespace orvex {

class AdmissionController;
class RequestPoolService;
class ResourceBroker;

// Orders descriptors by address (host name, then port).
struct TBackendDescriptorComparator {
  bool operator()(const TBackendDescriptor& a, const TBackendDescriptor& b) const {
    return a.address < b.address;
  }
};

class SimpleScheduler : public Scheduler {
 public:
  static const char* const ORVEX_MEMBERSHIP_TOPIC;

  // Membership from the statestore through 'subscriber'; 'backend_id' is
  // this daemon's subscriber id and topic key, 'backend_address' its
  // backend service's address. None of the pointers is owned; the broker
  // is null without resource management. With --enable_rm, invalid
  // --rm_default_* values end the process (start-up).
  SimpleScheduler(StatestoreSubscriber* subscriber, const std::string& backend_id,
                  const TNetworkAddress& backend_address, Metrics* metrics,
                  Webserver* webserver, ResourceBroker* resource_broker,
                  RequestPoolService* request_pool_service);

  // A fixed set of backends (not empty), resolved to IPs here; a host that
  // does not resolve is left out.
  SimpleScheduler(const std::vector<TNetworkAddress>& backends, Metrics* metrics,
                  Webserver* webserver, ResourceBroker* resource_broker,
                  RequestPoolService* request_pool_service);

  ~SimpleScheduler() override;

  SimpleScheduler(const SimpleScheduler&) = delete;
  SimpleScheduler& operator=(const SimpleScheduler&) = delete;

  Status GetBackends(const std::vector<TNetworkAddress>& data_locations,
                     BackendList* backends) override;
  Status GetBackend(const TNetworkAddress& data_location, TBackendDescriptor* backend) override;
  bool HasLocalBackend(const TNetworkAddress& data_location) override;
  void GetAllKnownBackends(BackendList* backends) override;
  Status Schedule(CancellableQuery* coord, QuerySchedule* schedule) override;
  Status Release(QuerySchedule* schedule) override;
  void HandlePreemptedReservation(const TUniqueId& reservation_id) override;
  void HandlePreemptedResource(const TUniqueId& client_resource_id) override;
  void HandleLostResource(const TUniqueId& client_resource_id) override;
  Status Init() override;

  // The membership topic's callback (the subscriber's update thread).
  void UpdateMembership(const StatestoreSubscriber::TopicDeltaMap& incoming_topic_deltas,
                        std::vector<TTopicDelta>* subscriber_topic_updates);

  // "/backends": HTML, or with the argument "raw" plain text.
  void BackendsPathHandler(const Webserver::ArgumentMap& args, std::stringstream* output);

  // The pool of 'user' for the request_pool option of 'query_options'.
  Status GetRequestPool(const std::string& user, const TQueryOptions& query_options,
                        std::string* pool) const;

  // Scan ranges of the whole query into the fragments' assignments.
  Status ComputeScanRangeAssignment(const TQueryExecRequest& exec_request,
                                    QuerySchedule* schedule);
  // One scan node's ranges; 'exec_at_coord' puts every read on this daemon.
  Status ComputeScanRangeAssignment(int32_t node_id,
                                    const std::vector<TScanRangeLocations>& locations,
                                    const std::vector<TNetworkAddress>& host_list,
                                    bool exec_at_coord, const TQueryOptions& query_options,
                                    FragmentScanRangeAssignment* assignment);
  // The backends that read for scan node 'scan_node_id' (every host of the
  // fragment's assignment), or this daemon when the node has no ranges.
  void GetScanHosts(int32_t scan_node_id, const TQueryExecRequest& exec_request,
                    const FragmentExecParams& params, std::vector<TNetworkAddress>* scan_hosts);

  // The structure the wiring relies on: an error naming the first fragment
  // or node that breaks it.
  Status ValidatePlan(const TQueryExecRequest& exec_request, const QuerySchedule& schedule) const;
  Status ComputeFragmentHosts(const TQueryExecRequest& exec_request, QuerySchedule* schedule);
  Status ComputeFragmentExecParams(const TQueryExecRequest& exec_request,
                                   QuerySchedule* schedule);

  // The plan's leftmost leaf if its type is one of 'types', else -1.
  static int32_t FindLeftmostNode(const TPlan& plan,
                                  const std::vector<TPlanNodeType::type>& types);
  static bool ContainsNode(const TPlan& plan, TPlanNodeType::type type);
  static void FindNodes(const TPlan& plan, const std::vector<TPlanNodeType::type>& types,
                        std::vector<int32_t>* results);
  // The fragment feeding the leftmost exchange of fragment 'fragment_idx',
  // or -1.
  static int32_t FindLeftmostInputFragment(int32_t fragment_idx,
                                           const TQueryExecRequest& exec_request);
  // The fragment that sends to exchange 'exch_id' of fragment 'fragment_idx',
  // or -1 when none does.
  static int32_t FindSenderFragment(int32_t exch_id, int32_t fragment_idx,
                                    const TQueryExecRequest& exec_request);

  // Whether this daemon is offline now; asked after every membership update
  // and by Schedule. Not offline until set (by the query server). Set before
  // Init.
  void SetOfflineCheck(std::function<bool()> is_offline) { is_offline_ = std::move(is_offline); }

  // Tests: the admission controller to use in place of the one the flags
  // made (null: none). Before Init.
  void SetAdmissionControllerForTests(std::unique_ptr<AdmissionController> controller);

  // This daemon's own descriptor (membership mode; ip_address set by Init).
  const TBackendDescriptor& backend_descriptor() const { return backend_descriptor_; }
  StatestoreSubscriber* subscriber() const { return statestore_subscriber_; }
  const std::string& backend_id() const { return backend_id_; }
  const TNetworkAddress& backend_address() const { return backend_descriptor_.address; }
  // The fixed list as given (fixed-list mode; empty with a statestore).
  const std::vector<TNetworkAddress>& backends() const { return fixed_backends_; }

 private:
  typedef std::unordered_map<std::string, std::list<TBackendDescriptor>> BackendMap;
  typedef std::unordered_map<std::string, std::string> BackendIpAddressMap;
  typedef std::unordered_map<std::string, TBackendDescriptor> BackendDescriptorMap;
  typedef std::map<TUniqueId, CancellableQuery*> ActiveResourceMap;

  // The admission controller the flags ask for.
  void CreateAdmissionController();
  // The membership's host count (at least 1).
  int64_t NumHostsForSchedule();
  void AddToActiveResourceMaps(const TResourceBrokerReservationResponse& reservation,
                               CancellableQuery* coord);
  void RemoveFromActiveResourceMaps(const TResourceBrokerReservationResponse& reservation);
  // Cancels the query holding reservation (or client resource) 'id' with
  // 'cause', or logs 'warning' when none holds it.
  void CancelHolder(bool reservation, const TUniqueId& id, const std::string& cause,
                    const std::string& warning) EXCLUDES(active_resources_lock_);
  // The replica chosen to read one range.
  struct AssignedReplica {
    int32_t host_idx;
    int32_t volume_id;
    bool is_cached;
  };
  // The backends on the IP of 'data_location' (or of its host name), or end.
  BackendMap::iterator FindLocalEntryLocked(const TNetworkAddress& data_location)
      REQUIRES(backend_map_lock_);
  // The first backend of 'entry', moved to the back of its list; with end,
  // of the next entry in round robin. Valid while the lock is held.
  const TBackendDescriptor* TakeBackendLocked(BackendMap::iterator entry)
      REQUIRES(backend_map_lock_);
  // GetBackend for the replica of every range, as indexes into
  // 'exec_hosts' (new backends appended).
  Status AssignBackends(const std::vector<TNetworkAddress>& host_list,
                        const std::vector<AssignedReplica>& choices,
                        std::vector<TNetworkAddress>* exec_hosts, std::vector<int32_t>* exec_idx)
      EXCLUDES(backend_map_lock_);
  // The lookup of GetBackend under the lock; 'local' tells whether it was a
  // local assignment.
  void FindBackendLocked(const TNetworkAddress& data_location, TBackendDescriptor* backend,
                         bool* local) REQUIRES(backend_map_lock_);
  // Removes a member's descriptor from the maps.
  void RemoveMemberLocked(const TBackendDescriptor& descriptor) REQUIRES(backend_map_lock_);

  Mutex backend_map_lock_;
  BackendMap backend_map_ GUARDED_BY(backend_map_lock_);
  BackendIpAddressMap backend_ip_map_ GUARDED_BY(backend_map_lock_);
  // Only the subscriber's update thread changes it, under the lock.
  BackendDescriptorMap current_membership_ GUARDED_BY(backend_map_lock_);
  BackendMap::iterator next_nonlocal_backend_entry_ GUARDED_BY(backend_map_lock_);

  // Membership from the topic (else a fixed list).
  const bool membership_mode_;
  Metrics* const metrics_;
  Webserver* const webserver_;
  StatestoreSubscriber* const statestore_subscriber_;
  const std::string backend_id_;
  TBackendDescriptor backend_descriptor_;
  const std::vector<TNetworkAddress> fixed_backends_;
  // Used only by the update thread.
  ThriftSerializer thrift_serializer_;

  Metrics::PrimitiveMetric<int64_t>* total_assignments_ = nullptr;
  Metrics::PrimitiveMetric<int64_t>* total_local_assignments_ = nullptr;
  Metrics::PrimitiveMetric<bool>* initialised_ = nullptr;
  Metrics::PrimitiveMetric<int64_t>* num_backends_metric_ = nullptr;

  Mutex active_resources_lock_;
  ActiveResourceMap active_reservations_ GUARDED_BY(active_resources_lock_);
  ActiveResourceMap active_client_resources_ GUARDED_BY(active_resources_lock_);

  ResourceBroker* const resource_broker_;
  RequestPoolService* const request_pool_service_;
  std::unique_ptr<AdmissionController> admission_controller_;

  std::function<bool()> is_offline_;
  // Duplicate registrations seen, for the warning's rate limit.
  std::atomic<int64_t> duplicate_registrations_{0};
};

}  // namespace orvex

#endif
