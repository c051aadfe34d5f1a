// Copyright (c) the Orvex developers.
//
// A fixed set of named worker threads that take items from a bounded queue
// and hand each one to a work function.

#ifndef ORVEX_UTIL_THREAD_POOL_H
#define ORVEX_UTIL_THREAD_POOL_H

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/mutex.h"
#include "gutil/strings/substitute.h"
#include "util/blocking-queue.h"
#include "util/thread.h"

namespace orvex {

template <typename T>
class ThreadPool {
 public:
  // Called with the worker's index (from 0) and one item. Its results and
  // failures are its own business.
  typedef std::function<void(int, const T&)> WorkFunction;

  // Starts 'num_threads' workers in category 'group', named 'thread_prefix'
  // followed by "(<i>:<n>)" with i counted from 1 (so hdfs-worker(1:16) is
  // the first of 16). Returns when every worker is registered. When a worker
  // cannot be started, the workers already started are stopped and joined,
  // the pool is shut down (Offer is false) and start_status() says why.
  ThreadPool(const std::string& group, const std::string& thread_prefix, uint32_t num_threads,
             uint32_t queue_size, const WorkFunction& work_function)
    : work_function_(work_function), work_queue_(queue_size), shutdown_(false) {
    for (uint32_t i = 0; i < num_threads; ++i) {
      std::string name = strings::Substitute("$0($1:$2)", thread_prefix, i + 1, num_threads);
      const int index = static_cast<int>(i);
      std::unique_ptr<Thread> thread;
      start_status_ = Thread::Create(group, name, [this, index] { WorkerThread(index); }, &thread);
      if (!start_status_.ok()) {
        Shutdown();
        Join();
        return;
      }
      Status status = threads_.AddThread(thread.release());
      // A pool's group has no cgroup, so adding cannot fail.
      CHECK(status.ok()) << status.GetErrorMsg();
    }
  }

  // OK when every worker started; otherwise the first start that failed.
  const Status& start_status() const { return start_status_; }

  // Stops the workers after their current items and waits for them.
  ~ThreadPool() {
    Shutdown();
    Join();
  }

  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues 'work', waiting while the queue is full. False when the pool is
  // shut down: the item was not queued and will not run.
  bool Offer(const T& work) { return work_queue_.BlockingPut(work); }

  // Stops the workers after their current items; queued items do not run.
  void Shutdown() {
    {
      MutexLock l(&lock_);
      shutdown_ = true;
      // A DrainAndShutdown waiting for the queue to empty would wait forever
      // now that no worker takes items.
      empty_cv_.notify_all();
    }
    work_queue_.Shutdown();
  }

  // Waits until every worker has ended.
  void Join() { threads_.JoinAll(); }

  // Waits until every queued item has run, then shuts down and joins. When
  // the pool is shut down meanwhile (or already was), the items still queued
  // never run and the wait ends at once.
  void DrainAndShutdown() {
    {
      UniqueLock l(&lock_);
      while (work_queue_.GetSize() != 0 && !shutdown_) empty_cv_.wait(l.native());
    }
    Shutdown();
    Join();
  }

  uint32_t GetQueueSize() const { return work_queue_.GetSize(); }

  bool IsShutdown() {
    MutexLock l(&lock_);
    return shutdown_;
  }

 private:
  void WorkerThread(int thread_id) {
    while (!IsShutdown()) {
      T work;
      if (work_queue_.BlockingGet(&work)) work_function_(thread_id, work);
      if (work_queue_.GetSize() == 0) {
        // Signalled only after the item has run, so DrainAndShutdown's Join
        // covers whatever is still in progress.
        MutexLock l(&lock_);
        empty_cv_.notify_all();
      }
    }
  }

  const WorkFunction work_function_;
  BlockingQueue<T> work_queue_;
  ThreadGroup threads_;
  Mutex lock_;
  bool shutdown_ GUARDED_BY(lock_);
  std::condition_variable empty_cv_;
  // Set by the constructor only.
  Status start_status_;
};

}  // namespace orvex

#endif
