// Copyright (c) the Orvex developers.
//
// The delimited-text writer: the bytes of each type and its escaping, when
// it writes (counted by the HDFS layer per file), a batch of more text than
// one write can take, and files read back by PostgreSQL's COPY and by a
// small reader of our own.

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exec/hdfs-table-sink-test-util.h"
#include "exec/hdfs-text-table-writer.h"
#include "exec/testutil/hdfs-scan-ranges.h"
#include "exec/testutil/scan-checks.h"
#include "platform/hdfs/hdfs-fault.h"
#include "exprs/expr.h"
#include "runtime/descriptors.h"
#include "runtime/mem-pool.h"
#include "runtime/raw-value.h"
#include "runtime/string-parser.h"
#include "runtime/string-value.h"
#include "runtime/tuple-row.h"
#include "runtime/tuple.h"
#include "util/postgres-sandbox.h"
#include "util/object-pool.h"
#include "util/url-coding.h"

namespace orvex {
namespace {

typedef std::optional<std::string> Field;

class HdfsTextTableWriterTest : public testing::Test {
 protected:
  void SetUp() override { SinkTestEnv::HdfsRoot(); }
  void TearDown() override {
    orvexHdfsClearFaults();
    orvexHdfsClearWriteStats();
    EXPECT_EQ(0, SinkTestEnv::OpenFiles());
  }
};

TEST_F(HdfsTextTableWriterTest, BytesOfEachTypeAndTheirEscaping) {
  struct Case {
    std::string name;
    std::vector<TestColumn> columns;
    std::vector<TestTable::Row> rows;
    // The partition's text format and the table's NULL text.
    char field_delim = ',';
    char line_delim = '\n';
    char escape_char = '\\';
    char collection_delim = 0;
    std::string null_text = "\\N";
    // Output expressions beyond the table's columns.
    int extra_exprs = 0;
    std::string expected;
  };
  const ColumnType dec = ColumnType::CreateDecimalType(10, 2);
  std::vector<Case> cases = {
      {"the delimiter and the escape character",
       {{"s", TYPE_STRING}, {"t", TYPE_STRING}},
       {{std::string("a,b\\c"), std::string("x,y\\")}},
       ',', '\n', '\\', 0, "\\N", 0,
       "a\\,b\\\\c,x\\,y\\\\\n"},
      {"the line delimiter, a carriage return and the collection delimiter",
       {{"s", TYPE_STRING}, {"t", TYPE_STRING}},
       {{std::string("l\nm\rn\x02o"), std::string("\n\r\x02z")}},
       ',', '\n', '\\', '\x02', "\\N", 0,
       "l\\\nm\\\rn\\\x02o,\\\n\\\r\\\x02z\n"},
      {"another line delimiter: a carriage return and a line feed are data",
       {{"s", TYPE_STRING}},
       {{std::string("a|b\rc\nd")}},
       ',', '|', '\\', 0, "\\N", 0,
       "a\\|b\rc\nd|"},
      {"no escape character: the bytes as they are",
       {{"s", TYPE_STRING}, {"t", TYPE_STRING}},
       {{std::string("a,b\\c\nd\0e", 9), std::string("\0,\\\n", 4)}},
       ',', '\n', '\0', 0, "\\N", 0,
       std::string("a,b\\c\nd\0e,\0,\\\n\n", 15)},
      {"the NULL text unescaped, whatever it holds",
       {{"s", TYPE_STRING}, {"i", TYPE_INT}},
       {{std::nullopt, std::nullopt}, {std::string(""), std::string("7")}},
       ',', '\n', '\\', 0, "N,\\", 0,
       "N,\\,N,\\\n,7\n"},
      {"one column: no field delimiter, every row ends with a line",
       {{"s", TYPE_STRING}},
       {{std::string("a")}, {std::string("b")}},
       ',', '\n', '\\', 0, "\\N", 0,
       "a\nb\n"},
      {"expressions past the table's columns are not written",
       {{"i", TYPE_INT}, {"j", TYPE_INT}},
       {{std::string("1"), std::string("2")}},
       ',', '\n', '\\', 0, "\\N", 1,
       "1\n"},
      {"FLOAT and DOUBLE at 16 digits, and the values that are not numbers",
       {{"d", TYPE_DOUBLE}, {"f", TYPE_FLOAT}},
       {{std::string("1.5"), std::string("0.1")},
        {std::string("Infinity"), std::string("-Infinity")},
        {std::string("NaN"), std::string("1e30")},
        {std::string("0.1"), std::string("-0")},
        {std::string("1e300"), std::string("3.4028235e38")},
        {std::string("0.30000000000000004"), std::string("16777217")}},
       ',', '\n', '\\', 0, "\\N", 0,
       "1.5,0.1000000014901161\nInfinity,-Infinity\nNaN,1.000000015047466e+30\n"
       "0.1,-0\n1e+300,3.402823466385289e+38\n0.3,16777216\n"},
      {"DECIMAL, TIMESTAMP, BOOLEAN and the integers",
       {{"m", dec}, {"t", TYPE_TIMESTAMP}, {"b", TYPE_BOOLEAN},
        {"y", TYPE_TINYINT}, {"l", TYPE_BIGINT}},
       {{std::string("-0.05"), std::string("2014-03-04 05:06:07.000000123"),
         std::string("true"), std::string("-128"), std::string("-9223372036854775808")},
        {std::string("12345678.9"), std::string("1400-01-01"),
         std::string("false"), std::string("127"), std::string("0")}},
       ',', '\n', '\\', 0, "\\N", 0,
       "-0.05,2014-03-04 05:06:07.000000123,true,-128,-9223372036854775808\n"
       "12345678.90,1400-01-01 00:00:00,false,127,0\n"},
  };
  // "0.30000000000000004" needs 17 digits: at 16 it is written as 0.3 and
  // reads back as another double. Kept so: stored files have 16 digits.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestTable rows("src", c.columns);
    for (const TestTable::Row& row : c.rows) rows.AddRow(row);
    TableSpec spec = TableSpec::Make(static_cast<int>(c.columns.size()) - c.extra_exprs, 0);
    spec.null_column_value = c.null_text;
    HdfsPartitionSpec& p = spec.partitions[0];
    p.field_delim = c.field_delim;
    p.line_delim = c.line_delim;
    p.escape_char = c.escape_char;
    p.collection_delim = c.collection_delim;
    SinkRun run(spec, &rows);
    std::vector<TExpr> exprs;
    for (size_t i = 0; i < c.columns.size(); ++i) exprs.push_back(run.Col(static_cast<int>(i)));
    run.set_output_exprs(exprs);
    Status status = run.PrepareAndRun();
    ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
    std::string file = run.PathsOf(0, "", "").tmp_file;
    EXPECT_EQ(c.expected, SinkTestEnv::ReadFile(file));
    const TInsertPartitionStatus& s = run.state()->per_partition_status()->at("");
    EXPECT_EQ(static_cast<int64_t>(c.expected.size()), s.stats.bytes_written);
    EXPECT_EQ(static_cast<int64_t>(c.rows.size()), s.num_appended_rows);
  }
}

// CHAR values have no slots in this build; they reach the writer only from
// expressions, so the writer is driven directly with CHAR literals.
TEST_F(HdfsTextTableWriterTest, CharValuesAreEscapedAsStringsAre) {
  struct Case {
    std::string value;
    char escape_char;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"x,y\\", '\\', "x\\,y\\\\|"},
      // The line delimiter is "|": line feeds and carriage returns are data.
      {"\n\r\x02|", '\\', "\n\r\\\x02\\||"},
      {"a,b\n", '\0', "a,b\n|"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.value));
    TestTable no_rows("src", {{"i", TYPE_INT}});
    TableSpec spec = TableSpec::Make(1, 0);
    spec.partitions[0].line_delim = '|';
    spec.partitions[0].escape_char = c.escape_char;
    spec.partitions[0].collection_delim = '\x02';
    SinkRun run(spec, &no_rows);
    ASSERT_TRUE(run.Prepare().ok());
    ASSERT_TRUE(run.Open().ok());
    auto* sink = dynamic_cast<HdfsTableSink*>(run.sink());
    ASSERT_NE(nullptr, sink);
    ObjectPool* pool = run.state()->obj_pool();
    Expr* literal =
        Expr::CreateLiteral(pool, ColumnType::CreateCharType(static_cast<int>(c.value.size())),
                            c.value);
    ASSERT_NE(nullptr, literal);
    ASSERT_TRUE(Expr::Prepare(literal, run.state(), RowDescriptor(), true).ok());
    const auto* table = dynamic_cast<const HdfsTableDescriptor*>(
        run.state()->desc_tbl().GetTableDescriptor(0));
    ASSERT_NE(nullptr, table);
    OutputPartition output;
    output.hdfs_connection = SinkTestEnv::Fs();
    output.current_file_name = spec.base_dir + "/char-file";
    output.tmp_file =
        hdfsOpenFile(output.hdfs_connection, output.current_file_name.c_str(), O_WRONLY, 0, 0, 0);
    ASSERT_NE(nullptr, output.tmp_file);
    HdfsTextTableWriter writer(sink, run.state(), &output, table->GetPartition(-1), table,
                               {literal});
    RowBatch batch(run.runner()->root()->row_desc(), 1, run.state()->instance_mem_tracker());
    batch.AddRow();
    batch.CommitLastRow();
    bool new_file = true;
    ASSERT_TRUE(writer.AppendRowBatch(&batch, {}, &new_file).ok());
    EXPECT_FALSE(new_file);
    ASSERT_TRUE(writer.Finalize().ok());
    writer.Close();
    ASSERT_EQ(0, hdfsCloseFile(output.hdfs_connection, output.tmp_file));
    EXPECT_EQ(c.expected, SinkTestEnv::ReadFile(output.current_file_name));
    EXPECT_EQ(1, output.num_rows);
  }
}

// The writes one file got, as the HDFS layer counted them.
orvexHdfsWriteStats WritesTo(const std::string& path) {
  orvexHdfsWriteStats stats{0, 0, 0, 0};
  if (orvexHdfsGetWriteStats(path.c_str(), &stats) != 0) {
    EXPECT_EQ(ENOENT, errno);
  }
  return stats;
}

TEST_F(HdfsTextTableWriterTest, WritesAtFiftyKilobytesAndAtTheEnd) {
  struct Case {
    std::string name;
    // Rows of one STRING column, each of this many bytes with its line end.
    std::vector<int> row_bytes;
    // hdfsWrite calls and bytes after the batch, then after eos.
    int calls_after_batch;
    int64_t bytes_after_batch;
    int calls_after_eos;
  };
  std::vector<int> just_below(512, 100);
  just_below.back() = 99;
  const std::vector<Case> cases = {
      {"51,199 bytes: nothing yet, everything at the end", just_below, 0, 0, 1},
      {"51,200 bytes: one write, then one of length 0", std::vector<int>(512, 100), 1, 51200, 2},
      {"no rows: one write of length 0", {}, 0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestTable rows("src", {{"s", TYPE_STRING}});
    int64_t total = 0;
    for (int n : c.row_bytes) {
      rows.AddRow({std::string(n - 1, 'x')});
      total += n;
    }
    TableSpec spec = TableSpec::Make(1, 0);
    std::string pattern = spec.base_dir + "/*";
    ASSERT_EQ(0, orvexHdfsWatchWrites(pattern.c_str(), 0));
    // Every row in one batch.
    SinkRun run(spec, &rows, 1024);
    ASSERT_TRUE(run.Prepare().ok());
    ASSERT_TRUE(run.Open().ok());
    bool done = false;
    while (!done) ASSERT_TRUE(run.SendBatch(&done).ok());
    std::string file = run.PathsOf(0, "", "").tmp_file;
    orvexHdfsWriteStats stats = WritesTo(file);
    EXPECT_EQ(c.calls_after_batch, stats.calls);
    EXPECT_EQ(c.bytes_after_batch, stats.bytes);
    ASSERT_TRUE(run.SendEos().ok());
    stats = WritesTo(file);
    EXPECT_EQ(c.calls_after_eos, stats.calls);
    EXPECT_EQ(total, stats.bytes);
    EXPECT_EQ(total, static_cast<int64_t>(SinkTestEnv::ReadFile(file).size()));
    orvexHdfsClearWriteStats();
  }
}

// One batch holding more text than 2^31 bytes: four rows whose STRING
// values all point at one buffer of 600 MiB with a byte to escape every
// 4 KiB. The layer drops the bytes after counting and hashing them, so
// the disk never holds them; the count and the CRC show that every byte
// came out once, in order, escaped.
TEST_F(HdfsTextTableWriterTest, ABatchPastTwoGigabytesIsWrittenInPieces) {
  const int64_t value_bytes = 600LL << 20;
  const int num_rows = 4;
  std::string value(value_bytes, 'x');
  for (int64_t i = 0; i < value_bytes; i += 4096) value[i] = (i / 4096) % 2 == 0 ? ',' : '\\';

  TestTable no_rows("src", {{"s", TYPE_STRING}});
  TableSpec spec = TableSpec::Make(1, 0);
  std::string pattern = spec.base_dir + "/*";
  ASSERT_EQ(0, orvexHdfsWatchWrites(pattern.c_str(), 1));
  SinkRun run(spec, &no_rows);
  ASSERT_TRUE(run.Prepare().ok());
  ASSERT_TRUE(run.Open().ok());

  const RowDescriptor& row_desc = run.runner()->root()->row_desc();
  const TupleDescriptor* tuple_desc = run.state()->desc_tbl().GetTupleDescriptor(run.tuple_id());
  RowBatch batch(row_desc, num_rows, run.state()->instance_mem_tracker());
  StringValue sv(&value[0], static_cast<int>(value_bytes));
  for (int r = 0; r < num_rows; ++r) {
    int idx = batch.AddRow();
    Tuple* tuple = Tuple::Create(tuple_desc->byte_size(), batch.tuple_data_pool());
    memcpy(tuple->GetSlot(tuple_desc->slots()[0]->tuple_offset()), &sv, sizeof(sv));
    batch.GetRow(idx)->SetTuple(0, tuple);
    batch.CommitLastRow();
  }
  Status status = run.sink()->Send(run.state(), &batch, false);
  ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
  batch.Reset();
  status = run.sink()->Send(run.state(), &batch, true);
  ASSERT_TRUE(status.ok()) << status.GetErrorMsg();

  // The expected bytes: one row's, escaped a piece at a time, then the
  // four rows' CRCs joined.
  uLong row_crc = 0;
  int64_t row_bytes = 0;
  std::vector<char> piece(2 << 20);
  for (int64_t done = 0; done < value_bytes; done += 1 << 20) {
    char* out = piece.data();
    for (int64_t i = done; i < done + (1 << 20); ++i) {
      if (value[i] == ',' || value[i] == '\\') *out++ = '\\';
      *out++ = value[i];
    }
    if (done + (1 << 20) == value_bytes) *out++ = '\n';
    row_crc = crc32(row_crc, reinterpret_cast<const Bytef*>(piece.data()), out - piece.data());
    row_bytes += out - piece.data();
  }
  uLong crc = row_crc;
  for (int r = 1; r < num_rows; ++r) crc = crc32_combine(crc, row_crc, row_bytes);
  int64_t expected_bytes = row_bytes * num_rows;
  ASSERT_GT(expected_bytes, (1LL << 31));
  orvexHdfsWriteStats stats = WritesTo(run.PathsOf(0, "", "").tmp_file);
  EXPECT_EQ(expected_bytes, stats.bytes);
  EXPECT_EQ(static_cast<uint32_t>(crc), stats.crc32);
  // The buffer stayed bounded: no write came near the 2 GiB an int holds.
  EXPECT_LE(stats.largest, 8LL << 20);
  const TInsertPartitionStatus& s = run.state()->per_partition_status()->at("");
  EXPECT_EQ(expected_bytes, s.stats.bytes_written);
  EXPECT_EQ(num_rows, s.num_appended_rows);
}

// ---- Reading the files back ----

struct SourceRow {
  int64_t id;
  Field s;
  Field i;
  Field d;
  // Partition keys (for the partitioned INSERT).
  Field k1;
  Field k2;
};

// Strings made of what the text format must escape or could mistake for
// structure, and bytes beyond ASCII.
std::vector<SourceRow> RandomRows(int n, uint64_t seed) {
  const std::vector<std::string> pieces = {",", "\\", "\n", "\r", "\\N", "N", "a", "b c",
                                           "\x80", "\xff", "\xc3\xa9", "|"};
  const std::vector<std::string> doubles = {"Infinity", "-Infinity", "NaN", "0", "-0",
                                            "1e308", "5e-324", "0.1", "123456.789"};
  std::mt19937_64 rng(seed);
  std::vector<SourceRow> rows;
  for (int id = 0; id < n; ++id) {
    SourceRow row;
    row.id = id;
    if (rng() % 10 != 0) {
      std::string s;
      int len = rng() % 8;
      for (int k = 0; k < len; ++k) s += pieces[rng() % pieces.size()];
      row.s = s;
    }
    if (rng() % 10 != 0) row.i = std::to_string(static_cast<int64_t>(rng()));
    if (rng() % 10 != 0) {
      if (rng() % 4 == 0) {
        row.d = doubles[rng() % doubles.size()];
      } else {
        double d;
        uint64_t bits = rng();
        memcpy(&d, &bits, sizeof(d));
        if (!std::isfinite(d)) d = 1.0;
        char text[64];
        snprintf(text, sizeof(text), "%.17g", d);
        row.d = text;
      }
    }
    if (rng() % 8 != 0) row.k1 = std::to_string(rng() % 3);
    const char* k2[] = {"x", "y/z", "", "é"};
    if (rng() % 8 != 0) row.k2 = std::string(k2[rng() % 4]);
    rows.push_back(row);
  }
  return rows;
}

// A double of the source (read as the source node reads it) as the file
// holds it: at 16 significant digits.
double AtSixteenDigits(const std::string& text) {
  StringParser::ParseResult result;
  double d = StringParser::StringToFloat<double>(text.data(), static_cast<int>(text.size()),
                                                 &result);
  EXPECT_EQ(StringParser::PARSE_SUCCESS, result) << text;
  std::string printed;
  RawValue::PrintValue(&d, ColumnType(TYPE_DOUBLE), -1, &printed);
  return strtod(printed.c_str(), nullptr);
}

bool SameDouble(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return a == b && std::signbit(a) == std::signbit(b);
}

// A small reader of the format: rows end at an unescaped line delimiter,
// fields at an unescaped field delimiter; the escape character makes the
// next byte data; an unescaped field equal to the NULL text is NULL.
std::vector<std::vector<Field>> ReadText(const std::string& text) {
  std::vector<std::vector<Field>> rows;
  std::vector<Field> row;
  std::string field;
  bool escaped_any = false;
  auto end_field = [&]() {
    if (!escaped_any && field == "\\N") {
      row.push_back(std::nullopt);
    } else {
      row.push_back(field);
    }
    field.clear();
    escaped_any = false;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\\' && i + 1 < text.size()) {
      // "\N" is the NULL text when it is the whole field.
      if (text[i + 1] == 'N' && field.empty()) {
        field = "\\N";
        ++i;
        continue;
      }
      field += text[++i];
      escaped_any = true;
    } else if (c == ',') {
      end_field();
    } else if (c == '\n') {
      end_field();
      rows.push_back(row);
      row.clear();
    } else {
      field += c;
    }
  }
  EXPECT_TRUE(field.empty() && row.empty()) << "the file does not end with a line";
  return rows;
}

std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (char c : bytes) {
    out += digits[static_cast<uint8_t>(c) >> 4];
    out += digits[static_cast<uint8_t>(c) & 0xF];
  }
  return out;
}

class TextRoundTripTest : public HdfsTextTableWriterTest,
                          public testing::WithParamInterface<bool> {};

// Random rows written by the sink (unpartitioned, or by two dynamic keys),
// the staged files moved as the coordinator moves them, then read by
// PostgreSQL's COPY (text format, "," between fields, "\N" for NULL) into a
// SQL_ASCII database and by the small reader above: both give back the
// source rows, doubles at 16 digits; and so does the project's own text
// scanner over random splits of the files.
TEST_P(TextRoundTripTest, PostgresReadsWhatTheWriterWrote) {
  const bool partitioned = GetParam();
  std::vector<SourceRow> source = RandomRows(700, partitioned ? 2 : 1);
  TestTable rows("src", {{"id", TYPE_INT},
                         {"s", TYPE_STRING},
                         {"i", TYPE_BIGINT},
                         {"d", TYPE_DOUBLE},
                         {"k1", TYPE_INT},
                         {"k2", TYPE_STRING}});
  for (const SourceRow& r : source) {
    rows.AddRow({std::to_string(r.id), r.s, r.i, r.d, r.k1, r.k2});
  }
  TableSpec spec = TableSpec::Make(4, partitioned ? 2 : 0);
  SinkRun run(spec, &rows, 100);
  if (partitioned) run.set_partition_key_exprs({run.Col(4), run.Col(5)});
  Status status = run.PrepareAndRun();
  ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
  run.Close();
  std::vector<std::string> files = run.MoveStagedFiles();
  ASSERT_EQ(run.state()->per_partition_status()->size(), files.size());
  for (const auto& entry : *run.state()->hdfs_files_to_move()) {
    if (entry.second.empty()) {
      EXPECT_FALSE(SinkTestEnv::Exists(entry.first)) << entry.first;
    }
  }

  // The partition each row must be in. The string key's few values have
  // their directory names written out: "\xc3\xa9" is escaped whole, since
  // the hive-compatible set takes its first byte, and a name escaped byte by
  // byte would not be UTF-8.
  const std::map<std::string, std::string> key_directory = {
      {"x", "x"}, {"y/z", "y%2Fz"}, {"\xc3\xa9", "%C3%A9"}};
  auto expected_name = [&](const SourceRow& r) {
    if (!partitioned) return std::string();
    auto step = [&](const std::string& col, const Field& v) {
      if (!v.has_value() || v->empty()) return col + "=" + spec.null_partition_key_value + "/";
      std::string enc;
      auto known = key_directory.find(*v);
      if (known != key_directory.end()) {
        enc = known->second;
      } else {
        UrlEncode(*v, &enc, true);
      }
      return col + "=" + enc + "/";
    };
    return step("p0", r.k1) + step("p1", r.k2);
  };

  // Our own reading.
  std::map<int64_t, std::string> file_of_row;
  std::map<int64_t, std::vector<Field>> ours;
  for (const std::string& file : files) {
    std::string name = file.substr(spec.base_dir.size() + 1);
    name = name.substr(0, name.rfind('/') + 1);
    for (std::vector<Field>& fields : ReadText(SinkTestEnv::ReadFile(file))) {
      ASSERT_EQ(4u, fields.size());
      int64_t id = std::stoll(*fields[0]);
      file_of_row[id] = name;
      ours[id] = fields;
    }
  }
  ASSERT_EQ(source.size(), ours.size());
  for (const SourceRow& r : source) {
    SCOPED_TRACE("row " + std::to_string(r.id));
    EXPECT_EQ(expected_name(r), file_of_row[r.id]);
    const std::vector<Field>& f = ours[r.id];
    EXPECT_EQ(r.s, f[1]);
    EXPECT_EQ(r.i, f[2]);
    ASSERT_EQ(r.d.has_value(), f[3].has_value());
    if (r.d) {
      EXPECT_TRUE(SameDouble(AtSixteenDigits(*r.d), strtod(f[3]->c_str(), nullptr)));
    }
  }

  // The project's own text scanner: one partition per directory, each file
  // cut into random splits, scanned through the scan node's threads.
  {
    PlanBuilder builder;
    const int t = builder.AddTuple({TYPE_INT, TYPE_STRING, TYPE_BIGINT, TYPE_DOUBLE});
    HdfsTableSpec table;
    table.null_column_value = spec.null_column_value;
    std::map<std::string, int64_t> partition_of_dir;
    std::vector<TScanRangeParams> ranges;
    std::mt19937_64 rng(3);
    for (const std::string& file : files) {
      const std::string dir = file.substr(0, file.rfind('/'));
      auto it = partition_of_dir.find(dir);
      if (it == partition_of_dir.end()) {
        HdfsPartitionSpec p = SinkPartition(static_cast<int64_t>(partition_of_dir.size()) + 1, {},
                                            dir);
        table.partitions.push_back(p);
        it = partition_of_dir.emplace(dir, p.id).first;
      }
      HdfsTestFile f;
      f.partition_id = it->second;
      f.file_name = file.substr(file.rfind('/') + 1);
      f.file_length = static_cast<int64_t>(SinkTestEnv::ReadFile(file).size());
      f.hdfs_path = file;
      for (const TScanRangeParams& r : RandomSplits(f, 4, rng())) ranges.push_back(r);
    }
    builder.SetHdfsTable(t, table);
    ScanResult scanned = RunHdfsScan(builder, PlanBuilder::HdfsScan(0, t), ranges);
    ASSERT_TRUE(scanned.status.ok()) << scanned.status.GetErrorMsg();
    std::vector<std::string> expected;
    for (const SourceRow& r : source) {
      std::string d = "\\N";
      if (r.d) {
        char buf[64];
        snprintf(buf, sizeof(buf), "%.17g", AtSixteenDigits(*r.d));
        d = CanonicalValue(std::string(buf), ColumnType(TYPE_DOUBLE));
      }
      expected.push_back(std::to_string(r.id) + "|" + CanonicalValue(r.s, ColumnType(TYPE_STRING)) +
                         "|" + CanonicalValue(r.i, ColumnType(TYPE_BIGINT)) + "|" + d);
    }
    std::sort(expected.begin(), expected.end());
    std::sort(scanned.rows.begin(), scanned.rows.end());
    EXPECT_EQ(expected, scanned.rows);
  }

  // PostgreSQL's reading.
  PostgresSandbox pg;
  std::string error = pg.Start();
  ASSERT_EQ("", error);
  std::string script =
      "CREATE DATABASE rt ENCODING 'SQL_ASCII' TEMPLATE template0 LC_COLLATE 'C' "
      "LC_CTYPE 'C';\n"
      "\\c rt\n"
      "SET client_encoding TO 'SQL_ASCII';\n"
      "CREATE TABLE t (id int, s text, i bigint, d double precision, part text);\n";
  for (const std::string& file : files) {
    std::string name = file.substr(spec.base_dir.size() + 1);
    name = name.substr(0, name.rfind('/') + 1);
    script += "\\copy t (id, s, i, d) FROM '" + SinkTestEnv::Local(file) +
              "' WITH (FORMAT text, DELIMITER ',', NULL '\\N')\n";
    script += "UPDATE t SET part = '" + name + "' WHERE part IS NULL;\n";
  }
  script +=
      "SELECT id, coalesce(encode(convert_to(s, 'SQL_ASCII'), 'hex'), 'NULL'), "
      "coalesce(i::text, 'NULL'), coalesce(d::text, 'NULL'), part FROM t ORDER BY id;\n";
  std::vector<std::string> lines;
  error = pg.RunScript(script, &lines);
  ASSERT_EQ("", error);
  ASSERT_EQ(source.size(), lines.size());
  for (size_t n = 0; n < lines.size(); ++n) {
    const SourceRow& r = source[n];
    SCOPED_TRACE("row " + std::to_string(r.id) + ": " + lines[n]);
    std::vector<std::string> cols;
    std::stringstream line(lines[n]);
    for (std::string col; std::getline(line, col, '|');) cols.push_back(col);
    if (!lines[n].empty() && lines[n].back() == '|') cols.push_back("");
    ASSERT_EQ(5u, cols.size());
    EXPECT_EQ(std::to_string(r.id), cols[0]);
    EXPECT_EQ(r.s ? Hex(*r.s) : "NULL", cols[1]);
    EXPECT_EQ(r.i.value_or("NULL"), cols[2]);
    if (r.d) {
      EXPECT_TRUE(SameDouble(AtSixteenDigits(*r.d), strtod(cols[3].c_str(), nullptr)));
    } else {
      EXPECT_EQ("NULL", cols[3]);
    }
    EXPECT_EQ(expected_name(r), cols[4]);
  }
}

INSTANTIATE_TEST_SUITE_P(Partitioning, TextRoundTripTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "TwoDynamicKeys" : "Unpartitioned";
                         });

}  // namespace
}  // namespace orvex
