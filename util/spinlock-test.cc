// Copyright (c) the Orvex developers.

#include "util/spinlock.h"

#include <cstdint>

#include <gtest/gtest.h>

#include "util/test-util.h"

namespace orvex {
namespace {

TEST(SpinLockTest, ExactCountUnderManyThreads) {
  SpinLock lock;
  // Deliberately not atomic: only the lock keeps the increments whole.
  int64_t counter = 0;
  const int kThreads = 8;
  const int kIters = 20000;
  RunOnThreads(kThreads, [&](int) {
    for (int i = 0; i < kIters; ++i) {
      ScopedSpinLock l(&lock);
      int64_t v = counter;
      // Widen the window between the read and the write.
      AtomicUtil::CpuWait();
      counter = v + 1;
    }
  });
  EXPECT_EQ(kThreads * kIters, counter);
}

TEST(SpinLockTest, LockIsFreeAgainAfterEachGuard) {
  SpinLock lock;
  for (int i = 0; i < 3; ++i) {
    {
      ScopedSpinLock l(&lock);
      EXPECT_FALSE(lock.TryLock()) << "held by the guard, round " << i;
    }
    EXPECT_TRUE(lock.TryLock()) << "free after the guard, round " << i;
    lock.Unlock();
  }
}

TEST(SpinLockDeathTest, UnlockingAFreeLockIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  SpinLock lock;
  EXPECT_DEATH(lock.Unlock(), "Check failed: locked_");
}

}  // namespace
}  // namespace orvex
