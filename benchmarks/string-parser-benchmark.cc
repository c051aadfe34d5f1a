// Copyright (c) the Orvex developers.
//
// The text parsers against library calls that do the same work, each pair
// run in turn on the same 4096 fields per step (see paired-run.h); every
// "*_over_*" counter is the parser's time over its peer's.
//
// - StringToInt against std::from_chars ("int_over_from_chars"; goal: at
//   most 1.2).
// - StringToFloat against std::from_chars for double ("float_over_from_chars")
//   and strtod ("float_over_strtod"). They differ in what they promise: the
//   peers round correctly (strtod also honours the locale); StringToFloat
//   computes in double and may be off by an ulp or so, by design. The
//   counter "float_differs" is the share of fields whose value differs from
//   the correctly rounded one.
// - StringToDecimal (DECIMAL(18, 2)) against an exact decimal read with the
//   library: std::from_chars of the integer digits and of the two fraction
//   digits, combined into the scaled integer ("decimal_over_from_chars").
// - The timestamp parser against strptime and timegm; with fractions the
//   peer also reads the fraction digits with std::from_chars and scales
//   them to nanoseconds, as the parser does ("timestamp_over_strptime").
//   The parser also checks the date range and builds a TimestampValue; the
//   peer only yields seconds and nanoseconds.

#include <time.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "benchmarks/paired-run.h"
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
void BM_IntOverFromChars(benchmark::State& state) {
  const std::vector<std::string> fields = IntFields<T>();
  RunPaired(state, "int_over_from_chars", kFields,
            [&] {
              for (const std::string& f : fields) {
                StringParser::ParseResult result;
                T value = StringParser::StringToInt<T>(f.data(), static_cast<int>(f.size()),
                                                       &result);
                benchmark::DoNotOptimize(value);
                benchmark::DoNotOptimize(result);
              }
            },
            [&] {
              for (const std::string& f : fields) {
                T value = 0;
                auto r = std::from_chars(f.data(), f.data() + f.size(), value);
                benchmark::DoNotOptimize(value);
                benchmark::DoNotOptimize(r);
              }
            });
}
BENCHMARK_TEMPLATE(BM_IntOverFromChars, int32_t);
BENCHMARK_TEMPLATE(BM_IntOverFromChars, int64_t);

void ParseFloats(const std::vector<std::string>& fields) {
  for (const std::string& f : fields) {
    StringParser::ParseResult result;
    double value =
        StringParser::StringToFloat<double>(f.data(), static_cast<int>(f.size()), &result);
    benchmark::DoNotOptimize(value);
    benchmark::DoNotOptimize(result);
  }
}

// Share of fields on which StringToFloat and the correctly rounded reading
// differ.
double FloatDiffers(const std::vector<std::string>& fields) {
  int differ = 0;
  for (const std::string& f : fields) {
    StringParser::ParseResult result;
    double value =
        StringParser::StringToFloat<double>(f.data(), static_cast<int>(f.size()), &result);
    double exact = 0;
    std::from_chars(f.data(), f.data() + f.size(), exact);
    if (value != exact) ++differ;
  }
  return static_cast<double>(differ) / fields.size();
}

void BM_FloatOverFromChars(benchmark::State& state) {
  const std::vector<std::string> fields = FloatFields();
  RunPaired(state, "float_over_from_chars", kFields, [&] { ParseFloats(fields); },
            [&] {
              for (const std::string& f : fields) {
                double value = 0;
                auto r = std::from_chars(f.data(), f.data() + f.size(), value);
                benchmark::DoNotOptimize(value);
                benchmark::DoNotOptimize(r);
              }
            });
  state.counters["float_differs"] = FloatDiffers(fields);
}
BENCHMARK(BM_FloatOverFromChars);

void BM_FloatOverStrtod(benchmark::State& state) {
  const std::vector<std::string> fields = FloatFields();
  RunPaired(state, "float_over_strtod", kFields, [&] { ParseFloats(fields); },
            [&] {
              for (const std::string& f : fields) {
                char* end;
                double value = strtod(f.c_str(), &end);
                benchmark::DoNotOptimize(value);
                benchmark::DoNotOptimize(end);
              }
            });
  state.counters["float_differs"] = FloatDiffers(fields);
}
BENCHMARK(BM_FloatOverStrtod);

// The same texts as DECIMAL(18, 2); every field has exactly two fraction
// digits, so the peer need not scale.
void BM_DecimalOverFromChars(benchmark::State& state) {
  const std::vector<std::string> fields = FloatFields();
  ColumnType type = ColumnType::CreateDecimalType(18, 2);
  RunPaired(state, "decimal_over_from_chars", kFields,
            [&] {
              for (const std::string& f : fields) {
                StringParser::ParseResult result;
                Decimal8Value value = StringParser::StringToDecimal<int64_t>(
                    f.data(), static_cast<int>(f.size()), type, &result);
                benchmark::DoNotOptimize(value);
                benchmark::DoNotOptimize(result);
              }
            },
            [&] {
              for (const std::string& f : fields) {
                const char* end = f.data() + f.size();
                const bool negative = f[0] == '-';
                int64_t whole = 0;
                int64_t fraction = 0;
                auto r = std::from_chars(f.data() + negative, end, whole);
                if (r.ptr < end && *r.ptr == '.') r = std::from_chars(r.ptr + 1, end, fraction);
                int64_t value = whole * 100 + fraction;
                if (negative) value = -value;
                benchmark::DoNotOptimize(value);
                benchmark::DoNotOptimize(r);
              }
            });
}
BENCHMARK(BM_DecimalOverFromChars);

// Argument: 1 when the fields carry six fraction digits.
void BM_TimestampOverStrptime(benchmark::State& state) {
  CpuInfo::Init();
  TimestampParser::Init();
  const std::vector<std::string> fields = TimestampFields(state.range(0) != 0);
  static const int64_t kScale[] = {1000000000, 100000000, 10000000, 1000000, 100000,
                                   10000,      1000,      100,      10,      1};
  RunPaired(state, "timestamp_over_strptime", kFields,
            [&] {
              for (const std::string& f : fields) {
                TimestampValue value(f.data(), static_cast<int>(f.size()));
                benchmark::DoNotOptimize(value);
              }
            },
            [&] {
              for (const std::string& f : fields) {
                struct tm tm = {};
                const char* end = strptime(f.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
                time_t seconds = timegm(&tm);
                int64_t nanos = 0;
                const char* stop = f.data() + f.size();
                if (end != nullptr && end < stop && *end == '.') {
                  auto r = std::from_chars(end + 1, stop, nanos);
                  nanos *= kScale[std::min<ptrdiff_t>(r.ptr - end - 1, 9)];
                }
                benchmark::DoNotOptimize(seconds);
                benchmark::DoNotOptimize(nanos);
              }
            });
}
BENCHMARK(BM_TimestampOverStrptime)->ArgName("fraction")->Arg(0)->Arg(1);

}  // namespace
}  // namespace orvex

BENCHMARK_MAIN();
