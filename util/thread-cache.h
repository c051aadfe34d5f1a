// Copyright (c) the Orvex developers.
//
// Named threads that outlive their task: a thread whose task has ended waits
// a while for the next one, so a service that runs every request on a thread
// of its own (a fragment instance) pays for creating a thread only when none
// is free. Creating one (clone, stack, registration, the creator waiting for
// the new thread to be scheduled) costs far more than handing a task to a
// waiting thread.
//
//   ThreadCache cache("orvex-server", "exec-plan-fragment", 64, 1000);
//   RETURN_IF_ERROR(cache.Run([state] { state->Exec(); }));
//
// Every task runs at once on a thread of its own: the cache never queues a
// task behind another. A thread that finds 'max_idle' threads waiting, or
// that waited 'idle_ms' without a task, ends. The threads are registered
// (category, name) as any other Thread while they live, also while idle.

#ifndef ORVEX_UTIL_THREAD_CACHE_H
#define ORVEX_UTIL_THREAD_CACHE_H

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/mutex.h"
#include "common/status.h"

namespace orvex {

class ThreadCache {
 public:
  typedef std::function<void()> Task;

  ThreadCache(const std::string& category, const std::string& name, int max_idle,
              int64_t idle_ms);
  // Waits until every task has ended and every thread has left.
  ~ThreadCache();

  ThreadCache(const ThreadCache&) = delete;
  ThreadCache& operator=(const ThreadCache&) = delete;

  // Runs 'task' on a waiting thread, or on a new one. An error (no thread
  // could be made, or the cache is being destroyed) means 'task' never runs.
  // The task's copy is destroyed on its thread as soon as it returns, before
  // the thread waits for more.
  // With 'deferred_wake', a waiting thread that takes the task is not woken
  // here: '*deferred_wake' is set to what wakes it, for the caller to run
  // once it can spare the time (a wake costs microseconds); should it never
  // run, the thread starts the task at the end of its idle time anyway.
  // It stays empty when the task needs no wake (a new thread took it).
  Status Run(Task task, std::function<void()>* deferred_wake = nullptr);

  // Threads alive (running a task or waiting for one), and those waiting.
  int num_threads();
  int num_idle();

 private:
  // One per thread, shared with whoever hands it a task; 'task' is guarded
  // by lock_ (not annotated: the member is not the cache's).
  struct Worker {
    std::condition_variable wake_cv;
    Task task;
  };

  // Owns 'first'.
  void WorkerLoop(Task* first);

  const std::string category_;
  const std::string name_;
  const size_t max_idle_;
  const int64_t idle_ms_;

  Mutex lock_;
  // Waiting threads, the one that waited least last (its stack and caches
  // are the warmest).
  std::vector<std::shared_ptr<Worker>> idle_ GUARDED_BY(lock_);
  int num_threads_ GUARDED_BY(lock_) = 0;
  bool shutting_down_ GUARDED_BY(lock_) = false;
  // Signalled, with lock_, when the last thread leaves.
  std::condition_variable all_gone_cv_;
};

}  // namespace orvex

#endif
