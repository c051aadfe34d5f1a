// Copyright (c) the Orvex developers.

#include "util/object-pool.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/test-util.h"

namespace orvex {
namespace {

// Appends its name to a shared log when destroyed.
class Recorder {
 public:
  Recorder(const std::string& name, std::vector<std::string>* log) : name_(name), log_(log) {}
  virtual ~Recorder() { log_->push_back(name_); }

 protected:
  std::string name_;
  std::vector<std::string>* log_;
};

class DerivedRecorder : public Recorder {
 public:
  DerivedRecorder(const std::string& name, std::vector<std::string>* log)
    : Recorder(name, log) {}
  ~DerivedRecorder() override { log_->push_back("derived " + name_); }
};

TEST(ObjectPoolTest, DestroysInTheOrderAdded) {
  std::vector<std::string> log;
  {
    ObjectPool pool;
    Recorder* a = new Recorder("A", &log);
    EXPECT_EQ(a, pool.Add(a));
    pool.Add(new Recorder("B", &log));
    pool.Add(new Recorder("C", &log));
    EXPECT_TRUE(log.empty());
  }
  EXPECT_EQ((std::vector<std::string>{"A", "B", "C"}), log);
}

TEST(ObjectPoolTest, DestroysTheMostDerivedClassThroughABasePointer) {
  std::vector<std::string> log;
  {
    ObjectPool pool;
    Recorder* base = new DerivedRecorder("x", &log);
    pool.Add(base);
  }
  EXPECT_EQ((std::vector<std::string>{"derived x", "x"}), log);
}

TEST(ObjectPoolTest, NullAndEmptyPools) {
  { ObjectPool empty; }
  ObjectPool pool;
  EXPECT_EQ(nullptr, pool.Add(static_cast<Recorder*>(nullptr)));
  // Objects without a destructor of their own are freed too (ASan checks the
  // leak).
  int* i = pool.Add(new int(7));
  EXPECT_EQ(7, *i);
}

TEST(ObjectPoolTest, ConcurrentAddsOwnEveryObjectOnce) {
  const int kThreads = 8;
  const int kPerThread = 1000;
  std::shared_ptr<int> counter = std::make_shared<int>(0);
  {
    ObjectPool pool;
    RunOnThreads(kThreads, [&pool, counter](int) {
      for (int i = 0; i < kPerThread; ++i) pool.Add(new std::shared_ptr<int>(counter));
    });
    EXPECT_EQ(1 + kThreads * kPerThread, counter.use_count());
  }
  // Every copy was deleted exactly once: a double delete would fail under ASan.
  EXPECT_EQ(1, counter.use_count());
}

}  // namespace
}  // namespace orvex
