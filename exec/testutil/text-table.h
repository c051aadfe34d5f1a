// Copyright (c) the Orvex developers.
//
// Delimited-text tables for scan tests: a dialect (delimiters, escape
// character, NULL text), a one-partition table of it in the test HDFS
// root and the text of a TestTable's rows in the dialect (the canonical
// rows a scan must return are ExpectedScanRows of scan-checks.h).

#ifndef ORVEX_EXEC_TESTUTIL_TEXT_TABLE_H
#define ORVEX_EXEC_TESTUTIL_TEXT_TABLE_H

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <glog/logging.h>

#include "exec/testutil/hdfs-scan-ranges.h"
#include "exec/testutil/plan-builder.h"
#include "exec/testutil/scan-checks.h"
#include "exec/testutil/test-source-node.h"
#include "runtime/raw-value.h"

namespace orvex {

// How a text table is written.
struct TextDialect {
  std::string name;
  char line_delim = '\n';
  char field_delim = ',';
  char escape_char = '\0';
  std::string null_text = "\\N";
};

// A text table of 'types' with one partition (id 1) at a fresh location.
struct TextTable {
  PlanBuilder builder;
  int tuple_id = 0;
  std::string location;
  TextDialect dialect;

  // 'format' LZO_TEXT: the files are lzop files of such text.
  TextTable(const std::vector<ColumnType>& types, const TextDialect& d, int num_keys = 0,
            const std::vector<TExpr>& key_values = {},
            THdfsFileFormat::type format = THdfsFileFormat::TEXT)
    : dialect(d) {
    static std::atomic<int> next{0};
    location = "/warehouse/text/t" + std::to_string(next++);
    tuple_id = builder.AddTuple(types);
    HdfsTableSpec spec;
    spec.num_partition_keys = num_keys;
    spec.null_column_value = d.null_text;
    HdfsPartitionSpec p;
    p.id = 1;
    p.location = location;
    p.line_delim = d.line_delim;
    p.field_delim = d.field_delim;
    p.collection_delim = d.field_delim;
    p.escape_char = d.escape_char;
    p.key_values = key_values;
    p.file_format = format;
    if (format == THdfsFileFormat::LZO_TEXT) p.compression = THdfsCompression::LZO;
    spec.partitions.push_back(p);
    builder.SetHdfsTable(tuple_id, spec);
  }

  HdfsTestFile Write(const std::string& name, const std::string& bytes) {
    return HdfsTestRoot::Get()->WriteFile(1, location, name, bytes);
  }
  PlanNodeSpec Scan() const { return PlanBuilder::HdfsScan(0, tuple_id); }
};

// The text of one value in 'd'.
inline std::string FieldText(const std::optional<std::string>& value, const TextDialect& d) {
  if (!value) return d.null_text;
  if (d.escape_char == '\0') return *value;
  std::string out;
  for (char c : *value) {
    if (c == d.field_delim || c == d.line_delim || c == '\r' || c == '\n' ||
        c == d.escape_char) {
      out += d.escape_char;
    }
    out += c;
  }
  return out;
}

// The rows of 'table' as text in 'd'; line ends drawn from 'line_ends'.
inline std::string TableText(const TestTable& table, const TextDialect& d, bool trailing_line_end,
                      const std::vector<std::string>& line_ends, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string out;
  for (size_t r = 0; r < table.rows().size(); ++r) {
    const TestTable::Row& row = table.rows()[r];
    for (size_t c = 0; c < row.size(); ++c) {
      if (c > 0) out += d.field_delim;
      out += FieldText(row[c], d);
    }
    if (r + 1 < table.rows().size() || trailing_line_end) {
      out += line_ends[rng() % line_ends.size()];
    }
  }
  return out;
}

inline std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

}  // namespace orvex

#endif
