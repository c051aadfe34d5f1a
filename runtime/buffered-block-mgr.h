// Copyright (c) the Orvex developers.
//
// Fixed-size blocks of memory lent to one operator (the spilling sort) under
// a memory limit. The operator fills a block while it is pinned and unpins it
// when it can do without it for a while; the manager may then write the
// block to a scratch file and give its buffer to another block, and reads
// the block back when the operator pins it again.
//
// Buffers are allocated at creation and by TryExpand only, never given back
// before Close, and handed from block to block. Unpinned blocks are written
// most recently unpinned first, at most one write per scratch directory in
// flight unless a caller needs a buffer, through the I/O manager's write
// ranges; a written block keeps its buffer (and can be pinned without I/O)
// until another block takes it. Each block object owns one slot in one
// scratch file for the life of the manager.
//
// A block changed while its write is in flight would lose the change once
// its buffer went elsewhere, so a block unpinned during its write is marked
// dirty, keeps its buffer and is written again when that write completes.
// The manager keeps a checksum of the bytes submitted for each slot and
// checks it when the slot is read back: the scratch file holds raw bytes
// only, and a damaged slot must not come back as data.
//
// A block is used by one thread at a time. Write completions arrive on the
// I/O manager's disk threads. One lock guards the manager and every block's
// state; no I/O runs under it.

#ifndef ORVEX_RUNTIME_BUFFERED_BLOCK_MGR_H
#define ORVEX_RUNTIME_BUFFERED_BLOCK_MGR_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <glog/logging.h>

#include "common/mutex.h"
#include "common/status.h"
#include "runtime/disk-io-mgr.h"
#include "runtime/tmp-file-mgr.h"
#include "util/internal-queue.h"
#include "util/object-pool.h"
#include "util/runtime-profile.h"

namespace orvex {

class MemPool;
class MemTracker;
class RuntimeState;

class BufferedBlockMgr {
 public:
  class Block;

  // One buffer of block_size() bytes and the block whose contents it holds.
  struct BufferDescriptor : public InternalQueue<BufferDescriptor>::Node {
    explicit BufferDescriptor(uint8_t* buf) : buffer(buf) {}

    uint8_t* buffer;
    // May be null; set while a written-out block's contents wait in a free
    // buffer.
    Block* block = nullptr;
  };

  class Block : public InternalQueue<Block>::Node {
   public:
    // Makes the block's contents available in a buffer, reading them back
    // from the scratch file when its buffer went to another block. The block
    // must be unpinned and not deleted.
    Status Pin();
    // The manager may write the block out and reuse its buffer.
    Status Unpin();
    // Gives the block and its buffer back; the block must not be used again.
    Status Delete();

    // Starts reading the unpinned block back from its slot into a free
    // buffer ahead of its Pin, so that the disk works while the caller does:
    // a reader that knows which block it pins next (a sorted run) calls it
    // when it pins the one before. Nothing happens ('*started' false) when
    // the contents are in memory already or being read ahead, when no
    // buffer is free, or when the blocks pinned and read ahead fill the
    // caller's budget (available_allocated_buffers()). The buffer is taken
    // back (the read stopped) by CancelPrefetch, by Close, and when another
    // block needs a buffer and neither a free buffer nor a write in flight
    // can give one. The Pin that follows waits for the read and checks it
    // as any read-back.
    Status Prefetch(bool* started = nullptr);
    // Stops a read-ahead that no Pin has taken yet; its buffer is free again
    // and the block's contents are in its slot only. Otherwise nothing.
    void CancelPrefetch();
    // A read-ahead of the block is under way (or done) and no Pin has taken
    // it yet: it holds a buffer already. A reader that pins blocks in turn
    // may then start the next block's read before it waits for this one's,
    // so that the disk goes on from one to the next without a pause.
    bool IsReadingAhead() const;

    // The next 'size' bytes of the pinned block, counted as used.
    template <typename T>
    T* Allocate(int size);
    // Gives back the last 'size' bytes allocated.
    void ReturnAllocation(int size);

    int BytesRemaining() const;
    // The block must have a buffer.
    uint8_t* buffer() const;
    int64_t valid_data_len() const { return valid_data_len_; }
    bool is_pinned() const { return is_pinned_; }

    // Logs the first inconsistency at WARNING and returns false.
    bool Validate() const;
    std::string DebugString() const;

   private:
    friend class BufferedBlockMgr;
    friend class BufferedBlockMgrTestPeer;

    explicit Block(BufferedBlockMgr* block_mgr);

    // Resets the flags and the length of a block about to be handed out.
    void Init();

    // The flags, links and list memberships below are guarded by the
    // manager's lock_.
    BufferDescriptor* buffer_desc_ = nullptr;
    BufferedBlockMgr* const block_mgr_;
    // The block's slot in a scratch file, from its first write-out on.
    DiskIoMgr::WriteRange* write_range_ = nullptr;
    // Checksum of the bytes last submitted to the slot; a read-back must
    // match it. Set with the submission, under the manager's lock.
    uint64_t slot_checksum_ = 0;
    int64_t valid_data_len_ = 0;
    bool is_pinned_ = false;
    // A write of the block is in flight.
    bool in_write_ = false;
    // Deleted while its last write was in flight.
    bool is_deleted_ = false;
    // Unpinned while its write was in flight: the slot may not hold what
    // the buffer holds, so the block is written again when the write
    // completes and its buffer is not freed until then.
    bool is_dirty_ = false;
    // The read of the unpinned block into its buffer that Prefetch started
    // and no Pin has taken yet; the block is then in prefetched_blocks_.
    DiskIoMgr::ScanRange* prefetch_range_ = nullptr;
  };

  // Creates a manager whose own tracker "Block Manager" has 'mem_limit' bytes
  // under 'parent', with up to 'num_buffers' buffers of 'block_size' bytes
  // allocated at once (fewer when the limits refuse them). The counters go
  // to 'profile'. One scratch file per scratch directory is named, none
  // created. Never fails: with no usable scratch directory the manager works
  // in memory and the first write-out returns "No usable scratch
  // directories".
  static BufferedBlockMgr* Create(RuntimeState* state, MemTracker* parent,
                                  RuntimeProfile* profile, int64_t mem_limit,
                                  int64_t block_size, int num_buffers);

  // Frees the objects; Close must have run for the files and the context to
  // be released.
  ~BufferedBlockMgr();

  BufferedBlockMgr(const BufferedBlockMgr&) = delete;
  BufferedBlockMgr& operator=(const BufferedBlockMgr&) = delete;

  // The buffers a manager keeps back for writing out: one per scratch
  // directory. Callers add it to the buffers they need when they size a
  // manager.
  static int GetNumReservedBlocks();

  // A new pinned, empty block over a free buffer, waiting for one when none
  // is free and a write in flight will free one. With every buffer pinned
  // and nothing to write: MEM_LIMIT_EXCEEDED.
  Status GetFreeBlock(Block** block);

  // One more buffer if the memory limits allow: a new pinned, empty block
  // over it and '*added' true; otherwise '*added' false and OK.
  Status TryExpand(Block** block, bool* added);

  // Cancels the manager, waits for its writes, removes its scratch files and
  // gives back its memory. No other thread may be inside the manager. A
  // second call does nothing.
  void Close();

  int64_t block_size() const { return block_size_; }
  // Buffers allocated, less the reserve for writing out.
  int available_allocated_buffers() const;
  MemTracker* mem_tracker() const { return mem_tracker_.get(); }

  bool Validate() const;
  std::string DebugString() const;

 private:
  friend class Block;
  friend class BufferedBlockMgrTestPeer;

  BufferedBlockMgr(RuntimeState* state, int64_t block_size);
  void Init(MemTracker* parent, RuntimeProfile* profile, int64_t mem_limit, int num_buffers);
  void InitCounters(RuntimeProfile* profile);

  Status PinBlock(Block* block);
  Status UnpinBlock(Block* block);
  Status DeleteBlock(Block* block);

  // Gives the unpinned 'block' a buffer and pins it; '*in_mem' tells whether
  // its contents were still in a buffer. Waits only while a write in flight
  // can free a buffer; takes a read-ahead's buffer rather than wait. When
  // the contents are not in memory and 'read' is given, the read of the
  // slot has been started (or was, by Prefetch) and '*read' is its range
  // (null for a slot of no bytes).
  Status FindBufferForBlock(Block* block, bool* in_mem, DiskIoMgr::ScanRange** read);
  // Links 'block' with the buffer at the head of the non-empty
  // free_buffers_; a written block whose contents it held keeps them in
  // its slot only.
  void TakeFreeBuffer(Block* block) REQUIRES(lock_);
  Status PrefetchBlock(Block* block, bool* started);
  void CancelPrefetch(Block* block);
  // Stops 'block's read-ahead and frees its buffer.
  void CancelPrefetchLocked(Block* block) REQUIRES(lock_);
  // Cuts 'block' from its buffer, whose contents are of no use, and frees
  // the buffer; the block's contents are in its slot only.
  void ReturnEmptyBuffer(Block* block) REQUIRES(lock_);
  // Starts reading the slot of 'block' into its buffer; '*range' is null
  // when the slot holds no bytes.
  Status StartRead(Block* block, DiskIoMgr::ScanRange** range) REQUIRES(lock_);
  // Waits for the read 'range' started into the pinned 'block's buffer and
  // checks the bytes against the slot's checksum. Runs without lock_.
  Status FinishRead(Block* block, DiskIoMgr::ScanRange* range);

  Block* GetUnusedBlock();
  void ReturnUnusedBlock(Block* block) REQUIRES(lock_);
  // Frees the buffer of a deleted block and recycles the block.
  void FreeDeletedBlock(Block* block) REQUIRES(lock_);

  // The write-out step: writes unpinned blocks, most recently unpinned
  // first, while the spare memory in blocks, the free buffers and the
  // writes in flight are fewer than the block write threshold.
  // 'need_buffer': a caller waits for a buffer, so spare memory (which only
  // TryExpand can turn into buffers) does not count and at least one write
  // is issued when none is in flight.
  Status WriteUnpinnedBlocks(bool need_buffer) REQUIRES(lock_);
  Status WriteBlock(Block* block) REQUIRES(lock_);
  // The write range's callback; runs on a disk thread or in Close.
  void WriteComplete(Block* block, const Status& write_status);
  void WriteCompleteLocked(Block* block, const Status& write_status) REQUIRES(lock_);

  bool ValidateLocked() const REQUIRES(lock_);
  std::string DebugStringLocked() const REQUIRES(lock_);

  // Checksum of the first 'len' bytes of 'data'.
  static uint64_t Checksum(const uint8_t* data, int64_t len);

  // Lets through or holds the completion of one write (see
  // BufferedBlockMgrTestPeer); without a gate, WriteComplete at once.
  void OnWriteDone(Block* block, const Status& write_status);

  const int64_t block_size_;
  // The number of scratch files (one per scratch directory).
  int block_write_threshold_ = 0;
  RuntimeState* const state_;
  DiskIoMgr* const io_mgr_;

  std::unique_ptr<MemTracker> mem_tracker_;
  // Owns every block, buffer descriptor, write range and scan range until
  // the manager is destroyed.
  ObjectPool obj_pool_;

  mutable Mutex lock_;
  // Signalled when a buffer may have become free, a write completed or the
  // manager was cancelled by a failed write.
  std::condition_variable buffer_available_cv_;
  int num_outstanding_writes_ GUARDED_BY(lock_) = 0;
  // Threads waiting on buffer_available_cv_ for a buffer.
  int num_buffer_waiters_ GUARDED_BY(lock_) = 0;
  // Unpinned blocks that hold their buffer and are not being written,
  // most recently unpinned at the tail.
  InternalQueue<Block> unpinned_blocks_;
  InternalQueue<Block> unused_blocks_;
  // Unpinned blocks whose buffer a read-ahead is filling (Prefetch), the
  // latest started at the tail.
  InternalQueue<Block> prefetched_blocks_;
  // Taken from the head. Empty buffers (of deleted blocks) are put at the
  // head, the one freed last first; buffers of written blocks are returned
  // to the tail, so the one whose block was written out longest ago is
  // reused first, and only once no empty buffer is left.
  InternalQueue<BufferDescriptor> free_buffers_;
  std::vector<BufferDescriptor*> all_io_buffers_ GUARDED_BY(lock_);
  std::vector<std::unique_ptr<TmpFileMgr::File>> tmp_files_ GUARDED_BY(lock_);
  // Why tmp_files_ is empty: what the write-out step returns.
  Status no_scratch_status_;
  int next_block_index_ GUARDED_BY(lock_) = 0;
  // Finished read-back scan ranges, reused for the next read-backs.
  std::vector<DiskIoMgr::ScanRange*> unused_scan_ranges_ GUARDED_BY(lock_);
  DiskIoMgr::RequestContext* io_request_context_ GUARDED_BY(lock_) = nullptr;
  std::unique_ptr<MemPool> buffer_pool_ GUARDED_BY(lock_);
  bool is_cancelled_ GUARDED_BY(lock_) = false;

  // Test gate of the write completions (BufferedBlockMgrTestPeer).
  Mutex gate_lock_;
  std::condition_variable gate_cv_;
  std::atomic<bool> hold_write_completions_{false};
  std::vector<std::pair<Block*, Status>> held_completions_ GUARDED_BY(gate_lock_);

  RuntimeProfile::Counter* mem_limit_counter_ = nullptr;
  RuntimeProfile::Counter* mem_used_counter_ = nullptr;
  RuntimeProfile::Counter* block_size_counter_ = nullptr;
  RuntimeProfile::Counter* created_block_counter_ = nullptr;
  RuntimeProfile::Counter* recycled_blocks_counter_ = nullptr;
  RuntimeProfile::Counter* buffered_pin_counter_ = nullptr;
  RuntimeProfile::Counter* disk_read_timer_ = nullptr;
  RuntimeProfile::Counter* buffer_wait_timer_ = nullptr;
  RuntimeProfile::Counter* writes_issued_counter_ = nullptr;
  RuntimeProfile::Counter* outstanding_writes_counter_ = nullptr;
  // Read-backs started (by Pin or Prefetch), the read-aheads among them,
  // and the read-aheads a Pin found (the others were stopped).
  RuntimeProfile::Counter* reads_issued_counter_ = nullptr;
  RuntimeProfile::Counter* prefetches_counter_ = nullptr;
  RuntimeProfile::Counter* prefetched_pins_counter_ = nullptr;
};

template <typename T>
T* BufferedBlockMgr::Block::Allocate(int size) {
  CHECK_GE(BytesRemaining(), size);
  T* result = reinterpret_cast<T*>(buffer() + valid_data_len_);
  valid_data_len_ += size;
  return result;
}

}  // namespace orvex

#endif
