// Copyright (c) the Orvex developers.
//
// The updater runs on its own thread with a period of 20 ms here. Its passes
// come whenever the machine lets them, so the tests check relations that hold
// for any timing (bounds from the passes counted and the time observed) and
// wait on conditions, never on a guessed time.

#include "util/periodic-counter-updater.h"

#include <gflags/gflags.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/object-pool.h"
#include "util/test-util.h"
#include "util/time.h"

namespace orvex {
namespace {

typedef RuntimeProfile::Counter Counter;

const int kPeriodMs = 20;

// A sample function that records what it returned, and when.
class RecordingSource {
 public:
  explicit RecordingSource(std::vector<int64_t> values) : values_(std::move(values)) {}

  // The next value of the list; its last value once the list is used up.
  int64_t operator()() {
    std::lock_guard<std::mutex> l(lock_);
    int64_t v = values_[std::min(returned_.size(), values_.size() - 1)];
    returned_.push_back(v);
    times_.push_back(MonotonicNanos());
    return v;
  }

  std::vector<int64_t> returned() {
    std::lock_guard<std::mutex> l(lock_);
    return returned_;
  }

  size_t calls() { return returned().size(); }

  // The time of the last call before 'time'; -1 if there was none.
  int64_t LastCallBefore(int64_t time) {
    std::lock_guard<std::mutex> l(lock_);
    int64_t last = -1;
    for (int64_t t : times_) {
      if (t < time) last = t;
    }
    return last;
  }

 private:
  std::mutex lock_;
  const std::vector<int64_t> values_;
  std::vector<int64_t> returned_;
  std::vector<int64_t> times_;
};

class PeriodicCounterUpdaterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_FALSE(google::SetCommandLineOption("periodic_counter_update_period_ms",
                                              std::to_string(kPeriodMs).c_str())
                     .empty());
  }

  // A clock fed at every pass tells when passes ran.
  void SetUp() override {
    PeriodicCounterUpdater::RegisterPeriodicCounter(nullptr, std::ref(pass_clock_),
                                                    &pass_clock_counter_,
                                                    PeriodicCounterUpdater::SAMPLING_COUNTER);
    ASSERT_TRUE(WaitFor([this] { return pass_clock_.calls() >= 1; }));
  }
  void TearDown() override {
    PeriodicCounterUpdater::StopSamplingCounter(&pass_clock_counter_);
  }

  // An upper bound, in whole milliseconds, of the time the updater counts
  // for a counter registered after 'registered' and stopped before
  // 'stopped': its first interval began after the pass that ran before the
  // registration.
  int64_t MaxCountedMs(int64_t registered, int64_t stopped) {
    int64_t pass_before = pass_clock_.LastCallBefore(registered);
    EXPECT_GE(pass_before, 0);
    return (stopped - pass_before) / 1000000 + 1;
  }

  RecordingSource pass_clock_{{0}};
  Counter pass_clock_counter_{TCounterType::DOUBLE_VALUE};
};

TEST_F(PeriodicCounterUpdaterTest, PeriodBelowOneMillisecondIsRefused) {
  EXPECT_TRUE(google::SetCommandLineOption("periodic_counter_update_period_ms", "0").empty());
  EXPECT_TRUE(google::SetCommandLineOption("periodic_counter_update_period_ms", "-5").empty());
  std::string value;
  ASSERT_TRUE(google::GetCommandLineOption("periodic_counter_update_period_ms", &value));
  EXPECT_EQ(std::to_string(kPeriodMs), value);
}

TEST_F(PeriodicCounterUpdaterTest, RateIsValueTimesThousandOverElapsedTime) {
  const int64_t kValue = 1000000;
  Counter source(TCounterType::BYTES, kValue);
  Counter rate(TCounterType::BYTES_PER_SECOND);
  RecordingSource fn({kValue});
  Counter fn_rate(TCounterType::UNIT_PER_SECOND);

  int64_t registered = MonotonicNanos();
  PeriodicCounterUpdater::RegisterPeriodicCounter(&source, nullptr, &rate,
                                                  PeriodicCounterUpdater::RATE_COUNTER);
  PeriodicCounterUpdater::RegisterPeriodicCounter(nullptr, std::ref(fn), &fn_rate,
                                                  PeriodicCounterUpdater::RATE_COUNTER);
  ASSERT_TRUE(WaitFor([&] { return fn.calls() >= 3 && rate.value() != 0; }));
  // Registered first and stopped last, 'rate' sees at least the passes the
  // function counts.
  PeriodicCounterUpdater::StopRateCounter(&fn_rate);
  PeriodicCounterUpdater::StopRateCounter(&rate);
  int64_t stopped = MonotonicNanos();
  int64_t passes = static_cast<int64_t>(fn.calls());

  // Each pass waited at least one period, and the time counted lies
  // within the registration.
  int64_t max_elapsed_ms = MaxCountedMs(registered, stopped);
  for (const Counter* c : {&rate, &fn_rate}) {
    EXPECT_LE(c->value(), kValue * 1000 / (kPeriodMs * passes));
    EXPECT_GE(c->value(), kValue * 1000 / max_elapsed_ms);
  }

  // Stopped: the value stays.
  int64_t frozen = fn_rate.value();
  size_t calls = fn.calls();
  SleepForMs(3 * kPeriodMs);
  EXPECT_EQ(frozen, fn_rate.value());
  EXPECT_EQ(calls, fn.calls());
}

TEST_F(PeriodicCounterUpdaterTest, RateFallsAsTheSourceStaysTheSame) {
  Counter source(TCounterType::UNIT, 1000000);
  Counter rate(TCounterType::UNIT_PER_SECOND);
  PeriodicCounterUpdater::RegisterPeriodicCounter(&source, nullptr, &rate,
                                                  PeriodicCounterUpdater::RATE_COUNTER);
  ASSERT_TRUE(WaitFor([&] { return rate.value() != 0; }));
  int64_t first = rate.value();
  // The rate is over the whole time since registration.
  ASSERT_TRUE(WaitFor([&] { return rate.value() < first; }));
  ASSERT_TRUE(WaitFor([&] { return rate.value() < first / 4; }));
  // Registering again starts afresh: the time counted before is forgotten.
  int64_t registered = MonotonicNanos();
  PeriodicCounterUpdater::RegisterPeriodicCounter(&source, nullptr, &rate,
                                                  PeriodicCounterUpdater::RATE_COUNTER);
  int64_t old_rate = rate.value();
  ASSERT_TRUE(WaitFor([&] { return rate.value() != old_rate; }));
  PeriodicCounterUpdater::StopRateCounter(&rate);
  PeriodicCounterUpdater::StopRateCounter(&rate);  // twice does nothing
  int64_t stopped = MonotonicNanos();
  EXPECT_GE(rate.value(), 1000000 * 1000 / MaxCountedMs(registered, stopped));
}

TEST_F(PeriodicCounterUpdaterTest, SamplingIsTheRunningAverageOfAllSamples) {
  RecordingSource fn({2, 4, 9});
  Counter average(TCounterType::DOUBLE_VALUE);
  PeriodicCounterUpdater::RegisterPeriodicCounter(nullptr, std::ref(fn), &average,
                                                  PeriodicCounterUpdater::SAMPLING_COUNTER);
  // The first three passes give 2.0, 3.0 and 5.0; later ones keep adding 9.
  std::vector<double> seen;
  ASSERT_TRUE(WaitFor([&] {
    double v = average.double_value();
    if (seen.empty() || seen.back() != v) seen.push_back(v);
    return fn.calls() >= 4;
  }));
  PeriodicCounterUpdater::StopSamplingCounter(&average);
  std::vector<int64_t> returned = fn.returned();
  double sum = std::accumulate(returned.begin(), returned.end(), 0.0);
  EXPECT_EQ(sum / returned.size(), average.double_value());
  // Whatever this thread happened to observe was one of the running means.
  const std::vector<double> means = {0.0, 2.0, 3.0, 5.0};
  for (double v : seen) {
    bool known = std::find(means.begin(), means.end(), v) != means.end() || v > 5.0;
    EXPECT_TRUE(known) << v;
  }

  Counter source(TCounterType::UNIT, 12);
  Counter source_average(TCounterType::DOUBLE_VALUE);
  PeriodicCounterUpdater::RegisterPeriodicCounter(&source, nullptr, &source_average,
                                                  PeriodicCounterUpdater::SAMPLING_COUNTER);
  ASSERT_TRUE(WaitFor([&] { return source_average.double_value() == 12.0; }));
  PeriodicCounterUpdater::StopSamplingCounter(&source_average);
}

TEST_F(PeriodicCounterUpdaterTest, BucketingCountsEveryPassIntoOneBucket) {
  Counter source(TCounterType::UNIT, 0);
  std::vector<Counter*> buckets;
  std::vector<std::unique_ptr<Counter>> owned;
  for (int i = 0; i < 3; ++i) {
    owned.emplace_back(new Counter(TCounterType::UNIT));
    buckets.push_back(owned.back().get());
  }
  PeriodicCounterUpdater::RegisterBucketingCounters(&source, &buckets);
  ASSERT_TRUE(WaitFor([&] { return buckets[0]->value() >= 1; }));
  source.Set(int64_t{1});
  ASSERT_TRUE(WaitFor([&] { return buckets[1]->value() >= 1; }));
  source.Set(int64_t{7});  // beyond the last bucket: the last one
  ASSERT_TRUE(WaitFor([&] { return buckets[2]->value() >= 1; }));
  source.Set(int64_t{-1});  // negative counts as beyond
  int64_t last_before = buckets[2]->value();
  int64_t first_two = buckets[0]->value() + buckets[1]->value();
  ASSERT_TRUE(WaitFor([&] { return buckets[2]->value() >= last_before + 2; }));
  // Once the source is past them, the first two buckets get nothing more.
  EXPECT_LE(buckets[0]->value() + buckets[1]->value(), first_two + 1);

  // Converted, each bucket is its share of all passes in percent.
  PeriodicCounterUpdater::StopBucketingCounters(&buckets, true);
  double total = 0;
  for (Counter* bucket : buckets) {
    EXPECT_GT(bucket->double_value(), 0.0);
    total += bucket->double_value();
  }
  EXPECT_NEAR(100.0, total, 1e-9);
  std::vector<double> shares;
  for (Counter* bucket : buckets) shares.push_back(bucket->double_value());
  SleepForMs(2 * kPeriodMs);
  for (size_t i = 0; i < buckets.size(); ++i) EXPECT_EQ(shares[i], buckets[i]->double_value());

  // Stopping again, or without conversion, leaves the values as they are.
  PeriodicCounterUpdater::StopBucketingCounters(&buckets, true);
  for (size_t i = 0; i < buckets.size(); ++i) EXPECT_EQ(shares[i], buckets[i]->double_value());
}

TEST_F(PeriodicCounterUpdaterTest, BucketsStoppedWithoutConversionKeepTheirCounts) {
  Counter source(TCounterType::UNIT, 1);
  Counter a(TCounterType::UNIT);
  Counter b(TCounterType::UNIT);
  std::vector<Counter*> buckets = {&a, &b};
  PeriodicCounterUpdater::RegisterBucketingCounters(&source, &buckets);
  ASSERT_TRUE(WaitFor([&] { return b.value() >= 2; }));
  PeriodicCounterUpdater::StopBucketingCounters(&buckets, false);
  int64_t count = b.value();
  EXPECT_EQ(0, a.value());
  SleepForMs(2 * kPeriodMs);
  EXPECT_EQ(count, b.value());

  // Never counted: conversion has nothing to divide by and changes nothing.
  Counter c(TCounterType::UNIT, 5);
  std::vector<Counter*> unused = {&c};
  PeriodicCounterUpdater::StopBucketingCounters(&unused, true);
  EXPECT_EQ(5, c.value());
}

TEST_F(PeriodicCounterUpdaterTest, TimeSeriesGetsOneSamplePerPass) {
  RecordingSource fn({4, 8});
  RuntimeProfile::TimeSeriesCounter series("Series", TCounterType::UNIT, std::ref(fn));
  PeriodicCounterUpdater::RegisterTimeSeriesCounter(&series);
  PeriodicCounterUpdater::RegisterTimeSeriesCounter(&series);  // no second feed
  // The series' sampler stores one sample per 500 ms of passes.
  TTimeSeriesCounter wire;
  ASSERT_TRUE(WaitFor([&] {
    series.ToThrift(&wire);
    return wire.values.size() >= 2;
  }));
  PeriodicCounterUpdater::StopTimeSeriesCounter(&series);
  series.ToThrift(&wire);
  size_t calls = fn.calls();
  // At 20 ms or more per pass, 25 passes at most make up a stored sample.
  EXPECT_LE(wire.values.size(), calls);
  EXPECT_GE(wire.values.size() * 25 + 25, calls);
  EXPECT_EQ(500, wire.period_ms);
  for (int64_t v : wire.values) {
    EXPECT_GE(v, 4);
    EXPECT_LE(v, 8);
  }
  PeriodicCounterUpdater::StopTimeSeriesCounter(&series);
}

TEST_F(PeriodicCounterUpdaterTest, ProfilesDestroyedWhileTheUpdaterRuns) {
  // Each round builds profiles with every kind of periodic counter and
  // destroys them (and their pool) at once, whatever pass is under way. A
  // pass that still reached a destroyed profile's counters would be a use
  // after free (the sanitizers' part); the sample functions also count the
  // calls made after their profile was gone, which must be none.
  std::atomic<int> late_calls(0);
  for (int round = 0; round < 20; ++round) {
    RunOnThreads(4, [round, &late_calls](int t) {
      auto gone = std::make_shared<std::atomic<bool>>(false);
      {
        ObjectPool pool;
        RuntimeProfile profile(&pool, "p" + std::to_string(t));
        Counter* bytes = profile.AddCounter("Bytes", TCounterType::BYTES);
        Counter* rows = profile.AddCounter("Rows", TCounterType::UNIT);
        bytes->Update(100);
        rows->Update(5);
        auto guarded = [gone, &late_calls](Counter* c) {
          return [gone, &late_calls, c]() -> int64_t {
            if (*gone) {
              ++late_calls;
              return 0;
            }
            return c->value();
          };
        };
        profile.AddRateCounter("BytesRate", bytes);
        profile.AddRateCounter("FnRate", guarded(rows), TCounterType::UNIT_PER_SECOND);
        profile.AddSamplingCounter("RowsAvg", rows);
        profile.AddSamplingCounter("FnAvg", guarded(bytes));
        std::vector<Counter*>* buckets = pool.Add(new std::vector<Counter*>());
        for (int i = 0; i < 4; ++i) {
          buckets->push_back(
              profile.AddCounter("Bucket" + std::to_string(i), TCounterType::UNIT));
        }
        profile.RegisterBucketingCounters(rows, buckets);
        profile.AddTimeSeriesCounter("BytesSeries", bytes);
        if ((round + t) % 2 == 0) SleepForMs(kPeriodMs + 1);
        rows->Update(1);
      }
      *gone = true;
    });
  }
  // Two more whole passes: any registration left behind would have been
  // sampled by now.
  const size_t passes = pass_clock_.calls();
  ASSERT_TRUE(WaitFor([&] { return pass_clock_.calls() >= passes + 2; }));
  EXPECT_EQ(0, late_calls.load());
}

}  // namespace
}  // namespace orvex
