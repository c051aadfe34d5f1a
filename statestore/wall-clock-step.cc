// Copyright (c) the Orvex developers.

#include "statestore/wall-clock-step.h"

#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

namespace orvex {
std::atomic<int64_t> wall_clock_step_s{0};
}

// Reads the kernel's clocks directly and moves the wall clock by the step.
extern "C" int clock_gettime(clockid_t clock, struct timespec* ts) noexcept {
  if (syscall(SYS_clock_gettime, clock, ts) != 0) return -1;
  if (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE) {
    ts->tv_sec += orvex::wall_clock_step_s.load();
  }
  return 0;
}

extern "C" int gettimeofday(struct timeval* tv, void* tz) noexcept {
  if (syscall(SYS_gettimeofday, tv, tz) != 0) return -1;
  tv->tv_sec += orvex::wall_clock_step_s.load();
  return 0;
}
