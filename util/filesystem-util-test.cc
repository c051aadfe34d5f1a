// Copyright (c) the Orvex developers.

#include "util/filesystem-util.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "util/scoped-temp-dir.h"

namespace orvex {
namespace {

// Runs the file-system helpers against real files in a temporary directory and checks both the
// effect on disk and the exact error text. SetUp gives each test the same small tree: a directory
// with one file in it, a ten-byte file and two symbolic links that point at each other. The tests
// name entries relative to that tree, Path makes them absolute, and Size and IsDir look at the
// result through stat rather than through the code under test.
class FileSystemUtilTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, mkdir(Path("dir").c_str(), 0755));
    WriteFile("dir/f", "contents");
    WriteFile("file", "0123456789");
    // Neither link ever reaches a real file, so resolving one fails with ELOOP. symlink does not
    // need its target to exist, which lets the first link be made before the second.
    ASSERT_EQ(0, symlink(Path("loop-b").c_str(), Path("loop-a").c_str()));
    ASSERT_EQ(0, symlink(Path("loop-a").c_str(), Path("loop-b").c_str()));
  }

  std::string Path(const std::string& name) const { return dir_.path() + "/" + name; }

  void WriteFile(const std::string& name, const std::string& data) {
    std::ofstream out(Path(name));
    out << data;
    ASSERT_TRUE(out.good());
  }

  // -1 when the path does not exist.
  int64_t Size(const std::string& name) const {
    struct stat st;
    return stat(Path(name).c_str(), &st) == 0 ? st.st_size : -1;
  }

  bool IsDir(const std::string& name) const {
    struct stat st;
    return stat(Path(name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }

  static std::string ErrorText(int err) {
    // Repeats the format of GetStrErrMsg for a given number, so the expected text does not depend
    // on the current errno.
    return "Error(" + std::to_string(err) + "): " + strerror(err);
  }

  static void ExpectError(const std::string& expected, const Status& status) {
    EXPECT_EQ(StatusCode::RUNTIME_ERROR, status.code());
    EXPECT_EQ(expected, status.GetErrorMsg());
  }

  ScopedTempDir dir_;
  // A component longer than any file system takes (ENAMETOOLONG).
  const std::string too_long_ = std::string(300, 'x');
};

TEST_F(FileSystemUtilTest, CreateDirectories) {
  // "dir" already exists with a file in it and "new" does not, so one call covers both replacing
  // and creating.
  ASSERT_TRUE(FileSystemUtil::CreateDirectories({Path("dir"), Path("new")}).ok());
  EXPECT_TRUE(IsDir("dir"));
  EXPECT_EQ(-1, Size("dir/f"));  // emptied
  EXPECT_TRUE(IsDir("new"));

  // The first failure stops the loop; what came before stays.
  struct Case {
    std::string bad;
    int err;
  };
  // ENOENT comes from a parent that is missing, ENOTDIR from a parent that is a regular file. In
  // the second round "before" already exists and is simply made again.
  for (const Case& c : {Case{"no-parent/x", ENOENT}, Case{"file/x", ENOTDIR}}) {
    SCOPED_TRACE(c.bad);
    Status status = FileSystemUtil::CreateDirectories(
        {Path("before"), Path(c.bad), Path("after")});
    ExpectError("Encountered error creating directory " + Path(c.bad) + ": " + strerror(c.err),
                status);
    EXPECT_TRUE(IsDir("before"));
    EXPECT_FALSE(IsDir("after"));
  }
}

TEST_F(FileSystemUtilTest, RemovePaths) {
  // The missing path sits in the middle, so the removal of "file" also shows that the loop went on
  // past it.
  ASSERT_TRUE(FileSystemUtil::RemovePaths({Path("dir"), Path("missing"), Path("file")}).ok());
  EXPECT_EQ(-1, Size("dir"));
  EXPECT_EQ(-1, Size("file"));

  WriteFile("first", "x");
  WriteFile("last", "x");
  Status status =
      FileSystemUtil::RemovePaths({Path("first"), Path(too_long_), Path("last")});
  ExpectError("Encountered error removing directory " + Path(too_long_) + ": "
              + strerror(ENAMETOOLONG), status);
  EXPECT_EQ(-1, Size("first"));
  // Still its one byte: the failure on the middle path ended the loop before this one was reached.
  EXPECT_EQ(1, Size("last"));
}

TEST_F(FileSystemUtilTest, CreateFile) {
  ASSERT_TRUE(FileSystemUtil::CreateFile(Path("new")).ok());
  struct stat st;
  ASSERT_EQ(0, stat(Path("new").c_str(), &st));
  EXPECT_EQ(0, st.st_size);
  // The mask drops the file type bits and keeps the permissions. The process umask applies to new
  // files, so this expects one that leaves the owner's read and write bits alone.
  EXPECT_EQ(0600u, st.st_mode & 0777);
  ASSERT_TRUE(FileSystemUtil::CreateFile(Path("file")).ok());
  EXPECT_EQ(0, Size("file"));  // truncated

  for (const auto& c : {std::make_pair(std::string("missing/f"), ENOENT),
                        std::make_pair(std::string("file/f"), ENOTDIR)}) {
    // The number appears twice in the message, once after "errno=" and once inside the "Error(n)"
    // text.
    ExpectError("Create file " + Path(c.first) + " failed with errno=" + std::to_string(c.second)
                + " description=" + ErrorText(c.second),
                FileSystemUtil::CreateFile(Path(c.first)));
  }
}

TEST_F(FileSystemUtilTest, ResizeFile) {
  ASSERT_TRUE(FileSystemUtil::ResizeFile(Path("file"), 1 << 20).ok());
  EXPECT_EQ(1 << 20, Size("file"));
  std::ifstream in(Path("file"));
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration. Stream buffer iterators take every byte as it is, including the zero bytes
  // checked below.
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ("0123456789", data.substr(0, 10));
  // Growing from 10 to 1048576 bytes must leave 1048566 zero bytes after the old contents.
  EXPECT_EQ(std::string((1 << 20) - 10, '\0'), data.substr(10));
  ASSERT_TRUE(FileSystemUtil::ResizeFile(Path("file"), 3).ok());
  EXPECT_EQ(3, Size("file"));

  ExpectError("Truncate file " + Path("missing") + " to length 10 failed with errno 2 ("
              + ErrorText(ENOENT) + ")",
              FileSystemUtil::ResizeFile(Path("missing"), 10));
  // A negative length is passed on to the system call, which rejects it with EINVAL and leaves the
  // file alone.
  ExpectError("Truncate file " + Path("file") + " to length -1 failed with errno 22 ("
              + ErrorText(EINVAL) + ")",
              FileSystemUtil::ResizeFile(Path("file"), -1));
}

TEST_F(FileSystemUtilTest, VerifyIsDirectory) {
  EXPECT_TRUE(FileSystemUtil::VerifyIsDirectory(Path("dir")).ok());
  // The first two paths fail with different errno values, ENOENT and ENOTDIR, yet both must read
  // as "does not exist". The last two can't be resolved at all and must carry the system's reason
  // instead.
  const std::pair<std::string, std::string> cases[] = {
      {Path("missing"), "Directory path " + Path("missing") + " does not exist"},
      {Path("file/x"), "Directory path " + Path("file/x") + " does not exist"},
      {Path("file"), "Path " + Path("file") + " is not a directory"},
      {Path(too_long_), "Encountered exception while verifying existence of directory path "
                            + Path(too_long_) + ": " + strerror(ENAMETOOLONG)},
      {Path("loop-a"), "Encountered exception while verifying existence of directory path "
                           + Path("loop-a") + ": " + strerror(ELOOP)},
  };
  for (const auto& c : cases) ExpectError(c.second, FileSystemUtil::VerifyIsDirectory(c.first));
}

TEST_F(FileSystemUtilTest, GetSpaceAvailable) {
  uint64_t available = 0;
  ASSERT_TRUE(FileSystemUtil::GetSpaceAvailable(Path("dir"), &available).ok());
  struct statvfs vfs;
  ASSERT_EQ(0, statvfs(Path("dir").c_str(), &vfs));
  // Others write to the same disk meanwhile, so compare within 1% of its size.
  uint64_t capacity = vfs.f_blocks * vfs.f_frsize;
  // f_bavail leaves out blocks reserved for privileged users, which f_bfree would count.
  uint64_t expected = vfs.f_bavail * vfs.f_frsize;
  EXPECT_GT(available, 0u);
  EXPECT_LE(available, capacity);
  // The values are unsigned, so the smaller is subtracted from the larger; the other way round
  // would wrap to a huge number.
  EXPECT_LT(available > expected ? available - expected : expected - available, capacity / 100);

  // An arbitrary marker, so that a write on the failure path would show.
  available = 12345;
  ExpectError("Encountered exception while checking available space for path "
              + Path("missing") + ": " + strerror(ENOENT),
              FileSystemUtil::GetSpaceAvailable(Path("missing"), &available));
  EXPECT_EQ(12345u, available);
}

}  // namespace
}  // namespace orvex
