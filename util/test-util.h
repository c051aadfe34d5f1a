// Copyright (c) the Orvex developers.
//
// Helpers for tests that wait for other threads.

#ifndef ORVEX_UTIL_TEST_UTIL_H
#define ORVEX_UTIL_TEST_UTIL_H

#include <dirent.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/status.h"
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

// The "Threads:" count of /proc/<pid>/status ("self" for this process); 0
// when it cannot be read.
inline int64_t CountThreads(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, 8, "Threads:") == 0) return std::strtoll(line.c_str() + 8, nullptr, 10);
  }
  return 0;
}

// Lets this process start at most about 'more' threads beyond those it has,
// through the per-user thread limit (RLIMIT_NPROC), so a test can see what a
// machine out of threads does. The kernel does not hold root to that limit:
// as root the process first becomes a user id no other process has. For a
// child process that ends after the test (a death test), never the test
// binary itself. Returns "" or why the limit could not be set.
inline std::string LimitThreadsForTest(int more) {
  int64_t tasks = 0;
  if (geteuid() == 0) {
    const uid_t uid = static_cast<uid_t>(2000000000 + getpid() % 100000);
    if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) {
      return std::string("could not become a user of its own: ") + std::strerror(errno);
    }
    tasks = CountThreads("self");
  } else {
    // Every thread of every process of this user counts.
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return "no /proc";
    while (dirent* entry = readdir(proc)) {
      struct stat st;
      const std::string pid = entry->d_name;
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      if (stat(("/proc/" + pid).c_str(), &st) == 0 && st.st_uid == getuid()) {
        tasks += CountThreads(pid);
      }
    }
    closedir(proc);
  }
  if (tasks <= 0) return "could not count threads";
  const rlimit limit = {static_cast<rlim_t>(tasks + more), static_cast<rlim_t>(tasks + more)};
  if (setrlimit(RLIMIT_NPROC, &limit) != 0) {
    return std::string("setrlimit: ") + std::strerror(errno);
  }
  return "";
}

// For a death test's child: limits its threads (LimitThreadsForTest) and
// starts threads that sleep until '*stop' is set until the system refuses
// one, so that the next start is refused too. Returns the threads it
// started; exits 1 with the reason when no limit could be set or 64 threads
// started without a refusal.
inline std::vector<std::unique_ptr<Thread>> ExhaustThreadsForTest(const std::atomic<bool>* stop) {
  const std::string limited = LimitThreadsForTest(2);
  if (!limited.empty()) {
    std::cerr << limited << std::endl;
    _exit(1);
  }
  std::vector<std::unique_ptr<Thread>> held;
  for (int i = 0; i < 64; ++i) {
    std::unique_ptr<Thread> thread;
    Status refusal = Thread::Create("limit", "held",
                                    [stop] {
                                      while (!stop->load()) {
                                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                      }
                                    },
                                    &thread);
    if (!refusal.ok()) return held;
    held.push_back(std::move(thread));
  }
  std::cerr << "64 threads started under the limit" << std::endl;
  _exit(1);
}

}  // namespace orvex

#endif
