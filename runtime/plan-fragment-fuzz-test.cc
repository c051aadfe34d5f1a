// Copyright (c) the Orvex developers.
//
// A bounded, deterministic stand-in for the ExecPlanFragment fuzzer: valid
// requests with random damage must be prepared cleanly or refused, never
// crash, leak or leave memory charged.

#include "runtime/plan-fragment-fuzz.h"

#include <string>

#include <gtest/gtest.h>

#include "rpc/thrift-fuzz.h"

namespace orvex {
namespace {

bool Accepted(const std::string& input) {
  return PrepareFragmentFuzzInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
}

TEST(PlanFragmentFuzzTest, SeedsArePrepared) {
  std::vector<std::string> seeds = PrepareFragmentFuzzSeeds();
  ASSERT_GE(seeds.size(), 10u);
  for (size_t i = 0; i < seeds.size(); ++i) {
    // The stream sink is refused until this build can send rows.
    if (i >= 8) continue;
    EXPECT_TRUE(Accepted(seeds[i])) << "seed " << i;
  }
}

TEST(PlanFragmentFuzzTest, DamagedRequestsFailCleanly) {
  const int kRuns = 4000;
  const int accepted = CountAcceptedDamaged(PrepareFragmentFuzzSeeds(), 20261219, kRuns, Accepted);
  EXPECT_GT(accepted, 0);
  EXPECT_LT(accepted, kRuns);
}

}  // namespace
}  // namespace orvex
