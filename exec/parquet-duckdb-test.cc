// Copyright (c) the Orvex developers.
//
// Parquet files written by DuckDB (the npm peer of benchmarks/node), with
// dictionary and plain columns, NULLs, uncompressed and Snappy pages, read
// by a page reader made only of the metadata structures, the bit streams,
// the hybrid, the PLAIN and dictionary decoders and the Snappy codec: the
// footer, every page header, the dictionary pages, the definition levels
// and the values must give exactly what DuckDB reads from the same files.
// The values read are then encoded again with our dictionary and hybrid
// encoders and must decode back unchanged.

#include <cinttypes>
#include <cstdio>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "benchmarks/duckdb-peer.h"
#include "exec/parquet-common.h"
#include "exec/testutil/parquet-page-reader.h"
#include "generated/parquet_types.h"
#include "rpc/thrift-util.h"
#include "runtime/mem-tracker.h"
#include "util/bit-stream-utils.h"
#include "util/codec.h"
#include "util/cpu-info.h"
#include "util/debug-util.h"
#include "util/dict-encoding.h"
#include "util/rle-encoding.h"
#include "util/scoped-temp-dir.h"

namespace orvex {
namespace {

// Runs one generated table through DuckDB once per codec and compares, line by line, the texts of
// the decoded Parquet values with a CSV that DuckDB writes from the same file. kColumns drives
// both sides: its expressions build the table and the CSV, and its order matches schema elements,
// column chunks and texts to each other. Each chunk is read into ChunkValues, AppendTexts merges
// levels and values into one text a row, and ReencodeAndCompare sends the same values through our
// encoders. Texts pile up across row groups, so the groups have to be visited in file order before
// whole lines are compared.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  // A file that cannot be opened yields an empty string and no error; for the CSV this shows up in
  // the check of the line count.
  ss << in.rdbuf();
  return ss.str();
}

// Our encoders over the values read: the dictionary and its indices, and
// the definition levels through the hybrid, decode back to the same.
template <typename T>
void ReencodeAndCompare(const ChunkValues<T>& chunk, int encoded_size, int fixed_len) {
  MemTracker tracker;
  MemPool pool(&tracker);
  // Booleans skip the dictionary part. With a plain if, DictEncoder<bool> would still have to
  // compile.
  if constexpr (!std::is_same<T, bool>::value) {
    // A chunk of nothing but NULLs has no values and goes straight to the levels.
    if (!chunk.values.empty()) {
      DictEncoder<T> encoder(&pool, encoded_size);
      for (const T& v : chunk.values) encoder.Put(v);
      // The size is asked for after the last Put, because each new distinct value makes the
      // dictionary larger.
      std::vector<uint8_t> dict(encoder.dict_encoded_size());
      encoder.WriteDict(dict.data());
      // Twice the estimate plus 64 bytes leaves slack: an estimate of 100 gives 264. Only the len
      // bytes that WriteData reports reach the decoder.
      std::vector<uint8_t> data(2 * encoder.EstimatedDataEncodedSize() + 64);
      const int len = encoder.WriteData(data.data(), static_cast<int>(data.size()));
      encoder.ClearIndices();
      ASSERT_GT(len, 0);
      Status status;
      // Decoded strings point into dict, so that buffer has to live until the comparison is done.
      DictDecoder<T> decoder(dict.data(), static_cast<int>(dict.size()), fixed_len, &status);
      ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
      ASSERT_TRUE(decoder.SetData(data.data(), len).ok());
      for (size_t i = 0; i < chunk.values.size(); ++i) {
        T v;
        ASSERT_TRUE(decoder.GetValue(&v)) << i;
        // Equality is exact for floating point too. A NaN would fail here, and the generated
        // columns hold none.
        ASSERT_TRUE(v == chunk.values[i]) << i;
      }
    }
  }
  // Not MaxBufferSize: mixed runs take more than that estimate. A byte a
  // level is always room enough at width 1.
  std::vector<uint8_t> levels(chunk.def_levels.size() + 2 * RleEncoder::MinBufferSize(1));
  // One bit holds every level, since the test gives a column a maximum definition level of 0 or 1.
  RleEncoder encoder(levels.data(), static_cast<int>(levels.size()), 1);
  for (int level : chunk.def_levels) ASSERT_TRUE(encoder.Put(level));
  // Flush writes out the run still being collected, so the length is known only now.
  const int len = encoder.Flush();
  RleDecoder decoder(levels.data(), len, 1);
  for (size_t i = 0; i < chunk.def_levels.size(); ++i) {
    uint8_t level;
    ASSERT_TRUE(decoder.Get(&level));
    ASSERT_EQ(chunk.def_levels[i], level);
  }
  pool.FreeAll();
}

// The text of every row of one chunk, "NULL" for a null, as DuckDB prints it.
template <typename T, typename ToText>
void AppendTexts(const ChunkValues<T>& chunk, int max_def_level, ToText to_text,
                 std::vector<std::string>* texts) {
  // Counts values, not rows: levels 1, 0, 1 with values 5 and 8 give the texts 5, NULL, 8.
  size_t next = 0;
  for (int level : chunk.def_levels) {
    // In a required column level 0 is the normal level and still has a value, so the level alone
    // does not mean NULL.
    if (max_def_level > 0 && level == 0) {
      texts->push_back("NULL");
    } else {
      texts->push_back(to_text(chunk.values[next++]));
    }
  }
  // Values left over would mean that more were decoded than the levels account for.
  ASSERT_EQ(next, chunk.values.size());
}

// One column of the test table. The name also appears inside text, which is evaluated on the
// column read back from the file, so the two have to change together.
struct Column {
  const char* name;
  // An expression over i, the row number from range(). Its casts fix the type DuckDB gives the
  // column, and with it the physical type in the file.
  const char* sql;
  // How DuckDB should print it for comparison.
  const char* text;
};

// The remainders set the number of distinct values and the places of the NULLs: c_int_dict runs
// from -2 to 2 and is NULL at rows 0, 7, 14 and so on. c_str_empty holds only empty strings and
// NULLs, which must not be mixed up. c_big is negative up to row 2430 and positive after it.
const Column kColumns[] = {
    {"c_int", "i::INTEGER", "CAST(c_int AS VARCHAR)"},
    {"c_int_dict", "CASE WHEN i % 7 = 0 THEN NULL ELSE (i % 5 - 2)::INTEGER END",
     "CAST(c_int_dict AS VARCHAR)"},
    {"c_tiny", "CASE WHEN i % 9 = 0 THEN NULL ELSE (i % 200 - 100)::TINYINT END",
     "CAST(c_tiny AS VARCHAR)"},
    {"c_big", "(i * 1234567891 - 3000000000000)::BIGINT", "CAST(c_big AS VARCHAR)"},
    {"c_big_dict", "CASE WHEN i % 2 = 0 THEN NULL ELSE (i % 3) * 10000000000 END::BIGINT",
     "CAST(c_big_dict AS VARCHAR)"},
    {"c_dbl", "CASE WHEN i % 3 = 0 THEN NULL ELSE (i % 11) * 1.25 END::DOUBLE",
     "printf('%.17g', c_dbl)"},
    {"c_dbl_plain", "(i / 7.0)::DOUBLE", "printf('%.17g', c_dbl_plain)"},
    {"c_flt", "(i / 3.0)::FLOAT", "printf('%.9g', CAST(c_flt AS DOUBLE))"},
    {"c_str_dict", "CASE WHEN i % 4 = 0 THEN NULL ELSE 'v' || (i % 13)::VARCHAR END",
     "c_str_dict"},
    {"c_str_plain", "'row' || i::VARCHAR || repeat('x', (i % 17)::INTEGER)", "c_str_plain"},
    {"c_str_empty", "CASE WHEN i % 5 = 0 THEN '' ELSE NULL END", "c_str_empty"},
    {"c_bool", "CASE WHEN i % 10 = 0 THEN NULL ELSE i % 3 = 0 END", "CAST(c_bool AS VARCHAR)"},
    {"c_dec", "((i - 2500) * 0.37)::DECIMAL(10, 2)", "CAST(c_dec AS VARCHAR)"},
    {"c_dec_wide", "CASE WHEN i % 6 = 0 THEN NULL ELSE ((i - 2500) * 12345.6789)::DECIMAL(30, 4) END",
     "CAST(c_dec_wide AS VARCHAR)"},
};

class ParquetDuckDbTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { CpuInfo::Init(); }
};

TEST_F(ParquetDuckDbTest, PagesDecodeToWhatDuckDbReads) {
  const std::string modules = DuckDbPeer::FindModules("");
  // A missing module fails the test and does not skip it, so the comparison cannot drop out of a
  // run unnoticed.
  ASSERT_FALSE(modules.empty()) << "@duckdb/node-api is missing: run scripts/setup";
  DuckDbPeer duck;
  ASSERT_EQ("", duck.Start(modules));
  ScopedTempDir dir;
  // More than one group of 2048 rows, which the footer check below counts on. Full groups would
  // give 2048, 2048 and 904 rows.
  const int kRows = 5000;
  std::string select;
  std::string canonical;
  for (const Column& c : kColumns) {
    select += std::string(select.empty() ? "" : ", ") + c.sql + " AS " + c.name;
    // concat_ws leaves out NULL arguments, so without coalesce a NULL would shift the later fields
    // of its line to the left.
    canonical += std::string(canonical.empty() ? "" : ", ") + "coalesce(" + c.text + ", 'NULL')";
  }
  for (const char* codec : {"uncompressed", "snappy"}) {
    SCOPED_TRACE(codec);
    const std::string file = dir.path() + "/t-" + codec + ".parquet";
    const std::string expected_path = dir.path() + "/expected-" + codec + ".csv";
    // Neither this statement nor the next one sorts. Comparing row by row rests on DuckDB keeping
    // the input order, which is its default.
    ASSERT_EQ("", duck.Run("COPY (SELECT " + select + " FROM range(0, " + std::to_string(kRows) +
                           ") t(i)) TO '" + file + "' (FORMAT parquet, COMPRESSION " + codec +
                           ", ROW_GROUP_SIZE 2048)"));
    // Each row goes out as a single CSV field. The texts hold no comma, quote or line break, so
    // the writer adds no quoting and the lines can be compared as they are.
    ASSERT_EQ("", duck.Run("COPY (SELECT concat_ws('|', " + canonical + ") FROM read_parquet('" +
                           file + "')) TO '" + expected_path +
                           "' (FORMAT csv, HEADER false)"));
    std::vector<std::string> expected;
    {
      std::stringstream lines(ReadFile(expected_path));
      // getline drops the line feed, and the one that ends the file adds no empty entry.
      for (std::string line; std::getline(lines, line);) expected.push_back(line);
    }
    ASSERT_EQ(static_cast<size_t>(kRows), expected.size());

    PageReader reader(ReadFile(file));
    parquet::FileMetaData footer;
    Status status = reader.ReadFooter(&footer);
    ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
    EXPECT_EQ(kRows, footer.num_rows);
    EXPECT_GT(footer.row_groups.size(), 1u);
    EXPECT_TRUE(footer.__isset.created_by);
    const size_t num_columns = sizeof(kColumns) / sizeof(kColumns[0]);
    // A flat schema is the root followed by one leaf a column, so 14 columns give 15 elements. The
    // loop below indexes up to the last of them.
    ASSERT_EQ(num_columns + 1, footer.schema.size());
    EXPECT_FALSE(footer.schema[0].__isset.type);  // the root group
    std::vector<ColumnInfo> columns;
    for (size_t c = 0; c < num_columns; ++c) {
      const parquet::SchemaElement& e = footer.schema[c + 1];
      EXPECT_EQ(kColumns[c].name, e.name);
      // Without nesting, an optional column has a maximum definition level of 1 and any other
      // column here 0.
      columns.push_back({e, e.repetition_type == parquet::FieldRepetitionType::OPTIONAL ? 1 : 0});
    }

    // Row texts, column by column.
    std::vector<std::vector<std::string>> texts(num_columns);
    // Counted afresh for each codec, over all row groups and columns, so both files have to show
    // both kinds of encoding.
    std::map<std::string, int> encodings;
    int dict_pages = 0;
    for (const parquet::RowGroup& group : footer.row_groups) {
      ASSERT_EQ(num_columns, group.columns.size());
      for (size_t c = 0; c < num_columns; ++c) {
        SCOPED_TRACE(kColumns[c].name);
        const parquet::ColumnChunk& chunk = group.columns[c];
        ASSERT_TRUE(chunk.__isset.meta_data);
        const parquet::ColumnMetaData& meta = chunk.meta_data;
        EXPECT_EQ(std::string(codec) == "snappy" ? parquet::CompressionCodec::SNAPPY
                                                 : parquet::CompressionCodec::UNCOMPRESSED,
                  meta.codec);
        const ColumnInfo& column = columns[c];
        const parquet::SchemaElement& e = column.element;
        // The physical type is not enough, because INT32 and INT64 carry plain integers as well as
        // unscaled decimals.
        const bool decimal = e.__isset.converted_type &&
                             e.converted_type == parquet::ConvertedType::DECIMAL;
        // The scale puts the decimal point back: 0.37 in c_dec is the integer 37 with scale 2.
        const int scale = e.__isset.scale ? e.scale : 0;
        const int max_def = column.max_def_level;
        // The cases differ in the C++ type, the text form and the encoded size given to
        // ReencodeAndCompare: 4 or 8 for numbers, -1 for strings and booleans, type_length for
        // decimals stored as bytes.
        switch (meta.type) {
          // c_tiny arrives here as well, because Parquet has no smaller physical type for
          // integers.
          case parquet::Type::INT32: {
            ChunkValues<int32_t> values;
            status = reader.ReadChunk(meta, column, -1, &values);
            ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
            AppendTexts(values, max_def, [&](int32_t v) {
              return decimal ? DecimalText(v, scale) : std::to_string(v);
            }, &texts[c]);
            ReencodeAndCompare(values, 4, -1);
            for (auto& kv : values.encodings) encodings[kv.first] += kv.second;
            dict_pages += values.num_dict_pages;
            break;
          }
          case parquet::Type::INT64: {
            ChunkValues<int64_t> values;
            status = reader.ReadChunk(meta, column, -1, &values);
            ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
            AppendTexts(values, max_def, [&](int64_t v) {
              return decimal ? DecimalText(v, scale) : std::to_string(v);
            }, &texts[c]);
            ReencodeAndCompare(values, 8, -1);
            for (auto& kv : values.encodings) encodings[kv.first] += kv.second;
            dict_pages += values.num_dict_pages;
            break;
          }
          case parquet::Type::FLOAT: {
            ChunkValues<float> values;
            status = reader.ReadChunk(meta, column, -1, &values);
            ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
            // Nine significant digits tell any two floats apart, as 17 do for doubles. The format
            // has to stay the one used in kColumns, or equal values would print differently.
            AppendTexts(values, max_def, [](float v) { return Printf("%.9g", v); }, &texts[c]);
            ReencodeAndCompare(values, 4, -1);
            for (auto& kv : values.encodings) encodings[kv.first] += kv.second;
            break;
          }
          case parquet::Type::DOUBLE: {
            ChunkValues<double> values;
            status = reader.ReadChunk(meta, column, -1, &values);
            ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
            AppendTexts(values, max_def, [](double v) { return Printf("%.17g", v); }, &texts[c]);
            ReencodeAndCompare(values, 8, -1);
            for (auto& kv : values.encodings) encodings[kv.first] += kv.second;
            dict_pages += values.num_dict_pages;
            break;
          }
          case parquet::Type::BYTE_ARRAY: {
            ChunkValues<StringValue> values;
            status = reader.ReadChunk(meta, column, -1, &values);
            ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
            AppendTexts(values, max_def, [](const StringValue& v) {
              // Built from pointer and length, since bytes in a page have no terminator. An empty
              // value gives an empty text, not NULL.
              return std::string(v.ptr, v.len);
            }, &texts[c]);
            ReencodeAndCompare(values, -1, -1);
            for (auto& kv : values.encodings) encodings[kv.first] += kv.second;
            dict_pages += values.num_dict_pages;
            break;
          }
          case parquet::Type::BOOLEAN: {
            ChunkValues<bool> values;
            status = reader.ReadChunk(meta, column, -1, &values);
            ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
            AppendTexts(values, max_def, [](bool v) { return std::string(v ? "true" : "false"); },
                        &texts[c]);
            ReencodeAndCompare(values, -1, -1);
            break;
          }
          case parquet::Type::FIXED_LEN_BYTE_ARRAY: {
            // Other fixed-length types have no text form here, so they stop the test.
            ASSERT_TRUE(decimal);
            ASSERT_TRUE(e.__isset.type_length);
            ChunkValues<Decimal16Value> values;
            status = reader.ReadChunk(meta, column, e.type_length, &values);
            ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
            AppendTexts(values, max_def, [&](const Decimal16Value& v) {
              return DecimalText(v.value(), scale);
            }, &texts[c]);
            ReencodeAndCompare(values, e.type_length, e.type_length);
            for (auto& kv : values.encodings) encodings[kv.first] += kv.second;
            dict_pages += values.num_dict_pages;
            break;
          }
          default:
            // A column added to kColumns with a type that has no case ends the test here, before
            // its missing texts can confuse the row comparison.
            FAIL() << "unexpected physical type " << meta.type;
        }
      }
    }
    // Both kinds of value section were met.
    EXPECT_GT(dict_pages, 0);
    EXPECT_GT(encodings["PLAIN"], 0);
    // Parquet has two names for dictionary-encoded data pages, and either will do. Looking up an
    // encoding that was not met gives 0.
    EXPECT_GT(encodings["PLAIN_DICTIONARY"] + encodings["RLE_DICTIONARY"], 0);

    for (int row = 0; row < kRows; ++row) {
      std::string line;
      for (size_t c = 0; c < num_columns; ++c) {
        // Checked before texts[c][row] is indexed: over all row groups, a column must have exactly
        // one text a row.
        ASSERT_EQ(static_cast<size_t>(kRows), texts[c].size()) << kColumns[c].name;
        // Joins the fields with the same separator as concat_ws in the CSV query.
        line += (c ? "|" : "") + texts[c][row];
      }
      ASSERT_EQ(expected[row], line) << "row " << row;
    }
  }
}

}  // namespace
}  // namespace orvex
