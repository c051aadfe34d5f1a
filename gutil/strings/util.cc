// Copyright (c) the Orvex developers.

#include "gutil/strings/util.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <algorithm>

#include <glog/logging.h>

#include "gutil/strings/memutil.h"
#include "gutil/strings/numbers.h"

namespace strings {
namespace internal {

// Bit 0 space, 1 digit, 2 upper, 3 lower, 4 hex digit, 5 printable.
// util-test checks every entry against those definitions.
const uint8_t kAsciiClass[256] = {
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x01, 0x01, 0x01, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x21, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20,
    0x32, 0x32, 0x32, 0x32, 0x32, 0x32, 0x32, 0x32, 0x32, 0x32, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20,
    0x20, 0x34, 0x34, 0x34, 0x34, 0x34, 0x34, 0x24, 0x24, 0x24, 0x24, 0x24, 0x24, 0x24, 0x24, 0x24,
    0x24, 0x24, 0x24, 0x24, 0x24, 0x24, 0x24, 0x24, 0x24, 0x24, 0x24, 0x20, 0x20, 0x20, 0x20, 0x20,
    0x20, 0x38, 0x38, 0x38, 0x38, 0x38, 0x38, 0x28, 0x28, 0x28, 0x28, 0x28, 0x28, 0x28, 0x28, 0x28,
    0x28, 0x28, 0x28, 0x28, 0x28, 0x28, 0x28, 0x28, 0x28, 0x28, 0x28, 0x20, 0x20, 0x20, 0x20, 0x00,
    // 0x80 to 0xFF belong to no class.
};

}  // namespace internal
}  // namespace strings

namespace {

// Case-insensitive comparison of at most n characters that stops at a NUL
// in either text, like strncasecmp but without the locale.
int CaseCompareN(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    // Folding comes first and the comparison uses unsigned bytes, so a byte from 0x80 up orders
    // after all ASCII instead of turning negative where char is signed.
    unsigned char ca = static_cast<unsigned char>(ascii_tolower(a[i]));
    unsigned char cb = static_cast<unsigned char>(ascii_tolower(b[i]));
    if (ca != cb) return ca < cb ? -1 : 1;
    // The two bytes are equal at this point, so one test covers a NUL in both texts. If just one
    // text had ended, the line above would already have returned, and neither text is read past
    // its end.
    if (ca == '\0') return 0;
  }
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------

int32_t strto32_adapter(const char* nptr, char** endptr, int base) {
  // strtol reports overflow through errno and never clears it, so errno is zeroed before the call
  // to tell a fresh ERANGE from a stale one. The old value is kept so that a successful parse can
  // put it back.
  const int saved_errno = errno;
  errno = 0;
  const long result = strtol(nptr, endptr, base);
  if (errno == ERANGE && result == LONG_MIN) return INT32_MIN;
  if (errno == ERANGE && result == LONG_MAX) return INT32_MAX;
  // These two range tests matter where long is 64 bits wide: "2147483648" parses without error
  // there but exceeds INT32_MAX, so it is clamped and ERANGE is set by hand. Where long has 32
  // bits they cannot be true, and the ERANGE returns above do the clamping.
  if (errno == 0 && result < INT32_MIN) {
    errno = ERANGE;
    return INT32_MIN;
  }
  if (errno == 0 && result > INT32_MAX) {
    errno = ERANGE;
    return INT32_MAX;
  }
  // An error other than a range error, such as EINVAL for a bad base, stays in errno for the
  // caller.
  if (errno == 0) errno = saved_errno;
  return static_cast<int32_t>(result);
}

uint32_t strtou32_adapter(const char* nptr, char** endptr, int base) {
  // Same scheme as strto32_adapter: errno is cleared so that ERANGE after the call can only come
  // from strtoul, and the caller's value is restored on success.
  const int saved_errno = errno;
  errno = 0;
  const unsigned long result = strtoul(nptr, endptr, base);
  if (errno == ERANGE && result == ULONG_MAX) return UINT32_MAX;
  // Covers "-1" too, which the library turns into ULONG_MAX without error.
  if (errno == 0 && result > UINT32_MAX) {
    errno = ERANGE;
    return UINT32_MAX;
  }
  if (errno == 0) errno = saved_errno;
  return static_cast<uint32_t>(result);
}

// ---------------------------------------------------------------------------

const char* strnchr(const char* buf, char c, int sz) {
  // The bound is tested before the byte is read, so a buffer of exactly 'sz' characters needs no
  // NUL. Searching for NUL itself gives null, because the loop ends at the terminator before
  // comparing it.
  for (int i = 0; i < sz && buf[i] != '\0'; ++i) {
    if (buf[i] == c) return buf + i;
  }
  return nullptr;
}

const char* strnstr(const char* haystack, const char* needle, size_t haystack_len) {
  const size_t needle_len = strlen(needle);
  if (needle_len == 0) return haystack;
  // The bound adds needle_len to i instead of subtracting it from haystack_len, which would wrap
  // around when the needle is the longer one. With a length of 5 and a needle of 3, i runs from 0
  // to 2.
  for (size_t i = 0; i + needle_len <= haystack_len && haystack[i] != '\0'; ++i) {
    // strncmp stops at a NUL of the haystack, which the needle lacks.
    if (haystack[i] == needle[0] && strncmp(haystack + i, needle, needle_len) == 0) {
      return haystack + i;
    }
  }
  return nullptr;
}

// Both lengths are explicit, so neither text needs a NUL. With len2 of 0 the comparison is skipped
// and s1 itself comes back, so an empty prefix matches.
const char* strnprefix(const char* s1, int len1, const char* s2, int len2) {
  if (len1 < len2) return nullptr;
  if (len2 > 0 && memcmp(s1, s2, len2) != 0) return nullptr;
  return s1 + len2;
}

const char* strncaseprefix(const char* s1, int len1, const char* s2, int len2) {
  if (len1 < len2) return nullptr;
  if (len2 > 0 && memcasecmp(s1, s2, len2) != 0) return nullptr;
  return s1 + len2;
}

char* strcasesuffix(char* str, const char* suffix) {
  const size_t lenstr = strlen(str);
  const size_t lensuffix = strlen(suffix);
  if (lensuffix > lenstr) return nullptr;
  // Cannot point before 'str', because a suffix longer than the string was rejected above. The
  // result is writable, so a caller can cut the suffix off by storing a NUL there.
  char* strbeginningoftheend = str + lenstr - lensuffix;
  if (memcasecmp(strbeginningoftheend, suffix, lensuffix) != 0) return nullptr;
  return strbeginningoftheend;
}

const char* strnsuffix(const char* s1, int len1, const char* s2, int len2) {
  if (len1 < len2) return nullptr;
  // The length test above keeps this offset from going negative. For len1 of 7 and len2 of 3, the
  // comparison covers positions 4 to 6.
  const char* start = s1 + (len1 - len2);
  if (len2 > 0 && memcmp(start, s2, len2) != 0) return nullptr;
  return start;
}

const char* strncasesuffix(const char* s1, int len1, const char* s2, int len2) {
  if (len1 < len2) return nullptr;
  const char* start = s1 + (len1 - len2);
  if (len2 > 0 && memcasecmp(start, s2, len2) != 0) return nullptr;
  return start;
}

const char* strchrnth(const char* str, char c, int n) {
  if (str == nullptr || n <= 0) return str;
  const char* sp = str;
  for (int k = 0; k < n; ++k) {
    sp = strchr(sp, c);
    // strchr finds the terminating NUL itself when c is NUL.
    if (sp == nullptr || *sp == '\0') return nullptr;
    // Steps past a match only when another search follows, so that sp still points at the match
    // after the last round. For the second '.' of "a.b.c", the first search stops at 1, the next
    // starts at 2 and stops at 3.
    if (k + 1 < n) ++sp;
  }
  return sp;
}

const char* AdjustedLastPos(const char* str, char separator, int n) {
  if (str == nullptr) return nullptr;
  const char* pos = nullptr;
  if (n > 0) pos = strchrnth(str, separator, n);
  // Reached with null either because n was not positive or because there are fewer than n
  // separators; both fall back to the last one. In "a.b.c", n of 1 gives position 1, while n of 0
  // or 5 gives position 3.
  if (pos == nullptr) pos = strrchr(str, separator);
  // strrchr finds the terminator when the separator is NUL; that is reported as no match, in line
  // with strchrnth.
  if (pos != nullptr && *pos == '\0') return nullptr;
  return pos;
}

const char* gstrcasestr(const char* haystack, const char* needle) {
  const size_t needle_len = strlen(needle);
  if (needle_len == 0) return haystack;
  // Tries each start in turn, so the cost can reach the product of both lengths. CaseCompareN
  // stops at the haystack's NUL, which makes starts near the end safe to compare even when fewer
  // than needle_len characters remain.
  for (const char* h = haystack; *h != '\0'; ++h) {
    if (CaseCompareN(h, needle, needle_len) == 0) return h;
  }
  return nullptr;
}

const char* gstrncasestr(const char* haystack, const char* needle, size_t len) {
  const size_t needle_len = strlen(needle);
  if (needle_len == 0) return haystack;
  for (size_t i = 0; i + needle_len <= len && haystack[i] != '\0'; ++i) {
    if (CaseCompareN(haystack + i, needle, needle_len) == 0) return haystack + i;
  }
  return nullptr;
}

char* gstrncasestr(char* haystack, const char* needle, size_t len) {
  // Casting the argument to const selects the other overload; without the cast this function would
  // call itself. Removing const from the result is sound because it points into the caller's
  // writable text.
  return const_cast<char*>(gstrncasestr(static_cast<const char*>(haystack), needle, len));
}

const char* gstrncasestr_split(const char* str, const char* prefix, char non_alpha,
                               const char* suffix, size_t n) {
  const size_t prelen = prefix == nullptr ? 0 : strlen(prefix);
  const size_t suflen = suffix == nullptr ? 0 : strlen(suffix);
  // A match takes prelen + 1 + suflen characters, so the sum of the two lengths must be less than
  // n. This also keeps n - suflen in the loop below from wrapping around.
  if (prelen + suflen >= n) return nullptr;
  // The prefix must not contain a NUL of 'str', so scanning it first keeps
  // every later read inside the text.
  for (size_t i = 0; i < prelen; ++i) {
    if (str[i] == '\0') return nullptr;
  }
  // i is the position of the 'non_alpha' byte, not of the match start. It begins at prelen to
  // leave room for the prefix, and ends so that the suffix still fits: with prefix "ab", suffix
  // "cd" and n of 6, i runs from 2 to 3.
  for (size_t i = prelen; i < n - suflen && str[i] != '\0'; ++i) {
    if (str[i] != non_alpha) continue;
    if (prelen > 0 && CaseCompareN(str + i - prelen, prefix, prelen) != 0) continue;
    if (suflen > 0 && CaseCompareN(str + i + 1, suffix, suflen) != 0) continue;
    return str + i - prelen;
  }
  return nullptr;
}

const char* strcasestr_alnum(const char* haystack, const char* needle) {
  // Leading characters that are neither letters nor digits are dropped once, for all starts. A
  // needle without any letter or digit counts as empty and gives 'haystack'.
  const char* needle_start = needle;
  while (*needle_start != '\0' && !ascii_isalnum(*needle_start)) ++needle_start;
  if (*needle_start == '\0') return haystack;

  for (const char* start = haystack; *start != '\0'; ++start) {
    if (!ascii_isalnum(*start)) continue;
    const char* h = start;
    const char* n = needle_start;
    // h and n advance independently, each skipping what is not a letter or digit, so needle "ab1"
    // matches "A-b 1". The end of the needle is tested before the end of the haystack, so a match
    // that uses up the haystack still counts.
    while (true) {
      while (*n != '\0' && !ascii_isalnum(*n)) ++n;
      if (*n == '\0') return start;
      while (*h != '\0' && !ascii_isalnum(*h)) ++h;
      // The haystack ran out: no later start can match either.
      if (*h == '\0') return nullptr;
      if (ascii_tolower(*h) != ascii_tolower(*n)) break;
      ++h;
      ++n;
    }
  }
  return nullptr;
}

const char* strstr_delimited(const char* haystack, const char* needle, char delim) {
  if (haystack == nullptr || needle == nullptr) return nullptr;
  const size_t needle_len = strlen(needle);
  if (needle_len == 0) return haystack;
  const char* p = haystack;
  while (true) {
    while (*p != '\0' && *p == delim) ++p;
    if (*p == '\0') return nullptr;
    // strncmp being 0 means that needle_len characters other than NUL are present, so reading
    // p[needle_len] stays within the text. That byte must end the field: with ',' as 'delim', "ab"
    // is not found in "abc,xab" but is in "abc,ab".
    if (strncmp(p, needle, needle_len) == 0 &&
        (p[needle_len] == delim || p[needle_len] == '\0')) {
      return p;
    }
    // After a failed field, jumps to the next delimiter rather than the next character, so that a
    // match can only begin at the start of a field.
    p = strchr(p, delim);
    if (p == nullptr || *p == '\0') return nullptr;
  }
}

char* gstrsep(char** stringp, const char* delim) {
  char* start = *stringp;
  if (start == nullptr) return nullptr;
  for (char* p = start; *p != '\0'; ++p) {
    // *p is not NUL here, which matters because strchr would otherwise match the terminator of
    // 'delim'. Adjacent delimiters give empty tokens: "a,,b" split at ',' yields "a", "", "b" and
    // then null.
    if (strchr(delim, *p) != nullptr) {
      *p = '\0';
      *stringp = p + 1;
      return start;
    }
  }
  *stringp = nullptr;
  return start;
}

// ---------------------------------------------------------------------------

void StringReplace(StringPiece s, StringPiece oldsub, StringPiece newsub, bool replace_all,
                   std::string* res) {
  // An empty 'oldsub' would be found at each position without moving start_pos forward, so with
  // 'replace_all' the loop would never end. The text is appended unchanged instead.
  if (oldsub.empty()) {
    s.AppendToString(res);
    return;
  }
  StringPiece::size_type start_pos = 0;
  StringPiece::size_type pos;
  do {
    pos = s.find(oldsub, start_pos);
    if (pos == StringPiece::npos) break;
    res->append(s.data() + start_pos, pos - start_pos);
    newsub.AppendToString(res);
    // The search resumes after the match in the source text, so inserted text is never searched
    // again. Replacing "aa" by "b" in "aaa" gives "ba".
    start_pos = pos + oldsub.size();
  } while (replace_all);
  res->append(s.data() + start_pos, s.size() - start_pos);
}

std::string StringReplace(StringPiece s, StringPiece oldsub, StringPiece newsub,
                          bool replace_all) {
  std::string ret;
  StringReplace(s, oldsub, newsub, replace_all, &ret);
  return ret;
}

int GlobalReplaceSubstring(StringPiece substring, StringPiece replacement, std::string* s) {
  CHECK(s != NULL);
  if (s->empty() || substring.empty()) return 0;
  std::string tmp;
  int num_replacements = 0;
  size_t pos = 0;
  // pos is the end of the previous match in *s. The step moves pos first and then searches from
  // it, an order the append of the text between matches relies on. *s must stay unmodified until
  // the swap.
  for (size_t match_pos = s->find(substring.data(), pos, substring.size());
       match_pos != std::string::npos;
       pos = match_pos + substring.size(),
              match_pos = s->find(substring.data(), pos, substring.size())) {
    ++num_replacements;
    tmp.append(*s, pos, match_pos - pos);
    replacement.AppendToString(&tmp);
  }
  // Without a match tmp is still empty, so swapping would wipe *s; the string is left as it was.
  if (num_replacements > 0) {
    tmp.append(*s, pos, s->size() - pos);
    s->swap(tmp);
  }
  return num_replacements;
}

int CountSubstring(StringPiece text, StringPiece substring) {
  CHECK_GT(substring.length(), 0);
  int count = 0;
  StringPiece::size_type curr = 0;
  while ((curr = text.find(substring, curr)) != StringPiece::npos) {
    ++count;
    // Moves on by one character rather than by the substring's length, which is what lets
    // overlapping occurrences count: "aa" occurs twice in "aaa".
    ++curr;
  }
  return count;
}

StringPiece::size_type FindNth(StringPiece s, char c, int n) {
  // Starting at npos makes pos + 1 wrap to 0, so the first search covers the whole view and later
  // ones begin just after the previous match.
  StringPiece::size_type pos = StringPiece::npos;
  for (int i = 0; i < n; ++i) {
    pos = s.find_first_of(c, pos + 1);
    if (pos == StringPiece::npos) break;
  }
  return n > 0 ? pos : StringPiece::npos;
}

StringPiece::size_type ReverseFindNth(StringPiece s, char c, int n) {
  if (n <= 0) return StringPiece::npos;
  StringPiece::size_type pos = s.size();
  for (int i = 0; i < n; ++i) {
    // A match at position 0 leaves nothing before it. Without this test pos - 1 would wrap around
    // and the search would start again from the end; it also handles an empty view.
    if (pos == 0) return StringPiece::npos;
    pos = s.find_last_of(c, pos - 1);
    if (pos == StringPiece::npos) return pos;
  }
  return pos;
}

namespace strings {

StringPiece FindEol(StringPiece s) {
  for (int i = 0; i < s.length(); ++i) {
    if (s.data()[i] == '\n') return StringPiece(s.data() + i, 1);
    if (s.data()[i] == '\r') {
      // A "\r\n" pair is taken as one line end of length 2. The bound is tested first, so a "\r"
      // as the last character of the view counts as a line end of its own.
      if (i + 1 < s.length() && s.data()[i + 1] == '\n') return StringPiece(s.data() + i, 2);
      return StringPiece(s.data() + i, 1);
    }
  }
  // The empty view points at the end of 's' instead of being null, so the position of the result
  // is usable in both cases.
  return StringPiece(s.data() + s.length(), 0);
}

}  // namespace strings

bool OnlyWhitespace(StringPiece s) {
  // An empty view gives true.
  for (char c : s) {
    if (!ascii_isspace(c)) return false;
  }
  return true;
}

std::string PrefixSuccessor(StringPiece prefix) {
  std::string limit = prefix.ToString();
  while (!limit.empty()) {
    unsigned char last = static_cast<unsigned char>(limit.back());
    // A 0xFF byte cannot be raised, so it is dropped and the byte before it is tried: "a" followed
    // by 0xFF gives "b". The unsigned type is needed for this comparison to work where char is
    // signed.
    if (last == 0xFF) {
      limit.pop_back();
    } else {
      limit.back() = static_cast<char>(last + 1);
      return limit;
    }
  }
  return std::string();
}

std::string ImmediateSuccessor(StringPiece s) {
  std::string out;
  out.reserve(s.size() + 1);
  s.AppendToString(&out);
  out.push_back('\0');
  return out;
}

void FindShortestSeparator(StringPiece start, StringPiece limit, std::string* separator) {
  const int min_length = std::min(start.size(), limit.size());
  int diff_index = 0;
  while (diff_index < min_length && start.data()[diff_index] == limit.data()[diff_index]) {
    ++diff_index;
  }
  // If one string is a prefix of the other there is no differing byte to raise. If the differing
  // byte is the last of 'start', the result would be no shorter than 'start' itself, so the copy
  // is used.
  if (diff_index < min_length && diff_index + 1 < start.size()) {
    const unsigned char diff_byte = static_cast<unsigned char>(start.data()[diff_index]);
    if (diff_byte != 0xFF) {
      separator->assign(start.data(), diff_index);
      separator->push_back(static_cast<char>(diff_byte + 1));
      // Raising the byte can reach or pass 'limit', so the candidate is checked. From "abcdef" and
      // "abzz" comes "abd"; with the limit "abd" the candidate is not smaller, and 'start' is
      // copied over it below.
      if (StringPiece(*separator) < limit) return;
    }
  }
  start.CopyToString(separator);
}

// ---------------------------------------------------------------------------

void RemoveStrings(std::vector<std::string>* v, const std::vector<int>& indices) {
  DCHECK(v != nullptr);
  DCHECK_LE(indices.size(), v->size());
  for (size_t lcv = 1; lcv < indices.size(); ++lcv) {
    CHECK(indices[lcv - 1] < indices[lcv]);
  }
  // Going from the highest index down means that the last element is either the one being removed
  // or one to keep, and that the lower indices stay valid. Removing 1 and 3 from a, b, c, d, e
  // gives first a, b, c, e and then a, e, c.
  for (size_t lcv = indices.size(); lcv > 0; --lcv) {
    const int index = indices[lcv - 1];
    DCHECK_GE(index, 0);
    DCHECK_LT(static_cast<size_t>(index), v->size());
    (*v)[index].swap(v->back());
    v->pop_back();
  }
}

bool IsAscii(const char* str, int len) {
  // The length alone ends the scan: a NUL byte counts as ASCII and does not stop it. A length of 0
  // or less gives true.
  for (int i = 0; i < len; ++i) {
    if (static_cast<unsigned char>(str[i]) >= 0x80) return false;
  }
  return true;
}

char* strdup_with_new(const char* str) {
  if (str == nullptr) return nullptr;
  return strndup_with_new(str, static_cast<int>(strlen(str)));
}

char* strndup_with_new(const char* str, int n) {
  if (str == nullptr) return nullptr;
  DCHECK_GE(n, 0);
  if (n < 0) n = 0;
  char* dup = new char[static_cast<size_t>(n) + 1];
  int i = 0;
  for (; i < n && str[i] != '\0'; ++i) dup[i] = str[i];
  // Fills from the end of the copied text through index n, so the array is terminated even when
  // 'str' has n or more characters. For "ab" and n of 4, indexes 2 to 4 become NUL.
  for (; i <= n; ++i) dup[i] = '\0';
  return dup;
}

const char* ScanForFirstWord(const char* the_string, const char** end_ptr) {
  CHECK(end_ptr != NULL) << ": precondition violated";
  if (the_string == nullptr) return nullptr;
  const char* curr = the_string;
  while (ascii_isspace(*curr)) ++curr;
  if (*curr == '\0') return nullptr;
  // *curr is already known to belong to the word, so the scan for its end starts one further.
  // *end_ptr is written only when a word exists; otherwise the caller's value stays.
  const char* end = curr + 1;
  while (*end != '\0' && !ascii_isspace(*end)) ++end;
  *end_ptr = end;
  return curr;
}

char* ScanForFirstWord(char* the_string, char** end_ptr) {
  CHECK(end_ptr != NULL) << ": precondition violated";
  // A local const pointer receives the end, since a char** does not convert to const char**. It is
  // copied out only on success, which keeps the contract of the const overload.
  const char* end = nullptr;
  const char* word = ScanForFirstWord(static_cast<const char*>(the_string), &end);
  if (word != nullptr) *end_ptr = const_cast<char*>(end);
  return const_cast<char*>(word);
}

const char* AdvanceIdentifier(const char* str) {
  if (str == nullptr) return nullptr;
  if (!ascii_isalpha(*str) && *str != '_') return nullptr;
  ++str;
  while (ascii_isalnum(*str) || *str == '_') ++str;
  return str;
}

bool IsIdentifier(const char* str) {
  // Null means that no identifier starts here, which covers a null or empty string. Otherwise the
  // whole text qualifies only if the identifier runs up to the NUL: "a1" passes and "a-1" does
  // not.
  const char* end = AdvanceIdentifier(str);
  return end != nullptr && *end == '\0';
}

bool FindTagValuePair(const char* arg_str, char tag_value_separator,
                      char attribute_separator, char string_terminal, char** tag,
                      int* tag_len, char** value, int* value_len) {
  if (arg_str == nullptr) return false;
  // Where the tag starts: after the first attribute separator, unless the
  // text ends before any.
  const char* tag_start = arg_str;
  for (const char* p = arg_str; *p != '\0' && *p != string_terminal; ++p) {
    if (*p == attribute_separator) {
      tag_start = p + 1;
      break;
    }
  }
  const char* sep = tag_start;
  while (*sep != '\0' && *sep != tag_value_separator && *sep != string_terminal) ++sep;
  // Without a tag/value separator the call fails before any output is written. On success the
  // outputs point into 'arg_str' and are bounded by their lengths, not by a NUL: "&a=1&b=2" gives
  // tag "a" and value "1", each of length 1.
  if (*sep == '\0' || *sep != tag_value_separator) return false;
  const char* value_start = sep + 1;
  const char* value_end = value_start;
  while (*value_end != '\0' && *value_end != attribute_separator &&
         *value_end != string_terminal) {
    ++value_end;
  }
  *tag = const_cast<char*>(tag_start);
  *tag_len = static_cast<int>(sep - tag_start);
  *value = const_cast<char*>(value_start);
  *value_len = static_cast<int>(value_end - value_start);
  return true;
}

void UniformInsertString(std::string* s, int interval, const char* separator) {
  const size_t separator_len = strlen(separator);
  if (interval < 1 || s->empty() || separator_len == 0) return;
  const size_t step = static_cast<size_t>(interval);
  if (s->size() <= step) return;
  std::string tmp;
  // (size - 1) / step is the number of separators. Seven characters at interval 3 need 2, as in
  // "123,456,7", and six need 1, since none follows the last group.
  tmp.reserve(s->size() + (s->size() - 1) / step * separator_len);
  for (size_t i = 0; i < s->size(); i += step) {
    if (i > 0) tmp.append(separator, separator_len);
    tmp.append(*s, i, step);
  }
  s->swap(tmp);
}

void InsertString(std::string* s, const std::vector<uint32_t>& indices,
                  char const* separator) {
  const size_t separator_len = strlen(separator);
  if (indices.empty() || separator_len == 0) return;
  const uint32_t s_len = static_cast<uint32_t>(s->size());
  std::string tmp;
  tmp.reserve(s->size() + indices.size() * separator_len);
  uint32_t last_pos = 0;
  for (uint32_t pos : indices) {
    // Positions refer to the original text, so the pieces between them are copied in order.
    // "abcdef" with positions 2 and 4 and "-" gives "ab-cd-ef". Equal positions insert the
    // separator twice, and a position equal to the length puts it at the end.
    CHECK(pos >= last_pos);
    CHECK(pos <= s_len);
    tmp.append(*s, last_pos, pos - last_pos);
    tmp.append(separator, separator_len);
    last_pos = pos;
  }
  tmp.append(*s, last_pos, s_len - last_pos);
  s->swap(tmp);
}

bool GetlineFromStdioFile(FILE* file, std::string* str, char delim) {
  str->clear();
  while (true) {
    // Kept as an int so that EOF stays distinct from the byte 0xFF. For the same reason 'delim' is
    // compared as an unsigned char, the form in which getc returns bytes.
    int c = getc(file);
    // *str keeps what was read before the end, so a last line without 'delim' arrives together
    // with false. Callers need to look at *str before dropping it.
    if (c == EOF) return false;
    if (c == static_cast<unsigned char>(delim)) return true;
    str->push_back(static_cast<char>(c));
  }
}

// ---------------------------------------------------------------------------

namespace {

void PutTwoDigits(int i, char* p) {
  DCHECK(i >= 0);
  DCHECK(i < 100);
  p[0] = static_cast<char>('0' + i / 10);
  p[1] = static_cast<char>('0' + i % 10);
}

}  // namespace

char* FastTimeToBuffer(time_t s, char* buffer) {
  if (s == 0) time(&s);
  struct tm tm;
  // A year beyond four digits would not fit the fixed form.
  if (gmtime_r(&s, &tm) == nullptr || tm.tm_year < -1900 || tm.tm_year > 9999 - 1900) {
    memcpy(buffer, "Invalid:", 8);
    // Fits the 30-byte buffer: 8 characters, at most 20 for a 64-bit number with its sign, and a
    // NUL.
    FastInt64ToBufferLeft(static_cast<int64_t>(s), buffer + 8);
    return buffer;
  }
  static const char kWeekDays[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char kMonths[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const int year = tm.tm_year + 1900;
  char* p = buffer;
  memcpy(p, kWeekDays[tm.tm_wday], 3);
  p[3] = ',';
  p[4] = ' ';
  PutTwoDigits(tm.tm_mday, p + 5);
  p[7] = ' ';
  memcpy(p + 8, kMonths[tm.tm_mon], 3);
  p[11] = ' ';
  // The year is written as two pairs, 2024 as 20 and 24. The range check above keeps both within
  // the 0 to 99 that PutTwoDigits accepts.
  PutTwoDigits(year / 100, p + 12);
  PutTwoDigits(year % 100, p + 14);
  p[16] = ' ';
  PutTwoDigits(tm.tm_hour, p + 17);
  p[19] = ':';
  PutTwoDigits(tm.tm_min, p + 20);
  p[22] = ':';
  PutTwoDigits(tm.tm_sec, p + 23);
  memcpy(p + 25, " GMT", 5);  // with the NUL
  return buffer;
}
