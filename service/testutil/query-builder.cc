// Copyright (c) the Orvex developers.

#include "service/testutil/query-builder.h"

#include <map>
#include <utility>

#include <glog/logging.h>

namespace orvex {

// Collects fragment specs and turns them into an execution request plus a schedule filled without
// a scheduler. Add only stores a spec; Build translates the stored specs into Thrift fragments,
// resolves their backend indexes to addresses and passes both to ScheduleFor. That works in two
// passes: the first gives each fragment its hosts, instance ids and scan ranges, the second links
// senders to the exchanges they feed. Build leaves the builder unchanged, so it can be called
// again.
QueryBuilder::QueryBuilder(const TUniqueId& query_id, const TDescriptorTable& descs)
  : query_id_(query_id), descs_(descs) {
  options_.__set_disable_codegen(true);
}

TUniqueId QueryBuilder::QueryId(int64_t hi) {
  TUniqueId id;
  id.hi = hi;
  id.lo = 0;
  return id;
}

// The returned index is what later specs pass as their destination fragment, so receivers have to
// be added before their senders.
int QueryBuilder::Add(const FragmentSpec& spec) {
  fragments_.push_back(spec);
  return static_cast<int>(fragments_.size()) - 1;
}

QuerySchedule QueryBuilder::Build(const std::vector<TNetworkAddress>& backends,
                                  const TNetworkAddress& coordinator) const {
  // ScheduleFor reads fragment 0 unconditionally to find out whether the root is local.
  CHECK(!fragments_.empty());
  TQueryExecRequest request;
  request.__set_desc_tbl(descs_);
  request.stmt_type = TStmtType::QUERY;
  TQueryCtx& ctx = request.query_ctx;
  ctx.request.stmt = "test query";
  ctx.request.query_options = options_;
  ctx.query_id = query_id_;
  ctx.now_string = "2014-03-04 05:06:07";
  ctx.pid = 1;
  ctx.__set_coord_address(coordinator);
  std::vector<std::vector<TNetworkAddress>> hosts;
  std::map<int, FragmentScanRangeAssignment> ranges;
  std::vector<int32_t> dest_fragment_idx;
  for (size_t f = 0; f < fragments_.size(); ++f) {
    const FragmentSpec& spec = fragments_[f];
    hosts.emplace_back();
    // at() throws on an index outside 'backends' instead of reading past its end.
    for (int h : spec.hosts) hosts.back().push_back(backends.at(h));
    for (const auto& entry : spec.scan_ranges) {
      ranges[static_cast<int>(f)][backends.at(entry.first)] = entry.second;
    }
    // The root has no entry, so fragment f's receiver sits at f - 1: with 1 sending to 0 and 2 to
    // 1 the list is {0, 1}. A fragment without a receiver still adds its -1 to keep the positions
    // aligned.
    if (f > 0) dest_fragment_idx.push_back(spec.dest_fragment);
    TPlanFragment fragment;
    fragment.display_name = spec.name;
    fragment.__set_plan(PlanBuilder::Flatten(spec.root));
    fragment.partition.type = spec.partition;
    if (!spec.output_exprs.empty()) fragment.__set_output_exprs(spec.output_exprs);
    // A stream destination wins over the spec's own sink, which is then ignored.
    if (spec.dest_fragment >= 0) {
      CHECK_LT(spec.dest_fragment, static_cast<int>(f)) << "destinations come first";
      TDataSink sink;
      sink.__set_type(TDataSinkType::DATA_STREAM_SINK);
      TDataStreamSink stream;
      stream.dest_node_id = spec.dest_node_id;
      stream.output_partition = spec.output_partition;
      sink.__set_stream_sink(stream);
      fragment.__set_output_sink(sink);
    } else if (spec.has_sink) {
      fragment.__set_output_sink(spec.sink);
    }
    request.fragments.push_back(fragment);
  }
  request.__set_dest_fragment_idx(dest_fragment_idx);
  return ScheduleFor(request, hosts, coordinator, ranges);
}

QuerySchedule QueryBuilder::ScheduleFor(const TQueryExecRequest& request,
                                        const std::vector<std::vector<TNetworkAddress>>& hosts,
                                        const TNetworkAddress& coordinator,
                                        const std::map<int, FragmentScanRangeAssignment>& ranges) {
  const TUniqueId& query_id = request.query_ctx.query_id;
  QuerySchedule schedule(query_id, request, request.query_ctx.request.query_options);
  std::vector<FragmentExecParams>& params = *schedule.exec_params();
  params.resize(request.fragments.size());
  const bool local_root = request.fragments[0].partition.type == TPartitionType::UNPARTITIONED;
  int instance_number = 0;
  int num_instances = 0;
  for (size_t f = 0; f < request.fragments.size(); ++f) {
    FragmentExecParams& p = params[f];
    if (f == 0 && local_root) {
      // Whatever 'hosts' holds for a local root is ignored, so its entry may be empty.
      p.hosts = {coordinator};
    } else {
      CHECK(!hosts.at(f).empty()) << request.fragments[f].display_name << " has no hosts";
      p.hosts = hosts[f];
    }
    for (size_t i = 0; i < p.hosts.size(); ++i) {
      // The number runs on across fragments: with 1, 3 and 2 hosts the instances are 0, 1 to 3 and
      // 4 to 5.
      p.instance_ids.push_back(QuerySchedule::InstanceId(query_id, instance_number++));
    }
    auto r = ranges.find(static_cast<int>(f));
    if (r != ranges.end()) p.scan_range_assignment = r->second;
    num_instances += static_cast<int>(p.hosts.size());
  }
  // Destinations, sender counts and sender-id bases: each exchange numbers
  // its senders from 0 in fragment order.
  std::map<std::pair<int, int>, int> senders_so_far;
  for (size_t f = 1; f < request.fragments.size(); ++f) {
    const TPlanFragment& fragment = request.fragments[f];
    if (!fragment.__isset.output_sink || !fragment.output_sink.__isset.stream_sink) continue;
    int dest_fragment = request.dest_fragment_idx.at(f - 1);
    int dest_node = fragment.output_sink.stream_sink.dest_node_id;
    FragmentExecParams& p = params[f];
    FragmentExecParams& dest = params.at(dest_fragment);
    // Each sender instance gets the full list of receiver instances, in the order of the
    // receiver's hosts.
    for (size_t i = 0; i < dest.hosts.size(); ++i) {
      TPlanFragmentDestination d;
      d.fragment_instance_id = dest.instance_ids[i];
      d.server = dest.hosts[i];
      p.destinations.push_back(d);
    }
    // A reference, so the addition below carries over to the next sender of the same exchange.
    // Fragments of 3 and 2 hosts get bases 0 and 3, and the receiver's count goes from 3 to 5.
    int& base = senders_so_far[{dest_fragment, dest_node}];
    p.sender_id_base = base;
    base += static_cast<int>(p.hosts.size());
    dest.per_exch_num_senders[dest_node] = base;
  }
  // Counts instances, not distinct addresses, and leaves out the one on the coordinator: 1 + 3 + 2
  // gives 5.
  schedule.set_num_backends(num_instances - (local_root ? 1 : 0));
  return schedule;
}

}  // namespace orvex
