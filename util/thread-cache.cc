// Copyright (c) the Orvex developers.

#include "util/thread-cache.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "util/thread.h"

namespace orvex {

ThreadCache::ThreadCache(const std::string& category, const std::string& name, int max_idle,
                         int64_t idle_ms)
  : category_(category),
    name_(name),
    max_idle_(static_cast<size_t>(std::max(0, max_idle))),
    idle_ms_(std::max<int64_t>(0, idle_ms)) {}

ThreadCache::~ThreadCache() {
  UniqueLock l(&lock_);
  shutting_down_ = true;
  for (const std::shared_ptr<Worker>& worker : idle_) worker->wake_cv.notify_one();
  all_gone_cv_.wait(l.native(), [this]() REQUIRES(lock_) {
    return num_threads_ == 0;
  });
}

Status ThreadCache::Run(Task task, std::function<void()>* deferred_wake) {
  if (deferred_wake != nullptr) *deferred_wake = nullptr;
  std::shared_ptr<Worker> worker;
  {
    MutexLock l(&lock_);
    if (shutting_down_) {
      return Status(StatusCode::INTERNAL_ERROR, "no thread for " + name_ + ": shutting down",
                    true);
    }
    if (!idle_.empty()) {
      worker = std::move(idle_.back());
      idle_.pop_back();
      worker->task = std::move(task);
    } else {
      ++num_threads_;
    }
  }
  if (worker != nullptr) {
    // Woken without the lock held, or it would wake only to wait for the
    // lock. The reference keeps the record alive should the thread have
    // found its task already (at its time-out) and ended.
    if (deferred_wake != nullptr) {
      *deferred_wake = [worker] { worker->wake_cv.notify_one(); };
    } else {
      worker->wake_cv.notify_one();
    }
    return Status::OK;
  }
  // Handed over by pointer: a bound copy would live (with all the task
  // holds) as long as the thread.
  Task* first = new Task(std::move(task));
  // The Thread object is not kept: the thread ends on its own, and the
  // destructor waits for it through num_threads_.
  std::unique_ptr<Thread> thread;
  Status status =
      Thread::Create(category_, name_, [this, first] { WorkerLoop(first); }, &thread);
  if (!status.ok()) {
    delete first;
    MutexLock l(&lock_);
    if (--num_threads_ == 0) all_gone_cv_.notify_all();
    return status;
  }
  return Status::OK;
}

void ThreadCache::WorkerLoop(Task* first) {
  Task task = std::move(*first);
  delete first;
  std::shared_ptr<Worker> me = std::make_shared<Worker>();
  Worker& self = *me;
  while (true) {
    task();
    // What the task holds (a fragment instance's record) goes now, not when
    // the next task comes.
    task = nullptr;
    UniqueLock l(&lock_);
    if (shutting_down_ || idle_.size() >= max_idle_) break;
    idle_.push_back(me);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(idle_ms_);
    self.wake_cv.wait_until(l.native(), deadline, [&]() REQUIRES(lock_) {
      return self.task != nullptr || shutting_down_;
    });
    if (self.task == nullptr) {
      // Timed out or shutting down: nobody may hand this thread a task now.
      auto it = std::find(idle_.begin(), idle_.end(), me);
      if (it != idle_.end()) idle_.erase(it);
      break;
    }
    task = std::move(self.task);
    self.task = nullptr;
  }
  MutexLock l(&lock_);
  if (--num_threads_ == 0) all_gone_cv_.notify_all();
}

int ThreadCache::num_threads() {
  MutexLock l(&lock_);
  return num_threads_;
}

int ThreadCache::num_idle() {
  MutexLock l(&lock_);
  return static_cast<int>(idle_.size());
}

}  // namespace orvex
