// Copyright (c) the Orvex developers.

#include "runtime/data-stream-mgr.h"

#include <chrono>
#include <limits>

#include <gflags/gflags.h>
#include <glog/logging.h>

#include "generated/OrvexInternalService_types.h"
#include "gutil/strings/substitute.h"
#include "runtime/data-stream-recvr.h"
#include "runtime/raw-value.h"
#include "runtime/row-batch.h"
#include "runtime/runtime-state.h"
#include "util/debug-util.h"
#include "util/time.h"

// Routes incoming exchange calls to the receiver registered for their fragment instance and plan
// node. CreateRecvr registers a receiver; TransmitData, AddData and CloseSender go through
// Deliver, which waits a limited time for a receiver that is not there yet and then passes the
// call on without holding the registry lock. DeregisterRecvr cancels a receiver, removes it and
// remembers its key for a while, so that late calls are dropped quietly instead of failing. The
// live receivers, their index by instance and the closed keys are all guarded by registry_lock_
// and have to change together.
DEFINE_int32(datastream_registration_wait_ms, 5000,
             "(Advanced) How long a row batch for an exchange whose receiver is not registered "
             "yet waits for its registration before its sender is told the receiver is unknown.");
// With 0 or a negative value no closed receiver is remembered, and a late call then waits and
// fails as one for an unknown receiver.
DEFINE_int32(datastream_closed_streams_max, 100000,
             "(Advanced) The number of closed exchange receivers remembered, so that row "
             "batches still arriving for them are dropped without an error.");
DEFINE_int32(datastream_closed_stream_age_s, 300,
             "(Advanced) How long, in seconds, a closed exchange receiver is remembered.");

namespace orvex {

namespace {

std::string KeyText(const TUniqueId& fragment_instance_id, int node_id) {
  return strings::Substitute("fragment_instance_id=$0 node_id=$1", PrintId(fragment_instance_id),
                             node_id);
}

}  // namespace

// Each step feeds the previous hash in as the seed, so both halves of the id and the node
// contribute. Registration, lookup and removal must all use this function. Different keys may
// share a hash, which is why the callers compare the ids as well.
uint32_t DataStreamMgr::GetHashValue(const TUniqueId& fragment_instance_id, int node_id) {
  uint32_t value = RawValue::GetHashValue(&fragment_instance_id.lo, ColumnType(TYPE_BIGINT), 0);
  value = RawValue::GetHashValue(&fragment_instance_id.hi, ColumnType(TYPE_BIGINT), value);
  value = RawValue::GetHashValue(&node_id, ColumnType(TYPE_INT), value);
  return value;
}

Status DataStreamMgr::CreateRecvr(RuntimeState* state, const RowDescriptor& row_desc,
                                  const TUniqueId& fragment_instance_id, int dest_node_id,
                                  int num_senders, int64_t buffer_size, RuntimeProfile* profile,
                                  bool is_merging, std::shared_ptr<DataStreamRecvr>* recvr) {
  // A missing profile stops the process, while bad sender counts and buffer sizes below come back
  // as an error status.
  CHECK(profile != nullptr);
  // Cleared first, so that after an error the caller holds no receiver from before.
  recvr->reset();
  VLOG(2) << "creating receiver for fragment=" << PrintId(fragment_instance_id)
          << ", node=" << dest_node_id;
  if (num_senders <= 0) {
    return Status(strings::Substitute("Exchange receiver $0 expects $1 senders; at least one is "
                                      "needed.",
                                      KeyText(fragment_instance_id, dest_node_id), num_senders));
  }
  if (buffer_size <= 0) {
    return Status(strings::Substitute("Exchange receiver $0 has a buffer of $1 bytes; it must "
                                      "be positive.",
                                      KeyText(fragment_instance_id, dest_node_id), buffer_size));
  }
  uint32_t hash = GetHashValue(fragment_instance_id, dest_node_id);
  {
    // The check for a duplicate and the insertion happen under one lock. Two concurrent calls with
    // the same key therefore cannot both register.
    MutexLock l(&registry_lock_);
    // A second receiver under one key would split the stream between them.
    if (FindRecvrLocked(fragment_instance_id, dest_node_id) != nullptr) {
      return Status(strings::Substitute("An exchange receiver for $0 is already registered.",
                                        KeyText(fragment_instance_id, dest_node_id)));
    }
    std::shared_ptr<DataStreamRecvr> created(
        new DataStreamRecvr(this, state->instance_mem_tracker(), row_desc, fragment_instance_id,
                            dest_node_id, num_senders, is_merging, buffer_size, profile));
    // Each receiver is entered twice: here by instance and node, so that Cancel can walk one
    // instance's receivers, and in recvrs_by_hash_ for lookups by key.
    streams_by_instance_.insert(RecvrKey(fragment_instance_id, dest_node_id));
    recvrs_by_hash_.emplace(hash, created);
    // A key that is registered again is live, no longer closed. Its older entry in closed_order_
    // stays behind, and PruneClosedLocked copes with it.
    closed_streams_.erase(RecvrKey(fragment_instance_id, dest_node_id));
    *recvr = std::move(created);
  }
  // Waiting calls may be for different keys, so all of them are woken; those whose receiver is
  // still absent go back to waiting.
  registered_cv_.notify_all();
  return Status::OK;
}

std::shared_ptr<DataStreamRecvr> DataStreamMgr::FindRecvrLocked(
    const TUniqueId& fragment_instance_id, int node_id) {
  VLOG(3) << "looking up fragment_instance_id=" << PrintId(fragment_instance_id)
          << ", node=" << node_id;
  uint32_t hash = GetHashValue(fragment_instance_id, node_id);
  // A hash can hold several receivers, so the whole range is searched and both the instance and
  // the node are compared. The caller must hold registry_lock_, but the reference it gets back
  // stays valid after unlocking.
  auto range = recvrs_by_hash_.equal_range(hash);
  for (auto it = range.first; it != range.second; ++it) {
    const DataStreamRecvr& recvr = *it->second;
    if (recvr.fragment_instance_id() == fragment_instance_id &&
        recvr.dest_node_id() == node_id) {
      return it->second;
    }
  }
  return nullptr;
}

std::shared_ptr<DataStreamRecvr> DataStreamMgr::FindRecvr(const TUniqueId& fragment_instance_id,
                                                          int node_id, bool acquire_lock)
    NO_THREAD_SAFETY_ANALYSIS {
  // With acquire_lock false the caller must already hold registry_lock_. The lock is taken
  // conditionally, which the static thread analysis cannot follow, so it is switched off for this
  // method.
  if (!acquire_lock) return FindRecvrLocked(fragment_instance_id, node_id);
  MutexLock l(&registry_lock_);
  return FindRecvrLocked(fragment_instance_id, node_id);
}

// There are three outcomes: OK with a receiver, OK with a null receiver when the stream is already
// closed, and an error when the wait runs out. Callers must therefore test the pointer even after
// OK.
Status DataStreamMgr::FindRecvrOrWait(const TUniqueId& fragment_instance_id, int node_id,
                                      std::shared_ptr<DataStreamRecvr>* recvr) {
  const RecvrKey key(fragment_instance_id, node_id);
  // The deadline is fixed once, so wakeups meant for other keys do not extend the wait. A wait of
  // 0 or less still makes one lookup.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(std::max(0, FLAGS_datastream_registration_wait_ms));
  UniqueLock l(&registry_lock_);
  while (true) {
    *recvr = FindRecvrLocked(fragment_instance_id, node_id);
    if (*recvr != nullptr) return Status::OK;
    // Expired keys are dropped before the check below, so a receiver closed too long ago counts as
    // unknown even if none has been deregistered since.
    PruneClosedLocked(MonotonicMillis());
    // Closed: its consumer needs nothing more (it may have stopped at its
    // limit), so late calls are dropped.
    if (closed_streams_.count(key) > 0) return Status::OK;
    // Tested after the lookup, so a receiver registered just as the time runs out is still found.
    if (std::chrono::steady_clock::now() >= deadline) break;
    // Releases the lock while waiting, without which no receiver could be registered. The loop
    // looks again after every wakeup, so a spurious one does no harm.
    registered_cv_.wait_until(l.native(), deadline);
  }
  return Status(strings::Substitute(
      "No exchange receiver for $0 was registered within $1 ms: unknown row receiver.",
      KeyText(fragment_instance_id, node_id), FLAGS_datastream_registration_wait_ms));
}

Status DataStreamMgr::Deliver(const TUniqueId& fragment_instance_id, int dest_node_id,
                              int sender_id, const TRowBatch* row_batch, bool eos,
                              int64_t sequence) {
  std::shared_ptr<DataStreamRecvr> recvr;
  // The registry lock is released again when this returns. A call that then waits inside its
  // receiver does not hold up lookups or registrations for others.
  RETURN_IF_ERROR(FindRecvrOrWait(fragment_instance_id, dest_node_id, &recvr));
  if (recvr == nullptr) {
    VLOG(2) << "dropped a call for the closed receiver of "
            << KeyText(fragment_instance_id, dest_node_id);
    return Status::OK;
  }
  // The shared reference keeps the receiver alive while this call waits,
  // even when it is closed and deregistered meanwhile.
  return recvr->ReceiveCall(sender_id, row_batch, eos, sequence);
}

Status DataStreamMgr::AddData(const TUniqueId& fragment_instance_id, int dest_node_id,
                              const TRowBatch& row_batch, int sender_id, int64_t sequence) {
  VLOG(3) << "AddData(): fragment_instance_id=" << PrintId(fragment_instance_id)
          << " node=" << dest_node_id << " size=" << RowBatch::GetBatchSize(row_batch);
  return Deliver(fragment_instance_id, dest_node_id, sender_id, &row_batch, false, sequence);
}

Status DataStreamMgr::CloseSender(const TUniqueId& fragment_instance_id, int dest_node_id,
                                  int sender_id, int64_t sequence) {
  VLOG(2) << "CloseSender(): fragment_instance_id=" << PrintId(fragment_instance_id)
          << ", node=" << dest_node_id;
  // A null batch with eos set ends the sender without bringing rows.
  return Deliver(fragment_instance_id, dest_node_id, sender_id, nullptr, true, sequence);
}

// Checks the version first, then the destination fields, then the sequence number, and delivers
// only a call that passes all three. Whatever happens is reported through the status in the
// result.
void DataStreamMgr::TransmitData(const TTransmitDataParams& params, TTransmitDataResult* result) {
  // Counts 0 when the call has no batch. A negative row count is treated like an empty batch by
  // the test for num_rows > 0 further down.
  const int num_rows = params.__isset.row_batch ? params.row_batch.num_rows : 0;
  const bool eos = params.__isset.eos && params.eos;
  VLOG(3) << "TransmitData(): instance_id=" << PrintId(params.dest_fragment_instance_id)
          << " node_id=" << params.dest_node_id << " #rows=" << num_rows
          << "sender_id=" << params.sender_id << " eos=" << (eos ? "true" : "false");
  Status status;
  if (params.protocol_version != OrvexInternalServiceVersion::V1) {
    status = Status(strings::Substitute("TransmitData: unsupported protocol version $0.",
                                        static_cast<int>(params.protocol_version)));
  } else if (!params.__isset.dest_fragment_instance_id || !params.__isset.dest_node_id ||
             !params.__isset.sender_id) {
    status = Status(
        "TransmitData: the call lacks its destination instance, node or sender id.");
  } else {
    // A call without a number is passed on as NO_SEQUENCE, which keeps it apart from a call
    // numbered 0.
    const int64_t sequence = params.__isset.sequence ? params.sequence : NO_SEQUENCE;
    if (params.__isset.sequence && params.sequence < 0) {
      status = Status(strings::Substitute("TransmitData: negative sequence number $0.",
                                          params.sequence));
    } else {
      // A batch without rows is never queued; a numbered call without rows
      // still counts as its sender's call.
      const TRowBatch* batch = num_rows > 0 ? &params.row_batch : nullptr;
      if (batch != nullptr) {
        VLOG(3) << "AddData(): fragment_instance_id="
                << PrintId(params.dest_fragment_instance_id) << " node=" << params.dest_node_id
                << " size=" << RowBatch::GetBatchSize(*batch);
      }
      if (eos) {
        VLOG(2) << "CloseSender(): fragment_instance_id="
                << PrintId(params.dest_fragment_instance_id) << ", node=" << params.dest_node_id;
      }
      // Rows and an end of stream in one call go to the receiver together, in a single Deliver. A
      // call without rows, end or number is answered OK without a lookup, even if its receiver is
      // unknown, whereas one with only sequence 4 is delivered.
      if (batch != nullptr || eos || sequence != NO_SEQUENCE) {
        status = Deliver(params.dest_fragment_instance_id, params.dest_node_id,
                         params.sender_id, batch, eos, sequence);
      }
    }
  }
  status.SetTStatus(result);
}

Status DataStreamMgr::DeregisterRecvr(const TUniqueId& fragment_instance_id, int node_id) {
  VLOG(1) << "DeregisterRecvr(): fragment_instance_id=" << PrintId(fragment_instance_id)
          << ", node=" << node_id;
  uint32_t hash = GetHashValue(fragment_instance_id, node_id);
  {
    MutexLock l(&registry_lock_);
    auto range = recvrs_by_hash_.equal_range(hash);
    for (auto it = range.first; it != range.second; ++it) {
      DataStreamRecvr* recvr = it->second.get();
      if (recvr->fragment_instance_id() == fragment_instance_id &&
          recvr->dest_node_id() == node_id) {
        // Cancelled while still registered and under the lock, so no lookup can return a receiver
        // that is being removed but not yet cancelled.
        recvr->CancelStream();
        // The key is a copy made before the receiver is erased, so the entries for closed streams
        // do not depend on the receiver's memory.
        RecvrKey key(fragment_instance_id, node_id);
        streams_by_instance_.erase(key);
        // This invalidates the iterator. The loop must not continue afterwards, and the return
        // below sees to that.
        recvrs_by_hash_.erase(it);
        int64_t now = MonotonicMillis();
        // The same time goes into the map and the queue, because PruneClosedLocked matches the two
        // by it. Closing a key again overwrites the time in the map and adds a second entry to the
        // queue.
        closed_streams_[key] = now;
        closed_order_.emplace_back(now, key);
        PruneClosedLocked(now);
        // Calls waiting for this key now drop their batches.
        registered_cv_.notify_all();
        return Status::OK;
      }
    }
  }
  // Also reached when a receiver is deregistered a second time, since a remembered closed key does
  // not count as registered.
  std::string msg = "unknown row receiver id: fragment_instance_id=" +
                    PrintId(fragment_instance_id) + " node_id=" + std::to_string(node_id);
  LOG(ERROR) << msg;
  return Status(msg);
}

// Needs registry_lock_. Entries are queued in the order of closing, so the loop can stop at the
// first one that is neither too old nor over the count. With an age of 300 s, an entry exactly
// 300000 ms old is kept and one of 300001 ms goes.
void DataStreamMgr::PruneClosedLocked(int64_t now_ms) {
  const int64_t max_age_ms = int64_t{std::max(0, FLAGS_datastream_closed_stream_age_s)} * 1000;
  const size_t max_count = static_cast<size_t>(std::max(0, FLAGS_datastream_closed_streams_max));
  while (!closed_order_.empty() &&
         (closed_order_.size() > max_count || now_ms - closed_order_.front().first > max_age_ms)) {
    const std::pair<int64_t, RecvrKey>& oldest = closed_order_.front();
    // Suppose a key was closed at 1000, registered again and closed at 5000. The queue then holds
    // both times but the map only 5000, so dropping the first entry must leave the map alone.
    auto it = closed_streams_.find(oldest.second);
    // A key closed again later has a newer entry of its own.
    if (it != closed_streams_.end() && it->second == oldest.first) closed_streams_.erase(it);
    // Must come last, because oldest refers to the element removed here.
    closed_order_.pop_front();
  }
}

void DataStreamMgr::Cancel(const TUniqueId& fragment_instance_id) {
  VLOG(1) << "cancelling all streams for fragment=" << PrintId(fragment_instance_id);
  MutexLock l(&registry_lock_);
  // The set is ordered by instance and then by node, so the smallest possible node id finds the
  // instance's first receiver, and the loop ends at the first key of another instance.
  for (auto it = streams_by_instance_.lower_bound(
           RecvrKey(fragment_instance_id, std::numeric_limits<int>::min()));
       it != streams_by_instance_.end() && it->first == fragment_instance_id; ++it) {
    std::shared_ptr<DataStreamRecvr> recvr = FindRecvrLocked(it->first, it->second);
    if (recvr == nullptr) {
      LOG(ERROR) << "Cancel(): missing in stream_map: fragment=" << PrintId(it->first)
                 << " node=" << it->second;
      // The two indexes disagree about this key. The remaining receivers of the instance are still
      // cancelled.
      continue;
    }
    // The receiver stays registered until DeregisterRecvr. CancelStream runs under registry_lock_
    // here as it does there, so it must not call back into a method that takes this lock.
    recvr->CancelStream();
  }
}

int DataStreamMgr::num_recvrs() {
  MutexLock l(&registry_lock_);
  // Counts registered receivers, cancelled ones included; closed keys that are merely remembered
  // do not count.
  return static_cast<int>(recvrs_by_hash_.size());
}

}  // namespace orvex
