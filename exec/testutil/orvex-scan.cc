// Copyright (c) the Orvex developers.
//
// orvex-scan: scans files as one partition of an HDFS table through the
// scan node and its scanner threads, under an aggregation with one output
// row, and prints the row, the time and the scanner's parse and
// materialisation times. For benchmarks and manual checks.
//
//   orvex-scan --table=t.spec --query=sum --sum_column=2 --threads=15 data.csv
//
// The table spec file: one "key = value" a line, '#' starts a comment.
//   columns = int, bigint, string      (required; the table's columns)
//   format = text                      (text only, so far)
//   field_delim = ,
//   line_delim = \n
//   collection_delim =
//   escape_char = \\ (one backslash as a C escape; empty: none)
//   null = \N          (taken as written)
// Delimiters and the escape character are one character or a C escape
// (\n \r \t \\ \xHH); empty means none. The files are cut into
// --split_bytes splits and read through the local HDFS layer.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gflags/gflags.h>

#include "common/status.h"
#include "exec/testutil/hdfs-scan-ranges.h"
#include "exec/testutil/plan-builder.h"
#include "exec/testutil/plan-runner.h"
#include "exec/testutil/scan-query.h"
#include "runtime/exec-env.h"
#include "runtime/types.h"
#include "util/cpu-info.h"

// Puts the files named on the command line behind a one-partition HDFS table description and times
// a query over them. Run reads the spec file and the query flags, links every input into the local
// HDFS root, turns it into splits, describes the table to a PlanBuilder and then runs the query
// --repeat times in one shared ExecEnv. One Status travels through these steps: the first error
// makes the later ones skip their work, while control still reaches the loop that removes the
// links. The gflags below must be parsed before Run reads them, which main does.
DEFINE_string(table, "", "The table spec file (see the program's comment)");
DEFINE_string(query, "count", "count, sum, all (a count of every column) or conjunct "
              "(count and sum where conjunct_column = conjunct_value)");
DEFINE_int32(sum_column, 0, "The column sum and conjunct add up");
DEFINE_int32(conjunct_column, 0, "The integer column of the conjunct");
DEFINE_int64(conjunct_value, 0, "The value the conjunct's column must equal");
DEFINE_int32(threads, 1, "num_scanner_threads");
DEFINE_bool(codegen, true, "Code generation on");
DEFINE_int64(split_bytes, 64 << 20, "Split size");
DEFINE_int32(disks, 1, "Disks of the I/O manager");
DEFINE_int32(threads_per_disk, 0, "I/O threads per disk (0: --threads)");
DEFINE_int32(max_buffer_bytes, 8 << 20, "The I/O manager's largest buffer");
DEFINE_int32(batch_size, 1024, "Rows per batch");
DEFINE_int32(repeat, 1, "Runs of the query; each is timed");
DEFINE_bool(profile, false, "Print the scan node's profile of the last run");

namespace orvex {
namespace {

// Strips blanks, tabs and carriage returns at both ends, so that a spec file with CRLF line ends
// reads like one with LF: getline removes the \n but leaves the \r. Text of nothing but such
// characters gives an empty string.
std::string Trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  const size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// One character, a C escape or nothing (0).
Status ParseChar(const std::string& key, const std::string& v, char* out) {
  if (v.empty()) {
    *out = '\0';
    return Status::OK;
  }
  // A lone character stands for itself, so a single backslash here is the backslash and not the
  // start of an escape.
  if (v.size() == 1) {
    *out = v[0];
    return Status::OK;
  }
  // The keys are the two characters as typed in the spec file, a backslash and a letter. \0 yields
  // the same zero as an empty value, which means no delimiter.
  static const std::map<std::string, char> kEscapes = {
      {"\\n", '\n'}, {"\\r", '\r'}, {"\\t", '\t'}, {"\\\\", '\\'}, {"\\0", '\0'}};
  auto it = kEscapes.find(v);
  if (it != kEscapes.end()) {
    *out = it->second;
    return Status::OK;
  }
  // For \x23, substr(2) is "23", read in base 16 as 35, the '#'. Both digits are tested first
  // because stoi throws on text that is not a number.
  if (v.size() == 4 && v[0] == '\\' && v[1] == 'x' && isxdigit(v[2]) && isxdigit(v[3])) {
    *out = static_cast<char>(std::stoi(v.substr(2), nullptr, 16));
    return Status::OK;
  }
  return Status(key + ": '" + v + "' is not one character or a C escape.");
}

// Matches without regard to case, but the error quotes the name as it was written. Types outside
// the map, such as decimal, are refused.
Status ParseType(const std::string& name, ColumnType* type) {
  std::string lower = name;
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  static const std::map<std::string, PrimitiveType> kTypes = {
      {"boolean", TYPE_BOOLEAN}, {"tinyint", TYPE_TINYINT}, {"smallint", TYPE_SMALLINT},
      {"int", TYPE_INT},         {"bigint", TYPE_BIGINT},   {"float", TYPE_FLOAT},
      {"double", TYPE_DOUBLE},   {"string", TYPE_STRING},   {"timestamp", TYPE_TIMESTAMP}};
  auto it = kTypes.find(lower);
  if (it == kTypes.end()) return Status("Unknown column type '" + name + "'.");
  *type = ColumnType(it->second);
  return Status::OK;
}

// The partition is filled on its own and joins table.partitions in Run, just before the table is
// described. Keys missing from the spec file keep the defaults of these structures.
struct TableSpec {
  std::vector<ColumnType> columns;
  HdfsTableSpec table;
  HdfsPartitionSpec partition;
};

// Keys may come in any order. A repeated delimiter or null key replaces the earlier value, whereas
// a repeated columns line appends to the list. On an error the spec may be left partly filled.
Status ReadTableSpec(const std::string& path, TableSpec* spec) {
  std::ifstream in(path);
  if (!in) return Status("Cannot read the table spec " + path + ".");
  // Run uses this id and location again for each file, so that the splits refer to the partition
  // the table describes.
  spec->partition.id = 1;
  spec->partition.location = "/warehouse/orvex-scan";
  std::string line;
  int lineno = 0;
  while (std::getline(in, line)) {
    ++lineno;
    const size_t hash = line.find('#');
    // A '#' delimiter is written as \x23.
    if (hash != std::string::npos) line.resize(hash);
    if (Trim(line).empty()) continue;
    // The first '=' divides the line, so a value may contain one: "field_delim = =" gives the
    // delimiter '='.
    const size_t eq = line.find('=');
    if (eq == std::string::npos) {
      return Status(path + ":" + std::to_string(lineno) + ": no '=' in the line.");
    }
    const std::string key = Trim(line.substr(0, eq));
    // A value of one blank (a space delimiter) is kept as it is.
    std::string value = line.substr(eq + 1);
    // One blank after the '=' belongs to the syntax. With two blanks a single one remains and is
    // kept as a space delimiter; with one, the value is empty and means none. A raw tab is trimmed
    // away, so a tab has to be written as \t.
    if (!value.empty() && value[0] == ' ') value = value.substr(1);
    if (value != " ") value = Trim(value);
    HdfsPartitionSpec& p = spec->partition;
    if (key == "columns") {
      std::string rest = value;
      while (!rest.empty()) {
        // For "int, bigint" the first pass takes "int" and leaves " bigint", which Trim cleans in
        // the next. A trailing comma adds nothing, but an empty item between two commas fails in
        // ParseType.
        const size_t comma = rest.find(',');
        ColumnType type;
        RETURN_IF_ERROR(ParseType(Trim(rest.substr(0, comma)), &type));
        spec->columns.push_back(type);
        rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
      }
    } else if (key == "format") {
      if (value != "text") return Status("Only text tables are scanned, not '" + value + "'.");
    } else if (key == "field_delim") {
      RETURN_IF_ERROR(ParseChar(key, value, &p.field_delim));
    } else if (key == "line_delim") {
      RETURN_IF_ERROR(ParseChar(key, value, &p.line_delim));
    } else if (key == "collection_delim") {
      RETURN_IF_ERROR(ParseChar(key, value, &p.collection_delim));
    } else if (key == "escape_char") {
      RETURN_IF_ERROR(ParseChar(key, value, &p.escape_char));
    } else if (key == "null") {
      spec->table.null_column_value = value;
    } else {
      // Refusing unknown keys keeps a misspelt one from silently leaving its default in force.
      return Status(path + ":" + std::to_string(lineno) + ": unknown key '" + key + "'.");
    }
  }
  if (spec->columns.empty()) return Status(path + " names no columns.");
  return Status::OK;
}

Status ParseQuery(ScanQuery* query) {
  static const std::map<std::string, ScanQuery::Shape> kShapes = {
      {"count", ScanQuery::kCount},
      {"sum", ScanQuery::kSum},
      {"all", ScanQuery::kAllColumns},
      {"conjunct", ScanQuery::kConjunct}};
  auto it = kShapes.find(FLAGS_query);
  if (it == kShapes.end()) return Status("Unknown query '" + FLAGS_query + "'.");
  query->shape = it->second;
  query->sum_column = FLAGS_sum_column;
  query->conjunct_column = FLAGS_conjunct_column;
  query->conjunct_value = FLAGS_conjunct_value;
  return Status::OK;
}

// Returns 2 for wrong usage, 1 for an error and 0 on success. The flags are already gone from
// argv, so argc < 2 means that no file was named.
int Run(int argc, char** argv) {
  if (FLAGS_table.empty() || argc < 2) {
    std::cerr << "usage: orvex-scan --table=SPEC [--query=...] FILE..." << std::endl;
    return 2;
  }
  TableSpec spec;
  ScanQuery query;
  Status status = ReadTableSpec(FLAGS_table, &spec);
  if (status.ok()) status = ParseQuery(&query);
  // The split size must be positive because the loop over the cuts advances by it and would not
  // end at 0. Zero is allowed for threads_per_disk, where it selects --threads.
  if (status.ok() && (FLAGS_split_bytes <= 0 || FLAGS_threads < 1 || FLAGS_disks < 1 ||
                      FLAGS_threads_per_disk < 0 || FLAGS_max_buffer_bytes < 1024 ||
                      FLAGS_batch_size < 1 || FLAGS_repeat < 1)) {
    status = Status("A size, count or thread flag is out of range.");
  }
  if (!status.ok()) {
    std::cerr << status.GetErrorMsg() << std::endl;
    return 1;
  }

  // The files, linked into the local HDFS layer's root as one partition.
  HdfsTestRoot* root = HdfsTestRoot::Get();
  std::vector<TScanRangeParams> splits;
  std::vector<std::string> links;
  int64_t total_bytes = 0;
  for (int i = 1; i < argc && status.ok(); ++i) {
    std::error_code ec;
    // A symbolic link with a relative target is resolved from the link's own directory, not from
    // the working directory, hence the absolute path.
    const std::filesystem::path target = std::filesystem::absolute(argv[i], ec);
    if (ec || !std::filesystem::is_regular_file(target, ec)) {
      status = Status(std::string(argv[i]) + " is not a readable file.");
      break;
    }
    HdfsTestFile file;
    file.partition_id = spec.partition.id;
    // The index keeps inputs of equal names apart: a/x.csv and b/x.csv become f0-x.csv and
    // f1-x.csv.
    file.file_name = "f" + std::to_string(i - 1) + "-" + target.filename().string();
    file.hdfs_path = spec.partition.location + "/" + file.file_name;
    file.local_path = root->LocalPath(file.hdfs_path);
    file.file_length = static_cast<int64_t>(std::filesystem::file_size(target, ec));
    std::filesystem::create_directories(std::filesystem::path(file.local_path).parent_path(), ec);
    // This fails if the path already exists, so links must not be left behind by a run.
    std::filesystem::create_symlink(target, file.local_path, ec);
    if (ec) {
      status = Status("Cannot link " + target.string() + ": " + ec.message());
      break;
    }
    // Recorded only once the link exists, so the cleanup removes just what this run created.
    links.push_back(file.local_path);
    total_bytes += file.file_length;
    std::vector<int64_t> cuts;
    // With 64 MiB splits a file of 150 MiB is cut at 64 and 128 MiB. The strict comparison avoids
    // an empty last split when the length is an exact multiple.
    for (int64_t c = FLAGS_split_bytes; c < file.file_length; c += FLAGS_split_bytes) {
      cuts.push_back(c);
    }
    for (const TScanRangeParams& s : SplitAt(file, cuts)) splits.push_back(s);
  }

  PlanBuilder builder;
  const int tuple_id = builder.AddTuple(spec.columns);
  spec.table.partitions.push_back(spec.partition);
  if (status.ok()) builder.SetHdfsTable(tuple_id, spec.table);

  ScanQueryOptions options;
  options.codegen = FLAGS_codegen;
  options.num_scanner_threads = FLAGS_threads;
  options.batch_size = FLAGS_batch_size;
  options.io.num_disks = FLAGS_disks;
  options.io.threads_per_disk = FLAGS_threads_per_disk > 0 ? FLAGS_threads_per_disk : FLAGS_threads;
  options.io.max_buffer_size = FLAGS_max_buffer_bytes;
  // One environment for every run, as a daemon has.
  InitFragmentTestProcess();
  std::unique_ptr<ExecEnv> env = ExecEnv::CreateForTests(-1, options.io);
  // A borrowed pointer: env owns the environment and has to outlive every run below.
  options.exec_env = env.get();
  ScanQueryResult result;
  for (int r = 0; r < FLAGS_repeat && status.ok(); ++r) {
    result = ScanQueryResult();
    const auto start = std::chrono::steady_clock::now();
    status = RunScanQuery(query, options, &builder, tuple_id, splits, &result);
    const double s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!status.ok()) break;
    // The row's first field is taken as the row count: "1000|42" gives 1000. Without a '|', find
    // returns npos and the whole row is parsed.
    const int64_t rows = std::stoll(result.row.substr(0, result.row.find('|')));
    printf("%s\n", result.row.c_str());
    // Rates use decimal units: 2,000,000,000 bytes in 0.5 s print as 4.000 GB/s. The bytes are the
    // full sizes of the files, whatever the query reads of them.
    printf("run %d: %.3f s, %.3f GB/s, %.1f M rows/s; DelimiterParseTime %.3f s, "
           "MaterializeTupleTime %.3f s, scanner threads started %lld\n",
           r + 1, s, total_bytes / s * 1e-9, rows / s * 1e-6, result.delimiter_parse_ns * 1e-9,
           result.materialize_tuple_ns * 1e-9,
           static_cast<long long>(result.scanner_threads_started));
  }
  if (status.ok() && FLAGS_profile) printf("%s", result.profile.c_str());
  // Reached after a failure as well, which is why the loops above break instead of returning.
  for (const std::string& link : links) unlink(link.c_str());
  if (!status.ok()) {
    std::cerr << status.GetErrorMsg() << std::endl;
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace orvex

int main(int argc, char** argv) {
  gflags::SetUsageMessage("orvex-scan --table=SPEC [--query=count|sum|all|conjunct] FILE...");
  // The last argument removes the parsed flags from argv, leaving the program name and the files
  // for Run.
  gflags::ParseCommandLineFlags(&argc, &argv, true);
  // The final 0 keeps an ORVEX_HOME that the caller has already set.
  setenv("ORVEX_HOME", ORVEX_DEFAULT_HOME, 0);
  orvex::CpuInfo::Init();
  return orvex::Run(argc, argv);
}
