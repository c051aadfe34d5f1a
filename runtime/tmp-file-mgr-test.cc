// Copyright (c) the Orvex developers.

#include "runtime/tmp-file-mgr.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gflags/gflags.h>
#include <glog/logging.h>
#include <gtest/gtest.h>

#include "util/disk-info.h"
#include "util/log-capture.h"
#include "util/scoped-temp-dir.h"

// Exercises how scratch directories are chosen, created and wiped, and how files in them are
// named, grown and removed. The manager and the disk description are process-wide, so the fixture
// resets them around each test, and loops reset the manager before calling Init again. A test sets
// FLAGS_scratch_dirs, calls Init, takes ownership of the File that GetFile hands out, and checks
// the outcome on the real file system below a temporary directory. A fabricated partitions list
// decides whether directories share a disk, and replaceable functions supply the free space.
DECLARE_string(scratch_dirs);

namespace fs = std::filesystem;

namespace orvex {
namespace {

const int kPort = 22000;

// Builds one row in the layout of /proc/partitions from the device that really holds the path, so
// that a lookup by device number finds it under the given name. The block count of 1 is filler.
std::string DeviceLine(const std::string& path, const std::string& name) {
  struct stat s;
  CHECK_EQ(0, stat(path.c_str(), &s)) << path;
  return std::to_string(major(s.st_dev)) + " " + std::to_string(minor(s.st_dev)) + " 1 " +
         name + "\n";
}

// Shared with the function below, which is passed as a plain function pointer and so cannot
// capture a test's value.
uint64_t fake_available_bytes = 0;
Status FakeSpaceAvailable(const std::string&, uint64_t* available_bytes) {
  *available_bytes = fake_available_bytes;
  return Status::OK;
}
Status FailingSpaceAvailable(const std::string& path, uint64_t*) {
  return Status(StatusCode::RUNTIME_ERROR, "no statfs for " + path);
}

class TmpFileMgrTest : public testing::Test {
 protected:
  // The flag is saved before a test changes it. Starting with unknown disks makes results
  // independent of the host's real disks; a test that needs a shared disk calls UseKnownDisk
  // before Init.
  void SetUp() override {
    TmpFileMgr::ResetForTests();
    TmpFileMgr::SetSpaceAvailableFnForTests(nullptr);
    saved_scratch_dirs_ = FLAGS_scratch_dirs;
    UseUnknownDisks();
  }

  // Puts back the flag and rebuilds the disk description from the host, since the one used by the
  // test came from a temporary root that is gone.
  void TearDown() override {
    FLAGS_scratch_dirs = saved_scratch_dirs_;
    TmpFileMgr::ResetForTests();
    TmpFileMgr::SetSpaceAvailableFnForTests(nullptr);
    DiskInfo::Init();
  }

  // The disk description lists the device of the test directory as a disk
  // of its own, so that directories on it share one disk id.
  void UseKnownDisk() {
    ScopedTempDir root;
    root.WriteFile("proc/partitions",
                   "major minor  #blocks  name\n\n" + DeviceLine(dir_.path(), "sdz"));
    DiskInfo::InitFromRoot(root.path());
    // Confirms that the fabricated row matched. Without it, a mismatch would give the directories
    // id -1 and the shared-disk cases would test something else.
    ASSERT_EQ(0, DiskInfo::disk_id(dir_.path().c_str()));
  }

  // No device is listed: every path has disk id -1.
  void UseUnknownDisks() {
    ScopedTempDir root;
    root.WriteFile("proc/partitions", "major minor  #blocks  name\n");
    DiskInfo::InitFromRoot(root.path());
  }

  std::string MakeDir(const std::string& name) {
    std::string path = dir_.path() + "/" + name;
    fs::create_directories(path);
    return path;
  }

  // The directory the manager is expected to make for one configured entry: for port 22000,
  // "orvex-scratch/22000" below it.
  std::string Scratch(const std::string& dir, int port = kPort) {
    return dir + "/orvex-scratch/" + std::to_string(port);
  }

  // Init with 'dir' as the only scratch directory and name one file in it.
  std::unique_ptr<TmpFileMgr::File> InitWithOneFile(const std::string& dir) {
    // CHECK is used because gtest's ASSERT macros cannot return from a function that has a result.
    // The raw pointer from GetFile belongs to the caller, hence the unique_ptr.
    FLAGS_scratch_dirs = dir;
    CHECK(TmpFileMgr::Init(kPort).ok());
    TmpFileMgr::File* raw = nullptr;
    CHECK(TmpFileMgr::GetFile(0, TUniqueId(), TUniqueId(), &raw).ok());
    return std::unique_ptr<TmpFileMgr::File>(raw);
  }

  ScopedTempDir dir_;
  std::string saved_scratch_dirs_;
};

// Which configured entries become scratch directories.
TEST_F(TmpFileMgrTest, InitChoosesDirectories) {
  std::string a = MakeDir("a");
  std::string b = MakeDir("b");
  struct Case {
    const char* what;
    bool known_disk;
    std::string value;
    std::vector<std::string> expected;
  };
  std::vector<Case> cases = {
      {"trailing slashes, one disk", true, a + "/," + a, {Scratch(a)}},
      {"trailing slashes, unknown disk", false, a + "//," + a, {Scratch(a), Scratch(a)}},
      {"two directories on one disk", true, a + "," + b, {Scratch(a)}},
      {"two directories on unknown disks", false, a + "," + b, {Scratch(a), Scratch(b)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Forgets the previous round's directories, so that each case sees the outcome of its own
    // Init.
    TmpFileMgr::ResetForTests();
    if (c.known_disk) {
      UseKnownDisk();
    } else {
      UseUnknownDisks();
    }
    FLAGS_scratch_dirs = c.value;
    ASSERT_TRUE(TmpFileMgr::Init(kPort).ok());
    EXPECT_EQ(c.expected, TmpFileMgr::tmp_dirs());
    EXPECT_EQ(static_cast<int>(c.expected.size()), TmpFileMgr::num_tmp_devices());
    for (const std::string& d : c.expected) EXPECT_TRUE(fs::is_directory(d)) << d;
  }
}

// An entry that is not a usable directory stops Init with the check's
// error; no scratch file can be named afterwards.
TEST_F(TmpFileMgrTest, InitRejectsBadEntries) {
  std::string a = MakeDir("a");
  // This directory exists, so the entry with a leading blank can fail only because of the blank.
  MakeDir("b");
  dir_.WriteFile("plain", "x");
  struct Case {
    std::string value;
    std::string error;
  };
  // The errors have two blanks where the path is empty or begins with a blank, since the message
  // already puts one before it. "/" fails like the empty value because stripping its trailing
  // slash leaves nothing.
  std::vector<Case> cases = {
      {"", "Directory path  does not exist"},
      {"/", "Directory path  does not exist"},
      // The blank after the comma belongs to the path.
      {a + ", " + dir_.path() + "/b", "Directory path  " + dir_.path() + "/b does not exist"},
      {dir_.path() + "/missing", "Directory path " + dir_.path() + "/missing does not exist"},
      {dir_.path() + "/plain", "Path " + dir_.path() + "/plain is not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("scratch_dirs='" + c.value + "'");
    TmpFileMgr::ResetForTests();
    FLAGS_scratch_dirs = c.value;
    Status status = TmpFileMgr::Init(kPort);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(c.error, status.GetErrorMsg());
    // Starts as null so that the last check shows a failed GetFile leaves the caller's pointer
    // alone.
    TmpFileMgr::File* file = nullptr;
    Status get = TmpFileMgr::GetFile(0, TUniqueId(), TUniqueId(), &file);
    EXPECT_EQ("No usable scratch directories", get.GetErrorMsg());
    EXPECT_EQ(nullptr, file);
  }
}

// A start wipes what this daemon's earlier run left and nothing of another
// daemon's on the same host.
TEST_F(TmpFileMgrTest, InitWipesOnlyThisDaemonsFiles) {
  std::string a = MakeDir("a");
  // Both daemons share the parent directory, so wiping "orvex-scratch" as a whole would delete the
  // live file under port 22001.
  dir_.WriteFile("a/orvex-scratch/22000/stale", "old spill");
  dir_.WriteFile("a/orvex-scratch/22001/live", "other daemon's spill");
  FLAGS_scratch_dirs = a;
  ASSERT_TRUE(TmpFileMgr::Init(22000).ok());
  // The directory must exist again and be empty: the wipe removes the stale file but still leaves
  // a place for new ones.
  EXPECT_TRUE(fs::is_directory(Scratch(a, 22000)));
  EXPECT_TRUE(fs::is_empty(Scratch(a, 22000)));
  EXPECT_TRUE(fs::exists(Scratch(a, 22001) + "/live"));
}

// A directory that cannot be made leaves the daemon without scratch space:
// Init returns the error and GetFile says so instead of stopping the process.
TEST_F(TmpFileMgrTest, UncreatableDirectoryLeavesNoScratchSpace) {
  std::string a = MakeDir("a");
  std::string b = MakeDir("b");
  // b itself is a usable directory, so the checks on entries pass and the failure comes at
  // creation, after the directory under a has been made.
  dir_.WriteFile("b/orvex-scratch", "a file where the directory should go");
  FLAGS_scratch_dirs = a + "," + b;
  Status status = TmpFileMgr::Init(kPort);
  ASSERT_FALSE(status.ok());
  // Position 0 means the message starts with this text; the rest is the system's own wording and
  // is not compared.
  EXPECT_EQ(0u, status.GetErrorMsg().find("Encountered error creating directory " + b +
                                          "/orvex-scratch: "))
      << status.GetErrorMsg();
  // The first directory was made, then removed again.
  EXPECT_FALSE(fs::exists(Scratch(a)));
  TmpFileMgr::File* file = nullptr;
  EXPECT_EQ("No usable scratch directories",
            TmpFileMgr::GetFile(0, TUniqueId(), TUniqueId(), &file).GetErrorMsg());
}

TEST_F(TmpFileMgrTest, LowSpaceWarnsAndUsesDirectory) {
  // The quote and the ampersand in the name show how the warning escapes a path: each gets an
  // ampersand in front, so q"&x is logged as q&"&&x.
  std::string odd = MakeDir("q\"&x");
  FLAGS_scratch_dirs = odd;
  TmpFileMgr::SetSpaceAvailableFnForTests(&FakeSpaceAvailable);
  struct Case {
    uint64_t available;
    bool warns;
  };
  // The two sides of the limit: one byte below 1024MB warns, exactly 1024MB does not. Init
  // succeeds and uses the directory in both cases.
  for (Case c : {Case{1024ULL * 1024 * 1024 - 1, true}, Case{1024ULL * 1024 * 1024, false}}) {
    SCOPED_TRACE(c.available);
    TmpFileMgr::ResetForTests();
    fake_available_bytes = c.available;
    LogCapture capture;
    ASSERT_TRUE(TmpFileMgr::Init(kPort).ok());
    EXPECT_EQ(std::vector<std::string>{Scratch(odd)}, TmpFileMgr::tmp_dirs());
    std::vector<std::string> expected;
    if (c.warns) {
      expected.push_back("Filesystem containing scratch directory \"" + dir_.path() +
                         "/q&\"&&x\" has less than 1024MB available.");
    }
    // Compares the whole list of warnings, so the second case also proves that nothing was logged.
    EXPECT_EQ(expected, capture.lines(google::GLOG_WARNING));
  }

  TmpFileMgr::ResetForTests();
  // Unlike low space, a failed query is fatal to Init, which passes on the function's own message.
  TmpFileMgr::SetSpaceAvailableFnForTests(&FailingSpaceAvailable);
  EXPECT_EQ("no statfs for " + odd, TmpFileMgr::Init(kPort).GetErrorMsg());
}

TEST_F(TmpFileMgrTest, GetFileNamesUniqueFiles) {
  std::string a = MakeDir("a");
  std::string b = MakeDir("b");
  FLAGS_scratch_dirs = a + "," + b;
  ASSERT_TRUE(TmpFileMgr::Init(kPort).ok());
  TUniqueId query_id;
  // The ids appear in the name as unpadded hexadecimal: 6699 is 1a2b and 60 is 3c, while -1 prints
  // as its 64-bit pattern of sixteen f's and 0 as a single digit.
  query_id.hi = 6699;
  query_id.lo = 60;
  TUniqueId instance_id;
  instance_id.hi = -1;
  instance_id.lo = 0;
  std::set<std::string> paths;
  for (int i = 0; i < 2; ++i) {
    TmpFileMgr::File* raw = nullptr;
    // Index 1 picks the second directory, b. Both rounds pass the same ids, so the random suffix
    // alone keeps the names apart.
    ASSERT_TRUE(TmpFileMgr::GetFile(1, query_id, instance_id, &raw).ok());
    std::unique_ptr<TmpFileMgr::File> file(raw);
    const std::string prefix = Scratch(b) + "/1a2b:3c_ffffffffffffffff:0_";
    ASSERT_EQ(0u, file->path().find(prefix)) << file->path();
    std::string uuid = file->path().substr(prefix.size());
    // A UUID in text has 32 hexadecimal digits and four hyphens. The character at index 14 opens
    // the third group and gives the version, 4 for a random one.
    ASSERT_EQ(36u, uuid.size()) << uuid;
    EXPECT_EQ('4', uuid[14]) << uuid;
    EXPECT_EQ(std::string::npos, uuid.find_first_not_of("0123456789abcdef-")) << uuid;
    // GetFile only chooses a name; the file appears with the first AllocateSpace.
    EXPECT_FALSE(fs::exists(file->path()));
    paths.insert(file->path());
  }
  EXPECT_EQ(2u, paths.size());
}

TEST_F(TmpFileMgrTest, AllocateSpaceGrowsTwoAllocationsAtATime) {
  std::string a = MakeDir("a");
  UseKnownDisk();
  std::unique_ptr<TmpFileMgr::File> file = InitWithOneFile(a);

  const int64_t kSize = 100;
  // The file grows by twice the request when a slot does not fit: the first call makes 200 bytes,
  // the second uses the rest, the third extends to 400 and the fifth to 600. Offsets still advance
  // by 100 each time.
  const std::vector<int64_t> expected_file_sizes = {200, 200, 400, 400, 600};
  for (int i = 0; i < 5; ++i) {
    int64_t offset = -1;
    ASSERT_TRUE(file->AllocateSpace(kSize, &offset).ok());
    EXPECT_EQ(i * kSize, offset);
    EXPECT_EQ(expected_file_sizes[i], static_cast<int64_t>(fs::file_size(file->path())));
  }
  EXPECT_EQ(0, file->disk_id());
  // Spilled data must be readable and writable by the owner alone, so the permissions are compared
  // exactly.
  EXPECT_EQ(fs::perms::owner_read | fs::perms::owner_write,
            fs::status(file->path()).permissions());
  EXPECT_TRUE(file->Remove().ok());
  EXPECT_FALSE(fs::exists(file->path()));
}

// Remove of a file never allocated touches nothing on disk, even a file that
// happens to bear its name.
TEST_F(TmpFileMgrTest, RemoveOfUnallocatedFileIsNoOp) {
  std::string a = MakeDir("a");
  std::unique_ptr<TmpFileMgr::File> file = InitWithOneFile(a);
  EXPECT_TRUE(file->Remove().ok());
  EXPECT_FALSE(fs::exists(file->path()));
  { std::ofstream(file->path()) << "not ours"; }
  // The first Remove did not change the File's state: it still counts as never allocated, so the
  // file now at its path stays.
  EXPECT_TRUE(file->Remove().ok());
  EXPECT_TRUE(fs::exists(file->path()));
}

// A scratch directory removed after start-up surfaces as the allocation's
// error; a later allocation, once the directory is back, creates the file.
TEST_F(TmpFileMgrTest, AllocateSpaceInVanishedDirectoryFails) {
  std::string a = MakeDir("a");
  std::unique_ptr<TmpFileMgr::File> file = InitWithOneFile(a);
  // Removed after Init, so the File holds a path whose parent directory is missing when
  // AllocateSpace tries to create it.
  fs::remove_all(Scratch(a));
  int64_t offset = -1;
  Status status = file->AllocateSpace(8, &offset);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(0u, status.GetErrorMsg().find("Create file " + file->path() + " failed with errno="))
      << status.GetErrorMsg();
  fs::create_directories(Scratch(a));
  ASSERT_TRUE(file->AllocateSpace(8, &offset).ok());
  // The failed call must not have used up a slot: the retry starts at offset 0, and the size is
  // 16, two slots of 8 bytes.
  EXPECT_EQ(0, offset);
  EXPECT_EQ(16, static_cast<int64_t>(fs::file_size(file->path())));
}

// Fragment instances name and grow their scratch files from many threads at
// once: every name is distinct and every file holds exactly its own slots.
TEST_F(TmpFileMgrTest, ConcurrentFilesAreDistinctAndGrowIndependently) {
  std::string a = MakeDir("a");
  std::string b = MakeDir("b");
  FLAGS_scratch_dirs = a + "," + b;
  ASSERT_TRUE(TmpFileMgr::Init(kPort).ok());
  const int kThreads = 8;
  const int kFilesPerThread = 20;
  const int kSlots = 3;
  const int64_t kSlotSize = 4096;
  // One element per thread, sized before the threads start, so each thread writes its own entries
  // and no lock is needed. The main thread reads them after the joins.
  std::vector<std::vector<std::string>> paths(kThreads);
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while earlier threads are running.
    threads.emplace_back([&, t] {
      TUniqueId query_id;
      query_id.hi = t;
      query_id.lo = t;
      for (int i = 0; i < kFilesPerThread; ++i) {
        TmpFileMgr::File* raw = nullptr;
        // Alternates between the two directories. All files of a thread carry the same ids, so
        // their names differ by the suffix alone.
        if (!TmpFileMgr::GetFile(i % 2, query_id, TUniqueId(), &raw).ok()) {
          ++failures[t];
          continue;
        }
        std::unique_ptr<TmpFileMgr::File> file(raw);
        for (int slot = 0; slot < kSlots; ++slot) {
          int64_t offset = -1;
          if (!file->AllocateSpace(kSlotSize, &offset).ok() || offset != slot * kSlotSize) {
            ++failures[t];
          }
        }
        // Grown two slots at a time: three slots make a file of four.
        if (static_cast<int64_t>(fs::file_size(file->path())) != 4 * kSlotSize) ++failures[t];
        paths[t].push_back(file->path());
        if (!file->Remove().ok() || fs::exists(file->path())) ++failures[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::set<std::string> distinct;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(0, failures[t]) << "thread " << t;
    distinct.insert(paths[t].begin(), paths[t].end());
  }
  // 8 threads with 20 files each must give 160 paths; a duplicate name or a failed GetFile would
  // leave fewer.
  EXPECT_EQ(static_cast<size_t>(kThreads * kFilesPerThread), distinct.size());
}

}  // namespace
}  // namespace orvex
