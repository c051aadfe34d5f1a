// Copyright (c) the Orvex developers.
//
// Statements planned by the Java planner through the bridge the daemon runs
// (JniFrontend), executed by the server object on three in-process
// backends: EXPLAIN answered inside the daemon, planner and authorization
// errors, SELECTs over text and Parquet tables whose rows equal DuckDB's
// over the same files, INSERTs finalized against a scripted catalog
// service (also one that breaks the connection), and many threads
// executing, fetching, cancelling and closing at once.

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "benchmarks/duckdb-peer.h"
#include "platform/java/planner-test-util.h"
#include "rpc/thrift-server.h"
#include "rpc/thrift-util.h"
#include "runtime/exec-env.h"
#include "runtime/hdfs-fs-cache.h"
#include "runtime/tmp-file-mgr.h"
#include "service/frontend.h"
#include "service/jni-frontend.h"
#include "service/morrow.h"
#include "service/orvex-server.h"
#include "service/query-exec-state.h"
#include "service/query-result-set.h"
#include "service/testutil/fixed-scheduler.h"
#include "service/testutil/in-process-cluster.h"
#include "service/testutil/lifecycle-rows.h"
#include "service/testutil/scripted-catalog.h"
#include "service/testutil/statement-stress.h"
#include "util/debug-util.h"
#include "util/hdfs-bulk-ops.h"
#include "util/log-capture.h"
#include "util/network-util.h"
#include "util/orvexd-metrics.h"
#include "util/scoped-temp-dir.h"

DECLARE_string(scratch_dirs);
DECLARE_bool(log_query_to_file);
DECLARE_string(hostname);
DECLARE_int32(be_port);
DECLARE_string(catalog_service_host);
DECLARE_int32(catalog_service_port);

namespace orvex {
namespace {

typedef OrvexServer::QueryExecState QueryExecState;
using quendle::QueryState;

TUniqueId Id(int64_t hi, int64_t lo) {
  TUniqueId id;
  id.hi = hi;
  id.lo = lo;
  return id;
}

// The shared lifecycle rows' plans from the Java planner's registry of test
// plans: each request crosses into the JVM as the bytes of NAME.plan and
// comes back through the bridge as the planner's answer; a refusal is the
// planner's exception of NAME.txt.
class RegistryPlans : public LifecyclePlans {
 public:
  explicit RegistryPlans(const std::string& dir) : dir_(dir) {}
  std::string Planned(const std::string& name, const TExecRequest& request) override {
    ThriftSerializer serializer(false);
    std::string bytes;
    EXPECT_TRUE(serializer.Serialize(request, &bytes).ok());
    const std::string entry = EntryName(name);
    WriteFile(dir_ + "/" + entry + ".plan", bytes);
    return "/* plan:" + entry + " */ select a from t1";
  }
  std::string Failing(const std::string& name, const std::string& error) override {
    const std::string entry = EntryName(name);
    WriteFile(dir_ + "/" + entry + ".txt", "throw " + error);
    return "/* plan:" + entry + " */ select a from t1";
  }

 private:
  // Registry entries are named by letters, digits, "_" and "-".
  static std::string EntryName(const std::string& name) {
    std::string entry = "row_" + name;
    for (char& c : entry) {
      if (!isalnum(static_cast<unsigned char>(c)) && c != '-') c = '_';
    }
    return entry;
  }
  std::string dir_;
};

const int kFiles = 4;
const int kRowsPerFile = 2500;

class QueryJvmTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    static const Status init = JniUtil::Init();
    ASSERT_TRUE(init.ok()) << init.GetErrorMsg();
    scratch_ = new ScopedTempDir();
    FLAGS_scratch_dirs = scratch_->path();
    FLAGS_log_query_to_file = false;
    hdfs_root_ = new TempDir();
    setenv("ORVEX_HDFS_ROOT", hdfs_root_->path().c_str(), 1);
    // The daemon's connection cache, as its start-up makes it.
    if (HdfsFsCache::instance() == nullptr) HdfsFsCache::Init();
    catalog_dir_ = new TempDir();
    std::vector<TCatalogObject> objects = FixtureObjects();
    // pq: t1's columns but d in Parquet files DuckDB writes (which stores
    // DECIMAL(10,2) as INT64, a layout the scanner refuses by name); ins:
    // the INSERTs' target, partitioned by p, with only the pattern partition
    // the catalog keeps for a new partitioned table.
    std::vector<TColumn> pq_columns = objects[3].table.columns;
    pq_columns.erase(pq_columns.begin() + 3);
    TCatalogObject pq = Table("default", "pq", pq_columns, "/planner-test/pq");
    pq.table.hdfs_table.partitions[0].fileFormat = THdfsFileFormat::PARQUET;
    objects.push_back(pq);
    objects.push_back(PartitionedTable(
        "default", "ins",
        {Col("a", Type(TPrimitiveType::INT)), Col("b", Type(TPrimitiveType::STRING))},
        "/planner-test/ins", {Col("p", Type(TPrimitiveType::STRING))}));
    // flt: FLOAT columns written from integers and decimals, beside a DOUBLE.
    objects.push_back(PartitionedTable(
        "default", "flt",
        {Col("f_int", Type(TPrimitiveType::FLOAT)), Col("f_tiny", Type(TPrimitiveType::FLOAT)),
         Col("f_big", Type(TPrimitiveType::FLOAT)), Col("f_dec", Type(TPrimitiveType::FLOAT)),
         Col("f_flt", Type(TPrimitiveType::FLOAT)), Col("g", Type(TPrimitiveType::DOUBLE))},
        "/planner-test/flt", {Col("p", Type(TPrimitiveType::STRING))}));
    WriteCatalogFiles(catalog_dir_->path(), objects);
    plan_dir_ = new TempDir();
    WriteFile(plan_dir_->path() + "/denied.txt",
              "throw AuthorizationException: user lurin may not read t1");
    // t1 (a INT, b STRING, c DOUBLE, d DECIMAL(10,2), e BOOLEAN), ','
    // separated, "\N" for NULL, in several files.
    const std::string dir = hdfs_root_->path() + "/planner-test/t1";
    ASSERT_EQ(0, system(("mkdir -p '" + dir + "'").c_str()));
    for (int f = 0; f < kFiles; ++f) {
      std::ofstream out(dir + "/part-" + std::to_string(f) + ".csv");
      for (int i = 0; i < kRowsPerFile; ++i) {
        int v = f * kRowsPerFile + i;
        out << v << ",";
        if (v % 97 == 0) out << "\\N"; else out << "s" << (v % 31);
        out << "," << (v % 200) / 4.0 << "," << (v % 1000) << "." << (v % 7) << "5,"
            << (v % 3 == 0 ? "true" : "false") << "\n";
      }
    }
    JNIEnv* env = getJNIEnv();
    // As the daemon's start-up does: the planner folds constants through them.
    InitMorrow();
    SetProperty(env, "orvex.planner.catalog_dir", catalog_dir_->path().c_str());
    SetProperty(env, "orvex.planner.test_plan_dir", plan_dir_->path().c_str());

    cluster_ = new InProcessCluster(3);
    ASSERT_TRUE(cluster_->Start().ok());
    FLAGS_hostname = cluster_->address(0).hostname;
    FLAGS_be_port = cluster_->address(0).port;
    ExecEnv* exec_env = cluster_->env(0);
    // The INSERTs' file moves run on the coordinator's HDFS operation pool.
    if (exec_env->hdfs_op_thread_pool() == nullptr) {
      exec_env->SetHdfsOpThreadPoolForTesting(CreateHdfsOpThreadPool("test", 4, 64));
    }
    exec_env->SetFrontendForTests(std::unique_ptr<Frontend>(new JniFrontend()));
    exec_env->SetSchedulerForTests(std::unique_ptr<Scheduler>(
        new FixedScheduler(cluster_->addresses(), cluster_->address(0))));
    TmpFileMgr::ResetForTests();
    server_ = new OrvexServer(exec_env);
    server_->SetReportServiceForTesting(cluster_->service(0));
    session_ = std::make_shared<OrvexServer::SessionState>();
    session_->connected_user = "lurin";
    server_->RegisterSession(Id(1, 1), Id(1, 1), session_);
  }

  static void TearDownTestSuite() {
    EXPECT_TRUE(server_->CloseSessionInternal(Id(1, 1), false).ok());
    delete server_;
    cluster_->Stop();
    delete cluster_;
    delete plan_dir_;
    delete catalog_dir_;
    delete hdfs_root_;
    delete scratch_;
  }

  void TearDown() override {
    EXPECT_EQ(0u, server_->NumRegisteredQueries());
    EXPECT_TRUE(cluster_->AwaitIdle(60000)) << cluster_->BusyBackends();
  }

  static Status Execute(const std::string& stmt, std::shared_ptr<QueryExecState>* state) {
    TQueryCtx ctx;
    ctx.request.stmt = stmt;
    ctx.request.query_options.__set_disable_codegen(true);
    session_->ToThrift(Id(1, 1), &ctx.session);
    return server_->Execute(&ctx, session_, state);
  }

  // The statement run to its last row: its Quendle lines.
  static Status RunToEnd(const std::string& stmt, std::vector<std::string>* lines,
                         std::shared_ptr<QueryExecState>* out = nullptr) {
    std::shared_ptr<QueryExecState> state;
    Status status = Execute(stmt, &state);
    if (out != nullptr) *out = state;
    if (!status.ok()) return status;
    state->UpdateQueryState(QueryState::RUNNING);
    server_->Wait(state);
    bool eos = false;
    while (status.ok() && !eos) {
      std::lock_guard<std::mutex> f(*state->fetch_rows_lock());
      std::lock_guard<std::mutex> l(*state->lock());
      OrvexServer::AsciiQueryResultSet rows(*state->result_metadata(), lines);
      status = state->FetchRows(1000, &rows);
      eos = state->eos();
    }
    EXPECT_TRUE(server_->UnregisterQuery(state->query_id()));
    return status;
  }

  // One statement of ours and DuckDB's query giving the same rows as one
  // text column each.
  struct DuckCase {
    std::string ours;
    std::string duck;
  };

  // DuckDB with t1 loaded from the text table's files.
  // The lines of a file, sorted: written rows compared as multisets.
  static std::vector<std::string> SortedLines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    std::sort(out.begin(), out.end());
    return out;
  }

  static void StartDuckDb(DuckDbPeer* duck) {
    const std::string modules = DuckDbPeer::FindModules("");
    ASSERT_FALSE(modules.empty()) << "@duckdb/node-api is missing: run scripts/setup";
    ASSERT_EQ("", duck->Start(modules));
    const std::string files = hdfs_root_->path() + "/planner-test/t1/*.csv";
    ASSERT_EQ("", duck->Run("CREATE TABLE t1 AS SELECT * FROM read_csv('" + files +
                            "', header = false, auto_detect = false, nullstr = '\\N', columns = "
                            "{'a': 'INTEGER', 'b': 'VARCHAR', 'c': 'DOUBLE', 'd': 'DECIMAL(10,2)', "
                            "'e': 'BOOLEAN'})"));
  }

  // Each statement run to its end through the coordinator: its lines equal
  // DuckDB's as a multiset. The states of the last statement in 'states'.
  static void ExpectRowsEqualDuckDb(DuckDbPeer* duck, const std::vector<DuckCase>& cases,
                                    std::vector<std::shared_ptr<QueryExecState>>* states =
                                        nullptr) {
    ScopedTempDir out_dir;
    int next = 0;
    for (const DuckCase& c : cases) {
      SCOPED_TRACE(c.ours);
      std::vector<std::string> ours;
      std::shared_ptr<QueryExecState> state;
      Status status = RunToEnd(c.ours, &ours, &state);
      ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
      if (states != nullptr) states->push_back(state);
      const std::string out = out_dir.path() + "/out" + std::to_string(next++) + ".csv";
      ASSERT_EQ("", duck->Run("COPY (" + c.duck + ") TO '" + out +
                              "' (FORMAT csv, HEADER false, QUOTE '')"));
      std::ifstream in(out);
      std::vector<std::string> expected;
      std::string line;
      while (std::getline(in, line)) expected.push_back(line);
      std::sort(ours.begin(), ours.end());
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(expected.size(), ours.size());
      EXPECT_EQ(expected, ours);
    }
  }

  // The shared lifecycle rows in the suite's session, planned from the
  // registry.
  static LifecycleRows Rows() {
    static RegistryPlans* plans = new RegistryPlans(plan_dir_->path());
    return LifecycleRows(server_, session_, Id(1, 1), plans, [](TQueryCtx* ctx) {
      ctx->request.query_options.__set_disable_codegen(true);
    });
  }

  // A scripted catalog service that INSERTs finalize against.
  struct CatalogService {
    std::shared_ptr<ScriptedCatalog> catalog = std::make_shared<ScriptedCatalog>();
    ThriftServer server{"CatalogService", std::make_shared<CatalogServiceProcessor>(catalog), 0};
  };

  // Started, and made the daemon's catalog service.
  static void StartCatalogService(CatalogService* service) {
    ASSERT_TRUE(service->server.Start().ok());
    FLAGS_catalog_service_host = "127.0.0.1";
    FLAGS_catalog_service_port = service->server.port();
  }

  static ScopedTempDir* scratch_;
  static TempDir* hdfs_root_;
  static TempDir* catalog_dir_;
  static TempDir* plan_dir_;
  static InProcessCluster* cluster_;
  static OrvexServer* server_;
  static std::shared_ptr<OrvexServer::SessionState> session_;
};

ScopedTempDir* QueryJvmTest::scratch_ = nullptr;
TempDir* QueryJvmTest::hdfs_root_ = nullptr;
TempDir* QueryJvmTest::catalog_dir_ = nullptr;
TempDir* QueryJvmTest::plan_dir_ = nullptr;
InProcessCluster* QueryJvmTest::cluster_ = nullptr;
OrvexServer* QueryJvmTest::server_ = nullptr;
std::shared_ptr<OrvexServer::SessionState> QueryJvmTest::session_;

// The lifecycle table the C++ planner's tests run, through the Java
// planner: the same rows, the same outcomes.
TEST_F(QueryJvmTest, LifecycleMalformedExecRequests) { Rows().MalformedRequestsRefused(); }
TEST_F(QueryJvmTest, LifecycleExplainRowsInOrder) { Rows().ExplainRowsInOrder(); }
TEST_F(QueryJvmTest, LifecycleLimitZeroWithoutCoordinator) { Rows().LimitZeroWithoutCoordinator(); }
TEST_F(QueryJvmTest, LifecyclePlannerErrors) { Rows().PlannerErrors(); }
TEST_F(QueryJvmTest, LifecycleCancellation) { Rows().Cancellation(); }

TEST_F(QueryJvmTest, ExplainAnsweredInsideTheDaemon) {
  std::vector<std::string> lines;
  std::shared_ptr<QueryExecState> state;
  ASSERT_TRUE(RunToEnd("explain select a from t1 where a > 3", &lines, &state).ok());
  EXPECT_FALSE(lines.empty());
  EXPECT_EQ("EXPLAIN", state->summary_profile()->GetInfoString("Query Type").value_or(""));
  EXPECT_EQ(nullptr, state->coord());
  // The bridge's own explain call gives a plan text too.
  std::string plan;
  TQueryCtx ctx;
  ctx.request.stmt = "select a from t1";
  session_->ToThrift(Id(1, 1), &ctx.session);
  ASSERT_TRUE(cluster_->env(0)->frontend()->GetExplainPlan(ctx, &plan).ok());
  EXPECT_FALSE(plan.empty());
}

// A planner error and an authorization refusal: returned by Execute, the
// query unregistered and in the query log, counted; only the second is an
// authorization error.
TEST_F(QueryJvmTest, PlannerErrors) {
  struct Case {
    std::string stmt;
    bool authorization;
  };
  for (const Case& c : std::vector<Case>{{"select nothing from nosuch_table", false},
                                         {"/* plan:denied */ select a from t1", true}}) {
    SCOPED_TRACE(c.stmt);
    int64_t before = OrvexdMetrics::ORVEX_SERVER_NUM_QUERIES->value();
    std::shared_ptr<QueryExecState> state;
    Status status = Execute(c.stmt, &state);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(c.authorization, Frontend::IsAuthorizationError(status)) << status.GetErrorMsg();
    if (c.authorization) {
      EXPECT_EQ("AuthorizationException: user lurin may not read t1", status.GetErrorMsg());
    }
    EXPECT_EQ(before + 1, OrvexdMetrics::ORVEX_SERVER_NUM_QUERIES->value());
    EXPECT_EQ(0u, server_->NumRegisteredQueries());
    ASSERT_NE(nullptr, state);
    bool logged = false;
    for (const auto& r : server_->GetQueryLog()) {
      if (r.id == state->query_id()) {
        logged = true;
        EXPECT_EQ(status.GetErrorMsg(), r.query_status);
      }
    }
    EXPECT_TRUE(logged);
  }
}

// SELECTs over the text table through the coordinator on three backends:
// the rows equal DuckDB's over the same files.
TEST_F(QueryJvmTest, SelectsOverTextTablesEqualDuckDb) {
  DuckDbPeer duck;
  ASSERT_NO_FATAL_FAILURE(StartDuckDb(&duck));
  ExpectRowsEqualDuckDb(
      &duck,
      {
          {"select a, b from t1", "select concat_ws(chr(9), a, coalesce(b, 'NULL')) from t1"},
          {"select a, c from t1 where a % 5 = 1",
           "select concat_ws(chr(9), a, printf('%g', c)) from t1 where a % 5 = 1"},
          {"select b, count(*) from t1 group by b",
           "select concat_ws(chr(9), coalesce(b, 'NULL'), count(*)) from t1 group by b"},
          {"select count(*), sum(a), max(b) from t1",
           "select concat_ws(chr(9), count(*), sum(a), max(b)) from t1"},
      });
}

// The same rows written by DuckDB as Parquet (three row groups in each of
// two files): SELECTs over them, and a join of the Parquet table with the
// text table, equal DuckDB's. Each statement's way through the server is
// checked on the way: states, timeline, info strings, the query log, the
// counter and the execution summary given at unregistration.
TEST_F(QueryJvmTest, SelectsOverParquetTablesEqualDuckDb) {
  DuckDbPeer duck;
  ASSERT_NO_FATAL_FAILURE(StartDuckDb(&duck));
  const std::string dir = hdfs_root_->path() + "/planner-test/pq";
  ASSERT_EQ(0, system(("mkdir -p '" + dir + "'").c_str()));
  for (int f = 0; f < 2; ++f) {
    ASSERT_EQ("", duck.Run("COPY (SELECT a, b, c, e FROM t1 WHERE a % 2 = " + std::to_string(f) +
                           " ORDER BY a) TO '" + dir + "/part-" + std::to_string(f) +
                           ".parq' (FORMAT parquet, ROW_GROUP_SIZE 2048)"));
  }
  ASSERT_EQ("", duck.Run("CREATE TABLE pq AS SELECT * FROM read_parquet('" + dir + "/*.parq')"));
  const int64_t before = OrvexdMetrics::ORVEX_SERVER_NUM_QUERIES->value();
  const std::vector<DuckCase> cases = {
      {"select a, b, c, e from pq",
       "select concat_ws(chr(9), a, coalesce(b, 'NULL'), printf('%g', c), e) from pq"},
      {"select b, count(*), sum(a), min(c) from pq where e group by b",
       "select concat_ws(chr(9), coalesce(b, 'NULL'), count(*), sum(a), printf('%g', min(c))) "
       "from pq where e group by b"},
      {"select t1.a, pq.b from t1 join pq on t1.a = pq.a where pq.a % 100 = 7",
       "select concat_ws(chr(9), t1.a, coalesce(pq.b, 'NULL')) from t1 join pq on t1.a = pq.a "
       "where pq.a % 100 = 7"},
  };
  std::vector<std::shared_ptr<QueryExecState>> states;
  ExpectRowsEqualDuckDb(&duck, cases, &states);
  ASSERT_EQ(cases.size(), states.size());
  EXPECT_EQ(before + static_cast<int64_t>(cases.size()),
            OrvexdMetrics::ORVEX_SERVER_NUM_QUERIES->value());
  const std::vector<OrvexServer::QueryStateRecord> log = server_->GetQueryLog();
  for (const std::shared_ptr<QueryExecState>& state : states) {
    SCOPED_TRACE(state->sql_stmt());
    EXPECT_EQ(QueryState::FINISHED, state->query_state());
    EXPECT_TRUE(state->query_status().ok());
    EXPECT_TRUE(state->eos());
    ASSERT_NE(nullptr, state->coord());
    RuntimeProfile::EventSequence::EventList events;
    state->query_events()->GetEvents(&events);
    std::vector<std::string> labels;
    for (const auto& e : events) labels.push_back(e.first);
    for (const char* label :
         {"Start execution", "Planning finished", "Rows available", "Unregister query"}) {
      EXPECT_NE(labels.end(), std::find(labels.begin(), labels.end(), label)) << label;
    }
    EXPECT_EQ(labels.end(), std::find(labels.begin(), labels.end(), "Cancelled"));
    RuntimeProfile* summary = state->summary_profile();
    EXPECT_EQ("QUERY", summary->GetInfoString("Query Type").value_or(""));
    EXPECT_EQ("FINISHED", summary->GetInfoString("Query State").value_or(""));
    EXPECT_EQ("OK", summary->GetInfoString("Query Status").value_or(""));
    EXPECT_EQ(state->sql_stmt(), summary->GetInfoString("Sql Statement").value_or(""));
    EXPECT_NE("", summary->GetInfoString("Plan").value_or(""));
    EXPECT_NE("", summary->GetInfoString("End Time").value_or(""));
    // Every node of the plan in the coordinator's summary.
    const std::string exec_summary = summary->GetInfoString("ExecSummary").value_or("");
    EXPECT_NE(std::string::npos, exec_summary.find("SCAN")) << "[" << exec_summary << "]";
    bool logged = false;
    for (const OrvexServer::QueryStateRecord& r : log) {
      if (r.id != state->query_id()) continue;
      logged = true;
      EXPECT_EQ("OK", r.query_status.empty() ? "OK" : r.query_status);
      EXPECT_EQ(state->sql_stmt(), r.stmt);
    }
    EXPECT_TRUE(logged);
  }
}

// INSERTs planned by the Java planner, written on three backends and
// finalized against a scripted catalog service: no rows written -> no call,
// both DML events; rows in two new partitions -> one UpdateCatalog naming
// both; an error in the answer -> the statement's error in EXCEPTION
// (logged as "ERROR Finalizing DML: "); a catalog that closes the
// connection in the call -> the transport error, the daemon serving and the
// next INSERT finalized.
TEST_F(QueryJvmTest, InsertsFinalizedThroughTheCatalogService) {
  CatalogService service;
  ASSERT_NO_FATAL_FAILURE(StartCatalogService(&service));
  std::shared_ptr<ScriptedCatalog>& catalog = service.catalog;
  ThriftServer& catalog_server = service.server;
  const std::string table_dir = hdfs_root_->path() + "/planner-test/ins";

  struct Run {
    Status status;
    std::shared_ptr<QueryExecState> state;
  };
  auto insert = [&](const std::string& where) {
    Run run;
    run.status = Execute("insert into ins partition (p) select a, b, b from t1 where " + where,
                         &run.state);
    if (!run.status.ok()) return run;
    run.state->UpdateQueryState(QueryState::RUNNING);
    server_->Wait(run.state);
    {
      std::lock_guard<std::mutex> l(*run.state->lock());
      run.status = run.state->query_status();
    }
    EXPECT_TRUE(server_->UnregisterQuery(run.state->query_id()));
    return run;
  };
  auto events = [](QueryExecState* state) {
    RuntimeProfile::EventSequence::EventList list;
    state->query_events()->GetEvents(&list);
    std::vector<std::string> labels;
    for (const auto& e : list) labels.push_back(e.first);
    return labels;
  };
  auto has = [](const std::vector<std::string>& labels, const std::string& label) {
    return std::find(labels.begin(), labels.end(), label) != labels.end();
  };

  // Nothing written: no call, both events.
  Run empty = insert("a < 0");
  ASSERT_TRUE(empty.status.ok()) << empty.status.GetErrorMsg();
  EXPECT_TRUE(catalog->update_requests().empty());
  EXPECT_TRUE(has(events(empty.state.get()), "DML data written"));
  EXPECT_TRUE(has(events(empty.state.get()), "DML Metastore update finished"));
  EXPECT_EQ("DML", empty.state->summary_profile()->GetInfoString("Query Type").value_or(""));

  // Two new partitions (b is s1 for a = 1 and s2 for a = 2): one call
  // naming both, the files in place, the staging directory gone.
  Run two = insert("a = 1 or a = 2");
  ASSERT_TRUE(two.status.ok()) << two.status.GetErrorMsg();
  std::vector<TUpdateCatalogRequest> updates = catalog->update_requests();
  ASSERT_EQ(1u, updates.size());
  EXPECT_EQ("default", updates[0].db_name);
  EXPECT_EQ("ins", updates[0].target_table);
  EXPECT_EQ((std::set<std::string>{"p=s1/", "p=s2/"}), updates[0].created_partitions);
  EXPECT_TRUE(has(events(two.state.get()), "DML Metastore update finished"));
  for (const char* partition : {"/p=s1", "/p=s2"}) {
    bool file = false;
    for (const auto& e : std::filesystem::directory_iterator(table_dir + partition)) {
      file = file || (e.is_regular_file() && e.file_size() > 0);
    }
    EXPECT_TRUE(file) << partition;
  }
  EXPECT_FALSE(std::filesystem::exists(table_dir + "/.orvex_insert_staging/" +
                                       PrintId(two.state->query_id(), "_")));

  // An error in the catalog's answer.
  catalog->update_catalog = [](TUpdateCatalogResponse& out, const TUpdateCatalogRequest&) {
    out.result.status.status_code = ::orvex::TStatusCode::INTERNAL_ERROR;
    out.result.status.error_msgs = {"table ins was dropped meanwhile"};
  };
  {
    LogCapture log;
    Run refused = insert("a = 3");
    EXPECT_EQ("table ins was dropped meanwhile", refused.status.GetErrorMsg());
    EXPECT_EQ(QueryState::EXCEPTION, refused.state->query_state());
    EXPECT_FALSE(has(events(refused.state.get()), "DML Metastore update finished"));
    EXPECT_TRUE(has(log.lines(google::GLOG_ERROR),
                    "ERROR Finalizing DML: table ins was dropped meanwhile"));
  }
  catalog->update_catalog = nullptr;

  // A catalog that reads the call and closes the connection.
  {
    BrokenCatalogPort broken(false);
    FLAGS_catalog_service_port = broken.port();
    Run lost = insert("a = 4");
    EXPECT_NE(std::string::npos,
              lost.status.GetErrorMsg().find("UpdateCatalog call to 127.0.0.1:" +
                                             std::to_string(broken.port()) + " failed"))
        << lost.status.GetErrorMsg();
    EXPECT_EQ(QueryState::EXCEPTION, lost.state->query_state());
  }
  FLAGS_catalog_service_port = catalog_server.port();
  Run next = insert("a = 5");
  EXPECT_TRUE(next.status.ok()) << next.status.GetErrorMsg();
  updates = catalog->update_requests();
  ASSERT_EQ(3u, updates.size());
  EXPECT_EQ((std::set<std::string>{"p=s5/"}), updates.back().created_partitions);
  std::filesystem::remove_all(table_dir);
}

// Constant expressions where a statement needs a literal are folded by the
// back end: LIMIT and OFFSET expressions give DuckDB's rows for the same
// text, and a static partition value written as an expression names the
// partition its value names (the written rows equal DuckDB's reading them).
TEST_F(QueryJvmTest, FoldedConstantsEqualDuckDb) {
  DuckDbPeer duck;
  ASSERT_NO_FATAL_FAILURE(StartDuckDb(&duck));
  const std::vector<std::pair<std::string, std::string>> tails = {
      {"select a, b from t1 order by a", " limit 2 * 5 offset 10 - 3"},
      {"select b, count(*) from t1 group by b order by b nulls first",
       " limit length('abcd') offset cast('2' as int)"},
      {"select a, c from t1 where a % 7 = 2 order by c desc, a", " limit cast(1.5 * 4 as int)"},
      {"select a from t1 where a < 100", " limit 5 - 5"},
  };
  std::vector<DuckCase> cases;
  for (const auto& t : tails) {
    std::string duck_select = t.first;
    const std::string cols = duck_select.substr(7, duck_select.find(" from") - 7);
    std::string list;
    if (cols == "a, b") list = "a, coalesce(b, 'NULL')";
    else if (cols == "b, count(*)") list = "coalesce(b, 'NULL'), count(*)";
    else if (cols == "a, c") list = "a, printf('%g', c)";
    else list = cols;
    duck_select.replace(7, cols.size(), "concat_ws(chr(9), " + list + ")");
    cases.push_back({t.first + t.second, duck_select + t.second});
  }
  ExpectRowsEqualDuckDb(&duck, cases);

  CatalogService service;
  ASSERT_NO_FATAL_FAILURE(StartCatalogService(&service));
  std::shared_ptr<ScriptedCatalog>& catalog = service.catalog;
  const std::string table_dir = hdfs_root_->path() + "/planner-test/ins";
  std::vector<std::string> lines;
  Status status = RunToEnd(
      "insert into ins partition (p=concat('x', upper('y'), cast(6 * 7 as string))) "
      "select a, b from t1 where a < 50", &lines);
  ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
  std::vector<TUpdateCatalogRequest> updates = catalog->update_requests();
  ASSERT_EQ(1u, updates.size());
  EXPECT_EQ((std::set<std::string>{"p=xY42/"}), updates[0].created_partitions);
  ScopedTempDir out_dir;
  const std::string ours = out_dir.path() + "/ours.csv";
  const std::string theirs = out_dir.path() + "/theirs.csv";
  ASSERT_EQ("", duck.Run("COPY (SELECT concat_ws(chr(9), a, coalesce(b, 'NULL')) FROM read_csv('" +
                         table_dir + "/p=xY42/*', header = false, auto_detect = false, "
                         "nullstr = '\\N', columns = {'a': 'INTEGER', 'b': 'VARCHAR'})) TO '" + ours +
                         "' (FORMAT csv, HEADER false, QUOTE '')"));
  ASSERT_EQ("", duck.Run("COPY (SELECT concat_ws(chr(9), a, coalesce(b, 'NULL')) FROM t1 WHERE a < 50) TO '" +
                         theirs + "' (FORMAT csv, HEADER false, QUOTE '')"));
  EXPECT_EQ(50u, SortedLines(theirs).size());
  EXPECT_EQ(SortedLines(theirs), SortedLines(ours));

  // A value that does not fold to a literal, and one whose evaluation is
  // refused, are the statement's errors; nothing is written.
  std::shared_ptr<QueryExecState> state;
  status = Execute("insert into ins partition (p=cast(rand() as string)) select a, b from t1", &state);
  EXPECT_EQ("The static value of partition key p does not fold to a literal: cast(rand() as string) "
            "at line 1, column 28",
            status.GetErrorMsg());
  std::filesystem::remove_all(table_dir);
}

// Integers and decimals are written into FLOAT columns as their nearest
// float, as DuckDB's cast gives it; a value no number widens from is still
// refused.
TEST_F(QueryJvmTest, IntegersAndDecimalsInsertIntoFloatColumns) {
  DuckDbPeer duck;
  ASSERT_NO_FATAL_FAILURE(StartDuckDb(&duck));
  CatalogService service;
  ASSERT_NO_FATAL_FAILURE(StartCatalogService(&service));
  const std::string table_dir = hdfs_root_->path() + "/planner-test/flt";
  // a * 1000003 + 1 needs more than a float's 24 bits from a = 17 on, so the
  // rounding of the widening shows; d has two decimal places.
  std::vector<std::string> lines;
  Status status = RunToEnd(
      "insert into flt partition (p='x') select a, cast(a % 100 as tinyint), "
      "cast(a as bigint) * 1000003 + 1, d, cast(c as float), a from t1 where a < 400", &lines);
  ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
  ScopedTempDir out_dir;
  const std::string ours = out_dir.path() + "/ours.csv";
  const std::string theirs = out_dir.path() + "/theirs.csv";
  const std::string shown = "concat_ws(chr(9), printf('%.9g', f_int), printf('%.9g', f_tiny), "
                            "printf('%.9g', f_big), printf('%.9g', f_dec), printf('%.9g', f_flt), "
                            "printf('%.17g', g))";
  ASSERT_EQ("", duck.Run("COPY (SELECT " + shown + " FROM read_csv('" + table_dir +
                         "/p=x/*', header = false, auto_detect = false, nullstr = '\\N', columns = "
                         "{'f_int': 'FLOAT', 'f_tiny': 'FLOAT', 'f_big': 'FLOAT', 'f_dec': 'FLOAT', "
                         "'f_flt': 'FLOAT', 'g': 'DOUBLE'})) TO '" + ours +
                         "' (FORMAT csv, HEADER false, QUOTE '')"));
  ASSERT_EQ("", duck.Run("COPY (SELECT " + shown + " FROM (SELECT a::FLOAT f_int, (a % 100)::TINYINT::FLOAT "
                         "f_tiny, (a::BIGINT * 1000003 + 1)::FLOAT f_big, d::FLOAT f_dec, c::FLOAT f_flt, "
                         "a::DOUBLE g FROM t1 WHERE a < 400)) TO '" + theirs +
                         "' (FORMAT csv, HEADER false, QUOTE '')"));
  EXPECT_EQ(400u, SortedLines(theirs).size());
  EXPECT_EQ(SortedLines(theirs), SortedLines(ours));

  // Strings, booleans and timestamps do not widen to FLOAT; nor does DOUBLE.
  for (const char* refused : {"b", "e", "c"}) {
    std::shared_ptr<QueryExecState> state;
    status = Execute(std::string("insert into flt partition (p='y') select ") + refused +
                         ", a, a, a, a, a from t1", &state);
    EXPECT_FALSE(status.ok()) << refused;
    EXPECT_NE(std::string::npos, status.GetErrorMsg().find("Column f_int of default.flt is FLOAT, value 1 "
                                                           "of the SELECT is "))
        << status.GetErrorMsg();
  }
  std::filesystem::remove_all(table_dir);
}

// INSERT ... VALUES writes its rows of constants, each value as its column's
// type, NULL into the columns a column list leaves out, into static and
// dynamic partitions; DuckDB reads the written files back as the rows its
// own VALUES gives.
TEST_F(QueryJvmTest, InsertValuesEqualDuckDb) {
  DuckDbPeer duck;
  ASSERT_NO_FATAL_FAILURE(StartDuckDb(&duck));
  CatalogService service;
  ASSERT_NO_FATAL_FAILURE(StartCatalogService(&service));
  std::shared_ptr<ScriptedCatalog>& catalog = service.catalog;
  const std::string ins_dir = hdfs_root_->path() + "/planner-test/ins";
  const std::string flt_dir = hdfs_root_->path() + "/planner-test/flt";
  for (const char* sql :
       {"insert into ins partition (p='v') values (1, 'one'), (null, null), (2 + 3, concat('f', upper('ive')))",
        "insert into ins (b) partition (p) values ('k1 only', 'k1'), ('k2 b', 'k2'), (null, 'k2')",
        // 16777217 is no float: its nearest is 16777216.
        "insert into flt (g, f_dec, f_int) partition (p='v') values (7, 1.25, 16777217), (null, -0.1, 3)",
        // Nested subqueries in FROM, one a UNION ALL, feeding an INSERT ... SELECT.
        "insert into ins partition (p='w') select v.n, v.s from (select n * 2 as n, upper(s) as s from "
        "(select 1 as n, 'x' as s union all select 4, 'y' union all select 0, 'z') w) as v where v.n > 1"}) {
    std::vector<std::string> lines;
    Status status = RunToEnd(sql, &lines);
    ASSERT_TRUE(status.ok()) << sql << ": " << status.GetErrorMsg();
  }
  std::set<std::string> created;
  for (const TUpdateCatalogRequest& u : catalog->update_requests()) {
    created.insert(u.created_partitions.begin(), u.created_partitions.end());
  }
  EXPECT_EQ((std::set<std::string>{"p=v/", "p=k1/", "p=k2/", "p=w/"}), created);

  ScopedTempDir out_dir;
  auto lines_of = [&](const std::string& query) {
    const std::string out = out_dir.path() + "/out.csv";
    EXPECT_EQ("", duck.Run("COPY (" + query + ") TO '" + out + "' (FORMAT csv, HEADER false, QUOTE '')"));
    return SortedLines(out);
  };
  const std::string ins_shown =
      "concat_ws(chr(9), coalesce(a::VARCHAR, 'NULL'), coalesce(b, 'NULL'), p)";
  std::vector<std::string> ours = lines_of(
      "SELECT " + ins_shown + " FROM (SELECT a, b, regexp_extract(filename, 'p=([^/]*)/', 1) p FROM read_csv('" +
      ins_dir + "/p=*/*', header = false, auto_detect = false, nullstr = '\\N', filename = true, "
      "columns = {'a': 'INTEGER', 'b': 'VARCHAR'}))");
  std::vector<std::string> theirs = lines_of(
      "SELECT " + ins_shown + " FROM (VALUES (1, 'one', 'v'), (NULL, NULL, 'v'), "
      "(2 + 3, concat('f', upper('ive')), 'v'), (NULL, 'k1 only', 'k1'), (NULL, 'k2 b', 'k2'), "
      "(NULL, NULL, 'k2')) t(a, b, p) UNION ALL SELECT " + ins_shown + " FROM (SELECT n * 2 AS a, upper(s) AS b, "
      "'w' AS p FROM (VALUES (1, 'x'), (4, 'y'), (0, 'z')) w(n, s)) v WHERE a > 1");
  EXPECT_EQ(8u, theirs.size());
  EXPECT_EQ(theirs, ours);

  const std::string flt_shown =
      "concat_ws(chr(9), coalesce(printf('%.9g', f_int), 'NULL'), coalesce(printf('%.9g', f_tiny), 'NULL'), "
      "coalesce(printf('%.9g', f_big), 'NULL'), coalesce(printf('%.9g', f_dec), 'NULL'), "
      "coalesce(printf('%.9g', f_flt), 'NULL'), coalesce(printf('%.17g', g), 'NULL'))";
  ours = lines_of("SELECT " + flt_shown + " FROM read_csv('" + flt_dir +
                  "/p=v/*', header = false, auto_detect = false, nullstr = '\\N', columns = "
                  "{'f_int': 'FLOAT', 'f_tiny': 'FLOAT', 'f_big': 'FLOAT', 'f_dec': 'FLOAT', "
                  "'f_flt': 'FLOAT', 'g': 'DOUBLE'})");
  theirs = lines_of("SELECT " + flt_shown + " FROM (VALUES (16777217::FLOAT, NULL::FLOAT, NULL::FLOAT, "
                    "1.25::FLOAT, NULL::FLOAT, 7::DOUBLE), (3::FLOAT, NULL, NULL, (-0.1)::FLOAT, NULL, NULL)) "
                    "t(f_int, f_tiny, f_big, f_dec, f_flt, g)");
  EXPECT_EQ(2u, theirs.size());
  EXPECT_EQ(theirs, ours);
  std::filesystem::remove_all(ins_dir);
  std::filesystem::remove_all(flt_dir);
}

// Constant subtrees in the select list, WHERE, ON, GROUP BY's HAVING, CASE
// and IN lists are evaluated by the back end while planning; the rows
// equal DuckDB's for the same text.
TEST_F(QueryJvmTest, ConstantSubtreesEqualDuckDb) {
  DuckDbPeer duck;
  ASSERT_NO_FATAL_FAILURE(StartDuckDb(&duck));
  ExpectRowsEqualDuckDb(
      &duck,
      {
          {"select a + 2 * 3, a * (1 + 1) from t1 where a < 10 * 10 + 5",
           "select concat_ws(chr(9), a + 2 * 3, a * (1 + 1)) from t1 where a < 10 * 10 + 5"},
          {"select a, upper(concat('s', cast(1 + 2 as string))) from t1 "
           "where b = concat('s', cast(1 + 2 as string))",
           "select concat_ws(chr(9), a, upper(concat('s', cast(1 + 2 as varchar)))) from t1 "
           "where b = concat('s', cast(1 + 2 as varchar))"},
          {"select b, count(*) from t1 where c > cast('10.5' as double) * 2 group by b "
           "having count(*) > length('abcd') * 10",
           "select concat_ws(chr(9), coalesce(b, 'NULL'), count(*)) from t1 "
           "where c > cast('10.5' as double) * 2 group by b having count(*) > length('abcd') * 10"},
          {"select a, case when 1 > 2 then 'x' when a % (2 + 1) = 0 then 'y' else coalesce(b, 'z') end "
           "from t1 where a >= 1 + 1 and a <= 5 * 10",
           "select concat_ws(chr(9), a, case when 1 > 2 then 'x' when a % (2 + 1) = 0 then 'y' "
           "else coalesce(b, 'z') end) from t1 where a >= 1 + 1 and a <= 5 * 10"},
          {"select a, year(now()) - year(now()) from t1 where a < 3",
           "select concat_ws(chr(9), a, year(now()) - year(now())) from t1 where a < 3"},
          {"select a from t1 where a in (1 + 1, 3 * 3, 100 - 1)",
           "select concat_ws(chr(9), a) from t1 where a in (1 + 1, 3 * 3, 100 - 1)"},
          {"select x.a, y.a from t1 x join t1 y on x.a = y.a + (1 + 1) where y.a < 2 * 5",
           "select concat_ws(chr(9), x.a, y.a) from t1 x join t1 y on x.a = y.a + (1 + 1) "
           "where y.a < 2 * 5"},
          {"select sum(a * (2 - 1)), min(a + length('ab')) from t1",
           "select concat_ws(chr(9), sum(a * (2 - 1)), min(a + length('ab'))) from t1"},
      });
}

// 64 threads executing, fetching, cancelling, unregistering and closing
// sessions with the Java planner and the coordinator on three backends:
// planned SELECTs, LIMIT 0, EXPLAIN, a planner error and an authorization
// refusal. Nothing stays registered, every submission is counted, the
// cancellation queue is empty, every backend idle and no memory is left
// charged to a query or a backend.
TEST_F(QueryJvmTest, ManyThreadsThroughThePlanner) {
  const int64_t before = OrvexdMetrics::ORVEX_SERVER_NUM_QUERIES->value();
  int next_session = 0;
  std::vector<TUniqueId> opened;
  const int64_t submissions = RunStatementStress(
      server_, {"explain select a from t1", "select a from t1 limit 0",
                "select nothing from nosuch_table", "/* plan:denied */ select a from t1",
                "select a, b from t1 where a % 50 = 1", "select b, count(*) from t1 group by b"},
      64, 40,
      [&](const TUniqueId& id) {
        auto session = std::make_shared<OrvexServer::SessionState>();
        session->connected_user = "lurin" + std::to_string(next_session++);
        server_->RegisterSession(id, id, session);
        return session;
      },
      [](TQueryCtx* ctx) { ctx->request.query_options.__set_disable_codegen(true); });
  EXPECT_EQ(0u, server_->NumRegisteredQueries());
  EXPECT_EQ(before + submissions, OrvexdMetrics::ORVEX_SERVER_NUM_QUERIES->value());
  EXPECT_EQ(0u, server_->CancellationQueueSize());
  EXPECT_EQ(0, OrvexdMetrics::RESULTSET_CACHE_TOTAL_NUM_ROWS->value());
  // Instances still closing hold their query's tracker.
  ASSERT_TRUE(cluster_->AwaitIdle(60000)) << cluster_->BusyBackends();
  ExpectMemoryTrackersIdle({cluster_->env(0), cluster_->env(1), cluster_->env(2)});
}

// The HiveServer2 calls with the planner, made by the daemon itself (no
// connection): a grouped SELECT through the coordinator fetched in pages
// holds the rows the Quendle builder gives for it, DECIMAL(10,2) metadata,
// a cancelled scan, EXPLAIN's log and a metadata call over the fixture
// catalog.
TEST_F(QueryJvmTest, HiveServer2Calls) {
  namespace hs2 = apache::hive::service::cli::thrift;
  hs2::TOpenSessionReq open_req;
  open_req.__set_username("lurin");
  open_req.__set_configuration({{"disable_codegen", "true"}});
  hs2::TOpenSessionResp opened;
  server_->OpenSession(opened, open_req);
  ASSERT_EQ(hs2::TStatusCode::SUCCESS_STATUS, opened.status.statusCode)
      << opened.status.errorMessage;
  const hs2::TSessionHandle session = opened.sessionHandle;
  auto execute = [&](const std::string& stmt) {
    hs2::TExecuteStatementReq req;
    req.sessionHandle = session;
    req.statement = stmt;
    hs2::TExecuteStatementResp resp;
    server_->ExecuteStatement(resp, req);
    EXPECT_EQ(hs2::TStatusCode::SUCCESS_STATUS, resp.status.statusCode)
        << stmt << ": " << resp.status.errorMessage;
    return resp.operationHandle;
  };
  auto fetch = [&](const hs2::TOperationHandle& op, int64_t max_rows) {
    hs2::TFetchResultsReq req;
    req.operationHandle = op;
    req.maxRows = max_rows;
    hs2::TFetchResultsResp resp;
    server_->FetchResults(resp, req);
    return resp;
  };
  auto close = [&](const hs2::TOperationHandle& op) {
    hs2::TCloseOperationReq req;
    req.operationHandle = op;
    hs2::TCloseOperationResp resp;
    server_->CloseOperation(resp, req);
    return resp.status;
  };
  auto state = [&](const hs2::TOperationHandle& op) {
    hs2::TGetOperationStatusReq req;
    req.operationHandle = op;
    hs2::TGetOperationStatusResp resp;
    server_->GetOperationStatus(resp, req);
    return resp.operationState;
  };

  const std::string stmt = "select a, d, b from t1 where a % 7 = 3";
  std::vector<std::string> expected;
  ASSERT_TRUE(RunToEnd(stmt, &expected).ok());
  hs2::TOperationHandle op = execute(stmt);
  hs2::TOperationState::type first = state(op);
  EXPECT_TRUE(first == hs2::TOperationState::RUNNING_STATE ||
              first == hs2::TOperationState::FINISHED_STATE)
      << first;
  hs2::TGetResultSetMetadataReq md_req;
  md_req.operationHandle = op;
  hs2::TGetResultSetMetadataResp md;
  server_->GetResultSetMetadata(md, md_req);
  ASSERT_EQ(3u, md.schema.columns.size());
  const hs2::TPrimitiveTypeEntry& decimal = md.schema.columns[1].typeDesc.types[0].primitiveEntry;
  EXPECT_EQ(1, md.schema.columns[1].position);
  EXPECT_EQ(hs2::TTypeId::DECIMAL_TYPE, decimal.type);
  EXPECT_EQ(10, decimal.typeQualifiers.qualifiers.at("precision").i32Value);
  EXPECT_EQ(2, decimal.typeQualifiers.qualifiers.at("scale").i32Value);
  std::vector<std::string> got;
  int64_t offset = 0;
  for (int pages = 0; pages < 1000; ++pages) {
    hs2::TFetchResultsResp page = fetch(op, 333);
    ASSERT_EQ(hs2::TStatusCode::SUCCESS_STATUS, page.status.statusCode)
        << page.status.errorMessage;
    EXPECT_EQ(offset, page.results.startRowOffset);
    EXPECT_LE(page.results.rows.size(), 333u);
    offset += static_cast<int64_t>(page.results.rows.size());
    for (const hs2::TRow& row : page.results.rows) {
      const hs2::TColumnValue& b = row.colVals[2];
      got.push_back(std::to_string(row.colVals[0].i32Val.value) + "\t" +
                    row.colVals[1].stringVal.value + "\t" +
                    (b.stringVal.__isset.value ? b.stringVal.value : "NULL"));
    }
    if (!page.hasMoreRows) break;
  }
  std::sort(got.begin(), got.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_FALSE(expected.empty());
  EXPECT_EQ(expected, got);
  EXPECT_EQ(hs2::TOperationState::FINISHED_STATE, state(op));
  EXPECT_EQ(hs2::TStatusCode::SUCCESS_STATUS, close(op).statusCode);

  // LIMIT and OFFSET written as expressions, folded by the back end: a is
  // 0 .. 9999 once each, so the rows are 5 .. 10. A count that folds to a
  // negative value is the statement's error, answered as an error status.
  op = execute("select a from t1 order by a limit 3 * 2 offset 10 - 5");
  std::vector<int32_t> counted;
  for (int pages = 0; pages < 100; ++pages) {
    hs2::TFetchResultsResp page = fetch(op, 4);
    ASSERT_EQ(hs2::TStatusCode::SUCCESS_STATUS, page.status.statusCode)
        << page.status.errorMessage;
    for (const hs2::TRow& row : page.results.rows) counted.push_back(row.colVals[0].i32Val.value);
    if (!page.hasMoreRows) break;
  }
  EXPECT_EQ((std::vector<int32_t>{5, 6, 7, 8, 9, 10}), counted);
  close(op);
  {
    hs2::TExecuteStatementReq req;
    req.sessionHandle = session;
    req.statement = "select a from t1 limit 1 - 2";
    hs2::TExecuteStatementResp resp;
    server_->ExecuteStatement(resp, req);
    EXPECT_EQ(hs2::TStatusCode::ERROR_STATUS, resp.status.statusCode);
    EXPECT_EQ("LIMIT must be a non-negative integer below 2^63: 1 - 2 is -1 at line 1, column 24",
              resp.status.errorMessage);
  }

  // Cancelled before its rows are read: ERROR_STATE, then "Cancelled".
  op = execute("select a, b from t1");
  hs2::TCancelOperationReq cancel_req;
  cancel_req.operationHandle = op;
  hs2::TCancelOperationResp cancelled;
  server_->CancelOperation(cancelled, cancel_req);
  EXPECT_EQ(hs2::TStatusCode::SUCCESS_STATUS, cancelled.status.statusCode);
  EXPECT_EQ(hs2::TOperationState::ERROR_STATE, state(op));
  EXPECT_EQ("Cancelled", fetch(op, 100).status.errorMessage);
  EXPECT_EQ("Invalid query handle", close(op).errorMessage);

  // EXPLAIN has no coordinator: its log is its warnings (none here).
  op = execute("explain select a from t1");
  hs2::TGetLogReq log_req;
  log_req.operationHandle = op;
  hs2::TGetLogResp log;
  server_->GetLog(log, log_req);
  EXPECT_EQ(hs2::TStatusCode::SUCCESS_STATUS, log.status.statusCode);
  EXPECT_EQ("", log.log);
  close(op);

  hs2::TGetTablesReq tables_req;
  tables_req.sessionHandle = session;
  hs2::TGetTablesResp tables;
  server_->GetTables(tables, tables_req);
  ASSERT_EQ(hs2::TStatusCode::SUCCESS_STATUS, tables.status.statusCode)
      << tables.status.errorMessage;
  EXPECT_EQ(hs2::TOperationState::FINISHED_STATE, state(tables.operationHandle));
  hs2::TFetchResultsResp listed = fetch(tables.operationHandle, 1000);
  bool found = false;
  for (const hs2::TRow& row : listed.results.rows) {
    if (row.colVals.size() > 2 && row.colVals[2].stringVal.value == "t1") found = true;
  }
  EXPECT_TRUE(found);
  EXPECT_FALSE(listed.hasMoreRows);
  close(tables.operationHandle);

  hs2::TCloseSessionReq close_req;
  close_req.sessionHandle = session;
  hs2::TCloseSessionResp closed;
  server_->CloseSession(closed, close_req);
  EXPECT_EQ(hs2::TStatusCode::SUCCESS_STATUS, closed.status.statusCode);
}

}  // namespace
}  // namespace orvex
