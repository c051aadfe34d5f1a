// Copyright (c) the Orvex developers.

#include "runtime/free-pool.h"

#include <cstring>

#include <gtest/gtest.h>

#include "runtime/mem-tracker.h"

namespace orvex {

class FreePoolTest : public testing::Test {
 protected:
  FreePoolTest() : mem_pool_(&tracker_), pool_(&mem_pool_) {}
  ~FreePoolTest() override { mem_pool_.FreeAll(); }

  MemTracker tracker_;
  MemPool mem_pool_;
  FreePool pool_;
};

TEST_F(FreePoolTest, BlocksArePowersOfTwoAndReusedLastInFirstOut) {
  // Size -> bytes taken from the pool for a new block (header included,
  // rounded to 8 by the pool); each size needs a list of its own.
  struct Case {
    int size;
    int64_t pool_bytes;
  };
  const Case cases[] = {{1, 16},  {2, 16},     {3, 16},       {5, 16},
                        {9, 24},  {17, 40},    {1000, 1032},  {1025, 2056}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    int64_t before = mem_pool_.total_allocated_bytes();
    uint8_t* p = pool_.Allocate(c.size);
    ASSERT_TRUE(p != nullptr);
    EXPECT_EQ(c.pool_bytes, mem_pool_.total_allocated_bytes() - before);
    memset(p, 0xab, c.size);
    // Freed and asked again for the same size: the same block, no new bytes.
    pool_.Free(p);
    before = mem_pool_.total_allocated_bytes();
    EXPECT_EQ(p, pool_.Allocate(c.size));
    EXPECT_EQ(before, mem_pool_.total_allocated_bytes());
    pool_.Free(p);
  }
  // Two free blocks of one list come back newest first.
  uint8_t* a = pool_.Allocate(64);
  uint8_t* b = pool_.Allocate(64);
  pool_.Free(a);
  pool_.Free(b);
  EXPECT_EQ(b, pool_.Allocate(33));
  EXPECT_EQ(a, pool_.Allocate(50));
  // Sizes of one power of two share a list.
  uint8_t* three = pool_.Allocate(3);
  pool_.Free(three);
  EXPECT_EQ(three, pool_.Allocate(4));
  EXPECT_EQ(&tracker_, pool_.mem_tracker());
}

TEST_F(FreePoolTest, ZeroNullAndOutOfRangeSizes) {
  uint8_t* marker = pool_.Allocate(0);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(0x1), marker);
  EXPECT_EQ(0, mem_pool_.total_allocated_bytes());
  pool_.Free(marker);
  pool_.Free(nullptr);
  EXPECT_EQ(nullptr, pool_.Allocate(-1));
  EXPECT_EQ(nullptr, pool_.Allocate(FreePool::MAX_ALLOCATION_SIZE + 1));
  EXPECT_EQ(0, mem_pool_.total_allocated_bytes());
  uint8_t* p = pool_.Reallocate(marker, 5);
  ASSERT_TRUE(p != nullptr);
  EXPECT_EQ(16, mem_pool_.total_allocated_bytes());
}

TEST_F(FreePoolTest, ReallocateGrowsOnlyWhenNeeded) {
  uint8_t* p = pool_.Allocate(5);
  memcpy(p, "abcdefgh", 8);
  EXPECT_EQ(p, pool_.Reallocate(p, 8));
  EXPECT_EQ(p, pool_.Reallocate(p, 1));  // never shrinks
  uint8_t* q = pool_.Reallocate(p, 9);
  ASSERT_NE(p, q);
  EXPECT_EQ(0, memcmp(q, "abcdefgh", 8));
  // The old block went back to its list.
  EXPECT_EQ(p, pool_.Allocate(7));
  // A failed growth leaves the block as it was.
  EXPECT_EQ(nullptr, pool_.Reallocate(q, FreePool::MAX_ALLOCATION_SIZE + 1));
  EXPECT_EQ(0, memcmp(q, "abcdefgh", 8));
}

TEST_F(FreePoolTest, TheTrackerIsChargedPerChunk) {
  pool_.Allocate(100);
  EXPECT_EQ(4096, tracker_.consumption());
  pool_.Allocate(5000);  // block of 8192 + 8: a chunk of its own
  EXPECT_EQ(4096 + 8200, tracker_.consumption());
}

// The Try forms refuse a new chunk over the limit and charge nothing, while
// blocks already on a free list are still handed out.
TEST(FreePoolLimitTest, TryFormsRespectTheLimit) {
  MemTracker parent(10000, "parent");
  MemTracker tracker(-1, "child", &parent);
  MemPool mem_pool(&tracker);
  FreePool pool(&mem_pool);
  uint8_t* small = pool.TryAllocate(100);
  ASSERT_NE(nullptr, small);
  int64_t charged = tracker.consumption();
  EXPECT_EQ(nullptr, pool.TryAllocate(20000));
  EXPECT_EQ(charged, tracker.consumption());
  EXPECT_EQ(nullptr, pool.TryReallocate(small, 20000));
  small[99] = 1;  // still ours
  pool.Free(small);
  EXPECT_EQ(small, pool.TryAllocate(128));
  EXPECT_EQ(nullptr, pool.TryAllocate(-1));
  mem_pool.FreeAll();
}

TEST_F(FreePoolTest, FreeOfAForeignOrFreedPointerIsFatal) {
  uint8_t* p = pool_.Allocate(16);
  pool_.Free(p);
  EXPECT_DEATH(pool_.Free(p), "not allocated by this free pool or is already free");
  uint8_t* other = mem_pool_.Allocate(16) + 8;
  memset(other - 8, 0, 8);
  EXPECT_DEATH(pool_.Free(other), "not allocated by this free pool");
  EXPECT_DEATH(pool_.Reallocate(other, 100), "not allocated by this free pool");
}

}  // namespace orvex
