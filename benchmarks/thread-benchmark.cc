// Copyright (c) the Orvex developers.
//
// Starting and joining a registered Thread against a bare std::thread.
// Goal: at most 2x (the registration, the kernel id hand-over and the
// supervisor's copies are the overhead).

#include <thread>

#include <benchmark/benchmark.h>

#include "util/thread.h"

namespace orvex {

static void BM_StdThreadStartJoin(benchmark::State& state) {
  for (auto _ : state) {
    std::thread t([] {});
    t.join();
  }
}
BENCHMARK(BM_StdThreadStartJoin)->UseRealTime();

static void BM_ThreadStartJoin(benchmark::State& state) {
  for (auto _ : state) {
    Thread t("benchmark", "start-join", [] {});
    t.Join();
  }
}
BENCHMARK(BM_ThreadStartJoin)->UseRealTime();

}  // namespace orvex

int main(int argc, char** argv) {
  orvex::InitThreading();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
