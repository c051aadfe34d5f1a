// Copyright (c) the Orvex developers.

#include "runtime/mem-pool.h"

#include <cstring>

#include <gtest/gtest.h>

#include "runtime/mem-tracker.h"

namespace orvex {

TEST(MemTrackerTest, ChargesTheWholeChain) {
  MemTracker root(100, "root");
  MemTracker child(-1, "child", &root);
  child.Consume(30);
  EXPECT_EQ(30, child.consumption());
  EXPECT_EQ(30, root.consumption());
  child.Consume(-10);  // the same as Release(10)
  EXPECT_EQ(20, root.consumption());
  child.Release(-5);  // the same as Consume(5)
  EXPECT_EQ(25, child.consumption());
  root.Consume(0);
  child.Release(25);
  EXPECT_EQ(0, child.consumption());
  EXPECT_EQ(0, root.consumption());
  EXPECT_TRUE(root.has_limit());
  EXPECT_FALSE(child.has_limit());
}

TEST(MemTrackerDeathTest, ConsumptionNeverGoesNegative) {
  MemTracker tracker;
  EXPECT_DEATH(tracker.Release(1), "consumption");
}

TEST(MemPoolTest, GrowingChunksAreChargedOnceAndReusedAfterClear) {
  MemTracker tracker;
  MemPool pool(&tracker);
  EXPECT_EQ(nullptr, pool.Allocate(0));
  EXPECT_EQ(0, tracker.consumption());

  uint8_t* first = pool.Allocate(1);
  EXPECT_EQ(8, pool.total_allocated_bytes());
  EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(first) % 8);
  pool.Clear();

  // 4096 fills the first chunk; the next two share a chunk of 8192; the
  // fourth needs one of 16384.
  for (int i = 0; i < 4; ++i) pool.Allocate(4096);
  EXPECT_EQ(4096 + 8192 + 16384, pool.GetTotalChunkSizes());
  EXPECT_EQ(pool.GetTotalChunkSizes(), tracker.consumption());
  pool.Clear();
  for (int i = 0; i < 4; ++i) pool.Allocate(4096);
  EXPECT_EQ(4096 + 8192 + 16384, tracker.consumption());

  // A request beyond the doubled size gets a chunk of exactly its size.
  pool.Allocate(100000);
  EXPECT_EQ(4096 + 8192 + 16384 + 100000, tracker.consumption());
  pool.FreeAll();
  EXPECT_EQ(0, tracker.consumption());
  EXPECT_EQ(0, pool.total_reserved_bytes());
}

TEST(MemPoolTest, ClearedChunkLargeEnoughIsMovedForward) {
  MemTracker tracker;
  MemPool pool(&tracker);
  pool.Allocate(4096);
  pool.Allocate(8192);
  pool.Clear();
  // Too big for the first free chunk, fits the second: no new chunk.
  pool.Allocate(6000);
  pool.Allocate(100);
  EXPECT_EQ(4096 + 8192, tracker.consumption());
  EXPECT_TRUE(pool.CheckIntegrity(false));
  pool.FreeAll();
}

TEST(MemPoolTest, AcquireDataMovesChunksAndTheirCharge) {
  MemTracker src_tracker;
  MemTracker dst_tracker;
  for (bool keep_current : {false, true}) {
    SCOPED_TRACE(keep_current);
    MemPool src(&src_tracker);
    MemPool dst(&dst_tracker);
    uint8_t* a = src.Allocate(4096);
    memset(a, 'a', 4096);
    uint8_t* b = src.Allocate(5000);  // a second chunk, the current one
    memset(b, 'b', 5000);
    dst.AcquireData(&src, keep_current);
    if (keep_current) {
      // Only the full chunk moved; 'b' still lives in src's current chunk.
      EXPECT_EQ(4096, dst_tracker.consumption());
      EXPECT_EQ(4096, dst.total_allocated_bytes());
      EXPECT_EQ(8192, src_tracker.consumption());
      EXPECT_EQ(5000, src.total_allocated_bytes());
      EXPECT_EQ(5000, src.GetFreeOffset());
      EXPECT_TRUE(src.CheckIntegrity(false));
    } else {
      EXPECT_EQ(4096 + 8192, dst_tracker.consumption());
      EXPECT_EQ(4096 + 5000, dst.total_allocated_bytes());
      EXPECT_EQ(0, src_tracker.consumption());
      EXPECT_EQ(0, src.GetTotalChunkSizes());
    }
    // Moved memory is intact and new allocations in src do not touch it.
    src.Clear();
    memset(src.Allocate(4096), 'x', 4096);
    EXPECT_EQ('a', a[0]);
    EXPECT_EQ('a', a[4095]);
    if (!keep_current) {
      EXPECT_EQ('b', b[4999]);
    }
    EXPECT_TRUE(dst.CheckIntegrity(false));
    src.FreeAll();
    dst.FreeAll();
    EXPECT_EQ(0, src_tracker.consumption());
    EXPECT_EQ(0, dst_tracker.consumption());
  }
}

TEST(MemPoolTest, AcquireDataOfAnEmptyPool) {
  MemTracker tracker;
  MemPool src(&tracker);
  MemPool dst(&tracker);
  src.Allocate(8);
  src.Clear();  // one free chunk, no current one
  dst.AcquireData(&src, true);
  EXPECT_EQ(4096, src.GetTotalChunkSizes());
  dst.AcquireData(&src, false);
  EXPECT_EQ(0, src.GetTotalChunkSizes());
  EXPECT_EQ(0, dst.GetTotalChunkSizes());
  EXPECT_EQ(0, tracker.consumption());
}

TEST(MemPoolDeathTest, NeedsATrackerAndMustBeEmptiedBeforeDestruction) {
  EXPECT_DEATH(MemPool(nullptr, 0), "mem_tracker != __null");
  MemTracker tracker;
  EXPECT_DEATH(
      {
        MemPool pool(&tracker);
        pool.Allocate(1);
      },
      "Must call FreeAll\\(\\) or AcquireData\\(\\) for this pool");
}

}  // namespace orvex
