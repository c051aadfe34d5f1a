// Copyright (c) the Orvex developers.
//
// The delimited-text parser over an in-memory buffer, as the text scanner
// drives it (ParseFieldLocations again and again, 1024 rows a call), on its
// 16-byte path and on the forced byte path, against two bounds measured on
// the same buffer in the same run: a memchr count of the line feeds and a
// sum of the buffer's 8-byte words (what reading the bytes costs). All four
// run in turn, a whole buffer at a time, which one goes first rotating, each
// timed on its own (as paired-run.h does for two).
//
// Inputs: 8 columns of ~8-byte fields; 100 columns of which 2 are
// materialised; 4 columns of 200-byte strings; 8 narrow columns with 1% of
// the fields holding an escaped delimiter (parser with an escape
// character); the narrow rows with no column materialised (a row count);
// the narrow rows with CR LF line ends. Each over an L2-sized (256 KiB) and
// a DRAM-sized (64 MiB) buffer.
//
// Counters: "block_GBps", "bytes_GBps", "memchr_GBps", "words_GBps" (GB/s
// of the buffer), and the time ratios "block_over_bytes",
// "block_over_memchr", "block_over_words" (below 1: the block path is
// faster). Goals per core: block_GBps >= 1.1 on narrow fields,
// block_over_bytes <= 0.33 (3x the byte path), and for the row count
// block_over_memchr <= 1.67 (0.6x memchr's throughput).

#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "exec/delimited-text-parser.h"
#include "util/cpu-info.h"

namespace orvex {
namespace {

enum Input { NARROW, WIDE, STRINGS, ESCAPES, COUNT_ONLY, CRLF, ONE_OF_16 };

const char* InputName(int input) {
  static const char* const kNames[] = {"narrow", "wide_2_of_100", "strings_200", "escapes_1pct",
                                       "count_only", "crlf", "third_of_16"};
  return kNames[input];
}

struct Text {
  std::string bytes;
  int num_cols;
  std::vector<char> materialized;  // bools, one per column
  char escape = '\0';
  int64_t rows = 0;
};

void AppendField(std::mt19937_64* rng, int len, std::string* out) {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (int i = 0; i < len; ++i) out->push_back(kChars[(*rng)() % 36]);
}

Text MakeText(int input, int64_t size) {
  std::mt19937_64 rng(input + 1);
  Text t;
  t.num_cols = input == WIDE ? 100 : input == STRINGS ? 4 : input == ONE_OF_16 ? 16 : 8;
  t.materialized.assign(t.num_cols, input == COUNT_ONLY ? 0 : 1);
  if (input == WIDE) {
    t.materialized.assign(t.num_cols, 0);
    t.materialized[3] = t.materialized[70] = 1;
  }
  // The text-scan benchmark's sum: the third of 16 columns.
  if (input == ONE_OF_16) {
    t.materialized.assign(t.num_cols, 0);
    t.materialized[2] = 1;
  }
  if (input == ESCAPES) t.escape = '\\';
  const char* line_end = input == CRLF ? "\r\n" : "\n";
  t.bytes.reserve(size + 4096);
  while (static_cast<int64_t>(t.bytes.size()) < size) {
    for (int col = 0; col < t.num_cols; ++col) {
      if (col > 0) t.bytes.push_back(',');
      int len = input == STRINGS ? 200 : input == WIDE ? 4 + rng() % 5 : 6 + rng() % 5;
      AppendField(&rng, len, &t.bytes);
      if (input == ESCAPES && rng() % 100 == 0) t.bytes += "\\,";
    }
    t.bytes += line_end;
    ++t.rows;
  }
  return t;
}

struct Parse {
  explicit Parse(const Text& text)
    : parser(text.num_cols, 0, reinterpret_cast<const bool*>(text.materialized.data()), '\n',
             ',', '\0', text.escape),
      fields(kRowsPerCall * text.num_cols + text.num_cols),
      row_ends(kRowsPerCall) {}

  // Rows found in the whole buffer.
  int64_t Run(std::string* bytes) {
    parser.ParserReset();
    char* pos = &(*bytes)[0];
    char* end = pos + bytes->size();
    int64_t rows = 0;
    while (pos < end) {
      int num_tuples = 0;
      int num_fields = 0;
      char* next_column_start;
      Status status = parser.ParseFieldLocations(kRowsPerCall, end - pos, &pos, row_ends.data(),
                                                 fields.data(), &num_tuples, &num_fields,
                                                 &next_column_start);
      benchmark::DoNotOptimize(status.ok());
      benchmark::DoNotOptimize(fields.data());
      rows += num_tuples;
    }
    return rows;
  }

  static constexpr int kRowsPerCall = 1024;
  DelimitedTextParser parser;
  std::vector<FieldLocation> fields;
  std::vector<char*> row_ends;
};

int64_t MemchrCount(const std::string& bytes) {
  const char* p = bytes.data();
  const char* end = p + bytes.size();
  int64_t n = 0;
  while ((p = static_cast<const char*>(memchr(p, '\n', end - p))) != nullptr) {
    ++n;
    ++p;
  }
  return n;
}

uint64_t SumWords(const std::string& bytes) {
  const char* p = bytes.data();
  const size_t words = bytes.size() / 8;
  uint64_t sum = 0;
  for (size_t i = 0; i < words; ++i) {
    uint64_t w;
    memcpy(&w, p + i * 8, 8);
    sum += w;
  }
  return sum;
}

void BM_DelimitedText(benchmark::State& state) {
  CpuInfo::Init();
  const int input = static_cast<int>(state.range(0));
  const int64_t size = state.range(1);
  Text text = MakeText(input, size);
  Parse parse(text);
  const bool have_sse = CpuInfo::IsSupported(CpuInfo::SSE4_2);
  using Clock = std::chrono::steady_clock;
  Clock::duration times[4] = {};
  int first = 0;
  for (auto _ : state) {
    for (int turn = 0; turn < 4; ++turn) {
      const int who = (first + turn) % 4;
      Clock::time_point start = Clock::now();
      switch (who) {
        case 0: {
          int64_t rows = parse.Run(&text.bytes);
          if (rows != text.rows) state.SkipWithError("block path miscounted rows");
          break;
        }
        case 1: {
          CpuInfo::EnableFeature(CpuInfo::SSE4_2, false);
          int64_t rows = parse.Run(&text.bytes);
          if (have_sse) CpuInfo::EnableFeature(CpuInfo::SSE4_2, true);
          if (rows != text.rows) state.SkipWithError("byte path miscounted rows");
          break;
        }
        case 2:
          benchmark::DoNotOptimize(MemchrCount(text.bytes));
          break;
        case 3:
          benchmark::DoNotOptimize(SumWords(text.bytes));
          break;
      }
      times[who] += Clock::now() - start;
    }
    first = (first + 1) % 4;
  }
  const double bytes = static_cast<double>(state.iterations()) * text.bytes.size();
  auto ns = [&](int who) { return std::chrono::duration<double, std::nano>(times[who]).count(); };
  state.counters["block_GBps"] = bytes / ns(0);
  state.counters["bytes_GBps"] = bytes / ns(1);
  state.counters["memchr_GBps"] = bytes / ns(2);
  state.counters["words_GBps"] = bytes / ns(3);
  state.counters["block_over_bytes"] = ns(0) / ns(1);
  state.counters["block_over_memchr"] = ns(0) / ns(2);
  state.counters["block_over_words"] = ns(0) / ns(3);
  state.SetLabel(InputName(input));
}

void Inputs(benchmark::internal::Benchmark* b) {
  for (int input = NARROW; input <= ONE_OF_16; ++input) {
    for (int64_t size : {int64_t{256} << 10, int64_t{64} << 20}) b->Args({input, size});
  }
}

BENCHMARK(BM_DelimitedText)->Apply(Inputs)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace orvex

BENCHMARK_MAIN();
