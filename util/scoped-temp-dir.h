// Copyright (c) the Orvex developers.
//
// A fresh directory under the system's temporary directory (inside one
// directory per test process, see Root()), removed with everything in it
// when the object goes away. Tests build small file trees
// in it (fixture /proc and /sys files, fake hierarchies).

#ifndef ORVEX_UTIL_SCOPED_TEMP_DIR_H
#define ORVEX_UTIL_SCOPED_TEMP_DIR_H

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include <glog/logging.h>

namespace orvex {

class ScopedTempDir {
 public:
  ScopedTempDir() {
    std::string pattern = (std::filesystem::path(Root()) / "orvex-test.XXXXXX").string();
    CHECK(mkdtemp(&pattern[0]) != nullptr) << pattern;
    path_ = pattern;
  }

  ~ScopedTempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;

  const std::string& path() const { return path_; }

  // A directory for fixtures that live as long as the process (servers whose
  // threads may still write into it while statics are destroyed): the object
  // is never deleted; the directory is removed when the process that made it
  // exits normally. Children forked from it (receiver and backend processes,
  // death tests) share the path and leave it alone.
  static ScopedTempDir* UntilExit() {
    ScopedTempDir* dir = new ScopedTempDir();
    ExitRemovals& removals = GetExitRemovals();
    std::lock_guard<std::mutex> l(removals.lock);
    removals.dirs.push_back(dir);
    static std::once_flag registered;
    std::call_once(registered, [] { atexit(RemoveUntilExitDirs); });
    return dir;
  }

  // Removes the UntilExit() directories now; for processes that end with
  // _exit() (servers left running), which skips the exit handlers.
  static void RemoveUntilExitDirs() {
    ExitRemovals& removals = GetExitRemovals();
    if (getpid() == removals.owner) {
      std::lock_guard<std::mutex> l(removals.lock);
      for (const ScopedTempDir* dir : removals.dirs) {
        std::error_code ignored;
        std::filesystem::remove_all(dir->path_, ignored);
      }
    }
    RemoveRoot();
  }

  // The directory every ScopedTempDir of the process, and of the processes
  // it starts, is made in: made by the first process that needs one, which
  // passes its path on in ORVEX_TEST_TMP_ROOT and removes it, with whatever
  // is left in it, when it exits normally (or calls RemoveUntilExitDirs).
  // A child that ends without its destructors (a death test, a process
  // killed or ended with _exit) thus leaves nothing behind once its parent
  // is done.
  static const std::string& Root() {
    static const std::string* root = MakeRoot();
    return *root;
  }

  // Writes 'contents' to the file at 'relative_path' below the directory,
  // creating the directories on the way.
  void WriteFile(const std::string& relative_path, const std::string& contents) const {
    std::filesystem::path file = std::filesystem::path(path_) / relative_path;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << contents;
    CHECK(out.good()) << file;
  }

 private:
  struct ExitRemovals {
    std::mutex lock;
    // The objects themselves stay (callers may hold them to the end).
    std::vector<const ScopedTempDir*> dirs;
    pid_t owner = getpid();
  };

  // Never destroyed, so that the exit handler finds it whatever the order in
  // which statics go away.
  static ExitRemovals& GetExitRemovals() {
    static ExitRemovals* removals = new ExitRemovals();
    return *removals;
  }

  // The process that made the root: only it removes it. -1 while the root
  // is inherited (or not yet made).
  static pid_t& RootOwner() {
    static pid_t owner = -1;
    return owner;
  }

  static std::string* MakeRoot() {
    const char* inherited = getenv("ORVEX_TEST_TMP_ROOT");
    std::error_code error;
    if (inherited != nullptr && std::filesystem::is_directory(inherited, error)) {
      return new std::string(inherited);
    }
    std::string pattern =
        (std::filesystem::temp_directory_path() / "orvex-test.XXXXXX").string();
    CHECK(mkdtemp(&pattern[0]) != nullptr) << pattern;
    setenv("ORVEX_TEST_TMP_ROOT", pattern.c_str(), 1);
    RootOwner() = getpid();
    atexit(RemoveRoot);
    return new std::string(pattern);
  }

  static void RemoveRoot() {
    if (RootOwner() != getpid()) return;
    std::error_code ignored;
    std::filesystem::remove_all(Root(), ignored);
  }

  std::string path_;
};

}  // namespace orvex

#endif
