// Copyright (c) the Orvex developers.

#include "util/parallel-executor.h"

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "util/promise.h"
#include "util/test-util.h"
#include "util/thread-cache.h"

namespace orvex {
namespace {

using ::testing::HasSubstr;

class ParallelExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override { InitThreadingOnce(); }
};

TEST_F(ParallelExecutorTest, NoItemsIsOk) {
  std::atomic<int> calls(0);
  EXPECT_TRUE(ParallelExecutor::Exec(
                  [&](void*) {
                    ++calls;
                    return Status::OK;
                  },
                  nullptr, 0)
                  .ok());
  EXPECT_EQ(0, calls);
}

TEST_F(ParallelExecutorTest, ReturnsTheFirstErrorAfterEveryCallHasFinished) {
  int items[3] = {0, 1, 2};
  void* args[3] = {&items[0], &items[1], &items[2]};
  std::atomic<int> finished(0);
  Status status = ParallelExecutor::Exec(
      [&](void* arg) {
        int i = *static_cast<int*>(arg);
        ++finished;
        return i == 0 ? Status::OK : Status("item " + std::to_string(i) + " failed");
      },
      args, 3);
  EXPECT_EQ(3, finished);
  ASSERT_FALSE(status.ok());
  EXPECT_THAT(status.GetErrorMsg(), ::testing::MatchesRegex("item [12] failed"));

  Status all_ok = ParallelExecutor::Exec([](void*) { return Status::OK; }, args, 3);
  EXPECT_TRUE(all_ok.ok());
}

TEST_F(ParallelExecutorTest, ItemsRunConcurrentlyAsNamedThreads) {
  const int kItems = 3;
  void* args[kItems] = {nullptr, nullptr, nullptr};
  std::atomic<int> running(0);
  Promise<bool> release;
  Status status("not run");
  std::thread executor([&] {
    status = ParallelExecutor::Exec(
        [&](void*) {
          ++running;
          release.Get();
          return Status::OK;
        },
        args, kItems);
  });
  // All three wait at the same time, so they must be running in parallel.
  ASSERT_TRUE(WaitFor([&] { return running.load() == kItems; }));
  std::string page = RenderThreadz({{"group", "parallel-executor"}});
  for (int i = 0; i < kItems; ++i) {
    EXPECT_THAT(page, HasSubstr("<tr><td>worker-thread(" + std::to_string(i) + ")-"));
  }
  release.Set(true);
  executor.join();
  EXPECT_TRUE(status.ok());
}

// With a thread cache: every item runs at once (each waits until all are
// running), one on the calling thread and the others on the cache's threads,
// which the next call takes again; the first error comes back only once every
// call has returned. Rounds of 1, 2 and 8 items, each run twice.
TEST_F(ParallelExecutorTest, WithAThreadCacheItemsRunAtOnceOnKeptThreads) {
  ThreadCache cache("parallel-executor-test", "kept", 16, 600000);
  for (int n : {1, 2, 8}) {
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE("items " + std::to_string(n) + ", round " + std::to_string(round));
      std::vector<int> items(n);
      std::vector<void*> args(n);
      for (int i = 0; i < n; ++i) {
        items[i] = i;
        args[i] = &items[i];
      }
      std::mutex lock;
      std::set<std::thread::id> threads;
      std::atomic<int> running(0), finished(0);
      const std::thread::id caller = std::this_thread::get_id();
      Status status = ParallelExecutor::Exec(
          [&](void* arg) {
            {
              std::lock_guard<std::mutex> l(lock);
              threads.insert(std::this_thread::get_id());
            }
            ++running;
            // Only calls that run side by side all get past this.
            bool all_running = WaitFor([&] { return running.load() == n; });
            const int i = *static_cast<int*>(arg);
            ++finished;
            if (!all_running) return Status("item " + std::to_string(i) + " ran alone");
            return i % 2 == 1 ? Status("item " + std::to_string(i) + " failed") : Status::OK;
          },
          args.data(), n, &cache);
      EXPECT_EQ(n, finished.load()) << "returned before every call had";
      EXPECT_EQ(static_cast<size_t>(n), threads.size());
      EXPECT_EQ(1u, threads.count(caller)) << "the calling thread made no call";
      if (n == 1) {
        EXPECT_TRUE(status.ok()) << status.GetErrorMsg();
      } else {
        ASSERT_FALSE(status.ok());
        EXPECT_THAT(status.GetErrorMsg(), ::testing::MatchesRegex("item [0-9]*[13579] failed"));
      }
      // The second round finds the first round's threads waiting.
      EXPECT_EQ(n - 1, cache.num_threads());
      ASSERT_TRUE(WaitFor([&] { return cache.num_idle() == n - 1; }));
    }
  }
}

}  // namespace
}  // namespace orvex
