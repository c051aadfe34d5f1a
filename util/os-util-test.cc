// Copyright (c) the Orvex developers.

#include "util/os-util.h"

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

}  // namespace
}  // namespace orvex
