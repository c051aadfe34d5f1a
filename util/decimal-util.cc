// Copyright (c) the Orvex developers.

#include "util/decimal-util.h"

#include <array>

namespace orvex {

// Nine digits at a time: one 128-bit division per group instead of one per
// digit. The leading group is unpadded, the others take nine digits.
static std::string MagnitudeDigits(uint128_t magnitude) {
  if (magnitude == 0) return "0";
  char buffer[40];
  char* end = buffer + sizeof(buffer);
  char* p = end;
  while (magnitude != 0) {
    uint32_t group = static_cast<uint32_t>(magnitude % 1000000000);
    magnitude /= 1000000000;
    for (int i = 0; i < 9 && (group != 0 || magnitude != 0); ++i) {
      *--p = static_cast<char>('0' + group % 10);
      group /= 10;
    }
  }
  return std::string(p, end - p);
}

std::string Int128ToString(int128_t value) {
  std::string digits = MagnitudeDigits(UnsignedAbs(value));
  return value < 0 ? "-" + digits : digits;
}

std::ostream& operator<<(std::ostream& os, const int128_t& value) {
  if (value < 0) os << '-';
  return os << MagnitudeDigits(UnsignedAbs(value));
}

namespace decimal_internal {

// Up to 10^76: the largest power a division of two 38-digit decimals scales
// its dividend by.
static constexpr int kMaxPower256 = 76;

int256_t Power256(int scale) {
  CHECK_GE(scale, 0);
  static const std::array<int256_t, kMaxPower256 + 1> powers = [] {
    std::array<int256_t, kMaxPower256 + 1> result;
    int256_t power = 1;
    for (int i = 0; i <= kMaxPower256; ++i) {
      result[i] = power;
      power *= 10;
    }
    return result;
  }();
  if (__builtin_expect(scale <= kMaxPower256, 1)) return powers[scale];
  // Callers keep within the table; anything beyond wraps like any other
  // 256-bit product.
  int256_t beyond = powers[kMaxPower256];
  for (int i = kMaxPower256; i < scale; ++i) beyond *= 10;
  return beyond;
}

}  // namespace decimal_internal

}  // namespace orvex
