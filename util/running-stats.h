// Copyright (c) the Orvex developers.
//
// Minimum, maximum, mean and population standard deviation of 64-bit
// samples, kept as they come (the per-fragment statistics of a query
// profile). The minimum, maximum and the sum behind the mean are integers;
// the deviation is kept in floating point. Without samples every value is 0.
// Not thread-safe.

#ifndef ORVEX_UTIL_RUNNING_STATS_H
#define ORVEX_UTIL_RUNNING_STATS_H

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace orvex {

class RunningStats {
 public:
  void Add(int64_t sample) {
    if (count_ == 0) {
      min_ = max_ = sample;
    } else {
      min_ = std::min(min_, sample);
      max_ = std::max(max_, sample);
    }
    ++count_;
    // Saturates rather than wrap.
    if (__builtin_add_overflow(sum_, sample, &sum_)) {
      sum_ = sample > 0 ? INT64_MAX : INT64_MIN;
    }
    // Welford's update: stable for large, close samples.
    double delta = static_cast<double>(sample) - mean_;
    mean_ += delta / static_cast<double>(count_);
    m2_ += delta * (static_cast<double>(sample) - mean_);
  }

  int64_t count() const { return count_; }
  int64_t min() const { return min_; }
  int64_t max() const { return max_; }
  double mean() const { return count_ == 0 ? 0.0 : static_cast<double>(sum_) / count_; }
  double variance() const { return count_ == 0 ? 0.0 : std::max(0.0, m2_ / count_); }
  double stddev() const { return std::sqrt(variance()); }

 private:
  int64_t count_ = 0;
  int64_t min_ = 0;
  int64_t max_ = 0;
  int64_t sum_ = 0;
  double mean_ = 0.0;
  double m2_ = 0.0;
};

}  // namespace orvex

#endif
