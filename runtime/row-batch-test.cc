// Copyright (c) the Orvex developers.

#include "runtime/row-batch.h"

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "generated/Results_types.h"
#include "runtime/disk-io-mgr.h"
#include "runtime/io-buffers-test-util.h"
#include "runtime/mem-tracker.h"
#include "runtime/raw-value.h"
#include "runtime/row-batch-test-util.h"
#include "util/cpu-info.h"
#include "util/thread.h"

namespace orvex {
namespace {

class RowBatchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    CpuInfo::Init();
    if (thread_manager == nullptr) InitThreading();
  }

  // One tuple of an INT and a STRING; tuple 0 of the row, nullable.
  RowBatchTest() : layout_({{TYPE_INT, TYPE_STRING}}, {true}) {}

  const TupleDescriptor& desc() const { return *layout_.row_desc().tuple_descriptors()[0]; }
  const SlotDescriptor& int_slot() const { return *desc().slots()[0]; }
  const SlotDescriptor& string_slot() const { return *desc().slots()[1]; }

  // Adds a row of one tuple holding 'i' and 's' (null when 'null_string');
  // returns the tuple.
  Tuple* AddRow(RowBatch* batch, int32_t i, const std::string& s, bool null_string = false) {
    int idx = batch->AddRow();
    EXPECT_NE(RowBatch::INVALID_ROW_INDEX, idx);
    Tuple* tuple = Tuple::Create(desc().byte_size(), batch->tuple_data_pool());
    tuple->SetSlotValue(int_slot().tuple_offset(), i);
    if (null_string) {
      tuple->SetNull(string_slot().null_indicator_offset());
    } else {
      char* chars = reinterpret_cast<char*>(batch->tuple_data_pool()->Allocate(s.size()));
      if (!s.empty()) memcpy(chars, s.data(), s.size());
      // The pointer and the length only: the padding after them stays zero,
      // so the serialised bytes are the same in every run.
      char* slot = static_cast<char*>(tuple->GetSlot(string_slot().tuple_offset()));
      StoreSlot(slot + offsetof(StringValue, ptr), chars);
      StoreSlot(slot + offsetof(StringValue, len), static_cast<int32_t>(s.size()));
    }
    batch->GetRow(idx)->SetTuple(0, tuple);
    batch->CommitLastRow();
    return tuple;
  }

  StringValue GetString(Tuple* tuple) {
    return tuple->GetSlotValue<StringValue>(string_slot().tuple_offset());
  }

  MemTracker tracker_;
  IoBuffers io_mgr_;
  TestRowLayout layout_;
};

TEST_F(RowBatchTest, RowsAndCapacity) {
  RowBatch batch(layout_.row_desc(), 4, &tracker_);
  EXPECT_EQ(RowBatch::INVALID_ROW_INDEX, batch.AddRows(5));
  EXPECT_EQ(0, batch.num_rows());
  EXPECT_EQ(0, batch.AddRows(4));
  // The reserved row may be read before it is committed.
  batch.GetRow(0)->SetTuple(0, nullptr);
  batch.CommitRows(4);
  EXPECT_TRUE(batch.AtCapacity());
  EXPECT_EQ(RowBatch::INVALID_ROW_INDEX, batch.AddRow());
  EXPECT_EQ(8, batch.row_byte_size());
  // The row array is charged to the tracker.
  EXPECT_GE(tracker_.consumption(), 4 * 8);
  batch.set_num_rows(1);
  EXPECT_FALSE(batch.AtCapacity());

  // At capacity by memory: 8 MiB of io buffers and pool data taken over.
  // 8 MiB less 512 KiB is below capacity; the last 512 KiB reach it.
  for (int64_t len : {4194304, 2097152, 1048576, 524288}) {
    batch.AddIoBuffer(io_mgr_.Get(len, nullptr));
  }
  EXPECT_EQ(8388608 - 524288, batch.auxiliary_mem_usage());
  EXPECT_FALSE(batch.AtCapacity());
  batch.AddIoBuffer(io_mgr_.Get(524288, nullptr));
  EXPECT_TRUE(batch.AtCapacity());
  batch.Reset();
  EXPECT_EQ(0, io_mgr_.num_buffers_in_use());
  EXPECT_FALSE(batch.AtCapacity());
  EXPECT_EQ(0, batch.num_rows());
}

// A row reads as null tuples until something is written into it, however
// it was reached, and what was written stays. 100 rows of 3 tuples are
// within the bytes ASan fills every new allocation with, so a row array
// left as it was allocated shows there; released arrays of the same size
// are filled first for the allocator to hand out again in other builds.
TEST_F(RowBatchTest, RowsReadAsNullTuplesUntilWritten) {
  constexpr int kCapacity = 100;
  constexpr int kTuples = 3;
  TestRowLayout layout({{TYPE_INT}, {TYPE_INT}, {TYPE_INT}}, {true, true, true});
  Tuple* marker = reinterpret_cast<Tuple*>(&tracker_);
  auto dirty_allocator = [] {
    std::vector<void*> blocks;
    for (int i = 0; i < 16; ++i) {
      void* block = malloc(kCapacity * kTuples * sizeof(Tuple*) + 1);
      memset(block, 0xa5, kCapacity * kTuples * sizeof(Tuple*) + 1);
      blocks.push_back(block);
    }
    for (void* block : blocks) free(block);
  };
  // Rows 'begin' .. 'end' - 1 (committed) hold the marker in tuple 0 when
  // 'written', and null everywhere else.
  auto expect_rows = [&](RowBatch* batch, int begin, int end, bool written,
                         const std::string& what) {
    for (int r = begin; r < end; ++r) {
      TupleRow* row = batch->GetRow(r);
      EXPECT_EQ(written ? marker : nullptr, row->GetTuple(0)) << what << " row " << r;
      for (int t = 1; t < kTuples; ++t) {
        EXPECT_EQ(nullptr, row->GetTuple(t)) << what << " row " << r << " tuple " << t;
      }
    }
  };
  // Hands out 'n' rows at once and writes tuple 0 of each when 'write'.
  auto add_rows = [&](RowBatch* batch, int n, bool write) {
    int first = batch->AddRows(n);
    ASSERT_NE(RowBatch::INVALID_ROW_INDEX, first);
    Tuple** rows = reinterpret_cast<Tuple**>(batch->GetRow(first));
    for (int r = 0; r < n && write; ++r) rows[r * kTuples] = marker;
    batch->CommitRows(n);
  };

  struct Case {
    const char* name;
    std::function<void(RowBatch*)> run;
  } cases[] = {
      {"one row at a time",
       [&](RowBatch* batch) {
         for (int r = 0; r < kCapacity; ++r) {
           int idx = batch->AddRow();
           ASSERT_EQ(r, idx);
           expect_rows(batch, 0, 0, false, "");
           TupleRow* row = batch->GetRow(idx);
           for (int t = 0; t < kTuples; ++t) EXPECT_EQ(nullptr, row->GetTuple(t)) << r;
           if (r % 2 == 0) row->SetTuple(0, marker);
           batch->CommitLastRow();
         }
         for (int r = 0; r < kCapacity; ++r) expect_rows(batch, r, r + 1, r % 2 == 0, "single");
       }},
      {"all rows at once",
       [&](RowBatch* batch) {
         add_rows(batch, kCapacity, false);
         expect_rows(batch, 0, kCapacity, false, "all");
       }},
      {"written rows kept by later hand-outs",
       [&](RowBatch* batch) {
         add_rows(batch, 3, true);
         add_rows(batch, 40, false);
         add_rows(batch, 1, true);
         add_rows(batch, kCapacity - 44, false);
         expect_rows(batch, 0, 3, true, "first");
         expect_rows(batch, 3, 43, false, "second");
         expect_rows(batch, 43, 44, true, "third");
         expect_rows(batch, 44, kCapacity, false, "rest");
       }},
      {"rows shrunk and handed out again",
       [&](RowBatch* batch) {
         add_rows(batch, 10, true);
         batch->set_num_rows(4);
         add_rows(batch, 20, false);
         expect_rows(batch, 0, 10, true, "kept");
         expect_rows(batch, 10, 24, false, "new");
       }},
      {"rows moved down from beyond the handed-out ones",
       [&](RowBatch* batch) {
         add_rows(batch, 10, true);
         batch->CopyRows(0, 60, 10);
         expect_rows(batch, 0, 10, false, "moved");
         add_rows(batch, 60, false);
         expect_rows(batch, 10, 70, false, "after");
       }},
      {"rows of a batch taken over",
       [&](RowBatch* batch) {
         RowBatch src(layout.row_desc(), kCapacity, &tracker_);
         add_rows(&src, 5, true);
         batch->AcquireState(&src);
         expect_rows(batch, 0, 5, true, "taken");
         add_rows(batch, kCapacity - 5, false);
         expect_rows(batch, 5, kCapacity, false, "after taken");
         // The source now holds the array of 'batch', never handed out.
         src.Reset();
         add_rows(&src, kCapacity, false);
         expect_rows(&src, 0, kCapacity, false, "source");
       }},
      {"rows after a reset",
       [&](RowBatch* batch) {
         add_rows(batch, 7, true);
         batch->Reset();
         add_rows(batch, kCapacity, false);
         expect_rows(batch, 0, 7, true, "written before the reset");
         expect_rows(batch, 7, kCapacity, false, "never written");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dirty_allocator();
    RowBatch batch(layout.row_desc(), kCapacity, &tracker_);
    c.run(&batch);
  }
}

TEST_F(RowBatchTest, ResourcesMoveWithTheirCharges) {
  MemTracker src_tracker(-1, "src");
  MemTracker dest_tracker(-1, "dest");
  {
    RowBatch src(layout_.row_desc(), 8, &src_tracker);
    RowBatch dest(layout_.row_desc(), 8, &dest_tracker);
    AddRow(&src, 1, std::string(100, 'x'));
    src.AddIoBuffer(io_mgr_.Get(1024, &tracker_));
    EXPECT_EQ(0, tracker_.consumption());  // the batch's tracker carries it now
    int64_t pool_bytes = src.tuple_data_pool()->total_allocated_bytes();
    int64_t src_before = src_tracker.consumption();
    int64_t dest_before = dest_tracker.consumption();

    src.TransferResourceOwnership(&dest);
    EXPECT_EQ(0, src.num_rows());
    EXPECT_EQ(0, src.num_io_buffers());
    EXPECT_EQ(0, src.auxiliary_mem_usage());
    EXPECT_EQ(0, src.tuple_data_pool()->total_allocated_bytes());
    EXPECT_EQ(1, dest.num_io_buffers());
    EXPECT_EQ(pool_bytes + 1024, dest.auxiliary_mem_usage());
    // What the source held is now charged to the destination: the buffer
    // and the pool's chunks.
    int64_t moved = src_before - src_tracker.consumption();
    EXPECT_GE(moved, 1024 + pool_bytes);
    EXPECT_EQ(moved, dest_tracker.consumption() - dest_before);

    // AcquireState takes rows too; the source's pool and buffers follow.
    RowBatch full(layout_.row_desc(), 8, &src_tracker);
    RowBatch empty(layout_.row_desc(), 8, &dest_tracker);
    Tuple* tuple = AddRow(&full, 7, "seven");
    full.AddIoBuffer(io_mgr_.Get(512, nullptr));
    pool_bytes = full.tuple_data_pool()->total_allocated_bytes();
    int64_t pool_reserved = full.tuple_data_pool()->total_reserved_bytes();
    src_before = src_tracker.consumption();
    dest_before = dest_tracker.consumption();
    empty.AcquireState(&full);
    // The pool's chunks and the buffer are charged to the acquiring batch's
    // tracker; the row arrays, swapped, are of equal size.
    EXPECT_EQ(pool_reserved + 512, src_before - src_tracker.consumption());
    EXPECT_EQ(pool_reserved + 512, dest_tracker.consumption() - dest_before);
    EXPECT_EQ(1, empty.num_rows());
    EXPECT_EQ(tuple, empty.GetRow(0)->GetTuple(0));
    EXPECT_EQ(512 + pool_bytes, empty.auxiliary_mem_usage());
    EXPECT_EQ(0, full.num_io_buffers());
    EXPECT_EQ(0, full.auxiliary_mem_usage());
    EXPECT_EQ(0, full.tuple_data_pool()->total_allocated_bytes());
  }
  // Everything is given back with the batches.
  EXPECT_EQ(0, src_tracker.consumption());
  EXPECT_EQ(0, dest_tracker.consumption());
  EXPECT_EQ(0, io_mgr_.num_buffers_in_use());
}

TEST_F(RowBatchTest, SerialisedForm) {
  {
    // Empty: no offsets, no data, nothing compressed.
    RowBatch batch(layout_.row_desc(), 4, &tracker_);
    TRowBatch out;
    int64_t size = -1;
    ASSERT_TRUE(batch.Serialize(&out, &size).ok());
    EXPECT_EQ(0, out.num_rows);
    EXPECT_EQ(std::vector<int32_t>{0}, out.row_tuples);
    EXPECT_TRUE(out.tuple_offsets.empty());
    EXPECT_TRUE(out.tuple_data.empty());
    EXPECT_EQ(THdfsCompression::NONE, out.compression_type);
    EXPECT_EQ(0, out.uncompressed_size);
    EXPECT_EQ(4, size);
    std::unique_ptr<RowBatch> rebuilt;
    ASSERT_TRUE(RowBatch::FromThrift(layout_.row_desc(), out, &tracker_, &rebuilt).ok());
    EXPECT_EQ(0, rebuilt->num_rows());
  }
  {
    // Null tuples only.
    RowBatch batch(layout_.row_desc(), 4, &tracker_);
    for (int i = 0; i < 2; ++i) {
      batch.ClearRow(batch.GetRow(batch.AddRow()));
      batch.CommitLastRow();
    }
    TRowBatch out;
    ASSERT_TRUE(batch.Serialize(&out).ok());
    EXPECT_EQ((std::vector<int32_t>{-1, -1}), out.tuple_offsets);
    EXPECT_TRUE(out.tuple_data.empty());
  }
  {
    // One tuple of random characters: Snappy cannot shrink it.
    RowBatch batch(layout_.row_desc(), 4, &tracker_);
    std::mt19937 rng(5);
    std::string chars(200, ' ');
    for (char& c : chars) c = static_cast<char>(rng());
    AddRow(&batch, 0x5a17c3e1, chars);
    TRowBatch out;
    int64_t size;
    ASSERT_TRUE(batch.Serialize(&out, &size).ok());
    EXPECT_EQ(THdfsCompression::NONE, out.compression_type);
    EXPECT_EQ(desc().byte_size() + 200, static_cast<int64_t>(out.tuple_data.size()));
    EXPECT_EQ(out.uncompressed_size, static_cast<int32_t>(out.tuple_data.size()));
    EXPECT_EQ(RowBatch::GetBatchSize(out), size);
  }
  {
    // An empty string takes no bytes and its pointer field holds where it
    // would start; a shared tuple is sent twice.
    RowBatch batch(layout_.row_desc(), 4, &tracker_);
    Tuple* tuple = AddRow(&batch, 42, "ab");
    int idx = batch.AddRow();
    batch.GetRow(idx)->SetTuple(0, tuple);
    batch.CommitLastRow();
    AddRow(&batch, 43, "");
    TRowBatch out;
    ASSERT_TRUE(batch.Serialize(&out).ok());
    TRowBatch plain = out;
    SetCompression(&plain, THdfsCompression::NONE);
    const int tuple_size = desc().byte_size();
    ASSERT_EQ(3 * tuple_size + 4, static_cast<int64_t>(plain.tuple_data.size()));
    EXPECT_EQ((std::vector<int32_t>{0, tuple_size + 2, 2 * tuple_size + 4}), out.tuple_offsets);
    StringValue third;
    memcpy(&third, &plain.tuple_data[2 * tuple_size + 4 + string_slot().tuple_offset()],
           sizeof(third));
    EXPECT_EQ(0, third.len);
    EXPECT_EQ(3 * tuple_size + 4, reinterpret_cast<int64_t>(third.ptr));

    // Rebuilt, the shared tuple is two tuples with equal bytes.
    std::unique_ptr<RowBatch> rebuilt;
    ASSERT_TRUE(RowBatch::FromThrift(layout_.row_desc(), out, &tracker_, &rebuilt).ok());
    Tuple* first = rebuilt->GetRow(0)->GetTuple(0);
    Tuple* second = rebuilt->GetRow(1)->GetTuple(0);
    EXPECT_NE(first, second);
    EXPECT_EQ("ab", GetString(first).DebugString());
    EXPECT_EQ("ab", GetString(second).DebugString());
    EXPECT_EQ(42, second->GetSlotValue<int32_t>(int_slot().tuple_offset()));
    // The second and third tuples were sent at offsets the strings before
    // them left unaligned; rebuilt, every tuple starts on 8 bytes, where
    // its string and 8-byte slots can be read.
    ASSERT_NE(0, (tuple_size + 2) % 8);
    for (int r = 0; r < 3; ++r) {
      EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(rebuilt->GetRow(r)->GetTuple(0)) % 8) << "row " << r;
    }
    EXPECT_EQ(43, rebuilt->GetRow(2)->GetTuple(0)->GetSlotValue<int32_t>(int_slot().tuple_offset()));
    EXPECT_EQ("", GetString(rebuilt->GetRow(2)->GetTuple(0)).DebugString());
  }
  {
    // Repetitive data is sent compressed, and says how large it was.
    RowBatch batch(layout_.row_desc(), 100, &tracker_);
    for (int i = 0; i < 100; ++i) AddRow(&batch, 5, std::string(50, 'r'));
    TRowBatch out;
    int64_t size;
    ASSERT_TRUE(batch.Serialize(&out, &size).ok());
    EXPECT_EQ(THdfsCompression::SNAPPY, out.compression_type);
    EXPECT_EQ(100 * (desc().byte_size() + 50), out.uncompressed_size);
    EXPECT_LT(out.tuple_data.size(), 1000u);
    EXPECT_EQ(RowBatch::GetBatchSize(out) + out.uncompressed_size -
                  static_cast<int64_t>(out.tuple_data.size()),
              size);
    // A second call reuses the scratch buffer and sends the same rows.
    TRowBatch again;
    ASSERT_TRUE(batch.Serialize(&again).ok());
    EXPECT_EQ(THdfsCompression::SNAPPY, again.compression_type);
    for (const TRowBatch* message : {&out, &again}) {
      std::unique_ptr<RowBatch> rebuilt;
      ASSERT_TRUE(RowBatch::FromThrift(layout_.row_desc(), *message, &tracker_, &rebuilt).ok());
      EXPECT_EQ(100, rebuilt->num_rows());
      EXPECT_EQ(std::string(50, 'r'), GetString(rebuilt->GetRow(99)->GetTuple(0)).DebugString());
    }
  }
}

TEST_F(RowBatchTest, DataBeyondTwoGigabytesFailsCleanly) {
  // 2049 rows whose strings share one 1 MiB buffer: 2 GiB and more of
  // serialised data, which 32-bit offsets cannot address.
  std::string chars(1 << 20, 'g');
  RowBatch batch(layout_.row_desc(), 2049, &tracker_);
  for (int i = 0; i < 2049; ++i) {
    batch.AddRow();
    Tuple* tuple = Tuple::Create(desc().byte_size(), batch.tuple_data_pool());
    tuple->SetSlotValue(string_slot().tuple_offset(), StringValue(chars));
    batch.GetRow(i)->SetTuple(0, tuple);
    batch.CommitLastRow();
  }
  EXPECT_GT(batch.TotalByteSize(), int64_t{1} << 31);
  TRowBatch out;
  int64_t before = tracker_.consumption();
  Status status = batch.Serialize(&out);
  ASSERT_FALSE(status.ok());
  EXPECT_NE(std::string::npos, status.GetErrorMsg().find("at most 2147483640"))
      << status.GetErrorMsg();
  EXPECT_TRUE(out.tuple_data.empty());
  EXPECT_EQ(before, tracker_.consumption());
}

// Equal row counts, null tuples, null slots and values; every string of
// 'rebuilt' lies in its pool's data.
void ExpectSameRows(RowBatch* sent, RowBatch* rebuilt) {
  ASSERT_EQ(sent->num_rows(), rebuilt->num_rows());
  const std::vector<TupleDescriptor*>& descs = sent->row_desc().tuple_descriptors();
  MemPool* pool = rebuilt->tuple_data_pool();
  for (int r = 0; r < sent->num_rows(); ++r) {
    for (size_t t = 0; t < descs.size(); ++t) {
      Tuple* a = sent->GetRow(r)->GetTuple(t);
      Tuple* b = rebuilt->GetRow(r)->GetTuple(t);
      ASSERT_EQ(a == nullptr, b == nullptr);
      if (a == nullptr) continue;
      for (const SlotDescriptor* slot : descs[t]->slots()) {
        const NullIndicatorOffset& null = slot->null_indicator_offset();
        ASSERT_EQ(a->IsNull(null), b->IsNull(null));
        if (a->IsNull(null)) continue;
        const void* va = a->GetSlot(slot->tuple_offset());
        const void* vb = b->GetSlot(slot->tuple_offset());
        if (slot->type().type == TYPE_STRING) {
          ASSERT_TRUE(RawValue::Eq(va, vb, slot->type()));
          StringValue s = LoadSlot<StringValue>(vb);
          if (s.len > 0) {
            EXPECT_TRUE(pool->Contains(reinterpret_cast<uint8_t*>(s.ptr), s.len));
          }
        } else {
          ASSERT_EQ(0, memcmp(va, vb, slot->type().GetSlotSize())) << slot->DebugString();
        }
      }
    }
  }
}

// Random layouts of every type a batch carries, random rows (null tuples,
// null slots, empty strings, shared tuples): what is rebuilt equals what
// was sent, and sends on unchanged.
TEST_F(RowBatchTest, SerializeRebuildProperty) {
  const ColumnType kTypes[] = {TYPE_BOOLEAN,
                               TYPE_TINYINT,
                               TYPE_SMALLINT,
                               TYPE_INT,
                               TYPE_BIGINT,
                               TYPE_FLOAT,
                               TYPE_DOUBLE,
                               TYPE_TIMESTAMP,
                               TYPE_STRING,
                               TYPE_STRING,
                               ColumnType::CreateDecimalType(9, 2),
                               ColumnType::CreateDecimalType(18, 5),
                               ColumnType::CreateDecimalType(38, 10)};
  std::mt19937_64 rng(1234);
  int compressed = 0;
  const int kRuns = 60;
  for (int run = 0; run < kRuns; ++run) {
    std::vector<std::vector<ColumnType>> tuples;
    std::vector<bool> nullable;
    RandomTupleTypes(std::vector<ColumnType>(std::begin(kTypes), std::end(kTypes)), 10, &rng,
                     &tuples, &nullable);
    TestRowLayout layout(tuples, nullable);
    const RowDescriptor& row_desc = layout.row_desc();
    RowBatch batch(row_desc, 300, &tracker_);
    RandomRowOptions options;
    options.shared_tuple_pct = static_cast<int>(rng() % 60);
    FillRandomRows(&batch, static_cast<int>(rng() % 301), options, &rng);

    TRowBatch out;
    ASSERT_TRUE(batch.Serialize(&out).ok());
    // Compressed only when that is smaller.
    if (out.compression_type == THdfsCompression::SNAPPY) {
      ++compressed;
      EXPECT_LT(static_cast<int64_t>(out.tuple_data.size()), out.uncompressed_size);
    } else {
      EXPECT_EQ(static_cast<int64_t>(out.tuple_data.size()), out.uncompressed_size);
    }
    EXPECT_EQ(batch.TotalByteSize(), out.uncompressed_size);
    // Rebuilt as sent, and as a sender that did not compress would send it.
    TRowBatch plain = out;
    SetCompression(&plain, THdfsCompression::NONE);
    std::unique_ptr<RowBatch> rebuilt;
    Status status = RowBatch::FromThrift(row_desc, run % 2 == 0 ? out : plain, &tracker_,
                                         &rebuilt);
    ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
    ExpectSameRows(&batch, rebuilt.get());
    // What was rebuilt sends on unchanged.
    TRowBatch again;
    ASSERT_TRUE(rebuilt->Serialize(&again).ok());
    EXPECT_EQ(out.tuple_offsets, again.tuple_offsets);
    EXPECT_EQ(out.uncompressed_size, again.uncompressed_size);
    std::unique_ptr<RowBatch> rebuilt_again;
    ASSERT_TRUE(RowBatch::FromThrift(row_desc, again, &tracker_, &rebuilt_again).ok());
    ExpectSameRows(&batch, rebuilt_again.get());
  }
  EXPECT_GT(compressed, 0);
}

// The copy written past the caches (for a buffer another thread reads)
// holds exactly the bytes of the ordinary copy: random layouts, null tuples
// and strings, empty strings, strings shorter and longer than a cache line,
// into one buffer reused from run to run (stale bytes would show).
TEST_F(RowBatchTest, CopyForAnotherThreadWritesTheSameBytes) {
  const ColumnType kTypes[] = {TYPE_BOOLEAN, TYPE_INT, TYPE_BIGINT, TYPE_TIMESTAMP,
                               TYPE_STRING, TYPE_STRING, ColumnType::CreateDecimalType(38, 10)};
  std::mt19937_64 rng(4321);
  SerializeBuffer reused;
  for (int run = 0; run < 60; ++run) {
    SCOPED_TRACE(run);
    std::vector<std::vector<ColumnType>> tuples;
    std::vector<bool> nullable;
    RandomTupleTypes(std::vector<ColumnType>(std::begin(kTypes), std::end(kTypes)), 8, &rng,
                     &tuples, &nullable);
    TestRowLayout layout(tuples, nullable);
    RowBatch batch(layout.row_desc(), 200, &tracker_);
    RandomRowOptions options;
    options.max_string_len = std::vector<int>{3, 63, 64, 65, 200, 1100}[rng() % 6];
    FillRandomRows(&batch, static_cast<int>(rng() % 201), options, &rng);

    TRowBatch plain_out, streamed_out;
    SerializeBuffer plain;
    int64_t plain_size = -1, streamed_size = -1;
    ASSERT_TRUE(batch.SerializeUncompressed(&plain_out, &plain, &plain_size).ok());
    ASSERT_TRUE(batch.SerializeUncompressed(&streamed_out, &reused, &streamed_size,
                                            /*for_another_thread=*/true)
                    .ok());
    ASSERT_EQ(plain_size, streamed_size);
    EXPECT_EQ(plain_out, streamed_out);
    ASSERT_EQ(0, memcmp(plain.data(), reused.data(), plain_size));
    // And it rebuilds into the same rows.
    RowBatch::SetTupleData(reused.data(), streamed_size, &plain, &streamed_out);
    std::unique_ptr<RowBatch> rebuilt;
    ASSERT_TRUE(RowBatch::FromThrift(layout.row_desc(), streamed_out, &tracker_, &rebuilt).ok());
    ExpectSameRows(&batch, rebuilt.get());
  }
}

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// The message's bytes, pinned: receivers of every version read them, so a
// change to how they are produced must not change one byte. The
// uncompressed data is given whole; compressed data must be Snappy's block
// of it.
TEST_F(RowBatchTest, SerialisedBytesPinned) {
  ASSERT_EQ(24, desc().byte_size());
  auto expect_data = [](const TRowBatch& out, const std::string& hex) {
    TRowBatch plain = out;
    SetCompression(&plain, THdfsCompression::NONE);
    EXPECT_EQ(hex, Hex(plain.tuple_data));
    EXPECT_EQ(static_cast<int64_t>(hex.size() / 2), out.uncompressed_size);
    TRowBatch recompressed = plain;
    SetCompression(&recompressed, THdfsCompression::SNAPPY);
    if (out.compression_type == THdfsCompression::SNAPPY) {
      EXPECT_EQ(Hex(recompressed.tuple_data), Hex(out.tuple_data));
    } else {
      // Sent plain only when Snappy would not shrink it.
      EXPECT_GE(recompressed.tuple_data.size(), out.tuple_data.size());
    }
  };
  {
    // A value, a null string, a shared tuple, an empty string, a null
    // tuple, a string with a zero byte, a string of bytes that do not repeat.
    RowBatch batch(layout_.row_desc(), 8, &tracker_);
    Tuple* first = AddRow(&batch, 7, "ab");
    AddRow(&batch, -1, "", true);
    int idx = batch.AddRow();
    batch.GetRow(idx)->SetTuple(0, first);
    batch.CommitLastRow();
    AddRow(&batch, 0x01020304, "");
    batch.ClearRow(batch.GetRow(batch.AddRow()));
    batch.CommitLastRow();
    AddRow(&batch, 42, std::string("xy\0w", 4));
    std::string varied(40, ' ');
    for (int i = 0; i < 40; ++i) varied[i] = static_cast<char>(i * 37 + 11);
    AddRow(&batch, INT32_MIN, varied);
    TRowBatch out;
    int64_t size = 0;
    ASSERT_TRUE(batch.Serialize(&out, &size).ok());
    EXPECT_EQ(7, out.num_rows);
    EXPECT_EQ(std::vector<int32_t>{0}, out.row_tuples);
    EXPECT_EQ((std::vector<int32_t>{0, 26, 50, 76, -1, 100, 128}), out.tuple_offsets);
    EXPECT_EQ(THdfsCompression::SNAPPY, out.compression_type);
    EXPECT_EQ(192, out.uncompressed_size);
    EXPECT_EQ(192 + 4 + 7 * 4, size);
    expect_data(out,
                "000000000700000018000000000000000200000000000000616202000000ffffffff000000000000"
                "0000000000000000000000000000070000004a000000000000000200000000000000616200000000"
                "0403020164000000000000000000000000000000000000002a0000007c0000000000000004000000"
                "00000000787900770000000000000080980000000000000028000000000000000b30557a9fc4e90e"
                "33587da2c7ec11365b80a5caef14395e83a8cdf2173c6186abd0f51a3f6489ae");
  }
  {
    // Bytes Snappy cannot shrink: sent plain.
    RowBatch batch(layout_.row_desc(), 1, &tracker_);
    std::string varied(200, ' ');
    for (int i = 0; i < 200; ++i) varied[i] = static_cast<char>(i * 37 + 11);
    AddRow(&batch, -5, varied);
    TRowBatch out;
    ASSERT_TRUE(batch.Serialize(&out).ok());
    EXPECT_EQ(THdfsCompression::NONE, out.compression_type);
    EXPECT_EQ(std::vector<int32_t>{0}, out.tuple_offsets);
    expect_data(out,
                "00000000fbffffff1800000000000000c8000000000000000b30557a9fc4e90e33587da2c7ec1136"
                "5b80a5caef14395e83a8cdf2173c6186abd0f51a3f6489aed3f81d42678cb1d6fb20456a8fb4d9fe"
                "23486d92b7dc01264b7095badf04294e7398bde2072c51769bc0e50a2f54799ec3e80d32577ca1c6"
                "eb10355a7fa4c9ee13385d82a7ccf1163b6085aacff4193e6388add2f71c41668bb0d5fa1f44698e"
                "b3d8fd22476c91b6db00254a6f94b9de03284d7297bce1062b50759abfe4092e53789dc2e70c3156"
                "7ba0c5ea0f34597ea3c8ed12375c81a6cbf0153a5f84a9ce");
  }
  {
    // Eight rows of repeated characters: sent compressed.
    RowBatch batch(layout_.row_desc(), 8, &tracker_);
    for (int i = 0; i < 8; ++i) {
      AddRow(&batch, 1000 + i, std::string(24, static_cast<char>('p' + i % 2)));
    }
    TRowBatch out;
    ASSERT_TRUE(batch.Serialize(&out).ok());
    EXPECT_EQ(THdfsCompression::SNAPPY, out.compression_type);
    EXPECT_EQ((std::vector<int32_t>{0, 48, 96, 144, 192, 240, 288, 336}), out.tuple_offsets);
    expect_data(out,
                "00000000e80300001800000000000000180000000000000070707070707070707070707070707070"
                "707070707070707000000000e9030000480000000000000018000000000000007171717171717171"
                "7171717171717171717171717171717100000000ea03000078000000000000001800000000000000"
                "70707070707070707070707070707070707070707070707000000000eb030000a800000000000000"
                "180000000000000071717171717171717171717171717171717171717171717100000000ec030000"
                "d8000000000000001800000000000000707070707070707070707070707070707070707070707070"
                "00000000ed0300000801000000000000180000000000000071717171717171717171717171717171"
                "717171717171717100000000ee030000380100000000000018000000000000007070707070707070"
                "7070707070707070707070707070707000000000ef03000068010000000000001800000000000000"
                "717171717171717171717171717171717171717171717171");
  }
}

// Rows of 'len'-byte strings, repeated characters or random bytes.
void FillRows(RowBatch* batch, int rows, int len, bool compressible, std::mt19937_64* rng,
              const std::function<void(RowBatch*, int32_t, const std::string&)>& add) {
  for (int i = 0; i < rows; ++i) {
    std::string s(len, ' ');
    for (int c = 0; c < len; ++c) {
      s[c] = compressible ? static_cast<char>('a' + (c + i) % 3) : static_cast<char>((*rng)());
    }
    add(batch, static_cast<int32_t>((*rng)()), s);
  }
}

// A batch serialised again and again, into messages that held other
// batches, large and small, compressed and not: each message is exactly
// what a new batch of the same rows gives in a new message, whatever the
// batch's buffers kept from before.
TEST_F(RowBatchTest, ReusedBatchSerialisesLikeANewOne) {
  struct Case {
    int rows;
    int len;
    bool compressible;
  };
  // Growing, shrinking, empty, compressed after plain and plain after
  // compressed.
  const Case kCases[] = {{1000, 60, true},   {3, 90, false},  {1000, 120, false},
                         {0, 0, false},      {200, 70, true}, {1000, 1000, true},
                         {10, 5, true},      {1000, 1000, false}, {1, 0, false},
                         {500, 30, true},    {1000, 1000, true},  {2, 300, false}};
  auto add = [this](RowBatch* b, int32_t i, const std::string& s) { AddRow(b, i, s); };
  RowBatch reused(layout_.row_desc(), 1000, &tracker_);
  TRowBatch messages[3];
  int compressed = 0;
  for (size_t c = 0; c < sizeof(kCases) / sizeof(kCases[0]); ++c) {
    const Case& k = kCases[c];
    SCOPED_TRACE(testing::Message() << "case " << c);
    std::mt19937_64 rng(c), same_rng(c);
    reused.Reset();
    FillRows(&reused, k.rows, k.len, k.compressible, &rng, add);
    TRowBatch& out = messages[c % 3];
    int64_t size = 0;
    ASSERT_TRUE(reused.Serialize(&out, &size).ok());

    RowBatch fresh(layout_.row_desc(), std::max(1, k.rows), &tracker_);
    FillRows(&fresh, k.rows, k.len, k.compressible, &same_rng, add);
    TRowBatch expected;
    int64_t expected_size = 0;
    ASSERT_TRUE(fresh.Serialize(&expected, &expected_size).ok());
    EXPECT_EQ(expected.num_rows, out.num_rows);
    EXPECT_EQ(expected.compression_type, out.compression_type);
    EXPECT_EQ(expected.uncompressed_size, out.uncompressed_size);
    EXPECT_EQ(expected.tuple_offsets, out.tuple_offsets);
    EXPECT_EQ(expected.tuple_data.size(), out.tuple_data.size());
    EXPECT_TRUE(expected.tuple_data == out.tuple_data);
    EXPECT_TRUE(expected == out);
    EXPECT_EQ(expected_size, size);
    if (out.compression_type == THdfsCompression::SNAPPY) ++compressed;
    std::unique_ptr<RowBatch> rebuilt;
    ASSERT_TRUE(RowBatch::FromThrift(layout_.row_desc(), out, &tracker_, &rebuilt).ok());
    ExpectSameRows(&fresh, rebuilt.get());
  }
  EXPECT_GE(compressed, 5);
}

// Appends 'value' as a Snappy varint, the stream's stated length.
void AppendVarint(std::string* out, uint64_t value) {
  while (value >= 0x80) {
    out->push_back(static_cast<char>(value | 0x80));
    value >>= 7;
  }
  out->push_back(static_cast<char>(value));
}

// Valid messages damaged in one way each: every one is refused by its own
// check (the reason names it), nothing stays charged, and the tracker never
// held much more than the message itself.
TEST_F(RowBatchTest, MalformedBatchesRejected) {
  RowBatch batch(layout_.row_desc(), 8, &tracker_);
  AddRow(&batch, 1, "abc");
  AddRow(&batch, 2, "", true);
  AddRow(&batch, 3, "defgh");
  TRowBatch plain;
  ASSERT_TRUE(batch.Serialize(&plain).ok());
  TRowBatch snappy = plain;
  SetCompression(&plain, THdfsCompression::NONE);
  SetCompression(&snappy, THdfsCompression::SNAPPY);
  const int tuple_size = desc().byte_size();
  const int string_field = string_slot().tuple_offset();

  for (const TRowBatch* good : {&plain, &snappy}) {
    std::unique_ptr<RowBatch> rebuilt;
    ASSERT_TRUE(RowBatch::FromThrift(layout_.row_desc(), *good, &tracker_, &rebuilt).ok());
    EXPECT_EQ("defgh", GetString(rebuilt->GetRow(2)->GetTuple(0)).DebugString());
  }

  auto set_string = [&](TRowBatch* b, int tuple_offset, int64_t offset, int32_t len) {
    StringValue v(reinterpret_cast<char*>(offset), len);
    memcpy(&b->tuple_data[tuple_offset + string_field], &v, sizeof(v));
  };
  // A Snappy stream stating 'stated' bytes, followed by a few literal bytes,
  // sent with that uncompressed size.
  auto stated_snappy = [](int64_t stated) {
    return [stated](TRowBatch* b) {
      b->tuple_data.clear();
      AppendVarint(&b->tuple_data, stated);
      b->tuple_data += std::string("\x08" "abc", 4);
      b->uncompressed_size = static_cast<int32_t>(stated);
    };
  };
  struct Case {
    const char* what;
    const TRowBatch* base;
    std::function<void(TRowBatch*)> damage;
    // A distinctive part of the error: the check meant for the damage
    // refused it, not a later one.
    std::string reason;
  };
  const int64_t data_len = plain.tuple_data.size();
  const int64_t kInt64Max = std::numeric_limits<int64_t>::max();
  const std::string bytes_of_data = " of " + std::to_string(data_len) + " bytes";
  const Case cases[] = {
      {"negative row count", &plain, [](TRowBatch* b) { b->num_rows = -3; }, ": -3 rows"},
      {"rows without offsets", &plain, [](TRowBatch* b) { b->num_rows = 4; },
       "3 tuple offsets for 4 rows"},
      {"offset missing", &plain, [](TRowBatch* b) { b->tuple_offsets.pop_back(); },
       "2 tuple offsets for 3 rows"},
      {"another tuple id", &plain, [](TRowBatch* b) { b->row_tuples = {1}; },
       "has id 1, expected 0"},
      {"more tuples per row", &plain, [](TRowBatch* b) { b->row_tuples = {0, 0}; },
       "2 tuples per row, expected 1"},
      {"no tuples per row", &plain, [](TRowBatch* b) { b->row_tuples.clear(); },
       "0 tuples per row, expected 1"},
      {"offset past the data", &plain, [&](TRowBatch* b) { b->tuple_offsets[2] = data_len; },
       "tuple 0 of row 2 at offset " + std::to_string(data_len) + bytes_of_data},
      {"tuple ending past the data", &plain,
       [&](TRowBatch* b) { b->tuple_offsets[2] = data_len - tuple_size + 1; },
       "tuple 0 of row 2 at offset " + std::to_string(data_len - tuple_size + 1)},
      {"negative offset", &plain, [](TRowBatch* b) { b->tuple_offsets[1] = -2; },
       "tuple 0 of row 1 at offset -2"},
      {"huge offset", &plain, [](TRowBatch* b) { b->tuple_offsets[0] = 0x7fffffff; },
       "tuple 0 of row 0 at offset 2147483647"},
      {"shared tuple", &plain, [](TRowBatch* b) { b->tuple_offsets[1] = 0; },
       "tuple 0 of row 1 at offset 0"},
      {"overlapping tuples", &plain, [](TRowBatch* b) { b->tuple_offsets[1] = 8; },
       "tuple 0 of row 1 at offset 8"},
      {"string past the data", &plain, [&](TRowBatch* b) { set_string(b, 0, data_len - 2, 3); },
       "string of 3 bytes at offset " + std::to_string(data_len - 2)},
      {"string at a negative offset", &plain, [&](TRowBatch* b) { set_string(b, 0, -1, 1); },
       "string of 1 bytes at offset -1"},
      {"string at the most negative offset", &plain,
       [&](TRowBatch* b) { set_string(b, 0, std::numeric_limits<int64_t>::min(), 10); },
       "string of 10 bytes at offset -9223372036854775808"},
      {"negative string length", &plain, [&](TRowBatch* b) { set_string(b, 0, 0, -1); },
       "string of -1 bytes at offset 0"},
      {"string offset beyond 32 bits", &plain,
       [&](TRowBatch* b) { set_string(b, 0, int64_t{1} << 32, 1); },
       "string of 1 bytes at offset 4294967296"},
      // Offset + length would wrap around to a negative sum.
      {"string at the largest offset", &plain,
       [&](TRowBatch* b) { set_string(b, 0, kInt64Max, 10); },
       "string of 10 bytes at offset 9223372036854775807"},
      {"string just below the largest offset", &plain,
       [&](TRowBatch* b) { set_string(b, 0, kInt64Max - 5, 10); },
       "string of 10 bytes at offset 9223372036854775802"},
      {"string length past the data", &plain,
       [&](TRowBatch* b) { set_string(b, 0, 0, 0x7fffffff); },
       "string of 2147483647 bytes at offset 0"},
      {"string in the second row past the data", &plain,
       [&](TRowBatch* b) { set_string(b, b->tuple_offsets[2], data_len - 4, 5); },
       "string of 5 bytes at offset " + std::to_string(data_len - 4) + bytes_of_data +
           " (tuple 0 of row 2)"},
      {"data cut short", &plain, [](TRowBatch* b) { b->tuple_data.pop_back(); },
       "string of 5 bytes at offset " + std::to_string(data_len - 5)},
      {"unknown compression", &plain,
       [](TRowBatch* b) { b->compression_type = static_cast<THdfsCompression::type>(77); },
       "compression type 77"},
      {"gzip", &snappy, [](TRowBatch* b) { b->compression_type = THdfsCompression::GZIP; },
       "compression type 2"},
      {"plain data said to be Snappy", &plain,
       [](TRowBatch* b) { b->compression_type = THdfsCompression::SNAPPY; },
       // Its first byte, 0, reads as a stated length of 0.
       "Snappy block of 0 bytes, uncompressed size " + std::to_string(data_len)},
      {"no uncompressed size", &snappy, [](TRowBatch* b) { b->uncompressed_size = -1; },
       "uncompressed size -1"},
      {"uncompressed size too large", &snappy, [](TRowBatch* b) { b->uncompressed_size += 1; },
       "uncompressed size " + std::to_string(snappy.uncompressed_size + 1)},
      {"uncompressed size too small", &snappy, [](TRowBatch* b) { b->uncompressed_size -= 1; },
       "uncompressed size " + std::to_string(snappy.uncompressed_size - 1)},
      {"huge uncompressed size", &snappy,
       [](TRowBatch* b) { b->uncompressed_size = 0x7fffffff; }, "uncompressed size 2147483647"},
      {"Snappy block cut short", &snappy, [](TRowBatch* b) { b->tuple_data.resize(2); },
       "invalid Snappy block of 2 bytes"},
      {"Snappy block damaged", &snappy,
       [](TRowBatch* b) {
         for (size_t i = 1; i < b->tuple_data.size(); i += 3) b->tuple_data[i] ^= 0x5a;
       },
       "RowBatch decompression failed"},
      // Streams that state a size their few bytes cannot produce: refused
      // before a buffer of that size is taken.
      {"Snappy stating 2^28 bytes", &snappy, stated_snappy(int64_t{1} << 28),
       "invalid Snappy block of 9 bytes (uncompressed size 268435456)"},
      {"Snappy stating 2^30 bytes", &snappy, stated_snappy(int64_t{1} << 30),
       "invalid Snappy block of 9 bytes (uncompressed size 1073741824)"},
      {"Snappy stating 2^31 - 8 bytes", &snappy, stated_snappy((int64_t{1} << 31) - 8),
       "invalid Snappy block of 9 bytes (uncompressed size 2147483640)"},
      {"tiny invalid Snappy stream", &snappy,
       [](TRowBatch* b) {
         b->tuple_data = "\xff";
         b->uncompressed_size = 10;
       },
       "invalid Snappy block of 1 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TRowBatch damaged = *c.base;
    c.damage(&damaged);
    MemTracker tracker;
    std::unique_ptr<RowBatch> rebuilt;
    Status status = RowBatch::FromThrift(layout_.row_desc(), damaged, &tracker, &rebuilt);
    ASSERT_FALSE(status.ok());
    EXPECT_NE(std::string::npos, status.GetErrorMsg().find("Malformed row batch: "))
        << status.GetErrorMsg();
    EXPECT_NE(std::string::npos, status.GetErrorMsg().find(c.reason))
        << status.GetErrorMsg() << " lacks: " << c.reason;
    EXPECT_EQ(nullptr, rebuilt);
    EXPECT_EQ(0, tracker.consumption());
    EXPECT_LT(tracker.peak_consumption(),
              static_cast<int64_t>(damaged.tuple_data.size()) + (1 << 20));
  }
}

// A null tuple where the receiver's row says the tuple cannot be null would
// be followed by readers that never check: it is refused, unless the tuple
// has no bytes at all (such tuples are always null).
TEST_F(RowBatchTest, NullTupleOnlyWhereNullable) {
  RowBatch batch(layout_.row_desc(), 2, &tracker_);
  AddRow(&batch, 1, "abc");
  AddRow(&batch, 2, "de");
  TRowBatch sent;
  ASSERT_TRUE(batch.Serialize(&sent).ok());
  SetCompression(&sent, THdfsCompression::NONE);
  sent.tuple_offsets[1] = -1;
  std::unique_ptr<RowBatch> rebuilt;
  ASSERT_TRUE(RowBatch::FromThrift(layout_.row_desc(), sent, &tracker_, &rebuilt).ok());
  EXPECT_EQ(nullptr, rebuilt->GetRow(1)->GetTuple(0));

  TestRowLayout strict({{TYPE_INT, TYPE_STRING}}, {false});
  rebuilt.reset();
  Status status = RowBatch::FromThrift(strict.row_desc(), sent, &tracker_, &rebuilt);
  EXPECT_FALSE(status.ok());
  EXPECT_NE(std::string::npos, status.GetErrorMsg().find("cannot be null")) << status.GetErrorMsg();
  EXPECT_EQ(nullptr, rebuilt);

  // A tuple without bytes is null in every row.
  TestRowLayout empty({{}}, {false});
  RowBatch empty_batch(empty.row_desc(), 2, &tracker_);
  for (int i = 0; i < 2; ++i) {
    empty_batch.GetRow(empty_batch.AddRow())->SetTuple(0, nullptr);
    empty_batch.CommitLastRow();
  }
  TRowBatch empty_sent;
  ASSERT_TRUE(empty_batch.Serialize(&empty_sent).ok());
  rebuilt.reset();
  ASSERT_TRUE(RowBatch::FromThrift(empty.row_desc(), empty_sent, &tracker_, &rebuilt).ok());
  EXPECT_EQ(2, rebuilt->num_rows());
}

}  // namespace
}  // namespace orvex
