// Copyright (c) the Orvex developers.
//
// The seeded string hashes against the standard library's string hash.

#include <functional>
#include <random>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>

#include "gutil/hash/string-hash.h"

namespace {

// The fixed seed gives equal lengths identical bytes, so the three benchmarks hash the same input.
std::string RandomBytes(size_t len) {
  std::mt19937 rng(42);
  std::string s(len, '\0');
  // Keeps the low eight bits of each 32-bit draw; zero bytes can occur, so callers pass the length
  // explicitly.
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

void BM_Hash32(benchmark::State& state) {
  std::string s = RandomBytes(state.range(0));
  for (auto _ : state) {
    // Without this sink the compiler could drop the unused hash.
    benchmark::DoNotOptimize(Hash32StringWithSeed(s.data(), s.size(), 314159265));
  }
  state.SetBytesProcessed(state.iterations() * s.size());
}

void BM_Hash64(benchmark::State& state) {
  std::string s = RandomBytes(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(Hash64StringWithSeed(s.data(), s.size(), 0));
  }
  // 1000 iterations at 64 bytes count as 64000 bytes, reported as a rate.
  state.SetBytesProcessed(state.iterations() * s.size());
}

void BM_StdHash(benchmark::State& state) {
  std::string s = RandomBytes(state.range(0));
  std::hash<std::string_view> hasher;
  for (auto _ : state) {
    // The view copies no bytes, so no allocation is timed.
    benchmark::DoNotOptimize(hasher(std::string_view(s)));
  }
  state.SetBytesProcessed(state.iterations() * s.size());
}

}  // namespace

// Each argument is the input length in bytes, read through range(0).
BENCHMARK(BM_Hash32)->Arg(8)->Arg(64)->Arg(4096);
BENCHMARK(BM_Hash64)->Arg(8)->Arg(64)->Arg(4096);
BENCHMARK(BM_StdHash)->Arg(8)->Arg(64)->Arg(4096);

BENCHMARK_MAIN();
