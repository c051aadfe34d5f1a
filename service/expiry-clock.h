// Copyright (c) the Orvex developers.
//
// The time the query server's background threads (idle expiry, the
// node-manager probe) read and sleep on. Expiry is decided on the monotonic
// clock, so an operator stepping the date neither expires every idle
// session at once nor keeps them alive an hour longer; the wall clock only
// gives the times that messages and pages show. Tests inject a clock of
// their own that also drives the threads' sleeps, so no test waits on real
// time.

#ifndef ORVEX_SERVICE_EXPIRY_CLOCK_H
#define ORVEX_SERVICE_EXPIRY_CLOCK_H

#include <cstdint>

namespace orvex {

class ExpiryClock {
 public:
  virtual ~ExpiryClock() {}
  // Milliseconds on a clock that never steps; only differences mean
  // anything.
  virtual int64_t MonotonicMs() = 0;
  // Milliseconds since the epoch, for display.
  virtual int64_t WallMs() = 0;
  // Suspends the calling thread for 'ms' milliseconds of this clock.
  virtual void SleepMs(int64_t ms) = 0;
};

// The process's real clocks.
ExpiryClock* SystemExpiryClock();

}  // namespace orvex

#endif
