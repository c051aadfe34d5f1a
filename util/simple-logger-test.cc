// Copyright (c) the Orvex developers.

#include "util/simple-logger.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "util/scoped-temp-dir.h"
#include "util/test-util.h"
#include "util/time.h"

namespace orvex {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

const char kPrefix[] = "orvex_profile_log_1.0-";

// The log files in 'dir', in the order they were started.
std::vector<std::string> LogFiles(const std::string& dir) {
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    files.push_back(entry.path().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<std::string> Lines(const std::string& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// File names carry the millisecond they were made in; a switch in a new
// millisecond gets a new file.
void WaitForNextMillisecond() {
  int64_t now = ms_since_epoch();
  ASSERT_TRUE(WaitFor([now] { return ms_since_epoch() > now; }));
}

TEST(SimpleLoggerTest, RollsOverWhenAFileHoldsMoreThanTheMaximum) {
  struct Case {
    uint64_t max_entries;
    int entries;
    std::vector<size_t> file_sizes;
  };
  const Case cases[] = {
      {2, 7, {3, 3, 1}},           // at most maximum + 1 per file
      {0, 3, {1, 1, 1}},
      {static_cast<uint64_t>(-1), 50, {50}},  // a negative maximum never rolls
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max_entries);
    ScopedTempDir dir;
    int64_t before = ms_since_epoch();
    {
      SimpleLogger logger(dir.path(), kPrefix, c.max_entries);
      ASSERT_TRUE(logger.Init().ok());
      for (int i = 0; i < c.entries; ++i) {
        WaitForNextMillisecond();
        ASSERT_TRUE(logger.AppendEntry("entry " + std::to_string(i)).ok());
      }
    }
    int64_t after = ms_since_epoch();
    std::vector<std::string> files = LogFiles(dir.path());
    ASSERT_EQ(c.file_sizes.size(), files.size());
    int next = 0;
    for (size_t f = 0; f < files.size(); ++f) {
      std::string name = std::filesystem::path(files[f]).filename().string();
      ASSERT_EQ(0u, name.find(kPrefix)) << name;
      int64_t ms = std::stoll(name.substr(strlen(kPrefix)));
      EXPECT_GE(ms, before);
      EXPECT_LE(ms, after);
      std::vector<std::string> lines = Lines(files[f]);
      EXPECT_EQ(c.file_sizes[f], lines.size());
      for (const std::string& line : lines) EXPECT_EQ("entry " + std::to_string(next++), line);
    }
    EXPECT_EQ(c.entries, next);
  }
}

TEST(SimpleLoggerTest, FlushWritesEntriesOutAndReopens) {
  ScopedTempDir dir;
  SimpleLogger logger(dir.path() + "/profiles", kPrefix, 5000);
  ASSERT_TRUE(logger.Init().ok());  // creates the missing directory
  ASSERT_TRUE(logger.AppendEntry("first").ok());
  ASSERT_TRUE(logger.Flush().ok());
  std::vector<std::string> files = LogFiles(dir.path() + "/profiles");
  ASSERT_EQ(1u, files.size());
  EXPECT_THAT(Lines(files[0]), ElementsAre("first"));
  ASSERT_TRUE(logger.AppendEntry("second").ok());
  ASSERT_TRUE(logger.Flush().ok());
  EXPECT_THAT(Lines(files[0]), ElementsAre("first", "second"));
}

TEST(SimpleLoggerTest, ErrorTexts) {
  ScopedTempDir dir;
  SimpleLogger not_initialised(dir.path(), kPrefix, 10);
  EXPECT_EQ("Log file is not open: ", not_initialised.AppendEntry("x").GetErrorMsg());

  dir.WriteFile("plain-file", "");
  SimpleLogger on_file(dir.path() + "/plain-file", kPrefix, 10);
  EXPECT_EQ("Log path is not a directory", on_file.Init().GetErrorMsg());

  SimpleLogger no_parent(dir.path() + "/missing/logs", kPrefix, 10);
  EXPECT_EQ("Failed to create log directory", no_parent.Init().GetErrorMsg());
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/missing"));
}

TEST(SimpleLoggerTest, AFileThatCannotBeReopenedStaysClosedUntilAFlushSucceeds) {
  ScopedTempDir dir;
  SimpleLogger logger(dir.path(), kPrefix, 10);
  ASSERT_TRUE(logger.Init().ok());
  std::string file = LogFiles(dir.path())[0];
  ASSERT_TRUE(logger.AppendEntry("kept").ok());
  ASSERT_TRUE(std::filesystem::remove(file));
  ASSERT_TRUE(std::filesystem::create_directory(file));

  EXPECT_EQ("Could not open log file: " + file, logger.Flush().GetErrorMsg());
  EXPECT_EQ("Log file is not open: " + file, logger.AppendEntry("lost").GetErrorMsg());

  ASSERT_TRUE(std::filesystem::remove(file));
  ASSERT_TRUE(logger.Flush().ok());
  ASSERT_TRUE(logger.AppendEntry("again").ok());
  ASSERT_TRUE(logger.Flush().ok());
  EXPECT_THAT(Lines(file), ElementsAre("again"));
}

// Entries acknowledged by AppendEntry sit in a buffer: when they cannot be
// written, the flush (or a later append) must say so, so that the owner of
// an audit log can stop.
TEST(SimpleLoggerTest, EntriesThatCannotBeWrittenAreReported) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  ScopedTempDir dir;
  SimpleLogger logger(dir.path(), kPrefix, 10);
  ASSERT_TRUE(logger.Init().ok());
  std::string file = LogFiles(dir.path())[0];
  // The file now leads to a device on which every write fails.
  ASSERT_TRUE(std::filesystem::remove(file));
  std::filesystem::create_symlink("/dev/full", file);
  ASSERT_TRUE(logger.Flush().ok());

  ASSERT_TRUE(logger.AppendEntry("buffered").ok());
  EXPECT_EQ("Could not flush log file: " + file, logger.Flush().GetErrorMsg());

  // An entry too large for the buffer is written at once and fails at once;
  // the stream stays failed until a flush.
  EXPECT_EQ("Could not write to log file: " + file,
            logger.AppendEntry(std::string(1 << 20, 'x')).GetErrorMsg());
  EXPECT_FALSE(logger.AppendEntry("small").ok());
  EXPECT_FALSE(logger.Flush().ok());

  // A switch away from the failing file reports the entries lost there.
  SimpleLogger rolling(dir.path() + "/rolling", kPrefix, 0);
  ASSERT_TRUE(rolling.Init().ok());
  std::string first = LogFiles(dir.path() + "/rolling")[0];
  ASSERT_TRUE(std::filesystem::remove(first));
  std::filesystem::create_symlink("/dev/full", first);
  ASSERT_TRUE(rolling.Flush().ok());
  ASSERT_TRUE(rolling.AppendEntry("buffered").ok());
  WaitForNextMillisecond();
  EXPECT_EQ("Could not flush log file: " + first, rolling.AppendEntry("next").GetErrorMsg());
  ASSERT_TRUE(rolling.AppendEntry("after").ok());
}

TEST(SimpleLoggerTest, ConcurrentAppendsAndFlushesKeepWholeLines) {
  ScopedTempDir dir;
  SimpleLogger logger(dir.path(), kPrefix, 1000000);
  ASSERT_TRUE(logger.Init().ok());
  std::atomic<bool> done(false);
  std::thread flusher([&] {
    while (!done) EXPECT_TRUE(logger.Flush().ok());
  });
  RunOnThreads(8, [&](int t) {
    for (int i = 0; i < 200; ++i) {
      EXPECT_TRUE(logger.AppendEntry("thread " + std::to_string(t) + " entry " +
                                     std::to_string(i) + " " + std::string(100, 'p')).ok());
    }
  });
  done = true;
  flusher.join();
  ASSERT_TRUE(logger.Flush().ok());
  std::vector<std::string> lines = Lines(LogFiles(dir.path())[0]);
  ASSERT_EQ(1600u, lines.size());
  std::vector<int> next(8, 0);
  for (const std::string& line : lines) {
    int t;
    int i;
    ASSERT_EQ(2, sscanf(line.c_str(), "thread %d entry %d", &t, &i)) << line;
    EXPECT_EQ(next[t]++, i);  // each thread's entries in its order
    EXPECT_THAT(line, HasSubstr(std::string(100, 'p')));
  }
}

}  // namespace
}  // namespace orvex
