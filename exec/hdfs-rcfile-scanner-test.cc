// Copyright (c) the Orvex developers.
//
// RCFile tables scanned end to end through the scan node's scanner
// threads, over files of the project's independent writer
// (exec/testutil/container-writer.py) and row groups assembled here: every
// row exactly once under any split layout, the logical table in every codec
// scans like text, only the needed columns are read, the header and row
// group errors with their messages and recovery, and bounded allocation for
// lengths read from the file.

#include "exec/hdfs-rcfile-scanner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "exec/exec-node.h"
#include "exec/hdfs-scan-node.h"
#include "exec/read-write-util.h"
#include "exec/testutil/container-files.h"
#include "exec/testutil/logical-table.h"
#include "exec/testutil/plan-builder.h"
#include "exec/testutil/scan-checks.h"
#include "runtime/mem-tracker.h"
#include "runtime/runtime-state.h"
#include "util/codec.h"

namespace orvex {
namespace {

const std::vector<std::string> kCodecs = {Codec::DEFAULT_COMPRESSION, Codec::GZIP_COMPRESSION,
                                          Codec::BZIP2_COMPRESSION, Codec::SNAPPY_COMPRESSION};
const std::string kSyncHex = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
const std::string kNumCols = "hive.io.rcfile.column.number";

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}


// A Hadoop VLong.
std::string VLong(int64_t v) {
  if (v >= -112 && v <= 127) return std::string(1, static_cast<char>(v));
  int len = -112;
  if (v < 0) {
    v ^= -1;
    len = -120;
  }
  for (int64_t tmp = v; tmp != 0; tmp >>= 8) --len;
  std::string out(1, static_cast<char>(len));
  const int n = len < -120 ? -(len + 120) : -(len + 112);
  for (int i = n; i > 0; --i) out += static_cast<char>((v >> ((i - 1) * 8)) & 0xff);
  return out;
}

std::string Text(const std::string& s) { return VLong(s.size()) + s; }

// An RCFile request of row groups of 'rows_per_group' rows, compressed with
// 'codec' (empty: uncompressed).
ContainerRequest RcRequest(const std::string& codec, int rows_per_group) {
  ContainerRequest request;
  request.format = "rc";
  request.compression = codec.empty() ? "none" : "block";
  if (!codec.empty()) request.codec = codec;
  request.rows_per_group = rows_per_group;
  return request;
}

std::string RcHeader(int num_cols, const std::string& codec = "") {
  std::string h = std::string("RCF\x01", 4) + static_cast<char>(!codec.empty());
  if (!codec.empty()) h += Text(codec);
  return h + Int32Bytes(1) + Text(kNumCols) + Text(std::to_string(num_cols)) + HexBytes(kSyncHex);
}

// One column of a row group assembled by hand (uncompressed).
struct RcColumn {
  std::vector<std::string> fields;
  // Raw field-length list; empty: each field's length.
  std::string lengths;
  // Added to the stored and the uncompressed length.
  int stored_delta = 0;
  int uncompressed_delta = 0;
};

std::string RcGroup(int num_rows, const std::vector<RcColumn>& columns,
                    const std::string& key_extra = "") {
  std::string key = VLong(num_rows);
  std::string data;
  for (const RcColumn& c : columns) {
    std::string bytes;
    std::string lengths = c.lengths;
    for (const std::string& f : c.fields) {
      bytes += f;
      if (c.lengths.empty()) lengths += VLong(f.size());
    }
    key += VLong(bytes.size() + c.stored_delta) + VLong(bytes.size() + c.uncompressed_delta) +
           VLong(lengths.size()) + lengths;
    data += bytes;
  }
  key += key_extra;
  return Int32Bytes(key.size() + data.size()) + Int32Bytes(key.size()) + Int32Bytes(key.size()) + key + data;
}

std::string Marker() { return Int32Bytes(-1) + HexBytes(kSyncHex); }

// Rows "i|v<i>" of row group g: INT and STRING columns.
RcColumn IntColumn(int from, int n) {
  RcColumn c;
  for (int i = from; i < from + n; ++i) c.fields.push_back(std::to_string(i));
  return c;
}
RcColumn StringColumn(int from, int n) {
  RcColumn c;
  for (int i = from; i < from + n; ++i) c.fields.push_back("v" + std::to_string(i));
  return c;
}

ScanSettings Buffers(int size) {
  ScanSettings settings;
  settings.io.num_disks = 2;
  settings.io.threads_per_disk = 1;
  settings.io.min_buffer_size = std::min(size, 1024);
  settings.io.max_buffer_size = size;
  return settings;
}

ScanFn Scan(const ContainerTable& table) {
  return [&table](const std::vector<TScanRangeParams>& ranges, const ScanSettings& settings) {
    return RunHdfsScan(table.builder, table.Scan(), ranges, settings);
  };
}

TestTable GeneratedRows(int num_rows, uint64_t seed) {
  TestTable table("g", {{"id", TYPE_INT}, {"a", TYPE_STRING}, {"b", TYPE_STRING}});
  std::mt19937_64 rng(seed);
  const std::string chars = std::string("abc,\\\r\n|\x01", 10) + std::string(1, '\0');
  for (int r = 0; r < num_rows; ++r) {
    TestTable::Row row;
    row.push_back(std::to_string(r));
    for (int c = 0; c < 2; ++c) {
      const int kind = static_cast<int>(rng() % 10);
      if (kind == 0) {
        row.push_back(std::nullopt);
      } else if (kind == 1) {
        row.push_back(std::string());
      } else {
        const size_t len = kind == 2 ? 500 + rng() % 700 : rng() % 10;
        std::string s;
        for (size_t i = 0; i < len; ++i) s += chars[rng() % chars.size()];
        // Runs of equal lengths give repeat entries in the length lists.
        if (kind == 3) s = "same";
        row.push_back(s);
      }
    }
    table.AddRow(row);
  }
  return table;
}

// --- The writer pinned by a hand-assembled row group ---

TEST(HdfsRCFileScannerTest, WriterMatchesHandAssembledRowGroup) {
  // Three fields of 5 bytes stored as the length list 5, -3.
  RcColumn first;
  first.fields = {"aaaaa", "bbbbb", "ccccc"};
  first.lengths = HexBytes("05fd");
  RcColumn second;
  second.fields = {"1", "22", "333"};
  const std::string file = RcHeader(2) + RcGroup(3, {first, second});
  ContainerRequest request;
  request.format = "rc";
  request.extra = {"\"sync\": \"" + kSyncHex + "\""};
  ContainerFile written = WriteContainerFile(
      request, {{std::string("aaaaa"), std::string("1")},
                {std::string("bbbbb"), std::string("22")},
                {std::string("ccccc"), std::string("333")}});
  EXPECT_EQ(ReadWriteUtil::HexDump(file.data(), file.size()),
            ReadWriteUtil::HexDump(written.bytes.data(), written.bytes.size()));
  ContainerTable table({TYPE_STRING, TYPE_INT}, THdfsFileFormat::RC_FILE, '\0');
  ScanResult result = RunHdfsScan(table.builder, table.Scan(), OneSplit(table.Write("f", file)));
  ASSERT_TRUE(result.status.ok()) << result.status.GetErrorMsg();
  EXPECT_EQ((std::vector<std::string>{"aaaaa|1", "bbbbb|22", "ccccc|333"}), Sorted(result.rows));
}

// --- Typed conversion against the text scan ---

// Integer texts at the edges of each type and of the plain-digit forms
// (8 and 16 digits, the most that cannot overflow, one more), signs,
// blanks, leading zeros, bytes next to the digits ('/', ':') and high bytes
// whose adding up carries, and texts that are no number.
const std::vector<std::string> kIntegerTexts = {
    "0", "7", "-7", "-", "+5", "-+5", "007", "-0", "00000000", "99", "127", "128", "-128",
    "-129", "255", "32767", "32768", "-32768", "-32769", "99999999", "100000000",
    "-12345678", "123456789", "-123456789", "2147483647", "2147483648", "-2147483648",
    "-2147483649", "1234567890123456", "-9999999999999999", "12345678901234567",
    "123456789012345678", "-123456789012345678", "999999999999999999",
    "9223372036854775807", "9223372036854775808", "-9223372036854775808",
    "-9223372036854775809", "99999999999999999999", " 12", "12 ", " -3 ", "1a", "a1",
    "12345678a", "1234567a9012345", "1/", "1:", "/1", ":1", "1234:678", "\xfa" "1",
    "1\xff", "\xff\xff\xff\xff\xff\xff\xff\xff", "1e3", "0x10", "1.5", "--1", "\t4"};

const std::vector<ColumnType> kSixteenTypes = {
    TYPE_TINYINT, TYPE_SMALLINT, TYPE_INT, TYPE_BIGINT, TYPE_STRING, TYPE_INT,
    TYPE_BIGINT,  TYPE_STRING,   TYPE_INT, TYPE_BIGINT, TYPE_SMALLINT, TYPE_STRING,
    TYPE_INT,     TYPE_BIGINT,   TYPE_INT, TYPE_STRING};

// Rows of the sixteen columns: integer columns take the texts above and
// random numbers of every length; string columns random texts (some empty,
// some numeric); column 14 is all NULL and column 15 all empty; 'nulls'
// adds NULLs elsewhere.
std::vector<ContainerRow> SixteenColumnRows(int num_rows, bool nulls, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<ContainerRow> rows;
  for (int r = 0; r < num_rows; ++r) {
    ContainerRow row;
    for (int c = 0; c < 16; ++c) {
      if (c == 14) {
        row.push_back(std::nullopt);
        continue;
      }
      if (c == 15) {
        row.push_back(std::string());
        continue;
      }
      if (nulls && rng() % 9 == 0) {
        row.push_back(std::nullopt);
        continue;
      }
      const bool is_string = kSixteenTypes[c].type == TYPE_STRING;
      const int kind = static_cast<int>(rng() % 4);
      std::string text;
      if (!is_string && kind == 0) {
        text = kIntegerTexts[(r * 7 + c) % kIntegerTexts.size()];
      } else if (kind <= 2) {
        const int digits = 1 + static_cast<int>(rng() % 19);
        if (rng() % 2) text = "-";
        for (int i = 0; i < digits; ++i) text += static_cast<char>('0' + rng() % 10);
      } else {
        const int len = static_cast<int>(rng() % 12);
        for (int i = 0; i < len; ++i) text += "ab7 :/x"[rng() % 7];
      }
      row.push_back(text);
    }
    rows.push_back(row);
  }
  return rows;
}

int CountOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

void SetNullValue(ContainerTable* table, const std::string& null_value) {
  table->builder.mutable_descriptor_table()->tableDescriptors.back().hdfsTable.nullColumnValue =
      null_value;
}

// The same rows as RCFile (row groups of 1, 16 and 100 rows, the last one
// short; uncompressed and Snappy; split inside row groups) and as text
// scan to the same rows, and log as many conversion errors (some are
// expected), with every column read, each single one, none, and random
// subsets.
void ExpectRcScansLikeText(const std::vector<ColumnType>& types,
                           const std::vector<ContainerRow>& rows, const std::string& null_value) {
  const int num_cols = static_cast<int>(types.size());
  ContainerTable text_table(types, THdfsFileFormat::TEXT);
  SetNullValue(&text_table, null_value);
  HdfsTestFile text_file = text_table.Write("data", TextOfRows(rows));
  ContainerTable table(types, THdfsFileFormat::RC_FILE, '\0');
  SetNullValue(&table, null_value);
  std::vector<HdfsTestFile> files;
  for (int per_group : {1, 16, 100}) {
    for (bool snappy : {false, true}) {
      ContainerRequest request;
      request.format = "rc";
      request.compression = snappy ? "block" : "none";
      request.codec = Codec::SNAPPY_COMPRESSION;
      request.rows_per_group = per_group;
      request.sync_interval = 600;
      files.push_back(table.Write(std::to_string(per_group) + (snappy ? "-snappy" : ""),
                                  WriteContainerFile(request, rows).bytes));
    }
  }
  // Bit masks of the columns read.
  const uint32_t all = num_cols >= 32 ? ~0u : (1u << num_cols) - 1;
  std::vector<uint32_t> masks = {all};
  for (int c = 0; c < num_cols; ++c) masks.push_back(1u << c);
  masks.push_back(0);
  std::mt19937 subset_rng(7);
  for (int i = 0; i < 8; ++i) masks.push_back(subset_rng() & all);
  for (size_t m = 0; m < masks.size(); ++m) {
    const uint32_t mask = masks[m];
    for (int c = 0; c < num_cols; ++c) {
      const bool on = (mask >> c) & 1;
      text_table.builder.MutableSlot(text_table.tuple_id, c)->isMaterialized = on;
      table.builder.MutableSlot(table.tuple_id, c)->isMaterialized = on;
    }
    ScanSettings settings;
    settings.max_errors = 100000;
    ScanResult want = RunHdfsScan(text_table.builder, text_table.Scan(), OneSplit(text_file),
                                  settings);
    ASSERT_TRUE(want.status.ok()) << want.status.GetErrorMsg();
    ASSERT_EQ(rows.size(), want.rows.size());
    const int want_errors = CountOf(want.error_log, "Error converting column: ");
    if (m == 0) {
      EXPECT_GT(want_errors, 0);
    }
    for (size_t f = 0; f < files.size(); ++f) {
      SCOPED_TRACE(files[f].hdfs_path + " columns " + std::to_string(mask));
      ScanResult got = RunHdfsScan(table.builder, table.Scan(),
                                   RandomSplits(files[f], 3, m * 31 + f), settings);
      ASSERT_TRUE(got.status.ok()) << got.status.GetErrorMsg();
      EXPECT_EQ(Sorted(want.rows), Sorted(got.rows));
      EXPECT_EQ(want_errors, CountOf(got.error_log, "Error converting column: "));
    }
  }
}

// Integer texts at every edge of the typed loop, strings, NULLs, an
// all-NULL and an all-empty column; also with a NULL form that is a number.
TEST(HdfsRCFileScannerTest, ConversionMatchesTextScan) {
  const int kRows = 257;
  for (const std::string& null_value : std::vector<std::string>{"\\N", "0"}) {
    SCOPED_TRACE("NULL form " + null_value);
    // A NULL is written as "\N", which the text scan would unescape under
    // another NULL form.
    ExpectRcScansLikeText(kSixteenTypes, SixteenColumnRows(kRows, null_value == "\\N", 41),
                          null_value);
  }
}

// The types the typed loops leave to the text converter, beside the ones
// they take: texts at their edges, texts that are no value, NULLs and empty
// fields.
TEST(HdfsRCFileScannerTest, EveryTypeMatchesTextScan) {
  const std::vector<ColumnType> types = {TYPE_BOOLEAN, TYPE_FLOAT,  TYPE_DOUBLE, TYPE_TIMESTAMP,
                                         TYPE_TINYINT, TYPE_BIGINT, TYPE_STRING};
  const std::vector<std::vector<std::string>> texts = {
      {"true", "false", "TRUE", "False", "1", "0", "t", "yes", " true"},
      {"1.5", "-0", "3.4028235e38", "3.5e38", "1e-50", "nan", "inf", "-inf", "1.5x", ".5", "5."},
      {"2.5", "-1e308", "1e309", "4.9e-324", "0.1", "1e", "e1", "+7", "12345678901234567890"},
      {"2020-01-01 00:00:00", "1970-01-01 00:00:00.123456789", "2020-02-30 00:00:00",
       "2020-13-01 10:00:00", "1400-01-01 00:00:00", "9999-12-31 23:59:59.999999999",
       "2021-06-15", "12:30:00", "2021-06-15T01:02:03", "no time"},
      {"127", "-128", "128", "-129", "0", "-0", "-", "12a"},
      {"9223372036854775807", "-9223372036854775808", "9223372036854775808", "-1", "--1"},
      {"abc", "12", "-", "x y", "N"}};
  std::mt19937_64 rng(5);
  std::vector<ContainerRow> rows;
  for (int r = 0; r < 211; ++r) {
    ContainerRow row;
    for (size_t c = 0; c < types.size(); ++c) {
      const int kind = static_cast<int>(rng() % 8);
      if (kind == 0) {
        row.push_back(std::nullopt);
      } else if (kind == 1) {
        row.push_back(std::string());
      } else {
        row.push_back(texts[c][rng() % texts[c].size()]);
      }
    }
    rows.push_back(row);
  }
  ExpectRcScansLikeText(types, rows, "\\N");
}

// --- Split invariance and format equivalence ---

TEST(HdfsRCFileScannerTest, SplitInvarianceInEveryCodec) {
  std::vector<std::string> codecs = {""};
  codecs.insert(codecs.end(), kCodecs.begin(), kCodecs.end());
  uint64_t seed = 5;
  for (const std::string& codec : codecs) {
    SCOPED_TRACE(codec.empty() ? "uncompressed" : codec);
    TestTable rows = GeneratedRows(300, seed++);
    ContainerTable table({TYPE_INT, TYPE_STRING, TYPE_STRING}, THdfsFileFormat::RC_FILE, '\0');
    ContainerRequest request = RcRequest(codec, 17);
    request.sync_interval = 1200;
    ContainerFile written = WriteContainerFile(request, ContainerRows(rows, '\0'));
    ASSERT_GE(written.syncs.size(), 4u);
    HdfsTestFile file = table.Write("data", written.bytes);
    const std::vector<std::string> expected = ExpectedScanRows(rows);
    std::vector<std::vector<int64_t>> layouts;
    for (size_t i = 1; i < written.syncs.size(); ++i) {
      for (int64_t d : {0, 8, 16, -2}) layouts.push_back({written.syncs[i] + d});
    }
    for (const auto& cuts : layouts) {
      ScanResult result = RunHdfsScan(table.builder, table.Scan(), SplitAt(file, cuts));
      ASSERT_TRUE(result.status.ok()) << result.status.GetErrorMsg();
      EXPECT_EQ(Sorted(expected), Sorted(result.rows)) << "cut at " << cuts[0];
      EXPECT_EQ("", ScanErrors(result.error_log));
    }
    EXPECT_EQ("", CheckSplitInvariance(Scan(table), file, expected, 5, {29, 1024, 8 << 20},
                                       seed++));
  }
}

TEST(HdfsRCFileScannerTest, LogicalTableInEveryCodecScansLikeText) {
  LogicalTableOptions options;
  options.num_rows = 150;
  options.long_string_bytes = 4000;
  TestTable logical = LogicalTable::Make(options);
  ContainerTable text_table(logical.types(), THdfsFileFormat::TEXT);
  ScanResult reference =
      RunHdfsScan(text_table.builder, text_table.Scan(),
                  OneSplit(text_table.Write("data", TextOfRows(ContainerRows(logical, '\\')))));
  ASSERT_TRUE(reference.status.ok()) << reference.status.GetErrorMsg();
  ASSERT_EQ(logical.rows().size(), reference.rows.size());
  std::map<std::string, std::vector<std::string>> by_format;
  ContainerTable table(logical.types(), THdfsFileFormat::RC_FILE, '\0');
  std::vector<std::string> codecs = {""};
  codecs.insert(codecs.end(), kCodecs.begin(), kCodecs.end());
  for (const std::string& codec : codecs) {
    ContainerRequest request = RcRequest(codec, 40);
    const std::string name = codec.empty() ? "none" : codec;
    HdfsTestFile file =
        table.Write(name, WriteContainerFile(request, ContainerRows(logical, '\0')).bytes);
    ScanResult result =
        RunHdfsScan(table.builder, table.Scan(), RandomSplits(file, 3, 13), Buffers(4096));
    ASSERT_TRUE(result.status.ok()) << name << ": " << result.status.GetErrorMsg();
    EXPECT_EQ("", ScanErrors(result.error_log)) << name;
    by_format[name] = result.rows;
  }
  std::vector<int> columns;
  for (int i = 0; i < 12; ++i) columns.push_back(i);
  EXPECT_EQ("", CheckFormatEquivalence(reference.rows, by_format, columns));
}

// Only the needed columns are decompressed: damage in the data of a column
// the query does not read goes unnoticed, and a count decodes no field.
TEST(HdfsRCFileScannerTest, ReadsOnlyNeededColumns) {
  std::vector<ContainerRow> rows;
  for (int i = 0; i < 50; ++i) rows.push_back({std::to_string(i), "v" + std::to_string(i), "x"});
  ContainerRequest request;
  request.format = "rc";
  request.compression = "block";
  request.rows_per_group = 50;
  ContainerFile written = WriteContainerFile(request, rows);
  // The last column's compressed bytes are the row group's last bytes.
  std::string bytes = written.bytes;
  bytes[bytes.size() - 3] ^= 0x55;
  bytes[bytes.size() - 5] ^= 0x55;
  ContainerTable table({TYPE_INT, TYPE_STRING, TYPE_STRING}, THdfsFileFormat::RC_FILE, '\0');
  HdfsTestFile file = table.Write("data", bytes);
  table.builder.MutableSlot(table.tuple_id, 2)->isMaterialized = false;
  ScanResult result = RunHdfsScan(table.builder, table.Scan(), OneSplit(file));
  ASSERT_TRUE(result.status.ok()) << result.status.GetErrorMsg();
  EXPECT_EQ(50u, result.rows.size());
  EXPECT_EQ("", ScanErrors(result.error_log));
  for (int i = 0; i < 2; ++i) table.builder.MutableSlot(table.tuple_id, i)->isMaterialized = false;
  result = RunHdfsScan(table.builder, table.Scan(), OneSplit(file));
  ASSERT_TRUE(result.status.ok()) << result.status.GetErrorMsg();
  EXPECT_EQ(50u, result.rows.size());
  EXPECT_EQ("", ScanErrors(result.error_log));
  table.builder.MutableSlot(table.tuple_id, 2)->isMaterialized = true;
  result = RunHdfsScan(table.builder, table.Scan(), OneSplit(file));
  EXPECT_NE(std::string::npos, result.error_log.find("Problem parsing file ")) << result.error_log;
}

// Columns the query does not need are passed over without being read:
// wide unneeded columns across I/O buffer and range ends, compressed and
// not, give the same rows under every layout, and the scan reads a small
// part of the file.
TEST(HdfsRCFileScannerTest, UnneededColumnsAreNotRead) {
  std::mt19937_64 rng(31);
  std::vector<ContainerRow> rows;
  std::vector<std::string> expected;
  for (int i = 0; i < 600; ++i) {
    std::string wide(3000, 'a');
    for (char& ch : wide) ch = static_cast<char>('a' + rng() % 26);
    const std::string small = "s" + std::to_string(i % 7);
    rows.push_back({std::to_string(i), wide, small});
    expected.push_back(std::to_string(i) + "|" + small);
  }
  for (const std::string& codec : std::vector<std::string>{std::string(), Codec::DEFAULT_COMPRESSION,
                                                           Codec::SNAPPY_COMPRESSION}) {
    SCOPED_TRACE(codec.empty() ? "uncompressed" : codec);
    ContainerRequest request = RcRequest(codec, 150);
    request.sync_interval = 1000;
    ContainerFile written = WriteContainerFile(request, rows);
    ASSERT_EQ(4u, written.records.size());
    ContainerTable table({TYPE_INT, TYPE_STRING, TYPE_STRING}, THdfsFileFormat::RC_FILE, '\0');
    table.builder.MutableSlot(table.tuple_id, 1)->isMaterialized = false;
    HdfsTestFile file = table.Write("data", written.bytes);
    const int64_t file_len = static_cast<int64_t>(written.bytes.size());
    ScanResult one = RunHdfsScan(table.builder, table.Scan(), OneSplit(file), Buffers(4096));
    ASSERT_TRUE(one.status.ok()) << one.status.GetErrorMsg();
    EXPECT_EQ(Sorted(expected), Sorted(one.rows));
    const int64_t bytes_read = CounterValue(one.profile, "BytesRead");
    EXPECT_GT(bytes_read, 0);
    EXPECT_LT(bytes_read, file_len / 3) << "of " << file_len;
    // Cuts inside the wide column of every row group, and random layouts
    // with buffers smaller and larger than a column.
    for (size_t g = 0; g < written.records.size(); ++g) {
      for (int64_t d : {int64_t{200}, int64_t{100000}, int64_t{300000}}) {
        const int64_t cut = written.records[g] + d;
        if (cut >= file_len) continue;
        ScanResult r = RunHdfsScan(table.builder, table.Scan(), SplitAt(file, {cut}), Buffers(4096));
        ASSERT_TRUE(r.status.ok()) << r.status.GetErrorMsg();
        EXPECT_EQ(Sorted(expected), Sorted(r.rows)) << "cut at " << cut;
        EXPECT_EQ("", ScanErrors(r.error_log));
      }
    }
    EXPECT_EQ("", CheckSplitInvariance(Scan(table), file, expected, 4, {1024, 65536, 8 << 20}, 77));
    // A file cut short inside the last group's wide column: the groups
    // before it are kept, the last one is an error of the range.
    HdfsTestFile cut_file =
        table.Write("short", written.bytes.substr(0, written.records[3] + 200000));
    ScanResult r = RunHdfsScan(table.builder, table.Scan(), OneSplit(cut_file), Buffers(4096));
    ASSERT_TRUE(r.status.ok()) << r.status.GetErrorMsg();
    EXPECT_EQ(Sorted(std::vector<std::string>(expected.begin(), expected.begin() + 450)),
              Sorted(r.rows));
    EXPECT_NE(std::string::npos, r.error_log.find("Problem parsing file ")) << r.error_log;
  }
}

// Once unneeded columns are skipped unread, the next row group's key
// section and needed columns are asked for ahead, guessed from the group
// before. Row groups of uneven sizes (the guesses miss where a wide column
// grows or shrinks, and hit where groups are alike), needed columns before,
// between and after wide unneeded ones, compressed and not: the same rows
// under every split layout and buffer size, and the wide columns stay
// unread.
TEST(HdfsRCFileScannerTest, UnevenRowGroupsReadAhead) {
  std::mt19937_64 rng(41);
  std::vector<ContainerRow> rows;
  std::vector<std::string> expected;
  const int kPerGroup = 100;
  const int kWide[] = {3000, 3000, 9000, 2600, 2600, 2600, 7000, 3000};
  for (int g = 0; g < 8; ++g) {
    for (int r = 0; r < kPerGroup; ++r) {
      const int i = g * kPerGroup + r;
      std::string wide(kWide[g] + rng() % 8, 'a');
      for (char& ch : wide) ch = static_cast<char>('a' + rng() % 26);
      const std::string small = "s" + std::to_string(i % 13);
      const std::string tail = std::to_string(i * 7);
      rows.push_back({std::to_string(i), wide, small, wide.substr(0, kWide[7 - g]), tail});
      expected.push_back(std::to_string(i) + "|" + small + "|" + tail);
    }
  }
  for (const std::string& codec : std::vector<std::string>{std::string(), Codec::DEFAULT_COMPRESSION}) {
    SCOPED_TRACE(codec.empty() ? "uncompressed" : codec);
    ContainerRequest request = RcRequest(codec, kPerGroup);
    request.sync_interval = 1000;
    ContainerFile written = WriteContainerFile(request, rows);
    ASSERT_EQ(8u, written.records.size());
    ContainerTable table({TYPE_INT, TYPE_STRING, TYPE_STRING, TYPE_STRING, TYPE_INT},
                         THdfsFileFormat::RC_FILE, '\0');
    table.builder.MutableSlot(table.tuple_id, 1)->isMaterialized = false;
    table.builder.MutableSlot(table.tuple_id, 3)->isMaterialized = false;
    HdfsTestFile file = table.Write("data", written.bytes);
    const int64_t file_len = static_cast<int64_t>(written.bytes.size());
    for (int buffer : {4096, 65536}) {
      ScanResult one = RunHdfsScan(table.builder, table.Scan(), OneSplit(file), Buffers(buffer));
      ASSERT_TRUE(one.status.ok()) << one.status.GetErrorMsg();
      EXPECT_EQ(Sorted(expected), Sorted(one.rows)) << "buffers of " << buffer;
      EXPECT_EQ("", ScanErrors(one.error_log));
      EXPECT_LT(CounterValue(one.profile, "BytesRead"), file_len / 2) << "of " << file_len;
    }
    EXPECT_EQ("", CheckSplitInvariance(Scan(table), file, expected, 5, {4096, 65536, 8 << 20}, 43));
  }
}

// A tuple without strings reuses one row-group buffer for the whole range:
// needed columns whose row groups alternate between short and long texts
// (the buffer grows, then is reused by smaller groups and grown again),
// the last group short, in every codec and under random splits.
TEST(HdfsRCFileScannerTest, ReusedBufferAcrossRowGroupsOfDifferentSizes) {
  std::mt19937_64 rng(57);
  std::vector<ContainerRow> rows;
  std::vector<std::string> expected;
  // Enough rows that a long group outgrows the pool's first chunk.
  const int kPerGroup = 400;
  const int kNumRows = 7 * kPerGroup + 13;
  for (int i = 0; i < kNumRows; ++i) {
    const int group = i / kPerGroup;
    // Group widths 1, 18, 2, 9, 1, 18, ... digits (sign aside).
    const int digits[] = {1, 18, 2, 9};
    const int width = digits[group % 4];
    std::string b = std::to_string(1 + rng() % 9);
    while (static_cast<int>(b.size()) < width) b += static_cast<char>('0' + rng() % 10);
    if (rng() % 2 != 0) b = "-" + b;
    const std::string a = std::to_string(static_cast<int32_t>(rng() % 2000001) - 1000000);
    const std::string first = group % 2 == 0 ? std::to_string(i % 7) : a;
    rows.push_back({first, std::to_string(i), b});
    expected.push_back(first + "|" + b);
  }
  for (const std::string& codec :
       std::vector<std::string>{std::string(), Codec::DEFAULT_COMPRESSION, Codec::SNAPPY_COMPRESSION}) {
    SCOPED_TRACE(codec.empty() ? "uncompressed" : codec);
    ContainerRequest request = RcRequest(codec, kPerGroup);
    request.sync_interval = 500;
    ContainerFile written = WriteContainerFile(request, rows);
    ASSERT_EQ(8u, written.records.size());
    ContainerTable table({TYPE_INT, TYPE_BIGINT, TYPE_BIGINT}, THdfsFileFormat::RC_FILE, '\0');
    table.builder.MutableSlot(table.tuple_id, 1)->isMaterialized = false;
    HdfsTestFile file = table.Write("data", written.bytes);
    ScanResult one = RunHdfsScan(table.builder, table.Scan(), OneSplit(file), Buffers(4096));
    ASSERT_TRUE(one.status.ok()) << one.status.GetErrorMsg();
    EXPECT_EQ(Sorted(expected), Sorted(one.rows));
    EXPECT_EQ("", ScanErrors(one.error_log));
    EXPECT_EQ("", CheckSplitInvariance(Scan(table), file, expected, 5, {1024, 65536}, 59));
  }
}

// Hand-assembled row groups whose unneeded wide column has a corrupt
// length: one that runs past the file, or a stored length above the
// uncompressed one. That group is an error of the range, the scan resumes
// at the next marker and keeps the other groups' rows; with abort_on_error
// the scan fails.
TEST(HdfsRCFileScannerTest, CorruptLengthsOfUnneededColumns) {
  auto wide = [](int from, int n) {
    RcColumn c;
    for (int i = from; i < from + n; ++i) c.fields.push_back(std::string(100000, 'a' + i % 26));
    return c;
  };
  struct Case {
    int stored_delta;
    int uncompressed_delta;
    std::string message;
  };
  const Case kCases[] = {
      {1 << 24, 1 << 24, "Tried to read "},
      {1, 0, "Column 1 stores 300001 bytes, more than its uncompressed length 300000."},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.message);
    RcColumn bad = wide(3, 3);
    bad.stored_delta = k.stored_delta;
    bad.uncompressed_delta = k.uncompressed_delta;
    const std::string bytes = RcHeader(3) + RcGroup(3, {IntColumn(0, 3), wide(0, 3), StringColumn(0, 3)}) +
                              Marker() + RcGroup(3, {IntColumn(3, 3), bad, StringColumn(3, 3)}) +
                              Marker() + RcGroup(3, {IntColumn(6, 3), wide(6, 3), StringColumn(6, 3)});
    ContainerTable table({TYPE_INT, TYPE_STRING, TYPE_STRING}, THdfsFileFormat::RC_FILE, '\0');
    table.builder.MutableSlot(table.tuple_id, 1)->isMaterialized = false;
    HdfsTestFile file = table.Write("data", bytes);
    for (int buffer : {1024, 65536, 8 << 20}) {
      ScanResult r = RunHdfsScan(table.builder, table.Scan(), OneSplit(file), Buffers(buffer));
      ASSERT_TRUE(r.status.ok()) << r.status.GetErrorMsg();
      EXPECT_EQ(Sorted({"0|v0", "1|v1", "2|v2", "6|v6", "7|v7", "8|v8"}), Sorted(r.rows))
          << "buffers of " << buffer;
      EXPECT_NE(std::string::npos, r.error_log.find("Problem parsing file ")) << r.error_log;
      EXPECT_NE(std::string::npos, r.error_log.find(k.message)) << r.error_log;
    }
    ScanSettings abort = Buffers(4096);
    abort.abort_on_error = true;
    EXPECT_FALSE(RunHdfsScan(table.builder, table.Scan(), OneSplit(file), abort).status.ok());
  }
}

// --- Header table ---

void ExpectRejected(const std::string& bytes, const std::string& message) {
  SCOPED_TRACE(message);
  ContainerTable table({TYPE_INT, TYPE_STRING}, THdfsFileFormat::RC_FILE, '\0');
  HdfsTestFile file = table.Write("bad", bytes);
  ScanResult result = RunHdfsScan(table.builder, table.Scan(), RandomSplits(file, 2, 3));
  ASSERT_TRUE(result.status.ok()) << result.status.GetErrorMsg();
  EXPECT_TRUE(result.rows.empty());
  EXPECT_EQ(message, ScanErrors(result.error_log));
  ScanSettings abort;
  abort.abort_on_error = true;
  EXPECT_EQ(message, RunHdfsScan(table.builder, table.Scan(), OneSplit(file), abort)
                         .status.GetErrorMsg());
}

ContainerFile RcRows(const std::vector<std::string>& extra, const std::string& compression = "none") {
  ContainerRequest request;
  request.format = "rc";
  request.compression = compression;
  request.extra = extra;
  return WriteContainerFile(request, {{std::string("1"), std::string("a")},
                                      {std::string("2"), std::string("b")}});
}

TEST(HdfsRCFileScannerTest, Headers) {
  ContainerTable table({TYPE_INT, TYPE_STRING}, THdfsFileFormat::RC_FILE, '\0');
  // The SequenceFile form with the RCFile classes reads; the last of two
  // column-count entries wins.
  for (const auto& extra : std::vector<std::vector<std::string>>{
           {"\"rc_seq_form\": true"},
           {"\"num_cols\": null", "\"metadata\": [[\"" + kNumCols + "\", \"7\"], [\"" + kNumCols +
                                      "\", \"2\"], [\"other\", \"x\"]]"}}) {
    HdfsTestFile file = table.Write("ok", RcRows(extra).bytes);
    ScanResult result = RunHdfsScan(table.builder, table.Scan(), OneSplit(file));
    ASSERT_TRUE(result.status.ok()) << result.status.GetErrorMsg();
    EXPECT_EQ((std::vector<std::string>{"1|a", "2|b"}), Sorted(result.rows)) << extra[0];
    EXPECT_EQ("", ScanErrors(result.error_log));
  }
  std::string bytes = RcRows({}).bytes;
  bytes[3] = 2;
  ExpectRejected(bytes, "Invalid RCFILE_VERSION_HEADER: '52 43 46 2 '");
  ExpectRejected(RcRows({"\"rc_seq_form\": true", "\"key_class\": \"org.example.Key\""}).bytes,
                 "Invalid RCFILE_KEY_CLASS_NAME: 'org.example.Key' len=15");
  ExpectRejected(
      RcRows({"\"rc_seq_form\": true", "\"value_class\": \"org.apache.hadoop.io.Text\""}).bytes,
      "Invalid RCFILE_VALUE_CLASS_NAME: 'org.apache.hadoop.io.Text' len=25");
  ExpectRejected(RcRows({"\"rc_seq_form\": true", "\"block_flag\": true"}).bytes,
                 "RC files do no support block compression.");
  const std::string prefix = "Could not parse number of columns in file ";
  for (const auto& value : std::vector<std::pair<std::string, std::string>>{
           {"two", ""}, {"99999999999", " (result overflowed)"}}) {
    ContainerFile f =
        RcRows({"\"num_cols\": null", "\"metadata\": [[\"" + kNumCols + "\", \"" + value.first + "\"]]"});
    ContainerTable t({TYPE_INT, TYPE_STRING}, THdfsFileFormat::RC_FILE, '\0');
    HdfsTestFile file = t.Write("bad", f.bytes);
    ScanResult result = RunHdfsScan(t.builder, t.Scan(), OneSplit(file));
    EXPECT_EQ(prefix + file.hdfs_path + ": " + value.first + value.second,
              ScanErrors(result.error_log));
  }
  {
    ContainerFile f = RcRows({"\"num_cols\": null"});
    ContainerTable t({TYPE_INT, TYPE_STRING}, THdfsFileFormat::RC_FILE, '\0');
    HdfsTestFile file = t.Write("bad", f.bytes);
    EXPECT_EQ("File " + file.hdfs_path + " has no number of columns (" + kNumCols +
                  ") in its header.",
              ScanErrors(RunHdfsScan(t.builder, t.Scan(), OneSplit(file)).error_log));
    f = RcRows({"\"num_cols\": -4"});
    file = t.Write("negative", f.bytes);
    EXPECT_EQ("Invalid number of columns in file " + file.hdfs_path + ": -4",
              ScanErrors(RunHdfsScan(t.builder, t.Scan(), OneSplit(file)).error_log));
  }
  for (const std::string& name : {std::string("org.example.Codec"), std::string()}) {
    ExpectRejected(RcRows({"\"codec_name_override\": \"" + name + "\""}, "block").bytes,
                   "This compression codec is currently unsupported: " + name);
  }
}

// --- Row groups ---

// Scans 'bytes' as (INT, STRING) and expects 'rows', each error text in the
// log, and a failure with abort_on_error when an error is expected.
void ExpectRows(const std::string& bytes, const std::vector<std::string>& rows,
                const std::vector<std::string>& errors, int num_cols_in_table = 2) {
  std::vector<ColumnType> types = {TYPE_INT, TYPE_STRING};
  while (static_cast<int>(types.size()) < num_cols_in_table) types.push_back(TYPE_STRING);
  types.resize(num_cols_in_table);
  ContainerTable table(types, THdfsFileFormat::RC_FILE, '\0');
  HdfsTestFile file = table.Write("data", bytes);
  for (int k : {0, 2}) {
    ScanResult result = RunHdfsScan(table.builder, table.Scan(),
                                    k == 0 ? OneSplit(file) : RandomSplits(file, k, 7));
    ASSERT_TRUE(result.status.ok()) << result.status.GetErrorMsg();
    EXPECT_EQ(Sorted(rows), Sorted(result.rows)) << result.error_log;
    const std::string log = ScanErrors(result.error_log);
    for (const std::string& e : errors) {
      EXPECT_NE(std::string::npos, log.find(e)) << "want '" << e << "' in " << log;
    }
    if (errors.empty()) {
      EXPECT_EQ("", log);
    }
  }
  if (!errors.empty()) {
    ScanSettings abort;
    abort.abort_on_error = true;
    EXPECT_FALSE(RunHdfsScan(table.builder, table.Scan(), OneSplit(file), abort).status.ok());
  }
}

TEST(HdfsRCFileScannerTest, RowGroups) {
  const std::string header = RcHeader(2);
  auto group = [](int from, int n) {
    return RcGroup(n, {IntColumn(from, n), StringColumn(from, n)});
  };
  // Zero-row groups, before and after markers, are passed over.
  ExpectRows(header + RcGroup(0, {RcColumn(), RcColumn()}) + group(0, 2) + Marker() +
                 RcGroup(0, {RcColumn(), RcColumn()}) + group(2, 1),
             {"0|v0", "1|v1", "2|v2"}, {});
  // More table columns than the file: NULL. More file columns: skipped.
  ExpectRows(header + group(0, 2), {"0|v0|\\N|\\N", "1|v1|\\N|\\N"}, {}, 4);
  ExpectRows(RcHeader(3) + RcGroup(2, {IntColumn(0, 2), StringColumn(0, 2), StringColumn(5, 2)}),
             {"0|v0", "1|v1"}, {});
  // Damaged groups between good ones: the range resumes at the next marker.
  const std::string before = header + group(0, 2) + Marker();
  const std::string after = Marker() + group(10, 2);
  const std::vector<std::string> good = {"0|v0", "1|v1", "10|v10", "11|v11"};
  ExpectRows(before + RcGroup(2, {IntColumn(5, 2), StringColumn(5, 2)}, "\x01\x02") + after, good,
             {"Key section of ", "not used up: 2 bytes follow its column entries."});
  RcColumn past = StringColumn(5, 2);
  past.lengths = VLong(2) + VLong(40);
  ExpectRows(before + RcGroup(2, {IntColumn(5, 2), past}) + after, good,
             {"A field of column 1 runs past its 4 bytes of data."});
  RcColumn stored = StringColumn(5, 2);
  stored.stored_delta = 6;
  ExpectRows(before + RcGroup(2, {IntColumn(5, 2), stored}) + after, good,
             {"Column 1 stores 10 bytes, more than its uncompressed length 4."});
  RcColumn bad_list = StringColumn(5, 2);
  bad_list.lengths = VLong(2) + std::string(1, static_cast<char>(-120));
  ExpectRows(before + RcGroup(2, {IntColumn(5, 2), bad_list}) + after, good,
             {"Invalid column length at offset: "});
  std::string negative = group(5, 2);
  for (int field = 0; field < 3; ++field) {
    std::string g = negative;
    g.replace(4 * field, 4, Int32Bytes(-7));
    const char* names[] = {"Bad record length: -7 at offset: ", "Bad key length: -7 at offset: ",
                           "Bad compressed key length: -7 at offset: "};
    ExpectRows(before + g + after, good,
               {names[field] + std::to_string(before.size() + 4 * field)});
  }
  // A field that does not convert is NULL and logged; with abort_on_error
  // the scan fails with the error log.
  RcColumn bad_int;
  bad_int.fields = {"12", "x"};
  ExpectRows(header + RcGroup(2, {bad_int, StringColumn(0, 2)}), {"12|v0", "\\N|v1"},
             {"Error converting column: 0 TO INT (Data is: x)", "file: "});
}

// A key length of 2^31 - 1 in a compressed file: the key buffer is asked
// of the node's tracker, so a memory limit refuses it; nothing of that size
// is allocated outside the tracker. In an uncompressed file the read of
// that many bytes fails first.
TEST(HdfsRCFileScannerTest, HugeKeyLength) {
  std::unique_ptr<Codec> zlib;
  MemTracker tracker;
  MemPool pool(&tracker);
  ASSERT_TRUE(Codec::CreateCompressor(&pool, false, THdfsCompression::DEFAULT, &zlib).ok());
  const std::string key = VLong(1) + VLong(1) + VLong(1) + VLong(1) + VLong(1);
  uint8_t* out;
  int out_len = 0;
  ASSERT_TRUE(zlib->ProcessBlock(false, key.size(), reinterpret_cast<const uint8_t*>(key.data()),
                                 &out_len, &out)
                  .ok());
  const std::string compressed(reinterpret_cast<char*>(out), out_len);
  zlib.reset();
  pool.FreeAll();
  ContainerTable table({TYPE_STRING}, THdfsFileFormat::RC_FILE, '\0');
  // Larger than any buffer: an error of the range.
  ExpectRows(RcHeader(1, Codec::DEFAULT_COMPRESSION) + Int32Bytes(100) + Int32Bytes(INT_MAX) +
                 Int32Bytes(compressed.size()) + compressed + "7",
             {}, {"Key length 2147483647 is larger than the largest buffer."}, 1);
  const std::string file = RcHeader(1, Codec::DEFAULT_COMPRESSION) + Int32Bytes(100) +
                           Int32Bytes(1536 << 20) + Int32Bytes(compressed.size()) + compressed + "7";
  HdfsTestFile f = table.Write("huge", file);
  ExecNode* scan_node = nullptr;
  int64_t peak = 0;
  ScanSettings settings;
  settings.query_mem_limit = 64 << 20;
  settings.before_prepare = [&](ExecNode* root) { scan_node = root; };
  settings.after_batch = [&](RuntimeState*, int) {
    peak = std::max(peak, scan_node->mem_tracker()->peak_consumption());
  };
  ScanResult result = RunHdfsScan(table.builder, table.Scan(), OneSplit(f), settings);
  EXPECT_TRUE(result.status.IsMemLimitExceeded()) << result.status.GetErrorMsg();
  EXPECT_LT(peak, 64 << 20);
  const std::string plain =
      RcHeader(1) + Int32Bytes(100) + Int32Bytes(INT_MAX) + Int32Bytes(INT_MAX) + key + "7";
  ExpectRows(plain, {}, {"Tried to read 2147483647 bytes but could only read"}, 1);
}

TEST(HdfsRCFileScannerTest, RowLimit) {
  std::vector<ContainerRow> rows;
  for (int i = 0; i < 500; ++i) rows.push_back({std::to_string(i), std::string("s")});
  ContainerRequest request;
  request.format = "rc";
  request.rows_per_group = 100;
  ContainerTable table({TYPE_INT, TYPE_STRING}, THdfsFileFormat::RC_FILE, '\0');
  HdfsTestFile file = table.Write("data", WriteContainerFile(request, rows).bytes);
  PlanNodeSpec scan = table.Scan();
  scan.Limit(7);
  ScanResult result = RunHdfsScan(table.builder, scan, OneSplit(file));
  ASSERT_TRUE(result.status.ok()) << result.status.GetErrorMsg();
  EXPECT_EQ(7u, result.rows.size());
}


// The row loop over row groups cut into batches of 7 rows: each row is
// written once with its own fields, conversion errors are logged row by row
// (every bad slot of a row in column order, then the row's "file: " line),
// rows the conjunct rejects leave no gap, NULLs stay with their rows, and
// run-length repeats of field lengths carry across batches.
TEST(HdfsRCFileScannerTest, RowLoopAcrossBatchesWithErrorsAndConjunct) {
  const int kRows = 900;
  const int kPerGroup = 250;
  auto bad_a = [](int i) { return i % 7 == 3; };
  auto bad_c = [](int i) { return i % 11 == 5; };
  auto a_text = [&](int i) { return bad_a(i) ? "x" + std::to_string(i) : std::to_string(i); };
  auto b_text = [](int i) {
    std::string s = std::to_string(1000 + i % 1000);
    return "q" + s.substr(s.size() - 3);
  };
  auto c_text = [&](int i) {
    return bad_c(i) ? std::string("y") : std::to_string(int64_t{i} * 1000000007);
  };
  std::string file_bytes = RcHeader(3);
  for (int from = 0; from < kRows; from += kPerGroup) {
    const int n = std::min(kPerGroup, kRows - from);
    RcColumn a, b, c;
    for (int i = from; i < from + n; ++i) {
      a.fields.push_back(a_text(i));
      b.fields.push_back(b_text(i));
      c.fields.push_back(c_text(i));
    }
    // Every b field has 4 bytes: one length, then a repeat for the rest.
    b.lengths = VLong(4) + VLong(-n);
    file_bytes += RcGroup(n, {a, b, c}) + Marker();
  }
  ContainerTable table({TYPE_INT, TYPE_STRING, TYPE_BIGINT}, THdfsFileFormat::RC_FILE, '\0');
  HdfsTestFile file = table.Write("loop", file_bytes);
  PlanNodeSpec scan = table.Scan();
  // a % 3 != 0: a NULL a is rejected too.
  scan.Conjunct(ExprBuilder::Call(
      "ne", {ExprBuilder::Call("mod", {table.builder.SlotRef(table.tuple_id, 0),
                                       ExprBuilder::IntLiteral(TYPE_INT, 3)}),
             ExprBuilder::IntLiteral(TYPE_INT, 0)}));
  std::vector<std::string> want_rows;
  std::string want_log;
  std::string first_row_log;
  for (int i = 0; i < kRows; ++i) {
    if (!bad_a(i) && i % 3 != 0) {
      want_rows.push_back(std::to_string(i) + "|" + b_text(i) + "|" +
                          (bad_c(i) ? std::string("\\N") : c_text(i)));
    }
    if (!bad_a(i) && !bad_c(i)) continue;
    std::string lines;
    if (bad_a(i)) lines += "Error converting column: 0 TO INT (Data is: " + a_text(i) + ")\n";
    if (bad_c(i)) lines += "Error converting column: 2 TO BIGINT (Data is: y)\n";
    lines += "file: " + file.hdfs_path + "\n";
    if (first_row_log.empty()) first_row_log = lines;
    want_log += lines;
  }
  want_log.pop_back();
  first_row_log.pop_back();
  for (int batch_size : {7, 1024}) {
    ScanSettings settings;
    settings.batch_size = batch_size;
    settings.max_errors = 100000;
    ScanResult result = RunHdfsScan(table.builder, scan, OneSplit(file), settings);
    ASSERT_TRUE(result.status.ok()) << result.status.GetErrorMsg();
    EXPECT_EQ(want_rows, result.rows) << batch_size;
    EXPECT_EQ(want_log, ScanErrors(result.error_log)) << batch_size;
    settings.abort_on_error = true;
    result = RunHdfsScan(table.builder, scan, OneSplit(file), settings);
    EXPECT_EQ(first_row_log, ScanErrors(result.status.GetErrorMsg())) << batch_size;
  }
}

// A field-length list that gives out in the middle of a row group: the
// conversion errors of the rows before it are logged first, then the error
// of the range, and the rows of the groups around it are kept.
TEST(HdfsRCFileScannerTest, FieldLengthsEndingInsideRowGroup) {
  const std::string header = RcHeader(2);
  RcColumn ints;
  ints.fields = {"1", "x", "3", "4", "5"};
  RcColumn strings = StringColumn(0, 5);
  // Lengths of the first three fields only.
  strings.lengths = VLong(2) + VLong(2) + VLong(2);
  const std::string bytes = header + RcGroup(2, {IntColumn(0, 2), StringColumn(0, 2)}) +
                            Marker() + RcGroup(5, {ints, strings}) + Marker() +
                            RcGroup(2, {IntColumn(10, 2), StringColumn(10, 2)});
  ContainerTable table({TYPE_INT, TYPE_STRING}, THdfsFileFormat::RC_FILE, '\0');
  HdfsTestFile file = table.Write("short-lengths", bytes);
  ScanResult result = RunHdfsScan(table.builder, table.Scan(), OneSplit(file));
  ASSERT_TRUE(result.status.ok()) << result.status.GetErrorMsg();
  std::set<std::string> rows(result.rows.begin(), result.rows.end());
  EXPECT_EQ(result.rows.size(), rows.size());
  for (const char* r : {"0|v0", "1|v1", "10|v10", "11|v11"}) EXPECT_EQ(1u, rows.count(r)) << r;
  const std::string log = ScanErrors(result.error_log);
  const size_t conversion = log.find("Error converting column: 0 TO INT (Data is: x)\nfile: ");
  const size_t lengths = log.find("Invalid column length at offset: ");
  EXPECT_NE(std::string::npos, conversion) << log;
  EXPECT_NE(std::string::npos, lengths) << log;
  EXPECT_LT(conversion, lengths) << log;
}

}  // namespace
}  // namespace orvex
