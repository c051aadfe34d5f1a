// Copyright (c) the Orvex developers.

#include "runtime/string-value.h"

#include <cstring>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/string-search.h"
#include "util/cpu-info.h"

namespace orvex {
namespace {

// Checks string comparison, trimming, hashing and substring search through hand-picked cases and
// seeded random texts that are compared with the standard library's answer. The comparison tests
// are parameterized: the fixture switches the SSE4.2 flag in CpuInfo, which is process-wide state,
// before each test and puts it back afterwards. Only the sign of a comparison is specified, so
// results pass through this helper, which maps them to -1, 0 or 1, before they are matched.
int Sign(int v) { return (v > 0) - (v < 0); }

// Plain lexicographic order over unsigned bytes, a proper prefix first.
int OracleCompare(const std::string& a, const std::string& b) {
  int n = static_cast<int>(std::min(a.size(), b.size()));
  int c = memcmp(a.data(), b.data(), n);
  if (c != 0) return Sign(c);
  // Reached only when the shared bytes agree. The sizes are cast before subtracting because
  // unsigned subtraction would wrap: "" against "a" must give 0 - 1 = -1.
  return Sign(static_cast<int>(a.size()) - static_cast<int>(b.size()));
}

StringValue View(const std::string& s) { return StringValue(s); }

// Runs the tests once with SSE4.2 (when the processor has it) and once on
// the byte path.
class StringValueTest : public ::testing::TestWithParam<bool> {
 protected:
  static void SetUpTestSuite() { CpuInfo::Init(); }

  void SetUp() override {
    // Read before the flag is changed, so it records what the processor offers and not what the
    // previous parameter left behind.
    has_sse42_ = CpuInfo::IsSupported(CpuInfo::SSE4_2);
    // GTEST_SKIP returns from SetUp, so the flag is not touched on such a processor. TearDown
    // still runs and finds has_sse42_ false.
    if (GetParam() && !has_sse42_) GTEST_SKIP() << "the processor has no SSE4.2";
    CpuInfo::EnableFeature(CpuInfo::SSE4_2, GetParam());
  }
  void TearDown() override {
    // The byte-path run switched the flag off; without this, later tests in the process would stay
    // on that path. It is not set where the processor lacks the feature.
    if (has_sse42_) CpuInfo::EnableFeature(CpuInfo::SSE4_2, true);
  }

  bool has_sse42_ = false;
};

TEST_P(StringValueTest, CompareCases) {
  struct Case {
    std::string a, b;
    int sign;
  };
  // Lengths around the 16-byte width of an SSE register: exactly one block, one block and a single
  // byte, and exactly two blocks.
  std::string sixteen(16, 'x'), seventeen(17, 'x'), thirty_two(32, 'x');
  const std::vector<Case> cases = {
      {"", "", 0},
      {"", "a", -1},
      {"a", "", 1},
      {"ab", "abc", -1},
      {"abc", "abc", 0},
      {std::string("a\0b", 3), std::string("a\0c", 3), -1},
      {"a\x80", "a\x7f", 1},
      {"\xff", "z", 1},
      // A difference in the first 16 bytes of long values: the SSE4.2 path.
      {std::string(20, 'a') + "\x90", std::string(20, 'a') + "b", 1},
      {"\x80" + std::string(30, 'a'), "a" + std::string(30, 'a'), 1},
      {sixteen, sixteen.substr(0, 15) + "y", -1},
      {seventeen, seventeen.substr(0, 16) + "y", -1},
      {thirty_two, thirty_two.substr(0, 31) + "\x01", 1},
      {thirty_two, thirty_two + "x", -1},
  };
  for (const Case& c : cases) {
    StringValue a = View(c.a), b = View(c.b);
    EXPECT_EQ(c.sign, Sign(a.Compare(b))) << "'" << c.a << "' vs '" << c.b << "'";
    // Swapping the operands must flip the sign, so each row also covers its mirror image.
    EXPECT_EQ(-c.sign, Sign(b.Compare(a))) << "'" << c.b << "' vs '" << c.a << "'";
    EXPECT_EQ(c.sign == 0, a.Eq(b));
    EXPECT_EQ(c.sign == 0, a == b);
    EXPECT_EQ(c.sign != 0, a.Ne(b));
    EXPECT_EQ(c.sign < 0, a.Lt(b));
    EXPECT_EQ(c.sign < 0, a < b);
    EXPECT_EQ(c.sign <= 0, a.Le(b));
    EXPECT_EQ(c.sign > 0, a.Gt(b));
    EXPECT_EQ(c.sign > 0, a > b);
    EXPECT_EQ(c.sign >= 0, a.Ge(b));
  }
  EXPECT_EQ(0, StringValue().Compare(StringValue()));
  EXPECT_TRUE(StringValue().Eq(StringValue("")));
}

TEST_P(StringValueTest, CompareAgreesWithMemcmpOracle) {
  // A fixed seed per parameter makes a failing run repeatable.
  std::mt19937 rng(GetParam() ? 1 : 2);
  // Few distinct bytes, so long common prefixes are frequent; high bytes and
  // NUL among them.
  const char kBytes[] = {'a', 'b', '\0', '\x7f', '\x80', '\xff'};
  for (int i = 0; i < 20000; ++i) {
    std::string a, b;
    int len = rng() % 40;
    // About three draws in four pick from 'a' and 'b' only; the rest use all six bytes.
    for (int j = 0; j < len; ++j) a += kBytes[rng() % (rng() % 4 == 0 ? 6 : 2)];
    // Mostly a variation of the same text: an edit, a cut or an extension.
    switch (rng() % 4) {
      case 0:
        b = a;
        if (!b.empty()) b[rng() % b.size()] = kBytes[rng() % 6];
        break;
      case 1:
        // The cut length runs from 0 to a.size() inclusive, so b may be empty or equal to a.
        b = a.substr(0, rng() % (a.size() + 1));
        break;
      case 2:
        b = a + std::string(1 + rng() % 20, kBytes[rng() % 6]);
        break;
      default:
        for (int j = 0, n = rng() % 40; j < n; ++j) b += kBytes[rng() % 6];
    }
    // Cuts leave a as the longer text and extensions leave b so; swapping half of the time puts
    // either kind on both sides.
    if (rng() & 1) std::swap(a, b);
    // Exact-size copies, so a 16-byte load past the end shows under ASan.
    std::vector<char> ba(a.begin(), a.end()), bb(b.begin(), b.end());
    // An empty vector may return a null data(), so a null pointer with length 0 can be compared
    // here too.
    StringValue va(ba.data(), static_cast<int>(ba.size()));
    StringValue vb(bb.data(), static_cast<int>(bb.size()));
    ASSERT_EQ(OracleCompare(a, b), Sign(va.Compare(vb)))
        << testing::PrintToString(a) << " vs " << testing::PrintToString(b);
    ASSERT_EQ(a == b, va.Eq(vb));
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, StringValueTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           // The suffix names the path in the test's full name, so a failure shows
                           // which one broke.
                           return info.param ? "Sse42" : "Bytes";
                         });

TEST(StringValueOpsTest, TrimAndSubstring) {
  EXPECT_EQ("a b", StringValue("  a b  ").Trim().DebugString());
  // Only the space character is trimmed; a leading tab stays.
  EXPECT_EQ("\ta", StringValue("\ta").Trim().DebugString());
  EXPECT_EQ("", StringValue("   ").Trim().DebugString());
  EXPECT_EQ("", StringValue().Trim().DebugString());
  EXPECT_EQ("x", StringValue("x").Trim().DebugString());
  StringValue hello("hello");
  // A length of -1 means up to the end of the value.
  EXPECT_EQ("ello", hello.Substring(1, -1).DebugString());
  EXPECT_EQ("el", hello.Substring(1, 2).DebugString());
  EXPECT_EQ("", hello.Substring(5).DebugString());
  EXPECT_EQ("llo", hello.Substring(2).DebugString());
}

TEST(StringValueOpsTest, ConversionsAndHash) {
  // A plain TEST does not run the fixture's SetUpTestSuite, so CpuInfo is initialized here.
  CpuInfo::Init();
  std::string owned("a\0b", 3);
  StringValue v(owned);
  EXPECT_EQ(3, v.len);
  std::ostringstream out;
  out << v;
  EXPECT_EQ(owned, out.str());

  // Starts out null so that the check below proves ToStringVal clears is_null.
  orvex_udf::StringVal sv = orvex_udf::StringVal::null();
  v.ToStringVal(&sv);
  EXPECT_FALSE(sv.is_null);
  EXPECT_EQ(3, sv.len);
  // The same address, not just equal bytes: the conversion shares the buffer, and so does the way
  // back.
  EXPECT_EQ(reinterpret_cast<uint8_t*>(v.ptr), sv.ptr);
  StringValue back = StringValue::FromStringVal(sv);
  EXPECT_EQ(v.ptr, back.ptr);
  EXPECT_EQ(v.len, back.len);

  // A second buffer with the same bytes shows that the hash depends on content, not on the
  // address.
  std::string copy = owned;
  EXPECT_EQ(hash_value(v), hash_value(StringValue(copy)));
  EXPECT_EQ(HashUtil::Hash(owned.data(), 3, 0), hash_value(v));
  EXPECT_NE(hash_value(StringValue("ab")), hash_value(StringValue("ba")));
  EXPECT_STREQ("struct.orvex::StringValue", StringValue::LLVM_CLASS_NAME);
}

int Find(const std::string& text, const std::string& pattern) {
  StringValue t(text), p(pattern);
  // The search keeps a pointer to p, so p has to live until Search returns.
  StringSearch search(&p);
  return search.Search(&t);
}

TEST(StringSearchTest, Cases) {
  EXPECT_EQ(-1, Find("", ""));
  // Differs from std::string::find, which reports an empty pattern at offset 0.
  EXPECT_EQ(-1, Find("abc", ""));
  EXPECT_EQ(2, Find("bca", "a"));
  EXPECT_EQ(-1, Find("", "a"));
  EXPECT_EQ(2, Find("xxabcabc", "abc"));
  EXPECT_EQ(-1, Find("ab", "abc"));
  // The window at 0 ends in 'a', not 'b', and the byte after it, 'b', is in the pattern, so the
  // window moves by one and matches at 1.
  EXPECT_EQ(1, Find("aaab", "aab"));
  EXPECT_EQ(0, Find("abc", "abc"));
  EXPECT_EQ(4, Find(std::string("ab\0cd\xff", 6), "d\xff"));
  StringSearch none;
  StringValue text("abc");
  EXPECT_EQ(-1, none.Search(&text));
  StringValue pattern("b");
  EXPECT_EQ(-1, StringSearch(&pattern).Search(nullptr));
}

TEST(StringSearchTest, AgreesWithFind) {
  std::mt19937 rng(5);
  for (int i = 0; i < 30000; ++i) {
    // Small alphabets give many partial matches, repeated bytes and skips;
    // 'A' (0x41) and 'a' (0x61) share a bloom bit.
    const char* alphabet = (i % 3 == 0) ? "ab" : (i % 3 == 1) ? "abc" : "aA";
    int k = static_cast<int>(strlen(alphabet));
    std::string text, pattern;
    for (int j = 0, n = rng() % 30; j < n; ++j) text += alphabet[rng() % k];
    for (int j = 0, n = rng() % 6; j < n; ++j) pattern += alphabet[rng() % k];
    // Exact-size copies, so a read past either shows under ASan.
    std::unique_ptr<char[]> t(new char[text.size()]), p(new char[pattern.size()]);
    memcpy(t.get(), text.data(), text.size());
    memcpy(p.get(), pattern.data(), pattern.size());
    StringValue tv(t.get(), static_cast<int>(text.size()));
    StringValue pv(p.get(), static_cast<int>(pattern.size()));
    // The empty pattern is singled out because find would return 0 where Search returns -1.
    size_t expected = pattern.empty() ? std::string_view::npos
                                      : std::string_view(text).find(pattern);
    int found = StringSearch(&pv).Search(&tv);
    ASSERT_EQ(expected == std::string_view::npos ? -1 : static_cast<int>(expected), found)
        << "'" << pattern << "' in '" << text << "'";
  }
}

}  // namespace
}  // namespace orvex
