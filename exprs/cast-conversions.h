// Copyright (c) the Orvex developers.
//
// The value conversions behind the generated casts, kept apart from the
// compute functions so that every place that converts the same pair of
// types (the casts, compiled code, tests) follows one rule.
//
// Floating point to integer: C++ leaves the conversion of a NaN or of a
// value outside the target's range undefined (x86 happens to give the
// "integer indefinite" value, the smallest integer), so the range is tested
// first and such values get the smallest integer explicitly.

#ifndef ORVEX_EXPRS_CAST_CONVERSIONS_H
#define ORVEX_EXPRS_CAST_CONVERSIONS_H

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <type_traits>

#include "runtime/timestamp-value.h"

namespace orvex {
namespace cast_conversions {

// Truncated toward zero into 32 bits; NaN and values whose truncation does
// not fit give -2147483648.
inline int32_t FloatingToInt32(double v) {
  // (-2^31 - 1, 2^31): everything in it truncates into range. NaN fails
  // both comparisons.
  if (v > -2147483649.0 && v < 2147483648.0) return static_cast<int32_t>(v);
  return std::numeric_limits<int32_t>::min();
}

// Truncated toward zero into 64 bits; NaN and values outside the range give
// -9223372036854775808. -2^63 itself is exact in a double; the doubles
// below it are at least 2048 further away, so no value in between exists.
inline int64_t FloatingToInt64(double v) {
  if (v >= -9223372036854775808.0 && v < 9223372036854775808.0) {
    return static_cast<int64_t>(v);
  }
  return std::numeric_limits<int64_t>::min();
}

// Integer to integer: sign extension to a wider type, the low bits of the
// two's-complement value to a narrower one (300 as TINYINT is 44). The
// narrowing goes through the unsigned type, which wraps by definition.
template <typename To, typename From>
inline To Narrow(From v) {
  static_assert(std::is_integral<To>::value && std::is_integral<From>::value, "integers only");
  if (sizeof(To) >= sizeof(From)) return static_cast<To>(v);
  typedef typename std::make_unsigned<To>::type UTo;
  UTo bits = static_cast<UTo>(v);
  To result;
  static_assert(sizeof(result) == sizeof(bits), "same width");
  __builtin_memcpy(&result, &bits, sizeof(result));
  return result;
}

// DOUBLE to FLOAT, rounded to nearest; beyond the FLOAT range +-infinity.
// The plain conversion of a finite value beyond the range is undefined in
// C++, so it is spelled out: from FLT_MAX plus half its last place on (a
// tie rounds to the even neighbour, infinity) the result is infinite.
inline float DoubleToFloat(double v) {
  if (std::isfinite(v) && std::fabs(v) > static_cast<double>(std::numeric_limits<float>::max())) {
    float magnitude = std::fabs(v) >= 0x1.ffffffp127 ? std::numeric_limits<float>::infinity()
                                                     : std::numeric_limits<float>::max();
    return std::signbit(v) ? -magnitude : magnitude;
  }
  return static_cast<float>(v);
}

// FLOAT or DOUBLE to a fixed-width integer type: TINYINT, SMALLINT and INT
// go through the 32-bit step (so NaN is 0 as TINYINT or SMALLINT), BIGINT
// directly.
template <typename To>
inline To FloatingToInteger(double v) {
  if (std::is_same<To, int64_t>::value || std::is_same<To, long>::value) {
    return static_cast<To>(FloatingToInt64(v));
  }
  return Narrow<To>(FloatingToInt32(v));
}

// Text of a number, as the casts to STRING write it. Integers in decimal
// (TINYINT as a number, never as a character).
inline std::string IntegerToText(int64_t v) {
  char buffer[24];
  std::to_chars_result r = std::to_chars(buffer, buffer + sizeof(buffer), v);
  return std::string(buffer, r.ptr);
}

// printf's %g with 9 significant digits for FLOAT and 17 for DOUBLE: enough
// to read the same value back. Every NaN prints "nan", whatever its sign
// bit (0/0 gives a negative one on x86, which the C library prints "-nan").
inline std::string FloatingToText(double v, int precision) {
  if (std::isnan(v)) return "nan";
  char buffer[40];
  int n = snprintf(buffer, sizeof(buffer), "%.*g", precision, v);
  return std::string(buffer, static_cast<size_t>(n));
}
inline std::string FloatToText(float v) { return FloatingToText(v, 9); }
inline std::string DoubleToText(double v) { return FloatingToText(v, 17); }

// The seconds of a timestamp as the casts to numbers see them: a signed
// 32-bit count (so the count wraps after 2038-01-19 03:14:07), widened to 64
// bits; 0 for a timestamp without date and time of day.
inline int64_t TimestampSeconds32(const TimestampValue& ts) {
  return Narrow<int32_t>(static_cast<long>(ts));
}

// The instant as a DOUBLE (or FLOAT, 'T'): the whole seconds, counted as
// above, plus the fraction of the second. The seconds are those at or before
// the instant, so 1969-12-31 23:59:58.5 is -1.5.
template <typename T>
inline T TimestampToFloating(const TimestampValue& ts) {
  const boost::gregorian::date& date = ts.get_date();
  const boost::posix_time::time_duration& time = ts.get_time();
  if (date.is_special() || time.is_special()) return 0;
  // The value class's own count, truncated toward zero; 0 when the time of
  // day carries the date out of range.
  int64_t seconds = static_cast<long>(ts);
  int64_t time_nanos = time.get_rep().as_number();
  int64_t fraction = time_nanos % TimestampValue::NANOS_PER_SECOND;
  if (fraction < 0) fraction += TimestampValue::NANOS_PER_SECOND;
  if (seconds == 0 && static_cast<double>(ts) == 0) return 0;
  // Before the epoch truncation went up to the next whole second.
  if (fraction != 0 && static_cast<int64_t>(date.day_number()) <
                           static_cast<int64_t>(TimestampValue::UNIX_EPOCH_DAY_NUMBER)) {
    --seconds;
  }
  T whole = static_cast<T>(Narrow<int32_t>(seconds));
  return whole + static_cast<T>(static_cast<double>(fraction) * TimestampValue::FRACTIONAL);
}

}  // namespace cast_conversions
}  // namespace orvex

#endif
