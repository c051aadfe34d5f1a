// Copyright (c) the Orvex developers.
//
// The key rows of a statement's way through a server object, one table for
// every planner a test runs them over: the C++ fake planner answering by
// statement text, and the Java planner answering from its registry of test
// plans. Each row checks the state sequence, the status, the timeline
// events, the profile's info strings, the query log and the statement
// counter: malformed execution requests, EXPLAIN, LIMIT 0, planner errors
// and cancellation.

#ifndef ORVEX_SERVICE_TESTUTIL_LIFECYCLE_ROWS_H
#define ORVEX_SERVICE_TESTUTIL_LIFECYCLE_ROWS_H

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "generated/Frontend_types.h"
#include "service/frontend.h"
#include "service/orvex-server.h"
#include "service/query-exec-state.h"
#include "service/query-result-set.h"
#include "service/testutil/server-test-util.h"
#include "util/debug-util.h"
#include "util/orvexd-metrics.h"

namespace orvex {

// How a test makes a statement plan as a row needs.
class LifecyclePlans {
 public:
  virtual ~LifecyclePlans() = default;
  // The statement that plans as 'request' ('name' is a short label).
  virtual std::string Planned(const std::string& name, const TExecRequest& request) = 0;
  // The statement whose planning fails with 'error'.
  virtual std::string Failing(const std::string& name, const std::string& error) = 0;
};

// An execution request missing a part the server needs: refused with
// INTERNAL_ERROR naming the part.
struct MalformedRequestCase {
  std::string name;
  std::function<void(TExecRequest*)> damage;  // applied to QueryWithLimit(-1)
  std::string part;
};

inline const std::vector<MalformedRequestCase>& MalformedRequestCases() {
  static const std::vector<MalformedRequestCase> cases = {
      {"no query request", [](TExecRequest* r) { r->__isset.query_exec_request = false; },
       "no query_exec_request"},
      {"no fragments", [](TExecRequest* r) { r->query_exec_request.fragments.clear(); },
       "no fragments"},
      {"no plan", [](TExecRequest* r) { r->query_exec_request.fragments[0].__isset.plan = false; },
       "no plan in the first fragment"},
      {"empty plan", [](TExecRequest* r) { r->query_exec_request.fragments[0].plan.nodes.clear(); },
       "no plan in the first fragment"},
      {"no descriptors",
       [](TExecRequest* r) {
         r->query_exec_request.fragments[0].partition.type = TPartitionType::RANDOM;
         r->query_exec_request.__isset.desc_tbl = false;
       },
       "no descriptor table for a query without coordinator fragment"},
      {"one output expression too many",
       [](TExecRequest* r) { r->query_exec_request.fragments[0].output_exprs.resize(2); },
       "the first fragment has 2 output expressions, the result metadata 1 columns"},
      {"explain row one value short",
       [](TExecRequest* r) {
         *r = ExplainRequest(3);
         r->explain_result.results[1].colVals.clear();
       },
       "explain row 1 has 0 values, the result metadata 1 columns"},
      {"no explain result",
       [](TExecRequest* r) {
         *r = ExplainRequest(1);
         r->__isset.explain_result = false;
       },
       "no explain_result"},
      {"no catalog request", [](TExecRequest* r) { r->stmt_type = TStmtType::DDL; },
       "no catalog_op_request"},
      {"no load request", [](TExecRequest* r) { r->stmt_type = TStmtType::LOAD; },
       "no load_data_request"},
  };
  return cases;
}

// A planner's refusal: Execute returns its text as it stands.
struct PlannerErrorCase {
  std::string name;
  std::string error;
  bool authorization;
};

inline const std::vector<PlannerErrorCase>& PlannerErrorCases() {
  static const std::vector<PlannerErrorCase> cases = {
      {"analysis", "AnalysisException: Could not resolve table reference: 'sales.nosuch'", false},
      {"denied", "AuthorizationException: User 'alice' does not have privileges to SELECT", true},
      // Only the prefix makes an authorization error.
      {"mentions", "AnalysisException: no AuthorizationException here", false},
  };
  return cases;
}

// A cancel of an EXPLAIN of four rows after one row (or all) was fetched.
struct CancelCase {
  std::string name;
  bool with_cause;
  bool fetch_all_first;
  std::string fetch_error;  // "" : OK
};

inline const std::vector<CancelCase>& CancelCases() {
  static const std::vector<CancelCase> cases = {
      {"with cause", true, false, "operator gave up"},
      {"without cause", false, false, "Cancelled"},
      {"after all rows", false, true, ""},
  };
  return cases;
}

class LifecycleRows {
 public:
  typedef OrvexServer::QueryExecState QueryExecState;
  typedef std::shared_ptr<QueryExecState> StatePtr;

  // The rows run in 'session' (registered on 'server' as 'session_id');
  // 'adjust' changes each statement's context before it is executed.
  LifecycleRows(OrvexServer* server, std::shared_ptr<OrvexServer::SessionState> session,
                TUniqueId session_id, LifecyclePlans* plans,
                std::function<void(TQueryCtx*)> adjust = nullptr)
      : server_(server), session_(std::move(session)), session_id_(session_id), plans_(plans),
        adjust_(std::move(adjust)) {}

  // One row per missing part: INTERNAL_ERROR naming it, nothing registered,
  // counted, the daemon serving on.
  void MalformedRequestsRefused() {
    const std::string explain = plans_->Planned("explain1", ExplainRequest(1));
    for (const MalformedRequestCase& c : MalformedRequestCases()) {
      SCOPED_TRACE(c.name);
      TExecRequest r = QueryWithLimit(-1);
      c.damage(&r);
      const std::string stmt = plans_->Planned(c.name, r);
      const int64_t before = NumQueries();
      StatePtr state;
      Status status = Execute(stmt, &state);
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(StatusCode::INTERNAL_ERROR, status.code());
      EXPECT_EQ("Invalid execution request from the planner: " + c.part, status.GetErrorMsg());
      EXPECT_EQ(0u, server_->NumRegisteredQueries());
      EXPECT_EQ(before + 1, NumQueries());
      // The daemon serves on.
      ASSERT_TRUE(Execute(explain, &state).ok());
      EXPECT_TRUE(server_->UnregisterQuery(state->query_id()));
    }
  }

  // Wait returns at once, the rows come in order, then end of stream; the
  // profile's root "Query (id=...)" holds "Summary", then "OrvexServer".
  void ExplainRowsInOrder(StatePtr* out = nullptr) {
    const std::string stmt = plans_->Planned("explain5", ExplainRequest(5));
    const int64_t before = NumQueries();
    StatePtr state;
    if (out != nullptr) *out = nullptr;
    ASSERT_TRUE(Execute(stmt, &state).ok());
    if (out != nullptr) *out = state;
    EXPECT_EQ(before + 1, NumQueries());
    EXPECT_EQ(1u, server_->NumRegisteredQueries());
    RunAndWait(state);
    EXPECT_EQ(quendle::QueryState::FINISHED, StateOf(state.get()));
    EXPECT_EQ("EXPLAIN", Info(state.get(), "Query Type"));
    EXPECT_EQ(nullptr, state->coord());
    std::vector<std::string> lines;
    bool eos = true;
    ASSERT_TRUE(Fetch(state, 2, &lines, &eos).ok());
    EXPECT_FALSE(eos);
    ASSERT_TRUE(Fetch(state, 0, &lines, &eos).ok());
    EXPECT_TRUE(eos);
    EXPECT_EQ((std::vector<std::string>{"line 0", "line 1", "line 2", "line 3", "line 4"}), lines);
    ASSERT_TRUE(Fetch(state, 0, &lines, &eos).ok());
    EXPECT_EQ(5u, lines.size());

    const std::string id = PrintId(state->query_id());
    EXPECT_EQ("Query (id=" + id + ")", state->profile()->name());
    TRuntimeProfileTree tree;
    state->profile()->ToThrift(&tree);
    ASSERT_GE(tree.nodes.size(), 3u);
    EXPECT_EQ(2, tree.nodes[0].num_children);
    EXPECT_EQ("Summary", tree.nodes[1].name);
    EXPECT_EQ("OrvexServer", tree.nodes[1 + 1 + tree.nodes[1].num_children].name);
    EXPECT_EQ(session_->connected_user, Info(state.get(), "User"));
    EXPECT_EQ(stmt, Info(state.get(), "Sql Statement"));
    EXPECT_EQ(PrintId(session_id_), Info(state.get(), "Session ID"));

    EXPECT_TRUE(server_->UnregisterQuery(state->query_id()));
    EXPECT_FALSE(server_->UnregisterQuery(state->query_id()));
    EXPECT_EQ((std::vector<std::string>{"Start execution", "Planning finished", "Rows available",
                                        "First row fetched", "Unregister query"}),
              Events(state.get()));
    EXPECT_EQ("FINISHED", Info(state.get(), "Query State"));
    EXPECT_EQ("OK", Info(state.get(), "Query Status"));
    EXPECT_NE("", Info(state.get(), "End Time"));
    std::unique_ptr<OrvexServer::QueryStateRecord> record = Logged(server_, state->query_id());
    ASSERT_NE(nullptr, record);
    EXPECT_EQ("OK", record->query_status);
    EXPECT_EQ(5, record->num_rows_fetched);
  }

  // FINISHED without schedule or coordinator; the first fetch returns no
  // rows and end of stream; nothing was scheduled.
  void LimitZeroWithoutCoordinator() {
    const std::string stmt = plans_->Planned("limit0", QueryWithLimit(0));
    const int64_t before = NumQueries();
    StatePtr state;
    ASSERT_TRUE(Execute(stmt, &state).ok());
    EXPECT_EQ(before + 1, NumQueries());
    EXPECT_EQ(quendle::QueryState::FINISHED, StateOf(state.get()));
    EXPECT_EQ(nullptr, state->coord());
    EXPECT_EQ(nullptr, state->schedule());
    RunAndWait(state);
    EXPECT_EQ(quendle::QueryState::FINISHED, StateOf(state.get()));
    std::vector<std::string> lines;
    bool eos = false;
    ASSERT_TRUE(Fetch(state, 10, &lines, &eos).ok());
    EXPECT_TRUE(lines.empty());
    EXPECT_TRUE(eos);
    EXPECT_EQ("QUERY", Info(state.get(), "Query Type"));
    EXPECT_TRUE(server_->UnregisterQuery(state->query_id()));
    EXPECT_EQ("<none>", Info(state.get(), "Request Pool")) << "nothing was scheduled";
    EXPECT_EQ("FINISHED", Info(state.get(), "Query State"));
    std::unique_ptr<OrvexServer::QueryStateRecord> record = Logged(server_, state->query_id());
    ASSERT_NE(nullptr, record);
    EXPECT_EQ("OK", record->query_status);
    EXPECT_EQ(0, record->num_rows_fetched);
  }

  // Execute returns the planner's text; the query is unregistered, in the
  // query log and counted; only the "AuthorizationException" prefix makes
  // an authorization error.
  void PlannerErrors() {
    for (const PlannerErrorCase& c : PlannerErrorCases()) {
      SCOPED_TRACE(c.name);
      StatePtr state;
      ASSERT_NO_FATAL_FAILURE(ExpectRefused(plans_->Failing(c.name, c.error), c.error,
                                            c.authorization, &state));
      std::vector<std::string> events = Events(state.get());
      EXPECT_EQ(events.end(), std::find(events.begin(), events.end(), "Planning finished"));
    }
  }

  // 'stmt' refused by Execute with 'error' after its registration: the
  // query unregistered, in the query log in EXCEPTION, counted, the session
  // holding nothing in flight.
  void ExpectRefused(const std::string& stmt, const std::string& error, bool authorization,
                     StatePtr* state) {
    const int64_t before = NumQueries();
    Status status = Execute(stmt, state);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(error, status.GetErrorMsg());
    EXPECT_EQ(authorization, Frontend::IsAuthorizationError(status));
    EXPECT_EQ(before + 1, NumQueries());
    EXPECT_EQ(0u, server_->NumRegisteredQueries());
    ASSERT_NE(nullptr, *state);
    std::unique_ptr<OrvexServer::QueryStateRecord> record = Logged(server_, (*state)->query_id());
    ASSERT_NE(nullptr, record);
    EXPECT_EQ(error, record->query_status);
    EXPECT_EQ(quendle::QueryState::EXCEPTION, record->query_state);
    EXPECT_EQ(error, Info(state->get(), "Query Status"));
    std::lock_guard<std::mutex> l(session_->lock);
    EXPECT_TRUE(session_->inflight_queries.empty());
  }

  // Cancel with a cause, without one (the next fetch returns "Cancelled"),
  // and after every row was fetched (no event, the state kept).
  void Cancellation() {
    const std::string stmt = plans_->Planned("explain4", ExplainRequest(4));
    for (const CancelCase& c : CancelCases()) {
      SCOPED_TRACE(c.name);
      StatePtr state;
      ASSERT_TRUE(Execute(stmt, &state).ok());
      RunAndWait(state);
      std::vector<std::string> lines;
      if (c.fetch_all_first) {
        bool eos = false;
        while (!eos) ASSERT_TRUE(Fetch(state, 0, &lines, &eos).ok());
      } else {
        ASSERT_TRUE(Fetch(state, 1, &lines).ok());
      }
      Status cause("operator gave up");
      ASSERT_TRUE(server_->CancelInternal(state->query_id(), c.with_cause ? &cause : nullptr).ok());
      std::vector<std::string> after;
      Status status = Fetch(state, 0, &after);
      EXPECT_TRUE(after.empty());
      std::vector<std::string> events = Events(state.get());
      const bool cancelled_event = std::find(events.begin(), events.end(), "Cancelled") != events.end();
      if (c.fetch_error.empty()) {
        EXPECT_TRUE(status.ok()) << status.GetErrorMsg();
        EXPECT_EQ(quendle::QueryState::FINISHED, StateOf(state.get()));
        EXPECT_FALSE(cancelled_event);
      } else {
        EXPECT_EQ(c.fetch_error, status.GetErrorMsg());
        EXPECT_EQ(quendle::QueryState::EXCEPTION, StateOf(state.get()));
        EXPECT_TRUE(cancelled_event);
        EXPECT_EQ(c.fetch_error, Info(state.get(), "Query Status"));
      }
      EXPECT_TRUE(server_->UnregisterQuery(state->query_id()));
      std::unique_ptr<OrvexServer::QueryStateRecord> record = Logged(server_, state->query_id());
      ASSERT_NE(nullptr, record);
      EXPECT_EQ(c.fetch_error.empty() ? "OK" : c.fetch_error, record->query_status);
    }
    TUniqueId unknown;
    unknown.hi = 7;
    unknown.lo = 7;
    EXPECT_EQ("Invalid or unknown query handle", server_->CancelInternal(unknown).GetErrorMsg());
  }

  Status Execute(const std::string& stmt, StatePtr* state) {
    TQueryCtx ctx;
    ctx.request.stmt = stmt;
    if (adjust_) adjust_(&ctx);
    session_->ToThrift(session_id_, &ctx.session);
    return server_->Execute(&ctx, session_, state);
  }

  // What a front-end does after a successful Execute: RUNNING, then the
  // wait thread's body.
  void RunAndWait(const StatePtr& state) {
    state->UpdateQueryState(quendle::QueryState::RUNNING);
    server_->Wait(state);
  }

  // One fetch as a front-end makes it; the rows as text lines.
  static Status Fetch(const StatePtr& state, int max_rows, std::vector<std::string>* lines,
                      bool* eos = nullptr) {
    std::lock_guard<std::mutex> f(*state->fetch_rows_lock());
    std::lock_guard<std::mutex> l(*state->lock());
    if (state->num_rows_fetched() == 0) state->query_events()->MarkEvent("First row fetched");
    OrvexServer::AsciiQueryResultSet rows(*state->result_metadata(), lines);
    Status status = state->FetchRows(max_rows, &rows);
    if (eos != nullptr) *eos = state->eos();
    return status;
  }

  static std::vector<std::string> Events(QueryExecState* state) {
    RuntimeProfile::EventSequence::EventList events;
    state->query_events()->GetEvents(&events);
    std::vector<std::string> labels;
    for (const auto& e : events) labels.push_back(e.first);
    return labels;
  }

  static std::string Info(QueryExecState* state, const std::string& key) {
    return state->summary_profile()->GetInfoString(key).value_or("<none>");
  }

  static quendle::QueryState::type StateOf(QueryExecState* state) {
    std::lock_guard<std::mutex> l(*state->lock());
    return state->query_state();
  }

  static Status StatusOf(QueryExecState* state) {
    std::lock_guard<std::mutex> l(*state->lock());
    return state->query_status();
  }

  // The query log's record of 'id', or null.
  static std::unique_ptr<OrvexServer::QueryStateRecord> Logged(OrvexServer* server,
                                                               const TUniqueId& id) {
    for (const OrvexServer::QueryStateRecord& r : server->GetQueryLog()) {
      if (r.id == id) return std::unique_ptr<OrvexServer::QueryStateRecord>(new OrvexServer::QueryStateRecord(r));
    }
    return nullptr;
  }

  static int64_t NumQueries() { return OrvexdMetrics::ORVEX_SERVER_NUM_QUERIES->value(); }

 private:
  OrvexServer* server_;
  std::shared_ptr<OrvexServer::SessionState> session_;
  TUniqueId session_id_;
  LifecyclePlans* plans_;
  std::function<void(TQueryCtx*)> adjust_;
};

}  // namespace orvex

#endif  // ORVEX_SERVICE_TESTUTIL_LIFECYCLE_ROWS_H
