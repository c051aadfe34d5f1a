// Copyright (c) the Orvex developers.
//
// The HDFS table sink: routing rows to partitions, the staged files and
// their final paths, the insert status per partition, file switches asked
// for by the writer, failures of the file system and of the plan, and keys
// and partition names of colliding and hostile values.

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exec/hdfs-table-sink-test-util.h"
#include "exec/hdfs-table-writer.h"
#include "exprs/expr.h"
#include "platform/hdfs/hdfs-fault.h"
#include "runtime/descriptors.h"
#include "runtime/raw-value.h"
#include "runtime/tuple-row.h"
#include "util/metrics.h"
#include "util/url-coding.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;

// A writer that records what the sink asks of it and writes each row as
// one line of its first value into the file, so that the byte counts are
// real. It can ask for a new file every 'rows_per_file' rows and fail in
// chosen steps.
struct WriterScript {
  // Zero switches the limit off: AppendRowBatch tests it only when it is positive, so the sink
  // then never hears of a full file.
  int rows_per_file = 0;
  // The event is recorded before the failure is returned, so a test still sees which file the
  // attempt was for.
  bool fail_init_new_file = false;
  // Fails the AppendRowBatch call of this number (from 1).
  int fail_append_call = 0;
  // What the writers of one sink did, in order.
  std::vector<std::string> events;
  // One entry per AppendRowBatch call, a call that resumes a batch after a file switch included.
  // The numbers are row indexes within the batch; an empty entry stands for the whole batch.
  std::vector<std::vector<int32_t>> append_calls;
};

// Writers of one sink share a single WriterScript, so the events of several partitions appear in
// the order in which the sink made its calls. Call and row counters belong to the writer and are
// therefore per partition. The script is borrowed and must outlive the sink, since Close writes to
// it too.
class RecordingWriter : public HdfsTableWriter {
 public:
  RecordingWriter(WriterScript* script, HdfsTableSink* parent, RuntimeState* state,
                  OutputPartition* output, const HdfsPartitionDescriptor* partition,
                  const HdfsTableDescriptor* table, const std::vector<Expr*>& exprs)
    : HdfsTableWriter(parent, state, output, partition, table, exprs), script_(script) {}

  // The partition name ends in a slash, as in "p0=1/", and is empty for a table without partition
  // columns, which leaves the event "Init " with its trailing space.
  Status Init() override {
    script_->events.push_back("Init " + output_->partition_name);
    return Status::OK;
  }
  // Restarts the row count of the file but leaves next_row_ alone: after a switch in the middle of
  // a batch, the next AppendRowBatch has to go on with the first row that did not fit.
  Status InitNewFile() override {
    script_->events.push_back("InitNewFile " + output_->current_file_name);
    rows_in_file_ = 0;
    if (script_->fail_init_new_file) return Status("InitNewFile failed");
    return Status::OK;
  }
  // Writes rows until the batch is used up or the file is full. A full file returns OK with
  // *new_file set and the position kept in next_row_, so the sink has to start a new file and call
  // again with the same batch and the same row list.
  Status AppendRowBatch(RowBatch* batch, const std::vector<int32_t>& rows,
                        bool* new_file) override {
    script_->append_calls.push_back(rows);
    // The count is raised before the comparison, so the first call has number 1 and a script value
    // of 0 never matches. Each writer counts its own calls: with a value of 1, whichever partition
    // is written first fails.
    if (++calls_ == script_->fail_append_call) return Status("AppendRowBatch failed");
    // An empty row list means every row of the batch, not none; the same convention decides below
    // how a position becomes a row.
    int32_t limit = rows.empty() ? batch->num_rows() : static_cast<int32_t>(rows.size());
    *new_file = false;
    // The loop has no starting value because next_row_ may hold the position at which the previous
    // call stopped for a new file.
    for (; next_row_ < limit; ++next_row_) {
      // The test stands before the write, so a new file is asked for only when there is a row to
      // put into it. With 2 rows per file and 5 rows, the calls stop at positions 2 and 4 and the
      // third writes the last row; 4 rows would give two files and no empty third one.
      if (script_->rows_per_file > 0 && rows_in_file_ == script_->rows_per_file) {
        *new_file = true;
        return Status::OK;
      }
      // next_row_ is a position in the row list, not in the batch: with the list {1, 4, 7},
      // position 2 is batch row 7.
      TupleRow* row = batch->GetRow(rows.empty() ? next_row_ : rows[next_row_]);
      std::string text;
      output_exprs_[0]->PrintValue(output_exprs_[0]->GetValue(row), &text);
      text += "\n";
      // Each row goes out with a Write of its own. When one fails, the method returns at once, and
      // neither the row counts nor next_row_ include that row.
      RETURN_IF_ERROR(Write(text.data(), text.size()));
      ++output_->num_rows;
      ++rows_in_file_;
    }
    // Reached only when the whole batch has been written. Without this the next batch would start
    // at the old position and lose its first rows.
    next_row_ = 0;
    return Status::OK;
  }
  // Nothing is flushed here, because every row has already been passed to Write; the event alone
  // lets tests tell a finalized file from one that was merely closed.
  Status Finalize() override {
    script_->events.push_back("Finalize " + output_->current_file_name);
    return Status::OK;
  }
  // Names the partition, not the file: a writer that went through several files is still closed as
  // one writer.
  void Close() override { script_->events.push_back("Close " + output_->partition_name); }
  int64_t default_block_size() const override { return 0; }

 private:
  WriterScript* script_;
  int calls_ = 0;
  // Not zero between calls only when the last call stopped early, for a new file or a failed
  // write.
  int32_t next_row_ = 0;
  int rows_in_file_ = 0;
};

// Replaces nothing but the writers. Routing, file names, staging and statuses are still those of
// HdfsTableSink, so tests that use this sink exercise the real code around a predictable writer.
class RecordingSink : public HdfsTableSink {
 public:
  RecordingSink(WriterScript* script, const RowDescriptor& row_desc,
                const std::vector<TExpr>& exprs, const TDataSink& tsink)
    : HdfsTableSink(row_desc, exprs, tsink), script_(script) {}

 protected:
  Status CreateWriter(RuntimeState* state, const HdfsPartitionDescriptor* partition,
                      OutputPartition* output, std::unique_ptr<HdfsTableWriter>* writer) override {
    // Only TEXT partitions get the recording writer; other formats keep the base's choice of
    // writer and its errors.
    if (partition->file_format() != THdfsFileFormat::TEXT) {
      return HdfsTableSink::CreateWriter(state, partition, output, writer);
    }
    // The writer takes the sink's own table descriptor and output expressions, and *writer becomes
    // its owner.
    writer->reset(new RecordingWriter(script_, this, state, output, partition, table_desc(),
                                      output_exprs()));
    return Status::OK;
  }

 private:
  WriterScript* script_;
};


// A bad CSV text aborts the program through CHECK, since a helper that returns a value cannot use
// ASSERT. SinkRun keeps a pointer to the table it is given, so the result has to be stored in a
// variable declared before the run.
TestTable MakeRows(const std::vector<TestColumn>& columns, const std::string& csv) {
  TestTable table("src", columns);
  Status status = table.AddCsv(csv);
  CHECK(status.ok()) << status.GetErrorMsg();
  return table;
}

// An id of -1 marks the default partition, the one whose settings apply to rows that match no
// listed partition.
HdfsPartitionSpec Partition(int64_t id, const std::vector<TExpr>& values,
                            const std::string& location = "") {
  return SinkPartition(id, values, location);
}

TExpr Int(int64_t v) { return ExprBuilder::IntLiteral(TYPE_INT, v); }
TExpr Str(const std::string& v) { return ExprBuilder::StringLiteral(v); }

class HdfsTableSinkTest : public testing::Test {
 protected:
  void SetUp() override {
    // Has to come first: HdfsRoot creates the metrics, and OpenFiles reads the gauge through a
    // pointer that is not set until then.
    SinkTestEnv::HdfsRoot();
    // The gauge belongs to the whole process, so a count left by an earlier test is reported here
    // and not blamed on this one.
    ASSERT_EQ(0, SinkTestEnv::OpenFiles());
  }
  void TearDown() override {
    // Faults are process-wide as well. A failed ASSERT leaves a test body before its own cleanup,
    // so they are cleared here to keep them from reaching the next test.
    orvexHdfsClearFaults();
    orvexHdfsClearWriteStats();
    // By now the locals of the test body are gone, and the SinkRun destructor has closed its sink.
    // A count above zero therefore means that Close itself left a file open.
    EXPECT_EQ(0, SinkTestEnv::OpenFiles()) << "a file of the sink was left open";
  }
};

// What one partition of a run must look like; partitions are listed in the
// order the sink makes them.
struct ExpectedPartition {
  // Ends in a slash, as in "p0=1/p1=x/"; empty for a table without partition columns.
  std::string name;
  // The id of the table's matching partition, or -1 when the INSERT would create a new one.
  int64_t id;
  // The whole file, one line per row. CheckStaged derives the expected row and byte counts from
  // it, so they are not listed separately.
  std::string contents;
  std::string location = "";
};

// Checks the runtime state's two maps and the staged files of 'run'
// against 'expected' exactly.
void CheckStaged(SinkRun* run, const std::vector<ExpectedPartition>& expected) {
  FileMoveMap files;
  PartitionStatusMap statuses;
  // The position in the list matters: PathsOf predicts the random parts of the names from the two
  // draws of the k-th partition made, so a wrong order gives wrong paths even if the contents are
  // right.
  for (size_t k = 0; k < expected.size(); ++k) {
    const ExpectedPartition& e = expected[k];
    SinkRun::Paths paths = run->PathsOf(static_cast<int>(k), e.name, e.location);
    // A path mapped to the empty string is to be deleted once the files have been moved; the
    // temporary directory is listed that way beside its file.
    files[paths.tmp_dir] = "";
    files[paths.tmp_file] = paths.final_file;
    // The staging directory's own "/" and the temporary directory's.
    EXPECT_NE(std::string::npos, paths.tmp_dir.find("//.")) << paths.tmp_dir;
    // Reads the temporary path, so the check has to run before MoveStagedFiles has moved anything
    // away.
    EXPECT_EQ(e.contents, SinkTestEnv::ReadFile(paths.tmp_file)) << paths.tmp_file;
    TInsertPartitionStatus& s = statuses[e.name];
    s.__set_id(e.id);
    // Contents of "1\n3\n" give 2 appended rows and 4 bytes written.
    int64_t rows = std::count(e.contents.begin(), e.contents.end(), '\n');
    s.__set_num_appended_rows(rows);
    TInsertStats stats;
    stats.__set_bytes_written(static_cast<int64_t>(e.contents.size()));
    s.__set_stats(stats);
  }
  // Compares whole maps, so a file or directory that nobody expected fails the check just as a
  // missing one does.
  EXPECT_EQ(files, *run->state()->hdfs_files_to_move());
  // With equal sizes and every expected name found below, the two maps have the same keys. A
  // failing ASSERT leaves only this helper; the calling test goes on.
  ASSERT_EQ(statuses.size(), run->state()->per_partition_status()->size());
  for (const auto& entry : statuses) {
    SCOPED_TRACE(entry.first);
    auto it = run->state()->per_partition_status()->find(entry.first);
    ASSERT_NE(run->state()->per_partition_status()->end(), it);
    EXPECT_EQ(entry.second.id, it->second.id);
    EXPECT_EQ(entry.second.num_appended_rows, it->second.num_appended_rows);
    EXPECT_EQ(entry.second.stats.bytes_written, it->second.stats.bytes_written);
    EXPECT_FALSE(it->second.stats.__isset.parquet_stats);
  }
}

TEST_F(HdfsTableSinkTest, StagedFilesAndStatusPerPartition) {
  const std::vector<TestColumn> int_string = {{"c0", TYPE_INT}, {"k", TYPE_STRING}};
  const std::vector<TestColumn> int_int = {{"c0", TYPE_INT}, {"k", TYPE_INT}};
  struct Case {
    std::string name;
    std::vector<TestColumn> columns;
    std::string csv;
    int num_partition_cols;
    std::vector<HdfsPartitionSpec> partitions;
    // Over the source's columns: c0 is column 0, k column 1.
    std::function<std::vector<TExpr>(SinkRun&)> keys;
    std::vector<ExpectedPartition> expected;
  };
  auto none = [](SinkRun&) { return std::vector<TExpr>(); };
  // Partitions 10 and 11 share the value "x" in the second key, so only the first, static key
  // tells them apart. With the static value 1, "x" finds partition 10 and "y" finds none; with the
  // static value 9 neither does, and both get id -1.
  const std::vector<HdfsPartitionSpec> two_keys = {
      Partition(-1, {}), Partition(10, {Int(1), Str("x")}), Partition(11, {Int(2), Str("x")})};
  // Expected partitions stand in the order in which their first rows arrive. In the location case,
  // batches of two rows hold (1,5),(2,6) and then (3,5): "p0=5/" is made in the first batch and
  // must be found again in the second, giving "1\n3\n" in one file.
  const std::vector<Case> cases = {
      {"unpartitioned: the default partition", int_string, "1,a\n2,b\n", 0,
       {Partition(-1, {})}, none, {{"", -1, "1\n2\n"}}},
      {"unpartitioned: the table's partition without keys", int_string, "1,a\n", 0,
       {Partition(-1, {}), Partition(5, {})}, none, {{"", 5, "1\n"}}},
      {"all static, an existing partition", int_string, "1,a\n2,b\n", 1,
       {Partition(-1, {}), Partition(7, {Int(1)}), Partition(8, {Int(2)})},
       [](SinkRun&) { return std::vector<TExpr>{Int(1)}; }, {{"p0=1/", 7, "1\n2\n"}}},
      {"all static, a missing partition", int_string, "1,a\n", 1,
       {Partition(-1, {}), Partition(7, {Int(1)})},
       [](SinkRun&) { return std::vector<TExpr>{Int(3)}; }, {{"p0=3/", -1, "1\n"}}},
      {"one static and one dynamic key", int_string, "1,x\n2,y\n3,x\n", 2, two_keys,
       [](SinkRun& r) { return std::vector<TExpr>{Int(1), r.Col(1)}; },
       {{"p0=1/p1=x/", 10, "1\n3\n"}, {"p0=1/p1=y/", -1, "2\n"}}},
      {"static values matching no partition", int_string, "1,x\n2,y\n", 2, two_keys,
       [](SinkRun& r) { return std::vector<TExpr>{Int(9), r.Col(1)}; },
       {{"p0=9/p1=x/", -1, "1\n"}, {"p0=9/p1=y/", -1, "2\n"}}},
      {"a partition with a location", int_int, "1,5\n2,6\n3,5\n", 1,
       {Partition(-1, {}), Partition(12, {Int(5)}, "/elsewhere/p5")},
       [](SinkRun& r) { return std::vector<TExpr>{r.Col(1)}; },
       {{"p0=5/", 12, "1\n3\n", "/elsewhere/p5"}, {"p0=6/", -1, "2\n"}}},
      {"NULL and the empty string share a partition", int_string, "1,\\N\n2,\"\"\n3,z\n", 1,
       {Partition(-1, {})}, [](SinkRun& r) { return std::vector<TExpr>{r.Col(1)}; },
       {{"p0=__HIVE_DEFAULT_PARTITION__/", -1, "1\n2\n"}, {"p0=z/", -1, "3\n"}}},
      {"a slash in a value", int_string, "1,a/b\n", 1, {Partition(-1, {})},
       [](SinkRun& r) { return std::vector<TExpr>{r.Col(1)}; }, {{"p0=a%2Fb/", -1, "1\n"}}},
      {"no rows, all static: one empty file", int_string, "", 1, {Partition(-1, {})},
       [](SinkRun&) { return std::vector<TExpr>{Int(4)}; }, {{"p0=4/", -1, ""}}},
      {"no rows, dynamic keys: nothing", int_string, "", 1, {Partition(-1, {})},
       [](SinkRun& r) { return std::vector<TExpr>{r.Col(1)}; }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestTable rows = MakeRows(c.columns, c.csv);
    // The table has one data column, so only c0 reaches the files; the source's second column is
    // read by the key expressions alone.
    TableSpec spec = TableSpec::Make(1, c.num_partition_cols);
    spec.partitions = c.partitions;
    // Two rows per batch: partitions live across batches.
    SinkRun run(spec, &rows, 2);
    // The key expressions refer to this run's own tuple, so they can be built only after the run
    // exists. They must be set before Prepare, which copies them into the sink's description.
    run.set_partition_key_exprs(c.keys(run));
    Status status = run.PrepareAndRun();
    ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
    // Checked before Close, because closing would hide a file that the final batch had left open.
    EXPECT_EQ(0, SinkTestEnv::OpenFiles()) << "eos closes every file";
    CheckStaged(&run, c.expected);
    run.Close();
    EXPECT_EQ(0, SinkTestEnv::OpenFiles());
  }
}

TEST_F(HdfsTableSinkTest, PlanAndTableFailuresAreErrors) {
  const std::vector<TestColumn> columns = {{"c0", TYPE_INT}, {"k", TYPE_INT}};
  struct Case {
    std::string name;
    int num_partition_cols;
    std::vector<HdfsPartitionSpec> partitions;
    // Called between construction of the run and its Prepare, while the table id and the
    // expressions can still be changed.
    std::function<void(SinkRun&)> adjust;
    // Which step fails: Prepare, or Open and Send.
    bool at_prepare;
    // The message, or its beginning when it ends in the sink's debug text.
    std::string message;
    bool prefix_only = false;
  };
  auto dynamic_key = [](SinkRun& r) { r.set_partition_key_exprs({r.Col(1)}); };
  // Takes an int so that a value without an enumerator, such as 99, can be passed in. The default
  // partition is the only one, so its format is the one the sink uses.
  auto with_format = [](int format) {
    HdfsPartitionSpec p = SinkPartition(-1, {});
    p.file_format = static_cast<THdfsFileFormat::type>(format);
    return std::vector<HdfsPartitionSpec>{p};
  };
  // Each entry also fixes when its error appears. A wrong table id or number of expressions fails
  // in Prepare, while the partitions' formats, block size and key values are judged only in Open
  // or Send.
  const std::vector<Case> cases = {
      {"an unknown table id", 0, {Partition(-1, {})}, [](SinkRun& r) { r.set_table_id(42); },
       true, "Failed to get table descriptor for table id: 42"},
      {"RC_FILE", 0, with_format(THdfsFileFormat::RC_FILE), [](SinkRun&) {}, false,
       "Cannot write to table with format RC_FILE. Orvex only supports writing to TEXT and "
       "PARQUET tables."},
      {"an unnamed format", 0, with_format(99), [](SinkRun&) {}, false,
       "Cannot write to table. Orvex only supports writing to TEXT and PARQUET tables. "
       "(Unknown file format: 99)"},
      {"PARQUET in blocks smaller than a Parquet file", 0,
       [&] {
         std::vector<HdfsPartitionSpec> p = with_format(THdfsFileFormat::PARQUET);
         // 1 << 20 is 1048576, the size that the expected message repeats.
         p[0].block_size = 1 << 20;
         return p;
       }(),
       [](SinkRun&) {}, false, "Hdfs file size (1048576) is too small."},
      {"too few output expressions", 0, {Partition(-1, {})},
       [](SinkRun& r) { r.set_output_exprs({}); }, true,
       "The INSERT has 0 output expressions for a table of 1 non-partition columns: "
       "HdfsTableSink(overwrite=false table_desc=HdfsTable(",
       true},
      {"fewer partition key expressions than partition columns", 1, {Partition(-1, {})},
       [](SinkRun&) {}, true,
       "The INSERT has 0 partition key expressions for a table of 1 partition columns: "
       "HdfsTableSink(",
       true},
      {"more partition key expressions than columns", 0, {Partition(-1, {})},
       [](SinkRun& r) { r.set_partition_key_exprs({r.Col(1), r.Col(1), r.Col(1)}); }, true,
       "The INSERT has 3 partition key expressions but the table only 1 column names: "
       "HdfsTableSink(",
       true},
      {"a partition with too few key values", 1, {Partition(-1, {}), Partition(7, {})},
       dynamic_key, false,
       "Partition 7 has 0 partition key values for 1 partition key expressions: HdfsTableSink(",
       true},
      {"two partitions of one key", 1,
       {Partition(-1, {}), Partition(7, {Int(1)}), Partition(8, {Int(1)})}, dynamic_key, false,
       "Partitions with duplicate 'static' keys found during INSERT: HdfsTableSink(", true},
      {"no default partition", 1, {Partition(7, {Int(1)})}, dynamic_key, false,
       "No default partition found for HdfsTextTableSink"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The key column holds 1, the value of the listed partitions that have a key, so one row is
    // enough to reach the lookup.
    TestTable rows = MakeRows(columns, "1,1\n");
    TableSpec spec = TableSpec::Make(1, c.num_partition_cols);
    spec.partitions = c.partitions;
    SinkRun run(spec, &rows);
    c.adjust(run);
    Status status = run.Prepare();
    // Catches both directions: an error expected from Prepare that comes later, and one expected
    // later that Prepare already reports.
    EXPECT_EQ(c.at_prepare, !status.ok()) << status.GetErrorMsg();
    // Run is skipped after a failed Prepare, so status still holds the error that is checked
    // below.
    if (status.ok()) status = run.Run();
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(StatusCode::INTERNAL_ERROR, status.code());
    std::string message = status.GetErrorMsg();
    // The rest of the message is the sink's debug text, which is not compared; cutting to the
    // expected length compares just the beginning.
    if (c.prefix_only) message = message.substr(0, c.message.size());
    EXPECT_EQ(c.message, message);
    // Close after the failure, then again: harmless.
    run.sink()->Close(run.state());
    // The run's destructor closes the sink once more, so the sink has to bear any number of calls.
    run.sink()->Close(run.state());
    EXPECT_EQ(0, SinkTestEnv::OpenFiles());
    // These errors all strike before a file has been recorded, so there is nothing to move or
    // delete.
    EXPECT_TRUE(run.state()->hdfs_files_to_move()->empty());
  }
}

// Rows whose second column is the partition key, for the recording writer.
SinkRun::SinkFactory Recording(WriterScript* script) {
  // Captures only the pointer. Tests declare the script before the SinkRun, so that it is still
  // alive when the run's destructor closes the sink and the writers add their last events. SinkRun
  // takes ownership of the sink returned.
  return [script](const RowDescriptor& row_desc, const std::vector<TExpr>& exprs,
                  const TDataSink& tsink) -> DataSink* {
    return new RecordingSink(script, row_desc, exprs, tsink);
  };
}

TEST_F(HdfsTableSinkTest, ThreePartitionsOfOneBatchGetOneCallEach) {
  // The key is the row number modulo 3, so consecutive rows always go to different partitions, and
  // a sink that wrote row by row would make nine calls.
  TestTable rows = MakeRows({{"c0", TYPE_INT}, {"k", TYPE_INT}},
                            "0,0\n1,1\n2,2\n3,0\n4,1\n5,2\n6,0\n7,1\n8,2\n");
  WriterScript script;
  SinkRun run(TableSpec::Make(1, 1), &rows);
  run.set_sink_factory(Recording(&script));
  run.set_partition_key_exprs({run.Col(1)});
  ASSERT_TRUE(run.PrepareAndRun().ok());
  // One list per partition, in the order the partitions were made. The values in c0 equal the row
  // indexes, which is why the files checked next hold the same numbers.
  EXPECT_EQ((std::vector<std::vector<int32_t>>{{0, 3, 6}, {1, 4, 7}, {2, 5, 8}}),
            script.append_calls);
  CheckStaged(&run, {{"p0=0/", -1, "0\n3\n6\n"}, {"p0=1/", -1, "1\n4\n7\n"},
                     {"p0=2/", -1, "2\n5\n8\n"}});
  // Each partition is initialized and given its file before the next one is made, and finalization
  // follows in the same order. Appends are not events; they are in append_calls.
  std::vector<std::string> expected_events;
  for (int k = 0; k < 3; ++k) {
    std::string name = "p0=" + std::to_string(k) + "/";
    expected_events.push_back("Init " + name);
    expected_events.push_back("InitNewFile " + run.PathsOf(k, name, "").tmp_file);
  }
  for (int k = 0; k < 3; ++k) {
    std::string name = "p0=" + std::to_string(k) + "/";
    expected_events.push_back("Finalize " + run.PathsOf(k, name, "").tmp_file);
  }
  // Compared before Close, which adds the writers' "Close" events behind these.
  EXPECT_EQ(expected_events, script.events);
  run.Close();
  EXPECT_EQ("Close p0=2/", script.events.back());
}

TEST_F(HdfsTableSinkTest, NewFilesAskedForByTheWriterCountEachByteOnce) {
  TestTable rows = MakeRows({{"c0", TYPE_INT}}, "10\n11\n12\n13\n14\n");
  WriterScript script;
  // Five rows at two per file make three files: 2 + 2 + 1.
  script.rows_per_file = 2;
  SinkRun run(TableSpec::Make(1, 0), &rows);
  run.set_sink_factory(Recording(&script));
  ASSERT_TRUE(run.PrepareAndRun().ok());
  FileMoveMap expected;
  const std::vector<std::string> contents = {"10\n11\n", "12\n13\n", "14\n"};
  // Only the number at the end of the name changes between the files. The temporary directory is
  // the same each time, so the expected map has four entries: one directory and three files.
  for (int n = 0; n < 3; ++n) {
    SinkRun::Paths paths = run.PathsOf(0, "", "", n);
    expected[paths.tmp_dir] = "";
    expected[paths.tmp_file] = paths.final_file;
    EXPECT_EQ(contents[n], SinkTestEnv::ReadFile(paths.tmp_file));
  }
  EXPECT_EQ(expected, *run.state()->hdfs_files_to_move());
  const TInsertPartitionStatus& status = run.state()->per_partition_status()->at("");
  EXPECT_EQ(5, status.num_appended_rows);
  // Five rows of two digits and a newline are 15 bytes. Adding a running total at each file switch
  // would count the earlier files again and give more.
  EXPECT_EQ(15, status.stats.bytes_written);
  EXPECT_EQ(15, run.sink()->profile()->GetCounter("BytesWritten")->value());
  // rfind from position 0 is a prefix test. Every file is finalized once, the two that were full
  // as well as the last.
  EXPECT_EQ(3, std::count_if(script.events.begin(), script.events.end(), [](const std::string& e) {
              return e.rfind("Finalize ", 0) == 0;
            }));
}

TEST_F(HdfsTableSinkTest, CloseAfterAnErrorClosesFilesWithoutFinalizing) {
  TestTable rows = MakeRows({{"c0", TYPE_INT}, {"k", TYPE_INT}}, "0,0\n1,1\n2,2\n");
  WriterScript script;
  // Three partitions each make a first call, but the error ends the batch at the first of them, so
  // the other two have open files and no rows.
  script.fail_append_call = 1;
  SinkRun run(TableSpec::Make(1, 1), &rows);
  run.set_sink_factory(Recording(&script));
  run.set_partition_key_exprs({run.Col(1)});
  Status status = run.PrepareAndRun();
  EXPECT_EQ("AppendRowBatch failed", status.GetErrorMsg());
  // Every partition of the batch was made before the first write.
  EXPECT_EQ(3, SinkTestEnv::OpenFiles());
  run.sink()->Close(run.state());
  EXPECT_EQ(0, SinkTestEnv::OpenFiles());
  // Taken after the first Close, so that any event added by the second one shows up as a larger
  // count.
  size_t events = script.events.size();
  // A failed INSERT may leave incomplete files, so closing must not finalize them.
  for (const std::string& e : script.events) EXPECT_EQ(std::string::npos, e.find("Finalize"));
  EXPECT_EQ("Close p0=2/", script.events.back());
  run.sink()->Close(run.state());
  EXPECT_EQ(events, script.events.size()) << "a second Close does nothing";
}

TEST_F(HdfsTableSinkTest, FailedInitNewFileClosesAndDeletesTheFile) {
  TestTable rows = MakeRows({{"c0", TYPE_INT}}, "1\n");
  WriterScript script;
  script.fail_init_new_file = true;
  SinkRun run(TableSpec::Make(1, 0), &rows);
  run.set_sink_factory(Recording(&script));
  Status status = run.PrepareAndRun();
  EXPECT_EQ("InitNewFile failed", status.GetErrorMsg());
  // No Close has been called by the test yet: the sink itself must close the file when InitNewFile
  // fails.
  EXPECT_EQ(0, SinkTestEnv::OpenFiles());
  SinkRun::Paths paths = run.PathsOf(0, "", "");
  EXPECT_FALSE(SinkTestEnv::Exists(paths.tmp_file));
  // Asks about the file alone; the entry of the temporary directory is not part of this check.
  EXPECT_EQ(0, run.state()->hdfs_files_to_move()->count(paths.tmp_file));
  EXPECT_TRUE(run.state()->per_partition_status()->empty());
  // The final "Close " is also the sink's own doing, and there is no Finalize between it and the
  // failure.
  EXPECT_EQ((std::vector<std::string>{"Init ", "InitNewFile " + paths.tmp_file, "Close "}),
            script.events);
}

TEST_F(HdfsTableSinkTest, FileSystemFailures) {
  struct Case {
    std::string name;
    std::function<void(SinkRun&)> inject;
    std::function<std::string(SinkRun&)> message;
  };
  // The rows make 9 bytes of text, written at the end.
  auto tmp_file = [](SinkRun& r) { return r.PathsOf(0, "", "").tmp_file; };
  // Each run has a base directory of its own, so the pattern does not touch the files of the other
  // cases.
  auto staging_pattern = [](SinkRun& r) { return r.spec().base_dir + "/.orvex_insert_staging/*"; };
  // The faults receive a pointer into this string, so it has to outlive the lambda that fills it.
  // Each case assigns it anew only after the faults of the case before have been cleared.
  static std::string pattern;
  // An ASSERT inside a lambda leaves only the lambda, so a fault that could not be added is
  // reported here while the test itself goes on.
  auto add = [](orvexHdfsFault fault) { ASSERT_EQ(0, orvexHdfsAddFault(&fault)); };
  const std::vector<Case> cases = {
      {"a close that fails at finalization fails the INSERT",
       [&](SinkRun& r) {
         pattern = staging_pattern(r);
         add({ORVEX_HDFS_FAULT_CLOSE, pattern.c_str(), EIO, 0, 0, 0, 0, 0});
       },
       [&](SinkRun& r) {
         return "Failed to close HDFS file: " + tmp_file(r) + "\nError(5): Input/output error";
       }},
      {"a short write is an error",
       [&](SinkRun& r) {
         pattern = staging_pattern(r);
         // No error number but a count of 5: the write takes 5 of the 9 bytes and reports no
         // error, so the sink has to notice the difference itself.
         add({ORVEX_HDFS_FAULT_WRITE, pattern.c_str(), 0, 0, 0, 0, 0, 5});
       },
       [&](SinkRun& r) {
         return "Failed to write row (length: 9) to Hdfs file: " + tmp_file(r) +
                ": only 5 bytes were written";
       }},
      {"a failed write",
       [&](SinkRun& r) {
         pattern = staging_pattern(r);
         add({ORVEX_HDFS_FAULT_WRITE, pattern.c_str(), ENOSPC, 0, 0, 0, 0, 0});
       },
       [&](SinkRun& r) {
         return "Failed to write row (length: 9) to Hdfs file: " + tmp_file(r) +
                " \nError(28): No space left on device";
       }},
      {"a failed open",
       [&](SinkRun& r) {
         pattern = staging_pattern(r);
         add({ORVEX_HDFS_FAULT_OPEN, pattern.c_str(), EACCES, 0, 0, 0, 0, 0});
       },
       [&](SinkRun& r) {
         return "Failed to open HDFS file for writing: " + tmp_file(r) +
                "\nError(13): Permission denied";
       }},
      {"a temporary file that exists already",
       [&](SinkRun& r) {
         // Occupies the very path the sink will draw later. Asking for it this early works because
         // Draws sets the generator back to the seed afterwards, so the sink still gets the same
         // numbers.
         hdfsFile f = hdfsOpenFile(SinkTestEnv::Fs(), tmp_file(r).c_str(), O_WRONLY, 0, 0, 0);
         ASSERT_NE(nullptr, f);
         // Closed at once, so that the existing file, not an open handle, is what the sink runs
         // into.
         ASSERT_EQ(0, hdfsCloseFile(SinkTestEnv::Fs(), f));
       },
       [&](SinkRun& r) { return "Temporary HDFS file already exists: " + tmp_file(r) + "\n"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The lines are 2, 3 and 4 bytes long with their newlines, which makes the length of 9 in the
    // write messages.
    TestTable rows = MakeRows({{"c0", TYPE_INT}}, "1\n22\n333\n");
    SinkRun run(TableSpec::Make(1, 0), &rows);
    // Prepare and Run are separate here because the fault must be set in between: the paths need
    // the prepared state's ids, and the file is opened only during Run.
    ASSERT_TRUE(run.Prepare().ok());
    c.inject(run);
    Status status = run.Run();
    ASSERT_FALSE(status.ok());
    std::string expected = c.message(run);
    std::string message = status.GetErrorMsg();
    // The existing-file case ends with whatever errno held.
    EXPECT_EQ(expected, message.substr(0, expected.size()));
    run.Close();
    EXPECT_EQ(0, SinkTestEnv::OpenFiles());
    // Comes after Close on purpose: the sink has to release its files even while the fault is
    // still active.
    orvexHdfsClearFaults();
  }
}

// The partition name of one value as the sink forms it: what a test must
// find in the path of the value's rows.
std::string NameStep(const std::string& column, const std::optional<std::string>& value,
                     const std::string& null_name) {
  // NULL and the empty string have the same directory name, so a path cannot tell them apart.
  if (!value.has_value() || value->empty()) return column + "=" + null_name + "/";
  std::string encoded;
  UrlEncode(*value, &encoded, true);
  std::string step = column + "=";
  // Room for the percent sign, two hexadecimal digits and the terminating zero.
  char hex[4];
  // Goes over the encoded text, so a "%2F" made from a slash is copied unchanged, while a control
  // byte still there is escaped now: a newline becomes "%0A".
  for (char c : encoded) {
    // char may be signed; without the cast, bytes from 0x80 up would be negative, count as less
    // than 0x20 and be escaped by mistake.
    uint8_t b = static_cast<uint8_t>(c);
    if (b < 0x20 || b == 0x7F) {
      snprintf(hex, sizeof(hex), "%%%02X", b);
      step += hex;
    } else {
      step += c;
    }
  }
  return step + "/";
}

// Which partition each row id of a run landed in, read from the staged
// files (the row id is the one data column), and the status entries.
std::map<int64_t, std::string> RowsByPartition(SinkRun* run) {
  std::map<int64_t, std::string> result;
  for (const auto& entry : *run->state()->hdfs_files_to_move()) {
    // Entries with an empty target are directories to delete and hold no rows.
    if (entry.second.empty()) continue;
    // The temporary file's name is <dir><partition name><instance>_<r>_data.0.
    const std::string& tmp = entry.first;
    // The 5 is the length of "_dir/". The first match is the right one, as the partition name,
    // which could contain the same letters, comes after it.
    size_t dir_end = tmp.find("_dir/") + 5;
    // The instance id also occurs in the temporary directory's name, but there a dot precedes it,
    // so searching with the slash finds only the start of the file name.
    size_t data = tmp.rfind("/" + run->instance_id() + "_");
    // The slash before the file name is kept, so the result has the same form as the keys of the
    // status map.
    std::string name = tmp.substr(dir_end, data + 1 - dir_end);
    std::stringstream lines(SinkTestEnv::ReadFile(tmp));
    for (std::string line; std::getline(lines, line);) {
      int64_t id = std::stoll(line);
      // Looks before storing: a row written into two partitions would otherwise just overwrite its
      // first place and go unnoticed.
      EXPECT_EQ(0, result.count(id)) << "row " << id << " written twice";
      result[id] = name;
    }
  }
  return result;
}

TEST_F(HdfsTableSinkTest, EveryRowLandsInThePartitionItsValuesName) {
  // STRING parts from "a", "/", "" and NULL, so that the separator of a
  // naive key ("a/" + "b" against "a" + "/b") really comes up; an INT; a
  // DOUBLE among values that differ beyond 16 digits (one name, two keys);
  // a STRING equal to the NULL partition's name (one name, two keys).
  const std::vector<std::optional<std::string>> pieces = {"a", "/", "", std::nullopt};
  // The first two are neighbouring doubles. Printed with 17 digits they differ, but as partition
  // names both read 0.1.
  const double close_doubles[] = {0.1, std::nextafter(0.1, 1.0), 2.5};
  // A fixed seed gives the same rows on every run, so a failing row number can be looked up again.
  std::mt19937 rng(64);
  TestTable rows("src", {{"id", TYPE_INT},
                         {"s1", TYPE_STRING},
                         {"s2", TYPE_STRING},
                         {"i", TYPE_INT},
                         {"d", TYPE_DOUBLE}});
  const int num_rows = 600;
  auto piece_string = [&]() -> std::optional<std::string> {
    // Zero to three pieces are joined. Starting from NULL, the result stays NULL if no piece or
    // only NULL pieces are drawn, while a single "" already makes it an empty string. Joined
    // values such as "a/" and "a" against "a" and "/a" give the same text when put together, yet
    // must name different partitions.
    int n = rng() % 4;
    std::optional<std::string> out;
    for (int k = 0; k < n; ++k) {
      const auto& p = pieces[rng() % pieces.size()];
      if (!p.has_value()) continue;
      out = out.value_or("") + *p;
    }
    if (n == 1 && rng() % 3 == 0) return std::nullopt;
    // About one value in forty is the literal name of the NULL partition; it shares that directory
    // though its key is not NULL.
    if (rng() % 40 == 0) return std::string("__HIVE_DEFAULT_PARTITION__");
    return out;
  };
  for (int id = 0; id < num_rows; ++id) {
    TestTable::Row row;
    row.push_back(std::to_string(id));
    row.push_back(piece_string());
    row.push_back(piece_string());
    row.push_back(rng() % 5 == 0 ? std::optional<std::string>() : std::to_string(rng() % 3));
    char text[64];
    // 17 significant digits bring a double back exactly, so the neighbouring values remain two
    // keys after passing through text.
    snprintf(text, sizeof(text), "%.17g", close_doubles[rng() % 3]);
    row.push_back(std::string(text));
    rows.AddRow(row);
  }
  TableSpec spec = TableSpec::Make(1, 4);
  // 600 rows in batches of 128 make five batches, so partitions made early must be found again in
  // later ones.
  SinkRun run(spec, &rows, 128);
  run.set_partition_key_exprs({run.Col(1), run.Col(2), run.Col(3), run.Col(4)});
  Status status = run.PrepareAndRun();
  ASSERT_TRUE(status.ok()) << status.GetErrorMsg();

  std::map<int64_t, std::string> landed = RowsByPartition(&run);
  // Shows that no row was lost; RowsByPartition has already reported any row written twice.
  ASSERT_EQ(static_cast<size_t>(num_rows), landed.size());
  std::map<std::string, int64_t> rows_per_name;
  for (int id = 0; id < num_rows; ++id) {
    const TestTable::Row& row = rows.rows()[id];
    std::string d_text;
    double d = std::stod(*row[4]);
    // Printed as a value, not copied from the source text, because the 17 digits in the table are
    // not what the directory name shows.
    RawValue::PrintValue(&d, ColumnType(TYPE_DOUBLE), -1, &d_text);
    std::string name = NameStep("p0", row[1], spec.null_partition_key_value) +
                       NameStep("p1", row[2], spec.null_partition_key_value) +
                       NameStep("p2", row[3], spec.null_partition_key_value) +
                       NameStep("p3", d_text, spec.null_partition_key_value);
    EXPECT_EQ(name, landed[id]) << "row " << id;
    ++rows_per_name[name];
  }
  // One status entry per name, holding the rows of every key of the name.
  ASSERT_EQ(rows_per_name.size(), run.state()->per_partition_status()->size());
  for (const auto& entry : rows_per_name) {
    EXPECT_EQ(entry.second, run.state()->per_partition_status()->at(entry.first).num_appended_rows)
        << entry.first;
  }
  // Both kinds of shared names occurred.
  EXPECT_NE(0, std::count_if(landed.begin(), landed.end(), [](const auto& e) {
              return e.second.find("p3=0.1/") != std::string::npos;
            }));
}

// Partition names reach the catalog as UTF-8 text, so a key value that is
// not UTF-8 is refused before any file of its partition is made (recorded,
// it would name another partition than its directory, whose rows would never
// be read); every valid sequence, U+FFFD itself among them, is written under
// a name that is UTF-8 text too.
TEST_F(HdfsTableSinkTest, KeyValuesThatAreNotUtf8AreRefused) {
  struct Case {
    const char* what;
    std::string value;
    bool valid;
    // The directory-name step of a valid value: still UTF-8 text, as the
    // catalog reads it (a character with a byte of the hive-compatible set
    // escaped whole).
    std::string name;
  };
  // Expected names follow one rule: if any byte of a character must be escaped, all its bytes are.
  // So "\xc3\xa9" becomes "%C3%A9" because of its 0xC3, while "\xc2\xa9" has no such byte and
  // stays as it is. Escaping only the one byte would leave a lone half of a character in the name.
  const Case cases[] = {
      {"two-byte character with 0xC3", "caf\xc3\xa9", true, "p0=caf%C3%A9/"},
      {"two-byte character with 0xBF", "\xc2\xbf=", true, "p0=%C2%BF%3D/"},
      {"two-byte character with neither", "\xc2\xa9", true, "p0=\xc2\xa9/"},
      {"three-byte character", "\xe2\x82\xac/", true, "p0=\xe2\x82\xac%2F/"},
      {"four-byte character", "\xf0\x9f\x98\x80", true, "p0=\xf0\x9f\x98\x80/"},
      {"the replacement character", "\xef\xbf\xbd", true, "p0=%EF%BF%BD/"},
      {"highest code point", "\xf4\x8f\xbf\xbf", true, "p0=%F4%8F%BF%BF/"},
      {"lone continuation byte", "a\x80", false, ""},
      {"lone lead byte", "\xc0", false, ""},
      {"overlong slash", "\xc0\xaf", false, ""},
      {"truncated three-byte character", "\xe2\x82", false, ""},
      {"encoded surrogate", "\xed\xa0\x80", false, ""},
      {"above U+10FFFF", "\xf4\x90\x80\x80", false, ""},
      {"0xff", "x\xffy", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestTable rows("src", {{"id", TYPE_INT}, {"k", TYPE_STRING}});
    // A plain row ahead of the tested one, in the same batch: a valid value must get a partition
    // beside it, and a refused one must fail the INSERT although this row is good.
    rows.AddRow({std::string("1"), std::string("ok")});
    rows.AddRow({std::string("2"), c.value});
    SinkRun run(TableSpec::Make(1, 1), &rows);
    run.set_partition_key_exprs({run.Col(1)});
    Status status = run.PrepareAndRun();
    if (c.valid) {
      ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
      // Its own partition beside the other row's.
      EXPECT_EQ(2u, run.state()->per_partition_status()->size());
      EXPECT_EQ(1u, run.state()->per_partition_status()->count("p0=ok/"));
      EXPECT_EQ(1u, run.state()->per_partition_status()->count(c.name));
      std::string scratch;
      // Coercion replaces only what is not UTF-8, so a name that comes back unchanged is valid
      // text.
      EXPECT_EQ(c.name, CoerceToUtf8(c.name, &scratch));
      continue;
    }
    std::string scratch;
    // The value is quoted with its bad bytes replaced, so the message itself is valid UTF-8: the
    // byte 0xff between "x" and "y" appears as U+FFFD.
    EXPECT_EQ("The value of partition key p0 is not valid UTF-8 text: '" +
                  CoerceToUtf8(c.value, &scratch) + "'",
              status.GetErrorMsg());
    // Nothing of the refused value's partition was made.
    EXPECT_EQ(0u, run.state()->per_partition_status()->count("p0=" + c.value + "/"));
    // Searches both sides of the map for the raw bytes. Entries of the "ok" partition are not
    // ruled out, only those that carry the refused value.
    for (const auto& entry : *run.state()->hdfs_files_to_move()) {
      EXPECT_EQ(std::string::npos, entry.first.find(c.value)) << entry.first;
      EXPECT_EQ(std::string::npos, entry.second.find(c.value)) << entry.second;
    }
  }
}

TEST_F(HdfsTableSinkTest, HostileValuesStayInsideTheStagingDirectory) {
  // The value with a zero byte is given its length, because a plain literal would end at the zero
  // and test only "a".
  const std::vector<std::string> values = {
      "..", ".", "%", "=", std::string("a\0b", 3), "\n", "\x7f", "\x80\xff\xc3\xbf", "../../x",
      "a/../../b", std::string(5000, 'x'), "\\", " ", "*?:#\""};
  for (const std::string& value : values) {
    // Cuts the 5000-character value down for the trace and prints unprintable bytes in escaped
    // form.
    SCOPED_TRACE(testing::PrintToString(value.substr(0, 20)));
    TestTable rows("src", {{"id", TYPE_INT}, {"k", TYPE_STRING}});
    rows.AddRow({std::string("1"), value});
    SinkRun run(TableSpec::Make(1, 1), &rows);
    run.set_partition_key_exprs({run.Col(1)});
    Status status = run.PrepareAndRun();
    if (!status.ok()) {
      // Only a name the file system cannot hold, or a value that is not
      // UTF-8 text, may fail, and cleanly.
      if (value == "\x80\xff\xc3\xbf") {
        // 0x80 and 0xff are each replaced by U+FFFD, while the valid pair 0xC3 0xBF behind them is
        // kept.
        EXPECT_EQ("The value of partition key p0 is not valid UTF-8 text: '\xef\xbf\xbd\xef\xbf\xbd\xc3\xbf'",
                  status.GetErrorMsg());
        EXPECT_TRUE(run.state()->hdfs_files_to_move()->empty());
        continue;
      }
      // The long value becomes a single path step of more than 5000 bytes, beyond what common file
      // systems accept, so the failure shows when the file is opened.
      EXPECT_EQ(5000u, value.size()) << status.GetErrorMsg();
      EXPECT_NE(std::string::npos,
                status.GetErrorMsg().find("Failed to open HDFS file for writing: "));
      continue;
    }
    // weakly_canonical resolves ".." steps and accepts paths that do not exist yet, which the
    // final ones do not. Comparing the unresolved text would accept a path that starts in the
    // directory and climbs out again.
    const std::string staging = fs::weakly_canonical(SinkTestEnv::Local(run.staging_dir()));
    for (const auto& entry : *run.state()->hdfs_files_to_move()) {
      std::string local = fs::weakly_canonical(SinkTestEnv::Local(entry.first));
      EXPECT_EQ(0u, local.rfind(staging, 0)) << local;
      if (!entry.second.empty()) {
        EXPECT_EQ("1\n", SinkTestEnv::ReadFile(entry.first));
        std::string final_local = fs::weakly_canonical(SinkTestEnv::Local(entry.second));
        std::string base = fs::weakly_canonical(SinkTestEnv::Local(run.spec().base_dir));
        // A slash left as it is in "a/../../b" would lead the resolved path out of the base
        // directory. With the column name in front, the value ".." makes the step "p0=..", an
        // ordinary name.
        EXPECT_EQ(0u, final_local.rfind(base + "/p0=", 0)) << final_local;
        // One directory step for the partition.
        EXPECT_EQ(base, fs::path(final_local).parent_path().parent_path().string());
      }
    }
    EXPECT_EQ(1u, run.state()->per_partition_status()->size());
  }
}

}  // namespace
}  // namespace orvex
