// Copyright (c) the Orvex developers.

#include "util/running-stats.h"

#include <cstdint>

#include <gtest/gtest.h>

namespace orvex {
namespace {

// Without samples every value is 0; population statistics; the sum
// saturates instead of wrapping.
TEST(RunningStatsTest, Values) {
  RunningStats none;
  EXPECT_EQ(0, none.count());
  EXPECT_EQ(0, none.min());
  EXPECT_EQ(0, none.max());
  EXPECT_EQ(0.0, none.mean());
  EXPECT_EQ(0.0, none.stddev());

  RunningStats s;
  for (int64_t v : {3000, 1000}) s.Add(v);
  EXPECT_EQ(1000, s.min());
  EXPECT_EQ(3000, s.max());
  EXPECT_DOUBLE_EQ(2000.0, s.mean());
  EXPECT_DOUBLE_EQ(1000.0, s.stddev());

  RunningStats one;
  one.Add(-5);
  EXPECT_EQ(-5, one.min());
  EXPECT_EQ(-5, one.max());
  EXPECT_DOUBLE_EQ(0.0, one.stddev());

  RunningStats big;
  big.Add(INT64_MAX);
  big.Add(INT64_MAX);
  EXPECT_EQ(INT64_MAX, big.max());
  EXPECT_GT(big.mean(), 4e18);
}

}  // namespace
}  // namespace orvex
