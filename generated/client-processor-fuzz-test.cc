// Copyright (c) the Orvex developers.
//
// A bounded, deterministic stand-in for the processor fuzzers: valid calls
// of every method are answered; with random damage, and run together as one
// connection, they give answers or a clean end, never a crash.

#include "generated/client-processor-fuzz.h"

#include <string>

#include <gtest/gtest.h>

#include "rpc/thrift-fuzz.h"

namespace orvex {
namespace {

int Process(ClientService service, const std::string& bytes) {
  return ProcessClientBytes(service, reinterpret_cast<const uint8_t*>(bytes.data()),
                            bytes.size());
}

TEST(ClientProcessorFuzzTest, SeedsAreAnswered) {
  for (ClientService service : {ClientService::kHs2, ClientService::kQuendle}) {
    std::vector<std::string> seeds = ClientCallSeeds(service);
    ASSERT_EQ(service == ClientService::kHs2 ? 20u : 12u, seeds.size());
    std::string all;
    for (const std::string& seed : seeds) {
      EXPECT_EQ(1, Process(service, seed));
      all += seed;
    }
    // One connection carrying every call.
    EXPECT_EQ(static_cast<int>(seeds.size()), Process(service, all));
  }
}

TEST(ClientProcessorFuzzTest, DamagedCallsEndCleanly) {
  for (ClientService service : {ClientService::kHs2, ClientService::kQuendle}) {
    std::vector<std::string> seeds = ClientCallSeeds(service);
    // The damage never touches the first byte: give it one to spare. A
    // third of the inputs carry a second call after the first.
    std::vector<std::string> inputs;
    for (size_t i = 0; i < 3 * seeds.size(); ++i) {
      std::string input = "x" + seeds[i % seeds.size()];
      if (i % 3 == 0) input += seeds[(i + 1) % seeds.size()];
      inputs.push_back(input);
    }
    const int kRuns = 20000;
    const int answered = CountAcceptedDamaged(inputs, 20261219, kRuns, [&](const std::string& s) {
      return Process(service, s.substr(1)) > 0;
    });
    EXPECT_GT(answered, 0);
    EXPECT_LT(answered, kRuns);
  }
}

}  // namespace
}  // namespace orvex
