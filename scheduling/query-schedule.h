// Copyright (c) the Orvex developers.
//
// Where and how one query runs: per fragment its hosts, instance ids,
// destinations, exchange sender counts, scan ranges and sender-id base, as
// the scheduler fills them and the coordinator reads them; the request pool,
// the host count, the admission mark, and with resource management the
// reservation request and the granted reservation. It also computes the
// per-host memory and virtual-core estimates that admission and
// reservations use.
//
// The schedule keeps its own copies of the query id, the execution request
// and the options (not references to the caller's), so a schedule never
// outlives what it reads. It holds no lock: the threads that schedule and
// run the query use it one after the other, and the admission thread reads
// only the estimate and the pool while the query's thread waits.

#ifndef ORVEX_SCHEDULING_QUERY_SCHEDULE_H
#define ORVEX_SCHEDULING_QUERY_SCHEDULE_H

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/status.h"
#include "generated/Frontend_types.h"
#include "generated/OrvexInternalService_types.h"
#include "generated/ResourceBrokerService_types.h"
#include "generated/Types_types.h"
#include "scheduling/resource-resolver.h"
#include "util/runtime-profile.h"

namespace orvex {

// Plan node id to the scan ranges of that node, in assignment order.
typedef std::map<int32_t, std::vector<TScanRangeParams>> PerNodeScanRanges;

// The scan ranges each backend host reads for one fragment. Ordered by
// address, so a fragment's hosts come in a stable order.
typedef std::map<TNetworkAddress, PerNodeScanRanges> FragmentScanRangeAssignment;

// One fragment's instances. Plain value.
struct FragmentExecParams {
  // The backend of each instance; a host occurs at most once.
  std::vector<TNetworkAddress> hosts;
  // Same order as 'hosts': the query id's high half, low half + 1 + the
  // instance's number over the whole query.
  std::vector<TUniqueId> instance_ids;
  // A sending fragment: every instance of the receiving fragment, in its
  // instance order.
  std::vector<TPlanFragmentDestination> destinations;
  // A receiving fragment: exchange node id to the number of sending
  // instances.
  std::map<int32_t, int32_t> per_exch_num_senders;
  FragmentScanRangeAssignment scan_range_assignment;
  // The sender id of instance i is this + i.
  int32_t sender_id_base = 0;
};

class QuerySchedule {
 public:
  // An empty schedule (tests fill it by hand).
  QuerySchedule() = default;
  // A schedule for tests that fill the fragments' parameters by hand; its
  // request pool is "default-pool".
  QuerySchedule(const TUniqueId& query_id, const TQueryExecRequest& request,
                const TQueryOptions& query_options);
  // The query execution state's schedule: one default FragmentExecParams
  // per fragment, the node-to-fragment table filled. 'summary_profile' and
  // 'query_events' (either may be null) are not owned.
  QuerySchedule(const TUniqueId& query_id, const TQueryExecRequest& request,
                const TQueryOptions& query_options, const std::string& effective_user,
                RuntimeProfile* summary_profile, RuntimeProfile::EventSequence* query_events);

  const TUniqueId& query_id() const { return query_id_; }
  const TQueryExecRequest& request() const { return request_; }
  const TQueryOptions& query_options() const { return query_options_; }
  const std::string& effective_user() const { return effective_user_; }
  RuntimeProfile* summary_profile() const { return summary_profile_; }
  RuntimeProfile::EventSequence* query_events() const { return query_events_; }
  // For tests that build a schedule without a query; not owned.
  void set_query_events(RuntimeProfile::EventSequence* events) { query_events_ = events; }

  const std::string& request_pool() const { return request_pool_; }
  void set_request_pool(const std::string& pool) { request_pool_ = pool; }
  // Instances run by backends, less the coordinator's own root instance.
  int64_t num_backends() const { return num_backends_; }
  void set_num_backends(int64_t n) { num_backends_ = n; }
  int64_t num_hosts() const { return num_hosts_; }
  // 'n' > 0.
  void set_num_hosts(int64_t n);
  int64_t num_scan_ranges() const { return num_scan_ranges_; }
  void AddScanRanges(int64_t delta) { num_scan_ranges_ += delta; }
  void set_num_scan_ranges(int64_t n) { num_scan_ranges_ = n; }

  // The fragment holding plan node 'plan_node_id'; 0 for an id between the
  // plan's ids, -1 for a negative id or one beyond the largest.
  int32_t GetFragmentIdx(int32_t plan_node_id) const;

  std::vector<FragmentExecParams>* exec_params() { return &fragment_exec_params_; }
  const std::vector<FragmentExecParams>& exec_params() const { return fragment_exec_params_; }
  const std::set<TNetworkAddress>& unique_hosts() const { return unique_hosts_; }

  const TResourceBrokerReservationRequest& reservation_request() const {
    return reservation_request_;
  }
  TResourceBrokerReservationResponse* reservation() { return &reservation_; }
  const TResourceBrokerReservationResponse& reservation() const { return reservation_; }
  bool HasReservation() const { return !reservation_.allocated_resources.empty(); }
  bool NeedsRelease() const { return reservation_.__isset.reservation_id; }

  bool is_admitted() const { return is_admitted_; }
  void set_is_admitted(bool b) { is_admitted_ = b; }
  // Where the admission controller that admitted the query keeps its pool,
  // and the memory estimate it counted, so that the release finds the pool
  // without looking the name up again and gives back exactly what was
  // taken. Only that controller reads them; null until admitted.
  void set_admission_slot(const void* owner, void* slot, int64_t mem_estimate) {
    admission_owner_ = owner;
    admission_slot_ = slot;
    admitted_mem_estimate_ = mem_estimate;
  }
  void* admission_slot(const void* owner) const {
    return owner == admission_owner_ ? admission_slot_ : nullptr;
  }
  int64_t admitted_mem_estimate() const { return admitted_mem_estimate_; }

  // Bytes of memory per host: the mem_limit option (at least 1 MB), else
  // the planner's estimate unless rm_always_use_defaults, else
  // rm_default_memory; never above the machine's memory.
  int64_t GetPerHostMemoryEstimate() const;
  // The per-host estimate times the host count. Requires set_num_hosts.
  int64_t GetClusterMemoryEstimate() const;
  int16_t GetPerHostVCores() const;

  void SetUniqueHosts(const std::set<TNetworkAddress>& hosts);
  // The resource-manager address of backend 'src'. Requires SetUniqueHosts.
  void GetResourceHostport(const TNetworkAddress& src, TNetworkAddress* dst) const;

  // Fills the reservation request: one resource per unique host, none when
  // the estimates are 0 MB and 0 cores. The caller has checked that a set
  // reservation_request_timeout option is above 0.
  void PrepareReservationRequest(const std::string& pool, const std::string& user);
  // Whether the granted reservation covers every host that needs one.
  Status ValidateReservation() const;

  // The instance id of instance 'n' (from 0, over the whole query); the
  // caller keeps query_id.lo + n + 1 within range.
  static TUniqueId InstanceId(const TUniqueId& query_id, int64_t n) {
    TUniqueId id;
    id.hi = query_id.hi;
    id.lo = query_id.lo + 1 + n;
    return id;
  }

  // The machine's memory as the estimate caps it; tests replace it (0 or
  // less: the machine's own again).
  static void SetPhysicalMemForTests(int64_t bytes);

 private:
  void Init();

  TUniqueId query_id_;
  TQueryExecRequest request_;
  TQueryOptions query_options_;
  std::string effective_user_;
  RuntimeProfile* summary_profile_ = nullptr;
  RuntimeProfile::EventSequence* query_events_ = nullptr;
  std::vector<int32_t> plan_node_to_fragment_idx_;
  std::vector<FragmentExecParams> fragment_exec_params_;
  std::set<TNetworkAddress> unique_hosts_;
  int64_t num_backends_ = 0;
  int64_t num_hosts_ = 0;
  int64_t num_scan_ranges_ = 0;
  std::string request_pool_;
  TResourceBrokerReservationRequest reservation_request_;
  TResourceBrokerReservationResponse reservation_;
  bool is_admitted_ = false;
  const void* admission_owner_ = nullptr;
  void* admission_slot_ = nullptr;
  int64_t admitted_mem_estimate_ = 0;
  std::unique_ptr<ResourceResolver> resource_resolver_;
};

// Marks an event labelled 'label' on 'events' (may be null) when it goes
// out of scope.
class ScopedEvent {
 public:
  ScopedEvent(RuntimeProfile::EventSequence* events, const std::string& label)
    : label_(label), events_(events) {}
  // A label that outlives the event (a literal): nothing is copied, which
  // matters on paths taken for every query.
  ScopedEvent(RuntimeProfile::EventSequence* events, const char* label)
    : static_label_(label), events_(events) {}
  ~ScopedEvent() {
    if (events_ == nullptr) return;
    if (static_label_ != nullptr) {
      events_->MarkEvent(static_label_);
    } else {
      events_->MarkEvent(label_);
    }
  }
  ScopedEvent(const ScopedEvent&) = delete;
  ScopedEvent& operator=(const ScopedEvent&) = delete;

 private:
  const std::string label_;
  const char* const static_label_ = nullptr;
  RuntimeProfile::EventSequence* const events_;
};

}  // namespace orvex

#endif
