// Copyright (c) the Orvex developers.

#include "exprs/string-ops.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <iterator>
#include <new>

#include <boost/regex.hpp>

#include "runtime/string-search.h"

namespace orvex {
namespace string_ops {

// Implements the byte-level work of the SQL string functions, with no notion of rows or NULL.
// Byte-for-byte transforms write to a buffer the caller has sized to the input, slices return
// views into the input, and builders fill a std::string. Builders of computed length go through
// SizeResult before they write raw bytes, and report false when the result is too long or cannot
// be allocated. Inputs may have a null pointer with length 0, so the memory calls are guarded.
void Lower(const StringValue& s, char* out) {
  for (int i = 0; i < s.len; ++i) out[i] = ToLower(s.ptr[i]);
}

void Upper(const StringValue& s, char* out) {
  for (int i = 0; i < s.len; ++i) out[i] = ToUpper(s.ptr[i]);
}

// Only whitespace starts a new word, so "o'neil-SMITH" becomes "O'neil-smith".
void InitCap(const StringValue& s, char* out) {
  bool word_start = true;
  for (int i = 0; i < s.len; ++i) {
    const char c = s.ptr[i];
    if (IsSpace(c)) {
      out[i] = c;
      word_start = true;
    } else {
      out[i] = word_start ? ToUpper(c) : ToLower(c);
      word_start = false;
    }
  }
}

// Reads from the far end while writing forward, so 'out' must not overlap the input.
void Reverse(const StringValue& s, char* out) {
  for (int i = 0; i < s.len; ++i) out[i] = s.ptr[s.len - 1 - i];
}

void Translate(const StringValue& s, const StringValue& from, const StringValue& to,
               std::string* out) {
  // Per byte value: -1 keep, -2 drop, else the replacement byte. Filled
  // backwards so that the first occurrence in 'from' wins.
  int map[256];
  std::fill(map, map + 256, -1);
  for (int k = from.len - 1; k >= 0; --k) {
    // The unsigned cast keeps bytes from 0x80 up from becoming negative indexes. With from "abca"
    // and to "xy", a maps to x, b to y and c is dropped, so "cab" becomes "xy".
    map[static_cast<unsigned char>(from.ptr[k])] =
        k < to.len ? static_cast<unsigned char>(to.ptr[k]) : -2;
  }
  // The output never exceeds the input, so one sizing up front is enough and the tail is cut off
  // at the end.
  out->resize(s.len);
  int n = 0;
  for (int i = 0; i < s.len; ++i) {
    const int m = map[static_cast<unsigned char>(s.ptr[i])];
    if (m == -1) {
      (*out)[n++] = s.ptr[i];
    } else if (m >= 0) {
      (*out)[n++] = static_cast<char>(m);
    }
  }
  out->resize(n);
}

// Strips spaces only; tabs and newlines stay.
StringValue Ltrim(const StringValue& s) {
  int begin = 0;
  while (begin < s.len && s.ptr[begin] == ' ') ++begin;
  return StringValue(s.ptr + begin, s.len - begin);
}

StringValue Rtrim(const StringValue& s) {
  int end = s.len;
  while (end > 0 && s.ptr[end - 1] == ' ') --end;
  return StringValue(s.ptr, end);
}

StringValue Trim(const StringValue& s) { return Rtrim(Ltrim(s)); }

int32_t Ascii(const StringValue& s) {
  // The signed cast fixes the result whatever the platform's char is: byte 0xC3 gives -61.
  return s.len == 0 ? 0 : static_cast<int32_t>(static_cast<signed char>(s.ptr[0]));
}

int32_t Instr(const StringValue& s, const StringValue& sub) {
  StringSearch search(&sub);
  // Adding 1 turns a zero-based offset into a position and a miss of -1 into 0.
  return search.Search(&s) + 1;
}

int32_t LocatePos(const StringValue& sub, const StringValue& s, int64_t pos) {
  // This bound also makes the narrowing casts below lossless.
  if (pos <= 0 || pos > s.len) return 0;
  StringSearch search(&sub);
  const StringValue rest = s.Substring(static_cast<int>(pos - 1));
  const int found = search.Search(&rest);
  // 'found' counts from pos - 1, so for "ba" in "ababa" from 3 the rest is "aba", found is 1 and
  // the result is 4.
  return found < 0 ? 0 : static_cast<int32_t>(pos + found);
}

StringValue Substring(const StringValue& s, int64_t pos, bool has_len, int64_t len) {
  // 64-bit arithmetic: a 32-bit position of INT_MIN counted from the end,
  // or a 64-bit one, cannot wrap here.
  if (pos < 0) pos += s.len + 1;
  if (pos <= 0 || pos > s.len) return StringValue();
  // For "hello" and -2, pos has become 4 and n is 5 - 4 + 1 = 2, giving "lo".
  int64_t n = s.len - pos + 1;
  if (has_len) n = std::min(n, len);
  // A zero or negative length ends up here and gives an empty string.
  if (n <= 0) return StringValue();
  return StringValue(s.ptr + pos - 1, static_cast<int>(n));
}

StringValue Left(const StringValue& s, int64_t n) {
  if (n <= 0) return StringValue();
  return StringValue(s.ptr, static_cast<int>(std::min<int64_t>(n, s.len)));
}

StringValue Right(const StringValue& s, int64_t n) {
  if (n <= 0) return StringValue();
  // The minimum is taken in 64 bits before the cast, so a huge count cannot be cut to a wrong
  // small one.
  const int keep = static_cast<int>(std::min<int64_t>(n, s.len));
  return StringValue(s.ptr + s.len - keep, keep);
}

namespace {

// Sizes 'out' to 'len' bytes; false when that is more than a string can be
// or than the allocator grants.
bool SizeResult(int64_t len, std::string* out) {
  if (len > kMaxStringLength) return false;
  try {
    out->resize(static_cast<size_t>(len));
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
  return true;
}

// Writes 'n' bytes of 'pad' repeated from its start.
void FillCyclic(const StringValue& pad, int64_t n, char* out) {
  int64_t done = 0;
  while (done < n) {
    const int64_t chunk = std::min<int64_t>(pad.len, n - done);
    memcpy(out + done, pad.ptr, chunk);
    done += chunk;
  }
}

}  // namespace

bool Space(int64_t n, std::string* out) {
  if (n <= 0) {
    out->clear();
    return true;
  }
  if (!SizeResult(n, out)) return false;
  memset(&(*out)[0], ' ', n);
  return true;
}

bool Repeat(const StringValue& s, int64_t n, std::string* out) {
  if (s.len <= 0 || n <= 0) {
    out->clear();
    return true;
  }
  // Tested by division: the product of a 64-bit count and a length can
  // overflow even 64 bits.
  if (n > kMaxStringLength / s.len) return false;
  if (!SizeResult(n * s.len, out)) return false;
  char* dst = &(*out)[0];
  for (int64_t i = 0; i < n; ++i) memcpy(dst + i * s.len, s.ptr, s.len);
  return true;
}

namespace {

// Leaves 'out' untouched when no padding is added; *result then points into 's'.
bool Pad(const StringValue& s, int64_t len, const StringValue& pad, bool left, std::string* out,
         StringValue* result) {
  if (len < 0 || len > kMaxStringLength) return false;
  // Truncation keeps the leading bytes for both sides: "hello" to 3 gives "hel" from Lpad as well.
  if (len <= s.len) {
    *result = StringValue(s.ptr, static_cast<int>(len));
    return true;
  }
  if (pad.len <= 0) {
    *result = s;
    return true;
  }
  if (!SizeResult(len, out)) return false;
  char* dst = &(*out)[0];
  // Positive here, since the shorter lengths have returned. Padding "hi" to 5 with "?!" on the
  // left gives "?!?hi".
  const int64_t fill = len - s.len;
  if (left) {
    FillCyclic(pad, fill, dst);
    if (s.len > 0) memcpy(dst + fill, s.ptr, s.len);
  } else {
    if (s.len > 0) memcpy(dst, s.ptr, s.len);
    FillCyclic(pad, fill, dst + s.len);
  }
  *result = StringValue(*out);
  return true;
}

}  // namespace

bool Lpad(const StringValue& s, int64_t len, const StringValue& pad, std::string* out,
          StringValue* result) {
  return Pad(s, len, pad, true, out, result);
}

bool Rpad(const StringValue& s, int64_t len, const StringValue& pad, std::string* out,
          StringValue* result) {
  return Pad(s, len, pad, false, out, result);
}

bool Concat(const StringValue* parts, int n, const StringValue* sep, std::string* out) {
  int64_t total = 0;
  for (int i = 0; i < n; ++i) total += parts[i].len;
  // Empty parts still get their separators: "a", "" and "b" with "-" take 2 + 2 = 4 bytes, "a--b".
  if (sep != nullptr && n > 1) total += static_cast<int64_t>(n - 1) * sep->len;
  if (!SizeResult(total, out)) return false;
  // With an empty result no copy below runs, so the null pointer is never used.
  char* dst = out->empty() ? nullptr : &(*out)[0];
  for (int i = 0; i < n; ++i) {
    if (i > 0 && sep != nullptr && sep->len > 0) {
      memcpy(dst, sep->ptr, sep->len);
      dst += sep->len;
    }
    if (parts[i].len > 0) {
      memcpy(dst, parts[i].ptr, parts[i].len);
      dst += parts[i].len;
    }
  }
  return true;
}

int32_t FindInSet(const StringValue& str, const StringValue& list) {
  // An item cannot contain the delimiter, so such a string matches nothing.
  if (memchr(str.ptr == nullptr ? "" : str.ptr, ',', str.len) != nullptr) return 0;
  int32_t index = 1;
  int start = 0;
  // The body runs before the test so that an empty list still counts as one empty item, which an
  // empty string matches at index 1.
  do {
    int end = start;
    while (end < list.len && list.ptr[end] != ',') ++end;
    const int token_len = end - start;
    if (token_len == str.len && (token_len == 0 || memcmp(list.ptr + start, str.ptr, token_len) == 0)) {
      return index;
    }
    start = end + 1;
    ++index;
  } while (start < list.len);
  return 0;
}

namespace {

// Appends to a string and stops the replacement once the result would grow
// past its limit: regex_replace has no way to stop otherwise.
struct ResultTooLong {};

// Output iterator for regex_replace in which assignment does the work and dereference and
// increment only return the iterator. It holds a pointer, so copies made by the algorithm append
// to the same string.
class CappedAppender {
 public:
  using iterator_category = std::output_iterator_tag;
  using value_type = void;
  using difference_type = std::ptrdiff_t;
  using pointer = void;
  using reference = void;

  CappedAppender(std::string* out, int64_t max_len) : out_(out), max_len_(max_len) {}
  CappedAppender& operator=(char c) {
    // Tested before appending, so a result of exactly max_len_ bytes is still allowed.
    if (static_cast<int64_t>(out_->size()) >= max_len_) throw ResultTooLong();
    out_->push_back(c);
    return *this;
  }
  CappedAppender& operator*() { return *this; }
  CappedAppender& operator++() { return *this; }
  CappedAppender& operator++(int) { return *this; }

 private:
  std::string* out_;
  int64_t max_len_;
};

}  // namespace

bool RegexpReplace(const boost::regex& re, const StringValue& s, const std::string& replacement,
                   std::string* out, int64_t max_len) {
  out->clear();
  const char* begin = s.ptr == nullptr ? "" : s.ptr;
  try {
    boost::regex_replace(CappedAppender(out, max_len), begin, begin + s.len, re, replacement);
  } catch (const ResultTooLong&) {
    out->clear();
    return false;
  } catch (const std::exception&) {
    // Boost gives up on patterns whose matching would take too long or
    // recurse too deep; that row gets NULL.
    out->clear();
    return false;
  }
  return true;
}

bool RegexpExtract(const boost::regex& re, const StringValue& s, int32_t index,
                   std::string* out) {
  out->clear();
  const char* begin = s.ptr == nullptr ? "" : s.ptr;
  boost::cmatch matches;
  try {
    // match_posix asks for the leftmost-longest match. Finding none is a success with an empty
    // result, not a failure.
    if (!boost::regex_search(begin, begin + s.len, matches, re, boost::match_posix)) return true;
  } catch (const std::exception&) {
    return false;
  }
  // -2 and -1 are Boost's suffix and prefix; anything else outside the
  // groups is a null sub-match, empty like a group that did not take part.
  if (index < -2 || index >= static_cast<int32_t>(matches.size())) return true;
  // Index 0 is the whole match. The sub-match points into the input, so its bytes are copied to
  // 'out' before returning.
  const boost::csub_match& sub = matches[index];
  if (sub.matched) out->assign(sub.first, sub.second);
  return true;
}

}  // namespace string_ops
}  // namespace orvex
