// Copyright (c) the Orvex developers.
//
// Wall-clock time stamps and monotonic time for deadlines.
//
// Two clocks, for two purposes. The wall clock (time_since_epoch,
// ms_since_epoch) is true UTC and is for time stamps that people or other
// hosts read. It jumps when the clock is set, so it must never decide how
// long to wait or whether something has expired: timeouts, deadlines, expiry
// and elapsed times use the monotonic functions (MonotonicMillis and the like,
// MonotonicStopWatch), which only move forward at a steady rate.

#ifndef ORVEX_UTIL_TIME_H
#define ORVEX_UTIL_TIME_H

#include <cstdint>

#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace orvex {

// The current UTC time minus 1970-01-01 00:00:00 UTC, to the microsecond.
boost::posix_time::time_duration time_since_epoch();

// time_since_epoch() in whole milliseconds (truncated).
int64_t ms_since_epoch();

// Time on the monotonic clock since an arbitrary fixed point (the boot).
// Only differences between two readings mean anything.
int64_t MonotonicNanos();
int64_t MonotonicMicros();
int64_t MonotonicMillis();

// Suspends the calling thread for at least 'duration_ms' milliseconds.
void SleepForMs(int64_t duration_ms);

}  // namespace orvex

#endif
