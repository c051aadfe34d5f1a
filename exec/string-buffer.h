// Copyright (c) the Orvex developers.
//
// A growable byte string whose memory comes from a MemPool: the streams'
// boundary buffer and the text scanner's partial fields and rows. Memory is
// never given back one buffer at a time; old buffers stay in the pool until
// the pool frees or hands on its memory, so bytes handed out before a Reset
// stay valid while the pool holds them.

#ifndef ORVEX_EXEC_STRING_BUFFER_H
#define ORVEX_EXEC_STRING_BUFFER_H

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>

#include "common/status.h"
#include "runtime/mem-pool.h"
#include "runtime/string-value.h"

namespace orvex {

class StringBuffer {
 public:
  // A buffer is one block of its pool: it never holds more than the largest
  // chunk (just below 2^31, a StringValue's 32-bit length).
  static constexpr int64_t MAX_LENGTH = MemPool::MAX_CHUNK_SIZE;

  // With 'str', starts out holding its bytes, adopting its memory (capacity
  // = its length); without, empty with no memory.
  explicit StringBuffer(MemPool* pool, const StringValue* str = nullptr)
    : pool_(pool), buffer_size_(0) {
    if (str != nullptr) {
      string_value_ = *str;
      buffer_size_ = str->len;
    }
  }

  // Adds 'len' bytes at the end. Grows to the larger of twice the capacity
  // and the new length. Fails, holding what it held, when the length would
  // pass MAX_LENGTH, or with MEM_LIMIT_EXCEEDED when the pool's memory
  // limit refuses the new block.
  Status Append(const char* str, int64_t len) {
    if (len <= 0) return Status::OK;
    int64_t new_len = static_cast<int64_t>(string_value_.len) + len;
    if (new_len > buffer_size_) {
      if (new_len > MAX_LENGTH) {
        return Status("Cannot grow a buffer of " + std::to_string(string_value_.len) +
                      " bytes by " + std::to_string(len) + " bytes: more than " +
                      std::to_string(MAX_LENGTH) + " bytes.");
      }
      int64_t new_size =
          std::min(MAX_LENGTH, std::max(2 * static_cast<int64_t>(buffer_size_), new_len));
      char* new_buffer = reinterpret_cast<char*>(pool_->TryAllocate(static_cast<int>(new_size)));
      if (new_buffer == nullptr) {
        return Status(StatusCode::MEM_LIMIT_EXCEEDED,
                      "Failed to allocate " + std::to_string(new_size) +
                          " bytes for a string buffer.");
      }
      if (string_value_.len > 0) memcpy(new_buffer, string_value_.ptr, string_value_.len);
      string_value_.ptr = new_buffer;
      buffer_size_ = static_cast<int>(new_size);
    }
    memcpy(string_value_.ptr + string_value_.len, str, len);
    string_value_.len = static_cast<int32_t>(new_len);
    return Status::OK;
  }
  Status Append(const uint8_t* str, int64_t len) {
    return Append(reinterpret_cast<const char*>(str), len);
  }

  // Length 0; the memory stays and later appends reuse it.
  void Clear() { string_value_.len = 0; }

  // Length and capacity 0: the next append takes new memory, so bytes
  // handed out before stay as they were.
  void Reset() {
    string_value_.ptr = nullptr;
    string_value_.len = 0;
    buffer_size_ = 0;
  }

  bool Empty() const { return string_value_.len == 0; }
  int Size() const { return string_value_.len; }
  int buffer_size() const { return buffer_size_; }
  const StringValue& str() const { return string_value_; }

 private:
  MemPool* pool_;
  StringValue string_value_;
  int buffer_size_;
};

}  // namespace orvex

#endif
