// Copyright (c) the Orvex developers.

#include "runtime/plan-fragment-fuzz.h"

#include <memory>

#include <glog/logging.h>

#include "exec/testutil/agg-builder.h"
#include "exec/testutil/fragment-harness.h"
#include "exec/testutil/plan-builder.h"
#include "exec/testutil/plan-runner.h"
#include "rpc/rpc-test-util.h"
#include "rpc/thrift-util.h"
#include "runtime/exec-env.h"
#include "runtime/mem-tracker.h"
#include "runtime/plan-fragment-executor.h"
#include "util/network-util.h"

namespace orvex {

namespace {

// The daemon's environment, for the life of the process (request pools'
// trackers hang below its process tracker).
ExecEnv* Env() {
  static ExecEnv* env = [] {
    InitFragmentTestProcess();
    // A stream sink's Close ends its streams, which opens connections.
    InitRpcTestEnvironment();
    return ExecEnv::CreateForTests().release();
  }();
  return env;
}

std::string Serialized(const TExecPlanFragmentParams& request, bool compact) {
  ThriftSerializer serializer(compact);
  uint32_t len = 0;
  uint8_t* buffer = nullptr;
  CHECK(serializer.Serialize(request, &len, &buffer).ok());
  return static_cast<char>(compact ? 1 : 0) + std::string(reinterpret_cast<char*>(buffer), len);
}

}  // namespace

bool PrepareFragmentFuzzInput(const uint8_t* data, size_t size) {
  if (size == 0) return false;
  ExecEnv* env = Env();
  TExecPlanFragmentParams request;
  uint32_t len = static_cast<uint32_t>(size - 1);
  if (!DeserializeThriftMsg(data + 1, &len, (data[0] & 1) != 0, &request, true).ok()) {
    return false;
  }
  // Every instance of a process has an id of its own; a repeated one would
  // only meet its own closed receivers.
  static int64_t next_instance = 0;
  request.fragment_instance_ctx.fragment_instance_id.lo = ++next_instance;
  // A WAIT action waits for a cancellation nobody sends here; it is a
  // debugging aid of the coordinator's, not a fault.
  if (request.params.__isset.debug_action && request.params.debug_action == TDebugAction::WAIT) {
    request.params.__set_debug_action(TDebugAction::FAIL);
  }
  // A stream sink ends its streams at Close: whatever address the bytes name,
  // the call goes to a loopback port nobody serves, refused at once, instead
  // of to a host that may never answer.
  for (TPlanFragmentDestination& destination : request.params.destinations) {
    destination.server.__set_hostname("127.0.0.1");
    destination.server.__set_port(1);
  }
  int64_t before = env->process_mem_tracker()->consumption();
  bool accepted;
  {
    PlanFragmentExecutor executor(env, {});
    accepted = executor.Prepare(request).ok();
    executor.Close();
  }
  CHECK_EQ(before, env->process_mem_tracker()->consumption()) << "memory left charged";
  return accepted;
}

int FuzzPrepareFragment(const uint8_t* data, size_t size) {
  PrepareFragmentFuzzInput(data, size);
  return 0;
}

std::vector<std::string> PrepareFragmentFuzzSeeds() {
  using namespace agg_builder;
  Env();
  std::vector<TExecPlanFragmentParams> requests;
  PlanBuilder b;
  int in = b.AddTuple({TYPE_BIGINT, TYPE_STRING, TYPE_DOUBLE});
  int agg = b.AddTuple({TYPE_BIGINT, TYPE_BIGINT, TYPE_BIGINT});
  int sorted = b.AddTuple({TYPE_BIGINT, TYPE_STRING, TYPE_DOUBLE});

  PlanNodeSpec select = PlanBuilder::Node(TPlanNodeType::SELECT_NODE, 2, {in});
  select.Conjunct(ExprBuilder::Call(
      "lt", {b.SlotRef(in, 0), ExprBuilder::IntLiteral(TYPE_BIGINT, 100)}));
  select.Child(PlanBuilder::Exchange(1, in));
  TExecPlanFragmentParams r =
      FragmentRequest(PlanBuilder::Flatten(select), b.descriptor_table(), false);
  r.params.per_exch_num_senders[1] = 3;
  requests.push_back(r);

  // With a debug action and scan ranges of another node.
  r.params.__set_debug_node_id(2);
  r.params.__set_debug_phase(TExecNodePhase::OPEN);
  r.params.__set_debug_action(TDebugAction::WAIT);
  TScanRangeParams range;
  range.scan_range.__isset.hdfs_file_split = true;
  range.scan_range.hdfs_file_split.__set_length(4096);
  range.__set_volume_id(2);
  r.params.per_node_scan_ranges[9] = {range, range};
  requests.push_back(r);

  PlanNodeSpec aggregation =
      AggNode(3, agg, {b.SlotRef(in, 0)},
              {AggExpr(CountStar(), {}), AggExpr(SumBigint(), {b.SlotRef(in, 0)})}, false, true,
              select);
  r = FragmentRequest(PlanBuilder::Flatten(aggregation), b.descriptor_table(), false);
  r.params.per_exch_num_senders[1] = 1;
  r.fragment_instance_ctx.query_ctx.request.query_options.__set_mem_limit(64 << 20);
  requests.push_back(r);

  PlanNodeSpec sort = PlanBuilder::Node(TPlanNodeType::SORT_NODE, 4, {sorted});
  TSortNode sort_node;
  sort_node.sort_info.ordering_exprs.push_back(b.SlotRef(sorted, 0));
  sort_node.sort_info.is_asc_order.push_back(true);
  sort_node.sort_info.nulls_first.push_back(false);
  std::vector<TExpr> slot_exprs;
  for (int i = 0; i < 3; ++i) slot_exprs.push_back(b.SlotRef(in, i));
  sort_node.sort_info.__set_sort_tuple_slot_exprs(slot_exprs);
  sort_node.use_top_n = true;
  sort.tnode.__set_sort_node(sort_node);
  sort.Limit(10);
  sort.Child(PlanBuilder::Exchange(1, in));
  r = FragmentRequest(PlanBuilder::Flatten(sort), b.descriptor_table(), false);
  r.params.per_exch_num_senders[1] = 2;
  requests.push_back(r);

  // A stream sink toward another instance.
  r = FragmentRequest(PlanBuilder::Flatten(select), b.descriptor_table(), true);
  r.params.per_exch_num_senders[1] = 2;
  r.fragment.output_sink.__set_type(TDataSinkType::DATA_STREAM_SINK);
  TDataStreamSink stream_sink;
  stream_sink.__set_dest_node_id(5);
  stream_sink.output_partition.__set_type(TPartitionType::UNPARTITIONED);
  r.fragment.output_sink.__set_stream_sink(stream_sink);
  r.fragment.output_sink.__isset.table_sink = false;
  TPlanFragmentDestination destination;
  destination.fragment_instance_id.__set_hi(5);
  destination.server = MakeNetworkAddress("localhost", 1);
  r.params.destinations.push_back(destination);
  r.params.__set_sender_id(0);
  requests.push_back(r);

  std::vector<std::string> seeds;
  for (const TExecPlanFragmentParams& request : requests) {
    for (bool compact : {false, true}) seeds.push_back(Serialized(request, compact));
  }
  return seeds;
}

}  // namespace orvex
