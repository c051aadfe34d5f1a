// Copyright (c) the Orvex developers.

#include "exprs/string-functions-fuzz.h"

#include <algorithm>
#include <cstring>
#include <string>

#include <boost/regex.hpp>
#include <glog/logging.h>

#include "exprs/string-ops.h"
#include "exprs/url-parser.h"
#include "util/cpu-info.h"

namespace orvex {

namespace {

// Results larger than this are not built here (the fuzzer's memory limit);
// larger requests are still made when they exceed the longest string, where
// the functions must refuse before allocating.
constexpr int64_t kBuildLimit = 1 << 20;

// Regex work is exponential in the pattern at worst: keep both small.
constexpr int kMaxPatternLen = 48;
constexpr int kMaxRegexInputLen = 2048;

// Byte 0 of an input, modulo kNumFunctions, selects one of these, so the order is part of the
// input format: moving a value changes what a stored input runs. kNumFunctions has to stay last.
enum Function {
  kCase, kTranslate, kTrim, kAscii, kInstr, kLocatePos, kSubstring, kLeftRight, kSpace,
  kRepeat, kPad, kConcat, kFindInSet, kRegexpReplace, kRegexpExtract, kParseUrl,
  kParseUrlKey, kNumFunctions
};

// An empty view passes whatever its pointer is, so a function may return any pointer with length
// 0.
void CheckInside(const StringValue& view, const StringValue& arg) {
  CHECK_GE(view.len, 0);
  if (view.len == 0) return;
  CHECK(view.ptr >= arg.ptr && view.ptr + view.len <= arg.ptr + arg.len);
}

// The arguments start at odd offsets (1 and 9), so the bytes are copied rather than read through a
// cast pointer. Eight readable bytes are needed at p.
int64_t ReadInt(const uint8_t* p) {
  uint64_t v;
  memcpy(&v, p, sizeof(v));
  return static_cast<int64_t>(v);
}

// The 32-bit instance sees the low half of the argument.
int64_t AsIntArg(int64_t v, bool wide) { return wide ? v : static_cast<int32_t>(v); }

// Only compiling the pattern is guarded: an exception that escapes from the matching itself
// reaches the caller and counts as a failure. `third` matters for replacing only, `n` for
// extracting only.
void FuzzRegex(bool replace, const StringValue& s, const StringValue& pattern,
               const StringValue& third, int64_t n) {
  boost::regex re;
  try {
    re.assign(pattern.ptr, pattern.ptr + std::min(pattern.len, kMaxPatternLen),
              boost::regex::extended);
  } catch (const std::exception&) {
    // A malformed pattern is ordinary input, and the cut to kMaxPatternLen can itself break one,
    // for instance inside a bracket.
    return;
  }
  const StringValue input(s.ptr, std::min(s.len, kMaxRegexInputLen));
  std::string out;
  if (replace) {
    const std::string replacement = third.DebugString();
    if (string_ops::RegexpReplace(re, input, replacement, &out, kBuildLimit)) {
      CHECK_LE(static_cast<int64_t>(out.size()), kBuildLimit);
    } else {
      // A refused replacement must leave nothing behind, not a partial result.
      CHECK(out.empty());
    }
  } else if (string_ops::RegexpExtract(re, input, static_cast<int32_t>(n), &out)) {
    // What is extracted is a piece of the input, so it cannot be longer than it.
    CHECK_LE(static_cast<int64_t>(out.size()), input.len);
  }
}

}  // namespace

int FuzzStringFunctions(const uint8_t* data, size_t size) {
  static const bool cpu_ready = (CpuInfo::Init(), true);
  (void)cpu_ready;
  // The header takes 1 + 16 + 2 = 19 bytes. An input of just that size is valid and gives three
  // empty strings.
  if (size < 19) return 0;
  const int function = data[0] % kNumFunctions;
  // The top bit picks the 64-bit instance but also counts in the modulo above: 0x80 is 128, and
  // 128 % 17 is 9, so it runs kRepeat with wide arguments.
  const bool wide = (data[0] & 0x80) != 0;
  const int64_t a = ReadInt(data + 1);
  const int64_t b = ReadInt(data + 9);
  // The 16 MiB cap keeps the lengths within int and the products with a split byte below 2^32.
  const size_t rest_len = std::min<size_t>(size - 19, 1 << 24);
  char* rest = reinterpret_cast<char*>(const_cast<uint8_t*>(data + 19));
  // Each split byte takes that many 256ths of what is left. With 10 bytes and both split bytes
  // 128, cut1 is 5 and cut2 is 5 + 2 = 7, giving lengths 5, 2 and 3.
  const size_t cut1 = rest_len * data[17] / 256;
  const size_t cut2 = cut1 + (rest_len - cut1) * data[18] / 256;
  const StringValue s1(rest, static_cast<int>(cut1));
  const StringValue s2(rest + cut1, static_cast<int>(cut2 - cut1));
  const StringValue s3(rest + cut2, static_cast<int>(rest_len - cut2));
  std::string out;
  StringValue view;

  switch (function) {
    case kCase: {
      // These functions keep the length, so one buffer of s1.len bytes serves them in turn. Each
      // check has to run before the next call overwrites the buffer.
      out.resize(s1.len);
      char* dst = out.empty() ? nullptr : &out[0];
      string_ops::Lower(s1, dst);
      for (int i = 0; i < s1.len; ++i) CHECK(!(out[i] >= 'A' && out[i] <= 'Z'));
      string_ops::Upper(s1, dst);
      for (int i = 0; i < s1.len; ++i) CHECK(!(out[i] >= 'a' && out[i] <= 'z'));
      string_ops::InitCap(s1, dst);
      string_ops::Reverse(s1, dst);
      for (int i = 0; i < s1.len; ++i) CHECK_EQ(out[i], s1.ptr[s1.len - 1 - i]);
      break;
    }
    case kTranslate:
      string_ops::Translate(s1, s2, s3, &out);
      CHECK_LE(static_cast<int64_t>(out.size()), s1.len);
      // Bytes of s2 without a partner in s3 are deleted, which is the one way the result gets
      // shorter. With s3 at least as long as s2 there are none.
      if (s3.len >= s2.len) CHECK_EQ(static_cast<int64_t>(out.size()), s1.len);
      break;
    case kTrim:
      view = string_ops::Trim(s1);
      CheckInside(view, s1);
      CheckInside(string_ops::Ltrim(s1), s1);
      CheckInside(string_ops::Rtrim(s1), s1);
      break;
    case kAscii:
      CHECK_GE(string_ops::Ascii(s1), -128);
      CHECK_LE(string_ops::Ascii(s1), 127);
      break;
    case kInstr: {
      const int32_t pos = string_ops::Instr(s1, s2);
      CHECK(pos >= 0 && pos <= s1.len);
      // Positions count from 1 and 0 means not found, hence the -1: "bc" in "abcbc" is at 2,
      // offset 1.
      if (pos > 0) CHECK_EQ(0, memcmp(s1.ptr + pos - 1, s2.ptr, s2.len));
      break;
    }
    case kLocatePos: {
      const int64_t start = AsIntArg(a, wide);
      const int32_t pos = string_ops::LocatePos(s2, s1, start);
      // `start` stays 64 bits wide here, so a value beyond int is compared as it is. For "b" in
      // "abcb" from 3, pos is 4 and the match ends at 4 + 1 - 1 = 4, just inside.
      CHECK(pos == 0 || (pos >= start && pos + s2.len - 1 <= s1.len));
      if (pos > 0) CHECK_EQ(0, memcmp(s1.ptr + pos - 1, s2.ptr, s2.len));
      break;
    }
    case kSubstring:
      // The low bit of the first split byte doubles as the flag, so both of its values get tried.
      view = string_ops::Substring(s1, AsIntArg(a, wide), (data[17] & 1) != 0, AsIntArg(b, wide));
      CheckInside(view, s1);
      break;
    case kLeftRight: {
      const int64_t n = AsIntArg(a, wide);
      view = string_ops::Left(s1, n);
      CheckInside(view, s1);
      // The count is clamped to 0..s1.len: over 5 bytes, -1 gives 0 and 10 gives 5.
      CHECK_EQ(view.len, std::max<int64_t>(0, std::min<int64_t>(n, s1.len)));
      view = string_ops::Right(s1, n);
      CheckInside(view, s1);
      CHECK_EQ(view.len, std::max<int64_t>(0, std::min<int64_t>(n, s1.len)));
      break;
    }
    case kSpace: {
      const int64_t n = AsIntArg(a, wide);
      if (n > kBuildLimit && n <= string_ops::kMaxStringLength) break;
      const bool ok = string_ops::Space(n, &out);
      // A negative count succeeds with an empty string; only a count above the maximum is refused.
      CHECK_EQ(ok, n <= string_ops::kMaxStringLength);
      if (ok) CHECK_EQ(static_cast<int64_t>(out.size()), std::max<int64_t>(n, 0));
      break;
    }
    case kRepeat: {
      const int64_t n = AsIntArg(a, wide);
      // Compared by division: the product can overflow 64 bits.
      const bool too_long = s1.len > 0 && n > 0 && n > string_ops::kMaxStringLength / s1.len;
      // Sizes that are legal but above the build limit are skipped. For a 4-byte s1, counts up to
      // 262144 are built.
      if (!too_long && s1.len > 0 && n > 0 && n > kBuildLimit / s1.len) break;
      const bool ok = string_ops::Repeat(s1, n, &out);
      CHECK_EQ(ok, !too_long);
      if (ok) {
        const int64_t want = (s1.len > 0 && n > 0) ? n * s1.len : 0;
        CHECK_EQ(static_cast<int64_t>(out.size()), want);
      }
      break;
    }
    case kPad: {
      const int64_t len = AsIntArg(a, wide);
      if (len > kBuildLimit && len <= string_ops::kMaxStringLength) break;
      for (bool left : {true, false}) {
        const bool ok = left ? string_ops::Lpad(s1, len, s2, &out, &view)
                             : string_ops::Rpad(s1, len, s2, &out, &view);
        // Unlike Space and Repeat, padding refuses a negative length. A length above the maximum
        // is refused even when the pad is empty.
        CHECK_EQ(ok, len >= 0 && len <= string_ops::kMaxStringLength);
        if (!ok) continue;
        if (len <= s1.len) {
          CHECK_EQ(view.len, len);
          CheckInside(view, s1);
        } else if (s2.len == 0) {
          CHECK_EQ(view.len, s1.len);
        } else {
          CHECK_EQ(view.len, len);
          // Left padding puts s1 at the end: "hi" padded to 5 starts at offset 3.
          CHECK_EQ(0, memcmp(view.ptr + (left ? len - s1.len : 0), s1.ptr, s1.len));
        }
      }
      break;
    }
    case kConcat: {
      const StringValue parts[] = {s1, s2, s3};
      // s2 is both a part and the separator. Three parts have two gaps, hence 2 * s2.len in the
      // expected size.
      CHECK(string_ops::Concat(parts, 3, (data[17] & 1) ? &s2 : nullptr, &out));
      CHECK_EQ(static_cast<int64_t>(out.size()),
               s1.len + s2.len + s3.len + ((data[17] & 1) ? 2 * s2.len : 0));
      break;
    }
    case kFindInSet: {
      const int32_t index = string_ops::FindInSet(s1, s2);
      // A list of len bytes holds at most len commas, so at most len + 1 elements.
      CHECK(index >= 0 && index <= s2.len + 1);
      break;
    }
    case kRegexpReplace:
      FuzzRegex(true, s1, s2, s3, a);
      break;
    case kRegexpExtract:
      FuzzRegex(false, s1, s2, s3, a);
      break;
    case kParseUrl: {
      const UrlParser::UrlPart part = UrlParser::GetUrlPart(&s2);
      // Random bytes seldom spell a part name, so every value from INVALID to USERINFO is tried
      // directly. This relies on those two being the ends of the enum.
      for (int p = UrlParser::INVALID; p <= UrlParser::USERINFO; ++p) {
        if (UrlParser::ParseUrl(&s1, static_cast<UrlParser::UrlPart>(p), &view)) {
          CheckInside(view, s1);
        }
      }
      if (UrlParser::ParseUrl(&s1, part, &view)) CheckInside(view, s1);
      break;
    }
    case kParseUrlKey:
      if (UrlParser::ParseUrlKey(&s1, UrlParser::QUERY, &s2, &view)) CheckInside(view, s1);
      // Only QUERY has keys; any other part must be refused whatever the URL.
      CHECK(!UrlParser::ParseUrlKey(&s1, UrlParser::HOST, &s2, &view));
      break;
    default:
      break;
  }
  return 0;
}

// Crosses the 17 functions with the 5 argument rows, 85 inputs in all. The offsets written here
// must match those FuzzStringFunctions reads.
std::vector<std::string> StringFunctionsFuzzSeeds() {
  const struct {
    int64_t a;
    int64_t b;
    const char* s1;
    const char* s2;
    const char* s3;
  } args[] = {
      {3, 2, "  Hello wORLD ", "lo", "xy"},
      {-3, 2, "abc,def,,g", "def", ""},
      {5, -1, "xyz://ann@store:8080/a/b.html?x=1&y=2#frag", "HOST", "y"},
      {2, 0, "foo123bar", "([a-z]+)([0-9]+)", "<$2>"},
      {2147483647, 2, "ab", "-", ""},
  };
  std::vector<std::string> seeds;
  for (int f = 0; f < kNumFunctions; ++f) {
    for (const auto& arg : args) {
      const std::string rest = std::string(arg.s1) + arg.s2 + arg.s3;
      std::string seed(19, '\0');
      // Values below 17 leave the top bit clear, so the seeds start on the 32-bit instances.
      seed[0] = static_cast<char>(f);
      memcpy(&seed[1], &arg.a, 8);
      memcpy(&seed[9], &arg.b, 8);
      // Cuts that give back the three strings (to within rounding).
      const size_t len1 = strlen(arg.s1);
      const size_t len2 = strlen(arg.s2);
      // Rounding up offsets the rounding down in FuzzStringFunctions. For 14 of 18 bytes this
      // gives 200, and 18 * 200 / 256 is 14; with 199 it would be 13.
      seed[17] = static_cast<char>(rest.empty() ? 0 : (len1 * 256 + rest.size() - 1) / rest.size());
      const size_t after1 = rest.size() - len1;
      seed[18] = static_cast<char>(after1 == 0 ? 0 : (len2 * 256 + after1 - 1) / after1);
      seeds.push_back(seed + rest);
    }
  }
  return seeds;
}

}  // namespace orvex
