// Copyright (c) the Orvex developers.
//
// A bounded first-in, first-out queue between threads: producers wait while
// it is full, consumers while it is empty, and a shutdown releases everyone.

#ifndef ORVEX_UTIL_BLOCKING_QUEUE_H
#define ORVEX_UTIL_BLOCKING_QUEUE_H

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>

#include <glog/logging.h>

#include "common/mutex.h"

namespace orvex {

// Elements are copied in and out; the queue never owns what a pointer
// element points to.
//
// Each successful operation wakes one waiter of the other kind while still
// holding the lock: with several producers and consumers that is about three
// times faster than waking after the release (blocking-queue-benchmark).
//
// With 'wake_at' above 1 (one consumer that is faster than its producers,
// so that it sleeps between elements) a put wakes the waiting consumer only
// once 'wake_at' elements are queued, when the put asks for it, or when the
// consumer has waited 'patience' already; a consumer also looks again by
// itself every 'max_wait' while it waits. Waking a sleeping thread costs a
// system call and a task switch for every element otherwise.
template <typename T>
class BlockingQueue {
 public:
  explicit BlockingQueue(uint64_t max_elements, int wake_at = 1,
                         std::chrono::microseconds patience = std::chrono::microseconds(1000),
                         std::chrono::microseconds max_wait = std::chrono::microseconds(10000))
    : shutdown_(false),
      max_elements_(static_cast<int32_t>(max_elements)),
      wake_at_(std::max(1, std::min(wake_at, max_elements_))),
      patience_(patience),
      max_wait_(max_wait) {
    CHECK_GT(max_elements_, 0);
  }
  BlockingQueue(const BlockingQueue&) = delete;
  BlockingQueue& operator=(const BlockingQueue&) = delete;

  // Waits for an element and copies the oldest one into '*out'. False only
  // when the queue is empty and shut down: after a shutdown the elements that
  // are left still come out, oldest first.
  bool BlockingGet(T* out) {
    {
      UniqueLock l(&lock_);
      while (list_.empty()) {
        if (shutdown_) return false;
        if (wake_at_ == 1) {
          get_cv_.wait(l.native());
        } else {
          consumer_waiting_since_ = std::chrono::steady_clock::now();
          ++num_waiting_consumers_;
          get_cv_.wait_for(l.native(), max_wait_);
          --num_waiting_consumers_;
        }
      }
      *out = list_.front();
      list_.pop_front();
      put_cv_.notify_one();
    }
    return true;
  }

  // Waits for room and appends 'val'. False when the queue is shut down
  // (also while waiting); then 'val' is not queued. 'wake' wakes a waiting
  // consumer however few elements are queued.
  bool BlockingPut(const T& val, bool wake = false) {
    {
      UniqueLock l(&lock_);
      while (static_cast<int64_t>(list_.size()) >= max_elements_ && !shutdown_) {
        put_cv_.wait(l.native());
      }
      if (shutdown_) return false;
      DCHECK_LT(static_cast<int64_t>(list_.size()), max_elements_);
      list_.push_back(val);
      if (wake || static_cast<int64_t>(list_.size()) >= wake_at_ ||
          (num_waiting_consumers_ > 0 &&
           std::chrono::steady_clock::now() - consumer_waiting_since_ >= patience_)) {
        get_cv_.notify_one();
      }
    }
    return true;
  }

  // Wakes every waiting producer and consumer. For good: a queue is never
  // opened again. Repeated calls change nothing.
  void Shutdown() {
    {
      MutexLock l(&lock_);
      shutdown_ = true;
    }
    get_cv_.notify_all();
    put_cv_.notify_all();
  }

  uint32_t GetSize() const {
    MutexLock l(&lock_);
    return static_cast<uint32_t>(list_.size());
  }

 private:
  mutable Mutex lock_;
  bool shutdown_ GUARDED_BY(lock_);
  const int32_t max_elements_;
  const int32_t wake_at_;
  const std::chrono::microseconds patience_;
  const std::chrono::microseconds max_wait_;
  // With 'wake_at_' above 1: the consumers waiting, and when the last of
  // them began to.
  int num_waiting_consumers_ GUARDED_BY(lock_) = 0;
  std::chrono::steady_clock::time_point consumer_waiting_since_ GUARDED_BY(lock_);
  std::condition_variable get_cv_;
  std::condition_variable put_cv_;
  std::deque<T> list_ GUARDED_BY(lock_);
};

}  // namespace orvex

#endif
