// Copyright (c) the Orvex developers.
//
// A one-byte lock for critical sections of a few instructions (the links of
// intrusive queues). Not re-entrant, no owner, no fairness.

#ifndef ORVEX_UTIL_SPINLOCK_H
#define ORVEX_UTIL_SPINLOCK_H

#include <atomic>

#include <glog/logging.h>

#include "util/atomic.h"

namespace orvex {

class SpinLock {
 public:
  SpinLock() : locked_(false) {}
  SpinLock(const SpinLock&) = delete;
  SpinLock& operator=(const SpinLock&) = delete;

  void Lock() {
    if (!TryLock()) SlowLock();
  }

  // Takes the lock only if it is free; true when taken.
  bool TryLock() {
    bool expected = false;
    return locked_.compare_exchange_strong(expected, true, std::memory_order_acquire,
                                           std::memory_order_relaxed);
  }

  // The release store keeps every access of the critical section before the
  // lock shows free. A full fence would also hold back the accesses after it,
  // which no lock needs, and made the uncontended lock six times slower
  // (spinlock-benchmark).
  void Unlock() {
    // Unlocking a free lock means the caller's locking is broken.
    CHECK(locked_.load(std::memory_order_relaxed));
    locked_.store(false, std::memory_order_release);
  }

 private:
  // Spins a short while on the pause hint, then yields the processor, so a
  // holder that was descheduled gets to run and release.
  void SlowLock();

  std::atomic<bool> locked_;
};

class ScopedSpinLock {
 public:
  explicit ScopedSpinLock(SpinLock* lock) : lock_(lock) { lock_->Lock(); }
  ~ScopedSpinLock() { lock_->Unlock(); }
  ScopedSpinLock(const ScopedSpinLock&) = delete;
  ScopedSpinLock& operator=(const ScopedSpinLock&) = delete;

 private:
  SpinLock* lock_;
};

}  // namespace orvex

#endif
