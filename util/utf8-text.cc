// Copyright (c) the Orvex developers.

#include "util/utf8-text.h"

namespace orvex {

namespace {

// How many bytes of the sequence at 'p' (at most 'n' bytes) are the start
// of a well-formed sequence, and whether they are a whole one. The ranges
// are the standard's table of well-formed byte sequences: the second byte
// of E0, ED, F0 and F4 is narrower than a continuation byte, which rules
// out overlongs, surrogates and code points above U+10FFFF at that byte.
struct Sequence {
  size_t length;  // at least 1
  bool whole;
};

inline bool InRange(unsigned char c, unsigned char lo, unsigned char hi) {
  return c >= lo && c <= hi;
}

inline Sequence Scan(const unsigned char* p, size_t n) {
  const unsigned char lead = p[0];
  if (lead < 0x80) return {1, true};
  size_t need;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (InRange(lead, 0xC2, 0xDF)) {
    need = 2;
  } else if (InRange(lead, 0xE0, 0xEF)) {
    need = 3;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (InRange(lead, 0xF0, 0xF4)) {
    need = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    // A continuation byte, C0, C1 or F5 to FF: no sequence starts here.
    return {1, false};
  }
  if (n < 2 || !InRange(p[1], lo, hi)) return {1, false};
  size_t i = 2;
  while (i < need) {
    if (i >= n || !InRange(p[i], 0x80, 0xBF)) return {i, false};
    ++i;
  }
  return {need, true};
}

}  // namespace

size_t Utf8ValidPrefix(const char* data, size_t len) {
  const auto* p = reinterpret_cast<const unsigned char*>(data);
  size_t i = 0;
  while (i < len) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    const Sequence s = Scan(p + i, len - i);
    if (!s.whole) return i;
    i += s.length;
  }
  return len;
}

void AppendUtf8Replacing(const char* data, size_t len, std::string* out) {
  const auto* p = reinterpret_cast<const unsigned char*>(data);
  out->reserve(out->size() + len);
  size_t i = 0;
  while (i < len) {
    // The well-formed run first, in one piece.
    const size_t valid = Utf8ValidPrefix(data + i, len - i);
    out->append(data + i, valid);
    i += valid;
    if (i == len) break;
    i += Scan(p + i, len - i).length;
    out->append(kUtf8Replacement, 3);
  }
}

}  // namespace orvex
