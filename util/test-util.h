// Copyright (c) the Orvex developers.
//
// Helpers for tests that wait for other threads.

#ifndef ORVEX_UTIL_TEST_UTIL_H
#define ORVEX_UTIL_TEST_UTIL_H

#include <chrono>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "util/thread.h"
#include "util/webserver.h"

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

// Creates the process's thread registry the first time it is called. Tests
// call it instead of InitThreading, so that a test binary can also check, in
// a fresh process, what happens without a registry.
inline void InitThreadingOnce() {
  static std::once_flag once;
  std::call_once(once, InitThreading);
}

// The "/threadz" page of 'mgr' (the process's registry by default) for
// 'args'.
inline std::string RenderThreadz(const Webserver::ArgumentMap& args,
                                 ThreadMgr* mgr = nullptr) {
  std::stringstream out;
  (mgr == nullptr ? thread_manager.get() : mgr)->ThreadPathHandler(args, &out);
  return out.str();
}

// The whole content of the file at 'path'; "" when it cannot be read.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace orvex

#endif
