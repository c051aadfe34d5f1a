// Copyright (c) the Orvex developers.
//
// The scan checks catch what they are for: a row read twice at a split
// boundary, a row lost with small buffers, a format that changes a value;
// canonical text keeps NULL and the empty string apart. And a real scan
// run reports the node's error with its log and profile.

#include "exec/testutil/scan-checks.h"

#include <gtest/gtest.h>

namespace orvex {
namespace {

const std::vector<std::string> kRows = {"1|a", "2|\\N", "3|", "4|x\\|y"};

TEST(ScanChecksTest, SplitInvarianceCatchesFaults) {
  HdfsTestFile file;
  file.file_name = "f";
  file.file_length = 1000;
  auto correct = [](const std::vector<TScanRangeParams>&, const ScanSettings&) {
    ScanResult r;
    r.rows = {kRows[2], kRows[0], kRows[3], kRows[1]};
    return r;
  };
  EXPECT_EQ("", CheckSplitInvariance(correct, file, kRows, 5, {16, 1024}, 1));
  auto twice_at_cuts = [](const std::vector<TScanRangeParams>& ranges, const ScanSettings&) {
    ScanResult r;
    r.rows = kRows;
    if (ranges.size() > 1) r.rows.push_back(kRows[1]);
    return r;
  };
  std::string error = CheckSplitInvariance(twice_at_cuts, file, kRows, 5, {1024}, 2);
  EXPECT_NE(std::string::npos, error.find("unexpected or repeated (first): 2|\\N")) << error;
  auto lost_with_small_buffers = [](const std::vector<TScanRangeParams>&,
                                    const ScanSettings& s) {
    ScanResult r;
    r.rows = kRows;
    if (s.io.max_buffer_size < 64) r.rows.pop_back();
    return r;
  };
  error = CheckSplitInvariance(lost_with_small_buffers, file, kRows, 1, {1024, 16}, 3);
  EXPECT_NE(std::string::npos, error.find("buffers of 16 bytes")) << error;
  EXPECT_NE(std::string::npos, error.find("missing (first): 4|x\\|y")) << error;
}

TEST(ScanChecksTest, FormatEquivalenceOnCarriedColumns) {
  std::map<std::string, std::vector<std::string>> by_format = {
      {"TEXT", {"4|x\\|y", "3|", "2|\\N", "1|a"}}, {"AVRO", {"1|A", "2|\\N", "3|", "4|x\\|y"}}};
  EXPECT_EQ("", CheckFormatEquivalence(kRows, by_format, {0}));
  std::string error = CheckFormatEquivalence(kRows, by_format, {0, 1});
  EXPECT_EQ(0u, error.find("AVRO:")) << error;
  EXPECT_EQ("\\N", CanonicalValue(std::nullopt, TYPE_STRING));
  EXPECT_EQ("", CanonicalValue(std::string(""), TYPE_STRING));
  EXPECT_EQ("a\\|b\\\\", CanonicalValue(std::string("a|b\\"), TYPE_STRING));
  EXPECT_EQ("0.100000001", CanonicalValue(std::string("0.1"), TYPE_FLOAT));
  EXPECT_EQ("0.10000000000000001", CanonicalValue(std::string("0.1"), TYPE_DOUBLE));
}

TEST(ScanChecksTest, RunHdfsScanReportsTheScan) {
  PlanBuilder b;
  int t = b.AddTuple({TYPE_INT});
  HdfsTableSpec spec;
  HdfsPartitionSpec p;
  p.id = 1;
  p.location = "/warehouse/checks";
  spec.partitions.push_back(p);
  b.SetHdfsTable(t, spec);
  HdfsTestFile file = HdfsTestRoot::Get()->WriteFile(1, p.location, "f", "1\n2\n");
  ScanResult result = RunHdfsScan(b, PlanBuilder::HdfsScan(0, t), OneSplit(file));
  ASSERT_TRUE(result.status.ok()) << result.status.GetErrorMsg();
  EXPECT_EQ((std::vector<std::string>{"1", "2"}), result.rows);
  EXPECT_NE(std::string::npos, result.error_log.find("Unknown disk id.")) << result.error_log;
  EXPECT_NE(std::string::npos, result.profile.find("Hdfs split stats")) << result.profile;
  // A peer's plan the node refuses comes back as the scan's error.
  PlanBuilder bad = b;
  bad.MutableSlot(t, 0)->columnPos = 3;
  result = RunHdfsScan(bad, PlanBuilder::HdfsScan(0, t), OneSplit(file));
  EXPECT_NE(std::string::npos, result.status.GetErrorMsg().find("outside the table"))
      << result.status.GetErrorMsg();
  result = RunHdfsScan(b, PlanBuilder::HdfsScan(0, t), {});
  EXPECT_TRUE(result.status.ok());
  EXPECT_TRUE(result.rows.empty());
}

}  // namespace
}  // namespace orvex
