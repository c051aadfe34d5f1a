// Copyright (c) the Orvex developers.
//
// Elapsed time on the monotonic clock, which no change of the wall clock
// moves.

#ifndef ORVEX_UTIL_STOPWATCH_H
#define ORVEX_UTIL_STOPWATCH_H

#include <time.h>

#include <cstdint>

namespace orvex {

// A plain value; one thread at a time uses it.
class MonotonicStopWatch {
 public:
  MonotonicStopWatch() : start_{0, 0}, total_time_(0), running_(false) {}

  // Opens an interval; does nothing while running.
  void Start() {
    if (running_) return;
    clock_gettime(CLOCK_MONOTONIC, &start_);
    running_ = true;
  }

  // Closes the open interval and adds it to the total; does nothing while
  // stopped.
  void Stop() {
    if (!running_) return;
    total_time_ += ElapsedTime();
    running_ = false;
  }

  // While stopped, the total of all intervals; while running, the open
  // interval only.
  uint64_t ElapsedTime() const {
    if (!running_) return total_time_;
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec - start_.tv_sec) * 1000000000ULL
        + (now.tv_nsec - start_.tv_nsec);
  }

  // What ElapsedTime() gives now; while running, the open interval restarts.
  // The total is kept.
  uint64_t Reset() {
    uint64_t elapsed = ElapsedTime();
    if (running_) clock_gettime(CLOCK_MONOTONIC, &start_);
    return elapsed;
  }

 private:
  timespec start_;
  uint64_t total_time_;
  bool running_;
};

}  // namespace orvex

#endif
