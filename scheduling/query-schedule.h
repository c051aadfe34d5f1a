// Copyright (c) the Orvex developers.
//
// Where a query's fragment instances run: per fragment its hosts, instance
// ids, destinations, exchange sender counts, scan ranges and sender-id base,
// as the scheduler fills them and the coordinator reads them.
//
// So far the schedule is a plain record filled by its maker (tests fill it
// by hand); backend selection, scan-range assignment, admission and
// reservations complete it.

#ifndef ORVEX_SCHEDULING_QUERY_SCHEDULE_H
#define ORVEX_SCHEDULING_QUERY_SCHEDULE_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "generated/Frontend_types.h"
#include "generated/OrvexInternalService_types.h"
#include "generated/Types_types.h"
#include "util/runtime-profile.h"

namespace orvex {

// Plan node id to the scan ranges of that node.
typedef std::map<int32_t, std::vector<TScanRangeParams>> PerNodeScanRanges;

// The scan ranges of every host of a fragment.
typedef std::map<TNetworkAddress, PerNodeScanRanges> FragmentScanRangeAssignment;

// One fragment's instances.
struct FragmentExecParams {
  // One instance per entry, in the order backend numbers are given out.
  std::vector<TNetworkAddress> hosts;
  // Same order as 'hosts': the query id's high half, low half + 1 + a
  // running instance number over the whole query.
  std::vector<TUniqueId> instance_ids;
  std::vector<TPlanFragmentDestination> destinations;
  // Exchange node id to the number of instances that send to it.
  std::map<int32_t, int32_t> per_exch_num_senders;
  FragmentScanRangeAssignment scan_range_assignment;
  // The sender id of instance i is this + i.
  int32_t sender_id_base = 0;
};

class QuerySchedule {
 public:
  QuerySchedule() = default;
  QuerySchedule(const TUniqueId& query_id, const TQueryExecRequest& request,
                const TQueryOptions& query_options)
    : query_id_(query_id), request_(request), query_options_(query_options) {}
  // As the query execution state makes it: with the effective user, and the
  // profile and timeline admission writes into (not owned).
  QuerySchedule(const TUniqueId& query_id, const TQueryExecRequest& request,
                const TQueryOptions& query_options, const std::string& effective_user,
                RuntimeProfile* summary_profile, RuntimeProfile::EventSequence* query_events)
    : query_id_(query_id), request_(request), query_options_(query_options),
      effective_user_(effective_user), summary_profile_(summary_profile),
      query_events_(query_events) {}

  const std::string& effective_user() const { return effective_user_; }
  RuntimeProfile* summary_profile() const { return summary_profile_; }
  RuntimeProfile::EventSequence* query_events() const { return query_events_; }

  const TUniqueId& query_id() const { return query_id_; }
  const TQueryExecRequest& request() const { return request_; }
  const TQueryOptions& query_options() const { return query_options_; }
  const std::string& request_pool() const { return request_pool_; }
  void set_request_pool(const std::string& pool) { request_pool_ = pool; }
  int64_t num_scan_ranges() const { return num_scan_ranges_; }
  void set_num_scan_ranges(int64_t n) { num_scan_ranges_ = n; }
  // Instances of every fragment, less the root's one instance when
  // fragment 0 is UNPARTITIONED (the coordinator runs it).
  int num_backends() const { return num_backends_; }
  void set_num_backends(int n) { num_backends_ = n; }
  std::vector<FragmentExecParams>* exec_params() { return &fragment_exec_params_; }
  const std::vector<FragmentExecParams>& exec_params() const { return fragment_exec_params_; }
  // No resource reservations yet.
  bool HasReservation() const { return false; }

  // The instance id of instance 'n' (from 0, over the whole query).
  static TUniqueId InstanceId(const TUniqueId& query_id, int n) {
    TUniqueId id;
    id.hi = query_id.hi;
    id.lo = query_id.lo + 1 + n;
    return id;
  }

 private:
  TUniqueId query_id_;
  TQueryExecRequest request_;
  TQueryOptions query_options_;
  std::string request_pool_ = "default-pool";
  int64_t num_scan_ranges_ = 0;
  int num_backends_ = 0;
  std::vector<FragmentExecParams> fragment_exec_params_;
  std::string effective_user_;
  RuntimeProfile* summary_profile_ = nullptr;
  RuntimeProfile::EventSequence* query_events_ = nullptr;
};

}  // namespace orvex

#endif
