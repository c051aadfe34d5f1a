// Copyright (c) the Orvex developers.
//
// Time per field of the text parsers against the C and C++ libraries:
// StringToInt against std::from_chars (goal: within 1.2 times), StringToFloat
// against strtod, StringToDecimal against strtod, and the timestamp parser
// against strptime followed by timegm. Every benchmark parses the same 4096
// fields per iteration; items per second are fields per second.

#include <time.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "runtime/string-parser.h"
#include "runtime/timestamp-parse-util.h"
#include "runtime/timestamp-value.h"
#include "util/cpu-info.h"

namespace orvex {
namespace {

constexpr int kFields = 4096;

// Integers of every length, as a text file's column would hold them.
template <typename T>
std::vector<std::string> IntFields() {
  std::mt19937_64 rng(1);
  std::vector<std::string> fields;
  for (int i = 0; i < kFields; ++i) {
    int bits = 1 + rng() % (sizeof(T) * 8 - 1);
    T value = static_cast<T>(rng() >> (64 - bits));
    if (rng() & 1) value = static_cast<T>(-value);
    fields.push_back(std::to_string(value));
  }
  return fields;
}

std::vector<std::string> FloatFields() {
  std::mt19937_64 rng(2);
  std::vector<std::string> fields;
  char buffer[64];
  for (int i = 0; i < kFields; ++i) {
    double value = static_cast<double>(rng() % 100000000) / 100.0 - 500000.0;
    snprintf(buffer, sizeof(buffer), "%.2f", value);
    fields.push_back(buffer);
  }
  return fields;
}

std::vector<std::string> TimestampFields(bool fraction) {
  std::mt19937_64 rng(3);
  std::vector<std::string> fields;
  char buffer[64];
  for (int i = 0; i < kFields; ++i) {
    int n = snprintf(buffer, sizeof(buffer), "%04d-%02d-%02d %02d:%02d:%02d",
                     1970 + static_cast<int>(rng() % 60), 1 + static_cast<int>(rng() % 12),
                     1 + static_cast<int>(rng() % 28), static_cast<int>(rng() % 24),
                     static_cast<int>(rng() % 60), static_cast<int>(rng() % 60));
    if (fraction) {
      snprintf(buffer + n, sizeof(buffer) - n, ".%06d", static_cast<int>(rng() % 1000000));
    }
    fields.push_back(buffer);
  }
  return fields;
}

template <typename T>
void BM_StringToInt(benchmark::State& state) {
  std::vector<std::string> fields = IntFields<T>();
  for (auto _ : state) {
    for (const std::string& f : fields) {
      StringParser::ParseResult result;
      T value = StringParser::StringToInt<T>(f.data(), static_cast<int>(f.size()), &result);
      benchmark::DoNotOptimize(value);
      benchmark::DoNotOptimize(result);
    }
  }
  state.SetItemsProcessed(state.iterations() * kFields);
}
BENCHMARK_TEMPLATE(BM_StringToInt, int32_t);
BENCHMARK_TEMPLATE(BM_StringToInt, int64_t);

template <typename T>
void BM_FromChars(benchmark::State& state) {
  std::vector<std::string> fields = IntFields<T>();
  for (auto _ : state) {
    for (const std::string& f : fields) {
      T value = 0;
      auto r = std::from_chars(f.data(), f.data() + f.size(), value);
      benchmark::DoNotOptimize(value);
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetItemsProcessed(state.iterations() * kFields);
}
BENCHMARK_TEMPLATE(BM_FromChars, int32_t);
BENCHMARK_TEMPLATE(BM_FromChars, int64_t);

void BM_StringToFloat(benchmark::State& state) {
  std::vector<std::string> fields = FloatFields();
  for (auto _ : state) {
    for (const std::string& f : fields) {
      StringParser::ParseResult result;
      double value =
          StringParser::StringToFloat<double>(f.data(), static_cast<int>(f.size()), &result);
      benchmark::DoNotOptimize(value);
      benchmark::DoNotOptimize(result);
    }
  }
  state.SetItemsProcessed(state.iterations() * kFields);
}
BENCHMARK(BM_StringToFloat);

void BM_Strtod(benchmark::State& state) {
  std::vector<std::string> fields = FloatFields();
  for (auto _ : state) {
    for (const std::string& f : fields) {
      char* end;
      double value = strtod(f.c_str(), &end);
      benchmark::DoNotOptimize(value);
      benchmark::DoNotOptimize(end);
    }
  }
  state.SetItemsProcessed(state.iterations() * kFields);
}
BENCHMARK(BM_Strtod);

// The same texts as DECIMAL(18, 2).
void BM_StringToDecimal(benchmark::State& state) {
  std::vector<std::string> fields = FloatFields();
  ColumnType type = ColumnType::CreateDecimalType(18, 2);
  for (auto _ : state) {
    for (const std::string& f : fields) {
      StringParser::ParseResult result;
      Decimal8Value value = StringParser::StringToDecimal<int64_t>(
          f.data(), static_cast<int>(f.size()), type, &result);
      benchmark::DoNotOptimize(value);
      benchmark::DoNotOptimize(result);
    }
  }
  state.SetItemsProcessed(state.iterations() * kFields);
}
BENCHMARK(BM_StringToDecimal);

void BM_TimestampParse(benchmark::State& state) {
  CpuInfo::Init();
  TimestampParser::Init();
  std::vector<std::string> fields = TimestampFields(state.range(0) != 0);
  for (auto _ : state) {
    for (const std::string& f : fields) {
      TimestampValue value(f.data(), static_cast<int>(f.size()));
      benchmark::DoNotOptimize(value);
    }
  }
  state.SetItemsProcessed(state.iterations() * kFields);
}
BENCHMARK(BM_TimestampParse)->Arg(0)->Arg(1);

// strptime cannot read fractions; with them, only the seconds are read.
void BM_StrptimeTimegm(benchmark::State& state) {
  std::vector<std::string> fields = TimestampFields(state.range(0) != 0);
  for (auto _ : state) {
    for (const std::string& f : fields) {
      struct tm tm = {};
      const char* end = strptime(f.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
      time_t seconds = timegm(&tm);
      benchmark::DoNotOptimize(end);
      benchmark::DoNotOptimize(seconds);
    }
  }
  state.SetItemsProcessed(state.iterations() * kFields);
}
BENCHMARK(BM_StrptimeTimegm)->Arg(0)->Arg(1);

}  // namespace
}  // namespace orvex

BENCHMARK_MAIN();
