// Copyright (c) the Orvex developers.

#include "gutil/strings/stringpiece.h"

#include <algorithm>
#include <iomanip>
#include <sstream>
#include <string>
#include <unordered_map>

#include <gtest/gtest.h>

#include "gutil/hash/string-hash.h"

namespace {

// Checks StringPiece, a view that refers to text without owning it, and Charmap, a set of byte
// values. The search tests are tables in which one position is given to several methods at once,
// with npos standing for no match; the trace names the failing row. Other tests pin down what
// happens at the edges: null and empty views, positions at or past the end, embedded NULs and
// bytes from 0x80 up. The hash test also fixes exact values, so a changed hash function shows up
// here.
const StringPiece::size_type npos = StringPiece::npos;

TEST(StringPieceTest, Construction) {
  StringPiece null_view(static_cast<const char*>(nullptr));
  EXPECT_EQ(nullptr, null_view.data());
  EXPECT_EQ(0, null_view.size());
  EXPECT_EQ("", null_view.ToString());

  std::string s("ab\0c", 4);
  StringPiece from_string(s);
  // Equal pointers prove that the view refers to the string's own bytes and copies nothing.
  EXPECT_EQ(s.data(), from_string.data());
  EXPECT_EQ(4, from_string.size());
  EXPECT_EQ(2, StringPiece("ab\0c").size());  // a C string ends at the NUL

  StringPiece abc("abcdef", 3);
  EXPECT_EQ("abc", abc.ToString());
  EXPECT_EQ("bc", StringPiece(abc, 1).ToString());
  // A position equal to the length is valid and gives an empty view; one further, as in the death
  // test below, ends the process.
  EXPECT_EQ("", StringPiece(abc, 3).ToString());
  EXPECT_EQ("b", StringPiece(abc, 1, 1).ToString());
  EXPECT_EQ("bc", StringPiece(abc, 1, 10).ToString());  // cut to what is there
}

TEST(StringPieceDeathTest, PositionChecks) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  StringPiece abc("abc");
  EXPECT_DEATH(StringPiece(abc, -1), "0 <= pos");
  EXPECT_DEATH(StringPiece(abc, 4), "pos <= x.length_");
  EXPECT_DEATH(StringPiece(abc, 1, -1), "len >= 0");
}

TEST(StringPieceTest, Find) {
  // The same position is a lower limit on where a match starts for find and an upper limit for
  // rfind. For "bc" in "abcabc" at 2, find goes on to 4 and rfind goes back to 1. An empty pattern
  // matches at the position itself, but past the end find gives npos while rfind falls back to the
  // length.
  struct Case {
    StringPiece text, pattern;
    StringPiece::size_type pos, find, rfind;
  };
  const Case cases[] = {
      {"", "", 0, 0, 0},
      {"", "", 1, npos, 0},
      {"abc", "", 3, 3, 3},
      {"abc", "", 4, npos, 3},
      {"abc", "", 10, npos, 3},
      {"abc", "bc", 0, 1, npos},
      {"abc", "bc", 10, npos, 1},
      {"abcabc", "bc", 2, 4, 1},
      {"abcabc", "abc", 0, 0, 0},
      {"abc", "abcd", 0, npos, npos},
      {StringPiece("a\0b\0", 4), StringPiece("\0", 1), 2, 3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.ToString() + "/" + c.pattern.ToString() + "@" + std::to_string(c.pos));
    EXPECT_EQ(c.find, c.text.find(c.pattern, c.pos));
    EXPECT_EQ(c.rfind, c.text.rfind(c.pattern, c.pos));
  }
  EXPECT_TRUE(StringPiece("abc").contains("bc"));
  EXPECT_FALSE(StringPiece("abc").contains("cb"));
}

TEST(StringPieceTest, FindCharacters) {
  StringPiece abca("abca");
  EXPECT_EQ(0u, abca.find('a'));
  EXPECT_EQ(3u, abca.find('a', 1));
  EXPECT_EQ(npos, abca.find('a', 4));
  EXPECT_EQ(3u, abca.rfind('a'));
  EXPECT_EQ(0u, abca.rfind('a', 2));
  EXPECT_EQ(npos, abca.rfind('z'));
  EXPECT_EQ(npos, StringPiece().find('a'));
  EXPECT_EQ(npos, StringPiece().rfind('a'));

  // The first two searches run forward from the position, the last two backward from it. With the
  // set "cb" at 3, the character there is "a": no member follows, the nearest member before is the
  // "c" at 2, and both "not" searches stop at 3. An empty set makes find_first_not_of give 0 at
  // every position listed, while find_last_not_of gives the position, held to the last index.
  struct Case {
    StringPiece set;
    StringPiece::size_type pos, first_of, first_not_of, last_of, last_not_of;
  };
  // On "abca".
  const Case cases[] = {
      {"", 0, npos, 0, npos, 0},
      {"", 2, npos, 0, npos, 2},
      {"", 10, npos, 0, npos, 3},
      {"a", 0, 0, 1, 0, npos},
      {"a", 1, 3, 1, 0, 1},
      {"a", npos, npos, npos, 3, 2},
      {"cb", 0, 1, 0, npos, 0},
      {"cb", 3, npos, 3, 2, 3},
      {"abc", 0, 0, npos, 0, npos},
      {"xyz", 1, npos, 1, npos, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set.ToString() + "@" + std::to_string(c.pos));
    EXPECT_EQ(c.first_of, abca.find_first_of(c.set, c.pos));
    EXPECT_EQ(c.first_not_of, abca.find_first_not_of(c.set, c.pos));
    EXPECT_EQ(c.last_of, abca.find_last_of(c.set, c.pos));
    EXPECT_EQ(c.last_not_of, abca.find_last_not_of(c.set, c.pos));
  }
  // The empty view finds nothing, whatever the set.
  EXPECT_EQ(npos, StringPiece().find_first_not_of(""));
  EXPECT_EQ(npos, StringPiece().find_last_not_of(""));
  EXPECT_EQ(1u, abca.find_first_not_of('a'));
  EXPECT_EQ(2u, abca.find_last_not_of('a'));
  // Bytes from 0x80 up are ordinary members of a set.
  StringPiece high("a\xff" "b");
  EXPECT_EQ(1u, high.find_first_of("\xff\xfe"));
  // Position 10 is cut to the last index, 2, where "b" is not in the set. The literal is split
  // because a hex escape would otherwise take the "a" as another digit.
  EXPECT_EQ(2u, high.find_last_not_of("\xff" "a", 10));
}

TEST(StringPieceTest, SubstrAndCopy) {
  std::string text = "abc";
  StringPiece abc(text);
  EXPECT_EQ("bc", abc.substr(1).ToString());
  EXPECT_EQ("b", abc.substr(1, 1).ToString());
  StringPiece tail = abc.substr(10, 5);
  EXPECT_TRUE(tail.empty());
  // A start past the end is cut to the end, so the empty result still points into the text and is
  // not null.
  EXPECT_EQ(text.data() + 3, tail.data());

  char buf[4] = {'x', 'x', 'x', 'x'};
  // Five bytes are asked for but only two remain after offset 1. The return value is the count
  // copied, and no NUL is added, so the last two "x" survive.
  EXPECT_EQ(2u, abc.copy(buf, 5, 1));
  EXPECT_EQ("bcxx", std::string(buf, 4));
  EXPECT_EQ(0u, abc.copy(buf, 5, 3));

  std::string target = "old";
  abc.CopyToString(&target);
  EXPECT_EQ("abc", target);
  abc.AppendToString(&target);
  EXPECT_EQ("abcabc", target);
  // Copying an empty view must still clear the target.
  StringPiece().CopyToString(&target);
  EXPECT_EQ("", target);

  StringPiece view("abcdef");
  view.remove_prefix(1);
  view.remove_suffix(2);
  EXPECT_EQ("bcd", view);
  EXPECT_TRUE(view.starts_with("bc"));
  EXPECT_TRUE(view.ends_with("cd"));
  // A suffix longer than the view can never match.
  EXPECT_FALSE(view.ends_with("bcde"));
}

TEST(StringPieceTest, Ordering) {
  // Each sorts strictly before the next.
  const StringPiece ordered[] = {"", "a", "ab", "abc", "abd", "a\x80", "b"};
  const int n = sizeof(ordered) / sizeof(ordered[0]);
  // Every pair is tried in both directions, and each view against itself. "a\x80" comes after
  // "abd" because bytes compare as unsigned; as signed characters, 0x80 would be negative and sort
  // first.
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      SCOPED_TRACE(std::to_string(i) + " vs " + std::to_string(j));
      EXPECT_EQ(i < j, ordered[i] < ordered[j]);
      EXPECT_EQ(i >= j, ordered[i] >= ordered[j]);
      EXPECT_EQ(i == j, ordered[i] == ordered[j]);
      // Only the sign of compare matters, so the result is clamped to -1, 0 or 1 before the check.
      EXPECT_EQ(i < j ? -1 : (i > j ? 1 : 0),
                std::max(-1, std::min(1, ordered[i].compare(ordered[j]))));
    }
  }
  EXPECT_EQ(StringPiece(), StringPiece(""));
}

TEST(StringPieceTest, StreamWritesEveryByteAndIgnoresWidth) {
  std::ostringstream out;
  // If the width were honoured, seven fill characters would appear beside the three bytes.
  out << std::setw(10) << StringPiece("a\0b", 3);
  EXPECT_EQ(std::string("a\0b", 3), out.str());
}

TEST(StringPieceTest, Hash) {
  EXPECT_EQ(Hash32StringWithSeed("abc", 3, 314159265), HashTo32("abc", 3));
  EXPECT_EQ(0xDB359020u, HashTo32("abc", 3));
  // "n-88df3d40" is a text whose seeded hash is 0xFFFFFFFF, the value the
  // view's hash never takes.
  ASSERT_EQ(0xFFFFFFFFu, Hash32StringWithSeed("n-88df3d40", 10, 314159265));
  // The reserved value is replaced by the one just below it.
  EXPECT_EQ(0xFFFFFFFEu, HashTo32("n-88df3d40", 10));

  std::unordered_map<StringPiece, int> map;
  std::string key = "key";
  // The map stores a view, not the text, so the string must outlive its use as a key. The lookup
  // below comes from a different address and succeeds only if hash and equality go by content.
  map[key] = 1;
  EXPECT_EQ(1, map[StringPiece("key")]);
}

TEST(CharmapTest, Membership) {
  Charmap ab("ab");
  EXPECT_TRUE(ab.contains('a'));
  EXPECT_TRUE(ab.contains('b'));
  EXPECT_FALSE(ab.contains('c'));
  EXPECT_FALSE(ab.contains(0xFF));
  // The NUL that ends the literal is not a member; the form with a length, below, can include one.
  EXPECT_FALSE(ab.contains(0));

  Charmap with_nul("\0\xff", 2);
  EXPECT_TRUE(with_nul.contains(0));
  EXPECT_TRUE(with_nul.contains(0xFF));
  EXPECT_FALSE(with_nul.contains(0xFE));

  Charmap reset("x");
  // Init starts the set afresh and reads just one byte here, so "x" is dropped and "z" never
  // enters.
  reset.Init("yz", 1);
  EXPECT_TRUE(reset.contains('y'));
  EXPECT_FALSE(reset.contains('x'));
  EXPECT_FALSE(reset.contains('z'));

  // Usable at compile time.
  constexpr Charmap digits("0123456789");
  // A failure here stops the build instead of failing at run time.
  static_assert(digits.contains('7') && !digits.contains('a'), "constexpr Charmap");
}

}  // namespace
