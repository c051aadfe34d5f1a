// Copyright (c) the Orvex developers.
//
// Grouping aggregation, one thread: SELECT k, sum(v), count(*) GROUP BY k
// over --agg_rows (10M) rows of two BIGINTs falling into --agg_groups
// (100k) groups in random order (the keys spread over the whole BIGINT
// range). The subject is the aggregation node over a leaf serving prebuilt
// tuples, read to the end (every group comes out as a row). Peers, each
// paired with the subject in one run on the same values:
// - BM_AggregationOverUnorderedMap: a std::unordered_map<int64_t, {sum,
//   count}> filled row by row and then walked once.
// - BM_AggregationOverDuckDB: DuckDB (one thread, the rows loaded into a
//   table in memory from a file of the same values) answering
//   SELECT count(*), sum(s), sum(c) FROM (SELECT k, sum(v) s, count(*) c
//   FROM t GROUP BY k), so that only one row travels back; the groups are
//   still built and finalised.
// Each benchmark takes whether code generation is on; the registrations
// name the variant ("interpreted").

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>
#include <gflags/gflags.h>

#include "benchmarks/duckdb-peer.h"
#include "benchmarks/paired-run.h"
#include "benchmarks/tuple-source.h"
#include "exec/testutil/agg-builder.h"
#include "exec/testutil/plan-builder.h"
#include "exec/testutil/plan-runner.h"
#include "runtime/mem-pool.h"
#include "runtime/mem-tracker.h"
#include "util/cpu-info.h"
#include "util/scoped-temp-dir.h"

DEFINE_int64(agg_rows, 10000000, "Rows of the aggregation benchmarks");
DEFINE_int64(agg_groups, 100000, "Groups of the aggregation benchmarks");
DEFINE_string(node_modules, "", "node_modules directory holding @duckdb/node-api "
              "(default: $ORVEX_NODE_MODULES, else the one scripts/setup installs)");

namespace orvex {
namespace {

using namespace agg_builder;

struct AggFixture {
  PlanBuilder builder;
  int in_tuple;
  PlanNodeSpec plan;
  std::vector<int64_t> keys;
  std::vector<int64_t> values;
  std::vector<Tuple*> tuples;
  int64_t groups = 0;  // distinct keys
  MemTracker tracker;
  std::unique_ptr<MemPool> pool;
  std::unique_ptr<TestFragment> descs_owner;

  AggFixture() {
    in_tuple = builder.AddTuple({TYPE_BIGINT, TYPE_BIGINT});
    int out_tuple = builder.AddTuple({TYPE_BIGINT, TYPE_BIGINT, TYPE_BIGINT});
    plan = AggNode(1, out_tuple, {builder.SlotRef(in_tuple, 0)},
                   {AggExpr(SumBigint(), {builder.SlotRef(in_tuple, 1)}), AggExpr(CountStar(), {})},
                   false, true, PlanBuilder::Source(2, in_tuple));
    std::mt19937_64 rng(37);
    keys.resize(FLAGS_agg_rows);
    values.resize(FLAGS_agg_rows);
    for (int64_t i = 0; i < FLAGS_agg_rows; ++i) {
      keys[i] = SpreadKey(static_cast<int64_t>(rng() % static_cast<uint64_t>(FLAGS_agg_groups)));
      values[i] = static_cast<int64_t>(rng() % 1000000);
    }
    std::vector<int64_t> distinct = keys;
    std::sort(distinct.begin(), distinct.end());
    groups = std::unique(distinct.begin(), distinct.end()) - distinct.begin();
    pool.reset(new MemPool(&tracker));
    descs_owner.reset(new TestFragment());
    if (!descs_owner->Init(builder.descriptor_table()).ok()) std::abort();
    tuples = MakeBigintTuples(descs_owner->descs().GetTupleDescriptor(in_tuple), pool.get(),
                              {&keys, &values});
  }

  ~AggFixture() { pool->FreeAll(); }

  // The groups the plan returned, or -1.
  int64_t RunPlan(bool codegen) {
    PlanRunner runner;
    runner.query_options()->__set_disable_codegen(!codegen);
    runner.AddNode(2, [this](ObjectPool* p, const TPlanNode& t, const DescriptorTbl& d) {
      return new TupleSourceNode(p, t, d, &tuples);
    });
    return RunPlanToEnd(&runner, PlanBuilder::Flatten(plan), builder.descriptor_table(), true);
  }
};

AggFixture* Fixture() {
  static AggFixture* fixture = new AggFixture();
  return fixture;
}

void BM_AggregationOverUnorderedMap(benchmark::State& state, bool codegen) {
  AggFixture* f = Fixture();
  bool failed = false;
  struct SumCount {
    int64_t sum = 0;
    int64_t count = 0;
  };
  RunPaired(
      state, "aggregation_over_unordered_map", FLAGS_agg_rows,
      [&] { failed |= f->RunPlan(codegen) != f->groups; },
      [&] {
        std::unordered_map<int64_t, SumCount> groups;
        for (size_t i = 0; i < f->keys.size(); ++i) {
          SumCount& g = groups[f->keys[i]];
          g.sum += f->values[i];
          ++g.count;
        }
        int64_t total = 0;
        for (const auto& g : groups) total += g.second.sum + g.second.count;
        benchmark::DoNotOptimize(total);
        failed |= static_cast<int64_t>(groups.size()) != f->groups;
      });
  if (failed) state.SkipWithError("a side returned the wrong number of groups");
}
BENCHMARK_CAPTURE(BM_AggregationOverUnorderedMap, interpreted, false)
    ->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_AggregationOverDuckDB(benchmark::State& state, bool codegen) {
  const std::string modules = DuckDbPeer::FindModules(FLAGS_node_modules);
  if (modules.empty()) {
    return state.SkipWithError("no @duckdb/node-api: set --node_modules or ORVEX_NODE_MODULES");
  }
  AggFixture* f = Fixture();
  ScopedTempDir dir;
  const std::string file = dir.path() + "/agg-rows.tsv";
  if (!WriteBigintTsv(file, {&f->keys, &f->values})) return state.SkipWithError("no file");
  DuckDbPeer duckdb;
  std::string error = duckdb.Start(modules);
  if (error.empty()) {
    error = duckdb.Run("CREATE TABLE t AS SELECT * FROM read_csv('" + file +
                       "', delim = '\t', header = false, columns = {'k': 'BIGINT', 'v': 'BIGINT'})");
  }
  if (!error.empty()) return state.SkipWithError(error.c_str());
  const std::string query =
      "SELECT count(*), sum(s), sum(c) FROM (SELECT k, sum(v) AS s, count(*) AS c FROM t "
      "GROUP BY k)";
  bool failed = false;
  RunPaired(
      state, "aggregation_over_duckdb", FLAGS_agg_rows,
      [&] { failed |= f->RunPlan(codegen) != f->groups; },
      [&] {
        std::string groups;
        failed |= !duckdb.Run(query, nullptr, &groups).empty() ||
                  groups != std::to_string(f->groups);
      });
  if (failed) state.SkipWithError("a side failed or returned the wrong number of groups");
}
BENCHMARK_CAPTURE(BM_AggregationOverDuckDB, interpreted, false)
    ->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace orvex

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  gflags::ParseCommandLineFlags(&argc, &argv, true);
  orvex::CpuInfo::Init();
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
