// Copyright (c) the Orvex developers.
//
// The scanner base's interpreted row writer, WriteAlignedTuples, over 1024
// rows of 8 INT columns whose field locations the parser found, against a
// hand-written loop over the same field locations that parses each field
// with StringParser and stores it in the same tuple layout (an empty field
// NULL, a failed one NULL), paired in one run (paired-run.h). The subject
// also pays the NULL-marker test, the per-slot type dispatch of the text
// converter, the error flags and the (empty) conjunct evaluation.
//
// Counter: "write_over_loop" (goal: at most 1.3); subject_ns and peer_ns
// are nanoseconds per row.

#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "benchmarks/paired-run.h"
#include "exec/delimited-text-parser.h"
#include "exec/testutil/text-scan-fixture.h"
#include "runtime/string-parser.h"
#include "runtime/timestamp-parse-util.h"
#include "util/cpu-info.h"

namespace orvex {
namespace {

constexpr int kRows = 1024;
constexpr int kCols = 8;

void BM_WriteAlignedTuples(benchmark::State& state) {
  CpuInfo::Init();
  TimestampParser::Init();
  ScanSpec spec;
  spec.types.assign(kCols, ColumnType(TYPE_INT));
  spec.batch_size = kRows;
  ScanFixture f(spec);
  if (!f.status().ok()) {
    state.SkipWithError(f.status().GetErrorMsg().c_str());
    return;
  }
  std::unique_ptr<MemoryTextScanner> scanner(new MemoryTextScanner(f.node(), f.state()));
  Status status = scanner->Prepare(f.NewContext());
  if (!status.ok()) {
    state.SkipWithError(status.GetErrorMsg().c_str());
    return;
  }
  // The text: random integers of every length.
  std::mt19937_64 rng(8);
  std::string text;
  for (int r = 0; r < kRows; ++r) {
    for (int c = 0; c < kCols; ++c) {
      if (c > 0) text += ',';
      int bits = 1 + static_cast<int>(rng() % 31);
      text += std::to_string(static_cast<int32_t>(rng() >> (64 - bits)) * ((rng() & 1) ? -1 : 1));
    }
    text += '\n';
  }
  bool materialized[kCols];
  for (bool& m : materialized) m = true;
  DelimitedTextParser parser(kCols, 0, materialized, '\n', ',');
  std::vector<FieldLocation> fields(kRows * kCols + kCols);
  std::vector<char*> row_ends(kRows);
  char* pos = &text[0];
  int num_tuples = 0;
  int num_fields = 0;
  char* next_column_start;
  status = parser.ParseFieldLocations(kRows, text.size(), &pos, row_ends.data(), fields.data(),
                                      &num_tuples, &num_fields, &next_column_start);
  if (!status.ok() || num_tuples != kRows) {
    state.SkipWithError("the text did not parse");
    return;
  }

  MemPool* pool;
  Tuple* tuple_mem;
  TupleRow* row_mem;
  scanner->GetMemory(&pool, &tuple_mem, &row_mem);
  scanner->set_tuple(tuple_mem);
  const int row_size = scanner->batch()->row_byte_size();
  const TupleDescriptor* desc = f.node()->tuple_desc();
  const int tuple_size = desc->byte_size();
  std::vector<SlotDescriptor*> slots = f.node()->materialized_slots();
  // The peer's own tuples and rows, laid out as the batch's.
  std::vector<uint8_t> peer_tuples(static_cast<size_t>(kRows) * tuple_size);
  std::vector<Tuple*> peer_rows(kRows);
  int written = 0;
  auto subject = [&]() {
    written = scanner->WriteAlignedTuples(pool, row_mem, row_size, fields.data(), kRows, kRows,
                                          kCols, 0);
    benchmark::DoNotOptimize(tuple_mem);
  };
  auto peer = [&]() {
    const FieldLocation* field = fields.data();
    for (int r = 0; r < kRows; ++r) {
      Tuple* tuple = reinterpret_cast<Tuple*>(&peer_tuples[static_cast<size_t>(r) * tuple_size]);
      memset(tuple, 0, desc->num_null_bytes());
      for (int c = 0; c < kCols; ++c, ++field) {
        const SlotDescriptor* slot = slots[c];
        if (field->len == 0) {
          tuple->SetNull(slot->null_indicator_offset());
          continue;
        }
        StringParser::ParseResult result;
        int32_t v = StringParser::StringToInt<int32_t>(field->start, field->len, &result);
        if (result == StringParser::PARSE_FAILURE) {
          tuple->SetNull(slot->null_indicator_offset());
        } else {
          tuple->SetSlotValue(slot->tuple_offset(), v);
        }
      }
      peer_rows[r] = tuple;
    }
    benchmark::DoNotOptimize(peer_tuples.data());
    benchmark::DoNotOptimize(peer_rows.data());
  };
  RunPaired(state, "write_over_loop", kRows, subject, peer);
  if (written != kRows) state.SkipWithError("rows went missing");
  // Both wrote the same values.
  for (int r = 0; r < kRows; ++r) {
    const Tuple* a = reinterpret_cast<const Tuple*>(reinterpret_cast<uint8_t*>(tuple_mem) +
                                                    static_cast<size_t>(r) * tuple_size);
    const Tuple* b =
        reinterpret_cast<const Tuple*>(&peer_tuples[static_cast<size_t>(r) * tuple_size]);
    for (const SlotDescriptor* slot : slots) {
      const bool null = a->IsNull(slot->null_indicator_offset());
      if (null != b->IsNull(slot->null_indicator_offset()) ||
          (!null && a->GetSlotValue<int32_t>(slot->tuple_offset()) !=
                        b->GetSlotValue<int32_t>(slot->tuple_offset()))) {
        state.SkipWithError("the loops wrote different tuples");
        r = kRows;
        break;
      }
    }
  }
  scanner->Close();
}

BENCHMARK(BM_WriteAlignedTuples)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace orvex

BENCHMARK_MAIN();
