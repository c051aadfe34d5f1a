// Copyright (c) the Orvex developers.
//
// A query over 3 backend processes and a driver process (the coordinator's
// daemon), all orvex-fragment-process on loopback, with faults injected into
// the backends: a backend killed or stopped mid-query, lost replies of every
// internal-service call, done reports sent twice. Each case ends with the
// PostgreSQL result or a clean error within a bound set by the time-outs;
// no process aborts; every surviving backend holds nothing at its clean
// stop. One case runs its statement through a server object of the test
// process (the daemon's side of a lost backend) instead of the driver.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "exec/testutil/agg-builder.h"
#include "exec/testutil/child-files.h"
#include "exec/testutil/plan-builder.h"
#include "exec/testutil/plan-runner.h"
#include "exec/testutil/postgres-compare.h"
#include "rpc/thrift-util.h"
#include "scheduling/query-schedule.h"
#include "runtime/coordinator.h"
#include "runtime/exec-env.h"
#include "runtime/tmp-file-mgr.h"
#include "service/fake-frontend.h"
#include "service/orvex-server.h"
#include "service/query-exec-state.h"
#include "service/testutil/fixed-scheduler.h"
#include "service/testutil/in-process-cluster.h"
#include "service/testutil/query-builder.h"
#include "util/network-util.h"
#include "util/scoped-temp-dir.h"
#include "util/time.h"

extern char** environ;

DECLARE_string(scratch_dirs);
DECLARE_bool(log_query_to_file);
DECLARE_string(hostname);
DECLARE_int32(be_port);

namespace orvex {
namespace {

using namespace agg_builder;

const int kBackends = 3;
// The control calls' time-outs the processes run with.
const int kConnectTimeoutMs = 2000;
const int kRpcTimeoutMs = 10000;
// What a query may take beyond its work: two rounds of time-outs (a call
// and its repeat), the membership stand-in's 3 s, and a margin for a
// loaded machine (sanitized processes at a load of 40 took more than 30 s
// beyond the time-outs).
const int64_t kBoundMs = 2 * (kConnectTimeoutMs + kRpcTimeoutMs) + 3000 + 90000;

class ProcessClusterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    InitFragmentTestProcess();
    postgres_ = new PostgresComparison();
    start_error_ = postgres_->Start();
  }
  static void TearDownTestSuite() {
    delete postgres_;
    postgres_ = nullptr;
  }

  void SetUp() override {
    char tmpl[] = "/tmp/orvex-process-cluster-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir_ = tmpl;
  }

  void TearDown() override {
    for (pid_t pid : children_) {
      kill(pid, SIGCONT);
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    boost::filesystem::remove_all(dir_);
  }

  std::string Path(const std::string& name) { return dir_ + "/" + name; }

  pid_t Spawn(const std::string& name, const std::vector<std::string>& flags) {
    boost::filesystem::create_directories(Path(name + ".logs"));
    std::vector<std::string> args = {ORVEX_FRAGMENT_PROCESS,
                                     "--ready_file=" + Path(name + ".ready"),
                                     "--result_file=" + Path(name + ".result"),
                                     "--log_dir=" + Path(name + ".logs"),
                                     "--backend_client_connect_timeout_ms=" +
                                         std::to_string(kConnectTimeoutMs),
                                     "--backend_client_rpc_timeout_ms=" +
                                         std::to_string(kRpcTimeoutMs),
                                     "--status_report_interval=1"};
    args.insert(args.end(), flags.begin(), flags.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    pid_t pid;
    EXPECT_EQ(0, posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ));
    children_.push_back(pid);
    return pid;
  }

  std::string Await(const std::string& path, int64_t timeout_ms) {
    return AwaitFile(path, timeout_ms);
  }

  static std::map<std::string, std::string> Fields(const std::string& text) {
    return FileFields(text);
  }

  // Waits for 'pid' to exit; its exit code, or -1 (killed by a signal or
  // still running after 'timeout_ms').
  int Reap(pid_t pid, int64_t timeout_ms) {
    int64_t until = MonotonicMillis() + timeout_ms;
    while (MonotonicMillis() < until) {
      int status;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        children_.erase(std::find(children_.begin(), children_.end(), pid));
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      SleepForMs(10);
    }
    return -1;
  }

  // Starts the backends with 'flags[i]'; returns their addresses.
  std::vector<std::string> StartBackends(const std::vector<std::vector<std::string>>& flags) {
    std::vector<std::string> addresses;
    for (int i = 0; i < kBackends; ++i) {
      std::vector<std::string> f = {"--mode=backend"};
      if (i < static_cast<int>(flags.size())) f.insert(f.end(), flags[i].begin(), flags[i].end());
      backend_pids_.push_back(Spawn("backend" + std::to_string(i), f));
    }
    for (int i = 0; i < kBackends; ++i) {
      std::string port = Await(Path("backend" + std::to_string(i) + ".ready"), 60000);
      EXPECT_NE("", port) << "backend " << i << " did not start";
      if (!port.empty()) port.pop_back();
      addresses.push_back("127.0.0.1:" + port);
    }
    return addresses;
  }

  // 2,000 x 'right' rows of a cross join on every backend's first
  // instance... (constants come from the first instance only) hashed by
  // the left value into an aggregation on every backend, to the root.
  // With 'output_exprs' the root names its three columns, as a planner's
  // request for a daemon does.
  TQueryExecRequest AggregationQuery(int64_t query_hi, int right, std::string* hosts,
                                     bool output_exprs = false) {
    int a = b_.AddTuple({ColumnType(TYPE_BIGINT)});
    int c = b_.AddTuple({ColumnType(TYPE_BIGINT)});
    int agg = b_.AddTuple({ColumnType(TYPE_BIGINT), ColumnType(TYPE_BIGINT), ColumnType(TYPE_BIGINT)});
    auto constants = [&](int node_id, int tuple, const std::string& name, int n, int mod) {
      table_.reset(new TestTable(name, {{"c0", ColumnType(TYPE_BIGINT)}}));
      PlanNodeSpec u = PlanBuilder::Node(TPlanNodeType::UNION_NODE, node_id, {tuple});
      TUnionNode node;
      node.tuple_id = tuple;
      for (int64_t v = 0; v < n; ++v) {
        node.const_expr_lists.push_back({ExprBuilder::IntLiteral(TYPE_BIGINT, v % mod)});
        table_->AddRow({std::to_string(v % mod)});
      }
      u.tnode.__set_union_node(node);
      EXPECT_EQ("", postgres_->Load(*table_));
      return u;
    };
    PlanNodeSpec left = constants(20, a, "a", 2000, 700);
    PlanNodeSpec right_side = constants(21, c, "c", right, right);
    QueryBuilder q(QueryBuilder::QueryId(query_hi), b_.descriptor_table());
    FragmentSpec root;
    root.name = "root";
    root.root = PlanBuilder::Exchange(2, agg);
    root.partition = TPartitionType::UNPARTITIONED;
    if (output_exprs) root.output_exprs = {b_.SlotRef(agg, 0), b_.SlotRef(agg, 1), b_.SlotRef(agg, 2)};
    q.Add(root);
    PlanNodeSpec exchange = PlanBuilder::Node(TPlanNodeType::EXCHANGE_NODE, 3, {a, c});
    exchange.tnode.exchange_node.input_row_tuples = {a, c};
    exchange.tnode.__isset.exchange_node = true;
    FragmentSpec f1;
    f1.name = "agg";
    f1.root = AggNode(4, agg, {b_.SlotRef(a, 0)},
                      {AggExpr(CountStar(), {}), AggExpr(SumBigint(), {b_.SlotRef(c, 0)})}, false,
                      true, exchange);
    f1.partition = TPartitionType::HASH_PARTITIONED;
    f1.hosts = {0, 1, 2};
    q.Add(f1.SendTo(0, 2, TPartitionType::UNPARTITIONED));
    FragmentSpec f2;
    f2.name = "cross";
    f2.root = PlanBuilder::Node(TPlanNodeType::CROSS_JOIN_NODE, 10, {a, c});
    f2.root.Child(left).Child(right_side);
    f2.partition = TPartitionType::RANDOM;
    f2.hosts = {0, 1, 2};
    q.Add(f2.SendTo(1, 3, TPartitionType::HASH_PARTITIONED, {b_.SlotRef(a, 0)}));
    std::vector<TNetworkAddress> placeholders(kBackends);
    *hosts = "|0,1,2|0,1,2";
    return q.Build(placeholders, TNetworkAddress()).request();
  }

  pid_t StartDriver(const TQueryExecRequest& request, const std::string& hosts,
                    const std::vector<std::string>& backends,
                    const std::vector<std::string>& extra_flags = {}) {
    ThriftSerializer serializer(false);
    std::string bytes;
    EXPECT_TRUE(serializer.Serialize(request, &bytes).ok());
    {
      std::ofstream out(Path("query.request"), std::ios::binary | std::ios::trunc);
      out << bytes;
    }
    std::string list;
    for (const std::string& b : backends) list += (list.empty() ? "" : ",") + b;
    std::vector<std::string> flags = {"--mode=driver", "--request=" + Path("query.request"),
                                      "--backends=" + list, "--fragment_hosts=" + hosts,
                                      "--rows_file=" + Path("rows")};
    flags.insert(flags.end(), extra_flags.begin(), extra_flags.end());
    return Spawn("driver", flags);
  }

  std::vector<std::string> Rows() {
    std::vector<std::string> rows;
    std::ifstream in(Path("rows"));
    std::string line;
    while (std::getline(in, line)) rows.push_back(line);
    return rows;
  }

  // The driver's result within the bound, then a clean stop of every
  // backend that is still alive, each holding nothing.
  std::map<std::string, std::string> Finish(pid_t driver, int64_t work_ms,
                                            const std::vector<int>& dead = {}) {
    std::map<std::string, std::string> result =
        Fields(Await(Path("driver.result"), work_ms + kBoundMs));
    EXPECT_FALSE(result.empty()) << "the driver did not finish in time";
    EXPECT_EQ(0, Reap(driver, 30000)) << "the driver did not end cleanly";
    StopSurvivors(dead);
    return result;
  }

  // A clean stop of every backend not in 'dead', each holding nothing.
  void StopSurvivors(const std::vector<int>& dead) {
    for (int i = 0; i < kBackends; ++i) {
      if (std::find(dead.begin(), dead.end(), i) != dead.end()) continue;
      kill(backend_pids_[i], SIGTERM);
      EXPECT_EQ(0, Reap(backend_pids_[i], 60000)) << "backend " << i;
      std::map<std::string, std::string> held =
          Fields(Await(Path("backend" + std::to_string(i) + ".result"), 1000));
      EXPECT_EQ("0", held["instances"]) << "backend " << i;
      EXPECT_EQ("0", held["receivers"]) << "backend " << i;
      EXPECT_EQ("0", held["tracker"]) << "backend " << i;
    }
  }

  std::string CompareWithPostgres() {
    std::vector<ColumnType> types(3, ColumnType(TYPE_BIGINT));
    return postgres_->Compare("SELECT a.c0, count(*), sum(c.c0) FROM a CROSS JOIN c GROUP BY a.c0",
                              types, Rows());
  }

  static PostgresComparison* postgres_;
  static std::string start_error_;
  PlanBuilder b_;
  std::unique_ptr<TestTable> table_;
  std::string dir_;
  std::vector<pid_t> children_;
  std::vector<pid_t> backend_pids_;
};

PostgresComparison* ProcessClusterTest::postgres_ = nullptr;
std::string ProcessClusterTest::start_error_;

// The query end to end, and with faults that must not change its result:
// every done report sent twice and the first reply of each report lost;
// the first reply of every data call lost.
TEST_F(ProcessClusterTest, ResultsSurviveRepeatedReportsAndLostReplies) {
  ASSERT_EQ("", start_error_);
  struct Case {
    const char* name;
    std::vector<std::string> flags;
  };
  std::vector<Case> cases = {
      {"plain", {}},
      {"done reports twice, report replies lost",
       {"--send_done_reports_twice", "--drop_replies=ReportExecStatus:0,ReportExecStatus:1"}},
      {"data replies lost", {"--lose_first_replies"}},
  };
  int64_t hi = 0x3100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    backend_pids_.clear();
    std::vector<std::string> backends = StartBackends({c.flags, c.flags, c.flags});
    std::string hosts;
    pid_t driver = StartDriver(AggregationQuery(hi++, 300, &hosts), hosts, backends);
    std::map<std::string, std::string> result = Finish(driver, 60000);
    EXPECT_EQ("0", result["status"]) << result["error"];
    EXPECT_EQ("700", result["rows"]);
    EXPECT_EQ("", CompareWithPostgres());
    boost::filesystem::remove(Path("driver.result"));
    for (int i = 0; i < kBackends; ++i) {
      boost::filesystem::remove(Path("backend" + std::to_string(i) + ".result"));
      boost::filesystem::remove(Path("backend" + std::to_string(i) + ".ready"));
    }
    boost::filesystem::remove(Path("driver.ready"));
  }
}

// The script starts the backends and the driver itself, on their own
// ports and scratch directories, and stops what it started.
TEST_F(ProcessClusterTest, ScriptRunsAQuery) {
  ASSERT_EQ("", start_error_);
  std::string hosts;
  TQueryExecRequest request = AggregationQuery(0x3500, 100, &hosts);
  ThriftSerializer serializer(false);
  std::string bytes;
  ASSERT_TRUE(serializer.Serialize(request, &bytes).ok());
  {
    std::ofstream out(Path("script.request"), std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  std::string command = std::string(ORVEX_CLUSTER_SCRIPT) + " " + ORVEX_FRAGMENT_PROCESS + " 3 " +
                        Path("script.request") + " '" + hosts + "' > " + Path("script.out") +
                        " 2>&1";
  EXPECT_EQ(0, system(command.c_str()));
  std::string out = Await(Path("script.out"), 1000);
  EXPECT_NE(std::string::npos, out.find("status=0\nerror=\nrows=700\n")) << out;
  EXPECT_EQ(3u, [&] {
    size_t n = 0;
    for (size_t at = out.find("instances=0\nreceivers=0\ntracker=0"); at != std::string::npos;
         at = out.find("instances=0\nreceivers=0\ntracker=0", at + 1)) {
      ++n;
    }
    return n;
  }()) << out;
}

// A start whose reply is lost fails the query cleanly ("ExecPlanRequest rpc
// ..."); the instance that did start is cancelled and nothing is left.
TEST_F(ProcessClusterTest, LostStartReplyFailsCleanly) {
  ASSERT_EQ("", start_error_);
  std::vector<std::string> backends =
      StartBackends({{}, {"--drop_replies=ExecPlanFragment:1"}, {}});
  std::string hosts;
  pid_t driver = StartDriver(AggregationQuery(0x3200, 300, &hosts), hosts, backends);
  std::map<std::string, std::string> result = Finish(driver, 60000);
  EXPECT_NE("0", result["status"]);
  EXPECT_EQ(0u, result["error"].find("ExecPlanRequest rpc query_id=3200:0 ")) << result["error"];
}

// A backend killed with SIGKILL mid-query: the query fails within the
// bound; the other backends end clean.
TEST_F(ProcessClusterTest, BackendKilledMidQuery) {
  ASSERT_EQ("", start_error_);
  std::vector<std::string> backends = StartBackends({});
  std::string hosts;
  pid_t driver = StartDriver(AggregationQuery(0x3300, 200000, &hosts), hosts, backends);
  ASSERT_NE("", Await(Path("driver.ready"), 60000));
  SleepForMs(1500);
  kill(backend_pids_[2], SIGKILL);
  EXPECT_EQ(-1, Reap(backend_pids_[2], 10000));
  std::map<std::string, std::string> result = Finish(driver, 0, {2});
  EXPECT_NE("0", result["status"]) << "a query that lost a backend cannot have its rows";
}

// A backend process killed with SIGKILL between instance starts: the first
// remote fragment runs on every backend, the third backend dies, then Exec
// goes on to the next fragment. The start on the dead backend fails (or the
// membership stand-in cancels first); the query ends with an error naming
// that backend's address (or the failed start), the instances started on the others
// are cancelled, and the survivors hold no instance, receiver or memory.
TEST_F(ProcessClusterTest, BackendKilledBetweenInstanceStarts) {
  ASSERT_EQ("", start_error_);
  std::vector<std::string> backends = StartBackends({});
  std::string hosts;
  pid_t driver = StartDriver(AggregationQuery(0x3600, 300, &hosts), hosts, backends,
                             {"--hold_after_first_start=" + Path("go")});
  ASSERT_NE("", Await(Path("go.started"), 120000)) << "the first fragment did not start";
  kill(backend_pids_[2], SIGKILL);
  EXPECT_EQ(-1, Reap(backend_pids_[2], 10000));
  WriteFileWhole(Path("go"), "1\n");
  std::map<std::string, std::string> result = Finish(driver, 0, {2});
  EXPECT_NE("0", result["status"]);
  // The connection the first start used may still sit in the client cache:
  // a start sent on it that finds the peer gone may have run, is not
  // repeated, and fails with the start's own text (query and instance).
  const std::string& error = result["error"];
  EXPECT_TRUE(error.find(backends[2]) != std::string::npos ||
              error.find("ExecPlanRequest rpc query_id=3600:0 ") == 0)
      << error;
  EXPECT_EQ("0", result["rows"]);
}

// A backend stopped with SIGSTOP while Exec starts the instances, and once
// every instance runs: the query ends with a clean error within the bound
// (the start times out, or the membership stand-in cancels the query after
// its 3 s of failed probes, and Cancel itself returns within the
// time-outs). Continued after the query ended, the stopped backend's
// instances learn at their next report that the query is gone, cancel
// themselves and leave nothing behind.
TEST_F(ProcessClusterTest, BackendStopped) {
  ASSERT_EQ("", start_error_);
  for (bool during_exec : {true, false}) {
    SCOPED_TRACE(during_exec ? "during Exec" : "mid-query");
    backend_pids_.clear();
    std::vector<std::string> backends = StartBackends({});
    std::string hosts;
    pid_t driver = StartDriver(AggregationQuery(during_exec ? 0x3400 : 0x3401, 200000, &hosts),
                               hosts, backends);
    if (!during_exec) {
      ASSERT_NE("", Await(Path("driver.ready"), 60000));
      SleepForMs(500);
    }
    kill(backend_pids_[1], SIGSTOP);
    int64_t stopped_at = MonotonicMillis();
    std::map<std::string, std::string> result = Fields(Await(Path("driver.result"), kBoundMs));
    ASSERT_FALSE(result.empty());
    EXPECT_LE(MonotonicMillis() - stopped_at, kBoundMs);
    EXPECT_NE("0", result["status"]);
    const std::string& error = result["error"];
    bool unreachable =
        error.find("Cancelled due to unreachable orvexd(s): " + backends[1]) != std::string::npos;
    if (during_exec) {
      EXPECT_TRUE(unreachable || error.find("ExecPlanRequest rpc query_id=3400:0") == 0) << error;
    } else {
      EXPECT_TRUE(unreachable) << error;
      EXPECT_LE(std::stoll(result["cancel_ms"]), 2 * (kConnectTimeoutMs + kRpcTimeoutMs) + 5000);
    }
    kill(backend_pids_[1], SIGCONT);
    // Two report intervals and a margin for the stopped backend's
    // instances to notice.
    SleepForMs(2 * 1000 + 3000);
    Finish(driver, 0);
    for (const char* name : {"driver.result", "driver.ready", "backend0.result", "backend1.result",
                             "backend2.result", "backend0.ready", "backend1.ready",
                             "backend2.ready"}) {
      boost::filesystem::remove(Path(name));
    }
  }
}

// The daemon's side of a lost backend process: a statement of this
// process's server (its coordinator on an in-process backend that takes the
// reports and the root's rows) runs on the three backend processes; once
// the first fragment's instances have started, the third backend is
// killed and the server's cancellation of the queries recorded for that
// backend (what the membership callback calls) finds the statement. It ends
// with "Cancelled due to unreachable orvexd(s): " + the backend's address,
// nothing stays registered or recorded for the backend, and the survivors
// hold no instance, receiver or memory.
TEST_F(ProcessClusterTest, BackendKilledDuringExecCancelledThroughTheServer) {
  ASSERT_EQ("", start_error_);
  std::vector<std::string> backends = StartBackends({});
  std::vector<TNetworkAddress> addresses;
  for (const std::string& b : backends) addresses.push_back(MakeNetworkAddress(b));
  const TNetworkAddress lost = addresses[2];
  std::string hosts;
  const TQueryExecRequest request = AggregationQuery(0x3700, 300, &hosts, true);

  ScopedTempDir scratch;
  FLAGS_scratch_dirs = scratch.path();
  FLAGS_log_query_to_file = false;
  InProcessCluster own(1);
  ASSERT_TRUE(own.Start().ok());
  FLAGS_hostname = own.address(0).hostname;
  FLAGS_be_port = own.address(0).port;
  ExecEnv* env = own.env(0);
  FakeFrontend* fe = new FakeFrontend();
  fe->plan = [&request](const TQueryCtx& ctx, TExecRequest* r) {
    r->stmt_type = TStmtType::QUERY;
    r->__set_query_exec_request(request);
    r->query_exec_request.query_ctx = ctx;
    r->query_exec_request.query_ctx.request.query_options.__set_disable_codegen(true);
    r->query_options = r->query_exec_request.query_ctx.request.query_options;
    TResultSetMetadata md;
    for (const char* name : {"a", "count", "sum"}) {
      TColumn c;
      c.columnName = name;
      c.columnType.type = TPrimitiveType::BIGINT;
      md.columns.push_back(c);
    }
    r->__set_result_set_metadata(md);
    return Status::OK;
  };
  env->SetFrontendForTests(std::unique_ptr<Frontend>(fe));
  env->SetSchedulerForTests(
      std::unique_ptr<Scheduler>(new FixedScheduler(addresses, own.address(0))));
  TmpFileMgr::ResetForTests();
  const std::string expected = "Cancelled due to unreachable orvexd(s): " + backends[2];
  {
    OrvexServer server(env);
    server.SetReportServiceForTesting(own.service(0));
    auto session = std::make_shared<OrvexServer::SessionState>();
    session->connected_user = "dana";
    const TUniqueId session_id = QueryBuilder::QueryId(0x3701);
    server.RegisterSession(session_id, session_id, session);

    int reaped = 0;
    size_t recorded = 0;
    int cancelled = 0;
    std::string recorded_status;
    server.SetScheduledHookForTesting([&](const TUniqueId& id) {
      std::shared_ptr<OrvexServer::QueryExecState> state = server.GetQueryExecState(id, false);
      ASSERT_NE(nullptr, state);
      ASSERT_NE(nullptr, state->coord());
      // Held by the coordinator the statement owns: no owning pointer back.
      OrvexServer::QueryExecState* raw = state.get();
      auto once = std::make_shared<bool>(false);
      state->coord()->SetFragmentStartedHookForTesting([&, raw, id, once](int) {
        if (*once) return;
        *once = true;
        kill(backend_pids_[2], SIGKILL);
        reaped = Reap(backend_pids_[2], 10000);
        recorded = server.QueriesOnBackend(lost).count(id);
        cancelled = server.CancelQueriesOnBackends({lost});
        // The cancellation records its cause on the statement ("OK" until
        // then), then waits for this Exec to let go of the coordinator; the
        // status is read through the profile, whose lock it does not hold.
        for (int i = 0; i < 3000; ++i) {
          recorded_status =
              raw->summary_profile()->GetInfoString("Query Status").value_or("");
          if (recorded_status != "OK") return;
          SleepForMs(100);
        }
      });
    });
    TQueryCtx ctx;
    ctx.request.stmt = "aggregation";
    session->ToThrift(session_id, &ctx.session);
    std::shared_ptr<OrvexServer::QueryExecState> state;
    Status status = server.Execute(&ctx, session, &state);
    server.SetScheduledHookForTesting(nullptr);
    ASSERT_NE(nullptr, state);
    EXPECT_EQ(-1, reaped) << "the backend was killed";
    EXPECT_EQ(1u, recorded) << "the query was recorded for the backend before it started";
    EXPECT_EQ(1, cancelled);
    EXPECT_EQ(expected, recorded_status);
    EXPECT_EQ(expected, status.GetErrorMsg());
    EXPECT_EQ(quendle::QueryState::EXCEPTION, state->query_state());
    EXPECT_EQ(0u, server.NumRegisteredQueries());
    for (int i = 0; i < 3000 && server.CancellationQueueSize() > 0; ++i) SleepForMs(10);
    EXPECT_EQ(0u, server.CancellationQueueSize());
    for (const TNetworkAddress& address : addresses) {
      EXPECT_TRUE(server.QueriesOnBackend(address).empty()) << TNetworkAddressToString(address);
    }
    state.reset();
    EXPECT_TRUE(server.CloseSessionInternal(session_id, false).ok());
  }
  EXPECT_TRUE(own.AwaitIdle(60000)) << own.BusyBackends();
  own.Stop();
  StopSurvivors({2});
}

}  // namespace
}  // namespace orvex
