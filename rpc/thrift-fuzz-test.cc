// Copyright (c) the Orvex developers.
//
// A bounded, deterministic stand-in for the fuzzer: valid messages with
// random damage must give errors, never crashes or changed messages.

#include "rpc/thrift-fuzz.h"

#include <arpa/inet.h>

#include <algorithm>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "rpc/allocation-probe.h"

namespace orvex {
namespace {

bool Reads(const std::string& input) {
  return DeserializeFuzzInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
}

TEST(ThriftFuzzTest, SeedsRoundTrip) {
  std::vector<std::string> seeds = FuzzSeeds();
  // Ten kinds in two protocols.
  ASSERT_EQ(20u, seeds.size());
  for (const std::string& seed : seeds) EXPECT_TRUE(Reads(seed));
}

// What reading damaged messages holds follows what arrived, whatever
// lengths the damage announces.
TEST(ThriftFuzzTest, DamagedMessagesHoldWhatArrived) {
  std::vector<std::string> seeds = FuzzSeeds();
  std::mt19937 rng(20261219);
  int64_t worst = 0;
  for (int i = 0; i < 4000; ++i) {
    std::string input = DamageFuzzInput(seeds[i % seeds.size()], &rng);
    ResetPeakAllocatedBytes();
    const int64_t before = AllocatedBytes();
    Reads(input);
    const int64_t held = PeakAllocatedBytes() - before;
    worst = std::max(worst, held);
    ASSERT_LE(held, DeserializeAllowance(input.size())) << i;
  }
  EXPECT_GT(worst, 0);
}

TEST(ThriftFuzzTest, DamagedMessagesFailCleanly) {
  const int kRuns = 20000;
  const int reads = CountAcceptedDamaged(FuzzSeeds(), 20240601, kRuns, Reads);
  // Both ways through the reader get exercised.
  EXPECT_GT(reads, 0);
  EXPECT_LT(reads, kRuns);
}

// What reading 'input' as a server held at once, and whether it read.
struct ServerRead {
  int64_t held;
  bool read;
};
ServerRead ReadThroughServer(const std::string& input) {
  ResetPeakAllocatedBytes();
  const int64_t before = AllocatedBytes();
  bool read = orvex::ReadAsServer(reinterpret_cast<const uint8_t*>(input.data()), input.size());
  return {PeakAllocatedBytes() - before, read};
}

std::string Be32(uint32_t v) {
  uint32_t n = htonl(v);
  return std::string(reinterpret_cast<const char*>(&n), 4);
}

TEST(ThriftFuzzTest, ServerReadsHoldWhatArrived) {
  // The probe sees this program's allocations.
  ResetPeakAllocatedBytes();
  const int64_t before = AllocatedBytes();
  { std::string probe(100000, 'x'); }
  EXPECT_GE(PeakAllocatedBytes() - before, 100000);

  std::vector<std::string> seeds = ServerReadSeeds();
  ASSERT_EQ(4u, seeds.size());
  for (const std::string& seed : seeds) {
    ServerRead r = ReadThroughServer(seed);
    EXPECT_TRUE(r.read);
    EXPECT_LE(r.held, ServerReadAllowance(seed.size()));
  }
  // The subscriber's call with its topic map's first key announcing 2^30
  // bytes, of which 1000 arrive; and as a skipped argument.
  const std::string call = Be32(0x80010001) + Be32(11) + "UpdateState" + Be32(0);
  auto byte = [](int b) { return std::string(1, static_cast<char>(b)); };
  auto field = [&](int type, int id) { return byte(type) + byte(0) + byte(id); };
  const std::string hostile[] = {
      byte(0) + call + field(12, 1) + field(13, 2) + byte(11) + byte(12) + Be32(1) +
          Be32(1 << 30) + std::string(1000, 'k'),
      byte(3) + call + field(11, 1) + Be32(0x7fffffff - (1 << 20)) + std::string(1000, 'k'),
  };
  for (const std::string& input : hostile) {
    ServerRead r = ReadThroughServer(input);
    EXPECT_FALSE(r.read);
    EXPECT_LE(r.held, ServerReadAllowance(input.size()));
  }
  std::mt19937 rng(57);
  int reads = 0;
  const int kRuns = 20000;
  for (int i = 0; i < kRuns; ++i) {
    std::string input = DamageFuzzInput(seeds[i % seeds.size()], &rng);
    ServerRead r = ReadThroughServer(input);
    reads += r.read;
    ASSERT_LE(r.held, ServerReadAllowance(input.size())) << i;
  }
  EXPECT_GT(reads, 0);
  EXPECT_LT(reads, kRuns);
}

}  // namespace
}  // namespace orvex
