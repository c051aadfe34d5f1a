// Copyright (c) the Orvex developers.

#include "gutil/utf/rune.h"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(RuneTest, Decode) {
  struct Case { std::string bytes; Rune rune; int consumed; };
  const Case cases[] = {
    {"A", 'A', 1},
    {"\xC3\xA9", 0xE9, 2},
    {"\xC3", Runeerror, 0},              // incomplete: need more bytes
    {"\xC3\x41", Runeerror, 1},          // not a continuation byte
    {"\xC0\x80", Runeerror, 1},          // overlong
    {"\x80\x80", Runeerror, 1},          // continuation byte as lead
    {"\xE2\x82\xAC", 0x20AC, 3},
    {"\xE2\x82", Runeerror, 0},
    {"\xE0\x80\x80", Runeerror, 1},      // overlong three-byte form
    {"\xED\xA0\x80", 0xD800, 3},         // surrogates are accepted
    {"\xF0\x9F\x98\x80", 0x1F600, 4},
    {"\xF0\x9F\x98", Runeerror, 0},
    {"\xF0\x80\x80\x80", Runeerror, 1},  // overlong four-byte form
    {"\xF4\x90\x80\x80", 0x110000, 4},   // beyond the largest code point
    {"\xF8\x88\x80\x80", Runeerror, 1},  // never a lead byte
    {std::string("\0", 1), 0, 1},
    {"", Runeerror, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    Rune r = -7;
    EXPECT_EQ(c.consumed, charntorune(&r, c.bytes.data(), c.bytes.size()));
    EXPECT_EQ(c.rune, r);
  }
}

TEST(RuneTest, ChartoruneStopsAtNul) {
  Rune r;
  EXPECT_EQ(1, chartorune(&r, "\xC3"));  // the NUL after it is no continuation
  EXPECT_EQ(Runeerror, r);
  EXPECT_EQ(3, chartorune(&r, "\xE2\x82\xAC"));
  EXPECT_EQ(0x20AC, r);
}

TEST(RuneTest, IsValid) {
  Rune r;
  int consumed;
  EXPECT_TRUE(isvalidcharntorune("\xEF\xBF\xBD", 3, &r, &consumed));
  EXPECT_EQ(Runeerror, r);
  EXPECT_EQ(3, consumed);
  EXPECT_FALSE(isvalidcharntorune("\xC3\x41", 2, &r, &consumed));
  EXPECT_EQ(1, consumed);
  EXPECT_TRUE(isvalidcharntorune("z", 1, &r, &consumed));
}

TEST(RuneTest, StrictRefusesWhatStandardUtf8HasNoCharacterFor) {
  struct Case {
    std::string bytes;
    bool valid;      // isvalidcharntorune
    bool strict;     // isstrictcharntorune
  };
  const Case cases[] = {
      {"a", true, true},
      {"\xC3\xA9", true, true},
      {"\xEF\xBF\xBD", true, true},          // a genuine U+FFFD
      {"\xED\x9F\xBF", true, true},          // U+D7FF, just below the halves
      {"\xED\xA0\x80", true, false},         // U+D800
      {"\xED\xBF\xBF", true, false},         // U+DFFF
      {"\xEE\x80\x80", true, true},          // U+E000
      {"\xF4\x8F\xBF\xBF", true, true},      // U+10FFFF
      {"\xF4\x90\x80\x80", true, false},     // U+110000
      {"\xF7\xBF\xBF\xBF", true, false},     // U+1FFFFF
      {"\xC0\x80", false, false},             // an overlong NUL
      {"\xE0\x80\xAF", false, false},         // an overlong slash
      {"\xF0\x9F\x98", false, false},         // truncated
      {"\x80", false, false},
      {"\xFF", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes.size());
    Rune r;
    int consumed;
    int n = static_cast<int>(c.bytes.size());
    EXPECT_EQ(c.valid, isvalidcharntorune(c.bytes.data(), n, &r, &consumed) != 0);
    EXPECT_EQ(c.strict, isstrictcharntorune(c.bytes.data(), n, &r, &consumed) != 0);
    if (c.strict) {
      EXPECT_EQ(n, consumed);
    }
  }
}

TEST(RuneTest, Encode) {
  struct Case { Rune rune; std::string bytes; };
  const Case cases[] = {
    {0x7F, "\x7F"},
    {0x80, "\xC2\x80"},
    {0x7FF, "\xDF\xBF"},
    {0x800, "\xE0\xA0\x80"},
    {0xD800, "\xED\xA0\x80"},
    {0xFFFF, "\xEF\xBF\xBF"},
    {0x10000, "\xF0\x90\x80\x80"},
    {0x10FFFF, "\xF4\x8F\xBF\xBF"},
    {0x110000, "\xEF\xBF\xBD"},
    {-1, "\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rune);
    char buf[UTFmax];
    int n = runetochar(buf, &c.rune);
    EXPECT_EQ(c.bytes, std::string(buf, n));
    EXPECT_EQ(n, runelen(c.rune));
  }
}

// Every code point the encoder writes decodes back to itself, and the
// length functions agree with the encoder.
TEST(RuneTest, RoundTripAllCodePoints) {
  char buf[UTFmax];
  for (Rune r = 0; r <= Runemax; ++r) {
    int n = runetochar(buf, &r);
    ASSERT_EQ(n, runenlen(&r, 1)) << r;
    ASSERT_EQ(1, fullrune(buf, n)) << r;
    Rune back;
    ASSERT_EQ(n, charntorune(&back, buf, n)) << r;
    ASSERT_EQ(r, back);
  }
  Rune several[] = {'a', 0xE9, 0x20AC, 0x1F600};
  EXPECT_EQ(10, runenlen(several, 4));
}

TEST(RuneTest, Fullrune) {
  EXPECT_EQ(0, fullrune("\xE2\x82", 0));
  EXPECT_EQ(1, fullrune("a", 1));
  EXPECT_EQ(0, fullrune("\xE2\x82", 2));
  EXPECT_EQ(1, fullrune("\xE2\x82\x41", 3));  // the third byte is not examined
  EXPECT_EQ(0, fullrune("\xF0\x9F\x98", 3));
  EXPECT_EQ(1, fullrune("\xF0\x9F\x98\x80", 4));
  EXPECT_EQ(1, fullrune("\xC3\xA9", 2));
}

}  // namespace
