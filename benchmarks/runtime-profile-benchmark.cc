// Copyright (c) the Orvex developers.
//
// Counter updates, the hottest profile operation, against a bare atomic
// add on a shared cache line, at 1, 4 and 15 threads on one counter. Goal:
// uncontended, Counter::Update and HighWaterMarkCounter::Update within twice
// the bare add.

#include <atomic>
#include <cstdint>

#include <benchmark/benchmark.h>

#include "util/runtime-profile.h"

namespace orvex {

alignas(64) static std::atomic<int64_t> shared_cell(0);
alignas(64) static RuntimeProfile::Counter counter(TCounterType::UNIT);
alignas(64) static RuntimeProfile::HighWaterMarkCounter hwm_counter(TCounterType::BYTES);

static void BM_AtomicFetchAdd(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(shared_cell.fetch_add(1));
}
BENCHMARK(BM_AtomicFetchAdd)->Threads(1)->Threads(4)->Threads(15)->UseRealTime();

// Through the base pointer, as profile users call it (a virtual call).
static void BM_CounterUpdate(benchmark::State& state) {
  RuntimeProfile::Counter* c = &counter;
  benchmark::DoNotOptimize(c);
  for (auto _ : state) c->Update(1);
}
BENCHMARK(BM_CounterUpdate)->Threads(1)->Threads(4)->Threads(15)->UseRealTime();

// Memory trackers take and give back: the peak is rarely raised.
static void BM_HighWaterMarkUpdate(benchmark::State& state) {
  RuntimeProfile::HighWaterMarkCounter* c = &hwm_counter;
  benchmark::DoNotOptimize(c);
  int64_t delta = 1;
  for (auto _ : state) {
    c->Update(delta);
    delta = -delta;
  }
}
BENCHMARK(BM_HighWaterMarkUpdate)->Threads(1)->Threads(4)->Threads(15)->UseRealTime();

// Every update raises the peak.
static void BM_HighWaterMarkRising(benchmark::State& state) {
  RuntimeProfile::HighWaterMarkCounter* c = &hwm_counter;
  benchmark::DoNotOptimize(c);
  for (auto _ : state) c->Update(1);
}
BENCHMARK(BM_HighWaterMarkRising)->Threads(1)->Threads(4)->Threads(15)->UseRealTime();

}  // namespace orvex

BENCHMARK_MAIN();
