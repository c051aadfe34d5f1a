// Copyright (c) the Orvex developers.
//
// Well-formed UTF-8 for peers that take text as Unicode strings: STRING
// values are bytes (byte-wise functions cut characters, text files hold
// whatever bytes they hold), and a client library that decodes its text
// strictly rejects the whole message for one bad byte. The replacement is
// the one a Java server's string conversion makes and that Python's
// bytes.decode('utf-8', 'replace') makes: every maximal subpart of an
// ill-formed sequence (the longest start of a well-formed sequence, or one
// byte when no well-formed sequence starts there) becomes one U+FFFD.
//
// Well-formed means the sequences of the Unicode standard: no overlong
// forms, no encoded surrogates (U+D800 to U+DFFF), nothing above U+10FFFF.

#ifndef ORVEX_UTIL_UTF8_TEXT_H
#define ORVEX_UTIL_UTF8_TEXT_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace orvex {

// The bytes of U+FFFD.
constexpr char kUtf8Replacement[] = "\xEF\xBF\xBD";

// The length of the longest well-formed prefix of [data, data + len).
size_t Utf8ValidPrefix(const char* data, size_t len);

// Whether [data, data + len) is well-formed UTF-8. ASCII runs are checked
// eight bytes at a time here, so that the usual value costs no call.
inline bool IsValidUtf8(const char* data, size_t len) {
  constexpr uint64_t kHighBits = 0x8080808080808080ULL;
  uint64_t word;
  if (len >= 8) {
    // Whole words, then the last eight bytes (overlapping the last word).
    for (size_t i = 0; i + 8 <= len; i += 8) {
      memcpy(&word, data + i, 8);
      if ((word & kHighBits) != 0) return Utf8ValidPrefix(data + i, len - i) == len - i;
    }
    memcpy(&word, data + len - 8, 8);
  } else {
    word = 0;
    if (len > 0) memcpy(&word, data, len);
  }
  return (word & kHighBits) == 0 || Utf8ValidPrefix(data, len) == len;
}

// Appends [data, data + len) to 'out' with each maximal ill-formed subpart
// replaced by U+FFFD.
void AppendUtf8Replacing(const char* data, size_t len, std::string* out);

}  // namespace orvex

#endif
