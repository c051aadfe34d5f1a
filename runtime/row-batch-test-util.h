// Copyright (c) the Orvex developers.
//
// Row layouts and rows made up for the tests, fuzz target and benchmark of
// row batches: tuples of given column types laid out as the planner would
// (DescriptorTblBuilder), their row descriptor, and batches of random rows.

#ifndef ORVEX_RUNTIME_ROW_BATCH_TEST_UTIL_H
#define ORVEX_RUNTIME_ROW_BATCH_TEST_UTIL_H

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <glog/logging.h>

#include "generated/Descriptors_types.h"
#include "generated/Results_types.h"
#include "runtime/descriptors-test-util.h"
#include "runtime/descriptors.h"
#include "runtime/row-batch.h"
#include "runtime/string-value.h"
#include "runtime/timestamp-value.h"
#include "runtime/tuple-row.h"
#include "runtime/tuple.h"
#include "util/codec.h"
#include "util/object-pool.h"

namespace orvex {

class TestRowLayout {
 public:
  // One tuple per entry of 'tuples' (tuple ids 0, 1, ...), each with slots
  // of the given types, every slot nullable; 'nullable_tuples' says which
  // tuples of the row may be null.
  TestRowLayout(const std::vector<std::vector<ColumnType>>& tuples,
                const std::vector<bool>& nullable_tuples) {
    DescriptorTblBuilder builder;
    std::vector<int32_t> row_tuples;
    for (const std::vector<ColumnType>& types : tuples) row_tuples.push_back(builder.AddTuple(types));
    thrift_ = builder.thrift();
    tbl_ = builder.Build(&pool_);
    row_desc_.reset(new RowDescriptor(*tbl_, row_tuples, nullable_tuples));
  }

  const RowDescriptor& row_desc() const { return *row_desc_; }
  const TDescriptorTable& thrift() const { return thrift_; }

 private:
  ObjectPool pool_;
  TDescriptorTable thrift_;
  DescriptorTbl* tbl_ = nullptr;
  std::unique_ptr<RowDescriptor> row_desc_;
};

// A random row layout: 1 to 3 tuples of 1 to 'max_slots' slots, each of one
// of 'types', each tuple nullable or not.
inline void RandomTupleTypes(const std::vector<ColumnType>& types, int max_slots,
                             std::mt19937_64* rng, std::vector<std::vector<ColumnType>>* tuples,
                             std::vector<bool>* nullable) {
  tuples->assign(1 + (*rng)() % 3, std::vector<ColumnType>());
  nullable->clear();
  for (std::vector<ColumnType>& slots : *tuples) {
    slots.resize(1 + (*rng)() % max_slots);
    for (ColumnType& type : slots) type = types[(*rng)() % types.size()];
    nullable->push_back((*rng)() % 2 == 0);
  }
}

// How FillRandomRows makes rows; probabilities in percent.
struct RandomRowOptions {
  int null_tuple_pct = 10;   // of a nullable tuple being null
  int null_slot_pct = 20;
  int shared_tuple_pct = 10;  // of a tuple being the previous row's
  int empty_string_pct = 15;
  int max_string_len = 24;
};

// A random non-null value of 'type' written into 'slot'; strings get their
// characters from 'pool'.
inline void WriteRandomValue(const ColumnType& type, void* slot, MemPool* pool,
                             const RandomRowOptions& options, std::mt19937_64* rng) {
  uint64_t bits = (*rng)();
  switch (type.type) {
    case TYPE_BOOLEAN:
      StoreSlot<uint8_t>(slot, bits & 1);
      break;
    case TYPE_TIMESTAMP: {
      // Any second of 1400..9999 and any fraction.
      int64_t seconds = static_cast<int64_t>(bits % 271000000000ULL) - 17987443200LL;
      StoreSlot(slot, TimestampValue(seconds, static_cast<int64_t>((*rng)() % 1000000000)));
      break;
    }
    case TYPE_STRING: {
      int len = static_cast<int>(bits % 100) < options.empty_string_pct
                    ? 0
                    : 1 + static_cast<int>((bits >> 8) % options.max_string_len);
      char* chars = reinterpret_cast<char*>(pool->Allocate(len));
      for (int i = 0; i < len; ++i) chars[i] = static_cast<char>((*rng)());
      StoreSlot(slot, StringValue(chars, len));
      break;
    }
    case TYPE_DECIMAL: {
      // Any unscaled bits: batches carry slots without looking at them.
      uint64_t high = (*rng)();
      memcpy(slot, &bits, std::min(type.GetByteSize(), 8));
      if (type.GetByteSize() == 16) memcpy(static_cast<char*>(slot) + 8, &high, 8);
      break;
    }
    default:
      memcpy(slot, &bits, type.GetByteSize());
  }
}

// Adds 'num_rows' random rows (up to the batch's capacity) to 'batch', with
// null tuples, null slots, empty strings and tuples shared between
// consecutive rows.
inline void FillRandomRows(RowBatch* batch, int num_rows, const RandomRowOptions& options,
                           std::mt19937_64* rng) {
  const RowDescriptor& row_desc = batch->row_desc();
  const std::vector<TupleDescriptor*>& descs = row_desc.tuple_descriptors();
  auto percent = [rng](int pct) { return static_cast<int>((*rng)() % 100) < pct; };
  for (int r = 0; r < num_rows; ++r) {
    int idx = batch->AddRow();
    if (idx == RowBatch::INVALID_ROW_INDEX) return;
    TupleRow* row = batch->GetRow(idx);
    for (size_t t = 0; t < descs.size(); ++t) {
      if (row_desc.TupleIsNullable(t) && percent(options.null_tuple_pct)) {
        row->SetTuple(t, nullptr);
        continue;
      }
      if (idx > 0 && percent(options.shared_tuple_pct)) {
        row->SetTuple(t, batch->GetRow(idx - 1)->GetTuple(t));
        continue;
      }
      Tuple* tuple = Tuple::Create(descs[t]->byte_size(), batch->tuple_data_pool());
      for (const SlotDescriptor* slot : descs[t]->slots()) {
        if (percent(options.null_slot_pct)) {
          tuple->SetNull(slot->null_indicator_offset());
        } else {
          WriteRandomValue(slot->type(), tuple->GetSlot(slot->tuple_offset()),
                           batch->tuple_data_pool(), options, rng);
        }
      }
      row->SetTuple(t, tuple);
    }
    batch->CommitLastRow();
  }
}

// Converts the tuple data of a serialised batch to 'type' (NONE or SNAPPY),
// as a sender that did (not) compress would have sent it.
inline void SetCompression(TRowBatch* batch, THdfsCompression::type type) {
  if (batch->compression_type == type) return;
  const bool compress = type != THdfsCompression::NONE;
  std::unique_ptr<Codec> codec;
  Status status = compress ? Codec::CreateCompressor(nullptr, false, type, &codec)
                           : Codec::CreateDecompressor(nullptr, false, batch->compression_type,
                                                       &codec);
  CHECK(status.ok()) << status.GetErrorMsg();
  const uint8_t* input = reinterpret_cast<const uint8_t*>(batch->tuple_data.data());
  int input_len = static_cast<int>(batch->tuple_data.size());
  std::string output(compress ? codec->MaxOutputLen(input_len) : batch->uncompressed_size, '\0');
  int output_len = static_cast<int>(output.size());
  uint8_t* out = reinterpret_cast<uint8_t*>(&output[0]);
  status = codec->ProcessBlock(true, input_len, input, &output_len, &out);
  CHECK(status.ok()) << status.GetErrorMsg();
  output.resize(output_len);
  batch->tuple_data = output;
  batch->compression_type = type;
}

}  // namespace orvex

#endif
