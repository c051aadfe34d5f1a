// Copyright (c) the Orvex developers.
//
// ObjectPool::Add on top of new, against new alone, for a small object.

#include <vector>

#include <benchmark/benchmark.h>

#include "util/object-pool.h"

namespace orvex {

struct Small {
  int64_t a = 0;
  int64_t b = 0;
};

static const int kBatch = 1000;

static void BM_NewAlone(benchmark::State& state) {
  std::vector<Small*> objects(kBatch);
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) objects[i] = new Small();
    benchmark::DoNotOptimize(objects.data());
    state.PauseTiming();
    for (Small* s : objects) delete s;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_NewAlone);

static void BM_NewAndPoolAdd(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    ObjectPool* pool = new ObjectPool();
    state.ResumeTiming();
    for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(pool->Add(new Small()));
    state.PauseTiming();
    delete pool;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_NewAndPoolAdd);

}  // namespace orvex

BENCHMARK_MAIN();
