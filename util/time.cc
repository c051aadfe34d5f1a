// Copyright (c) the Orvex developers.

#include "util/time.h"

#include <time.h>

#include <chrono>
#include <thread>

namespace orvex {

// Reads the wall clock and the monotonic clock through one helper as a single nanosecond count.
// Each public reading divides that count down to its own unit, so coarser values are truncated:
// 1,999,999 ns reads as 1 ms.
static int64_t ReadClockNanos(clockid_t clock) {
  timespec ts;
  clock_gettime(clock, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

boost::posix_time::time_duration time_since_epoch() {
  return boost::posix_time::microseconds(ReadClockNanos(CLOCK_REALTIME) / 1000);
}

int64_t ms_since_epoch() {
  return ReadClockNanos(CLOCK_REALTIME) / 1000000;
}

int64_t MonotonicNanos() {
  return ReadClockNanos(CLOCK_MONOTONIC);
}

int64_t MonotonicMicros() {
  return MonotonicNanos() / 1000;
}

int64_t MonotonicMillis() {
  return MonotonicNanos() / 1000000;
}

void SleepForMs(int64_t duration_ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(duration_ms));
}

}  // namespace orvex
