// Copyright (c) the Orvex developers.

#include "runtime/data-stream-sender.h"

#include <chrono>
#include <condition_variable>
#include <random>

#include <snappy-sinksource.h>
#include <snappy.h>

#include <glog/logging.h>
#include <thrift/Thrift.h>

#include "common/mutex.h"
#include "exprs/expr.h"
#include "generated/OrvexInternalService.h"
#include "generated/Status_types.h"
#include "runtime/client-cache.h"
#include "runtime/mem-tracker.h"
#include "runtime/raw-value.h"
#include "runtime/row-batch.h"
#include "runtime/runtime-state.h"
#include "runtime/string-value.h"
#include "runtime/tuple-row.h"
#include "runtime/tuple.h"
#include "util/debug-util.h"
#include "util/network-util.h"
#include "util/thread-cache.h"

namespace orvex {

namespace {

// How often a wait for a call looks at the instance's cancellation flag.
constexpr auto CANCELLATION_POLL = std::chrono::milliseconds(20);

// The threads that make the channels' calls, one call at a time each, kept
// between calls, instances and queries: a fragment instance has a channel per
// destination, and making a thread for each in Prepare (and ending it in
// Close, which flushes the TLB of every core the process runs on) took much
// of a query's start. Idle threads end after a second.
ThreadCache* SenderThreads() {
  static ThreadCache* threads = new ThreadCache("DataStreamSender", "SenderThread", 256, 1000);
  return threads;
}

bool IsKnownStatusCode(TStatusCode::type code) {
  return _TStatusCode_VALUES_TO_NAMES.find(code) != _TStatusCode_VALUES_TO_NAMES.end();
}

// A batch's serialised tuple data, produced as it is read: each tuple's
// fixed bytes (string pointers turned into offsets, through a scratch), then
// its strings' characters, in the order and with the offsets of
// SerializeUncompressed. As a Snappy source it hands out windows of
// kWindow bytes, one of Snappy's blocks each (they are compressed one by one
// and need not be contiguous), so Snappy reads each window straight from a
// buffer that stays in this thread's cache.
class TupleDataSource : public snappy::Source {
 public:
  static constexpr int64_t kWindow = 64 * 1024;

  // 'window' holds kWindow bytes or 'size' if fewer, 'scratch' the largest
  // tuple's.
  TupleDataSource(RowBatch* batch, const std::vector<TupleDescriptor*>& descs, int64_t size,
                  uint8_t* window, uint8_t* scratch)
    : batch_(batch), tuples_per_row_(static_cast<int>(descs.size())), descs_(descs),
      left_(size), window_(window), scratch_(scratch) {}

  size_t Available() const override { return static_cast<size_t>(left_); }

  const char* Peek(size_t* len) override {
    if (pos_ == end_ && left_ > 0) {
      pos_ = window_;
      end_ = window_ + Fill(window_, std::min(kWindow, left_));
      // Snappy would wait for bytes that never come.
      CHECK(end_ > pos_) << "the rows' data ended " << left_ << " bytes before its size";
    }
    *len = static_cast<size_t>(end_ - pos_);
    return reinterpret_cast<const char*>(pos_);
  }

  void Skip(size_t n) override {
    pos_ += n;
    left_ -= static_cast<int64_t>(n);
  }

  // Writes the next bytes of the data to 'dst', 'cap' of them unless the
  // data ends first; returns how many.
  int64_t Fill(uint8_t* dst, int64_t cap) {
    int64_t written = 0;
    while (written < cap) {
      if (piece_left_ == 0 && !NextPiece()) break;
      const int64_t n = std::min(cap - written, piece_left_);
      memcpy(dst + written, piece_, n);
      piece_ += n;
      piece_left_ -= n;
      written += n;
    }
    return written;
  }

 private:
  // The next non-empty piece: a string of the current tuple, else the next
  // non-null tuple's fixed bytes. False at the end of the rows.
  bool NextPiece() {
    while (true) {
      if (tuple_ != nullptr && slot_ < desc_->string_slots().size()) {
        const SlotDescriptor* slot = desc_->string_slots()[slot_++];
        if (tuple_->IsNull(slot->null_indicator_offset())) continue;
        const StringValue value = tuple_->GetSlotValue<StringValue>(slot->tuple_offset());
        if (value.len <= 0) continue;
        piece_ = reinterpret_cast<const uint8_t*>(value.ptr);
        piece_left_ = value.len;
        return true;
      }
      tuple_ = nullptr;
      while (tuple_ == nullptr &&
             next_ < static_cast<int64_t>(batch_->num_rows()) * tuples_per_row_) {
        const int j = static_cast<int>(next_ % tuples_per_row_);
        desc_ = descs_[j];
        tuple_ = batch_->GetRow(static_cast<int>(next_ / tuples_per_row_))->GetTuple(j);
        ++next_;
      }
      if (tuple_ == nullptr) return false;
      slot_ = 0;
      memcpy(scratch_, tuple_, desc_->byte_size());
      Tuple* copy = reinterpret_cast<Tuple*>(scratch_);
      int64_t chars = offset_ + desc_->byte_size();
      for (const SlotDescriptor* slot : desc_->string_slots()) {
        if (tuple_->IsNull(slot->null_indicator_offset())) continue;
        StoreSlot(copy->GetSlot(slot->tuple_offset()), reinterpret_cast<char*>(chars));
        chars += tuple_->GetSlotValue<StringValue>(slot->tuple_offset()).len;
      }
      offset_ = chars;
      piece_ = scratch_;
      piece_left_ = desc_->byte_size();
      if (piece_left_ > 0) return true;
    }
  }

  RowBatch* const batch_;
  const int tuples_per_row_;
  const std::vector<TupleDescriptor*>& descs_;
  // Bytes not yet skipped.
  int64_t left_;
  uint8_t* const window_;
  uint8_t* const scratch_;
  // The unread part of the window.
  uint8_t* pos_ = nullptr;
  uint8_t* end_ = nullptr;
  // The next tuple (row-major index), the current one and its next string.
  int64_t next_ = 0;
  const Tuple* tuple_ = nullptr;
  const TupleDescriptor* desc_ = nullptr;
  size_t slot_ = 0;
  // The offset of the next tuple in the data.
  int64_t offset_ = 0;
  // What is left of the current piece.
  const uint8_t* piece_ = nullptr;
  int64_t piece_left_ = 0;
};

}  // namespace

// One destination. Everything but the workers' tasks runs on the fragment
// thread.
class DataStreamSender::Channel {
 public:
  Channel(DataStreamSender* parent, const RowDescriptor& row_desc,
          const TNetworkAddress& destination, const TUniqueId& fragment_instance_id,
          int dest_node_id, int buffer_size)
    : parent_(parent),
      buffer_size_(buffer_size),
      row_desc_(row_desc),
      address_(destination),
      fragment_instance_id_(fragment_instance_id),
      dest_node_id_(dest_node_id) {}

  // Abandons the calls still in flight, waits until their threads have let
  // go of the channel and takes back the charge of its batches.
  ~Channel() {
    if (NumCallsInFlight() > 0) {
      AbortCall();
      UniqueLock l(&rpc_lock_);
      while (calls_in_flight_ > 0) rpc_done_cv_.wait(l.native());
    }
    FreeOutgoing();
  }

  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // The client cache; the row buffer when rows are routed one by one
  // ('row_buffer'), the two outgoing batches when whole batches go to this
  // channel alone ('outgoing'). Broadcast batches are the sender's, and
  // zeroing and tracking a buffer per destination is a cost of every
  // instance's start.
  Status Init(RuntimeState* state, bool row_buffer, bool outgoing) {
    state_ = state;
    client_cache_ = state->datastream_client_cache();
    if (row_buffer) {
      int row_size = std::max(row_desc_.GetRowSize(), 1);
      int capacity = std::max(1, buffer_size_ / row_size);
      batch_.reset(new RowBatch(row_desc_, capacity, parent_->mem_tracker_.get()));
    }
    if (outgoing) outgoing_.reset(new Outgoing[2]);
    return Status::OK;
  }

  // Deep-copies 'row' into the buffer, sending the buffer first when full.
  Status AddRow(TupleRow* row) {
    int idx = batch_->AddRow();
    if (idx == RowBatch::INVALID_ROW_INDEX) {
      RETURN_IF_ERROR(SendCurrentBatch());
      idx = batch_->AddRow();
      CHECK_NE(idx, RowBatch::INVALID_ROW_INDEX) << "a sent row buffer stays full";
    }
    row->DeepCopy(batch_->GetRow(idx), row_desc_.tuple_descriptors(), batch_->tuple_data_pool(),
                  false);
    batch_->CommitLastRow();
    return Status::OK;
  }

  // Serialises the buffer into the channel's own batch and sends it.
  Status SendCurrentBatch() {
    // The previous call may still read thrift_batch_.
    RETURN_IF_ERROR(WaitForRpc());
    RETURN_IF_ERROR(parent_->SerializeBatch(batch_.get(), &thrift_batch_));
    batch_->Reset();
    return SendBatch(&thrift_batch_, /*lend=*/true);
  }

  // Copies the rows of 'rows' out (uncompressed) into the older of the two
  // outgoing batches and hands it to a worker, which compresses it while
  // the channel's previous call may still be in flight and sends it once
  // that call has ended. So the fragment thread only copies, and each
  // channel compresses its next batch during its call's round trip. The
  // copy bypasses the caches: a worker on another core read the batch's
  // buffer last, and ordinary stores would first fetch each of its lines
  // from there. Waits while both batches are on their way: at most two per
  // channel.
  Status SendRows(RowBatch* rows) {
    // The older batch's call must have ended.
    RETURN_IF_ERROR(GetSendStatus(1));
    Outgoing* out = &outgoing_[next_outgoing_];
    {
      ScopedTimer<MonotonicStopWatch> timer(parent_->serialize_batch_timer_);
      RETURN_IF_ERROR(rows->SerializeUncompressed(&out->batch, &out->data, &out->data_size,
                                                 /*for_another_thread=*/true));
    }
    Charge(out);
    next_outgoing_ = 1 - next_outgoing_;
    return Hand(Call{&out->batch, false, 0, out, /*lend=*/true}, 1);
  }

  // Hands 'batch' over unless an earlier call failed: with the previous
  // call still in flight, to that call's worker, which makes this one right
  // after it, so that neither the fragment thread nor a new worker has to
  // wake up between the two calls. 'batch' stays untouched until this
  // call has ended (WaitForCalls(1) once the channel has a later call).
  // A failure of the call in flight surfaces at the wait that follows.
  // With 'lend' no other channel sends it, and the call takes its buffers
  // for its message instead of a copy, and gives them back.
  Status SendBatch(TRowBatch* batch, bool lend) {
    VLOG(3) << "Channel::SendBatch() instance_id=" << PrintId(fragment_instance_id_)
            << " dest_node=" << dest_node_id_ << " #rows=" << batch->num_rows;
    return Hand(Call{batch, false, 0, nullptr, lend}, 1, /*follow=*/true);
  }

  // Flushes buffered rows and hands the end of stream over without waiting
  // for it; once per channel. With a call still in flight, the end of stream
  // goes to that call's worker, which makes it as soon as its call has ended:
  // the fragment thread is not woken in between, and no other thread is.
  Status StartEndOfStream() {
    VLOG(2) << "Channel::Close() instance_id=" << PrintId(fragment_instance_id_)
            << " dest_node=" << dest_node_id_
            << " #rows= " << (batch_ == nullptr ? 0 : batch_->num_rows());
    eos_started_ = true;
    if (batch_ != nullptr && batch_->num_rows() > 0) RETURN_IF_ERROR(SendCurrentBatch());
    VLOG(2) << "calling TransmitData to close channel";
    return Hand(Call{nullptr, true, 0, nullptr}, 1, /*follow=*/true);
  }

  // Waits for the end of stream that StartEndOfStream handed over.
  Status FinishEndOfStream() {
    Status status = GetSendStatus(0);
    if (status.ok()) ended_ = true;
    return status;
  }

  // Waits until at most 'at_most' calls are in flight; then the channel's
  // status. Once the instance is cancelled, abandons the calls, waits until
  // none is left and fails the channel with CANCELLED.
  Status WaitForCalls(int at_most) {
    ScopedTimer<MonotonicStopWatch> timer(state_->total_network_send_timer());
    bool cancelled = false;
    while (true) {
      {
        UniqueLock l(&rpc_lock_);
        while (calls_in_flight_ > (cancelled ? 0 : at_most) &&
               (cancelled || !state_->is_cancelled())) {
          rpc_done_cv_.wait_for(l.native(), CANCELLATION_POLL);
        }
        if (calls_in_flight_ <= (cancelled ? 0 : at_most)) break;
      }
      // Not under rpc_lock_: the workers take it only after their calls.
      cancelled = true;
      AbortCall();
    }
    bool abort = false;
    Status status;
    {
      MutexLock l(&rpc_lock_);
      if (send_status_.ok() && (cancelled || state_->is_cancelled())) {
        send_status_ = Status::CANCELLED;
        abort = true;
      }
      status = send_status_;
    }
    if (abort) AbortCall();
    return status;
  }
  Status WaitForRpc() { return WaitForCalls(0); }

  // Waits until no call but the last one handed is in flight; then the
  // channel's status, unless it is the failure of that last call: like
  // any failure of a call still in flight when its Send returned, that
  // one is the next Send's.
  Status WaitForPreviousCalls() {
    Status status = WaitForCalls(1);
    MutexLock l(&rpc_lock_);
    if (!status.ok() && failed_sequence_ == next_sequence_ - 1) return Status::OK;
    return status;
  }

  Status GetSendStatus(int at_most) {
    Status status = WaitForCalls(at_most);
    if (!status.ok()) LOG(ERROR) << "channel send status: " << status.GetErrorMsg();
    return status;
  }

  // Ends the stream unless the last Send did or the channel failed (the
  // failure goes to the error log), then waits for the last call and frees the
  // buffers. Sends nothing once the instance is cancelled.
  void Close(RuntimeState* state) {
    if (state_ == nullptr) return;
    if (!eos_started_ && !state->is_cancelled()) {
      Status status = StartEndOfStream();
      if (status.ok()) status = FinishEndOfStream();
      state->LogError(status);
    }
    // Bounded once the instance is cancelled; then no thread uses the
    // channel any more.
    WaitForRpc().IgnoreError();
    batch_.reset();
    FreeOutgoing();
  }

  int64_t num_data_bytes_sent() const { return num_data_bytes_sent_.load(); }

 private:
  // A batch of round robin on its way: its rows' data as the fragment
  // thread copied them out, and the message a worker compresses them into.
  // Held by the fragment thread until handed over, then by the worker until
  // its call has ended.
  struct Outgoing {
    SerializeBuffer data;
    int64_t data_size = 0;
    SerializeBuffer scratch;
    TRowBatch batch;
    // What its buffers have grown to, charged to the sender's tracker.
    int64_t charged = 0;
  };

  // One call for a worker: a data call with 'batch' (compressed from
  // 'outgoing' first, if set), or the end of stream. With 'lend' the batch
  // is this call's alone until it ends: its message borrows the batch's
  // buffers instead of copying them.
  struct Call {
    TRowBatch* batch = nullptr;
    bool eos = false;
    int64_t sequence = 0;
    Outgoing* outgoing = nullptr;
    bool lend = false;
  };

  // Numbers 'call' and starts it on a worker, once at most 'at_most' calls
  // are in flight and none has failed. With 'follow' and a call in flight,
  // the worker of the call before it makes it next instead (a call that
  // compresses nothing: a whole batch or the end of stream).
  Status Hand(Call call, int at_most, bool follow = false) {
    RETURN_IF_ERROR(GetSendStatus(at_most));
    call.sequence = next_sequence_++;
    {
      MutexLock l(&rpc_lock_);
      // The calls in flight are the numbers next_turn_ to call.sequence - 1,
      // and the last of them has not ended: its worker takes this one. At
      // most one call waits so: it is handed with at most one in flight.
      if (follow && calls_in_flight_ > 0) {
        CHECK(!has_following_) << "two calls handed to follow one";
        ++calls_in_flight_;
        following_ = call;
        has_following_ = true;
        return Status::OK;
      }
      ++calls_in_flight_;
    }
    Status started = SenderThreads()->Run([this, call] { RunCall(call); });
    if (!started.ok()) {
      // Never made: the call fails the channel as a failed call would, and
      // nothing is handed after it.
      MutexLock l(&rpc_lock_);
      --calls_in_flight_;
      if (send_status_.ok()) send_status_ = started;
      rpc_done_cv_.notify_all();
      return started;
    }
    return Status::OK;
  }

  int NumCallsInFlight() {
    MutexLock l(&rpc_lock_);
    return calls_in_flight_;
  }

  // The worker's task: compresses the call's batch if it has not been,
  // then, in the order of the calls' numbers, makes the call unless an
  // earlier one failed; then the call handed to follow it, if any. A batch
  // compressed while the call before it is still in flight is left to that
  // call's worker, which makes it as soon as its own call has ended: no
  // thread has to be woken for it, and this one goes back to the cache.
  void RunCall(Call call) {
    while (true) {
      if (call.outgoing != nullptr) {
        Compress(call.outgoing);
        call.outgoing = nullptr;
      }
      bool skip;
      {
        UniqueLock l(&rpc_lock_);
        CHECK_GT(calls_in_flight_, 0) << "a sender worker task without a call in flight";
        if (next_turn_ != call.sequence) {
          // Calls are handed with at most one other in flight, so the one
          // before this has not ended and will take it.
          CHECK(!has_following_) << "two calls handed to follow one";
          following_ = call;
          has_following_ = true;
          return;
        }
        skip = !send_status_.ok();
      }
      Status status = skip ? Status::OK : TransmitDataHelper(call);
      // Signalled under the lock: once the fragment thread sees no call in
      // flight it may free the channel. A following call stays counted in
      // flight, so the channel outlives it.
      MutexLock l(&rpc_lock_);
      if (!status.ok() && send_status_.ok()) {
        send_status_ = status;
        failed_sequence_ = call.sequence;
      }
      ++next_turn_;
      --calls_in_flight_;
      rpc_done_cv_.notify_all();
      if (!has_following_ || following_.sequence != next_turn_) return;
      call = following_;
      has_following_ = false;
    }
  }

  void Compress(Outgoing* out) {
    // The message holds everything but the data yet.
    const int64_t uncompressed = RowBatch::GetBatchSize(out->batch) + out->data_size;
    {
      ScopedTimer<MonotonicStopWatch> timer(parent_->serialize_batch_timer_);
      RowBatch::SetTupleData(out->data.data(), out->data_size, &out->scratch, &out->batch);
    }
    parent_->CountSerialized(out->batch, uncompressed);
    Charge(out);
  }

  // Charges the sender's tracker with what the buffers of 'out' have grown
  // to; by whoever holds 'out'.
  void Charge(Outgoing* out) {
    const int64_t bytes =
        out->data.capacity() + out->scratch.capacity() +
        static_cast<int64_t>(out->batch.tuple_data.capacity()) +
        static_cast<int64_t>(out->batch.tuple_offsets.capacity() * sizeof(int32_t));
    parent_->mem_tracker_->Consume(bytes - out->charged);
    out->charged = bytes;
  }

  // With no call in flight.
  void FreeOutgoing() {
    if (outgoing_ == nullptr) return;
    for (int i = 0; i < 2; ++i) parent_->mem_tracker_->Release(outgoing_[i].charged);
    outgoing_.reset();
  }

  // One call with its one resend.
  Status TransmitDataHelper(const Call& call) {
    if (call.batch != nullptr) {
      VLOG(3) << "Channel::TransmitData() instance_id=" << PrintId(fragment_instance_id_)
              << " dest_node=" << dest_node_id_ << " #rows=" << call.batch->num_rows;
    }
    if (IsAborted()) return Status::CANCELLED;
    const int64_t batch_bytes = call.eos ? 0 : RowBatch::GetBatchSize(*call.batch);
    TTransmitDataParams params;
    params.__set_protocol_version(OrvexInternalServiceVersion::V1);
    params.__set_dest_fragment_instance_id(fragment_instance_id_);
    params.__set_dest_node_id(dest_node_id_);
    params.__set_sender_id(parent_->sender_id_);
    params.__set_sequence(call.sequence);
    // A lent batch goes back, with its buffers, whichever way the call
    // ends; its owner reuses them for its next batch.
    struct GiveBack {
      TRowBatch* owner;
      TRowBatch* borrowed;
      ~GiveBack() {
        if (owner != nullptr) swap(*owner, *borrowed);
      }
    } give_back{nullptr, &params.row_batch};
    if (call.eos) {
      params.__set_eos(true);
    } else {
      if (call.lend) {
        swap(params.row_batch, *call.batch);
        params.__isset.row_batch = true;
        give_back.owner = call.batch;
      } else {
        params.__set_row_batch(*call.batch);
      }
      params.__set_eos(false);
    }

    Status lease;
    ClientConnection<OrvexInternalServiceClient> client(client_cache_, address_, &lease);
    if (!lease.ok()) return lease;
    TTransmitDataResult result;
    try {
      ScopedTimer<MonotonicStopWatch> timer(parent_->thrift_transmit_timer_);
      try {
        CallOnce(&client, params, &result);
      } catch (const apache::thrift::TException& e) {
        if (IsAborted()) {
          client.Discard();
          return Status::CANCELLED;
        }
        VLOG(2) << "Retrying TransmitData: " << e.what();
        RETURN_IF_ERROR(client.Reopen());
        CallOnce(&client, params, &result);
      }
    } catch (const apache::thrift::TException& e) {
      // The connection's state is unknown: it does not go back to the cache.
      client.Discard();
      if (IsAborted()) return Status::CANCELLED;
      std::string address = TNetworkAddressToString(address_);
      return Status((call.eos ? "CloseChannel() to " : "TransmitData() to ") + address +
                    " failed:\n" + e.what());
    }
    if (result.__isset.status && result.status.status_code != TStatusCode::OK) {
      if (IsKnownStatusCode(result.status.status_code)) return Status(result.status);
      std::string msg = "TransmitData() to " + TNetworkAddressToString(address_) +
                        " answered the unknown status code " +
                        std::to_string(static_cast<int>(result.status.status_code));
      for (const std::string& m : result.status.error_msgs) msg += "\n" + m;
      return Status(msg);
    }
    if (!call.eos) {
      int64_t total = num_data_bytes_sent_.fetch_add(batch_bytes) + batch_bytes;
      VLOG(3) << "incremented #data_bytes_sent=" << total;
    }
    return Status::OK;
  }

  // One attempt, with the connection registered so that AbortCall can shut
  // it down while the call blocks.
  void CallOnce(ClientConnection<OrvexInternalServiceClient>* client,
                const TTransmitDataParams& params, TTransmitDataResult* result) {
    {
      MutexLock l(&client_lock_);
      if (aborted_) {
        throw apache::thrift::TException("the fragment instance was cancelled");
      }
      call_client_ = client->client_impl();
    }
    struct Unregister {
      Channel* channel;
      ~Unregister() {
        MutexLock l(&channel->client_lock_);
        channel->call_client_ = nullptr;
      }
    } unregister{this};
    (*client)->TransmitData(*result, params);
  }

  bool IsAborted() {
    MutexLock l(&client_lock_);
    return aborted_;
  }

  // Makes the call in flight (if any) fail at once and every later call
  // fail before it starts.
  void AbortCall() {
    MutexLock l(&client_lock_);
    aborted_ = true;
    if (call_client_ != nullptr) call_client_->ShutdownConnection();
  }

  DataStreamSender* parent_;
  const int buffer_size_;
  RuntimeState* state_ = nullptr;
  OrvexInternalServiceClientCache* client_cache_ = nullptr;
  const RowDescriptor& row_desc_;
  const TNetworkAddress address_;
  const TUniqueId fragment_instance_id_;
  const int dest_node_id_;
  std::atomic<int64_t> num_data_bytes_sent_{0};
  // The row buffer of hash routing over several destinations; null otherwise.
  std::unique_ptr<RowBatch> batch_;
  TRowBatch thrift_batch_;
  // Round robin over several destinations: two batches used in turn, the
  // next one to fill at next_outgoing_; null otherwise.
  std::unique_ptr<Outgoing[]> outgoing_;
  int next_outgoing_ = 0;
  // The number of the next call; fragment thread only.
  int64_t next_sequence_ = 0;
  bool eos_started_ = false;
  bool ended_ = false;

  Mutex rpc_lock_;
  // Signalled whenever a call ends: for the fragment thread and for a
  // worker waiting for its turn.
  std::condition_variable rpc_done_cv_;
  // Calls handed to workers and not ended (at most two); the number of the
  // call whose turn it is to go out.
  int calls_in_flight_ GUARDED_BY(rpc_lock_) = 0;
  int64_t next_turn_ GUARDED_BY(rpc_lock_) = 0;
  // A call handed to the worker of the call before it (counted in flight).
  Call following_ GUARDED_BY(rpc_lock_);
  bool has_following_ GUARDED_BY(rpc_lock_) = false;
  // The first failure of the channel, and the number of the call that
  // failed so (-1: none did, or the channel was cancelled).
  Status send_status_ GUARDED_BY(rpc_lock_);
  int64_t failed_sequence_ GUARDED_BY(rpc_lock_) = -1;

  // The connection of the attempt in progress, and whether calls are
  // abandoned; the worker's Reopen and close happen only while it is not
  // registered.
  Mutex client_lock_;
  ThriftClientImpl* call_client_ GUARDED_BY(client_lock_) = nullptr;
  bool aborted_ GUARDED_BY(client_lock_) = false;
};

DataStreamSender::DataStreamSender(ObjectPool* pool, int sender_id,
                                   const RowDescriptor& row_desc, const TDataStreamSink& sink,
                                   const std::vector<TPlanFragmentDestination>& destinations,
                                   int per_channel_buffer_size)
  : sender_id_(sender_id),
    pool_(pool),
    row_desc_(row_desc),
    sink_(sink),
    partition_(sink.output_partition),
    is_broadcast_(sink.output_partition.type == TPartitionType::UNPARTITIONED),
    is_random_(sink.output_partition.type == TPartitionType::RANDOM),
    dest_node_id_(sink.dest_node_id) {
  for (const TPlanFragmentDestination& dest : destinations) {
    channels_.emplace_back(new Channel(this, row_desc_, dest.server, dest.fragment_instance_id,
                                       dest_node_id_, per_channel_buffer_size));
    channel_order_.push_back(static_cast<int>(channel_order_.size()));
  }
  if (is_broadcast_ || is_random_) {
    // Seeded by the sender id: reproducible, and different between the
    // senders of one exchange so they do not all start at one receiver. A
    // hand-written Fisher-Yates, so the order does not depend on the
    // standard library's shuffle.
    std::mt19937 rng(static_cast<uint32_t>(sender_id) * 2654435761u + 1u);
    for (int i = static_cast<int>(channels_.size()) - 1; i > 0; --i) {
      int j = static_cast<int>(rng() % static_cast<uint32_t>(i + 1));
      std::swap(channels_[i], channels_[j]);
      std::swap(channel_order_[i], channel_order_[j]);
    }
  }
}

DataStreamSender::~DataStreamSender() {
  // The row buffers go back to the tracker before it leaves its parent.
  channels_.clear();
  if (mem_tracker_ != nullptr && !closed_) mem_tracker_->UnregisterFromParent();
}

Status DataStreamSender::Prepare(RuntimeState* state) {
  CHECK(state != nullptr) << "DataStreamSender::Prepare without a runtime state";
  state_ = state;
  profile_ = pool_->Add(new RuntimeProfile(
      pool_, "DataStreamSender (dst_id=" + std::to_string(dest_node_id_) + ")"));
  ScopedTimer<MonotonicStopWatch> timer(profile_->total_time_counter());

  // The description comes from another process: what cannot be sent fails
  // the instance, not the daemon.
  if (channels_.empty()) {
    return Status("DataStreamSender: the sink to exchange node " +
                  std::to_string(dest_node_id_) + " has no destinations.");
  }
  const TPartitionType::type type = partition_.type;
  if (type != TPartitionType::UNPARTITIONED && type != TPartitionType::RANDOM &&
      type != TPartitionType::HASH_PARTITIONED) {
    auto it = _TPartitionType_VALUES_TO_NAMES.find(type);
    std::string name = it == _TPartitionType_VALUES_TO_NAMES.end()
                           ? "unknown type " + std::to_string(static_cast<int>(type))
                           : std::string(it->second);
    return Status("DataStreamSender: unsupported output partition " + name +
                  " (only UNPARTITIONED, RANDOM and HASH_PARTITIONED).");
  }
  if (type == TPartitionType::HASH_PARTITIONED) {
    Status status = Expr::CreateExprTrees(pool_, partition_.partition_exprs, &partition_exprs_);
    if (!status.ok()) {
      return Status("DataStreamSender: the partition expressions do not build: " +
                    status.GetErrorMsg());
    }
    for (size_t i = 0; i < partition_exprs_.size(); ++i) {
      if (partition_exprs_[i] == nullptr) {
        partition_exprs_.clear();
        return Status("DataStreamSender: partition expression " + std::to_string(i) +
                      " has no nodes.");
      }
    }
    RETURN_IF_ERROR(Expr::Prepare(partition_exprs_, state, row_desc_, true));
    for (Expr* expr : partition_exprs_) partition_types_.push_back(expr->type());
    partition_values_.resize(partition_exprs_.size());
  }

  mem_tracker_.reset(
      new MemTracker(profile_, -1, "DataStreamSender", state->instance_mem_tracker()));
  bytes_sent_counter_ = profile_->AddCounter("BytesSent", TCounterType::BYTES);
  uncompressed_bytes_counter_ =
      profile_->AddCounter("UncompressedRowBatchSize", TCounterType::BYTES);
  serialize_batch_timer_ = profile_->AddCounter("SerializeBatchTime", TCounterType::TIME_NS);
  thrift_transmit_timer_ = profile_->AddCounter("ThriftTransmitTime(*)", TCounterType::TIME_NS);
  RuntimeProfile::Counter* bytes_sent = bytes_sent_counter_;
  RuntimeProfile::Counter* transmit_time = thrift_transmit_timer_;
  RuntimeProfile::Counter* total_time = profile_->total_time_counter();
  network_throughput_ = profile_->AddDerivedCounter(
      "NetworkThroughput(*)", TCounterType::BYTES_PER_SECOND,
      [bytes_sent, transmit_time] { return RuntimeProfile::UnitsPerSecond(bytes_sent, transmit_time); });
  overall_throughput_ = profile_->AddDerivedCounter(
      "OverallThroughput", TCounterType::BYTES_PER_SECOND,
      [bytes_sent, total_time] { return RuntimeProfile::UnitsPerSecond(bytes_sent, total_time); });

  // Only hash routing over several destinations copies rows into the
  // channels' buffers (see Send).
  const bool row_buffers = type == TPartitionType::HASH_PARTITIONED && channels_.size() > 1;
  const bool outgoing = is_random_ && channels_.size() > 1;
  for (std::unique_ptr<Channel>& channel : channels_) {
    RETURN_IF_ERROR(channel->Init(state, row_buffers, outgoing));
  }
  prepared_ = true;
  return Status::OK;
}

Status DataStreamSender::Open(RuntimeState* state) {
  return Expr::Open(partition_exprs_, state);
}

Status DataStreamSender::SerializeCompressed(RowBatch* batch, TRowBatch* output_batch,
                                             SerializeBuffer* window, SerializeBuffer* output,
                                             int64_t* uncompressed_size) {
  // The message but its data, as Serialize makes it; the offsets first,
  // since the source is read only as far as the data goes.
  const std::vector<TupleDescriptor*>& descs = batch->row_desc().tuple_descriptors();
  output_batch->row_tuples.clear();
  output_batch->tuple_data.clear();
  output_batch->__set_compression_type(THdfsCompression::NONE);
  output_batch->__set_num_rows(batch->num_rows());
  batch->row_desc().ToThrift(&output_batch->row_tuples);
  output_batch->__isset.tuple_offsets = true;
  output_batch->__isset.tuple_data = true;
  output_batch->tuple_offsets.resize(static_cast<size_t>(batch->num_rows()) * descs.size());
  int32_t* tuple_offset = output_batch->tuple_offsets.data();
  int64_t size = 0;
  int max_tuple = 1;
  for (int i = 0; i < batch->num_rows(); ++i) {
    TupleRow* row = batch->GetRow(i);
    for (size_t j = 0; j < descs.size(); ++j) {
      max_tuple = std::max(max_tuple, descs[j]->byte_size());
      Tuple* tuple = row->GetTuple(static_cast<int>(j));
      *tuple_offset++ = tuple == nullptr ? -1 : static_cast<int32_t>(size);
      if (tuple != nullptr) size += tuple->TotalByteSize(*descs[j]);
      if (size > MemPool::MAX_CHUNK_SIZE) {
        output_batch->__set_uncompressed_size(0);
        return Status("Row batch of " + std::to_string(batch->num_rows()) +
                      " rows holds more tuple data than a serialised batch holds");
      }
    }
  }
  output_batch->__set_uncompressed_size(static_cast<int32_t>(size));
  *uncompressed_size = RowBatch::GetBatchSize(*output_batch) + size;
  if (size == 0) return Status::OK;
  std::vector<uint8_t> scratch(max_tuple);
  uint8_t* window_data = window->Reserve(std::min(TupleDataSource::kWindow, size));
  char* compressed = reinterpret_cast<char*>(output->Reserve(
      static_cast<int64_t>(snappy::MaxCompressedLength(static_cast<size_t>(size)))));
  {
    TupleDataSource source(batch, descs, size, window_data, scratch.data());
    snappy::UncheckedByteArraySink sink(compressed);
    const int64_t compressed_length = static_cast<int64_t>(snappy::Compress(&source, &sink));
    if (compressed_length < size) {
      output_batch->tuple_data.assign(compressed, compressed_length);
      output_batch->__set_compression_type(THdfsCompression::SNAPPY);
      return Status::OK;
    }
  }
  // Not smaller: the data as it is, produced once more.
  output_batch->tuple_data.resize(static_cast<size_t>(size));
  TupleDataSource source(batch, descs, size, window_data, scratch.data());
  const int64_t filled =
      source.Fill(reinterpret_cast<uint8_t*>(&output_batch->tuple_data[0]), size);
  DCHECK_EQ(filled, size);
  return Status::OK;
}

uint32_t DataStreamSender::HashRow(const std::vector<const void*>& values,
                                   const std::vector<ColumnType>& types) {
  uint32_t hash = HASH_SEED;
  for (size_t i = 0; i < values.size(); ++i) {
    hash = RawValue::GetHashValueFnv(values[i], types[i], hash);
  }
  return hash;
}

Status DataStreamSender::Send(RuntimeState* state, RowBatch* batch, bool eos) {
  CHECK(!closed_) << "DataStreamSender::Send after Close";
  CHECK(prepared_) << "DataStreamSender::Send before a successful Prepare";
  RETURN_IF_ERROR(send_status_);
  ScopedTimer<MonotonicStopWatch> timer(profile_->total_time_counter());
  Status status;
  if (is_broadcast_ || channels_.size() == 1) {
    // Serialised while the channels send the previous batch, and handed
    // to follow it, so that each channel's worker goes on to it at once.
    status = SerializeBatch(batch, current_serialized_batch_);
    for (size_t i = 0; status.ok() && i < channels_.size(); ++i) {
      status = channels_[i]->SendBatch(current_serialized_batch_, channels_.size() == 1);
    }
    // Then the previous batch's calls must have ended: a failure of theirs
    // is this Send's, and the other batch is free for the next Send.
    for (size_t i = 0; status.ok() && i < channels_.size(); ++i) {
      status = channels_[i]->WaitForPreviousCalls();
    }
    // After a failure neither batch is reused.
    if (status.ok()) {
      current_serialized_batch_ = current_serialized_batch_ == &serialized_batches_[0]
                                      ? &serialized_batches_[1]
                                      : &serialized_batches_[0];
    }
  } else if (is_random_) {
    status = channels_[next_channel_idx_]->SendRows(batch);
    next_channel_idx_ = (next_channel_idx_ + 1) % static_cast<int>(channels_.size());
  } else {
    const uint32_t num_channels = static_cast<uint32_t>(channels_.size());
    num_rows_partitioned_ += batch->num_rows();
    for (int i = 0; status.ok() && i < batch->num_rows(); ++i) {
      TupleRow* row = batch->GetRow(i);
      for (size_t e = 0; e < partition_exprs_.size(); ++e) {
        partition_values_[e] = partition_exprs_[e]->GetValue(row);
      }
      uint32_t hash = HashRow(partition_values_, partition_types_);
      status = channels_[hash % num_channels]->AddRow(row);
    }
  }
  if (status.ok() && eos) status = FlushAndEndStreams();
  if (!status.ok()) send_status_ = status;
  return status;
}

Status DataStreamSender::FlushAndEndStreams() {
  Status first;
  std::vector<bool> started(channels_.size(), false);
  for (size_t i = 0; i < channels_.size(); ++i) {
    Status status = channels_[i]->StartEndOfStream();
    started[i] = status.ok();
    if (first.ok()) first = status;
  }
  for (size_t i = 0; i < channels_.size(); ++i) {
    if (!started[i]) continue;
    Status status = channels_[i]->FinishEndOfStream();
    if (first.ok()) first = status;
  }
  return first;
}

Status DataStreamSender::SerializeBatch(RowBatch* src, TRowBatch* dest) {
  VLOG(3) << "serializing " << src->num_rows() << " rows";
  int64_t uncompressed_bytes = 0;
  {
    ScopedTimer<MonotonicStopWatch> timer(serialize_batch_timer_);
    // In one pass, without a buffer of the whole data: the batch's
    // rows are read once and the data is compressed from this thread's
    // cache.
    if (serialize_window_ == nullptr) {
      serialize_window_.reset(new SerializeBuffer());
      serialize_output_.reset(new SerializeBuffer());
    }
    RETURN_IF_ERROR(SerializeCompressed(src, dest, serialize_window_.get(),
                                        serialize_output_.get(), &uncompressed_bytes));
  }
  CountSerialized(*dest, uncompressed_bytes);
  return Status::OK;
}

void DataStreamSender::CountSerialized(const TRowBatch& batch, int64_t uncompressed_bytes) {
  bytes_sent_counter_->Update(RowBatch::GetBatchSize(batch));
  uncompressed_bytes_counter_->Update(uncompressed_bytes);
}

void DataStreamSender::Close(RuntimeState* state) {
  if (closed_) return;
  for (std::unique_ptr<Channel>& channel : channels_) channel->Close(state);
  Expr::Close(partition_exprs_, state);
  if (mem_tracker_ != nullptr) mem_tracker_->UnregisterFromParent();
  closed_ = true;
}

int64_t DataStreamSender::GetNumDataBytesSent() const {
  int64_t total = 0;
  for (const std::unique_ptr<Channel>& channel : channels_) total += channel->num_data_bytes_sent();
  return total;
}

}  // namespace orvex
