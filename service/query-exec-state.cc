// Copyright (c) the Orvex developers.

#include "service/query-exec-state.h"

#include <limits>
#include <sstream>
#include <utility>

#include <gflags/gflags.h>
#include <glog/logging.h>

#include "exec/catalog-op-executor.h"
#include "exprs/expr.h"
#include "generated/CatalogService.h"
#include "resourcebroker/resource-broker.h"
#include "runtime/catalog-service-client.h"
#include "runtime/coordinator.h"
#include "runtime/exec-env.h"
#include "runtime/mem-tracker.h"
#include "runtime/row-batch.h"
#include "scheduling/query-schedule.h"
#include "service/backend-service.h"
#include "service/frontend.h"
#include "service/query-result-set.h"
#include "statestore/scheduler.h"
#include "util/debug-util.h"
#include "util/network-util.h"
#include "util/orvexd-metrics.h"
#include "util/thread.h"
#include "util/time.h"

// Applies when a fetch passes max_rows of zero or less; an explicit max_rows is not capped by it.
// A flag value of zero or less lifts the cap to the largest int32_t.
DEFINE_int32(max_local_rows_per_fetch, 10000,
             "The most rows answered inside the daemon (EXPLAIN, SHOW, metadata) that one fetch "
             "returns when the client asks for all of them; the rest come with the next fetches.");

DECLARE_int64(max_result_cache_size);
DECLARE_bool(enable_rm);
DECLARE_string(catalog_service_host);
DECLARE_int32(catalog_service_port);

namespace orvex {

namespace {

const char* const PER_HOST_MEM_KEY = "Estimated Per-Host Mem";
const char* const PER_HOST_VCORES_KEY = "Estimated Per-Host VCores";
const char* const TABLES_MISSING_STATS_KEY = "Tables Missing Stats";

std::string PrintQueryState(quendle::QueryState::type state) {
  return EnumName(quendle::_QueryState_VALUES_TO_NAMES, state);
}

std::string PrintTDdlType(TDdlType::type type) {
  return EnumName(_TDdlType_VALUES_TO_NAMES, type);
}

std::string PrintTCatalogOpType(TCatalogOpType::type type) {
  return EnumName(_TCatalogOpType_VALUES_TO_NAMES, type);
}

// Builds the error for a malformed plan. CheckExecRequest uses it to turn a gap in the request
// into a failed statement before the execution code indexes into that request.
Status Missing(const std::string& what) {
  return Status(StatusCode::INTERNAL_ERROR, "Invalid execution request from the planner: " + what);
}

}  // namespace

// When set, the hook runs on the statement's own threads with lock_ not held: in WaitInternal just
// before eos_ is set, and in FetchRowsInternal between the coordinator's wait and taking the lock
// back. A test can therefore take lock_ in it, for example to cancel at exactly that point.
void (*OrvexServer::QueryExecState::test_hook_for_testing)(QueryExecState*, TestPoint) =
    nullptr;

// Both activity times start at the largest int64_t, so until the first MarkActive the statement
// looks more recently used than any real time, and comparing against last_active() cannot find it
// idle.
OrvexServer::QueryExecState::QueryExecState(const TQueryCtx& query_ctx, ExecEnv* exec_env,
                                            Frontend* frontend, OrvexServer* server,
                                            std::shared_ptr<SessionState> session)
  : query_ctx_(query_ctx),
    last_active_time_(std::numeric_limits<int64_t>::max()),
    last_active_mono_ms_(std::numeric_limits<int64_t>::max()),
    exec_env_(exec_env),
    session_(std::move(session)),
    profile_(&profile_pool_, "Query"),
    server_profile_(&profile_pool_, "OrvexServer"),
    summary_profile_(&profile_pool_, "Summary"),
    frontend_(frontend),
    parent_server_(server) {
  OrvexServer::NewRandomId(&operation_secret_);
  start_time_ = TimestampValue::local_time_micros();
  row_materialization_timer_ =
      server_profile_.AddCounter("RowMaterializationTimer", TCounterType::TIME_NS);
  client_wait_timer_ = server_profile_.AddCounter("ClientFetchWaitTimer", TCounterType::TIME_NS);
  query_events_ = summary_profile_.AddEventSequence("Query Timeline");
  query_events_->Start();
  // The summary is the one child attached here. The server section joins in Exec(TExecRequest*),
  // and the coordinator's section after its instances have started, so the profile of a metadata
  // operation or of a failed start has fewer sections.
  profile_.AddChild(&summary_profile_);

  profile_.set_name("Query (id=" + PrintId(query_id()) + ")");
  summary_profile_.AddInfoString("Session ID", PrintId(session_id()));
  summary_profile_.AddInfoString("Session Type", PrintTSessionType(session_type()));
  summary_profile_.AddInfoString("Start Time", start_time_.DebugString());
  // The end time stays empty while the statement lives; Done writes the same key again with the
  // real time.
  summary_profile_.AddInfoString("End Time", "");
  summary_profile_.AddInfoString("Query Type", "N/A");
  summary_profile_.AddInfoString("Query State", PrintQueryState(query_state_));
  summary_profile_.AddInfoString("Query Status", "OK");
  summary_profile_.AddInfoString("Orvex Version", GetVersionString(true));
  summary_profile_.AddInfoString("User", effective_user());
  summary_profile_.AddInfoString("Connected User", connected_user());
  summary_profile_.AddInfoString("Delegated User", do_as_user());
  summary_profile_.AddInfoString("Network Address",
                                 TNetworkAddressToString(query_ctx_.session.network_address));
  summary_profile_.AddInfoString("Default Db", default_db());
  summary_profile_.AddInfoString("Sql Statement", sql_stmt());
}

OrvexServer::QueryExecState::~QueryExecState() {
  // The children hold a plain pointer to this statement.
  if (child_queries_thread_ != nullptr) child_queries_thread_->Join();
  // A state dropped without Done (a failure before registration) still
  // takes its coordinator's reports off the route.
  if (reports_routed_) parent_server_->report_service()->UnregisterQuery(query_id());
}

// The delegated user wins over the connected one. This name goes into the QuerySchedule, so
// scheduling is done on behalf of the delegated user.
const std::string& OrvexServer::QueryExecState::effective_user() const {
  return do_as_user().empty() ? connected_user() : do_as_user();
}

// Checks the shape of the planner's request without running anything. ExecQueryOrDmlRequest reads
// fragments[0] and plan.nodes[0] with no test of its own beyond a DCHECK, and the COMPUTE STATS
// path uses its parameters directly, so what is verified here is their precondition. New code that
// reads another optional field should get its check here.
Status OrvexServer::QueryExecState::CheckExecRequest(const TExecRequest& request) {
  if (request.__isset.result_set_metadata) {
    // A type that the planner itself sends as INVALID_TYPE passes, although it also maps to
    // TYPE_INVALID. What is refused is a wire value that ends up as TYPE_INVALID without being
    // declared so.
    for (const TColumn& column : request.result_set_metadata.columns) {
      // A column of an unknown wire type could not be converted for clients.
      if (ThriftToType(column.columnType.type) == TYPE_INVALID &&
          column.columnType.type != TPrimitiveType::INVALID_TYPE) {
        return Missing("result column '" + column.columnName + "' has an unknown type");
      }
    }
  }
  // Missing metadata counts as zero columns, so a request with output values but no metadata fails
  // the comparisons below instead of skipping them.
  const size_t width =
      request.__isset.result_set_metadata ? request.result_set_metadata.columns.size() : 0;
  switch (request.stmt_type) {
    case TStmtType::QUERY:
    case TStmtType::DML: {
      if (!request.__isset.query_exec_request) return Missing("no query_exec_request");
      const TQueryExecRequest& q = request.query_exec_request;
      if (q.fragments.empty()) return Missing("no fragments");
      const TPlanFragment& root = q.fragments[0];
      if (!root.__isset.plan || root.plan.nodes.empty()) {
        return Missing("no plan in the first fragment");
      }
      // An unpartitioned first fragment is the coordinator fragment. Without one, the descriptor
      // table has to come with the request.
      bool has_coordinator_fragment = root.partition.type == TPartitionType::UNPARTITIONED;
      if (!has_coordinator_fragment && !q.__isset.desc_tbl) {
        return Missing("no descriptor table for a query without coordinator fragment");
      }
      // GetRowValue yields one value per output expression, and clients read them by the
      // metadata's columns, so the counts must agree: 3 expressions against 2 columns is refused.
      // A DML is not compared, since its rows go to the table and not to the client.
      if (request.stmt_type == TStmtType::QUERY && has_coordinator_fragment &&
          root.output_exprs.size() != width) {
        return Missing("the first fragment has " + std::to_string(root.output_exprs.size()) +
                       " output expressions, the result metadata " + std::to_string(width) +
                       " columns");
      }
      // Starts at 1 because fragment 0 was checked above with its own message.
      for (size_t i = 1; i < q.fragments.size(); ++i) {
        if (!q.fragments[i].__isset.plan || q.fragments[i].plan.nodes.empty()) {
          return Missing("no plan in fragment " + std::to_string(i));
        }
      }
      break;
    }
    case TStmtType::EXPLAIN:
      if (!request.__isset.explain_result) return Missing("no explain_result");
      for (size_t i = 0; i < request.explain_result.results.size(); ++i) {
        if (request.explain_result.results[i].colVals.size() != width) {
          return Missing("explain row " + std::to_string(i) + " has " +
                         std::to_string(request.explain_result.results[i].colVals.size()) +
                         " values, the result metadata " + std::to_string(width) + " columns");
        }
      }
      break;
    case TStmtType::DDL: {
      if (!request.__isset.catalog_op_request) return Missing("no catalog_op_request");
      const TCatalogOpRequest& op = request.catalog_op_request;
      // The other catalog operations, such as SHOW, USE or a metadata reset, leave here without a
      // look at their parameters.
      if (op.op_type != TCatalogOpType::DDL) break;
      if (!op.__isset.ddl_params) return Missing("no ddl_params");
      if (op.ddl_params.ddl_type == TDdlType::COMPUTE_STATS &&
          (!op.ddl_params.__isset.compute_stats_params ||
           op.ddl_params.compute_stats_params.tbl_stats_query.empty())) {
        return Missing("no table statistics query");
      }
      if (op.ddl_params.ddl_type == TDdlType::CREATE_TABLE_AS_SELECT) {
        // The INSERT part runs once the table exists: checked as any DML.
        TExecRequest insert;
        // The copy is typed as DML and carries no result metadata: the metadata of CREATE TABLE AS
        // SELECT describes its summary row, not the inserted columns. Copying the __isset flag
        // along with the value keeps a missing query_exec_request detectable in the nested call.
        insert.stmt_type = TStmtType::DML;
        insert.__isset.query_exec_request = request.__isset.query_exec_request;
        insert.query_exec_request = request.query_exec_request;
        RETURN_IF_ERROR(CheckExecRequest(insert));
      }
      break;
    }
    case TStmtType::LOAD:
      if (!request.__isset.load_data_request) return Missing("no load_data_request");
      break;
    default:
      // Exec answers an unknown type with its own error.
      break;
  }
  return Status::OK;
}

// Starts the statement and returns without waiting for its results; Wait does that. exec_lock_ is
// held to the end, as it is in WaitInternal and Done, so Done cannot release the schedule or close
// expressions while a start is under way. Cancel does not take exec_lock_, which is how it reaches
// a statement in the middle of this call. Where both locks are needed, exec_lock_ comes before
// lock_.
Status OrvexServer::QueryExecState::Exec(TExecRequest* exec_request) {
  std::lock_guard<std::mutex> exec_lock(exec_lock_);
  {
    // Unregistered before it could start (its session closed meanwhile).
    std::lock_guard<std::mutex> l(lock_);
    if (done_) return query_status_.ok() ? Status::CANCELLED : query_status_;
  }
  // Takes a count that WaitInternal gives back through MarkInactive once the results are ready, so
  // the statement counts as active during the whole start and wait, even with no client call open.
  MarkActive();
  {
    // Readers of the statement type from other threads (the records of the
    // query pages) take the query lock.
    std::lock_guard<std::mutex> l(lock_);
    exec_request_ = std::move(*exec_request);
  }
  profile_.AddChild(&server_profile_);
  summary_profile_.AddInfoString("Query Type", PrintTStmtType(stmt_type()));
  {
    std::lock_guard<std::mutex> l(lock_);
    summary_profile_.AddInfoString("Query State", PrintQueryState(query_state_));
  }
  switch (exec_request_.stmt_type) {
    case TStmtType::QUERY:
    case TStmtType::DML:
      DCHECK(exec_request_.__isset.query_exec_request);
      return ExecQueryOrDmlRequest(exec_request_.query_exec_request);
    case TStmtType::EXPLAIN:
      // The plan text is already complete, so it becomes local rows. No coordinator is made, and
      // FetchRowsInternal serves the rows from request_result_set_.
      request_result_set_.reset(new std::vector<TResultRow>(exec_request_.explain_result.results));
      return Status::OK;
    case TStmtType::DDL:
      return ExecDdlRequest();
    case TStmtType::LOAD:
      return ExecLoadRequest();
    default:
      return Status("Unknown  exec request stmt type: " + PrintTStmtType(exec_request_.stmt_type));
  }
}

// Runs a query, an INSERT, or the INSERT part of CREATE TABLE AS SELECT. The order is fixed:
// schedule, record the hosts, route the reports, start the instances. lock_ is held for short
// stretches only, because scheduling and starting may take long and a cancel must get in;
// query_status_ is therefore read again after the long steps, and the caller gets the first error
// recorded.
Status OrvexServer::QueryExecState::ExecQueryOrDmlRequest(
    const TQueryExecRequest& query_exec_request) {
  DCHECK_GT(query_exec_request.fragments.size(), 0u);
  if (query_exec_request.__isset.query_plan) {
    summary_profile_.AddInfoString(
        "Plan", "\n----------------\n" + query_exec_request.query_plan + "----------------");
  }
  if (query_exec_request.__isset.per_host_mem_req) {
    summary_profile_.AddInfoString(PER_HOST_MEM_KEY,
                                   std::to_string(query_exec_request.per_host_mem_req));
  }
  if (query_exec_request.__isset.per_host_vcores) {
    summary_profile_.AddInfoString(PER_HOST_VCORES_KEY,
                                   std::to_string(query_exec_request.per_host_vcores));
  }
  const TQueryCtx& ctx = query_exec_request.query_ctx;
  if (ctx.__isset.tables_missing_stats && !ctx.tables_missing_stats.empty()) {
    std::stringstream ss;
    for (size_t i = 0; i < ctx.tables_missing_stats.size(); ++i) {
      if (i > 0) ss << ",";
      ss << ctx.tables_missing_stats[i].db_name << "." << ctx.tables_missing_stats[i].table_name;
    }
    summary_profile_.AddInfoString(TABLES_MISSING_STATS_KEY, ss.str());
  }

  const TPlanFragment& root = query_exec_request.fragments[0];
  // LIMIT 0 on a query ends the stream here, before a schedule or coordinator exists, so later
  // code has to cope with a null coord_. The test reads the inner request's type: an INSERT with
  // LIMIT 0 does not match and still runs, which keeps its finalization.
  if (root.plan.nodes[0].limit == 0 && query_exec_request.stmt_type == TStmtType::QUERY) {
    std::lock_guard<std::mutex> l(lock_);
    eos_ = true;
    known_empty_ = true;
    // The state moves forward only, so one that is already beyond FINISHED, such as EXCEPTION, is
    // kept.
    if (query_state_ < quendle::QueryState::FINISHED) query_state_ = quendle::QueryState::FINISHED;
    return Status::OK;
  }

  // A daemon with resource management enabled but no broker is misconfigured, and the CHECK ends
  // the process instead of running the query without a reservation.
  if (FLAGS_enable_rm) CHECK(exec_env_->resource_broker() != nullptr);

  {
    // Cancel reads them under the query lock.
    std::lock_guard<std::mutex> l(lock_);
    // The schedule and the coordinator appear in one locked step. Code that finds coord_ set, such
    // as Done, may therefore rely on schedule_ too.
    schedule_.reset(new QuerySchedule(query_id(), query_exec_request,
                                      exec_request_.query_options, effective_user(),
                                      &summary_profile_, query_events_));
    coord_.reset(new Coordinator(exec_env_));
  }
  // Called without lock_, since admission can wait for a long time. Cancel sees coord_ from here
  // on and passes its cause to it even though no instance has been started.
  Status status = exec_env_->scheduler() == nullptr
      ? Status("the daemon has no scheduler")
      : exec_env_->scheduler()->Schedule(coord_.get(), schedule_.get());
  summary_profile_.AddInfoString("Request Pool", schedule_->request_pool());
  if (FLAGS_enable_rm && status.ok()) {
    std::stringstream request;
    request << schedule_->reservation_request();
    summary_profile_.AddInfoString("Resource reservation request", request.str());
  }
  {
    std::lock_guard<std::mutex> l(lock_);
    // The statement answers with its first error: a cancellation during
    // planning or admission stops it here with its cause, even when the
    // scheduler failed after it.
    UpdateQueryStatus(status).IgnoreError();
    RETURN_IF_ERROR(query_status_);
  }
  if (FLAGS_enable_rm && !schedule_->reservation()->allocated_resources.empty()) {
    std::stringstream granted;
    granted << *schedule_->reservation();
    summary_profile_.AddInfoString("Granted resource reservation", granted.str());
    query_events_->MarkEvent("Resources reserved");
  }

  // The hosts are known before any instance starts: a backend lost while
  // the coordinator starts instances finds the query.
  parent_server_->RecordQueryLocations(query_id(), *schedule_);

  // Reports of the instances reach this coordinator from now on.
  Coordinator* coord = coord_.get();
  // The callback keeps a plain pointer to the coordinator, so the route must be taken down before
  // coord_ is destroyed. Done does this, and the destructor does it for a statement that never
  // reached Done; reports_routed_ tells them whether it is still needed. The route has to exist
  // before coord_->Exec, or early reports would find no receiver.
  parent_server_->report_service()->RegisterQuery(
      query_id(), [coord](const TReportExecStatusParams& params) {
        return coord->UpdateFragmentExecStatus(params);
      });
  reports_routed_ = true;

  {
    // Last look before instances start: a cancel that arrived since scheduling ends the statement
    // here with nothing running on the backends.
    std::lock_guard<std::mutex> l(lock_);
    RETURN_IF_ERROR(query_status_);
  }
  status = coord_->Exec(*schedule_, &output_exprs_);
  {
    std::lock_guard<std::mutex> l(lock_);
    // Set whether or not the start succeeded. TryGetPageFields reads the coordinator's progress
    // only when this is set, because until Exec has returned the progress may still be under
    // construction.
    coord_started_ = true;
    // Cancelled while the instances started (a backend lost meanwhile): the
    // statement ends here with the cancellation's cause, also when a start
    // failed after it; a start's failure is its own error otherwise.
    UpdateQueryStatus(status).IgnoreError();
    RETURN_IF_ERROR(query_status_);
  }
  if (coord_->query_profile() != nullptr) profile_.AddChild(coord_->query_profile());
  return Status::OK;
}

// Answers a metadata call directly from the frontend, with no plan, schedule or coordinator. lock_
// is not held during the frontend call, so status calls and cancels go through meanwhile.
Status OrvexServer::QueryExecState::Exec(const TMetadataOpRequest& exec_request) {
  std::lock_guard<std::mutex> exec_lock(exec_lock_);
  {
    std::lock_guard<std::mutex> l(lock_);
    if (done_) return query_status_.ok() ? Status::CANCELLED : query_status_;
  }
  TResultSet metadata_op_result;
  Status status = frontend_->ExecHiveServer2MetadataOp(exec_request, &metadata_op_result);
  std::lock_guard<std::mutex> l(lock_);
  RETURN_IF_ERROR(UpdateQueryStatus(status));
  result_metadata_ = metadata_op_result.schema;
  // Even an empty answer leaves a non-null vector. That matters to FetchRowsInternal: with 0 rows
  // its first fetch takes the local branch and sets eos_ at once.
  request_result_set_.reset(new std::vector<TResultRow>(std::move(metadata_op_result.rows)));
  return Status::OK;
}

// Wraps WaitInternal so that wait_done_ is set on success and on error alike. A fetch of a DDL
// statement sleeps on wait_cv_ until then, so a way out that skipped this step could leave it
// asleep. After Done the status is left as it was.
Status OrvexServer::QueryExecState::Wait() {
  Status status = WaitInternal();
  {
    // A fetch waiting for the rows goes on, and sees the error when there
    // is one.
    std::lock_guard<std::mutex> l(lock_);
    if (!done_) UpdateQueryStatus(status).IgnoreError();
    wait_done_ = true;
  }
  wait_cv_.notify_all();
  return status;
}

// Order matters here: child queries end first, then the coordinator's rows are ready, then the
// output expressions open, and only then is the catalog told about written data. COMPUTE STATS and
// CREATE TABLE AS SELECT build their results last, from what those steps produced. exec_lock_
// keeps Done from closing the expressions in between.
Status OrvexServer::QueryExecState::WaitInternal() {
  std::lock_guard<std::mutex> exec_lock(exec_lock_);
  {
    std::lock_guard<std::mutex> l(lock_);
    if (done_) return query_status_.ok() ? Status::CANCELLED : query_status_;
  }
  if (stmt_type() == TStmtType::EXPLAIN) {
    MarkInactive();
    return Status::OK;
  }
  RETURN_IF_ERROR(WaitForChildQueries());
  if (coord_ != nullptr) {
    RETURN_IF_ERROR(coord_->Wait());
    // Done closes the expressions under the same condition, so the open and the close stay paired.
    if (coord_->runtime_state() != nullptr) {
      RETURN_IF_ERROR(Expr::Open(output_exprs_, coord_->runtime_state()));
    }
    RETURN_IF_ERROR(UpdateCatalog());
  }
  const bool is_ddl =
      stmt_type() == TStmtType::DDL && catalog_op_type() == TCatalogOpType::DDL;
  if (is_ddl && ddl_type() == TDdlType::COMPUTE_STATS) {
    RETURN_IF_ERROR(UpdateTableAndColumnStats());
  }
  // A statement without rows has its stream ended here and not by a fetch. A fetch that is waiting
  // for the coordinator at this moment notices it by reading eos_ again after it has taken lock_
  // back.
  if (!returns_result_set()) {
    if (test_hook_for_testing != nullptr) test_hook_for_testing(this, TestPoint::kWaitEndsStream);
    std::lock_guard<std::mutex> l(lock_);
    eos_ = true;
  } else if (is_ddl && ddl_type() == TDdlType::CREATE_TABLE_AS_SELECT) {
    SetCreateTableAsSelectResultSet();
  }
  MarkInactive();
  return Status::OK;
}

// Tells the catalog service which partitions an INSERT wrote, then applies its answer to this
// daemon. The inner request's type is tested because CREATE TABLE AS SELECT has the outer type DDL
// but an inner DML, and its data must be published as well.
Status OrvexServer::QueryExecState::UpdateCatalog() {
  if (!exec_request_.__isset.query_exec_request ||
      exec_request_.query_exec_request.stmt_type != TStmtType::DML) {
    return Status::OK;
  }
  query_events_->MarkEvent("DML data written");
  RuntimeProfile::Counter* timer =
      server_profile_.AddCounter("MetastoreUpdateTimer", TCounterType::TIME_NS);
  MonotonicStopWatch sw;
  sw.Start();

  const TQueryExecRequest& request = exec_request_.query_exec_request;
  // A DML without finalize parameters has nothing to publish; just the events and the timer are
  // recorded.
  if (request.__isset.finalize_params) {
    TUpdateCatalogRequest catalog_update;
    // The partitions the insert wrote (the unpartitioned table's is "").
    if (!coord_->PrepareCatalogUpdate(&catalog_update)) {
      VLOG(1) << "No partitions altered, not updating metastore (query id: "
              << PrintId(query_id()) << ")";
    } else {
      std::stringstream names;
      bool first = true;
      for (const std::string& name : catalog_update.created_partitions) {
        if (!first) names << ", ";
        names << name;
        first = false;
      }
      VLOG(1) << "Updating metastore with " << catalog_update.created_partitions.size()
              << " altered partitions (" << names.str() << ")";
      catalog_update.__set_target_table(request.finalize_params.table_name);
      catalog_update.__set_db_name(request.finalize_params.table_db);
      VLOG(1) << "Executing FinalizeDml() using CatalogService";
      TUpdateCatalogResponse resp;
      // A broken connection is the statement's error and the connection is
      // dropped; the daemon serves on.
      RETURN_IF_ERROR(CallCatalogService(
          exec_env_->corvane_client_cache(),
          MakeNetworkAddress(FLAGS_catalog_service_host, FLAGS_catalog_service_port),
          "UpdateCatalog",
          [&](CatalogServiceClient& client) { client.UpdateCatalog(resp, catalog_update); }));
      // There are two layers of failure. The call above fails when the service cannot be reached;
      // this status is the service's own verdict after a call that worked. Both return to Wait,
      // which records them as the statement's error.
      Status status(resp.result.status);
      if (!status.ok()) {
        LOG(ERROR) << "ERROR Finalizing DML: " << status.GetErrorMsg();
        return status;
      }
      RETURN_IF_ERROR(ProcessCatalogUpdate(resp.result));
    }
  }
  query_events_->MarkEvent("DML Metastore update finished");
  timer->Set(static_cast<int64_t>(sw.ElapsedTime()));
  return Status::OK;
}

// Ends the statement: waits for whoever still uses its parts, then releases them. exec_lock_ waits
// out Exec and WaitInternal, the join waits out the children, and materialized_cv_ waits out a
// fetch. The join happens before lock_ is taken, because a child thread that needs lock_ would
// otherwise block it for good. A second call finds done_ set and releases nothing twice.
void OrvexServer::QueryExecState::Done() {
  std::lock_guard<std::mutex> exec_lock(exec_lock_);
  // Cancelled before (unregistration cancels first), so the children end
  // soon; none may outlive the statement.
  if (child_queries_thread_ != nullptr) child_queries_thread_->Join();
  std::unique_lock<std::mutex> l(lock_);
  // A fetch evaluating the output expressions ends soon once cancelled;
  // they are closed only after it.
  materialized_cv_.wait(l, [this] { return !materializing_; });
  if (done_) return;
  done_ = true;
  wait_cv_.notify_all();
  // This count is not given back, so is_active() stays true from here on. The call also stops the
  // client wait timer at its final value.
  MarkActive();
  end_time_ = TimestampValue::local_time_micros();
  summary_profile_.AddInfoString("End Time", end_time_.DebugString());
  summary_profile_.AddInfoString("Query State", PrintQueryState(query_state_));
  query_events_->MarkEvent("Unregister query");
  if (coord_ != nullptr) {
    if (coord_->runtime_state() != nullptr) Expr::Close(output_exprs_, coord_->runtime_state());
    Status status = exec_env_->scheduler()->Release(schedule_.get());
    if (!status.ok()) {
      LOG(WARNING) << "Failed to release resources of query " << PrintId(query_id())
                   << " because of error: " << status.GetErrorMsg();
    }
  }
  if (reports_routed_) {
    parent_server_->report_service()->UnregisterQuery(query_id());
    reports_routed_ = false;
  }
  // Has to run while coord_ still exists, because the cached bytes are returned to the
  // coordinator's memory tracker.
  ClearResultCache();
}

// The caller holds lock_; the state and the status are changed here without taking it. A statement
// whose stream has ended, or that has already failed, keeps its state and its first error. With a
// cause, that cause is recorded and handed to the coordinator; with null or an OK status, both get
// CANCELLED.
void OrvexServer::QueryExecState::Cancel(const Status* cause) {
  // Whatever the state: a failed parent's children stop too.
  for (ChildQuery& child : child_queries_) child.Cancel();
  if (eos_ || query_state_ == quendle::QueryState::EXCEPTION) return;
  // A client's cancel (no cause) is the statement's error too: a fetch
  // after it must not report a truncated result as complete.
  const Status& recorded = cause != nullptr && !cause->ok() ? *cause : Status::CANCELLED;
  UpdateQueryStatus(recorded).IgnoreError();
  query_events_->MarkEvent("Cancelled");
  query_state_ = quendle::QueryState::EXCEPTION;
  // Wakes a fetch that waits for a DDL's results; its condition includes the EXCEPTION state set
  // just above.
  wait_cv_.notify_all();
  if (coord_ != nullptr) coord_->Cancel(&recorded);
}

// Raises the state and ignores an attempt to lower it, so a late RUNNING cannot hide FINISHED or
// EXCEPTION.
void OrvexServer::QueryExecState::UpdateQueryState(quendle::QueryState::type query_state) {
  std::lock_guard<std::mutex> l(lock_);
  if (query_state_ < query_state) query_state_ = query_state;
}

// The first error sticks; later ones change nothing. The return value is the argument, not the
// recorded status: after a cancel, passing in an I/O error returns the I/O error while
// query_status_ stays CANCELLED. Callers that must answer with the first error read query_status_
// afterwards. The caller holds lock_.
Status OrvexServer::QueryExecState::UpdateQueryStatus(const Status& status) {
  if (!status.ok() && query_status_.ok()) {
    query_state_ = quendle::QueryState::EXCEPTION;
    query_status_ = status;
    summary_profile_.AddInfoString("Query Status", query_status_.GetErrorMsg());
  }
  return status;
}

// Opens a stretch of work on the statement and must be paired with MarkInactive. The counts nest:
// with Exec's count held, a fetch raises ref_count_ from 1 to 2 and its end brings it back to 1.
// The client wait timer stops here and starts again in MarkInactive, so it measures the time
// between calls.
void OrvexServer::QueryExecState::MarkActive() {
  std::lock_guard<std::mutex> l(expiration_data_lock_);
  client_wait_sw_.Stop();
  client_wait_timer_->Set(static_cast<int64_t>(client_wait_sw_.ElapsedTime()));
  last_active_time_ = parent_server_->expiry_clock()->WallMs();
  last_active_mono_ms_ = parent_server_->MonotonicMs();
  ++ref_count_;
}

// The last-active time is refreshed at the end of the work too, so idle time counts from the end
// of a long fetch and not from its start. A call without a matching MarkActive trips the CHECK,
// which ends the process.
void OrvexServer::QueryExecState::MarkInactive() {
  std::lock_guard<std::mutex> l(expiration_data_lock_);
  client_wait_sw_.Start();
  last_active_time_ = parent_server_->expiry_clock()->WallMs();
  last_active_mono_ms_ = parent_server_->MonotonicMs();
  CHECK_GT(ref_count_, 0) << "Invalid MarkInactive()";
  --ref_count_;
}

int64_t OrvexServer::QueryExecState::last_active() const {
  std::lock_guard<std::mutex> l(expiration_data_lock_);
  return last_active_time_;
}

// Tries the lock instead of waiting for it, so rendering a page does not hang behind a busy
// statement. On false the fields are untouched. Until the coordinator has started, the two
// progress fields also keep whatever the caller put there.
bool OrvexServer::QueryExecState::TryGetPageFields(PageFields* fields) {
  std::unique_lock<std::mutex> l(lock_, std::try_to_lock);
  if (!l.owns_lock()) return false;
  fields->stmt_type = exec_request_.stmt_type;
  fields->has_coord = coord_ != nullptr;
  if (coord_started_) {
    fields->progress_done = coord_->progress().num_complete();
    fields->progress_total = coord_->progress().total();
  }
  fields->num_rows_fetched = num_rows_fetched_;
  return true;
}

int64_t OrvexServer::QueryExecState::last_active_mono() const {
  std::lock_guard<std::mutex> l(expiration_data_lock_);
  return last_active_mono_ms_;
}

bool OrvexServer::QueryExecState::is_active() const {
  std::lock_guard<std::mutex> l(expiration_data_lock_);
  return ref_count_ > 0;
}

// ---------------------------------------------------------------------------
// Fetching.

Status OrvexServer::QueryExecState::FetchRows(int32_t max_rows, QueryResultSet* fetched_rows) {
  // The caller holds lock_, and the fetch lock that keeps fetches one at a time; FetchRowsInternal
  // lets go of lock_ while it waits and has it again on return. The count keeps the statement
  // active for the length of the fetch.
  MarkActive();
  Status status = FetchRowsInternal(max_rows, fetched_rows);
  // A failed fetch fails the whole statement. The return value is query_status_, so if a cancel
  // was recorded first, the client sees that and not the error the cancel provoked.
  UpdateQueryStatus(status).IgnoreError();
  MarkInactive();
  return query_status_;
}

// Takes rows from the first source that applies: local rows, then cached rows, then the rest of
// one coordinator batch. A fetch may return fewer rows than asked for, or none; the end of the
// stream is shown by eos_ alone. Wherever lock_ was released, the state is read again afterwards,
// since Cancel or Wait may have run in the gap.
Status OrvexServer::QueryExecState::FetchRowsInternal(int32_t max_rows,
                                                      QueryResultSet* fetched_rows) {
  // Callers check the state first; a fetch of a failed statement returns
  // its error through FetchRows.
  if (query_state_ == quendle::QueryState::EXCEPTION) return query_status_;
  if (eos_) return Status::OK;

  if (stmt_type() == TStmtType::DDL && !wait_done_) {
    // The caller holds the query lock; the wait lets go of it.
    std::unique_lock<std::mutex> l(lock_, std::adopt_lock);
    wait_cv_.wait(l, [this] {
      return wait_done_ || done_ || query_state_ == quendle::QueryState::EXCEPTION;
    });
    // Gives up ownership without unlocking. Without it, the unique_lock's destructor would unlock
    // a mutex that the caller still believes it holds.
    l.release();
    if (query_state_ == quendle::QueryState::EXCEPTION) return query_status_;
  }

  if (request_result_set_ != nullptr) {
    query_state_ = quendle::QueryState::FINISHED;
    // All remaining rows at most a server maximum at a time: end of stream
    // comes with the last row.
    int64_t limit = max_rows > 0 ? max_rows : FLAGS_max_local_rows_per_fetch;
    if (limit <= 0) limit = std::numeric_limits<int32_t>::max();
    const size_t total = request_result_set_->size();
    int64_t added = 0;
    // num_rows_fetched_ is the position in the local rows as well as the count. With 25000 rows
    // and the default flag, fetches that ask for everything return 10000, 10000 and 5000 rows, and
    // the third sets eos_.
    while (static_cast<size_t>(num_rows_fetched_) < total && added < limit) {
      RETURN_IF_ERROR(fetched_rows->AddOneRow((*request_result_set_)[num_rows_fetched_]));
      ++num_rows_fetched_;
      ++added;
    }
    eos_ = static_cast<size_t>(num_rows_fetched_) == total;
    return Status::OK;
  }

  int num_rows_fetched_from_cache = 0;
  // After RestartFetch the position is 0 and the rows seen before come from the cache. With 100
  // cached rows and max_rows 150, the cache gives 100 and the coordinator path below may add up to
  // 50 more. When the cache alone fills the request, the coordinator is not touched.
  if (result_cache_max_size_ > 0 && result_cache_ != nullptr) {
    int n = max_rows > 0 ? max_rows : static_cast<int>(result_cache_->size());
    num_rows_fetched_from_cache = fetched_rows->AddRows(result_cache_.get(), num_rows_fetched_, n);
    num_rows_fetched_ += num_rows_fetched_from_cache;
    if (max_rows > 0 && num_rows_fetched_from_cache >= max_rows) return Status::OK;
  }

  // No local rows and no coordinator: there is nothing to return, so the stream just ends.
  if (coord_ == nullptr) {
    query_state_ = quendle::QueryState::FINISHED;
    eos_ = true;
    return Status::OK;
  }

  {
    // The wait for first rows may be long and a cancel needs lock_ to interrupt it. The lock is
    // taken back before the status is examined, because the caller expects to hold it on an error
    // return too.
    lock_.unlock();
    Status wait_status = coord_->Wait();
    if (test_hook_for_testing != nullptr) test_hook_for_testing(this, TestPoint::kFetchWaited);
    lock_.lock();
    RETURN_IF_ERROR(wait_status);
  }
  if (query_state_ == quendle::QueryState::EXCEPTION) return query_status_;
  // FINISHED means that rows can be fetched, not that they have been; eos_ marks the end.
  query_state_ = quendle::QueryState::FINISHED;
  // The statement's own wait may have ended the stream while this fetch
  // waited without the lock (an INSERT a client fetches from as it runs):
  // nothing is left to fetch.
  if (eos_) return Status::OK;

  // The batch and the position in it outlive a fetch. With a batch of 1024 rows and max_rows 1000,
  // the first fetch returns 1000 rows and the second the remaining 24; the third asks for a new
  // batch.
  if (current_batch_ == nullptr || current_batch_row_ >= current_batch_->num_rows()) {
    RETURN_IF_ERROR(FetchNextBatch());
  }
  if (current_batch_ == nullptr) return Status::OK;

  int budget = max_rows;
  if (max_rows > 0) {
    DCHECK_LE(num_rows_fetched_from_cache, max_rows);
    budget = max_rows - num_rows_fetched_from_cache;
  }
  int num_rows = current_batch_->num_rows() - current_batch_row_;
  if (budget > 0 && budget < num_rows) num_rows = budget;

  // The output expressions run without the query lock, as the wait for a
  // batch does: one may take long (sleep(), a slow function), and a cancel
  // needs the lock to reach the fragment whose cancellation ends it; status
  // calls and pages need it too. The fetch lock keeps other fetches out,
  // and Done waits for these rows before it closes the expressions.
  Status materialized;
  int added = 0;
  // Set before lock_ is released, so Done either sees the flag and waits, or has already finished
  // before this fetch got the lock.
  materializing_ = true;
  lock_.unlock();
  {
    std::vector<void*> values(output_exprs_.size(), nullptr);
    std::vector<int> scales(output_exprs_.size(), 0);
    ScopedTimer<MonotonicStopWatch> timer(row_materialization_timer_);
    for (; added < num_rows; ++added) {
      GetRowValue(current_batch_row_ + added, &values, &scales);
      materialized = fetched_rows->AddOneRow(values, scales);
      if (!materialized.ok()) break;
    }
  }
  lock_.lock();
  materializing_ = false;
  materialized_cv_.notify_all();
  // The position moves by the rows really added, also when one failed or a cancel came, and does
  // so before the status is checked.
  num_rows_fetched_ += added;
  current_batch_row_ += added;
  RETURN_IF_ERROR(materialized);
  // Cancelled meanwhile: what the expressions gave (a cancelled sleep ends
  // early) is no result; the error is.
  if (query_state_ == quendle::QueryState::EXCEPTION) return query_status_;

  // Keeps the new rows for a later RestartFetch. The cache must hold the result from its first
  // row, so going over the limit drops it whole: with a limit of 1000, 900 cached rows and 200 new
  // ones, the cache goes while this fetch still succeeds.
  if (result_cache_max_size_ > 0 && result_cache_ != nullptr) {
    // Rows that came from the cache stand at the front of fetched_rows and must not be cached
    // twice. The subtraction relies on fetched_rows having been empty when the fetch began.
    const int num_new_rows =
        static_cast<int>(fetched_rows->size()) - num_rows_fetched_from_cache;
    if (static_cast<int64_t>(result_cache_->size()) + num_new_rows > result_cache_max_size_) {
      ClearResultCache();
      return Status::OK;
    }
    const int64_t bytes =
        fetched_rows->BytesSize(num_rows_fetched_from_cache, static_cast<int>(fetched_rows->size()));
    MemTracker* tracker = coord_->query_mem_tracker();
    DCHECK(tracker != nullptr);
    // The bytes are charged to the query's memory before the copy is made. If they do not fit, the
    // fetch fails, and FetchRows records that as the statement's error.
    if (tracker != nullptr && !tracker->TryConsume(bytes)) {
      return coord_->runtime_state() != nullptr
          ? coord_->runtime_state()->SetMemLimitExceeded(tracker, bytes)
          : Status(StatusCode::MEM_LIMIT_EXCEEDED, "Memory limit exceeded");
    }
    int added = result_cache_->AddRows(fetched_rows, num_rows_fetched_from_cache,
                                       static_cast<int>(fetched_rows->size()));
    OrvexdMetrics::RESULTSET_CACHE_TOTAL_NUM_ROWS->Increment(added);
    OrvexdMetrics::RESULTSET_CACHE_TOTAL_BYTES->Increment(bytes);
  }
  return Status::OK;
}

// Called and left with lock_ held, but released around GetNext, which may block until a backend
// sends rows. current_batch_ is written in that gap, which the fetch lock permits, as no other
// fetch can be running. A null batch from GetNext is the end of the stream; one that arrives after
// a cancel is dropped, not served.
Status OrvexServer::QueryExecState::FetchNextBatch() {
  DCHECK(!eos_);
  DCHECK(coord_ != nullptr);
  RuntimeState* state = coord_->runtime_state();
  lock_.unlock();
  Status status = coord_->GetNext(&current_batch_, state);
  lock_.lock();
  RETURN_IF_ERROR(status);
  if (query_state_ == quendle::QueryState::EXCEPTION) {
    current_batch_ = nullptr;
    return query_status_;
  }
  current_batch_row_ = 0;
  eos_ = current_batch_ == nullptr;
  return Status::OK;
}

// Evaluates the output expressions on one row of the current batch, filling the caller's vectors
// in place; scales must be as long as result. It runs without lock_: materializing_ holds off
// Done, and the fetch lock keeps the batch in place.
void OrvexServer::QueryExecState::GetRowValue(int row_idx, std::vector<void*>* result,
                                              std::vector<int>* scales) {
  DCHECK_GE(result->size(), output_exprs_.size());
  TupleRow* row = current_batch_->GetRow(row_idx);
  for (size_t i = 0; i < output_exprs_.size(); ++i) {
    (*result)[i] = output_exprs_[i]->GetValue(row);
    (*scales)[i] = output_exprs_[i]->output_scale();
  }
}

// Moves the position back to the first row without running the query again; the coordinator's
// batch position is left alone, so after the cached rows the fetch goes on where the coordinator
// stood. ClearResultCache leaves result_cache_max_size_ set, which is how the two refusals differ:
// caching was not enabled, or the cache has been dropped.
Status OrvexServer::QueryExecState::RestartFetch() {
  if (result_cache_max_size_ <= 0) {
    return Status(StatusCode::RECOVERABLE_ERROR,
                  "Restarting of fetch requires enabling of query result caching.");
  }
  if (result_cache_ != nullptr) {
    eos_ = false;
    num_rows_fetched_ = 0;
    return Status::OK;
  }
  return Status(StatusCode::RECOVERABLE_ERROR,
                "The query result cache exceeded its limit of " +
                    std::to_string(result_cache_max_size_) +
                    " rows. Restarting the fetch is not possible.");
}

Status OrvexServer::QueryExecState::SetResultCache(QueryResultSet* cache, int64_t max_size) {
  std::lock_guard<std::mutex> l(lock_);
  // Takes ownership before the checks, so the cache is freed on the refusals below as well and the
  // caller must not delete it. A max_size of zero or less is accepted, but the fetch code then
  // ignores the cache.
  std::unique_ptr<QueryResultSet> owned(cache);
  if (result_cache_ != nullptr) return Status("the statement already has a result cache");
  if (max_size > FLAGS_max_result_cache_size) {
    return Status("Requested result-cache size of " + std::to_string(max_size) +
                  " exceeds Orvex's maximum of " + std::to_string(FLAGS_max_result_cache_size) +
                  ".");
  }
  result_cache_ = std::move(owned);
  result_cache_max_size_ = max_size;
  return Status::OK;
}

// Takes the cache's rows and bytes out of the daemon-wide metrics and returns the bytes to the
// query's memory tracker, undoing in one step what the fetches added. The sizes must be read
// before the reset. With no cache it does nothing, so the overflow in a fetch and a later Done can
// both call it.
void OrvexServer::QueryExecState::ClearResultCache() {
  if (result_cache_ == nullptr) return;
  const int64_t total_bytes = result_cache_->BytesSize();
  OrvexdMetrics::RESULTSET_CACHE_TOTAL_NUM_ROWS->Increment(
      -static_cast<int64_t>(result_cache_->size()));
  OrvexdMetrics::RESULTSET_CACHE_TOTAL_BYTES->Increment(-total_bytes);
  if (coord_ != nullptr && coord_->query_mem_tracker() != nullptr) {
    coord_->query_mem_tracker()->Release(total_bytes);
  }
  result_cache_.reset();
}

// Replaces the local rows with one string column. It takes no lock; where a fetch may already be
// waiting, as for CREATE TABLE AS SELECT, the caller holds lock_.
void OrvexServer::QueryExecState::SetResultSet(const std::vector<std::string>& results) {
  request_result_set_.reset(new std::vector<TResultRow>(results.size()));
  for (size_t i = 0; i < results.size(); ++i) {
    (*request_result_set_)[i].colVals.resize(1);
    (*request_result_set_)[i].colVals[0].__set_string_val(results[i]);
  }
}

// The lists are columns and row i is made of col1[i] and col2[i]. Unequal lengths end the process
// through the CHECK, so lists from the planner have to be compared before this call.
void OrvexServer::QueryExecState::SetResultSet(const std::vector<std::string>& col1,
                                               const std::vector<std::string>& col2) {
  CHECK_EQ(col1.size(), col2.size()) << "col1.size() == col2.size()";
  request_result_set_.reset(new std::vector<TResultRow>(col1.size()));
  for (size_t i = 0; i < col1.size(); ++i) {
    (*request_result_set_)[i].colVals.resize(2);
    (*request_result_set_)[i].colVals[0].__set_string_val(col1[i]);
    (*request_result_set_)[i].colVals[1].__set_string_val(col2[i]);
  }
}

// The four-column form, with the same demand for equal lengths.
void OrvexServer::QueryExecState::SetResultSet(const std::vector<std::string>& col1,
                                               const std::vector<std::string>& col2,
                                               const std::vector<std::string>& col3,
                                               const std::vector<std::string>& col4) {
  CHECK_EQ(col1.size(), col2.size()) << "col1.size() == col2.size()";
  CHECK_EQ(col1.size(), col3.size()) << "col1.size() == col3.size()";
  CHECK_EQ(col1.size(), col4.size()) << "col1.size() == col4.size()";
  request_result_set_.reset(new std::vector<TResultRow>(col1.size()));
  for (size_t i = 0; i < col1.size(); ++i) {
    std::vector<TColumnValue>& vals = (*request_result_set_)[i].colVals;
    vals.resize(4);
    vals[0].__set_string_val(col1[i]);
    vals[1].__set_string_val(col2[i]);
    vals[2].__set_string_val(col3[i]);
    vals[3].__set_string_val(col4[i]);
  }
}

// ---------------------------------------------------------------------------
// Catalog operations.

Status OrvexServer::QueryExecState::ProcessCatalogUpdate(const TCatalogUpdateResult& result) {
  // The callback lets the server ask, during its work, whether the statement has failed or been
  // cancelled. It takes lock_, a mutex that cannot be locked twice by one thread, so the callers
  // must not hold lock_ here.
  return parent_server_->ProcessCatalogUpdateResult(
      result, exec_request_.query_options.sync_ddl, [this]() -> Status {
        std::lock_guard<std::mutex> l(lock_);
        if (query_state_ == quendle::QueryState::EXCEPTION && query_status_.ok()) {
          return Status::CANCELLED;
        }
        return query_status_;
      });
}

// Four paths: operations answered inside the daemon, COMPUTE STATS through child queries, CREATE
// TABLE AS SELECT through a catalog call followed by an INSERT, and the remaining changes through
// the catalog call alone. The COMPUTE STATS path returns while its children still run;
// WaitInternal completes it.
Status OrvexServer::QueryExecState::ExecDdlRequest() {
  const TCatalogOpRequest& request = exec_request_.catalog_op_request;
  summary_profile_.AddInfoString("DDL Type", request.op_type == TCatalogOpType::DDL
                                                 ? PrintTDdlType(ddl_type())
                                                 : PrintTCatalogOpType(request.op_type));
  if (request.op_type != TCatalogOpType::DDL &&
      request.op_type != TCatalogOpType::RESET_METADATA) {
    Status status = ExecLocalCatalogOp(request);
    std::lock_guard<std::mutex> l(lock_);
    return UpdateQueryStatus(status);
  }

  if (request.op_type == TCatalogOpType::DDL && ddl_type() == TDdlType::COMPUTE_STATS) {
    const TComputeStatsParams& params = request.ddl_params.compute_stats_params;
    // Cancel reads the list under the query lock; a cancel that came while
    // the statement was planned starts none of them.
    std::lock_guard<std::mutex> l(lock_);
    if (query_state_ == quendle::QueryState::EXCEPTION) {
      return query_status_.ok() ? Status::CANCELLED : query_status_;
    }
    // The table query is child 0 and the optional column query child 1; UpdateTableAndColumnStats
    // relies on these positions. The list must be complete before the thread starts, because
    // ExecChildQueries walks it without a lock.
    child_queries_.push_back(ChildQuery(params.tbl_stats_query, this, parent_server_));
    if (params.__isset.col_stats_query && !params.col_stats_query.empty()) {
      child_queries_.push_back(ChildQuery(params.col_stats_query, this, parent_server_));
    }
    ExecChildQueriesAsync();
    return Status::OK;
  }

  // Kept as a member because SetCreateTableAsSelectResultSet reads the response later, from the
  // wait.
  catalog_op_executor_.reset(new CatalogOpExecutor(exec_env_, frontend_));
  Status status = catalog_op_executor_->Exec(request);
  {
    std::lock_guard<std::mutex> l(lock_);
    RETURN_IF_ERROR(UpdateQueryStatus(status));
  }

  if (request.op_type == TCatalogOpType::DDL &&
      ddl_type() == TDdlType::CREATE_TABLE_AS_SELECT) {
    const TDdlExecResponse* response = catalog_op_executor_->ddl_exec_response();
    if (response->__isset.new_table_created && response->new_table_created) {
      // The INSERT's own catalog update makes the new table and its files
      // known.
      return ExecQueryOrDmlRequest(exec_request_.query_exec_request);
    }
    if (!request.ddl_params.create_table_params.if_not_exists) {
      // corvane says it created nothing although the statement had no IF
      // NOT EXISTS: writing into a table this statement did not make is
      // refused.
      const TTableName& name = request.ddl_params.create_table_params.table_name;
      std::lock_guard<std::mutex> l(lock_);
      return UpdateQueryStatus(Status(
          "CREATE TABLE AS SELECT: the catalog service did not create table " + name.db_name +
          "." + name.table_name + "; nothing was inserted"));
    }
    // IF NOT EXISTS found the table in place: a success without a coordinator, which later reports
    // "Inserted 0 row(s)".
    return Status::OK;
  }

  // lock_ is taken after this call, not before it, because the update's callback locks it itself.
  status = ProcessCatalogUpdate(*catalog_op_executor_->update_catalog_result());
  std::lock_guard<std::mutex> l(lock_);
  return UpdateQueryStatus(status);
}

// Answers the operation here and leaves the rows in request_result_set_ for the fetches. A null
// pattern tells the frontend that the statement had no filter. Errors are returned and not
// recorded; ExecDdlRequest records them under lock_.
Status OrvexServer::QueryExecState::ExecLocalCatalogOp(const TCatalogOpRequest& catalog_op) {
  const TSessionState* session = &query_ctx_.session;
  switch (catalog_op.op_type) {
    case TCatalogOpType::SHOW_TABLES: {
      const TShowTablesParams& params = catalog_op.show_tables_params;
      const std::string* pattern = params.__isset.show_pattern ? &params.show_pattern : nullptr;
      TGetTablesResult table_names;
      RETURN_IF_ERROR(frontend_->GetTableNames(params.db, pattern, session, &table_names));
      SetResultSet(table_names.tables);
      return Status::OK;
    }
    case TCatalogOpType::SHOW_DBS: {
      const TShowDbsParams& params = catalog_op.show_dbs_params;
      const std::string* pattern = params.__isset.show_pattern ? &params.show_pattern : nullptr;
      TGetDbsResult db_names;
      RETURN_IF_ERROR(frontend_->GetDbNames(pattern, session, &db_names));
      SetResultSet(db_names.dbs);
      return Status::OK;
    }
    case TCatalogOpType::SHOW_STATS: {
      TResultSet response;
      RETURN_IF_ERROR(frontend_->GetStats(catalog_op.show_stats_params, &response));
      // The columns of the statistics come with the answer, so the metadata is replaced together
      // with the rows.
      result_metadata_ = response.schema;
      request_result_set_.reset(new std::vector<TResultRow>(std::move(response.rows)));
      return Status::OK;
    }
    case TCatalogOpType::USE: {
      // The database belongs to the session, which other statements share, so its own lock guards
      // the change and not this statement's.
      std::lock_guard<std::mutex> l(session_->lock);
      session_->database = catalog_op.use_db_params.db;
      return Status::OK;
    }
    case TCatalogOpType::DESCRIBE: {
      TDescribeTableResult response;
      RETURN_IF_ERROR(frontend_->DescribeTable(catalog_op.describe_table_params, &response));
      request_result_set_.reset(new std::vector<TResultRow>(std::move(response.results)));
      return Status::OK;
    }
    case TCatalogOpType::SHOW_FUNCTIONS: {
      const TShowFunctionsParams& params = catalog_op.show_fns_params;
      const std::string* pattern = params.__isset.show_pattern ? &params.show_pattern : nullptr;
      TGetFunctionsResult functions;
      RETURN_IF_ERROR(
          frontend_->GetFunctions(params.type, params.db, pattern, session, &functions));
      // A mismatch becomes this statement's error here; passed on to SetResultSet, it would trip
      // the CHECK and take the daemon down.
      if (functions.fn_ret_types.size() != functions.fn_signatures.size()) {
        return Status(StatusCode::INTERNAL_ERROR,
                      "The planner answered " + std::to_string(functions.fn_ret_types.size()) +
                          " return types for " + std::to_string(functions.fn_signatures.size()) +
                          " functions");
      }
      SetResultSet(functions.fn_ret_types, functions.fn_signatures);
      return Status::OK;
    }
    case TCatalogOpType::SHOW_CREATE_TABLE: {
      std::string response;
      RETURN_IF_ERROR(frontend_->ShowCreateTable(catalog_op.show_create_table_params, &response));
      SetResultSet(std::vector<std::string>(1, response));
      return Status::OK;
    }
    case TCatalogOpType::SHOW_DATA_SRCS: {
      const TShowDataSrcsParams& params = catalog_op.show_data_srcs_params;
      const std::string* pattern = params.__isset.show_pattern ? &params.show_pattern : nullptr;
      TGetDataSrcsResult result;
      RETURN_IF_ERROR(frontend_->GetDataSrcMetadata(pattern, &result));
      const size_t n = result.data_src_names.size();
      // As for functions, unequal lists must be caught before SetResultSet checks them.
      if (result.locations.size() != n || result.class_names.size() != n ||
          result.api_versions.size() != n) {
        return Status(StatusCode::INTERNAL_ERROR,
                      "The planner answered data sources of unequal lists");
      }
      SetResultSet(result.data_src_names, result.locations, result.class_names,
                   result.api_versions);
      return Status::OK;
    }
    default:
      return Status("Unexpected TCatalogOpType: " + std::to_string(catalog_op.op_type));
  }
}

// LOAD DATA has two parts: the frontend loads the data, then the catalog refreshes the table. The
// summary row is stored in between, but if the refresh fails the statement is in EXCEPTION and
// fetches return the error instead. What LoadData did is not undone in that case.
Status OrvexServer::QueryExecState::ExecLoadRequest() {
  TLoadDataResp response;
  Status status = frontend_->LoadData(exec_request_.load_data_request, &response);
  {
    std::lock_guard<std::mutex> l(lock_);
    RETURN_IF_ERROR(UpdateQueryStatus(status));
  }
  request_result_set_.reset(new std::vector<TResultRow>(1, response.load_summary));

  // The moved files become the table's through a refresh in corvane.
  TCatalogOpRequest reset_req;
  reset_req.__set_op_type(TCatalogOpType::RESET_METADATA);
  // The nested struct is filled in place, so its presence flag has to be set by hand; Thrift does
  // not send an optional field whose flag is unset.
  reset_req.__isset.reset_metadata_params = true;
  reset_req.reset_metadata_params.__set_is_refresh(true);
  reset_req.reset_metadata_params.__set_table_name(exec_request_.load_data_request.table_name);
  catalog_op_executor_.reset(new CatalogOpExecutor(exec_env_, frontend_));
  status = catalog_op_executor_->Exec(reset_req);
  {
    std::lock_guard<std::mutex> l(lock_);
    RETURN_IF_ERROR(UpdateQueryStatus(status));
  }
  status = ProcessCatalogUpdate(*catalog_op_executor_->update_catalog_result());
  std::lock_guard<std::mutex> l(lock_);
  return UpdateQueryStatus(status);
}

// Builds the one-row answer from the rows appended per partition: partitions with 3 and 4 new rows
// give "Inserted 7 row(s)". It must run after the coordinator's wait, when those counts are final.
// If the table was not created by this statement, the sum stays 0.
void OrvexServer::QueryExecState::SetCreateTableAsSelectResultSet() {
  int64_t total_num_rows_inserted = 0;
  const TDdlExecResponse* response =
      catalog_op_executor_ == nullptr ? nullptr : catalog_op_executor_->ddl_exec_response();
  if (response != nullptr && response->__isset.new_table_created &&
      response->new_table_created && coord_ != nullptr) {
    for (const auto& entry : coord_->per_partition_status()) {
      total_num_rows_inserted += entry.second.num_appended_rows;
    }
  }
  const std::string summary = "Inserted " + std::to_string(total_num_rows_inserted) + " row(s)";
  VLOG(1) << summary;
  // A client's fetch may already be waiting for the rows.
  std::lock_guard<std::mutex> l(lock_);
  SetResultSet(std::vector<std::string>(1, summary));
}

// Sends the children's results to the catalog service as the table's new statistics.
// WaitForChildQueries has joined their thread by now, so their schemas and rows are read without a
// lock.
Status OrvexServer::QueryExecState::UpdateTableAndColumnStats() {
  if (child_queries_.empty() || child_queries_.size() > 2) {
    return Status(StatusCode::INTERNAL_ERROR,
                  "COMPUTE STATS ran " + std::to_string(child_queries_.size()) +
                      " statistics queries");
  }
  catalog_op_executor_.reset(new CatalogOpExecutor(exec_env_, frontend_));
  const apache::hive::service::cli::thrift::TTableSchema no_schema;
  const apache::hive::service::cli::thrift::TRowSet no_rows;
  // One child means that column statistics were not requested; the empty schema and rows above are
  // then passed in their place.
  const bool has_col_stats = child_queries_.size() == 2;
  Status status = catalog_op_executor_->ExecComputeStats(
      exec_request_.catalog_op_request.ddl_params.compute_stats_params,
      child_queries_[0].result_schema(), child_queries_[0].result_data(),
      has_col_stats ? child_queries_[1].result_schema() : no_schema,
      has_col_stats ? child_queries_[1].result_data() : no_rows);
  {
    std::lock_guard<std::mutex> l(lock_);
    RETURN_IF_ERROR(UpdateQueryStatus(status));
  }
  RETURN_IF_ERROR(ProcessCatalogUpdate(*catalog_op_executor_->update_catalog_result()));
  const TDdlExecResponse* response = catalog_op_executor_->ddl_exec_response();
  if (response != nullptr && response->__isset.result_set) {
    std::lock_guard<std::mutex> l(lock_);
    result_metadata_ = response->result_set.schema;
    request_result_set_.reset(new std::vector<TResultRow>(response->result_set.rows));
  }
  query_events_->MarkEvent("Metastore update finished");
  return Status::OK;
}

// ---------------------------------------------------------------------------
// Child queries.

void OrvexServer::QueryExecState::ExecChildQueriesAsync() {
  // A statement starts its children once; a second start would replace a thread that nobody has
  // joined. The thread uses this object through a plain pointer, which is why Done and the
  // destructor join it.
  CHECK(child_queries_thread_ == nullptr) << "Check failed: child_queries_thread_.get() == __null";
  Status started = Thread::Create("query-exec-state", "async child queries",
                                  [this] { ExecChildQueries(); }, &child_queries_thread_);
  // Without a thread the child queries fail with the reason, as a child
  // query that failed would.
  if (!started.ok()) child_queries_status_ = started;
}

// Runs the children one after another and stops at the first failure: if the table query fails,
// the column query does not start. The status is written without a lock and must not be read
// elsewhere until the thread has been joined.
void OrvexServer::QueryExecState::ExecChildQueries() {
  for (size_t i = 0; i < child_queries_.size() && child_queries_status_.ok(); ++i) {
    child_queries_status_ = child_queries_[i].ExecAndFetch();
  }
}

// Blocks until the children are done and turns their failure into the statement's. lock_ is not
// held during the join, so a cancel can still reach the children and shorten the wait.
Status OrvexServer::QueryExecState::WaitForChildQueries() {
  if (child_queries_thread_ != nullptr) {
    child_queries_thread_->Join();
  } else if (child_queries_status_.ok()) {
    // No child queries (a thread that could not start left its error).
    return Status::OK;
  }
  {
    std::lock_guard<std::mutex> l(lock_);
    // The parent's own error (its cancellation) comes first.
    if (query_state_ == quendle::QueryState::EXCEPTION) {
      return query_status_.ok() ? Status::CANCELLED : query_status_;
    }
    RETURN_IF_ERROR(UpdateQueryStatus(child_queries_status_));
  }
  query_events_->MarkEvent("Child queries finished");
  return Status::OK;
}

}  // namespace orvex
