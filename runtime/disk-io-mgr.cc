// Copyright (c) the Orvex developers.
//
// The I/O manager: set-up and shutdown, the disk threads and their choice of
// work, the buffer pool, and the read and write paths.

#include "runtime/disk-io-mgr.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <sstream>

#include <gflags/gflags.h>
#include <glog/logging.h>

#include "gutil/strings/substitute.h"
#include "runtime/disk-io-mgr-internal.h"
#include "runtime/huge-page-memory.h"
#include "runtime/mem-tracker.h"
#include "util/bit-util.h"
#include "util/cpu-info.h"
#include "util/disk-info.h"
#include "util/error-util.h"
#include "util/orvexd-metrics.h"

// Serves reads and writes for many clients through one queue per disk and a set of threads for
// each queue. Clients register a context and add ranges to it; a disk thread takes a context from
// its queue, picks one range, does one buffer's worth of I/O and queues the context again while it
// has work. Read buffers go to the range, where the client takes them and hands them back through
// the descriptor. Init must succeed before a context is registered, and buffers must be back
// before a context is unregistered or the manager destroyed. Free buffers and descriptors share
// one lock, while a context's lock guards its scheduling state.
DEFINE_int32(num_disks, 0, "Number of disks on data node.");
// Left at 0, the count is chosen for each disk in Init by whether the disk is rotational. A
// negative value is refused by the constructor and reported by Init.
DEFINE_int32(num_threads_per_disk, 0, "number of threads per disk");
// This is the upper limit for one pooled buffer and so for one read. A longer range is read in
// several turns, and both a synchronous read and a write range above this size are refused.
DEFINE_int32(read_size, 8388608, "Read Size (in bytes)");
// The smallest size class of the buffer pool. Class i holds buffers of this size shifted left by
// i, so with 1024 the classes are 1024, 2048, 4096 and so on.
DEFINE_int32(min_buffer_size, 1024, "The minimum read buffer size (in bytes)");
// When false, a returned buffer is freed at once instead of being kept on a free list, so the free
// lists stay empty.
DEFINE_bool(reuse_io_buffers, true,
            "(Advanced) If true, IoMgr will reuse IoBuffers across queries.");

namespace orvex {

// Threads per disk when the flag leaves it to the disk's kind.
static const int THREADS_PER_ROTATIONAL_DISK = 1;
static const int THREADS_PER_FLASH_DISK = 8;

// ---- Buffer descriptors ----

DiskIoMgr::BufferDescriptor::BufferDescriptor(DiskIoMgr* io_mgr) : io_mgr_(io_mgr) {}

// Prepares a new or recycled descriptor for one read. The previous buffer must already be gone,
// and so must its charge: mem_tracker_ is simply overwritten here, with nothing released to the
// old tracker.
void DiskIoMgr::BufferDescriptor::Reset(RequestContext* reader, ScanRange* range,
                                        uint8_t* buffer, int64_t buffer_len) {
  DCHECK(io_mgr_ != nullptr);
  DCHECK(buffer_ == nullptr);
  DCHECK(range != nullptr);
  DCHECK(buffer != nullptr);
  DCHECK_GE(buffer_len, 0);
  reader_ = reader;
  scan_range_ = range;
  buffer_ = buffer;
  buffer_len_ = buffer_len;
  len_ = 0;
  eosr_ = false;
  status_ = Status::OK;
  mem_tracker_ = nullptr;
}

// Moves the charge for this buffer from the current tracker to the given one; null only drops the
// charge. The amount is buffer_len_, so that field must not change while a tracker is set.
void DiskIoMgr::BufferDescriptor::SetMemTracker(MemTracker* tracker) {
  // Memory of a cached read does not come from the pool and is charged to no reader.
  if (scan_range_ != nullptr && scan_range_->has_cached_buffer()) return;
  if (mem_tracker_ == tracker) return;
  // The buffer stays allocated: its charge moves, nothing is freed.
  if (mem_tracker_ != nullptr) mem_tracker_->ReleaseCharge(buffer_len_);
  mem_tracker_ = tracker;
  if (mem_tracker_ != nullptr) mem_tracker_->Consume(buffer_len_);
}

// Gives the descriptor back to the manager, which may hand it to another reader straight away. The
// caller must not touch it afterwards.
void DiskIoMgr::BufferDescriptor::Return() {
  DCHECK(io_mgr_ != nullptr);
  io_mgr_->ReturnBuffer(this);
}

// ---- Write ranges ----

DiskIoMgr::WriteRange::WriteRange(const std::string& file, int64_t file_offset, int disk_id,
                                  WriteDoneCallback callback)
  : callback_(std::move(callback)) {
  file_ = file;
  offset_ = file_offset;
  disk_id_ = disk_id;
  request_type_ = RequestType::WRITE;
}

// Keeps the pointer without copying the bytes. The disk thread reads them later in
// WriteRangeHelper, so the memory must stay valid and unchanged until the write callback runs. Set
// the data before AddWriteRange, which checks the length.
void DiskIoMgr::WriteRange::SetData(const uint8_t* buffer, int64_t len) {
  data_ = buffer;
  len_ = len;
}

// ---- Construction and lifetime ----

DiskIoMgr::DiskIoMgr()
  : DiskIoMgr(FLAGS_num_disks, FLAGS_num_threads_per_disk, FLAGS_min_buffer_size,
              FLAGS_read_size) {}

// Checks the settings and sizes the pool and the queue table, but starts nothing; the queues and
// threads are made in Init. A constructor cannot return a status, so a bad setting is kept in
// config_status_ for Init to return.
DiskIoMgr::DiskIoMgr(int num_disks, int threads_per_disk, int min_buffer_size,
                     int max_buffer_size)
  : num_threads_per_disk_(threads_per_disk),
    max_buffer_size_(max_buffer_size),
    min_buffer_size_(min_buffer_size),
    total_bytes_read_counter_(TCounterType::BYTES),
    read_timer_(TCounterType::TIME_NS) {
  // Sizes of 0 divide by zero below and read nothing forever; negative
  // counts start no thread and leave every read waiting.
  std::stringstream error;
  // The tests form one chain, so only the first bad setting is reported.
  if (min_buffer_size <= 0) {
    error << "The minimum I/O buffer size must be positive (min_buffer_size="
          << min_buffer_size << ")";
  } else if (max_buffer_size <= 0) {
    error << "The I/O read size must be positive (read_size=" << max_buffer_size << ")";
  } else if (num_disks < 0) {
    error << "The number of disks must not be negative (num_disks=" << num_disks << ")";
  } else if (threads_per_disk < 0) {
    error << "The number of threads per disk must not be negative (num_threads_per_disk="
          << threads_per_disk << ")";
  }
  if (!error.str().empty()) {
    config_status_ = Status(error.str());
    // Leaves the queue table and free lists empty, which the destructor copes with.
    return;
  }
  // One class for each power of two from the minimum up to the maximum. With 1024 and 8388608 the
  // quotient is 8192, whose log2 is 13, giving 14 classes; the last holds 1024 << 13 = 8388608
  // bytes. If the maximum is below the minimum, the quotient rounds up to 1 and there is a single
  // class.
  num_buffer_classes_ = BitUtil::Log2(BitUtil::Ceil(max_buffer_size_, min_buffer_size_)) + 1;
  {
    MutexLock l(&free_buffers_lock_);
    free_buffers_.resize(num_buffer_classes_);
  }
  // Zero means one queue for each disk the machine lists.
  if (num_disks == 0) num_disks = DiskInfo::num_disks();
  // The entries stay null until Init fills them, and a failed Init may leave some null. That is
  // why the destructor and DebugString skip null queues.
  disk_queues_.resize(num_disks, nullptr);
  CheckSse42Support();
}

// Only logs advice; the manager works the same way without the instructions.
void DiskIoMgr::CheckSse42Support() {
  if (!CpuInfo::IsSupported(CpuInfo::SSE4_2)) {
    LOG(WARNING) << "This machine does not support sse4_2.  The default IO system "
                    "configurations are suboptimal for this hardware.  Consider "
                    "increasing the number of threads per disk by restarting orvexd "
                    "using the --num_threads_per_disk flag with a higher value";
  }
}

Status DiskIoMgr::Init(MemTracker* process_mem_tracker) {
  return Init(process_mem_tracker, true);
}

// Must be called once, before any context is registered. With start_threads false the queues exist
// but nothing serves them, so the caller has to drive the work itself.
Status DiskIoMgr::Init(MemTracker* process_mem_tracker, bool start_threads) {
  RETURN_IF_ERROR(config_status_);
  CHECK(process_mem_tracker != nullptr);
  // The context cache is made further down, so its presence marks an earlier call that got past
  // the cached-read set-up.
  CHECK(request_context_cache_ == nullptr) << "Init() called twice";

  // Cached reads skip checksums and use no buffer pool of the client's own.
  // Set up first, so that a failure leaves nothing running.
  cached_read_options_ = hadoopRzOptionsAlloc();
  if (cached_read_options_ == nullptr ||
      hadoopRzOptionsSetSkipChecksum(cached_read_options_, true) != 0 ||
      hadoopRzOptionsSetByteBufferPool(cached_read_options_, nullptr) != 0) {
    // The message is built before the options are freed, since the free could change errno.
    std::string error = "Could not set up cached reads from HDFS: " + GetStrErrMsg();
    if (cached_read_options_ != nullptr) hadoopRzOptionsFree(cached_read_options_);
    // Cleared so that the destructor does not free the options a second time.
    cached_read_options_ = nullptr;
    return Status(error);
  }

  process_mem_tracker_ = process_mem_tracker;
  // Lets the process tracker reclaim idle buffers when memory runs short. Free buffers stay
  // charged to this tracker, so freeing them lowers its count.
  process_mem_tracker->AddGcFunction([this]() { GcIoBuffers(); });

  request_context_cache_.reset(new RequestContextCache(this));

  for (int i = 0; i < num_disks(); ++i) {
    disk_queues_[i] = new DiskQueue(i);
    // The value -1 differs from 0 on purpose: 0 asks for a default by kind of disk, while -1 skips
    // that choice and makes the loop below run zero times.
    int num_threads = start_threads ? num_threads_per_disk_ : -1;
    if (num_threads == 0) {
      // Queues beyond the disks the machine lists (num_disks set higher)
      // have no disk to ask; they count as rotational, as a disk whose kind
      // cannot be read does. Asking for them read past the disk list.
      const bool rotational = i >= DiskInfo::num_disks() || DiskInfo::is_rotational(i);
      num_threads = rotational ? THREADS_PER_ROTATIONAL_DISK : THREADS_PER_FLASH_DISK;
    }
    for (int j = 0; j < num_threads; ++j) {
      std::stringstream name;
      name << "work-loop(Disk: " << i << ", Thread: " << j << ")";
      // The thread's lambda copies this pointer, so it does not depend on the loop variable, which
      // moves on while the thread runs.
      DiskQueue* queue = disk_queues_[i];
      std::unique_ptr<Thread> thread;
      // A count too large for the machine's thread limit fails the start;
      // the threads already started are joined by the destructor.
      RETURN_IF_ERROR(Thread::Create("disk-io-mgr", name.str(),
                                     [this, queue] { WorkLoop(queue); }, &thread));
      // The disk threads' group names no cgroup, so adding cannot fail.
      disk_thread_group_.AddThread(thread.release()).IgnoreError();
    }
  }
  return Status::OK;
}

// Stops and joins the disk threads first, since they use the queues, contexts and buffers taken
// apart afterwards. Clients must have unregistered their contexts and returned their buffers by
// then; the checks below end the process otherwise.
DiskIoMgr::~DiskIoMgr() {
  shut_down_ = true;
  for (DiskQueue* queue : disk_queues_) {
    if (queue == nullptr) continue;
    {
      // Taken and let go so that a thread that has just found the queue
      // empty is waiting by the time it is woken.
      MutexLock l(&queue->lock);
    }
    queue->work_cv.notify_all();
  }
  disk_thread_group_.JoinAll();

  for (DiskQueue* queue : disk_queues_) {
    if (queue == nullptr) continue;
    MutexLock ql(&queue->lock);
    // Contexts can still be queued here because the threads leave on shutdown without emptying
    // their queues. Each such entry must be finished on this disk, and its hold on the disk is
    // dropped.
    for (RequestContext* context : queue->request_contexts) {
      MutexLock l(&context->lock_);
      RequestContext::PerDiskState& state = context->disk_states_[queue->disk_id];
      CHECK_EQ(state.num_threads_in_op(), 0);
      CHECK(state.done());
      context->DecrementDiskRefCount();
    }
  }

  if (request_context_cache_ != nullptr) {
    CHECK(request_context_cache_->ValidateAllInactive()) << std::endl << DebugString();
  }
  // A buffer still held by a client would be left pointing into a manager that no longer exists.
  CHECK_EQ(num_buffers_in_readers_.load(), 0);
  {
    // The lock is held only for the count, as GcIoBuffers takes it again.
    MutexLock l(&free_buffers_lock_);
    int num_free_buffers = 0;
    for (const std::vector<uint8_t*>& list : free_buffers_) {
      num_free_buffers += static_cast<int>(list.size());
    }
    // Every buffer allocated and not yet freed must be on a free list by now; a difference means
    // that one was lost or returned twice.
    CHECK_EQ(num_allocated_buffers_.load(), num_free_buffers);
  }
  GcIoBuffers();

  for (DiskQueue* queue : disk_queues_) delete queue;
  if (cached_read_options_ != nullptr) hadoopRzOptionsFree(cached_read_options_);
}

// ---- Contexts ----

Status DiskIoMgr::RegisterContext(hdfsFS hdfs, RequestContext** request_context,
                                  MemTracker* reader_mem_tracker) {
  // The cache that hands out contexts is created by Init. A context from it may have served
  // another client before, so it is reset with the new file system and tracker before use.
  CHECK(request_context_cache_ != nullptr) << "Must call Init() first.";
  *request_context = request_context_cache_->GetNewContext();
  (*request_context)->Reset(hdfs, reader_mem_tracker);
  return Status::OK;
}

// Cancels whatever is left and waits for the disks to let go before the context returns to the
// cache, where another client may get it. The client must have returned its buffers first, because
// a non-zero count ends the process.
void DiskIoMgr::UnregisterContext(RequestContext* reader) {
  CancelContext(reader, true);
  MutexLock l(&reader->lock_);
  CHECK_EQ(reader->num_buffers_in_reader_.load(), 0) << std::endl << reader->DebugString();
  CHECK_EQ(reader->num_used_buffers_.load(), 0) << std::endl << reader->DebugString();
  CHECK(reader->Validate()) << std::endl << reader->DebugString();
  request_context_cache_->ReturnContext(reader);
}

// Without the wait this returns while disk threads may still be working on the context's ranges.
// With it, no disk has ranges of this context left on return, so it must not be called with the
// context's lock held.
void DiskIoMgr::CancelContext(RequestContext* context, bool wait_for_disks_completion) {
  context->Cancel(Status::CANCELLED);
  if (wait_for_disks_completion) {
    UniqueLock l(&context->lock_);
    // Tested in a loop because a condition variable can wake without cause.
    while (context->num_disks_with_ranges_ > 0) {
      context->disks_complete_cond_var_.wait(l.native());
    }
  }
}

Status DiskIoMgr::context_status(RequestContext* context) const {
  MutexLock l(&context->lock_);
  return context->status_;
}

void DiskIoMgr::set_read_timer(RequestContext* r, RuntimeProfile::Counter* c) {
  r->read_timer_ = c;
}

void DiskIoMgr::set_bytes_read_counter(RequestContext* r, RuntimeProfile::Counter* c) {
  r->bytes_read_counter_ = c;
}

// The counter goes up by 1 before a disk read and down by 1 after it. ReadRange loads the pointer
// once per read, so both steps hit the same counter even if it is replaced in between.
void DiskIoMgr::set_active_read_thread_counter(RequestContext* r, RuntimeProfile::Counter* c) {
  r->active_read_thread_counter_ = c;
}

void DiskIoMgr::set_disks_access_bitmap(RequestContext* r, RuntimeProfile::Counter* c) {
  r->disks_access_bitmap_ = c;
}

// Gives the number of ready buffers, not of ranges. It is read without the context's lock, so it
// may be out of date as soon as it is returned.
int DiskIoMgr::queue_size(RequestContext* reader) const {
  return reader->num_ready_buffers_.load();
}

int DiskIoMgr::num_unstarted_ranges(RequestContext* reader) const {
  return reader->num_unstarted_ranges_.load();
}

int64_t DiskIoMgr::bytes_read_local(RequestContext* reader) const {
  return reader->bytes_read_local_.load();
}

int64_t DiskIoMgr::bytes_read_short_circuit(RequestContext* reader) const {
  return reader->bytes_read_short_circuit_.load();
}

int64_t DiskIoMgr::bytes_read_dn_cache(RequestContext* reader) const {
  return reader->bytes_read_dn_cache_.load();
}

// Divides the bytes by the time summed over the disk threads, not by elapsed time. Two threads
// that each read 100 MB in the same second count as 200 MB in 2 seconds, so the result is 100 MB
// per second.
int64_t DiskIoMgr::GetReadThroughput() {
  return RuntimeProfile::UnitsPerSecond(&total_bytes_read_counter_, &read_timer_);
}

std::string DiskIoMgr::DebugString() {
  std::stringstream ss;
  ss << "RequestContexts: " << std::endl
     << (request_context_cache_ == nullptr ? "" : request_context_cache_->DebugString())
     << std::endl;
  ss << "Disks: " << std::endl;
  for (DiskQueue* queue : disk_queues_) {
    if (queue == nullptr) continue;
    MutexLock l(&queue->lock);
    ss << "  " << static_cast<void*>(queue) << ":";
    if (!queue->request_contexts.empty()) {
      ss << " Readers: ";
      for (RequestContext* context : queue->request_contexts) {
        ss << static_cast<void*>(context);
      }
    }
    ss << std::endl;
  }
  return ss.str();
}

// ---- Buffer pool ----

int DiskIoMgr::free_buffers_idx(int64_t buffer_size) const {
  // Rounds up to whole minimum-size units before taking the logarithm. With a minimum of 1024, a
  // request for 3500 bytes becomes 4 units and index 2, the class of 4096-byte buffers.
  int64_t buffer_size_scaled = (buffer_size + min_buffer_size_ - 1) / min_buffer_size_;
  int idx = BitUtil::Log2(buffer_size_scaled);
  DCHECK_GE(idx, 0);
  DCHECK_LT(idx, num_buffer_classes_);
  return idx;
}

// Returns a buffer of the class that fits the request and raises the size to that of the class, so
// callers must save the length they want to read beforehand. Returns null when the allocation
// fails; the size has been changed even then.
uint8_t* DiskIoMgr::GetFreeBuffer(int64_t* buffer_size) {
  DCHECK_LE(*buffer_size, max_buffer_size_);
  DCHECK_GT(*buffer_size, 0);
  *buffer_size = std::min(static_cast<int64_t>(max_buffer_size_), *buffer_size);
  int idx = free_buffers_idx(*buffer_size);
  *buffer_size = static_cast<int64_t>(min_buffer_size_) << idx;

  MutexLock l(&free_buffers_lock_);
  std::vector<uint8_t*>& list = free_buffers_[idx];
  // A reused buffer is still charged to the process tracker from its allocation, so only the count
  // of unused buffers changes here.
  if (!list.empty()) {
    uint8_t* buffer = list.back();
    list.pop_back();
    if (OrvexdMetrics::IO_MGR_NUM_UNUSED_BUFFERS != nullptr) {
      OrvexdMetrics::IO_MGR_NUM_UNUSED_BUFFERS->Increment(-1L);
    }
    return buffer;
  }
  // Buffers of whole huge pages are placed on them but not advised to use
  // them. Where the kernel compacts memory for advised faults, the first
  // touch of a new buffer waits for that whenever the page cache holds the
  // free memory, which is the usual state of a node serving table files: a
  // first 15-thread scan lost over a quarter of its rate to it, while scans
  // reusing advised buffers gained nothing beyond the run-to-run spread.
  // Where huge pages are always on, the placement lets the kernel back a
  // buffer with them without being asked.
  uint8_t* buffer = fail_allocations_.load() ? nullptr : AllocateBlock(*buffer_size, false);
  // Leaves before any counter, metric or charge is touched, so a failed allocation needs no
  // undoing.
  if (buffer == nullptr) return nullptr;
  ++num_allocated_buffers_;
  ++num_buffer_allocations_;
  if (OrvexdMetrics::IO_MGR_NUM_BUFFERS != nullptr) {
    OrvexdMetrics::IO_MGR_NUM_BUFFERS->Increment(1L);
  }
  if (OrvexdMetrics::IO_MGR_TOTAL_BYTES != nullptr) {
    OrvexdMetrics::IO_MGR_TOTAL_BYTES->Increment(*buffer_size);
  }
  process_mem_tracker_->Consume(*buffer_size);
  return buffer;
}

// Takes back a buffer with the size that GetFreeBuffer reported, not the length of the data in it.
// Another size would put the buffer in the wrong class, and a later user could write past its end.
void DiskIoMgr::ReturnFreeBuffer(uint8_t* buffer, int64_t buffer_size) {
  DCHECK(buffer != nullptr);
  int idx = free_buffers_idx(buffer_size);
  CHECK_EQ(static_cast<int64_t>(min_buffer_size_) << idx, buffer_size)
      << "buffer_size_ / min_buffer_size_ should be power of 2, got buffer_size = "
      << buffer_size << ", min_buffer_size_ = " << min_buffer_size_;
  // A kept buffer remains allocated and charged to the process tracker until GcIoBuffers frees it.
  // The other branch undoes the charge and the counts at once.
  if (FLAGS_reuse_io_buffers) {
    MutexLock l(&free_buffers_lock_);
    free_buffers_[idx].push_back(buffer);
    if (OrvexdMetrics::IO_MGR_NUM_UNUSED_BUFFERS != nullptr) {
      OrvexdMetrics::IO_MGR_NUM_UNUSED_BUFFERS->Increment(1L);
    }
  } else {
    process_mem_tracker_->Release(buffer_size);
    --num_allocated_buffers_;
    FreeBlock(buffer, buffer_size);
    if (OrvexdMetrics::IO_MGR_NUM_BUFFERS != nullptr) {
      OrvexdMetrics::IO_MGR_NUM_BUFFERS->Increment(-1L);
    }
    if (OrvexdMetrics::IO_MGR_TOTAL_BYTES != nullptr) {
      OrvexdMetrics::IO_MGR_TOTAL_BYTES->Increment(-buffer_size);
    }
  }
}

// Also takes the charge off the reader's tracker. That charge is separate from the process
// tracker's, which follows the buffer itself and may outlast this use.
void DiskIoMgr::ReturnFreeBuffer(BufferDescriptor* desc) {
  ReturnFreeBuffer(desc->buffer_, desc->buffer_len_);
  desc->SetMemTracker(nullptr);
  desc->buffer_ = nullptr;
}

// A client's own memory must never enter the pool, so here the descriptor just forgets it. Its
// charged length is 0, so detaching the tracker changes no total.
void DiskIoMgr::ReleaseBufferMemory(BufferDescriptor* desc) {
  if (desc->scan_range_ != nullptr && desc->scan_range_->has_client_buffer()) {
    desc->SetMemTracker(nullptr);
    desc->buffer_ = nullptr;
  } else {
    ReturnFreeBuffer(desc);
  }
}

DiskIoMgr::BufferDescriptor* DiskIoMgr::GetBufferDesc(RequestContext* reader, ScanRange* range,
                                                      uint8_t* buffer, int64_t buffer_size) {
  BufferDescriptor* desc;
  {
    MutexLock l(&free_buffers_lock_);
    if (free_buffer_descs_.empty()) {
      // The pool owns the descriptor from here on; returning one only puts it on the free list and
      // does not delete it.
      desc = pool_.Add(new BufferDescriptor(this));
    } else {
      desc = free_buffer_descs_.back();
      free_buffer_descs_.pop_back();
      desc->in_free_list_ = false;
    }
  }
  // Safe outside the lock, as the descriptor is off the free list and known only to this thread.
  // Reset has to come first: it sets the length that SetMemTracker then charges.
  desc->Reset(reader, range, buffer, buffer_size);
  desc->SetMemTracker(reader->mem_tracker_);
  return desc;
}

void DiskIoMgr::ReturnBufferDesc(BufferDescriptor* desc) {
  DCHECK(desc != nullptr);
  MutexLock l(&free_buffers_lock_);
  // Twice on the list, the descriptor would go to two readers at once.
  CHECK(!desc->in_free_list_) << "Buffer descriptor returned twice";
  desc->in_free_list_ = true;
  free_buffer_descs_.push_back(desc);
}

// Ends the client's use of a buffer. A descriptor that carries an error, or was emptied by
// cancellation, has no memory left and only gets recycled; the counts of buffers held by readers
// drop only when there was a buffer.
void DiskIoMgr::ReturnBuffer(BufferDescriptor* buffer_desc) {
  DCHECK(buffer_desc != nullptr);
  if (!buffer_desc->status_.ok()) DCHECK(buffer_desc->buffer_ == nullptr);
  RequestContext* reader = buffer_desc->reader_;
  ScanRange* range = buffer_desc->scan_range_;
  if (buffer_desc->buffer_ != nullptr) {
    // A cached buffer belongs to the cached read and not to the pool, so it is only detached.
    if (!range->has_cached_buffer()) ReleaseBufferMemory(buffer_desc);
    buffer_desc->buffer_ = nullptr;
    --num_buffers_in_readers_;
    --reader->num_buffers_in_reader_;
  }
  // The last buffer of a range, or any buffer of a cancelled one, closes the range. This comes
  // before the descriptor is recycled, after which another reader may reset it.
  if (buffer_desc->eosr_ || range->is_cancelled_) range->Close();
  ReturnBufferDesc(buffer_desc);
}

// Frees every idle buffer in all classes; buffers in use are not on the lists and stay as they
// are. It runs for the process tracker, for a read short of memory and at shutdown, and takes
// free_buffers_lock_, so no caller may hold that lock.
void DiskIoMgr::GcIoBuffers() {
  int buffers_freed = 0;
  int64_t bytes_freed = 0;
  {
    MutexLock l(&free_buffers_lock_);
    for (size_t idx = 0; idx < free_buffers_.size(); ++idx) {
      int64_t buffer_size = static_cast<int64_t>(min_buffer_size_) << idx;
      for (uint8_t* buffer : free_buffers_[idx]) {
        process_mem_tracker_->Release(buffer_size);
        --num_allocated_buffers_;
        FreeBlock(buffer, buffer_size);
        ++buffers_freed;
        bytes_freed += buffer_size;
      }
      free_buffers_[idx].clear();
    }
  }
  if (OrvexdMetrics::IO_MGR_NUM_BUFFERS != nullptr) {
    OrvexdMetrics::IO_MGR_NUM_BUFFERS->Increment(-buffers_freed);
  }
  if (OrvexdMetrics::IO_MGR_TOTAL_BYTES != nullptr) {
    OrvexdMetrics::IO_MGR_TOTAL_BYTES->Increment(-bytes_freed);
  }
  if (OrvexdMetrics::IO_MGR_NUM_UNUSED_BUFFERS != nullptr) {
    OrvexdMetrics::IO_MGR_NUM_UNUSED_BUFFERS->Update(0);
  }
}

// ---- Disk threads ----

void DiskIoMgr::WorkLoop(DiskQueue* disk_queue) {
  while (true) {
    RequestContext* worker_context = nullptr;
    RequestRange* range = nullptr;
    // Success also means that this thread is counted as working for the context on this disk.
    // ReadRange and Write each drop that count again on every way out; a missed drop would keep a
    // cancelled context from finishing.
    if (!GetNextRequestRange(disk_queue, &range, &worker_context)) {
      DCHECK(shut_down_);
      return;
    }
    if (range->request_type() == RequestType::READ) {
      ReadRange(disk_queue, worker_context, static_cast<ScanRange*>(range));
    } else {
      CHECK_EQ(range->request_type(), RequestType::WRITE) << "Invalid request type";
      Write(worker_context, static_cast<WriteRange*>(range));
    }
  }
}

// Takes the context at the head of the queue, readies its next ranges and returns one range to
// work on. Contexts that are cancelled or have nothing in flight are passed over. Returns false on
// shutdown, or on an empty queue when wait is false.
bool DiskIoMgr::GetNextRequestRange(DiskQueue* disk_queue, RequestRange** range,
                                    RequestContext** request_context, bool wait) {
  int disk_id = disk_queue->disk_id;
  *range = nullptr;
  while (true) {
    *request_context = nullptr;
    RequestContext::PerDiskState* state;
    {
      UniqueLock l(&disk_queue->lock);
      while (!shut_down_ && disk_queue->request_contexts.empty()) {
        if (!wait) return false;
        disk_queue->work_cv.wait(l.native());
      }
      if (shut_down_) return false;
      *request_context = disk_queue->request_contexts.front();
      disk_queue->request_contexts.pop_front();
      state = &(*request_context)->disk_states_[disk_id];
      // The thread is counted before the queue's lock is released. Otherwise a cancellation in the
      // gap could find no thread at work and treat this disk as finished while the context is
      // still in use here.
      state->IncrementRequestThreadAndDequeue();
    }
    RequestContext* context = *request_context;

    // No lock held: the trackers' garbage collection may take its time.
    bool over_limit = process_mem_tracker_->LimitExceeded();
    if (context->mem_tracker_ != nullptr && context->mem_tracker_->AnyLimitExceeded()) {
      over_limit = true;
    }
    // Cancelled before the context's lock is taken below; the state test under that lock then sees
    // it and passes the context over.
    if (over_limit) context->Cancel(Status::MEM_LIMIT_EXCEEDED);

    MutexLock l(&context->lock_);
    VLOG(2) << "Disk (id=" << disk_id << ") reading for " << context->DebugString();

    if (context->state_ == RequestContext::Cancelled) {
      // The last thread to leave a cancelled context has to report this disk as done, or a client
      // waiting in CancelContext would never wake.
      state->DecrementRequestThreadAndCheckDone(context);
      continue;
    }
    DCHECK_EQ(context->state_, RequestContext::Active) << context->DebugString();

    // At most one range per disk is offered to the client at a time. The slot is emptied by
    // GetNextRange when the client takes that range, and only then does a later pass offer
    // another.
    if (state->next_scan_range_to_start() == nullptr &&
        !state->unstarted_scan_ranges()->empty()) {
      ScanRange* new_range = static_cast<ScanRange*>(state->unstarted_scan_ranges()->Dequeue());
      --context->num_unstarted_ranges_;
      context->ready_to_start_ranges_.Enqueue(new_range);
      state->set_next_scan_range_to_start(new_range);
      if (context->num_unstarted_ranges_.load() == 0) {
        // Clients that find nothing left then return.
        context->ready_to_start_ranges_cv_.notify_all();
      } else {
        context->ready_to_start_ranges_cv_.notify_one();
      }
    }
    // One write moves over per pass and joins the tail of the in-flight queue, so writes take
    // turns with the reads already there and do not overtake them.
    if (!state->unstarted_write_ranges()->empty()) {
      state->in_flight_ranges()->Enqueue(state->unstarted_write_ranges()->Dequeue());
    }

    // An offered range is not in flight until the client takes it, so a pass can end here having
    // only made the offer.
    if (state->in_flight_ranges()->empty()) {
      state->DecrementRequestThread();
      continue;
    }
    DCHECK_GT(state->num_remaining_ranges(), 0);
    *range = state->in_flight_ranges()->Dequeue();
    // Back at the tail before the I/O starts, so that another thread of this
    // disk can serve the context (or others) meanwhile; but only when there
    // is something left for that thread to do. Queued with nothing, the
    // context would only wake a thread to find it empty (a synchronous read
    // paid one such wake-up each). New work queues it again: a range
    // rescheduled after its read, added, unblocked or offered.
    const bool more_work =
        !state->in_flight_ranges()->empty() || !state->unstarted_write_ranges()->empty() ||
        (state->next_scan_range_to_start() == nullptr &&
         !state->unstarted_scan_ranges()->empty());
    if (more_work) state->ScheduleContext(context, disk_id);
    return true;
  }
}

// ---- Reading ----

Status DiskIoMgr::ValidateScanRange(ScanRange* range) {
  int disk_id = range->disk_id();
  if (disk_id < 0 || disk_id >= num_disks()) {
    std::stringstream ss;
    ss << "Invalid scan range.  Bad disk id: " << disk_id;
    return Status(ss.str());
  }
  // An empty range has no bytes to fetch, and ReadRange relies on at least one byte remaining.
  if (range->len() <= 0) {
    std::stringstream ss;
    ss << "Invalid scan range.  Bad length: " << range->len();
    return Status(ss.str());
  }
  return Status::OK;
}

// Starts the ranges at once when schedule_immediately is set; otherwise they wait until
// GetNextRange hands them out. A range that may be cached is tried in the cache first, now or in
// GetNextRange respectively, and goes to its disk if that does not succeed.
Status DiskIoMgr::AddScanRanges(RequestContext* reader, const std::vector<ScanRange*>& ranges,
                                bool schedule_immediately) {
  if (ranges.empty()) return Status::OK;
  // Validate every range before any is touched, so that a bad one adds
  // nothing.
  for (ScanRange* range : ranges) RETURN_IF_ERROR(ValidateScanRange(range));
  for (ScanRange* range : ranges) range->InitInternal(this, reader);

  MutexLock l(&reader->lock_);
  DCHECK(reader->Validate()) << std::endl << reader->DebugString();
  if (reader->state_ == RequestContext::Cancelled) {
    DCHECK(!reader->status_.ok());
    return reader->status_;
  }
  for (ScanRange* range : ranges) {
    if (range->try_cache()) {
      if (schedule_immediately) {
        bool cached_read_succeeded;
        RETURN_IF_ERROR(range->ReadFromCache(&cached_read_succeeded));
        if (cached_read_succeeded) continue;
      } else {
        reader->cached_ranges_.Enqueue(range);
        continue;
      }
    }
    reader->AddRequestRange(range, schedule_immediately);
  }
  DCHECK(reader->Validate()) << std::endl << reader->DebugString();
  return Status::OK;
}

// Hands the client its next range, blocking until a disk thread offers one. An OK status with a
// null range means that none are left; a cancelled context gives its own status instead.
Status DiskIoMgr::GetNextRange(RequestContext* reader, ScanRange** range) {
  DCHECK(reader != nullptr);
  DCHECK(range != nullptr);
  *range = nullptr;
  UniqueLock l(&reader->lock_);
  DCHECK(reader->Validate()) << std::endl << reader->DebugString();
  while (true) {
    if (reader->state_ == RequestContext::Cancelled) {
      DCHECK(!reader->status_.ok());
      return reader->status_;
    }
    if (reader->num_unstarted_ranges_.load() == 0 && reader->ready_to_start_ranges_.empty() &&
        reader->cached_ranges_.empty()) {
      return Status::OK;
    }
    // Cached ranges go first since they need no disk thread.
    if (!reader->cached_ranges_.empty()) {
      *range = static_cast<ScanRange*>(reader->cached_ranges_.Dequeue());
      DCHECK((*range)->try_cache());
      bool cached_read_succeeded;
      RETURN_IF_ERROR((*range)->ReadFromCache(&cached_read_succeeded));
      if (cached_read_succeeded) return Status::OK;
      // The cache no longer had the data, so the range joins the unstarted ones of its disk. The
      // loop then goes on and may return a different range first.
      reader->AddRequestRange(*range, false);
      *range = nullptr;
      continue;
    }
    if (reader->ready_to_start_ranges_.empty()) {
      // The wait releases the context's lock, so cancellation and the end of the ranges are both
      // tested again from the top.
      reader->ready_to_start_ranges_cv_.wait(l.native());
      continue;
    }
    *range = static_cast<ScanRange*>(reader->ready_to_start_ranges_.Dequeue());
    DCHECK(*range != nullptr);
    int disk_id = (*range)->disk_id();
    DCHECK_EQ(*range, reader->disk_states_[disk_id].next_scan_range_to_start());
    // Frees the disk's slot before the range is scheduled, so that the thread woken for it can
    // also offer the next unstarted range.
    reader->disk_states_[disk_id].set_next_scan_range_to_start(nullptr);
    reader->ScheduleScanRange(*range);
    return Status::OK;
  }
}

// Reads a whole range synchronously with one GetNext, which is why the range has to fit in one
// buffer. The caller must return the buffer it receives.
Status DiskIoMgr::Read(RequestContext* reader, ScanRange* range, BufferDescriptor** buffer) {
  DCHECK(range != nullptr);
  DCHECK(buffer != nullptr);
  *buffer = nullptr;
  if (range->len() > max_buffer_size_) {
    std::stringstream error_msg;
    error_msg << "Cannot perform sync read larger than " << max_buffer_size_
              << ". Request was " << range->len();
    return Status(StatusCode::INTERNAL_ERROR, error_msg.str());
  }
  std::vector<ScanRange*> ranges;
  ranges.push_back(range);
  RETURN_IF_ERROR(AddScanRanges(reader, ranges, true));
  RETURN_IF_ERROR(range->GetNext(buffer));
  DCHECK(*buffer != nullptr);
  DCHECK((*buffer)->eosr());
  return Status::OK;
}

// Reads one buffer of the range and passes it on. With a maximum of 8388608, a range of 20971520
// bytes takes three turns: two of 8388608 and one of 4194304. Between turns the range goes back
// through the scheduler, so other ranges get their share of the disk.
void DiskIoMgr::ReadRange(DiskQueue* disk_queue, RequestContext* reader, ScanRange* range) {
  int64_t bytes_remaining = range->len_ - range->bytes_read_.load();
  DCHECK_GT(bytes_remaining, 0);
  int64_t buffer_size = std::min(bytes_remaining, static_cast<int64_t>(max_buffer_size_));
  const bool client_buffer = range->has_client_buffer();
  if (client_buffer && range->client_read_size_ > 0) {
    buffer_size = std::min(buffer_size, range->client_read_size_);
  }
  bool enough_memory = true;
  // A client's buffer takes no memory of ours: nothing to wait for.
  if (reader->mem_tracker_ != nullptr && !client_buffer) {
    enough_memory = reader->mem_tracker_->SpareCapacity() > LOW_MEMORY;
    if (!enough_memory) {
      // Idle buffers may be all that is in the way.
      GcIoBuffers();
      enough_memory = reader->mem_tracker_->SpareCapacity() > LOW_MEMORY;
    }
  }

  if (!enough_memory) {
    // The context's lock is taken first and the range's lock inside it. Keep that order, as the
    // opposite one elsewhere could deadlock.
    RequestContext::PerDiskState& state = reader->disk_states_[disk_queue->disk_id];
    MutexLock l(&reader->lock_);
    if (reader->state_ == RequestContext::Cancelled) {
      state.DecrementRequestThreadAndCheckDone(reader);
      range->Cancel(reader->status_);
      return;
    }
    bool has_queued_buffers;
    {
      MutexLock rl(&range->lock_);
      has_queued_buffers = range->num_ready_buffers() > 0;
      // Parked until its client takes a buffer.
      if (has_queued_buffers) range->blocked_on_queue_ = true;
    }
    if (has_queued_buffers) {
      reader->blocked_ranges_.Enqueue(range);
      // The range is unfinished, so the number of remaining ranges stays the same; only this
      // thread's count is dropped.
      state.DecrementRequestThread();
      return;
    }
    // Nothing queued: read anyway, or the client would wait for ever.
  }

  // Saved before GetFreeBuffer raises buffer_size to the class size. For the last 3500 bytes of a
  // range, with a minimum of 1024, the buffer has 4096 bytes but only 3500 are asked for.
  const int64_t bytes_to_read = buffer_size;
  uint8_t* buffer = client_buffer ? range->client_buffer_ + range->bytes_read_.load()
                                  : GetFreeBuffer(&buffer_size);
  if (buffer == nullptr) {
    // Out of memory: fail the client, not the daemon.
    LOG(WARNING) << "Could not allocate an I/O buffer of " << buffer_size << " bytes";
    // Cancel is called before the lock is taken, and the status it leaves in the context is then
    // passed on to the range.
    reader->Cancel(Status::MEM_LIMIT_EXCEEDED);
    MutexLock l(&reader->lock_);
    reader->disk_states_[disk_queue->disk_id].DecrementRequestThreadAndCheckDone(reader);
    range->Cancel(reader->status_);
    return;
  }
  ++reader->num_used_buffers_;
  // A client's memory is charged to nobody here: its length counts 0.
  BufferDescriptor* buffer_desc =
      GetBufferDesc(reader, range, buffer, client_buffer ? 0 : buffer_size);

  // Called on every turn and not just the first. If it fails, the read is skipped and the error
  // travels in the descriptor to HandleReadFinished, which frees the buffer.
  buffer_desc->status_ = range->Open();
  if (buffer_desc->status_.ok()) {
    RuntimeProfile::Counter* active = reader->active_read_thread_counter_.load();
    RuntimeProfile::Counter* bitmap = reader->disks_access_bitmap_.load();
    if (active != nullptr) active->Update(1L);
    // The bitmap has 64 bits, and a shift by 64 or more is undefined, so higher disk ids are not
    // recorded.
    if (bitmap != nullptr && disk_queue->disk_id < 64) {
      bitmap->BitOr(1LL << disk_queue->disk_id);
    }
    {
      ScopedTimer<MonotonicStopWatch> read_timer(&read_timer_);
      ScopedTimer<MonotonicStopWatch> reader_timer(reader->read_timer_.load());
      buffer_desc->status_ =
          range->Read(buffer, bytes_to_read, &buffer_desc->len_, &buffer_desc->eosr_);
    }
    // The bytes of this read are already in bytes_read_, so taking them off gives the buffer's
    // start within the range. After the second full read of 8388608 bytes, 16777216 - 8388608 =
    // 8388608.
    buffer_desc->scan_range_offset_ = range->bytes_read_.load() - buffer_desc->len_;
    RuntimeProfile::Counter* bytes_read = reader->bytes_read_counter_.load();
    if (bytes_read != nullptr) bytes_read->Update(buffer_desc->len_);
    total_bytes_read_counter_.Update(buffer_desc->len_);
    if (active != nullptr) active->Update(-1L);
  }
  HandleReadFinished(disk_queue, reader, buffer_desc);
}

void DiskIoMgr::HandleReadFinished(DiskQueue* disk_queue, RequestContext* reader,
                                   BufferDescriptor* buffer) {
  MutexLock l(&reader->lock_);
  RequestContext::PerDiskState& state = reader->disk_states_[disk_queue->disk_id];
  DCHECK(reader->Validate()) << std::endl << reader->DebugString();
  DCHECK_GT(state.num_threads_in_op(), 0);
  DCHECK(buffer->buffer_ != nullptr);

  // The data is of no use to a cancelled context, so the memory is released here and the range is
  // told why it ended.
  if (reader->state_ == RequestContext::Cancelled) {
    state.DecrementRequestThreadAndCheckDone(reader);
    DCHECK(reader->Validate()) << std::endl << reader->DebugString();
    ReleaseBufferMemory(buffer);
    buffer->buffer_ = nullptr;
    buffer->scan_range_->Cancel(reader->status_);
    // The range is cancelled: it recycles the empty descriptor at once.
    buffer->scan_range_->EnqueueBuffer(buffer);
    return;
  }

  DCHECK_EQ(reader->state_, RequestContext::Active);
  if (!buffer->status_.ok()) {
    // The range ends with its error; the context goes on.
    ReleaseBufferMemory(buffer);
    buffer->buffer_ = nullptr;
    buffer->eosr_ = true;
    --state.num_remaining_ranges();
    buffer->scan_range_->Cancel(buffer->status_);
  } else if (buffer->eosr_) {
    // The range is finished as far as the disk is concerned, though its buffers may still wait for
    // the client.
    --state.num_remaining_ranges();
  }

  // Copied out before the buffer is queued: from then on the client can take and return the
  // descriptor, and it may be reset for another read.
  bool eosr = buffer->eosr_;
  ScanRange* range = buffer->scan_range_;
  bool queue_full = range->EnqueueBuffer(buffer);
  if (!eosr) {
    // A range with a full queue is set aside so that a slow client does not tie up buffers without
    // limit; otherwise it is scheduled for its next read.
    if (queue_full) {
      reader->blocked_ranges_.Enqueue(range);
    } else {
      reader->ScheduleScanRange(range);
    }
  }
  state.DecrementRequestThread();
}

// ---- Writing ----

Status DiskIoMgr::AddWriteRange(RequestContext* writer, WriteRange* write_range) {
  // A write range over the limit is a caller's mistake and ends the process rather than returning
  // an error.
  CHECK_LE(write_range->len(), max_buffer_size_);
  MutexLock l(&writer->lock_);
  if (writer->state_ == RequestContext::Cancelled) {
    DCHECK(!writer->status_.ok());
    return writer->status_;
  }
  writer->AddRequestRange(write_range, false);
  return Status::OK;
}

// Writes the whole range in one turn. The outcome, good or bad, goes through HandleWriteFinished,
// so the callback runs once in either case. The mode "rb+" needs an existing file and leaves the
// rest of its contents alone.
void DiskIoMgr::Write(RequestContext* writer, WriteRange* write_range) {
  FILE* file_handle = fopen(write_range->file(), "rb+");
  Status ret_status;
  if (file_handle == nullptr) {
    // Saved before building the message, as later calls may change errno.
    int err = errno;
    std::string description = GetStrErrMsg();
    ret_status = Status(StatusCode::RUNTIME_ERROR,
                        strings::Substitute("fopen($0, \"rb+\") failed with errno=$1 description=$2",
                                            write_range->file_, err, description));
  } else {
    ret_status = WriteRangeHelper(file_handle, write_range);
    // Closing flushes what stdio still buffers, so a write error may first show up here.
    int success = fclose(file_handle);
    if (int fault = WriteFault(WriteStep::CLOSE)) {
      errno = fault;
      success = EOF;
    }
    // An earlier error is kept, since it tells more than the failed close that may follow it.
    if (ret_status.ok() && success != 0) {
      ret_status = Status(StatusCode::RUNTIME_ERROR,
                          strings::Substitute("fclose($0) failed", write_range->file_));
    }
  }
  HandleWriteFinished(writer, write_range, ret_status);
}

Status DiskIoMgr::WriteRangeHelper(FILE* file_handle, WriteRange* write_range) {
  int file_desc = fileno(file_handle);
  // posix_fallocate rejects a length of 0, so an empty range skips it. For others it reserves the
  // space first, so a full disk is reported before any data is written.
  if (write_range->len_ > 0) {
    // A non-zero fault stands in for the error of the real call, which is then skipped. The seek
    // and write steps below work the same way.
    int ret = WriteFault(WriteStep::FALLOCATE);
    if (ret == 0) ret = posix_fallocate(file_desc, write_range->offset_, write_range->len_);
    if (ret != 0) {
      // posix_fallocate returns the error rather than setting errno.
      errno = ret;
      std::string description = GetStrErrMsg();
      return Status(StatusCode::RUNTIME_ERROR,
                    strings::Substitute("posix_fallocate($0, $1, $2) failed for file $3 with "
                                        "returnval=$4 description=$5",
                                        file_desc, write_range->offset_, write_range->len_,
                                        write_range->file_, ret, description));
    }
  }
  int seek_fault = WriteFault(WriteStep::SEEK);
  if (seek_fault != 0) errno = seek_fault;
  if (seek_fault != 0 || fseeko(file_handle, write_range->offset_, SEEK_SET) != 0) {
    int err = errno;
    std::string description = GetStrErrMsg();
    return Status(StatusCode::RUNTIME_ERROR,
                  strings::Substitute("fseek($0, $1, SEEK_SET) failed with errno=$2 "
                                      "description=$3",
                                      write_range->file_, write_range->offset_, err,
                                      description));
  }
  int write_fault = WriteFault(WriteStep::WRITE);
  int64_t bytes_written = 0;
  if (write_fault != 0) {
    errno = write_fault;
  } else {
    bytes_written = fwrite(write_range->data_, 1, write_range->len_, file_handle);
  }
  // fwrite reports an error only by a short count, so anything less than the full length is a
  // failure.
  if (write_fault != 0 || bytes_written < write_range->len_) {
    int err = errno;
    std::string description = GetStrErrMsg();
    return Status(StatusCode::RUNTIME_ERROR,
                  strings::Substitute("fwrite(buffer, 1, $0, $1) failed with errno=$2 "
                                      "description=$3",
                                      write_range->len_, write_range->file_, err,
                                      description));
  }
  return Status::OK;
}

// Drops this thread's count and tells the owner the result. The callback gets the status of the
// write itself, even if the context was cancelled meanwhile. It comes last, and the range is not
// touched after it.
void DiskIoMgr::HandleWriteFinished(RequestContext* writer, WriteRange* write_range,
                                    const Status& write_status) {
  {
    MutexLock l(&writer->lock_);
    DCHECK(writer->Validate()) << std::endl << writer->DebugString();
    RequestContext::PerDiskState& state = writer->disk_states_[write_range->disk_id()];
    if (writer->state_ == RequestContext::Cancelled) {
      state.DecrementRequestThreadAndCheckDone(writer);
    } else {
      state.DecrementRequestThread();
    }
    --state.num_remaining_ranges();
  }
  // No lock held: the callback may call the manager.
  write_range->callback_(write_status);
}

}  // namespace orvex
