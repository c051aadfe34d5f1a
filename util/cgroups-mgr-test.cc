// Copyright (c) the Orvex developers.

#include "util/cgroups-mgr.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/promise.h"
#include "util/scoped-temp-dir.h"
#include "util/test-util.h"
#include "util/thread.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;

bool IsDir(const std::string& path) { return fs::is_directory(path); }

// The kernel's id for the calling thread, which is what a tasks file holds; a pthread handle would
// mean nothing there.
int64_t GetTid() { return syscall(SYS_gettid); }

TUniqueId MakeId(int64_t hi, int64_t lo) {
  TUniqueId id;
  id.hi = hi;
  id.lo = lo;
  return id;
}

TEST(CgroupsMgrTest, Names) {
  // An empty id stays empty rather than becoming a bare suffix, because RegisterFragment and
  // UnregisterFragment take an empty cgroup name to mean there is nothing to do.
  EXPECT_EQ("", CgroupsMgr::UniqueIdToCgroup(""));
  EXPECT_EQ("4a_5b_orvex", CgroupsMgr::UniqueIdToCgroup("4a_5b"));

  struct Case {
    int16_t v_cpu_cores;
    int32_t shares;
  };
  // Both ends of int16_t are tried: the largest count gives 32767 * 1024 = 33553408, which still
  // fits int32_t, and zero or negative counts give -1, which SetCpuShares leaves unwritten.
  const Case cases[] = {{-32768, -1}, {-1, -1}, {0, -1}, {1, 1024}, {2, 2048},
                        {32767, 32767 * 1024}};
  for (const Case& c : cases) {
    EXPECT_EQ(c.shares, CgroupsMgr::VirtualCoresToCpuShares(c.v_cpu_cores)) << c.v_cpu_cores;
  }
}

// A hierarchy of plain directories and files, as the kernel would lay out
// a cpu hierarchy; the tests create the control files themselves.
class FakeCgroupsTest : public testing::Test {
 protected:
  FakeCgroupsTest() : mgr_(&metrics_) {}

  void SetUp() override {
    root_ = dir_.path();
    // Init makes the staging directory but no files in it, as a plain filesystem adds none, so the
    // control files follow by hand. RelocateThreads needs staging/tasks to exist.
    ASSERT_TRUE(mgr_.Init(root_, "staging").ok());
    AddControlFiles("staging");
  }

  // The files the kernel puts into a new cgroup.
  void AddControlFiles(const std::string& cgroup, const std::string& tasks = "") {
    // The text goes in as given, so a test that wants threads in the cgroup passes newline-ended
    // ids such as "21\n22\n".
    dir_.WriteFile(cgroup + "/tasks", tasks);
    dir_.WriteFile(cgroup + "/cpu.shares", "1024\n");
  }

  std::string Path(const std::string& relative) const { return root_ + "/" + relative; }

  int64_t ActiveCgroups() const { return mgr_.num_active_cgroups(); }

  // Declared before mgr_ because members are built in this order, and the manager's constructor
  // registers its metric here.
  Metrics metrics_;
  ScopedTempDir dir_;
  std::string root_;
  CgroupsMgr mgr_;
};

TEST_F(FakeCgroupsTest, CreateAndDrop) {
  EXPECT_TRUE(IsDir(Path("staging")));
  // Init tolerates a staging cgroup that exists already.
  EXPECT_TRUE(mgr_.Init(root_, "staging").ok());

  EXPECT_TRUE(mgr_.CreateCgroup("q", false).ok());
  EXPECT_TRUE(IsDir(Path("q")));
  EXPECT_TRUE(mgr_.CreateCgroup("q", true).ok());
  // An existing directory is not an error to create_directory, so this message has fixed wording.
  // The next one carries the system's text, because creating "missing/q" fails outright: one level
  // is made, not its parent.
  EXPECT_EQ("Failed to create CGroup at path " + Path("q") + ". Path already exists.",
            mgr_.CreateCgroup("q", false).GetErrorMsg());
  EXPECT_EQ("Failed to create CGroup at path " + Path("missing/q") +
                ". No such file or directory",
            mgr_.CreateCgroup("missing/q", true).GetErrorMsg());

  // The removal succeeds because no control files were added to "q"; a plain directory must be
  // empty for it.
  EXPECT_TRUE(mgr_.DropCgroup("q", false).ok());
  EXPECT_FALSE(fs::exists(Path("q")));
  EXPECT_TRUE(mgr_.DropCgroup("q", true).ok());
  EXPECT_EQ("Failed to drop CGroup at path " + Path("q") + ". Path does not exist.",
            mgr_.DropCgroup("q", false).GetErrorMsg());

  // Init stores its paths before it creates anything, so a failing call on mgr_ would leave the
  // fixture's manager pointing at the missing hierarchy. A second manager takes the failure
  // instead.
  Metrics metrics;
  CgroupsMgr other(&metrics);
  EXPECT_EQ("Failed to create CGroup at path " + Path("no-such-hierarchy/staging") +
                ". No such file or directory",
            other.Init(Path("no-such-hierarchy"), "staging").GetErrorMsg());
}

TEST_F(FakeCgroupsTest, Paths) {
  std::string cgroup_path = "unset";
  std::string tasks_path = "unset";
  EXPECT_EQ("CGroup " + Path("q") + " does not exist",
            mgr_.GetCgroupPaths("q", &cgroup_path, &tasks_path).GetErrorMsg());
  // The path is filled in before the existence check, so the caller has it even after a failure.
  EXPECT_EQ(Path("q"), cgroup_path);

  ASSERT_TRUE(mgr_.CreateCgroup("q", false).ok());
  EXPECT_EQ("CGroup " + Path("q") + " does not have a /tasks file",
            mgr_.GetCgroupPaths("q", &cgroup_path, &tasks_path).GetErrorMsg());

  AddControlFiles("q");
  ASSERT_TRUE(mgr_.GetCgroupPaths("q", &cgroup_path, &tasks_path).ok());
  EXPECT_EQ(Path("q"), cgroup_path);
  EXPECT_EQ(Path("q/tasks"), tasks_path);

  // Every operation on a cgroup first checks its paths.
  EXPECT_EQ("CGroup " + Path("r") + " does not exist", mgr_.SetCpuShares("r", 1024).GetErrorMsg());
  EXPECT_EQ("CGroup " + Path("r") + " does not exist",
            mgr_.AssignThreadIdToCgroup(GetTid(), "r").GetErrorMsg());
  // The source is checked first. "q" has its tasks file by now, so the error names the
  // destination.
  EXPECT_EQ("CGroup " + Path("r") + " does not exist",
            mgr_.RelocateThreads("q", "r").GetErrorMsg());
}

TEST_F(FakeCgroupsTest, CpuShares) {
  ASSERT_TRUE(mgr_.CreateCgroup("q", false).ok());
  AddControlFiles("q");
  ASSERT_TRUE(mgr_.SetCpuShares("q", 2048).ok());
  // The earlier "1024\n" is gone: the file is truncated on opening, not appended to.
  EXPECT_EQ("2048\n", ReadFile(Path("q/cpu.shares")));

  // No reserved cores: the cgroup keeps its weight.
  for (int32_t shares : {0, -1, CgroupsMgr::VirtualCoresToCpuShares(0)}) {
    // The three values are 0, -1 and -1 again. Each returns before the file is opened, since
    // opening alone would truncate it and lose the 2048.
    EXPECT_TRUE(mgr_.SetCpuShares("q", shares).ok()) << shares;
    EXPECT_EQ("2048\n", ReadFile(Path("q/cpu.shares")));
  }

  // A weight the file refuses is reported.
  fs::remove(Path("q/cpu.shares"));
  // /dev/full can be opened for writing but fails every write with ENOSPC, so this reaches the
  // write error and not the open error. The message gives the number without the newline that was
  // sent with it.
  fs::create_symlink("/dev/full", Path("q/cpu.shares"));
  EXPECT_EQ("Failed to write 3072 to CGroup file " + Path("q/cpu.shares") +
                ": Error(28): No space left on device",
            mgr_.SetCpuShares("q", 3072).GetErrorMsg());

  fs::remove(Path("q/cpu.shares"));
  // Opening a directory for writing fails even for root, whom permission bits on a file would not
  // stop.
  fs::create_directory(Path("q/cpu.shares"));
  EXPECT_EQ("CGroup CPU shares file: " + Path("q/cpu.shares") + " is not writable by Orvex",
            mgr_.SetCpuShares("q", 1024).GetErrorMsg());
}

TEST_F(FakeCgroupsTest, AssignThreads) {
  ASSERT_TRUE(mgr_.CreateCgroup("q", false).ok());
  // The existing "7" shows that assigning a thread appends and leaves earlier lines alone.
  AddControlFiles("q", "7\n");

  int64_t tid = GetTid();
  ASSERT_TRUE(mgr_.AssignThreadIdToCgroup(tid, "q").ok());
  EXPECT_EQ("7\n" + std::to_string(tid) + "\n", ReadFile(Path("q/tasks")));

  // A started Thread is moved by its kernel id.
  InitThreadingOnce();
  Promise<bool> done;
  // The thread blocks on 'done' so that it is still running, with its kernel id in use, while it
  // is assigned.
  Thread thread("test", "cgroup-thread", [&done]() { done.Get(); });
  // The status is kept and asserted after the join. An ASSERT here would return from the test with
  // the thread still waiting on a local promise.
  Status status = mgr_.AssignThreadToCgroup(thread, "q");
  done.Set(true);
  thread.Join();
  ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
  EXPECT_EQ("7\n" + std::to_string(tid) + "\n" + std::to_string(thread.tid()) + "\n",
            ReadFile(Path("q/tasks")));

  fs::remove(Path("q/tasks"));
  fs::create_symlink("/dev/full", Path("q/tasks"));
  EXPECT_EQ("Failed to write thread id 12 to CGroup file " + Path("q/tasks") +
                ": Error(28): No space left on device",
            mgr_.AssignThreadIdToCgroup(12, "q").GetErrorMsg());

  fs::remove(Path("q/tasks"));
  fs::create_directory(Path("q/tasks"));
  EXPECT_EQ("CGroup tasks file: " + Path("q/tasks") + " is not writable by Orvex",
            mgr_.AssignThreadIdToCgroup(12, "q").GetErrorMsg());
}

// A group's threads join its cgroup, those added before and after alike.
TEST_F(FakeCgroupsTest, ThreadGroups) {
  InitThreadingOnce();
  ASSERT_TRUE(mgr_.CreateCgroup("q", false).ok());
  AddControlFiles("q");
  Promise<bool> done;
  // Every thread of the group waits on the same promise through this reference, so 'done' has to
  // outlive JoinAll.
  auto wait = [&done]() { done.Get(); };
  ThreadGroup group;
  group.SetCgroupsMgr(&mgr_);
  std::vector<int64_t> tids;
  for (int i = 0; i < 2; ++i) {
    Thread* thread = new Thread("test", "group-thread", wait);
    // The id is read before the pointer is handed to the group, so the test need not touch the
    // thread afterwards.
    tids.push_back(thread->tid());
    ASSERT_TRUE(group.AddThread(thread).ok());
  }
  // The group has a manager but no cgroup yet, so adding threads has written nothing.
  EXPECT_EQ("", ReadFile(Path("q/tasks")));

  // Setting the cgroup moves the two threads already in the group; the third is moved as it is
  // added. The file therefore lists all three in the order they were added.
  ASSERT_TRUE(group.SetCgroup("q").ok());
  Thread* later = new Thread("test", "group-thread", wait);
  tids.push_back(later->tid());
  ASSERT_TRUE(group.AddThread(later).ok());
  std::string expected;
  for (int64_t tid : tids) expected += std::to_string(tid) + "\n";
  EXPECT_EQ(expected, ReadFile(Path("q/tasks")));

  // A cgroup that does not exist: the first failure is returned, and a
  // thread added now is still the group's.
  EXPECT_EQ("CGroup " + Path("gone") + " does not exist", group.SetCgroup("gone").GetErrorMsg());
  EXPECT_EQ("CGroup " + Path("gone") + " does not exist",
            group.AddThread(new Thread("test", "group-thread", wait)).GetErrorMsg());
  // The promise must be set before JoinAll, which would otherwise wait forever on the blocked
  // threads, the one whose assignment failed included.
  done.Set(true);
  group.JoinAll();
}

TEST(ThreadGroupDeathTest, CgroupNeedsManager) {
  ThreadGroup group;
  // No SetCgroupsMgr call precedes this, so the check on the manager ends the child process, and
  // its output must match the given text.
  EXPECT_DEATH(group.SetCgroup("q").ok(), "cgroups_mgr_ != nullptr");
}

TEST_F(FakeCgroupsTest, RelocateThreads) {
  ASSERT_TRUE(mgr_.CreateCgroup("q", false).ok());
  // The ids are separated by a newline, a space and a blank line on purpose. Reading skips any
  // whitespace, and each id is written on its own line, so the destination ends up as
  // "11\n12\n13\n14\n".
  AddControlFiles("q", "11\n12 13\n\n14\n");
  ASSERT_TRUE(mgr_.CreateCgroup("empty", false).ok());
  AddControlFiles("empty");

  // A source without threads is a success that writes nothing to the destination.
  ASSERT_TRUE(mgr_.RelocateThreads("empty", "staging").ok());
  EXPECT_EQ("", ReadFile(Path("staging/tasks")));

  ASSERT_TRUE(mgr_.RelocateThreads("q", "staging").ok());
  EXPECT_EQ("11\n12\n13\n14\n", ReadFile(Path("staging/tasks")));

  // Every id is tried; the first refusal is reported.
  fs::remove(Path("empty/tasks"));
  // All four writes fail here with ENOSPC, which is not the error for an ended thread, so they
  // count as failures. The message names 11, the first id, and not 14, the last.
  fs::create_symlink("/dev/full", Path("empty/tasks"));
  EXPECT_EQ("Failed to write thread id 11 to CGroup file " + Path("empty/tasks") +
                ": Error(28): No space left on device",
            mgr_.RelocateThreads("q", "empty").GetErrorMsg());

  fs::remove(Path("empty/tasks"));
  fs::create_directory(Path("empty/tasks"));
  EXPECT_EQ("Failed to open destination CGroup tasks file at: " + Path("empty/tasks"),
            mgr_.RelocateThreads("q", "empty").GetErrorMsg());
}

TEST_F(FakeCgroupsTest, RegisterFragments) {
  const std::string cgroup = CgroupsMgr::UniqueIdToCgroup("a_b");
  bool is_first = false;
  EXPECT_EQ(0, ActiveCgroups());
  // The first registration takes the count from 0 to 1 and creates the directory; the second takes
  // it to 2 and touches nothing on disk.
  ASSERT_TRUE(mgr_.RegisterFragment(MakeId(1, 1), cgroup, &is_first).ok());
  EXPECT_TRUE(is_first);
  EXPECT_TRUE(IsDir(Path(cgroup)));
  EXPECT_EQ(1, ActiveCgroups());
  ASSERT_TRUE(mgr_.RegisterFragment(MakeId(1, 2), cgroup, &is_first).ok());
  EXPECT_FALSE(is_first);
  EXPECT_EQ(1, ActiveCgroups());

  // The kernel's files, with two threads of the query.
  AddControlFiles(cgroup, "21\n22\n");
  // The count goes from 2 to 1, so neither the directory nor the thread list is touched.
  ASSERT_TRUE(mgr_.UnregisterFragment(MakeId(1, 1), cgroup).ok());
  EXPECT_TRUE(IsDir(Path(cgroup)));
  EXPECT_EQ(1, ActiveCgroups());

  // The last user moves the threads out and removes the cgroup. A plain
  // directory with the control files in it cannot be removed, as a cgroup
  // that still has threads cannot: the cgroup stays counted.
  Status status = mgr_.UnregisterFragment(MakeId(1, 2), cgroup);
  EXPECT_EQ("Failed to drop CGroup at path " + Path(cgroup) + ". Directory not empty",
            status.GetErrorMsg());
  // Relocation runs before the drop, so the ids have reached staging although the removal then
  // failed.
  EXPECT_EQ("21\n22\n", ReadFile(Path("staging/tasks")));
  EXPECT_EQ(1, ActiveCgroups());
}

TEST_F(FakeCgroupsTest, RegisterFailures) {
  bool is_first = false;
  // A directory of the query's name exists already.
  ASSERT_TRUE(mgr_.CreateCgroup("taken", false).ok());
  EXPECT_EQ("Failed to create CGroup at path " + Path("taken") + ". Path already exists.",
            mgr_.RegisterFragment(MakeId(2, 1), "taken", &is_first).GetErrorMsg());
  // The flag is set from the count before the directory is created, so it is true even when
  // creation fails. The metric rises after a successful creation, hence the zero below.
  EXPECT_TRUE(is_first);
  EXPECT_EQ(0, ActiveCgroups());

  // The last user cannot relocate: the cgroup is kept.
  ASSERT_TRUE(mgr_.RegisterFragment(MakeId(3, 1), "q", &is_first).ok());
  // The directory was made by RegisterFragment alone and has no tasks file, so relocation fails on
  // the source. The drop and the metric decrement come after it and are not reached.
  EXPECT_EQ("CGroup " + Path("q") + " does not have a /tasks file",
            mgr_.UnregisterFragment(MakeId(3, 1), "q").GetErrorMsg());
  EXPECT_TRUE(IsDir(Path("q")));
  EXPECT_EQ(1, ActiveCgroups());
}

TEST(CgroupsMgrUninitialisedTest, RegisterDoesNothing) {
  Metrics metrics;
  CgroupsMgr mgr(&metrics);
  bool is_first = false;
  // Without Init the hierarchy path is empty and both calls return OK at once. UnregisterFragment
  // would otherwise hit its fatal check, as no count was kept for this name.
  EXPECT_TRUE(mgr.RegisterFragment(MakeId(1, 1), "q_orvex", &is_first).ok());
  EXPECT_TRUE(mgr.UnregisterFragment(MakeId(1, 1), "q_orvex").ok());
  EXPECT_FALSE(is_first);

  ScopedTempDir dir;
  ASSERT_TRUE(mgr.Init(dir.path(), "staging").ok());
  // Set to true beforehand to show that an empty cgroup name leaves the flag as it was, rather
  // than writing false.
  is_first = true;
  EXPECT_TRUE(mgr.RegisterFragment(MakeId(1, 1), "", &is_first).ok());
  EXPECT_TRUE(is_first);
  // The one entry is the staging directory that Init made, so the empty name created nothing.
  EXPECT_EQ(1, std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()));
}

// Against the kernel's own cpu hierarchy (cgroup v1) when this process may
// write it; skipped elsewhere. Everything happens below a directory of its
// own, which is removed at the end.
class RealCgroupsTest : public testing::Test {
 protected:
  static constexpr const char* CPU_HIERARCHY = "/sys/fs/cgroup/cpu";

  RealCgroupsTest() : mgr_(&metrics_) {}

  void SetUp() override {
    // Both files are probed because the tests write shares and TearDown writes to the root's tasks
    // file.
    if (access((std::string(CPU_HIERARCHY) + "/cpu.shares").c_str(), W_OK) != 0 ||
        access((std::string(CPU_HIERARCHY) + "/tasks").c_str(), W_OK) != 0) {
      GTEST_SKIP() << CPU_HIERARCHY << " is not a writable cgroup v1 cpu hierarchy";
    }
    root_ = std::string(CPU_HIERARCHY) + "/orvex-test-" + std::to_string(getpid());
    if (mkdir(root_.c_str(), 0755) != 0) {
      // TearDown runs even after a skip in SetUp; an empty root_ tells it that there is nothing to
      // remove.
      root_.clear();
      GTEST_SKIP() << "cannot create a cgroup under " << CPU_HIERARCHY;
    }
    InitThreadingOnce();
  }

  void TearDown() override {
    if (root_.empty()) return;
    // Back to the hierarchy's root cgroup, then remove ours, innermost first.
    if (thread_ != nullptr) {
      // The kernel refuses to remove a cgroup that holds threads, so the thread leaves ours first.
      // It is still blocked on done_ at this point, so its id is valid; it is released and joined
      // afterwards.
      std::ofstream(std::string(CPU_HIERARCHY) + "/tasks") << thread_->tid() << std::endl;
      done_.Set(true);
      thread_->Join();
    }
    // The paths are collected before any removal, so the directory is not changed while it is
    // being iterated.
    std::vector<std::string> dirs;
    for (const auto& entry : fs::directory_iterator(root_)) {
      if (entry.is_directory()) dirs.push_back(entry.path());
    }
    // Plain rmdir is needed: the control files cannot be unlinked one by one, they vanish with
    // their directory. One level is enough, as the manager's cgroups here sit directly below
    // root_.
    for (const std::string& dir : dirs) EXPECT_EQ(0, rmdir(dir.c_str())) << dir;
    EXPECT_EQ(0, rmdir(root_.c_str())) << root_;
  }

  int64_t ActiveCgroups() const { return mgr_.num_active_cgroups(); }

  Metrics metrics_;
  CgroupsMgr mgr_;
  std::string root_;
  Promise<bool> done_;
  std::unique_ptr<Thread> thread_;
};

TEST_F(RealCgroupsTest, QueryLifecycle) {
  ASSERT_TRUE(mgr_.Init(root_, "staging").ok());
  const std::string cgroup = CgroupsMgr::UniqueIdToCgroup("1a_2b");
  const std::string cgroup_path = root_ + "/" + cgroup;

  bool is_first = false;
  ASSERT_TRUE(mgr_.RegisterFragment(MakeId(1, 1), cgroup, &is_first).ok());
  EXPECT_TRUE(is_first);
  ASSERT_TRUE(mgr_.RegisterFragment(MakeId(1, 2), cgroup, &is_first).ok());
  EXPECT_FALSE(is_first);
  EXPECT_EQ(1, ActiveCgroups());

  // Three cores give 3 * 1024 = 3072, the value read back from the kernel below.
  ASSERT_TRUE(mgr_.SetCpuShares(cgroup, CgroupsMgr::VirtualCoresToCpuShares(3)).ok());
  EXPECT_EQ("3072\n", ReadFile(cgroup_path + "/cpu.shares"));
  // The kernel refuses -1; it is not written.
  EXPECT_TRUE(mgr_.SetCpuShares(cgroup, CgroupsMgr::VirtualCoresToCpuShares(0)).ok());
  EXPECT_EQ("3072\n", ReadFile(cgroup_path + "/cpu.shares"));

  thread_.reset(new Thread("test", "cgroup-thread", [this]() { done_.Get(); }));
  ASSERT_TRUE(mgr_.AssignThreadToCgroup(*thread_, cgroup).ok());
  EXPECT_EQ(std::to_string(thread_->tid()) + "\n", ReadFile(cgroup_path + "/tasks"));

  // The kernel's refusals are reported.
  Status status = mgr_.AssignThreadIdToCgroup(-1, cgroup);
  // The kernel rejects a negative thread id with EINVAL. Just that part of the message is matched.
  EXPECT_NE(std::string::npos, status.GetErrorMsg().find("Invalid argument"))
      << status.GetErrorMsg();

  ASSERT_TRUE(mgr_.UnregisterFragment(MakeId(1, 1), cgroup).ok());
  EXPECT_TRUE(IsDir(cgroup_path));
  status = mgr_.UnregisterFragment(MakeId(1, 2), cgroup);
  ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
  // Unlike the plain directory of the fake tests, a real cgroup can be removed with its control
  // files in it once relocation has emptied it of threads.
  EXPECT_FALSE(fs::exists(cgroup_path));
  EXPECT_EQ(0, ActiveCgroups());
  // The thread still waits on done_, so the kernel lists it in the staging cgroup it was moved to.
  EXPECT_EQ(std::to_string(thread_->tid()) + "\n", ReadFile(root_ + "/staging/tasks"));
}

// Fragments of one query come and go on many threads: the cgroup is created
// by its first user and removed by its last, whatever the interleaving.
TEST_F(RealCgroupsTest, ConcurrentFragments) {
  ASSERT_TRUE(mgr_.Init(root_, "staging").ok());
  const std::string cgroup = CgroupsMgr::UniqueIdToCgroup("3c_4d");
  constexpr int NUM_THREADS = 8;
  constexpr int ROUNDS = 20;
  // Atomic because all the threads count into it. A failure would show up here if two threads both
  // took themselves for the first user, as the second creation reports an existing path.
  std::atomic<int> failures{0};
  RunOnThreads(NUM_THREADS, [&](int t) {
    for (int i = 0; i < ROUNDS; ++i) {
      // May stay uninitialised: with a non-empty cgroup name and an initialised manager,
      // RegisterFragment writes it on every path.
      bool is_first;
      if (!mgr_.RegisterFragment(MakeId(t, i), cgroup, &is_first).ok()) ++failures;
      if (!mgr_.UnregisterFragment(MakeId(t, i), cgroup).ok()) ++failures;
    }
  });
  EXPECT_EQ(0, failures.load());
  // Each registration was paired with an unregistration, so the count has returned to zero and the
  // last user has removed the directory.
  EXPECT_FALSE(fs::exists(root_ + "/" + cgroup));
  EXPECT_EQ(0, ActiveCgroups());
}

}  // namespace
}  // namespace orvex
