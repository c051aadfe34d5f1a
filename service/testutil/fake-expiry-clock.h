// Copyright (c) the Orvex developers.
//
// A clock for tests of the server's background threads: time moves only
// when the test advances it, and a thread sleeping on it wakes only then.
// Settle waits until the given number of threads sleep past the current
// time again, which is how a test knows that a pass of an expirer (or a
// probe of the node-manager detector) has ended without watching real
// time.

#ifndef ORVEX_SERVICE_TESTUTIL_FAKE_EXPIRY_CLOCK_H
#define ORVEX_SERVICE_TESTUTIL_FAKE_EXPIRY_CLOCK_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>

#include "service/expiry-clock.h"

namespace orvex {

class FakeExpiryClock : public ExpiryClock {
 public:
  explicit FakeExpiryClock(int64_t monotonic_ms = 1000000, int64_t wall_ms = 1700000000000LL)
    : mono_ms_(monotonic_ms), wall_ms_(wall_ms) {}

  int64_t MonotonicMs() override {
    std::lock_guard<std::mutex> l(lock_);
    return mono_ms_;
  }
  int64_t WallMs() override {
    std::lock_guard<std::mutex> l(lock_);
    return wall_ms_;
  }
  void SleepMs(int64_t ms) override {
    std::unique_lock<std::mutex> l(lock_);
    const int64_t deadline = mono_ms_ + (ms < 0 ? 0 : ms);
    auto it = sleepers_.emplace(deadline, 0);
    cv_.notify_all();
    cv_.wait(l, [&] { return mono_ms_ >= deadline; });
    sleepers_.erase(it);
    cv_.notify_all();
  }

  // Moves both clocks forward and wakes the sleepers that are due.
  void Advance(int64_t ms) {
    std::lock_guard<std::mutex> l(lock_);
    mono_ms_ += ms;
    wall_ms_ += ms;
    cv_.notify_all();
  }
  // Steps the wall clock alone, as an operator setting the date does.
  void StepWall(int64_t ms) {
    std::lock_guard<std::mutex> l(lock_);
    wall_ms_ += ms;
  }

  // Waits until at least 'n' threads sleep with a deadline after the
  // current time; false after 'guard_s' real seconds (a deadlock guard only).
  bool Settle(int n, int guard_s = 120) {
    std::unique_lock<std::mutex> l(lock_);
    return cv_.wait_for(l, std::chrono::seconds(guard_s), [&] { return FutureSleepers() >= n; });
  }

  // Advances in steps of 'step_ms', settling 'n' sleepers after each.
  bool AdvanceSettled(int64_t total_ms, int64_t step_ms, int n) {
    for (int64_t done = 0; done < total_ms; done += step_ms) {
      Advance(step_ms);
      if (!Settle(n)) return false;
    }
    return true;
  }

 private:
  int FutureSleepers() {
    int count = 0;
    for (auto it = sleepers_.upper_bound(mono_ms_); it != sleepers_.end(); ++it) ++count;
    return count;
  }

  std::mutex lock_;
  std::condition_variable cv_;
  int64_t mono_ms_;
  int64_t wall_ms_;
  std::multimap<int64_t, int> sleepers_;
};

}  // namespace orvex

#endif
