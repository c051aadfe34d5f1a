// Copyright (c) the Orvex developers.
//
// Utilities of decimal values: the largest 38-digit value, powers of ten in
// every width the decimal code computes in, and the fixed-length big-endian
// byte form of Parquet files and decimal literals.

#ifndef ORVEX_UTIL_DECIMAL_UTIL_H
#define ORVEX_UTIL_DECIMAL_UTIL_H

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <type_traits>

#include <boost/multiprecision/cpp_int.hpp>
#include <glog/logging.h>

#include "common/status.h"
#include "gutil/strings/substitute.h"
#include "runtime/types.h"

namespace orvex {

typedef __int128 int128_t;
typedef unsigned __int128 uint128_t;
// Signed, 256 bits of magnitude; arithmetic beyond them wraps.
typedef boost::multiprecision::int256_t int256_t;

// std::make_unsigned, also for the 128-bit integer (which strict C++ does
// not count as an integral type).
template <typename T>
struct MakeUnsigned {
  typedef typename std::make_unsigned<T>::type type;
};
template <>
struct MakeUnsigned<int128_t> {
  typedef uint128_t type;
};

// The magnitude of a two's-complement integer as its unsigned type: exact
// for the smallest value too, where negating the signed value would overflow.
template <typename T>
inline typename MakeUnsigned<T>::type UnsignedAbs(T v) {
  typedef typename MakeUnsigned<T>::type U;
  return v < 0 ? static_cast<U>(0) - static_cast<U>(v) : static_cast<U>(v);
}

// Two's-complement wrap-around: what the machine instruction gives, without
// the undefined behaviour of a signed overflow in C++.
template <typename T>
inline T WrapAdd(T a, T b) {
  typedef typename MakeUnsigned<T>::type U;
  return static_cast<T>(static_cast<U>(a) + static_cast<U>(b));
}
template <typename T>
inline T WrapMul(T a, T b) {
  typedef typename MakeUnsigned<T>::type U;
  return static_cast<T>(static_cast<U>(a) * static_cast<U>(b));
}
template <typename T>
inline T WrapNeg(T a) {
  typedef typename MakeUnsigned<T>::type U;
  return static_cast<T>(static_cast<U>(0) - static_cast<U>(a));
}

// The decimal digits of a 128-bit integer, with a '-' for negative values.
std::string Int128ToString(int128_t value);

// Writes '-' for a negative value, then the digits as one string, so a
// field width set on the stream applies to the digits.
std::ostream& operator<<(std::ostream& os, const int128_t& value);

namespace decimal_internal {
// 'digits' nines as a 128-bit integer: there are no 128-bit literals.
constexpr int128_t AllNines128(int digits) {
  int128_t value = 0;
  for (int i = 0; i < digits; ++i) value = value * 10 + 9;
  return value;
}

// The bytes of 'value' most significant first, into 'out' (sizeof(Int)
// bytes).
template <typename Int>
inline void StoreBigEndian(Int value, uint8_t* out) {
  if constexpr (sizeof(Int) == 4) {
    const uint32_t x = __builtin_bswap32(static_cast<uint32_t>(value));
    memcpy(out, &x, 4);
  } else if constexpr (sizeof(Int) == 8) {
    const uint64_t x = __builtin_bswap64(static_cast<uint64_t>(value));
    memcpy(out, &x, 8);
  } else {
    static_assert(sizeof(Int) == 16, "a decimal takes 4, 8 or 16 bytes");
    const uint128_t u = static_cast<uint128_t>(value);
    const uint64_t high = __builtin_bswap64(static_cast<uint64_t>(u >> 64));
    const uint64_t low = __builtin_bswap64(static_cast<uint64_t>(u));
    memcpy(out, &high, 8);
    memcpy(out + 8, &low, 8);
  }
}
}  // namespace decimal_internal

class DecimalUtil {
 public:
  // 10^38 - 1, the largest unscaled value of 38 digits, against which the
  // 16-byte arithmetic tests overflow. A constant of the program, so no
  // test, benchmark or tool can run decimal arithmetic before it is set.
  static constexpr int128_t MAX_UNSCALED_DECIMAL = decimal_internal::AllNines128(38);

  // Kept for the start-up, which calls it before any decimal operation:
  // the limit is a constant, so there is nothing left to set.
  static void InitMaxUnscaledDecimal() {}

  // The largest power of ten that T holds: 9, 18 and 38 for the three
  // widths of a decimal value.
  template <typename T>
  static constexpr int MaxPowerOfTen() {
    return sizeof(T) == 4 ? 9 : sizeof(T) == 8 ? 18 : 38;
  }

  // 10^scale in T (int32_t, int64_t, int128_t, int256_t or double), as ten
  // multiplied 'scale' times in T: beyond T's range the integer powers wrap.
  // The double powers are the ones both directions of a decimal-double
  // conversion use.
  template <typename T>
  static T GetScaleMultiplier(int scale);

  // value * 10^scale in the value's width.
  template <typename T>
  static T MultiplyByScale(const T& value, const ColumnType& t) {
    CHECK(t.type == TYPE_DECIMAL);
    return MultiplyByScale(value, t.scale);
  }
  template <typename T>
  static T MultiplyByScale(const T& value, int scale) {
    if constexpr (std::is_same<T, int256_t>::value) {
      return value * GetScaleMultiplier<int256_t>(scale);
    } else {
      return WrapMul(value, GetScaleMultiplier<T>(scale));
    }
  }

  // value / 10^scale, truncated toward zero. A power beyond T's range is
  // larger than any value of T, so the quotient is 0.
  template <typename T>
  static T DivideByScale(T value, int scale) {
    if (scale > MaxPowerOfTen<T>()) return 0;
    return value / GetScaleMultiplier<T>(scale);
  }

  // The fixed-length byte form: a big-endian two's-complement integer of
  // exactly 'fixed_len_size' bytes (1 to the width of the value). 'V' is a
  // DecimalValue. The writer chooses the size from the column's precision,
  // so a value whose omitted high bytes are not its sign extension is a
  // broken invariant.
  template <typename V>
  static void EncodeToFixedLenByteArray(uint8_t* buffer, int fixed_len_size, const V& v) {
    typedef typename std::remove_const<
        typename std::remove_reference<decltype(v.value())>::type>::type Int;
    CHECK_GT(fixed_len_size, 0);
    CHECK_LE(fixed_len_size, static_cast<int>(sizeof(Int)));
    const Int value = v.value();
    // The omitted high bytes repeat the sign: one shift and compare instead
    // of a test per byte.
    if (fixed_len_size < static_cast<int>(sizeof(Int))) {
      const Int skipped_bytes_start = value >> (8 * fixed_len_size);
      CHECK(skipped_bytes_start == (value < 0 ? Int(-1) : Int(0)));
    }
    // Big-endian: the low 'fixed_len_size' bytes of the byte-swapped value,
    // copied as a fixed-size store where the length allows it (a byte loop
    // per value before).
    uint8_t swapped[sizeof(Int)];
    decimal_internal::StoreBigEndian(value, swapped);
    const uint8_t* from = swapped + sizeof(Int) - fixed_len_size;
    if constexpr (sizeof(Int) >= 8) {
      if (fixed_len_size >= 8) {
        memcpy(buffer, from, 8);
        memcpy(buffer + fixed_len_size - 8, from + fixed_len_size - 8, 8);
        return;
      }
    }
    if (fixed_len_size >= 4) {
      memcpy(buffer, from, 4);
      memcpy(buffer + fixed_len_size - 4, from + fixed_len_size - 4, 4);
      return;
    }
    for (int i = 0; i < fixed_len_size; ++i) buffer[i] = from[i];
  }

  // The inverse: the first byte's top bit is the sign. The size comes from
  // a file, so one outside 1 to the width is an error, not a broken
  // invariant.
  template <typename V>
  static Status DecodeFromFixedLenByteArray(const uint8_t* buffer, int fixed_len_size, V* v) {
    typedef typename std::remove_reference<decltype(v->value())>::type Int;
    if (__builtin_expect(fixed_len_size <= 0 || fixed_len_size > static_cast<int>(sizeof(Int)),
                         0)) {
      return Status(strings::Substitute(
          "Invalid fixed-length decimal of $0 bytes: a decimal of $1 bytes takes 1 to $1",
          fixed_len_size, static_cast<int>(sizeof(Int))));
    }
    Int value = 0;
    uint8_t* bytes = reinterpret_cast<uint8_t*>(&value);
    for (int i = 0; i < fixed_len_size; ++i) bytes[sizeof(Int) - 1 - i] = buffer[i];
    // An arithmetic shift extends the sign.
    value >>= (sizeof(Int) - fixed_len_size) * 8;
    v->value() = value;
    return Status::OK;
  }
};

namespace decimal_internal {

template <typename T, int N>
struct PowersOfTen {
  T values[N + 1];
  constexpr PowersOfTen() : values() {
    T power = 1;
    for (int i = 0; i <= N; ++i) {
      values[i] = power;
      if (i < N) power = power * 10;
    }
  }
};

inline constexpr PowersOfTen<int32_t, 9> kPowers32{};
inline constexpr PowersOfTen<int64_t, 18> kPowers64{};
inline constexpr PowersOfTen<int128_t, 38> kPowers128{};
// The double powers are built by the same repeated multiplication as any
// other scale, so 10^23 and above may differ from the nearest double of the
// literal; what matters is that every conversion uses these.
inline constexpr PowersOfTen<double, 38> kPowersDouble{};

// Beyond the tables: keep multiplying, wrapping like the machine would.
template <typename T>
T WrappingPower(int scale) {
  T power = 1;
  for (int i = 0; i < scale; ++i) power = WrapMul(power, static_cast<T>(10));
  return power;
}

int256_t Power256(int scale);

}  // namespace decimal_internal

template <>
inline int32_t DecimalUtil::GetScaleMultiplier<int32_t>(int scale) {
  CHECK_GE(scale, 0);
  if (__builtin_expect(scale <= 9, 1)) return decimal_internal::kPowers32.values[scale];
  return decimal_internal::WrappingPower<int32_t>(scale);
}

template <>
inline int64_t DecimalUtil::GetScaleMultiplier<int64_t>(int scale) {
  CHECK_GE(scale, 0);
  if (__builtin_expect(scale <= 18, 1)) return decimal_internal::kPowers64.values[scale];
  return decimal_internal::WrappingPower<int64_t>(scale);
}

template <>
inline int128_t DecimalUtil::GetScaleMultiplier<int128_t>(int scale) {
  CHECK_GE(scale, 0);
  if (__builtin_expect(scale <= 38, 1)) return decimal_internal::kPowers128.values[scale];
  return decimal_internal::WrappingPower<int128_t>(scale);
}

template <>
inline double DecimalUtil::GetScaleMultiplier<double>(int scale) {
  CHECK_GE(scale, 0);
  if (__builtin_expect(scale <= 38, 1)) return decimal_internal::kPowersDouble.values[scale];
  double power = 1;
  for (int i = 0; i < scale; ++i) power *= 10;
  return power;
}

template <>
inline int256_t DecimalUtil::GetScaleMultiplier<int256_t>(int scale) {
  return decimal_internal::Power256(scale);
}

}  // namespace orvex

#endif
