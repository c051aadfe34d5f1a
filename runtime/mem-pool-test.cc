// Copyright (c) the Orvex developers.

#include "runtime/mem-pool.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/mem-tracker.h"
#include "util/orvexd-metrics.h"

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

// Chunks of whole huge pages start on a huge-page boundary (so that they
// can be backed by huge pages), in pools of fixed and of growing chunks;
// other sizes are plain arrays. Either kind
// is whole and writable, moves to another pool and is freed there as it
// was allocated (a mismatch is an error under the address sanitizer).
TEST(MemPoolTest, ChunksOfWholeHugePagesStartOnAHugePageBoundary) {
  const int64_t kHuge = 2 * 1024 * 1024;
  struct Case {
    int chunk_size;  // 0: chunks grow by doubling
    int alloc;
    bool aligned;
  };
  const Case cases[] = {
      {static_cast<int>(kHuge), static_cast<int>(kHuge), true},
      {static_cast<int>(4 * kHuge), static_cast<int>(4 * kHuge), true},
      {static_cast<int>(3 * kHuge), 100, true},
      {static_cast<int>(kHuge + 8), static_cast<int>(kHuge + 8), false},
      {static_cast<int>(kHuge / 2), static_cast<int>(kHuge / 2), false},
      {static_cast<int>(kHuge - 8), 8, false},
      // A growing pool asked for more than its next doubling gets a chunk
      // of exactly that size.
      {0, static_cast<int>(2 * kHuge), true},
      {0, static_cast<int>(2 * kHuge + 4096), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.chunk_size) + " / " + std::to_string(c.alloc));
    MemTracker src_tracker;
    MemTracker dst_tracker;
    MemPool src(&src_tracker, c.chunk_size);
    MemPool dst(&dst_tracker);
    std::vector<uint8_t*> data;
    for (int i = 0; i < 2; ++i) {
      uint8_t* p = src.Allocate(c.alloc);
      ASSERT_NE(nullptr, p);
      // Each allocation opens a chunk of its own here: its first byte is
      // the chunk's.
      if (c.aligned) {
        EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(p) % kHuge);
      }
      memset(p, 'a' + i, c.alloc);
      data.push_back(p);
      // Fill the rest of the chunk, so that the next allocation needs a
      // new one.
      int64_t rest = src.GetTotalChunkSizes() - src.total_allocated_bytes();
      if (rest > 0) memset(src.Allocate(static_cast<int>(rest)), 'z', rest);
    }
    const int64_t charged = src_tracker.consumption();
    EXPECT_EQ(src.GetTotalChunkSizes(), charged);
    dst.AcquireData(&src, false);
    EXPECT_EQ(charged, dst_tracker.consumption());
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ('a' + i, data[i][0]);
      EXPECT_EQ('a' + i, data[i][c.alloc - 1]);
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

TEST(MemPoolTest, ChunkSizesFollowTheRequests) {
  struct Case {
    int chunk_size;
    std::vector<int> allocations;
    std::vector<int64_t> chunk_sizes;
  };
  const Case cases[] = {
      {0, {1}, {4096}},
      {0, {4097}, {4104}},
      {0, {4096, 4096, 4096, 4096}, {4096, 8192, 16384}},
      // Doubling continues from an oversized chunk.
      {0, {8, 20000, 20000}, {4096, 20000, 40000}},
      // Fixed chunks, rounded up to 8; larger requests get their own size.
      {1001, {1000, 1000, 2000}, {1008, 1008, 2000}},
  };
  for (const Case& c : cases) {
    MemTracker tracker;
    MemPool pool(&tracker, c.chunk_size);
    for (int size : c.allocations) ASSERT_TRUE(pool.Allocate(size) != nullptr);
    std::vector<std::pair<uint8_t*, int>> chunks;
    pool.GetChunkInfo(&chunks);
    std::vector<int64_t> sizes;
    int64_t total = 0;
    for (size_t i = 0; i < chunks.size(); ++i) total += chunks[i].second;
    // The sizes are in the debug string: "0x...=size/cumulative/allocated".
    std::string debug = pool.DebugString();
    for (size_t pos = debug.find("0x"); pos != std::string::npos; pos = debug.find("0x", pos + 1)) {
      sizes.push_back(std::stoll(debug.substr(debug.find('=', pos) + 1)));
    }
    EXPECT_EQ(c.chunk_sizes, sizes) << debug;
    EXPECT_EQ(total, pool.total_allocated_bytes());
    EXPECT_EQ(pool.GetTotalChunkSizes(), tracker.consumption());
    pool.FreeAll();
  }
}

TEST(MemPoolTest, TryAllocateRespectsTheTrackerLimit) {
  MemTracker tracker(4096 + 8192);
  MemPool pool(&tracker);
  pool.Allocate(4096);
  pool.Allocate(8192);
  pool.Clear();
  // Neither free chunk fits and a new one would cross the limit.
  EXPECT_EQ(nullptr, pool.TryAllocate(10000));
  EXPECT_EQ(0, pool.GetFreeOffset());
  EXPECT_EQ(4096 + 8192, tracker.consumption());
  // The first free chunk serves the next request.
  uint8_t* p = pool.Allocate(100);
  std::vector<std::pair<uint8_t*, int>> chunks;
  pool.GetChunkInfo(&chunks);
  EXPECT_EQ(p, chunks[0].first);
  EXPECT_EQ(104, chunks[0].second);
  // Allocate ignores the limit.
  EXPECT_TRUE(pool.Allocate(20000) != nullptr);
  EXPECT_TRUE(tracker.consumption() > tracker.limit());
  pool.FreeAll();
}

TEST(MemPoolTest, OffsetsAndPointersConvertBothWays) {
  MemTracker tracker;
  MemPool pool(&tracker);
  EXPECT_EQ(-1, pool.GetOffsetHelper(reinterpret_cast<uint8_t*>(&tracker)));
  std::vector<uint8_t*> ptrs;
  std::vector<int64_t> offsets;
  for (int size : {100, 4000, 3000, 9000, 8}) {
    int64_t offset = pool.GetCurrentOffset();
    uint8_t* p = pool.Allocate(size);
    EXPECT_EQ(p, pool.GetDataPtr(static_cast<int>(offset)));
    ptrs.push_back(p);
    offsets.push_back(offset);
  }
  // No byte is allocated at the current offset yet.
  EXPECT_EQ(nullptr, pool.GetDataPtr(static_cast<int>(pool.GetCurrentOffset())));
  EXPECT_EQ(nullptr, pool.GetDataPtr(static_cast<int>(pool.GetCurrentOffset()) + 100));
  for (size_t i = 0; i < ptrs.size(); ++i) {
    EXPECT_EQ(offsets[i], pool.GetOffsetHelper(ptrs[i]));
    EXPECT_EQ(offsets[i] + 5, pool.GetOffsetHelper(ptrs[i] + 5));
    EXPECT_EQ(ptrs[i] + 5, pool.GetDataPtr(static_cast<int>(offsets[i]) + 5));
    EXPECT_TRUE(pool.Contains(ptrs[i], 8));
  }
  // The unused tail of a chunk belongs to no offset.
  EXPECT_FALSE(pool.Contains(ptrs[0] + 4104, 1));
  EXPECT_EQ(-1, pool.GetOffsetHelper(ptrs[0] + 4104));

  // Giving back the end of the last allocation moves the current offset.
  int64_t before = pool.GetCurrentOffset();
  pool.ReturnPartialAllocation(3);
  EXPECT_EQ(before - 3, pool.GetCurrentOffset());
  EXPECT_EQ(ptrs.back() + 5, pool.Allocate(8));
  pool.FreeAll();
}

TEST(MemPoolTest, AcquiredChunksContinueTheOffsetSpace) {
  MemTracker tracker;
  MemPool src(&tracker);
  MemPool dst(&tracker);
  dst.Allocate(4096);
  dst.Allocate(8192);
  dst.Allocate(16384);
  dst.Clear();
  uint8_t* d = dst.Allocate(40);  // dst: one used chunk, two free ones
  memset(d, 1, 40);
  uint8_t* s = src.Allocate(24);
  memset(s, 7, 24);
  dst.AcquireData(&src, false);
  EXPECT_EQ(40, dst.GetOffsetHelper(s));
  EXPECT_EQ(s, dst.GetDataPtr(40));
  EXPECT_EQ(d, dst.GetDataPtr(0));
  EXPECT_EQ(64, dst.total_allocated_bytes());
  std::string expected_dump;
  for (int i = 0; i < 40; ++i) expected_dump += "1 ";
  for (int i = 0; i < 24; ++i) expected_dump += "7 ";
  EXPECT_EQ(expected_dump, dst.DebugPrint());
  // The moved chunk sits between the used one and the free ones.
  uint8_t* next = dst.Allocate(4090);
  EXPECT_EQ(64, dst.GetOffsetHelper(next));
  EXPECT_EQ(4096 + 8192 + 16384 + 4096, tracker.consumption());
  dst.FreeAll();
  EXPECT_EQ(0, tracker.consumption());
}

// More than 2 GiB handed out in all, each chunk below it (a text row of a
// few hundred MB grew a scanner's pool that far): the chunk offsets go on
// counting, in chunks found and in chunks acquired; an offset past what an
// int holds converts to -1. The bytes are never touched, so the pages stay
// unmapped.
TEST(MemPoolTest, OffsetsPastTwoGibibytes) {
  constexpr int kGiB = 1 << 30;
  MemTracker tracker;
  MemPool src(&tracker);
  MemPool dst(&tracker);
  uint8_t* first = src.Allocate(kGiB);
  uint8_t* second = src.Allocate(kGiB);
  uint8_t* third = src.Allocate(8);
  ASSERT_NE(nullptr, first);
  ASSERT_NE(nullptr, third);
  EXPECT_TRUE(src.CheckIntegrity(false));
  EXPECT_EQ(2LL * kGiB + 8, src.GetCurrentOffset());
  EXPECT_EQ(kGiB, src.GetOffsetHelper(second));
  EXPECT_EQ(-1, src.GetOffsetHelper(third));
  EXPECT_EQ(second + 5, src.GetDataPtr(kGiB + 5));

  uint8_t* own = dst.Allocate(16);
  dst.AcquireData(&src, false);
  EXPECT_TRUE(dst.CheckIntegrity(false));
  EXPECT_EQ(2LL * kGiB + 24, dst.total_allocated_bytes());
  EXPECT_EQ(0, dst.GetOffsetHelper(own));
  EXPECT_EQ(16, dst.GetOffsetHelper(first));
  EXPECT_EQ(-1, dst.GetOffsetHelper(third));
  EXPECT_NE(nullptr, dst.Allocate(4096));
  EXPECT_TRUE(dst.CheckIntegrity(false));
  dst.FreeAll();
  EXPECT_EQ(0, tracker.consumption());
}

TEST(MemPoolTest, DebugStringAndDebugPrint) {
  MemTracker tracker;
  MemPool pool(&tracker);
  EXPECT_EQ("MemPool(#chunks=0 [] current_chunk=-1 total_sizes=0 total_alloc=0)",
            pool.DebugString());
  uint8_t* p = pool.Allocate(3);
  p[0] = 0x0a;
  p[1] = 0xff;
  p[2] = 0;
  char address[32];
  snprintf(address, sizeof(address), "0x%lx", reinterpret_cast<unsigned long>(p));
  EXPECT_EQ(std::string("MemPool(#chunks=1 [") + address +
                "=4096/0/8] current_chunk=0 total_sizes=4096 total_alloc=8)",
            pool.DebugString());
  EXPECT_EQ("a ff 0 ", pool.DebugPrint().substr(0, 7));
  pool.FreeAll();
}

TEST(MemPoolTest, ChunkBytesAreCountedInTheDaemonMetric) {
  Metrics::BytesMetric metric("orvex-server.mem-pool.total-bytes", 0);
  OrvexdMetrics::MEM_POOL_TOTAL_BYTES = &metric;
  MemTracker tracker;
  {
    MemPool pool(&tracker);
    MemPool other(&tracker);
    pool.Allocate(5000);
    other.Allocate(8);
    EXPECT_EQ(5000 + 4096, metric.value());
    pool.AcquireData(&other, false);  // moving keeps the total
    EXPECT_EQ(5000 + 4096, metric.value());
    pool.FreeAll();
    EXPECT_EQ(0, metric.value());
  }
  OrvexdMetrics::MEM_POOL_TOTAL_BYTES = nullptr;
}

// Random operations on a few pools whose trackers share a limited parent.
// After each: every pool passes its integrity test, each tracker is charged
// exactly its pool's chunk bytes, and every live allocation still holds its
// bytes and maps to its offset and back.
TEST(MemPoolTest, RandomOperationsKeepIntegrityAndTheCharge) {
  std::mt19937 rng(20261217);
  for (int round = 0; round < 20; ++round) {
    MemTracker parent(64 * 1024, "parent");
    const int kPools = 3;
    std::vector<std::unique_ptr<MemTracker>> trackers;
    std::vector<std::unique_ptr<MemPool>> pools;
    // Pools that trade chunks share a chunk size (a fixed-size pool only
    // holds chunks of at least its size).
    const int chunk_sizes[] = {0, 0, 100, 5000};
    int chunk_size = chunk_sizes[rng() % 4];
    for (int i = 0; i < kPools; ++i) {
      trackers.emplace_back(new MemTracker(-1, "pool", &parent));
      pools.emplace_back(new MemPool(trackers.back().get(), chunk_size));
    }
    // Live allocations: address -> (pool, size, fill byte).
    struct Live {
      int pool;
      int size;
      uint8_t fill;
    };
    std::map<uint8_t*, Live> live;
    auto drop_pool = [&](int p) {
      for (auto it = live.begin(); it != live.end();) {
        it = it->second.pool == p ? live.erase(it) : std::next(it);
      }
    };
    uint8_t* last = nullptr;
    int last_pool = -1;
    for (int step = 0; step < 300; ++step) {
      int p = rng() % kPools;
      MemPool* pool = pools[p].get();
      int op = rng() % 20;
      if (op < 12) {
        int size = rng() % 3 == 0 ? static_cast<int>(rng() % 10000) : static_cast<int>(rng() % 300);
        bool try_alloc = rng() % 2 == 0;
        int64_t reserved = pool->total_reserved_bytes();
        int64_t allocated = pool->total_allocated_bytes();
        uint8_t* ptr = try_alloc ? pool->TryAllocate(size) : pool->Allocate(size);
        if (ptr == nullptr) {
          EXPECT_TRUE(size == 0 || try_alloc);
          EXPECT_EQ(reserved, pool->total_reserved_bytes());
          EXPECT_EQ(allocated, pool->total_allocated_bytes());
          continue;
        }
        uint8_t fill = static_cast<uint8_t>(rng());
        memset(ptr, fill, size);
        live[ptr] = Live{p, size, fill};
        last = ptr;
        last_pool = p;
      } else if (op < 14) {
        pool->Clear();
        drop_pool(p);
        last = nullptr;
      } else if (op < 15) {
        pool->FreeAll();
        drop_pool(p);
        last = nullptr;
      } else if (op < 17 && last != nullptr && live[last].size > 8) {
        // Give back the unused end of the last allocation.
        Live& l = live[last];
        int back = static_cast<int>(rng() % 8) + 1;
        pools[last_pool]->ReturnPartialAllocation(back);
        l.size -= back;
        last = nullptr;
      } else {
        int q = (p + 1 + rng() % (kPools - 1)) % kPools;
        bool keep_current = rng() % 2 == 0;
        pools[q]->AcquireData(pool, keep_current);
        // What src no longer contains moved to dst.
        for (auto& entry : live) {
          if (entry.second.pool == p && !pool->Contains(entry.first, entry.second.size)) {
            entry.second.pool = q;
          }
        }
        last = nullptr;
      }
      int64_t total_reserved = 0;
      for (int i = 0; i < kPools; ++i) {
        ASSERT_TRUE(pools[i]->CheckIntegrity(false));
        EXPECT_EQ(pools[i]->total_reserved_bytes(), trackers[i]->consumption());
        EXPECT_EQ(pools[i]->GetTotalChunkSizes(), pools[i]->total_reserved_bytes());
        total_reserved += pools[i]->total_reserved_bytes();
      }
      EXPECT_EQ(total_reserved, parent.consumption());
      for (auto& entry : live) {
        MemPool* owner = pools[entry.second.pool].get();
        ASSERT_TRUE(owner->Contains(entry.first, entry.second.size));
        int offset = owner->GetOffsetHelper(entry.first);
        ASSERT_GE(offset, 0);
        ASSERT_EQ(entry.first, owner->GetDataPtr(offset));
        for (int b = 0; b < entry.second.size; ++b) {
          ASSERT_EQ(entry.second.fill, entry.first[b]) << "step " << step;
        }
      }
    }
    for (auto& pool : pools) pool->FreeAll();
    EXPECT_EQ(0, parent.consumption());
    for (auto& tracker : trackers) tracker->UnregisterFromParent();
  }
}

// A recycled chunk is charged to the pool that holds it and, once freed,
// to the recycler; chunks come back to the pools oldest first, at most the
// bound stays idle (the rest is freed), and Close frees the idle ones and
// takes the trackers back to 0.
TEST(ChunkRecyclerTest, ChunksComeBackOldestFirstWithTheirCharge) {
  MemTracker recycler_tracker;
  MemTracker pool_tracker;
  auto recycler = std::make_shared<ChunkRecycler>(&recycler_tracker, 1001, 2);
  EXPECT_EQ(1008, recycler->chunk_size());
  MemPool a(&pool_tracker);
  MemPool b(&pool_tracker);
  MemPool c(&pool_tracker);
  uint8_t* in_a = a.AllocateFromRecycler(recycler, 1000);
  uint8_t* in_b = b.AllocateFromRecycler(recycler, 1008);
  uint8_t* in_c = c.AllocateFromRecycler(recycler, 8);
  EXPECT_EQ(3 * 1008, pool_tracker.consumption());
  EXPECT_EQ(0, recycler_tracker.consumption());
  EXPECT_EQ(1000, a.total_allocated_bytes());
  EXPECT_EQ(1008, a.total_reserved_bytes());
  // The rest of the chunk serves the pool's next allocations.
  EXPECT_EQ(in_c + 8, c.Allocate(1000));
  EXPECT_EQ(1008, c.GetTotalChunkSizes());
  a.FreeAll();
  b.FreeAll();
  c.FreeAll();  // a third idle chunk is over the bound: freed
  EXPECT_EQ(0, pool_tracker.consumption());
  EXPECT_EQ(2 * 1008, recycler_tracker.consumption());
  EXPECT_EQ(2, recycler->num_idle_chunks());
  EXPECT_EQ(in_a, a.AllocateFromRecycler(recycler, 16));
  EXPECT_EQ(in_b, b.AllocateFromRecycler(recycler, 16));
  EXPECT_EQ(0, recycler_tracker.consumption());
  EXPECT_EQ(2 * 1008, pool_tracker.consumption());
  // After the pool's used chunk, whose memory and offsets stay as they were.
  uint8_t* own = c.Allocate(100);
  memset(own, 'o', 100);
  uint8_t* fresh = c.AllocateFromRecycler(recycler, 500);
  EXPECT_NE(in_a, fresh);
  EXPECT_NE(in_b, fresh);
  EXPECT_EQ(0, c.GetOffsetHelper(own));
  EXPECT_EQ(104, c.GetOffsetHelper(fresh));
  EXPECT_EQ(104 + 504, c.GetCurrentOffset());
  EXPECT_EQ('o', own[99]);
  EXPECT_TRUE(c.CheckIntegrity(false));
  EXPECT_EQ(4096 + 3 * 1008, pool_tracker.consumption());
  a.FreeAll();
  b.FreeAll();
  c.FreeAll();
  EXPECT_EQ(0, pool_tracker.consumption());
  EXPECT_EQ(2 * 1008, recycler_tracker.consumption());
  recycler->Close();
  EXPECT_EQ(0, recycler_tracker.consumption());
  EXPECT_EQ(0, recycler->num_idle_chunks());
}

// A recycled chunk moves with the pool data that lives in it (a batch's
// pool handed to its parent's) and goes back to the recycler from the pool
// that frees it, charged there until then. After Close, and after the
// recycler's owner has let go, a chunk still held is readable and is freed
// when its pool frees it: the recycler lives until then and its tracker is
// not touched again.
TEST(ChunkRecyclerTest, ChunksOutliveTheirRecyclersOwner) {
  MemTracker scan_tracker;
  MemTracker parent_tracker;
  auto recycler = std::make_shared<ChunkRecycler>(&scan_tracker, 4096, 4);
  std::weak_ptr<ChunkRecycler> alive = recycler;
  MemPool batch(&scan_tracker);
  MemPool parent(&parent_tracker);
  uint8_t* tuples = batch.AllocateFromRecycler(recycler, 4096);
  memset(tuples, 't', 4096);
  parent.AcquireData(&batch, false);
  EXPECT_EQ(0, scan_tracker.consumption());
  EXPECT_EQ(4096, parent_tracker.consumption());
  parent.FreeAll();
  EXPECT_EQ(0, parent_tracker.consumption());
  EXPECT_EQ(4096, scan_tracker.consumption());
  EXPECT_EQ(1, recycler->num_idle_chunks());

  // The reused chunk is the same memory; it moves on again and outlives
  // the recycler's owner.
  EXPECT_EQ(tuples, batch.AllocateFromRecycler(recycler, 100));
  memset(tuples, 'u', 100);
  parent.AcquireData(&batch, false);
  recycler->Close();
  recycler.reset();
  EXPECT_FALSE(alive.expired());
  EXPECT_EQ(0, scan_tracker.consumption());
  EXPECT_EQ('u', tuples[99]);
  parent.FreeAll();
  EXPECT_TRUE(alive.expired());
  EXPECT_EQ(0, parent_tracker.consumption());
  EXPECT_EQ(0, scan_tracker.consumption());
}

// Pools filled on one thread and freed on another (a scanner thread and the
// node's consumer): every pool arrives with the bytes written into it (no
// chunk is handed out while another pool holds it), no more than the bound
// is ever idle, and every tracker ends at 0 after Close.
TEST(ChunkRecyclerTest, ChunksFreedOnAnotherThread) {
  MemTracker scan_tracker;
  MemTracker consumer_tracker;
  const int kMaxIdle = 3;
  const int kChunk = 64 * 1024;
  auto recycler = std::make_shared<ChunkRecycler>(&scan_tracker, kChunk, kMaxIdle);
  std::mutex lock;
  std::condition_variable cv;
  std::deque<std::unique_ptr<MemPool>> queue;
  bool done = false;
  int received = 0;
  int64_t wrong_bytes = 0;
  std::thread consumer([&] {
    MemPool mine(&consumer_tracker);
    for (;;) {
      std::unique_ptr<MemPool> pool;
      {
        std::unique_lock<std::mutex> l(lock);
        cv.wait(l, [&] { return done || !queue.empty(); });
        if (queue.empty()) break;
        pool = std::move(queue.front());
        queue.pop_front();
      }
      mine.AcquireData(pool.get(), false);
      std::vector<std::pair<uint8_t*, int>> info;
      mine.GetChunkInfo(&info);
      for (const auto& chunk : info) {
        for (int i = 0; i < chunk.second; i += 512) {
          wrong_bytes += chunk.first[i] != 1 + received % 100;
        }
      }
      ++received;
      mine.FreeAll();
    }
  });
  for (int b = 0; b < 2000; ++b) {
    auto pool = std::make_unique<MemPool>(&scan_tracker);
    uint8_t* data = pool->AllocateFromRecycler(recycler, kChunk);
    memset(data, 1 + b % 100, kChunk);
    EXPECT_LE(recycler->num_idle_chunks(), kMaxIdle);
    std::lock_guard<std::mutex> l(lock);
    queue.push_back(std::move(pool));
    cv.notify_one();
  }
  {
    std::lock_guard<std::mutex> l(lock);
    done = true;
    cv.notify_one();
  }
  consumer.join();
  EXPECT_EQ(2000, received);
  EXPECT_EQ(0, wrong_bytes);
  EXPECT_EQ(0, consumer_tracker.consumption());
  EXPECT_EQ(static_cast<int64_t>(recycler->num_idle_chunks()) * kChunk,
            scan_tracker.consumption());
  EXPECT_LE(recycler->num_idle_chunks(), kMaxIdle);
  recycler->Close();
  EXPECT_EQ(0, scan_tracker.consumption());
}

int allocator_releases = 0;
void CountAllocatorRelease() { ++allocator_releases; }

// Memory that stays allocated does not feed the tracker's garbage
// collection of the allocator's free pages: chunks moved between pools,
// and chunks a recycler keeps, however many. Freeing the same amount of
// the pools' own chunks does.
TEST(ChunkRecyclerTest, MovedAndRecycledChunksDoNotTriggerTheAllocatorRelease) {
  MemTracker::ReleaseFreeMemoryFn saved =
      MemTracker::SetReleaseFreeMemoryFnForTesting(&CountAllocatorRelease);
  MemTracker scan_tracker;
  MemTracker parent_tracker;
  const int kChunk = 1024 * 1024;
  // Two releases' worth, and a little more since a release comes only past
  // the threshold.
  const int kBatches = 2 * MemTracker::GC_RELEASE_SIZE / kChunk + 4;
  auto recycler = std::make_shared<ChunkRecycler>(&scan_tracker, kChunk, 2);
  scan_tracker.GcTcmalloc();
  allocator_releases = 0;
  for (int recycled = 1; recycled >= 0; --recycled) {
    SCOPED_TRACE(recycled);
    for (int b = 0; b < kBatches; ++b) {
      MemPool batch(&scan_tracker);
      MemPool parent(&parent_tracker);
      uint8_t* data = recycled ? batch.AllocateFromRecycler(recycler, kChunk)
                               : batch.Allocate(kChunk);
      data[0] = 1;
      parent.AcquireData(&batch, false);
      parent.FreeAll();
    }
    // Freed chunks: one release at each GC_RELEASE_SIZE bytes.
    EXPECT_EQ(recycled ? 0 : 2, allocator_releases);
  }
  recycler->Close();
  EXPECT_EQ(0, scan_tracker.consumption());
  EXPECT_EQ(0, parent_tracker.consumption());
  MemTracker::SetReleaseFreeMemoryFnForTesting(saved);
}

// A request beyond the recycler's chunk, or of nothing, is a fatal check.
TEST(ChunkRecyclerDeathTest, RequestsLargerThanTheChunkAreRefused) {
  MemTracker tracker;
  auto recycler = std::make_shared<ChunkRecycler>(&tracker, 512, 1);
  MemPool pool(&tracker);
  EXPECT_DEATH(pool.AllocateFromRecycler(recycler, 520), "chunk_size");
  EXPECT_DEATH(pool.AllocateFromRecycler(recycler, 0), "size > 0");
  pool.FreeAll();
}

TEST(MemPoolDeathTest, NegativeSizeIsRefused) {
  MemTracker tracker;
  MemPool pool(&tracker);
  EXPECT_DEATH(pool.Allocate(-8), "negative allocation size");
  EXPECT_DEATH(pool.TryAllocate(-1), "negative allocation size");
  pool.FreeAll();
}

}  // namespace orvex
