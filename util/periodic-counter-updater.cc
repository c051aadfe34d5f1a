// Copyright (c) the Orvex developers.

#include "util/periodic-counter-updater.h"

#include <chrono>

#include <gflags/gflags.h>
#include <glog/logging.h>

#include "util/time.h"

namespace orvex {

// The update thread reads the period at every pass. It reads this copy, which
// the validator keeps, rather than the flag itself, which a later change of
// the flag writes without any synchronisation.
static std::atomic<int32_t> update_period_ms(500);

static bool ValidatePeriod(const char* flagname, int32_t value) {
  // A period under a millisecond would make passes of 0 ms, and rates divide
  // by the time passed.
  if (value < 1) {
    LOG(ERROR) << "Invalid value for --" << flagname << ": " << value
               << " (must be at least 1 ms)";
    return false;
  }
  update_period_ms = value;
  return true;
}

DEFINE_int32(periodic_counter_update_period_ms, 500,
             "Period to update rate counters and sampling counters in ms");
DEFINE_validator(periodic_counter_update_period_ms, &ValidatePeriod);

// Constructed after the flag and its validator above, which it reads.
PeriodicCounterUpdater PeriodicCounterUpdater::state_;

PeriodicCounterUpdater::PeriodicCounterUpdater() : done_(false) {
  // Only the static instance may exist: every profile registers with it.
  CHECK(this == &state_);
  update_thread_.reset(new std::thread(&PeriodicCounterUpdater::UpdateLoop, this));
}

PeriodicCounterUpdater::~PeriodicCounterUpdater() {
  {
    MutexLock l(&lock_);
    done_ = true;
  }
  done_cv_.notify_all();
  update_thread_->join();
}

void PeriodicCounterUpdater::RegisterPeriodicCounter(Counter* src_counter,
                                                     const SampleFunction& sample_fn,
                                                     Counter* dst_counter,
                                                     PeriodicCounterType type) {
  CHECK(src_counter == nullptr || sample_fn == nullptr);
  MutexLock l(&state_.lock_);
  switch (type) {
    case RATE_COUNTER:
      state_.rate_counters_[dst_counter] = RateCounterInfo{src_counter, sample_fn, 0};
      break;
    case SAMPLING_COUNTER:
      state_.sampling_counters_[dst_counter] = SamplingCounterInfo{src_counter, sample_fn, 0, 0};
      break;
    default:
      CHECK(false) << "Unsupported PeriodicCounterType:" << type;
  }
}

void PeriodicCounterUpdater::RegisterBucketingCounters(Counter* src_counter,
                                                       std::vector<Counter*>* buckets) {
  DCHECK(!buckets->empty());
  MutexLock l(&state_.lock_);
  state_.bucketing_counters_[buckets] = BucketCountersInfo{src_counter, 0};
}

void PeriodicCounterUpdater::RegisterTimeSeriesCounter(
    RuntimeProfile::TimeSeriesCounter* counter) {
  MutexLock l(&state_.lock_);
  state_.time_series_counters_.insert(counter);
}

void PeriodicCounterUpdater::StopRateCounter(Counter* counter) {
  MutexLock l(&state_.lock_);
  state_.rate_counters_.erase(counter);
}

void PeriodicCounterUpdater::StopSamplingCounter(Counter* counter) {
  MutexLock l(&state_.lock_);
  state_.sampling_counters_.erase(counter);
}

void PeriodicCounterUpdater::StopTimeSeriesCounter(RuntimeProfile::TimeSeriesCounter* counter) {
  MutexLock l(&state_.lock_);
  state_.time_series_counters_.erase(counter);
}

void PeriodicCounterUpdater::StopBucketingCounters(std::vector<Counter*>* buckets,
                                                   bool convert) {
  int64_t num_sampled = 0;
  {
    MutexLock l(&state_.lock_);
    auto it = state_.bucketing_counters_.find(buckets);
    if (it != state_.bucketing_counters_.end()) {
      num_sampled = it->second.num_sampled;
      state_.bucketing_counters_.erase(it);
    }
  }
  if (convert && num_sampled > 0) {
    for (Counter* bucket : *buckets) {
      bucket->Set(static_cast<double>(100 * bucket->value()) / num_sampled);
    }
  }
}

void PeriodicCounterUpdater::UpdateLoop() {
  UniqueLock l(&lock_);
  while (!done_) {
    int32_t period_ms = update_period_ms;
    // Only the wait is measured, on the monotonic clock, which a change of
    // the wall clock does not move.
    int64_t start_ns = MonotonicNanos();
    done_cv_.wait_for(l.native(), std::chrono::milliseconds(period_ms), [this] { return done_.load(); });
    if (done_) break;
    UpdateCounters((MonotonicNanos() - start_ns) / 1000000);
  }
}

// The value of a rate or sampling registration: its counter's, or else its
// function's.
static int64_t ReadSource(const RuntimeProfile::Counter* src_counter,
                          const PeriodicCounterUpdater::SampleFunction& sample_fn) {
  if (src_counter != nullptr) return src_counter->value();
  CHECK(sample_fn != nullptr);
  return sample_fn();
}

void PeriodicCounterUpdater::UpdateCounters(int64_t elapsed_ms) {
  for (auto& entry : rate_counters_) {
    RateCounterInfo& info = entry.second;
    info.elapsed_ms += elapsed_ms;
    int64_t value = ReadSource(info.src_counter, info.sample_fn);
    // Not before a whole millisecond has passed; the rate keeps its value.
    if (info.elapsed_ms > 0) entry.first->Set(value * 1000 / info.elapsed_ms);
  }

  for (auto& entry : sampling_counters_) {
    SamplingCounterInfo& info = entry.second;
    ++info.num_sampled;
    info.total_sampled_value += ReadSource(info.src_counter, info.sample_fn);
    entry.first->Set(static_cast<double>(info.total_sampled_value) / info.num_sampled);
  }

  for (auto& entry : bucketing_counters_) {
    std::vector<Counter*>* buckets = entry.first;
    int64_t value = entry.second.src_counter->value();
    // As unsigned, a negative value counts as beyond the last bucket.
    uint64_t idx = static_cast<uint64_t>(value);
    if (idx >= buckets->size()) idx = buckets->size() - 1;
    (*buckets)[idx]->Update(1);
    ++entry.second.num_sampled;
  }

  for (RuntimeProfile::TimeSeriesCounter* counter : time_series_counters_) {
    counter->AddSample(static_cast<int>(elapsed_ms));
  }
}

}  // namespace orvex
