// Copyright (c) the Orvex developers.
//
// CrcHash against its bound measured on this machine: a loop of the 8-byte
// CRC32 instruction alone over the same buffer, one dependent chain as in
// CrcHash (each hash is the next one's seed). "crc_over_bound" is the time
// of CrcHash over the loop's: 1 is the most the instruction allows at the
// clock the core actually runs at, whatever /proc/cpuinfo says. memcpy of
// the same bytes and FNV (the fallback without SSE4.2) for scale.

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nmmintrin.h>

#include "benchmarks/crc-loop.h"
#include "benchmarks/paired-run.h"
#include "util/bit-util.h"
#include "util/cpu-info.h"
#include "util/hash-util.h"

using orvex::CpuInfo;
using orvex::CrcLoop;
using orvex::HashUtil;

namespace {

std::vector<uint8_t> RandomBytes(size_t len) {
  std::mt19937 rng(42);
  std::vector<uint8_t> bytes(len);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
  return bytes;
}

void BM_CrcHashOverBound(benchmark::State& state) {
  CpuInfo::Init();
  if (!CpuInfo::IsSupported(CpuInfo::SSE4_2)) {
    state.SkipWithError("no SSE4.2");
    return;
  }
  std::vector<uint8_t> data = RandomBytes(state.range(0));
  const int32_t len = static_cast<int32_t>(data.size());
  // Steps of about 64 KiB whatever the length, so clock reads do not count.
  const int reps = std::max(1, 64 * 1024 / len);
  uint32_t hash_seed = 0;
  uint32_t loop_seed = 0;
  orvex::RunPaired(state, "crc_over_bound", static_cast<int64_t>(reps) * len,
                   [&] {
                     for (int i = 0; i < reps; ++i) {
                       hash_seed = HashUtil::CrcHash(data.data(), len, hash_seed);
                     }
                     benchmark::DoNotOptimize(hash_seed);
                   },
                   [&] {
                     for (int i = 0; i < reps; ++i) loop_seed = CrcLoop(data.data(), len, loop_seed);
                     benchmark::DoNotOptimize(loop_seed);
                   });
}

void BM_Hash(benchmark::State& state) {
  CpuInfo::Init();
  std::vector<uint8_t> data = RandomBytes(state.range(0));
  uint32_t seed = 0;
  for (auto _ : state) {
    seed = HashUtil::Hash(data.data(), data.size(), seed);
    benchmark::DoNotOptimize(seed);
  }
  state.SetBytesProcessed(state.iterations() * data.size());
}

void BM_FnvHash64to32(benchmark::State& state) {
  std::vector<uint8_t> data = RandomBytes(state.range(0));
  uint32_t seed = HashUtil::FNV_SEED;
  for (auto _ : state) {
    seed = HashUtil::FnvHash64to32(data.data(), data.size(), seed);
    benchmark::DoNotOptimize(seed);
  }
  state.SetBytesProcessed(state.iterations() * data.size());
}

void BM_Memcpy(benchmark::State& state) {
  std::vector<uint8_t> data = RandomBytes(state.range(0));
  std::vector<uint8_t> copy(data.size());
  for (auto _ : state) {
    memcpy(copy.data(), data.data(), data.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * data.size());
}

void BM_Popcount(benchmark::State& state) {
  CpuInfo::Init();
  std::vector<uint8_t> bytes = RandomBytes(8 * 1024);
  std::vector<uint64_t> words(1024);
  memcpy(words.data(), bytes.data(), bytes.size());
  for (auto _ : state) {
    int total = 0;
    for (uint64_t w : words) total += orvex::BitUtil::Popcount(w);
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(state.iterations() * words.size());
}

}  // namespace

BENCHMARK(BM_CrcHashOverBound)->Arg(8)->Arg(16)->Arg(64)->Arg(4096)->Arg(64 * 1024);
BENCHMARK(BM_Hash)->Arg(16)->Arg(4096);
BENCHMARK(BM_FnvHash64to32)->Arg(16)->Arg(4096);
BENCHMARK(BM_Memcpy)->Arg(16)->Arg(4096)->Arg(64 * 1024);
BENCHMARK(BM_Popcount);

BENCHMARK_MAIN();
