// Copyright (c) the Orvex developers.
//
// The scan harness itself: HDFS table descriptors as the builder makes them
// are accepted by the descriptor table with every partition field intact,
// partition-key literals evaluate to their values, and the split makers
// cover each file exactly once; fragments run in turn on one environment
// each get the whole thread quota.

#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exec/testutil/hdfs-scan-ranges.h"
#include "exec/testutil/plan-builder.h"
#include "exec/testutil/plan-runner.h"
#include "exprs/expr.h"
#include "runtime/descriptors.h"
#include "runtime/exec-env.h"
#include "runtime/raw-value.h"
#include "runtime/runtime-state.h"
#include "runtime/thread-resource-mgr.h"

namespace orvex {
namespace {

TEST(HdfsHarnessTest, TableDescriptorCarriesPartitions) {
  PlanBuilder b;
  ColumnType dec = ColumnType::CreateDecimalType(38, 2);
  int t = b.AddTuple({TYPE_INT, dec, TYPE_STRING, TYPE_DOUBLE});
  HdfsTableSpec spec;
  spec.num_partition_keys = 2;
  spec.null_column_value = "NIL";
  spec.avro_schema = "{\"type\": \"record\"}";
  HdfsPartitionSpec p;
  p.id = 7;
  p.location = "/warehouse/t/k=1";
  p.file_format = THdfsFileFormat::SEQUENCE_FILE;
  p.compression = THdfsCompression::SNAPPY;
  p.line_delim = '\r';
  p.field_delim = '\x01';
  p.collection_delim = '\x02';
  p.escape_char = '\\';
  p.key_values = {PlanBuilder::PartitionKeyLiteral(TYPE_INT, "-12"),
                  PlanBuilder::PartitionKeyLiteral(dec, "-999999999999999999999999999999999999.99")};
  spec.partitions.push_back(p);
  int table_id = b.SetHdfsTable(t, spec);
  HdfsPartitionSpec nulls;
  nulls.id = 8;
  nulls.location = "/warehouse/t/k=null";
  nulls.key_values = {PlanBuilder::PartitionKeyLiteral(TYPE_INT, "NULL"),
                      PlanBuilder::PartitionKeyLiteral(dec, "0.01")};
  b.AddHdfsPartition(table_id, nulls);

  TestFragment fragment;
  Status status = fragment.Init(b.descriptor_table());
  ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
  const TupleDescriptor* tuple = fragment.descs().GetTupleDescriptor(t);
  ASSERT_NE(tuple, nullptr);
  const HdfsTableDescriptor* table =
      dynamic_cast<const HdfsTableDescriptor*>(tuple->table_desc());
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->num_cols(), 4);
  EXPECT_EQ(table->num_clustering_cols(), 2);
  EXPECT_EQ(table->null_column_value(), "NIL");
  EXPECT_EQ(table->avro_schema(), spec.avro_schema);
  EXPECT_EQ(table->GetPartition(9), nullptr);
  HdfsPartitionDescriptor* part = table->GetPartition(7);
  ASSERT_NE(part, nullptr);
  EXPECT_EQ(part->location(), "/warehouse/t/k=1");
  EXPECT_EQ(part->file_format(), THdfsFileFormat::SEQUENCE_FILE);
  EXPECT_EQ(part->compression(), THdfsCompression::SNAPPY);
  EXPECT_EQ(part->line_delim(), '\r');
  EXPECT_EQ(part->field_delim(), '\x01');
  EXPECT_EQ(part->collection_delim(), '\x02');
  EXPECT_EQ(part->escape_char(), '\\');

  struct Case {
    int64_t partition;
    std::vector<std::string> values;
  } cases[] = {{7, {"-12", "-999999999999999999999999999999999999.99"}}, {8, {"NULL", "0.01"}}};
  for (const Case& c : cases) {
    HdfsPartitionDescriptor* partition = table->GetPartition(c.partition);
    status = partition->PrepareExprs(fragment.state());
    ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
    ASSERT_EQ(partition->partition_key_values().size(), c.values.size());
    for (size_t i = 0; i < c.values.size(); ++i) {
      Expr* e = partition->partition_key_values()[i];
      std::string text;
      RawValue::PrintValue(e->GetValue(nullptr), e->type(), -1, &text);
      EXPECT_EQ(text, c.values[i]) << "partition " << c.partition << " key " << i;
    }
  }
}

// Every split maker covers [0, length) with consecutive splits, each byte
// once, and fills the split fields the scan node reads.
TEST(HdfsHarnessTest, SplitsCoverFilesOnce) {
  HdfsTestRoot* root = HdfsTestRoot::Get();
  HdfsTestFile empty = root->WriteFile(3, "/warehouse/cover", "empty", "");
  HdfsTestFile file = root->WriteFile(3, "/warehouse/cover", "f", std::string(1000, 'x'));
  std::vector<std::vector<TScanRangeParams>> layouts = {
      OneSplit(file), OneSplit(empty), SplitAt(file, {0, 999, 1000, 5000, -3, 500, 500}),
      SplitAt(file, {1, 2, 3}, SplitOptions{{0, -1, 5}, true})};
  for (uint64_t seed = 0; seed < 50; ++seed) {
    layouts.push_back(RandomSplits(file, static_cast<int>(seed % 7), seed));
  }
  for (const auto& splits : layouts) {
    ASSERT_FALSE(splits.empty());
    const HdfsTestFile& f =
        splits[0].scan_range.hdfs_file_split.file_name == "empty" ? empty : file;
    int64_t next = 0;
    for (const TScanRangeParams& p : splits) {
      ASSERT_TRUE(p.scan_range.__isset.hdfs_file_split);
      const THdfsFileSplit& s = p.scan_range.hdfs_file_split;
      EXPECT_EQ(s.offset, next);
      EXPECT_TRUE(s.length > 0 || f.file_length == 0);
      EXPECT_EQ(s.file_length, f.file_length);
      EXPECT_EQ(s.partition_id, 3);
      next = s.offset + s.length;
    }
    EXPECT_EQ(next, f.file_length);
  }
  // Cut at 999 and 500 (others out of range or repeated).
  ASSERT_EQ(layouts[2].size(), 3u);
  // Volume ids cycle; is_cached as asked.
  const std::vector<TScanRangeParams>& v = layouts[3];
  ASSERT_EQ(v.size(), 4u);
  EXPECT_EQ(v[0].volume_id, 0);
  EXPECT_EQ(v[1].volume_id, -1);
  EXPECT_EQ(v[2].volume_id, 5);
  EXPECT_EQ(v[3].volume_id, 0);
  EXPECT_TRUE(v[3].is_cached);
  EXPECT_EQ(OneSplit(file)[0].volume_id, -1);
  EXPECT_FALSE(OneSplit(file)[0].is_cached);
}

// Fragments run in turn on one environment (as a tool or benchmark runs
// its queries, and as a daemon runs its instances) each get the thread
// quota a lone instance gets; only instances alive at the same time share
// it. A pool left registered by an ended fragment would shrink every later
// fragment's quota, and with it the scanner threads its scans may start.
TEST(HdfsHarnessTest, FragmentsInTurnGetTheWholeThreadQuota) {
  InitFragmentTestProcess();
  std::unique_ptr<ExecEnv> env = ExecEnv::CreateForTests();
  ThreadResourceMgr* mgr = env->thread_mgr();
  const int whole = mgr->system_threads_quota();
  ASSERT_GE(whole, 2);
  PlanBuilder b;
  b.AddTuple({TYPE_INT});
  auto init = [&](TestFragment* f) {
    f->set_exec_env(env.get());
    Status status = f->Init(b.descriptor_table());
    ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
  };
  for (int i = 0; i < 6; ++i) {
    TestFragment f;
    init(&f);
    ASSERT_NE(f.state()->resource_pool(), nullptr);
    EXPECT_EQ(f.state()->resource_pool()->quota(), whole) << "fragment " << i;
    EXPECT_EQ(f.state()->resource_pool()->num_available_threads(), whole) << "fragment " << i;
  }
  {
    TestFragment a;
    TestFragment c;
    init(&a);
    init(&c);
    const int shared = (whole + 1) / 2;
    EXPECT_EQ(a.state()->resource_pool()->quota(), shared);
    EXPECT_EQ(c.state()->resource_pool()->quota(), shared);
  }
  TestFragment last;
  init(&last);
  EXPECT_EQ(last.state()->resource_pool()->quota(), whole);
}

}  // namespace
}  // namespace orvex
