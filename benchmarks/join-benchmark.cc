// Copyright (c) the Orvex developers.
//
// The blocking joins, interpreted, one thread, against hand-written joins
// over the same values:
// - hash join: a probe side of BIGINT keys against a build side of unique
//   BIGINT keys (about half of the probe keys find a match), through a plan
//   of two sources; the peer builds a std::unordered_map of the build keys
//   and probes it with the same keys, writing the same output row pointers.
// - cross join of 1k x 10k rows; the peer is a nested loop writing the same
//   pairs of tuple pointers.
// Both subjects include their sources, which hand out prebuilt tuples.

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "benchmarks/paired-run.h"
#include "benchmarks/tuple-source.h"
#include "exec/exec-node.h"
#include "exec/testutil/plan-builder.h"
#include "exec/testutil/plan-runner.h"
#include "runtime/descriptors.h"
#include "runtime/mem-pool.h"
#include "runtime/row-batch.h"
#include "runtime/runtime-state.h"
#include "runtime/tuple-row.h"
#include "runtime/tuple.h"
#include "util/object-pool.h"

namespace orvex {
namespace {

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
    for (int64_t i = 0; i < num_right; ++i) right.values.push_back(i * 2);
    std::shuffle(right.values.begin(), right.values.end(), rng);
    for (int64_t i = 0; i < num_left; ++i) {
      left.values.push_back(static_cast<int64_t>(rng() % static_cast<uint64_t>(2 * num_right)));
    }
    pool.reset(new MemPool(&tracker));
    descs_owner.reset(new TestFragment());
    Status status = descs_owner->Init(builder.descriptor_table());
    if (!status.ok()) std::abort();
    MakeTuples(descs_owner->descs().GetTupleDescriptor(left_tuple), pool.get(), &left);
    MakeTuples(descs_owner->descs().GetTupleDescriptor(right_tuple), pool.get(), &right);
  }

  ~JoinFixture() { pool->FreeAll(); }

  // Runs the plan to the end; returns the number of rows.
  int64_t RunPlan() {
    PlanRunner runner;
    runner.AddNode(2, [this](ObjectPool* p, const TPlanNode& t, const DescriptorTbl& d) {
      return new TupleSourceNode(p, t, d, &left.tuples);
    });
    runner.AddNode(3, [this](ObjectPool* p, const TPlanNode& t, const DescriptorTbl& d) {
      return new TupleSourceNode(p, t, d, &right.tuples);
    });
    // One thread: the build runs inline.
    if (!runner.Build(PlanBuilder::Flatten(join), builder.descriptor_table()).ok()) std::abort();
    runner.state()->resource_pool()->set_max_quota(0);
    if (!runner.Prepare().ok() || !runner.Open().ok()) std::abort();
    RowBatch batch(runner.root()->row_desc(), runner.state()->batch_size(),
                   runner.state()->instance_mem_tracker());
    int64_t rows = 0;
    bool eos = false;
    while (!eos) {
      batch.Reset();
      if (!runner.root()->GetNext(runner.state(), &batch, &eos).ok()) std::abort();
      rows += batch.num_rows();
    }
    runner.Close();
    return rows;
  }
};

void BM_HashJoin(benchmark::State& state) {
  JoinFixture f(true, state.range(0), state.range(1));
  std::vector<Tuple*> out(2 * 1024);
  RunPaired(
      state, "hash_join_over_unordered_map", state.range(0),
      [&] { benchmark::DoNotOptimize(f.RunPlan()); },
      [&] {
        std::unordered_map<int64_t, Tuple*> table;
        for (size_t i = 0; i < f.right.values.size(); ++i) {
          table.emplace(f.right.values[i], f.right.tuples[i]);
        }
        int64_t rows = 0;
        size_t pos = 0;
        for (size_t i = 0; i < f.left.values.size(); ++i) {
          auto it = table.find(f.left.values[i]);
          if (it == table.end()) continue;
          out[pos] = f.left.tuples[i];
          out[pos + 1] = it->second;
          pos = (pos + 2) % out.size();
          ++rows;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::DoNotOptimize(rows);
      });
}
// The figure to quote is 10M x 1M; the small size is for a quick look.
BENCHMARK(BM_HashJoin)->Args({1000000, 100000})->Args({10000000, 1000000})
    ->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_CrossJoin(benchmark::State& state) {
  JoinFixture f(false, 1000, 10000);
  std::vector<Tuple*> out(2 * 1024);
  RunPaired(
      state, "cross_join_over_nested_loop", 1000 * 10000,
      [&] { benchmark::DoNotOptimize(f.RunPlan()); },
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
}
BENCHMARK(BM_CrossJoin)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace orvex

BENCHMARK_MAIN();
