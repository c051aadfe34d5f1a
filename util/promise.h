// Copyright (c) the Orvex developers.
//
// Hands one value from one thread to any number of waiting threads, once.

#ifndef ORVEX_UTIL_PROMISE_H
#define ORVEX_UTIL_PROMISE_H

#include <chrono>
#include <condition_variable>
#include <cstdint>

#include <glog/logging.h>

#include "common/mutex.h"

namespace orvex {

template <typename T>
class Promise {
 public:
  Promise() : val_is_set_(false), val_() {}
  Promise(const Promise&) = delete;
  Promise& operator=(const Promise&) = delete;

  // Stores the value and wakes every waiter. A second call is a fatal error.
  void Set(const T& val) {
    MutexLock l(&val_lock_);
    CHECK(!val_is_set_) << "Called Set(..) twice on the same Promise";
    val_ = val;
    val_is_set_ = true;
    // Woken while the lock is held: a waiter that returns may destroy the
    // promise at once (a new thread's creator does), so nothing here may touch
    // the condition after the lock is released.
    val_set_cond_.notify_all();
  }

  // Waits until the value is set.
  const T& Get() {
    UniqueLock l(&val_lock_);
    val_set_cond_.wait(l.native(), [this]() REQUIRES(val_lock_) { return val_is_set_; });
    return val_;
  }

  // Waits at most 'timeout_millis' (> 0). '*timed_out' tells whether the value
  // was still unset at the end; then the result is T's default and must not
  // be used. The wait runs on the monotonic clock, so a change of the wall
  // clock neither ends it early nor stretches it.
  const T& Get(int64_t timeout_millis, bool* timed_out) {
    CHECK_GT(timeout_millis, 0);
    CHECK(timed_out != nullptr);
    UniqueLock l(&val_lock_);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_millis);
    val_set_cond_.wait_until(l.native(), deadline,
                             [this]() REQUIRES(val_lock_) { return val_is_set_; });
    *timed_out = !val_is_set_;
    return val_;
  }

  bool IsSet() {
    MutexLock l(&val_lock_);
    return val_is_set_;
  }

 private:
  Mutex val_lock_;
  std::condition_variable val_set_cond_;
  bool val_is_set_ GUARDED_BY(val_lock_);
  // Written once, under the lock. Get hands out a reference that callers read
  // without the lock: once set, the value never changes again.
  T val_ GUARDED_BY(val_lock_);
};

}  // namespace orvex

#endif
