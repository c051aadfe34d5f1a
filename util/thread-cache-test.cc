// Copyright (c) the Orvex developers.

#include "util/thread-cache.h"

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "util/promise.h"
#include "util/test-util.h"

namespace orvex {
namespace {

using ::testing::HasSubstr;

class ThreadCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { InitThreadingOnce(); }

  // Blocks every task that waits on it until Open.
  struct Gate {
    void Wait() {
      bool timed_out = false;
      open.Get(kTestWaitMs, &timed_out);
      ASSERT_FALSE(timed_out) << "the gate was never opened";
    }
    void Open() { open.Set(true); }
    Promise<bool> open;
  };

  static constexpr int64_t kLongIdleMs = 600000;
};

// A task that ends leaves its thread waiting; the next task runs on it, and
// what the first task held is given up before the thread waits.
TEST_F(ThreadCacheTest, AFinishedThreadRunsTheNextTaskAndHoldsNothingMeanwhile) {
  ThreadCache cache("thread-cache-test", "reused", 4, kLongIdleMs);
  auto held = std::make_shared<int>(7);
  std::weak_ptr<int> watch = held;
  Promise<std::thread::id> first;
  ASSERT_TRUE(cache.Run([held, &first] { first.Set(std::this_thread::get_id()); }).ok());
  held.reset();
  const std::thread::id first_id = first.Get();
  ASSERT_TRUE(WaitFor([&] { return cache.num_idle() == 1; }));
  EXPECT_TRUE(watch.expired()) << "an idle thread still holds its last task's captures";
  EXPECT_THAT(RenderThreadz({{"group", "thread-cache-test"}}), HasSubstr("reused-"));

  Promise<std::thread::id> second;
  ASSERT_TRUE(cache.Run([&second] { second.Set(std::this_thread::get_id()); }).ok());
  EXPECT_EQ(first_id, second.Get());
  EXPECT_EQ(1, cache.num_threads());
}

// Tasks never queue behind each other: n tasks that each wait for all n
// to have started complete only if all run at once, whatever the idle bound.
TEST_F(ThreadCacheTest, EveryTaskRunsAtOnceAndTheIdleBoundHolds) {
  struct Case {
    int max_idle;
    int tasks;
  };
  for (const Case& c : {Case{0, 6}, Case{2, 8}, Case{16, 8}}) {
    SCOPED_TRACE(testing::Message() << "max_idle " << c.max_idle << ", tasks " << c.tasks);
    ThreadCache cache("thread-cache-test", "bound", c.max_idle, kLongIdleMs);
    std::atomic<int> started{0};
    for (int round = 0; round < 2; ++round) {
      started = 0;
      Gate round_started;
      Gate round_release;
      std::atomic<int> done{0};
      for (int i = 0; i < c.tasks; ++i) {
        ASSERT_TRUE(cache
                        .Run([&] {
                          if (++started == c.tasks) round_started.Open();
                          round_started.Wait();
                          round_release.Wait();
                          ++done;
                        })
                        .ok());
      }
      round_started.Wait();
      EXPECT_EQ(c.tasks, cache.num_threads());
      round_release.Open();
      // A task's thread counts as alive before it counts as idle: wait for
      // both, or the next round may find a thread still on its way back.
      ASSERT_TRUE(WaitFor([&] {
        return done == c.tasks && cache.num_threads() == std::min(c.max_idle, c.tasks) &&
               cache.num_idle() == std::min(c.max_idle, c.tasks);
      })) << cache.num_threads() << " threads alive, " << cache.num_idle() << " idle";
      EXPECT_EQ(std::min(c.max_idle, c.tasks), cache.num_idle());
    }
  }
}

TEST_F(ThreadCacheTest, AnIdleThreadEndsAfterItsIdleTime) {
  ThreadCache cache("thread-cache-test", "expiring", 4, 5);
  Promise<bool> ran;
  ASSERT_TRUE(cache.Run([&ran] { ran.Set(true); }).ok());
  ran.Get();
  EXPECT_TRUE(WaitFor([&] { return cache.num_threads() == 0; }));
  EXPECT_EQ(0, cache.num_idle());
  // A new thread is made when none is left.
  Promise<bool> again;
  ASSERT_TRUE(cache.Run([&again] { again.Set(true); }).ok());
  EXPECT_TRUE(again.Get());
}

// A deferred wake: a task handed to a waiting thread runs once the caller
// wakes it, or, should the caller never do so, at the end of the thread's
// idle time; a task that needed a new thread leaves nothing to wake.
TEST_F(ThreadCacheTest, ADeferredWakeStartsTheTaskAndIsNeverNeededForIt) {
  for (bool wake_it : {true, false}) {
    SCOPED_TRACE(wake_it ? "woken" : "never woken");
    ThreadCache cache("thread-cache-test", "deferred", 4, wake_it ? kLongIdleMs : 5);
    std::function<void()> wake = [] {};
    Promise<bool> first;
    ASSERT_TRUE(cache.Run([&first] { first.Set(true); }, &wake).ok());
    EXPECT_FALSE(wake) << "a new thread needs no wake";
    first.Get();
    ASSERT_TRUE(WaitFor([&] { return cache.num_idle() == 1 || !wake_it; }));
    Promise<bool> second;
    ASSERT_TRUE(cache.Run([&second] { second.Set(true); }, &wake).ok());
    if (wake_it && wake) wake();
    bool timed_out = false;
    second.Get(kTestWaitMs, &timed_out);
    EXPECT_FALSE(timed_out);
  }
}

// The destructor waits for a running task and ends the idle threads.
TEST_F(ThreadCacheTest, DestructionWaitsForRunningTasks) {
  auto cache = std::make_unique<ThreadCache>("thread-cache-test", "shutdown", 4, kLongIdleMs);
  Promise<bool> idle_ran;
  ASSERT_TRUE(cache->Run([&idle_ran] { idle_ran.Set(true); }).ok());
  idle_ran.Get();
  ASSERT_TRUE(WaitFor([&] { return cache->num_idle() == 1; }));
  Gate started;
  Gate release;
  std::atomic<bool> finished{false};
  // Both threads are busy until the gate opens: the idle one takes this
  // task, a second one is made for the next.
  ASSERT_TRUE(cache->Run([&] { started.Open(); release.Wait(); finished = true; }).ok());
  started.Wait();
  std::thread destroyer([&] { cache.reset(); });
  release.Open();
  destroyer.join();
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace orvex
