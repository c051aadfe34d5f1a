// Copyright (c) the Orvex developers.
//
// The receiving end of one exchange: the row batches that the senders of one
// exchange node deliver (on RPC threads), queued for the consuming fragment
// instance's thread. A non-merging receiver has one queue shared by all
// senders (arrival order); a merging one has one queue per sender, each a
// sorted stream, read through a SortedRunMerger.
//
// Flow control: a batch is queued at once when its queue is empty; otherwise
// its sender's call waits while the bytes queued in all queues (BufferedSize)
// plus the batch would exceed the budget. So the queued bytes stay below the
// budget plus one batch per queue.
//
// Exactly-once delivery: a call that carries a sequence number is applied
// only when the number is the next one its sender id is expected to send. A
// lower number is a retry of a call already applied (answered OK, no effect);
// a retry that arrives while its first attempt still waits for space waits
// for it and answers its outcome; a higher number means a call was lost (an
// error). A refused call does not advance the number. The end of a sender's
// stream is kept per sender id, so a repeated end never ends another
// sender's stream.
//
// Lock order: the manager's registry lock, then a queue's lock, then (only
// ever tried) the blocked-timer lock.

#ifndef ORVEX_RUNTIME_DATA_STREAM_RECVR_H
#define ORVEX_RUNTIME_DATA_STREAM_RECVR_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/mutex.h"
#include "common/status.h"
#include "generated/Types_types.h"
#include "runtime/data-stream-mgr.h"
#include "runtime/descriptors.h"
#include "util/object-pool.h"
#include "util/runtime-profile.h"

namespace orvex {

class MemTracker;
class RowBatch;
class SortedRunMerger;
class TRowBatch;
class TupleRowComparator;

class DataStreamRecvr {
 public:
  // The receiver must have been closed.
  ~DataStreamRecvr();

  DataStreamRecvr(const DataStreamRecvr&) = delete;
  DataStreamRecvr& operator=(const DataStreamRecvr&) = delete;

  // Non-merging receivers: the next batch in arrival order, or null once
  // every sender has ended and every batch was taken. The batch stays owned
  // by the receiver, valid until the next GetBatch or Close. CANCELLED once
  // the receiver is cancelled, even with batches still queued.
  // A consumer that cannot return before it has 'rows_wanted' more rows (or
  // the end of every stream) says so: it is then woken only once that many
  // rows are queued, every sender has ended, a sender waits for space, or
  // the receiver is cancelled, not for every small batch that arrives.
  Status GetBatch(RowBatch** next_batch, int64_t rows_wanted = 1);

  // Merging receivers: builds the merger over the queues (without copying
  // rows) and waits for the first batch of every sender.
  Status CreateMerger(const TupleRowComparator& less_than);

  // Merging receivers, after CreateMerger: the next merged rows; their
  // tuples point into received batches, whose memory moves to
  // 'output_batch' as the merge passes them.
  Status GetNext(RowBatch* output_batch, bool* eos);

  // Hands the memory of each queue's current batch to 'transfer_batch'.
  void TransferAllResources(RowBatch* transfer_batch);

  // Once, by the owner: cancels, frees every batch, deregisters. Calls for
  // this key are dropped from then on.
  void Close();

  // Cancels every queue: waiting senders return without queueing, the
  // consumer gets CANCELLED.
  void CancelStream();

  // One data call of sender 'sender_id' (see the class comment for
  // 'sequence'); waits while the budget is exhausted.
  Status AddBatch(const TRowBatch& row_batch, int sender_id,
                  int64_t sequence = DataStreamMgr::NO_SEQUENCE);
  // The end-of-stream call of sender 'sender_id'.
  Status RemoveSender(int sender_id, int64_t sequence = DataStreamMgr::NO_SEQUENCE);

  // What a batch counts against the budget: its serialised size, with
  // compressed tuple data at its uncompressed length. The budget bounds
  // memory, and a compressible stream would otherwise queue its compression
  // ratio times the budget.
  static int64_t BufferedSize(const TRowBatch& row_batch);

  const TUniqueId& fragment_instance_id() const { return fragment_instance_id_; }
  int dest_node_id() const { return dest_node_id_; }
  const RowDescriptor& row_desc() const { return row_desc_; }
  MemTracker* mem_tracker() const { return mem_tracker_.get(); }
  bool is_merging() const { return is_merging_; }
  int num_senders() const { return num_senders_; }
  // Serialised bytes queued now, and the most ever queued at once.
  int64_t buffered_bytes() const { return buffered_bytes_.load(); }
  int64_t peak_buffered_bytes() const { return peak_buffered_bytes_.load(); }

 private:
  friend class DataStreamMgr;
  class SenderQueue;

  DataStreamRecvr(DataStreamMgr* stream_mgr, MemTracker* parent_tracker,
                  const RowDescriptor& row_desc, const TUniqueId& fragment_instance_id,
                  int dest_node_id, int num_senders, bool is_merging, int64_t buffer_limit,
                  RuntimeProfile* profile);

  // One call: the batch (or none) and then, when 'eos', the end of the
  // sender's stream.
  Status ReceiveCall(int sender_id, const TRowBatch* row_batch, bool eos, int64_t sequence);

  bool ExceedsLimit(int64_t batch_size) const {
    return buffered_bytes_.load() + batch_size > buffer_limit_;
  }
  void AddBufferedBytes(int64_t bytes);

  // Stops the sampling of the bytes received, once.
  void StopBytesReceivedSampling();

  DataStreamMgr* mgr_;
  const TUniqueId fragment_instance_id_;
  const int dest_node_id_;
  const int num_senders_;
  const int64_t buffer_limit_;
  RowDescriptor row_desc_;
  const bool is_merging_;
  // Over all queues; each queue changes it under its own lock.
  std::atomic<int64_t> buffered_bytes_{0};
  std::atomic<int64_t> peak_buffered_bytes_{0};
  std::unique_ptr<MemTracker> mem_tracker_;
  // Owned by queue_pool_.
  std::vector<SenderQueue*> sender_queues_;
  std::unique_ptr<SortedRunMerger> merger_;
  ObjectPool queue_pool_;
  RuntimeProfile* profile_;

  RuntimeProfile::Counter* bytes_received_counter_;
  RuntimeProfile::TimeSeriesCounter* bytes_received_time_series_counter_;
  std::atomic<bool> sampling_stopped_{false};
  RuntimeProfile::Counter* deserialize_row_batch_timer_;
  RuntimeProfile::Counter* first_batch_wait_total_timer_;
  RuntimeProfile::Counter* buffer_full_total_timer_;
  RuntimeProfile::Counter* buffer_full_wall_timer_;
  RuntimeProfile::Counter* inactive_timer_;
  // Held by the one blocked sender that runs buffer_full_wall_timer_; only
  // ever tried.
  Mutex blocked_timer_lock_;
};

}  // namespace orvex

#endif
