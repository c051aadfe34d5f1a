// Copyright (c) the Orvex developers.

#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "httpd/pelloch-internal.h"

namespace pelloch {

// 18 is the 14 characters of the request line plus CR LF twice; with bare LFs it is 16. The
// embedded-NUL case passes its length, since a string made from the plain literal would stop at
// the NUL.
TEST(PellochParseTest, HeadLength) {
  struct Case {
    std::string head;
    int expected;
  } cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", 18},
      {"GET / HTTP/1.1\n\n", 16},
      {"GET / HTTP/1.1\r\nHost: x\r\n", 0},
      {"GET / HTTP/1.1\r\nX: a\tb\r\n\r\n", -1},  // tab: control character
      {std::string("GET / HTTP/1.1\r\nX: \0\r\n\r\n", 25), -1},
      {"GET / HTTP/1.1\r\nX: \x7f\r\n\r\n", -1},
      {"GET / HTTP/1.1\r\nX: \xc3\xa9\r\n\r\n", 25},  // bytes >= 128 allowed
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, HeadLength(c.head.data(), static_cast<int>(c.head.size()))) << c.head;
  }
}

TEST(PellochParseTest, ParseHead) {
  struct Case {
    const char* head;
    int result;
    const char* method;
    const char* uri;
    const char* version;
  } cases[] = {
      {"GET /x HTTP/1.1\r\n\r\n", 0, "GET", "/x", "1.1"},
      {"  POST /a?b HTTP/1.0\r\n\r\n", 0, "POST", "/a?b", "1.0"},
      {"PROPFIND / HTTP/1.1\r\n\r\n", 0, "PROPFIND", "/", "1.1"},
      {"HTTP/1.1 200 OK\r\n\r\n", 0, "HTTP/1.1", "200", "OK"},
      {"get / HTTP/1.1\r\n\r\n", -1, nullptr, nullptr, nullptr},
      {"PUT / HTTP/1.1\r\n\r\n", -1, nullptr, nullptr, nullptr},
      {"DELETE / HTTP/1.1\r\n\r\n", -1, nullptr, nullptr, nullptr},
      {"OPTIONS * HTTP/1.1\r\n\r\n", -1, nullptr, nullptr, nullptr},
      {"GET / FTP/1.1\r\n\r\n", -1, nullptr, nullptr, nullptr},
      {"GET / HTTP/2.0\r\n\r\n", 0, "GET", "/", "2.0"},
      {"GET /x HTTP/1.1\nHost: a\n\n", 0, "GET", "/x", "1.1"},
      {"GET /x HTTP/1.1\rHost: a\r\n\r\n", -1, nullptr, nullptr, nullptr},
      {"GET /x HTTP/1.1\r\rHost: a\r\n\r\n", -1, nullptr, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    // ParseHead writes into its input, so it gets a writable copy, exactly as long as the head and
    // without a terminator.
    std::vector<char> buf(c.head, c.head + strlen(c.head));
    pl_request_info ri;
    memset(&ri, 0, sizeof(ri));
    ASSERT_EQ(c.result, ParseHead(buf.data(), static_cast<int>(buf.size()), &ri)) << c.head;
    if (c.result != 0) continue;
    EXPECT_STREQ(c.method, ri.method);
    EXPECT_STREQ(c.uri, ri.uri);
    EXPECT_STREQ(c.version, ri.http_version);
  }
}

// head_with adds its numbered lines to two fixed ones, so 62 extra give exactly 64, the most
// allowed, and 63 give 65. Blanks after the colon are skipped, and a missing value is "", not
// null.
TEST(PellochParseTest, HeadersAreSplitAndTooManyRefused) {
  auto head_with = [](int extra) {
    std::string head = "GET / HTTP/1.1\r\nHost:   example\r\nEmpty:\r\n";
    for (int i = 0; i < extra; ++i) head += "X" + std::to_string(i) + ": v\r\n";
    return head + "\r\n";
  };
  std::string head = head_with(kMaxHeaders - 2);
  std::vector<char> buf(head.begin(), head.end());
  pl_request_info ri;
  memset(&ri, 0, sizeof(ri));
  ASSERT_EQ(0, ParseHead(buf.data(), static_cast<int>(buf.size()), &ri));
  EXPECT_EQ(kMaxHeaders, ri.header_count);
  EXPECT_STREQ("Host", ri.headers[0].name);
  EXPECT_STREQ("example", ri.headers[0].value);
  EXPECT_STREQ("Empty", ri.headers[1].name);
  EXPECT_STREQ("", ri.headers[1].value);

  // One more is refused, not dropped: the one dropped could be the length.
  head = head_with(kMaxHeaders - 1);
  buf.assign(head.begin(), head.end());
  EXPECT_EQ(kTooManyHeaders, ParseHead(buf.data(), static_cast<int>(buf.size()), &ri));
}

// A positive result is the header count of a head that parses, a negative one the error of
// ParseHead. HeadLength is not called here, which is why the tab after "Host:" passes although
// HeadLength returns -1 for a tab. Only the first colon splits name and value.
TEST(PellochParseTest, MalformedHeaderLinesAreRefused) {
  struct Case {
    const char* line;
    int result;
  } cases[] = {
      {"Content-Length : 5", kMalformedHeader},
      {"Content-Length\t: 5", kMalformedHeader},
      {" Content-Length: 5", kMalformedHeader},
      {"Content Length: 5", kMalformedHeader},
      {"no colon at all", kMalformedHeader},
      {": empty name", kMalformedHeader},
      {"X-Ok_1.2~!: a : b", 1},
      {"Host:\texample", 1},
      {"Host: a\rContent-Length: 5", kMalformedHeader},
      {"Host: a\r\rContent-Length: 5", kMalformedHeader},
      {"Host: a\r\r\nX: b", kMalformedHeader},
      {"Host: a\nX: b", 2},
  };
  for (const Case& c : cases) {
    std::string head = std::string("GET / HTTP/1.1\r\n") + c.line + "\r\n\r\n";
    std::vector<char> buf(head.begin(), head.end());
    pl_request_info ri;
    memset(&ri, 0, sizeof(ri));
    int result = ParseHead(buf.data(), static_cast<int>(buf.size()), &ri);
    EXPECT_EQ(c.result > 0 ? 0 : c.result, result) << c.line;
    if (c.result > 0) {
      EXPECT_EQ(c.result, ri.header_count) << c.line;
    }
  }
}

// Prefix 0 has its own cases because shifting a 32-bit value by 32 is undefined in C++. /24
// compares the c0a801 of c0a80105; /1 compares the top bit alone, set in c0a80105 and clear in
// 7f000001.
TEST(PellochParseTest, SubnetMasks) {
  const uint32_t ip = 0xc0a80105;  // 192.168.1.5
  EXPECT_TRUE(InSubnet(ip, 0, 0));
  EXPECT_TRUE(InSubnet(0xffffffff, 0x01020304, 0));
  EXPECT_TRUE(InSubnet(ip, 0xc0a80100, 24));
  EXPECT_FALSE(InSubnet(ip, 0xc0a80200, 24));
  EXPECT_TRUE(InSubnet(ip, 0x80000000, 1));
  EXPECT_FALSE(InSubnet(0x7f000001, 0x80000000, 1));
  EXPECT_TRUE(InSubnet(ip, ip, 32));
  EXPECT_FALSE(InSubnet(ip + 1, ip, 32));

  const char* bad = nullptr;
  EXPECT_EQ(1, CheckAcl("+0.0.0.0/0", 0x7f000001, &bad));
  EXPECT_EQ(1, CheckAcl("+0.0.0.0/0", 0xffffffff, &bad));
  EXPECT_EQ(0, CheckAcl("-0.0.0.0/0", 0x7f000001, &bad));
  EXPECT_EQ(1, CheckAcl("-0.0.0.0/0,+10.0.0.0/8", 0x0a010203, &bad));
  EXPECT_EQ(0, CheckAcl("-0.0.0.0/0,+10.0.0.0/8", 0x0b010203, &bad));
  EXPECT_EQ(777, ThrottleRate("0.0.0.0/0=777", 0xc0a80105, "/x"));
  EXPECT_EQ(0, ThrottleRate("10.0.0.0/8=777", 0xc0a80105, "/x"));
}

// The result is the number of bytes written before the NUL, or -1 when dst is too small: "abcd"
// into 3 bytes leaves "ab" and the NUL. Broken escapes are copied as they are, and "+" becomes a
// blank only with form set.
TEST(PellochParseTest, UrlDecode) {
  struct Case {
    const char* src;
    int dst_size;
    int form;
    const char* out;
    int result;
  } cases[] = {
      {"a%2Fb", 10, 1, "a/b", 3},     {"a+b", 10, 1, "a b", 3},   {"a+b", 10, 0, "a+b", 3},
      {"a%", 10, 0, "a%", 2},         {"a%4", 10, 0, "a%4", 3},   {"abcd", 3, 0, "ab", -1},
      {"%2e%2E", 10, 0, "..", 2},     {"%zz", 10, 0, "%zz", 3},
  };
  for (const Case& c : cases) {
    char dst[16];
    EXPECT_EQ(c.result,
              pl_url_decode(c.src, static_cast<int>(strlen(c.src)), dst, c.dst_size, c.form))
        << c.src;
    EXPECT_STREQ(c.out, dst) << c.src;
  }
}

// ".." is dropped, not resolved, so "/a/../b" becomes "/a/b" and not "/b". In "/a/....//b" both
// pairs of dots go, then the slashes left side by side. A single "." stays.
TEST(PellochParseTest, NormalizeUri) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/a/../b", "/a/b"},    {"//x//y", "/x/y"},     {"/../../etc/passwd", "/etc/passwd"},
      {"/a\\..\\b", "/a\\b"}, {"/a/./b", "/a/./b"},   {"/a/....//b", "/a/b"},
      {"/", "/"},             {"/a/..", "/a/"},
  };
  for (const Case& c : cases) {
    std::string s = c.in;
    // The string shrinks in place but s.size() keeps the old length, so the comparison goes by the
    // NUL.
    NormalizeUri(&s[0]);
    EXPECT_STREQ(c.out, s.c_str()) << c.in;
  }
}

// The result is the length matched from the start, so 0 is a match (the empty pattern) and -1 is
// none. "*" stops at "/" and "**" does not, "$" demands the end of the subject, "|" separates
// alternatives, and letter case is ignored.
TEST(PellochParseTest, MatchPattern) {
  struct Case {
    const char* pattern;
    const char* subject;
    int result;
  } cases[] = {
      {"**.cgi$", "/a/b/x.cgi", 10},   {"**.cgi$", "/a/b/x.cgi2", -1},
      {"**.cgi$|**.pl$", "/x.pl", 5},  {"/foo", "/foo/bar", 4},
      {"/*/x", "/a/x", 4},             {"/*/x", "/a/b/x", -1},
      {"/**/x", "/a/b/x", 6},          {"?", "", -1},
      {"**.HTPASSWD$", "/d/.htpasswd", 12}, {"", "/anything", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.result, MatchPattern(c.pattern, static_cast<int>(strlen(c.pattern)), c.subject))
        << c.pattern << " " << c.subject;
  }
}

TEST(PellochParseTest, PortSpec) {
  struct Case {
    const char* spec;
    bool valid;
    uint32_t ip;
    int port;
    bool ssl;
    bool redirect;
  } cases[] = {
      {"8080", true, 0, 8080, false, false},
      {"127.0.0.1:8080", true, 0x7f000001, 8080, false, false},
      {"8443s", true, 0, 8443, true, false},
      {"8080r", true, 0, 8080, false, true},
      {"0", true, 0, 0, false, false},
      {"8080x", false, 0, 0, false, false},
      {"70000", false, 0, 0, false, false},
      {"abc", false, 0, 0, false, false},
      {"300.0.0.1:80", false, 0, 0, false, false},
      {"", false, 0, 0, false, false},
  };
  for (const Case& c : cases) {
    PortSpec spec;
    int n = ParsePortSpec(c.spec, static_cast<int>(strlen(c.spec)), &spec);
    EXPECT_EQ(c.valid, n > 0) << c.spec;
    // PortSpec starts uninitialised, so its fields are read only after a successful parse.
    if (!c.valid || n == 0) continue;
    EXPECT_EQ(c.ip, spec.ip) << c.spec;
    EXPECT_EQ(c.port, spec.port) << c.spec;
    EXPECT_EQ(c.ssl, spec.is_ssl) << c.spec;
    EXPECT_EQ(c.redirect, spec.ssl_redirect) << c.spec;
  }
}

// An address that no element of a "+" list matches is denied. A missing sign or a prefix above 32
// gives -1, which AcceptNewConnection treats like a denial.
TEST(PellochParseTest, AccessControlList) {
  const uint32_t local = 0x7f000001, ten = 0x0a010203, other = 0xc0a80001;
  const char* bad = nullptr;
  EXPECT_EQ(1, CheckAcl(nullptr, other, &bad));
  EXPECT_EQ(1, CheckAcl("-0.0.0.0/0,+127.0.0.1", local, &bad));
  EXPECT_EQ(0, CheckAcl("-0.0.0.0/0,+127.0.0.1", other, &bad));
  EXPECT_EQ(1, CheckAcl("+10.0.0.0/8", ten, &bad));
  EXPECT_EQ(0, CheckAcl("+10.0.0.0/8", other, &bad));
  EXPECT_EQ(-1, CheckAcl("10.0.0.0/8", ten, &bad));
  EXPECT_EQ(-1, CheckAcl("+10.0.0.0/33", ten, &bad));
}

// The units are powers of 1024, so 1.5k is 1536 and 2m is 2 * 1024 * 1024. The last applicable
// pair wins, but a malformed one is passed over and the earlier rate of 10 stays.
TEST(PellochParseTest, ThrottleRate) {
  const uint32_t local = 0x7f000001, other = 0xc0a80001;
  struct Case {
    const char* list;
    uint32_t ip;
    const char* uri;
    int rate;
  } cases[] = {
      {nullptr, local, "/", 0},
      {"*=1k", local, "/", 1024},
      {"*=2m", local, "/", 2097152},
      {"*=10,127.0.0.0/8=20", local, "/", 20},
      {"*=10,127.0.0.0/8=20", other, "/", 10},
      {"*=10,/big/*=5", other, "/big/x", 5},
      {"*=10,/big/*=5", other, "/small", 10},
      {"*=10,*=-3", local, "/", 10},    // negative: skipped
      {"*=10,*=abc", local, "/", 10},   // not a number: skipped
      {"*=10,*=5x", local, "/", 10},    // bad unit: skipped
      {"*=1.5k", local, "/", 1536},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.rate, ThrottleRate(c.list, c.ip, c.uri)) << (c.list ? c.list : "null");
  }
}

TEST(PellochParseTest, ContentLength) {
  int64_t v = -1;
  EXPECT_TRUE(ParseContentLength("0", &v));
  EXPECT_EQ(0, v);
  EXPECT_TRUE(ParseContentLength("12345", &v));
  EXPECT_EQ(12345, v);
  // The last value has 20 digits and the largest int64_t has 19, so it must be refused and not
  // wrap around.
  for (const char* bad : {"", "-1", "1 2", "+3", "0x10", "99999999999999999999"}) {
    EXPECT_FALSE(ParseContentLength(bad, &v)) << bad;
  }
}

// The cases 1709251199 and 1709251200 are one second apart across the end of 29 February 2024, so
// a missed leap day would show. A result of 0 stands for no usable date.
TEST(PellochParseTest, HttpDates) {
  // 1,772,323,200 is 2026-03-01 00:00:00 GMT; 2024 is a leap year.
  struct Case {
    const char* text;
    int64_t expected;
  } cases[] = {
      {"Sun, 01 Mar 2026 00:00:00 GMT", 1772323200},
      {"01 Mar 2026 00:00:00", 1772323200},
      {"01/Mar/2026 00:00:00", 1772323200},
      {"01-Mar-2026 00:00:00 +0100", 1772323200},  // the zone is not read
      {"Thu, 29 Feb 2024 23:59:59 GMT", 1709251199},
      {"Fri, 01 Mar 2024 00:00:00 GMT", 1709251200},
      {"Wed, 31 Jan 2024 12:30:45 GMT", 1706704245},
      {"Thu, 01 Jan 1970 00:00:01 GMT", 0},  // the year must be after 1970
      {"Sun, 01 mar 2026 00:00:00 GMT", 0},  // month names are exact
      {"Sun, 01 Mar 2026", 0},
      {"Sun, 01 Mar 2026 25:00:00 GMT", 0},
      {"garbage", 0},
      {"", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expected, ParseHttpDate(c.text)) << c.text;
}

}  // namespace pelloch
