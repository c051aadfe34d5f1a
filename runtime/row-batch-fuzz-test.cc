// Copyright (c) the Orvex developers.
//
// A bounded, deterministic stand-in for the row batch fuzzer: valid batches
// with random damage must be rebuilt cleanly or refused, never crash or read
// outside their data.

#include "runtime/row-batch-fuzz.h"

#include <random>
#include <string>

#include <gtest/gtest.h>

#include "rpc/thrift-fuzz.h"

namespace orvex {
namespace {

bool Accepted(const std::string& input) {
  return RowBatchFuzzInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
}

TEST(RowBatchFuzzTest, SeedsAreAccepted) {
  std::vector<std::string> seeds = RowBatchFuzzSeeds();
  ASSERT_GE(seeds.size(), 8u);
  for (const std::string& seed : seeds) EXPECT_TRUE(Accepted(seed));
}

TEST(RowBatchFuzzTest, DamagedBatchesFailCleanly) {
  std::vector<std::string> seeds = RowBatchFuzzSeeds();
  std::mt19937 rng(20261217);
  int accepted = 0;
  const int kRuns = 20000;
  for (int i = 0; i < kRuns; ++i) {
    accepted += Accepted(DamageFuzzInput(seeds[i % seeds.size()], &rng));
  }
  // Both ways through the rebuilding get exercised.
  EXPECT_GT(accepted, 0);
  EXPECT_LT(accepted, kRuns);
}

}  // namespace
}  // namespace orvex
