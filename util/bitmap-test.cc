// Copyright (c) the Orvex developers.

#include "util/bitmap.h"

#include <cstdint>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "util/buffer-builder.h"

namespace orvex {

// Exercises a bit array whose indexes can wrap, and an appender that fills a caller's byte buffer.
// Bits written through a wrapped index are read back through a direct one and the reverse, so both
// forms must reach the same bit. The filter case intersects two bitmaps and checks them against
// sets of the values put in. Death cases match the message of the failed check.
TEST(BitmapTest, NewBitmapIsClearAndSetAllBitsFillsIt) {
  Bitmap bitmap(100);
  EXPECT_EQ(100, bitmap.size());
  for (int64_t i = 0; i < 100; ++i) EXPECT_FALSE(bitmap.Get<true>(i));
  bitmap.SetAllBits(true);
  for (int64_t i = 0; i < 300; ++i) EXPECT_TRUE(bitmap.Get<true>(i));
  bitmap.SetAllBits(false);
  for (int64_t i = 0; i < 300; ++i) EXPECT_FALSE(bitmap.Get<true>(i));
}

TEST(BitmapTest, IndexesWrapModuloTheSize) {
  Bitmap bitmap(100);
  bitmap.Set<true>(100 + 5, true);
  EXPECT_TRUE(bitmap.Get<true>(5));
  EXPECT_TRUE(bitmap.Get<false>(5));
  // 4000000005 % 100 is 5; the index does not fit in 32 bits, so it must stay 64-bit until
  // reduced.
  EXPECT_TRUE(bitmap.Get<true>(4000000005LL));
  bitmap.Set<true>(5, false);
  EXPECT_FALSE(bitmap.Get<true>(105));
  // Bits of the partial last word.
  bitmap.Set<false>(99, true);
  EXPECT_TRUE(bitmap.Get<true>(199));
  EXPECT_FALSE(bitmap.Get<true>(98));
}

// Used as a filter: every value set tests present, and And() passes only the
// values both filters pass.
TEST(BitmapTest, FilterHasNoFalseNegatives) {
  std::mt19937 rng(11);
  const int64_t kSize = 1000;
  Bitmap a(kSize), b(kSize);
  std::set<uint32_t> in_a, in_both;
  for (int i = 0; i < 300; ++i) {
    uint32_t v = rng();
    a.Set<true>(v, true);
    in_a.insert(v);
    if (i % 2 == 0) {
      b.Set<true>(v, true);
      in_both.insert(v);
    }
  }
  for (uint32_t v : in_a) EXPECT_TRUE(a.Get<true>(v));
  a.And(&b);
  for (uint32_t v : in_both) EXPECT_TRUE(a.Get<true>(v));
  for (int64_t i = 0; i < kSize; ++i) {
    // Holds only if And() left no bit in 'a' that 'b' lacks.
    EXPECT_EQ(a.Get<false>(i), a.Get<false>(i) && b.Get<false>(i));
    if (a.Get<false>(i)) {
      EXPECT_TRUE(b.Get<false>(i));
    }
  }
}

TEST(BitmapDeathTest, AndOfDifferentSizesAndIndexesOutsideTheWords) {
  Bitmap a(100), b(200);
  EXPECT_DEATH(a.And(&b), "size\\(\\) == src->size\\(\\)");
  // 100 bits round up to two words, so 128 >> 6 = 2 is the first word index refused; 100 to 127
  // would pass.
  EXPECT_DEATH(a.Get<false>(128), "word_index < buffer_.size\\(\\)");
  // -1 % 100 stays -1, which becomes a huge word index once unsigned.
  EXPECT_DEATH(a.Set<true>(-1, true), "word_index <");
}

TEST(BufferBuilderTest, AppendsUpToTheCapacity) {
  uint8_t buffer[10];
  BufferBuilder builder(buffer, sizeof(buffer));
  builder.Append("abc", 3);
  // The expected bytes 1, 2, 3, 4 rely on little-endian order.
  builder.Append<int>(0x04030201);
  builder.Append("xyz", 3);  // exactly full
  EXPECT_EQ(10, builder.size());
  EXPECT_EQ(10, builder.capacity());
  const uint8_t expected[] = {'a', 'b', 'c', 1, 2, 3, 4, 'x', 'y', 'z'};
  EXPECT_EQ(0, memcmp(expected, buffer, sizeof(expected)));
  EXPECT_DEATH(builder.Append("!", 1), "size_ \\+ len <= capacity_");
}

}  // namespace orvex
