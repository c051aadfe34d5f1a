// Copyright (c) the Orvex developers.
//
// The Quendle front-end of the query server with its OrvexService calls. A
// Quendle session is its connection: every call takes the session of the
// calling connection, and every failure reaches the client as a
// QuendleException with a SQLSTATE.
//
// Handles carry a query id as the pages show it, so with client
// authentication a handle is served only to a connection authenticated as
// the user of the connection that registered its query; any other
// connection gets exactly the unknown-query answer. Without client
// authentication whoever holds the text may use it: that is how a client
// cancels, from a second connection, a statement its first connection waits
// on (a connection is served by one worker at a time).

#include <algorithm>
#include <mutex>
#include <sstream>

#include <gflags/gflags.h>
#include <thrift/protocol/TDebugProtocol.h>
#include <glog/logging.h>

#include "generated/Frontend_types.h"
#include "runtime/coordinator.h"
#include "runtime/types.h"
#include "service/frontend.h"
#include "service/query-exec-state.h"
#include "service/query-options.h"
#include "service/query-result-set.h"
#include "util/debug-util.h"
#include "util/time.h"

DECLARE_int32(max_local_rows_per_fetch);

namespace orvex {

namespace {

const char* const INVALID_QUERY_HANDLE = "Invalid query handle";

// The authenticated user of the calling connection; empty without client
// authentication or off a serving connection.
std::string ConnectionUser() {
  const ThriftServer::ConnectionContext* context = ThriftServer::GetThreadConnectionContext();
  return context == nullptr ? std::string() : context->username;
}

// "unknown query id" lines from get_log: any client text makes one, so at
// most one a second reaches the ERROR log, with the count left out before.
class UnknownIdLogThrottle {
 public:
  void Log(const TUniqueId& id) {
    int64_t suppressed;
    {
      std::lock_guard<std::mutex> l(lock_);
      int64_t now = MonotonicMillis();
      if (logged_once_ && now - last_ms_ < 1000) {
        ++suppressed_;
        return;
      }
      logged_once_ = true;
      last_ms_ = now;
      suppressed = suppressed_;
      suppressed_ = 0;
    }
    if (suppressed > 0) {
      LOG(ERROR) << "unknown query id: " << PrintId(id) << " (" << suppressed
                 << " more such lines suppressed)";
    } else {
      LOG(ERROR) << "unknown query id: " << PrintId(id);
    }
  }

 private:
  std::mutex lock_;
  bool logged_once_ = false;
  int64_t last_ms_ = 0;
  int64_t suppressed_ = 0;
};

UnknownIdLogThrottle unknown_id_log;

}  // namespace

// ---------------------------------------------------------------------------
// Shared steps.

void OrvexServer::RaiseQuendleException(const std::string& message, const char* sql_state) {
  quendle::QuendleException e;
  e.__set_message(message);
  e.__set_errorCode(0);
  e.__set_SQLState(sql_state);
  throw e;
}

void OrvexServer::TUniqueIdToQueryHandle(const TUniqueId& query_id,
                                         quendle::QueryHandle* handle) {
  const std::string id = PrintId(query_id);
  handle->__set_id(id);
  handle->__set_log_context(id);
}

void OrvexServer::QueryHandleToTUniqueId(const quendle::QueryHandle& handle,
                                         TUniqueId* query_id) {
  // A text that does not read whole names no query; a half read would
  // name whatever its first part happens to give.
  if (!ParseId(handle.id, query_id)) {
    query_id->hi = 0;
    query_id->lo = 0;
  }
}

bool OrvexServer::QuendleCallerMayUse(const std::string& connected_user) {
  const std::string user = ConnectionUser();
  return user.empty() || user == connected_user;
}

std::shared_ptr<OrvexServer::QueryExecState> OrvexServer::GetQuendleQuery(
    const TUniqueId& query_id) {
  std::shared_ptr<QueryExecState> state = GetQueryExecState(query_id, false);
  if (state != nullptr && !QuendleCallerMayUse(state->connected_user())) return nullptr;
  return state;
}

void OrvexServer::TakeQuendleSession(ScopedSessionState* scoped,
                                     std::shared_ptr<SessionState>* session) {
  Status status = scoped->WithSession(ThriftServer::GetThreadConnectionId(), session);
  if (!status.ok()) RaiseQuendleException(status.GetErrorMsg(), SQLSTATE_GENERAL_ERROR);
}

Status OrvexServer::QueryToTQueryContext(const quendle::Query& query, TQueryCtx* query_ctx) {
  query_ctx->request.query_options = default_query_options_;
  query_ctx->request.stmt = query.query;
  VLOG(1) << "query: Query(query=" << LogText(query.query) << ", hadoop_user="
          << LogText(query.hadoop_user) << ", configuration entries="
          << query.configuration.size() << ")";
  const TUniqueId& session_id = ThriftServer::GetThreadConnectionId();
  std::shared_ptr<SessionState> session;
  RETURN_IF_ERROR(GetSessionState(session_id, &session));
  {
    std::lock_guard<std::mutex> l(session->lock);
    // Without client authentication the first query names the session's
    // user (a claim, not a login); an authenticated connection keeps its
    // own whatever the query says.
    if (session->connected_user.empty()) {
      // Cut at the first NUL by anything that reads C strings (the planner,
      // directory look-ups), such a name would be another user's there.
      if (query.hadoop_user.find('\0') != std::string::npos) {
        return Status("Invalid user name: it contains a NUL byte.");
      }
      session->connected_user = query.hadoop_user;
    }
  }
  session->ToThrift(session_id, &query_ctx->session);
  if (query.__isset.configuration || !query.configuration.empty()) {
    for (const std::string& entry : query.configuration) {
      RETURN_IF_ERROR(ParseQueryOptions(entry, &query_ctx->request.query_options));
    }
    VLOG(1) << "TClientRequest.queryOptions: "
            << LogText(apache::thrift::ThriftDebugString(query_ctx->request.query_options));
  }
  return Status::OK;
}

// ---------------------------------------------------------------------------
// QuendleService.

std::shared_ptr<OrvexServer::QueryExecState> OrvexServer::StartQuendleQuery(
    const quendle::Query& query) {
  ScopedSessionState scoped(this);
  std::shared_ptr<SessionState> session;
  TakeQuendleSession(&scoped, &session);
  TQueryCtx query_ctx;
  Status status = QueryToTQueryContext(query, &query_ctx);
  if (!status.ok()) RaiseQuendleException(status.GetErrorMsg(), SQLSTATE_GENERAL_ERROR);
  std::shared_ptr<QueryExecState> exec_state;
  status = Execute(&query_ctx, session, &exec_state);
  if (!status.ok()) {
    RaiseQuendleException(status.GetErrorMsg(), SQLSTATE_SYNTAX_ERROR_OR_ACCESS_VIOLATION);
  }
  exec_state->UpdateQueryState(quendle::QueryState::RUNNING);
  return exec_state;
}

void OrvexServer::query(quendle::QueryHandle& handle, const quendle::Query& query) {
  VLOG(1) << "query(): query=" << LogText(query.query);
  // In use for the whole call, as in every call.
  ScopedSessionState scoped(this);
  TakeQuendleSession(&scoped, nullptr);
  std::shared_ptr<QueryExecState> exec_state = StartQuendleQuery(query);
  Status status;
  TUniqueIdToQueryHandle(exec_state->query_id(), &handle);
  StartWait(exec_state);
  {
    std::lock_guard<std::mutex> l(*exec_state->lock());
    status = exec_state->query_status();
  }
  if (!status.ok()) RaiseQuendleException(status.GetErrorMsg(), SQLSTATE_GENERAL_ERROR);
}

void OrvexServer::executeAndWait(quendle::QueryHandle& handle, const quendle::Query& query,
                                 const std::string& client_ctx) {
  VLOG(1) << "executeAndWait(): query=" << LogText(query.query);
  // In use for the whole call, the wait included.
  ScopedSessionState scoped(this);
  TakeQuendleSession(&scoped, nullptr);
  std::shared_ptr<QueryExecState> exec_state = StartQuendleQuery(query);
  Status status;
  // The wait thread's body, in this thread. A cancel from another
  // connection meanwhile is the statement's error too: the client must
  // not get a handle to a result cut short.
  Wait(exec_state);
  {
    std::lock_guard<std::mutex> l(*exec_state->lock());
    status = exec_state->query_status();
  }
  if (!status.ok()) {
    UnregisterQuery(exec_state->query_id(), &status);
    RaiseQuendleException(status.GetErrorMsg(), SQLSTATE_GENERAL_ERROR);
  }
  exec_state->UpdateQueryState(quendle::QueryState::FINISHED);
  TUniqueIdToQueryHandle(exec_state->query_id(), &handle);
  if (!client_ctx.empty()) handle.__set_log_context(client_ctx);
}

void OrvexServer::explain(quendle::QueryExplanation& explanation, const quendle::Query& query) {
  ScopedSessionState scoped(this);
  TakeQuendleSession(&scoped, nullptr);
  TQueryCtx query_ctx;
  Status status = QueryToTQueryContext(query, &query_ctx);
  if (!status.ok()) RaiseQuendleException(status.GetErrorMsg(), SQLSTATE_GENERAL_ERROR);
  status = exec_env_->frontend()->GetExplainPlan(query_ctx, &explanation.textual);
  if (!status.ok()) {
    RaiseQuendleException(status.GetErrorMsg(), SQLSTATE_SYNTAX_ERROR_OR_ACCESS_VIOLATION);
  }
  explanation.__isset.textual = true;
  VLOG(1) << "explain():\nstmt=" << LogText(query.query) << "\nplan: "
          << LogText(explanation.textual);
}

Status OrvexServer::FetchInternal(const TUniqueId& query_id, bool start_over, int32_t fetch_size,
                                  quendle::Results* query_results) {
  DCHECK(!start_over);
  std::shared_ptr<QueryExecState> exec_state = GetQuendleQuery(query_id);
  if (exec_state == nullptr) return Status(INVALID_QUERY_HANDLE, true);
  std::lock_guard<std::mutex> fetch_lock(*exec_state->fetch_rows_lock());
  std::lock_guard<std::mutex> l(*exec_state->lock());
  if (exec_state->num_rows_fetched() == 0) {
    exec_state->query_events()->MarkEvent("First row fetched");
  }
  if (exec_state->query_state() == quendle::QueryState::EXCEPTION) {
    return exec_state->query_status();
  }
  const TResultSetMetadata* metadata = exec_state->result_metadata();
  query_results->columns.clear();
  for (const TColumn& column : metadata->columns) {
    query_results->columns.push_back(TypeToOdbcString(ColumnType(column.columnType).type));
  }
  query_results->__isset.columns = true;
  query_results->__set_ready(true);
  query_results->__set_start_row(exec_state->num_rows_fetched());
  query_results->data.clear();
  Status status;
  if (!exec_state->eos()) {
    AsciiQueryResultSet result_set(*metadata, &query_results->data);
    status = exec_state->FetchRows(fetch_size, &result_set);
  }
  query_results->__set_has_more(!exec_state->eos());
  query_results->__isset.data = true;
  return status;
}

void OrvexServer::fetch(quendle::Results& query_results, const quendle::QueryHandle& handle,
                        bool start_over, int32_t fetch_size) {
  ScopedSessionState scoped(this);
  TakeQuendleSession(&scoped, nullptr);
  if (start_over) {
    RaiseQuendleException("Does not support start over",
                          SQLSTATE_OPTIONAL_FEATURE_NOT_IMPLEMENTED);
  }
  TUniqueId query_id;
  QueryHandleToTUniqueId(handle, &query_id);
  VLOG(3) << "fetch(): query_id=" << PrintId(query_id) << " fetch_size=" << fetch_size;
  // Another user's statement is not this connection's to end.
  if (GetQuendleQuery(query_id) == nullptr) {
    RaiseQuendleException(INVALID_QUERY_HANDLE, SQLSTATE_GENERAL_ERROR);
  }
  // None (0 or less) or more than the server's per-call maximum fetches up
  // to that maximum.
  if (FLAGS_max_local_rows_per_fetch > 0 &&
      (fetch_size <= 0 || fetch_size > FLAGS_max_local_rows_per_fetch)) {
    fetch_size = FLAGS_max_local_rows_per_fetch;
  }
  Status status = FetchInternal(query_id, false, fetch_size, &query_results);
  VLOG(3) << "fetch result: #results=" << query_results.data.size()
          << " has_more=" << (query_results.has_more ? "true" : "false");
  if (!status.ok()) {
    // The rows can no longer be trusted complete.
    UnregisterQuery(query_id, &status);
    RaiseQuendleException(status.GetErrorMsg(), SQLSTATE_GENERAL_ERROR);
  }
}

quendle::QueryState::type OrvexServer::get_state(const quendle::QueryHandle& handle) {
  ScopedSessionState scoped(this);
  TakeQuendleSession(&scoped, nullptr);
  TUniqueId query_id;
  QueryHandleToTUniqueId(handle, &query_id);
  VLOG(3) << "get_state(): query_id=" << PrintId(query_id);
  std::shared_ptr<QueryExecState> exec_state = GetQuendleQuery(query_id);
  if (exec_state == nullptr) {
    VLOG(1) << "OrvexServer::get_state invalid handle";
    // Not declared by the call: the client sees the library's text.
    RaiseQuendleException(INVALID_QUERY_HANDLE, SQLSTATE_GENERAL_ERROR);
  }
  return exec_state->query_state();
}

void OrvexServer::get_results_metadata(quendle::ResultsMetadata& results_metadata,
                                       const quendle::QueryHandle& handle) {
  ScopedSessionState scoped(this);
  TakeQuendleSession(&scoped, nullptr);
  TUniqueId query_id;
  QueryHandleToTUniqueId(handle, &query_id);
  VLOG(1) << "get_results_metadata(): query_id=" << PrintId(query_id);
  std::shared_ptr<QueryExecState> exec_state = GetQuendleQuery(query_id);
  if (exec_state == nullptr) RaiseQuendleException(INVALID_QUERY_HANDLE, SQLSTATE_GENERAL_ERROR);
  {
    std::lock_guard<std::mutex> l(*exec_state->lock());
    const TResultSetMetadata* metadata = exec_state->result_metadata();
    results_metadata.__isset.schema = true;
    results_metadata.schema.__isset.fieldSchemas = true;
    for (const TColumn& column : metadata->columns) {
      Apache::Hadoop::Hive::FieldSchema field;
      field.__set_name(column.columnName);
      field.__set_type(TypeToOdbcString(ColumnType(column.columnType).type));
      results_metadata.schema.fieldSchemas.push_back(field);
    }
  }
  results_metadata.__set_delim("\t");
}

void OrvexServer::echo(std::string& echo_string, const std::string& input) {
  ScopedSessionState scoped(this);
  TakeQuendleSession(&scoped, nullptr);
  echo_string = input;
}

void OrvexServer::dump_config(std::string& config) {
  ScopedSessionState scoped(this);
  TakeQuendleSession(&scoped, nullptr);
  config = "";
}

void OrvexServer::get_log(std::string& log, const std::string& context) {
  ScopedSessionState scoped(this);
  TakeQuendleSession(&scoped, nullptr);
  quendle::QueryHandle handle;
  handle.id = context;
  TUniqueId query_id;
  QueryHandleToTUniqueId(handle, &query_id);
  std::shared_ptr<QueryExecState> exec_state = GetQuendleQuery(query_id);
  if (exec_state == nullptr) {
    unknown_id_log.Log(query_id);
    log = "";
    return;
  }
  Status status;
  Coordinator* coord;
  {
    std::lock_guard<std::mutex> l(*exec_state->lock());
    status = exec_state->query_status();
    coord = exec_state->coord();
  }
  std::stringstream out;
  if (!status.ok()) out << status.GetErrorMsg() << "\n";
  const std::vector<std::string>& warnings = exec_state->GetAnalysisWarnings();
  for (size_t i = 0; i < warnings.size(); ++i) {
    if (i > 0) out << "\n";
    out << warnings[i];
  }
  if (coord != nullptr) {
    if (!status.ok()) out << "\n\n";
    out << coord->GetErrorLog();
  }
  log = out.str();
}

void OrvexServer::get_default_configuration(std::vector<quendle::ConfigVariable>& configurations,
                                            bool /* include_hadoop */) {
  ScopedSessionState scoped(this);
  TakeQuendleSession(&scoped, nullptr);
  configurations = default_configs_;
}

void OrvexServer::close(const quendle::QueryHandle& handle) {
  ScopedSessionState scoped(this);
  TakeQuendleSession(&scoped, nullptr);
  TUniqueId query_id;
  QueryHandleToTUniqueId(handle, &query_id);
  VLOG(1) << "close(): query_id=" << PrintId(query_id);
  if (GetQuendleQuery(query_id) == nullptr || !UnregisterQuery(query_id)) {
    RaiseQuendleException(INVALID_QUERY_HANDLE, SQLSTATE_GENERAL_ERROR);
  }
}

void OrvexServer::clean(const std::string& /* log_context */) {}

// ---------------------------------------------------------------------------
// OrvexService.

void OrvexServer::Cancel(TStatus& tstatus, const quendle::QueryHandle& handle) {
  ScopedSessionState scoped(this);
  TakeQuendleSession(&scoped, nullptr);
  TUniqueId query_id;
  QueryHandleToTUniqueId(handle, &query_id);
  // Another user's statement answers as an unknown one does.
  Status status = GetQuendleQuery(query_id) == nullptr
      ? Status("Invalid or unknown query handle")
      : CancelInternal(query_id, nullptr);
  if (!status.ok()) RaiseQuendleException(status.GetErrorMsg(), SQLSTATE_GENERAL_ERROR);
  tstatus.__set_status_code(TStatusCode::OK);
}

void OrvexServer::ResetCatalog(TStatus& status) { Status::DEPRECATED_RPC.ToThrift(&status); }

void OrvexServer::ResetTable(TStatus& status, const TResetTableReq& /* request */) {
  Status::DEPRECATED_RPC.ToThrift(&status);
}

void OrvexServer::GetRuntimeProfile(std::string& profile_output,
                                    const quendle::QueryHandle& handle) {
  ScopedSessionState scoped(this);
  TakeQuendleSession(&scoped, nullptr);
  TUniqueId query_id;
  QueryHandleToTUniqueId(handle, &query_id);
  VLOG(2) << "GetRuntimeProfile(): query_id=" << PrintId(query_id);
  std::stringstream ss;
  const std::string user = ConnectionUser();
  Status status = GetRuntimeProfileStr(query_id, false, &ss, user.empty() ? nullptr : &user);
  if (!status.ok()) {
    ss << "GetRuntimeProfile error: " << status.GetErrorMsg();
    RaiseQuendleException(ss.str(), SQLSTATE_GENERAL_ERROR);
  }
  profile_output = ss.str();
}

Status OrvexServer::CloseInsertInternal(const TUniqueId& query_id,
                                        TInsertResult* insert_result) {
  Status query_status;
  {
    std::shared_ptr<QueryExecState> exec_state = GetQuendleQuery(query_id);
    if (exec_state == nullptr) return Status(INVALID_QUERY_HANDLE, true);
    std::lock_guard<std::mutex> l(*exec_state->lock());
    query_status = exec_state->query_status();
    if (query_status.ok() && exec_state->coord() != nullptr) {
      for (const auto& partition : exec_state->coord()->per_partition_status()) {
        insert_result->rows_appended[partition.first] = partition.second.num_appended_rows;
      }
    }
  }
  if (!UnregisterQuery(query_id)) {
    return Status("Failed to unregister query ID '" + apache::thrift::ThriftDebugString(query_id) +
                  "'");
  }
  return query_status;
}

void OrvexServer::CloseInsert(TInsertResult& insert_result, const quendle::QueryHandle& handle) {
  ScopedSessionState scoped(this);
  TakeQuendleSession(&scoped, nullptr);
  TUniqueId query_id;
  QueryHandleToTUniqueId(handle, &query_id);
  VLOG(1) << "CloseInsert(): query_id=" << PrintId(query_id);
  Status status = CloseInsertInternal(query_id, &insert_result);
  if (!status.ok()) RaiseQuendleException(status.GetErrorMsg(), SQLSTATE_GENERAL_ERROR);
}

void OrvexServer::PingOrvexService(TPingOrvexServiceResp& return_val) {
  ScopedSessionState scoped(this);
  TakeQuendleSession(&scoped, nullptr);
  VLOG(2) << "PingOrvexService()";
  return_val.__set_version(GetVersionString(true));
  VLOG(2) << "PingOrvexService(): return_val=" << apache::thrift::ThriftDebugString(return_val);
}

void OrvexServer::GetExecSummary(TExecSummary& result, const quendle::QueryHandle& handle) {
  ScopedSessionState scoped(this);
  TakeQuendleSession(&scoped, nullptr);
  TUniqueId query_id;
  QueryHandleToTUniqueId(handle, &query_id);
  VLOG(2) << "GetExecSummary(): query_id=" << PrintId(query_id);
  const std::string user = ConnectionUser();
  Status status = GetExecSummary(query_id, &result, user.empty() ? nullptr : &user);
  if (!status.ok()) RaiseQuendleException(status.GetErrorMsg(), SQLSTATE_GENERAL_ERROR);
}

}  // namespace orvex
