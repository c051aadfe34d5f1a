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

std::string Mutate(std::string s, std::mt19937* rng) {
  auto pick = [rng](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(*rng); };
  static const char kInteresting[] = {'\x00', '\x01', '\x7f', '\x80', '\xff', '\x0f'};
  int edits = 1 + static_cast<int>(pick(4));
  for (int i = 0; i < edits && s.size() > 1; ++i) {
    size_t at = 1 + pick(s.size() - 1);  // the first byte picks the message
    switch (pick(5)) {
      case 0:
        s[at] = static_cast<char>(s[at] ^ (1 << pick(8)));
        break;
      case 1:
        s[at] = kInteresting[pick(sizeof(kInteresting))];
        break;
      case 2:
        s.resize(at);
        break;
      case 3:
        s.insert(at, 1 + pick(8), kInteresting[pick(sizeof(kInteresting))]);
        break;
      case 4: {
        size_t len = std::min<size_t>(1 + pick(16), s.size() - at);
        s.insert(pick(s.size()), s.substr(at, len));
        break;
      }
    }
  }
  return s;
}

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
  for (int i = 0; i < kRuns; ++i) reads += Reads(Mutate(seeds[i % seeds.size()], &rng));
  // Both ways through the reader get exercised.
  EXPECT_GT(reads, 0);
  EXPECT_LT(reads, kRuns);
}

}  // namespace
}  // namespace orvex
