// Copyright (c) the Orvex developers.

#include "runtime/mem-pool.h"

#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <new>
#include <sstream>

#include <glog/logging.h>

#include "runtime/huge-page-memory.h"
#include "runtime/mem-tracker.h"
#include "util/orvexd-metrics.h"

namespace orvex {

// Hands out memory by advancing current_free_ through the current chunk of an ordered list: used
// chunks come first, then the current one, then free ones with zero allocated bytes. FindChunk and
// AllocateFromRecycler put the next chunk in place and finish in MakeCurrent. The fill level of
// the current chunk lives in current_free_, so code that reads or reorders the list calls
// SyncCurrentChunk first, and LoadCurrentChunk after changing the current chunk. Clear keeps
// chunks for reuse, FreeAll gives them up and AcquireData moves them between pools. ChunkRecycler
// holds idle chunks under its own mutex, while the pool methods take no lock.
static const int kMaxChunkSize = MemPool::MAX_CHUNK_SIZE;

// Chunks of fixed-size pools are filled whole and reused, so they are advised
// to use huge pages when they are of whole huge pages (runtime/huge-page-memory.h);
// those of growing pools are placed alike but not advised (a chunk they fill
// only in part would be resident whole).
static uint8_t* AllocateChunkMemory(int64_t size, bool advise_huge_pages) {
  uint8_t* data = AllocateBlock(size, advise_huge_pages);
  // Turns a null block into an exception, so FindChunk can use the result without testing it.
  if (data == nullptr) throw std::bad_alloc();
  return data;
}

// The values are set in the class, but a static const member still needs one definition when
// something binds a reference to it, as the glog CHECK macros do.
const int MemPool::DEFAULT_INITIAL_CHUNK_SIZE;
const int MemPool::MAX_CHUNK_SIZE;
// Must match the name clang gives this class in LLVM IR, so renaming the class or its namespace
// means changing this string too.
const char* MemPool::LLVM_CLASS_NAME = "class.orvex::MemPool";

// The daemon's total of chunk bytes; null outside the query daemon.
static void UpdatePoolBytesMetric(int64_t delta) {
  if (OrvexdMetrics::MEM_POOL_TOTAL_BYTES != nullptr) {
    OrvexdMetrics::MEM_POOL_TOTAL_BYTES->Increment(delta);
  }
}

MemPool::MemPool(MemTracker* mem_tracker, int chunk_size)
  : current_free_(nullptr),
    current_end_(nullptr),
    current_chunk_idx_(-1),
    last_offset_conversion_chunk_idx_(-1),
    chunk_size_(chunk_size),
    allocated_bytes_before_current_(0),
    peak_allocated_bytes_(0),
    total_reserved_bytes_(0),
    mem_tracker_(mem_tracker) {
  CHECK_GE(chunk_size_, 0);
  CHECK_LE(chunk_size_, kMaxChunkSize);
  // Rounds up to a multiple of 8, so 100 becomes 104. Zero stays zero, which FindChunk takes to
  // mean chunks that grow by doubling.
  chunk_size_ = (chunk_size_ + 7) / 8 * 8;
  CHECK(mem_tracker != __null);
}

ChunkRecycler::ChunkRecycler(MemTracker* mem_tracker, int chunk_size, int max_idle_chunks)
  : mem_tracker_(mem_tracker),
    chunk_size_((chunk_size + 7) / 8 * 8),
    max_idle_chunks_(max_idle_chunks) {
  CHECK(mem_tracker != nullptr);
  CHECK_GT(chunk_size, 0);
  CHECK_LE(chunk_size, kMaxChunkSize);
  CHECK_GE(max_idle_chunks, 0);
}

ChunkRecycler::~ChunkRecycler() { Close(); }

// An idle chunk was charged to the recycler's tracker by Give, while a newly allocated one never
// was. Either way the chunk leaves here uncharged, and the caller must consume chunk_size()
// itself, as AllocateFromRecycler does after testing for null.
uint8_t* ChunkRecycler::Take() {
  {
    std::lock_guard<std::mutex> l(lock_);
    if (!idle_.empty()) {
      uint8_t* data = idle_.front();
      idle_.pop_front();
      // The chunk stays allocated: its charge moves to the caller's tracker.
      mem_tracker_->ReleaseCharge(chunk_size_);
      return data;
    }
  }
  return AllocateBlock(chunk_size_, false);
}

// Takes over the chunk whatever the result: true means it is kept idle and charged to the
// recycler's tracker, false means it has been freed. With max_idle_chunks_ at 0 each chunk is
// freed.
bool ChunkRecycler::Give(uint8_t* data) {
  {
    std::lock_guard<std::mutex> l(lock_);
    if (!closed_ && static_cast<int>(idle_.size()) < max_idle_chunks_) {
      mem_tracker_->Consume(chunk_size_);
      idle_.push_back(data);
      return true;
    }
  }
  FreeBlock(data, chunk_size_);
  return false;
}

void ChunkRecycler::Close() {
  std::deque<uint8_t*> idle;
  {
    std::lock_guard<std::mutex> l(lock_);
    if (closed_) return;
    // Set under the same lock that Give takes, so a chunk returned later is freed instead of
    // queued. Swapping the queue out lets the blocks be freed after the lock is dropped.
    closed_ = true;
    idle.swap(idle_);
    if (!idle.empty()) {
      mem_tracker_->Release(static_cast<int64_t>(idle.size()) * chunk_size_);
    }
  }
  for (uint8_t* data : idle) FreeBlock(data, chunk_size_);
}

int ChunkRecycler::num_idle_chunks() {
  std::lock_guard<std::mutex> l(lock_);
  return static_cast<int>(idle_.size());
}

MemPool::~MemPool() {
  int64_t kept_bytes;
  // Frees the buffers but leaves the list entries, so the check below still aborts if the pool was
  // not emptied first.
  UpdatePoolBytesMetric(-FreeChunkBuffers(&kept_bytes));
  CHECK(chunks_.empty()) << "Must call FreeAll() or AcquireData() for this pool";
}

// Returns the bytes of the owned chunks, including those a recycler kept, which are also reported
// in kept_bytes. The entries stay in chunks_ with null data, so the caller must drop them and
// settle the tracker and the metric.
int64_t MemPool::FreeChunkBuffers(int64_t* kept_bytes) {
  int64_t total_bytes = 0;
  *kept_bytes = 0;
  for (ChunkInfo& chunk : chunks_) {
    if (!chunk.owns_data) continue;
    total_bytes += chunk.size;
    if (chunk.recycler != nullptr) {
      if (chunk.recycler->Give(chunk.data)) *kept_bytes += chunk.size;
      // Dropping the last reference destroys the recycler, which frees its idle chunks, so this
      // has to follow Give.
      chunk.recycler.reset();
    } else {
      FreeBlock(chunk.data, chunk.size);
    }
    chunk.data = nullptr;
  }
  return total_bytes;
}

// Makes a chunk of at least min_size bytes current, preferring the first free chunk that is large
// enough. With check_limits set, it returns false when the tracker refuses a new chunk; otherwise
// the bytes are consumed unconditionally.
bool MemPool::FindChunk(int64_t min_size, bool check_limits) {
  SyncCurrentChunk();
  CHECK_LE(min_size, kMaxChunkSize);
  int first_free = current_chunk_idx_ + 1;
  int found = -1;
  for (int i = first_free; i < static_cast<int>(chunks_.size()); ++i) {
    DCHECK_EQ(chunks_[i].allocated_bytes, 0);
    if (chunks_[i].size >= min_size) {
      found = i;
      break;
    }
  }
  if (found != -1) {
    // Keep the used chunks a prefix of the list.
    if (found != first_free) std::swap(chunks_[found], chunks_[first_free]);
  } else {
    int64_t size;
    if (chunk_size_ != 0) {
      size = chunk_size_;
    } else if (chunks_.empty()) {
      size = DEFAULT_INITIAL_CHUNK_SIZE;
    } else {
      // Doubles the last chunk's size up to the maximum, then raises it to the request if needed:
      // after a chunk of 8192 the size is 16384, but a request for 20000 gets 20000.
      size = std::min<int64_t>(2 * static_cast<int64_t>(chunks_.back().size), kMaxChunkSize);
    }
    size = std::max<int64_t>(size, min_size);
    if (check_limits) {
      // Charged before the memory is allocated, so a refusal leaves no block to give back.
      if (!mem_tracker_->TryConsume(size)) {
        // The chunk that was current stays current.
        current_chunk_idx_ = first_free - 1;
        return false;
      }
    } else {
      mem_tracker_->Consume(size);
    }
    ChunkInfo chunk(AllocateChunkMemory(size, chunk_size_ != 0), static_cast<int>(size));
    UpdatePoolBytesMetric(size);
    if (first_free == static_cast<int>(chunks_.size())) {
      chunks_.push_back(chunk);
    } else {
      // The free chunks already here are all too small. The new one goes ahead of them so that the
      // free chunks remain at the end of the list.
      chunks_.insert(chunks_.begin() + first_free, chunk);
    }
    total_reserved_bytes_ += size;
  }
  MakeCurrent(first_free);
  DCHECK_LE(min_size, chunks_[current_chunk_idx_].size);
  return true;
}

// Expects the new chunk to be at first_free already and the old current chunk to be synced,
// because the old chunk's allocated_bytes feed both running totals. If it starts at 4096 and holds
// 1000 bytes, the new chunk starts at 5096.
void MemPool::MakeCurrent(int first_free) {
  if (first_free > 0) allocated_bytes_before_current_ += chunks_[first_free - 1].allocated_bytes;
  current_chunk_idx_ = first_free;
  if (current_chunk_idx_ > 0) {
    const ChunkInfo& prev = chunks_[current_chunk_idx_ - 1];
    chunks_[current_chunk_idx_].cumulative_allocated_bytes =
        prev.cumulative_allocated_bytes + prev.allocated_bytes;
  }
  DCHECK_LT(current_chunk_idx_, static_cast<int>(chunks_.size()));
  DCHECK(chunks_[current_chunk_idx_].owns_data);
  LoadCurrentChunk();
  DCHECK(CheckIntegrity(true));
}

// Starts a new chunk on each call, even if the current one has room left. The chunk keeps a
// reference to the recycler, so the recycler outlives it and can take it back in FreeChunkBuffers.
uint8_t* MemPool::AllocateFromRecycler(const std::shared_ptr<ChunkRecycler>& recycler,
                                       int size) {
  CHECK(recycler != nullptr);
  CHECK_GT(size, 0);
  CHECK_LE(size, recycler->chunk_size());
  SyncCurrentChunk();
  uint8_t* data = recycler->Take();
  if (data == nullptr) throw std::bad_alloc();
  const int chunk_bytes = recycler->chunk_size();
  mem_tracker_->Consume(chunk_bytes);
  UpdatePoolBytesMetric(chunk_bytes);
  ChunkInfo chunk(data, chunk_bytes);
  chunk.recycler = recycler;
  // Ahead of the pool's free chunks, which stay free.
  const int first_free = current_chunk_idx_ + 1;
  chunks_.insert(chunks_.begin() + first_free, std::move(chunk));
  total_reserved_bytes_ += chunk_bytes;
  MakeCurrent(first_free);
  uint8_t* result = current_free_;
  // Rounds up to 8 bytes, so 13 advances by 16. This cannot pass the end, since the chunk size is
  // itself a multiple of 8 and at least size.
  current_free_ += (static_cast<int64_t>(size) + 7) / 8 * 8;
  return result;
}

// A request for zero bytes yields null without touching a chunk; a negative one aborts.
uint8_t* MemPool::AllocateNonPositive(int size) {
  CHECK_GE(size, 0) << "negative allocation size";
  return nullptr;
}

// Takes bytes off the end of the current chunk, so only the most recent allocations can be
// returned, and not across a chunk boundary.
void MemPool::ReturnPartialAllocation(int byte_size) {
  SyncCurrentChunk();
  DCHECK_GE(byte_size, 0);
  DCHECK(current_chunk_idx_ != -1);
  ChunkInfo& info = chunks_[current_chunk_idx_];
  DCHECK(info.owns_data);
  DCHECK_GE(info.allocated_bytes, byte_size);
  // Recorded before the count drops, or the high point would be lost.
  UpdatePeak();
  info.allocated_bytes -= byte_size;
  LoadCurrentChunk();
}

// Keeps the chunks, their tracker charge and total_reserved_bytes_, and only marks everything as
// free. Pointers handed out earlier must no longer be used, as later allocations overwrite the
// same memory.
void MemPool::Clear() {
  UpdatePeak();
  current_chunk_idx_ = -1;
  for (ChunkInfo& chunk : chunks_) {
    chunk.allocated_bytes = 0;
    chunk.cumulative_allocated_bytes = 0;
  }
  allocated_bytes_before_current_ = 0;
  LoadCurrentChunk();
  DCHECK(CheckIntegrity(false));
}

void MemPool::FreeAll() {
  UpdatePeak();
  int64_t kept_bytes;
  // A chunk its recycler keeps is charged to both trackers until ReleaseCharge runs below.
  int64_t total_bytes_released = FreeChunkBuffers(&kept_bytes);
  chunks_.clear();
  current_chunk_idx_ = -1;
  last_offset_conversion_chunk_idx_ = -1;
  allocated_bytes_before_current_ = 0;
  LoadCurrentChunk();
  total_reserved_bytes_ = 0;
  // Only what was freed feeds the allocator's garbage collection; a
  // recycler keeps its chunks allocated.
  mem_tracker_->Release(total_bytes_released - kept_bytes);
  mem_tracker_->ReleaseCharge(kept_bytes);
  UpdatePoolBytesMetric(-total_bytes_released);
}

// Moves the used chunks of src here without copying data, so pointers into them stay valid. If the
// current index of src is 2, keep_current moves chunks 0 and 1, otherwise chunk 2 goes too if it
// holds data. Without keep_current, src ends up empty. The metric is untouched, since the moved
// bytes stay in the daemon's total.
void MemPool::AcquireData(MemPool* src, bool keep_current) {
  src->SyncCurrentChunk();
  SyncCurrentChunk();
  DCHECK(src->CheckIntegrity(false));
  int num_acquired_chunks;
  if (keep_current) {
    num_acquired_chunks = src->current_chunk_idx_;
  } else if (src->GetFreeOffset() == 0) {
    // The current chunk holds nothing: it is not worth moving.
    num_acquired_chunks = src->current_chunk_idx_;
  } else {
    num_acquired_chunks = src->current_chunk_idx_ + 1;
  }

  if (num_acquired_chunks <= 0) {
    if (!keep_current) src->FreeAll();
    return;
  }

  src->UpdatePeak();
  auto end_chunk = src->chunks_.begin() + num_acquired_chunks;
  int64_t total_transferred_bytes = 0;
  for (auto i = src->chunks_.begin(); i != end_chunk; ++i) total_transferred_bytes += i->size;
  src->total_reserved_bytes_ -= total_transferred_bytes;
  total_reserved_bytes_ += total_transferred_bytes;
  // The chunks stay allocated: their charge moves, and nothing is counted
  // as freed towards the allocator's garbage collection.
  src->mem_tracker_->ReleaseCharge(total_transferred_bytes);
  mem_tracker_->Consume(total_transferred_bytes);

  // The moved chunks go right after our current chunk, ahead of our free ones.
  chunks_.insert(chunks_.begin() + (current_chunk_idx_ + 1), src->chunks_.begin(), end_chunk);
  src->chunks_.erase(src->chunks_.begin(), end_chunk);
  current_chunk_idx_ += num_acquired_chunks;

  if (keep_current) {
    // The kept chunk is now first in src, so its offsets start again at 0.
    src->current_chunk_idx_ = 0;
    DCHECK(src->chunks_.size() == 1 || src->chunks_[1].allocated_bytes == 0);
    src->chunks_[0].cumulative_allocated_bytes = 0;
  } else {
    src->current_chunk_idx_ = -1;
  }
  src->allocated_bytes_before_current_ = 0;
  src->LoadCurrentChunk();
  ComputeAllocatedBytesBeforeCurrent();
  LoadCurrentChunk();

  // Runs upwards because each start depends on the chunk before it. If our current index was 1 and
  // two chunks arrived, it is now 3 and chunks 2 and 3 are updated.
  for (int i = current_chunk_idx_ - num_acquired_chunks + 1; i <= current_chunk_idx_; ++i) {
    chunks_[i].cumulative_allocated_bytes =
        i == 0 ? 0 : chunks_[i - 1].cumulative_allocated_bytes + chunks_[i - 1].allocated_bytes;
  }

  if (!keep_current) src->FreeAll();
  DCHECK(CheckIntegrity(false));
}

bool MemPool::Contains(uint8_t* ptr, int size) {
  SyncCurrentChunk();
  for (const ChunkInfo& info : chunks_) {
    // Only allocated bytes count, so a free chunk or the unused tail of a chunk does not match.
    if (ptr >= info.data && ptr < info.data + info.allocated_bytes) {
      DCHECK_LE(reinterpret_cast<size_t>(ptr + size),
                reinterpret_cast<size_t>(info.data + info.allocated_bytes));
      return true;
    }
  }
  return false;
}

// Both conversions search the chunks circularly from the one after the last
// hit, which is tried last.
int MemPool::GetOffsetHelper(uint8_t* ptr) {
  SyncCurrentChunk();
  int num_chunks = static_cast<int>(chunks_.size());
  if (num_chunks == 0) return -1;
  // The index starts at -1, which gives chunk 0, and the modulo below keeps an outdated index in
  // range. With four chunks and a last hit of 2, the order is 3, 0, 1, 2.
  int start = last_offset_conversion_chunk_idx_ + 1;
  for (int n = 0; n < num_chunks; ++n) {
    int i = (start + n) % num_chunks;
    const ChunkInfo& info = chunks_[i];
    if (ptr >= info.data && ptr < info.data + info.allocated_bytes) {
      last_offset_conversion_chunk_idx_ = i;
      const int64_t offset = info.cumulative_allocated_bytes + (ptr - info.data);
      // An offset too large for int gives -1, the same result as a pointer that is not found.
      return offset <= std::numeric_limits<int>::max() ? static_cast<int>(offset) : -1;
    }
  }
  return -1;
}

// Reverses GetOffsetHelper, with offsets running over the allocated bytes of the chunks in list
// order. If two chunks hold 100 and 50 bytes, offset 120 is byte 20 of the second. Offset 150
// passes the early test but matches no chunk, so it gives null.
uint8_t* MemPool::GetDataPtr(int offset) {
  SyncCurrentChunk();
  int num_chunks = static_cast<int>(chunks_.size());
  if (last_offset_conversion_chunk_idx_ >= 0 && last_offset_conversion_chunk_idx_ < num_chunks) {
    const ChunkInfo& info = chunks_[last_offset_conversion_chunk_idx_];
    if (info.cumulative_allocated_bytes <= offset &&
        offset < info.cumulative_allocated_bytes + info.allocated_bytes) {
      return info.data + (offset - info.cumulative_allocated_bytes);
    }
  }
  if (offset > total_allocated_bytes() || num_chunks == 0) return nullptr;
  int start = last_offset_conversion_chunk_idx_ + 1;
  for (int n = 0; n < num_chunks; ++n) {
    int i = (start + n) % num_chunks;
    const ChunkInfo& info = chunks_[i];
    if (info.cumulative_allocated_bytes <= offset &&
        offset < info.cumulative_allocated_bytes + info.allocated_bytes) {
      last_offset_conversion_chunk_idx_ = i;
      return info.data + (offset - info.cumulative_allocated_bytes);
    }
  }
  return nullptr;
}

void MemPool::GetChunkInfo(std::vector<std::pair<uint8_t*, int>>* chunk_info) {
  SyncCurrentChunk();
  chunk_info->clear();
  for (const ChunkInfo& info : chunks_) {
    // Free chunks are listed too, with a size of 0.
    chunk_info->push_back(std::make_pair(info.data, info.allocated_bytes));
  }
}

std::string MemPool::DebugString() {
  SyncCurrentChunk();
  std::stringstream out;
  char str[32];
  out << "MemPool(#chunks=" << chunks_.size() << " [";
  for (size_t i = 0; i < chunks_.size(); ++i) {
    // Each chunk prints as address=size/start offset/allocated bytes.
    snprintf(str, sizeof(str), "0x%lx=", reinterpret_cast<unsigned long>(chunks_[i].data));
    out << (i > 0 ? " " : "") << str << chunks_[i].size << "/"
        << chunks_[i].cumulative_allocated_bytes << "/" << chunks_[i].allocated_bytes;
  }
  out << "] current_chunk=" << current_chunk_idx_ << " total_sizes=" << GetTotalChunkSizes()
      << " total_alloc=" << total_allocated_bytes() << ")";
  return out.str();
}

std::string MemPool::DebugPrint() {
  SyncCurrentChunk();
  std::string out;
  char str[8];
  for (const ChunkInfo& info : chunks_) {
    // Used chunks precede free ones, so the first empty chunk ends the dump.
    if (info.allocated_bytes == 0) break;
    for (int j = 0; j < info.allocated_bytes; ++j) {
      snprintf(str, sizeof(str), "%x ", info.data[j]);
      out += str;
    }
  }
  return out;
}

void MemPool::ComputeAllocatedBytesBeforeCurrent() {
  allocated_bytes_before_current_ = 0;
  for (int i = 0; i < current_chunk_idx_; ++i) {
    allocated_bytes_before_current_ += chunks_[i].allocated_bytes;
  }
}

int64_t MemPool::GetTotalChunkSizes() const {
  int64_t result = 0;
  for (const ChunkInfo& chunk : chunks_) result += chunk.size;
  return result;
}

int MemPool::GetFreeOffset() const {
  if (current_chunk_idx_ == -1) return 0;
  // Reads current_free_ directly, so the result is right even when allocated_bytes has not been
  // synced.
  return static_cast<int>(current_free_ - chunks_[current_chunk_idx_].data);
}

// Aborts on a broken rule and otherwise returns true, which lets callers wrap it in DCHECK.
// current_chunk_empty is true just after MakeCurrent, when the new current chunk must still be
// unused.
bool MemPool::CheckIntegrity(bool current_chunk_empty) {
  SyncCurrentChunk();
  CHECK_LT(current_chunk_idx_, static_cast<int>(chunks_.size()));
  int64_t total_allocated = 0;
  for (int i = 0; i < static_cast<int>(chunks_.size()); ++i) {
    const ChunkInfo& chunk = chunks_[i];
    CHECK_GT(chunk.size, 0);
    if (chunk_size_ != 0) CHECK_GE(chunk.size, chunk_size_);
    if (i < current_chunk_idx_) {
      CHECK_GT(chunk.allocated_bytes, 0);
    } else if (i == current_chunk_idx_) {
      if (current_chunk_empty) {
        CHECK_EQ(chunk.allocated_bytes, 0);
      } else {
        CHECK_GT(chunk.allocated_bytes, 0);
      }
    } else {
      CHECK_EQ(chunk.allocated_bytes, 0);
    }
    if (i > 0 && i <= current_chunk_idx_) {
      CHECK_EQ(chunk.cumulative_allocated_bytes,
               chunks_[i - 1].cumulative_allocated_bytes + chunks_[i - 1].allocated_bytes);
    }
    total_allocated += chunk.allocated_bytes;
  }
  CHECK_EQ(total_allocated, total_allocated_bytes());
  return true;
}

// posix_memalign requires an alignment that is a power of two and a multiple of sizeof(void*);
// otherwise it fails and this returns null. The caller releases the block with free().
void* aligned_malloc(size_t size, int alignment) {
  void* ptr;
  if (posix_memalign(&ptr, alignment, size) != 0) return nullptr;
  return ptr;
}

}  // namespace orvex
