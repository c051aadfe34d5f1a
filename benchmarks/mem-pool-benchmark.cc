// Copyright (c) the Orvex developers.
//
// Allocations of 8 to 256 bytes from a MemPool against malloc/free and a
// plain bump allocator over one buffer (which keeps no totals, no peak and
// no chunk list). Every 4096 allocations the pool is
// cleared (its chunks are kept), the malloc'ed pieces are freed and the bump
// pointer goes back to the start. Goal: at most twice the bump allocator.
//
//   build/rel/benchmarks/mem-pool-benchmark

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "runtime/mem-pool.h"
#include "runtime/mem-tracker.h"

namespace orvex {

static const int kBatch = 4096;

static std::vector<int> Sizes() {
  std::mt19937 rng(1);
  std::vector<int> sizes(kBatch);
  for (int& size : sizes) size = 8 + static_cast<int>(rng() % 249);
  return sizes;
}

static void BM_MemPool(benchmark::State& state) {
  std::vector<int> sizes = Sizes();
  MemTracker tracker;
  // On the heap, as in real use and as the bump allocator below.
  std::unique_ptr<MemPool> pool(new MemPool(&tracker));
  while (state.KeepRunningBatch(kBatch)) {
    for (int size : sizes) benchmark::DoNotOptimize(pool->Allocate(size));
    pool->Clear();
  }
  pool->FreeAll();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MemPool);

static void BM_Malloc(benchmark::State& state) {
  std::vector<int> sizes = Sizes();
  std::vector<void*> pieces(kBatch);
  while (state.KeepRunningBatch(kBatch)) {
    for (int i = 0; i < kBatch; ++i) {
      pieces[i] = malloc(sizes[i]);
      benchmark::DoNotOptimize(pieces[i]);
    }
    for (void* p : pieces) free(p);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Malloc);

// The least an allocator can do: round up and bump a pointer.
class BumpAllocator {
 public:
  explicit BumpAllocator(int64_t capacity) : buffer_(new uint8_t[capacity]), offset_(0) {}
  ~BumpAllocator() { delete[] buffer_; }
  uint8_t* Allocate(int size) {
    uint8_t* result = buffer_ + offset_;
    offset_ += (size + 7) & ~7;
    return result;
  }
  void Reset() { offset_ = 0; }

 private:
  uint8_t* buffer_;
  int64_t offset_;
};

static void BM_Bump(benchmark::State& state) {
  std::vector<int> sizes = Sizes();
  // On the heap, like the pool: some CPUs forward stores to stack slots
  // faster, which would flatter whichever allocator is kept there.
  std::unique_ptr<BumpAllocator> bump(new BumpAllocator(kBatch * 264));
  benchmark::DoNotOptimize(bump.get());
  while (state.KeepRunningBatch(kBatch)) {
    for (int size : sizes) benchmark::DoNotOptimize(bump->Allocate(size));
    bump->Reset();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Bump);

}  // namespace orvex

BENCHMARK_MAIN();
