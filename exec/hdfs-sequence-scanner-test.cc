// Copyright (c) the Orvex developers.
//
// SequenceFile tables scanned end to end through the scan node's scanner
// threads, over files of the project's independent writer
// (exec/testutil/container-writer.py) and hand-made or damaged bytes: the
// header range and split rule of the container base (every row exactly
// once under any split layout, markers at and across range ends and I/O
// buffer boundaries, long headers read past in clamped reads), the header
// and data errors with their messages and recovery, limits, counts and
// memory limits.

#include "exec/hdfs-sequence-scanner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "exec/hdfs-scan-node.h"
#include "exec/read-write-util.h"
#include "exec/testutil/agg-builder.h"
#include "exec/testutil/container-files.h"
#include "exec/testutil/plan-runner.h"
#include "exec/testutil/postgres-compare.h"
#include "exec/testutil/logical-table.h"
#include "exec/testutil/partition-aggregate.h"
#include "exec/testutil/scan-checks.h"
#include "runtime/mem-tracker.h"
#include "runtime/runtime-state.h"
#include "util/codec.h"

namespace orvex {
namespace {

const std::string kDefault = Codec::DEFAULT_COMPRESSION;
const std::string kGzip = Codec::GZIP_COMPRESSION;
const std::string kBzip2 = Codec::BZIP2_COMPRESSION;
const std::string kSnappy = Codec::SNAPPY_COMPRESSION;

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Rows of (INT, STRING, STRING): empty fields, NULLs, delimiters and escape
// characters in strings (also as a value's last byte), some long strings.
TestTable GeneratedRows(int num_rows, uint64_t seed) {
  TestTable table("g", {{"id", TYPE_INT}, {"a", TYPE_STRING}, {"b", TYPE_STRING}});
  std::mt19937_64 rng(seed);
  const std::string chars = "abcxyz,\\\r\n|";
  for (int r = 0; r < num_rows; ++r) {
    TestTable::Row row;
    row.push_back(std::to_string(r));
    for (int c = 0; c < 2; ++c) {
      const int kind = static_cast<int>(rng() % 12);
      if (kind == 0) {
        row.push_back(std::nullopt);
      } else if (kind == 1) {
        row.push_back(std::string());
      } else {
        const size_t len = kind == 2 ? 700 + rng() % 900 : rng() % 14;
        std::string s;
        for (size_t i = 0; i < len; ++i) s += chars[rng() % chars.size()];
        // A string that ends in the escape character.
        if (kind == 3) s += '\\';
        row.push_back(s);
      }
    }
    table.AddRow(row);
  }
  return table;
}


ScanSettings Buffers(int size) {
  ScanSettings settings;
  settings.io.num_disks = 2;
  settings.io.threads_per_disk = 1;
  settings.io.min_buffer_size = std::min(size, 1024);
  settings.io.max_buffer_size = size;
  return settings;
}

ScanFn Scan(const ContainerTable& table, bool codegen = false) {
  return [&table, codegen](const std::vector<TScanRangeParams>& ranges,
                           const ScanSettings& settings) {
    ScanSettings s = settings;
    s.disable_codegen = !codegen;
    return RunHdfsScan(table.builder, table.Scan(), ranges, s);
  };
}

// Each layout of cuts with each buffer size gives 'expected'; "" or the
// first difference.
std::string CheckCuts(const ScanFn& scan, const HdfsTestFile& file,
                      const std::vector<std::string>& expected,
                      const std::vector<std::vector<int64_t>>& layouts,
                      const std::vector<int>& buffer_sizes) {
  const std::vector<std::string> want = Sorted(expected);
  for (const std::vector<int64_t>& cuts : layouts) {
    for (int buffer : buffer_sizes) {
      ScanResult result = scan(SplitAt(file, cuts), Buffers(buffer));
      std::string where = "cuts {";
      for (int64_t c : cuts) where += std::to_string(c) + " ";
      where += "}, buffers of " + std::to_string(buffer) + ": ";
      if (!result.status.ok()) return where + result.status.GetErrorMsg();
      if (!ScanErrors(result.error_log).empty()) {
        return where + "error log: " + result.error_log.substr(0, 300);
      }
      std::vector<std::string> got = Sorted(result.rows);
      if (got != want) {
        return where + std::to_string(got.size()) + " rows of " + std::to_string(want.size());
      }
    }
  }
  return "";
}

struct FormatCase {
  std::string name;
  std::string compression;
  std::string codec;
};

const std::vector<FormatCase>& AllSeqFormats() {
  static const std::vector<FormatCase> cases = {
      {"uncompressed", "none", kDefault},       {"record GZIP", "record", kGzip},
      {"record DEFAULT", "record", kDefault},   {"block DEFAULT", "block", kDefault},
      {"block GZIP", "block", kGzip},           {"block BZIP2", "block", kBzip2},
      {"block SNAPPY_BLOCKED", "block", kSnappy}, {"record SNAPPY_BLOCKED", "record", kSnappy},
  };
  return cases;
}

// --- The independent writer, pinned by hand-assembled bytes ---

const std::string kSyncHex = "00112233445566778899aabbccddeeff";

std::string SeqHeader(bool compressed, bool block, const std::string& codec) {
  std::string h = std::string("SEQ\x06", 4);
  const std::string key = "org.apache.hadoop.io.BytesWritable";
  const std::string value = "org.apache.hadoop.io.Text";
  h += static_cast<char>(key.size()) + key + static_cast<char>(value.size()) + value;
  h += static_cast<char>(compressed) + std::string(1, static_cast<char>(block));
  if (compressed) h += static_cast<char>(codec.size()) + codec;
  h += Int32Bytes(0) + HexBytes(kSyncHex);
  return h;
}

TEST(HdfsSequenceScannerTest, WriterMatchesHandAssembledFiles) {
  ContainerRequest request;
  request.extra = {"\"sync\": \"" + kSyncHex + "\""};
  // One uncompressed record: record length, key length, an empty
  // BytesWritable key, the value as Text.
  {
    const std::string file = SeqHeader(false, false, "") + Int32Bytes(4 + 6) + Int32Bytes(4) + Int32Bytes(0) +
                             "\x05" "1,abc";
    ContainerFile written = WriteContainerFile(request, {{std::string("1"), std::string("abc")}});
    EXPECT_EQ(ReadWriteUtil::HexDump(file.data(), file.size()),
              ReadWriteUtil::HexDump(written.bytes.data(), written.bytes.size()));
    ContainerTable table({TYPE_INT, TYPE_STRING}, THdfsFileFormat::SEQUENCE_FILE);
    ScanResult result = RunHdfsScan(table.builder, table.Scan(), OneSplit(table.Write("f", file)));
    ASSERT_TRUE(result.status.ok()) << result.status.GetErrorMsg();
    EXPECT_EQ(std::vector<std::string>{"1|abc"}, result.rows);
  }
  // One block of two records compressed with DefaultCodec (zlib streams):
  // escape, marker, record count, then the four sections.
  {
    std::string file = SeqHeader(true, true, kDefault) + Int32Bytes(-1) + HexBytes(kSyncHex) + "\x02";
    file += "\x0a" + HexBytes("789c63610100000e0009");                // key lengths 4, 4
    file += "\x0b" + HexBytes("789c636080000000080001");              // two empty keys
    file += "\x0a" + HexBytes("789c636505000011000b");                // value lengths 5, 6
    file += "\x12" + HexBytes("789c6331d4494c6231d289f103000aa40231");  // "1,ab", "2,\\N"
    request.compression = "block";
    ContainerFile written =
        WriteContainerFile(request, {{std::string("1"), std::string("ab")}, {std::string("2"), std::nullopt}});
    EXPECT_EQ(ReadWriteUtil::HexDump(file.data(), file.size()),
              ReadWriteUtil::HexDump(written.bytes.data(), written.bytes.size()));
    ContainerTable table({TYPE_INT, TYPE_STRING}, THdfsFileFormat::SEQUENCE_FILE);
    ScanResult result = RunHdfsScan(table.builder, table.Scan(), OneSplit(table.Write("f", file)));
    ASSERT_TRUE(result.status.ok()) << result.status.GetErrorMsg();
    EXPECT_EQ((std::vector<std::string>{"1|ab", "2|\\N"}), Sorted(result.rows));
  }
}

// --- Split invariance ---

TEST(HdfsSequenceScannerTest, SplitInvarianceInEveryLayout) {
  uint64_t seed = 3;
  for (const FormatCase& c : AllSeqFormats()) {
    SCOPED_TRACE(c.name);
    TestTable rows = GeneratedRows(150, seed++);
    ContainerTable table({TYPE_INT, TYPE_STRING, TYPE_STRING}, THdfsFileFormat::SEQUENCE_FILE);
    ContainerRequest request;
    request.compression = c.compression;
    request.codec = c.codec;
    request.sync_interval = 1500;
    ContainerFile written = WriteContainerFile(request, ContainerRows(rows, '\\'));
    ASSERT_GE(written.syncs.size(), 4u);
    HdfsTestFile file = table.Write("data", written.bytes);
    const std::vector<std::string> expected = ExpectedScanRows(rows);
    // Cuts at each marker's first byte (the range ends right where it
    // begins), inside it (straddling the end), right after it and on the
    // escape before it.
    std::vector<std::vector<int64_t>> layouts = {{}};
    for (size_t i = 1; i < written.syncs.size(); ++i) {
      const int64_t s = written.syncs[i];
      layouts.push_back({s});
      layouts.push_back({s + 8});
      layouts.push_back({s + 16});
      layouts.push_back({s - 2});
    }
    layouts.push_back(std::vector<int64_t>(written.syncs.begin() + 1, written.syncs.end()));
    EXPECT_EQ("", CheckCuts(Scan(table), file, expected, layouts, {8 << 20}));
    EXPECT_EQ("", CheckCuts(Scan(table), file, expected, {layouts[1], layouts[2], layouts.back()},
                            {64, 1000}));
    EXPECT_EQ("", CheckSplitInvariance(Scan(table), file, expected, 5, {37, 4096, 8 << 20},
                                       seed++));
    EXPECT_EQ("", CheckSplitInvariance(Scan(table, true), file, expected, 2, {1024}, seed++));
  }
}

// A marker that begins at every position from 15 bytes before to 15 bytes
// after an I/O buffer boundary of the range that searches for it (so that it
// straddles the boundary or begins in the next buffer's first bytes) is
// found: the block after it is read once.
TEST(HdfsSequenceScannerTest, MarkersAroundBufferBoundaries) {
  TestTable rows = GeneratedRows(60, 21);
  ContainerTable table({TYPE_INT, TYPE_STRING, TYPE_STRING}, THdfsFileFormat::SEQUENCE_FILE);
  ContainerRequest request;
  request.compression = "block";
  request.sync_interval = 3000;
  ContainerFile written = WriteContainerFile(request, ContainerRows(rows, '\\'));
  ASSERT_GE(written.syncs.size(), 3u);
  HdfsTestFile file = table.Write("data", written.bytes);
  const std::vector<std::string> expected = ExpectedScanRows(rows);
  const int kBuffer = 1024;
  std::vector<std::vector<int64_t>> layouts;
  for (size_t i = 2; i < written.syncs.size(); ++i) {
    const int64_t s = written.syncs[i];
    for (int d = -15; d <= 15; ++d) {
      // The range from 'cut' has a buffer boundary at cut + kBuffer = s - d.
      const int64_t cut = s - d - kBuffer;
      if (cut <= written.syncs[i - 1] + 16) continue;
      layouts.push_back({cut});
    }
  }
  ASSERT_GE(layouts.size(), 31u);
  ScanSettings settings = Buffers(kBuffer);
  settings.io.min_buffer_size = kBuffer;
  for (const auto& cuts : layouts) {
    ScanResult result = RunHdfsScan(table.builder, table.Scan(), SplitAt(file, cuts), settings);
    ASSERT_TRUE(result.status.ok()) << result.status.GetErrorMsg();
    EXPECT_EQ(Sorted(expected), Sorted(result.rows)) << "cut at " << cuts[0];
  }
}

// A header longer than the header range, with I/O buffers far smaller than
// the first read past a range: the reads past are clamped to the largest
// buffer and the header is read on.
TEST(HdfsSequenceScannerTest, LongHeaderReadInClampedReads) {
  TestTable rows = GeneratedRows(40, 5);
  ContainerTable table({TYPE_INT, TYPE_STRING, TYPE_STRING}, THdfsFileFormat::SEQUENCE_FILE);
  for (const std::string compression : {"none", "block"}) {
    ContainerRequest request;
    request.compression = compression;
    request.extra = {"\"header_padding\": 6000"};
    ContainerFile written = WriteContainerFile(request, ContainerRows(rows, '\\'));
    ASSERT_GT(written.syncs[0], 6000);
    HdfsTestFile file = table.Write("long-" + compression, written.bytes);
    EXPECT_EQ("", CheckSplitInvariance(Scan(table), file, ExpectedScanRows(rows), 3, {512, 1024},
                                       7));
  }
}

// --- Format equivalence and counts ---

TEST(HdfsSequenceScannerTest, LogicalTableInEveryCodecScansLikeText) {
  LogicalTableOptions options;
  options.num_rows = 150;
  options.long_string_bytes = 4000;
  TestTable logical = LogicalTable::Make(options);
  const std::vector<ContainerRow> values = ContainerRows(logical, '\\');
  // The text scan of the same rows is the reference.
  ContainerTable text_table(logical.types(), THdfsFileFormat::TEXT);
  const std::string text = TextOfRows(values);
  ScanResult reference = RunHdfsScan(text_table.builder, text_table.Scan(),
                                     OneSplit(text_table.Write("data", text)));
  ASSERT_TRUE(reference.status.ok()) << reference.status.GetErrorMsg();
  ASSERT_EQ(logical.rows().size(), reference.rows.size());
  EXPECT_EQ(Sorted(ExpectedScanRows(logical)), Sorted(reference.rows));
  std::map<std::string, std::vector<std::string>> by_format;
  ContainerTable table(logical.types(), THdfsFileFormat::SEQUENCE_FILE);
  for (const FormatCase& c : AllSeqFormats()) {
    ContainerRequest request;
    request.compression = c.compression;
    request.codec = c.codec;
    request.sync_interval = 5000;
    HdfsTestFile file = table.Write(c.name, WriteContainerFile(request, values).bytes);
    ScanResult result =
        RunHdfsScan(table.builder, table.Scan(), RandomSplits(file, 3, 11), Buffers(4096));
    ASSERT_TRUE(result.status.ok()) << c.name << ": " << result.status.GetErrorMsg();
    by_format[c.name] = result.rows;
  }
  std::vector<int> columns;
  for (int i = 0; i < 12; ++i) columns.push_back(i);
  EXPECT_EQ("", CheckFormatEquivalence(reference.rows, by_format, columns));
}

// Uncompressed values are walked and parsed a buffer's worth at a time:
// against the text scan of the same rows, with and without an escape
// character, every column, none, and each one alone, markers after few or
// many records, small and large I/O buffers, random splits, interpreted and
// compiled writers.
TEST(HdfsSequenceScannerTest, BatchedValuesMatchTextScan) {
  struct Case {
    const char* name;
    char escape;
    int sync_interval;
  };
  const std::vector<Case> cases = {
      {"escape, markers often", '\\', 150},
      {"escape, markers seldom", '\\', 6000},
      {"no escape, markers often", '\0', 150},
      {"no escape, markers seldom", '\0', 6000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogicalTableOptions options;
    options.num_rows = 90;
    options.seed = 7;
    options.long_string_every = 30;
    options.long_string_bytes = 2500;
    // Without an escape character a field cannot hold a delimiter, and a
    // text row cannot hold a line end.
    if (c.escape == '\0') options.special_chars = std::string("|\x01\x02", 3) + '\0';
    TestTable logical = LogicalTable::Make(options);
    const std::vector<ContainerRow> values = ContainerRows(logical, c.escape);
    ContainerRequest request;
    request.sync_interval = c.sync_interval;
    const std::string seq = WriteContainerFile(request, values).bytes;
    const std::string text = TextOfRows(values);
    const int num_cols = static_cast<int>(logical.types().size());
    // -1: every column; -2: none; otherwise that column alone.
    std::vector<int> projections = {-1, -2};
    for (int i = 0; i < num_cols; ++i) projections.push_back(i);
    for (int projection : projections) {
      SCOPED_TRACE("projection " + std::to_string(projection));
      ContainerTable text_table(logical.types(), THdfsFileFormat::TEXT, c.escape);
      ContainerTable seq_table(logical.types(), THdfsFileFormat::SEQUENCE_FILE, c.escape);
      for (int i = 0; i < num_cols; ++i) {
        const bool on = projection == -1 || projection == i;
        text_table.builder.MutableSlot(text_table.tuple_id, i)->isMaterialized = on;
        seq_table.builder.MutableSlot(seq_table.tuple_id, i)->isMaterialized = on;
      }
      ScanResult reference = RunHdfsScan(text_table.builder, text_table.Scan(),
                                         OneSplit(text_table.Write("data", text)));
      ASSERT_TRUE(reference.status.ok()) << reference.status.GetErrorMsg();
      ASSERT_EQ(logical.rows().size(), reference.rows.size());
      HdfsTestFile file = seq_table.Write("data", seq);
      const bool all = projection == -1;
      EXPECT_EQ("", CheckSplitInvariance(Scan(seq_table), file, reference.rows, all ? 3 : 1,
                                         all ? std::vector<int>{97, 1024, 8 << 20}
                                             : std::vector<int>{1024},
                                         projection + 11));
      EXPECT_EQ("", CheckSplitInvariance(Scan(seq_table, true), file, reference.rows, 1,
                                         {all ? 211 : 4096}, projection + 29));
    }
  }
}

// Records of one length with buffers of a length prime to it: the buffer
// ends fall at every offset of a record (its lengths, its key, the value's
// length and every byte of the value) and of a marker. Then the same file
// cut short at every offset, and with the record or key length of each
// record in turn made negative: the rows are exactly those of the records
// read whole, or all but those from the damaged one to the next marker,
// under every buffer size, interpreted and compiled.
TEST(HdfsSequenceScannerTest, BufferEndsTruncationAndDamageAtEveryOffset) {
  std::vector<ContainerRow> rows;
  std::vector<std::string> expected;
  for (int i = 0; i < 120; ++i) {
    char id[8];
    snprintf(id, sizeof(id), "%04d", i);
    // An escaped delimiter, an empty field and a NULL in every value.
    rows.push_back({std::string(id), std::string("a\\,b"), std::string(), std::nullopt});
    expected.push_back(std::to_string(i) + "|a,b||\\N");
  }
  ContainerRequest request;
  request.sync_interval = 200;
  const ContainerFile written = WriteContainerFile(request, rows);
  ASSERT_EQ(rows.size(), written.records.size());
  const int64_t record_size = written.records[1] - written.records[0];
  std::vector<int> primes;
  for (int b : {37, 41, 43, 47, 53, 61, 67}) {
    if (std::gcd<int64_t>(b, record_size) == 1) primes.push_back(b);
  }
  ASSERT_GE(primes.size(), 4u);
  ASSERT_GE(written.syncs.size(), 10u);
  ContainerTable table({TYPE_INT, TYPE_STRING, TYPE_STRING, TYPE_STRING},
                       THdfsFileFormat::SEQUENCE_FILE);
  const int64_t size = written.bytes.size();
  // Where each record ends: at the next record, at the escape before the
  // next marker, or at the file's end.
  std::vector<int64_t> ends;
  for (size_t i = 0; i < written.records.size(); ++i) {
    int64_t end = i + 1 < written.records.size() ? written.records[i + 1] : size;
    for (int64_t sync : written.syncs) {
      if (sync - 4 > written.records[i] && sync - 4 < end) end = sync - 4;
    }
    ends.push_back(end);
  }
  // The same rows under every buffer size, and the same errors (none
  // when 'clean').
  auto check = [&](const std::string& bytes, const std::vector<std::string>& want,
                   const std::string& what, bool clean) {
    HdfsTestFile file = table.Write("data", bytes);
    std::string first_errors;
    for (int buffer : {primes[0], 4096}) {
      for (bool codegen : {false, true}) {
        if (codegen && buffer == 4096) continue;
        ScanResult result = Scan(table, codegen)(OneSplit(file), Buffers(buffer));
        ASSERT_TRUE(result.status.ok()) << what << ": " << result.status.GetErrorMsg();
        EXPECT_EQ(Sorted(want), Sorted(result.rows)) << what << ", buffers of " << buffer;
        const std::string errors = ScanErrors(result.error_log);
        EXPECT_EQ(clean, errors.empty()) << what << ", buffers of " << buffer << ": " << errors;
        if (buffer == primes[0] && !codegen) first_errors = errors;
        EXPECT_EQ(first_errors, errors) << what << ", buffers of " << buffer;
      }
    }
  };
  {
    HdfsTestFile file = table.Write("whole", written.bytes);
    for (int buffer : primes) {
      for (bool codegen : {false, true}) {
        ScanResult result = Scan(table, codegen)(OneSplit(file), Buffers(buffer));
        ASSERT_TRUE(result.status.ok()) << result.status.GetErrorMsg();
        EXPECT_EQ(Sorted(expected), Sorted(result.rows)) << "buffers of " << buffer;
        EXPECT_EQ("", ScanErrors(result.error_log));
      }
    }
  }
  // Cut short after the second marker: at every offset up to the third
  // one's end (records and a marker), then at some offsets of the rest. A
  // cut right after a record or a marker leaves no error.
  for (int64_t t = written.syncs[1] + 16; t < size; t += t <= written.syncs[2] + 16 ? 1 : 29) {
    std::vector<std::string> want;
    bool clean = false;
    for (size_t i = 0; i < ends.size(); ++i) {
      if (ends[i] <= t) want.push_back(expected[i]);
      if (ends[i] == t) clean = true;
    }
    for (int64_t sync : written.syncs) clean = clean || sync + 16 == t;
    check(written.bytes.substr(0, t), want, "cut at " + std::to_string(t), clean);
  }
  // A negative record length, or key length, in each record in turn: the
  // scan resumes at the next marker.
  for (size_t k = 0; k < written.records.size(); ++k) {
    std::string bytes = written.bytes;
    const int64_t at = written.records[k] + (k % 2 == 0 ? 0 : 4);
    bytes.replace(at, 4, Int32Bytes(-7));
    int64_t resume = size;
    for (int64_t sync : written.syncs) {
      if (sync > written.records[k]) {
        resume = sync + 16;
        break;
      }
    }
    std::vector<std::string> want;
    for (size_t i = 0; i < ends.size(); ++i) {
      if (i < k || written.records[i] >= resume) want.push_back(expected[i]);
    }
    check(bytes, want, "damaged record " + std::to_string(k), false);
  }
}

// A count reads every record and converts no value: values that convert to
// nothing give no error.
TEST(HdfsSequenceScannerTest, CountConvertsNoValue) {
  std::vector<ContainerRow> rows;
  for (int i = 0; i < 300; ++i) rows.push_back({std::string("not a number"), std::string("x")});
  for (const FormatCase& c : AllSeqFormats()) {
    ContainerTable table({TYPE_INT, TYPE_INT}, THdfsFileFormat::SEQUENCE_FILE);
    for (int i = 0; i < 2; ++i) table.builder.MutableSlot(table.tuple_id, i)->isMaterialized = false;
    ContainerRequest request;
    request.compression = c.compression;
    request.codec = c.codec;
    request.sync_interval = 700;
    HdfsTestFile file = table.Write("data", WriteContainerFile(request, rows).bytes);
    ScanResult result = RunHdfsScan(table.builder, table.Scan(), RandomSplits(file, 4, 3));
    ASSERT_TRUE(result.status.ok()) << c.name << ": " << result.status.GetErrorMsg();
    EXPECT_EQ(300u, result.rows.size()) << c.name;
    EXPECT_EQ(std::string::npos, result.error_log.find("Error converting")) << c.name;
  }
}

// --- Header table ---

// The scan of a file that must be rejected: its error, its ranges complete
// as skipped bytes, one error-log line; with abort_on_error the scan fails.
void ExpectRejected(const std::string& bytes, const std::string& message,
                    THdfsFileFormat::type format = THdfsFileFormat::SEQUENCE_FILE) {
  SCOPED_TRACE(message);
  ContainerTable table({TYPE_INT, TYPE_STRING}, format);
  HdfsTestFile file = table.Write("bad", bytes);
  ExecNode* scan_node = nullptr;
  const std::vector<TScanRangeParams> splits =
      SplitAt(file, {static_cast<int64_t>(bytes.size() / 3),
                     static_cast<int64_t>(2 * bytes.size() / 3)});
  ScanSettings settings;
  int64_t skipped = -1;
  settings.after_batch = [&](RuntimeState*, int) {
    RuntimeProfile::Counter* counter = nullptr;
    if (scan_node != nullptr) counter = scan_node->runtime_profile()->GetCounter("BytesSkipped");
    skipped = counter == nullptr ? -1 : counter->value();
  };
  settings.before_prepare = [&](ExecNode* root) { scan_node = root; };
  ScanResult result = RunHdfsScan(table.builder, table.Scan(), splits, settings);
  ASSERT_TRUE(result.status.ok()) << result.status.GetErrorMsg();
  EXPECT_TRUE(result.rows.empty());
  EXPECT_EQ(message, ScanErrors(result.error_log));
  EXPECT_EQ(static_cast<int64_t>(bytes.size()), skipped);
  EXPECT_NE(std::string::npos, result.profile.find("ScanRangesComplete: 3")) << result.profile;
  ScanSettings abort;
  abort.abort_on_error = true;
  ScanResult failed = RunHdfsScan(table.builder, table.Scan(), splits, abort);
  EXPECT_EQ(message, failed.status.GetErrorMsg());
}

std::string WithHeaderEdit(const ContainerRequest& request, size_t offset, char byte) {
  std::string bytes =
      WriteContainerFile(request, {{std::string("1"), std::string("abc")}}).bytes;
  bytes[offset] = byte;
  return bytes;
}

TEST(HdfsSequenceScannerTest, HeaderRejections) {
  ContainerRequest request;
  ExpectRejected(WithHeaderEdit(request, 3, 5), "Invalid SEQFILE_VERSION_HEADER: '53 45 51 5 '");
  ExpectRejected(WithHeaderEdit(request, 0, 'X'), "Invalid SEQFILE_VERSION_HEADER: '58 45 51 6 '");
  ContainerRequest prefix;
  prefix.extra = {"\"value_class\": \"org.apache.hadoop.io.Tex\""};
  ExpectRejected(WriteContainerFile(prefix, {{std::string("1"), std::string("a")}}).bytes,
                 "Invalid SEQFILE_VALUE_CLASS_NAME: 'org.apache.hadoop.io.Tex'");
  for (const std::string& name : {std::string("com.example.NoSuchCodec"), std::string()}) {
    for (const std::string compression : {"record", "block"}) {
      ContainerRequest unknown;
      unknown.compression = compression;
      unknown.extra = {"\"codec_name_override\": \"" + name + "\""};
      ExpectRejected(WriteContainerFile(unknown, {{std::string("1"), std::string("a")}}).bytes,
                     "This compression codec is currently unsupported: " + name);
    }
  }
  // Any key class, and metadata entries of any number, are accepted.
  ContainerRequest other;
  other.extra = {"\"key_class\": \"org.apache.hadoop.io.LongWritable\"",
                 "\"metadata\": [[\"a\", \"b\"], [\"c\", \"\"], [\"\", \"d\"]]"};
  ContainerTable table({TYPE_INT, TYPE_STRING}, THdfsFileFormat::SEQUENCE_FILE);
  HdfsTestFile file =
      table.Write("ok", WriteContainerFile(other, {{std::string("7"), std::string("x")}}).bytes);
  ScanResult result = RunHdfsScan(table.builder, table.Scan(), OneSplit(file));
  ASSERT_TRUE(result.status.ok()) << result.status.GetErrorMsg();
  EXPECT_EQ(std::vector<std::string>{"7|x"}, result.rows);
}

// A SnappyCodec file holds Hadoop's block framing; its ranges complete as
// SNAPPY_BLOCKED.
TEST(HdfsSequenceScannerTest, SnappyCodecIsBlockFramed) {
  TestTable rows = GeneratedRows(80, 9);
  ContainerTable table({TYPE_INT, TYPE_STRING, TYPE_STRING}, THdfsFileFormat::SEQUENCE_FILE);
  for (const std::string compression : {"block", "record"}) {
    ContainerRequest request;
    request.compression = compression;
    request.codec = kSnappy;
    HdfsTestFile file =
        table.Write(compression, WriteContainerFile(request, ContainerRows(rows, '\\')).bytes);
    ScanResult result = RunHdfsScan(table.builder, table.Scan(), SplitAt(file, {100, 2000}));
    ASSERT_TRUE(result.status.ok()) << result.status.GetErrorMsg();
    EXPECT_EQ(Sorted(ExpectedScanRows(rows)), Sorted(result.rows));
    EXPECT_NE(std::string::npos, result.profile.find("SEQUENCE_FILE/SNAPPY_BLOCKED:3"))
        << result.profile.substr(0, 2000);
  }
}

// --- Data table ---

struct Damaged {
  std::string bytes;
  std::vector<std::string> log_parts;
};

// Rows 0..n-1 of "i,v<i>" with a marker every few records.
ContainerFile SmallRows(const std::string& compression, int n, int interval,
                        const std::string& codec = kDefault) {
  std::vector<ContainerRow> rows;
  for (int i = 0; i < n; ++i) rows.push_back({std::to_string(i), "v" + std::to_string(i)});
  ContainerRequest request;
  request.compression = compression;
  request.codec = codec;
  request.sync_interval = interval;
  return WriteContainerFile(request, rows);
}

// Scans 'bytes' (one split and three) and expects every error text in the
// log, a successful scan, and rows only from the set 0..n-1, with at least
// the rows before the damage and some after it.
void ExpectRecovered(const std::string& bytes, const std::vector<std::string>& log_parts,
                     int n, size_t min_rows) {
  ContainerTable table({TYPE_INT, TYPE_STRING}, THdfsFileFormat::SEQUENCE_FILE);
  HdfsTestFile file = table.Write("damaged", bytes);
  for (int k : {0, 3}) {
    ScanResult result = RunHdfsScan(table.builder, table.Scan(),
                                    k == 0 ? OneSplit(file) : RandomSplits(file, k, 5));
    ASSERT_TRUE(result.status.ok()) << result.status.GetErrorMsg();
    for (const std::string& part : log_parts) {
      EXPECT_NE(std::string::npos, result.error_log.find(part))
          << "want '" << part << "' in: " << result.error_log;
    }
    EXPECT_NE(std::string::npos, result.error_log.find("Problem parsing file ")) << result.error_log;
    EXPECT_GE(result.rows.size(), min_rows) << result.error_log;
    EXPECT_LE(result.rows.size(), static_cast<size_t>(n));
    std::set<std::string> unique(result.rows.begin(), result.rows.end());
    EXPECT_EQ(unique.size(), result.rows.size());
    if (k == 0) {
      EXPECT_EQ(std::string::npos, result.profile.find("BytesSkipped: 0\n")) << "nothing skipped";
    }
    ScanSettings abort;
    abort.abort_on_error = true;
    ScanResult failed = RunHdfsScan(table.builder, table.Scan(), OneSplit(file), abort);
    EXPECT_FALSE(failed.status.ok());
  }
}

TEST(HdfsSequenceScannerTest, DamagedRecordsAndBlocks) {
  const int n = 200;
  // A marker between records with a flipped byte: the hex dumps of both.
  {
    ContainerFile f = SmallRows("none", n, 300);
    ASSERT_GE(f.syncs.size(), 4u);
    std::string bytes = f.bytes;
    bytes[f.syncs[2] + 5] ^= 0x40;
    const std::string expected = ReadWriteUtil::HexDump(f.bytes.data() + f.syncs[2], 16);
    const std::string actual = ReadWriteUtil::HexDump(bytes.data() + f.syncs[2], 16);
    ExpectRecovered(bytes,
                    {"Bad synchronization marker\n  Expected: '" + expected + "'\n  Actual:   '" +
                     actual + "'"},
                    n, n / 2);
  }
  // The escape before a block replaced: the sync indicator line, then the
  // range's error.
  {
    ContainerFile f = SmallRows("block", n, 300);
    ASSERT_GE(f.syncs.size(), 5u);
    std::string bytes = f.bytes;
    const int64_t escape = f.syncs[3] - 4;
    bytes.replace(escape, 4, Int32Bytes(7));
    ExpectRecovered(bytes,
                    {"Expecting sync indicator (-1) at file offset " + std::to_string(escape) +
                         ".  Sync indicator found 7.",
                     "Bad sync hash"},
                    n, n / 3);
  }
  // Negative record and key lengths.
  {
    ContainerFile f = SmallRows("none", n, 300);
    std::string bytes = f.bytes;
    const int64_t record = f.records[50];
    bytes.replace(record, 4, Int32Bytes(-5));
    ExpectRecovered(bytes, {"Bad block length: -5 at offset " + std::to_string(record)}, n, 40);
    bytes = f.bytes;
    bytes.replace(record + 4, 4, Int32Bytes(-9));
    ExpectRecovered(bytes, {"Bad key length: -9 at offset " + std::to_string(record + 4)}, n, 40);
  }
  // A block's record count: negative, or more records than its values hold.
  {
    ContainerFile f = SmallRows("block", n, 300);
    ASSERT_GE(f.records.size(), 4u);
    std::string bytes = f.bytes;
    const int64_t count = f.records[2];
    // The count is one VLong byte (blocks hold fewer than 128 records).
    ASSERT_GE(static_cast<int8_t>(bytes[count]), 0);
    bytes[count] = static_cast<char>(-3);
    ExpectRecovered(bytes, {"Bad compressed block record count: -3", "bad record count"}, n, 20);
    bytes = f.bytes;
    bytes[count] = static_cast<char>(120);
    ExpectRecovered(bytes, {"Invalid record sizes in compressed block."}, n, 20);
  }
  // A block whose values' compressed size is above 1 GiB.
  {
    ContainerFile f = SmallRows("block", n, 300);
    std::string bytes = f.bytes;
    // Rebuild block 2 with a huge value-section size: count, three
    // sections taken as they are, then the size as a 5-byte VLong.
    int64_t pos = f.records[2] + 1;
    for (int i = 0; i < 3; ++i) {
      int64_t len;
      const int size = ReadWriteUtil::GetVLong(reinterpret_cast<const uint8_t*>(bytes.data()), pos, &len);
      pos += size + len;
    }
    uint8_t vlong[9];
    vlong[0] = static_cast<uint8_t>(-116);  // four bytes follow
    ReadWriteUtil::PutInt(vlong + 1, static_cast<uint32_t>((1 << 30) + 1));
    int64_t old_len;
    const int old_size =
        ReadWriteUtil::GetVLong(reinterpret_cast<const uint8_t*>(bytes.data()), pos, &old_len);
    bytes.replace(pos, old_size, std::string(reinterpret_cast<char*>(vlong), 5));
    ExpectRecovered(bytes, {"Compressed block size is: 1073741825"}, n, 20);
  }
}

// Lengths inside decompressed data that run past it, in files of the
// writer's layout assembled here with the real codec.
TEST(HdfsSequenceScannerTest, LengthsPastDecompressedData) {
  std::unique_ptr<Codec> zlib;
  MemTracker tracker;
  MemPool pool(&tracker);
  ASSERT_TRUE(Codec::CreateCompressor(&pool, false, THdfsCompression::DEFAULT, &zlib).ok());
  auto compress = [&](const std::string& in) {
    uint8_t* out;
    int len = 0;
    Status s = zlib->ProcessBlock(false, static_cast<int>(in.size()),
                                  reinterpret_cast<const uint8_t*>(in.data()), &len, &out);
    CHECK(s.ok());
    return std::string(reinterpret_cast<char*>(out), len);
  };
  auto good_record = [&](const std::string& value) {
    const std::string c = compress(static_cast<char>(value.size()) + value);
    return Int32Bytes(4 + c.size()) + Int32Bytes(4) + Int32Bytes(0) + c;
  };
  // A record whose decompressed value announces 100 bytes of text but
  // holds 3.
  {
    const std::string bad = compress(std::string("\x64" "1,a", 4));
    std::string file = SeqHeader(true, false, kDefault) + good_record("1,a") +
                       Int32Bytes(4 + bad.size()) + Int32Bytes(4) + Int32Bytes(0) + bad + Int32Bytes(-1) +
                       HexBytes(kSyncHex) + good_record("3,c");
    ExpectRecovered(file, {"Invalid record length 100 in a record of 4 decompressed bytes."}, 3, 2);
  }
  // A block whose second value runs past the decompressed values.
  {
    auto block = [&](const std::string& values, int count) {
      std::string b = Int32Bytes(-1) + HexBytes(kSyncHex) + static_cast<char>(count);
      for (int i = 0; i < 3; ++i) {
        const std::string c = compress("");
        b += static_cast<char>(c.size()) + c;
      }
      const std::string c = compress(values);
      return b + static_cast<char>(c.size()) + c;
    };
    std::string file = SeqHeader(true, true, kDefault) + block("\x03" "1,a", 1) +
                       block(std::string("\x03" "2,b" "\x50" "xx", 7), 2) + block("\x03" "4,d", 1);
    ExpectRecovered(file, {"Invalid record length 80 in a compressed block (2 bytes left)."}, 3, 2);
  }
  zlib.reset();
  pool.FreeAll();
}

// An escape character that ends a value escapes nothing of the next value:
// the rows are the same under every split layout.
TEST(HdfsSequenceScannerTest, EscapeAtValueEnd) {
  std::vector<ContainerRow> rows;
  TestTable table_rows("e", {{"id", TYPE_INT}, {"s", TYPE_STRING}});
  for (int i = 0; i < 100; ++i) {
    // Raw value text "i,ab\" ends in an unescaped escape character.
    rows.push_back({std::to_string(i), std::string("ab\\")});
  }
  for (const std::string compression : {"none", "block"}) {
    ContainerTable table({TYPE_INT, TYPE_STRING}, THdfsFileFormat::SEQUENCE_FILE);
    ContainerRequest request;
    request.compression = compression;
    request.sync_interval = 200;
    ContainerFile written = WriteContainerFile(request, rows);
    HdfsTestFile file = table.Write("data", written.bytes);
    ScanResult whole = RunHdfsScan(table.builder, table.Scan(), OneSplit(file));
    ASSERT_TRUE(whole.status.ok()) << whole.status.GetErrorMsg();
    ASSERT_EQ(100u, whole.rows.size());
    // Every id reads as itself: no escape ran into the next value's first
    // byte.
    std::set<std::string> ids;
    for (const std::string& r : whole.rows) ids.insert(r.substr(0, r.find('|')));
    EXPECT_EQ(100u, ids.size()) << compression;
    EXPECT_EQ("", CheckSplitInvariance(Scan(table), file, whole.rows, 5, {64, 4096}, 17));
  }
}

// Values of no bytes (a one-column table's empty strings), beside others
// and right before markers, read as empty strings in every layout of the
// records, never from a null buffer.
TEST(HdfsSequenceScannerTest, EmptyValues) {
  std::vector<ContainerRow> rows;
  std::vector<std::string> expected;
  for (int i = 0; i < 60; ++i) {
    const std::string v = i % 3 == 0 ? std::string() : "v" + std::to_string(i);
    rows.push_back({v});
    expected.push_back(v);
  }
  std::sort(expected.begin(), expected.end());
  for (const std::string compression : {"none", "record", "block"}) {
    SCOPED_TRACE(compression);
    ContainerTable table({TYPE_STRING}, THdfsFileFormat::SEQUENCE_FILE);
    ContainerRequest request;
    request.compression = compression;
    if (compression != "none") request.codec = Codec::DEFAULT_COMPRESSION;
    request.sync_interval = 40;
    HdfsTestFile file = table.Write("data", WriteContainerFile(request, rows).bytes);
    EXPECT_EQ("", CheckSplitInvariance(Scan(table), file, expected, 5, {29, 64, 4096}, 23));
  }
}

// The record loop stops right after the row that reaches the limit; the
// block path writes at most the remaining allowance.
TEST(HdfsSequenceScannerTest, RowLimit) {
  for (const std::string compression : {"none", "record", "block"}) {
    ContainerTable table({TYPE_INT, TYPE_STRING}, THdfsFileFormat::SEQUENCE_FILE);
    HdfsTestFile file = table.Write("data", SmallRows(compression, 500, 100000).bytes);
    PlanNodeSpec scan = table.Scan();
    scan.Limit(7);
    ScanSettings settings;
    settings.num_scanner_threads = 1;
    ScanResult result = RunHdfsScan(table.builder, scan, OneSplit(file), settings);
    ASSERT_TRUE(result.status.ok()) << result.status.GetErrorMsg();
    EXPECT_EQ(7u, result.rows.size()) << compression;
    if (compression != "block") {
      EXPECT_NE(std::string::npos, result.profile.find("RowsRead: 7\n")) << result.profile;
    }
  }
}

// With string columns a record-compressed range keeps every decompressed
// value until it closes: under a memory limit below that, the scan fails
// with the memory limit, never a crash.
TEST(HdfsSequenceScannerTest, RecordCompressedStringsUnderMemoryLimit) {
  std::vector<ContainerRow> rows;
  const std::string big(20000, 'q');
  for (int i = 0; i < 400; ++i) rows.push_back({std::to_string(i), big});
  ContainerRequest request;
  request.compression = "record";
  request.sync_interval = 1 << 30;
  ContainerTable table({TYPE_INT, TYPE_STRING}, THdfsFileFormat::SEQUENCE_FILE);
  HdfsTestFile file = table.Write("data", WriteContainerFile(request, rows).bytes);
  ScanSettings settings;
  settings.query_mem_limit = 4 << 20;
  settings.batch_size = 100000;
  ScanResult result = RunHdfsScan(table.builder, table.Scan(), OneSplit(file), settings);
  EXPECT_TRUE(result.status.IsMemLimitExceeded()) << result.status.GetErrorMsg();
}

// One table of two partitions, a block-compressed SnappyCodec SequenceFile
// and a DefaultCodec RCFile, each cut into several splits, under a grouped
// aggregation with a conjunct: the answer equals the text scan's over the
// same rows and PostgreSQL's.
TEST(HdfsSequenceScannerTest, ContainerPartitionsUnderAnAggregation) {
  TestTable input("input", {{"p", TYPE_INT}, {"id", TYPE_INT}, {"g", TYPE_INT},
                            {"v", TYPE_BIGINT}, {"s", TYPE_STRING}});
  std::vector<std::vector<ContainerRow>> rows(2);
  for (int p = 1; p <= 2; ++p) {
    for (int i = (p - 1) * 6000; i < p * 6000; ++i) {
      const std::string g = std::to_string((i * 31) % 11);
      const std::string v = std::to_string((i * 7919) % 1009 - 500);
      const std::string str = "s" + std::to_string((i * 13) % 101);
      rows[p - 1].push_back({std::to_string(i), g, v, str});
      input.AddRow({std::to_string(p), std::to_string(i), g, v, str});
    }
  }
  std::vector<PartitionFile> files;
  for (int p = 1; p <= 2; ++p) {
    ContainerRequest request;
    request.format = p == 1 ? "seq" : "rc";
    request.compression = "block";
    request.codec = p == 1 ? kSnappy : kDefault;
    request.sync_interval = 9000;
    request.rows_per_group = 700;
    files.push_back({p == 1 ? THdfsFileFormat::SEQUENCE_FILE : THdfsFileFormat::RC_FILE,
                     WriteContainerFile(request, rows[p - 1]).bytes});
  }
  static int next = 0;
  CheckPartitionAggregate("/warehouse/container-agg" + std::to_string(next++), input, rows, files,
                          22);
}

}  // namespace
}  // namespace orvex
