// Copyright (c) the Orvex developers.

#include "util/hdfs-bulk-ops.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <map>
#include <memory>

#include <gtest/gtest.h>

#include "util/hdfs-test-util.h"
#include "util/scoped-temp-dir.h"
#include "util/test-util.h"

namespace orvex {
namespace {

// Exercises HdfsOperationSet and its worker pool on a private tree, where the HDFS path /e/a is
// the local file root/e/a below dir_. The tests fill a set with Add, run it with Execute, and
// compare both errors() and the files left behind with what the operations should have done. The
// files are checked mainly with the local stat, so a wrong effect shows even when Execute reports
// success. The fixture supplies one connection and a pool of 16 workers; the constructor checks at
// the end need neither.
class HdfsBulkOpsTest : public testing::Test {
 protected:
  void SetUp() override {
    InitThreadingOnce();
    pool_.reset(CreateHdfsOpThreadPool("hdfs-worker-pool", 16, 1024));
    fs_ = ConnectHdfsBelow(dir_.path() + "/root");
    // A fatal failure in SetUp keeps gtest from running the test body, so the tests use fs_
    // without checking it.
    ASSERT_NE(nullptr, fs_);
  }

  void TearDown() override {
    // The pool goes while fs_ is still connected, because operations on its workers reach the
    // connection through their set.
    pool_.reset();
    hdfsDisconnect(fs_);
  }

  // Callers rely on the write creating missing parents: /m/dtc/d-0/old is made in a tree where
  // /m/dtc does not exist yet.
  void MakeFile(const std::string& path) { WriteHdfsFile(fs_, path, ""); }

  void MakeDir(const std::string& path) { ASSERT_EQ(0, hdfsCreateDirectory(fs_, path.c_str())); }

  // The stat of 'path' below the local root; false when it does not exist.
  bool Stat(const std::string& path, struct stat* st = nullptr) {
    struct stat ignored;
    // 'path' must be absolute and without a scheme: "/e/a" is simply appended to the local root.
    std::string local = dir_.path() + "/root" + path;
    return stat(local.c_str(), st != nullptr ? st : &ignored) == 0;
  }

  // A missing path or a plain file gives false before anything is listed.
  bool IsEmptyDir(const std::string& path) {
    struct stat st;
    if (!Stat(path, &st) || !S_ISDIR(st.st_mode)) return false;
    // Starting at -1 keeps a listing that never sets the count from passing as an empty directory.
    int n = -1;
    hdfsFileInfo* list = hdfsListDirectory(fs_, path.c_str(), &n);
    hdfsFreeFileInfo(list, n);
    return n == 0;
  }

  // Builds the text expected from GetStrErrMsg; going through strerror keeps the tests independent
  // of the platform's wording.
  static std::string ErrorText(int err) {
    return "Error(" + std::to_string(err) + "): " + strerror(err);
  }

  ScopedTempDir dir_;
  hdfsFS fs_ = nullptr;
  std::unique_ptr<HdfsOpThreadPool> pool_;
};

// Five operations for each of 200 indexes make 1000, within the queue length of 1024 given to the
// pool. They work on separate paths, so the result does not depend on the order in which the
// workers take them.
TEST_F(HdfsBulkOpsTest, ThousandMixedOperations) {
  const int n = 200;
  // The parent of the rename targets is made up front, since no operation in the set creates it.
  MakeDir("/m/renamed");
  HdfsOperationSet set(&fs_);
  for (int i = 0; i < n; ++i) {
    std::string s = std::to_string(i);
    MakeFile("/m/rename/src-" + s);
    MakeFile("/m/dtc/d-" + s + "/old");
    // Even indexes delete a plain file and odd ones a directory with contents, so DELETE must also
    // work recursively.
    if (i % 2 == 0) {
      MakeFile("/m/del/f-" + s);
    } else {
      MakeFile("/m/del/f-" + s + "/inside/file");
    }
    MakeDir("/m/chmod/c-" + s);
  }
  for (int i = 0; i < n; ++i) {
    std::string s = std::to_string(i);
    set.Add(RENAME, "/m/rename/src-" + s, "/m/renamed/dst-" + s);
    set.Add(DELETE_THEN_CREATE, "/m/dtc/d-" + s);
    set.Add(DELETE, "/m/del/f-" + s);
    // /m/new does not exist beforehand, so these operations need missing parents created, possibly
    // by several workers at once.
    set.Add(CREATE_DIR, "/m/new/a-" + s + "/b");
    // The path is a full URI here, while the check below uses the bare path. Two alternating modes
    // mean that one fixed default could not satisfy every index.
    set.Add(CHMOD, "hdfs://nn/m/chmod/c-" + s, static_cast<int16_t>(i % 2 ? 0700 : 0751));
  }
  ASSERT_TRUE(set.Execute(pool_.get(), false));
  EXPECT_TRUE(set.errors().empty());

  for (int i = 0; i < n; ++i) {
    SCOPED_TRACE(i);
    std::string s = std::to_string(i);
    EXPECT_FALSE(Stat("/m/rename/src-" + s));
    EXPECT_TRUE(Stat("/m/renamed/dst-" + s));
    EXPECT_TRUE(IsEmptyDir("/m/dtc/d-" + s));
    EXPECT_FALSE(Stat("/m/del/f-" + s));
    EXPECT_TRUE(IsEmptyDir("/m/new/a-" + s + "/b"));
    struct stat st;
    ASSERT_TRUE(Stat("/m/chmod/c-" + s, &st));
    // The mask drops the file type bits of st_mode and keeps the permission bits.
    EXPECT_EQ(i % 2 ? 0700u : 0751u, st.st_mode & 07777);
  }
}

// Spreads one failure of each operation type among 40 directory creations that must succeed, to
// show that a failure stops nothing when abort_on_error is false.
TEST_F(HdfsBulkOpsTest, EveryFailureIsRecordedWithoutAbort) {
  MakeFile("/e/a");
  MakeFile("/e/b");
  MakeFile("/e/file");
  HdfsOperationSet set(&fs_);
  set.Add(CHMOD, "/e/missing-chmod", static_cast<int16_t>(0755));
  for (int i = 0; i < 20; ++i) set.Add(CREATE_DIR, "/e/ok-" + std::to_string(i));
  set.Add(RENAME, "/e/a", "/e/b");
  set.Add(DELETE, "/e/missing");
  for (int i = 20; i < 40; ++i) set.Add(CREATE_DIR, "/e/ok-" + std::to_string(i));
  set.Add(DELETE_THEN_CREATE, "/e/missing-dtc");
  set.Add(CREATE_DIR, "/e/file/sub");
  EXPECT_FALSE(set.Execute(pool_.get(), false));

  // Modes appear in octal without a leading zero, so 0755 is expected as 755.
  const std::map<std::string, std::pair<HdfsOpType, std::string>> expected = {
      {"/e/missing-chmod",
       {CHMOD, "Hdfs op (CHMOD /e/missing-chmod 755) failed, error was: " + ErrorText(ENOENT)}},
      {"/e/a", {RENAME, "Hdfs op (RENAME /e/a TO /e/b) failed, error was: " + ErrorText(EEXIST)}},
      {"/e/missing", {DELETE, "Hdfs op (DELETE /e/missing) failed, error was: " + ErrorText(ENOENT)}},
      {"/e/missing-dtc",
       {DELETE_THEN_CREATE,
        "Hdfs op (DELETE_THEN_CREATE /e/missing-dtc) failed, error was: " + ErrorText(ENOENT)}},
      {"/e/file/sub",
       {CREATE_DIR, "Hdfs op (CREATE_DIR /e/file/sub) failed, error was: " + ErrorText(ENOTDIR)}},
  };
  // Workers record failures in any order, so they are compared by source path; the emplace below
  // fails the test if one path is reported twice.
  std::map<std::string, std::pair<HdfsOpType, std::string>> actual;
  for (const HdfsOperationSet::Error& e : set.errors()) {
    EXPECT_TRUE(actual.emplace(e.first.src(), std::make_pair(e.first.op(), e.second)).second);
  }
  EXPECT_EQ(expected, actual);

  // The other operations all ran; the failed delete created nothing.
  for (int i = 0; i < 40; ++i) EXPECT_TRUE(IsEmptyDir("/e/ok-" + std::to_string(i))) << i;
  EXPECT_FALSE(Stat("/e/missing-dtc"));
  EXPECT_TRUE(Stat("/e/a"));
}

TEST_F(HdfsBulkOpsTest, AbortSkipsOperationsAfterAFailure) {
  // One worker runs the operations in order, so every one after the failure
  // starts after it was recorded.
  std::unique_ptr<HdfsOpThreadPool> one(CreateHdfsOpThreadPool("one", 1, 1024));
  HdfsOperationSet set(&fs_);
  set.Add(DELETE, "/a/missing");
  for (int i = 0; i < 100; ++i) set.Add(CREATE_DIR, "/a/skipped-" + std::to_string(i));
  EXPECT_FALSE(set.Execute(one.get(), true));
  ASSERT_EQ(1u, set.errors().size());
  EXPECT_EQ(DELETE, set.errors()[0].first.op());
  // Creating any /a/skipped-N would also have created /a, so this one check covers all 100 skipped
  // operations.
  EXPECT_FALSE(Stat("/a"));

  // On the wide pool Execute still returns, with the one failure.
  HdfsOperationSet wide(&fs_);
  wide.Add(DELETE, "/a/missing");
  for (int i = 0; i < 500; ++i) wide.Add(CREATE_DIR, "/a/maybe-" + std::to_string(i));
  // Creations may already be running when the failure is recorded, so the number of directories
  // made is left unchecked. Returning at all shows that skipped operations are still counted as
  // done.
  EXPECT_FALSE(wide.Execute(pool_.get(), true));
  EXPECT_EQ(1u, wide.errors().size());
}

TEST_F(HdfsBulkOpsTest, EmptySetSucceeds) {
  HdfsOperationSet set(&fs_);
  EXPECT_TRUE(set.Execute(pool_.get(), false));
  EXPECT_TRUE(set.errors().empty());
  // The set keeps the address of the caller's handle, hence the comparison of pointers.
  EXPECT_EQ(&fs_, set.hdfs_connection());
}

TEST_F(HdfsBulkOpsTest, RefusedOffersFailTheSet) {
  // After the shutdown and the join no worker is left to run anything, so each Offer below is
  // refused.
  pool_->Shutdown();
  pool_->Join();
  MakeFile("/s/x");
  HdfsOperationSet set(&fs_);
  set.Add(CREATE_DIR, "/s/a");
  set.Add(RENAME, "/s/x", "/s/y");
  set.Add(CHMOD, "/s/x", static_cast<int16_t>(0644));
  EXPECT_FALSE(set.Execute(pool_.get(), false));  // returns instead of waiting for ever
  // Refusals are recorded by Execute itself on the calling thread, so here the errors follow the
  // order of the Add calls and can be indexed.
  ASSERT_EQ(3u, set.errors().size());
  const std::string suffix = ") failed, error was: the HDFS operation pool is shut down";
  EXPECT_EQ("Hdfs op (CREATE_DIR /s/a" + suffix, set.errors()[0].second);
  EXPECT_EQ("Hdfs op (RENAME /s/x TO /s/y" + suffix, set.errors()[1].second);
  EXPECT_EQ("Hdfs op (CHMOD /s/x 644" + suffix, set.errors()[2].second);
  EXPECT_EQ(CHMOD, set.errors()[2].first.op());
  EXPECT_FALSE(Stat("/s/a"));
  // The source is still in place because the rename never ran.
  EXPECT_TRUE(Stat("/s/x"));
}

TEST(HdfsOpDeathTest, ConstructorsCheckTheirArguments) {
  // This style runs each death test in a freshly started process instead of continuing from a
  // plain fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A null set is enough here, because the constructors only store the pointer and the checks fail
  // before it is used.
  EXPECT_DEATH(HdfsOp(RENAME, "/a", nullptr), "Check failed: op != RENAME");
  EXPECT_DEATH(HdfsOp(DELETE, "/a", "/b", nullptr), "Check failed: op == RENAME");
  EXPECT_DEATH(HdfsOp(DELETE, "/a", static_cast<int16_t>(0755), nullptr),
               "Check failed: op == CHMOD");
  EXPECT_DEATH(HdfsOp(CREATE_DIR, "", nullptr), "Check failed: !src_.empty()");
  EXPECT_DEATH(HdfsOp(RENAME, "/a", "", nullptr), "Check failed: !dst_.empty()");
}

}  // namespace
}  // namespace orvex
