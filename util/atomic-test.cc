// Copyright (c) the Orvex developers.

#include "util/atomic.h"

#include <cstdint>

#include <gtest/gtest.h>

#include "util/test-util.h"

namespace orvex {
namespace {

// Checks what the atomic integer's operations return and store, first on one thread and then under
// contention. The typed tests run for 16, 32 and 64 bits; the concurrent ones let eight threads
// update shared counters whose final value follows from arithmetic, so a lost update shows as a
// wrong number.
template <typename T>
class AtomicIntTest : public ::testing::Test {};
typedef ::testing::Types<int16_t, int32_t, int64_t> Widths;
TYPED_TEST_SUITE(AtomicIntTest, Widths);

TYPED_TEST(AtomicIntTest, OperationsReturnTheDocumentedValues) {
  AtomicInt<TypeParam> i(41);
  AtomicInt<TypeParam> before = i++;
  EXPECT_EQ(41, before);
  EXPECT_EQ(42, i);

  i = 41;
  EXPECT_EQ(42, i.UpdateAndFetch(1));
  i = 41;
  EXPECT_EQ(41, i.FetchAndUpdate(1));
  EXPECT_EQ(42, i);

  i = 6;
  EXPECT_FALSE(i.Swap(5, 7));
  EXPECT_EQ(6, i);
  EXPECT_TRUE(i.Swap(6, 7));
  EXPECT_EQ(7, i);

  i += 3;
  i -= 1;
  ++i;
  --i;
  EXPECT_EQ(9, i);
  // 9 has bits 0 and 3 set and bit 4 clear, so the OR gives 9 + 16 = 25, or 0x19.
  i |= 0x10;
  EXPECT_EQ(0x19, i);

  AtomicInt<TypeParam> other(5);
  i = other;
  EXPECT_EQ(5, i);
}

TYPED_TEST(AtomicIntTest, UpdateMaxOnlyRaises) {
  AtomicInt<TypeParam> i(10);
  i.UpdateMax(3);
  EXPECT_EQ(10, i);
  i.UpdateMax(-5);
  EXPECT_EQ(10, i);
  i.UpdateMax(11);
  EXPECT_EQ(11, i);
}

TEST(AtomicIntConcurrencyTest, UpdateMaxKeepsTheLargestOfConcurrentValues) {
  AtomicInt<int64_t> max_seen(0);
  const int kThreads = 8;
  const int kValuesPerThread = 5000;
  RunOnThreads(kThreads, [&max_seen](int t) {
    // Interleaved rising sequences, so the threads keep overtaking each other.
    for (int i = 0; i < kValuesPerThread; ++i) max_seen.UpdateMax(i * kThreads + t);
  });
  // The largest value offered is 4999 * 8 + 7 = 39999, from the last step of thread 7.
  EXPECT_EQ(kValuesPerThread * kThreads - 1, max_seen);
}

TEST(AtomicIntConcurrencyTest, ReadModifyWritesLoseNoUpdate) {
  AtomicInt<int64_t> sum(0);
  AtomicInt<int32_t> count(0);
  const int kThreads = 8;
  const int kIters = 20000;
  RunOnThreads(kThreads, [&](int) {
    for (int i = 0; i < kIters; ++i) {
      sum += 2;
      // Together with the += 2 this nets 1 per iteration, so both counters must end at 8 * 20000 =
      // 160000.
      sum.UpdateAndFetch(-1);
      ++count;
    }
  });
  EXPECT_EQ(kThreads * kIters, sum);
  EXPECT_EQ(kThreads * kIters, count);
}

}  // namespace
}  // namespace orvex
