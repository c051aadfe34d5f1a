// Copyright (c) the Orvex developers.
//
// CrcHash throughput against memcpy of the same bytes and against its bound:
// one chain of dependent CRC32 instructions, 8 bytes each, 3 cycles of
// latency, so at most 8/3 bytes per cycle (the "bound" counter, from the
// clock rate CpuInfo reads). FNV, the fallback without SSE4.2, for scale.

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "util/bit-util.h"
#include "util/cpu-info.h"
#include "util/hash-util.h"

using orvex::CpuInfo;
using orvex::HashUtil;

namespace {

std::vector<uint8_t> RandomBytes(size_t len) {
  std::mt19937 rng(42);
  std::vector<uint8_t> bytes(len);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
  return bytes;
}

void SetBound(benchmark::State& state) {
  // Bytes per second the dependent instruction chain allows.
  state.counters["bound_bytes_per_second"] =
      static_cast<double>(CpuInfo::cycles_per_ms()) * 1000.0 * 8.0 / 3.0;
}

void BM_CrcHash(benchmark::State& state) {
  CpuInfo::Init();
  std::vector<uint8_t> data = RandomBytes(state.range(0));
  uint32_t seed = 0;
  for (auto _ : state) {
    seed = HashUtil::CrcHash(data.data(), data.size(), seed);
    benchmark::DoNotOptimize(seed);
  }
  state.SetBytesProcessed(state.iterations() * data.size());
  SetBound(state);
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

BENCHMARK(BM_CrcHash)->Arg(8)->Arg(16)->Arg(64)->Arg(4096)->Arg(64 * 1024);
BENCHMARK(BM_Hash)->Arg(16)->Arg(4096);
BENCHMARK(BM_FnvHash64to32)->Arg(16)->Arg(4096);
BENCHMARK(BM_Memcpy)->Arg(16)->Arg(4096)->Arg(64 * 1024);
BENCHMARK(BM_Popcount);

BENCHMARK_MAIN();
