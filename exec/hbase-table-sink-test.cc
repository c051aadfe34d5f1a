// Copyright (c) the Orvex developers.
//
// INSERT into HBase tables: rows of a test source through the HBase table
// sink into tables of the HBase client's stand-in, read back through a Java
// scan (cells as the client holds them) and through the HBase scan node.

#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exec/hbase-scan-node.h"
#include "exec/hbase-table-scanner.h"
#include "exec/hbase-table-sink.h"
#include "exec/hbase-table-writer.h"
#include "exec/testutil/hbase-fixture.h"
#include "exec/testutil/plan-builder.h"
#include "exec/testutil/plan-runner.h"
#include "exec/testutil/postgres-compare.h"
#include "exec/testutil/test-source-node.h"
#include "generated/OrvexInternalService_constants.h"
#include "platform/hdfs/hdfs-fault.h"
#include "platform/java/jvm-test-env.h"
#include "runtime/hbase-table-factory.h"
#include "runtime/hbase-table.h"
#include "runtime/hbase-test-util.h"
#include "runtime/row-batch.h"
#include "runtime/runtime-state.h"
#include "util/jni-util.h"

namespace orvex {
namespace {

// Rows of 'source' through an HBase table sink into the table 'cols'
// describe, in batches of 'rows_per_batch'.
class SinkRun {
 public:
  // Builds the plan pieces without running anything. The source node gets id 1, which Prepare()
  // must use again when it builds the plan. One slot reference per source column becomes an output
  // expression, in order, so source column i feeds cols[i]. Prepare(), Open() and SendBatch() must
  // then follow in that order; Run() does all of it.
  SinkRun(const std::string& table, const std::vector<HBaseColumnSpec>& cols,
          const TestTable* source, int rows_per_batch = 1024)
    : table_(table), cols_(cols), runner_(1024) {
    tuple_ = builder_.AddTuple(source->types());
    runner_.AddSource(1, source, rows_per_batch);
    for (size_t i = 0; i < source->types().size(); ++i) {
      output_exprs_.push_back(builder_.SlotRef(tuple_, static_cast<int>(i)));
    }
  }
  ~SinkRun() { Close(); }

  // Handed out for change so that a test can swap or drop an expression. That takes effect only
  // before Prepare(), which passes the list to CreateDataSink().
  std::vector<TExpr>* output_exprs() { return &output_exprs_; }
  // An id set here before Prepare() wins over the id of the table that Prepare() registers itself.
  void set_table_id(int id) { table_id_ = id; }
  PlanBuilder* builder() { return &builder_; }

  Status Prepare() {
    // Each table column is declared STRING whatever the source holds. The tests still expect, for
    // instance, eight binary bytes for a BIGINT, so the encoding has to follow the type of the
    // output expression, not the descriptor's.
    std::vector<ColumnType> table_types(cols_.size(), ColumnType(TYPE_STRING));
    // The table has to be registered before descriptor_table() is taken for Build() below, or the
    // sink could not find its id there.
    int table_id = builder_.SetHBaseTable(builder_.AddTuple(table_types), table_, cols_);
    if (table_id_ == -1) table_id_ = table_id;
    // Each step runs only if the one before it succeeded. The source plan is already opened here,
    // which leaves Open() with the sink alone.
    Status status = runner_.Build(PlanBuilder::Flatten(PlanBuilder::Source(1, tuple_)),
                                  builder_.descriptor_table());
    if (status.ok()) status = runner_.Prepare();
    if (status.ok()) status = runner_.Open();
    if (!status.ok()) return status;
    TDataSink tsink;
    tsink.type = TDataSinkType::TABLE_SINK;
    TTableSink table_sink;
    table_sink.target_table_id = table_id_;
    table_sink.type = TTableSinkType::HBASE;
    tsink.__set_table_sink(table_sink);
    std::unique_ptr<DataSink> sink;
    RETURN_IF_ERROR(DataSink::CreateDataSink(state()->obj_pool(), tsink, output_exprs_,
                                             TPlanFragmentExecParams(),
                                             runner_.root()->row_desc(), &sink));
    // The cast relies on the HBASE type set above. sink_ takes ownership before the sink's
    // Prepare() runs, so a test can still reach and close a sink whose Prepare() failed.
    sink_.reset(static_cast<HBaseTableSink*>(sink.release()));
    return sink_->Prepare(state());
  }

  Status Open() {
    // The batch takes its layout from the plan's root, so Prepare() must have succeeded first. The
    // one batch is reused for each send.
    batch_.reset(new RowBatch(runner_.root()->row_desc(), 1024, state()->instance_mem_tracker()));
    return sink_->Open(state());
  }

  // Moves one batch from the source to the sink. 'done' is set by GetNext() and not passed on: the
  // sink gets false as its last argument here, and Run() sends true separately at the end. If
  // GetNext() fails, nothing is sent.
  Status SendBatch(bool* done) {
    batch_->Reset();
    RETURN_IF_ERROR(runner_.root()->GetNext(state(), batch_.get(), done));
    return sink_->Send(state(), batch_.get(), false);
  }

  Status Run() {
    RETURN_IF_ERROR(Prepare());
    RETURN_IF_ERROR(Open());
    bool done = false;
    while (!done) RETURN_IF_ERROR(SendBatch(&done));
    // The end is signalled with an emptied batch, so no row is sent twice. It must not cost a put
    // either: 7 rows in batches of 3 are expected to make exactly 3 put calls.
    batch_->Reset();
    return sink_->Send(state(), batch_.get(), true);
  }

  // May be called repeatedly, and the destructor calls it again after a test did. closed_ guards
  // only the runner; the sink's own Close() runs each time and has to bear that. The sink goes
  // first because it is closed with the state that the runner provides.
  void Close() {
    if (sink_ != nullptr) sink_->Close(state());
    if (!closed_) runner_.Close();
    closed_ = true;
  }

  // The sink's row count under the default partition key. -1 means that there is no entry at all,
  // which is different from an entry that counts 0 rows.
  int64_t AppendedRows() {
    auto* statuses = state()->per_partition_status();
    auto it = statuses->find(g_OrvexInternalService_constants.DEFAULT_PARTITION_KEY);
    return it == statuses->end() ? -1 : it->second.num_appended_rows;
  }

  RuntimeState* state() { return runner_.state(); }
  HBaseTableSink* sink() { return sink_.get(); }

 private:
  std::string table_;
  std::vector<HBaseColumnSpec> cols_;
  PlanBuilder builder_;
  int tuple_;
  // Declared before sink_ and batch_, so it is destroyed after them: both were set up with this
  // runner's state.
  PlanRunner runner_;
  std::vector<TExpr> output_exprs_;
  // -1 means that no test has chosen an id, and Prepare() fills in its own.
  int table_id_ = -1;
  std::unique_ptr<HBaseTableSink> sink_;
  std::unique_ptr<RowBatch> batch_;
  bool closed_ = false;
};

class HBaseTableSinkTest : public HBaseJniTest {
 protected:

  // Every row of the table through a Java scan, "key: f:q=value ...".
  std::vector<std::string> ReadBack(const std::string& table) {
    EXPECT_TRUE(HBaseTableFactory::Init().ok());
    std::unique_ptr<HBaseTable> handle;
    Status status = factory()->GetTable(table, &handle);
    EXPECT_TRUE(status.ok()) << status.GetErrorMsg();
    // Without a handle there is nothing to scan. The failure is already recorded, and the empty
    // result lets the caller's comparison fail too instead of crashing.
    if (!status.ok()) return {};
    // Holds the local references made below and drops them on return. The rows are copied into C++
    // strings before that happens.
    JniLocalFrame frame;
    EXPECT_TRUE(frame.push(env_, 16).ok());
    JavaSide java(env_);
    jobject scanner = nullptr;
    // Both key bounds are empty, so the scan covers the whole table.
    status = handle->GetResultScanner(java.Scan("", "", {}), &scanner);
    EXPECT_TRUE(status.ok()) << status.GetErrorMsg();
    std::vector<std::string> rows = java.Drain(scanner);
    handle->Close(nullptr);
    return rows;
  }

  // Java's own big-endian bytes of 'value' of 'type'.
  std::string JavaBytes(const std::string& type, const std::string& value) {
    // The class, both strings and the array are local references that live in this frame, so
    // repeated calls in one test do not pile them up.
    JniLocalFrame frame;
    EXPECT_TRUE(frame.push(env_, 8).ok());
    jclass cl = env_->FindClass("com/halvane/orvex/test/HBaseBytes");
    jmethodID encode = env_->GetStaticMethodID(
        cl, "encode", "(Ljava/lang/String;Ljava/lang/String;)[B");
    jstring t = env_->NewStringUTF(type.c_str());
    jstring v = env_->NewStringUTF(value.c_str());
    jbyteArray bytes = static_cast<jbyteArray>(env_->CallStaticObjectMethod(cl, encode, t, v));
    // A pending Java exception has to be dealt with before the array is touched, since most JNI
    // calls are not allowed while one is pending. ExceptionDescribe() prints it and also clears
    // it, so the test can go on with the failure recorded.
    if (env_->ExceptionCheck()) {
      env_->ExceptionDescribe();
      ADD_FAILURE() << "HBaseBytes.encode(" << type << ", " << value << ")";
      return "";
    }
    // The string is sized first and then filled in place. Its length comes from the Java array, so
    // zero bytes inside the encoding are kept.
    std::string out(env_->GetArrayLength(bytes), '\0');
    env_->GetByteArrayRegion(bytes, 0, static_cast<jsize>(out.size()),
                             reinterpret_cast<jbyte*>(&out[0]));
    return out;
  }

};

// One row per situation: two rows with all values set, one with a single non-NULL value and one
// with none. Binary columns are compared with what Java itself produces, text columns with the
// printed value.
TEST_F(HBaseTableSinkTest, CellsAreEncodedAsJavaEncodesThem) {
  hbase_root.CreateTable("encode");
  TestTable source("src", {{"k", TYPE_BIGINT}, {"big", TYPE_BIGINT}, {"small", TYPE_SMALLINT},
                           {"i", TYPE_INT}, {"f", TYPE_FLOAT}, {"d", TYPE_DOUBLE},
                           {"b", TYPE_BOOLEAN}, {"ti", TYPE_INT}, {"td", TYPE_DOUBLE},
                           {"ts", TYPE_TIMESTAMP}, {"dec", ColumnType::CreateDecimalType(9, 2)},
                           {"s", TYPE_STRING}});
  source.AddRow({"1", "1", "-2", "65536", "1.5", "-0.25", "true", "1", "2.5",
                 "2026-12-19 08:30:00", "-12.34", "text"});
  source.AddRow({"2", "-1", "32767", "-1", "-1e10", "1e300", "false", "-42", "0.1",
                 "1970-01-01 00:00:00.5", "0.05", ""});
  // A NULL non-key value: no cell; all non-key values NULL: no Put.
  source.AddRow({"3", std::nullopt, "7", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                 std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  source.AddRow({"4", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                 std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                 std::nullopt});
  // Columns match the source by position, not by name: source column "b" is stored as b:bool and
  // "ti" as t:i. The qualifiers i and d occur in both families, so a mix-up of families would
  // show.
  std::vector<HBaseColumnSpec> cols = {
      {"k", "", true},     {"b", "big", true}, {"b", "small", true}, {"b", "i", true},
      {"b", "f", true},    {"b", "d", true},   {"b", "bool", true},  {"t", "i", false},
      {"t", "d", false},   {"t", "ts", false}, {"t", "dec", false},  {"t", "s", false}};
  SinkRun run("encode", cols, &source);
  Status status = run.Run();
  ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
  // Row 4 counts although it has no cell and no Put: the number is of rows the sink took, not of
  // rows stored.
  EXPECT_EQ(4, run.AppendedRows());
  run.Close();

  auto cell = [](const std::string& f, const std::string& q, const std::string& v) {
    return " " + f + ":" + q + "=" + v;
  };
  // Cells are listed by family and then qualifier, the order in which HBase keeps them, not the
  // order of 'cols'. The empty string of row 2 is a cell with an empty value, while a NULL has no
  // cell. A timestamp prints nine fraction digits if it has a fraction (.5 becomes .500000000) and
  // none otherwise.
  const std::vector<std::string> expected = {
      JavaBytes("BIGINT", "1") + ":" + cell("b", "big", JavaBytes("BIGINT", "1")) +
          cell("b", "bool", JavaBytes("BOOLEAN", "true")) + cell("b", "d", JavaBytes("DOUBLE", "-0.25")) +
          cell("b", "f", JavaBytes("FLOAT", "1.5")) + cell("b", "i", JavaBytes("INT", "65536")) +
          cell("b", "small", JavaBytes("SMALLINT", "-2")) + cell("t", "d", "2.5") +
          cell("t", "dec", "-12.34") + cell("t", "i", "1") + cell("t", "s", "text") +
          cell("t", "ts", "2026-12-19 08:30:00"),
      JavaBytes("BIGINT", "2") + ":" + cell("b", "big", JavaBytes("BIGINT", "-1")) +
          cell("b", "bool", JavaBytes("BOOLEAN", "false")) +
          cell("b", "d", JavaBytes("DOUBLE", "1e300")) + cell("b", "f", JavaBytes("FLOAT", "-1e10")) +
          cell("b", "i", JavaBytes("INT", "-1")) + cell("b", "small", JavaBytes("SMALLINT", "32767")) +
          cell("t", "d", "0.1") + cell("t", "dec", "0.05") + cell("t", "i", "-42") +
          cell("t", "s", "") + cell("t", "ts", "1970-01-01 00:00:00.500000000"),
      JavaBytes("BIGINT", "3") + ":" + cell("b", "small", JavaBytes("SMALLINT", "7")),
  };
  // The row order is compared as well. Big-endian keys 1, 2 and 3 sort by their bytes as they do
  // by value.
  EXPECT_EQ(expected, ReadBack("encode"));
  // The issue's own example: BIGINT 1 is 00 .. 01.
  EXPECT_EQ(std::string("\0\0\0\0\0\0\0\x01", 8), JavaBytes("BIGINT", "1"));
}

// Keys "k<i>" and one text value per row, NULL where 'null_value' says.
TestTable KeyedRows(int n, int null_key_row = -1, bool all_values_null = false) {
  // The default null_key_row of -1 matches no row, as i starts at 0.
  TestTable source("src", {{"k", TYPE_STRING}, {"v", TYPE_INT}});
  for (int i = 0; i < n; ++i) {
    TestTable::Row row;
    if (i == null_key_row) {
      row.push_back(std::nullopt);
    } else {
      // Room for "k", the ten digits of the largest int and the terminating zero. Five-digit
      // padding, as in "k00005", keeps byte order equal to row order up to row 99999.
      char key[12];
      snprintf(key, sizeof(key), "k%05d", i);
      row.push_back(std::string(key));
    }
    if (all_values_null) {
      row.push_back(std::nullopt);
    } else {
      row.push_back(std::to_string(i));
    }
    source.AddRow(row);
  }
  return source;
}

// The first entry describes the row key, the second the column d:v. Neither is binary, so the
// value of row 5 is stored as the character "5".
const std::vector<HBaseColumnSpec> kKeyValueCols = {{"d", "", false}, {"d", "v", false}};

TEST_F(HBaseTableSinkTest, OnePutCallPerBatchAndNoneForNothing) {
  struct Case {
    std::string name;
    int rows;
    int per_batch;
    int null_key_row;
    bool all_null;
    // Empty if the run is expected to succeed; compared as a whole, not as a part.
    std::string error;
    int64_t put_calls;
    size_t stored;
    int64_t appended;
  };
  const std::vector<Case> cases = {
      {"three batches", 7, 3, -1, false, "", 3, 7, 7},
      // The third row of the second batch: that batch's rows never reach
      // the table, the first batch's stay.
      {"NULL key in a later batch", 7, 3, 5, false,
       "Cannot insert into HBase with a null row key.", 1, 3, 3},
      {"values all NULL", 5, 2, -1, true, "", 0, 0, 5},
      {"no rows", 0, 3, -1, false, "", 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(HBaseTableFactory::Init().ok());
    // The index of the case makes the table name unique. The subtraction works because 'c' is a
    // reference into the vector, not a copy.
    const std::string table = "batches_" + std::to_string(&c - &cases[0]);
    hbase_root.CreateTable(table);
    // The put counter is cleared for each case; otherwise the calls of earlier cases would be
    // added to this one's.
    StandInControl(env_).Reset();
    TestTable source = KeyedRows(c.rows, c.null_key_row, c.all_null);
    SinkRun run(table, kKeyValueCols, &source, c.per_batch);
    Status status = run.Run();
    EXPECT_EQ(c.error, status.GetErrorMsg());
    // Differs from the rows stored when all values are NULL: 5 rows are counted and none is
    // stored. With the NULL key in row 5, the second batch (rows 3 to 5) adds nothing, so the
    // count stays at the 3 of the first batch.
    EXPECT_EQ(c.appended, run.AppendedRows());
    run.Close();
    // Counted after Close(), so a put made while closing would show here too.
    EXPECT_EQ(c.put_calls, StandInControl(env_).Count("putCalls"));
    EXPECT_EQ(c.stored, ReadBack(table).size());
  }
}

TEST_F(HBaseTableSinkTest, PrepareKeepsAnEntryUnderTheRootKey) {
  hbase_root.CreateTable("root_entry");
  TestTable source = KeyedRows(4);
  SinkRun run("root_entry", kKeyValueCols, &source, 2);
  ASSERT_TRUE(run.Prepare().ok());
  // 0 and not -1, so Prepare() itself made the entry. This has to be checked before the operator[]
  // below, which would insert a missing one.
  EXPECT_EQ(0, run.AppendedRows());
  TInsertPartitionStatus& entry =
      (*run.state()->per_partition_status())[g_OrvexInternalService_constants.DEFAULT_PARTITION_KEY];
  EXPECT_EQ(-1, entry.id);
  entry.num_appended_rows = 10;
  // A second sink of the fragment's state leaves it as it is.
  ASSERT_TRUE(run.sink()->Prepare(run.state()).ok());
  EXPECT_EQ(10, run.AppendedRows());
  ASSERT_TRUE(run.Open().ok());
  bool done = false;
  while (!done) ASSERT_TRUE(run.SendBatch(&done).ok());
  // The 10 set by hand plus the 4 source rows: the sink adds to the entry and does not overwrite
  // it. The final end-of-stream send is left out, so the count must already be right after the
  // plain batches.
  EXPECT_EQ(14, run.AppendedRows());
}

TEST_F(HBaseTableSinkTest, ErrorsAtPrepareAndSend) {
  struct Case {
    std::string name;
    std::vector<HBaseColumnSpec> cols;
    // Runs after the SinkRun is built and before Prepare(), the only time when a changed
    // expression list or table id has an effect. May be empty.
    std::function<void(SinkRun*)> change;
    std::string error;
    bool at_send;
  };
  // The case with too few expressions names table errors_4, which comes from its position in this
  // list, so adding or moving a case before it means changing that text. The one-column case also
  // has two output expressions for its single column; the column error is the one that must be
  // reported. The TIMESTAMP case uses a NULL literal, so the refusal rests on the type and not on
  // a value.
  const std::vector<Case> cases = {
      {"one-column table", {{"d", "", false}}, nullptr,
       "HBase tables must contain at least one column in addition to the row key.", false},
      {"missing table id", kKeyValueCols, [](SinkRun* r) { r->set_table_id(42); },
       "Failed to get table descriptor for table id: 42", false},
      {"not an HBase table", kKeyValueCols,
       [](SinkRun* r) {
         // Registered before Prepare() adds the HBase table, so this table gets id 0. Setting that
         // id below makes the sink look up the wrong kind of table.
         r->builder()->SetDataSourceTable(r->builder()->AddTuple({TYPE_INT}), "ds");
         r->set_table_id(0);
       },
       "Table id 0 (ds) is not an HBase table; an HBase table sink cannot write to it.", false},
      {"16-byte binary column", {{"d", "", false}, {"d", "v", true}},
       [](SinkRun* r) {
         (*r->output_exprs())[1] = ExprBuilder::NullLiteral(ColumnType(TYPE_TIMESTAMP));
       },
       "Binary-encoded HBase column d:v has type TIMESTAMP; binary encoding is for types of 1, "
       "2, 4 or 8 bytes.", false},
      {"one output expression too few", kKeyValueCols,
       [](SinkRun* r) { r->output_exprs()->pop_back(); },
       "The INSERT into HBase table errors_4 has 1 output expressions for 2 columns.", false},
      {"empty text key", kKeyValueCols,
       [](SinkRun* r) { (*r->output_exprs())[0] = ExprBuilder::StringLiteral(""); },
       "java.lang.IllegalArgumentException: Row length is 0", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(HBaseTableFactory::Init().ok());
    const std::string table = "errors_" + std::to_string(&c - &cases[0]);
    hbase_root.CreateTable(table);
    TestTable source = KeyedRows(3);
    SinkRun run(table, c.cols, &source);
    if (c.change) c.change(&run);
    Status status = run.Prepare();
    if (c.at_send) {
      ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
      ASSERT_TRUE(run.Open().ok());
      bool done;
      status = run.SendBatch(&done);
    }
    // A substring match: the Java error in particular may be followed by more text.
    EXPECT_NE(std::string::npos, status.GetErrorMsg().find(c.error)) << status.GetErrorMsg();
    // Close after the failure, and again.
    run.sink()->Close(run.state());
    run.Close();
    // Neither the failure nor the two closes may leave a Java exception pending in this thread's
    // environment, where it would disturb the next JNI call.
    EXPECT_FALSE(env_->ExceptionCheck());
  }
}

TEST_F(HBaseTableSinkTest, FailedPutsAndReferences) {
  hbase_root.CreateTable("failed_put");
  TestTable source = KeyedRows(5);
  SinkRun run("failed_put", kKeyValueCols, &source, 2);
  ASSERT_TRUE(run.Prepare().ok());
  ASSERT_TRUE(run.Open().ok());
  HBaseTableWriter* writer = run.sink()->writer();
  // Two arrays per non-key column.
  EXPECT_EQ(2, writer->live_global_refs());
  bool done = false;
  // Sends rows 0 and 1 with success, so that the failure below hits the second batch.
  ASSERT_TRUE(run.SendBatch(&done).ok());
  StandInControl(env_).FailNextPut("region server refused the batch");
  Status status = run.SendBatch(&done);
  // Position 0 means that the message has to start with the Java exception's class and text; what
  // follows is left open.
  EXPECT_EQ(0, status.GetErrorMsg().find("java.io.IOException: region server refused the batch"))
      << status.GetErrorMsg();
  // The failed batch's list is still held until Close.
  EXPECT_EQ(3, writer->live_global_refs());
  run.sink()->Close(run.state());
  EXPECT_EQ("", run.state()->ErrorLog());
  run.Close();
  // The two rows of the first batch stay in the table; the failed batch left none.
  EXPECT_EQ(2u, ReadBack("failed_put").size());
}

TEST_F(HBaseTableSinkTest, WithoutJniEnvironment) {
  hbase_root.CreateTable("no_env");
  TestTable source = KeyedRows(3);
  SinkRun run("no_env", kKeyValueCols, &source);
  ASSERT_TRUE(run.Prepare().ok());
  ASSERT_TRUE(run.Open().ok());
  // Set only after Prepare() and Open(), which need a working environment. From here on only
  // EXPECT checks are used: a failing ASSERT would leave the function before the fault is taken
  // back below.
  orvexHdfsSetJniEnvFault(1);
  bool done;
  EXPECT_EQ("Error getting JNIEnv.", run.SendBatch(&done).GetErrorMsg());
  EXPECT_EQ("Error getting JNIEnv.", HBaseTableWriter::InitJNI().GetErrorMsg());
  // Close() has no status that is checked here, so its failure has to appear in the state's error
  // log.
  run.sink()->Close(run.state());
  EXPECT_NE(std::string::npos,
            run.state()->ErrorLog().find("HBaseTableWriter::Close ran into an issue: Error "
                                         "getting JNIEnv."))
      << run.state()->ErrorLog();
  // Taken back before the last Close(), which closes the sink once more, now with an environment.
  orvexHdfsSetJniEnvFault(0);
  run.Close();
}

// Random rows of every supported type, with NULLs, text and binary
// columns, written by the sink and read back by the scan node.
TEST_F(HBaseTableSinkTest, RoundTripThroughTheScanNode) {
  // The fixed seed lets a failing round be repeated.
  std::mt19937 rng(86);
  struct ColType {
    ColumnType type;
    // False for types that the test writes as text only. The sink refuses binary encoding for
    // TIMESTAMP, and the wide DECIMAL(30,5) is kept out as well.
    bool binary_ok;
  };
  const std::vector<ColType> types = {
      {TYPE_BOOLEAN, true}, {TYPE_TINYINT, true},   {TYPE_SMALLINT, true},
      {TYPE_INT, true},     {TYPE_BIGINT, true},    {TYPE_FLOAT, true},
      {TYPE_DOUBLE, true},  {TYPE_STRING, false},   {TYPE_TIMESTAMP, false},
      {ColumnType::CreateDecimalType(9, 3), true}, {ColumnType::CreateDecimalType(30, 5), false}};
  // Makes the text of one random value that the type can hold. The fractions .5 and .25 are exact
  // in binary, so FLOAT and DOUBLE values do not change through rounding on the way through text.
  auto value_of = [&rng](const ColumnType& t) -> std::string {
    switch (t.type) {
      case TYPE_BOOLEAN: return rng() % 2 ? "true" : "false";
      // 0 to 255 less 128 gives -128 to 127, the full range of the type; SMALLINT below works the
      // same way.
      case TYPE_TINYINT: return std::to_string(static_cast<int>(rng() % 256) - 128);
      case TYPE_SMALLINT: return std::to_string(static_cast<int>(rng() % 65536) - 32768);
      case TYPE_INT: return std::to_string(static_cast<int32_t>(rng()));
      // The largest product, 4294967295 * 1000003, is about 4.3e15 and fits in 64 bits, while
      // being far too large for an INT.
      case TYPE_BIGINT: return std::to_string(static_cast<int64_t>(rng()) * 1000003 - 7);
      case TYPE_FLOAT: return std::to_string(static_cast<int>(rng() % 20000) - 10000) + ".5";
      case TYPE_DOUBLE: return std::to_string(static_cast<int>(rng() % 200000) - 100000) + ".25";
      case TYPE_STRING: {
        // Length 0 to 5, so empty strings occur and must come back as empty strings, not as NULL.
        std::string s(rng() % 6, 'a');
        for (char& c : s) c = "xyz09 ,"[rng() % 7];
        return s;
      }
      // Each part stays in a range that is valid in any month: years 2010 to 2029, months 01 to
      // 09, days 10 to 18, hours 10 to 18, minutes 30 to 39.
      case TYPE_TIMESTAMP: return "20" + std::to_string(10 + rng() % 20) + "-0" +
                                  std::to_string(1 + rng() % 9) + "-1" + std::to_string(rng() % 9) +
                                  " 1" + std::to_string(rng() % 9) + ":3" +
                                  std::to_string(rng() % 10) + ":00";
      default: {
        // At most six digits before the point and exactly three after it, as in -100000.999, which
        // just fits DECIMAL(9,3).
        std::string s = std::to_string(static_cast<int>(rng() % 200000) - 100000);
        return s + "." + std::to_string(100 + rng() % 900);
      }
    }
  };
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(HBaseTableFactory::Init().ok());
    const std::string table = "round_trip_" + std::to_string(round);
    hbase_root.CreateTable(table);
    std::vector<TestColumn> columns = {{"k", TYPE_INT}};
    // The key is binary in rounds 0 and 2 and text in rounds 1 and 3.
    std::vector<HBaseColumnSpec> cols = {{"k", "", round % 2 == 0}};
    for (size_t i = 0; i < types.size(); ++i) {
      columns.push_back({"c" + std::to_string(i), types[i].type});
      bool binary = types[i].binary_ok && rng() % 2 == 0;
      cols.push_back({binary ? "b" : "t", "q" + std::to_string(i), binary});
    }
    TestTable source("src", columns);
    for (int r = 0; r < 200; ++r) {
      // Distinct keys from -3000 to 3169, so no row overwrites another and negative keys are
      // covered.
      TestTable::Row row = {std::to_string(r * 31 - 3000)};
      for (size_t i = 0; i < types.size(); ++i) {
        if (rng() % 4 == 0) {
          row.push_back(std::nullopt);
        } else {
          row.push_back(value_of(types[i].type));
        }
      }
      source.AddRow(row);
    }
    {
      // The block ends the run, and so closes the sink, before the table is read. 200 rows make
      // batches of 64, 64, 64 and 8.
      SinkRun run(table, cols, &source, 64);
      Status status = run.Run();
      ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
    }
    // What the source serves, printed as the scan prints it; a row of only
    // NULL values is no row of the table.
    std::vector<std::string> expected;
    {
      PlanBuilder b;
      int t = b.AddTuple(source.types());
      PlanRunner runner;
      runner.AddSource(1, &source);
      std::vector<std::string> rows;
      ASSERT_TRUE(runner.Run(PlanBuilder::Flatten(PlanBuilder::Source(1, t)),
                             b.descriptor_table(), &rows).ok());
      // The loop below pairs printed row r with source row r, which needs equal counts.
      ASSERT_EQ(source.rows().size(), rows.size());
      for (size_t r = 0; r < rows.size(); ++r) {
        const TestTable::Row& row = source.rows()[r];
        // The key at position 0 is skipped, as it is never NULL here. Such a row gets no Put, so
        // the scan cannot return it.
        if (std::all_of(row.begin() + 1, row.end(), [](const auto& v) { return !v; })) continue;
        expected.push_back(rows[r]);
      }
    }
    ASSERT_TRUE(HBaseTableFactory::Init().ok());
    PlanBuilder b;
    int t = b.AddTuple(source.types());
    // Unlike in SinkRun, the table uses the tuple with the real column types, as the scan has to
    // decode the cells into them.
    b.SetHBaseTable(t, table, cols);
    PlanRunner runner;
    runner.SetScanRanges(1, {PlanBuilder::HBaseKeyRange("", "")});
    std::vector<std::string> got;
    Status status =
        runner.Run(PlanBuilder::Flatten(PlanBuilder::HBaseScan(1, t, table)), b.descriptor_table(), &got);
    ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
    EXPECT_EQ("", runner.state()->ErrorLog());
    // The scan returns rows by key bytes, the source in the order they were added. Binary key 7
    // (00 00 00 07) comes before -3000 (ff ff f4 48), although -3000 is the first source row.
    // Sorting both sides takes the order out of the comparison.
    std::sort(expected.begin(), expected.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(expected, got);
  }
}

// 10^5 rows in 100 batches through -Xcheck:jni (any JNI warning fails the
// test), the puts counted and dropped by the stand-in; the Java heap the
// same after as before.
TEST_F(HBaseTableSinkTest, ManyBatchesLeaveNothingBehind) {
  hbase_root.CreateTable("many");
  StandInControl control(env_);
  control.SetDiscardPuts(true);
  TestTable source = KeyedRows(100000);
  int64_t heap_before = -1;
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(HBaseTableFactory::Init().ok());
    SinkRun run("many", kKeyValueCols, &source, 1000);
    Status status = run.Run();
    ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
    EXPECT_EQ(100000, run.AppendedRows());
    HBaseTableWriter* writer = run.sink()->writer();
    // Still only the two arrays of the one non-key column after 100 batches, so no batch left its
    // list behind.
    EXPECT_EQ(2, writer->live_global_refs());
    run.Close();
    int64_t heap = JavaHeapUsedAfterGc(env_);
    ASSERT_GT(heap, 0);
    // Round 0 only warms up, since classes and caches loaded on first use stay on the heap. Round
    // 1 gives the base for round 2. The margin of 4 MiB over 100000 rows is about 42 bytes per
    // row, so a larger leak per row fails.
    if (round == 1) heap_before = heap;
    if (round == 2) {
      EXPECT_LT(heap, heap_before + 4 * 1024 * 1024);
    }
  }
  // Totals of all three rounds: 3 * 100 batches and 3 * 100000 rows.
  EXPECT_EQ(300, control.Count("putCalls"));
  EXPECT_EQ(300000, control.Count("putsReceived"));
}

}  // namespace
}  // namespace orvex
