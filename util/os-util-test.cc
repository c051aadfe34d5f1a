// Copyright (c) the Orvex developers.

#include "util/os-util.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace orvex {
namespace {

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
