// Copyright (c) the Orvex developers.

#include "runtime/decimal-value.h"

#include <cmath>
#include <cstring>
#include <iomanip>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <boost/multiprecision/cpp_int.hpp>
#include <gtest/gtest.h>

#include "runtime/decimal-test-util.h"
#include "util/cpu-info.h"

namespace orvex {
namespace {

using boost::multiprecision::cpp_int;
using namespace decimal_test;  // NOLINT

// Checks decimal values stored in 4, 8 and 16 bytes: printing, conversion, comparison, hashing,
// the fixed-length byte form, arithmetic and rescaling. Hand-picked cases pin the edges, and
// random ones are compared with cpp_int, whose integers grow as needed and so cannot wrap. For
// arithmetic, RandomOperands draws the types and values, Oracle works out the exact result and
// flags, Apply runs the operation on the decimal class, and CheckArithmetic compares the two.
// Generators are seeded with constants, so a failing random case comes back on the next run.
// Overflow and NaN flags are passed in by pointer and are not cleared by the operations, so tests
// reset them between calls.
class DecimalTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, not before each test.
  static void SetUpTestSuite() {
    CpuInfo::Init();
  }
};

std::string Str(int128_t v) { return Int128ToString(v); }

// Widens before any arithmetic is done, so that expected values are computed without a 128-bit
// limit.
cpp_int Big(int128_t v) { return cpp_int(v); }

// The limit is there before anything runs, with no start-up call: a program
// that never calls the common start-up sees the daemons' limits.
static_assert(DecimalUtil::MAX_UNSCALED_DECIMAL > 0, "the decimal limit is a constant");

// Checks the constant twice, against the computed power and against 38 literal nines, so an error
// in Pow10 cannot hide an equal error in the limit.
TEST_F(DecimalTest, MaxUnscaledDecimal) {
  EXPECT_EQ(kMax, DecimalUtil::MAX_UNSCALED_DECIMAL);
  EXPECT_EQ(std::string(38, '9'), Str(DecimalUtil::MAX_UNSCALED_DECIMAL));
}

TEST_F(DecimalTest, ToString) {
  struct Case {
    // Held in the widest integer; the loop narrows it for the smaller classes once it has checked
    // the range.
    int128_t value;
    int scale;
    std::string text;
  };
  // The edges are values with fewer digits than the scale, which need zeros filled in, and
  // negative values whose whole part is 0, which must still show the sign: -5 at scale 2 is
  // "-0.05".
  const std::vector<Case> cases = {
      {12345, 2, "123.45"},
      {-12345, 2, "-123.45"},
      {-5, 2, "-0.05"},
      {-100, 2, "-1.00"},
      {0, 0, "0"},
      {0, 3, "0.000"},
      {7, 0, "7"},
      {-7, 1, "-0.7"},
      {kMax, 0, std::string(38, '9')},
      {kMax, 38, "0." + std::string(38, '9')},
      {-kMax, 20, "-" + std::string(18, '9') + "." + std::string(20, '9')},
      {-1, 38, "-0." + std::string(37, '0') + "1"},
  };
  for (const Case& c : cases) {
    ColumnType type = Dec(38, c.scale);
    EXPECT_EQ(c.text, Decimal16Value(c.value).ToString(type));
    // The narrower widths print the same where the value fits them.
    if (c.value >= std::numeric_limits<int64_t>::min() &&
        c.value <= std::numeric_limits<int64_t>::max() && c.scale <= 18) {
      EXPECT_EQ(c.text, Decimal8Value(static_cast<int64_t>(c.value)).ToString(Dec(18, c.scale)));
    }
    // The cast needs the range check and the type needs the scale check: a scale above 9 cannot go
    // with precision 9.
    if (c.value >= std::numeric_limits<int32_t>::min() &&
        c.value <= std::numeric_limits<int32_t>::max() && c.scale <= 9) {
      EXPECT_EQ(c.text, Decimal4Value(static_cast<int32_t>(c.value)).ToString(Dec(9, c.scale)));
    }
  }
  // The smallest int32_t has ten digits, one more than the type's precision, and its magnitude
  // does not fit 32 bits, so the printer cannot simply negate it in that width.
  EXPECT_EQ("-2147483.648", Decimal4Value(std::numeric_limits<int32_t>::min()).ToString(Dec(9, 3)));
  // EXPECT_DEATH runs the call in a child process and matches the text of the failed check, so the
  // abort does not end the test run.
  EXPECT_DEATH(Decimal4Value(1).ToString(ColumnType(TYPE_INT)), "type.type == TYPE_DECIMAL");
}

TEST_F(DecimalTest, Int128Digits) {
  // Goes through operator<<, while Str goes through Int128ToString, so both ways of printing are
  // covered here.
  auto streamed = [](int128_t v) {
    std::ostringstream out;
    out << v;
    return out.str();
  };
  EXPECT_EQ("0", streamed(0));
  EXPECT_EQ("1000000000", streamed(Pow10(9)));
  // The digits are 1, 000000007 and 000000005: zeros inside the number have to survive if it is
  // printed in groups.
  EXPECT_EQ("1000000007000000005", streamed(Pow10(18) + 7 * Pow10(9) + 5));
  EXPECT_EQ("-1000000000", streamed(-Pow10(9)));
  int128_t min = std::numeric_limits<int128_t>::min();
  // This is -2^127, which has no positive counterpart in 128 bits, so negating it first would not
  // give its digits.
  EXPECT_EQ("-170141183460469231731687303715884105728", streamed(min));
  EXPECT_EQ("170141183460469231731687303715884105727", Str(std::numeric_limits<int128_t>::max()));
  // The width applies to the digits as a whole.
  std::ostringstream padded;
  padded << std::setw(5) << std::setfill('0') << static_cast<int128_t>(42);
  EXPECT_EQ("00042", padded.str());
  // Against the exact digits on random values.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 2000; ++i) {
    // Two draws fill all 128 bits, then an arithmetic shift by 0 to 126 varies the length while
    // keeping the sign. After a shift by 126 only -2 to 1 are left, so short numbers are tried as
    // well as long ones.
    int128_t v = static_cast<int128_t>((static_cast<uint128_t>(rng()) << 64) | rng()) >>
                 (rng() % 127);
    EXPECT_EQ(Big(v).str(), Str(v));
  }
}

TEST_F(DecimalTest, FromInt) {
  bool overflow = false;
  // 999 at scale 2 becomes 99900, which uses all five digits of the type.
  EXPECT_EQ(99900, Decimal4Value::FromInt(Dec(5, 2), 999, &overflow).value());
  EXPECT_FALSE(overflow);
  // 1000 at scale 2 would be 100000, six digits for a precision of 5: the result is 0 and the flag
  // is raised, for either sign.
  for (int64_t v : {1000, -1000}) {
    overflow = false;
    EXPECT_EQ(0, Decimal4Value::FromInt(Dec(5, 2), v, &overflow).value());
    EXPECT_TRUE(overflow) << v;
  }
  // The flag is only ever set.
  EXPECT_EQ(100, Decimal4Value::FromInt(Dec(5, 2), 1, &overflow).value());
  EXPECT_TRUE(overflow);
  // Both extremes have 19 digits. Times 10^19 they are about 9.2 * 10^37, still within 38 digits,
  // whereas a precision of 18 is one digit too small even at scale 0.
  for (int64_t v : {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()}) {
    overflow = false;
    EXPECT_EQ(v, Decimal16Value::FromInt(Dec(38, 0), v, &overflow).value());
    EXPECT_FALSE(overflow);
    EXPECT_EQ(static_cast<int128_t>(v) * Pow10(19),
              Decimal16Value::FromInt(Dec(38, 19), v, &overflow).value());
    EXPECT_FALSE(overflow);
    Decimal8Value::FromInt(Dec(18, 0), v, &overflow);
    EXPECT_TRUE(overflow);
  }
  overflow = false;
  EXPECT_EQ(999999999, Decimal4Value::FromInt(Dec(9, 0), 999999999, &overflow).value());
  // 3000000000 fits neither nine digits nor 32 bits, so the limit has to be tested on the wide
  // argument, before narrowing.
  Decimal4Value::FromInt(Dec(9, 0), 3000000000LL, &overflow);
  EXPECT_TRUE(overflow);
}

TEST_F(DecimalTest, FromDoubleTruncates) {
  struct Case {
    double value;
    int precision, scale;
    // 64 bits are enough for the table; the larger result, 2^100, is checked after the loop.
    int64_t unscaled;
    bool overflow;
  };
  // Refused input, which includes NaN, both infinities and numbers with too many digits, gives 0
  // with the flag set. A number that merely loses its fraction, such as -0.001 at scale 2, also
  // gives 0 but without the flag.
  const Case cases[] = {
      {999.999, 5, 2, 99999, false},
      {1000.0, 5, 2, 0, true},
      {-1000.0, 5, 2, 0, true},
      {-0.001, 5, 2, 0, false},
      {1.999, 5, 2, 199, false},
      // 1.15 * 100 is 114.99999999999999 in double: truncated, not rounded.
      {1.15, 5, 2, 114, false},
      {-1.15, 5, 2, -114, false},
      {123.45, 18, 4, 1234500, false},
      {std::nan(""), 18, 2, 0, true},
      {std::numeric_limits<double>::infinity(), 38, 0, 0, true},
      {-std::numeric_limits<double>::infinity(), 38, 0, 0, true},
      {1e300, 38, 0, 0, true},
      {-2e38, 38, 0, 0, true},
  };
  for (const Case& c : cases) {
    bool overflow = false;
    ColumnType type = Dec(c.precision, c.scale);
    int128_t unscaled;
    // Picks the narrowest class for the precision: up to 9 digits 4 bytes, up to 18 digits 8
    // bytes, beyond that 16.
    if (c.precision <= 9) {
      unscaled = Decimal4Value::FromDouble(type, c.value, &overflow).value();
    } else if (c.precision <= 18) {
      unscaled = Decimal8Value::FromDouble(type, c.value, &overflow).value();
    } else {
      unscaled = Decimal16Value::FromDouble(type, c.value, &overflow).value();
    }
    EXPECT_EQ(c.overflow, overflow) << c.value;
    EXPECT_EQ(c.unscaled, unscaled) << c.value;
  }
  bool overflow = false;
  // The unscaled integer 0 has no sign, so the minus of -0.001 is gone from the text.
  EXPECT_EQ("0.00", Decimal4Value::FromDouble(Dec(5, 2), -0.001, &overflow).ToString(Dec(5, 2)));
  // A power of two is exact in a double, so all 31 digits of the result must be right, not just
  // the leading ones.
  EXPECT_EQ(static_cast<int128_t>(1) << 100,
            Decimal16Value::FromDouble(Dec(38, 0), 0x1p100, &overflow).value());
  EXPECT_FALSE(overflow);
}

TEST_F(DecimalTest, ToDoubleAndParts) {
  EXPECT_DOUBLE_EQ(123.45, Decimal4Value(12345).ToDouble(Dec(5, 2)));
  EXPECT_DOUBLE_EQ(-0.05, Decimal8Value(-5).ToDouble(Dec(10, 2)));
  EXPECT_DOUBLE_EQ(1.0, Decimal16Value(Pow10(38)).ToDouble(Dec(38, 38)));
  bool overflow = false;
  // A round trip through double gives back the same integer here even though FromDouble truncates.
  EXPECT_EQ(12345, Decimal8Value::FromDouble(Dec(10, 2), Decimal8Value(12345).ToDouble(Dec(10, 2)),
                                             &overflow).value());
  EXPECT_FALSE(overflow);
  ColumnType type = Dec(9, 3);
  // The whole part carries the sign and the fractional part does not: -12.345 splits into -12 and
  // 345.
  EXPECT_EQ(-12, Decimal4Value(-12345).whole_part(type));
  EXPECT_EQ(345, Decimal4Value(-12345).fractional_part(type));
  // For -0.345 the whole part is 0, so neither part tells that the number is negative; a caller
  // must look at the value itself.
  EXPECT_EQ(0, Decimal4Value(-345).whole_part(type));
  EXPECT_EQ(0, Decimal16Value(kMax).whole_part(Dec(38, 38)));
  EXPECT_EQ(kMax, Decimal16Value(-kMax).fractional_part(Dec(38, 38)));
}

TEST_F(DecimalTest, CrossScaleCompare) {
  EXPECT_EQ(0, Decimal4Value(15).Compare(Dec(2, 1), Decimal4Value(150), Dec(3, 2)));
  EXPECT_TRUE(Decimal4Value(15).Eq(Dec(2, 1), Decimal4Value(150), Dec(3, 2)));
  // Bringing 10^37 to scale 38 would take 10^75, far beyond 128 bits, so the comparison must get
  // its answer without wrapping.
  EXPECT_EQ(1, Decimal16Value(Pow10(37)).Compare(Dec(38, 0), Decimal16Value(1), Dec(38, 38)));
  EXPECT_EQ(-1, Decimal16Value(-kMax).Compare(Dec(38, 0), Decimal16Value(-kMax), Dec(38, 38)));
  EXPECT_TRUE(Decimal8Value(-1).Lt(Dec(18, 0), Decimal8Value(-1), Dec(18, 18)));
  EXPECT_TRUE(Decimal8Value(1).Ge(Dec(18, 18), Decimal8Value(1), Dec(18, 18)));
  EXPECT_TRUE(Decimal8Value(2).Ne(Dec(18, 1), Decimal8Value(2), Dec(18, 2)));
  EXPECT_TRUE(Decimal8Value(2).Gt(Dec(18, 1), Decimal8Value(2), Dec(18, 2)));
  EXPECT_TRUE(Decimal8Value(2).Le(Dec(18, 2), Decimal8Value(2), Dec(18, 1)));

  // Random values and scales against the exact comparison.
  std::mt19937_64 rng(11);
  // Compares by cross-multiplying: x / 10^s1 < y / 10^s2 exactly when x * 10^s2 < y * 10^s1. For
  // 1.5 and 1.50 that is 15 * 100 against 150 * 10, both 1500.
  auto check = [&](auto x, int s1, auto y, int s2, int max_precision) {
    cpp_int ex = Big(x.value()) * boost::multiprecision::pow(cpp_int(10), s2);
    cpp_int ey = Big(y.value()) * boost::multiprecision::pow(cpp_int(10), s1);
    int expected = ex < ey ? -1 : (ex > ey ? 1 : 0);
    EXPECT_EQ(expected, x.Compare(Dec(max_precision, s1), y, Dec(max_precision, s2)))
        << Str(x.value()) << "e-" << s1 << " vs " << Str(y.value()) << "e-" << s2;
  };
  for (int i = 0; i < 3000; ++i) {
    int s1 = rng() % 10, s2 = rng() % 10;
    // The remainder is at most 2000000000, which fits int32_t before the subtraction, so the
    // operand lies between -10^9 and 10^9.
    check(Decimal4Value(static_cast<int32_t>(rng() % 2000000001) - 1000000000), s1,
          Decimal4Value(static_cast<int32_t>(rng() % 2000000001) - 1000000000), s2, 9);
    s1 = rng() % 19, s2 = rng() % 19;
    // Gives both signs up to 18 nines, the full range of precision 18.
    check(Decimal8Value(static_cast<int64_t>(rng() % 1999999999999999999ULL) -
                        999999999999999999LL), s1,
          Decimal8Value(static_cast<int64_t>(rng() % 1999999999999999999ULL) -
                        999999999999999999LL), s2, 18);
    s1 = rng() % 39, s2 = rng() % 39;
    int128_t a = static_cast<int128_t>((static_cast<uint128_t>(rng()) << 64 | rng()) %
                                       static_cast<uint128_t>(kMax));
    int128_t b = static_cast<int128_t>((static_cast<uint128_t>(rng()) << 64 | rng()) %
                                       static_cast<uint128_t>(kMax));
    if (rng() & 1) a = -a;
    // Half of the time b has the same digits as a, with either sign. Independent 38-digit draws
    // would almost never be equal, so this is what exercises ties and differences that come from
    // the scale alone.
    if (rng() & 1) b = a * ((rng() & 1) ? 1 : -1);
    check(Decimal16Value(a), s1, Decimal16Value(b), s2, 38);
  }
}

// A return of true means overflow. On success both outputs hold the operands at the larger of the
// two scales.
TEST_F(DecimalTest, AdjustToSameScale) {
  int128_t x = -1, y = -1;
  // 10^37 aligned by 10^2 passes 38 digits: neither output is written.
  EXPECT_TRUE(Decimal16Value::AdjustToSameScale(Decimal16Value(1), Dec(38, 2),
                                                Decimal16Value(Pow10(37)), Dec(38, 0), &x, &y));
  EXPECT_EQ(-1, x);
  EXPECT_EQ(-1, y);
  // 5 moves from scale 0 to scale 3 and becomes 5000; 7 is already there and stays.
  EXPECT_FALSE(Decimal16Value::AdjustToSameScale(Decimal16Value(5), Dec(38, 0),
                                                 Decimal16Value(7), Dec(38, 3), &x, &y));
  EXPECT_EQ(5000, x);
  EXPECT_EQ(7, y);
  // Four-byte operands are aligned into 64-bit outputs: 999999999 * 10^9 has 18 digits, which 32
  // bits could not hold.
  int64_t a, b;
  EXPECT_FALSE(Decimal4Value::AdjustToSameScale(Decimal4Value(-3), Dec(9, 9), Decimal4Value(999999999),
                                                Dec(9, 0), &a, &b));
  EXPECT_EQ(-3, a);
  EXPECT_EQ(999999999000000000LL, b);
}

// Equal integers under one seed must hash alike. The unequal results are pinned for these
// particular values; a hash may collide on others.
TEST_F(DecimalTest, Hash) {
  EXPECT_EQ(Decimal8Value(12345).Hash(0), Decimal8Value(12345).Hash(0));
  // hash_value is the same hash with seed 0.
  EXPECT_EQ(hash_value(Decimal16Value(kMax)), Decimal16Value(kMax).Hash(0));
  EXPECT_NE(Decimal8Value(12345).Hash(0), Decimal8Value(12346).Hash(0));
  EXPECT_NE(Decimal8Value(12345).Hash(0), Decimal8Value(12345).Hash(1));
  // 1.5 and 1.50 are equal numbers with different unscaled integers.
  EXPECT_NE(Decimal4Value(15).Hash(0), Decimal4Value(150).Hash(0));
}

TEST_F(DecimalTest, FixedLenByteFormExamples) {
  uint8_t bytes[16];
  // The omitted fourth byte of -1 is 0xFF, a mere repeat of the sign, so three bytes lose nothing.
  DecimalUtil::EncodeToFixedLenByteArray(bytes, 3, Decimal4Value(-1));
  EXPECT_EQ(std::vector<uint8_t>({0xFF, 0xFF, 0xFF}), std::vector<uint8_t>(bytes, bytes + 3));
  DecimalUtil::EncodeToFixedLenByteArray(bytes, 2, Decimal8Value(256));
  EXPECT_EQ(std::vector<uint8_t>({0x01, 0x00}), std::vector<uint8_t>(bytes, bytes + 2));

  // A single byte with its top bit set must be sign-extended to whatever width it is decoded into.
  const uint8_t minus_128[] = {0x80};
  Decimal4Value d4;
  Decimal8Value d8;
  Decimal16Value d16;
  ASSERT_TRUE(DecimalUtil::DecodeFromFixedLenByteArray(minus_128, 1, &d4).ok());
  ASSERT_TRUE(DecimalUtil::DecodeFromFixedLenByteArray(minus_128, 1, &d8).ok());
  ASSERT_TRUE(DecimalUtil::DecodeFromFixedLenByteArray(minus_128, 1, &d16).ok());
  EXPECT_EQ(-128, d4.value());
  EXPECT_EQ(-128, d8.value());
  EXPECT_EQ(-128, d16.value());
  // The leading zero byte keeps this positive; 0xFF by itself would decode as -1.
  const uint8_t two_fifty_five[] = {0x00, 0xFF};
  ASSERT_TRUE(DecimalUtil::DecodeFromFixedLenByteArray(two_fifty_five, 2, &d4).ok());
  EXPECT_EQ(255, d4.value());

  // The size comes from a file: a wrong one is an error, not a crash.
  const uint8_t many[17] = {1};
  // Zero, a negative length, and one byte more than Decimal4Value can hold.
  for (int n : {0, -1, 5}) {
    Status status = DecimalUtil::DecodeFromFixedLenByteArray(many, n, &d4);
    EXPECT_FALSE(status.ok()) << n;
    EXPECT_NE(std::string::npos, status.GetErrorMsg().find("fixed-length decimal")) << n;
  }
  EXPECT_FALSE(DecimalUtil::DecodeFromFixedLenByteArray(many, 9, &d8).ok());
  EXPECT_FALSE(DecimalUtil::DecodeFromFixedLenByteArray(many, 17, &d16).ok());
  EXPECT_TRUE(DecimalUtil::DecodeFromFixedLenByteArray(many, 16, &d16).ok());

  // The writer chooses the size: a wrong one, or a value that does not fit,
  // is a broken invariant.
  EXPECT_DEATH(DecimalUtil::EncodeToFixedLenByteArray(bytes, 2, Decimal4Value(65536)),
               "skipped_bytes_start");
  // Length 0 is refused even though the output buffer itself is large enough.
  EXPECT_DEATH(DecimalUtil::EncodeToFixedLenByteArray(bytes, 0, Decimal4Value(1)),
               "fixed_len_size > 0");
  EXPECT_DEATH(DecimalUtil::EncodeToFixedLenByteArray(bytes, 5, Decimal4Value(1)),
               "fixed_len_size <= ");
}

// The fewest bytes that hold every value of a precision, as a writer picks
// them.
int MinBytes(int precision) {
  // One bit goes to the sign, so n bytes hold up to 2^(8n-1) - 1 and the loop stops at the first n
  // where 2^(8n-1) exceeds max. Precision 3: 999 is not below 128 but is below 32768, giving 2
  // bytes. Precision 9: 999999999 is below 2^31, giving 4.
  cpp_int max = boost::multiprecision::pow(cpp_int(10), precision) - 1;
  int bytes = 1;
  while ((cpp_int(1) << (8 * bytes - 1)) <= max) ++bytes;
  return bytes;
}

// Encodes random values of one precision at several lengths and decodes them again. V must be wide
// enough for the precision, since the values are cast to its integer type.
template <typename V>
void CheckByteForm(std::mt19937_64* rng, int precision) {
  // The integer type behind V, taken from what value() returns, with a reference stripped if there
  // is one.
  typedef typename std::remove_reference<decltype(V().value())>::type Int;
  int n = MinBytes(precision);
  uint8_t bytes[16];
  for (int i = 0; i < 200; ++i) {
    V v(static_cast<Int>(RandomUnscaled(rng, precision)));
    // Starts at the smallest length that fits and moves up by 1 to 4 bytes at random, so the
    // tightest length is tried for each value and longer ones are sampled.
    for (int size = n; size <= static_cast<int>(sizeof(Int)); size += 1 + (*rng)() % 4) {
      DecimalUtil::EncodeToFixedLenByteArray(bytes, size, v);
      // Big-endian two's complement: the first byte carries the sign.
      EXPECT_EQ(v.value() < 0, (bytes[0] & 0x80) != 0);
      // Preset to a recognizable number, so that a decoder which reports success without writing
      // its output is noticed.
      V decoded(static_cast<Int>(12345));
      ASSERT_TRUE(DecimalUtil::DecodeFromFixedLenByteArray(bytes, size, &decoded).ok());
      ASSERT_EQ(v.value(), decoded.value()) << precision << " " << size;
    }
  }
}

TEST_F(DecimalTest, FixedLenByteFormRoundTripsEveryPrecision) {
  std::mt19937_64 rng(3);
  for (int precision = 1; precision <= 38; ++precision) {
    SCOPED_TRACE(precision);
    // A precision is tried in each width that can hold it: 5 digits go through all three classes,
    // 20 digits through the 16-byte one alone.
    if (precision <= 9) CheckByteForm<Decimal4Value>(&rng, precision);
    if (precision <= 18) CheckByteForm<Decimal8Value>(&rng, precision);
    CheckByteForm<Decimal16Value>(&rng, precision);
  }
  EXPECT_EQ(16, MinBytes(38));
  EXPECT_EQ(4, MinBytes(9));
}

// Every width and every fixed length, against the byte order computed one
// byte at a time with shifts: values at the edges of the length (as signed
// and, still accepted since their omitted bytes are zeros or ones, as
// unsigned n-byte numbers) and random ones between.
template <typename V>
void CheckByteOrder(std::mt19937_64* rng) {
  typedef typename std::remove_reference<decltype(V().value())>::type Int;
  constexpr int kWidth = static_cast<int>(sizeof(Int));
  for (int n = 1; n <= kWidth; ++n) {
    SCOPED_TRACE(n);
    // The values whose omitted high bytes repeat the sign: [-2^(8n), 2^(8n)).
    const cpp_int limit = n == kWidth ? cpp_int(1) << (8 * n - 1) : cpp_int(1) << (8 * n);
    // Some of these repeat or lie out of range for short lengths, for example -(limit / 2) - 1 at
    // the full width; the loop below skips those out of range.
    std::vector<cpp_int> values = {0, 1, -1, limit - 1, -limit, limit / 2 - 1, -(limit / 2),
                                   limit / 2, -(limit / 2) - 1, 255, -256, 128, -129};
    for (int i = 0; i < 100; ++i) {
      cpp_int r = 0;
      // Builds a non-negative number of kWidth random bytes.
      for (int k = 0; k < kWidth; ++k) r = (r << 8) | static_cast<int>((*rng)() & 0xFF);
      // The remainder lies in [0, 2 * limit), so subtracting limit spreads the samples over
      // [-limit, limit), both signs alike.
      values.push_back(r % (2 * limit) - limit);
    }
    for (const cpp_int& big : values) {
      if (big >= limit || big < -limit) continue;
      const Int x = static_cast<Int>(big.convert_to<int128_t>());
      uint8_t bytes[kWidth + 2];
      // One guard byte on either side of the n written bytes keeps this pattern; a change in
      // either means the encoder wrote outside its length.
      memset(bytes, 0xAB, sizeof(bytes));
      DecimalUtil::EncodeToFixedLenByteArray(bytes + 1, n, V(x));
      EXPECT_EQ(0xAB, bytes[0]) << big;
      EXPECT_EQ(0xAB, bytes[n + 1]) << big << ": wrote past its length";
      for (int i = 0; i < n; ++i) {
        // Byte i holds the bits 8 * (n - 1 - i) and up, the highest first. For 256 in two bytes, i
        // = 0 shifts by 8 and expects 1, and i = 1 shifts by 0 and expects 0.
        const int expected = static_cast<int>((x >> (8 * (n - 1 - i))) & 0xFF);
        ASSERT_EQ(expected, bytes[1 + i]) << big << " byte " << i;
      }
    }
  }
}

TEST_F(DecimalTest, FixedLenByteFormByteOrderEveryLength) {
  std::mt19937_64 rng(11);
  CheckByteOrder<Decimal4Value>(&rng);
  CheckByteOrder<Decimal8Value>(&rng);
  CheckByteOrder<Decimal16Value>(&rng);
  // A 16-byte value whose high half alone is not the sign extension.
  uint8_t bytes[16];
  const int128_t high = static_cast<int128_t>(1) << 64;
  EXPECT_DEATH(DecimalUtil::EncodeToFixedLenByteArray(bytes, 8, Decimal16Value(high)), "");
  // The low four bytes are all 0xFF and would read back as -1, but the upper half is -2, not the
  // sign fill -1, so the value cannot be cut to four bytes.
  EXPECT_DEATH(DecimalUtil::EncodeToFixedLenByteArray(bytes, 4, Decimal8Value(-(1LL << 32) - 1)),
               "");
}

// The limit passed in is inclusive on both sides: kMax and -kMax convert, one step further sets
// the flag.
TEST_F(DecimalTest, ConvertToInt128) {
  bool overflow = false;
  EXPECT_EQ(kMax, ConvertToInt128(ConvertToInt256(kMax), kMax, &overflow));
  EXPECT_EQ(-kMax, ConvertToInt128(ConvertToInt256(-kMax), kMax, &overflow));
  EXPECT_FALSE(overflow);
  // The last of these, the smallest int128_t, would fit 128 bits but lies beyond -kMax: the given
  // limit decides, not the width.
  for (int256_t v : {ConvertToInt256(kMax) + 1, -ConvertToInt256(kMax) - 1,
                     std::numeric_limits<int256_t>::max(), -std::numeric_limits<int256_t>::max(),
                     ConvertToInt256(std::numeric_limits<int128_t>::min())}) {
    overflow = false;
    ConvertToInt128(v, kMax, &overflow);
    EXPECT_TRUE(overflow) << v;
  }
  // 2^127 is not representable, so abs leaves the smallest value negative. Code that relies on a
  // non-negative result has to rule this input out first.
  EXPECT_EQ(std::numeric_limits<int128_t>::min(),
            abs(std::numeric_limits<int128_t>::min()));
  EXPECT_EQ(5, abs(static_cast<int128_t>(-5)));
}

// ----------------------------------------------------------------------------
// Arithmetic against an exact oracle.

cpp_int P10(int n) { return boost::multiprecision::pow(cpp_int(10), n); }
cpp_int TruncDiv(const cpp_int& a, const cpp_int& b) { return a / b; }  // toward zero

// At most one flag is set, because Oracle returns on a zero divisor before it looks for overflow.
struct Expected {
  bool overflow = false;
  bool is_nan = false;
  cpp_int value;  // meaningful without a flag
};

// The rules of each operation for 16-byte values, and for the narrower
// widths where the planner's sizing keeps results within the width.
Expected Oracle(Op op, const cpp_int& x, int s1, const cpp_int& y, int s2, int rs, int bytes) {
  const cpp_int max = P10(38) - 1;
  Expected e;
  switch (op) {
    case ADD:
    case SUBTRACT: {
      // Subtraction is treated as adding -y, so the sign tests below must look at b, not y.
      cpp_int b = op == ADD ? y : cpp_int(-y);
      int s = std::max(s1, s2);
      // Alignment alone may pass 38 digits; so may the sum of two operands
      // of one sign.
      if (bytes == 16 && ((s1 < s && abs(x) > max / P10(s - s1)) ||
                          (s2 < s && abs(b) > max / P10(s - s2)))) {
        // With x = 10^37 at scale 0 and the other operand at scale 2, max / 10^2 is 36 nines and x
        // exceeds it. That counts as overflow even if the sum would have come back into range.
        e.overflow = true;
        return e;
      }
      e.value = x * P10(s - s1) + b * P10(s - s2);
      // Once both aligned operands fit, operands of opposite sign cannot add up to more than the
      // larger one, so only equal signs need this test.
      if (bytes == 16 && ((x < 0) == (b < 0)) && abs(e.value) > max) e.overflow = true;
      return e;
    }
    case MULTIPLY: {
      if (x == 0 || y == 0) {
        e.value = 0;
        return e;
      }
      cpp_int product = x * y;
      // Tested before the product is scaled down.
      if (bytes == 16 && abs(product) > max) e.overflow = true;
      // The raw product has scale s1 + s2 and loses the surplus digits: 150 * 225 = 33750 at scale
      // 4 becomes 337 at scale 2. RandomOperands keeps rs at or below s1 + s2, so the exponent is
      // not negative.
      e.value = TruncDiv(product, P10(s1 + s2 - rs));
      return e;
    }
    case DIVIDE: {
      if (y == 0) {
        e.is_nan = true;
        e.value = 0;
        return e;
      }
      // (x / 10^s1) / (y / 10^s2) at scale rs is x * 10^(rs + s2 - s1) / y. For 1 / 3 at scale 6
      // that is 10^6 / 3 = 333333. RandomOperands picks rs >= s1, so k is not negative.
      int k = rs + s2 - s1;
      cpp_int dividend = x * P10(k);
      e.value = TruncDiv(dividend, y);
      if (bytes == 16) {
        // The dividend needs no test of its own: one past 256 bits exceeds 5 * 10^76, and dividing
        // by at most 38 digits leaves more than 5 * 10^38, which is over max anyway.
        e.overflow = abs(e.value) > max;
      } else {
        cpp_int width_max = bytes == 4 ? cpp_int(std::numeric_limits<int32_t>::max())
                                       : cpp_int(std::numeric_limits<int64_t>::max());
        cpp_int width_min = bytes == 4 ? cpp_int(std::numeric_limits<int32_t>::min())
                                       : cpp_int(std::numeric_limits<int64_t>::min());
        // The narrow widths count a scaled dividend beyond 128 bits as overflow, whatever the
        // quotient, and test the quotient against the range of the integer, not against a number
        // of digits.
        e.overflow = abs(dividend) > cpp_int(std::numeric_limits<int128_t>::max()) ||
                     e.value > width_max || e.value < width_min;
      }
      return e;
    }
    case MOD: {
      if (y == 0) {
        e.is_nan = true;
        e.value = 0;
        return e;
      }
      int s = std::max(s1, s2);
      if (bytes == 16 && ((s1 < s && abs(x) > max / P10(s - s1)) ||
                          (s2 < s && abs(y) > max / P10(s - s2)))) {
        // The same alignment rule as for addition: the remainder could be small, but the operands
        // cannot be brought to one scale within 38 digits.
        e.overflow = true;
        return e;
      }
      e.value = x * P10(s - s1) % (y * P10(s - s2));  // the sign of the dividend
      return e;
    }
  }
  return e;
}

// Compares one class with Oracle over random operands for all five operations. 'bytes' must be the
// size of V's integer: it limits the operand precision, which makes the casts to Int lossless, and
// selects the overflow rules.
template <typename V>
void CheckArithmetic(int bytes, int iterations, uint64_t seed) {
  typedef typename std::remove_reference<decltype(V().value())>::type Int;
  std::mt19937_64 rng(seed);
  for (Op op : {ADD, SUBTRACT, MULTIPLY, DIVIDE, MOD}) {
    int overflows = 0;
    for (int i = 0; i < iterations; ++i) {
      Operands o = RandomOperands(&rng, op, bytes);
      Expected e = Oracle(op, Big(o.x), o.s1, Big(o.y), o.s2, o.rs, bytes);
      // Both flags start false for each case; the narrow additions abort when overflow is already
      // set on entry.
      bool is_nan = false, overflow = false;
      V result = Apply(op, V(static_cast<Int>(o.x)), Dec(o.p1, o.s1), V(static_cast<Int>(o.y)),
                       Dec(o.p2, o.s2), o.rs, &is_nan, &overflow);
      std::string what = Str(o.x) + "e-" + std::to_string(o.s1) + " " + kOpNames[op] + " " +
                         Str(o.y) + "e-" + std::to_string(o.s2) + " at scale " +
                         std::to_string(o.rs);
      ASSERT_EQ(e.is_nan, is_nan) << what;
      ASSERT_EQ(e.overflow, overflow) << what;
      overflows += overflow;
      // The value is compared only without overflow. After a division by zero it still is, and
      // must be 0.
      if (!overflow) {
        ASSERT_EQ(e.value, Big(result.value())) << what;
      }
    }
    // The sample reaches the overflow rules of the 16-byte operations.
    if (bytes == 16 && op != SUBTRACT) {
      EXPECT_GT(overflows, 0) << kOpNames[op];
    }
  }
}

TEST_F(DecimalTest, ArithmeticAgreesWithExactOracle) {
  CheckArithmetic<Decimal4Value>(4, 3000, 101);
  CheckArithmetic<Decimal8Value>(8, 3000, 102);
  CheckArithmetic<Decimal16Value>(16, 6000, 103);
}

TEST_F(DecimalTest, AdditionCases) {
  bool overflow = false;
  // 1.25 + 0.125 at scale 3.
  EXPECT_EQ(1375, Decimal4Value(125).Add(Dec(5, 2), Decimal4Value(125), Dec(5, 3), 3, &overflow)
                      .value());
  EXPECT_FALSE(overflow);
  // The result scale has to be the larger operand scale, 3 here; a smaller one is refused, not
  // rounded to.
  EXPECT_DEATH(Decimal4Value(125).Add(Dec(5, 2), Decimal4Value(125), Dec(5, 3), 2, &overflow),
               "result_scale == std::max");
  // An overflow flag already set is a broken invariant of the narrow widths.
  bool set = true;
  EXPECT_DEATH(Decimal8Value(1).Add(Dec(5, 2), Decimal8Value(1), Dec(5, 2), 2, &set),
               "Cannot overflow unless result is Decimal16Value");

  ColumnType t = Dec(38, 0);
  overflow = false;
  // kMax + 1 is 10^38, which still fits int128_t, so it is the limit of 38 digits that raises the
  // flag and not a wrapped sum.
  Decimal16Value(kMax).Add(t, Decimal16Value(1), t, 0, &overflow);
  EXPECT_TRUE(overflow);
  overflow = false;
  EXPECT_EQ(kMax - 1, Decimal16Value(kMax).Add(t, Decimal16Value(-1), t, 0, &overflow).value());
  EXPECT_FALSE(overflow);
  Decimal16Value(-kMax).Add(t, Decimal16Value(-1), t, 0, &overflow);
  EXPECT_TRUE(overflow);
  overflow = false;
  Decimal16Value(-kMax).Subtract(t, Decimal16Value(1), t, 0, &overflow);
  EXPECT_TRUE(overflow);
  // The alignment alone: 10^37 + 0.01.
  overflow = false;
  Decimal16Value(Pow10(37)).Add(Dec(38, 0), Decimal16Value(1), Dec(38, 2), 2, &overflow);
  EXPECT_TRUE(overflow);
}

TEST_F(DecimalTest, MultiplicationCases) {
  bool overflow = false;
  EXPECT_EQ(0, Decimal16Value(kMax).Multiply(Dec(38, 0), Decimal16Value(0), Dec(38, 0), 0,
                                             &overflow).value());
  EXPECT_FALSE(overflow);
  // 10^19 * 10^19 at scales 2, 2 and 2 would have 37 digits after scaling
  // down, but the unscaled product has 39.
  Decimal16Value(Pow10(19)).Multiply(Dec(38, 2), Decimal16Value(Pow10(19)), Dec(38, 2), 2,
                                     &overflow);
  EXPECT_TRUE(overflow);
  overflow = false;
  // 1.50 * 2.25 = 3.375, truncated to 3.37.
  EXPECT_EQ(337, Decimal4Value(150).Multiply(Dec(4, 2), Decimal4Value(225), Dec(4, 2), 2,
                                             &overflow).value());
  EXPECT_EQ(-337, Decimal4Value(-150).Multiply(Dec(4, 2), Decimal4Value(225), Dec(4, 2), 2,
                                               &overflow).value());
  EXPECT_FALSE(overflow);
  // Scale 5 is above 2 + 2, the scale of the raw product. Multiplication drops digits and does not
  // add them, so this aborts.
  EXPECT_DEATH(Decimal4Value(150).Multiply(Dec(4, 2), Decimal4Value(225), Dec(4, 2), 5,
                                           &overflow),
               "delta_scale > 0");
}

TEST_F(DecimalTest, DivisionCases) {
  bool is_nan = false, overflow = false;
  // A zero divisor sets is_nan, gives 0 and leaves the overflow flag alone.
  EXPECT_EQ(0, Decimal8Value(5).Divide(Dec(10, 0), Decimal8Value(0), Dec(10, 0), 2, &is_nan,
                                       &overflow).value());
  EXPECT_TRUE(is_nan);
  EXPECT_FALSE(overflow);
  is_nan = false;
  EXPECT_EQ(333333, Decimal8Value(1).Divide(Dec(10, 0), Decimal8Value(3), Dec(10, 0), 6,
                                            &is_nan, &overflow).value());
  EXPECT_EQ(-333333, Decimal16Value(-1).Divide(Dec(38, 0), Decimal16Value(3), Dec(38, 0), 6,
                                               &is_nan, &overflow).value());
  EXPECT_FALSE(is_nan || overflow);
  // The result scale may not be below that of the dividend: 2 against 3 aborts.
  EXPECT_DEATH(Decimal8Value(1).Divide(Dec(10, 3), Decimal8Value(3), Dec(10, 0), 2, &is_nan,
                                       &overflow),
               "result_scale >= this_type.scale");
  // A 16-byte quotient beyond 38 digits.
  Decimal16Value(kMax).Divide(Dec(38, 0), Decimal16Value(1), Dec(38, 1), 0, &is_nan, &overflow);
  EXPECT_TRUE(overflow);
  // The largest scaling, 10^76, of a 38-digit dividend passes 256 bits: it
  // is an overflow, not a wrapped quotient.
  for (int128_t y : {static_cast<int128_t>(1), kMax}) {
    overflow = false;
    Decimal16Value(kMax).Divide(Dec(38, 0), Decimal16Value(y), Dec(38, 38), 38, &is_nan,
                                &overflow);
    EXPECT_TRUE(overflow) << Str(y);
  }
  // 10^38 / 3 has 38 digits: the largest scaling that still fits.
  overflow = false;
  EXPECT_EQ(Pow10(38) / 3, Decimal16Value(1).Divide(Dec(38, 0), Decimal16Value(3), Dec(38, 0), 38,
                                                    &is_nan, &overflow).value());
  EXPECT_FALSE(overflow);
  // A quotient that does not fit a narrow result type is an overflow
  // instead of a wrapped value: 999999999 / 0.000000001 at scale 0.
  overflow = false;
  // The dividend is scaled by 10^(0 + 9 - 0), so the quotient is 999999999000000000, while 32 bits
  // end at 2147483647.
  Decimal4Value(999999999).Divide(Dec(9, 0), Decimal4Value(1), Dec(9, 9), 0, &is_nan, &overflow);
  EXPECT_TRUE(overflow);
  overflow = false;
  EXPECT_EQ(999999999, Decimal4Value(999999999).Divide(Dec(9, 0), Decimal4Value(1), Dec(9, 0), 0,
                                                       &is_nan, &overflow).value());
  EXPECT_FALSE(overflow);
}

TEST_F(DecimalTest, ModCases) {
  bool is_nan = false, overflow = false;
  // Named for their scales, 1 and 0.
  ColumnType one = Dec(2, 1), zero = Dec(1, 0);
  // At the common scale 1 this is 75 % 20 = 15, or 7.5 % 2 = 1.5. The next two cases show that the
  // sign follows the dividend and that the divisor's sign has no effect.
  EXPECT_EQ(15, Decimal4Value(75).Mod(one, Decimal4Value(2), zero, 1, &is_nan, &overflow).value());
  EXPECT_EQ(-15,
            Decimal4Value(-75).Mod(one, Decimal4Value(2), zero, 1, &is_nan, &overflow).value());
  EXPECT_EQ(15,
            Decimal4Value(75).Mod(one, Decimal4Value(-2), zero, 1, &is_nan, &overflow).value());
  EXPECT_FALSE(is_nan || overflow);
  EXPECT_EQ(0, Decimal4Value(75).Mod(one, Decimal4Value(0), zero, 1, &is_nan, &overflow).value());
  EXPECT_TRUE(is_nan);
  EXPECT_DEATH(Decimal4Value(75).Mod(one, Decimal4Value(2), zero, 0, &is_nan, &overflow),
               "result_scale == std::max");
  // 0.5 % 8388608: the divisor aligned to scale 9 is 2^32 * 5^9, which in
  // 32 bits would be 0. The remainder is exact.
  is_nan = false;
  EXPECT_EQ(500000000, Decimal4Value(500000000)
                           .Mod(Dec(9, 9), Decimal4Value(8388608), Dec(9, 0), 9, &is_nan, &overflow)
                           .value());
  EXPECT_FALSE(is_nan || overflow);
  // x % -1 is 0 even for the smallest x of the width.
  EXPECT_EQ(0, Decimal4Value(std::numeric_limits<int32_t>::min())
                   .Mod(Dec(9, 0), Decimal4Value(-1), Dec(9, 0), 0, &is_nan, &overflow)
                   .value());
  // The matching quotient, 2^127, does not fit 128 bits, and C++ leaves % undefined in that case,
  // so the answer cannot come from a plain 128-bit remainder.
  EXPECT_EQ(0, Decimal16Value(std::numeric_limits<int128_t>::min())
                   .Mod(Dec(38, 0), Decimal16Value(-1), Dec(38, 0), 0, &is_nan, &overflow)
                   .value());
}

TEST_F(DecimalTest, ScaleTo) {
  struct Case {
    int128_t value;
    int p1, s1, p2, s2;
    // Not compared where overflow is expected; the 0 there is a filler.
    int128_t result;
    bool overflow;
  };
  // Digits are dropped before the precision is tested: 12.345 becomes 1234, which fits four digits
  // though the source had five. Scaling up tests the grown number: 999 at scale 2 is 99900 and
  // needs five.
  const Case cases[] = {
      {12345, 5, 3, 4, 2, 1234, false},   // 12.345 -> 12.34
      {12345, 5, 3, 3, 2, 0, true},       // 12.34 needs 4 digits
      {1239, 4, 3, 4, 2, 123, false},     // cut, not rounded
      {-1239, 4, 3, 4, 2, -123, false},
      {999, 3, 0, 5, 2, 99900, false},
      {999, 3, 0, 4, 2, 0, true},
      {999, 3, 0, 3, 0, 999, false},
      {1000, 4, 0, 3, 0, 0, true},
      {kMax, 38, 0, 38, 0, kMax, false},
      {1, 38, 0, 38, 38, 0, true},
      {-kMax, 38, 10, 38, 0, -(kMax / Pow10(10)), false},
  };
  for (const Case& c : cases) {
    bool overflow = false;
    Decimal16Value result =
        Decimal16Value(c.value).ScaleTo(Dec(c.p1, c.s1), Dec(c.p2, c.s2), &overflow);
    EXPECT_EQ(c.overflow, overflow) << Str(c.value) << " to scale " << c.s2;
    if (!c.overflow) {
      EXPECT_EQ(c.result, result.value()) << Str(c.value);
    }
    // Repeats the case in four bytes when both types fit that width, where the outcome must be the
    // same.
    if (c.p1 <= 9 && c.p2 <= 9) {
      overflow = false;
      Decimal4Value narrow = Decimal4Value(static_cast<int32_t>(c.value))
                                 .ScaleTo(Dec(c.p1, c.s1), Dec(c.p2, c.s2), &overflow);
      EXPECT_EQ(c.overflow, overflow);
      if (!c.overflow) {
        EXPECT_EQ(c.result, narrow.value());
      }
    }
  }
}

TEST_F(DecimalTest, ScaleMultipliers) {
  // 10^9, 10^18, 10^38 and 10^76 are the largest powers of ten that fit their signed widths.
  EXPECT_EQ(1000000000, DecimalUtil::GetScaleMultiplier<int32_t>(9));
  EXPECT_EQ(1000000000000000000LL, DecimalUtil::GetScaleMultiplier<int64_t>(18));
  EXPECT_EQ(P10(38), Big(DecimalUtil::GetScaleMultiplier<int128_t>(38)));
  EXPECT_EQ(P10(76), cpp_int(DecimalUtil::GetScaleMultiplier<int256_t>(76)));
  // Beyond the width the power wraps like the machine's multiplication.
  EXPECT_EQ(static_cast<int32_t>(1410065408), DecimalUtil::GetScaleMultiplier<int32_t>(10));
  double power = 1;
  for (int i = 0; i <= 38; ++i) {
    // The comparison is exact on purpose. Beyond 10^22 a double can no longer hold each power of
    // ten exactly, so the multiplier must carry the same rounding as repeated multiplication by
    // 10.
    EXPECT_EQ(power, DecimalUtil::GetScaleMultiplier<double>(i)) << i;
    power *= 10;
  }
  // The power comes from the type's scale, 2, and its precision plays no part in this result: 123
  // * 100.
  EXPECT_EQ(12300, DecimalUtil::MultiplyByScale(123, Dec(9, 2)));
  EXPECT_DEATH(DecimalUtil::MultiplyByScale(123, ColumnType(TYPE_INT)), "t.type == TYPE_DECIMAL");
  EXPECT_DEATH(DecimalUtil::GetScaleMultiplier<int64_t>(-1), "scale >= 0");
}

}  // namespace
}  // namespace orvex
