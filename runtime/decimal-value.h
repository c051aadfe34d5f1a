// Copyright (c) the Orvex developers.
//
// A DECIMAL(precision, scale) value: the unscaled two's-complement integer
// of 4, 8 or 16 bytes (123.45 of DECIMAL(5, 2) is 12345), exactly the bytes
// of its tuple slot. The value does not know its type; every operation that
// needs the scale or the precision takes the ColumnType.
//
// Overflow and division by zero are never fatal: operations report them
// through bool out-parameters that callers start at false and operations
// only ever set. Arithmetic does not choose result types: the planner has,
// and the caller converts both operands to the width of the result type.
// 4- and 8-byte results are sized by the planner so that they cannot
// overflow and make no overflow tests; 16-byte results overflow beyond 38
// digits.

#ifndef ORVEX_RUNTIME_DECIMAL_VALUE_H
#define ORVEX_RUNTIME_DECIMAL_VALUE_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <type_traits>

#include <glog/logging.h>

#include "runtime/types.h"
#include "util/decimal-util.h"
#include "util/hash-util.h"

namespace orvex {

// The magnitude in two's complement: the smallest value maps to itself.
// Only for 128-bit integers: an int or a double must not convert to one.
template <typename T, typename = typename std::enable_if<std::is_same<T, int128_t>::value>::type>
inline T abs(const T& x) {
  return x < 0 ? WrapNeg(x) : x;
}

inline int256_t ConvertToInt256(const int128_t& x) { return int256_t(x); }

// The 256-bit number as 128 bits. Sets 'overflow' when its magnitude
// exceeds 'max_value'; the value returned then means nothing.
inline int128_t ConvertToInt128(int256_t x, int128_t max_value, bool* overflow) {
  bool negative = x < 0;
  if (negative) x = -x;
  if (x > max_value) {
    *overflow = true;
    return 0;
  }
  int128_t result = static_cast<int128_t>(x);
  return negative ? -result : result;
}

template <typename T>
class DecimalValue {
 public:
  DecimalValue() : value_(0) {}
  DecimalValue(const T& s) : value_(s) {}  // NOLINT: a value is its unscaled integer
  DecimalValue& operator=(const T& s) {
    value_ = s;
    return *this;
  }

  const T& value() const { return value_; }
  T& value() { return value_; }

  // The decimal of an integer. Sets 'overflow' (and returns 0) when the
  // integer needs more than precision - scale digits.
  static DecimalValue FromInt(const ColumnType& t, int64_t d, bool* overflow) {
    T limit = DecimalUtil::GetScaleMultiplier<T>(t.precision - t.scale);
    if (UnsignedAbs(d) >= static_cast<uint128_t>(limit)) {
      *overflow = true;
      return DecimalValue();
    }
    return DecimalValue(DecimalUtil::MultiplyByScale(static_cast<T>(d), t.scale));
  }

  // The decimal of a double, truncated toward zero: 1.15 at scale 2 is 114,
  // because 1.15 * 100 is 114.99999999999999 in double. Sets 'overflow' (and
  // returns 0) when the integer part needs more than precision - scale
  // digits, and for NaN and the infinities.
  static DecimalValue FromDouble(const ColumnType& t, double d, bool* overflow) {
    T limit = DecimalUtil::GetScaleMultiplier<T>(t.precision - t.scale);
    // No limit reaches 2^127; beyond it the integer part would not convert.
    if (!(std::fabs(d) < 0x1p127)) {
      *overflow = true;
      return DecimalValue();
    }
    int128_t whole = static_cast<int128_t>(d);
    if (UnsignedAbs(whole) >= static_cast<uint128_t>(limit)) {
      *overflow = true;
      return DecimalValue();
    }
    return DecimalValue(static_cast<T>(d * DecimalUtil::GetScaleMultiplier<double>(t.scale)));
  }

  double ToDouble(const ColumnType& t) const {
    return static_cast<double>(value_) / DecimalUtil::GetScaleMultiplier<double>(t.scale);
  }

  // The integer part, with the value's sign.
  T whole_part(const ColumnType& t) const {
    return DecimalUtil::DivideByScale(value_, t.scale);
  }

  // The digits after the point as an integer, never negative.
  T fractional_part(const ColumnType& t) const {
    if (t.scale > DecimalUtil::MaxPowerOfTen<T>()) return static_cast<T>(UnsignedAbs(value_));
    return static_cast<T>(UnsignedAbs(value_) %
                          static_cast<uint128_t>(DecimalUtil::GetScaleMultiplier<T>(t.scale)));
  }

  // "123.45", "-0.05", "7": no exponent, no plus sign, every digit of the
  // scale written.
  std::string ToString(const ColumnType& t) const;
  // The same text into 'buffer', which holds at least MAX_TEXT_LEN bytes;
  // returns its length. The scale is at most 38 (the widest decimal's).
  static constexpr int MAX_TEXT_LEN = 48;
  int ToText(const ColumnType& t, char* buffer) const;

  // By the unscaled integers: both values must have the same scale.
  int Compare(const DecimalValue& other) const {
    return value_ < other.value_ ? -1 : (value_ > other.value_ ? 1 : 0);
  }
  bool operator==(const DecimalValue& other) const { return value_ == other.value_; }
  bool operator!=(const DecimalValue& other) const { return value_ != other.value_; }
  bool operator<(const DecimalValue& other) const { return value_ < other.value_; }
  bool operator>(const DecimalValue& other) const { return value_ > other.value_; }

  // By numeric value, across scales: 1.5 (15 at scale 1) equals 1.50 (150
  // at scale 2).
  int Compare(const ColumnType& this_type, const DecimalValue& other,
              const ColumnType& other_type) const;
  bool Eq(const ColumnType& this_type, const DecimalValue& other,
          const ColumnType& other_type) const {
    return Compare(this_type, other, other_type) == 0;
  }
  bool Ne(const ColumnType& this_type, const DecimalValue& other,
          const ColumnType& other_type) const {
    return Compare(this_type, other, other_type) != 0;
  }
  bool Lt(const ColumnType& this_type, const DecimalValue& other,
          const ColumnType& other_type) const {
    return Compare(this_type, other, other_type) < 0;
  }
  bool Le(const ColumnType& this_type, const DecimalValue& other,
          const ColumnType& other_type) const {
    return Compare(this_type, other, other_type) <= 0;
  }
  bool Gt(const ColumnType& this_type, const DecimalValue& other,
          const ColumnType& other_type) const {
    return Compare(this_type, other, other_type) > 0;
  }
  bool Ge(const ColumnType& this_type, const DecimalValue& other,
          const ColumnType& other_type) const {
    return Compare(this_type, other, other_type) >= 0;
  }

  // Brings both unscaled integers to the larger of the two scales in R.
  // Only a 128-bit R is tested for overflow: true means the aligned value
  // would pass 38 digits, and neither output is written. Narrower callers
  // choose an R in which the product fits.
  template <typename R>
  static bool AdjustToSameScale(const DecimalValue& x, const ColumnType& x_type,
                                const DecimalValue& y, const ColumnType& y_type, R* x_scaled,
                                R* y_scaled);

  DecimalValue Abs() const { return DecimalValue(value_ < 0 ? WrapNeg(value_) : value_); }
  DecimalValue operator-() const { return DecimalValue(WrapNeg(value_)); }
  bool is_negative() const { return value_ < 0; }

  // Over the unscaled integer's bytes only: the same number at two scales
  // hashes differently.
  uint32_t Hash(int seed) const {
    return HashUtil::Hash(&value_, sizeof(value_), static_cast<uint32_t>(seed));
  }

  // The result scale must be the larger of the two scales.
  DecimalValue Add(const ColumnType& this_type, const DecimalValue& other,
                   const ColumnType& other_type, int result_scale, bool* overflow) const;

  DecimalValue Subtract(const ColumnType& this_type, const DecimalValue& other,
                        const ColumnType& other_type, int result_scale, bool* overflow) const {
    return Add(this_type, -other, other_type, result_scale, overflow);
  }

  // The product scaled down to 'result_scale' by truncation; the result
  // scale may not exceed the sum of the operand scales. 16-byte values
  // overflow when the unscaled product passes 38 digits, even when the
  // scaled-down result would fit.
  DecimalValue Multiply(const ColumnType& this_type, const DecimalValue& other,
                        const ColumnType& other_type, int result_scale, bool* overflow) const;

  // The quotient truncated toward zero at 'result_scale', which may not be
  // below this value's scale. Division by zero sets 'is_nan' and gives 0.
  DecimalValue Divide(const ColumnType& this_type, const DecimalValue& other,
                      const ColumnType& other_type, int result_scale, bool* is_nan,
                      bool* overflow) const;

  // The remainder of truncated division at the larger of the two scales:
  // the sign of this value, a magnitude below the divisor's. Modulo zero
  // sets 'is_nan' and gives 0.
  DecimalValue Mod(const ColumnType& this_type, const DecimalValue& other,
                   const ColumnType& other_type, int result_scale, bool* is_nan,
                   bool* overflow) const;

  // To another type of the same width: digits beyond the target scale are
  // cut (1.239 to scale 2 is 1.23), and a result of more than the target's
  // precision sets 'overflow'.
  DecimalValue ScaleTo(const ColumnType& src_type, const ColumnType& dst_type,
                       bool* overflow) const;

 private:
  T value_;
};

typedef DecimalValue<int32_t> Decimal4Value;
typedef DecimalValue<int64_t> Decimal8Value;
typedef DecimalValue<int128_t> Decimal16Value;

template <typename T>
inline std::size_t hash_value(const DecimalValue<T>& v) {
  return v.Hash(0);
}

template <typename T>
inline std::ostream& operator<<(std::ostream& os, const DecimalValue<T>& d) {
  return os << d.value();
}

// ----------------------------------------------------------------------------
// Implementation.

namespace decimal_internal {

template <typename T>
inline std::string ToDigits(T v) {
  if constexpr (sizeof(T) == 16) {
    return Int128ToString(v);
  } else {
    return std::to_string(v);
  }
}

template <typename T>
inline int Sign3(const T& a, const T& b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

inline uint128_t MaxUnscaled() {
  return static_cast<uint128_t>(DecimalUtil::MAX_UNSCALED_DECIMAL);
}

}  // namespace decimal_internal

namespace decimal_internal {

// The decimal digits of 'v' in the bytes before 'end' (at most 39);
// returns where they start. 'U' is unsigned, of the decimal's own width, so
// that narrow values are not divided as 128-bit ones.
template <typename U>
inline char* PutDigitsBackwards(U v, char* end) {
  do {
    *--end = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  } while (v != 0);
  return end;
}

}  // namespace decimal_internal

template <typename T>
int DecimalValue<T>::ToText(const ColumnType& type, char* buffer) const {
  DCHECK(type.type == TYPE_DECIMAL);
  DCHECK_LE(type.scale, 38);
  T whole = whole_part(type);
  char* out = buffer;
  if (value_ < 0) *out++ = '-';
  char digits[40];
  char* end = digits + sizeof(digits);
  char* start = decimal_internal::PutDigitsBackwards(UnsignedAbs(whole), end);
  memcpy(out, start, end - start);
  out += end - start;
  if (type.scale > 0) {
    *out++ = '.';
    start = decimal_internal::PutDigitsBackwards(UnsignedAbs(fractional_part(type)), end);
    int n = static_cast<int>(end - start);
    if (n < type.scale) {
      memset(out, '0', type.scale - n);
      out += type.scale - n;
    }
    memcpy(out, start, n);
    out += n;
  }
  return static_cast<int>(out - buffer);
}

template <typename T>
std::string DecimalValue<T>::ToString(const ColumnType& type) const {
  CHECK(type.type == TYPE_DECIMAL);
  if (type.scale <= 38) {
    char buffer[MAX_TEXT_LEN];
    return std::string(buffer, ToText(type, buffer));
  }
  T whole = whole_part(type);
  std::string result;
  if (whole == 0 && value_ < 0) result += '-';
  result += decimal_internal::ToDigits(whole);
  if (type.scale > 0) {
    result += '.';
    std::string frac = decimal_internal::ToDigits(fractional_part(type));
    if (static_cast<int>(frac.size()) < type.scale) result.append(type.scale - frac.size(), '0');
    result += frac;
  }
  return result;
}

template <typename T>
template <typename R>
bool DecimalValue<T>::AdjustToSameScale(const DecimalValue& x, const ColumnType& x_type,
                                        const DecimalValue& y, const ColumnType& y_type,
                                        R* x_scaled, R* y_scaled) {
  int delta_scale = x_type.scale - y_type.scale;
  if (delta_scale == 0) {
    *x_scaled = x.value();
    *y_scaled = y.value();
    return false;
  }
  R to_scale = delta_scale > 0 ? static_cast<R>(y.value()) : static_cast<R>(x.value());
  int scale = delta_scale > 0 ? delta_scale : -delta_scale;
  R scaled;
  if constexpr (std::is_same<R, int128_t>::value) {
    if (to_scale != 0) {
      if (scale > 38) return true;
      R multiplier = DecimalUtil::GetScaleMultiplier<R>(scale);
      if (decimal_internal::MaxUnscaled() / static_cast<uint128_t>(multiplier) <
          UnsignedAbs(to_scale)) {
        return true;
      }
    }
    scaled = WrapMul(to_scale, DecimalUtil::GetScaleMultiplier<R>(std::min(scale, 38)));
  } else {
    scaled = DecimalUtil::MultiplyByScale(to_scale, scale);
  }
  if (delta_scale > 0) {
    *x_scaled = x.value();
    *y_scaled = scaled;
  } else {
    *x_scaled = scaled;
    *y_scaled = y.value();
  }
  return false;
}

template <typename T>
int DecimalValue<T>::Compare(const ColumnType& this_type, const DecimalValue& other,
                             const ColumnType& other_type) const {
  if constexpr (sizeof(T) == 4) {
    int64_t x, y;
    bool overflow = AdjustToSameScale(*this, this_type, other, other_type, &x, &y);
    CHECK(!overflow) << "Overflow cannot happen with Decimal4Value";
    return decimal_internal::Sign3(x, y);
  } else if constexpr (sizeof(T) == 8) {
    int128_t x, y;
    bool overflow = AdjustToSameScale(*this, this_type, other, other_type, &x, &y);
    CHECK(!overflow) << "Overflow cannot happen with Decimal8Value";
    return decimal_internal::Sign3(x, y);
  } else {
    // At most 10^38 * 10^38 in magnitude: 256 bits hold every alignment.
    int256_t x = ConvertToInt256(value_);
    int256_t y = ConvertToInt256(other.value_);
    int delta_scale = this_type.scale - other_type.scale;
    if (delta_scale > 0) {
      y = DecimalUtil::MultiplyByScale(y, delta_scale);
    } else if (delta_scale < 0) {
      x = DecimalUtil::MultiplyByScale(x, -delta_scale);
    }
    return decimal_internal::Sign3(x, y);
  }
}

template <typename T>
DecimalValue<T> DecimalValue<T>::Add(const ColumnType& this_type, const DecimalValue& other,
                                     const ColumnType& other_type, int result_scale,
                                     bool* overflow) const {
  CHECK(result_scale == std::max(this_type.scale, other_type.scale));
  if constexpr (sizeof(T) < 16) {
    T x = 0, y = 0;
    *overflow |= AdjustToSameScale(*this, this_type, other, other_type, &x, &y);
    CHECK(!*overflow) << "Cannot overflow unless result is Decimal16Value";
    return DecimalValue(WrapAdd(x, y));
  } else {
    int128_t x = 0, y = 0;
    if (AdjustToSameScale(*this, this_type, other, other_type, &x, &y)) {
      *overflow = true;
    } else if (!*overflow && (value_ < 0) == (other.value_ < 0)) {
      // Operands of different signs cannot overflow.
      uint128_t max = decimal_internal::MaxUnscaled();
      uint128_t abs_x = UnsignedAbs(x);
      if (abs_x > max || max - abs_x < UnsignedAbs(y)) *overflow = true;
    }
    return DecimalValue(WrapAdd(x, y));
  }
}

template <typename T>
DecimalValue<T> DecimalValue<T>::Multiply(const ColumnType& this_type,
                                          const DecimalValue& other,
                                          const ColumnType& other_type, int result_scale,
                                          bool* overflow) const {
  if (value_ == 0 || other.value_ == 0) return DecimalValue();
  if constexpr (sizeof(T) == 16) {
    // Tested on the full product, before it is scaled down.
    if (UnsignedAbs(value_) > decimal_internal::MaxUnscaled() / UnsignedAbs(other.value_)) {
      *overflow = true;
    }
  }
  T product = WrapMul(value_, other.value_);
  int delta_scale = this_type.scale + other_type.scale - result_scale;
  if (delta_scale != 0) {
    CHECK(delta_scale > 0);
    product = DecimalUtil::DivideByScale(product, delta_scale);
  }
  return DecimalValue(product);
}

template <typename T>
DecimalValue<T> DecimalValue<T>::Divide(const ColumnType& this_type, const DecimalValue& other,
                                        const ColumnType& other_type, int result_scale,
                                        bool* is_nan, bool* overflow) const {
  CHECK(result_scale >= this_type.scale);
  if (other.value_ == 0) {
    *is_nan = true;
    return DecimalValue();
  }
  // x * 10^k / y has the scale result_scale.
  int k = result_scale + other_type.scale - this_type.scale;
  if constexpr (sizeof(T) == 16) {
    int256_t x = ConvertToInt256(value_);
    if (k > 0 && x != 0) {
      // A dividend beyond 256 bits would wrap; its quotient is beyond 38
      // digits anyway, since the divisor has at most 128 bits.
      int256_t multiplier = DecimalUtil::GetScaleMultiplier<int256_t>(k);
      if (k > 76 ||
          (x < 0 ? -x : x) > std::numeric_limits<int256_t>::max() / multiplier) {
        *overflow = true;
        return DecimalValue();
      }
      x *= multiplier;
    }
    int256_t quotient = x / ConvertToInt256(other.value_);
    return DecimalValue(ConvertToInt128(quotient, DecimalUtil::MAX_UNSCALED_DECIMAL, overflow));
  } else {
    // The scaled dividend in 128 bits, so that a result type too narrow for
    // the quotient shows as overflow instead of a wrapped value.
    int128_t x = value_;
    if (k > 0 && x != 0) {
      if (k > 38 || UnsignedAbs(x) > static_cast<uint128_t>(
                                         std::numeric_limits<int128_t>::max() /
                                         DecimalUtil::GetScaleMultiplier<int128_t>(k))) {
        *overflow = true;
        return DecimalValue();
      }
      x *= DecimalUtil::GetScaleMultiplier<int128_t>(k);
    }
    int128_t quotient = x / static_cast<int128_t>(other.value_);
    if (quotient > std::numeric_limits<T>::max() || quotient < std::numeric_limits<T>::min()) {
      *overflow = true;
      return DecimalValue();
    }
    return DecimalValue(static_cast<T>(quotient));
  }
}

template <typename T>
DecimalValue<T> DecimalValue<T>::Mod(const ColumnType& this_type, const DecimalValue& other,
                                     const ColumnType& other_type, int result_scale,
                                     bool* is_nan, bool* overflow) const {
  CHECK(result_scale == std::max(this_type.scale, other_type.scale));
  if (other.value_ == 0) {
    *is_nan = true;
    return DecimalValue();
  }
  // 4- and 8-byte operands align in the wider comparison intermediate: the
  // planner sizes a remainder by its operands, not by their alignment, and
  // an alignment wrapped in the value's width could even reach a zero
  // divisor. The remainder is at most the operand that kept its scale, so
  // it fits the width again.
  typedef typename std::conditional<sizeof(T) == 4, int64_t, int128_t>::type R;
  R x = 0, y = 0;
  if (AdjustToSameScale(*this, this_type, other, other_type, &x, &y)) {
    *overflow = true;
    return DecimalValue();
  }
  // x % -1 is 0, and traps for the smallest x.
  if (y == -1) return DecimalValue();
  return DecimalValue(static_cast<T>(x % y));
}

template <typename T>
DecimalValue<T> DecimalValue<T>::ScaleTo(const ColumnType& src_type, const ColumnType& dst_type,
                                         bool* overflow) const {
  int delta_scale = src_type.scale - dst_type.scale;
  T result = value_;
  uint128_t limit = static_cast<uint128_t>(DecimalUtil::GetScaleMultiplier<T>(dst_type.precision));
  if (delta_scale > 0) {
    result = DecimalUtil::DivideByScale(result, delta_scale);
    if (UnsignedAbs(result) >= limit) *overflow = true;
  } else if (delta_scale == 0) {
    if (UnsignedAbs(result) >= limit) *overflow = true;
  } else {
    T multiplier = DecimalUtil::GetScaleMultiplier<T>(-delta_scale);
    if (-delta_scale > DecimalUtil::MaxPowerOfTen<T>()) {
      // Only 0 survives a power beyond the width.
      if (result != 0) *overflow = true;
    } else if (UnsignedAbs(result) >= limit / static_cast<uint128_t>(multiplier)) {
      *overflow = true;
    }
    result = WrapMul(result, multiplier);
  }
  return DecimalValue(result);
}

}  // namespace orvex

#endif
