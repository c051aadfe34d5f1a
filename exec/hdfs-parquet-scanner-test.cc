// Copyright (c) the Orvex developers.
//
// Parquet tables scanned end to end through the scan node's scanner
// threads, over files DuckDB (the npm peer of benchmarks/node) writes:
// every column type, NULLs, several row groups, uncompressed, Snappy and
// gzip chunks, dictionary and plain pages must give exactly the rows DuckDB
// reads from the same files, under any split layout and I/O buffer size.
// Damaged files are made from valid ones by a small rewriter that parses
// the footer and every page with the project's structures, mutates them and
// writes the file again; each damage must give its refusal (or its logged
// problem), never a crash or wrong rows.

#include "exec/hdfs-parquet-scanner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gflags/gflags.h>
#include <snappy.h>

#include "benchmarks/duckdb-peer.h"
#include "exec/hdfs-scan-node.h"
#include "exec/scan-fuzz.h"
#include "exec/testutil/agg-builder.h"
#include "exec/testutil/hdfs-scan-ranges.h"
#include "exec/testutil/plan-builder.h"
#include "exec/testutil/plan-runner.h"
#include "exec/testutil/postgres-compare.h"
#include "exec/testutil/scan-query.h"
#include "exec/testutil/scan-checks.h"
#include "platform/hdfs/hdfs-fault.h"
#include "runtime/hdfs-fs-cache.h"
#include "runtime/raw-value.h"
#include "util/bit-stream-utils.h"
#include "util/bitmap.h"
#include "generated/parquet_types.h"
#include "rpc/thrift-util.h"
#include "runtime/descriptors.h"
#include "runtime/row-batch.h"
#include "runtime/runtime-state.h"
#include "util/cpu-info.h"
#include "util/rle-encoding.h"
#include "util/runtime-profile.h"
#include "util/scoped-temp-dir.h"

// Builds Parquet bytes with Write or WasmFile, optionally takes them apart with Parse, mutates
// them and puts them together again with Serialize or WithFooter, then scans them from a
// ParquetTable. The scan runs through RunHdfsScan, ScanBatches or RunScanQuery, and its rows are
// compared as text with what DuckDB prints for the same or equivalent bytes. Both sides must spell
// a value alike, so floating-point fields go through NormalRow, and rows are sorted wherever their
// order is not part of the check. The DuckDB process and the temporary directory are static
// members shared by a suite, while atomic counters give the files and table locations names of
// their own. Parse has to come before a mutation, and a test that changes a page body must also
// set the sizes in that page's header.
DECLARE_int32(max_row_batches);

namespace orvex {
namespace {

// Binary mode keeps the bytes as they are on disk. A path that cannot be opened gives an empty
// string and no error, so a caller sees a lost file only as missing bytes or missing rows.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Splits at newlines and drops them. A final newline adds no empty entry: "a\nb\n" gives {"a",
// "b"}, while an empty line between two others is kept as an empty string. Empty text gives an
// empty vector.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string line; std::getline(ss, line);) out.push_back(line);
  return out;
}

// ---------------------------------------------------------------------------
// A Parquet file taken apart into its footer and pages, and put together
// again (offsets and chunk sizes recomputed).

struct Page {
  // Serialize writes this header as it stands and does not derive the sizes from 'data'. A test
  // that changes the body must therefore set compressed_page_size and uncompressed_page_size
  // itself, and a test that wants a lying header sets only these.
  parquet::PageHeader header;
  // The page body as stored in the file, so still compressed when the chunk has a codec. In a data
  // page of an OPTIONAL column it starts with the definition levels and the values follow.
  std::string data;
};

// The footer and the page bodies are held side by side: chunks[g][c] belongs to
// meta.row_groups[g].columns[c]. Whoever inserts a row group must do it in both at the same index.
// Serialize stops at the shorter of the two, so a footer that has lost a chunk can still be
// written.
struct ParquetFile {
  // The decoded footer. Its offsets and compressed chunk sizes describe the file that was parsed,
  // and Serialize replaces them in its own copy.
  parquet::FileMetaData meta;
  // [row group][column] -> pages.
  std::vector<std::vector<std::vector<Page>>> chunks;
  // Bytes put in front of a chunk's first page (a gap the reader skips).
  std::string Serialize() const;
};

// Works backwards from the file's end: the last 8 bytes are a 4-byte footer length and the magic,
// and the footer lies right before them. With 1000 bytes and a length of 200 the footer starts at
// 1000 - 8 - 200 = 792. The input must be a whole file with a length that fits, since neither is
// tested here. On a decoding failure 'file' is left partly filled, 'error' holds the message and
// the result is false.
bool Parse(const std::string& bytes, ParquetFile* file, std::string* error) {
  uint32_t len;
  memcpy(&len, bytes.data() + bytes.size() - 8, 4);
  const uint8_t* start = reinterpret_cast<const uint8_t*>(bytes.data()) + bytes.size() - 8 - len;
  uint32_t read_len = len;
  Status status = DeserializeThriftMsg(start, &read_len, true, &file->meta);
  if (!status.ok()) {
    *error = status.GetErrorMsg();
    return false;
  }
  for (const parquet::RowGroup& group : file->meta.row_groups) {
    file->chunks.emplace_back();
    for (const parquet::ColumnChunk& chunk : group.columns) {
      const parquet::ColumnMetaData& m = chunk.meta_data;
      int64_t pos = m.data_page_offset;
      // A chunk begins with its dictionary page if it has one, so the smaller offset is where its
      // pages start. With data at 120 and a dictionary at 4 the walk begins at 4; starting at 120
      // would lose the dictionary page and run past the chunk's end.
      if (m.__isset.dictionary_page_offset) pos = std::min(pos, m.dictionary_page_offset);
      const int64_t end = pos + m.total_compressed_size;
      std::vector<Page> pages;
      // total_compressed_size covers the page headers as well as the bodies, so stepping over
      // header and body in turn lands on 'end' after the last page. No count of pages is needed
      // for this.
      while (pos < end) {
        Page page;
        // This length works both ways: it goes in as the bytes left in the chunk and comes back as
        // the bytes the header took. It has to be set again for each page, and 'pos' moves by the
        // returned value to reach the page body.
        uint32_t header_len = static_cast<uint32_t>(end - pos);
        status = DeserializeThriftMsg(reinterpret_cast<const uint8_t*>(bytes.data()) + pos,
                                      &header_len, true, &page.header);
        if (!status.ok()) {
          *error = status.GetErrorMsg();
          return false;
        }
        pos += header_len;
        page.data = bytes.substr(pos, page.header.compressed_page_size);
        pos += page.header.compressed_page_size;
        pages.push_back(page);
      }
      file->chunks.back().push_back(pages);
    }
  }
  return true;
}

// Lays the pages out one after the other and writes down where they landed. The changes go to a
// copy of the footer, so the object stays as it was and can be serialized again after another
// edit. Values, rows, encodings and page headers are written as the caller left them; offsets and
// compressed chunk sizes set by the caller are overwritten.
std::string ParquetFile::Serialize() const {
  // The leading magic takes 4 bytes, so the first page of the first chunk is at offset 4.
  std::string out = "PAR1";
  ThriftSerializer serializer(true);
  parquet::FileMetaData footer = meta;
  for (size_t g = 0; g < chunks.size() && g < footer.row_groups.size(); ++g) {
    for (size_t c = 0; c < chunks[g].size() && c < footer.row_groups[g].columns.size(); ++c) {
      parquet::ColumnMetaData& m = footer.row_groups[g].columns[c].meta_data;
      // Writers that state no dictionary offset point the data offset at
      // the chunk's first page.
      const bool dict_offset = m.__isset.dictionary_page_offset;
      // The chunk's size is measured from here, before its first page header. The sum therefore
      // includes the headers, which is what Parse expects when it walks the chunk.
      const int64_t start = static_cast<int64_t>(out.size());
      bool data_seen = false;
      bool dict_seen = false;
      for (const Page& page : chunks[g][c]) {
        const int64_t at = static_cast<int64_t>(out.size());
        // Only a dictionary page that comes first and ahead of the data sets the offset. A second
        // one, as a damage inserts it, is written to the file but leaves the offset at the first.
        if (dict_offset && page.header.type == parquet::PageType::DICTIONARY_PAGE &&
            !dict_seen && !data_seen) {
          dict_seen = true;
          m.__set_dictionary_page_offset(at);
        }
        // With a dictionary offset in the footer the data offset goes to the first data page;
        // without one it goes to the chunk's first page of whatever type. A dictionary page at 4
        // that takes 30 bytes with its header gives the offsets 4 and 34 in the first case, and a
        // data offset of 4 in the second.
        if (!data_seen && (!dict_offset || page.header.type == parquet::PageType::DATA_PAGE)) {
          data_seen = true;
          m.data_page_offset = at;
        }
        std::vector<uint8_t> header;
        Status status = serializer.Serialize(page.header, &header);
        CHECK(status.ok()) << status.GetErrorMsg();
        out.append(reinterpret_cast<const char*>(header.data()), header.size());
        out += page.data;
      }
      m.total_compressed_size = static_cast<int64_t>(out.size()) - start;
      // A chunk left without a data page still gets an offset inside the new file, namely its own
      // start.
      if (!data_seen) m.data_page_offset = start;
      // When a test has erased the dictionary page, the offset copied from the old footer would
      // point at unrelated bytes. Clearing the flag makes the footer state a chunk without a
      // dictionary.
      if (dict_offset && !dict_seen) m.__isset.dictionary_page_offset = false;
    }
  }
  std::vector<uint8_t> footer_bytes;
  Status status = serializer.Serialize(footer, &footer_bytes);
  CHECK(status.ok()) << status.GetErrorMsg();
  out.append(reinterpret_cast<const char*>(footer_bytes.data()), footer_bytes.size());
  // The length goes between the footer and the closing magic, in the machine's byte order, which
  // is also how Parse copies it out again. It counts the footer alone, not the 8 bytes that follow
  // it.
  const uint32_t len = static_cast<uint32_t>(footer_bytes.size());
  out.append(reinterpret_cast<const char*>(&len), 4);
  out += "PAR1";
  return out;
}

// The bytes of a file whose footer is replaced by 'meta' (pages unchanged).
std::string WithFooter(const std::string& bytes, const parquet::FileMetaData& meta) {
  uint32_t len;
  memcpy(&len, bytes.data() + bytes.size() - 8, 4);
  // Cuts off the old footer, its length and the magic. In a file of 1000 bytes with a 200-byte
  // footer, 792 bytes stay. The pages do not move, so offsets in 'meta' taken from the same file
  // remain valid and a wrong one set by a test reaches the scanner unchanged.
  std::string out = bytes.substr(0, bytes.size() - 8 - len);
  ThriftSerializer serializer(true);
  std::vector<uint8_t> footer;
  Status status = serializer.Serialize(meta, &footer);
  CHECK(status.ok()) << status.GetErrorMsg();
  out.append(reinterpret_cast<const char*>(footer.data()), footer.size());
  // The new footer may be shorter or longer than the old one, so its length is taken afresh. The
  // scanner finds the footer's start by subtracting it from the end of the file.
  const uint32_t new_len = static_cast<uint32_t>(footer.size());
  out.append(reinterpret_cast<const char*>(&new_len), 4);
  return out + "PAR1";
}

// ---------------------------------------------------------------------------
// DuckDB and the tables

struct Column {
  // Used as the column's alias when the file is written and as the column to select when DuckDB
  // reads it back, so both statements depend on the same spelling.
  std::string name;
  // The type the scanned table declares. For the rows to agree, the SQL expression has to be cast
  // to the DuckDB type whose Parquet form this type expects.
  ColumnType type;
  // DuckDB's expression over i (the row number).
  std::string sql;
};

// 'p' is the number of decimal digits and 's' how many of them follow the point: Dec(38, 4) holds
// 34 digits before the point and 4 after it.
ColumnType Dec(int p, int s) { return ColumnType::CreateDecimalType(p, s); }

// Every type both sides carry: dictionary columns (few distinct values)
// and plain ones, NULLs, empty and long strings, float specials.
std::vector<Column> AllColumns() {
  // Tests pick columns from this list by position: 3 is c_int, 4 c_int_dict, 9 c_str_dict, 10
  // c_str and 11 c_dec. A new column therefore belongs at the end. The expressions stay within
  // their types, so c_tiny runs from -100 to 99 and c_small from -30000 to 29999. In c_str, row 1
  // holds 'long' 30,000 times, a string of 120,000 bytes that is larger than several of the
  // buffers the tests use.
  return {
      {"c_bool", TYPE_BOOLEAN, "CASE WHEN i % 10 = 0 THEN NULL ELSE i % 3 = 0 END"},
      {"c_tiny", TYPE_TINYINT, "CASE WHEN i % 9 = 0 THEN NULL ELSE (i % 200 - 100)::TINYINT END"},
      {"c_small", TYPE_SMALLINT, "(i * 7 % 60000 - 30000)::SMALLINT"},
      {"c_int", TYPE_INT, "i::INTEGER"},
      {"c_int_dict", TYPE_INT, "CASE WHEN i % 7 = 0 THEN NULL ELSE (i % 5 - 2)::INTEGER END"},
      {"c_big", TYPE_BIGINT, "(i * 1234567891 - 3000000000000)::BIGINT"},
      {"c_flt", TYPE_FLOAT,
       "CASE i % 6 WHEN 0 THEN 'nan'::FLOAT WHEN 1 THEN '-0.0'::FLOAT WHEN 2 THEN 'inf'::FLOAT "
       "WHEN 3 THEN NULL ELSE (i / 3.0)::FLOAT END"},
      {"c_dbl", TYPE_DOUBLE,
       "CASE i % 7 WHEN 0 THEN 'nan'::DOUBLE WHEN 1 THEN '-0.0'::DOUBLE WHEN 2 THEN "
       "'-inf'::DOUBLE WHEN 3 THEN 'inf'::DOUBLE WHEN 4 THEN NULL ELSE i / 7.0 END"},
      {"c_dbl_dict", TYPE_DOUBLE, "((i % 11) * 1.25)::DOUBLE"},
      {"c_str_dict", TYPE_STRING, "CASE WHEN i % 4 = 0 THEN NULL ELSE 'v' || (i % 13)::VARCHAR END"},
      {"c_str", TYPE_STRING,
       "CASE WHEN i % 5 = 0 THEN '' WHEN i % 997 = 1 THEN repeat('long', 30000) ELSE 'row' || "
       "i::VARCHAR || repeat('x', (i % 17)::INTEGER) END"},
      {"c_dec", Dec(38, 4),
       "CASE WHEN i % 6 = 0 THEN NULL ELSE ((i - 2500) * 12345678901234.5678)::DECIMAL(38, 4) END"},
      {"c_dec36", Dec(36, 2), "((i - 100) * 99.25)::DECIMAL(36, 2)"},
  };
}

// The text DuckDB prints for each column, made canonical.
std::string DuckText(const Column& c) {
  // A NULL is spelled \N, as the scan's rows spell it, which keeps it apart from the empty strings
  // c_str holds. Without the coalesce a single NULL would also turn the whole concatenated row
  // into NULL.
  return "coalesce(CAST(" + c.name + " AS VARCHAR), '\\N')";
}

// One field made comparable: floats by value, NaN of any sign alike.
std::string Normal(const std::string& field, const ColumnType& type) {
  // Only floating-point text needs work, because two programs may print the same value with
  // different digits. Other types are compared exactly as printed.
  if (type.type != TYPE_FLOAT && type.type != TYPE_DOUBLE) return field;
  // The NULL marker has to be caught before strtod, which finds no number in it and would return
  // 0, making a NULL look like a zero.
  if (field == "\\N") return field;
  const double v = strtod(field.c_str(), nullptr);
  if (std::isnan(v)) return "NaN";
  char buf[64];
  if (type.type == TYPE_FLOAT) {
    // Nine significant digits tell any two floats apart, and 17 do the same for doubles. Rounding
    // to float first removes digits the wider type would add: the text 1.3333334 becomes the float
    // nearest to 4/3 and prints as 1.33333337 on both sides. A negative zero stays "-0" and so
    // differs from zero.
    snprintf(buf, sizeof(buf), "%.9g", static_cast<double>(static_cast<float>(v)));
  } else {
    snprintf(buf, sizeof(buf), "%.17g", v);
  }
  return buf;
}

// Splits a row at '|', passes each field through Normal with its column's type and joins the
// fields again. For an INT and a DOUBLE column "5|-nan" becomes "5|NaN". Both the expected and the
// scanned rows have to go through here before they are sorted, since sorting compares the final
// text.
std::string NormalRow(const std::string& row, const std::vector<ColumnType>& types) {
  // Starting with one empty field makes a row without any separator a single field, and an empty
  // row an empty string.
  std::vector<std::string> fields(1);
  for (size_t i = 0; i < row.size(); ++i) {
    // A backslash and the character after it are copied together, so an escaped '|' does not split
    // the field. The marker \N is left to the last branch, which copies its two characters one at
    // a time with the same result.
    if (row[i] == '\\' && i + 1 < row.size() && row[i + 1] != 'N') {
      fields.back() += row[i];
      fields.back() += row[++i];
    } else if (row[i] == '|') {
      fields.emplace_back();
    } else {
      fields.back() += row[i];
    }
  }
  std::string out;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += '|';
    // Fields beyond the known types are passed on unchanged rather than dropped, so a row with too
    // many fields still differs from the expected one.
    out += i < types.size() ? Normal(fields[i], types[i]) : fields[i];
  }
  return out;
}

// Starting DuckDB once per suite is cheaper than once per test, which is why the peer and the
// directory are static. The derived damage suite uses the same two pointers: each suite sets them
// up before its first test and clears them after its last.
class ParquetScannerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    CpuInfo::Init();
    // Without the modules this returns with both pointers null. Nothing is reported here; SetUp
    // then fails each test of the suite with the message that says what to install.
    const std::string modules = DuckDbPeer::FindModules("");
    if (modules.empty()) return;
    duck_ = new DuckDbPeer();
    // Start returns an error text, empty on success. After a failure the peer is deleted and the
    // pointer cleared, so that SetUp sees the same state as with missing modules.
    if (!duck_->Start(modules).empty()) {
      delete duck_;
      duck_ = nullptr;
    }
    dir_ = new ScopedTempDir();
  }
  // Deleting a null pointer does nothing, so this also fits a suite whose setup gave up early. The
  // pointers are reset because another suite of the same process may set them up again.
  static void TearDownTestSuite() {
    delete duck_;
    duck_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }

  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running. The bodies can therefore use
    // duck_ and dir_ without testing them.
    ASSERT_TRUE(duck_ != nullptr) << "@duckdb/node-api is missing: run scripts/setup";
  }

  // A DuckDB file of 'columns' over 'rows' rows; its bytes.
  static std::string Write(const std::vector<Column>& columns, int rows,
                           const std::string& options, int64_t first = 0) {
    // A number per call keeps files apart when one test writes several. The prefix 'w' separates
    // them from the 'r' files of PutForDuck, which has a counter of its own.
    static std::atomic<int> next{0};
    const std::string path = dir_->path() + "/w" + std::to_string(next++) + ".parquet";
    std::string select;
    for (const Column& c : columns) {
      select += std::string(select.empty() ? "" : ", ") + c.sql + " AS " + c.name;
    }
    // range() leaves out its upper end, so first = 100000 and rows = 5000 give i from 100000 to
    // 104999, and rows = 0 gives a file with a schema and no rows. A failure ends the process,
    // since no test can go on without its input file.
    const std::string error =
        duck_->Run("COPY (SELECT " + select + " FROM range(" + std::to_string(first) + ", " +
                   std::to_string(first + rows) +
                   ") t(i)) TO '" + path + "' (FORMAT parquet, " + options + ")");
    CHECK(error.empty()) << error;
    return ReadFile(path);
  }

  // 'bytes' in a file of their own, for DuckDB (which keeps the footers it
  // has read); its path.
  static std::string PutForDuck(const std::string& bytes) {
    static std::atomic<int> next{0};
    const std::string path = dir_->path() + "/r" + std::to_string(next++) + ".parquet";
    // The stream is closed when the function returns, which flushes the bytes before any caller
    // can hand the path to DuckDB.
    std::ofstream f(path, std::ios::binary);
    f << bytes;
    return path;
  }

  // DuckDB's rows of a file (in canonical text), over 'columns'.
  static std::vector<std::string> DuckRows(const std::string& bytes,
                                           const std::vector<Column>& columns) {
    const std::string path = PutForDuck(bytes);
    // Removes the 8 characters of ".parquet" and puts ".txt" in their place, so r3.parquet is
    // answered in r3.txt and the two files share one number.
    const std::string out = path.substr(0, path.size() - 8) + ".txt";
    std::string select;
    for (const Column& c : columns) {
      // The columns are joined inside the query into a single text column. The CSV writer then has
      // no delimiter of its own to add, and a line of the output is the row in the form the scan
      // uses.
      select += std::string(select.empty() ? "" : " || '|' || ") + DuckText(c);
    }
    // Empty quote and escape characters make DuckDB write the text as it is. With the defaults it
    // could quote some fields, and those rows would not match the scan's.
    const std::string error = duck_->Run("COPY (SELECT " + select + " FROM read_parquet('" +
                                         path + "')) TO '" + out +
                                         "' (FORMAT csv, HEADER false, QUOTE '', ESCAPE '')");
    CHECK(error.empty()) << error;
    std::vector<std::string> rows;
    std::vector<ColumnType> types;
    for (const Column& c : columns) types.push_back(c.type);
    // The rows come back in the order DuckDB wrote them and are not sorted here; callers sort both
    // sides. A string holding a newline would be counted as two rows, so the test columns contain
    // none.
    for (const std::string& line : Lines(ReadFile(out))) rows.push_back(NormalRow(line, types));
    return rows;
  }

  // Null when the modules are missing or the peer did not start; SetUp tests for this.
  static DuckDbPeer* duck_;
  // Holds the files of this suite, which go away with it. The scanned copies live elsewhere, under
  // HdfsTestRoot.
  static ScopedTempDir* dir_;
};

DuckDbPeer* ParquetScannerTest::duck_ = nullptr;
ScopedTempDir* ParquetScannerTest::dir_ = nullptr;

// A Parquet table: one partition of files, columns of 'types' (the file's
// columns in order, then any the file lacks).
struct ParquetTable {
  // Holds the descriptors of the one tuple. Tests change it between scans, for example to turn
  // slots off or to add a slot of no column, so the order of scans and changes within a test
  // matters.
  PlanBuilder builder;
  int tuple_id = 0;
  std::string location;
  // Kept for Scan, which needs the type of each field to normalize the rows. Partition keys come
  // first here, ahead of the file's columns.
  std::vector<ColumnType> types;

  // The first 'num_keys' of the types are partition keys, whose values come from 'key_values' and
  // not from the files. With one key the file's first column is slot 1, so WasmColumns()[3]
  // becomes slot 4.
  explicit ParquetTable(const std::vector<ColumnType>& t, int num_keys = 0,
                        const std::vector<TExpr>& key_values = {})
    : types(t) {
    // Each table gets a directory of its own, which is why nearly every test can call its file
    // f.parquet without reading or replacing another table's file.
    static std::atomic<int> next{0};
    location = "/warehouse/parquet/t" + std::to_string(next++);
    tuple_id = builder.AddTuple(types);
    HdfsTableSpec spec;
    spec.num_partition_keys = num_keys;
    HdfsPartitionSpec p;
    // Put writes its files under partition id 1, and the scan ranges made from them name that
    // partition. The two numbers must stay equal.
    p.id = 1;
    p.location = location;
    p.file_format = THdfsFileFormat::PARQUET;
    p.key_values = key_values;
    spec.partitions.push_back(p);
    builder.SetHdfsTable(tuple_id, spec);
  }

  // Returns the description from which Split makes scan ranges. Calling it twice with the same
  // name on one table addresses the same location.
  HdfsTestFile Put(const std::string& name, const std::string& bytes) {
    return HdfsTestRoot::Get()->WriteFile(1, location, name, bytes);
  }

  // The plain case: one scan node with id 0 over the table's tuple, without conjuncts or a limit.
  ScanResult Scan(const std::vector<TScanRangeParams>& ranges,
                  ScanSettings settings = ScanSettings()) {
    return Scan(PlanBuilder::HdfsScan(0, tuple_id), ranges, settings);
  }

  // With the scan node as given (conjuncts, a limit).
  ScanResult Scan(const PlanNodeSpec& scan, const std::vector<TScanRangeParams>& ranges,
                  ScanSettings settings) {
    // Rows are normalized whatever the status is, so a test may look at what a failed scan had
    // returned. The caller has to check the status first.
    ScanResult r = RunHdfsScan(builder, scan, ranges, settings);
    for (std::string& row : r.rows) row = NormalRow(row, types);
    return r;
  }

  // Scans 'ranges' with 'scan' once per batch size, with the settings
  // 'settings_for' gives for it: every scan succeeds, logs no error and
  // returns the rows 'expected' (sorted), in whatever order.
  void ExpectRowsInEveryBatchSize(const PlanNodeSpec& scan,
                                  const std::vector<TScanRangeParams>& ranges,
                                  const std::vector<int>& batch_sizes,
                                  const std::function<ScanSettings(int)>& settings_for,
                                  const std::vector<std::string>& expected) {
    // A failed ASSERT only leaves this function, not the test that called it. Callers wrap the
    // call in ASSERT_NO_FATAL_FAILURE so that they stop as well.
    for (int batch_size : batch_sizes) {
      SCOPED_TRACE("batch size " + std::to_string(batch_size));
      ScanSettings settings = settings_for(batch_size);
      // Set after 'settings_for' has run, so the size of the loop wins over one the callback may
      // have put in. The callback gets the size only to choose the other settings, such as a small
      // I/O buffer for one of them.
      settings.batch_size = batch_size;
      ScanResult r = Scan(scan, ranges, settings);
      ASSERT_TRUE(r.status.ok()) << r.status.GetErrorMsg();
      EXPECT_EQ("", r.error_log);
      std::vector<std::string> rows = r.rows;
      std::sort(rows.begin(), rows.end());
      EXPECT_EQ(expected, rows);
    }
  }
};

// Keeps the order of the columns, which is what ties a table's slots to the columns of the file.
std::vector<ColumnType> Types(const std::vector<Column>& columns) {
  std::vector<ColumnType> types;
  for (const Column& c : columns) types.push_back(c.type);
  return types;
}

// Splits on a known disk, so that the error log holds only what the
// scanners write.
std::vector<TScanRangeParams> Split(const HdfsTestFile& file, std::vector<int64_t> cuts = {}) {
  // Without cuts the file is one split. Each cut adds another, starting at that offset.
  SplitOptions options;
  options.volume_ids = {0};
  return SplitAt(file, cuts, options);
}

// Sets how the file's bytes are chopped up on their way to the scanner. Small buffers make page
// headers and values straddle two of them; a buffer of 8 MiB holds most chunks in one piece.
ScanSettings Buffers(int max_buffer) {
  ScanSettings s;
  s.io.num_disks = 2;
  s.io.threads_per_disk = 1;
  // The lower limit must not exceed the upper one: 512 gives 512 for both, while 4096 gives a
  // minimum of 1024.
  s.io.min_buffer_size = std::min(max_buffer, 1024);
  s.io.max_buffer_size = max_buffer;
  return s;
}

// Takes its argument by value, so the caller's vector keeps its order. Needed because several
// scanner threads may return the rows of a file in any order.
std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// A table of 'types' over the file scans, with each I/O buffer size, to
// 'expected' (rows made comparable by 'canonical') and logs nothing.
void ExpectScansTo(const std::vector<ColumnType>& types, const std::string& bytes,
                   const std::vector<std::string>& expected, const std::vector<int>& buffers,
                   const std::function<std::vector<std::string>(std::vector<std::string>)>&
                       canonical = Sorted) {
  // The file is written once and scanned once per buffer size, so any difference between two
  // passes comes from how the bytes were delivered and not from their content.
  ParquetTable table(types);
  HdfsTestFile file = table.Put("f.parquet", bytes);
  for (int buffer : buffers) {
    SCOPED_TRACE(buffer);
    ScanResult r = table.Scan(Split(file), Buffers(buffer));
    ASSERT_TRUE(r.status.ok()) << r.status.GetErrorMsg();
    EXPECT_EQ("", r.error_log);
    EXPECT_EQ(expected, canonical(r.rows));
  }
}

// The search goes on one character after each hit, so overlapping matches count: "aa" is found
// twice in "aaa". The messages counted here do not overlap themselves.
int CountOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// ---------------------------------------------------------------------------
// Files DuckDB wrote read as DuckDB reads them

TEST_F(ParquetScannerTest, DuckDbFilesScanToWhatDuckDbReads) {
  const std::vector<Column> columns = AllColumns();
  const int kRows = 5000;
  for (const char* codec : {"uncompressed", "snappy", "gzip"}) {
    SCOPED_TRACE(codec);
    const std::string bytes =
        Write(columns, kRows, std::string("COMPRESSION ") + codec + ", ROW_GROUP_SIZE 1500");
    ParquetFile parsed;
    std::string error;
    ASSERT_TRUE(Parse(bytes, &parsed, &error)) << error;
    // The point of the row group size is a file that crosses group boundaries. Should DuckDB lay
    // it out as one or two groups, this fails instead of letting the test pass with less covered.
    ASSERT_GT(parsed.meta.row_groups.size(), 2u);
    // Both kinds of value section are present.
    std::set<int> encodings;
    for (const auto& group : parsed.chunks) {
      for (const auto& chunk : group) {
        for (const Page& page : chunk) {
          // Dictionary pages are left out: their header states an encoding too, and counting it
          // could make the file look as if it had plain data pages when it has none.
          if (page.header.type == parquet::PageType::DATA_PAGE) {
            encodings.insert(page.header.data_page_header.encoding);
          }
        }
      }
    }
    EXPECT_EQ(1u, encodings.count(parquet::Encoding::PLAIN));
    EXPECT_EQ(1u, encodings.count(parquet::Encoding::PLAIN_DICTIONARY));

    const std::vector<std::string> expected = Sorted(DuckRows(bytes, columns));
    // Comparing the number of lines with the rows asked for catches an expectation that is itself
    // short, for instance after a failed read of the answer file, before it is compared with the
    // scan.
    ASSERT_EQ(static_cast<size_t>(kRows), expected.size());
    ParquetTable table(Types(columns));
    HdfsTestFile file = table.Put("f.parquet", bytes);
    // Buffers smaller than pages and headers, and one larger than the file.
    for (int buffer : {4096, 64 * 1024, 8 * 1024 * 1024}) {
      SCOPED_TRACE(buffer);
      ScanResult r = table.Scan(Split(file), Buffers(buffer));
      ASSERT_TRUE(r.status.ok()) << r.status.GetErrorMsg();
      EXPECT_EQ("", r.error_log);
      // Fatal, unlike the log check before it: the rows hold strings of 120,000 bytes, and once
      // one buffer size disagrees the next would print the same differences again.
      ASSERT_EQ(expected, Sorted(r.rows));
    }
  }
}

// A file cut into splits is read once, with one log line per extra split.
TEST_F(ParquetScannerTest, SplitsReadTheFileOnce) {
  const std::vector<Column> columns = {AllColumns()[3], AllColumns()[9]};
  const std::string bytes = Write(columns, 3000, "COMPRESSION snappy, ROW_GROUP_SIZE 1000");
  const std::vector<std::string> expected = Sorted(DuckRows(bytes, columns));
  ParquetTable table(Types(columns));
  HdfsTestFile file = table.Put("f.parquet", bytes);
  for (int n = 1; n <= 5; ++n) {
    SCOPED_TRACE(n);
    std::vector<int64_t> cuts;
    // Places n - 1 cuts evenly. A length of 900 with n = 3 gives cuts at 300 and 600, and n = 1
    // gives none, which is the ordinary single split.
    for (int i = 1; i < n; ++i) cuts.push_back(file.file_length * i / n);
    ScanResult r = table.Scan(Split(file, cuts), Buffers(64 * 1024));
    ASSERT_TRUE(r.status.ok()) << r.status.GetErrorMsg();
    EXPECT_EQ(expected, Sorted(r.rows));
    // For n = 1 this demands that the message is absent, so a scanner that always logged it would
    // fail here too.
    EXPECT_EQ(n - 1, CountOf(r.error_log,
                             "Parquet file should not be split into multiple hdfs-blocks. file="));
  }
}

// Table columns beyond the file's read NULL; a count reads no column; a
// limit stops assembly.
TEST_F(ParquetScannerTest, MissingColumnsCountsAndLimits) {
  const std::vector<Column> columns = {AllColumns()[3]};
  const std::string bytes = Write(columns, 2500, "COMPRESSION snappy, ROW_GROUP_SIZE 1000");
  {
    // The file has one column and the table two. The second has no counterpart in the file, and
    // the scan still has to succeed.
    ParquetTable table({TYPE_INT, TYPE_STRING});
    HdfsTestFile file = table.Put("f.parquet", bytes);
    ScanResult r = table.Scan(Split(file));
    ASSERT_TRUE(r.status.ok()) << r.status.GetErrorMsg();
    ASSERT_EQ(2500u, r.rows.size());
    // Looks at the text behind the first separator, which is the whole second field here, because
    // an INT contains no '|'.
    for (const std::string& row : r.rows) ASSERT_EQ("\\N", row.substr(row.find('|') + 1));
    // No reader is made for the missing column, so the count is 1 and not 2.
    EXPECT_EQ(1, CounterValue(r.profile, "NumColumns"));
  }
  {
    // Only a count: no column is read, the rows come in full batches.
    ParquetTable table({TYPE_INT});
    // With its only slot turned off the tuple needs nothing from the file. The 2500 rows expected
    // below can come from the footer alone.
    table.builder.MutableSlot(table.tuple_id, 0)->isMaterialized = false;
    HdfsTestFile file = table.Put("f.parquet", bytes);
    ScanResult r = table.Scan(Split(file));
    ASSERT_TRUE(r.status.ok()) << r.status.GetErrorMsg();
    EXPECT_EQ(2500u, r.rows.size());
    EXPECT_EQ(2500, CounterValue(r.profile, "RowsRead"));
  }
  {
    ParquetTable table({TYPE_INT});
    HdfsTestFile file = table.Put("f.parquet", bytes);
    PlanNodeSpec scan = PlanBuilder::HdfsScan(0, table.tuple_id);
    scan.Limit(10);
    // The harness is called directly and not through table.Scan, since only the number of rows is
    // compared and their text does not need normalizing. Which 10 rows arrive is left open.
    ScanResult r = RunHdfsScan(table.builder, scan, Split(file));
    ASSERT_TRUE(r.status.ok()) << r.status.GetErrorMsg();
    EXPECT_EQ(10u, r.rows.size());
  }
}

// ---------------------------------------------------------------------------
// Refusals: footers and chunks mutated

struct Damage {
  // The last two arguments have defaults because most entries only expect an error. A non-empty
  // 'logged' with an empty 'error' means that the scan succeeds but reports the problem.
  Damage(std::string n, std::function<void(ParquetFile*)> m, std::string e,
         std::string l = "", bool abort = false)
    : name(std::move(n)), mutate(std::move(m)), error(std::move(e)), logged(std::move(l)),
      abort_on_error(abort) {}
  std::string name;
  // Changes a freshly parsed copy of the file. It may touch the footer, the pages or both; whether
  // offsets it sets survive depends on how the bytes are put together afterwards.
  std::function<void(ParquetFile*)> mutate;
  // Expected in the error (empty: the scan succeeds).
  std::string error;
  // Expected in the error log (with the scan succeeding or not).
  std::string logged;
  // Some problems are only logged by default and become errors with this option, so such damages
  // appear in the list once for each setting.
  bool abort_on_error;
};

class ParquetDamageTest : public ParquetScannerTest {};

TEST_F(ParquetDamageTest, DamagedFilesAreRefused) {
  // Three columns: an INT with few values (dictionary), a plain string, a
  // dictionary string; uncompressed, two row groups.
  const std::vector<Column> columns = {
      {"a", TYPE_INT, "(i % 4)::INTEGER"},
      {"b", TYPE_STRING, "'s' || i::VARCHAR"},
      {"c", TYPE_STRING, "'d' || (i % 3)::VARCHAR"},
      {"d", TYPE_BOOLEAN, "i % 2 = 0"},
  };
  // Uncompressed, so that the mutations can edit levels and values directly in the page bytes.
  // 4096 rows in groups of 2048 give two row groups, and several damages touch only the second to
  // show that the first group being right is not enough.
  const std::string plain = Write(columns, 4096, "COMPRESSION uncompressed, ROW_GROUP_SIZE 2048");
  const std::string snappy = Write(columns, 4096, "COMPRESSION snappy, ROW_GROUP_SIZE 2048");
  const std::vector<ColumnType> types = Types(columns);
  // Returns a pointer into the chunk, or null if there is no dictionary page. The damages use the
  // result without a test, so they apply it only to columns with few distinct values, where DuckDB
  // writes a dictionary.
  auto dict_page = [](std::vector<Page>* chunk) -> Page* {
    for (Page& p : *chunk) {
      if (p.header.type == parquet::PageType::DICTIONARY_PAGE) return &p;
    }
    return nullptr;
  };
  const std::string kHeader = "ParquetScanner: Could not deserialize page header";
  std::vector<Damage> damages = {
      {"version 2", [](ParquetFile* f) { f->meta.version = 2; },
       "is of an unsupported version. file version: 2"},
      {"empty schema", [](ParquetFile* f) { f->meta.schema.clear(); }, "the schema is empty"},
      {"root with more children",
       [](ParquetFile* f) { f->meta.schema[0].num_children = 9; }, "announces 9 columns"},
      {"row group with fewer chunks",
       [](ParquetFile* f) { f->meta.row_groups[1].columns.pop_back(); },
       "holds 3 column chunks for 4 columns"},
      {"GROUP_VAR_INT",
       [](ParquetFile* f) {
         // Only the footer's list of encodings grows; the pages keep the encoding they had. The
         // refusal must therefore come from the metadata check. The cast puts the bare number 1
         // into the footer.
         f->meta.row_groups[0].columns[0].meta_data.encodings.push_back(
             static_cast<parquet::Encoding::type>(1));
       },
       "uses an unsupported encoding: GROUP_VAR_INT for column 'a'."},
      {"codec 4",
       [](ParquetFile* f) {
         f->meta.row_groups[0].columns[1].meta_data.codec =
             static_cast<parquet::CompressionCodec::type>(4);
       },
       "uses an unsupported compression: 4 for column 'b'."},
      {"codec 99",
       [](ParquetFile* f) {
         // Placed in the second row group, so a check that looked at the first group's codecs only
         // would let it through.
         f->meta.row_groups[1].columns[1].meta_data.codec =
             static_cast<parquet::CompressionCodec::type>(99);
       },
       "uses an unsupported compression: 99 for column 'b'."},
      {"later row group of another type",
       [](ParquetFile* f) { f->meta.row_groups[1].columns[0].meta_data.type = parquet::Type::INT64; },
       "has an incompatible type with the table schema for column 'a'.  Expected type: INT32.  "
       "Actual type: INT64"},
      {"INT column with a scale",
       [](ParquetFile* f) { f->meta.schema[1].__set_scale(2); },
       "", "contains decimal data but the table metadata has type INT"},
      {"INT column with a scale, abort_on_error",
       [](ParquetFile* f) { f->meta.schema[1].__set_scale(2); },
       "contains decimal data but the table metadata has type INT", "", true},
      {"dictionary offset equal to the data offset",
       [](ParquetFile* f) {
         // Both offsets now name the same position, although a dictionary page has to end before
         // the data starts. Serialize would compute correct offsets again, so this damage needs
         // the footer-only path below.
         parquet::ColumnMetaData& m = f->meta.row_groups[0].columns[0].meta_data;
         m.__set_dictionary_page_offset(m.data_page_offset);
       },
       "metadata is corrupt. Dictionary page (offset="},
      {"chunk of size 0",
       [](ParquetFile* f) { f->meta.row_groups[0].columns[2].meta_data.total_compressed_size = 0; },
       "states 0 bytes"},
      {"chunk beyond the file",
       [](ParquetFile* f) {
         // 1 << 30 is 1,073,741,824 bytes, far more than the small test file holds, so the chunk's
         // end lies behind the file's whatever its start.
         f->meta.row_groups[0].columns[2].meta_data.total_compressed_size = 1 << 30;
       },
       "lies outside the file"},
      {"chunk in another file",
       [](ParquetFile* f) { f->meta.row_groups[1].columns[0].__set_file_path("other.parquet"); },
       "lies in another file ('other.parquet')"},
      {"second dictionary page",
       [&](ParquetFile* f) {
         // The inserted page is a copy of an element of the same vector, which vector::insert
         // permits. Serialize points the dictionary offset at the first of the two, so the reader
         // meets the second one where it expects data.
         std::vector<Page>& chunk = f->chunks[0][0];
         chunk.insert(chunk.begin(), *dict_page(&chunk));
       },
       "Column chunk should not contain two dictionary pages."},
      {"dictionary of 4 entries stating 5",
       [&](ParquetFile* f) { dict_page(&f->chunks[0][0])->header.dictionary_page_header.num_values = 5; },
       "Invalid dictionary. Expected 5 entries but data contained 4 entries"},
      {"dictionary-encoded pages without a dictionary",
       [&](ParquetFile* f) {
         // The dictionary is the chunk's first page. Once it is gone, Serialize also drops the
         // dictionary offset, and what is left are data pages whose indices refer to nothing.
         std::vector<Page>& chunk = f->chunks[0][0];
         chunk.erase(chunk.begin());
       },
       "File corrupt. Missing dictionary page."},
      {"a chunk without a dictionary after one with",
       [&](ParquetFile* f) {
         // The first row group still has a dictionary for this column. The expected error shows
         // that it is not carried over to the next group, where its entries might give wrong
         // strings without any complaint.
         std::vector<Page>& chunk = f->chunks[1][2];
         chunk.erase(chunk.begin());
       },
       "File corrupt. Missing dictionary page."},
      {"a bad index in the third reader",
       [&](ParquetFile* f) {
         // The column takes the values d0, d1 and d2. With a single entry left, rows that refer to
         // the other two hold an index outside the dictionary.
         Page* p = dict_page(&f->chunks[0][2]);
         // One entry left ("d0": 4-byte length, 2 bytes).
         p->data = p->data.substr(0, 6);
         // Both sizes follow the shortened body. Otherwise the scan would stop at the page header
         // and never reach the index that this damage is about.
         p->header.compressed_page_size = p->header.uncompressed_page_size = 6;
         p->header.dictionary_page_header.num_values = 1;
       },
       "a dictionary index cannot be decoded"},
      {"an RLE boolean page",
       [](ParquetFile* f) {
         // Column 3 is the boolean one. Its values are left as they are and only the encoding
         // named in the header changes, so the refusal has to come before any value is decoded.
         for (Page& p : f->chunks[0][3]) {
           if (p.header.type == parquet::PageType::DATA_PAGE) {
             p.header.data_page_header.encoding = parquet::Encoding::RLE;
           }
         }
       },
       "uses an unsupported encoding: RLE"},
      {"RLE_DICTIONARY pages",
       [](ParquetFile* f) {
         for (Page& p : f->chunks[0][0]) {
           if (p.header.type == parquet::PageType::DATA_PAGE) {
             p.header.data_page_header.encoding = parquet::Encoding::RLE_DICTIONARY;
           }
         }
       },
       "uses an unsupported encoding: RLE_DICTIONARY"},
      {"a string length past the page",
       [](ParquetFile* f) {
         // Column 1 holds plain strings, so behind the levels comes the 4-byte length of the first
         // string. If the levels take 6 bytes, that length is at offset 4 + 6 = 10, and it becomes
         // 1,048,576. One damaged page is enough, hence the break.
         for (Page& p : f->chunks[0][1]) {
           if (p.header.type != parquet::PageType::DATA_PAGE) continue;
           // Behind the levels (4-byte length, then the levels).
           int32_t levels;
           memcpy(&levels, p.data.data(), 4);
           const int32_t huge = 1 << 20;
           memcpy(&p.data[4 + levels], &huge, 4);
           break;
         }
       },
       "a value runs past the end of its page"},
      {"negative page size",
       [](ParquetFile* f) { f->chunks[0][1][0].header.compressed_page_size = -5; },
       "a page header states -5 bytes"},
      {"huge page size",
       [](ParquetFile* f) {
         // Both sizes get the largest 32-bit value. Changing only one would be answered by the
         // check that an uncompressed page states equal sizes, and the bounds check would not be
         // reached.
         f->chunks[0][1][0].header.compressed_page_size = 0x7fffffff;
         f->chunks[0][1][0].header.uncompressed_page_size = 0x7fffffff;
       },
       "runs past the end of its column chunk"},
      {"uncompressed page sizes that differ",
       [](ParquetFile* f) { f->chunks[0][1][0].header.uncompressed_page_size += 1; },
       "an uncompressed page states"},
      {"more values in the pages than stated",
       [](ParquetFile* f) { f->meta.row_groups[0].columns[1].meta_data.num_values -= 1; },
       "the pages hold more values than the 2047 the metadata states"},
      {"a level section of length 0",
       [](ParquetFile* f) {
         // Overwrites the 4-byte length in front of the definition levels with 0. The page still
         // has its values, but nothing says which rows are NULL.
         for (Page& p : f->chunks[0][1]) {
           if (p.header.type != parquet::PageType::DATA_PAGE) continue;
           memset(&p.data[0], 0, 4);
           break;
         }
       },
       "a definition level section of 0 bytes"},
      {"1000 values stated and 900 present, abort_on_error",
       [](ParquetFile* f) {
         // Raises the file's total, the second group's rows and the first column's values
         // together. Keeping the totals consistent matters: a file count that differs from the sum
         // of its groups is refused earlier, with another message. The column then states 2048 +
         // 100 = 2148 values.
         f->meta.num_rows += 100;
         f->meta.row_groups[1].num_rows += 100;
         f->meta.row_groups[1].columns[0].meta_data.num_values += 100;
       },
       "Column metadata states there are 2148 values, but only read 2048 values from column 0",
       "", true},
      {"1000 values stated and 900 present",
       [](ParquetFile* f) {
         // The same damage without abort_on_error. The missing values are only logged, and the
         // error expected is the one for a page header that cannot be decoded.
         f->meta.num_rows += 100;
         f->meta.row_groups[1].num_rows += 100;
         f->meta.row_groups[1].columns[0].meta_data.num_values += 100;
       },
       kHeader, "Column metadata states there are 2148 values, but only read 2048 values"},
      {"one extra row",
       [](ParquetFile* f) {
         // The footer now states 2047 rows for the first group while its chunks still hold 2048
         // values. The scan succeeds and mentions the extra row in the log.
         f->meta.num_rows -= 1;
         f->meta.row_groups[0].num_rows -= 1;
       },
       "", "there are 2047 rows, but there is at least one more row in the file."},
      {"one extra row, abort_on_error",
       [](ParquetFile* f) {
         f->meta.num_rows -= 1;
         f->meta.row_groups[0].num_rows -= 1;
       },
       "there are 2047 rows, but there is at least one more row in the file.", "", true},
      {"rows without row groups",
       [](ParquetFile* f) {
         // Removes the groups and their pages but leaves num_rows at 4096. The contradiction is
         // what gets refused; a file that states no rows may have no groups at all.
         f->meta.row_groups.clear();
         f->chunks.clear();
       },
       "has no row groups"},
      {"row groups disagreeing with the file's count",
       [](ParquetFile* f) { f->meta.num_rows += 7; }, "the row groups hold 4096 rows"},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.name);
    ParquetFile f;
    std::string error;
    // Parses the intact file again for each entry, so the mutations do not add up from one entry
    // to the next.
    ASSERT_TRUE(Parse(plain, &f, &error)) << error;
    d.mutate(&f);
    // Offsets and sizes of chunks are what these damage, which rewriting
    // the pages would set right again.
    const bool footer_only = d.name.find("offset") != std::string::npos ||
                             d.name.find("chunk of size") != std::string::npos ||
                             d.name.find("beyond the file") != std::string::npos;
    // The choice depends on words in the damage's name. A new entry that sets offsets or chunk
    // sizes must contain "offset", "chunk of size" or "beyond the file" in its name; otherwise
    // Serialize recomputes the fields and the scan sees a valid file.
    const std::string bytes = footer_only ? WithFooter(plain, f.meta) : f.Serialize();
    ParquetTable table(types);
    HdfsTestFile file = table.Put("f.parquet", bytes);
    // The same refusal is expected whether pages arrive cut into buffers of 1 KiB or in one piece.
    // The limits a page is checked against must not depend on the buffer it happens to lie in.
    for (int buffer : {1024, 8 * 1024 * 1024}) {
      ScanSettings settings = Buffers(buffer);
      settings.abort_on_error = d.abort_on_error;
      ScanResult r = table.Scan(Split(file), settings);
      if (d.error.empty()) {
        EXPECT_TRUE(r.status.ok()) << r.status.GetErrorMsg();
      } else {
        EXPECT_FALSE(r.status.ok());
        EXPECT_NE(std::string::npos, r.status.GetErrorMsg().find(d.error))
            << r.status.GetErrorMsg();
      }
      // Independent of the status check above: an entry may expect an error and a log line from
      // the same scan.
      if (!d.logged.empty()) {
        EXPECT_NE(std::string::npos, r.error_log.find(d.logged)) << r.error_log;
      }
    }
  }

  // An uncompressed chunk after a compressed one reads right.
  {
    ParquetFile f;
    std::string error;
    ASSERT_TRUE(Parse(snappy, &f, &error)) << error;
    // Each page of the chunk is decompressed, the dictionary page too, because the codec is stated
    // once for the whole chunk. The compressed size is set to the raw size, which the header's
    // uncompressed size already equals.
    for (Page& p : f.chunks[1][1]) {
      std::string raw;
      ASSERT_TRUE(snappy::Uncompress(p.data.data(), p.data.size(), &raw));
      p.data = raw;
      p.header.compressed_page_size = static_cast<int>(raw.size());
    }
    f.meta.row_groups[1].columns[1].meta_data.codec = parquet::CompressionCodec::UNCOMPRESSED;
    const std::string bytes = f.Serialize();
    ParquetTable table(types);
    HdfsTestFile file = table.Put("f.parquet", bytes);
    ScanResult r = table.Scan(Split(file));
    ASSERT_TRUE(r.status.ok()) << r.status.GetErrorMsg();
    // The content did not change, so the original file can serve as the expectation.
    EXPECT_EQ(Sorted(DuckRows(snappy, columns)), Sorted(r.rows));
  }
}

// The footer's own refusals, on the raw bytes.
TEST_F(ParquetDamageTest, FootersAreChecked) {
  const std::vector<Column> columns = {AllColumns()[3]};
  const std::string bytes = Write(columns, 100, "COMPRESSION uncompressed");
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;
  };
  std::string par2 = bytes;
  // The last byte of the magic: the file now ends in PAR2. The length and the footer before it are
  // intact, so only the magic can be at fault.
  par2[par2.size() - 1] = '2';
  std::string xar1 = bytes;
  // The first of the four magic bytes. Together with the case before it, this shows that the whole
  // word is compared and not just one end of it.
  xar1[xar1.size() - 4] = 'X';
  std::string long_len = bytes;
  // A length equal to the file's size would put the start of the metadata at size - 8 - size,
  // which is 8 bytes before the file begins.
  const uint32_t huge = static_cast<uint32_t>(bytes.size());
  memcpy(&long_len[long_len.size() - 8], &huge, 4);
  std::string garbage = bytes;
  // Overwrites the 32 bytes right before the length field. The length and the magic stay valid, so
  // the scanner gets as far as decoding and fails there.
  for (size_t i = garbage.size() - 40; i < garbage.size() - 8; ++i) garbage[i] = '\xff';
  std::vector<Case> cases = {
      {"PAR2", par2, "is invalid.  Invalid file footer: PAR2"},
      {"XAR1", xar1, "is invalid.  Invalid file footer: XAR1"},
      {"7 bytes", bytes.substr(bytes.size() - 7), "is invalid.  Missing metadata."},
      {"metadata length larger than the file", long_len, "has invalid file metadata at file offset"},
      {"undecodable metadata", garbage, "has invalid file metadata at file offset"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParquetTable table({TYPE_INT});
    HdfsTestFile file = table.Put("f.parquet", c.bytes);
    ScanResult r = table.Scan(Split(file));
    EXPECT_FALSE(r.status.ok());
    EXPECT_NE(std::string::npos, r.status.GetErrorMsg().find(c.error)) << r.status.GetErrorMsg();
  }
}

// Metadata larger than the footer range is read behind it; writers'
// fix-ups follow created_by.
TEST_F(ParquetScannerTest, LargeMetadataAndWriterFixUps) {
  const std::vector<Column> columns = {AllColumns()[3], AllColumns()[10]};
  const std::string bytes = Write(columns, 3000, "COMPRESSION snappy, ROW_GROUP_SIZE 1000");
  const std::vector<std::string> expected = Sorted(DuckRows(bytes, columns));
  // Kept intact as the starting point: each block below works on its own copy or changes only the
  // footer.
  ParquetFile f;
  std::string error;
  ASSERT_TRUE(Parse(bytes, &f, &error)) << error;
  {
    // 150,000 bytes of key-value metadata, in a file of about 1 MB: an
    // index page (which readers skip) pads the first chunk.
    ParquetFile moved = f;
    parquet::KeyValue kv;
    kv.key = "padding";
    kv.__set_value(std::string(150000, 'p'));
    moved.meta.__set_key_value_metadata({kv});
    Page index;
    index.header.type = parquet::PageType::INDEX_PAGE;
    // Sized so that the data, the 150,000 bytes of metadata and the padding come to about
    // 1,000,000 bytes. The metadata alone is longer than the 102,400 bytes of the footer range, so
    // its beginning has to be fetched separately.
    index.data = std::string(1000000 - 150000 - bytes.size(), 'i');
    index.header.compressed_page_size = index.header.uncompressed_page_size =
        static_cast<int>(index.data.size());
    std::vector<Page>& first = moved.chunks[0][0];
    // The comparison gives 0 or 1 and is added to the iterator: the index page goes behind a
    // leading dictionary page, or to the very front if there is none.
    first.insert(first.begin() + (first[0].header.type == parquet::PageType::DICTIONARY_PAGE),
                 index);
    const std::string rewritten = moved.Serialize();
    ASSERT_GT(rewritten.size(), 990000u);
    ParquetTable table(Types(columns));
    HdfsTestFile file = table.Put("f.parquet", rewritten);
    for (int buffer : {4096, 8 * 1024 * 1024}) {
      ScanResult r = table.Scan(Split(file), Buffers(buffer));
      ASSERT_TRUE(r.status.ok()) << r.status.GetErrorMsg();
      EXPECT_EQ(expected, Sorted(r.rows));
    }
  }
  {
    // A 200,000-byte file: the footer range is its last 102,400 bytes, then
    // each chunk as stored.
    ParquetFile padded = f;
    Page index;
    index.header.type = parquet::PageType::INDEX_PAGE;
    index.header.compressed_page_size = index.header.uncompressed_page_size = 1000;
    index.data = std::string(1000, 'i');
    std::vector<Page>& first = padded.chunks[0][0];
    first.insert(first.begin(), index);
    // Serializes once with a small index page to measure the file, then enlarges the page by what
    // is missing to 200,000. If the trial came to 60,000 bytes, the page would grow by 140,000 to
    // 141,000. Both sizes in its header are set again afterwards.
    const int grow = 200000 - static_cast<int>(padded.Serialize().size());
    ASSERT_GT(grow, 0);
    first[0].data += std::string(grow, 'i');
    first[0].header.compressed_page_size = first[0].header.uncompressed_page_size =
        static_cast<int>(first[0].data.size());
    std::string big = padded.Serialize();
    // The page size's encoding may have grown by a byte or two.
    ASSERT_NEAR(200000, static_cast<double>(big.size()), 4);
    // The chunk sizes needed below are those Serialize computed, and it writes them only into its
    // own copy of the footer. Parsing the result brings them back.
    ParquetFile check;
    ASSERT_TRUE(Parse(big, &check, &error)) << error;
    // The footer range and the chunks are read separately, so chunks that lie within the last
    // 102,400 bytes count twice. The expected sum adds every chunk in full and does not subtract
    // the overlap.
    int64_t expected_bytes = std::min<int64_t>(static_cast<int64_t>(big.size()), 102400);
    for (const auto& group : check.meta.row_groups) {
      for (const parquet::ColumnChunk& chunk : group.columns) {
        expected_bytes += chunk.meta_data.total_compressed_size;
      }
    }
    ParquetTable table(Types(columns));
    HdfsTestFile file = table.Put("f.parquet", big);
    ScanResult r = table.Scan(Split(file), Buffers(8 * 1024 * 1024));
    ASSERT_TRUE(r.status.ok()) << r.status.GetErrorMsg();
    EXPECT_EQ(expected, Sorted(r.rows));
    EXPECT_EQ(expected_bytes, CounterValue(r.profile, "BytesRead"));
    // A 10-byte file is read whole as its footer.
    ParquetTable tiny({TYPE_INT});
    // Ten characters end in "6789", which is what the message quotes as the footer. The counter
    // then shows that the scan read the 10 bytes and nothing more.
    HdfsTestFile ten = tiny.Put("f.parquet", "0123456789");
    r = tiny.Scan(Split(ten));
    EXPECT_NE(std::string::npos, r.status.GetErrorMsg().find("Invalid file footer: 6789"))
        << r.status.GetErrorMsg();
    EXPECT_EQ(10, CounterValue(r.profile, "BytesRead"));
  }
  for (const char* created_by :
       {"", "parquet-mr version 1.2.9", "parquet-mr version 1.2.8",
        "parquet-mr version 1.2.8-SNAPSHOT", "PARQUET-MR VERSION 99999999999999999999.1"}) {
    SCOPED_TRACE(created_by);
    parquet::FileMetaData meta = f.meta;
    // The empty entry stands for a file that names no writer at all, so the field is removed and
    // not set to an empty string.
    if (*created_by != '\0') {
      meta.__set_created_by(created_by);
    } else {
      meta.__isset.created_by = false;
    }
    // Replaces the footer only. The pages stay where they are and the chunk offsets in 'meta'
    // remain right for the new file.
    const std::string with_footer = WithFooter(bytes, meta);
    const int64_t file_len = static_cast<int64_t>(with_footer.size());
    // True for 1.2.8 and its snapshot. Version 1.2.9, the huge version number and the missing name
    // must read the chunks exactly as stored.
    const bool padded = std::string(created_by).find("1.2.8") != std::string::npos;
    // The footer range (the whole file here), then each chunk as stored or,
    // for the old writer, 100 bytes longer (clamped to the file's end).
    int64_t expected_bytes = std::min<int64_t>(file_len, 100 * 1024);
    for (const auto& group : meta.row_groups) {
      for (const parquet::ColumnChunk& chunk : group.columns) {
        const parquet::ColumnMetaData& m = chunk.meta_data;
        const int64_t start = m.__isset.dictionary_page_offset
                                  ? std::min(m.dictionary_page_offset, m.data_page_offset)
                                  : m.data_page_offset;
        // The longer read may not leave the file. In a file of 5000 bytes, a chunk of 80 bytes at
        // 4900 would ask for 180 and gets min(180, 100) = 100.
        expected_bytes += padded ? std::min(m.total_compressed_size + 100, file_len - start)
                                 : m.total_compressed_size;
      }
    }
    ParquetTable table(Types(columns));
    HdfsTestFile file = table.Put("f.parquet", with_footer);
    ScanResult r = table.Scan(Split(file), Buffers(8 * 1024 * 1024));
    ASSERT_TRUE(r.status.ok()) << r.status.GetErrorMsg();
    EXPECT_EQ(expected, Sorted(r.rows));
    EXPECT_EQ(expected_bytes, CounterValue(r.profile, "BytesRead"));
  }
}

// ---------------------------------------------------------------------------
// parquet-wasm files: REQUIRED columns, PLAIN pages, a chosen created_by

// A parquet-wasm file (benchmarks/node/parquet-wasm-write.js); its bytes.
std::string WasmFile(const std::string& dir, int rows, bool dictionary, const char* codec,
                     const std::string& created_by, int group_rows = 0) {
  // Runs the writer script in a Node process and reads back what it wrote. The number makes the
  // paths unique within 'dir'. With group_rows = 0 the last argument is left out, and the script
  // decides how many rows go into a group.
  static std::atomic<int> next{0};
  const std::string path = dir + "/wasm" + std::to_string(next++) + ".parquet";
  const std::string modules = DuckDbPeer::FindModules("");
  const std::string command = "NODE_PATH='" + modules + "' /usr/bin/node '" +
                              ORVEX_BENCHMARK_NODE_DIR + "/parquet-wasm-write.js' '" + path +
                              "' " + std::to_string(rows) + " " + (dictionary ? "on" : "off") +
                              " " + codec + " '" + created_by + "' " +
                              (group_rows > 0 ? std::to_string(group_rows) : "");
  // A non-zero exit ends the process and prints the command, so that it can be run by hand.
  const int rc = system(command.c_str());
  CHECK_EQ(0, rc) << command;
  return ReadFile(path);
}

// The expressions are empty because the script decides what the rows hold. Only the names and
// types are used, to build the table and to ask DuckDB for the rows. The order must be that of the
// file: tests rely on c_int being column 3 and c_opt column 8.
const std::vector<Column>& WasmColumns() {
  static const std::vector<Column> columns = {
      {"c_bool", TYPE_BOOLEAN, ""}, {"c_tiny", TYPE_TINYINT, ""}, {"c_small", TYPE_SMALLINT, ""},
      {"c_int", TYPE_INT, ""},      {"c_big", TYPE_BIGINT, ""},   {"c_flt", TYPE_FLOAT, ""},
      {"c_dbl", TYPE_DOUBLE, ""},   {"c_str", TYPE_STRING, ""},   {"c_opt", TYPE_INT, ""},
  };
  return columns;
}

TEST_F(ParquetScannerTest, ParquetWasmFilesScanToWhatDuckDbReads) {
  const std::vector<Column>& columns = WasmColumns();
  for (const char* codec : {"none", "snappy"}) {
    SCOPED_TRACE(codec);
    const std::string bytes = WasmFile(dir_->path(), 3000, false, codec, "orvex-test writer");
    ParquetFile parsed;
    std::string error;
    ASSERT_TRUE(Parse(bytes, &parsed, &error)) << error;
    EXPECT_EQ("orvex-test writer", parsed.meta.created_by);
    ASSERT_GT(parsed.meta.row_groups.size(), 1u);
    // schema[0] is the root, so column k is described by schema[k + 1]: element 1 is c_bool and
    // element 9 is c_opt. The two assertions make sure that the file has columns both with and
    // without definition levels.
    EXPECT_EQ(parquet::FieldRepetitionType::REQUIRED, parsed.meta.schema[1].repetition_type);
    EXPECT_EQ(parquet::FieldRepetitionType::OPTIONAL, parsed.meta.schema[9].repetition_type);
    const std::vector<std::string> expected = Sorted(DuckRows(bytes, columns));
    ASSERT_EQ(3000u, expected.size());
    ExpectScansTo(Types(columns), bytes, expected, {1024, 8 * 1024 * 1024});
  }
  // With its dictionary on, parquet-wasm writes RLE_DICTIONARY.
  const std::string dict = WasmFile(dir_->path(), 300, true, "none", "");
  ParquetTable table(Types(columns));
  HdfsTestFile file = table.Put("f.parquet", dict);
  ScanResult r = table.Scan(Split(file));
  ASSERT_FALSE(r.status.ok());
  EXPECT_NE(std::string::npos, r.status.GetErrorMsg().find("uses an unsupported encoding: "
                                                           "RLE_DICTIONARY"))
      << r.status.GetErrorMsg();
}

// ---------------------------------------------------------------------------
// Behaviour seen batch by batch

struct BatchScan {
  // The first failure of any step. Later steps are skipped after it, while the log and the profile
  // are still collected where they exist.
  Status status;
  // Batches with no rows are left out, since a scan may end with an empty one. The sizes are in
  // order of arrival.
  std::vector<int> batch_sizes;
  // In order of arrival and not passed through NormalRow. A test with floating-point columns
  // should therefore compare counts, or prefixes that do not reach them.
  std::vector<std::string> rows;
  std::string profile;
  std::string error_log;
};

// Runs a scan node by hand to make batch boundaries visible. One disk thread and one scanner
// thread keep the order of the rows repeatable, so callers can compare rows and batch sizes
// without sorting them.
BatchScan ScanBatches(PlanBuilder* builder, const PlanNodeSpec& scan,
                      const std::vector<TScanRangeParams>& ranges, int batch_size,
                      const std::function<void(RuntimeState*)>& before_open = nullptr) {
  BatchScan result;
  PlanRunner runner(batch_size);
  ExecEnv::TestIoMgrConfig io;
  io.num_disks = 1;
  io.threads_per_disk = 1;
  runner.set_io_mgr_config(io);
  runner.query_options()->__set_num_scanner_threads(1);
  runner.SetScanRanges(0, ranges);
  result.status = runner.Build(PlanBuilder::Flatten(scan), builder->descriptor_table());
  if (result.status.ok()) result.status = runner.Prepare();
  // Called between Prepare and Open. The runtime state is set up by then and no row has been
  // scanned yet, which is the moment to register a filter.
  if (result.status.ok() && before_open) before_open(runner.state());
  if (result.status.ok()) result.status = runner.Open();
  if (result.status.ok()) {
    ExecNode* root = runner.root();
    // Charged to the runner's memory tracker, so it must be gone before the runner is closed.
    // Declaring it inside this block does that.
    RowBatch batch(root->row_desc(), batch_size, runner.state()->instance_mem_tracker());
    bool eos = false;
    while (result.status.ok() && !eos) {
      batch.Reset();
      result.status = root->GetNext(runner.state(), &batch, &eos);
      // The batch is looked at before eos is tested again, because the call that reports the end
      // may still carry rows.
      if (batch.num_rows() > 0) result.batch_sizes.push_back(batch.num_rows());
      for (int i = 0; i < batch.num_rows(); ++i) {
        result.rows.push_back(CanonicalRow(batch.GetRow(i), root->row_desc()));
      }
    }
  }
  // The state can be missing when Build failed. With a state the log is read even after an error,
  // since it may hold the lines that explain it.
  if (runner.state() != nullptr) result.error_log = runner.state()->ErrorLog();
  if (runner.root() != nullptr) {
    std::stringstream ss;
    runner.root()->runtime_profile()->PrettyPrint(&ss);
    result.profile = ss.str();
  }
  runner.Close();
  return result;
}

// The next row group's chunks are read while a row group is assembled:
// with the scanner held inside the first group (a queue of one batch that
// nobody takes), the bytes read reach the footer range and the first two
// groups' chunks, and no more (one group ahead). Then every row arrives.
TEST_F(ParquetScannerTest, NextRowGroupIsReadWhileOneIsAssembled) {
  const std::vector<Column> columns = {{"c_int", TYPE_INT, "(i * 7919 % 1000003)::INTEGER"}};
  const int kRows = 300000;
  const std::string bytes =
      Write(columns, kRows, "COMPRESSION uncompressed, ROW_GROUP_SIZE 100000");
  ParquetFile f;
  std::string error;
  ASSERT_TRUE(Parse(bytes, &f, &error)) << error;
  // At least three groups are needed: one being assembled, one read ahead and one that must not be
  // read yet.
  ASSERT_GE(f.meta.row_groups.size(), 3u);
  const int64_t footer = std::min<int64_t>(static_cast<int64_t>(bytes.size()), 102400);
  const int64_t first_two = f.meta.row_groups[0].columns[0].meta_data.total_compressed_size +
                            f.meta.row_groups[1].columns[0].meta_data.total_compressed_size;
  // The first group has to hold more batches than the queue and the test can take up together.
  // Otherwise the scanner would finish it and start reading the third group.
  ASSERT_GT(f.meta.row_groups[0].num_rows, 4 * 1024);
  ParquetTable table(Types(columns));
  HdfsTestFile file = table.Put("f.parquet", bytes);
  // Restores the flag when the test ends, also after a failed assertion, so the queue length of 1
  // does not reach other tests.
  gflags::FlagSaver saver;
  FLAGS_max_row_batches = 1;
  PlanRunner runner(1024);
  ExecEnv::TestIoMgrConfig io;
  io.num_disks = 1;
  io.threads_per_disk = 1;
  runner.set_io_mgr_config(io);
  runner.query_options()->__set_num_scanner_threads(1);
  runner.SetScanRanges(0, Split(file));
  ASSERT_TRUE(runner.Build(PlanBuilder::Flatten(PlanBuilder::HdfsScan(0, table.tuple_id)),
                           table.builder.descriptor_table())
                  .ok());
  ASSERT_TRUE(runner.Prepare().ok());
  ASSERT_TRUE(runner.Open().ok());
  ExecNode* root = runner.root();
  // The scan is the plan's only node, so the root is the scan node and the cast holds.
  RuntimeProfile::Counter* bytes_read = static_cast<ScanNode*>(root)->bytes_read_counter();
  RowBatch batch(root->row_desc(), 1024, runner.state()->instance_mem_tracker());
  bool eos = false;
  ASSERT_TRUE(root->GetNext(runner.state(), &batch, &eos).ok());
  ASSERT_FALSE(eos);
  std::vector<std::string> rows;
  // Copies the rows out as text at once, because the batch is reset before the next GetNext and
  // its rows are gone by then.
  auto take = [&]() {
    for (int i = 0; i < batch.num_rows(); ++i) {
      rows.push_back(NormalRow(CanonicalRow(batch.GetRow(i), root->row_desc()), table.types));
    }
  };
  take();
  // The first group holds many more batches than the queue: its scanner
  // waits in it until the next GetNext.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Waits for the read-ahead, which runs in other threads. After 20 seconds it gives up, and the
  // comparison below reports how far the reads came.
  while (bytes_read->value() < footer + first_two &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // The loop ends as soon as the expected amount is reached. The pause gives a scanner that reads
  // too far the time to show it, which makes the equality an upper limit as well.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(footer + first_two, bytes_read->value());
  // Taking batches again frees the queue, and the held-up scanner goes on to the remaining groups.
  while (!eos) {
    batch.Reset();
    ASSERT_TRUE(root->GetNext(runner.state(), &batch, &eos).ok());
    take();
  }
  ASSERT_EQ(static_cast<size_t>(kRows), rows.size());
  EXPECT_EQ(Sorted(DuckRows(bytes, columns)), Sorted(rows));
  EXPECT_EQ("", runner.state()->ErrorLog());
  runner.Close();
}

TEST_F(ParquetScannerTest, BatchesCountsAndPartitionKeys) {
  const std::vector<Column>& columns = WasmColumns();
  {
    // A count of 2500 rows: full batches of empty rows, counted at once.
    const std::string bytes = WasmFile(dir_->path(), 2500, false, "none", "", 2500);
    ParquetTable table(Types(columns));
    for (size_t i = 0; i < columns.size(); ++i) {
      table.builder.MutableSlot(table.tuple_id, static_cast<int>(i))->isMaterialized = false;
    }
    HdfsTestFile file = table.Put("f.parquet", bytes);
    BatchScan r = ScanBatches(&table.builder, PlanBuilder::HdfsScan(0, table.tuple_id),
                              Split(file), 1024);
    ASSERT_TRUE(r.status.ok()) << r.status.GetErrorMsg();
    // 2500 = 1024 + 1024 + 452: a full batch while enough rows are left, then the rest.
    EXPECT_EQ((std::vector<int>{1024, 1024, 452}), r.batch_sizes);
    EXPECT_EQ(2500, CounterValue(r.profile, "RowsRead"));
  }
  {
    // One row group of 3000 rows.
    const std::string bytes = WasmFile(dir_->path(), 3000, false, "none", "", 3000);
    ParquetTable table(Types(columns));
    HdfsTestFile file = table.Put("f.parquet", bytes);
    BatchScan r = ScanBatches(&table.builder, PlanBuilder::HdfsScan(0, table.tuple_id),
                              Split(file), 1024);
    ASSERT_TRUE(r.status.ok()) << r.status.GetErrorMsg();
    EXPECT_EQ((std::vector<int>{1024, 1024, 952}), r.batch_sizes);
    EXPECT_EQ(9, CounterValue(r.profile, "NumColumns"));
  }
  {
    // Only a partition key, under a conjunct that fails on it: no rows, but
    // every row of the file counted.
    const std::string bytes = WasmFile(dir_->path(), 2000, false, "none", "", 700);
    // The key comes first and pushes the file's columns back by one, so slot i of the table is
    // column i - 1 of the file.
    std::vector<ColumnType> types = {TYPE_INT};
    for (const Column& c : columns) types.push_back(c.type);
    ParquetTable table(types, 1, {PlanBuilder::PartitionKeyLiteral(TYPE_INT, "7")});
    // Starts at 1 and leaves the key as the only materialized slot. Its value comes from the
    // partition, so no column of the file is read.
    for (size_t i = 1; i < types.size(); ++i) {
      table.builder.MutableSlot(table.tuple_id, static_cast<int>(i))->isMaterialized = false;
    }
    HdfsTestFile file = table.Put("f.parquet", bytes);
    // The partition's key is 7. The first pass keeps all 2000 rows and the second none, and both
    // must count 2000 rows as read: the counter tells what was scanned and not what was returned.
    for (int key : {7, 8}) {
      PlanNodeSpec scan = PlanBuilder::HdfsScan(0, table.tuple_id);
      scan.Conjunct(ExprBuilder::Call(
          "eq", {table.builder.SlotRef(table.tuple_id, 0), ExprBuilder::IntLiteral(TYPE_INT, key)}));
      BatchScan r = ScanBatches(&table.builder, scan, Split(file), 1024);
      ASSERT_TRUE(r.status.ok()) << r.status.GetErrorMsg();
      EXPECT_EQ(key == 7 ? 2000u : 0u, r.rows.size());
      EXPECT_EQ(2000, CounterValue(r.profile, "RowsRead"));
    }
    // The key and one file column.
    table.builder.MutableSlot(table.tuple_id, 4)->isMaterialized = true;
    // Slot 4 is c_int, the fourth column of the file behind the key. The check below looks at the
    // smallest row only, which must begin with the key's value.
    BatchScan r = ScanBatches(&table.builder, PlanBuilder::HdfsScan(0, table.tuple_id),
                              Split(file), 1024);
    ASSERT_TRUE(r.status.ok()) << r.status.GetErrorMsg();
    ASSERT_EQ(2000u, r.rows.size());
    EXPECT_EQ(0u, Sorted(r.rows)[0].find("7|"));
  }
  {
    // No rows at all.
    const std::string bytes = Write(AllColumns(), 0, "COMPRESSION snappy");
    // The file has a schema and no rows. The scan has to end normally, not to complain about
    // missing data.
    ParquetTable table(Types(AllColumns()));
    HdfsTestFile file = table.Put("f.parquet", bytes);
    ScanResult r = table.Scan(Split(file));
    ASSERT_TRUE(r.status.ok()) << r.status.GetErrorMsg();
    EXPECT_TRUE(r.rows.empty());
  }
  {
    // A limit reached in the first row group.
    const std::string bytes = WasmFile(dir_->path(), 3000, false, "snappy", "", 1000);
    ParquetTable table(Types(columns));
    HdfsTestFile file = table.Put("f.parquet", bytes);
    PlanNodeSpec scan = PlanBuilder::HdfsScan(0, table.tuple_id);
    scan.Limit(5);
    // The file has three groups of 1000 rows. Five rows end the scan while most of the file is
    // still unread, and this must not be reported as a failure.
    BatchScan r = ScanBatches(&table.builder, scan, Split(file), 1024);
    ASSERT_TRUE(r.status.ok()) << r.status.GetErrorMsg();
    EXPECT_EQ(5u, r.rows.size());
  }
}

// ---------------------------------------------------------------------------
// Counts and sums under an aggregation, against DuckDB's over the same files

// The file with a row group of no rows (one data page of no values in each
// chunk) put in front of each row group listed in 'before' (ascending; the
// number of groups puts one after the last). Only for uncompressed files
// without dictionary pages.
std::string WithEmptyRowGroups(const std::string& bytes, const std::vector<size_t>& before) {
  // Uses the first row group and its first pages as a template, so the empty groups match the
  // file's schema and codec, and empties them field by field. The file's num_rows stays right,
  // since the new groups add nothing.
  ParquetFile f;
  std::string error;
  CHECK(Parse(bytes, &f, &error)) << error;
  parquet::RowGroup group = f.meta.row_groups[0];
  group.num_rows = 0;
  group.total_byte_size = 0;
  std::vector<std::vector<Page>> chunks;
  for (size_t c = 0; c < group.columns.size(); ++c) {
    parquet::ColumnMetaData& m = group.columns[c].meta_data;
    // A dictionary page would have to be emptied as well, and its offset kept in step. The
    // function only handles chunks that begin with a data page, and this check and the one on the
    // page type enforce it.
    CHECK(!m.__isset.dictionary_page_offset);
    m.num_values = 0;
    m.__isset.statistics = false;
    Page page = f.chunks[0][c].front();
    CHECK(page.header.type == parquet::PageType::DATA_PAGE);
    page.header.data_page_header.num_values = 0;
    page.header.data_page_header.__isset.statistics = false;
    // Page body and both sizes are emptied together, so the reader finds a header with nothing
    // behind it and goes on at the next header.
    page.header.compressed_page_size = 0;
    page.header.uncompressed_page_size = 0;
    page.header.__isset.crc = false;
    page.data.clear();
    m.total_uncompressed_size = 0;
    chunks.push_back({page});
  }
  // Inserts from the back, so positions further to the front stay valid. For six groups and {0, 0,
  // 3, 6} the insertions happen at 6, 3, 0 and 0. The result is two empty groups, three full ones,
  // an empty one, three full ones and a last empty one: ten in all.
  for (auto it = before.rbegin(); it != before.rend(); ++it) {
    f.meta.row_groups.insert(f.meta.row_groups.begin() + static_cast<int64_t>(*it), group);
    // The pages go in at the same index as the metadata. Serialize pairs the two by position and
    // would otherwise write one group's pages under another's description.
    f.chunks.insert(f.chunks.begin() + static_cast<int64_t>(*it), chunks);
  }
  return f.Serialize();
}

// count(*), sum(c) and both under "k = v", through the aggregation of the
// scan harness, equal DuckDB's answers over the same bytes, at batch sizes
// 1, 100 and 1024: files of many row groups, of one row a group, with row
// groups of no rows, of no rows at all. A count alone reads no column: its
// batches are full whatever the row groups, and every row is counted at
// once from the footer.
TEST_F(ParquetScannerTest, CountsAndSumsAgreeWithDuckDb) {
  const std::vector<Column> duck_columns = {
      {"c_int", TYPE_INT, "((i * 37) % 1000 - 500)::INTEGER"},
      {"c_opt", TYPE_INT, "CASE WHEN i % 4 = 0 THEN NULL ELSE (i % 9)::INTEGER END"},
  };
  const std::vector<Column>& wasm_columns = WasmColumns();
  const int kWasmInt = 3;  // c_int
  const int kWasmOpt = 8;  // c_opt: NULL every fourth row, else i % 9
  ASSERT_EQ("c_int", wasm_columns[kWasmInt].name);
  ASSERT_EQ("c_opt", wasm_columns[kWasmOpt].name);
  // 530 rows in groups of 100 make six groups, the last with 30 rows. That is why the list {0, 0,
  // 3, 6} further down ends behind the last group.
  const std::string wasm_plain = WasmFile(dir_->path(), 530, false, "none", "", 100);
  struct Case {
    std::string name;
    std::string bytes;
    std::vector<Column> columns;
    // Indexes into 'columns', as is key_column. One case uses the same column for both, so that a
    // query with a conjunct needs a single reader.
    int sum_column;
    int key_column;
    // A lower bound that proves the file has the shape its name promises. 1000 rows in groups of 7
    // take 143 groups, the last with 6 rows.
    size_t min_row_groups;
    // The file DuckDB is asked about (empty: 'bytes').
    std::string duck_bytes;
  };
  const std::vector<Case> cases = {
      {"DuckDB, many row groups, snappy",
       Write(duck_columns, 20000, "COMPRESSION snappy, ROW_GROUP_SIZE 2048"), duck_columns, 0, 1,
       5, ""},
      {"DuckDB, many row groups, gzip",
       Write(duck_columns, 9000, "COMPRESSION gzip, ROW_GROUP_SIZE 2048"), duck_columns, 1, 0, 3,
       ""},
      {"DuckDB, no rows", Write(duck_columns, 0, "COMPRESSION snappy"), duck_columns, 0, 1, 0, ""},
      {"parquet-wasm, one row a group", WasmFile(dir_->path(), 150, false, "none", "", 1),
       wasm_columns, kWasmInt, kWasmOpt, 150, ""},
      {"parquet-wasm, seven rows a group", WasmFile(dir_->path(), 1000, false, "snappy", "", 7),
       wasm_columns, kWasmOpt, kWasmOpt, 143, ""},
      {"parquet-wasm, empty row groups first, inside and last",
       WithEmptyRowGroups(wasm_plain, {0, 0, 3, 6}), wasm_columns, kWasmInt, kWasmOpt, 10,
       wasm_plain},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParquetFile parsed;
    std::string error;
    ASSERT_TRUE(Parse(c.bytes, &parsed, &error)) << error;
    ASSERT_GE(parsed.meta.row_groups.size(), c.min_row_groups);
    // For the file with empty groups DuckDB is asked about the one it was made from. Both hold the
    // same rows, and the expectation does not depend on how DuckDB treats empty groups.
    const std::string path = PutForDuck(c.duck_bytes.empty() ? c.bytes : c.duck_bytes);
    const std::string sum_name = c.columns[c.sum_column].name;
    const std::string key_name = c.columns[c.key_column].name;
    const int64_t key = 3;
    // Runs one query and returns its single value. An error is recorded without stopping, and the
    // empty answer then fails the comparisons that use it.
    auto duck = [&](const std::string& select, const std::string& where) {
      std::string answer;
      const std::string e = duck_->Run("SELECT " + select + " FROM read_parquet('" + path + "')" +
                                       where, nullptr, &answer);
      EXPECT_EQ("", e);
      return answer;
    };
    // Gives count and sum in one text such as "150|-1234". concat_ws leaves out NULL arguments, so
    // a sum over no rows is turned into the word NULL first; without this the field would be
    // missing.
    const std::string sum_text =
        "concat_ws('|', count(*), coalesce(CAST(sum(" + sum_name + ") AS VARCHAR), 'NULL'))";
    const std::string expected_count = duck("CAST(count(*) AS VARCHAR)", "");
    const std::string expected_sum = duck(sum_text, "");
    const std::string expected_conjunct =
        duck(sum_text, " WHERE " + key_name + " = " + std::to_string(key));
    const int64_t rows = std::stoll(expected_count);
    // Compares the footer with DuckDB's count, so that 'rows' can be used below both as the number
    // of rows read and as the base for the batch sizes.
    ASSERT_EQ(parsed.meta.num_rows, rows);
    ParquetTable table(Types(c.columns));
    HdfsTestFile file = table.Put("f.parquet", c.bytes);
    for (int batch_size : {1, 100, 1024}) {
      SCOPED_TRACE(batch_size);
      struct Query {
        ScanQuery::Shape shape;
        const std::string* expected;
      };
      for (const Query& q : {Query{ScanQuery::kCount, &expected_count},
                             Query{ScanQuery::kSum, &expected_sum},
                             Query{ScanQuery::kConjunct, &expected_conjunct}}) {
        SCOPED_TRACE(q.shape);
        ScanQuery query;
        query.shape = q.shape;
        query.sum_column = c.sum_column;
        query.conjunct_column = c.key_column;
        query.conjunct_value = key;
        ScanQueryOptions options;
        options.batch_size = batch_size;
        // Compiled at one batch size only: compiling is what takes long here.
        options.codegen = batch_size == 1024;
        ScanQueryResult result;
        Status status =
            RunScanQuery(query, options, &table.builder, table.tuple_id, Split(file), &result);
        ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
        EXPECT_EQ(*q.expected, result.row);
        EXPECT_EQ("", result.error_log);
        EXPECT_EQ(rows, CounterValue(result.profile, "RowsRead"));
        // Readers only for the columns the query reads, none without rows.
        const int readers = q.shape == ScanQuery::kCount || rows == 0 ? 0
                            : q.shape == ScanQuery::kSum || c.sum_column == c.key_column ? 1
                                                                                         : 2;
        EXPECT_EQ(readers, CounterValue(result.profile, "NumColumns"));
      }
      // The count's rows batch by batch: full batches, the rest in the last.
      for (size_t i = 0; i < c.columns.size(); ++i) {
        table.builder.MutableSlot(table.tuple_id, static_cast<int>(i))->isMaterialized = false;
      }
      // Turning slots on or off changes which ones take up room in the tuple, so its layout is
      // computed again before the next scan.
      table.builder.RelayoutTuple(table.tuple_id);
      BatchScan r = ScanBatches(&table.builder, PlanBuilder::HdfsScan(0, table.tuple_id),
                                Split(file), batch_size);
      ASSERT_TRUE(r.status.ok()) << r.status.GetErrorMsg();
      // 20,000 rows at a batch size of 1024 give 19 full batches and one of 544; with no rows the
      // list is empty. Row groups play no part in this, although a group may hold a single row.
      std::vector<int> expected_batches(static_cast<size_t>(rows / batch_size), batch_size);
      if (rows % batch_size != 0) expected_batches.push_back(static_cast<int>(rows % batch_size));
      EXPECT_EQ(expected_batches, r.batch_sizes);
      // A limit: as many rows as it allows, with or without a column read.
      for (bool with_column : {false, true}) {
        table.builder.MutableSlot(table.tuple_id, c.sum_column)->isMaterialized = with_column;
        table.builder.RelayoutTuple(table.tuple_id);
        // A limit of one row, one that equals the whole file in the case with 150 rows, and one
        // that no file reaches. In the last case the scan ends because the file does, and it must
        // return all rows.
        for (int64_t limit : {int64_t{1}, int64_t{150}, rows + 1}) {
          SCOPED_TRACE(std::to_string(limit) + (with_column ? " with a column" : " count"));
          PlanNodeSpec scan = PlanBuilder::HdfsScan(0, table.tuple_id);
          scan.Limit(limit);
          BatchScan l = ScanBatches(&table.builder, scan, Split(file), batch_size);
          ASSERT_TRUE(l.status.ok()) << l.status.GetErrorMsg();
          // The smaller of the limit and the file's rows, which is 0 for the file without rows
          // whatever the limit.
          EXPECT_EQ(std::min(limit, rows), static_cast<int64_t>(l.rows.size()));
          EXPECT_EQ("", l.error_log);
        }
      }
    }
  }
}

// "DecompressionTime" is the time the scanner spent decompressing pages:
// none without a codec, some with one, and never more than the scan took
// (one scanner thread, so its time lies inside the query's own steps), for
// a query of one column as for one of all.
TEST_F(ParquetScannerTest, DecompressionTimeLiesWithinTheScan) {
  const std::vector<Column> columns = AllColumns();
  for (const char* codec : {"uncompressed", "snappy", "gzip"}) {
    SCOPED_TRACE(codec);
    const std::string bytes =
        Write(columns, 20000, std::string("COMPRESSION ") + codec + ", ROW_GROUP_SIZE 4096");
    ParquetTable table(Types(columns));
    HdfsTestFile file = table.Put("f.parquet", bytes);
    for (ScanQuery::Shape shape : {ScanQuery::kSum, ScanQuery::kAllColumns}) {
      SCOPED_TRACE(shape);
      ScanQuery query;
      query.shape = shape;
      // Column 3 is c_int, which the assertion below confirms by its type, so that a reordered
      // list fails here and not with a strange sum.
      query.sum_column = 3;
      ASSERT_EQ(TYPE_INT, columns[query.sum_column].type.type);
      ScanQueryOptions options;
      // With several scanner threads the times spent decompressing would add up and could exceed
      // the time that passed. With one thread the bound at the end of the loop holds.
      options.num_scanner_threads = 1;
      options.codegen = false;
      ScanQueryResult result;
      Status status =
          RunScanQuery(query, options, &table.builder, table.tuple_id, Split(file), &result);
      ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
      EXPECT_EQ("", result.error_log);
      // An exact zero is demanded without a codec: the timer must not run for pages that are
      // merely passed on.
      if (std::string(codec) == "uncompressed") {
        EXPECT_EQ(0, result.decompression_ns);
      } else {
        EXPECT_GT(result.decompression_ns, 0);
      }
      EXPECT_LE(result.decompression_ns, result.open_ns + result.get_all_ns);
    }
  }
}

// A footer whose row counts disagree with the column chunks: a count reads
// no column and gives the footer's count, as DuckDB's count(*) does; a scan
// that reads a column finds the rows missing or extra and says so (logged,
// an error with abort_on_error), its sum over the rows the chunks hold up
// to the stated count.
TEST_F(ParquetScannerTest, FooterRowCountsDisagreeingWithTheChunks) {
  const std::vector<Column>& columns = WasmColumns();
  const int kInt = 3;
  // 600 rows in three groups of 200. The delta goes to the middle group, which gives the 205 and
  // 195 rows named in the messages.
  const std::string bytes = WasmFile(dir_->path(), 600, false, "none", "", 200);
  std::string expected_sum;
  ASSERT_EQ("", duck_->Run("SELECT CAST(sum(c_int) AS VARCHAR) FROM read_parquet('" +
                               PutForDuck(bytes) + "')", nullptr, &expected_sum));
  struct Case {
    std::string name;
    int64_t delta;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"rows stated that the chunks lack", 5,
       "[1] there are 205 rows, but only 200 rows were read."},
      {"rows the chunks hold beyond those stated", -5,
       "[1] there are 195 rows, but there is at least one more row in the file."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParquetFile f;
    std::string error;
    ASSERT_TRUE(Parse(bytes, &f, &error)) << error;
    // The file's total moves with the group's, so the footer agrees with itself. Only the chunks,
    // whose value counts stay at 200, contradict it.
    f.meta.num_rows += c.delta;
    f.meta.row_groups[1].num_rows += c.delta;
    const std::string damaged = f.Serialize();
    const std::string path = PutForDuck(damaged);
    std::string duck_count;
    ASSERT_EQ("", duck_->Run("SELECT CAST(count(*) AS VARCHAR) FROM read_parquet('" + path + "')",
                             nullptr, &duck_count));
    ASSERT_EQ(std::to_string(600 + c.delta), duck_count);
    // Rows beyond those stated are not returned, as DuckDB does not return
    // them; rows stated but missing cannot be, DuckDB's sum fails on them.
    std::string expected_row = "600|" + expected_sum;
    // With five rows fewer the expected answer comes from DuckDB reading the damaged file. With
    // five more DuckDB cannot answer, so the expectation stays at the 600 rows the chunks really
    // hold and the sum over them.
    if (c.delta < 0) {
      ASSERT_EQ("", duck_->Run("SELECT concat_ws('|', count(*), sum(c_int)) FROM read_parquet('" +
                                   path + "')", nullptr, &expected_row));
    }
    ParquetTable table(Types(columns));
    HdfsTestFile file = table.Put("f.parquet", damaged);
    // A default query is the plain count. It takes its answer from the footer, wrong as that is,
    // and has nothing to compare it with, so the log stays empty.
    ScanQuery count;
    ScanQueryResult counted;
    Status status = RunScanQuery(count, ScanQueryOptions(), &table.builder, table.tuple_id,
                                 Split(file), &counted);
    ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
    EXPECT_EQ(duck_count, counted.row);
    EXPECT_EQ("", counted.error_log);
    ScanQuery sum;
    sum.shape = ScanQuery::kSum;
    sum.sum_column = kInt;
    for (bool abort_on_error : {false, true}) {
      SCOPED_TRACE(abort_on_error);
      ScanQueryOptions options;
      options.abort_on_error = abort_on_error;
      ScanQueryResult result;
      status = RunScanQuery(sum, options, &table.builder, table.tuple_id, Split(file), &result);
      // The same finding shows up in two places: as the query's error with the option set, and in
      // the error log beside a result without it.
      if (abort_on_error) {
        ASSERT_FALSE(status.ok());
        EXPECT_NE(std::string::npos, status.GetErrorMsg().find(c.message))
            << status.GetErrorMsg();
        EXPECT_NE(std::string::npos, status.GetErrorMsg().find("Metadata states that in group "))
            << status.GetErrorMsg();
      } else {
        ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
        EXPECT_EQ(expected_row, result.row);
        EXPECT_NE(std::string::npos, result.error_log.find(c.message)) << result.error_log;
      }
    }
  }
}

// The slot of no column the count-star shape adds to a table's tuple.
int CountStarSlotOf(PlanBuilder* builder, int tuple_id) {
  // Looks through the slots of all tuples, as the table keeps them in one list. A position of -1
  // marks a slot without a column. If none exists for this tuple the result is -1, which the
  // caller tests for.
  for (const TSlotDescriptor& slot : builder->descriptor_table().slotDescriptors) {
    if (slot.parent == tuple_id && slot.columnPos == -1) return slot.id;
  }
  return -1;
}

// count(*) as the planner plans it over Parquet files (the scan gives one
// row per row group holding the footer's count, a merging aggregation sums
// them) equals DuckDB's count over the same bytes: many row groups, one row
// a group, row groups of no rows, no rows, footers whose counts disagree
// with the chunks; each file whole and cut into 2 and 3 splits (the split
// at offset 0 reads the footer), at batch sizes 1 and 1024, interpreted and
// compiled. The scan's own rows are the counts of the non-empty row groups
// in file order, and the rows-read counter grows by the file's rows.
TEST_F(ParquetScannerTest, CountStarFromRowGroupCountsAgreesWithDuckDb) {
  const std::vector<Column> duck_columns = {
      {"c_int", TYPE_INT, "((i * 37) % 1000 - 500)::INTEGER"},
      {"c_opt", TYPE_INT, "CASE WHEN i % 4 = 0 THEN NULL ELSE (i % 9)::INTEGER END"},
  };
  const std::vector<Column>& wasm_columns = WasmColumns();
  const std::string wasm_plain = WasmFile(dir_->path(), 530, false, "none", "", 100);
  // Writes a file of its own for each call and shifts the middle group's count and the file's
  // total by 'delta'. The pages and their value counts stay as written.
  auto disagreeing = [&](int64_t delta) {
    ParquetFile f;
    std::string error;
    CHECK(Parse(WasmFile(dir_->path(), 600, false, "none", "", 200), &f, &error)) << error;
    f.meta.num_rows += delta;
    f.meta.row_groups[1].num_rows += delta;
    return f.Serialize();
  };
  struct Case {
    std::string name;
    std::string bytes;
    std::vector<Column> columns;
  };
  const std::vector<Case> cases = {
      {"DuckDB, many row groups, snappy",
       Write(duck_columns, 20000, "COMPRESSION snappy, ROW_GROUP_SIZE 2048"), duck_columns},
      {"DuckDB, no rows", Write(duck_columns, 0, "COMPRESSION snappy"), duck_columns},
      {"parquet-wasm, one row a group", WasmFile(dir_->path(), 150, false, "none", "", 1),
       wasm_columns},
      {"parquet-wasm, empty row groups first, inside and last",
       WithEmptyRowGroups(wasm_plain, {0, 0, 3, 6}), wasm_columns},
      {"footer states rows the chunks lack", disagreeing(5), wasm_columns},
      {"footer states fewer rows than the chunks hold", disagreeing(-5), wasm_columns},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParquetFile parsed;
    std::string error;
    ASSERT_TRUE(Parse(c.bytes, &parsed, &error)) << error;
    std::string expected_count;
    ASSERT_EQ("", duck_->Run("SELECT CAST(count(*) AS VARCHAR) FROM read_parquet('" +
                                 PutForDuck(c.bytes) + "')", nullptr, &expected_count));
    // DuckDB also answers count(*) from the footer, so the stated number is expected even where
    // the chunks hold another one.
    ASSERT_EQ(std::to_string(parsed.meta.num_rows), expected_count);
    std::vector<std::string> group_counts;
    for (const parquet::RowGroup& g : parsed.meta.row_groups) {
      // A group without rows gives no row at all, not a row with a 0.
      if (g.num_rows > 0) group_counts.push_back(std::to_string(g.num_rows));
    }
    ParquetTable table(Types(c.columns));
    HdfsTestFile file = table.Put("f.parquet", c.bytes);
    for (int splits = 1; splits <= 3; ++splits) {
      SCOPED_TRACE(std::to_string(splits) + " splits");
      std::vector<int64_t> cuts;
      // Cuts at equal distances: half the file for two splits, a third and two thirds for three.
      // However the file is cut, the footer's counts must enter the sum once.
      for (int i = 1; i < splits; ++i) cuts.push_back(file.file_length * i / splits);
      for (int batch_size : {1, 1024}) {
        SCOPED_TRACE(batch_size);
        ScanQuery query;
        query.shape = ScanQuery::kCountStar;
        ScanQueryOptions options;
        options.batch_size = batch_size;
        options.codegen = batch_size == 1024;
        ScanQueryResult result;
        Status status = RunScanQuery(query, options, &table.builder, table.tuple_id,
                                     Split(file, cuts), &result);
        ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
        EXPECT_EQ(expected_count, result.row);
        EXPECT_EQ(parsed.meta.num_rows, CounterValue(result.profile, "RowsRead"));
        EXPECT_EQ(0, CounterValue(result.profile, "NumColumns"));
        EXPECT_EQ(splits - 1,
                  CountOf(result.error_log,
                          "Parquet file should not be split into multiple hdfs-blocks. file="));
      }
      // The scan alone: a row per row group of rows, each counted once.
      const int slot = CountStarSlotOf(&table.builder, table.tuple_id);
      ASSERT_NE(-1, slot);
      PlanNodeSpec scan = PlanBuilder::HdfsScan(0, table.tuple_id);
      scan.tnode.hdfs_scan_node.__set_count_star_slot_id(slot);
      BatchScan r = ScanBatches(&table.builder, scan, Split(file, cuts), 1024);
      ASSERT_TRUE(r.status.ok()) << r.status.GetErrorMsg();
      // Compared without sorting: one scanner thread reads the groups in file order, and each row
      // must be the count of its own group.
      EXPECT_EQ(group_counts, r.rows);
      EXPECT_EQ(parsed.meta.num_rows, CounterValue(r.profile, "RowsRead"));
    }
  }
}

// Row-group counts beside a partition key: the key's conjunct keeps every
// group's row or none. A count star slot is refused beside a column of the
// files, on a slot that is not a BIGINT, and over files of another format.
TEST_F(ParquetScannerTest, CountStarSlotWithKeysAndRefusals) {
  const std::vector<Column>& columns = WasmColumns();
  const std::string bytes = WasmFile(dir_->path(), 2000, false, "none", "", 700);
  std::vector<ColumnType> types = {TYPE_INT};
  for (const Column& c : columns) types.push_back(c.type);
  ParquetTable table(types, 1, {PlanBuilder::PartitionKeyLiteral(TYPE_INT, "7")});
  HdfsTestFile file = table.Put("f.parquet", bytes);
  // A BIGINT slot that belongs to no column. It takes the row count of each group, here 700, 700
  // and 600 for 2000 rows.
  const int slot = table.builder.AddSlotOfNoColumn(table.tuple_id, ColumnType(TYPE_BIGINT));
  for (size_t i = 1; i < types.size(); ++i) {
    table.builder.MutableSlot(table.tuple_id, static_cast<int>(i))->isMaterialized = false;
  }
  // Adding a slot and turning others off both change the tuple, so the layout is computed once
  // after the two steps.
  table.builder.RelayoutTuple(table.tuple_id);
  for (int key : {7, 8}) {
    SCOPED_TRACE(key);
    PlanNodeSpec scan = PlanBuilder::HdfsScan(0, table.tuple_id);
    scan.tnode.hdfs_scan_node.__set_count_star_slot_id(slot);
    scan.Conjunct(ExprBuilder::Call(
        "eq", {table.builder.SlotRef(table.tuple_id, 0), ExprBuilder::IntLiteral(TYPE_INT, key)}));
    BatchScan r = ScanBatches(&table.builder, scan, Split(file), 1024);
    ASSERT_TRUE(r.status.ok()) << r.status.GetErrorMsg();
    // Each row is the key followed by a group's count. The conjunct on the key is decided alike
    // for every group, so either all three rows are there or none. RowsRead counts the file's 2000
    // rows both times.
    EXPECT_EQ(key == 7 ? (std::vector<std::string>{"7|700", "7|700", "7|600"})
                       : std::vector<std::string>{},
              r.rows);
    EXPECT_EQ(2000, CounterValue(r.profile, "RowsRead"));
  }
  {
    // Beside a column of the files.
    table.builder.MutableSlot(table.tuple_id, 4)->isMaterialized = true;
    table.builder.RelayoutTuple(table.tuple_id);
    // The count star slot stays valid, but slot 4, a column of the file, is now read as well. A
    // row standing for a whole group has no single value to give for it, so the scan is refused.
    PlanNodeSpec scan = PlanBuilder::HdfsScan(0, table.tuple_id);
    scan.tnode.hdfs_scan_node.__set_count_star_slot_id(slot);
    BatchScan r = ScanBatches(&table.builder, scan, Split(file), 1024);
    ASSERT_FALSE(r.status.ok());
    EXPECT_NE(std::string::npos,
              r.status.GetErrorMsg().find("has a count star slot and reads columns of its files"))
        << r.status.GetErrorMsg();
    // On the key's INT slot.
    table.builder.MutableSlot(table.tuple_id, 4)->isMaterialized = false;
    table.builder.RelayoutTuple(table.tuple_id);
    // Points the setting at the key's slot, an INT. The file column is turned off again first,
    // since otherwise the error before this one would appear.
    scan.tnode.hdfs_scan_node.__set_count_star_slot_id(table.builder.SlotId(table.tuple_id, 0));
    r = ScanBatches(&table.builder, scan, Split(file), 1024);
    ASSERT_FALSE(r.status.ok());
    EXPECT_NE(std::string::npos, r.status.GetErrorMsg().find("is not a materialized BIGINT slot"))
        << r.status.GetErrorMsg();
  }
  {
    // A table with a Parquet and a text partition.
    PlanBuilder builder;
    const int tuple_id = builder.AddTuple({ColumnType(TYPE_INT)});
    const std::string location = "/warehouse/parquet/mixed";
    HdfsTableSpec spec;
    HdfsPartitionSpec parquet;
    parquet.id = 1;
    parquet.location = location + "/p";
    parquet.file_format = THdfsFileFormat::PARQUET;
    // Copied from the Parquet partition, then given its own id, location and format. The id has to
    // differ, because the error names the offending partition as 2.
    HdfsPartitionSpec text = parquet;
    text.id = 2;
    text.location = location + "/t";
    text.file_format = THdfsFileFormat::TEXT;
    spec.partitions = {parquet, text};
    builder.SetHdfsTable(tuple_id, spec);
    builder.MutableSlot(tuple_id, 0)->isMaterialized = false;
    const int count_slot = builder.AddSlotOfNoColumn(tuple_id, ColumnType(TYPE_BIGINT));
    HdfsTestFile pq = HdfsTestRoot::Get()->WriteFile(1, parquet.location, "f.parquet",
                                                     Write({{"a", TYPE_INT, "i::INTEGER"}}, 10, "COMPRESSION snappy"));
    HdfsTestFile txt = HdfsTestRoot::Get()->WriteFile(2, text.location, "f.txt", "1\n2\n");
    // Ranges of both partitions go into one scan. One Parquet partition is not enough to allow the
    // slot: every partition has to state its row counts in a footer.
    std::vector<TScanRangeParams> ranges = Split(pq);
    for (const TScanRangeParams& p : Split(txt)) ranges.push_back(p);
    PlanNodeSpec scan = PlanBuilder::HdfsScan(0, tuple_id);
    scan.tnode.hdfs_scan_node.__set_count_star_slot_id(count_slot);
    BatchScan r = ScanBatches(&builder, scan, ranges, 1024);
    ASSERT_FALSE(r.status.ok());
    EXPECT_NE(std::string::npos,
              r.status.GetErrorMsg().find("has a count star slot, but partition 2"))
        << r.status.GetErrorMsg();
    EXPECT_NE(std::string::npos, r.status.GetErrorMsg().find("is not stored as Parquet"))
        << r.status.GetErrorMsg();
  }
}

// A filter that rejects rows is applied; one probed for fewer than a tenth
// of more than 10,000 values is dropped at the next page.
TEST_F(ParquetScannerTest, BitmapFilters) {
  const std::vector<Column> columns = {{"a", TYPE_INT, "i::INTEGER"},
                                       {"b", TYPE_INT, "(i * 3)::INTEGER"}};
  const int kRows = 30000;
  const std::string bytes = Write(columns, kRows, "COMPRESSION uncompressed, ROW_GROUP_SIZE 2048");
  ParquetFile parsed;
  std::string error;
  ASSERT_TRUE(Parse(bytes, &parsed, &error)) << error;
  ParquetTable table(Types(columns));
  HdfsTestFile file = table.Put("f.parquet", bytes);
  // 'a' passes about one value in 16; 'b' passes none.
  std::unique_ptr<Bitmap> a_filter;
  std::unique_ptr<Bitmap> b_filter;
  int seed = -1;
  BatchScan r = ScanBatches(&table.builder, PlanBuilder::HdfsScan(0, table.tuple_id),
                            Split(file), 1024, [&](RuntimeState* state) {
                              // The hash seed and the bitmap size belong to the prepared query and
                              // are not known earlier, which is why the filters are filled in this
                              // callback.
                              seed = state->fragment_hash_seed();
                              const int size = state->slot_filter_bitmap_size();
                              a_filter.reset(new Bitmap(size));
                              b_filter.reset(new Bitmap(size));
                              // Sets the bits 3, 19, 35 and so on, one in 16. b_filter is left
                              // without any bit, so nothing passes it as long as it is in use.
                              for (int k = 3; k < size; k += 16) a_filter->Set<false>(k, true);
                              state->AddBitmapFilter(table.builder.SlotId(table.tuple_id, 0),
                                                     a_filter.get());
                              state->AddBitmapFilter(table.builder.SlotId(table.tuple_id, 1),
                                                     b_filter.get());
                            });
  ASSERT_TRUE(r.status.ok()) << r.status.GetErrorMsg();
  // Repeats the scanner's test: hash the value with the query's seed and look up the bit. The
  // values that pass depend on the seed, so the expected rows can only be computed after the scan.
  auto a_passes = [&](int32_t v) {
    return a_filter->Get<true>(RawValue::GetHashValue(&v, TYPE_INT, static_cast<uint32_t>(seed)));
  };
  // Where 'b''s filter goes: the first page of 'b' that starts after more
  // than 10,000 values with fewer than a tenth of them probed.
  int64_t values = 0;
  int64_t probes = 0;
  int64_t drop_at = -1;
  for (const auto& group : parsed.chunks) {
    // Walks the pages of column b, because its filter is the one that gets dropped and the
    // decision falls where one of its pages begins.
    for (const Page& page : group[1]) {
      if (page.header.type != parquet::PageType::DATA_PAGE) continue;
      // Decided at the start of a page, before its own values are added. With pages of 2048
      // values, the first start past 10,000 is 10,240; a tenth of that is 1,024, more than the
      // roughly 640 values that passed a_filter, so b_filter would be dropped there.
      if (drop_at < 0 && values > 10000 && values * 0.1 > probes) drop_at = values;
      for (int i = 0; i < page.header.data_page_header.num_values; ++i) {
        // b is probed only for rows that passed a_filter. Column a holds the row number itself, so
        // values + i is the value to test.
        if (a_passes(static_cast<int32_t>(values + i))) ++probes;
      }
      values += page.header.data_page_header.num_values;
    }
  }
  ASSERT_GT(drop_at, 0);
  std::vector<std::string> expected;
  for (int i = 0; i < kRows; ++i) {
    // Before drop_at the empty filter rejects everything. From there on, rows need only pass
    // a_filter.
    if (a_passes(i) && i >= drop_at) expected.push_back(std::to_string(i) + "|" + std::to_string(i * 3));
  }
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(Sorted(expected), Sorted(r.rows));
}

// ---------------------------------------------------------------------------
// Pages across buffers, empty pages, cached reads

TEST_F(ParquetScannerTest, PageHeadersAcrossBuffers) {
  const std::vector<Column> columns = {{"s", TYPE_STRING, "'s' || i::VARCHAR"},
                                       {"n", TYPE_INT, "CASE WHEN i % 3 = 0 THEN NULL ELSE i::INTEGER END"}};
  const std::string bytes = Write(columns, 300, "COMPRESSION uncompressed");
  const std::vector<std::string> expected = Sorted(DuckRows(bytes, columns));
  ParquetFile parsed;
  std::string error;
  ASSERT_TRUE(Parse(bytes, &parsed, &error)) << error;
  // Statistics make each data page header about 150 bytes long.
  for (auto& group : parsed.chunks) {
    for (auto& chunk : group) {
      for (Page& page : chunk) {
        if (page.header.type != parquet::PageType::DATA_PAGE) continue;
        parquet::Statistics stats;
        stats.__set_min(std::string(60, 'a'));
        stats.__set_max(std::string(60, 'z'));
        page.header.data_page_header.__set_statistics(stats);
      }
    }
  }
  ThriftSerializer serializer(true);
  std::vector<uint8_t> header;
  ASSERT_TRUE(serializer.Serialize(parsed.chunks[0][0].back().header, &header).ok());
  // Confirms that the headers really are long. With short ones, few of the shifts below would put
  // a buffer boundary inside a header.
  EXPECT_GE(header.size(), 140u);
  const int kBuffer = 512;
  // Every shift from 0 to 511 is tried, so with buffers of 512 bytes a boundary falls on each
  // position of a header at some point.
  for (int shift = 0; shift < kBuffer; ++shift) {
    SCOPED_TRACE(shift);
    ParquetFile f = parsed;
    // An index page of 'shift' bytes moves every header of the chunk.
    for (auto& group : f.chunks) {
      for (auto& chunk : group) {
        // One page per chunk, so the headers of later chunks move as well and by a growing amount.
        // At shift 0 the page has an empty body, which a reader must also be able to skip.
        Page index;
        index.header.type = parquet::PageType::INDEX_PAGE;
        index.data = std::string(shift, 'i');
        index.header.compressed_page_size = index.header.uncompressed_page_size = shift;
        chunk.insert(chunk.begin(), index);
      }
    }
    ParquetTable table(Types(columns));
    HdfsTestFile file = table.Put("f.parquet", f.Serialize());
    ScanResult r = table.Scan(Split(file), Buffers(kBuffer));
    ASSERT_TRUE(r.status.ok()) << r.status.GetErrorMsg();
    ASSERT_EQ(expected, Sorted(r.rows));
  }
  // Headers longer than every buffer (long statistics) read as well.
  {
    ParquetFile f = parsed;
    for (auto& group : f.chunks) {
      for (auto& chunk : group) {
        for (Page& page : chunk) {
          if (page.header.type == parquet::PageType::DATA_PAGE) {
            // 5000 bytes do not fit into a 512-byte buffer, so a header now spans about ten of
            // them and has to be gathered from more than two pieces.
            page.header.data_page_header.statistics.__set_max(std::string(5000, 'z'));
          }
        }
      }
    }
    ParquetTable table(Types(columns));
    HdfsTestFile file = table.Put("f.parquet", f.Serialize());
    ScanResult r = table.Scan(Split(file), Buffers(kBuffer));
    ASSERT_TRUE(r.status.ok()) << r.status.GetErrorMsg();
    EXPECT_EQ(expected, Sorted(r.rows));
  }
}

// A REQUIRED column whose chunk holds pages of no values before and between
// its pages: the pages after them are read.
TEST_F(ParquetScannerTest, EmptyRequiredPagesAreSkipped) {
  const std::vector<Column> columns = {{"a", TYPE_INT, "i::INTEGER"},
                                       {"b", TYPE_BIGINT, "(i * 5)::BIGINT"}};
  const std::string bytes =
      Write(columns, 5000, "COMPRESSION uncompressed, ROW_GROUP_SIZE 2048");
  const std::vector<std::string> expected = Sorted(DuckRows(bytes, columns));
  ParquetFile f;
  std::string error;
  ASSERT_TRUE(Parse(bytes, &f, &error)) << error;
  // Element 1 is column a. The footer alone would now contradict the pages, which still begin with
  // levels; the loop below removes these. This is possible because a holds no NULLs.
  f.meta.schema[1].repetition_type = parquet::FieldRepetitionType::REQUIRED;
  Page empty;
  empty.header.type = parquet::PageType::DATA_PAGE;
  empty.header.compressed_page_size = empty.header.uncompressed_page_size = 0;
  empty.header.__set_data_page_header(parquet::DataPageHeader());
  // An empty page adds nothing to the chunk's value count, so the footer needs no change for the
  // inserted pages.
  empty.header.data_page_header.num_values = 0;
  empty.header.data_page_header.encoding = parquet::Encoding::PLAIN;
  empty.header.data_page_header.definition_level_encoding = parquet::Encoding::RLE;
  empty.header.data_page_header.repetition_level_encoding = parquet::Encoding::RLE;
  for (auto& group : f.chunks) {
    std::vector<Page> pages;
    for (Page page : group[0]) {
      if (page.header.type == parquet::PageType::DATA_PAGE) {
        // REQUIRED pages carry no levels.
        int32_t levels;
        memcpy(&levels, page.data.data(), 4);
        // Drops the 4-byte length and the levels behind it. A level section of 3 bytes takes off 7
        // in all, and the page begins with its first value.
        page.data = page.data.substr(4 + levels);
        page.header.compressed_page_size = page.header.uncompressed_page_size =
            static_cast<int>(page.data.size());
        // An empty page goes in front of each data page and, after the loop, one behind the last,
        // so the reader meets them at the start, in the middle and at the end of the chunk.
        pages.push_back(empty);
      }
      pages.push_back(page);
    }
    pages.push_back(empty);
    group[0] = pages;
  }
  ParquetTable table(Types(columns));
  HdfsTestFile file = table.Put("f.parquet", f.Serialize());
  ScanResult r = table.Scan(Split(file));
  ASSERT_TRUE(r.status.ok()) << r.status.GetErrorMsg();
  EXPECT_EQ(expected, Sorted(r.rows));
}

// Every data page cut into pages of random lengths (1 to 700 values), with
// levels, dictionary indices and plain values re-encoded per piece, so that
// pages end at every place inside a batch and runs are cut short by page
// ends. Scanned with batches of several sizes, the rows are DuckDB's.
TEST_F(ParquetScannerTest, PagesEndingInsideBatches) {
  const std::vector<Column> columns = AllColumns();
  const std::string bytes =
      Write(columns, 4000, "COMPRESSION uncompressed, ROW_GROUP_SIZE 1500");
  const std::vector<std::string> expected = Sorted(DuckRows(bytes, columns));
  ParquetFile f;
  std::string error;
  ASSERT_TRUE(Parse(bytes, &f, &error)) << error;
  // A fixed seed makes the cuts the same in each run, so a failure can be repeated.
  std::mt19937_64 rng(2080);
  int pages_before = 0;
  int pages_after = 0;
  std::set<int> dict_widths;
  for (auto& group : f.chunks) {
    for (size_t c = 0; c < group.size(); ++c) {
      // Skips the root element, so that 'element' describes column c.
      const parquet::SchemaElement& element = f.meta.schema[c + 1];
      const bool optional = element.repetition_type == parquet::FieldRepetitionType::OPTIONAL;
      std::vector<Page> pages;
      for (const Page& page : group[c]) {
        if (page.header.type != parquet::PageType::DATA_PAGE) {
          pages.push_back(page);
          continue;
        }
        ++pages_before;
        const int n = page.header.data_page_header.num_values;
        const uint8_t* data = reinterpret_cast<const uint8_t*>(page.data.data());
        const uint8_t* end = data + page.data.size();
        // The page taken apart value by value.
        std::vector<uint8_t> levels(n, 1);
        if (optional) {
          int32_t len;
          memcpy(&len, data, 4);
          RleDecoder decoder(data + 4, len, 1);
          for (int i = 0; i < n; ++i) ASSERT_TRUE(decoder.Get(&levels[i]));
          data += 4 + len;
        }
        int num_present = 0;
        // Only present values are stored in a page, so the sum of the levels, and not n, is the
        // number of indices or plain values to decode.
        for (uint8_t level : levels) num_present += level;
        const bool dict =
            page.header.data_page_header.encoding == parquet::Encoding::PLAIN_DICTIONARY;
        int dict_width = 0;
        std::vector<int32_t> indices;
        std::vector<std::string> plain;
        if (dict) {
          // A page that holds nothing but NULLs may have no index section, and reading its width
          // byte would go past the page. Writing the pieces follows the same rule.
          if (num_present > 0) {
            // The first byte is the bit width of the indices, and the encoded runs follow it. The
            // same width is used again for each piece.
            dict_width = *data;
            dict_widths.insert(dict_width);
            RleDecoder decoder(data + 1, static_cast<int>(end - data - 1), dict_width);
            indices.resize(num_present);
            for (int32_t& index : indices) ASSERT_TRUE(decoder.Get(&index));
          }
        } else if (element.type == parquet::Type::BOOLEAN) {
          BitReader reader(data, static_cast<int>(end - data));
          for (int i = 0; i < num_present; ++i) {
            bool b;
            ASSERT_TRUE(reader.GetValue(1, &b));
            // Booleans are packed eight to a byte and cannot be cut out as bytes, so each is kept
            // as a one-character string of 0 or 1 and packed again later.
            plain.push_back(std::string(1, b ? 1 : 0));
          }
        } else {
          for (int i = 0; i < num_present; ++i) {
            int size = 0;
            // Finds out how many bytes the next value takes. Strings carry a 4-byte length in
            // front, so "v12" takes 7 bytes, and the length is kept as part of the value.
            switch (element.type) {
              case parquet::Type::INT32: case parquet::Type::FLOAT: size = 4; break;
              case parquet::Type::INT64: case parquet::Type::DOUBLE: size = 8; break;
              case parquet::Type::INT96: size = 12; break;
              case parquet::Type::FIXED_LEN_BYTE_ARRAY: size = element.type_length; break;
              default: {
                int32_t len;
                memcpy(&len, data, 4);
                size = 4 + len;
              }
            }
            ASSERT_LE(data + size, end);
            plain.push_back(std::string(reinterpret_cast<const char*>(data), size));
            data += size;
          }
        }
        // Put together again in pieces.
        int row = 0;
        // 'row' moves over the levels and 'value' over the stored values. The two drift apart by
        // one for each NULL, so both are needed to cut a piece.
        int value = 0;
        while (row < n) {
          // A length from 1 to 700, but never more than the rows left, so the pieces of a page add
          // up to exactly its n values and the chunk's stated count stays right.
          const int k = std::min(n - row, 1 + static_cast<int>(rng() % 700));
          int present = 0;
          for (int i = 0; i < k; ++i) present += levels[row + i];
          std::string body;
          if (optional) {
            // Twice the size the encoder asks for, and 64 bytes more. Put must not fail for lack
            // of room, as that would look like an encoding problem.
            std::vector<uint8_t> buffer(2 * RleEncoder::MaxBufferSize(1, k) + 64);
            RleEncoder encoder(buffer.data(), static_cast<int>(buffer.size()), 1);
            for (int i = 0; i < k; ++i) ASSERT_TRUE(encoder.Put(levels[row + i]));
            // The number of bytes the runs took. It is stored in front of them, which is how the
            // reader finds where the values begin.
            const int32_t len = encoder.Flush();
            body.append(reinterpret_cast<const char*>(&len), 4);
            body.append(reinterpret_cast<const char*>(buffer.data()), len);
          }
          if (dict) {
            if (present > 0) {
              body += static_cast<char>(dict_width);
              std::vector<uint8_t> buffer(2 * RleEncoder::MaxBufferSize(32, present) + 64);
              int len;
              // A width of 0 means a dictionary with a single entry, where the indices take no
              // bits. The run is written by hand: a repeated run has its length shifted left by
              // one as its header, so 5 values give the number 10, and no value bytes follow.
              if (dict_width == 0) {
                BitWriter writer(buffer.data(), static_cast<int>(buffer.size()));
                ASSERT_TRUE(writer.PutVlqInt(present << 1));
                writer.Flush();
                len = writer.bytes_written();
              } else {
                RleEncoder encoder(buffer.data(), static_cast<int>(buffer.size()), dict_width);
                for (int i = 0; i < present; ++i) ASSERT_TRUE(encoder.Put(indices[value + i]));
                len = encoder.Flush();
              }
              body.append(reinterpret_cast<const char*>(buffer.data()), len);
            }
          } else if (element.type == parquet::Type::BOOLEAN) {
            // One bit per value, rounded up generously. The number of bytes really written comes
            // from the writer.
            std::vector<uint8_t> buffer(present / 8 + 8);
            BitWriter writer(buffer.data(), static_cast<int>(buffer.size()));
            for (int i = 0; i < present; ++i) ASSERT_TRUE(writer.PutValue(plain[value + i][0], 1));
            writer.Flush();
            body.append(reinterpret_cast<const char*>(buffer.data()), writer.bytes_written());
          } else {
            for (int i = 0; i < present; ++i) body += plain[value + i];
          }
          // Copying the original page keeps its type and encodings. Sizes and the value count are
          // replaced, and the statistics are dropped because they describe the whole page and not
          // the piece.
          Page piece = page;
          piece.data = body;
          piece.header.compressed_page_size = piece.header.uncompressed_page_size =
              static_cast<int>(body.size());
          piece.header.data_page_header.num_values = k;
          piece.header.data_page_header.__isset.statistics = false;
          pages.push_back(piece);
          ++pages_after;
          row += k;
          value += present;
        }
      }
      group[c] = pages;
    }
  }
  // Pieces average about 350 values, so the number of pages must grow clearly. The check fails if
  // DuckDB ever writes pages so small that cutting them adds little.
  EXPECT_GT(pages_after, 3 * pages_before);
  EXPECT_FALSE(dict_widths.empty());
  // The same pages compressed: a batch then holds values of several
  // decompressed pages of one column (plain strings point into theirs, and
  // dictionary strings into the dictionary while their pages' memory is
  // reused).
  ParquetFile snappy_file = f;
  for (size_t g = 0; g < snappy_file.chunks.size(); ++g) {
    for (size_t c = 0; c < snappy_file.chunks[g].size(); ++c) {
      // The codec is stated per chunk, so each page in it has to be compressed below, the
      // dictionary pages included.
      snappy_file.meta.row_groups[g].columns[c].meta_data.codec =
          parquet::CompressionCodec::SNAPPY;
      for (Page& page : snappy_file.chunks[g][c]) {
        std::string compressed;
        snappy::Compress(page.data.data(), page.data.size(), &compressed);
        // Taken before the body is replaced by its compressed form. Set afterwards, it would
        // record the compressed length twice.
        page.header.uncompressed_page_size = static_cast<int>(page.data.size());
        page.header.compressed_page_size = static_cast<int>(compressed.size());
        page.data = compressed;
      }
    }
  }
  for (const ParquetFile* rebuilt : {&f, &snappy_file}) {
    SCOPED_TRACE(rebuilt == &f ? "uncompressed" : "snappy");
    ParquetTable table(Types(columns));
    HdfsTestFile file = table.Put("f.parquet", rebuilt->Serialize());
    ASSERT_NO_FATAL_FAILURE(table.ExpectRowsInEveryBatchSize(
        PlanBuilder::HdfsScan(0, table.tuple_id), Split(file), {1, 7, 100, 1024},
        [](int) { return ScanSettings(); }, expected));
  }
}

// NULLs in stretches of every shape: long runs of NULLs and of values (the
// levels' repeated runs, which are stored without a look at each level),
// short NULL stretches inside long value runs (bit-packed runs), chunks
// that are NULL throughout, and columns without NULLs; plain and
// dictionary pages of numbers, strings and booleans, uncompressed and
// Snappy. Scanned with batches of several sizes, the rows are DuckDB's.
TEST_F(ParquetScannerTest, NullRunsOfEveryShape) {
  // Each column has its own pattern of NULLs: a is NULL for 300 rows out of 900, b for 3 rows in
  // every 1000, f switches every 100 rows, and h is NULL in every second row. The ranges of d and
  // e are multiples of 2048, so that they line up with whole row groups.
  const std::vector<Column> columns = {
      {"a", TYPE_INT, "CASE WHEN (i // 300) % 3 = 0 THEN NULL ELSE i::INTEGER END"},
      {"b", TYPE_INT, "CASE WHEN i % 1000 < 3 THEN NULL ELSE (i % 5)::INTEGER END"},
      {"c", TYPE_STRING, "CASE WHEN (i // 250) % 2 = 1 THEN NULL ELSE 'p' || i::VARCHAR END"},
      {"d", TYPE_STRING,
       "CASE WHEN i >= 2048 AND i < 4096 THEN NULL ELSE 'd' || (i % 3)::VARCHAR END"},
      {"e", TYPE_DOUBLE, "CASE WHEN i < 2048 THEN NULL ELSE i / 4.0 END"},
      {"f", TYPE_BOOLEAN, "CASE WHEN (i // 100) % 2 = 0 THEN NULL ELSE i % 3 = 0 END"},
      {"g", TYPE_BIGINT, "(i * 3)::BIGINT"},
      {"h", TYPE_TINYINT, "CASE WHEN i % 2 = 0 THEN NULL ELSE (i % 100)::TINYINT END"},
  };
  for (const char* codec : {"uncompressed", "snappy"}) {
    SCOPED_TRACE(codec);
    const std::string bytes =
        Write(columns, 6500, std::string("COMPRESSION ") + codec + ", ROW_GROUP_SIZE 2048");
    ParquetFile f;
    std::string error;
    ASSERT_TRUE(Parse(bytes, &f, &error)) << error;
    ASSERT_GE(f.meta.row_groups.size(), 3u);
    // The shapes are there: a chunk of NULLs only, and pages whose levels
    // hold repeated runs of both values.
    bool null_chunk = false;
    for (const parquet::RowGroup& group : f.meta.row_groups) {
      // Column 3 is d, NULL from row 2048 to 4095. If the statistics of one of its chunks state as
      // many NULLs as values, that chunk holds nothing but NULLs.
      const parquet::ColumnMetaData& m = group.columns[3].meta_data;
      if (m.__isset.statistics && m.statistics.__isset.null_count &&
          m.statistics.null_count == m.num_values) {
        null_chunk = true;
      }
    }
    // If DuckDB grouped the rows in another way the NULL range might be spread over two chunks,
    // and the case would no longer be tested. This makes it visible.
    EXPECT_TRUE(null_chunk);
    const std::vector<std::string> expected = Sorted(DuckRows(bytes, columns));
    ASSERT_EQ(6500u, expected.size());
    ParquetTable table(Types(columns));
    HdfsTestFile file = table.Put("f.parquet", bytes);
    ASSERT_NO_FATAL_FAILURE(table.ExpectRowsInEveryBatchSize(
        PlanBuilder::HdfsScan(0, table.tuple_id), Split(file), {1, 7, 100, 1024},
        [](int batch_size) { return Buffers(batch_size == 7 ? 4096 : 8 * 1024 * 1024); },
        expected));
  }
}

// Rows are committed in place when nothing can reject them, and moved down
// over the rejected ones under a conjunct. Both ways, every type (plain and
// dictionary strings pointing into pages and I/O buffers, long strings,
// NULLs) scans to DuckDB's rows, with batches ending anywhere in the pages
// and I/O buffers ending inside values.
TEST_F(ParquetScannerTest, RowsCommittedWithAndWithoutAConjunct) {
  const std::vector<Column> columns = AllColumns();
  const int kDictColumn = 4;  // c_int_dict: NULL or -2..2
  // The position is used both for the slot in the conjunct and for the field in the text rows, so
  // it is checked by name before either is built.
  ASSERT_EQ("c_int_dict", columns[kDictColumn].name);
  for (const char* codec : {"uncompressed", "snappy"}) {
    SCOPED_TRACE(codec);
    const std::string bytes =
        Write(columns, 5000, std::string("COMPRESSION ") + codec + ", ROW_GROUP_SIZE 1500");
    const std::vector<std::string> all = Sorted(DuckRows(bytes, columns));
    ASSERT_EQ(5000u, all.size());
    // The conjunct c_int_dict > 0 keeps the rows whose fifth field is 1 or 2.
    std::vector<std::string> kept;
    for (const std::string& row : all) {
      size_t start = 0;
      // Moves past four separators to the start of the fifth field. None of the fields contains a
      // '|' of its own, so counting them is enough.
      for (int f = 0; f < kDictColumn; ++f) start = row.find('|', start) + 1;
      const std::string field = row.substr(start, row.find('|', start) - start);
      if (field == "1" || field == "2") kept.push_back(row);
    }
    // About two in five rows have a value of 1 or 2, less the one in seven that is NULL, which
    // comes to roughly 1,700 of 5,000. The two limits make sure that the conjunct both keeps and
    // rejects many rows.
    ASSERT_GT(kept.size(), 1000u);
    ASSERT_LT(kept.size(), 3000u);
    ParquetTable table(Types(columns));
    HdfsTestFile file = table.Put("f.parquet", bytes);
    // Without a conjunct the rows of a batch stay where they were written. With one, the kept rows
    // move into the gaps, and their strings must still point at memory that is valid.
    for (bool conjunct : {false, true}) {
      SCOPED_TRACE(conjunct ? "conjunct" : "none");
      PlanNodeSpec scan = PlanBuilder::HdfsScan(0, table.tuple_id);
      if (conjunct) {
        scan.Conjunct(ExprBuilder::Call("gt", {table.builder.SlotRef(table.tuple_id, kDictColumn),
                                               ExprBuilder::IntLiteral(TYPE_INT, 0)}));
      }
      ASSERT_NO_FATAL_FAILURE(table.ExpectRowsInEveryBatchSize(
          scan, Split(file), {1, 100, 1024},
          [](int batch_size) { return Buffers(batch_size == 100 ? 4096 : 8 * 1024 * 1024); },
          conjunct ? kept : all));
    }
  }
}

// A cached file whose zero-copy buffers are 4 KiB, as at block boundaries.
TEST_F(ParquetScannerTest, CachedReadsInSmallBuffers) {
  const std::vector<Column> columns = {AllColumns()[3], AllColumns()[10], AllColumns()[11]};
  const std::string bytes = Write(columns, 4000, "COMPRESSION snappy, ROW_GROUP_SIZE 2048");
  const std::vector<std::string> expected = Sorted(DuckRows(bytes, columns));
  ParquetTable table(Types(columns));
  HdfsTestFile file = table.Put("f.parquet", bytes);
  hdfsFS fs = HdfsFsCache::instance()->GetDefaultConnection();
  ASSERT_NE(nullptr, fs);
  ASSERT_EQ(0, orvexHdfsSetCached(fs, file.hdfs_path.c_str(), 1));
  // Affects zero-copy reads of this path only. The path's text belongs to 'file', which lives
  // until after the faults are cleared.
  orvexHdfsFault fault{ORVEX_HDFS_FAULT_READ_ZERO, file.hdfs_path.c_str(), 0, 0, 0, 0, 4096, 0};
  ASSERT_EQ(0, orvexHdfsAddFault(&fault));
  SplitOptions options;
  options.volume_ids = {0};
  options.is_cached = true;
  ScanResult r = table.Scan(OneSplit(file, options), Buffers(8 * 1024 * 1024));
  // Cleared before the first assertion. A failed one would leave the test at once, and the fault
  // would stay in force for the tests that follow.
  orvexHdfsClearFaults();
  ASSERT_TRUE(r.status.ok()) << r.status.GetErrorMsg();
  EXPECT_EQ(expected, Sorted(r.rows));
}

// ---------------------------------------------------------------------------
// End to end: a partitioned table DuckDB wrote, under an aggregation

TEST_F(ParquetScannerTest, PartitionedTableUnderAnAggregation) {
  const std::vector<Column> columns = {
      {"g", TYPE_INT, "((i * 31) % 11)::INTEGER"},
      {"v", TYPE_BIGINT, "CASE WHEN i % 13 = 0 THEN NULL ELSE (i * 7919) % 1009 - 500 END::BIGINT"},
      {"d", Dec(38, 2),
       "CASE WHEN i % 17 = 0 THEN NULL ELSE ((i * 104729) % 100003 - 50000) * "
       "1234567890123456.78 END::DECIMAL(38, 2)"},
      {"s", TYPE_STRING, "CASE WHEN i % 19 = 0 THEN NULL ELSE 's' || ((i * 13) % 101) END"},
  };
  PlanBuilder builder;
  const ColumnType dec = Dec(38, 2);
  // The partition key p is slot 0, followed by the file's columns: g is slot 1, v 2, d 3 and s 4.
  // The expressions of the plan use these numbers.
  const int t = builder.AddTuple({TYPE_INT, TYPE_INT, TYPE_BIGINT, dec, TYPE_STRING});
  HdfsTableSpec spec;
  spec.num_partition_keys = 1;
  static std::atomic<int> next{0};
  const std::string base = "/warehouse/parquet-agg" + std::to_string(next++);
  std::vector<TScanRangeParams> ranges;
  // A second copy of the rows for PostgreSQL, filled from what DuckDB reads and not from the scan,
  // so that an error in the scan cannot find its way into the expectation.
  TestTable input("input", {{"p", TYPE_INT}, {"g", TYPE_INT}, {"v", TYPE_BIGINT}, {"d", dec},
                            {"s", TYPE_STRING}});
  std::vector<std::string> paths;
  for (int p = 1; p <= 2; ++p) {
    HdfsPartitionSpec partition;
    partition.id = p;
    partition.location = base + "/p=" + std::to_string(p);
    partition.file_format = THdfsFileFormat::PARQUET;
    partition.key_values = {PlanBuilder::PartitionKeyLiteral(TYPE_INT, std::to_string(p))};
    spec.partitions.push_back(partition);
    // The first row number depends on the partition: 100000 for one and 200000 for the other. The
    // files hold different rows, so mixing up the partitions would change the results.
    const std::string bytes =
        Write(columns, 5000, "COMPRESSION snappy, ROW_GROUP_SIZE 2048", p * 100000);
    const std::string path = dir_->path() + "/agg-part" + std::to_string(p) + ".parquet";
    {
      std::ofstream f(path, std::ios::binary);
      f << bytes;
    }
    paths.push_back(path);
    HdfsTestFile file = HdfsTestRoot::Get()->WriteFile(p, partition.location, "f.parquet", bytes);
    SplitOptions options;
    options.volume_ids = {0};
    for (const TScanRangeParams& r : RandomSplits(file, 3, p, options)) ranges.push_back(r);
    for (const std::string& row : DuckRows(bytes, columns)) {
      // The key is not stored in the file, so it is put in front of the fields by hand, just as
      // the scan adds it.
      TestTable::Row values = {std::to_string(p)};
      std::stringstream ss(row);
      for (std::string v; std::getline(ss, v, '|');) {
        // The marker becomes a real NULL. Otherwise PostgreSQL would be given the two characters,
        // or a number it cannot parse.
        values.push_back(v == "\\N" ? std::nullopt : std::optional<std::string>(v));
      }
      // One key and four fields. The check also notices a row whose last field is empty, for which
      // getline returns one field fewer.
      ASSERT_EQ(5u, values.size()) << row;
      input.AddRow(values);
    }
  }
  builder.SetHdfsTable(t, spec);
  const std::vector<ColumnType> out_types = {TYPE_INT, TYPE_INT, TYPE_BIGINT, TYPE_BIGINT,
                                             dec,      dec,      TYPE_STRING};
  const int out = builder.AddTuple(out_types);
  PlanNodeSpec scan = PlanBuilder::HdfsScan(0, t);
  // Slot 2 is v. The comparison is not true for a NULL, so rows without a v are dropped here, as
  // the WHERE clause does in both reference queries.
  scan.Conjunct(
      ExprBuilder::Call("gt", {builder.SlotRef(t, 2), ExprBuilder::IntLiteral(TYPE_BIGINT, 0)}));
  PlanNodeSpec plan = agg_builder::AggNode(
      1, out, {builder.SlotRef(t, 0), builder.SlotRef(t, 1)},
      {agg_builder::AggExpr(agg_builder::CountStar(), {}),
       agg_builder::AggExpr(agg_builder::SumBigint(), {builder.SlotRef(t, 2)}),
       agg_builder::AggExpr(agg_builder::MinMax(dec, true), {builder.SlotRef(t, 3)}),
       agg_builder::AggExpr(agg_builder::MinMax(dec, false), {builder.SlotRef(t, 3)}),
       agg_builder::AggExpr(agg_builder::MinMax(TYPE_STRING, false), {builder.SlotRef(t, 4)})},
      false, true, scan);
  PlanRunner runner;
  runner.SetScanRanges(0, ranges);
  std::vector<std::string> rows;
  Status status = runner.Run(PlanBuilder::Flatten(plan), builder.descriptor_table(), &rows);
  ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
  // Two partitions with eleven values of g each, all of which still have rows after the conjunct.
  EXPECT_EQ(22u, rows.size());

  PostgresComparison postgres;
  ASSERT_EQ("", postgres.Start()) << "Could not start a PostgreSQL server to check against";
  ASSERT_EQ("", postgres.Load(input));
  // COLLATE "C" compares strings byte by byte. With a language's own order PostgreSQL might choose
  // another maximum than the aggregation does.
  EXPECT_EQ("", postgres.Compare("SELECT p, g, count(*), sum(v), min(d), max(d), "
                                 "max(s COLLATE \"C\") FROM input WHERE v > 0 GROUP BY p, g",
                                 out_types, rows));
  // DuckDB over the same files.
  const std::string answer = dir_->path() + "/agg-answer.txt";
  std::string sources;
  // Builds one query over both files and adds p as a constant to each, because the files
  // themselves do not contain it.
  for (int p = 1; p <= 2; ++p) {
    sources += std::string(p > 1 ? " UNION ALL " : "") + "SELECT " + std::to_string(p) +
               " AS p, * FROM read_parquet('" + paths[p - 1] + "')";
  }
  // The coalesce calls keep a NULL result visible as a field: concat_ws would leave it out, and
  // the fields after it would move up.
  const std::string error = duck_->Run(
      "COPY (SELECT concat_ws('|', p, g, count(*), sum(v), coalesce(CAST(min(d) AS VARCHAR), "
      "'NULL'), coalesce(CAST(max(d) AS VARCHAR), 'NULL'), coalesce(max(s), 'NULL')) FROM (" +
      sources + ") WHERE v > 0 GROUP BY p, g) TO '" + answer +
      "' (FORMAT csv, HEADER false, QUOTE '', ESCAPE '')");
  ASSERT_EQ("", error);
  EXPECT_EQ(Sorted(Lines(ReadFile(answer))), Sorted(rows));
}

// Decimals: DuckDB's narrower ones (INT64, and 16 bytes below precision
// 36) are refused; a precision the table does not state is logged (an
// error with abort_on_error) and the values still read.
TEST_F(ParquetDamageTest, DecimalLayouts) {
  struct Case {
    std::string sql_type;
    ColumnType table_type;
    std::string error;
  };
  // The first two are written with fewer digits than DuckDB needs for a 16-byte array of the
  // expected layout, and the last differs in its scale only: 2 in the file and 3 in the table. All
  // three must fail, since reading on would give wrong numbers.
  const std::vector<Case> cases = {
      {"DECIMAL(10, 2)", Dec(10, 2),
       "incompatible type with the table schema for column 'c'.  Expected type: "
       "FIXED_LEN_BYTE_ARRAY.  Actual type: INT64"},
      {"DECIMAL(20, 2)", Dec(20, 2), "'c' has an invalid type length. Expecting: 9 len in file: 16"},
      {"DECIMAL(38, 2)", Dec(38, 3), "'c' has a scale that does not match the table metadata scale."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql_type);
    const std::string bytes =
        Write({{"c", c.table_type, "(i * 3.25)::" + c.sql_type}}, 100, "COMPRESSION snappy");
    ParquetTable table({c.table_type});
    HdfsTestFile file = table.Put("f.parquet", bytes);
    ScanResult r = table.Scan(Split(file));
    ASSERT_FALSE(r.status.ok());
    EXPECT_NE(std::string::npos, r.status.GetErrorMsg().find(c.error)) << r.status.GetErrorMsg();
  }
  // DECIMAL(38,2) values rewritten as 5-byte arrays, stated as precision 9:
  // a DECIMAL(10,2) column of that layout.
  const std::vector<Column> columns = {
      {"c", Dec(38, 2), "CASE WHEN i % 5 = 0 THEN NULL ELSE (i * 3.25 - 400)::DECIMAL(38, 2) END"}};
  const std::string bytes = Write(columns, 300, "COMPRESSION uncompressed");
  const std::vector<std::string> expected = Sorted(DuckRows(bytes, columns));
  ParquetFile f;
  std::string error;
  ASSERT_TRUE(Parse(bytes, &f, &error)) << error;
  // The 16-byte values are big-endian, so the low bytes come last: bytes 11 to 15 of each are
  // kept. The largest value is 299 * 3.25 - 400 = 571.75, stored as 57175, and the smallest is
  // above -400, so the 11 bytes cut off hold nothing but the sign.
  auto narrow = [](const std::string& values) {
    std::string out;
    for (size_t i = 0; i + 16 <= values.size(); i += 16) out += values.substr(i + 11, 5);
    return out;
  };
  for (auto& group : f.chunks) {
    for (Page& page : group[0]) {
      if (page.header.type == parquet::PageType::DICTIONARY_PAGE) {
        // A dictionary page holds only values and can be converted as a whole. Data pages that
        // refer to it store indices, which do not depend on the width of the values and stay as
        // they are.
        page.data = narrow(page.data);
      } else if (page.header.type == parquet::PageType::DATA_PAGE &&
                 page.header.data_page_header.encoding == parquet::Encoding::PLAIN) {
        int32_t levels;
        memcpy(&levels, page.data.data(), 4);
        // The length and the levels in front are kept unchanged and only the values behind them
        // are converted.
        page.data = page.data.substr(0, 4 + levels) + narrow(page.data.substr(4 + levels));
      }
      page.header.compressed_page_size = page.header.uncompressed_page_size =
          static_cast<int>(page.data.size());
    }
  }
  // The schema has to state the new width, or the reader would step through the values in units of
  // 16. The precision of 9 is the deliberate mismatch, and the scale stays at 2 so that the values
  // keep their meaning.
  f.meta.schema[1].type_length = 5;
  f.meta.schema[1].precision = 9;
  const std::string narrowed = f.Serialize();
  for (bool abort : {false, true}) {
    ParquetTable table({Dec(10, 2)});
    HdfsTestFile file = table.Put("f.parquet", narrowed);
    ScanSettings settings;
    settings.abort_on_error = abort;
    ScanResult r = table.Scan(Split(file), settings);
    const std::string message =
        "has a precision that does not match the table metadata precision. File metadata "
        "precision: 9 Table metadata precision: 10";
    if (abort) {
      ASSERT_FALSE(r.status.ok());
      EXPECT_NE(std::string::npos, r.status.GetErrorMsg().find(message));
    } else {
      ASSERT_TRUE(r.status.ok()) << r.status.GetErrorMsg();
      EXPECT_NE(std::string::npos, r.error_log.find(message)) << r.error_log;
      // The rows of the unconverted file are the expectation: five bytes carry the same numbers,
      // and the stated precision does not affect how they are read.
      EXPECT_EQ(expected, Sorted(r.rows));
    }
  }
}

// The fuzzer's check over a fixed set: DuckDB files of the harness's columns
// with random damage (bytes flipped in the footer, the page headers and the
// pages, cut short, grown) scan alike with two buffer sizes and never crash.
TEST_F(ParquetDamageTest, RandomDamageAcrossBufferSizes) {
  std::vector<Column> columns;
  for (int i = 0; i < kNumParquetFuzzColumns; ++i) {
    // The types come from the fuzz harness's own list, so the files match the table it scans them
    // with. One column is made per entry.
    const std::string type = kParquetFuzzColumns[i];
    const std::string value = type == "BOOLEAN"   ? "i % 3 = 0"
                              : type == "VARCHAR" ? "'v' || (i % 7)::VARCHAR"
                                                  : "(i * 37 % 101 - 50)";
    // The engine type given here is a placeholder. Write uses only the name and the expression,
    // and the scan is set up by the harness. The interval between NULLs grows with the column,
    // every 4th row in the first and every 5th in the second.
    columns.push_back({"c" + std::to_string(i), TYPE_INT,
                       "CASE WHEN i % " + std::to_string(i + 4) + " = 0 THEN NULL ELSE (" +
                           value + ")::" + type + " END"});
  }
  std::vector<std::string> files;
  for (const char* codec : {"uncompressed", "snappy", "gzip"}) {
    files.push_back(Write(columns, 2500, std::string("COMPRESSION ") + codec +
                                             ", ROW_GROUP_SIZE 2048"));
  }
  // The fixed seed gives the same 240 damaged files in each run.
  std::mt19937_64 rng(80);
  for (int iteration = 0; iteration < 240; ++iteration) {
    std::string bytes = files[iteration % files.size()];
    // Bytes are overwritten in all four kinds: kind 0 does so near the end of the file, kinds 1 to
    // 3 anywhere behind the first four bytes. Kind 2 then also cuts the file short, and kind 3
    // puts extra bytes into it.
    const int kind = static_cast<int>(rng() % 4);
    const int flips = 1 + static_cast<int>(rng() % 4);
    for (int k = 0; k < flips; ++k) {
      size_t at;
      if (kind == 0) {
        // In the footer.
        at = bytes.size() - 1 - rng() % std::min<size_t>(bytes.size() - 1, 400);
      } else {
        // Leaves the leading magic alone and spreads the changes over pages, headers and footer.
        at = 4 + rng() % (bytes.size() - 4);
      }
      bytes[at] = static_cast<char>(rng());
    }
    // The new length lies between 0 and one byte less than before, so the file may lose its footer
    // or be empty altogether.
    if (kind == 2) bytes.resize(rng() % bytes.size());
    if (kind == 3) bytes.insert(4 + rng() % (bytes.size() - 4), std::string(1 + rng() % 64, 'z'));
    // The harness's input is two bytes followed by the file. Both are random here, so they vary
    // from one iteration to the next along with the damage.
    std::string input(2, '\0');
    input[0] = static_cast<char>(rng());
    input[1] = static_cast<char>(rng());
    input += bytes;
    FuzzParquetScan(reinterpret_cast<const uint8_t*>(input.data()), input.size());
  }
}

// Needs no file and no DuckDB, so it is a plain test without the fixture and also runs where the
// modules are missing.
TEST(ParquetFileVersionTest, CreatedByIsParsed) {
  struct Case {
    const char* created_by;
    const char* application;
    int major, minor, patch;
    bool internal;
  };
  // The application is turned to lower case. A second space before "version" means that no version
  // is found and all parts stay 0. Parts too large for an int stop at 2147483647, and empty parts
  // are skipped, so "..5" gives the major version 5. A suffix does not change the numbers, but
  // -INTERNAL sets the flag.
  const Case cases[] = {
      {"parquet-mr version 1.2.8", "parquet-mr", 1, 2, 8, false},
      {"parquet-mr version 1.2.8-SNAPSHOT", "parquet-mr", 1, 2, 8, false},
      {"Orvex version 1.2.0-INTERNAL (build abc)", "orvex", 1, 2, 0, true},
      {"orvex version 1.1", "orvex", 1, 1, 0, false},
      {"duckdb", "duckdb", 0, 0, 0, false},
      {"parquet-mr  version 1.2.8", "parquet-mr", 0, 0, 0, false},
      {"x version 99999999999999999999999.77777777777777.3", "x", 2147483647, 2147483647, 3,
       false},
      {"x version ..5", "x", 5, 0, 0, false},
  };
  for (const Case& c : cases) {
    HdfsParquetScanner::FileVersion v(c.created_by);
    EXPECT_EQ(c.application, v.application) << c.created_by;
    EXPECT_EQ(c.major, v.version.major) << c.created_by;
    EXPECT_EQ(c.minor, v.version.minor) << c.created_by;
    EXPECT_EQ(c.patch, v.version.patch) << c.created_by;
    EXPECT_EQ(c.internal, v.is_internal_build) << c.created_by;
  }
  HdfsParquetScanner::FileVersion v("parquet-mr version 1.2.8");
  // The comparison is strict: 1.2.8 is below 1.2.9 but not below itself. A fix-up meant for
  // versions up to 1.2.8 therefore has to be asked for as less than 1.2.9.
  EXPECT_TRUE(v.VersionLt(1, 2, 9));
  EXPECT_FALSE(v.VersionLt(1, 2, 8));
  EXPECT_TRUE(v.VersionEq(1, 2, 8));
}

}  // namespace
}  // namespace orvex
