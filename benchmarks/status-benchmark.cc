// Copyright (c) the Orvex developers.
//
// The success path of Status must cost no more than a bool return.

#include <benchmark/benchmark.h>

#include "common/status.h"

namespace orvex {

__attribute__((noinline)) Status StatusCall(int i) {
  if (__builtin_expect(i < 0, 0)) return Status("negative");
  return Status::OK;
}

__attribute__((noinline)) bool BoolCall(int i) {
  return i >= 0;
}

static void BM_StatusOk(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    Status s = StatusCall(i++ & 0xFFFF);
    benchmark::DoNotOptimize(s.ok());
  }
}
BENCHMARK(BM_StatusOk);

static void BM_BoolOk(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    bool ok = BoolCall(i++ & 0xFFFF);
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_BoolOk);

}  // namespace orvex

BENCHMARK_MAIN();
