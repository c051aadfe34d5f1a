// Copyright (c) the Orvex developers.

#include "util/url-coding.h"

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace orvex {
namespace {

// Exercises the URL, Base64 and HTML text conversions. Tables pin exact output for chosen inputs,
// random bytes check that decoding undoes encoding, and OpenSSL's encoder serves as an independent
// reference for Base64. Many outputs start out holding some text, which shows whether a call
// replaces, extends or leaves alone what was there.
TEST(UrlCodingTest, Encode) {
  struct Case {
    std::string in;
    bool hive_compat;
    std::string out;
  };
  // The Hive form escapes only a fixed set of bytes: of C3 A9 only the first is in it, so the
  // result is "%C3" followed by a raw A9. The plain form escapes everything but letters, digits
  // and "-_.~".
  const Case kCases[] = {
      {"a b", false, "a%20b"},
      {"A-_.~z09", false, "A-_.~z09"},
      {"/", false, "%2F"},
      {"\n", false, "%0A"},
      {"\xE9", false, "%E9"},
      {std::string("\0+", 2), false, "%00%2B"},
      {"", false, ""},
      {"a b", true, "a b"},
      {"x=1/2", true, "x%3D1%2F2"},
      {"\n", true, "\n"},
      {"\xC3\xA9", true, "%C3\xA9"},
      {"\"#%\\*/:=?\xBF", true, "%22%23%25%5C%2A%2F%3A%3D%3F%BF"},
      {"~!@$^&()[]{}<>|;,'", true, "~!@$^&()[]{}<>|;,'"},
  };
  for (const Case& c : kCases) {
    std::string out = "stale";
    UrlEncode(c.in, &out, c.hive_compat);
    EXPECT_EQ(c.out, out) << "'" << c.in << "' hive " << c.hive_compat;
    std::vector<uint8_t> bytes(c.in.begin(), c.in.end());
    out = "stale";
    UrlEncode(bytes, &out, c.hive_compat);
    EXPECT_EQ(c.out, out) << "'" << c.in << "' hive " << c.hive_compat;
  }
}

TEST(UrlCodingTest, Decode) {
  struct Case {
    std::string in;
    bool hive_compat;
    bool ok;
    std::string out;
  };
  // An escape is read as a number, not as two strict digits: "%4g" stops at the g and gives 4, "%
  // 4" skips the space, and "%-1" wraps to FF. "x%4" fails because two characters must follow the
  // percent sign; the text decoded before a bad escape stays in the output.
  const Case kCases[] = {
      {"a+b", false, true, "a b"},
      {"a+b", true, true, "a+b"},
      {"%41%42", false, true, "AB"},
      {"%e9%E9", false, true, "\xE9\xE9"},
      {"%4g", false, true, std::string("\x04", 1)},
      {"% 4", false, true, std::string("\x04", 1)},
      {"%-1", false, true, "\xFF"},
      {"x%4", false, false, "x"},
      {"%", false, false, ""},
      {"ab%zz", false, false, "ab"},
      {"%+", false, false, ""},
      {"", false, true, ""},
  };
  for (const Case& c : kCases) {
    std::string out = "stale";
    EXPECT_EQ(c.ok, UrlDecode(c.in, &out, c.hive_compat)) << "'" << c.in << "'";
    EXPECT_EQ(c.out, out) << "'" << c.in << "'";
  }
}

TEST(UrlCodingTest, RoundTripOfRandomBytes) {
  std::mt19937 rng(11);
  for (int n = 0; n < 200; ++n) {
    std::string bytes(rng() % 40, '\0');
    for (char& b : bytes) b = static_cast<char>(rng());
    std::string encoded;
    std::string decoded;
    UrlEncode(bytes, &encoded, false);
    ASSERT_TRUE(UrlDecode(encoded, &decoded, false));
    EXPECT_EQ(bytes, decoded);
    UrlEncode(bytes, &encoded, true);
    // The Hive form copies "+" and "%" only comes from an escape.
    ASSERT_TRUE(UrlDecode(encoded, &decoded, true));
    EXPECT_EQ(bytes, decoded);
  }
}

TEST(Base64Test, Table) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  // Padding follows the length modulo three: "a" is 0x61, whose bits split into 24 (Y) and, after
  // four zero bits are added, 16 (Q), then two "=". The last row yields 62, 63, 62, 63 and so
  // covers both symbols of the alphabet.
  const Case kCases[] = {
      {"", ""},
      {"a", "YQ=="},
      {"ab", "YWI="},
      {"abc", "YWJj"},
      {"foobar", "Zm9vYmFy"},
      {std::string("\0", 1), "AA=="},
      {std::string("\0\0\0", 3), "AAAA"},
      {std::string("a\0", 2), "YQA="},
      {"\xFB\xFF\xBF", "+/+/"},
  };
  for (const Case& c : kCases) {
    std::string text = "stale";
    Base64Encode(c.bytes, &text);
    EXPECT_EQ(c.text, text);
    std::vector<uint8_t> bytes(c.bytes.begin(), c.bytes.end());
    text = "stale";
    Base64Encode(bytes, &text);
    EXPECT_EQ(c.text, text);
    std::stringstream stream;
    stream << "x";
    Base64Encode(bytes, &stream);
    Base64Encode(c.bytes, &stream);
    EXPECT_EQ("x" + c.text + c.text, stream.str());

    std::string decoded = "stale";
    EXPECT_TRUE(Base64Decode(c.text, &decoded)) << c.text;
    EXPECT_EQ(c.bytes, decoded) << c.text;
  }
}

TEST(Base64Test, DecodeRejectsMalformedText) {
  // Three checks reject these: a length that is no multiple of four ("YQ"), a "=" before the final
  // padding ("YQ=A", or "Y===", where at most two count as padding), and a character outside the
  // alphabet ("Y Q=").
  for (const char* text : {"YQ==\n", "YQ", "Y Q=", "YQ=A", "Y===", "====", "YQ==YQ==",
                           "Zm9vZ\xE9==", "Zm9v.m8="}) {
    std::string out = "previous";
    EXPECT_FALSE(Base64Decode(text, &out)) << "'" << text << "'";
    // A failed decode leaves the output as it was, unlike UrlDecode, which keeps the part it had
    // decoded.
    EXPECT_EQ("previous", out);
  }
}

// Binary payloads (a compressed profile, say) may end in zero bytes; those
// are data and must survive.
TEST(Base64Test, RoundTripOfRandomBinaryData) {
  std::mt19937 rng(5);
  for (int n = 0; n < 300; ++n) {
    std::vector<uint8_t> bytes(n);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
    // Every few cases end in a run of zero bytes.
    for (int i = 0; i < n % 5 && i < n; ++i) bytes[n - 1 - i] = 0;
    std::string text;
    Base64Encode(bytes, &text);
    EXPECT_EQ(0, text.size() % 4);
    EXPECT_EQ(std::string::npos, text.find_first_not_of(
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="));
    std::string decoded;
    ASSERT_TRUE(Base64Decode(text, &decoded));
    // Four bytes become eight characters with two "=", which decode to six bytes; exactly the two
    // made by padding are dropped, so zeros of the data itself stay.
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), decoded) << n;
  }
}

// Against OpenSSL's encoder, every length from 0 to 600 (each tail of one
// or two bytes many times) and a few large inputs, through every form.
TEST(Base64Test, AgreesWithOpenSsl) {
  std::mt19937 rng(17);
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 600; ++n) lengths.push_back(n);
  for (size_t n : {65535, 65536, 65537, 1 << 20}) lengths.push_back(n);
  for (size_t n : lengths) {
    std::vector<uint8_t> bytes(n);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
    // EVP_EncodeBlock also writes a terminating zero but does not count it in its result: for 4
    // bytes the buffer has 9 characters and is cut back to 8.
    std::string expected(4 * ((n + 2) / 3) + 1, '\0');
    expected.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&expected[0]),
                                    bytes.data(), static_cast<int>(n)));
    std::string text = "stale";
    Base64Encode(bytes, &text);
    ASSERT_EQ(expected, text) << n;
    std::string same(bytes.begin(), bytes.end());
    // Works because the text is built in a separate string and then swapped in; clearing the
    // output first would wipe the input.
    Base64Encode(same, &same);  // the input is the output
    EXPECT_EQ(expected, same) << n;
    std::string appended = "ab";
    Base64Append(bytes, &appended);
    EXPECT_EQ("ab" + expected, appended) << n;
    if (n > 4096) continue;
    std::stringstream stream;
    stream << "s";
    Base64Encode(std::string(bytes.begin(), bytes.end()), &stream);
    EXPECT_EQ("s" + expected, stream.str()) << n;
  }
}

TEST(HtmlTest, Escape) {
  std::stringstream out;
  EscapeForHtml("a<b & c>d", &out);
  EXPECT_EQ("a&lt;b &amp; c&gt;d", out.str());
  out << "|";
  EscapeForHtml("<a href=\"x\" title='y'>", &out);
  EXPECT_EQ("a&lt;b &amp; c&gt;d|&lt;a href=&quot;x&quot; title=&#39;y&#39;&gt;", out.str());
  // The cast picks the overload, since a bare nullptr would fit both. CHECK ends the process, so
  // the call has to run in a death test.
  EXPECT_DEATH(EscapeForHtml("x", static_cast<std::stringstream*>(nullptr)), "out != nullptr");
  EXPECT_DEATH(EscapeForHtml("x", static_cast<std::string*>(nullptr)), "out != nullptr");
}

// The string form appends and agrees with the stream form on every byte,
// the entities at the ends, side by side and inside multi-byte text.
TEST(HtmlTest, EscapeIntoAStringAgreesWithTheStream) {
  std::string all_bytes;
  for (int c = 0; c < 256; ++c) all_bytes.push_back(static_cast<char>(c));
  const std::string kTexts[] = {"",
                                "plain",
                                "<",
                                "''",
                                "<>&\"'",
                                "x<y>z&",
                                "&amp;",
                                std::string("a\0<b", 4),
                                "\xc3\xa9<\xe2\x82\xac>",
                                all_bytes};
  for (const std::string& text : kTexts) {
    std::stringstream stream;
    EscapeForHtml(text, &stream);
    std::string appended = "kept|";
    EscapeForHtml(text, &appended);
    EXPECT_EQ("kept|" + stream.str(), appended) << text;
    // The search starts after the five characters of "kept|". "&" is not in the set because the
    // entities themselves contain it.
    EXPECT_EQ(std::string::npos, appended.find_first_of("<>\"'", 5)) << text;
  }
}

}  // namespace
}  // namespace orvex
