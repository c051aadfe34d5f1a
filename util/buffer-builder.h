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

  // Appending past the capacity is a fatal check; nothing is copied then.
  void Append(const void* buffer, int len) {
    CHECK_LE(size_ + len, capacity_);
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
