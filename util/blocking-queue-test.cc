// Copyright (c) the Orvex developers.

#include "util/blocking-queue.h"

#include <time.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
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

// A queue that wakes its consumer only at 'wake_at' elements still hands
// every element over: whichever rule wakes the consumer (the count, a put
// that asks, the consumer's patience spent, its own look after 'max_wait',
// a shutdown), a consumer waiting on one queued element gets it. Each case
// makes only its own rule able to wake the consumer (the others are set
// to an hour); without it the consumer would wait that hour, and the test
// would fail after its generous bound instead of hanging.
TEST(BlockingQueueTest, BatchedWakeUpsHandEveryElementOver) {
  using std::chrono::microseconds;
  const microseconds kHour = std::chrono::hours(1);
  struct Case {
    const char* rule;
    microseconds patience;
    microseconds max_wait;
    int puts;
    bool wake;
    bool shutdown;
  };
  const Case cases[] = {
      {"the count reaches wake_at", kHour, kHour, 4, false, false},
      {"a put that asks", kHour, kHour, 1, true, false},
      {"the consumer's patience spent", microseconds(0), kHour, 1, false, false},
      {"the consumer's own look", kHour, microseconds(2000), 1, false, false},
      {"a shutdown", kHour, kHour, 1, false, true},
  };
  for (const int resume_at : {-1, 2}) {
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.rule) + ", resume_at " + std::to_string(resume_at));
    BlockingQueue<int> q(8, 4, c.patience, c.max_wait, resume_at);
    std::promise<int> first;
    std::thread consumer([&] {
      int v = -1;
      q.BlockingGet(&v);
      first.set_value(v);
    });
    // Give the consumer time to start waiting (it works either way).
    SleepForMs(20);
    for (int i = 0; i < c.puts; ++i) {
      ASSERT_TRUE(q.BlockingPut(10 + i, c.wake && i == c.puts - 1));
    }
    if (c.shutdown) q.Shutdown();
    std::future<int> got = first.get_future();
    const bool ready = got.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    EXPECT_TRUE(ready);
    if (!ready) q.Shutdown();
    consumer.join();
    if (ready) {
      EXPECT_EQ(10, got.get());
    }
  }
  }
}

TEST(BlockingQueueTest, BatchedWakeUpsLoseNothingAndKeepEachProducersOrder) {
  const int kProducers = 4;
  const int kPerProducer = 20000;
  // Short patience and look-again times, so that every rule takes turns.
  BlockingQueue<int64_t> q(10, 5, std::chrono::microseconds(50), std::chrono::microseconds(300));
  std::vector<int64_t> last(kProducers, 0);
  int64_t count = 0;
  bool in_order = true;
  std::thread consumer([&] {
    int64_t v;
    while (q.BlockingGet(&v)) {
      const int p = static_cast<int>(v / (kPerProducer + 1));
      const int64_t i = v % (kPerProducer + 1);
      if (i != last[p] + 1) in_order = false;
      last[p] = i;
      ++count;
    }
  });
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 1; i <= kPerProducer; ++i) {
        q.BlockingPut(static_cast<int64_t>(p) * (kPerProducer + 1) + i, i % 997 == 0);
        // Now and then a producer pauses, as a scanner waiting for a read.
        if (i % 5000 == 0) SleepForMs(2);
      }
    });
  }
  for (std::thread& t : producers) t.join();
  q.Shutdown();
  consumer.join();
  EXPECT_EQ(static_cast<int64_t>(kProducers) * kPerProducer, count);
  EXPECT_TRUE(in_order);
  for (int p = 0; p < kProducers; ++p) EXPECT_EQ(kPerProducer, last[p]);
}

// Producers blocked on a full queue are woken by one another: a get wakes
// one only when no wake is on its way, and each producer that puts wakes up
// to two more while there is room. Whatever the consumer's pace (one at a
// time, whole bursts with pauses between, waking or batched), every blocked
// producer must get through, in each producer's order; a wake lost or never
// sent leaves the producers waiting for good, which fails after the bound
// instead of hanging. A shutdown with wakes still on their way releases
// every producer left.
TEST(BlockingQueueTest, ProducersBlockedOnAFullQueueAllGetThrough) {
  struct Case {
    const char* name;
    int capacity;
    int wake_at;
    int resume_at;  // -1: the chained producer wakes
    int producers;
    int per_producer;
    int burst;          // elements the consumer takes before it pauses
    int pause_us;       // its pause after each burst
    bool shutdown_early;  // shut down after taking a third of the elements
    int watch_us = 0;     // the consumer's arrival watch (hysteresis only)
  };
  const Case cases[] = {
      {"capacity 1, 15 producers, one at a time", 1, 1, -1, 15, 400, 1, 0, false},
      {"capacity 2, 15 producers, bursts of 2", 2, 1, -1, 15, 400, 2, 200, false},
      {"capacity 10, 15 producers, batched consumer", 10, 5, -1, 15, 2000, 10, 300, false},
      {"capacity 10, 15 producers, bursts of 3", 10, 5, -1, 15, 2000, 3, 50, false},
      {"capacity 4, 32 producers, slow consumer", 4, 1, -1, 32, 100, 1, 100, false},
      {"capacity 3, 15 producers, shutdown while they wait", 3, 1, -1, 15, 200, 2, 100, true},
      // Producers resume only once the queue has fallen to 'resume_at'.
      {"hysteresis, capacity 1, 15 producers, one at a time", 1, 1, 0, 15, 400, 1, 0, false},
      {"hysteresis, capacity 2, 15 producers, bursts of 2", 2, 1, 1, 15, 400, 2, 200, false},
      {"hysteresis, capacity 10, 15 producers, batched consumer", 10, 5, 5, 15, 2000, 10, 300,
       false},
      {"hysteresis, capacity 10, 15 producers, bursts of 3", 10, 5, 5, 15, 2000, 3, 50, false},
      {"hysteresis, capacity 10, resume at 9, bursts of 1", 10, 1, 9, 15, 2000, 1, 20, false},
      {"hysteresis, capacity 4, 32 producers, slow consumer", 4, 1, 2, 32, 100, 1, 100, false},
      {"hysteresis, capacity 3, shutdown while they wait", 3, 1, 1, 15, 200, 2, 100, true},
      // The consumer watches for producers whose wakes are on their way.
      {"watch, capacity 10, 15 producers, fast consumer", 10, 5, 5, 15, 2000, 1, 0, false, 100},
      {"watch, capacity 10, 15 producers, bursts of 3", 10, 5, 5, 15, 2000, 3, 50, false, 100},
      {"watch, capacity 1, 15 producers, one at a time", 1, 1, 0, 15, 400, 1, 0, false, 100},
      {"watch, capacity 3, shutdown while they wait", 3, 1, 1, 15, 200, 2, 100, true, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BlockingQueue<int64_t> q(c.capacity, c.wake_at, std::chrono::microseconds(200),
                             std::chrono::microseconds(1000), c.resume_at);
    q.SetArrivalWatch(std::chrono::microseconds(c.watch_us));
    const int64_t total = static_cast<int64_t>(c.producers) * c.per_producer;
    std::vector<int64_t> last(c.producers, 0);
    bool in_order = true;
    std::promise<int64_t> taken;
    std::thread consumer([&] {
      int64_t n = 0;
      int64_t v;
      while ((!c.shutdown_early || n < total / 3) && n < total && q.BlockingGet(&v)) {
        const int p = static_cast<int>(v / (c.per_producer + 1));
        if (v % (c.per_producer + 1) != last[p] + 1) in_order = false;
        last[p] = v % (c.per_producer + 1);
        ++n;
        if (c.pause_us > 0 && n % c.burst == 0) {
          std::this_thread::sleep_for(std::chrono::microseconds(c.pause_us));
        }
      }
      taken.set_value(n);
    });
    std::atomic<int64_t> refused(0);
    std::vector<std::thread> producers;
    for (int p = 0; p < c.producers; ++p) {
      producers.emplace_back([&, p] {
        for (int i = 1; i <= c.per_producer; ++i) {
          if (!q.BlockingPut(static_cast<int64_t>(p) * (c.per_producer + 1) + i)) {
            refused += c.per_producer - i + 1;
            return;
          }
        }
      });
    }
    std::future<int64_t> got = taken.get_future();
    const bool done = got.wait_for(std::chrono::seconds(120)) == std::future_status::ready;
    EXPECT_TRUE(done) << "the consumer stopped getting elements";
    if (c.shutdown_early && done) {
      // Producers are blocked on the full queue, some with wakes on their
      // way: the shutdown must release all of them.
      SleepForMs(10);
    }
    q.Shutdown();
    consumer.join();
    for (std::thread& t : producers) t.join();
    EXPECT_TRUE(in_order);
    if (!done) continue;
    const int64_t n = got.get();
    if (c.shutdown_early) {
      EXPECT_EQ(total / 3, n);
      // Taken, left in the queue, or refused: nothing else.
      EXPECT_EQ(total, n + static_cast<int64_t>(q.GetSize()) + refused.load());
    } else {
      EXPECT_EQ(total, n);
      EXPECT_EQ(0, refused.load());
      for (int p = 0; p < c.producers; ++p) EXPECT_EQ(c.per_producer, last[p]);
    }
  }
}

// With 'resume_at', producers blocked on a full queue stay asleep while the
// queue holds more than 'resume_at' elements, and all of them that fit get
// in once it falls to that: the get that reaches it wakes one producer and
// the producers that put wake the rest, as many as there is room for. The
// queue holds exactly what was put and not taken at every step, so a
// producer let in too early shows as one element too many; one never woken
// leaves the count short, which fails after the bound instead of hanging.
TEST(BlockingQueueTest, HysteresisWakesProducersOnlyAtResumeLevel) {
  struct Case {
    const char* name;
    int capacity;
    int resume_at;
    int producers;  // each puts one element into the full queue
  };
  const Case cases[] = {
      {"capacity 8, resume at 4, 3 producers", 8, 4, 3},
      {"capacity 8, resume at 4, 6 producers (more than fit)", 8, 4, 6},
      {"capacity 2, resume at 0, 3 producers", 2, 0, 3},
      {"capacity 10, resume at 5, 15 producers", 10, 5, 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BlockingQueue<int> q(c.capacity, 1, std::chrono::microseconds(1000),
                         std::chrono::microseconds(10000), c.resume_at);
    for (int i = 0; i < c.capacity; ++i) ASSERT_TRUE(q.BlockingPut(i));
    std::atomic<int> put(0);
    std::vector<std::thread> producers;
    for (int p = 0; p < c.producers; ++p) {
      producers.emplace_back([&q, &put, p] {
        if (q.BlockingPut(1000 + p)) ++put;
      });
    }
    // Waits until the queue holds 'n' elements, at most a minute.
    auto wait_for_size = [&q](uint32_t n) {
      for (int i = 0; i < 60000 && q.GetSize() != n; ++i) SleepForMs(1);
      return q.GetSize();
    };
    auto wait_for_put = [&put](int n) {
      for (int i = 0; i < 60000 && put.load() != n; ++i) SleepForMs(1);
      return put.load();
    };
    // Every producer waits on the full queue.
    for (int i = 0; i < 60000 && q.GetNumWaitingProducers() != c.producers; ++i) SleepForMs(1);
    ASSERT_EQ(c.producers, q.GetNumWaitingProducers());
    EXPECT_EQ(0, put.load());
    int taken = 0;
    int v;
    // Above the resume level no producer may get in.
    while (c.capacity - taken > c.resume_at + 1) {
      ASSERT_TRUE(q.BlockingGet(&v));
      ++taken;
    }
    SleepForMs(50);
    EXPECT_EQ(0, put.load()) << "a producer got in above the resume level";
    EXPECT_EQ(static_cast<uint32_t>(c.capacity - taken), q.GetSize());
    // The get that reaches the level lets in as many as fit.
    ASSERT_TRUE(q.BlockingGet(&v));
    ++taken;
    const int first_round = std::min(c.producers, taken);
    EXPECT_EQ(static_cast<uint32_t>(c.capacity - taken + first_round),
              wait_for_size(static_cast<uint32_t>(c.capacity - taken + first_round)));
    EXPECT_EQ(first_round, wait_for_put(first_round));
    // The rest (if any) wait for the next fall to the level, not the next get.
    int left = c.producers - first_round;
    while (left > 0) {
      const int size = static_cast<int>(q.GetSize());
      ASSERT_EQ(c.capacity, size);
      const int before = put.load();
      // Counted, not read from the size: once the level is reached the
      // producers fill the queue while this thread looks.
      int to_take = c.capacity - c.resume_at;
      if (c.capacity - 1 > c.resume_at) {
        ASSERT_TRUE(q.BlockingGet(&v));
        --to_take;
        SleepForMs(50);
        EXPECT_EQ(before, put.load()) << "woken by a get above the resume level";
        EXPECT_EQ(static_cast<uint32_t>(c.capacity - 1), q.GetSize());
      }
      for (; to_take > 0; --to_take) ASSERT_TRUE(q.BlockingGet(&v));
      const int round = std::min(left, c.capacity - c.resume_at);
      EXPECT_EQ(static_cast<uint32_t>(c.resume_at + round),
                wait_for_size(static_cast<uint32_t>(c.resume_at + round)));
      left -= round;
      EXPECT_EQ(c.producers - left, wait_for_put(c.producers - left));
    }
    for (std::thread& t : producers) t.join();
    EXPECT_EQ(c.producers, put.load());
    q.Shutdown();
  }
}

// The arrival watch spins only while a woken producer is on its way: a
// consumer waiting for a producer that is busy elsewhere (not blocked on the
// queue) sleeps, whatever the watch's length. A watch made in every wait
// would burn the consumer's processor for the whole wait here.
TEST(BlockingQueueTest, ArrivalWatchSleepsWhileNoProducerIsOnItsWay) {
  BlockingQueue<int> q(10, 5, std::chrono::microseconds(1000), std::chrono::microseconds(10000), 5);
  q.SetArrivalWatch(std::chrono::microseconds(1000000));
  std::promise<double> consumer_cpu_ms;
  std::thread consumer([&] {
    timespec start, end;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
    int v = 0;
    int sum = 0;
    for (int i = 0; i < 10; ++i) {
      EXPECT_TRUE(q.BlockingGet(&v));
      sum += v;
    }
    EXPECT_EQ(55, sum);
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
    consumer_cpu_ms.set_value((end.tv_sec - start.tv_sec) * 1e3 +
                              (end.tv_nsec - start.tv_nsec) / 1e6);
  });
  // Ten elements 30 ms apart, each woken at once: 300 ms the consumer waits.
  for (int i = 1; i <= 10; ++i) {
    SleepForMs(30);
    EXPECT_TRUE(q.BlockingPut(i, /*wake=*/true));
  }
  consumer.join();
  EXPECT_LT(consumer_cpu_ms.get_future().get(), 100.0);
  q.Shutdown();
}

}  // namespace
}  // namespace orvex
