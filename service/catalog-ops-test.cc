// Copyright (c) the Orvex developers.
//
// Catalog statements on a server object over the C++ planner and a scripted
// catalog service on loopback (no JVM, so it also runs under
// ThreadSanitizer), driven through the HiveServer2 handlers as a client
// would: the local operations with the one planner call each makes, USE,
// DDL sent to the catalog service with its result applied (and not applied
// on an error), broken and silent catalog connections, CREATE TABLE AS
// SELECT without a created table, LOAD with its refresh, and COMPUTE STATS
// with its child statements: the statistics sent, results fetched in
// pieces, hostile result layouts, cancellation and failure of a child, the
// options a child runs with, and many threads at once.

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "exec/catalog-op-executor.h"
#include "generated/CatalogService.h"
#include "rpc/rpc-test-util.h"
#include "rpc/thrift-server.h"
#include "runtime/exec-env.h"
#include "runtime/fake-hdfs-test-util.h"
#include "runtime/lib-cache.h"
#include "runtime/tmp-file-mgr.h"
#include "service/child-query.h"
#include "service/fake-frontend.h"
#include "service/orvex-server.h"
#include "service/query-exec-state.h"
#include "service/query-options.h"
#include "service/testutil/latch.h"
#include "service/testutil/scripted-catalog.h"
#include "service/testutil/statement-plans.h"
#include "util/cpu-info.h"
#include "util/debug-util.h"
#include "util/disk-info.h"
#include "util/mem-info.h"
#include "util/network-util.h"
#include "util/scoped-temp-dir.h"

// The tests assign these flags directly, even in the middle of a test, and the FlagSaver in the
// fixture puts the earlier values back. A newly assigned flag therefore needs a declaration here
// but no clean-up of its own.
DECLARE_string(scratch_dirs);
DECLARE_bool(log_query_to_file);
DECLARE_string(catalog_service_host);
DECLARE_int32(catalog_service_port);
DECLARE_int32(catalog_client_rpc_timeout_ms);

namespace orvex {
namespace {

namespace hs2 = apache::hive::service::cli::thrift;
typedef OrvexServer::QueryExecState QueryExecState;

TColumn Column(const std::string& name, TPrimitiveType::type type) {
  TColumn column;
  column.columnName = name;
  column.columnType.type = type;
  return column;
}

// The four value helpers go through the generated __set_ methods, so the field and its presence
// bit change together. A default-constructed TColumnValue has no bit set and stands for NULL,
// which is how the "null ndv" case below builds its bad value.
TColumnValue Str(const std::string& s) {
  TColumnValue v;
  v.__set_string_val(s);
  return v;
}
TColumnValue Long(int64_t i) {
  TColumnValue v;
  v.__set_long_val(i);
  return v;
}
TColumnValue Int(int32_t i) {
  TColumnValue v;
  v.__set_int_val(i);
  return v;
}
TColumnValue Double(double d) {
  TColumnValue v;
  v.__set_double_val(d);
  return v;
}

// A catalog statement of one operation, with its result columns.
TExecRequest CatalogOp(const TCatalogOpRequest& op, const std::vector<TColumn>& columns = {}) {
  // The statement type is DDL even for operations the planner answers locally, such as SHOW
  // TABLES; op_type tells them apart. Without columns the result metadata stays unset, as for a
  // statement that returns no rows.
  TExecRequest r;
  r.stmt_type = TStmtType::DDL;
  r.__set_catalog_op_request(op);
  if (!columns.empty()) {
    // Assigning a Thrift member directly does not mark it present, so the bit has to be set by
    // hand wherever a field is filled in place.
    r.__isset.result_set_metadata = true;
    r.result_set_metadata.columns = columns;
  }
  return r;
}

TExecRequest Ddl(const TDdlExecRequest& ddl, const std::vector<TColumn>& columns = {}) {
  TCatalogOpRequest op;
  op.op_type = TCatalogOpType::DDL;
  op.__set_ddl_params(ddl);
  return CatalogOp(op, columns);
}

TExecRequest CreateTable(const std::string& db, const std::string& table, bool if_not_exists) {
  TDdlExecRequest ddl;
  ddl.ddl_type = TDdlType::CREATE_TABLE;
  ddl.__isset.create_table_params = true;
  ddl.create_table_params.table_name.db_name = db;
  ddl.create_table_params.table_name.table_name = table;
  ddl.create_table_params.__set_if_not_exists(if_not_exists);
  return Ddl(ddl);
}

// Rows the planner answers itself, typed by 'columns' (a child statement
// of COMPUTE STATS as the fake planner plans it).
TExecRequest LocalRows(const std::vector<TColumn>& columns,
                       const std::vector<std::vector<TColumnValue>>& rows) {
  TExecRequest r;
  // An EXPLAIN plan carries its rows inside the request, so a statement planned this way returns
  // typed rows without fragments, a scheduler or a backend.
  r.stmt_type = TStmtType::EXPLAIN;
  r.__isset.result_set_metadata = true;
  r.result_set_metadata.columns = columns;
  // The result is marked present before the loop, so an empty 'rows' gives a result with zero rows
  // instead of no result at all. The empty-table test depends on that.
  r.__isset.explain_result = true;
  for (const auto& values : rows) {
    TResultRow row;
    row.colVals = values;
    r.explain_result.results.push_back(row);
  }
  return r;
}

// Both arguments are statement texts that the server runs as child statements, so a test registers
// a plan under exactly the same text with SetPlan. An empty 'col_query' leaves the field unset and
// the statement then has no second child. The table is fixed to sales.t, which the checks on the
// sent statistics rely on.
TExecRequest ComputeStats(const std::string& tbl_query, const std::string& col_query) {
  TDdlExecRequest ddl;
  ddl.ddl_type = TDdlType::COMPUTE_STATS;
  ddl.__isset.compute_stats_params = true;
  ddl.compute_stats_params.table_name.db_name = "sales";
  ddl.compute_stats_params.table_name.table_name = "t";
  ddl.compute_stats_params.tbl_stats_query = tbl_query;
  if (!col_query.empty()) ddl.compute_stats_params.__set_col_stats_query(col_query);
  return Ddl(ddl, {Column("summary", TPrimitiveType::STRING)});
}

// One result value as text ("NULL" for a NULL).
std::string Text(const hs2::TColumnValue& v) {
  // The outer presence bit tells the type of the value and the inner one whether it is non-NULL.
  // Doubles go through std::to_string, so 6.25 would read "6.250000". A type outside these four
  // yields "?", which shows up as a mismatch in the comparison.
  if (v.__isset.stringVal) return v.stringVal.__isset.value ? v.stringVal.value : "NULL";
  if (v.__isset.i64Val) return v.i64Val.__isset.value ? std::to_string(v.i64Val.value) : "NULL";
  if (v.__isset.i32Val) return v.i32Val.__isset.value ? std::to_string(v.i32Val.value) : "NULL";
  if (v.__isset.doubleVal) {
    return v.doubleVal.__isset.value ? std::to_string(v.doubleVal.value) : "NULL";
  }
  return "?";
}

// Outer vector: rows; inner vector: the cells of a row as Text() renders them.
typedef std::vector<std::vector<std::string>> Rows;

// Holds a whole server in one process. A test registers plans by statement text, Run() sends the
// text through the HiveServer2 handlers, the fake planner hands back the registered plan, and
// catalog statements travel over a real loopback connection to the scripted catalog. What the
// server then applies to the planner's cache is recorded in cache_updates_, so a test can check
// both ends of the path.
class CatalogOpsTest : public testing::Test {
 protected:
  // These initialisations are process-wide and come before the per-test objects. The null check
  // keeps a repeated run of the suite in one process from building a second set of libraries; the
  // object is kept until the process ends.
  static void SetUpTestSuite() {
    CpuInfo::Init();
    DiskInfo::Init();
    MemInfo::Init();
    InitRpcTestEnvironment();
    // Libraries the DROP upkeep takes out of the cache; one cache per
    // process.
    if (libraries_ == nullptr) {
      libraries_ = new FakeHdfsLibraries();
      ASSERT_TRUE(libraries_->Init().ok());
    }
  }
  static FakeHdfsLibraries* libraries_;

  // The order matters: flags are set before the environment is created, the planner is installed
  // before the server is built on that environment, the catalog service is listening before the
  // flags point at it, and the session is opened last because it needs the server.
  void SetUp() override {
    FLAGS_scratch_dirs = scratch_.path();
    FLAGS_log_query_to_file = false;
    // A catalog daemon that never answers ends the call instead of holding
    // the statement for the default five minutes.
    FLAGS_catalog_client_rpc_timeout_ms = 2000;
    TmpFileMgr::ResetForTests();
    env_ = ExecEnv::CreateForTests();
    // Ownership goes to env_ through SetFrontendForTests below. fe_ remains a plain pointer for
    // scripting the planner and is valid as long as env_ lives.
    fe_ = new FakeFrontend();
    plans_.Serve(fe_);
    fe_->update_catalog_cache = [this](const TUpdateCatalogCacheRequest& req,
                                       TUpdateCatalogCacheResponse*) {
      // Statements are processed on threads other than the test's, so the record is written under
      // the lock that CacheUpdates() takes for reading.
      std::lock_guard<std::mutex> l(updates_lock_);
      cache_updates_.push_back(req);
      return Status::OK;
    };
    env_->SetFrontendForTests(std::unique_ptr<Frontend>(fe_));
    server_.reset(new OrvexServer(env_.get()));

    catalog_ = std::make_shared<ScriptedCatalog>();
    catalog_server_.reset(new ThriftServer(
        "CatalogService", std::make_shared<CatalogServiceProcessor>(catalog_), 0));
    // Port 0 lets the system choose a free port, so port() has its real value once Start has bound
    // the socket. Swapping this with PointAtCatalog would leave the flags without a usable port.
    ASSERT_TRUE(catalog_server_->Start().ok());
    PointAtCatalog(catalog_server_->port());

    hs2::TOpenSessionReq req;
    req.username = "alice";
    hs2::TOpenSessionResp resp;
    server_->OpenSession(resp, req);
    ASSERT_EQ(hs2::TStatusCode::SUCCESS_STATUS, resp.status.statusCode);
    session_ = resp.sessionHandle;
  }

  // Closing the session comes first, so the count that follows checks for every test that no
  // parent or child statement stayed registered.
  void TearDown() override {
    hs2::TCloseSessionReq req;
    req.sessionHandle = session_;
    hs2::TCloseSessionResp resp;
    server_->CloseSession(resp, req);
    EXPECT_EQ(0u, server_->NumRegisteredQueries());
    // The server is destroyed explicitly, ahead of the members. plans_, updates_lock_ and
    // cache_updates_ are declared after server_ and would otherwise be destroyed before it,
    // although the planner callbacks use them. The catalog service goes afterwards, so a statement
    // still ending does not lose its connection.
    server_.reset();
    catalog_server_.reset();
  }

  // Used in the middle of a test as well: the running server is expected to take up the new
  // address for its next statement, without being built again.
  void PointAtCatalog(int port) {
    FLAGS_catalog_service_host = "127.0.0.1";
    FLAGS_catalog_service_port = port;
  }

  void SetPlan(const std::string& stmt, const TExecRequest& request) { plans_.Set(stmt, request); }
  // The function runs while the server plans the statement and sees its query context. It may
  // block there or write to captured locals, so these must live until the statement has ended.
  void SetPlanFn(const std::string& stmt, StatementPlans::PlanFn fn) { plans_.SetFn(stmt, std::move(fn)); }
  // How often a statement text was planned. Zero is the tests' proof that a child statement was
  // not started.
  int Planned(const std::string& stmt) { return plans_.Planned(stmt); }
  // Returns a copy, so the caller can index it without holding the lock.
  std::vector<TUpdateCatalogCacheRequest> CacheUpdates() {
    std::lock_guard<std::mutex> l(updates_lock_);
    return cache_updates_;
  }

  // A statement run as a client runs it: executed, awaited to its end,
  // its rows fetched, closed. Returns the error text ("" for success); the
  // state (for its profile) in 'state' when given.
  std::string Run(const std::string& stmt, Rows* rows = nullptr,
                  std::shared_ptr<QueryExecState>* state = nullptr,
                  const std::map<std::string, std::string>& overlay = {},
                  const hs2::TSessionHandle* session = nullptr) {
    hs2::TExecuteStatementReq req;
    req.sessionHandle = session != nullptr ? *session : session_;
    req.statement = stmt;
    if (!overlay.empty()) req.__set_confOverlay(overlay);
    hs2::TExecuteStatementResp resp;
    server_->ExecuteStatement(resp, req);
    if (resp.status.statusCode != hs2::TStatusCode::SUCCESS_STATUS) {
      // A statement refused here has no operation to await or close. 'state' and 'rows' stay as
      // the caller passed them, so a caller expecting an error must not rely on 'state'.
      return resp.status.errorMessage;
    }
    const hs2::TOperationHandle op = resp.operationHandle;
    TUniqueId id, secret;
    EXPECT_TRUE(OrvexServer::THandleIdentifierToTUniqueId(op.operationId, &id, &secret).ok());
    // Taken before the operation is closed, because closing unregisters the statement. The shared
    // pointer then keeps the profile, result metadata and child queries readable for the caller.
    std::shared_ptr<QueryExecState> exec_state = server_->GetQueryExecState(id, false);
    if (state != nullptr) *state = exec_state;
    std::string error = AwaitEnd(op);
    // Rows are read after success and in a single call, which is enough for the one or two rows
    // these statements return.
    if (error.empty() && rows != nullptr) {
      hs2::TFetchResultsReq fetch;
      fetch.operationHandle = op;
      fetch.maxRows = 100000;
      hs2::TFetchResultsResp fetched;
      server_->FetchResults(fetched, fetch);
      EXPECT_EQ(hs2::TStatusCode::SUCCESS_STATUS, fetched.status.statusCode)
          << fetched.status.errorMessage;
      for (const hs2::TRow& row : fetched.results.rows) {
        std::vector<std::string> line;
        for (const hs2::TColumnValue& v : row.colVals) line.push_back(Text(v));
        rows->push_back(line);
      }
    }
    // Reached after an error too: a failed statement stays registered until it is closed, and
    // TearDown expects no registered statement to be left.
    hs2::TCloseOperationReq close_req;
    close_req.operationHandle = op;
    hs2::TCloseOperationResp close_resp;
    server_->CloseOperation(close_resp, close_req);
    return error;
  }

  // Polls the operation's state until it ends (a generous deadline only
  // guards against a hang); "" when it finished, else its error.
  std::string AwaitEnd(const hs2::TOperationHandle& op) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (std::chrono::steady_clock::now() < deadline) {
      hs2::TGetOperationStatusReq req;
      req.operationHandle = op;
      hs2::TGetOperationStatusResp resp;
      server_->GetOperationStatus(resp, req);
      // Two states end the wait, and the rest keep it polling. Cancelled statements arrive as
      // ERROR_STATE as well, with "Cancelled" as their status text, which is what the child
      // cancellation test reads from here.
      if (resp.operationState == hs2::TOperationState::FINISHED_STATE) return "";
      if (resp.operationState == hs2::TOperationState::ERROR_STATE) {
        TUniqueId id, secret;
        OrvexServer::THandleIdentifierToTUniqueId(op.operationId, &id, &secret).IgnoreError();
        std::shared_ptr<QueryExecState> state = server_->GetQueryExecState(id, false);
        // The operation may have been unregistered between the status call and this look-up.
        if (state == nullptr) return "<gone>";
        // The state turns to EXCEPTION before the wait thread ends.
        std::lock_guard<std::mutex> l(*state->lock());
        // The lock above keeps this read apart from a wait thread that may still be setting the
        // status. If the state is an error while the status is still OK, a marker is returned,
        // because an empty string would read as success.
        return state->query_status().ok() ? "<cancelled>" : state->query_status().GetErrorMsg();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // A non-fatal failure: the function returns a value, so the ASSERT macros cannot be used, and
    // the caller still gets to close the operation.
    ADD_FAILURE() << "statement did not end";
    return "<hang>";
  }

  // The query log's "Query Status" of the newest statement 'stmt'.
  std::string LoggedStatus(const std::string& stmt) {
    // Stops at the first match, so "newest" holds as long as the log lists recent statements
    // first. This matters for a text that is run more than once in a test.
    for (const OrvexServer::QueryStateRecord& r : server_->GetQueryLog()) {
      if (r.stmt == stmt) return r.query_status;
    }
    return "<not logged>";
  }

  static std::string Info(QueryExecState* state, const std::string& key) {
    // A key that is absent gives a marker text, so the comparison fails with a readable message
    // instead of dereferencing an empty optional.
    return state->summary_profile()->GetInfoString(key).value_or("<none>");
  }

  // Members are destroyed in reverse order of declaration. With the saver first, the flags change
  // back after the environment and servers are gone, and the scratch directory outlives the
  // environment that was given its path.
  gflags::FlagSaver saver_;
  ScopedTempDir scratch_;
  std::unique_ptr<ExecEnv> env_;
  FakeFrontend* fe_ = nullptr;
  std::unique_ptr<OrvexServer> server_;
  std::shared_ptr<ScriptedCatalog> catalog_;
  std::unique_ptr<ThriftServer> catalog_server_;
  hs2::TSessionHandle session_;
  StatementPlans plans_;
  // Guards cache_updates_, which is written from the planner callback and read by the test's
  // thread.
  std::mutex updates_lock_;
  std::vector<TUpdateCatalogCacheRequest> cache_updates_;
};

FakeHdfsLibraries* CatalogOpsTest::libraries_ = nullptr;

// Each local operation: its rows and columns, and the one planner call it
// made (with the pattern passed only when the statement had one).
TEST_F(CatalogOpsTest, LocalOperationsMakeOnePlannerCall) {
  fe_->tables = {"orders", "order_items"};
  fe_->dbs = {"default", "sales"};
  fe_->description.results.resize(2);
  fe_->description.results[0].colVals = {Str("id"), Str("int"), Str("")};
  fe_->description.results[1].colVals = {Str("name"), Str("string"), Str("")};
  fe_->create_table = "CREATE TABLE sales.orders (id INT) STORED AS TEXTFILE";
  fe_->functions.fn_ret_types = {"INT", "STRING"};
  fe_->functions.fn_signatures = {"abs(INT)", "upper(STRING)"};
  fe_->data_sources.data_src_names = {"src"};
  fe_->data_sources.locations = {"/lib/src.jar"};
  fe_->data_sources.class_names = {"com.example.Source"};
  fe_->data_sources.api_versions = {"V1"};
  fe_->stats.schema.columns = {Column("#Rows", TPrimitiveType::BIGINT),
                               Column("Format", TPrimitiveType::STRING)};
  fe_->stats.rows.resize(1);
  fe_->stats.rows[0].colVals = {Long(7), Str("TEXT")};

  // One local operation: 'fill' builds the request; 'method', 'pattern_given' and 'db' are what
  // the planner must have been asked with; 'rows' and 'columns' are what the client must get back.
  // An empty 'db' means that the request names no database.
  struct Case {
    std::string name;
    std::function<void(TCatalogOpRequest*)> fill;
    std::string method;
    bool pattern_given;
    std::string db;
    Rows rows;
    size_t columns;
  };
  std::vector<Case> cases = {
      {"show tables",
       [](TCatalogOpRequest* op) {
         op->op_type = TCatalogOpType::SHOW_TABLES;
         op->__isset.show_tables_params = true;
         op->show_tables_params.db = "sales";
       },
       "GetTableNames", false, "sales", {{"orders"}, {"order_items"}}, 1},
      {"show tables like",
       [](TCatalogOpRequest* op) {
         op->op_type = TCatalogOpType::SHOW_TABLES;
         op->__isset.show_tables_params = true;
         op->show_tables_params.db = "other";
         // The setter also marks the pattern as present. The case above leaves it unset, and that
         // difference is what pattern_given checks. The other database name shows that the value
         // comes from this request and not from the one before.
         op->show_tables_params.__set_show_pattern("ord*");
       },
       "GetTableNames", true, "other", {{"orders"}, {"order_items"}}, 1},
      {"show databases",
       [](TCatalogOpRequest* op) {
         op->op_type = TCatalogOpType::SHOW_DBS;
         op->__isset.show_dbs_params = true;
       },
       "GetDbNames", false, "", {{"default"}, {"sales"}}, 1},
      {"describe",
       [](TCatalogOpRequest* op) {
         op->op_type = TCatalogOpType::DESCRIBE;
         op->__isset.describe_table_params = true;
       },
       "DescribeTable", false, "", {{"id", "int", ""}, {"name", "string", ""}}, 3},
      {"show create table",
       [](TCatalogOpRequest* op) {
         op->op_type = TCatalogOpType::SHOW_CREATE_TABLE;
         op->show_create_table_params.db_name = "sales";
         op->show_create_table_params.table_name = "orders";
         op->__isset.show_create_table_params = true;
       },
       "ShowCreateTable", false, "sales",
       {{"CREATE TABLE sales.orders (id INT) STORED AS TEXTFILE"}}, 1},
      {"show functions",
       [](TCatalogOpRequest* op) {
         op->op_type = TCatalogOpType::SHOW_FUNCTIONS;
         op->__isset.show_fns_params = true;
         op->show_fns_params.db = "_orvex_builtins";
       },
       "GetFunctions", false, "_orvex_builtins",
       {{"INT", "abs(INT)"}, {"STRING", "upper(STRING)"}}, 2},
      {"show data sources",
       [](TCatalogOpRequest* op) {
         op->op_type = TCatalogOpType::SHOW_DATA_SRCS;
         op->__isset.show_data_srcs_params = true;
       },
       "GetDataSrcMetadata", false, "", {{"src", "/lib/src.jar", "com.example.Source", "V1"}},
       4},
      {"show table stats",
       [](TCatalogOpRequest* op) {
         op->op_type = TCatalogOpType::SHOW_STATS;
         op->__isset.show_stats_params = true;
       },
       "GetStats", false, "", {{"7", "TEXT"}}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TCatalogOpRequest op;
    c.fill(&op);
    std::vector<TColumn> columns;
    // SHOW STATS takes its columns from the planner's answer instead.
    if (op.op_type != TCatalogOpType::SHOW_STATS) {
      // The placeholder names are c0, c1 and so on; DESCRIBE, for example, gets c0 to c2. For SHOW
      // STATS the list stays empty and CatalogOp leaves the metadata unset, so the column count
      // checked below can come from fe_->stats.schema alone.
      for (size_t i = 0; i < c.columns; ++i) {
        columns.push_back(Column("c" + std::to_string(i), TPrimitiveType::STRING));
      }
    }
    SetPlan(c.name, CatalogOp(op, columns));
    // The planner's record grows over the whole test, so the count is taken before each statement
    // and compared afterwards.
    const size_t asked_before = fe_->Asks().size();
    Rows rows;
    std::shared_ptr<QueryExecState> state;
    ASSERT_EQ("", Run(c.name, &rows, &state));
    EXPECT_EQ(c.rows, rows);
    EXPECT_EQ(c.columns, state->result_metadata()->columns.size());
    std::vector<FakeFrontend::Asked> asked = fe_->Asks();
    // Fatal on a mismatch, because the checks below read the last record and would otherwise
    // examine another statement's call.
    ASSERT_EQ(asked_before + 1, asked.size());
    EXPECT_EQ(c.method, asked.back().method);
    EXPECT_EQ(c.pattern_given, asked.back().pattern_given);
    if (c.pattern_given) {
      EXPECT_EQ("ord*", asked.back().pattern);
    }
    EXPECT_EQ(c.db, asked.back().db);
    EXPECT_EQ(PrintTStmtType(TStmtType::DDL), Info(state.get(), "Query Type"));
    EXPECT_EQ(EnumName(_TCatalogOpType_VALUES_TO_NAMES, op.op_type),
              Info(state.get(), "DDL Type"));
  }
  // None of the operations above may have reached the catalog service; the planner's answers were
  // enough.
  EXPECT_TRUE(catalog_->ddl_requests().empty());

  // An operation type outside the table: its number in the error, no call.
  TCatalogOpRequest unknown;
  unknown.op_type = static_cast<TCatalogOpType::type>(42);
  SetPlan("unknown op", CatalogOp(unknown));
  const size_t asked_before = fe_->Asks().size();
  EXPECT_EQ("Unexpected TCatalogOpType: 42", Run("unknown op"));
  EXPECT_EQ(asked_before, fe_->Asks().size());
}

// USE changes the session's database for the statements after it; its own
// "Default Db" keeps the old one.
TEST_F(CatalogOpsTest, UseChangesLaterStatementsOnly) {
  TCatalogOpRequest use;
  use.op_type = TCatalogOpType::USE;
  use.__isset.use_db_params = true;
  use.use_db_params.db = "sales";
  SetPlan("use sales", CatalogOp(use));
  // Filled while "after" is planned, so it shows the database the session had at that moment. It
  // can be read without a lock since Run returns after the statement has ended.
  std::string seen_db;
  SetPlanFn("after", [&seen_db](const TQueryCtx& ctx, TExecRequest* r) {
    seen_db = ctx.session.database;
    *r = LocalRows({Column("c", TPrimitiveType::STRING)}, {});
    return Status::OK;
  });
  std::shared_ptr<QueryExecState> state;
  Rows rows;
  ASSERT_EQ("", Run("use sales", &rows, &state));
  EXPECT_TRUE(rows.empty());
  EXPECT_EQ("default", Info(state.get(), "Default Db"));
  std::shared_ptr<QueryExecState> after;
  ASSERT_EQ("", Run("after", nullptr, &after));
  EXPECT_EQ("sales", seen_db);
  EXPECT_EQ("sales", Info(after.get(), "Default Db"));
}

// DDL goes to the catalog service; its returned object is applied to the
// planner's cache at once; an error status is the statement's error and
// applies nothing.
TEST_F(CatalogOpsTest, DdlResultAppliedOrErrorReported) {
  // The table name selects the answer. For "bad" the function returns before an object is
  // attached, so that answer carries a version and an error but nothing to apply.
  catalog_->exec_ddl = [](TDdlExecResponse& out, const TDdlExecRequest& req) {
    out.result.version = 7;
    out.result.catalog_service_id.hi = 5;
    if (req.create_table_params.table_name.table_name == "bad") {
      out.result.status.status_code = ::orvex::TStatusCode::INTERNAL_ERROR;
      out.result.status.error_msgs = {"Table already exists: sales.bad"};
      return;
    }
    out.result.status.status_code = ::orvex::TStatusCode::OK;
    TCatalogObject object;
    object.type = TCatalogObjectType::TABLE;
    object.catalog_version = 7;
    out.result.__set_updated_catalog_object(object);
  };
  SetPlan("create good", CreateTable("sales", "good", false));
  SetPlan("create bad", CreateTable("sales", "bad", false));

  std::shared_ptr<QueryExecState> state;
  ASSERT_EQ("", Run("create good", nullptr, &state));
  EXPECT_EQ("CREATE_TABLE", Info(state.get(), "DDL Type"));
  ASSERT_EQ(1u, catalog_->ddl_requests().size());
  EXPECT_EQ(TDdlType::CREATE_TABLE, catalog_->ddl_requests()[0].ddl_type);
  // Read right after Run without waiting: the update has to be applied before the statement counts
  // as finished, so that a following statement already sees the new table.
  std::vector<TUpdateCatalogCacheRequest> updates = CacheUpdates();
  ASSERT_EQ(1u, updates.size());
  ASSERT_EQ(1u, updates[0].updated_objects.size());
  EXPECT_EQ(7, updates[0].updated_objects[0].catalog_version);

  EXPECT_EQ("Table already exists: sales.bad", Run("create bad"));
  EXPECT_EQ("Table already exists: sales.bad", LoggedStatus("create bad"));
  // Still the one update from "create good"; the refused statement added none.
  EXPECT_EQ(1u, CacheUpdates().size());
}

// A catalog service that breaks off, never answers, answers without its
// required result, or refuses: each the statement's error; the daemon
// serves on and the next DDL against a sound catalog succeeds.
TEST_F(CatalogOpsTest, BrokenCatalogServiceIsTheStatementsError) {
  SetPlan("create t", CreateTable("sales", "t", false));
  TCatalogOpRequest reset;
  // REFRESH uses a different catalog call from DDL. Running both statements through the same
  // failures covers both call paths.
  reset.op_type = TCatalogOpType::RESET_METADATA;
  reset.__isset.reset_metadata_params = true;
  reset.reset_metadata_params.is_refresh = true;
  reset.reset_metadata_params.__set_table_name(TTableName());
  SetPlan("refresh t", CatalogOp(reset));

  for (bool answer_never : {false, true}) {
    for (const char* stmt : {"create t", "refresh t"}) {
      SCOPED_TRACE(std::string(stmt) + (answer_never ? ", never answers" : ", closes"));
      // A new port for each of the four combinations, so the port number in the error proves that
      // this connection failed and not an earlier one. The variant that does not answer ends
      // through the 2000 ms timeout from SetUp.
      BrokenCatalogPort broken(answer_never);
      PointAtCatalog(broken.port());
      std::string error = Run(stmt);
      // The searched text begins after the name of the call, so the same check fits both
      // statements.
      EXPECT_NE(std::string::npos, error.find(" call to 127.0.0.1:" +
                                              std::to_string(broken.port()) + " failed"))
          << error;
    }
  }
  PointAtCatalog(catalog_server_->port());

  // A catalog that fails inside the call answers with an exception.
  catalog_->exec_ddl = [](TDdlExecResponse&, const TDdlExecRequest&) {
    // The generated processor turns an exception from the handler into an exception reply. The
    // connection itself works here, unlike in the loop above.
    throw apache::thrift::TApplicationException("no result");
  };
  // The text after << is evaluated when the check fails, so the second Run normally does not
  // happen.
  EXPECT_NE(std::string::npos, Run("create t").find("ExecDdl call to")) << Run("create t");
  // Without a script the catalog gives its default answer. That lets both statements succeed but
  // brings no object, which is why no cache update is expected at the end.
  catalog_->exec_ddl = nullptr;
  EXPECT_EQ("", Run("create t"));
  EXPECT_EQ("", Run("refresh t"));
  EXPECT_TRUE(CacheUpdates().empty());
}

// CREATE TABLE AS SELECT that created no table: with IF NOT EXISTS one row
// "Inserted 0 row(s)" and no INSERT; without it an error naming the table.
TEST_F(CatalogOpsTest, CreateTableAsSelectWithoutNewTable) {
  catalog_->exec_ddl = [](TDdlExecResponse& out, const TDdlExecRequest&) {
    // The call itself succeeds; new_table_created alone tells the server that the table was there
    // before. The outcome then depends on if_not_exists in the request.
    out.result.version = 3;
    out.result.status.status_code = ::orvex::TStatusCode::OK;
    out.__set_new_table_created(false);
  };
  for (bool if_not_exists : {true, false}) {
    SCOPED_TRACE(if_not_exists);
    TExecRequest ctas = CreateTable("sales", "copy", if_not_exists);
    // The request was built as a plain CREATE TABLE; changing the type in place keeps the table
    // name and the if_not_exists setting it already holds.
    ctas.catalog_op_request.ddl_params.ddl_type = TDdlType::CREATE_TABLE_AS_SELECT;
    ctas.__isset.result_set_metadata = true;
    ctas.result_set_metadata.columns = {Column("summary", TPrimitiveType::STRING)};
    // An INSERT part that would fail if it ever ran (no scheduler here).
    ctas.__isset.query_exec_request = true;
    TPlanFragment f;
    f.partition.type = TPartitionType::UNPARTITIONED;
    f.__isset.plan = true;
    f.plan.nodes.resize(1);
    ctas.query_exec_request.fragments.push_back(f);
    ctas.query_exec_request.stmt_type = TStmtType::DML;
    SetPlan("ctas", ctas);
    Rows rows;
    std::shared_ptr<QueryExecState> state;
    std::string error = Run("ctas", &rows, &state);
    if (if_not_exists) {
      // A null coordinator shows that the INSERT part was not started, which the row count of 0
      // alone would not prove.
      EXPECT_EQ(nullptr, state->coord());
      EXPECT_EQ("", error);
      EXPECT_EQ(Rows({{"Inserted 0 row(s)"}}), rows);
    } else {
      EXPECT_NE(std::string::npos, error.find("sales.copy")) << error;
    }
  }
}

// LOAD moves the files through the planner, returns its summary row and
// refreshes the table in the catalog service; the planner's refusal and a
// failed refresh are the statement's error.
TEST_F(CatalogOpsTest, LoadRefreshesTheTable) {
  TExecRequest load;
  load.stmt_type = TStmtType::LOAD;
  load.__isset.load_data_request = true;
  load.load_data_request.table_name.db_name = "sales";
  load.load_data_request.table_name.table_name = "t";
  load.load_data_request.source_path = "/staging/new";
  load.__isset.result_set_metadata = true;
  load.result_set_metadata.columns = {Column("summary", TPrimitiveType::STRING)};
  SetPlan("load", load);
  // The planner's answer supplies the value of the summary row, while its column comes from the
  // plan's result metadata.
  fe_->load_response.load_summary.colVals = {Str("Loaded 2 file(s).")};
  catalog_->reset_metadata = [](TResetMetadataResponse& out, const TResetMetadataRequest&) {
    out.result.version = 9;
    TCatalogObject object;
    object.type = TCatalogObjectType::TABLE;
    object.catalog_version = 9;
    out.result.__set_updated_catalog_object(object);
  };
  Rows rows;
  ASSERT_EQ("", Run("load", &rows));
  EXPECT_EQ(Rows({{"Loaded 2 file(s)."}}), rows);
  ASSERT_EQ(1u, catalog_->reset_requests().size());
  EXPECT_TRUE(catalog_->reset_requests()[0].is_refresh);
  EXPECT_EQ("t", catalog_->reset_requests()[0].table_name.table_name);
  ASSERT_EQ(1u, CacheUpdates().size());
  EXPECT_EQ(9, CacheUpdates()[0].updated_objects[0].catalog_version);

  // The planner still accepts the load here, so the error comes from the step after it: a failed
  // refresh fails the statement even though the files were already moved.
  catalog_->reset_metadata = [](TResetMetadataResponse& out, const TResetMetadataRequest&) {
    out.result.status.status_code = ::orvex::TStatusCode::INTERNAL_ERROR;
    out.result.status.error_msgs = {"Table not found: sales.t"};
  };
  EXPECT_EQ("Table not found: sales.t", Run("load"));
  fe_->load_status = Status("LOAD DATA is not supported");
  EXPECT_EQ("LOAD DATA is not supported", Run("load"));
  // Three loads but two refreshes: the last load was refused by the planner, so the catalog was
  // not asked again.
  EXPECT_EQ(2u, catalog_->reset_requests().size());
}

// The statistics of a partitioned table: 2,500 table-statistics rows
// fetched in calls of at most 1024 rows, kept in order, and one column
// group per table column.
TEST_F(CatalogOpsTest, ComputeStatsSendsWhatTheChildrenFound) {
  const int kPartitions = 2500;
  std::vector<std::vector<TColumnValue>> tbl_rows;
  int64_t total = 0;
  // Partition p<i> gets i + 1 rows, so a shifted or lost row changes a value that is checked:
  // p1234 must have 1235. The sum is 2500 * 2501 / 2 = 3,126,250, expected below as the row count
  // of the table.
  for (int i = 0; i < kPartitions; ++i) {
    tbl_rows.push_back({Long(i + 1), Str("p" + std::to_string(i))});
    total += i + 1;
  }
  SetPlan("tbl stats", LocalRows({Column("count(*)", TPrimitiveType::BIGINT),
                                  Column("k", TPrimitiveType::STRING)},
                                 tbl_rows));
  // Four columns describe one table column: distinct count as text, NULL count, maximum size and
  // average size. The label of the first column in a group names the table column, so these eight
  // columns give statistics for "name" and "id".
  SetPlan("col stats",
          LocalRows({Column("name", TPrimitiveType::STRING),
                     Column("nulls", TPrimitiveType::BIGINT),
                     Column("max", TPrimitiveType::INT), Column("avg", TPrimitiveType::DOUBLE),
                     Column("id", TPrimitiveType::STRING),
                     Column("nulls2", TPrimitiveType::BIGINT),
                     Column("max2", TPrimitiveType::INT), Column("avg2", TPrimitiveType::DOUBLE)},
                    {{Str("812"), Long(3), Int(17), Double(6.25), Str("2500"), Long(0), Int(4),
                      Double(4.0)}}));
  SetPlan("compute stats t", ComputeStats("tbl stats", "col stats"));
  catalog_->exec_ddl = [](TDdlExecResponse& out, const TDdlExecRequest&) {
    out.result.version = 11;
    out.result.status.status_code = ::orvex::TStatusCode::OK;
    // The catalog's own result set becomes the rows of the parent statement. The rows of the
    // children are used for the statistics and do not reach the client.
    out.__isset.result_set = true;
    out.result_set.schema.columns = {Column("summary", TPrimitiveType::STRING)};
    out.result_set.rows.resize(1);
    out.result_set.rows[0].colVals = {Str("Updated 2500 partition(s) and 2 column(s).")};
  };
  Rows rows;
  std::shared_ptr<QueryExecState> state;
  ASSERT_EQ("", Run("compute stats t", &rows, &state));
  EXPECT_EQ(Rows({{"Updated 2500 partition(s) and 2 column(s)."}}), rows);
  EXPECT_EQ("COMPUTE_STATS", Info(state.get(), "DDL Type"));

  // Fatal, because the children are indexed next. The table statistics statement comes first, the
  // column statistics statement second.
  ASSERT_EQ(2u, state->child_queries().size());
  // 2,500 rows arrive as 1024 + 1024 + 452, and the third call must already notice the end without
  // another, empty fetch.
  EXPECT_EQ(3, state->child_queries()[0].num_fetch_calls());
  const hs2::TRowSet& fetched = state->child_queries()[0].result_data();
  ASSERT_EQ(static_cast<size_t>(kPartitions), fetched.rows.size());
  for (int i = 0; i < kPartitions; ++i) {
    // Looks for rows lost, doubled or swapped where two fetches meet, at rows 1024 and 2048.
    // ASSERT stops at the first mismatch instead of reporting thousands.
    ASSERT_EQ("p" + std::to_string(i), fetched.rows[i].colVals[1].stringVal.value);
  }

  std::vector<TDdlExecRequest> sent = catalog_->ddl_requests();
  ASSERT_EQ(1u, sent.size());
  // The catalog does not receive COMPUTE STATS itself: once the children are done, the server
  // sends it an ALTER TABLE that updates the statistics.
  EXPECT_EQ(TDdlType::ALTER_TABLE, sent[0].ddl_type);
  const TAlterTableParams& alter = sent[0].alter_table_params;
  EXPECT_EQ(TAlterTableType::UPDATE_STATS, alter.alter_type);
  EXPECT_EQ("t", alter.table_name.table_name);
  const TAlterTableUpdateStatsParams& stats = alter.update_stats_params;
  EXPECT_EQ("sales", stats.table_name.db_name);
  ASSERT_TRUE(stats.__isset.table_stats);
  EXPECT_EQ(total, stats.table_stats.num_rows);
  ASSERT_EQ(static_cast<size_t>(kPartitions), stats.partition_stats.size());
  // The map key is the list of partition key values, here with one element. at() throws on an
  // absent key, so a lost partition fails the test instead of reading as zero rows.
  EXPECT_EQ(1235, stats.partition_stats.at({"p1234"}).num_rows);
  ASSERT_EQ(2u, stats.column_stats.size());
  const TColumnStats& name = stats.column_stats.at("name");
  // Sent as the text "812" by the child and converted to a number by the server.
  EXPECT_EQ(812, name.num_distinct_values);
  EXPECT_EQ(3, name.num_nulls);
  EXPECT_EQ(17, name.max_size);
  // 6.25 and 4.0 are exact in binary, so comparing doubles for equality is sound here.
  EXPECT_EQ(6.25, name.avg_size);
  EXPECT_EQ(2500, stats.column_stats.at("id").num_distinct_values);
}

// An unpartitioned table: one entry under the empty key list; a table
// without rows sends 0 and no entries, both marked; without a column query
// no column statistics.
TEST_F(CatalogOpsTest, ComputeStatsOfUnpartitionedAndEmptyTables) {
  SetPlan("count 42", LocalRows({Column("count(*)", TPrimitiveType::BIGINT)}, {{Long(42)}}));
  SetPlan("count none", LocalRows({Column("count(*)", TPrimitiveType::BIGINT)}, {}));
  SetPlan("cs unpartitioned", ComputeStats("count 42", ""));
  SetPlan("cs empty", ComputeStats("count none", ""));
  ASSERT_EQ("", Run("cs unpartitioned"));
  ASSERT_EQ("", Run("cs empty"));
  std::vector<TDdlExecRequest> sent = catalog_->ddl_requests();
  ASSERT_EQ(2u, sent.size());
  const TAlterTableUpdateStatsParams& one = sent[0].alter_table_params.update_stats_params;
  EXPECT_EQ(42, one.table_stats.num_rows);
  ASSERT_EQ(1u, one.partition_stats.size());
  // The child's row has a count and no key columns, so its key list is empty, and {} looks up
  // exactly that entry.
  EXPECT_EQ(42, one.partition_stats.at({}).num_rows);
  // The field must be absent rather than present and empty, which tells "not computed" from
  // "computed, no columns".
  EXPECT_FALSE(one.__isset.column_stats);
  const TAlterTableUpdateStatsParams& none = sent[1].alter_table_params.update_stats_params;
  EXPECT_TRUE(none.__isset.table_stats);
  EXPECT_TRUE(none.__isset.partition_stats);
  EXPECT_EQ(0, none.table_stats.num_rows);
  EXPECT_TRUE(none.partition_stats.empty());
}

// Statistics results that break the layout: an error naming the row and
// column, nothing sent to the catalog, the daemon serving on.
TEST_F(CatalogOpsTest, HostileStatisticsResultsAreRefused) {
  SetPlan("count 1", LocalRows({Column("count(*)", TPrimitiveType::BIGINT)}, {{Long(1)}}));
  // One well-formed group of four. The cases below break it in a single place each, through a
  // value, the number of rows or the number of columns.
  const std::vector<TColumn> group = {
      Column("c", TPrimitiveType::STRING), Column("n", TPrimitiveType::BIGINT),
      Column("m", TPrimitiveType::INT), Column("a", TPrimitiveType::DOUBLE)};
  // One malformed result. Cases using "count 1" have sound table statistics, so their error must
  // come from the column statement; the others fail in the table statistics and need no column
  // statement.
  struct Case {
    std::string name;
    std::string tbl_stmt;
    TExecRequest col;  // empty columns: no column query
    std::string expected;
  };
  std::vector<Case> cases = {
      {"null ndv", "count 1",
       LocalRows(group, {{TColumnValue(), Long(0), Int(1), Double(1)}}),
       "row 0, column 0: expected the distinct count of 'c' as a decimal STRING, found a STRING NULL"},
      {"non-numeric ndv", "count 1",
       LocalRows(group, {{Str("many"), Long(0), Int(1), Double(1)}}),
       "row 0, column 0: the distinct count of 'c' is not a count: 'many'"},
      {"two rows", "count 1",
       LocalRows(group, {{Str("1"), Long(0), Int(1), Double(1)},
                         {Str("1"), Long(0), Int(1), Double(1)}}),
       "expected exactly one row, found 2"},
      {"group of three", "count 1",
       LocalRows({group[0], group[1], group[2]}, {{Str("1"), Long(0), Int(1)}}),
       "expected four columns per table column, the schema has 3"},
      {"count as string", "count text", TExecRequest(),
       "row 0, column 0: expected a BIGINT row count, found a STRING"},
      {"key as number", "key number", TExecRequest(),
       "row 0, column 1: expected a STRING partition key, found a BIGINT"},
  };
  // "5" would convert to a number, yet it is refused: the type of the column decides, and a row
  // count has to be a BIGINT. In "key number" the first row already breaks the layout, hence row 0
  // in the expected text.
  SetPlan("count text", LocalRows({Column("count(*)", TPrimitiveType::STRING)}, {{Str("5")}}));
  SetPlan("key number", LocalRows({Column("count(*)", TPrimitiveType::BIGINT),
                                   Column("k", TPrimitiveType::BIGINT)},
                                  {{Long(1), Long(2)}, {Long(1), Long(3)}}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string col_stmt;
    // A default TExecRequest has no columns. The empty text then passed to ComputeStats leaves out
    // the column statement.
    if (!c.col.result_set_metadata.columns.empty()) {
      col_stmt = "col " + c.name;
      SetPlan(col_stmt, c.col);
    }
    SetPlan("cs " + c.name, ComputeStats(c.tbl_stmt, col_stmt));
    std::string error = Run("cs " + c.name);
    // A substring is compared, so the server may put context around the message while row, column
    // and reason stay fixed.
    EXPECT_NE(std::string::npos, error.find(c.expected)) << error;
  }
  // Covers the six cases together: statistics are checked completely before anything is sent, so a
  // bad column result also holds back the good table count.
  EXPECT_TRUE(catalog_->ddl_requests().empty());
  SetPlan("cs fine", ComputeStats("count 1", ""));
  EXPECT_EQ("", Run("cs fine"));
  EXPECT_EQ(1u, catalog_->ddl_requests().size());
}

// Cancelling the parent while its first child is planned: the child is
// closed once, the second never starts, the parent is cancelled. A failing
// first child is the parent's error and stops the second.
TEST_F(CatalogOpsTest, ChildCancellationAndFailure) {
  // Holds the first child inside its planning until Release, which fixes the moment of the
  // cancellation. It is declared in the test body because the planner callback refers to it until
  // the statement ends.
  Latch latch;
  SetPlanFn("slow child", [&latch](const TQueryCtx&, TExecRequest* r) {
    latch.Enter();
    *r = LocalRows({Column("count(*)", TPrimitiveType::BIGINT)}, {{Long(1)}});
    return Status::OK;
  });
  SetPlan("second child", LocalRows({Column("c", TPrimitiveType::STRING)}, {}));
  SetPlan("cs slow", ComputeStats("slow child", "second child"));

  // The calls are made one by one, since Run would wait for the end and leave no place to cancel.
  // ExecuteStatement has to return while the child is still held, so the children cannot run on
  // the calling thread.
  hs2::TExecuteStatementReq req;
  req.sessionHandle = session_;
  req.statement = "cs slow";
  hs2::TExecuteStatementResp resp;
  server_->ExecuteStatement(resp, req);
  ASSERT_EQ(hs2::TStatusCode::SUCCESS_STATUS, resp.status.statusCode);
  // Without this wait the cancellation could come before the first child had started, and the test
  // would cover a different path.
  latch.AwaitEntered();
  hs2::TCancelOperationReq cancel;
  cancel.operationHandle = resp.operationHandle;
  hs2::TCancelOperationResp cancelled;
  server_->CancelOperation(cancelled, cancel);
  EXPECT_EQ(hs2::TStatusCode::SUCCESS_STATUS, cancelled.status.statusCode);
  // The child goes on once the cancellation has been accepted. CancelOperation therefore must not
  // wait for the child; if it did, this line would not be reached and the test would hang.
  latch.Release();
  EXPECT_EQ("Cancelled", AwaitEnd(resp.operationHandle));
  hs2::TCloseOperationReq close_req;
  close_req.operationHandle = resp.operationHandle;
  hs2::TCloseOperationResp close_resp;
  server_->CloseOperation(close_resp, close_req);
  EXPECT_EQ(0, Planned("second child"));
  int logged = 0;
  // Adds 1 for each log record of the child. Two records would mean that the cancellation and the
  // parent's own clean-up had both closed it.
  for (const auto& record : server_->GetQueryLog()) logged += record.stmt == "slow child";
  EXPECT_EQ(1, logged);
  EXPECT_EQ(0u, server_->NumRegisteredQueries());
  EXPECT_TRUE(catalog_->ddl_requests().empty());

  SetPlanFn("failing child", [](const TQueryCtx&, TExecRequest*) {
    return Status("AnalysisException: Could not resolve column 'x'");
  });
  SetPlan("cs failing", ComputeStats("failing child", "second child"));
  // The child's error text must reach the client unchanged, with no prefix from the parent, and
  // stand in the query log in the same form.
  EXPECT_EQ("AnalysisException: Could not resolve column 'x'", Run("cs failing"));
  EXPECT_EQ("AnalysisException: Could not resolve column 'x'", LoggedStatus("cs failing"));
  // The count covers the whole test, so it also confirms again that the cancelled statement did
  // not start its second child.
  EXPECT_EQ(0, Planned("second child"));
}

// A child not yet started that was cancelled makes no call at all.
TEST_F(CatalogOpsTest, CancelledChildMakesNoCall) {
  // A ChildQuery needs a parent state. This finished statement supplies one, kept by the shared
  // pointer after Run has closed the operation.
  std::shared_ptr<QueryExecState> parent;
  SetPlan("noop", LocalRows({Column("c", TPrimitiveType::STRING)}, {}));
  ASSERT_EQ("", Run("noop", nullptr, &parent));
  ChildQuery child("never run", parent.get(), server_.get());
  // No plan is registered for "never run"; cancelling first has to make ExecAndFetch return before
  // it gets as far as the planner.
  child.Cancel();
  EXPECT_TRUE(child.ExecAndFetch().IsCancelled());
  EXPECT_EQ(0, Planned("never run"));
}

// The child runs with its parent's options except DEBUG_ACTION, for random
// parent option sets; the session id offered as its own secret is refused
// while the children of that session run.
TEST_F(CatalogOpsTest, ChildRunsWithParentsOptions) {
  // The two option sets are captured while child and parent are planned, and compared after Run
  // has returned, when neither callback is running any more.
  TQueryOptions child_options;
  SetPlanFn("options child", [&child_options](const TQueryCtx& ctx, TExecRequest* r) {
    child_options = ctx.request.query_options;
    *r = LocalRows({Column("count(*)", TPrimitiveType::BIGINT)}, {{Long(1)}});
    return Status::OK;
  });
  TQueryOptions parent_options;
  SetPlanFn("cs options", [&parent_options](const TQueryCtx& ctx, TExecRequest* r) {
    parent_options = ctx.request.query_options;
    *r = ComputeStats("options child", "");
    // ComputeStats builds a request with default options. Copying those from the context keeps the
    // overlay in the plan that the server goes on with.
    r->query_options = ctx.request.query_options;
    return Status::OK;
  });
  // A fixed seed gives the same option sets on every run, so a failing round can be repeated.
  std::mt19937 rng(20261219);
  const std::vector<std::pair<std::string, std::vector<std::string>>> choices = {
      {"SYNC_DDL", {"0", "1"}},          {"MEM_LIMIT", {"1000000", "2g"}},
      {"BATCH_SIZE", {"1", "4096"}},     {"REQUEST_POOL", {"root.a", "b"}},
      {"DEBUG_ACTION", {"0:OPEN:WAIT"}}, {"EXPLAIN_LEVEL", {"0", "2"}},
      {"NUM_NODES", {"1", "0"}},         {"V_CPU_CORES", {"3"}},
      {"PARQUET_COMPRESSION_CODEC", {"GZIP", "NONE"}},
      {"RESERVATION_REQUEST_TIMEOUT", {"5000"}}, {"DISABLE_CODEGEN", {"1"}},
      {"MAX_ERRORS", {"7"}}};
  for (int round = 0; round < 12; ++round) {
    std::map<std::string, std::string> overlay;
    for (const auto& choice : choices) {
      // Leaves an option out about half the time, so defaults and set values are mixed; otherwise
      // one of its listed values is drawn.
      if (rng() % 2 == 0) continue;
      overlay[choice.first] = choice.second[rng() % choice.second.size()];
    }
    SCOPED_TRACE(round);
    ASSERT_EQ("", Run("cs options", nullptr, nullptr, overlay));
    std::map<std::string, std::string> parent_map, child_map;
    TQueryOptionsToMap(parent_options, &parent_map);
    TQueryOptionsToMap(child_options, &child_map);
    // Makes sure the parent really ran with a debug action in these rounds; without it, the empty
    // value in the child would prove nothing.
    if (overlay.count("DEBUG_ACTION") != 0) {
      EXPECT_NE("", parent_map["DEBUG_ACTION"]);
    }
    parent_map.erase("DEBUG_ACTION");
    // operator[] gives "" for an absent key and inserts it, so the entry is erased again before
    // the remaining options are compared as whole maps.
    EXPECT_EQ("", child_map["DEBUG_ACTION"]);
    child_map.erase("DEBUG_ACTION");
    EXPECT_EQ(parent_map, child_map);
  }

  // The session's id in place of its secret names no session.
  hs2::TSessionHandle forged = session_;
  // The guid is real and the secret is wrong, though it is a value that a holder of the session id
  // would know. Run returns the refusal directly from ExecuteStatement.
  forged.sessionId.secret = forged.sessionId.guid;
  EXPECT_NE("", Run("cs options", nullptr, nullptr, {}, &forged));
}

// Many threads running local operations, DDL and COMPUTE STATS with
// cancels at random points: every statement ends, parents and children
// are unregistered.
TEST_F(CatalogOpsTest, ManyThreadsWithCancels) {
  TCatalogOpRequest show;
  show.op_type = TCatalogOpType::SHOW_DBS;
  show.__isset.show_dbs_params = true;
  SetPlan("show", CatalogOp(show, {Column("name", TPrimitiveType::STRING)}));
  SetPlan("create", CreateTable("sales", "t", true));
  std::vector<std::vector<TColumnValue>> rows;
  // With at most 1024 rows per fetch, 1,500 rows need two calls, so a cancellation can also land
  // between the fetches of a child.
  for (int i = 0; i < 1500; ++i) rows.push_back({Long(i), Str("k" + std::to_string(i))});
  SetPlan("tbl", LocalRows({Column("count(*)", TPrimitiveType::BIGINT),
                            Column("k", TPrimitiveType::STRING)},
                           rows));
  SetPlan("col", LocalRows({Column("c", TPrimitiveType::STRING),
                            Column("n", TPrimitiveType::BIGINT),
                            Column("m", TPrimitiveType::INT),
                            Column("a", TPrimitiveType::DOUBLE)},
                           {{Str("3"), Long(0), Int(1), Double(1)}}));
  SetPlan("cs", ComputeStats("tbl", "col"));
  const std::vector<std::string> stmts = {"show", "create", "cs"};
  std::vector<std::thread> threads;
  std::atomic<int> ended{0};
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      // Seeded with the thread's number: the choice of statements and cancellations repeats from
      // run to run, while the interleaving of the threads does not.
      std::mt19937 rng(t);
      for (int i = 0; i < 6; ++i) {
        hs2::TExecuteStatementReq req;
        req.sessionHandle = session_;
        req.statement = stmts[rng() % stmts.size()];
        hs2::TExecuteStatementResp resp;
        server_->ExecuteStatement(resp, req);
        // A refused statement has no handle to cancel, await or close, and is not counted in
        // 'ended'.
        if (resp.status.statusCode != hs2::TStatusCode::SUCCESS_STATUS) continue;
        if (rng() % 2 == 0) {
          std::this_thread::yield();
          hs2::TCancelOperationReq cancel;
          cancel.operationHandle = resp.operationHandle;
          hs2::TCancelOperationResp cancelled;
          server_->CancelOperation(cancelled, cancel);
        }
        // The result is ignored on purpose: success and cancellation are both valid here. A
        // statement that hangs is still reported, by the failure inside AwaitEnd.
        AwaitEnd(resp.operationHandle);
        hs2::TCloseOperationReq close_req;
        close_req.operationHandle = resp.operationHandle;
        hs2::TCloseOperationResp close_resp;
        server_->CloseOperation(close_resp, close_req);
        ++ended;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(0u, server_->NumRegisteredQueries());
  // At most 16 * 6 = 96. The check guards against a run in which every start was refused and the
  // test would pass without doing anything.
  EXPECT_GT(ended.load(), 0);
}

// DROP FUNCTION and DROP DATA SOURCE: the library leaves the cache only
// when the planner's cached object is not newer than the DROP's result; a
// failed look-up is only logged; a refused DROP keeps the cache as it is.
TEST_F(CatalogOpsTest, DropUpkeepOfTheLibraryCache) {
  // The cache is one per process, so the library is looked up here first to make sure it is cached
  // when the first case starts.
  LibCache* cache = LibCache::instance();
  std::filesystem::create_directories(libraries_->LocalPath("/udfs"));
  { std::ofstream(libraries_->LocalPath("/udfs/f.jar").string()) << "jar bytes"; }
  std::string local;
  ASSERT_TRUE(cache->GetLocalLibPath("/udfs/f.jar", LibCache::TYPE_JAR, &local).ok());
  // Whether the library is still cached: a look-up copies it anew if not.
  auto recopied = [&]() {
    // The counter goes up when a look-up has to copy the file, so an unchanged count means the
    // library was still cached. The look-up also puts a removed library back, which gives the next
    // case the same starting point.
    const int64_t before = cache->num_libs_copied();
    std::string path;
    EXPECT_TRUE(cache->GetLocalLibPath("/udfs/f.jar", LibCache::TYPE_JAR, &path).ok());
    return cache->num_libs_copied() != before;
  };

  TDdlExecRequest drop_fn;
  drop_fn.ddl_type = TDdlType::DROP_FUNCTION;
  drop_fn.__isset.drop_fn_params = true;
  drop_fn.drop_fn_params.fn_name.function_name = "f";
  TDdlExecRequest drop_src;
  drop_src.ddl_type = TDdlType::DROP_DATA_SOURCE;
  drop_src.__isset.drop_data_source_params = true;
  drop_src.drop_data_source_params.data_source = "src";
  SetPlan("drop fn", Ddl(drop_fn));
  SetPlan("drop src", Ddl(drop_src));
  // The planner callback reads these two by reference. They are changed between statements, when
  // no look-up is running.
  int64_t cached_version = 0;
  bool lookup_fails = false;
  // Answers for functions and data sources alike: it returns the requested description with the
  // version of the current case and fills in the library path for both kinds.
  fe_->get_catalog_object = [&](const TCatalogObject& desc, TCatalogObject* found) {
    if (lookup_fails) return Status("Function not found");
    *found = desc;
    found->catalog_version = cached_version;
    found->fn.__set_hdfs_location("/udfs/f.jar");
    found->data_source.hdfs_location = "/udfs/f.jar";
    return Status::OK;
  };
  // One DROP: the version of the object in the planner's cache, whether its look-up fails, whether
  // the catalog refuses the statement, and whether the library must be gone afterwards.
  struct Case {
    const char* stmt;
    int64_t cached_version;
    bool lookup_fails;
    bool refused;
    bool removed;
  };
  const Case cases[] = {
      {"drop fn", 51, false, false, false},  // created again since: kept
      {"drop fn", 50, false, false, true},
      {"drop fn", 10, true, false, false},   // look-up failed: logged only
      {"drop fn", 10, false, true, false},   // the catalog refused: no upkeep
      {"drop src", 60, false, false, false},
      {"drop src", 49, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.stmt) + " " + std::to_string(c.cached_version));
    cached_version = c.cached_version;
    lookup_fails = c.lookup_fails;
    const bool refused = c.refused;
    // Every answer has version 50, the limit for the cases: an object cached at 49 or 50 is the
    // dropped one and its library goes, while 51 or 60 means a newer object that may still use the
    // file.
    catalog_->exec_ddl = [refused](TDdlExecResponse& out, const TDdlExecRequest&) {
      out.result.version = 50;
      out.result.status.status_code =
          refused ? ::orvex::TStatusCode::INTERNAL_ERROR : ::orvex::TStatusCode::OK;
      if (refused) out.result.status.error_msgs = {"Function does not exist: f"};
    };
    if (c.refused) {
      EXPECT_EQ("Function does not exist: f", Run(c.stmt));
    } else {
      EXPECT_EQ("", Run(c.stmt));
    }
    // The failed look-up and the refused DROP both use version 10, which would lead to removal by
    // the version rule. Their library staying cached is therefore due to the failure itself.
    EXPECT_EQ(c.removed, recopied());
  }
}

}  // namespace
}  // namespace orvex
