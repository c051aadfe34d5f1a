// Copyright (c) the Orvex developers.
//
// Chunked memory for variable-length data. Pieces are cut from large chunks
// by bumping an offset and are never freed one by one: the pool is cleared
// (chunks kept for reuse) or freed as a whole, or its chunks move to another
// pool, which is how row batches hand their rows' memory downstream. Each
// chunk is charged to the pool's MemTracker when it is created.

#ifndef ORVEX_RUNTIME_MEM_POOL_H
#define ORVEX_RUNTIME_MEM_POOL_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <glog/logging.h>

namespace orvex {

class MemTracker;

// Chunks of one size that pools take for memory they fill batch after batch
// (a scanner's tuples) and give back when they free them, on whichever pool
// the chunk has moved to and on any thread. A chunk given back is handed
// out again, oldest first, instead of being freed: its pages stay resident,
// and its bytes are moved between trackers rather than released, so they do
// not count towards the allocator's garbage collection. A scan that freed a
// fresh chunk per batch made the allocator return its free pages to the
// system every few hundred batches, and the next chunks faulted them in
// again.
//
// Idle chunks are charged to the recycler's tracker. Every chunk handed out
// holds the recycler (shared_ptr), so a chunk may come back after its scan
// is gone: Close(), while the tracker is still alive, frees the idle chunks
// and releases their charge, and a chunk that comes back later is freed.
class ChunkRecycler {
 public:
  // 'chunk_size' (> 0) is rounded up to a multiple of 8. At most
  // 'max_idle_chunks' (>= 0) are kept; further chunks given back are freed.
  ChunkRecycler(MemTracker* mem_tracker, int chunk_size, int max_idle_chunks);
  // Closes the recycler if that was not done.
  ~ChunkRecycler();

  ChunkRecycler(const ChunkRecycler&) = delete;
  ChunkRecycler& operator=(const ChunkRecycler&) = delete;

  int chunk_size() const { return chunk_size_; }

  // The longest idle chunk, its charge released from the recycler's
  // tracker, else a new block; null when the system has no memory. The
  // caller charges the chunk where it keeps it.
  uint8_t* Take();

  // Takes back a chunk of Take(), charged to no one: true when it is kept
  // (and charged to the recycler's tracker), false when it was freed
  // (the recycler is closed or holds its maximum).
  bool Give(uint8_t* data);

  // Frees the idle chunks and releases their charge; the tracker is not
  // used afterwards.
  void Close();

  int num_idle_chunks();

 private:
  MemTracker* const mem_tracker_;
  const int chunk_size_;
  const int max_idle_chunks_;
  std::mutex lock_;
  // Given back last at the end: the front chunk has been idle longest, so
  // its lines are the least likely to sit in the cache of the thread that
  // last read them.
  std::deque<uint8_t*> idle_;
  bool closed_ = false;
};

class MemPool {
 public:
  // First chunk size of a pool whose chunks grow.
  static const int DEFAULT_INITIAL_CHUNK_SIZE = 4096;
  // The largest chunk, and so the largest single allocation: an int size
  // that stays a multiple of 8.
  static const int MAX_CHUNK_SIZE = std::numeric_limits<int>::max() & ~7;

  // The pool's struct type in the code generator's module.
  static const char* LLVM_CLASS_NAME;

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
  // A negative size is a fatal check.
  uint8_t* Allocate(int size) { return Allocate<false>(size); }

  // As Allocate, but null, with the pool unchanged, when a new chunk would
  // cross a limit of the tracker's chain.
  uint8_t* TryAllocate(int size) { return Allocate<true>(size); }

  // 'size' bytes (positive, at most recycler->chunk_size()) at the start of
  // a chunk from 'recycler', which becomes the current chunk; the chunk goes
  // back to 'recycler' when this pool, or any pool it moves to, frees it.
  // Charged to the pool's tracker as a new chunk is; never refused.
  uint8_t* AllocateFromRecycler(const std::shared_ptr<ChunkRecycler>& recycler, int size);

  // Gives back the last 'byte_size' bytes handed out from the current chunk
  // (the unused end of the last allocation). Not rounded to 8.
  void ReturnPartialAllocation(int byte_size);

  // Makes every chunk empty and reusable; the chunks stay charged. Memory
  // handed out before may be overwritten by later allocations.
  void Clear();

  // Frees every chunk (a recycled one goes back to its recycler) and
  // releases its bytes from the tracker.
  void FreeAll();

  // Moves 'src's used chunks, and their charge, into this pool; memory
  // allocated from them stays valid for the life of this pool. With
  // 'keep_current' 'src' keeps the chunk it allocated from last (and its
  // free chunks); without, 'src' ends up with no chunks at all.
  void AcquireData(MemPool* src, bool keep_current);

  // True when 'ptr' lies in the used part of a chunk; 'ptr' + 'size' must
  // then end inside it.
  bool Contains(uint8_t* ptr, int size);

  // Offsets: the used parts of the chunks, concatenated in chunk order. The
  // next allocation gets offset GetCurrentOffset().
  int64_t GetCurrentOffset() const { return total_allocated_bytes(); }
  // The offset of 'ptr'; -1 when no used part holds it, or when the offset
  // is past what an int holds.
  int GetOffsetHelper(uint8_t* ptr);
  // The address of 'offset'; null when no used part holds it.
  uint8_t* GetDataPtr(int offset);

  // Clears 'chunk_info' and appends (data, allocated bytes) of every chunk.
  void GetChunkInfo(std::vector<std::pair<uint8_t*, int>>* chunk_info);

  // Bytes handed out since creation or the last Clear/FreeAll.
  int64_t total_allocated_bytes() const {
    if (current_chunk_idx_ == -1) return 0;
    return allocated_bytes_before_current_ + (current_free_ - chunks_[current_chunk_idx_].data);
  }
  // The highest total_allocated_bytes() so far.
  int64_t peak_allocated_bytes() const {
    return std::max(peak_allocated_bytes_, total_allocated_bytes());
  }
  // Bytes of the chunks the pool holds, which is what its tracker is charged.
  int64_t total_reserved_bytes() const { return total_reserved_bytes_; }
  int64_t GetTotalChunkSizes() const;
  // Allocated bytes of the current chunk; 0 when there is none.
  int GetFreeOffset() const;

  MemTracker* mem_tracker() { return mem_tracker_; }

  // Tests the chunk invariants (each failure is fatal); true otherwise.
  bool CheckIntegrity(bool current_chunk_empty);

  // One line: the chunks (address=size/offset/allocated), the current chunk
  // and the totals.
  std::string DebugString();
  // The used bytes in hexadecimal.
  std::string DebugPrint();

 private:
  // While a chunk is current, its 'allocated_bytes' is kept in
  // current_free_ instead (see SyncCurrentChunk).
  struct ChunkInfo {
    bool owns_data;
    uint8_t* data;
    int size;
    // Offset of this chunk's first byte among the used bytes of all chunks.
    // 64 bits: a pool may hold more than 2 GiB in all (one long text row
    // grows the scanner's pool that far), only each chunk stays below.
    int64_t cumulative_allocated_bytes;
    int allocated_bytes;
    // Where the chunk goes when freed; null for the pool's own chunks.
    std::shared_ptr<ChunkRecycler> recycler;

    ChunkInfo(uint8_t* buf, int chunk_size)
      : owns_data(true), data(buf), size(chunk_size), cumulative_allocated_bytes(0),
        allocated_bytes(0) {}
  };

  // The one allocation routine; 'check_limits' says whether the tracker's
  // limits are respected when a new chunk is needed.
  template <bool check_limits>
  uint8_t* Allocate(int size) {
    // One branch for both: nothing to hand out, or a negative size, which
    // would move the chunk offset backwards and hand memory out twice
    // (checked in every build).
    if (__builtin_expect(size <= 0, 0)) return AllocateNonPositive(size);
    int64_t num_bytes = (static_cast<int64_t>(size) + 7) / 8 * 8;
    // Without a current chunk both pointers are null and nothing fits.
    if (__builtin_expect(num_bytes > current_end_ - current_free_, 0)) {
      // FindChunk checks that the new current chunk is owned and fits.
      if (!FindChunk(num_bytes, check_limits)) return nullptr;
    }
    // A bump of one pointer: the chunk's fill, the total and the peak are
    // derived from it where they are read (SyncCurrentChunk, UpdatePeak).
    uint8_t* result = current_free_;
    current_free_ += num_bytes;
    return result;
  }

  // Raises the peak to the total; called before the total goes down.
  void UpdatePeak() {
    peak_allocated_bytes_ = std::max(peak_allocated_bytes_, total_allocated_bytes());
  }

  // Writes the current chunk's fill (current_free_) into its record; called
  // first by everything that reads the records.
  void SyncCurrentChunk() {
    if (current_chunk_idx_ != -1) {
      ChunkInfo& info = chunks_[current_chunk_idx_];
      info.allocated_bytes = static_cast<int>(current_free_ - info.data);
    }
  }

  // Sets current_free_ and current_end_ from the current chunk's record;
  // called last by everything that changes the records or the current
  // chunk.
  void LoadCurrentChunk() {
    if (current_chunk_idx_ == -1) {
      current_free_ = nullptr;
      current_end_ = nullptr;
    } else {
      ChunkInfo& info = chunks_[current_chunk_idx_];
      current_free_ = info.data + info.allocated_bytes;
      current_end_ = info.data + info.size;
    }
  }

  // Sets allocated_bytes_before_current_ from the chunks.
  void ComputeAllocatedBytesBeforeCurrent();

  // Null for 0; a fatal check for a negative size.
  static uint8_t* AllocateNonPositive(int size);

  // Makes a chunk of at least 'min_size' bytes the current one: the first
  // free chunk that is big enough, else a new one. False, with the pool as
  // it was, when 'check_limits' and the tracker refuses a new chunk.
  // Larger than any chunk can be is a fatal check.
  bool FindChunk(int64_t min_size, bool check_limits);

  // Makes chunks_[first_free], the first chunk after the used ones, current.
  void MakeCurrent(int first_free);

  // Frees the buffers of the chunks the pool owns; their total size.
  // '*kept_bytes' gets the part that recyclers kept, which stays allocated.
  int64_t FreeChunkBuffers(int64_t* kept_bytes);

  // The next free byte and the end of the current chunk; both null when
  // there is none.
  uint8_t* current_free_;
  uint8_t* current_end_;
  // Index of the chunk being filled; -1 when there is none. Chunks before it
  // are used, chunks after it are free.
  int current_chunk_idx_;
  // Chunk of the last offset/pointer conversion (-1: none): callers convert
  // many addresses of one chunk in a row.
  int last_offset_conversion_chunk_idx_;
  int chunk_size_;
  // Bytes handed out from the chunks before the current one (0 without a
  // current chunk); with the current chunk's it makes the total.
  int64_t allocated_bytes_before_current_;
  // Highest total before its last decrease.
  int64_t peak_allocated_bytes_;
  int64_t total_reserved_bytes_;
  std::vector<ChunkInfo> chunks_;
  MemTracker* mem_tracker_;
};

// 'size' bytes aligned to 'alignment' from the system (posix_memalign); null
// on failure. Not charged to any tracker; give back with free().
void* aligned_malloc(size_t size, int alignment);

}  // namespace orvex

#endif
