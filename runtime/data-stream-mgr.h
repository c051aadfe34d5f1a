// Copyright (c) the Orvex developers.
//
// The process's registry of row-batch stream receivers: one receiver per
// exchange node of every fragment instance running here, keyed by (fragment
// instance id, exchange node id). Senders on other daemons deliver their
// batches with TransmitData; the internal service's handler passes each call
// to TransmitData below, which finds the receiver and hands it the batch and
// the end of the sender's stream.
//
// Delivery is exactly once for calls that carry a sequence number (see
// DataStreamRecvr). A call for a key that was closed a short while ago is
// dropped and answered OK: a consumer that stopped at its limit must not
// turn a finished query into an error. A call for a key that is not
// registered waits up to --datastream_registration_wait_ms for the receiver
// and then fails, naming the key, so that its sender fails rather than lose
// rows while reporting success.
//
// Each execution environment owns one manager, and a manager sees only its
// own receivers, so several backends can share a process in tests.
//
// The environment constructs and destroys the manager (both inline here); the
// operations live with the receivers in library orvex_data_stream, above rows
// and the sorted-run merger they use.

#ifndef ORVEX_RUNTIME_DATA_STREAM_MGR_H
#define ORVEX_RUNTIME_DATA_STREAM_MGR_H

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>
#include <utility>

#include "common/mutex.h"
#include "common/status.h"
#include "generated/Types_types.h"

namespace orvex {

class DataStreamRecvr;
class RowDescriptor;
class RuntimeProfile;
class RuntimeState;
class TRowBatch;
class TTransmitDataParams;
class TTransmitDataResult;

class DataStreamMgr {
 public:
  // A call without a sequence number.
  static constexpr int64_t NO_SEQUENCE = -1;

  DataStreamMgr() {}
  // Drops the registry's references to receivers still registered.
  ~DataStreamMgr() {}

  DataStreamMgr(const DataStreamMgr&) = delete;
  DataStreamMgr& operator=(const DataStreamMgr&) = delete;

  // Creates the receiver of exchange node 'dest_node_id' of fragment instance
  // 'fragment_instance_id' for 'num_senders' senders under a budget of
  // 'buffer_size' bytes of queued serialised batches, charging its memory
  // below the instance's tracker of 'state', with its counters in 'profile'
  // (not null), and registers it. A key that is already registered, a
  // sender count or budget below 1 are errors.
  Status CreateRecvr(RuntimeState* state, const RowDescriptor& row_desc,
                     const TUniqueId& fragment_instance_id, int dest_node_id, int num_senders,
                     int64_t buffer_size, RuntimeProfile* profile, bool is_merging,
                     std::shared_ptr<DataStreamRecvr>* recvr);

  // The receiver or null. With 'acquire_lock' false the caller holds the
  // registry lock.
  std::shared_ptr<DataStreamRecvr> FindRecvr(const TUniqueId& fragment_instance_id,
                                             int node_id, bool acquire_lock = true);

  // One data call: hands 'row_batch' of sender 'sender_id' to the receiver,
  // waiting while its budget is exhausted. OK when the batch was queued,
  // dropped (receiver closed or cancelled) or is a duplicate; an error for
  // a refused batch, a bad sender id, a sequence gap, a batch after its
  // sender's end of stream, or a receiver that never registered.
  Status AddData(const TUniqueId& fragment_instance_id, int dest_node_id,
                 const TRowBatch& row_batch, int sender_id, int64_t sequence = NO_SEQUENCE);

  // The end-of-stream call of sender 'sender_id'; errors as for AddData.
  Status CloseSender(const TUniqueId& fragment_instance_id, int dest_node_id, int sender_id,
                     int64_t sequence = NO_SEQUENCE);

  // The receiving half of the internal service's TransmitData: the row batch
  // (when it has rows), then the end of stream (when 'eos' is set), as one
  // call of one sequence number. The outcome goes into 'result'.
  void TransmitData(const TTransmitDataParams& params, TTransmitDataResult* result);

  // Cancels every receiver of that fragment instance; they stay registered
  // until closed.
  void Cancel(const TUniqueId& fragment_instance_id);

  // The key hash of the registry.
  static uint32_t GetHashValue(const TUniqueId& fragment_instance_id, int node_id);

  // Registered receivers; for tests.
  int num_recvrs();

 private:
  friend class DataStreamRecvr;

  typedef std::pair<TUniqueId, int> RecvrKey;

  // Orders keys by instance id (hi, then lo) and node id, so that all keys
  // of one instance are adjacent.
  struct ComparisonOp {
    bool operator()(const RecvrKey& a, const RecvrKey& b) const {
      if (a.first.hi != b.first.hi) return a.first.hi < b.first.hi;
      if (a.first.lo != b.first.lo) return a.first.lo < b.first.lo;
      return a.second < b.second;
    }
  };

  std::shared_ptr<DataStreamRecvr> FindRecvrLocked(const TUniqueId& fragment_instance_id,
                                                   int node_id) REQUIRES(registry_lock_);

  // The receiver of the key, waiting for its registration. OK with a null
  // receiver for a key closed not long ago (its calls are dropped).
  Status FindRecvrOrWait(const TUniqueId& fragment_instance_id, int node_id,
                         std::shared_ptr<DataStreamRecvr>* recvr);

  // One call of a sender: its batch (or none) and its end of stream.
  Status Deliver(const TUniqueId& fragment_instance_id, int dest_node_id, int sender_id,
                 const TRowBatch* row_batch, bool eos, int64_t sequence);

  // Cancels the receiver, removes it and remembers its key as closed. Called
  // by DataStreamRecvr::Close only.
  Status DeregisterRecvr(const TUniqueId& fragment_instance_id, int node_id);

  // Forgets closed keys beyond the count and age bounds.
  void PruneClosedLocked(int64_t now_ms) REQUIRES(registry_lock_);

  Mutex registry_lock_;
  // Receivers are registered, found or closed; waiters for a registration
  // check again.
  std::condition_variable registered_cv_;
  std::unordered_multimap<uint32_t, std::shared_ptr<DataStreamRecvr>> recvrs_by_hash_
      GUARDED_BY(registry_lock_);
  std::set<RecvrKey, ComparisonOp> streams_by_instance_ GUARDED_BY(registry_lock_);
  // Keys closed recently, with the time they were closed (monotonic ms),
  // and the same in the order they were closed.
  std::map<RecvrKey, int64_t, ComparisonOp> closed_streams_ GUARDED_BY(registry_lock_);
  std::deque<std::pair<int64_t, RecvrKey>> closed_order_ GUARDED_BY(registry_lock_);
};

}  // namespace orvex

#endif
