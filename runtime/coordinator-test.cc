// Copyright (c) the Orvex developers.
//
// The coordinator over N backends in one process (InProcessCluster), with
// hand-made schedules: the debug-action option, backend numbering and the
// parameters each instance gets, failed starts, reports applied directly
// (bad backend numbers, races with Exec, concurrent errors, repeated and
// late done reports, INSERT results), cancellation counted at the backends'
// processors, Wait / GetNext / GetErrorLog, and queries checked against
// PostgreSQL.

#include "runtime/coordinator.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <functional>
#include <future>
#include <optional>
#include <random>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "exec/data-sink.h"
#include "exec/testutil/agg-builder.h"
#include "exec/testutil/fragment-harness.h"
#include "exec/testutil/hdfs-scan-ranges.h"
#include "exec/testutil/plan-builder.h"
#include "exec/testutil/plan-runner.h"
#include "exec/testutil/postgres-compare.h"
#include "generated/OrvexInternalService.h"
#include "runtime/client-cache.h"
#include "rpc/thrift-util.h"
#include "runtime/exec-env.h"
#include "runtime/mem-tracker.h"
#include "runtime/row-batch.h"
#include "scheduling/query-schedule.h"
#include "service/backend-service.h"
#include "service/testutil/in-process-cluster.h"
#include "service/testutil/query-builder.h"
#include "util/debug-util.h"
#include "util/hdfs-bulk-ops.h"
#include "util/object-pool.h"
#include "util/test-util.h"
#include "util/network-util.h"

DECLARE_int32(status_report_interval);
DECLARE_string(hostname);
DECLARE_int32(be_port);

#define ASSERT_OK(expr)                           \
  do {                                            \
    ::orvex::Status _s = (expr);                  \
    ASSERT_TRUE(_s.ok()) << _s.GetErrorMsg();     \
  } while (false)

namespace orvex {
namespace {

const int BLOCKING_NODE = 50;

// --- debug_action --------------------------------------------------------

TEST(ParseDebugOptionsTest, Examples) {
  struct Case {
    std::string text;
    bool set;
    int backend_num;
    int node_id;
    TExecNodePhase::type phase;
    TDebugAction::type action;
    bool refused;
  };
  const auto INVALID = TExecNodePhase::INVALID;
  const auto WAIT = TDebugAction::WAIT;
  const auto FAIL = TDebugAction::FAIL;
  std::vector<Case> cases = {
      {"", false, -1, -1, INVALID, WAIT, false},
      {"", true, -1, -1, INVALID, WAIT, false},
      {"1:OPEN", true, -1, -1, INVALID, WAIT, false},
      {"1:open:fail", true, -1, 1, TExecNodePhase::OPEN, FAIL, false},
      {"2:OPEN:FAIL", true, -1, 2, TExecNodePhase::OPEN, FAIL, false},
      {"0:1:OPEN:FAIL", true, 0, 1, TExecNodePhase::OPEN, FAIL, false},
      {"3:2:getnext:wait", true, 3, 2, TExecNodePhase::GETNEXT, WAIT, false},
      {"1:NOSUCH:FAIL", true, -1, 1, INVALID, FAIL, false},
      {"1:OPEN:NOSUCH", true, -1, 1, TExecNodePhase::OPEN, WAIT, false},
      {"1:2:3:OPEN:FAIL", true, -1, -1, INVALID, WAIT, false},
      {"x:1:OPEN:FAIL", true, 0, 1, TExecNodePhase::OPEN, FAIL, false},
      {"::PREPARE:FAIL", true, 0, 0, TExecNodePhase::PREPARE, FAIL, false},
      {"1:close:fail", true, -1, 1, TExecNodePhase::CLOSE, FAIL, false},
      {"99999999999999999999:1:OPEN:FAIL", true, INT_MAX, 1, TExecNodePhase::OPEN, FAIL, false},
      {"-7:1:OPEN:FAIL", true, -7, 1, TExecNodePhase::OPEN, FAIL, false},
      {"1:CLOSE:WAIT", true, -1, -1, INVALID, WAIT, true},
      {"2:1:close:wait", true, -1, -1, INVALID, WAIT, true},
      {"1:CLOSE:NOSUCH", true, -1, -1, INVALID, WAIT, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TQueryOptions options;
    options.debug_action = c.text;
    options.__isset.debug_action = c.set;
    DebugOptions parsed;
    parsed.backend_num = 123;
    Status status = ParseDebugOptions(options, &parsed);
    EXPECT_EQ(c.refused, !status.ok());
    if (c.refused) {
      EXPECT_EQ(
          "Do not use CLOSE:WAIT debug actions because nodes cannot be cancelled in Close()",
          status.GetErrorMsg());
    }
    EXPECT_EQ(c.backend_num, parsed.backend_num);
    EXPECT_EQ(c.node_id, parsed.node_id);
    EXPECT_EQ(c.phase, parsed.phase);
    EXPECT_EQ(c.action, parsed.action);
  }
  EXPECT_EQ(TExecNodePhase::INVALID, GetExecNodePhase("invalid"));
  EXPECT_EQ(TExecNodePhase::GETNEXT, GetExecNodePhase("GetNext"));
  EXPECT_EQ(TDebugAction::FAIL, GetDebugAction("FaIl"));
}

// Random texts over the option's alphabet (a bounded run of what
// debug-options-fuzzer does): never a CLOSE:WAIT action, and a refusal
// leaves no action.
TEST(ParseDebugOptionsTest, RandomTexts) {
  const std::vector<std::string> pieces = {"0", "1", "-2", "99999999999999999999", "x", "",
                                           "open", "CLOSE", "GetNext", "prepare", "invalid",
                                           "wait", "FAIL", " 3", "+4"};
  std::mt19937 rng(71);
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    int n = static_cast<int>(rng() % 6);
    for (int p = 0; p < n; ++p) {
      if (p > 0) text += ':';
      text += pieces[rng() % pieces.size()];
    }
    TQueryOptions options;
    options.__set_debug_action(text);
    DebugOptions parsed;
    Status status = ParseDebugOptions(options, &parsed);
    ASSERT_FALSE(parsed.phase == TExecNodePhase::CLOSE && parsed.action == TDebugAction::WAIT)
        << text;
    if (!status.ok()) {
      ASSERT_EQ(TExecNodePhase::INVALID, parsed.phase) << text;
    }
  }
}

// --- the cluster ---------------------------------------------------------

class CoordinatorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { InitFragmentTestProcess(); }

  void SetUp() override {
    kv_ = b_.AddTuple({ColumnType(TYPE_BIGINT), ColumnType(TYPE_BIGINT)});
    agg_ = b_.AddTuple({ColumnType(TYPE_BIGINT), ColumnType(TYPE_BIGINT), ColumnType(TYPE_BIGINT)});
    sorted_ = b_.AddTuple({ColumnType(TYPE_BIGINT), ColumnType(TYPE_BIGINT), ColumnType(TYPE_BIGINT)});
    sources_.AddNode(BLOCKING_NODE, [this](ObjectPool* pool, const TPlanNode& tnode,
                                           const DescriptorTbl& descs) -> ExecNode* {
      return new BlockingSourceNode(pool, tnode, descs, &control_);
    });
  }

  void TearDown() override {
    if (cluster_ != nullptr) {
      control_.released = true;
      EXPECT_TRUE(cluster_->AwaitIdle(60000)) << cluster_->BusyBackends();
      cluster_->Stop();
    }
  }

  void StartCluster(int n) {
    cluster_.reset(new InProcessCluster(n));
    ASSERT_OK(cluster_->Start());
    // Table sinks (the roots of INSERTs) record what they get; stream sinks
    // are the real senders.
    PlanFragmentExecutor::SinkFactory recording = RecordingSink::Factory(&sink_record_);
    PlanFragmentExecutor::SinkFactory factory =
        [recording](ObjectPool* pool, const TDataSink& sink, const std::vector<TExpr>& exprs,
                    const TPlanFragmentExecParams& params, const RowDescriptor& row_desc,
                    std::unique_ptr<DataSink>* out) {
          if (sink.type == TDataSinkType::TABLE_SINK) {
            return recording(pool, sink, exprs, params, row_desc, out);
          }
          return DataSink::CreateDataSink(pool, sink, exprs, params, row_desc, out);
        };
    for (int i = 0; i < n; ++i) cluster_->service(i)->set_sink_factory_for_testing(factory);
  }

  // (k, v) rows: v = from .. from + n - 1, k = v % 13.
  PlanNodeSpec Constants(int node_id, int64_t from, int n) {
    PlanNodeSpec u = PlanBuilder::Node(TPlanNodeType::UNION_NODE, node_id, {kv_});
    TUnionNode node;
    node.tuple_id = kv_;
    for (int64_t v = from; v < from + n; ++v) {
      node.const_expr_lists.push_back(
          {ExprBuilder::IntLiteral(TYPE_BIGINT, v % 13), ExprBuilder::IntLiteral(TYPE_BIGINT, v)});
    }
    u.tnode.__set_union_node(node);
    return u;
  }

  // A leaf of (k, v) rows that waits until its instance is cancelled.
  PlanNodeSpec Blocking() { return PlanBuilder::Source(BLOCKING_NODE, kv_); }

  static FragmentSpec Fragment(const std::string& name, const PlanNodeSpec& root,
                               TPartitionType::type partition, std::vector<int> hosts) {
    FragmentSpec spec;
    spec.name = name;
    spec.root = root;
    spec.partition = partition;
    spec.hosts = std::move(hosts);
    return spec;
  }

  // A root exchange (node 2) fed by one fragment per entry of 'feeders'.
  QuerySchedule RootOver(int64_t query_hi, const std::vector<FragmentSpec>& feeders,
                         int64_t root_limit = -1, const std::string& debug_action = "") {
    QueryBuilder q(QueryBuilder::QueryId(query_hi), b_.descriptor_table());
    if (!debug_action.empty()) q.options().__set_debug_action(debug_action);
    PlanNodeSpec root = PlanBuilder::Exchange(2, kv_);
    if (root_limit >= 0) root.Limit(root_limit);
    q.Add(Fragment("root", root, TPartitionType::UNPARTITIONED, {}));
    for (FragmentSpec f : feeders) {
      f.SendTo(0, 2, TPartitionType::UNPARTITIONED);
      q.Add(f);
    }
    return q.Build(cluster_->addresses(), cluster_->address(0));
  }

  static TReportExecStatusParams Report(const Coordinator::BackendExecState* state,
                                        const TUniqueId& query_id, int backend_num,
                                        const Status& status, bool done) {
    TReportExecStatusParams params;
    params.__set_protocol_version(OrvexInternalServiceVersion::V1);
    params.__set_query_id(query_id);
    params.__set_backend_num(backend_num);
    if (state != nullptr) params.__set_fragment_instance_id(state->fragment_instance_id);
    TStatus wire;
    status.ToThrift(&wire);
    params.__set_status(wire);
    params.__set_done(done);
    return params;
  }

  // Reads the root's rows to the end; their number in 'rows'.
  static void DrainRows(Coordinator* coord, int64_t* rows) {
    RowBatch* batch = nullptr;
    do {
      ASSERT_OK(coord->GetNext(&batch, coord->runtime_state()));
      if (batch != nullptr) *rows += batch->num_rows();
    } while (batch != nullptr);
  }

  static Status StatusOf(Coordinator::BackendExecState* state) {
    MutexLock l(&state->lock);
    return state->status;
  }

  // Drops the test's coordinator (its root's receivers with it) and checks
  // that no backend holds anything of the query afterwards.
  void Finish(std::shared_ptr<Coordinator>* coord, const TUniqueId& query_id) {
    cluster_->ForgetQuery(query_id);
    coord->reset();
    EXPECT_TRUE(cluster_->AwaitIdle(30000)) << cluster_->BusyBackends();
  }

  int64_t Arrivals(const std::string& method) {
    int64_t n = 0;
    for (int i = 0; i < cluster_->size(); ++i) n += cluster_->processor(i)->num_arrivals(method);
    return n;
  }

  // Waits until every remote instance of 'coord' is running on its backend
  // (periodic reports are not needed: the start call returned).
  static void ExpectAllInitiated(Coordinator* coord) {
    for (int i = 0; i < coord->num_backends(); ++i) {
      Coordinator::BackendExecState* state = coord->backend_exec_state(i);
      ASSERT_NE(nullptr, state);
      MutexLock l(&state->lock);
      EXPECT_TRUE(state->initiated) << i;
    }
  }

  // Starts 'schedule' and, once every instance runs, forgets its query at
  // the backends: only the test's reports reach the coordinator (the
  // instances' own find no query and end the instances).
  void StartForTestReports(const QuerySchedule& schedule, std::shared_ptr<Coordinator>* coord) {
    *coord = cluster_->NewCoordinator(schedule.query_id());
    std::vector<Expr*> exprs;
    ASSERT_OK((*coord)->Exec(schedule, &exprs));
    ExpectAllInitiated(coord->get());
    cluster_->ForgetQuery(schedule.query_id());
  }

  PlanBuilder b_;
  int kv_ = 0;
  int agg_ = 0;
  int sorted_ = 0;
  FragmentSources sources_;
  BlockingSourceNode::Control control_;
  SinkRecord sink_record_;
  std::unique_ptr<InProcessCluster> cluster_;
};

// Fragments of 3 and 2 hosts behind an UNPARTITIONED root: backend numbers
// 0-2 and 3-4, sender ids base + i, instance counts, scan ranges only where
// assigned; the root gives back its thread token; every row arrives.
TEST_F(CoordinatorTest, BackendNumberingAndInstanceParameters) {
  StartCluster(5);
  FragmentSpec f1 = Fragment("f1", Constants(10, 0, 40), TPartitionType::RANDOM, {0, 1, 2});
  TScanRangeParams range;
  range.scan_range.__set_hdfs_file_split(THdfsFileSplit());
  f1.scan_ranges[1][10] = {range, range};
  FragmentSpec f2 = Fragment("f2", Constants(11, 100, 30), TPartitionType::RANDOM, {3, 4});
  QuerySchedule schedule = RootOver(0x1000, {f1, f2});
  ASSERT_EQ(5, schedule.num_backends());

  std::shared_ptr<Coordinator> coord = cluster_->NewCoordinator(schedule.query_id());
  EXPECT_EQ(nullptr, coord->query_profile());
  std::vector<Expr*> exprs;
  ASSERT_OK(coord->Exec(schedule, &exprs));
  ASSERT_NE(nullptr, coord->query_profile());
  ASSERT_EQ(5, coord->num_backends());
  EXPECT_FALSE(coord->local_root_has_thread_token());
  struct Expected {
    int fragment_idx;
    int instance_idx;
    int num_instances;
    int host;
    size_t num_ranges;
  };
  std::vector<Expected> expected = {{1, 0, 3, 0, 0}, {1, 1, 3, 1, 1}, {1, 2, 3, 2, 0},
                                    {2, 0, 2, 3, 0}, {2, 1, 2, 4, 0}};
  for (int n = 0; n < 5; ++n) {
    SCOPED_TRACE(n);
    Coordinator::BackendExecState* state = coord->backend_exec_state(n);
    ASSERT_NE(nullptr, state);
    const TExecPlanFragmentParams& p = state->rpc_params;
    EXPECT_EQ(expected[n].fragment_idx, state->fragment_idx);
    EXPECT_EQ(n, p.fragment_instance_ctx.backend_num);
    EXPECT_EQ(expected[n].instance_idx, p.fragment_instance_ctx.fragment_instance_idx);
    EXPECT_EQ(expected[n].num_instances, p.fragment_instance_ctx.num_fragment_instances);
    // f2's senders follow f1's at the root's exchange.
    EXPECT_EQ(n, p.params.sender_id);
    EXPECT_EQ(1 + 1 + n, state->fragment_instance_id.lo) << "query lo + 1 + instance number";
    EXPECT_EQ(TNetworkAddressToString(cluster_->address(expected[n].host)),
              TNetworkAddressToString(state->backend_address));
    EXPECT_EQ(expected[n].num_ranges, p.params.per_node_scan_ranges.size());
    EXPECT_EQ("default-pool", p.params.request_pool);
    EXPECT_FALSE(p.params.__isset.debug_action);
    ASSERT_EQ(1u, p.params.destinations.size());
    EXPECT_EQ(1, p.params.destinations[0].fragment_instance_id.lo);
  }
  EXPECT_EQ(nullptr, coord->backend_exec_state(-1));
  EXPECT_EQ(nullptr, coord->backend_exec_state(5));
  ASSERT_OK(coord->Wait());
  int64_t rows = 0;
  ASSERT_NO_FATAL_FAILURE(DrainRows(coord.get(), &rows));
  // A union's constants come from its fragment's first instance only.
  EXPECT_EQ(40 + 30, rows);
  EXPECT_EQ(0, coord->num_remaining_backends());
  EXPECT_EQ("", coord->GetErrorLog());
  Finish(&coord, schedule.query_id());
}

// With a reservation, each instance carries the resource granted on its
// host (found through the schedule's resource address of the host) and that
// address; a reservation without an entry for the host gives neither.
TEST_F(CoordinatorTest, ReservedResourceGoesToEachInstance) {
  StartCluster(3);
  for (bool on_host : {true, false}) {
    SCOPED_TRACE(on_host ? "resource on the hosts" : "resource elsewhere");
    FragmentSpec f1 = Fragment("f1", Constants(10, 0, 20), TPartitionType::RANDOM, {0, 1, 2});
    QuerySchedule schedule = RootOver(on_host ? 0x2100 : 0x2200, {f1});
    const std::vector<TNetworkAddress> addresses = cluster_->addresses();
    schedule.SetUniqueHosts(std::set<TNetworkAddress>(addresses.begin(), addresses.end()));
    // Outside pseudo-distributed mode a host's resource address is its
    // name with port 0. (The backends share this process and so the
    // query's memory tracker: every host gets the same memory.)
    auto resource_address = [](const std::string& host) {
      TNetworkAddress key;
      key.hostname = host;
      key.port = 0;
      return key;
    };
    std::vector<std::string> hosts = {"192.0.2.1"};
    if (on_host) {
      for (const TNetworkAddress& a : addresses) hosts.push_back(a.hostname);
    }
    auto& allocated = schedule.reservation()->allocated_resources;
    for (const std::string& host : hosts) {
      ruvel::TAllocatedResource resource;
      resource.rm_resource_id = "rm-" + host;
      resource.v_cpu_cores = 3;
      resource.memory_mb = 256;
      resource.location = host;
      allocated[resource_address(host)] = resource;
    }

    std::shared_ptr<Coordinator> coord = cluster_->NewCoordinator(schedule.query_id());
    std::vector<Expr*> exprs;
    ASSERT_OK(coord->Exec(schedule, &exprs));
    ASSERT_EQ(3, coord->num_backends());
    for (int n = 0; n < 3; ++n) {
      SCOPED_TRACE(n);
      const TExecPlanFragmentParams& p = coord->backend_exec_state(n)->rpc_params;
      EXPECT_EQ(on_host, p.__isset.reserved_resource);
      EXPECT_EQ(on_host, p.__isset.local_resource_address);
      if (!on_host) continue;
      const TNetworkAddress key =
          resource_address(coord->backend_exec_state(n)->backend_address.hostname);
      EXPECT_EQ(allocated.at(key), p.reserved_resource);
      EXPECT_EQ(TNetworkAddressToString(key), TNetworkAddressToString(p.local_resource_address));
    }
    ASSERT_OK(coord->Wait());
    int64_t rows = 0;
    ASSERT_NO_FATAL_FAILURE(DrainRows(coord.get(), &rows));
    EXPECT_EQ(20, rows);
    Finish(&coord, schedule.query_id());
  }
}

// A single UNPARTITIONED fragment runs here alone and keeps its thread
// token.
TEST_F(CoordinatorTest, SingleFragmentRoot) {
  StartCluster(1);
  QueryBuilder q(QueryBuilder::QueryId(0x1100), b_.descriptor_table());
  q.Add(Fragment("root", Constants(1, 0, 25), TPartitionType::UNPARTITIONED, {}));
  QuerySchedule schedule = q.Build(cluster_->addresses(), cluster_->address(0));
  EXPECT_EQ(0, schedule.num_backends());
  std::shared_ptr<Coordinator> coord = cluster_->NewCoordinator(schedule.query_id());
  std::vector<Expr*> exprs;
  ASSERT_OK(coord->Exec(schedule, &exprs));
  EXPECT_EQ(0, coord->num_backends());
  EXPECT_EQ(0, coord->num_remaining_backends());
  EXPECT_TRUE(coord->local_root_has_thread_token());
  EXPECT_NE(nullptr, coord->runtime_state());
  cluster_->ForgetQuery(schedule.query_id());
  coord.reset();
  QueryResult result = cluster_->RunQuery(q.Build(cluster_->addresses(), cluster_->address(0)));
  // A second run of the same query id on fresh backends state.
  ASSERT_OK(result.status);
  EXPECT_EQ(25u, result.rows.size());
}

// A partitioned root (an INSERT spread over hosts): no local fragment, the
// query tracker limited by mem_limit only when it is above 0; Wait returns
// once every instance is done.
TEST_F(CoordinatorTest, PartitionedRootTrackerLimit) {
  StartCluster(2);
  struct Case {
    bool set;
    int64_t mem_limit;
    int64_t expected_limit;
  };
  std::vector<Case> cases = {{false, 0, -1}, {true, 0, -1}, {true, -1, -1},
                             {true, int64_t{1} << 30, int64_t{1} << 30}};
  int64_t hi = 0x1200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mem_limit);
    QueryBuilder q(QueryBuilder::QueryId(hi++), b_.descriptor_table());
    if (c.set) {
      q.options().__set_mem_limit(c.mem_limit);
    } else {
      q.options().__isset.mem_limit = false;
    }
    FragmentSpec root = Fragment("insert", Constants(1, 0, 10), TPartitionType::RANDOM, {0, 1});
    root.has_sink = true;
    root.sink.__set_type(TDataSinkType::TABLE_SINK);
    q.Add(root);
    QuerySchedule schedule = q.Build(cluster_->addresses(), cluster_->address(0));
    std::shared_ptr<Coordinator> coord = cluster_->NewCoordinator(schedule.query_id());
    std::vector<Expr*> exprs;
    ASSERT_OK(coord->Exec(schedule, &exprs));
    EXPECT_TRUE(exprs.empty());
    EXPECT_EQ(nullptr, coord->runtime_state());
    EXPECT_FALSE(coord->has_local_root());
    ASSERT_NE(nullptr, coord->query_mem_tracker());
    EXPECT_EQ(c.expected_limit, coord->query_mem_tracker()->limit());
    ASSERT_OK(coord->Wait());
    EXPECT_EQ(0, coord->num_remaining_backends());
    ASSERT_OK(coord->Wait());
    RowBatch* batch = reinterpret_cast<RowBatch*>(1);
    ASSERT_OK(coord->GetNext(&batch, nullptr));
    EXPECT_EQ(nullptr, batch);
    cluster_->ForgetQuery(schedule.query_id());
  }
}

// root <- f1 (hosts 0, 1) <- f2 (hosts 2, 3) <- f3 (host 4); the start of
// f2's first instance is refused: Exec fails with that error, f3's slots
// stay empty, f1's instances are cancelled once each.
TEST_F(CoordinatorTest, FailedStartCancelsEarlierFragments) {
  StartCluster(5);
  QueryBuilder q(QueryBuilder::QueryId(0x1300), b_.descriptor_table());
  q.Add(Fragment("root", PlanBuilder::Exchange(2, kv_), TPartitionType::UNPARTITIONED, {}));
  FragmentSpec f1 = Fragment("f1", PlanBuilder::Exchange(3, kv_), TPartitionType::RANDOM, {0, 1});
  q.Add(f1.SendTo(0, 2, TPartitionType::UNPARTITIONED));
  FragmentSpec f2 = Fragment("f2", PlanBuilder::Exchange(4, kv_), TPartitionType::RANDOM, {2, 3});
  q.Add(f2.SendTo(1, 3, TPartitionType::RANDOM));
  FragmentSpec f3 = Fragment("f3", Constants(5, 0, 10), TPartitionType::RANDOM, {4});
  q.Add(f3.SendTo(2, 4, TPartitionType::RANDOM));
  QuerySchedule schedule = q.Build(cluster_->addresses(), cluster_->address(0));
  // Backend 2 refuses every instance it is asked to start.
  cluster_->service(2)->set_sink_factory_for_testing(
      [](ObjectPool*, const TDataSink&, const std::vector<TExpr>&, const TPlanFragmentExecParams&,
         const RowDescriptor&, std::unique_ptr<DataSink>*) {
        return Status("fault: refused");
      });

  std::shared_ptr<Coordinator> coord = cluster_->NewCoordinator(schedule.query_id());
  std::vector<Expr*> exprs;
  Status status = coord->Exec(schedule, &exprs);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ("fault: refused", status.GetErrorMsg());
  EXPECT_EQ("fault: refused", coord->GetStatus().GetErrorMsg());
  EXPECT_EQ(nullptr, coord->backend_exec_state(4));
  ASSERT_NE(nullptr, coord->backend_exec_state(3));
  EXPECT_EQ(1, cluster_->processor(0)->num_arrivals("CancelPlanFragment"));
  EXPECT_EQ(1, cluster_->processor(1)->num_arrivals("CancelPlanFragment"));
  // f2's second instance started (the fragment's instances start together)
  // and is cancelled too; the refused one is not.
  EXPECT_EQ(0, cluster_->processor(2)->num_arrivals("CancelPlanFragment"));
  EXPECT_EQ(1, cluster_->processor(3)->num_arrivals("CancelPlanFragment"));
  EXPECT_EQ(0, cluster_->processor(4)->num_arrivals("ExecPlanFragment"));
  // A report for an empty slot, for -1 and for the slot count.
  for (int n : {4, -1, 5}) {
    Status answer = coord->UpdateFragmentExecStatus(
        Report(nullptr, schedule.query_id(), n, Status::OK, true));
    EXPECT_EQ("unknown backend number", answer.GetErrorMsg()) << n;
    EXPECT_EQ(StatusCode::INTERNAL_ERROR, answer.code());
  }
  Finish(&coord, schedule.query_id());
}

// A start whose reply is lost may have run: Exec fails with the start
// error, and the instance is cancelled anyway. A start whose request never
// arrived is repeated once and the query succeeds.
TEST_F(CoordinatorTest, LostStartRepliesAndUndeliveredStarts) {
  StartCluster(3);
  {
    QuerySchedule schedule = RootOver(
        0x1400, {Fragment("blocking", Blocking(), TPartitionType::RANDOM, {0, 1, 2})});
    cluster_->processor(1)->SetFault("ExecPlanFragment", 0, CallFault::REPLY_LOST);
    QueryResult result = cluster_->RunQuery(schedule);
    ASSERT_FALSE(result.status.ok());
    EXPECT_EQ(0u, result.status.GetErrorMsg().find("ExecPlanRequest rpc query_id=1400:0 "
                                                   "instance_id=1400:3 failed: "))
        << result.status.GetErrorMsg();
    // One start only: the backend ran it, so a repeat would run it twice.
    EXPECT_EQ(1, cluster_->processor(1)->num_arrivals("ExecPlanFragment"));
    EXPECT_EQ(1, cluster_->processor(1)->num_arrivals("CancelPlanFragment"));
    EXPECT_TRUE(cluster_->AwaitIdle(30000)) << cluster_->BusyBackends();
  }
  {
    QuerySchedule schedule =
        RootOver(0x1401, {Fragment("rows", Constants(10, 0, 50), TPartitionType::RANDOM, {0, 1, 2})});
    // The coordinator's idle connections to backend 2 are closed: the start
    // certainly did not reach it, so it is made again on a new connection.
    cluster_->env(0)->orvexd_client_cache()->CloseConnections(cluster_->address(2));
    QueryResult result = cluster_->RunQuery(schedule);
    ASSERT_OK(result.status);
    EXPECT_EQ(50u, result.rows.size());
    EXPECT_EQ(2, cluster_->processor(2)->num_arrivals("ExecPlanFragment"));
  }
}

// Starts over kept connections (the coordinator's idle connections to every
// backend, left by an earlier query), whose requests are written from Exec's
// own thread and whose replies are read as they come: a lost reply fails the
// start as possibly run (one call, and a cancellation); a connection the
// backend had closed is started again on a new one; while one backend does
// not answer, the others' replies are read and their instances run, and once
// its call fails every instance is cancelled.
TEST_F(CoordinatorTest, StartsOverKeptConnections) {
  StartCluster(3);
  enum Fault { kReplyLost, kConnectionClosed, kNoReplyUntilClosed };
  struct Case {
    std::string name;
    Fault fault;
  };
  const std::vector<Case> cases = {
      {"reply lost", kReplyLost},
      {"connection closed by the backend", kConnectionClosed},
      {"no reply until the backend closes the connection", kNoReplyUntilClosed},
  };
  int64_t query_hi = 0x1500;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      QueryResult warm = cluster_->RunQuery(RootOver(
          query_hi++, {Fragment("rows", Constants(10, 0, 5), TPartitionType::RANDOM, {0, 1, 2})}));
      ASSERT_OK(warm.status);
      ASSERT_TRUE(cluster_->AwaitIdle(30000)) << cluster_->BusyBackends();
    }
    const int64_t starts = cluster_->processor(1)->num_arrivals("ExecPlanFragment");
    if (c.fault == kConnectionClosed) {
      cluster_->env(0)->orvexd_client_cache()->CloseConnections(cluster_->address(1));
      QueryResult result = cluster_->RunQuery(RootOver(
          query_hi++, {Fragment("rows", Constants(10, 0, 50), TPartitionType::RANDOM, {0, 1, 2})}));
      ASSERT_OK(result.status);
      EXPECT_EQ(50u, result.rows.size());
      EXPECT_EQ(starts + 1, cluster_->processor(1)->num_arrivals("ExecPlanFragment"));
      continue;
    }
    int64_t cancels[3];
    for (int b = 0; b < 3; ++b) {
      cancels[b] = cluster_->processor(b)->num_arrivals("CancelPlanFragment");
    }
    cluster_->processor(1)->SetFault(
        "ExecPlanFragment", starts,
        c.fault == kReplyLost ? CallFault::REPLY_LOST : CallFault::HANG);
    QuerySchedule schedule = RootOver(
        query_hi++, {Fragment("blocking", Blocking(), TPartitionType::RANDOM, {0, 1, 2})});
    std::shared_ptr<Coordinator> coord = cluster_->NewCoordinator(schedule.query_id());
    std::vector<Expr*> exprs;
    std::future<Status> exec =
        std::async(std::launch::async, [&] { return coord->Exec(schedule, &exprs); });
    // Destroyed before the future, whose destructor waits for Exec: a
    // failed assertion does not leave the start hanging.
    struct Release {
      FaultInjectingProcessor* processor;
      bool hang;
      ~Release() {
        if (hang) processor->ReleaseHangs();
      }
    } release{cluster_->processor(1), c.fault == kNoReplyUntilClosed};
    if (c.fault == kNoReplyUntilClosed) {
      ASSERT_TRUE(WaitFor([&] {
        return cluster_->processor(1)->num_hanging() == 1 &&
               cluster_->service(0)->NumFragmentInstances() == 1 &&
               cluster_->service(2)->NumFragmentInstances() == 1;
      })) << "the other backends' instances did not start while one start hung";
      EXPECT_EQ(std::future_status::timeout, exec.wait_for(std::chrono::milliseconds(0)));
      cluster_->processor(1)->ReleaseHangs();
    }
    Status status = exec.get();
    ASSERT_FALSE(status.ok());
    TUniqueId instance = schedule.query_id();
    instance.lo += 3;
    EXPECT_EQ(0u, status.GetErrorMsg().find("ExecPlanRequest rpc query_id=" +
                                            PrintId(schedule.query_id()) +
                                            " instance_id=" + PrintId(instance) + " failed: "))
        << status.GetErrorMsg();
    for (int b : {0, 2}) {
      Coordinator::BackendExecState* state = coord->backend_exec_state(b);
      ASSERT_NE(nullptr, state);
      MutexLock l(&state->lock);
      EXPECT_TRUE(state->initiated) << b;
    }
    // One start only: it may have run, so a repeat could run it twice.
    EXPECT_EQ(starts + 1, cluster_->processor(1)->num_arrivals("ExecPlanFragment"));
    for (int b = 0; b < 3; ++b) {
      EXPECT_EQ(cancels[b] + 1, cluster_->processor(b)->num_arrivals("CancelPlanFragment")) << b;
    }
    Finish(&coord, schedule.query_id());
  }
}

// The events of an instance's start, as the coordinator and the instance
// saw them ("Start Timeline" and "Instance Timeline" of each instance's
// profile), in order; the root's own timeline; a failed start's timeline;
// a reported timeline taken once per event and cut to its bound.
RuntimeProfile::EventSequence::EventList Events(RuntimeProfile::EventSequence* sequence) {
  RuntimeProfile::EventSequence::EventList events;
  if (sequence != nullptr) sequence->GetEvents(&events);
  return events;
}

std::vector<std::string> Labels(const RuntimeProfile::EventSequence::EventList& events) {
  std::vector<std::string> labels;
  for (const auto& e : events) labels.push_back(e.first);
  return labels;
}

int64_t EventTime(const RuntimeProfile::EventSequence::EventList& events,
                  const std::string& label) {
  for (const auto& e : events) {
    if (e.first == label) return e.second;
  }
  ADD_FAILURE() << "no event " << label;
  return -1;
}

void ExpectOrdered(const RuntimeProfile::EventSequence::EventList& events) {
  for (size_t i = 1; i < events.size(); ++i) {
    EXPECT_LE(events[i - 1].second, events[i].second)
        << events[i - 1].first << " after " << events[i].first;
  }
}

TEST_F(CoordinatorTest, StartTimelines) {
  StartCluster(3);
  const std::vector<std::string> sent_answered_reported = {
      "ExecPlanFragment sent", "ExecPlanFragment answered", "First report received"};
  const std::vector<std::string> sending_instance = {
      "Prepare finished", "Open started", "Open finished", "First batch sent", "Last batch sent"};
  {
    RuntimeProfile::EventSequence query_timeline;
    query_timeline.Start();
    query_timeline.MarkEvent("Planning finished");
    QuerySchedule schedule =
        RootOver(0x1700, {Fragment("f1", Constants(10, 0, 40), TPartitionType::RANDOM, {0, 1, 2}),
                          Fragment("f2", Constants(11, 100, 30), TPartitionType::RANDOM, {1})});
    schedule.set_query_events(&query_timeline);
    std::shared_ptr<Coordinator> coord = cluster_->NewCoordinator(schedule.query_id());
    std::vector<Expr*> exprs;
    ASSERT_OK(coord->Exec(schedule, &exprs));
    ASSERT_OK(coord->Wait());
    int64_t rows = 0;
    DrainRows(coord.get(), &rows);
    EXPECT_EQ(70, rows);
    // The done reports come after the last rows were sent.
    ASSERT_TRUE(WaitFor([&] { return coord->num_remaining_backends() == 0; }));

    RuntimeProfile::EventSequence::EventList query_events = Events(&query_timeline);
    EXPECT_EQ((std::vector<std::string>{"Planning finished", "Ready to start remote fragments",
                                        "Remote fragments started"}),
              Labels(query_events));
    ExpectOrdered(query_events);
    const int64_t ready = EventTime(query_events, "Ready to start remote fragments");
    const int64_t started = EventTime(query_events, "Remote fragments started");
    ASSERT_EQ(4, coord->num_backends());
    for (int n = 0; n < coord->num_backends(); ++n) {
      SCOPED_TRACE("backend " + std::to_string(n));
      Coordinator::BackendExecState* state = coord->backend_exec_state(n);
      ASSERT_NE(nullptr, state);
      RuntimeProfile::EventSequence::EventList start =
          Events(state->profile->GetEventSequence(Coordinator::START_TIMELINE_NAME));
      ASSERT_EQ(sent_answered_reported, Labels(start));
      ExpectOrdered(start);
      EXPECT_LE(ready, start[0].second);
      EXPECT_GE(started, start[1].second);
      RuntimeProfile::EventSequence::EventList instance;
      {
        MutexLock l(&state->lock);
        instance = Events(state->instance_timeline);
      }
      ASSERT_EQ(sending_instance, Labels(instance));
      ExpectOrdered(instance);
      // The instance's timeline starts with its Prepare, which runs inside
      // the start call (one clock here: the backends share the process).
      EXPECT_GT(instance[0].second, 0);
      EXPECT_LE(instance[0].second, start[1].second - start[0].second);
    }
    // Both timelines are in the profile the pages print.
    std::stringstream text;
    coord->query_profile()->PrettyPrint(&text);
    for (const char* line : {"Start Timeline: ", "- ExecPlanFragment answered: ",
                             "Instance Timeline: ", "- Last batch sent: "}) {
      EXPECT_NE(std::string::npos, text.str().find(line)) << line << "\n" << text.str();
    }
    // The root's own timeline, on the coordinator.
    RuntimeProfile::EventSequence::EventList root = Events(
        coord->runtime_state()->runtime_profile()->GetEventSequence(
            PlanFragmentExecutor::TIMELINE_NAME));
    EXPECT_EQ((std::vector<std::string>{"Prepare finished", "Open started", "Open finished",
                                        "First batch returned"}),
              Labels(root));
    ExpectOrdered(root);
    Finish(&coord, schedule.query_id());
  }

  // A start whose reply is lost: sent and failed on that backend; the query
  // timeline has no end of the starts.
  {
    RuntimeProfile::EventSequence query_timeline;
    query_timeline.Start();
    const int64_t starts = cluster_->processor(1)->num_arrivals("ExecPlanFragment");
    cluster_->processor(1)->SetFault("ExecPlanFragment", starts, CallFault::REPLY_LOST);
    QuerySchedule schedule = RootOver(
        0x1701, {Fragment("blocking", Blocking(), TPartitionType::RANDOM, {0, 1, 2})});
    schedule.set_query_events(&query_timeline);
    std::shared_ptr<Coordinator> coord = cluster_->NewCoordinator(schedule.query_id());
    std::vector<Expr*> exprs;
    EXPECT_FALSE(coord->Exec(schedule, &exprs).ok());
    EXPECT_EQ((std::vector<std::string>{"Ready to start remote fragments"}),
              Labels(Events(&query_timeline)));
    RuntimeProfile::EventSequence::EventList failed = Events(
        coord->backend_exec_state(1)->profile->GetEventSequence(Coordinator::START_TIMELINE_NAME));
    // The instance ran (only its reply was lost): its cancelled end may
    // report, after the failure.
    std::vector<std::string> failed_labels = Labels(failed);
    if (failed_labels.size() == 3) {
      EXPECT_EQ("First report received", failed_labels.back());
    }
    failed_labels.resize(std::min<size_t>(failed_labels.size(), 2));
    EXPECT_EQ((std::vector<std::string>{"ExecPlanFragment sent", "ExecPlanFragment failed"}),
              failed_labels);
    ExpectOrdered(failed);
    Finish(&coord, schedule.query_id());
  }

  // Reports made here: a timeline longer than any instance marks is cut to
  // the bound, and events already taken are not taken again. The instance
  // sends no periodic report of its own.
  {
    struct RestoreInterval {
      int saved = FLAGS_status_report_interval;
      ~RestoreInterval() { FLAGS_status_report_interval = saved; }
    } restore;
    FLAGS_status_report_interval = 0;
    QuerySchedule schedule = RootOver(
        0x1702, {Fragment("blocking", Blocking(), TPartitionType::RANDOM, {0})});
    std::shared_ptr<Coordinator> coord;
    ASSERT_NO_FATAL_FAILURE(StartForTestReports(schedule, &coord));
    const TUniqueId& qid = schedule.query_id();
    Coordinator::BackendExecState* state = coord->backend_exec_state(0);
    auto report = [&](int num_events) {
      TReportExecStatusParams params = Report(state, qid, 0, Status::OK, false);
      RuntimeProfile profile(coord->obj_pool(), "instance");
      RuntimeProfile::EventSequence* timeline =
          profile.AddEventSequence(PlanFragmentExecutor::TIMELINE_NAME);
      profile.AddEventSequence("Other Timeline")->AddEvent("other", 1);
      for (int i = 0; i < num_events; ++i) timeline->AddEvent("e" + std::to_string(i), 10 * i);
      profile.ToThrift(&params.profile);
      params.__isset.profile = true;
      return coord->UpdateFragmentExecStatus(params);
    };
    auto taken = [&] {
      MutexLock l(&state->lock);
      return Events(state->instance_timeline);
    };
    ASSERT_OK(report(0));
    EXPECT_TRUE(taken().empty());
    ASSERT_OK(report(2));
    ASSERT_OK(report(3));
    ASSERT_OK(report(3));
    EXPECT_EQ((std::vector<std::string>{"e0", "e1", "e2"}), Labels(taken()));
    ASSERT_OK(report(Coordinator::MAX_INSTANCE_EVENTS + 100));
    RuntimeProfile::EventSequence::EventList all = taken();
    ASSERT_EQ(static_cast<size_t>(Coordinator::MAX_INSTANCE_EVENTS), all.size());
    EXPECT_EQ("e" + std::to_string(Coordinator::MAX_INSTANCE_EVENTS - 1), all.back().first);
    EXPECT_EQ(10 * (Coordinator::MAX_INSTANCE_EVENTS - 1), all.back().second);
    // Only the first report is the first.
    EXPECT_EQ(sent_answered_reported,
              Labels(Events(state->profile->GetEventSequence(Coordinator::START_TIMELINE_NAME))));
    coord->Cancel();
    Finish(&coord, qid);
  }
}

// Cancel: one CancelPlanFragment per running instance, none from a second
// Cancel; a cancel call that fails twice adds its message to the instance
// and leaves the query status.
TEST_F(CoordinatorTest, CancelCountsAndFailedCancelCalls) {
  StartCluster(4);
  QuerySchedule schedule = RootOver(
      0x1500, {Fragment("blocking", Blocking(), TPartitionType::RANDOM, {0, 1, 2, 3})});
  cluster_->processor(2)->SetFault("CancelPlanFragment", 0, CallFault::REPLY_LOST);
  cluster_->processor(2)->SetFault("CancelPlanFragment", 1, CallFault::REPLY_LOST);
  std::shared_ptr<Coordinator> coord = cluster_->NewCoordinator(schedule.query_id());
  std::vector<Expr*> exprs;
  ASSERT_OK(coord->Exec(schedule, &exprs));
  ExpectAllInitiated(coord.get());
  // The instances' own last reports would overwrite the records' statuses.
  cluster_->ForgetQuery(schedule.query_id());
  Status cause("the client went away");
  coord->Cancel(&cause);
  EXPECT_EQ(4, Arrivals("CancelPlanFragment") - 1) << "backend 2 got the call twice";
  coord->Cancel();
  EXPECT_EQ(5, Arrivals("CancelPlanFragment"));
  EXPECT_EQ("the client went away", coord->GetStatus().GetErrorMsg());
  Status failed = StatusOf(coord->backend_exec_state(2));
  EXPECT_TRUE(failed.IsCancelled());
  EXPECT_NE(std::string::npos,
            failed.GetErrorMsg().find("CancelPlanFragment rpc query_id=1500:0 instance_id=1500:4 "
                                      "failed: "))
      << failed.GetErrorMsg();
  EXPECT_TRUE(StatusOf(coord->backend_exec_state(0)).IsCancelled());
  Finish(&coord, schedule.query_id());
}

// Reports straight into a running query's coordinator.
TEST_F(CoordinatorTest, ReportTable) {
  StartCluster(3);
  QuerySchedule schedule =
      RootOver(0x1600, {Fragment("blocking", Blocking(), TPartitionType::RANDOM, {0, 1, 2})});
  // Only the test reports: the instances' own reports (their CANCELLED ends
  // once the query fails) find no query and end the instances.
  std::shared_ptr<Coordinator> coord;
  ASSERT_NO_FATAL_FAILURE(StartForTestReports(schedule, &coord));
  const TUniqueId& qid = schedule.query_id();

  // A done report that names another backend's instance, or none: refused,
  // the backend still running (else its own done report would be taken for
  // a repeat).
  TReportExecStatusParams other = Report(coord->backend_exec_state(1), qid, 0, Status::OK, true);
  TReportExecStatusParams unnamed = Report(nullptr, qid, 0, Status::OK, true);
  for (const TReportExecStatusParams* forged : {&other, &unnamed}) {
    Status refused = coord->UpdateFragmentExecStatus(*forged);
    EXPECT_NE(std::string::npos, refused.GetErrorMsg().find(", which backend number 0 does not run"))
        << refused.GetErrorMsg();
    EXPECT_EQ(3, coord->num_remaining_backends());
  }
  EXPECT_TRUE(coord->GetStatus().ok());

  // A done report, twice: counted once.
  TReportExecStatusParams done = Report(coord->backend_exec_state(0), qid, 0, Status::OK, true);
  ASSERT_OK(coord->UpdateFragmentExecStatus(done));
  EXPECT_EQ(2, coord->num_remaining_backends());
  ASSERT_OK(coord->UpdateFragmentExecStatus(done));
  EXPECT_EQ(2, coord->num_remaining_backends());
  // A later report of the done instance changes nothing, also not an error.
  ASSERT_OK(coord->UpdateFragmentExecStatus(
      Report(coord->backend_exec_state(0), qid, 0, Status("late"), false)));
  EXPECT_TRUE(coord->GetStatus().ok());

  // INSERT results: this root runs here, so remote ones are ignored.
  TReportExecStatusParams insert = Report(coord->backend_exec_state(1), qid, 1, Status::OK, false);
  TInsertExecStatus results;
  results.files_to_move["/staging/f"] = "/final/f";
  insert.__set_insert_exec_status(results);
  ASSERT_OK(coord->UpdateFragmentExecStatus(insert));
  EXPECT_TRUE(coord->files_to_move().empty());

  // Two errors at once: one becomes the query status, each instance keeps
  // its own.
  std::thread a([&] {
    coord->UpdateFragmentExecStatus(
             Report(coord->backend_exec_state(1), qid, 1, Status("error of 1"), true))
        .IgnoreError();
  });
  std::thread b([&] {
    coord->UpdateFragmentExecStatus(
             Report(coord->backend_exec_state(2), qid, 2, Status("error of 2"), true))
        .IgnoreError();
  });
  a.join();
  b.join();
  std::string query_error = coord->GetStatus().GetErrorMsg();
  EXPECT_TRUE(query_error == "error of 1" || query_error == "error of 2") << query_error;
  EXPECT_EQ("error of 1", StatusOf(coord->backend_exec_state(1)).GetErrorMsg());
  EXPECT_EQ("error of 2", StatusOf(coord->backend_exec_state(2)).GetErrorMsg());
  // After the failure every report is answered with the query's error.
  Status answer = coord->UpdateFragmentExecStatus(
      Report(coord->backend_exec_state(0), qid, 0, Status::OK, false));
  EXPECT_EQ(query_error, answer.GetErrorMsg());
  Finish(&coord, qid);
}

// Done reports of a partitioned root (an INSERT): each instance's results
// merged once, also when its done report comes twice; results without done
// are ignored.
TEST_F(CoordinatorTest, InsertResultsMergedOncePerInstance) {
  StartCluster(2);
  QueryBuilder q(QueryBuilder::QueryId(0x1700), b_.descriptor_table());
  FragmentSpec root = Fragment("insert", Blocking(), TPartitionType::RANDOM, {0, 1});
  root.has_sink = true;
  root.sink.__set_type(TDataSinkType::TABLE_SINK);
  q.Add(root);
  QuerySchedule schedule = q.Build(cluster_->addresses(), cluster_->address(0));
  const TUniqueId& qid = schedule.query_id();
  // The instances' own reports are dropped, so only the test reports.
  cluster_->ForgetQuery(qid);
  std::shared_ptr<Coordinator> coord = std::make_shared<Coordinator>(cluster_->env(0));
  std::vector<Expr*> exprs;
  ASSERT_OK(coord->Exec(schedule, &exprs));
  auto with_results = [&](int n, bool done, int64_t rows, const std::string& file) {
    TReportExecStatusParams params =
        Report(coord->backend_exec_state(n), qid, n, Status::OK, done);
    TInsertExecStatus results;
    results.files_to_move[file] = "/final/" + std::to_string(n);
    TInsertPartitionStatus partition;
    partition.__set_id(7 + n);
    partition.__set_num_appended_rows(rows);
    TInsertStats stats;
    stats.bytes_written = 100 * rows;
    partition.__set_stats(stats);
    results.__set_per_partition_status({{"p=1", partition}});
    params.__set_insert_exec_status(results);
    return params;
  };
  ASSERT_OK(coord->UpdateFragmentExecStatus(with_results(0, false, 1000, "/staging/x")));
  EXPECT_TRUE(coord->per_partition_status().empty());
  ASSERT_OK(coord->UpdateFragmentExecStatus(with_results(0, true, 5, "/staging/a")));
  ASSERT_OK(coord->UpdateFragmentExecStatus(with_results(0, true, 5, "/staging/a")));
  ASSERT_OK(coord->UpdateFragmentExecStatus(with_results(1, true, 3, "/staging/a")));
  PartitionStatusMap merged = coord->per_partition_status();
  ASSERT_EQ(1u, merged.size());
  EXPECT_EQ(8, merged["p=1"].num_appended_rows);
  EXPECT_EQ(8, merged["p=1"].id);
  EXPECT_EQ(800, merged["p=1"].stats.bytes_written);
  FileMoveMap files = coord->files_to_move();
  ASSERT_EQ(1u, files.size());
  EXPECT_EQ("/final/0", files["/staging/a"]);
  EXPECT_EQ(0, coord->num_remaining_backends());
  ASSERT_OK(coord->Wait());
  coord->Cancel();
  control_.released = true;
  EXPECT_TRUE(cluster_->AwaitIdle(30000)) << cluster_->BusyBackends();
}

// An INSERT over two instances whose done reports each come twice: Wait
// moves the staged files into their partitions once (an existing one and a
// new one), the counts are merged once, the query's staging directory goes,
// and the catalog update lists the partitions; an INSERT that wrote no
// partition asks for no catalog update.
TEST_F(CoordinatorTest, InsertFinalizedByWait) {
  StartCluster(2);
  HdfsTestRoot* hdfs = HdfsTestRoot::Get();
  if (cluster_->env(0)->hdfs_op_thread_pool() == nullptr) {
    cluster_->env(0)->SetHdfsOpThreadPoolForTesting(CreateHdfsOpThreadPool("test", 4, 64));
  }
  const std::string base = "/coordinator-insert/t";
  int tuple = b_.AddTuple({ColumnType(TYPE_BIGINT)});
  HdfsTableSpec spec;
  spec.hdfs_base_dir = base;
  int table_id = b_.SetHdfsTable(tuple, spec);
  HdfsPartitionSpec existing;
  existing.id = 1;
  existing.location = base + "/p=1";
  b_.AddHdfsPartition(table_id, existing);
  auto local = [&](const std::string& path) { return hdfs->LocalPath(path); };
  auto write = [&](const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(local(path)).parent_path());
    std::ofstream(local(path)) << text;
  };
  auto read = [&](const std::string& path) {
    std::ifstream in(local(path));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  std::filesystem::create_directories(local(base + "/p=1"));

  auto insert_schedule = [&](int64_t hi) {
    QueryBuilder q(QueryBuilder::QueryId(hi), b_.descriptor_table());
    FragmentSpec root = Fragment("insert", Blocking(), TPartitionType::RANDOM, {0, 1});
    root.has_sink = true;
    root.sink.__set_type(TDataSinkType::TABLE_SINK);
    q.Add(root);
    QuerySchedule built = q.Build(cluster_->addresses(), cluster_->address(0));
    TQueryExecRequest request = built.request();
    TFinalizeParams finalize;
    finalize.is_overwrite = false;
    finalize.hdfs_base_dir = base;
    finalize.__set_staging_dir(base + "/.orvex_insert_staging");
    finalize.__set_table_id(table_id);
    request.__set_finalize_params(finalize);
    request.stmt_type = TStmtType::DML;
    QuerySchedule schedule(built.query_id(), request, built.query_options());
    *schedule.exec_params() = *built.exec_params();
    schedule.set_num_backends(built.num_backends());
    return schedule;
  };

  QuerySchedule schedule = insert_schedule(0x1e00);
  const TUniqueId& qid = schedule.query_id();
  const std::string staging = base + "/.orvex_insert_staging/" + PrintId(qid, "_") + "/";
  cluster_->ForgetQuery(qid);
  std::shared_ptr<Coordinator> coord = std::make_shared<Coordinator>(cluster_->env(0));
  std::vector<Expr*> exprs;
  ASSERT_OK(coord->Exec(schedule, &exprs));
  struct Staged {
    std::string tmp_dir, file, final_path, partition;
    int64_t id, rows;
  };
  std::vector<Staged> staged = {
      {staging + ".i0_dir/", "p=1/a_data.0", base + "/p=1/a_data.0", "p=1/", 1, 5},
      {staging + ".i1_dir/", "p=2/b_data.0", base + "/p=2/b_data.0", "p=2/", -1, 3},
  };
  for (int n = 0; n < 2; ++n) {
    write(staged[n].tmp_dir + staged[n].file, "rows of " + std::to_string(n));
    TReportExecStatusParams params =
        Report(coord->backend_exec_state(n), qid, n, Status::OK, true);
    TInsertExecStatus results;
    results.files_to_move[staged[n].tmp_dir + staged[n].file] = staged[n].final_path;
    results.files_to_move[staged[n].tmp_dir] = "";
    TInsertPartitionStatus partition;
    partition.__set_id(staged[n].id);
    partition.__set_num_appended_rows(staged[n].rows);
    partition.__set_stats(TInsertStats());
    results.__set_per_partition_status({{staged[n].partition, partition}});
    params.__set_insert_exec_status(results);
    ASSERT_OK(coord->UpdateFragmentExecStatus(params));
    ASSERT_OK(coord->UpdateFragmentExecStatus(params));
  }
  ASSERT_OK(coord->Wait());
  EXPECT_EQ("rows of 0", read(base + "/p=1/a_data.0"));
  EXPECT_EQ("rows of 1", read(base + "/p=2/b_data.0"));
  EXPECT_FALSE(std::filesystem::exists(local(staging)));
  PartitionStatusMap merged = coord->per_partition_status();
  EXPECT_EQ(5, merged["p=1/"].num_appended_rows);
  EXPECT_EQ(3, merged["p=2/"].num_appended_rows);
  EXPECT_NE(nullptr, coord->query_profile()->GetCounter("FileMoveTimer"));
  EXPECT_TRUE(coord->query_profile()->GetInfoString("Insert Stats").has_value());
  TUpdateCatalogRequest update;
  EXPECT_TRUE(coord->PrepareCatalogUpdate(&update));
  EXPECT_EQ((std::set<std::string>{"p=1/", "p=2/"}), update.created_partitions);
  coord->Cancel();

  // Nothing written: no partition, no catalog update.
  QuerySchedule empty = insert_schedule(0x1e01);
  cluster_->ForgetQuery(empty.query_id());
  std::shared_ptr<Coordinator> none = std::make_shared<Coordinator>(cluster_->env(0));
  ASSERT_OK(none->Exec(empty, &exprs));
  for (int n = 0; n < 2; ++n) {
    ASSERT_OK(none->UpdateFragmentExecStatus(
        Report(none->backend_exec_state(n), empty.query_id(), n, Status::OK, true)));
  }
  ASSERT_OK(none->Wait());
  TUpdateCatalogRequest no_update;
  EXPECT_FALSE(none->PrepareCatalogUpdate(&no_update));
  none->Cancel();
  control_.released = true;
  EXPECT_TRUE(cluster_->AwaitIdle(30000)) << cluster_->BusyBackends();
  std::filesystem::remove_all(local("/coordinator-insert"));
}

// Reports naming every slot, sent in a loop while Exec starts a query of
// three fragments: each is refused ("unknown backend number", or no
// instance named when the record was not yet there as the report was made)
// or applied, and never sees a half-built record.
TEST_F(CoordinatorTest, ReportsDuringExec) {
  StartCluster(3);
  QueryBuilder q(QueryBuilder::QueryId(0x1800), b_.descriptor_table());
  q.Add(Fragment("root", PlanBuilder::Exchange(2, kv_), TPartitionType::UNPARTITIONED, {}));
  FragmentSpec f1 = Fragment("f1", PlanBuilder::Exchange(3, kv_), TPartitionType::RANDOM, {0, 1, 2});
  q.Add(f1.SendTo(0, 2, TPartitionType::UNPARTITIONED));
  FragmentSpec f2 = Fragment("f2", Blocking(), TPartitionType::RANDOM, {0, 1, 2});
  q.Add(f2.SendTo(1, 3, TPartitionType::RANDOM));
  QuerySchedule schedule = q.Build(cluster_->addresses(), cluster_->address(0));
  std::shared_ptr<Coordinator> coord = cluster_->NewCoordinator(schedule.query_id());
  std::atomic<bool> stop{false};
  std::atomic<int64_t> refused{0}, applied{0};
  std::thread reporter([&] {
    while (!stop) {
      for (int n = -1; n <= 6; ++n) {
        Status answer = coord->UpdateFragmentExecStatus(
            Report(coord->backend_exec_state(n), schedule.query_id(), n, Status::OK, false));
        if (answer.ok()) {
          ++applied;
        } else {
          const std::string& error = answer.GetErrorMsg();
          EXPECT_TRUE(error == "unknown backend number" ||
                      error.find("report for instance (none), which backend number") == 0)
              << error;
          ++refused;
        }
      }
    }
  });
  std::vector<Expr*> exprs;
  Status status = coord->Exec(schedule, &exprs);
  stop = true;
  reporter.join();
  ASSERT_OK(status);
  EXPECT_GT(refused.load(), 0);
  coord->Cancel();
  Finish(&coord, schedule.query_id());
}

// Serialised valid reports (profile trees, error logs, INSERT maps) with
// random bytes changed, applied to a coordinator with started instances (a
// bounded run): nothing aborts, a refused report changes nothing, and the
// count of remaining instances never goes below 0.
TEST_F(CoordinatorTest, MutatedReports) {
  StartCluster(3);
  QuerySchedule schedule =
      RootOver(0x1d00, {Fragment("blocking", Blocking(), TPartitionType::RANDOM, {0, 1, 2})});
  std::shared_ptr<Coordinator> coord = cluster_->NewCoordinator(schedule.query_id());
  std::vector<Expr*> exprs;
  ASSERT_OK(coord->Exec(schedule, &exprs));
  cluster_->ForgetQuery(schedule.query_id());
  ObjectPool pool;
  RuntimeProfile profile(&pool, "Instance");
  profile.AddCounter("RowsProduced", TCounterType::UNIT)->Update(12);
  profile.AddInfoString("Key", "value");
  RuntimeProfile* child = pool.Add(new RuntimeProfile(&pool, "EXCHANGE_NODE (id=2)"));
  child->AddCounter("BytesReceived", TCounterType::BYTES)->Update(1 << 20);
  profile.AddChild(child);
  std::vector<std::string> seeds;
  for (int n = 0; n < 3; ++n) {
    TReportExecStatusParams params = Report(coord->backend_exec_state(n), schedule.query_id(), n,
                                            n == 2 ? Status("bad") : Status::OK, n > 0);
    profile.ToThrift(&params.profile);
    params.__isset.profile = true;
    params.__set_error_log({"an error", "another"});
    TInsertExecStatus insert;
    insert.files_to_move["/s/f"] = "/d/f";
    TInsertPartitionStatus partition;
    partition.__set_num_appended_rows(3);
    insert.__set_per_partition_status({{"p", partition}});
    params.__set_insert_exec_status(insert);
    ThriftSerializer serializer(false);
    std::string bytes;
    ASSERT_OK(serializer.Serialize(params, &bytes));
    seeds.push_back(bytes);
  }
  std::mt19937 rng(7);
  int applied = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string bytes = seeds[rng() % seeds.size()];
    for (int flips = 1 + static_cast<int>(rng() % 4); flips > 0; --flips) {
      bytes[rng() % bytes.size()] = static_cast<char>(rng());
    }
    TReportExecStatusParams params;
    uint32_t len = static_cast<uint32_t>(bytes.size());
    if (!DeserializeThriftMsg(reinterpret_cast<const uint8_t*>(bytes.data()), &len, false,
                              &params, true)
             .ok()) {
      continue;
    }
    int before = coord->num_remaining_backends();
    Status answer = coord->UpdateFragmentExecStatus(params);
    if (answer.GetErrorMsg() == "unknown backend number" ||
        answer.GetErrorMsg().find(" does not run") != std::string::npos) {
      EXPECT_EQ(before, coord->num_remaining_backends());
    } else {
      ++applied;
    }
    ASSERT_GE(coord->num_remaining_backends(), 0);
  }
  EXPECT_GT(applied, 0);
  coord->Cancel();
  control_.released = true;
  Finish(&coord, schedule.query_id());
}

// After the last row was returned, CANCELLED reports change nothing and a
// CANCELLED done report still counts down.
TEST_F(CoordinatorTest, CancelledAfterAllRowsReturned) {
  StartCluster(2);
  QuerySchedule schedule = RootOver(
      0x1900, {Fragment("rows", Constants(10, 0, 20), TPartitionType::RANDOM, {0}),
               Fragment("blocking", Blocking(), TPartitionType::RANDOM, {1})},
      5);
  QueryResult result = cluster_->RunQuery(schedule);
  ASSERT_OK(result.status);
  EXPECT_EQ(5u, result.rows.size());
  // The limit cancelled the blocking instance (it reported CANCELLED, and
  // that was counted down: GetNext returned).
  EXPECT_EQ(1, cluster_->processor(1)->num_arrivals("CancelPlanFragment"));
  EXPECT_TRUE(cluster_->AwaitIdle(30000)) << cluster_->BusyBackends();
}

// Wait with a local root returns once the root is open, while remote
// instances still run; GetErrorLog gives one block per backend that logged.
TEST_F(CoordinatorTest, WaitOnceOpenAndErrorLog) {
  StartCluster(3);
  std::vector<int> hosts = {0, 1, 2, 0, 1, 2};
  QuerySchedule schedule =
      RootOver(0x1a00, {Fragment("rows", Constants(10, 0, 20), TPartitionType::RANDOM, {0}),
                        Fragment("blocking", Blocking(), TPartitionType::RANDOM, hosts)});
  std::shared_ptr<Coordinator> coord = cluster_->NewCoordinator(schedule.query_id());
  std::vector<Expr*> exprs;
  ASSERT_OK(coord->Exec(schedule, &exprs));
  ASSERT_OK(coord->Wait());
  EXPECT_GT(coord->num_remaining_backends(), 0);
  ASSERT_OK(coord->Wait());
  EXPECT_EQ("", coord->GetErrorLog());
  for (int n : {2, 5}) {
    TReportExecStatusParams params =
        Report(coord->backend_exec_state(n), schedule.query_id(), n, Status::OK, false);
    params.__set_error_log({"line " + std::to_string(n) + "a", "line " + std::to_string(n) + "b"});
    ASSERT_OK(coord->UpdateFragmentExecStatus(params));
  }
  EXPECT_EQ("Backend 2:line 2a\nline 2b\nBackend 5:line 5a\nline 5b\n", coord->GetErrorLog());
  coord->Cancel();
  RowBatch* batch = nullptr;
  EXPECT_TRUE(coord->GetNext(&batch, nullptr).IsCancelled());
  Finish(&coord, schedule.query_id());
}

// debug_action 0:<node>:OPEN:FAIL fails backend number 0 only; the query
// fails with its error and the other instances are cancelled.
TEST_F(CoordinatorTest, DebugActionFailsOneBackend) {
  StartCluster(3);
  QuerySchedule schedule = RootOver(
      0x1b00, {Fragment("blocking", Blocking(), TPartitionType::RANDOM, {0, 1, 2})}, -1,
      "0:" + std::to_string(BLOCKING_NODE) + ":OPEN:FAIL");
  std::shared_ptr<Coordinator> coord = cluster_->NewCoordinator(schedule.query_id());
  std::vector<Expr*> exprs;
  ASSERT_OK(coord->Exec(schedule, &exprs));
  EXPECT_TRUE(coord->backend_exec_state(0)->rpc_params.params.__isset.debug_action);
  EXPECT_FALSE(coord->backend_exec_state(1)->rpc_params.params.__isset.debug_action);
  Status status = coord->Wait();
  for (int i = 0; i < 500 && status.ok(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    status = coord->GetStatus();
  }
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(StatusCode::INTERNAL_ERROR, status.code()) << status.GetErrorMsg();
  Finish(&coord, schedule.query_id());
  EXPECT_EQ(0, cluster_->processor(0)->num_arrivals("CancelPlanFragment"));
  EXPECT_EQ(1, cluster_->processor(1)->num_arrivals("CancelPlanFragment"));
  EXPECT_EQ(1, cluster_->processor(2)->num_arrivals("CancelPlanFragment"));
  // CLOSE:WAIT is refused by Exec.
  QuerySchedule refused = RootOver(
      0x1b01, {Fragment("rows", Constants(10, 0, 5), TPartitionType::RANDOM, {0})}, -1,
      "1:CLOSE:WAIT");
  QueryResult result = cluster_->RunQuery(refused);
  EXPECT_EQ("Do not use CLOSE:WAIT debug actions because nodes cannot be cancelled in Close()",
            result.status.GetErrorMsg());
  EXPECT_EQ(0, cluster_->processor(0)->num_arrivals("ExecPlanFragment") -
                   1);  // only the first query's start
}

// Cancel racing the query's own reports, Wait and GetNext.
TEST_F(CoordinatorTest, CancelRacesReportsWaitAndGetNext) {
  StartCluster(3);
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    QuerySchedule schedule = RootOver(
        0x1c00 + round,
        {Fragment("rows", Constants(10, 0, 300), TPartitionType::RANDOM, {0, 1, 2, 0, 1, 2})});
    std::shared_ptr<Coordinator> coord = cluster_->NewCoordinator(schedule.query_id());
    std::vector<Expr*> exprs;
    ASSERT_OK(coord->Exec(schedule, &exprs));
    std::thread canceller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(round * 3));
      coord->Cancel();
    });
    Status status = coord->Wait();
    int64_t rows = 0;
    while (status.ok()) {
      RowBatch* batch = nullptr;
      status = coord->GetNext(&batch, coord->runtime_state());
      if (batch == nullptr) break;
      rows += batch->num_rows();
    }
    canceller.join();
    EXPECT_TRUE(status.ok() || status.IsCancelled()) << status.GetErrorMsg();
    if (status.ok() && coord->GetStatus().ok()) {
      EXPECT_EQ(300, rows);
    }
    Finish(&coord, schedule.query_id());
  }
}

// --- the query profile and the execution summary ------------------------

// The names of a profile's children in display order.
std::vector<std::string> ChildNames(RuntimeProfile* profile) {
  TRuntimeProfileTree tree;
  profile->ToThrift(&tree);
  std::vector<std::string> names;
  // Pre-order: skip each child's subtree to reach the next child.
  size_t idx = 1;
  for (int c = 0; c < tree.nodes[0].num_children; ++c) {
    names.push_back(tree.nodes[idx].name);
    int pending = 1;
    while (pending > 0) pending += tree.nodes[idx++].num_children - 1;
  }
  return names;
}

// The values between 'labels' (in this order, the first at the start), or
// nothing when the text does not have that shape.
std::vector<std::string> StatFields(const std::string& text, const std::vector<std::string>& labels) {
  std::vector<std::string> values;
  size_t pos = 0;
  for (size_t i = 0; i < labels.size(); ++i) {
    if (text.compare(pos, labels[i].size(), labels[i]) != 0) return {};
    pos += labels[i].size();
    size_t end = i + 1 < labels.size() ? text.find(labels[i + 1], pos) : text.size();
    if (end == std::string::npos) return {};
    values.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return values;
}

// An instance profile as a report carries it: one counter at the top and,
// optionally, a scan node (plan node 'node_id') with completed ranges.
TRuntimeProfileTree InstanceProfile(const std::string& counter, TCounterType::type type,
                                    int64_t value, int node_id = -1, int64_t ranges = 0) {
  ObjectPool pool;
  RuntimeProfile profile(&pool, "Instance");
  profile.AddCounter(counter, type)->Set(value);
  if (node_id >= 0) {
    RuntimeProfile* scan = pool.Add(new RuntimeProfile(&pool, "HDFS_SCAN_NODE (id=1)"));
    scan->set_metadata(node_id);
    scan->AddCounter("ScanRangesComplete", TCounterType::UNIT)->Set(ranges);
    profile.AddChild(scan);
  }
  TRuntimeProfileTree tree;
  profile.ToThrift(&tree);
  return tree;
}

// A local root over two fragments: the child order, the renamed
// coordinator fragment, statistics from fragment 1 on with the split sizes'
// exact text; a partitioned root: fragment 0 gets its own profiles and the
// statistics start there.
TEST_F(CoordinatorTest, ProfileShapeAndStatistics) {
  StartCluster(2);
  auto split = [](int64_t length) {
    TScanRangeParams range;
    THdfsFileSplit file_split;
    file_split.length = length;
    range.scan_range.__set_hdfs_file_split(file_split);
    return range;
  };
  FragmentSpec f1 = Fragment("f1", Constants(10, 0, 40), TPartitionType::RANDOM, {0, 1});
  f1.scan_ranges[0][10] = {split(1000), split(2000)};
  f1.scan_ranges[1][10] = {split(1000), TScanRangeParams()};
  FragmentSpec f2 = Fragment("f2", Constants(11, 100, 30), TPartitionType::RANDOM, {1});
  QuerySchedule schedule = RootOver(0x2000, {f1, f2});
  std::shared_ptr<Coordinator> coord = cluster_->NewCoordinator(schedule.query_id());
  std::vector<Expr*> exprs;
  ASSERT_OK(coord->Exec(schedule, &exprs));
  RuntimeProfile* profile = coord->query_profile();
  EXPECT_EQ((std::vector<std::string>{"Coordinator Fragment root", "Averaged Fragment f1",
                                      "Averaged Fragment f2", "Fragment f1", "Fragment f2"}),
            ChildNames(profile));
  EXPECT_EQ(coord->runtime_state()->runtime_profile()->name(), "Coordinator Fragment root");
  ASSERT_OK(coord->Wait());
  RowBatch* batch = nullptr;
  do {
    ASSERT_OK(coord->GetNext(&batch, coord->runtime_state()));
  } while (batch != nullptr);
  std::vector<RuntimeProfile*> children;
  profile->GetChildren(&children);
  std::map<std::string, RuntimeProfile*> by_name;
  for (RuntimeProfile* child : children) by_name[child->name()] = child;
  RuntimeProfile* avg1 = by_name["Averaged Fragment f1"];
  EXPECT_EQ(" min: 1000.00 B, max: 2.93 KB, avg: 1.95 KB, stddev: 1000.00 B",
            avg1->GetInfoString("split sizes").value_or("(none)"));
  EXPECT_EQ(" min: 0, max: 0, avg: 0, stddev: 0",
            by_name["Averaged Fragment f2"]->GetInfoString("split sizes").value_or("(none)"));
  EXPECT_EQ("2", avg1->GetInfoString("num instances").value_or("(none)"));
  EXPECT_FALSE(by_name["Coordinator Fragment root"]->GetInfoString("split sizes").has_value());
  // Times vary; the labels, their blanks and the units do not.
  std::vector<std::string> times = StatFields(avg1->GetInfoString("completion times").value_or(""),
                                              {"min:", "  max:", "  mean: ", "  stddev:"});
  ASSERT_EQ(4u, times.size()) << avg1->GetInfoString("completion times").value_or("");
  for (const std::string& v : times) {
    EXPECT_TRUE(!v.empty() && isdigit(v[0]) && v.back() == 's' && v.find(' ') == std::string::npos)
        << v;
  }
  std::vector<std::string> rates = StatFields(avg1->GetInfoString("execution rates").value_or(""),
                                              {"min:", "  max:", "  mean:", "  stddev:"});
  ASSERT_EQ(4u, rates.size()) << avg1->GetInfoString("execution rates").value_or("");
  for (const std::string& v : rates) {
    EXPECT_TRUE(!v.empty() && isdigit(v[0]) && v.size() > 4 && v.substr(v.size() - 4) == "/sec")
        << v;
  }
  // f2 read no splits: its rates are 0.
  EXPECT_EQ("min:0.00 /sec  max:0.00 /sec  mean:0.00 /sec  stddev:0.00 /sec",
            by_name["Averaged Fragment f2"]->GetInfoString("execution rates").value_or(""));
  std::vector<RuntimeProfile*> instances;
  by_name["Fragment f1"]->GetChildren(&instances);
  EXPECT_EQ(2u, instances.size());
  // Peaks per node, in host:port order.
  std::optional<std::string> peaks = profile->GetInfoString("Per Node Peak Memory Usage");
  ASSERT_TRUE(peaks.has_value());
  EXPECT_NE(std::string::npos, peaks->find(TNetworkAddressToString(cluster_->address(0)) + "("));
  EXPECT_NE(std::string::npos, peaks->find(TNetworkAddressToString(cluster_->address(1)) + "("));
  Finish(&coord, schedule.query_id());

  // A partitioned root (an INSERT's): statistics from fragment 0.
  QueryBuilder q(QueryBuilder::QueryId(0x2001), b_.descriptor_table());
  FragmentSpec root = Fragment("insert", Blocking(), TPartitionType::RANDOM, {0, 1});
  root.has_sink = true;
  root.sink.__set_type(TDataSinkType::TABLE_SINK);
  q.Add(root);
  QuerySchedule partitioned = q.Build(cluster_->addresses(), cluster_->address(0));
  cluster_->ForgetQuery(partitioned.query_id());
  std::shared_ptr<Coordinator> insert = std::make_shared<Coordinator>(cluster_->env(0));
  ASSERT_OK(insert->Exec(partitioned, &exprs));
  EXPECT_EQ((std::vector<std::string>{"Averaged Fragment insert", "Fragment insert"}),
            ChildNames(insert->query_profile()));
  for (int n = 0; n < 2; ++n) {
    ASSERT_OK(insert->UpdateFragmentExecStatus(
        Report(insert->backend_exec_state(n), partitioned.query_id(), n, Status::OK, true)));
  }
  ASSERT_OK(insert->Wait());
  // Not an INSERT statement: the cancellation reports the summary.
  insert->Cancel();
  std::vector<RuntimeProfile*> top;
  insert->query_profile()->GetChildren(&top);
  ASSERT_EQ(2u, top.size());
  EXPECT_EQ("2", top[0]->GetInfoString("num instances").value_or("(none)"));
  EXPECT_TRUE(top[0]->GetInfoString("completion times").has_value());
  control_.released = true;
  EXPECT_TRUE(cluster_->AwaitIdle(30000)) << cluster_->BusyBackends();
}

// Reports into a running query's profile: peaks per node (the largest of
// its instances, the coordinator's own fragment taking part), each instance
// once under its fragment, a counter whose unit differs between instances
// left out of the average, and the scan progress, which a stale report
// cannot take back.
TEST_F(CoordinatorTest, ProfileReportsPeaksAndProgress) {
  StartCluster(2);
  QuerySchedule schedule =
      RootOver(0x2100, {Fragment("rows", Constants(10, 0, 20), TPartitionType::RANDOM, {0}),
                        Fragment("blocking", Blocking(), TPartitionType::RANDOM, {0, 0, 1})});
  std::shared_ptr<Coordinator> coord = cluster_->NewCoordinator(schedule.query_id());
  std::vector<Expr*> exprs;
  ASSERT_OK(coord->Exec(schedule, &exprs));
  ASSERT_OK(coord->Wait());
  const TUniqueId& qid = schedule.query_id();
  cluster_->ForgetQuery(qid);
  auto report = [&](int n, const TRuntimeProfileTree& tree) {
    TReportExecStatusParams params = Report(coord->backend_exec_state(n), qid, n, Status::OK, false);
    params.__set_profile(tree);
    return coord->UpdateFragmentExecStatus(params);
  };
  const int64_t MB = 1024 * 1024;
  ASSERT_OK(report(1, InstanceProfile("PeakMemoryUsage", TCounterType::BYTES, 10 * MB)));
  ASSERT_OK(report(2, InstanceProfile("PeakMemoryUsage", TCounterType::BYTES, 30 * MB)));
  ASSERT_OK(report(3, InstanceProfile("PeakMemoryUsage", TCounterType::BYTES, 5 * MB)));
  // One counter, two units: instance 1's stays in the average alone.
  ASSERT_OK(report(1, InstanceProfile("Clash", TCounterType::UNIT, 8)));
  ASSERT_OK(report(2, InstanceProfile("Clash", TCounterType::BYTES, 1000)));

  // Progress: node 7 of instance 2 completes 5 ranges, a stale report says
  // 3, a later one 9; an instance without scan nodes adds nothing.
  const int64_t before = coord->progress().num_complete();
  ASSERT_OK(report(2, InstanceProfile("PeakMemoryUsage", TCounterType::BYTES, 30 * MB, 7, 5)));
  EXPECT_EQ(before + 5, coord->progress().num_complete());
  ASSERT_OK(report(2, InstanceProfile("PeakMemoryUsage", TCounterType::BYTES, 30 * MB, 7, 3)));
  EXPECT_EQ(before + 5, coord->progress().num_complete());
  ASSERT_OK(report(2, InstanceProfile("PeakMemoryUsage", TCounterType::BYTES, 30 * MB, 7, 9)));
  EXPECT_EQ(before + 9, coord->progress().num_complete());
  for (int i = 0; i < 3; ++i) {
    ASSERT_OK(report(3, InstanceProfile("PeakMemoryUsage", TCounterType::BYTES, 5 * MB)));
    EXPECT_EQ(before + 9, coord->progress().num_complete());
  }

  // The coordinator runs on backend 1's address with the largest peak.
  std::string saved_host = FLAGS_hostname;
  int saved_port = FLAGS_be_port;
  FLAGS_hostname = cluster_->address(1).hostname;
  FLAGS_be_port = cluster_->address(1).port;
  RuntimeProfile::Counter* local_peak =
      coord->runtime_state()->runtime_profile()->GetCounter("PeakMemoryUsage");
  ASSERT_NE(nullptr, local_peak);
  // The tracker's own counter: a charge given back raises only the peak.
  local_peak->Update(50 * MB);
  local_peak->Update(-50 * MB);
  coord->Cancel();
  FLAGS_hostname = saved_host;
  FLAGS_be_port = saved_port;
  ASSERT_GE(local_peak->value(), 50 * MB);
  EXPECT_EQ(TNetworkAddressToString(cluster_->address(0)) + "(30.00 MB) " +
                TNetworkAddressToString(cluster_->address(1)) + "(" +
                PrettyPrinter::Print(local_peak->value(), TCounterType::BYTES) + ") ",
            coord->query_profile()->GetInfoString("Per Node Peak Memory Usage").value_or(""));

  std::vector<RuntimeProfile*> children;
  coord->query_profile()->GetChildren(&children);
  std::map<std::string, RuntimeProfile*> by_name;
  for (RuntimeProfile* child : children) by_name[child->name()] = child;
  std::vector<RuntimeProfile*> instances;
  by_name["Fragment blocking"]->GetChildren(&instances);
  EXPECT_EQ(3u, instances.size());
  RuntimeProfile::Counter* clash = by_name["Averaged Fragment blocking"]->GetCounter("Clash");
  ASSERT_NE(nullptr, clash);
  EXPECT_EQ(TCounterType::UNIT, clash->type());
  EXPECT_EQ(8, clash->value());
  RuntimeProfile::Counter* avg_peak =
      by_name["Averaged Fragment blocking"]->GetCounter("PeakMemoryUsage");
  ASSERT_NE(nullptr, avg_peak);
  EXPECT_EQ((10 + 30 + 5) * MB / 3, avg_peak->value());
  control_.released = true;
  Finish(&coord, qid);
}

// The fragment's average follows every report: reports of an unchanged
// shape move it to the mean of the latest values (also a counter going
// back down, and a DOUBLE_VALUE one), a report that adds a node and a
// counter brings them into the average, and later reports of the new shape
// move them too.
TEST_F(CoordinatorTest, AveragedProfileFollowsEveryReport) {
  StartCluster(2);
  QuerySchedule schedule =
      RootOver(0x2180, {Fragment("rows", Constants(10, 0, 20), TPartitionType::RANDOM, {0}),
                        Fragment("blocking", Blocking(), TPartitionType::RANDOM, {0, 1})});
  std::shared_ptr<Coordinator> coord = cluster_->NewCoordinator(schedule.query_id());
  std::vector<Expr*> exprs;
  ASSERT_OK(coord->Exec(schedule, &exprs));
  ASSERT_OK(coord->Wait());
  const TUniqueId& qid = schedule.query_id();
  cluster_->ForgetQuery(qid);
  struct Values {
    int64_t rows;
    double ratio;
    int64_t child_bytes;  // -1: no child node
  };
  auto report = [&](int n, const Values& v) {
    ObjectPool pool;
    RuntimeProfile profile(&pool, "Instance");
    profile.AddCounter("Rows", TCounterType::UNIT)->Set(v.rows);
    profile.AddCounter("Ratio", TCounterType::DOUBLE_VALUE)->Set(v.ratio);
    if (v.child_bytes >= 0) {
      RuntimeProfile* child = pool.Add(new RuntimeProfile(&pool, "EXCHANGE_NODE (id=3)"));
      child->AddCounter("Bytes", TCounterType::BYTES)->Set(v.child_bytes);
      profile.AddChild(child);
    }
    TReportExecStatusParams params =
        Report(coord->backend_exec_state(n), qid, n, Status::OK, false);
    profile.ToThrift(&params.profile);
    params.__isset.profile = true;
    return coord->UpdateFragmentExecStatus(params);
  };
  std::vector<RuntimeProfile*> children;
  coord->query_profile()->GetChildren(&children);
  RuntimeProfile* avg = nullptr;
  for (RuntimeProfile* child : children) {
    if (child->name() == "Averaged Fragment blocking") avg = child;
  }
  ASSERT_NE(nullptr, avg);
  auto child_bytes = [&]() -> int64_t {
    std::vector<RuntimeProfile*> nodes;
    avg->GetChildren(&nodes);
    if (nodes.size() != 1) return -static_cast<int64_t>(nodes.size()) - 1;
    RuntimeProfile::Counter* bytes = nodes[0]->GetCounter("Bytes");
    return bytes == nullptr ? -100 : bytes->value();
  };
  struct Step {
    int backend;
    Values values;
    int64_t avg_rows;
    double avg_ratio;
    int64_t avg_child_bytes;  // -1: no child in the average
  };
  const Step steps[] = {
      {1, {10, 1.0, -1}, 10, 1.0, -1},
      {2, {30, 2.0, -1}, 20, 1.5, -1},
      {1, {50, 3.0, -1}, 40, 2.5, -1},    // same shape: the new value
      {1, {20, 3.0, -1}, 25, 2.5, -1},    // a value going down
      {2, {30, 2.0, 8}, 25, 2.5, 8},      // a new node
      {2, {30, 2.0, 20}, 25, 2.5, 20},    // the new node's counter moves
      {1, {20, 0.5, 4}, 25, 1.25, 12},    // the other instance gains it
      {1, {0, 0.5, 0}, 15, 1.25, 10},
  };
  for (size_t i = 0; i < sizeof(steps) / sizeof(steps[0]); ++i) {
    const Step& step = steps[i];
    ASSERT_OK(report(step.backend, step.values));
    EXPECT_EQ(step.avg_rows, avg->GetCounter("Rows")->value()) << i;
    EXPECT_DOUBLE_EQ(step.avg_ratio, avg->GetCounter("Ratio")->double_value()) << i;
    if (step.avg_child_bytes < 0) {
      EXPECT_EQ(-1, child_bytes()) << i;  // no child
    } else {
      EXPECT_EQ(step.avg_child_bytes, child_bytes()) << i;
    }
  }
  control_.released = true;
  Finish(&coord, qid);
}

// The end-of-query report runs once: the end of the stream, then a Cancel,
// leave "#Hosts" and the row counts as they were; the summary is printed
// meanwhile from another thread (a TSan case).
TEST_F(CoordinatorTest, SummaryReportedOnce) {
  StartCluster(3);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    QuerySchedule schedule = RootOver(
        0x2200 + round,
        {Fragment("rows", Constants(10, 0, 50), TPartitionType::RANDOM, {0, 1, 2})});
    std::shared_ptr<Coordinator> coord = cluster_->NewCoordinator(schedule.query_id());
    std::vector<Expr*> exprs;
    ASSERT_OK(coord->Exec(schedule, &exprs));
    std::atomic<bool> stop{false};
    std::thread printer([&] {
      while (!stop) {
        std::string text = coord->PrintExecSummary();
        EXPECT_FALSE(text.empty());
        TExecSummary copy = coord->exec_summary();
        EXPECT_EQ(2u, copy.nodes.size());
      }
    });
    ASSERT_OK(coord->Wait());
    RowBatch* batch = nullptr;
    do {
      ASSERT_OK(coord->GetNext(&batch, coord->runtime_state()));
    } while (batch != nullptr);
    std::string first = coord->PrintExecSummary();
    TExecSummary summary = coord->exec_summary();
    coord->Cancel();
    stop = true;
    printer.join();
    EXPECT_EQ(first, coord->PrintExecSummary());
    ASSERT_EQ(2u, summary.nodes.size());
    // The root's exchange ran here once; the union in three instances.
    EXPECT_EQ(1u, summary.nodes[0].exec_stats.size());
    EXPECT_EQ(3u, summary.nodes[1].exec_stats.size());
    EXPECT_EQ(50, summary.nodes[0].exec_stats[0].cardinality);
    EXPECT_EQ(1u, coord->exec_summary().nodes[0].exec_stats.size());
    Finish(&coord, schedule.query_id());
  }
}

}  // namespace
}  // namespace orvex
