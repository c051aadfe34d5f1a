// Copyright (c) the Orvex developers.
//
// The I/O manager's own structures: request contexts with their per-disk
// bookkeeping, the cache that recycles contexts, and the disk queues. Only
// the manager's sources include this.

#ifndef ORVEX_RUNTIME_DISK_IO_MGR_INTERNAL_H
#define ORVEX_RUNTIME_DISK_IO_MGR_INTERNAL_H

#include <atomic>
#include <condition_variable>
#include <list>
#include <string>
#include <vector>

#include "common/mutex.h"
#include "common/status.h"
#include "runtime/disk-io-mgr.h"

namespace orvex {

class MemTracker;

// One disk: the contexts with work on it, in the order they are served.
struct DiskIoMgr::DiskQueue {
  explicit DiskQueue(int id) : disk_id(id) {}

  // Appends 'context' and wakes the disk's threads. Called only through
  // PerDiskState::ScheduleContext.
  void EnqueueContext(RequestContext* context);

  const int disk_id;
  Mutex lock;
  std::condition_variable work_cv;
  std::list<RequestContext*> request_contexts GUARDED_BY(lock);
};

// One client's registration: its ranges in queues by the stage they have
// reached, one block of bookkeeping per disk, buffer counts and its first
// error. Clients hold it as an opaque handle.
class DiskIoMgr::RequestContext {
 public:
  enum State { Active, Cancelled, Inactive };

  // What one disk knows of the context. Changed under the context's lock,
  // except is_on_queue_ and num_threads_in_op_, which a disk thread also
  // changes under its queue's lock.
  class PerDiskState {
   public:
    PerDiskState() { Reset(); }

    bool done() const { return done_; }
    void set_done(bool b) { done_ = b; }

    bool is_on_queue() const { return is_on_queue_.load(); }
    int num_threads_in_op() const { return num_threads_in_op_.load(); }

    int& num_remaining_ranges() { return num_remaining_ranges_; }
    int num_remaining_ranges() const { return num_remaining_ranges_; }

    InternalQueue<RequestRange>* unstarted_scan_ranges() { return &unstarted_scan_ranges_; }
    InternalQueue<RequestRange>* in_flight_ranges() { return &in_flight_ranges_; }
    InternalQueue<RequestRange>* unstarted_write_ranges() { return &unstarted_write_ranges_; }
    const InternalQueue<RequestRange>* unstarted_scan_ranges() const {
      return &unstarted_scan_ranges_;
    }
    const InternalQueue<RequestRange>* in_flight_ranges() const { return &in_flight_ranges_; }
    const InternalQueue<RequestRange>* unstarted_write_ranges() const {
      return &unstarted_write_ranges_;
    }

    ScanRange* next_scan_range_to_start() { return next_scan_range_to_start_; }
    void set_next_scan_range_to_start(ScanRange* range) { next_scan_range_to_start_ = range; }

    // Puts the context on the disk's queue unless it is there or done here.
    void ScheduleContext(RequestContext* context, int disk_id);

    // A disk thread takes the context off the queue (under the queue's lock):
    // counted as working first, so that the context is always either queued
    // or being served.
    void IncrementRequestThreadAndDequeue() {
      ++num_threads_in_op_;
      is_on_queue_.store(false);
    }

    void DecrementRequestThread() { --num_threads_in_op_; }

    // The thread leaves a cancelled context; the last one out of a context
    // that is off the queue releases the disk.
    void DecrementRequestThreadAndCheckDone(RequestContext* context) REQUIRES(context->lock_);

    void Reset();

   private:
    bool done_;
    std::atomic<bool> is_on_queue_;
    int num_remaining_ranges_;
    InternalQueue<RequestRange> unstarted_scan_ranges_;
    InternalQueue<RequestRange> in_flight_ranges_;
    ScanRange* next_scan_range_to_start_;
    std::atomic<int> num_threads_in_op_;
    InternalQueue<RequestRange> unstarted_write_ranges_;
  };

  RequestContext(DiskIoMgr* parent, int num_disks);

  // Prepares an Inactive context for a registration.
  void Reset(hdfsFS hdfs_connection, MemTracker* tracker);

  // Hands a range to its disk.
  void AddRequestRange(RequestRange* range, bool schedule_immediately) REQUIRES(lock_);
  // Makes a scan range readable now.
  void ScheduleScanRange(ScanRange* range) REQUIRES(lock_);
  // Cancels the context and every range it holds; calls the write callbacks
  // after letting go of the lock.
  void Cancel(const Status& status) EXCLUDES(lock_);
  // One disk lets the context go.
  void DecrementDiskRefCount() REQUIRES(lock_);

  int initial_scan_range_queue_capacity() const { return initial_queue_capacity_.load(); }

  bool Validate() const REQUIRES(lock_);
  std::string DebugString() const REQUIRES(lock_);

  // Under lock_, or for a state machine the caller knows.
  State state() const REQUIRES(lock_) { return state_; }

 private:
  friend class DiskIoMgr;
  friend class ScanRange;
  friend class RequestContextCache;
  friend class DiskIoMgrTestPeer;

  DiskIoMgr* const parent_;
  hdfsFS hdfs_connection_ = nullptr;
  MemTracker* mem_tracker_ = nullptr;

  std::atomic<RuntimeProfile::Counter*> bytes_read_counter_{nullptr};
  std::atomic<RuntimeProfile::Counter*> read_timer_{nullptr};
  std::atomic<RuntimeProfile::Counter*> active_read_thread_counter_{nullptr};
  std::atomic<RuntimeProfile::Counter*> disks_access_bitmap_{nullptr};

  std::atomic<int64_t> bytes_read_local_{0};
  std::atomic<int64_t> bytes_read_short_circuit_{0};
  std::atomic<int64_t> bytes_read_dn_cache_{0};

  std::atomic<int> num_buffers_in_reader_{0};
  std::atomic<int> num_finished_ranges_{0};
  std::atomic<int> num_unstarted_ranges_{0};
  std::atomic<int> num_used_buffers_{0};
  std::atomic<int> num_ready_buffers_{0};
  std::atomic<int> total_range_queue_capacity_{0};
  std::atomic<int> initial_queue_capacity_{DEFAULT_QUEUE_CAPACITY};

  mutable Mutex lock_;
  State state_ GUARDED_BY(lock_) = Inactive;
  Status status_ GUARDED_BY(lock_);
  int num_disks_with_ranges_ GUARDED_BY(lock_) = 0;

  InternalQueue<RequestRange> cached_ranges_;
  InternalQueue<RequestRange> ready_to_start_ranges_;
  std::condition_variable ready_to_start_ranges_cv_;
  InternalQueue<RequestRange> blocked_ranges_;
  std::condition_variable disks_complete_cond_var_;

  std::vector<PerDiskState> disk_states_;
};

// Recycles contexts: a context returned is handed out again, oldest first,
// so registering allocates nothing after a context's first use.
class DiskIoMgr::RequestContextCache {
 public:
  explicit RequestContextCache(DiskIoMgr* io_mgr) : io_mgr_(io_mgr) {}
  ~RequestContextCache();

  // An Inactive context.
  RequestContext* GetNewContext();

  // Takes a context back; the caller holds the context's lock.
  void ReturnContext(RequestContext* context) REQUIRES(context->lock_);

  // Every context is Inactive and free for reuse.
  bool ValidateAllInactive();

  // Each context's debug text. The contexts are collected under the cache's
  // lock and printed after it is released, since a context's lock comes
  // before the cache's.
  std::string DebugString();

 private:
  friend class DiskIoMgrTestPeer;

  DiskIoMgr* const io_mgr_;
  Mutex lock_;
  std::list<RequestContext*> all_contexts_ GUARDED_BY(lock_);
  std::list<RequestContext*> inactive_contexts_ GUARDED_BY(lock_);
};

}  // namespace orvex

#endif
