// Copyright (c) the Orvex developers.
//
// The data sink of a fragment instance whose output feeds an exchange of
// another fragment: it delivers the instance's row batches to the consuming
// fragment instances with TransmitData calls, one channel per destination.
//
// How rows spread over the channels follows the sink's output partition:
// UNPARTITIONED sends every batch to every destination, RANDOM sends whole
// batches round-robin, HASH_PARTITIONED routes each row by the FNV hash of
// its partition values. With a single destination every mode sends whole
// batches and evaluates nothing.
//
// Each channel sends on a thread it takes from a process-wide cache for each
// call (threads wait there between calls) and keeps at most one call in
// flight, so the fragment thread goes on producing while a call
// runs. Round robin over several destinations hands a channel its next
// batch uncompressed while the channel's call is still in flight: a worker
// compresses it meanwhile and sends it once that call has ended, so at
// most two batches per channel are on their way (charged to the sender's
// tracker) and the fragment thread only copies rows out. Calls are
// numbered per channel (data calls from 0, the end of stream the next
// number) and go out in that order: the one resend after a transport
// failure carries the same number, and the receiver applies each number
// once. A whole batch or an end of stream handed while the channel's last
// call is in flight, and a round-robin batch compressed before it has
// ended, is made by that call's worker right after it: no thread is woken
// between two calls of a channel.
//
// The stream ends in the last Send (eos set): every channel flushes its
// buffered rows and sends its end of stream, and the first failure is
// returned, so a stream that cannot end fails the instance instead of
// leaving its consumer waiting. Close waits for the last call; it ends only the
// channels the last Send never reached (the instance failed before), its
// failures going to the instance's error log.
//
// Waits for a call observe the runtime state's cancellation: once the
// instance is cancelled, a call in flight is abandoned (its connection shut
// down and dropped from the client cache) and the sender returns CANCELLED,
// so an instance whose receiver hangs still ends.

#ifndef ORVEX_RUNTIME_DATA_STREAM_SENDER_H
#define ORVEX_RUNTIME_DATA_STREAM_SENDER_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/status.h"
#include "exec/data-sink.h"
#include "generated/DataSinks_types.h"
#include "generated/OrvexInternalService_types.h"
#include "generated/Results_types.h"
#include "runtime/descriptors.h"
#include "util/runtime-profile.h"

namespace orvex {

class Expr;
class MemTracker;
class ObjectPool;
class RowBatch;
class RuntimeState;
class SerializeBuffer;
class TupleRow;

class DataStreamSender : public DataSink {
 public:
  // The FNV offset basis every row hash starts from.
  static constexpr uint32_t HASH_SEED = 0x811c9dc5u;

  // Checks nothing and starts nothing: a bad description (no destinations,
  // an unsupported partition type, partition expressions that do not
  // build) is Prepare's error.
  DataStreamSender(ObjectPool* pool, int sender_id, const RowDescriptor& row_desc,
                   const TDataStreamSink& sink,
                   const std::vector<TPlanFragmentDestination>& destinations,
                   int per_channel_buffer_size);
  // Abandons a channel's call still in flight, waits until its thread has
  // let go of the channel, and sends nothing.
  ~DataStreamSender() override;

  Status Prepare(RuntimeState* state) override;
  Status Open(RuntimeState* state) override;
  // Sends 'batch' as the partition says; with 'eos' then ends every
  // channel's stream. After an error every later Send returns it.
  Status Send(RuntimeState* state, RowBatch* batch, bool eos) override;
  void Close(RuntimeState* state) override;
  RuntimeProfile* profile() override { return profile_; }

  // Serialises 'src' into 'dest' and counts its bytes.
  Status SerializeBatch(RowBatch* src, TRowBatch* dest);
  // Counts the bytes of 'batch', serialised from 'uncompressed_bytes'; from
  // any thread.
  void CountSerialized(const TRowBatch& batch, int64_t uncompressed_bytes);

  // Bytes of the data calls that completed, over all channels; may be read
  // from any thread while calls run.
  int64_t GetNumDataBytesSent() const;

  // RowBatch::Serialize of 'batch' into 'output_batch' (the same message,
  // byte for byte, and '*uncompressed_size'), with the data compressed as
  // it is produced: it goes through 64 KiB windows ('window'), one of
  // Snappy's blocks each, that Snappy compresses one by one (into 'output')
  // from this thread's cache, instead of through a buffer of the whole
  // data; where that is not smaller it is produced again into the message.
  // 'window' and 'output' are kept between calls.
  static Status SerializeCompressed(RowBatch* batch, TRowBatch* output_batch,
                                    SerializeBuffer* window, SerializeBuffer* output,
                                    int64_t* uncompressed_size);

  // The channel a row of these partition values goes to among
  // 'num_channels' (in destination order): h = HASH_SEED, then
  // RawValue::GetHashValueFnv of each value in order (null for NULL), then
  // all 32 bits of h modulo the count.
  static uint32_t HashRow(const std::vector<const void*>& values,
                          const std::vector<ColumnType>& types);

  // The destination index of each channel position: the list's order for
  // hash partitioning, a shuffle seeded by the sender id otherwise.
  const std::vector<int>& channel_order() const { return channel_order_; }
  int num_channels() const { return static_cast<int>(channels_.size()); }
  // Rows whose partition expressions were evaluated (hash routing only).
  int64_t num_rows_partitioned() const { return num_rows_partitioned_; }

 private:
  class Channel;

  // Every channel's buffered rows, then its end of stream; the first
  // failure, after every healthy channel had its turn.
  Status FlushAndEndStreams();

  const int sender_id_;
  RuntimeState* state_ = nullptr;
  ObjectPool* pool_;
  const RowDescriptor row_desc_;
  const TDataStreamSink sink_;
  const TDataPartition partition_;
  const bool is_broadcast_;
  const bool is_random_;
  int next_channel_idx_ = 0;
  bool prepared_ = false;
  // The first error Send returned.
  Status send_status_;

  // Whole-batch sending alternates between these two: a channel may still
  // be sending the previous batch while the next is serialised.
  TRowBatch serialized_batches_[2];
  TRowBatch* current_serialized_batch_ = &serialized_batches_[0];
  // SerializeBatch's window and compressor output, kept between batches.
  std::unique_ptr<SerializeBuffer> serialize_window_;
  std::unique_ptr<SerializeBuffer> serialize_output_;

  std::vector<Expr*> partition_exprs_;
  std::vector<ColumnType> partition_types_;
  // Scratch for one row's partition values.
  std::vector<const void*> partition_values_;
  int64_t num_rows_partitioned_ = 0;

  // Charged with the channels' row buffers and round robin's batches, so
  // it outlives the channels.
  std::unique_ptr<MemTracker> mem_tracker_;
  std::vector<std::unique_ptr<Channel>> channels_;
  std::vector<int> channel_order_;

  RuntimeProfile* profile_ = nullptr;
  RuntimeProfile::Counter* serialize_batch_timer_ = nullptr;
  RuntimeProfile::Counter* thrift_transmit_timer_ = nullptr;
  RuntimeProfile::Counter* bytes_sent_counter_ = nullptr;
  RuntimeProfile::Counter* uncompressed_bytes_counter_ = nullptr;
  RuntimeProfile::Counter* network_throughput_ = nullptr;
  RuntimeProfile::Counter* overall_throughput_ = nullptr;

  const int dest_node_id_;
};

}  // namespace orvex

#endif
