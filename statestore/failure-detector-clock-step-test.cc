// Copyright (c) the Orvex developers.
//
// Setting the system's date must not change any peer's state, nor the pace
// of the statestore's heartbeats. This process replaces clock_gettime so
// that the tests can step the wall clock (and only the wall clock) by hours,
// then check a detector and a statestore on their default clocks.

#include <atomic>
#include <chrono>
#include <cstdint>

#include <gtest/gtest.h>

#include <gflags/gflags.h>

#include "rpc/rpc-test-util.h"
#include "statestore/failure-detector.h"
#include "statestore/statestore-test-util.h"
#include "statestore/statestore.h"
#include "statestore/wall-clock-step.h"
#include "util/log-capture.h"
#include "util/metrics.h"
#include "util/time.h"

namespace orvex {
namespace {

class ClockStepTest : public testing::Test {
 protected:
  void TearDown() override { wall_clock_step_s = 0; }

  // Steps the wall clock by 'step_s' and checks that the step took effect.
  static void StepWallClock(int64_t step_s) {
    int64_t before_ms = ms_since_epoch();
    wall_clock_step_s += step_s;
    int64_t moved_ms = ms_since_epoch() - before_ms;
    ASSERT_GE(moved_ms, step_s * 1000);
    ASSERT_LT(moved_ms, step_s * 1000 + 10000);
  }
};

TEST_F(ClockStepTest, StepsOfTheWallClockChangeNoPeerState) {
  TimeoutFailureDetector detector(std::chrono::seconds(30), std::chrono::seconds(15));
  ASSERT_EQ(FailureDetector::OK, detector.UpdateHeartbeat("STATESTORE", true));

  // Forward by an hour: no time has passed for the detector.
  StepWallClock(3600);
  EXPECT_EQ(FailureDetector::OK, detector.GetPeerState("STATESTORE"));
  EXPECT_EQ(FailureDetector::OK, detector.UpdateHeartbeat("STATESTORE", false));

  // A heartbeat under the stepped clock, then back by two hours: still no
  // time has passed.
  ASSERT_EQ(FailureDetector::OK, detector.UpdateHeartbeat("STATESTORE", true));
  StepWallClock(-7200);
  EXPECT_EQ(FailureDetector::OK, detector.GetPeerState("STATESTORE"));
  EXPECT_EQ(FailureDetector::UNKNOWN, detector.GetPeerState("never-seen"));
}

TEST_F(ClockStepTest, StepsOfTheWallClockKeepTheHeartbeatPace) {
  InitRpcTestEnvironment();
  gflags::FlagSaver flag_saver;
  const int interval_ms = 100;
  FLAGS_statestore_heartbeat_frequency_ms = interval_ms;
  LogCapture log;
  Metrics metrics;
  auto subscriber = std::make_shared<TestSubscriber>();
  ASSERT_TRUE(subscriber->Start(subscriber).ok());
  {
    Statestore statestore(&metrics);
    TUniqueId registration_id;
    ASSERT_TRUE(statestore
                    .RegisterSubscriber("subscriber", subscriber->address(),
                                        {Registration("topic", true)}, &registration_id)
                    .ok());
    subscriber->WaitForCalls(3);
    // Forward by an hour, then back by two, each while updates go on.
    StepWallClock(3600);
    subscriber->WaitForCalls(subscriber->num_calls() + 3);
    StepWallClock(-7200);
    subscriber->WaitForCalls(subscriber->num_calls() + 3);
  }
  std::vector<Call> calls = subscriber->calls();
  for (size_t i = 1; i < calls.size(); ++i) {
    int64_t gap_ms = calls[i].start_ms - calls[i - 1].end_ms;
    // Neither fired at once (a deadline in the past) nor held back by hours
    // (a deadline in the future); the waits above bound the test's length.
    EXPECT_GE(gap_ms, interval_ms - 1) << "update " << i;
  }
  EXPECT_TRUE(LinesWith(&log, "Missed subscriber").empty());
  EXPECT_EQ(1, MetricValue(&metrics, "statestore.live-backends"));
  subscriber->Stop();
}

}  // namespace
}  // namespace orvex
