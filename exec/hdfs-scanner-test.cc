// Copyright (c) the Orvex developers.
//
// The scanner base over a prepared and opened HDFS scan node: batches,
// commits and hand-overs, rows without materialised columns, text rows
// through the parser and the converter with their parse errors, and a CSV
// file written by DuckDB read back row for row.

#include "exec/hdfs-scanner.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "benchmarks/duckdb-peer.h"
#include "exec/hdfs-scan-node.h"
#include "exec/scanner-context.h"
#include "exec/scanner-context.inline.h"
#include "exec/testutil/hdfs-scan-ranges.h"
#include "exec/testutil/plan-builder.h"
#include "exec/testutil/plan-runner.h"
#include "exec/testutil/text-scan-fixture.h"
#include "runtime/descriptors.h"
#include "runtime/mem-pool.h"
#include "runtime/mem-tracker.h"
#include "runtime/raw-value.h"
#include "runtime/row-batch.h"
#include "runtime/runtime-state.h"
#include "runtime/timestamp-parse-util.h"
#include "runtime/timestamp-value.h"
#include "runtime/tuple-row.h"
#include "runtime/tuple.h"
#include "util/cpu-info.h"
#include "util/scoped-temp-dir.h"

namespace orvex {
namespace {

// Each test fills a ScanSpec, builds a ScanFixture from it and checks the fixture's status before
// using the node. Most then prepare a MemoryTextScanner through NewScanner and drive it by hand,
// through ProcessSplit or through single write and commit calls. Committed rows travel in the
// scanner's current batch to the node's queue, where NextBatch or GetNext takes them out as a
// consumer would. Tests that check the rows close the scanner first, because Close passes on the
// batch still being filled.
class HdfsScannerTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    CpuInfo::Init();
    TimestampParser::Init();
  }
  // Undoes the SSE4_2 switch of the DuckDB test, whose last pass leaves the feature off. In
  // TearDown it also runs when a failed ASSERT left the test body early, so later tests see the
  // normal CPU features.
  void TearDown() override { CpuInfo::Init(); }

  // A scanner prepared on a new context of the fixture.
  static std::unique_ptr<MemoryTextScanner> NewScanner(ScanFixture* f) {
    std::unique_ptr<MemoryTextScanner> scanner(new MemoryTextScanner(f->node(), f->state()));
    Status status = scanner->Prepare(f->NewContext());
    // A CHECK and not an ASSERT: gtest's ASSERT macros return from the function without a value,
    // which a helper returning a scanner cannot do.
    CHECK(status.ok()) << status.GetErrorMsg();
    return scanner;
  }

  // Fields over 'record' split at ','; escapes make the length negative.
  static std::vector<FieldLocation> Fields(std::string* record, char escape = '\0') {
    std::vector<FieldLocation> fields;
    size_t start = 0;
    for (size_t i = 0; i <= record->size(); ++i) {
      if (i == record->size() || (*record)[i] == ',') {
        std::string field = record->substr(start, i - start);
        int len = static_cast<int>(i - start);
        if (escape != '\0' && field.find(escape) != std::string::npos) len = -len;
        fields.push_back(FieldLocation{&(*record)[start], len});
        start = i + 1;
      }
    }
    return fields;
  }
};

// The conjunct "slot = value" over an INT slot. The template test aims it at slot 0, the partition
// key, so its outcome is known from the template tuple without converting a field.
TExpr IntEq(PlanBuilder* b, int tuple, int slot, int64_t value) {
  return ExprBuilder::Call("eq",
                           {b->SlotRef(tuple, slot), ExprBuilder::IntLiteral(TYPE_INT, value)});
}

TEST_F(HdfsScannerTest, EmptyTuplesWithoutTemplateTouchNoRow) {
  ScanSpec spec;
  spec.types = {TYPE_INT};
  // The only slot is not materialised: a count of all rows.
  ScanFixture f(spec);
  ASSERT_TRUE(f.status().ok()) << f.status().GetErrorMsg();
  std::unique_ptr<MemoryTextScanner> scanner = NewScanner(&f);
  // The table has no partition key, so there is no template tuple for the rows to point at.
  EXPECT_EQ(nullptr, scanner->template_tuple());
  // 0xab in every byte is neither a null pointer nor a plausible tuple address, so a write to one
  // of the 100 row pointers would show in the all_of check below.
  std::vector<uint8_t> rows(100 * sizeof(Tuple*), 0xab);
  TupleRow* first = reinterpret_cast<TupleRow*>(rows.data());
  // The full count comes back although no row pointer is set: with no conjunct each row counts. A
  // request for 0 rows must return 0 and leave the memory alone too.
  EXPECT_EQ(100, scanner->WriteEmptyTuples(scanner->context(), first, 100));
  EXPECT_EQ(0, scanner->WriteEmptyTuples(scanner->context(), first, 0));
  EXPECT_TRUE(std::all_of(rows.begin(), rows.end(), [](uint8_t b) { return b == 0xab; }));
  scanner->Close();
}

TEST_F(HdfsScannerTest, EmptyTuplesShareTheTemplateAndObeyKeyConjuncts) {
  // The key's value is 5. With wanted = 5 the conjunct holds for the template and all 100 rows
  // pass; with wanted = 6 it fails and none does. All rows share one tuple, so a mixed result is
  // impossible.
  for (int64_t wanted : {5, 6}) {
    ScanSpec spec;
    spec.types = {TYPE_INT, TYPE_INT};
    // Makes the first of the two INT columns the partition key, so slot 0 gets its value from
    // key_values and not from the file.
    spec.num_partition_keys = 1;
    spec.key_values = {PlanBuilder::PartitionKeyLiteral(TYPE_INT, "5")};
    spec.conjuncts = [wanted](PlanBuilder* b, int t) {
      return std::vector<TExpr>{IntEq(b, t, 0, wanted)};
    };
    ScanFixture f(spec);
    ASSERT_TRUE(f.status().ok()) << f.status().GetErrorMsg();
    std::unique_ptr<MemoryTextScanner> scanner = NewScanner(&f);
    ASSERT_NE(nullptr, scanner->template_tuple());
    std::vector<uint8_t> rows(100 * sizeof(Tuple*), 0);
    TupleRow* first = reinterpret_cast<TupleRow*>(rows.data());
    const int n = scanner->WriteEmptyTuples(scanner->context(), first, 100);
    if (wanted == 6) {
      EXPECT_EQ(0, n);
    } else {
      ASSERT_EQ(100, n);
      Tuple** tuples = reinterpret_cast<Tuple**>(rows.data());
      // The rows are not copies: each pointer is the template tuple itself, which the node keeps
      // alive until it closes.
      for (int i = 0; i < 100; ++i) EXPECT_EQ(scanner->template_tuple(), tuples[i]) << i;
      // The batch form adds and commits the rows.
      EXPECT_EQ(5, scanner->WriteEmptyTuples(scanner->batch(), 5));
      EXPECT_EQ(5, scanner->batch()->num_rows());
      EXPECT_EQ(scanner->template_tuple(), scanner->batch()->GetRow(4)->GetTuple(0));
    }
    if (wanted == 6) {
      EXPECT_EQ(0, scanner->WriteEmptyTuples(scanner->batch(), 5));
      EXPECT_EQ(0, scanner->batch()->num_rows());
    }
    scanner->Close();
    bool eos = false;
    // The five rows were committed but the batch was far from full, so they reach the consumer
    // only through the Close above.
    std::vector<std::string> out = f.NextBatch(&eos);
    ASSERT_EQ(wanted == 5 ? 5u : 0u, out.size());
    if (wanted == 5) {
      // Only the key's text is compared. No field was converted for the second column, so its text
      // is not part of what this test promises.
      EXPECT_EQ("5|", out[4].substr(0, 2));
    }
  }
}

// Column 2 (0-based, in the file) of a row is an INT holding "abc".
TEST_F(HdfsScannerTest, ColumnParseErrorIsLoggedWithTheRecord) {
  // Both modes must log the same two entries, the column error and then the file with its record.
  // They differ in what follows: without abort_on_error the scan goes on, with it ProcessSplit
  // returns the error.
  for (bool abort_on_error : {false, true}) {
    ScanSpec spec;
    spec.types = {TYPE_STRING, TYPE_STRING, TYPE_INT};
    spec.abort_on_error = abort_on_error;
    spec.escape_char = '\\';
    ScanFixture f(spec);
    ASSERT_TRUE(f.status().ok()) << f.status().GetErrorMsg();
    std::unique_ptr<MemoryTextScanner> scanner = NewScanner(&f);
    scanner->text = "a,b,1\nx,y,abc\nc,d,3\n";
    Status status = scanner->ProcessSplit();
    const std::string column_error = "Error converting column: 2 TO INT (Data is: abc)";
    const std::string record = "file: " + std::string(scanner->stream()->filename()) +
                               "\nrecord: x,y,abc";
    EXPECT_EQ(column_error + "\n" + record, f.state()->ErrorLog());
    if (abort_on_error) {
      ASSERT_FALSE(status.ok());
      // The status carries the column error alone; the file name and the record go to the log
      // only.
      EXPECT_EQ(column_error, status.GetErrorMsg());
      EXPECT_EQ(column_error, scanner->parse_status().GetErrorMsg());
    } else {
      EXPECT_TRUE(status.ok()) << status.GetErrorMsg();
    }
    scanner->Close();
    bool eos = false;
    std::vector<std::string> rows = f.NextBatch(&eos);
    if (abort_on_error) {
      // The failed call's rows are never committed: the query fails.
      EXPECT_TRUE(rows.empty());
    } else {
      // A field that does not convert costs its slot, not its row: "x,y,abc" stays in place with
      // NULL in the INT column, and the rows around it are untouched.
      EXPECT_EQ(std::vector<std::string>({"a|b|1", "x|y|NULL", "c|d|3"}), rows);
    }
  }
}

TEST_F(HdfsScannerTest, EscapedFieldIsQuotedRaw) {
  ScanSpec spec;
  spec.types = {TYPE_INT, TYPE_STRING};
  spec.escape_char = '\\';
  ScanFixture f(spec);
  ASSERT_TRUE(f.status().ok()) << f.status().GetErrorMsg();
  std::unique_ptr<MemoryTextScanner> scanner = NewScanner(&f);
  // As bytes this is 1\2,a\,b. The second comma is escaped and so does not split the record, which
  // leaves two fields.
  scanner->text = "1\\2,a\\,b\n";
  ASSERT_TRUE(scanner->ProcessSplit().ok());
  // The log quotes the bytes as they stand in the file, backslashes included, while the string
  // slot read back below holds the unescaped a,b.
  EXPECT_EQ("Error converting column: 0 TO INT (Data is: 1\\2)\nfile: " +
                std::string(scanner->stream()->filename()) + "\nrecord: 1\\2,a\\,b",
            f.state()->ErrorLog());
  scanner->Close();
  bool eos = false;
  EXPECT_EQ(std::vector<std::string>({"NULL|a,b"}), f.NextBatch(&eos));
}

// Traced through WriteAlignedTuples: 1 is written, 2 fails the conjunct, 3 and 4 are written. The
// count then equals the maximum of 3 and the loop ends after the fourth record, before "bad" is
// reached.
TEST_F(HdfsScannerTest, MaxAddedTuplesStopsAfterTheRowThatReachesIt) {
  ScanSpec spec;
  spec.types = {TYPE_INT};
  spec.conjuncts = [](PlanBuilder* b, int t) {
    return std::vector<TExpr>{ExprBuilder::Call("ne", {b->SlotRef(t, 0),
                                                       ExprBuilder::IntLiteral(TYPE_INT, 2)})};
  };
  ScanFixture f(spec);
  ASSERT_TRUE(f.status().ok()) << f.status().GetErrorMsg();
  std::unique_ptr<MemoryTextScanner> scanner = NewScanner(&f);
  // Ten records; the fifth does not convert, so converting it would log.
  std::vector<std::string> records = {"1", "2", "3", "4", "bad", "6", "7", "8", "9", "10"};
  scanner->SetRecords(records);
  std::vector<FieldLocation> fields;
  // The loop variable must be a reference: each field points into the string held by 'records',
  // which has to stay unchanged until the fields are converted. The lengths are positive because
  // no record holds an escape.
  for (std::string& r : records) fields.push_back(FieldLocation{&r[0], static_cast<int>(r.size())});
  MemPool* pool;
  Tuple* tuple;
  TupleRow* row;
  scanner->GetMemory(&pool, &tuple, &row);
  // WriteAlignedTuples starts writing at the scanner's current tuple and requires it to be set, so
  // the memory from GetMemory has to be installed first.
  scanner->set_tuple(tuple);
  EXPECT_EQ(3, scanner->WriteAlignedTuples(pool, row, scanner->batch()->row_byte_size(),
                                           fields.data(), 10, 3, 1, 0));
  // An empty log is the proof that the fifth record was never converted; one step too far would
  // have logged an error for "bad".
  EXPECT_EQ("", f.state()->ErrorLog());
  // The rows written so far are not yet part of the batch. The number committed must be the number
  // WriteAlignedTuples returned, not the number of records it looked at, which was 4.
  ASSERT_TRUE(scanner->CommitRows(3).ok());
  scanner->Close();
  bool eos = false;
  // No gap is left for the rejected 2: the tuple and row positions advance only after a row is
  // accepted, so 3 was written over the same memory.
  EXPECT_EQ(std::vector<std::string>({"1", "3", "4"}), f.NextBatch(&eos));
}

TEST_F(HdfsScannerTest, ErrorLogStopsAtMaxErrorsWhileRowsGoOn) {
  ScanSpec spec;
  spec.types = {TYPE_INT, TYPE_INT};
  // The limit counts log entries, not bad rows. A bad row makes two entries here, so the limit
  // falls in the middle of the second row.
  spec.max_errors = 3;
  ScanFixture f(spec);
  ASSERT_TRUE(f.status().ok()) << f.status().GetErrorMsg();
  std::unique_ptr<MemoryTextScanner> scanner = NewScanner(&f);
  for (int i = 0; i < 10; ++i) scanner->text += std::to_string(i) + ",x" + std::to_string(i) + "\n";
  ASSERT_TRUE(scanner->ProcessSplit().ok());
  // The error count goes on after the log is full: each of the ten rows has one field that does
  // not convert.
  EXPECT_EQ(10, scanner->num_errors_in_file());
  // Column error and record of the first row, then the second row's column
  // error: three entries.
  const std::string file = scanner->stream()->filename();
  EXPECT_EQ("Error converting column: 1 TO INT (Data is: x0)\nfile: " + file + "\nrecord: 0,x0\n" +
                "Error converting column: 1 TO INT (Data is: x1)",
            f.state()->ErrorLog());
  scanner->Close();
  bool eos = false;
  EXPECT_EQ(10u, f.NextBatch(&eos).size());
}

TEST_F(HdfsScannerTest, MalformedHugeFieldGivesBoundedEntries) {
  ScanSpec spec;
  spec.types = {TYPE_INT};
  ScanFixture f(spec);
  ASSERT_TRUE(f.status().ok()) << f.status().GetErrorMsg();
  std::unique_ptr<MemoryTextScanner> scanner = NewScanner(&f);
  // 10 MiB, or 10485760 bytes, all in one field. The message must keep the first MAX_QUOTED_BYTES
  // and state the full length instead of copying the field into the log.
  const int kLen = 10 * 1024 * 1024;
  scanner->text = std::string(kLen, 'x') + "\n";
  ASSERT_TRUE(scanner->ProcessSplit().ok());
  const std::string log = f.state()->ErrorLog();
  const std::string quoted = std::string(HdfsScanner::MAX_QUOTED_BYTES, 'x') + "... (" +
                             std::to_string(kLen) + " bytes)";
  EXPECT_EQ("Error converting column: 0 TO INT (Data is: " + quoted + ")\nfile: " +
                std::string(scanner->stream()->filename()) + "\nrecord: " + quoted,
            log);
  // The quoted text appears twice, once as the field and once as the record. Twice the maximum
  // plus the short fixed text has to stay under three times the maximum.
  EXPECT_LT(log.size(), 3u * HdfsScanner::MAX_QUOTED_BYTES);
  scanner->Close();
  bool eos = false;
  EXPECT_EQ(std::vector<std::string>({"NULL"}), f.NextBatch(&eos));
}

TEST_F(HdfsScannerTest, CommitHandsTheBatchOnAfterACompletedBufferAndStopsWhenDone) {
  ScanSpec spec;
  spec.types = {TYPE_INT};
  spec.file_contents = std::string(100, 'z');
  // Buffers of 16 bytes split the 100 bytes into six full ones and a last one of 4, so a read of
  // 20 bytes has to cross from the first buffer into the second.
  spec.max_buffer_size = 16;
  ScanFixture f(spec);
  ASSERT_TRUE(f.status().ok()) << f.status().GetErrorMsg();
  std::unique_ptr<MemoryTextScanner> scanner = NewScanner(&f);
  RowBatch* first = scanner->batch();
  // Nothing finished yet: the batch stays.
  ASSERT_TRUE(scanner->CommitRows(0).ok());
  EXPECT_EQ(first, scanner->batch());
  // Reading past the first 16-byte buffer finishes it.
  uint8_t* bytes;
  int len;
  Status status;
  ASSERT_TRUE(scanner->stream()->GetBytes(20, &bytes, &len, &status));
  EXPECT_GT(scanner->context()->num_completed_io_buffers(), 0);
  // No row is committed, yet the batch must move on: a finished I/O buffer travels with it, and
  // holding it back could starve the I/O manager of buffers.
  ASSERT_TRUE(scanner->CommitRows(0).ok());
  // Comparing addresses is sound here: the first batch still waits in the node's queue, so its
  // memory cannot have been reused for the new one.
  EXPECT_NE(first, scanner->batch());
  EXPECT_EQ(0, scanner->context()->num_completed_io_buffers());
  bool eos = false;
  // The batch handed on has buffers but no rows. An empty result is therefore not the end of the
  // scan, and eos must stay false.
  EXPECT_TRUE(f.NextBatch(&eos).empty());
  EXPECT_FALSE(eos);
  f.node()->SetDone();
  // Once the node is done, a commit reports cancellation, which is how a scanner in the middle of
  // a range learns to stop.
  EXPECT_TRUE(scanner->CommitRows(0).IsCancelled());
  scanner->Close();
}

TEST_F(HdfsScannerTest, MemLimitExceededElsewhereComesBackFromCommit) {
  ScanSpec spec;
  spec.types = {TYPE_INT};
  spec.query_mem_limit = 64 * 1024 * 1024;
  ScanFixture f(spec);
  ASSERT_TRUE(f.status().ok()) << f.status().GetErrorMsg();
  std::unique_ptr<MemoryTextScanner> scanner = NewScanner(&f);
  ASSERT_TRUE(scanner->CommitRows(0).ok());
  // Another operator of the query takes more than the query may have.
  MemTracker other(-1, "other operator", f.state()->query_mem_tracker());
  other.Consume(65 * 1024 * 1024);
  Status status = scanner->CommitRows(0);
  EXPECT_TRUE(status.IsMemLimitExceeded()) << status.GetErrorMsg();
  // Gives the bytes back before the tracker goes out of scope, so the query's tracker is balanced
  // when the scanner and the fixture are torn down.
  other.Release(65 * 1024 * 1024);
  scanner->Close();
}

TEST_F(HdfsScannerTest, BatchGoesOnAtEightMebibytesOfBuffers) {
  ScanSpec spec;
  spec.types = {TYPE_INT};
  const int kBuffer = 1024 * 1024;
  spec.max_buffer_size = kBuffer;
  // One buffer more than the eight the loop takes, so the eighth is not the end of the range and
  // only the amount attached can cause the hand-over.
  spec.file_contents = std::string(9 * kBuffer, 'b');
  ScanFixture f(spec);
  ASSERT_TRUE(f.status().ok()) << f.status().GetErrorMsg();
  std::unique_ptr<MemoryTextScanner> scanner = NewScanner(&f);
  // Buffers of the file's range, attached as a stream with tuple data
  // would attach them.
  DiskIoMgr::ScanRange* range = scanner->stream()->scan_range();
  RowBatch* first = scanner->batch();
  int64_t attached = 0;
  for (int i = 0; i < 8; ++i) {
    DiskIoMgr::BufferDescriptor* buffer = nullptr;
    ASSERT_TRUE(range->GetNext(&buffer).ok());
    // The length is read before AddIoBuffer, which passes the buffer to the batch; the next commit
    // may hand that batch on.
    attached += buffer->len();
    scanner->batch()->AddIoBuffer(buffer);
    // The node counts the I/O buffers held by scanners and queued batches. This test attaches
    // buffers by hand, so it has to do the counting as well.
    f.node()->num_owned_io_buffers()++;
    ASSERT_TRUE(scanner->CommitRows(0).ok());
    // After buffers one to seven, 1 to 7 MiB are attached and the batch must stay; the commit
    // after the eighth reaches 8388608 bytes and replaces it.
    if (attached < 8 * kBuffer) {
      EXPECT_EQ(first, scanner->batch()) << attached;
    }
  }
  EXPECT_EQ(8 * kBuffer, attached);
  EXPECT_NE(first, scanner->batch());
  scanner->Close();
}

TEST_F(HdfsScannerTest, UnsupportedDelimitersAreRefusedAtPrepare) {
  struct Row {
    char line, field, collection, escape;
    const char* error;
  };
  // Each row breaks one rule, and the text is the part of the error that names it. In the second
  // row the comma is field delimiter, collection delimiter and escape character at once, and the
  // message expected is the one about the escape.
  const std::vector<Row> rows = {
      {'\n', '\n', ',', 0, "the field delimiter '\\n' equals the line delimiter"},
      {'\n', ',', ',', ',', "the escape character ',' equals the field delimiter"},
      {'\n', ',', '\n', 0, "the collection delimiter '\\n' equals the line delimiter"},
  };
  for (const Row& row : rows) {
    ScanSpec spec;
    spec.types = {TYPE_INT};
    spec.line_delim = row.line;
    spec.field_delim = row.field;
    spec.collection_delim = row.collection;
    spec.escape_char = row.escape;
    ScanFixture f(spec);
    // The refusal comes from preparing the node, so the fixture's status is already an error and
    // no scanner may be made on it.
    ASSERT_FALSE(f.status().ok());
    const std::string error = f.status().GetErrorMsg();
    EXPECT_NE(std::string::npos, error.find("Partition 1 (")) << error;
    EXPECT_NE(std::string::npos, error.find(row.error)) << error;
  }
}

// --- A CSV file written by DuckDB, read back row for row ---

// The columns, their DuckDB types and how DuckDB makes row i of each.
struct DuckColumn {
  // The type the scan node uses for the column. It has to agree with duck_type, since the two
  // readers parse the same text and their results are compared as strings.
  ColumnType type;
  const char* duck_type;
  // A SQL expression over i, the row number from 0. It must not produce a comma, quote or line
  // break, because the file is read as plain fields.
  const char* value;
};

const std::vector<DuckColumn>& DuckColumns() {
  // The first column is the bare row number, never NULL, because the expected rows are ordered by
  // it. The NULL conditions use different moduli so that NULLs fall in varying combinations of
  // columns. For strings the NULL case is tested first: i = 23 meets both conditions and is NULL,
  // while i = 0 is the empty string. FLOAT and DOUBLE values are multiples of 1/4 and 1/8, which
  // binary floating point holds exactly.
  static const std::vector<DuckColumn> columns = {
      {TYPE_INT, "INTEGER", "i"},
      {TYPE_BOOLEAN, "BOOLEAN", "CASE WHEN i % 11 = 1 THEN NULL ELSE i % 3 = 0 END"},
      {TYPE_TINYINT, "TINYINT", "CAST(i % 256 - 128 AS TINYINT)"},
      {TYPE_SMALLINT, "SMALLINT", "CAST((i * 37) % 65536 - 32768 AS SMALLINT)"},
      {TYPE_INT, "INTEGER",
       "CASE WHEN i % 13 = 2 THEN NULL ELSE CAST((i * 2654435761) % 4294967296 - 2147483648 AS "
       "INTEGER) END"},
      {TYPE_BIGINT, "BIGINT",
       "CAST((CAST(i AS HUGEINT) * 6364136223846793005) % 9223372036854775807 - "
       "4611686018427387904 AS BIGINT)"},
      {TYPE_FLOAT, "FLOAT", "CAST((i % 4096) * 0.25 - 512 AS FLOAT)"},
      {TYPE_DOUBLE, "DOUBLE",
       "CASE WHEN i % 17 = 3 THEN NULL ELSE CAST(i AS DOUBLE) * 1.125 - 40000 END"},
      {TYPE_TIMESTAMP, "TIMESTAMP",
       "TIMESTAMP '1970-01-01 00:00:00' + to_seconds(CAST((i * 7919) % 2000000000 AS BIGINT))"},
      {TYPE_STRING, "VARCHAR",
       "CASE WHEN i % 19 = 4 THEN NULL WHEN i % 23 = 0 THEN '' "
       "ELSE 's' || i || repeat('x', i % 9) END"},
      {ColumnType::CreateDecimalType(9, 2), "DECIMAL(9,2)",
       "CAST(((i * 7907) % 200000000 - 100000000) / 100.0 AS DECIMAL(9,2))"},
      {ColumnType::CreateDecimalType(18, 4), "DECIMAL(18,4)",
       "CAST(((i * 104729) % 2000000000000 - 1000000000000) / 10000.0 AS DECIMAL(18,4))"},
      {ColumnType::CreateDecimalType(38, 10), "DECIMAL(38,10)",
       "CAST(CAST(i AS DECIMAL(38,10)) * 1234567.8901234567 - 99999999 AS DECIMAL(38,10))"},
  };
  return columns;
}

std::string Int128Text(__int128 v) {
  // The digit loop below would produce nothing for 0.
  if (v == 0) return "0";
  bool negative = v < 0;
  // Negated as an unsigned number, because the smallest __int128 has no positive counterpart and
  // negating it as signed would overflow.
  unsigned __int128 u = negative ? -static_cast<unsigned __int128>(v) : v;
  std::string digits;
  while (u != 0) {
    digits.push_back(static_cast<char>('0' + static_cast<int>(u % 10)));
    u /= 10;
  }
  // Digits are collected from the lowest up, so the sign goes last and the reversal puts it in
  // front: -120 is gathered as "021-" and becomes "-120".
  if (negative) digits.push_back('-');
  std::reverse(digits.begin(), digits.end());
  return digits;
}

// A decimal as DuckDB prints it: all fraction digits of the scale.
std::string DecimalText(__int128 unscaled, int scale) {
  bool negative = unscaled < 0;
  // The sign is taken off first so that the padding and the point deal with digits only.
  std::string digits = Int128Text(negative ? -unscaled : unscaled);
  if (scale > 0) {
    // At least one digit must remain before the point, hence <= and not <. With scale 2, an
    // unscaled 5 is padded to "005" and becomes "0.05"; 12 is padded to "012" and becomes "0.12".
    if (static_cast<int>(digits.size()) <= scale) {
      digits = std::string(scale + 1 - digits.size(), '0') + digits;
    }
    digits.insert(digits.size() - scale, ".");
  }
  return (negative ? "-" : "") + digits;
}

// The canonical text of one slot, the same as the DuckDB query below makes.
std::string Canonical(const Tuple* tuple, const SlotDescriptor* slot) {
  // Tested before the slot is read: the bytes of a NULL slot carry no value.
  if (tuple->IsNull(slot->null_indicator_offset())) return "NULL";
  const void* v = tuple->GetSlot(slot->tuple_offset());
  char buf[64];
  switch (slot->type().type) {
    case TYPE_BOOLEAN: return LoadSlot<uint8_t>(v) ? "true" : "false";
    case TYPE_TINYINT: return std::to_string(LoadSlot<int8_t>(v));
    case TYPE_SMALLINT: return std::to_string(LoadSlot<int16_t>(v));
    case TYPE_INT: return std::to_string(LoadSlot<int32_t>(v));
    case TYPE_BIGINT: return std::to_string(LoadSlot<int64_t>(v));
    case TYPE_FLOAT:
      // Nine significant digits tell any two floats apart, and seventeen any two doubles. The
      // DuckDB query uses the same formats, so equal values give equal text.
      snprintf(buf, sizeof(buf), "%.9g", static_cast<double>(LoadSlot<float>(v)));
      return buf;
    case TYPE_DOUBLE:
      snprintf(buf, sizeof(buf), "%.17g", LoadSlot<double>(v));
      return buf;
    case TYPE_TIMESTAMP: {
      std::string out;
      RawValue::PrintValue(v, slot->type(), -1, &out);
      return out;
    }
    case TYPE_STRING: {
      StringValue s = LoadSlot<StringValue>(v);
      // Built from pointer and length, as the slot's string has no terminating zero to rely on.
      return std::string(s.ptr, s.len);
    }
    case TYPE_DECIMAL:
      // The slot's size tells how the unscaled integer is stored. The precisions 9, 18 and 38 in
      // DuckColumns are there to reach the 4-byte, 8-byte and 16-byte forms.
      switch (slot->slot_size()) {
        case 4: return DecimalText(LoadSlot<int32_t>(v), slot->type().scale);
        case 8: return DecimalText(LoadSlot<int64_t>(v), slot->type().scale);
        default: return DecimalText(LoadSlot<__int128>(v), slot->type().scale);
      }
    default:
      return "?";
  }
}

std::string ReadFile(const std::string& path) {
  // Binary mode keeps the bytes as DuckDB wrote them. A file that cannot be opened gives an empty
  // string, which the row count check in the test catches for the expected rows.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST_F(HdfsScannerTest, DuckDbCsvReadsBackRowForRow) {
  const std::string modules = DuckDbPeer::FindModules("");
  ASSERT_FALSE(modules.empty()) << "@duckdb/node-api is missing: run scripts/setup";
  DuckDbPeer duck;
  ASSERT_EQ("", duck.Start(modules));
  ScopedTempDir dir;
  const std::string csv = dir.path() + "/data.csv";
  const std::string expected_path = dir.path() + "/expected.csv";
  const int kRows = 3000;
  std::string select, columns, canonical;
  // Builds three lists in the same column order: the expressions that write the file, the types
  // that read it back, and the text form of each column for the comparison.
  for (size_t c = 0; c < DuckColumns().size(); ++c) {
    const DuckColumn& col = DuckColumns()[c];
    const std::string name = "c" + std::to_string(c);
    select += std::string(c ? ", " : "") + col.value + " AS " + name;
    columns += std::string(c ? ", " : "") + "'" + name + "': '" + col.duck_type + "'";
    std::string text;
    switch (col.type.type) {
      case TYPE_FLOAT: text = "printf('%.9g', CAST(" + name + " AS DOUBLE))"; break;
      case TYPE_DOUBLE: text = "printf('%.17g', " + name + ")"; break;
      case TYPE_TIMESTAMP: text = "strftime(" + name + ", '%Y-%m-%d %H:%M:%S')"; break;
      default: text = "CAST(" + name + " AS VARCHAR)";
    }
    // concat_ws leaves out NULL arguments, which would shift the columns after them; coalesce
    // turns each NULL into the word Canonical uses.
    canonical += std::string(c ? ", " : "") + "coalesce(" + text + ", 'NULL')";
  }
  // NULL is written as \N so that it stays distinct from the empty strings of the VARCHAR column.
  ASSERT_EQ("", duck.Run("COPY (SELECT " + select + " FROM range(0, " + std::to_string(kRows) +
                         ") t(i)) TO '" + csv + "' (FORMAT csv, HEADER false, NULLSTR '\\N')"));
  // DuckDB reads its own CSV file back instead of reusing the query's values, so both readers
  // start from the same bytes. ORDER BY c0 restores the row order of the file, in which the
  // scanner returns its rows.
  ASSERT_EQ("", duck.Run("COPY (SELECT concat_ws('|', " + canonical + ") FROM read_csv('" + csv +
                         "', header = false, delim = ',', nullstr = '\\N', auto_detect = false, "
                         "columns = {" + columns + "}) ORDER BY c0) TO '" + expected_path +
                         "' (FORMAT csv, HEADER false)"));
  std::vector<std::string> expected;
  {
    std::stringstream lines(ReadFile(expected_path));
    for (std::string line; std::getline(lines, line);) expected.push_back(line);
  }
  ASSERT_EQ(static_cast<size_t>(kRows), expected.size());
  const std::string text = ReadFile(csv);
  // DuckDB would strip quotes when reading, while the scanner is handed the raw text with the
  // quotes in it, so the comparison only makes sense for a file without them.
  ASSERT_EQ(std::string::npos, text.find('"')) << "DuckDB quoted a value";

  for (bool sse : {true, false}) {
    CpuInfo::EnableFeature(CpuInfo::SSE4_2, sse);
    ScanSpec spec;
    for (const DuckColumn& col : DuckColumns()) spec.types.push_back(col.type);
    // 97 does not divide 3000 (30 * 97 = 2910), so the rows cannot fill a whole number of batches.
    spec.batch_size = 97;
    ScanFixture f(spec);
    ASSERT_TRUE(f.status().ok()) << f.status().GetErrorMsg();
    std::unique_ptr<MemoryTextScanner> scanner = NewScanner(&f);
    scanner->text = text;
    // Fixed seeds make a failure repeatable, and a different one per pass gives the two paths
    // different cuts.
    std::mt19937 rng(sse ? 1 : 2);
    // Forty positions inside the text, unsorted and possibly repeated. The modulo needs a
    // non-empty text, which the row count check above has established.
    for (int i = 0; i < 40; ++i) scanner->cuts.push_back(static_cast<int>(rng() % text.size()));
    // The scanner fills batches while this thread takes them, as a scanner
    // thread and the node's consumer do.
    Status scan_status;
    // Scanning needs a thread of its own: handing on a batch waits while the node's queue is full,
    // so a single thread would block before it came to take anything out.
    std::thread scan([&]() {
      scan_status = scanner->ProcessSplit();
      scanner->Close();
      // Must follow Close, which passes on the last, partly filled batch. SetDone shuts the queue
      // down, so the other order would lose those rows.
      f.node()->SetDone();
    });
    std::vector<std::string> got;
    const TupleDescriptor* desc = f.node()->tuple_desc();
    bool eos = false;
    while (!eos) {
      // A new batch each round. The text of its rows is copied into 'got' before the batch and the
      // memory its strings point into go away. Rows are taken before eos is looked at, since the
      // last batch may hold some.
      RowBatch batch(f.node()->row_desc(), f.state()->batch_size(), f.node()->mem_tracker());
      Status status = f.node()->GetNext(f.state(), &batch, &eos);
      ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
      for (int r = 0; r < batch.num_rows(); ++r) {
        const Tuple* tuple = batch.GetRow(r)->GetTuple(0);
        std::string line;
        for (size_t s = 0; s < desc->slots().size(); ++s) {
          line += (s ? "|" : "") + Canonical(tuple, desc->slots()[s]);
        }
        got.push_back(line);
      }
    }
    // Joined before scan_status is read, since the scanning thread writes it.
    scan.join();
    ASSERT_TRUE(scan_status.ok()) << scan_status.GetErrorMsg();
    EXPECT_EQ("", f.state()->ErrorLog());
    // An ASSERT, because the loop below indexes 'expected' with the row numbers of 'got'.
    ASSERT_EQ(expected.size(), got.size());
    for (size_t r = 0; r < got.size(); ++r) {
      ASSERT_EQ(expected[r], got[r]) << "row " << r << (sse ? " (block path)" : " (byte path)");
    }
  }
}

}  // namespace
}  // namespace orvex
