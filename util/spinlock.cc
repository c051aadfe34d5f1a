// Copyright (c) the Orvex developers.

#include "util/spinlock.h"

#include <sched.h>

namespace orvex {

// Pause hints between two attempts before giving up the processor.
static const int kSpinIterations = 71;

void SpinLock::SlowLock() {
  while (true) {
    for (int i = 0; i < kSpinIterations; ++i) AtomicUtil::CpuWait();
    if (TryLock()) return;
    sched_yield();
    if (TryLock()) return;
  }
}

}  // namespace orvex
