// Copyright (c) the Orvex developers.

#include "runtime/hdfs-fs-cache.h"

#include <errno.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/hdfs/hdfs-fault.h"
#include "util/scoped-temp-dir.h"

namespace orvex {
namespace {

// The name nodes the layer was asked to connect to, in order.
struct ConnectLog {
  std::mutex lock;
  std::vector<std::string> name_nodes;
  // When set, a connect to "slow" waits until 'released'.
  bool hold_slow = false;
  bool slow_entered = false;
  bool released = false;
  std::condition_variable cv;

  static void Hook(const char* name_node, void* arg) {
    ConnectLog* log = static_cast<ConnectLog*>(arg);
    std::unique_lock<std::mutex> l(log->lock);
    log->name_nodes.push_back(name_node == nullptr ? "<null>" : name_node);
    if (log->hold_slow && name_node != nullptr && std::string(name_node) == "slow") {
      log->slow_entered = true;
      log->cv.notify_all();
      log->cv.wait(l, [log] { return log->released; });
    }
  }

  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> l(lock);
    std::vector<std::string> result;
    result.swap(name_nodes);
    return result;
  }
};

class HdfsFsCacheTest : public testing::Test {
 protected:
  void SetUp() override {
    // Inside the process's test root: removed with it also when the
    // process exits before TearDown.
    dir_.reset(new ScopedTempDir());
    root_ = dir_->path();
    setenv(ORVEX_HDFS_ROOT_ENV, root_.c_str(), 1);
    orvexHdfsSetConnectHook(ConnectLog::Hook, &log_);
    cache_ = HdfsFsCache::CreateForTesting();
  }

  void TearDown() override {
    orvexHdfsSetConnectHook(nullptr, nullptr);
    orvexHdfsClearFaults();
    unsetenv(ORVEX_HDFS_ROOT_ENV);
    dir_.reset();
  }

  std::unique_ptr<ScopedTempDir> dir_;
  std::string root_;
  ConnectLog log_;
  std::unique_ptr<HdfsFsCache> cache_;
};

TEST_F(HdfsFsCacheTest, OneConnectionPerKey) {
  int64_t before = orvexHdfsConnectCount();
  hdfsFS dflt = cache_->GetDefaultConnection();
  ASSERT_NE(nullptr, dflt);
  EXPECT_EQ(dflt, cache_->GetDefaultConnection());
  // ("default", 0) is the default connection's key.
  EXPECT_EQ(dflt, cache_->GetConnection("default", 0));
  EXPECT_EQ(1, orvexHdfsConnectCount() - before);

  // The port is part of the key.
  hdfsFS a = cache_->GetConnection("nn", 8020);
  hdfsFS b = cache_->GetConnection("nn", 8021);
  ASSERT_NE(nullptr, a);
  ASSERT_NE(nullptr, b);
  EXPECT_NE(a, b);
  EXPECT_EQ(a, cache_->GetConnection("nn", 8020));

  // The local file system has a null name node, also with a port, which is
  // an entry of its own.
  hdfsFS local = cache_->GetLocalConnection();
  hdfsFS local_port = cache_->GetConnection("", 9000);
  ASSERT_NE(nullptr, local);
  ASSERT_NE(nullptr, local_port);
  EXPECT_NE(local, local_port);
  EXPECT_EQ(local, cache_->GetLocalConnection());
  EXPECT_EQ(5, orvexHdfsConnectCount() - before);
  EXPECT_EQ((std::vector<std::string>{"default", "nn", "nn", "<null>", "<null>"}), log_.Take());

  // The local connection reads local paths as they are; the default one
  // lives below the configured root.
  EXPECT_EQ(0, hdfsExists(local, root_.c_str()));
  EXPECT_EQ(0, hdfsCreateDirectory(dflt, "/warehouse"));
  EXPECT_TRUE(std::filesystem::is_directory(root_ + "/warehouse"));
}

TEST_F(HdfsFsCacheTest, AFailedConnectIsNotRemembered) {
  orvexHdfsFault fault{ORVEX_HDFS_FAULT_CONNECT, "down", ECONNREFUSED, 0, 0, 0, 0, 0};
  ASSERT_EQ(0, orvexHdfsAddFault(&fault));
  int64_t before = orvexHdfsConnectCount();
  EXPECT_EQ(nullptr, cache_->GetConnection("down", 0));
  EXPECT_EQ(nullptr, cache_->GetConnection("down", 0));
  EXPECT_EQ(2, orvexHdfsConnectCount() - before);
  // The name node comes back: the next call connects.
  orvexHdfsClearFaults();
  hdfsFS fs = cache_->GetConnection("down", 0);
  ASSERT_NE(nullptr, fs);
  EXPECT_EQ(fs, cache_->GetConnection("down", 0));
  EXPECT_EQ(3, orvexHdfsConnectCount() - before);
}

TEST_F(HdfsFsCacheTest, ManyThreadsAskingForOneNewKeyConnectOnce) {
  int64_t before = orvexHdfsConnectCount();
  std::atomic<int> ready{0};
  std::vector<hdfsFS> results(16);
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      ++ready;
      while (ready.load() < 16) std::this_thread::yield();
      results[i] = cache_->GetConnection("shared", 1);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(1, orvexHdfsConnectCount() - before);
  ASSERT_NE(nullptr, results[0]);
  for (hdfsFS fs : results) EXPECT_EQ(results[0], fs);
}

TEST_F(HdfsFsCacheTest, ASlowNameNodeHoldsUpOnlyItsOwnKey) {
  hdfsFS known = cache_->GetDefaultConnection();
  ASSERT_NE(nullptr, known);
  {
    std::lock_guard<std::mutex> l(log_.lock);
    log_.hold_slow = true;
  }
  hdfsFS slow = nullptr;
  std::thread t([&] { slow = cache_->GetConnection("slow", 0); });
  {
    std::unique_lock<std::mutex> l(log_.lock);
    log_.cv.wait(l, [this] { return log_.slow_entered; });
  }
  // While the connect to "slow" hangs, a known key and a new key are served.
  EXPECT_EQ(known, cache_->GetDefaultConnection());
  EXPECT_NE(nullptr, cache_->GetConnection("fast", 0));
  {
    std::lock_guard<std::mutex> l(log_.lock);
    log_.released = true;
    log_.cv.notify_all();
  }
  t.join();
  EXPECT_NE(nullptr, slow);
}

TEST(HdfsFsCacheInstanceTest, InitOnce) {
  EXPECT_EQ(nullptr, HdfsFsCache::instance());
  HdfsFsCache::Init();
  EXPECT_NE(nullptr, HdfsFsCache::instance());
  EXPECT_DEATH(HdfsFsCache::Init(), "HdfsFsCache::instance_.get\\(\\) == nullptr");
}

}  // namespace
}  // namespace orvex
