// Copyright (c) the Orvex developers.
//
// The HDFS scan node over harness plans: what Prepare builds from the scan
// ranges, the plan checks, Open and Close, the counters and the split
// statistics.

#include "exec/hdfs-scan-node.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iomanip>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "codegen/llvm-codegen.h"
#include "exec/hdfs-text-scanner.h"
#include "exec/scanner-context.inline.h"
#include "exec/testutil/hdfs-scan-ranges.h"
#include "exec/testutil/plan-builder.h"
#include "exec/testutil/plan-runner.h"
#include "platform/hdfs/hdfs-fault.h"
#include "runtime/descriptors.h"
#include "runtime/mem-pool.h"
#include "runtime/mem-tracker.h"
#include "runtime/raw-value.h"
#include "runtime/row-batch.h"
#include "runtime/runtime-state.h"
#include "runtime/tuple-row.h"
#include "runtime/tuple.h"
#include "util/debug-util.h"
#include "util/disk-info.h"
#include "statestore/query-resource-mgr.h"

DECLARE_int32(max_row_batches);

namespace orvex {
namespace {

// A table of 'types' (the first 'num_keys' partition keys) with partitions
// 1 (TEXT, keys "5" ...) and 2 ('format2'), and a scan of it.
struct ScanPlan {
  PlanBuilder builder;
  int tuple_id;
  PlanNodeSpec scan;
  HdfsTestFile file1;
  HdfsTestFile file2;

  ScanPlan(const std::vector<ColumnType>& types, int num_keys = 0,
           THdfsFileFormat::type format2 = THdfsFileFormat::TEXT,
           const std::string& contents = "abc\ndef\n") {
    static int next = 0;
    std::string dir = "/warehouse/scan" + std::to_string(next++);
    tuple_id = builder.AddTuple(types);
    HdfsTableSpec spec;
    spec.num_partition_keys = num_keys;
    for (int id = 1; id <= 2; ++id) {
      HdfsPartitionSpec p;
      p.id = id;
      p.location = dir + "/p" + std::to_string(id);
      p.file_format = id == 1 ? THdfsFileFormat::TEXT : format2;
      for (int k = 0; k < num_keys; ++k) {
        p.key_values.push_back(
            PlanBuilder::PartitionKeyLiteral(types[k], std::to_string(id * 10 + k)));
      }
      spec.partitions.push_back(p);
    }
    builder.SetHdfsTable(tuple_id, spec);
    file1 = HdfsTestRoot::Get()->WriteFile(1, dir + "/p1", "f1", contents);
    file2 = HdfsTestRoot::Get()->WriteFile(2, dir + "/p2", "f2", contents + contents);
    scan = PlanBuilder::HdfsScan(0, tuple_id);
  }
};

class ScanRun {
 public:
  explicit ScanRun(int num_disks = 4) {
    ExecEnv::TestIoMgrConfig io;
    io.num_disks = num_disks;
    io.threads_per_disk = 1;
    runner_.set_io_mgr_config(io);
  }
  ~ScanRun() { runner_.Close(); }
  Status Prepare(ScanPlan* plan, const std::vector<TScanRangeParams>& ranges) {
    runner_.SetScanRanges(0, ranges);
    RETURN_IF_ERROR(runner_.Build(PlanBuilder::Flatten(plan->scan), plan->builder.descriptor_table()));
    return runner_.Prepare();
  }
  HdfsScanNode* node() { return static_cast<HdfsScanNode*>(runner_.root()); }
  PlanRunner* runner() { return &runner_; }
  RuntimeState* state() { return runner_.state(); }
  std::string Info(const std::string& key) {
    auto value = node()->runtime_profile()->GetInfoString(key);
    return value ? *value : "<none>";
  }

 private:
  PlanRunner runner_;
};

std::vector<TScanRangeParams> Concat(std::vector<TScanRangeParams> a,
                                     const std::vector<TScanRangeParams>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(HdfsScanNodeTest, PrepareBuildsFileDescriptors) {
  ScanPlan plan({TYPE_STRING});
  ScanRun run;
  Status status = run.Prepare(&plan, Concat(SplitAt(plan.file1, {3}, SplitOptions{{0}}),
                                            OneSplit(plan.file2, SplitOptions{{1}})));
  ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
  HdfsScanNode* node = run.node();
  EXPECT_EQ(2u, node->file_descs().size());
  EXPECT_EQ(2, node->num_unqueued_files());
  HdfsFileDesc* desc = node->GetFileDesc(plan.file1.hdfs_path);
  EXPECT_EQ(2u, desc->splits.size());
  EXPECT_EQ(plan.file1.file_length, desc->file_length);
  ASSERT_EQ(1u, node->per_type_files().size());
  EXPECT_EQ(2u, node->per_type_files().at(THdfsFileFormat::TEXT).size());
  EXPECT_EQ(3, desc->splits[1]->offset());
  EXPECT_EQ(5, desc->splits[1]->len());
  // No missing volume ids: no warning.
  EXPECT_EQ("", run.state()->ErrorLog());
  // Per-thread estimate without Parquet files: 3 buffers + 32 MB.
  const int64_t max_buffer = run.state()->io_mgr()->max_read_buffer_size();
  EXPECT_EQ(3 * max_buffer + (32L << 20), node->scanner_thread_bytes_required());
  std::string stats = run.Info(HdfsScanNode::HDFS_SPLIT_STATS_DESC);
  EXPECT_TRUE(stats == "0:2/8.00 B 1:1/16.00 B " || stats == "1:1/16.00 B 0:2/8.00 B ")
      << stats;
}

TEST(HdfsScanNodeTest, MissingVolumeIdsWarnOnce) {
  ScanPlan plan({TYPE_STRING});
  ScanRun run;
  ASSERT_TRUE(run.Prepare(&plan, Concat(SplitAt(plan.file1, {1, 2}), OneSplit(plan.file2))).ok());
  const std::vector<std::string>& log = run.state()->error_log();
  ASSERT_EQ(1u, log.size());
  EXPECT_EQ("Unknown disk id.  This will negatively affect performance. Check your hdfs "
            "settings to enable block location metadata.",
            log[0]);
  EXPECT_EQ("Missing Volume Id", run.Info("ExecOption"));
}

TEST(HdfsScanNodeTest, DiskIds) {
  ScanPlan plan({TYPE_STRING});
  ScanRun run(4);
  ASSERT_TRUE(run.Prepare(&plan, SplitAt(plan.file1, {1, 2, 3, 4, 5}, SplitOptions{{7, -1, -1, -1, 2, -1}})).ok());
  const std::vector<DiskIoMgr::ScanRange*>& splits =
      run.node()->GetFileDesc(plan.file1.hdfs_path)->splits;
  ASSERT_EQ(6u, splits.size());
  EXPECT_EQ(3, splits[0]->disk_id());
  EXPECT_EQ(2, splits[4]->disk_id());
  // The round robin gives consecutive disks.
  EXPECT_EQ((splits[1]->disk_id() + 1) % 4, splits[2]->disk_id());
  EXPECT_EQ((splits[2]->disk_id() + 1) % 4, splits[3]->disk_id());
  EXPECT_EQ((splits[3]->disk_id() + 1) % 4, splits[5]->disk_id());
}

TEST(HdfsScanNodeTest, UnknownPartitionAndBadPlans) {
  struct Case {
    std::string name;
    std::function<void(ScanPlan*, std::vector<TScanRangeParams>*)> damage;
    std::string error;
  } cases[] = {
      {"unknown partition",
       [](ScanPlan*, std::vector<TScanRangeParams>* r) {
         (*r)[0].scan_range.hdfs_file_split.partition_id = 99;
       },
       "Could not find partition with id: 99"},
      {"no file split",
       [](ScanPlan*, std::vector<TScanRangeParams>* r) {
         (*r)[0].scan_range.__isset.hdfs_file_split = false;
       },
       "Split 0 of HDFS scan node 0 has no HDFS file split."},
      {"volume id -2", [](ScanPlan*, std::vector<TScanRangeParams>* r) { (*r)[0].volume_id = -2; },
       "Split 0 of HDFS scan node 0 (file f1) has volume id -2."},
      {"negative offset",
       [](ScanPlan*, std::vector<TScanRangeParams>* r) {
         (*r)[0].scan_range.hdfs_file_split.offset = -1;
       },
       "Split 0 of HDFS scan node 0 (file f1) has offset -1"},
      {"column outside the table",
       [](ScanPlan* p, std::vector<TScanRangeParams>*) {
         p->builder.MutableSlot(p->tuple_id, 0)->columnPos = 5;
       },
       "Slot 0 of HDFS scan node 0 reads column 5, outside the table's 1 columns."},
      {"no table",
       [](ScanPlan* p, std::vector<TScanRangeParams>*) {
         p->builder.mutable_descriptor_table()->tupleDescriptors[0].__isset.tableId = false;
       },
       "The tuple 0 of HDFS scan node 0 has no HDFS table."},
      {"no tuple",
       [](ScanPlan* p, std::vector<TScanRangeParams>*) {
         p->scan.tnode.hdfs_scan_node.tuple_id = 5;
       },
       "names tuple 5"},
      {"unknown format",
       [](ScanPlan* p, std::vector<TScanRangeParams>*) {
         p->builder.mutable_descriptor_table()
             ->tableDescriptors[0]
             .hdfsTable.partitions[1]
             .fileFormat = static_cast<THdfsFileFormat::type>(9);
       },
       "unknown file format 9"},
  };
  for (const Case& c : cases) {
    ScanPlan plan({TYPE_STRING});
    std::vector<TScanRangeParams> ranges = OneSplit(plan.file1, SplitOptions{{0}});
    c.damage(&plan, &ranges);
    ScanRun run;
    Status status = run.Prepare(&plan, ranges);
    ASSERT_FALSE(status.ok()) << c.name;
    EXPECT_NE(std::string::npos, status.GetErrorMsg().find(c.error))
        << c.name << ": " << status.GetErrorMsg();
  }
}

TEST(HdfsScanNodeTest, CachedReadsGiveWayToTheOption) {
  for (bool disable : {false, true}) {
    ScanPlan plan({TYPE_STRING});
    ScanRun run;
    run.runner()->query_options()->__set_disable_cached_reads(disable);
    ASSERT_TRUE(run.Prepare(&plan, OneSplit(plan.file1, SplitOptions{{0}, true})).ok());
    EXPECT_EQ(!disable, run.node()->GetFileDesc(plan.file1.hdfs_path)->splits[0]->try_cache());
  }
}

TEST(HdfsScanNodeTest, ParquetEstimate) {
  std::vector<ColumnType> types(10, TYPE_INT);
  ScanPlan plan(types, 0, THdfsFileFormat::PARQUET);
  ScanRun run;
  ASSERT_TRUE(run.Prepare(&plan, OneSplit(plan.file2, SplitOptions{{0}})).ok());
  const int64_t max_buffer = run.state()->io_mgr()->max_read_buffer_size();
  EXPECT_EQ(10 * max_buffer * 3 + (32L << 20), run.node()->scanner_thread_bytes_required());
}

// Parquet scanners of narrow tuples fill batches of several batch sizes
// (fewer hand-offs between the threads), bounded in bytes and by the
// node-wide limit; other formats, a mix of formats, count-star scans and
// wide tuples keep the batch size. The tuple recycler's chunks follow.
TEST(HdfsScanNodeTest, NarrowParquetBatchCapacity) {
  struct Case {
    std::vector<ColumnType> types;
    THdfsFileFormat::type format;
    bool mixed;  // a text file beside the Parquet one
    int factor_limit;
    int batch_size;
    int capacity;
  };
  const std::vector<ColumnType> one_int = {TYPE_INT};
  const std::vector<ColumnType> ten_ints(10, TYPE_INT);
  const std::vector<ColumnType> wide(40, TYPE_BIGINT);
  const Case cases[] = {
      {one_int, THdfsFileFormat::PARQUET, false, 8, 1024, 8192},
      {one_int, THdfsFileFormat::PARQUET, false, 4, 1024, 4096},
      {one_int, THdfsFileFormat::PARQUET, false, 1, 1024, 1024},
      {one_int, THdfsFileFormat::PARQUET, false, 8, 1, 8},
      {ten_ints, THdfsFileFormat::PARQUET, false, 8, 1024, 2048},
      {wide, THdfsFileFormat::PARQUET, false, 8, 1024, 1024},
      {one_int, THdfsFileFormat::PARQUET, true, 8, 1024, 1024},
      {one_int, THdfsFileFormat::TEXT, false, 8, 1024, 1024},
  };
  const int limit_before = HdfsScanNode::max_narrow_batch_factor();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.types.size()) + " columns, format " +
                 std::to_string(static_cast<int>(c.format)) + (c.mixed ? " beside text" : "") +
                 ", limit " + std::to_string(c.factor_limit) + ", batch size " +
                 std::to_string(c.batch_size));
    HdfsScanNode::SetMaxNarrowBatchFactor(c.factor_limit);
    ScanPlan plan(c.types, 0, c.format);
    ScanRun run;
    run.runner()->query_options()->__set_batch_size(c.batch_size);
    std::vector<TScanRangeParams> ranges = OneSplit(plan.file2, SplitOptions{{0}});
    if (c.mixed) ranges = Concat(OneSplit(plan.file1, SplitOptions{{0}}), ranges);
    ASSERT_TRUE(run.Prepare(&plan, ranges).ok());
    ASSERT_EQ(c.batch_size, run.state()->batch_size());
    HdfsScanNode* node = run.node();
    if (c.types.size() == 1) {
      ASSERT_EQ(8, node->tuple_desc()->byte_size());
    }
    EXPECT_EQ(c.capacity, node->scan_batch_capacity());
    ASSERT_NE(nullptr, node->tuple_chunk_recycler());
    EXPECT_EQ(c.capacity * node->tuple_desc()->byte_size(),
              node->tuple_chunk_recycler()->chunk_size());
  }
  HdfsScanNode::SetMaxNarrowBatchFactor(limit_before);
}

TEST(HdfsScanNodeTest, MaterializationOrderAndTemplateTuples) {
  ScanPlan plan({TYPE_INT, TYPE_INT, TYPE_INT, TYPE_INT}, 1);
  auto gt = [&](int slot, int v) {
    return ExprBuilder::Call("gt", {plan.builder.SlotRef(plan.tuple_id, slot),
                                    ExprBuilder::IntLiteral(TYPE_INT, v)});
  };
  plan.scan.Conjunct(gt(2, 0)).Conjunct(gt(1, 0)).Conjunct(gt(2, 100));
  ScanRun run;
  ASSERT_TRUE(run.Prepare(&plan, OneSplit(plan.file1, SplitOptions{{0}})).ok());
  HdfsScanNode* node = run.node();
  ASSERT_EQ(3u, node->materialized_slots().size());
  std::vector<int> order;
  node->ComputeSlotMaterializationOrder(&order);
  // Columns 1, 2, 3: read first by conjunct 1, by conjuncts 0 and 2, by none.
  EXPECT_EQ((std::vector<int>{1, 0, 3}), order);
  HdfsPartitionDescriptor* partition = node->hdfs_table()->GetPartition(2);
  Tuple* tuple = node->InitTemplateTuple(run.state(), partition->partition_key_values());
  ASSERT_NE(nullptr, tuple);
  const SlotDescriptor* key = node->partition_key_slots()[0];
  EXPECT_EQ(20, *reinterpret_cast<int32_t*>(tuple->GetSlot(key->tuple_offset())));

  ScanPlan no_keys({TYPE_INT});
  ScanRun run2;
  ASSERT_TRUE(run2.Prepare(&no_keys, OneSplit(no_keys.file1, SplitOptions{{0}})).ok());
  EXPECT_EQ(nullptr, run2.node()->InitTemplateTuple(
                         run2.state(),
                         run2.node()->hdfs_table()->GetPartition(1)->partition_key_values()));
}

TEST(HdfsScanNodeTest, ConjunctCopies) {
  ScanPlan plan({TYPE_INT}, 0, THdfsFileFormat::RC_FILE);
  plan.scan.Conjunct(ExprBuilder::Call(
      "gt", {plan.builder.SlotRef(plan.tuple_id, 0), ExprBuilder::IntLiteral(TYPE_INT, 1)}));
  ScanRun run;
  ASSERT_TRUE(run.Prepare(&plan, Concat(SplitAt(plan.file1, {1, 2, 3}, SplitOptions{{0}}),
                                        OneSplit(plan.file2, SplitOptions{{0}})))
                  .ok());
  HdfsScanNode* node = run.node();
  // No format generates code here: no compiled functions.
  EXPECT_EQ(nullptr, node->GetCodegenFn(THdfsFileFormat::TEXT));
  EXPECT_EQ(nullptr, node->GetCodegenFn(THdfsFileFormat::RC_FILE));
  int quota = run.state()->exec_env()->thread_mgr()->system_threads_quota();
  EXPECT_EQ(std::min(quota, 5), node->num_interpreted_conjuncts_copies());
  std::vector<std::vector<Expr*>*> taken;
  for (int i = 0; i < node->num_interpreted_conjuncts_copies(); ++i) {
    taken.push_back(node->GetConjuncts());
    EXPECT_EQ(1u, taken.back()->size());
  }
  for (std::vector<Expr*>* c : taken) node->ReleaseConjuncts(c);
}

// A tuple writer that does nothing, compiled with the fragment's code.
llvm::Function* EmptyTupleWriter(HdfsScanNode* node, const std::vector<Expr*>&) {
  LlvmCodeGen* codegen = node->runtime_state()->codegen();
  LlvmCodeGen::FnPrototype prototype(codegen, "TestTupleWriter", codegen->void_type());
  llvm::IRBuilder<> builder(codegen->context());
  llvm::Function* fn = prototype.GeneratePrototype(&builder, nullptr);
  builder.CreateRetVoid();
  return codegen->FinalizeFunction(fn);
}

// Compiled tuple writers: conjuncts that are thread-safe (none at all here)
// share one function that every caller gets and nobody gives back; formats
// without a code generator get none.
TEST(HdfsScanNodeTest, CompiledTupleWritersAreShared) {
  ScanPlan plan({TYPE_INT}, 0, THdfsFileFormat::PARQUET);
  ScanRun run;
  run.runner()->query_options()->__set_disable_codegen(false);
  run.runner()->SetScanRanges(0, Concat(SplitAt(plan.file1, {1, 2, 3}, SplitOptions{{0}}),
                                        OneSplit(plan.file2, SplitOptions{{0}})));
  ASSERT_TRUE(
      run.runner()->Build(PlanBuilder::Flatten(plan.scan), plan.builder.descriptor_table()).ok());
  HdfsScanNode::FormatHooks hooks;
  int calls = 0;
  hooks.codegen = [&calls](HdfsScanNode* node, const std::vector<Expr*>& conjuncts) {
    ++calls;
    return EmptyTupleWriter(node, conjuncts);
  };
  run.node()->SetFormatHooks(THdfsFileFormat::TEXT, hooks);
  run.node()->SetFormatHooks(THdfsFileFormat::PARQUET, hooks);
  Status status = run.runner()->Prepare();
  ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
  HdfsScanNode* node = run.node();
  EXPECT_TRUE(node->conjuncts_thread_safe());
  void* fn = node->GetCodegenFn(THdfsFileFormat::TEXT);
  ASSERT_NE(nullptr, fn);
  EXPECT_EQ(fn, node->GetCodegenFn(THdfsFileFormat::TEXT));
  node->ReleaseCodegenFn(THdfsFileFormat::TEXT, fn);
  EXPECT_EQ(fn, node->GetCodegenFn(THdfsFileFormat::TEXT));
  // The Parquet hook is never asked: Parquet generates no tuple writers.
  EXPECT_EQ(nullptr, node->GetCodegenFn(THdfsFileFormat::PARQUET));
  EXPECT_EQ(1, calls);
}

TEST(HdfsScanNodeTest, MaxRowBatches) {
  struct Case {
    int flag;
    int expected;
  } cases[] = {{0, 10 * DiskInfo::num_disks()}, {-4, 10 * DiskInfo::num_disks()}, {7, 7}};
  for (const Case& c : cases) {
    FLAGS_max_row_batches = c.flag;
    ScanPlan plan({TYPE_INT});
    ScanRun run;
    ASSERT_TRUE(run.Prepare(&plan, OneSplit(plan.file1, SplitOptions{{0}})).ok());
    EXPECT_EQ(c.expected, run.node()->max_materialized_row_batches());
  }
  FLAGS_max_row_batches = 0;
}

// A name node that cannot be reached fails Prepare with the layer's error,
// and Close after it is safe; the failure is not remembered, so the next
// query connects. In a child process of its own (which runs this test
// alone): the process's connection cache keeps the first connection made,
// so an earlier test's would hide the fault.
TEST(HdfsScanNodeTest, UnreachableNameNodeFailsPrepare) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        orvexHdfsFault fault{};
        fault.op = ORVEX_HDFS_FAULT_CONNECT;
        fault.pattern = "default";
        fault.error = ECONNREFUSED;
        orvexHdfsAddFault(&fault);
        ScanPlan plan({TYPE_INT});
        bool ok;
        {
          ScanRun run;
          Status status = run.Prepare(&plan, OneSplit(plan.file1));
          fprintf(stderr, "[%s]\n", status.GetErrorMsg().c_str());
          ok = status.GetErrorMsg().rfind("Failed to connect to HDFS.\n", 0) == 0 &&
               status.GetErrorMsg().find(strerror(ECONNREFUSED)) != std::string::npos;
          run.runner()->Close();
        }
        orvexHdfsClearFaults();
        {
          ScanRun run;
          Status status = run.Prepare(&plan, OneSplit(plan.file1));
          ok = ok && status.ok() && run.runner()->Open().ok();
          std::vector<std::string> rows;
          ok = ok && run.runner()->GetAll(&rows).ok() && rows.size() == 2;
          run.runner()->Close();
        }
        fflush(stderr);
        _exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "\\[Failed to connect to HDFS\\.\n");
}

TEST(HdfsScanNodeTest, NoScanRangesIsDoneAtOpen) {
  ScanPlan plan({TYPE_INT});
  ScanRun run;
  ASSERT_TRUE(run.Prepare(&plan, {}).ok());
  ASSERT_TRUE(run.runner()->Open().ok());
  EXPECT_TRUE(run.node()->done());
  std::vector<std::string> rows;
  ASSERT_TRUE(run.runner()->GetAll(&rows).ok());
  EXPECT_TRUE(rows.empty());
  EXPECT_EQ("<none>", run.Info("File Formats"));
}

// Empty files give no rows in every format, without reaching the I/O
// manager (which takes no empty ranges) or any format's hooks.
TEST(HdfsScanNodeTest, EmptyFilesComplete) {
  for (THdfsFileFormat::type format :
       {THdfsFileFormat::TEXT, THdfsFileFormat::PARQUET, THdfsFileFormat::LZO_TEXT}) {
    ScanPlan plan({TYPE_INT}, 0, format, "");
    ScanRun run;
    ASSERT_TRUE(run.Prepare(&plan, Concat(OneSplit(plan.file1), OneSplit(plan.file2))).ok());
    ASSERT_TRUE(run.runner()->Open().ok());
    std::vector<std::string> rows;
    Status status = run.runner()->GetAll(&rows);
    ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
    EXPECT_TRUE(rows.empty());
    EXPECT_EQ(0, run.node()->num_unqueued_files());
    EXPECT_TRUE(run.node()->progress().done());
    std::string expected = format == THdfsFileFormat::TEXT
                               ? "TEXT/NONE:2 "
                               : "TEXT/NONE:1 " + std::string(format == THdfsFileFormat::PARQUET
                                                                  ? "PARQUET"
                                                                  : "LZO_TEXT") +
                                     "/NONE:1 ";
    if (format == THdfsFileFormat::LZO_TEXT) expected = "TEXT/NONE:1 LZO_TEXT/NONE:1 ";
    EXPECT_EQ(expected, run.Info("File Formats"));
  }
}

// A format without a scanner is an error, not a hang. Every known format
// has one now, so the node's hooks of one are taken away.
TEST(HdfsScanNodeTest, FormatWithoutScannerFails) {
  ScanPlan plan({TYPE_INT}, 0, THdfsFileFormat::AVRO);
  ScanRun run;
  run.runner()->SetScanRanges(0, OneSplit(plan.file2, SplitOptions{{0}}));
  ASSERT_TRUE(
      run.runner()->Build(PlanBuilder::Flatten(plan.scan), plan.builder.descriptor_table()).ok());
  run.node()->SetFormatHooks(THdfsFileFormat::AVRO, HdfsScanNode::FormatHooks());
  ASSERT_TRUE(run.runner()->Prepare().ok());
  ASSERT_TRUE(run.runner()->Open().ok());
  std::vector<std::string> rows;
  Status status = run.runner()->GetAll(&rows);
  EXPECT_EQ("Scanning AVRO files is not supported yet.", status.GetErrorMsg());
}

// A text scanner whose range fails, in Prepare or in ProcessSplit. Its
// Close, which marks the range complete, then ends the node, as any thread
// that finds every range complete may, and waits (a while at most) until
// the consumer has had its answer.
class FailingTextScanner : public HdfsTextScanner {
 public:
  FailingTextScanner(HdfsScanNode* node, RuntimeState* state, bool in_prepare,
                     const std::atomic<bool>* answered)
    : HdfsTextScanner(node, state), node_(node), in_prepare_(in_prepare), answered_(answered) {}
  Status Prepare(ScannerContext* context) override {
    RETURN_IF_ERROR(HdfsTextScanner::Prepare(context));
    return in_prepare_ ? Status("damaged header") : Status::OK;
  }
  Status ProcessSplit() override {
    Status ignored = HdfsTextScanner::ProcessSplit();
    (void)ignored;
    return Status("damaged split");
  }
  void Close() override {
    HdfsTextScanner::Close();
    node_->SetDone();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!answered_->load() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  HdfsScanNode* node_;
  const bool in_prepare_;
  const std::atomic<bool>* answered_;
};

// A range that fails is the scan's error even when the node is ended the
// moment the range counts as complete, before its scanner thread is back.
TEST(HdfsScanNodeTest, ARangeThatFailsFailsTheScanWhoeverEndsTheNode) {
  const struct {
    bool in_prepare;
    const char* error;
  } kCases[] = {{false, "damaged split"}, {true, "damaged header"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.error);
    ScanPlan plan({TYPE_STRING});
    ScanRun run;
    std::atomic<bool> answered{false};
    run.runner()->SetScanRanges(0, OneSplit(plan.file1));
    ASSERT_TRUE(
        run.runner()->Build(PlanBuilder::Flatten(plan.scan), plan.builder.descriptor_table()).ok());
    HdfsScanNode::FormatHooks hooks = HdfsScanNode::DefaultFormatHooks(THdfsFileFormat::TEXT);
    const bool in_prepare = c.in_prepare;
    hooks.create_scanner = [in_prepare, &answered](HdfsScanNode* node, RuntimeState* state) {
      return new FailingTextScanner(node, state, in_prepare, &answered);
    };
    run.node()->SetFormatHooks(THdfsFileFormat::TEXT, hooks);
    ASSERT_TRUE(run.runner()->Prepare().ok());
    ASSERT_TRUE(run.runner()->Open().ok());
    std::vector<std::string> rows;
    Status status = run.runner()->GetAll(&rows);
    answered.store(true);
    EXPECT_EQ(c.error, status.GetErrorMsg());
  }
}

TEST(HdfsScanNodeTest, CountersAndFinalization) {
  ScanPlan plan({TYPE_INT});
  ScanRun run(4);
  ASSERT_TRUE(run.Prepare(&plan, Concat(SplitAt(plan.file1, {1, 2}, SplitOptions{{0}}),
                                        SplitAt(plan.file2, {1, 2, 3}, SplitOptions{{1}})))
                  .ok());
  ASSERT_TRUE(run.runner()->Open().ok());
  HdfsScanNode* node = run.node();
  for (int i = 0; i < 3; ++i) node->RangeComplete(THdfsFileFormat::TEXT, THdfsCompression::NONE);
  node->RangeComplete(THdfsFileFormat::PARQUET, THdfsCompression::SNAPPY);
  node->RangeComplete(THdfsFileFormat::PARQUET,
                      {THdfsCompression::GZIP, THdfsCompression::SNAPPY});
  for (int i = 0; i < 3; ++i) node->IncNumScannersCodegenEnabled();
  node->IncNumScannersCodegenDisabled();
  // A batch with rows finishes the scan; the limit-free node returns it.
  RowBatch* batch = new RowBatch(node->row_desc(), 4, node->mem_tracker());
  node->AddMaterializedRowBatch(batch);
  node->SetDone();
  RowBatch out(node->row_desc(), 4, run.state()->instance_mem_tracker());
  bool eos = false;
  Status status = node->GetNext(run.state(), &out, &eos);
  ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
  ASSERT_FALSE(eos);
  out.Reset();
  ASSERT_TRUE(node->GetNext(run.state(), &out, &eos).ok());
  ASSERT_TRUE(eos);
  EXPECT_EQ("TEXT/NONE:3 PARQUET/GZIP:1 PARQUET/SNAPPY:2 ", run.Info("File Formats"));
  EXPECT_EQ("Codegen enabled: 3 out of 4", run.Info("ExecOption"));
  std::string buckets = run.Info("Hdfs Read Thread Concurrency Bucket");
  EXPECT_NE(std::string::npos, buckets.find("4:")) << buckets;
  EXPECT_EQ(std::string::npos, buckets.find("5:")) << buckets;
  // "i:p% " for buckets 0 to 4 in order, each share as a stream of
  // precision 4 writes it.
  {
    std::istringstream in(buckets);
    std::string item;
    int index = 0;
    while (in >> item) {
      size_t colon = item.find(':');
      ASSERT_NE(std::string::npos, colon) << buckets;
      EXPECT_EQ(std::to_string(index), item.substr(0, colon)) << buckets;
      ASSERT_EQ('%', item.back()) << buckets;
      std::string share = item.substr(colon + 1, item.size() - colon - 2);
      double value = std::stod(share);
      EXPECT_GE(value, 0) << buckets;
      EXPECT_LE(value, 100) << buckets;
      std::ostringstream expected;
      expected << std::setprecision(4) << value;
      EXPECT_EQ(expected.str(), share) << buckets;
      ++index;
    }
    EXPECT_EQ(5, index) << buckets;
    EXPECT_EQ(' ', buckets.back()) << buckets;
  }
  EXPECT_EQ(5, node->runtime_profile()->GetCounter("ScanRangesComplete")->value());
  ASSERT_NE(nullptr, node->runtime_profile()->GetCounter("NumDisksAccessed"));
  // Close finalizes nothing twice.
  run.runner()->Close();
  EXPECT_EQ("Codegen enabled: 3 out of 4", run.Info("ExecOption"));
}

// Queues on 'node' a batch of 'capacity' rows holding 'rows' tuples of
// 'desc' whose first (INT) slot is first_value, first_value + 1, ...; the
// tuples are appended to 'tuples'.
void QueueIntBatch(HdfsScanNode* node, const TupleDescriptor* desc, int capacity, int rows,
                   int first_value, std::vector<Tuple*>* tuples) {
  RowBatch* batch = new RowBatch(node->row_desc(), capacity, node->mem_tracker());
  for (int i = 0; i < rows; ++i) {
    Tuple* t = Tuple::Create(desc->byte_size(), batch->tuple_data_pool());
    *reinterpret_cast<int32_t*>(t->GetSlot(desc->slots()[0]->tuple_offset())) = first_value + i;
    const int idx = batch->AddRow();
    batch->CommitLastRow();
    batch->GetRow(idx)->SetTuple(0, t);
    tuples->push_back(t);
  }
  node->AddMaterializedRowBatch(batch);
}

// A join over the scan in the same fragment reads it into batches of the
// join's output row (the scan's tuple first, the build side's after): the
// rows arrive in the leading tuples, the rest null, and the memory they
// point into moves with them; a batch whose leading tuple is not the
// scan's is an error, not a fatal check.
TEST(HdfsScanNodeTest, RowsIntoAWiderBatch) {
  ScanPlan plan({TYPE_INT});
  const int other = plan.builder.AddTuple({ColumnType(TYPE_BIGINT)});
  ScanRun run(4);
  // Prepared only: the batches come from the test, not from scanner threads.
  ASSERT_TRUE(run.Prepare(&plan, {}).ok());
  HdfsScanNode* node = run.node();
  const DescriptorTbl& tbl = run.state()->desc_tbl();
  RowDescriptor wide(tbl, {plan.tuple_id, other}, {false, true});
  RowDescriptor wrong(tbl, {other, plan.tuple_id}, {true, false});
  const TupleDescriptor* desc = tbl.GetTupleDescriptor(plan.tuple_id);
  // Two batches of three rows, queued before the first call.
  std::vector<std::vector<Tuple*>> tuples(2);
  for (int b = 0; b < 2; ++b) QueueIntBatch(node, desc, 4, 3, 7, &tuples[b]);
  bool eos = false;
  {
    RowBatch out(wrong, 4, run.state()->instance_mem_tracker());
    Status status = node->GetNext(run.state(), &out, &eos);
    EXPECT_FALSE(status.ok());
    EXPECT_NE(std::string::npos, status.GetErrorMsg().find("cannot take the scan's rows")) << status.GetErrorMsg();
  }
  RowBatch out(wide, 4, run.state()->instance_mem_tracker());
  Status status = node->GetNext(run.state(), &out, &eos);
  ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
  ASSERT_FALSE(eos);
  ASSERT_EQ(3, out.num_rows());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(tuples[1][i], out.GetRow(i)->GetTuple(0));
    EXPECT_EQ(nullptr, out.GetRow(i)->GetTuple(1));
  }
  // The tuples' memory is the wider batch's now.
  EXPECT_GT(out.tuple_data_pool()->total_allocated_bytes(), 0);
  node->SetDone();
}

// A queued batch holding more rows than the caller's batches reaches it in
// pieces, in order: each piece as many rows as the caller's batch takes,
// the memory the rows point into only with the last piece (so it outlives
// every earlier piece), into batches of the node's row or of a wider one.
TEST(HdfsScanNodeTest, LargeBatchesReachTheCallerInPieces) {
  ScanPlan plan({TYPE_INT});
  const int other = plan.builder.AddTuple({ColumnType(TYPE_BIGINT)});
  ScanRun run(4);
  ASSERT_TRUE(run.Prepare(&plan, {}).ok());
  HdfsScanNode* node = run.node();
  const DescriptorTbl& tbl = run.state()->desc_tbl();
  RowDescriptor wide(tbl, {plan.tuple_id, other}, {false, true});
  const TupleDescriptor* desc = tbl.GetTupleDescriptor(plan.tuple_id);
  const int offset = desc->slots()[0]->tuple_offset();
  // Two batches of ten rows (capacity 10), the values 0..19.
  std::vector<Tuple*> tuples;
  for (int b = 0; b < 2; ++b) QueueIntBatch(node, desc, 10, 10, b * 10, &tuples);
  struct Piece {
    bool wide;
    int capacity;
    int rows;
    bool with_memory;
  };
  const Piece pieces[] = {{false, 4, 4, false}, {false, 4, 4, false}, {false, 4, 2, true},
                          {true, 3, 3, false},  {true, 3, 3, false},  {true, 3, 3, false},
                          {true, 3, 1, true}};
  MemTracker consumer_tracker;
  MemPool kept(&consumer_tracker);
  size_t next = 0;
  for (const Piece& p : pieces) {
    SCOPED_TRACE("piece from row " + std::to_string(next));
    RowBatch out(p.wide ? wide : node->row_desc(), p.capacity, &consumer_tracker);
    bool eos = true;
    Status status = node->GetNext(run.state(), &out, &eos);
    ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
    EXPECT_FALSE(eos);
    ASSERT_EQ(p.rows, out.num_rows());
    for (int i = 0; i < out.num_rows(); ++i, ++next) {
      EXPECT_EQ(tuples[next], out.GetRow(i)->GetTuple(0));
      EXPECT_EQ(static_cast<int32_t>(next),
                *reinterpret_cast<int32_t*>(out.GetRow(i)->GetTuple(0)->GetSlot(offset)));
      if (p.wide) {
        EXPECT_EQ(nullptr, out.GetRow(i)->GetTuple(1));
      }
    }
    EXPECT_EQ(p.with_memory, out.tuple_data_pool()->total_allocated_bytes() > 0);
    kept.AcquireData(out.tuple_data_pool(), false);
  }
  EXPECT_EQ(20u, next);
  EXPECT_EQ(20, node->rows_returned());
  // Every row is still readable from the memory the last pieces carried.
  for (size_t i = 0; i < tuples.size(); ++i) {
    EXPECT_EQ(static_cast<int32_t>(i), *reinterpret_cast<int32_t*>(tuples[i]->GetSlot(offset)));
  }
  node->SetDone();
  kept.FreeAll();
}

// A scan with a limit below a large batch's rows stops at the limit inside
// its first piece, and a node closed with a piece still pending frees it.
TEST(HdfsScanNodeTest, LimitInsideALargeBatch) {
  ScanPlan plan({TYPE_INT});
  plan.scan.Limit(5);
  ScanRun run(4);
  ASSERT_TRUE(run.Prepare(&plan, {}).ok());
  HdfsScanNode* node = run.node();
  const TupleDescriptor* desc = run.state()->desc_tbl().GetTupleDescriptor(plan.tuple_id);
  std::vector<Tuple*> tuples;
  QueueIntBatch(node, desc, 12, 12, 0, &tuples);
  MemTracker consumer_tracker;
  RowBatch out(node->row_desc(), 8, &consumer_tracker);
  bool eos = false;
  Status status = node->GetNext(run.state(), &out, &eos);
  ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
  EXPECT_TRUE(eos);
  EXPECT_EQ(5, out.num_rows());
  EXPECT_EQ(5, node->rows_returned());
  // The batch's memory is still the node's (a piece is pending) until Close.
  EXPECT_GT(node->mem_tracker()->consumption(), 0);
  run.runner()->Close();
  EXPECT_EQ(0, node->mem_tracker()->consumption());
}

// Scanners take each batch's tuple memory from the node's recycler. Tuple
// memory the consumer still holds (here the batches' pools, moved to a pool
// of the test's) stays readable after the node is closed and destroyed;
// the recycler lives until that pool frees the chunks, and the node's and
// the consumer's trackers end at 0.
TEST(HdfsScanNodeTest, TupleChunksOutliveTheNode) {
  ScanPlan plan({TYPE_INT}, 0, THdfsFileFormat::TEXT, "1\n2\n");
  MemTracker consumer_tracker;
  MemPool kept(&consumer_tracker);
  std::vector<const uint8_t*> slots;
  std::vector<int32_t> values;
  std::weak_ptr<ChunkRecycler> recycler;
  {
    auto run = std::make_unique<ScanRun>(4);
    ASSERT_TRUE(run->Prepare(&plan, Concat(OneSplit(plan.file1), OneSplit(plan.file2))).ok());
    ASSERT_TRUE(run->runner()->Open().ok());
    HdfsScanNode* node = run->node();
    ASSERT_NE(nullptr, node->tuple_chunk_recycler());
    EXPECT_EQ(run->state()->batch_size() * node->tuple_desc()->byte_size(),
              node->tuple_chunk_recycler()->chunk_size());
    recycler = node->tuple_chunk_recycler();
    const int offset = node->tuple_desc()->slots()[0]->tuple_offset();
    bool eos = false;
    while (!eos) {
      RowBatch out(node->row_desc(), run->state()->batch_size(), &consumer_tracker);
      Status status = node->GetNext(run->state(), &out, &eos);
      ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
      for (int i = 0; i < out.num_rows(); ++i) {
        const uint8_t* slot =
            reinterpret_cast<uint8_t*>(out.GetRow(i)->GetTuple(0)->GetSlot(offset));
        slots.push_back(slot);
        int32_t v;
        memcpy(&v, slot, sizeof(v));
        values.push_back(v);
      }
      kept.AcquireData(out.tuple_data_pool(), false);
    }
    std::sort(values.begin(), values.end());
    ASSERT_EQ(std::vector<int32_t>({1, 1, 1, 2, 2, 2}), values);
    run->runner()->Close();
    EXPECT_EQ(0, node->mem_tracker()->consumption());
  }
  // The node and its runtime state are gone; the tuples are not (a read of
  // freed memory is an address sanitizer error). The recycler lives on in
  // the chunks the test's pool holds.
  EXPECT_FALSE(recycler.expired());
  std::vector<int32_t> again;
  for (const uint8_t* slot : slots) {
    int32_t v;
    memcpy(&v, slot, sizeof(v));
    again.push_back(v);
  }
  std::sort(again.begin(), again.end());
  EXPECT_EQ(values, again);
  EXPECT_GT(consumer_tracker.consumption(), 0);
  kept.FreeAll();
  EXPECT_TRUE(recycler.expired());
  EXPECT_EQ(0, consumer_tracker.consumption());
}

// The scanner-facing calls from many threads against one node.
TEST(HdfsScanNodeTest, ScannerFacingCallsConcurrently) {
  ScanPlan plan({TYPE_INT, TYPE_INT}, 1);
  plan.scan.Conjunct(ExprBuilder::Call(
      "gt", {plan.builder.SlotRef(plan.tuple_id, 1), ExprBuilder::IntLiteral(TYPE_INT, 1)}));
  ScanRun run;
  std::vector<int64_t> cuts;
  for (int i = 1; i < 8; ++i) cuts.push_back(i);
  ASSERT_TRUE(run.Prepare(&plan, SplitAt(plan.file2, cuts, SplitOptions{{0}})).ok());
  ASSERT_TRUE(run.runner()->Open().ok());
  HdfsScanNode* node = run.node();
  const int kThreads = 16;
  const int num_copies = node->num_interpreted_conjuncts_copies();
  const std::vector<Expr*>& keys = node->hdfs_table()->GetPartition(2)->partition_key_values();
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        DiskIoMgr::ScanRange* range = node->AllocateScanRange(
            plan.file2.hdfs_path.c_str(), 1, i, 2, -1, false);
        if (range->disk_id() < 0 || range->disk_id() >= 4) ++bad;
        std::string name = "meta-" + std::to_string(t) + "-" + std::to_string(i);
        node->SetFileMetadata(name, range);
        if (node->GetFileMetadata(name) != range) ++bad;
        if (t < num_copies) {
          std::vector<Expr*>* copy = node->GetConjuncts();
          node->ReleaseConjuncts(copy);
        }
        void* fn = node->GetCodegenFn(THdfsFileFormat::TEXT);
        node->ReleaseCodegenFn(THdfsFileFormat::TEXT, fn);
        Tuple* tuple = node->InitTemplateTuple(run.state(), keys);
        if (*reinterpret_cast<int32_t*>(
                tuple->GetSlot(node->partition_key_slots()[0]->tuple_offset())) != 20) {
          ++bad;
        }
        node->InitEmptyTemplateTuple();
        MemPool pool(node->mem_tracker());
        pool.Allocate(64);
        node->TransferToScanNodePool(&pool);
        node->RangeComplete(THdfsFileFormat::TEXT, THdfsCompression::NONE);
        node->IncNumScannersCodegenDisabled();
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(0, bad.load());
  EXPECT_EQ(kThreads * 50, node->progress().num_complete());
  run.runner()->Close();
  EXPECT_EQ("Codegen enabled: 0 out of 800", run.Info("ExecOption"));
}

// Records what the node asks of the query's resource manager.
class FakeQueryResourceMgr : public QueryResourceMgr {
 public:
  FakeQueryResourceMgr() : QueryResourceMgr(TUniqueId(), TNetworkAddress(), TUniqueId()) {}
  int32_t AddVcoreAvailableCb(const VcoreAvailableCb& cb) override {
    ++added;
    callback = cb;
    return 42;
  }
  void RemoveVcoreAvailableCb(int32_t id) override { removed_id = id; }
  bool IsVcoreOverSubscribed() override { return over_subscribed; }
  void NotifyThreadUsageChange(int delta) override { thread_delta += delta; }
  int added = 0;
  int32_t removed_id = -1;
  bool over_subscribed = false;
  int thread_delta = 0;
  VcoreAvailableCb callback;
};

TEST(HdfsScanNodeTest, VcoreCallbackRegisteredAndRemoved) {
  ScanPlan plan({TYPE_INT});
  ScanRun run;
  ASSERT_TRUE(run.Prepare(&plan, OneSplit(plan.file1, SplitOptions{{0}})).ok());
  FakeQueryResourceMgr rm;
  run.state()->SetQueryResourceMgr(&rm);
  ASSERT_TRUE(run.runner()->Open().ok());
  EXPECT_EQ(1, rm.added);
  // The callback may come at any time while registered.
  rm.callback();
  run.runner()->Close();
  EXPECT_EQ(42, rm.removed_id);
  EXPECT_EQ(0, rm.thread_delta);
  run.state()->SetQueryResourceMgr(nullptr);
}

// A scan over k random splits of a real file goes through Prepare, Open and
// Close with its leak checks, and each split's stream, read to its end and
// on to the end of the file, returns the file's bytes from its offset.
TEST(HdfsScanNodeTest, SplitsReadToTheEndOfTheFile) {
  std::mt19937_64 rng(5);
  for (int round = 0; round < 4; ++round) {
    std::string contents(500 + rng() % 3000, '\0');
    for (char& c : contents) c = static_cast<char>(rng());
    ScanPlan plan({TYPE_STRING}, 0, THdfsFileFormat::TEXT, contents);
    ExecEnv::TestIoMgrConfig io;
    io.num_disks = 2;
    io.threads_per_disk = 1;
    io.min_buffer_size = 16;
    io.max_buffer_size = 64 << (round % 3);
    PlanRunner runner;
    runner.set_io_mgr_config(io);
    std::vector<TScanRangeParams> splits = RandomSplits(plan.file1, 1 + round * 2, rng());
    runner.SetScanRanges(0, splits);
    ASSERT_TRUE(runner.Build(PlanBuilder::Flatten(plan.scan), plan.builder.descriptor_table()).ok());
    HdfsScanNode* node = static_cast<HdfsScanNode*>(runner.root());
    node->set_start_scanner_threads(false);
    ASSERT_TRUE(runner.Prepare().ok());
    ASSERT_TRUE(runner.Open().ok());
    HdfsFileDesc* desc = node->GetFileDesc(plan.file1.hdfs_path);
    ASSERT_TRUE(node->AddDiskIoRanges(desc).ok());
    EXPECT_EQ(0, node->num_unqueued_files());
    int fd = open(plan.file1.local_path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::vector<std::unique_ptr<ScannerContext>> contexts;
    for (size_t i = 0; i < splits.size(); ++i) {
      DiskIoMgr::ScanRange* range = nullptr;
      ASSERT_TRUE(runner.state()->io_mgr()->GetNextRange(node->reader_context(), &range).ok());
      ASSERT_NE(nullptr, range);
      contexts.emplace_back(
          new ScannerContext(runner.state(), node, node->hdfs_table()->GetPartition(1), range));
      ScannerContext::Stream* s = contexts.back()->GetStream();
      std::string read;
      Status status;
      uint8_t* p;
      int len;
      do {
        ASSERT_TRUE(s->GetBytes(37, &p, &len, &status)) << status.GetErrorMsg();
        read.append(reinterpret_cast<char*>(p), len);
      } while (len == 37);
      std::string expected(contents.size() - range->offset(), '\0');
      ASSERT_EQ(static_cast<ssize_t>(expected.size()),
                pread(fd, &expected[0], expected.size(), range->offset()));
      EXPECT_EQ(expected, read) << "split at " << range->offset();
      EXPECT_TRUE(s->eof());
      RowBatch* batch = new RowBatch(node->row_desc(), 1, node->mem_tracker());
      contexts.back()->AttachCompletedResources(batch, true);
      node->AddMaterializedRowBatch(batch);
      node->RangeComplete(THdfsFileFormat::TEXT, THdfsCompression::NONE);
    }
    close(fd);
    EXPECT_TRUE(node->progress().done());
    runner.Close();
  }
}

TEST(HdfsScanNodeTest, SplitStats) {
  HdfsTestFile f;
  f.file_name = "f";
  f.file_length = 200L << 20;
  std::vector<TScanRangeParams> params = {MakeHdfsSplit(f, 0, 64L << 20, 0),
                                          MakeHdfsSplit(f, 64L << 20, 64L << 20, 0),
                                          MakeHdfsSplit(f, 128L << 20, 1L << 20, -1)};
  TScanRangeParams hbase;
  params.push_back(hbase);
  HdfsScanNode::PerVolumeStats stats;
  HdfsScanNode::UpdateHdfsSplitStats(params, &stats);
  std::stringstream ss;
  HdfsScanNode::PrintHdfsSplitStats(stats, &ss);
  std::string a = "0:2/" + PrettyPrinter::Print(128L << 20, TCounterType::BYTES) + " ";
  std::string b = "-1:1/" + PrettyPrinter::Print(1L << 20, TCounterType::BYTES) + " ";
  EXPECT_EQ("0:2/128.00 MB ", a);
  EXPECT_TRUE(ss.str() == a + b || ss.str() == b + a) << ss.str();
}

}  // namespace
}  // namespace orvex
