// Copyright (c) the Orvex developers.
//
// Chunked memory for variable-length data. Pieces are cut from large chunks
// by bumping an offset and are never freed one by one: the pool is cleared
// (chunks kept for reuse) or freed as a whole, or its chunks move to another
// pool, which is how row batches hand their rows' memory downstream. Each
// chunk is charged to the pool's MemTracker when it is created.

#ifndef ORVEX_RUNTIME_MEM_POOL_H
#define ORVEX_RUNTIME_MEM_POOL_H

#include <cstdint>
#include <vector>

#include <glog/logging.h>

namespace orvex {

class MemTracker;

class MemPool {
 public:
  // First chunk size of a pool whose chunks grow.
  static const int DEFAULT_INITIAL_CHUNK_SIZE = 4096;

  // 'chunk_size' 0 makes chunks grow by doubling from
  // DEFAULT_INITIAL_CHUNK_SIZE; otherwise every new chunk has at least that
  // size (rounded up to a multiple of 8). 'mem_tracker' must outlive the pool.
  explicit MemPool(MemTracker* mem_tracker, int chunk_size = 0);

  // The pool must have been emptied by FreeAll() or AcquireData().
  ~MemPool();

  MemPool(const MemPool&) = delete;
  MemPool& operator=(const MemPool&) = delete;

  // 'size' bytes, rounded up to a multiple of 8, 8-byte aligned; null for 0.
  // Never fails: a new chunk is charged even past the tracker's limit.
  uint8_t* Allocate(int size) { return Allocate<false>(size); }

  // Makes every chunk empty and reusable; the chunks stay charged. Memory
  // handed out before may be overwritten by later allocations.
  void Clear();

  // Frees every chunk and releases its bytes from the tracker.
  void FreeAll();

  // Moves 'src's used chunks, and their charge, into this pool; memory
  // allocated from them stays valid for the life of this pool. With
  // 'keep_current' 'src' keeps the chunk it allocated from last (and its
  // free chunks); without, 'src' ends up with no chunks at all.
  void AcquireData(MemPool* src, bool keep_current);

  // Bytes handed out since creation or the last Clear/FreeAll.
  int64_t total_allocated_bytes() const { return total_allocated_bytes_; }
  int64_t peak_allocated_bytes() const { return peak_allocated_bytes_; }
  // Bytes of the chunks the pool holds, which is what its tracker is charged.
  int64_t total_reserved_bytes() const { return total_reserved_bytes_; }
  int64_t GetTotalChunkSizes() const;
  // Allocated bytes of the current chunk; 0 when there is none.
  int GetFreeOffset() const;

  MemTracker* mem_tracker() { return mem_tracker_; }

  // Tests the chunk invariants (each failure is fatal); true otherwise.
  bool CheckIntegrity(bool current_chunk_empty);

 private:
  struct ChunkInfo {
    bool owns_data;
    uint8_t* data;
    int size;
    // Offset of this chunk's first byte among the used bytes of all chunks.
    int cumulative_allocated_bytes;
    int allocated_bytes;

    ChunkInfo(uint8_t* buf, int chunk_size)
      : owns_data(true), data(buf), size(chunk_size), cumulative_allocated_bytes(0),
        allocated_bytes(0) {}
  };

  // The one allocation routine; 'check_limits' says whether the tracker's
  // limits are respected when a new chunk is needed.
  template <bool check_limits>
  uint8_t* Allocate(int size) {
    if (size == 0) return nullptr;
    DCHECK_GT(size, 0);
    int64_t num_bytes = (static_cast<int64_t>(size) + 7) / 8 * 8;
    if (current_chunk_idx_ == -1 ||
        num_bytes + chunks_[current_chunk_idx_].allocated_bytes >
            chunks_[current_chunk_idx_].size) {
      FindChunk(num_bytes);
    }
    ChunkInfo& info = chunks_[current_chunk_idx_];
    uint8_t* result = info.data + info.allocated_bytes;
    info.allocated_bytes += static_cast<int>(num_bytes);
    total_allocated_bytes_ += num_bytes;
    if (total_allocated_bytes_ > peak_allocated_bytes_) {
      peak_allocated_bytes_ = total_allocated_bytes_;
    }
    return result;
  }

  // Makes a chunk of at least 'min_size' bytes the current one: the first
  // free chunk that is big enough, else a new one.
  // Larger than any chunk can be is a fatal check.
  void FindChunk(int64_t min_size);

  // Index of the chunk being filled; -1 when there is none. Chunks before it
  // are used, chunks after it are free.
  int current_chunk_idx_;
  int chunk_size_;
  int64_t total_allocated_bytes_;
  int64_t peak_allocated_bytes_;
  int64_t total_reserved_bytes_;
  std::vector<ChunkInfo> chunks_;
  MemTracker* mem_tracker_;
};

}  // namespace orvex

#endif
