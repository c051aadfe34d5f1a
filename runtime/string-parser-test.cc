// Copyright (c) the Orvex developers.

#include "runtime/string-parser.h"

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

namespace orvex {
namespace {

typedef StringParser SP;

template <typename T>
struct IntCase {
  const char* text;
  T value;
  SP::ParseResult result;
};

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
    if (c.result != SP::PARSE_FAILURE) {
      EXPECT_EQ(c.value, value) << "'" << c.text << "'";
    }
  }
}

TEST(StringParserTest, Int32) {
  const int32_t kMax = std::numeric_limits<int32_t>::max();
  const int32_t kMin = std::numeric_limits<int32_t>::min();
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
  const char kAlphabet[] = "0123456789012345678901234567890123456789+- x";
  for (int n = 0; n < 20000; ++n) {
    std::string text;
    int len = rng() % 24;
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
    if (rest.empty() && !sign.empty()) {
      EXPECT_EQ(SP::PARSE_SUCCESS, result) << "'" << text << "'";
      EXPECT_EQ(0, value) << "'" << text << "'";
      continue;
    }
    size_t digits = rest.find_first_not_of("0123456789");
    if (digits == std::string::npos) digits = rest.size();
    errno = 0;
    long long expected = strtoll((sign + rest.substr(0, digits)).c_str(), nullptr, 10);
    if (digits > 0 && errno == ERANGE) {
      EXPECT_EQ(SP::PARSE_OVERFLOW, result) << "'" << text << "'";
    } else if (digits == 0 || rest.find_first_not_of(' ', digits) != std::string::npos) {
      EXPECT_EQ(SP::PARSE_FAILURE, result) << "'" << text << "'";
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
      EXPECT_DOUBLE_EQ(c.value, value) << "'" << c.text << "'";
    }
  }

  SP::ParseResult result;
  double minus = SP::StringToFloat<double>("-", 1, &result);
  EXPECT_EQ(SP::PARSE_SUCCESS, result);
  EXPECT_EQ(0.0, minus);
  EXPECT_TRUE(std::signbit(minus));
  for (const char* text : {"nan", "NaN", "-nan"}) {
    double nan = SP::StringToFloat<double>(text, static_cast<int>(strlen(text)), &result);
    EXPECT_EQ(SP::PARSE_SUCCESS, result) << text;
    EXPECT_TRUE(std::isnan(nan)) << text;
    EXPECT_EQ(text[0] == '-', std::signbit(nan)) << text;
  }
}

TEST(StringParserTest, Float) {
  SP::ParseResult result;
  float big = SP::StringToFloat<float>("1e39", 4, &result);
  EXPECT_EQ(SP::PARSE_SUCCESS, result);
  EXPECT_EQ(std::numeric_limits<float>::infinity(), big);
  float negative_big = SP::StringToFloat<float>("-1e39", 5, &result);
  EXPECT_EQ(SP::PARSE_SUCCESS, result);
  EXPECT_EQ(-std::numeric_limits<float>::infinity(), negative_big);
  float max = SP::StringToFloat<float>("3.4e38", 6, &result);
  EXPECT_EQ(SP::PARSE_SUCCESS, result);
  EXPECT_TRUE(std::isfinite(max));
  EXPECT_FLOAT_EQ(0.25f, SP::StringToFloat<float>("0.25", 4, &result));
}

// An exponent sends the text through a terminated copy; a huge malformed
// field must neither overflow the stack nor read past its length.
TEST(StringParserTest, LongExponentTextIsSafe) {
  std::string text = "1e" + std::string(4 << 20, '0') + "1";
  SP::ParseResult result;
  double value = SP::StringToFloat<double>(text.data(), static_cast<int>(text.size()), &result);
  EXPECT_EQ(SP::PARSE_SUCCESS, result);
  EXPECT_EQ(10.0, value);
  // The byte after the text is not part of it.
  std::string with_tail = "2e1x";
  value = SP::StringToFloat<double>(with_tail.data(), 3, &result);
  EXPECT_EQ(SP::PARSE_SUCCESS, result);
  EXPECT_EQ(20.0, value);
}

TEST(StringParserTest, Whitespace) {
  EXPECT_EQ(6, SP::SkipLeadingWhitespace(" \t\n\v\f\rx", 7));
  EXPECT_EQ(3, SP::SkipLeadingWhitespace("   ", 3));
  EXPECT_TRUE(SP::isAllWhitespace("", 0));
  EXPECT_TRUE(SP::isAllWhitespace(" \t", 2));
  EXPECT_FALSE(SP::isAllWhitespace(" \x85", 2));
}

}  // namespace
}  // namespace orvex
