// Copyright (c) the Orvex developers.
//
// Catalog statements on a cluster of processes on loopback (pennard,
// corvane over a catalog directory, one orvexd), each beside a peer in the
// same run:
// - CreateDropTable: CREATE TABLE then DROP TABLE typed through HiveServer2
//   on the daemon (SYNC_DDL off: the daemon applies each result itself),
//   against the same two ExecDdl calls sent straight to corvane over the
//   catalog service. 'daemon_over_direct' = our time / the direct calls'
//   (goal <= 2).
// - ComputeStats: COMPUTE STATS of a text table of 10^7 rows (INT, a
//   STRING with NULLs, a STRING of few values) through HiveServer2,
//   against DuckDB (its Node client, 4 threads) computing the same figures
//   over the same file: row count, NULL counts, approximate distinct
//   counts, maximum and average lengths. 'ours_over_duckdb' (goal <= 3).
// - SyncDdl: on a second cluster of three orvexd, CREATE TABLE then DROP
//   TABLE typed on the first daemon in a session with SYNC_DDL on (each
//   returns once every daemon has the change) against the same two in a
//   session with it off. 'sync_over_async' = ours with SYNC_DDL / without;
//   'sync_ddl_over_heartbeat' = the time of one SYNC_DDL statement over
//   the statestore's heartbeat interval (reported, no goal).
//
//   build/rel/benchmarks/catalog-ops-benchmark

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "benchmarks/daemon-client.h"
#include "benchmarks/duckdb-peer.h"
#include "benchmarks/paired-run.h"
#include "generated/CatalogService.h"
#include "generated/TCLIService.h"
#include "service/hs2-client-tests/process-cluster.h"

namespace orvex {
namespace e2e {
namespace {

const int kStatsRows = 10000000;

struct Env {
  Warehouse warehouse;
  ProcessCluster cluster;
  std::unique_ptr<ThriftConnection<hs2::TCLIServiceClient>> hs2;
  hs2::TSessionHandle session;
  std::unique_ptr<ThriftConnection<CatalogServiceClient>> catalog;
  std::string csv;
  std::string error;
};

Env* env = nullptr;

// The three-daemon cluster of SyncDdl, set up only when it runs.
struct SyncEnv {
  Warehouse warehouse;
  ProcessCluster cluster;
  std::unique_ptr<ThriftConnection<hs2::TCLIServiceClient>> hs2;
  hs2::TSessionHandle sync_session;
  hs2::TSessionHandle async_session;
  std::string error;
};

SyncEnv* sync_env = nullptr;

// pennard's heartbeat interval in the clusters started here (its default).
const double kHeartbeatMs = 500;

std::string WriteStatsTable(const std::string& path) {
  std::ofstream out(path);
  const char* kinds[] = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta"};
  char line[128];
  for (int i = 0; i < kStatsRows; ++i) {
    if (i % 13 == 5) {
      snprintf(line, sizeof(line), "%d,\\N,%s\n", i, kinds[i % 8]);
    } else {
      snprintf(line, sizeof(line), "%d,n%d,%s\n", i, (i * 7919) % 3000017, kinds[i % 8]);
    }
    out << line;
  }
  return out.good() ? "" : "cannot write " + path;
}

Env* Setup() {
  if (env != nullptr) return env;
  env = new Env();
  env->warehouse.AddTable(Table("shop", "big",
                                {Col("id", Type(TPrimitiveType::INT)), Col("s", Type(TPrimitiveType::STRING)),
                                 Col("k", Type(TPrimitiveType::STRING))},
                                "/e2e/big"));
  env->error = env->warehouse.Create(1000);
  if (!env->error.empty()) return env;
  if (system(("mkdir -p " + Quote(env->warehouse.hdfs_root() + "/e2e/big")).c_str()) != 0) {
    env->error = "mkdir";
    return env;
  }
  env->csv = env->warehouse.hdfs_root() + "/e2e/big/part-0.csv";
  env->error = WriteStatsTable(env->csv);
  if (!env->error.empty()) return env;
  ClusterOptions options;
  options.num_orvexd = 1;
  env->error = env->cluster.Start(env->warehouse, options);
  if (!env->error.empty()) return env;
  try {
    env->hs2.reset(new ThriftConnection<hs2::TCLIServiceClient>("127.0.0.1", env->cluster.orvexd(0).hs2_port()));
    env->error = OpenBenchSession(env->hs2->client.get(), &env->session);
    if (!env->error.empty()) return env;
    env->catalog.reset(new ThriftConnection<CatalogServiceClient>("127.0.0.1", env->cluster.corvane().port("catalog")));
  } catch (const std::exception& e) {
    env->error = e.what();
  }
  return env;
}

SyncEnv* SetupSync() {
  if (sync_env != nullptr) return sync_env;
  sync_env = new SyncEnv();
  sync_env->error = sync_env->warehouse.Create();
  if (!sync_env->error.empty()) return sync_env;
  ClusterOptions options;
  options.num_orvexd = 3;
  sync_env->error = sync_env->cluster.Start(sync_env->warehouse, options);
  if (!sync_env->error.empty()) return sync_env;
  try {
    sync_env->hs2.reset(new ThriftConnection<hs2::TCLIServiceClient>(
        "127.0.0.1", sync_env->cluster.orvexd(0).hs2_port()));
    sync_env->error = OpenBenchSession(sync_env->hs2->client.get(), &sync_env->sync_session,
                                       {{"SYNC_DDL", "1"}});
    if (sync_env->error.empty()) {
      sync_env->error =
          OpenBenchSession(sync_env->hs2->client.get(), &sync_env->async_session, {{"SYNC_DDL", "0"}});
    }
  } catch (const std::exception& e) {
    sync_env->error = e.what();
  }
  return sync_env;
}

// Runs one statement to its end through HiveServer2 in 'session'; "" or the
// error. The first value of the first row, when asked for.
std::string StatementIn(hs2::TCLIServiceClient& c, const hs2::TSessionHandle& session,
                        const std::string& sql, std::string* first = nullptr) {
  hs2::TExecuteStatementReq req;
  req.sessionHandle = session;
  req.statement = sql;
  hs2::TExecuteStatementResp resp;
  c.ExecuteStatement(resp, req);
  if (resp.status.statusCode != hs2::TStatusCode::SUCCESS_STATUS &&
      resp.status.statusCode != hs2::TStatusCode::SUCCESS_WITH_INFO_STATUS) {
    return sql + ": " + resp.status.errorMessage;
  }
  std::string error;
  while (true) {
    hs2::TGetOperationStatusReq sreq;
    sreq.operationHandle = resp.operationHandle;
    hs2::TGetOperationStatusResp sresp;
    c.GetOperationStatus(sresp, sreq);
    if (sresp.operationState == hs2::TOperationState::FINISHED_STATE) break;
    if (sresp.operationState == hs2::TOperationState::ERROR_STATE ||
        sresp.operationState == hs2::TOperationState::CANCELED_STATE) {
      error = sql + ": " + sresp.errorMessage;
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  if (error.empty() && first != nullptr) {
    hs2::TFetchResultsReq freq;
    freq.operationHandle = resp.operationHandle;
    freq.maxRows = 10;
    hs2::TFetchResultsResp fresp;
    c.FetchResults(fresp, freq);
    if (!fresp.results.rows.empty() && !fresp.results.rows[0].colVals.empty()) {
      *first = fresp.results.rows[0].colVals[0].stringVal.value;
    }
  }
  hs2::TCloseOperationReq creq;
  creq.operationHandle = resp.operationHandle;
  hs2::TCloseOperationResp cresp;
  c.CloseOperation(cresp, creq);
  return error;
}

// The same in the session of the one-daemon cluster.
std::string Statement(const std::string& sql, std::string* first = nullptr) {
  return StatementIn(*env->hs2->client, env->session, sql, first);
}

// The CREATE TABLE the planner makes of "CREATE TABLE shop.<name> (id INT,
// name STRING)", and the DROP TABLE of it, straight to corvane.
std::string DirectCreateDrop(const std::string& name) {
  TDdlExecRequest create;
  create.__set_ddl_type(TDdlType::CREATE_TABLE);
  TCreateTableParams& p = create.create_table_params;
  p.table_name.db_name = "shop";
  p.table_name.table_name = name;
  p.columns = {Col("id", Type(TPrimitiveType::INT)), Col("name", Type(TPrimitiveType::STRING))};
  p.file_format = THdfsFileFormat::TEXT;
  p.owner = "bench";
  create.__isset.create_table_params = true;
  TDdlExecResponse resp;
  env->catalog->client->ExecDdl(resp, create);
  if (resp.result.status.status_code != TStatusCode::OK) return "ExecDdl CREATE_TABLE failed";
  TDdlExecRequest drop;
  drop.__set_ddl_type(TDdlType::DROP_TABLE);
  drop.drop_table_or_view_params.table_name = p.table_name;
  drop.__isset.drop_table_or_view_params = true;
  env->catalog->client->ExecDdl(resp, drop);
  if (resp.result.status.status_code != TStatusCode::OK) return "ExecDdl DROP_TABLE failed";
  return "";
}

void BM_CreateDropTable(benchmark::State& state) {
  Env* e = Setup();
  if (!e->error.empty()) {
    state.SkipWithError(e->error.c_str());
    return;
  }
  int n = 0;
  std::string error;
  RunPaired(
      state, "daemon_over_direct", 1,
      [&] {
        const std::string name = "ours_" + std::to_string(n);
        if (error.empty()) error = Statement("CREATE TABLE shop." + name + " (id INT, name STRING)");
        if (error.empty()) error = Statement("DROP TABLE shop." + name);
      },
      [&] {
        if (error.empty()) error = DirectCreateDrop("direct_" + std::to_string(n));
        ++n;
      });
  if (!error.empty()) state.SkipWithError(error.c_str());
}
BENCHMARK(BM_CreateDropTable)->Iterations(200)->Unit(benchmark::kMillisecond);

void BM_ComputeStats(benchmark::State& state) {
  Env* e = Setup();
  if (!e->error.empty()) {
    state.SkipWithError(e->error.c_str());
    return;
  }
  DuckDbPeer duck;
  std::string error = duck.Start(DuckDbPeer::FindModules(""), 4);
  if (!error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  const std::string sql =
      "SELECT count(*), count(*) - count(id), approx_count_distinct(id), count(*) - count(s), "
      "approx_count_distinct(s), max(length(s)), avg(length(s)), count(*) - count(k), "
      "approx_count_distinct(k), max(length(k)), avg(length(k)) FROM read_csv('" + e->csv +
      "', delim=',', header=false, auto_detect=false, quote='', escape='', nullstr='\\N', "
      "columns={'id':'INTEGER','s':'VARCHAR','k':'VARCHAR'})";
  RunPaired(
      state, "ours_over_duckdb", 1,
      [&] {
        std::string summary;
        if (error.empty()) error = Statement("COMPUTE STATS shop.big", &summary);
        if (error.empty() && summary.find("Updated 1 partition(s) and 3 column(s).") == std::string::npos) {
          error = "COMPUTE STATS answered: " + summary;
        }
      },
      [&] {
        int64_t rows = 0;
        std::string first;
        if (error.empty()) error = duck.Run(sql, &rows, &first);
        if (error.empty() && first != std::to_string(kStatsRows)) error = "DuckDB counted " + first;
      });
  if (!error.empty()) state.SkipWithError(error.c_str());
}
BENCHMARK(BM_ComputeStats)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_SyncDdl(benchmark::State& state) {
  SyncEnv* e = SetupSync();
  if (!e->error.empty()) {
    state.SkipWithError(e->error.c_str());
    return;
  }
  int n = 0;
  std::string error;
  auto create_drop = [&](const hs2::TSessionHandle& session, const std::string& name) {
    if (error.empty()) {
      error = StatementIn(*e->hs2->client, session, "CREATE TABLE shop." + name + " (id INT)");
    }
    if (error.empty()) error = StatementIn(*e->hs2->client, session, "DROP TABLE shop." + name);
  };
  RunPaired(
      state, "sync_over_async", 2,
      [&] { create_drop(e->sync_session, "sync_" + std::to_string(n)); },
      [&] { create_drop(e->async_session, "async_" + std::to_string(n++)); });
  if (!error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  state.counters["sync_ddl_over_heartbeat"] = state.counters["subject_ns"] / 1e6 / kHeartbeatMs;
}
BENCHMARK(BM_SyncDdl)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace e2e
}  // namespace orvex

int main(int argc, char** argv) {
  const int status = orvex::e2e::RunBenchmarksThenStop(argc, argv, &orvex::e2e::env);
  delete orvex::e2e::sync_env;
  return status;
}
