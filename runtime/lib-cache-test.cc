// Copyright (c) the Orvex developers.

#include "runtime/lib-cache.h"
#include "runtime/hdfs-fs-cache.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/hdfs/hdfs.h"
#include "runtime/fake-hdfs-test-util.h"
#include "runtime/mem-pool.h"
#include "runtime/mem-tracker.h"
#include "udf/udf-internal.h"
#include "udf/udf.h"
#include "util/scoped-temp-dir.h"
#include "util/symbols-util.h"

using namespace orvex_udf;
namespace fs = std::filesystem;

// A built-in of the test program, reachable with an empty library path once
// registered.
extern "C" int LibCacheTestBuiltin() { return 4711; }
// This needs to be a second symbol: EmptyPathReachesOnlyBuiltins expects LibCacheTestBuiltin to be
// refused before it registers it, so no other test may register that one.
extern "C" int LibCacheTestSharedBuiltin() { return 4712; }

namespace orvex {
namespace {

// Shared by all tests and helpers here, and null until the environment's SetUp has run.
FakeHdfsLibraries* hdfs = nullptr;

// googletest runs a global environment's SetUp before the first test, so the fake HDFS and the
// library cache are ready in every test.
class LibCacheEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    hdfs = new FakeHdfsLibraries();
    ASSERT_TRUE(hdfs->Init().ok());
  }
};
// The initialiser of this constant does the registration, before main runs. googletest takes
// ownership of the environment object.
const ::testing::Environment* const kEnv =
    ::testing::AddGlobalTestEnvironment(new LibCacheEnvironment);

std::string Fixture(const std::string& name) { return std::string(UDF_FIXTURE_DIR) + "/" + name; }

// Puts a copy of 'local' at 'hdfs_path' of the fake HDFS.
void PutInHdfs(const std::string& local, const std::string& hdfs_path) {
  hdfs->Place(hdfs_path, local);
}

// Creates missing parent directories and replaces an existing file. The temporary stream is closed
// at the end of the statement, so the contents are on disk when this returns.
void WriteHdfs(const std::string& hdfs_path, const std::string& contents) {
  fs::path dst = hdfs->LocalPath(hdfs_path);
  fs::create_directories(dst.parent_path());
  std::ofstream(dst) << contents;
}

// Moves the HDFS file's modification time by 'seconds'.
void TouchHdfs(const std::string& hdfs_path, int seconds) {
  fs::path p = hdfs->LocalPath(hdfs_path);
  // The shift is relative to the file's present time, so the change shows even if the file was
  // written a moment ago.
  fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(seconds));
}

// Libraries are searched by mangled C++ name, so the lookups need the symbol for the overload that
// takes an INT.
std::string IdentityInt() {
  return SymbolsUtil::MangleUserFunction("test_udf::Identity", {ColumnType(TYPE_INT)});
}

using IntIdentityFn = IntVal (*)(FunctionContext*, const IntVal&);

// Calls the fixture's INT identity through 'fn'.
int CallIdentity(void* fn, int value) {
  MemTracker tracker;
  MemPool pool(&tracker);
  // The context is created on 'pool', so it is closed and destroyed before the pool is freed, and
  // the pool before its tracker goes out of scope.
  std::unique_ptr<FunctionContext> ctx(FunctionContextImpl::CreateContext(nullptr, &pool, {}));
  int result = reinterpret_cast<IntIdentityFn>(fn)(ctx.get(), IntVal(value)).val;
  ctx->impl()->Close();
  ctx.reset();
  pool.FreeAll();
  return result;
}

int CountLocalCopies(const std::string& stem) {
  int n = 0;
  for (const auto& e : fs::directory_iterator(LibCache::instance()->local_dir())) {
    // The dot after the stem keeps longer names out: "shared-first" counts
    // "shared-first.<pid>.0.so" but not "shared-first2.<pid>.0.so".
    if (e.path().filename().string().rfind(stem + ".", 0) == 0) ++n;
  }
  return n;
}

TEST(LibCacheTest, PrivateDirectory) {
  struct stat st;
  // lstat does not follow links, so a symbolic link to a directory would fail the S_ISDIR check
  // below.
  ASSERT_EQ(0, lstat(LibCache::instance()->local_dir().c_str(), &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // Only the owner may list or enter the directory that libraries are loaded from.
  EXPECT_EQ(0700u, st.st_mode & 0777);
  EXPECT_EQ(fs::path(hdfs->local_root()),
            fs::path(LibCache::instance()->local_dir()).parent_path());
}

// The id of a process that has ended (a child reaped at once).
pid_t EndedPid() {
  pid_t pid = fork();
  // _exit keeps the forked child from running the exit handlers and flushing the buffers it
  // inherited from the test process.
  if (pid == 0) _exit(0);
  int status;
  // Until it is reaped the child remains a zombie whose id still exists, and the process would not
  // count as ended.
  waitpid(pid, &status, 0);
  return pid;
}

// Builds one parent directory holding both leftovers and lookalikes, runs the removal once and
// checks each entry. Each lookalike differs from a removable directory in one respect, so a
// loosened condition shows up as a particular name that vanished.
TEST(LibCacheTest, StaleCopyDirectoriesOfEndedProcessesAreRemoved) {
  ScopedTempDir parent;
  ScopedTempDir outside;
  const fs::path root = parent.path();
  const std::string ended = std::to_string(EndedPid());
  const std::string victim = outside.path() + "/victim";
  std::ofstream(victim) << "must stay";
  // Each directory gets a file that looks like a library copy, so that a removal has something to
  // delete and a kept directory can be shown to be intact.
  auto make_dir = [&](const std::string& name) {
    fs::create_directory(root / name);
    std::ofstream(root / name / "libudf.1234.0.so") << "copy";
    return root / name;
  };

  // Removed: what a killed daemon leaves (copies, and a link inside, which
  // is removed without touching what it points to).
  const std::vector<std::string> removed = {"orvex-udfs." + ended + ".aB3xY9",
                                            "orvex-udfs." + ended + ".ZZZZZZ"};
  for (const std::string& name : removed) make_dir(name);
  // Both links lead to 'outside'. Removal has to unlink them without following, which the checks
  // on 'victim' and on 'outside' confirm at the end.
  fs::create_symlink(victim, root / removed[1] / "link");
  fs::create_directory_symlink(outside.path(), root / removed[1] / "dir-link");

  // Kept: live owners, names that are not exactly the cache's, things that
  // are not a directory, a link to a directory, a directory with more than
  // files in it.
  const std::vector<std::string> kept_dirs = {
      "orvex-udfs." + std::to_string(getpid()) + ".aB3xY9",  // this process
      "orvex-udfs.1.aB3xY9",                                 // pid 1 runs
      "orvex-udfs." + ended + ".aB3xY",                      // five characters
      "orvex-udfs." + ended + ".aB3xY9z",                    // seven
      "orvex-udfs." + ended + ".aB3-Y9",                     // not mkdtemp's
      "orvex-udfs.0" + ended + ".aB3xY9",                    // leading zero
      "orvex-udfs.." + ended + "aB3xY9",
      "orvex-udfs.x" + ended + ".aB3xY9",
      "Orvex-udfs." + ended + ".aB3xY9",
      "xorvex-udfs." + ended + ".aB3xY9",
      "orvex-udfs-" + ended + ".aB3xY9",
      "orvex-udfs." + ended + "99999999999.aB3xY9",  // no such pid
  };
  for (const std::string& name : kept_dirs) make_dir(name);
  const std::string nested = "orvex-udfs." + ended + ".nested";
  // "nested" has six characters like a valid suffix, so the name qualifies and only the
  // subdirectory inside keeps this one.
  fs::create_directories(make_dir(nested) / "sub");
  const std::string file = "orvex-udfs." + ended + ".aFile0";
  // The name is again a valid one, so what protects this entry is that it is a regular file.
  std::ofstream(root / file) << "a file";
  const std::string dir_link = "orvex-udfs." + ended + ".aLink0";
  fs::create_directory_symlink(outside.path(), root / dir_link);
  std::string foreign;
  if (geteuid() == 0) {
    // Another user's directory, only makeable as root.
    foreign = "orvex-udfs." + ended + ".Others";
    // Name and contents would qualify here too, and the owner is the only difference. Without root
    // the case is skipped and 'foreign' stays empty.
    ASSERT_EQ(0, chown(make_dir(foreign).c_str(), 54321, 54321));
  }

  // The returned count covers directories actually removed, here the two in 'removed'.
  EXPECT_EQ(static_cast<int>(removed.size()), LibCache::RemoveStaleLocalDirs(parent.path()));
  for (const std::string& name : removed) {
    // symlink_status does not follow links, so even a dangling link left under the name would
    // count as still existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / name))) << name;
  }
  for (const std::string& name : kept_dirs) {
    // Looks for the file inside and not just the directory, so a directory that was emptied but
    // not removed fails as well.
    EXPECT_TRUE(fs::exists(root / name / "libudf.1234.0.so")) << name;
  }
  EXPECT_TRUE(fs::exists(root / nested / "sub"));
  EXPECT_TRUE(fs::is_regular_file(root / file));
  EXPECT_TRUE(fs::is_symlink(root / dir_link));
  if (!foreign.empty()) {
    EXPECT_TRUE(fs::exists(root / foreign / "libudf.1234.0.so"));
  }
  std::string text;
  std::getline(std::ifstream(victim), text);
  EXPECT_EQ("must stay", text);
  EXPECT_TRUE(fs::exists(outside.path()));
  // Nothing left to remove the second time; a missing parent is no error.
  EXPECT_EQ(0, LibCache::RemoveStaleLocalDirs(parent.path()));
  EXPECT_EQ(0, LibCache::RemoveStaleLocalDirs(parent.path() + "/missing"));
}

// Takes one library of each kind through lookup, local copy and DropCache. The three files have
// the same stem, and their local copies must still be separate files.
TEST(LibCacheTest, SoIrAndJarLookups) {
  LibCache* cache = LibCache::instance();
  PutInHdfs(Fixture("test-udfs-gcc.so"), "/udfs/lookup.so");
  PutInHdfs(Fixture("test-udfs.ll"), "/udfs/lookup.ll");
  WriteHdfs("/udfs/lookup.jar", "not really a jar");

  void* fn = nullptr;
  ASSERT_TRUE(cache->GetSoFunctionPtr("/udfs/lookup.so", IdentityInt(), &fn, nullptr).ok());
  // Calling the function shows that the address is really the INT identity and not just non-null.
  EXPECT_EQ(-12, CallIdentity(fn, -12));
  void* again = nullptr;
  ASSERT_TRUE(cache->GetSoFunctionPtr("/udfs/lookup.so", IdentityInt(), &again, nullptr).ok());
  // The second lookup must come from the cached entry, since loading another copy could give
  // another address.
  EXPECT_EQ(fn, again);
  // Another spelling of the path is another library to the cache.
  ASSERT_TRUE(cache->GetSoFunctionPtr("hdfs://nn:8020/udfs/lookup.so", IdentityInt(), &again,
                                      nullptr).ok());
  EXPECT_EQ(-3, CallIdentity(again, -3));

  std::string so_path;
  ASSERT_TRUE(cache->GetLocalLibPath("/udfs/lookup.so", LibCache::TYPE_SO, &so_path).ok());
  EXPECT_EQ(cache->local_dir(), fs::path(so_path).parent_path().string());
  std::string name = fs::path(so_path).filename().string();
  // Local names are the stem, the process id, a number and the extension, as in
  // "lookup.<pid>.<n>.so". PlantedLinkIsNeverWrittenThrough relies on the same layout.
  EXPECT_EQ(0u, name.rfind("lookup." + std::to_string(getpid()) + ".", 0)) << name;
  EXPECT_EQ(".so", fs::path(so_path).extension().string());

  EXPECT_TRUE(cache->CheckSymbolExists("/udfs/lookup.ll", LibCache::TYPE_IR, IdentityInt()).ok());
  std::string ir_path;
  // The error for a missing symbol names the local copy too, so its path is fetched first to build
  // the expected text.
  ASSERT_TRUE(cache->GetLocalLibPath("/udfs/lookup.ll", LibCache::TYPE_IR, &ir_path).ok());
  Status missing = cache->CheckSymbolExists("/udfs/lookup.ll", LibCache::TYPE_IR, "NoSuchFn");
  EXPECT_EQ("Symbol 'NoSuchFn' does not exist in module: /udfs/lookup.ll (local path: " +
                ir_path + ")",
            missing.GetErrorMsg());

  std::string jar_path;
  ASSERT_TRUE(cache->GetLocalLibPath("/udfs/lookup.jar", LibCache::TYPE_JAR, &jar_path).ok());
  std::ifstream jar(jar_path);
  std::string contents((std::istreambuf_iterator<char>(jar)), std::istreambuf_iterator<char>());
  EXPECT_EQ("not really a jar", contents);
  // The file is plain text and "any" is no symbol in it: for a jar the check passes once the file
  // is copied, without looking for the symbol.
  EXPECT_TRUE(cache->CheckSymbolExists("/udfs/lookup.jar", LibCache::TYPE_JAR, "any").ok());

  // One path is one kind of library.
  EXPECT_FALSE(cache->CheckSymbolExists("/udfs/lookup.jar", LibCache::TYPE_SO, "x").ok());
  Status not_so = cache->GetSoFunctionPtr("/udfs/lookup.so", "NoSuchSymbol", &fn, nullptr);
  EXPECT_NE(std::string::npos, not_so.GetErrorMsg().find("Unable to find NoSuchSymbol"));
  // The lookups above passed no entry pointer and so hold no use, which lets DropCache delete the
  // local files at once.
  cache->DropCache();
  EXPECT_FALSE(fs::exists(so_path));
  EXPECT_FALSE(fs::exists(ir_path));
  EXPECT_FALSE(fs::exists(jar_path));
}

// Each case fails at a different step: loading a shared object, parsing a module, finding the file
// in HDFS, and accepting the path at all.
TEST(LibCacheTest, BadLibraries) {
  LibCache* cache = LibCache::instance();
  PutInHdfs(std::string(UDF_FIXTURE_SRC_DIR) + "/corrupt.so", "/udfs/corrupt.so");
  PutInHdfs(std::string(UDF_FIXTURE_SRC_DIR) + "/not-bitcode.ll", "/udfs/not-bitcode.ll");
  void* fn;
  struct Case {
    std::string path;
    LibCache::LibType type;
    std::string error;
  } cases[] = {
      {"/udfs/corrupt.so", LibCache::TYPE_SO, "Unable to load "},
      {"/udfs/not-bitcode.ll", LibCache::TYPE_IR, "Could not parse module "},
      {"/udfs/missing.so", LibCache::TYPE_SO, "Failed to get file info /udfs/missing.so"},
      {"", LibCache::TYPE_IR, "Invalid empty library path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Twice: the open failure is tried again, the copy failure stays.
    for (int i = 0; i < 2; ++i) {
      // Only a part of the message is compared, because the rest may depend on the local path or
      // on the loader.
      Status s = cache->CheckSymbolExists(c.path, c.type, "f");
      EXPECT_NE(std::string::npos, s.GetErrorMsg().find(c.error)) << s.GetErrorMsg();
    }
  }
  EXPECT_FALSE(cache->GetSoFunctionPtr("/udfs/corrupt.so", "f", &fn, nullptr).ok());
  // Releasing a null entry must be accepted, so that a caller whose lookup handed out none can
  // release unconditionally.
  cache->DecrementUseCount(nullptr);
  cache->DropCache();
}

// A failed copy is remembered under its path. Placing the file afterwards does not help until
// RemoveEntry forgets the failure, and only then does the next lookup try HDFS again.
TEST(LibCacheTest, CopyFailureStaysUntilRemoved) {
  LibCache* cache = LibCache::instance();
  std::string path = "/udfs/late.so";
  void* fn;
  Status first = cache->GetSoFunctionPtr(path, IdentityInt(), &fn, nullptr);
  ASSERT_FALSE(first.ok());
  PutInHdfs(Fixture("test-udfs-gcc.so"), path);
  Status second = cache->GetSoFunctionPtr(path, IdentityInt(), &fn, nullptr);
  // The file exists by now, so an identical message shows that the stored failure was returned.
  EXPECT_EQ(first.GetErrorMsg(), second.GetErrorMsg());
  cache->RemoveEntry(path);
  ASSERT_TRUE(cache->GetSoFunctionPtr(path, IdentityInt(), &fn, nullptr).ok());
  EXPECT_EQ(5, CallIdentity(fn, 5));
  cache->DropCache();
}

// Sixteen threads ask for a library that is not cached yet. One of them has to copy and load it
// while the others wait and share its result.
TEST(LibCacheTest, OneCopyForConcurrentFirstLookups) {
  LibCache* cache = LibCache::instance();
  std::string path = "/udfs/shared-first.so";
  PutInHdfs(Fixture("test-udfs-clang.so"), path);
  // The counter runs on over all tests of the process, so only the difference is meaningful.
  int64_t copies_before = cache->num_libs_copied();
  std::vector<std::string> paths(16);
  std::vector<void*> fns(16);
  std::vector<std::thread> threads;
  // Holds the threads back until all have been started, so that their first lookups overlap.
  std::atomic<bool> go{false};
  for (int i = 0; i < 16; ++i) {
    // 'i' is captured by value, and each thread writes only its own element of vectors sized
    // beforehand, so the results need no lock.
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      EXPECT_TRUE(cache->GetLocalLibPath(path, LibCache::TYPE_SO, &paths[i]).ok());
      EXPECT_TRUE(cache->GetSoFunctionPtr(path, IdentityInt(), &fns[i], nullptr).ok());
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(copies_before + 1, cache->num_libs_copied());
  EXPECT_EQ(1, CountLocalCopies("shared-first"));
  for (int i = 1; i < 16; ++i) {
    EXPECT_EQ(paths[0], paths[i]);
    EXPECT_EQ(fns[0], fns[i]);
  }
  cache->DropCache();
  EXPECT_EQ(0, CountLocalCopies("shared-first"));
}

// Steps through the combinations of refresh flag and HDFS time: a new copy is made only when a
// refresh was requested and the file in HDFS is newer.
TEST(LibCacheTest, RefreshCopiesOnlyANewerLibrary) {
  LibCache* cache = LibCache::instance();
  std::string path = "/udfs/refresh.ll";
  PutInHdfs(Fixture("test-udfs.ll"), path);
  std::string p1, p2, p3;
  ASSERT_TRUE(cache->GetLocalLibPath(path, LibCache::TYPE_IR, &p1).ok());
  // The flag alone makes the next lookup compare the times. They are equal here, so the existing
  // copy stays.
  cache->SetNeedsRefresh(path);
  ASSERT_TRUE(cache->GetLocalLibPath(path, LibCache::TYPE_IR, &p2).ok());
  EXPECT_EQ(p1, p2);
  // Newer in HDFS, but nobody asked for a refresh.
  TouchHdfs(path, 2);
  ASSERT_TRUE(cache->GetLocalLibPath(path, LibCache::TYPE_IR, &p2).ok());
  EXPECT_EQ(p1, p2);
  cache->SetNeedsRefresh(path);
  ASSERT_TRUE(cache->GetLocalLibPath(path, LibCache::TYPE_IR, &p3).ok());
  EXPECT_NE(p1, p3);
  // Nothing held a use of the old entry, so its file goes as soon as it is replaced.
  EXPECT_FALSE(fs::exists(p1));
  EXPECT_TRUE(fs::exists(p3));
  // A refresh that cannot read the time fails once; the flag is gone and
  // the old copy serves the next lookup.
  fs::remove(hdfs->LocalPath(path));
  cache->SetNeedsRefresh(path);
  EXPECT_FALSE(cache->GetLocalLibPath(path, LibCache::TYPE_IR, &p2).ok());
  ASSERT_TRUE(cache->GetLocalLibPath(path, LibCache::TYPE_IR, &p2).ok());
  EXPECT_EQ(p3, p2);
  cache->DropCache();
}

// Holds two uses of an entry, removes it from the cache and checks that library and local file
// last until the second use is released, while the path can already be cached again.
TEST(LibCacheTest, RemovedEntryLivesUntilTheLastUse) {
  LibCache* cache = LibCache::instance();
  std::string path = "/udfs/held.so";
  PutInHdfs(Fixture("test-udfs-gcc.so"), path);
  LibCache::LibCacheEntry* entry = nullptr;
  void* fn = nullptr;
  // Passing a pointer to a null entry makes the lookup return the entry with one use taken, which
  // the caller has to give back with DecrementUseCount.
  ASSERT_TRUE(cache->GetSoFunctionPtr(path, IdentityInt(), &fn, &entry).ok());
  ASSERT_NE(nullptr, entry);
  LibCache::LibCacheEntry* entry2 = nullptr;
  ASSERT_TRUE(cache->GetSoFunctionPtr(path, IdentityInt(), &fn, &entry2).ok());
  // Both lookups share one entry, which now has two uses.
  EXPECT_EQ(entry, entry2);
  std::string old_path;
  ASSERT_TRUE(cache->GetLocalLibPath(path, LibCache::TYPE_SO, &old_path).ok());

  cache->RemoveEntry(path);
  // Removal takes the entry out of the map, but the file must remain while uses are held.
  EXPECT_TRUE(fs::exists(old_path));
  // The holder still resolves through its entry, skipping the map.
  void* other = nullptr;
  std::string concat = SymbolsUtil::MangleUserFunction(
      "test_udf::Concat", {ColumnType(TYPE_STRING), ColumnType(TYPE_STRING)});
  // A lookup through an entry already held takes no further use: the two releases below are enough
  // to delete the file.
  ASSERT_TRUE(cache->GetSoFunctionPtr(path, concat, &other, &entry).ok());
  EXPECT_EQ(7, CallIdentity(fn, 7));
  // The path is cached anew under another name meanwhile.
  std::string new_path;
  ASSERT_TRUE(cache->GetLocalLibPath(path, LibCache::TYPE_SO, &new_path).ok());
  // Old and new copy exist side by side, so their local names must differ.
  EXPECT_NE(old_path, new_path);

  cache->DecrementUseCount(entry);
  // One use is left, 'entry2', so the file must still be there.
  EXPECT_TRUE(fs::exists(old_path));
  cache->DecrementUseCount(entry2);
  EXPECT_FALSE(fs::exists(old_path));
  // An idle entry goes at once.
  cache->RemoveEntry(path);
  EXPECT_FALSE(fs::exists(new_path));
}

// An empty path means the program itself, whose symbols include those of the libraries it links.
// Only registered names may be resolved there, or any function such as system could be called as a
// built-in.
TEST(LibCacheTest, EmptyPathReachesOnlyBuiltins) {
  LibCache* cache = LibCache::instance();
  void* fn = nullptr;
  // The symbol exists in the program already, so the refusal comes from the missing registration
  // and not from a failed search.
  Status refused = cache->GetSoFunctionPtr("", "LibCacheTestBuiltin", &fn, nullptr);
  EXPECT_FALSE(refused.ok());
  EXPECT_FALSE(cache->GetSoFunctionPtr("", "system", &fn, nullptr).ok());
  EXPECT_FALSE(cache->CheckSymbolExists("", LibCache::TYPE_SO, "system").ok());
  cache->RegisterBuiltinSymbol("LibCacheTestBuiltin");
  ASSERT_TRUE(cache->GetSoFunctionPtr("", "LibCacheTestBuiltin", &fn, nullptr).ok());
  EXPECT_EQ(4711, reinterpret_cast<int (*)()>(fn)());
  EXPECT_TRUE(cache->CheckSymbolExists("", LibCache::TYPE_SO, "LibCacheTestBuiltin").ok());
  // Registering one name must not open the program's other symbols.
  EXPECT_FALSE(cache->GetSoFunctionPtr("", "system", &fn, nullptr).ok());
}

// The address of a built-in is kept after its first lookup: threads that
// prepare call nodes at once (the first lookups racing) all get the
// symbol's own address, a second registration keeps it, and an
// unregistered symbol of the program (the C library's system) stays refused.
TEST(LibCacheTest, BuiltinAddressIsSharedByConcurrentLookups) {
  LibCache* cache = LibCache::instance();
  cache->RegisterBuiltinSymbol("LibCacheTestSharedBuiltin");
  // Failures are counted and checked once after the joins, so that a defect does not print
  // thousands of messages from 4000 iterations.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        void* fn = nullptr;
        Status status = cache->GetSoFunctionPtr("", "LibCacheTestSharedBuiltin", &fn, nullptr);
        if (!status.ok() || fn != reinterpret_cast<void*>(&LibCacheTestSharedBuiltin)) ++wrong;
        // Each thread registers the symbol again at iterations 0, 100, 200, 300 and 400, while the
        // others are looking it up.
        if (i % 100 == 0) cache->RegisterBuiltinSymbol("LibCacheTestSharedBuiltin");
        void* other = nullptr;
        if (cache->GetSoFunctionPtr("", "system", &other, nullptr).ok()) {
          ++wrong;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(0, wrong.load());
  void* fn = nullptr;
  ASSERT_TRUE(cache->GetSoFunctionPtr("", "LibCacheTestSharedBuiltin", &fn, nullptr).ok());
  EXPECT_EQ(4712, reinterpret_cast<int (*)()>(fn)());
}

// Puts a symbolic link at the name the cache will use for its next copy. The copy must fail
// instead of following the link and overwriting its target.
TEST(LibCacheTest, PlantedLinkIsNeverWrittenThrough) {
  LibCache* cache = LibCache::instance();
  std::string path = "/udfs/planted.so";
  PutInHdfs(Fixture("test-udfs-gcc.so"), path);
  ScopedTempDir victim_dir;
  std::string victim = victim_dir.path() + "/victim";
  std::ofstream(victim) << "keep me";
  // The number in a local name is the count of copies so far, so the next name can be predicted as
  // long as nothing else is copied before the lookup below.
  std::string next = cache->local_dir() + "/planted." + std::to_string(getpid()) + "." +
                     std::to_string(cache->num_libs_copied()) + ".so";
  fs::create_symlink(victim, next);
  void* fn;
  Status s = cache->GetSoFunctionPtr(path, IdentityInt(), &fn, nullptr);
  // The name is taken, so creating the local file fails and the lookup reports it.
  EXPECT_FALSE(s.ok());
  std::ifstream in(victim);
  std::string contents((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ("keep me", contents);
  // The failure is remembered like any failed copy, so the entry must go before the path can be
  // tried again.
  cache->RemoveEntry(path);
  // The planted link is left alone, and the next copy has another name.
  EXPECT_TRUE(fs::is_symlink(next));
  ASSERT_TRUE(cache->GetSoFunctionPtr(path, IdentityInt(), &fn, nullptr).ok());
  EXPECT_EQ(3, CallIdentity(fn, 3));
  // The link is not one of the cache's own files, so the test removes it itself.
  fs::remove(next);
  cache->DropCache();
}

// Lookups, held uses, refreshes and removals of a few libraries at once:
// every function handed out must stay callable until its use is released.
TEST(LibCacheTest, RemovalRacingLookups) {
  LibCache* cache = LibCache::instance();
  const std::vector<std::string> paths = {"/udfs/race-0.so", "/udfs/race-1.so"};
  for (const auto& p : paths) PutInHdfs(Fixture("test-udfs-gcc.so"), p);
  std::atomic<bool> stop{false};
  std::atomic<int> calls{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 150; ++i) {
        // Neighbouring threads start on different libraries and each alternates between the two,
        // so both are in use all the time.
        const std::string& path = paths[(t + i) % paths.size()];
        LibCache::LibCacheEntry* entry = nullptr;
        void* fn = nullptr;
        // A lookup may fail while the other thread removes entries, so failure is tolerated here.
        // What must hold is that a function handed out works.
        if (cache->GetSoFunctionPtr(path, IdentityInt(), &fn, &entry).ok()) {
          EXPECT_EQ(i, CallIdentity(fn, i));
          ++calls;
          // The use is released only after the call. Releasing it earlier would allow the library
          // to be unloaded while its code runs.
          cache->DecrementUseCount(entry);
        }
        std::string local;
        if (cache->GetLocalLibPath(path, LibCache::TYPE_SO, &local).ok()) {
          // No use is held for this path, so the file may already be deleted again. Only the
          // returned string can be checked, not the file.
          EXPECT_FALSE(local.empty());
        }
      }
    });
  }
  threads.emplace_back([&] {
    // Ends when the lookup threads are done, or after 2000 rounds if they take longer.
    for (int i = 0; !stop && i < 2000; ++i) {
      const std::string& path = paths[i % paths.size()];
      // With two paths, RemoveEntry (i = 0, 4, ...) falls on race-0 and SetNeedsRefresh (i = 1, 5,
      // ...) on race-1, while DropCache affects both.
      switch (i % 4) {
        case 0:
          cache->RemoveEntry(path);
          break;
        case 1:
          cache->SetNeedsRefresh(path);
          break;
        case 2:
          cache->DropCache();
          break;
        default:
          std::this_thread::yield();
      }
    }
  });
  // The six lookup threads are joined first. The remover is the last element and is told to stop
  // only afterwards, so it keeps interfering while they run.
  for (int t = 0; t < 6; ++t) threads[t].join();
  stop = true;
  threads.back().join();
  // Since failed lookups are tolerated, this makes sure that the test did call some function.
  EXPECT_GT(calls.load(), 0);
  cache->DropCache();
  // With all uses released and the cache dropped, a remaining "race-" file would mean that an
  // entry was lost without its copy being deleted.
  for (const auto& e : fs::directory_iterator(cache->local_dir())) {
    EXPECT_EQ(std::string::npos, e.path().filename().string().find("race-")) << e.path();
  }
}

}  // namespace
}  // namespace orvex
