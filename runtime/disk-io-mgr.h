// Copyright (c) the Orvex developers.
//
// The disk I/O manager: every byte a scan reads and every block a spill
// writes goes through it. Each disk has a queue of the request contexts
// that have work on it and a fixed set of threads that serve those contexts
// in turn, one range (one buffer of a scan range, or one write) per turn.
//
// A client registers a RequestContext, hands it ScanRanges (AddScanRanges)
// or WriteRanges (AddWriteRange), takes ranges to consume (GetNextRange) and
// pulls their data in BufferDescriptors (ScanRange::GetNext), each given back
// with Return(). Buffers come from a pool of power-of-two size classes
// between min_buffer_size and read_size; their memory is charged to the
// process tracker while it exists and to the reading context's tracker (or a
// row batch's, SetMemTracker) while a client holds it.
//
// Lock order: a context's lock, then a scan range's lock, then that range's
// file lock, then the free-buffer lock; a context's lock, then a disk
// queue's lock; a context's lock, then the context cache's lock. No lock is
// held across disk I/O.

#ifndef ORVEX_RUNTIME_DISK_IO_MGR_H
#define ORVEX_RUNTIME_DISK_IO_MGR_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/mutex.h"
#include "common/status.h"
#include "platform/hdfs/hdfs.h"
#include "util/internal-queue.h"
#include "util/object-pool.h"
#include "util/runtime-profile.h"
#include "util/thread.h"

namespace orvex {

class MemTracker;

class DiskIoMgr {
 public:
  class RequestContext;
  class RequestContextCache;
  class ScanRange;
  struct DiskQueue;

  // One I/O buffer handed to a client: up to buffer_len() bytes of memory of
  // which len() hold the data of its scan range, starting at
  // scan_range_offset() within the range.
  class BufferDescriptor {
   public:
    ScanRange* scan_range() { return scan_range_; }
    uint8_t* buffer() { return buffer_; }
    int64_t buffer_len() const { return buffer_len_; }
    int64_t len() const { return len_; }
    bool eosr() const { return eosr_; }
    int64_t scan_range_offset() const { return scan_range_offset_; }

    // Moves the charge for the buffer's memory to 'tracker' (null: drops
    // it). Buffers of cached reads are memory of the HDFS client and are
    // charged to nobody.
    void SetMemTracker(MemTracker* tracker);

    // Gives the buffer back; exactly once per buffer received.
    void Return();

   private:
    friend class DiskIoMgr;
    friend class ScanRange;
    friend class RequestContext;

    explicit BufferDescriptor(DiskIoMgr* io_mgr);

    void Reset(RequestContext* reader, ScanRange* range, uint8_t* buffer, int64_t buffer_len);

    DiskIoMgr* const io_mgr_;
    RequestContext* reader_ = nullptr;
    // Charged with buffer_len_ bytes while the descriptor holds a buffer.
    MemTracker* mem_tracker_ = nullptr;
    ScanRange* scan_range_ = nullptr;
    uint8_t* buffer_ = nullptr;
    int64_t buffer_len_ = 0;
    int64_t len_ = 0;
    bool eosr_ = false;
    // Not OK: the buffer carries this error instead of data.
    Status status_;
    int64_t scan_range_offset_ = 0;
    // On the manager's free list (guarded by its free_buffers_lock_).
    bool in_free_list_ = false;
  };

  struct RequestType {
    enum type { READ = 0, WRITE = 1 };
  };

  // The common base of scan and write ranges; a range stands in at most one
  // queue of its context at a time.
  class RequestRange : public InternalQueue<RequestRange>::Node {
   public:
    const char* file() const { return file_.c_str(); }
    int64_t offset() const { return offset_; }
    int64_t len() const { return len_; }
    int disk_id() const { return disk_id_; }
    RequestType::type request_type() const { return request_type_; }

   protected:
    std::string file_;
    int64_t offset_ = -1;
    int64_t len_ = -1;
    int disk_id_ = -1;
    RequestType::type request_type_ = RequestType::READ;
  };

  // A contiguous run of bytes of one file, read one buffer at a time by the
  // disk threads into a bounded queue that its one client drains with
  // GetNext. A range object serves one read: clients make a new one for each.
  class ScanRange : public RequestRange {
   public:
    // Queue capacities between which the read-ahead of a range adapts.
    static constexpr int MIN_QUEUE_CAPACITY = 2;
    static constexpr int MAX_QUEUE_CAPACITY = 128;

    // 'capacity' <= 0 takes the context's initial capacity when added.
    explicit ScanRange(int capacity = -1);
    // The file must be closed and no cached buffer held.
    ~ScanRange() override;

    // Sets what to read. No buffer may be queued.
    void Reset(const std::string& file, int64_t len, int64_t offset, int disk_id,
               bool try_cache, void* meta_data = nullptr);

    void* meta_data() const { return meta_data_; }
    bool try_cache() const { return try_cache_; }

    // Reads into the client's own memory instead of the manager's buffers:
    // the disk threads fill 'buffer' (at least len() bytes) from its start,
    // at most 'read_size' bytes a turn (0 or more than the largest buffer:
    // the largest buffer), and hand each piece over as a buffer that points
    // into 'buffer', is charged to no tracker and, when returned, only
    // recycles its descriptor. No memory is taken for such a range, so its
    // reads never wait for memory. Call after Reset, before adding the range;
    // the memory must stay until the range's last buffer is returned or the
    // range is cancelled and no disk thread holds it.
    void SetClientBuffer(uint8_t* buffer, int64_t buffer_len, int64_t read_size = 0);
    bool has_client_buffer() const { return client_buffer_ != nullptr; }

    // A disk thread reads each of its turns of a client-buffer range in
    // pieces of at most 'piece_len' bytes and calls 'fn' with each piece as
    // soon as it is read, while the bytes are still in that thread's cache
    // (a checksum costs least there, and the client is not woken for every
    // piece). Calls follow the order of the range, never overlap, all come
    // before the turn's buffer is handed over, and none begins once Cancel
    // has returned. Set after SetClientBuffer, before adding the range;
    // Reset clears it.
    typedef std::function<void(const uint8_t* piece, int64_t len)> PieceReadFn;
    void SetPieceReadFn(int64_t piece_len, PieceReadFn fn);

    // The next buffer of the range, waiting until one is ready. After the
    // buffer with eosr() set, OK with a null buffer. An error ends the range.
    Status GetNext(BufferDescriptor** buffer);

    // Abandons the range with 'status' (an error); a waiting GetNext
    // returns it. A second call changes nothing.
    void Cancel(const Status& status);

    // Reads the queue as it stands, without its lock: also used in fatal
    // checks made while the lock is held.
    std::string DebugString() const NO_THREAD_SAFETY_ANALYSIS;

   private:
    friend class DiskIoMgr;
    friend class RequestContext;
    friend class DiskIoMgrTestPeer;

    void InitInternal(DiskIoMgr* io_mgr, RequestContext* reader);
    // Queues a buffer read for the range; true when the queue is now full.
    bool EnqueueBuffer(BufferDescriptor* buffer);
    // Gives back the queued buffers of a cancelled range.
    void CleanupQueuedBuffers();
    bool Validate() REQUIRES(lock_);

    // The file operations, under file_lock_.
    Status Open();
    void Close();
    // Reads at most 'bytes_to_read' bytes (never past the range) into
    // 'buffer'.
    Status Read(uint8_t* buffer, int64_t bytes_to_read, int64_t* bytes_read, bool* eosr);
    // Serves the whole range from the HDFS cache without a copy when it can;
    // the caller holds the context's lock.
    Status ReadFromCache(bool* read_succeeded);
    bool has_cached_buffer();
    // Frees a cached buffer that was not used. Needs file_lock_.
    void FreeCachedBufferLocked() REQUIRES(file_lock_);

    void* meta_data_ = nullptr;
    bool try_cache_ = false;
    // Set by SetClientBuffer: the disk threads read into this memory.
    uint8_t* client_buffer_ = nullptr;
    int64_t client_buffer_len_ = 0;
    int64_t client_read_size_ = 0;
    // Called under file_lock_ after each piece of a client-buffer read.
    PieceReadFn on_piece_read_;
    int64_t piece_len_ = 0;
    DiskIoMgr* io_mgr_ = nullptr;
    RequestContext* reader_ = nullptr;

    // Guards the queue, its capacity, the end flags and status_.
    mutable Mutex lock_;
    // Guards the file handles, the cached buffer and the reads.
    Mutex file_lock_;

    // The open file: HDFS when the context has a connection, else local.
    hdfsFile hdfs_file_ GUARDED_BY(file_lock_) = nullptr;
    FILE* local_file_ GUARDED_BY(file_lock_) = nullptr;
    struct hadoopRzBuffer* cached_buffer_ GUARDED_BY(file_lock_) = nullptr;
    // cached_buffer_ is set: changed with it under file_lock_, read without.
    std::atomic<bool> cached_buffer_held_{false};

    // Bytes of the range read so far; written by the one thread reading.
    std::atomic<int64_t> bytes_read_{0};

    Status status_ GUARDED_BY(lock_);
    bool eosr_queued_ GUARDED_BY(lock_) = false;
    bool eosr_returned_ GUARDED_BY(lock_) = false;
    // The queue is full (or the range was put aside for lack of memory); the
    // range then stands in its context's blocked list and is not read.
    bool blocked_on_queue_ GUARDED_BY(lock_) = false;
    std::condition_variable ready_buffers_cv_;
    std::vector<BufferDescriptor*> ready_buffers_ GUARDED_BY(lock_);
    // Index of the front of ready_buffers_ (taken buffers are not erased one
    // by one, so a steady range allocates nothing).
    size_t ready_buffers_head_ GUARDED_BY(lock_) = 0;
    int ready_buffers_capacity_ GUARDED_BY(lock_);
    // Set under lock_ and file_lock_; read without them.
    std::atomic<bool> is_cancelled_{false};

    int num_ready_buffers() const REQUIRES(lock_) {
      return static_cast<int>(ready_buffers_.size() - ready_buffers_head_);
    }
  };

  // A block of client memory to write at an offset of an existing local
  // file; the callback gets the result (or the cancellation status) once
  // per accepted AddWriteRange.
  class WriteRange : public RequestRange {
   public:
    typedef std::function<void(const Status&)> WriteDoneCallback;

    WriteRange(const std::string& file, int64_t file_offset, int disk_id,
               WriteDoneCallback callback);

    // The bytes stay the client's and must not change until the callback.
    void SetData(const uint8_t* buffer, int64_t len);

    const uint8_t* data() const { return data_; }

   private:
    friend class DiskIoMgr;
    friend class RequestContext;

    const uint8_t* data_ = nullptr;
    WriteDoneCallback callback_;
  };

  // The capacity of a context's first scan ranges.
  static constexpr int DEFAULT_QUEUE_CAPACITY = 2;
  // Below this spare capacity of a reader's tracker, ranges with data
  // waiting for their client are not read further.
  static constexpr int64_t LOW_MEMORY = 64L * 1024 * 1024;

  // From the flags num_disks, num_threads_per_disk, read_size and
  // min_buffer_size.
  DiskIoMgr();
  // num_disks 0: the machine's disks; threads_per_disk 0: 1 per rotational
  // disk, 8 per other disk. Values that cannot work (a buffer size of 0 or
  // less, negative counts) make Init fail.
  DiskIoMgr(int num_disks, int threads_per_disk, int min_buffer_size, int max_buffer_size);
  // Clients must have unregistered their contexts and returned their
  // buffers.
  ~DiskIoMgr();

  DiskIoMgr(const DiskIoMgr&) = delete;
  DiskIoMgr& operator=(const DiskIoMgr&) = delete;

  // Starts the disk threads. Fails, starting nothing, for a bad
  // configuration or when cached reads cannot be set up.
  Status Init(MemTracker* process_mem_tracker);

  // Registers a client. 'hdfs' null: its ranges are local files.
  // 'reader_mem_tracker' null: buffers are charged to the process tracker
  // only and no limit of the client's is tested.
  Status RegisterContext(hdfsFS hdfs, RequestContext** request_context,
                         MemTracker* reader_mem_tracker);

  // Cancels the context, waits for the disk threads to let it go and takes
  // it back. Every buffer must have been returned.
  void UnregisterContext(RequestContext* context);

  // Cancels with CANCELLED (a second cancel keeps the first status); with
  // 'wait_for_disks_completion', returns once no disk thread works for it.
  void CancelContext(RequestContext* context, bool wait_for_disks_completion = false);

  Status context_status(RequestContext* context) const;

  // Profile counters of a context; null counters are not updated.
  void set_read_timer(RequestContext* r, RuntimeProfile::Counter* c);
  void set_bytes_read_counter(RequestContext* r, RuntimeProfile::Counter* c);
  void set_active_read_thread_counter(RequestContext* r, RuntimeProfile::Counter* c);
  void set_disks_access_bitmap(RequestContext* r, RuntimeProfile::Counter* c);

  // Buffers read and queued for the context, not yet taken.
  int queue_size(RequestContext* reader) const;
  int num_unstarted_ranges(RequestContext* reader) const;
  int64_t bytes_read_local(RequestContext* reader) const;
  int64_t bytes_read_short_circuit(RequestContext* reader) const;
  int64_t bytes_read_dn_cache(RequestContext* reader) const;
  int64_t GetReadThroughput();

  int num_disks() const { return static_cast<int>(disk_queues_.size()); }
  int max_read_buffer_size() const { return max_buffer_size_; }

  // Adds scan ranges. Not 'schedule_immediately': they wait until a client
  // asks for them with GetNextRange. 'schedule_immediately': the disk
  // threads read them at once and the caller takes their buffers itself.
  Status AddScanRanges(RequestContext* reader, const std::vector<ScanRange*>& ranges,
                       bool schedule_immediately = false);

  // The next range to consume, waiting until a disk offers one; null when
  // every range has been handed out.
  Status GetNextRange(RequestContext* reader, ScanRange** range);

  // Reads a whole range of at most max_read_buffer_size() bytes into one
  // buffer, waiting for it.
  Status Read(RequestContext* reader, ScanRange* range, BufferDescriptor** buffer);

  // Queues a write; the callback runs in a disk thread with no lock held.
  // On a cancelled context returns its status and never calls back.
  Status AddWriteRange(RequestContext* writer, WriteRange* write_range);

  // Frees every buffer on the free lists.
  void GcIoBuffers();

  std::string DebugString();

  // Buffers that exist (in use or free), and handed to clients.
  int num_allocated_buffers() const { return num_allocated_buffers_.load(); }
  int num_buffers_in_readers() const { return num_buffers_in_readers_.load(); }
  // Buffers ever allocated: stays still once a steady scan is warm.
  int64_t num_buffer_allocations() const { return num_buffer_allocations_.load(); }

  // Makes every later buffer allocation fail, as an exhausted allocator
  // does.
  void set_fail_buffer_allocations_for_testing(bool fail) { fail_allocations_ = fail; }

  // Makes one file operation of every later write fail with 'error' as the
  // system call would (a full disk: ENOSPC from the space reservation), for
  // the branches a healthy disk never takes. NONE: writes as they are.
  enum class WriteStep { NONE, FALLOCATE, SEEK, WRITE, CLOSE };
  void set_write_fault_for_testing(WriteStep step, int error) {
    write_fault_error_ = error;
    write_fault_step_ = step;
  }

 private:
  friend class BufferDescriptor;
  friend class ScanRange;
  friend class RequestContext;
  friend class RequestContextCache;
  friend class DiskIoMgrTestPeer;

  void CheckSse42Support();

  // Buffer pool.
  int free_buffers_idx(int64_t buffer_size) const;
  // A buffer of at least *buffer_size bytes (set to the real size), or null
  // when the allocator has none.
  uint8_t* GetFreeBuffer(int64_t* buffer_size);
  void ReturnFreeBuffer(uint8_t* buffer, int64_t buffer_size);
  void ReturnFreeBuffer(BufferDescriptor* desc);
  // Lets go of a descriptor's memory: a pool buffer goes back to the pool,
  // a client's buffer stays the client's.
  void ReleaseBufferMemory(BufferDescriptor* desc);
  BufferDescriptor* GetBufferDesc(RequestContext* reader, ScanRange* range, uint8_t* buffer,
                                  int64_t buffer_size);
  void ReturnBufferDesc(BufferDescriptor* desc);
  void ReturnBuffer(BufferDescriptor* buffer_desc);

  // Disk threads.
  void WorkLoop(DiskQueue* queue);
  // Waits for work unless 'wait' is false; false at shutdown or, without
  // waiting, when the queue is empty.
  bool GetNextRequestRange(DiskQueue* disk_queue, RequestRange** range,
                           RequestContext** request_context, bool wait = true);
  // Init without the disk threads: tests then serve the queues themselves.
  Status Init(MemTracker* process_mem_tracker, bool start_threads);
  void ReadRange(DiskQueue* disk_queue, RequestContext* reader, ScanRange* range);
  void HandleReadFinished(DiskQueue* disk_queue, RequestContext* reader,
                          BufferDescriptor* buffer);
  void Write(RequestContext* writer, WriteRange* write_range);
  Status WriteRangeHelper(FILE* file_handle, WriteRange* write_range);
  void HandleWriteFinished(RequestContext* writer, WriteRange* write_range,
                           const Status& write_status);

  Status ValidateScanRange(ScanRange* range);

  ObjectPool pool_;
  MemTracker* process_mem_tracker_ = nullptr;
  int num_threads_per_disk_;
  int max_buffer_size_;
  int min_buffer_size_;
  // Not OK when the configuration cannot work; Init returns it.
  Status config_status_;
  ThreadGroup disk_thread_group_;
  struct hadoopRzOptions* cached_read_options_ = nullptr;
  // Read by the disk threads under their queue's lock.
  std::atomic<bool> shut_down_{false};
  RuntimeProfile::Counter total_bytes_read_counter_;
  RuntimeProfile::Counter read_timer_;
  std::unique_ptr<RequestContextCache> request_context_cache_;

  // Size classes: the length of free_buffers_.
  int num_buffer_classes_ = 0;
  Mutex free_buffers_lock_;
  // Entry i holds free buffers of exactly min_buffer_size_ * 2^i bytes.
  std::vector<std::vector<uint8_t*>> free_buffers_ GUARDED_BY(free_buffers_lock_);
  std::vector<BufferDescriptor*> free_buffer_descs_ GUARDED_BY(free_buffers_lock_);

  std::atomic<int> num_allocated_buffers_{0};
  std::atomic<int> num_buffers_in_readers_{0};
  std::atomic<int64_t> num_buffer_allocations_{0};
  std::atomic<bool> fail_allocations_{false};
  std::atomic<WriteStep> write_fault_step_{WriteStep::NONE};
  std::atomic<int> write_fault_error_{0};
  // The injected failure of 'step', or 0.
  int WriteFault(WriteStep step) const {
    return write_fault_step_.load() == step ? write_fault_error_.load() : 0;
  }

  // One per disk, indexed by disk id; empty entries until Init.
  std::vector<DiskQueue*> disk_queues_;
};

}  // namespace orvex

#endif
