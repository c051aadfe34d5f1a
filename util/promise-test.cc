// Copyright (c) the Orvex developers.

#include "util/promise.h"

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/status.h"
#include "util/time.h"

namespace orvex {
namespace {

// Checks that Promise hands its value to readers that come before or after Set, that a timed Get
// reports whether the value arrived, and that misuse ends the process. Elapsed times are checked
// only against lower bounds, so a slow machine does not fail them.
TEST(PromiseTest, GetAfterSetReturnsAtOnce) {
  Promise<int64_t> p;
  EXPECT_FALSE(p.IsSet());
  p.Set(812);
  EXPECT_TRUE(p.IsSet());
  EXPECT_EQ(812, p.Get());
  bool timed_out = true;
  EXPECT_EQ(812, p.Get(1, &timed_out));
  EXPECT_FALSE(timed_out);
}

TEST(PromiseTest, EveryWaiterGetsTheValue) {
  Promise<std::string> p;
  std::string got[3];
  std::thread waiters[3];
  // A waiter may reach Get before or after Set runs; both orders must give the value.
  for (int i = 0; i < 3; ++i) waiters[i] = std::thread([&p, &got, i] { got[i] = p.Get(); });
  p.Set("ready");
  for (int i = 0; i < 3; ++i) {
    waiters[i].join();
    EXPECT_EQ("ready", got[i]);
  }
}

TEST(PromiseTest, CarriesAStatus) {
  Promise<Status> p;
  bool timed_out = false;
  // Nothing is set yet, so after 1 ms Get returns the default Status, which is ok; only timed_out
  // shows that it is no result.
  EXPECT_TRUE(p.Get(1, &timed_out).ok());
  EXPECT_TRUE(timed_out);
  std::thread setter([&p] { p.Set(Status("ticket refused")); });
  EXPECT_EQ("ticket refused", p.Get().GetErrorMsg());
  setter.join();
}

TEST(PromiseTest, TimedGetReturnsTheValueSetBeforeTheTimeout) {
  Promise<int64_t> p;
  int64_t start = MonotonicNanos();
  std::thread setter([&p] {
    SleepForMs(30);
    p.Set(42);
  });
  // Starts as the opposite of the expected answer, so the check proves that Get wrote it.
  bool timed_out = true;
  EXPECT_EQ(42, p.Get(100, &timed_out));
  EXPECT_FALSE(timed_out);
  // It waited for the value, not just returned the default.
  EXPECT_GE(MonotonicNanos() - start, 30000000);
  setter.join();
}

TEST(PromiseTest, TimedGetOfAPromiseNeverSetTimesOut) {
  Promise<int64_t> p;
  bool timed_out = false;
  int64_t start = MonotonicNanos();
  EXPECT_EQ(0, p.Get(100, &timed_out));
  EXPECT_GE(MonotonicNanos() - start, 100000000);
  EXPECT_TRUE(timed_out);
}

TEST(PromiseDeathTest, MisuseIsFatal) {
  // The threadsafe style runs the test binary anew for each death check instead of continuing in a
  // bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Promise<bool> p;
  p.Set(true);
  // The pattern is a regular expression, hence the escaped parentheses; the two dots match any
  // characters.
  EXPECT_DEATH(p.Set(false), "Called Set\\(..\\) twice on the same Promise");
  bool timed_out;
  EXPECT_DEATH(p.Get(0, &timed_out), "timeout_millis > 0");
  EXPECT_DEATH(p.Get(10, nullptr), "timed_out != nullptr");
}

}  // namespace
}  // namespace orvex
