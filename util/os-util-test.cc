// Copyright (c) the Orvex developers.

#include "util/os-util.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace orvex {
namespace {

// The bytes the awk program below prints: 'a' to 'z' over and over.
std::string Letters(int n) {
  std::string text;
  for (int i = 0; i < n; ++i) text += static_cast<char>('a' + i % 26);
  return text;
}

std::string PrintLetters(int n) {
  return "awk 'BEGIN { for (i = 0; i < " + std::to_string(n)
      + "; ++i) printf \"%c\", 97 + i % 26 }'";
}

TEST(RunShellProcessTest, KeepsTheFirst1024Bytes) {
  std::string msg;
  EXPECT_TRUE(RunShellProcess("echo hello; echo world", &msg));
  EXPECT_EQ("hello\nworld\n", msg);

  EXPECT_TRUE(RunShellProcess(PrintLetters(2000), &msg)) << msg;
  EXPECT_EQ(Letters(1024), msg);

  // Far more than a pipe holds: the command must be able to finish writing.
  EXPECT_TRUE(RunShellProcess(PrintLetters(1 << 20), &msg)) << msg;
  EXPECT_EQ(Letters(1024), msg);

  EXPECT_TRUE(RunShellProcess("true", &msg));
  EXPECT_EQ("", msg);
}

TEST(RunShellProcessTest, FailuresQuoteCommandAndOutput) {
  std::string msg;
  const std::string kCmd = "sh -c 'echo x; exit 1'";
  EXPECT_FALSE(RunShellProcess(kCmd, &msg));
  EXPECT_EQ("Shell cmd: '" + kCmd + "' exited with an error: ''. Output was: 'x\n'", msg);

  std::string long_cmd = PrintLetters(5000) + "; exit 3";
  EXPECT_FALSE(RunShellProcess(long_cmd, &msg));
  EXPECT_NE(std::string::npos, msg.find("Output was: '" + Letters(1024) + "'")) << msg;

  EXPECT_FALSE(RunShellProcess("kill -9 $$", &msg));
  EXPECT_FALSE(RunShellProcess("no-such-command-anywhere 2>/dev/null", &msg));
  EXPECT_DEATH(RunShellProcess("true", nullptr), "msg != nullptr");
}


TEST(ThreadStatsTest, ParsesTimesFromTheStatText) {
  // 52 fields as the kernel writes them; the command name holds blanks and a
  // parenthesis, which must not shift the fields after it.
  std::string fields_after_comm;
  for (int i = 2; i < 52; ++i) {
    std::string v = std::to_string(i);
    if (i == 13) v = "250";
    if (i == 14) v = "30";
    if (i == 41) v = "7";
    fields_after_comm += " " + v;
  }
  ThreadStats stats;
  ASSERT_TRUE(ParseThreadStats("812 (a (b) c)" + fields_after_comm + "\n", 100, &stats).ok());
  EXPECT_EQ(2500000000, stats.user_ns);
  EXPECT_EQ(300000000, stats.kernel_ns);
  EXPECT_EQ(70000000, stats.iowait_ns);
}

TEST(ThreadStatsTest, BadStatText) {
  std::string fields;
  for (int i = 0; i < 41; ++i) fields += std::to_string(i) + " ";
  ThreadStats stats;
  Status status = ParseThreadStats(fields, 100, &stats);
  EXPECT_EQ("Unrecognised /proc format", status.GetErrorMsg());

  // A field that does not parse leaves its member as it was.
  fields = "1 (x)";
  for (int i = 2; i < 42; ++i) fields += i == 13 ? " 1x" : " 100";
  ASSERT_TRUE(ParseThreadStats(fields, 100, &stats).ok());
  EXPECT_EQ(0, stats.user_ns);
  EXPECT_EQ(1000000000, stats.kernel_ns);
  EXPECT_EQ(1000000000, stats.iowait_ns);
}

TEST(ThreadStatsTest, ReadsTheOwnThreadAndRejectsAnUnknownOne) {
  ThreadStats stats;
  EXPECT_TRUE(GetThreadStats(syscall(SYS_gettid), &stats).ok());
  EXPECT_GE(stats.user_ns, 0);
  EXPECT_EQ("Thread path does not exist", GetThreadStats(-1, &stats).GetErrorMsg());
}

TEST(ThreadStatsDeathTest, ResultObjectIsRequired) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(GetThreadStats(syscall(SYS_gettid), nullptr), "stats != nullptr");
}

}  // namespace
}  // namespace orvex
