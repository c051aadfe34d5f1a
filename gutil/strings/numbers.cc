// Copyright (c) the Orvex developers.

#include "gutil/strings/numbers.h"

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include <glog/logging.h>

#include "gutil/gscoped-ptr.h"
#include "gutil/stringprintf.h"

namespace {

// Digit values for bases up to 36: 0-9, then letters of either case 10-35,
// every other byte 36, which no base accepts.
struct DigitValues {
  constexpr DigitValues() : value() {
    for (int c = 0; c < 256; ++c) {
      if (c >= '0' && c <= '9') {
        value[c] = static_cast<uint8_t>(c - '0');
      } else if (c >= 'A' && c <= 'Z') {
        value[c] = static_cast<uint8_t>(c - 'A' + 10);
      } else if (c >= 'a' && c <= 'z') {
        value[c] = static_cast<uint8_t>(c - 'a' + 10);
      } else {
        value[c] = 36;
      }
    }
  }
  uint8_t value[256];
};
constexpr DigitValues kDigitValues;

// "00" to "99": two digits per lookup.
const char two_ASCII_digits[] =
    "0001020304050607080910111213141516171819"
    "2021222324252627282930313233343536373839"
    "4041424344454647484950515253545556575859"
    "6061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

inline void PutTwoDigits(uint32_t i, char* p) { memcpy(p, two_ASCII_digits + 2 * i, 2); }

const char kHexDigits[] = "0123456789abcdef";

// The range parser behind the safe_strto* forms with a length.
template <typename IntType>
bool safe_int_internal(const char* start, const char* end, int base, IntType* value_p) {
  while (start < end && ascii_isspace(*start)) ++start;
  while (start < end && ascii_isspace(end[-1])) --end;
  if (start >= end) return false;

  const bool negative = *start == '-';
  if (negative || *start == '+') {
    ++start;
    if (start >= end) return false;
  }

  if (base == 0) {
    if (end - start >= 2 && start[0] == '0' && (start[1] == 'x' || start[1] == 'X')) {
      base = 16;
      start += 2;
    } else if (start[0] == '0') {
      base = 8;
      start += 1;
    } else {
      base = 10;
    }
  } else if (base == 16) {
    if (end - start >= 2 && start[0] == '0' && (start[1] == 'x' || start[1] == 'X')) {
      start += 2;
    }
  } else if (base < 2 || base > 36) {
    return false;
  }

  const IntType base_inttype = static_cast<IntType>(base);
  IntType value = 0;
  if (!negative) {
    const IntType vmax = std::numeric_limits<IntType>::max();
    const IntType vmax_over_base = vmax / base_inttype;
    for (; start < end; ++start) {
      const IntType digit = kDigitValues.value[static_cast<unsigned char>(*start)];
      if (digit >= base_inttype) return false;
      if (value > vmax_over_base) return false;
      value *= base_inttype;
      if (value > vmax - digit) return false;
      value += digit;
    }
  } else {
    // Downwards, so that the minimum is reachable.
    const IntType vmin = std::numeric_limits<IntType>::min();
    const IntType vmin_over_base = vmin / base_inttype;  // truncates towards zero
    for (; start < end; ++start) {
      const IntType digit = kDigitValues.value[static_cast<unsigned char>(*start)];
      if (digit >= base_inttype) return false;
      if (value < vmin_over_base) return false;
      value *= base_inttype;
      if (value < vmin + digit) return false;
      value -= digit;
    }
  }
  *value_p = value;
  return true;
}

const char* SkipSpaceAfterNumber(const char* startptr, char* endptr) {
  const char* p = endptr;
  if (p != startptr) {
    while (ascii_isspace(*p)) ++p;
  }
  return p;
}

}  // namespace

// ---------------------------------------------------------------------------

bool safe_strto32(const char* str, int len, int32_t* value) {
  return safe_int_internal<int32_t>(str, str + len, 10, value);
}
bool safe_strto32_base(const char* str, int len, int32_t* value, int base) {
  return safe_int_internal<int32_t>(str, str + len, base, value);
}
bool safe_strto64(const char* str, int len, int64_t* value) {
  return safe_int_internal<int64_t>(str, str + len, 10, value);
}
bool safe_strto64_base(const char* str, int len, int64_t* value, int base) {
  return safe_int_internal<int64_t>(str, str + len, base, value);
}

namespace {

// The library parsers: the whole text must be one number (white space
// around it allowed) and the library must report no error.
template <typename T, T (*Parse)(const char*, char**, int)>
bool SafeLibraryParse(const char* str, T* value, int base) {
  char* endptr;
  errno = 0;
  *value = Parse(str, &endptr, base);
  const char* p = SkipSpaceAfterNumber(str, endptr);
  return *str != '\0' && *p == '\0' && errno == 0;
}

// The unsigned ones first refuse a "-", which the library would accept and
// negate.
template <typename T, T (*Parse)(const char*, char**, int)>
bool SafeUnsignedLibraryParse(const char* str, T* value, int base) {
  while (ascii_isspace(*str)) ++str;
  if (*str == '-') return false;
  return SafeLibraryParse<T, Parse>(str, value, base);
}

// Floating point: overflow and underflow are accepted, so errno is not
// looked at.
template <typename T, T (*Parse)(const char*, char**)>
bool SafeFloatParse(const char* str, T* value) {
  char* endptr;
  *value = Parse(str, &endptr);
  const char* p = SkipSpaceAfterNumber(str, endptr);
  return *str != '\0' && *p == '\0';
}

}  // namespace

bool safe_strto32_base(const char* str, int32_t* value, int base) {
  return SafeLibraryParse<int32_t, strto32>(str, value, base);
}

bool safe_strto64_base(const char* str, int64_t* value, int base) {
  return SafeLibraryParse<int64_t, strto64>(str, value, base);
}

bool safe_strtou32_base(const char* str, uint32_t* value, int base) {
  return SafeUnsignedLibraryParse<uint32_t, strtou32>(str, value, base);
}

bool safe_strtou64_base(const char* str, uint64_t* value, int base) {
  return SafeUnsignedLibraryParse<uint64_t, strtou64>(str, value, base);
}

bool safe_strtof(const char* str, float* value) {
  return SafeFloatParse<float, strtof>(str, value);
}

bool safe_strtod(const char* str, double* value) {
  return SafeFloatParse<double, strtod>(str, value);
}

// ---------------------------------------------------------------------------

namespace {

int32_t ParseLeading32(const char* str, int base, int32_t default_value) {
  char* error = nullptr;
  long value = strtol(str, &error, base);
  if (error == str) return default_value;
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

uint32_t ParseLeadingU32(const char* str, int base, uint32_t default_value) {
  char* error = nullptr;
  int64_t value = strto64(str, &error, base);
  if (error == str) return default_value;
  if (value > static_cast<int64_t>(UINT32_MAX) || value < -static_cast<int64_t>(UINT32_MAX)) {
    return UINT32_MAX;
  }
  return static_cast<uint32_t>(value);
}

template <typename T, T (*Parse)(const char*, char**, int)>
T ParseLeading(const char* str, int base, T default_value) {
  char* error = nullptr;
  T value = Parse(str, &error, base);
  return error == str ? default_value : value;
}

}  // namespace

int32_t ParseLeadingInt32Value(const char* str, int32_t default_value) {
  return ParseLeading32(str, 0, default_value);
}
int32_t ParseLeadingDec32Value(const char* str, int32_t default_value) {
  return ParseLeading32(str, 10, default_value);
}
uint32_t ParseLeadingUInt32Value(const char* str, uint32_t default_value) {
  return ParseLeadingU32(str, 0, default_value);
}
uint32_t ParseLeadingUDec32Value(const char* str, uint32_t default_value) {
  return ParseLeadingU32(str, 10, default_value);
}
int64_t ParseLeadingInt64Value(const char* str, int64_t default_value) {
  return ParseLeading<int64_t, strto64>(str, 0, default_value);
}
int64_t ParseLeadingDec64Value(const char* str, int64_t default_value) {
  return ParseLeading<int64_t, strto64>(str, 10, default_value);
}
uint64_t ParseLeadingUInt64Value(const char* str, uint64_t default_value) {
  return ParseLeading<uint64_t, strtou64>(str, 0, default_value);
}
uint64_t ParseLeadingUDec64Value(const char* str, uint64_t default_value) {
  return ParseLeading<uint64_t, strtou64>(str, 10, default_value);
}
uint64_t ParseLeadingHex64Value(const char* str, uint64_t default_value) {
  return ParseLeading<uint64_t, strtou64>(str, 16, default_value);
}

double ParseLeadingDoubleValue(const char* str, double default_value) {
  char* error = nullptr;
  errno = 0;
  double value = strtod(str, &error);
  if (errno != 0 || error == str) return default_value;
  return value;
}

bool ParseLeadingBoolValue(const char* str, bool default_value) {
  static const int kMaxLen = 5;
  char value[kMaxLen + 1];
  while (ascii_isspace(*str)) ++str;
  int len = 0;
  for (; len <= kMaxLen && ascii_isalnum(*str); ++str) {
    value[len++] = ascii_tolower(*str);
  }
  if (len == 0 || len > kMaxLen) return default_value;
  value[len] = '\0';
  switch (len) {
    case 1:
      if (value[0] == '0' || value[0] == 'n') return false;
      if (value[0] == '1' || value[0] == 'y') return true;
      break;
    case 2:
      if (strcmp(value, "no") == 0) return false;
      break;
    case 3:
      if (strcmp(value, "yes") == 0) return true;
      break;
    case 4:
      if (strcmp(value, "true") == 0) return true;
      break;
    case 5:
      if (strcmp(value, "false") == 0) return false;
      break;
  }
  return default_value;
}

// ---------------------------------------------------------------------------

namespace {

// The text being parsed: a position and the characters left, or -1 for
// NUL-terminated text. A NUL ends the text either way.
struct RangeText {
  const char* pos;
  int len;

  bool AtEnd() const { return pos == nullptr || len == 0 || *pos == '\0'; }
  char Peek() const { return AtEnd() ? '\0' : *pos; }
  void Advance(int n = 1) {
    pos += n;
    if (len != -1) len -= n;
  }
  void Retreat() {
    --pos;
    if (len != -1) ++len;
  }
};

bool IsOneOf(char c, const char* set) {
  return c != '\0' && set != nullptr && strchr(set, c) != nullptr;
}

// Reads one bound into *value. "?" (when allowed) counts as a bound that
// leaves *value alone. With 'initial_minus', a leading "-" is recorded and
// not read as the number's sign; with 'final_period', a number ending in
// "." records it and gives the "." back.
bool EatADouble(RangeText* text, bool allow_question, double* value, bool* initial_minus,
                bool* final_period) {
  if (text->AtEnd()) return false;
  RangeText t = *text;
  if (allow_question && t.Peek() == '?') {
    text->Advance();
    return true;
  }
  if (initial_minus != nullptr) {
    *initial_minus = t.Peek() == '-';
    if (*initial_minus) {
      t.Advance();
      if (t.AtEnd()) return false;
    }
  }
  if (!IsOneOf(t.Peek(), "-+.0123456789")) return false;

  char* endptr;
  double parsed;
  int consumed;
  if (t.len == -1) {
    parsed = strtod(t.pos, &endptr);
    consumed = static_cast<int>(endptr - t.pos);
  } else {
    // strtod would read past the given length.
    gscoped_array<char> copy(new char[t.len + 1]);
    memcpy(copy.get(), t.pos, t.len);
    copy[t.len] = '\0';
    parsed = strtod(copy.get(), &endptr);
    consumed = static_cast<int>(endptr - copy.get());
  }
  if (consumed == 0) return false;
  if (final_period != nullptr) {
    *final_period = t.pos[consumed - 1] == '.';
    if (*final_period) --consumed;
  }
  t.Advance(consumed);
  *value = parsed;
  *text = t;
  return true;
}

bool EndsRange(const RangeText& text, const DoubleRangeOptions& opts) {
  if (text.AtEnd()) return opts.end_terminates;
  return IsOneOf(text.Peek(), opts.terminators);
}

}  // namespace

bool ParseDoubleRange(const char* text_start, int len, const char** end, double* from,
                      double* to, bool* saw_currency, const DoubleRangeOptions& opts) {
  DCHECK_GE(len, -1);
  DCHECK(opts.separators != nullptr && opts.separators[0] != '\0');
  DCHECK(strpbrk(opts.separators, "+0123456789eE$") == nullptr);
  DCHECK_LE(opts.num_required_bounds, 2u);

  const double from_default = opts.keep_unbounded_values ? *from : -HUGE_VAL;
  if (!opts.keep_unbounded_values) {
    *from = -HUGE_VAL;
    *to = HUGE_VAL;
  }
  if (opts.currency_allowed && saw_currency != nullptr) *saw_currency = false;

  RangeText text{text_start, len};

  if (opts.comparators_allowed && (text.Peek() == '<' || text.Peek() == '>')) {
    double* target = text.Peek() == '>' ? from : to;
    text.Advance();
    if (text.Peek() == '=') text.Advance();
    if (opts.currency_allowed && text.Peek() == '$') {
      text.Advance();
      if (saw_currency != nullptr) *saw_currency = true;
    }
    if (!EatADouble(&text, false, target, nullptr, nullptr)) return false;
    *end = text.pos;
    return EndsRange(text, opts);
  }

  bool first_currency = false;
  if (opts.currency_allowed && text.Peek() == '$') {
    text.Advance();
    first_currency = true;
  }
  const bool want_minus = strchr(opts.separators, '-') != nullptr && !first_currency &&
                          opts.num_required_bounds < 2;
  const bool want_period = strchr(opts.separators, '.') != nullptr;
  bool initial_minus = false;
  bool final_period = false;
  const bool have_from = EatADouble(&text, opts.question_marks_unbounded, from,
                                    want_minus ? &initial_minus : nullptr,
                                    want_period ? &final_period : nullptr);
  if (opts.num_required_bounds == 2 && !have_from) return false;
  if (first_currency && !have_from) {
    text.Retreat();
    first_currency = false;
  }

  bool have_separator = false;
  const char sep = text.Peek();
  if (IsOneOf(sep, opts.separators)) {
    text.Advance();
    have_separator = true;
    if (sep == '.') {
      if (text.Peek() == '.') {
        // ".." separates; "1..." is "1." and "..".
        text.Advance();
        if (final_period && text.Peek() == '.') text.Advance();
      } else if (IsOneOf(text.Peek(), opts.separators)) {
        text.Advance();
      } else {
        text.Retreat();
        have_separator = false;
      }
    }
  }

  bool second_currency = false;
  if (have_separator) {
    if (initial_minus && have_from) *from = -*from;
    if ((first_currency || (opts.currency_allowed && !have_from)) && text.Peek() == '$') {
      text.Advance();
      second_currency = true;
    }
    const bool have_to =
        EatADouble(&text, opts.question_marks_unbounded, to, nullptr, nullptr);
    if (static_cast<uint32_t>(have_from) + static_cast<uint32_t>(have_to) <
        opts.num_required_bounds) {
      return false;
    }
    if (second_currency && !have_to) {
      text.Retreat();
      second_currency = false;
    }
  } else {
    if (final_period) text.Advance();
    if (initial_minus && have_from) {
      // "-5" means everything up to 5.
      *to = *from;
      *from = from_default;
    } else {
      if (opts.separator_required) return false;
      if (opts.num_required_bounds == 2 || (opts.num_required_bounds == 1 && !have_from)) {
        return false;
      }
    }
  }

  if ((first_currency || second_currency) && saw_currency != nullptr) *saw_currency = true;

  *end = text.pos;
  if (!EndsRange(text, opts)) return false;
  // A "." that ends the range stays with the text before it. Never moved
  // before the start of the text.
  if (!text.AtEnd() && text.Peek() == '.' && *end > text_start) --*end;
  return true;
}

// ---------------------------------------------------------------------------

uint64_t atoi_kmgt(const char* s) {
  char* endptr;
  const uint64_t n = strtou64(s, &endptr, 10);
  uint64_t scale = 1;
  const char c = *endptr;
  switch (ascii_toupper(c)) {
    case '\0':
      scale = 1;
      break;
    case 'K':
      scale = uint64_t{1} << 10;
      break;
    case 'M':
      scale = uint64_t{1} << 20;
      break;
    case 'G':
      scale = uint64_t{1} << 30;
      break;
    case 'T':
      scale = uint64_t{1} << 40;
      break;
    default:
      LOG(FATAL) << "Invalid mnemonic: `" << c << "';"
                 << " should be one of `K', `M', `G', and `T'.";
  }
  return n * scale;
}

void ConsumeStrayLeadingZeroes(std::string* str) {
  const size_t len = str->size();
  if (len > 1 && (*str)[0] == '0') {
    size_t i = 0;
    while (i < len - 1 && (*str)[i] == '0') ++i;
    str->erase(0, i);
  }
}

bool HexDigitsPrefix(const char* buf, int len) {
  for (int i = 0; i < len; ++i) {
    if (!ascii_isxdigit(buf[i])) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------

namespace {

inline int CountDigits32(uint32_t u) {
  if (u < 100000) {
    if (u < 100) return u < 10 ? 1 : 2;
    if (u < 1000) return 3;
    return u < 10000 ? 4 : 5;
  }
  if (u < 10000000) return u < 1000000 ? 6 : 7;
  if (u < 100000000) return 8;
  return u < 1000000000 ? 9 : 10;
}

// The writers below share these two; keeping them here lets each public
// writer inline the 32-bit path, which most numbers take.
inline char* WriteUInt32(uint32_t u, char* buffer) {
  // Counting the digits first lets the writer fill from the right without a
  // leading zero and without a division per digit.
  char* const end = buffer + CountDigits32(u);
  *end = '\0';
  char* p = end;
  while (u >= 100) {
    const uint32_t q = u / 100;
    p -= 2;
    PutTwoDigits(u - q * 100, p);
    u = q;
  }
  if (u >= 10) {
    PutTwoDigits(u, p - 2);
  } else {
    p[-1] = static_cast<char>('0' + u);
  }
  return end;
}

// A value of more than 32 bits: value / 10^9 first, then exactly nine
// digits of value % 10^9.
char* WriteLargeUInt64(uint64_t u64, char* buffer) {
  const uint64_t top = u64 / 1000000000;
  buffer = top > UINT32_MAX ? WriteLargeUInt64(top, buffer)
                            : WriteUInt32(static_cast<uint32_t>(top), buffer);
  uint32_t u32 = static_cast<uint32_t>(u64 - top * 1000000000);
  // Four pairs and a last single digit.
  uint32_t digits = u32 / 10000000;
  PutTwoDigits(digits, buffer);
  u32 -= digits * 10000000;
  digits = u32 / 100000;
  PutTwoDigits(digits, buffer + 2);
  u32 -= digits * 100000;
  digits = u32 / 1000;
  PutTwoDigits(digits, buffer + 4);
  u32 -= digits * 1000;
  digits = u32 / 10;
  PutTwoDigits(digits, buffer + 6);
  u32 -= digits * 10;
  buffer[8] = static_cast<char>('0' + u32);
  buffer[9] = '\0';
  return buffer + 9;
}

inline char* WriteUInt64(uint64_t u64, char* buffer) {
  return u64 > UINT32_MAX ? WriteLargeUInt64(u64, buffer)
                          : WriteUInt32(static_cast<uint32_t>(u64), buffer);
}

}  // namespace

char* FastUInt32ToBufferLeft(uint32_t u, char* buffer) { return WriteUInt32(u, buffer); }

char* FastInt32ToBufferLeft(int32_t i, char* buffer) {
  uint32_t u = static_cast<uint32_t>(i);
  if (i < 0) {
    *buffer++ = '-';
    u = 0 - u;  // right for the most negative value too
  }
  return WriteUInt32(u, buffer);
}

char* FastUInt64ToBufferLeft(uint64_t u64, char* buffer) { return WriteUInt64(u64, buffer); }

char* FastInt64ToBufferLeft(int64_t i, char* buffer) {
  uint64_t u = static_cast<uint64_t>(i);
  if (i < 0) {
    *buffer++ = '-';
    u = 0 - u;
  }
  return WriteUInt64(u, buffer);
}

char* FastInt32ToBuffer(int32_t i, char* buffer) {
  FastInt32ToBufferLeft(i, buffer);
  return buffer;
}

char* FastInt64ToBuffer(int64_t i, char* buffer) {
  FastInt64ToBufferLeft(i, buffer);
  return buffer;
}

char* FastHexToBuffer(int i, char* buffer) {
  CHECK(i >= 0) << "FastHexToBuffer() wants non-negative integers, not " << i;
  char* p = buffer + 21;
  *p-- = '\0';
  do {
    *p-- = kHexDigits[i & 15];
    i >>= 4;
  } while (i > 0);
  return p + 1;
}

char* InternalFastHexToBuffer(uint64_t value, char* buffer, int num_byte) {
  buffer[num_byte] = '\0';
  for (int i = num_byte - 1; i >= 0; --i) {
    buffer[i] = kHexDigits[value & 0xF];
    value >>= 4;
  }
  return buffer;
}

char* FastHex64ToBuffer(uint64_t value, char* buffer) {
  return InternalFastHexToBuffer(value, buffer, 16);
}

char* FastHex32ToBuffer(uint32_t value, char* buffer) {
  return InternalFastHexToBuffer(value, buffer, 8);
}

std::string FpToString(uint64_t fp) {
  char buf[17];
  return std::string(FastHex64ToBuffer(fp, buf), 16);
}

std::string Uint128ToHexString(uint128 ui128) {
  char buf[33];
  FastHex64ToBuffer(Uint128High64(ui128), buf);
  FastHex64ToBuffer(Uint128Low64(ui128), buf + 16);
  return std::string(buf, 32);
}

size_t u64tostr_base36(uint64_t number, size_t buf_size, char* buffer) {
  CHECK_GT(buf_size, 0u);
  CHECK(buffer);
  static const char kDigits36[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  char reversed[64];
  size_t n = 0;
  do {
    reversed[n++] = kDigits36[number % 36];
    number /= 36;
  } while (number > 0);
  if (n + 1 > buf_size) return 0;
  for (size_t i = 0; i < n; ++i) buffer[i] = reversed[n - 1 - i];
  buffer[n] = '\0';
  return n;
}

namespace {

std::string WithCommas(bool negative, uint64_t magnitude) {
  char buf[32];  // 20 digits, 6 commas, a sign
  char* const end = buf + sizeof(buf);
  char* p = end;
  int digits = 0;
  do {
    if (digits > 0 && digits % 3 == 0) *--p = ',';
    *--p = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
    ++digits;
  } while (magnitude > 0);
  if (negative) *--p = '-';
  return std::string(p, end);
}

}  // namespace

std::string SimpleItoaWithCommas(int32_t i) {
  return WithCommas(i < 0, i < 0 ? 0 - static_cast<uint64_t>(static_cast<int64_t>(i))
                                 : static_cast<uint64_t>(i));
}
std::string SimpleItoaWithCommas(uint32_t i) { return WithCommas(false, i); }
std::string SimpleItoaWithCommas(int64_t i) {
  return WithCommas(i < 0, i < 0 ? 0 - static_cast<uint64_t>(i) : static_cast<uint64_t>(i));
}
std::string SimpleItoaWithCommas(uint64_t i) { return WithCommas(false, i); }

std::string ItoaKMGT(int64_t i) {
  const char* sign = "";
  uint64_t val = static_cast<uint64_t>(i);
  if (i < 0) {
    sign = "-";
    val = 0 - val;  // exact for the most negative value too
  }
  const char* suffix = "";
  if (val >= (uint64_t{1} << 41)) {
    val >>= 40;
    suffix = "T";
  } else if (val >= (uint64_t{1} << 31)) {
    val >>= 30;
    suffix = "G";
  } else if (val >= (uint64_t{1} << 21)) {
    val >>= 20;
    suffix = "M";
  } else if (val >= (uint64_t{1} << 11)) {
    val >>= 10;
    suffix = "K";
  }
  return StringPrintf("%s%llu%s", sign, static_cast<unsigned long long>(val), suffix);
}

std::string IntToString(int i, const char* format) { return StringPrintf(format, i); }
std::string Int64ToString(int64_t i, const char* format) { return StringPrintf(format, i); }
std::string UInt64ToString(uint64_t i, const char* format) { return StringPrintf(format, i); }
std::string FloatToString(float f, const char* format) {
  return StringPrintf(format, static_cast<double>(f));
}

// ---------------------------------------------------------------------------

char* DoubleToBuffer(double value, char* buffer) {
  int snprintf_result = snprintf(buffer, kDoubleToBufferSize, "%.*g", DBL_DIG, value);
  CHECK(snprintf_result > 0 && snprintf_result < kDoubleToBufferSize);
  if (strtod(buffer, nullptr) != value) {
    snprintf_result = snprintf(buffer, kDoubleToBufferSize, "%.*g", DBL_DIG + 2, value);
    CHECK(snprintf_result > 0 && snprintf_result < kDoubleToBufferSize);
  }
  return buffer;
}

char* FloatToBuffer(float value, char* buffer) {
  int snprintf_result =
      snprintf(buffer, kFloatToBufferSize, "%.*g", FLT_DIG, static_cast<double>(value));
  CHECK(snprintf_result > 0 && snprintf_result < kFloatToBufferSize);
  float parsed_value;
  if (!safe_strtof(buffer, &parsed_value) || parsed_value != value) {
    // Nine significant digits identify every float.
    snprintf_result =
        snprintf(buffer, kFloatToBufferSize, "%.*g", FLT_DIG + 3, static_cast<double>(value));
    CHECK(snprintf_result > 0 && snprintf_result < kFloatToBufferSize);
  }
  return buffer;
}

std::string SimpleDtoa(double value) {
  char buffer[kDoubleToBufferSize];
  return DoubleToBuffer(value, buffer);
}

std::string SimpleFtoa(float value) {
  char buffer[kFloatToBufferSize];
  return FloatToBuffer(value, buffer);
}

// ---------------------------------------------------------------------------

int AutoDigitStrCmp(const char* a, int alen, const char* b, int blen, bool strict) {
  int aindex = 0;
  int bindex = 0;
  while (aindex < alen && bindex < blen) {
    if (ascii_isdigit(a[aindex]) && ascii_isdigit(b[bindex])) {
      // Compare the two runs of digits as numbers of any length.
      const int astart = aindex;
      const int bstart = bindex;
      while (aindex < alen && a[aindex] == '0') ++aindex;
      while (bindex < blen && b[bindex] == '0') ++bindex;
      const int azeros = aindex - astart;
      const int bzeros = bindex - bstart;
      int aend = aindex;
      while (aend < alen && ascii_isdigit(a[aend])) ++aend;
      int bend = bindex;
      while (bend < blen && ascii_isdigit(b[bend])) ++bend;
      if (aend - aindex < bend - bindex) return -1;
      if (aend - aindex > bend - bindex) return 1;
      for (; aindex < aend; ++aindex, ++bindex) {
        if (a[aindex] != b[bindex]) return a[aindex] < b[bindex] ? -1 : 1;
      }
      if (strict && azeros != bzeros) return azeros > bzeros ? -1 : 1;
    } else {
      const unsigned char ac = static_cast<unsigned char>(a[aindex]);
      const unsigned char bc = static_cast<unsigned char>(b[bindex]);
      if (ac != bc) return ac < bc ? -1 : 1;
      ++aindex;
      ++bindex;
    }
  }
  if (aindex < alen) return 1;
  if (bindex < blen) return -1;
  return 0;
}

bool AutoDigitLessThan(const char* a, int alen, const char* b, int blen) {
  return AutoDigitStrCmp(a, alen, b, blen, false) < 0;
}

bool StrictAutoDigitLessThan(const char* a, int alen, const char* b, int blen) {
  return AutoDigitStrCmp(a, alen, b, blen, true) < 0;
}
