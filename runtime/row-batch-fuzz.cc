// Copyright (c) the Orvex developers.

#include "runtime/row-batch-fuzz.h"

#include <memory>
#include <random>

#include <glog/logging.h>

#include "generated/Results_types.h"
#include "rpc/thrift-util.h"
#include "runtime/mem-tracker.h"
#include "runtime/raw-value.h"
#include "runtime/row-batch-test-util.h"
#include "runtime/row-batch.h"
#include "runtime/string-value.h"
#include "runtime/tuple-row.h"
#include "runtime/tuple.h"
#include "util/cpu-info.h"

namespace orvex {

namespace {

// The receivers' layouts: every type a batch carries, strings in both.
const std::vector<std::unique_ptr<TestRowLayout>>& Layouts() {
  static const std::vector<std::unique_ptr<TestRowLayout>>* layouts = [] {
    CpuInfo::Init();
    auto* result = new std::vector<std::unique_ptr<TestRowLayout>>();
    result->emplace_back(new TestRowLayout(
        {{TYPE_INT, TYPE_STRING, TYPE_BIGINT, TYPE_TIMESTAMP}}, {true}));
    result->emplace_back(new TestRowLayout(
        {{TYPE_STRING, TYPE_BOOLEAN, TYPE_STRING},
         {ColumnType::CreateDecimalType(38, 4), TYPE_DOUBLE, TYPE_TINYINT,
          ColumnType::CreateDecimalType(9, 2), ColumnType::CreateDecimalType(18, 0), TYPE_FLOAT,
          TYPE_SMALLINT}},
        {false, true}));
    return result;
  }();
  return *layouts;
}

// The length of a received batch's data: its one pool allocation.
int64_t DataLength(const TRowBatch& input) {
  return input.compression_type == THdfsCompression::NONE
             ? static_cast<int64_t>(input.tuple_data.size())
             : input.uncompressed_size;
}

// Checks that every non-null string of an accepted batch lies inside the
// batch's allocation of 'data_len' bytes, and every tuple inside it or in
// the batch's pool (where a tuple the sender packed at an unaligned offset
// is moved), 8-byte aligned, by address, so that an optimised build without
// sanitizers catches a pointer that reads nowhere near the data as well;
// then reads and prints every slot of every row (sanitizers catch any byte
// outside the data).
uint32_t CheckAndReadAll(RowBatch* batch, int64_t data_len) {
  const uintptr_t begin =
      data_len > 0 ? reinterpret_cast<uintptr_t>(batch->tuple_data_pool()->GetDataPtr(0)) : 0;
  CHECK(data_len == 0 || begin != 0);
  auto inside = [&](const void* ptr, int64_t len, const char* what) {
    uintptr_t p = reinterpret_cast<uintptr_t>(ptr);
    CHECK(len >= 0 && p >= begin && p - begin <= static_cast<uint64_t>(data_len) &&
          static_cast<uint64_t>(len) <= static_cast<uint64_t>(data_len) - (p - begin))
        << what << " of " << len << " bytes at " << ptr << " outside the batch's " << data_len
        << " bytes at " << reinterpret_cast<void*>(begin);
  };
  std::vector<std::pair<uint8_t*, int>> chunks;
  batch->tuple_data_pool()->GetChunkInfo(&chunks);
  auto in_pool = [&](const void* ptr, int64_t len) {
    const uintptr_t p = reinterpret_cast<uintptr_t>(ptr);
    CHECK_EQ(0u, p % 8) << "tuple at " << ptr << " not 8-byte aligned";
    for (const auto& chunk : chunks) {
      const uintptr_t c = reinterpret_cast<uintptr_t>(chunk.first);
      if (p >= c && p - c <= static_cast<uint64_t>(chunk.second) &&
          static_cast<uint64_t>(len) <= static_cast<uint64_t>(chunk.second) - (p - c)) {
        return;
      }
    }
    LOG(FATAL) << "tuple of " << len << " bytes at " << ptr << " outside the batch's pool";
  };
  uint32_t hash = 0;
  const std::vector<TupleDescriptor*>& descs = batch->row_desc().tuple_descriptors();
  for (int i = 0; i < batch->num_rows(); ++i) {
    TupleRow* row = batch->GetRow(i);
    for (size_t t = 0; t < descs.size(); ++t) {
      Tuple* tuple = row->GetTuple(t);
      if (tuple == nullptr) continue;
      in_pool(tuple, descs[t]->byte_size());
      for (const SlotDescriptor* slot : descs[t]->slots()) {
        const void* value = tuple->IsNull(slot->null_indicator_offset())
                                ? nullptr
                                : tuple->GetSlot(slot->tuple_offset());
        if (value != nullptr && slot->is_materialized() && slot->type().type == TYPE_STRING) {
          StringValue string = tuple->GetSlotValue<StringValue>(slot->tuple_offset());
          inside(string.ptr, string.len, "string");
        }
        hash = RawValue::GetHashValueFnv(value, slot->type(), hash);
        // Result rows are printed from received batches: any bytes print.
        std::string text;
        RawValue::PrintValue(value, slot->type(), -1, &text);
      }
    }
  }
  return hash;
}

std::string Serialized(const TRowBatch& batch, bool compact) {
  ThriftSerializer serializer(compact);
  std::string bytes;
  CHECK(serializer.Serialize(batch, &bytes).ok());
  return bytes;
}

}  // namespace

uint32_t CheckReceivedBatch(RowBatch* batch, const TRowBatch& input) {
  return CheckAndReadAll(batch, DataLength(input));
}

bool RowBatchFuzzInput(const uint8_t* data, size_t size) {
  if (size == 0) return false;
  const bool compact = (data[0] & 1) != 0;
  const TestRowLayout& layout = *Layouts()[(data[0] >> 1) % Layouts().size()];
  TRowBatch input;
  uint32_t len = static_cast<uint32_t>(size - 1);
  if (!DeserializeThriftMsg(data + 1, &len, compact, &input, /*quiet=*/true).ok()) {
    return false;
  }
  MemTracker tracker;
  bool accepted;
  {
    std::unique_ptr<RowBatch> batch;
    Status status = RowBatch::FromThrift(layout.row_desc(), input, &tracker, &batch);
    accepted = status.ok();
    if (accepted) {
      uint32_t hash = CheckAndReadAll(batch.get(), DataLength(input));
      // What was accepted must travel on unchanged.
      TRowBatch first;
      CHECK(batch->Serialize(&first).ok());
      std::unique_ptr<RowBatch> again;
      status = RowBatch::FromThrift(layout.row_desc(), first, &tracker, &again);
      CHECK(status.ok()) << status.GetErrorMsg();
      CHECK_EQ(hash, CheckAndReadAll(again.get(), DataLength(first)));
      TRowBatch second;
      CHECK(again->Serialize(&second).ok());
      CHECK(first.tuple_offsets == second.tuple_offsets) << "a batch changed on resending";
      CHECK_EQ(first.uncompressed_size, second.uncompressed_size);
    } else {
      CHECK(batch == nullptr);
    }
  }
  CHECK_EQ(0, tracker.consumption());
  return accepted;
}

int FuzzRowBatch(const uint8_t* data, size_t size) {
  RowBatchFuzzInput(data, size);
  return 0;
}

std::vector<std::string> RowBatchFuzzSeeds() {
  std::vector<std::string> seeds;
  std::mt19937_64 rng(7);
  MemTracker tracker;
  for (size_t l = 0; l < Layouts().size(); ++l) {
    // Few random rows stay uncompressed; many repeated rows compress.
    for (bool repeated : {false, true}) {
      RowBatch batch(Layouts()[l]->row_desc(), 64, &tracker);
      RandomRowOptions options;
      if (repeated) options.shared_tuple_pct = 95;
      FillRandomRows(&batch, repeated ? 64 : 3, options, &rng);
      TRowBatch message;
      CHECK(batch.Serialize(&message).ok());
      std::vector<TRowBatch> messages = {message};
      if (message.compression_type != THdfsCompression::NONE) {
        // The same batch sent uncompressed.
        messages.push_back(message);
        SetCompression(&messages.back(), THdfsCompression::NONE);
      }
      for (const TRowBatch& m : messages) {
        for (bool compact : {false, true}) {
          seeds.push_back(static_cast<char>(l << 1 | (compact ? 1 : 0)) + Serialized(m, compact));
        }
      }
    }
  }
  return seeds;
}

}  // namespace orvex
