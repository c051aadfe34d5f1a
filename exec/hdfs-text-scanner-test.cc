// Copyright (c) the Orvex developers.
//
// Delimited-text tables scanned end to end through the scan node's scanner
// threads: every split layout returns each row once (CR LF and lone-CR line
// ends, escapes, empty and long fields, no trailing newline, cuts on and
// after delimiters, between CR and LF, after escape runs); the seeded
// logical table written as text in several dialects scans back to its rows;
// counts, limits, partition keys, parse errors spanning buffers, empty files
// and the thread and error rules of the node.

#include "exec/hdfs-text-scanner.h"

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <mutex>
#include <thread>
#include <fstream>
#include <sstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "benchmarks/duckdb-peer.h"
#include "codegen/llvm-codegen.h"
#include "exec/hdfs-scan-node.h"
#include "exec/testutil/hdfs-scan-ranges.h"
#include "exec/testutil/agg-builder.h"
#include "exec/testutil/logical-table.h"
#include "exec/testutil/plan-runner.h"
#include "exec/testutil/postgres-compare.h"
#include "exec/testutil/plan-builder.h"
#include "exec/testutil/scan-checks.h"
#include "exec/testutil/text-table.h"
#include "runtime/descriptors.h"
#include "runtime/mem-pool.h"
#include "runtime/mem-tracker.h"
#include "runtime/raw-value.h"
#include "runtime/runtime-state.h"
#include "runtime/string-parser.h"
#include "runtime/row-batch.h"
#include "statestore/query-resource-mgr.h"
#include "util/object-pool.h"
#include "util/scoped-temp-dir.h"

// Builds text files byte by byte, cuts them into scan ranges, scans them through a real
// HdfsScanNode and compares the rows with what the same data must give. Most tests go through
// RunHdfsScan, which takes the table's builder, the plan, the ranges and a ScanSettings whose
// hooks run before Prepare, after Open and after a batch; tests that act between the plan's phases
// drive a PlanRunner themselves. Rows are mostly compared sorted, because scanner threads deliver
// batches in no fixed order. FLAGS_max_row_batches is shared by the whole process, so the two
// tests that change it set it back to 0 before they assert on the result.
DECLARE_int32(max_row_batches);

namespace orvex {
namespace {

// The returned function holds the table by reference, so the table must outlive it. The codegen
// argument wins over whatever disable_codegen the passed settings carry.
ScanFn TextScan(const TextTable& table, bool codegen = false) {
  return [&table, codegen](const std::vector<TScanRangeParams>& ranges,
                           const ScanSettings& settings) {
    ScanSettings s = settings;
    s.disable_codegen = !codegen;
    return RunHdfsScan(table.builder, table.Scan(), ranges, s);
  };
}


// --- Split invariance over generated files ---

// Rows of (INT, STRING, STRING) holding escapes, delimiters, CR and LF in
// strings, empty fields, NULLs and fields longer than several buffers.
TestTable GeneratedRows(int num_rows, bool specials, uint64_t seed) {
  // The first column is the row number, so every row is distinct and a row that is lost or
  // returned twice shows up when the sorted rows are compared.
  TestTable table("g", {{"id", TYPE_INT}, {"a", TYPE_STRING}, {"b", TYPE_STRING}});
  // Values are drawn straight from the engine with %, without a standard distribution, so a seed
  // gives the same rows on every standard library.
  std::mt19937_64 rng(seed);
  const std::string plain = "abcxyz";
  // These bytes can only be carried by a dialect with an escape character: unescaped, each would
  // end a field or a line. Callers whose dialect has none pass specials as false.
  const std::string special = ",\\\r\n";
  for (int r = 0; r < num_rows; ++r) {
    TestTable::Row row;
    row.push_back(std::to_string(r));
    for (int c = 0; c < 2; ++c) {
      // Of ten draws one gives NULL, one the empty string, one a long string and seven a short
      // one, so NULL and the empty string, which must scan back differently, both occur.
      const int kind = static_cast<int>(rng() % 10);
      if (kind == 0) {
        row.push_back(std::nullopt);
      } else if (kind == 1) {
        row.push_back(std::string());
      } else {
        // Long strings have 2000 to 4999 bytes, so they cross several 1024-byte buffers. Short
        // ones have 0 to 11 bytes and may therefore be empty too.
        const size_t len = kind == 2 ? 2000 + rng() % 3000 : rng() % 12;
        std::string s;
        for (size_t i = 0; i < len; ++i) {
          // With specials about one character in four is a delimiter, escape or line end. Without
          // them the short-circuit skips that draw, so the same seed gives different tables in the
          // two modes.
          s += specials && rng() % 4 == 0 ? special[rng() % special.size()]
                                          : plain[rng() % plain.size()];
        }
        row.push_back(s);
      }
    }
    table.AddRow(row);
  }
  return table;
}

// Cut offsets of interest in 'text': on and just after each line end,
// between CR and LF, right after each escape run.
std::vector<int64_t> InterestingCuts(const std::string& text, char escape) {
  std::vector<int64_t> cuts;
  // Starts at 1 because a cut at 0 would split nothing off. An offset can be pushed twice and is
  // then drawn more often: "1,a" CR LF "2" gives 1, 3, 4, 4, 5, with the 4 between CR and LF
  // listed by two of the tests.
  for (size_t i = 1; i < text.size(); ++i) {
    const char prev = text[i - 1];
    if (prev == '\r' && text[i] == '\n') cuts.push_back(i);
    // Holds only at the end of an escape run, where a scanner has to look back over the whole run
    // to know whether the next byte is escaped: an odd run escapes it, an even one does not.
    if (escape != '\0' && prev == escape && text[i] != escape) cuts.push_back(i);
    if (text[i] == '\n' || text[i] == '\r' || text[i] == ',') cuts.push_back(i);
    if (prev == '\n') cuts.push_back(i);
  }
  return cuts;
}

// Runs one scan per pair of layout and buffer size and returns "" when every one gives the
// expected rows, else a description of the first that does not. Callers compare the result with
// "", so the description becomes the test's failure message.
std::string CheckLayouts(const ScanFn& scan, const HdfsTestFile& file,
                         const std::vector<std::string>& expected,
                         const std::vector<std::vector<int64_t>>& layouts,
                         const std::vector<int>& buffer_sizes) {
  // Sorted once here, since the set_difference calls below need both sides in the same order.
  const std::vector<std::string> want = Sorted(expected);
  for (const std::vector<int64_t>& cuts : layouts) {
    for (int buffer : buffer_sizes) {
      ScanSettings settings;
      settings.io.num_disks = 2;
      settings.io.threads_per_disk = 1;
      // Keeps the minimum at or below the maximum: a buffer of 37 gives 37 and 37, one of 8 MB
      // gives 1024 and 8 MB.
      settings.io.min_buffer_size = std::min(buffer, 1024);
      settings.io.max_buffer_size = buffer;
      ScanResult result = scan(SplitAt(file, cuts), settings);
      std::string where = "cuts {";
      for (int64_t c : cuts) where += std::to_string(c) + " ";
      where += "}, buffers of " + std::to_string(buffer) + ": ";
      // The status comes before the rows, because a failed scan would otherwise be reported as one
      // with missing rows.
      if (!result.status.ok()) return where + result.status.GetErrorMsg();
      std::vector<std::string> got = Sorted(result.rows);
      if (got != want) {
        std::vector<std::string> missing, extra;
        // set_difference counts repeats, so a row scanned twice but expected once is left over in
        // extra even though its text is in both lists.
        std::set_difference(want.begin(), want.end(), got.begin(), got.end(),
                            std::back_inserter(missing));
        std::set_difference(got.begin(), got.end(), want.begin(), want.end(),
                            std::back_inserter(extra));
        // Only the first missing and the first extra row are shown, each cut to 60 characters, as
        // generated rows can hold strings of thousands of bytes.
        return where + std::to_string(got.size()) + " rows of " + std::to_string(want.size()) +
               (missing.empty() ? "" : "; missing " + missing[0].substr(0, 60)) +
               (extra.empty() ? "" : "; extra " + extra[0].substr(0, 60));
      }
    }
  }
  return "";
}

// Each case makes its own table, text and cuts, and scans them under many layouts and buffer
// sizes, interpreted and with code generation asked for. The result must depend on none of these.
TEST(HdfsTextScannerTest, SplitInvarianceOverGeneratedFiles) {
  struct Case {
    std::string name;
    bool escapes;
    std::vector<std::string> line_ends;
    // Whether the last line is closed by a line end; if not, the end of the file has to end the
    // last row.
    bool trailing;
  } cases[] = {
      {"LF, escapes", true, {"\n"}, true},
      {"CR LF and lone CR, escapes, no trailing line end", true, {"\r\n", "\r", "\n"}, false},
      {"CR LF without escapes", false, {"\r\n"}, true},
      {"LF without escapes, no trailing line end", false, {"\n"}, false},
  };
  // Every use takes the next seed, four per case: the first case uses 11 to 14, the second 15 to
  // 18. Adding a use shifts the data of all that follow.
  uint64_t seed = 11;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TextDialect d;
    // '\0' stands for no escape character. The same flag decides whether the rows hold special
    // characters, so that the text can always be read back unambiguously.
    d.escape_char = c.escapes ? '\\' : '\0';
    TestTable rows = GeneratedRows(60, c.escapes, seed++);
    const std::string text = TableText(rows, d, c.trailing, c.line_ends, seed++);
    TextTable table({TYPE_INT, TYPE_STRING, TYPE_STRING}, d);
    HdfsTestFile file = table.Write("data", text);
    const std::vector<std::string> expected = ExpectedScanRows(rows);
    std::vector<int64_t> interesting = InterestingCuts(text, d.escape_char);
    std::mt19937_64 rng(seed++);
    // Starts with one layout without cuts, the uncut file. With the 12 single cuts and the 3 sets
    // of six added below there are 16 layouts, and layouts[1] is the first single cut.
    std::vector<std::vector<int64_t>> layouts = {{}};
    for (int i = 0; i < 12 && !interesting.empty(); ++i) {
      layouts.push_back({interesting[rng() % interesting.size()]});
    }
    for (int i = 0; i < 3; ++i) {
      std::vector<int64_t> cuts;
      // The six offsets are neither sorted nor distinct, so SplitAt has to accept cuts in any
      // order and the same cut twice.
      for (int k = 0; k < 6; ++k) cuts.push_back(interesting[rng() % interesting.size()]);
      layouts.push_back(cuts);
    }
    EXPECT_EQ("", CheckLayouts(TextScan(table), file, expected, layouts, {1024, 8 << 20}));
    // Asking for code generation does not mean it is used: the two escape cases have STRING slots,
    // which the compiled writer refuses, so they run interpreted here as well.
    EXPECT_EQ("", CheckLayouts(TextScan(table, true), file, expected, layouts, {1024}));
    // With 37-byte buffers a field of 4999 bytes is spread over more than 130 of them. Only one
    // single cut and the last set of six are tried at this size.
    EXPECT_EQ("", CheckLayouts(TextScan(table), file, expected,
                               {layouts[1], layouts[layouts.size() - 1]}, {37}));
    EXPECT_EQ("", CheckSplitInvariance(TextScan(table), file, expected, 4, {64, 8 << 20}, seed++));
  }
}

// The two rules at a boundary that the bytes before a range decide.
TEST(HdfsTextScannerTest, BoundaryRules) {
  struct Case {
    std::string name;
    std::string text;
    char escape;
    // Offsets at which a new range begins. In "1,a" CR LF the CR is byte 3 and the LF byte 4, so
    // cut 3 starts the second range on the CR, 4 on the LF and 5 on the next row. In "1,a\" LF "b"
    // cut 4 starts it on an LF that is data, which only the byte before the range tells.
    std::vector<int64_t> cuts;
    // Written as "id|string". The string may still hold escapes, which the loop below removes
    // before comparing.
    std::vector<std::string> rows;
  } cases[] = {
      // The range after the cut starts with the LF of a CR LF.
      {"between CR and LF", "1,a\r\n2,b\r\n3,c\r\n", '\0', {4}, {"1|a", "2|b", "3|c"}},
      {"right after CR LF", "1,a\r\n2,b\r\n3,c\r\n", '\0', {5}, {"1|a", "2|b", "3|c"}},
      {"on the CR", "1,a\r\n2,b\r\n3,c\r\n", '\0', {3}, {"1|a", "2|b", "3|c"}},
      // The middle range starts with a line feed and ends with a carriage
      // return: the row after that carriage return is its own.
      {"from LF to CR", "1,a\r\n2,b\r\n3,c\r\n4,d\r\n", '\0', {4, 9},
       {"1|a", "2|b", "3|c", "4|d"}},
      {"lone CR", "1,a\r2,b\r3,c", '\0', {4}, {"1|a", "2|b", "3|c"}},
      // An escaped LF right after the cut: no line end there.
      {"escape ends the range", "1,a\\\nb\n2,c\n", '\\', {4}, {"1|a\nb", "2|c"}},
      {"two escapes end the range", "1,a\\\\\n2,c\n3,d\n", '\\', {5}, {"1|a\\\\", "2|c", "3|d"}},
      {"escaped CR before LF", "1,a\\\r\n2,c\n", '\\', {5}, {"1|a\r", "2|c"}},
      {"cut on a field delimiter", "1,a\n2,b\n", '\0', {5}, {"1|a", "2|b"}},
      {"range holds no line end", "1,aaaaaaaaaa\n2,b\n", '\0', {4}, {"1|aaaaaaaaaa", "2|b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TextDialect d;
    d.escape_char = c.escape;
    TextTable table({TYPE_INT, TYPE_STRING}, d);
    HdfsTestFile file = table.Write("data", c.text);
    std::vector<std::string> expected;
    for (const std::string& r : c.rows) {
      // Splits at the first '|' only, so the rest of the row is the string as it stands.
      std::string v = r.substr(r.find('|') + 1);
      // The expected text of the string: unescaped, then canonical.
      std::string unescaped;
      // True when the previous character was an unescaped escape. For "a" and two backslashes the
      // first is dropped and sets it, the second is then kept and clears it, leaving "a" and one
      // backslash. A string without escapes passes unchanged.
      bool esc = false;
      for (char ch : v) {
        if (c.escape != '\0' && ch == c.escape && !esc) {
          esc = true;
          continue;
        }
        esc = false;
        unescaped += ch;
      }
      // The string goes through CanonicalValue because the expected text must have the form in
      // which the scan's rows are printed.
      expected.push_back(r.substr(0, r.find('|')) + "|" +
                         CanonicalValue(unescaped, ColumnType(TYPE_STRING)));
    }
    // The empty layout scans the same text uncut, which shows whether a failure comes from the cut
    // or from the text. Buffers of 2 bytes also put buffer ends inside CR LF pairs and escape
    // sequences.
    EXPECT_EQ("", CheckLayouts(TextScan(table), file, expected, {c.cuts, {}}, {1024, 2}));
  }
}

// --- Format equivalence: the logical table as text ---

TEST(HdfsTextScannerTest, LogicalTableAsText) {
  // Four dialects of the same logical rows. The first has no escape character and so gets rows
  // with harmless special bytes; it is checked against its own rows, while the other three must
  // all scan back to one reference.
  std::vector<TextDialect> dialects(4);
  dialects[0].name = "default delimiters";
  dialects[1].name = "pipe, escaped";
  dialects[1].field_delim = '|';
  dialects[1].escape_char = '\\';
  dialects[2].name = "tab, escaped";
  dialects[2].field_delim = '\t';
  dialects[2].escape_char = '\\';
  dialects[3].name = "custom null, escaped";
  dialects[3].escape_char = '\\';
  dialects[3].null_text = "NIL";
  // Scanned rows of the escaped dialects by dialect name, compared in one go after the loop.
  std::map<std::string, std::vector<std::string>> by_dialect;
  std::vector<std::string> reference;
  for (const TextDialect& d : dialects) {
    LogicalTableOptions options;
    options.num_rows = 120;
    options.long_string_bytes = 5000;
    // Without an escape character no string may hold a delimiter.
    if (d.escape_char == '\0') options.special_chars = std::string("\x01\x02", 2) + '\0';
    TestTable logical = LogicalTable::Make(options);
    // The reference is the table with every special character.
    if (d.escape_char != '\0' && reference.empty()) reference = ExpectedScanRows(logical);
    // The column types are taken from the logical table, so the table definition follows it when
    // its columns change.
    TextTable table(logical.types(), d);
    const std::string text = TableText(logical, d, true, {"\n"}, 5);
    HdfsTestFile file = table.Write("data", text);
    ScanSettings settings;
    ScanResult result = RunHdfsScan(table.builder, table.Scan(), RandomSplits(file, 3, 9), settings);
    ASSERT_TRUE(result.status.ok()) << d.name << ": " << result.status.GetErrorMsg();
    // Without an escape character this dialect was given a different table from the reference, so
    // the two cannot be compared through CheckFormatEquivalence.
    if (d.escape_char == '\0') {
      EXPECT_EQ(Sorted(ExpectedScanRows(logical)), Sorted(result.rows)) << d.name;
    } else {
      by_dialect[d.name] = result.rows;
    }
    // An unknown disk id is the one message tolerated. When it is absent, find gives npos and the
    // whole log must be empty; when it is present, nothing may come before it.
    EXPECT_EQ("", result.error_log.substr(0, result.error_log.find("Unknown disk id")))
        << d.name;
  }
  std::vector<int> all_columns;
  // The logical table is compared on all of its 12 columns, 0 to 11.
  for (int i = 0; i < 12; ++i) all_columns.push_back(i);
  EXPECT_EQ("", CheckFormatEquivalence(reference, by_dialect, all_columns));
}

// count(*) scans (no materialised slot) count the lines, with and without a
// trailing line end, and agree with a select.
TEST(HdfsTextScannerTest, CountsEqualLines) {
  for (bool trailing : {true, false}) {
    for (const std::string line_end : {"\n", "\r\n", "\r"}) {
      // No special characters, so no string holds a line end and the 40 rows are exactly 40 lines.
      TestTable rows = GeneratedRows(40, false, 3);
      TextDialect d;
      TextTable table({TYPE_INT, TYPE_STRING, TYPE_STRING}, d);
      HdfsTestFile file = table.Write("data", TableText(rows, d, trailing, {line_end}, 1));
      // With no slot left to fill the scanner has nothing to parse and must still bring one row
      // per line. The flags are changed on the builder before the scan is run from it.
      for (int i = 0; i < 3; ++i) table.builder.MutableSlot(table.tuple_id, i)->isMaterialized = false;
      // 0 scans the file in one range, 3 and 7 cut it at random offsets. A line that crosses a cut
      // must be counted by one side only.
      for (int k : {0, 3, 7}) {
        ScanResult result =
            RunHdfsScan(table.builder, table.Scan(), k == 0 ? OneSplit(file) : RandomSplits(file, k, k));
        ASSERT_TRUE(result.status.ok()) << result.status.GetErrorMsg();
        EXPECT_EQ(40u, result.rows.size()) << "trailing " << trailing << " k " << k;
      }
    }
  }
  // A last line whose only field is an unmaterialised column is a row.
  TextDialect d;
  TextTable table({TYPE_INT, TYPE_INT}, d);
  HdfsTestFile file = table.Write("data", "1,2\n3");
  // The last line's "3" belongs to column 0, which is now left out of the rows. Its column 1 is
  // missing, so the line still gives a row, and that row is NULL, printed as \N.
  table.builder.MutableSlot(table.tuple_id, 0)->isMaterialized = false;
  ScanResult result = RunHdfsScan(table.builder, table.Scan(), OneSplit(file));
  ASSERT_TRUE(result.status.ok());
  EXPECT_EQ((std::vector<std::string>{"2", "\\N"}), Sorted(result.rows));
}

// --- Rows ---

TEST(HdfsTextScannerTest, UnterminatedLastLine) {
  // A field that is missing is NULL, a field that is present but empty is the empty string. "x" LF
  // "a," with two columns shows both: the first line has no second field and gives "x|\N", the
  // last ends in a delimiter and gives "a|".
  struct Case {
    std::string text;
    // May differ from the number of fields in the text: columns beyond the last field become NULL,
    // and fields beyond the last column are ignored, as in "," read with one column.
    int num_cols;
    std::vector<std::string> rows;
  } cases[] = {
      {"a,b", 2, {"a|b"}},
      {"a,b", 3, {"a|b|\\N"}},
      {"x\na,", 2, {"a|", "x|\\N"}},
      {",", 1, {""}},
      // A range at offset 0 that starts with a line end: an empty first row.
      {"\na", 1, {"", "a"}},
      {",a\n", 2, {"|a"}},
  };
  for (const Case& c : cases) {
    TextDialect d;
    TextTable table(std::vector<ColumnType>(c.num_cols, TYPE_STRING), d);
    HdfsTestFile file = table.Write("data", c.text);
    ScanResult result = RunHdfsScan(table.builder, table.Scan(), OneSplit(file));
    ASSERT_TRUE(result.status.ok()) << result.status.GetErrorMsg();
    EXPECT_EQ(Sorted(c.rows), Sorted(result.rows)) << c.text;
  }
}

TEST(HdfsTextScannerTest, LimitsAndPartitionKeys) {
  TestTable rows = GeneratedRows(3000, false, 4);
  TextDialect d;
  // The table has four columns but the file only three: column 0 is the partition key, filled from
  // the literal 42, and the file's first field goes to column 1.
  TextTable table({TYPE_INT, TYPE_INT, TYPE_STRING, TYPE_STRING}, d, 1,
                  {PlanBuilder::PartitionKeyLiteral(TYPE_INT, "42")});
  HdfsTestFile file = table.Write("data", TableText(rows, d, true, {"\n"}, 2));
  // With batches of 100 rows, 1 and 7 end inside the first batch, 1500 needs many, and 5000 lies
  // above the 3000 rows there are. 0 must succeed without a row.
  for (int64_t limit : {0, 1, 7, 1500, 5000}) {
    PlanNodeSpec scan = table.Scan();
    scan.Limit(limit);
    ScanSettings settings;
    // Small batches make the larger limits fall many batches into the scan, while scanner threads
    // are still producing.
    settings.batch_size = 100;
    ScanResult result = RunHdfsScan(table.builder, scan, RandomSplits(file, 4, limit + 1), settings);
    ASSERT_TRUE(result.status.ok()) << result.status.GetErrorMsg();
    EXPECT_EQ(std::min<int64_t>(limit, 3000), static_cast<int64_t>(result.rows.size()));
    // The key has to be the first column of every row, whichever range and thread the row came
    // from.
    for (const std::string& r : result.rows) EXPECT_EQ(0u, r.find("42|")) << r;
  }
}

// A field that does not convert in a row spanning buffers: the column entry
// and one record entry showing the whole row once; abort_on_error fails.
TEST(HdfsTextScannerTest, ConversionErrorInARowSpanningBuffers) {
  TextDialect d;
  TextTable table({TYPE_STRING, TYPE_INT, TYPE_STRING}, d);
  // The row is 40 + 5 + 40 = 85 bytes long, so with 16-byte buffers it takes at least six of them.
  // The error message therefore needs text from buffers other than the one the bad field was found
  // in.
  const std::string row = std::string(40, 'a') + ",12x," + std::string(40, 'b');
  HdfsTestFile file = table.Write("data", "ok,1,fine\n" + row + "\nok,2,fine\n");
  for (bool abort : {false, true}) {
    ScanSettings settings;
    // Both modes must log the same two entries; only the status and the rows differ.
    settings.abort_on_error = abort;
    settings.io.num_disks = 1;
    settings.io.threads_per_disk = 1;
    settings.io.min_buffer_size = 16;
    settings.io.max_buffer_size = 16;
    ScanResult result = RunHdfsScan(table.builder, table.Scan(), OneSplit(file), settings);
    EXPECT_NE(std::string::npos, result.error_log.find("Error converting column: 1 TO INT (Data is: 12x)"))
        << result.error_log;
    // The whole row must follow "record: ", including the parts that were read before and after
    // the bad field.
    const size_t first = result.error_log.find("record: " + row);
    EXPECT_NE(std::string::npos, first) << result.error_log;
    // Searches on from just past the first copy: 8 characters for "record: " and 85 for the row.
    EXPECT_EQ(std::string::npos, result.error_log.find(row, first + 8 + row.size()))
        << "the row is shown once";
    if (abort) {
      EXPECT_FALSE(result.status.ok());
    } else {
      ASSERT_TRUE(result.status.ok()) << result.status.GetErrorMsg();
      // Without abort_on_error the row with the bad field is kept, so all three lines give a row.
      EXPECT_EQ(3u, result.rows.size());
    }
  }
}

TEST(HdfsTextScannerTest, EmptyAndCompressedFiles) {
  TextDialect d;
  TextTable table({TYPE_STRING}, d);
  HdfsTestFile empty = table.Write("empty", "");
  HdfsTestFile full = table.Write("full", "a\nb\n");
  // Plain text under a compressed file's name. The scan reads the bytes as they are, returns "c"
  // and notes the suffix in the error log.
  HdfsTestFile gz = table.Write("part.gz", "c\n");
  std::vector<TScanRangeParams> ranges = OneSplit(empty);
  for (const TScanRangeParams& p : RandomSplits(full, 2, 1)) ranges.push_back(p);
  for (const TScanRangeParams& p : OneSplit(gz)) ranges.push_back(p);
  ScanSettings settings;
  // Shows that the note about the .gz name is a warning: it must not fail the scan even in the
  // strict mode.
  settings.abort_on_error = true;
  ScanResult result = RunHdfsScan(table.builder, table.Scan(), ranges, settings);
  ASSERT_TRUE(result.status.ok()) << result.status.GetErrorMsg();
  EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), Sorted(result.rows));
  EXPECT_NE(std::string::npos, result.error_log.find(gz.hdfs_path + " ends in .gz"))
      << result.error_log;
  // Every range has to be counted as complete, the one of the empty file too, although it brings
  // no row.
  EXPECT_NE(std::string::npos, result.profile.find("ScanRangesComplete: " + std::to_string(ranges.size())))
      << result.profile;
}

// --- Threads and errors ---

TEST(HdfsTextScannerTest, ScannerThreadLimits) {
  TestTable rows = GeneratedRows(2000, false, 5);
  TextDialect d;
  TextTable table({TYPE_INT, TYPE_STRING, TYPE_STRING}, d);
  // The file is written once and scanned under both thread limits with the same cuts, so the limit
  // is all that differs.
  HdfsTestFile file = table.Write("data", TableText(rows, d, true, {"\n"}, 2));
  for (int threads : {1, 4}) {
    ScanSettings settings;
    settings.num_scanner_threads = threads;
    // 2000 rows in batches of 16 make at least 125 batches, so the scanners hand over many batches
    // in either setting.
    settings.batch_size = 16;
    ScanResult result = RunHdfsScan(table.builder, table.Scan(), RandomSplits(file, 12, 3), settings);
    ASSERT_TRUE(result.status.ok()) << result.status.GetErrorMsg();
    EXPECT_EQ(2000u, result.rows.size());
    const int64_t started = CounterValue(result.profile, "NumScannerThreadsStarted");
    if (threads == 1) {
      // With a limit of one the first thread has to work through all the ranges itself; no second
      // one may start even after it has ended.
      EXPECT_EQ(1, started) << result.profile;
    } else {
      // How many threads start depends on timing, so only bounds are checked. 12 cuts make 13
      // ranges, and no more threads than ranges may ever start. The counter adds up starts, so it
      // can pass the limit of 4 threads at one time.
      EXPECT_GE(started, 1);
      EXPECT_LE(started, 13);
    }
  }
}

// A text scanner whose first split waits until a scanner on another thread
// has begun one (at most a minute), so that the first thread cannot finish
// the scan alone before the queue has drained.
class WaitingTextScanner : public HdfsTextScanner {
 public:
  // Shared by all scanners of one scan, with every field guarded by the lock. The test owns it and
  // must keep it alive until the scan has ended.
  struct Gate {
    std::mutex lock;
    std::condition_variable cv;
    // A set of thread ids, so a thread that goes on to a second split is not taken for a second
    // thread.
    std::set<std::thread::id> threads;
    // Makes only the first split of the scan wait; the later ones merely register their thread and
    // go on.
    bool first_taken = false;
    // Read by the test after the scan, to tell a second thread that came late from one that never
    // came.
    bool timed_out = false;
  };
  WaitingTextScanner(HdfsScanNode* node, RuntimeState* state, Gate* gate)
    : HdfsTextScanner(node, state), gate_(gate) {}
  // Registers the calling thread, lets the first caller wait until two threads are known, then
  // does the ordinary scan of the split.
  Status ProcessSplit() override {
    std::unique_lock<std::mutex> l(gate_->lock);
    gate_->threads.insert(std::this_thread::get_id());
    // Wakes the first scanner when it is already waiting. The caller registers before it notifies,
    // so the waiter sees the new size.
    gate_->cv.notify_all();
    if (!gate_->first_taken) {
      gate_->first_taken = true;
      // The wait releases the lock, which lets other scanners in to register. The condition is
      // also tested before sleeping, so a thread that registered earlier is not missed.
      if (!gate_->cv.wait_for(l, std::chrono::seconds(60),
                              [this] { return gate_->threads.size() >= 2; })) {
        // After a timeout the split is scanned all the same, so the scan completes and the test
        // fails on this flag and does not hang.
        gate_->timed_out = true;
      }
    }
    // Released before the real work, as otherwise the scanners could only process their splits one
    // after the other.
    l.unlock();
    return HdfsTextScanner::ProcessSplit();
  }

 private:
  Gate* gate_;
};

// A full queue refuses every thread but the first; once the consumer has
// drained it, threads start without waiting for a token to be released.
TEST(HdfsTextScannerTest, DrainedQueueStartsRefusedThreads) {
  TestTable rows = GeneratedRows(2000, false, 7);
  TextDialect d;
  TextTable table({TYPE_INT, TYPE_STRING, TYPE_STRING}, d);
  HdfsTestFile file = table.Write("data", TableText(rows, d, true, {"\n"}, 2));
  constexpr int kQueue = 4;
  // Set before the scan is prepared and opened, and valid for the whole process. It must match the
  // number of batches put into the queue in after_open, or the queue would not be full.
  FLAGS_max_row_batches = kQueue;
  WaitingTextScanner::Gate gate;
  // Filled in by before_prepare and used by the two later hooks, which run only after it.
  HdfsScanNode* node = nullptr;
  std::vector<int64_t> started_after_batch;
  ScanSettings settings;
  settings.num_scanner_threads = 4;
  settings.batch_size = 16;
  settings.before_prepare = [&](ExecNode* root) {
    // Starts from the format's default hooks and replaces only the creation of the scanner.
    HdfsScanNode::FormatHooks hooks = HdfsScanNode::DefaultFormatHooks(THdfsFileFormat::TEXT);
    hooks.create_scanner = [&](HdfsScanNode* n, RuntimeState* state) -> HdfsScanner* {
      return new WaitingTextScanner(n, state, &gate);
    };
    node = static_cast<HdfsScanNode*>(root);
    node->SetFormatHooks(THdfsFileFormat::TEXT, hooks);
  };
  // The queue is full when the ranges are issued, as when the first threads
  // have filled it before the others were started.
  settings.after_open = [&](ExecNode* root) {
    // The batches hold no rows, so they take up the four places in the queue without changing the
    // result.
    for (int i = 0; i < kQueue; ++i) {
      node->AddMaterializedRowBatch(new RowBatch(root->row_desc(), 16, root->mem_tracker()));
    }
  };
  // Notes after each batch how many threads have been started so far, so that the first entry
  // shows the state before the queue had drained.
  settings.after_batch = [&](RuntimeState*, int) {
    started_after_batch.push_back(
        node->runtime_profile()->GetCounter("NumScannerThreadsStarted")->value());
  };
  ScanResult result = RunHdfsScan(table.builder, table.Scan(), RandomSplits(file, 12, 4), settings);
  // Comes before the first ASSERT, which returns from the test when it fails and would leave the
  // small queue in place for later tests.
  FLAGS_max_row_batches = 0;
  ASSERT_TRUE(result.status.ok()) << result.status.GetErrorMsg();
  std::vector<std::string> got = result.rows;
  std::vector<std::string> want = ExpectedScanRows(rows);
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  // The waiting first scanner and the empty batches must not cost or add a row.
  EXPECT_EQ(want, got);
  // The first batch leaves the queue three quarters full: still one thread.
  ASSERT_FALSE(started_after_batch.empty());
  EXPECT_EQ(1, started_after_batch[0]);
  // The first scanner holds its split until another thread starts, so a node that started none
  // after the queue drained would run into the timeout.
  EXPECT_FALSE(gate.timed_out) << "no second scanner thread started while the first waited";
  EXPECT_GE(CounterValue(result.profile, "NumScannerThreadsStarted"), 2) << result.profile;
}

// A scanner of a test's own whose steps fail as told.
class FailingScanner : public HdfsScanner {
 public:
  // The statuses are returned as given from Prepare and ProcessSplit. The counter is shared by all
  // scanners of a case and atomic, because Close runs on their threads.
  FailingScanner(HdfsScanNode* node, RuntimeState* state, Status prepare, Status process,
                 std::atomic<int>* closed)
    : HdfsScanner(node, state), prepare_(prepare), process_(process), closed_(closed) {}
  Status Prepare(ScannerContext* context) override {
    // The base class is prepared in full before the chosen status is returned, so Close works on a
    // prepared scanner in either case.
    RETURN_IF_ERROR(HdfsScanner::Prepare(context));
    return prepare_;
  }
  Status ProcessSplit() override { return process_; }
  // Ends the range the way a scanner that succeeded would: it counts the call, hands over the last
  // batch, reports the range complete and only then closes the base class. Without the report the
  // node's count of ranges would come up short.
  void Close() override {
    ++*closed_;
    AddFinalRowBatch();
    scan_node_->RangeComplete(THdfsFileFormat::TEXT, THdfsCompression::NONE);
    HdfsScanner::Close();
  }

 private:
  Status prepare_;
  Status process_;
  std::atomic<int>* closed_;
};

TEST(HdfsTextScannerTest, ScannerErrorsEndTheScan) {
  // Each case lets one step fail and names a text that the scan's final status must contain.
  // Status::OK marks the step that goes through.
  struct Case {
    std::string name;
    Status prepare;
    Status process;
    std::string error;
  } cases[] = {
      {"Prepare fails", Status("prepare failed"), Status::OK, "prepare failed"},
      {"ProcessSplit fails", Status::OK, Status("split failed"), "split failed"},
      // A cancellation before the node is done is recorded: the scan must
      // not end as if complete.
      {"cancelled while not done", Status::OK, Status::CANCELLED, "Cancelled"},
      {"memory limit", Status::OK, Status::MEM_LIMIT_EXCEEDED, "Memory limit exceeded"},
  };
  for (const Case& c : cases) {
    TextDialect d;
    TextTable table({TYPE_STRING}, d);
    HdfsTestFile file = table.Write("data", "a\nb\nc\nd\n");
    // A fresh count per case, captured by reference in the scanners, so it has to be declared
    // outside the hook.
    std::atomic<int> closed{0};
    ScanSettings settings;
    settings.before_prepare = [&](ExecNode* root) {
      HdfsScanNode::FormatHooks hooks = HdfsScanNode::DefaultFormatHooks(THdfsFileFormat::TEXT);
      hooks.create_scanner = [&](HdfsScanNode* node, RuntimeState* state) -> HdfsScanner* {
        // All scanners of a case fail in the same way, so the message does not depend on which
        // thread gets there first.
        return new FailingScanner(node, state, c.prepare, c.process, &closed);
      };
      static_cast<HdfsScanNode*>(root)->SetFormatHooks(THdfsFileFormat::TEXT, hooks);
    };
    ScanResult result = RunHdfsScan(table.builder, table.Scan(), RandomSplits(file, 3, 2), settings);
    EXPECT_FALSE(result.status.ok()) << c.name;
    EXPECT_NE(std::string::npos, result.status.GetErrorMsg().find(c.error))
        << c.name << ": " << result.status.GetErrorMsg();
    // How many scanners are made before the first error ends the scan depends on timing, but each
    // case needs at least one that was closed.
    EXPECT_GE(closed.load(), 1) << c.name;
  }
}

// A query cancelled while scanners commit rows returns CANCELLED, and Close
// finds no leak.
TEST(HdfsTextScannerTest, CancelledWhileScanning) {
  TestTable rows = GeneratedRows(20000, false, 6);
  TextDialect d;
  TextTable table({TYPE_INT, TYPE_STRING, TYPE_STRING}, d);
  HdfsTestFile file = table.Write("data", TableText(rows, d, true, {"\n"}, 2));
  for (int round = 0; round < 5; ++round) {
    ScanSettings settings;
    // 20000 rows in batches of 64 make at least 313 batches, far more than are read before any of
    // the cancellations.
    settings.batch_size = 64;
    settings.io.max_buffer_size = 4096;
    settings.after_batch = [round](RuntimeState* state, int n) {
      // Cancels after batch 1, 4, 7, 10 and 13 in the five rounds. The scan is then far from its
      // end, so it has to return CANCELLED and cannot finish normally first.
      if (n == 1 + round * 3) state->set_is_cancelled(true);
    };
    ScanResult result = RunHdfsScan(table.builder, table.Scan(), RandomSplits(file, 8, round), settings);
    EXPECT_TRUE(result.status.IsCancelled()) << result.status.GetErrorMsg();
  }
}

TEST(HdfsTextScannerTest, MemLimitExceeded) {
  TestTable rows = GeneratedRows(20000, false, 7);
  TextDialect d;
  TextTable table({TYPE_INT, TYPE_STRING, TYPE_STRING}, d);
  HdfsTestFile file = table.Write("data", TableText(rows, d, true, {"\n"}, 2));
  ScanSettings settings;
  // 64 KB against a file of about 14 MB: a tenth of the 40000 strings are some 3500 bytes long on
  // average. The scan has to stop with the limit's status, not merely with some error.
  settings.query_mem_limit = 64 * 1024;
  ScanResult result = RunHdfsScan(table.builder, table.Scan(), RandomSplits(file, 4, 1), settings);
  EXPECT_TRUE(result.status.IsMemLimitExceeded()) << result.status.GetErrorMsg();
}

// Records the thread use the node reports; vcores can be over-subscribed.
class FakeQueryResourceMgr : public QueryResourceMgr {
 public:
  FakeQueryResourceMgr() : QueryResourceMgr(TUniqueId(), TNetworkAddress(), TUniqueId()) {}
  // Keeps one callback at a time, so the id returned is a constant and removal need not look at
  // it.
  int32_t AddVcoreAvailableCb(const VcoreAvailableCb& cb) override {
    std::lock_guard<std::mutex> l(lock);
    callback = cb;
    return 1;
  }
  void RemoveVcoreAvailableCb(int32_t) override {
    std::lock_guard<std::mutex> l(lock);
    callback = nullptr;
  }
  bool IsVcoreOverSubscribed() override { return over_subscribed.load(); }
  // Called from several threads at once, so it works on atomics alone and takes no lock.
  void NotifyThreadUsageChange(int delta) override {
    // fetch_add returns the count before the change, so the delta is added again to get the count
    // this call produced.
    const int now = in_use.fetch_add(delta) + delta;
    int seen = max_in_use.load();
    // Raises the maximum unless another thread has already gone higher. If one call brings 2 and
    // another 3 and the 3 is stored first, the failed exchange loads 3 into seen and the loop of
    // the 2 ends.
    while (now > seen && !max_in_use.compare_exchange_weak(seen, now)) {
    }
    // Threads must be reported one by one; any larger step is counted here and fails the test at
    // the end.
    if (delta != 1 && delta != -1) ++bad_deltas;
  }
  // Copies the callback under the lock and calls it without: a callback that came back to add or
  // remove one would otherwise deadlock on the mutex. After removal there is nothing to call.
  void Fire() {
    VcoreAvailableCb cb;
    {
      std::lock_guard<std::mutex> l(lock);
      cb = callback;
    }
    if (cb) cb();
  }
  // Guards only the callback; the numbers below are atomics.
  std::mutex lock;
  VcoreAvailableCb callback;
  std::atomic<bool> over_subscribed{false};
  std::atomic<int> in_use{0};
  std::atomic<int> max_in_use{0};
  std::atomic<int> bad_deltas{0};
};

// Over-subscribed vcores start no scanner thread; once they free up, the
// vcore callback starts one, and each start and stop is reported as +1/-1.
TEST(HdfsTextScannerTest, OverSubscribedVcoresStartNoThread) {
  TestTable rows = GeneratedRows(500, false, 9);
  TextDialect d;
  TextTable table({TYPE_INT, TYPE_STRING, TYPE_STRING}, d);
  HdfsTestFile file = table.Write("data", TableText(rows, d, true, {"\n"}, 2));
  PlanRunner runner;
  runner.SetScanRanges(0, RandomSplits(file, 3, 1));
  ASSERT_TRUE(runner.Build(PlanBuilder::Flatten(table.Scan()), table.builder.descriptor_table()).ok());
  ASSERT_TRUE(runner.Prepare().ok());
  FakeQueryResourceMgr rm;
  // Set before the manager is handed to the state and before Open, so no scanner thread can start
  // in between.
  rm.over_subscribed = true;
  runner.state()->SetQueryResourceMgr(&rm);
  ASSERT_TRUE(runner.Open().ok());
  std::vector<std::string> got;
  Status status;
  // GetAll waits for rows that cannot come yet, so it runs on its own thread. That thread writes
  // got and status, which may be read only after the join.
  std::thread consumer([&] { status = runner.GetAll(&got); });
  // Gives a thread that should not have been started time to appear in the counter.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  HdfsScanNode* node = static_cast<HdfsScanNode*>(runner.root());
  EXPECT_EQ(0, node->runtime_profile()->GetCounter("NumScannerThreadsStarted")->value());
  EXPECT_EQ(0, rm.in_use.load());
  // Must be cleared before the callback fires, since the node asks again when it is called and
  // would still start nothing.
  rm.over_subscribed = false;
  rm.Fire();
  consumer.join();
  ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
  EXPECT_EQ(500u, got.size());
  // Shows that the start of a thread was reported at all, without which the final count of 0 would
  // prove nothing.
  EXPECT_GE(rm.max_in_use.load(), 1);
  // The last scanner thread hands over its last batch before it stops and
  // reports -1, so the consumer can see the end first: only once Close has
  // joined the threads must every start be matched by a stop.
  runner.Close();
  EXPECT_EQ(0, rm.in_use.load());
  EXPECT_EQ(0, rm.bad_deltas.load());
  // The manager is declared after the runner and so destroyed before it; the state must not keep a
  // pointer to it.
  runner.state()->SetQueryResourceMgr(nullptr);
}

// Many files and scans at once under random thread limits, splits, row
// limits and cancellations (run under TSan as well): every complete scan
// returns each row once, and Close's leak checks hold.
TEST(HdfsTextScannerTest, StressFilesThreadsLimitsAndCancels) {
  TextDialect d;
  TextTable table({TYPE_INT, TYPE_STRING}, d);
  std::vector<HdfsTestFile> files;
  std::vector<std::string> expected;
  // Runs on across the files, so the 50 files of 60 lines hold 3000 distinct rows.
  int id = 0;
  for (int f = 0; f < 50; ++f) {
    std::string text;
    for (int r = 0; r < 60; ++r, ++id) {
      text += std::to_string(id) + ",v" + std::to_string(id % 7) + "\n";
      expected.push_back(std::to_string(id) + "|v" + std::to_string(id % 7));
    }
    files.push_back(table.Write("f" + std::to_string(f), text));
  }
  // Sorted as text, the order std::includes needs to compare with the sorted rows of a scan.
  std::sort(expected.begin(), expected.end());
  // One generator serves all rounds, so a failing round can be repeated only by running those
  // before it as well.
  std::mt19937_64 rng(12);
  for (int round = 0; round < 30; ++round) {
    std::vector<TScanRangeParams> ranges;
    for (const HdfsTestFile& file : files) {
      // Cuts each file at 0 to 3 offsets, so a round has up to 200 ranges for at most 15 scanner
      // threads.
      for (const TScanRangeParams& r : RandomSplits(file, static_cast<int>(rng() % 4), rng())) {
        ranges.push_back(r);
      }
    }
    ScanSettings settings;
    settings.io.num_disks = 2;
    settings.io.threads_per_disk = 3;
    settings.io.min_buffer_size = 16;
    settings.io.max_buffer_size = rng() % 2 ? 64 : 4096;
    settings.num_scanner_threads = 1 + static_cast<int>(rng() % 15);
    // Gives batches of 8, 16, 32, 64 or 128 rows.
    settings.batch_size = 8 << (rng() % 5);
    // Small row-batch queues too: the scanner threads then block on a full
    // queue and are woken again many times a round.
    FLAGS_max_row_batches = static_cast<int>(rng() % 13);
    // 1 cancels the scan, 2 sets a row limit, and 0 and 3 let it run to its end, which is thus
    // about half of the rounds.
    const int kind = static_cast<int>(rng() % 4);
    const int cancel_at = 1 + static_cast<int>(rng() % 20);
    if (kind == 1) {
      settings.after_batch = [cancel_at](RuntimeState* state, int n) {
        if (n == cancel_at) state->set_is_cancelled(true);
      };
    }
    PlanNodeSpec scan = table.Scan();
    // 0 to 3999, so about a quarter of the limits lie at or above the 3000 rows. -1 means no
    // limit.
    const int64_t limit = kind == 2 ? static_cast<int64_t>(rng() % 4000) : -1;
    if (limit >= 0) scan.Limit(limit);
    ScanResult result = RunHdfsScan(table.builder, scan, ranges, settings);
    // Put back here since the checks below may leave the loop body early, through continue or a
    // failed ASSERT.
    FLAGS_max_row_batches = 0;
    SCOPED_TRACE("round " + std::to_string(round));
    if (kind == 1) {
      // The scan may end before the batch at which it would be cancelled, so both outcomes are
      // allowed and the rows are not compared.
      EXPECT_TRUE(result.status.ok() || result.status.IsCancelled()) << result.status.GetErrorMsg();
      continue;
    }
    ASSERT_TRUE(result.status.ok()) << result.status.GetErrorMsg();
    std::vector<std::string> got = Sorted(result.rows);
    if (limit >= 0) {
      EXPECT_EQ(static_cast<size_t>(std::min<int64_t>(limit, 3000)), got.size());
      // Which rows a limit keeps is open. The right number of rows, none twice and each one a row
      // of the files, is all that can be asked.
      EXPECT_TRUE(std::adjacent_find(got.begin(), got.end()) == got.end());
      EXPECT_TRUE(std::includes(expected.begin(), expected.end(), got.begin(), got.end()));
    } else {
      EXPECT_EQ(expected, got);
    }
  }
}

// --- Code generation ---

std::string ExecOption(const std::string& profile) {
  // Cuts the entry out of the profile up to the next comma or line end, giving for example
  // "Codegen enabled: 4 out of 4". A profile without the entry gives "", which equals none of the
  // expected texts.
  size_t pos = profile.find("Codegen enabled: ");
  if (pos == std::string::npos) return "";
  return profile.substr(pos, profile.find_first_of(",\n", pos) - pos);
}

// Random rows and conjuncts give the same rows with code generation on and
// off; without conjuncts the error logs are equal too.
TEST(HdfsTextScannerTest, CompiledWritersMatchInterpreted) {
  std::mt19937_64 rng(21);
  const std::vector<ColumnType> types = {TYPE_INT,      TYPE_BIGINT, TYPE_DOUBLE, TYPE_STRING,
                                         TYPE_BOOLEAN, TYPE_SMALLINT, TYPE_TINYINT, TYPE_FLOAT};
  auto random_field = [&](const ColumnType& type) -> std::string {
    // A third of the fields are special: NULL, empty, malformed for a number, or 20 digits, which
    // no integer type here can hold. In the STRING column the last two are ordinary values.
    switch (rng() % 12) {
      case 0: return "\\N";
      case 1: return "";
      case 2: return "x1";
      case 3: return "99999999999999999999";
      default: break;
    }
    switch (type.type) {
      case TYPE_BOOLEAN: return rng() % 2 ? "true" : "false";
      case TYPE_DOUBLE:
      // Values end in .25, which float and double hold exactly, so rounding cannot make the two
      // modes differ.
      case TYPE_FLOAT: return std::to_string(static_cast<int>(rng() % 2000) - 1000) + ".25";
      case TYPE_STRING: return std::string(1 + rng() % 5, static_cast<char>('a' + rng() % 3));
      // -100 to 99 fits even a TINYINT, so overflow comes only from the 20-digit text.
      default: return std::to_string(static_cast<int>(rng() % 200) - 100);
    }
  };
  for (int round = 0; round < 6; ++round) {
    TextDialect d;
    TextTable table(types, d);
    std::string text;
    for (int r = 0; r < 2000; ++r) {
      for (size_t c = 0; c < types.size(); ++c) {
        if (c > 0) text += ',';
        text += random_field(types[c]);
      }
      text += '\n';
    }
    HdfsTestFile file = table.Write("data", text);
    PlanNodeSpec scan = table.Scan();
    // Round 0 has no conjunct, so that the error logs can be compared; the other rounds have one
    // to three.
    const int num_conjuncts = round == 0 ? 0 : 1 + static_cast<int>(rng() % 3);
    for (int i = 0; i < num_conjuncts; ++i) {
      // A third of the conjuncts read the STRING in column 3, the others the INT or BIGINT in
      // columns 0 and 1.
      const int col = static_cast<int>(rng() % 3) == 0 ? 3 : static_cast<int>(rng() % 2);
      if (col == 3) {
        scan.Conjunct(ExprBuilder::Call("ne", {table.builder.SlotRef(table.tuple_id, 3),
                                               ExprBuilder::StringLiteral("aa")}));
      } else {
        scan.Conjunct(ExprBuilder::Call(
            rng() % 2 ? "gt" : "lt",
            {table.builder.SlotRef(table.tuple_id, col),
             ExprBuilder::IntLiteral(types[col], static_cast<int>(rng() % 100) - 50)}));
      }
    }
    std::vector<TScanRangeParams> ranges = RandomSplits(file, 3, round);
    ScanSettings settings;
    // More than the 2000 * 8 = 16000 fields a file holds, so neither log is cut short by the error
    // limit.
    settings.max_errors = 100000;
    settings.disable_codegen = true;
    ScanResult interpreted = RunHdfsScan(table.builder, scan, ranges, settings);
    settings.disable_codegen = false;
    ScanResult compiled = RunHdfsScan(table.builder, scan, ranges, settings);
    ASSERT_TRUE(interpreted.status.ok()) << interpreted.status.GetErrorMsg();
    ASSERT_TRUE(compiled.status.ok()) << compiled.status.GetErrorMsg();
    EXPECT_EQ(Sorted(interpreted.rows), Sorted(compiled.rows)) << "round " << round;
    // The second number counts the ranges: three cuts make four. The check makes sure that the two
    // scans really ran in different modes.
    EXPECT_EQ("Codegen enabled: 4 out of 4", ExecOption(compiled.profile)) << compiled.profile;
    EXPECT_EQ("Codegen enabled: 0 out of 4", ExecOption(interpreted.profile));
    // With conjuncts the logs may differ, since the compiled writer leaves the rest of a rejected
    // row unconverted and reports nothing for it.
    if (num_conjuncts == 0) {
      std::vector<std::string> a, b;
      std::stringstream sa(interpreted.error_log), sb(compiled.error_log);
      // The logs are split into lines and sorted because the order of the entries depends on the
      // scanner threads.
      for (std::string line; std::getline(sa, line);) a.push_back(line);
      for (std::string line; std::getline(sb, line);) b.push_back(line);
      EXPECT_EQ(Sorted(a), Sorted(b));
      // Guards against two logs that are equal only because both are empty.
      EXPECT_GT(a.size(), 100u);
    }
  }
}

// Conjunct 1 reads column 3 and conjunct 2 column 1: a row that conjunct 1
// rejects is not converted further and reports no parse error, even with
// column 3 (or column 2) malformed; the interpreted path reports them.
TEST(HdfsTextScannerTest, CompiledWriterConvertsLazily) {
  TextDialect d;
  TextTable table({TYPE_INT, TYPE_INT, TYPE_INT, TYPE_INT}, d);
  // Rejected by conjunct 1 (c3 > 0): c3 malformed, and c2 malformed.
  HdfsTestFile file = table.Write("data", "1,1,1,bad\n1,1,zz,-1\n2,5,7,9\n");
  PlanNodeSpec scan = table.Scan();
  // Tested first. In the first row column 3 is "bad" and does not convert, so the comparison is
  // not true; in the second it is -1, which rejects the row before "zz" in column 2 is reached.
  // Only the third row, with 9, passes.
  scan.Conjunct(ExprBuilder::Call("gt", {table.builder.SlotRef(table.tuple_id, 3),
                                         ExprBuilder::IntLiteral(TYPE_INT, 0)}));
  scan.Conjunct(ExprBuilder::Call("gt", {table.builder.SlotRef(table.tuple_id, 1),
                                         ExprBuilder::IntLiteral(TYPE_INT, 0)}));
  SplitOptions known_disk;
  // Names a disk for the file, which keeps the unknown disk id message out of the log, so that it
  // can be compared with "".
  known_disk.volume_ids = {0};
  ScanSettings settings;
  settings.disable_codegen = false;
  ScanResult compiled = RunHdfsScan(table.builder, scan, OneSplit(file, known_disk), settings);
  ASSERT_TRUE(compiled.status.ok()) << compiled.status.GetErrorMsg();
  EXPECT_EQ((std::vector<std::string>{"2|5|7|9"}), compiled.rows);
  EXPECT_EQ("", compiled.error_log);
  EXPECT_EQ("Codegen enabled: 1 out of 1", ExecOption(compiled.profile));
  settings.disable_codegen = true;
  ScanResult interpreted = RunHdfsScan(table.builder, scan, OneSplit(file, known_disk), settings);
  // The modes differ in the errors they report, never in the rows they return.
  EXPECT_EQ(compiled.rows, interpreted.rows);
  EXPECT_NE(std::string::npos, interpreted.error_log.find("Data is: bad")) << interpreted.error_log;
  EXPECT_NE(std::string::npos, interpreted.error_log.find("Data is: zz"));
  // With abort_on_error the interpreted scan fails where the compiled one
  // does not.
  settings.abort_on_error = true;
  EXPECT_FALSE(RunHdfsScan(table.builder, scan, OneSplit(file, known_disk), settings).status.ok());
  settings.disable_codegen = false;
  EXPECT_TRUE(RunHdfsScan(table.builder, scan, OneSplit(file, known_disk), settings).status.ok());
}

// Scans the compiled writer refuses run interpreted and count as disabled.
TEST(HdfsTextScannerTest, CodegenRefusals) {
  struct Case {
    std::string name;
    std::vector<ColumnType> types;
    char escape;
    bool compact;
    std::string row;
    // The file is cut once, so every text counts two ranges, both compiled or both interpreted.
    std::string expected;
  } cases[] = {
      {"TIMESTAMP slot", {TYPE_INT, TYPE_TIMESTAMP}, '\0', false, "1,2020-01-02 03:04:05",
       "Codegen enabled: 0 out of 2"},
      {"DECIMAL slot", {TYPE_INT, ColumnType::CreateDecimalType(9, 2)}, '\0', false, "1,2.50",
       "Codegen enabled: 0 out of 2"},
      {"compaction", {TYPE_INT, TYPE_STRING}, '\0', true, "1,ab", "Codegen enabled: 0 out of 2"},
      {"escape with strings", {TYPE_INT, TYPE_STRING}, '\\', false, "1,a\\,b",
       "Codegen enabled: 0 out of 2"},
      {"escape without strings", {TYPE_INT, TYPE_INT}, '\\', false, "1,2",
       "Codegen enabled: 2 out of 2"},
      {"strings without escapes", {TYPE_INT, TYPE_STRING}, '\0', false, "1,ab",
       "Codegen enabled: 2 out of 2"},
  };
  for (const Case& c : cases) {
    TextDialect d;
    // An escape character alone is no reason to refuse: it matters only together with a STRING
    // slot, as the two escape cases show.
    d.escape_char = c.escape;
    TextTable table(c.types, d);
    // Three equal lines, so that both ranges can be checked by the number of rows alone.
    const std::string text = c.row + "\n" + c.row + "\n" + c.row + "\n";
    HdfsTestFile file = table.Write("data", text);
    PlanNodeSpec scan = PlanBuilder::HdfsScan(0, table.tuple_id, c.compact);
    ScanSettings settings;
    settings.disable_codegen = false;
    // Offset 4 lies at most one byte past the first line in each case, for "1,2" on the start of
    // the second. Both ranges therefore exist whatever the row's length.
    ScanResult compiled = RunHdfsScan(table.builder, scan, SplitAt(file, {4}), settings);
    ASSERT_TRUE(compiled.status.ok()) << c.name << ": " << compiled.status.GetErrorMsg();
    EXPECT_EQ(c.expected, ExecOption(compiled.profile)) << c.name;
    settings.disable_codegen = true;
    ScanResult interpreted = RunHdfsScan(table.builder, scan, SplitAt(file, {4}), settings);
    EXPECT_EQ(Sorted(interpreted.rows), Sorted(compiled.rows)) << c.name;
    EXPECT_EQ(3u, compiled.rows.size()) << c.name;
  }
  // Partition keys come from the template tuple in both modes.
  TextDialect d;
  TextTable table({TYPE_INT, TYPE_INT, TYPE_STRING}, d, 1,
                  {PlanBuilder::PartitionKeyLiteral(TYPE_INT, "7")});
  // The middle line has two empty fields: the INT becomes NULL and the STRING stays empty, so with
  // the key the row reads "7|\N|".
  HdfsTestFile file = table.Write("data", "1,a\n,\n3,c\n");
  ScanSettings settings;
  settings.disable_codegen = false;
  ScanResult compiled = RunHdfsScan(table.builder, table.Scan(), OneSplit(file), settings);
  ASSERT_TRUE(compiled.status.ok());
  EXPECT_EQ((std::vector<std::string>{"7|1|a", "7|3|c", "7|\\N|"}), Sorted(compiled.rows));
  EXPECT_EQ("Codegen enabled: 1 out of 1", ExecOption(compiled.profile));
}

// The module's parsers agree with StringParser.
TEST(HdfsTextScannerTest, IrParsersAgreeWithStringParser) {
  // LLVM has to be initialised before the module is loaded and compiled.
  LlvmCodeGen::InitializeLlvm();
  ObjectPool pool;
  std::unique_ptr<LlvmCodeGen> codegen;
  Status status = LlvmCodeGen::LoadOrvexIR(&pool, &codegen);
  ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
  // These types must match the compiled functions exactly. The casts below are not checked by the
  // compiler, and a wrong signature would pass arguments or results in the wrong registers.
  typedef int32_t (*Int32Fn)(const char*, int, StringParser::ParseResult*);
  typedef int64_t (*Int64Fn)(const char*, int, StringParser::ParseResult*);
  typedef int8_t (*Int8Fn)(const char*, int, StringParser::ParseResult*);
  typedef double (*DoubleFn)(const char*, int, StringParser::ParseResult*);
  typedef float (*FloatFn)(const char*, int, StringParser::ParseResult*);
  typedef bool (*BoolFn)(const char*, int, StringParser::ParseResult*);
  typedef bool (*NullFn)(const char*, int);
  Int32Fn to_int32 = reinterpret_cast<Int32Fn>(
      codegen->JitFunction(codegen->GetFunction(IRFunction::IR_STRING_TO_INT32)));
  Int64Fn to_int64 = reinterpret_cast<Int64Fn>(
      codegen->JitFunction(codegen->GetFunction(IRFunction::IR_STRING_TO_INT64)));
  Int8Fn to_int8 = reinterpret_cast<Int8Fn>(
      codegen->JitFunction(codegen->GetFunction(IRFunction::IR_STRING_TO_INT8)));
  DoubleFn to_double = reinterpret_cast<DoubleFn>(
      codegen->JitFunction(codegen->GetFunction(IRFunction::IR_STRING_TO_DOUBLE)));
  FloatFn to_float = reinterpret_cast<FloatFn>(
      codegen->JitFunction(codegen->GetFunction(IRFunction::IR_STRING_TO_FLOAT)));
  BoolFn to_bool = reinterpret_cast<BoolFn>(
      codegen->JitFunction(codegen->GetFunction(IRFunction::IR_STRING_TO_BOOL)));
  NullFn is_null = reinterpret_cast<NullFn>(
      codegen->JitFunction(codegen->GetFunction(IRFunction::IR_IS_NULL_STRING)));
  // Checked once for all, because calling a null pointer would crash the test without naming the
  // function.
  ASSERT_TRUE(to_int32 && to_int64 && to_int8 && to_double && to_float && to_bool && is_null);
  std::mt19937_64 rng(8);
  // Holds the characters of numbers, exponents, "inf", "nan", "true" and \N, plus the space, so
  // random strings often come close to valid input.
  const std::string alphabet = "0123456789+-.eEinfatruNaIy \\";
  for (int i = 0; i < 100000; ++i) {
    // Lengths are 0 to 23, so the empty string is tried as well as digit runs too long for any of
    // the integer types.
    std::string s(rng() % 24, ' ');
    for (char& ch : s) ch = alphabet[rng() % alphabet.size()];
    const int len = static_cast<int>(s.size());
    StringParser::ParseResult a, b;
    // Value and parse result are compared separately, as a failed or overflowing parse must return
    // the same value in both versions too.
    ASSERT_EQ(StringParser::StringToInt<int32_t>(s.data(), len, &a), to_int32(s.data(), len, &b)) << s;
    ASSERT_EQ(a, b) << s;
    ASSERT_EQ(StringParser::StringToInt<int64_t>(s.data(), len, &a), to_int64(s.data(), len, &b)) << s;
    ASSERT_EQ(a, b) << s;
    ASSERT_EQ(StringParser::StringToInt<int8_t>(s.data(), len, &a), to_int8(s.data(), len, &b)) << s;
    ASSERT_EQ(a, b) << s;
    const double d1 = StringParser::StringToFloat<double>(s.data(), len, &a);
    const double d2 = to_double(s.data(), len, &b);
    // NaN is not equal to itself, so two NaN results have to be accepted explicitly.
    ASSERT_TRUE(d1 == d2 || (std::isnan(d1) && std::isnan(d2))) << s;
    ASSERT_EQ(a, b) << s;
    const float f1 = StringParser::StringToFloat<float>(s.data(), len, &a);
    const float f2 = to_float(s.data(), len, &b);
    ASSERT_TRUE(f1 == f2 || (std::isnan(f1) && std::isnan(f2))) << s;
    ASSERT_EQ(a, b) << s;
    ASSERT_EQ(StringParser::StringToBool(s.data(), len, &a), to_bool(s.data(), len, &b)) << s;
    ASSERT_EQ(a, b) << s;
    // With 28 characters in the alphabet only about five of the 100000 strings are exactly \N; the
    // rest check that nothing else is taken for NULL.
    ASSERT_EQ(s == "\\N", is_null(s.data(), len)) << s;
  }
}

// --- Against DuckDB and PostgreSQL ---

std::string ReadLocal(const std::string& path) {
  // Opened as binary so that line ends reach the test unchanged on every platform.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream ss(text);
  // getline drops the line feed, so text with and without a final one gives the same lines, and
  // empty text gives none.
  for (std::string line; std::getline(ss, line);) lines.push_back(line);
  return lines;
}

class DuckDbTextTest : public testing::Test {
 protected:
  void SetUp() override {
    // A missing module fails the test and does not skip it, so the comparison cannot silently drop
    // out.
    const std::string modules = DuckDbPeer::FindModules("");
    ASSERT_FALSE(modules.empty()) << "@duckdb/node-api is missing: run scripts/setup";
    ASSERT_EQ("", duck_.Start(modules));
  }
  // The rows of 'sql' as '|'-separated lines.
  std::vector<std::string> Query(const std::string& select_lines) {
    // The result goes through a numbered file, a new one per query, because Run is used here only
    // for its error text. The query must select a single text column: with quoting switched off,
    // each line of the file is then the value as it stands.
    const std::string out = dir_.path() + "/out" + std::to_string(next_++) + ".csv";
    EXPECT_EQ("", duck_.Run("COPY (" + select_lines + ") TO '" + out +
                            "' (FORMAT csv, HEADER false, QUOTE '')"));
    return Lines(ReadLocal(out));
  }
  DuckDbPeer duck_;
  ScopedTempDir dir_;
  int next_ = 0;
};

// Rows written as a plain CSV by DuckDB read back as DuckDB reads them: the
// whole multiset on a small file, count and sum on a file of many I/O
// buffers per split.
TEST_F(DuckDbTextTest, PlainCsvReadsAsDuckDbReadsIt) {
  const std::string gen =
      "SELECT i AS id, (i * 7919) % 100003 - 50000 AS v, 'k' || (i % 17) || 'x' AS s, "
      "(i % 1000) / 8.0 AS d FROM range(0, $N) t(i)";
  // The small file is compared row by row; for the large one only the count and the sum are, which
  // a lost or doubled row would change.
  for (int64_t n : {int64_t{20000}, int64_t{2400000}}) {
    const std::string csv = dir_.path() + "/data" + std::to_string(n) + ".csv";
    std::string sql = gen;
    // Replaces the two characters "$N" by the number of rows.
    sql.replace(sql.find("$N"), 2, std::to_string(n));
    ASSERT_EQ("", duck_.Run("COPY (" + sql + ") TO '" + csv + "' (FORMAT csv, HEADER false)"));
    const std::string read = "read_csv('" + csv +
                             "', header = false, auto_detect = false, columns = {'id': 'INTEGER', "
                             "'v': 'BIGINT', 's': 'VARCHAR', 'd': 'DOUBLE'})";
    TextDialect dialect;
    TextTable table({TYPE_INT, TYPE_BIGINT, TYPE_STRING, TYPE_DOUBLE}, dialect);
    HdfsTestFile file = table.Write("data", ReadLocal(csv));
    std::vector<TScanRangeParams> ranges = RandomSplits(file, 3, n);
    if (n == 20000) {
      // The double is printed with 17 significant digits to match the text of the scan's rows. The
      // values are multiples of 1/8, which are exact in binary.
      std::vector<std::string> expected =
          Query("SELECT concat_ws('|', id, v, s, printf('%.17g', d)) FROM " + read);
      for (bool codegen : {false, true}) {
        ScanSettings settings;
        settings.disable_codegen = !codegen;
        ScanResult result = RunHdfsScan(table.builder, table.Scan(), ranges, settings);
        ASSERT_TRUE(result.status.ok()) << result.status.GetErrorMsg();
        EXPECT_EQ(Sorted(expected), Sorted(result.rows)) << "codegen " << codegen;
      }
      continue;
    }
    // count(*) and sum(v) through an aggregation over the scan.
    std::vector<std::string> expected = Query("SELECT concat_ws('|', count(*), sum(v)) FROM " + read);
    const int out = table.builder.AddTuple({TYPE_BIGINT, TYPE_BIGINT});
    // No grouping expressions, so the result is the single row of totals. SlotRef 1 is column v.
    PlanNodeSpec plan = agg_builder::AggNode(
        1, out, {},
        {agg_builder::AggExpr(agg_builder::CountStar(), {}),
         agg_builder::AggExpr(agg_builder::SumBigint(), {table.builder.SlotRef(table.tuple_id, 1)})},
        false, true, table.Scan());
    for (bool codegen : {false, true}) {
      PlanRunner runner;
      // The plan holds an aggregation as well, so it runs through a PlanRunner and the mode is set
      // in the query options.
      runner.query_options()->__set_disable_codegen(!codegen);
      runner.SetScanRanges(0, ranges);
      std::vector<std::string> rows;
      Status status = runner.Run(PlanBuilder::Flatten(plan), table.builder.descriptor_table(), &rows);
      ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
      // There is one row only, so no sorting is needed.
      EXPECT_EQ(expected, rows) << "codegen " << codegen;
    }
  }
}

// A CSV written by DuckDB, stored as a text table of two partitions and cut
// into several splits per file, scanned under a grouped aggregation with a
// conjunct: the rows equal PostgreSQL's answer over the same rows and
// DuckDB's over the files.
TEST_F(DuckDbTextTest, PartitionedTableUnderAnAggregation) {
  PlanBuilder builder;
  // The partition key p comes first, followed by the four columns that the files hold.
  const int t = builder.AddTuple({TYPE_INT, TYPE_INT, TYPE_INT, TYPE_BIGINT, TYPE_STRING});
  HdfsTableSpec spec;
  spec.num_partition_keys = 1;
  // Gives each run within the process a directory of its own, so a repeated run does not meet the
  // files of the one before.
  static int next = 0;
  const std::string base = "/warehouse/agg" + std::to_string(next++);
  std::vector<TScanRangeParams> ranges;
  TestTable input("input", {{"p", TYPE_INT}, {"id", TYPE_INT}, {"g", TYPE_INT}, {"v", TYPE_BIGINT},
                            {"s", TYPE_STRING}});
  std::vector<std::string> files;
  for (int p = 1; p <= 2; ++p) {
    HdfsPartitionSpec partition;
    partition.id = p;
    partition.location = base + "/p=" + std::to_string(p);
    partition.key_values = {PlanBuilder::PartitionKeyLiteral(TYPE_INT, std::to_string(p))};
    spec.partitions.push_back(partition);
    const std::string csv = dir_.path() + "/part" + std::to_string(p) + ".csv";
    files.push_back(csv);
    // Partition 1 gets the ids 0 to 29999 and partition 2 the ids 30000 to 59999. g takes the
    // values 0 to 10 in both, and v runs from -500 to 508, so the conjunct drops about half of the
    // rows.
    ASSERT_EQ("", duck_.Run("COPY (SELECT i AS id, (i * 31) % 11 AS g, (i * 7919) % 1009 - 500 AS v, "
                            "'s' || ((i * 13) % 101) AS s FROM range(" +
                            std::to_string((p - 1) * 30000) + ", " + std::to_string(p * 30000) +
                            ") t(i)) TO '" + csv + "' (FORMAT csv, HEADER false)"));
    const std::string text = ReadLocal(csv);
    HdfsTestFile file = HdfsTestRoot::Get()->WriteFile(p, partition.location, "f.csv", text);
    for (const TScanRangeParams& r : RandomSplits(file, 4, p)) ranges.push_back(r);
    for (const std::string& line : Lines(text)) {
      std::vector<std::string> f;
      std::stringstream ls(line);
      // Splitting at commas is enough, since none of the generated values holds a comma or a
      // quote.
      for (std::string v; std::getline(ls, v, ',');) f.push_back(v);
      ASSERT_EQ(4u, f.size()) << line;
      // The files do not contain p, so it is put in front here to give PostgreSQL the same five
      // columns as the scan.
      input.AddRow({std::to_string(p), f[0], f[1], f[2], f[3]});
    }
  }
  // Done after the loop, when the description holds both partitions.
  builder.SetHdfsTable(t, spec);
  const int out = builder.AddTuple({TYPE_INT, TYPE_INT, TYPE_BIGINT, TYPE_BIGINT, TYPE_STRING});
  PlanNodeSpec scan = PlanBuilder::HdfsScan(0, t);
  scan.Conjunct(ExprBuilder::Call("gt", {builder.SlotRef(t, 3), ExprBuilder::IntLiteral(TYPE_BIGINT, 0)}));
  PlanNodeSpec plan = agg_builder::AggNode(
      1, out, {builder.SlotRef(t, 0), builder.SlotRef(t, 2)},
      {agg_builder::AggExpr(agg_builder::CountStar(), {}),
       agg_builder::AggExpr(agg_builder::SumBigint(), {builder.SlotRef(t, 3)}),
       agg_builder::AggExpr(agg_builder::MinString(), {builder.SlotRef(t, 4)})},
      false, true, scan);
  PostgresComparison postgres;
  ASSERT_EQ("", postgres.Start()) << "Could not start a PostgreSQL server to check against";
  ASSERT_EQ("", postgres.Load(input));
  // DuckDB reads the files themselves, with p added as a constant per file, while PostgreSQL works
  // on the rows loaded from the test.
  std::vector<std::string> duck = Query(
      "SELECT concat_ws('|', p, g, count(*), sum(v), min(s)) FROM (SELECT 1 AS p, * FROM "
      "read_csv('" + files[0] + "', header = false, names = ['id', 'g', 'v', 's']) UNION ALL "
      "SELECT 2 AS p, * FROM read_csv('" + files[1] + "', header = false, names = ['id', 'g', "
      "'v', 's'])) WHERE v > 0 GROUP BY p, g");
  for (bool codegen : {false, true}) {
    PlanRunner runner;
    runner.query_options()->__set_disable_codegen(!codegen);
    runner.SetScanRanges(0, ranges);
    std::vector<std::string> rows;
    Status status = runner.Run(PlanBuilder::Flatten(plan), builder.descriptor_table(), &rows);
    ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
    // Two partitions with 11 values of g each make 22 groups.
    EXPECT_EQ(22u, rows.size());
    // The collation "C" compares strings by their bytes; a server's own locale could pick another
    // smallest string.
    EXPECT_EQ("", postgres.Compare("SELECT p, g, count(*), sum(v), min(s COLLATE \"C\") FROM input "
                                   "WHERE v > 0 GROUP BY p, g",
                                   {TYPE_INT, TYPE_INT, TYPE_BIGINT, TYPE_BIGINT, TYPE_STRING}, rows))
        << "codegen " << codegen;
    EXPECT_EQ(Sorted(duck), Sorted(rows)) << "codegen " << codegen;
  }
}

// No range means no scanner thread will ever bring a batch, so the scan has to report its end at
// once and not wait for one.
TEST(HdfsTextScannerTest, ZeroRangesEndAtOnce) {
  TextDialect d;
  TextTable table({TYPE_STRING}, d);
  ScanResult result = RunHdfsScan(table.builder, table.Scan(), {});
  EXPECT_TRUE(result.status.ok());
  EXPECT_TRUE(result.rows.empty());
}

}  // namespace
}  // namespace orvex
