// Copyright (c) the Orvex developers.
//
// A 16-column lineitem-like table (integers, doubles, low- and
// high-cardinality strings) written by DuckDB as Parquet, uncompressed,
// Snappy and gzip, page cache warm, scanned through the plan runner under
// an aggregation (the scan node with its scanner threads and the Parquet
// scanner) against, in the same run:
// - DuckDB's read_parquet of the same files and query on as many threads;
// - the floor: the codec alone decompressing every data and dictionary page
//   of the files (already in memory), as many threads as the scan.
//
// Queries: count(*) (the footer only, on both sides), the sum of one INT
// column, all columns (a count of every column, so each is materialised).
// DuckDB answers a count of a column its statistics say holds no NULL from
// the footer, reading nothing, so for "all_columns" it runs with statistics
// propagation disabled and reads every column as we do; the same query with
// DuckDB's optimiser as it stands is kept beside it ("all_columns_stats").
// One thread reads one file; with 15 threads the table is many files.
// Before timing our answer must equal DuckDB's; every step checks it again.
//
// The table's rows: --parquet_scan_rows, else $ORVEX_PARQUET_SCAN_ROWS, else
// 6,000,000. The files are written under --data_dir (default: the
// program's directory) and deleted when the program ends.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <gflags/gflags.h>

#include "benchmarks/duckdb-peer.h"
#include "benchmarks/paired-run.h"
#include "exec/hdfs-scan-node.h"
#include "exec/testutil/hdfs-scan-ranges.h"
#include "exec/testutil/plan-builder.h"
#include "exec/testutil/plan-runner.h"
#include "exec/testutil/scan-query.h"
#include "generated/parquet_types.h"
#include "rpc/thrift-util.h"
#include "runtime/exec-env.h"
#include "util/codec.h"
#include "util/cpu-info.h"

DEFINE_int64(parquet_scan_rows, 0,
             "Rows of the table (0: $ORVEX_PARQUET_SCAN_ROWS, else 6,000,000)");
DEFINE_string(data_dir, "", "Directory for the generated files (default: the program's own)");
DEFINE_bool(parquet_scan_codegen, true,
            "Compile the aggregation above the scan, as a daemon runs it (false: interpreted, "
            "which shows what compiling costs each query)");
DEFINE_int32(parquet_scan_ours_only, 0,
             "Instead of the benchmarks: run only our scan this many times per query and codec "
             "(one thread), printing the median time of each step of the run, of row assembly "
             "and the scanner thread's CPU time (for profiling the scan without the peers)");
DEFINE_string(parquet_scan_ours_only_filter, "",
              "With --parquet_scan_ours_only: only the runs whose \"query/codec\" name holds "
              "this text (e.g. count/snappy)");
DEFINE_int32(parquet_scan_ours_only_threads, 1,
             "With --parquet_scan_ours_only: scanner threads (above 1: over 4 files a thread, "
             "as the benchmarks' many-file rows; the CPU time is summed over the threads)");
DEFINE_int32(parquet_scan_ours_only_ab, 0,
             "With --parquet_scan_ours_only: compare, in this process, Parquet batches of the "
             "batch size (A) with batches of up to this many batch sizes for narrow tuples (B): "
             "each repetition runs A, B and A again in turn (rotating the order), and the "
             "medians of each and of B/A and A/A per repetition are printed (0: off)");
DEFINE_int32(parquet_scan_narrow_batch_factor, 0,
             "Parquet batches of narrow tuples hold up to this many batch sizes of rows in every "
             "run of ours (1: the batch size, as before; 0: the scan node's default)");
DEFINE_string(node_modules, "", "node_modules directory holding @duckdb/node-api "
              "(default: $ORVEX_NODE_MODULES, else benchmarks/node/node_modules)");

namespace orvex {
namespace {

std::string g_program_dir = ".";

struct ColumnDef {
  const char* name;
  PrimitiveType type;
  const char* sql;
};

// Over i, the row number.
const ColumnDef kColumns[] = {
    {"l_orderkey", TYPE_BIGINT, "(i // 4)::BIGINT"},
    {"l_partkey", TYPE_INT, "((i * 7919) % 200000)::INTEGER"},
    {"l_suppkey", TYPE_INT, "((i * 104729) % 10000)::INTEGER"},
    {"l_linenumber", TYPE_INT, "(i % 7 + 1)::INTEGER"},
    {"l_quantity", TYPE_INT, "((i * 31) % 50 + 1)::INTEGER"},
    {"l_extendedprice", TYPE_DOUBLE, "((i * 7727) % 10000000) / 100.0"},
    {"l_discount", TYPE_DOUBLE, "((i * 13) % 11) / 100.0"},
    {"l_tax", TYPE_DOUBLE, "((i * 17) % 9) / 100.0"},
    {"l_returnflag", TYPE_STRING, "['A', 'N', 'R'][(i % 3) + 1]"},
    {"l_linestatus", TYPE_STRING, "['F', 'O'][(i % 2) + 1]"},
    {"l_shipdate", TYPE_STRING, "CAST(DATE '1992-01-01' + ((i * 37) % 2500)::INTEGER AS VARCHAR)"},
    {"l_commitdate", TYPE_INT, "(19920101 + (i * 41) % 2500)::INTEGER"},
    {"l_receiptdate", TYPE_INT, "(19920101 + (i * 43) % 2500)::INTEGER"},
    {"l_shipinstruct", TYPE_STRING,
     "['DELIVER IN PERSON', 'COLLECT COD', 'NONE', 'TAKE BACK RETURN'][(i % 4) + 1]"},
    {"l_shipmode", TYPE_STRING,
     "['AIR', 'FOB', 'MAIL', 'RAIL', 'REG AIR', 'SHIP', 'TRUCK'][(i % 7) + 1]"},
    {"l_comment", TYPE_STRING, "md5(i::VARCHAR)[1:((i % 23) + 10)::INTEGER]"},
};
constexpr int kNumCols = 16;
constexpr int kSumColumn = 4;  // l_quantity

int64_t Rows() {
  if (FLAGS_parquet_scan_rows > 0) return FLAGS_parquet_scan_rows;
  const char* env = getenv("ORVEX_PARQUET_SCAN_ROWS");
  if (env != nullptr && atoll(env) > 0) return atoll(env);
  return 6000000;
}

const char* kCodecs[] = {"uncompressed", "snappy", "gzip"};

// The table in one codec, as one file or as many.
struct Table {
  std::string dir;
  std::vector<std::string> locals;
  std::vector<std::string> links;
  std::vector<HdfsTestFile> files;
  std::vector<TScanRangeParams> splits;
  // Every file's bytes, for the decompression floor.
  std::vector<std::string> bytes;
  int64_t total_bytes = 0;
  PlanBuilder builder;
  int tuple_id = 0;
  std::string error;

  Table(DuckDbPeer* duck, int codec, int num_files) {
    const std::string base = FLAGS_data_dir.empty() ? g_program_dir : FLAGS_data_dir;
    dir = base + "/parquet-scan-" + std::to_string(getpid()) + "-" + kCodecs[codec] + "-" +
          std::to_string(num_files);
    std::filesystem::create_directories(dir);
    std::string select;
    for (const ColumnDef& c : kColumns) {
      select += std::string(select.empty() ? "" : ", ") + c.sql + " AS " + c.name;
    }
    const int64_t rows = Rows();
    const std::string location =
        "/warehouse/parquet-scan-" + std::string(kCodecs[codec]) + "-" + std::to_string(num_files);
    HdfsTestRoot* root = HdfsTestRoot::Get();
    for (int f = 0; f < num_files; ++f) {
      const int64_t first = rows * f / num_files;
      const int64_t last = rows * (f + 1) / num_files;
      const std::string local = dir + "/f" + std::to_string(f) + ".parquet";
      error = duck->Run("COPY (SELECT " + select + " FROM range(" + std::to_string(first) + ", " +
                        std::to_string(last) + ") t(i)) TO '" + local +
                        "' (FORMAT parquet, COMPRESSION " + kCodecs[codec] + ")");
      if (!error.empty()) return;
      locals.push_back(local);
      HdfsTestFile file;
      file.partition_id = 1;
      file.file_name = "f" + std::to_string(f) + ".parquet";
      file.hdfs_path = location + "/" + file.file_name;
      file.local_path = root->LocalPath(file.hdfs_path);
      std::error_code ec;
      std::filesystem::create_directories(std::filesystem::path(file.local_path).parent_path(), ec);
      std::filesystem::create_symlink(local, file.local_path, ec);
      if (ec) {
        error = "cannot link " + file.local_path;
        return;
      }
      links.push_back(file.local_path);
      file.file_length = static_cast<int64_t>(std::filesystem::file_size(local));
      total_bytes += file.file_length;
      for (const TScanRangeParams& s : OneSplit(file)) splits.push_back(s);
      std::ifstream in(local, std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      bytes.push_back(ss.str());
      files.push_back(file);
    }
    std::vector<ColumnType> types;
    for (const ColumnDef& c : kColumns) types.push_back(ColumnType(c.type));
    tuple_id = builder.AddTuple(types);
    HdfsTableSpec spec;
    HdfsPartitionSpec p;
    p.id = 1;
    p.location = location;
    p.file_format = THdfsFileFormat::PARQUET;
    spec.partitions.push_back(p);
    builder.SetHdfsTable(tuple_id, spec);
  }

  ~Table() {
    for (const std::string& l : links) unlink(l.c_str());
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  std::string Glob() const { return dir + "/*.parquet"; }
};

std::map<std::pair<int, int>, std::unique_ptr<Table>> g_tables;
std::map<int, std::unique_ptr<ExecEnv>> g_envs;
DuckDbPeer* g_writer = nullptr;

Table* GetTable(int codec, int num_files, std::string* error) {
  std::unique_ptr<Table>& t = g_tables[{codec, num_files}];
  if (t == nullptr) {
    if (g_writer == nullptr) {
      g_writer = new DuckDbPeer();
      *error = g_writer->Start(DuckDbPeer::FindModules(FLAGS_node_modules), 15);
      if (!error->empty()) return nullptr;
    }
    t.reset(new Table(g_writer, codec, num_files));
  }
  *error = t->error;
  return error->empty() ? t.get() : nullptr;
}

// kCount is count(*) as the planner plans it over Parquet files (a row per
// row group holding its count, summed); kCountRows is the same count with
// the plan of rows it had before (a row per file row, counted), as context.
enum Query { kCount, kSumInt, kAllColumns, kAllColumnsStats, kCountRows };
const char* kQueryNames[] = {"count", "sum_int", "all_columns", "all_columns_stats",
                             "count_rows"};

// Our side scans the same for both all-columns rows; they differ only in
// whether DuckDB may answer the column counts from statistics.
Query OurQuery(Query q) { return q == kAllColumnsStats ? kAllColumns : q; }

// What DuckDB runs before the query: for "all_columns", no statistics
// propagation, which would turn count(column) of a column without NULLs
// into count(*) and skip reading it.
std::string DuckDbSetUp(Query q) {
  return q == kAllColumns ? "SET disabled_optimizers = 'statistics_propagation'" : "";
}

std::string DuckDbSql(Query q, const Table& t) {
  const std::string from = " FROM read_parquet('" + t.Glob() + "')";
  switch (OurQuery(q)) {
    case kCount:
    case kCountRows:
      return "SELECT CAST(count(*) AS VARCHAR)" + from;
    case kSumInt:
      return std::string("SELECT concat_ws('|', count(*), sum(") + kColumns[kSumColumn].name +
             "))" + from;
    case kAllColumns: {
      std::string s = "SELECT concat_ws('|', count(*)";
      for (const ColumnDef& c : kColumns) s += std::string(", count(") + c.name + ")";
      return s + ")" + from;
    }
    case kAllColumnsStats: break;
  }
  return "";
}

ScanQuery MakeQuery(Query q) {
  q = OurQuery(q);
  ScanQuery query;
  query.shape = q == kCount       ? ScanQuery::kCountStar
                : q == kCountRows ? ScanQuery::kCount
                : q == kSumInt    ? ScanQuery::kSum
                                  : ScanQuery::kAllColumns;
  query.sum_column = kSumColumn;
  return query;
}

std::string RunOurs(Query q, Table* t, int threads, int64_t* decompress_ns, std::string* error,
                    ScanQueryResult* steps = nullptr) {
  ScanQueryOptions options;
  // The aggregation above the scan compiled, as a daemon runs it.
  options.codegen = FLAGS_parquet_scan_codegen;
  options.num_scanner_threads = threads;
  options.io.num_disks = 1;
  options.io.threads_per_disk = threads;
  options.io.min_buffer_size = 1024;
  options.io.max_buffer_size = 8 << 20;
  std::unique_ptr<ExecEnv>& env = g_envs[threads];
  if (env == nullptr) {
    InitFragmentTestProcess();
    env = ExecEnv::CreateForTests(-1, options.io);
  }
  options.exec_env = env.get();
  ScanQueryResult result;
  Status status = RunScanQuery(MakeQuery(q), options, &t->builder, t->tuple_id, t->splits, &result);
  if (!status.ok()) {
    *error = status.GetErrorMsg();
    return "";
  }
  if (decompress_ns != nullptr) *decompress_ns += result.decompression_ns;
  if (steps != nullptr) *steps = result;
  return result.row;
}

// The scan tuple's size as the last query laid it out (over the slots it
// reads, as the planner lays a scan's tuple out).
int TupleBytes(Table& t) {
  return t.builder.descriptor_table().tupleDescriptors[t.tuple_id].byteSize;
}

// Every page of one file decompressed by the chunk's codec into a reused
// buffer (the work no scanner can avoid); the uncompressed bytes, or -1.
int64_t DecompressFile(const std::string& bytes, bool only_sum_column) {
  uint32_t len;
  memcpy(&len, bytes.data() + bytes.size() - 8, 4);
  const uint8_t* data = reinterpret_cast<const uint8_t*>(bytes.data());
  parquet::FileMetaData meta;
  uint32_t meta_len = len;
  if (!DeserializeThriftMsg(data + bytes.size() - 8 - len, &meta_len, true, &meta).ok()) return -1;
  std::vector<uint8_t> out;
  int64_t total = 0;
  std::map<int, std::unique_ptr<Codec>> codecs;
  for (const parquet::RowGroup& group : meta.row_groups) {
    for (size_t c = 0; c < group.columns.size(); ++c) {
      if (only_sum_column && static_cast<int>(c) != kSumColumn) continue;
      const parquet::ColumnMetaData& m = group.columns[c].meta_data;
      std::unique_ptr<Codec>& codec = codecs[m.codec];
      if (codec == nullptr && m.codec != parquet::CompressionCodec::UNCOMPRESSED) {
        const THdfsCompression::type kind = m.codec == parquet::CompressionCodec::SNAPPY
                                                ? THdfsCompression::SNAPPY
                                                : THdfsCompression::GZIP;
        if (!Codec::CreateDecompressor(nullptr, false, kind, &codec).ok()) return -1;
      }
      int64_t pos = m.data_page_offset;
      if (m.__isset.dictionary_page_offset) pos = std::min(pos, m.dictionary_page_offset);
      const int64_t end = pos + m.total_compressed_size;
      while (pos < end) {
        parquet::PageHeader header;
        uint32_t header_len = static_cast<uint32_t>(end - pos);
        if (!DeserializeThriftMsg(data + pos, &header_len, true, &header).ok()) return -1;
        pos += header_len;
        if (codec != nullptr) {
          if (out.size() < static_cast<size_t>(header.uncompressed_page_size)) {
            out.resize(header.uncompressed_page_size);
          }
          uint8_t* o = out.data();
          int o_len = header.uncompressed_page_size;
          if (!codec->ProcessBlock(true, header.compressed_page_size, data + pos, &o_len, &o)
                   .ok()) {
            return -1;
          }
        }
        total += header.uncompressed_page_size;
        pos += header.compressed_page_size;
      }
    }
  }
  return total;
}

// The floor for query 'q' over the table's files on 'threads' threads.
bool DecompressAll(Query q, const Table& t, int threads) {
  q = OurQuery(q);
  if (q == kCount || q == kCountRows) return true;  // the footer only
  std::atomic<int> next{0};
  std::atomic<bool> ok{true};
  std::vector<std::thread> workers;
  for (int w = 0; w < threads; ++w) {
    workers.emplace_back([&]() {
      for (int f = next++; f < static_cast<int>(t.bytes.size()); f = next++) {
        if (DecompressFile(t.bytes[f], q == kSumInt) < 0) ok = false;
      }
    });
  }
  for (std::thread& w : workers) w.join();
  return ok;
}

void BM_ParquetScan(benchmark::State& state) {
  const Query q = static_cast<Query>(state.range(0));
  const int codec = static_cast<int>(state.range(1));
  const int threads = static_cast<int>(state.range(2));
  const int num_files = threads == 1 ? 1 : 4 * threads;
  state.SetLabel(std::string(kQueryNames[q]) + "/" + kCodecs[codec] + "/" +
                 std::to_string(threads) + "_threads/" + std::to_string(num_files) + "_files");
  const std::string modules = DuckDbPeer::FindModules(FLAGS_node_modules);
  if (modules.empty()) {
    return state.SkipWithError("no @duckdb/node-api: set --node_modules or ORVEX_NODE_MODULES");
  }
  std::string error;
  Table* t = GetTable(codec, num_files, &error);
  if (t == nullptr) return state.SkipWithError(error.c_str());
  DuckDbPeer duckdb;
  error = duckdb.Start(modules, threads);
  if (error.empty() && !DuckDbSetUp(q).empty()) error = duckdb.Run(DuckDbSetUp(q));
  if (!error.empty()) return state.SkipWithError(error.c_str());
  const std::string sql = DuckDbSql(q, *t);
  std::string theirs;
  error = duckdb.Run(sql, nullptr, &theirs);
  if (!error.empty()) return state.SkipWithError(error.c_str());
  const std::string ours = RunOurs(q, t, threads, nullptr, &error);
  if (!error.empty()) return state.SkipWithError(error.c_str());
  if (ours != theirs) {
    const std::string what = "ours " + ours + " differs from DuckDB's " + theirs;
    return state.SkipWithError(what.c_str());
  }
  bool failed = false;
  int64_t decompress_ns = 0;
  int64_t threads_started = 0;
  int64_t runs = 0;
  RunPairedWithSecondPeer(
      state, "scan_over_duckdb", "scan_over_decompression", Rows(),
      [&]() {
        std::string e;
        ScanQueryResult steps;
        if (RunOurs(q, t, threads, &decompress_ns, &e, &steps) != theirs) failed = true;
        threads_started += steps.scanner_threads_started;
        ++runs;
      },
      [&]() {
        std::string answer;
        if (!duckdb.Run(sql, nullptr, &answer).empty() || answer != theirs) failed = true;
      },
      [&]() {
        if (!DecompressAll(q, *t, threads)) failed = true;
      });
  if (failed) return state.SkipWithError("an answer differed or a page did not decompress");
  const double iters = static_cast<double>(state.iterations());
  const double subject_s = state.counters["subject_ns"] * Rows() * 1e-9;
  state.counters["rows_per_s"] = Rows() / subject_s;
  state.counters["peer_rows_per_s"] = 1e9 / state.counters["peer_ns"];
  // Time above the floor, per row (ns): what the scan adds to decompressing.
  state.counters["above_floor_ns"] = state.counters["subject_ns"] - state.counters["peer2_ns"];
  // Decompression's share of the scanner threads' time (summed over the
  // threads, so divided by them).
  state.counters["decompress_share"] =
      decompress_ns * 1e-9 / iters / threads / subject_s;
  state.counters["file_MB"] = t->total_bytes * 1e-6;
  // Scanner threads started per run (a run's thread quota or the queue's
  // start rules may refuse some).
  state.counters["scanner_threads"] =
      runs == 0 ? 0.0 : static_cast<double>(threads_started) / static_cast<double>(runs);
  state.counters["tuple_bytes"] = TupleBytes(*t);
}

void Args(benchmark::internal::Benchmark* b) {
  for (int threads : {1, 15}) {
    for (int codec = 0; codec < 3; ++codec) {
      for (int q = kCount; q <= kCountRows; ++q) b->Args({q, codec, threads});
    }
  }
}
// One run of ours, its answer checked against DuckDB's; false (printed)
// on an error or another answer.
bool RunOursChecked(Query q, Table* t, int threads, const std::string& theirs,
                    ScanQueryResult* result) {
  std::string error;
  const std::string ours = RunOurs(q, t, threads, nullptr, &error, result);
  if (error.empty() && ours != theirs) error = "ours " + ours + " differs from DuckDB's " + theirs;
  if (!error.empty()) fprintf(stderr, "%s\n", error.c_str());
  return error.empty();
}

int64_t TotalNs(const ScanQueryResult& r) {
  return r.build_ns + r.prepare_ns + r.open_ns + r.get_all_ns + r.close_ns;
}

// --parquet_scan_ours_only: our scans alone, the median of each step.
int RunOursOnly(int runs) {
  for (int codec = 0; codec < 3; ++codec) {
    for (int q = kCount; q <= kCountRows; ++q) {
      if (q == kAllColumnsStats) continue;  // our side is all_columns
      const std::string name = std::string(kQueryNames[q]) + "/" + kCodecs[codec];
      if (name.find(FLAGS_parquet_scan_ours_only_filter) == std::string::npos) continue;
      std::string error;
      const int threads = std::max(1, FLAGS_parquet_scan_ours_only_threads);
      Table* t = GetTable(codec, threads == 1 ? 1 : 4 * threads, &error);
      if (t == nullptr) {
        fprintf(stderr, "%s\n", error.c_str());
        return 1;
      }
      // Every run's answer is checked against DuckDB's, asked once.
      std::string theirs;
      error = g_writer->Run(DuckDbSql(static_cast<Query>(q), *t), nullptr, &theirs);
      if (!error.empty()) {
        fprintf(stderr, "%s\n", error.c_str());
        return 1;
      }
      if (FLAGS_parquet_scan_ours_only_ab > 0) {
        // Variant 0 and 2 are the same program (the control), 1 the other.
        const int factors[3] = {1, FLAGS_parquet_scan_ours_only_ab, 1};
        const int factor_before = HdfsScanNode::max_narrow_batch_factor();
        std::vector<int64_t> totals[3], opens[3];
        std::vector<double> b_over_a, a_over_a;
        for (int r = 0; r < runs; ++r) {
          int64_t total[3];
          for (int k = 0; k < 3; ++k) {
            const int v = (r + k) % 3;
            HdfsScanNode::SetMaxNarrowBatchFactor(factors[v]);
            ScanQueryResult result;
            if (!RunOursChecked(static_cast<Query>(q), t, threads, theirs, &result)) return 1;
            total[v] = TotalNs(result);
            totals[v].push_back(total[v]);
            opens[v].push_back(result.open_ns);
          }
          b_over_a.push_back(static_cast<double>(total[1]) / total[0]);
          a_over_a.push_back(static_cast<double>(total[2]) / total[0]);
        }
        HdfsScanNode::SetMaxNarrowBatchFactor(factor_before);
        auto median = [](auto v) {
          std::sort(v.begin(), v.end());
          return v[v.size() / 2];
        };
        printf("%-25s ab x%d ms: total A %.2f B %.2f A' %.2f open A %.2f B %.2f A' %.2f "
               "median B/A %.3f A'/A %.3f (B faster in %d of %d)\n",
               name.c_str(), FLAGS_parquet_scan_ours_only_ab, median(totals[0]) * 1e-6,
               median(totals[1]) * 1e-6, median(totals[2]) * 1e-6, median(opens[0]) * 1e-6,
               median(opens[1]) * 1e-6, median(opens[2]) * 1e-6, median(b_over_a),
               median(a_over_a),
               static_cast<int>(std::count_if(b_over_a.begin(), b_over_a.end(),
                                              [](double x) { return x < 1; })),
               runs);
        continue;
      }
      std::vector<std::vector<int64_t>> steps(10);
      for (int r = 0; r < runs; ++r) {
        ScanQueryResult result;
        if (!RunOursChecked(static_cast<Query>(q), t, threads, theirs, &result)) return 1;
        const int64_t values[] = {result.build_ns, result.prepare_ns, result.open_ns,
                                  result.get_all_ns, result.close_ns, TotalNs(result),
                                  result.materialize_tuple_ns, result.scanner_cpu_ns,
                                  result.scanner_threads_started * 1000000,
                                  result.aggregation_ns};
        for (int i = 0; i < 10; ++i) steps[i].push_back(values[i]);
      }
      printf("%-25s tuple_bytes %d ms:", name.c_str(), TupleBytes(*t));
      const char* names[] = {"build", "prepare",  "open",       "get_all",
                             "close", "total",    "assemble", "scanner_cpu", "threads", "aggregate"};
      for (int i = 0; i < 10; ++i) {
        std::sort(steps[i].begin(), steps[i].end());
        printf(" %s %.2f", names[i], steps[i][steps[i].size() / 2] * 1e-6);
      }
      printf("\n");
    }
  }
  return 0;
}

BENCHMARK(BM_ParquetScan)->Apply(Args)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace orvex

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  gflags::ParseCommandLineFlags(&argc, &argv, true);
  std::error_code ec;
  orvex::g_program_dir =
      std::filesystem::canonical("/proc/self/exe", ec).parent_path().string();
  if (ec) orvex::g_program_dir = ".";
  setenv("ORVEX_HOME", ORVEX_DEFAULT_HOME, 0);
  orvex::CpuInfo::Init();
  if (FLAGS_parquet_scan_narrow_batch_factor > 0) {
    orvex::HdfsScanNode::SetMaxNarrowBatchFactor(FLAGS_parquet_scan_narrow_batch_factor);
  }
  int rc = 0;
  if (FLAGS_parquet_scan_ours_only > 0) {
    rc = orvex::RunOursOnly(FLAGS_parquet_scan_ours_only);
  } else {
    benchmark::RunSpecifiedBenchmarks();
  }
  orvex::g_envs.clear();
  orvex::g_tables.clear();
  delete orvex::g_writer;
  return rc;
}
