// Copyright (c) the Orvex developers.
//
// Hands one value from one thread to any number of waiting threads, once.

#ifndef ORVEX_UTIL_PROMISE_H
#define ORVEX_UTIL_PROMISE_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include <glog/logging.h>

namespace orvex {

template <typename T>
class Promise {
 public:
  Promise() : val_is_set_(false), val_() {}
  Promise(const Promise&) = delete;
  Promise& operator=(const Promise&) = delete;

  // Stores the value and wakes every waiter. A second call is a fatal error.
  void Set(const T& val) {
    std::lock_guard<std::mutex> l(val_lock_);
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
    std::unique_lock<std::mutex> l(val_lock_);
    val_set_cond_.wait(l, [this] { return val_is_set_; });
    return val_;
  }

  // Waits at most 'timeout_millis' (> 0). '*timed_out' tells whether the value
  // was still unset at the end; then the result is T's default and must not
  // be used. The wait runs on the monotonic clock, so a change of the wall
  // clock neither ends it early nor stretches it.
  const T& Get(int64_t timeout_millis, bool* timed_out) {
    CHECK_GT(timeout_millis, 0);
    CHECK(timed_out != nullptr);
    std::unique_lock<std::mutex> l(val_lock_);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_millis);
    val_set_cond_.wait_until(l, deadline, [this] { return val_is_set_; });
    *timed_out = !val_is_set_;
    return val_;
  }

  bool IsSet() {
    std::lock_guard<std::mutex> l(val_lock_);
    return val_is_set_;
  }

 private:
  std::condition_variable val_set_cond_;
  bool val_is_set_;
  std::mutex val_lock_;
  T val_;
};

}  // namespace orvex

#endif
