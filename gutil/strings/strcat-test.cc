// Copyright (c) the Orvex developers.

#include "gutil/strings/strcat.h"

#include <list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gutil/strings/allocation-counter.h"

namespace {

// Checks StrCat, StrAppend and JoinStrings by the text they produce, by how often they allocate
// and by the pieces they refuse. The piece counts run from one to twelve so that the fixed
// overloads, the variadic form and the defaulted parameters of StrAppend are each exercised. The
// allocation test compares a counter before and after a single call. The death tests match the
// parameter letter in the failure message, which ties them to the order in which the pieces are
// checked.
TEST(StrCatTest, Pieces) {
  const std::string str = "str";
  const StringPiece piece("piece");
  const char* null_c_str = nullptr;
  EXPECT_EQ("abc", StrCat("a", "", "bc"));
  EXPECT_EQ("", StrCat("", ""));
  EXPECT_EQ("", StrCat(null_c_str));
  EXPECT_EQ("x", StrCat(null_c_str, "x", null_c_str));
  EXPECT_EQ("strpiece", StrCat(str, piece));
  // The explicit lengths keep the NUL: taken as a C string, the one-byte piece would be empty and
  // the expected text would stop after "a".
  EXPECT_EQ(std::string("a\0b", 3), StrCat("a", StringPiece("\0", 1), "b"));
  EXPECT_EQ("abcdefgh", StrCat("a", "b", "c", "d", "e", "f", "g", "h"));
  // Nine pieces is the first count that goes through StrCatNineOrMore; the eight above still use a
  // fixed overload.
  EXPECT_EQ("abcdefghi", StrCat("a", "b", "c", "d", "e", "f", "g", "h", "i"));
  EXPECT_EQ("abcdefghijkl",
            StrCat("a", "b", "c", "d", "e", "f", "g", "h", "i", "j", str.substr(0, 0), "kl"));
  EXPECT_EQ("", StrCat("", "", "", "", "", "", "", "", "", ""));
}

TEST(StrCatTest, Append) {
  std::string dest = "ab";
  StrAppend(&dest, "x");
  EXPECT_EQ("abx", dest);
  StrAppend(&dest, "1", "2");
  StrAppend(&dest, "3", "4", "5");
  StrAppend(&dest, "6", "7", "8", "9");
  EXPECT_EQ("abx123456789", dest);
  dest.clear();
  // Five pieces leave f to i at their empty defaults, while the next call fills all nine
  // parameters.
  StrAppend(&dest, "a", "b", "c", "d", "e");
  StrAppend(&dest, "f", "g", "h", "i", "j", "k", "l", "m", "n");
  EXPECT_EQ("abcdefghijklmn", dest);
  // Pieces from another string of the same value are fine.
  std::string other = dest;
  StrAppend(&dest, other);
  EXPECT_EQ("abcdefghijklmnabcdefghijklmn", dest);
}

TEST(StrCatDeathTest, AppendRefusesPiecesOfTheDestination) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string dest = "0123456789abcdef";
  // Starts 8 bytes into a 16-byte destination, so its distance from the start lies within the
  // refused range of 0 to 16.
  StringPiece second_half(dest.data() + 8, 8);
  EXPECT_DEATH(StrAppend(&dest, second_half), "uintptr_t\\(\\(a\\).data\\(\\)");
  EXPECT_DEATH(StrAppend(&dest, "x", "y", second_half), "uintptr_t\\(\\(c\\).data\\(\\)");
  EXPECT_DEATH(StrAppend(&dest, "1", "2", "3", "4", "5", "6", "7", "8", second_half),
               "uintptr_t\\(\\(i\\).data\\(\\)");
  // An empty piece at the very end or start of the destination is refused
  // too.
  EXPECT_DEATH(StrAppend(&dest, StringPiece(dest.data() + dest.size(), 0)),
               "\\(a\\).data\\(\\)");
  // This distance is 0, the lower edge of the refused range; the piece above sits at 16, the upper
  // edge.
  EXPECT_DEATH(StrAppend(&dest, "x", StringPiece(dest.data(), 0)), "\\(b\\).data\\(\\)");
}

TEST(StrCatTest, AllocatesTheResultOnce) {
  // Pieces long enough that every result is beyond the string's inline
  // buffer.
  const std::string p(20, 'p');
  struct Case {
    int pieces;
    std::string (*cat)(const std::string&);
  };
  const Case cases[] = {
      {2, [](const std::string& s) { return StrCat(s, s); }},
      {3, [](const std::string& s) { return StrCat(s, s, s); }},
      {4, [](const std::string& s) { return StrCat(s, s, s, s); }},
      {5, [](const std::string& s) { return StrCat(s, s, s, s, s); }},
      {6, [](const std::string& s) { return StrCat(s, s, s, s, s, s); }},
      {7, [](const std::string& s) { return StrCat(s, s, s, s, s, s, s); }},
      {8, [](const std::string& s) { return StrCat(s, s, s, s, s, s, s, s); }},
      {9, [](const std::string& s) { return StrCat(s, s, s, s, s, s, s, s, s); }},
      {11, [](const std::string& s) { return StrCat(s, s, s, s, s, s, s, s, s, s, s); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pieces);
    // The counter is read right around the call, so what the trace and the expectations allocate
    // is not counted.
    long before = AllocationCount();
    std::string result = c.cat(p);
    long after = AllocationCount();
    EXPECT_EQ(1, after - before);
    EXPECT_EQ(std::string(20 * c.pieces, 'p'), result);
  }

  std::string dest(40, 'd');
  dest.reserve(40);  // no spare room: the append must grow it
  long before = AllocationCount();
  StrAppend(&dest, p, p, p, p, p);
  EXPECT_EQ(1, AllocationCount() - before);
  // The old 40 characters plus five pieces of 20.
  EXPECT_EQ(140u, dest.size());
}

TEST(JoinStringsTest, Join) {
  const std::vector<std::string> empty;
  EXPECT_EQ("", JoinStrings(empty, ","));
  EXPECT_EQ("a", JoinStrings(std::vector<std::string>{"a"}, ","));
  // An empty element still gets its separators, hence two commas in a row.
  EXPECT_EQ("a,,b", JoinStrings(std::vector<std::string>{"a", "", "b"}, ","));
  EXPECT_EQ("a::b", JoinStrings(std::list<std::string>{"a", "b"}, "::"));
  std::vector<const char*> c_strings = {"x", "y"};
  EXPECT_EQ("xy", JoinStrings(c_strings, ""));

  // Old content shows that the output is replaced, even when there is nothing to join.
  std::string result = "stale";
  JoinStrings(empty, ",", &result);
  EXPECT_EQ("", result);
  std::vector<std::string> dirs = {"/tmp/a", "/tmp/b"};
  JoinStringsIterator(dirs.begin(), dirs.end(), ", ", &result);
  EXPECT_EQ("/tmp/a, /tmp/b", result);
}

}  // namespace
