// Copyright (c) the Orvex developers.
//
// Small pieces the tests of the serving layer share: a gate a planning can
// be held on, and a planner answer of the daemon's own rows.

#ifndef ORVEX_SERVICE_TESTUTIL_SERVER_TEST_UTIL_H
#define ORVEX_SERVICE_TESTUTIL_SERVER_TEST_UTIL_H

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <gflags/gflags_declare.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "generated/Frontend_types.h"
#include "generated/TCLIService.h"
#include "runtime/exec-env.h"
#include "runtime/tmp-file-mgr.h"
#include "service/orvex-server.h"
#include "util/cpu-info.h"
#include "util/disk-info.h"
#include "service/testutil/latch.h"
#include "util/mem-info.h"
#include "util/scoped-temp-dir.h"

DECLARE_string(scratch_dirs);
DECLARE_bool(log_query_to_file);

namespace orvex {

// Rows the planner answers itself: "line <i>" in one STRING column, each
// row holding 'width' values (1 for a well-formed answer).
inline TExecRequest ExplainRequest(int n, int width = 1) {
  TExecRequest r;
  r.stmt_type = TStmtType::EXPLAIN;
  r.__isset.result_set_metadata = true;
  TColumn column;
  column.columnName = "Explain String";
  column.columnType.type = TPrimitiveType::STRING;
  r.result_set_metadata.columns.push_back(column);
  r.__isset.explain_result = true;
  for (int i = 0; i < n; ++i) {
    TResultRow row;
    for (int c = 0; c < width; ++c) {
      row.colVals.emplace_back();
      row.colVals.back().__set_string_val("line " + std::to_string(i));
    }
    r.explain_result.results.push_back(row);
  }
  return r;
}

// A query without result columns whose root is a union with LIMIT 0:
// nothing to scan, no rows, no coordinator; it finishes at once.
inline TExecRequest NoScanRangesRequest() {
  TExecRequest r;
  r.stmt_type = TStmtType::QUERY;
  r.__isset.query_exec_request = true;
  TQueryExecRequest& q = r.query_exec_request;
  q.stmt_type = TStmtType::QUERY;
  q.__isset.desc_tbl = true;
  TPlanFragment f;
  f.partition.type = TPartitionType::UNPARTITIONED;
  f.__isset.plan = true;
  TPlanNode node;
  node.node_id = 1;
  node.node_type = TPlanNodeType::UNION_NODE;
  node.limit = 0;
  f.plan.nodes.push_back(node);
  q.fragments.push_back(f);
  return r;
}

// A query whose root has 'limit' and one STRING output column.
inline TExecRequest QueryWithLimit(int64_t limit) {
  TExecRequest r = NoScanRangesRequest();
  r.__isset.result_set_metadata = true;
  TColumn column;
  column.columnName = "c";
  column.columnType.type = TPrimitiveType::STRING;
  r.result_set_metadata.columns.push_back(column);
  TPlanFragment& f = r.query_exec_request.fragments[0];
  f.plan.nodes[0].limit = limit;
  f.__isset.output_exprs = true;
  f.output_exprs.resize(1);
  return r;
}

// A planning a test can hold: the statement "held" waits on the latch set
// here (while one is set); every statement plans as ExplainRequest(rows).
class HoldablePlanner {
 public:
  static void Set(std::shared_ptr<Latch> latch) {
    std::lock_guard<std::mutex> l(lock());
    slot() = std::move(latch);
  }
  static std::function<Status(const TQueryCtx&, TExecRequest*)> Plan(int rows) {
    return [rows](const TQueryCtx& ctx, TExecRequest* result) -> Status {
      if (ctx.request.stmt == "held") {
        std::shared_ptr<Latch> latch;
        {
          std::lock_guard<std::mutex> l(lock());
          latch = slot();
        }
        if (latch != nullptr) latch->Enter();
      }
      *result = ExplainRequest(rows);
      return Status::OK;
    };
  }

 private:
  static std::mutex& lock() {
    static std::mutex m;
    return m;
  }
  static std::shared_ptr<Latch>& slot() {
    static std::shared_ptr<Latch> latch;
    return latch;
  }
};

// The environment of a test of the serving layer without a JVM: the
// machine description, scratch directories (kept until the process ends),
// no profile log. Lives until the process ends, as the servers over it do.
inline ExecEnv* NewServingTestEnv() {
  CpuInfo::Init();
  DiskInfo::Init();
  MemInfo::Init();
  static ScopedTempDir* scratch = ScopedTempDir::UntilExit();
  FLAGS_scratch_dirs = scratch->path();
  FLAGS_log_query_to_file = false;
  TmpFileMgr::ResetForTests();
  return ExecEnv::CreateForTests().release();
}

// HiveServer2 calls made on the server object itself (no connection, so
// no user check), for tests that drive a server without a port.
class DirectHs2 {
 public:
  explicit DirectHs2(OrvexServer* server) : server_(server) {}

  hs2::TOpenSessionResp OpenSession(const std::string& user) {
    hs2::TOpenSessionReq req;
    req.__set_username(user);
    hs2::TOpenSessionResp resp;
    server_->OpenSession(resp, req);
    return resp;
  }
  hs2::TExecuteStatementResp Execute(const hs2::TSessionHandle& session,
                                     const std::string& stmt) {
    hs2::TExecuteStatementReq req;
    req.sessionHandle = session;
    req.statement = stmt;
    hs2::TExecuteStatementResp resp;
    server_->ExecuteStatement(resp, req);
    return resp;
  }
  hs2::TFetchResultsResp Fetch(const hs2::TOperationHandle& op, int64_t max_rows) {
    hs2::TFetchResultsReq req;
    req.operationHandle = op;
    req.maxRows = max_rows;
    hs2::TFetchResultsResp resp;
    server_->FetchResults(resp, req);
    return resp;
  }
  hs2::TStatus CloseOp(const hs2::TOperationHandle& op) {
    hs2::TCloseOperationReq req;
    req.operationHandle = op;
    hs2::TCloseOperationResp resp;
    server_->CloseOperation(resp, req);
    return resp.status;
  }
  hs2::TStatus CloseSession(const hs2::TSessionHandle& session) {
    hs2::TCloseSessionReq req;
    req.sessionHandle = session;
    hs2::TCloseSessionResp resp;
    server_->CloseSession(resp, req);
    return resp.status;
  }
  // The first half of a handle identifier (the session's or query's id).
  static TUniqueId Id(const hs2::THandleIdentifier& handle) {
    TUniqueId id, secret;
    OrvexServer::THandleIdentifierToTUniqueId(handle, &id, &secret).IgnoreError();
    return id;
  }

 private:
  OrvexServer* server_;
};

// Runs the process's tests and ends it at once with their result: the
// servers they start serve until the process ends, and no static destructor
// may run under their threads.
[[noreturn]] inline void RunAllTestsThenExit() {
  int rc = RUN_ALL_TESTS();
  ScopedTempDir::RemoveUntilExitDirs();
  fflush(stdout);
  fflush(stderr);
  _exit(rc);
}

}  // namespace orvex

#endif
