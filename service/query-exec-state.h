// Copyright (c) the Orvex developers.
//
// One statement from its registration to its last row: the query context,
// the planner's execution request, the coordinator and schedule of a query
// or DML statement, the rows answered inside the daemon, the result cache,
// the state (states only move forward) with the first error, and the
// statement's profiles and timeline.
//
// Shared by the server's query map, the wait thread and every client call
// working on the statement; destroyed with its last reference.
//
// Lock order: exec_lock_, fetch_rows_lock() before lock() before
// expiration_data_lock_. Exec and Wait hold exec_lock_ throughout, so Done
// (at unregistration, which may come from another thread while the
// statement starts) waits for them instead of tearing down what they build.
// Exec and Wait run without the query lock and take it around status
// updates; Cancel and the fetch calls run with it held by their caller, and
// the fetch calls let go of it while they block in the coordinator and
// while they evaluate the output expressions.

#ifndef ORVEX_SERVICE_QUERY_EXEC_STATE_H
#define ORVEX_SERVICE_QUERY_EXEC_STATE_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/status.h"
#include "generated/Frontend_types.h"
#include "generated/Quendle_types.h"
#include "runtime/timestamp-value.h"
#include "service/child-query.h"
#include "service/orvex-server.h"
#include "util/object-pool.h"
#include "util/runtime-profile.h"
#include "util/stopwatch.h"

namespace orvex {

class CatalogOpExecutor;
class Coordinator;
class ExecEnv;
class Expr;
class Frontend;
class QuerySchedule;
class RowBatch;
class Thread;

class OrvexServer::QueryExecState {
 public:
  QueryExecState(const TQueryCtx& query_ctx, ExecEnv* exec_env, Frontend* frontend,
                 OrvexServer* server, std::shared_ptr<OrvexServer::SessionState> session);
  ~QueryExecState();

  QueryExecState(const QueryExecState&) = delete;
  QueryExecState& operator=(const QueryExecState&) = delete;

  // Starts the statement by its type. The request was checked by
  // CheckExecRequest; its contents move into the statement (a plan is
  // large, and the caller has no further use for it).
  Status Exec(TExecRequest* exec_request);

  // Runs a HiveServer2 metadata request: the planner answers the rows and
  // their metadata at once, so the statement has all its rows on return.
  Status Exec(const TMetadataOpRequest& exec_request);

  // Blocks until the results are available or the work is done.
  Status Wait();

  // Once, at unregistration, after cancellation: end time, resources
  // released, the result cache dropped.
  void Done();

  // With the query lock held. 'cause' null: the client's cancel, recorded as
  // CANCELLED "Cancelled". Nothing happens after the last row was returned
  // or after an error.
  void Cancel(const Status* cause);

  // Raises the state, never lowers it. Takes the query lock.
  void UpdateQueryState(quendle::QueryState::type query_state);

  // With the query lock held: records the first error; returns 'status'.
  Status UpdateQueryStatus(const Status& status);

  // With fetch_rows_lock() and lock() held: up to 'max_rows' rows (0 or
  // less: no limit, but local rows at most --max_local_rows_per_fetch).
  Status FetchRows(int32_t max_rows, QueryResultSet* fetched_rows);
  // With lock() held: the next fetch starts at the first row again.
  Status RestartFetch();
  // Takes ownership of 'cache'; takes the query lock.
  Status SetResultCache(QueryResultSet* cache, int64_t max_size);
  // With lock() held.
  void ClearResultCache();

  // The daemon's own rows: one column, or two or four of one length.
  void SetResultSet(const std::vector<std::string>& results);
  void SetResultSet(const std::vector<std::string>& col1, const std::vector<std::string>& col2);
  void SetResultSet(const std::vector<std::string>& col1, const std::vector<std::string>& col2,
                    const std::vector<std::string>& col3, const std::vector<std::string>& col4);

  void MarkActive();
  void MarkInactive();

  std::shared_ptr<OrvexServer::SessionState> session() const { return session_; }
  const std::string& effective_user() const;
  const std::string& connected_user() const { return query_ctx_.session.connected_user; }
  const std::string& do_as_user() const { return query_ctx_.session.delegated_user; }
  const TUniqueId& session_id() const { return query_ctx_.session.session_id; }
  const std::string& default_db() const { return query_ctx_.session.database; }
  TSessionType::type session_type() const { return query_ctx_.session.session_type; }
  const TUniqueId& query_id() const { return query_ctx_.query_id; }
  const std::string& sql_stmt() const { return query_ctx_.request.stmt; }
  const TQueryCtx& query_ctx() const { return query_ctx_; }
  Coordinator* coord() const { return coord_.get(); }
  QuerySchedule* schedule() const { return schedule_.get(); }
  const TExecRequest& exec_request() const { return exec_request_; }
  TStmtType::type stmt_type() const { return exec_request_.stmt_type; }
  TCatalogOpType::type catalog_op_type() const {
    return exec_request_.catalog_op_request.op_type;
  }
  // Meaningless unless the statement is DDL.
  TDdlType::type ddl_type() const {
    return exec_request_.catalog_op_request.ddl_params.ddl_type;
  }
  // The child statements of COMPUTE STATS; read only after Wait.
  const std::vector<ChildQuery>& child_queries() const { return child_queries_; }
  // Any thread, no lock: written under lock() only, so a status call
  // never waits behind a fetch or a planning.
  quendle::QueryState::type query_state() const {
    return query_state_.load(std::memory_order_acquire);
  }
  // The operation handle's secret: random, fixed at construction.
  const TUniqueId& operation_secret() const { return operation_secret_; }
  const Status& query_status() const { return query_status_; }
  bool eos() const { return eos_; }
  // Under lock(): Exec found the result empty at planning (a query whose
  // plan root returns no row): nothing runs, so waiting for its end needs
  // no thread of its own.
  bool known_empty() const { return known_empty_; }
  int num_rows_fetched() const { return num_rows_fetched_; }
  // Under lock(): whether fetched rows also go into a result cache.
  bool has_result_cache() const { return result_cache_ != nullptr; }
  bool returns_result_set() const { return !result_metadata_.columns.empty(); }
  const TResultSetMetadata* result_metadata() const { return &result_metadata_; }
  void set_result_metadata(const TResultSetMetadata& md) { result_metadata_ = md; }
  RuntimeProfile* profile() { return &profile_; }
  RuntimeProfile* summary_profile() { return &summary_profile_; }
  RuntimeProfile::EventSequence* query_events() { return query_events_; }
  const TimestampValue& start_time() const { return start_time_; }
  const TimestampValue& end_time() const { return end_time_; }
  std::mutex* lock() { return &lock_; }
  std::mutex* fetch_rows_lock() { return &fetch_rows_lock_; }
  const std::vector<std::string>& GetAnalysisWarnings() const {
    return exec_request_.analysis_warnings;
  }
  // Milliseconds since the epoch, for messages.
  int64_t last_active() const;
  // The same moment on the server's monotonic clock, which expiry reads.
  int64_t last_active_mono() const;
  bool is_active() const;

  // What the debug pages show of a running query beyond its fixed fields.
  struct PageFields {
    TStmtType::type stmt_type = TStmtType::QUERY;
    bool has_coord = false;
    int64_t progress_done = 0;
    int64_t progress_total = 0;
    int64_t num_rows_fetched = 0;
  };
  // Only when the query's lock is free at once: the lock is held across
  // planning and fetching, and a page must not wait behind either.
  bool TryGetPageFields(PageFields* fields);

  // Every part of 'request' the execution needs, so that a planner's
  // malformed answer is refused with INTERNAL_ERROR naming the part instead
  // of failing a check later.
  static Status CheckExecRequest(const TExecRequest& request);

  // Test hooks, null outside tests: where a statement's wait is about to
  // take the query lock to end its stream, and where a fetch has waited for
  // the coordinator and is about to take the query lock back. Neither
  // point holds the query lock.
  enum class TestPoint { kWaitEndsStream, kFetchWaited };
  static void (*test_hook_for_testing)(QueryExecState* state, TestPoint point);

 private:
  Status ExecQueryOrDmlRequest(const TQueryExecRequest& query_exec_request);
  Status WaitInternal();
  Status UpdateCatalog();

  // Catalog operations: answered here through the planner, sent to the
  // catalog service, or, for COMPUTE STATS, run as child statements.
  Status ExecDdlRequest();
  Status ExecLocalCatalogOp(const TCatalogOpRequest& catalog_op);
  Status ExecLoadRequest();
  // Applies a catalog operation's result (with sync_ddl, waits for every
  // daemon); ends early when the statement is cancelled.
  Status ProcessCatalogUpdate(const TCatalogUpdateResult& result);
  // On the wait thread, after the children ended.
  Status UpdateTableAndColumnStats();
  void SetCreateTableAsSelectResultSet();

  // The child thread runs the children in order until one fails.
  void ExecChildQueriesAsync();
  void ExecChildQueries();
  Status WaitForChildQueries();
  Status FetchRowsInternal(int32_t max_rows, QueryResultSet* fetched_rows);
  Status FetchNextBatch();
  void GetRowValue(int row_idx, std::vector<void*>* result, std::vector<int>* scales);

  TQueryCtx query_ctx_;
  std::mutex exec_lock_;
  std::mutex fetch_rows_lock_;
  mutable std::mutex expiration_data_lock_;
  int64_t last_active_time_;
  int64_t last_active_mono_ms_;
  int32_t ref_count_ = 0;
  std::mutex lock_;
  ExecEnv* exec_env_;
  std::shared_ptr<OrvexServer::SessionState> session_;
  std::unique_ptr<QuerySchedule> schedule_;
  std::unique_ptr<Coordinator> coord_;
  std::unique_ptr<std::vector<TResultRow>> request_result_set_;
  std::unique_ptr<QueryResultSet> result_cache_;
  int64_t result_cache_max_size_ = -1;
  ObjectPool profile_pool_;
  RuntimeProfile profile_;
  RuntimeProfile server_profile_;
  RuntimeProfile summary_profile_;
  RuntimeProfile::Counter* row_materialization_timer_;
  RuntimeProfile::Counter* client_wait_timer_;
  MonotonicStopWatch client_wait_sw_;
  RuntimeProfile::EventSequence* query_events_;
  std::vector<Expr*> output_exprs_;
  bool eos_ = false;
  bool known_empty_ = false;
  std::atomic<quendle::QueryState::type> query_state_{quendle::QueryState::CREATED};
  TUniqueId operation_secret_;
  Status query_status_;
  TExecRequest exec_request_;
  TResultSetMetadata result_metadata_;
  RowBatch* current_batch_ = nullptr;
  int current_batch_row_ = 0;
  // Under lock_: a fetch evaluates the output expressions with the lock
  // released; Done waits on the condition until it has ended.
  bool materializing_ = false;
  std::condition_variable materialized_cv_;
  int num_rows_fetched_ = 0;
  Frontend* frontend_;
  OrvexServer* parent_server_;
  TimestampValue start_time_;
  TimestampValue end_time_;
  // The coordinator's report route is registered (with the backend
  // service of this daemon) until Done.
  bool reports_routed_ = false;
  bool done_ = false;
  std::unique_ptr<CatalogOpExecutor> catalog_op_executor_;
  // Written before the child thread starts and only read after; the
  // children's own flags are theirs to guard.
  std::vector<ChildQuery> child_queries_;
  // The child thread's, read after it was joined.
  Status child_queries_status_;
  std::unique_ptr<Thread> child_queries_thread_;
  // Under lock_: Wait has ended. A DDL statement's rows may come only then
  // (COMPUTE STATS, CREATE TABLE AS SELECT), so its fetches wait for it.
  bool wait_done_ = false;
  std::condition_variable wait_cv_;
  // The coordinator's instances are started (its progress is set).
  bool coord_started_ = false;
};

}  // namespace orvex

#endif
