// Copyright (c) the Orvex developers.

#include "util/progress-updater.h"

#include <cstdio>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "util/log-capture.h"
#include "util/test-util.h"

namespace orvex {
namespace {

using ::testing::ElementsAre;

// Drives ProgressUpdater through its log lines, its text and its counters, first from one thread
// and then from eight. LogCapture collects the lines at verbose level 2, the level the updater
// logs at, so the tests can check both how many appear and what they say. The last test accepts
// repeated steps but no lost unit.
TEST(ProgressUpdaterTest, LogsEachRiseAboveThePeriod) {
  LogCapture log(2);
  ProgressUpdater progress("Query 1:2", 200, 1);
  for (int i = 0; i < 200; ++i) progress.Update(1);
  std::vector<std::string> lines = log.lines();
  // A line needs a rise of two points over the last one: 2%, 4%, ... 98%,
  // then the total.
  ASSERT_EQ(50u, lines.size());
  // Three units are 1.5%, cut to 1, which does not exceed the period of 1; the fourth makes 2%.
  EXPECT_EQ("Query 1:2: 2% Complete (4 out of 200)", lines[0]);
  EXPECT_EQ("Query 1:2: 4% Complete (8 out of 200)", lines[1]);
  EXPECT_EQ("Query 1:2: 98% Complete (196 out of 200)", lines[48]);
  EXPECT_EQ("Query 1:2 100% Complete (200 out of 200)", lines[49]);

  // Past the total, every non-zero update logs the total line again.
  progress.Update(0);
  // Only this call logs, taking the 50 lines to 51; the zero update returns before it counts or
  // logs.
  progress.Update(3);
  EXPECT_EQ(51u, log.lines().size());
  EXPECT_EQ("Query 1:2 100% Complete (203 out of 200)", log.lines().back());
}

// Covers a zero total, an overshoot, an exact finish and truncation: 2 of 3 is 66.67%, shown as
// 66%.
TEST(ProgressUpdaterTest, TextAndCounts) {
  struct Case {
    int64_t total;
    int64_t done;
    std::string text;
    bool is_done;
    int64_t remaining;
  };
  const Case cases[] = {
      {0, 0, "Splits 100% Complete (0 out of 0)", true, 0},
      {10, 12, "Splits 100% Complete (12 out of 10)", true, -2},
      {10, 10, "Splits 100% Complete (10 out of 10)", true, 0},
      {3, 2, "Splits: 66% Complete (2 out of 3)", false, 1},
      {1000, 1, "Splits: 0% Complete (1 out of 1000)", false, 999},
  };
  for (const Case& c : cases) {
    ProgressUpdater progress("Splits", c.total, 1);
    progress.Update(c.done);
    EXPECT_EQ(c.text, progress.ToString());
    EXPECT_EQ(c.is_done, progress.done());
    EXPECT_EQ(c.remaining, progress.remaining());
    EXPECT_EQ(c.done, progress.num_complete());
    EXPECT_EQ(c.total, progress.total());
  }

  // Without a label or a total the task counts as done, and the text begins with the space that
  // follows the empty label.
  ProgressUpdater empty;
  EXPECT_EQ(" 100% Complete (0 out of 0)", empty.ToString());
  ProgressUpdater copy = ProgressUpdater("Copied", 4, 1);
  copy.Update(1);
  ProgressUpdater assigned;
  assigned = copy;
  EXPECT_EQ("Copied: 25% Complete (1 out of 4)", assigned.ToString());
}

// The eight threads add 1000 units each, exactly the total of 8000.
TEST(ProgressUpdaterTest, ConcurrentUpdatesLoseNoUnit) {
  LogCapture log(2);
  ProgressUpdater progress("Scan", 8000, 1);
  RunOnThreads(8, [&](int) {
    for (int i = 0; i < 1000; ++i) progress.Update(1);
  });
  EXPECT_EQ(8000, progress.num_complete());
  EXPECT_TRUE(progress.done());
  // Two threads may log the same step, but every line is consistent, and
  // the thread that completed the task logged the total.
  bool total_logged = false;
  for (const std::string& line : log.lines()) {
    int percentage;
    long long num;
    // The colon after the label tells the two forms apart: the total line has none, so this scan
    // matches nothing there.
    if (sscanf(line.c_str(), "Scan: %d%% Complete (%lld out of 8000)", &percentage, &num) == 2) {
      EXPECT_EQ(static_cast<int>(static_cast<double>(num) / 8000 * 100), percentage) << line;
      // The last logged share starts at 0 and a line needs a rise of more than 1, so no partial
      // line can show less than 2%.
      EXPECT_GE(percentage, 2) << line;
    } else {
      EXPECT_EQ(1, sscanf(line.c_str(), "Scan 100%% Complete (%lld out of 8000)", &num)) << line;
      EXPECT_GE(num, 8000);
      total_logged = true;
    }
  }
  EXPECT_TRUE(total_logged);
}

}  // namespace
}  // namespace orvex
