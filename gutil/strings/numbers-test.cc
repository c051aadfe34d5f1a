// Copyright (c) the Orvex developers.

#include "gutil/strings/numbers.h"

#include <cerrno>
#include <cinttypes>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace {

// Checks number parsing and formatting against tables of expected results and against strtoll,
// strtod, strtof and std::to_chars as references. The strict parsers are expected to return a
// bool, and the tests also look at what the output holds after a failure; the lenient ones fall
// back to a default given by the caller. The formatting tests write into stack buffers and check
// the text and, for several writers, the returned pointer. Random inputs come from generators with
// fixed seeds, so a failing case repeats on the next run.
const int32_t kInt32Min = std::numeric_limits<int32_t>::min();
const int32_t kInt32Max = std::numeric_limits<int32_t>::max();
const int64_t kInt64Min = std::numeric_limits<int64_t>::min();
const int64_t kInt64Max = std::numeric_limits<int64_t>::max();
const uint64_t kUInt64Max = std::numeric_limits<uint64_t>::max();

// ---------------------------------------------------------------------------
// Strict parsing.

TEST(NumbersTest, RangeParser) {
  struct Case {
    std::string text;
    int base;
    bool ok;
    int64_t value;  // when ok
  };
  // Base 0 takes the base from the prefix: "017" is octal and gives 1 * 8 + 7 = 15, while "08"
  // fails because 8 is no octal digit. A bare "0x" is accepted as 0 in bases 0 and 16, but in base
  // 10 the x makes "0x1f" fail. Signs count in the range check too, so -80000000 fits in base 16
  // and 80000000 does not.
  const Case cases[] = {
      {"  42  ", 10, true, 42},
      {"+7", 10, true, 7},
      {"-0", 10, true, 0},
      {"4 2", 10, false, 0},
      {"+", 10, false, 0},
      {"-", 10, false, 0},
      {"", 10, false, 0},
      {"   ", 10, false, 0},
      {"+-1", 10, false, 0},
      {"12a", 10, false, 0},
      {"\xb2", 10, false, 0},  // no byte from 0x80 up is a digit or space
      {"-2147483648", 10, true, kInt32Min},
      {"2147483647", 10, true, kInt32Max},
      {"2147483648", 10, false, 0},
      {"-2147483649", 10, false, 0},
      {"0x1f", 0, true, 31},
      {"-0x1F", 0, true, -31},
      {"017", 0, true, 15},
      {"08", 0, false, 0},
      {"0", 0, true, 0},
      {"0x", 0, true, 0},
      {"0x", 16, true, 0},
      {"0Xff", 16, true, 255},
      {"ff", 16, true, 255},
      {"0x1f", 10, false, 0},
      {"z", 36, true, 35},
      {"Z", 36, true, 35},
      {"101", 2, true, 5},
      {"102", 2, false, 0},
      {"1", 1, false, 0},
      {"1", 37, false, 0},
      {"1", -1, false, 0},
      {"-80000000", 16, true, kInt32Min},
      {"80000000", 16, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.text + "\" base " + std::to_string(c.base));
    // No row expects 99 as its value, so a store made on failure would show up.
    int32_t value = 99;
    EXPECT_EQ(c.ok, safe_strto32_base(c.text.data(), c.text.size(), &value, c.base));
    // A failure leaves the output untouched.
    EXPECT_EQ(c.ok ? c.value : 99, value);
  }

  int64_t v64 = 0;
  // The length counts the leading space as well: one space, one sign and 19 digits make 21.
  EXPECT_TRUE(safe_strto64(" -9223372036854775808", 21, &v64));
  EXPECT_EQ(kInt64Min, v64);
  EXPECT_FALSE(safe_strto64("9223372036854775808", 19, &v64));
  // Still the minimum from the parse above, because the range parser stores nothing when 2^63
  // overflows.
  EXPECT_EQ(kInt64Min, v64);
  EXPECT_TRUE(safe_strto64_base("7fffffffffffffff", 16, &v64, 16));
  EXPECT_EQ(kInt64Max, v64);
  int32_t v32 = 0;
  // The length, not a NUL, ends the text.
  EXPECT_TRUE(safe_strto32("123456", 3, &v32));
  EXPECT_EQ(123, v32);
  // The temporary string lives until the end of the full expression, so data() stays valid during
  // the call. The NUL lies inside the length and is therefore a byte to parse, neither digit nor
  // space.
  EXPECT_FALSE(safe_strto32(std::string("12\0", 3).data(), 3, &v32));
}

// These overloads take no length and, unlike the range parser, do store a value when they fail on
// overflow or a bad character. "1.5" is rejected but stores 1, the digits before the point, and
// "0x10" in base 10 stores 0 because reading stops at the x.
TEST(NumbersTest, LibraryParsers) {
  struct Case {
    const char* text;
    bool ok;
    int32_t stored;
  };
  const Case cases[] = {
      {"12", true, 12},
      {" 12 ", true, 12},
      {"-2147483648", true, kInt32Min},
      {"2147483648", false, kInt32Max},   // stores the clamped limit
      {"-2147483649", false, kInt32Min},
      {"99999999999", false, kInt32Max},
      {"", false, 0},
      {"   ", false, 0},
      {"1.5", false, 1},
      {"0x10", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    int32_t value = 99;
    // Gives each row the same starting errno, whatever range error the row before left behind.
    errno = 0;
    EXPECT_EQ(c.ok, safe_strto32(c.text, &value));
    EXPECT_EQ(c.stored, value);
    EXPECT_EQ(c.ok, safe_strto32(std::string(c.text), &value));
  }
  int32_t value = 0;
  EXPECT_TRUE(safe_strto32_base("0x10", &value, 16));
  EXPECT_EQ(16, value);
  EXPECT_TRUE(safe_strto32_base("010", &value, 0));
  EXPECT_EQ(8, value);
  EXPECT_FALSE(safe_strto32_base("1", &value, 99));  // the library refuses the base
  // Text after an embedded NUL is never looked at.
  EXPECT_TRUE(safe_strto32(std::string("5\0junk", 6), &value));
  EXPECT_EQ(5, value);

  int64_t v64 = 0;
  EXPECT_TRUE(safe_strto64("-9223372036854775808", &v64));
  EXPECT_EQ(kInt64Min, v64);
  EXPECT_FALSE(safe_strto64("9223372036854775808", &v64));
  EXPECT_EQ(kInt64Max, v64);
  EXPECT_TRUE(safe_strto64_base("ff", &v64, 16));
  EXPECT_EQ(255, v64);
}

TEST(NumbersTest, UnsignedParsers) {
  uint32_t u32 = 7;
  // The C library's strtoul accepts a minus sign and negates in the unsigned type, so "-1" would
  // come back as a huge number. These parsers are expected to refuse the sign, even after leading
  // white space.
  EXPECT_FALSE(safe_strtou32(" -1", &u32));
  EXPECT_EQ(7u, u32);  // a rejected "-" stores nothing
  EXPECT_TRUE(safe_strtou32("4294967295", &u32));
  EXPECT_EQ(4294967295u, u32);
  EXPECT_FALSE(safe_strtou32("4294967296", &u32));
  EXPECT_EQ(4294967295u, u32);
  EXPECT_FALSE(safe_strtou32("", &u32));
  EXPECT_FALSE(safe_strtou32("  ", &u32));
  EXPECT_TRUE(safe_strtou32_base("ff ", &u32, 16));
  EXPECT_EQ(255u, u32);

  uint64_t u64 = 0;
  EXPECT_TRUE(safe_strtou64("18446744073709551615", &u64));
  EXPECT_EQ(kUInt64Max, u64);
  EXPECT_FALSE(safe_strtou64("18446744073709551616", &u64));
  EXPECT_FALSE(safe_strtou64(std::string("-5"), &u64));
  EXPECT_TRUE(safe_strtou64_base("0x10", &u64, 0));
  EXPECT_EQ(16u, u64);
}

TEST(NumbersTest, FloatingPointParsers) {
  double d = 0;
  // Overflow counts as success here and yields HUGE_VAL, whereas ParseLeadingDoubleValue is
  // expected to return its default for the same text.
  EXPECT_TRUE(safe_strtod("1e999", &d));
  EXPECT_EQ(HUGE_VAL, d);
  EXPECT_FALSE(safe_strtod("1.5x", &d));
  EXPECT_EQ(1.5, d);
  EXPECT_TRUE(safe_strtod(" 2.5 ", &d));
  EXPECT_EQ(2.5, d);
  EXPECT_FALSE(safe_strtod("", &d));
  EXPECT_TRUE(safe_strtod(std::string("1e-320"), &d));  // underflow is accepted
  float f = 0;
  EXPECT_TRUE(safe_strtof("0.25", &f));
  EXPECT_EQ(0.25f, f);
  EXPECT_FALSE(safe_strtof("x", &f));
}

TEST(NumbersTest, Adapters) {
  char* end;
  // A marker value: if it is still there after the call, errno was left alone, and if not, the
  // call set it.
  errno = 1234;
  EXPECT_EQ(kInt32Max, strto32("2147483648", &end, 10));
  EXPECT_EQ(ERANGE, errno);
  errno = 1234;
  EXPECT_EQ(kInt32Min, strto32("-2147483648", &end, 10));
  EXPECT_EQ(1234, errno);  // a success leaves errno as it was
  errno = 0;
  EXPECT_EQ(kInt32Min, strto32("-99999999999999999999", &end, 10));
  EXPECT_EQ(ERANGE, errno);
  errno = 0;
  EXPECT_EQ(4294967295u, strtou32("-1", &end, 10));
  EXPECT_EQ(ERANGE, errno);
  errno = 0;
  EXPECT_EQ(4294967295u, strtou32("4294967296", &end, 10));
  EXPECT_EQ(ERANGE, errno);
  errno = 0;
  // The maximum itself is a valid result, so the returned value alone cannot signal overflow;
  // errno tells this case from the one above.
  EXPECT_EQ(4294967295u, strtou32("4294967295", &end, 10));
  EXPECT_EQ(0, errno);
}

// The range parser and the library parser agree with strtoll and a range
// check on random text around the interesting characters and limits.
TEST(NumbersTest, StrictParsingAgreesWithReference) {
  std::mt19937_64 rng(20240611);
  const std::string alphabet = "0123456789 \t\n+-xaZ";
  const std::string limits[] = {"2147483647", "2147483648", "-2147483648", "-2147483649",
                                "9223372036854775807", "9223372036854775808",
                                "-9223372036854775808", "-9223372036854775809", "0", "00"};
  // Picks one of three shapes: up to 21 characters of the alphabet, 1 to 20 digits with a sign or
  // space in front half of the time, or a limit that gets an extra digit one time in four. A
  // leading space and a trailing tab are then added independently of the shape, so white space is
  // also combined with signs and limits.
  auto random_text = [&]() {
    std::string s;
    switch (rng() % 3) {
      case 0: {
        const int len = static_cast<int>(rng() % 22);
        for (int i = 0; i < len; ++i) s += alphabet[rng() % alphabet.size()];
        break;
      }
      case 1: {
        const int len = 1 + static_cast<int>(rng() % 20);
        if (rng() % 2) s += "-+ "[rng() % 3];
        for (int i = 0; i < len; ++i) s += static_cast<char>('0' + rng() % 10);
        break;
      }
      default: {
        s = limits[rng() % 10];
        if (rng() % 4 == 0) s += static_cast<char>('0' + rng() % 10);
        break;
      }
    }
    if (rng() % 4 == 0) s = " " + s;
    if (rng() % 4 == 0) s += "\t";
    return s;
  };
  int accepted = 0;
  int rejected = 0;
  // The same texts stop at different places in each base: in base 2 the digits 2 to 9 end the
  // number, and in base 36 the letters x, a and Z are digits.
  for (int base : {10, 2, 36}) {
    for (int iteration = 0; iteration < 20000; ++iteration) {
      const std::string text = random_text();
      // Reference: strtoll over the whole text, white space allowed after.
      errno = 0;
      char* end = nullptr;
      const long long ref = strtoll(text.c_str(), &end, base);
      // strtoll leaves end at the start of the text when it finds no number. The white space skip
      // must not run then, or a blank text would reach its NUL and pass as a whole number.
      const bool converted = end != text.c_str();
      while (converted && (*end == ' ' || (*end >= '\t' && *end <= '\r'))) ++end;
      // strtoll sets errno when the value does not fit 64 bits, so this already includes the
      // 64-bit range check and ref32 only has to narrow it.
      const bool whole = converted && *end == '\0' && errno == 0;
      const bool ref32 = whole && ref >= kInt32Min && ref <= kInt32Max;

      SCOPED_TRACE("\"" + text + "\" base " + std::to_string(base));
      int32_t v32 = 0;
      ASSERT_EQ(ref32, safe_strto32_base(text.data(), text.size(), &v32, base));
      // The value is compared only on success, since the reference has no 32-bit value to offer
      // otherwise.
      if (ref32) {
        ASSERT_EQ(ref, v32);
      }
      ASSERT_EQ(ref32, safe_strto32_base(text.c_str(), &v32, base));
      int64_t v64 = 0;
      ASSERT_EQ(whole, safe_strto64_base(text.data(), text.size(), &v64, base));
      if (whole) {
        ASSERT_EQ(ref, v64);
      }
      ASSERT_EQ(whole, safe_strto64_base(text.c_str(), &v64, base));
      // Both operands are int variables, so the conditional is an lvalue and can be incremented.
      ++(ref32 ? accepted : rejected);
    }
  }
  // Both outcomes are well represented.
  EXPECT_GT(accepted, 10000);
  // There are 3 * 20000 = 60000 texts in all. Without these floors, a change to the generator
  // could leave one outcome nearly untested while the comparisons still passed.
  EXPECT_GT(rejected, 10000);
}

// ---------------------------------------------------------------------------
// Lenient parsing.

TEST(NumbersTest, ParseLeading) {
  // The second argument is the default for a text without a leading number. An integer out of
  // range is clamped instead, so this gives the maximum and not 7.
  EXPECT_EQ(kInt32Max, ParseLeadingInt32Value("99999999999", 7));
  EXPECT_EQ(kInt32Min, ParseLeadingInt32Value("-99999999999", 7));
  EXPECT_EQ(7, ParseLeadingInt32Value("abc", 7));
  EXPECT_EQ(31, ParseLeadingInt32Value(" 0x1f and more", 7));
  EXPECT_EQ(8, ParseLeadingInt32Value("010", 7));
  // The Dec forms read base 10 whatever the prefix, so "010" is 10 here and octal 8 in the line
  // above.
  EXPECT_EQ(10, ParseLeadingDec32Value("010", 7));
  EXPECT_EQ(4294967295u, ParseLeadingUInt32Value("-1", 0));
  EXPECT_EQ(4294967295u, ParseLeadingUInt32Value("4294967296", 0));
  EXPECT_EQ(4294967295u, ParseLeadingUInt32Value("-4294967296", 0));
  // A negated magnitude that fits 32 bits wraps modulo 2^32, so 2^32 - 4294967295 = 1. The line
  // above has a magnitude of 2^32, which no longer fits, and is clamped to the maximum.
  EXPECT_EQ(1u, ParseLeadingUInt32Value("-4294967295", 0));
  EXPECT_EQ(5u, ParseLeadingUDec32Value("5x", 0));
  EXPECT_EQ(3u, ParseLeadingUDec32Value("", 3));
  EXPECT_EQ(kInt64Max, ParseLeadingInt64Value("99999999999999999999", 0));
  EXPECT_EQ(-12, ParseLeadingDec64Value("-12;", 0));
  EXPECT_EQ(kUInt64Max, ParseLeadingUInt64Value("0xffffffffffffffff", 0));
  EXPECT_EQ(12u, ParseLeadingUDec64Value("12", 0));
  EXPECT_EQ(255u, ParseLeadingHex64Value("ff!", 0));
  EXPECT_EQ(9u, ParseLeadingHex64Value("zz", 9));
  EXPECT_EQ(1.5, ParseLeadingDoubleValue("1.5 rest", 0));
  EXPECT_EQ(-1.0, ParseLeadingDoubleValue("1e999", -1));  // a range error
  EXPECT_EQ(-1.0, ParseLeadingDoubleValue("x", -1));
}

// The whole first word has to match, in either case and after leading spaces. "no way" is false
// because the space ends the word "no", but "nope" and "falsehood" are different words and give
// the default.
TEST(NumbersTest, ParseLeadingBool) {
  struct Case {
    const char* text;
    int result;  // 0, 1, or -1 for the default
  };
  const Case cases[] = {
      {" Yes", 1}, {"y", 1}, {"1", 1}, {"TRUE", 1}, {"yes!", 1},
      {"no way", 0}, {"n", 0}, {"0", 0}, {"False", 0},
      {"t", -1}, {"on", -1}, {"falsehood", -1}, {"", -1}, {"  ", -1}, {"2", -1}, {"nope", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Both defaults are tried, because with one alone a row that fell back could not be told from
    // a row parsed to that same value.
    EXPECT_EQ(c.result == -1 ? true : c.result == 1, ParseLeadingBoolValue(c.text, true));
    EXPECT_EQ(c.result == -1 ? false : c.result == 1, ParseLeadingBoolValue(c.text, false));
  }
}

// Suffixes are powers of 1024 in either case. T multiplies by 2^40, so 1T is 1099511627776, and
// 16777216T is 2^24 * 2^40 = 2^64, which wraps to 0.
TEST(NumbersTest, SizeSuffixes) {
  EXPECT_EQ(4096u, atoi_kmgt("4k"));
  EXPECT_EQ(1099511627776u, atoi_kmgt("1T"));
  EXPECT_EQ(5120u, atoi_kmgt("5KB"));
  EXPECT_EQ(12u, atoi_kmgt("12"));
  EXPECT_EQ(3u << 20, atoi_kmgt("3m"));
  EXPECT_EQ(2ull << 30, atoi_kmgt("2G"));
  // Modulo 2^64, never undefined.
  EXPECT_EQ(0u, atoi_kmgt("16777216T"));
}

TEST(NumbersDeathTest, BrokenPreconditions) {
  // In this style the child process re-executes the test binary instead of continuing from a plain
  // fork, which matters when the parent may already have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(atoi_kmgt("5x"), "Invalid mnemonic: `x'");
  // Large enough for FastHexToBuffer, whose text ends with a NUL at offset 21.
  char buf[22];
  EXPECT_DEATH(FastHexToBuffer(-1, buf), "wants non-negative integers, not -1");
  EXPECT_DEATH(u64tostr_base36(1, 0, buf), "buf_size > 0");
}

TEST(NumbersTest, ConsumeStrayLeadingZeroes) {
  // A leading zero is dropped only when something follows it: "000" keeps its last zero, while
  // "0.5" loses its only one and becomes ".5".
  const std::pair<std::string, std::string> cases[] = {
      {"007", "7"}, {"000", "0"}, {"0.5", ".5"}, {"0", "0"}, {"7", "7"}, {"", ""}, {"70", "70"}};
  for (const auto& c : cases) {
    std::string s = c.first;
    ConsumeStrayLeadingZeroes(&s);
    EXPECT_EQ(c.second, s) << c.first;
  }
  EXPECT_TRUE(HexDigitsPrefix("0aF", 3));
  EXPECT_FALSE(HexDigitsPrefix("0aG", 3));
  // The G is at index 2, beyond the two characters that are asked about.
  EXPECT_TRUE(HexDigitsPrefix("0aG", 2));
  EXPECT_TRUE(HexDigitsPrefix("", 0));
}

// ---------------------------------------------------------------------------
// Integers to text.

template <typename T>
std::string ToChars(T value) {
  char buf[32];
  // to_chars writes no NUL, so the end of the text has to come from result.ptr. The buffer cannot
  // be too small, since a 64-bit integer takes at most 20 characters with its sign.
  auto result = std::to_chars(buf, buf + sizeof(buf), value);
  return std::string(buf, result.ptr);
}

// Checks all four writers against std::to_chars; the returned pointer must
// be that of the NUL.
void CheckWriters(uint64_t bits) {
  char buf[32];
  // A nonzero fill, so that a NUL found at end comes from a writer and not from the buffer's
  // initial contents.
  memset(buf, 'x', sizeof(buf));
  // The narrowing casts keep the low 32 bits, so one word tests four types: 2^31 is the minimum as
  // int32_t but a positive number in the other three.
  const int32_t i32 = static_cast<int32_t>(bits);
  char* end = FastInt32ToBufferLeft(i32, buf);
  // ASSERT macros need a function that returns void, and a failure leaves only this helper; the
  // calling test goes on with its next value.
  ASSERT_EQ(ToChars(i32), std::string(buf, end)) << bits;
  ASSERT_EQ('\0', *end);
  const uint32_t u32 = static_cast<uint32_t>(bits);
  end = FastUInt32ToBufferLeft(u32, buf);
  ASSERT_EQ(ToChars(u32), std::string(buf, end)) << bits;
  ASSERT_EQ('\0', *end);
  const int64_t i64 = static_cast<int64_t>(bits);
  end = FastInt64ToBufferLeft(i64, buf);
  ASSERT_EQ(ToChars(i64), std::string(buf, end)) << bits;
  ASSERT_EQ('\0', *end);
  end = FastUInt64ToBufferLeft(bits, buf);
  ASSERT_EQ(ToChars(bits), std::string(buf, end)) << bits;
  ASSERT_EQ('\0', *end);
}

TEST(NumbersTest, DecimalWritersMatchToChars) {
  // Every power of ten and its neighbours, both signs, and the limits.
  uint64_t p = 1;
  // The 20 rounds run from 1 to 10^19, the largest power of ten in 64 bits. The final
  // multiplication wraps, which is defined for unsigned values, and its result is not used.
  for (int i = 0; i < 20; ++i, p *= 10) {
    // 0 - p wraps to the two's complement pattern of -p, so the signed writers see the negative
    // neighbours while the unsigned ones get values near the top of their range.
    for (uint64_t v : {p - 1, p, p + 1, 0 - p, 0 - p - 1, 0 - p + 1}) CheckWriters(v);
  }
  for (uint64_t v : {uint64_t{0}, uint64_t{kInt32Max}, uint64_t{1} << 31, uint64_t{1} << 32,
                     uint64_t{0xFFFFFFFF}, static_cast<uint64_t>(kInt64Max),
                     static_cast<uint64_t>(kInt64Min), kUInt64Max}) {
    CheckWriters(v);
  }
  std::mt19937_64 rng(7);
  for (int i = 0; i < 200000; ++i) {
    // Random magnitudes: shift a random word by a random amount.
    CheckWriters(rng() >> (rng() % 64));
  }

  char buf[32];
  // The Left writers return the address of the NUL, so stepping back over the 11 characters
  // reaches the start of the text. FastInt32ToBuffer, in the next line, returns the start itself.
  EXPECT_STREQ("-2147483648", FastInt32ToBufferLeft(kInt32Min, buf) - 11);
  EXPECT_EQ(buf, FastInt32ToBuffer(-5, buf));
  EXPECT_STREQ("-5", buf);
  EXPECT_EQ(buf, FastInt64ToBuffer(kInt64Min, buf));
  EXPECT_STREQ("-9223372036854775808", buf);
}

TEST(NumbersTest, HexWriters) {
  char buf[32];
  EXPECT_STREQ("000000ff", FastHex32ToBuffer(255, buf));
  EXPECT_STREQ("00000000deadbeef", FastHex64ToBuffer(0xdeadbeef, buf));
  EXPECT_STREQ("ffffffffffffffff", FastHex64ToBuffer(kUInt64Max, buf));
  EXPECT_STREQ("0", FastHexToBuffer(0, buf));
  char* digits = FastHexToBuffer(0x7fffffff, buf);
  EXPECT_STREQ("7fffffff", digits);
  // Eight digits start at 21 - 8 = 13, so the text has to be read from the returned pointer and
  // not from buf.
  EXPECT_EQ(buf + 13, digits);  // ends just before the NUL at offset 21
  // The count keeps the lowest digits and drops the higher ones: three digits of abcd are bcd.
  EXPECT_STREQ("bcd", InternalFastHexToBuffer(0xabcd, buf, 3));
  EXPECT_STREQ("", InternalFastHexToBuffer(0xabcd, buf, 0));
  EXPECT_EQ("000000000000002a", FpToString(42));
  // The high word comes first, and each word is padded to 16 digits; without the padding the
  // border between the words would be lost.
  EXPECT_EQ("0000000000000001ffffffffffffffff", Uint128ToHexString(uint128(1, kUInt64Max)));
  EXPECT_EQ(1u, Uint128High64(uint128(1, 2)));
  EXPECT_EQ(2u, Uint128Low64(uint128(1, 2)));
}

TEST(NumbersTest, Base36) {
  char buf[16];
  // The size includes room for the NUL, the returned length does not. A return of 0 means that the
  // text did not fit, which is unambiguous because even the value 0 prints one digit.
  EXPECT_EQ(1u, u64tostr_base36(35, 2, buf));
  EXPECT_STREQ("z", buf);
  EXPECT_EQ(0u, u64tostr_base36(36, 2, buf));  // "10" and its NUL need 3
  EXPECT_EQ(2u, u64tostr_base36(36, 3, buf));
  EXPECT_STREQ("10", buf);
  EXPECT_EQ(1u, u64tostr_base36(0, 2, buf));
  EXPECT_STREQ("0", buf);
  // 2^64 - 1 lies between 36^12 and 36^13, so no value needs more than 13 digits.
  EXPECT_EQ(13u, u64tostr_base36(kUInt64Max, sizeof(buf), buf));
  EXPECT_STREQ("3w5e11264sgsf", buf);
}

TEST(NumbersTest, GroupingAndSuffixes) {
  EXPECT_EQ("0", SimpleItoaWithCommas(int32_t{0}));
  EXPECT_EQ("999", SimpleItoaWithCommas(int32_t{999}));
  EXPECT_EQ("1,000", SimpleItoaWithCommas(int32_t{1000}));
  EXPECT_EQ("-1,234,567", SimpleItoaWithCommas(int32_t{-1234567}));
  EXPECT_EQ("-2,147,483,648", SimpleItoaWithCommas(kInt32Min));
  EXPECT_EQ("4,294,967,295", SimpleItoaWithCommas(uint32_t{4294967295u}));
  EXPECT_EQ("18,446,744,073,709,551,615", SimpleItoaWithCommas(kUInt64Max));
  EXPECT_EQ("-9,223,372,036,854,775,808", SimpleItoaWithCommas(kInt64Min));

  // A unit is used from twice its size up, and the remainder is dropped: 2047 stays plain, 2048
  // becomes 2K, and 2097151 / 1024 truncates to 2047K. The magnitude of kInt64Min, 2^63, does not
  // fit in int64_t; divided by 2^40 it gives 2^23 = 8388608.
  const std::pair<int64_t, const char*> kmgt[] = {
      {0, "0"},
      {2047, "2047"},
      {2048, "2K"},
      {-2048, "-2K"},
      {2097151, "2047K"},
      {2097152, "2M"},
      {int64_t{1} << 31, "2G"},
      {int64_t{1} << 41, "2T"},
      {kInt64Max, "8388607T"},
      {kInt64Min, "-8388608T"},
  };
  for (const auto& c : kmgt) EXPECT_EQ(c.second, ItoaKMGT(c.first)) << c.first;

  EXPECT_EQ("  42", IntToString(42, "%4d"));
  // PRId64 supplies the length modifier for int64_t, which is long on some platforms and long long
  // on others.
  EXPECT_EQ("-5", Int64ToString(-5, "%" PRId64));
  EXPECT_EQ("ff", UInt64ToString(255, "%" PRIx64));
  EXPECT_EQ("1.50", FloatToString(1.5f, "%.2f"));
}

// ---------------------------------------------------------------------------
// Floating point to text.

TEST(NumbersTest, DoubleAndFloatText) {
  char buf[kDoubleToBufferSize];
  // The text is expected to stay short where it still reads back as the same double: 0.1 needs one
  // digit, 1.0 / 3 needs 17. For the smallest subnormal 15 digits are enough, because its
  // neighbours are far away relative to its size.
  const std::pair<double, const char*> doubles[] = {
      {0.1, "0.1"},
      {1.0 / 3, "0.33333333333333331"},
      {1e21, "1e+21"},
      {0, "0"},
      {-2.5, "-2.5"},
      {HUGE_VAL, "inf"},
      {-HUGE_VAL, "-inf"},
      {std::numeric_limits<double>::denorm_min(), "4.94065645841247e-324"},
  };
  for (const auto& c : doubles) {
    EXPECT_STREQ(c.second, DoubleToBuffer(c.first, buf));
    EXPECT_EQ(c.second, SimpleDtoa(c.first));
  }
  EXPECT_EQ("nan", SimpleDtoa(std::nan("")));

  char fbuf[kFloatToBufferSize];
  EXPECT_STREQ("0.1", FloatToBuffer(0.1f, fbuf));
  EXPECT_EQ("0.333333343", SimpleFtoa(1.0f / 3));
  EXPECT_EQ("1e+10", SimpleFtoa(1e10f));
  // Eight significant digits would print 1.0005806e-36, which reads back
  // as a different float.
  float tricky;
  const uint32_t tricky_bits = 0x03aa3d6e;
  // Copying the bits gives exactly this float without breaking the aliasing rules, and no decimal
  // literal has to be rounded on the way.
  memcpy(&tricky, &tricky_bits, sizeof(tricky));
  EXPECT_EQ("1.00058055e-36", SimpleFtoa(tricky));
}

TEST(NumbersTest, DoubleTextReadsBack) {
  std::mt19937_64 rng(11);
  for (int i = 0; i < 100000; ++i) {
    double d;
    uint64_t bits = rng();
    // Clears the 11 exponent bits and keeps the sign. Random bits alone would have a zero exponent
    // only about once in 2048.
    if (i % 4 == 0) bits &= 0x800FFFFFFFFFFFFFull;  // a subnormal (or zero)
    memcpy(&d, &bits, sizeof(d));
    // A NaN does not compare equal even to itself, so the check below could not hold for it.
    if (!std::isfinite(d)) continue;
    char buf[kDoubleToBufferSize];
    ASSERT_EQ(d, strtod(DoubleToBuffer(d, buf), nullptr)) << buf;
  }
  for (int i = 0; i < 100000; ++i) {
    float f;
    uint32_t bits = static_cast<uint32_t>(rng());
    // The float counterpart of the mask above: the 8 exponent bits are cleared, the sign and the
    // fraction stay.
    if (i % 4 == 0) bits &= 0x807FFFFF;
    memcpy(&f, &bits, sizeof(f));
    if (!std::isfinite(f)) continue;
    char buf[kFloatToBufferSize];
    ASSERT_EQ(f, strtof(FloatToBuffer(f, buf), nullptr)) << buf;
  }
}

// ---------------------------------------------------------------------------

TEST(NumbersTest, AutoDigitStrCmp) {
  struct Case {
    const char* a;
    const char* b;
    int loose, strict;
  };
  // Runs of digits compare by value, so file9 sorts before file10. Strict mode also separates
  // equal values with different leading zeros, the one with more zeros first: x010 comes before
  // x10, where loose mode gives 0. The longest runs exceed 64 bits, so converting them to integers
  // could not order them, and "\x80" after "b" requires comparison as unsigned bytes.
  const Case cases[] = {
      {"", "a", -1, -1},
      {"a", "", 1, 1},
      {"", "", 0, 0},
      {"file9", "file10", -1, -1},
      {"x010", "x10", 0, -1},
      {"a1", "a01", 0, 1},
      {"a01b", "a1c", -1, -1},
      {"a2", "a10", -1, -1},
      {"a123", "a124", -1, -1},
      {"99999999999999999999999", "100000000000000000000000", -1, -1},
      {"a\x80", "ab", 1, 1},
      {"abc", "abd", -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    const int alen = strlen(c.a);
    const int blen = strlen(c.b);
    EXPECT_EQ(c.loose, AutoDigitStrCmp(c.a, alen, c.b, blen, false));
    EXPECT_EQ(c.strict, AutoDigitStrCmp(c.a, alen, c.b, blen, true));
    EXPECT_EQ(c.loose < 0, AutoDigitLessThan(c.a, alen, c.b, blen));
    EXPECT_EQ(c.strict < 0, StrictAutoDigitLessThan(c.a, alen, c.b, blen));
  }
}

TEST(NumbersTest, ParseDoubleRange) {
  // The empty braces clear the options that are not set here. The variants below start as copies,
  // so their rows differ from the plain dash rules only in the fields they change.
  DoubleRangeOptions dash = {};
  dash.separators = "-";
  dash.end_terminates = true;
  DoubleRangeOptions dash_question = dash;
  dash_question.question_marks_unbounded = true;
  DoubleRangeOptions dots = dash;
  // With a dot as separator, "1.5" is still one number, while "1..5" and "1...5" are ranges from 1
  // to 5.
  dots.separators = ".";
  DoubleRangeOptions comparators = dash;
  // A comparator leaves the other side unbounded. ">3" and ">=3" give the same bounds, so the
  // result does not tell whether the limit is inclusive.
  comparators.comparators_allowed = true;
  DoubleRangeOptions currency = dash;
  currency.currency_allowed = true;
  DoubleRangeOptions two = dash;
  two.num_required_bounds = 2;
  DoubleRangeOptions required = dash;
  required.separator_required = true;
  DoubleRangeOptions terminated = dash;
  // The range now has to be followed by a terminator. "1-5)" is accepted with end at 3, on the
  // parenthesis itself, and "1-5" alone is refused.
  terminated.end_terminates = false;
  terminated.terminators = ")";

  const double inf = HUGE_VAL;
  struct Case {
    const char* text;
    const DoubleRangeOptions* opts;
    bool ok;
    double from, to;
    int end;  // offset of *end when ok
  };
  // A leading dash can be a separator or a sign: "-5" means up to 5, but in "-5-10" a second dash
  // follows, so the range starts at -5. A lone "5" is a lower bound with no upper one, and an
  // empty text is unbounded on both sides.
  const Case cases[] = {
      {"1-5", &dash, true, 1, 5, 3},
      {"-5", &dash, true, -inf, 5, 2},
      {"5-", &dash, true, 5, inf, 2},
      {"5", &dash, true, 5, inf, 1},
      {"-5-10", &dash, true, -5, 10, 5},
      {"1.5-2.5", &dash, true, 1.5, 2.5, 7},
      {"?-5", &dash_question, true, -inf, 5, 3},
      {"?-?", &dash_question, true, -inf, inf, 3},
      {"1..5", &dots, true, 1, 5, 4},
      {"1.5", &dots, true, 1.5, inf, 3},
      {"1...5", &dots, true, 1, 5, 5},
      {">=3", &comparators, true, 3, inf, 3},
      {">3", &comparators, true, 3, inf, 2},
      {"<3", &comparators, true, -inf, 3, 2},
      {"<x", &comparators, false, 0, 0, 0},
      {"$5-$10", &currency, true, 5, 10, 6},
      {"1-5x", &dash, false, 0, 0, 0},
      {"1-5)", &terminated, true, 1, 5, 3},
      {"1-5", &terminated, false, 0, 0, 0},
      {"5", &two, false, 0, 0, 0},
      {"1-5", &two, true, 1, 5, 3},
      {"5", &required, false, 0, 0, 0},
      {"x", &dash, false, 0, 0, 0},
      {"", &dash, true, -inf, inf, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    double from = 0, to = 0;
    const char* end = nullptr;
    bool saw_currency = false;
    // With the length and NUL-terminated.
    for (int len : {static_cast<int>(strlen(c.text)), -1}) {
      ASSERT_EQ(c.ok, ParseDoubleRange(c.text, len, &end, &from, &to, &saw_currency, *c.opts));
      if (!c.ok) continue;
      EXPECT_EQ(c.from, from);
      EXPECT_EQ(c.to, to);
      EXPECT_EQ(c.end, end - c.text);
    }
  }

  double from = 0, to = 0;
  const char* end;
  bool saw_currency = false;
  ASSERT_TRUE(ParseDoubleRange("$5-$10", -1, &end, &from, &to, &saw_currency, currency));
  EXPECT_TRUE(saw_currency);
  ASSERT_TRUE(ParseDoubleRange("5-10", -1, &end, &from, &to, &saw_currency, currency));
  // The flag is still true from the call before, so this shows that a parse without a currency
  // sign resets it.
  EXPECT_FALSE(saw_currency);
  ASSERT_TRUE(ParseDoubleRange("5-10", -1, &end, &from, &to, nullptr, currency));

  // A length shorter than the text: nothing beyond it is read.
  ASSERT_TRUE(ParseDoubleRange("1-56", 3, &end, &from, &to, nullptr, dash));
  // Length 3 cuts the text after "1-5", so the bound is 5 and not 56.
  EXPECT_EQ(5, to);

  // Unbounded sides keep the caller's values when asked to.
  DoubleRangeOptions keep = dash;
  // In the table an open side becomes an infinity. With this flag from keeps its -1, while the
  // bound that is present still overwrites to.
  keep.keep_unbounded_values = true;
  from = -1;
  to = 100;
  ASSERT_TRUE(ParseDoubleRange("-5", -1, &end, &from, &to, nullptr, keep));
  EXPECT_EQ(-1, from);
  EXPECT_EQ(5, to);
}

}  // namespace
