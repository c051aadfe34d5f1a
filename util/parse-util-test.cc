// Copyright (c) the Orvex developers.

#include "util/parse-util.h"

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "util/mem-info.h"
#include "util/scoped-temp-dir.h"

namespace orvex {
namespace {

// Checks how memory size texts become bytes, with the machine's physical memory replaced by a
// meminfo file in a temporary root. Each test sets that memory first, because percentages are
// taken of whatever MemInfo last loaded. An empty argument writes no file, which leaves the memory
// unknown.
void SetPhysicalMemoryKb(const std::string& kb) {
  ScopedTempDir root;
  if (!kb.empty()) root.WriteFile("proc/meminfo", "MemTotal: " + kb + " kB\n");
  MemInfo::InitFromRoot(root.path());
}

TEST(ParseMemSpecTest, Table) {
  // 8,000,000,000 bytes of physical memory.
  SetPhysicalMemoryKb("7812500");
  const int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    const char* text;
    int64_t bytes;
    bool is_percent;
  };
  // The range edge: 8589934592g is 2^33 * 2^30 = 2^63, one past the largest value, while
  // 8589934591.5g falls 2^29 short of it and still fits.
  const Case kCases[] = {
      {"1024", 1024, false},
      {"1024b", 1024, false},
      {"1024B", 1024, false},
      {" 1024 ", 1024, false},
      {"2g", 2147483648LL, false},
      {"2G", 2147483648LL, false},
      {"1.5G", 1610612736LL, false},
      {"0.5M", 524288, false},
      {"1e3m", 1048576000LL, false},
      {"-1", 0, false},
      {"-2", -2, false},
      {"-1b", 0, false},
      {"50%", 4000000000LL, true},
      {"100%", 8000000000LL, true},
      {"0%", 0, true},
      {"abc", -1, false},
      {"10K", -1, false},
      {"10KB", -1, false},
      {"0.5%", -1, true},
      {"1.5", -1, false},
      {"%", -1, true},
      {"g", -1, false},
      {"9223372036854775807", INT64_MAX, false},
      {"9223372036854775808", -1, false},
      // Products beyond 64 bits, infinity and NaN are refused.
      {"8589934592g", kMin, false},
      {"8589934591.5g", 9223372036317904896LL, false},
      {"-8589934593g", kMin, false},
      {"1e300m", kMin, false},
      {"infg", kMin, false},
      {"-infm", kMin, false},
      {"nanm", kMin, false},
      {"300000000000%", kMin, true},
  };
  for (const Case& c : kCases) {
    // Starts as the opposite of the expected flag, so a call that fails to write it is caught.
    bool is_percent = !c.is_percent;
    EXPECT_EQ(c.bytes, ParseUtil::ParseMemSpec(c.text, &is_percent)) << "'" << c.text << "'";
    EXPECT_EQ(c.is_percent, is_percent) << "'" << c.text << "'";
  }

  // The empty text leaves the flag alone.
  bool is_percent = true;
  EXPECT_EQ(0, ParseUtil::ParseMemSpec("", &is_percent));
  EXPECT_TRUE(is_percent);
}

TEST(ParseMemSpecTest, PercentOfUnknownMemory) {
  SetPhysicalMemoryKb("");
  ASSERT_EQ(-1, MemInfo::physical_mem());
  for (int percent = 0; percent <= 100; ++percent) {
    bool is_percent = false;
    // With memory at -1 the product runs from 0 to -1: 50% gives -0.5, truncated to 0, and 100%
    // gives exactly -1, which ParseMemSpec turns into 0.
    EXPECT_EQ(0, ParseUtil::ParseMemSpec(std::to_string(percent) + "%", &is_percent))
        << percent;
    EXPECT_TRUE(is_percent);
  }
}

}  // namespace
}  // namespace orvex
