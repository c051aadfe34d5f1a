// Copyright (c) the Orvex developers.

#include "platform/hdfs/local-path.h"

#include <errno.h>

#include <gtest/gtest.h>

namespace orvex_hdfs {
namespace {

struct Case {
  bool local_fs;
  std::string path;
  int error;
  std::string normalized;
};

TEST(LocalPathTest, NormalizePath) {
  const Case cases[] = {
      {false, "/a/b", 0, "/a/b"},
      {false, "/", 0, "/"},
      {false, "//", 0, "/"},
      {false, "hdfs://nn:8020/a//b/./c/", 0, "/a/b/c"},
      {false, "hdfs://nn:8020", 0, "/"},
      {false, "hdfs:/a", 0, "/a"},
      {false, "/a/..b/.../c.", 0, "/a/..b/.../c."},
      {false, "/a:b", 0, "/a:b"},
      {true, "file:///tmp/x", 0, "/tmp/x"},
      {true, "file://localhost/tmp/x", 0, "/tmp/x"},
      {true, "file:/tmp", 0, "/tmp"},
      {true, "/tmp/./x/", 0, "/tmp/x"},
      // Refused: nothing that could leave the name space or means another one.
      {false, "", EINVAL, ""},
      {false, "a/b", EINVAL, ""},
      {false, "..", EINVAL, ""},
      {false, "/a/../b", EINVAL, ""},
      {false, "/a/b/..", EINVAL, ""},
      {false, "hdfs://nn/../etc", EINVAL, ""},
      {false, "hdfs:a", EINVAL, ""},
      {false, "s3a://bucket/x", EINVAL, ""},
      {false, "file:///tmp/x", EINVAL, ""},
      {false, "a:b", EINVAL, ""},
      {false, std::string("/a\0/../b", 8), EINVAL, ""},
      {false, std::string("/a\0", 3), EINVAL, ""},
      {true, "hdfs://nn/tmp", EINVAL, ""},
      {true, "/tmp/../etc", EINVAL, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // A marker no row expects, so a refused path that still wrote its output would show.
    std::string normalized = "unchanged";
    EXPECT_EQ(c.error, NormalizePath(c.local_fs, c.path, &normalized));
    // For refused rows the table's own text is ignored and the marker must survive.
    EXPECT_EQ(c.error == 0 ? c.normalized : "unchanged", normalized);
  }
}

TEST(LocalPathTest, LocalPath) {
  EXPECT_EQ("/r", LocalPath("/r", "/"));
  EXPECT_EQ("/r/a/b", LocalPath("/r", "/a/b"));
  // With an empty root the slash has to stay, whereas "/r" joined with "/" drops it.
  EXPECT_EQ("/", LocalPath("", "/"));
  EXPECT_EQ("/a", LocalPath("", "/a"));
}

}  // namespace
}  // namespace orvex_hdfs
