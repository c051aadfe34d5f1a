// Copyright (c) the Orvex developers.

#include "util/parallel-executor.h"

#include <condition_variable>
#include <memory>

#include <glog/logging.h>

#include "gutil/strings/substitute.h"
#include "util/thread-cache.h"
#include "util/thread.h"

namespace orvex {

Status ParallelExecutor::Exec(const Function& function, void** args, int num_args) {
  Status status;
  ThreadGroup worker_threads;
  std::mutex lock;
  bool threads_available = true;
  for (int i = 0; i < num_args; ++i) {
    void* arg = args[i];
    std::unique_ptr<Thread> thread;
    if (threads_available) {
      Status started = Thread::Create(
          "parallel-executor", strings::Substitute("worker-thread($0)", i),
          [&function, arg, &lock, &status] { Worker(function, arg, &lock, &status); },
          &thread);
      if (!started.ok()) {
        LOG(WARNING) << started.GetErrorMsg();
        threads_available = false;
      }
    }
    if (thread == nullptr) {
      // No thread to be had: the rest are called here, so every call is made.
      Worker(function, arg, &lock, &status);
      continue;
    }
    Status added = worker_threads.AddThread(thread.release());
    // The group has no cgroup, so adding cannot fail.
    CHECK(added.ok()) << added.GetErrorMsg();
  }
  worker_threads.JoinAll();
  return status;
}

Status ParallelExecutor::Exec(const Function& function, void** args, int num_args,
                              ThreadCache* threads) {
  if (num_args <= 0) return Status::OK;
  std::mutex lock;
  std::condition_variable all_done_cv;
  Status status;
  int remaining = num_args - 1;
  for (int i = 0; i < num_args - 1; ++i) {
    void* arg = args[i];
    Status started = threads->Run([&function, arg, &lock, &all_done_cv, &status, &remaining] {
      Worker(function, arg, &lock, &status);
      // Signalled under the lock: once the caller sees the count at 0 its
      // frame (lock and all) may go at any moment.
      std::lock_guard<std::mutex> l(lock);
      if (--remaining == 0) all_done_cv.notify_one();
    });
    if (!started.ok()) {
      Worker(function, arg, &lock, &status);
      std::lock_guard<std::mutex> l(lock);
      --remaining;
    }
  }
  Worker(function, args[num_args - 1], &lock, &status);
  std::unique_lock<std::mutex> l(lock);
  all_done_cv.wait(l, [&remaining] { return remaining == 0; });
  return status;
}

void ParallelExecutor::Worker(const Function& function, void* arg, std::mutex* lock,
                              Status* status) {
  Status local_status = function(arg);
  if (!local_status.ok()) {
    std::lock_guard<std::mutex> l(*lock);
    if (status->ok()) *status = local_status;
  }
}

}  // namespace orvex
