// Copyright (c) the Orvex developers.

#include "gutil/hash/string-hash.h"

#include <cstring>

#include <glog/logging.h>

namespace {

inline void Mix32(uint32_t& a, uint32_t& b, uint32_t& c) {
  a -= b; a -= c; a ^= (c >> 13);
  b -= c; b -= a; b ^= (a << 8);
  c -= a; c -= b; c ^= (b >> 13);
  a -= b; a -= c; a ^= (c >> 12);
  b -= c; b -= a; b ^= (a << 16);
  c -= a; c -= b; c ^= (b >> 5);
  a -= b; a -= c; a ^= (c >> 3);
  b -= c; b -= a; b ^= (a << 10);
  c -= a; c -= b; c ^= (b >> 15);
}

inline void Mix64(uint64_t& a, uint64_t& b, uint64_t& c) {
  a -= b; a -= c; a ^= (c >> 43);
  b -= c; b -= a; b ^= (a << 9);
  c -= a; c -= b; c ^= (b >> 8);
  a -= b; a -= c; a ^= (c >> 38);
  b -= c; b -= a; b ^= (a << 23);
  c -= a; c -= b; c ^= (b >> 5);
  a -= b; a -= c; a ^= (c >> 35);
  b -= c; b -= a; b ^= (a << 49);
  c -= a; c -= b; c ^= (b >> 11);
  a -= b; a -= c; a ^= (c >> 12);
  b -= c; b -= a; b ^= (a << 18);
  c -= a; c -= b; c ^= (b >> 22);
}

// A complete 32-bit word whose bytes count as signed values: the
// little-endian word minus twice its high bits.
inline uint32_t Word32Signed(const char* p) {
  uint32_t w;
  memcpy(&w, p, sizeof(w));
  return w - 2 * (w & 0x80808080u);
}

inline uint64_t Word64(const char* p) {
  uint64_t w;
  memcpy(&w, p, sizeof(w));
  return w;
}

inline uint32_t Byte(const char* p, int i) {
  return static_cast<unsigned char>(p[i]);
}

// Adds the 0 to 11 bytes left after the blocks, in the order of the
// reference form. 'c' already holds the length.
inline void Tail32(const char* p, uint32_t n, uint32_t& a, uint32_t& b, uint32_t& c) {
  switch (n) {
    case 11: c += Byte(p, 10) << 24; [[fallthrough]];
    case 10: c += Byte(p, 9) << 16; [[fallthrough]];
    case 9: c += Byte(p, 8) << 8; [[fallthrough]];
    case 8: b += Word32Signed(p + 4); a += Word32Signed(p); break;
    case 7: b += Byte(p, 6) << 16; [[fallthrough]];
    case 6: b += Byte(p, 5) << 8; [[fallthrough]];
    case 5: b += Byte(p, 4); [[fallthrough]];
    case 4: a += Word32Signed(p); break;
    case 3: a += Byte(p, 2) << 16; [[fallthrough]];
    case 2: a += Byte(p, 1) << 8; [[fallthrough]];
    case 1: a += Byte(p, 0); break;
    case 0: break;
  }
}

}  // namespace

uint32_t Hash32StringWithSeedReferenceImplementation(const char* s, uint32_t len,
                                                     uint32_t seed) {
  uint32_t a = 0x9E3779B9u, b = 0x9E3779B9u, c = seed;
  uint32_t left = len;
  const char* p = s;
  while (left >= 12) {
    a += Word32Signed(p);
    b += Word32Signed(p + 4);
    c += Word32Signed(p + 8);
    Mix32(a, b, c);
    p += 12;
    left -= 12;
  }
  c += len;
  // Bytes 8..10 go to c above its lowest byte, which belongs to the length.
  if (left >= 11) c += Byte(p, 10) << 24;
  if (left >= 10) c += Byte(p, 9) << 16;
  if (left >= 9) c += Byte(p, 8) << 8;
  if (left >= 8) {
    b += Word32Signed(p + 4);
  } else {
    if (left >= 7) b += Byte(p, 6) << 16;
    if (left >= 6) b += Byte(p, 5) << 8;
    if (left >= 5) b += Byte(p, 4);
  }
  if (left >= 4) {
    a += Word32Signed(p);
  } else {
    if (left >= 3) a += Byte(p, 2) << 16;
    if (left >= 2) a += Byte(p, 1) << 8;
    if (left >= 1) a += Byte(p, 0);
  }
  Mix32(a, b, c);
  return c;
}

uint32_t Hash32StringWithSeed(const char* s, uint32_t len, uint32_t seed) {
  uint32_t a = 0x9E3779B9u, b = 0x9E3779B9u, c = seed;
  uint32_t keylen = len;

  // Short keys skip the block loop entirely.
  if (keylen < 16) {
    if (keylen >= 12) {
      a += Word32Signed(s);
      b += Word32Signed(s + 4);
      c += Word32Signed(s + 8);
      Mix32(a, b, c);
      s += 12;
      keylen -= 12;
    }
    c += len;
    Tail32(s, keylen, a, b, c);
    Mix32(a, b, c);
    return c;
  }

  // The first word of each block is read before the previous block is
  // mixed, which keeps the load off the mix's dependency chain.
  uint32_t next_a = Word32Signed(s);
  while (keylen >= 24) {
    a += next_a;
    b += Word32Signed(s + 4);
    c += Word32Signed(s + 8);
    next_a = Word32Signed(s + 12);
    Mix32(a, b, c);
    s += 12;
    keylen -= 12;
  }
  // 12 to 23 bytes left: one more block, then the tail.
  DCHECK(keylen >= 12 && keylen < 24);
  a += next_a;
  b += Word32Signed(s + 4);
  c += Word32Signed(s + 8);
  Mix32(a, b, c);
  s += 12;
  keylen -= 12;
  DCHECK_LT(keylen, 12u);
  c += len;
  Tail32(s, keylen, a, b, c);
  Mix32(a, b, c);
  return c;
}

uint64_t Hash64StringWithSeed(const char* s, uint32_t len, uint64_t seed) {
  uint64_t a = 0xE08C1D668B756F82ull, b = 0xE08C1D668B756F82ull, c = seed;
  uint32_t left = len;
  const char* p = s;
  while (left >= 24) {
    a += Word64(p);
    b += Word64(p + 8);
    c += Word64(p + 16);
    Mix64(a, b, c);
    p += 24;
    left -= 24;
  }
  c += len;
  auto byte = [p](int i) { return static_cast<uint64_t>(static_cast<unsigned char>(p[i])); };
  for (uint32_t i = 16; i < left; ++i) c += byte(i) << (8 * (i - 15));
  if (left >= 16) {
    b += Word64(p + 8);
  } else {
    for (uint32_t i = 8; i < left; ++i) b += byte(i) << (8 * (i - 8));
  }
  if (left >= 8) {
    a += Word64(p);
  } else {
    for (uint32_t i = 0; i < left; ++i) a += byte(i) << (8 * i);
  }
  Mix64(a, b, c);
  return c;
}
