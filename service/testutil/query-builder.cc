// Copyright (c) the Orvex developers.

#include "service/testutil/query-builder.h"

#include <map>
#include <utility>

#include <glog/logging.h>

namespace orvex {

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

int QueryBuilder::Add(const FragmentSpec& spec) {
  fragments_.push_back(spec);
  return static_cast<int>(fragments_.size()) - 1;
}

QuerySchedule QueryBuilder::Build(const std::vector<TNetworkAddress>& backends,
                                  const TNetworkAddress& coordinator) const {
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

  QuerySchedule schedule(query_id_, request, options_);
  std::vector<FragmentExecParams>& params = *schedule.exec_params();
  params.resize(fragments_.size());
  const bool local_root = fragments_[0].partition == TPartitionType::UNPARTITIONED;
  int instance_number = 0;
  int num_instances = 0;
  for (size_t f = 0; f < fragments_.size(); ++f) {
    const FragmentSpec& spec = fragments_[f];
    FragmentExecParams& p = params[f];
    if (f == 0 && local_root) {
      p.hosts = {coordinator};
    } else {
      CHECK(!spec.hosts.empty()) << spec.name << " has no hosts";
      for (int h : spec.hosts) p.hosts.push_back(backends.at(h));
    }
    for (size_t i = 0; i < p.hosts.size(); ++i) {
      p.instance_ids.push_back(QuerySchedule::InstanceId(query_id_, instance_number++));
    }
    for (const auto& entry : spec.scan_ranges) {
      p.scan_range_assignment[backends.at(entry.first)] = entry.second;
    }
    num_instances += static_cast<int>(p.hosts.size());

    TPlanFragment fragment;
    fragment.display_name = spec.name;
    fragment.__set_plan(PlanBuilder::Flatten(spec.root));
    fragment.partition.type = spec.partition;
    if (!spec.output_exprs.empty()) fragment.__set_output_exprs(spec.output_exprs);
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
  // Destinations, sender counts and sender-id bases: each exchange numbers
  // its senders from 0 in fragment order.
  std::map<std::pair<int, int>, int> senders_so_far;
  for (size_t f = 0; f < fragments_.size(); ++f) {
    const FragmentSpec& spec = fragments_[f];
    if (spec.dest_fragment < 0) continue;
    FragmentExecParams& p = params[f];
    FragmentExecParams& dest = params[spec.dest_fragment];
    for (size_t i = 0; i < dest.hosts.size(); ++i) {
      TPlanFragmentDestination d;
      d.fragment_instance_id = dest.instance_ids[i];
      d.server = dest.hosts[i];
      p.destinations.push_back(d);
    }
    int& base = senders_so_far[{spec.dest_fragment, spec.dest_node_id}];
    p.sender_id_base = base;
    base += static_cast<int>(p.hosts.size());
    dest.per_exch_num_senders[spec.dest_node_id] = base;
  }
  QuerySchedule built(query_id_, request, options_);
  *built.exec_params() = params;
  built.set_num_backends(num_instances - (local_root ? 1 : 0));
  return built;
}

}  // namespace orvex
