// Copyright (c) the Orvex developers.

#include "runtime/string-parser.h"

#include <charconv>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gutil/strings/numbers.h"

namespace orvex {
namespace {

// Checks the text-to-number, bool and decimal parsers of StringParser with fixed tables and with
// random texts compared against strtoll, strtod and std::from_chars. A typical test hands a
// pointer and an explicit length to the parser, then compares the result code and, where the parse
// yields one, the value. The tables also pin odd readings that callers may depend on, such as a
// lone sign reading as zero. Random generators have fixed seeds, so a failing text comes up again
// on the next run. The tests share no state and can run in any order.
typedef StringParser SP;

// One text and what parsing it must give. On overflow 'value' is the bound of T that the parser
// clamps to; on failure it is a placeholder that CheckInts does not compare.
template <typename T>
struct IntCase {
  const char* text;
  T value;
  SP::ParseResult result;
};

// T is named explicitly by the callers, since the braced table gives the compiler nothing to
// deduce it from. It sets both the parser instance under test and the bounds the table expects.
template <typename T>
void CheckInts(const std::vector<IntCase<T>>& cases) {
  for (const IntCase<T>& c : cases) {
    SP::ParseResult result;
    // A copy without a terminator, so reading past the length shows under ASan.
    std::string text(c.text);
    std::unique_ptr<char[]> buf(new char[text.size() + 1]);
    memcpy(buf.get(), text.data(), text.size());
    T value = SP::StringToInt<T>(buf.get(), static_cast<int>(text.size()), &result);
    EXPECT_EQ(c.result, result) << "'" << c.text << "'";
    // A failed parse promises no particular value here, so only success and overflow have theirs
    // compared.
    if (c.result != SP::PARSE_FAILURE) {
      EXPECT_EQ(c.value, value) << "'" << c.text << "'";
    }
  }
}

TEST(StringParserTest, Int32) {
  const int32_t kMax = std::numeric_limits<int32_t>::max();
  const int32_t kMin = std::numeric_limits<int32_t>::min();
  // Overflow is decided before the text after the digits is looked at. "1234567890a" has ten
  // digits that fit 32 bits, so the letter makes it a failure, while "12345678901a" is already out
  // of range at its eleventh digit and reports overflow with the maximum. Leading zeros do not
  // count towards the range: 22 characters ending in 42 still give 42.
  CheckInts<int32_t>({
      {"123", 123, SP::PARSE_SUCCESS},
      {" 123 ", 123, SP::PARSE_SUCCESS},
      {"\t\n123\r", 123, SP::PARSE_SUCCESS},
      {"+5", 5, SP::PARSE_SUCCESS},
      {"-17", -17, SP::PARSE_SUCCESS},
      {"0000000000000000000042", 42, SP::PARSE_SUCCESS},
      {"2147483647", kMax, SP::PARSE_SUCCESS},
      {"-2147483648", kMin, SP::PARSE_SUCCESS},
      {"2147483648", kMax, SP::PARSE_OVERFLOW},
      {"-2147483649", kMin, SP::PARSE_OVERFLOW},
      {"99999999999999999999", kMax, SP::PARSE_OVERFLOW},
      {"-", 0, SP::PARSE_SUCCESS},
      {"+", 0, SP::PARSE_SUCCESS},
      {"12a", 0, SP::PARSE_FAILURE},
      {"1 2", 0, SP::PARSE_FAILURE},
      {"0x10", 0, SP::PARSE_FAILURE},
      {"", 0, SP::PARSE_FAILURE},
      {"   ", 0, SP::PARSE_FAILURE},
      {"+-1", 0, SP::PARSE_FAILURE},
      {"1234567890a", 0, SP::PARSE_FAILURE},
      {"12345678901a", 2147483647, SP::PARSE_OVERFLOW},
      {"1234567890 ", 1234567890, SP::PARSE_SUCCESS},
  });
}

TEST(StringParserTest, OtherWidths) {
  // Each bound is paired with its neighbour outside the range, which must clamp: "128" gives 127
  // and "-129" gives -128. "99" is the largest value with one digit fewer than the maximum, so a
  // text of that length can never overflow.
  CheckInts<int8_t>({
      {"127", 127, SP::PARSE_SUCCESS},
      {"128", 127, SP::PARSE_OVERFLOW},
      {"-128", -128, SP::PARSE_SUCCESS},
      {"-129", -128, SP::PARSE_OVERFLOW},
      {"99", 99, SP::PARSE_SUCCESS},
  });
  CheckInts<int16_t>({
      {"32767", 32767, SP::PARSE_SUCCESS},
      {"32768", 32767, SP::PARSE_OVERFLOW},
      {"-32768", -32768, SP::PARSE_SUCCESS},
      {"9999", 9999, SP::PARSE_SUCCESS},
  });
  // The two signs have different limits: 9223372036854775808 overflows as a positive number but is
  // exactly INT64_MIN with a minus. The last case has 18 digits, one fewer than INT64_MAX.
  CheckInts<int64_t>({
      {"9223372036854775807", INT64_MAX, SP::PARSE_SUCCESS},
      {"9223372036854775808", INT64_MAX, SP::PARSE_OVERFLOW},
      {"-9223372036854775808", INT64_MIN, SP::PARSE_SUCCESS},
      {"-9223372036854775809", INT64_MIN, SP::PARSE_OVERFLOW},
      {"999999999999999999", 999999999999999999LL, SP::PARSE_SUCCESS},
  });
}

// Random texts of digits, signs, blanks and a letter against a reference
// built on strtoll's range check.
TEST(StringParserTest, Int64AgreesWithStrtoll) {
  std::mt19937 rng(42);
  // The ten digits appear four times over, so 40 of the 44 characters are digits. That makes long
  // digit runs common enough to reach overflow, while signs, blanks and the letter still turn up.
  const char kAlphabet[] = "0123456789012345678901234567890123456789+- x";
  for (int n = 0; n < 20000; ++n) {
    std::string text;
    // Lengths run from 0 to 23. INT64_MAX has 19 digits, so texts fall on both sides of the range,
    // and the empty text is covered too.
    int len = rng() % 24;
    // The -1 leaves out the array's terminating zero, which would otherwise be drawn as a
    // character.
    for (int i = 0; i < len; ++i) text += kAlphabet[rng() % (sizeof(kAlphabet) - 1)];
    SP::ParseResult result;
    int64_t value = SP::StringToInt<int64_t>(text.data(), static_cast<int>(text.size()),
                                             &result);

    // Reference: leading blanks, an optional sign, then a run of digits
    // that is either out of range (overflow, whatever follows) or followed
    // by blanks only. A sign with nothing after it reads as 0.
    size_t pos = text.find_first_not_of(' ');
    std::string rest = pos == std::string::npos ? "" : text.substr(pos);
    std::string sign;
    if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
      sign = rest.substr(0, 1);
      rest = rest.substr(1);
    }
    // This holds only when the sign is the very last character. For "- " the rest is a blank, not
    // empty, so it goes on to the digit count below and is expected to fail.
    if (rest.empty() && !sign.empty()) {
      EXPECT_EQ(SP::PARSE_SUCCESS, result) << "'" << text << "'";
      EXPECT_EQ(0, value) << "'" << text << "'";
      continue;
    }
    size_t digits = rest.find_first_not_of("0123456789");
    // No character other than a digit was found, so the run reaches to the end of the text.
    if (digits == std::string::npos) digits = rest.size();
    // strtoll sets errno on a range error but does not clear it on success, so an old ERANGE would
    // be taken for an overflow of this text.
    errno = 0;
    // Only the sign and the digit run are passed, so whatever follows cannot affect the range
    // check. When out of range, strtoll returns LLONG_MAX or LLONG_MIN, the same clamped value the
    // parser must return.
    long long expected = strtoll((sign + rest.substr(0, digits)).c_str(), nullptr, 10);
    if (digits > 0 && errno == ERANGE) {
      // Tested before the trailing characters, so that digits out of range followed by "x" count
      // as overflow and not as failure. The value is still compared at the end of the loop.
      EXPECT_EQ(SP::PARSE_OVERFLOW, result) << "'" << text << "'";
    } else if (digits == 0 || rest.find_first_not_of(' ', digits) != std::string::npos) {
      EXPECT_EQ(SP::PARSE_FAILURE, result) << "'" << text << "'";
      // The value of a failed parse is not compared.
      continue;
    } else {
      EXPECT_EQ(SP::PARSE_SUCCESS, result) << "'" << text << "'";
    }
    EXPECT_EQ(expected, value) << "'" << text << "'";
  }
}

TEST(StringParserTest, IntWithBase) {
  struct Case {
    const char* text;
    int base;
    int64_t value;
    SP::ParseResult result;
  };
  // A letter or digit too large for the base ends the number without an error: "12z" in base 10
  // gives 12, and "9" in base 8 gives 0. A character that is neither, as in "1#", is a failure.
  // "8000000000000000" in base 16 is 2^63, one more than INT64_MAX, but with a minus it is exactly
  // INT64_MIN.
  const Case kCases[] = {
      {"ff", 16, 255, SP::PARSE_SUCCESS},
      {"FF", 16, 255, SP::PARSE_SUCCESS},
      {"-ff", 16, -255, SP::PARSE_SUCCESS},
      {" ff ", 16, 255, SP::PARSE_SUCCESS},
      {"7fffffffffffffff", 16, INT64_MAX, SP::PARSE_SUCCESS},
      {"8000000000000000", 16, INT64_MAX, SP::PARSE_OVERFLOW},
      {"-8000000000000000", 16, INT64_MIN, SP::PARSE_SUCCESS},
      {"-8000000000000001", 16, INT64_MIN, SP::PARSE_OVERFLOW},
      {"101", 2, 5, SP::PARSE_SUCCESS},
      {"zz", 36, 35 * 36 + 35, SP::PARSE_SUCCESS},
      {"#1", 16, 0, SP::PARSE_FAILURE},
      {"1#", 16, 0, SP::PARSE_FAILURE},
      {"12z", 10, 12, SP::PARSE_SUCCESS},
      {"z", 10, 0, SP::PARSE_SUCCESS},
      {"9", 8, 0, SP::PARSE_SUCCESS},
      {"", 10, 0, SP::PARSE_FAILURE},
  };
  for (const Case& c : kCases) {
    SP::ParseResult result;
    int64_t value = SP::StringToInt<long>(c.text, static_cast<int>(strlen(c.text)), c.base,
                                          &result);
    EXPECT_EQ(c.result, result) << "'" << c.text << "' base " << c.base;
    if (c.result != SP::PARSE_FAILURE) {
      EXPECT_EQ(c.value, value) << "'" << c.text << "'";
    }
  }
}

TEST(StringParserTest, Double) {
  const double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* text;
    double value;
    SP::ParseResult result;
  };
  // Several readings are looser than strtod's: a second point is skipped, so "1.2.3" is 1.23, a
  // lone point is 0, and "1inf" is infinity. An exponent needs digits on both sides, so "1e" and
  // "e5" fail. A magnitude beyond double, such as 1e400, is an overflow that still returns a
  // signed infinity.
  const Case kCases[] = {
      {"1.5", 1.5, SP::PARSE_SUCCESS},
      {".5", 0.5, SP::PARSE_SUCCESS},
      {"5.", 5, SP::PARSE_SUCCESS},
      {"1e3", 1000, SP::PARSE_SUCCESS},
      {"1E-2", 0.01, SP::PARSE_SUCCESS},
      {"-1e3", -1000, SP::PARSE_SUCCESS},
      {"+2.5e1", 25, SP::PARSE_SUCCESS},
      {" 1.5 ", 1.5, SP::PARSE_SUCCESS},
      {"1e3 ", 1000, SP::PARSE_SUCCESS},
      {"1e400", kInf, SP::PARSE_OVERFLOW},
      {"-1e400", -kInf, SP::PARSE_OVERFLOW},
      {"inf", kInf, SP::PARSE_SUCCESS},
      {"INF", kInf, SP::PARSE_SUCCESS},
      {"+Infinity", kInf, SP::PARSE_SUCCESS},
      {"1inf", kInf, SP::PARSE_SUCCESS},
      {"-inf", -kInf, SP::PARSE_SUCCESS},
      {"1.2.3", 1.23, SP::PARSE_SUCCESS},
      {".", 0, SP::PARSE_SUCCESS},
      {"0.123456789012345678901234", 0.123456789012345678, SP::PARSE_SUCCESS},
      {"1,5", 0, SP::PARSE_FAILURE},
      {"1e", 0, SP::PARSE_FAILURE},
      {"e5", 0, SP::PARSE_FAILURE},
      {"in", 0, SP::PARSE_FAILURE},
      {"na", 0, SP::PARSE_FAILURE},
      {"", 0, SP::PARSE_FAILURE},
      {"1e5x", 0, SP::PARSE_FAILURE},
  };
  for (const Case& c : kCases) {
    SP::ParseResult result;
    double value = SP::StringToFloat<double>(c.text, static_cast<int>(strlen(c.text)),
                                             &result);
    EXPECT_EQ(c.result, result) << "'" << c.text << "'";
    if (c.result != SP::PARSE_FAILURE) {
      // Allows a difference of four units in the last place. The tests further down that compare
      // with EXPECT_EQ hold the parser to the exact double.
      EXPECT_DOUBLE_EQ(c.value, value) << "'" << c.text << "'";
    }
  }

  SP::ParseResult result;
  double minus = SP::StringToFloat<double>("-", 1, &result);
  EXPECT_EQ(SP::PARSE_SUCCESS, result);
  EXPECT_EQ(0.0, minus);
  // -0.0 compares equal to 0.0, so the check above cannot see the sign; a lone minus must give
  // negative zero.
  EXPECT_TRUE(std::signbit(minus));
  for (const char* text : {"nan", "NaN", "-nan"}) {
    double nan = SP::StringToFloat<double>(text, static_cast<int>(strlen(text)), &result);
    EXPECT_EQ(SP::PARSE_SUCCESS, result) << text;
    // NaN is unequal to everything, itself included, so it cannot be put in the table above and is
    // tested by its class and sign bit.
    EXPECT_TRUE(std::isnan(nan)) << text;
    EXPECT_EQ(text[0] == '-', std::signbit(nan)) << text;
  }
}

TEST(StringParserTest, Float) {
  SP::ParseResult result;
  float big = SP::StringToFloat<float>("1e39", 4, &result);
  // 1e39 is beyond float but well within double. It becomes infinity with PARSE_SUCCESS, whereas
  // 1e400 parsed as double reports PARSE_OVERFLOW.
  EXPECT_EQ(SP::PARSE_SUCCESS, result);
  EXPECT_EQ(std::numeric_limits<float>::infinity(), big);
  float negative_big = SP::StringToFloat<float>("-1e39", 5, &result);
  EXPECT_EQ(SP::PARSE_SUCCESS, result);
  EXPECT_EQ(-std::numeric_limits<float>::infinity(), negative_big);
  // Just below FLT_MAX, which is about 3.4028e38, so it must stay finite.
  float max = SP::StringToFloat<float>("3.4e38", 6, &result);
  EXPECT_EQ(SP::PARSE_SUCCESS, result);
  EXPECT_TRUE(std::isfinite(max));
  EXPECT_FLOAT_EQ(0.25f, SP::StringToFloat<float>("0.25", 4, &result));
}

// A FLOAT written as text by the system's own writer reads back as the same
// bits, at the ends of the range too: a double just above FLT_MAX rounds to
// it, as the conversion of a double does; only from half a unit above is it
// infinity.
TEST(StringParserTest, FloatRoundTripsBitExact) {
  const float kMax = std::numeric_limits<float>::max();
  const float kMin = std::numeric_limits<float>::min();
  const float kDenormMin = std::numeric_limits<float>::denorm_min();
  // The ends of the range and the border between normal and denormal numbers, where rounding goes
  // wrong first. kMin is the smallest normal float, and kMin - kDenormMin is the largest denormal.
  // The literal 16777217 is 2^24 + 1, which float cannot hold, so the value tested is 16777216.
  std::vector<float> values = {kMax, -kMax, kMin, -kMin, kDenormMin, -kDenormMin,
                               kMin - kDenormMin, std::nextafter(kMin, 0.0f), 0.0f, -0.0f, 1.0f,
                               0.1f, std::nextafter(kMax, 0.0f), 16777217.0f, 3.0e-39f};
  std::mt19937 rng(25);
  for (int i = 0; i < 100000; ++i) {
    // Random bit patterns rather than random values, so that every exponent is equally likely,
    // tiny and huge ones alike. Infinities and NaNs are dropped below.
    uint32_t bits = rng();
    float f;
    memcpy(&f, &bits, sizeof(f));
    if (std::isfinite(f)) values.push_back(f);
  }
  char buffer[kFloatToBufferSize];
  for (float value : values) {
    const char* text = FloatToBuffer(value, buffer);
    SP::ParseResult result;
    float read = SP::StringToFloat<float>(text, static_cast<int>(strlen(text)), &result);
    ASSERT_EQ(SP::PARSE_SUCCESS, result) << text;
    // Bits are compared instead of floats because -0.0 == 0.0 would hide a lost sign.
    uint32_t want, got;
    memcpy(&want, &value, sizeof(want));
    memcpy(&got, &read, sizeof(got));
    ASSERT_EQ(want, got) << text;
  }

  struct Case {
    const char* text;
    float value;
  };
  const float kInf = std::numeric_limits<float>::infinity();
  const Case kCases[] = {
      {"3.4028235e38", kMax},
      {"3.40282347e+38", kMax},
      {"-3.4028235e38", -kMax},
      // Half a unit above FLT_MAX is the midpoint to 2^128: a double just
      // below it rounds down, the midpoint itself to even, which is up.
      {"3.4028235677973362e38", kMax},
      {"3.4028235677973366e38", kInf},
      {"3.5e38", kInf},
      {"-3.5e38", -kInf},
  };
  for (const Case& c : kCases) {
    SP::ParseResult result;
    float read = SP::StringToFloat<float>(c.text, static_cast<int>(strlen(c.text)), &result);
    // Infinity from a text too large for float still counts as success.
    EXPECT_EQ(SP::PARSE_SUCCESS, result) << c.text;
    EXPECT_EQ(c.value, read) << c.text;
  }
}

// The fraction accumulator holds 18 digits; longer fractions keep their
// scale, so small values are not read as 0.
TEST(StringParserTest, LongFractionsKeepTheirScale) {
  struct Case {
    std::string text;
    double value;
  };
  // In "12." followed by 27 zeros and a 5, the fraction is far below half a unit of 12.0, so the
  // result is exactly 12. In "1.2.0000000000000000000000003" the second point is skipped and the
  // remaining digits carry on the same fraction, too small to move 1.2.
  const Case kCases[] = {
      {"0.0000000000000000000000001", 1e-25},
      {"-0.0000000000000000000000001", -1e-25},
      {"0.0000000000000000001", 1e-19},
      {".00000000000000000000000000000012345", 1.2345e-31},
      {"12.0000000000000000000000000005", 12.0},
      {"1.2.0000000000000000000000003", 1.2},
      {"0.1234567890123456789012345 ", 0.1234567890123456789012345},
      // The smallest denormal, written out.
      {"0." + std::string(323, '0') + "49406564584124654", 4.9406564584124654e-324},
  };
  for (const Case& c : kCases) {
    SP::ParseResult result;
    double read = SP::StringToFloat<double>(c.text.data(), static_cast<int>(c.text.size()),
                                            &result);
    EXPECT_EQ(SP::PARSE_SUCCESS, result) << c.text;
    // Exact equality: a result one unit off fails.
    EXPECT_EQ(c.value, read) << c.text;
  }
  SP::ParseResult result;
  // The length is 27: "0." and 25 fraction digits. The failing text below is the same with an "x",
  // hence 28.
  EXPECT_EQ(1e-25f, SP::StringToFloat<float>("0.0000000000000000000000001", 27, &result));
  EXPECT_EQ(SP::PARSE_SUCCESS, result);
  // More than 18 digits that are not all white space after them still fail.
  EXPECT_EQ(0.0, SP::StringToFloat<double>("0.0000000000000000000000001x", 28, &result));
  EXPECT_EQ(SP::PARSE_FAILURE, result);
}

// An exponent sends the text through a terminated copy; a huge malformed
// field must neither overflow the stack nor read past its length.
TEST(StringParserTest, LongExponentTextIsSafe) {
  // The exponent is 4194304 zeros and then a 1, so its value is 1 and the result is 10. The length
  // of an exponent says nothing about its size.
  std::string text = "1e" + std::string(4 << 20, '0') + "1";
  SP::ParseResult result;
  double value = SP::StringToFloat<double>(text.data(), static_cast<int>(text.size()), &result);
  EXPECT_EQ(SP::PARSE_SUCCESS, result);
  EXPECT_EQ(10.0, value);
  // The byte after the text is not part of it.
  std::string with_tail = "2e1x";
  // Length 3 covers "2e1" only. Reading on to the "x" would turn the success into a failure, as
  // "1e5x" shows in the Double test.
  value = SP::StringToFloat<double>(with_tail.data(), 3, &result);
  EXPECT_EQ(SP::PARSE_SUCCESS, result);
  EXPECT_EQ(20.0, value);
}

TEST(StringParserTest, Whitespace) {
  EXPECT_EQ(6, SP::SkipLeadingWhitespace(" \t\n\v\f\rx", 7));
  // With nothing but blanks the count stops at the length.
  EXPECT_EQ(3, SP::SkipLeadingWhitespace("   ", 3));
  EXPECT_TRUE(SP::isAllWhitespace("", 0));
  EXPECT_TRUE(SP::isAllWhitespace(" \t", 2));
  // Byte 0x85 is a line break in some 8-bit character sets and negative where char is signed. It
  // must not count as white space.
  EXPECT_FALSE(SP::isAllWhitespace(" \x85", 2));
}

TEST(StringParserTest, Bool) {
  struct Case {
    const char* text;
    bool value;
    SP::ParseResult result;
  };
  const Case kCases[] = {
      {"true", true, SP::PARSE_SUCCESS},
      {"TRUE", true, SP::PARSE_SUCCESS},
      {"True  ", true, SP::PARSE_SUCCESS},
      {"tRuE\t", true, SP::PARSE_SUCCESS},
      {" false", false, SP::PARSE_SUCCESS},
      {"FaLsE", false, SP::PARSE_SUCCESS},
      {"\n false \r", false, SP::PARSE_SUCCESS},
      {"t", false, SP::PARSE_FAILURE},
      {"1", false, SP::PARSE_FAILURE},
      {"0", false, SP::PARSE_FAILURE},
      {"yes", false, SP::PARSE_FAILURE},
      {"truex", false, SP::PARSE_FAILURE},
      {"true x", false, SP::PARSE_FAILURE},
      {"fals", false, SP::PARSE_FAILURE},
      {"", false, SP::PARSE_FAILURE},
      {"   ", false, SP::PARSE_FAILURE},
  };
  for (const Case& c : kCases) {
    std::string text(c.text);
    // Exactly as long as the text, with no room for a terminator. A zero-length array is valid for
    // the empty text.
    std::unique_ptr<char[]> buf(new char[text.size()]);
    memcpy(buf.get(), text.data(), text.size());
    SP::ParseResult result;
    bool value = SP::StringToBool(buf.get(), static_cast<int>(text.size()), &result);
    EXPECT_EQ(c.result, result) << "'" << c.text << "'";
    // Compared on failure as well, unlike the integer tests: a text that is no bool must return
    // false.
    EXPECT_EQ(c.value, value) << "'" << c.text << "'";
  }
}

// The parsed unscaled integer as text, or the result code's name.
template <typename T>
std::string ParseDecimal(const std::string& text, int precision, int scale) {
  std::unique_ptr<char[]> buf(new char[text.size()]);
  memcpy(buf.get(), text.data(), text.size());
  SP::ParseResult result;
  DecimalValue<T> value = SP::StringToDecimal<T>(
      buf.get(), static_cast<int>(text.size()), ColumnType::CreateDecimalType(precision, scale),
      &result);
  // Taken whatever the result, so the expected strings also pin the value that comes with an
  // error, as in "overflow 0".
  std::string unscaled = Int128ToString(value.value());
  switch (result) {
    case SP::PARSE_SUCCESS: return unscaled;
    case SP::PARSE_TRUNCATED: return unscaled + " truncated";
    case SP::PARSE_OVERFLOW: return "overflow " + unscaled;
    case SP::PARSE_FAILURE: return "failure " + unscaled;
  }
  // Reached only by a result outside the four cases above.
  return "?";
}

TEST(StringParserTest, Decimal) {
  struct Case {
    const char* text;
    const char* parsed;
  };
  // DECIMAL(5, 2) in 32 bits, the quirks included: a lone sign or point
  // and blank texts read as 0, leading zeros are not digits, digits past
  // the scale are cut, a second point changes nothing, no exponent.
  const Case kCases[] = {
      {"123.45", "12345"},
      {"123.456", "12345 truncated"},
      {"-123.459", "-12345 truncated"},
      {"1234.5", "overflow 0"},
      {"-1234", "overflow 0"},
      {"0001.5", "150"},
      {"000123.45", "12345"},
      {"-1.5", "-150"},
      {"+1.5", "150"},
      {" 1.5 ", "150"},
      {"\t1.5\n", "150"},
      {"1.5x", "failure 0"},
      {"1e2", "failure 0"},
      {"1 5", "failure 0"},
      {"--1", "failure 0"},
      {"", "0"},
      {"   ", "0"},
      {"-", "0"},
      {"+", "0"},
      {".", "0"},
      {"-.", "0"},
      {"1.2.3", "123"},
      {"999.99", "99999"},
      {".05", "5"},
      {"-0.001", "0 truncated"},
      {"5", "500"},
      {"5.", "500"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(c.parsed, ParseDecimal<int32_t>(c.text, 5, 2)) << "'" << c.text << "'";
  }
  // 38 nines is the largest value of 38 digits; a 1 with 38 zeros has 39 digits and overflows. In
  // the third case one of the 39 nines lies past scale 38 and is cut.
  EXPECT_EQ(std::string(38, '9'), ParseDecimal<int128_t>(std::string(38, '9'), 38, 0));
  EXPECT_EQ("overflow 0", ParseDecimal<int128_t>("1" + std::string(38, '0'), 38, 0));
  EXPECT_EQ("-" + std::string(38, '9') + " truncated",
            ParseDecimal<int128_t>("-0." + std::string(39, '9'), 38, 38));
  // Precision 18 less scale 10 leaves eight digits before the point, which this text fills; the
  // next one has nine.
  EXPECT_EQ("999999999999999999", ParseDecimal<int64_t>("99999999.9999999999", 18, 10));
  EXPECT_EQ("overflow 0", ParseDecimal<int64_t>("999999999.9", 18, 10));
  // Very long texts neither wrap into a wrong value nor slow down.
  EXPECT_EQ("overflow 0", ParseDecimal<int32_t>(std::string(100000, '7'), 9, 0));
  // Digits past the scale only truncate, however many there are; they never cause an overflow.
  EXPECT_EQ("7 truncated", ParseDecimal<int32_t>("0.7" + std::string(100000, '7'), 9, 1));
}

// Well-formed integers agree with std::from_chars, the bounds and their
// neighbours included.
TEST(StringParserTest, IntAgreesWithFromChars) {
  // Only the type of 'type_tag' matters, as it picks T for both parsers. The text must be an
  // optional minus and digits, since from_chars takes neither blanks nor a plus.
  auto check = [](auto type_tag, const std::string& text) {
    typedef decltype(type_tag) T;
    T expected = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), expected);
    // from_chars moves past all the digits even when they are out of range, so this holds for
    // every well-formed text.
    ASSERT_EQ(text.data() + text.size(), end) << text;
    SP::ParseResult result;
    T value = SP::StringToInt<T>(text.data(), static_cast<int>(text.size()), &result);
    if (error == std::errc::result_out_of_range) {
      EXPECT_EQ(SP::PARSE_OVERFLOW, result) << text;
      // from_chars leaves 'expected' untouched when out of range, so the clamped value is worked
      // out from the sign.
      EXPECT_EQ(text[0] == '-' ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max(),
                value)
          << text;
    } else {
      EXPECT_EQ(SP::PARSE_SUCCESS, result) << text;
      EXPECT_EQ(expected, value) << text;
    }
  };
  // Checks the smallest and the largest T, each with the numbers one below and one above it.
  auto bounds = [&](auto type_tag) {
    typedef decltype(type_tag) T;
    typedef long long LL;
    for (LL bound : {static_cast<LL>(std::numeric_limits<T>::min()),
                     static_cast<LL>(std::numeric_limits<T>::max())}) {
      for (LL delta : {-1, 0, 1}) {
        // Computed as text, so that min - 1 and max + 1 exist for 64 bits.
        std::string text = std::to_string(bound);
        if (delta != 0) {
          // The arithmetic is done on the digits without the sign. 'away' says whether the step
          // makes them larger: for -128 and delta -1 it does, giving "-129"; for delta 1 it does
          // not, giving "-127".
          std::string digits = text[0] == '-' ? text.substr(1) : text;
          bool away = (delta > 0) == (text[0] != '-');
          // Add or subtract one in decimal.
          int i = static_cast<int>(digits.size()) - 1;
          if (away) {
            while (i >= 0 && digits[i] == '9') digits[i--] = '0';
            // All digits were nines and are now zeros, so the carry needs a new first digit, as
            // from 99 to 100.
            if (i < 0) {
              digits.insert(0, "1");
            } else {
              ++digits[i];
            }
          } else {
            while (digits[i] == '0') digits[i--] = '9';
            // The loop above borrows across zeros, as from 120 to 119. It ends at a nonzero digit
            // because no bound is 0.
            --digits[i];
          }
          text = (text[0] == '-' ? "-" : "") + digits;
        }
        check(type_tag, text);
      }
    }
  };
  bounds(static_cast<signed char>(0));
  bounds(static_cast<short>(0));
  bounds(0);
  bounds(0L);
  std::mt19937_64 rng(23);
  for (int i = 0; i < 20000; ++i) {
    std::string text = (rng() & 1) ? "-" : "";
    // From 1 to 21 digits: short enough for the narrow types at times, and long enough to overflow
    // 64 bits. Leading zeros can occur.
    for (int j = 0, n = 1 + rng() % 21; j < n; ++j) text += static_cast<char>('0' + rng() % 10);
    check(static_cast<signed char>(0), text);
    check(static_cast<short>(0), text);
    check(0, text);
    check(0L, text);
  }
}

// Integers of any length, decimals with up to 30 digits wherever the point
// falls, exponent forms and the spellings of infinity and NaN give what
// strtod gives: the value nearest the text, not one that accumulated
// rounding errors digit by digit.
TEST(StringParserTest, FloatAgreesWithStrtod) {
  std::vector<std::string> texts = {"1e3", "1E-2", "-2.5e10", "+7e-5", "1.5e308", "4.9e-324",
                                    "123456789e-3", "0e0", "9007199254740991", "-0",
                                    "inf", "-inf", "INF", "Infinity", "+infinity"};
  std::mt19937_64 rng(29);
  for (int i = 0; i < 20000; ++i) {
    // Shifting out 11 to 63 bits leaves at most 53, which a double holds exactly, and spreads the
    // magnitudes from tiny to large.
    uint64_t magnitude = rng() >> (11 + rng() % 53);  // below 2^53
    std::string text = ((rng() & 1) ? "-" : "") + std::to_string(magnitude);
    // Exponents from -20 to 19. The cast comes before the subtraction, which would wrap around in
    // unsigned arithmetic.
    if (i % 2 == 0) text += "e" + std::to_string(static_cast<int>(rng() % 40) - 20);
    texts.push_back(text);
  }
  // Chosen for hard rounding. 9007199254740993 is 2^53 + 1, halfway between two doubles, and goes
  // to the even one, 9007199254740992. The long text starting with 1.000 is exactly 1 + 2^-53,
  // halfway between 1 and the next double, and goes to 1.
  for (const char* text : {"9007199254740993", "18014398509481985.5", "123456789012345678901",
                           "0.1", "1.1", "2.675", "0.3000000000000000444", "8.589973e9",
                           "1.00000000000000011102230246251565404236316680908203125",
                           "12345678901234567890.123456789"}) {
    texts.push_back(text);
  }
  for (int i = 0; i < 20000; ++i) {
    int digits = 1 + static_cast<int>(rng() % 30);
    std::string text;
    for (int d = 0; d < digits; ++d) text += static_cast<char>('0' + rng() % 10);
    // The point may land before the first digit or after the last, so forms like ".5" and "5."
    // occur as well.
    text.insert(rng() % (text.size() + 1), ".");
    if (rng() & 1) text.insert(0, "-");
    texts.push_back(text);
  }
  for (const std::string& text : texts) {
    SP::ParseResult result;
    double value = SP::StringToFloat<double>(text.data(), static_cast<int>(text.size()), &result);
    double expected = strtod(text.c_str(), nullptr);
    EXPECT_EQ(SP::PARSE_SUCCESS, result) << text;
    EXPECT_EQ(expected, value) << text;
    // Catches "-0" read as positive zero, which the comparison above lets through.
    EXPECT_EQ(std::signbit(expected), std::signbit(value)) << text;
  }
  // Kept out of 'texts' because the equality check there fails for NaN even when both parsers
  // agree.
  for (const char* text : {"nan", "NAN", "-NaN"}) {
    SP::ParseResult result;
    double value = SP::StringToFloat<double>(text, static_cast<int>(strlen(text)), &result);
    EXPECT_EQ(SP::PARSE_SUCCESS, result);
    EXPECT_TRUE(std::isnan(value) && std::isnan(strtod(text, nullptr))) << text;
    EXPECT_EQ(std::signbit(strtod(text, nullptr)), std::signbit(value)) << text;
  }
}

}  // namespace
}  // namespace orvex
