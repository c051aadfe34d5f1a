// Copyright (c) the Orvex developers.
//
// Statements whose rows come from the coordinator, on three backends in one
// process with the C++ planner (no JVM, so it also runs under
// ThreadSanitizer): rows fetched in pieces, the result cache and fetch
// restarts, its memory charged to the query, and a backend lost while the
// coordinator starts the instances.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "exec/testutil/plan-builder.h"
#include "runtime/coordinator.h"
#include "runtime/exec-env.h"
#include "runtime/mem-tracker.h"
#include "runtime/tmp-file-mgr.h"
#include "service/fake-frontend.h"
#include "service/orvex-server.h"
#include "service/query-exec-state.h"
#include "service/query-result-set.h"
#include "service/testutil/fixed-scheduler.h"
#include "service/testutil/in-process-cluster.h"
#include "service/testutil/query-builder.h"
#include "service/testutil/statement-stress.h"
#include "util/cpu-info.h"
#include "util/debug-util.h"
#include "util/disk-info.h"
#include "util/mem-info.h"
#include "util/network-util.h"
#include "util/orvexd-metrics.h"
#include "util/scoped-temp-dir.h"

DECLARE_string(scratch_dirs);
DECLARE_bool(log_query_to_file);
DECLARE_string(hostname);
DECLARE_int32(be_port);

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

const int kRows = 3000;

// One server for the whole program on backend 0's environment (the
// environments live as long as the process).
class QueryFetchTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    CpuInfo::Init();
    DiskInfo::Init();
    MemInfo::Init();
    scratch_ = new ScopedTempDir();
    FLAGS_scratch_dirs = scratch_->path();
    FLAGS_log_query_to_file = false;
    cluster_ = new InProcessCluster(3);
    ASSERT_TRUE(cluster_->Start().ok());
    FLAGS_hostname = cluster_->address(0).hostname;
    FLAGS_be_port = cluster_->address(0).port;
    ExecEnv* env = cluster_->env(0);
    fe_ = new FakeFrontend();
    fe_->plan = [](const TQueryCtx& ctx, TExecRequest* r) { return Plan(ctx, r); };
    env->SetFrontendForTests(std::unique_ptr<Frontend>(fe_));
    scheduler_ = new FixedScheduler(cluster_->addresses(), cluster_->address(0));
    env->SetSchedulerForTests(std::unique_ptr<Scheduler>(scheduler_));
    TmpFileMgr::ResetForTests();
    server_ = new OrvexServer(env);
    server_->SetReportServiceForTesting(cluster_->service(0));
    session_ = std::make_shared<OrvexServer::SessionState>();
    session_->connected_user = "carol";
    server_->RegisterSession(Id(1, 1), Id(1, 1), session_);
  }

  static void TearDownTestSuite() {
    EXPECT_TRUE(server_->CloseSessionInternal(Id(1, 1), false).ok());
    delete server_;
    cluster_->Stop();
    delete cluster_;
    delete scratch_;
  }

  void TearDown() override {
    EXPECT_EQ(0u, server_->NumRegisteredQueries());
    EXPECT_TRUE(cluster_->AwaitIdle(60000)) << cluster_->BusyBackends();
    EXPECT_EQ(0, OrvexdMetrics::RESULTSET_CACHE_TOTAL_NUM_ROWS->value());
    EXPECT_EQ(0, OrvexdMetrics::RESULTSET_CACHE_TOTAL_BYTES->value());
  }

  // "rows": a root exchange over (k, v) constants v = 0 .. kRows - 1 made on
  // the three backends' first instance; "rows limit 0": the same with a
  // root limit of 0; "sleep": the same rows with sleep(600000) in place of
  // k. The client's query options are the plan's, as the planner gives them
  // (a debug action among them reaches the instances).
  static Status Plan(const TQueryCtx& ctx, TExecRequest* r) {
    if (ctx.request.stmt == "insert") return PlanInsert(ctx, r);
    const bool sleeps = ctx.request.stmt == "sleep";
    PlanBuilder b;
    int kv = b.AddTuple({ColumnType(TYPE_BIGINT), ColumnType(TYPE_BIGINT)});
    QueryBuilder q(ctx.query_id, b.descriptor_table());
    FragmentSpec root;
    root.name = "root";
    root.root = PlanBuilder::Exchange(2, kv);
    root.partition = TPartitionType::UNPARTITIONED;
    root.output_exprs = {sleeps ? ExprBuilder::Call("sleep", {ExprBuilder::IntLiteral(TYPE_INT, 600000)})
                                : b.SlotRef(kv, 0),
                         b.SlotRef(kv, 1)};
    q.Add(root);
    FragmentSpec leaf;
    leaf.name = "leaf";
    PlanNodeSpec u = PlanBuilder::Node(TPlanNodeType::UNION_NODE, 10, {kv});
    TUnionNode node;
    node.tuple_id = kv;
    for (int64_t v = 0; v < kRows; ++v) {
      node.const_expr_lists.push_back({ExprBuilder::IntLiteral(TYPE_BIGINT, v % 13),
                                       ExprBuilder::IntLiteral(TYPE_BIGINT, v)});
    }
    u.tnode.__set_union_node(node);
    leaf.root = u;
    leaf.partition = TPartitionType::RANDOM;
    leaf.SendTo(0, 2, TPartitionType::UNPARTITIONED);
    leaf.hosts = {0, 1, 2};
    q.Add(leaf);
    r->stmt_type = TStmtType::QUERY;
    r->__set_query_exec_request(q.Build(cluster_->addresses(), cluster_->address(0)).request());
    r->query_exec_request.query_ctx = ctx;
    r->query_exec_request.query_ctx.request.query_options.__set_batch_size(512);
    r->query_exec_request.query_ctx.request.query_options.__set_disable_codegen(true);
    r->query_options = r->query_exec_request.query_ctx.request.query_options;
    if (ctx.request.stmt == "rows limit 0") {
      r->query_exec_request.fragments[0].plan.nodes[0].limit = 0;
    }
    TResultSetMetadata md;
    for (const char* name : {"k", "v"}) {
      TColumn c;
      c.columnName = name;
      c.columnType.type = TPrimitiveType::BIGINT;
      md.columns.push_back(c);
    }
    if (sleeps) md.columns[0].columnType.type = TPrimitiveType::BOOLEAN;
    r->__set_result_set_metadata(md);
    return Status::OK;
  }

  // "insert": a DML statement without a result set whose root the
  // coordinator runs (a union of one constant row, no sink): the
  // statement's own wait ends its stream.
  static Status PlanInsert(const TQueryCtx& ctx, TExecRequest* r) {
    PlanBuilder b;
    int kv = b.AddTuple({ColumnType(TYPE_BIGINT)});
    QueryBuilder q(ctx.query_id, b.descriptor_table());
    FragmentSpec root;
    root.name = "root";
    PlanNodeSpec u = PlanBuilder::Node(TPlanNodeType::UNION_NODE, 1, {kv});
    TUnionNode node;
    node.tuple_id = kv;
    node.const_expr_lists.push_back({ExprBuilder::IntLiteral(TYPE_BIGINT, 7)});
    u.tnode.__set_union_node(node);
    root.root = u;
    root.partition = TPartitionType::UNPARTITIONED;
    q.Add(root);
    r->stmt_type = TStmtType::DML;
    r->__set_query_exec_request(q.Build(cluster_->addresses(), cluster_->address(0)).request());
    r->query_exec_request.stmt_type = TStmtType::DML;
    r->query_exec_request.query_ctx = ctx;
    r->query_exec_request.query_ctx.request.query_options.__set_disable_codegen(true);
    r->query_options = r->query_exec_request.query_ctx.request.query_options;
    return Status::OK;
  }

  std::shared_ptr<QueryExecState> Start(const std::string& debug_action = "",
                                        const std::string& stmt = "rows") {
    TQueryCtx ctx;
    ctx.request.stmt = stmt;
    if (!debug_action.empty()) ctx.request.query_options.__set_debug_action(debug_action);
    session_->ToThrift(Id(1, 1), &ctx.session);
    std::shared_ptr<QueryExecState> state;
    Status status = server_->Execute(&ctx, session_, &state);
    EXPECT_TRUE(status.ok()) << status.GetErrorMsg();
    if (!status.ok()) return nullptr;
    state->UpdateQueryState(QueryState::RUNNING);
    return state;
  }

  // One HiveServer2 fetch: the v column of the rows it returned.
  static Status Fetch(const std::shared_ptr<QueryExecState>& state, int max_rows,
                      std::vector<int64_t>* values, bool* eos = nullptr) {
    std::lock_guard<std::mutex> f(*state->fetch_rows_lock());
    std::lock_guard<std::mutex> l(*state->lock());
    hs2::TRowSet rowset;
    OrvexServer::TRowQueryResultSet rows(*state->result_metadata(), &rowset);
    Status status = state->FetchRows(max_rows, &rows);
    for (const hs2::TRow& row : rowset.rows) values->push_back(row.colVals[1].i64Val.value);
    if (eos != nullptr) *eos = state->eos();
    return status;
  }

  static Status Restart(const std::shared_ptr<QueryExecState>& state) {
    std::lock_guard<std::mutex> l(*state->lock());
    return state->RestartFetch();
  }

  static void ExpectAllRows(std::vector<int64_t> values) {
    std::sort(values.begin(), values.end());
    ASSERT_EQ(static_cast<size_t>(kRows), values.size());
    for (int i = 0; i < kRows; ++i) ASSERT_EQ(i, values[i]);
  }

  static ScopedTempDir* scratch_;
  static InProcessCluster* cluster_;
  static FakeFrontend* fe_;
  static FixedScheduler* scheduler_;
  static OrvexServer* server_;
  static std::shared_ptr<OrvexServer::SessionState> session_;
};

ScopedTempDir* QueryFetchTest::scratch_ = nullptr;
InProcessCluster* QueryFetchTest::cluster_ = nullptr;
FakeFrontend* QueryFetchTest::fe_ = nullptr;
FixedScheduler* QueryFetchTest::scheduler_ = nullptr;
OrvexServer* QueryFetchTest::server_ = nullptr;
std::shared_ptr<OrvexServer::SessionState> QueryFetchTest::session_;

// Rows in pieces: a piece never crosses a batch, every row comes once, end
// of stream at the end; the schedule is made and released once.
TEST_F(QueryFetchTest, RowsInPiecesToTheEnd) {
  int scheduled = scheduler_->num_scheduled;
  int released = scheduler_->num_released;
  std::shared_ptr<QueryExecState> state = Start();
  ASSERT_NE(nullptr, state);
  server_->Wait(state);
  EXPECT_EQ(QueryState::FINISHED, state->query_state());
  std::vector<int64_t> values;
  bool eos = false;
  int calls = 0;
  while (!eos) {
    size_t before = values.size();
    ASSERT_TRUE(Fetch(state, 700, &values, &eos).ok());
    EXPECT_LE(values.size() - before, 512u);
    ++calls;
    ASSERT_LT(calls, 100);
  }
  ExpectAllRows(values);
  EXPECT_EQ(scheduled + 1, scheduler_->num_scheduled);
  EXPECT_EQ("default-pool",
            state->summary_profile()->GetInfoString("Request Pool").value_or(""));
  std::vector<std::string> events;
  RuntimeProfile::EventSequence::EventList list;
  state->query_events()->GetEvents(&list);
  EXPECT_TRUE(server_->UnregisterQuery(state->query_id()));
  EXPECT_EQ(released + 1, scheduler_->num_released);
  EXPECT_TRUE(server_->QueriesOnBackend(cluster_->address(1)).empty());
}

// The result cache, over its edge cases.
TEST_F(QueryFetchTest, ResultCache) {
  const TResultSetMetadata* md = nullptr;
  // A cache of 50 and a longer result: dropped at the fetch that would
  // pass 50; a restart is then refused naming the size.
  {
    std::shared_ptr<QueryExecState> state = Start();
    ASSERT_NE(nullptr, state);
    md = state->result_metadata();
    ASSERT_TRUE(state->SetResultCache(new OrvexServer::TRowQueryResultSet(*md), 50).ok());
    server_->Wait(state);
    std::vector<int64_t> values;
    ASSERT_TRUE(Fetch(state, 30, &values).ok());
    EXPECT_EQ(30, OrvexdMetrics::RESULTSET_CACHE_TOTAL_NUM_ROWS->value());
    ASSERT_TRUE(Fetch(state, 30, &values).ok());
    EXPECT_EQ(0, OrvexdMetrics::RESULTSET_CACHE_TOTAL_NUM_ROWS->value());
    Status status = Restart(state);
    EXPECT_TRUE(status.IsRecoverableError());
    EXPECT_EQ("The query result cache exceeded its limit of 50 rows. Restarting the fetch is "
              "not possible.",
              status.GetErrorMsg());
    EXPECT_TRUE(server_->UnregisterQuery(state->query_id()));
  }
  // Restart without a cache.
  {
    std::shared_ptr<QueryExecState> state = Start();
    ASSERT_NE(nullptr, state);
    Status status = Restart(state);
    EXPECT_TRUE(status.IsRecoverableError());
    EXPECT_EQ("Restarting of fetch requires enabling of query result caching.",
              status.GetErrorMsg());
    // Sizes: one above the maximum refused (caching stays off), the
    // maximum accepted.
    status = state->SetResultCache(new OrvexServer::TRowQueryResultSet(*state->result_metadata()),
                                   100001);
    EXPECT_EQ("Requested result-cache size of 100001 exceeds Orvex's maximum of 100000.",
              status.GetErrorMsg());
    EXPECT_EQ("Restarting of fetch requires enabling of query result caching.",
              Restart(state).GetErrorMsg());
    EXPECT_TRUE(state->SetResultCache(
        new OrvexServer::TRowQueryResultSet(*state->result_metadata()), 100000).ok());
    EXPECT_TRUE(server_->UnregisterQuery(state->query_id()));
  }
  // Restart with a cache: the cached rows from row 0, then new rows; the
  // cache grows by the new rows only, its bytes charged to the query's
  // tracker, everything given back at the end.
  {
    std::shared_ptr<QueryExecState> state = Start();
    ASSERT_NE(nullptr, state);
    ASSERT_TRUE(state->SetResultCache(
        new OrvexServer::TRowQueryResultSet(*state->result_metadata()), 1000).ok());
    server_->Wait(state);
    std::vector<int64_t> first;
    ASSERT_TRUE(Fetch(state, 10, &first).ok());
    ASSERT_TRUE(Fetch(state, 10, &first).ok());
    EXPECT_EQ(20, OrvexdMetrics::RESULTSET_CACHE_TOTAL_NUM_ROWS->value());
    const int64_t bytes = OrvexdMetrics::RESULTSET_CACHE_TOTAL_BYTES->value();
    EXPECT_GT(bytes, 20 * static_cast<int64_t>(sizeof(hs2::TRow)));
    EXPECT_GE(state->coord()->query_mem_tracker()->consumption(), bytes);
    ASSERT_TRUE(Restart(state).ok());
    EXPECT_EQ(0, state->num_rows_fetched());
    std::vector<int64_t> again;
    ASSERT_TRUE(Fetch(state, 15, &again).ok());
    EXPECT_EQ(std::vector<int64_t>(first.begin(), first.begin() + 15), again);
    EXPECT_EQ(20, OrvexdMetrics::RESULTSET_CACHE_TOTAL_NUM_ROWS->value());
    // 5 cached rows, then 5 the client has not seen.
    std::vector<int64_t> next;
    ASSERT_TRUE(Fetch(state, 10, &next).ok());
    ASSERT_EQ(10u, next.size());
    EXPECT_EQ(std::vector<int64_t>(first.begin() + 15, first.end()),
              std::vector<int64_t>(next.begin(), next.begin() + 5));
    EXPECT_EQ(25, OrvexdMetrics::RESULTSET_CACHE_TOTAL_NUM_ROWS->value());
    // Without a limit: what is cached and not yet returned, then the rest
    // of the current batch.
    ASSERT_TRUE(Restart(state).ok());
    std::vector<int64_t> all;
    bool eos = false;
    while (!eos) ASSERT_TRUE(Fetch(state, 0, &all, &eos).ok());
    std::vector<int64_t> seen(first);
    seen.insert(seen.end(), next.begin() + 5, next.end());
    EXPECT_EQ(seen, std::vector<int64_t>(all.begin(), all.begin() + 25));
    ExpectAllRows(all);
    EXPECT_TRUE(server_->UnregisterQuery(state->query_id()));
    EXPECT_EQ(0, OrvexdMetrics::RESULTSET_CACHE_TOTAL_BYTES->value());
  }
}

// A cancellation while the fetch waits in the coordinator: the fetch
// returns the recorded "Cancelled".
TEST_F(QueryFetchTest, CancelledFetch) {
  std::shared_ptr<QueryExecState> state = Start();
  ASSERT_NE(nullptr, state);
  server_->Wait(state);
  std::vector<int64_t> values;
  ASSERT_TRUE(Fetch(state, 10, &values).ok());
  ASSERT_TRUE(server_->CancelInternal(state->query_id()).ok());
  values.clear();
  Status status = Fetch(state, 10, &values);
  EXPECT_EQ("Cancelled", status.GetErrorMsg());
  EXPECT_TRUE(values.empty());
  EXPECT_TRUE(server_->UnregisterQuery(state->query_id()));
}

// A fetch whose row sits in sleep(600000) in the output expressions, ended
// by a cancel and by an unregistration (which cancels, then closes the
// expressions only once the fetch has left them): either returns at once
// and the fetch ends with "Cancelled", long before the sleep would. The
// bound only guards against a hang.
TEST_F(QueryFetchTest, SleepingFetchEndsWhenCancelled) {
  for (bool unregister : {false, true}) {
    SCOPED_TRACE(unregister ? "unregister" : "cancel");
    std::shared_ptr<QueryExecState> state = Start("", "sleep");
    ASSERT_NE(nullptr, state);
    server_->Wait(state);
    std::vector<int64_t> values;
    std::promise<Status> fetched;
    std::thread fetcher([&] { fetched.set_value(Fetch(state, 1, &values)); });
    // The fetch is under way once it holds the fetch lock; the query lock is
    // free while it evaluates (or waits in the coordinator).
    for (int i = 0; i < 60000; ++i) {
      if (!state->fetch_rows_lock()->try_lock()) break;
      state->fetch_rows_lock()->unlock();
      usleep(1000);
    }
    usleep(100000);
    std::future<bool> ended = std::async(std::launch::async, [&] {
      if (unregister) return server_->UnregisterQuery(state->query_id());
      return server_->CancelInternal(state->query_id()).ok();
    });
    std::future<Status> fetch = fetched.get_future();
    ASSERT_EQ(std::future_status::ready, ended.wait_for(std::chrono::seconds(60)));
    EXPECT_TRUE(ended.get());
    ASSERT_EQ(std::future_status::ready, fetch.wait_for(std::chrono::seconds(60)));
    fetcher.join();
    // Whatever the row set holds, the status says it is no result.
    EXPECT_EQ("Cancelled", fetch.get().GetErrorMsg());
    if (!unregister) {
      EXPECT_TRUE(server_->UnregisterQuery(state->query_id()));
    }
  }
}

// A fetch that waits in the coordinator for rows when a cancel without a
// cause comes from another thread, in two cases: every leaf instance waits
// in Open until cancelled (no row ever comes; the fetch waits for the
// root's first rows), and only the second waits while the first gives its
// rows (the fetches get them, then one waits in GetNext for the silent
// sender). The waiting fetch returns the recorded "Cancelled", not end of
// stream (which would report a truncated result as complete); the
// statement is in EXCEPTION, the next fetch says the same, and the
// instances end.
TEST_F(QueryFetchTest, CancelWhileTheFetchWaitsInTheCoordinator) {
  struct Case {
    const char* debug_action;
    bool rows_come;
  };
  for (const Case& c : {Case{"10:OPEN:WAIT", false}, Case{"1:10:OPEN:WAIT", true}}) {
    SCOPED_TRACE(c.debug_action);
    std::shared_ptr<QueryExecState> state = Start(c.debug_action);
    ASSERT_NE(nullptr, state);
    // The fetcher fetches until an error or the end. 'in_call' is set and
    // cleared under the query's lock, which FetchRows lets go of only
    // while it waits on the coordinator.
    bool in_call = false;
    std::atomic<int64_t> num_fetched{0};
    std::atomic<bool> returned{false};
    Status last;
    bool eos = false;
    std::vector<int64_t> values;
    std::thread fetcher([&] {
      while (last.ok() && !eos) {
        std::lock_guard<std::mutex> f(*state->fetch_rows_lock());
        std::lock_guard<std::mutex> l(*state->lock());
        in_call = true;
        hs2::TRowSet rowset;
        OrvexServer::TRowQueryResultSet rows(*state->result_metadata(), &rowset);
        last = state->FetchRows(1000, &rows);
        in_call = false;
        eos = state->eos();
        for (const hs2::TRow& row : rowset.rows) values.push_back(row.colVals[1].i64Val.value);
        num_fetched = static_cast<int64_t>(values.size());
      }
      returned = true;
    });
    bool waiting = false;
    for (int i = 0; i < 3000000 && !waiting && !returned.load(); ++i) {
      if ((!c.rows_come || num_fetched.load() > 0) && state->lock()->try_lock()) {
        waiting = in_call;
        state->lock()->unlock();
      }
      if (!waiting) usleep(100);
    }
    ASSERT_TRUE(waiting) << "the fetch never waited in the coordinator";
    if (!c.rows_come) {
      EXPECT_FALSE(returned.load()) << "no instance produced a row, so the fetch cannot end";
    }
    ASSERT_TRUE(server_->CancelInternal(state->query_id()).ok());
    fetcher.join();
    EXPECT_EQ("Cancelled", last.GetErrorMsg());
    EXPECT_TRUE(last.IsCancelled());
    EXPECT_FALSE(eos);
    EXPECT_EQ(c.rows_come, !values.empty());
    std::set<int64_t> distinct(values.begin(), values.end());
    EXPECT_EQ(values.size(), distinct.size());
    if (!distinct.empty()) {
      EXPECT_LT(*distinct.rbegin(), kRows);
    }
    EXPECT_EQ(QueryState::EXCEPTION, state->query_state());
    std::vector<int64_t> more;
    EXPECT_EQ("Cancelled", Fetch(state, 10, &more).GetErrorMsg());
    EXPECT_TRUE(more.empty());
    EXPECT_TRUE(server_->UnregisterQuery(state->query_id()));
    // The root's receiver goes with the statement's coordinator.
    state.reset();
    EXPECT_TRUE(cluster_->AwaitIdle(60000)) << cluster_->BusyBackends();
  }
}

// A client fetching from a DML statement as it runs: the fetch lets go of
// the query lock while it waits for the coordinator, and the statement's
// own wait ends the stream in that window. The hooks hold each side until
// the other is there, so the fetch always finds the stream ended when it
// takes the lock back: it returns no row and end of stream (it once asked
// the coordinator for another batch and stopped the daemon).
TEST_F(QueryFetchTest, FetchFromDmlWhileItsWaitEndsTheStream) {
  // Set by the fetch once it has let go of the query lock after its wait.
  static std::mutex m;
  static std::condition_variable cv;
  static bool fetch_waited = false;
  static std::atomic<int> stream_ends{0};
  fetch_waited = false;
  stream_ends = 0;
  QueryExecState::test_hook_for_testing = [](QueryExecState* state,
                                             QueryExecState::TestPoint point) {
    if (state->stmt_type() != TStmtType::DML) return;
    if (point == QueryExecState::TestPoint::kWaitEndsStream) {
      // Not before the fetch has let go of the query lock (a deadlock
      // guard only: the count below then stays 0).
      std::unique_lock<std::mutex> l(m);
      if (!cv.wait_for(l, std::chrono::seconds(120), [] { return fetch_waited; })) return;
      ++stream_ends;
      return;
    }
    {
      std::lock_guard<std::mutex> l(m);
      fetch_waited = true;
    }
    cv.notify_all();
    // Not before the statement's wait has ended the stream.
    for (int i = 0; i < 1200000; ++i) {
      {
        std::lock_guard<std::mutex> l(*state->lock());
        if (state->eos()) return;
      }
      usleep(100);
    }
  };
  std::shared_ptr<QueryExecState> state = Start("", "insert");
  ASSERT_NE(nullptr, state);
  EXPECT_FALSE(state->returns_result_set());
  Status status;
  bool eos = false;
  size_t num_rows = 1;
  // The statement's wait, on a thread of its own as the server runs it.
  std::thread waiter([&] { server_->Wait(state); });
  {
    std::lock_guard<std::mutex> f(*state->fetch_rows_lock());
    std::lock_guard<std::mutex> l(*state->lock());
    // The statement's wait cannot end the stream before this fetch waits.
    EXPECT_FALSE(state->eos());
    hs2::TRowSet rowset;
    OrvexServer::TRowQueryResultSet rows(*state->result_metadata(), &rowset);
    status = state->FetchRows(100, &rows);
    eos = state->eos();
    num_rows = rowset.rows.size();
  }
  waiter.join();
  QueryExecState::test_hook_for_testing = nullptr;
  EXPECT_TRUE(status.ok()) << status.GetErrorMsg();
  EXPECT_TRUE(eos);
  EXPECT_EQ(0u, num_rows);
  EXPECT_EQ(1, stream_ends.load()) << "the statement's wait never met the waiting fetch";
  EXPECT_EQ(QueryState::FINISHED, state->query_state());
  // Later fetches say the same.
  std::vector<int64_t> more;
  bool more_eos = false;
  EXPECT_TRUE(Fetch(state, 10, &more, &more_eos).ok());
  EXPECT_TRUE(more.empty());
  EXPECT_TRUE(more_eos);
  EXPECT_TRUE(server_->UnregisterQuery(state->query_id()));
}

// LIMIT 0: FINISHED without a schedule or coordinator, so neither Execute
// nor Done calls the scheduler (no schedule, no release), no backend holds
// the query and no memory is charged; the fetch gives end of stream.
TEST_F(QueryFetchTest, LimitZeroSchedulesAndReleasesNothing) {
  const int scheduled = scheduler_->num_scheduled;
  const int released = scheduler_->num_released;
  std::shared_ptr<QueryExecState> state = Start("", "rows limit 0");
  ASSERT_NE(nullptr, state);
  EXPECT_EQ(nullptr, state->coord());
  EXPECT_EQ(nullptr, state->schedule());
  server_->Wait(state);
  EXPECT_EQ(QueryState::FINISHED, state->query_state());
  std::vector<int64_t> values;
  bool eos = false;
  ASSERT_TRUE(Fetch(state, 10, &values, &eos).ok());
  EXPECT_TRUE(values.empty());
  EXPECT_TRUE(eos);
  for (int i = 0; i < cluster_->size(); ++i) {
    EXPECT_TRUE(server_->QueriesOnBackend(cluster_->address(i)).empty()) << i;
  }
  EXPECT_EQ(0, MemTracker::NumQueryMemTrackers());
  EXPECT_TRUE(server_->UnregisterQuery(state->query_id()));
  EXPECT_EQ(scheduled, scheduler_->num_scheduled);
  EXPECT_EQ(released, scheduler_->num_released) << "Done released what was never scheduled";
  EXPECT_EQ("<none>", state->summary_profile()->GetInfoString("Request Pool").value_or("<none>"));
  // A statement with rows on the same server does schedule and release once.
  std::shared_ptr<QueryExecState> rows = Start();
  ASSERT_NE(nullptr, rows);
  EXPECT_TRUE(server_->UnregisterQuery(rows->query_id()));
  EXPECT_EQ(scheduled + 1, scheduler_->num_scheduled);
  EXPECT_EQ(released + 1, scheduler_->num_released);
}

// Many threads at once through the coordinator on the three backends:
// coordinated statements fetched in random pieces, LIMIT 0, cancels,
// unregistrations and session closes. Nothing stays registered, every
// submission is counted, the cancellation queue is empty, and once the
// backends are idle no query tracker is alive and no backend's process
// tracker holds anything.
TEST_F(QueryFetchTest, ManyThreadsThroughTheCoordinator) {
#if defined(__SANITIZE_THREAD__)
  // Under ThreadSanitizer 64 threads of statements with three instances
  // each outgrew the memory of a shared machine (the process was killed).
  const int threads = 16;
#else
  const int threads = 64;
#endif
  const int64_t before = OrvexdMetrics::ORVEX_SERVER_NUM_QUERIES->value();
  const int64_t submissions = RunStatementStress(
      server_, {"rows", "rows limit 0"}, threads, 5, [](const TUniqueId& id) {
        auto session = std::make_shared<OrvexServer::SessionState>();
        session->connected_user = "carol";
        server_->RegisterSession(id, id, session);
        return session;
      });
  EXPECT_EQ(0u, server_->NumRegisteredQueries());
  EXPECT_EQ(before + submissions, OrvexdMetrics::ORVEX_SERVER_NUM_QUERIES->value());
  EXPECT_EQ(0u, server_->CancellationQueueSize());
  ASSERT_TRUE(cluster_->AwaitIdle(120000)) << cluster_->BusyBackends();
  ExpectMemoryTrackersIdle({cluster_->env(0), cluster_->env(1), cluster_->env(2)});
}

// A backend lost while the coordinator starts the instances: the query is
// already recorded for it, so cancelling that backend's queries finds it;
// it ends with the error and nothing stays registered.
TEST_F(QueryFetchTest, BackendLostDuringExec) {
  const TNetworkAddress lost = cluster_->address(2);
  std::set<TUniqueId> seen;
  server_->SetScheduledHookForTesting([&](const TUniqueId& id) {
    seen = server_->QueriesOnBackend(lost);
    EXPECT_EQ(1, server_->CancelQueriesOnBackends({lost}));
    // The pool's worker cancels it; the coordinator has started nothing yet.
    std::shared_ptr<QueryExecState> state = server_->GetQueryExecState(id, false);
    ASSERT_NE(nullptr, state);
    for (int i = 0; i < 600000; ++i) {
      {
        std::lock_guard<std::mutex> l(*state->lock());
        if (!state->query_status().ok()) return;
      }
      usleep(100);
    }
    ADD_FAILURE() << "the cancellation never came";
  });
  TQueryCtx ctx;
  ctx.request.stmt = "rows";
  session_->ToThrift(Id(1, 1), &ctx.session);
  std::shared_ptr<QueryExecState> state;
  Status status = server_->Execute(&ctx, session_, &state);
  server_->SetScheduledHookForTesting(nullptr);
  ASSERT_NE(nullptr, state);
  EXPECT_EQ(1u, seen.count(state->query_id()));
  EXPECT_EQ("Cancelled due to unreachable orvexd(s): " + TNetworkAddressToString(lost),
            status.GetErrorMsg());
  EXPECT_EQ(0u, server_->NumRegisteredQueries());
  EXPECT_NE(nullptr, state->coord());
  EXPECT_EQ(0, state->coord()->num_backends()) << "nothing started";
  while (server_->CancellationQueueSize() > 0) usleep(1000);
  EXPECT_TRUE(server_->QueriesOnBackend(lost).empty());
}

}  // namespace
}  // namespace orvex
