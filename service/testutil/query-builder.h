// Copyright (c) the Orvex developers.
//
// Queries of several fragments for tests, as the planner and the scheduler
// would hand them to the coordinator: the execution request (fragments with
// their stream sinks into the exchanges of lower-numbered fragments, the
// root's output expressions) and a schedule filled by hand (hosts, instance
// ids as the scheduler derives them, destinations, sender counts and bases,
// scan ranges).
//
//   QueryBuilder q(query_id, b.descriptor_table());
//   q.Add({"root", PlanBuilder::Exchange(2, t), TPartitionType::UNPARTITIONED});
//   FragmentSpec leaf{"leaf", b.Source(1, t), TPartitionType::RANDOM};
//   leaf.SendTo(0, 2, TPartitionType::UNPARTITIONED);
//   leaf.hosts = {0, 1, 2};
//   q.Add(leaf);
//   QuerySchedule schedule = q.Build(cluster.addresses(), cluster.address(0));

#ifndef ORVEX_SERVICE_TESTUTIL_QUERY_BUILDER_H
#define ORVEX_SERVICE_TESTUTIL_QUERY_BUILDER_H

#include <string>
#include <vector>

#include "exec/testutil/plan-builder.h"
#include "generated/Frontend_types.h"
#include "scheduling/query-schedule.h"

namespace orvex {

struct FragmentSpec {
  std::string name;
  PlanNodeSpec root;
  // The fragment's own partition: UNPARTITIONED for a root the coordinator
  // runs.
  TPartitionType::type partition = TPartitionType::RANDOM;
  // Where the output goes: exchange 'dest_node_id' of fragment
  // 'dest_fragment' (-1: nowhere, a root).
  int dest_fragment = -1;
  int dest_node_id = -1;
  TDataPartition output_partition;
  // A root's output expressions.
  std::vector<TExpr> output_exprs;
  // A root without a stream sink may name its own (a table sink).
  bool has_sink = false;
  TDataSink sink;
  // Indexes into the backends' addresses given to Build, one instance each.
  std::vector<int> hosts;
  // Per host index: its scan ranges.
  std::map<int, PerNodeScanRanges> scan_ranges;

  FragmentSpec& SendTo(int fragment, int node_id, TPartitionType::type type,
                       const std::vector<TExpr>& partition_exprs = {}) {
    dest_fragment = fragment;
    dest_node_id = node_id;
    output_partition.type = type;
    output_partition.__set_partition_exprs(partition_exprs);
    return *this;
  }
};

class QueryBuilder {
 public:
  QueryBuilder(const TUniqueId& query_id, const TDescriptorTable& descs);

  // Code generation off by default.
  TQueryOptions& options() { return options_; }

  // Fragment 0 is the root; returns the fragment's index.
  int Add(const FragmentSpec& spec);

  // The request and the schedule; a root the coordinator runs gets
  // 'coordinator' as its one host.
  QuerySchedule Build(const std::vector<TNetworkAddress>& backends,
                      const TNetworkAddress& coordinator) const;

  static TUniqueId QueryId(int64_t hi);

  // The schedule of an execution request whose 'dest_fragment_idx' names
  // each fragment's receiver: fragment i runs once on every address of
  // 'hosts[i]' (a root the coordinator runs: on 'coordinator').
  static QuerySchedule ScheduleFor(const TQueryExecRequest& request,
                                   const std::vector<std::vector<TNetworkAddress>>& hosts,
                                   const TNetworkAddress& coordinator,
                                   const std::map<int, FragmentScanRangeAssignment>& ranges = {});

 private:
  TUniqueId query_id_;
  TDescriptorTable descs_;
  TQueryOptions options_;
  std::vector<FragmentSpec> fragments_;
};

}  // namespace orvex

#endif
