// Copyright (c) the Orvex developers.
//
// The internal service of a running server object (CreateOrvexServer with
// the C++ planner, no JVM), called by Thrift clients on loopback: its
// answers, hostile requests, and 64 threads opening and dropping Quendle
// connections while others start, cancel and feed fragment instances.
// Servers serve until the program ends, so main ends it with _exit.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>
#include <thrift/transport/TSocket.h>

#include "exec/testutil/fragment-harness.h"
#include "exec/testutil/plan-builder.h"
#include "exec/testutil/plan-runner.h"
#include "rpc/rpc-test-util.h"
#include "rpc/thrift-client.h"
#include "rpc/thrift-server.h"
#include "runtime/client-cache.h"
#include "runtime/exec-env.h"
#include "runtime/tmp-file-mgr.h"
#include "service/backend-service.h"
#include "service/fake-frontend.h"
#include "service/orvex-server.h"
#include "service/testutil/server-test-util.h"
#include "util/log-capture.h"
#include "util/orvexd-metrics.h"
#include "util/scoped-temp-dir.h"

DECLARE_string(scratch_dirs);
DECLARE_bool(log_query_to_file);
DECLARE_int32(status_report_interval);
DECLARE_int32(datastream_registration_wait_ms);
DECLARE_int32(log_mem_usage_interval);

namespace orvex {
namespace {

const int SOURCE_NODE = 1;

class InternalServiceTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    InitFragmentTestProcess();
    InitRpcTestEnvironment();
    static ScopedTempDir* scratch = ScopedTempDir::UntilExit();
    FLAGS_scratch_dirs = scratch->path();
    FLAGS_log_query_to_file = false;
    // A batch for a receiver that never registers is refused after this.
    FLAGS_datastream_registration_wait_ms = 200;
    // Before any server thread logs: a capture sets the verbose level.
    log_ = new LogCapture();
    env_ = ExecEnv::CreateForTests().release();
    env_->SetFrontendForTests(std::unique_ptr<Frontend>(new FakeFrontend()));
    TmpFileMgr::ResetForTests();
    int quendle_port = 0, be_port = 0;
    ::close(ListenOnFreePort(&quendle_port));
    ::close(ListenOnFreePort(&be_port));
    ThriftServer* quendle = nullptr;
    ThriftServer* be = nullptr;
    ASSERT_TRUE(CreateOrvexServer(env_, quendle_port, 0, be_port, &quendle, nullptr, &be,
                                  &server_)
                    .ok());
    ASSERT_TRUE(be->Start().ok());
    be_server_ = be;
    ASSERT_TRUE(quendle->Start().ok());
    quendle_port_ = quendle->port();
    address_.hostname = "127.0.0.1";
    address_.port = be->port();
  }

  // The backend port's connection threads are joined only when its loop
  // stops (the Quendle port's pool serves until the program ends).
  static void TearDownTestSuite() {
    if (be_server_ != nullptr) be_server_->StopForTesting();
  }

  void SetUp() override {
    tuple_ = builder_.AddTuple({ColumnType(TYPE_BIGINT)});
    server_->backend_service()->set_sink_factory_for_testing(RecordingSink::Factory(&record_));
  }

  void TearDown() override { server_->backend_service()->CancelAllAndWait(); }

  TExecPlanFragmentParams Request(const TPlan& plan, int64_t query_hi, int64_t instance_lo) {
    return RemoteFragmentRequest(plan, builder_.descriptor_table(), address_, query_hi,
                                 instance_lo);
  }

  TPlan BlockingPlan() {
    sources_.AddNode(SOURCE_NODE, [this](ObjectPool* pool, const TPlanNode& tnode,
                                         const DescriptorTbl& descs) -> ExecNode* {
      return new BlockingSourceNode(pool, tnode, descs, &control_);
    });
    return PlanBuilder::Flatten(PlanBuilder::Source(SOURCE_NODE, tuple_));
  }

  // One call on a fresh connection of the control calls' cache.
  template <typename Call>
  static Status WithClient(const Call& call) {
    Status status;
    ClientConnection<OrvexInternalServiceClient> client(env_->orvexd_client_cache(), address_,
                                                        &status);
    if (!status.ok()) return status;
    try {
      return call(client);
    } catch (const apache::thrift::TException& e) {
      client.Discard();
      return Status(e.what(), true);
    }
  }

  static Status Exec(const TExecPlanFragmentParams& request) {
    return WithClient([&](ClientConnection<OrvexInternalServiceClient>& c) {
      TExecPlanFragmentResult result;
      c->ExecPlanFragment(result, request);
      return Status(result.status);
    });
  }

  static Status Cancel(const TUniqueId& id) {
    return WithClient([&](ClientConnection<OrvexInternalServiceClient>& c) {
      TCancelPlanFragmentParams params;
      params.__set_fragment_instance_id(id);
      TCancelPlanFragmentResult result;
      c->CancelPlanFragment(result, params);
      return Status(result.status);
    });
  }

  static Status Transmit(const TTransmitDataParams& params) {
    return WithClient([&](ClientConnection<OrvexInternalServiceClient>& c) {
      TTransmitDataResult result;
      c->TransmitData(result, params);
      return Status(result.status);
    });
  }

  static Status Report(const TReportExecStatusParams& params) {
    return WithClient([&](ClientConnection<OrvexInternalServiceClient>& c) {
      TReportExecStatusResult result;
      c->ReportExecStatus(result, params);
      return Status(result.status);
    });
  }

  bool AwaitNoInstances(int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (server_->backend_service()->NumFragmentInstances() > 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  static ExecEnv* env_;
  static LogCapture* log_;
  static OrvexServer* server_;
  static TNetworkAddress address_;
  static int quendle_port_;
  static ThriftServer* be_server_;
  PlanBuilder builder_;
  int tuple_ = 0;
  FragmentSources sources_;
  BlockingSourceNode::Control control_;
  SinkRecord record_;
};

ExecEnv* InternalServiceTest::env_ = nullptr;
LogCapture* InternalServiceTest::log_ = nullptr;
OrvexServer* InternalServiceTest::server_ = nullptr;
TNetworkAddress InternalServiceTest::address_;
int InternalServiceTest::quendle_port_ = 0;
ThriftServer* InternalServiceTest::be_server_ = nullptr;

TEST_F(InternalServiceTest, Answers) {
  TExecPlanFragmentParams request = Request(BlockingPlan(), 0x10, 1);
  TExecPlanFragmentParams no_sink = request;
  no_sink.fragment.__isset.output_sink = false;
  EXPECT_EQ("missing sink in plan fragment", Exec(no_sink).GetErrorMsg());
  EXPECT_EQ(0, server_->backend_service()->NumFragmentInstances());

  ASSERT_TRUE(Exec(request).ok());
  Status again = Exec(request);
  EXPECT_FALSE(again.ok());
  EXPECT_NE(std::string::npos, again.GetErrorMsg().find("10:1")) << again.GetErrorMsg();
  EXPECT_EQ(1, server_->backend_service()->NumFragmentInstances());
  const TUniqueId& id = request.fragment_instance_ctx.fragment_instance_id;
  EXPECT_TRUE(Cancel(id).ok());
  // A second cancel races with the instance's end: OK while it has recorded
  // no error, its first error (CANCELLED) once it has, unknown once it is
  // gone; never a second cancellation.
  Status second = Cancel(id);
  EXPECT_TRUE(second.ok() || second.IsCancelled() ||
              second.GetErrorMsg() == "unknown fragment id: 10:1")
      << second.GetErrorMsg();
  ASSERT_TRUE(AwaitNoInstances(30000));
  EXPECT_EQ("unknown fragment id: 10:1", Cancel(id).GetErrorMsg());

  // A report for a query nobody coordinates here: the unknown-query text.
  TReportExecStatusParams report;
  report.__set_query_id(request.fragment_instance_ctx.query_ctx.query_id);
  report.__set_backend_num(3);
  report.__set_fragment_instance_id(id);
  report.__set_done(false);
  EXPECT_EQ(
      "ReportExecStatus(): Received report for unknown query ID (probably closed or "
      "cancelled). (query_id: 10:0, backend: 3, instance: 10:1 done: false)",
      Report(report).GetErrorMsg());

  // Row batches for a receiver that never registered are refused; the
  // connection stays usable.
  TTransmitDataParams data;
  data.__set_dest_fragment_instance_id(id);
  data.__set_dest_node_id(9);
  data.__set_sender_id(0);
  data.__set_eos(true);
  EXPECT_FALSE(Transmit(data).ok());
}

// Requests a coordinator would never send: errors only, the service keeps
// serving and nothing stays registered.
TEST_F(InternalServiceTest, HostileRequests) {
  TExecPlanFragmentParams good = Request(BlockingPlan(), 0x20, 1);
  std::vector<TExecPlanFragmentParams> bad;
  {
    TExecPlanFragmentParams r = good;
    r.fragment.plan.nodes.clear();
    bad.push_back(r);
  }
  {
    TExecPlanFragmentParams r = good;
    r.desc_tbl.tupleDescriptors.clear();
    bad.push_back(r);
  }
  {
    TExecPlanFragmentParams r = good;
    r.fragment.plan.nodes[0].row_tuples = {12345};
    bad.push_back(r);
  }
  {
    TExecPlanFragmentParams r = good;
    TPlanFragmentDestination dest;
    dest.fragment_instance_id.hi = 1;
    dest.server.hostname = "no-such-host.invalid";
    dest.server.port = 1;
    r.params.destinations = {dest};
    r.params.__set_sender_id(-7);
    bad.push_back(r);
  }
  int64_t lo = 100;
  for (TExecPlanFragmentParams& r : bad) {
    r.fragment_instance_ctx.fragment_instance_id.lo = lo++;
    Status status = Exec(r);
    if (status.ok()) Cancel(r.fragment_instance_ctx.fragment_instance_id).IgnoreError();
  }
  ASSERT_TRUE(AwaitNoInstances(30000));

  TTransmitDataParams data;
  data.__set_dest_fragment_instance_id(good.fragment_instance_ctx.fragment_instance_id);
  data.__set_dest_node_id(9);
  data.__set_sender_id(1 << 30);
  data.row_batch.num_rows = 5;
  data.row_batch.tuple_data = "\x01\x02";
  data.row_batch.tuple_offsets = {0, 99999, -5};
  data.__isset.row_batch = true;
  EXPECT_FALSE(Transmit(data).ok());

  TReportExecStatusParams report;
  report.__set_backend_num(-1);
  report.__set_done(true);
  EXPECT_FALSE(Report(report).ok());

  // Still serving.
  ASSERT_TRUE(Exec(good).ok());
  EXPECT_TRUE(Cancel(good.fragment_instance_ctx.fragment_instance_id).ok());
  ASSERT_TRUE(AwaitNoInstances(30000));
}

// Arbitrary bytes after a valid call header of each of the four calls, on
// raw connections: the daemon answers or drops the connection and serves on.
TEST_F(InternalServiceTest, DamagedCalls) {
  const char* methods[] = {"ExecPlanFragment", "ReportExecStatus", "CancelPlanFragment",
                           "TransmitData"};
  std::mt19937 rng(11);
  for (int round = 0; round < 200; ++round) {
    std::string bytes = CallHead(methods[round % 4]);
    int n = static_cast<int>(rng() % 200);
    for (int i = 0; i < n; ++i) bytes.push_back(static_cast<char>(rng()));
    try {
      apache::thrift::transport::TSocket socket("127.0.0.1", address_.port);
      socket.setRecvTimeout(2000);
      socket.open();
      socket.write(reinterpret_cast<const uint8_t*>(bytes.data()),
                   static_cast<uint32_t>(bytes.size()));
      socket.close();
    } catch (const std::exception&) {
    }
  }
  ASSERT_TRUE(AwaitNoInstances(30000));
  TExecPlanFragmentParams good = Request(BlockingPlan(), 0x40, 1);
  ASSERT_TRUE(Exec(good).ok());
  EXPECT_TRUE(Cancel(good.fragment_instance_ctx.fragment_instance_id).ok());
  ASSERT_TRUE(AwaitNoInstances(30000));
}

// With --log_mem_usage_interval 1 every instance logs the allocator's
// statistics at its end (this program may run on an allocator without
// them: then that is said); with 0 none does.
TEST_F(InternalServiceTest, MemoryUsageLoggedPerInstance) {
  const int saved_interval = FLAGS_log_mem_usage_interval;
  auto count = [](size_t from) {
    int n = 0;
    std::vector<std::string> lines = log_->lines();
    for (size_t i = from; i < lines.size(); ++i) {
      const std::string& line = lines[i];
      if (line.find("MALLOC") != std::string::npos ||
          line.find("Memory usage: the allocator gives no statistics") != std::string::npos) {
        ++n;
      }
    }
    return n;
  };
  for (int interval : {1, 0}) {
    FLAGS_log_mem_usage_interval = interval;
    const size_t from = log_->lines().size();
    int64_t before = OrvexdMetrics::ORVEX_SERVER_NUM_FRAGMENTS->value();
    for (int i = 0; i < 3; ++i) {
      TExecPlanFragmentParams r = Request(BlockingPlan(), 0x50 + interval, i + 1);
      ASSERT_TRUE(Exec(r).ok());
      ASSERT_TRUE(Cancel(r.fragment_instance_ctx.fragment_instance_id).ok());
      ASSERT_TRUE(AwaitNoInstances(30000));
      server_->backend_service()->WaitForAllInstances();
    }
    EXPECT_EQ(before + 3, OrvexdMetrics::ORVEX_SERVER_NUM_FRAGMENTS->value());
    EXPECT_EQ(interval == 1 ? 3 : 0, count(from));
  }
  FLAGS_log_mem_usage_interval = saved_interval;
}

// 64 threads: Quendle connections opened and dropped while instances are
// started, cancelled and fed. Every session and instance is gone at the end
// and the gauges are back to 0.
TEST_F(InternalServiceTest, ConnectionsAndInstancesConcurrently) {
  TPlan plan = BlockingPlan();
  std::atomic<int> started{0};
  std::atomic<int64_t> next_lo{1};
  std::vector<std::thread> threads;
  for (int t = 0; t < 64; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      for (int i = 0; i < 8; ++i) {
        if (t % 4 != 0) {
          try {
            apache::thrift::transport::TSocket socket("127.0.0.1", quendle_port_);
            socket.open();
            if (rng() % 2 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 3));
            socket.close();
          } catch (const std::exception&) {
          }
          continue;
        }
        TExecPlanFragmentParams r = Request(plan, 0x30, next_lo++);
        if (Exec(r).ok()) ++started;
        TTransmitDataParams data;
        data.__set_dest_fragment_instance_id(r.fragment_instance_ctx.fragment_instance_id);
        data.__set_dest_node_id(3);
        data.__set_sender_id(0);
        data.__set_eos(true);
        Transmit(data).IgnoreError();
        Cancel(r.fragment_instance_ctx.fragment_instance_id).IgnoreError();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_GT(started.load(), 0);
  ASSERT_TRUE(AwaitNoInstances(60000));
  server_->backend_service()->WaitForAllInstances();
  for (int i = 0; i < 2000 && server_->NumSessionsForTesting() > 0; ++i) usleep(5000);
  EXPECT_EQ(0u, server_->NumSessionsForTesting());
  EXPECT_EQ(0u, server_->NumConnectionsForTesting());
  EXPECT_EQ(0, OrvexdMetrics::ORVEX_SERVER_NUM_OPEN_QUENDLE_SESSIONS->value());
  EXPECT_EQ(0, OrvexdMetrics::ORVEX_SERVER_NUM_OPEN_HS2_SESSIONS->value());
  EXPECT_EQ(0, server_->backend_service()->NumFragmentInstances());
}

}  // namespace
}  // namespace orvex

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  gflags::ParseCommandLineFlags(&argc, &argv, true);
  orvex::RunAllTestsThenExit();
}
