// Copyright (c) the Orvex developers.

#include "util/path-builder.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace orvex {
namespace {

// ORVEX_HOME is read once per process, so each case runs in a child process
// of its own (the parent never builds a path).
void ExpectPaths(const char* home, const char* full, const char* build) {
  EXPECT_EXIT({
    if (home == nullptr) {
      unsetenv("ORVEX_HOME");
    } else {
      setenv("ORVEX_HOME", home, 1);
    }
    std::string full_path;
    std::string build_path;
    PathBuilder::GetFullPath("llvm-ir/orvex.ll", &full_path);
    // Later changes of the environment are not seen.
    setenv("ORVEX_HOME", "/elsewhere", 1);
    PathBuilder::GetFullBuildPath("service/libmorrow.so", &build_path);
    if (full_path != full) {
      fprintf(stderr, "full path %s\n", full_path.c_str());
      _exit(1);
    }
    if (build_path != build) {
      fprintf(stderr, "build path %s\n", build_path.c_str());
      _exit(1);
    }
    _exit(0);
  }, testing::ExitedWithCode(0), "");
}

TEST(PathBuilderTest, UnderOrvexHome) {
  ExpectPaths("/opt/orvex", "/opt/orvex/llvm-ir/orvex.ll",
              "/opt/orvex/build/debug/service/libmorrow.so");
}

TEST(PathBuilderTest, UnsetHomeIsEmpty) {
  ExpectPaths(nullptr, "/llvm-ir/orvex.ll", "/build/debug/service/libmorrow.so");
}

}  // namespace
}  // namespace orvex
