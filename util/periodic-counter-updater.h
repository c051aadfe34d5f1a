// Copyright (c) the Orvex developers.
//
// One process-wide thread that keeps derived profile counters current:
// rates, running averages of a sampled value, histograms of a sampled value
// over bucket counters, and time series. Profiles register their counters
// here when they create them and stop them when they are done; a stopped
// counter keeps its last value. The updater owns no counter.

#ifndef ORVEX_UTIL_PERIODIC_COUNTER_UPDATER_H
#define ORVEX_UTIL_PERIODIC_COUNTER_UPDATER_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/mutex.h"
#include "util/runtime-profile.h"

namespace orvex {

class PeriodicCounterUpdater {
 public:
  enum PeriodicCounterType {
    RATE_COUNTER = 0,
    SAMPLING_COUNTER = 1,
  };

  typedef RuntimeProfile::Counter Counter;
  typedef RuntimeProfile::DerivedCounterFunction SampleFunction;

  // Updates 'dst_counter' at every pass from 'src_counter' or 'sample_fn'
  // (exactly one of them): as a rate per second since registration, or as
  // the running average of all values read. Registering a destination again
  // starts it afresh.
  static void RegisterPeriodicCounter(Counter* src_counter, const SampleFunction& sample_fn,
                                      Counter* dst_counter, PeriodicCounterType type);

  // At every pass adds one to the bucket that 'src_counter''s value selects
  // (the last bucket for a value beyond the last or negative).
  static void RegisterBucketingCounters(Counter* src_counter, std::vector<Counter*>* buckets);

  // Feeds 'counter' one sample per pass. Registering twice changes nothing.
  static void RegisterTimeSeriesCounter(RuntimeProfile::TimeSeriesCounter* counter);

  // Once these return, no pass touches the counter any more, so the caller
  // may destroy it. Stopping what is not registered does nothing.
  static void StopRateCounter(Counter* counter);
  static void StopSamplingCounter(Counter* counter);
  static void StopTimeSeriesCounter(RuntimeProfile::TimeSeriesCounter* counter);

  // With 'convert' and at least one pass counted, each bucket becomes its
  // percentage (DOUBLE_VALUE bits) of all passes counted.
  static void StopBucketingCounters(std::vector<Counter*>* buckets, bool convert);

  ~PeriodicCounterUpdater();

 private:
  struct RateCounterInfo {
    Counter* src_counter;
    SampleFunction sample_fn;
    // Milliseconds accumulated since registration.
    int64_t elapsed_ms;
  };

  struct SamplingCounterInfo {
    Counter* src_counter;
    SampleFunction sample_fn;
    int64_t total_sampled_value;
    int64_t num_sampled;
  };

  struct BucketCountersInfo {
    Counter* src_counter;
    // Passes counted.
    int64_t num_sampled;
  };

  PeriodicCounterUpdater();

  // The update thread: one pass per period until done_.
  void UpdateLoop();

  // One pass over every registration, for 'elapsed_ms' since the last one.
  void UpdateCounters(int64_t elapsed_ms) REQUIRES(lock_);

  // The one instance, constructed with the process's static objects.
  static PeriodicCounterUpdater state_;

  // Guards the registries; held for a whole pass, so after a Stop* returns
  // no pass is using the counter concerned.
  Mutex lock_;
  // Wakes the update thread early when done_ is set.
  std::condition_variable done_cv_;
  std::atomic<bool> done_;
  std::unique_ptr<std::thread> update_thread_;

  std::unordered_map<Counter*, RateCounterInfo> rate_counters_ GUARDED_BY(lock_);
  std::unordered_map<Counter*, SamplingCounterInfo> sampling_counters_ GUARDED_BY(lock_);
  std::unordered_map<std::vector<Counter*>*, BucketCountersInfo> bucketing_counters_
      GUARDED_BY(lock_);
  std::unordered_set<RuntimeProfile::TimeSeriesCounter*> time_series_counters_
      GUARDED_BY(lock_);
};

}  // namespace orvex

#endif
