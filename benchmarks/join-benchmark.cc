// Copyright (c) the Orvex developers.
//
// The blocking joins, one thread, against peers over the same values:
// - hash join: a probe side of BIGINT keys against a build side of unique
//   BIGINT keys (about half of the probe keys find a match; the keys spread
//   over the whole BIGINT range), through a plan of two sources. Peers: a
//   std::unordered_map of the build keys probed with the same keys, writing
//   the same output row pointers; and DuckDB (one thread) computing the
//   row count and a checksum of both output columns of the same join, which
//   every timed step compares with the plan's.
// - cross join of 1k x 10k rows; the peer is a nested loop writing the same
//   pairs of tuple pointers.
// Both subjects include their sources, which hand out prebuilt tuples. Each
// benchmark takes whether code generation is on; the registrations name the
// variant ("interpreted", "codegen": generated loops, with the time to
// generate and compile them). The hash join with generated loops is also
// paired with the same join interpreted, at the JIT's level none and at its
// default level (the third argument), with the time per fragment spent
// loading, generating and compiling ("codegen_ms").

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <memory>
#include <random>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>
#include <gflags/gflags.h>

#include "benchmarks/duckdb-peer.h"
#include "benchmarks/jit-level.h"
#include "benchmarks/paired-run.h"
#include "benchmarks/tuple-source.h"
#include "exec/exec-node.h"
#include "exec/testutil/plan-builder.h"
#include "exec/testutil/plan-runner.h"
#include "codegen/llvm-codegen.h"
#include "runtime/descriptors.h"
#include "runtime/mem-pool.h"
#include "runtime/row-batch.h"
#include "runtime/runtime-state.h"
#include "runtime/tuple-row.h"
#include "runtime/tuple.h"
#include "util/object-pool.h"
#include "util/runtime-profile.h"
#include "util/scoped-temp-dir.h"

DEFINE_string(node_modules, "", "node_modules directory holding @duckdb/node-api "
              "(default: $ORVEX_NODE_MODULES, else the one scripts/setup installs)");

namespace orvex {
namespace {

struct Table {
  std::vector<int64_t> values;
  std::vector<Tuple*> tuples;
};

struct JoinFixture {
  PlanBuilder builder;
  int left_tuple;
  int right_tuple;
  PlanNodeSpec join;
  Table left;
  Table right;
  MemTracker tracker;
  std::unique_ptr<MemPool> pool;
  std::unique_ptr<TestFragment> descs_owner;

  JoinFixture(bool hash, int64_t num_left, int64_t num_right) {
    left_tuple = builder.AddTuple({TYPE_BIGINT});
    right_tuple = builder.AddTuple({TYPE_BIGINT});
    join = PlanBuilder::Node(hash ? TPlanNodeType::HASH_JOIN_NODE : TPlanNodeType::CROSS_JOIN_NODE,
                             1, {left_tuple, right_tuple});
    join.Child(PlanBuilder::Source(2, left_tuple)).Child(PlanBuilder::Source(3, right_tuple));
    if (hash) {
      THashJoinNode hj;
      hj.join_op = TJoinOp::INNER_JOIN;
      TEqJoinCondition eq;
      eq.left = builder.SlotRef(left_tuple, 0);
      eq.right = builder.SlotRef(right_tuple, 0);
      hj.eq_join_conjuncts.push_back(eq);
      join.tnode.__set_hash_join_node(hj);
    }
    std::mt19937_64 rng(11);
    for (int64_t i = 0; i < num_right; ++i) right.values.push_back(SpreadKey(i * 2));
    std::shuffle(right.values.begin(), right.values.end(), rng);
    for (int64_t i = 0; i < num_left; ++i) {
      left.values.push_back(
          SpreadKey(static_cast<int64_t>(rng() % static_cast<uint64_t>(2 * num_right))));
    }
    pool.reset(new MemPool(&tracker));
    descs_owner.reset(new TestFragment());
    Status status = descs_owner->Init(builder.descriptor_table());
    if (!status.ok()) std::abort();
    left.tuples = MakeBigintTuples(descs_owner->descs().GetTupleDescriptor(left_tuple),
                                   pool.get(), {&left.values});
    right.tuples = MakeBigintTuples(descs_owner->descs().GetTupleDescriptor(right_tuple),
                                    pool.get(), {&right.values});
  }

  ~JoinFixture() { pool->FreeAll(); }

  // The row count and the sums of 16 bits of each output column, as text
  // (what DuckDB's kDuckDbChecksum gives).
  struct Checksum {
    int64_t rows = 0;
    int64_t left = 0;
    int64_t right = 0;
    std::string ToString() const {
      return std::to_string(rows) + " " + std::to_string(left) + " " + std::to_string(right);
    }
  };

  // Runs the plan to the end with the build inline; the number of rows, or
  // -1. 'setup_ns' (may be null) receives the time spent loading the IR
  // module, generating and compiling; 'checksum' (may be null) the output's.
  int64_t RunPlan(bool codegen, int64_t* setup_ns = nullptr, Checksum* checksum = nullptr) {
    PlanRunner runner;
    runner.query_options()->__set_disable_codegen(!codegen);
    runner.AddNode(2, [this](ObjectPool* p, const TPlanNode& t, const DescriptorTbl& d) {
      return new TupleSourceNode(p, t, d, &left.tuples);
    });
    runner.AddNode(3, [this](ObjectPool* p, const TPlanNode& t, const DescriptorTbl& d) {
      return new TupleSourceNode(p, t, d, &right.tuples);
    });
    std::function<void(RowBatch*)> consume;
    if (checksum != nullptr) {
      const int left_offset =
          descs_owner->descs().GetTupleDescriptor(left_tuple)->slots()[0]->tuple_offset();
      const int right_offset =
          descs_owner->descs().GetTupleDescriptor(right_tuple)->slots()[0]->tuple_offset();
      consume = [=](RowBatch* batch) {
        for (int i = 0; i < batch->num_rows(); ++i) {
          TupleRow* row = batch->GetRow(i);
          const uint8_t* l = reinterpret_cast<const uint8_t*>(row->GetTuple(0));
          const uint8_t* r = reinterpret_cast<const uint8_t*>(row->GetTuple(1));
          ++checksum->rows;
          checksum->left += *reinterpret_cast<const int64_t*>(l + left_offset) & 65535;
          checksum->right += *reinterpret_cast<const int64_t*>(r + right_offset) & 65535;
        }
      };
    }
    int64_t rows = RunPlanToEnd(&runner, PlanBuilder::Flatten(join), builder.descriptor_table(),
                                true, consume);
    if (setup_ns != nullptr) *setup_ns = CodegenSetupNs(runner.state());
    return rows;
  }

  // The rows an inner join of the two sides has.
  int64_t InnerJoinRows() const { return InnerJoin().rows; }
  Checksum InnerJoin() const {
    std::unordered_map<int64_t, int64_t> build;
    for (int64_t v : right.values) ++build[v];
    Checksum checksum;
    for (int64_t v : left.values) {
      auto it = build.find(v);
      if (it == build.end()) continue;
      checksum.rows += it->second;
      checksum.left += (v & 65535) * it->second;
      checksum.right += (v & 65535) * it->second;
    }
    return checksum;
  }
};

void BM_HashJoin(benchmark::State& state, bool codegen) {
  JoinFixture f(true, state.range(0), state.range(1));
  const std::string expected = f.InnerJoin().ToString();
  std::vector<Tuple*> out(2 * 1024);
  bool failed = false;
  RunPaired(
      state, "hash_join_over_unordered_map", state.range(0),
      [&] {
        JoinFixture::Checksum checksum;
        failed |= f.RunPlan(codegen, nullptr, &checksum) < 0 || checksum.ToString() != expected;
      },
      [&] {
        std::unordered_map<int64_t, Tuple*> table;
        for (size_t i = 0; i < f.right.values.size(); ++i) {
          table.emplace(f.right.values[i], f.right.tuples[i]);
        }
        JoinFixture::Checksum checksum;
        size_t pos = 0;
        for (size_t i = 0; i < f.left.values.size(); ++i) {
          auto it = table.find(f.left.values[i]);
          if (it == table.end()) continue;
          out[pos] = f.left.tuples[i];
          out[pos + 1] = it->second;
          pos = (pos + 2) % out.size();
          ++checksum.rows;
          // Equal keys: one value gives both columns' bits.
          checksum.left += f.left.values[i] & 65535;
          checksum.right += f.left.values[i] & 65535;
        }
        benchmark::DoNotOptimize(out.data());
        failed |= checksum.ToString() != expected;
      });
  if (failed) state.SkipWithError("a side returned other rows");
}
// The figure to quote is 10M x 1M; the small size is for a quick look.
BENCHMARK_CAPTURE(BM_HashJoin, interpreted, false)->Args({1000000, 100000})
    ->Args({10000000, 1000000})->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_HashJoin, codegen, true)->Args({1000000, 100000})
    ->Args({10000000, 1000000})->Unit(benchmark::kMillisecond)->Iterations(3);

// The join with generated loops over the same join interpreted: the
// speed-up code generation gives, compilation included.
void BM_HashJoinCompiledOverInterpreted(benchmark::State& state) {
  JoinFixture f(true, state.range(0), state.range(1));
  ScopedJitLevel jit_level(static_cast<int>(state.range(2)));
  const std::string expected = f.InnerJoin().ToString();
  bool failed = false;
  int64_t setup_ns = 0;
  int64_t runs = 0;
  RunPaired(
      state, "compiled_over_interpreted", state.range(0),
      [&] {
        int64_t ns = 0;
        JoinFixture::Checksum checksum;
        failed |= f.RunPlan(true, &ns, &checksum) < 0 || checksum.ToString() != expected;
        setup_ns += ns;
        ++runs;
      },
      [&] {
        JoinFixture::Checksum checksum;
        failed |= f.RunPlan(false, nullptr, &checksum) < 0 || checksum.ToString() != expected;
      });
  // Per compiled run: loading the module, generating and compiling.
  if (runs > 0) state.counters["codegen_ms"] = static_cast<double>(setup_ns) / runs / 1e6;
  if (failed) state.SkipWithError("a side returned other rows");
}
BENCHMARK(BM_HashJoinCompiledOverInterpreted)
    ->Args({1000000, 100000, 0})->Args({1000000, 100000, 2})
    ->Args({10000000, 1000000, 0})->Args({10000000, 1000000, 2})
    ->ArgNames({"left", "right", "jit_level"})->Unit(benchmark::kMillisecond)->Iterations(3);

// The same join against DuckDB answering the row count and the checksum of
// the inner join of the same two tables (loaded into memory from files of
// the same values): the join is built and probed in full, only one text
// value travels back. 10M x 1M is the figure to quote.
void BM_HashJoinOverDuckDB(benchmark::State& state, bool codegen) {
  const std::string modules = DuckDbPeer::FindModules(FLAGS_node_modules);
  if (modules.empty()) {
    return state.SkipWithError("no @duckdb/node-api: set --node_modules or ORVEX_NODE_MODULES");
  }
  JoinFixture f(true, state.range(0), state.range(1));
  const std::string expected = f.InnerJoin().ToString();
  ScopedTempDir dir;
  DuckDbPeer duckdb;
  std::string error = duckdb.Start(modules);
  for (const auto& [name, table] : {std::make_pair("l", &f.left), std::make_pair("r", &f.right)}) {
    const std::string file = dir.path() + "/" + name + ".tsv";
    if (!error.empty()) break;
    if (!WriteBigintTsv(file, {&table->values})) error = "no file " + file;
    if (error.empty()) {
      error = duckdb.Run(std::string("CREATE TABLE ") + name + " AS SELECT * FROM read_csv('" +
                         file + "', delim = '\t', header = false, columns = {'k': 'BIGINT'})");
    }
  }
  if (!error.empty()) return state.SkipWithError(error.c_str());
  bool failed = false;
  RunPaired(
      state, "hash_join_over_duckdb", state.range(0),
      [&] {
        JoinFixture::Checksum checksum;
        failed |= f.RunPlan(codegen, nullptr, &checksum) < 0 || checksum.ToString() != expected;
      },
      [&] {
        std::string checksum;
        failed |= !duckdb.Run("SELECT count(*) || ' ' || sum(l.k & 65535) || ' ' || "
                              "sum(r.k & 65535) FROM l JOIN r ON l.k = r.k",
                              nullptr, &checksum)
                       .empty() ||
                  checksum != expected;
      });
  if (failed) state.SkipWithError("a side failed or returned other rows");
}
BENCHMARK_CAPTURE(BM_HashJoinOverDuckDB, interpreted, false)->Args({1000000, 100000})
    ->Args({10000000, 1000000})->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_HashJoinOverDuckDB, codegen, true)->Args({1000000, 100000})
    ->Args({10000000, 1000000})->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_CrossJoin(benchmark::State& state, bool codegen) {
  JoinFixture f(false, 1000, 10000);
  // Every pair once: each left key 10k times, each right key 1k times.
  JoinFixture::Checksum expected;
  expected.rows = 1000 * 10000;
  for (int64_t v : f.left.values) expected.left += (v & 65535) * 10000;
  for (int64_t v : f.right.values) expected.right += (v & 65535) * 1000;
  std::vector<Tuple*> out(2 * 1024);
  bool failed = false;
  RunPaired(
      state, "cross_join_over_nested_loop", 1000 * 10000,
      [&] {
        JoinFixture::Checksum checksum;
        failed |= f.RunPlan(codegen, nullptr, &checksum) < 0 ||
                  checksum.ToString() != expected.ToString();
      },
      [&] {
        size_t pos = 0;
        for (Tuple* l : f.left.tuples) {
          for (Tuple* r : f.right.tuples) {
            out[pos] = l;
            out[pos + 1] = r;
            pos = (pos + 2) % out.size();
          }
        }
        benchmark::DoNotOptimize(out.data());
      });
  if (failed) state.SkipWithError("the cross join returned other rows");
}
BENCHMARK_CAPTURE(BM_CrossJoin, interpreted, false)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace orvex

int main(int argc, char** argv) {
  // The module of this build unless the environment names another.
  setenv("ORVEX_HOME", ORVEX_DEFAULT_HOME, 0);
  benchmark::Initialize(&argc, argv);
  gflags::ParseCommandLineFlags(&argc, &argv, true);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
