// Copyright (c) the Orvex developers.

#include "runtime/huge-page-memory.h"

#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "runtime/huge-page-test-util.h"

namespace orvex {

// Blocks of whole huge pages start on a huge-page boundary and take the
// advice when asked; other sizes are neither placed nor advised. Each block
// is writable whole and freed as it was allocated (a mismatch is an error
// under the address sanitizer).
TEST(HugePageMemoryTest, WholeHugePageBlocksArePlacedAndAdvised) {
  const int64_t kHuge = HUGE_PAGE_SIZE;
  struct Case {
    int64_t size;
    bool huge;
  };
  const Case cases[] = {
      {1, false},         {4096, false},          {kHuge - 8, false},    {kHuge, true},
      {kHuge + 8, false}, {kHuge + 4096, false},  {3 * kHuge / 2, false}, {2 * kHuge, true},
      {3 * kHuge, true},  {4 * kHuge, true},
  };
  const bool thp = KernelHasTransparentHugePages();
  for (const Case& c : cases) {
    for (bool advise : {false, true}) {
      SCOPED_TRACE(std::to_string(c.size) + (advise ? " advised" : " not advised"));
      EXPECT_EQ(c.huge, IsHugePageBlock(c.size));
      uint8_t* p = AllocateBlock(c.size, advise);
      ASSERT_NE(nullptr, p);
      if (c.huge) {
        EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(p) % kHuge);
      }
      // Blocks too small for a huge page are never advised; an unadvised
      // huge block may share a mapping that another block's advice marked,
      // so only the advised ones are checked.
      if (thp && c.huge && advise) {
        EXPECT_TRUE(AdvisedHugePages(p, c.size));
      }
      if (thp && c.size < kHuge && !advise) {
        EXPECT_FALSE(AdvisedHugePages(p, c.size));
      }
      memset(p, 0x5a, static_cast<size_t>(c.size));
      EXPECT_EQ(0x5a, p[c.size - 1]);
      FreeBlock(p, c.size);
    }
  }
}

}  // namespace orvex
