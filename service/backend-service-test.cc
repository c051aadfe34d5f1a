// Copyright (c) the Orvex developers.
//
// The backend side of the internal service over loopback, with the backend
// acting as its own coordinator's daemon: starts refused without a trace,
// an instance id started once, reports routed by query id (and refused
// reports ending the instance), cancellation of known and unknown ids.

#include "service/backend-service.h"

#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "exec/testutil/fragment-harness.h"
#include "exec/testutil/plan-builder.h"
#include "exec/testutil/plan-runner.h"
#include "exec/testutil/stream-backend.h"
#include "rpc/rpc-test-util.h"
#include "rpc/thrift-server.h"
#include "runtime/client-cache.h"
#include "runtime/exec-env.h"
#include "runtime/plan-fragment-executor.h"
#include "service/fragment-exec-state.h"
#include "util/debug-util.h"
#include "util/log-capture.h"

DECLARE_int32(status_report_interval);
DECLARE_int32(backend_client_connect_timeout_ms);
DECLARE_int32(backend_client_rpc_timeout_ms);

namespace orvex {
namespace {

const int SOURCE_NODE = 1;

class BackendServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitFragmentTestProcess();
    InitRpcTestEnvironment();
    // Request-pool trackers live as long as the process and hang below the
    // first environment's process tracker, so every test uses that one.
    static ExecEnv* env = ExecEnv::CreateForTests().release();
    env_ = env;
    service_ = std::make_shared<BackendService>(env_);
    service_->set_sink_factory_for_testing(RecordingSink::Factory(&sink_record_));
    processor_ = std::make_shared<FaultInjectingProcessor>(service_);
    server_.reset(new ThriftServer("backend", processor_, 0));
    ASSERT_TRUE(server_->Start().ok());
    address_.hostname = "127.0.0.1";
    address_.port = server_->port();
    tuple_ = builder_.AddTuple({ColumnType(TYPE_BIGINT)});
  }

  void TearDown() override {
    service_->CancelAllAndWait();
    server_->StopForTesting();
  }

  // One instance of a fragment of 'plan' whose rows go to a recording sink;
  // reports go to this backend.
  TExecPlanFragmentParams Request(const TPlan& plan, int64_t query_hi, int64_t instance_lo) {
    return RemoteFragmentRequest(plan, builder_.descriptor_table(), address_, query_hi,
                                 instance_lo);
  }

  // Rows 0 .. n - 1.
  TPlan ConstantsPlan(int n) {
    PlanNodeSpec u = PlanBuilder::Node(TPlanNodeType::UNION_NODE, SOURCE_NODE, {tuple_});
    TUnionNode node;
    node.tuple_id = tuple_;
    for (int i = 0; i < n; ++i) {
      node.const_expr_lists.push_back({ExprBuilder::IntLiteral(TYPE_BIGINT, i)});
    }
    u.tnode.__set_union_node(node);
    return PlanBuilder::Flatten(u);
  }

  // A leaf that waits until the instance is cancelled.
  TPlan BlockingPlan() {
    sources_.AddNode(SOURCE_NODE, [this](ObjectPool* pool, const TPlanNode& tnode,
                                         const DescriptorTbl& descs) -> ExecNode* {
      return new BlockingSourceNode(pool, tnode, descs, &control_);
    });
    return PlanBuilder::Flatten(PlanBuilder::Source(SOURCE_NODE, tuple_));
  }

  Status CallExec(const TExecPlanFragmentParams& request) {
    Status status;
    ClientConnection<OrvexInternalServiceClient> client(env_->orvexd_client_cache(), address_,
                                                        &status);
    if (!status.ok()) return status;
    TExecPlanFragmentResult result;
    client->ExecPlanFragment(result, request);
    return Status(result.status);
  }

  Status CallCancel(const TUniqueId& instance_id) {
    Status status;
    ClientConnection<OrvexInternalServiceClient> client(env_->orvexd_client_cache(), address_,
                                                        &status);
    if (!status.ok()) return status;
    TCancelPlanFragmentParams params;
    params.__set_protocol_version(OrvexInternalServiceVersion::V1);
    params.__set_fragment_instance_id(instance_id);
    TCancelPlanFragmentResult result;
    client->CancelPlanFragment(result, params);
    return Status(result.status);
  }

  bool AwaitNoInstances(int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (service_->NumFragmentInstances() > 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // Records the reports of one query and answers them with 'answer'.
  struct Reports {
    std::mutex lock;
    std::vector<TReportExecStatusParams> received;
    Status answer;
    int num_done() {
      std::lock_guard<std::mutex> l(lock);
      int n = 0;
      for (const auto& r : received) n += r.done ? 1 : 0;
      return n;
    }
  };

  void Route(int64_t query_hi, Reports* reports) {
    TUniqueId query_id;
    query_id.hi = query_hi;
    query_id.lo = 0;
    service_->RegisterQuery(query_id, [reports](const TReportExecStatusParams& params) {
      std::lock_guard<std::mutex> l(reports->lock);
      reports->received.push_back(params);
      return reports->answer;
    });
  }

  PlanBuilder builder_;
  int tuple_ = 0;
  FragmentSources sources_;
  BlockingSourceNode::Control control_;
  SinkRecord sink_record_;
  ExecEnv* env_ = nullptr;
  std::shared_ptr<BackendService> service_;
  std::shared_ptr<FaultInjectingProcessor> processor_;
  std::unique_ptr<ThriftServer> server_;
  TNetworkAddress address_;
};

// Refused starts leave nothing registered and no thread behind.
TEST_F(BackendServiceTest, RefusedStartsLeaveNothing) {
  struct Case {
    const char* name;
    std::function<void(TExecPlanFragmentParams*)> change;
    std::string error;
  };
  std::vector<Case> cases = {
      {"no sink", [](TExecPlanFragmentParams* r) { r->fragment.__isset.output_sink = false; },
       "missing sink in plan fragment"},
      {"prepare fails",
       [](TExecPlanFragmentParams* r) {
         r->fragment_instance_ctx.query_ctx.request.query_options.__set_batch_size(
             PlanFragmentExecutor::MAX_BATCH_SIZE + 1);
       },
       ""},
  };
  int64_t lo = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TExecPlanFragmentParams request = Request(ConstantsPlan(3), 0x100, lo++);
    c.change(&request);
    Status status = CallExec(request);
    ASSERT_FALSE(status.ok());
    if (!c.error.empty()) {
      EXPECT_EQ(c.error, status.GetErrorMsg());
    }
    EXPECT_EQ(0, service_->NumFragmentInstances());
  }
  service_->WaitForAllInstances();
}

// A second start of one instance id, while it runs or after it finished
// (a start retried after its reply was lost), is refused: one thread, one
// record.
TEST_F(BackendServiceTest, InstanceIdStartedOnce) {
  Reports reports;
  Route(0x200, &reports);
  TExecPlanFragmentParams request = Request(BlockingPlan(), 0x200, 1);
  ASSERT_TRUE(CallExec(request).ok());
  EXPECT_EQ(1, service_->NumFragmentInstances());
  Status again = CallExec(request);
  EXPECT_FALSE(again.ok());
  EXPECT_NE(std::string::npos, again.GetErrorMsg().find("already started"));
  EXPECT_EQ(1, service_->NumFragmentInstances());

  // Cancel twice: the second answers OK, the instance's recorded CANCELLED
  // (once its executor reported it) or, once it ended, the unknown id; the
  // instance ends and reports its end once.
  const TUniqueId& id = request.fragment_instance_ctx.fragment_instance_id;
  EXPECT_TRUE(CallCancel(id).ok());
  Status second = CallCancel(id);
  EXPECT_TRUE(second.ok() || second.IsCancelled() ||
              second.GetErrorMsg().find("unknown fragment id") != std::string::npos)
      << second.GetErrorMsg();
  ASSERT_TRUE(AwaitNoInstances(30000));
  service_->WaitForAllInstances();
  EXPECT_EQ(1, reports.num_done());
  {
    std::lock_guard<std::mutex> l(reports.lock);
    EXPECT_EQ(TStatusCode::CANCELLED, reports.received.back().status.status_code);
  }
  Status after = CallExec(request);
  EXPECT_FALSE(after.ok());
  EXPECT_EQ(0, service_->NumFragmentInstances());
}

// The daemon's processor moves the decoded request into the instance
// instead of copying it. Each call goes once to a server with the generated
// processor and once to one with the daemon's: the answers are the same
// (including the refusals), the instances run to the same rows from the
// moved request (ASan: nothing read after the call's copy was dropped), and
// the calls the processor passes on reach the handler.
TEST_F(BackendServiceTest, OwningProcessorServesAsTheGeneratedOne) {
  auto owning = std::make_shared<BackendServiceProcessor>(service_, service_.get());
  ThriftServer owning_server("backend-owning", owning, 0);
  ASSERT_TRUE(owning_server.Start().ok());
  TNetworkAddress generated = address_;
  TNetworkAddress daemon = address_;
  daemon.port = owning_server.port();
  Reports reports;
  Route(0x900, &reports);

  struct Case {
    const char* name;
    std::function<void(TExecPlanFragmentParams*)> change;
    bool ok;
  };
  std::vector<Case> cases = {
      {"runs", [](TExecPlanFragmentParams*) {}, true},
      {"no sink", [](TExecPlanFragmentParams* r) { r->fragment.__isset.output_sink = false; },
       false},
      {"prepare fails",
       [](TExecPlanFragmentParams* r) {
         r->fragment_instance_ctx.query_ctx.request.query_options.__set_batch_size(
             PlanFragmentExecutor::MAX_BATCH_SIZE + 1);
       },
       false},
  };
  int64_t lo = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Status> answers;
    std::vector<std::vector<std::string>> rows;
    for (const TNetworkAddress& to : {generated, daemon}) {
      sink_record_.batches.clear();
      sink_record_.eos.clear();
      TExecPlanFragmentParams request = Request(ConstantsPlan(50), 0x900, lo++);
      c.change(&request);
      address_ = to;
      answers.push_back(CallExec(request));
      // A repeated start of a started id is refused alike.
      if (c.ok) {
        Status again = CallExec(request);
        EXPECT_NE(std::string::npos, again.GetErrorMsg().find("already started"))
            << again.GetErrorMsg();
      }
      ASSERT_TRUE(AwaitNoInstances(30000));
      service_->WaitForAllInstances();
      rows.push_back(sink_record_.AllRows());
      if (c.ok) {
        // The instance ran as the request named it.
        std::lock_guard<std::mutex> l(reports.lock);
        ASSERT_FALSE(reports.received.empty());
        const TReportExecStatusParams& last = reports.received.back();
        EXPECT_TRUE(last.done);
        EXPECT_EQ(request.fragment_instance_ctx.fragment_instance_id,
                  last.fragment_instance_id);
        EXPECT_EQ(request.fragment_instance_ctx.backend_num, last.backend_num);
      }
    }
    address_ = generated;
    EXPECT_EQ(c.ok, answers[0].ok()) << answers[0].GetErrorMsg();
    EXPECT_EQ(answers[0].code(), answers[1].code());
    EXPECT_EQ(answers[0].GetErrorMsg(), answers[1].GetErrorMsg());
    EXPECT_EQ(rows[0], rows[1]);
    if (c.ok) {
      EXPECT_EQ(50u, rows[1].size());
    }
  }
  EXPECT_EQ(2, reports.num_done());

  // The other calls go to the handler.
  address_ = daemon;
  TUniqueId unknown;
  unknown.hi = 0x901;
  unknown.lo = 7;
  Status cancel = CallCancel(unknown);
  address_ = generated;
  EXPECT_EQ("unknown fragment id: 901:7", cancel.GetErrorMsg());
  owning_server.StopForTesting();
}

TEST_F(BackendServiceTest, CancelOfUnknownInstance) {
  TUniqueId id;
  id.hi = 0x2a;
  id.lo = 7;
  Status status = CallCancel(id);
  EXPECT_EQ("unknown fragment id: 2a:7", status.GetErrorMsg());
  TUniqueId zero;
  EXPECT_EQ("unknown fragment id: 0:0", CallCancel(zero).GetErrorMsg());
}

// Reports reach the handler of their query; a query nobody registered gets
// the unknown-query text with the report's four values.
TEST_F(BackendServiceTest, ReportsRoutedByQueryId) {
  Reports reports;
  Route(0x300, &reports);
  TExecPlanFragmentParams request = Request(ConstantsPlan(100), 0x300, 4);
  ASSERT_TRUE(CallExec(request).ok());
  ASSERT_TRUE(AwaitNoInstances(30000));
  service_->WaitForAllInstances();
  ASSERT_EQ(1, reports.num_done());
  {
    std::lock_guard<std::mutex> l(reports.lock);
    const TReportExecStatusParams& last = reports.received.back();
    EXPECT_EQ(4, last.backend_num);
    EXPECT_EQ(TStatusCode::OK, last.status.status_code);
    EXPECT_TRUE(last.__isset.profile);
    EXPECT_EQ(4, last.fragment_instance_id.lo);
  }

  TReportExecStatusParams stray;
  stray.__set_query_id(request.fragment_instance_ctx.query_ctx.query_id);
  stray.query_id.hi = 0x301;
  stray.__set_backend_num(2);
  stray.__set_fragment_instance_id(request.fragment_instance_ctx.fragment_instance_id);
  stray.__set_done(true);
  TReportExecStatusResult result;
  service_->ReportExecStatus(result, stray);
  EXPECT_EQ(TStatusCode::INTERNAL_ERROR, result.status.status_code);
  ASSERT_EQ(1u, result.status.error_msgs.size());
  EXPECT_EQ(
      "ReportExecStatus(): Received report for unknown query ID (probably closed or "
      "cancelled). (query_id: 301:0, backend: 2, instance: 300:4 done: true)",
      result.status.error_msgs[0]);
}

// An instance whose report the coordinator refuses (the query failed, or
// its CancelPlanFragment was lost) cancels itself; an instance of a query
// its coordinator's daemon does not know does the same.
TEST_F(BackendServiceTest, RefusedReportCancelsTheInstance) {
  int32_t old_interval = FLAGS_status_report_interval;
  FLAGS_status_report_interval = 1;
  Reports refused;
  refused.answer = Status::CANCELLED;
  Route(0x400, &refused);
  ASSERT_TRUE(CallExec(Request(BlockingPlan(), 0x400, 1)).ok());
  // No handler at all for this one.
  ASSERT_TRUE(CallExec(Request(BlockingPlan(), 0x401, 1)).ok());
  EXPECT_TRUE(AwaitNoInstances(30000));
  service_->WaitForAllInstances();
  FLAGS_status_report_interval = old_interval;
  EXPECT_GE(refused.num_done(), 1);
}

// The test switch sends every done report twice.
TEST_F(BackendServiceTest, DoneReportsSentTwice) {
  service_->set_send_done_reports_twice(true);
  Reports reports;
  Route(0x500, &reports);
  ASSERT_TRUE(CallExec(Request(ConstantsPlan(10), 0x500, 1)).ok());
  ASSERT_TRUE(AwaitNoInstances(30000));
  service_->WaitForAllInstances();
  EXPECT_EQ(2, reports.num_done());
  EXPECT_EQ(10u, sink_record_.AllRows().size());
}

// A final report always carries the insert status, empty when nothing was
// written; periodic reports never do.
TEST_F(BackendServiceTest, InsertStatusOnlyInTheFinalReport) {
  gflags::FlagSaver saver;
  FLAGS_status_report_interval = 1;
  Reports reports;
  Route(0x600, &reports);
  TExecPlanFragmentParams request = Request(BlockingPlan(), 0x600, 1);
  ASSERT_TRUE(CallExec(request).ok());
  for (int i = 0; i < 1000; ++i) {
    {
      std::lock_guard<std::mutex> l(reports.lock);
      if (!reports.received.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(CallCancel(request.fragment_instance_ctx.fragment_instance_id).ok());
  ASSERT_TRUE(AwaitNoInstances(30000));
  service_->WaitForAllInstances();
  std::lock_guard<std::mutex> l(reports.lock);
  ASSERT_GE(reports.received.size(), 2u);
  for (const TReportExecStatusParams& r : reports.received) {
    if (!r.done) {
      EXPECT_FALSE(r.__isset.insert_exec_status);
      continue;
    }
    EXPECT_TRUE(r.__isset.insert_exec_status);
    EXPECT_TRUE(r.insert_exec_status.files_to_move.empty());
    EXPECT_FALSE(r.insert_exec_status.__isset.per_partition_status);
  }
  EXPECT_TRUE(reports.received.back().done);
}

// A report whose first call loses its connection is reopened and sent
// again: the instance keeps running.
TEST_F(BackendServiceTest, LostReportConnectionIsReopened) {
  gflags::FlagSaver saver;
  FLAGS_status_report_interval = 1;
  Reports reports;
  Route(0x700, &reports);
  processor_->SetFault("ReportExecStatus", 0, CallFault::REQUEST_NOT_DELIVERED);
  TExecPlanFragmentParams request = Request(BlockingPlan(), 0x700, 1);
  ASSERT_TRUE(CallExec(request).ok());
  for (int i = 0; i < 1000; ++i) {
    {
      std::lock_guard<std::mutex> l(reports.lock);
      if (reports.received.size() >= 2) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(1, service_->NumFragmentInstances());
  std::shared_ptr<FragmentExecState> state =
      service_->GetFragmentExecState(request.fragment_instance_ctx.fragment_instance_id);
  ASSERT_NE(nullptr, state);
  EXPECT_TRUE(state->status().ok());
  ASSERT_TRUE(CallCancel(request.fragment_instance_ctx.fragment_instance_id).ok());
  ASSERT_TRUE(AwaitNoInstances(30000));
  service_->WaitForAllInstances();
  EXPECT_GE(reports.num_done(), 1);
}

// A coordinator that cannot be reached at all: the instance cancels itself
// at its first periodic report, and its lost final report, tried again
// within the control calls' time-outs, is logged.
TEST_F(BackendServiceTest, UnreachableCoordinator) {
  gflags::FlagSaver saver;
  FLAGS_status_report_interval = 1;
  FLAGS_backend_client_connect_timeout_ms = 200;
  FLAGS_backend_client_rpc_timeout_ms = 800;
  int port = 0;
  ::close(ListenOnFreePort(&port));
  TExecPlanFragmentParams request = Request(BlockingPlan(), 0x800, 1);
  request.fragment_instance_ctx.query_ctx.coord_address.port = port;
  LogCapture log;
  ASSERT_TRUE(CallExec(request).ok());
  ASSERT_TRUE(AwaitNoInstances(60000));
  service_->WaitForAllInstances();
  bool lost = false;
  for (const std::string& line : log.lines()) {
    if (line.find("The final report of query 800:0 instance 800:1") != std::string::npos &&
        line.find("was lost: couldn't get a client for 127.0.0.1:" + std::to_string(port)) !=
            std::string::npos) {
      lost = true;
    }
  }
  EXPECT_TRUE(lost);
}

}  // namespace
}  // namespace orvex
