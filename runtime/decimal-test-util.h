// Copyright (c) the Orvex developers.
//
// Random decimal operands for the tests of decimal values and arithmetic:
// types and values the planner could hand to each operation.

#ifndef ORVEX_RUNTIME_DECIMAL_TEST_UTIL_H
#define ORVEX_RUNTIME_DECIMAL_TEST_UTIL_H

#include <algorithm>
#include <random>

#include "runtime/decimal-value.h"

namespace orvex {
namespace decimal_test {

// 10^n for n up to 38.
inline int128_t Pow10(int n) { return DecimalUtil::GetScaleMultiplier<int128_t>(n); }
inline const int128_t kMax = Pow10(38) - 1;

inline ColumnType Dec(int precision, int scale) {
  return ColumnType::CreateDecimalType(precision, scale);
}

// A random value of up to 'precision' digits, both signs, with the edges
// of the range mixed in.
inline int128_t RandomUnscaled(std::mt19937_64* rng, int precision) {
  switch ((*rng)() % 8) {
    case 0: return Pow10(precision) - 1;
    case 1: return -(Pow10(precision) - 1);
    case 2: return 0;
    case 3: return (*rng)() & 1 ? 1 : -1;
    default: break;
  }
  int digits = 1 + (*rng)() % precision;
  uint128_t v = 0;
  for (int i = 0; i < digits; ++i) v = v * 10 + (*rng)() % 10;
  return (*rng)() & 1 ? -static_cast<int128_t>(v) : static_cast<int128_t>(v);
}

enum Op { ADD, SUBTRACT, MULTIPLY, DIVIDE, MOD };
inline const char* const kOpNames[] = {"+", "-", "*", "/", "%"};

template <typename V>
V Apply(Op op, const V& x, const ColumnType& t1, const V& y, const ColumnType& t2, int rs,
        bool* is_nan, bool* overflow) {
  switch (op) {
    case ADD: return x.Add(t1, y, t2, rs, overflow);
    case SUBTRACT: return x.Subtract(t1, y, t2, rs, overflow);
    case MULTIPLY: return x.Multiply(t1, y, t2, rs, overflow);
    case DIVIDE: return x.Divide(t1, y, t2, rs, is_nan, overflow);
    case MOD: return x.Mod(t1, y, t2, rs, is_nan, overflow);
  }
  return V();
}

struct Operands {
  int p1, s1, p2, s2, rs;
  int128_t x, y;
};

// Random types and operands for one operation in a width. For 4 and 8
// bytes the types are the ones the planner would give such a result, so
// that the result fits the width.
inline Operands RandomOperands(std::mt19937_64* rng, Op op, int bytes) {
  const int max_digits = bytes == 4 ? 9 : bytes == 8 ? 18 : 38;
  Operands o;
  auto pick_type = [&](int max_p, int* p, int* s) {
    *p = 1 + (*rng)() % max_p;
    *s = (*rng)() % (*p + 1);
  };
  for (;;) {
    pick_type(max_digits, &o.p1, &o.s1);
    pick_type(max_digits, &o.p2, &o.s2);
    if (bytes == 16) break;
    int result_precision;
    switch (op) {
      case ADD:
      case SUBTRACT:
        result_precision = std::max(o.p1 - o.s1, o.p2 - o.s2) + std::max(o.s1, o.s2) + 1;
        break;
      case MULTIPLY:
        result_precision = o.p1 + o.p2;
        break;
      default:
        result_precision = 0;  // checked by the division rules themselves
    }
    if (result_precision <= max_digits) break;
  }
  switch (op) {
    case ADD:
    case SUBTRACT:
    case MOD:
      o.rs = std::max(o.s1, o.s2);
      break;
    case MULTIPLY: {
      int low = std::max(0, o.s1 + o.s2 - max_digits);
      o.rs = low + (*rng)() % (o.s1 + o.s2 - low + 1);
      break;
    }
    case DIVIDE:
      o.rs = o.s1 + (*rng)() % (max_digits - o.s1 + 1);
      break;
  }
  o.x = RandomUnscaled(rng, o.p1);
  o.y = RandomUnscaled(rng, o.p2);
  if (bytes == 16 && (*rng)() % 16 == 0) o.x = (*rng)() & 1 ? kMax : -kMax;
  return o;
}

}  // namespace decimal_test
}  // namespace orvex

#endif
