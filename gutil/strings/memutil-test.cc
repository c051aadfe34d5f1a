// Copyright (c) the Orvex developers.

#include "gutil/strings/memutil.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace {

// Offset of a match in 'text', or -1 for null.
template <typename F>
long Find(F f, const std::string& text, const std::string& pattern) {
  const char* hit = f(text.data(), text.size(), pattern.data(), pattern.size());
  return hit == nullptr ? -1 : hit - text.data();
}

TEST(MemutilTest, Match) {
  struct Case { std::string text, pattern; long memmatch, exact, nocase; };
  const Case cases[] = {
    {"", "", 0, 0, 0},
    {"abc", "", 0, 0, 0},
    {"abc", "abc", 0, 0, 0},
    {"abc", "abcd", -1, -1, -1},
    {"xxabcxx", "ABC", -1, -1, 2},
    {"aaab", "aab", 1, 1, 1},            // the scan steps back after "aa"
    {"abababc", "ababc", 2, 2, 2},
    {std::string("a\0b\0c", 5), std::string("b\0c", 3), 2, 2, 2},
    {std::string("a\0b", 3), std::string("\0c", 2), -1, -1, -1},
    {"abcabc", "bc", 1, 1, 1},
    {"abc", "c", 2, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + "/" + c.pattern);
    EXPECT_EQ(c.memmatch, Find(memmatch, c.text, c.pattern));
    EXPECT_EQ(c.exact, Find(int_memmatch<true>, c.text, c.pattern));
    EXPECT_EQ(c.nocase, Find(int_memmatch<false>, c.text, c.pattern));
  }
}

// memmatch never reads past the range: the pattern's first byte just beyond
// the end must not be found.
TEST(MemutilTest, MatchStaysInRange) {
  std::string text = "xxxab";
  EXPECT_EQ(nullptr, memmatch(text.data(), 4, "ab", 2));
  EXPECT_EQ(nullptr, int_memmatch<true>(text.data(), 4, "ab", 2));
}

TEST(MemutilTest, Casecmp) {
  EXPECT_LT(memcasecmp("ABC", "abd", 3), 0);
  EXPECT_EQ(0, memcasecmp("abc", "ABC", 3));
  EXPECT_EQ(0, memcasecmp("abX", "abY", 2));
  // Differences are of unsigned bytes: 0xFF sorts after 'a'.
  EXPECT_GT(memcasecmp("\xFF", "a", 1), 0);
  EXPECT_EQ(0, memcasecmp("x", "y", 0));
}

TEST(MemutilTest, SpansAndSets) {
  EXPECT_EQ(2u, memspn("aabxa", 5, "a"));
  EXPECT_EQ(2u, memcspn("abc", 3, "c"));
  EXPECT_EQ(3u, memcspn("abc", 3, "z"));
  // NUL is never a member of a set.
  EXPECT_EQ(0u, memspn("\0a", 2, "a"));
  EXPECT_EQ(2u, memcspn("a\0b", 3, "b"));
  std::string s = "hello";
  EXPECT_EQ(s.data() + 2, mempbrk(s.data(), s.size(), "lo"));
  EXPECT_EQ(nullptr, mempbrk(s.data(), s.size(), ""));
  EXPECT_EQ(nullptr, mempbrk(s.data(), s.size(), "z"));
}

TEST(MemutilTest, Memrchr) {
  std::string s = "abca";
  EXPECT_EQ(s.data() + 3, memrchr(s.data(), 'a', s.size()));
  EXPECT_EQ(s.data(), memrchr(s.data(), 'a', 3));
  EXPECT_EQ(nullptr, memrchr(s.data(), 'a', 0));
  EXPECT_EQ(nullptr, memrchr(s.data(), 'z', s.size()));
  std::string high = "x\xE9y";
  EXPECT_EQ(high.data() + 1, memrchr(high.data(), 0xE9, high.size()));
  EXPECT_EQ(high.data() + 1, memrchr(high.data(), static_cast<char>(0xE9), high.size()));
}

TEST(MemutilTest, Memdup) {
  std::string s("a\0b", 3);
  char* copy = memdup(s.data(), s.size());
  ASSERT_NE(nullptr, copy);
  EXPECT_EQ(s, std::string(copy, 3));
  free(copy);
}

}  // namespace
