// Copyright (c) the Orvex developers.
//
// A bounded store of samples for a value watched over an unbounded time.
// Raw samples are averaged into one stored sample per period; when every slot
// is full, neighbouring samples are merged and the period doubles, so memory
// stays fixed however long the value is watched, at the price of resolution.

#ifndef ORVEX_UTIL_STREAMING_SAMPLER_H
#define ORVEX_UTIL_STREAMING_SAMPLER_H

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <glog/logging.h>

#include "util/spinlock.h"

namespace orvex {

// T is a signed integer type. Safe from several threads: a spin lock guards
// the content, and GetSamples can hand that lock to a reader so it sees one
// consistent set of samples without a copy.
template <typename T, int MAX_SAMPLES>
class StreamingSampler {
  static_assert(MAX_SAMPLES > 0 && MAX_SAMPLES % 2 == 0, "halving needs an even capacity");

 public:
  explicit StreamingSampler(int initial_period = 500)
    : samples_collected_(0),
      period_(initial_period),
      current_sample_sum_(0),
      current_sample_count_(0),
      current_sample_total_time_(0) {}

  // Holds 'initial_samples' (at most MAX_SAMPLES) at 'period' milliseconds
  // each; rebuilds a series another daemon sent.
  StreamingSampler(int period, const std::vector<T>& initial_samples)
    : samples_collected_(static_cast<int>(initial_samples.size())),
      period_(period),
      current_sample_sum_(0),
      current_sample_count_(0),
      current_sample_total_time_(0) {
    CHECK_LE(samples_collected_, MAX_SAMPLES);
    std::copy(initial_samples.begin(), initial_samples.end(), samples_);
  }

  StreamingSampler(const StreamingSampler&) = delete;
  StreamingSampler& operator=(const StreamingSampler&) = delete;

  // Adds a raw sample that covers 'ms' milliseconds. Once the pending raw
  // samples cover a period their average is stored; time beyond the period
  // is dropped rather than carried into the next one.
  void AddSample(T sample, int ms) {
    ScopedSpinLock l(&lock_);
    ++current_sample_count_;
    current_sample_sum_ += sample;
    current_sample_total_time_ += ms;
    if (current_sample_total_time_ >= period_) {
      // Only a full set given to SetSamples or the constructor leaves no
      // free slot here.
      if (samples_collected_ == MAX_SAMPLES) HalveResolution();
      samples_[samples_collected_++] = current_sample_sum_ / current_sample_count_;
      current_sample_count_ = 0;
      current_sample_sum_ = 0;
      current_sample_total_time_ = 0;
      if (samples_collected_ == MAX_SAMPLES) HalveResolution();
    }
  }

  // The stored samples, oldest first; '*num_samples' and '*period' are set
  // to their number and the period. With 'lock' the sampler's lock is taken
  // and handed over in '*lock': the caller reads the samples and then
  // unlocks it promptly, since the sampling thread spins on it. Without,
  // nothing is locked and the samples may change while they are read.
  const T* GetSamples(int* num_samples, int* period, SpinLock** lock = nullptr) const {
    if (lock != nullptr) {
      lock_.Lock();
      *lock = &lock_;
    }
    *num_samples = samples_collected_;
    *period = period_;
    return samples_;
  }

  // Replaces the whole content (and drops pending raw samples).
  void SetSamples(int period, const std::vector<T>& samples) {
    CHECK_LE(samples.size(), static_cast<size_t>(MAX_SAMPLES));
    ScopedSpinLock l(&lock_);
    period_ = period;
    samples_collected_ = static_cast<int>(samples.size());
    std::copy(samples.begin(), samples.end(), samples_);
    current_sample_sum_ = 0;
    current_sample_count_ = 0;
    current_sample_total_time_ = 0;
  }

  // Three lines, each after 'prefix': the period, the number of samples and
  // the samples, each sample followed by ", ".
  std::string DebugString(const std::string& prefix = "") const {
    ScopedSpinLock l(&lock_);
    std::stringstream ss;
    ss << prefix << "Period = " << period_ << std::endl
       << prefix << "Num = " << samples_collected_ << std::endl
       << prefix << "Samples = {";
    for (int i = 0; i < samples_collected_; ++i) ss << samples_[i] << ", ";
    ss << prefix << "}" << std::endl;
    return ss.str();
  }

 private:
  // Merges neighbouring samples and doubles the period. Caller holds lock_.
  void HalveResolution() {
    period_ *= 2;
    for (int i = 0; i < MAX_SAMPLES / 2; ++i) {
      samples_[i] = (samples_[i * 2] + samples_[i * 2 + 1]) / 2;
    }
    samples_collected_ /= 2;
  }

  mutable SpinLock lock_;
  T samples_[MAX_SAMPLES];
  // The first samples_collected_ entries of samples_ hold stored samples.
  int samples_collected_;
  // Milliseconds one stored sample covers.
  int period_;
  // The raw samples not yet averaged into a stored one.
  T current_sample_sum_;
  int current_sample_count_;
  int current_sample_total_time_;
};

}  // namespace orvex

#endif
