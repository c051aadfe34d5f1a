// Copyright (c) the Orvex developers.
//
// Grouping aggregation, one thread: SELECT k, sum(v), count(*) GROUP BY k
// over --agg_rows (10M) rows of two BIGINTs falling into G groups in random
// order (the keys spread over the whole BIGINT range); G is the benchmark's
// argument: 1k (the table fits the first cache levels), 100k (the figure to
// quote) and 1M (the table outgrows the last level). The subject is the
// aggregation node over a leaf serving prebuilt tuples, read to the end
// (every group comes out as a row). Peers, each paired with the subject in
// one run on the same values:
// - BM_AggregationOverUnorderedMap: a std::unordered_map<int64_t, {sum,
//   count}> filled row by row and then walked once.
// - BM_AggregationOverBound: the hand-written bound, an open-addressing
//   table of {key, sum, count} filled a window of rows at a time: first every
//   key of the window is hashed (the hash the node's table uses) and its
//   slot prefetched, then the rows probe and update. It reads the rows
//   through the same tuples the subject reads.
// - BM_AggregationOverDuckDB: DuckDB (one thread, the rows loaded into a
//   table in memory from a file of the same values) answering
//   SELECT k, sum(v), count(*) GROUP BY k under an outer query that folds
//   every group into a checksum (count, sums, and sums weighted by key
//   bits), so that one row travels back; the groups are still built and
//   finalised. Before timing, every group's sum and count is compared with
//   DuckDB's (written by DuckDB to a file); every timed step compares the
//   checksums.
// - BM_AggregationCompiledOverInterpreted: the same plan with generated
//   code (the subject) and interpreted (the peer), and generated at the
//   JIT's level none (the subject) over its default level (the peer).
// Each benchmark takes whether code generation is on; the registrations
// name the variant ("interpreted", "codegen").

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>
#include <gflags/gflags.h>

#include "benchmarks/duckdb-peer.h"
#include "benchmarks/jit-level.h"
#include "benchmarks/paired-run.h"
#include "benchmarks/tuple-source.h"
#include "exec/testutil/agg-builder.h"
#include "exec/testutil/plan-builder.h"
#include "exec/testutil/plan-runner.h"
#include "runtime/mem-pool.h"
#include "runtime/mem-tracker.h"
#include "util/cpu-info.h"
#include "util/hash-util.h"
#include "util/scoped-temp-dir.h"

DEFINE_int64(agg_rows, 10000000, "Rows of the aggregation benchmarks");
DEFINE_string(node_modules, "", "node_modules directory holding @duckdb/node-api "
              "(default: $ORVEX_NODE_MODULES, else the one scripts/setup installs)");

namespace orvex {
namespace {

using namespace agg_builder;

// One output group: key, sum, count.
typedef std::tuple<int64_t, int64_t, int64_t> Group;

// What every side computes over its groups: the number of groups, the sums
// of the sums and of the counts, and both weighted by 16 bits of the key,
// so that a row counted in the wrong group changes it.
struct Checksum {
  int64_t groups = 0;
  int64_t sum = 0;
  int64_t count = 0;
  int64_t keyed_sum = 0;
  int64_t keyed_count = 0;

  void Add(int64_t k, int64_t s, int64_t c) {
    ++groups;
    sum += s;
    count += c;
    keyed_sum += (k & 65535) * s;
    keyed_count += (k & 65535) * c;
  }
  std::string ToString() const {
    return std::to_string(groups) + " " + std::to_string(sum) + " " + std::to_string(count) +
           " " + std::to_string(keyed_sum) + " " + std::to_string(keyed_count);
  }
};

// The same checksum in DuckDB, as one text value.
const char* const kDuckDbChecksum =
    "SELECT count(*) || ' ' || sum(s) || ' ' || sum(c) || ' ' || sum((k & 65535) * s) || ' ' || "
    "sum((k & 65535) * c) FROM (SELECT k, sum(v) AS s, count(*) AS c FROM t GROUP BY k)";

struct AggFixture {
  PlanBuilder builder;
  int in_tuple;
  int out_tuple;
  PlanNodeSpec plan;
  std::vector<int64_t> keys;
  std::vector<int64_t> values;
  std::vector<Tuple*> tuples;
  std::string expected;  // the checksum over the exact groups
  int64_t num_groups;
  MemTracker tracker;
  std::unique_ptr<MemPool> pool;
  std::unique_ptr<TestFragment> descs_owner;
  int key_offset, sum_offset, count_offset;

  explicit AggFixture(int64_t groups) : num_groups(groups) {
    in_tuple = builder.AddTuple({TYPE_BIGINT, TYPE_BIGINT});
    out_tuple = builder.AddTuple({TYPE_BIGINT, TYPE_BIGINT, TYPE_BIGINT});
    plan = AggNode(1, out_tuple, {builder.SlotRef(in_tuple, 0)},
                   {AggExpr(SumBigint(), {builder.SlotRef(in_tuple, 1)}), AggExpr(CountStar(), {})},
                   false, true, PlanBuilder::Source(2, in_tuple));
    std::mt19937_64 rng(37);
    keys.resize(FLAGS_agg_rows);
    values.resize(FLAGS_agg_rows);
    for (int64_t i = 0; i < FLAGS_agg_rows; ++i) {
      keys[i] = SpreadKey(static_cast<int64_t>(rng() % static_cast<uint64_t>(groups)));
      values[i] = static_cast<int64_t>(rng() % 1000000);
    }
    std::unordered_map<int64_t, std::pair<int64_t, int64_t>> exact;
    for (size_t i = 0; i < keys.size(); ++i) {
      auto& g = exact[keys[i]];
      g.first += values[i];
      ++g.second;
    }
    Checksum checksum;
    for (const auto& g : exact) checksum.Add(g.first, g.second.first, g.second.second);
    expected = checksum.ToString();
    pool.reset(new MemPool(&tracker));
    descs_owner.reset(new TestFragment());
    if (!descs_owner->Init(builder.descriptor_table()).ok()) std::abort();
    tuples = MakeBigintTuples(descs_owner->descs().GetTupleDescriptor(in_tuple), pool.get(),
                              {&keys, &values});
    const TupleDescriptor* out = descs_owner->descs().GetTupleDescriptor(out_tuple);
    key_offset = out->slots()[0]->tuple_offset();
    sum_offset = out->slots()[1]->tuple_offset();
    count_offset = out->slots()[2]->tuple_offset();
  }

  ~AggFixture() { pool->FreeAll(); }

  // The checksum of the groups the plan returned ("" after an error);
  // 'groups' (may be null) receives every group, 'setup_ns' (may be null)
  // the time spent loading the IR module, generating and compiling.
  std::string RunPlan(bool codegen, std::vector<Group>* groups = nullptr,
                      int64_t* setup_ns = nullptr) {
    PlanRunner runner;
    runner.query_options()->__set_disable_codegen(!codegen);
    runner.AddNode(2, [this](ObjectPool* p, const TPlanNode& t, const DescriptorTbl& d) {
      return new TupleSourceNode(p, t, d, &tuples);
    });
    Checksum checksum;
    int64_t rows = RunPlanToEnd(
        &runner, PlanBuilder::Flatten(plan), builder.descriptor_table(), true,
        [&](RowBatch* batch) {
          for (int i = 0; i < batch->num_rows(); ++i) {
            const uint8_t* t = reinterpret_cast<const uint8_t*>(batch->GetRow(i)->GetTuple(0));
            int64_t k = *reinterpret_cast<const int64_t*>(t + key_offset);
            int64_t s = *reinterpret_cast<const int64_t*>(t + sum_offset);
            int64_t c = *reinterpret_cast<const int64_t*>(t + count_offset);
            checksum.Add(k, s, c);
            if (groups != nullptr) groups->emplace_back(k, s, c);
          }
        });
    if (setup_ns != nullptr) *setup_ns += CodegenSetupNs(runner.state());
    return rows < 0 ? "" : checksum.ToString();
  }
};

// One fixture at a time: 10M rows take about half a gigabyte.
AggFixture* Fixture(int64_t groups) {
  static std::unique_ptr<AggFixture> fixture;
  if (fixture == nullptr || fixture->num_groups != groups) {
    fixture.reset();
    fixture.reset(new AggFixture(groups));
  }
  return fixture.get();
}

// The hand-written bound: open addressing with linear probing over
// {key, sum, count} slots (count 0 marks an empty slot), kept at most half
// full, filled a window at a time with the keys hashed and their slots
// prefetched first.
class BoundAggregation {
 public:
  std::string Run(const std::vector<Tuple*>& tuples, int key_offset, int value_offset) {
    slots_.assign(1024, Slot());
    mask_ = slots_.size() - 1;
    used_ = 0;
    constexpr size_t kWindow = 256;
    uint32_t hashes[kWindow];
    const int64_t* keys[kWindow];
    for (size_t start = 0; start < tuples.size(); start += kWindow) {
      const size_t n = std::min(kWindow, tuples.size() - start);
      for (size_t i = 0; i < n; ++i) {
        const uint8_t* t = reinterpret_cast<const uint8_t*>(tuples[start + i]);
        keys[i] = reinterpret_cast<const int64_t*>(t + key_offset);
        hashes[i] = HashUtil::Hash(keys[i], sizeof(int64_t), 1);
        __builtin_prefetch(&slots_[hashes[i] & mask_], 1);
      }
      for (size_t i = 0; i < n; ++i) {
        const int64_t key = *keys[i];
        const int64_t value = *reinterpret_cast<const int64_t*>(
            reinterpret_cast<const uint8_t*>(keys[i]) - key_offset + value_offset);
        Slot* slot = Find(key, hashes[i]);
        if (slot->count == 0) {
          if (++used_ * 2 > slots_.size()) {
            Grow();
            slot = Find(key, hashes[i]);
          }
          slot->key = key;
        }
        slot->sum += value;
        ++slot->count;
      }
    }
    Checksum checksum;
    for (const Slot& slot : slots_) {
      if (slot.count != 0) checksum.Add(slot.key, slot.sum, slot.count);
    }
    return checksum.ToString();
  }

 private:
  struct Slot {
    int64_t key = 0;
    int64_t sum = 0;
    int64_t count = 0;
  };

  Slot* Find(int64_t key, uint32_t hash) {
    size_t idx = hash & mask_;
    while (slots_[idx].count != 0 && slots_[idx].key != key) idx = (idx + 1) & mask_;
    return &slots_[idx];
  }

  void Grow() {
    std::vector<Slot> old;
    old.swap(slots_);
    slots_.assign(old.size() * 2, Slot());
    mask_ = slots_.size() - 1;
    for (const Slot& slot : old) {
      if (slot.count != 0) *Find(slot.key, HashUtil::Hash(&slot.key, sizeof(int64_t), 1)) = slot;
    }
  }

  std::vector<Slot> slots_;
  size_t mask_ = 0;
  size_t used_ = 0;
};

void BM_AggregationOverUnorderedMap(benchmark::State& state, bool codegen) {
  AggFixture* f = Fixture(state.range(0));
  bool failed = false;
  struct SumCount {
    int64_t sum = 0;
    int64_t count = 0;
  };
  RunPaired(
      state, "aggregation_over_unordered_map", FLAGS_agg_rows,
      [&] { failed |= f->RunPlan(codegen) != f->expected; },
      [&] {
        std::unordered_map<int64_t, SumCount> groups;
        for (size_t i = 0; i < f->keys.size(); ++i) {
          SumCount& g = groups[f->keys[i]];
          g.sum += f->values[i];
          ++g.count;
        }
        Checksum checksum;
        for (const auto& g : groups) checksum.Add(g.first, g.second.sum, g.second.count);
        failed |= checksum.ToString() != f->expected;
      });
  if (failed) state.SkipWithError("a side returned other groups");
}

void BM_AggregationOverBound(benchmark::State& state, bool codegen) {
  AggFixture* f = Fixture(state.range(0));
  const TupleDescriptor* in = f->descs_owner->descs().GetTupleDescriptor(f->in_tuple);
  const int key_offset = in->slots()[0]->tuple_offset();
  const int value_offset = in->slots()[1]->tuple_offset();
  bool failed = false;
  RunPaired(
      state, "aggregation_over_bound", FLAGS_agg_rows,
      [&] { failed |= f->RunPlan(codegen) != f->expected; },
      [&] {
        BoundAggregation bound;
        failed |= bound.Run(f->tuples, key_offset, value_offset) != f->expected;
      });
  if (failed) state.SkipWithError("a side returned other groups");
}

void BM_AggregationCompiledOverInterpreted(benchmark::State& state) {
  AggFixture* f = Fixture(state.range(0));
  bool failed = false;
  RunPaired(
      state, "compiled_over_interpreted", FLAGS_agg_rows,
      [&] { failed |= f->RunPlan(true) != f->expected; },
      [&] { failed |= f->RunPlan(false) != f->expected; });
  if (failed) state.SkipWithError("a side returned other groups");
}

// The generated plan with the JIT at level none (subject) over the same at
// its default level (peer); per run, the milliseconds of loading the
// module, generating and compiling at each level.
void BM_AggregationJitNoneOverDefault(benchmark::State& state) {
  AggFixture* f = Fixture(state.range(0));
  bool failed = false;
  int64_t none_ns = 0, default_ns = 0, runs = 0;
  RunPaired(
      state, "jit_none_over_default", FLAGS_agg_rows,
      [&] {
        ScopedJitLevel level(0);
        failed |= f->RunPlan(true, nullptr, &none_ns) != f->expected;
        ++runs;
      },
      [&] { failed |= f->RunPlan(true, nullptr, &default_ns) != f->expected; });
  if (runs > 0) {
    state.counters["codegen_ms_none"] = static_cast<double>(none_ns) / runs / 1e6;
    state.counters["codegen_ms_default"] = static_cast<double>(default_ns) / runs / 1e6;
  }
  if (failed) state.SkipWithError("a side returned other groups");
}

// Every group of DuckDB's answer, sorted; false when it could not be read.
bool DuckDbGroups(DuckDbPeer* duckdb, const std::string& dir, std::vector<Group>* groups) {
  const std::string file = dir + "/groups.tsv";
  if (!duckdb->Run("COPY (SELECT k, sum(v), count(*) FROM t GROUP BY k) TO '" + file +
                   "' (HEADER false, DELIMITER '\t')").empty()) {
    return false;
  }
  std::ifstream in(file);
  int64_t k, s, c;
  while (in >> k >> s >> c) groups->emplace_back(k, s, c);
  std::sort(groups->begin(), groups->end());
  return true;
}

void BM_AggregationOverDuckDB(benchmark::State& state, bool codegen) {
  const std::string modules = DuckDbPeer::FindModules(FLAGS_node_modules);
  if (modules.empty()) {
    return state.SkipWithError("no @duckdb/node-api: set --node_modules or ORVEX_NODE_MODULES");
  }
  AggFixture* f = Fixture(state.range(0));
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
  // Every group, once, before timing.
  std::vector<Group> ours, theirs;
  if (f->RunPlan(codegen, &ours).empty()) return state.SkipWithError("the plan failed");
  std::sort(ours.begin(), ours.end());
  if (!DuckDbGroups(&duckdb, dir.path(), &theirs)) return state.SkipWithError("no DuckDB groups");
  if (ours != theirs) return state.SkipWithError("the groups differ from DuckDB's");
  bool failed = false;
  RunPaired(
      state, "aggregation_over_duckdb", FLAGS_agg_rows,
      [&] { failed |= f->RunPlan(codegen) != f->expected; },
      [&] {
        std::string checksum;
        failed |= !duckdb.Run(kDuckDbChecksum, nullptr, &checksum).empty() ||
                  checksum != f->expected;
      });
  if (failed) state.SkipWithError("a side failed or returned other groups");
}

#define ORVEX_AGG_GROUPS ->Arg(1000)->Arg(100000)->Arg(1000000)->ArgName("groups") \
    ->Unit(benchmark::kMillisecond)->Iterations(3)
BENCHMARK_CAPTURE(BM_AggregationOverUnorderedMap, interpreted, false) ORVEX_AGG_GROUPS;
BENCHMARK_CAPTURE(BM_AggregationOverUnorderedMap, codegen, true) ORVEX_AGG_GROUPS;
BENCHMARK_CAPTURE(BM_AggregationOverBound, interpreted, false) ORVEX_AGG_GROUPS;
BENCHMARK_CAPTURE(BM_AggregationOverBound, codegen, true) ORVEX_AGG_GROUPS;
BENCHMARK(BM_AggregationCompiledOverInterpreted) ORVEX_AGG_GROUPS;
BENCHMARK(BM_AggregationJitNoneOverDefault) ORVEX_AGG_GROUPS;
BENCHMARK_CAPTURE(BM_AggregationOverDuckDB, interpreted, false) ORVEX_AGG_GROUPS;
BENCHMARK_CAPTURE(BM_AggregationOverDuckDB, codegen, true) ORVEX_AGG_GROUPS;

}  // namespace
}  // namespace orvex

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  gflags::ParseCommandLineFlags(&argc, &argv, true);
  // The IR module of the build the program comes from, unless told otherwise.
  setenv("ORVEX_HOME", ORVEX_DEFAULT_HOME, 0);
  orvex::CpuInfo::Init();
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
