// Copyright (c) the Orvex developers.
//
// Consume + Release on the leaf of a shared chain of 1, 3 and 5 trackers by
// 1, 4 and 15 threads, against the same number of raw atomic adds (one per
// level, each on its own cache line). Goal: at most twice the raw atomics.
//
//   build/rel/benchmarks/mem-tracker-benchmark

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "runtime/mem-tracker.h"

namespace orvex {

static const int kMaxDepth = 5;

// chains[d - 1] ends in a leaf at depth d; built once, before any thread
// runs, and never destroyed (a tracker is destroyed before its parent).
struct Chains {
  Chains() {
    for (int depth = 1; depth <= kMaxDepth; ++depth) {
      MemTracker* parent = nullptr;
      for (int level = 0; level < depth; ++level) {
        parent = new MemTracker(-1, "level", parent);
      }
      leaves.push_back(parent);
    }
  }
  std::vector<MemTracker*> leaves;
};
static Chains* chains = new Chains();

struct alignas(64) PaddedAtomic {
  std::atomic<int64_t> value{0};
};
static PaddedAtomic atomics[kMaxDepth];

static void BM_ConsumeRelease(benchmark::State& state) {
  MemTracker* leaf = chains->leaves[state.range(0) - 1];
  for (auto _ : state) {
    leaf->Consume(8);
    leaf->Release(8);
  }
  state.SetItemsProcessed(state.iterations());
}

static void BM_RawAtomics(benchmark::State& state) {
  const int depth = static_cast<int>(state.range(0));
  for (auto _ : state) {
    for (int i = 0; i < depth; ++i) atomics[i].value.fetch_add(8);
    for (int i = 0; i < depth; ++i) atomics[i].value.fetch_add(-8);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_ConsumeRelease)->Arg(1)->Arg(3)->Arg(5)->Threads(1)->Threads(4)->Threads(15)
    ->UseRealTime();
BENCHMARK(BM_RawAtomics)->Arg(1)->Arg(3)->Arg(5)->Threads(1)->Threads(4)->Threads(15)
    ->UseRealTime();

}  // namespace orvex

BENCHMARK_MAIN();
