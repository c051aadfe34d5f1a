// Copyright (c) the Orvex developers.

#include "util/time.h"

#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "util/stopwatch.h"

namespace orvex {
namespace {

// Every elapsed time is checked against readings of the monotonic clock
// taken around it, so the checks are exact however slow the machine is.
TEST(MonotonicStopWatchTest, AddsClosedIntervalsAndShowsOnlyTheOpenOne) {
  MonotonicStopWatch sw;
  EXPECT_EQ(0u, sw.ElapsedTime());

  int64_t outer_start = MonotonicNanos();
  sw.Start();
  int64_t inner_start = MonotonicNanos();
  SleepForMs(10);
  int64_t inner_end = MonotonicNanos();
  sw.Stop();
  int64_t outer_end = MonotonicNanos();
  uint64_t first = sw.ElapsedTime();
  EXPECT_GE(first, static_cast<uint64_t>(inner_end - inner_start));
  EXPECT_LE(first, static_cast<uint64_t>(outer_end - outer_start));
  EXPECT_GE(first, 10000000u);

  // Stopped: nothing moves, a second Stop changes nothing.
  sw.Stop();
  EXPECT_EQ(first, sw.ElapsedTime());

  int64_t before_second = MonotonicNanos();
  sw.Start();
  sw.Start();  // changes nothing
  SleepForMs(20);
  uint64_t open = sw.ElapsedTime();
  int64_t after_open = MonotonicNanos();
  // Running: the open interval only, not the total of earlier ones.
  EXPECT_LE(open, static_cast<uint64_t>(after_open - before_second));
  EXPECT_GE(open, 20000000u);

  sw.Stop();
  int64_t after_second = MonotonicNanos();
  uint64_t total = sw.ElapsedTime();
  EXPECT_GE(total, first + open);
  EXPECT_LE(total, first + static_cast<uint64_t>(after_second - before_second));
}

TEST(MonotonicStopWatchTest, Reset) {
  MonotonicStopWatch sw;
  sw.Start();
  SleepForMs(5);
  sw.Stop();
  uint64_t total = sw.ElapsedTime();
  // Stopped: returns the total and stays stopped with it.
  EXPECT_EQ(total, sw.Reset());
  EXPECT_EQ(total, sw.ElapsedTime());

  // The interval began between 'before' and 'after_start' and ended between
  // 'before_reset' and 'after_reset'.
  int64_t before = MonotonicNanos();
  sw.Start();
  int64_t after_start = MonotonicNanos();
  SleepForMs(20);
  int64_t before_reset = MonotonicNanos();
  uint64_t first_open = sw.Reset();
  int64_t after_reset = MonotonicNanos();
  EXPECT_GE(first_open, static_cast<uint64_t>(before_reset - after_start));
  EXPECT_LE(first_open, static_cast<uint64_t>(after_reset - before));
  // The new interval starts at the reset, not at the Start.
  uint64_t second_open = sw.ElapsedTime();
  EXPECT_LE(second_open, static_cast<uint64_t>(MonotonicNanos() - before_reset));
}

TEST(TimeTest, WallClockIsUtcWhateverTheLocalZone) {
  // A zone 5.5 hours east of UTC: counting local time as UTC would be off by
  // 19,800,000 ms.
  const char* old_tz = getenv("TZ");
  std::string saved = old_tz == nullptr ? "" : old_tz;
  setenv("TZ", "ORV-5:30", 1);
  tzset();
  int64_t before = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch()).count();
  int64_t ms = ms_since_epoch();
  int64_t us = time_since_epoch().total_microseconds();
  int64_t after = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch()).count();
  if (old_tz == nullptr) {
    unsetenv("TZ");
  } else {
    setenv("TZ", saved.c_str(), 1);
  }
  tzset();
  EXPECT_GE(ms, before);
  EXPECT_LE(ms, after);
  EXPECT_GE(us / 1000, before);
  EXPECT_LE(us / 1000, after);
}

TEST(TimeTest, MonotonicUnitsAgreeAndSleepWaitsAtLeastItsDuration) {
  int64_t ns = MonotonicNanos();
  int64_t ms = MonotonicMillis();
  int64_t us = MonotonicMicros();
  EXPECT_LE(ns / 1000000, ms);
  EXPECT_LE(ms, us / 1000);
  SleepForMs(15);
  EXPECT_GE(MonotonicNanos() - ns, 15000000);
}

}  // namespace
}  // namespace orvex
