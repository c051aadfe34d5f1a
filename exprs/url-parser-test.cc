// Copyright (c) the Orvex developers.

#include "exprs/url-parser.h"

#include <string>

#include <gtest/gtest.h>

#include "util/cpu-info.h"

namespace orvex {
namespace {

// Checks the URL parser with tables of inputs and expected answers, for cutting out a part,
// finding a query parameter's value and mapping a part name to its enum value. In the first two, a
// null expected text means "not found", which differs from an empty text that was found, so each
// loop compares the found flag first and the text only when one is expected. Many rows pin the cut
// points of oddly formed URLs, so a change in which delimiter wins shows up as a failing row.
const char* const kNull = nullptr;

// Comparisons of string values pick their instructions by the CPU.
class UrlParserTest : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite, so the CPU is already known when a test
  // compares strings.
  static void SetUpTestSuite() { CpuInfo::Init(); }
};

// The part, or kNull when ParseUrl says there is none.
std::string Part(const std::string& url, UrlParser::UrlPart part, bool* found) {
  const StringValue u(url);
  StringValue result;
  *found = UrlParser::ParseUrl(&u, part, &result);
  if (result.len > 0) {
    // A view into the URL, never a copy.
    EXPECT_GE(result.ptr, u.ptr);
    EXPECT_LE(result.ptr + result.len, u.ptr + u.len);
  }
  return result.DebugString();
}

struct PartCase {
  const char* url;
  UrlParser::UrlPart part;
  const char* want;  // kNull: no such part
};

TEST_F(UrlParserTest, Parts) {
  const char* u = "xyz://ann@store:8080/a/b.html?x=1&y=2#frag";
  const PartCase cases[] = {
      {u, UrlParser::PROTOCOL, "xyz"},
      {u, UrlParser::AUTHORITY, "ann@store:8080"},
      {u, UrlParser::USERINFO, "ann"},
      {u, UrlParser::HOST, "store"},
      {u, UrlParser::PATH, "/a/b.html"},
      {u, UrlParser::FILE, "/a/b.html?x=1&y=2"},
      {u, UrlParser::QUERY, "x=1&y=2"},
      {u, UrlParser::REF, "frag"},
      {u, UrlParser::INVALID, kNull},
      {" xyz://h/p ", UrlParser::PATH, "/p"},
      {"xyz://h", UrlParser::PATH, ""},
      {"xyz://h", UrlParser::FILE, ""},
      {"xyz://h", UrlParser::QUERY, kNull},
      {"xyz://h", UrlParser::REF, kNull},
      {"xyz://h", UrlParser::USERINFO, kNull},
      {"xyz://h", UrlParser::AUTHORITY, "h"},
      {"xyz://h?q=1", UrlParser::PATH, ""},
      {"xyz://h?q=1", UrlParser::QUERY, "q=1"},
      {"xyz://h?q=1", UrlParser::HOST, "h"},
      {"xyz://h/x@y/z", UrlParser::HOST, "y"},
      {"xyz://h/x@y/z", UrlParser::USERINFO, "h/x"},
      {"xyz://h#a?b", UrlParser::HOST, "h#a"},
      {"xyz://h#a?b", UrlParser::REF, "a?b"},
      {"xyz://h/p#x?y", UrlParser::PATH, "/p#x"},
      {"xyz://h/p#x?y", UrlParser::FILE, "/p"},
      {"xyz://h/p?q#r", UrlParser::QUERY, "q"},
      {"xyz://h:1/p?q#r", UrlParser::HOST, "h"},
      {"://", UrlParser::PROTOCOL, ""},
      {"://", UrlParser::HOST, ""},
      {"://", UrlParser::PATH, ""},
      {"", UrlParser::PROTOCOL, kNull},
      {"   ", UrlParser::HOST, kNull},
  };
  for (const PartCase& c : cases) {
    bool found;
    const std::string got = Part(c.url, c.part, &found);
    EXPECT_EQ(c.want != kNull, found) << c.url << " part " << c.part;
    if (c.want != kNull) {
      // One side is a std::string, so this compares characters and not pointers.
      EXPECT_EQ(c.want, got) << c.url << " part " << c.part;
    }
  }
  // Without "://" there is no part at all.
  for (int p = UrlParser::INVALID; p <= UrlParser::USERINFO; ++p) {
    bool found;
    Part("h/p", static_cast<UrlParser::UrlPart>(p), &found);
    EXPECT_FALSE(found) << p;
  }
}

TEST_F(UrlParserTest, Keys) {
  struct Case {
    const char* url;
    const char* key;
    UrlParser::UrlPart part;
    const char* want;
  };
  const char* u = "xyz://ann@store:8080/a/b.html?x=1&y=2#frag";
  // In "kk=1&k=2" the first "k" is followed by another "k" and the second is not preceded by a
  // separator, so the answer comes from the third. A bare "?k" is not found, while "?k=" is found
  // with an empty value.
  const Case cases[] = {
      {u, "y", UrlParser::QUERY, "2"},
      {u, "x", UrlParser::QUERY, "1"},
      {u, "a", UrlParser::QUERY, kNull},
      {u, "y", UrlParser::HOST, kNull},
      {u, "", UrlParser::QUERY, kNull},
      {"abc?k=v", "k", UrlParser::QUERY, "v"},
      {"xyz://h/?kk=1&k=2", "k", UrlParser::QUERY, "2"},
      {"xyz://h/?k", "k", UrlParser::QUERY, kNull},
      {"xyz://h/?k=", "k", UrlParser::QUERY, ""},
      {"xyz://h/?k=1#k=2", "k", UrlParser::QUERY, "1"},
      {"xyz://h/?a=1&k=v#r", "k", UrlParser::QUERY, "v"},
      {"  ?k=v  ", "k", UrlParser::QUERY, "v"},
      {"k=v", "k", UrlParser::QUERY, kNull},
      {"?", "k", UrlParser::QUERY, kNull},
      {"", "k", UrlParser::QUERY, kNull},
  };
  for (const Case& c : cases) {
    const StringValue url(c.url);
    const StringValue key(c.key);
    StringValue result;
    const bool found = UrlParser::ParseUrlKey(&url, c.part, &key, &result);
    EXPECT_EQ(c.want != kNull, found) << c.url << " key " << c.key;
    if (c.want != kNull) {
      EXPECT_EQ(c.want, result.DebugString()) << c.url << " key " << c.key;
    }
  }
}

// The near misses cover each way to fail: wrong case, a name too long or too short, the "P" and
// "PA" prefixes shared by real names, and a first byte that starts no name.
TEST_F(UrlParserTest, PartNames) {
  const struct {
    const char* name;
    UrlParser::UrlPart part;
  } cases[] = {
      {"AUTHORITY", UrlParser::AUTHORITY}, {"FILE", UrlParser::FILE},
      {"HOST", UrlParser::HOST},           {"PATH", UrlParser::PATH},
      {"PROTOCOL", UrlParser::PROTOCOL},   {"QUERY", UrlParser::QUERY},
      {"REF", UrlParser::REF},             {"USERINFO", UrlParser::USERINFO},
      {"host", UrlParser::INVALID},        {"", UrlParser::INVALID},
      {"HOSTS", UrlParser::INVALID},       {"HOS", UrlParser::INVALID},
      {"P", UrlParser::INVALID},           {"PA", UrlParser::INVALID},
      {"Z", UrlParser::INVALID},           {"\xff", UrlParser::INVALID},
  };
  for (const auto& c : cases) {
    const StringValue name(c.name);
    EXPECT_EQ(c.part, UrlParser::GetUrlPart(&name)) << c.name;
  }
}

}  // namespace
}  // namespace orvex
