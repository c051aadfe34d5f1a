// Copyright (c) the Orvex developers.
//
// The string functions and URL extraction called as plans call them: found
// by SQL name in the built-in table, bound by symbol, over literals and over
// slot references of a row.

#include "exprs/string-functions.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exprs/builtin-test-util.h"
#include "exprs/function-call.h"
#include "exprs/string-ops.h"

namespace orvex {
namespace {

using A = TestArg;
// An absent optional stands for SQL NULL, which keeps NULL apart from the empty string in every
// comparison.
const std::optional<std::string> kNull = std::nullopt;
// The extremes probe arithmetic on counts and positions: negating a minimum or adding to a maximum
// overflows in its own width.
const int32_t kIntMin = std::numeric_limits<int32_t>::min();
const int32_t kIntMax = std::numeric_limits<int32_t>::max();
const int64_t kBigMin = std::numeric_limits<int64_t>::min();
const int64_t kBigMax = std::numeric_limits<int64_t>::max();

A S(const std::string& s) { return A::Str(s); }
A I(int32_t v) { return A::Int(v); }
A L(int64_t v) { return A::Big(v); }
// A NULL argument still carries a type, as the other arguments do; only its value is missing.
A NullS() { return A::Null(ColumnType(TYPE_STRING)); }
A NullI() { return A::Null(ColumnType(TYPE_INT)); }

// One call and its expected string. `want` is empty where the result must be NULL and holds ""
// where it must be an empty string.
struct StringCase {
  const char* fn;
  std::vector<TestArg> args;
  std::optional<std::string> want;
};

// The integer counterpart of StringCase. Results are compared as 64-bit values whatever integer
// type the function returns.
struct IntCase {
  const char* fn;
  std::vector<TestArg> args;
  std::optional<int64_t> want;
};

// Renders a call for a failure message, with BIGINT values marked by a trailing L: repeat('ab',
// 3L). Anything that is neither a string nor an INT is read as eight bytes, so an argument of a
// narrower type would need a branch of its own.
std::string Describe(const char* fn, const std::vector<TestArg>& args) {
  std::string out = std::string(fn) + "(";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ", ";
    // NULL is tested first, since the branches below read the value bytes.
    if (args[i].is_null) {
      out += "NULL";
    } else if (args[i].type.type == TYPE_STRING) {
      out += "'" + args[i].bytes + "'";
    } else if (args[i].type.type == TYPE_INT) {
      int32_t v;
      // The value is kept as raw bytes in a string, so it is copied out rather than read through a
      // cast pointer.
      memcpy(&v, args[i].bytes.data(), 4);
      out += std::to_string(v);
    } else {
      int64_t v;
      memcpy(&v, args[i].bytes.data(), 8);
      out += std::to_string(v) + "L";
    }
  }
  return out + ")";
}

// Every case runs over literals and over slot references: the first binds
// constant arguments, the second reads the row.
void RunStringCases(const std::vector<StringCase>& cases) {
  for (bool slots : {false, true}) {
    // One caller serves all cases of a round, so the cases also run one after another on shared
    // state. The second round starts with a fresh caller.
    BuiltinCaller caller;
    for (const StringCase& c : cases) {
      EXPECT_EQ(c.want, caller.EvalString(c.fn, c.args, slots))
          << Describe(c.fn, c.args) << (slots ? " over slots" : " over literals");
    }
  }
}

void RunIntCases(const std::vector<IntCase>& cases) {
  // The same two rounds as for strings, through EvalInt.
  for (bool slots : {false, true}) {
    BuiltinCaller caller;
    for (const IntCase& c : cases) {
      EXPECT_EQ(c.want, caller.EvalInt(c.fn, c.args, slots))
          << Describe(c.fn, c.args) << (slots ? " over slots" : " over literals");
    }
  }
}

TEST(StringFunctionsTest, CaseAndBytes) {
  // For translate, the first mapping of a repeated byte wins: "aa" to "xy" turns a into x. A byte
  // without a partner is dropped, so "abcabc" with "ab" to "x" loses its b's. Trimming removes
  // spaces only and keeps a tab, while initcap starts a new word after any C blank. The literal
  // "\xFF" "cba" is split because c, b and a are hex digits and would otherwise join the escape.
  RunStringCases({
      {"lower", {S("HeLLo 123")}, "hello 123"},
      {"upper", {S("HeLLo 123")}, "HELLO 123"},
      {"lcase", {S("ABC")}, "abc"},
      {"ucase", {S("abc")}, "ABC"},
      // Bytes of 0x80 and above are no letters and no blanks.
      {"lower", {S("\xC3\x89T\xFF")}, "\xC3\x89t\xFF"},
      {"upper", {S("\xE9t\xC3\xA9")}, "\xE9T\xC3\xA9"},
      {"initcap", {S("hELLO   wORLD")}, "Hello   World"},
      {"initcap", {S("  mIXED case")}, "  Mixed Case"},
      {"initcap", {S("1ST place")}, "1st Place"},
      {"initcap", {S("a\tb\nc\vd\fe\rf")}, "A\tB\nC\vD\fE\rF"},
      {"initcap", {S("\xA0x \xE9X")}, "\xA0x \xE9x"},
      {"initcap", {S("")}, ""},
      {"reverse", {S("abc\xFF")}, "\xFF" "cba"},
      {"reverse", {S("")}, ""},
      {"lower", {NullS()}, kNull},
      {"initcap", {NullS()}, kNull},
      {"reverse", {NullS()}, kNull},
      {"translate", {S("abcabc"), S("ab"), S("x")}, "xcxc"},
      {"translate", {S("abcabc"), S("aa"), S("xy")}, "xbcxbc"},
      {"translate", {S("hello"), S(""), S("xyz")}, "hello"},
      {"translate", {S("hello"), S("lo"), S("")}, "he"},
      {"translate", {S("\xFF\x80" "a"), S("\x80\xFF"), S("12")}, "21a"},
      {"translate", {S("abc"), NullS(), S("x")}, kNull},
      {"trim", {S("  a b  ")}, "a b"},
      {"trim", {S("\ta ")}, "\ta"},
      {"trim", {S("    ")}, ""},
      {"ltrim", {S("  a  ")}, "a  "},
      {"rtrim", {S("  a  ")}, "  a"},
      {"rtrim", {S("")}, ""},
      {"trim", {NullS()}, kNull},
  });
}

TEST(StringFunctionsTest, Positions) {
  // Positions count bytes from 1, and 0 means not found. ascii gives the first byte as a signed
  // number: 0xC3 is 195, so 195 - 256 = -61. In find_in_set a needle with a comma cannot match,
  // and an empty element after the last comma is not found, so "" in "a," gives 0 but in "a,,"
  // gives 2. An empty list still has one empty element. The start 2^32 + 3 must give 0: cut to 32
  // bits it would be 3 and find the b at 4.
  RunIntCases({
      {"length", {S("hello")}, 5},
      {"length", {S("")}, 0},
      {"length", {S("\xC3\xA9")}, 2},
      {"length", {NullS()}, std::nullopt},
      {"ascii", {S("\xC3\xA9")}, -61},
      {"ascii", {S("A")}, 65},
      {"ascii", {S("\x7F")}, 127},
      {"ascii", {S("\x80")}, -128},
      {"ascii", {S("")}, 0},
      {"ascii", {NullS()}, std::nullopt},
      {"instr", {S("abc"), S("")}, 0},
      {"instr", {S("abcbc"), S("bc")}, 2},
      {"instr", {S("abc"), S("abcd")}, 0},
      {"instr", {S(""), S("a")}, 0},
      {"instr", {NullS(), S("a")}, std::nullopt},
      {"locate", {S(""), S("abc")}, 0},
      {"locate", {S("c"), S("abc")}, 3},
      {"locate", {S("b"), S("abcb"), I(3)}, 4},
      {"locate", {S("b"), S("abcb"), I(2)}, 2},
      {"locate", {S("b"), S("abc"), I(4)}, 0},
      {"locate", {S("b"), S("abc"), I(0)}, 0},
      {"locate", {S("b"), S("abc"), I(-1)}, 0},
      {"locate", {S("b"), S("abc"), I(kIntMin)}, 0},
      {"locate", {S("c"), S("abc"), I(3)}, 3},
      {"locate", {S("b"), S("abcb"), L(3)}, 4},
      {"locate", {S("b"), S("abcb"), L((int64_t{1} << 32) + 3)}, 0},
      {"locate", {S("b"), S("abc"), NullI()}, std::nullopt},
      {"find_in_set", {S("b"), S("a,b,c")}, 2},
      {"find_in_set", {S("b,c"), S("a,b,c")}, 0},
      {"find_in_set", {S(""), S("")}, 1},
      {"find_in_set", {S(""), S(",a")}, 1},
      {"find_in_set", {S(""), S("a,")}, 0},
      {"find_in_set", {S(""), S("a,,")}, 2},
      {"find_in_set", {S("c"), S("a,b,c")}, 3},
      {"find_in_set", {S("c"), S("a,b,cc")}, 0},
      {"find_in_set", {S("ab"), S("a")}, 0},
      {"find_in_set", {S("a"), S("")}, 0},
      {"find_in_set", {NullS(), S("a")}, std::nullopt},
  });
}

TEST(StringFunctionsTest, SubstringsAndViews) {
  // A negative position counts from the end: -3 in "hello" starts at the third byte and gives
  // "llo". Position 0, and one before the start such as -6, give an empty string and are not moved
  // to the first byte. Position 2 with the largest length checks that the end is not computed by a
  // sum that overflows. The position 2^32 + 2 would wrongly give "ello" if it were cut to 32 bits.
  // left and right clamp their count to between 0 and the length.
  RunStringCases({
      {"substr", {S("hello"), I(0)}, ""},
      {"substr", {S("hello"), I(6)}, ""},
      {"substr", {S("hello"), I(1)}, "hello"},
      {"substr", {S("hello"), I(5)}, "o"},
      {"substr", {S("hello"), I(-3)}, "llo"},
      {"substr", {S("hello"), I(-3), I(2)}, "ll"},
      {"substr", {S("hello"), I(2), I(0)}, ""},
      {"substr", {S("hello"), I(2), I(-1)}, ""},
      {"substr", {S("hello"), I(-5)}, "hello"},
      {"substr", {S("hello"), I(-6)}, ""},
      {"substr", {S("hello"), I(kIntMin)}, ""},
      {"substr", {S("hello"), I(kIntMin), I(kIntMax)}, ""},
      {"substr", {S("hello"), I(kIntMax)}, ""},
      {"substr", {S("hello"), I(2), I(kIntMax)}, "ello"},
      {"substring", {S("hello"), L(kBigMin)}, ""},
      {"substring", {S("hello"), L(kBigMin), L(kBigMax)}, ""},
      {"substring", {S("hello"), L(-2), L(kBigMax)}, "lo"},
      {"substring", {S("hello"), L(2), L(kBigMin)}, ""},
      {"substring", {S("hello"), L((int64_t{1} << 32) + 2)}, ""},
      {"substr", {S(""), I(1)}, ""},
      {"substr", {NullS(), I(1)}, kNull},
      {"substr", {S("a"), NullI()}, kNull},
      {"substr", {S("a"), I(1), NullI()}, kNull},
      {"left", {S("hello"), I(10)}, "hello"},
      {"left", {S("hello"), I(2)}, "he"},
      {"left", {S("hello"), I(0)}, ""},
      {"left", {S("hello"), I(-1)}, ""},
      {"left", {S("hello"), I(kIntMin)}, ""},
      {"strleft", {S("hello"), L(kBigMax)}, "hello"},
      {"right", {S("hello"), I(2)}, "lo"},
      {"right", {S("hello"), I(10)}, "hello"},
      {"right", {S("hello"), I(-1)}, ""},
      {"right", {S("hello"), I(kIntMin)}, ""},
      {"strright", {S("hello"), L(kBigMin)}, ""},
      {"left", {NullS(), I(1)}, kNull},
      {"right", {S("a"), NullI()}, kNull},
  });
}

// Views point into the argument's bytes; owned results do not.
TEST(StringFunctionsTest, ViewsAndCopies) {
  BuiltinCaller caller;
  // `view` says whether the result must lie within the bytes of the first argument.
  struct Case {
    const char* fn;
    std::vector<TestArg> args;
    bool view;
  };
  // lpad and rpad appear on both sides: cutting "hello" to 2 can point at its first bytes, while
  // padding it to 8 needs new memory.
  const Case cases[] = {
      {"substr", {S("hello"), I(2), I(3)}, true},
      {"left", {S("hello"), I(3)}, true},
      {"right", {S("hello"), I(3)}, true},
      {"trim", {S("  hello  ")}, true},
      {"lpad", {S("hello"), I(2), S("x")}, true},
      {"rpad", {S("hello"), I(2), S("x")}, true},
      {"lpad", {S("hello"), I(8), S("x")}, false},
      {"upper", {S("hello")}, false},
      {"concat", {S("he"), S("llo")}, false},
  };
  for (const Case& c : cases) {
    // The arguments go into slots so that slot_string(0) gives the address of the bytes the
    // function saw, to compare the result with.
    Expr* e = caller.Call(c.fn, c.args, true);
    ASSERT_NE(nullptr, e);
    const StringValue* v = static_cast<const StringValue*>(caller.Eval(e));
    // Eval returns a null pointer for SQL NULL, so this has to hold before the result is read.
    ASSERT_NE(nullptr, v);
    const StringValue& arg = caller.slot_string(0);
    const bool inside = v->ptr >= arg.ptr && v->ptr + v->len <= arg.ptr + arg.len;
    EXPECT_EQ(c.view, inside) << c.fn;
  }
  // Concat of one argument hands the argument on, not a copy.
  Expr* e = caller.Call("concat", {S("a")}, true);
  ASSERT_NE(nullptr, e);
  const StringValue* v = static_cast<const StringValue*>(caller.Eval(e));
  ASSERT_NE(nullptr, v);
  // Comparing the pointers, not the text, is what tells handing on from copying.
  EXPECT_EQ(caller.slot_string(0).ptr, v->ptr);
}

TEST(StringFunctionsTest, BuildingStrings) {
  // The pad repeats from its first byte and may be cut short: "hi" to 5 with "ab" needs three
  // bytes, "aba", on either side. A negative count gives an empty string for space and repeat but
  // NULL for lpad and rpad. concat_ws does not skip NULL values: a NULL anywhere, separator or
  // part, makes the whole result NULL.
  RunStringCases({
      {"space", {I(3)}, "   "},
      {"space", {I(0)}, ""},
      {"space", {I(-3)}, ""},
      {"space", {I(kIntMin)}, ""},
      {"space", {L(kBigMin)}, ""},
      {"space", {NullI()}, kNull},
      {"repeat", {S("ab"), I(3)}, "ababab"},
      {"repeat", {S(""), I(5)}, ""},
      {"repeat", {S("ab"), I(-1)}, ""},
      {"repeat", {S("ab"), I(0)}, ""},
      {"repeat", {S(""), L(kBigMax)}, ""},
      {"repeat", {NullS(), I(2)}, kNull},
      {"lpad", {S("hi"), I(5), S("ab")}, "abahi"},
      {"rpad", {S("hi"), I(5), S("ab")}, "hiaba"},
      {"lpad", {S("hello"), I(2), S("x")}, "he"},
      {"rpad", {S("hello"), I(2), S("x")}, "he"},
      {"lpad", {S("hi"), I(-1), S("x")}, kNull},
      {"rpad", {S("hi"), I(kIntMin), S("x")}, kNull},
      {"lpad", {S("hi"), I(0), S("x")}, ""},
      {"lpad", {S(""), I(3), S("xy")}, "xyx"},
      {"rpad", {S("hi"), L(4), S("x")}, "hixx"},
      // An empty pad cannot lengthen the string: it is returned whole.
      {"lpad", {S("hi"), I(5), S("")}, "hi"},
      {"rpad", {S("hi"), I(kIntMax), S("")}, "hi"},
      {"rpad", {S("hi"), I(1), S("")}, "h"},
      {"lpad", {NullS(), I(5), S("x")}, kNull},
      {"lpad", {S("hi"), I(5), NullS()}, kNull},
      {"concat", {S("a"), S("b"), S("c")}, "abc"},
      {"concat", {S("a")}, "a"},
      {"concat", {S(""), S("")}, ""},
      {"concat", {S("a"), NullS(), S("c")}, kNull},
      {"concat_ws", {S("-"), S("a"), S("b"), S("c")}, "a-b-c"},
      {"concat_ws", {S("-"), S("a")}, "a"},
      {"concat_ws", {S("-"), S("a"), NullS()}, kNull},
      {"concat_ws", {S("-"), NullS(), S("b")}, kNull},
      {"concat_ws", {NullS(), S("a"), S("b")}, kNull},
      {"concat_ws", {S(""), S("a"), S("b")}, "ab"},
  });
}

TEST(StringFunctionsTest, ManyConcatArguments) {
  // Forty arguments test a long variable argument list. The parts are different numbers, so one
  // that is lost, repeated or out of place changes the result.
  BuiltinCaller caller;
  std::vector<TestArg> args;
  std::string want;
  for (int i = 0; i < 40; ++i) {
    args.push_back(S(std::to_string(i)));
    want += std::to_string(i);
  }
  EXPECT_EQ(want, caller.EvalString("concat", args, true));
  // The separator is the first argument of concat_ws, so the same list is reused with a comma put
  // in front.
  args.insert(args.begin(), S(","));
  // The numbers 0 to 39 have 10 + 2 * 30 = 70 digits, and 39 commas join them: 109 bytes, the same
  // sum as written here.
  EXPECT_EQ(8 + 2 * 31 + 39, static_cast<int>(caller.EvalString("concat_ws", args)->size()));
}

// Results longer than a string can be are NULL, refused before anything is
// allocated (a wrapped 32-bit length would have asked for a small buffer
// and written past it).
TEST(StringFunctionsTest, OverlongResults) {
  // The sizes are chosen to wrap. Two bytes times kIntMax is 4294967294, which is -2 in 32 bits,
  // and four bytes times 2^30 is 2^32, which is 0. Three bytes times kBigMax / 3 + 1 passes even
  // the 64-bit maximum, so the product cannot be tested after multiplying. The last row shows that
  // the length limit comes before the rule that an empty pad returns the string whole.
  RunStringCases({
      {"repeat", {S("ab"), I(kIntMax)}, kNull},
      {"repeat", {S("abcd"), I(1 << 30)}, kNull},
      {"repeat", {S("ab"), L(int64_t{1} << 31)}, kNull},
      {"repeat", {S("ab"), L(kBigMax)}, kNull},
      {"repeat", {S("abc"), L((kBigMax / 3) + 1)}, kNull},
      {"space", {L(int64_t{1} << 31)}, kNull},
      {"space", {L(kBigMax)}, kNull},
      {"lpad", {S("hi"), L(int64_t{1} << 31), S("x")}, kNull},
      {"rpad", {S("hi"), L(kBigMax), S("x")}, kNull},
      {"lpad", {S("hi"), L(kBigMax), S("")}, kNull},
  });
}

TEST(StringFunctionsTest, RegularExpressions) {
  // The extract index picks a group, with 0 for the whole match, -1 for the text before it and -2
  // for the text after it. Other values give an empty string, as does a text without a match; NULL
  // is kept for a NULL argument or a pattern that does not compile. In a replacement $1 is a group
  // and $& the whole match. The C++ literal "\\\\d" is the pattern \\d, a backslash followed by
  // the letter d.
  RunStringCases({
      {"regexp_extract", {S("foo123bar"), S("([a-z]+)([0-9]+)"), I(2)}, "123"},
      {"regexp_extract", {S("foo123bar"), S("([a-z]+)([0-9]+)"), I(1)}, "foo"},
      {"regexp_extract", {S("foo123bar"), S("([a-z]+)([0-9]+)"), I(0)}, "foo123"},
      {"regexp_extract", {S("foo123bar"), S("([a-z]+)([0-9]+)"), I(5)}, ""},
      {"regexp_extract", {S("foo123bar"), S("([a-z]+)([0-9]+)"), I(-2)}, "bar"},
      {"regexp_extract", {S("xx foo123bar"), S("([a-z]+)([0-9]+)"), I(-1)}, "xx "},
      {"regexp_extract", {S("foo123bar"), S("([a-z]+)([0-9]+)"), I(-3)}, ""},
      {"regexp_extract", {S("foo123bar"), S("([a-z]+)([0-9]+)"), I(kIntMin)}, ""},
      {"regexp_extract", {S("foo123bar"), S("([a-z]+)([0-9]+)"), L(2)}, "123"},
      // The 64-bit index keeps its low 32 bits.
      {"regexp_extract", {S("foo123bar"), S("([a-z]+)([0-9]+)"), L((int64_t{1} << 32) + 1)}, "foo"},
      {"regexp_extract", {S("abc"), S("[0-9]+"), I(0)}, ""},
      // A group that takes no part gives the empty string.
      {"regexp_extract", {S("ac"), S("a(b)?c"), I(1)}, ""},
      // Leftmost-longest: the longer alternative wins although the first
      // one matches earlier in the pattern.
      {"regexp_extract", {S("abcd"), S("(a|ab)(c|bcd)"), I(0)}, "abcd"},
      {"regexp_extract", {S("xyz"), S("x*|xyz"), I(0)}, "xyz"},
      // POSIX classes and intervals, no Perl shorthands.
      {"regexp_extract", {S("ab12"), S("[[:digit:]]{2}"), I(0)}, "12"},
      {"regexp_extract", {S("a\\d"), S("\\\\d"), I(0)}, "\\d"},
      {"regexp_extract", {S("abc"), S("(b"), I(0)}, kNull},
      {"regexp_extract", {NullS(), S("a"), I(0)}, kNull},
      {"regexp_extract", {S("a"), S("a"), NullI()}, kNull},
      {"regexp_replace", {S("aaa"), S("a"), S("b")}, "bbb"},
      {"regexp_replace", {S("foo123bar"), S("([0-9]+)"), S("<$1>")}, "foo<123>bar"},
      {"regexp_replace", {S("abc"), S("b"), S("[$&]")}, "a[b]c"},
      {"regexp_replace", {S("abc"), S("x"), S("y")}, "abc"},
      {"regexp_replace", {S("abc"), S("(b"), S("y")}, kNull},
      {"regexp_replace", {S("abc"), S("[[:alpha:]]"), S("")}, ""},
      {"regexp_replace", {S("a"), S("a"), NullS()}, kNull},
      {"regexp_replace", {NullS(), S("a"), S("b")}, kNull},
  });
}

// Per-row patterns compile per row: a bad one gives NULL for its row only,
// and a good one after it is used, not the one before.
TEST(StringFunctionsTest, PerRowPatterns) {
  // One caller makes all three calls, so anything kept from an earlier pattern would show: after
  // the broken "(a", the third call must replace b and leave a alone.
  BuiltinCaller caller;
  EXPECT_EQ("xbc", caller.EvalString("regexp_replace", {S("abc"), S("a"), S("x")}, true));
  EXPECT_EQ(kNull, caller.EvalString("regexp_replace", {S("abc"), S("(a"), S("x")}, true));
  EXPECT_EQ("axc", caller.EvalString("regexp_replace", {S("abc"), S("b"), S("x")}, true));

  // The same expression over rows that change the pattern.
  Expr* e = caller.Call("regexp_replace", {S("abc"), S("a"), S("x")}, true);
  ASSERT_NE(nullptr, e);
  FunctionCall* call = static_cast<FunctionCall*>(e);
  const StringValue* v = static_cast<const StringValue*>(caller.Eval(e));
  ASSERT_NE(nullptr, v);
  EXPECT_EQ("xbc", v->DebugString());
  // After a successful evaluation the call still holds the compiled pattern.
  EXPECT_NE(nullptr, call->GetRegex());
}

// Matching that Boost gives up on (too many states tried) is NULL for the
// row, not an exception through the row loop, and the call ends.
TEST(StringFunctionsTest, PathologicalPattern) {
  BuiltinCaller caller;
  // The text has no b or c, so neither pattern can match, and the nested or overlapping repeats
  // can divide a run of 1500 a's in a huge number of ways before that is settled.
  const std::string input(1500, 'a');
  for (const char* pattern : {"(a*)*b", "(a|aa)*c"}) {
    EXPECT_EQ(kNull, caller.EvalString("regexp_replace", {S(input), S(pattern), S("z")}))
        << pattern;
    EXPECT_EQ(kNull, caller.EvalString("regexp_extract", {S(input), S(pattern), I(0)}))
        << pattern;
  }
  // The same expression goes on with the next row.
  EXPECT_EQ("xzy", caller.EvalString("regexp_replace", {S("xaaby"), S("(a*)*b"), S("z")}));
}

// A replacement that grows the text stops once the result would pass its
// limit (the longest string for the SQL function) instead of growing on.
TEST(StringFunctionsTest, RegexpReplaceStopsAtItsLimit) {
  const boost::regex re("a", boost::regex::extended);
  const StringValue input("aaaa");
  std::string out;
  // Four matches of three bytes each make 12 bytes, so a limit of 12 is just enough and one of 11
  // is passed. The limit itself is still allowed.
  EXPECT_TRUE(string_ops::RegexpReplace(re, input, "xyz", &out, 12));
  EXPECT_EQ("xyzxyzxyzxyz", out);
  EXPECT_FALSE(string_ops::RegexpReplace(re, input, "xyz", &out, 11));
  // `out` held the previous result when the second call began, so this also shows that a failing
  // call clears it.
  EXPECT_TRUE(out.empty());
}

TEST(StringFunctionsTest, ParseUrl) {
  // This URL has each part filled with different text, so a result taken from the wrong part
  // cannot pass by chance.
  const std::string u = "xyz://ann@store:8080/a/b.html?x=1&y=2#frag";
  // Part names are case-sensitive. A missing path is an empty string, while a missing query is
  // NULL. PATH runs up to the '?' even across a '#', but FILE stops at the '#': "/p#x" against
  // "/p". A key must match a whole name, so k skips kk=1 and finds 2; "k=" gives an empty value
  // and a bare "k" gives NULL. Looking up a key works without "://" in the URL, although asking
  // for QUERY as a whole then gives NULL.
  RunStringCases({
      {"parse_url", {S(u), S("PROTOCOL")}, "xyz"},
      {"parse_url", {S(u), S("AUTHORITY")}, "ann@store:8080"},
      {"parse_url", {S(u), S("USERINFO")}, "ann"},
      {"parse_url", {S(u), S("HOST")}, "store"},
      {"parse_url", {S(u), S("PATH")}, "/a/b.html"},
      {"parse_url", {S(u), S("FILE")}, "/a/b.html?x=1&y=2"},
      {"parse_url", {S(u), S("QUERY")}, "x=1&y=2"},
      {"parse_url", {S(u), S("REF")}, "frag"},
      {"parse_url", {S(u), S("host")}, kNull},
      {"parse_url", {S(u), S("")}, kNull},
      {"parse_url", {S(" xyz://h/p "), S("PATH")}, "/p"},
      {"parse_url", {S("h/p"), S("HOST")}, kNull},
      {"parse_url", {S("xyz://h"), S("PATH")}, ""},
      {"parse_url", {S("xyz://h"), S("QUERY")}, kNull},
      {"parse_url", {S("xyz://h/x@y/z"), S("HOST")}, "y"},
      {"parse_url", {S("xyz://h#a?b"), S("HOST")}, "h#a"},
      {"parse_url", {S("xyz://h/p#x?y"), S("PATH")}, "/p#x"},
      {"parse_url", {S("xyz://h/p#x?y"), S("FILE")}, "/p"},
      {"parse_url", {NullS(), S("HOST")}, kNull},
      {"parse_url", {S(u), NullS()}, kNull},
      {"parse_url", {S(u), S("QUERY"), S("y")}, "2"},
      {"parse_url", {S(u), S("QUERY"), S("x")}, "1"},
      {"parse_url", {S(u), S("QUERY"), S("a")}, kNull},
      {"parse_url", {S(u), S("HOST"), S("y")}, kNull},
      {"parse_url", {S("abc?k=v"), S("QUERY"), S("k")}, "v"},
      {"parse_url", {S("abc?k=v"), S("QUERY")}, kNull},
      {"parse_url", {S("xyz://h/?kk=1&k=2"), S("QUERY"), S("k")}, "2"},
      {"parse_url", {S("xyz://h/?k"), S("QUERY"), S("k")}, kNull},
      {"parse_url", {S("xyz://h/?k="), S("QUERY"), S("k")}, ""},
      {"parse_url", {S(u), S("QUERY"), NullS()}, kNull},
  });
}

// A per-row part name is decoded per row; a constant one once.
TEST(StringFunctionsTest, ParseUrlPartPerRow) {
  BuiltinCaller caller;
  const std::string u = "xyz://h:1/p?q#r";
  // Pairs of a part name and the text expected for it in u.
  const char* parts[][2] = {{"HOST", "h"}, {"PATH", "/p"}, {"REF", "r"}, {"QUERY", "q"}};
  for (const auto& part : parts) {
    EXPECT_EQ(part[1], caller.EvalString("parse_url", {S(u), S(part[0])}, true)) << part[0];
  }
  // An unknown name after several good ones must give NULL and not the part decoded before it.
  EXPECT_EQ(kNull, caller.EvalString("parse_url", {S(u), S("NOPE")}, true));
}

// The functions against a small independent model (exprs/
// string-functions-model.py) on random inputs: bytes of every value but
// NUL-free texts, counts around the lengths and extremes.
TEST(StringFunctionsTest, AgreesWithModel) {
  // The fixed seed gives the same cases on every run, so a reported mismatch can be repeated.
  std::mt19937_64 rng(43);
  // Few bytes, so that random texts often share some: letters in both cases, blanks, the comma
  // that find_in_set splits at, and bytes above 0x7F.
  const std::string alphabet = std::string("aAbB ,c\tzZ\xC3\xA9\xFF") + "-";
  auto text = [&](int max_len) {
    std::string s;
    // The length runs from 0 to max_len inclusive, so empty texts occur regularly.
    const int n = static_cast<int>(rng() % (max_len + 1));
    for (int i = 0; i < n; ++i) s += alphabet[rng() % alphabet.size()];
    return s;
  };
  // Five times in eight this gives 0 to 23, which falls inside and just past texts of at most 12
  // bytes. The other draws are the two INT extremes and 0 down to -19. Callers bind the value as
  // INT, so it has to stay in that range.
  auto count = [&]() -> int64_t {
    switch (rng() % 8) {
      case 0: return kIntMin;
      case 1: return -static_cast<int64_t>(rng() % 20);
      case 2: return kIntMax;
      default: return static_cast<int64_t>(rng() % 24);
    }
  };
  // A function under its SQL name and its name in the model. They differ where one SQL name has
  // several forms: locate with a start position is locate_pos in the model.
  struct Fn {
    const char* name;
    const char* model;
    const char* args;  // s: string, n: INT count (small), N: INT count
    bool returns_string;
  };
  // space, repeat and the pads use the small count n, because the largest INT would have them
  // build results of up to 2 GB. Functions that only point into or search their argument take N
  // with its extremes.
  const Fn fns[] = {
      {"lower", "lower", "s", true},          {"upper", "upper", "s", true},
      {"initcap", "initcap", "s", true},      {"reverse", "reverse", "s", true},
      {"translate", "translate", "sss", true}, {"trim", "trim", "s", true},
      {"ltrim", "ltrim", "s", true},          {"rtrim", "rtrim", "s", true},
      {"ascii", "ascii", "s", false},         {"length", "length", "s", false},
      {"instr", "instr", "ss", false},        {"locate", "locate", "ss", false},
      {"locate", "locate_pos", "ssN", false}, {"substr", "substring", "sN", true},
      {"substr", "substring", "sNN", true},   {"left", "left", "sN", true},
      {"right", "right", "sN", true},         {"space", "space", "n", true},
      {"repeat", "repeat", "sn", true},       {"lpad", "lpad", "sns", true},
      {"rpad", "rpad", "sns", true},          {"concat", "concat", "sss", true},
      {"concat_ws", "concat_ws", "sss", true}, {"find_in_set", "find_in_set", "ss", false},
  };
  // A generated call in both forms: arguments for the built-in and the JSON line for the model.
  // `fn` points into fns, which outlives the list.
  struct Call {
    const Fn* fn;
    std::vector<TestArg> args;
    std::string json;
  };
  std::vector<Call> calls;
  for (int i = 0; i < 6000; ++i) {
    // The functions take turns: 24 entries over 6000 rounds give 250 calls each.
    const Fn& fn = fns[i % (sizeof(fns) / sizeof(fns[0]))];
    Call call{&fn, {}, std::string("{\"fn\":\"") + fn.model + "\",\"args\":["};
    for (const char* a = fn.args; *a != '\0'; ++a) {
      if (a != fn.args) call.json += ",";
      if (*a == 's') {
        // Short lists of commas for find_in_set, texts elsewhere.
        const std::string s = text(fn.name == std::string("find_in_set") ? 4 : 12);
        call.args.push_back(S(s));
        static const char* hex = "0123456789abcdef";
        call.json += "\"";
        // Texts travel as hex, since bytes above 0x7F need not be valid in JSON; "aB" becomes
        // 6142. The loop variable is unsigned because a negative char would index outside the
        // digits.
        for (unsigned char c : s) call.json += std::string{hex[c >> 4], hex[c & 15]};
        call.json += "\"";
      } else {
        // The small count runs from -5 to 24, so it covers negative values, zero and lengths past
        // the longest text.
        int64_t v = *a == 'n' ? static_cast<int64_t>(rng() % 30) - 5 : count();
        call.args.push_back(I(static_cast<int32_t>(v)));
        call.json += std::to_string(v);
      }
    }
    call.json += "]}";
    calls.push_back(call);
  }
  const std::string dir = ::testing::TempDir();
  const std::string in_path = dir + "/string-model-in.jsonl";
  const std::string out_path = dir + "/string-model-out.txt";
  {
    // The enclosing block closes the file, which flushes it, before the model reads it.
    std::ofstream in(in_path);
    for (const Call& c : calls) in << c.json << "\n";
  }
  // ORVEX_STRING_MODEL has to be a string literal from the build, as it is joined to its
  // neighbours by the compiler. The shell does the redirections, and a nonzero exit status ends
  // the test here.
  const std::string cmd = "/usr/bin/python3 " ORVEX_STRING_MODEL " < " + in_path + " > " + out_path;
  ASSERT_EQ(0, system(cmd.c_str())) << cmd;
  std::ifstream out(out_path);
  BuiltinCaller caller;
  int mismatches = 0;
  for (const Call& c : calls) {
    std::string want;
    // The model must write one line per request in the same order, since answers are paired with
    // calls by position alone.
    ASSERT_TRUE(std::getline(out, want)) << "the model stopped early";
    std::string got;
    if (c.fn->returns_string) {
      std::optional<std::string> r = caller.EvalString(c.fn->name, c.args, true);
      if (!r.has_value()) {
        // Hex output has lowercase digits only, so this word cannot be mistaken for a text, and an
        // empty string stays an empty line.
        got = "NULL";
      } else {
        static const char* hex = "0123456789abcdef";
        for (unsigned char ch : *r) got += std::string{hex[ch >> 4], hex[ch & 15]};
      }
    } else {
      std::optional<int64_t> r = caller.EvalInt(c.fn->name, c.args, true);
      got = r.has_value() ? std::to_string(*r) : "NULL";
    }
    // The counter goes up for every mismatch, but only the first 20 are printed, which keeps the
    // log readable when a function is wrong throughout.
    if (got != want && ++mismatches <= 20) {
      ADD_FAILURE() << c.json << ": got " << got << ", model " << want;
    }
  }
  // Reports the full number, including the mismatches that were not printed.
  EXPECT_EQ(0, mismatches);
}

}  // namespace
}  // namespace orvex
