// Copyright (c) the Orvex developers.
//
// A latch a test's planner (or any call under test) waits on: the call
// enters and blocks until the test releases it; the test waits until the
// call has entered (false after 'guard_s' real seconds, a deadlock guard
// only). Safe for concurrent use.

#ifndef ORVEX_SERVICE_TESTUTIL_LATCH_H
#define ORVEX_SERVICE_TESTUTIL_LATCH_H

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace orvex {

struct Latch {
  std::mutex lock;
  std::condition_variable cv;
  bool entered = false;
  bool released = false;
  void Enter() {
    std::unique_lock<std::mutex> l(lock);
    entered = true;
    cv.notify_all();
    cv.wait(l, [this] { return released; });
  }
  bool AwaitEntered(int guard_s = 120) {
    std::unique_lock<std::mutex> l(lock);
    return cv.wait_for(l, std::chrono::seconds(guard_s), [this] { return entered; });
  }
  void Release() {
    std::lock_guard<std::mutex> l(lock);
    released = true;
    cv.notify_all();
  }
};

}  // namespace orvex

#endif
