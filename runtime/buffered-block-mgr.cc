// Copyright (c) the Orvex developers.

#include "runtime/buffered-block-mgr.h"

#include <cstdlib>
#include <cstring>
#include <sstream>

// XXH_STATIC_LINKING_ONLY: the streaming state on the stack. The dispatching
// entry points pick the widest vector unit the processor has.
#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>
#include <xxh_x86dispatch.h>

#include <glog/logging.h>

#include "gutil/strings/substitute.h"
#include "runtime/mem-pool.h"
#include "runtime/mem-tracker.h"
#include "runtime/runtime-state.h"
#include "util/stopwatch.h"

using strings::Substitute;

namespace orvex {

namespace {

// Disk queues for slots in scratch files on devices the disk description
// does not know: shared by every manager of the process, so that such slots
// spread over the queues.
std::atomic<uint32_t> next_unknown_disk_queue{0};

// A read-back reads straight into the block's buffer, the whole slot in one
// disk turn (one hand-off to the pinning thread), and the disk thread
// checksums it in pieces of this size as it reads them, each from its own
// cache (L2 holds one).
const int64_t kReadBackPiece = 512 * 1024;

// A read-back's range and the checksum its disk thread computes over the
// pieces in order. Checksummed on the pinning thread instead, every byte of
// a block moved from the disk thread's core to the pinner's, and the next
// read into the same buffer moved it back: the read-back ran at a half to
// two thirds of a pread loop's rate.
struct ReadBackRange : public DiskIoMgr::ScanRange {
  ReadBackRange() : DiskIoMgr::ScanRange(DiskIoMgr::ScanRange::MAX_QUEUE_CAPACITY) {}
  XXH3_state_t checksum;
};

}  // namespace

// ---- Blocks ----

BufferedBlockMgr::Block::Block(BufferedBlockMgr* block_mgr) : block_mgr_(block_mgr) {}

void BufferedBlockMgr::Block::Init() {
  is_pinned_ = false;
  in_write_ = false;
  is_deleted_ = false;
  is_dirty_ = false;
  valid_data_len_ = 0;
}

Status BufferedBlockMgr::Block::Pin() { return block_mgr_->PinBlock(this); }

Status BufferedBlockMgr::Block::Unpin() { return block_mgr_->UnpinBlock(this); }

Status BufferedBlockMgr::Block::Delete() { return block_mgr_->DeleteBlock(this); }

Status BufferedBlockMgr::Block::Prefetch(bool* started) {
  bool ignored = false;
  return block_mgr_->PrefetchBlock(this, started != nullptr ? started : &ignored);
}

void BufferedBlockMgr::Block::CancelPrefetch() { block_mgr_->CancelPrefetch(this); }

bool BufferedBlockMgr::Block::IsReadingAhead() const {
  MutexLock l(&block_mgr_->lock_);
  return prefetch_range_ != nullptr;
}

void BufferedBlockMgr::Block::ReturnAllocation(int size) {
  CHECK_GE(valid_data_len_, size);
  valid_data_len_ -= size;
}

int BufferedBlockMgr::Block::BytesRemaining() const {
  return static_cast<int>(block_mgr_->block_size_ - valid_data_len_);
}

uint8_t* BufferedBlockMgr::Block::buffer() const {
  DCHECK(buffer_desc_ != nullptr);
  return buffer_desc_->buffer;
}

bool BufferedBlockMgr::Block::Validate() const {
  if (is_deleted_ && (is_pinned_ || (!in_write_ && buffer_desc_ != nullptr))) {
    LOG(WARNING) << "Deleted block in use - " << DebugString();
    return false;
  }
  if (buffer_desc_ == nullptr && (is_pinned_ || in_write_)) {
    LOG(WARNING) << "Block without buffer in use - " << DebugString();
    return false;
  }
  if (buffer_desc_ == nullptr && block_mgr_->unpinned_blocks_.Contains(this)) {
    LOG(WARNING) << "Unpersisted block without buffer - " << DebugString();
    return false;
  }
  if (buffer_desc_ != nullptr && buffer_desc_->block != this) {
    LOG(WARNING) << "Block buffer inconsistency - " << DebugString();
    return false;
  }
  if (prefetch_range_ != nullptr && (buffer_desc_ == nullptr || is_pinned_ || in_write_)) {
    LOG(WARNING) << "Prefetched block not unpinned over a buffer - " << DebugString();
    return false;
  }
  if (is_dirty_ && !in_write_) {
    LOG(WARNING) << "Dirty block not in write - " << DebugString();
    return false;
  }
  return true;
}

std::string BufferedBlockMgr::Block::DebugString() const {
  std::stringstream ss;
  ss << "Block: " << static_cast<const void*>(this)
     << " Buffer Desc: " << static_cast<const void*>(buffer_desc_) << " Deleted: " << is_deleted_
     << " Pinned: " << is_pinned_ << " Write Issued: " << in_write_;
  return ss.str();
}

// ---- Creation, closing ----

BufferedBlockMgr::BufferedBlockMgr(RuntimeState* state, int64_t block_size)
  : block_size_(block_size), state_(state), io_mgr_(state->io_mgr()) {}

BufferedBlockMgr* BufferedBlockMgr::Create(RuntimeState* state, MemTracker* parent,
                                           RuntimeProfile* profile, int64_t mem_limit,
                                           int64_t block_size, int num_buffers) {
  // Blocks are memory-pool chunks and their lengths are counted in 32 bits.
  CHECK_GT(block_size, 0);
  CHECK_LE(block_size, MemPool::MAX_CHUNK_SIZE);
  BufferedBlockMgr* mgr = new BufferedBlockMgr(state, block_size);
  mgr->Init(parent, profile, mem_limit, num_buffers);
  return mgr;
}

void BufferedBlockMgr::Init(MemTracker* parent, RuntimeProfile* profile, int64_t mem_limit,
                            int num_buffers) {
  MutexLock l(&lock_);
  mem_tracker_.reset(new MemTracker(mem_limit, "Block Manager", parent));
  buffer_pool_.reset(new MemPool(mem_tracker_.get(), static_cast<int>(block_size_)));
  for (int i = 0; i < num_buffers; ++i) {
    uint8_t* buffer = buffer_pool_->TryAllocate(static_cast<int>(block_size_));
    if (buffer == nullptr) break;
    BufferDescriptor* desc = obj_pool_.Add(new BufferDescriptor(buffer));
    free_buffers_.Enqueue(desc);
    all_io_buffers_.push_back(desc);
  }

  Status status = io_mgr_->RegisterContext(nullptr, &io_request_context_, nullptr);
  CHECK(status.ok()) << status.GetErrorMsg();

  // With no scratch directory GetFile says why; that is what the first
  // write-out returns.
  int num_devices = std::max(TmpFileMgr::num_tmp_devices(), 1);
  for (int i = 0; i < num_devices; ++i) {
    TmpFileMgr::File* file = nullptr;
    status = TmpFileMgr::GetFile(i, state_->query_id(), state_->fragment_instance_id(), &file);
    if (!status.ok()) {
      no_scratch_status_ = status;
      tmp_files_.clear();
      break;
    }
    tmp_files_.emplace_back(file);
  }
  block_write_threshold_ = static_cast<int>(tmp_files_.size());
  next_block_index_ = tmp_files_.empty() ? 0 : rand() % static_cast<int>(tmp_files_.size());

  InitCounters(profile);
  mem_limit_counter_->Set(mem_tracker_->limit());
  mem_used_counter_->Set(static_cast<int64_t>(all_io_buffers_.size()) * block_size_);
  block_size_counter_->Set(block_size_);
}

void BufferedBlockMgr::InitCounters(RuntimeProfile* profile) {
  mem_limit_counter_ = profile->AddCounter("MemoryLimit", TCounterType::BYTES);
  mem_used_counter_ = profile->AddCounter("MemoryUsed", TCounterType::BYTES);
  block_size_counter_ = profile->AddCounter("BlockSize", TCounterType::BYTES);
  created_block_counter_ = profile->AddCounter("BlocksCreated", TCounterType::UNIT);
  recycled_blocks_counter_ = profile->AddCounter("BlocksRecycled", TCounterType::UNIT);
  writes_issued_counter_ = profile->AddCounter("BlockWritesIssued", TCounterType::UNIT);
  outstanding_writes_counter_ = profile->AddCounter("BlockWritesOutstanding", TCounterType::UNIT);
  buffered_pin_counter_ = profile->AddCounter("BufferedPins", TCounterType::UNIT);
  disk_read_timer_ = profile->AddCounter("TotalReadBlockTime", TCounterType::TIME_NS);
  buffer_wait_timer_ = profile->AddCounter("TotalBufferWaitTime", TCounterType::TIME_NS);
  reads_issued_counter_ = profile->AddCounter("BlockReadsIssued", TCounterType::UNIT);
  prefetches_counter_ = profile->AddCounter("BlockPrefetchesIssued", TCounterType::UNIT);
  prefetched_pins_counter_ = profile->AddCounter("PrefetchedPins", TCounterType::UNIT);
}

BufferedBlockMgr::~BufferedBlockMgr() {
  // A manager dropped without Close would leave its context registered, with
  // write callbacks into freed memory, and its files on disk.
  Close();
}

int BufferedBlockMgr::GetNumReservedBlocks() { return TmpFileMgr::num_tmp_devices(); }

int BufferedBlockMgr::available_allocated_buffers() const {
  MutexLock l(&lock_);
  return static_cast<int>(all_io_buffers_.size()) - block_write_threshold_;
}

void BufferedBlockMgr::Close() {
  DiskIoMgr::RequestContext* context;
  {
    MutexLock l(&lock_);
    is_cancelled_ = true;
    // A read-ahead that has read all its pieces is in none of the context's
    // queues any more, so cancelling the context would not give its pieces
    // back: stop each one here.
    while (!prefetched_blocks_.empty()) CancelPrefetchLocked(prefetched_blocks_.tail());
    context = io_request_context_;
    io_request_context_ = nullptr;
  }
  // Completions held by a test gate go through now: nothing else would let
  // them.
  std::vector<std::pair<Block*, Status>> held;
  {
    MutexLock g(&gate_lock_);
    hold_write_completions_ = false;
    held.swap(held_completions_);
  }
  for (auto& completion : held) WriteComplete(completion.first, completion.second);

  // Cancels the writes not yet started; their callbacks run here.
  if (context != nullptr) io_mgr_->UnregisterContext(context);

  UniqueLock l(&lock_);
  // The I/O manager lets go of a context before the callback of its last
  // write has returned: wait for every completion before anything they
  // touch goes away.
  while (num_outstanding_writes_ > 0) buffer_available_cv_.wait(l.native());
  for (std::unique_ptr<TmpFileMgr::File>& file : tmp_files_) {
    // Remove never fails: a file that cannot be deleted is left behind.
    file->Remove().IgnoreError();
  }
  tmp_files_.clear();
  if (buffer_pool_ != nullptr) {
    buffer_pool_->FreeAll();
    buffer_pool_.reset();
    CHECK_EQ(mem_tracker_->consumption(), 0);
    mem_tracker_->UnregisterFromParent();
    mem_tracker_.reset();
  }
}

// ---- Handing out blocks ----

BufferedBlockMgr::Block* BufferedBlockMgr::GetUnusedBlock() {
  Block* new_block = unused_blocks_.Dequeue();
  if (new_block == nullptr) {
    new_block = obj_pool_.Add(new Block(this));
    created_block_counter_->Update(1);
  } else {
    recycled_blocks_counter_->Update(1);
  }
  DCHECK(new_block->Validate());
  return new_block;
}

void BufferedBlockMgr::ReturnUnusedBlock(Block* block) {
  CHECK(block->is_deleted_) << block->DebugString();
  if (block->buffer_desc_ != nullptr) {
    DCHECK_EQ(block->buffer_desc_->block, block);
    block->buffer_desc_->block = nullptr;
    block->buffer_desc_ = nullptr;
  }
  block->Init();
  unused_blocks_.Enqueue(block);
}

void BufferedBlockMgr::FreeDeletedBlock(Block* block) {
  BufferDescriptor* buffer_desc = block->buffer_desc_;
  DCHECK(buffer_desc != nullptr);
  ReturnUnusedBlock(block);
  // An empty buffer goes before those that still hold written blocks, and
  // the one freed last is handed out first: taking it costs no block its
  // copy in memory, and its bytes are the likeliest to be in the processor's
  // cache (a merge deletes a run's block and pins the run's next one).
  // Buffers holding written blocks still go oldest first, from the tail.
  free_buffers_.PushFront(buffer_desc);
  buffer_available_cv_.notify_all();
}

Status BufferedBlockMgr::GetFreeBlock(Block** block) {
  *block = nullptr;
  Block* new_block;
  {
    MutexLock l(&lock_);
    if (is_cancelled_) return Status::CANCELLED;
    new_block = GetUnusedBlock();
  }
  bool in_mem = false;
  Status status = FindBufferForBlock(new_block, &in_mem, nullptr);
  if (!status.ok()) {
    // The block object goes back for reuse, with the buffer it may have
    // been given before the failure.
    MutexLock l(&lock_);
    new_block->is_deleted_ = true;
    new_block->is_pinned_ = false;
    if (new_block->buffer_desc_ != nullptr) {
      FreeDeletedBlock(new_block);
    } else {
      ReturnUnusedBlock(new_block);
    }
    return status;
  }
  CHECK(!in_mem);
  *block = new_block;
  return Status::OK;
}

Status BufferedBlockMgr::TryExpand(Block** block, bool* added) {
  MutexLock l(&lock_);
  *block = nullptr;
  *added = false;
  if (is_cancelled_) return Status::CANCELLED;
  uint8_t* buffer = buffer_pool_->TryAllocate(static_cast<int>(block_size_));
  if (buffer == nullptr) return Status::OK;
  BufferDescriptor* buffer_desc = obj_pool_.Add(new BufferDescriptor(buffer));
  mem_used_counter_->Update(block_size_);
  // The new buffer takes spare memory the write-out step counted.
  Status status = WriteUnpinnedBlocks(false);
  all_io_buffers_.push_back(buffer_desc);
  if (!status.ok()) {
    // Kept as a free buffer rather than lost until Close; empty, so before
    // the buffers that hold written blocks.
    free_buffers_.PushFront(buffer_desc);
    buffer_available_cv_.notify_all();
    return status;
  }
  Block* new_block = GetUnusedBlock();
  new_block->buffer_desc_ = buffer_desc;
  buffer_desc->block = new_block;
  new_block->is_pinned_ = true;
  DCHECK(new_block->Validate());
  *block = new_block;
  *added = true;
  return Status::OK;
}

// ---- Pin, unpin, delete ----

Status BufferedBlockMgr::FindBufferForBlock(Block* block, bool* in_mem,
                                            DiskIoMgr::ScanRange** read) {
  UniqueLock l(&lock_);
  if (is_cancelled_) return Status::CANCELLED;
  CHECK(!block->is_pinned_ && !block->is_deleted_)
      << "GetBufferForBlock() " << block->DebugString();
  DCHECK(ValidateLocked()) << std::endl << DebugStringLocked();
  *in_mem = false;
  if (read != nullptr) *read = nullptr;

  if (block->prefetch_range_ != nullptr) {
    // Being read ahead into its buffer: the pin waits for that read.
    DCHECK(read != nullptr);
    prefetched_blocks_.Remove(block);
    if (read != nullptr) *read = block->prefetch_range_;
    block->prefetch_range_ = nullptr;
    prefetched_pins_counter_->Update(1);
  } else if (block->buffer_desc_ != nullptr) {
    // The contents are still in memory: waiting for write-out, being
    // written, or written with the buffer not yet reused.
    if (unpinned_blocks_.Contains(block)) {
      unpinned_blocks_.Remove(block);
      CHECK(!free_buffers_.Contains(block->buffer_desc_)) << block->DebugString();
    } else if (block->in_write_) {
      // The write goes on; its completion leaves the buffer with the block.
      CHECK(!free_buffers_.Contains(block->buffer_desc_)) << block->DebugString();
    } else {
      CHECK(free_buffers_.Contains(block->buffer_desc_)) << block->DebugString();
      free_buffers_.Remove(block->buffer_desc_);
    }
    buffered_pin_counter_->Update(1);
    *in_mem = true;
  } else {
    while (free_buffers_.empty()) {
      RETURN_IF_ERROR(WriteUnpinnedBlocks(true));
      if (!free_buffers_.empty()) break;
      if (num_outstanding_writes_ == 0 && !prefetched_blocks_.empty()) {
        // A block needed now goes before one that may be needed later (a
        // write in flight frees a buffer without undoing a read); the
        // read-ahead started last is the one least likely to be done.
        CancelPrefetchLocked(prefetched_blocks_.tail());
        break;
      }
      // Only a write in flight can free a buffer for this thread: without
      // one it would wait for ever.
      if (num_outstanding_writes_ == 0) {
        return Status(StatusCode::MEM_LIMIT_EXCEEDED,
                      Substitute("Memory limit exceeded: no unpinned blocks to evict; all $0 "
                                 "buffers of the block manager are pinned",
                                 all_io_buffers_.size()),
                      true);
      }
      ScopedTimer<MonotonicStopWatch> wait_timer(buffer_wait_timer_);
      ++num_buffer_waiters_;
      buffer_available_cv_.wait(l.native());
      --num_buffer_waiters_;
      if (is_cancelled_) return Status::CANCELLED;
    }
    TakeFreeBuffer(block);
    if (read != nullptr) {
      // Pinned first: a failed start leaves the block pinned, as a failed
      // read does.
      block->is_pinned_ = true;
      RETURN_IF_ERROR(StartRead(block, read));
    }
  }
  CHECK(block->buffer_desc_ != nullptr);
  block->is_pinned_ = true;
  DCHECK(block->Validate()) << block->DebugString();
  RETURN_IF_ERROR(WriteUnpinnedBlocks(false));
  DCHECK(ValidateLocked()) << std::endl << DebugStringLocked();
  return Status::OK;
}

void BufferedBlockMgr::TakeFreeBuffer(Block* block) {
  BufferDescriptor* buffer_desc = free_buffers_.Dequeue();
  if (buffer_desc->block != nullptr) {
    // That block's contents live on in its scratch slot only.
    DCHECK(buffer_desc->block->Validate());
    buffer_desc->block->buffer_desc_ = nullptr;
  }
  buffer_desc->block = block;
  block->buffer_desc_ = buffer_desc;
}

Status BufferedBlockMgr::PinBlock(Block* block) {
  bool in_mem = false;
  DiskIoMgr::ScanRange* read = nullptr;
  Status status = FindBufferForBlock(block, &in_mem, &read);
  if (!status.ok()) {
    // A read under way (the write-out step after it failed) must not
    // outlive the pin that gives up on it: its pieces would stay queued.
    if (read != nullptr) read->Cancel(Status::CANCELLED);
    return status;
  }
  if (in_mem) return Status::OK;
  return FinishRead(block, read);
}

Status BufferedBlockMgr::PrefetchBlock(Block* block, bool* started) {
  *started = false;
  MutexLock l(&lock_);
  if (is_cancelled_) return Status::CANCELLED;
  CHECK(!block->is_pinned_ && !block->is_deleted_) << "Prefetch() " << block->DebugString();
  // In memory, or on its way there.
  if (block->buffer_desc_ != nullptr) return Status::OK;
  CHECK(block->write_range_ != nullptr) << block->DebugString();
  // A slot of no bytes needs no read.
  if (free_buffers_.empty() || block->write_range_->len() == 0) return Status::OK;
  // The caller's budget is the buffers less the write-out reserve; blocks
  // pinned and read ahead stay within it, so a read-ahead never takes a
  // buffer the caller counted on.
  int buffers_in_use = 0;
  for (const BufferDescriptor* buffer : all_io_buffers_) {
    const Block* owner = buffer->block;
    buffers_in_use += owner != nullptr && (owner->is_pinned_ || owner->prefetch_range_ != nullptr);
  }
  if (buffers_in_use >= static_cast<int>(all_io_buffers_.size()) - block_write_threshold_) {
    return Status::OK;
  }
  TakeFreeBuffer(block);
  DiskIoMgr::ScanRange* range = nullptr;
  Status status = StartRead(block, &range);
  if (!status.ok()) {
    ReturnEmptyBuffer(block);
    return status;
  }
  DCHECK(range != nullptr);
  block->prefetch_range_ = range;
  prefetched_blocks_.Enqueue(block);
  prefetches_counter_->Update(1);
  *started = true;
  // As after any buffer taken: fewer free buffers may call for a write.
  RETURN_IF_ERROR(WriteUnpinnedBlocks(false));
  DCHECK(ValidateLocked()) << std::endl << DebugStringLocked();
  return Status::OK;
}

void BufferedBlockMgr::CancelPrefetch(Block* block) {
  MutexLock l(&lock_);
  // Close has let go of the context and the buffers already.
  if (is_cancelled_ && io_request_context_ == nullptr) return;
  if (block->prefetch_range_ != nullptr) CancelPrefetchLocked(block);
}

void BufferedBlockMgr::CancelPrefetchLocked(Block* block) {
  DCHECK(block->prefetch_range_ != nullptr);
  prefetched_blocks_.Remove(block);
  // Once Cancel has returned no disk thread writes into the buffer (a read
  // checks the range under its file lock, which Cancel takes). The range is
  // not reused: a disk thread may still hold it.
  block->prefetch_range_->Cancel(Status::CANCELLED);
  block->prefetch_range_ = nullptr;
  ReturnEmptyBuffer(block);
}

void BufferedBlockMgr::ReturnEmptyBuffer(Block* block) {
  BufferDescriptor* buffer_desc = block->buffer_desc_;
  block->buffer_desc_ = nullptr;
  buffer_desc->block = nullptr;
  // Empty, so before the buffers that hold written blocks (FreeDeletedBlock).
  free_buffers_.PushFront(buffer_desc);
  buffer_available_cv_.notify_all();
}

Status BufferedBlockMgr::UnpinBlock(Block* block) {
  MutexLock l(&lock_);
  if (is_cancelled_) return Status::CANCELLED;
  CHECK(block->is_pinned_) << "Unpin for unpinned block.";
  CHECK(!block->is_deleted_) << "Unpin for deleted block.";
  DCHECK(ValidateLocked()) << std::endl << DebugStringLocked();
  block->is_pinned_ = false;
  CHECK(!unpinned_blocks_.Contains(block)) << " Unpin for block in unpinned list";
  if (block->in_write_) {
    // The caller may have changed the block since the write began; it is
    // written again once this write completes.
    block->is_dirty_ = true;
  } else {
    unpinned_blocks_.Enqueue(block);
  }
  RETURN_IF_ERROR(WriteUnpinnedBlocks(false));
  DCHECK(ValidateLocked()) << std::endl << DebugStringLocked();
  return Status::OK;
}

Status BufferedBlockMgr::DeleteBlock(Block* block) {
  MutexLock l(&lock_);
  if (is_cancelled_) return Status::CANCELLED;
  CHECK(block->is_pinned_) << block->DebugString();
  block->is_deleted_ = true;
  block->is_pinned_ = false;
  // A block whose write is in flight keeps its buffer until the write
  // completes.
  if (!block->in_write_) FreeDeletedBlock(block);
  DCHECK(ValidateLocked()) << std::endl << DebugStringLocked();
  return Status::OK;
}

// ---- Writing out ----

uint64_t BufferedBlockMgr::Checksum(const uint8_t* data, int64_t len) {
  return XXH3_64bits_dispatch(data, static_cast<size_t>(len));
}

Status BufferedBlockMgr::WriteUnpinnedBlocks(bool need_buffer) {
  // Spare memory only becomes buffers through TryExpand: a caller waiting
  // for a buffer gets one only from a write.
  int64_t spare_blocks = need_buffer ? 0 : mem_tracker_->SpareCapacity() / block_size_;
  int64_t threshold = need_buffer ? std::max(block_write_threshold_, 1) : block_write_threshold_;
  bool wrote = false;
  while (!unpinned_blocks_.empty() &&
         spare_blocks + free_buffers_.size() + num_outstanding_writes_ < threshold) {
    // The most recently unpinned first: a block unpinned long ago keeps
    // its buffer longest.
    Block* block = unpinned_blocks_.tail();
    unpinned_blocks_.Remove(block);
    Status status = WriteBlock(block);
    if (!status.ok()) {
      // Back where it was, so that pinning it again finds it.
      unpinned_blocks_.Enqueue(block);
      return status;
    }
    wrote = true;
  }
  // Callers check the manager around the step; this check is for what the
  // writes changed (it walks every buffer, and most steps write nothing).
  if (wrote) DCHECK(ValidateLocked()) << std::endl << DebugStringLocked();
  return Status::OK;
}

Status BufferedBlockMgr::WriteBlock(Block* block) {
  if (block->write_range_ == nullptr) {
    if (tmp_files_.empty()) return no_scratch_status_;
    TmpFileMgr::File* file = tmp_files_[next_block_index_].get();
    int64_t file_offset;
    RETURN_IF_ERROR(file->AllocateSpace(block_size_, &file_offset));
    // A failed allocation retries the same file next time.
    next_block_index_ = (next_block_index_ + 1) % static_cast<int>(tmp_files_.size());
    int disk_id = file->disk_id();
    const int num_queues = io_mgr_->num_disks();
    if (disk_id < 0) {
      disk_id = static_cast<int>((next_unknown_disk_queue.fetch_add(1) + 1) %
                                 static_cast<uint32_t>(num_queues));
    } else {
      disk_id %= num_queues;
    }
    block->write_range_ = obj_pool_.Add(new DiskIoMgr::WriteRange(
        file->path(), file_offset, disk_id,
        [this, block](const Status& write_status) { OnWriteDone(block, write_status); }));
  }
  if (block->valid_data_len_ > io_mgr_->max_read_buffer_size()) {
    return Status(StatusCode::RUNTIME_ERROR,
                  Substitute("A block of $0 bytes is larger than the I/O manager's largest "
                             "buffer ($1 bytes) and cannot be written to scratch",
                             block->valid_data_len_, io_mgr_->max_read_buffer_size()));
  }
  uint8_t* data = block->buffer_desc_->buffer;
  block->write_range_->SetData(data, block->valid_data_len_);
  uint64_t checksum = Checksum(data, block->valid_data_len_);
  // The completion lowers the count without the lock: count first.
  outstanding_writes_counter_->Update(1);
  Status status = io_mgr_->AddWriteRange(io_request_context_, block->write_range_);
  if (!status.ok()) {
    outstanding_writes_counter_->Update(-1);
    return status;
  }
  block->slot_checksum_ = checksum;
  block->in_write_ = true;
  CHECK(block->Validate()) << "block_to_write->Validate() " << std::endl << block->DebugString();
  ++num_outstanding_writes_;
  writes_issued_counter_->Update(1);
  return Status::OK;
}

void BufferedBlockMgr::OnWriteDone(Block* block, const Status& write_status) {
  if (hold_write_completions_.load()) {
    MutexLock g(&gate_lock_);
    if (hold_write_completions_.load()) {
      held_completions_.emplace_back(block, write_status);
      gate_cv_.notify_all();
      return;
    }
  }
  WriteComplete(block, write_status);
}

void BufferedBlockMgr::WriteComplete(Block* block, const Status& write_status) {
  outstanding_writes_counter_->Update(-1);
  MutexLock l(&lock_);
  WriteCompleteLocked(block, write_status);
}

void BufferedBlockMgr::WriteCompleteLocked(Block* block, const Status& write_status) {
  DCHECK(ValidateLocked()) << std::endl << DebugStringLocked();
  --num_outstanding_writes_;
  CHECK(block->in_write_) << "WriteComplete() for block not in write." << std::endl
                          << block->DebugString();
  block->in_write_ = false;
  // Waiters for a buffer and Close watch every completion, not only those
  // that free a buffer.
  buffer_available_cv_.notify_all();
  if (is_cancelled_) {
    block->is_dirty_ = false;
    return;
  }

  if (!write_status.ok()) {
    // The first failed write cancels the manager; later completions stop
    // above, so the error is recorded once.
    LOG(WARNING) << "Writing a block to scratch failed: " << write_status.GetErrorMsg();
    state_->LogError(write_status);
    is_cancelled_ = true;
    block->is_dirty_ = false;
    return;
  }

  if (block->is_deleted_) {
    block->is_dirty_ = false;
    FreeDeletedBlock(block);
  } else if (block->is_pinned_) {
    // Pinned again meanwhile: the buffer stays with the block, and a later
    // unpin queues it as usual.
    block->is_dirty_ = false;
    // Nobody waits for this error; the blocks stay queued for the next step.
    WriteUnpinnedBlocks(false).IgnoreError();
  } else if (block->is_dirty_) {
    // Unpinned again during the write: the slot may hold a mix of old and
    // new bytes. The block keeps its buffer and is queued to be written
    // again, as if just unpinned.
    block->is_dirty_ = false;
    unpinned_blocks_.Enqueue(block);
    // As above: a failure leaves the block queued for the next step.
    WriteUnpinnedBlocks(false).IgnoreError();
  } else {
    // Block and buffer stay linked: the block can be pinned without I/O
    // until another block takes the buffer.
    free_buffers_.Enqueue(block->buffer_desc_);
  }
  DCHECK(ValidateLocked()) << std::endl << DebugStringLocked();
}

// ---- Reading back ----

Status BufferedBlockMgr::StartRead(Block* block, DiskIoMgr::ScanRange** range) {
  // The block is pinned or being read ahead, and not being written: nothing
  // else touches its buffer, its write range or its checksum meanwhile.
  CHECK(block->write_range_ != nullptr) << "'block->write_range_' Must be non NULL";
  *range = nullptr;
  DiskIoMgr::WriteRange* slot = block->write_range_;
  const int64_t len = slot->len();
  if (len == 0) return Status::OK;
  ReadBackRange* new_range;
  if (unused_scan_ranges_.empty()) {
    // The pieces take no memory of the I/O manager's (the largest queue
    // capacity): the read need not wait for the pinning thread.
    new_range = obj_pool_.Add(new ReadBackRange());
  } else {
    new_range = static_cast<ReadBackRange*>(unused_scan_ranges_.back());
    unused_scan_ranges_.pop_back();
  }
  new_range->Reset(slot->file(), len, slot->offset(), slot->disk_id(), false, block);
  // Read into the block's own buffer: no copy. The buffer stays with the
  // block until the read is done or stopped; after a failure the manager's
  // Close waits for the disk threads before the memory goes.
  new_range->SetClientBuffer(block->buffer_desc_->buffer, block_size_, block_size_);
  XXH3_64bits_reset(&new_range->checksum);
  XXH3_state_t* checksum = &new_range->checksum;
  new_range->SetPieceReadFn(kReadBackPiece, [checksum](const uint8_t* piece, int64_t n) {
    XXH3_64bits_update_dispatch(checksum, piece, static_cast<size_t>(n));
  });
  // A range that failed is not reused: a disk thread may still hold it.
  RETURN_IF_ERROR(io_mgr_->AddScanRanges(io_request_context_, {new_range}, true));
  reads_issued_counter_->Update(1);
  *range = new_range;
  return Status::OK;
}

Status BufferedBlockMgr::FinishRead(Block* block, DiskIoMgr::ScanRange* range) {
  ScopedTimer<MonotonicStopWatch> read_timer(disk_read_timer_);
  DiskIoMgr::WriteRange* slot = block->write_range_;
  const int64_t len = slot->len();
  int64_t offset = 0;
  // The checksum of no bytes when the slot holds none.
  uint64_t checksum = Checksum(nullptr, 0);
  if (range != nullptr) {
    uint8_t* dest = block->buffer_desc_->buffer;
    while (true) {
      DiskIoMgr::BufferDescriptor* io_buffer;
      RETURN_IF_ERROR(range->GetNext(&io_buffer));
      if (io_buffer == nullptr) break;
      bool eosr = io_buffer->eosr();
      DCHECK_EQ(io_buffer->buffer(), dest + offset);
      offset += std::min(io_buffer->len(), len - offset);
      io_buffer->Return();
      if (eosr) break;
    }
    // Every piece handed over has been checksummed by its disk thread (the
    // range's lock orders that before the hand-over).
    checksum = XXH3_64bits_digest(&static_cast<ReadBackRange*>(range)->checksum);
    MutexLock l(&lock_);
    unused_scan_ranges_.push_back(range);
  }
  if (offset != len) {
    // A scratch file truncated behind our back.
    return Status(StatusCode::RUNTIME_ERROR,
                  Substitute("Short read of a spilled block from scratch file $0 at offset $1: "
                             "$2 of $3 bytes",
                             slot->file(), slot->offset(), offset, len));
  }
  // The streamed checksum equals the one-shot one taken at the write.
  if (checksum != block->slot_checksum_) {
    return Status(StatusCode::RUNTIME_ERROR,
                  Substitute("Checksum mismatch reading back a spilled block from scratch file "
                             "$0 at offset $1 ($2 bytes): the file was changed or damaged",
                             slot->file(), slot->offset(), len));
  }
  return Status::OK;
}

// ---- Consistency ----

bool BufferedBlockMgr::Validate() const {
  MutexLock l(&lock_);
  return ValidateLocked();
}

std::string BufferedBlockMgr::DebugString() const {
  MutexLock l(&lock_);
  return DebugStringLocked();
}

bool BufferedBlockMgr::ValidateLocked() const {
  int num_free_io_buffers = 0;
  int num_unpinned_found = 0;
  for (BufferDescriptor* buffer : all_io_buffers_) {
    bool is_free = free_buffers_.Contains(buffer);
    num_free_io_buffers += is_free;
    Block* block = buffer->block;
    if (block == nullptr) {
      if (!is_free) {
        LOG(WARNING) << "Buffer with no block not in free list." << std::endl
                     << DebugStringLocked();
        return false;
      }
      continue;
    }
    if (!block->Validate()) {
      LOG(WARNING) << "buffer->block inconsistent." << std::endl << block->DebugString();
      return false;
    }
    bool is_unpinned = unpinned_blocks_.Contains(block);
    if (is_free && (block->is_pinned_ || block->in_write_ || is_unpinned)) {
      LOG(WARNING) << "Block with buffer in free list and"
                   << " is_pinned_ = " << block->is_pinned_ << " in_write_ = " << block->in_write_
                   << " Unpinned_blocks_.Contains = " << is_unpinned << std::endl
                   << block->DebugString();
      return false;
    }
    if (is_unpinned) {
      ++num_unpinned_found;
      if (block->in_write_ || is_free) {
        LOG(WARNING) << "Block in unpinned list with"
                     << " in_write_ = " << block->in_write_
                     << " free_buffers_.Contains = " << is_free << std::endl
                     << block->DebugString();
        return false;
      }
    }
  }
  if (free_buffers_.size() != num_free_io_buffers) {
    LOG(WARNING) << "free_buffer_list_ inconsistency."
                 << " num_free_buffers = " << num_free_io_buffers
                 << " free_buffer_list_.size() = " << free_buffers_.size() << std::endl
                 << DebugStringLocked();
    return false;
  }
  // Every block of the unpinned list holds a buffer, so each was met above.
  if (unpinned_blocks_.size() != num_unpinned_found) {
    LOG(WARNING) << "Unpersisted block without buffer - " << unpinned_blocks_.size()
                 << " blocks in the unpinned list, " << num_unpinned_found
                 << " of them with a buffer" << std::endl
                 << DebugStringLocked();
    return false;
  }
  return true;
}

std::string BufferedBlockMgr::DebugStringLocked() const {
  std::stringstream ss;
  ss << " Num writes outstanding " << outstanding_writes_counter_->value() << " Num free buffers "
     << free_buffers_.size() << " Block write threshold " << block_write_threshold_;
  return ss.str();
}

}  // namespace orvex
