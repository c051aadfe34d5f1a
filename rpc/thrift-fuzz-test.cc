// Copyright (c) the Orvex developers.
//
// A bounded, deterministic stand-in for the fuzzer: valid messages with
// random damage must give errors, never crashes or changed messages.

#include "rpc/thrift-fuzz.h"

#include <random>
#include <string>

#include <gtest/gtest.h>

namespace orvex {
namespace {

bool Reads(const std::string& input) {
  return DeserializeFuzzInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
}

TEST(ThriftFuzzTest, SeedsRoundTrip) {
  std::vector<std::string> seeds = FuzzSeeds();
  ASSERT_EQ(4u, seeds.size());
  for (const std::string& seed : seeds) EXPECT_TRUE(Reads(seed));
}

TEST(ThriftFuzzTest, DamagedMessagesFailCleanly) {
  std::vector<std::string> seeds = FuzzSeeds();
  std::mt19937 rng(20240601);
  int reads = 0;
  const int kRuns = 20000;
  for (int i = 0; i < kRuns; ++i) reads += Reads(DamageFuzzInput(seeds[i % seeds.size()], &rng));
  // Both ways through the reader get exercised.
  EXPECT_GT(reads, 0);
  EXPECT_LT(reads, kRuns);
}

}  // namespace
}  // namespace orvex
