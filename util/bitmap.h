// Copyright (c) the Orvex developers.
//
// A fixed-size bit array. Hash joins build one from their build-side hash
// values and scans test it to drop rows early: indexes are reduced modulo
// the size, so a set value always tests present (false positives possible).

#ifndef ORVEX_UTIL_BITMAP_H
#define ORVEX_UTIL_BITMAP_H

#include <cstdint>
#include <vector>

#include <glog/logging.h>

#include "util/bit-util.h"

namespace orvex {

class Bitmap {
 public:
  // All bits clear. At most 2^31 - 64 bits.
  explicit Bitmap(int64_t num_bits)
    : buffer_(BitUtil::RoundUp(CheckedSize(num_bits), 64) / 64, 0), size_(num_bits) {}

  int64_t size() const { return size_; }

  // Every bit of every word becomes 'b'.
  void SetAllBits(bool b) {
    uint64_t word = b ? ~0ULL : 0;
    for (uint64_t& w : buffer_) w = word;
  }

  // Keeps only the bits that are also set in 'src', of the same size.
  void And(const Bitmap* src) {
    CHECK_EQ(size(), src->size());
    for (size_t i = 0; i < buffer_.size(); ++i) buffer_[i] &= src->buffer_[i];
  }

  // With 'mod' the index is first reduced modulo the size; without, it must
  // lie below the size already.
  template <bool mod>
  void Set(int64_t bit_index, bool v) {
    if (mod) bit_index %= size_;
    // Unsigned, so that a negative index fails the check too.
    uint64_t word_index = static_cast<uint64_t>(bit_index) >> 6;
    CHECK_LT(word_index, buffer_.size());
    uint64_t mask = 1ULL << (bit_index & 63);
    if (v) {
      buffer_[word_index] |= mask;
    } else {
      buffer_[word_index] &= ~mask;
    }
  }

  template <bool mod>
  bool Get(int64_t bit_index) const {
    if (mod) bit_index %= size_;
    uint64_t word_index = static_cast<uint64_t>(bit_index) >> 6;
    CHECK_LT(word_index, buffer_.size());
    return (buffer_[word_index] >> (bit_index & 63)) & 1;
  }

 private:
  // The word count is computed in int arithmetic.
  static int CheckedSize(int64_t num_bits) {
    CHECK_GE(num_bits, 0);
    CHECK_LE(num_bits, (1LL << 31) - 64);
    return static_cast<int>(num_bits);
  }

  std::vector<uint64_t> buffer_;
  int64_t size_;
};

}  // namespace orvex

#endif
