// Copyright (c) the Orvex developers.
//
// The success path of Status against a bool return, calls made in batches
// of 4096 through functions that are not inlined. A Status has its own copy
// and destructor, so it is returned through memory rather than in a
// register: an OK return costs a store and a test more than a bool. That is
// the price of the design, not a fault; "status_over_bool" reports it. What
// must hold: "return Status::OK;" reads no memory (see the copy constructor).

#include <benchmark/benchmark.h>

#include "benchmarks/paired-run.h"
#include "common/status.h"

namespace orvex {

__attribute__((noinline)) Status StatusCall(int i) {
  if (__builtin_expect(i < 0, 0)) return Status("negative");
  return Status::OK;
}

__attribute__((noinline)) bool BoolCall(int i) {
  return i >= 0;
}

static const int kCalls = 4096;

static void BM_StatusOverBool(benchmark::State& state) {
  RunPaired(state, "status_over_bool", kCalls,
            [] {
              for (int i = 0; i < kCalls; ++i) {
                Status s = StatusCall(i);
                benchmark::DoNotOptimize(s.ok());
              }
            },
            [] {
              for (int i = 0; i < kCalls; ++i) {
                bool ok = BoolCall(i);
                benchmark::DoNotOptimize(ok);
              }
            });
}
BENCHMARK(BM_StatusOverBool);

}  // namespace orvex

BENCHMARK_MAIN();
