// Copyright (c) the Orvex developers.
//
// Avro tables scanned end to end through the scan node's scanner threads,
// over files written by Debian's python3-avro (exec/testutil/avro-writer.py,
// optionally re-blocked by avromod) and headers and blocks assembled here:
// header and metadata errors with their messages, schema resolution by
// field name with defaults, the value encodings, split invariance in every
// codec, the logical table against the text scan, and corrupt blocks that
// are errors of their block (the rows before them kept) and never reads
// outside it.

#include "exec/hdfs-avro-scanner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "codegen/ir-functions.h"
#include "codegen/llvm-codegen.h"
#include "exec/read-write-util.h"
#include "exec/testutil/agg-builder.h"
#include "exec/testutil/avro-files.h"
#include "exec/testutil/container-files.h"
#include "exec/testutil/hdfs-scan-ranges.h"
#include "exec/testutil/logical-table.h"
#include "exec/testutil/partition-aggregate.h"
#include "exec/testutil/plan-builder.h"
#include "exec/testutil/plan-runner.h"
#include "exec/testutil/postgres-compare.h"
#include "exec/testutil/scan-checks.h"
#include "util/object-pool.h"
#include "util/scoped-temp-dir.h"

namespace orvex {
namespace {

// Puts Avro files together, scans them through RunHdfsScan and compares the text of the rows and
// the error log with what is expected. Small string helpers build headers and blocks byte by byte,
// while larger files come from WriteAvro; AvroTable gives each table a directory of its own and
// runs the scans over it. Most tests look for errors in the log, because a scan without
// abort_on_error ends with an OK status. The tests from CodegenInfo on compare generated decoding
// with interpreted decoding, inspect the IR module and run an aggregation over two partitions.
const std::string kSyncHex = "00112233445566778899aabbccddeeff";

// Takes a copy, so the caller's rows keep their order. Used where several ranges or blocks make
// the order of the rows unimportant; duplicates stay, so a row read twice still shows.
std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The zig-zag form of an Avro long.
std::string ZLong(int64_t v) {
  // Ten bytes are the most a 64-bit value needs at 7 bits a byte, so 16 leave room. As examples, 7
  // is written as 0e and -3 as 05.
  uint8_t buf[16];
  const int n = ReadWriteUtil::PutZLong(v, buf);
  return std::string(reinterpret_cast<char*>(buf), n);
}
// The prefix counts bytes, not characters: "ok" becomes 04 6f 6b. Avro's bytes type has the same
// layout, so the tests use this for decimals and metadata values too.
std::string AvroString(const std::string& s) { return ZLong(s.size()) + s; }

// The metadata is one map block: entry count, entries, then a zero count as its end, followed by
// the marker that the blocks repeat. With no entries this would write two zeros, one byte too
// many, so the test of empty metadata puts its header together itself.
std::string Header(const std::vector<std::pair<std::string, std::string>>& entries,
                   const std::string& magic = std::string("Obj\x01", 4)) {
  std::string h = magic + ZLong(entries.size());
  for (const auto& e : entries) h += AvroString(e.first) + AvroString(e.second);
  return h + ZLong(0) + HexBytes(kSyncHex);
}

// The size is measured from 'bytes', but 'count' is taken on trust. That lets a test claim more
// records than the bytes hold, as Block(2, ...) around a single record does.
std::string Block(int64_t count, const std::string& bytes) {
  return ZLong(count) + ZLong(bytes.size()) + bytes + HexBytes(kSyncHex);
}

// 'fields' is the inside of the JSON array, so several fields come as one text with their own
// commas.
std::string Record(const std::string& fields) {
  return R"({"type": "record", "name": "r", "fields": [)" + fields + "]}";
}

// A table of 'types' stored as Avro, with the table schema 'schema'.
struct AvroTable {
  PlanBuilder builder;
  int tuple_id = 0;
  std::string location;

  AvroTable(const std::vector<ColumnType>& types, const std::string& schema,
            const std::vector<std::string>& col_names = {}, int num_cols = -1) {
    // Shared by all tables of the process, so that no two of them get the same directory and a
    // scan cannot meet the files of another case.
    static std::atomic<int> next{0};
    location = "/warehouse/avro/t" + std::to_string(next++);
    tuple_id = builder.AddTuple(types);
    HdfsTableSpec spec;
    spec.avro_schema = schema;
    spec.col_names = col_names;
    spec.num_cols = num_cols;
    HdfsPartitionSpec p;
    p.id = 1;
    p.location = location;
    p.file_format = THdfsFileFormat::AVRO;
    spec.partitions.push_back(p);
    builder.SetHdfsTable(tuple_id, spec);
  }
  HdfsTestFile Write(const std::string& name, const std::string& bytes) {
    return HdfsTestRoot::Get()->WriteFile(1, location, name, bytes);
  }
  // Changes the slot in the plan builder, which the scan functions read when they run; it has to
  // be called before the scan it is meant for.
  void Unmaterialize(int slot) { builder.MutableSlot(tuple_id, slot)->isMaterialized = false; }
  // Each call writes its bytes under a new name (f0, f1, ...) and scans just that file as one
  // split, so a table can be scanned again and again with different content. A negative limit
  // means none.
  ScanResult Scan(const std::string& bytes, ScanSettings settings = ScanSettings(),
                  int64_t limit = -1) {
    PlanNodeSpec scan = PlanBuilder::HdfsScan(0, tuple_id);
    if (limit >= 0) scan.Limit(limit);
    return RunHdfsScan(builder, scan, OneSplit(Write("f" + std::to_string(files_++), bytes)),
                       settings);
  }
  // The returned function keeps 'this', so the table must outlive it. It scans whatever ranges it
  // is given, which lets a checker cut the same file in many ways.
  ScanFn ScanFunction() {
    return [this](const std::vector<TScanRangeParams>& ranges, const ScanSettings& settings) {
      return RunHdfsScan(builder, PlanBuilder::HdfsScan(0, tuple_id), ranges, settings);
    };
  }
  int files_ = 0;
};

std::string Errors(const ScanResult& r) { return ScanErrors(r.error_log); }

// --- Header and metadata ---

TEST(HdfsAvroScannerTest, HeaderErrors) {
  const std::string schema = Record(R"({"name": "a", "type": "int"})");
  // The cases append this valid block after their damaged header. An empty result therefore shows
  // that the scan stopped at the header, not that there was nothing to read.
  const std::string rows = Block(1, ZLong(7));
  // The first metadata block is in order and holds the schema; the second has count -1 and a byte
  // size of 20. The Avro format allows this form, but the scanner is expected to refuse it, even
  // though it already has the schema.
  std::string negative_later_block = std::string("Obj\x01", 4) + ZLong(1) +
                                     AvroString("avro.schema") + AvroString(schema) + ZLong(-1) +
                                     ZLong(20) + AvroString("k") + AvroString("v") + ZLong(0) +
                                     HexBytes(kSyncHex);
  // The length -3 stands where the first key begins, and the three letters after it make sure that
  // the file does not simply end there.
  std::string negative_key = std::string("Obj\x01", 4) + ZLong(1) + ZLong(-3) + "abc";
  struct Case {
    std::string file;
    std::string error;
  } cases[] = {
      {Header({{"avro.schema", schema}}, std::string("Obj\x02", 4)) + rows,
       "Invalid AVRO_VERSION_HEADER: '" + ReadWriteUtil::HexDump(
           reinterpret_cast<const uint8_t*>("Obj\x02"), 4) + "'"},
      {std::string("Obj\x01", 4) + ZLong(0) + HexBytes(kSyncHex) + rows,
       "File header metadata has no data"},
      {Header({{"other", "x"}}) + rows, "Schema not found in file header metadata"},
      {Header({{"avro.schema", schema}, {"avro.codec", "bzip2"}}) + rows,
       "Unknown Avro compression codec: bzip2"},
      {Header({{"avro.schema", schema}, {"avro.codec", "Snappy"}}) + rows,
       "Unknown Avro compression codec: Snappy"},
      {Header({{"avro.schema", schema}, {"avro.schema", schema}}) + rows,
       "Duplicate \"avro.schema\" entry in the header metadata of "},
      {negative_later_block + rows, "Invalid metadata block count -1 in the header of "},
      {negative_key + rows, "Invalid key length -3 in the header metadata of "},
      {Header({{"avro.schema", "{"}}) + rows, "Failed to parse file schema: Error parsing JSON: "},
      {Header({{"avro.schema", "\"int\""}}) + rows, "File schema is not a record"},
  };
  for (const Case& c : cases) {
    AvroTable table({TYPE_INT}, schema);
    ScanResult r = table.Scan(c.file);
    ASSERT_TRUE(r.status.ok()) << r.status.GetErrorMsg();
    EXPECT_TRUE(r.rows.empty()) << c.error;
    // A search and not an equality, because some of the expected texts break off just before a
    // part that varies, such as the file name.
    EXPECT_NE(std::string::npos, Errors(r).find(c.error)) << Errors(r);
    // A header error fails the query only with abort_on_error.
    ScanSettings abort;
    // The same bytes are scanned twice: above the error was only logged and the status stayed OK,
    // here the same message has to come back as the status of the query.
    abort.abort_on_error = true;
    ScanResult aborted = table.Scan(c.file, abort);
    EXPECT_NE(std::string::npos, aborted.status.GetErrorMsg().find(c.error))
        << aborted.status.GetErrorMsg();
  }
  // The null codec is no compression.
  AvroTable table({TYPE_INT}, schema);
  // Naming the codec "null" must behave like leaving the entry out: the block is read as it
  // stands, and 0e comes out as 7.
  ScanResult r = table.Scan(Header({{"avro.schema", schema}, {"avro.codec", "null"}}) + rows);
  ASSERT_TRUE(r.status.ok()) << r.status.GetErrorMsg();
  EXPECT_EQ(std::vector<std::string>{"7"}, r.rows);
  // A table without a schema text is an error of the scan, not a crash.
  AvroTable no_schema({TYPE_INT}, "");
  r = no_schema.Scan(Header({{"avro.schema", schema}}) + rows);
  EXPECT_NE(std::string::npos, Errors(r).find("has no Avro schema")) << Errors(r);
}

// --- Schema resolution ---

TEST(HdfsAvroScannerTest, ResolutionByNameTypesAndDefaults) {
  // The 'expected' text serves both outcomes, and the check below decides which by whether rows
  // came back. In the case with dropped fields the record is a string, then 05 for a = -3, eight
  // bytes for the double, and 02 01 for the second union branch with true. Only -3 may appear, so
  // the three other fields must be skipped by exactly their own length.
  struct Case {
    std::vector<ColumnType> types;
    std::string table_schema;
    std::string file_schema;
    std::string records;  // one record's bytes
    std::string expected;  // the row, or the error
  } cases[] = {
      // File fields b, a against table a, b.
      {{TYPE_INT, TYPE_STRING},
       Record(R"({"name": "a", "type": "int"}, {"name": "b", "type": "string"})"),
       Record(R"({"name": "b", "type": "string"}, {"name": "a", "type": "int"})"),
       AvroString("xy") + ZLong(5), "5|xy"},
      {{TYPE_INT, TYPE_STRING},
       Record(R"({"name": "a", "type": "int"}, {"name": "b", "type": "string"})"),
       Record(R"({"name": "b", "type": "string"}, {"name": "a", "type": "long"})"),
       AvroString("xy") + ZLong(5),
       "Unresolvable column types (column 0): declared type = INT, Avro type = long"},
      // int into DOUBLE; long -1 into FLOAT.
      {{TYPE_DOUBLE, TYPE_FLOAT},
       Record(R"({"name": "a", "type": "int"}, {"name": "b", "type": "long"})"),
       Record(R"({"name": "a", "type": "int"}, {"name": "b", "type": "long"})"),
       HexBytes("0a01"), "5|-1"},
      // Defaults of fields the file lacks.
      {{TYPE_INT, TYPE_INT, TYPE_BIGINT, TYPE_STRING, TYPE_DOUBLE},
       Record(R"({"name": "a", "type": "int"}, {"name": "b", "type": "int", "default": 7},
                 {"name": "c", "type": "int", "default": 7},
                 {"name": "d", "type": ["null", "string"], "default": null},
                 {"name": "e", "type": "double", "default": 2.5})"),
       Record(R"({"name": "a", "type": "int"})"), ZLong(1), "1|7|7|\\N|2.5"},
      {{TYPE_INT, TYPE_INT},
       Record(R"({"name": "a", "type": "int"}, {"name": "b", "type": "int"})"),
       Record(R"({"name": "a", "type": "int"})"), ZLong(1),
       "Field b is missing from file and does not have a default value"},
      // A file field the table lacks is read and dropped.
      {{TYPE_INT}, Record(R"({"name": "a", "type": "int"})"),
       Record(R"({"name": "x", "type": "string"}, {"name": "a", "type": "int"},
                 {"name": "y", "type": "double"}, {"name": "z", "type": ["null", "boolean"]})"),
       AvroString("dropped") + ZLong(-3) + std::string(8, '\1') + HexBytes("0201"), "-3"},
      // A record-typed file field fails the file even when no column reads it.
      {{TYPE_INT}, Record(R"({"name": "a", "type": "int"})"),
       Record(R"({"name": "a", "type": "int"}, {"name": "n", "type":
                 {"type": "record", "name": "in", "fields": [{"name": "q", "type": "int"}]}})"),
       ZLong(1) + ZLong(2),
       "Complex Avro data types (records, enums, arrays, maps, unions, and fixed) are not "
       "supported. Got type: record"},
      {{TYPE_INT}, Record(R"({"name": "a", "type": "int"})"),
       Record(R"({"name": "a", "type": ["null", "double", "string"]})"), ZLong(1),
       "Got type: union"},
      // Decimal scale, then precision.
      {{ColumnType::CreateDecimalType(10, 3)},
       Record(R"({"name": "a", "type": {"type": "bytes", "logicalType": "decimal",
                  "precision": 10, "scale": 3}})"),
       Record(R"({"name": "a", "type": {"type": "bytes", "logicalType": "decimal",
                  "precision": 10, "scale": 2}})"),
       AvroString("\x01"),
       "column 'c0' has a scale that does not match the table metadata scale. File metadata "
       "scale: 2 Table metadata scale: 3"},
      {{ColumnType::CreateDecimalType(12, 2)},
       Record(R"({"name": "a", "type": {"type": "bytes", "logicalType": "decimal",
                  "precision": 12, "scale": 2}})"),
       Record(R"({"name": "a", "type": {"type": "bytes", "logicalType": "decimal",
                  "precision": 10, "scale": 2}})"),
       AvroString("\x01"),
       "has a precision that does not match the table metadata precision. File metadata "
       "precision: 10 Table metadata precision: 12"},
      // TINYINT is filled only from null.
      {{TYPE_TINYINT}, Record(R"({"name": "a", "type": "int"})"),
       Record(R"({"name": "a", "type": "int"})"), ZLong(1),
       "Unresolvable column types (column 0): declared type = TINYINT, Avro type = int"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file_schema);
    AvroTable table(c.types, c.table_schema);
    // The record stands in the block twice. A decoder that skips too much or too little in the
    // first one begins the second at a wrong byte, which shows in the second row even if the first
    // looks right.
    ScanResult r = table.Scan(Header({{"avro.schema", c.file_schema}}) +
                              Block(2, c.records + c.records));
    ASSERT_TRUE(r.status.ok()) << r.status.GetErrorMsg();
    // Neither outcome can pass as the other: rows in a case that expects an error do not equal the
    // error text, and a case that expects rows but gets none does not find its row in the log.
    if (!r.rows.empty()) {
      EXPECT_EQ((std::vector<std::string>{c.expected, c.expected}), r.rows) << Errors(r);
      EXPECT_EQ("", Errors(r));
    } else {
      EXPECT_NE(std::string::npos, Errors(r).find(c.expected)) << Errors(r);
    }
  }
  // A field the file lacks needs no default when its column is not read.
  AvroTable table({TYPE_INT, TYPE_INT},
                  Record(R"({"name": "a", "type": "int"}, {"name": "b", "type": "int"})"));
  // Column b now has no slot to fill. The file lacks the field and the table schema gives no
  // default, which was an error in the case above where b was read.
  table.Unmaterialize(1);
  ScanResult r = table.Scan(Header({{"avro.schema", Record(R"({"name": "a", "type": "int"})")}}) +
                            Block(1, ZLong(1)));
  ASSERT_TRUE(r.status.ok()) << r.status.GetErrorMsg();
  EXPECT_EQ(std::vector<std::string>{"1"}, r.rows) << Errors(r);
}

TEST(HdfsAvroScannerTest, TableSchemaShorterThanTheTable) {
  const std::string schema =
      Record(R"({"name": "a", "type": "int"}, {"name": "b", "type": "int"})");
  const std::string file = Header({{"avro.schema", schema}}) + Block(1, ZLong(1) + ZLong(2));
  // Three slots against two schema fields, with the third one read: the log must hold the general
  // message about the counts and also the error for the column that cannot be filled.
  AvroTable reads_third({TYPE_INT, TYPE_INT, TYPE_INT}, schema);
  ScanResult r = reads_third.Scan(file);
  EXPECT_NE(std::string::npos,
            Errors(r).find("The table has 3 non-partition columns but the table's Avro schema "
                           "has 2 fields."))
      << Errors(r);
  EXPECT_NE(std::string::npos,
            Errors(r).find("Cannot read column that doesn't appear in table schema"));
  // With the third slot left out the same file can be read. The message about the counts is still
  // logged, and the row text has two values because it covers materialized slots alone.
  AvroTable skips_third({TYPE_INT, TYPE_INT, TYPE_INT}, schema);
  skips_third.Unmaterialize(2);
  r = skips_third.Scan(file);
  ASSERT_TRUE(r.status.ok());
  EXPECT_EQ(std::vector<std::string>{"1|2"}, r.rows);
  EXPECT_NE(std::string::npos, Errors(r).find("The table has 3 non-partition columns"));
}

// A null default in one file does not mark the column null in another
// file of the same partition.
TEST(HdfsAvroScannerTest, DefaultsBelongToTheirFile) {
  const std::string table_schema =
      Record(R"({"name": "a", "type": "int"}, {"name": "b", "type": ["null", "int"],
                 "default": null})");
  AvroTable table({TYPE_INT, TYPE_INT}, table_schema);
  // The record is a = 2, then 02 for the second union branch and 06 for the value 3. The table's
  // own schema is used, so no default comes into play in this file.
  HdfsTestFile with_b =
      table.Write("has_b", Header({{"avro.schema", table_schema}}) + Block(1, ZLong(2) + HexBytes("0206")));
  HdfsTestFile lacks = table.Write("lacks_b", Header({{"avro.schema",
                                                      Record(R"({"name": "a", "type": "int"})")}}) +
                                                  Block(1, ZLong(1)));
  // The file that needs the null default is first in the list, and one scanner thread handles
  // both. Were the default kept beyond its file, the row of the second file would come out as 2|\N
  // instead of 2|3.
  std::vector<TScanRangeParams> ranges = OneSplit(lacks);
  for (const TScanRangeParams& p : OneSplit(with_b)) ranges.push_back(p);
  ScanSettings one_thread;
  one_thread.num_scanner_threads = 1;
  ScanResult r = RunHdfsScan(table.builder, PlanBuilder::HdfsScan(0, table.tuple_id), ranges,
                             one_thread);
  ASSERT_TRUE(r.status.ok()) << r.status.GetErrorMsg();
  EXPECT_EQ((std::vector<std::string>{"1|\\N", "2|3"}), Sorted(r.rows)) << Errors(r);
}

// --- Value encodings ---

TEST(HdfsAvroScannerTest, ValueEncodings) {
  // The two unions have null in opposite positions, so the same branch byte means null in one and
  // a value in the other. The decimals have precisions 9, 38 and 18, and they give no scale, which
  // has to match the scale 0 of the table's columns.
  const std::string schema = Record(R"({"name": "n", "type": ["null", "int"]},
      {"name": "m", "type": ["int", "null"]},
      {"name": "d4", "type": {"type": "bytes", "logicalType": "decimal", "precision": 9}},
      {"name": "d16", "type": {"type": "bytes", "logicalType": "decimal", "precision": 38}},
      {"name": "d8", "type": {"type": "bytes", "logicalType": "decimal", "precision": 18}},
      {"name": "b", "type": "boolean"}, {"name": "f", "type": "float"},
      {"name": "s", "type": "bytes"})");
  // The seventh column is DOUBLE although the field is a float, so this row also goes through the
  // widening in ReadAvroFloat.
  AvroTable table({TYPE_INT, TYPE_INT, ColumnType::CreateDecimalType(9, 0),
                   ColumnType::CreateDecimalType(38, 0), ColumnType::CreateDecimalType(18, 0),
                   TYPE_BOOLEAN, TYPE_DOUBLE, TYPE_STRING},
                  schema);
  // 1.5 is exact in both widths, so the widened value prints as 1.5 without stray digits.
  float f = 1.5f;
  const std::string fbytes(reinterpret_cast<char*>(&f), 4);
  // In order: 00 is null for n; 00 04 is the first branch of m with value 2; the decimals 01 00,
  // 80 and ff 85 are 256, -128 and -123; then true, the float, and a string of length 0, which
  // must come out empty and not as NULL.
  const std::string rec1 = HexBytes("00") + HexBytes("0004") + AvroString(HexBytes("0100")) +
                           AvroString(HexBytes("80")) + AvroString(HexBytes("ff85")) +
                           HexBytes("01") + fbytes + AvroString("");
  // Here n is 02 0c, the second branch with value 6, and 02 makes m null. The three decimals have
  // length 0, which reads as 0. The string has a zero byte inside, so its length has to come from
  // the prefix and not from a terminator.
  const std::string rec2 = HexBytes("020c") + HexBytes("02") + ZLong(0) + ZLong(0) + ZLong(0) +
                           HexBytes("00") + fbytes + AvroString(std::string("a\0b", 3));
  // A block with no records, then one with two.
  ScanResult r = table.Scan(Header({{"avro.schema", schema}}) + Block(0, "") +
                            Block(2, rec1 + rec2));
  ASSERT_TRUE(r.status.ok()) << r.status.GetErrorMsg();
  EXPECT_EQ("", Errors(r));
  // The length 24 is spelled out because a std::string made from the bare literal would end at the
  // zero byte: 2 + 3 + 6 + 6 + 4 + 3 characters for 6, \N, the three zeros, false, 1.5 and the
  // string, separators included.
  EXPECT_EQ((std::vector<std::string>{"\\N|2|256|-128|-123|true|1.5|",
                                      std::string("6|\\N|0|0|0|false|1.5|a\0b", 24)}),
            r.rows);
}

TEST(HdfsAvroScannerTest, LimitReachedMidBlock) {
  const std::string schema = Record(R"({"name": "a", "type": "int"})");
  std::string records;
  for (int i = 0; i < 100; ++i) records += ZLong(i);
  // The block's marker is damaged: a scan that stops at the limit never
  // reads it.
  std::string file = Header({{"avro.schema", schema}}) + Block(100, records);
  // An exclusive-or with a non-zero value is certain to change the byte, so the marker cannot
  // match by chance.
  file[file.size() - 1] ^= 0x55;
  AvroTable table({TYPE_INT}, schema);
  ScanSettings small;
  // With batches of 16 the limit of 20 falls into the second batch, after 4 of its rows, while 80
  // records of the block are still unread.
  small.batch_size = 16;
  ScanResult r = table.Scan(file, small, 20);
  ASSERT_TRUE(r.status.ok()) << r.status.GetErrorMsg();
  EXPECT_EQ(20u, r.rows.size());
  // An empty log is the proof that the damaged marker was not looked at; the row count alone would
  // be the same if it had been.
  EXPECT_EQ("", Errors(r));
}

// --- Corrupt blocks ---

TEST(HdfsAvroScannerTest, CorruptBlocksAreErrorsOfTheirBlock) {
  const std::string schema = Record(R"({"name": "a", "type": ["null", "int"]},
      {"name": "s", "type": "string"},
      {"name": "d", "type": {"type": "bytes", "logicalType": "decimal", "precision": 9}})");
  // Bytes 02 02 are the second union branch with value 1, followed by the string and a one-byte
  // decimal 5. The 'last' block below differs in its values, so a lost block can be told from a
  // repeated one.
  const std::string good = Block(1, HexBytes("0202") + AvroString("ok") + AvroString("\x05"));
  const std::string last = Block(1, HexBytes("0204") + AvroString("end") + AvroString("\x06"));
  const std::vector<std::string> expected = {"1|ok|5", "2|end|6"};
  // Each block breaks one rule. "past the block" claims two records and holds one; the decimal of
  // nine bytes is too long for the 4-byte slot of a precision of 9; "long integer" has eleven
  // bytes that ask for another one, where ten are the limit. In "bad marker" the record itself is
  // valid: 2 bytes for the union and its value, 2 for the string and 1 for the empty decimal make
  // up the size of 5.
  struct Case {
    std::string name;
    std::string block;
  } cases[] = {
      {"negative count", ZLong(-1) + ZLong(0) + HexBytes(kSyncHex)},
      {"negative size", ZLong(1) + ZLong(-5) + HexBytes(kSyncHex)},
      {"huge size", ZLong(1) + ZLong(int64_t(1) << 40) + HexBytes(kSyncHex)},
      {"huge count", ZLong(int64_t(1) << 60) + ZLong(4) + "abcd" + HexBytes(kSyncHex)},
      {"past the block", Block(2, HexBytes("0202") + AvroString("ok") + AvroString("\x05"))},
      {"union byte 4", Block(1, HexBytes("0402") + AvroString("ok") + AvroString("\x05"))},
      {"negative string length", Block(1, HexBytes("0202") + ZLong(-2) + AvroString("\x05"))},
      {"string past the block", Block(1, HexBytes("0202") + ZLong(1000) + "x")},
      {"negative decimal length", Block(1, HexBytes("0202") + AvroString("ok") + ZLong(-1))},
      {"decimal wider than its slot",
       Block(1, HexBytes("0202") + AvroString("ok") + AvroString("123456789"))},
      {"long integer", Block(1, HexBytes("02") + std::string(11, '\xff') + "\x01")},
      {"bad marker",
       ZLong(1) + ZLong(5) + HexBytes("0202") + AvroString("o") + ZLong(0) + std::string(16, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AvroTable table({TYPE_INT, TYPE_STRING, ColumnType::CreateDecimalType(9, 0)}, schema);
    // The damaged block stands between two good ones, so one scan shows both that earlier rows are
    // kept and that reading goes on at a later marker.
    const std::string file = Header({{"avro.schema", schema}}) + good + c.block + last;
    ScanResult r = table.Scan(file);
    ASSERT_TRUE(r.status.ok()) << r.status.GetErrorMsg();
    EXPECT_NE(std::string::npos, Errors(r).find("Problem parsing file ")) << Errors(r);
    // The rows before the bad block stay, and the scan resumes after it.
    // The block after a bad marker is skipped with it; the records of the
    // block before the marker were good.
    const std::vector<std::string> rows =
        c.name == "bad marker" ? std::vector<std::string>{"1|ok|5", "1|o|0"} : expected;
    // In "past the block" the first record decodes to 1|ok|5 before the second one fails. The
    // expected rows hold that text once, from the good block, so rows decoded by the failing call
    // must be dropped: DecodeAvroData returns -1 and not their number.
    EXPECT_EQ(rows, Sorted(r.rows)) << Errors(r);
    ScanSettings abort;
    abort.abort_on_error = true;
    // The file that gave rows and a log entry above has to fail as a whole once errors abort the
    // query.
    EXPECT_FALSE(table.Scan(file, abort).status.ok());
    // A count reads no value, yet a damaged block is still refused.
    AvroTable count({TYPE_INT, TYPE_STRING, ColumnType::CreateDecimalType(9, 0)}, schema);
    // With no slot materialized the scan has no value to write and only the number of rows
    // matters.
    for (int s = 0; s < 3; ++s) count.Unmaterialize(s);
    r = count.Scan(file);
    ASSERT_TRUE(r.status.ok()) << r.status.GetErrorMsg();
    // Of the damaged blocks, just the two whose record count is wrong are checked in this mode, as
    // the count is what such a scan works from. One row from each good block makes two.
    if (c.name == "huge count" || c.name == "negative count") {
      EXPECT_EQ(2u, r.rows.size()) << Errors(r);
      EXPECT_NE(std::string::npos, Errors(r).find("Problem parsing file ")) << Errors(r);
    }
  }
}

TEST(HdfsAvroScannerTest, SnappyBlockShorterThanItsChecksum) {
  const std::string schema = Record(R"({"name": "a", "type": "int"})");
  AvroTable table({TYPE_INT}, schema);
  // Avro ends a snappy block with a 4-byte checksum. This block is 2 bytes long, so subtracting
  // the checksum's length without a test would give a negative size.
  ScanResult r = table.Scan(Header({{"avro.schema", schema}, {"avro.codec", "snappy"}}) +
                            Block(1, "ab"));
  ASSERT_TRUE(r.status.ok());
  EXPECT_NE(std::string::npos, Errors(r).find("shorter than its checksum")) << Errors(r);
  // The same check for deflate: plain text is no valid stream, so the decompressor's failure has
  // to turn up as a parse problem of the file.
  r = table.Scan(Header({{"avro.schema", schema}, {"avro.codec", "deflate"}}) +
                 Block(1, "not deflate at all"));
  EXPECT_NE(std::string::npos, Errors(r).find("Problem parsing file ")) << Errors(r);
}

// --- Files of an independent writer ---

const char* kWriterSchema = R"({"type": "record", "name": "t", "fields": [
    {"name": "id", "type": "int"}, {"name": "b", "type": ["null", "boolean"]},
    {"name": "l", "type": ["long", "null"]}, {"name": "f", "type": "float"},
    {"name": "d", "type": ["null", "double"]}, {"name": "s", "type": ["null", "string"]}]})";

// Rows as JSON for the writer and as the scan's canonical text.
void GeneratedRows(int n, uint64_t seed, std::string* json, std::vector<std::string>* expected) {
  // The generator is seeded by the caller, so a failing run gives the same rows again.
  std::mt19937_64 rng(seed);
  *json = "[";
  // The set includes the separator, the backslash and a newline, so the strings need escaping in
  // the JSON, in the scan's text or in both.
  const std::string chars = "ab|\\,x\n";
  for (int i = 0; i < n; ++i) {
    std::string s;
    // One row in 50 may have a string of up to 2999 bytes, the others have at most 11. The blocks
    // thus differ in size, and string lengths need one or two bytes.
    const int len = static_cast<int>(rng() % (i % 50 == 0 ? 3000 : 12));
    for (int k = 0; k < len; ++k) s += chars[rng() % chars.size()];
    const bool b_null = rng() % 5 == 0, l_null = rng() % 5 == 0, d_null = rng() % 5 == 0,
               s_null = rng() % 5 == 0;
    const bool b = rng() % 2;
    // Shifting a random 64-bit number right by 0 to 63 places gives values of widely different
    // size and both signs, and so integers of many encoded lengths. Without the shift nearly all
    // would need nine or ten bytes.
    const int64_t l = static_cast<int64_t>(rng()) >> (rng() % 64);
    // Eighths between -1250 and 1250 are exact in a float, and the doubles below are exact as
    // 64ths. The text printed here can therefore serve as writer input and as expected output
    // without a rounding difference.
    const float f = static_cast<float>(static_cast<int>(rng() % 20001) - 10000) / 8;
    const double d = static_cast<double>(static_cast<int64_t>(rng() % 2000001) - 1000000) / 64;
    std::string js;
    // JSON needs the newline as a backslash and n, and a backslash in front of quotes and
    // backslashes. The loop further down escapes the same string for the scan's text, where a
    // newline stays as it is and the separator is escaped.
    for (char c : s) {
      if (c == '\n') {
        js += "\\n";
      } else if (c == '\\' || c == '"') {
        js += '\\';
        js += c;
      } else {
        js += c;
      }
    }
    char fbuf[64], dbuf[64];
    snprintf(fbuf, sizeof(fbuf), "%.9g", f);
    snprintf(dbuf, sizeof(dbuf), "%.17g", d);
    *json += std::string(i > 0 ? "," : "") + "{\"id\": " + std::to_string(i) +
             ", \"b\": " + (b_null ? "null" : (b ? "true" : "false")) +
             ", \"l\": " + (l_null ? "null" : std::to_string(l)) + ", \"f\": " + fbuf +
             ", \"d\": " + (d_null ? "null" : dbuf) + ", \"s\": " +
             (s_null ? "null" : "\"" + js + "\"") + "}";
    std::string escaped;
    for (char c : s) {
      if (c == '\\' || c == '|') escaped += '\\';
      escaped += c;
    }
    expected->push_back(std::to_string(i) + "|" + (b_null ? "\\N" : (b ? "true" : "false")) +
                        "|" + (l_null ? "\\N" : std::to_string(l)) + "|" + fbuf + "|" +
                        (d_null ? "\\N" : dbuf) + "|" + (s_null ? "\\N" : escaped));
  }
  *json += "]";
}

TEST(HdfsAvroScannerTest, IndependentWriterFilesAreSplitInvariant) {
  uint64_t seed = 11;
  for (const std::string codec : {"null", "deflate", "snappy"}) {
    for (bool reblock : {false, true}) {
      SCOPED_TRACE(codec + (reblock ? " re-blocked by avromod" : ""));
      std::string json;
      std::vector<std::string> expected;
      GeneratedRows(400, seed++, &json, &expected);
      WrittenAvro written =
          WriteAvro(kWriterSchema, codec, json, reblock ? 0 : 23, reblock ? 8192 : 0);
      // The loop below starts at index 1, so this guarantees at least three marker positions to
      // cut at; a file with a single block would test nothing.
      ASSERT_GE(written.syncs.size(), 4u);
      AvroTable table({TYPE_INT, TYPE_BOOLEAN, TYPE_BIGINT, TYPE_FLOAT, TYPE_DOUBLE, TYPE_STRING},
                      kWriterSchema);
      HdfsTestFile file = table.Write("data", written.bytes);
      for (size_t i = 1; i < written.syncs.size(); ++i) {
        // A marker is 16 bytes long, so the cuts fall on the recorded position, one byte to either
        // side of it, and one marker length further on. These are the places where two
        // neighbouring splits could both claim a block, or neither.
        for (int64_t d : {0, 1, 16, -1}) {
          ScanResult r = RunHdfsScan(table.builder, PlanBuilder::HdfsScan(0, table.tuple_id),
                                     SplitAt(file, {written.syncs[i] + d}));
          ASSERT_TRUE(r.status.ok()) << r.status.GetErrorMsg();
          // The complete sorted lists are compared, so a block read by both splits shows as extra
          // rows and a block read by neither as lost ones. The assertion stops at the first bad
          // cut, whose position is in the message.
          ASSERT_EQ(Sorted(expected), Sorted(r.rows)) << "cut at " << written.syncs[i] + d;
          EXPECT_EQ("", Errors(r));
        }
      }
      // Adds cuts that are not tied to the markers. The seed moves on with each use, so the six
      // combinations of codec and block form do not share their random choices.
      EXPECT_EQ("", CheckSplitInvariance(table.ScanFunction(), file, expected, 4,
                                         {37, 1024, 8 << 20}, seed++));
    }
  }
}

TEST(HdfsAvroScannerTest, IndependentWriterDecimalsAndDefaults) {
  const std::string schema = R"({"type": "record", "name": "t", "fields": [
      {"name": "id", "type": "int"},
      {"name": "p", "type": ["null", {"type": "bytes", "logicalType": "decimal",
                                       "precision": 10, "scale": 2}]},
      {"name": "q", "type": {"type": "bytes", "logicalType": "decimal", "precision": 30,
                             "scale": 5}}]})";
  // Equal to the file's schema but for z, which the file lacks; its values can come only from the
  // default.
  const std::string table_schema = R"({"type": "record", "name": "t", "fields": [
      {"name": "id", "type": "int"},
      {"name": "p", "type": ["null", {"type": "bytes", "logicalType": "decimal",
                                       "precision": 10, "scale": 2}]},
      {"name": "q", "type": {"type": "bytes", "logicalType": "decimal", "precision": 30,
                             "scale": 5}},
      {"name": "z", "type": "string", "default": "zed"}]})";
  // The values sit at the edges: 12345678.91 uses all 10 digits of p, the first q has 24 digits
  // and does not fit into 64 bits, and 0.00001 and -0.01 are the unscaled numbers 1 and -1. The
  // plain 0 must come back with its scale as 0.00000.
  const std::string rows = R"([{"id": 1, "p": "12345678.91", "q": "-1234567890123456789.12345"},
      {"id": 2, "p": null, "q": "0.00001"}, {"id": 3, "p": "-0.01", "q": "0"}])";
  for (const std::string codec : {"null", "deflate", "snappy"}) {
    WrittenAvro written = WriteAvro(schema, codec, rows, 1);
    AvroTable table({TYPE_INT, ColumnType::CreateDecimalType(10, 2),
                     ColumnType::CreateDecimalType(30, 5), TYPE_STRING},
                    table_schema);
    ScanResult r = table.Scan(written.bytes);
    ASSERT_TRUE(r.status.ok()) << r.status.GetErrorMsg();
    EXPECT_EQ("", Errors(r));
    EXPECT_EQ((std::vector<std::string>{"1|12345678.91|-1234567890123456789.12345|zed",
                                        "2|\\N|0.00001|zed", "3|-0.01|0.00000|zed"}),
              Sorted(r.rows))
        << codec;
  }
}

// The logical table, on the columns Avro carries, scans to the rows the
// text scan gives.
TEST(HdfsAvroScannerTest, LogicalTableScansLikeText) {
  LogicalTableOptions options;
  options.num_rows = 120;
  TestTable logical = LogicalTable::Make(options);
  std::vector<int> columns;
  std::vector<ColumnType> types;
  std::string fields;
  const std::vector<ColumnType> all_types = logical.types();
  for (size_t c = 0; c < all_types.size(); ++c) {
    // Translates each column type to an Avro type. A type without a case reaches the default,
    // whose 'continue' belongs to the for loop: the column is left out of the columns, the types
    // and the schema alike.
    const ColumnType& t = all_types[c];
    std::string avro;
    switch (t.type) {
      case TYPE_BOOLEAN: avro = "\"boolean\""; break;
      case TYPE_INT: avro = "\"int\""; break;
      case TYPE_BIGINT: avro = "\"long\""; break;
      case TYPE_FLOAT: avro = "\"float\""; break;
      case TYPE_DOUBLE: avro = "\"double\""; break;
      // Bytes: the table's strings are any bytes, not UTF-8 text.
      case TYPE_STRING: avro = "\"bytes\""; break;
      case TYPE_DECIMAL:
        avro = "{\"type\": \"bytes\", \"logicalType\": \"decimal\", \"precision\": " +
               std::to_string(t.precision) + ", \"scale\": " + std::to_string(t.scale) + "}";
        break;
      default: continue;
    }
    // From here on there are two numberings: columns[k] is the position in the logical table, k
    // the position in the Avro table. The field names use the first one, and the JSON rows below
    // have to do the same.
    columns.push_back(static_cast<int>(c));
    types.push_back(t);
    fields += std::string(fields.empty() ? "" : ", ") + "{\"name\": \"c" + std::to_string(c) +
              "\", \"type\": [\"null\", " + avro + "]}";
  }
  // Guards against a test that passes because nearly every column was left out.
  ASSERT_GE(columns.size(), 6u);
  const std::string schema = "{\"type\": \"record\", \"name\": \"t\", \"fields\": [" + fields + "]}";
  // The text scan of the same columns is the reference.
  std::vector<ContainerRow> text_rows;
  // Cuts the text rows down to the same columns in the same order, so that both scans can be
  // compared position by position.
  for (const ContainerRow& row : ContainerRows(logical, '\\')) {
    ContainerRow projected;
    for (int c : columns) projected.push_back(row[c]);
    text_rows.push_back(projected);
  }
  ContainerTable text_table(types, THdfsFileFormat::TEXT);
  ScanResult reference = RunHdfsScan(text_table.builder, text_table.Scan(),
                                     OneSplit(text_table.Write("data", TextOfRows(text_rows))));
  ASSERT_TRUE(reference.status.ok()) << reference.status.GetErrorMsg();
  std::string json = "[";
  for (size_t r = 0; r < logical.rows().size(); ++r) {
    json += r > 0 ? ",{" : "{";
    for (size_t k = 0; k < columns.size(); ++k) {
      const int c = columns[k];
      const std::optional<std::string> v =
          logical.rows()[r][c] ? std::optional<std::string>(
                                     ExpectedScanValue(logical.rows()[r][c], types[k]))
                               : std::nullopt;
      json += std::string(k > 0 ? ", " : "") + "\"c" + std::to_string(c) + "\": ";
      // A cell that has a value but whose expected scan text is \N is also written as null,
      // because the text scan used as reference gives NULL for it.
      if (!v || *v == "\\N") {
        json += "null";
      } else if (types[k].type == TYPE_STRING) {
        // Taken from the raw cell and not from *v, which is the text of a scan result; the file
        // has to hold the original bytes.
        json += JsonBytes(*logical.rows()[r][c]);
      } else if (types[k].type == TYPE_DECIMAL) {
        // Quoted, so that the writer gets the digits as text and no JSON number parser can round
        // them through a double.
        json += "\"" + *v + "\"";
      } else if (types[k].type == TYPE_FLOAT || types[k].type == TYPE_DOUBLE) {
        // Python's JSON reader takes these three words for the IEEE values.
        const double d = strtod(v->c_str(), nullptr);
        // A JSON float, so that -0 stays -0.0.
        json += std::isnan(d)   ? "NaN"
                : std::isinf(d) ? (d > 0 ? "Infinity" : "-Infinity")
                                : *v + (v->find_first_of(".e") == std::string::npos ? ".0" : "");
      } else {
        // For the remaining types, booleans and integers, the scan's text is valid JSON as it
        // stands.
        json += *v;
      }
    }
    json += "}";
  }
  json += "]";
  std::vector<ColumnType> avro_types = types;
  std::map<std::string, std::vector<std::string>> by_format;
  for (const std::string codec : {"null", "deflate", "snappy"}) {
    WrittenAvro written = WriteAvro(schema, codec, json, 17);
    AvroTable table(avro_types, schema);
    ScanResult r = table.Scan(written.bytes);
    ASSERT_TRUE(r.status.ok()) << r.status.GetErrorMsg();
    EXPECT_EQ("", Errors(r));
    by_format["avro/" + codec] = r.rows;
  }
  // The indexes run over the projected columns, which is the numbering that the reference rows and
  // the Avro rows share.
  std::vector<int> all;
  for (size_t k = 0; k < columns.size(); ++k) all.push_back(static_cast<int>(k));
  EXPECT_EQ("", CheckFormatEquivalence(reference.rows, by_format, all));
}

}  // namespace
}  // namespace orvex

namespace orvex {
namespace {

// --- The generated decoder against the interpreted one ---

std::string CodegenInfo(const ScanResult& r) {
  // Takes the rest of the profile line from the first "Codegen enabled: " on. A profile without it
  // gives an empty string, which fails the comparisons below instead of passing unnoticed.
  const size_t pos = r.profile.find("Codegen enabled: ");
  if (pos == std::string::npos) return "";
  return r.profile.substr(pos, r.profile.find('\n', pos) - pos);
}

// The entries of 'types' follow the order of the schema's fields, so column i of the table reads
// field i.
struct RandomAvroTable {
  std::string schema;
  std::vector<ColumnType> types;
  std::string rows_json;
};

// A record of every primitive (some nullable, in both union orders) and
// its rows, as JSON for the writer.
RandomAvroTable MakeRandomTable(uint64_t seed, int num_rows) {
  std::mt19937_64 rng(seed);
  // Pairs of file type and column type. The last four differ in width or kind, such as an int read
  // into BIGINT or DOUBLE, so the generated code also has to convert as WriteNumber and
  // ReadAvroFloat do.
  struct Kind {
    const char* avro;
    ColumnType type;
  } kinds[] = {{"int", TYPE_INT},       {"long", TYPE_BIGINT},     {"float", TYPE_FLOAT},
               {"double", TYPE_DOUBLE}, {"boolean", TYPE_BOOLEAN}, {"string", TYPE_STRING},
               {"bytes", TYPE_STRING},  {"int", TYPE_BIGINT},      {"int", TYPE_DOUBLE},
               {"long", TYPE_DOUBLE},   {"float", TYPE_DOUBLE}};
  RandomAvroTable t;
  // Gives between 3 and 8 fields.
  const int num_fields = 3 + static_cast<int>(rng() % 6);
  std::vector<int> field_kinds;
  std::vector<int> nullable;  // 0 no, 1 null first, 2 null second
  std::string fields;
  // The first field is an INT the conjunct filters on.
  for (int f = 0; f < num_fields; ++f) {
    // Field 0 is fixed to the first pair because the test's conjunct compares it with an INT
    // literal. It may still be nullable, and a NULL does not pass the comparison.
    const int k = f == 0 ? 0 : static_cast<int>(rng() % (sizeof(kinds) / sizeof(kinds[0])));
    const int n = static_cast<int>(rng() % 3);
    field_kinds.push_back(k);
    nullable.push_back(n);
    t.types.push_back(kinds[k].type);
    std::string type = std::string("\"") + kinds[k].avro + "\"";
    if (n == 1) type = "[\"null\", " + type + "]";
    if (n == 2) type = "[" + type + ", \"null\"]";
    fields += std::string(f > 0 ? ", " : "") + "{\"name\": \"f" + std::to_string(f) +
              "\", \"type\": " + type + "}";
  }
  t.schema = "{\"type\": \"record\", \"name\": \"t\", \"fields\": [" + fields + "]}";
  t.rows_json = "[";
  for (int r = 0; r < num_rows; ++r) {
    t.rows_json += r > 0 ? ",{" : "{";
    for (int f = 0; f < num_fields; ++f) {
      t.rows_json += std::string(f > 0 ? ", " : "") + "\"f" + std::to_string(f) + "\": ";
      // About a quarter of the values of a nullable field are null. The random draw is made for
      // nullable fields alone, yet the same seed still gives the same table.
      if (nullable[f] != 0 && rng() % 4 == 0) {
        t.rows_json += "null";
        continue;
      }
      const std::string avro = kinds[field_kinds[f]].avro;
      if (avro == "int") {
        t.rows_json += std::to_string(static_cast<int32_t>(rng()) >> (rng() % 32));
      } else if (avro == "long") {
        t.rows_json += std::to_string(static_cast<int64_t>(rng()) >> (rng() % 64));
      } else if (avro == "float" || avro == "double") {
        // A whole number of at most five digits plus .25 is exact in a float, so a float field
        // read into a DOUBLE column prints without stray digits.
        t.rows_json += std::to_string(static_cast<int>(rng() % 100000) - 50000) + ".25";
      } else if (avro == "boolean") {
        t.rows_json += rng() % 2 ? "true" : "false";
      } else {
        std::string s;
        // Plain lowercase letters need no JSON escaping and are valid text for the string type as
        // well as for bytes. The length, 0 to 19, is drawn once when the loop starts.
        for (int i = static_cast<int>(rng() % 20); i > 0; --i) s += static_cast<char>('a' + rng() % 26);
        t.rows_json += "\"" + s + "\"";
      }
    }
    t.rows_json += "}";
  }
  t.rows_json += "]";
  return t;
}

TEST(HdfsAvroScannerTest, GeneratedDecoderMatchesInterpreted) {
  for (uint64_t seed = 1; seed <= 12; ++seed) {
    RandomAvroTable random = MakeRandomTable(seed, 300);
    SCOPED_TRACE(random.schema);
    // Twelve seeds give four random schemas to each codec: seeds 3, 6, 9 and 12 are uncompressed,
    // 1, 4, 7 and 10 use deflate, and the rest snappy.
    const std::string codec = seed % 3 == 0 ? "null" : seed % 3 == 1 ? "deflate" : "snappy";
    WrittenAvro written = WriteAvro(random.schema, codec, random.rows_json, 41);
    AvroTable table(random.types, random.schema);
    HdfsTestFile file = table.Write("data", written.bytes);
    PlanNodeSpec scan = PlanBuilder::HdfsScan(0, table.tuple_id);
    // Keeps rows whose first field is above 0. A conjunct is needed here because its evaluation is
    // the second call that the generated decoder replaces.
    scan.Conjunct(ExprBuilder::Call(
        "gt", {table.builder.SlotRef(table.tuple_id, 0), ExprBuilder::IntLiteral(TYPE_INT, 0)}));
    // One cut, 3 bytes after a recorded marker position, makes two ranges of the file; that is why
    // the profile is expected to say 2 out of 2.
    std::vector<TScanRangeParams> ranges = SplitAt(file, {written.syncs[2] + 3});
    ScanSettings interpreted;
    ScanResult expected = RunHdfsScan(table.builder, scan, ranges, interpreted);
    ASSERT_TRUE(expected.status.ok()) << expected.status.GetErrorMsg();
    // Two empty results would be equal as well, so the filter must have let something through for
    // the comparison to mean anything.
    ASSERT_FALSE(expected.rows.empty());
    ScanSettings generated;
    generated.disable_codegen = false;
    ScanResult got = RunHdfsScan(table.builder, scan, ranges, generated);
    ASSERT_TRUE(got.status.ok()) << got.status.GetErrorMsg();
    EXPECT_EQ(Sorted(expected.rows), Sorted(got.rows));
    EXPECT_EQ("Codegen enabled: 2 out of 2", CodegenInfo(got)) << got.profile;
    EXPECT_EQ("", Errors(got));
  }
}

TEST(HdfsAvroScannerTest, GeneratedDecoderOnlyForMatchingSchemas) {
  const std::string table_schema =
      Record(R"({"name": "a", "type": "int"}, {"name": "s", "type": ["null", "string"]})");
  // The rows must be right whichever decoder ran, so 'row' alone could not tell them apart; 'info'
  // holds the profile text that does. In the second case 00 is the null branch of s, and eight
  // zero bytes are the extra double, which has to be skipped before the next record begins.
  struct Case {
    std::string table_schema;
    std::string file_schema;
    std::vector<ColumnType> types;
    std::string record;
    std::string row;
    std::string info;
  } cases[] = {
      {table_schema, table_schema, {TYPE_INT, TYPE_STRING}, ZLong(4) + HexBytes("02") +
       AvroString("x"), "4|x", "Codegen enabled: 1 out of 1"},
      // One more trailing field: read by the interpreted decoder, dropped.
      {table_schema,
       Record(R"({"name": "a", "type": "int"}, {"name": "s", "type": ["null", "string"]},
                 {"name": "extra", "type": "double"})"),
       {TYPE_INT, TYPE_STRING}, ZLong(4) + HexBytes("00") + std::string(8, '\0'), "4|\\N",
       "Codegen enabled: 0 out of 1"},
      // A decimal or a null field in the table's schema: no generated decoder.
      {Record(R"({"name": "a", "type": "int"}, {"name": "d", "type": {"type": "bytes",
                  "logicalType": "decimal", "precision": 5}})"),
       Record(R"({"name": "a", "type": "int"}, {"name": "d", "type": {"type": "bytes",
                  "logicalType": "decimal", "precision": 5}})"),
       {TYPE_INT, ColumnType::CreateDecimalType(5, 0)}, ZLong(4) + AvroString("\x07"), "4|7",
       "Codegen enabled: 0 out of 1"},
      {Record(R"({"name": "a", "type": "int"}, {"name": "n", "type": "null"})"),
       Record(R"({"name": "a", "type": "int"}, {"name": "n", "type": "null"})"),
       {TYPE_INT, TYPE_INT}, ZLong(4), "4|\\N", "Codegen enabled: 0 out of 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file_schema);
    AvroTable table(c.types, c.table_schema);
    ScanSettings generated;
    generated.disable_codegen = false;
    // Three copies of the record, so a field skipped by a wrong length spoils the rows after the
    // first. The file is a single split, hence the 1 as the total in the expected texts.
    ScanResult r = table.Scan(Header({{"avro.schema", c.file_schema}}) +
                              Block(3, c.record + c.record + c.record), generated);
    ASSERT_TRUE(r.status.ok()) << r.status.GetErrorMsg();
    EXPECT_EQ((std::vector<std::string>{c.row, c.row, c.row}), r.rows) << Errors(r);
    EXPECT_EQ(c.info, CodegenInfo(r));
  }
}

// The generated decoder calls the same checked readers.
TEST(HdfsAvroScannerTest, GeneratedDecoderRefusesCorruptBlocks) {
  const std::string schema =
      Record(R"({"name": "a", "type": ["null", "int"]}, {"name": "s", "type": "string"})");
  const std::string good = Block(1, HexBytes("0202") + AvroString("ok"));
  const std::string last = Block(1, HexBytes("0204") + AvroString("end"));
  // The four blocks lack their second record, name union branch byte 04, give a string length of
  // -2, and announce 90 bytes of string where one follows. They reach the checks in the integer,
  // union and string readers.
  for (const std::string& bad :
       {Block(2, HexBytes("0202") + AvroString("ok")), Block(1, HexBytes("0402") + AvroString("x")),
        Block(1, HexBytes("0202") + ZLong(-2)), Block(1, HexBytes("0202") + ZLong(90) + "x")}) {
    AvroTable table({TYPE_INT, TYPE_STRING}, schema);
    ScanSettings generated;
    generated.disable_codegen = false;
    ScanResult r = table.Scan(Header({{"avro.schema", schema}}) + good + bad + last, generated);
    ASSERT_TRUE(r.status.ok()) << r.status.GetErrorMsg();
    // Makes sure that the generated decoder was really used; otherwise the test would only repeat
    // the interpreted one.
    EXPECT_EQ("Codegen enabled: 1 out of 1", CodegenInfo(r));
    EXPECT_NE(std::string::npos, Errors(r).find("Problem parsing file ")) << Errors(r);
    // The first bad block begins with a valid record 1|ok, the same text as the good block's row.
    // It may appear just once, so the generated loop must also give up the rows of a call that
    // fails.
    EXPECT_EQ((std::vector<std::string>{"1|ok", "2|end"}), Sorted(r.rows)) << Errors(r);
  }
}

}  // namespace
}  // namespace orvex

namespace orvex {
namespace {

// The module as codegen/CMakeLists.txt builds it keeps the two calls the
// generated decoder replaces, once each.
TEST(HdfsAvroScannerTest, ModuleDecoderHasOneCallOfEachReplacedFunction) {
  // LLVM has to be set up before a module is loaded.
  LlvmCodeGen::InitializeLlvm();
  ObjectPool pool;
  std::unique_ptr<LlvmCodeGen> codegen;
  Status status = LlvmCodeGen::LoadOrvexIR(&pool, &codegen);
  ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
  llvm::Function* decode = codegen->GetFunction(IRFunction::DECODE_AVRO_DATA);
  ASSERT_NE(nullptr, decode);
  int calls = 0;
  // Had the module's build inlined MaterializeTuple into the loop, there would be no call left to
  // redirect; a second call would mean that one place might keep the interpreted version. The same
  // holds for EvalConjuncts below.
  EXPECT_NE(nullptr, HdfsScanner::FindCallee(decode, "MaterializeTuple", &calls));
  EXPECT_EQ(1, calls);
  EXPECT_NE(nullptr, HdfsScanner::FindCallee(decode, "EvalConjuncts", &calls));
  EXPECT_EQ(1, calls);
  // Looks the scanner class up by the name the scanner itself declares, so a renamed class or a
  // type dropped from the module shows here.
  EXPECT_NE(nullptr, codegen->GetType(HdfsAvroScanner::LLVM_CLASS_NAME));
}

}  // namespace
}  // namespace orvex

namespace orvex {
namespace {

// Two partitions of snappy files re-blocked by avromod, each cut into
// several splits, under a grouped aggregation with a conjunct: one file's
// schema equals the table's (the generated decoder), the other lacks a
// column that has a default (the interpreted decoder). The answer equals
// the text scan's over the same rows and PostgreSQL's.
TEST(HdfsAvroScannerTest, AvroPartitionsUnderAnAggregation) {
  const std::string table_schema = R"({"type": "record", "name": "t", "fields": [
      {"name": "id", "type": "int"}, {"name": "g", "type": "int"},
      {"name": "v", "type": "long"}, {"name": "s", "type": "string", "default": "dflt"}]})";
  // The same record without s. The strings of this partition must then come from the default in
  // the table's schema.
  const std::string lacking_s = R"({"type": "record", "name": "t", "fields": [
      {"name": "id", "type": "int"}, {"name": "g", "type": "int"},
      {"name": "v", "type": "long"}]})";
  TestTable input("input", {{"p", TYPE_INT}, {"id", TYPE_INT}, {"g", TYPE_INT},
                            {"v", TYPE_BIGINT}, {"s", TYPE_STRING}});
  // The same data is built in three forms: 'rows' per partition, 'input' with the partition number
  // in front, and JSON for the writer. A change to one has to be made to the others too, or the
  // answers differ for a reason that is not the scanner's.
  std::vector<std::vector<ContainerRow>> rows(2);
  std::vector<std::string> json(2, "[");
  for (int p = 1; p <= 2; ++p) {
    // Partition 1 gets the ids 0 to 5999 and partition 2 the ids 6000 to 11999, so no id occurs in
    // both.
    for (int i = (p - 1) * 6000; i < p * 6000; ++i) {
      // Leaves the 11 values 0 to 10 for g, and the next line spreads v over -500 to 508, so that
      // sums mix both signs. The largest product, 11999 * 7919, is about 95 million and fits into
      // an int.
      const std::string g = std::to_string((i * 31) % 11);
      const std::string v = std::to_string((i * 7919) % 1009 - 500);
      // The second partition uses the schema's default as its value. The JSON below leaves s out
      // there, so the expected rows and the file agree only if the default is filled in.
      const std::string str = p == 1 ? "s" + std::to_string((i * 13) % 101) : "dflt";
      rows[p - 1].push_back({std::to_string(i), g, v, str});
      input.AddRow({std::to_string(p), std::to_string(i), g, v, str});
      json[p - 1] += std::string(json[p - 1].size() > 1 ? "," : "") + "{\"id\": " +
                     std::to_string(i) + ", \"g\": " + g + ", \"v\": " + v +
                     (p == 1 ? ", \"s\": \"" + str + "\"" : "") + "}";
    }
    json[p - 1] += "]";
  }
  // Counts up with each run of the test in one process, so that a repeated run gets a new
  // directory.
  static int next = 0;
  CheckPartitionAggregate("/warehouse/avro-agg" + std::to_string(next++), input, rows,
                          {{THdfsFileFormat::AVRO, WriteAvro(table_schema, "snappy", json[0], 0, 4096).bytes},
                           {THdfsFileFormat::AVRO, WriteAvro(lacking_s, "snappy", json[1], 0, 4096).bytes}},
                          22, table_schema);
}

}  // namespace
}  // namespace orvex
