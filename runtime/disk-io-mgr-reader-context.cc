// Copyright (c) the Orvex developers.
//
// Request contexts: their queues, cancellation, consistency check and debug
// text, and the cache that recycles them.

#include <sstream>

#include <glog/logging.h>

#include "runtime/disk-io-mgr-internal.h"

namespace orvex {

// Takes the queue's lock while the callers in this file already hold the context's lock through
// ScheduleContext. The order is therefore context first, queue second, and taking them the other
// way round could deadlock.
void DiskIoMgr::DiskQueue::EnqueueContext(RequestContext* context) {
  {
    MutexLock l(&lock);
    // The flag is_on_queue_ is what keeps duplicates out; this walk checks it in debug builds.
    for (RequestContext* c : request_contexts) DCHECK(c != context);
    request_contexts.push_back(context);
  }
  // One entry is work for one thread; waking them all would send the rest
  // back to sleep.
  work_cv.notify_one();
}

void DiskIoMgr::RequestContext::PerDiskState::ScheduleContext(RequestContext* context,
                                                             int disk_id) {
  if (!is_on_queue_.load() && !done_) {
    // Set before the context becomes visible on the queue. A disk thread may dequeue it at once
    // and clear the flag; a store made after the enqueue would overwrite that, and the context
    // would look queued for good and not be scheduled again.
    is_on_queue_.store(true);
    context->parent_->disk_queues_[disk_id]->EnqueueContext(context);
  }
}

void DiskIoMgr::RequestContext::PerDiskState::DecrementRequestThreadAndCheckDone(
    RequestContext* context) {
  // The queue flag must be read before the thread count. IncrementRequestThreadAndDequeue raises
  // the count before clearing the flag, so whoever sees the flag cleared also sees that thread
  // counted. Read the other way round, a thread just arriving could be missed and the disk
  // released under it.
  --num_threads_in_op_;
  // The context's lock is held: no new thread can pick the context up here
  // unless it is on the queue.
  if (!is_on_queue_.load() && num_threads_in_op_.load() == 0 && !done_) {
    context->DecrementDiskRefCount();
    // Makes the release happen once per disk: later calls fail the test above, and ScheduleContext
    // refuses the context until AddRequestRange clears the flag.
    done_ = true;
  }
}

void DiskIoMgr::RequestContext::PerDiskState::Reset() {
  DCHECK(in_flight_ranges_.empty());
  DCHECK(unstarted_scan_ranges_.empty());
  DCHECK(unstarted_write_ranges_.empty());
  // A disk without ranges counts as done, so it is not part of num_disks_with_ranges_ until its
  // first range arrives.
  done_ = true;
  num_remaining_ranges_ = 0;
  is_on_queue_.store(false);
  num_threads_in_op_.store(0);
  next_scan_range_to_start_ = nullptr;
}

// The per-disk blocks hold atomics and cannot be copied or moved, so the vector gets its full size
// here. The context starts Inactive and needs Reset before ranges are added.
DiskIoMgr::RequestContext::RequestContext(DiskIoMgr* parent, int num_disks)
  : parent_(parent), disk_states_(num_disks) {}

// ReturnContext changes nothing but the state, so a recycled context still carries the counters,
// status and connection of its last registration until they are overwritten here. The range queues
// are not cleared but must already be empty.
void DiskIoMgr::RequestContext::Reset(hdfsFS hdfs_connection, MemTracker* tracker) {
  MutexLock l(&lock_);
  DCHECK_EQ(state_, Inactive);
  status_ = Status::OK;
  bytes_read_counter_ = nullptr;
  read_timer_ = nullptr;
  active_read_thread_counter_ = nullptr;
  disks_access_bitmap_ = nullptr;
  state_ = Active;
  hdfs_connection_ = hdfs_connection;
  mem_tracker_ = tracker;
  num_unstarted_ranges_ = 0;
  num_disks_with_ranges_ = 0;
  num_used_buffers_ = 0;
  num_buffers_in_reader_ = 0;
  num_ready_buffers_ = 0;
  total_range_queue_capacity_ = 0;
  num_finished_ranges_ = 0;
  bytes_read_local_ = 0;
  bytes_read_short_circuit_ = 0;
  bytes_read_dn_cache_ = 0;
  initial_queue_capacity_ = DEFAULT_QUEUE_CAPACITY;
  DCHECK(ready_to_start_ranges_.empty());
  DCHECK(blocked_ranges_.empty());
  DCHECK(cached_ranges_.empty());
  for (PerDiskState& state : disk_states_) state.Reset();
}

void DiskIoMgr::RequestContext::AddRequestRange(RequestRange* range,
                                                bool schedule_immediately) {
  PerDiskState& state = disk_states_[range->disk_id()];
  // The first range on an idle disk makes the disk count again. This has to precede scheduling,
  // because ScheduleContext ignores a done disk. Example: two deferred reads for one idle disk
  // raise num_disks_with_ranges_ from 0 to 1 once, while num_remaining_ranges goes to 2.
  if (state.done()) {
    DCHECK_EQ(state.num_remaining_ranges(), 0);
    state.set_done(false);
    ++num_disks_with_ranges_;
  }
  bool schedule_context;
  if (range->request_type() == RequestType::READ) {
    ScanRange* scan_range = static_cast<ScanRange*>(range);
    if (schedule_immediately) {
      // This queues the context itself, even if a range of the disk is waiting for a client.
      ScheduleScanRange(scan_range);
    } else {
      state.unstarted_scan_ranges()->Enqueue(range);
      // Kept equal to the summed sizes of the disks' unstarted scan queues; Validate compares the
      // two.
      ++num_unstarted_ranges_;
    }
    // While a range of this disk waits for a client, the disk threads have
    // nothing to start for the context.
    schedule_context = state.next_scan_range_to_start() == nullptr;
  } else {
    DCHECK(!schedule_immediately);
    // Writes do not raise num_unstarted_ranges_, which covers scan ranges alone.
    state.unstarted_write_ranges()->Enqueue(range);
    schedule_context = true;
  }
  if (schedule_context) state.ScheduleContext(this, range->disk_id());
  // Counting after scheduling is fine because lock_ is held throughout, and Validate, which needs
  // the same lock, cannot see the range queued but uncounted.
  ++state.num_remaining_ranges();
}

void DiskIoMgr::RequestContext::ScheduleScanRange(ScanRange* range) {
  DCHECK_EQ(state_, Active);
  DCHECK(range != nullptr);
  PerDiskState& state = disk_states_[range->disk_id()];
  state.in_flight_ranges()->Enqueue(range);
  state.ScheduleContext(this, range->disk_id());
}

// Works in two phases: under the lock it records the error, empties the queues and reschedules the
// context; after release it runs the write callbacks and wakes waiting clients.
void DiskIoMgr::RequestContext::Cancel(const Status& status) {
  DCHECK(!status.ok());
  std::vector<WriteRange::WriteDoneCallback> write_callbacks;
  {
    MutexLock l(&lock_);
    DCHECK(Validate()) << DebugString();
    // A second cancel changes nothing: the first error stays, and no callback runs twice because
    // the queues were drained the first time.
    if (state_ == Cancelled) return;
    DCHECK(status_.ok());
    status_ = status;
    state_ = Cancelled;

    // Empties one queue. Scan ranges are cancelled on the spot, while for writes just the callback
    // is copied out, to be run without the lock.
    auto cancel_queue = [&](InternalQueue<RequestRange>* queue) {
      RequestRange* range;
      while ((range = queue->Dequeue()) != nullptr) {
        if (range->request_type() == RequestType::READ) {
          static_cast<ScanRange*>(range)->Cancel(status);
        } else {
          write_callbacks.push_back(static_cast<WriteRange*>(range)->callback_);
        }
      }
    };
    for (PerDiskState& state : disk_states_) {
      cancel_queue(state.in_flight_ranges());
      cancel_queue(state.unstarted_scan_ranges());
      cancel_queue(state.unstarted_write_ranges());
    }
    cancel_queue(&ready_to_start_ranges_);
    cancel_queue(&blocked_ranges_);
    cancel_queue(&cached_ranges_);

    // Every disk that still counts the context must visit it once more to
    // let it go.
    for (int i = 0; i < static_cast<int>(disk_states_.size()); ++i) {
      disk_states_[i].ScheduleContext(this, i);
    }
  }
  // Outside the lock: a callback may call back into the manager.
  for (const WriteRange::WriteDoneCallback& callback : write_callbacks) callback(status);
  ready_to_start_ranges_cv_.notify_all();
}

void DiskIoMgr::RequestContext::DecrementDiskRefCount() {
  DCHECK_GT(num_disks_with_ranges_, 0);
  // With two disks in use, the first release goes from 2 to 1 silently and the second reaches 0
  // and signals the waiter.
  if (--num_disks_with_ranges_ == 0) disks_complete_cond_var_.notify_one();
}

// Stops at the first broken rule, logs it and returns false. An Inactive context fails too, so the
// check in Cancel also rejects a context that is not registered.
bool DiskIoMgr::RequestContext::Validate() const {
  if (state_ == Inactive) {
    LOG(WARNING) << "state_ == RequestContext::Inactive";
    return false;
  }
  if (num_used_buffers_.load() < 0) {
    LOG(WARNING) << "num_used_buffers_ < 0: #used=" << num_used_buffers_.load();
    return false;
  }
  if (num_ready_buffers_.load() < 0) {
    LOG(WARNING) << "num_ready_buffers_ < 0: #used=" << num_ready_buffers_.load();
    return false;
  }
  int total_unstarted_ranges = 0;
  for (int i = 0; i < static_cast<int>(disk_states_.size()); ++i) {
    const PerDiskState& state = disk_states_[i];
    // Read before the thread count for the same reason as in DecrementRequestThreadAndCheckDone: a
    // context being dequeued in between shows as queued or as served, not as neither.
    bool on_queue = state.is_on_queue();
    int num_reading_threads = state.num_threads_in_op();
    total_unstarted_ranges += state.unstarted_scan_ranges()->size();
    if (num_reading_threads < 0) {
      LOG(WARNING) << "disk_id=" << i
                   << "state.num_threads_in_read < 0: #threads=" << num_reading_threads;
      return false;
    }
    if (state_ == Cancelled) {
      if (!state.in_flight_ranges()->empty()) {
        LOG(WARNING) << "disk_id=" << i << "Reader cancelled but has in flight ranges.";
        return false;
      }
      if (!state.unstarted_scan_ranges()->empty()) {
        LOG(WARNING) << "disk_id=" << i << "Reader cancelled but has unstarted ranges.";
        return false;
      }
    } else {
      int unstarted = state.unstarted_scan_ranges()->size();
      int in_flight = state.in_flight_ranges()->size();
      // Every range added is counted as remaining, writes included, so the sum may be smaller but
      // not larger. With 3 unstarted and 1 in flight, 4 remaining passes and 3 fails.
      if (unstarted + in_flight > state.num_remaining_ranges()) {
        LOG(WARNING) << "disk_id=" << i
                     << " state.unstarted_ranges.size() + state.in_flight_ranges.size()"
                     << " > state.num_remaining_ranges:"
                     << " #unscheduled=" << unstarted << " #in_flight=" << in_flight
                     << " #remaining=" << state.num_remaining_ranges();
        return false;
      }
      // Such ranges would be stranded, with no thread working on them and no queue entry to bring
      // one.
      if (in_flight > 0 && !on_queue && num_reading_threads == 0) {
        LOG(WARNING) << "disk_id=" << i
                     << " reader has inflight ranges but is not on the disk queue."
                     << " #in_flight_ranges=" << in_flight
                     << " #reading_threads=" << num_reading_threads << " on_queue=" << on_queue;
        return false;
      }
      if (state.done() && num_reading_threads > 0) {
        LOG(WARNING) << "disk_id=" << i
                     << " state set to done but there are still threads working."
                     << " #reading_threads=" << num_reading_threads;
        return false;
      }
    }
    if (state.done() && on_queue) {
      LOG(WARNING) << "disk_id=" << i
                   << " state set to done but the reader is still on the disk queue."
                   << " state.done=true and state.is_on_queue=true";
      return false;
    }
  }
  // Cancel drains the queues without lowering num_unstarted_ranges_, so after it the counter may
  // say 3 while the queues sum to 0. The comparison therefore applies to an Active context alone.
  if (state_ != Cancelled) {
    if (total_unstarted_ranges != num_unstarted_ranges_.load()) {
      LOG(WARNING) << "total_unstarted_ranges=" << total_unstarted_ranges
                   << " sum_in_states=" << num_unstarted_ranges_.load();
      return false;
    }
  } else {
    if (!ready_to_start_ranges_.empty()) {
      LOG(WARNING) << "Reader cancelled but has ready to start ranges.";
      return false;
    }
    if (!blocked_ranges_.empty()) {
      LOG(WARNING) << "Reader cancelled but has blocked ranges.";
      return false;
    }
  }
  return true;
}

std::string DiskIoMgr::RequestContext::DebugString() const {
  std::stringstream ss;
  ss << std::endl << "  RequestContext: " << static_cast<const void*>(this) << " (state=";
  if (state_ == Inactive) ss << "Inactive";
  if (state_ == Cancelled) ss << "Cancelled";
  if (state_ == Active) ss << "Active";
  // An Inactive context prints just its address and state, as the remaining values would be
  // leftovers of an earlier registration.
  if (state_ != Inactive) {
    ss << " status_=" << (status_.ok() ? "OK" : status_.GetErrorMsg())
       << " #ready_buffers=" << num_ready_buffers_.load()
       << " #used_buffers=" << num_used_buffers_.load()
       << " #num_buffers_in_reader=" << num_buffers_in_reader_.load()
       << " #finished_scan_ranges=" << num_finished_ranges_.load()
       << " #disk_with_ranges=" << num_disks_with_ranges_
       << " #disks=" << disk_states_.size();
    for (size_t i = 0; i < disk_states_.size(); ++i) {
      const PerDiskState& state = disk_states_[i];
      ss << std::endl
         << "   " << i << ": "
         << "is_on_queue=" << state.is_on_queue() << " done=" << state.done()
         << " #num_remaining_scan_ranges=" << state.num_remaining_ranges()
         << " #in_flight_ranges=" << state.in_flight_ranges()->size()
         << " #unstarted_scan_ranges=" << state.unstarted_scan_ranges()->size()
         << " #unstarted_write_ranges=" << state.unstarted_write_ranges()->size()
         << " #reading_threads=" << state.num_threads_in_op();
    }
  }
  ss << ")";
  return ss.str();
}

DiskIoMgr::RequestContextCache::~RequestContextCache() {
  MutexLock l(&lock_);
  // all_contexts_ owns the contexts, including those still handed out; inactive_contexts_ merely
  // repeats some of the pointers and must not be deleted from as well.
  for (RequestContext* context : all_contexts_) delete context;
}

// The context comes back Inactive, and the caller must Reset it. A new one joins all_contexts_
// alone and enters the free list when it is first returned.
DiskIoMgr::RequestContext* DiskIoMgr::RequestContextCache::GetNewContext() {
  MutexLock l(&lock_);
  if (!inactive_contexts_.empty()) {
    RequestContext* context = inactive_contexts_.front();
    inactive_contexts_.pop_front();
    return context;
  }
  RequestContext* context = new RequestContext(io_mgr_, io_mgr_->num_disks());
  all_contexts_.push_back(context);
  return context;
}

void DiskIoMgr::RequestContextCache::ReturnContext(RequestContext* context) {
  // Returning a context twice would list it twice and hand it to two clients.
  DCHECK(context->state_ != RequestContext::Inactive);
  // Done before the context is listed, because GetNewContext may hand it out as soon as the
  // cache's lock is free.
  context->state_ = RequestContext::Inactive;
  MutexLock l(&lock_);
  inactive_contexts_.push_back(context);
}

bool DiskIoMgr::RequestContextCache::ValidateAllInactive() {
  std::vector<RequestContext*> contexts;
  size_t num_inactive;
  {
    // The pointers are copied so that the cache's lock is released before a context's lock is
    // taken; ReturnContext nests them the opposite way.
    MutexLock l(&lock_);
    contexts.assign(all_contexts_.begin(), all_contexts_.end());
    num_inactive = inactive_contexts_.size();
  }
  for (RequestContext* context : contexts) {
    MutexLock l(&context->lock_);
    if (context->state_ != RequestContext::Inactive) return false;
  }
  DCHECK_EQ(num_inactive, contexts.size());
  return num_inactive == contexts.size();
}

std::string DiskIoMgr::RequestContextCache::DebugString() {
  std::vector<RequestContext*> contexts;
  {
    MutexLock l(&lock_);
    contexts.assign(all_contexts_.begin(), all_contexts_.end());
  }
  // Contexts live as long as the cache, so the pointers stay good.
  std::stringstream ss;
  for (RequestContext* context : contexts) {
    MutexLock l(&context->lock_);
    ss << context->DebugString() << std::endl;
  }
  return ss.str();
}

}  // namespace orvex
