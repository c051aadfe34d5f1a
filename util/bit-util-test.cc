// Copyright (c) the Orvex developers.

#include "util/bit-util.h"

#include <cstdint>
#include <random>

#include <gtest/gtest.h>

#include "util/cpu-info.h"

namespace orvex {

// Checks the integer rounding, logarithm, bit counting and byte swapping helpers against
// hand-computed tables and against slow, direct definitions of the same results. The tests share
// no data, but the popcount test switches a processor feature flag that outlives it and so has to
// restore it.
TEST(BitUtilTest, CeilRoundUpRoundDown) {
  struct Case {
    int value, factor, ceil, round_up, round_down;
  };
  // 65 by 64 takes 2 units, so it rounds up to 128 and down to 64; 0 and exact multiples stay as
  // they are.
  const Case cases[] = {
      {7, 2, 4, 8, 6},      {8, 2, 4, 8, 8},        {0, 5, 0, 0, 0},
      {65, 64, 2, 128, 64}, {64, 64, 1, 64, 64},    {127, 64, 2, 128, 64},
      {1, 8, 1, 8, 0},      {1000, 1, 1000, 1000, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.value << " by " << c.factor);
    EXPECT_EQ(c.ceil, BitUtil::Ceil(c.value, c.factor));
    EXPECT_EQ(c.round_up, BitUtil::RoundUp(c.value, c.factor));
    EXPECT_EQ(c.round_down, BitUtil::RoundDown(c.value, c.factor));
  }
}

TEST(BitUtilTest, Log2IsTheCeilingOfTheLogarithm) {
  // The result steps up just past a power of two: 1024 gives 10, 1025 gives 11, and anything above
  // 2^63 gives 64.
  const std::pair<uint64_t, int> cases[] = {
      {1, 0},  {2, 1},     {3, 2},     {4, 2},         {5, 3},
      {8, 3},  {9, 4},     {1024, 10}, {1025, 11},     {1ULL << 63, 63},
      {(1ULL << 63) + 1, 64}, {~0ULL, 64},
  };
  for (const auto& c : cases) EXPECT_EQ(c.second, BitUtil::Log2(c.first)) << c.first;
  // Against the definition: the smallest r with 2^r >= x.
  for (uint64_t x = 1; x < 5000; ++x) {
    int r = BitUtil::Log2(x);
    ASSERT_GE(1ULL << r, x);
    // x = 1 gives r = 0, where the lower bound would shift by -1, which is undefined.
    if (r > 0) {
      ASSERT_LT(1ULL << (r - 1), x);
    }
  }
}

TEST(BitUtilDeathTest, Log2OfZero) {
  EXPECT_DEATH(BitUtil::Log2(0), "x > 0");
}

TEST(BitUtilTest, TrailingBits) {
  const uint64_t v = 0xF0F0F0F0F0F0F0F0ULL;
  EXPECT_EQ(0u, BitUtil::TrailingBits(v, 0));
  EXPECT_EQ(0u, BitUtil::TrailingBits(v, 4));
  // The low byte is 1111 0000 in binary; its low six bits are 11 0000, or 0x30.
  EXPECT_EQ(0x30u, BitUtil::TrailingBits(v, 6));
  EXPECT_EQ(0xF0F0F0F0ULL, BitUtil::TrailingBits(v, 32));
  EXPECT_EQ(v & ~(1ULL << 63), BitUtil::TrailingBits(v, 63));
  // From 64 bits on the whole value comes back; a plain shift by that count would be undefined.
  EXPECT_EQ(v, BitUtil::TrailingBits(v, 64));
  EXPECT_EQ(v, BitUtil::TrailingBits(v, 100));
}

TEST(BitUtilTest, PopcountWithAndWithoutTheInstruction) {
  CpuInfo::Init();
  std::mt19937_64 rng(7);
  std::vector<uint64_t> values = {0, 1, ~0ULL, 1ULL << 63, 0x5555555555555555ULL};
  for (int i = 0; i < 200; ++i) values.push_back(rng());
  bool had_popcnt = CpuInfo::IsSupported(CpuInfo::POPCNT);
  for (uint64_t v : values) {
    int expected = 0;
    for (int bit = 0; bit < 64; ++bit) expected += (v >> bit) & 1;
    EXPECT_EQ(expected, BitUtil::PopcountNoHw(v));
    EXPECT_EQ(expected, BitUtil::Popcount(v));
  }
  // With the feature turned off, Popcount must still agree with the portable count. The flag is
  // set again below only if it was set at the start.
  CpuInfo::EnableFeature(CpuInfo::POPCNT, false);
  for (uint64_t v : values) EXPECT_EQ(BitUtil::PopcountNoHw(v), BitUtil::Popcount(v));
  if (had_popcnt) CpuInfo::EnableFeature(CpuInfo::POPCNT, true);
}

TEST(BitUtilTest, ByteSwapIntegers) {
  EXPECT_EQ(static_cast<int64_t>(0x0807060504030201LL),
            BitUtil::ByteSwap(static_cast<int64_t>(0x0102030405060708LL)));
  EXPECT_EQ(static_cast<int32_t>(0x04030201), BitUtil::ByteSwap(static_cast<int32_t>(0x01020304)));
  EXPECT_EQ(0xDDCCBBAAu, BitUtil::ByteSwap(0xAABBCCDDu));
  EXPECT_EQ(static_cast<int16_t>(0x0201), BitUtil::ByteSwap(static_cast<int16_t>(0x0102)));
  // -256 is 0xFF00 in 16 bits, so the swap yields 0x00FF, a positive 255 with no sign bits carried
  // in.
  EXPECT_EQ(static_cast<int16_t>(0x00FF), BitUtil::ByteSwap(static_cast<int16_t>(-256)));
}

TEST(BitUtilTest, ByteSwapBuffersOfEveryWidth) {
  uint8_t src[16];
  for (int i = 0; i < 16; ++i) src[i] = static_cast<uint8_t>(i + 1);
  for (int len = 0; len <= 16; ++len) {
    SCOPED_TRACE(len);
    // One byte more than the longest swap, so that even length 16 leaves a 0xEE byte behind to
    // reveal an overrun.
    uint8_t dest[17];
    memset(dest, 0xEE, sizeof(dest));
    BitUtil::ByteSwap(dest, src, len);
    for (int k = 0; k < len; ++k) EXPECT_EQ(src[len - 1 - k], dest[k]);
    // Nothing past the length is written.
    for (int k = len; k < 17; ++k) EXPECT_EQ(0xEE, dest[k]);
  }
  // The widths with an integer form swap in place.
  for (int len : {1, 2, 4, 8}) {
    uint8_t buf[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    BitUtil::ByteSwap(buf, buf, len);
    // For length 4 the bytes 1 2 3 4 become 4 3 2 1, so position k holds len - k.
    for (int k = 0; k < len; ++k) EXPECT_EQ(len - k, buf[k]) << len;
  }
}

}  // namespace orvex
