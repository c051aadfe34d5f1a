// Copyright (c) the Orvex developers.
//
// Mutexes and guards that the thread-safety analysis understands
// (common/thread-annotations.h). They cost what std::mutex and its guards
// cost. Members written GUARDED_BY one of these are checked by clang.

#ifndef ORVEX_COMMON_MUTEX_H
#define ORVEX_COMMON_MUTEX_H

#include <mutex>
#include <shared_mutex>

#include "common/thread-annotations.h"

// std::mutex has a trivial destructor here, so ThreadSanitizer never learns
// that a mutex died, and a later mutex at the same address (the next object
// on a reused stack frame) inherits its lock-order history: reports of
// deadlocks between objects that never coexisted. These types tell it.
#if defined(__SANITIZE_THREAD__)
#define ORVEX_TSAN_MUTEX 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ORVEX_TSAN_MUTEX 1
#endif
#endif
#ifdef ORVEX_TSAN_MUTEX
#include <sanitizer/tsan_interface.h>
#define ORVEX_MUTEX_DESTROYED(m) __tsan_mutex_destroy(m, 0)
#else
#define ORVEX_MUTEX_DESTROYED(m) static_cast<void>(m)
#endif

namespace orvex {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  ~Mutex() { ORVEX_MUTEX_DESTROYED(&mu_); }
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

  // For std::condition_variable, through UniqueLock::native().
  std::mutex& native() { return mu_; }

 private:
  std::mutex mu_;
};

class CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  ~SharedMutex() { ORVEX_MUTEX_DESTROYED(&mu_); }
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  void lock_shared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds 'mu' for its lifetime.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex* mu) ACQUIRE(mu) : mu_(mu) { mu_->lock(); }
  ~MutexLock() RELEASE() { mu_->unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex* const mu_;
};

// Holds 'mu' for its lifetime, and can wait on a std::condition_variable
// through native(): the wait lets go of the lock and has it again on return,
// which is all the analysis needs to know.
class SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(Mutex* mu) ACQUIRE(mu) : lock_(mu->native()) {}
  ~UniqueLock() RELEASE() {}
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;

  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

// Holds 'mu' exclusively for its lifetime.
class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex* mu) ACQUIRE(mu) : mu_(mu) { mu_->lock(); }
  ~WriterLock() RELEASE() { mu_->unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex* const mu_;
};

// Holds 'mu' shared for its lifetime.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex* mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_->lock_shared(); }
  ~ReaderLock() RELEASE() { mu_->unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex* const mu_;
};

}  // namespace orvex

#endif
