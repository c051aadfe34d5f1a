// Copyright (c) the Orvex developers.
//
// Failure detectors: turn a stream of heartbeat outcomes per peer into a
// state. The statestore drives a MissedHeartbeatFailureDetector with the
// outcome of each update it sends; the statestore subscriber watches the
// statestore with a TimeoutFailureDetector; the query server checks its node
// manager with a MissedHeartbeatFailureDetector (5, 2).
//
// Peers are named by strings of the caller's choosing. Any thread may call
// any operation; each detector has one lock, taken by each operation alone
// and never held while calling out.

#ifndef ORVEX_STATESTORE_FAILURE_DETECTOR_H
#define ORVEX_STATESTORE_FAILURE_DETECTOR_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "common/mutex.h"

namespace orvex {

class FailureDetector {
 public:
  enum PeerState {
    FAILED = 0,
    SUSPECTED = 1,
    OK = 2,
    // A peer the detector has never heard of (or has evicted).
    UNKNOWN = 3,
  };

  // Records one heartbeat outcome for 'peer' ('seen' false: missed) and
  // returns the peer's state afterwards. The state is read after the record
  // is made and the lock released, so it may already include a concurrent
  // update of the same peer.
  virtual PeerState UpdateHeartbeat(const std::string& peer, bool seen) = 0;

  // The peer's state; UNKNOWN for a peer the detector does not know.
  virtual PeerState GetPeerState(const std::string& peer) = 0;

  // Forgets 'peer': it is UNKNOWN until it is added again.
  virtual void EvictPeer(const std::string& peer) = 0;

  // "FAILED", "SUSPECTED", "OK" or "UNKNOWN". Any other value is a broken
  // invariant and stops the process.
  static const std::string& PeerStateToString(PeerState state);

 protected:
  // Owners hold the concrete type; nothing is deleted through the base.
  ~FailureDetector() = default;
};

// Counts consecutive missed heartbeats per peer: FAILED once the count is
// above 'max_missed_heartbeats', else SUSPECTED once it is above
// 'suspect_missed_heartbeats', else OK. FAILED is tested first, so the
// suspect number matters only below the maximum. A seen heartbeat resets the
// count to 0; any outcome adds an unknown peer.
class MissedHeartbeatFailureDetector final : public FailureDetector {
 public:
  MissedHeartbeatFailureDetector(int32_t max_missed_heartbeats,
                                 int32_t suspect_missed_heartbeats);

  PeerState UpdateHeartbeat(const std::string& peer, bool seen) override;
  PeerState GetPeerState(const std::string& peer) override;
  void EvictPeer(const std::string& peer) override;

 private:
  const int32_t max_missed_heartbeats_;
  const int32_t suspect_missed_heartbeats_;

  Mutex lock_;
  // Peer name to its count of consecutive missed heartbeats. The count stops
  // at the largest int32 rather than wrapping, so a peer that nobody evicts
  // stays FAILED however long it keeps missing.
  std::map<std::string, int32_t> missed_heartbeat_counts_ GUARDED_BY(lock_);
};

// Judges a peer by the time since its last seen heartbeat: FAILED when more
// than 'failure_timeout' has passed, else SUSPECTED when more than
// 'suspect_timeout', else OK. Only a seen heartbeat adds a peer, so a peer
// that has only missed heartbeats stays UNKNOWN.
//
// Times come from a monotonic clock: a peer's health must not change because
// someone sets the system's date. Tests hand in a clock of their own.
class TimeoutFailureDetector final : public FailureDetector {
 public:
  // Milliseconds on a clock that never goes back; only differences between
  // readings are used.
  typedef std::function<int64_t()> Clock;

  // 'clock' defaults to MonotonicMillis (util/time.h).
  TimeoutFailureDetector(std::chrono::milliseconds failure_timeout,
                         std::chrono::milliseconds suspect_timeout, Clock clock = nullptr);

  PeerState UpdateHeartbeat(const std::string& peer, bool seen) override;
  PeerState GetPeerState(const std::string& peer) override;
  void EvictPeer(const std::string& peer) override;

 private:
  const std::chrono::milliseconds failure_timeout_;
  const std::chrono::milliseconds suspect_timeout_;
  const Clock clock_;

  Mutex lock_;
  // Peer name to the clock reading of its last seen heartbeat.
  std::map<std::string, int64_t> peer_heartbeat_map_ GUARDED_BY(lock_);
};

}  // namespace orvex

#endif
