// Must not pass the thread-safety check: a guarded member written without
// its lock.
#include "common/mutex.h"

class Counter {
 public:
  void Increment() { ++value_; }

 private:
  orvex::Mutex lock_;
  int value_ GUARDED_BY(lock_) = 0;
};

void Use(Counter* c) { c->Increment(); }
