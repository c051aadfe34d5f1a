// Copyright (c) the Orvex developers.

#include "statestore/failure-detector.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace orvex {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A clock that moves only when the test moves it.
class FakeClock {
 public:
  int64_t Now() const { return now_ms_.load(); }
  void Advance(int64_t ms) { now_ms_ += ms; }
  TimeoutFailureDetector::Clock AsClock() {
    return [this] { return Now(); };
  }

 private:
  // Starts far from 0 so that nothing relies on the clock's origin.
  std::atomic<int64_t> now_ms_{1000000};
};

TEST(FailureDetectorTest, PeerStateToStringGivesEachStateItsName) {
  EXPECT_EQ("FAILED", FailureDetector::PeerStateToString(FailureDetector::FAILED));
  EXPECT_EQ("SUSPECTED", FailureDetector::PeerStateToString(FailureDetector::SUSPECTED));
  EXPECT_EQ("OK", FailureDetector::PeerStateToString(FailureDetector::OK));
  EXPECT_EQ("UNKNOWN", FailureDetector::PeerStateToString(FailureDetector::UNKNOWN));
  EXPECT_EQ(0, FailureDetector::FAILED);
  EXPECT_EQ(1, FailureDetector::SUSPECTED);
  EXPECT_EQ(2, FailureDetector::OK);
  EXPECT_EQ(3, FailureDetector::UNKNOWN);
}

TEST(FailureDetectorDeathTest, PeerStateToStringStopsOnAValueOutsideTheStates) {
  EXPECT_DEATH(FailureDetector::PeerStateToString(static_cast<FailureDetector::PeerState>(4)),
               "Unknown peer state 4");
  EXPECT_DEATH(FailureDetector::PeerStateToString(static_cast<FailureDetector::PeerState>(-1)),
               "Unknown peer state -1");
}

// Both kinds: a peer never named is UNKNOWN, a seen one OK, an evicted one
// UNKNOWN again until it is seen again.
TEST(FailureDetectorTest, UnknownUntilSeenAndAgainAfterEviction) {
  FakeClock clock;
  MissedHeartbeatFailureDetector missed(10, 5);
  TimeoutFailureDetector timeout(seconds(30), seconds(15), clock.AsClock());
  std::vector<FailureDetector*> detectors = {&missed, &timeout};
  for (FailureDetector* detector : detectors) {
    SCOPED_TRACE(detector == &missed ? "missed-heartbeat" : "time-out");
    EXPECT_EQ(FailureDetector::UNKNOWN, detector->GetPeerState("a"));
    EXPECT_EQ(FailureDetector::OK, detector->UpdateHeartbeat("a", true));
    EXPECT_EQ(FailureDetector::OK, detector->GetPeerState("a"));
    EXPECT_EQ(FailureDetector::UNKNOWN, detector->GetPeerState("b"));
    detector->EvictPeer("a");
    EXPECT_EQ(FailureDetector::UNKNOWN, detector->GetPeerState("a"));
    detector->EvictPeer("never-named");  // nothing to forget
    EXPECT_EQ(FailureDetector::OK, detector->UpdateHeartbeat("a", true));
  }
}

// The state after each of a run of consecutive misses, from a peer seen once
// (count 0) and from a peer never seen before (a new peer counts from 0, so
// its first miss gives a count of 1).
TEST(MissedHeartbeatFailureDetectorTest, StateAfterConsecutiveMisses) {
  struct Case {
    int32_t max_missed;
    int32_t suspect_missed;
    int last_ok;         // misses that still give OK
    int last_suspected;  // misses that still give SUSPECTED
  };
  const Case cases[] = {
      {10, 5, 5, 10},  // the statestore's: 6th SUSPECTED, 11th FAILED
      {5, 2, 2, 5},    // the query server's: 3rd SUSPECTED, 6th FAILED
      {2, 1, 1, 2},    // the first miss gives a count of 1, not more
      {3, 3, 3, 3},    // suspect number not below the maximum: never SUSPECTED
      {3, 7, 3, 3},
  };
  for (const Case& c : cases) {
    for (bool seen_first : {true, false}) {
      SCOPED_TRACE(testing::Message() << "(" << c.max_missed << ", " << c.suspect_missed
                                      << ") seen first: " << seen_first);
      MissedHeartbeatFailureDetector detector(c.max_missed, c.suspect_missed);
      if (seen_first) {
        ASSERT_EQ(FailureDetector::OK, detector.UpdateHeartbeat("peer", true));
      }
      for (int miss = 1; miss <= c.max_missed + 3; ++miss) {
        FailureDetector::PeerState expected = miss <= c.last_ok ? FailureDetector::OK
            : miss <= c.last_suspected                          ? FailureDetector::SUSPECTED
                                                                : FailureDetector::FAILED;
        EXPECT_EQ(expected, detector.UpdateHeartbeat("peer", false)) << "miss " << miss;
        EXPECT_EQ(expected, detector.GetPeerState("peer")) << "miss " << miss;
      }
      // One seen heartbeat brings the count back to 0: OK, and the next
      // miss is the first again.
      EXPECT_EQ(FailureDetector::OK, detector.UpdateHeartbeat("peer", true));
      EXPECT_EQ(FailureDetector::OK, detector.UpdateHeartbeat("peer", false));
      // Other peers are counted apart.
      EXPECT_EQ(FailureDetector::UNKNOWN, detector.GetPeerState("other"));
    }
  }
}

TEST(MissedHeartbeatFailureDetectorTest, EvictionRestartsTheCount) {
  MissedHeartbeatFailureDetector detector(10, 5);
  for (int i = 0; i < 11; ++i) detector.UpdateHeartbeat("peer", false);
  ASSERT_EQ(FailureDetector::FAILED, detector.GetPeerState("peer"));
  detector.EvictPeer("peer");
  EXPECT_EQ(FailureDetector::UNKNOWN, detector.GetPeerState("peer"));
  // Any outcome adds the peer again, with a fresh count.
  EXPECT_EQ(FailureDetector::OK, detector.UpdateHeartbeat("peer", false));
}

// The subscriber's detector: (30 s, 15 s). The boundaries belong to the
// lower state; a missed heartbeat neither adds nor refreshes anything.
TEST(TimeoutFailureDetectorTest, StateByTimeSinceLastSeenHeartbeat) {
  struct Case {
    int64_t since_seen_ms;
    FailureDetector::PeerState expected;
  };
  const Case cases[] = {
      {0, FailureDetector::OK},
      {15000, FailureDetector::OK},
      {15001, FailureDetector::SUSPECTED},
      {30000, FailureDetector::SUSPECTED},
      {30001, FailureDetector::FAILED},
      {3600000, FailureDetector::FAILED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.since_seen_ms << " ms since seen");
    FakeClock clock;
    TimeoutFailureDetector detector(seconds(30), seconds(15), clock.AsClock());
    ASSERT_EQ(FailureDetector::OK, detector.UpdateHeartbeat("STATESTORE", true));
    clock.Advance(c.since_seen_ms);
    EXPECT_EQ(c.expected, detector.GetPeerState("STATESTORE"));
    EXPECT_EQ(c.expected, detector.UpdateHeartbeat("STATESTORE", false));
    EXPECT_EQ(c.expected, detector.GetPeerState("STATESTORE"));
    // A seen heartbeat starts the time again.
    EXPECT_EQ(FailureDetector::OK, detector.UpdateHeartbeat("STATESTORE", true));
  }
}

TEST(TimeoutFailureDetectorTest, PeerWithOnlyMissedHeartbeatsStaysUnknown) {
  FakeClock clock;
  TimeoutFailureDetector detector(seconds(30), seconds(15), clock.AsClock());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(FailureDetector::UNKNOWN, detector.UpdateHeartbeat("peer", false));
    clock.Advance(60000);
  }
  EXPECT_EQ(FailureDetector::UNKNOWN, detector.GetPeerState("peer"));
  // After eviction only a seen heartbeat brings the peer back.
  detector.UpdateHeartbeat("peer", true);
  detector.EvictPeer("peer");
  EXPECT_EQ(FailureDetector::UNKNOWN, detector.UpdateHeartbeat("peer", false));
  EXPECT_EQ(FailureDetector::OK, detector.UpdateHeartbeat("peer", true));
}

// Many threads miss heartbeats of one peer at once: no miss is lost (the
// count reaches exactly the number of misses), and the other operations on
// other peers run beside them.
TEST(MissedHeartbeatFailureDetectorTest, ConcurrentMissesAreAllCounted) {
  const int kThreads = 4;
  const int kMissesPerThread = 500;
  const int32_t kTotal = kThreads * kMissesPerThread;
  // FAILED only once every miss has been counted.
  MissedHeartbeatFailureDetector detector(kTotal - 1, kTotal - 2);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&detector, t] {
      std::string own = "peer-" + std::to_string(t);
      for (int i = 0; i < kMissesPerThread; ++i) {
        detector.UpdateHeartbeat("shared", false);
        detector.UpdateHeartbeat(own, i % 2 == 0);
        detector.GetPeerState("shared");
        if (i % 100 == 0) detector.EvictPeer(own);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(FailureDetector::FAILED, detector.GetPeerState("shared"));
  detector.UpdateHeartbeat("shared", true);
  EXPECT_EQ(FailureDetector::OK, detector.GetPeerState("shared"));
}

TEST(TimeoutFailureDetectorTest, ConcurrentHeartbeatsAndReads) {
  FakeClock clock;
  TimeoutFailureDetector detector(seconds(30), seconds(15), clock.AsClock());
  std::atomic<bool> saw_bad_state{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        detector.UpdateHeartbeat("peer", true);
        clock.Advance(1);
        // Seen by this thread a moment ago: never worse than OK.
        if (detector.GetPeerState("peer") != FailureDetector::OK) saw_bad_state = true;
        if (i % 50 == 0) detector.EvictPeer("other");
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_FALSE(saw_bad_state);
  clock.Advance(30001);
  EXPECT_EQ(FailureDetector::FAILED, detector.GetPeerState("peer"));
}

}  // namespace
}  // namespace orvex
