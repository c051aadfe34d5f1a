// Copyright (c) the Orvex developers.

#include "util/parallel-executor.h"

#include <atomic>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "util/promise.h"
#include "util/test-util.h"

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

}  // namespace
}  // namespace orvex
