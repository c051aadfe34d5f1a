// Copyright (c) the Orvex developers.
//
// Serialising and rebuilding 1024-row batches against the least any
// implementation must do with the same bytes: a memcpy of the tuple data
// plus Snappy compression (send side) or Snappy decompression plus a memcpy
// (receive side). Bytes per second count the uncompressed tuple data.
//
// Two kinds of rows: "mixed" (numbers, timestamps, decimals and strings from
// a small vocabulary, which Snappy shrinks) and "random" (random strings,
// which it does not, so the batch goes uncompressed after the attempt).

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <glog/logging.h>

#include "generated/Results_types.h"
#include "runtime/mem-tracker.h"
#include "runtime/row-batch-test-util.h"
#include "runtime/row-batch.h"
#include "util/codec.h"
#include "util/cpu-info.h"

namespace orvex {
namespace {

const int kRows = 1024;

struct Fixture {
  MemTracker tracker;
  std::unique_ptr<TestRowLayout> layout;
  std::unique_ptr<RowBatch> batch;
  TRowBatch message;
  // The uncompressed tuple data of 'message'.
  std::string data;

  explicit Fixture(bool random_strings) {
    CpuInfo::Init();
    layout.reset(new TestRowLayout(
        {{TYPE_INT, TYPE_BIGINT, TYPE_DOUBLE, TYPE_STRING, TYPE_TIMESTAMP,
          ColumnType::CreateDecimalType(18, 2), TYPE_STRING}},
        {false}));
    batch.reset(new RowBatch(layout->row_desc(), kRows, &tracker));
    std::mt19937_64 rng(99);
    RandomRowOptions options;
    options.shared_tuple_pct = 0;
    options.null_slot_pct = 5;
    FillRandomRows(batch.get(), kRows, options, &rng);
    if (!random_strings) {
      // Strings from a small vocabulary, as columns of names and codes are.
      static const char* const kWords[] = {"customer#000012", "SHIPPED", "orvex", "AIR",
                                           "1998-12-01",      "NULL",    "MAIL",  "partition-7"};
      const TupleDescriptor& desc = *layout->row_desc().tuple_descriptors()[0];
      for (int i = 0; i < kRows; ++i) {
        Tuple* tuple = batch->GetRow(i)->GetTuple(0);
        for (const SlotDescriptor* slot : desc.string_slots()) {
          const char* word = kWords[rng() % 8];
          tuple->SetSlotValue(slot->tuple_offset(),
                              StringValue(const_cast<char*>(word), strlen(word)));
        }
        tuple->SetSlotValue(desc.slots()[0]->tuple_offset(), static_cast<int32_t>(rng() % 1000));
      }
    }
    CHECK(batch->Serialize(&message).ok());
    TRowBatch plain = message;
    SetCompression(&plain, THdfsCompression::NONE);
    data = plain.tuple_data;
  }
};

Fixture* GetFixture(bool random_strings) {
  static Fixture* fixtures[2] = {nullptr, nullptr};
  if (fixtures[random_strings] == nullptr) fixtures[random_strings] = new Fixture(random_strings);
  return fixtures[random_strings];
}

void BM_Serialize(benchmark::State& state) {
  Fixture* f = GetFixture(state.range(0));
  TRowBatch out;
  for (auto _ : state) {
    CHECK(f->batch->Serialize(&out).ok());
    benchmark::DoNotOptimize(out.tuple_data.data());
  }
  state.SetBytesProcessed(state.iterations() * f->data.size());
  state.SetLabel(out.compression_type == THdfsCompression::SNAPPY ? "compressed" : "uncompressed");
}

// memcpy of the data plus one Snappy compression of it.
void BM_MemcpySnappyCompress(benchmark::State& state) {
  Fixture* f = GetFixture(state.range(0));
  std::unique_ptr<Codec> compressor;
  CHECK(Codec::CreateCompressor(nullptr, false, THdfsCompression::SNAPPY, &compressor).ok());
  std::string copy(f->data.size(), '\0');
  std::string out(compressor->MaxOutputLen(f->data.size()), '\0');
  for (auto _ : state) {
    memcpy(&copy[0], f->data.data(), f->data.size());
    int len = static_cast<int>(out.size());
    uint8_t* output = reinterpret_cast<uint8_t*>(&out[0]);
    CHECK(compressor
              ->ProcessBlock(true, copy.size(), reinterpret_cast<const uint8_t*>(copy.data()),
                             &len, &output)
              .ok());
    benchmark::DoNotOptimize(output);
  }
  state.SetBytesProcessed(state.iterations() * f->data.size());
}

void BM_Rebuild(benchmark::State& state) {
  Fixture* f = GetFixture(state.range(0));
  for (auto _ : state) {
    std::unique_ptr<RowBatch> batch;
    CHECK(RowBatch::FromThrift(f->layout->row_desc(), f->message, &f->tracker, &batch).ok());
    benchmark::DoNotOptimize(batch.get());
  }
  state.SetBytesProcessed(state.iterations() * f->data.size());
}

// Snappy decompression of the message's data (when it is compressed) plus
// a memcpy of the uncompressed data.
void BM_SnappyUncompressMemcpy(benchmark::State& state) {
  Fixture* f = GetFixture(state.range(0));
  std::unique_ptr<Codec> decompressor;
  CHECK(Codec::CreateDecompressor(nullptr, false, THdfsCompression::SNAPPY, &decompressor).ok());
  std::string out(f->data.size(), '\0');
  std::string copy(f->data.size(), '\0');
  const bool compressed = f->message.compression_type == THdfsCompression::SNAPPY;
  for (auto _ : state) {
    if (compressed) {
      int len = static_cast<int>(out.size());
      uint8_t* output = reinterpret_cast<uint8_t*>(&out[0]);
      CHECK(decompressor
                ->ProcessBlock(true, f->message.tuple_data.size(),
                               reinterpret_cast<const uint8_t*>(f->message.tuple_data.data()),
                               &len, &output)
                .ok());
    }
    memcpy(&copy[0], f->data.data(), f->data.size());
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(state.iterations() * f->data.size());
}

// Argument: 0 for mixed rows, 1 for random strings.
BENCHMARK(BM_Serialize)->ArgName("random_strings")->Arg(0)->Arg(1);
BENCHMARK(BM_MemcpySnappyCompress)->ArgName("random_strings")->Arg(0)->Arg(1);
BENCHMARK(BM_Rebuild)->ArgName("random_strings")->Arg(0)->Arg(1);
BENCHMARK(BM_SnappyUncompressMemcpy)->ArgName("random_strings")->Arg(0)->Arg(1);

}  // namespace
}  // namespace orvex

BENCHMARK_MAIN();
