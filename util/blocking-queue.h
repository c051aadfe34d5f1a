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
// Each successful put wakes one waiting consumer while still holding the
// lock: with several producers and consumers that is about three times faster
// than waking after the release (blocking-queue-benchmark).
//
// Producers waiting on a full queue are woken by those already awake: a get
// wakes one only when no wake of a producer is on its way, and a producer
// that puts its element wakes up to two more while the queue has room for
// them beside the wakes on their way. A consumer that drains a queue which
// many producers keep full then makes about one wake-up system call per
// refill of the queue, not one (and a second one for the lock the woken
// producer would wait on) for every element: on a virtual machine each such
// wake-up of a thread on an idle processor costs tens of microseconds, and
// that was the consumer's time per element. Two a producer refill the room
// in a few rounds of wake-ups, not one round per element. These wakes are
// made after releasing the lock, so that the woken producers do not wait on
// it.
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
    int wake_producers = 0;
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
      if (producer_wakes_pending_ == 0) wake_producers = ProducerWakes(1);
    }
    WakeProducers(wake_producers);
    return true;
  }

  // Waits for room and appends 'val'. False when the queue is shut down
  // (also while waiting); then 'val' is not queued. 'wake' wakes a waiting
  // consumer however few elements are queued.
  bool BlockingPut(const T& val, bool wake = false) {
    int wake_producers = 0;
    {
      UniqueLock l(&lock_);
      while (static_cast<int64_t>(list_.size()) >= max_elements_ && !shutdown_) {
        ++num_waiting_producers_;
        put_cv_.wait(l.native());
        --num_waiting_producers_;
        // This thread took one of the wakes on their way (or woke by itself,
        // which at worst lets one wake more go out).
        if (producer_wakes_pending_ > 0) --producer_wakes_pending_;
      }
      if (shutdown_) return false;
      DCHECK_LT(static_cast<int64_t>(list_.size()), max_elements_);
      list_.push_back(val);
      if (wake || static_cast<int64_t>(list_.size()) >= wake_at_ ||
          (num_waiting_consumers_ > 0 &&
           std::chrono::steady_clock::now() - consumer_waiting_since_ >= patience_)) {
        get_cv_.notify_one();
      }
      wake_producers = ProducerWakes(2);
    }
    WakeProducers(wake_producers);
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
  // How many waiting producers to wake now, at most 'most': as many as wait
  // and as the queue has room for, less the wakes already on their way,
  // which are counted in.
  int ProducerWakes(int most) REQUIRES(lock_) {
    const int64_t room = max_elements_ - static_cast<int64_t>(list_.size());
    const int64_t n = std::min<int64_t>(
        {static_cast<int64_t>(most), num_waiting_producers_ - producer_wakes_pending_,
         room - producer_wakes_pending_});
    if (n <= 0) return 0;
    producer_wakes_pending_ += static_cast<int>(n);
    return static_cast<int>(n);
  }

  // Called without the lock. It touches the queue after the release only
  // when n > 0, that is while other producers wait inside it, so the queue
  // cannot have been destroyed meanwhile.
  void WakeProducers(int n) {
    for (int i = 0; i < n; ++i) put_cv_.notify_one();
  }

  mutable Mutex lock_;
  bool shutdown_ GUARDED_BY(lock_);
  const int32_t max_elements_;
  const int32_t wake_at_;
  const std::chrono::microseconds patience_;
  const std::chrono::microseconds max_wait_;
  // With 'wake_at_' above 1: the consumers waiting, and when the last of
  // them began to.
  int num_waiting_consumers_ GUARDED_BY(lock_) = 0;
  // Producers waiting for room, and the wakes sent to them that no waiting
  // producer has taken yet.
  int num_waiting_producers_ GUARDED_BY(lock_) = 0;
  int producer_wakes_pending_ GUARDED_BY(lock_) = 0;
  std::chrono::steady_clock::time_point consumer_waiting_since_ GUARDED_BY(lock_);
  std::condition_variable get_cv_;
  std::condition_variable put_cv_;
  std::deque<T> list_ GUARDED_BY(lock_);
};

}  // namespace orvex

#endif
