// Copyright (c) the Orvex developers.

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "httpd/pelloch-test-util.h"
#include "httpd/pelloch.h"

namespace pelloch {
namespace {

TEST(PellochUtilTest, UrlEncode) {
  struct Case {
    const char* src;
    size_t dst_size;
    const char* expected;
  } cases[] = {
      {"a b/c.txt", 64, "a%20b%2fc.txt"},
      {"._-$,;~()AZaz09", 64, "._-$,;~()AZaz09"},
      {"!*+:@?&=%\"<", 64, "%21%2a%2b%3a%40%3f%26%3d%25%22%3c"},
      {"\xff\x80\x01", 64, "%ff%80%01"},
      {"", 8, ""},
      // Output stops before an escape that no longer fits whole.
      {"ab c", 5, "ab"},
      {"ab c", 6, "ab%20"},
      {"ab c", 7, "ab%20c"},
      {"abc", 3, "ab"},
      {"abc", 1, ""},
  };
  for (const Case& c : cases) {
    char dst[64];
    memset(dst, 'Z', sizeof(dst));
    pl_url_encode(c.src, dst, c.dst_size);
    EXPECT_STREQ(c.expected, dst) << c.src << " size " << c.dst_size;
  }
  // Nothing is written past the given size, and a size of 0 writes nothing.
  char small[8];
  memset(small, 'Z', sizeof(small));
  pl_url_encode("////", small, 4);
  EXPECT_EQ(std::string("%2f\0ZZZZ", 8), std::string(small, 8));
  pl_url_encode("x", small, 0);
  EXPECT_EQ('%', small[0]);
}

TEST(PellochUtilTest, GetVar) {
  const std::string form = "x=1&xy=2&Y=%41&q=a+b%2Bc&bad=%zz%4&empty=&flag&x=again&big=12345";
  struct Case {
    std::string data;
    const char* name;
    size_t dst_size;
    int result;
    const char* value;
  } cases[] = {
      {form, "x", 32, 1, "1"},  // the first of repeated names
      {form, "xy", 32, 1, "2"},
      {form, "y", 32, 1, "A"},  // names ignore case; %-escapes decoded
      {form, "q", 32, 5, "a b+c"},
      {form, "bad", 32, 5, "%zz%4"},  // broken escapes stay as they are
      {form, "empty", 32, 0, ""},
      {form, "flag", 32, -1, ""},  // a name without "=" has no value
      {form, "missing", 32, -1, ""},
      {form, "big", 6, 5, "12345"},
      {form, "big", 5, -2, ""},  // no room for the NUL
      {form, "big", 1, -2, ""},
      {"ax=1", "x", 32, -1, ""},  // only whole names count
      {"a=1&&b=2", "b", 32, 1, "2"},
      {"=v", "", 32, 1, "v"},
      {"x=123", "x", 32, 3, "123"},
  };
  for (const Case& c : cases) {
    char dst[32];
    strcpy(dst, "junk");
    EXPECT_EQ(c.result, pl_get_var(c.data.data(), c.data.size(), c.name, dst, c.dst_size))
        << c.data << " " << c.name;
    EXPECT_STREQ(c.value, dst) << c.data << " " << c.name;
  }
  // Only data_len bytes are data: no terminator is needed, nothing after it
  // is read.
  const char unterminated[] = {'x', '=', '1', '2', '3'};
  char dst[8];
  EXPECT_EQ(1, pl_get_var(unterminated, 3, "x", dst, sizeof(dst)));
  EXPECT_STREQ("1", dst);
  EXPECT_EQ(-1, pl_get_var(unterminated, 1, "x", dst, sizeof(dst)));
  EXPECT_EQ(-1, pl_get_var(nullptr, 3, "x", dst, sizeof(dst)));
  EXPECT_STREQ("", dst);
  EXPECT_EQ(-1, pl_get_var("x=1", 3, nullptr, dst, sizeof(dst)));
  EXPECT_EQ(-2, pl_get_var("x=1", 3, "x", nullptr, 8));
  EXPECT_EQ(-2, pl_get_var("x=1", 3, "x", dst, 0));
}

TEST(PellochUtilTest, GetCookie) {
  struct Case {
    const char* header;
    const char* name;
    size_t dst_size;
    int result;
    const char* value;
  } cases[] = {
      {"a=1; b=\"two\"", "a", 32, 1, "1"},
      {"a=1; b=\"two\"", "b", 32, 3, "two"},
      {"a=1; b=\"two\"", "B", 32, 3, "two"},
      {"xa=1; a=2", "a", 32, 1, "2"},  // "xa" is another cookie
      {"a=1;b=2", "b", 32, 1, "2"},
      {"a=1;b=2", "a", 32, 1, "1"},
      {"ab=1; a=2", "a", 32, 1, "2"},
      {"c=v;", "c", 32, 1, "v"},
      {"e=; f=1", "e", 32, 0, ""},
      {"q=\"\"", "q", 32, 2, "\"\""},  // nothing between the quotes: kept
      {"q=\"x\"", "q", 32, 1, "x"},
      {"a=1", "b", 32, -1, ""},
      {"a", "a", 32, -1, ""},
      {"a=12345", "a", 5, -3, ""},
      {"a=12345", "a", 6, 5, "12345"},
      {"", "a", 32, -1, ""},
  };
  for (const Case& c : cases) {
    char dst[32];
    strcpy(dst, "junk");
    EXPECT_EQ(c.result, pl_get_cookie(c.header, c.name, dst, c.dst_size))
        << c.header << " " << c.name;
    EXPECT_STREQ(c.value, dst) << c.header << " " << c.name;
  }
  char dst[8];
  EXPECT_EQ(-2, pl_get_cookie("a=1", "a", nullptr, 8));
  EXPECT_EQ(-2, pl_get_cookie("a=1", "a", dst, 0));
  EXPECT_EQ(-1, pl_get_cookie(nullptr, "a", dst, sizeof(dst)));
}

// The digests agree with md5sum's for the same bytes, however they are split
// into strings.
TEST(PellochUtilTest, Md5MatchesMd5sum) {
  char dir[] = "/tmp/pelloch-md5-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  const std::string file = std::string(dir) + "/data";
  auto md5sum = [&](const std::string& data) {
    FILE* f = fopen(file.c_str(), "wb");
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
    return RunCommand("md5sum < " + file).substr(0, 32);
  };
  const std::string big(100000, '\xa7');
  const std::string mixed = "user:realm:p\xc3\xa4ss\n\t";
  char buf[33];
  EXPECT_EQ(md5sum(""), pl_md5(buf, nullptr));
  EXPECT_EQ(md5sum("abc"), pl_md5(buf, "abc", nullptr));
  EXPECT_EQ(md5sum("abc"), pl_md5(buf, "a", "bc", nullptr));
  EXPECT_EQ(md5sum("abc"), pl_md5(buf, "", "a", "", "b", "c", nullptr));
  EXPECT_EQ(md5sum(mixed), pl_md5(buf, "user:", "realm:", mixed.c_str() + 11, nullptr));
  EXPECT_EQ(md5sum(big + big), pl_md5(buf, big.c_str(), big.c_str(), nullptr));
  EXPECT_EQ(buf, pl_md5(buf, "x", nullptr));
  EXPECT_EQ(32u, strlen(buf));
  RunCommand(std::string("rm -rf ") + dir);
}

}  // namespace
}  // namespace pelloch
