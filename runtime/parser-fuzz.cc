// Copyright (c) the Orvex developers.
//
// libFuzzer targets for the text parsers, one per parser, chosen at build
// time by ORVEX_FUZZ_PARSER: 1 integers (every width, and every base), 2
// floating point, 3 decimals (the first two bytes pick precision and
// scale), 4 timestamps (the default formats, then a format taken from the
// input: the first byte says how many of the following bytes are the
// format). Besides crashes and undefined behaviour, each checks the result
// codes' promises about the returned values.
//
// With ORVEX_FUZZ_SEED_DIR set, it first writes a few valid texts there as
// the starting corpus (the same files each time).

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <glog/logging.h>

#include "runtime/decimal-value.h"
#include "runtime/string-parser.h"
#include "runtime/timestamp-parse-util.h"
#include "runtime/timestamp-value.h"
#include "util/cpu-info.h"

namespace orvex {
namespace {

typedef StringParser SP;

void WriteSeeds(const std::string& dir) {
  const std::vector<std::string> seeds[] = {
      {},
      {"123", "-2147483648", " +9223372036854775807 ", "7fffffff", "-", "12z"},
      {"1.5", "-1e308", "inf", "NaN", ".5e-3", "1.2.3", "0.000000000000000000001"},
      {"\x05\x02" "123.45", "\x26\x26" "-0.99999", "\x12\x00 0001.5 ", "\x01\x01."},
      {"2014-03-05 13:07:09.123456789", " 13:07:09 ", "2014-03-05T00:00:00.1",
       "\x0ayyyy-MM-dd2014-03-05", "\x0bMMM dd yyyyMar 05 2014", "\x08HH:mm:ss23:59:59"},
  };
  int n = 0;
  for (const std::string& text : seeds[ORVEX_FUZZ_PARSER]) {
    std::ofstream out(dir + "/seed-" + std::to_string(n++), std::ios::binary);
    out << text;
  }
}

template <typename T>
void CheckInt(const char* s, int len) {
  SP::ParseResult result;
  T value = SP::StringToInt<T>(s, len, &result);
  switch (result) {
    case SP::PARSE_SUCCESS: break;
    case SP::PARSE_FAILURE: CHECK_EQ(value, 0); break;
    case SP::PARSE_OVERFLOW:
      CHECK(value == std::numeric_limits<T>::max() || value == std::numeric_limits<T>::min());
      break;
    default: LOG(FATAL) << "result " << result;
  }
}

void FuzzInt(const char* s, int len) {
  CheckInt<signed char>(s, len);
  CheckInt<short>(s, len);
  CheckInt<int>(s, len);
  CheckInt<long>(s, len);
  // Narrower results agree with wider ones where they succeed.
  SP::ParseResult r8, r64;
  signed char v8 = SP::StringToInt<signed char>(s, len, &r8);
  long v64 = SP::StringToInt<long>(s, len, &r64);
  if (r8 == SP::PARSE_SUCCESS) {
    CHECK_EQ(r64, SP::PARSE_SUCCESS);
    CHECK_EQ(v8, v64);
  }
  if (len > 0) {
    int base = 2 + static_cast<unsigned char>(s[0]) % 35;
    SP::ParseResult result;
    long value = SP::StringToInt<long>(s + 1, len - 1, base, &result);
    if (result == SP::PARSE_FAILURE) CHECK_EQ(value, 0);
    if (base == 10) {
      // Where the plain form succeeds, base 10 reads the same value.
      SP::ParseResult plain_result;
      long plain = SP::StringToInt<long>(s + 1, len - 1, &plain_result);
      if (plain_result == SP::PARSE_SUCCESS) {
        CHECK_EQ(result, SP::PARSE_SUCCESS);
        CHECK_EQ(plain, value);
      }
    }
  }
}

void FuzzFloat(const char* s, int len) {
  SP::ParseResult result;
  double d = SP::StringToFloat<double>(s, len, &result);
  if (result == SP::PARSE_OVERFLOW) CHECK(std::isinf(d));
  CHECK(result != SP::PARSE_TRUNCATED);
  float f = SP::StringToFloat<float>(s, len, &result);
  if (result == SP::PARSE_OVERFLOW) CHECK(std::isinf(f));
}

template <typename T>
void CheckDecimal(const char* s, int len, const ColumnType& type) {
  SP::ParseResult result;
  DecimalValue<T> value = SP::StringToDecimal<T>(s, len, type, &result);
  switch (result) {
    case SP::PARSE_SUCCESS:
    case SP::PARSE_TRUNCATED: {
      // Within the precision, and printable.
      uint128_t limit = static_cast<uint128_t>(DecimalUtil::GetScaleMultiplier<int128_t>(
          type.precision));
      CHECK(UnsignedAbs(static_cast<int128_t>(value.value())) < limit);
      value.ToString(type);
      break;
    }
    case SP::PARSE_FAILURE:
    case SP::PARSE_OVERFLOW:
      CHECK(value.value() == 0);
      break;
  }
}

void FuzzDecimal(const char* s, int len) {
  if (len < 2) return;
  int precision = 1 + static_cast<unsigned char>(s[0]) % 38;
  int scale = static_cast<unsigned char>(s[1]) % (precision + 1);
  ColumnType type = ColumnType::CreateDecimalType(precision, scale);
  s += 2;
  len -= 2;
  if (precision <= 9) CheckDecimal<int32_t>(s, len, type);
  if (precision <= 18) CheckDecimal<int64_t>(s, len, type);
  CheckDecimal<int128_t>(s, len, type);
}

void FuzzTimestamp(const char* s, int len) {
  TimestampValue value(s, len);
  if (!value.NotADateTime()) {
    // The text form reads back as the same value.
    std::string text = value.DebugString();
    CHECK(value == TimestampValue(text.data(), static_cast<int>(text.size()))) << text;
    CHECK(std::isfinite(static_cast<double>(value)));
  }
  if (len < 1) return;
  int format_len = std::min(static_cast<int>(static_cast<unsigned char>(s[0])), len - 1);
  if (format_len == 0) return;
  std::string format(s + 1, format_len);
  DateTimeFormatContext ctx(format.data(), format_len);
  if (!TimestampParser::ParseFormatTokens(&ctx)) return;
  const char* text = s + 1 + format_len;
  int text_len = len - 1 - format_len;
  TimestampValue formatted(text, text_len, ctx);
  std::vector<char> buffer(ctx.fmt_out_len + 1);
  for (const TimestampValue& v : {formatted, value}) {
    int n = v.Format(ctx, static_cast<int>(buffer.size()), buffer.data());
    CHECK_LE(n, ctx.fmt_out_len);
    // NUL-terminated after the n bytes (a separator may itself be a NUL).
    if (n >= 0) CHECK_EQ(buffer[n], '\0');
  }
}

}  // namespace
}  // namespace orvex

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  orvex::CpuInfo::Init();
  orvex::TimestampParser::Init();
  const char* seed_dir = getenv("ORVEX_FUZZ_SEED_DIR");
  if (seed_dir != nullptr) orvex::WriteSeeds(seed_dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so that a read past the text is caught.
  std::vector<char> copy(data, data + size);
  const char* s = copy.data();
  int len = static_cast<int>(size);
  switch (ORVEX_FUZZ_PARSER) {
    case 1: orvex::FuzzInt(s, len); break;
    case 2: orvex::FuzzFloat(s, len); break;
    case 3: orvex::FuzzDecimal(s, len); break;
    case 4: orvex::FuzzTimestamp(s, len); break;
  }
  return 0;
}
