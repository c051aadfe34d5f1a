// Copyright (c) the Orvex developers.
//
// A bounded first-in, first-out queue between threads: producers wait while
// it is full, consumers while it is empty, and a shutdown releases everyone.

#ifndef ORVEX_UTIL_BLOCKING_QUEUE_H
#define ORVEX_UTIL_BLOCKING_QUEUE_H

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
template <typename T>
class BlockingQueue {
 public:
  explicit BlockingQueue(uint64_t max_elements)
    : shutdown_(false), max_elements_(static_cast<int32_t>(max_elements)) {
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
        get_cv_.wait(l.native());
      }
      *out = list_.front();
      list_.pop_front();
      put_cv_.notify_one();
    }
    return true;
  }

  // Waits for room and appends 'val'. False when the queue is shut down
  // (also while waiting); then 'val' is not queued.
  bool BlockingPut(const T& val) {
    {
      UniqueLock l(&lock_);
      while (static_cast<int64_t>(list_.size()) >= max_elements_ && !shutdown_) {
        put_cv_.wait(l.native());
      }
      if (shutdown_) return false;
      DCHECK_LT(static_cast<int64_t>(list_.size()), max_elements_);
      list_.push_back(val);
      get_cv_.notify_one();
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
  std::condition_variable get_cv_;
  std::condition_variable put_cv_;
  std::deque<T> list_ GUARDED_BY(lock_);
};

}  // namespace orvex

#endif
