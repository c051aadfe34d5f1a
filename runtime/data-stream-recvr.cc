// Copyright (c) the Orvex developers.

#include "runtime/data-stream-recvr.h"

#include <algorithm>
#include <condition_variable>
#include <list>
#include <utility>

#include <glog/logging.h>

#include "generated/Results_types.h"
#include "gutil/strings/substitute.h"
#include "runtime/mem-tracker.h"
#include "runtime/row-batch.h"
#include "runtime/sorted-run-merger.h"
#include "runtime/tuple-row-compare.h"
#include "util/debug-util.h"
#include "util/periodic-counter-updater.h"
#include "util/time.h"

namespace orvex {

// What the receiver knows of one sender id.
struct SenderState {
  // The sequence number its next call must carry.
  int64_t next_sequence = 0;
  // A call of 'in_flight_sequence' is being applied (waiting for space).
  bool in_flight = false;
  int64_t in_flight_sequence = -1;
  // The outcome of the last numbered call applied, for a retry that raced
  // it or that repeats a refused call.
  int64_t last_sequence = -1;
  Status last_outcome;
  bool ended = false;
};

class DataStreamRecvr::SenderQueue {
 public:
  SenderQueue(DataStreamRecvr* recvr, int num_senders)
    : recvr_(recvr), num_remaining_senders_(num_senders), senders_(num_senders) {}

  // One call of the sender in 'slot' of this queue.
  Status Receive(int slot, int sender_id, const TRowBatch* row_batch, bool eos,
                 int64_t sequence);

  // The next batch, or null at the end of the stream; CANCELLED once
  // cancelled. Frees the batch handed out before. Waits until
  // 'rows_wanted' rows are queued while senders remain (see
  // DataStreamRecvr::GetBatch).
  Status GetBatch(RowBatch** next_batch, int64_t rows_wanted = 1);

  void Cancel();

  // Frees every batch. The queue must be cancelled first, so that no batch
  // arrives afterwards.
  void Close();

  // Consumer thread only.
  RowBatch* current_batch() const { return current_batch_.get(); }

 private:
  // Queues 'row_batch', waiting for space; OK without queueing once
  // cancelled. The batch is rebuilt with the lock let go, its bytes already
  // counted as queued.
  Status AddBatchLocked(UniqueLock* l, const TRowBatch& row_batch) REQUIRES(lock_);
  // No batch queued or being rebuilt.
  bool EmptyLocked() const REQUIRES(lock_) { return batch_queue_.empty() && num_pending_ == 0; }
  // Records the end of the sender in 'slot'; true when no sender is left.
  bool EndSenderLocked(int slot) REQUIRES(lock_);
  // Whether the consumer's wait is over: cancelled; the stream has ended
  // with nothing left to hand out; or a batch is queued and the consumer
  // has the rows it waits for, no sender is left, or a sender waits for
  // the space that taking a batch frees.
  bool ConsumerReadyLocked() const REQUIRES(lock_) {
    if (cancelled_) return true;
    if (batch_queue_.empty()) return num_remaining_senders_ == 0 && num_pending_ == 0;
    return queued_rows_ >= rows_wanted_ || num_remaining_senders_ == 0 || num_blocked_ > 0;
  }

  DataStreamRecvr* const recvr_;
  Mutex lock_;
  bool cancelled_ GUARDED_BY(lock_) = false;
  int num_remaining_senders_ GUARDED_BY(lock_);
  // A batch was queued, the last sender ended, or the queue was cancelled.
  std::condition_variable batch_arrived_cv_;
  // A batch was taken, or the queue was cancelled.
  std::condition_variable space_freed_cv_;
  // A numbered call finished.
  std::condition_variable call_done_cv_;
  // Batches being rebuilt outside the lock; Close waits for them, since
  // they charge the receiver's tracker.
  int num_pending_ GUARDED_BY(lock_) = 0;
  // Calls waiting for space. Close waits for them too: on their way out they
  // update timers of the profile, which goes with the fragment instance once
  // the receiver is closed (an RPC thread may still hold the receiver).
  int num_waiting_ GUARDED_BY(lock_) = 0;
  std::condition_variable pending_done_cv_;
  // Serialised size and batch; owned.
  std::list<std::pair<int64_t, RowBatch*>> batch_queue_ GUARDED_BY(lock_);
  // Rows of the batches in batch_queue_.
  int64_t queued_rows_ GUARDED_BY(lock_) = 0;
  // The rows the consumer's current (or last) wait is for.
  int64_t rows_wanted_ GUARDED_BY(lock_) = 1;
  // Calls waiting on space_freed_cv_ for the budget.
  int num_blocked_ GUARDED_BY(lock_) = 0;
  // When the first batch was queued (for the consumer's first wait), 0
  // until then.
  int64_t first_batch_queued_ns_ GUARDED_BY(lock_) = 0;
  // Written by the consumer thread only (under lock_ but read without it by
  // TransferAllResources on the same thread).
  std::unique_ptr<RowBatch> current_batch_;
  bool first_batch_taken_ GUARDED_BY(lock_) = false;
  std::vector<SenderState> senders_ GUARDED_BY(lock_);
};

Status DataStreamRecvr::SenderQueue::Receive(int slot, int sender_id, const TRowBatch* row_batch,
                                             bool eos, int64_t sequence) {
  UniqueLock l(&lock_);
  SenderState* sender = &senders_[slot];
  const bool numbered = sequence != DataStreamMgr::NO_SEQUENCE;
  if (numbered) {
    // A retry whose first attempt is still waiting for space: its outcome
    // is this call's.
    while (sender->in_flight && sender->in_flight_sequence == sequence) {
      call_done_cv_.wait(l.native());
    }
    if (sequence == sender->last_sequence && !sender->last_outcome.ok()) {
      return sender->last_outcome;
    }
    if (sequence < sender->next_sequence) return Status::OK;
    if (sequence > sender->next_sequence || sender->in_flight) {
      return Status(strings::Substitute(
          "Call $0 of sender $1 to fragment_instance_id=$2 node_id=$3 arrived while call $4 "
          "was expected: a call was lost.",
          sequence, sender_id, PrintId(recvr_->fragment_instance_id()), recvr_->dest_node_id(),
          sender->next_sequence));
    }
  }
  if (sender->ended) {
    // A second end of stream changes nothing; rows after the end are a
    // sender's fault and must not reach the consumer.
    if (row_batch == nullptr) {
      if (numbered) sender->next_sequence = sequence + 1;
      return Status::OK;
    }
    return Status(strings::Substitute(
        "Row batch from sender $0 to fragment_instance_id=$1 node_id=$2 after its end of "
        "stream.",
        sender_id, PrintId(recvr_->fragment_instance_id()), recvr_->dest_node_id()));
  }
  if (numbered) {
    sender->in_flight = true;
    sender->in_flight_sequence = sequence;
  }
  Status status = Status::OK;
  if (row_batch != nullptr) status = AddBatchLocked(&l, *row_batch);
  // AddBatchLocked may have waited: the vector does not move, but re-read.
  sender = &senders_[slot];
  if (status.ok() && eos) EndSenderLocked(slot);
  // A batch queued, a batch refused (which may end the wait for the batches
  // being rebuilt) or a sender ended: the consumer is woken if that ends its
  // wait. A consumer that needs more rows before it can return would only
  // take the batch and wait again.
  const bool wake = (row_batch != nullptr || eos) && ConsumerReadyLocked();
  if (numbered) {
    sender->in_flight = false;
    sender->last_sequence = sequence;
    sender->last_outcome = status;
    if (status.ok()) sender->next_sequence = sequence + 1;
    call_done_cv_.notify_all();
  }
  // Woken once the lock is let go: woken under it, the consumer would run
  // only to wait for the lock (a second sleep and wake on its way to the
  // batch). The caller's shared reference keeps the queue alive.
  l.native().unlock();
  if (wake) batch_arrived_cv_.notify_one();
  return status;
}

int64_t DataStreamRecvr::BufferedSize(const TRowBatch& row_batch) {
  int64_t size = RowBatch::GetBatchSize(row_batch);
  if (row_batch.compression_type != THdfsCompression::NONE && row_batch.uncompressed_size > 0) {
    size += std::max<int64_t>(0, int64_t{row_batch.uncompressed_size} -
                                     static_cast<int64_t>(row_batch.tuple_data.size()));
  }
  return size;
}

Status DataStreamRecvr::SenderQueue::AddBatchLocked(UniqueLock* l, const TRowBatch& row_batch) {
  if (cancelled_) return Status::OK;
  const int64_t wire_size = RowBatch::GetBatchSize(row_batch);
  recvr_->bytes_received_counter_->Update(wire_size);
  const int64_t batch_size = BufferedSize(row_batch);
  DCHECK_GT(num_remaining_senders_, 0);

  // An empty queue takes any batch, so that every queue makes progress.
  ++num_waiting_;
  while (!EmptyLocked() && recvr_->ExceedsLimit(batch_size) && !cancelled_) {
    // Only taking a batch makes room: a consumer that waits for more rows
    // takes what is queued now.
    if (num_blocked_++ == 0) batch_arrived_cv_.notify_one();
    ScopedTimer<MonotonicStopWatch> total_timer(recvr_->buffer_full_total_timer_);
    VLOG(3) << " wait removal: empty=" << (EmptyLocked() ? 1 : 0)
            << " #buffered=" << recvr_->buffered_bytes() << " batch_size=" << batch_size
            << "\n";
    if (recvr_->blocked_timer_lock_.try_lock()) {
      {
        ScopedTimer<MonotonicStopWatch> wall_timer(recvr_->buffer_full_wall_timer_);
        space_freed_cv_.wait(l->native());
      }
      recvr_->blocked_timer_lock_.unlock();
      // Another blocked sender, if any, takes over the wall-time timer.
      space_freed_cv_.notify_one();
    } else {
      space_freed_cv_.wait(l->native());
    }
    --num_blocked_;
  }
  if (--num_waiting_ == 0) pending_done_cv_.notify_all();
  if (cancelled_) return Status::OK;

  // Rebuilt without the lock, so that the consumer and the other senders of
  // the queue go on meanwhile; the bytes count as queued (and the queue as
  // not empty) from now on.
  ++num_pending_;
  recvr_->AddBufferedBytes(batch_size);
  l->native().unlock();
  std::unique_ptr<RowBatch> batch;
  Status status;
  {
    ScopedTimer<MonotonicStopWatch> timer(recvr_->deserialize_row_batch_timer_);
    status = RowBatch::FromThrift(recvr_->row_desc(), row_batch, recvr_->mem_tracker(), &batch);
  }
  l->native().lock();
  const bool queued = status.ok() && !cancelled_;
  if (queued) {
    VLOG(3) << "added #rows=" << batch->num_rows() << " batch_size=" << batch_size << "\n";
    queued_rows_ += batch->num_rows();
    if (first_batch_queued_ns_ == 0) first_batch_queued_ns_ = MonotonicNanos();
    batch_queue_.emplace_back(batch_size, batch.release());
  } else {
    // Refused, or cancelled meanwhile: dropped before Close may go on.
    batch.reset();
    recvr_->AddBufferedBytes(-batch_size);
    space_freed_cv_.notify_one();
  }
  if (--num_pending_ == 0) pending_done_cv_.notify_all();
  return status;
}

bool DataStreamRecvr::SenderQueue::EndSenderLocked(int slot) {
  senders_[slot].ended = true;
  num_remaining_senders_ = std::max(0, num_remaining_senders_ - 1);
  VLOG(2) << "decremented senders: fragment_instance_id="
          << PrintId(recvr_->fragment_instance_id()) << " node_id=" << recvr_->dest_node_id()
          << " #senders=" << num_remaining_senders_;
  return num_remaining_senders_ == 0;
}

Status DataStreamRecvr::SenderQueue::GetBatch(RowBatch** next_batch, int64_t rows_wanted) {
  // Declared first: the batch handed out before is freed after the lock is
  // let go, so senders need not wait for its memory to be given back.
  std::unique_ptr<RowBatch> previous;
  UniqueLock l(&lock_);
  rows_wanted_ = std::max<int64_t>(1, rows_wanted);
  while (!ConsumerReadyLocked()) {
    VLOG(3) << "wait arrival fragment_instance_id=" << PrintId(recvr_->fragment_instance_id())
            << " node=" << recvr_->dest_node_id();
    ScopedTimer<MonotonicStopWatch> inactive(recvr_->inactive_timer_);
    // The wait for the first batch ends as the consumer wakes; one that
    // sleeps on for more rows waited for the first batch until it was
    // queued.
    const bool first_wait = !first_batch_taken_ && first_batch_queued_ns_ == 0;
    const int64_t wait_start_ns = first_wait ? MonotonicNanos() : 0;
    batch_arrived_cv_.wait(l.native());
    if (first_wait) {
      const int64_t end_ns = first_batch_queued_ns_ != 0 && rows_wanted_ > 1
          ? first_batch_queued_ns_ : MonotonicNanos();
      recvr_->first_batch_wait_total_timer_->Update(std::max<int64_t>(0, end_ns - wait_start_ns));
    }
  }
  // The previous batch stayed valid while waiting.
  previous = std::move(current_batch_);
  *next_batch = nullptr;
  if (cancelled_) return Status::CANCELLED;
  if (batch_queue_.empty()) {
    DCHECK_EQ(num_remaining_senders_, 0);
    return Status::OK;
  }
  first_batch_taken_ = true;
  std::pair<int64_t, RowBatch*> front = batch_queue_.front();
  batch_queue_.pop_front();
  queued_rows_ -= front.second->num_rows();
  recvr_->AddBufferedBytes(-front.first);
  VLOG(3) << "fetched #rows=" << front.second->num_rows();
  space_freed_cv_.notify_one();
  current_batch_.reset(front.second);
  *next_batch = front.second;
  return Status::OK;
}

void DataStreamRecvr::SenderQueue::Cancel() {
  {
    MutexLock l(&lock_);
    if (cancelled_) return;
    cancelled_ = true;
    VLOG(1) << "cancelled stream: fragment_instance_id_="
            << PrintId(recvr_->fragment_instance_id()) << " node_id=" << recvr_->dest_node_id();
  }
  batch_arrived_cv_.notify_all();
  space_freed_cv_.notify_all();
  call_done_cv_.notify_all();
  recvr_->StopBytesReceivedSampling();
}

void DataStreamRecvr::SenderQueue::Close() {
  UniqueLock l(&lock_);
  DCHECK(cancelled_);
  while (num_pending_ > 0 || num_waiting_ > 0) pending_done_cv_.wait(l.native());
  for (std::pair<int64_t, RowBatch*>& entry : batch_queue_) {
    recvr_->AddBufferedBytes(-entry.first);
    delete entry.second;
  }
  batch_queue_.clear();
  queued_rows_ = 0;
  current_batch_.reset();
}

DataStreamRecvr::DataStreamRecvr(DataStreamMgr* stream_mgr, MemTracker* parent_tracker,
                                 const RowDescriptor& row_desc,
                                 const TUniqueId& fragment_instance_id, int dest_node_id,
                                 int num_senders, bool is_merging, int64_t buffer_limit,
                                 RuntimeProfile* profile)
  : mgr_(stream_mgr),
    fragment_instance_id_(fragment_instance_id),
    dest_node_id_(dest_node_id),
    num_senders_(num_senders),
    buffer_limit_(buffer_limit),
    row_desc_(row_desc),
    is_merging_(is_merging),
    mem_tracker_(new MemTracker(-1, "DataStreamRecvr", parent_tracker)),
    profile_(profile) {
  const int num_queues = is_merging ? num_senders : 1;
  const int senders_per_queue = is_merging ? 1 : num_senders;
  for (int i = 0; i < num_queues; ++i) {
    sender_queues_.push_back(queue_pool_.Add(new SenderQueue(this, senders_per_queue)));
  }
  bytes_received_counter_ = profile_->AddCounter("BytesReceived", TCounterType::BYTES);
  bytes_received_time_series_counter_ =
      profile_->AddTimeSeriesCounter("BytesReceived", bytes_received_counter_);
  deserialize_row_batch_timer_ =
      profile_->AddCounter("DeserializeRowBatchTimer", TCounterType::TIME_NS);
  buffer_full_wall_timer_ = profile_->AddCounter("SendersBlockedTimer", TCounterType::TIME_NS);
  buffer_full_total_timer_ =
      profile_->AddCounter("SendersBlockedTotalTimer(*)", TCounterType::TIME_NS);
  first_batch_wait_total_timer_ =
      profile_->AddCounter("FirstBatchArrivalWaitTime", TCounterType::TIME_NS);
  inactive_timer_ = profile_->inactive_timer();
}

DataStreamRecvr::~DataStreamRecvr() {
  CHECK(mgr_ == nullptr) << "Must call Close()";
}

void DataStreamRecvr::AddBufferedBytes(int64_t bytes) {
  int64_t now = buffered_bytes_.fetch_add(bytes) + bytes;
  int64_t peak = peak_buffered_bytes_.load();
  while (now > peak && !peak_buffered_bytes_.compare_exchange_weak(peak, now)) {
  }
}

void DataStreamRecvr::StopBytesReceivedSampling() {
  if (sampling_stopped_.exchange(true)) return;
  PeriodicCounterUpdater::StopTimeSeriesCounter(bytes_received_time_series_counter_);
}

Status DataStreamRecvr::ReceiveCall(int sender_id, const TRowBatch* row_batch, bool eos,
                                    int64_t sequence) {
  // Ids come from the peer: one outside the senders must not pick a queue.
  if (sender_id < 0 || sender_id >= num_senders_) {
    return Status(strings::Substitute(
        "Sender id $0 outside 0..$1 of the $2 senders of fragment_instance_id=$3 node_id=$4.",
        sender_id, num_senders_ - 1, num_senders_, PrintId(fragment_instance_id_),
        dest_node_id_));
  }
  if (sequence != DataStreamMgr::NO_SEQUENCE && sequence < 0) {
    return Status(strings::Substitute(
        "Negative sequence number $0 from sender $1 to fragment_instance_id=$2 node_id=$3.",
        sequence, sender_id, PrintId(fragment_instance_id_), dest_node_id_));
  }
  int queue = is_merging_ ? sender_id : 0;
  int slot = is_merging_ ? 0 : sender_id;
  return sender_queues_[queue]->Receive(slot, sender_id, row_batch, eos, sequence);
}

Status DataStreamRecvr::AddBatch(const TRowBatch& row_batch, int sender_id, int64_t sequence) {
  return ReceiveCall(sender_id, &row_batch, false, sequence);
}

Status DataStreamRecvr::RemoveSender(int sender_id, int64_t sequence) {
  return ReceiveCall(sender_id, nullptr, true, sequence);
}

Status DataStreamRecvr::GetBatch(RowBatch** next_batch, int64_t rows_wanted) {
  CHECK(!is_merging_);
  CHECK_EQ(sender_queues_.size(), 1u);
  return sender_queues_[0]->GetBatch(next_batch, rows_wanted);
}

Status DataStreamRecvr::CreateMerger(const TupleRowComparator& less_than) {
  CHECK(is_merging_);
  std::vector<SortedRunMerger::RunBatchSupplier> input_batch_suppliers;
  input_batch_suppliers.reserve(sender_queues_.size());
  for (SenderQueue* queue : sender_queues_) {
    input_batch_suppliers.push_back(
        [queue](RowBatch** next_batch) { return queue->GetBatch(next_batch); });
  }
  merger_.reset(new SortedRunMerger(less_than, &row_desc_, profile_, false));
  return merger_->Prepare(input_batch_suppliers);
}

Status DataStreamRecvr::GetNext(RowBatch* output_batch, bool* eos) {
  CHECK(merger_.get() != nullptr) << "'merger_.get()' Must be non NULL";
  return merger_->GetNext(output_batch, eos);
}

void DataStreamRecvr::TransferAllResources(RowBatch* transfer_batch) {
  for (SenderQueue* queue : sender_queues_) {
    if (queue->current_batch() != nullptr) {
      queue->current_batch()->TransferResourceOwnership(transfer_batch);
    }
  }
}

void DataStreamRecvr::CancelStream() {
  for (SenderQueue* queue : sender_queues_) queue->Cancel();
}

void DataStreamRecvr::Close() {
  if (mgr_ == nullptr) return;
  // Cancelled first: a batch that arrives while the queues are freed is
  // dropped by its sender's thread instead of being queued and leaked.
  CancelStream();
  for (SenderQueue* queue : sender_queues_) queue->Close();
  mgr_->DeregisterRecvr(fragment_instance_id_, dest_node_id_).IgnoreError();  // logged there
  mgr_ = nullptr;
  merger_.reset();
  // An RPC thread may hold the last reference after the fragment instance
  // (and the parent tracker) is gone: leave the parent now, with nothing
  // charged and nothing charged from here on.
  DCHECK_EQ(mem_tracker_->consumption(), 0);
  if (mem_tracker_->parent() != nullptr) mem_tracker_->UnregisterFromParent();
}

}  // namespace orvex
