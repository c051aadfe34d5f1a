// Copyright (c) the Orvex developers.
//
// Owns heap objects of any type and deletes them all, in the order they were
// added, when the pool is destroyed.

#ifndef ORVEX_UTIL_OBJECT_POOL_H
#define ORVEX_UTIL_OBJECT_POOL_H

#include <vector>

#include "common/mutex.h"

namespace orvex {

// Objects are deleted first added, first deleted: an object whose destructor
// still uses another object of the same pool must be added before it.
class ObjectPool {
 public:
  ObjectPool() {}
  ObjectPool(const ObjectPool&) = delete;
  ObjectPool& operator=(const ObjectPool&) = delete;

  // The destructor takes no lock: the owner destroys the pool only when no
  // other thread can still use it.
  ~ObjectPool() {
    for (const Element& e : objects_) e.deleter(e.object);
  }

  // Takes ownership of 't' (which may be null) and returns it unchanged, so a
  // caller can write creation and hand-over as one expression:
  //   Foo* foo = pool->Add(new Foo(...));
  // Safe from several threads at once.
  template <class T>
  T* Add(T* t) {
    MutexLock l(&lock_);
    objects_.push_back(Element{t, &Delete<T>});
    return t;
  }

 private:
  // One owned object and the function that deletes it as its own type T:
  // through T's virtual destructor, where there is one, so the most derived
  // class is destroyed. Type-erased without a holder object of its own, so
  // Add allocates nothing beyond the array's growth.
  struct Element {
    void* object;
    void (*deleter)(void*);
  };

  template <class T>
  static void Delete(void* object) {
    delete static_cast<T*>(object);
  }

  Mutex lock_;
  std::vector<Element> objects_ GUARDED_BY(lock_);
};

}  // namespace orvex

#endif
