// Copyright (c) the Orvex developers.
//
// A prepared substring search: Boyer-Moore-Horspool with a 64-bit bloom
// mask of the pattern's bytes instead of a skip table, so preparing costs
// one pass over the pattern and no memory, and the scan can jump a whole
// pattern length past a byte that cannot occur in the pattern. LIKE
// patterns with a constant substring, the string-position functions, the
// URL parser and the sync-marker search of sequence files use it.

#ifndef ORVEX_RUNTIME_STRING_SEARCH_H
#define ORVEX_RUNTIME_STRING_SEARCH_H

#include <cstdint>
#include <cstring>

#include "runtime/string-value.h"

namespace orvex {

class StringSearch {
 public:
  // No pattern: Search finds nothing.
  StringSearch() : pattern_(nullptr), mask_(0), skip_(0) {}

  // 'pattern' is not copied and must outlive the search.
  explicit StringSearch(const StringValue* pattern) : pattern_(pattern), mask_(0), skip_(0) {
    const int m = pattern_->len;
    if (m < 2) return;
    const int mlast = m - 1;
    skip_ = mlast - 1;
    for (int i = 0; i < mlast; ++i) {
      BloomAdd(pattern_->ptr[i]);
      if (pattern_->ptr[i] == pattern_->ptr[mlast]) skip_ = mlast - i - 1;
    }
    BloomAdd(pattern_->ptr[mlast]);
  }

  // The offset of the first occurrence of the pattern in 'str', or -1. An
  // empty pattern is never found.
  int Search(const StringValue* str) const {
    if (str == nullptr || pattern_ == nullptr || pattern_->len == 0) return -1;
    const char* s = str->ptr;
    const int n = str->len;
    const char* p = pattern_->ptr;
    const int m = pattern_->len;
    if (m == 1) {
      if (n <= 0) return -1;
      const void* found = memchr(s, p[0], n);
      return found == nullptr ? -1 : static_cast<int>(static_cast<const char*>(found) - s);
    }
    const int mlast = m - 1;
    const int w = n - m;
    for (int i = 0; i <= w; ++i) {
      if (s[i + mlast] == p[mlast]) {
        int j = 0;
        while (j < mlast && s[i + j] == p[j]) ++j;
        if (j == mlast) return i;
        // The byte after the window decides how far the pattern may move.
        if (i < w && !BloomQuery(s[i + m])) {
          i += m;
        } else {
          i += skip_;
        }
      } else if (i < w && !BloomQuery(s[i + m])) {
        i += m;
      }
    }
    return -1;
  }

  void BloomAdd(char c) { mask_ |= uint64_t{1} << (c & 63); }
  bool BloomQuery(char c) const { return (mask_ & (uint64_t{1} << (c & 63))) != 0; }

 private:
  const StringValue* pattern_;
  uint64_t mask_;
  int skip_;
};

}  // namespace orvex

#endif
