// Copyright (c) the Orvex developers.

#include "codegen/compiled-code-cache.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace orvex {
namespace {

// An entry of exactly 'bytes' counted bytes under 'key'.
std::string ObjectOfEntryBytes(const std::string& key, int64_t bytes) {
  return std::string(static_cast<size_t>(bytes - CompiledCodeCache::EntryBytes(key.size(), 0)),
                     'o');
}

TEST(CompiledCodeCacheTest, FindsOnlyTheSameKeyAndCountsHitsAndMisses) {
  CompiledCodeCache cache(1 << 20);
  cache.Insert("module a", "object a");
  // Keys that share a prefix, differ in one byte or in length are apart.
  for (const char* other : {"module b", "module ", "module aa", "Module a", ""}) {
    EXPECT_EQ(nullptr, cache.Lookup(other)) << other;
  }
  std::shared_ptr<const std::string> found = cache.Lookup("module a");
  ASSERT_NE(nullptr, found);
  EXPECT_EQ("object a", *found);
  // A key holding a NUL byte is whole, not cut at the NUL.
  const std::string with_nul("x\0y", 3);
  cache.Insert(with_nul, "nul");
  EXPECT_EQ(nullptr, cache.Lookup(std::string("x\0z", 3)));
  EXPECT_EQ("nul", *cache.Lookup(with_nul));
  CompiledCodeCache::Stats stats = cache.GetStats();
  EXPECT_EQ(2, stats.hits);
  EXPECT_EQ(6, stats.misses);
  EXPECT_EQ(2, stats.insertions);
  EXPECT_EQ(2, stats.entries);
  EXPECT_EQ(CompiledCodeCache::EntryBytes(8, 8) + CompiledCodeCache::EntryBytes(3, 3), stats.bytes);
}

TEST(CompiledCodeCacheTest, BoundHoldsAndTheLeastRecentlyUsedGoFirst) {
  const int64_t kEntry = 1000;
  CompiledCodeCache cache(3 * kEntry);
  for (const char* key : {"a", "b", "c"}) cache.Insert(key, ObjectOfEntryBytes(key, kEntry));
  EXPECT_EQ(3 * kEntry, cache.GetStats().bytes);
  // "a" used last: "b" is the oldest now.
  ASSERT_NE(nullptr, cache.Lookup("a"));
  cache.Insert("d", ObjectOfEntryBytes("d", kEntry));
  EXPECT_EQ(nullptr, cache.Lookup("b"));
  for (const char* key : {"a", "c", "d"}) EXPECT_NE(nullptr, cache.Lookup(key)) << key;
  // One entry of two slots drops the two oldest ("a", then "c").
  cache.Insert("e", ObjectOfEntryBytes("e", 2 * kEntry));
  EXPECT_EQ(nullptr, cache.Lookup("a"));
  EXPECT_EQ(nullptr, cache.Lookup("c"));
  EXPECT_NE(nullptr, cache.Lookup("d"));
  EXPECT_NE(nullptr, cache.Lookup("e"));
  CompiledCodeCache::Stats stats = cache.GetStats();
  EXPECT_LE(stats.bytes, 3 * kEntry);
  EXPECT_EQ(3 * kEntry, stats.bytes);
  EXPECT_EQ(3, stats.evictions);
  EXPECT_EQ(2, stats.entries);
}

TEST(CompiledCodeCacheTest, EntriesLargerThanTheCapacityAndReplacements) {
  CompiledCodeCache cache(1000);
  cache.Insert("small", ObjectOfEntryBytes("small", 400));
  // Too large for the whole cache: not kept, and nothing else is dropped.
  cache.Insert("huge", ObjectOfEntryBytes("huge", 1001));
  EXPECT_EQ(nullptr, cache.Lookup("huge"));
  EXPECT_NE(nullptr, cache.Lookup("small"));
  EXPECT_EQ(400, cache.GetStats().bytes);
  // The same key again replaces its entry; the bytes are the new entry's.
  cache.Insert("small", ObjectOfEntryBytes("small", 600));
  EXPECT_EQ(600, cache.GetStats().bytes);
  EXPECT_EQ(1, cache.GetStats().entries);
  EXPECT_EQ(600, CompiledCodeCache::EntryBytes(5, cache.Lookup("small")->size()));
  // A replacement too large for the cache leaves nothing of the old entry.
  cache.Insert("small", ObjectOfEntryBytes("small", 2000));
  EXPECT_EQ(nullptr, cache.Lookup("small"));
  EXPECT_EQ(0, cache.GetStats().bytes);
  EXPECT_EQ(0, cache.GetStats().entries);
}

TEST(CompiledCodeCacheTest, ShrinkingDropsAtOnceAndZeroKeepsNothing) {
  CompiledCodeCache cache(10000);
  for (int i = 0; i < 10; ++i) {
    const std::string key = "k" + std::to_string(i);
    cache.Insert(key, ObjectOfEntryBytes(key, 1000));
  }
  EXPECT_EQ(10000, cache.GetStats().bytes);
  cache.SetCapacity(3500);
  EXPECT_EQ(3000, cache.GetStats().bytes);
  // The three inserted last stay.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(i >= 7, cache.Lookup("k" + std::to_string(i)) != nullptr) << i;
  }
  cache.SetCapacity(0);
  EXPECT_EQ(0, cache.GetStats().entries);
  cache.Insert("k", "o");
  EXPECT_EQ(nullptr, cache.Lookup("k"));
  EXPECT_EQ(0, cache.GetStats().bytes);
}

TEST(CompiledCodeCacheTest, AnObjectHandedOutOutlivesItsEntry) {
  CompiledCodeCache cache(1 << 20);
  cache.Insert("k", std::string(5000, 'x'));
  std::shared_ptr<const std::string> held = cache.Lookup("k");
  cache.Clear();
  EXPECT_EQ(nullptr, cache.Lookup("k"));
  // Still readable (ASan would see a use after free).
  EXPECT_EQ(std::string(5000, 'x'), *held);
}

// Threads insert, look up and shrink at once; the bound and the counts hold
// and every object found is the one inserted under its key.
TEST(CompiledCodeCacheTest, ConcurrentUseKeepsTheBoundAndTheObjects) {
  const int kThreads = 8;
  const int kOps = 2000;
  const int64_t kCapacity = 20 * CompiledCodeCache::EntryBytes(8, 64);
  CompiledCodeCache cache(kCapacity);
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t]() {
      for (int i = 0; i < kOps; ++i) {
        const int k = (i * 7 + t * 13) % 40;
        const std::string key = "key " + std::to_string(k);
        if (i % 3 == 0) {
          cache.Insert(key, std::string(64, static_cast<char>('A' + k)));
        } else if (std::shared_ptr<const std::string> found = cache.Lookup(key)) {
          if (*found != std::string(64, static_cast<char>('A' + k))) ++wrong[t];
        }
        if (t == 0 && i % 500 == 0) cache.SetCapacity(i % 1000 == 0 ? kCapacity / 2 : kCapacity);
        if (cache.GetStats().bytes > kCapacity) ++wrong[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(0, wrong[t]) << "thread " << t;
  CompiledCodeCache::Stats stats = cache.GetStats();
  EXPECT_EQ(kThreads * kOps - kThreads * ((kOps + 2) / 3), stats.hits + stats.misses);
  EXPECT_LE(stats.bytes, kCapacity);
  EXPECT_GT(stats.hits, 0);
}

}  // namespace
}  // namespace orvex
