// Copyright (c) the Orvex developers.

#include "gutil/stringprintf.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Checks the formatting functions at their edges: the stack buffer's size, the vector's argument
// limit and truncation into a small buffer. Lengths and vector sizes are chosen to fall on both
// sides of each limit.
TEST(StringPrintfTest, Formats) {
  EXPECT_EQ("a 1 2.50", StringPrintf("%s %d %.2f", "a", 1, 2.5));
  EXPECT_EQ("", StringPrintf("%s", ""));
  // Beyond the stack buffer: the exact-size second pass.
  const std::string long_text(2000, 'x');
  EXPECT_EQ(long_text + "!", StringPrintf("%s!", long_text.c_str()));
  // With its NUL this exactly fills the 1024-byte stack buffer; the added "z" forces the second
  // pass.
  const std::string exactly(1023, 'y');
  EXPECT_EQ(exactly, StringPrintf("%s", exactly.c_str()));
  EXPECT_EQ(exactly + "z", StringPrintf("%sz", exactly.c_str()));

  std::string dst = "old";
  EXPECT_EQ("new 7", SStringPrintf(&dst, "new %d", 7));
  EXPECT_EQ("new 7", dst);
  StringAppendF(&dst, "+%s", long_text.c_str());
  EXPECT_EQ("new 7+" + long_text, dst);
}

TEST(StringPrintfTest, Vector) {
  EXPECT_EQ("a-", StringPrintfVector("%s-%s", {"a"}));
  EXPECT_EQ("a-b", StringPrintfVector("%s-%s", {"a", "b", "unused"}));
  // The largest vector accepted, one below the size that aborts.
  std::vector<std::string> full(32, "x");
  EXPECT_EQ("xx", StringPrintfVector("%s%s", full));
}

TEST(StringPrintfDeathTest, VectorLimit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::vector<std::string> too_many(33, "x");
  EXPECT_DEATH(StringPrintfVector("%s", too_many),
               "StringPrintfVector currently only supports up to 32 arguments");
}

TEST(StringPrintfTest, SafeSnprintf) {
  char buf[4];
  // Four characters need five bytes with the NUL, so this gives 0, the same value the empty text
  // gives on success.
  EXPECT_EQ(0, SafeSnprintf(buf, sizeof(buf), "%s", "abcd"));
  EXPECT_EQ(3, SafeSnprintf(buf, sizeof(buf), "%s", "abc"));
  EXPECT_STREQ("abc", buf);
  EXPECT_EQ(0, SafeSnprintf(buf, sizeof(buf), "%s", ""));
}

}  // namespace
