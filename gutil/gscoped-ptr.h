// Copyright (c) the Orvex developers.
//
// gscoped_array: the sole owner of an array from new[], released with
// delete[] on every way out of the scope that holds it. The string
// utilities keep their temporary buffers in one, so an early return can
// never leak a buffer. For single objects use std::unique_ptr.

#ifndef ORVEX_GUTIL_GSCOPED_PTR_H
#define ORVEX_GUTIL_GSCOPED_PTR_H

#include <cstddef>

#include <glog/logging.h>

template <class C>
class gscoped_array {
 public:
  typedef C element_type;

  explicit gscoped_array(C* p = nullptr) : array_(p) {}
  ~gscoped_array() { delete[] array_; }

  gscoped_array(const gscoped_array&) = delete;
  gscoped_array& operator=(const gscoped_array&) = delete;

  // Frees the current array, if any, and takes 'p'.
  void reset(C* p = nullptr) {
    if (p != array_) {
      delete[] array_;
      array_ = p;
    }
  }

  C& operator[](std::ptrdiff_t i) const {
    DCHECK(i >= 0);
    DCHECK(array_ != nullptr);
    return array_[i];
  }

  C* get() const { return array_; }

  // Gives up ownership without freeing; the caller now owns the array.
  C* release() {
    C* p = array_;
    array_ = nullptr;
    return p;
  }

  void swap(gscoped_array& other) {
    C* p = array_;
    array_ = other.array_;
    other.array_ = p;
  }

 private:
  C* array_;
};

#endif
