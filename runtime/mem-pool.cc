// Copyright (c) the Orvex developers.

#include "runtime/mem-pool.h"

#include <algorithm>
#include <limits>

#include <glog/logging.h>

#include "runtime/mem-tracker.h"

namespace orvex {

// Largest chunk: an int size that stays a multiple of 8.
static const int kMaxChunkSize = std::numeric_limits<int>::max() & ~7;

const int MemPool::DEFAULT_INITIAL_CHUNK_SIZE;

MemPool::MemPool(MemTracker* mem_tracker, int chunk_size)
  : current_chunk_idx_(-1),
    chunk_size_(chunk_size),
    total_allocated_bytes_(0),
    peak_allocated_bytes_(0),
    total_reserved_bytes_(0),
    mem_tracker_(mem_tracker) {
  CHECK_GE(chunk_size_, 0);
  CHECK_LE(chunk_size_, kMaxChunkSize);
  chunk_size_ = (chunk_size_ + 7) / 8 * 8;
  CHECK(mem_tracker != __null);
}

MemPool::~MemPool() {
  CHECK(chunks_.empty()) << "Must call FreeAll() or AcquireData() for this pool";
}

void MemPool::FindChunk(int64_t min_size) {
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
      size = std::min<int64_t>(2 * static_cast<int64_t>(chunks_.back().size), kMaxChunkSize);
    }
    size = std::max<int64_t>(size, min_size);
    mem_tracker_->Consume(size);
    ChunkInfo chunk(new uint8_t[size], static_cast<int>(size));
    if (first_free == static_cast<int>(chunks_.size())) {
      chunks_.push_back(chunk);
    } else {
      chunks_.insert(chunks_.begin() + first_free, chunk);
    }
    total_reserved_bytes_ += size;
  }
  current_chunk_idx_ = first_free;
  if (current_chunk_idx_ > 0) {
    const ChunkInfo& prev = chunks_[current_chunk_idx_ - 1];
    chunks_[current_chunk_idx_].cumulative_allocated_bytes =
        prev.cumulative_allocated_bytes + prev.allocated_bytes;
  }
  DCHECK(CheckIntegrity(true));
}

void MemPool::Clear() {
  current_chunk_idx_ = -1;
  for (ChunkInfo& chunk : chunks_) {
    chunk.allocated_bytes = 0;
    chunk.cumulative_allocated_bytes = 0;
  }
  total_allocated_bytes_ = 0;
  DCHECK(CheckIntegrity(false));
}

void MemPool::FreeAll() {
  int64_t total_bytes_released = 0;
  for (ChunkInfo& chunk : chunks_) {
    if (!chunk.owns_data) continue;
    total_bytes_released += chunk.size;
    delete[] chunk.data;
  }
  chunks_.clear();
  current_chunk_idx_ = -1;
  total_allocated_bytes_ = 0;
  total_reserved_bytes_ = 0;
  mem_tracker_->Release(total_bytes_released);
}

void MemPool::AcquireData(MemPool* src, bool keep_current) {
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

  auto end_chunk = src->chunks_.begin() + num_acquired_chunks;
  int64_t total_transferred_bytes = 0;
  for (auto i = src->chunks_.begin(); i != end_chunk; ++i) total_transferred_bytes += i->size;
  src->total_reserved_bytes_ -= total_transferred_bytes;
  total_reserved_bytes_ += total_transferred_bytes;
  src->mem_tracker_->Release(total_transferred_bytes);
  mem_tracker_->Consume(total_transferred_bytes);

  // The moved chunks go right after our current chunk, ahead of our free ones.
  chunks_.insert(chunks_.begin() + (current_chunk_idx_ + 1), src->chunks_.begin(), end_chunk);
  src->chunks_.erase(src->chunks_.begin(), end_chunk);
  current_chunk_idx_ += num_acquired_chunks;

  if (keep_current) {
    src->current_chunk_idx_ = 0;
    DCHECK(src->chunks_.size() == 1 || src->chunks_[1].allocated_bytes == 0);
    total_allocated_bytes_ += src->total_allocated_bytes_ - src->GetFreeOffset();
    src->chunks_[0].cumulative_allocated_bytes = 0;
    src->total_allocated_bytes_ = src->GetFreeOffset();
  } else {
    src->current_chunk_idx_ = -1;
    total_allocated_bytes_ += src->total_allocated_bytes_;
    src->total_allocated_bytes_ = 0;
  }
  peak_allocated_bytes_ = std::max(peak_allocated_bytes_, total_allocated_bytes_);

  for (int i = current_chunk_idx_ - num_acquired_chunks + 1; i <= current_chunk_idx_; ++i) {
    chunks_[i].cumulative_allocated_bytes =
        i == 0 ? 0 : chunks_[i - 1].cumulative_allocated_bytes + chunks_[i - 1].allocated_bytes;
  }

  if (!keep_current) src->FreeAll();
  DCHECK(CheckIntegrity(false));
}

int64_t MemPool::GetTotalChunkSizes() const {
  int64_t result = 0;
  for (const ChunkInfo& chunk : chunks_) result += chunk.size;
  return result;
}

int MemPool::GetFreeOffset() const {
  if (current_chunk_idx_ == -1) return 0;
  return chunks_[current_chunk_idx_].allocated_bytes;
}

bool MemPool::CheckIntegrity(bool current_chunk_empty) {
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
  CHECK_EQ(total_allocated, total_allocated_bytes_);
  return true;
}

}  // namespace orvex
