// Copyright (c) the Orvex developers.
//
// General string functions: ASCII character classes, filling strings in
// place, searching C strings and views, replacing, counting, inserting,
// successors, small parsers and time stamps.
//
// Character classes are fixed ASCII tables and never consult the C
// library's locale: white space is 0x09 to 0x0D and 0x20, bytes from 0x80
// up belong to no class, and case folding changes only A-Z and a-z.
// Functions on C strings never read past a terminating NUL.

#ifndef ORVEX_GUTIL_STRINGS_UTIL_H
#define ORVEX_GUTIL_STRINGS_UTIL_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "gutil/strings/stringpiece.h"

// ---------------------------------------------------------------------------
// ASCII character classes.

namespace strings {
namespace internal {
enum : uint8_t {
  kAsciiSpace = 1 << 0,
  kAsciiDigit = 1 << 1,
  kAsciiUpper = 1 << 2,
  kAsciiLower = 1 << 3,
  kAsciiXDigit = 1 << 4,
  kAsciiPrint = 1 << 5,
};
extern const uint8_t kAsciiClass[256];
}  // namespace internal
}  // namespace strings

inline bool ascii_isspace(char c) {
  return strings::internal::kAsciiClass[static_cast<unsigned char>(c)] &
         strings::internal::kAsciiSpace;
}
inline bool ascii_isdigit(char c) { return c >= '0' && c <= '9'; }
inline bool ascii_isupper(char c) { return c >= 'A' && c <= 'Z'; }
inline bool ascii_islower(char c) { return c >= 'a' && c <= 'z'; }
inline bool ascii_isalpha(char c) { return ascii_isupper(c) || ascii_islower(c); }
inline bool ascii_isalnum(char c) {
  return strings::internal::kAsciiClass[static_cast<unsigned char>(c)] &
         (strings::internal::kAsciiDigit | strings::internal::kAsciiUpper |
          strings::internal::kAsciiLower);
}
inline bool ascii_isxdigit(char c) {
  return strings::internal::kAsciiClass[static_cast<unsigned char>(c)] &
         strings::internal::kAsciiXDigit;
}
// 0x20 to 0x7E.
inline bool ascii_isprint(char c) {
  return strings::internal::kAsciiClass[static_cast<unsigned char>(c)] &
         strings::internal::kAsciiPrint;
}
inline char ascii_tolower(char c) { return ascii_isupper(c) ? static_cast<char>(c + 32) : c; }
inline char ascii_toupper(char c) { return ascii_islower(c) ? static_cast<char>(c - 32) : c; }

// ---------------------------------------------------------------------------
// Filling strings in place.

inline void STLStringResizeUninitialized(std::string* s, size_t new_size) {
  s->resize(new_size);
}

// The first character, or null for an empty string.
inline char* string_as_array(std::string* str) {
  return str->empty() ? nullptr : &*str->begin();
}

inline void STLAppendToString(std::string* str, const char* ptr, size_t n) {
  if (n > 0) str->append(ptr, n);
}

inline void STLAssignToString(std::string* str, const char* ptr, size_t n) {
  if (n > 0) {
    str->assign(ptr, n);
  } else {
    str->clear();
  }
}

inline void FastStringAppend(std::string* s, const char* ptr, int n) {
  STLAppendToString(s, ptr, n);
}

// ---------------------------------------------------------------------------
// Range-limited integer parsing: the C library's strtol/strtoul narrowed to
// 32 bits. Out-of-range values give the nearer 32-bit limit with errno set
// to ERANGE; a successful call leaves errno as it was.

int32_t strto32_adapter(const char* nptr, char** endptr, int base);
uint32_t strtou32_adapter(const char* nptr, char** endptr, int base);

// ---------------------------------------------------------------------------
// Searching C strings. Each result points into the searched text, or is
// null.

// The first 'c' within the first 'sz' characters of 'buf'.
const char* strnchr(const char* buf, char c, int sz);

// The first occurrence of 'needle' wholly within the first 'haystack_len'
// characters; an empty needle gives 'haystack'.
const char* strnstr(const char* haystack, const char* needle, size_t haystack_len);

// When s1 (length len1) begins with the len2 characters of s2: the position
// in s1 just after them; else null. strncaseprefix ignores ASCII case.
const char* strnprefix(const char* s1, int len1, const char* s2, int len2);
const char* strncaseprefix(const char* s1, int len1, const char* s2, int len2);

// When 'str' ends with 'suffix' (ignoring case): the suffix's position.
char* strcasesuffix(char* str, const char* suffix);

// When s1 ends with the len2 characters of s2: their position in s1.
const char* strnsuffix(const char* s1, int len1, const char* s2, int len2);
const char* strncasesuffix(const char* s1, int len1, const char* s2, int len2);

// The n-th occurrence of 'c'; 'str' itself when 'str' is null or n <= 0;
// null when there are fewer than n.
const char* strchrnth(const char* str, char c, int n);

// The n-th occurrence of 'separator' when n > 0 and there are that many;
// otherwise the last one. Null for a null 'str' or when there is none.
const char* AdjustedLastPos(const char* str, char separator, int n);

// The first occurrence of 'needle' ignoring ASCII case; an empty needle
// gives 'haystack'. The 'n' forms require the occurrence to lie wholly
// within the first 'len' characters.
const char* gstrcasestr(const char* haystack, const char* needle);
const char* gstrncasestr(const char* haystack, const char* needle, size_t len);
char* gstrncasestr(char* haystack, const char* needle, size_t len);

// Within the first 'n' characters of 'str': 'prefix', the byte 'non_alpha'
// and 'suffix' in a row (prefix and suffix ignoring case; a null or empty
// one matches anywhere). Returns where 'prefix' begins.
const char* gstrncasestr_split(const char* str, const char* prefix, char non_alpha,
                               const char* suffix, size_t n);

// Compares only letters and digits, ignoring case and skipping every other
// character: the first letter or digit of 'haystack' from which its letters
// and digits continue with those of 'needle'.
const char* strcasestr_alnum(const char* haystack, const char* needle);

// 'needle' as a whole field of 'haystack', fields separated by runs of
// 'delim': the start of the matching field, or null.
const char* strstr_delimited(const char* haystack, const char* needle, char delim);

// strsep with the ASCII rules above: the token at *stringp, its delimiter
// overwritten with NUL, and *stringp moved past it (null at the end).
char* gstrsep(char** stringp, const char* delim);

// ---------------------------------------------------------------------------
// Views: replacing, counting, searching.

// Appends 's' to *res with the first (or every, with 'replace_all')
// non-overlapping 'oldsub' replaced by 'newsub'.
void StringReplace(StringPiece s, StringPiece oldsub, StringPiece newsub, bool replace_all,
                   std::string* res);
std::string StringReplace(StringPiece s, StringPiece oldsub, StringPiece newsub,
                          bool replace_all);

// Replaces every non-overlapping 'substring' in *s, left to right; returns
// the number replaced.
int GlobalReplaceSubstring(StringPiece substring, StringPiece replacement, std::string* s);

// Occurrences of a non-empty 'substring', overlapping ones included.
int CountSubstring(StringPiece text, StringPiece substring);

// The position of the n-th 'c' from the start (FindNth) or the end
// (ReverseFindNth); npos when there are fewer or n < 1.
StringPiece::size_type FindNth(StringPiece s, char c, int n);
StringPiece::size_type ReverseFindNth(StringPiece s, char c, int n);

namespace strings {
// The first line end ("\n", "\r\n" or a lone "\r"), or an empty view at the
// end of 's'.
StringPiece FindEol(StringPiece s);
}  // namespace strings

bool OnlyWhitespace(StringPiece s);

// The smallest string greater than every string that begins with 'prefix';
// "" when there is none (empty prefix, or only 0xFF bytes).
std::string PrefixSuccessor(StringPiece prefix);

// 's' followed by one NUL byte: the smallest string greater than 's'.
std::string ImmediateSuccessor(StringPiece s);

// A short string s with start <= s < limit when one is easily found; else a
// copy of 'start'.
void FindShortestSeparator(StringPiece start, StringPiece limit, std::string* separator);

// ---------------------------------------------------------------------------
// Other functions.

// Removes the elements at the strictly increasing 'indices' by swapping
// each with the last element: the order of the remaining ones changes.
void RemoveStrings(std::vector<std::string>* v, const std::vector<int>& indices);

bool IsAscii(const char* str, int len);

// Copies allocated with new[] (release with delete[]); null for null.
char* strdup_with_new(const char* str);
// An array of n + 1 characters: up to n of 'str', the rest NUL.
char* strndup_with_new(const char* str, int n);

// The first run of non-white-space characters: its start, with *end_ptr
// just past it; null when there is none.
const char* ScanForFirstWord(const char* the_string, const char** end_ptr);
char* ScanForFirstWord(char* the_string, char** end_ptr);

// An identifier is a letter or '_' followed by letters, digits and '_'.
const char* AdvanceIdentifier(const char* str);
bool IsIdentifier(const char* str);

// Reads one tag/value pair of an attribute list such as "&a=1&b=2".
bool FindTagValuePair(const char* arg_str, char tag_value_separator,
                      char attribute_separator, char string_terminal, char** tag,
                      int* tag_len, char** value, int* value_len);

// Inserts 'separator' after every 'interval' characters, never at the end.
void UniformInsertString(std::string* s, int interval, const char* separator);

// Inserts 'separator' before each of the non-decreasing positions of the
// original text.
void InsertString(std::string* s, const std::vector<uint32_t>& indices,
                  char const* separator);

// Reads up to 'delim' (not stored) into *str: true when 'delim' was read,
// false at the end of the file or on an error.
bool GetlineFromStdioFile(FILE* file, std::string* str, char delim);

// Writes the time in the form "Thu, 01 Jan 1970 00:00:01 GMT" (29
// characters and a NUL; 'buffer' must hold 30). 0 means now. A time whose
// year lies outside 0 to 9999, or that cannot be broken down, is written as
// "Invalid:" and the number.
char* FastTimeToBuffer(time_t s, char* buffer);

#endif
