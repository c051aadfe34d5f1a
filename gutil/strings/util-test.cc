// Copyright (c) the Orvex developers.

#include "gutil/strings/util.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Offset of 'p' in 'base', or -1 for null.
long Off(const char* base, const char* p) { return p == nullptr ? -1 : p - base; }

// Checks the string helpers by fixed examples: byte classes, searches in C strings, replacing and
// counting, separators and successors, editing by position, small parsers, line reading,
// range-limited number parsing and HTTP-style dates. Many searches that return a pointer are
// compared as offsets through Off, where -1 stands for null, so a failure prints a number. Each
// test builds its own data, and the examples favour boundaries: a limit that just fits beside one
// that is a character short, empty input and null.
TEST(AsciiTest, ClassesOfEveryByte) {
  for (int i = 0; i < 256; ++i) {
    // Bytes from 0x80 up become negative where char is signed, so this also covers negative
    // arguments to the classifiers.
    const char c = static_cast<char>(i);
    SCOPED_TRACE(i);
    EXPECT_EQ((i >= 0x09 && i <= 0x0D) || i == 0x20, ascii_isspace(c));
    EXPECT_EQ(i >= '0' && i <= '9', ascii_isdigit(c));
    const bool alpha = (i >= 'A' && i <= 'Z') || (i >= 'a' && i <= 'z');
    EXPECT_EQ(alpha, ascii_isalpha(c));
    EXPECT_EQ(alpha || (i >= '0' && i <= '9'), ascii_isalnum(c));
    EXPECT_EQ((i >= '0' && i <= '9') || (i >= 'a' && i <= 'f') || (i >= 'A' && i <= 'F'),
              ascii_isxdigit(c));
    EXPECT_EQ(i >= 0x20 && i <= 0x7E, ascii_isprint(c));
    EXPECT_EQ(i >= 'A' && i <= 'Z' ? i + 32 : i, static_cast<unsigned char>(ascii_tolower(c)));
    EXPECT_EQ(i >= 'a' && i <= 'z' ? i - 32 : i, static_cast<unsigned char>(ascii_toupper(c)));
  }
}

TEST(StringBufferTest, FillInPlace) {
  std::string s;
  EXPECT_EQ(nullptr, string_as_array(&s));
  STLStringResizeUninitialized(&s, 3);
  EXPECT_EQ(3u, s.size());
  EXPECT_EQ(&s[0], string_as_array(&s));
  STLAssignToString(&s, "abc", 2);
  EXPECT_EQ("ab", s);
  STLAppendToString(&s, nullptr, 0);
  FastStringAppend(&s, "cd", 2);
  EXPECT_EQ("abcd", s);
  STLAssignToString(&s, nullptr, 0);
  EXPECT_EQ("", s);
}

TEST(UtilTest, SearchingCStrings) {
  const char* text = "abcABCabc";
  EXPECT_EQ(2, Off(text, strnchr(text, 'c', 3)));
  EXPECT_EQ(-1, Off(text, strnchr(text, 'c', 2)));
  EXPECT_EQ(-1, Off("ab\0c", strnchr("ab\0c", 'c', 4)));  // stops at the NUL

  // The match takes offsets 3 to 5, so a limit of 6 just holds it and 5 does not.
  EXPECT_EQ(3, Off(text, strnstr(text, "ABC", 6)));
  EXPECT_EQ(-1, Off(text, strnstr(text, "ABC", 5)));
  EXPECT_EQ(0, Off(text, strnstr(text, "", 0)));
  EXPECT_EQ(nullptr, strnstr("x\0ab", "ab", 4));  // stops at the NUL

  // On success the result is just past the prefix, not its start; the suffix functions return
  // where the suffix begins.
  EXPECT_EQ(2, Off(text, strnprefix(text, 9, "ab", 2)));
  EXPECT_EQ(-1, Off(text, strnprefix(text, 9, "AB", 2)));
  EXPECT_EQ(2, Off(text, strncaseprefix(text, 9, "AB", 2)));
  EXPECT_EQ(-1, Off(text, strnprefix(text, 1, "ab", 2)));
  EXPECT_EQ(7, Off(text, strnsuffix(text, 9, "bc", 2)));
  EXPECT_EQ(7, Off(text, strncasesuffix(text, 9, "BC", 2)));
  EXPECT_EQ(-1, Off(text, strnsuffix(text, 9, "BC", 2)));
  char suffixed[] = "file.TXT";
  EXPECT_EQ(4, Off(suffixed, strcasesuffix(suffixed, ".txt")));
  EXPECT_EQ(-1, Off(suffixed, strcasesuffix(suffixed, "x.file.txt")));

  // The count starts at 1: the dots are at offsets 1 and 3, a third gives null, and 0 gives the
  // start of the text.
  EXPECT_EQ(3, Off("a.b.c", strchrnth("a.b.c", '.', 2)));
  EXPECT_EQ(-1, Off("a.b.c", strchrnth("a.b.c", '.', 3)));
  EXPECT_EQ(0, Off("a.b.c", strchrnth("a.b.c", '.', 0)));
  EXPECT_EQ(nullptr, strchrnth(nullptr, '.', 1));
  EXPECT_EQ(1, Off("a.b.c", AdjustedLastPos("a.b.c", '.', 1)));
  // Unlike strchrnth, a count that is too high, or 0, falls back to the last separator; null is
  // left for a text without one or a null text.
  EXPECT_EQ(3, Off("a.b.c", AdjustedLastPos("a.b.c", '.', 5)));
  EXPECT_EQ(3, Off("a.b.c", AdjustedLastPos("a.b.c", '.', 0)));
  EXPECT_EQ(-1, Off("abc", AdjustedLastPos("abc", '.', 1)));
  EXPECT_EQ(nullptr, AdjustedLastPos(nullptr, '.', 1));

  EXPECT_EQ(2, Off(text, gstrcasestr(text, "cabc")));
  EXPECT_EQ(0, Off(text, gstrcasestr(text, "")));
  EXPECT_EQ(-1, Off(text, gstrcasestr(text, "abcd")));
  EXPECT_EQ(-1, Off(text, gstrncasestr(text, "cab", 4)));
  EXPECT_EQ(2, Off(text, gstrncasestr(text, "cab", 5)));
  char mutable_text[] = "xyZ";
  EXPECT_EQ(mutable_text + 1, gstrncasestr(mutable_text, "yz", 3));
}

TEST(UtilTest, SplitAlnumAndDelimitedSearches) {
  const char* text = "foo_bar-Baz";
  // Prefix, split character and suffix together match "bar-Baz" at offsets 4 to 10, which needs
  // all 11 characters; a limit of 10 loses the last letter and 6 cuts into "bar".
  EXPECT_EQ(4, Off(text, gstrncasestr_split(text, "BAR", '-', "baz", 11)));
  EXPECT_EQ(-1, Off(text, gstrncasestr_split(text, "bar", '-', "baz", 10)));
  EXPECT_EQ(-1, Off(text, gstrncasestr_split(text, "bar", '-', "baz", 6)));
  EXPECT_EQ(7, Off(text, gstrncasestr_split(text, nullptr, '-', "", 11)));
  EXPECT_EQ(3, Off(text, gstrncasestr_split(text, "", '_', nullptr, 11)));

  EXPECT_EQ(4, Off("The Quick-Fox", strcasestr_alnum("The Quick-Fox", "quick fox")));
  // A pattern without any letter or digit acts as empty and matches at 0.
  EXPECT_EQ(0, Off("abc", strcasestr_alnum("abc", "--")));
  EXPECT_EQ(-1, Off("abc", strcasestr_alnum("abc", "abcd")));
  EXPECT_EQ(2, Off("a-b-c", strcasestr_alnum("a-b-c", "B-C")));

  const char* fields = "a,,bc,b";
  // A match must fill a whole field: the b at offset 3 begins "bc", so the field at 6 is found.
  EXPECT_EQ(6, Off(fields, strstr_delimited(fields, "b", ',')));
  EXPECT_EQ(3, Off(fields, strstr_delimited(fields, "bc", ',')));
  EXPECT_EQ(-1, Off(fields, strstr_delimited(fields, "c", ',')));
  EXPECT_EQ(0, Off(fields, strstr_delimited(fields, "", ',')));
  EXPECT_EQ(nullptr, strstr_delimited(nullptr, "a", ','));

  char buf[] = "a,b;c";
  // rest advances field by field and becomes null after the last one, which makes the next call
  // return null; buf is a writable array since fields are ended in place.
  char* rest = buf;
  EXPECT_STREQ("a", gstrsep(&rest, ",;"));
  EXPECT_STREQ("b", gstrsep(&rest, ",;"));
  EXPECT_STREQ("c", gstrsep(&rest, ",;"));
  EXPECT_EQ(nullptr, rest);
  EXPECT_EQ(nullptr, gstrsep(&rest, ",;"));
}

TEST(UtilTest, ReplaceAndCount) {
  // Matches are taken left to right without overlap: "aa" is used up at 0 and the last a stays.
  EXPECT_EQ("ba", StringReplace("aaa", "aa", "b", true));
  EXPECT_EQ("xbaa", StringReplace("xaaaa", "aa", "b", false));
  EXPECT_EQ("abc", StringReplace("abc", "", "x", true));
  std::string res = "keep:";
  StringReplace("a.b.c", ".", "::", true, &res);
  EXPECT_EQ("keep:a::b::c", res);

  std::string s = "aaa";
  EXPECT_EQ(1, GlobalReplaceSubstring("aa", "b", &s));
  EXPECT_EQ("ba", s);
  s = "abc";
  EXPECT_EQ(0, GlobalReplaceSubstring("x", "y", &s));
  EXPECT_EQ(0, GlobalReplaceSubstring("", "y", &s));
  EXPECT_EQ("abc", s);
  s = "a-b-c";
  EXPECT_EQ(2, GlobalReplaceSubstring("-", "", &s));
  EXPECT_EQ("abc", s);

  EXPECT_EQ(2, CountSubstring("aaa", "aa"));
  EXPECT_EQ(0, CountSubstring("", "a"));
  // Here overlaps count: the matches start at 0, 2 and 4, just as "aaa" above has "aa" at 0 and 1.
  EXPECT_EQ(3, CountSubstring("abababa", "aba"));
}

TEST(UtilDeathTest, BrokenPreconditions) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(CountSubstring("abc", ""), "substring.length\\(\\) > 0");
  EXPECT_DEATH(GlobalReplaceSubstring("a", "b", nullptr), "s != NULL");
  EXPECT_DEATH(ScanForFirstWord("a", static_cast<const char**>(nullptr)),
               "end_ptr != NULL.*precondition violated");
  std::vector<std::string> v = {"a", "b", "c"};
  // Indices must rise strictly, so a repeated one is refused; InsertString below lets positions
  // repeat but not fall.
  EXPECT_DEATH(RemoveStrings(&v, {1, 1}), "indices\\[lcv - 1\\] < indices\\[lcv\\]");
  std::string s = "abc";
  EXPECT_DEATH(InsertString(&s, {2, 1}, "|"), "pos >= last_pos");
  EXPECT_DEATH(InsertString(&s, {4}, "|"), "pos <= s_len");
}

TEST(UtilTest, Nth) {
  EXPECT_EQ(3u, FindNth("a.b.c", '.', 2));
  EXPECT_EQ(1u, FindNth("a.b.c", '.', 1));
  EXPECT_EQ(StringPiece::npos, FindNth("a.b.c", '.', 3));
  EXPECT_EQ(StringPiece::npos, FindNth("a.b.c", '.', 0));
  EXPECT_EQ(3u, ReverseFindNth("a.b.c", '.', 1));
  EXPECT_EQ(1u, ReverseFindNth("a.b.c", '.', 2));
  EXPECT_EQ(StringPiece::npos, ReverseFindNth("a.b.c", '.', 3));
  EXPECT_EQ(StringPiece::npos, ReverseFindNth("a.b.c", '.', 0));
  EXPECT_EQ(StringPiece::npos, ReverseFindNth("", '.', 1));
}

TEST(UtilTest, LinesAndSuccessors) {
  std::string text = "ab\r\ncd";
  StringPiece eol = strings::FindEol(text);
  EXPECT_EQ(text.data() + 2, eol.data());
  EXPECT_EQ(2, eol.size());
  // A lone \r or \n is a line end of one byte; only \r followed by \n is taken as a pair.
  EXPECT_EQ(1, strings::FindEol("a\rb").size());
  EXPECT_EQ(1, strings::FindEol("a\n\r").size());
  std::string ab = "ab";
  eol = strings::FindEol(ab);
  // With no line end the result is an empty view at the end of the text, not a null one.
  EXPECT_EQ(ab.data() + 2, eol.data());
  EXPECT_TRUE(eol.empty());

  EXPECT_TRUE(OnlyWhitespace(""));
  EXPECT_TRUE(OnlyWhitespace(" \t\r\n\v\f"));
  EXPECT_FALSE(OnlyWhitespace(" x "));
  EXPECT_FALSE(OnlyWhitespace("\xa0"));

  // The smallest text after all those with this prefix: the last byte goes up by one, and trailing
  // 0xff bytes, which cannot, are dropped first. Nothing but 0xff, or nothing at all, gives "".
  EXPECT_EQ("ac", PrefixSuccessor("ab"));
  EXPECT_EQ("b", PrefixSuccessor("a\xff"));
  EXPECT_EQ("", PrefixSuccessor("\xff\xff"));
  EXPECT_EQ("", PrefixSuccessor(""));
  EXPECT_EQ(std::string("ab\0", 3), ImmediateSuccessor("ab"));

  std::string sep;
  // After the common "ab", c is raised to d, which is still below z, so the shorter "abd"
  // separates the two.
  FindShortestSeparator("abcd", "abzz", &sep);
  EXPECT_EQ("abd", sep);
  // Raising c would give "abd", which is the limit itself, so the start stays as it is.
  FindShortestSeparator("abc", "abd", &sep);
  EXPECT_EQ("abc", sep);
  FindShortestSeparator("a\xff" "c", "b", &sep);
  EXPECT_EQ("a\xff" "c", sep);
  FindShortestSeparator("abc", "abc", &sep);
  EXPECT_EQ("abc", sep);
  FindShortestSeparator("a1x", "a2", &sep);  // "a2" is not below the limit
  EXPECT_EQ("a1x", sep);
}

TEST(UtilTest, RemoveAndInsert) {
  std::vector<std::string> v = {"a", "b", "c", "d"};
  RemoveStrings(&v, {0, 2});
  // The last element fills the hole, so order is not kept: d takes the place of a.
  EXPECT_EQ((std::vector<std::string>{"d", "b"}), v);

  std::string s = "abcdef";
  UniformInsertString(&s, 2, "-");
  EXPECT_EQ("ab-cd-ef", s);
  s = "abcdefg";
  UniformInsertString(&s, 3, ", ");
  EXPECT_EQ("abc, def, g", s);
  s = "abcdef";
  UniformInsertString(&s, 6, "-");
  UniformInsertString(&s, 0, "-");
  UniformInsertString(&s, 2, "");
  EXPECT_EQ("abcdef", s);

  s = "abc";
  // Positions refer to the text before any insertion, so 3 is still the end after the insert at 0.
  InsertString(&s, {0, 3}, "|");
  EXPECT_EQ("|abc|", s);
  s = "abc";
  InsertString(&s, {1, 1}, "|");
  EXPECT_EQ("a||bc", s);
  InsertString(&s, {}, "|");
  EXPECT_EQ("a||bc", s);
}

TEST(UtilTest, SmallParsers) {
  EXPECT_TRUE(IsAscii("abc\x7f", 4));
  EXPECT_FALSE(IsAscii("ab\x80", 3));

  std::unique_ptr<char[]> dup(strdup_with_new("abc"));
  EXPECT_STREQ("abc", dup.get());
  dup.reset(strndup_with_new("abcdef", 3));
  EXPECT_STREQ("abc", dup.get());
  dup.reset(strndup_with_new("ab", 4));
  // Five bytes: the copy has room for 4 characters and a NUL, and the unused part is zeroed.
  EXPECT_EQ(0, memcmp("ab\0\0\0", dup.get(), 5));
  EXPECT_EQ(nullptr, strdup_with_new(nullptr));

  const char* end = nullptr;
  const char* text = "  word more";
  EXPECT_EQ(2, Off(text, ScanForFirstWord(text, &end)));
  EXPECT_EQ(6, Off(text, end));
  EXPECT_EQ(nullptr, ScanForFirstWord(" \t ", &end));
  EXPECT_EQ(nullptr, ScanForFirstWord(static_cast<const char*>(nullptr), &end));
  char mutable_text[] = "x y";
  char* mutable_end = nullptr;
  EXPECT_EQ(mutable_text, ScanForFirstWord(mutable_text, &mutable_end));
  EXPECT_EQ(mutable_text + 1, mutable_end);

  EXPECT_EQ(4, Off("_a1b+", AdvanceIdentifier("_a1b+")));
  EXPECT_EQ(nullptr, AdvanceIdentifier("1ab"));
  EXPECT_TRUE(IsIdentifier("ab_1"));
  EXPECT_FALSE(IsIdentifier("ab-1"));
  EXPECT_FALSE(IsIdentifier(""));

  char* tag;
  char* value;
  int tag_len, value_len;
  // The pair found is the one after the first '&', and '#' ends its value; without an '&' the
  // search starts at the beginning of the text.
  const char* attrs = "?a=1&bc=23#rest";
  ASSERT_TRUE(FindTagValuePair(attrs, '=', '&', '#', &tag, &tag_len, &value, &value_len));
  EXPECT_EQ("bc", std::string(tag, tag_len));
  EXPECT_EQ("23", std::string(value, value_len));
  ASSERT_TRUE(FindTagValuePair("k=v", '=', '&', '\0', &tag, &tag_len, &value, &value_len));
  EXPECT_EQ("k", std::string(tag, tag_len));
  EXPECT_EQ("v", std::string(value, value_len));
  EXPECT_FALSE(FindTagValuePair("&k#=v", '=', '&', '#', &tag, &tag_len, &value, &value_len));
  EXPECT_FALSE(FindTagValuePair("novalue", '=', '&', '#', &tag, &tag_len, &value, &value_len));
  EXPECT_FALSE(FindTagValuePair(nullptr, '=', '&', '#', &tag, &tag_len, &value, &value_len));
}

TEST(UtilTest, GetlineFromStdioFile) {
  FILE* file = tmpfile();
  ASSERT_NE(nullptr, file);
  fputs("ab\ncd\nx", file);
  rewind(file);
  std::string line = "stale";
  EXPECT_TRUE(GetlineFromStdioFile(file, &line, '\n'));
  EXPECT_EQ("ab", line);
  EXPECT_TRUE(GetlineFromStdioFile(file, &line, '\n'));
  EXPECT_EQ("cd", line);
  // The last line has no terminator: its text is delivered although the result is false, so a
  // caller must look at line after a false return.
  EXPECT_FALSE(GetlineFromStdioFile(file, &line, '\n'));
  EXPECT_EQ("x", line);
  EXPECT_FALSE(GetlineFromStdioFile(file, &line, '\n'));
  EXPECT_EQ("", line);
  fclose(file);
}

TEST(UtilTest, RangeLimitedIntegers) {
  char* end;
  // An arbitrary non-zero mark: it shows whether a call sets errno, and below that an in-range
  // value leaves it alone.
  errno = 42;
  EXPECT_EQ(2147483647, strto32_adapter("2147483648", &end, 10));
  EXPECT_EQ(ERANGE, errno);
  errno = 42;
  EXPECT_EQ(-2147483647 - 1, strto32_adapter("-2147483648", &end, 10));
  EXPECT_EQ(42, errno);
  EXPECT_EQ('\0', *end);
  errno = 42;
  // The value alone would look like plain wrap-around of -1; it is errno that tells the caller the
  // number was out of range.
  EXPECT_EQ(4294967295u, strtou32_adapter("-1", &end, 10));
  EXPECT_EQ(ERANGE, errno);
}

TEST(UtilTest, FastTimeToBuffer) {
  // Holds 29 characters of date and a NUL; the longest fallback text below, 8 + 20 characters,
  // fits as well.
  char buf[30];
  // One second after the epoch, since 0 is taken as the current time.
  EXPECT_STREQ("Thu, 01 Jan 1970 00:00:01 GMT", FastTimeToBuffer(1, buf));
  EXPECT_STREQ("Sat, 29 Feb 2020 23:59:59 GMT", FastTimeToBuffer(1583020799, buf));
  // This and the next check are the two ends of the four-digit years; one second further on either
  // side gives the fallback text.
  EXPECT_STREQ("Fri, 31 Dec 9999 23:59:59 GMT", FastTimeToBuffer(253402300799LL, buf));
  EXPECT_STREQ("Sat, 01 Jan 0000 00:00:00 GMT", FastTimeToBuffer(-62167219200LL, buf));
  // Outside the four-digit years: a text, not a crash.
  EXPECT_STREQ("Invalid:253402300800", FastTimeToBuffer(253402300800LL, buf));
  EXPECT_STREQ("Invalid:-62167219201", FastTimeToBuffer(-62167219201LL, buf));
  EXPECT_STREQ("Invalid:9223372036854775807",
               FastTimeToBuffer(std::numeric_limits<time_t>::max(), buf));
  EXPECT_STREQ("Invalid:-9223372036854775808",
               FastTimeToBuffer(std::numeric_limits<time_t>::min(), buf));
  // 0 is now.
  char expected[30];
  const time_t now = time(nullptr);
  FastTimeToBuffer(now, expected);
  FastTimeToBuffer(0, buf);
  // Unless the second changed in between.
  if (time(nullptr) == now) {
    EXPECT_STREQ(expected, buf);
  }
}

}  // namespace
