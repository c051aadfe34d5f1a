// Copyright (c) the Orvex developers.
//
// Integer alignment, logarithms, bit masks, population counts and byte
// swapping, called per value by the encoders, the I/O buffer classes and
// the value converters.

#ifndef ORVEX_UTIL_BIT_UTIL_H
#define ORVEX_UTIL_BIT_UTIL_H

#include <cstdint>
#include <cstring>

#include <glog/logging.h>

#include "util/cpu-info.h"

namespace orvex {

class BitUtil {
 public:
  // value / divisor, plus one when the division leaves a remainder.
  static inline int Ceil(int value, int divisor) {
    return value / divisor + (value % divisor != 0);
  }

  // 'value' rounded up to a multiple of 'factor'.
  static inline int RoundUp(int value, int factor) {
    return (value + (factor - 1)) / factor * factor;
  }

  // 'value' rounded down to a multiple of 'factor'.
  static inline int RoundDown(int value, int factor) {
    return (value / factor) * factor;
  }

  // The smallest r with 2^r >= x: the base-2 logarithm rounded up.
  static inline int Log2(uint64_t x) {
    CHECK_GT(x, 0);
    if (x == 1) return 0;
    return 64 - __builtin_clzll(x - 1);
  }

  // The lowest 'num_bits' bits of 'v'.
  static inline uint64_t TrailingBits(uint64_t v, int num_bits) {
    if (num_bits == 0) return 0;
    if (num_bits >= 64) return v;
    return v & ((1ULL << num_bits) - 1);
  }

  // Set bits counted without the population-count instruction.
  static inline int PopcountNoHw(uint64_t x) {
    int count = 0;
    for (; x != 0; ++count) x &= x - 1;
    return count;
  }

  // Set bits, with the population-count instruction when the processor has
  // it (chosen per call so that the code runs on any x86-64).
  static inline int Popcount(uint64_t x) {
    if (CpuInfo::IsSupported(CpuInfo::POPCNT)) return PopcountHw(x);
    return PopcountNoHw(x);
  }

  static inline int64_t ByteSwap(int64_t value) { return __builtin_bswap64(value); }
  static inline uint64_t ByteSwap(uint64_t value) { return __builtin_bswap64(value); }
  static inline int32_t ByteSwap(int32_t value) { return __builtin_bswap32(value); }
  static inline uint32_t ByteSwap(uint32_t value) { return __builtin_bswap32(value); }
  static inline int16_t ByteSwap(int16_t value) {
    return static_cast<int16_t>(__builtin_bswap16(static_cast<uint16_t>(value)));
  }

  // Writes the 'len' bytes at 'src' to 'dest' in reverse order. Lengths 1, 2,
  // 4 and 8 read the whole source first; other lengths must not overlap.
  static inline void ByteSwap(void* dest, const void* src, int len) {
    switch (len) {
      case 1:
        *static_cast<uint8_t*>(dest) = *static_cast<const uint8_t*>(src);
        return;
      case 2:
        Swap<int16_t>(dest, src);
        return;
      case 4:
        Swap<int32_t>(dest, src);
        return;
      case 8:
        Swap<int64_t>(dest, src);
        return;
      default:
        break;
    }
    uint8_t* d = static_cast<uint8_t*>(dest);
    const uint8_t* s = static_cast<const uint8_t*>(src);
    for (int i = 0; i < len; ++i) d[i] = s[len - i - 1];
  }

 private:
  __attribute__((target("popcnt"))) static int PopcountHw(uint64_t x) {
    return __builtin_popcountll(x);
  }

  template <typename T>
  static inline void Swap(void* dest, const void* src) {
    T v;
    memcpy(&v, src, sizeof(T));
    v = ByteSwap(v);
    memcpy(dest, &v, sizeof(T));
  }
};

}  // namespace orvex

#endif
