// Copyright (c) the Orvex developers.

#include "gutil/strings/memutil.h"

#include <cstdlib>
#include <cstring>

namespace {

// Implements searches, comparisons and copying over byte ranges where the length argument, not a
// NUL, ends the range. Bytes are compared as unsigned values, so results do not depend on whether
// char is signed. The set functions share one membership test that excludes NUL. memmatch and
// int_memmatch find the same first occurrence in two ways: one jumps between candidates with
// memchr and confirms with memcmp, the other scans and backs up by itself.
inline unsigned char Lower(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

inline bool InSet(unsigned char c, const char* set) {
  // strchr would also find the terminating NUL.
  return c != '\0' && strchr(set, c) != nullptr;
}

}  // namespace

int memcasecmp(const char* s1, const char* s2, size_t len) {
  const unsigned char* a = reinterpret_cast<const unsigned char*>(s1);
  const unsigned char* b = reinterpret_cast<const unsigned char*>(s2);
  for (size_t i = 0; i < len; ++i) {
    int diff = static_cast<int>(Lower(a[i])) - static_cast<int>(Lower(b[i]));
    if (diff != 0) return diff;
  }
  return 0;
}

char* memdup(const char* s, size_t len) {
  // malloc(0) may return null, which a caller would take for a failed allocation, so an empty
  // range still asks for one byte.
  char* copy = static_cast<char*>(malloc(len == 0 ? 1 : len));
  if (copy == nullptr) return nullptr;
  if (len > 0) memcpy(copy, s, len);
  return copy;
}

char* memrchr(const char* s, int c, size_t len) {
  const unsigned char target = static_cast<unsigned char>(c);
  // Keeping i one past the byte examined lets the unsigned counter stop at 0 without wrapping.
  for (size_t i = len; i > 0; --i) {
    if (static_cast<unsigned char>(s[i - 1]) == target) return const_cast<char*>(s + i - 1);
  }
  return nullptr;
}

size_t memspn(const char* s, size_t len, const char* set) {
  size_t i = 0;
  while (i < len && InSet(static_cast<unsigned char>(s[i]), set)) ++i;
  return i;
}

size_t memcspn(const char* s, size_t len, const char* set) {
  size_t i = 0;
  while (i < len && !InSet(static_cast<unsigned char>(s[i]), set)) ++i;
  return i;
}

char* mempbrk(const char* s, size_t len, const char* set) {
  for (size_t i = 0; i < len; ++i) {
    if (InSet(static_cast<unsigned char>(s[i]), set)) return const_cast<char*>(s + i);
  }
  return nullptr;
}

const char* memmatch(const char* text, size_t text_len, const char* pattern,
                     size_t pattern_len) {
  if (pattern_len == 0) return text;
  // Has to come before last is computed, since text_len - pattern_len would wrap for a longer
  // pattern.
  if (pattern_len > text_len) return nullptr;
  const char* pos = text;
  // The last position at which the whole pattern still fits.
  const char* last = text + (text_len - pattern_len);
  while (pos <= last) {
    const char* hit = static_cast<const char*>(
        memchr(pos, static_cast<unsigned char>(pattern[0]), last - pos + 1));
    if (hit == nullptr) return nullptr;
    if (memcmp(hit, pattern, pattern_len) == 0) return hit;
    pos = hit + 1;
  }
  return nullptr;
}

template <bool case_sensitive>
const char* int_memmatch(const char* text, size_t text_len, const char* pattern,
                         size_t pattern_len) {
  if (pattern_len == 0) return text;
  const unsigned char* t = reinterpret_cast<const unsigned char*>(text);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(pattern);
  size_t matched = 0;
  for (size_t i = 0; i < text_len; ++i) {
    unsigned char tc = case_sensitive ? t[i] : Lower(t[i]);
    unsigned char pc = case_sensitive ? p[matched] : Lower(p[matched]);
    if (tc == pc) {
      if (++matched == pattern_len) return text + i + 1 - pattern_len;
    } else if (matched > 0) {
      // Step back to one byte after where the partial match began.
      i -= matched;
      // For "aab" in "aaab" the mismatch at i = 2 sets i to 0, and the loop's increment resumes at
      // 1.
      matched = 0;
    }
  }
  return nullptr;
}

// The template body is in this file, so these instantiations let other files link to both
// versions.
template const char* int_memmatch<true>(const char*, size_t, const char*, size_t);
template const char* int_memmatch<false>(const char*, size_t, const char*, size_t);
