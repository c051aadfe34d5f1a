// Copyright (c) the Orvex developers.
//
// The unit in which operators hand rows to each other: a fixed-capacity
// array of rows (each row an array of tuple pointers) plus the memory the
// tuples and their strings live in, a memory pool and, for scans, io buffers.
// A batch bound for another fragment instance is serialised into a
// TRowBatch and rebuilt from it by the receiver.
//
// The serialised tuple data is, for each row and each non-null tuple of the
// row, the tuple's bytes followed by the characters of its non-null strings,
// with nothing aligned; each copied string's pointer field holds the offset
// of its characters within the data. A received batch keeps the data as it
// came, in one pool allocation, so its tuples are not aligned: slots are read
// with memcpy (LoadSlot, RawValue).

#ifndef ORVEX_RUNTIME_ROW_BATCH_H
#define ORVEX_RUNTIME_ROW_BATCH_H

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <glog/logging.h>

#include "common/status.h"
#include "runtime/descriptors.h"
#include "runtime/disk-io-mgr.h"
#include "runtime/mem-pool.h"

namespace orvex {

class MemTracker;
class TRowBatch;
class Tuple;
class TupleRow;

// Bytes that serialisation reuses from batch to batch: grown to the largest
// size asked for and never zero-filled, since whoever reserves them writes
// every byte it later reads. Zeroing and regrowing a message-sized buffer
// per batch cost as much as compressing it.
class SerializeBuffer {
 public:
  SerializeBuffer() = default;

  SerializeBuffer(const SerializeBuffer&) = delete;
  SerializeBuffer& operator=(const SerializeBuffer&) = delete;

  // At least 'size' bytes; what they held before is lost on growth.
  uint8_t* Reserve(int64_t size);
  uint8_t* data() const { return data_.get(); }
  int64_t capacity() const { return capacity_; }

 private:
  std::unique_ptr<uint8_t[]> data_;
  int64_t capacity_ = 0;
};

class RowBatch {
 public:
  static constexpr int INVALID_ROW_INDEX = -1;
  // A batch holding this much memory beyond its own pool allocations (io
  // buffers, other batches' pools) is at capacity.
  static constexpr int AT_CAPACITY_MEM_USAGE = 8 * 1024 * 1024;

  // An empty batch of 'capacity' rows (> 0). 'mem_tracker' is charged with
  // the row array and, through the pool and io buffers, the rows' memory; it
  // must outlive the batch.
  RowBatch(const RowDescriptor& row_desc, int capacity, MemTracker* mem_tracker);

  // Rebuilds a batch received from a peer, whose rows must have the layout
  // of 'row_desc'. Everything in 'input' is checked before it is used:
  // a batch that does not match the layout, points outside its data or does
  // not decompress to its stated size is an error, and '*batch' is left
  // empty.
  static Status FromThrift(const RowDescriptor& row_desc, const TRowBatch& input,
                           MemTracker* mem_tracker, std::unique_ptr<RowBatch>* batch);

  // Frees the pool's memory, releases the row array and returns the io
  // buffers.
  ~RowBatch();

  RowBatch(const RowBatch&) = delete;
  RowBatch& operator=(const RowBatch&) = delete;

  // Reserves 'n' rows after the committed ones and returns the index of the
  // first, or INVALID_ROW_INDEX (changing nothing) when they do not fit.
  int AddRows(int n) {
    if (num_rows_ + n > capacity_) return INVALID_ROW_INDEX;
    has_in_flight_row_ = true;
    return num_rows_;
  }
  int AddRow() { return AddRows(1); }

  void CommitRows(int n) {
    DCHECK_GE(n, 0);
    DCHECK_LE(num_rows_ + n, capacity_);
    num_rows_ += n;
    has_in_flight_row_ = false;
  }
  void CommitLastRow() { CommitRows(1); }

  bool AtCapacity() const {
    return num_rows_ == capacity_ || auxiliary_mem_usage_ >= AT_CAPACITY_MEM_USAGE;
  }

  // Row 'row_idx': a committed row or, while rows are in flight, the first
  // reserved one.
  TupleRow* GetRow(int row_idx) {
    DCHECK(tuple_ptrs_ != nullptr);
    DCHECK_GE(row_idx, 0);
    DCHECK_LT(row_idx, num_rows_ + (has_in_flight_row_ ? 1 : 0));
    return reinterpret_cast<TupleRow*>(tuple_ptrs_ + row_idx * num_tuples_per_row_);
  }

  // Drops rows from the end.
  void set_num_rows(int num_rows) {
    DCHECK_LE(num_rows, num_rows_);
    num_rows_ = num_rows;
  }

  // Copies this batch's width of tuple pointers: call it on the batch 'src'
  // belongs to, since 'dest' may be a wider row (a join's probe batch).
  void CopyRow(TupleRow* src, TupleRow* dest) {
    memcpy(dest, src, num_tuples_per_row_ * sizeof(Tuple*));
  }
  void ClearRow(TupleRow* row) { memset(row, 0, num_tuples_per_row_ * sizeof(Tuple*)); }
  // Moves 'num_rows' rows' pointers from 'src' to 'dest' (not after 'src').
  void CopyRows(int dest, int src, int num_rows) {
    DCHECK_LE(dest, src);
    DCHECK_LE(src + num_rows, capacity_);
    memmove(tuple_ptrs_ + num_tuples_per_row_ * dest, tuple_ptrs_ + num_tuples_per_row_ * src,
            num_rows * num_tuples_per_row_ * sizeof(Tuple*));
  }

  int num_rows() const { return num_rows_; }
  int capacity() const { return capacity_; }
  const RowDescriptor& row_desc() const { return row_desc_; }
  MemPool* tuple_data_pool() { return tuple_data_pool_.get(); }
  int num_io_buffers() const { return static_cast<int>(io_buffers_.size()); }
  int row_byte_size() const { return num_tuples_per_row_ * static_cast<int>(sizeof(Tuple*)); }
  int64_t auxiliary_mem_usage() const { return auxiliary_mem_usage_; }

  // Keeps 'buffer' (and its charge, moved to this batch's tracker) until the
  // batch is reset or destroyed.
  void AddIoBuffer(DiskIoMgr::BufferDescriptor* buffer);

  // Hands this batch's pool data and io buffers to 'dest', then resets this
  // batch. The rows are not moved: rows of 'dest' may point into the memory.
  void TransferResourceOwnership(RowBatch* dest);

  // Takes over everything of 'src', rows included; both batches must have
  // the same shape and this one must be empty.
  void AcquireState(RowBatch* src);

  // Empties the batch for reuse; capacity and the row array stay.
  void Reset();

  // Fills 'output_batch' with the serialised form, Snappy-compressed when
  // that is smaller. '*uncompressed_size' (optional) receives the size the
  // message would have uncompressed. Data of 2 GiB or more cannot be
  // addressed by the message's 32-bit offsets: an error, and nothing is
  // allocated.
  Status Serialize(TRowBatch* output_batch, int64_t* uncompressed_size = nullptr);

  // The data of 'batch' as sent plus 4 bytes per row tuple id and offset.
  static int64_t GetBatchSize(const TRowBatch& batch);

  // The length of the uncompressed tuple data Serialize would produce.
  int64_t TotalByteSize();

  // Serialize's two halves, for a caller that compresses on another thread
  // than the one that owns the rows. First everything of the message but
  // its tuple data into 'output_batch' (tuple_data empty, compression NONE,
  // uncompressed_size set) and the tuple data uncompressed into 'data',
  // '*data_size' bytes of it; the same errors as Serialize. Afterwards the
  // message and 'data' no longer refer to this batch. With
  // 'for_another_thread' the data is written past this thread's caches
  // (StreamingWriter): for data another thread reads next, in buffers
  // reused batch after batch.
  Status SerializeUncompressed(TRowBatch* output_batch, SerializeBuffer* data,
                               int64_t* data_size, bool for_another_thread = false);
  // Sets the tuple data of 'output_batch' to the 'size' bytes at 'data':
  // Snappy-compressed (through 'scratch') when that is smaller, else as
  // they are.
  static void SetTupleData(const uint8_t* data, int64_t size, SerializeBuffer* scratch,
                           TRowBatch* output_batch);

 private:
  // A batch of 'capacity' rows of 'num_tuples_per_row' tuples without the
  // checks of the public constructor (a received batch may hold no rows).
  RowBatch(const RowDescriptor& row_desc, int capacity, int num_tuples_per_row,
           MemTracker* mem_tracker);

  // The received data into the pool, decompressed; then the rows. Any
  // failure leaves the batch without rows.
  Status Deserialize(const TRowBatch& input);
  Status ReadTupleData(const TRowBatch& input, uint8_t** data, int64_t* data_len);

  void ReturnIoBuffers();

  MemTracker* mem_tracker_;
  bool has_in_flight_row_;
  int num_rows_;
  int capacity_;
  int num_tuples_per_row_;
  RowDescriptor row_desc_;
  // capacity_ x num_tuples_per_row_ entries, row-major.
  Tuple** tuple_ptrs_;
  int64_t tuple_ptrs_size_;
  int64_t auxiliary_mem_usage_;
  std::unique_ptr<MemPool> tuple_data_pool_;
  std::vector<DiskIoMgr::BufferDescriptor*> io_buffers_;
  // Serialize's uncompressed data and the compressor's output, kept between
  // calls.
  SerializeBuffer serialize_data_;
  SerializeBuffer compression_scratch_;
};

}  // namespace orvex

#endif
