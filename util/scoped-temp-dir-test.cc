// Copyright (c) the Orvex developers.

#include "util/scoped-temp-dir.h"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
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

}  // namespace
}  // namespace orvex
