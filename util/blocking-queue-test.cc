// Copyright (c) the Orvex developers.

#include "util/blocking-queue.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "util/time.h"

namespace orvex {
namespace {

TEST(BlockingQueueTest, FirstInFirstOut) {
  BlockingQueue<int> q(5);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(q.BlockingPut(i));
  EXPECT_EQ(5u, q.GetSize());
  for (int i = 0; i < 5; ++i) {
    int v = -1;
    EXPECT_TRUE(q.BlockingGet(&v));
    EXPECT_EQ(i, v);
  }
  EXPECT_EQ(0u, q.GetSize());
}

TEST(BlockingQueueTest, ShutdownDrainsInOrderThenRefuses) {
  BlockingQueue<int> q(3);
  for (int i = 1; i <= 3; ++i) q.BlockingPut(i);
  q.Shutdown();
  q.Shutdown();  // again: changes nothing
  EXPECT_FALSE(q.BlockingPut(4));
  int v = 0;
  for (int i = 1; i <= 3; ++i) {
    EXPECT_TRUE(q.BlockingGet(&v));
    EXPECT_EQ(i, v);
  }
  v = -1;
  EXPECT_FALSE(q.BlockingGet(&v));
  EXPECT_EQ(-1, v);
}

TEST(BlockingQueueTest, PutOnAFullQueueWaitsForAGet) {
  BlockingQueue<int> q(1);
  q.BlockingPut(1);
  std::atomic<bool> put_done(false);
  std::thread producer([&] {
    EXPECT_TRUE(q.BlockingPut(2));
    put_done = true;
  });
  // Give the producer time to reach the wait; it must not get past it.
  SleepForMs(20);
  EXPECT_FALSE(put_done);
  int v = 0;
  EXPECT_TRUE(q.BlockingGet(&v));
  EXPECT_EQ(1, v);
  producer.join();
  EXPECT_TRUE(put_done);
  EXPECT_TRUE(q.BlockingGet(&v));
  EXPECT_EQ(2, v);
}

TEST(BlockingQueueTest, ShutdownReleasesWaitingProducersAndConsumers) {
  BlockingQueue<int> full(1);
  full.BlockingPut(1);
  BlockingQueue<int> empty(1);
  std::atomic<int> released(0);
  std::thread producer([&] {
    EXPECT_FALSE(full.BlockingPut(2));
    ++released;
  });
  std::thread consumer([&] {
    int v;
    EXPECT_FALSE(empty.BlockingGet(&v));
    ++released;
  });
  SleepForMs(20);
  EXPECT_EQ(0, released);
  full.Shutdown();
  empty.Shutdown();
  producer.join();
  consumer.join();
  EXPECT_EQ(2, released);
  // The element queued before the shutdown is still there; the refused one
  // is not.
  EXPECT_EQ(1u, full.GetSize());
}

TEST(BlockingQueueTest, ManyProducersAndConsumersLoseNothing) {
  const int kProducers = 4;
  const int kConsumers = 4;
  const int kPerProducer = 5000;
  BlockingQueue<int64_t> q(16);
  std::atomic<int64_t> sum(0);
  std::atomic<int64_t> count(0);
  std::vector<std::thread> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&] {
      int64_t v;
      while (q.BlockingGet(&v)) {
        sum += v;
        ++count;
      }
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 1; i <= kPerProducer; ++i) q.BlockingPut(p * kPerProducer + i);
    });
  }
  for (std::thread& t : producers) t.join();
  q.Shutdown();
  for (std::thread& t : consumers) t.join();
  int64_t n = kProducers * kPerProducer;
  EXPECT_EQ(n, count);
  EXPECT_EQ(n * (n + 1) / 2, sum);
}

}  // namespace
}  // namespace orvex
