// Copyright (c) the Orvex developers.
//
// A bounded, deterministic stand-in for the TransmitData fuzzer: valid calls
// with random damage must be applied cleanly or refused, never crash, read
// outside a batch or leave memory charged.

#include "runtime/data-stream-fuzz.h"

#include <string>

#include <gtest/gtest.h>

#include "rpc/thrift-fuzz.h"

namespace orvex {
namespace {

bool Accepted(const std::string& input) {
  return TransmitDataFuzzInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
}

TEST(DataStreamFuzzTest, SeedsAreAccepted) {
  std::vector<std::string> seeds = TransmitDataFuzzSeeds();
  ASSERT_GE(seeds.size(), 12u);
  for (const std::string& seed : seeds) EXPECT_TRUE(Accepted(seed));
}

TEST(DataStreamFuzzTest, DamagedCallsFailCleanly) {
  const int kRuns = 4000;
  const int accepted = CountAcceptedDamaged(TransmitDataFuzzSeeds(), 20261219, kRuns, Accepted);
  EXPECT_GT(accepted, 0);
  EXPECT_LT(accepted, kRuns);
}

}  // namespace
}  // namespace orvex
