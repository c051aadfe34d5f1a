// Copyright (c) the Orvex developers.

#include "statestore/failure-detector.h"

#include <limits>

#include <glog/logging.h>

#include "util/time.h"

namespace orvex {

// Keeps one map entry per peer, a miss count or a clock reading, and works out the state from it
// on each query, so a timeout shows without any new heartbeat. In both detectors UpdateHeartbeat
// records the outcome and GetPeerState applies the thresholds. Each map is touched only under its
// detector's lock_. The table below is indexed by PeerState value, so its order must match the
// enum.
static const std::string PEER_STATE_TO_STRING[] = {"FAILED", "SUSPECTED", "OK", "UNKNOWN"};

const std::string& FailureDetector::PeerStateToString(PeerState state) {
  int index = static_cast<int>(state);
  // The 4 is the table's length; a new state must extend the enum, the table and this bound
  // together.
  CHECK(index >= 0 && index < 4) << "Unknown peer state " << index;
  return PEER_STATE_TO_STRING[index];
}

MissedHeartbeatFailureDetector::MissedHeartbeatFailureDetector(int32_t max_missed_heartbeats,
                                                               int32_t suspect_missed_heartbeats)
  : max_missed_heartbeats_(max_missed_heartbeats),
    suspect_missed_heartbeats_(suspect_missed_heartbeats) {}

FailureDetector::PeerState MissedHeartbeatFailureDetector::UpdateHeartbeat(
    const std::string& peer, bool seen) {
  {
    MutexLock l(&lock_);
    // An unknown peer is inserted with a count of 0, so its first miss makes it 1.
    int32_t& count = missed_heartbeat_counts_[peer];
    if (seen) {
      count = 0;
      return OK;
    }
    // The block ends here to release lock_, because GetPeerState takes it itself.
    if (count < std::numeric_limits<int32_t>::max()) ++count;
  }
  return GetPeerState(peer);
}

FailureDetector::PeerState MissedHeartbeatFailureDetector::GetPeerState(
    const std::string& peer) {
  MutexLock l(&lock_);
  auto it = missed_heartbeat_counts_.find(peer);
  if (it == missed_heartbeat_counts_.end()) return UNKNOWN;
  // Both comparisons are strict: with (10, 5), a count of 5 is OK, 6 is SUSPECTED and 11 is
  // FAILED.
  if (it->second > max_missed_heartbeats_) return FAILED;
  if (it->second > suspect_missed_heartbeats_) return SUSPECTED;
  return OK;
}

void MissedHeartbeatFailureDetector::EvictPeer(const std::string& peer) {
  MutexLock l(&lock_);
  // Erasing an absent peer does nothing.
  missed_heartbeat_counts_.erase(peer);
}

// An empty 'clock' compares equal to nullptr and is replaced, so clock_ can always be called.
TimeoutFailureDetector::TimeoutFailureDetector(std::chrono::milliseconds failure_timeout,
                                               std::chrono::milliseconds suspect_timeout,
                                               Clock clock)
  : failure_timeout_(failure_timeout),
    suspect_timeout_(suspect_timeout),
    clock_(clock != nullptr ? std::move(clock) : Clock(MonotonicMillis)) {}

FailureDetector::PeerState TimeoutFailureDetector::UpdateHeartbeat(const std::string& peer,
                                                                   bool seen) {
  // A miss writes nothing: with (30 s, 15 s), one arriving 20 s after the last seen heartbeat
  // returns SUSPECTED.
  if (seen) {
    int64_t now = clock_();
    MutexLock l(&lock_);
    peer_heartbeat_map_[peer] = now;
  }
  return GetPeerState(peer);
}

FailureDetector::PeerState TimeoutFailureDetector::GetPeerState(const std::string& peer) {
  // Read before the lock: the clock is the caller's code. A heartbeat
  // recorded in between only makes the elapsed time negative, which is OK.
  int64_t now = clock_();
  MutexLock l(&lock_);
  auto it = peer_heartbeat_map_.find(peer);
  if (it == peer_heartbeat_map_.end()) return UNKNOWN;
  std::chrono::milliseconds elapsed(now - it->second);
  if (elapsed > failure_timeout_) return FAILED;
  if (elapsed > suspect_timeout_) return SUSPECTED;
  return OK;
}

void TimeoutFailureDetector::EvictPeer(const std::string& peer) {
  MutexLock l(&lock_);
  peer_heartbeat_map_.erase(peer);
}

}  // namespace orvex
