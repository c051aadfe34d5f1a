// Copyright (c) the Orvex developers.

#include "gutil/strings/escaping.h"

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace strings {
namespace {

// Checks the escaping functions with tables of inputs and expected results, with calls at the
// exact limits of buffer sizes, and with round trips over pseudo-random bytes. The tables spell
// out bytes rather than decoded text, and Bytes builds the values that hold a NUL, which a
// conversion from a plain literal would cut short. RandomBytes supplies arbitrary data where
// encoding and then decoding must give back the input. Generators are local and seeded with
// constants, so a failing run repeats with the same data and no test depends on another.
// Destinations often start with old text, which shows whether a function replaces or appends.
std::string Bytes(const char* s, size_t n) { return std::string(s, n); }

// One draw picks the length and one more draw fills each byte, so the data depends on the order of
// calls on the shared generator. The modulus is max_len + 1, which makes max_len itself possible:
// 40 gives lengths 0 to 40, including the empty string.
std::string RandomBytes(std::mt19937_64* rng, size_t max_len) {
  std::string s(static_cast<size_t>((*rng)() % (max_len + 1)), '\0');
  // The cast keeps the low eight bits of the draw, so NUL, control bytes and bytes above 0x7F all
  // occur.
  for (char& c : s) c = static_cast<char>((*rng)());
  return s;
}

// ---------------------------------------------------------------------------
// C escapes.

TEST(CEscapeTest, Escapes) {
  struct Case {
    // The input comes first, then the expected output of the four variants in the order in which
    // the loop below checks them.
    std::string src, octal, hex, utf8_octal, utf8_hex;
  };
  // The first two rows differ in whether a hexadecimal digit follows a hex escape. "A" after
  // "\x01" must itself become "\x41", because "\x01A" would read as one longer escape, while "G"
  // can stay plain. Octal escapes have a fixed three digits, so "1" after a NUL stays plain there
  // and gives "\0001". The two UTF-8 variants pass bytes from 0x80 up unchanged.
  const Case cases[] = {
      {"\x01" "A", "\\001A", "\\x01\\x41", "\\001A", "\\x01\\x41"},
      {"\x01" "G", "\\001G", "\\x01G", "\\001G", "\\x01G"},
      {"\xc3\xa9", "\\303\\251", "\\xc3\\xa9", "\xc3\xa9", "\xc3\xa9"},
      {"\n\r\t\"'\\", "\\n\\r\\t\\\"\\'\\\\", "\\n\\r\\t\\\"\\'\\\\", "\\n\\r\\t\\\"\\'\\\\",
       "\\n\\r\\t\\\"\\'\\\\"},
      {Bytes("\0" "1", 2), "\\0001", "\\x00\\x31", "\\0001", "\\x00\\x31"},
      {"\x7f~ ", "\\177~ ", "\\x7f~ ", "\\177~ ", "\\x7f~ "},
      {"", "", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.octal);
    EXPECT_EQ(c.octal, CEscape(c.src));
    EXPECT_EQ(c.hex, CHexEscape(c.src));
    EXPECT_EQ(c.utf8_octal, Utf8SafeCEscape(c.src));
    EXPECT_EQ(c.utf8_hex, Utf8SafeCHexEscape(c.src));
  }
}

TEST(CEscapeTest, BufferSize) {
  // The pieces are 1, 4 and 2 characters long in both the octal and the hexadecimal form, so the
  // same limits apply to both: 7 bytes fail and 8 bytes succeed.
  const char src[] = "a\x01\n";  // escapes to "a\001\n": 7 characters
  char dest[16];
  EXPECT_EQ(-1, CEscapeString(src, 3, dest, 7));  // no room for the NUL
  EXPECT_EQ(7, CEscapeString(src, 3, dest, 8));
  EXPECT_STREQ("a\\001\\n", dest);
  EXPECT_EQ(-1, CHexEscapeString(src, 3, dest, 7));
  EXPECT_EQ(7, CHexEscapeString(src, 3, dest, 8));
  // Empty input still writes a NUL, so one byte of room is enough and zero bytes is a failure.
  EXPECT_EQ(0, Utf8SafeCEscapeString(src, 0, dest, 1));
  EXPECT_EQ(-1, Utf8SafeCHexEscapeString(src, 0, dest, 0));
  // As an octal escape the byte 0xFF needs four characters and a NUL, one more than the 4 given.
  // With utf8_safe it is copied as it is, so 2 bytes suffice.
  EXPECT_EQ(-1, CEscapeInternal("\xff", 1, dest, 4, false, false));
  EXPECT_EQ(1, CEscapeInternal("\xff", 1, dest, 2, false, true));
}

TEST(CUnescapeTest, Lenient) {
  struct Case {
    std::string src;
    std::string decoded;
    // The expected messages in order; an empty list means that the text decodes without complaint.
    std::vector<std::string> errors;
  };
  // Problems do not stop the lenient decoder, so these rows give both the message and what is
  // still written. "\x100000041" has nine digits, the first of which is shifted out of 32 bits,
  // and its low byte 0x41 is "A". "\777" is 511, whose low byte is 0xFF. "\U00110000" passes the
  // limit at its last digit, so the value before it, 0x11000, is written.
  const Case cases[] = {
      {"\\101\\x42\\u00e9", "AB\xc3\xa9", {}},
      {"ab\\", "ab", {"String cannot end with \\"}},
      {"\\q", "", {"Unknown escape sequence: \\q"}},
      {"\\x100000041", "A", {"Value of \\x100000041 exceeds 8 bits"}},
      {"\\777", "\xff", {"Value of \\777 exceeds 8 bits"}},
      {"\\xg", "g", {"\\x cannot be followed by a non-hex digit: \\xg"}},
      {"a\\x", "a", {"String cannot end with \\x"}},
      {"\\u12z", "\x12z", {"\\u must be followed by 4 hex digits: \\u12"}},
      {"\\U0001F600", "\xf0\x9f\x98\x80", {}},
      {"\\U00110000", "\xf0\x91\x80\x80",
       {"Value of \\U00110000 exceeds Unicode limit (0x10FFFF)"}},
      // The offending digit is consumed, the rest is plain text.
      {"\\U1FFFFFFF", "\xf0\x9f\xbf\xbf" "FF",
       {"Value of \\U1FFFFF exceeds Unicode limit (0x10FFFF)"}},
      {"\\U12", "\x12", {"\\U must be followed by 8 hex digits: \\U12"}},
      {"\\a\\b\\f\\n\\r\\t\\v\\?\\'\\\"\\\\", "\a\b\f\n\r\t\v?'\"\\", {}},
      {"\\0", Bytes("\0", 1), {}},
      {"\\1234", "S4", {}},  // at most three octal digits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.src);
    std::vector<std::string> errors;
    // Decoded text is never longer than its source, so the source size plus one byte for the NUL
    // is enough.
    std::vector<char> dest(c.src.size() + 1);
    const int len = UnescapeCEscapeSequences(c.src.c_str(), dest.data(), &errors);
    // The returned length is used rather than the NUL, because decoded text can contain a NUL
    // itself, as in the "\0" row.
    EXPECT_EQ(c.decoded, std::string(dest.data(), len));
    EXPECT_EQ('\0', dest[len]);
    EXPECT_EQ(c.errors, errors);

    // In place gives the same.
    std::vector<char> in_place(c.src.begin(), c.src.end());
    in_place.push_back('\0');
    // The list is cleared so that it does not keep growing, but the messages of the in-place and
    // string runs are not compared again.
    errors.clear();
    EXPECT_EQ(len, UnescapeCEscapeSequences(in_place.data(), in_place.data(), &errors));
    EXPECT_EQ(c.decoded, std::string(in_place.data(), len));

    std::string out;
    // The string overload has to drop the terminating NUL from the size of the result, which
    // comparing the whole of out shows.
    EXPECT_EQ(len, UnescapeCEscapeString(c.src, &out, &errors));
    EXPECT_EQ(c.decoded, out);
  }
  EXPECT_EQ("\n", UnescapeCEscapeString(std::string("\\n")));
  // Without an error list each problem is logged, and decoding goes on.
  char logged[8];
  // The unknown escape is dropped with its backslash, so "a" and "b" remain and the length is 2.
  EXPECT_EQ(2, UnescapeCEscapeSequences("a\\qb", logged));
  EXPECT_STREQ("ab", logged);
}

TEST(CUnescapeTest, Strict) {
  struct Case {
    std::string src;
    bool ok;
    // Doubles as the expected message when ok is false; the check below chooses between dest and
    // error accordingly.
    std::string decoded;  // or the error
  };
  // The strict decoder takes a length, so a NUL in the text is ordinary data and can even be the
  // character of an unknown escape. That message is 27 bytes long: 25 of text, the backslash and
  // the NUL. Values that the lenient decoder would cut to eight bits are errors here.
  const Case cases[] = {
      {"\\0", true, Bytes("\0", 1)},
      {"a\\x41\\u00e9\\U0001F600", true, "aA\xc3\xa9\xf0\x9f\x98\x80"},
      {Bytes("a\0b", 3), true, Bytes("a\0b", 3)},
      {"\\x100", false, "Value of \\x100 exceeds 0xff"},
      {"\\400", false, "Value of \\400 exceeds 0xff"},
      {"\\u12", false, "\\u must be followed by 4 hex digits: \\u12"},
      {"\\U00110000", false, "Value of \\U00110000 exceeds Unicode limit (0x10FFFF)"},
      {"\\U1FFFFFFF", false, "Value of \\U1FFFFF exceeds Unicode limit (0x10FFFF)"},
      {"\\U0010FFF", false, "\\U must be followed by 8 hex digits: \\U0010FFF"},
      {"abc\\", false, "String cannot end with \\"},
      {"\\x", false, "String cannot end with \\x"},
      {"\\xz", false, "\\x cannot be followed by a non-hex digit"},
      {"\\q", false, "Unknown escape sequence: \\q"},
      {Bytes("\\\0", 2), false, Bytes("Unknown escape sequence: \\\0", 27)},
      {"\\1234", true, "S4"},
      {"\\x41G", true, "AG"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(CEscape(c.src));
    // On success the old text must be gone. After a failure only the message is compared, since
    // the contents of dest are then of no use.
    std::string dest = "stale";
    std::string error;
    ASSERT_EQ(c.ok, CUnescape(c.src, &dest, &error));
    EXPECT_EQ(c.decoded, c.ok ? dest : error);

    std::vector<char> buffer(c.src.size() + 1);
    // The length is written on success only, which is why it is read under c.ok. Passing a null
    // error also shows that the message is optional.
    int len = -1;
    ASSERT_EQ(c.ok, CUnescape(c.src, buffer.data(), &len, nullptr));
    if (c.ok) {
      EXPECT_EQ(c.decoded, std::string(buffer.data(), len));
    }
  }

  // Decoding a string onto itself.
  std::string self = "x\\ty";
  // The source is a view of the string that receives the result. This works because the string is
  // first resized to the size it already has, which leaves the viewed bytes where they are.
  ASSERT_TRUE(CUnescape(self, &self, nullptr));
  EXPECT_EQ("x\ty", self);
}

TEST(CUnescapeTest, ZeroEscapesLeftEscaped) {
  // A zero value must come back in the spelling it had, whichever notation was used, and not in
  // one common form.
  for (const char* zero : {"\\0", "\\000", "\\x00", "\\u0000", "\\U00000000"}) {
    SCOPED_TRACE(zero);
    std::string dest;
    ASSERT_TRUE(CUnescapeForNullTerminatedString(zero, &dest, nullptr));
    EXPECT_EQ(zero, dest);
  }
  std::string dest;
  // Only escapes with the value zero are kept: "\0" stays as two characters while "\x41" in the
  // same text becomes "A".
  ASSERT_TRUE(CUnescapeForNullTerminatedString("a\\0b\\x41", &dest, nullptr));
  EXPECT_EQ("a\\0bA", dest);
  char buffer[16];
  int len = 0;
  ASSERT_TRUE(CUnescapeForNullTerminatedString("\\x00\\n", buffer, &len, nullptr));
  // The result is five characters, the four of "\x00" followed by one real newline.
  EXPECT_EQ("\\x00\n", std::string(buffer, len));
  // Leaving zeros escaped does not relax the checks on malformed escapes.
  EXPECT_FALSE(CUnescapeForNullTerminatedString("\\x", &dest, nullptr));
}

TEST(CUnescapeTest, RoundTripsRandomBytes) {
  std::mt19937_64 rng(5);
  for (int i = 0; i < 5000; ++i) {
    // Random bytes often put a digit or a letter from a to f right after an escaped byte, the case
    // in which a hexadecimal escape could swallow its neighbour.
    const std::string b = RandomBytes(&rng, 40);
    std::string decoded;
    std::string error;
    ASSERT_TRUE(CUnescape(CEscape(b), &decoded, &error)) << error;
    ASSERT_EQ(b, decoded);
    ASSERT_TRUE(CUnescape(CHexEscape(b), &decoded, &error)) << error;
    ASSERT_EQ(b, decoded);
    // The escaped text holds no NUL, so the lenient form sees all of it.
    ASSERT_EQ(b, UnescapeCEscapeString(CHexEscape(b)));
    ASSERT_EQ(b, UnescapeCEscapeString(CEscape(b)));
  }
}

// ---------------------------------------------------------------------------
// Other escapes.

TEST(EscapingTest, Backslashes) {
  // The prefix must survive, since these functions append to their destination.
  std::string out = "keep:";
  BackslashEscape("a,b;c\\", CharSet(",\\"), &out);
  EXPECT_EQ("keep:a\\,b;c\\\\", out);
  out.clear();
  // "\," loses its backslash because the comma is in the set, "\;" keeps it because the semicolon
  // is not, and the lone backslash at the end is dropped.
  BackslashUnescape("a\\,b\\;c\\", CharSet(","), &out);
  EXPECT_EQ("a,b\\;c", out);
  out.clear();
  // Both the text and the set are given with a length, so NUL can be a member of the set and be
  // unescaped like another byte.
  BackslashUnescape(StringPiece("\\\0", 2), CharSet(StringPiece("\0", 1)), &out);
  EXPECT_EQ(Bytes("\0", 1), out);

  // 0xFF is the highest member a set can have: 255 = 3 * 64 + 63, hence word 3 and bit 63.
  CharSet set("a\xff");
  EXPECT_TRUE(set.Test('a'));
  EXPECT_TRUE(set.Test(0xff));
  EXPECT_FALSE(set.Test('b'));
  EXPECT_EQ(3, CharSet::Word(0xff));
  EXPECT_EQ(uint64_t{1} << 63, CharSet::BitMask(0xff));
}

TEST(EscapingTest, Csv) {
  char dest[16];
  // Five characters with two quotes doubled make 7, and the NUL makes 8. A buffer of 7 therefore
  // fails here, but it holds the 6 characters of the next shorter input.
  EXPECT_EQ(7, EscapeStrForCSV("a\"b\"c", dest, 16));
  EXPECT_STREQ("a\"\"b\"\"c", dest);
  EXPECT_EQ(-1, EscapeStrForCSV("a\"b\"c", dest, 7));
  EXPECT_EQ(6, EscapeStrForCSV("a\"b\"", dest, 7));
  EXPECT_EQ(0, EscapeStrForCSV("", dest, 1));
  EXPECT_EQ(-1, EscapeStrForCSV("", dest, 0));
}

TEST(EscapingTest, QuotedPrintable) {
  char dest[32];
  struct Case {
    std::string src;
    // Expected results for quoted-printable and for the Q encoding, which differ in two rows of
    // the table: an underscore is a space only in Q, and "=" before a bare newline is a soft line
    // break only in quoted-printable.
    std::string qp, q;
  };
  const Case cases[] = {
      {"a=3Db=\r\nc=", "a=bc", "a=bc"},
      {"a_b=3F", "a_b?", "a b?"},
      {"x=\ny", "xy", "x\ny"},
      {"=4=", "4", "4"},      // stray "=" dropped
      {"=4", "4", "4"},
      {"=zz", "zz", "zz"},
      {"=3d=3D", "==", "=="},
      {Bytes("ab\0cd", 5), "ab", "ab"},  // a NUL ends the input
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.src);
    int len = QuotedPrintableUnescape(c.src.data(), c.src.size(), dest, sizeof(dest));
    EXPECT_EQ(c.qp, std::string(dest, len));
    len = QEncodingUnescape(c.src.data(), c.src.size(), dest, sizeof(dest));
    EXPECT_EQ(c.q, std::string(dest, len));
  }
  // Stops when the destination is full.
  EXPECT_EQ(2, QuotedPrintableUnescape("abcd", 4, dest, 2));
  // Never reads past the given length for the digits.
  EXPECT_EQ(1, QuotedPrintableUnescape("=41", 2, dest, sizeof(dest)));
  EXPECT_EQ('4', dest[0]);
}

TEST(EscapingTest, FileNames) {
  std::string escaped;
  // "/" turns into "~", so a real "~" has to become "%7e"; otherwise the two could not be told
  // apart on the way back.
  EscapeFileName("a/b c~", &escaped);
  EXPECT_EQ("a~b%20c%7e", escaped);
  std::string unescaped;
  UnescapeFileName(escaped, &unescaped);
  EXPECT_EQ("a/b c~", unescaped);
  unescaped.clear();
  UnescapeFileName("x%4", &unescaped);  // "%" in one of the last two positions
  EXPECT_EQ("x%4", unescaped);
  unescaped.clear();
  // "%4g" gives 4 * 16 + 0 = 0x40, and the final "%" has no two characters after it, so it is
  // copied.
  UnescapeFileName("%4g%", &unescaped);  // not validated: "g" counts as 0
  EXPECT_EQ("\x40%", unescaped);
  std::string appended = "dir/";
  EscapeFileName("A-z_0.9%", &appended);
  EXPECT_EQ("dir/A-z_0.9%25", appended);

  std::mt19937_64 rng(9);
  for (int i = 0; i < 5000; ++i) {
    const std::string b = RandomBytes(&rng, 40);
    std::string e, d;
    EscapeFileName(b, &e);
    // An escaped name must be a single path component, whatever bytes went in.
    ASSERT_EQ(std::string::npos, e.find('/'));
    UnescapeFileName(e, &d);
    ASSERT_EQ(b, d);
  }
}

TEST(EscapingTest, ShellEscapeCases) {
  EXPECT_EQ("abc", ShellEscape("abc"));
  EXPECT_EQ("a=b/c:d,e", ShellEscape("a=b/c:d,e"));
  EXPECT_EQ("x@y.z_1-2", ShellEscape("x@y.z_1-2"));
  // An empty text needs a pair of quotes, since without them the shell would see no word at all.
  EXPECT_EQ("''", ShellEscape(""));
  EXPECT_EQ("'a b'", ShellEscape("a b"));
  EXPECT_EQ("'$HOME'", ShellEscape("$HOME"));
  // A single quote in the text forces double quotes, and inside those the dollar sign needs a
  // backslash.
  EXPECT_EQ("\"it's \\$5\"", ShellEscape("it's $5"));
  EXPECT_EQ("\"'\\\"\\\\\\`\"", ShellEscape("'\"\\`"));
}

// What the shell makes of the escaped word must be the text itself.
TEST(EscapingTest, ShellEscapeThroughShell) {
  std::mt19937_64 rng(3);
  const std::string tricky = "'\"$`\\ \t\n!*?[]{}();&|<>~#%=/:,@.-_abc";
  for (int i = 0; i < 150; ++i) {
    std::string s;
    // Lengths run from 0 to 15, so the empty word is tried as well.
    const size_t len = rng() % 16;
    for (size_t j = 0; j < len; ++j) {
      // Mostly characters that mean something to a shell; sometimes any
      // byte but NUL, which no command line can hold.
      s += (rng() % 4 != 0) ? tricky[rng() % tricky.size()]
                            : static_cast<char>(1 + rng() % 255);
    }
    // With the format "%s" printf repeats its argument without interpreting it, so a difference in
    // the output comes from how the shell read the word.
    const std::string command = "printf %s " + ShellEscape(s);
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(nullptr, pipe);
    std::string output;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) output.append(buf, n);
    // A non-zero status would mean that the shell could not parse or run the command; it is
    // checked before the output is compared.
    ASSERT_EQ(0, pclose(pipe)) << command;
    ASSERT_EQ(s, output) << command;
  }
}

TEST(EscapingTest, LineEndings) {
  struct Case {
    // Expected text without and with auto_end_last_line. The two differ only where a non-empty
    // result lacks a final newline.
    std::string src, plain, ended;
  };
  // The longer rows reach the code that handles eight bytes at once. The row with bytes from 0x80
  // up and from 0x0E to 0x16 holds values close to those which that code must tell from line
  // breaks.
  const Case cases[] = {
      {"a\r\nb\rc\n", "a\nb\nc\n", "a\nb\nc\n"},
      {"abc", "abc", "abc\n"},
      {"", "", ""},
      {"\r", "\n", "\n"},
      {"\r\r\n\n", "\n\n\n", "\n\n\n"},
      {"0123456789abcdef\r\n0123456789abcdef\rx", "0123456789abcdef\n0123456789abcdef\nx",
       "0123456789abcdef\n0123456789abcdef\nx\n"},
      {"long line without any break at all, long enough for words",
       "long line without any break at all, long enough for words",
       "long line without any break at all, long enough for words\n"},
      {"\x80\x90\xa0\xb0\xc0\xd0\xe0\xf0\r\n\x0e\x0f\x10\x11\x12\x13\x14\x15\x16",
       "\x80\x90\xa0\xb0\xc0\xd0\xe0\xf0\n\x0e\x0f\x10\x11\x12\x13\x14\x15\x16",
       "\x80\x90\xa0\xb0\xc0\xd0\xe0\xf0\n\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(CEscape(c.src));
    std::string s = c.src;
    CleanStringLineEndings(&s, false);
    EXPECT_EQ(c.plain, s);
    s = c.src;
    CleanStringLineEndings(&s, true);
    EXPECT_EQ(c.ended, s);
    std::string dst;
    CleanStringLineEndings(c.src, &dst, true);
    EXPECT_EQ(c.ended, dst);
    dst = "x\r";  // kept as it is: only the appended text is cleaned
    CleanStringLineEndings(c.src, &dst, false);
    // With a non-empty destination the "\r" at its end must not merge with a "\n" at the start of
    // the appended text.
    EXPECT_EQ("x\r" + c.plain, dst);
  }

  // Against a plain reference on random text rich in line breaks.
  std::mt19937_64 rng(13);
  for (int i = 0; i < 3000; ++i) {
    std::string s;
    const size_t len = rng() % 40;
    // Four of the eight characters picked from are line breaks, so pairs, runs and a "\r" at the
    // end are frequent. 0x0E is one above "\r", and 0xFF has its high bit set.
    for (size_t j = 0; j < len; ++j) s += "\r\nab\x0d\x0a\x0e\xff"[rng() % 8];
    std::string expected;
    // The reference looks one byte ahead instead of remembering a "\r", so it shares no logic with
    // the function under test: "\r" writes a newline and skips a "\n" directly after it.
    for (size_t j = 0; j < s.size(); ++j) {
      if (s[j] == '\r') {
        expected += '\n';
        if (j + 1 < s.size() && s[j + 1] == '\n') ++j;
      } else {
        expected += s[j];
      }
    }
    CleanStringLineEndings(&s, false);
    ASSERT_EQ(expected, s);
  }
}

TEST(EscapingTest, HexDigitToInt) {
  EXPECT_EQ(0, hex_digit_to_int('0'));
  EXPECT_EQ(9, hex_digit_to_int('9'));
  EXPECT_EQ(10, hex_digit_to_int('a'));
  EXPECT_EQ(15, hex_digit_to_int('F'));
}

TEST(EscapingDeathTest, HexDigitToIntRejectsOthers) {
  // This style runs the death test in a freshly started process, which does not depend on the
  // state of other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern matches the condition that the failed check prints; its parentheses are escaped
  // because the pattern is a regular expression.
  EXPECT_DEATH(hex_digit_to_int('g'), "ascii_isxdigit\\(c\\)");
}

// ---------------------------------------------------------------------------
// Base64, Base32, hexadecimal.

struct Rfc4648Vector {
  // The plain texts are 0 to 6 bytes long, which covers the possible remainders of both the 3-byte
  // Base64 group and the 5-byte Base32 group.
  const char* plain;
  const char* base64;
  const char* base32;
  const char* base32hex;
};
// RFC 4648 section 10.
const Rfc4648Vector kRfc4648[] = {
    {"", "", "", ""},
    {"f", "Zg==", "MY======", "CO======"},
    {"fo", "Zm8=", "MZXQ====", "CPNG===="},
    {"foo", "Zm9v", "MZXW6===", "CPNMU==="},
    {"foob", "Zm9vYg==", "MZXW6YQ=", "CPNMUOG="},
    {"fooba", "Zm9vYmE=", "MZXW6YTB", "CPNMUOJ1"},
    {"foobar", "Zm9vYmFy", "MZXW6YTBOI======", "CPNMUOJ1E8======"},
};

TEST(Base64Test, Rfc4648Vectors) {
  for (const Rfc4648Vector& v : kRfc4648) {
    SCOPED_TRACE(v.plain);
    std::string encoded = "stale";
    Base64Escape(v.plain, &encoded);
    EXPECT_EQ(v.base64, encoded);
    std::string decoded = "stale";
    ASSERT_TRUE(Base64Unescape(v.base64, strlen(v.base64), &decoded));
    EXPECT_EQ(v.plain, decoded);
    EXPECT_EQ(static_cast<int>(strlen(v.base64)), CalculateBase64EscapedLen(strlen(v.plain)));
    // The same alphabet without padding, web-safe.
    std::string unpadded = v.base64;
    // For the empty text nothing is found and npos + 1 wraps to 0, so erasing from there is
    // harmless.
    unpadded.erase(unpadded.find_last_not_of('=') + 1);
    // None of the encoded vectors contains "+" or "/", so the web-safe alphabet gives the same
    // characters.
    WebSafeBase64Escape(v.plain, &encoded);
    EXPECT_EQ(unpadded, encoded);
    ASSERT_TRUE(WebSafeBase64Unescape(unpadded.data(), unpadded.size(), &decoded));
    EXPECT_EQ(v.plain, decoded);
    EXPECT_EQ(static_cast<int>(unpadded.size()),
              CalculateBase64EscapedLen(strlen(v.plain), false));
  }
}

TEST(Base32Test, Rfc4648Vectors) {
  for (const Rfc4648Vector& v : kRfc4648) {
    SCOPED_TRACE(v.plain);
    std::string encoded = "stale";
    ASSERT_TRUE(Base32Escape(v.plain, &encoded));
    EXPECT_EQ(v.base32, encoded);
    ASSERT_TRUE(Base32HexEscape(v.plain, &encoded));
    EXPECT_EQ(v.base32hex, encoded);
    EXPECT_EQ(strlen(v.base32), CalculateBase32EscapedLen(strlen(v.plain)));
    std::string decoded = "stale";
    ASSERT_TRUE(Base32Unescape(v.base32, strlen(v.base32), &decoded));
    EXPECT_EQ(v.plain, decoded);
  }
}

TEST(Base64Test, Escaping) {
  // The 16 bits split into 62, 63 and 60, so both characters in which the two alphabets differ
  // appear, followed by "8".
  const unsigned char fbff[] = {0xFB, 0xFF};
  const std::string fbff_str(reinterpret_cast<const char*>(fbff), 2);
  std::string out;
  WebSafeBase64Escape(fbff_str, &out);
  EXPECT_EQ("-_8", out);
  WebSafeBase64EscapeWithPadding(fbff_str, &out);
  EXPECT_EQ("-_8=", out);
  Base64Escape(fbff_str, &out);
  EXPECT_EQ("+/8=", out);

  char dest[8];
  EXPECT_EQ(4, Base64Escape(fbff, 2, dest, 4));
  EXPECT_EQ("+/8=", std::string(dest, 4));
  // Returns 0, the same as for empty input two lines below; a caller has to know the source length
  // to tell these apart.
  EXPECT_EQ(0, Base64Escape(fbff, 2, dest, 3));  // one too small for the padding
  EXPECT_EQ(3, WebSafeBase64Escape(fbff, 2, dest, 3, false));
  EXPECT_EQ(0, Base64Escape(fbff, 0, dest, 8));
  EXPECT_EQ(0, CalculateBase64EscapedLen(0));
  // Three of the four bytes give one full group of 4 characters. The last byte gives 2 more, or 4
  // with padding.
  EXPECT_EQ(8, CalculateBase64EscapedLen(4));
  EXPECT_EQ(6, CalculateBase64EscapedLen(4, false));
}

TEST(Base64Test, Unescaping) {
  struct Case {
    std::string src;
    bool ok;
    std::string decoded;
  };
  // Padding may be missing but not incomplete: "Zg" and "Zg==" decode and "Zg=" does not. White
  // space is skipped even between two padding characters, while more data after the padding is an
  // error. A single leftover character carries six bits and cannot form a byte.
  const Case cases[] = {
      {"Zm9v", true, "foo"},
      {"Zm8", true, "fo"},
      {"Zm8=", true, "fo"},
      {"Zm8==", false, ""},
      {"Zg", true, "f"},
      {"Zg=", false, ""},
      {"Z", false, ""},
      {" Zm 9v\n", true, "foo"},
      {"Zm9v!", false, ""},
      {"Zg==Zg==", false, ""},
      {"Zm9v=", false, ""},
      {"Zg= =", true, "f"},
      {"", true, ""},
      {" \t\r\n", true, ""},
      {Bytes("Zm9v\0!!", 7), true, "foo"},  // a NUL ends the input
      {"+/8=", true, "\xfb\xff"},
      {"-_8=", false, ""},
      {"Zm9vYmFyYmF6cXV4", true, "foobarbazqux"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(CEscape(c.src));
    std::string decoded = "stale";
    ASSERT_EQ(c.ok, Base64Unescape(c.src.data(), c.src.size(), &decoded));
    // A failed decode must leave an empty string, so the rows that fail carry "" as the expected
    // text.
    EXPECT_EQ(c.decoded, decoded);
    char buffer[32];
    EXPECT_EQ(c.ok ? static_cast<int>(c.decoded.size()) : -1,
              Base64Unescape(c.src.data(), c.src.size(), buffer, sizeof(buffer)));
    // A null destination only counts.
    EXPECT_EQ(c.ok ? static_cast<int>(c.decoded.size()) : -1,
              Base64Unescape(c.src.data(), c.src.size(), nullptr, 0));
  }
  std::string decoded;
  EXPECT_FALSE(WebSafeBase64Unescape("+/8=", 4, &decoded));
  EXPECT_TRUE(WebSafeBase64Unescape("-_8=", 4, &decoded));
  EXPECT_EQ("\xfb\xff", decoded);
  // "Zm9v" needs 3 bytes and "Zm8" needs 2, which tests the limit both for a full group and for a
  // short one.
  char small[2];
  EXPECT_EQ(-1, Base64Unescape("Zm9v", 4, small, 2));
  EXPECT_EQ(2, Base64Unescape("Zm8", 3, small, 2));
  EXPECT_EQ(-1, Base64Unescape("Zm8", 3, small, 1));

  std::mt19937_64 rng(17);
  for (int i = 0; i < 3000; ++i) {
    const std::string b = RandomBytes(&rng, 50);
    std::string e;
    Base64Escape(b, &e);
    ASSERT_TRUE(Base64Unescape(e.data(), e.size(), &decoded));
    ASSERT_EQ(b, decoded);
    WebSafeBase64Escape(b, &e);
    ASSERT_TRUE(WebSafeBase64Unescape(e.data(), e.size(), &decoded));
    ASSERT_EQ(b, decoded);
  }
}

TEST(Base32Test, Unescaping) {
  struct Case {
    std::string src;
    bool ok;
    std::string decoded;
  };
  // Lower case and missing padding are accepted. The number of digits before the first "=" must be
  // 0, 2, 4, 5, 7 or 8, so "MZX=====" with three and "MZXW6Y==" with six are rejected.
  const Case cases[] = {
      {"my======", true, "f"},
      {"MY", true, "f"},
      {"MZXW6", true, "foo"},
      {"M1======", false, ""},
      {"MZXW6YTBMY======", true, "foobaf"},
      {"M=======", false, ""},  // no RFC 4648 group ends after one digit
      {"MZX=====", false, ""},
      {"MZXW6Y==", false, ""},
      {"", true, ""},
      {"========", true, ""},
      {"MY======MY======", true, "ff"},  // groups after a padded one count too
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.src);
    std::string decoded = "stale";
    ASSERT_EQ(c.ok, Base32Unescape(c.src.data(), c.src.size(), &decoded));
    EXPECT_EQ(c.decoded, decoded);
  }
  char one[1];
  // "MZXQ====" decodes to two bytes, one more than the destination holds.
  EXPECT_EQ(-1, Base32Unescape("MZXQ====", 8, one, 1));
  EXPECT_EQ(1, Base32Unescape("MY======", 8, one, 1));

  EXPECT_EQ(0u, CalculateBase32EscapedLen(0));
  EXPECT_EQ(8u, CalculateBase32EscapedLen(1));
  EXPECT_EQ(8u, CalculateBase32EscapedLen(5));
  EXPECT_EQ(16u, CalculateBase32EscapedLen(6));
  char dest[16];
  // Six bytes need two groups of eight characters, so 15 is too small, and 16 is enough because no
  // NUL is written.
  EXPECT_EQ(0, Base32Escape(reinterpret_cast<const unsigned char*>("foobar"), 6, dest, 15));
  EXPECT_EQ(16, Base32Escape(reinterpret_cast<const unsigned char*>("foobar"), 6, dest, 16));
  EXPECT_EQ(0, Base32HexEscape(reinterpret_cast<const unsigned char*>("f"), 0, dest, 16));

  EXPECT_TRUE(ValidBase32Byte('Z'));
  EXPECT_TRUE(ValidBase32Byte('2'));
  EXPECT_TRUE(ValidBase32Byte('='));
  EXPECT_FALSE(ValidBase32Byte('1'));
  // The check accepts upper case only, although Base32Unescape accepts "my======" by converting it
  // first.
  EXPECT_FALSE(ValidBase32Byte('z'));

  std::mt19937_64 rng(19);
  for (int i = 0; i < 3000; ++i) {
    const std::string b = RandomBytes(&rng, 50);
    std::string e, decoded;
    ASSERT_TRUE(Base32Escape(b, &e));
    ASSERT_TRUE(Base32Unescape(e.data(), e.size(), &decoded));
    ASSERT_EQ(b, decoded);
  }
}

TEST(Base32Test, DigitGroups) {
  const unsigned char bytes[5] = {'f', 'o', 'o', 'b', 'a'};
  char digits[8];
  FiveBytesToEightBase32Digits(bytes, digits);
  EXPECT_EQ("MZXW6YTB", std::string(digits, 8));
  GeneralFiveBytesToEightBase32Digits(bytes, digits, "0123456789ABCDEFGHIJKLMNOPQRSTUV");
  // The same 40 bits written with another alphabet, so only the characters differ from the line
  // above.
  EXPECT_EQ("CPNMUOJ1", std::string(digits, 8));
  unsigned char back[5];
  EightBase32DigitsToFiveBytes("MZXW6YTB", back);
  EXPECT_EQ(0, memcmp(bytes, back, 5));
  char hex[10];
  EightBase32DigitsToTenHexDigits("MZXW6YTB", hex);
  EXPECT_EQ("666f6f6261", std::string(hex, 10));
  // Upper-case digits are read here, while the opposite direction writes lower case.
  TenHexDigitsToEightBase32Digits("666F6F6261", digits);
  EXPECT_EQ("MZXW6YTB", std::string(digits, 8));
}

TEST(HexTest, HexAndBinaryDigits) {
  EXPECT_EQ("0aff", b2a_hex(StringPiece("\x0a\xff", 2)));
  EXPECT_EQ("00", b2a_hex(Bytes("\0", 1)));
  std::string s;
  const unsigned char bytes[] = {0x12, 0xab};
  b2a_hex(bytes, &s, 2);
  EXPECT_EQ("12ab", s);
  EXPECT_EQ(Bytes("\x12\xab", 2), a2b_hex("12AB"));
  EXPECT_EQ(Bytes("\x12", 1), a2b_hex("123"));  // a last odd digit is ignored
  EXPECT_EQ(Bytes("\x02", 1), a2b_hex("g2"));  // not validated
  a2b_hex("ffee", &s, 2);
  EXPECT_EQ("\xff\xee", s);

  EXPECT_EQ("00000001", b2a_bin("\x01", true));
  EXPECT_EQ("10000000", b2a_bin("\x01", false));
  // Missing bits count as zero. Read from the high end, "1011" is 10110000 = 0xB0; read from the
  // low end it sets bits 0, 2 and 3, which is 0x0D.
  EXPECT_EQ("\xb0", a2b_bin("1011", true));
  EXPECT_EQ("\x0d", a2b_bin("1011", false));
  // Ten characters give two bytes, but reading stops at the NUL after the first bit, so the rest
  // stays zero.
  EXPECT_EQ(Bytes("\x80\x00", 2), a2b_bin(Bytes("1\0" "1111111" "1", 10), true));
  // A character other than "0" counts as a one, so "x" sets its bit: 11000001 = 0xC1.
  EXPECT_EQ("\xc1", a2b_bin("1x000001", true));

  std::string text;
  const std::string two(Bytes("\x0a\xff", 2));
  // A count above the size and a negative count both mean the whole string.
  for (int count : {2, 5, -1}) {
    ByteStringToAscii(two, count, &text);
    EXPECT_EQ("0aff", text) << count;
  }
  ByteStringToAscii(two, 1, &text);
  EXPECT_EQ("0a", text);

  std::string binary = "stale";
  EXPECT_TRUE(ByteStringFromAscii("0aFf", &binary));
  EXPECT_EQ(two, binary);
  EXPECT_FALSE(ByteStringFromAscii("0g", &binary));
  // An odd length is refused before a digit is read, which is why the result is empty.
  EXPECT_FALSE(ByteStringFromAscii("abc", &binary));
  EXPECT_EQ("", binary);
  EXPECT_FALSE(ByteStringFromAscii("0a0g", &binary));
  EXPECT_EQ("\x0a", binary);  // the bytes completed before the bad digit
}

}  // namespace
}  // namespace strings
