// Copyright (c) the Orvex developers.
//
// Numbers to text and back.
//
// Strict parsers (safe_strto*) accept a whole string or nothing; lenient
// ones (ParseLeading*) read a leading number and fall back to a default.
// Bad input is reported through the result only; nothing here logs, and
// overflow never reaches undefined behaviour. The fast writers produce two
// digits per table lookup and allocate nothing: they sit on the path of
// every message built with strings::Substitute.

#ifndef ORVEX_GUTIL_STRINGS_NUMBERS_H
#define ORVEX_GUTIL_STRINGS_NUMBERS_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "gutil/strings/util.h"

// ---------------------------------------------------------------------------
// An unsigned 128-bit integer as two 64-bit halves.

class uint128 {
 public:
  uint128() : lo_(0), hi_(0) {}
  uint128(uint64_t top, uint64_t bottom) : lo_(bottom), hi_(top) {}

  friend uint64_t Uint128Low64(const uint128& v) { return v.lo_; }
  friend uint64_t Uint128High64(const uint128& v) { return v.hi_; }
  friend bool operator==(const uint128& a, const uint128& b) {
    return a.lo_ == b.lo_ && a.hi_ == b.hi_;
  }

 private:
  uint64_t lo_;
  uint64_t hi_;
};
uint64_t Uint128Low64(const uint128& v);
uint64_t Uint128High64(const uint128& v);

// ---------------------------------------------------------------------------
// Strict parsing.
//
// The forms with a length use a parser of their own that reads each
// character once: surrounding white space is skipped, one sign is allowed,
// base 0 understands "0x" and a leading "0"; on failure the output is left
// untouched.
//
// The other forms take NUL-terminated text and go through the C library
// (strtol and relatives, base 0 meaning C prefixes). They always store what
// the library returned (the clamped limit on overflow), except that the
// unsigned ones store nothing when they reject a "-". White space may
// follow the number. String forms stop at an embedded NUL.

bool safe_strto32(const char* str, int len, int32_t* value);
bool safe_strto32_base(const char* str, int len, int32_t* value, int base);
bool safe_strto64(const char* str, int len, int64_t* value);
bool safe_strto64_base(const char* str, int len, int64_t* value, int base);

bool safe_strto32_base(const char* str, int32_t* value, int base);
bool safe_strto64_base(const char* str, int64_t* value, int base);
bool safe_strtou32_base(const char* str, uint32_t* value, int base);
bool safe_strtou64_base(const char* str, uint64_t* value, int base);

inline bool safe_strto32(const char* str, int32_t* value) {
  return safe_strto32_base(str, value, 10);
}
inline bool safe_strto64(const char* str, int64_t* value) {
  return safe_strto64_base(str, value, 10);
}
inline bool safe_strtou32(const char* str, uint32_t* value) {
  return safe_strtou32_base(str, value, 10);
}
inline bool safe_strtou64(const char* str, uint64_t* value) {
  return safe_strtou64_base(str, value, 10);
}
inline bool safe_strto32(const std::string& str, int32_t* value) {
  return safe_strto32(str.c_str(), value);
}
inline bool safe_strto64(const std::string& str, int64_t* value) {
  return safe_strto64(str.c_str(), value);
}
inline bool safe_strtou32(const std::string& str, uint32_t* value) {
  return safe_strtou32(str.c_str(), value);
}
inline bool safe_strtou64(const std::string& str, uint64_t* value) {
  return safe_strtou64(str.c_str(), value);
}
inline bool safe_strto32_base(const std::string& str, int32_t* value, int base) {
  return safe_strto32_base(str.c_str(), value, base);
}
inline bool safe_strto64_base(const std::string& str, int64_t* value, int base) {
  return safe_strto64_base(str.c_str(), value, base);
}
inline bool safe_strtou32_base(const std::string& str, uint32_t* value, int base) {
  return safe_strtou32_base(str.c_str(), value, base);
}
inline bool safe_strtou64_base(const std::string& str, uint64_t* value, int base) {
  return safe_strtou64_base(str.c_str(), value, base);
}

// strtof/strtod; an overflow to infinity or an underflow is accepted.
bool safe_strtof(const char* str, float* value);
bool safe_strtod(const char* str, double* value);
inline bool safe_strtof(const std::string& str, float* value) {
  return safe_strtof(str.c_str(), value);
}
inline bool safe_strtod(const std::string& str, double* value) {
  return safe_strtod(str.c_str(), value);
}

// The C library's integer parsers, 32-bit ones narrowed as in util.h.
inline int32_t strto32(const char* nptr, char** endptr, int base) {
  return strto32_adapter(nptr, endptr, base);
}
inline uint32_t strtou32(const char* nptr, char** endptr, int base) {
  return strtou32_adapter(nptr, endptr, base);
}
inline int64_t strto64(const char* nptr, char** endptr, int base) {
  return strtoll(nptr, endptr, base);
}
inline uint64_t strtou64(const char* nptr, char** endptr, int base) {
  return strtoull(nptr, endptr, base);
}

// ---------------------------------------------------------------------------
// Lenient parsing of a leading number (after optional white space, in C
// syntax; base 0 understands C prefixes). Text after the number is ignored;
// 'default_value' when no number could be read.

int32_t ParseLeadingInt32Value(const char* str, int32_t default_value);
int32_t ParseLeadingDec32Value(const char* str, int32_t default_value);
// Above 4294967295 or below -4294967295 gives 4294967295; other values
// keep their low 32 bits ("-1" gives 4294967295).
uint32_t ParseLeadingUInt32Value(const char* str, uint32_t default_value);
uint32_t ParseLeadingUDec32Value(const char* str, uint32_t default_value);
int64_t ParseLeadingInt64Value(const char* str, int64_t default_value);
int64_t ParseLeadingDec64Value(const char* str, int64_t default_value);
uint64_t ParseLeadingUInt64Value(const char* str, uint64_t default_value);
uint64_t ParseLeadingUDec64Value(const char* str, uint64_t default_value);
uint64_t ParseLeadingHex64Value(const char* str, uint64_t default_value);
// Also the default when strtod reports a range error.
double ParseLeadingDoubleValue(const char* str, double default_value);
// "0", "n", "no", "false" and "1", "y", "yes", "true", ignoring case.
bool ParseLeadingBoolValue(const char* str, bool default_value);

// ---------------------------------------------------------------------------
// Numeric ranges such as "1-5", "-5", "5-", "?-5", "1..5", ">=3", "$5-$10".

struct DoubleRangeOptions {
  // Characters that may separate the bounds: non-empty, none of
  // "+0123456789eE$".
  const char* separators;
  // A single number without a separator is rejected.
  bool separator_required;
  // Characters that may follow the range (null: none).
  const char* terminators;
  // The end of the text is an acceptable end too.
  bool end_terminates;
  // "?" may stand for an unbounded side.
  bool question_marks_unbounded;
  // How many bounds must be present: 0, 1 or 2.
  uint32_t num_required_bounds;
  // Unbounded sides keep the caller's values instead of minus and plus
  // infinity.
  bool keep_unbounded_values;
  // "$" may precede the first bound and then the second.
  bool currency_allowed;
  // "<", "<=", ">" or ">=" followed by one bound is accepted.
  bool comparators_allowed;
};

// 'len' is the length of 'text', or -1 for NUL-terminated text. *end is
// set where parsing stopped; 'saw_currency' may be null.
bool ParseDoubleRange(const char* text, int len, const char** end, double* from, double* to,
                      bool* saw_currency, const DoubleRangeOptions& opts);

// ---------------------------------------------------------------------------
// Other parsers.

// A decimal number with an optional suffix K, M, G or T (powers of 1024,
// either case), modulo 2^64. Any other character after the digits is a
// broken precondition of the caller and ends the process.
uint64_t atoi_kmgt(const char* s);

// Removes leading "0"s, always leaving at least one character.
void ConsumeStrayLeadingZeroes(std::string* str);

// Whether each of the first 'len' bytes is a hexadecimal digit.
bool HexDigitsPrefix(const char* buf, int len);

// ---------------------------------------------------------------------------
// Integers to text.

// The longest decimal text is 20 characters and the NUL.
static const int kFastToBufferSize = 32;

// Decimal digits (with "-" for negative values) and a NUL from the start of
// 'buf'; the result points at the NUL so callers can go on appending.
char* FastUInt32ToBufferLeft(uint32_t i, char* buffer);
char* FastInt32ToBufferLeft(int32_t i, char* buffer);
char* FastUInt64ToBufferLeft(uint64_t i, char* buffer);
char* FastInt64ToBufferLeft(int64_t i, char* buffer);

// The same, returning 'buffer'.
char* FastInt32ToBuffer(int32_t i, char* buffer);
char* FastInt64ToBuffer(int64_t i, char* buffer);

// Lower-case hexadecimal digits of a non-negative 'i' without leading
// zeros, ending just before a NUL at buffer[21]: 'buffer' needs 22 bytes.
// Returns the first digit.
char* FastHexToBuffer(int i, char* buffer);
// Exactly 16 (8) zero-padded digits and a NUL; returns 'buffer'.
char* FastHex64ToBuffer(uint64_t i, char* buffer);
char* FastHex32ToBuffer(uint32_t i, char* buffer);
// Exactly 'num_byte' digits of the low bits of 'value' and a NUL.
char* InternalFastHexToBuffer(uint64_t value, char* buffer, int num_byte);

// 16 zero-padded hexadecimal digits.
std::string FpToString(uint64_t fp);
// 32 digits: the high half, then the low half.
std::string Uint128ToHexString(uint128 ui128);

// Base-36 digits and a NUL; the number of digits, or 0 when they and the NUL
// do not fit in 'buf_size' bytes.
size_t u64tostr_base36(uint64_t number, size_t buf_size, char* buffer);

// Digits in groups of three separated by ",", e.g. "-1,234,567".
std::string SimpleItoaWithCommas(int32_t i);
std::string SimpleItoaWithCommas(uint32_t i);
std::string SimpleItoaWithCommas(int64_t i);
std::string SimpleItoaWithCommas(uint64_t i);

// The value shortened by a power-of-two suffix: 2048 is "2K", 2097152 "2M".
std::string ItoaKMGT(int64_t i);

// The value through a printf format of the caller's.
std::string IntToString(int i, const char* format);
std::string Int64ToString(int64_t i, const char* format);
std::string UInt64ToString(uint64_t i, const char* format);
std::string FloatToString(float f, const char* format);

// ---------------------------------------------------------------------------
// Floating point to text: the shorter of two fixed precisions (15 or 17
// significant digits for a double, 6 or 9 for a float) that reads back to
// the same value.

static const int kDoubleToBufferSize = 32;
static const int kFloatToBufferSize = 24;

char* DoubleToBuffer(double value, char* buffer);
char* FloatToBuffer(float value, char* buffer);
std::string SimpleDtoa(double value);
std::string SimpleFtoa(float value);

// ---------------------------------------------------------------------------
// Comparison that reads runs of digits as numbers: "file9" < "file10".
// -1, 0 or 1. With 'strict', equal numbers with more leading zeros sort
// first ("a01" < "a1").

int AutoDigitStrCmp(const char* a, int alen, const char* b, int blen, bool strict);
bool AutoDigitLessThan(const char* a, int alen, const char* b, int blen);
bool StrictAutoDigitLessThan(const char* a, int alen, const char* b, int blen);

#endif
