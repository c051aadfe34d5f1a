// Copyright (c) the Orvex developers.

#include "gutil/strings/substitute.h"

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "gutil/strings/allocation-counter.h"

namespace {

using strings::Substitute;
using strings::SubstituteAndAppend;

// Checks template substitution: how placeholders and "$$" are read, how each kind of argument is
// rendered, that appending keeps the existing text, that the output grows with one allocation, and
// that bad templates end the process. The cases go through the public functions, and AppendAndSize
// also drives the sizing and writing helpers directly with a hand-built argument array.
TEST(SubstituteTest, Templates) {
  EXPECT_EQ("a5a", Substitute("$0$1$0", "a", 5));
  EXPECT_EQ("yx", Substitute("$1$0", "x", "y"));
  EXPECT_EQ("$0", Substitute("$$0", "x"));
  // One digit is read: "$1" gives "y" and the 0 is plain text.
  EXPECT_EQ("y0", Substitute("$10", "x", "y"));
  EXPECT_EQ("$1", Substitute("$0", "$1"));  // argument texts are not read
  EXPECT_EQ("", Substitute(""));
  EXPECT_EQ("no placeholders", Substitute("no placeholders", "unused"));
  EXPECT_EQ("9876543210",
            Substitute("$9$8$7$6$5$4$3$2$1$0", 0, 1, 2, 3, 4, 5, 6, 7, 8, 9));
  std::string format = "key-$0";
  EXPECT_EQ("key-1", Substitute(format, 1));
  // The explicit length 4 carries the template past its NUL, where a const char* would end; the
  // expected string needs its length 3 for the same reason.
  EXPECT_EQ(std::string("a\0b", 3), Substitute(StringPiece("a\0$0", 4), "b"));

  // A template of many pieces (here 60) takes a second walk to write them.
  std::string many;
  std::string expected;
  for (int i = 0; i < 20; ++i) {
    // Each round adds three pieces: the argument, a "$" and the comma.
    many += "$0$$,";
    expected += "x$,";
  }
  EXPECT_EQ(expected, Substitute(many, "x"));
}

TEST(SubstituteTest, ArgumentKinds) {
  // A typed variable, because a bare nullptr would fit several pointer constructors.
  const char* null_c_str = nullptr;
  int64_t big = std::numeric_limits<int64_t>::min();
  uint64_t huge = std::numeric_limits<uint64_t>::max();
  std::string str = "str";
  EXPECT_EQ("[]", Substitute("[$0]", null_c_str));
  EXPECT_EQ(std::string("[\0]", 3), Substitute("[$0]", '\0'));
  EXPECT_EQ("c", Substitute("$0", 'c'));
  EXPECT_EQ("true false", Substitute("$0 $1", true, false));
  EXPECT_EQ("0x1f NULL", Substitute("$0 $1", reinterpret_cast<const void*>(0x1f),
                                    static_cast<const void*>(nullptr)));
  EXPECT_EQ("-2147483648 4294967295",
            Substitute("$0 $1", std::numeric_limits<int32_t>::min(),
                       std::numeric_limits<uint32_t>::max()));
  EXPECT_EQ("-9223372036854775808 18446744073709551615", Substitute("$0 $1", big, huge));
  EXPECT_EQ("-7 7", Substitute("$0 $1", static_cast<short>(-7), static_cast<unsigned short>(7)));
  EXPECT_EQ("12 13", Substitute("$0 $1", 12LL, 13ULL));
  EXPECT_EQ("str piece", Substitute("$0 $1", str, StringPiece("piece")));
  EXPECT_EQ("0.1 0.5", Substitute("$0 $1", 0.1, 0.5f));
}

TEST(SubstituteTest, AppendAndSize) {
  std::string out = "prefix:";
  SubstituteAndAppend(&out, "$0-$1", "a", 2);
  EXPECT_EQ("prefix:a-2", out);
  SubstituteAndAppend(&out, "");
  EXPECT_EQ("prefix:a-2", out);
  SubstituteAndAppend(&out, "$0", "");
  EXPECT_EQ("prefix:a-2", out);

  using strings::internal::SubstituteArg;
  SubstituteArg a0("abc");
  SubstituteArg a1(12345);
  // Ten slots and a closing null, the shape the helpers expect; the slots not given point to
  // NoArg, whose size -1 marks them.
  const SubstituteArg* args[] = {&a0, &a1, &SubstituteArg::NoArg, &SubstituteArg::NoArg,
                                 &SubstituteArg::NoArg, &SubstituteArg::NoArg,
                                 &SubstituteArg::NoArg, &SubstituteArg::NoArg,
                                 &SubstituteArg::NoArg, &SubstituteArg::NoArg, nullptr};
  EXPECT_EQ(0, strings::internal::SubstitutedSize("", args));
  EXPECT_EQ(11, strings::internal::SubstitutedSize("$$ $0 $1", args));
  // Exactly the computed size, 1 + 1 + 3 + 1 + 5 = 11, with no room for a NUL; the returned end
  // pointer bounds the text.
  char buffer[11];
  char* end = strings::internal::SubstituteToBuffer("$$ $0 $1", args, buffer);
  EXPECT_EQ("$ abc 12345", std::string(buffer, end));
  EXPECT_EQ(-1, SubstituteArg::NoArg.size());
  EXPECT_EQ(nullptr, SubstituteArg::NoArg.data());
}

TEST(SubstituteTest, AllocatesTheResultOnce) {
  // Long enough that the result cannot fit a string's inline buffer in the common standard
  // libraries, so a heap allocation is needed.
  const std::string name(40, 'n');
  long before = AllocationCount();
  std::string result = Substitute("query $0 failed after $1 rows, $2 left, $3 $4", name, 12345,
                                  -1LL, 2.5, reinterpret_cast<const void*>(0xabc));
  // Read before the checks below, whose expected string allocates too.
  long after = AllocationCount();
  EXPECT_EQ(1, after - before);
  EXPECT_EQ("query " + name + " failed after 12345 rows, -1 left, 2.5 0xabc", result);

  std::string out(20, 'o');
  // Asks for spare capacity to be dropped, so that adding 40 + 5 + 40 = 85 characters has to grow
  // the string.
  out.shrink_to_fit();
  before = AllocationCount();
  SubstituteAndAppend(&out, "$0 and $1", name, name);
  EXPECT_EQ(1, AllocationCount() - before);
}

TEST(SubstituteDeathTest, BadTemplates) {
  // Runs each death test in a freshly started process rather than only a fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(Substitute("$x"), "Invalid strings::Substitute\\(\\) format string: \"\\$x\"");
  EXPECT_DEATH(Substitute("abc$", 1), "Invalid strings::Substitute\\(\\) format string");
  EXPECT_DEATH(Substitute("$0 $1 $2", "a", "b"), "asked for \"\\$2\", but only 2 args");
  EXPECT_DEATH(Substitute("$0"), "asked for \"\\$0\", but only 0 args");
  // The template is shown C-escaped.
  EXPECT_DEATH(Substitute("line\n$y"), "line\\\\n\\$y");
}

}  // namespace
