// Copyright (c) the Orvex developers.

#include "util/debug-util.h"

#include <algorithm>
#include <cerrno>  // program_invocation_short_name
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>

#include <glog/logging.h>

#include "common/version.h"
#include "runtime/string-parser.h"
#include "util/cpu-info.h"

namespace orvex {

// Lower-case hexadecimal without leading zeros, as "%llx" writes it (ids
// are printed on every fragment instance's start, where a formatted print
// cost more than the rest of the name).
static void AppendHex(uint64_t v, std::string* out) {
  // A 64-bit value takes at most 16 digits at four bits each, so the buffer always suffices and
  // the error code of to_chars goes unread. No terminating NUL is written, so the length comes
  // from the end pointer.
  char buf[16];
  char* end = std::to_chars(buf, buf + sizeof(buf), v, 16).ptr;
  out->append(buf, end - buf);
}

// Each half goes through uint64_t so that a negative one prints as its bit pattern: hi = 1 and lo
// = -1 give "1:ffffffffffffffff". Only a text with ':' is read back as hexadecimal by ParseId;
// halves separated by a blank would be taken for decimal numbers.
std::string PrintId(const TUniqueId& id, const std::string& separator) {
  std::string out;
  // Two halves of up to 16 digits each, plus the separator: the appends below need no further
  // allocation.
  out.reserve(32 + separator.size());
  AppendHex(static_cast<uint64_t>(id.hi), &out);
  out += separator;
  AppendHex(static_cast<uint64_t>(id.lo), &out);
  return out;
}

std::ostream& operator<<(std::ostream& os, const TUniqueId& id) {
  return os << PrintId(id);
}

// One half of "hi:lo" as strtoul reads hexadecimal; false on text left over.
static bool ParseHexHalf(const std::string& text, int64_t* value) {
  // The unsigned conversion lets "ffffffffffffffff" come back as -1, where a signed one would stop
  // at the largest int64_t. An empty half consumes nothing and leaves nothing over, so it reads as
  // 0: "5:" is hi = 5, lo = 0.
  const char* begin = text.c_str();
  char* end;
  *value = static_cast<int64_t>(strtoull(begin, &end, 16));
  // A NUL inside the text is left over too.
  return end == begin + text.size();
}

// A colon anywhere selects the hexadecimal form; without one the text is read as decimal pieces. A
// second colon ends up in the low half, where it is text left over and makes the result false.
bool ParseId(const std::string& text, TUniqueId* id) {
  CHECK(id != nullptr);
  size_t colon = text.find(':');
  if (colon != std::string::npos) {
    // Both halves are parsed before the results are combined: a short-circuiting && around the
    // calls would leave 'lo' unwritten whenever 'hi' is bad.
    bool hi_ok = ParseHexHalf(text.substr(0, colon), &id->hi);
    bool lo_ok = ParseHexHalf(text.substr(colon + 1), &id->lo);
    return hi_ok && lo_ok;
  }

  int piece = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    if (text[pos] == ' ') {
      ++pos;
      continue;
    }
    size_t end = text.find(' ', pos);
    if (end == std::string::npos) end = text.size();
    // A third piece fails before it is parsed, with both fields already written. Trailing blanks
    // never get here, as the loop skips them first.
    if (piece == 2) return false;
    StringParser::ParseResult result;
    int64_t value = StringParser::StringToInt<int64_t>(
        text.data() + pos, static_cast<int>(end - pos), &result);
    if (result != StringParser::PARSE_SUCCESS) return false;
    if (piece == 0) {
      id->hi = value;
    } else {
      id->lo = value;
    }
    ++piece;
    // Leaves 'pos' on the blank after the piece, which the next turn skips, or at the end of the
    // text, which ends the loop.
    pos = end;
  }
  // Fewer than two pieces also succeed: "7" sets 'hi' to 7 and leaves 'lo' as the caller had it.
  return true;
}

std::string EnumName(const std::map<int, const char*>& table, int value) {
  auto it = table.find(value);
  return it == table.end() ? "" : it->second;
}

// Without an overload like this one the enum would convert to an integer and print as its number.
std::ostream& operator<<(std::ostream& os, const TFunctionBinaryType::type& type) {
  return os << EnumName(_TFunctionBinaryType_VALUES_TO_NAMES, type);
}

std::ostream& operator<<(std::ostream& os, const TCatalogObjectType::type& type) {
  return os << PrintTCatalogObjectType(type);
}

std::ostream& operator<<(std::ostream& os, const THdfsFileFormat::type& type) {
  return os << EnumName(_THdfsFileFormat_VALUES_TO_NAMES, type);
}

std::ostream& operator<<(std::ostream& os, const THdfsCompression::type& type) {
  return os << EnumName(_THdfsCompression_VALUES_TO_NAMES, type);
}

std::ostream& operator<<(std::ostream& os, const TSessionType::type& type) {
  return os << PrintTSessionType(type);
}

std::ostream& operator<<(std::ostream& os, const TStmtType::type& type) {
  return os << PrintTStmtType(type);
}

std::string PrintTCatalogObjectType(const TCatalogObjectType::type& type) {
  return EnumName(_TCatalogObjectType_VALUES_TO_NAMES, type);
}

std::string PrintTSessionType(const TSessionType::type& type) {
  return EnumName(_TSessionType_VALUES_TO_NAMES, type);
}

std::string PrintTStmtType(const TStmtType::type& type) {
  return EnumName(_TStmtType_VALUES_TO_NAMES, type);
}

std::string PrintEncoding(const parquet::Encoding::type& type) {
  return EnumName(parquet::_Encoding_VALUES_TO_NAMES, type);
}

std::string PrintPlanNodeType(const TPlanNodeType::type& type) {
  auto it = _TPlanNodeType_VALUES_TO_NAMES.find(type);
  return it == _TPlanNodeType_VALUES_TO_NAMES.end() ? "Invalid plan node type" : it->second;
}

namespace {

// Counts scale by 1000: K, M, B.
double GetUnit(int64_t value, std::string* unit) {
  // Tested from the largest unit down, so exactly 1000 is already 1 K. Negative values pass none
  // of the tests and stay unscaled.
  if (value >= 1000000000) {
    *unit = "B";
    return value / 1e9;
  }
  if (value >= 1000000) {
    *unit = "M";
    return value / 1e6;
  }
  if (value >= 1000) {
    *unit = "K";
    return value / 1000.0;
  }
  // The empty unit tells Append that the value was not scaled and can be printed as a plain
  // integer.
  unit->clear();
  return static_cast<double>(value);
}

// Bytes scale by 1024; a value exactly on a boundary stays in the smaller
// unit (1024 bytes are 1024.00 B).
double GetByteUnit(int64_t value, std::string* unit) {
  const int64_t kGigabyte = 1LL << 30;
  const int64_t kMegabyte = 1LL << 20;
  const int64_t kKilobyte = 1LL << 10;
  // Append handles zero itself for BYTES, so this serves BYTES_PER_SECOND, which prints "0.00
  // /sec".
  if (value == 0) {
    unit->clear();
    return 0;
  }
  if (value > kGigabyte) {
    *unit = "GB";
    return value / static_cast<double>(kGigabyte);
  }
  if (value > kMegabyte) {
    *unit = "MB";
    return value / static_cast<double>(kMegabyte);
  }
  if (value > kKilobyte) {
    *unit = "KB";
    return value / static_cast<double>(kKilobyte);
  }
  *unit = "B";
  return static_cast<double>(value);
}

// Profiles print thousands of these per page or archived statement, so the
// text is built with std::to_chars into the result rather than through a
// string stream (whose construction and locale look-ups cost more than the
// formatting). to_chars writes exactly what printf writes in the "C" locale,
// so fixed notation with two decimals is the stream's fixed/precision 2.
void AppendInt(int64_t value, std::string* out) {
  // The longest int64_t, the smallest value, takes 20 characters with its sign.
  char buf[24];
  char* end = std::to_chars(buf, buf + sizeof(buf), value).ptr;
  out->append(buf, end - buf);
}

// 'value' zero-padded to three digits (0 <= value < 1000 where used).
void AppendInt3(int64_t value, std::string* out) {
  DCHECK(value >= 0 && value < 1000) << value;
  if (value < 100) out->push_back('0');
  if (value < 10) out->push_back('0');
  AppendInt(value, out);
}

// Milliseconds as 1h2m, 1m2s, 1s005ms or 999ms.
void PrintTimeMs(int64_t ms, std::string* out) {
  const int64_t kHour = 60 * 60 * 1000;
  const int64_t kMinute = 60 * 1000;
  const int64_t kSecond = 1000;
  if (ms == 0) {
    out->push_back('0');
    return;
  }
  bool hours = false;
  bool minutes = false;
  bool seconds = false;
  // Each step prints its quotient and keeps the remainder: 3725000 ms gives 1h, leaves 125000,
  // gives 2m and leaves 5000, which is dropped because hours were printed.
  if (ms >= kHour) {
    AppendInt(ms / kHour, out);
    out->push_back('h');
    ms %= kHour;
    hours = true;
  }
  if (ms >= kMinute) {
    AppendInt(ms / kMinute, out);
    out->push_back('m');
    ms %= kMinute;
    minutes = true;
  }
  if (!hours && ms >= kSecond) {
    AppendInt(ms / kSecond, out);
    out->push_back('s');
    ms %= kSecond;
    seconds = true;
  }
  // From a minute upwards the milliseconds are dropped: 61005 ms prints as 1m1s.
  if (hours || minutes) return;
  if (seconds) {
    // Padded because digits precede it: 2013 ms is 2s013ms, and unpadded it would read 2s13ms.
    AppendInt3(ms, out);
  } else {
    AppendInt(ms, out);
  }
  out->append("ms");
}

}  // namespace

void PrettyPrinter::AppendFixed2(double value, std::string* out) {
  char buf[352];  // the longest fixed form of a double has 309 integer digits
  auto result = std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::fixed, 2);
  DCHECK(result.ec == std::errc());
  out->append(buf, result.ptr - buf);
}

std::string PrettyPrinter::Print(int64_t value, TCounterType::type type, bool verbose) {
  std::string out;
  Append(value, type, verbose, &out);
  return out;
}

// Text already in 'result' is kept, so a caller can build a line piece by piece in one string.
void PrettyPrinter::Append(int64_t value, TCounterType::type type, bool verbose,
                           std::string* result) {
  std::string& out = *result;
  std::string unit;
  switch (type) {
    case TCounterType::UNIT: {
      double output = GetUnit(value, &unit);
      // 1500 prints as "1.50K", or "1.50K (1500)" when verbose. Below 1000 the integer is exact
      // already, so 'verbose' adds nothing.
      if (unit.empty()) {
        AppendInt(value, &out);
      } else {
        PrettyPrinter::AppendFixed2(output, &out);
        out += unit;
        if (verbose) {
          out += " (";
          AppendInt(value, &out);
          out += ")";
        }
      }
      break;
    }
    case TCounterType::UNIT_PER_SECOND: {
      if (value == 0) {
        out += "0";
      } else {
        // The blank is written even when the unit is empty: 3200 gives "3.20 K/sec" and 500 gives
        // "500.00 /sec".
        double output = GetUnit(value, &unit);
        PrettyPrinter::AppendFixed2(output, &out);
        out += " ";
        out += unit;
        out += "/sec";
      }
      break;
    }
    case TCounterType::CPU_TICKS: {
      int64_t cycles_per_ms = CpuInfo::cycles_per_ms();
      // Less than a millisecond is shown in thousands of cycles, truncated. At 2000000 cycles per
      // ms, 1500000 prints as "1500K clock cycles" and 5000000 as "2ms".
      if (value < cycles_per_ms) {
        AppendInt(value / 1000, &out);
        out += "K clock cycles";
      } else {
        PrintTimeMs(value / cycles_per_ms, &out);
      }
      break;
    }
    case TCounterType::BYTES: {
      if (value == 0) {
        out += "0";
      } else {
        // 1572864 is 1.5 times 2^20 and prints as "1.50 MB", with " (1572864)" after it when
        // verbose.
        double output = GetByteUnit(value, &unit);
        PrettyPrinter::AppendFixed2(output, &out);
        out += " ";
        out += unit;
        if (verbose) {
          out += " (";
          AppendInt(value, &out);
          out += ")";
        }
      }
      break;
    }
    case TCounterType::BYTES_PER_SECOND: {
      double output = GetByteUnit(value, &unit);
      PrettyPrinter::AppendFixed2(output, &out);
      out += " ";
      out += unit;
      out += "/sec";
      break;
    }
    case TCounterType::TIME_NS: {
      // The limits differ at the edges: 1000000 ns is "1.000ms", but 1000 ns stays "1000ns" and
      // 1001 becomes "1.001us". Fractions are truncated, not rounded: 1234567 ns is "1.234ms".
      if (value > 999999999) {
        PrintTimeMs(value / 1000000, &out);
      } else if (value > 999999) {
        AppendInt(value / 1000000, &out);
        out.push_back('.');
        AppendInt3((value / 1000) % 1000, &out);
        out += "ms";
      } else if (value > 1000) {
        AppendInt(value / 1000, &out);
        out.push_back('.');
        AppendInt3(value % 1000, &out);
        out += "us";
      } else {
        AppendInt(value, &out);
        out += "ns";
      }
      break;
    }
    case TCounterType::DOUBLE_VALUE: {
      double output;
      // The counter's 64 bits hold a double; memcpy reinterprets them without breaking the
      // aliasing rules, where a cast would convert the integer's value.
      memcpy(&output, &value, sizeof(output));
      PrettyPrinter::AppendFixed2(output, &out);
      // The text ends in this blank, with no unit after it.
      out += " ";
      break;
    }
    default:
      // CHECK aborts in release builds too, so a new counter type needs its own case before
      // anything prints it.
      CHECK(false) << "Unknown counter type: " << static_cast<int>(type);
  }
}

std::string GetBuildVersion(bool compact) {
  // Adjacent literals are joined at compile time, so each macro must expand to a string literal.
  // No blank is added between version and type; one of the macros has to bring it.
  std::string version = ORVEX_BUILD_VERSION ORVEX_BUILD_TYPE " (build " ORVEX_BUILD_HASH ")";
  if (!compact) version += "\nBuilt on " ORVEX_BUILD_TIME;
  return version;
}

std::string GetVersionString(bool compact) {
  // glog names its files after the same short name.
  return std::string(program_invocation_short_name) + " version " + GetBuildVersion(compact);
}

}  // namespace orvex

namespace parquet {

// Declared in the enum's own namespace so that argument-dependent look-up finds it from code in
// any other namespace.
std::ostream& operator<<(std::ostream& os, const Encoding::type& type) {
  return os << orvex::PrintEncoding(type);
}

std::ostream& operator<<(std::ostream& os, const CompressionCodec::type& type) {
  return os << orvex::EnumName(_CompressionCodec_VALUES_TO_NAMES, type);
}

std::ostream& operator<<(std::ostream& os, const Type::type& type) {
  return os << orvex::EnumName(_Type_VALUES_TO_NAMES, type);
}

}  // namespace parquet
