// Copyright (c) the Orvex developers.
//
// Serialising and rebuilding 1024-row batches against the least any
// implementation must do with the same bytes, run in turn on the same batch
// (see paired-run.h): a memcpy of the tuple data plus a Snappy compression
// of it (send side, "serialize_over_memcpy_snappy"), or a Snappy
// decompression when the batch travels compressed plus a memcpy (receive
// side, "rebuild_over_snappy_memcpy"). Times per item are per batch;
// "batch_bytes" is the batch's uncompressed tuple data.
//
// Three kinds of rows. A batch is sent compressed whenever Snappy saves
// anything at all, so the label of each run says which path it took and
// the compressed size:
//   mixed: numbers, timestamps, decimals and strings from a small
//          vocabulary, which Snappy shrinks well;
//   random_strings: the same columns with random strings; the slots around
//          them still compress a little, so these are sent compressed too;
//   random_bytes: fixed-width columns filled with random bytes, which Snappy
//          cannot shrink, so the batch is sent uncompressed after the
//          attempt: the uncompressed path.

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <glog/logging.h>

#include "benchmarks/paired-run.h"
#include "generated/Results_types.h"
#include "runtime/mem-tracker.h"
#include "runtime/row-batch-test-util.h"
#include "runtime/row-batch.h"
#include "util/codec.h"
#include "util/cpu-info.h"

namespace orvex {
namespace {

const int kRows = 1024;

enum Rows { MIXED = 0, RANDOM_STRINGS = 1, RANDOM_BYTES = 2 };

std::vector<ColumnType> Columns(Rows rows) {
  if (rows == RANDOM_BYTES) {
    return {TYPE_BIGINT, TYPE_BIGINT, TYPE_BIGINT, TYPE_BIGINT,
            TYPE_DOUBLE, TYPE_DOUBLE, TYPE_DOUBLE, TYPE_DOUBLE};
  }
  return {TYPE_INT, TYPE_BIGINT, TYPE_DOUBLE, TYPE_STRING, TYPE_TIMESTAMP,
          ColumnType::CreateDecimalType(18, 2), TYPE_STRING};
}

struct Fixture {
  MemTracker tracker;
  std::unique_ptr<TestRowLayout> layout;
  std::unique_ptr<RowBatch> batch;
  TRowBatch message;
  // The uncompressed tuple data of 'message'.
  std::string data;
  std::string label;

  explicit Fixture(Rows rows) {
    CpuInfo::Init();
    layout.reset(new TestRowLayout({Columns(rows)}, {false}));
    batch.reset(new RowBatch(layout->row_desc(), kRows, &tracker));
    std::mt19937_64 rng(99);
    RandomRowOptions options;
    options.shared_tuple_pct = 0;
    options.null_slot_pct = 5;
    FillRandomRows(batch.get(), kRows, options, &rng);
    const TupleDescriptor& desc = *layout->row_desc().tuple_descriptors()[0];
    if (rows == MIXED) {
      // Strings from a small vocabulary, as columns of names and codes are.
      static const char* const kWords[] = {"customer#000012", "SHIPPED", "orvex", "AIR",
                                           "1998-12-01",      "NULL",    "MAIL",  "partition-7"};
      for (int i = 0; i < kRows; ++i) {
        Tuple* tuple = batch->GetRow(i)->GetTuple(0);
        for (const SlotDescriptor* slot : desc.string_slots()) {
          const char* word = kWords[rng() % 8];
          tuple->SetSlotValue(slot->tuple_offset(),
                              StringValue(const_cast<char*>(word), strlen(word)));
        }
        tuple->SetSlotValue(desc.slots()[0]->tuple_offset(), static_cast<int32_t>(rng() % 1000));
      }
    } else if (rows == RANDOM_BYTES) {
      // Every byte of every tuple (null indicators too: any of them is a
      // valid row of fixed-width columns).
      for (int i = 0; i < kRows; ++i) {
        uint8_t* bytes = reinterpret_cast<uint8_t*>(batch->GetRow(i)->GetTuple(0));
        for (int b = 0; b < desc.byte_size(); ++b) bytes[b] = static_cast<uint8_t>(rng());
      }
    }
    CHECK(batch->Serialize(&message).ok());
    TRowBatch plain = message;
    SetCompression(&plain, THdfsCompression::NONE);
    data = plain.tuple_data;
    if (message.compression_type == THdfsCompression::SNAPPY) {
      label = "compressed to " +
              std::to_string(100 * message.tuple_data.size() / data.size()) + "%";
    } else {
      label = "uncompressed";
    }
  }
};

Fixture* GetFixture(Rows rows) {
  static Fixture* fixtures[3] = {nullptr, nullptr, nullptr};
  if (fixtures[rows] == nullptr) fixtures[rows] = new Fixture(rows);
  return fixtures[rows];
}

void BM_Serialize(benchmark::State& state, Rows rows) {
  Fixture* f = GetFixture(rows);
  TRowBatch out;
  std::unique_ptr<Codec> compressor;
  CHECK(Codec::CreateCompressor(nullptr, false, THdfsCompression::SNAPPY, &compressor).ok());
  std::string copy(f->data.size(), '\0');
  std::string compressed(compressor->MaxOutputLen(f->data.size()), '\0');
  RunPaired(state, "serialize_over_memcpy_snappy", 1,
            [&] {
              CHECK(f->batch->Serialize(&out).ok());
              benchmark::DoNotOptimize(out.tuple_data.data());
            },
            [&] {
              memcpy(&copy[0], f->data.data(), f->data.size());
              int len = static_cast<int>(compressed.size());
              uint8_t* output = reinterpret_cast<uint8_t*>(&compressed[0]);
              CHECK(compressor
                        ->ProcessBlock(true, copy.size(),
                                       reinterpret_cast<const uint8_t*>(copy.data()), &len,
                                       &output)
                        .ok());
              benchmark::DoNotOptimize(output);
            });
  CHECK(out.compression_type == f->message.compression_type);
  state.counters["batch_bytes"] = static_cast<double>(f->data.size());
  state.SetLabel(f->label);
}

void BM_Rebuild(benchmark::State& state, Rows rows) {
  Fixture* f = GetFixture(rows);
  std::unique_ptr<Codec> decompressor;
  CHECK(Codec::CreateDecompressor(nullptr, false, THdfsCompression::SNAPPY, &decompressor).ok());
  std::string out(f->data.size(), '\0');
  std::string copy(f->data.size(), '\0');
  const bool compressed = f->message.compression_type == THdfsCompression::SNAPPY;
  RunPaired(state, "rebuild_over_snappy_memcpy", 1,
            [&] {
              std::unique_ptr<RowBatch> batch;
              CHECK(RowBatch::FromThrift(f->layout->row_desc(), f->message, &f->tracker, &batch)
                        .ok());
              benchmark::DoNotOptimize(batch.get());
            },
            [&] {
              if (compressed) {
                int len = static_cast<int>(out.size());
                uint8_t* output = reinterpret_cast<uint8_t*>(&out[0]);
                CHECK(decompressor
                          ->ProcessBlock(true, f->message.tuple_data.size(),
                                         reinterpret_cast<const uint8_t*>(
                                             f->message.tuple_data.data()),
                                         &len, &output)
                          .ok());
              }
              memcpy(&copy[0], f->data.data(), f->data.size());
              benchmark::DoNotOptimize(copy.data());
            });
  state.counters["batch_bytes"] = static_cast<double>(f->data.size());
  state.SetLabel(f->label);
}

BENCHMARK_CAPTURE(BM_Serialize, mixed, MIXED);
BENCHMARK_CAPTURE(BM_Serialize, random_strings, RANDOM_STRINGS);
BENCHMARK_CAPTURE(BM_Serialize, random_bytes, RANDOM_BYTES);
BENCHMARK_CAPTURE(BM_Rebuild, mixed, MIXED);
BENCHMARK_CAPTURE(BM_Rebuild, random_strings, RANDOM_STRINGS);
BENCHMARK_CAPTURE(BM_Rebuild, random_bytes, RANDOM_BYTES);

}  // namespace
}  // namespace orvex

BENCHMARK_MAIN();
