// Copyright (c) the Orvex developers.
//
// Helpers for tests that wait for other threads.

#ifndef ORVEX_UTIL_TEST_UTIL_H
#define ORVEX_UTIL_TEST_UTIL_H

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace orvex {

// Generous enough for a loaded machine under a sanitizer; a passing test
// never waits for it.
constexpr int64_t kTestWaitMs = 60000;

// Polls 'condition' until it holds or 'timeout_ms' have passed on the
// monotonic clock; returns its last value. Tests wait on conditions instead of
// sleeping for a guessed time, so they are fast when the machine is idle and
// still pass when it is loaded.
template <typename Condition>
bool WaitFor(Condition condition, int64_t timeout_ms = kTestWaitMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Runs 'fn'(i) for i from 0 to n - 1, each on its own thread, and waits for
// all of them.
template <typename Fn>
void RunOnThreads(int n, Fn fn) {
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) threads.emplace_back(fn, i);
  for (std::thread& t : threads) t.join();
}

}  // namespace orvex

#endif
