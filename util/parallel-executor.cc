// Copyright (c) the Orvex developers.

#include "util/parallel-executor.h"

#include "gutil/strings/substitute.h"
#include "util/thread.h"

namespace orvex {

Status ParallelExecutor::Exec(const Function& function, void** args, int num_args) {
  Status status;
  ThreadGroup worker_threads;
  std::mutex lock;
  for (int i = 0; i < num_args; ++i) {
    Status added = worker_threads.AddThread(
        new Thread("parallel-executor", strings::Substitute("worker-thread($0)", i),
                   &ParallelExecutor::Worker, function, args[i], &lock, &status));
    // The group has no cgroup, so adding cannot fail.
    CHECK(added.ok()) << added.GetErrorMsg();
  }
  worker_threads.JoinAll();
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
