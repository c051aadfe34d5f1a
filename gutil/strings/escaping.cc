// Copyright (c) the Orvex developers.

#include "gutil/strings/escaping.h"

#include <climits>
#include <cstring>
#include <limits>

#include <glog/logging.h>

#include "gutil/gscoped-ptr.h"
#include "gutil/strings/util.h"
#include "gutil/utf/rune.h"

using std::numeric_limits;

namespace strings {

namespace {

// Converts byte strings to and from text forms, among them C escapes, quoted-printable, file
// names, shell words, Base64, Base32 and hexadecimal digits, and unifies line endings. Closely
// related variants share one core function that takes flags, an alphabet or a lookup table, and
// the public functions mostly choose those arguments. Many of the string forms first size their
// destination to an upper bound, run the buffer form on it and then cut it to the length returned.
// Numeric results report failure as -1 in the decoders and C escapers, but as 0 in the Base64 and
// Base32 encoders. The tables shared between functions are constant, so calls on separate buffers
// do not affect each other.
const char kHexDigits[] = "0123456789abcdef";

inline bool IsOctalDigit(char c) { return c >= '0' && c <= '7'; }

// Hexadecimal value of a byte, 0 for a byte that is no hexadecimal digit:
// the unchecked decoders rely on that.
struct HexValues {
  // The initialiser value() zeroes the whole table and the loops then fill in the three digit
  // ranges, so "7" gives 7 and both "f" and "F" give 15. The table has 256 entries, one for each
  // possible byte.
  constexpr HexValues() : value() {
    for (int c = '0'; c <= '9'; ++c) value[c] = static_cast<uint8_t>(c - '0');
    for (int c = 'a'; c <= 'f'; ++c) value[c] = static_cast<uint8_t>(c - 'a' + 10);
    for (int c = 'A'; c <= 'F'; ++c) value[c] = static_cast<uint8_t>(c - 'A' + 10);
  }
  uint8_t value[256];
};
constexpr HexValues kHexValues;

// The cast matters where char is signed: without it the byte 0xFF would index the table at -1.
inline int HexValue(char c) { return kHexValues.value[static_cast<unsigned char>(c)]; }

// Reports one problem of the lenient unescaper.
void ReportError(std::vector<std::string>* errors, const std::string& message) {
  // With a list the messages are collected in the order found. Without one they go to the log, so
  // a problem is never silent.
  if (errors != nullptr) {
    errors->push_back(message);
  } else {
    LOG(ERROR) << message;
  }
}

void SetError(std::string* error, const std::string& message) {
  // A null pointer means that the caller does not want the text. Otherwise the message replaces
  // what the string held.
  if (error != nullptr) *error = message;
}

// File-name characters; constant-initialised, so usable from any static
// initialiser.
constexpr Charmap kFileNameChars(
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.");

}  // namespace

// ---------------------------------------------------------------------------
// C escapes.

int CEscapeInternal(const char* src, int src_len, char* dest, int dest_len, bool use_hex,
                    bool utf8_safe) {
  // Characters written so far, not counting the final NUL. On failure the pieces already copied
  // stay in dest without a NUL.
  int used = 0;
  bool last_hex_escape = false;  // the previous output was "\xhh"
  for (int i = 0; i < src_len; ++i) {
    const unsigned char c = static_cast<unsigned char>(src[i]);
    // Four characters hold the longest piece, "\xhh" or "\ooo". The piece is copied by length and
    // needs no NUL of its own.
    char escape[4];
    // Two is the length of the named escapes below; the default case sets the other lengths.
    int escape_len = 2;
    bool is_hex_escape = false;
    escape[0] = '\\';
    switch (c) {
      case '\n': escape[1] = 'n'; break;
      case '\r': escape[1] = 'r'; break;
      case '\t': escape[1] = 't'; break;
      case '\"': escape[1] = '\"'; break;
      case '\'': escape[1] = '\''; break;
      case '\\': escape[1] = '\\'; break;
      default:
        // A numeric escape is used for unprintable bytes, and also for a hexadecimal digit
        // directly after a hexadecimal escape, since a reader of "\x" takes every digit that
        // follows. Byte 0x01 and then "A" thus give "\x01\x41"; as "\x01A" they would be read as
        // the single value 0x1A. With utf8_safe, bytes from 0x80 up are copied as they are.
        if ((!utf8_safe || c < 0x80) &&
            (!ascii_isprint(c) || (last_hex_escape && ascii_isxdigit(c)))) {
          escape_len = 4;
          if (use_hex) {
            escape[1] = 'x';
            escape[2] = kHexDigits[c >> 4];
            escape[3] = kHexDigits[c & 0xF];
            is_hex_escape = true;
          } else {
            // Three digits are written even for small values, so a digit that follows in the text
            // cannot be taken for part of the escape. The byte 0xFF gives 3, 7 and 7.
            escape[1] = static_cast<char>('0' + (c >> 6));
            escape[2] = static_cast<char>('0' + ((c >> 3) & 7));
            escape[3] = static_cast<char>('0' + (c & 7));
          }
        } else {
          escape[0] = static_cast<char>(c);
          escape_len = 1;
        }
    }
    // Room for this piece and, in the end, the NUL.
    if (dest_len - used <= escape_len) return -1;
    memcpy(dest + used, escape, escape_len);
    used += escape_len;
    // Set from this piece alone, so one plain character in between ends the special treatment of
    // digits.
    last_hex_escape = is_hex_escape;
  }
  // The check in the loop leaves a byte free after each piece, so this one matters only when
  // nothing was copied: empty input with no room even for the NUL.
  if (dest_len - used < 1) return -1;
  dest[used] = '\0';
  return used;
}

int CEscapeString(const char* src, int src_len, char* dest, int dest_len) {
  return CEscapeInternal(src, src_len, dest, dest_len, false, false);
}

int CHexEscapeString(const char* src, int src_len, char* dest, int dest_len) {
  return CEscapeInternal(src, src_len, dest, dest_len, true, false);
}

int Utf8SafeCEscapeString(const char* src, int src_len, char* dest, int dest_len) {
  return CEscapeInternal(src, src_len, dest, dest_len, false, true);
}

int Utf8SafeCHexEscapeString(const char* src, int src_len, char* dest, int dest_len) {
  return CEscapeInternal(src, src_len, dest, dest_len, true, true);
}

namespace {

std::string CEscapeToString(StringPiece src, bool use_hex, bool utf8_safe) {
  // Four bytes per input byte are always enough; the int size limits the
  // input to what a StringPiece can hold anyway.
  const long long wanted = 4LL * src.size() + 1;
  // The size is computed as long long because four times a large length would overflow an int. For
  // 3 input bytes it is 13, that is 3 * 4 characters and the NUL.
  const int dest_length = wanted > INT_MAX ? INT_MAX : static_cast<int>(wanted);
  gscoped_array<char> dest(new char[dest_length]);
  const int len =
      CEscapeInternal(src.data(), src.size(), dest.get(), dest_length, use_hex, utf8_safe);
  // A negative length could only mean that the buffer was too small, which the size above rules
  // out unless it was cut to INT_MAX.
  CHECK_GE(len, 0);
  return std::string(dest.get(), len);
}

}  // namespace

std::string CEscape(StringPiece src) { return CEscapeToString(src, false, false); }
std::string CHexEscape(StringPiece src) { return CEscapeToString(src, true, false); }
std::string Utf8SafeCEscape(StringPiece src) { return CEscapeToString(src, false, true); }
std::string Utf8SafeCHexEscape(StringPiece src) { return CEscapeToString(src, true, true); }

int UnescapeCEscapeSequences(const char* source, char* dest) {
  return UnescapeCEscapeSequences(source, dest, nullptr);
}

namespace {

// The byte a one-character escape such as "\n" stands for, or -1.
int SimpleEscape(char c) {
  // Octal digits, "x", "u" and NUL give -1 too, so callers handle those after this test. The
  // values returned for known escapes are positive and cannot be confused with -1.
  switch (c) {
    case '\'': case '\"': case '?': case '\\': return c;
    case 'a': return '\a';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    case 'v': return '\v';
    default: return -1;
  }
}

// The readers below start with p at the escape's first character and leave
// it at its last. 'has_next' tells whether a byte follows p; for
// NUL-terminated text it is always true, since a NUL is no digit.

// Up to three octal digits.
template <typename HasNext>
unsigned int ReadOctal(const char*& p, HasNext has_next) {
  // The caller has already checked that p stands at an octal digit. Three digits reach at most
  // 0777 = 511, so the caller must still compare the result with 0xFF. From "1234" this takes 1, 2
  // and 3, giving 83, and leaves "4" as text.
  unsigned int ch = *p - '0';
  // has_next() comes before p[1] because text given by length may end right after p.
  for (int i = 0; i < 2 && has_next() && IsOctalDigit(p[1]); ++i) ch = ch * 8 + (*++p - '0');
  return ch;
}

// Every hexadecimal digit after the "x". Unsigned arithmetic keeps the low
// bits right whatever the length; *too_large remembers an overflow of 0xFF.
template <typename HasNext>
unsigned int ReadHex(const char*& p, HasNext has_next, bool* too_large) {
  unsigned int ch = 0;
  *too_large = false;
  // No limit on the number of digits: as in C, the escape runs to the first character that is no
  // hexadecimal digit.
  while (has_next() && ascii_isxdigit(p[1])) {
    ch = (ch << 4) + hex_digit_to_int(*++p);
    // The flag has to be set inside the loop and never cleared there. With nine digits such as
    // "100000041" the leading 1 is shifted out and the final value is 0x41, which would look small
    // enough afterwards.
    if (ch > 0xFF) *too_large = true;
  }
  return ch;
}

// The digits after a "u" (four) or "U" (eight) into *rune. A digit that
// would take the value above Runemax is consumed and ends the escape with
// the value before it. Returns the problem, or "" for none.
template <typename HasNext>
std::string ReadRune(const char*& p, HasNext has_next, Rune* rune) {
  // Stays at the "u" or "U", so that the messages can quote the escape as far as it was read.
  const char* const start = p;
  const int wanted = *p == 'u' ? 4 : 8;
  *rune = 0;
  for (int digits = 0; digits < wanted; ++digits) {
    // *rune keeps the value of the digits read so far. The lenient decoder writes that value; the
    // strict one gives up.
    if (!has_next() || !ascii_isxdigit(p[1])) {
      return "\\" + std::string(1, *start) + " must be followed by " + std::to_string(wanted) +
             " hex digits: \\" + std::string(start, p + 1 - start);
    }
    // *rune is at most Runemax here, so the shift cannot overflow.
    const Rune next = (*rune << 4) + hex_digit_to_int(*++p);
    // For "U00110000" the value is 0x11000 before the last digit and 0x110000 with it. The larger
    // value is not stored, and p already stands on the digit that caused it.
    if (next > Runemax) {
      return "Value of \\" + std::string(start, p + 1 - start) +
             " exceeds Unicode limit (0x10FFFF)";
    }
    *rune = next;
  }
  return std::string();
}

}  // namespace

int UnescapeCEscapeSequences(const char* source, char* dest,
                             std::vector<std::string>* errors) {
  // The source must end in a NUL, and dest needs room for its length plus one. dest may be the
  // same buffer as source, because an escape is never shorter than the bytes it decodes to, so d
  // does not overtake p. Problems are reported and decoding goes on.
  char* d = dest;
  const char* p = source;
  // The digit readers may look at p[1] without a length check here, since the terminating NUL
  // stops them.
  auto always = []() { return true; };

  // Decoding in place: nothing to move until the first backslash.
  while (p == d && *p != '\0' && *p != '\\') {
    // Both pointers move together, so p == d stays true in place. With separate buffers the loop
    // does not run and the main loop copies from the start.
    ++p;
    ++d;
  }

  while (*p != '\0') {
    if (*p != '\\') {
      *d++ = *p++;
      continue;
    }
    // Kept for the messages, which print the backslash themselves and then the text from here on.
    const char* start = ++p;  // the escape character
    const int simple = SimpleEscape(*p);
    if (simple >= 0) {
      *d++ = static_cast<char>(simple);
    } else if (*p == '\0') {
      // The break is needed: p stands on the terminating NUL, and the increment at the end of the
      // loop would step past it.
      ReportError(errors, "String cannot end with \\");
      break;
    } else if (IsOctalDigit(*p)) {
      const unsigned int ch = ReadOctal(p, always);
      // The value is reported but still stored with its low eight bits: "\777" is 511 = 0x1FF and
      // writes 0xFF.
      if (ch > 0xFF) {
        ReportError(errors,
                    "Value of \\" + std::string(start, p + 1 - start) + " exceeds 8 bits");
      }
      *d++ = static_cast<char>(ch);
    } else if (*p == 'x' || *p == 'X') {
      // Nothing is written in this case. The increment below moves past the "x" to the NUL, which
      // ends the loop.
      if (p[1] == '\0') {
        ReportError(errors, "String cannot end with \\x");
      } else if (!ascii_isxdigit(p[1])) {
        // Both characters quoted exist, since p[1] is not the NUL. Only the "x" is consumed; the
        // character after it is then copied as ordinary text.
        ReportError(errors,
                    "\\x cannot be followed by a non-hex digit: \\" + std::string(p, 2));
      } else {
        bool too_large;
        const unsigned int ch = ReadHex(p, always, &too_large);
        if (too_large) {
          ReportError(errors,
                      "Value of \\" + std::string(start, p + 1 - start) + " exceeds 8 bits");
        }
        *d++ = static_cast<char>(ch);
      }
    } else if (*p == 'u' || *p == 'U') {
      Rune rune;
      const std::string problem = ReadRune(p, always, &rune);
      if (!problem.empty()) ReportError(errors, problem);
      // The rune is written as UTF-8 and d moves on by its length. A value that takes four bytes
      // needs at least five digits after "\U", so there is room when decoding in place.
      d += runetochar(d, &rune);
    } else {
      // Both characters of an unknown escape are dropped.
      ReportError(errors, std::string("Unknown escape sequence: \\") + *p);
    }
    // The branches above leave p on the last character of the escape, so one step reaches the next
    // piece of text.
    ++p;
  }
  *d = '\0';
  return static_cast<int>(d - dest);
}

int UnescapeCEscapeString(const std::string& src, std::string* dest) {
  return UnescapeCEscapeString(src, dest, nullptr);
}

int UnescapeCEscapeString(const std::string& src, std::string* dest,
                          std::vector<std::string>* errors) {
  CHECK(dest);
  // One byte more than the source, because the decoder also writes a NUL; the second resize takes
  // it off again.
  dest->resize(src.size() + 1);
  // c_str() makes the text end at its first NUL, so what follows an embedded NUL is not decoded.
  const int len = UnescapeCEscapeSequences(src.c_str(), &(*dest)[0], errors);
  dest->resize(len);
  return len;
}

std::string UnescapeCEscapeString(const std::string& src) {
  gscoped_array<char> unescaped(new char[src.size() + 1]);
  // With a null error list problems are logged, and what could be decoded is returned.
  const int len = UnescapeCEscapeSequences(src.c_str(), unescaped.get(), nullptr);
  return std::string(unescaped.get(), len);
}

namespace {

bool CUnescapeToBuffer(StringPiece source, bool leave_nulls_escaped, char* dest,
                       int* dest_len, std::string* error) {
  // The strict decoder works on a length, so NUL bytes in the source are plain data, and it stops
  // at the first problem. On failure *dest_len is untouched and dest may hold part of the result.
  // No NUL is written, so the length is the only mark of the end. dest may be the start of the
  // source itself.
  char* d = dest;
  const char* p = source.data();
  const char* end = p + source.size();
  // Whether another byte follows the one at p; written without a pointer
  // before the start of the text, which an empty source would need.
  auto has_next = [&p, end]() { return end - p > 1; };

  while (p == d && p < end && *p != '\\') {
    ++p;
    ++d;
  }

  while (p < end) {
    if (*p != '\\') {
      *d++ = *p++;
      continue;
    }
    // Steps over the backslash and makes sure that there is a character after it before the tests
    // below read it.
    if (++p >= end) {
      SetError(error, "String cannot end with \\");
      return false;
    }
    const char* start = p;  // the escape character
    // The value of an octal, hexadecimal or rune escape.
    unsigned int value;
    bool is_rune = false;
    const int simple = SimpleEscape(*p);
    // Named escapes never stand for zero, so they can skip the check for zero values further down.
    if (simple >= 0) {
      *d++ = static_cast<char>(simple);
      ++p;
      continue;
    } else if (IsOctalDigit(*p)) {
      value = ReadOctal(p, has_next);
      // Here a value over one byte is an error, where the lenient decoder would keep its low eight
      // bits.
      if (value > 0xFF) {
        SetError(error, "Value of \\" + std::string(start, p + 1 - start) + " exceeds 0xff");
        return false;
      }
    } else if (*p == 'x' || *p == 'X') {
      // Tested first, because p[1] may be read only if the text goes on.
      if (!has_next()) {
        SetError(error, "String cannot end with \\x");
        return false;
      }
      if (!ascii_isxdigit(p[1])) {
        SetError(error, "\\x cannot be followed by a non-hex digit");
        return false;
      }
      bool too_large;
      value = ReadHex(p, has_next, &too_large);
      if (too_large) {
        SetError(error, "Value of \\" + std::string(start, p + 1 - start) + " exceeds 0xff");
        return false;
      }
    } else if (*p == 'u' || *p == 'U') {
      Rune rune;
      const std::string problem = ReadRune(p, has_next, &rune);
      // Unlike in the lenient decoder, a rune that is cut short or too large is not written at
      // all.
      if (!problem.empty()) {
        SetError(error, problem);
        return false;
      }
      value = static_cast<unsigned int>(rune);
      is_rune = true;
    } else {
      SetError(error, std::string("Unknown escape sequence: \\") + *p);
      return false;
    }

    // This applies to octal, hexadecimal and rune escapes alike, since all three arrive here as a
    // value. NUL bytes that stand unescaped in the source do not pass through here.
    if (leave_nulls_escaped && value == 0) {
      // Copied through: the backslash and the escape's characters. Forward
      // byte copies are safe in place, since d never passes the read
      // position.
      *d++ = '\\';
      for (const char* q = start; q <= p; ++q) *d++ = *q;
    } else if (is_rune) {
      const Rune rune = static_cast<Rune>(value);
      d += runetochar(d, &rune);
    } else {
      *d++ = static_cast<char>(value);
    }
    // As in the lenient decoder, p is still on the last character of the escape.
    ++p;
  }
  *dest_len = static_cast<int>(d - dest);
  return true;
}

}  // namespace

bool CUnescape(StringPiece src, char* dest, int* dest_len, std::string* error) {
  return CUnescapeToBuffer(src, false, dest, dest_len, error);
}

bool CUnescapeForNullTerminatedString(StringPiece src, char* dest, int* dest_len,
                                      std::string* error) {
  return CUnescapeToBuffer(src, true, dest, dest_len, error);
}

bool CUnescapeInternal(StringPiece src, bool leave_nulls_escaped, std::string* dest,
                       std::string* error) {
  // Same size first: when 'src' views *dest itself this keeps its bytes.
  dest->resize(src.size());
  int len = 0;
  // On failure *dest keeps the length of the source and may be partly overwritten, so callers must
  // go by the return value before using it.
  if (!CUnescapeToBuffer(src, leave_nulls_escaped, string_as_array(dest), &len, error)) {
    return false;
  }
  dest->resize(len);
  return true;
}

bool CUnescape(StringPiece src, std::string* dest, std::string* error) {
  return CUnescapeInternal(src, false, dest, error);
}

bool CUnescapeForNullTerminatedString(StringPiece src, std::string* dest, std::string* error) {
  return CUnescapeInternal(src, true, dest, error);
}

// ---------------------------------------------------------------------------
// Other escapes.

void BackslashEscape(StringPiece src, const CharSet& to_escape, std::string* dest) {
  // Enough for text that needs no escape; each backslash added can make the string grow beyond it.
  dest->reserve(dest->size() + src.size());
  // For BackslashUnescape with the same set to restore the text, the set must contain the
  // backslash itself. Otherwise a backslash already in the text is copied bare and may be mistaken
  // for an escape.
  const char* p = src.data();
  const char* end = p + src.size();
  while (p < end) {
    // Copy the run of bytes that need no escape in one go.
    const char* run = p;
    while (p < end && !to_escape.Test(static_cast<unsigned char>(*p))) ++p;
    STLAppendToString(dest, run, p - run);
    // The run may have ended because the text did, and then there is no byte left to escape.
    if (p == end) break;
    dest->push_back('\\');
    dest->push_back(*p++);
  }
}

void BackslashUnescape(StringPiece src, const CharSet& to_unescape, std::string* dest) {
  dest->reserve(dest->size() + src.size());
  const char* p = src.data();
  const char* end = p + src.size();
  while (p < end) {
    if (*p != '\\') {
      dest->push_back(*p++);
      continue;
    }
    if (p + 1 == end) break;  // a lone final backslash is dropped
    const char c = p[1];
    // The backslash goes only if the byte after it is in the set. With the set ",", "\," becomes
    // "," and "\;" stays "\;".
    if (!to_unescape.Test(static_cast<unsigned char>(c))) dest->push_back('\\');
    dest->push_back(c);
    // Both bytes are consumed together, so the second backslash of "\\" does not start another
    // escape.
    p += 2;
  }
}

int EscapeStrForCSV(const char* src, char* dest, int dest_len) {
  int used = 0;
  for (; *src != '\0'; ++src) {
    // A quote is written twice, as CSV wants it inside a quoted field. The quotes around the field
    // are not added here; that is left to the caller.
    const int needed = *src == '\"' ? 2 : 1;
    // Room for this piece and, in the end, the NUL.
    if (dest_len - used <= needed) return -1;
    dest[used++] = *src;
    if (needed == 2) dest[used++] = '\"';
  }
  if (dest_len - used < 1) return -1;
  dest[used] = '\0';
  return used;
}

namespace {

int QDecode(const char* src, int src_len, char* dest, int dest_len, bool q_encoding) {
  // Stops at the given length, at a NUL or when dest is full, whichever comes first. The result is
  // a byte count without a NUL, and a full destination is not reported as an error.
  const char* p = src;
  const char* end = src + src_len;
  char* d = dest;
  char* const d_end = dest + dest_len;
  while (p < end && *p != '\0' && d < d_end) {
    if (*p != '=') {
      *d++ = (q_encoding && *p == '_') ? ' ' : *p;
      ++p;
      continue;
    }
    // p[1] and p[2] exist when p + 2 < end.
    if (!q_encoding && p + 1 < end && p[1] == '\n') {
      p += 2;  // soft line break
    } else if (p + 2 < end && ascii_isxdigit(p[1]) && ascii_isxdigit(p[2])) {
      *d++ = static_cast<char>(HexValue(p[1]) * 16 + HexValue(p[2]));
      // Both digits were checked above, so HexValue gets no invalid input here; "=3D" gives 3 * 16
      // + 13 = 61, which is "=".
      p += 3;
    } else if (p + 2 < end && p[1] == '\r' && p[2] == '\n') {
      // A soft break with "\r\n" is removed in both encodings.
      p += 3;
    } else {
      // Only the "=" is skipped and the characters after it are read again as text, so "=zz" gives
      // "zz".
      ++p;  // a stray "=" is dropped
    }
  }
  return static_cast<int>(d - dest);
}

}  // namespace

int QuotedPrintableUnescape(const char* src, int src_len, char* dest, int dest_len) {
  return QDecode(src, src_len, dest, dest_len, false);
}

int QEncodingUnescape(const char* src, int src_len, char* dest, int dest_len) {
  return QDecode(src, src_len, dest, dest_len, true);
}

void EscapeFileName(StringPiece src, std::string* dst) {
  dst->reserve(dst->size() + src.size());
  for (char c : src) {
    // Unsigned, so that u >> 4 stays between 0 and 15 for bytes above 0x7F as well.
    const unsigned char u = static_cast<unsigned char>(c);
    if (kFileNameChars.contains(u)) {
      dst->push_back(c);
    } else if (c == '/') {
      // This can be undone only because "~" itself is not among kFileNameChars and is therefore
      // written as "%7e".
      dst->push_back('~');
    } else {
      // The array has no terminating NUL, which is why its length is passed to append. A space,
      // 0x20, gives "%20".
      const char escape[3] = {'%', kHexDigits[u >> 4], kHexDigits[u & 0xF]};
      dst->append(escape, 3);
    }
  }
}

void UnescapeFileName(StringPiece src, std::string* dst) {
  dst->reserve(dst->size() + src.size());
  const int n = src.size();
  for (int i = 0; i < n;) {
    const char c = src.data()[i];
    if (c == '~') {
      dst->push_back('/');
      ++i;
    } else if (c == '%' && i + 2 < n) {
      // The two characters are not checked, and one that is no hexadecimal digit counts as 0:
      // "%4g" gives 0x40.
      dst->push_back(
          static_cast<char>(HexValue(src.data()[i + 1]) * 16 + HexValue(src.data()[i + 2])));
      i += 3;
    } else {
      // Also reached by a "%" with fewer than two characters after it, which is copied unchanged.
      dst->push_back(c);
      ++i;
    }
  }
}

// A word made up of these characters alone is passed on without quotes; a single other byte makes
// the whole word quoted.
const char kDontNeedShellEscapeChars[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.=/:,@";

std::string ShellEscape(StringPiece src) {
  // Empty text is excluded here so that it reaches the next branch and becomes a pair of single
  // quotes. Returned bare, it would vanish from the command line.
  if (!src.empty() && src.find_first_not_of(kDontNeedShellEscapeChars) == StringPiece::npos) {
    return src.ToString();
  }
  std::string result;
  // Between single quotes the shell takes every byte literally, but a single quote cannot be
  // written there. Text that contains one needs the double-quoted form below.
  if (src.find('\'') == StringPiece::npos) {
    result.reserve(src.size() + 2);
    result.push_back('\'');
    src.AppendToString(&result);
    result.push_back('\'');
    return result;
  }
  // Inside double quotes only these four keep a meaning of their own.
  result.reserve(src.size() + 2);
  result.push_back('\"');
  for (char c : src) {
    // For example, the text it's $5 becomes "it's \$5" with the double quotes included.
    if (c == '\"' || c == '$' || c == '\\' || c == '`') result.push_back('\\');
    result.push_back(c);
  }
  result.push_back('\"');
  return result;
}

void CleanStringLineEndings(std::string* str, bool auto_end_last_line) {
  const size_t len = str->size();
  // The string is rewritten in place. Output does not overtake input, because each line break of
  // one or two bytes becomes one byte and other bytes are copied one for one.
  char* p = string_as_array(str);
  size_t output_pos = 0;
  // A "\r" has been read but its newline is not written yet. Waiting for the next byte makes
  // "\r\n" give one newline and not two.
  bool r_seen = false;

  for (size_t input_pos = 0; input_pos < len;) {
    // Eight bytes are taken at once only when no "\r" is pending, since the pending newline has to
    // be written before them.
    if (!r_seen && input_pos + 8 < len) {
      uint64_t v;
      // memcpy reads the word at any position, where a cast pointer would require alignment.
      memcpy(&v, p + input_pos, sizeof(v));
      // Whether any of the eight bytes is below 0x0E, the only ones that can
      // be "\r" or "\n".
      const uint64_t kOnes = 0x0101010101010101ULL;
      const uint64_t kHighBits = 0x8080808080808080ULL;
      // Subtracting 0x0E sets the high bit of a byte below it, and ~v leaves out bytes that had
      // the bit already. "\r" gives 0x0D - 0x0E = 0xFF and is found; "a" gives 0x61 - 0x0E = 0x53
      // and is not. Other low bytes such as a tab are found too, which only sends the next byte
      // down the slow path.
      if (((v - kOnes * 0x0E) & ~v & kHighBits) == 0) {
        // The two ranges can overlap, since after a single removed "\r" they are one byte apart;
        // that calls for memmove.
        if (output_pos != input_pos) memmove(p + output_pos, p + input_pos, sizeof(v));
        input_pos += 8;
        output_pos += 8;
        continue;
      }
    }
    const char in = p[input_pos];
    if (in == '\r') {
      // In "\r\r" the first is a line break of its own. Its newline is written now, and the second
      // one becomes the pending one.
      if (r_seen) p[output_pos++] = '\n';
      r_seen = true;
    } else if (in == '\n') {
      // Writes a single newline whether or not a "\r" was pending, and this is what joins "\r\n".
      p[output_pos++] = '\n';
      r_seen = false;
    } else {
      if (r_seen) {
        p[output_pos++] = '\n';
        r_seen = false;
      }
      p[output_pos++] = in;
    }
    ++input_pos;
  }
  // A pending "\r" at the end still owes its newline, whatever the flag says. Empty text has no
  // last line to end and stays empty.
  if (r_seen ||
      (auto_end_last_line && output_pos > 0 && (*str)[output_pos - 1] != '\n')) {
    // The string may grow here, when no byte was removed and a newline is added. That can move its
    // storage, so the newline is stored through *str and not through p.
    str->resize(output_pos + 1);
    (*str)[output_pos] = '\n';
  } else if (output_pos < len) {
    str->resize(output_pos);
  }
}

void CleanStringLineEndings(const std::string& src, std::string* dst,
                            bool auto_end_last_line) {
  // An empty destination can be filled and cleaned directly. Otherwise a copy is cleaned first, so
  // that line breaks already in dst stay as they are and a "\r" at its end is not joined with the
  // new text.
  if (dst->empty()) {
    dst->append(src);
    CleanStringLineEndings(dst, auto_end_last_line);
  } else {
    std::string tmp = src;
    CleanStringLineEndings(&tmp, auto_end_last_line);
    dst->append(tmp);
  }
}

int hex_digit_to_int(char c) {
  // A character that is no digit ends the program. Code that wants to count such a byte as 0 uses
  // HexValue directly.
  CHECK(ascii_isxdigit(c));
  return HexValue(c);
}

// ---------------------------------------------------------------------------
// Base64.

namespace {

// The position of a character is its six-bit value. The array is constexpr because the decoding
// table is computed from it at compile time.
constexpr char kBase64Chars[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Differs from the alphabet above only at positions 62 and 63, where "-" and "_" replace "+" and
// "/".
constexpr char kWebSafeBase64Chars[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
const char kPad64 = '=';

struct Base64DecodeTable {
  constexpr explicit Base64DecodeTable(const char* alphabet) : value() {
    // -1 marks every byte outside the alphabet, including white space, "=" and NUL, so the decoder
    // has to tell those apart after the lookup.
    for (int i = 0; i < 256; ++i) value[i] = -1;
    for (int i = 0; i < 64; ++i) value[static_cast<unsigned char>(alphabet[i])] =
        static_cast<signed char>(i);
  }
  // Signed, so that one sign test on the combined values shows whether any of them was invalid.
  signed char value[256];
};
constexpr Base64DecodeTable kUnBase64(kBase64Chars);
constexpr Base64DecodeTable kUnWebSafeBase64(kWebSafeBase64Chars);

}  // namespace

int CalculateBase64EscapedLen(int input_len, bool do_padding) {
  // Computed wide: near INT_MAX the result does not fit, which the check
  // below catches.
  long long len = 4LL * (input_len / 3);
  if (input_len % 3 == 1) {
    // One leftover byte has 8 bits and needs two characters, and two leftover bytes need three.
    // For 4 bytes the length is 4 + 4 = 8 with padding and 4 + 2 = 6 without.
    len += do_padding ? 4 : 2;
  } else if (input_len % 3 == 2) {
    len += do_padding ? 4 : 3;
  }
  // DCHECK is active only in debug builds, so the caller must keep the input small enough for the
  // result to fit an int.
  DCHECK(len >= input_len && len <= INT_MAX);
  return static_cast<int>(len);
}

int CalculateBase64EscapedLen(int input_len) { return CalculateBase64EscapedLen(input_len, true); }

int Base64EscapeInternal(const unsigned char* src, int szsrc, char* dest, int szdest,
                         const char* base64, bool do_padding) {
  // 0 stands both for empty input and, below, for a destination that is too small. No NUL is
  // written. After a failure, groups already encoded remain in dest.
  if (szsrc <= 0) return 0;
  char* cur_dest = dest;
  const unsigned char* cur_src = src;
  const unsigned char* const limit_src = src + szsrc;
  int room = szdest;

  while (limit_src - cur_src >= 3) {
    if (room < 4) return 0;
    // Three bytes form 24 bits that are cut into four indexes of six. "foo" is 0x666F6F, which
    // gives 25, 38, 61 and 47, or "Zm9v".
    const uint32_t in = (uint32_t{cur_src[0]} << 16) | (uint32_t{cur_src[1]} << 8) | cur_src[2];
    cur_dest[0] = base64[in >> 18];
    cur_dest[1] = base64[(in >> 12) & 0x3F];
    cur_dest[2] = base64[(in >> 6) & 0x3F];
    cur_dest[3] = base64[in & 0x3F];
    cur_dest += 4;
    room -= 4;
    cur_src += 3;
  }
  // At most two bytes are left; with none the default case writes nothing.
  switch (limit_src - cur_src) {
    case 1: {
      if (room < (do_padding ? 4 : 2)) return 0;
      // The missing bytes count as zero bits. "f" is 0x66 and gives the indexes 25 and 32, so "Zg"
      // before the padding.
      const uint32_t in = uint32_t{cur_src[0]} << 16;
      cur_dest[0] = base64[in >> 18];
      cur_dest[1] = base64[(in >> 12) & 0x3F];
      cur_dest += 2;
      if (do_padding) {
        cur_dest[0] = kPad64;
        cur_dest[1] = kPad64;
        cur_dest += 2;
      }
      break;
    }
    case 2: {
      if (room < (do_padding ? 4 : 3)) return 0;
      // The 16 bits fill two characters and four bits of the third, whose low two bits are zero:
      // "fo" ends in index 60, "8".
      const uint32_t in = (uint32_t{cur_src[0]} << 16) | (uint32_t{cur_src[1]} << 8);
      cur_dest[0] = base64[in >> 18];
      cur_dest[1] = base64[(in >> 12) & 0x3F];
      cur_dest[2] = base64[(in >> 6) & 0x3F];
      cur_dest += 3;
      if (do_padding) *cur_dest++ = kPad64;
      break;
    }
    default:
      break;
  }
  return static_cast<int>(cur_dest - dest);
}

int Base64Escape(const unsigned char* src, int szsrc, char* dest, int szdest) {
  return Base64EscapeInternal(src, szsrc, dest, szdest, kBase64Chars, true);
}

int WebSafeBase64Escape(const unsigned char* src, int szsrc, char* dest, int szdest,
                        bool do_padding) {
  return Base64EscapeInternal(src, szsrc, dest, szdest, kWebSafeBase64Chars, do_padding);
}

void Base64EscapeInternal(const unsigned char* src, int szsrc, std::string* dest,
                          bool do_padding, const char* base64_chars) {
  const int calc_escaped_size = CalculateBase64EscapedLen(szsrc, do_padding);
  // The old contents are replaced, and the size is exact rather than an upper bound, so nothing
  // has to be cut off afterwards.
  dest->resize(calc_escaped_size);
  const int escaped_len = Base64EscapeInternal(src, szsrc, string_as_array(dest),
                                               static_cast<int>(dest->size()), base64_chars,
                                               do_padding);
  // The encoder returns 0 when room is lacking, so this also catches a length calculation that no
  // longer agrees with it.
  CHECK_EQ(calc_escaped_size, escaped_len);
}

void Base64Escape(const unsigned char* src, int szsrc, std::string* dest, bool do_padding) {
  Base64EscapeInternal(src, szsrc, dest, do_padding, kBase64Chars);
}

void WebSafeBase64Escape(const unsigned char* src, int szsrc, std::string* dest,
                         bool do_padding) {
  Base64EscapeInternal(src, szsrc, dest, do_padding, kWebSafeBase64Chars);
}

void Base64Escape(const std::string& src, std::string* dest) {
  Base64Escape(reinterpret_cast<const unsigned char*>(src.data()), static_cast<int>(src.size()),
               dest, true);
}

void WebSafeBase64Escape(const std::string& src, std::string* dest) {
  // Leaves the padding out. The decoders accept that, since they treat padding as optional.
  WebSafeBase64Escape(reinterpret_cast<const unsigned char*>(src.data()),
                      static_cast<int>(src.size()), dest, false);
}

void WebSafeBase64EscapeWithPadding(const std::string& src, std::string* dest) {
  WebSafeBase64Escape(reinterpret_cast<const unsigned char*>(src.data()),
                      static_cast<int>(src.size()), dest, true);
}

int Base64UnescapeInternal(const char* src, int szsrc, char* dest, int szdest,
                           const signed char* unbase64) {
  // Full groups are decoded first, then a short last group, and then the padding is checked. With
  // a null dest nothing is stored and szdest is ignored, so the call only validates and counts.
  // After -1, dest may hold the groups decoded before the error.
  const char* p = src;
  // A negative size is treated as empty input.
  const char* const end = src + (szsrc > 0 ? szsrc : 0);
  int destidx = 0;
  int chars = 0;      // alphabet characters of the current group of four
  uint32_t bits = 0;  // their six-bit values

  while (p < end && *p != '\0') {
    // The fast path may start only between groups, since with characters pending in bits the next
    // four would not form a group.
    if (chars == 0) {
      // Four alphabet characters at a time: four lookups and one sign test
      // of all four values. A NUL looks up as -1 and ends the fast path.
      while (end - p >= 4) {
        const int a = unbase64[static_cast<unsigned char>(p[0])];
        const int b = unbase64[static_cast<unsigned char>(p[1])];
        const int c = unbase64[static_cast<unsigned char>(p[2])];
        const int d = unbase64[static_cast<unsigned char>(p[3])];
        // One -1 among the four makes the combined value negative. The group is then read one
        // character at a time by the code below, which can tell white space from padding and
        // errors.
        if ((a | b | c | d) < 0) break;
        if (dest != nullptr) {
          if (szdest - destidx < 3) return -1;
          const uint32_t v = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6) |
                             uint32_t(d);
          dest[destidx] = static_cast<char>(v >> 16);
          dest[destidx + 1] = static_cast<char>(v >> 8);
          dest[destidx + 2] = static_cast<char>(v);
        }
        destidx += 3;
        p += 4;
      }
      // The fast path may have used up the input, and *p must not be read at the end.
      if (p >= end || *p == '\0') break;
    }
    const unsigned char ch = static_cast<unsigned char>(*p);
    const int value = unbase64[ch];
    if (value >= 0) {
      // Six bits are added for each character, so white space between the characters of a group
      // does no harm.
      bits = (bits << 6) | static_cast<uint32_t>(value);
      if (++chars == 4) {
        if (dest != nullptr) {
          if (szdest - destidx < 3) return -1;
          dest[destidx] = static_cast<char>(bits >> 16);
          dest[destidx + 1] = static_cast<char>(bits >> 8);
          dest[destidx + 2] = static_cast<char>(bits);
        }
        destidx += 3;
        chars = 0;
        bits = 0;
      }
    } else if (ascii_isspace(static_cast<char>(ch))) {
      // skipped wherever it stands
    } else if (ch == kPad64) {
      // p stays on the first "=", so that the last loop counts it with the rest.
      break;
    } else {
      return -1;
    }
    ++p;
  }

  int expected_pads = 0;
  switch (chars) {
    case 0:
      break;
    case 1:
      return -1;  // six bits make no byte
    case 2:
      if (dest != nullptr) {
        if (szdest - destidx < 1) return -1;
        // Two characters carry 12 bits, of which the upper eight are the byte. "Zg" gives 0x660,
        // and shifting by 4 leaves 0x66, "f". The lower four bits are ignored.
        dest[destidx] = static_cast<char>(bits >> 4);
      }
      destidx += 1;
      expected_pads = 2;
      break;
    case 3:
      if (dest != nullptr) {
        if (szdest - destidx < 2) return -1;
        // Three characters carry 18 bits: two bytes and two ignored bits. "Zm8" gives 0x199BC,
        // from which the shifts take 0x66 and 0x6F, "fo".
        dest[destidx] = static_cast<char>(bits >> 10);
        dest[destidx + 1] = static_cast<char>(bits >> 2);
      }
      destidx += 2;
      expected_pads = 1;
      break;
  }

  // Only padding and white space may follow; padding is optional but, when
  // present, complete.
  int pads = 0;
  for (; p < end && *p != '\0'; ++p) {
    if (*p == kPad64) {
      ++pads;
    } else if (!ascii_isspace(*p)) {
      // Data after the padding is refused, so two encoded texts joined together, such as
      // "Zg==Zg==", do not decode.
      return -1;
    }
  }
  // After complete groups no padding is expected, so "Zm9v=" fails, as does "Zm8==" with one too
  // many.
  if (pads != 0 && pads != expected_pads) return -1;
  return destidx;
}

int Base64Unescape(const char* src, int szsrc, char* dest, int szdest) {
  return Base64UnescapeInternal(src, szsrc, dest, szdest, kUnBase64.value);
}

int WebSafeBase64Unescape(const char* src, int szsrc, char* dest, int szdest) {
  return Base64UnescapeInternal(src, szsrc, dest, szdest, kUnWebSafeBase64.value);
}

namespace {

// The string forms of the decoders: *dest is sized once to an upper bound
// of the decoded length, decoded into and cut; emptied on bad input.
template <typename Decode>
bool DecodeToString(int dest_len, std::string* dest, Decode decode) {
  // dest_len must not be below the decoded length. The decoders return -1 for a destination that
  // is too small as well, and that would be taken for bad input here.
  dest->resize(dest_len);
  const int len = decode(string_as_array(dest), dest_len);
  if (len < 0) {
    dest->clear();
    return false;
  }
  CHECK_LE(len, dest_len);
  dest->resize(len);
  return true;
}

bool Base64UnescapeToString(const char* src, int szsrc, std::string* dest,
                            const signed char* unbase64) {
  // Full groups give three bytes, and one byte for each leftover character is more than enough:
  // two characters make one byte, three make two. White space and padding only lower the real
  // length.
  return DecodeToString(3 * (szsrc / 4) + (szsrc % 4), dest, [=](char* out, int out_len) {
    return Base64UnescapeInternal(src, szsrc, out, out_len, unbase64);
  });
}

}  // namespace

bool Base64Unescape(const char* src, int szsrc, std::string* dest) {
  return Base64UnescapeToString(src, szsrc, dest, kUnBase64.value);
}

bool WebSafeBase64Unescape(const char* src, int szsrc, std::string* dest) {
  return Base64UnescapeToString(src, szsrc, dest, kUnWebSafeBase64.value);
}

// ---------------------------------------------------------------------------
// Base32.

namespace {

// The position is the five-bit value of the character. The decoding table is built from this
// alphabet only.
constexpr char kBase32Chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
const char kBase32HexChars[] = "0123456789ABCDEFGHIJKLMNOPQRSTUV";

// "=" decodes as 0; 0xFF marks every byte outside the alphabet.
struct Base32DecodeTable {
  constexpr Base32DecodeTable() : value() {
    for (int i = 0; i < 256; ++i) value[i] = 0xFF;
    for (int i = 0; i < 32; ++i) value[static_cast<unsigned char>(kBase32Chars[i])] =
        static_cast<uint8_t>(i);
    // With padding read as zero bits, a padded group can be decoded like a full one and then cut
    // to its valid bytes.
    value[static_cast<unsigned char>('=')] = 0;
  }
  uint8_t value[256];
};
constexpr Base32DecodeTable kUnBase32;

// Bytes given by a group whose first "=" stands at each position (8: none).
// Positions 1, 3 and 6 are no valid RFC 4648 ending: -1.
const int kBase32GroupBytes[9] = {0, -1, 1, -1, 2, 3, -1, 4, 5};

int Base32EscapeInternal(const unsigned char* src, size_t szsrc, char* dest, size_t szdest,
                         const char* alphabet) {
  // Characters that carry data for 0 to 4 leftover bytes, that is the bits divided by five and
  // rounded up: one byte has 8 bits and needs two. The rest of the group becomes "=".
  static const int kDigitsKept[5] = {0, 2, 4, 5, 7};
  if (szsrc == 0) return 0;
  char* cur_dest = dest;
  while (szsrc > 0) {
    // A short last group takes eight characters too because of its padding, so the check is the
    // same for every group.
    if (szdest < 8) return 0;
    if (szsrc >= 5) {
      GeneralFiveBytesToEightBase32Digits(src, cur_dest, alphabet);
      src += 5;
      szsrc -= 5;
    } else {
      // The copy padded with zeros prevents reading past the end of src and makes the unused bits
      // of the last digit zero. "f" gives "MY" and six "=".
      unsigned char last[5] = {0, 0, 0, 0, 0};
      memcpy(last, src, szsrc);
      char digits[8];
      GeneralFiveBytesToEightBase32Digits(last, digits, alphabet);
      const int kept = kDigitsKept[szsrc];
      memcpy(cur_dest, digits, kept);
      memset(cur_dest + kept, '=', 8 - kept);
      szsrc = 0;
    }
    cur_dest += 8;
    szdest -= 8;
  }
  return static_cast<int>(cur_dest - dest);
}

bool Base32EscapeToString(const std::string& src, std::string* dest, const char* alphabet) {
  const size_t max_escaped_size = CalculateBase32EscapedLen(src.size());
  // The extra byte keeps the string non-empty for empty input, because begin() is dereferenced
  // just below.
  dest->resize(max_escaped_size + 1, '\0');
  const size_t escaped_len =
      Base32EscapeInternal(reinterpret_cast<const unsigned char*>(src.data()), src.size(),
                           &*dest->begin(), dest->size(), alphabet);
  // The encoder returns 0 when it runs out of room, which fails this check. Otherwise both lengths
  // are equal.
  CHECK_LE(max_escaped_size, escaped_len);
  dest->resize(escaped_len);
  return true;
}

}  // namespace

size_t CalculateBase32EscapedLen(size_t input_len) {
  // Keeps the multiplication by eight below from wrapping around.
  CHECK_LE(input_len, numeric_limits<size_t>::max() / 8);
  // Rounds up to whole groups of five bytes: 5 bytes give 9 / 5 * 8 = 8 characters, and 6 bytes
  // give 10 / 5 * 8 = 16.
  return (input_len + 4) / 5 * 8;
}

int Base32Escape(const unsigned char* src, size_t szsrc, char* dest, size_t szdest) {
  return Base32EscapeInternal(src, szsrc, dest, szdest, kBase32Chars);
}

bool Base32Escape(const std::string& src, std::string* dest) {
  return Base32EscapeToString(src, dest, kBase32Chars);
}

int Base32HexEscape(const unsigned char* src, size_t szsrc, char* dest, size_t szdest) {
  return Base32EscapeInternal(src, szsrc, dest, szdest, kBase32HexChars);
}

bool Base32HexEscape(const std::string& src, std::string* dest) {
  return Base32EscapeToString(src, dest, kBase32HexChars);
}

bool ValidBase32Byte(char c) {
  // Accepts padding as well as digits, but no lower case; the decoder converts to upper case
  // before it asks.
  return (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7') || c == '=';
}

int Base32Unescape(const char* src, int slen, char* dest, int szdest) {
  int destidx = 0;
  for (int i = 0; i < slen; i += 8) {
    char group[8];
    // 8 means that the group has no padding. Only the first "=" is recorded, since its position
    // decides how many bytes count.
    int first_pad = 8;
    for (int j = 0; j < 8; ++j) {
      // Missing characters of a last, short group count as padding.
      const char c = i + j < slen ? ascii_toupper(src[i + j]) : '=';
      if (!ValidBase32Byte(c)) return -1;
      group[j] = c;
      if (c == '=' && first_pad == 8) first_pad = j;
    }
    // "MY======" has its first "=" at position 2 and gives one byte; "MZX=====" has it at 3, where
    // no whole number of bytes ends, and is refused.
    const int nbytes = kBase32GroupBytes[first_pad];
    if (nbytes < 0) return -1;
    unsigned char bytes[5];
    EightBase32DigitsToFiveBytes(group, bytes);
    for (int k = 0; k < nbytes; ++k) {
      // Room is checked for each byte, so a short last group needs only the space for its real
      // bytes.
      if (destidx >= szdest) return -1;
      dest[destidx++] = static_cast<char>(bytes[k]);
    }
  }
  return destidx;
}

bool Base32Unescape(const char* src, int slen, std::string* dest) {
  // Five bytes per complete group, at most four for a short last one.
  static const int kShortGroupBytes[8] = {0, 0, 1, 1, 2, 3, 3, 4};
  // Remainders of 1, 3 and 6 are no valid endings and make the decoder fail; their entries only
  // have to be large enough. A remainder of 7 gives four bytes.
  return DecodeToString(slen / 8 * 5 + kShortGroupBytes[slen % 8], dest,
                        [=](char* out, int out_len) {
                          return Base32Unescape(src, slen, out, out_len);
                        });
}

void GeneralFiveBytesToEightBase32Digits(const unsigned char* in_bytes, char* out,
                                         const char* alphabet) {
  uint64_t bits = 0;
  // The first byte ends up highest, so the five bytes form one 40-bit number.
  for (int i = 0; i < 5; ++i) bits = (bits << 8) | in_bytes[i];
  // Digits are taken from the low end, hence the loop from the last position to the first. "fooba"
  // ends in 0x61, whose low five bits are 1, so the last digit is "B".
  for (int i = 7; i >= 0; --i) {
    out[i] = alphabet[bits & 0x1F];
    bits >>= 5;
  }
}

void FiveBytesToEightBase32Digits(const unsigned char* in_bytes, char* out) {
  GeneralFiveBytesToEightBase32Digits(in_bytes, out, kBase32Chars);
}

void EightBase32DigitsToFiveBytes(const char* in, unsigned char* bytes_out) {
  uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) {
    // Nothing is validated here: the mask turns the 0xFF of an unknown byte into 31.
    // Base32Unescape checks its characters before it calls this.
    bits = (bits << 5) | (kUnBase32.value[static_cast<unsigned char>(in[i])] & 0x1F);
  }
  // The low byte is stored and shifted out each time, so the output is filled from the end.
  for (int i = 4; i >= 0; --i) {
    bytes_out[i] = static_cast<unsigned char>(bits);
    bits >>= 8;
  }
}

void EightBase32DigitsToTenHexDigits(const char* in, char* out) {
  unsigned char bytes[5];
  EightBase32DigitsToFiveBytes(in, bytes);
  // Writes exactly ten lower-case digits and no NUL.
  b2a_hex(bytes, out, 5);
}

void TenHexDigitsToEightBase32Digits(const char* in, char* out) {
  unsigned char bytes[5];
  // Reads exactly ten characters without checking them; one that is no digit counts as 0.
  a2b_hex(in, bytes, 5);
  FiveBytesToEightBase32Digits(bytes, out);
}

// ---------------------------------------------------------------------------
// Hexadecimal and binary digit strings.

void b2a_hex(const unsigned char* from, char* to, int num) {
  // num counts bytes, so 2 * num characters are written, without a NUL. The buffers must not
  // overlap, since the output runs ahead of the input.
  for (int i = 0; i < num; ++i) {
    to[2 * i] = kHexDigits[from[i] >> 4];
    to[2 * i + 1] = kHexDigits[from[i] & 0xF];
  }
}

void b2a_hex(const unsigned char* from, std::string* to, int num) {
  // The cast comes before the multiplication, so that doubling a large num does not overflow an
  // int.
  to->resize(2 * static_cast<size_t>(num));
  b2a_hex(from, string_as_array(to), num);
}

std::string b2a_hex(const char* from, int num) {
  std::string result;
  b2a_hex(reinterpret_cast<const unsigned char*>(from), &result, num);
  return result;
}

std::string b2a_hex(StringPiece b) { return b2a_hex(b.data(), b.size()); }

void a2b_hex(const char* from, unsigned char* to, int num) {
  // num counts the bytes produced, so 2 * num characters must be readable at from.
  for (int i = 0; i < num; ++i) {
    to[i] = static_cast<unsigned char>((HexValue(from[2 * i]) << 4) + HexValue(from[2 * i + 1]));
  }
}

void a2b_hex(const char* from, char* to, int num) {
  a2b_hex(from, reinterpret_cast<unsigned char*>(to), num);
}

void a2b_hex(const char* from, std::string* to, int num) {
  to->resize(num);
  a2b_hex(from, string_as_array(to), num);
}

std::string a2b_hex(const std::string& a) {
  std::string result;
  // The division drops an odd last digit: "123" has size 3 and gives the single byte 0x12.
  a2b_hex(a.data(), &result, static_cast<int>(a.size() / 2));
  return result;
}

std::string b2a_bin(const std::string& b, bool byte_order_msb) {
  std::string result;
  result.reserve(b.size() * 8);
  for (char c : b) {
    const unsigned char u = static_cast<unsigned char>(c);
    for (int bit = 0; bit < 8; ++bit) {
      // The flag decides which bit is written first. 0x01 becomes "00000001" with the highest bit
      // first and "10000000" otherwise.
      const int shift = byte_order_msb ? 7 - bit : bit;
      result.push_back(((u >> shift) & 1) ? '1' : '0');
    }
  }
  return result;
}

std::string a2b_bin(const std::string& b, bool byte_order_msb) {
  // The size is rounded up to whole bytes and the bytes start at zero, so bits that are not given
  // stay 0 in either order.
  std::string result((b.size() + 7) / 8, '\0');
  // A NUL ends the reading but does not shorten the result, whose size was fixed from the full
  // length.
  for (size_t i = 0; i < b.size() && b[i] != '\0'; ++i) {
    // Everything else counts as a one, not just the character "1".
    if (b[i] == '0') continue;
    const int bit = static_cast<int>(i % 8);
    const int shift = byte_order_msb ? 7 - bit : bit;
    // For "1011" with the highest bit first the shifts are 7, 5 and 4, which add up to 0xB0.
    result[i / 8] = static_cast<char>(static_cast<unsigned char>(result[i / 8]) | (1u << shift));
  }
  return result;
}

void ByteStringToAscii(const std::string& bytes, int bytes_to_read, std::string* text) {
  // A negative count compares as a huge unsigned one: the whole string.
  if (static_cast<size_t>(bytes_to_read) > bytes.size()) {
    bytes_to_read = static_cast<int>(bytes.size());
  }
  // After the clamp above this can fail only if the size of the string does not fit an int.
  CHECK_GE(bytes_to_read, 0);
  b2a_hex(reinterpret_cast<const unsigned char*>(bytes.data()), text, bytes_to_read);
}

bool ByteStringFromAscii(const std::string& hex_string, std::string* binary_string) {
  binary_string->clear();
  // Refused before decoding, so the result is empty in this case and hex_string[i + 1] exists in
  // the loop.
  if (hex_string.size() % 2 != 0) return false;
  for (size_t i = 0; i < hex_string.size(); i += 2) {
    // Bytes decoded before the bad pair stay in *binary_string, so its contents alone do not show
    // whether the call succeeded.
    if (!ascii_isxdigit(hex_string[i]) || !ascii_isxdigit(hex_string[i + 1])) return false;
    binary_string->push_back(
        static_cast<char>(HexValue(hex_string[i]) * 16 + HexValue(hex_string[i + 1])));
  }
  return true;
}

}  // namespace strings
