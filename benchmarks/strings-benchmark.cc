// Copyright (c) the Orvex developers.
//
// The string utilities on the paths of every message: decimal writing,
// templates and concatenation, each against what one would write by hand.
// Goals: FastInt64ToBufferLeft and Substitute within 1.5x of std::to_chars
// and of a hand-written append chain.

#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "gutil/strings/numbers.h"
#include "gutil/strings/strcat.h"
#include "gutil/strings/substitute.h"

namespace {

// Values of every magnitude, both signs.
const std::vector<int64_t>& Values() {
  static const std::vector<int64_t> values = [] {
    std::mt19937_64 rng(1);
    std::vector<int64_t> v(4096);
    for (int64_t& x : v) x = static_cast<int64_t>(rng()) >> (rng() % 64);
    return v;
  }();
  return values;
}

// Small counts, as most messages carry.
const std::vector<int64_t>& SmallValues() {
  static const std::vector<int64_t> values = [] {
    std::mt19937_64 rng(2);
    std::vector<int64_t> v(4096);
    for (int64_t& x : v) x = static_cast<int64_t>(rng() % 100000);
    return v;
  }();
  return values;
}

const std::vector<int64_t>& Pick(const benchmark::State& state) {
  return state.range(0) == 0 ? Values() : SmallValues();
}

void BM_FastInt64ToBufferLeft(benchmark::State& state) {
  const std::vector<int64_t>& values = Pick(state);
  char buf[32];
  size_t i = 0;
  for (auto _ : state) {
    char* end = FastInt64ToBufferLeft(values[i++ & 4095], buf);
    benchmark::DoNotOptimize(end);
    benchmark::ClobberMemory();
  }
}

void BM_ToChars(benchmark::State& state) {
  const std::vector<int64_t>& values = Pick(state);
  char buf[32];
  size_t i = 0;
  for (auto _ : state) {
    auto result = std::to_chars(buf, buf + sizeof(buf), values[i++ & 4095]);
    *result.ptr = '\0';
    benchmark::DoNotOptimize(result.ptr);
    benchmark::ClobberMemory();
  }
}

void BM_Snprintf(benchmark::State& state) {
  const std::vector<int64_t>& values = Pick(state);
  char buf[32];
  size_t i = 0;
  for (auto _ : state) {
    int n = snprintf(buf, sizeof(buf), "%" PRId64, values[i++ & 4095]);
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
}

const std::string kPoolName = "root.default-pool";

void BM_Substitute(benchmark::State& state) {
  const std::vector<int64_t>& values = SmallValues();
  size_t i = 0;
  for (auto _ : state) {
    std::string s = strings::Substitute("Admission for pool $0 queued, $1 queries ahead",
                                        kPoolName, static_cast<int>(values[i++ & 4095]));
    benchmark::DoNotOptimize(s.data());
  }
}

// What one writes without the library.
void BM_HandWrittenAppend(benchmark::State& state) {
  const std::vector<int64_t>& values = SmallValues();
  size_t i = 0;
  for (auto _ : state) {
    std::string s = "Admission for pool ";
    s += kPoolName;
    s += " queued, ";
    s += std::to_string(static_cast<int>(values[i++ & 4095]));
    s += " queries ahead";
    benchmark::DoNotOptimize(s.data());
  }
}

// The same chain with the best a hand can do: one reservation, no
// temporary for the number.
void BM_HandWrittenAppendReserved(benchmark::State& state) {
  const std::vector<int64_t>& values = SmallValues();
  size_t i = 0;
  for (auto _ : state) {
    std::string s;
    s.reserve(64);
    s.append("Admission for pool ");
    s.append(kPoolName);
    s.append(" queued, ");
    char buf[16];
    auto r = std::to_chars(buf, buf + sizeof(buf), static_cast<int>(values[i++ & 4095]));
    s.append(buf, r.ptr);
    s.append(" queries ahead");
    benchmark::DoNotOptimize(s.data());
  }
}

const std::string kA = "/data/orvex/scratch";
const std::string kB = "/orvex-";
const std::string kC = "0123456789abcdef:fedcba9876543210";
const std::string kD = ".spill";

void BM_StrCat4(benchmark::State& state) {
  for (auto _ : state) {
    std::string s = StrCat(kA, kB, kC, kD);
    benchmark::DoNotOptimize(s.data());
  }
}

void BM_StringPlus4(benchmark::State& state) {
  for (auto _ : state) {
    std::string s = kA + kB + kC + kD;
    benchmark::DoNotOptimize(s.data());
  }
}

}  // namespace

// Argument 0: values of every magnitude; 1: small counts.
BENCHMARK(BM_FastInt64ToBufferLeft)->Arg(0)->Arg(1);
BENCHMARK(BM_ToChars)->Arg(0)->Arg(1);
BENCHMARK(BM_Snprintf)->Arg(0)->Arg(1);
BENCHMARK(BM_Substitute);
BENCHMARK(BM_HandWrittenAppend);
BENCHMARK(BM_HandWrittenAppendReserved);
BENCHMARK(BM_StrCat4);
BENCHMARK(BM_StringPlus4);

BENCHMARK_MAIN();
