// Copyright (c) the Orvex developers.

#include "platform/hdfs/hdfs.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include <vector>

#include <zlib.h>

#include <gtest/gtest.h>

#include "platform/hdfs/hdfs-fault.h"

namespace {

namespace fs = std::filesystem;

// Each test gets its own local root (and a scratch directory for the local
// file system) and removes only those.
class HdfsTest : public testing::Test {
 protected:
  // The order matters here: the temporary directory comes first because both other paths are built
  // from it. Only the local scratch directory is made by hand. The root is left for the connect to
  // create, as the Connections test checks for its own root.
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/hdfs-test-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    tmp_ = dir;
    root_ = tmp_ + "/root";
    local_dir_ = tmp_ + "/local";
    fs::create_directory(local_dir_);
    fs_ = Connect("default", root_);
    ASSERT_NE(nullptr, fs_);
    local_ = hdfsConnect(nullptr, 0);
    ASSERT_NE(nullptr, local_);
  }

  // googletest calls this even when an ASSERT in SetUp fails, which is why both handles are tested
  // for null before they are disconnected.
  void TearDown() override {
    // Faults and write counts are process-wide, so any left behind would act on the next test.
    // Clearing them first also keeps a fault from touching the disconnects and the cleanup below.
    orvexHdfsClearFaults();
    orvexHdfsClearWriteStats();
    if (fs_ != nullptr) {
      EXPECT_EQ(0, hdfsDisconnect(fs_));
    }
    if (local_ != nullptr) {
      EXPECT_EQ(0, hdfsDisconnect(local_));
    }
    fs::remove_all(tmp_);
  }

  // Returns null when the connect is refused and leaves errno for the caller to check. In libhdfs
  // the connect call frees the builder whether or not it succeeds, so there is nothing to release
  // here.
  static hdfsFS Connect(const char* name_node, const std::string& root) {
    struct hdfsBuilder* bld = hdfsNewBuilder();
    hdfsBuilderSetNameNode(bld, name_node);
    hdfsBuilderSetNameNodePort(bld, 8020);
    EXPECT_EQ(0, hdfsBuilderConfSetStr(bld, ORVEX_HDFS_ROOT_KEY, root.c_str()));
    EXPECT_EQ(0, hdfsBuilderConfSetStr(bld, "dfs.client.read.shortcircuit", "true"));
    return hdfsBuilderConnect(bld);
  }

  // Writes 'data' as a new file in one call; returns the close result.
  static int WriteFile(hdfsFS fs, const std::string& path, const std::string& data,
                       tSize block_size = 0, int flags = O_WRONLY) {
    // A block size of 0 asks for the default. Passing O_WRONLY | O_APPEND in 'flags' turns this
    // helper into an append to an existing file.
    hdfsFile f = hdfsOpenFile(fs, path.c_str(), flags, 0, 0, block_size);
    if (f == nullptr) return -1;
    int written = hdfsWrite(fs, f, data.data(), data.size());
    // The close comes before the length check so that a short or failed write still releases the
    // handle. Either kind of failure ends up as -1.
    int closed = hdfsCloseFile(fs, f);
    return written == static_cast<int>(data.size()) ? closed : -1;
  }

  // Returns the whole content. A failed open yields a marker text instead of an empty string, so
  // it cannot be mistaken for an empty file.
  static std::string ReadFile(hdfsFS fs, const std::string& path) {
    hdfsFile f = hdfsOpenFile(fs, path.c_str(), O_RDONLY, 0, 0, 0);
    if (f == nullptr) return "<open failed>";
    std::string out;
    char buf[4096];
    tSize n;
    while ((n = hdfsRead(fs, f, buf, sizeof(buf))) > 0) out.append(buf, n);
    // The loop stops on end of file (0) and on an error (-1) alike; this tells the two apart.
    EXPECT_EQ(0, n);
    EXPECT_EQ(0, hdfsCloseFile(fs, f));
    return out;
  }

  // Reads through the standard library and not the HDFS layer, so a test can check what really
  // reached the disk. A file that cannot be opened gives an empty string.
  static std::string ReadLocal(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // The last field, 'short_write', is fixed at 0 here, so a test that needs it fills in the struct
  // itself. The ASSERT leaves only this helper, not the calling test.
  static void AddFault(orvexHdfsFaultOp op, const char* pattern, int error,
                       int64_t write_limit = 0, int32_t write_chunk = 0,
                       int32_t after_calls = 0, int32_t read_chunk = 0) {
    orvexHdfsFault fault{op, pattern, error, write_limit, write_chunk, after_calls, read_chunk, 0};
    ASSERT_EQ(0, orvexHdfsAddFault(&fault));
  }

  std::string tmp_;
  std::string root_;
  std::string local_dir_;
  hdfsFS fs_ = nullptr;
  hdfsFS local_ = nullptr;
};

// ---- Connections and the path mapping ----

TEST_F(HdfsTest, PathsMapBelowTheRoot) {
  // The scheme and authority are dropped when a path is mapped: a file written through nn:8020
  // lands in the same tree as one written by plain path, and other:9000 reads it too. Repeated
  // slashes and "." parts collapse, so "/warehouse//t/./f2" is "/warehouse/t/f2".
  ASSERT_EQ(0, WriteFile(fs_, "hdfs://nn:8020/warehouse/t/f1", "one"));
  ASSERT_EQ(0, WriteFile(fs_, "/warehouse/t/f2", "two"));
  EXPECT_EQ("one", ReadLocal(root_ + "/warehouse/t/f1"));
  EXPECT_EQ("two", ReadFile(fs_, "hdfs://other:9000/warehouse/t/f2"));
  EXPECT_EQ("two", ReadFile(fs_, "hdfs:/warehouse//t/./f2"));

  // The local file system takes local paths as they are.
  std::string local_file = local_dir_ + "/plain";
  ASSERT_EQ(0, WriteFile(local_, local_file, "local"));
  EXPECT_EQ("local", ReadLocal(local_file));
  EXPECT_EQ("local", ReadFile(local_, "file://" + local_file));
}

// Covers ".." at the front, ".." after a real directory, ".." behind an authority, a relative path
// and a foreign scheme. Each must be refused by every call tried below, with nothing appearing
// next to the root.
TEST_F(HdfsTest, EscapingTheRootIsRefused) {
  // The source of the rename and the copy has to exist, or those calls would fail for a missing
  // source and say nothing about the destination.
  fs::create_directories(root_ + "/a");
  std::string outside = tmp_ + "/escaped";
  for (std::string path :
       {"/../escaped", "/a/../../escaped", "hdfs://nn/../escaped", "escaped",
        "file:///escaped"}) {
    SCOPED_TRACE(path);
    errno = 0;
    EXPECT_EQ(nullptr, hdfsOpenFile(fs_, path.c_str(), O_WRONLY, 0, 0, 0));
    EXPECT_EQ(EINVAL, errno);
    errno = 0;
    EXPECT_EQ(-1, hdfsCreateDirectory(fs_, path.c_str()));
    EXPECT_EQ(EINVAL, errno);
    EXPECT_EQ(-1, hdfsExists(fs_, path.c_str()));
    EXPECT_EQ(-1, hdfsRename(fs_, "/a", path.c_str()));
    EXPECT_EQ(-1, hdfsCopy(fs_, "/a", fs_, path.c_str()));
    EXPECT_EQ(-1, hdfsDelete(fs_, path.c_str(), 1));
    EXPECT_FALSE(fs::exists(outside));
  }
  // The refused renames must not have moved their source, and the recursive deletes must not have
  // reached it.
  EXPECT_TRUE(fs::exists(root_ + "/a"));
}

// The local file a path names, for callers that check where links lead:
// the same mapping as every other call, the same refusals.
TEST_F(HdfsTest, LocalPathOfAPath) {
  // The connection is part of each row because the same "file:" form is refused on the HDFS
  // connection and accepted on the local one.
  struct Case {
    hdfsFS fs;
    std::string path;
    std::string local;  // empty: refused with EINVAL
  };
  // "/a/../b" would stay below the root, yet it is refused: a ".." part is rejected outright and
  // not resolved.
  const std::vector<Case> cases = {
      {fs_, "/", root_},
      {fs_, "/a/b", root_ + "/a/b"},
      {fs_, "hdfs://nn:8020//a/./b", root_ + "/a/b"},
      {fs_, "/a/../b", ""},
      {fs_, "file:///a", ""},
      {fs_, "a", ""},
      {local_, "file:///x/y", "/x/y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // A successful call need not reset errno, so it is cleared for each row. Otherwise the EINVAL
    // of an earlier row could satisfy a later check.
    errno = 0;
    char* local = orvexHdfsLocalPath(c.fs, c.path.c_str());
    if (c.local.empty()) {
      EXPECT_EQ(nullptr, local);
      EXPECT_EQ(EINVAL, errno);
    } else {
      ASSERT_NE(nullptr, local);
      EXPECT_EQ(c.local, local);
    }
    // The caller owns the returned string and releases it with free, which does nothing for the
    // null of a refused path.
    free(local);
  }
  errno = 0;
  EXPECT_EQ(nullptr, orvexHdfsLocalPath(nullptr, "/a"));
  EXPECT_EQ(EBADF, errno);
}

TEST_F(HdfsTest, Connections) {
  // The root comes from the environment when the builder names none.
  std::string env_root = tmp_ + "/env-root";
  ASSERT_EQ(0, setenv(ORVEX_HDFS_ROOT_ENV, env_root.c_str(), 1));
  hdfsFS env_fs = hdfsConnect("default", 0);
  // The variable is removed before the connection is used, so the write below shows that the root
  // was fixed at connect time. It also keeps the setting from reaching later connects.
  ASSERT_EQ(0, unsetenv(ORVEX_HDFS_ROOT_ENV));
  ASSERT_NE(nullptr, env_fs);
  EXPECT_TRUE(fs::is_directory(env_root));
  ASSERT_EQ(0, WriteFile(env_fs, "/x", "env"));
  EXPECT_EQ("env", ReadLocal(env_root + "/x"));
  EXPECT_EQ(0, hdfsDisconnect(env_fs));

  // Bad roots are refused with the reason.
  for (std::string bad : {"relative/root", "/tmp/../etc"}) {
    errno = 0;
    EXPECT_EQ(nullptr, Connect("default", bad));
    EXPECT_EQ(EINVAL, errno);
  }
  // A regular file in the middle of the wanted root makes it impossible to create the directories,
  // which is reported as ENOTDIR and not as EINVAL.
  ASSERT_EQ(0, WriteFile(fs_, "/file", "x"));
  errno = 0;
  EXPECT_EQ(nullptr, Connect("default", root_ + "/file/below"));
  EXPECT_EQ(ENOTDIR, errno);

  errno = 0;
  EXPECT_EQ(-1, hdfsDisconnect(nullptr));
  EXPECT_EQ(EBADF, errno);
  EXPECT_EQ(nullptr, hdfsBuilderConnect(nullptr));
}

// Eight threads write and read back through one handle. They also share the parent "/shared", so
// they may race to create it, and losing that race must not fail the open.
TEST_F(HdfsTest, ManyThreadsShareAConnection) {
  std::vector<std::thread> threads;
  // The vector has its full size before any thread starts, so it never reallocates and each thread
  // can store into its own slot without a lock. A slot still at -1 means its thread never
  // reported.
  std::vector<int> results(8, -1);
  for (int i = 0; i < 8; ++i) {
    // 'i' is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([this, i, &results] {
      std::string path = "/shared/d" + std::to_string(i) + "/f";
      // Each thread has its own length and letter, from 1000 times 'a' to 1007 times 'h', so data
      // mixed up between threads would show.
      std::string data(1000 + i, 'a' + i);
      results[i] = WriteFile(fs_, path, data) == 0 && ReadFile(fs_, path) == data ? 0 : 1;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(std::vector<int>(8, 0), results);
}

// ---- Reading and writing ----

TEST_F(HdfsTest, ReadSeekTellAvailable) {
  // Twenty distinct bytes, so every offset is recognizable from the content: offset 10 is 'a' and
  // offset 18 is 'i'.
  const std::string data = "0123456789abcdefghij";
  ASSERT_EQ(0, WriteFile(fs_, "/r/data", data));
  hdfsFile f = hdfsOpenFile(fs_, "/r/data", O_RDONLY, 0, 0, 0);
  ASSERT_NE(nullptr, f);
  char buf[32];
  EXPECT_EQ(20, hdfsAvailable(fs_, f));
  EXPECT_EQ(4, hdfsRead(fs_, f, buf, 4));
  EXPECT_EQ("0123", std::string(buf, 4));
  EXPECT_EQ(4, hdfsTell(fs_, f));
  EXPECT_EQ(16, hdfsAvailable(fs_, f));

  EXPECT_EQ(3, hdfsPread(fs_, f, 10, buf, 3));
  EXPECT_EQ("abc", std::string(buf, 3));
  EXPECT_EQ(4, hdfsTell(fs_, f));  // pread leaves the position

  EXPECT_EQ(0, hdfsSeek(fs_, f, 18));
  // The buffer holds 32 bytes but only 2 remain after offset 18. The count is 2, and end of file
  // shows up as 0 on the next call.
  EXPECT_EQ(2, hdfsRead(fs_, f, buf, sizeof(buf)));
  EXPECT_EQ("ij", std::string(buf, 2));
  EXPECT_EQ(0, hdfsRead(fs_, f, buf, sizeof(buf)));  // end of file
  EXPECT_EQ(0, hdfsAvailable(fs_, f));
  // The end itself is a valid position, so 20 is accepted, while 21 and -1 below are refused with
  // EINVAL.
  EXPECT_EQ(0, hdfsSeek(fs_, f, 20));
  EXPECT_EQ(0, hdfsRead(fs_, f, buf, 0));
  for (tOffset bad : {tOffset(-1), tOffset(21)}) {
    errno = 0;
    EXPECT_EQ(-1, hdfsSeek(fs_, f, bad));
    EXPECT_EQ(EINVAL, errno);
  }
  EXPECT_EQ(-1, hdfsRead(fs_, f, buf, -1));
  EXPECT_EQ(-1, hdfsPread(fs_, f, -1, buf, 1));

  // A read handle takes no writes, flushes or ...
  errno = 0;
  EXPECT_EQ(-1, hdfsWrite(fs_, f, "x", 1));
  EXPECT_EQ(EBADF, errno);
  EXPECT_EQ(-1, hdfsFlush(fs_, f));

  struct hdfsReadStatistics* stats = nullptr;
  ASSERT_EQ(0, hdfsFileGetReadStatistics(f, &stats));
  // 4 bytes from the first read, 3 from the pread and 2 from the read at offset 18 make 9. Calls
  // that returned 0 or failed add nothing.
  EXPECT_EQ(9u, stats->totalBytesRead);
  EXPECT_EQ(9u, stats->totalLocalBytesRead);
  // The connection asked for short-circuit reads, but the reads are counted as local ones only.
  EXPECT_EQ(0u, stats->totalShortCircuitBytesRead);
  EXPECT_EQ(0u, stats->totalZeroCopyBytesRead);
  hdfsFileFreeReadStatistics(stats);
  EXPECT_EQ(0, hdfsCloseFile(fs_, f));
}

// A handle opened for writing refuses reads, seeks, the available count and read statistics, and
// none of these refusals harms the data already written.
TEST_F(HdfsTest, WriteHandles) {
  hdfsFile f = hdfsOpenFile(fs_, "/w/a/b/c/new", O_WRONLY, 0, 0, 0);
  ASSERT_NE(nullptr, f);  // the parents were created
  EXPECT_EQ(5, hdfsWrite(fs_, f, "hello", 5));
  // A zero-length write succeeds with 0 and leaves the position at 5.
  EXPECT_EQ(0, hdfsWrite(fs_, f, "", 0));
  EXPECT_EQ(5, hdfsTell(fs_, f));
  EXPECT_EQ(0, hdfsFlush(fs_, f));
  char buf[4];
  errno = 0;
  EXPECT_EQ(-1, hdfsRead(fs_, f, buf, 4));
  EXPECT_EQ(EBADF, errno);
  EXPECT_EQ(-1, hdfsSeek(fs_, f, 0));
  EXPECT_EQ(-1, hdfsAvailable(fs_, f));
  struct hdfsReadStatistics* stats = nullptr;
  EXPECT_EQ(-1, hdfsFileGetReadStatistics(f, &stats));
  EXPECT_EQ(-1, hdfsWrite(fs_, f, "x", -1));
  EXPECT_EQ(0, hdfsCloseFile(fs_, f));
  EXPECT_EQ("hello", ReadFile(fs_, "/w/a/b/c/new"));

  // Open for write overwrites; O_APPEND appends; O_EXCL refuses an existing file.
  EXPECT_EQ(0, WriteFile(fs_, "/w/a/b/c/new", "bye"));
  EXPECT_EQ("bye", ReadFile(fs_, "/w/a/b/c/new"));
  f = hdfsOpenFile(fs_, "/w/a/b/c/new", O_WRONLY | O_APPEND, 0, 0, 0);
  ASSERT_NE(nullptr, f);
  // An append handle starts at the existing length, here the 3 bytes of "bye", not at 0.
  EXPECT_EQ(3, hdfsTell(fs_, f));
  EXPECT_EQ(2, hdfsWrite(fs_, f, "!!", 2));
  EXPECT_EQ(0, hdfsCloseFile(fs_, f));
  EXPECT_EQ("bye!!", ReadFile(fs_, "/w/a/b/c/new"));
  errno = 0;
  EXPECT_EQ(nullptr, hdfsOpenFile(fs_, "/w/a/b/c/new", O_WRONLY | O_EXCL, 0, 0, 0));
  EXPECT_EQ(EEXIST, errno);
  // The refused exclusive open must not have truncated the file on its way to failing.
  EXPECT_EQ("bye!!", ReadFile(fs_, "/w/a/b/c/new"));
}

// Each row pairs a path and its open flags with the errno that open has to give.
TEST_F(HdfsTest, OpenFailures) {
  ASSERT_EQ(0, WriteFile(fs_, "/o/file", "x"));
  struct Case {
    const char* path;
    int flags;
    int error;
  };
  // Asking to write to a directory gives EISDIR, including the root. O_RDWR is not supported at
  // all, and appending needs an existing file, unlike a plain open for writing.
  const Case cases[] = {
      {"/o/missing", O_RDONLY, ENOENT},
      {"/o", O_RDONLY, EISDIR},
      {"/o", O_WRONLY, EISDIR},
      {"/", O_WRONLY, EISDIR},
      {"/o/file/below", O_WRONLY, ENOTDIR},
      {"/o/file", O_RDWR, ENOTSUP},
      {"/o/missing", O_WRONLY | O_APPEND, ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    errno = 0;
    EXPECT_EQ(nullptr, hdfsOpenFile(fs_, c.path, c.flags, 0, 0, 0));
    EXPECT_EQ(c.error, errno);
  }
  EXPECT_EQ(nullptr, hdfsOpenFile(nullptr, "/o/file", O_RDONLY, 0, 0, 0));
  EXPECT_EQ(nullptr, hdfsOpenFile(fs_, nullptr, O_RDONLY, 0, 0, 0));
  errno = 0;
  EXPECT_EQ(-1, hdfsCloseFile(fs_, nullptr));
  EXPECT_EQ(EBADF, errno);
  // Neither the failed read nor the failed append may leave an empty file behind.
  EXPECT_FALSE(fs::exists(root_ + "/o/missing"));
}

// The block size given at creation is kept with the file and reported by hdfsGetPathInfo; a size
// of 0 at creation is reported as the default.
TEST_F(HdfsTest, FilesRememberTheirBlockSize) {
  ASSERT_EQ(0, WriteFile(fs_, "/b/small", "x", 1 << 20));
  ASSERT_EQ(0, WriteFile(fs_, "/b/default", "x"));
  hdfsFileInfo* info = hdfsGetPathInfo(fs_, "/b/small");
  ASSERT_NE(nullptr, info);
  EXPECT_EQ(1 << 20, info->mBlockSize);
  hdfsFreeFileInfo(info, 1);
  info = hdfsGetPathInfo(fs_, "/b/default");
  ASSERT_NE(nullptr, info);
  EXPECT_EQ(ORVEX_HDFS_DEFAULT_BLOCK_SIZE, info->mBlockSize);
  hdfsFreeFileInfo(info, 1);

  // The size moves with the file, survives appends and copies, and a
  // re-created file takes its new one.
  ASSERT_EQ(0, hdfsRename(fs_, "/b/small", "/b/moved"));
  // The append passes block size 0, which must not reset the 1 MiB the file was created with.
  ASSERT_EQ(0, WriteFile(fs_, "/b/moved", "y", 0, O_WRONLY | O_APPEND));
  ASSERT_EQ(0, hdfsCopy(fs_, "/b/moved", fs_, "/b/copied"));
  ASSERT_EQ(0, WriteFile(fs_, "/b/default", "z", 4096));
  struct Case {
    const char* path;
    tOffset block_size;
  };
  // The copy carries its source's 1048576, the file written again takes 4096 over the default it
  // had, and a directory reports 0.
  for (const Case& c : {Case{"/b/moved", 1 << 20}, Case{"/b/copied", 1 << 20},
                        Case{"/b/default", 4096}, Case{"/b", 0}}) {
    SCOPED_TRACE(c.path);
    info = hdfsGetPathInfo(fs_, c.path);
    ASSERT_NE(nullptr, info);
    EXPECT_EQ(c.block_size, info->mBlockSize);
    hdfsFreeFileInfo(info, 1);
  }
}

// ---- Write all or fail, and the fault hook ----

TEST_F(HdfsTest, ShortSystemWritesAreCompleted) {
  // With an error of 0 the fault only limits each system write to 3 bytes. The 1000 bytes then
  // need 334 writes, 333 of 3 bytes and one of 1, and hdfsWrite has to loop until all are stored.
  AddFault(ORVEX_HDFS_FAULT_WRITE, "/short/*", 0, 0, 3);
  std::string data(1000, '\0');
  // The values change from byte to byte, so a lost, repeated or swapped piece of 3 bytes would
  // show in the comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  ASSERT_EQ(0, WriteFile(fs_, "/short/f", data));
  EXPECT_EQ(data, ReadFile(fs_, "/short/f"));
}

TEST_F(HdfsTest, ShortWriteResultsStoreOnlyWhatTheyCount) {
  // A client that takes only part of each buffer: the call stores a prefix
  // and says how much.
  orvexHdfsFault fault{ORVEX_HDFS_FAULT_WRITE, "/partial/*", 0, 0, 0, 1, 0, 3};
  ASSERT_EQ(0, orvexHdfsAddFault(&fault));
  hdfsFile f = hdfsOpenFile(fs_, "/partial/f", O_WRONLY, 0, 0, 0);
  ASSERT_NE(nullptr, f);
  EXPECT_EQ(5, hdfsWrite(fs_, f, "abcde", 5));  // the first call is let through
  // The limit of 3 now applies: "fgh" is stored and "ij" is not. A real writer would have to send
  // the rest again; this test does not, so the bytes are absent from the final content.
  EXPECT_EQ(3, hdfsWrite(fs_, f, "fghij", 5));
  // A call below the limit is stored whole. The file ends up with 5 + 3 + 2 = 10 bytes.
  EXPECT_EQ(2, hdfsWrite(fs_, f, "kl", 2));
  EXPECT_EQ(0, hdfsCloseFile(fs_, f));
  EXPECT_EQ("abcdefghkl", ReadFile(fs_, "/partial/f"));
}

TEST_F(HdfsTest, WatchedWritesAreCountedAndCanBeDiscarded) {
  // Watching has to start before the writes, since earlier calls are not counted.
  ASSERT_EQ(0, orvexHdfsWatchWrites("/w/*", 0));
  hdfsFile f = hdfsOpenFile(fs_, "/w/kept", O_WRONLY, 0, 0, 0);
  ASSERT_NE(nullptr, f);
  EXPECT_EQ(3, hdfsWrite(fs_, f, "abc", 3));
  EXPECT_EQ(0, hdfsWrite(fs_, f, "", 0));
  EXPECT_EQ(5, hdfsWrite(fs_, f, "defgh", 5));
  EXPECT_EQ(0, hdfsCloseFile(fs_, f));
  // Unwatched paths are not counted.
  ASSERT_EQ(0, WriteFile(fs_, "/other/f", "x"));

  orvexHdfsWriteStats stats;
  // The lookup path is normalized in the same way as the paths of the calls, so this finds
  // "/w/kept".
  ASSERT_EQ(0, orvexHdfsGetWriteStats("hdfs://nn/w//kept", &stats));
  // The empty write counts as a call but adds no bytes: 3 calls, 3 + 0 + 5 = 8 bytes, and 5 for
  // the largest one.
  EXPECT_EQ(3, stats.calls);
  EXPECT_EQ(8, stats.bytes);
  EXPECT_EQ(5, stats.largest);
  // The checksum runs across calls, so it equals that of the joined text however the writes were
  // split.
  EXPECT_EQ(crc32(0, reinterpret_cast<const Bytef*>("abcdefgh"), 8), stats.crc32);
  EXPECT_EQ("abcdefgh", ReadFile(fs_, "/w/kept"));
  errno = 0;
  EXPECT_EQ(-1, orvexHdfsGetWriteStats("/other/f", &stats));
  EXPECT_EQ(ENOENT, errno);

  // Discarding: the calls succeed and are counted, the file stays empty.
  ASSERT_EQ(0, orvexHdfsWatchWrites("/d/*", 1));
  f = hdfsOpenFile(fs_, "/d/dropped", O_WRONLY, 0, 0, 0);
  ASSERT_NE(nullptr, f);
  std::string big(1 << 20, 'z');
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(static_cast<tSize>(big.size()), hdfsWrite(fs_, f, big.data(), big.size()));
  }
  // The handle's position advances to 4 MiB as if the bytes had been stored, while the file on
  // disk stays at 0 bytes.
  EXPECT_EQ(4 << 20, hdfsTell(fs_, f));
  EXPECT_EQ(0, hdfsCloseFile(fs_, f));
  EXPECT_EQ(0, static_cast<int>(fs::file_size(root_ + "/d/dropped")));
  ASSERT_EQ(0, orvexHdfsGetWriteStats("/d/dropped", &stats));
  EXPECT_EQ(4, stats.calls);
  EXPECT_EQ(4 << 20, stats.bytes);
  uLong crc = 0;
  for (int i = 0; i < 4; ++i) {
    // zlib continues a checksum when given the previous value, so four rounds give the value for
    // all 4 MiB without holding them in one buffer.
    crc = crc32(crc, reinterpret_cast<const Bytef*>(big.data()), big.size());
  }
  EXPECT_EQ(crc, stats.crc32);
  // Counts of earlier patterns stay until cleared.
  EXPECT_EQ(0, orvexHdfsGetWriteStats("/w/kept", &stats));
  // Clearing drops the counts as well, so a path that was known a moment ago is reported as never
  // reached.
  orvexHdfsClearWriteStats();
  EXPECT_EQ(-1, orvexHdfsGetWriteStats("/w/kept", &stats));
}

// A write is all or nothing for the caller: when it fails midway, the bytes already moved are
// taken back and the handle stays usable.
TEST_F(HdfsTest, FailedWriteLeavesTheFileAsItWas) {
  // A disk that fills up after 10 bytes, one short write at a time.
  AddFault(ORVEX_HDFS_FAULT_WRITE, "/full/*", ENOSPC, 10, 3);
  hdfsFile f = hdfsOpenFile(fs_, "/full/f", O_WRONLY, 0, 0, 0);
  ASSERT_NE(nullptr, f);
  // Stored as 3 bytes and then 1, which leaves room for 6 more below the limit of 10.
  EXPECT_EQ(4, hdfsWrite(fs_, f, "abcd", 4));
  errno = 0;
  // From offset 4 only 6 of these 10 bytes fit before the limit. They are written before the error
  // appears, so the checks below prove that they were removed again.
  EXPECT_EQ(-1, hdfsWrite(fs_, f, "0123456789", 10));
  EXPECT_EQ(ENOSPC, errno);
  EXPECT_EQ(4, hdfsTell(fs_, f));
  EXPECT_EQ(4, static_cast<int>(fs::file_size(root_ + "/full/f")));
  EXPECT_EQ(6, hdfsWrite(fs_, f, "efghij", 6));  // exactly up to the limit
  // The file now holds exactly 10 bytes, so even one more fails. The close still succeeds because
  // a failed write does not spoil the handle.
  EXPECT_EQ(-1, hdfsWrite(fs_, f, "k", 1));
  EXPECT_EQ(0, hdfsCloseFile(fs_, f));
  EXPECT_EQ("abcdefghij", ReadFile(fs_, "/full/f"));
}

TEST_F(HdfsTest, InjectedOpenCloseRenameFailures) {
  AddFault(ORVEX_HDFS_FAULT_OPEN, "/bad/open*", EIO);
  AddFault(ORVEX_HDFS_FAULT_CLOSE, "/bad/close*", EDQUOT);
  AddFault(ORVEX_HDFS_FAULT_RENAME, "/bad/rename-*", EACCES);
  ASSERT_EQ(0, WriteFile(fs_, "/ok/f", "x"));

  errno = 0;
  EXPECT_EQ(nullptr, hdfsOpenFile(fs_, "/bad/open-w", O_WRONLY, 0, 0, 0));
  EXPECT_EQ(EIO, errno);
  // The fault has to strike before the parent directories are made, otherwise "/bad" would exist.
  EXPECT_FALSE(fs::exists(root_ + "/bad"));  // nothing created

  hdfsFile f = hdfsOpenFile(fs_, "/bad/close-me", O_WRONLY, 0, 0, 0);
  ASSERT_NE(nullptr, f);
  errno = 0;
  EXPECT_EQ(-1, hdfsCloseFile(fs_, f));  // the handle is released all the same
  EXPECT_EQ(EDQUOT, errno);

  // Either side of a rename can carry the fault.
  for (const auto& paths : {std::make_pair("/ok/f", "/bad/rename-dst"),
                            std::make_pair("/bad/close-me", "/bad/rename-dst")}) {
    errno = 0;
    EXPECT_EQ(-1, hdfsRename(fs_, paths.first, paths.second));
    EXPECT_EQ(EACCES, errno);
    // A failed rename leaves its source in place; the check after the loop shows the destination
    // was not created either.
    EXPECT_EQ(0, hdfsExists(fs_, paths.first));
  }
  EXPECT_EQ(-1, hdfsExists(fs_, "/bad/rename-dst"));

  // The same paths work once the faults are gone, so the failures above came from the faults and
  // not from the paths.
  orvexHdfsClearFaults();
  EXPECT_EQ(0, hdfsRename(fs_, "/ok/f", "/bad/rename-dst"));
  EXPECT_EQ(0, WriteFile(fs_, "/bad/open-w", "fine"));

  orvexHdfsFault no_pattern{ORVEX_HDFS_FAULT_OPEN, nullptr, EIO, 0, 0, 0, 0, 0};
  errno = 0;
  EXPECT_EQ(-1, orvexHdfsAddFault(&no_pattern));
  EXPECT_EQ(EINVAL, errno);
}

// ---- The name space ----

TEST_F(HdfsTest, PathInfoAndListing) {
  // Created in an order that differs from the listing order, so the checks on the list prove that
  // it is sorted.
  ASSERT_EQ(0, WriteFile(fs_, "/l/b-file", "12345"));
  ASSERT_EQ(0, hdfsCreateDirectory(fs_, "/l/a-dir"));
  ASSERT_EQ(0, WriteFile(fs_, "/l/_hidden", ""));
  ASSERT_EQ(0, hdfsChmod(fs_, "/l/b-file", 0640));

  struct stat st;
  // Taken straight from the local file, as the reference for the modification time that the layer
  // reports.
  ASSERT_EQ(0, stat((root_ + "/l/b-file").c_str(), &st));
  hdfsFileInfo* info = hdfsGetPathInfo(fs_, "hdfs://nn/l//b-file");
  ASSERT_NE(nullptr, info);
  EXPECT_EQ(kObjectKindFile, info->mKind);
  // The reported name is the normalized path without scheme or authority, not the text the caller
  // passed in.
  EXPECT_STREQ("/l/b-file", info->mName);
  EXPECT_EQ(5, info->mSize);
  EXPECT_EQ(st.st_mtime, info->mLastMod);
  EXPECT_EQ(0640, info->mPermissions);
  EXPECT_EQ(1, info->mReplication);
  EXPECT_NE(std::string(), info->mOwner);
  EXPECT_NE(std::string(), info->mGroup);
  hdfsFreeFileInfo(info, 1);

  // Starts at an impossible count, so a listing that never sets it is noticed.
  int n = -1;
  hdfsFileInfo* list = hdfsListDirectory(fs_, "/l/", &n);
  ASSERT_NE(nullptr, list);
  ASSERT_EQ(3, n);
  // '_' comes before 'a' in ASCII, so the hidden file is first. It is listed like any other entry.
  EXPECT_STREQ("/l/_hidden", list[0].mName);
  EXPECT_STREQ("/l/a-dir", list[1].mName);
  EXPECT_EQ(kObjectKindDirectory, list[1].mKind);
  EXPECT_EQ(0, list[1].mSize);
  EXPECT_STREQ("/l/b-file", list[2].mName);
  EXPECT_EQ(kObjectKindFile, list[2].mKind);
  EXPECT_EQ(5, list[2].mSize);
  hdfsFreeFileInfo(list, n);

  list = hdfsListDirectory(fs_, "/l/a-dir", &n);
  ASSERT_NE(nullptr, list);  // an empty directory is a listing, not a failure
  // 'n' still held 3 from the listing before, so it has to be written even when there is nothing
  // to list.
  EXPECT_EQ(0, n);
  hdfsFreeFileInfo(list, n);
  list = hdfsListDirectory(fs_, "/", &n);
  ASSERT_NE(nullptr, list);
  // The root belongs to this test alone, so "/l" is its only entry, and the name is joined without
  // a double slash.
  ASSERT_EQ(1, n);
  EXPECT_STREQ("/l", list[0].mName);
  hdfsFreeFileInfo(list, n);

  errno = 0;
  EXPECT_EQ(nullptr, hdfsListDirectory(fs_, "/missing", &n));
  EXPECT_EQ(ENOENT, errno);
  errno = 0;
  EXPECT_EQ(nullptr, hdfsListDirectory(fs_, "/l/b-file", &n));
  EXPECT_EQ(ENOTDIR, errno);
  errno = 0;
  EXPECT_EQ(nullptr, hdfsGetPathInfo(fs_, "/missing"));
  EXPECT_EQ(ENOENT, errno);
  // Freeing a null list with a count of 0 must be accepted, so callers can free without checking
  // first.
  hdfsFreeFileInfo(nullptr, 0);

  EXPECT_EQ(0, hdfsExists(fs_, "/l/a-dir"));
  EXPECT_EQ(0, hdfsExists(fs_, "/"));
  errno = 0;
  EXPECT_EQ(-1, hdfsExists(fs_, "/l/nothing"));
  EXPECT_EQ(ENOENT, errno);
}

// Creating a directory makes missing parents and accepts one that is already there. A file in the
// way gives EEXIST as the last part of the path and ENOTDIR as an earlier one.
TEST_F(HdfsTest, CreateDirectoryAndChmod) {
  ASSERT_EQ(0, hdfsCreateDirectory(fs_, "/c/x/y/z"));
  EXPECT_TRUE(fs::is_directory(root_ + "/c/x/y/z"));
  EXPECT_EQ(0, hdfsCreateDirectory(fs_, "/c/x/y"));  // existing: fine
  ASSERT_EQ(0, WriteFile(fs_, "/c/file", "x"));
  errno = 0;
  EXPECT_EQ(-1, hdfsCreateDirectory(fs_, "/c/file"));
  EXPECT_EQ(EEXIST, errno);
  errno = 0;
  EXPECT_EQ(-1, hdfsCreateDirectory(fs_, "/c/file/sub"));
  EXPECT_EQ(ENOTDIR, errno);

  // The leading 1 is the sticky bit, so this shows that more than the nine permission bits is both
  // set and reported.
  ASSERT_EQ(0, hdfsChmod(fs_, "/c/x", 01750));
  hdfsFileInfo* info = hdfsGetPathInfo(fs_, "/c/x");
  ASSERT_NE(nullptr, info);
  EXPECT_EQ(01750, info->mPermissions);
  hdfsFreeFileInfo(info, 1);
  errno = 0;
  EXPECT_EQ(-1, hdfsChmod(fs_, "/c/missing", 0755));
  EXPECT_EQ(ENOENT, errno);
}

// Unlike rename(2), which replaces an existing file, this rename refuses any destination that
// exists.
TEST_F(HdfsTest, RenameNeverReplaces) {
  ASSERT_EQ(0, WriteFile(fs_, "/m/src", "src"));
  ASSERT_EQ(0, WriteFile(fs_, "/m/dst", "dst"));
  ASSERT_EQ(0, hdfsCreateDirectory(fs_, "/m/dir"));
  struct Case {
    const char* from;
    const char* to;
    int error;
  };
  // An existing directory as destination is an error and not a request to move into it. A missing
  // parent is not created, unlike when opening for write, and the root itself cannot be moved.
  const Case cases[] = {
      {"/m/src", "/m/dst", EEXIST},
      {"/m/src", "/m/dir", EEXIST},
      {"/m/src", "/m/src", EEXIST},
      {"/m/dir", "/m/dst", EEXIST},
      {"/m/missing", "/m/new", ENOENT},
      {"/m/src", "/m/no-parent/new", ENOENT},
      {"/", "/m/new", EBUSY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    errno = 0;
    EXPECT_EQ(-1, hdfsRename(fs_, c.from, c.to));
    EXPECT_EQ(c.error, errno);
  }
  EXPECT_EQ("src", ReadFile(fs_, "/m/src"));
  EXPECT_EQ("dst", ReadFile(fs_, "/m/dst"));

  // To move a file into a directory, the full new name has to be given. Renaming the directory
  // then takes its content along.
  ASSERT_EQ(0, hdfsRename(fs_, "/m/src", "/m/dir/moved"));
  EXPECT_EQ("src", ReadFile(fs_, "/m/dir/moved"));
  ASSERT_EQ(0, hdfsRename(fs_, "/m/dir", "/m/dir2"));
  EXPECT_EQ("src", ReadFile(fs_, "/m/dir2/moved"));
  EXPECT_EQ(-1, hdfsExists(fs_, "/m/src"));
}

// The last argument of hdfsDelete permits removing a directory that has content; files and empty
// directories go without it.
TEST_F(HdfsTest, Delete) {
  ASSERT_EQ(0, WriteFile(fs_, "/d/tree/a/f", "x"));
  ASSERT_EQ(0, WriteFile(fs_, "/d/file", "x"));
  ASSERT_EQ(0, hdfsCreateDirectory(fs_, "/d/empty"));

  errno = 0;
  // The refusal must come before anything is removed, so the file deep in the tree is checked
  // afterwards.
  EXPECT_EQ(-1, hdfsDelete(fs_, "/d/tree", 0));
  EXPECT_EQ(ENOTEMPTY, errno);
  EXPECT_EQ(0, hdfsExists(fs_, "/d/tree/a/f"));
  EXPECT_EQ(0, hdfsDelete(fs_, "/d/tree", 1));
  EXPECT_EQ(0, hdfsDelete(fs_, "/d/file", 0));
  EXPECT_EQ(0, hdfsDelete(fs_, "/d/empty", 0));
  for (const char* gone : {"/d/tree", "/d/file", "/d/empty"}) {
    errno = 0;
    // The recursive flag does not turn a missing path into a success: a second delete reports
    // ENOENT.
    EXPECT_EQ(-1, hdfsDelete(fs_, gone, 1)) << gone;
    EXPECT_EQ(ENOENT, errno);
  }
  errno = 0;
  // The root is refused even with the recursive flag, and nothing below it may be lost in the
  // attempt.
  EXPECT_EQ(-1, hdfsDelete(fs_, "/", 1));
  EXPECT_EQ(EBUSY, errno);
  EXPECT_TRUE(fs::is_directory(root_ + "/d"));
}

TEST_F(HdfsTest, Copy) {
  std::string data(3 << 20, 'q');  // several copy buffers
  // One odd byte in otherwise uniform data, so a copy that merely has the right length and filler
  // is not enough.
  data[12345] = 'r';
  ASSERT_EQ(0, WriteFile(fs_, "/lib/udf.so", data));

  // From HDFS to the local file system, as the library cache does.
  std::string local_copy = local_dir_ + "/udf.0.so";
  ASSERT_EQ(0, hdfsCopy(fs_, "/lib/udf.so", local_, local_copy.c_str()));
  // Compared inside EXPECT_TRUE so that a mismatch does not print 3 MiB of text twice.
  EXPECT_TRUE(ReadLocal(local_copy) == data);

  // Overwriting a file, and copying into an existing directory.
  ASSERT_EQ(0, WriteFile(fs_, "/lib/other", "old contents"));
  ASSERT_EQ(0, hdfsCopy(local_, local_copy.c_str(), fs_, "/lib/other"));
  EXPECT_TRUE(ReadFile(fs_, "/lib/other") == data);
  ASSERT_EQ(0, hdfsCreateDirectory(fs_, "/into"));
  // An existing directory as destination receives the source under its own last name, here
  // "/into/udf.so". For the tree copy below, "/lib-copy" does not exist yet and becomes the copy
  // itself.
  ASSERT_EQ(0, hdfsCopy(fs_, "/lib/udf.so", fs_, "/into"));
  EXPECT_TRUE(ReadFile(fs_, "/into/udf.so") == data);

  // Trees.
  ASSERT_EQ(0, WriteFile(fs_, "/lib/sub/deep/f", "deep"));
  ASSERT_EQ(0, hdfsCopy(fs_, "/lib", fs_, "/lib-copy"));
  EXPECT_EQ("deep", ReadFile(fs_, "/lib-copy/sub/deep/f"));
  EXPECT_TRUE(ReadFile(fs_, "/lib-copy/udf.so") == data);

  struct Case {
    const char* src;
    const char* dst;
    int error;
  };
  // Both self-copies have to be caught before the destination is opened, because opening it for
  // writing would empty the source.
  const Case cases[] = {
      {"/lib/missing", "/x", ENOENT},
      {"/lib/other", "/lib/other", EINVAL},  // onto itself
      {"/lib", "/lib/sub/inside", EINVAL},   // a tree into itself
      {"/lib", "/lib", EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.src);
    errno = 0;
    EXPECT_EQ(-1, hdfsCopy(fs_, c.src, fs_, c.dst));
    EXPECT_EQ(c.error, errno);
  }
  EXPECT_TRUE(ReadFile(fs_, "/lib/other") == data);
  EXPECT_FALSE(fs::exists(root_ + "/lib/sub/inside"));
}

// A copy that fails removes what it made, whether the failure comes during a write or only at the
// close.
TEST_F(HdfsTest, FailedCopyLeavesNoPartialFile) {
  ASSERT_EQ(0, WriteFile(fs_, "/src/f", std::string(5000, 'x')));
  ASSERT_EQ(0, WriteFile(fs_, "/src/sub/g", "g"));
  // In this pattern '*' also matches '/', so it covers "/dst/f" as well as everything below
  // "/dst-tree". The limit of 100 bytes is far below the 5000 of "/src/f", so part of the file is
  // written before the error.
  AddFault(ORVEX_HDFS_FAULT_WRITE, "/dst*", EIO, 100);
  errno = 0;
  EXPECT_EQ(-1, hdfsCopy(fs_, "/src/f", fs_, "/dst/f"));
  EXPECT_EQ(EIO, errno);
  EXPECT_EQ(-1, hdfsExists(fs_, "/dst/f"));
  EXPECT_EQ(-1, hdfsCopy(fs_, "/src", fs_, "/dst-tree"));
  // The whole new tree has to go, not just the file that failed.
  EXPECT_EQ(-1, hdfsExists(fs_, "/dst-tree"));

  orvexHdfsClearFaults();
  AddFault(ORVEX_HDFS_FAULT_CLOSE, "/dst/f", EIO);
  // By now all 5000 bytes have been written, but a failed close means they cannot be relied on, so
  // the file is removed just the same.
  EXPECT_EQ(-1, hdfsCopy(fs_, "/src/f", fs_, "/dst/f"));
  EXPECT_EQ(-1, hdfsExists(fs_, "/dst/f"));
}

// A zero-copy read needs two things, a file marked as cached and options that skip checksums. They
// are added one at a time to show that neither is enough alone.
TEST_F(HdfsTest, ZeroCopyReadsServeOnlyCachedFiles) {
  std::string data(10000, 'x');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  ASSERT_EQ(0, WriteFile(fs_, "/z", data));
  struct hadoopRzOptions* opts = hadoopRzOptionsAlloc();
  ASSERT_NE(nullptr, opts);
  // Without a buffer pool there is nothing to copy into as a fallback, so a read that cannot be
  // zero-copy returns null.
  EXPECT_EQ(0, hadoopRzOptionsSetByteBufferPool(opts, nullptr));
  hdfsFile f = hdfsOpenFile(fs_, "/z", O_RDONLY, 0, 0, 0);
  ASSERT_NE(nullptr, f);

  // Not cached: no buffer, and the position has not moved.
  errno = 0;
  EXPECT_EQ(nullptr, hadoopReadZero(f, opts, 4));
  EXPECT_EQ(EOPNOTSUPP, errno);
  // The mark takes effect on the handle that is already open; no reopening is needed.
  ASSERT_EQ(0, orvexHdfsSetCached(fs_, "/z", 1));
  // Cached, but checksums were not skipped.
  EXPECT_EQ(nullptr, hadoopReadZero(f, opts, 4));
  EXPECT_EQ(0, hadoopRzOptionsSetSkipChecksum(opts, 1));

  // From an offset that is not page-aligned, to the end of the file.
  ASSERT_EQ(0, hdfsSeek(fs_, f, 5000));
  struct hadoopRzBuffer* buffer = hadoopReadZero(f, opts, 100000);
  ASSERT_NE(nullptr, buffer);
  // 100000 bytes were asked for, but only 10000 - 5000 = 5000 remain, so the buffer is cut at the
  // end of the file.
  ASSERT_EQ(5000, hadoopRzBufferLength(buffer));
  EXPECT_EQ(data.substr(5000),
            std::string(static_cast<const char*>(hadoopRzBufferGet(buffer)), 5000));
  EXPECT_EQ(10000, hdfsTell(fs_, f));
  struct hdfsReadStatistics* stats = nullptr;
  ASSERT_EQ(0, hdfsFileGetReadStatistics(f, &stats));
  // Zero-copy bytes appear in their own counter and in the total, which is why both are 5000.
  EXPECT_EQ(5000u, stats->totalZeroCopyBytesRead);
  EXPECT_EQ(5000u, stats->totalBytesRead);
  EXPECT_EQ(0u, stats->totalShortCircuitBytesRead);
  hdfsFileFreeReadStatistics(stats);
  // The buffer is given back through the file it came from, while that file is still open.
  hadoopRzBufferFree(f, buffer);

  // A short buffer, as at a block boundary.
  AddFault(ORVEX_HDFS_FAULT_READ_ZERO, "/z", 0, 0, 0, 0, 100);
  ASSERT_EQ(0, hdfsSeek(fs_, f, 0));
  // The limit of 100 wins over the 1000 asked for, so callers must use the buffer's own length and
  // not their request.
  buffer = hadoopReadZero(f, opts, 1000);
  ASSERT_NE(nullptr, buffer);
  EXPECT_EQ(100, hadoopRzBufferLength(buffer));
  EXPECT_EQ(data.substr(0, 100),
            std::string(static_cast<const char*>(hadoopRzBufferGet(buffer)), 100));
  hadoopRzBufferFree(f, buffer);
  EXPECT_EQ(0, hdfsCloseFile(fs_, f));

  ASSERT_EQ(0, orvexHdfsSetCached(fs_, "/z", 0));
  f = hdfsOpenFile(fs_, "/z", O_RDONLY, 0, 0, 0);
  ASSERT_NE(nullptr, f);
  // The options still skip checksums here, so the removed mark is what makes this fail.
  EXPECT_EQ(nullptr, hadoopReadZero(f, opts, 4));
  EXPECT_EQ(0, hdfsCloseFile(fs_, f));
  hadoopRzOptionsFree(opts);
  EXPECT_EQ(-1, orvexHdfsSetCached(fs_, "/missing", 1));
  EXPECT_EQ(ENOENT, errno);
}

// Shows that 'after_calls' is counted for each fault on its own and that reads and seeks fail
// independently.
TEST_F(HdfsTest, InjectedSeekAndReadFaults) {
  ASSERT_EQ(0, WriteFile(fs_, "/r", std::string(1000, 'r')));
  // Reads come out at most 7 bytes long.
  AddFault(ORVEX_HDFS_FAULT_READ, "/r", 0, 0, 0, 0, 7);
  hdfsFile f = hdfsOpenFile(fs_, "/r", O_RDONLY, 0, 0, 0);
  ASSERT_NE(nullptr, f);
  char buf[100];
  // There is room for 100 bytes and 1000 are available, yet 7 come back. The position advances by
  // those 7 only.
  EXPECT_EQ(7, hdfsRead(fs_, f, buf, sizeof(buf)));
  EXPECT_EQ(7, hdfsTell(fs_, f));
  EXPECT_EQ(0, hdfsCloseFile(fs_, f));

  // The first two reads pass, the third fails; seeks fail after one.
  orvexHdfsClearFaults();
  // 'after_calls' of 2 lets two reads through, and the seek fault below lets one seek through. The
  // seeks do not use up the reads' allowance.
  AddFault(ORVEX_HDFS_FAULT_READ, "/r", EIO, 0, 0, 2, 0);
  AddFault(ORVEX_HDFS_FAULT_SEEK, "/r", EINVAL, 0, 0, 1, 0);
  f = hdfsOpenFile(fs_, "/r", O_RDONLY, 0, 0, 0);
  ASSERT_NE(nullptr, f);
  EXPECT_EQ(0, hdfsSeek(fs_, f, 10));
  EXPECT_EQ(-1, hdfsSeek(fs_, f, 10));
  EXPECT_EQ(EINVAL, errno);
  EXPECT_EQ(100, hdfsRead(fs_, f, buf, sizeof(buf)));
  EXPECT_EQ(100, hdfsRead(fs_, f, buf, sizeof(buf)));
  // The third read is the first one the fault applies to. The file still has data at offset 210,
  // so the failure is not an end of file.
  EXPECT_EQ(-1, hdfsRead(fs_, f, buf, sizeof(buf)));
  EXPECT_EQ(EIO, errno);
  EXPECT_EQ(0, hdfsCloseFile(fs_, f));

  // Opens after the first.
  orvexHdfsClearFaults();
  AddFault(ORVEX_HDFS_FAULT_OPEN, "/r", ENOENT, 0, 0, 1, 0);
  f = hdfsOpenFile(fs_, "/r", O_RDONLY, 0, 0, 0);
  ASSERT_NE(nullptr, f);
  EXPECT_EQ(0, hdfsCloseFile(fs_, f));
  // The same open worked a moment ago and the file is still there, so this failure comes from the
  // fault alone.
  EXPECT_EQ(nullptr, hdfsOpenFile(fs_, "/r", O_RDONLY, 0, 0, 0));
}

// Records the name node of each connect in the vector passed as 'arg'. The null that stands for
// the local file system is replaced by a marker, since a std::string cannot be built from null.
// There is no lock, so it suits connects from a single thread.
void CountHook(const char* name_node, void* arg) {
  static_cast<std::vector<std::string>*>(arg)->push_back(name_node ? name_node : "<null>");
}

TEST_F(HdfsTest, UnreachableNameNodesAndTheConnectCount) {
  AddFault(ORVEX_HDFS_FAULT_CONNECT, "unreachable*", ECONNREFUSED);
  std::vector<std::string> seen;
  orvexHdfsSetConnectHook(CountHook, &seen);
  // The count covers the whole process, including the connects of SetUp and earlier tests, so only
  // the difference is meaningful.
  int64_t before = orvexHdfsConnectCount();
  errno = 0;
  EXPECT_EQ(nullptr, Connect("unreachable.example", root_));
  EXPECT_EQ(ECONNREFUSED, errno);
  hdfsFS fs = Connect("reachable", root_);
  ASSERT_NE(nullptr, fs);
  EXPECT_EQ(0, hdfsDisconnect(fs));
  // A null name node means the local file system, which runs the hook and is counted like any
  // other connect.
  fs = hdfsConnect(nullptr, 0);
  ASSERT_NE(nullptr, fs);
  EXPECT_EQ(0, hdfsDisconnect(fs));
  // The hook holds a pointer to the local 'seen', so it has to be removed before this test
  // returns, or a later connect would write to a dead vector.
  orvexHdfsSetConnectHook(nullptr, nullptr);
  // The refused connect counts too: one refused, one reachable and one local make 3. It is also in
  // 'seen', because the hook runs before the outcome is decided.
  EXPECT_EQ(3, orvexHdfsConnectCount() - before);
  EXPECT_EQ((std::vector<std::string>{"unreachable.example", "reachable", "<null>"}), seen);
}

}  // namespace
