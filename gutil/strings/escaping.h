// Copyright (c) the Orvex developers.
//
// Escaping and encodings of byte strings: C escapes (a lenient unescaper
// that reports each problem and goes on, and a strict one that stops at the
// first), backslash escapes over a set of bytes, CSV quoting,
// quoted-printable and Q decoding, file-name and shell escaping, line-end
// normalisation, and Base64, Base32 and hexadecimal encodings.
//
// Hexadecimal digits are written in lower case and read in either case.
// Buffer forms report a destination that is too small by their result.

#ifndef ORVEX_GUTIL_STRINGS_ESCAPING_H
#define ORVEX_GUTIL_STRINGS_ESCAPING_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "gutil/strings/stringpiece.h"

namespace strings {

// A set of byte values: bit c % 64 of word c / 64 stands for byte c.
class CharSet {
 public:
  CharSet() : bits_() {}
  // The bytes of 'characters'.
  explicit CharSet(StringPiece characters) : bits_() {
    for (char c : characters) Add(static_cast<unsigned char>(c));
  }

  void Add(unsigned char c) { bits_[Word(c)] |= BitMask(c); }
  bool Test(unsigned char c) const { return (bits_[Word(c)] & BitMask(c)) != 0; }

  static int Word(unsigned char c) { return c >> 6; }
  static uint64_t BitMask(unsigned char c) { return uint64_t{1} << (c & 63); }

 private:
  uint64_t bits_[4];
};

// ---------------------------------------------------------------------------
// C escapes.
//
// "\n", "\r", "\t", "\"", "\'" and "\\" for those bytes; every other
// non-printable byte as "\ooo" (octal) or "\xhh" (hex forms). In the hex
// forms a hexadecimal digit right after a "\x" escape is escaped too, so it
// cannot be read as part of it. The Utf8Safe forms pass bytes 0x80 to 0xFF
// unchanged. Buffer forms write a NUL and return the length without it, or
// -1 when the text and its NUL do not fit.

int CEscapeString(const char* src, int src_len, char* dest, int dest_len);
int CHexEscapeString(const char* src, int src_len, char* dest, int dest_len);
int Utf8SafeCEscapeString(const char* src, int src_len, char* dest, int dest_len);
int Utf8SafeCHexEscapeString(const char* src, int src_len, char* dest, int dest_len);
int CEscapeInternal(const char* src, int src_len, char* dest, int dest_len, bool use_hex,
                    bool utf8_safe);

std::string CEscape(StringPiece src);
std::string CHexEscape(StringPiece src);
std::string Utf8SafeCEscape(StringPiece src);
std::string Utf8SafeCHexEscape(StringPiece src);

// Lenient unescaping of the NUL-terminated 'source' into 'dest' (which may
// be 'source' itself: the output is never longer). Each problem becomes an
// entry of 'errors', or an ERROR log line when 'errors' is null, and
// decoding goes on; a backslash at the very end stops it. Writes a NUL and
// returns the bytes decoded before it. "\u" and "\U" escapes are written in
// UTF-8.
int UnescapeCEscapeSequences(const char* source, char* dest);
int UnescapeCEscapeSequences(const char* source, char* dest, std::vector<std::string>* errors);
int UnescapeCEscapeString(const std::string& src, std::string* dest);
int UnescapeCEscapeString(const std::string& src, std::string* dest,
                          std::vector<std::string>* errors);
std::string UnescapeCEscapeString(const std::string& src);

// Strict unescaping of all of 'src' (NUL bytes included): false at the
// first problem, with its message in *error when 'error' is not null.
// 'dest' must hold src.size() bytes and may alias the source. No NUL is
// written. The NullTerminated forms copy escapes whose value is zero through
// unchanged, so the result holds no NUL byte.
bool CUnescape(StringPiece src, char* dest, int* dest_len, std::string* error);
bool CUnescape(StringPiece src, std::string* dest, std::string* error);
bool CUnescapeForNullTerminatedString(StringPiece src, char* dest, int* dest_len,
                                      std::string* error);
bool CUnescapeForNullTerminatedString(StringPiece src, std::string* dest, std::string* error);
bool CUnescapeInternal(StringPiece src, bool leave_nulls_escaped, std::string* dest,
                       std::string* error);

// ---------------------------------------------------------------------------
// Other escapes.

// Appends 'src' to *dest with a backslash before every byte of 'to_escape'.
void BackslashEscape(StringPiece src, const CharSet& to_escape, std::string* dest);
// Appends 'src' to *dest without the backslash before bytes of
// 'to_unescape'; other backslash pairs stay, a lone final backslash goes.
void BackslashUnescape(StringPiece src, const CharSet& to_unescape, std::string* dest);

// Copies 'src' with every '"' doubled (no enclosing quotes) and a NUL:
// the length without the NUL, or -1 when it does not fit.
int EscapeStrForCSV(const char* src, char* dest, int dest_len);

// Quoted-printable and Q-encoding ("_" is a space) decoding; stop when
// 'dest' is full. The number of bytes written; no NUL.
int QuotedPrintableUnescape(const char* src, int src_len, char* dest, int dest_len);
int QEncodingUnescape(const char* src, int src_len, char* dest, int dest_len);

// File names: letters, digits, "-", "_" and "." stay, "/" becomes "~", every
// other byte "%" and two hexadecimal digits. Both append to *dst.
void EscapeFileName(StringPiece src, std::string* dst);
void UnescapeFileName(StringPiece src, std::string* dst);

// The characters a POSIX shell word may hold unquoted.
extern const char kDontNeedShellEscapeChars[];

// 'src' as one word for a POSIX shell.
std::string ShellEscape(StringPiece src);

// "\r\n" and a lone "\r" become "\n"; with 'auto_end_last_line' a non-empty
// text gets a final "\n" when it lacks one. In place, in one pass.
void CleanStringLineEndings(std::string* str, bool auto_end_last_line);
// Appends the normalised 'src' to *dst.
void CleanStringLineEndings(const std::string& src, std::string* dst,
                            bool auto_end_last_line);

// The value 0 to 15 of a hexadecimal digit; anything else ends the process.
int hex_digit_to_int(char c);

// ---------------------------------------------------------------------------
// Base64 (RFC 4648 sections 4 and 5).
//
// Encoders return the characters written (no NUL), or 0 when the input is
// empty or 'dest' is too small. Decoders skip white space, accept missing
// padding but not wrong padding, end at a NUL, and return the bytes decoded
// or -1; with a null 'dest' they only count.

int CalculateBase64EscapedLen(int input_len, bool do_padding);
int CalculateBase64EscapedLen(int input_len);

int Base64EscapeInternal(const unsigned char* src, int szsrc, char* dest, int szdest,
                         const char* base64, bool do_padding);
int Base64Escape(const unsigned char* src, int szsrc, char* dest, int szdest);
int WebSafeBase64Escape(const unsigned char* src, int szsrc, char* dest, int szdest,
                        bool do_padding);

// String forms replace *dest.
void Base64EscapeInternal(const unsigned char* src, int szsrc, std::string* dest,
                          bool do_padding, const char* base64_chars);
void Base64Escape(const unsigned char* src, int szsrc, std::string* dest, bool do_padding);
void WebSafeBase64Escape(const unsigned char* src, int szsrc, std::string* dest,
                         bool do_padding);
void Base64Escape(const std::string& src, std::string* dest);             // padded
void WebSafeBase64Escape(const std::string& src, std::string* dest);      // not padded
void WebSafeBase64EscapeWithPadding(const std::string& src, std::string* dest);

int Base64UnescapeInternal(const char* src, int szsrc, char* dest, int szdest,
                           const signed char* unbase64);
int Base64Unescape(const char* src, int szsrc, char* dest, int szdest);
int WebSafeBase64Unescape(const char* src, int szsrc, char* dest, int szdest);
// Replace *dest; false with *dest empty on bad input.
bool Base64Unescape(const char* src, int szsrc, std::string* dest);
bool WebSafeBase64Unescape(const char* src, int szsrc, std::string* dest);

// ---------------------------------------------------------------------------
// Base32 and Base32-hex (RFC 4648 sections 6 and 7), always padded.

size_t CalculateBase32EscapedLen(size_t input_len);
int Base32Escape(const unsigned char* src, size_t szsrc, char* dest, size_t szdest);
bool Base32Escape(const std::string& src, std::string* dest);
int Base32HexEscape(const unsigned char* src, size_t szsrc, char* dest, size_t szdest);
bool Base32HexEscape(const std::string& src, std::string* dest);

// "A" to "Z", "2" to "7" and "=".
bool ValidBase32Byte(char c);
// Decodes the standard alphabet in either case; missing padding counts as
// "=". The bytes written, or -1.
int Base32Unescape(const char* src, int slen, char* dest, int szdest);
bool Base32Unescape(const char* src, int slen, std::string* dest);

void GeneralFiveBytesToEightBase32Digits(const unsigned char* in_bytes, char* out,
                                         const char* alphabet);
void FiveBytesToEightBase32Digits(const unsigned char* in_bytes, char* out);
// "=" counts as 0; other non-digits give unspecified bits.
void EightBase32DigitsToFiveBytes(const char* in, unsigned char* bytes_out);
void EightBase32DigitsToTenHexDigits(const char* in, char* out);
void TenHexDigitsToEightBase32Digits(const char* in, char* out);

// ---------------------------------------------------------------------------
// Hexadecimal and binary digit strings. The a2b_hex forms do not validate:
// a byte that is no hexadecimal digit counts as 0.

void b2a_hex(const unsigned char* from, char* to, int num);
void b2a_hex(const unsigned char* from, std::string* to, int num);
std::string b2a_hex(const char* from, int num);
std::string b2a_hex(StringPiece b);

void a2b_hex(const char* from, unsigned char* to, int num);
void a2b_hex(const char* from, char* to, int num);
void a2b_hex(const char* from, std::string* to, int num);
// Half as many bytes as 'a' has characters; a last odd digit is ignored.
std::string a2b_hex(const std::string& a);

// Eight "0"/"1" characters per byte.
std::string b2a_bin(const std::string& b, bool byte_order_msb);
// One byte per started group of eight characters; any character but "0"
// sets its bit; a NUL ends the characters.
std::string a2b_bin(const std::string& b, bool byte_order_msb);

// Two hexadecimal digits for each of the first 'bytes_to_read' bytes (all
// of them when the count is negative or too large).
void ByteStringToAscii(const std::string& bytes, int bytes_to_read, std::string* text);
// Hexadecimal digits of either case to bytes, validated.
bool ByteStringFromAscii(const std::string& hex_string, std::string* binary_string);

}  // namespace strings

#endif
