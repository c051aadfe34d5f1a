// Copyright (c) the Orvex developers.
//
// A bounded first-in, first-out queue between threads: producers wait while
// it is full, consumers while it is empty, and a shutdown releases everyone.

#ifndef ORVEX_UTIL_BLOCKING_QUEUE_H
#define ORVEX_UTIL_BLOCKING_QUEUE_H

#include <algorithm>
#include <atomic>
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
//
// With 'resume_at' 0 or more (a queue that one consumer drains and whose
// owner destroys it only after every put has returned) the wakes follow the
// queue's state instead, with hysteresis: producers blocked on a full queue
// stay asleep until a get leaves 'resume_at' elements or fewer; that get
// wakes one of them, and the first to put wakes as many more as there is
// room for, at once, so that the refill starts while 'resume_at' elements
// are still queued and costs the consumer one wake-up. A waiting consumer is
// woken once per wait (by the put that meets its rule above), never by
// every put. No wake is made under the lock, so the woken thread does not
// wait on it.
//
// With 'resume_at' and an arrival watch (SetArrivalWatch), a consumer that
// empties the queue while producers that were blocked on it are still on
// their way (woken, or not yet past the put) watches the queue for up to
// that long before it sleeps. The woken producer's element
// then arrives within about one wake-up, and the consumer's own wake-up,
// which on a virtual machine costs as much again, is saved. That is most of
// a cycle when many producers keep a short queue full: each refill had cost
// a producer's wake-up and then the consumer's. The watch is made only in
// that state, so a consumer that waits for slow producers does not spin.
template <typename T>
class BlockingQueue {
 public:
  explicit BlockingQueue(uint64_t max_elements, int wake_at = 1,
                         std::chrono::microseconds patience = std::chrono::microseconds(1000),
                         std::chrono::microseconds max_wait = std::chrono::microseconds(10000),
                         int resume_at = -1)
    : shutdown_(false),
      max_elements_(static_cast<int32_t>(max_elements)),
      wake_at_(std::max(1, std::min(wake_at, max_elements_))),
      resume_at_(resume_at < 0 ? -1 : std::min(resume_at, max_elements_ - 1)),
      patience_(patience),
      max_wait_(max_wait) {
    CHECK_GT(max_elements_, 0);
  }
  BlockingQueue(const BlockingQueue&) = delete;
  BlockingQueue& operator=(const BlockingQueue&) = delete;

  // With 'resume_at' only; zero (the default) never watches. Set before the
  // queue is used.
  void SetArrivalWatch(std::chrono::microseconds watch) { arrival_watch_ = watch; }

  // Waits for an element and copies the oldest one into '*out'. False only
  // when the queue is empty and shut down: after a shutdown the elements that
  // are left still come out, oldest first.
  bool BlockingGet(T* out) {
    int wake_producers = 0;
    {
      UniqueLock l(&lock_);
      bool watched = false;
      while (list_.empty()) {
        if (shutdown_) return false;
        if (!watched && resume_at_ >= 0 && arrival_watch_.count() > 0 &&
            (producer_wakes_pending_ > 0 || num_waiting_producers_ > 0)) {
          // Once a call. Whatever the watch saw, the queue is looked at again
          // under the lock: a put made while it was let go woke nobody, as
          // no consumer was waiting.
          WatchForArrival(&l);
          watched = true;
          continue;
        }
        if (wake_at_ == 1 && resume_at_ < 0) {
          get_cv_.wait(l.native());
        } else {
          consumer_waiting_since_ = std::chrono::steady_clock::now();
          ++num_waiting_consumers_;
          if (wake_at_ == 1) {
            get_cv_.wait(l.native());
          } else {
            get_cv_.wait_for(l.native(), max_wait_);
          }
          --num_waiting_consumers_;
          // Woken (or looking by itself): the next put may wake it again.
          consumer_wake_sent_ = false;
        }
      }
      *out = list_.front();
      list_.pop_front();
      size_.store(static_cast<int64_t>(list_.size()), std::memory_order_release);
      if (resume_at_ < 0) {
        if (producer_wakes_pending_ == 0) wake_producers = ProducerWakes(1);
      } else if (producer_wakes_pending_ == 0 &&
                 static_cast<int64_t>(list_.size()) <= resume_at_) {
        refilling_ = true;
        wake_producers = ProducerWakes(1);
      }
    }
    WakeProducers(wake_producers);
    return true;
  }

  // Waits for room and appends 'val'. False when the queue is shut down
  // (also while waiting); then 'val' is not queued. 'wake' wakes a waiting
  // consumer however few elements are queued.
  bool BlockingPut(const T& val, bool wake = false) {
    int wake_producers = 0;
    bool wake_consumer = false;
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
      size_.store(static_cast<int64_t>(list_.size()), std::memory_order_release);
      if (resume_at_ >= 0) {
        if (num_waiting_consumers_ > 0 && !consumer_wake_sent_ &&
            (wake || static_cast<int64_t>(list_.size()) >= wake_at_ ||
             std::chrono::steady_clock::now() - consumer_waiting_since_ >= patience_)) {
          consumer_wake_sent_ = true;
          wake_consumer = true;
        }
        if (static_cast<int64_t>(list_.size()) >= max_elements_) {
          refilling_ = false;
        } else if (refilling_) {
          wake_producers = ProducerWakes(max_elements_);
        }
      } else {
        if (wake || static_cast<int64_t>(list_.size()) >= wake_at_ ||
            (num_waiting_consumers_ > 0 &&
             std::chrono::steady_clock::now() - consumer_waiting_since_ >= patience_)) {
          get_cv_.notify_one();
        }
        wake_producers = ProducerWakes(2);
      }
    }
    // A consumer woken here finds the lock free. The queue is still there:
    // its owner destroys it only after this put has returned.
    if (wake_consumer) get_cv_.notify_one();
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

  // Producers waiting for room now (for tests).
  int GetNumWaitingProducers() const {
    MutexLock l(&lock_);
    return num_waiting_producers_;
  }

 private:
  // Lets go of the lock and watches for an element for up to
  // 'arrival_watch_', returning once one came or the time is up. It tells
  // nothing: the caller has the lock again on return either way and must
  // look at the queue under it (an element seen here may be taken by
  // another consumer first).
  void WatchForArrival(UniqueLock* l) {
    l->native().unlock();
    const auto deadline = std::chrono::steady_clock::now() + arrival_watch_;
    for (int i = 1;; ++i) {
      if (size_.load(std::memory_order_acquire) > 0) break;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
      if ((i & 31) == 0 && std::chrono::steady_clock::now() >= deadline) break;
    }
    l->native().lock();
  }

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
  // -1: the chained producer wakes; else the hysteresis described above.
  const int32_t resume_at_;
  const std::chrono::microseconds patience_;
  const std::chrono::microseconds max_wait_;
  // With 'wake_at_' above 1 or 'resume_at_': the consumers waiting, and
  // when the last of them began to.
  int num_waiting_consumers_ GUARDED_BY(lock_) = 0;
  // With 'resume_at_': a put has woken the waiting consumer, which has not
  // run yet.
  bool consumer_wake_sent_ GUARDED_BY(lock_) = false;
  // With 'resume_at_': from the get that fell to 'resume_at_' until the
  // queue is full again, producers that put wake the others waiting.
  bool refilling_ GUARDED_BY(lock_) = false;
  // Producers waiting for room, and the wakes sent to them that no waiting
  // producer has taken yet.
  int num_waiting_producers_ GUARDED_BY(lock_) = 0;
  int producer_wakes_pending_ GUARDED_BY(lock_) = 0;
  std::chrono::steady_clock::time_point consumer_waiting_since_ GUARDED_BY(lock_);
  std::condition_variable get_cv_;
  std::condition_variable put_cv_;
  std::deque<T> list_ GUARDED_BY(lock_);
  // list_'s size, for the watch, which reads it without the lock.
  std::atomic<int64_t> size_{0};
  std::chrono::microseconds arrival_watch_{0};
};

}  // namespace orvex

#endif
