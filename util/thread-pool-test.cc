// Copyright (c) the Orvex developers.

#include "util/thread-pool.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "util/promise.h"
#include "util/test-util.h"
#include "util/time.h"

namespace orvex {
namespace {

using ::testing::HasSubstr;

// Exercises a pool of named workers fed by a bounded queue: naming and indexes, draining, refusal
// after shutdown, and destruction. Work functions record what ran in variables of the test or
// fixture, which are checked once the workers are joined. BlockedPoolTest holds its single worker
// inside item 1, so a test decides when the queue moves and can act while items are still waiting.
class ThreadPoolTest : public ::testing::Test {
 protected:
  // Starting a thread CHECKs that thread_manager exists, so this must precede any pool.
  void SetUp() override { InitThreadingOnce(); }
};

TEST_F(ThreadPoolTest, WorkersAreNamedAfterThePoolAndGetIndexesFromZero) {
  std::mutex lock;
  std::set<std::pair<int, int64_t>> seen;  // (worker index, kernel id)
  std::string page;
  {
    ThreadPool<int> pool("hdfs-worker-pool-test", "hdfs-worker", 16, 1024,
                         [&](int index, const int&) {
                           std::lock_guard<std::mutex> l(lock);
                           seen.emplace(index, syscall(SYS_gettid));
                         });
    // Rendered while the pool is alive: a worker leaves the registry when it ends, so after the
    // drain its row would be gone.
    page = RenderThreadz({{"group", "hdfs-worker-pool-test"}});
    for (int i = 0; i < 200; ++i) EXPECT_TRUE(pool.Offer(i));
    pool.DrainAndShutdown();
  }
  for (int i = 1; i <= 16; ++i) {
    EXPECT_THAT(page, HasSubstr("<tr><td>hdfs-worker(" + std::to_string(i) + ":16)-"));
  }
  // 200 items need not reach all 16 workers, so only those that ran one are compared: index 2 with
  // kernel id 812 must appear as hdfs-worker(3:16)-812.
  ASSERT_FALSE(seen.empty());
  // Every worker's index is one less than the number in its name.
  for (const auto& s : seen) {
    EXPECT_THAT(page, HasSubstr("<tr><td>hdfs-worker(" + std::to_string(s.first + 1) + ":16)-"
                                + std::to_string(s.second) + "</td>"));
  }
}

TEST_F(ThreadPoolTest, DrainAndShutdownRunsEveryOfferedItem) {
  std::atomic<int64_t> sum(0);
  ThreadPool<int> pool("drain-test", "worker", 4, 8, [&](int, const int& v) { sum += v; });
  for (int i = 1; i <= 1000; ++i) pool.Offer(i);
  pool.DrainAndShutdown();
  // 1 + 2 + ... + 1000 = 1000 * 1001 / 2.
  EXPECT_EQ(500500, sum);
  EXPECT_TRUE(pool.IsShutdown());
  EXPECT_EQ(0u, pool.GetQueueSize());
  // Idle and shut down: returns at once.
  pool.DrainAndShutdown();

  ThreadPool<int> idle("drain-test", "idle", 2, 4, [](int, const int&) {});
  idle.DrainAndShutdown();
}

TEST_F(ThreadPoolTest, OfferAfterShutdownIsRefusedAndNeverRuns) {
  std::atomic<int> calls(0);
  ThreadPool<int> pool("offer-test", "worker", 2, 4, [&](int, const int&) { ++calls; });
  pool.Shutdown();
  EXPECT_FALSE(pool.Offer(1));
  pool.Join();
  pool.Join();
  EXPECT_EQ(0, calls);
}

// One worker that blocks in its first item until released: the data-stream
// sender's shape (one thread, capacity one).
class BlockedPoolTest : public ThreadPoolTest {
 protected:
  void StartPool() {
    pool_.reset(new ThreadPool<int>("blocked-test", "sender", 1, 1, [this](int, const int& v) {
      if (v == 1) {
        first_started_.Set(true);
        release_.Get();
      }
      ++ran_;
    }));
    ASSERT_TRUE(pool_->Offer(1));
    // Once item 1 is with the worker the queue is empty, so a test's next Offer takes the only
    // slot without waiting.
    first_started_.Get();
  }

  Promise<bool> first_started_;
  Promise<bool> release_;
  std::atomic<int> ran_{0};
  // Declared last, so destroyed first: its destructor joins the worker while the promises and
  // counter it uses still exist.
  std::unique_ptr<ThreadPool<int>> pool_;
};

TEST_F(BlockedPoolTest, CapacityOneMakesOfferWaitForTheQueuedItem) {
  StartPool();
  ASSERT_TRUE(pool_->Offer(2));  // fills the queue
  std::atomic<bool> third_queued(false);
  std::thread producer([&] {
    EXPECT_TRUE(pool_->Offer(3));
    third_queued = true;
  });
  SleepForMs(20);
  EXPECT_FALSE(third_queued);
  release_.Set(true);
  // Joined before the drain, since an Offer that comes after shutdown would be refused and leave
  // ran_ at 2.
  producer.join();
  pool_->DrainAndShutdown();
  EXPECT_EQ(3, ran_);
}

TEST_F(BlockedPoolTest, DrainAndShutdownOfAShutDownPoolWithItemsLeftReturns) {
  StartPool();
  ASSERT_TRUE(pool_->Offer(2));
  // Shut down before the release; otherwise the worker could take item 2 after finishing item 1.
  pool_->Shutdown();
  release_.Set(true);
  // The queued item never runs; the drain must not wait for it.
  pool_->DrainAndShutdown();
  EXPECT_EQ(1, ran_);
  EXPECT_EQ(1u, pool_->GetQueueSize());
}

TEST_F(BlockedPoolTest, ShutdownReleasesADrainInProgress) {
  StartPool();
  ASSERT_TRUE(pool_->Offer(2));
  std::atomic<bool> drained(false);
  std::thread drainer([&] {
    pool_->DrainAndShutdown();
    drained = true;
  });
  SleepForMs(20);
  EXPECT_FALSE(drained);
  pool_->Shutdown();
  // Shutdown ends the drain's wait for an empty queue, but its Join still needs the worker to
  // leave item 1.
  release_.Set(true);
  drainer.join();
  EXPECT_TRUE(drained);
  EXPECT_EQ(1, ran_);
}

TEST_F(ThreadPoolTest, DestructorWaitsForTheCurrentItem) {
  Promise<bool> started;
  std::atomic<bool> finished(false);
  {
    ThreadPool<int> pool("destroy-test", "worker", 1, 4, [&](int, const int&) {
      started.Set(true);
      SleepForMs(20);
      finished = true;
    });
    pool.Offer(1);
    // Without this wait the pool could shut down before the worker took the item, and 'finished'
    // would stay false.
    started.Get();
  }
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace orvex
