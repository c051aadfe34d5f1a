// Copyright (c) the Orvex developers.

#include "util/scoped-temp-dir.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace orvex {
namespace {

// Runs 'body' in a forked child that then exits normally (atexit handlers
// run); returns the child's exit status.
template <typename Body>
int RunInChild(Body body) {
  pid_t pid = fork();
  if (pid == 0) {
    body();
    exit(0);
  }
  int status = 0;
  EXPECT_EQ(pid, waitpid(pid, &status, 0));
  return status;
}

TEST(ScopedTempDirTest, DestructorRemovesEverythingBelow) {
  std::string path;
  {
    ScopedTempDir dir;
    path = dir.path();
    dir.WriteFile("a/b/c.txt", "x");
    ASSERT_TRUE(std::filesystem::exists(path + "/a/b/c.txt"));
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

// The child makes the directory, tells its path and ends either normally
// (the exit handler removes it) or by RemoveUntilExitDirs() and _exit(), as
// test programs that leave servers running do.
TEST(ScopedTempDirTest, UntilExitIsRemovedByTheProcessThatMadeIt) {
  for (bool by_exit_handler : {true, false}) {
    SCOPED_TRACE(by_exit_handler ? "exit()" : "RemoveUntilExitDirs() and _exit()");
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    int status = RunInChild([&] {
      static ScopedTempDir* dir = ScopedTempDir::UntilExit();
      dir->WriteFile("scratch/spill", "bytes");
      std::string path = dir->path();
      ssize_t written = write(fds[1], path.data(), path.size());
      if (written != static_cast<ssize_t>(path.size())) _exit(2);
      if (!by_exit_handler) {
        ScopedTempDir::RemoveUntilExitDirs();
        _exit(0);
      }
    });
    close(fds[1]);
    char buffer[4096];
    ssize_t n = read(fds[0], buffer, sizeof(buffer));
    close(fds[0]);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_GT(n, 0);
    std::string path(buffer, n);
    EXPECT_FALSE(std::filesystem::exists(path)) << path;
  }
}

TEST(ScopedTempDirTest, UntilExitSurvivesAForkedChildsExit) {
  static ScopedTempDir* dir = ScopedTempDir::UntilExit();
  dir->WriteFile("kept", "x");
  int status = RunInChild([] {});
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(std::filesystem::exists(dir->path() + "/kept"));
}

// Run by the test below in a process of its own (skipped otherwise): leaves
// a directory behind, as a fixture whose destructor never runs would, has a
// child of its own leave one and end with _exit, as a death test's child
// does, and writes down the root it made them in. Ends normally.
TEST(ScopedTempDirTest, RootHelper) {
  const char* out = getenv("ORVEX_SCOPED_TEMP_DIR_HELPER");
  if (out == nullptr) GTEST_SKIP() << "run by RootGoesWithTheProcessThatMadeIt";
  // Never deleted (held by a static, as fixtures of servers are).
  static ScopedTempDir* leaked = new ScopedTempDir();
  leaked->WriteFile("left/behind", "x");
  pid_t pid = fork();
  if (pid == 0) {
    static ScopedTempDir* in_child = new ScopedTempDir();
    in_child->WriteFile("spill", "x");
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  std::ofstream(out) << ScopedTempDir::Root();
}

// Directories the helper's process and its child left behind go with the
// root when the process that made it exits; a process started from that
// one makes its directories in the same root.
TEST(ScopedTempDirTest, RootGoesWithTheProcessThatMadeIt) {
  ScopedTempDir out;
  const std::string root_file = out.path() + "/root";
  pid_t pid = fork();
  if (pid == 0) {
    // A process of its own, as ctest starts one: no root to inherit.
    unsetenv("ORVEX_TEST_TMP_ROOT");
    setenv("ORVEX_SCOPED_TEMP_DIR_HELPER", root_file.c_str(), 1);
    execl("/proc/self/exe", "scoped-temp-dir-test", "--gtest_filter=ScopedTempDirTest.RootHelper",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::stringstream root;
  root << std::ifstream(root_file).rdbuf();
  ASSERT_FALSE(root.str().empty());
  EXPECT_NE(ScopedTempDir::Root(), root.str());
  EXPECT_FALSE(std::filesystem::exists(root.str())) << root.str();

  // This process's own root holds its directories and is passed on.
  EXPECT_EQ(ScopedTempDir::Root(), std::filesystem::path(out.path()).parent_path().string());
  ASSERT_NE(nullptr, getenv("ORVEX_TEST_TMP_ROOT"));
  EXPECT_EQ(ScopedTempDir::Root(), getenv("ORVEX_TEST_TMP_ROOT"));
}

}  // namespace
}  // namespace orvex
