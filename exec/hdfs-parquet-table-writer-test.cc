// Copyright (c) the Orvex developers.
//
// The Parquet writer through the HDFS table sink. Every file a test writes
// is read back by DuckDB (the npm peer of benchmarks/node) and by the page
// reader of exec/testutil/parquet-page-reader.h, and both must give every
// value of the input: DuckDB reads INT96 at microseconds, the page reader
// at nanoseconds. The page reader also shows the layout: pages, encodings,
// sizes, offsets and the footer.

#include <sys/stat.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "benchmarks/duckdb-peer.h"
#include "exec/hdfs-parquet-table-writer.h"
#include "exec/hdfs-table-sink-test-util.h"
#include "exec/testutil/parquet-page-reader.h"
#include "exprs/decimal-literal.h"
#include "exec/testutil/postgres-compare.h"
#include "exprs/expr.h"
#include "platform/hdfs/hdfs-fault.h"
#include "runtime/descriptors.h"
#include "runtime/mem-pool.h"
#include "runtime/mem-tracker.h"
#include "util/codec.h"
#include "util/scoped-temp-dir.h"

namespace orvex {
namespace {

// The 64-bit type matters: products such as 2048 * MB reach 2^31, which a 32-bit int cannot hold.
constexpr int64_t MB = 1024 * 1024;
// The tests judge PLAIN pages against this size: ordinary ones stay within kPage + 64 bytes, while
// a page that holds one oversized value passes kPage + 16 KB.
const int kPage = HdfsParquetTableWriter::DATA_PAGE_SIZE;

// Reads in binary mode, so the bytes come back unchanged. A path that cannot be opened gives an
// empty string and no error, so callers have to learn of a missing file in some other way.
std::string ReadLocalFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The digits are upper case because the result is compared with the text of DuckDB's hex() and
// with the digest literals further down.
std::string Hex(const char* p, int len) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  out.reserve(2 * len);
  for (int i = 0; i < len; ++i) {
    // Without the cast to unsigned, a byte of 0x80 or more could be a negative char, and the shift
    // would give a negative index into the digits.
    const uint8_t b = static_cast<uint8_t>(p[i]);
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// The canonical text of one value as both readers print it: DuckDB's
// timestamps are microseconds since the epoch, the page reader's the Julian
// day and the nanoseconds of the day.
std::string TimestampText(const uint8_t* int96, bool nanos) {
  // An INT96 timestamp is 12 bytes: 8 bytes of nanoseconds within the day, then 4 bytes of Julian
  // day. memcpy reads both parts whatever the alignment of the pointer.
  int64_t time_of_day;
  uint32_t julian_day;
  memcpy(&time_of_day, int96, 8);
  memcpy(&julian_day, int96 + 8, 4);
  if (nanos) return std::to_string(julian_day) + ":" + std::to_string(time_of_day);
  // 2440588 is the Julian day of 1970-01-01. Day 2440589 with 1500 ns gives 1 * 86400000000 + 1 =
  // "86400000001", the last 500 ns being cut off. The day is widened to a signed type first, since
  // days before 1970 must come out negative.
  const int64_t days = static_cast<int64_t>(julian_day) - 2440588;
  return std::to_string(days * 86400000000LL + time_of_day / 1000);
}
// NaN gets one fixed spelling, the same one DuckText() asks DuckDB for, so neither its sign nor
// its payload takes part in the comparison. The sign of a zero does: -0 prints as "-0".
std::string FloatText(double v, const char* format) {
  return std::isnan(v) ? "nan" : Printf(format, v);
}

// The canonical text of a slot of 'type'.
std::string SlotText(const ColumnType& type, const void* slot, bool nanos) {
  // Each case has to print just what DuckText() makes DuckDB print and what the lambdas in
  // OwnRows() print for the same value. Change the form of a type in all three places together.
  switch (type.type) {
    case TYPE_BOOLEAN:
      return *reinterpret_cast<const bool*>(slot) ? "true" : "false";
    case TYPE_TINYINT:
      return std::to_string(*reinterpret_cast<const int8_t*>(slot));
    case TYPE_SMALLINT:
      return std::to_string(*reinterpret_cast<const int16_t*>(slot));
    case TYPE_INT:
      return std::to_string(*reinterpret_cast<const int32_t*>(slot));
    case TYPE_BIGINT:
      return std::to_string(*reinterpret_cast<const int64_t*>(slot));
    // Nine significant digits tell any two different floats apart, and seventeen do so for
    // doubles, so equal texts mean equal values.
    case TYPE_FLOAT:
      return FloatText(*reinterpret_cast<const float*>(slot), "%.9g");
    case TYPE_DOUBLE:
      return FloatText(*reinterpret_cast<const double*>(slot), "%.17g");
    case TYPE_TIMESTAMP:
      return TimestampText(reinterpret_cast<const uint8_t*>(slot), nanos);
    case TYPE_STRING: {
      const StringValue* s = reinterpret_cast<const StringValue*>(slot);
      // Hex keeps a '|' or a line break inside a string from being taken for the end of a column
      // or a row.
      return Hex(s->ptr, s->len);
    }
    case TYPE_DECIMAL:
      // The slot's width picks the C++ type: 4 and 8 bytes have their own, and the other widths
      // are read as the 16-byte value. The text depends on the unscaled value and the scale alone.
      switch (type.GetByteSize()) {
        case 4:
          return DecimalText(reinterpret_cast<const Decimal4Value*>(slot)->value(), type.scale);
        case 8:
          return DecimalText(reinterpret_cast<const Decimal8Value*>(slot)->value(), type.scale);
        default:
          return DecimalText(reinterpret_cast<const Decimal16Value*>(slot)->value(), type.scale);
      }
    default:
      return "?";
  }
}

// Each row of 'table' as "v|v|...", NULL as "NULL", from the values the
// source parses out of the texts (so the parser's rounding is the input).
std::vector<std::string> ExpectedRows(const TestTable& table, bool nanos) {
  // The pool holds what the parsed slots need beyond their own bytes. It is emptied after each
  // row, so memory use does not grow with the table.
  MemTracker tracker;
  MemPool pool(&tracker);
  std::vector<std::string> rows;
  for (const TestTable::Row& row : table.rows()) {
    std::string line;
    for (size_t c = 0; c < row.size(); ++c) {
      if (c > 0) line += "|";
      if (!row[c].has_value()) {
        // This cannot be mistaken for a string value, because strings are printed as hex digits.
        line += "NULL";
        continue;
      }
      // The buffer is aligned for the widest slot, a 16-byte decimal, and zeroed anew for each
      // cell, so nothing of the previous value is left in it.
      alignas(16) uint8_t slot[32] = {};
      const ColumnType& type = table.columns()[c].type;
      Status status = TestTable::WriteSlot(*row[c], type, slot, &pool);
      CHECK(status.ok()) << status.GetErrorMsg();
      // The text is made before the pool is cleared below, because a string slot may point into
      // the pool. The line keeps its own copy.
      line += SlotText(type, slot, nanos);
    }
    rows.push_back(line);
    pool.Clear();
  }
  pool.FreeAll();
  return rows;
}

// DuckDB's canonical text of column 'name' of 'type'.
std::string DuckText(const std::string& name, const ColumnType& type) {
  // The name is quoted, so DuckDB takes it as an identifier even where it would otherwise read it
  // as a keyword.
  const std::string c = "\"" + name + "\"";
  switch (type.type) {
    case TYPE_FLOAT:
      // The cast to DOUBLE is exact and mirrors the promotion of a float argument in C++, so both
      // sides format the same number.
      return "CASE WHEN isnan(" + c + ") THEN 'nan' ELSE printf('%.9g', CAST(" + c +
             " AS DOUBLE)) END";
    case TYPE_DOUBLE:
      return "CASE WHEN isnan(" + c + ") THEN 'nan' ELSE printf('%.17g', " + c + ") END";
    // Microseconds since the epoch, the form TimestampText() gives when 'nanos' is false.
    case TYPE_TIMESTAMP:
      return "CAST(epoch_us(" + c + ") AS VARCHAR)";
    case TYPE_STRING:
      return "hex(" + c + ")";
    // The replacement turns ".5" into "0.5" and "-.5" into "-0.5". A text with a digit before the
    // point, such as "1.5", does not match and stays as it is.
    case TYPE_DECIMAL:
      // A type of no integer digits prints no "0" before the point.
      return "regexp_replace(CAST(" + c + " AS VARCHAR), '^(-?)[.]', '\\10.')";
    // Booleans and integers need no special form: the plain cast prints "true", "false" or the
    // decimal digits, as SlotText() does.
    default:
      return "CAST(" + c + " AS VARCHAR)";
  }
}

// Starts one DuckDB peer on the first call and hands the same one to every later caller. It is
// never deleted, and a failure to find or start it ends the test program through CHECK.
DuckDbPeer* Duck() {
  static DuckDbPeer* peer = [] {
    const std::string modules = DuckDbPeer::FindModules("");
    CHECK(!modules.empty()) << "@duckdb/node-api is missing: run scripts/setup";
    DuckDbPeer* p = new DuckDbPeer();
    const std::string error = p->Start(modules);
    CHECK(error.empty()) << error;
    return p;
  }();
  return peer;
}

// What DuckDB reads from 'files', in file order, as canonical rows.
std::vector<std::string> DuckRows(const std::vector<std::string>& files,
                                  const std::vector<TestColumn>& columns, std::string* error) {
  // Counts the calls in this process, so that each result file gets a name of its own.
  static int n = 0;
  ScopedTempDir dir;
  std::string list;
  // Builds the quoted list for read_parquet, such as 'a', 'b'. The order of 'files' matters, since
  // the rows are later compared by position.
  for (const std::string& f : files) list += std::string(list.empty() ? "" : ", ") + "'" + f + "'";
  std::string select;
  for (const TestColumn& c : columns) {
    // The coalesce is needed because concat_ws leaves out NULL arguments: a NULL would vanish from
    // the line and the columns after it would move to the left.
    select += std::string(select.empty() ? "" : ", ") + "coalesce(" + DuckText(c.name, c.type) +
              ", 'NULL')";
  }
  const std::string out = dir.path() + "/rows-" + std::to_string(++n) + ".csv";
  *error = Duck()->Run("COPY (SELECT concat_ws('|', " + select + ") FROM read_parquet([" + list +
                       "])) TO '" + out + "' (FORMAT csv, HEADER false, QUOTE '')");
  // When the COPY failed there may be no file to read, and the result is then empty. Callers tell
  // this from an empty table by looking at 'error'.
  std::vector<std::string> rows;
  std::stringstream lines(ReadLocalFile(out));
  for (std::string line; std::getline(lines, line);) rows.push_back(line);
  return rows;
}

// One column chunk as the page reader saw it.
struct ChunkLayout {
  // The footer's own entry for the column, copied, with the offsets and sizes that the tests
  // compare with the pages found.
  parquet::ColumnChunk chunk;
  // The pages in the order the page reader met them, a dictionary page among them. The tests here
  // use the header of each pair.
  std::vector<std::pair<parquet::PageHeader, int64_t>> pages;
  // Zero for a column without a dictionary, such as a boolean one.
  int num_dict_pages = 0;
};

// One file as the page reader saw it.
struct FileLayout {
  parquet::FileMetaData footer;
  // The length stored in the file's tail. It leaves out the 8 bytes after the footer, the length
  // field itself and the closing "PAR1".
  uint32_t footer_len = 0;
  int64_t size = 0;
  // One entry for each column, in schema order, so entry c belongs to schema element c + 1.
  std::vector<ChunkLayout> chunks;
};

// Turns one column chunk into one text per row by walking the definition levels beside the values.
// Level 0 is a NULL and takes no value; another level takes the next one. Levels 1, 0, 1 with
// values 7, 9 give "7", "NULL", "9". The layout is filled in only when levels and values match up.
template <typename T>
Status ReadTexts(PageReader* reader, const parquet::ColumnMetaData& meta, const ColumnInfo& column,
                 int fixed_len, const std::function<std::string(const T&)>& to_text,
                 std::vector<std::string>* texts, ChunkLayout* layout) {
  ChunkValues<T> values;
  RETURN_IF_ERROR(reader->ReadChunk(meta, column, fixed_len, &values));
  // Index of the next unused value. It falls behind the row number by one for each NULL passed.
  size_t next = 0;
  for (int level : values.def_levels) {
    if (level == 0) {
      texts->push_back("NULL");
    } else {
      if (next >= values.values.size()) return Status("more levels than values");
      texts->push_back(to_text(values.values[next++]));
    }
  }
  // Values left over mean that the levels and the values of the chunk disagree, which the row
  // count alone would not show.
  if (next != values.values.size()) return Status("values without levels");
  layout->pages = values.pages;
  layout->num_dict_pages = values.num_dict_pages;
  return Status::OK;
}

// The rows of 'files' as the page reader reads them, appended to 'rows';
// the layout of each file to 'layouts'.
Status OwnRows(const std::vector<std::string>& files, std::vector<std::string>* rows,
               std::vector<FileLayout>* layouts) {
  // Handles one file at a time: footer first, then each column into its own list of texts, then
  // the lists turned into rows. On an error the function returns at once, and the rows and layouts
  // of earlier files stay in the output.
  for (const std::string& path : files) {
    PageReader reader(ReadLocalFile(path));
    FileLayout layout;
    layout.size = static_cast<int64_t>(reader.file().size());
    RETURN_IF_ERROR(reader.ReadFooter(&layout.footer));
    // The file ends in a 4-byte footer length and the 4-byte magic, so the length starts 8 bytes
    // before the end. It is read only after the footer has been parsed.
    memcpy(&layout.footer_len, reader.file().data() + reader.file().size() - 8, 4);
    const parquet::FileMetaData& footer = layout.footer;
    // The writer puts one row group into each file. The rest of this function looks only at group
    // 0, so another count has to be an error here and not pass unseen.
    if (footer.row_groups.size() != 1) return Status("not one row group: " + path);
    const parquet::RowGroup& group = footer.row_groups[0];
    // Schema element 0 is the root, which has no column chunk. This is also why column c is
    // described by element c + 1 below.
    const size_t num_columns = footer.schema.size() - 1;
    if (group.columns.size() != num_columns) return Status("columns differ from the schema");
    std::vector<std::vector<std::string>> texts(num_columns);
    for (size_t c = 0; c < num_columns; ++c) {
      const parquet::SchemaElement& e = footer.schema[c + 1];
      const parquet::ColumnMetaData& meta = group.columns[c].meta_data;
      ColumnInfo column{e, 1};
      ChunkLayout chunk;
      chunk.chunk = group.columns[c];
      // Only decimal columns carry a scale, and the others must not read an unset field.
      const int scale = e.__isset.scale ? e.scale : 0;
      Status status;
      // The choice goes by the physical type. TINYINT, SMALLINT and INT all arrive as INT32 and
      // print the same digits as their narrower slots do.
      switch (meta.type) {
        case parquet::Type::BOOLEAN:
          status = ReadTexts<bool>(&reader, meta, column, -1,
                                   [](const bool& v) { return std::string(v ? "true" : "false"); },
                                   &texts[c], &chunk);
          break;
        case parquet::Type::INT32:
          status = ReadTexts<int32_t>(&reader, meta, column, -1,
                                      [](const int32_t& v) { return std::to_string(v); },
                                      &texts[c], &chunk);
          break;
        case parquet::Type::INT64:
          status = ReadTexts<int64_t>(&reader, meta, column, -1,
                                      [](const int64_t& v) { return std::to_string(v); },
                                      &texts[c], &chunk);
          break;
        case parquet::Type::FLOAT:
          status = ReadTexts<float>(&reader, meta, column, -1,
                                    [](const float& v) { return FloatText(v, "%.9g"); },
                                    &texts[c], &chunk);
          break;
        case parquet::Type::DOUBLE:
          status = ReadTexts<double>(&reader, meta, column, -1,
                                     [](const double& v) { return FloatText(v, "%.17g"); },
                                     &texts[c], &chunk);
          break;
        case parquet::Type::INT96:
          status = ReadTexts<TimestampValue>(
              &reader, meta, column, -1,
              [](const TimestampValue& v) {
                // Nanoseconds are kept here, so the rows of this function have to be compared with
                // ExpectedRows(table, true).
                return TimestampText(reinterpret_cast<const uint8_t*>(&v), true);
              },
              &texts[c], &chunk);
          break;
        case parquet::Type::BYTE_ARRAY:
          status = ReadTexts<StringValue>(
              &reader, meta, column, -1,
              [](const StringValue& v) { return Hex(v.ptr, v.len); }, &texts[c], &chunk);
          break;
        // Decimals of every precision are read into the 16-byte type. type_length says how many
        // bytes one value takes in the file.
        case parquet::Type::FIXED_LEN_BYTE_ARRAY:
          status = ReadTexts<Decimal16Value>(
              &reader, meta, column, e.type_length,
              [scale](const Decimal16Value& v) { return DecimalText(v.value(), scale); },
              &texts[c], &chunk);
          break;
        default:
          status = Status("unexpected type");
      }
      if (!status.ok()) return Status(path + " column " + e.name + ": " + status.GetErrorMsg());
      // There is one text for each definition level, NULLs included, so the count has to equal the
      // group's rows. The loop below indexes each column up to num_rows and relies on this.
      if (static_cast<int64_t>(texts[c].size()) != group.num_rows) {
        return Status("column " + e.name + " has another row count");
      }
      layout.chunks.push_back(chunk);
    }
    // The texts were gathered by column; this puts them together row by row in the form
    // ExpectedRows() uses.
    for (int64_t r = 0; r < group.num_rows; ++r) {
      std::string line;
      for (size_t c = 0; c < num_columns; ++c) line += (c ? "|" : "") + texts[c][r];
      rows->push_back(line);
    }
    layouts->push_back(std::move(layout));
  }
  return Status::OK;
}

// A compressor that refuses its 'fail_at'-th block (Snappy otherwise).
class FailingCodec : public Codec {
 public:
  explicit FailingCodec(int fail_at) : Codec(nullptr, false), fail_at_(fail_at) {}
  // Init() is protected, so this gives TestWriter a way to call it. It must succeed before the
  // first block, since the other methods use 'inner_'.
  Status Setup() { return Init(); }
  Status ProcessBlock(bool output_preallocated, int input_length, const uint8_t* input,
                      int* output_length, uint8_t** output) override {
    // Calls are counted from 1, the refused one included: with fail_at 3, blocks 1 and 2 are
    // compressed, the third fails, and a fourth would pass again. The number in the message lets a
    // test see which block failed.
    if (++calls_ == fail_at_) return Status("the test codec refuses block " + std::to_string(calls_));
    return inner_->ProcessBlock(output_preallocated, input_length, input, output_length, output);
  }
  // Asks the real compressor, since the blocks that do pass are real Snappy output. This call is
  // not counted as a block.
  int MaxOutputLen(int input_len, const uint8_t* input) override {
    return inner_->MaxOutputLen(input_len, input);
  }

 protected:
  Status Init() override {
    return Codec::CreateCompressor(nullptr, false, THdfsCompression::SNAPPY, &inner_);
  }

 private:
  const int fail_at_;
  int calls_ = 0;
  std::unique_ptr<Codec> inner_;
};

// A writer whose compressors fail at a block (0: never), kept where the
// test can see it.
class TestWriter : public HdfsParquetTableWriter {
 public:
  TestWriter(int fail_at, HdfsTableSink* parent, RuntimeState* state, OutputPartition* output,
             const HdfsPartitionDescriptor* partition, const HdfsTableDescriptor* table,
             const std::vector<Expr*>& exprs)
    : HdfsParquetTableWriter(parent, state, output, partition, table, exprs), fail_at_(fail_at) {}

 protected:
  // The hook by which the writer under test gets its compressors. Each failing codec made here
  // counts its own blocks from 1.
  Status CreateCompressor(THdfsCompression::type codec, std::unique_ptr<Codec>* out) override {
    if (fail_at_ == 0) return HdfsParquetTableWriter::CreateCompressor(codec, out);
    // The failing codec compresses with Snappy whatever 'codec' asks for, so a test that sets
    // fail_at should choose SNAPPY as well.
    std::unique_ptr<FailingCodec> failing(new FailingCodec(fail_at_));
    RETURN_IF_ERROR(failing->Setup());
    out->reset(failing.release());
    return Status::OK;
  }

 private:
  const int fail_at_;
};

// Passes data both ways between a test and the sink it cannot reach: the test sets the failing
// block before the run, and the sink leaves the address of the writer it made.
struct WriterProbe {
  int fail_at = 0;
  // Borrowed, not owned: the writer belongs to the sink. The pointer must not be used after the
  // run is closed, which is why WriteTable() sets it back to null.
  HdfsParquetTableWriter* writer = nullptr;
};

// The ordinary sink with one step replaced: it creates a TestWriter and notes it in the probe.
// Opening files, splitting them and finishing them stay with the base class.
class ProbeSink : public HdfsTableSink {
 public:
  ProbeSink(WriterProbe* probe, const RowDescriptor& row_desc, const std::vector<TExpr>& exprs,
            const TDataSink& tsink)
    : HdfsTableSink(row_desc, exprs, tsink), probe_(probe) {}

 protected:
  // Called for a partition's writer. If several are made, the probe keeps the last one.
  Status CreateWriter(RuntimeState* state, const HdfsPartitionDescriptor* partition,
                      OutputPartition* output, std::unique_ptr<HdfsTableWriter>* writer) override {
    TestWriter* w =
        new TestWriter(probe_->fail_at, this, state, output, partition, table_desc(), output_exprs());
    // Ownership goes to the caller here, and the probe gets only a plain pointer to the same
    // object.
    writer->reset(w);
    probe_->writer = w;
    return Status::OK;
  }

 private:
  // Not owned. The probe has to outlive the sink, so the tests declare it before the run that uses
  // it.
  WriterProbe* probe_;
};

struct WriteOptions {
  THdfsCompression::type codec = THdfsCompression::NONE;
  // 0: the option unset.
  int64_t file_size = 0;
  // The partition's block size (0: none).
  int32_t block_size = 0;
  // A small value makes a file fill up in the middle of a batch, so that the rest of the batch
  // goes to the next file.
  int rows_per_batch = 1024;
  // Null means the ordinary sink and writer. With a probe, WriteResult::block_size is filled in as
  // well.
  WriterProbe* probe = nullptr;
  // The output expressions, when not the source's columns.
  std::function<std::vector<TExpr>(SinkRun&)> exprs;
};

struct WriteResult {
  // The outcome of preparing and running the sink. The files are listed after a failure too, which
  // lets a test look at what a failed insert left behind.
  Status status;
  // Local paths of the staged files, in file order.
  std::vector<std::string> files;
  // Stays at its defaults when the run recorded nothing for the unpartitioned table.
  TInsertPartitionStatus partition_status;
  // The block size the writer would ask for in new files. Zero when no probe was given.
  int64_t block_size = 0;
};

// Writes 'rows' into an unpartitioned Parquet table through a whole sink run, and gathers what the
// tests need before the run is closed. It makes no assertion itself: a failure is handed back in
// 'status', so tests of errors can use it too.
WriteResult WriteTable(const TestTable& rows, const WriteOptions& o) {
  WriteResult result;
  TableSpec spec = TableSpec::Make(static_cast<int>(rows.columns().size()), 0);
  // The generated column names are replaced by the source's, because DuckRows() selects the
  // columns by name and tests compare the names in the footer.
  spec.col_names.clear();
  for (const TestColumn& c : rows.columns()) spec.col_names.push_back(c.name);
  spec.partitions[0].file_format = THdfsFileFormat::PARQUET;
  spec.partitions[0].block_size = o.block_size;
  SinkRun run(spec, &rows, o.rows_per_batch);
  TQueryOptions* options = run.runner()->query_options();
  options->__set_parquet_compression_codec(o.codec);
  // Only exactly 0 leaves the option unset. A negative number is passed on, and a test relies on
  // that.
  if (o.file_size != 0) options->__set_parquet_file_size(o.file_size);
  if (o.probe != nullptr) {
    // The lambda keeps a copy of this pointer, so it does not depend on the options object.
    WriterProbe* probe = o.probe;
    run.set_sink_factory([probe](const RowDescriptor& row_desc, const std::vector<TExpr>& exprs,
                                 const TDataSink& tsink) -> DataSink* {
      return new ProbeSink(probe, row_desc, exprs, tsink);
    });
  }
  if (o.exprs) run.set_output_exprs(o.exprs(run));
  // The status is kept and not acted on, since the files and counters below are wanted after a
  // failure as well.
  result.status = run.PrepareAndRun();
  std::vector<std::pair<int, std::string>> numbered;
  for (const auto& entry : *run.state()->hdfs_files_to_move()) {
    // Entries without a destination are not counted as written files.
    if (entry.second.empty()) continue;
    // The file's number follows the last dot of its name. It is compared as a number, because as
    // text "10" would sort before "2" and the rows would be read back in the wrong order.
    const int n = std::stoi(entry.first.substr(entry.first.rfind('.') + 1));
    numbered.emplace_back(n, SinkTestEnv::Local(entry.first));
  }
  std::sort(numbered.begin(), numbered.end());
  for (const auto& f : numbered) result.files.push_back(f.second);
  // The empty key stands for the one partition of an unpartitioned table.
  auto it = run.state()->per_partition_status()->find("");
  if (it != run.state()->per_partition_status()->end()) result.partition_status = it->second;
  // This has to happen before run.Close(), while the sink still holds the writer.
  if (o.probe != nullptr && o.probe->writer != nullptr) {
    result.block_size = o.probe->writer->default_block_size();
  }
  run.Close();
  // The writer may be gone after the close, so the pointer is cleared before the caller can follow
  // it.
  if (o.probe != nullptr) o.probe->writer = nullptr;
  return result;
}

// Both readers give 'expected' for the files; the layouts through 'layouts'.
void CheckReadBack(const TestTable& rows, const WriteResult& written,
                   std::vector<FileLayout>* layouts = nullptr) {
  // The files are checked twice, first by DuckDB at microseconds, then by the page reader at
  // nanoseconds. A failed ASSERT leaves only this function and not the test, and 'layouts' is then
  // unchanged, so callers check the number of layouts before they index it.
  std::string error;
  std::vector<std::string> duck = DuckRows(written.files, rows.columns(), &error);
  ASSERT_EQ("", error);
  std::vector<std::string> expected = ExpectedRows(rows, false);
  // The sizes are compared first, so that the loop cannot index past the shorter list.
  ASSERT_EQ(expected.size(), duck.size());
  for (size_t r = 0; r < expected.size(); ++r) {
    ASSERT_EQ(expected[r], duck[r]) << "DuckDB, row " << r;
  }
  std::vector<std::string> own;
  std::vector<FileLayout> own_layouts;
  Status status = OwnRows(written.files, &own, &own_layouts);
  ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
  // The expected rows are built again because the form of the timestamps differs between the two
  // readers.
  expected = ExpectedRows(rows, true);
  ASSERT_EQ(expected.size(), own.size());
  for (size_t r = 0; r < expected.size(); ++r) {
    ASSERT_EQ(expected[r], own[r]) << "page reader, row " << r;
  }
  // The caller's vector is replaced, not appended to, so one vector can serve several checks in a
  // row.
  if (layouts != nullptr) *layouts = std::move(own_layouts);
}

// The injected faults and the limit on values per page hold for the whole process, so both are
// reset after each test; otherwise one test's setting would change the files of the next. Each
// test must also end with no HDFS file left open, failed inserts included.
class HdfsParquetTableWriterTest : public testing::Test {
 protected:
  void SetUp() override { SinkTestEnv::HdfsRoot(); }
  void TearDown() override {
    orvexHdfsClearFaults();
    HdfsParquetTableWriter::SetMaxPageValuesForTesting(0);
    EXPECT_EQ(0, SinkTestEnv::OpenFiles());
  }
};

// ---------------------------------------------------------------------------
// Random tables

// "orvex version 1.4.2-kmq5 (build " 40 lower-case hex digits ")".
bool IsCreatedBy(const std::string& text) {
  const std::string prefix = "orvex version 1.4.2-kmq5 (build ";
  // 41 is the 40 digits and the closing bracket, so the length is settled before any digit is
  // looked at.
  if (text.size() != prefix.size() + 41 || text.compare(0, prefix.size(), prefix) != 0) {
    return false;
  }
  // Stops one character short of the end, at the bracket, which is checked last. Upper-case digits
  // are refused.
  for (size_t i = prefix.size(); i < text.size() - 1; ++i) {
    if (!isdigit(text[i]) && (text[i] < 'a' || text[i] > 'f')) return false;
  }
  return text.back() == ')';
}

struct RandomTableSpec {
  // The same seed gives the same table, which the digests of the fixed files depend on.
  uint32_t seed;
  int num_rows;
  // Percent of NULLs in every column.
  int null_percent;
  // Distinct values per column: a few, or more than a dictionary holds.
  bool high_cardinality;
  // DECIMAL precisions of the table's decimal columns.
  int first_precision;
  // Both ends are included, with one column for each precision: 1 to 19 makes 19 decimal columns
  // named dec1 to dec19.
  int last_precision;
  // One row in this many gets a string of up to 100 KB (0: none).
  int big_string_every;
};

// Writes a Julian day and the nanoseconds of that day as text that the source can parse. The date
// is worked out in years that begin on 1 March, which puts the leap day last. For day 2440588, z
// is 719468, the era is 4, the year of the era 369 and the day of the year 306; that is month 10
// counted from March, so January, and the result is 1970-01-01.
std::string TimestampTextOfDay(int64_t julian_day, int64_t nanos) {
  // Days since 1970-01-01 to a civil date.
  int64_t z = julian_day - 2440588 + 719468;
  // An era is 400 years, or 146097 days. Division in C++ rounds towards zero, so the subtraction
  // makes a negative z round down and keeps the day of the era between 0 and 146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365: one every 1460 days, except at the end of a
  // century, except again at the end of the era.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months counted from March as 0. The factor 153 / 5 follows the pattern of 31 and 30 days, in
  // which five months take 153 days.
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close a year that began in March, so they belong to the next calendar
  // year.
  if (m <= 2) ++y;
  char buffer[64];
  const int64_t seconds = nanos / 1000000000;
  snprintf(buffer, sizeof(buffer), "%04" PRId64 "-%02" PRId64 "-%02" PRId64
           " %02" PRId64 ":%02" PRId64 ":%02" PRId64 ".%09" PRId64,
           y, m, d, seconds / 3600, seconds / 60 % 60, seconds % 60, nanos % 1000000000);
  return buffer;
}

TestTable RandomTable(const RandomTableSpec& s) {
  // The table follows entirely from the spec. The order of the draws is part of that: one more or
  // one fewer call to rng changes every later value, and with them the digests in
  // FilesFromFixedRowsAreByteForByteAsBefore.
  std::vector<TestColumn> columns = {
      {"b", TYPE_BOOLEAN}, {"ti", TYPE_TINYINT}, {"si", TYPE_SMALLINT}, {"i", TYPE_INT},
      {"bi", TYPE_BIGINT}, {"f", TYPE_FLOAT},    {"d", TYPE_DOUBLE},    {"ts", TYPE_TIMESTAMP},
      {"s", TYPE_STRING}};
  std::mt19937_64 rng(s.seed);
  for (int p = s.first_precision; p <= s.last_precision; ++p) {
    // Any scale from 0 to the precision may come up, so some columns have no digits before the
    // point.
    const int scale = static_cast<int>(rng() % (p + 1));
    columns.push_back({"dec" + std::to_string(p), ColumnType::CreateDecimalType(p, scale)});
  }
  TestTable table("src", columns);
  // A pool per column for the low-cardinality case.
  const int pool_size = s.high_cardinality ? 0 : 37;
  // The text depends only on the type and 'draw', because the generator is seeded from 'draw' on
  // each call. Equal draws therefore give equal values, which is how a low-cardinality column
  // repeats itself.
  auto value = [&](const ColumnType& type, uint64_t draw) -> std::string {
    std::mt19937_64 r(draw);
    switch (type.type) {
      case TYPE_BOOLEAN:
        return r() % 2 ? "true" : "false";
      case TYPE_TINYINT:
        return std::to_string(static_cast<int8_t>(r()));
      case TYPE_SMALLINT:
        return std::to_string(static_cast<int16_t>(r()));
      case TYPE_INT:
        return std::to_string(static_cast<int32_t>(r()));
      case TYPE_BIGINT:
        return std::to_string(static_cast<int64_t>(r()));
      case TYPE_FLOAT:
      case TYPE_DOUBLE: {
        static const char* special[] = {"NaN", "-0", "0", "Infinity", "-Infinity"};
        // One value in eight is special. -0 and 0 compare equal as numbers but differ in their
        // bits, so they show whether a dictionary keeps them apart.
        if (r() % 8 == 0) return special[r() % 5];
        // 53 random bits over 2^52 give a number from 0 up to but not including 2, and the
        // exponent runs from -100 to 99. The result stays below 2^100, which a float can still
        // hold.
        double v = std::ldexp(static_cast<double>(static_cast<int64_t>(r() >> 11)) /
                                  static_cast<double>(1LL << 52),
                              static_cast<int>(r() % 200) - 100);
        // Narrowed to a float before it is printed, so the text already stands for a float.
        if (type.type == TYPE_FLOAT) return Printf("%.9g", static_cast<float>(v));
        return Printf("%.17g", v);
      }
      case TYPE_TIMESTAMP: {
        // The 1 makes the last day of the range reachable.
        const int64_t span = TimestampValue::MAX_DAY_NUMBER - TimestampValue::MIN_DAY_NUMBER + 1;
        int64_t day = TimestampValue::MIN_DAY_NUMBER + static_cast<int64_t>(r() % span);
        int64_t nanos = static_cast<int64_t>(r() % 86400000000000ULL);
        // Two draws in sixteen give the exact ends of the range: the first instant of the first
        // day and the last nanosecond of the last day.
        switch (r() % 16) {
          case 0: day = TimestampValue::MIN_DAY_NUMBER; nanos = 0; break;
          case 1: day = TimestampValue::MAX_DAY_NUMBER; nanos = 86399999999999LL; break;
          default: break;
        }
        return TimestampTextOfDay(day, nanos);
      }
      case TYPE_STRING: {
        // From 0 to 23 bytes, so empty strings occur and have to stay distinct from NULL.
        int len = static_cast<int>(r() % 24);
        if (s.big_string_every > 0 && r() % s.big_string_every == 0) {
          // Up to and including 100 KB, so a single value can be larger than a page.
          len = static_cast<int>(r() % (100 * 1024 + 1));
        }
        std::string out(len, ' ');
        // Every byte value, not only text.
        for (int i = 0; i < len; ++i) out[i] = static_cast<char>(r() % 7 == 0 ? r() : 'a' + r() % 26);
        return out;
      }
      case TYPE_DECIMAL: {
        // The number of digits is drawn first, so that short values are as likely as long ones. At
        // most 'precision' digits are put together, so the value fits its type, and 38 digits fit
        // into __int128.
        const int digits = 1 + static_cast<int>(r() % type.precision);
        __int128 v = 0;
        for (int i = 0; i < digits; ++i) v = v * 10 + static_cast<int>(r() % 10);
        if (r() % 2) v = -v;
        return DecimalText(v, type.scale);
      }
      default:
        return "";
    }
  };
  for (int row = 0; row < s.num_rows; ++row) {
    TestTable::Row values;
    for (size_t c = 0; c < columns.size(); ++c) {
      // The remainder runs from 0 to 99, so 0 percent gives no NULL and 100 percent gives nothing
      // else.
      if (static_cast<int>(rng() % 100) < s.null_percent) {
        values.push_back(std::nullopt);
        continue;
      }
      // With a pool, a draw is one of 37 numbers. The column index in the upper 32 bits keeps the
      // pools of two columns apart: for seed 1, column 2 draws from 2 * 2^32 + 1000 to 2 * 2^32 +
      // 1036. Without a pool each draw is a fresh 64-bit number.
      const uint64_t draw = pool_size > 0 ? (c << 32) + s.seed * 1000 + rng() % pool_size : rng();
      values.push_back(value(columns[c].type, draw));
    }
    table.AddRow(values);
  }
  return table;
}

TEST_F(HdfsParquetTableWriterTest, RandomTablesReadBackExactlyWithEveryCodecAndFileSize) {
  // In order: few distinct values without NULLs, more rows than a dictionary has room for, a table
  // of NULLs alone, many large strings among NULLs, and large distinct strings. Decimal precisions
  // from 1 to 38 are covered between them.
  const std::vector<RandomTableSpec> tables = {
      {1, 3000, 0, false, 1, 19, 0},
      {2, 70000, 50, true, 20, 38, 2000},
      {3, 2000, 100, false, 1, 19, 0},
      {4, 600, 50, false, 20, 38, 4},
      {5, 300, 0, true, 1, 19, 3},
  };
  for (const RandomTableSpec& t : tables) {
    TestTable rows = RandomTable(t);
    for (THdfsCompression::type codec :
         {THdfsCompression::NONE, THdfsCompression::SNAPPY, THdfsCompression::GZIP}) {
      for (int64_t file_size : {static_cast<int64_t>(8 * MB), static_cast<int64_t>(0)}) {
        SCOPED_TRACE("table " + std::to_string(t.seed) + " codec " + std::to_string(codec) +
                     " file size " + std::to_string(file_size));
        WriteOptions o;
        o.codec = codec;
        o.file_size = file_size;
        WriteResult written = WriteTable(rows, o);
        ASSERT_TRUE(written.status.ok()) << written.status.GetErrorMsg();
        std::vector<FileLayout> layouts;
        CheckReadBack(rows, written, &layouts);
        ASSERT_FALSE(layouts.empty());
        const parquet::CompressionCodec::type expected_codec =
            codec == THdfsCompression::NONE ? parquet::CompressionCodec::UNCOMPRESSED
            : codec == THdfsCompression::SNAPPY ? parquet::CompressionCodec::SNAPPY
                                                : parquet::CompressionCodec::GZIP;
        // These three totals run over all files of one insert and are compared at the end with
        // what the sink reported for the partition.
        int64_t rows_seen = 0;
        int64_t bytes = 0;
        std::map<std::string, int64_t> column_sizes;
        for (const FileLayout& f : layouts) {
          const parquet::FileMetaData& footer = f.footer;
          EXPECT_EQ(1, footer.version);
          EXPECT_TRUE(IsCreatedBy(footer.created_by)) << footer.created_by;
          EXPECT_EQ(footer.num_rows, footer.row_groups[0].num_rows);
          rows_seen += footer.num_rows;
          bytes += f.size;
          // The file size is a hard upper bound. Unset, it stands for 1024 MB.
          EXPECT_LE(f.size, file_size == 0 ? 1024 * MB : file_size);
          ASSERT_EQ(rows.columns().size() + 1, footer.schema.size());
          EXPECT_EQ("schema", footer.schema[0].name);
          // The root element is a group, so it has neither a physical type nor a repetition.
          EXPECT_FALSE(footer.schema[0].__isset.type);
          EXPECT_FALSE(footer.schema[0].__isset.repetition_type);
          EXPECT_EQ(static_cast<int>(rows.columns().size()), footer.schema[0].num_children);
          int64_t total_byte_size = 0;
          for (size_t c = 0; c < rows.columns().size(); ++c) {
            const ColumnType& type = rows.columns()[c].type;
            const parquet::SchemaElement& e = footer.schema[c + 1];
            EXPECT_EQ(rows.columns()[c].name, e.name);
            // Each column is optional, whether or not its rows hold a NULL. The reader needs that
            // to find definition levels.
            EXPECT_EQ(parquet::FieldRepetitionType::OPTIONAL, e.repetition_type);
            EXPECT_EQ(type.type == TYPE_DECIMAL, e.__isset.converted_type);
            if (type.type == TYPE_DECIMAL) {
              EXPECT_EQ(parquet::ConvertedType::DECIMAL, e.converted_type);
              EXPECT_EQ(ParquetPlainEncoder::DecimalSize(type), e.type_length);
              EXPECT_EQ(type.scale, e.scale);
              EXPECT_EQ(type.precision, e.precision);
            }
            const ChunkLayout& chunk = f.chunks[c];
            const parquet::ColumnMetaData& meta = chunk.chunk.meta_data;
            EXPECT_EQ(expected_codec, meta.codec);
            // The list is the same for every column and does not depend on which encodings its
            // pages came to use.
            EXPECT_EQ(std::vector<parquet::Encoding::type>(
                          {parquet::Encoding::RLE, parquet::Encoding::PLAIN_DICTIONARY,
                           parquet::Encoding::PLAIN}),
                      meta.encodings);
            EXPECT_EQ(std::vector<std::string>({e.name}), meta.path_in_schema);
            // num_values counts NULLs too, so it equals the number of rows even in the table of
            // NULLs.
            EXPECT_EQ(footer.num_rows, meta.num_values);
            // The chunk's pages lie between its first page and its own
            // serialized ColumnChunk.
            const int64_t start = meta.__isset.dictionary_page_offset ? meta.dictionary_page_offset
                                                                      : meta.data_page_offset;
            EXPECT_EQ(chunk.chunk.file_offset - start, meta.total_compressed_size);
            // Booleans are never dictionary-encoded. Every other column has a dictionary page, an
            // empty one if it holds nothing but NULLs.
            EXPECT_EQ(type.type != TYPE_BOOLEAN, meta.__isset.dictionary_page_offset);
            int64_t uncompressed = 0;
            for (const auto& page : chunk.pages) {
              if (codec == THdfsCompression::NONE) {
                EXPECT_EQ(page.first.compressed_page_size, page.first.uncompressed_page_size);
              }
              uncompressed += page.first.uncompressed_page_size;
            }
            // The sizes in the page headers do not cover the headers themselves, so the chunk's
            // total has to be strictly larger than their sum.
            EXPECT_LT(uncompressed, meta.total_uncompressed_size);
            total_byte_size += meta.total_compressed_size;
            column_sizes[e.name] += meta.total_compressed_size;
          }
          // The row group's total_byte_size is the sum of the compressed sizes of its columns.
          EXPECT_EQ(total_byte_size, footer.row_groups[0].total_byte_size);
        }
        EXPECT_EQ(static_cast<int64_t>(rows.rows().size()), rows_seen);
        EXPECT_EQ(static_cast<int64_t>(rows.rows().size()), written.partition_status.num_appended_rows);
        EXPECT_EQ(bytes, written.partition_status.stats.bytes_written);
        EXPECT_EQ(column_sizes, written.partition_status.stats.parquet_stats.per_column_size);
        // This picks out table 2, the one with 70000 rows, which must be split at 8 MB. The other
        // tables may or may not fill a file.
        if (file_size != 0 && t.big_string_every == 2000) {
          EXPECT_GT(layouts.size(), 1u);
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Byte identity

// Rows whose values come in runs of every length from 1 to 19 (and NULLs in
// runs), so that index sections and levels hold repeated runs of every
// length beside bit-packed ones, across several pages.
TestTable RunsTable(int num_rows) {
  TestTable table("src", {{"k", TYPE_INT},
                          {"s", TYPE_STRING},
                          {"bi", TYPE_BIGINT},
                          {"b", TYPE_BOOLEAN},
                          {"d", TYPE_DOUBLE},
                          {"dec", ColumnType::CreateDecimalType(12, 2)}});
  int run = 0;
  int left = 0;
  int64_t key = 0;
  std::mt19937_64 rng(77);
  for (int r = 0; r < num_rows; ++r) {
    // The length goes 1, 2, up to 19 and then back to 1, and each run gets a key of its own.
    if (left == 0) {
      run = run % 19 + 1;
      left = run;
      // Mostly a few keys, sometimes many: index widths change over pages.
      key = rng() % (r < num_rows / 2 ? 5 : 3000);
    }
    --left;
    TestTable::Row row;
    row.push_back(std::to_string(key));
    // The string depends only on the key, so NULLs come in the same runs as the keys: a run of key
    // 3, 7 or 11 is a run of NULLs.
    row.push_back(key % 4 == 3 ? std::optional<std::string>() : "v" + std::to_string(key % 97));
    // NULLs in blocks of 4000 rows: rows 0 to 3999 have values, 4000 to 7999 are NULL, and so on.
    row.push_back(r / 4000 % 2 == 1 ? std::optional<std::string>()
                                    : std::to_string(static_cast<int64_t>(key) * 1000003));
    // 13 rows of true, then 26 of false, repeating. The runs do not line up with the bytes of a
    // bit-packed page.
    row.push_back((r / 13) % 3 == 0 ? "true" : "false");
    row.push_back(Printf("%.17g", static_cast<double>(key) / 7));
    // Both signs occur: key 0 gives -50.00, key 3 gives -46.97 and key 50 gives 0.50.
    row.push_back(DecimalText(static_cast<__int128>(key) * 101 - 5000, 2));
    table.AddRow(row);
  }
  return table;
}

// The file with the writer's revision digits in created_by set to zeros:
// the rest of a file depends only on its rows and codec.
std::string WithoutRevision(std::string bytes) {
  const std::string prefix = "orvex version 1.4.2-kmq5 (build ";
  // The search starts from the end because the text stands in the footer, behind the data.
  const size_t at = bytes.rfind(prefix);
  // Without the prefix, or without room for 40 characters after it, the bytes are returned as they
  // are.
  if (at != std::string::npos && at + prefix.size() + 40 <= bytes.size()) {
    // The digits are overwritten and not removed, so the length and all offsets stay the same.
    std::fill(bytes.begin() + at + prefix.size(), bytes.begin() + at + prefix.size() + 40, '0');
  }
  return bytes;
}

std::string Md5Hex(const std::string& bytes) {
  // MD5 serves here only to notice a changed byte. Its 16 bytes become 32 upper-case digits, as in
  // the table of expected values.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  CHECK_EQ(1, EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_md5(), nullptr));
  return Hex(reinterpret_cast<const char*>(digest), static_cast<int>(len));
}

// Files written from fixed rows have the digests the writer gave them when
// it was checked against both readers: a change to the encoders or the
// page layout that alters a byte shows here, even where both readers would
// still read the file. (Each file is also read back, so a digest set here
// is one of a correct file.)
TEST_F(HdfsParquetTableWriterTest, FilesFromFixedRowsAreByteForByteAsBefore) {
  struct Case {
    const char* name;
    // A function and not a table, so a table is built only when its case runs and is dropped after
    // it.
    std::function<TestTable()> rows;
    THdfsCompression::type codec;
    // Zero leaves the option unset, which puts the rows of such a case into one file.
    int64_t file_size;
    // The MD5 of every file, in file order.
    std::vector<std::string> md5;
    // A dictionary column of the last file goes on in PLAIN pages.
    bool falls_back = false;
  };
  const RandomTableSpec low = {11, 3000, 0, false, 1, 19, 0};
  const RandomTableSpec nulls = {12, 5000, 50, false, 20, 38, 0};
  // 80000 rows with one NULL in ten leave about 72000 values in a column, more than the 65,535 at
  // which a dictionary stops.
  const RandomTableSpec fallback = {13, 80000, 10, true, 18, 19, 1500};
  const std::vector<Case> cases = {
      {"runs none", [] { return RunsTable(200000); }, THdfsCompression::NONE, 0,
       {"5D8623BDEF307B1AF5DE1FA100EF30D6"}},
      {"runs snappy", [] { return RunsTable(200000); }, THdfsCompression::SNAPPY, 0,
       {"DC37BD9C1D0929CB5B51F867F524AFE5"}},
      {"runs gzip", [] { return RunsTable(200000); }, THdfsCompression::GZIP, 0,
       {"FCF71708A174EAA025638009FDD75B16"}},
      {"low none", [&] { return RandomTable(low); }, THdfsCompression::NONE, 0,
       {"0786106E83392FC26763613ABB6A793C"}},
      {"nulls snappy", [&] { return RandomTable(nulls); }, THdfsCompression::SNAPPY, 0,
       {"ED21979A410EF7254DA56DE29324BE4B"}},
      {"fallback none 8 MB", [&] { return RandomTable(fallback); }, THdfsCompression::NONE,
       8 * MB, {"3CDE089F5B8CDACC89319D33ADD939BB", "9DF834BC5ECCAC56268FE2F1855FA9B3"}},
      {"fallback gzip", [&] { return RandomTable(fallback); }, THdfsCompression::GZIP, 0,
       {"7DB47891687CD448A1B70395E644A2B0"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestTable rows = c.rows();
    WriteOptions o;
    o.codec = c.codec;
    o.file_size = c.file_size;
    WriteResult written = WriteTable(rows, o);
    ASSERT_TRUE(written.status.ok()) << written.status.GetErrorMsg();
    std::vector<FileLayout> layouts;
    CheckReadBack(rows, written, &layouts);
    ASSERT_FALSE(layouts.empty());
    // Makes sure that the case really has the layout it is there for: a column with a dictionary
    // whose later pages are PLAIN.
    if (c.falls_back) {
      bool plain_after_dictionary = false;
      for (const ChunkLayout& chunk : layouts.back().chunks) {
        // A column without a dictionary is PLAIN from the start and would meet the condition below
        // for the wrong reason.
        if (chunk.num_dict_pages == 0) continue;
        for (const auto& page : chunk.pages) {
          plain_after_dictionary |= page.first.__isset.data_page_header &&
                                    page.first.data_page_header.encoding ==
                                        parquet::Encoding::PLAIN;
        }
      }
      EXPECT_TRUE(plain_after_dictionary);
    }
    std::vector<std::string> md5;
    for (const std::string& file : written.files) {
      // The revision is blanked first; otherwise each build with another revision would have other
      // digests.
      md5.push_back(Md5Hex(WithoutRevision(ReadLocalFile(file))));
    }
    // The digests found are printed in the form of the table above, so after an intended change of
    // the layout they can be copied into it.
    std::string listed;
    for (const std::string& m : md5) listed += " \"" + m + "\"";
    EXPECT_EQ(c.md5, md5) << "digests:" << listed;
  }
}

// ---------------------------------------------------------------------------
// File sizes

TEST_F(HdfsParquetTableWriterTest, BlockSizeOfNewFilesFromTheFileSizeOption) {
  TestTable rows("src", {{"i", TYPE_INT}});
  rows.AddRow({std::string("1")});
  struct Case {
    int64_t option;  // 0: unset
    int64_t block_size;
  };
  // Unset and negative both mean 1024 MB. Other sizes are rounded up to whole megabytes: 300 MB
  // stays 314572800, and one byte more becomes 301 MB. 2047 MB is the largest size accepted.
  for (const Case& c : std::vector<Case>{{0, 1024 * MB},
                                         {-5, 1024 * MB},
                                         {300 * MB, 314572800},
                                         {300 * MB + 1, 301 * MB},
                                         {2047 * MB, 2146435072}}) {
    SCOPED_TRACE(c.option);
    WriterProbe probe;
    WriteOptions o;
    o.file_size = c.option;
    o.probe = &probe;
    WriteResult written = WriteTable(rows, o);
    ASSERT_TRUE(written.status.ok()) << written.status.GetErrorMsg();
    EXPECT_EQ(c.block_size, written.block_size);
    // The file was opened with that block size, and the writer read it back.
    ASSERT_EQ(1u, written.files.size());
    CheckReadBack(rows, written);
  }
  // The first size beyond the limit in whole megabytes, the first in bytes, and one far beyond it.
  // libhdfs takes a block size as a signed 32-bit number, and 2048 MB no longer fits into one.
  for (int64_t option : std::vector<int64_t>{2048 * MB, 2146435073LL, 1LL << 40}) {
    WriteOptions o;
    o.file_size = option;
    WriteResult written = WriteTable(rows, o);
    ASSERT_FALSE(written.status.ok());
    EXPECT_EQ("Invalid value of the query option parquet_file_size: " + std::to_string(option) +
                  " bytes is larger than the largest value allowed, 2146435072 bytes (2047 MB)",
              written.status.GetErrorMsg());
  }
}

TEST_F(HdfsParquetTableWriterTest, FileSizeLimitFromTheBlockSizeTheFileWasCreatedWith) {
  struct Case {
    int32_t block_size;
    int num_columns;
    std::string error;  // "" for none
    int64_t limit;
  };
  // The limit is the block size less 131072 bytes for each column: 268435456 - 10 * 131072 =
  // 267124736. A file also needs more than 196608 bytes per column. 42 columns need 8257536, which
  // 8388608 covers, and 43 need 8454144, which it does not. The first case is one byte below the
  // smallest block size accepted.
  const std::vector<Case> cases = {
      {8388607, 1, "Hdfs file size (8388607) is too small.", 0},
      {8388608, 1, "", 8388608 - 131072},
      {256 * MB, 10, "", 267124736},
      {8 * MB, 42, "", 8388608 - 42 * 131072},
      {8 * MB, 43,
       "Hdfs file size (8388608) is too small for 43 columns: a Parquet file of this table needs "
       "more than 8454144 bytes (raise parquet_file_size)",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.block_size) + " bytes, " + std::to_string(c.num_columns) +
                 " columns");
    std::vector<TestColumn> columns;
    TestTable::Row row;
    for (int i = 0; i < c.num_columns; ++i) {
      columns.push_back({"c" + std::to_string(i), TYPE_INT});
      row.push_back(std::to_string(i));
    }
    TestTable rows("src", columns);
    rows.AddRow(row);
    WriterProbe probe;
    WriteOptions o;
    o.block_size = c.block_size;
    o.probe = &probe;
    int64_t limit = -1;
    // The limit is read while the writer lives.
    o.exprs = [&](SinkRun& run) {
      std::vector<TExpr> exprs;
      for (int i = 0; i < c.num_columns; ++i) exprs.push_back(run.Col(i));
      return exprs;
    };
    TableSpec spec = TableSpec::Make(c.num_columns, 0);
    spec.partitions[0].file_format = THdfsFileFormat::PARQUET;
    spec.partitions[0].block_size = c.block_size;
    // The run is driven here and not through WriteTable(), which closes it before a test could ask
    // the writer for its limit.
    SinkRun run(spec, &rows);
    run.set_sink_factory([&probe](const RowDescriptor& row_desc, const std::vector<TExpr>& exprs,
                                  const TDataSink& tsink) -> DataSink* {
      return new ProbeSink(&probe, row_desc, exprs, tsink);
    });
    Status status = run.PrepareAndRun();
    // Read before run.Close(), because the writer belongs to the sink of this run.
    if (probe.writer != nullptr) limit = probe.writer->file_size_limit();
    if (c.error.empty()) {
      ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
      EXPECT_EQ(c.limit, limit);
    } else {
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(c.error, status.GetErrorMsg());
      // The file that could not start is gone.
      EXPECT_TRUE(run.state()->hdfs_files_to_move()->size() <= 1u);
    }
    run.Close();
  }
}

TEST_F(HdfsParquetTableWriterTest, TheBlockSizeOfAFileIsTheOneItWasCreatedWith) {
  // Not the local file system's st_blksize: every Parquet file would be
  // "too small".
  OutputPartition output;
  // The partition is filled in by hand, since GetFileBlockSize() is called here without a sink.
  output.hdfs_connection = SinkTestEnv::Fs();
  output.current_file_name = SinkTestEnv::NewBaseDir() + "/block-size-file";
  // The two zeros leave the buffer size and the replication at their defaults. The last argument
  // is the block size that has to come back.
  output.tmp_file = hdfsOpenFile(output.hdfs_connection, output.current_file_name.c_str(),
                                 O_WRONLY, 0, 0, static_cast<tSize>(300 * MB));
  ASSERT_NE(nullptr, output.tmp_file);
  int64_t size = 0;
  Status status = HdfsTableSink::GetFileBlockSize(&output, &size);
  ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
  EXPECT_EQ(300 * MB, size);
  ASSERT_EQ(0, hdfsCloseFile(output.hdfs_connection, output.tmp_file));
  output.tmp_file = nullptr;
  // The file is deleted and the name changed to one that was never created, so the second call has
  // nothing to look up and must report an error.
  hdfsDelete(output.hdfs_connection, output.current_file_name.c_str(), 0);
  output.current_file_name += ".missing";
  status = HdfsTableSink::GetFileBlockSize(&output, &size);
  ASSERT_FALSE(status.ok());
  // find() has to return 0, so the message must begin with this text. What follows may vary.
  EXPECT_EQ(0u, status.GetErrorMsg().find("Failed to get info on temporary HDFS file: "))
      << status.GetErrorMsg();
}

// Rows of a 1 MB distinct string each and their number: at 8 MB, every file
// takes 8 rows (the 8th pushes the estimate over the limit).
TestTable MegabyteRows(int n) {
  // With two columns, the limit of an 8 MB file is 8388608 - 2 * 131072 = 8126464 bytes. Seven
  // strings come to about 7340032 bytes and stay below it; the eighth brings them to 8388608, past
  // it.
  TestTable rows("src", {{"id", TYPE_INT}, {"s", TYPE_STRING}});
  for (int i = 0; i < n; ++i) {
    std::string s(MB, static_cast<char>('a' + i % 26));
    // The letters repeat after 26 rows, so the row number at the end keeps the strings distinct.
    s += std::to_string(i);
    rows.AddRow({std::to_string(i), s});
  }
  return rows;
}

TEST_F(HdfsParquetTableWriterTest, AFullFileEndsAfterTheRowThatFilledItAndTheNextStartsAfter) {
  TestTable rows = MegabyteRows(20);
  WriteOptions o;
  o.file_size = 8 * MB;
  // Runs of one letter compress to very little, yet a file still takes 8 rows: it is the estimate
  // that ends a file, not the compressed size.
  o.codec = THdfsCompression::SNAPPY;
  WriteResult written = WriteTable(rows, o);
  ASSERT_TRUE(written.status.ok()) << written.status.GetErrorMsg();
  std::vector<FileLayout> layouts;
  CheckReadBack(rows, written, &layouts);
  // 20 rows make files of 8, 8 and 4. The row that goes over the limit stays in the file it
  // filled.
  ASSERT_EQ(3u, layouts.size());
  EXPECT_EQ(8, layouts[0].footer.num_rows);
  EXPECT_EQ(8, layouts[1].footer.num_rows);
  EXPECT_EQ(4, layouts[2].footer.num_rows);
  // Each file's column sizes once: the partition's are the sum over files.
  std::map<std::string, int64_t> sizes;
  int64_t bytes = 0;
  for (const FileLayout& f : layouts) {
    for (const ChunkLayout& c : f.chunks) {
      sizes[c.chunk.meta_data.path_in_schema[0]] += c.chunk.meta_data.total_compressed_size;
    }
    bytes += f.size;
  }
  EXPECT_EQ(sizes, written.partition_status.stats.parquet_stats.per_column_size);
  EXPECT_EQ(bytes, written.partition_status.stats.bytes_written);
  EXPECT_EQ(20, written.partition_status.num_appended_rows);
  // In batches of 3 rows, the first file fills in the middle of a batch.
  o.rows_per_batch = 3;
  // Row 8 is the second of the third batch, so the writer has to go on with row 9 of the same
  // batch in the new file. A lost or repeated row would show in the read-back.
  written = WriteTable(rows, o);
  ASSERT_TRUE(written.status.ok()) << written.status.GetErrorMsg();
  CheckReadBack(rows, written, &layouts);
  ASSERT_EQ(3u, layouts.size());
  EXPECT_EQ(8, layouts[0].footer.num_rows);
}

TEST_F(HdfsParquetTableWriterTest, AFileFilledByTheLastRowIsFollowedByAnEmptyFile) {
  // Two files of exactly 8 rows. The next file is opened as soon as one is full, before it is
  // known whether more rows will come, so a third one without rows is left at the end.
  TestTable rows = MegabyteRows(16);
  WriteOptions o;
  o.file_size = 8 * MB;
  WriteResult written = WriteTable(rows, o);
  ASSERT_TRUE(written.status.ok()) << written.status.GetErrorMsg();
  std::vector<FileLayout> layouts;
  CheckReadBack(rows, written, &layouts);
  ASSERT_EQ(3u, layouts.size());
  const FileLayout& empty = layouts[2];
  EXPECT_EQ(0, empty.footer.num_rows);
  const parquet::RowGroup& group = empty.footer.row_groups[0];
  EXPECT_EQ(0, group.num_rows);
  EXPECT_EQ(0, group.total_byte_size);
  ThriftSerializer serializer(true);
  // The first four bytes of the file are the magic "PAR1".
  int64_t expected_offset = 4;
  for (const parquet::ColumnChunk& chunk : group.columns) {
    EXPECT_EQ(0, chunk.meta_data.num_values);
    // Without pages, both offsets point to the place where the column's serialized ColumnChunk
    // starts.
    EXPECT_EQ(expected_offset, chunk.meta_data.data_page_offset);
    EXPECT_EQ(expected_offset, chunk.file_offset);
    EXPECT_FALSE(chunk.meta_data.__isset.dictionary_page_offset);
    std::string bytes;
    // The chunk is serialized again to learn how many bytes it takes, which gives the place of the
    // next one.
    ASSERT_TRUE(serializer.Serialize(chunk, &bytes).ok());
    expected_offset += static_cast<int64_t>(bytes.size());
  }
  // Nothing else is in the file: the magic, the column chunks, the footer and the 8 bytes of its
  // tail.
  EXPECT_EQ(empty.size, expected_offset + empty.footer_len + 8);
  std::string error;
  EXPECT_TRUE(DuckRows({written.files[2]}, rows.columns(), &error).empty());
  EXPECT_EQ("", error);
  int64_t count = -1;
  std::string first;
  // A count asks for no column values, so it tests a different read of the empty file from the one
  // above.
  ASSERT_EQ("", Duck()->Run("SELECT count(*) FROM read_parquet('" + written.files[2] + "')",
                            &count, &first));
  EXPECT_EQ("0", first);
}

// ---------------------------------------------------------------------------
// Columns and pages

// The data pages of a chunk (no dictionary page).
std::vector<parquet::PageHeader> DataPages(const ChunkLayout& chunk) {
  std::vector<parquet::PageHeader> pages;
  for (const auto& p : chunk.pages) {
    if (p.first.type == parquet::PageType::DATA_PAGE) pages.push_back(p.first);
  }
  return pages;
}

// Returns a pointer into 'chunk', valid as long as that layout is, or null for a column without a
// dictionary page.
const parquet::PageHeader* DictPage(const ChunkLayout& chunk) {
  for (const auto& p : chunk.pages) {
    if (p.first.type == parquet::PageType::DICTIONARY_PAGE) return &p.first;
  }
  return nullptr;
}

TEST_F(HdfsParquetTableWriterTest, PagesOfEachKindOfColumn) {
  // Enough rows for the boolean column and the two-valued one to need a second page each.
  const int kBools = 600000;
  TestTable rows("src", {{"nulls", TYPE_INT}, {"null_bools", TYPE_BOOLEAN}, {"distinct", TYPE_INT},
                         {"bools", TYPE_BOOLEAN}, {"two", TYPE_INT}});
  for (int i = 0; i < kBools; ++i) {
    // 70000 distinct values go past the size of a dictionary. The values repeat after that, but
    // the column must not go back to dictionary pages.
    rows.AddRow({std::nullopt, std::nullopt, std::to_string(i % 70000),
                 std::string(i % 3 == 0 ? "true" : "false"), std::to_string(1 + i % 2)});
  }
  WriteOptions o;
  o.rows_per_batch = 4096;
  WriteResult written = WriteTable(rows, o);
  ASSERT_TRUE(written.status.ok()) << written.status.GetErrorMsg();
  std::vector<FileLayout> layouts;
  CheckReadBack(rows, written, &layouts);
  ASSERT_EQ(1u, layouts.size());
  const std::vector<ChunkLayout>& chunks = layouts[0].chunks;

  // All NULL: PLAIN pages of levels only, and an empty dictionary.
  for (int c : {0, 1}) {
    SCOPED_TRACE(c);
    for (const parquet::PageHeader& page : DataPages(chunks[c])) {
      EXPECT_EQ(parquet::Encoding::PLAIN, page.data_page_header.encoding);
    }
    // The integer column still has a dictionary page, with no entries and no bytes, while the
    // boolean column has none at all.
    const parquet::PageHeader* dict = DictPage(chunks[c]);
    if (c == 0) {
      ASSERT_NE(nullptr, dict);
      EXPECT_EQ(0, dict->dictionary_page_header.num_values);
      EXPECT_EQ(0, dict->uncompressed_page_size);
    } else {
      EXPECT_EQ(nullptr, dict);
    }
  }
  // The level section alone: its length prefix, and one repeated run.
  for (const parquet::PageHeader& page : DataPages(chunks[0])) {
    EXPECT_LT(page.uncompressed_page_size, 16);
  }

  // 65,535 distinct values: the dictionary stops there and the rest of the
  // row group is PLAIN.
  {
    const parquet::PageHeader* dict = DictPage(chunks[2]);
    ASSERT_NE(nullptr, dict);
    EXPECT_EQ(65535, dict->dictionary_page_header.num_values);
    std::vector<parquet::PageHeader> pages = DataPages(chunks[2]);
    // Counts the dictionary-encoded pages at the front of the chunk. From there on, each page has
    // to be PLAIN.
    size_t first_plain = 0;
    while (first_plain < pages.size() &&
           pages[first_plain].data_page_header.encoding == parquet::Encoding::PLAIN_DICTIONARY) {
      ++first_plain;
    }
    EXPECT_GT(first_plain, 0u);
    ASSERT_LT(first_plain, pages.size());
    int64_t dict_rows = 0;
    for (size_t i = 0; i < first_plain; ++i) dict_rows += pages[i].data_page_header.num_values;
    // The 65,535th distinct value is row 65,534; its page ends before it.
    EXPECT_EQ(65534, dict_rows);
    for (size_t i = first_plain; i < pages.size(); ++i) {
      EXPECT_EQ(parquet::Encoding::PLAIN, pages[i].data_page_header.encoding) << i;
      // The 64 bytes leave room for the definition levels that come with the values.
      EXPECT_LE(pages[i].uncompressed_page_size, kPage + 64);
    }
  }

  // Booleans: 65,536 bytes of bits per page.
  {
    std::vector<parquet::PageHeader> pages = DataPages(chunks[3]);
    ASSERT_EQ(2u, pages.size());
    // 65536 bytes of 8 bits are 524288 values. The second page takes the remaining 75712.
    EXPECT_EQ(524288, pages[0].data_page_header.num_values);
    EXPECT_EQ(kBools - 524288, pages[1].data_page_header.num_values);
    EXPECT_EQ(parquet::Encoding::PLAIN, pages[0].data_page_header.encoding);
  }

  // Two distinct values: the index estimate, 1 + 65 per 512 indices, passes
  // 65,535 bytes after 516,096 of them; the check every 100th value finds it
  // at the 516,100th, which goes to the next page.
  {
    // 516096 indices are 1008 groups of 512, which the estimate puts at 1 + 1008 * 65 = 65521
    // bytes. The next index starts another group and takes the estimate to 65586.
    std::vector<parquet::PageHeader> pages = DataPages(chunks[4]);
    ASSERT_EQ(2u, pages.size());
    EXPECT_EQ(516099, pages[0].data_page_header.num_values);
    EXPECT_EQ(parquet::Encoding::PLAIN_DICTIONARY, pages[0].data_page_header.encoding);
    EXPECT_EQ(parquet::Encoding::PLAIN_DICTIONARY, pages[1].data_page_header.encoding);
    EXPECT_EQ(2, DictPage(chunks[4])->dictionary_page_header.num_values);
  }
}

TEST_F(HdfsParquetTableWriterTest, APageOfNullsFirstTurnsTheRowGroupPlain) {
  // A page now ends after 1000 values, so the first 1000 rows fill a page with NULLs alone.
  // TearDown() takes the limit away again.
  HdfsParquetTableWriter::SetMaxPageValuesForTesting(1000);
  TestTable rows("src", {{"i", TYPE_INT}, {"s", TYPE_STRING}});
  for (int i = 0; i < 1000; ++i) rows.AddRow({std::nullopt, std::nullopt});
  for (int i = 0; i < 5000; ++i) {
    // With so few distinct values these columns would normally be dictionary-encoded, so the PLAIN
    // pages below can only come from the page of NULLs before them.
    rows.AddRow({std::to_string(i % 3), i % 2 ? std::optional<std::string>("ab") : std::nullopt});
  }
  for (THdfsCompression::type codec : {THdfsCompression::NONE, THdfsCompression::GZIP}) {
    WriteOptions o;
    o.codec = codec;
    WriteResult written = WriteTable(rows, o);
    ASSERT_TRUE(written.status.ok()) << written.status.GetErrorMsg();
    std::vector<FileLayout> layouts;
    CheckReadBack(rows, written, &layouts);
    for (const ChunkLayout& chunk : layouts[0].chunks) {
      std::vector<parquet::PageHeader> pages = DataPages(chunk);
      // 1000 NULL rows and 5000 further rows, in pages of 1000.
      ASSERT_EQ(6u, pages.size());
      for (const parquet::PageHeader& page : pages) {
        EXPECT_EQ(parquet::Encoding::PLAIN, page.data_page_header.encoding);
        EXPECT_EQ(1000, page.data_page_header.num_values);
      }
      // The dictionary page is written even though no data page refers to it, and the GZIP run
      // shows that an empty one gets through compression too.
      ASSERT_NE(nullptr, DictPage(chunk));
      EXPECT_EQ(0, DictPage(chunk)->dictionary_page_header.num_values);
    }
  }
}

TEST_F(HdfsParquetTableWriterTest, CompressedPagesStoreBothSizes) {
  TestTable rows("src", {{"s", TYPE_STRING}, {"i", TYPE_BIGINT}});
  for (int i = 0; i < 20000; ++i) {
    // Twenty equal letters make the strings easy to compress, and the number keeps them distinct.
    rows.AddRow({std::string(20, static_cast<char>('a' + i % 3)) + std::to_string(i),
                 std::to_string(i)});
  }
  for (THdfsCompression::type codec : {THdfsCompression::SNAPPY, THdfsCompression::GZIP}) {
    WriteOptions o;
    o.codec = codec;
    WriteResult written = WriteTable(rows, o);
    ASSERT_TRUE(written.status.ok()) << written.status.GetErrorMsg();
    std::vector<FileLayout> layouts;
    // The page reader decompresses each page to exactly its stored
    // uncompressed size.
    CheckReadBack(rows, written, &layouts);
    // A page need not get smaller when it is compressed, so the test asks for at least two that do
    // and for a smaller total in each column.
    int smaller = 0;
    for (const ChunkLayout& chunk : layouts[0].chunks) {
      for (const auto& page : chunk.pages) {
        if (page.first.compressed_page_size < page.first.uncompressed_page_size) ++smaller;
      }
      EXPECT_LT(chunk.chunk.meta_data.total_compressed_size,
                chunk.chunk.meta_data.total_uncompressed_size);
    }
    EXPECT_GE(smaller, 2);
  }
}

TEST_F(HdfsParquetTableWriterTest, TheFooterLengthIsFourBytesLittleEndian) {
  // Column names of the length that makes the footer 1,000 bytes: the
  // footer grows by two bytes a character (the schema and the path).
  auto write = [&](int name_len, int num_rows, WriteResult* written,
                   std::vector<FileLayout>* layouts) {
    // One column, whose name length is what the test varies.
    TestTable rows("src", {{std::string(name_len, 'n'), TYPE_INT}});
    for (int i = 0; i < num_rows; ++i) rows.AddRow({std::to_string(i)});
    *written = WriteTable(rows, WriteOptions());
    ASSERT_TRUE(written->status.ok());
    std::vector<std::string> own;
    ASSERT_TRUE(OwnRows(written->files, &own, layouts).ok());
  };
  bool found = false;
  // A longer name changes the footer by an even number of bytes, so an odd distance from 1000
  // cannot be closed. Another row count may change the footer's length by one and with it the
  // parity.
  for (int num_rows : {1, 2, 3, 200}) {
    WriteResult written;
    std::vector<FileLayout> layouts;
    int name_len = 10;
    write(name_len, num_rows, &written, &layouts);
    // Longer strings take a longer length: a few steps may be needed.
    for (int step = 0; step < 4 && layouts.back().footer_len != 1000; ++step) {
      // A footer of 420 bytes lacks 580, so the name grows by 290 characters. The result can be a
      // few bytes off, and the next step corrects it.
      const int64_t missing = 1000 - static_cast<int64_t>(layouts.back().footer_len);
      if (missing % 2 != 0) break;
      name_len += static_cast<int>(missing / 2);
      // OwnRows() appends, so the layouts of the previous attempt are dropped before the next one.
      layouts.clear();
      write(name_len, num_rows, &written, &layouts);
    }
    if (layouts.back().footer_len != 1000) continue;
    const std::string file = ReadLocalFile(written.files.back());
    // 1000 is 0x3E8, lowest byte first E8 03 00 00. The explicit length of 8 is needed because the
    // literal contains zero bytes, at which the string would otherwise end.
    EXPECT_EQ(std::string("\xE8\x03\x00\x00PAR1", 8), file.substr(file.size() - 8));
    found = true;
    break;
  }
  // Fails if no row count led to a footer of 1000 bytes, so the test cannot pass without having
  // compared the bytes.
  EXPECT_TRUE(found);
}

// ---------------------------------------------------------------------------
// Faults

TEST_F(HdfsParquetTableWriterTest, ValuesLargerThanAPageGetAPageOfTheirOwn) {
  // A string of 100 KB is larger than a page, and one of 10 MB is larger by far. The changed byte
  // in the second makes a piece put back in the wrong place visible.
  const std::string big1(100 * 1024, 'q');
  std::string big2(10 * MB, 'r');
  big2[12345] = 'x';
  // Large values are to be tested in PLAIN pages. There are two ways to get a column there:
  // filling its dictionary, or starting with a page of NULLs.
  for (bool nulls_first : {false, true}) {
    SCOPED_TRACE(nulls_first ? "after a first page of NULLs" : "after the dictionary fallback");
    TestTable rows("src", {{"s", TYPE_STRING}});
    if (nulls_first) {
      HdfsParquetTableWriter::SetMaxPageValuesForTesting(100);
      for (int i = 0; i < 100; ++i) rows.AddRow({std::nullopt});
    } else {
      for (int i = 0; i < 65535; ++i) rows.AddRow({"k" + std::to_string(i)});
    }
    // Small values before and after the large ones show that the page in progress is closed first
    // and that ordinary pages go on afterwards. 'big1' comes twice and is stored twice, since no
    // dictionary is in use any more.
    rows.AddRow({std::string("small")});
    rows.AddRow({big1});
    rows.AddRow({big2});
    rows.AddRow({big1});
    rows.AddRow({std::string("tail")});
    rows.AddRow({std::nullopt});
    WriteOptions o;
    o.codec = THdfsCompression::SNAPPY;
    WriteResult written = WriteTable(rows, o);
    ASSERT_TRUE(written.status.ok()) << written.status.GetErrorMsg();
    std::vector<FileLayout> layouts;
    CheckReadBack(rows, written, &layouts);
    ASSERT_EQ(1u, layouts.size());
    int own_pages = 0;
    for (const parquet::PageHeader& page : DataPages(layouts[0].chunks[0])) {
      // Dictionary index pages may pass a page's size by the indices of up
      // to 100 values; only a large value passes it by this much.
      if (page.uncompressed_page_size > kPage + 16 * 1024) {
        EXPECT_EQ(parquet::Encoding::PLAIN, page.data_page_header.encoding);
        // The large value is alone in its page, with no small neighbour and no NULL.
        EXPECT_EQ(1, page.data_page_header.num_values);
        ++own_pages;
      }
    }
    EXPECT_EQ(3, own_pages);
    HdfsParquetTableWriter::SetMaxPageValuesForTesting(0);
  }
}

TEST_F(HdfsParquetTableWriterTest, ACompressorFailureFailsTheInsertAndWritesNothingMore) {
  TestTable rows("src", {{"i", TYPE_INT}});
  // PLAIN after 65,535 distinct values: many pages.
  for (int i = 0; i < 200000; ++i) rows.AddRow({std::to_string(i)});
  WriterProbe probe;
  // Two blocks are compressed before the failure, so the writer already holds finished pages when
  // the error comes.
  probe.fail_at = 3;
  WriteOptions o;
  o.codec = THdfsCompression::SNAPPY;
  o.probe = &probe;
  WriteResult written = WriteTable(rows, o);
  ASSERT_FALSE(written.status.ok());
  EXPECT_NE(std::string::npos, written.status.GetErrorMsg().find("the test codec refuses block 3"))
      << written.status.GetErrorMsg();
  // The file is still listed, but it holds only the magic written at its start. The two pages
  // compressed before the failure never reached it.
  ASSERT_EQ(1u, written.files.size());
  EXPECT_EQ("PAR1", ReadLocalFile(written.files[0]));
  // The dictionary page is compressed at the end: a failure there fails
  // the finalization.
  probe.fail_at = 1;
  TestTable few("src", {{"i", TYPE_INT}});
  // One row does not fill a page, so the first block is compressed only when the file is finished.
  few.AddRow({std::string("1")});
  written = WriteTable(few, o);
  ASSERT_FALSE(written.status.ok());
  EXPECT_NE(std::string::npos, written.status.GetErrorMsg().find("the test codec refuses block 1"));
}

TEST_F(HdfsParquetTableWriterTest, AFailedWriteFailsTheInsert) {
  TestTable rows = MegabyteRows(3);
  // The limits run from nothing up to 2 MB, and all of them lie below the 3 MB that the strings
  // take, so the insert has to fail each time.
  for (int64_t limit : std::vector<int64_t>{0, 2, 1000, 2 * MB}) {
    SCOPED_TRACE(limit);
    orvexHdfsClearFaults();
    orvexHdfsFault fault = {};
    fault.op = ORVEX_HDFS_FAULT_WRITE;
    // Matches only files in the staging directory, so other writes go through.
    fault.pattern = "*.orvex_insert_staging*";
    fault.error = ENOSPC;
    fault.write_limit = limit;
    ASSERT_EQ(0, orvexHdfsAddFault(&fault));
    WriteResult written = WriteTable(rows, WriteOptions());
    // Removed before the assertions, so the fault is gone even if one of them ends the test.
    orvexHdfsClearFaults();
    ASSERT_FALSE(written.status.ok());
    EXPECT_NE(std::string::npos, written.status.GetErrorMsg().find("Failed to write row"))
        << written.status.GetErrorMsg();
  }
}

// A DECIMAL constant of 'type' whatever its precision says, as a function
// could return one.
Expr* DecimalConstant(ObjectPool* pool, const ColumnType& type, int128_t value) {
  const int width = type.GetByteSize();
  // Builds the literal's bytes, most significant first, in two's complement and at the full width
  // of the type. In 4 bytes, 1000 becomes 00 00 03 E8 and -10 becomes FF FF FF F6.
  std::string bytes(width, '\0');
  // Shifting is done on the unsigned value, where it brings in zeros whatever the sign was.
  uint128_t u = static_cast<uint128_t>(value);
  for (int i = width - 1; i >= 0; --i) {
    bytes[i] = static_cast<char>(u & 0xff);
    u >>= 8;
  }
  TExprNode node;
  node.__set_node_type(TExprNodeType::DECIMAL_LITERAL);
  node.__set_type(type.ToThrift());
  node.__set_num_children(0);
  TDecimalLiteral literal;
  literal.__set_value(bytes);
  node.__set_decimal_literal(literal);
  return pool->Add(new DecimalLiteral(node));
}

TEST_F(HdfsParquetTableWriterTest, ColumnsOfTypesWithoutAWriterAndDecimalsBeyondTheirPrecision) {
  TestTable rows("src", {{"i", TYPE_INT}});
  rows.AddRow({std::string("1")});
  struct Case {
    std::string name;
    // A function, because the expression has to be made in the object pool of the run, which does
    // not exist yet.
    std::function<Expr*(ObjectPool*)> expr;
    std::string error;
  };
  // Each decimal has one digit more than its type allows, and one of them is negative, so the
  // check cannot look at positive values alone. 10^38 has 39 digits but still fits into 128 bits,
  // so only a comparison with the precision finds it.
  const std::vector<Case> cases = {
      {"CHAR",
       [](ObjectPool* pool) {
         return Expr::CreateLiteral(pool, ColumnType::CreateCharType(3), std::string("abc"));
       },
       "Cannot write column 'c' of type CHAR(3) to a Parquet file: Parquet tables cannot hold "
       "values of that type"},
      {"DECIMAL(3, 1) holding 100.0",
       [](ObjectPool* pool) {
         return DecimalConstant(pool, ColumnType::CreateDecimalType(3, 1), 1000);
       },
       "Cannot write column 'c' to a Parquet file: a value has more digits than its type "
       "DECIMAL(3, 1) holds"},
      {"DECIMAL(1, 0) holding -10",
       [](ObjectPool* pool) {
         return DecimalConstant(pool, ColumnType::CreateDecimalType(1, 0), -10);
       },
       "Cannot write column 'c' to a Parquet file: a value has more digits than its type "
       "DECIMAL(1, 0) holds"},
      {"DECIMAL(38, 0) holding 10^38",
       [](ObjectPool* pool) {
         return DecimalConstant(pool, ColumnType::CreateDecimalType(38, 0),
                                DecimalUtil::MAX_UNSCALED_DECIMAL + 1);
       },
       "Cannot write column 'c' to a Parquet file: a value has more digits than its type "
       "DECIMAL(38, 0) holds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TableSpec spec = TableSpec::Make(1, 0);
    spec.col_names = {"c"};
    spec.partitions[0].file_format = THdfsFileFormat::PARQUET;
    SinkRun run(spec, &rows);
    // The run is only prepared and opened, for its sink, state and table descriptor. The writer
    // under test is made by hand below, so that it can be given the constant expression directly.
    ASSERT_TRUE(run.Prepare().ok());
    ASSERT_TRUE(run.Open().ok());
    auto* sink = dynamic_cast<HdfsTableSink*>(run.sink());
    ASSERT_NE(nullptr, sink);
    Expr* literal = c.expr(run.state()->obj_pool());
    ASSERT_NE(nullptr, literal);
    ASSERT_TRUE(Expr::Prepare(literal, run.state(), RowDescriptor(), true).ok());
    const auto* table = dynamic_cast<const HdfsTableDescriptor*>(
        run.state()->desc_tbl().GetTableDescriptor(0));
    ASSERT_NE(nullptr, table);
    OutputPartition output;
    output.hdfs_connection = SinkTestEnv::Fs();
    output.current_file_name = spec.base_dir + "/typed-file";
    output.tmp_file = hdfsOpenFile(output.hdfs_connection, output.current_file_name.c_str(),
                                   O_WRONLY, 0, 0, 0);
    ASSERT_NE(nullptr, output.tmp_file);
    HdfsParquetTableWriter writer(sink, run.state(), &output, table->GetPartition(-1), table,
                                  {literal});
    // The error may come from any of three steps: a type without a writer can be refused early,
    // but a value only once a row is appended. The first failure is the status that gets checked.
    Status status = writer.Init();
    if (status.ok()) status = writer.InitNewFile();
    if (status.ok()) {
      // One row without contents is enough: the output expression is a constant and takes nothing
      // from the row.
      RowBatch batch(run.runner()->root()->row_desc(), 1, run.state()->instance_mem_tracker());
      batch.AddRow();
      batch.CommitLastRow();
      bool new_file = false;
      status = writer.AppendRowBatch(&batch, {}, &new_file);
    }
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(c.error, status.GetErrorMsg());
    // The writer is closed while its file is still open, and the test closes and deletes the file
    // itself because no sink has charge of it.
    writer.Close();
    hdfsCloseFile(output.hdfs_connection, output.tmp_file);
    hdfsDelete(output.hdfs_connection, output.current_file_name.c_str(), 0);
  }
}

// ---------------------------------------------------------------------------
// End to end: two partitions of several files each, answered by DuckDB over
// the files and by PostgreSQL over the same rows.

TEST_F(HdfsParquetTableWriterTest, PartitionedInsertAnswersAsPostgresOverTheSameRows) {
  std::vector<TestColumn> columns = {
      {"b", TYPE_BOOLEAN}, {"ti", TYPE_TINYINT}, {"si", TYPE_SMALLINT}, {"i", TYPE_INT},
      {"bi", TYPE_BIGINT}, {"f", TYPE_FLOAT},    {"d", TYPE_DOUBLE},    {"ts", TYPE_TIMESTAMP},
      {"s", TYPE_STRING}};
  for (int p = 1; p <= 38; ++p) {
    columns.push_back({"dec" + std::to_string(p), ColumnType::CreateDecimalType(p, p / 3)});
  }
  // The partition key is the last column of the source but the first of the table, so the table's
  // names are put together separately below.
  columns.push_back({"p", TYPE_INT});
  const int num_data = static_cast<int>(columns.size()) - 1;
  TestTable rows("e2e", columns);
  std::mt19937_64 rng(81);
  for (int r = 0; r < 3000; ++r) {
    TestTable::Row row;
    for (int c = 0; c < num_data; ++c) {
      const ColumnType& type = columns[c].type;
      if (rng() % 5 == 0) {
        row.push_back(std::nullopt);
        continue;
      }
      switch (type.type) {
        case TYPE_BOOLEAN: row.push_back(std::string(rng() % 2 ? "true" : "false")); break;
        case TYPE_TINYINT: row.push_back(std::to_string(static_cast<int8_t>(rng()))); break;
        case TYPE_SMALLINT: row.push_back(std::to_string(static_cast<int16_t>(rng()))); break;
        case TYPE_INT: row.push_back(std::to_string(static_cast<int32_t>(rng()))); break;
        case TYPE_BIGINT: row.push_back(std::to_string(static_cast<int64_t>(rng()))); break;
        case TYPE_FLOAT:
        // A number with .5 at the end is exact in both float and double.
        case TYPE_DOUBLE: row.push_back(std::to_string(static_cast<int>(rng() % 1000)) + ".5"); break;
        case TYPE_TIMESTAMP: {
          const int64_t span = TimestampValue::MAX_DAY_NUMBER - TimestampValue::MIN_DAY_NUMBER;
          row.push_back(TimestampTextOfDay(TimestampValue::MIN_DAY_NUMBER +
                                               static_cast<int64_t>(rng() % span),
                                           static_cast<int64_t>(rng() % 86400000000000ULL)));
          break;
        }
        case TYPE_STRING: {
          // Now and then 60 KB, so that each partition fills several files.
          const size_t len = rng() % 8 == 0 ? 60000 + rng() % 1000 : rng() % 30;
          std::string v(len, 'a');
          for (char& ch : v) ch = static_cast<char>('a' + rng() % 26);
          row.push_back(v);
          break;
        }
        default: {
          // Few enough digits that sums of 3000 stay within 38.
          const int digits = 1 + static_cast<int>(rng() % std::min(type.precision, 34));
          // With at most 34 digits each value is below 10^34, so 3000 of them add up to less than
          // 3 * 10^37, which 38 digits can hold.
          __int128 v = 0;
          for (int i = 0; i < digits; ++i) v = v * 10 + static_cast<int>(rng() % 10);
          if (rng() % 2) v = -v;
          row.push_back(DecimalText(v, type.scale));
        }
      }
    }
    // Rows go to the two partitions in turn, 1500 to each, so both writers are active at the same
    // time.
    row.push_back(std::to_string(r % 2));
    rows.AddRow(row);
  }

  TableSpec spec = TableSpec::Make(num_data, 1);
  spec.col_names = {"p"};
  for (int c = 0; c < num_data; ++c) spec.col_names.push_back(columns[c].name);
  spec.partitions[0].file_format = THdfsFileFormat::PARQUET;
  SinkRun run(spec, &rows, 256);
  // 47 data columns need more than 47 * 196608 = 9240576 bytes, so 8 MB would be refused. At 12 MB
  // the limit is 12582912 - 47 * 131072 = 6422528 bytes. Each partition holds about 150 strings of
  // 60 KB, some 9 MB, which is enough for more than one file.
  run.runner()->query_options()->__set_parquet_file_size(12 * MB);
  run.runner()->query_options()->__set_parquet_compression_codec(THdfsCompression::GZIP);
  // The key is taken from the source's last column, so the sink chooses the partition for each
  // row.
  run.set_partition_key_exprs({run.Col(num_data)});
  Status status = run.PrepareAndRun();
  ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
  std::map<std::string, std::vector<std::string>> files;
  for (const auto& entry : *run.state()->hdfs_files_to_move()) {
    if (entry.second.empty()) continue;
    // The key is 0 or 1, so a path without "/p=0" belongs to the other partition.
    const std::string key = entry.first.find("/p=0") != std::string::npos ? "0" : "1";
    files[key].push_back(SinkTestEnv::Local(entry.first));
  }
  ASSERT_EQ(2u, files.size());
  EXPECT_GT(files["0"].size(), 1u);
  EXPECT_GT(files["1"].size(), 1u);

  std::string pg_select = "SELECT p, ";
  // Both databases run this same text, so it may use only what they share. FLOAT and DOUBLE are
  // just counted, since a sum of them can depend on the order of the rows, and timestamps are cut
  // to dates so that both print them alike.
  std::string aggregates = "count(*), sum(CASE WHEN b THEN 1 ELSE 0 END), sum(ti), sum(si), "
                           "sum(i), sum(bi), count(f), count(d), count(ts), "
                           "CAST(CAST(min(ts) AS DATE) AS VARCHAR), "
                           "CAST(CAST(max(ts) AS DATE) AS VARCHAR), sum(octet_length(s))";
  for (int p = 1; p <= 38; ++p) aggregates += ", sum(dec" + std::to_string(p) + ")";
  // The key, 12 general aggregates and 38 decimal sums make 51 columns. They are all compared as
  // text. An aggregate added above needs one more here.
  std::vector<ColumnType> types(13 + 38, ColumnType(TYPE_STRING));
  std::vector<std::string> duck_rows;
  // Each partition is queried on its own, with its key put in as a constant.
  for (const auto& partition : files) {
    std::string list;
    for (const std::string& f : partition.second) {
      list += std::string(list.empty() ? "" : ", ") + "'" + f + "'";
    }
    std::string select;
    // One row of text, as PostgreSQL's rows are compared.
    std::string concat = "concat_ws('|', " + partition.first;
    for (size_t k = 0; k < types.size() - 1; ++k) {
      // NULLs get a visible text here as well, because concat_ws would leave them out and shift
      // the columns behind them.
      concat += ", coalesce(CAST(a" + std::to_string(k) + " AS VARCHAR), '\\N')";
    }
    concat += ")";
    std::string named;
    {
      // Name the aggregates a0, a1, ...
      std::vector<std::string> parts;
      int depth = 0;
      std::string cur;
      // Only a comma outside all brackets ends an aggregate, so the arguments of a function stay
      // together. "count(*), sum(ti)" becomes "count(*) AS a0" and " sum(ti) AS a1".
      for (char ch : aggregates) {
        if (ch == '(') ++depth;
        if (ch == ')') --depth;
        if (ch == ',' && depth == 0) {
          parts.push_back(cur);
          cur.clear();
          continue;
        }
        cur += ch;
      }
      // No comma follows the last aggregate, so it is added after the loop.
      parts.push_back(cur);
      for (size_t k = 0; k < parts.size(); ++k) {
        named += std::string(k ? ", " : "") + parts[k] + " AS a" + std::to_string(k);
      }
    }
    const std::string out = SinkTestEnv::HdfsRoot() + "/e2e-" + partition.first + ".csv";
    const std::string sql = "COPY (SELECT " + concat + " FROM (SELECT " + named +
                            " FROM read_parquet([" + list + "]))) TO '" + out +
                            "' (FORMAT csv, HEADER false, QUOTE '')";
    ASSERT_EQ("", Duck()->Run(sql));
    std::stringstream lines(ReadLocalFile(out));
    for (std::string line; std::getline(lines, line);) duck_rows.push_back(line);
  }
  // One line of aggregates for each partition.
  ASSERT_EQ(2u, duck_rows.size());
  PostgresComparison pg;
  ASSERT_EQ("", pg.Start());
  // PostgreSQL gets the source rows and not the files, so an error in writing or in choosing the
  // partition makes the two answers differ.
  ASSERT_EQ("", pg.Load(rows));
  EXPECT_EQ("", pg.Compare(pg_select + aggregates + " FROM e2e GROUP BY p", types, duck_rows));
}

}  // namespace
}  // namespace orvex
