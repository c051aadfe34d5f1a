// Copyright (c) the Orvex developers.
//
// ObjectPool against new and delete alone, for a small object, in batches
// of 1000: a pool is made, takes 1000 new objects and is destroyed (deleting
// them), against 1000 news followed by 1000 deletes. Both sides allocate
// and free the same objects; the difference is what the pool adds (its
// array of objects and deleters). "pool_over_new" is the ratio of times.

#include <vector>

#include <benchmark/benchmark.h>

#include "benchmarks/paired-run.h"
#include "util/object-pool.h"

namespace orvex {

struct Small {
  int64_t a = 0;
  int64_t b = 0;
};

static const int kBatch = 1000;

static void BM_PoolOverNew(benchmark::State& state) {
  std::vector<Small*> objects(kBatch);
  RunPaired(state, "pool_over_new", kBatch,
            [] {
              ObjectPool pool;
              for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(pool.Add(new Small()));
            },
            [&objects] {
              for (int i = 0; i < kBatch; ++i) objects[i] = new Small();
              benchmark::DoNotOptimize(objects.data());
              for (Small* s : objects) delete s;
            });
}
BENCHMARK(BM_PoolOverNew);

}  // namespace orvex

BENCHMARK_MAIN();
