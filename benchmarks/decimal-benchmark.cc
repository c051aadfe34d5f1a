// Copyright (c) the Orvex developers.
//
// 16-byte decimal arithmetic (the 256-bit division and the 38-digit
// overflow tests) over 10M rows of DECIMAL(38, 10) a and b: a + b, a * b
// and a / b evaluated as a plan evaluates them, through Expr::GetValue once
// per row with the maximum folded in, against DuckDB (DECIMAL(38, 10) on
// one thread, benchmarks/node/decimal-peer.js) and PostgreSQL (numeric(38,
// 10), no parallel workers, in a server of its own) computing max(a op b)
// over the same unscaled integers in the same run.
//
// Counters per operator: 'ns_per_row' (ours), 'duckdb_ns', 'postgres_ns'
// (0 when that peer could not run), and the ratios 'over_duckdb' and
// 'over_postgres' (below 1: ours is faster). The peers pay a table scan
// and an aggregate that ours does not; DuckDB divides DECIMALs in DOUBLE.
//
// ORVEX_DECIMAL_BENCHMARK_ROWS overrides the 10M rows.

#include <algorithm>
#include <limits>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "exprs/builtin-test-util.h"
#include "util/postgres-sandbox.h"

namespace orvex {
namespace {

int64_t Rows() {
  const char* rows = getenv("ORVEX_DECIMAL_BENCHMARK_ROWS");
  return rows != nullptr ? atoll(rows) : 10 * 1000 * 1000;
}

// The unscaled integers of row i, as every side computes them.
int128_t A(int64_t i) { return static_cast<int128_t>(i) * 2654435761 % 1000000000000000 + 1; }
int128_t B(int64_t i) { return static_cast<int128_t>(i) * 40503 % 1000000000000000 + 1; }

const char* const kOps[] = {"add", "multiply", "divide"};

// The peers' nanoseconds per row by operator, measured once.
struct Peers {
  std::map<std::string, double> duckdb, postgres;

  Peers() {
    const int64_t rows = Rows();
    const std::string command = std::string("cd ") + ORVEX_BENCHMARK_NODE_DIR +
                                " && node decimal-peer.js " + std::to_string(rows);
    FILE* out = popen(command.c_str(), "r");
    if (out != nullptr) {
      char op[32];
      double ns;
      while (fscanf(out, "%31s %lf", op, &ns) == 2) duckdb[op] = ns;
      pclose(out);
    }
    PostgresSandbox server;
    std::string error = server.Start();
    if (!error.empty()) {
      fprintf(stderr, "PostgreSQL peer: %s\n", error.c_str());
      return;
    }
    auto col = [](const char* mul) {
      return std::string("((i::numeric * ") + mul + ") % 1000000000000000 + 1) / 10000000000";
    };
    // Timed inside the server, so that neither psql nor the transfer of
    // the one result row counts.
    std::string script =
        "SET max_parallel_workers_per_gather = 0;\n"
        "CREATE TABLE t AS SELECT (" + col("2654435761") + ")::numeric(38, 10) AS a, (" +
        col("40503") + ")::numeric(38, 10) AS b FROM generate_series(0, " +
        std::to_string(rows - 1) + ") i;\n"
        "CREATE FUNCTION timed(q text) RETURNS double precision AS $$\n"
        "DECLARE t0 timestamptz; r numeric;\n"
        "BEGIN t0 := clock_timestamp(); EXECUTE q INTO r;\n"
        "RETURN extract(epoch FROM clock_timestamp() - t0) * 1e9; END $$ LANGUAGE plpgsql;\n";
    const char* exprs[] = {"a + b", "a * b", "a / b"};
    for (int round = 0; round < 3; ++round) {
      for (int k = 0; k < 3; ++k) {
        script += std::string("SELECT '") + kOps[k] + "', timed('SELECT max(" + exprs[k] +
                  ") FROM t');\n";
      }
    }
    std::vector<std::string> lines;
    error = server.RunScript(script, &lines);
    if (!error.empty()) {
      fprintf(stderr, "PostgreSQL peer: %s\n", error.c_str());
      return;
    }
    for (const std::string& line : lines) {
      char op[32];
      double total_ns;
      if (sscanf(line.c_str(), "%31[^|]|%lf", op, &total_ns) != 2) continue;
      const double ns = total_ns / static_cast<double>(rows);
      if (postgres.count(op) == 0 || ns < postgres[op]) postgres[op] = ns;
    }
  }
};

Peers* GetPeers() {
  static Peers* peers = new Peers();
  return peers;
}

void BM_Decimal16(benchmark::State& state, const char* op) {
  const int64_t rows = Rows();
  const ColumnType t = ColumnType::CreateDecimalType(38, 10);
  const ColumnType ret = ColumnType::CreateDecimalType(38, std::string(op) == "multiply" ? 20 : 10);
  auto arg = [&t](int128_t v) {
    return TestArg{t, false, std::string(reinterpret_cast<const char*>(&v), 16)};
  };
  BuiltinCaller caller;
  Expr* e = caller.Call(op, {arg(A(0)), arg(B(0))}, true, &ret);
  if (e == nullptr) {
    state.SkipWithError("no call");
    return;
  }
  std::vector<Tuple*> tuples;
  tuples.reserve(rows);
  for (int64_t i = 0; i < rows; ++i) tuples.push_back(caller.MakeTuple({arg(A(i)), arg(B(i))}));
  int128_t max = 0;
  for (auto _ : state) {
    max = std::numeric_limits<int128_t>::min();
    for (Tuple*& tuple : tuples) {
      const void* v = e->GetValue(reinterpret_cast<TupleRow*>(&tuple));
      if (v != nullptr) max = std::max(max, LoadSlot<Decimal16Value>(v).value());
    }
    benchmark::DoNotOptimize(max);
  }
  state.SetItemsProcessed(state.iterations() * rows);
  Peers* peers = GetPeers();
  state.counters["duckdb_ns"] = peers->duckdb[op];
  state.counters["postgres_ns"] = peers->postgres[op];
}

// Ours per row is the real time of an iteration over the rows; the ratios
// are added to each run before it is printed.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    std::vector<Run> with_ratios = runs;
    for (Run& run : with_ratios) {
      if (run.iterations == 0) continue;
      const double ours = run.GetAdjustedRealTime() * 1e9 /
                          benchmark::GetTimeUnitMultiplier(run.time_unit) /
                          static_cast<double>(Rows());
      run.counters["ns_per_row"] = ours;
      for (const char* peer : {"duckdb", "postgres"}) {
        auto it = run.counters.find(std::string(peer) + "_ns");
        if (it != run.counters.end() && it->second.value > 0) {
          run.counters[std::string("over_") + peer] = ours / it->second.value;
        }
      }
    }
    ConsoleReporter::ReportRuns(with_ratios);
  }
};

BENCHMARK_CAPTURE(BM_Decimal16, add, "add")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_Decimal16, multiply, "multiply")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_Decimal16, divide, "divide")->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace orvex

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  orvex::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
