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

class ThreadCache;

class ParallelExecutor {
 public:
  typedef std::function<Status(void*)> Function;

  // Calls 'function' once for each of the first 'num_args' entries of
  // 'args', each call on its own thread ("parallel-executor" category,
  // named worker-thread(<i>)), and returns when every call has returned: OK
  // when all were, otherwise the first error recorded. All items run at
  // once, without a limit on the number of threads; 'function' must be safe
  // to run concurrently on different arguments. Once the system refuses a
  // thread, the remaining calls are made on the calling thread.
  static Status Exec(const Function& function, void** args, int num_args);

  // The same, with the calls on threads of 'threads' (which the caller keeps
  // for the next time) and the last call on the calling thread: a caller that
  // starts small batches often pays neither for making and ending threads
  // nor for waking one of them for a call it can make itself. A call for
  // which no thread can be had runs on the calling thread too, so every call
  // is made.
  static Status Exec(const Function& function, void** args, int num_args,
                     ThreadCache* threads);

 private:
  // The body of each thread: records the call's error unless one is already
  // recorded.
  static void Worker(const Function& function, void* arg, std::mutex* lock, Status* status);
};

}  // namespace orvex

#endif
