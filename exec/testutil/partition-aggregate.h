// Copyright (c) the Orvex developers.
//
// A grouped aggregation with a conjunct over a two-partition table, the
// check every container format's scanner makes against the text scanner
// and PostgreSQL: the table is (id INT, g INT, v BIGINT, s STRING)
// partitioned by p INT, each partition's file cut into four random splits,
// and the query is
//   SELECT p, g, count(*), sum(v), min(s) FROM input WHERE v > 0 GROUP BY p, g
// run once over text files of the same rows and then over the format's
// files with and without code generation.
#ifndef ORVEX_EXEC_TESTUTIL_PARTITION_AGGREGATE_H
#define ORVEX_EXEC_TESTUTIL_PARTITION_AGGREGATE_H

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "exec/testutil/agg-builder.h"
#include "exec/testutil/container-files.h"
#include "exec/testutil/hdfs-scan-ranges.h"
#include "exec/testutil/plan-builder.h"
#include "exec/testutil/plan-runner.h"
#include "exec/testutil/postgres-compare.h"
#include "exec/testutil/test-source-node.h"

namespace orvex {

// One partition (p = index + 1) in the format under test.
struct PartitionFile {
  THdfsFileFormat::type format;
  std::string bytes;
};

// `rows[i]` are partition i+1's rows as text (id, g, v, s), `input` the same
// rows with p first for PostgreSQL, `files[i]` that partition's file in the
// format under test, `expected_groups` the answer's size; `avro_schema` is the table's schema for AVRO files.
// `base` must be a directory of the HDFS test root no other run uses.
inline void CheckPartitionAggregate(const std::string& base, const TestTable& input,
                                    const std::vector<std::vector<ContainerRow>>& rows,
                                    const std::vector<PartitionFile>& files,
                                    size_t expected_groups,
                                    const std::string& avro_schema = "") {
  auto run = [&](bool text, bool codegen, std::vector<std::string>* result) {
    PlanBuilder builder;
    const int t = builder.AddTuple({TYPE_INT, TYPE_INT, TYPE_INT, TYPE_BIGINT, TYPE_STRING});
    HdfsTableSpec spec;
    spec.num_partition_keys = 1;
    spec.avro_schema = avro_schema;
    std::vector<TScanRangeParams> ranges;
    for (int p = 1; p <= static_cast<int>(files.size()); ++p) {
      HdfsPartitionSpec partition;
      partition.id = p;
      partition.location = base + (text ? "/t" : "/f") + "/p=" + std::to_string(p);
      partition.key_values = {PlanBuilder::PartitionKeyLiteral(TYPE_INT, std::to_string(p))};
      partition.file_format = text ? THdfsFileFormat::TEXT : files[p - 1].format;
      const std::string bytes = text ? TextOfRows(rows[p - 1]) : files[p - 1].bytes;
      spec.partitions.push_back(partition);
      HdfsTestFile file = HdfsTestRoot::Get()->WriteFile(p, partition.location, "f", bytes);
      for (const TScanRangeParams& r : RandomSplits(file, 4, p)) ranges.push_back(r);
    }
    builder.SetHdfsTable(t, spec);
    const int out = builder.AddTuple({TYPE_INT, TYPE_INT, TYPE_BIGINT, TYPE_BIGINT, TYPE_STRING});
    PlanNodeSpec scan = PlanBuilder::HdfsScan(0, t);
    scan.Conjunct(
        ExprBuilder::Call("gt", {builder.SlotRef(t, 3), ExprBuilder::IntLiteral(TYPE_BIGINT, 0)}));
    PlanNodeSpec plan = agg_builder::AggNode(
        1, out, {builder.SlotRef(t, 0), builder.SlotRef(t, 2)},
        {agg_builder::AggExpr(agg_builder::CountStar(), {}),
         agg_builder::AggExpr(agg_builder::SumBigint(), {builder.SlotRef(t, 3)}),
         agg_builder::AggExpr(agg_builder::MinString(), {builder.SlotRef(t, 4)})},
        false, true, scan);
    PlanRunner runner;
    runner.query_options()->__set_disable_codegen(!codegen);
    runner.SetScanRanges(0, ranges);
    Status status = runner.Run(PlanBuilder::Flatten(plan), builder.descriptor_table(), result);
    ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
  };
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  std::vector<std::string> text_rows;
  run(true, false, &text_rows);
  ASSERT_EQ(expected_groups, text_rows.size());
  PostgresComparison postgres;
  ASSERT_EQ("", postgres.Start()) << "Could not start a PostgreSQL server to check against";
  ASSERT_EQ("", postgres.Load(input));
  for (bool codegen : {false, true}) {
    std::vector<std::string> format_rows;
    run(false, codegen, &format_rows);
    EXPECT_EQ(sorted(text_rows), sorted(format_rows)) << "codegen " << codegen;
    EXPECT_EQ("", postgres.Compare("SELECT p, g, count(*), sum(v), min(s COLLATE \"C\") FROM input "
                                   "WHERE v > 0 GROUP BY p, g",
                                   {TYPE_INT, TYPE_INT, TYPE_BIGINT, TYPE_BIGINT, TYPE_STRING},
                                   format_rows))
        << "codegen " << codegen;
  }
}

}  // namespace orvex

#endif  // ORVEX_EXEC_TESTUTIL_PARTITION_AGGREGATE_H
