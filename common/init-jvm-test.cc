// Copyright (c) the Orvex developers.
//
// The JVM step of the common start-up, run in a process of its own
// (init-jvm-test-main): one JVM per process, and a failed step ends the
// process.

#include <stdlib.h>
#include <sys/wait.h>

#include <string>

#include <gtest/gtest.h>

#include "util/scoped-temp-dir.h"
#include "util/test-util.h"

namespace orvex {
namespace {

class InitJvmTest : public testing::Test {
 protected:
  // Runs the program with 'class_path' as CLASSPATH ("" leaves it unset)
  // and returns its exit code.
  int Run(const std::string& class_path) {
    std::string command = "env -u CLASSPATH";
    if (!class_path.empty()) command += " CLASSPATH='" + class_path + "'";
    // The JVM handles SIGSEGV itself and keeps some allocations to the end.
    command += " ASAN_OPTIONS=handle_segv=0:allow_user_segv_handler=1:detect_leaks=1"
               " LSAN_OPTIONS=suppressions=" JVM_LSAN_SUPP
               " LIBHDFS_OPTS='-Xcheck:jni -Xmx128m -XX:+UseSerialGC'";
    command += std::string(" ") + INIT_JVM_TEST_MAIN + " --log_dir=" + dir_.path() +
               " >" + dir_.path() + "/stdout 2>" + dir_.path() + "/stderr";
    int status = system(command.c_str());
    out_ = ReadFile(dir_.path() + "/stdout");
    err_ = ReadFile(dir_.path() + "/stderr");
    EXPECT_EQ(std::string::npos, out_.find("WARNING in native method")) << out_;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string Log(const char* severity) {
    return ReadFile(dir_.path() + "/init-jvm-test-main." + severity);
  }

  ScopedTempDir dir_;
  std::string out_;
  std::string err_;
};

// The JVM is created, the Java utility classes resolved and the log bridge
// registered: Java's lines land in the process's log under their Java source.
TEST_F(InitJvmTest, JavaLogsIntoTheDaemonLog) {
  ASSERT_EQ(0, Run(ORVEX_TEST_CLASSPATH)) << out_ << err_;
  EXPECT_EQ("started\n", out_);
  const std::string info = Log("INFO");
  for (const char* level : {"INFO", "WARNING", "ERROR"}) {
    size_t line = info.find(std::string("] java line at ") + level + "\n");
    ASSERT_NE(std::string::npos, line) << level << " missing from:\n" << info;
    size_t start = info.rfind('\n', line) + 1;
    EXPECT_EQ(level[0], info[start]) << info.substr(start, line - start);
    EXPECT_NE(std::string::npos, info.substr(start, line - start).find(" JniTestSupport.java:"))
        << info.substr(start, line - start);
  }
  EXPECT_EQ(std::string::npos, info.find("java line at VERBOSE_1")) << "--v is 0";
}

TEST_F(InitJvmTest, FailedJvmStepEndsTheProcess) {
  struct Case {
    // CLASSPATH; "" for none.
    std::string class_path;
    const char* error;
  } cases[] = {
      // No JVM can be created without a class path.
      {"", "Failed to get/create JVM"},
      // A JVM without the engine's Java classes.
      {dir_.path(), "Failed to find JniUtil class."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(1, Run(c.class_path)) << c.error;
    EXPECT_NE(std::string::npos, Log("ERROR").find(std::string("] ") + c.error + "\n"))
        << c.error << " not logged at ERROR:\n" << Log("ERROR") << err_;
  }
}

}  // namespace
}  // namespace orvex
