// Copyright (c) the Orvex developers.
//
// Statements from registration to their end on a server object over the
// C++ planner (no JVM, so it also runs under ThreadSanitizer): states,
// statuses, timeline events, profile strings, the query log and the
// statement counter for each row of the lifecycle; malformed execution
// requests; cancellation from other threads, a planner held on a latch,
// and many threads executing, fetching, cancelling and closing at once.

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <atomic>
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

#include <filesystem>
#include <fstream>

#include <boost/algorithm/string.hpp>
#include <gflags/gflags.h>
#include <rapidjson/document.h>
#include <zlib.h>
#include <gtest/gtest.h>

#include "rpc/rpc-test-util.h"
#include "runtime/exec-env.h"
#include "runtime/tmp-file-mgr.h"
#include "service/fake-frontend.h"
#include "service/frontend.h"
#include "service/orvex-server.h"
#include "service/query-exec-state.h"
#include "service/testutil/server-test-util.h"
#include "service/query-result-set.h"
#include "service/testutil/latch.h"
#include "service/testutil/lifecycle-rows.h"
#include "service/testutil/statement-plans.h"
#include "service/testutil/statement-stress.h"
#include "runtime/string-value.h"
#include "util/cpu-info.h"
#include "util/debug-util.h"
#include "util/log-capture.h"
#include "util/url-coding.h"
#include "util/time.h"
#include "generated/JniCatalog_types.h"
#include "rpc/thrift-util.h"
#include "util/disk-info.h"
#include "util/mem-info.h"
#include "util/network-util.h"
#include "util/orvexd-metrics.h"
#include "util/scoped-temp-dir.h"

DECLARE_string(scratch_dirs);
DECLARE_bool(log_query_to_file);
DECLARE_int32(max_local_rows_per_fetch);
DECLARE_int32(idle_query_timeout);
DECLARE_int32(query_log_size);
DECLARE_string(profile_log_dir);
DECLARE_int32(max_profile_log_file_size);
DECLARE_string(audit_event_log_dir);
DECLARE_int32(max_audit_event_log_file_size);
DECLARE_bool(abort_on_failed_audit_event);

namespace orvex {
namespace {

typedef OrvexServer::QueryExecState QueryExecState;
typedef std::shared_ptr<OrvexServer::SessionState> SessionPtr;
using quendle::QueryState;

TUniqueId Id(int64_t hi, int64_t lo) {
  TUniqueId id;
  id.hi = hi;
  id.lo = lo;
  return id;
}

class QueryLifecycleTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    CpuInfo::Init();
    DiskInfo::Init();
    MemInfo::Init();
    InitRpcTestEnvironment();
  }

  void SetUp() override {
    FLAGS_scratch_dirs = scratch_.path();
    FLAGS_log_query_to_file = false;
    StartServer();
  }

  // A fresh environment and server (the flags as they are now), with the
  // session of Id(1, 1).
  void StartServer() {
    if (server_ != nullptr) {
      EXPECT_EQ(0u, server_->NumRegisteredQueries());
      server_.reset();
      session_ids_.clear();
    }
    TmpFileMgr::ResetForTests();
    env_ = ExecEnv::CreateForTests();
    fe_ = new FakeFrontend();
    plans_.Serve(fe_);
    env_->SetFrontendForTests(std::unique_ptr<Frontend>(fe_));
    server_.reset(new OrvexServer(env_.get()));
    session_ = NewSession(Id(1, 1));
  }

  void TearDown() override {
    // A test may have ended its server itself (to flush its files).
    if (server_ != nullptr) {
      EXPECT_EQ(0u, server_->NumRegisteredQueries());
    }
    server_.reset();
  }

  void SetPlan(const std::string& stmt, const TExecRequest& request) { plans_.Set(stmt, request); }
  void SetPlanFn(const std::string& stmt, StatementPlans::PlanFn fn) { plans_.SetFn(stmt, std::move(fn)); }

  SessionPtr NewSession(const TUniqueId& id) {
    SessionPtr session = std::make_shared<OrvexServer::SessionState>();
    session->session_type = TSessionType::HIVESERVER2;
    session->connected_user = "alice";
    session->network_address = MakeNetworkAddress("10.0.0.7", 5555);
    session->database = "sales";
    server_->RegisterSession(id, id, session);
    session_ids_[session.get()] = id;
    return session;
  }

  Status Execute(const std::string& stmt, std::shared_ptr<QueryExecState>* state,
                 SessionPtr session = nullptr) {
    if (session == nullptr) session = session_;
    TQueryCtx ctx;
    ctx.request.stmt = stmt;
    session->ToThrift(session_ids_.at(session.get()), &ctx.session);
    return server_->Execute(&ctx, session, state);
  }

  void RunAndWait(const std::shared_ptr<QueryExecState>& state) { rows().RunAndWait(state); }

  static Status Fetch(const std::shared_ptr<QueryExecState>& state, int max_rows,
                      std::vector<std::string>* lines, bool* eos = nullptr) {
    return LifecycleRows::Fetch(state, max_rows, lines, eos);
  }
  static std::vector<std::string> Events(QueryExecState* state) { return LifecycleRows::Events(state); }
  static std::string Info(QueryExecState* state, const std::string& key) {
    return LifecycleRows::Info(state, key);
  }
  static QueryState::type StateOf(QueryExecState* state) { return LifecycleRows::StateOf(state); }
  static Status StatusOf(QueryExecState* state) { return LifecycleRows::StatusOf(state); }
  int64_t NumQueries() { return LifecycleRows::NumQueries(); }
  std::unique_ptr<OrvexServer::QueryStateRecord> Logged(const TUniqueId& id) {
    return LifecycleRows::Logged(server_.get(), id);
  }

  // The plans of the shared rows, by statement text.
  class FakePlans : public LifecyclePlans {
   public:
    explicit FakePlans(StatementPlans* plans) : plans_(plans) {}
    std::string Planned(const std::string& name, const TExecRequest& request) override {
      plans_->Set(name, request);
      return name;
    }
    std::string Failing(const std::string& name, const std::string& error) override {
      plans_->SetFn(name, [error](const TQueryCtx&, TExecRequest*) { return Status(error); });
      return name;
    }

   private:
    StatementPlans* plans_;
  };

  // The shared lifecycle rows in the session of Id(1, 1).
  LifecycleRows rows() { return LifecycleRows(server_.get(), session_, Id(1, 1), &fake_plans_); }

  gflags::FlagSaver saver_;
  ScopedTempDir scratch_;
  std::unique_ptr<ExecEnv> env_;
  FakeFrontend* fe_ = nullptr;
  std::unique_ptr<OrvexServer> server_;
  SessionPtr session_;
  std::map<OrvexServer::SessionState*, TUniqueId> session_ids_;
  StatementPlans plans_;
  FakePlans fake_plans_{&plans_};
};

// The shared row (rows in order, end of stream, the profile's layout, the
// events and the query log), and the session's info strings.
TEST_F(QueryLifecycleTest, ExplainRowsInOrderThenEndOfStream) {
  std::shared_ptr<QueryExecState> state;
  ASSERT_NO_FATAL_FAILURE(rows().ExplainRowsInOrder(&state));
  ASSERT_NE(nullptr, state);
  EXPECT_EQ("alice", Info(state.get(), "User"));
  EXPECT_EQ("sales", Info(state.get(), "Default Db"));
  EXPECT_EQ("HIVESERVER2", Info(state.get(), "Session Type"));
  EXPECT_EQ("10.0.0.7:5555", Info(state.get(), "Network Address"));
  EXPECT_EQ(1u, server_->GetQueryLog().size());
}

// Local rows without a limit come in pieces of the server's maximum, end of
// stream only with the last.
TEST_F(QueryLifecycleTest, LocalRowsWithoutLimitComeInCappedPieces) {
  FLAGS_max_local_rows_per_fetch = 3;
  SetPlan("explain big", ExplainRequest(8));
  std::shared_ptr<QueryExecState> state;
  ASSERT_TRUE(Execute("explain big", &state).ok());
  RunAndWait(state);
  std::vector<size_t> pieces;
  std::vector<std::string> lines;
  bool eos = false;
  while (!eos) {
    size_t before = lines.size();
    ASSERT_TRUE(Fetch(state, 0, &lines, &eos).ok());
    pieces.push_back(lines.size() - before);
  }
  EXPECT_EQ((std::vector<size_t>{3, 3, 2}), pieces);
  EXPECT_EQ("line 7", lines.back());
  EXPECT_TRUE(server_->UnregisterQuery(state->query_id()));
}

TEST_F(QueryLifecycleTest, LimitZeroFinishesWithoutCoordinator) { rows().LimitZeroWithoutCoordinator(); }

// The shared table of planner refusals.
TEST_F(QueryLifecycleTest, PlannerErrors) { rows().PlannerErrors(); }

// Failures of Execute, one row each: the text; each statement was
// registered (it is then unregistered and in the query log), and the
// counter counts every call.
TEST_F(QueryLifecycleTest, ExecuteFailures) {
  SetPlanFn("denied", [](const TQueryCtx&, TExecRequest*) {
    return Status("AuthorizationException: User 'alice' does not have privileges to SELECT");
  });
  TExecRequest bad_type = ExplainRequest(1);
  bad_type.stmt_type = static_cast<TStmtType::type>(5);
  SetPlan("type five", bad_type);
  TExecRequest ddl = ExplainRequest(0);
  ddl.stmt_type = TStmtType::DDL;
  TCatalogOpRequest unknown_op;
  unknown_op.op_type = static_cast<TCatalogOpType::type>(42);
  ddl.__set_catalog_op_request(unknown_op);
  SetPlan("ddl", ddl);

  struct Case {
    std::string stmt;
    std::string error;
    bool authorization;
  };
  const std::vector<Case> cases = {
      {"unknown", "AnalysisException: no plan for unknown", false},
      {"denied", "AuthorizationException: User 'alice' does not have privileges to SELECT", true},
      {"type five", "Unknown  exec request stmt type: ", false},
      {"ddl", "Unexpected TCatalogOpType: 42", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stmt);
    std::shared_ptr<QueryExecState> state;
    rows().ExpectRefused(c.stmt, c.error, c.authorization, &state);
  }

  // Refusals before registration: nothing registered or logged, counted.
  size_t logged = server_->GetQueryLog().size();
  SetPlan("explain", ExplainRequest(1));
  server_->SetOffline(true);
  int64_t before = NumQueries();
  std::shared_ptr<QueryExecState> state;
  Status status = Execute("explain", &state);
  EXPECT_EQ("This Orvex server is offline. Please retry your query later.", status.GetErrorMsg());
  EXPECT_EQ(nullptr, state);
  EXPECT_EQ(before + 1, NumQueries());
  server_->SetOffline(false);

  SessionPtr closed = NewSession(Id(2, 2));
  ASSERT_TRUE(server_->CloseSessionInternal(Id(2, 2), false).ok());
  status = Execute("explain", &state, closed);
  EXPECT_EQ("Session has been closed, ignoring query.", status.GetErrorMsg());
  SessionPtr expired = NewSession(Id(3, 3));
  {
    std::lock_guard<std::mutex> l(expired->lock);
    expired->expired = true;
  }
  status = Execute("explain", &state, expired);
  EXPECT_EQ("Session has expired, ignoring query.", status.GetErrorMsg());
  EXPECT_EQ(before + 3, NumQueries());
  EXPECT_EQ(logged, server_->GetQueryLog().size());
  EXPECT_EQ(0u, server_->NumRegisteredQueries());
}

TEST_F(QueryLifecycleTest, RepeatedQueryId) {
  SetPlan("explain", ExplainRequest(1));
  server_->SetQueryIdForTesting(Id(0x1234, 0xabcd));
  std::shared_ptr<QueryExecState> first;
  ASSERT_TRUE(Execute("explain", &first).ok());
  std::shared_ptr<QueryExecState> second;
  Status status = Execute("explain", &second);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ("query id 1234:abcd already exists", status.GetErrorMsg());
  EXPECT_EQ(StatusCode::INTERNAL_ERROR, status.code());
  // The first is untouched.
  EXPECT_EQ(1u, server_->NumRegisteredQueries());
  EXPECT_TRUE(StatusOf(first.get()).ok());
  EXPECT_TRUE(server_->UnregisterQuery(first->query_id()));
}

TEST_F(QueryLifecycleTest, StatusAndStateOnlyMoveForward) {
  SetPlan("explain", ExplainRequest(3));
  std::shared_ptr<QueryExecState> state;
  ASSERT_TRUE(Execute("explain", &state).ok());
  {
    std::lock_guard<std::mutex> l(*state->lock());
    EXPECT_FALSE(state->UpdateQueryStatus(Status("first")).ok());
    EXPECT_EQ("second", state->UpdateQueryStatus(Status("second")).GetErrorMsg());
    EXPECT_EQ("first", state->query_status().GetErrorMsg());
    EXPECT_EQ(QueryState::EXCEPTION, state->query_state());
  }
  EXPECT_EQ("first", Info(state.get(), "Query Status"));
  state->UpdateQueryState(QueryState::RUNNING);
  EXPECT_EQ(QueryState::EXCEPTION, StateOf(state.get()));
  // A fetch returns the recorded error.
  std::vector<std::string> lines;
  EXPECT_EQ("first", Fetch(state, 0, &lines).GetErrorMsg());
  EXPECT_TRUE(lines.empty());
  EXPECT_TRUE(server_->UnregisterQuery(state->query_id()));
  EXPECT_EQ("first", Logged(state->query_id())->query_status);

  // FINISHED is not lowered to RUNNING.
  ASSERT_TRUE(Execute("explain", &state).ok());
  RunAndWait(state);
  state->UpdateQueryState(QueryState::RUNNING);
  EXPECT_EQ(QueryState::FINISHED, StateOf(state.get()));
  EXPECT_TRUE(server_->UnregisterQuery(state->query_id()));
}

// Cancel with a cause, without one (the next fetch returns "Cancelled"),
// and after every row was fetched (nothing changes).
TEST_F(QueryLifecycleTest, Cancellation) { rows().Cancellation(); }

// Closing a session with three queries in flight unregisters all three
// with "Session closed" before the close returns.
TEST_F(QueryLifecycleTest, SessionCloseUnregistersItsQueries) {
  SetPlan("explain", ExplainRequest(2));
  SessionPtr session = NewSession(Id(4, 4));
  std::vector<std::shared_ptr<QueryExecState>> states(3);
  for (auto& s : states) ASSERT_TRUE(Execute("explain", &s, session).ok());
  std::shared_ptr<QueryExecState> other;
  ASSERT_TRUE(Execute("explain", &other).ok());
  EXPECT_EQ(4u, server_->NumRegisteredQueries());
  ASSERT_TRUE(server_->CloseSessionInternal(Id(4, 4), false).ok());
  EXPECT_EQ(1u, server_->NumRegisteredQueries());
  for (auto& s : states) {
    EXPECT_EQ("Session closed", StatusOf(s.get()).GetErrorMsg());
    EXPECT_EQ("Session closed", Logged(s->query_id())->query_status);
  }
  TUniqueId session_id;
  EXPECT_TRUE(server_->GetSessionIdForQuery(other->query_id(), &session_id));
  EXPECT_EQ(Id(1, 1), session_id);
  EXPECT_FALSE(server_->GetSessionIdForQuery(states[0]->query_id(), &session_id));
  EXPECT_TRUE(server_->UnregisterQuery(other->query_id()));
}

// Malformed execution requests, one row per missing part: INTERNAL_ERROR
// naming it, nothing registered, the daemon serving on.
TEST_F(QueryLifecycleTest, MalformedExecRequests) { rows().MalformedRequestsRefused(); }

// A planner held on a latch holds only its own query: other lookups,
// fetches, statements of other sessions and reports for other queries go
// on; a cancel of the held query waits for the planning, which then ends
// "Cancelled".
TEST_F(QueryLifecycleTest, SlowPlanningHoldsOnlyItsQuery) {
  Latch latch;
  SetPlanFn("slow", [&latch](const TQueryCtx&, TExecRequest* r) {
    latch.Enter();
    *r = ExplainRequest(1);
    return Status::OK;
  });
  SetPlan("explain", ExplainRequest(3));
  std::shared_ptr<QueryExecState> other;
  ASSERT_TRUE(Execute("explain", &other).ok());
  RunAndWait(other);

  server_->SetQueryIdForTesting(Id(0x51, 0x51));
  std::shared_ptr<QueryExecState> slow_state;
  Status slow_status;
  std::thread slow([&] { slow_status = Execute("slow", &slow_state); });
  latch.AwaitEntered();
  // From here on every query gets a fresh id again.
  std::atomic<bool> cancel_returned{false};
  std::thread canceller([&] {
    EXPECT_TRUE(server_->CancelInternal(Id(0x51, 0x51)).ok());
    cancel_returned = true;
  });

  // Every one of these returns while the planner is held.
  std::shared_ptr<QueryExecState> looked_up = server_->GetQueryExecState(other->query_id(), true);
  ASSERT_NE(nullptr, looked_up);
  looked_up->lock()->unlock();
  EXPECT_NE(nullptr, server_->GetQueryExecState(Id(0x51, 0x51), false));
  std::vector<std::string> lines;
  ASSERT_TRUE(Fetch(other, 0, &lines).ok());
  EXPECT_EQ(3u, lines.size());
  SessionPtr second = NewSession(Id(5, 5));
  // New statements of another session (ids must differ from the held one).
  TQueryCtx ctx;
  ctx.request.stmt = "explain";
  second->ToThrift(Id(5, 5), &ctx.session);
  std::shared_ptr<QueryExecState> fresh;
  {
    // A fixed id would collide with the held query.
    OrvexServer* s = server_.get();
    s->SetQueryIdForTesting(Id(0x52, 0x52));
    ASSERT_TRUE(s->Execute(&ctx, second, &fresh).ok());
    EXPECT_TRUE(s->UnregisterQuery(fresh->query_id()));
  }
  TReportExecStatusResult report_result;
  TReportExecStatusParams report;
  report.__set_query_id(other->query_id());
  report.__set_backend_num(0);
  server_->ReportExecStatus(report_result, report);
  EXPECT_FALSE(cancel_returned.load()) << "the cancel waits for the planning";

  latch.Release();
  slow.join();
  canceller.join();
  EXPECT_TRUE(cancel_returned.load());
  ASSERT_NE(nullptr, slow_state);
  // The cancel either met the planning (Execute fails "Cancelled" and
  // unregisters) or came right after it; the query ends "Cancelled" either
  // way.
  EXPECT_EQ("Cancelled", StatusOf(slow_state.get()).GetErrorMsg());
  if (slow_status.ok()) {
    EXPECT_TRUE(server_->UnregisterQuery(slow_state->query_id()));
  } else {
    EXPECT_EQ("Cancelled", slow_status.GetErrorMsg());
  }
  EXPECT_EQ("Cancelled", Logged(Id(0x51, 0x51))->query_status);
  EXPECT_TRUE(server_->UnregisterQuery(other->query_id()));
}

TEST_F(QueryLifecycleTest, IsAuthorizationError) {
  EXPECT_FALSE(Frontend::IsAuthorizationError(Status::OK));
  EXPECT_TRUE(Frontend::IsAuthorizationError(Status("AuthorizationException: no")));
  EXPECT_FALSE(Frontend::IsAuthorizationError(Status("Error: AuthorizationException: no")));
  EXPECT_FALSE(Frontend::IsAuthorizationError(Status("authorizationexception: no")));
}

// The builders directly: Quendle lines (separators only between values,
// NULL, the planner-value form), HiveServer2 values by column type, rows of
// the wrong width refused, ranges and their byte sizes.
TEST_F(QueryLifecycleTest, ResultSetBuilders) {
  TResultSetMetadata md;
  TColumn c0;
  c0.columnType.type = TPrimitiveType::INT;
  TColumn c1 = c0;
  TColumn c2;
  c2.columnType.type = TPrimitiveType::STRING;
  md.columns = {c0, c1, c2};
  int32_t one = 1;
  std::string abc = "abc";
  StringValue abc_value;
  abc_value.ptr = &abc[0];
  abc_value.len = 3;
  std::vector<void*> values = {&one, nullptr, &abc_value};
  std::vector<int> scales = {-1, -1, -1};

  std::vector<std::string> lines;
  OrvexServer::AsciiQueryResultSet ascii(md, &lines);
  ASSERT_TRUE(ascii.AddOneRow(values, scales).ok());
  TResultRow planner_row;
  planner_row.colVals.resize(3);
  planner_row.colVals[0].__set_int_val(1);
  planner_row.colVals[2].__set_string_val("abc");
  ASSERT_TRUE(ascii.AddOneRow(planner_row).ok());
  EXPECT_EQ((std::vector<std::string>{"1\tNULL\tabc", "1\tNULL\tabc"}), lines);
  std::vector<void*> short_row = {&one, nullptr};
  Status status = ascii.AddOneRow(short_row, scales);
  EXPECT_FALSE(status.ok());
  EXPECT_EQ("result row has 2 values, the result metadata 3 columns", status.GetErrorMsg());
  EXPECT_EQ(2u, ascii.size());

  hs2::TRowSet rowset;
  OrvexServer::TRowQueryResultSet rows(md, &rowset);
  ASSERT_TRUE(rows.AddOneRow(values, scales).ok());
  ASSERT_TRUE(rows.AddOneRow(planner_row).ok());
  ASSERT_EQ(2u, rowset.rows.size());
  for (const hs2::TRow& row : rowset.rows) {
    ASSERT_EQ(3u, row.colVals.size());
    EXPECT_TRUE(row.colVals[0].__isset.i32Val);
    EXPECT_EQ(1, row.colVals[0].i32Val.value);
    EXPECT_TRUE(row.colVals[1].__isset.i32Val);
    EXPECT_FALSE(row.colVals[1].i32Val.__isset.value) << "NULL";
    EXPECT_EQ("abc", row.colVals[2].stringVal.value);
  }
  EXPECT_FALSE(rows.AddOneRow(TResultRow()).ok());

  // Ranges: past the end nothing, a negative count all that are left.
  OrvexServer::TRowQueryResultSet cache(md);
  EXPECT_EQ(0, cache.AddRows(&rows, 2, 5));
  EXPECT_EQ(1, cache.AddRows(&rows, 1, -1));
  EXPECT_EQ(2, cache.AddRows(&rows, 0, 9));
  EXPECT_EQ(3u, cache.size());
  EXPECT_EQ(cache.BytesSize(0, 1) + cache.BytesSize(1, 2), cache.BytesSize());
  EXPECT_EQ(OrvexServer::RowByteSize(rowset.rows[0]), rows.BytesSize(0, 1));
  EXPECT_GT(rows.BytesSize(0, 1), static_cast<int64_t>(sizeof(hs2::TRow)));
  std::vector<std::string> copied;
  OrvexServer::AsciiQueryResultSet ascii_copy(md, &copied);
  EXPECT_EQ(1, ascii_copy.AddRows(&ascii, 1, 1));
  EXPECT_EQ(static_cast<int64_t>(copied[0].capacity() + sizeof(std::string)),
            ascii_copy.BytesSize());
}

// Many threads execute, fetch, cancel, unregister and close sessions at
// once: states only move forward, the first error sticks, every query ends
// unregistered, the counter equals the submissions, the cancellation queue
// drains. A watchdog prints the threads' stacks if a call hangs (a deadlock
// detector, not a timing assertion).
// The profile log's lines: "<ms> <id> <archive string>", in files of the
// profile directory.
std::vector<std::vector<std::string>> ProfileLogLines(const std::string& dir) {
  std::vector<std::vector<std::string>> lines;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path());
    std::string line;
    while (std::getline(in, line)) {
      std::vector<std::string> fields;
      boost::split(fields, line, boost::is_any_of(" "));
      lines.push_back(fields);
    }
  }
  return lines;
}

// The profile tree an archive string holds (base64, zlib, compact Thrift).
Status DecodeArchivedProfile(const std::string& text, TRuntimeProfileTree* tree) {
  std::string compressed;
  if (!Base64Decode(text, &compressed)) return Status("not base64");
  for (uLongf size = 4 * compressed.size() + 1024;; size *= 2) {
    std::vector<uint8_t> out(size);
    uLongf len = size;
    int rc = uncompress(out.data(), &len, reinterpret_cast<const Bytef*>(compressed.data()),
                        compressed.size());
    if (rc == Z_BUF_ERROR) continue;
    if (rc != Z_OK) return Status("not zlib: " + std::to_string(rc));
    uint32_t n = static_cast<uint32_t>(len);
    return DeserializeThriftMsg(out.data(), &n, true, tree);
  }
}

// A profile log line "<ms> <id> <archive string>": a time of this century,
// the id of a query in 'trees', and that query's tree.
void ExpectLineHoldsItsTree(const std::vector<std::string>& fields,
                            const std::map<std::string, TRuntimeProfileTree>& trees) {
  ASSERT_EQ(3u, fields.size());
  EXPECT_GT(std::stoll(fields[0]), 1700000000000LL);
  auto expected = trees.find(fields[1]);
  ASSERT_TRUE(expected != trees.end()) << fields[1];
  TRuntimeProfileTree tree;
  ASSERT_TRUE(DecodeArchivedProfile(fields[2], &tree).ok());
  EXPECT_EQ(expected->second, tree) << fields[1];
}

// The bound of the query log: -1 keeps every query, 0 none (the profile
// line is still written), N the newest N, the evicted ones answering "not
// found" for their profile and summary. Each line of the profile log
// decodes to the tree of its query's profile.
TEST_F(QueryLifecycleTest, QueryLogBoundsAndProfileLog) {
  ScopedTempDir profiles;
  FLAGS_log_query_to_file = true;
  FLAGS_profile_log_dir = profiles.path();
  FLAGS_max_profile_log_file_size = 5000;
  StartServer();
  SetPlan("explain", ExplainRequest(3));

  struct Case {
    int32_t size;
    int statements;
    size_t logged_after;  // of these statements, the newest kept
  };
  const Case cases[] = {{-1, 30, 30}, {0, 3, 0}, {25, 26, 25}, {1, 2, 1}};
  std::map<std::string, TRuntimeProfileTree> trees;
  size_t archived = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    FLAGS_query_log_size = c.size;
    size_t log_before = server_->GetQueryLog().size();
    std::vector<TUniqueId> ids;
    for (int i = 0; i < c.statements; ++i) {
      std::shared_ptr<QueryExecState> state;
      ASSERT_TRUE(Execute("explain", &state).ok());
      RunAndWait(state);
      // The live profile, printed while the query is registered.
      std::stringstream live;
      ASSERT_TRUE(server_->GetRuntimeProfileStr(state->query_id(), false, &live).ok());
      EXPECT_NE(std::string::npos, live.str().find("Query (id=" + PrintId(state->query_id())));
      TExecSummary summary;
      Status status = server_->GetExecSummary(state->query_id(), &summary);
      EXPECT_EQ("Query id " + PrintId(state->query_id()) + " not found.", status.GetErrorMsg());
      ASSERT_TRUE(server_->UnregisterQuery(state->query_id()));
      state->profile()->ToThrift(&trees[PrintId(state->query_id())]);
      ids.push_back(state->query_id());
      ++archived;
    }
    std::vector<OrvexServer::QueryStateRecord> log = server_->GetQueryLog();
    if (c.size < 0) {
      EXPECT_EQ(log_before + c.logged_after, log.size());
    } else if (c.size == 0) {
      // Nothing archived in memory (what is there came before the change).
      EXPECT_EQ(log_before, log.size());
    } else {
      EXPECT_EQ(static_cast<size_t>(c.size), log.size());
    }
    // Newest first; the kept ones are the newest of this row.
    for (size_t i = 0; i < c.logged_after; ++i) {
      EXPECT_EQ(ids[ids.size() - 1 - i], log[i].id);
    }
    for (size_t i = 0; i < ids.size(); ++i) {
      bool kept = i + c.logged_after >= ids.size();
      std::stringstream profile;
      Status status = server_->GetRuntimeProfileStr(ids[i], false, &profile);
      TExecSummary summary;
      Status summary_status = server_->GetExecSummary(ids[i], &summary);
      if (kept) {
        EXPECT_TRUE(status.ok());
        EXPECT_TRUE(summary_status.ok());
        std::stringstream encoded;
        ASSERT_TRUE(server_->GetRuntimeProfileStr(ids[i], true, &encoded).ok());
        TRuntimeProfileTree tree;
        ASSERT_TRUE(DecodeArchivedProfile(encoded.str(), &tree).ok());
        EXPECT_EQ(trees[PrintId(ids[i])], tree);
        EXPECT_EQ(profile.str().substr(0, 7), "Query (");
      } else {
        std::string expected = "Query id " + PrintId(ids[i]) + " not found.";
        EXPECT_EQ(expected, status.GetErrorMsg());
        EXPECT_EQ(StatusCode::INTERNAL_ERROR, status.code());
        EXPECT_EQ(expected, summary_status.GetErrorMsg());
        EXPECT_EQ("", profile.str());
      }
    }
  }

  // One line per archived query, whatever the in-memory bound.
  ASSERT_TRUE(server_->FlushProfileLogForTesting().ok());
  std::vector<std::vector<std::string>> lines = ProfileLogLines(profiles.path());
  ASSERT_EQ(archived, lines.size());
  for (const auto& fields : lines) ExpectLineHoldsItsTree(fields, trees);
}

// Archived records order by start time, ties by query id.
TEST_F(QueryLifecycleTest, QueryStateRecordOrder) {
  auto record = [](int64_t seconds, int64_t hi, int64_t lo) {
    OrvexServer::QueryStateRecord r;
    r.start_time = TimestampValue(static_cast<double>(seconds));
    r.id = Id(hi, lo);
    return r;
  };
  struct Case {
    OrvexServer::QueryStateRecord a, b;
    bool less;
  };
  const Case cases[] = {
      {record(10, 9, 9), record(11, 0, 0), true},
      {record(11, 0, 0), record(10, 9, 9), false},
      {record(10, 1, 5), record(10, 2, 0), true},
      {record(10, 1, 5), record(10, 1, 6), true},
      {record(10, 1, 6), record(10, 1, 5), false},
      {record(10, 1, 5), record(10, 1, 5), false},
  };
  OrvexServer::QueryStateRecord less;
  for (const Case& c : cases) {
    EXPECT_EQ(c.less, less(c.a, c.b)) << PrintId(c.a.id) << " " << PrintId(c.b.id);
  }
  // Registered queries come sorted, their profiles not copied.
  SetPlan("explain", ExplainRequest(1));
  std::vector<std::shared_ptr<QueryExecState>> states(3);
  for (auto& state : states) ASSERT_TRUE(Execute("explain", &state).ok());
  std::vector<OrvexServer::QueryStateRecord> records = server_->GetRegisteredQueryRecords();
  ASSERT_EQ(3u, records.size());
  EXPECT_TRUE(std::is_sorted(records.begin(), records.end(), less));
  for (const auto& r : records) {
    EXPECT_EQ("", r.profile_str);
    EXPECT_EQ("", r.encoded_profile_str());
    EXPECT_EQ("alice", r.effective_user);
    EXPECT_EQ("sales", r.default_db);
  }
  for (auto& state : states) ASSERT_TRUE(server_->UnregisterQuery(state->query_id()));
}

// A profile directory that goes away: statements go on, the two warnings
// appear on the first failure and on the 1001st only.
TEST_F(QueryLifecycleTest, ProfileLogFailuresAreThrottled) {
  std::unique_ptr<ScopedTempDir> profiles(new ScopedTempDir());
  FLAGS_log_query_to_file = true;
  FLAGS_profile_log_dir = profiles->path() + "/p";
  FLAGS_query_log_size = 0;
  StartServer();
  SetPlan("explain", ExplainRequest(1));
  profiles.reset();
  EXPECT_FALSE(server_->FlushProfileLogForTesting().ok());
  LogCapture capture;
  for (int i = 0; i < 1001; ++i) {
    std::shared_ptr<QueryExecState> state;
    ASSERT_TRUE(Execute("explain", &state).ok());
    RunAndWait(state);
    ASSERT_TRUE(server_->UnregisterQuery(state->query_id()));
  }
  // The lines are written off the statements' path: wait for them all.
  EXPECT_FALSE(server_->FlushProfileLogForTesting().ok());
  std::vector<std::string> warnings;
  for (const std::string& line : capture.lines()) {
    if (line.find("profile log") != std::string::npos ||
        line.find("--log_query_to_file") != std::string::npos) {
      size_t end = line.find("):");
      warnings.push_back(end == std::string::npos ? line : line.substr(0, end + 2));
    }
  }
  EXPECT_EQ((std::vector<std::string>{
                "Could not write to profile log file file (1 attempts failed):",
                "Disable query logging with --log_query_to_file=false",
                "Could not write to profile log file file (1001 attempts failed):",
                "Disable query logging with --log_query_to_file=false"}),
            warnings);
}

// Profile lines are written off the statements' path: they reach the file
// in the order the queries were archived, timestamps never going back,
// each holding its query's tree as it stood at unregistration (changes to
// the profile afterwards do not reach it), also past the queue's bound
// (where the archiving caller writes), and the lines still queued when the
// server ends are written before it is gone. The in-memory log's encoded
// profile is the same text.
TEST_F(QueryLifecycleTest, ProfileLinesKeepArchiveOrder) {
  ScopedTempDir profiles;
  FLAGS_log_query_to_file = true;
  FLAGS_profile_log_dir = profiles.path();
  FLAGS_query_log_size = 5;
  StartServer();
  SetPlan("explain", ExplainRequest(3));
  const int kStatements = 700;
  std::vector<std::string> ids;
  std::map<std::string, TRuntimeProfileTree> trees;
  std::string last_encoded;
  for (int i = 0; i < kStatements; ++i) {
    std::shared_ptr<QueryExecState> state;
    ASSERT_TRUE(Execute("explain", &state).ok());
    RunAndWait(state);
    ASSERT_TRUE(server_->UnregisterQuery(state->query_id()));
    const std::string id = PrintId(state->query_id());
    state->profile()->ToThrift(&trees[id]);
    // Changed after its archive: not in the line.
    state->profile()->AddInfoString("After the archive", "x");
    ids.push_back(id);
    if (i == kStatements - 1) {
      std::stringstream encoded;
      ASSERT_TRUE(server_->GetRuntimeProfileStr(state->query_id(), true, &encoded).ok());
      last_encoded = encoded.str();
    }
  }
  server_.reset();  // writes what is queued and flushes

  // One file (its bound is 5000 lines), so the file's order is the order.
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(profiles.path())) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(1u, files);
  std::vector<std::vector<std::string>> lines = ProfileLogLines(profiles.path());
  ASSERT_EQ(static_cast<size_t>(kStatements), lines.size());
  std::vector<std::string> logged;
  int64_t previous_ms = 0;
  for (const auto& fields : lines) {
    ExpectLineHoldsItsTree(fields, trees);
    ASSERT_EQ(3u, fields.size());
    const int64_t ms = std::stoll(fields[0]);
    EXPECT_LE(previous_ms, ms);
    previous_ms = ms;
    logged.push_back(fields[1]);
  }
  EXPECT_EQ(ids, logged);
  EXPECT_EQ(lines.back()[2], last_encoded);
}

// The audit log's records as the strict JSON reader of Python reads them:
// one line per record, in the order of the files' names; each printed back
// as [key, value] in ASCII.
std::vector<std::string> AuditRecordsByPython(const std::string& dir, size_t* files) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().string());
  }
  std::sort(names.begin(), names.end());
  *files = names.size();
  std::string script =
      "import json,sys\n"
      "for name in sys.argv[1:]:\n"
      "  for line in open(name, 'rb').read().decode('utf-8', 'strict').split('\\n')[:-1]:\n"
      "    obj = json.loads(line, strict=True)\n"
      "    assert len(obj) == 1\n"
      "    print(json.dumps(list(obj.items())[0], ensure_ascii=True))\n";
  std::string command = "/usr/bin/python3 -c \"$ORVEX_AUDIT_SCRIPT\"";
  for (const std::string& n : names) command += " '" + n + "'";
  setenv("ORVEX_AUDIT_SCRIPT", script.c_str(), 1);
  std::vector<std::string> out;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  char buf[1 << 16];
  std::string text;
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) text.append(buf, n);
  EXPECT_EQ(0, pclose(p)) << text;
  boost::split(out, text, boost::is_any_of("\n"));
  if (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

// Audit records: one per planned statement (written before it runs), one
// at unregistration for a statement refused by authorization, none for
// one the planner rejects otherwise; client-controlled texts of any bytes
// give one valid line each; files roll after the limit.
TEST_F(QueryLifecycleTest, AuditRecords) {
  ScopedTempDir audit;
  FLAGS_audit_event_log_dir = audit.path();
  FLAGS_max_audit_event_log_file_size = 3;
  StartServer();
  static const char kHostile[] = "select \"q\" '\\' \n\r\t x\0y \xff\xc3(";
  const std::string hostile(kHostile, sizeof(kHostile) - 1);
  TExecRequest joined = QueryWithLimit(0);
  for (const char* table : {"shop.orders", "shop.customers"}) {
    TAccessEvent event;
    event.name = table;
    event.object_type = TCatalogObjectType::TABLE;
    event.privilege = "SELECT";
    joined.access_events.push_back(event);
  }
  SetPlan(hostile, ExplainRequest(1));
  SetPlan("join", joined);
  SetPlanFn("refused", [](const TQueryCtx&, TExecRequest*) {
    return Status("AuthorizationException: User 'alice' does not have privileges");
  });
  SessionPtr delegated = NewSession(Id(5, 5));
  {
    std::lock_guard<std::mutex> l(delegated->lock);
    delegated->do_as_user = "dora";
  }
  struct Case {
    std::string stmt;
    SessionPtr session;
    bool ok;
  };
  const std::vector<Case> cases = {{hostile, nullptr, true},     {"join", delegated, true},
                                   {"refused", nullptr, false},  {"no such plan", nullptr, false},
                                   {"join", nullptr, true},      {"join", nullptr, true}};
  std::vector<TUniqueId> ids;
  for (const Case& c : cases) {
    std::shared_ptr<QueryExecState> state;
    Status status = Execute(c.stmt, &state, c.session);
    ASSERT_EQ(c.ok, status.ok()) << status.GetErrorMsg();
    if (c.ok) {
      RunAndWait(state);
      ASSERT_TRUE(server_->UnregisterQuery(state->query_id()));
    }
    ids.push_back(state->query_id());
  }
  server_.reset();  // flushes the files
  size_t files = 0;
  std::vector<std::string> records = AuditRecordsByPython(audit.path(), &files);
  // Five records (the rejected plan has none): the 5th starts a new file.
  ASSERT_EQ(5u, records.size());
  EXPECT_EQ(2u, files);
  const std::vector<int> case_of_record = {0, 1, 2, 4, 5};
  for (size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(records[i]);
    rapidjson::Document pair;
    pair.Parse(records[i].c_str());
    ASSERT_TRUE(pair.IsArray() && pair.Size() == 2);
    EXPECT_GT(std::stoll(pair[0].GetString()), 1700000000000LL);
    const rapidjson::Value& r = pair[1];
    const int c = case_of_record[i];
    std::vector<std::string> keys;
    for (auto it = r.MemberBegin(); it != r.MemberEnd(); ++it) keys.push_back(it->name.GetString());
    EXPECT_EQ((std::vector<std::string>{"query_id", "session_id", "start_time",
                                        "authorization_failure", "status", "user", "impersonator",
                                        "statement_type", "network_address", "sql_statement",
                                        "catalog_objects"}),
              keys);
    EXPECT_EQ(PrintId(ids[c]), r["query_id"].GetString());
    EXPECT_EQ("10.0.0.7:5555", std::string(r["network_address"].GetString()));
    if (c == 0) {
      // "\n" became a blank; NUL and bad bytes survive as valid JSON.
      static const char kWritten[] = "select \"q\" '\\'  \r\t x\0y \xef\xbf\xbd\xef\xbf\xbd(";
      EXPECT_EQ(std::string(kWritten, sizeof(kWritten) - 1),
                std::string(r["sql_statement"].GetString(), r["sql_statement"].GetStringLength()));
      EXPECT_EQ("EXPLAIN", std::string(r["statement_type"].GetString()));
    }
    if (c == 1) {
      EXPECT_EQ("dora", std::string(r["user"].GetString()));
      EXPECT_EQ("alice", std::string(r["impersonator"].GetString()));
      EXPECT_EQ(PrintId(Id(5, 5)), r["session_id"].GetString());
    } else {
      EXPECT_TRUE(r["impersonator"].IsNull());
      EXPECT_EQ("alice", std::string(r["user"].GetString()));
    }
    if (c == 1 || c >= 4) {
      EXPECT_EQ("QUERY", std::string(r["statement_type"].GetString()));
      ASSERT_EQ(2u, r["catalog_objects"].Size());
      EXPECT_EQ("shop.orders", std::string(r["catalog_objects"][0]["name"].GetString()));
      EXPECT_EQ("TABLE", std::string(r["catalog_objects"][0]["object_type"].GetString()));
      EXPECT_EQ("SELECT", std::string(r["catalog_objects"][0]["privilege"].GetString()));
      EXPECT_EQ("shop.customers", std::string(r["catalog_objects"][1]["name"].GetString()));
    }
    EXPECT_EQ(c == 2, r["authorization_failure"].GetBool());
    EXPECT_EQ(c == 2 ? "AuthorizationException: User 'alice' does not have privileges" : "",
              std::string(r["status"].GetString()));
  }
}

// The statement type an audit record names, by request.
TEST_F(QueryLifecycleTest, AuditStatementTypes) {
  auto request = [](TStmtType::type type, TCatalogOpType::type op = TCatalogOpType::DDL,
                    TDdlType::type ddl = TDdlType::CREATE_TABLE) {
    TExecRequest r;
    r.stmt_type = type;
    r.catalog_op_request.op_type = op;
    r.catalog_op_request.ddl_params.ddl_type = ddl;
    return r;
  };
  const std::vector<std::pair<TExecRequest, std::string>> cases = {
      {request(TStmtType::QUERY), "QUERY"},
      {request(TStmtType::DML), "DML"},
      {request(TStmtType::EXPLAIN), "EXPLAIN"},
      {request(TStmtType::LOAD), "LOAD"},
      {request(TStmtType::DDL), "CREATE_TABLE"},
      {request(TStmtType::DDL, TCatalogOpType::DDL, TDdlType::DROP_TABLE), "DROP_TABLE"},
      {request(TStmtType::DDL, TCatalogOpType::SHOW_TABLES), "SHOW_TABLES"},
      {request(TStmtType::DDL, TCatalogOpType::USE), "USE"},
  };
  TQueryCtx ctx;
  ctx.request.stmt = "s";
  session_->ToThrift(Id(1, 1), &ctx.session);
  QueryExecState state(ctx, env_.get(), fe_, server_.get(), session_);
  for (const auto& c : cases) {
    std::string json = OrvexServer::AuditRecordJson(state, c.first, 42);
    EXPECT_EQ(0u, json.find("{\"42\":{\"query_id\":")) << json;
    EXPECT_NE(std::string::npos, json.find("\"statement_type\":\"" + c.second + "\"")) << json;
  }
}

// With --abort_on_failed_audit_event=false a write that fails is logged
// and the statement goes on; with it, a failed flush ends the process.
TEST_F(QueryLifecycleTest, AuditLogFailures) {
  std::unique_ptr<ScopedTempDir> audit(new ScopedTempDir());
  FLAGS_audit_event_log_dir = audit->path() + "/a";
  FLAGS_abort_on_failed_audit_event = false;
  StartServer();
  SetPlan("explain", ExplainRequest(1));
  audit.reset();
  EXPECT_FALSE(server_->FlushAuditLogForTesting().ok());
  LogCapture capture;
  std::shared_ptr<QueryExecState> state;
  ASSERT_TRUE(Execute("explain", &state).ok());
  RunAndWait(state);
  ASSERT_TRUE(server_->UnregisterQuery(state->query_id()));
  bool logged = false;
  for (const std::string& line : capture.lines()) {
    logged |= line.find("Unable to record audit event record: ") == 0;
  }
  EXPECT_TRUE(logged);

  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Made and removed here: the process that exits leaves its own behind.
  ScopedTempDir dir;
  EXPECT_EXIT(
      {
        FLAGS_audit_event_log_dir = dir.path() + "/b";
        FLAGS_abort_on_failed_audit_event = true;
        StartServer();
        std::filesystem::remove_all(dir.path() + "/b");
        // The flush thread's next round (every 5 seconds) ends the process.
        for (int i = 0; i < 600; ++i) SleepForMs(100);
      },
      testing::ExitedWithCode(1),
      "Error flushing audit event log: .*\n(.*\n)*.*Shutting down Orvex Server due to "
      "abort_on_failed_audit_event=true");
}

TEST_F(QueryLifecycleTest, Stress) {
  // Archiving writes profile lines too, while readers below print profiles.
  ScopedTempDir profiles;
  FLAGS_log_query_to_file = true;
  FLAGS_profile_log_dir = profiles.path();
  FLAGS_query_log_size = 10;
  StartServer();
  SetPlan("explain", ExplainRequest(20));
  SetPlan("limit0", QueryWithLimit(0));
  SetPlanFn("error", [](const TQueryCtx&, TExecRequest*) { return Status("planner error"); });
  int64_t before = NumQueries();
  const int64_t submissions = RunStatementStress(
      server_.get(), {"explain", "limit0", "error"}, 64, 40,
      [this](const TUniqueId& id) { return NewSession(id); });
  EXPECT_EQ(0u, server_->NumRegisteredQueries());
  EXPECT_EQ(before + submissions, NumQueries());
  EXPECT_EQ(0u, server_->CancellationQueueSize());
  EXPECT_EQ(0, OrvexdMetrics::RESULTSET_CACHE_TOTAL_NUM_ROWS->value());
  ExpectMemoryTrackersIdle({env_.get()});
}

}  // namespace
}  // namespace orvex
