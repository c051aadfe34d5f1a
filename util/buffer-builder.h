// Copyright (c) the Orvex developers.
//
// Appends bytes into a caller's buffer of fixed capacity, as a writer does
// when it assembles a page.

#ifndef ORVEX_UTIL_BUFFER_BUILDER_H
#define ORVEX_UTIL_BUFFER_BUILDER_H

#include <cstdint>
#include <cstring>

#include <glog/logging.h>

namespace orvex {

class BufferBuilder {
 public:
  // 'buffer' is not owned and must hold 'capacity' bytes.
  BufferBuilder(uint8_t* buffer, int capacity)
    : buffer_(buffer), capacity_(capacity), size_(0) {}

  // Appending past the capacity (or a negative length) is a fatal check;
  // nothing is copied then.
  void Append(const void* buffer, int len) {
    // LOG(FATAL) rather than CHECK_LE: the compiler sees that the copy is
    // never reached past the end, which it cannot through CHECK_LE's message
    // helper and then reports an out-of-bounds copy.
    if (len < 0 || len > capacity_ - size_) {
      LOG(FATAL) << "Check failed: size_ + len <= capacity_ (" << size_ << " + " << len
                 << " vs. " << capacity_ << ")";
    }
    memcpy(buffer_ + size_, buffer, len);
    size_ += len;
  }

  // The bytes of 'v' as stored in memory.
  template <typename T>
  void Append(const T& v) {
    Append(&v, sizeof(T));
  }

  int capacity() const { return capacity_; }
  int size() const { return size_; }

 private:
  uint8_t* buffer_;
  int capacity_;
  int size_;
};

}  // namespace orvex

#endif
