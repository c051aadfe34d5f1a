// Copyright (c) the Orvex developers.
//
// SequenceFiles and RCFiles for tests and benchmarks, written by the
// project's independent Python writer (exec/testutil/container-writer.py,
// see exec/testutil/README.md), and tables over them.
//
//   ContainerRequest r;
//   r.format = "seq"; r.compression = "block"; r.codec = Codec::SNAPPY_COMPRESSION;
//   ContainerFile f = WriteContainerFile(r, rows);

#ifndef ORVEX_EXEC_TESTUTIL_CONTAINER_FILES_H
#define ORVEX_EXEC_TESTUTIL_CONTAINER_FILES_H

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <glog/logging.h>

#include "exec/testutil/hdfs-scan-ranges.h"
#include "exec/testutil/plan-builder.h"
#include "exec/testutil/test-source-node.h"
#include "util/scoped-temp-dir.h"

#ifndef ORVEX_CONTAINER_WRITER
#error "ORVEX_CONTAINER_WRITER must name exec/testutil/container-writer.py"
#endif

namespace orvex {

// One row: the text of each field, nullopt for NULL.
typedef std::vector<std::optional<std::string>> ContainerRow;

struct ContainerRequest {
  // "seq" or "rc".
  std::string format = "seq";
  // "none", "record" or "block" (RCFile: anything but "none" compresses).
  std::string compression = "none";
  std::string codec = "org.apache.hadoop.io.compress.DefaultCodec";
  int sync_interval = 2000;
  int rows_per_group = 100;
  std::string field_delim = ",";
  // Further members of the JSON request, e.g. "\"rc_seq_form\": true".
  std::vector<std::string> extra;
};

struct ContainerFile {
  std::string bytes;
  // Where each 16-byte marker begins (the header's first).
  std::vector<int64_t> syncs;
  // Where each record (or block, or row group) begins.
  std::vector<int64_t> records;
};

// The error log without the note about splits without volume ids.
inline std::string ScanErrors(const std::string& log) {
  const std::string note = "Unknown disk id.";
  std::stringstream in(log);
  std::string line, out;
  while (std::getline(in, line)) {
    if (line.compare(0, note.size(), note) == 0) continue;
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

// A 4-byte big-endian integer, and bytes from hex digits.
inline std::string Int32Bytes(int32_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(static_cast<uint32_t>(v) >> (24 - 8 * i));
  return out;
}
inline std::string HexBytes(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

// A JSON string of 'bytes', one code point per byte.
inline std::string JsonBytes(const std::string& bytes) {
  std::string out = "\"";
  for (unsigned char c : bytes) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      snprintf(buf, sizeof(buf), "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

inline std::vector<int64_t> ParseJsonInts(const std::string& json, const std::string& key) {
  std::vector<int64_t> out;
  size_t pos = json.find("\"" + key + "\": [");
  CHECK(pos != std::string::npos) << json;
  pos = json.find('[', pos) + 1;
  const size_t end = json.find(']', pos);
  std::stringstream ss(json.substr(pos, end - pos));
  std::string item;
  while (std::getline(ss, item, ',')) {
    if (item.find_first_not_of(' ') != std::string::npos) out.push_back(std::stoll(item));
  }
  return out;
}

// Runs the writer over 'rows'; a failure of the writer is fatal (a broken
// test, not a scanner fault).
inline ContainerFile WriteContainerFile(const ContainerRequest& request,
                                        const std::vector<ContainerRow>& rows) {
  ScopedTempDir dir;
  std::stringstream json;
  json << "{\"format\": \"" << request.format << "\", \"compression\": \""
       << request.compression << "\", \"codec\": " << JsonBytes(request.codec)
       << ", \"sync_interval\": " << request.sync_interval
       << ", \"rows_per_group\": " << request.rows_per_group
       << ", \"field_delim\": " << JsonBytes(request.field_delim) << ", \"out\": \""
       << dir.path() << "/file\"";
  for (const std::string& e : request.extra) json << ", " << e;
  json << ", \"rows\": [";
  for (size_t r = 0; r < rows.size(); ++r) {
    json << (r > 0 ? ",[" : "[");
    for (size_t c = 0; c < rows[r].size(); ++c) {
      if (c > 0) json << ",";
      json << (rows[r][c] ? JsonBytes(*rows[r][c]) : "null");
    }
    json << "]";
  }
  json << "]}";
  {
    std::ofstream req(dir.path() + "/request.json", std::ios::binary);
    req << json.str();
  }
  const std::string command = std::string("/usr/bin/python3 ") + ORVEX_CONTAINER_WRITER + " < " +
                              dir.path() + "/request.json > " + dir.path() + "/result.json";
  const int rc = system(command.c_str());
  CHECK_EQ(rc, 0) << "the container writer failed: " << command;
  std::ifstream result_in(dir.path() + "/result.json");
  std::string result((std::istreambuf_iterator<char>(result_in)), std::istreambuf_iterator<char>());
  ContainerFile file;
  std::ifstream in(dir.path() + "/file", std::ios::binary);
  file.bytes.assign((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  file.syncs = ParseJsonInts(result, "syncs");
  file.records = ParseJsonInts(result, "records");
  return file;
}

// A table of 'types' stored in 'format' with one partition (id 1) at a
// fresh location; SequenceFile values use ',' between fields and
// 'escape_char'.
struct ContainerTable {
  PlanBuilder builder;
  int tuple_id = 0;
  std::string location;
  char escape_char;

  ContainerTable(const std::vector<ColumnType>& types, THdfsFileFormat::type format,
                 char escape = '\\', int num_keys = 0, const std::vector<TExpr>& key_values = {},
                 int num_cols = -1)
    : escape_char(escape) {
    static std::atomic<int> next{0};
    location = "/warehouse/container/t" + std::to_string(next++);
    tuple_id = builder.AddTuple(types);
    HdfsTableSpec spec;
    spec.num_partition_keys = num_keys;
    spec.num_cols = num_cols;
    HdfsPartitionSpec p;
    p.id = 1;
    p.location = location;
    p.file_format = format;
    p.field_delim = ',';
    p.collection_delim = ',';
    p.escape_char = escape;
    p.key_values = key_values;
    spec.partitions.push_back(p);
    builder.SetHdfsTable(tuple_id, spec);
  }

  HdfsTestFile Write(const std::string& name, const std::string& bytes) {
    return HdfsTestRoot::Get()->WriteFile(1, location, name, bytes);
  }
  PlanNodeSpec Scan() const { return PlanBuilder::HdfsScan(0, tuple_id); }
};

// The field text of 'value' in a value of delimited text: NULL as \N, and
// with an escape character the delimiter and the escape escaped.
inline std::optional<std::string> EscapedField(const std::optional<std::string>& value,
                                               char escape) {
  if (!value) return std::nullopt;
  if (escape == '\0') return value;
  std::string out;
  for (char c : *value) {
    if (c == ',' || c == escape) out += escape;
    out += c;
  }
  return out;
}

// The rows of 'table' as field texts: escaped for SequenceFile values, raw
// for RCFile.
inline std::vector<ContainerRow> ContainerRows(const TestTable& table, char escape) {
  std::vector<ContainerRow> rows;
  for (const TestTable::Row& row : table.rows()) {
    ContainerRow out;
    for (const auto& v : row) out.push_back(EscapedField(v, escape));
    rows.push_back(out);
  }
  return rows;
}

// The same rows as delimited text (',' between fields, '\\' escaping line
// ends too), one row per line: what the text scan of them reads.
inline std::string TextOfRows(const std::vector<ContainerRow>& rows) {
  std::string text;
  for (const ContainerRow& row : rows) {
    for (size_t c = 0; c < row.size(); ++c) {
      if (c > 0) text += ',';
      if (!row[c]) {
        text += "\\N";
        continue;
      }
      for (char ch : *row[c]) {
        if (ch == '\n' || ch == '\r') text += '\\';
        text += ch;
      }
    }
    text += '\n';
  }
  return text;
}

}  // namespace orvex

#endif
