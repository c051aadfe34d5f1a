// Copyright (c) the Orvex developers.
//
// String comparison, kept inline: it runs for every pair of strings a sort,
// a merge or a string predicate looks at.

#ifndef ORVEX_RUNTIME_STRING_VALUE_INLINE_H
#define ORVEX_RUNTIME_STRING_VALUE_INLINE_H

#include <algorithm>

#include <glog/logging.h>
#include <nmmintrin.h>

#include "runtime/string-value.h"
#include "util/cpu-info.h"

namespace orvex {

namespace string_value_internal {

// The byte loop: unsigned bytes, a zero byte an ordinary byte.
inline int CompareBytes(const char* s1, const char* s2, int len) {
  for (int i = 0; i < len; ++i) {
    uint8_t c1 = static_cast<uint8_t>(s1[i]);
    uint8_t c2 = static_cast<uint8_t>(s2[i]);
    if (c1 != c2) return c1 < c2 ? -1 : 1;
  }
  return 0;
}

// 16 bytes per instruction while at least 16 remain, then the byte loop.
// Only this function uses SSE4.2, so the program still runs without it.
__attribute__((target("sse4.2"))) inline int CompareSse42(const char* s1, const char* s2,
                                                           int len) {
  // Unsigned bytes, equal each, negative polarity, least significant index:
  // the index of the first differing byte, 16 when all are equal.
  constexpr int kMode = _SIDD_UBYTE_OPS | _SIDD_CMP_EQUAL_EACH | _SIDD_NEGATIVE_POLARITY |
                        _SIDD_LEAST_SIGNIFICANT;
  while (len >= 16) {
    __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s1));
    __m128i x2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s2));
    int i = _mm_cmpestri(x1, 16, x2, 16, kMode);
    if (i != 16) return static_cast<uint8_t>(s1[i]) - static_cast<uint8_t>(s2[i]);
    s1 += 16;
    s2 += 16;
    len -= 16;
  }
  return CompareBytes(s1, s2, len);
}

}  // namespace string_value_internal

// Compares the byte ranges s1 (n1 bytes) and s2 (n2 bytes) over their first
// 'len' bytes, which must be min(n1, n2): negative, zero or positive (only
// the sign means anything) by unsigned bytes, a proper prefix first. Both
// paths give the same order, so it does not depend on the processor.
inline int StringCompare(const char* s1, int n1, const char* s2, int n2, int len) {
  DCHECK_EQ(len, std::min(n1, n2));
  int result = CpuInfo::IsSupported(CpuInfo::SSE4_2)
                   ? string_value_internal::CompareSse42(s1, s2, len)
                   : string_value_internal::CompareBytes(s1, s2, len);
  return result != 0 ? result : n1 - n2;
}

inline int StringValue::Compare(const StringValue& other) const {
  int n = std::min(len, other.len);
  if (n > 0) return StringCompare(ptr, len, other.ptr, other.len, n);
  if (len == other.len) return 0;
  if (len == 0) return -1;
  DCHECK_EQ(other.len, 0);
  return 1;
}

inline bool StringValue::Eq(const StringValue& other) const {
  if (len != other.len) return false;
  return StringCompare(ptr, len, other.ptr, other.len, len) == 0;
}

}  // namespace orvex

#endif
