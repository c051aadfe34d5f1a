// Copyright (c) the Orvex developers.
//
// ndv (HyperLogLog) over 10M BIGINT rows through the aggregation node,
// without grouping, against DuckDB's approx_count_distinct over a table of
// the same values (@duckdb/node-api, one thread, in memory), paired in one
// run (paired-run.h). The subject includes its plan and a source handing
// out prebuilt tuples; the peer runs only its query over the loaded table.
//
// Values: (i * 2654435761) mod 3000017 for i in [0, rows): every residue,
// so 3000017 distinct values, each about three times, in scattered order.
// Counters: 'ndv_over_duckdb' (below 1 Orvex is faster), 'subject_ns' and
// 'peer_ns' per row, and both estimates over the exact count
// ('orvex_estimate_error', 'duckdb_estimate_error', signed fractions).
// HyperLogLog here keeps 1024 one-byte registers; DuckDB's sketch is its own.
//
// BM_NdvOverRawUpdate: the same plan over a loop that calls
// AggregateFunctions::HllUpdate on the values themselves (no plan, no
// evaluator, no tuples): 'ndv_over_raw_update' is what the operator and the
// evaluator add around the update.
//
// --ndv_rows (10M). DuckDB is looked up in --node_modules (default
// $ORVEX_NODE_MODULES, else the package scripts/setup installs); without it
// the benchmark is skipped with a message.

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <gflags/gflags.h>

#include "benchmarks/duckdb-peer.h"
#include "benchmarks/paired-run.h"
#include "benchmarks/tuple-source.h"
#include "exec/testutil/agg-builder.h"
#include "exec/testutil/plan-builder.h"
#include "exec/testutil/plan-runner.h"
#include "exprs/aggregate-functions.h"
#include "runtime/mem-pool.h"
#include "runtime/mem-tracker.h"
#include "udf/udf-internal.h"
#include "udf/udf-test-util.h"
#include "util/cpu-info.h"

DEFINE_int64(ndv_rows, 10000000, "Rows of the ndv benchmark");
DEFINE_string(node_modules, "", "node_modules directory holding @duckdb/node-api "
              "(default: $ORVEX_NODE_MODULES, else the one scripts/setup installs)");

namespace orvex {
namespace {

constexpr int64_t kMultiplier = 2654435761;
constexpr int64_t kModulus = 3000017;

struct NdvFixture {
  PlanBuilder builder;
  int in_tuple;
  PlanNodeSpec plan;
  std::vector<int64_t> values;
  std::vector<Tuple*> tuples;
  MemTracker tracker;
  std::unique_ptr<MemPool> pool;
  std::unique_ptr<TestFragment> descs_owner;

  explicit NdvFixture(int64_t rows) {
    in_tuple = builder.AddTuple({TYPE_BIGINT});
    int out_tuple = builder.AddTuple({TYPE_STRING});
    plan = agg_builder::AggNode(
        1, out_tuple, {}, {agg_builder::AggExpr(agg_builder::NdvBigint(),
                                                {builder.SlotRef(in_tuple, 0)})},
        false, true, PlanBuilder::Source(2, in_tuple));
    values.reserve(rows);
    for (int64_t i = 0; i < rows; ++i) values.push_back((i * kMultiplier) % kModulus);
    pool.reset(new MemPool(&tracker));
    descs_owner.reset(new TestFragment());
    if (!descs_owner->Init(builder.descriptor_table()).ok()) std::abort();
    tuples = MakeBigintTuples(descs_owner->descs().GetTupleDescriptor(in_tuple), pool.get(),
                              {&values});
  }

  ~NdvFixture() { pool->FreeAll(); }

  // The estimate's text, or "" when the plan failed.
  std::string Run() {
    PlanRunner runner;
    runner.AddNode(2, [this](ObjectPool* p, const TPlanNode& t, const DescriptorTbl& d) {
      return new TupleSourceNode(p, t, d, &tuples);
    });
    std::vector<std::string> rows;
    Status status = runner.Run(PlanBuilder::Flatten(plan), builder.descriptor_table(), &rows);
    return status.ok() && rows.size() == 1 ? rows[0] : "";
  }
};

// The estimate of a loop calling HllUpdate on the values themselves.
std::string RawEstimate(const std::vector<int64_t>& values) {
  FakeUdfFragment fragment;
  MemTracker tracker;
  MemPool pool(&tracker);
  std::unique_ptr<FunctionContext> ctx(FunctionContextImpl::CreateContext(
      &fragment, &pool, {{FunctionContext::TYPE_BIGINT, 0, 0}}));
  StringVal hll;
  AggregateFunctions::HllInit(ctx.get(), &hll);
  for (int64_t v : values) AggregateFunctions::HllUpdate(ctx.get(), BigIntVal(v), &hll);
  StringVal text = AggregateFunctions::HllFinalize(ctx.get(), hll);
  std::string raw(reinterpret_cast<const char*>(text.ptr), text.len);
  ctx->impl()->FreeLocalAllocations();
  ctx->impl()->Close();
  pool.FreeAll();
  return raw;
}

void BM_NdvOverDuckDB(benchmark::State& state) {
  std::string modules = DuckDbPeer::FindModules(FLAGS_node_modules);
  if (modules.empty()) {
    return state.SkipWithError("no @duckdb/node-api: set --node_modules or ORVEX_NODE_MODULES");
  }
  const int64_t rows = FLAGS_ndv_rows;
  const int64_t exact = rows < kModulus ? rows : kModulus;
  DuckDbPeer duckdb;
  std::string error = duckdb.Start(modules);
  if (error.empty()) {
    error = duckdb.Run("CREATE TABLE t AS SELECT (i * " + std::to_string(kMultiplier) + ") % " +
                       std::to_string(kModulus) + " AS v FROM range(" + std::to_string(rows) +
                       ") r(i)");
  }
  if (!error.empty()) return state.SkipWithError(error.c_str());
  NdvFixture fixture(rows);
  // Each side must give its estimate in every step: ours that of the
  // update loop over the same values (the estimate is a function of the
  // values; this hash is far from the exact count on these values, so that
  // is not what ours is held to), DuckDB's within 20% of the exact count; a
  // failed call ends the run.
  const std::string first = RawEstimate(fixture.values);
  std::string ours, theirs, failure;
  auto near_exact = [exact](const std::string& text) {
    if (text.empty() || text[0] < '0' || text[0] > '9') return false;
    const double estimate = static_cast<double>(std::stoll(text));
    return std::abs(estimate - exact) <= 0.2 * exact;
  };
  RunPaired(
      state, "ndv_over_duckdb", rows,
      [&] {
        ours = fixture.Run();
        if (ours != first && failure.empty()) {
          failure = "ndv '" + ours + "', the update loop '" + first + "'";
        }
      },
      [&] {
        std::string e = duckdb.Run("SELECT approx_count_distinct(v) FROM t", nullptr, &theirs);
        if (!e.empty() && failure.empty()) failure = e;
        if (e.empty() && !near_exact(theirs) && failure.empty()) {
          failure = "DuckDB '" + theirs + "' is not near " + std::to_string(exact);
        }
      });
  if (!failure.empty()) return state.SkipWithError(failure.c_str());
  state.counters["orvex_estimate_error"] =
      static_cast<double>(std::stoll(ours) - exact) / static_cast<double>(exact);
  state.counters["duckdb_estimate_error"] =
      static_cast<double>(std::stoll(theirs) - exact) / static_cast<double>(exact);
}
BENCHMARK(BM_NdvOverDuckDB)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_NdvOverRawUpdate(benchmark::State& state) {
  NdvFixture fixture(FLAGS_ndv_rows);
  FakeUdfFragment fragment;
  MemTracker tracker;
  MemPool pool(&tracker);
  std::unique_ptr<FunctionContext> ctx(FunctionContextImpl::CreateContext(
      &fragment, &pool, {{FunctionContext::TYPE_BIGINT, 0, 0}}));
  std::string ours, raw;
  RunPaired(
      state, "ndv_over_raw_update", FLAGS_ndv_rows, [&] { ours = fixture.Run(); },
      [&] {
        StringVal hll;
        AggregateFunctions::HllInit(ctx.get(), &hll);
        for (int64_t v : fixture.values) {
          AggregateFunctions::HllUpdate(ctx.get(), BigIntVal(v), &hll);
        }
        StringVal text = AggregateFunctions::HllFinalize(ctx.get(), hll);
        raw.assign(reinterpret_cast<const char*>(text.ptr), text.len);
        ctx->impl()->FreeLocalAllocations();
      });
  ctx->impl()->Close();
  pool.FreeAll();
  if (ours.empty() || ours != raw) {
    return state.SkipWithError(("ndv '" + ours + "', raw '" + raw + "'").c_str());
  }
}
BENCHMARK(BM_NdvOverRawUpdate)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace orvex

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  gflags::ParseCommandLineFlags(&argc, &argv, true);
  orvex::CpuInfo::Init();
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
