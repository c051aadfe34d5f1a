// Copyright (c) the Orvex developers.

#include "gutil/hash/string-hash.h"

#include <random>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(StringHashTest, Hash32GoldenValues) {
  struct Case { std::string text; uint32_t seed; uint32_t hash; };
  const Case cases[] = {
    {"", 314159265, 0x5BC18CC0u},
    {"abc", 314159265, 0xDB359020u},
    // Signed bytes in a complete word: lookup2 proper would give 0x3451C03C.
    {"\x80\x80\x80\x80", 314159265, 0x0CD97C8Au},
    {"", 0, 0xBD49D10Du},
    {"abc", 0, 0x251E4793u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.hash, Hash32StringWithSeed(c.text.data(), c.text.size(), c.seed));
    EXPECT_EQ(c.hash, Hash32StringWithSeedReferenceImplementation(
                          c.text.data(), c.text.size(), c.seed));
  }
}

TEST(StringHashTest, Hash64GoldenValues) {
  struct Case { std::string text; uint64_t seed; uint64_t hash; };
  const Case cases[] = {
    {"", 0, 0x089FB68F96649407ull},
    {"abc", 0, 0x7FDD80629C57FD61ull},
    {"abc", 0x0123456789ABCDEFull, 0x67391C6E53A73C6Aull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.hash, Hash64StringWithSeed(c.text.data(), c.text.size(), c.seed));
  }
}

// A plain lookup2 with unsigned bytes throughout: for ASCII text the 32-bit
// hash must equal it, and it tells the word-reading rule apart.
uint32_t Lookup2(const unsigned char* k, uint32_t length, uint32_t initval) {
  uint32_t a = 0x9e3779b9, b = 0x9e3779b9, c = initval, len = length;
  auto mix = [&]() {
    a -= b; a -= c; a ^= (c >> 13); b -= c; b -= a; b ^= (a << 8);
    c -= a; c -= b; c ^= (b >> 13); a -= b; a -= c; a ^= (c >> 12);
    b -= c; b -= a; b ^= (a << 16); c -= a; c -= b; c ^= (b >> 5);
    a -= b; a -= c; a ^= (c >> 3); b -= c; b -= a; b ^= (a << 10);
    c -= a; c -= b; c ^= (b >> 15);
  };
  while (len >= 12) {
    a += k[0] + (uint32_t(k[1]) << 8) + (uint32_t(k[2]) << 16) + (uint32_t(k[3]) << 24);
    b += k[4] + (uint32_t(k[5]) << 8) + (uint32_t(k[6]) << 16) + (uint32_t(k[7]) << 24);
    c += k[8] + (uint32_t(k[9]) << 8) + (uint32_t(k[10]) << 16) + (uint32_t(k[11]) << 24);
    mix();
    k += 12;
    len -= 12;
  }
  c += length;
  switch (len) {
    case 11: c += uint32_t(k[10]) << 24; [[fallthrough]];
    case 10: c += uint32_t(k[9]) << 16; [[fallthrough]];
    case 9: c += uint32_t(k[8]) << 8; [[fallthrough]];
    case 8: b += uint32_t(k[7]) << 24; [[fallthrough]];
    case 7: b += uint32_t(k[6]) << 16; [[fallthrough]];
    case 6: b += uint32_t(k[5]) << 8; [[fallthrough]];
    case 5: b += k[4]; [[fallthrough]];
    case 4: a += uint32_t(k[3]) << 24; [[fallthrough]];
    case 3: a += uint32_t(k[2]) << 16; [[fallthrough]];
    case 2: a += uint32_t(k[1]) << 8; [[fallthrough]];
    case 1: a += k[0];
  }
  mix();
  return c;
}

TEST(StringHashTest, AsciiTextEqualsLookup2) {
  std::string text = "The quick brown fox jumps over the lazy dog, twice over.";
  for (size_t len = 0; len <= text.size(); ++len) {
    for (uint32_t seed : {0u, 314159265u}) {
      EXPECT_EQ(Lookup2(reinterpret_cast<const unsigned char*>(text.data()), len, seed),
                Hash32StringWithSeed(text.data(), len, seed)) << len;
    }
  }
  // A high byte among the tail's single bytes does not change the result...
  const char single[] = "ab\xff";
  EXPECT_EQ(Lookup2(reinterpret_cast<const unsigned char*>(single), 3, 7),
            Hash32StringWithSeed(single, 3, 7));
  // ...but one inside a complete word does (except in its top byte, where
  // the sign's weight of 2^32 wraps away).
  const char word[] = "\xff""abc";
  EXPECT_NE(Lookup2(reinterpret_cast<const unsigned char*>(word), 4, 7),
            Hash32StringWithSeed(word, 4, 7));
}

// The fast and reference forms agree on every length through the block and
// tail boundaries, for random bytes with the high bit set and from every
// alignment.
TEST(StringHashTest, FastFormMatchesReference) {
  std::mt19937 rng(20261217);
  std::string buffer(64 + 8, '\0');
  for (int round = 0; round < 20; ++round) {
    for (char& c : buffer) c = static_cast<char>(rng());
    uint32_t seed = rng();
    for (size_t offset = 0; offset < 8; ++offset) {
      for (uint32_t len = 0; len <= 64; ++len) {
        const char* p = buffer.data() + offset;
        ASSERT_EQ(Hash32StringWithSeedReferenceImplementation(p, len, seed),
                  Hash32StringWithSeed(p, len, seed))
            << "len " << len << " offset " << offset;
      }
    }
  }
}

// Every byte at every position must reach the result, including across the
// 64-bit hash's block and tail boundaries, and NUL counts like any byte.
TEST(StringHashTest, EveryByteMatters) {
  for (uint32_t len : {1u, 7u, 8u, 11u, 12u, 13u, 15u, 16u, 23u, 24u, 25u, 40u}) {
    std::string base(len, '\0');
    uint32_t h32 = Hash32StringWithSeed(base.data(), len, 1);
    uint64_t h64 = Hash64StringWithSeed(base.data(), len, 1);
    for (uint32_t i = 0; i < len; ++i) {
      std::string changed = base;
      changed[i] = '\x01';
      EXPECT_NE(h32, Hash32StringWithSeed(changed.data(), len, 1)) << len << "/" << i;
      EXPECT_NE(h64, Hash64StringWithSeed(changed.data(), len, 1)) << len << "/" << i;
    }
    // The length itself is hashed: a longer run of NULs differs.
    std::string longer(len + 1, '\0');
    EXPECT_NE(h32, Hash32StringWithSeed(longer.data(), len + 1, 1));
    EXPECT_NE(h64, Hash64StringWithSeed(longer.data(), len + 1, 1));
  }
}

}  // namespace
