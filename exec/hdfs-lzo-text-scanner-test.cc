// Copyright (c) the Orvex developers.
//
// LZO text tables through the plug-in binding and the project's plug-in,
// liborvexlzo.so. The load state is process-wide and never retried, so each
// state of the loader's path runs as its own process (its own CTest entry
// with its own LD_LIBRARY_PATH, named by ORVEX_LZO_CASE): no library, a
// library of another build version, a library without the range issuer,
// and the real plug-in. Fixtures are written by Debian's lzop and, where a
// test needs control over the blocks, by python3-lzo.

#include "exec/hdfs-lzo-text-scanner.h"

#include <gtest/gtest.h>
#include <link.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/version.h"
#include "exec/testutil/agg-builder.h"
#include "exec/testutil/hdfs-scan-ranges.h"
#include "exec/testutil/logical-table.h"
#include "exec/testutil/plan-runner.h"
#include "exec/testutil/postgres-compare.h"
#include "exec/testutil/scan-checks.h"
#include "exec/testutil/text-table.h"
#include "util/dynamic-util.h"
#include "util/scoped-temp-dir.h"

namespace orvex {
namespace {

std::atomic<int> num_opens{0};

Status CountingOpen(const char* library, void** handle) {
  ++num_opens;
  return DynamicOpen(library, handle);
}

// Whether the process has the plug-in mapped.
bool PluginMapped() {
  bool found = false;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        const std::string name = info->dlpi_name == nullptr ? "" : info->dlpi_name;
        if (name.find("liborvexlzo.so") != std::string::npos) *static_cast<bool*>(data) = true;
        return 0;
      },
      &found);
  return found;
}

const std::string kHint = std::string("Error loading orvex-lzo library. Check that the orvex-lzo ") +
                          "library is at version " + ORVEX_BUILD_VERSION;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteLocal(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Runs 'command' through the shell; its standard output.
std::string Run(const std::string& command, int* exit_code) {
  FILE* pipe = popen(command.c_str(), "r");
  CHECK(pipe != nullptr) << command;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) out.append(buf, n);
  const int status = pclose(pipe);
  *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

// 'text' compressed by Debian's lzop with 'options'.
std::string Lzop(const std::string& text, const std::string& options) {
  ScopedTempDir dir;
  WriteLocal(dir.path() + "/in", text);
  int rc;
  Run("lzop " + options + " -c " + dir.path() + "/in > " + dir.path() + "/out", &rc);
  CHECK_EQ(0, rc) << "lzop " << options;
  return ReadFile(dir.path() + "/out");
}

// An lzop file of python3-lzo blocks, one per entry of 'blocks'; fills
// 'offsets' with each block header's offset and the end marker's.
std::string PythonLzop(const std::vector<std::string>& blocks, uint32_t flags, int level,
                       std::vector<int64_t>* offsets) {
  ScopedTempDir dir;
  std::string command = std::string("/usr/bin/python3 ") + ORVEX_LZOP_BLOCKS_SCRIPT + " " +
                        dir.path() + "/out " + std::to_string(flags) + " " + std::to_string(level);
  for (size_t i = 0; i < blocks.size(); ++i) {
    const std::string name = dir.path() + "/b" + std::to_string(i);
    WriteLocal(name, blocks[i]);
    command += " " + name;
  }
  int rc;
  std::stringstream out(Run(command, &rc));
  CHECK_EQ(0, rc) << command;
  offsets->clear();
  for (int64_t v; out >> v;) offsets->push_back(v);
  return ReadFile(dir.path() + "/out");
}

// Rows "id,text,number" with strings of varied length.
std::string CsvRows(int first, int num_rows, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string text;
  for (int i = first; i < first + num_rows; ++i) {
    std::string s;
    const int len = static_cast<int>(rng() % (i % 50 == 0 ? 3000 : 20));
    for (int k = 0; k < len; ++k) s.push_back(static_cast<char>('a' + rng() % 26));
    text += std::to_string(i) + "," + s + "," + std::to_string(static_cast<int64_t>(rng() % 2000) - 1000) +
            "\n";
  }
  return text;
}

const std::vector<ColumnType> kCsvTypes = {TYPE_INT, TYPE_STRING, TYPE_BIGINT};

ScanFn TableScan(const TextTable& table, bool codegen = false) {
  return [&table, codegen](const std::vector<TScanRangeParams>& ranges,
                           const ScanSettings& settings) {
    ScanSettings s = settings;
    s.disable_codegen = !codegen;
    return RunHdfsScan(table.builder, table.Scan(), ranges, s);
  };
}

// The value of the profile's info string 'key'.
std::string Info(const std::string& profile, const std::string& key) {
  const size_t at = profile.find(key + ": ");
  if (at == std::string::npos) return "<none>";
  const size_t start = at + key.size() + 2;
  return profile.substr(start, profile.find('\n', start) - start);
}

int64_t Counter(const std::string& profile, const std::string& name) {
  const size_t at = profile.find(name + ": ");
  if (at == std::string::npos) return -1;
  return std::atoll(profile.c_str() + at + name.size() + 2);
}

// Each suite runs only in the process its CTest entry starts.
class LzoCase : public testing::Test {
 protected:
  void RequireCase(const char* name) {
    const char* which = std::getenv("ORVEX_LZO_CASE");
    if (which == nullptr || std::string(which) != name) {
      GTEST_SKIP() << "runs in the CTest entry with ORVEX_LZO_CASE=" << name;
    }
    HdfsLzoTextScanner::SetOpenLibraryFnForTesting(CountingOpen);
  }
  // A one-file LZO table (and a text table of the same text).
  void MakeTables(const std::string& text, const std::string& lzo) {
    lzo_table_.reset(new TextTable(kCsvTypes, TextDialect(), 0, {}, THdfsFileFormat::LZO_TEXT));
    text_table_.reset(new TextTable(kCsvTypes, TextDialect()));
    lzo_file_ = lzo_table_->Write("data.lzo", lzo);
    text_file_ = text_table_->Write("data", text);
  }
  std::unique_ptr<TextTable> lzo_table_;
  std::unique_ptr<TextTable> text_table_;
  HdfsTestFile lzo_file_;
  HdfsTestFile text_file_;
};

// --- No library on the loader's path ---

class LzoLibraryAbsent : public LzoCase {
 protected:
  void SetUp() override { RequireCase("absent"); }
};

TEST_F(LzoLibraryAbsent, ScansWithoutLzoFilesNeverOpenIt) {
  TextTable table(kCsvTypes, TextDialect());
  HdfsTestFile file = table.Write("data", CsvRows(0, 50, 1));
  ScanResult result = RunHdfsScan(table.builder, table.Scan(), RandomSplits(file, 3, 2));
  ASSERT_TRUE(result.status.ok()) << result.status.GetErrorMsg();
  EXPECT_EQ(50u, result.rows.size());
  // An LZO partition whose only file is empty reads nothing either.
  TextTable empty(kCsvTypes, TextDialect(), 0, {}, THdfsFileFormat::LZO_TEXT);
  HdfsTestFile empty_file = empty.Write("empty.lzo", "");
  result = RunHdfsScan(empty.builder, empty.Scan(), OneSplit(empty_file));
  ASSERT_TRUE(result.status.ok()) << result.status.GetErrorMsg();
  EXPECT_EQ(0, num_opens.load());
  EXPECT_FALSE(PluginMapped());
}

TEST_F(LzoLibraryAbsent, ScansFailWithTheLoadersMessageOnce) {
  MakeTables("1,a,2\n", Lzop("1,a,2\n", "-1"));
  for (int query = 0; query < 2; ++query) {
    ScanResult result = RunHdfsScan(lzo_table_->builder, lzo_table_->Scan(), OneSplit(lzo_file_));
    ASSERT_FALSE(result.status.ok());
    const std::string msg = result.status.GetErrorMsg();
    const std::string head = "Unable to load liborvexlzo.so\ndlerror: ";
    EXPECT_EQ(head, msg.substr(0, head.size())) << msg;
    EXPECT_NE(std::string::npos, msg.find("liborvexlzo.so: cannot open shared object file")) << msg;
    ASSERT_GT(msg.size(), kHint.size());
    EXPECT_EQ("\n" + kHint, msg.substr(msg.size() - kHint.size() - 1)) << msg;
    EXPECT_EQ(1, num_opens.load()) << "query " << query;
  }
}

// --- A library of another build version ---

class LzoLibraryMismatch : public LzoCase {
 protected:
  void SetUp() override { RequireCase("mismatch"); }
};

TEST_F(LzoLibraryMismatch, NamesBothVersions) {
  MakeTables("1,a,2\n", Lzop("1,a,2\n", "-1"));
  for (int query = 0; query < 2; ++query) {
    ScanResult result = RunHdfsScan(lzo_table_->builder, lzo_table_->Scan(), OneSplit(lzo_file_));
    EXPECT_EQ(std::string("Orvex LZO library was built against Orvex version ") +
                  ORVEX_BUILD_VERSION + "x, but the running Orvex version is " +
                  ORVEX_BUILD_VERSION + "\n" + kHint,
              result.status.GetErrorMsg());
    EXPECT_EQ(1, num_opens.load());
  }
}

// --- A library without the range issuer ---

class LzoLibraryWithoutIssuer : public LzoCase {
 protected:
  void SetUp() override { RequireCase("no-issuer"); }
};

TEST_F(LzoLibraryWithoutIssuer, NamesTheMissingSymbol) {
  MakeTables("1,a,2\n", Lzop("1,a,2\n", "-1"));
  ScanResult result = RunHdfsScan(lzo_table_->builder, lzo_table_->Scan(), OneSplit(lzo_file_));
  const std::string msg = result.status.GetErrorMsg();
  const std::string head = "Unable to find IssueInitialRanges\ndlerror: ";
  EXPECT_EQ(head, msg.substr(0, head.size())) << msg;
  EXPECT_NE(std::string::npos, msg.find("undefined symbol: IssueInitialRanges")) << msg;
  EXPECT_EQ("\n" + kHint, msg.substr(msg.size() - kHint.size() - 1)) << msg;
}

// --- The plug-in on the loader's path ---

class LzoText : public LzoCase {
 protected:
  void SetUp() override { RequireCase("present"); }
};

// First in the suite: the two scans race to load the library (clean under
// ThreadSanitizer).
TEST_F(LzoText, TwoScansStartingAtOnceLoadCleanly) {
  const std::string text = CsvRows(0, 2000, 3);
  MakeTables(text, Lzop(text, "-1"));
  std::vector<ScanResult> results(2);
  std::vector<std::thread> threads;
  std::atomic<int> ready{0};
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      ++ready;
      while (ready.load() < 2) std::this_thread::yield();
      results[i] = RunHdfsScan(lzo_table_->builder, lzo_table_->Scan(), RandomSplits(lzo_file_, 3, i));
    });
  }
  for (std::thread& t : threads) t.join();
  for (const ScanResult& r : results) {
    ASSERT_TRUE(r.status.ok()) << r.status.GetErrorMsg();
    EXPECT_EQ(2000u, r.rows.size());
  }
  EXPECT_EQ(1, num_opens.load());
  EXPECT_TRUE(PluginMapped());
}

// Text compressed by lzop scans to the rows of the plain text: levels 1 and
// 9, with Adler-32, CRC-32 or no checksums, files below one block, of many
// blocks and empty; and files of python3-lzo blocks with checksums of the
// compressed bytes too, and stored blocks.
TEST_F(LzoText, LzopFilesScanLikeThePlainText) {
  struct Case {
    std::string name;
    std::string text;
    std::string options;
  };
  const std::string small = CsvRows(0, 40, 4);
  // lzop's blocks are 256 KiB: several of them.
  const std::string large = CsvRows(0, 60000, 5);
  ASSERT_GT(large.size(), 4u * 256 * 1024);
  std::vector<Case> cases;
  for (const std::string level : {"-1", "-9"}) {
    for (const std::string checksum : {"", " -F", " --crc32"}) {
      cases.push_back({"small " + level + checksum, small, level + checksum});
      if (level == std::string("-1") || checksum.empty()) {
        cases.push_back({"large " + level + checksum, large, level + checksum});
      }
    }
  }
  cases.push_back({"empty", "", "-1"});
  cases.push_back({"no trailing line end", "1,a,2\n3,b,4", "-1"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeTables(c.text, Lzop(c.text, c.options));
    ScanResult plain = RunHdfsScan(text_table_->builder, text_table_->Scan(), OneSplit(text_file_));
    ASSERT_TRUE(plain.status.ok()) << plain.status.GetErrorMsg();
    for (bool codegen : {false, true}) {
      ScanResult lzo = TableScan(*lzo_table_, codegen)(OneSplit(lzo_file_), ScanSettings());
      ASSERT_TRUE(lzo.status.ok()) << lzo.status.GetErrorMsg();
      EXPECT_EQ(Sorted(plain.rows), Sorted(lzo.rows)) << "codegen " << codegen;
      EXPECT_EQ("LZO_TEXT/LZO:1 ", Info(lzo.profile, "File Formats"));
      EXPECT_EQ("", lzo.error_log.substr(0, lzo.error_log.find("Unknown disk id")));
    }
  }
  // Blocks cut inside rows and fields, with every checksum lzop knows.
  std::vector<std::string> blocks;
  for (size_t pos = 0; pos < large.size(); pos += 70001) blocks.push_back(large.substr(pos, 70001));
  blocks.push_back(std::string(5000, 'x'));  // a field of one block
  blocks.push_back(",1\n");
  for (uint32_t flags : {0x303u, 0x1303u, 0x0u}) {
    for (int level : {1, 9}) {
      SCOPED_TRACE("python3-lzo blocks, flags " + std::to_string(flags) + ", level " +
                   std::to_string(level));
      std::vector<int64_t> offsets;
      std::string all;
      for (const std::string& b : blocks) all += b;
      MakeTables(all, PythonLzop(blocks, flags, level, &offsets));
      ScanResult plain =
          RunHdfsScan(text_table_->builder, text_table_->Scan(), OneSplit(text_file_));
      ScanResult lzo = TableScan(*lzo_table_)(OneSplit(lzo_file_), ScanSettings());
      ASSERT_TRUE(plain.status.ok() && lzo.status.ok()) << lzo.status.GetErrorMsg();
      EXPECT_EQ(Sorted(plain.rows), Sorted(lzo.rows));
    }
  }
}

// Split invariance: any split layout gives each row once; the splits after
// the first complete empty, the scan's progress reaches its total, and
// "File Formats" counts every split as LZO_TEXT/LZO.
TEST_F(LzoText, EverySplitLayoutGivesEachRowOnce) {
  const std::string text = CsvRows(0, 20000, 6);
  MakeTables(text, Lzop(text, "-1"));
  ScanResult plain = RunHdfsScan(text_table_->builder, text_table_->Scan(), OneSplit(text_file_));
  ASSERT_TRUE(plain.status.ok());
  EXPECT_EQ("", CheckSplitInvariance(TableScan(*lzo_table_), lzo_file_, plain.rows, 6,
                                     {1024, 64 * 1024, 8 << 20}, 7));
  std::mt19937_64 rng(8);
  for (int layout = 0; layout < 5; ++layout) {
    std::vector<int64_t> cuts;
    const int n = 1 + static_cast<int>(rng() % 6);
    for (int i = 0; i < n; ++i) cuts.push_back(1 + rng() % (lzo_file_.file_length - 1));
    std::vector<TScanRangeParams> splits = SplitAt(lzo_file_, cuts);
    ScanSettings settings;
    settings.io.num_disks = 2;
    settings.io.threads_per_disk = 1;
    settings.io.min_buffer_size = 1024;
    settings.io.max_buffer_size = 64 * 1024;
    settings.num_scanner_threads = 1 + layout % 3;
    ScanResult lzo = TableScan(*lzo_table_, layout % 2 == 1)(splits, settings);
    ASSERT_TRUE(lzo.status.ok()) << lzo.status.GetErrorMsg();
    EXPECT_EQ(Sorted(plain.rows), Sorted(lzo.rows));
    EXPECT_EQ("LZO_TEXT/LZO:" + std::to_string(splits.size()) + " ",
              Info(lzo.profile, "File Formats"));
    EXPECT_EQ(static_cast<int64_t>(splits.size()), Counter(lzo.profile, "ScanRangesComplete"));
  }
  // A backend that got only splits after the first reads nothing.
  std::vector<TScanRangeParams> splits = SplitAt(lzo_file_, {1000, 5000});
  splits.erase(splits.begin());
  ScanResult rest = TableScan(*lzo_table_)(splits, ScanSettings());
  ASSERT_TRUE(rest.status.ok()) << rest.status.GetErrorMsg();
  EXPECT_TRUE(rest.rows.empty());
  EXPECT_EQ("LZO_TEXT/LZO:2 ", Info(rest.profile, "File Formats"));
}

// The logical table of every type, written as escaped text: as LZO text it
// scans to the rows the plain text gives.
TEST_F(LzoText, LogicalTableAsLzoText) {
  TextDialect d;
  d.field_delim = '|';
  d.escape_char = '\\';
  LogicalTableOptions options;
  options.num_rows = 150;
  options.long_string_bytes = 300 * 1024;  // fields across lzop's blocks
  TestTable logical = LogicalTable::Make(options);
  const std::string text = TableText(logical, d, true, {"\n"}, 5);
  TextTable plain_table(logical.types(), d);
  TextTable lzo_table(logical.types(), d, 0, {}, THdfsFileFormat::LZO_TEXT);
  HdfsTestFile plain_file = plain_table.Write("data", text);
  HdfsTestFile lzo_file = lzo_table.Write("data.lzo", Lzop(text, "-1"));
  std::map<std::string, std::vector<std::string>> by_format;
  for (bool lzo : {false, true}) {
    const TextTable& t = lzo ? lzo_table : plain_table;
    ScanResult result =
        RunHdfsScan(t.builder, t.Scan(), RandomSplits(lzo ? lzo_file : plain_file, 3, 9));
    ASSERT_TRUE(result.status.ok()) << result.status.GetErrorMsg();
    by_format[lzo ? "LZO_TEXT" : "TEXT"] = result.rows;
  }
  std::vector<int> all_columns;
  for (int i = 0; i < 12; ++i) all_columns.push_back(i);
  EXPECT_EQ("", CheckFormatEquivalence(ExpectedScanRows(logical), by_format, all_columns));
}

// Hostile files: lzop's output mutated, and python3-lzo blocks with bad
// lengths or checksums. A bad header fails the scan; a bad block ends its
// range with an error-log entry naming the file and the offset, keeps the
// rows of the blocks before it, and fails the scan with abort_on_error.
TEST_F(LzoText, HostileFilesAreRangeErrors) {
  // Three blocks of 300 whole rows each, which LZO compresses (so that
  // they carry the checksums of their compressed bytes).
  std::vector<std::string> blocks(3);
  for (int i = 0; i < 900; ++i) {
    blocks[i / 300] += std::to_string(i) + ",row number " + std::to_string(i % 10) + "," +
                       std::to_string(i * 3) + "\n";
  }
  std::vector<int64_t> offsets;
  const std::string good = PythonLzop(blocks, 0x303, 1, &offsets);
  ASSERT_EQ(4u, offsets.size());
  std::vector<int64_t> plain_offsets;
  const std::string unchecked = PythonLzop(blocks, 0, 1, &plain_offsets);
  const std::string text = CsvRows(0, 3000, 13);
  const std::string lzop_file = Lzop(text, "-1 -F");
  // lzop's header: magic (9), versions (6), method at 15, level, flags at
  // 17..20, then mode, mtime, name and the checksum.
  auto with = [](std::string s, size_t at, const std::string& bytes) {
    s.replace(at, bytes.size(), bytes);
    return s;
  };
  auto be32 = [](uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 8), static_cast<char>(v)};
  };
  const size_t b1 = offsets[1];
  const uint32_t b1_len = static_cast<uint32_t>(blocks[1].size());
  struct Case {
    std::string name;
    std::string file;
    bool header;           // the scan fails whatever abort_on_error says
    std::string message;   // part of the error
    int64_t offset;        // where the error says it is
    int rows_kept;         // without abort_on_error (block errors)
  } cases[] = {
      {"bad magic", with(lzop_file, 1, "M"), true, "bad magic", 0, 0},
      {"unknown method", with(lzop_file, 15, "\x04"), true, "compression method 4", 15, 0},
      {"header checksum", with(lzop_file, 25, "\x7f"), true, "header checksum", -1, 0},
      {"block above the maximum", with(good, b1, be32(64 * 1024 * 1024 + 1)), false,
       "exceeds the maximum", static_cast<int64_t>(b1), 300},
      {"compressed above uncompressed", with(good, b1 + 4, be32(b1_len + 1)), false,
       "exceeds its uncompressed length", static_cast<int64_t>(b1), 300},
      {"uncompressed Adler-32", with(good, b1 + 8, be32(12345)), false, "Adler-32 checksum",
       static_cast<int64_t>(b1), 300},
      {"uncompressed CRC-32", with(good, b1 + 12, be32(12345)), false, "CRC-32 checksum",
       static_cast<int64_t>(b1), 300},
      {"compressed Adler-32", with(good, b1 + 16, be32(12345)), false,
       "Adler-32 checksum mismatch of a compressed", static_cast<int64_t>(b1), 300},
      {"compressed bytes", with(good, b1 + 40, "\xff\xff\xff\xff\xff\xff"), false,
       "checksum mismatch of a compressed", static_cast<int64_t>(b1), 300},
      {"compressed CRC-32", with(good, b1 + 20, be32(12345)), false,
       "CRC-32 checksum mismatch of a compressed", static_cast<int64_t>(b1), 300},
      // LZO's end of stream at once: the block decodes to nothing.
      {"undecodable block", with(unchecked, plain_offsets[1] + 8, std::string("\x11\x00\x00", 3)),
       false, "Corrupt lzop block", plain_offsets[1], 300},
      {"truncated block", good.substr(0, b1 + 100), false, "Truncated", -1, 300},
      {"truncated block header", good.substr(0, b1 + 6), false, "Truncated", -1, 300},
      {"no end marker", good.substr(0, offsets[3]), false, "Truncated", -1, 900},
      {"trailing garbage", good + "garbage", false, "Trailing bytes",
       static_cast<int64_t>(good.size()), 900},
      {"lzop output with trailing garbage", lzop_file + "\n9,x,9\n", false, "Trailing bytes",
       static_cast<int64_t>(lzop_file.size()), 3000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeTables("", c.file);
    for (bool abort_on_error : {false, true}) {
      ScanSettings settings;
      settings.abort_on_error = abort_on_error;
      ScanResult result = TableScan(*lzo_table_)(RandomSplits(lzo_file_, 2, 3), settings);
      const std::string error = result.status.ok() ? result.error_log : result.status.GetErrorMsg();
      if (c.header || abort_on_error) {
        ASSERT_FALSE(result.status.ok()) << "abort_on_error " << abort_on_error;
      } else {
        ASSERT_TRUE(result.status.ok()) << result.status.GetErrorMsg();
        if (c.rows_kept >= 0) {
          EXPECT_EQ(c.rows_kept, static_cast<int>(result.rows.size()));
        }
      }
      EXPECT_NE(std::string::npos, error.find(lzo_file_.hdfs_path)) << error;
      EXPECT_NE(std::string::npos, error.find(c.message)) << error;
      const std::string at =
          c.offset >= 0 ? " at offset " + std::to_string(c.offset) : std::string(" at offset ");
      EXPECT_NE(std::string::npos, error.find(at)) << error;
      EXPECT_NE(std::string::npos, result.error_log.find(lzo_file_.hdfs_path)) << result.error_log;
    }
  }
}

// End to end: one plain-text partition and one partition of the same rows
// compressed by lzop, cut into several splits, under a grouped aggregation
// over a conjunct: each partition gives the other's answer, and the whole
// equals PostgreSQL's.
TEST_F(LzoText, PartitionedTableUnderAnAggregationMatchesPostgres) {
  PlanBuilder builder;
  const int t = builder.AddTuple({TYPE_INT, TYPE_INT, TYPE_INT, TYPE_STRING, TYPE_BIGINT});
  HdfsTableSpec spec;
  spec.num_partition_keys = 1;
  const std::string base = "/warehouse/lzo-agg";
  TestTable input("input", {{"p", TYPE_INT}, {"id", TYPE_INT}, {"g", TYPE_INT},
                            {"s", TYPE_STRING}, {"v", TYPE_BIGINT}});
  // Rows "id,g,s,v".
  std::string text;
  std::vector<std::vector<std::string>> fields;
  std::mt19937_64 rng(14);
  for (int i = 0; i < 40000; ++i) {
    std::string s = "s" + std::to_string(rng() % 1000);
    fields.push_back({std::to_string(i), std::to_string((i * 31) % 11), s,
                      std::to_string(static_cast<int64_t>(rng() % 2000) - 1000)});
    text += fields.back()[0] + "," + fields.back()[1] + "," + s + "," + fields.back()[3] + "\n";
  }
  std::vector<TScanRangeParams> ranges;
  for (int p = 1; p <= 2; ++p) {
    HdfsPartitionSpec partition;
    partition.id = p;
    partition.location = base + "/p=" + std::to_string(p);
    partition.key_values = {PlanBuilder::PartitionKeyLiteral(TYPE_INT, std::to_string(p))};
    if (p == 2) {
      partition.file_format = THdfsFileFormat::LZO_TEXT;
      partition.compression = THdfsCompression::LZO;
    }
    spec.partitions.push_back(partition);
    HdfsTestFile file = HdfsTestRoot::Get()->WriteFile(
        p, partition.location, p == 1 ? "f" : "f.lzo", p == 1 ? text : Lzop(text, "-1"));
    for (const TScanRangeParams& r : RandomSplits(file, 4, p)) ranges.push_back(r);
    for (const std::vector<std::string>& f : fields) {
      input.AddRow({std::to_string(p), f[0], f[1], f[2], f[3]});
    }
  }
  builder.SetHdfsTable(t, spec);
  const int out = builder.AddTuple({TYPE_INT, TYPE_INT, TYPE_BIGINT, TYPE_BIGINT});
  PlanNodeSpec scan = PlanBuilder::HdfsScan(0, t);
  scan.Conjunct(
      ExprBuilder::Call("gt", {builder.SlotRef(t, 4), ExprBuilder::IntLiteral(TYPE_BIGINT, -200)}));
  PlanNodeSpec plan = agg_builder::AggNode(
      1, out, {builder.SlotRef(t, 0), builder.SlotRef(t, 2)},
      {agg_builder::AggExpr(agg_builder::CountStar(), {}),
       agg_builder::AggExpr(agg_builder::SumBigint(), {builder.SlotRef(t, 4)})},
      false, true, scan);
  PostgresComparison postgres;
  ASSERT_EQ("", postgres.Start()) << "Could not start a PostgreSQL server to check against";
  ASSERT_EQ("", postgres.Load(input));
  for (bool codegen : {false, true}) {
    PlanRunner runner;
    runner.query_options()->__set_disable_codegen(!codegen);
    runner.SetScanRanges(0, ranges);
    std::vector<std::string> rows;
    Status status = runner.Run(PlanBuilder::Flatten(plan), builder.descriptor_table(), &rows);
    ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
    EXPECT_EQ(22u, rows.size());
    std::vector<std::string> by_partition[2];
    for (const std::string& row : rows) {
      ASSERT_TRUE(row[0] == '1' || row[0] == '2') << row;
      by_partition[row[0] - '1'].push_back(row.substr(row.find('|')));
    }
    EXPECT_EQ(Sorted(by_partition[0]), Sorted(by_partition[1])) << "codegen " << codegen;
    EXPECT_EQ("", postgres.Compare("SELECT p, g, count(*), sum(v) FROM input WHERE v > -200 "
                                   "GROUP BY p, g",
                                   {TYPE_INT, TYPE_INT, TYPE_BIGINT, TYPE_BIGINT}, rows))
        << "codegen " << codegen;
  }
}

}  // namespace
}  // namespace orvex
