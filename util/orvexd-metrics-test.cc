// Copyright (c) the Orvex developers.

#include "util/orvexd-metrics.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "util/debug-util.h"

namespace orvex {
namespace {

using testing::HasSubstr;
using testing::Not;

// Once per process: the pointers are process-wide.
TEST(OrvexdMetricsTest, CreatesTheDaemonsMetricSet) {
  Metrics metrics;
  OrvexdMetrics::CreateMetrics(&metrics);

  std::string page = metrics.DebugString();
  EXPECT_THAT(page, HasSubstr("\norvex-server.last-refresh-time:n/a\n"));
  EXPECT_THAT(page, HasSubstr("\norvex-server.ready:0\n"));
  EXPECT_THAT(page, HasSubstr("\ncatalog.ready:0\n"));
  EXPECT_THAT(page, HasSubstr("\norvex-server.start-time:\n"));
  EXPECT_THAT(page, HasSubstr("\norvex-server.version:" + GetVersionString(true) + "\n"));
  EXPECT_THAT(page, HasSubstr("\norvex-server.scan-ranges.total:0\n"));
  EXPECT_THAT(page, HasSubstr("\ncatalog.skipped-topic-entries:0\n"));
  EXPECT_THAT(page, HasSubstr(">catalog.curr-version:0\n"));

  // 30 metrics, one line each inside the <pre> frame.
  EXPECT_EQ(30, std::count(page.begin(), page.end(), '\n'));

  // The pointers reach the registered metrics.
  OrvexdMetrics::ORVEX_SERVER_READY->Update(true);
  OrvexdMetrics::NUM_RANGES_PROCESSED->Increment(3);
  OrvexdMetrics::IO_MGR_TOTAL_BYTES->Increment(2048);
  OrvexdMetrics::IO_MGR_BYTES_READ->Increment(2048);
  OrvexdMetrics::ORVEX_SERVER_START_TIME->Update("2026-01-02 03:04:05");
  page = metrics.DebugString();
  EXPECT_THAT(page, HasSubstr("\norvex-server.ready:1\n"));
  EXPECT_THAT(page, HasSubstr("\norvex-server.scan-ranges.total:3\n"));
  // A plain count, unlike the byte amounts read.
  EXPECT_THAT(page, HasSubstr("\norvex-server.io-mgr.total-bytes:2048\n"));
  EXPECT_THAT(page, HasSubstr("\norvex-server.io-mgr.bytes-read:2.00 KB\n"));
  EXPECT_THAT(page, HasSubstr("\norvex-server.start-time:2026-01-02 03:04:05\n"));
  EXPECT_THAT(page, Not(HasSubstr("orvex-server.scan-ranges.total:0")));
}

}  // namespace
}  // namespace orvex
