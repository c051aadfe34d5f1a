// Copyright (c) the Orvex developers.
//
// Statements through the server object on 64 threads with the Java planner
// stand-in behind the daemon's bridge (JniFrontend): each thread runs
// Execute, the wait, a fetch to the end and UnregisterQuery of a LIMIT 0
// SELECT, over the bare createExecRequest round trip of the same statement
// on 64 threads (paired-run.h; counter `statement_vs_planning` = the time of
// the whole path over planning alone, goal <= 1/0.7: registration, locks and
// profiles cost at most 30% beside planning). Hosts its own JVM.

#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <gflags/gflags.h>

#include "benchmarks/paired-run.h"
#include "platform/java/planner-test-util.h"
#include "exec/testutil/plan-runner.h"
#include "rpc/rpc-test-util.h"
#include "runtime/exec-env.h"
#include "runtime/tmp-file-mgr.h"
#include "service/jni-frontend.h"
#include "service/orvex-server.h"
#include "service/query-exec-state.h"
#include "service/query-result-set.h"
#include "util/scoped-temp-dir.h"

DECLARE_string(scratch_dirs);
DECLARE_bool(log_query_to_file);

using namespace orvex;

namespace {

const int kThreads = 64;
const int kPerThread = 4;
const char* kStatement = "select a, b from t1 where a > 3 limit 0";

TUniqueId Id(int64_t hi, int64_t lo) {
  TUniqueId id;
  id.hi = hi;
  id.lo = lo;
  return id;
}

template <typename Fn>
void OnThreads(const Fn& fn) {
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&fn] {
      for (int i = 0; i < kPerThread; ++i) fn();
    });
  }
  for (auto& t : threads) t.join();
}

void BM_StatementsOverPlanning(benchmark::State& state) {
  if (getJNIEnv() == nullptr || !JniUtil::Init().ok()) return state.SkipWithError("no JVM");
  TempDir catalog_dir;
  WriteCatalogFiles(catalog_dir.path(), FixtureObjects());
  SetProperty(getJNIEnv(), "orvex.planner.catalog_dir", catalog_dir.path().c_str());
  InitFragmentTestProcess();
  InitRpcTestEnvironment();
  ScopedTempDir scratch;
  FLAGS_scratch_dirs = scratch.path();
  FLAGS_log_query_to_file = false;
  TmpFileMgr::ResetForTests();
  std::unique_ptr<ExecEnv> env = ExecEnv::CreateForTests();
  env->SetFrontendForTests(std::unique_ptr<Frontend>(new JniFrontend()));
  std::unique_ptr<OrvexServer> server(new OrvexServer(env.get()));
  auto session = std::make_shared<OrvexServer::SessionState>();
  session->connected_user = "bench";
  server->RegisterSession(Id(1, 1), Id(1, 1), session);
  TQueryCtx base;
  base.request.stmt = kStatement;
  session->ToThrift(Id(1, 1), &base.session);

  std::mutex error_lock;
  std::string error;
  auto statement = [&] {
    TQueryCtx ctx = base;
    std::shared_ptr<OrvexServer::QueryExecState> exec_state;
    Status status = server->Execute(&ctx, session, &exec_state);
    if (status.ok()) {
      exec_state->UpdateQueryState(quendle::QueryState::RUNNING);
      server->Wait(exec_state);
      std::lock_guard<std::mutex> f(*exec_state->fetch_rows_lock());
      std::lock_guard<std::mutex> l(*exec_state->lock());
      hs2::TRowSet rowset;
      OrvexServer::TRowQueryResultSet rows(*exec_state->result_metadata(), &rowset);
      while (status.ok() && !exec_state->eos()) status = exec_state->FetchRows(1024, &rows);
    }
    if (exec_state != nullptr) server->UnregisterQuery(exec_state->query_id());
    if (!status.ok()) {
      std::lock_guard<std::mutex> l(error_lock);
      error = status.GetErrorMsg();
    }
  };
  auto planning = [&] {
    TQueryCtx ctx = base;
    server->PrepareQueryContext(&ctx);
    TExecRequest request;
    Status status = env->frontend()->GetExecRequest(ctx, &request);
    if (!status.ok()) {
      std::lock_guard<std::mutex> l(error_lock);
      error = status.GetErrorMsg();
    }
  };
  // Warm: the JVM compiles the planner's paths first.
  for (int i = 0; i < 3; ++i) {
    OnThreads(statement);
    OnThreads(planning);
  }
  if (!error.empty()) return state.SkipWithError(error.c_str());
  RunPaired(state, "statement_vs_planning", kThreads * kPerThread,
            [&] { OnThreads(statement); }, [&] { OnThreads(planning); });
  if (!error.empty()) state.SkipWithError(error.c_str());
  if (!server->CloseSessionInternal(Id(1, 1), false).ok()) state.SkipWithError("close");
}
BENCHMARK(BM_StatementsOverPlanning)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  gflags::ParseCommandLineFlags(&argc, &argv, true);
  setenv("CLASSPATH", ORVEX_TEST_CLASSPATH, 1);
  setenv("LIBHDFS_OPTS", "-Xmx1g", 1);
  benchmark::RunSpecifiedBenchmarks();
  // The JVM and the server's threads live until the end.
  _exit(0);
}
