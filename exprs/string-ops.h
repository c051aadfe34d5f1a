// Copyright (c) the Orvex developers.
//
// The byte algorithms behind the SQL string functions, apart from the
// expression calls that feed them, so that the built-ins, the UDF-ABI
// built-ins, the fuzz target and the tests share one copy.
//
// Strings are bytes. Case changes and white space follow the C locale
// whatever locale the process runs in: only ASCII letters change case and
// a byte of 0x80 or above is never a letter nor a blank.
//
// A function that returns a StringValue returns a view into its argument;
// one that fills a std::string builds an owned result. A false return means
// the result would be longer than a string can be (kMaxStringLength) or
// could not be computed, and the caller gives NULL.

#ifndef ORVEX_EXPRS_STRING_OPS_H
#define ORVEX_EXPRS_STRING_OPS_H

#include <cstdint>
#include <limits>
#include <string>

#include <boost/regex_fwd.hpp>

#include "runtime/string-value.h"

namespace orvex {
namespace string_ops {

// The longest string a StringValue can describe.
constexpr int64_t kMaxStringLength = std::numeric_limits<int32_t>::max();

// The C locale's tolower / toupper / isspace, by value of the unsigned byte.
inline char ToLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
inline char ToUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
inline bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// 'out' must hold s.len bytes.
void Lower(const StringValue& s, char* out);
void Upper(const StringValue& s, char* out);
void InitCap(const StringValue& s, char* out);
void Reverse(const StringValue& s, char* out);

// Bytes of 's' found in 'from' become the byte of 'to' at the same index, or
// are dropped when 'to' is shorter; the first occurrence in 'from' counts.
void Translate(const StringValue& s, const StringValue& from, const StringValue& to,
               std::string* out);

// Without leading and/or trailing spaces (0x20 only).
StringValue Trim(const StringValue& s);
StringValue Ltrim(const StringValue& s);
StringValue Rtrim(const StringValue& s);

// The first byte as a signed 8-bit number; 0 for the empty string.
int32_t Ascii(const StringValue& s);

// 1-based position of the first 'sub' in 's'; 0 when absent or 'sub' is empty.
int32_t Instr(const StringValue& s, const StringValue& sub);
// As Instr, counting only occurrences at or after the 1-based 'pos'; 0 for a
// position outside 's'.
int32_t LocatePos(const StringValue& sub, const StringValue& s, int64_t pos);

// The bytes from the 1-based 'pos' (negative: counted from the end), at most
// 'len' of them when 'has_len'; the empty string when that leaves nothing.
StringValue Substring(const StringValue& s, int64_t pos, bool has_len, int64_t len);
// The first / last 'n' bytes; nothing for a negative count.
StringValue Left(const StringValue& s, int64_t n);
StringValue Right(const StringValue& s, int64_t n);

// 'n' blanks; empty for n <= 0.
bool Space(int64_t n, std::string* out);
// 's' 'n' times; empty for an empty 's' or n <= 0.
bool Repeat(const StringValue& s, int64_t n, std::string* out);

// Lpad / Rpad to 'len' bytes: false (NULL) for a negative length or one
// longer than a string can be. When 'len' is at most the string's length,
// *result views its first 'len' bytes; an empty pad cannot lengthen the
// string, which is then returned whole. Otherwise the padded string is built
// in 'out' and *result views it.
bool Lpad(const StringValue& s, int64_t len, const StringValue& pad, std::string* out,
          StringValue* result);
bool Rpad(const StringValue& s, int64_t len, const StringValue& pad, std::string* out,
          StringValue* result);

// The 'n' parts joined, with 'sep' between them when given.
bool Concat(const StringValue* parts, int n, const StringValue* sep, std::string* out);

// 1-based index of 'str' among the comma-separated tokens of 'list'; 0 when
// absent or 'str' holds a comma.
int32_t FindInSet(const StringValue& str, const StringValue& list);

// Every match of 're' in 's' replaced by 'replacement' (format with $& and
// $n). False when matching gives up (too complex, too deep) or the result
// would exceed 'max_len' bytes.
bool RegexpReplace(const boost::regex& re, const StringValue& s, const std::string& replacement,
                   std::string* out, int64_t max_len = kMaxStringLength);

// The entry 'index' of the leftmost-longest match of 're' in 's': 0 the
// match, n its n-th group, -1 the text before and -2 the text after it.
// Empty when nothing matches, the index names nothing or the group took no
// part. False when matching gives up.
bool RegexpExtract(const boost::regex& re, const StringValue& s, int32_t index,
                   std::string* out);

}  // namespace string_ops
}  // namespace orvex

#endif
