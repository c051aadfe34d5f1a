// Must pass the thread-safety check: the same member written under its
// lock, directly, through a function that requires it, and shared-read.
#include <condition_variable>

#include "common/mutex.h"

class Counter {
 public:
  void Increment() {
    orvex::MutexLock l(&lock_);
    IncrementLocked();
  }
  void WaitForPositive() {
    orvex::UniqueLock l(&lock_);
    cv_.wait(l.native(), [this]() REQUIRES(lock_) { return value_ > 0; });
    --value_;
  }

 private:
  void IncrementLocked() REQUIRES(lock_) { ++value_; }

  orvex::Mutex lock_;
  std::condition_variable cv_;
  int value_ GUARDED_BY(lock_) = 0;
};

class Table {
 public:
  int Get() {
    orvex::ReaderLock l(&lock_);
    return value_;
  }
  void Set(int v) {
    orvex::WriterLock l(&lock_);
    value_ = v;
  }

 private:
  orvex::SharedMutex lock_;
  int value_ GUARDED_BY(lock_) = 0;
};

void Use(Counter* c, Table* t) {
  c->Increment();
  c->WaitForPositive();
  t->Set(t->Get() + 1);
}
