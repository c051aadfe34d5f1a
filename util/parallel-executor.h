// Copyright (c) the Orvex developers.
//
// Runs one function over a list of work items, each on its own named
// thread, and keeps the first error.

#ifndef ORVEX_UTIL_PARALLEL_EXECUTOR_H
#define ORVEX_UTIL_PARALLEL_EXECUTOR_H

#include <functional>
#include <mutex>

#include "common/status.h"

namespace orvex {

class ParallelExecutor {
 public:
  typedef std::function<Status(void*)> Function;

  // Calls 'function' once for each of the first 'num_args' entries of
  // 'args', each call on its own thread ("parallel-executor" category,
  // named worker-thread(<i>)), and returns when every call has returned: OK
  // when all were, otherwise the first error recorded. All items run at
  // once, without a limit on the number of threads; 'function' must be safe
  // to run concurrently on different arguments.
  static Status Exec(const Function& function, void** args, int num_args);

 private:
  // The body of each thread: records the call's error unless one is already
  // recorded.
  static void Worker(const Function& function, void* arg, std::mutex* lock, Status* status);
};

}  // namespace orvex

#endif
