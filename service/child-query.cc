// Copyright (c) the Orvex developers.

#include "service/child-query.h"

#include <map>
#include <sstream>

#include <glog/logging.h>

#include "service/query-exec-state.h"
#include "service/query-options.h"
#include "util/debug-util.h"

namespace orvex {

namespace hs2 = apache::hive::service::cli::thrift;

namespace {

// Whether the option carries a value in 'o'. Options with an IDL default
// count as set from construction; the child then runs with that same value.
bool OptionIsSet(const TQueryOptions& o, int option) {
  switch (option) {
    case TOrvexQueryOptions::ABORT_ON_DEFAULT_LIMIT_EXCEEDED:
      return o.__isset.abort_on_default_limit_exceeded;
    case TOrvexQueryOptions::ABORT_ON_ERROR: return o.__isset.abort_on_error;
    case TOrvexQueryOptions::ALLOW_UNSUPPORTED_FORMATS: return o.__isset.allow_unsupported_formats;
    case TOrvexQueryOptions::BATCH_SIZE: return o.__isset.batch_size;
    case TOrvexQueryOptions::DEFAULT_ORDER_BY_LIMIT: return o.__isset.default_order_by_limit;
    case TOrvexQueryOptions::DISABLE_CACHED_READS: return o.__isset.disable_cached_reads;
    case TOrvexQueryOptions::DISABLE_OUTERMOST_TOPN: return o.__isset.disable_outermost_topn;
    case TOrvexQueryOptions::DISABLE_CODEGEN: return o.__isset.disable_codegen;
    case TOrvexQueryOptions::EXPLAIN_LEVEL: return o.__isset.explain_level;
    case TOrvexQueryOptions::HBASE_CACHE_BLOCKS: return o.__isset.hbase_cache_blocks;
    case TOrvexQueryOptions::HBASE_CACHING: return o.__isset.hbase_caching;
    case TOrvexQueryOptions::MAX_ERRORS: return o.__isset.max_errors;
    case TOrvexQueryOptions::MAX_IO_BUFFERS: return o.__isset.max_io_buffers;
    case TOrvexQueryOptions::MAX_SCAN_RANGE_LENGTH: return o.__isset.max_scan_range_length;
    case TOrvexQueryOptions::MEM_LIMIT: return o.__isset.mem_limit;
    case TOrvexQueryOptions::NUM_NODES: return o.__isset.num_nodes;
    case TOrvexQueryOptions::NUM_SCANNER_THREADS: return o.__isset.num_scanner_threads;
    case TOrvexQueryOptions::PARQUET_COMPRESSION_CODEC: return o.__isset.parquet_compression_codec;
    case TOrvexQueryOptions::PARQUET_FILE_SIZE: return o.__isset.parquet_file_size;
    case TOrvexQueryOptions::REQUEST_POOL: return o.__isset.request_pool;
    case TOrvexQueryOptions::RESERVATION_REQUEST_TIMEOUT:
      return o.__isset.reservation_request_timeout;
    case TOrvexQueryOptions::SYNC_DDL: return o.__isset.sync_ddl;
    case TOrvexQueryOptions::V_CPU_CORES: return o.__isset.v_cpu_cores;
    // A debug action of the parent must not fire inside its children.
    default: return false;
  }
}

Status FromHs2Status(const hs2::TStatus& status) {
  if (status.statusCode == hs2::TStatusCode::SUCCESS_STATUS ||
      status.statusCode == hs2::TStatusCode::SUCCESS_WITH_INFO_STATUS) {
    return Status::OK;
  }
  return Status(status.errorMessage);
}

}  // namespace

ChildQuery::ChildQuery(const std::string& query, OrvexServer::QueryExecState* parent_exec_state,
                       OrvexServer* parent_server)
  : query_(query), parent_exec_state_(parent_exec_state), parent_server_(parent_server) {
  CHECK(!query_.empty()) << "Check failed: !query_.empty()";
  CHECK(parent_exec_state_ != nullptr) << "Check failed: parent_exec_state_ != __null";
  CHECK(parent_server_ != nullptr) << "Check failed: parent_server_ != __null";
}

ChildQuery::ChildQuery(const ChildQuery& other)
  : query_(other.query_),
    parent_exec_state_(other.parent_exec_state_),
    parent_server_(other.parent_server_),
    is_running_(other.is_running_),
    is_cancelled_(other.is_cancelled_) {}

ChildQuery& ChildQuery::operator=(const ChildQuery& other) {
  if (this == &other) return *this;
  query_ = other.query_;
  parent_exec_state_ = other.parent_exec_state_;
  parent_server_ = other.parent_server_;
  meta_resp_ = hs2::TGetResultSetMetadataResp();
  fetch_resp_ = hs2::TFetchResultsResp();
  hs2_handle_ = hs2::TOperationHandle();
  is_running_ = other.is_running_;
  is_cancelled_ = other.is_cancelled_;
  num_fetch_calls_ = 0;
  return *this;
}

Status ChildQuery::ExecAndFetch() {
  VLOG(1) << "Executing child query: " << query_ << " in session "
          << PrintId(parent_exec_state_->session_id());

  hs2::TExecuteStatementReq exec_stmt_req;
  // The session's own secret: the handlers check it as they do a client's.
  const std::shared_ptr<OrvexServer::SessionState> session = parent_exec_state_->session();
  OrvexServer::TUniqueIdToTHandleIdentifier(parent_exec_state_->session_id(), session->secret,
                                            &exec_stmt_req.sessionHandle.sessionId);
  exec_stmt_req.statement = query_;
  SetQueryOptions(parent_exec_state_->exec_request().query_options, &exec_stmt_req);
  hs2::TExecuteStatementResp exec_stmt_resp;

  RETURN_IF_ERROR(IsCancelled());
  parent_server_->ExecuteStatement(exec_stmt_resp, exec_stmt_req);
  hs2_handle_ = exec_stmt_resp.operationHandle;
  Status status = FromHs2Status(exec_stmt_resp.status);
  {
    std::lock_guard<std::mutex> l(lock_);
    // Only a statement that exists in the server is left for Cancel to
    // close.
    is_running_ = status.ok();
  }
  RETURN_IF_ERROR(status);

  // From here on the child exists in the server: every way out closes it
  // (a cancel that came while ExecuteStatement ran found nothing to close).
  hs2::TGetResultSetMetadataReq meta_req;
  meta_req.operationHandle = hs2_handle_;
  status = IsCancelled();
  if (status.ok()) {
    parent_server_->GetResultSetMetadata(meta_resp_, meta_req);
    status = FromHs2Status(meta_resp_.status);
  }

  hs2::TFetchResultsReq fetch_req;
  fetch_req.operationHandle = hs2_handle_;
  fetch_req.maxRows = FETCH_SIZE;
  num_fetch_calls_ = 0;
  // The server appends each fetch's rows to the response it is given, so
  // reusing one response collects every row in order.
  while (status.ok()) {
    status = IsCancelled();
    if (!status.ok()) break;
    parent_server_->FetchResults(fetch_resp_, fetch_req);
    ++num_fetch_calls_;
    status = FromHs2Status(fetch_resp_.status);
    if (!fetch_resp_.hasMoreRows) break;
  }

  // Closed here unless Cancel took the child over meanwhile.
  bool close = false;
  {
    std::lock_guard<std::mutex> l(lock_);
    if (is_running_) {
      is_running_ = false;
      close = true;
    }
  }
  Status close_status = Status::OK;
  if (close) {
    hs2::TCloseOperationReq close_req;
    close_req.operationHandle = hs2_handle_;
    hs2::TCloseOperationResp close_resp;
    parent_server_->CloseOperation(close_resp, close_req);
    close_status = FromHs2Status(close_resp.status);
  }
  RETURN_IF_ERROR(IsCancelled());
  // A failed fetch already ended the child in the server; its error is
  // the one to keep.
  return status.ok() ? close_status : status;
}

void ChildQuery::Cancel() {
  bool close = false;
  {
    std::lock_guard<std::mutex> l(lock_);
    is_cancelled_ = true;
    if (is_running_) {
      is_running_ = false;
      close = true;
    }
  }
  if (!close) return;
  if (VLOG_IS_ON(1)) {
    std::stringstream guid;
    for (unsigned char c : hs2_handle_.operationId.guid) {
      static const char* const HEX = "0123456789abcdef";
      guid << HEX[c >> 4] << HEX[c & 15];
    }
    VLOG(1) << "Cancelling and closing child query with operation id: " << guid.str();
  }
  hs2::TCancelOperationReq cancel_req;
  cancel_req.operationHandle = hs2_handle_;
  hs2::TCancelOperationResp cancel_resp;
  parent_server_->CancelOperation(cancel_resp, cancel_req);
  hs2::TCloseOperationReq close_req;
  close_req.operationHandle = hs2_handle_;
  hs2::TCloseOperationResp close_resp;
  parent_server_->CloseOperation(close_resp, close_req);
}

Status ChildQuery::IsCancelled() {
  std::lock_guard<std::mutex> l(lock_);
  return is_cancelled_ ? Status::CANCELLED : Status::OK;
}

void ChildQuery::SetQueryOptions(const TQueryOptions& parent_options,
                                 hs2::TExecuteStatementReq* exec_req) {
  std::map<std::string, std::string> rendered;
  TQueryOptionsToMap(parent_options, &rendered);
  for (const auto& entry : _TOrvexQueryOptions_VALUES_TO_NAMES) {
    if (!OptionIsSet(parent_options, entry.first)) continue;
    auto it = rendered.find(entry.second);
    // A compression codec without a name has no text to send.
    if (it == rendered.end() ||
        (entry.first == TOrvexQueryOptions::PARQUET_COMPRESSION_CODEC && it->second.empty())) {
      continue;
    }
    exec_req->confOverlay[entry.second] = it->second;
    exec_req->__isset.confOverlay = true;
  }
}

}  // namespace orvex
