// Copyright (c) the Orvex developers.
//
// SpinLock against std::mutex around a tiny critical section, uncontended
// and with four threads on one lock.

#include <cstdint>
#include <mutex>

#include <benchmark/benchmark.h>

#include "util/spinlock.h"

namespace orvex {

static SpinLock spin_lock;
static std::mutex mutex;
static int64_t counter = 0;

static void BM_SpinLock(benchmark::State& state) {
  for (auto _ : state) {
    spin_lock.Lock();
    benchmark::DoNotOptimize(++counter);
    spin_lock.Unlock();
  }
}
BENCHMARK(BM_SpinLock)->Threads(1)->Threads(4)->UseRealTime();

static void BM_Mutex(benchmark::State& state) {
  for (auto _ : state) {
    mutex.lock();
    benchmark::DoNotOptimize(++counter);
    mutex.unlock();
  }
}
BENCHMARK(BM_Mutex)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace orvex

BENCHMARK_MAIN();
