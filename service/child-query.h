// Copyright (c) the Orvex developers.
//
// A statement the daemon runs on behalf of another (the statistics queries
// of COMPUTE STATS): it goes through the server's own HiveServer2 handlers
// in the parent's session, so it is registered, profiled, logged and
// cancellable like any client's statement. The parent keeps its result
// schema and every row.
//
// The handlers are entered directly, off any serving connection: the
// handle carries the parent session's stored secret (never the session id
// in its place), and the connection-user check of network calls does not
// apply since there is no connection.
//
// ExecAndFetch runs on the parent's child thread; Cancel on a cancelling
// thread with the parent's query lock held. lock_ makes the take-over of a
// running child happen exactly once: ExecAndFetch closes it, or Cancel
// cancels and closes it.

#ifndef ORVEX_SERVICE_CHILD_QUERY_H
#define ORVEX_SERVICE_CHILD_QUERY_H

#include <cstdint>
#include <mutex>
#include <string>

#include "common/status.h"
#include "generated/OrvexService_types.h"
#include "generated/TCLIService_types.h"
#include "service/orvex-server.h"

namespace orvex {

class ChildQuery {
 public:
  ChildQuery(const std::string& query, OrvexServer::QueryExecState* parent_exec_state,
             OrvexServer* parent_server);

  // Copies carry the text, the parent, the server and the flags; responses,
  // handle and mutex start afresh.
  ChildQuery(const ChildQuery& other);
  ChildQuery& operator=(const ChildQuery& other);

  // Runs the statement to its end, keeping schema and rows.
  Status ExecAndFetch();

  // Cancels and closes a running child; one not started (or already
  // closed) is only marked, so a later ExecAndFetch calls nothing.
  void Cancel();

  // CANCELLED once cancellation was asked.
  Status IsCancelled();

  // The parent's options as the child's confOverlay: every option with a
  // value in 'parent_options' but DEBUG_ACTION.
  static void SetQueryOptions(const TQueryOptions& parent_options,
                              apache::hive::service::cli::thrift::TExecuteStatementReq* exec_req);

  const std::string& query() const { return query_; }
  const apache::hive::service::cli::thrift::TTableSchema& result_schema() const {
    return meta_resp_.schema;
  }
  const apache::hive::service::cli::thrift::TRowSet& result_data() const {
    return fetch_resp_.results;
  }
  // The number of FetchResults calls the last ExecAndFetch made.
  int num_fetch_calls() const { return num_fetch_calls_; }

  // The most rows one fetch asks for.
  static const int32_t FETCH_SIZE = 1024;

 private:
  std::string query_;
  OrvexServer::QueryExecState* parent_exec_state_;
  OrvexServer* parent_server_;
  apache::hive::service::cli::thrift::TGetResultSetMetadataResp meta_resp_;
  apache::hive::service::cli::thrift::TFetchResultsResp fetch_resp_;
  apache::hive::service::cli::thrift::TOperationHandle hs2_handle_;
  std::mutex lock_;
  bool is_running_ = false;
  bool is_cancelled_ = false;
  int num_fetch_calls_ = 0;
};

}  // namespace orvex

#endif
