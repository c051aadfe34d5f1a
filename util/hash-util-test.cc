// Copyright (c) the Orvex developers.

#include "util/hash-util.h"

#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/container-util.h"
#include "util/cpu-info.h"

namespace orvex {

// The CRC-32C register update one bit at a time, from its definition.
static uint32_t BitwiseCrc32c(const uint8_t* data, int len, uint32_t crc) {
  for (int i = 0; i < len; ++i) {
    // The byte enters at the low end because this is the bit-reflected form of the CRC. There is
    // no inversion before or after, so zero bytes of data return the starting value unchanged.
    crc ^= data[i];
    // 0 - (crc & 1) is all ones when the low bit is set and zero otherwise, which applies the
    // polynomial without a branch. A register of 1 shifts to 0 and becomes 0x82F63B78.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0x82F63B78 & (0 - (crc & 1)));
  }
  return crc;
}

class HashUtilTest : public testing::Test {
 protected:
  // Runs once before the suite's first test, since SetUp asks for the processor's features.
  static void SetUpTestSuite() { CpuInfo::Init(); }
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running, so CrcHash isn't called on a processor
    // without the instructions.
    if (!CpuInfo::IsSupported(CpuInfo::SSE4_2)) GTEST_SKIP() << "no SSE4.2 here";
  }
};

TEST_F(HashUtilTest, CrcHashGolden) {
  EXPECT_EQ(0x9CCD562Fu, HashUtil::CrcHash("abc", 3, 0));
  // No data: the seed with its halves swapped.
  EXPECT_EQ(0x56781234u, HashUtil::CrcHash("", 0, 0x12345678));
  EXPECT_EQ(0x56781234u, HashUtil::CrcHash(nullptr, 0, 0x12345678));
}

TEST_F(HashUtilTest, CrcHashMatchesBitwiseCrc32cAtAnyLengthAndAlignment) {
  std::mt19937 rng(42);
  std::vector<uint8_t> buffer(300);
  for (uint8_t& b : buffer) b = static_cast<uint8_t>(rng());
  for (int offset = 0; offset < 8; ++offset) {
    // Every length from 0 to 40 is tried, then steps of 13 up to 248. With the largest offset, 7,
    // that stays inside the 300 bytes.
    for (int len = 0; len <= 260; len += (len < 40 ? 1 : 13)) {
      uint32_t seed = rng();
      uint32_t crc = BitwiseCrc32c(buffer.data() + offset, len, seed);
      // CrcHash returns the register with its 16-bit halves swapped, so the reference value is
      // rotated by 16 to match.
      ASSERT_EQ((crc << 16) | (crc >> 16), HashUtil::CrcHash(buffer.data() + offset, len, seed))
          << "offset " << offset << " len " << len;
    }
  }
}

TEST(FnvHashTest, Golden) {
  EXPECT_EQ(0x76BDD23Bu, HashUtil::FnvHash64to32("abc", 3, HashUtil::FNV_SEED));
  // The published FNV-1a 64 value of "a".
  EXPECT_EQ(0xAF63DC4C8601EC8CULL, HashUtil::FnvHash64("a", 1, HashUtil::FNV64_SEED));
  EXPECT_EQ(1234u, HashUtil::FnvHash64("", 0, 1234));
  EXPECT_EQ(HashUtil::FNV64_SEED, HashUtil::FnvHash64(nullptr, 0, HashUtil::FNV64_SEED));
}

TEST_F(HashUtilTest, HashFallsBackToFnvWithoutSse42) {
  const std::string text = "orvex hashes rows";
  EXPECT_EQ(HashUtil::CrcHash(text.data(), text.size(), 99),
            HashUtil::Hash(text.data(), text.size(), 99));
  // This switch affects the whole process. The checks up to the matching call are EXPECTs, which
  // carry on after a failure, so the feature is turned on again for later tests.
  CpuInfo::EnableFeature(CpuInfo::SSE4_2, false);
  uint32_t fallback = HashUtil::Hash(text.data(), text.size(), 99);
  // The call dies in a child process, which inherits the disabled feature; the pattern is matched
  // against its error output.
  EXPECT_DEATH(HashUtil::CrcHash(text.data(), text.size(), 99), "SSE4_2");
  CpuInfo::EnableFeature(CpuInfo::SSE4_2, true);
  EXPECT_EQ(HashUtil::FnvHash64to32(text.data(), text.size(), 99), fallback);
  EXPECT_NE(HashUtil::Hash(text.data(), text.size(), 99), fallback);
}

TEST(ContainerUtilTest, UniqueIdHashCombinesLowThenHigh) {
  TUniqueId a, b;
  a.hi = 1;
  a.lo = 2;
  b.hi = 2;
  b.lo = 1;
  EXPECT_NE(hash_value(a), hash_value(b));
  // s = combine(0, lo); s = combine(s, hi).
  uint64_t s = 0;
  // From s = 0 this gives 2 + 0x9E3779B9 = 0x9E3779BB. In the next step s << 6 is 0x278DDE6EC0,
  // which no longer fits 32 bits, so s must be 64 bits wide.
  s ^= 2 + 0x9E3779B9ULL + (s << 6) + (s >> 2);
  s ^= 1 + 0x9E3779B9ULL + (s << 6) + (s >> 2);
  EXPECT_EQ(s, hash_value(a));
}

TEST(ContainerUtilTest, NetworkAddressHashAndUnorderedMaps) {
  // This test doesn't use the fixture, so it has to detect the processor's features itself before
  // calling Hash.
  CpuInfo::Init();
  TNetworkAddress addr;
  addr.hostname = "host-1";
  addr.port = 22000;
  uint32_t h = HashUtil::Hash("host-1", 6, 0);
  int32_t port = 22000;
  // The host name's hash is the seed for the four bytes of the port, so both fields affect the
  // result.
  EXPECT_EQ(HashUtil::Hash(&port, 4, h), hash_value(addr));

  boost::unordered_map<TNetworkAddress, uint64_t> bytes_per_host;
  *FindOrInsert(&bytes_per_host, addr, uint64_t{0}) += 10;
  *FindOrInsert(&bytes_per_host, addr, uint64_t{0}) += 5;
  TNetworkAddress other = addr;
  other.port = 22001;
  // Only the port differs, yet this is a new key: it gets the default 7, and the first host's
  // total stays 15.
  EXPECT_EQ(7u, *FindOrInsert(&bytes_per_host, other, uint64_t{7}));
  EXPECT_EQ(2u, bytes_per_host.size());
  EXPECT_EQ(15u, bytes_per_host[addr]);
}

// Counts copies, to show that a present key never copies the default.
struct Counted {
  static int copies;
  int value = 0;
  Counted() = default;
  explicit Counted(int v) : value(v) {}
  Counted(const Counted& o) : value(o.value) { ++copies; }
  Counted& operator=(const Counted& o) = default;
};
int Counted::copies = 0;

TEST(ContainerUtilTest, FindOrInsertAndFindWithDefault) {
  std::map<int, Counted> m;
  Counted::copies = 0;
  Counted* v = FindOrInsert(&m, 1, Counted(5));
  EXPECT_EQ(1, Counted::copies);
  // The returned pointer refers to the value inside the map, so the next lookup must see 6 and not
  // its own default 9.
  v->value = 6;
  EXPECT_EQ(6, FindOrInsert(&m, 1, Counted(9))->value);
  EXPECT_EQ(1, Counted::copies);
  EXPECT_EQ(1u, m.size());

  boost::unordered_map<int, Counted> um;
  FindOrInsert(&um, 3, Counted(1))->value = 2;
  // Reset after the insertion, so only the lookup of a present key is counted.
  Counted::copies = 0;
  EXPECT_EQ(2, FindOrInsert(&um, 3, Counted(8))->value);
  EXPECT_EQ(0, Counted::copies);

  std::map<int, int> ints = {{1, 10}};
  const int fallback = -1;
  EXPECT_EQ(10, FindWithDefault(ints, 1, fallback));
  // The addresses are compared because a missing key returns a reference to the caller's default,
  // not a copy. The default must therefore outlive the use of the result, which is why it is a
  // named variable here.
  EXPECT_EQ(&fallback, &FindWithDefault(ints, 2, fallback));
  EXPECT_EQ(1u, ints.size());
}

}  // namespace orvex
