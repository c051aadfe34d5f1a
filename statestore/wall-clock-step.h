// Copyright (c) the Orvex developers.
//
// For test programs only: linking wall-clock-step.cc replaces the C
// library's clock_gettime and gettimeofday in the whole process so that the
// wall clock (and only the wall clock) can be stepped like an operator
// setting the date, while the monotonic clocks keep the kernel's readings.

#ifndef ORVEX_STATESTORE_WALL_CLOCK_STEP_H
#define ORVEX_STATESTORE_WALL_CLOCK_STEP_H

#include <atomic>
#include <cstdint>

namespace orvex {

// Seconds added to every reading of the wall clock; safe to change from a
// signal handler.
extern std::atomic<int64_t> wall_clock_step_s;

}  // namespace orvex

#endif
