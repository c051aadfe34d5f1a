// Copyright (c) the Orvex developers.

#include "util/parse-util.h"

#include <limits>

#include "runtime/string-parser.h"
#include "util/mem-info.h"

namespace orvex {

// Truncates toward zero; a value outside the 64-bit range (infinity and NaN
// included) gives the smallest 64-bit value, which callers reject. A plain
// cast of such a value would be undefined.
static int64_t TruncateToInt64(double value) {
  // -2^63 is exact in a double; 2^63 is the first value above the range.
  const double kLow = static_cast<double>(std::numeric_limits<int64_t>::min());
  if (!(value >= kLow && value < -kLow)) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(value);
}

int64_t ParseUtil::ParseMemSpec(const std::string& mem_spec_str, bool* is_percent) {
  if (mem_spec_str.empty()) return 0;

  *is_percent = false;
  int64_t multiplier = -1;
  int number_len = static_cast<int>(mem_spec_str.size());
  switch (mem_spec_str.back()) {
    case '%':
      *is_percent = true;
      --number_len;
      break;
    case 'b':
    case 'B':
      --number_len;
      break;
    case 'g':
    case 'G':
      multiplier = 1024LL * 1024 * 1024;
      --number_len;
      break;
    case 'm':
    case 'M':
      multiplier = 1024LL * 1024;
      --number_len;
      break;
    default:
      break;
  }

  StringParser::ParseResult result;
  int64_t bytes;
  if (multiplier != -1) {
    double value = StringParser::StringToFloat<double>(mem_spec_str.data(), number_len,
                                                       &result);
    if (result != StringParser::PARSE_SUCCESS) return -1;
    bytes = TruncateToInt64(multiplier * value);
  } else {
    int64_t value = StringParser::StringToInt<int64_t>(mem_spec_str.data(), number_len,
                                                       &result);
    if (result != StringParser::PARSE_SUCCESS) return -1;
    if (*is_percent) {
      bytes = TruncateToInt64(
          static_cast<double>(MemInfo::physical_mem()) * (static_cast<double>(value) / 100.0));
    } else {
      bytes = value;
    }
  }
  // -1 means "could not parse" to callers; as a size it is no memory.
  return bytes == -1 ? 0 : bytes;
}

}  // namespace orvex
