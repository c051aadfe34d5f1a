// Copyright (c) the Orvex developers.
//
// Text to typed values, wherever the engine meets text: scanner slots,
// casts, timestamp fields, memory sizes and ids. Every parser takes a pointer
// and a length (no NUL needed, the text is never changed), returns the value
// and reports the outcome through a ParseResult. Nothing here throws, logs or
// allocates for texts of ordinary length.

#ifndef ORVEX_RUNTIME_STRING_PARSER_H
#define ORVEX_RUNTIME_STRING_PARSER_H

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>

#include <glog/logging.h>

#include "runtime/decimal-value.h"
#include "runtime/types.h"

namespace orvex {

// Per integer type, the number of digits below which a text cannot overflow
// and is read without overflow tests.
template <typename T>
struct StringParseTraits;
template <> struct StringParseTraits<signed char> { static constexpr int max_ascii_len = 3; };
template <> struct StringParseTraits<short> { static constexpr int max_ascii_len = 5; };
template <> struct StringParseTraits<int> { static constexpr int max_ascii_len = 10; };
template <> struct StringParseTraits<long> { static constexpr int max_ascii_len = 19; };

class StringParser {
 public:
  enum ParseResult : int32_t {
    PARSE_SUCCESS = 0,
    PARSE_FAILURE = 1,
    // Integers return the nearest bound, floating point +-infinity.
    PARSE_OVERFLOW = 2,
    // Decimals only: digits beyond the scale were dropped.
    PARSE_TRUNCATED = 3,
  };

  // Optional '+' or '-' and decimal digits; trailing white space is
  // accepted, and a text that fails is tried once more without its leading
  // white space. A lone sign reads as 0.
  template <typename T>
  static T StringToInt(const char* s, int len, ParseResult* result) {
    return WithRetry(s, len, result, StringToIntInternal<T>);
  }

  // As above in 'base' (the callers use 2 to 36): '0'-'9' are 0-9, letters
  // of either case 10-35. The first digit not below the base ends the text
  // silently: the value read so far is a success.
  template <typename T>
  static T StringToInt(const char* s, int len, int base, ParseResult* result) {
    static_assert(std::is_same<T, long>::value, "only 64-bit results have a base form");
    return WithRetry(s, len, result, [base](const char* text, int n, ParseResult* r) {
      return StringToIntInternal(text, n, base, r);
    });
  }

  // Optional sign, digits with an optional point, an optional exponent, and
  // the words inf and nan in any case; white space as for integers. Digits
  // that reach infinity are an overflow. Computed in double for both types.
  template <typename T>
  static T StringToFloat(const char* s, int len, ParseResult* result) {
    return WithRetry(s, len, result, StringToFloatInternal<T>);
  }

  // "true" or "false" in any mix of case, nothing else; white space as for
  // integers.
  static bool StringToBool(const char* s, int len, ParseResult* result);

  // Optional white space and sign, digits with an optional point, optional
  // trailing white space; no exponent. The storage type T is the caller's
  // choice for the type's precision. Digits beyond the scale are cut
  // (PARSE_TRUNCATED with the cut value); more integer digits than
  // precision - scale are PARSE_OVERFLOW with 0. Leading zeros are not
  // digits. A text without digits (empty, blanks, a lone sign or point)
  // reads as 0.
  template <typename T>
  static DecimalValue<T> StringToDecimal(const char* s, int len, const ColumnType& type,
                                         ParseResult* result) {
    typedef typename MakeUnsigned<T>::type UT;
    int i = SkipLeadingWhitespace(s, len);
    bool negative = false;
    if (i < len && (s[i] == '-' || s[i] == '+')) {
      negative = s[i] == '-';
      ++i;
    }
    while (i < len && s[i] == '0') ++i;
    const int max_integer_digits = type.precision - type.scale;
    int integer_digits = 0;
    int fraction_digits = 0;
    bool point = false;
    bool truncated = false;
    // Unsigned so that the digits of a text that overflows may wrap
    // harmlessly until the digit count reports it.
    UT value = 0;
    for (; i < len; ++i) {
      char c = s[i];
      if (__builtin_expect(IsDigit(c), 1)) {
        if (!point) {
          ++integer_digits;
        } else if (fraction_digits < type.scale) {
          ++fraction_digits;
        } else {
          truncated = true;
          continue;
        }
        value = static_cast<UT>(value * 10 + static_cast<UT>(c - '0'));
      } else if (c == '.') {
        point = true;
      } else if (isAllWhitespace(s + i, len - i)) {
        break;
      } else {
        *result = PARSE_FAILURE;
        return DecimalValue<T>();
      }
    }
    if (integer_digits > max_integer_digits) {
      *result = PARSE_OVERFLOW;
      return DecimalValue<T>();
    }
    if (fraction_digits < type.scale) {
      value = static_cast<UT>(value * static_cast<UT>(DecimalUtil::GetScaleMultiplier<T>(
                                          type.scale - fraction_digits)));
    }
    *result = truncated ? PARSE_TRUNCATED : PARSE_SUCCESS;
    return DecimalValue<T>(static_cast<T>(negative ? static_cast<UT>(0) - value : value));
  }

  static bool IsWhitespace(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
  }

  // The number of white-space bytes the text starts with.
  static int SkipLeadingWhitespace(const char* s, int len) {
    int i = 0;
    while (i < len && IsWhitespace(s[i])) ++i;
    return i;
  }

  // True when every byte is white space, and for the empty text.
  static bool isAllWhitespace(const char* s, int len) {
    return SkipLeadingWhitespace(s, len) == len;
  }

 private:
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

  // Runs 'parse' on the text and, when that does not succeed, once more
  // without the leading white space: leading blanks cost a second pass only
  // on the rare texts that have them.
  template <typename Parse>
  static auto WithRetry(const char* s, int len, ParseResult* result, Parse parse) {
    auto value = parse(s, len, result);
    if (__builtin_expect(*result == PARSE_SUCCESS, 1)) return value;
    int skip = SkipLeadingWhitespace(s, len);
    return parse(s + skip, len - skip, result);
  }

  // Reads the optional sign of a non-empty text and returns where the
  // digits start. 'limit' is the largest magnitude the text may reach: the
  // minimum is one further away than the maximum.
  template <typename T>
  static int ReadSign(const char* s, bool* negative,
                      typename std::make_unsigned<T>::type* limit) {
    *negative = s[0] == '-';
    *limit = static_cast<typename std::make_unsigned<T>::type>(std::numeric_limits<T>::max());
    if (*negative) ++*limit;
    return s[0] == '-' || s[0] == '+' ? 1 : 0;
  }

  template <typename T>
  static T StringToIntInternal(const char* s, int len, ParseResult* result) {
    typedef typename std::make_unsigned<T>::type UT;
    if (len <= 0) {
      *result = PARSE_FAILURE;
      return 0;
    }
    bool negative;
    UT limit;
    int i = ReadSign<T>(s, &negative, &limit);
    if (len - i < StringParseTraits<T>::max_ascii_len) {
      UT val = StringToIntNoOverflow<UT>(s + i, len - i, result);
      return static_cast<T>(negative ? -val : val);
    }
    const UT max_div_10 = limit / 10;
    const UT max_mod_10 = limit % 10;
    const int first = i;
    UT val = 0;
    for (; i < len; ++i) {
      if (__builtin_expect(IsDigit(s[i]), 1)) {
        UT digit = static_cast<UT>(s[i] - '0');
        if (val > max_div_10 || (val == max_div_10 && digit > max_mod_10)) {
          *result = PARSE_OVERFLOW;
          return static_cast<T>(negative ? -limit : limit);
        }
        val = static_cast<UT>(val * 10 + digit);
      } else {
        if (i == first || !isAllWhitespace(s + i, len - i)) {
          *result = PARSE_FAILURE;
          return 0;
        }
        break;
      }
    }
    *result = PARSE_SUCCESS;
    return static_cast<T>(negative ? -val : val);
  }

  // Digits only (the sign is the caller's), short enough not to overflow UT.
  template <typename UT>
  static UT StringToIntNoOverflow(const char* s, int len, ParseResult* result) {
    if (len == 0) {
      *result = PARSE_SUCCESS;
      return 0;
    }
    if (!IsDigit(s[0])) {
      *result = PARSE_FAILURE;
      return 0;
    }
    UT val = static_cast<UT>(s[0] - '0');
    for (int i = 1; i < len; ++i) {
      if (IsDigit(s[i])) {
        val = static_cast<UT>(val * 10 + (s[i] - '0'));
      } else {
        if (isAllWhitespace(s + i, len - i)) break;
        *result = PARSE_FAILURE;
        return 0;
      }
    }
    *result = PARSE_SUCCESS;
    return val;
  }

  static long StringToIntInternal(const char* s, int len, int base, ParseResult* result) {
    typedef unsigned long UT;
    DCHECK_GE(base, 2);
    DCHECK_LE(base, 36);
    if (len <= 0) {
      *result = PARSE_FAILURE;
      return 0;
    }
    bool negative;
    UT limit;
    int i = ReadSign<long>(s, &negative, &limit);
    const UT ubase = static_cast<UT>(base);
    const UT max_div_base = limit / ubase;
    const UT max_mod_base = limit % ubase;
    const int first = i;
    UT val = 0;
    for (; i < len; ++i) {
      char c = s[i];
      UT digit;
      if (IsDigit(c)) {
        digit = static_cast<UT>(c - '0');
      } else if (c >= 'a' && c <= 'z') {
        digit = static_cast<UT>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'Z') {
        digit = static_cast<UT>(c - 'A' + 10);
      } else {
        if (i == first || !isAllWhitespace(s + i, len - i)) {
          *result = PARSE_FAILURE;
          return 0;
        }
        break;
      }
      if (digit >= ubase) break;
      if (val > max_div_base || (val == max_div_base && digit > max_mod_base)) {
        *result = PARSE_OVERFLOW;
        return static_cast<long>(negative ? -limit : limit);
      }
      val = val * ubase + digit;
    }
    *result = PARSE_SUCCESS;
    return static_cast<long>(negative ? -val : val);
  }

  static bool IsChar(char c, char lower) { return c == lower || c == lower - 'a' + 'A'; }

  static bool StringToBoolInternal(const char* s, int len, ParseResult* result) {
    if (len >= 4 && IsChar(s[0], 't') && IsChar(s[1], 'r') && IsChar(s[2], 'u') &&
        IsChar(s[3], 'e') && isAllWhitespace(s + 4, len - 4)) {
      *result = PARSE_SUCCESS;
      return true;
    }
    if (len >= 5 && IsChar(s[0], 'f') && IsChar(s[1], 'a') && IsChar(s[2], 'l') &&
        IsChar(s[3], 's') && IsChar(s[4], 'e') && isAllWhitespace(s + 5, len - 5)) {
      *result = PARSE_SUCCESS;
      return false;
    }
    *result = PARSE_FAILURE;
    return false;
  }

  template <typename T>
  static T StringToFloatInternal(const char* s, int len, ParseResult* result) {
    if (len <= 0) {
      *result = PARSE_FAILURE;
      return 0;
    }
    bool negative = false;
    int i = 0;
    if (s[0] == '-') {
      negative = true;
      i = 1;
    } else if (s[0] == '+') {
      i = 1;
    }
    const int first = i;
    double val = 0;
    // The digits read as one integer, 'fraction_digits' of them after the
    // point. Up to 15 significant digits and 22 fraction digits the answer
    // is one exact integer divided by one exact power of ten, which IEEE
    // division rounds correctly; a longer text is read by the C library
    // (below), since accumulating it in doubles loses digits: 25 zeros and a
    // 1 are 1e-25, not 0, and 2^53 + 1 written out is not 2^53 + 2.
    int64_t mantissa = 0;
    int significant_digits = 0;
    int fraction_digits = 0;
    bool point = false;
    bool exponent = false;
    for (; i < len; ++i) {
      char c = s[i];
      if (IsDigit(c)) {
        if (mantissa != 0 || c != '0') {
          if (significant_digits < 18) mantissa = mantissa * 10 + (c - '0');
          ++significant_digits;
        }
        if (point) ++fraction_digits;
      } else if (c == '.') {
        point = true;
      } else if (c == 'e' || c == 'E') {
        exponent = true;
        break;
      } else if (IsChar(c, 'i')) {
        if (len > i + 2 && IsChar(s[i + 1], 'n') && IsChar(s[i + 2], 'f')) {
          *result = PARSE_SUCCESS;
          return negative ? -std::numeric_limits<T>::infinity()
                          : std::numeric_limits<T>::infinity();
        }
        *result = PARSE_FAILURE;
        return 0;
      } else if (IsChar(c, 'n')) {
        if (len > i + 2 && IsChar(s[i + 1], 'a') && IsChar(s[i + 2], 'n')) {
          *result = PARSE_SUCCESS;
          return negative ? -std::numeric_limits<T>::quiet_NaN()
                          : std::numeric_limits<T>::quiet_NaN();
        }
        *result = PARSE_FAILURE;
        return 0;
      } else {
        if (i == first || !isAllWhitespace(s + i, len - i)) {
          *result = PARSE_FAILURE;
          return 0;
        }
        break;
      }
    }
    const int scan_end = i;
    if (exponent) {
      const char* text = negative ? s + 1 : s;
      int text_len = negative ? len - 1 : len;
      int consumed;
      val = Strtod(text, text_len, /*digits_only=*/false, &consumed);
      if (consumed != text_len && !isAllWhitespace(text + consumed, text_len - consumed)) {
        *result = PARSE_FAILURE;
        return 0;
      }
    } else if (significant_digits <= 15 && fraction_digits <= 22) {
      static constexpr double kExactPowersOfTen[] = {
          1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
          1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
      val = static_cast<double>(mantissa) / kExactPowersOfTen[fraction_digits];
    } else {
      // The digits as scanned (the first point only), correctly rounded.
      int consumed;
      val = Strtod(s + first, scan_end - first, /*digits_only=*/true, &consumed);
    }
    *result = val == std::numeric_limits<double>::infinity() ? PARSE_OVERFLOW : PARSE_SUCCESS;
    if (negative) val = -val;
    return ToResultType<T>(val);
  }

  // strtod of 'len' bytes of 'text' (which strtod needs NUL-terminated, so
  // they are copied: ordinary texts to the stack, a longer one, only
  // malformed data is, to the heap rather than growing the stack by its
  // length). With 'digits_only' the copy keeps only the digits and the
  // first point. '*consumed' is the number of bytes of the copy strtod read.
  static double Strtod(const char* text, int len, bool digits_only, int* consumed) {
    char stack_buf[128];
    std::string heap_buf;
    char* buf = stack_buf;
    if (len >= static_cast<int>(sizeof(stack_buf))) {
      heap_buf.resize(len + 1);
      buf = &heap_buf[0];
    }
    int n = 0;
    if (digits_only) {
      bool point = false;
      for (int i = 0; i < len; ++i) {
        if (text[i] == '.') {
          if (point) continue;
          point = true;
        }
        buf[n++] = text[i];
      }
    } else {
      memcpy(buf, text, len);
      n = len;
    }
    buf[n] = '\0';
    char* end;
    double val = strtod(buf, &end);
    *consumed = static_cast<int>(end - buf);
    return val;
  }

  // The double as a T. A float takes the nearest float, as the conversion
  // of a double does: values up to half a unit above FLT_MAX round down to
  // it; from there on they are infinity (still a success: the double was
  // finite), which the conversion would leave undefined.
  template <typename T>
  static T ToResultType(double val) {
    if (std::is_same<T, float>::value) {
      // FLT_MAX plus half its last unit: 2^128 - 2^103.
      const double kFloatRoundsToInfinity = 0x1.ffffffp127;
      if (std::isfinite(val) && std::fabs(val) >= kFloatRoundsToInfinity) {
        return val < 0 ? -std::numeric_limits<T>::infinity() : std::numeric_limits<T>::infinity();
      }
    }
    return static_cast<T>(val);
  }
};

inline bool StringParser::StringToBool(const char* s, int len, ParseResult* result) {
  return WithRetry(s, len, result, StringToBoolInternal);
}

}  // namespace orvex

#endif
