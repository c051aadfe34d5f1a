// Copyright (c) the Orvex developers.
//
// 16-byte decimal arithmetic (the 256-bit division and the 38-digit
// overflow tests) over 10M rows of DECIMAL(38, 10) a and b: a + b, a * b
// and a / b evaluated as a plan evaluates them, through Expr::GetValue once
// per row with the maximum folded in, against DuckDB (DECIMAL(38, 10) on
// one thread, through benchmarks/duckdb-peer.h) and PostgreSQL (numeric(38,
// 10), no parallel workers, in a server of its own) computing max(a op b)
// over the same unscaled integers, the three taking turns in every
// iteration; each peer's maximum must equal ours.
//
// Counters per operator: 'ns_per_row' (ours), 'duckdb_ns', 'postgres_ns'
// and the ratios 'over_duckdb' and 'over_postgres' (below 1: ours is
// faster). The peers pay a table scan and an aggregate that ours does not;
// DuckDB divides DECIMALs in DOUBLE, so divide has no DuckDB figure. A peer
// that fails ends the benchmark with its error.
//
// ORVEX_DECIMAL_BENCHMARK_ROWS overrides the 10M rows.

#include <algorithm>
#include <chrono>
#include <limits>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "benchmarks/duckdb-peer.h"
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

// A decimal's text without trailing zeros after the point (and without a
// point left bare), so that texts of other scales compare.
std::string Normalized(std::string text) {
  if (text.find('.') != std::string::npos) {
    while (!text.empty() && text.back() == '0') text.pop_back();
    if (!text.empty() && text.back() == '.') text.pop_back();
  }
  return text;
}

// The two peers, started once and holding a table t of the same values;
// each benchmark queries them in turn with its own steps.
struct Peers {
  DuckDbPeer duckdb;
  std::string duckdb_error;
  PostgresSandbox postgres;
  std::string postgres_error;

  Peers() {
    const int64_t rows = Rows();
    const std::string modules = DuckDbPeer::FindModules("");
    duckdb_error = modules.empty() ? "no @duckdb/node-api (ORVEX_NODE_MODULES)"
                                   : duckdb.Start(modules);
    // a = (i * 2654435761 mod 10^15 + 1) / 10^10, b = (i * 40503 mod 10^15 + 1) / 10^10.
    auto duck_col = [](const char* mul) {
      return std::string("CAST(CAST((i * ") + mul +
             ") % 1000000000000000 + 1 AS DECIMAL(38, 0)) * CAST(0.0000000001 AS "
             "DECIMAL(11, 10)) AS DECIMAL(38, 10))";
    };
    if (duckdb_error.empty()) duckdb_error = duckdb.Run("SET threads = 1");
    if (duckdb_error.empty()) {
      duckdb_error = duckdb.Run("CREATE TABLE t AS SELECT " + duck_col("2654435761") + " AS a, " +
                                duck_col("40503") + " AS b FROM range(" + std::to_string(rows) +
                                ") r(i)");
    }
    postgres_error = postgres.Start();
    if (!postgres_error.empty()) return;
    auto col = [](const char* mul) {
      return std::string("((i::numeric * ") + mul + ") % 1000000000000000 + 1) / 10000000000";
    };
    // A query timed inside the server, so that neither psql's start nor the
    // transfer of the one result row counts: "<ns>|<value>".
    std::string script =
        "CREATE TABLE t AS SELECT (" + col("2654435761") + ")::numeric(38, 10) AS a, (" +
        col("40503") + ")::numeric(38, 10) AS b FROM generate_series(0, " +
        std::to_string(rows - 1) + ") i;\n"
        "CREATE FUNCTION timed(q text) RETURNS text AS $$\n"
        "DECLARE t0 timestamptz; r numeric;\n"
        "BEGIN t0 := clock_timestamp(); EXECUTE q INTO r;\n"
        "RETURN (extract(epoch FROM clock_timestamp() - t0) * 1e9)::bigint || '|' || r; END $$ "
        "LANGUAGE plpgsql;\n"
        "VACUUM ANALYZE t;\n";
    std::vector<std::string> lines;
    postgres_error = postgres.RunScript(script, &lines);
  }

  // max(a op b) by PostgreSQL: its text and the server's time in ns.
  std::string Postgres(const std::string& expr, std::string* value, double* ns) {
    if (!postgres_error.empty()) return postgres_error;
    std::vector<std::string> lines;
    std::string error = postgres.RunScript(
        "SET max_parallel_workers_per_gather = 0;\nSET jit = off;\n"
        "SELECT timed('SELECT max(" + expr + ") FROM t');\n", &lines);
    if (!error.empty()) return "PostgreSQL: " + error;
    for (const std::string& line : lines) {
      size_t bar = line.find('|');
      if (bar == std::string::npos) continue;
      *ns = std::stod(line.substr(0, bar));
      *value = line.substr(bar + 1);
      return "";
    }
    return "PostgreSQL gave no timed row";
  }
};

Peers* GetPeers() {
  static Peers* peers = new Peers();
  return peers;
}

// Ours over 10M rows against each peer in the same run, the three taking
// turns within each iteration (the order rotating). Add and multiply are
// compared with DuckDB and PostgreSQL, divide with PostgreSQL only (DuckDB
// divides DECIMALs in DOUBLE); PostgreSQL's quotient is truncated to the
// result's 10 digits, as ours is. Every peer answer must equal ours.
void BM_Decimal16(benchmark::State& state, const char* op) {
  const int64_t rows = Rows();
  const std::string name = op;
  const bool with_duckdb = name != "divide";
  const ColumnType t = ColumnType::CreateDecimalType(38, 10);
  const ColumnType ret = ColumnType::CreateDecimalType(38, name == "multiply" ? 20 : 10);
  const std::string expr = name == "add" ? "a + b" : name == "multiply" ? "a * b" : "a / b";
  const std::string pg_expr = name == "divide" ? "trunc(a / b, 10)" : expr;
  auto arg = [&t](int128_t v) {
    return TestArg{t, false, std::string(reinterpret_cast<const char*>(&v), 16)};
  };
  Peers* peers = GetPeers();
  if (with_duckdb && !peers->duckdb_error.empty()) {
    return state.SkipWithError(("DuckDB peer: " + peers->duckdb_error).c_str());
  }
  if (!peers->postgres_error.empty()) {
    return state.SkipWithError(("PostgreSQL peer: " + peers->postgres_error).c_str());
  }
  BuiltinCaller caller;
  Expr* e = caller.Call(op, {arg(A(0)), arg(B(0))}, true, &ret);
  if (e == nullptr) return state.SkipWithError("no call");
  std::vector<Tuple*> tuples;
  tuples.reserve(rows);
  for (int64_t i = 0; i < rows; ++i) tuples.push_back(caller.MakeTuple({arg(A(i)), arg(B(i))}));
  auto ours = [&]() {
    int128_t max = std::numeric_limits<int128_t>::min();
    for (Tuple*& tuple : tuples) {
      const void* v = e->GetValue(reinterpret_cast<TupleRow*>(&tuple));
      if (v != nullptr) max = std::max(max, LoadSlot<Decimal16Value>(v).value());
    }
    return Normalized(Decimal16Value(max).ToString(ret));
  };
  using Clock = std::chrono::steady_clock;
  double times[3] = {0, 0, 0};  // ours, DuckDB, PostgreSQL: ns
  int first = 0;
  std::string error;
  for (auto _ : state) {
    std::string results[3];
    for (int turn = 0; turn < 3 && error.empty(); ++turn) {
      const int side = (first + turn) % 3;
      Clock::time_point start = Clock::now();
      if (side == 0) {
        results[0] = ours();
        times[0] += std::chrono::duration<double, std::nano>(Clock::now() - start).count();
      } else if (side == 1 && with_duckdb) {
        std::string value;
        error = peers->duckdb.Run("SELECT CAST(max(" + expr + ") AS VARCHAR) FROM t", nullptr,
                                  &value);
        times[1] += std::chrono::duration<double, std::nano>(Clock::now() - start).count();
        results[1] = Normalized(value);
      } else if (side == 2) {
        std::string value;
        double ns = 0;
        error = peers->Postgres(pg_expr, &value, &ns);
        times[2] += ns;
        results[2] = Normalized(value);
      }
    }
    if (!error.empty()) break;
    if ((with_duckdb && results[1] != results[0]) || results[2] != results[0]) {
      error = "results differ: ours " + results[0] + ", DuckDB " +
              (with_duckdb ? results[1] : std::string("-")) + ", PostgreSQL " + results[2];
      break;
    }
    first = (first + 1) % 3;
  }
  if (!error.empty()) return state.SkipWithError(error.c_str());
  const double n = static_cast<double>(state.iterations()) * rows;
  state.counters["ns_per_row"] = times[0] / n;
  state.counters["postgres_ns"] = times[2] / n;
  state.counters["over_postgres"] = times[0] / times[2];
  if (with_duckdb) {
    state.counters["duckdb_ns"] = times[1] / n;
    state.counters["over_duckdb"] = times[0] / times[1];
  }
}

BENCHMARK_CAPTURE(BM_Decimal16, add, "add")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_Decimal16, multiply, "multiply")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_Decimal16, divide, "divide")->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace orvex

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
