// Copyright (c) the Orvex developers.

#include "util/hdfs-util.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "util/hdfs-test-util.h"
#include "util/scoped-temp-dir.h"

namespace orvex {
namespace {

// Tests the single-file helpers on real files through two connections: fs_, whose names live below
// dir_/root, and local_, which takes ordinary local paths. Expected values come from outside the
// helpers, such as the length of the data written, the local stat and strerror.
class HdfsUtilTest : public testing::Test {
 protected:
  void SetUp() override {
    fs_ = ConnectHdfsBelow(dir_.path() + "/root");
    ASSERT_NE(nullptr, fs_);
    local_ = hdfsConnect(nullptr, 0);
    ASSERT_NE(nullptr, local_);
  }

  void TearDown() override {
    hdfsDisconnect(fs_);
    hdfsDisconnect(local_);
  }

  static std::string ErrorText(int err) {
    return "Error(" + std::to_string(err) + "): " + strerror(err);
  }

  ScopedTempDir dir_;
  hdfsFS fs_ = nullptr;
  hdfsFS local_ = nullptr;
};

TEST(HdfsErrorMsgTest, AppendsTheSystemError) {
  // errno is set by hand in place of a failed HDFS call, since the function reads only the current
  // value.
  errno = ENOENT;
  EXPECT_EQ("Failed to open HDFS file /a/b\n" + std::string("Error(2): ") + strerror(ENOENT),
            GetHdfsErrorMsg("Failed to open HDFS file ", "/a/b"));
  // With no error pending the system text is empty, and the message ends at the line feed.
  errno = 0;
  EXPECT_EQ("Failed to connect to HDFS.\n", GetHdfsErrorMsg("Failed to connect to HDFS.", ""));
}

TEST_F(HdfsUtilTest, SizeAndModificationTime) {
  WriteHdfsFile(fs_, "/t/f", "12345");
  int64_t size = -1;
  ASSERT_TRUE(GetFileSize(fs_, "/t/f", &size).ok());
  EXPECT_EQ(5, size);
  struct stat st;
  ASSERT_EQ(0, stat((dir_.path() + "/root/t/f").c_str(), &st));
  int64_t mtime = -1;
  // A path with scheme and host must reach the same file as the plain /t/f.
  ASSERT_TRUE(GetLastModificationTime(fs_, "hdfs://nn/t/f", &mtime).ok());
  EXPECT_EQ(st.st_mtime, mtime);

  // The two paths fail differently: the first does not exist (ENOENT), the second treats the plain
  // file /t/f as a directory (ENOTDIR).
  for (const char* path : {"/t/missing", "/t/f/below"}) {
    SCOPED_TRACE(path);
    int err = strcmp(path, "/t/missing") == 0 ? ENOENT : ENOTDIR;
    std::string expected = std::string("Failed to get file info ") + path + "\n" + ErrorText(err);
    Status status = GetFileSize(fs_, path, &size);
    EXPECT_EQ(StatusCode::INTERNAL_ERROR, status.code());
    EXPECT_EQ(expected, status.GetErrorMsg());
    EXPECT_EQ(expected, GetLastModificationTime(fs_, path, &mtime).GetErrorMsg());
  }
  // The failed calls above were given the same variable and must have left it alone.
  EXPECT_EQ(5, size);
}

TEST_F(HdfsUtilTest, IsHiddenFile) {
  // Only the first character counts, so "a_" and "a." are visible while "_" and "." alone are
  // hidden.
  const std::pair<const char*, bool> cases[] = {
      {"", false}, {"a", false}, {"data.txt", false}, {"a.", false}, {"a_", false},
      {".", true}, {"_", true}, {".hidden", true}, {"_SUCCESS", true}, {"_tmp.x", true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.second, IsHiddenFile(c.first)) << c.first;
}

TEST_F(HdfsUtilTest, CopyHdfsFile) {
  WriteHdfsFile(fs_, "/lib/udf.so", "library bytes");
  std::string local_path = dir_.path() + "/udf.1.so";
  ASSERT_TRUE(CopyHdfsFile(fs_, "/lib/udf.so", local_, local_path).ok());
  int64_t size = -1;
  ASSERT_TRUE(GetFileSize(local_, local_path.c_str(), &size).ok());
  // "library bytes" is 13 characters long.
  EXPECT_EQ(13, size);

  // The destination already exists from the first copy, so the failure comes from the missing
  // source.
  Status status = CopyHdfsFile(fs_, "/lib/missing.so", local_, local_path);
  EXPECT_EQ(StatusCode::INTERNAL_ERROR, status.code());
  EXPECT_EQ("Failed to copy /lib/missing.so to " + local_path + ": \n" + ErrorText(ENOENT),
            status.GetErrorMsg());
}

}  // namespace
}  // namespace orvex
