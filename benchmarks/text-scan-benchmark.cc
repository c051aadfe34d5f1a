// Copyright (c) the Orvex developers.
//
// A generated delimited-text file of 16 columns (12 integer, 4 string),
// page cache warm, scanned through the plan runner under an aggregation
// (the scan node with its scanner threads, the text scanner, and the
// compiled tuple writers when code generation is on), against DuckDB's
// read_csv of the same file and query on as many threads, and against the
// read bound measured in the same run: `dd bs=8M` of the file for one
// thread, as many parallel pread readers as threads otherwise.
//
// Queries: count(*), sum of one INT column, all columns (a count of every
// column, so each is materialised), and a 1%-selective conjunct. Before
// timing, our answer must equal DuckDB's (row count and sums); every step
// checks it again.
//
// The file's size: --text_scan_bytes, else $ORVEX_TEXT_SCAN_BYTES, else
// 4 GiB when the page cache can hold it beside the run (a third of the
// available memory otherwise); "cached_fraction" shows what stayed cached.
// It is written under --data_dir (default: the program's directory) and
// deleted when the program ends.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <gflags/gflags.h>

#include "benchmarks/duckdb-peer.h"
#include "benchmarks/paired-run.h"
#include "exec/testutil/hdfs-scan-ranges.h"
#include "exec/testutil/plan-builder.h"
#include "exec/testutil/plan-runner.h"
#include "exec/testutil/scan-query.h"
#include "runtime/exec-env.h"
#include "util/cpu-info.h"
#include "util/runtime-profile.h"

DEFINE_int64(text_scan_bytes, 0,
             "Size of the generated file (0: $ORVEX_TEXT_SCAN_BYTES, else 4 GiB or what "
             "the page cache can hold)");
DEFINE_string(data_dir, "", "Directory for the generated file (default: the program's own)");
DEFINE_int64(split_bytes, 64 << 20, "Split size of the scan");
DEFINE_int32(text_scan_io_threads, 0,
             "I/O threads of the scan's one disk (0: as many as scanner threads)");
// The I/O buffer size of the scan: the daemon's flag.
DECLARE_int32(read_size);
DEFINE_string(node_modules, "", "node_modules directory holding @duckdb/node-api "
              "(default: $ORVEX_NODE_MODULES, else benchmarks/node/node_modules)");

namespace orvex {
namespace {

constexpr int kNumCols = 16;
constexpr int kNumIntCols = 12;
std::string g_program_dir = ".";

// Column i: INT for even i < 12, BIGINT for odd i < 12, STRING from 12.
ColumnType ColType(int i) {
  if (i >= kNumIntCols) return ColumnType(TYPE_STRING);
  return ColumnType(i % 2 == 0 ? TYPE_INT : TYPE_BIGINT);
}

// The memory the system could give the page cache now, from
// /proc/meminfo's MemAvailable; 0 when unknown.
int64_t AvailableMemory() {
  FILE* in = fopen("/proc/meminfo", "r");
  if (in == nullptr) return 0;
  char line[256];
  int64_t kib = 0;
  while (fgets(line, sizeof(line), in) != nullptr) {
    if (sscanf(line, "MemAvailable: %" SCNd64 " kB", &kib) == 1) break;
  }
  fclose(in);
  return kib * 1024;
}

// 4 GiB unless that would not stay in the page cache beside what the run
// itself and the DuckDB peer hold: then a third of the available memory
// (at least 1 GiB), so that the runs read from the cache, not the disk.
int64_t FileBytes() {
  if (FLAGS_text_scan_bytes > 0) return FLAGS_text_scan_bytes;
  const char* env = getenv("ORVEX_TEXT_SCAN_BYTES");
  if (env != nullptr && atoll(env) > 0) return atoll(env);
  const int64_t want = int64_t{4} << 30;
  const int64_t available = AvailableMemory();
  if (available == 0 || available / 3 >= want) return want;
  return std::max<int64_t>(int64_t{1} << 30, available / 3 / (256 << 20) * (256 << 20));
}

// The share of the file's pages in the page cache (mincore over a mapping).
double CachedFraction(const std::string& path, int64_t length) {
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return 0;
  void* map = mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  if (map == MAP_FAILED) return 0;
  const int64_t page = sysconf(_SC_PAGESIZE);
  const int64_t pages = (length + page - 1) / page;
  std::vector<unsigned char> in_core(pages);
  double fraction = 0;
  if (mincore(map, length, in_core.data()) == 0) {
    int64_t resident = 0;
    for (unsigned char c : in_core) resident += c & 1;
    fraction = static_cast<double>(resident) / pages;
  }
  munmap(map, length);
  return fraction;
}

// The file, its table and its splits, made once per program.
struct TextFile {
  std::string local;  // the generated file
  std::string link;   // where the test HDFS root sees it
  HdfsTestFile file;
  std::vector<TScanRangeParams> splits;
  PlanBuilder builder;
  int tuple_id = 0;
  bool ok = false;

  TextFile() {
    const std::string dir = FLAGS_data_dir.empty() ? g_program_dir : FLAGS_data_dir;
    local = dir + "/text-scan-" + std::to_string(getpid()) + ".csv";
    if (!Generate(FileBytes())) return;
    HdfsTestRoot* root = HdfsTestRoot::Get();
    const std::string location = "/warehouse/text-scan";
    file.partition_id = 1;
    file.file_name = "data.csv";
    file.hdfs_path = location + "/" + file.file_name;
    file.local_path = root->LocalPath(file.hdfs_path);
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(file.local_path).parent_path(), ec);
    std::filesystem::create_symlink(local, file.local_path, ec);
    if (ec) return;
    link = file.local_path;
    file.file_length = static_cast<int64_t>(std::filesystem::file_size(local));
    std::vector<int64_t> cuts;
    for (int64_t c = FLAGS_split_bytes; c < file.file_length; c += FLAGS_split_bytes) {
      cuts.push_back(c);
    }
    splits = SplitAt(file, cuts);
    std::vector<ColumnType> types;
    for (int i = 0; i < kNumCols; ++i) types.push_back(ColType(i));
    tuple_id = builder.AddTuple(types);
    HdfsTableSpec spec;
    HdfsPartitionSpec p;
    p.id = 1;
    p.location = location;
    spec.partitions.push_back(p);
    builder.SetHdfsTable(tuple_id, spec);
    ok = true;
  }

  ~TextFile() {
    if (!link.empty()) unlink(link.c_str());
    unlink(local.c_str());
  }

  // Rows of random values until 'bytes' are written; column 0 is in
  // [0, 100), so "c0 = 0" keeps 1% of the rows.
  bool Generate(int64_t bytes) {
    FILE* out = fopen(local.c_str(), "w");
    if (out == nullptr) return false;
    uint64_t x = 0x9e3779b97f4a7c15ULL;
    auto next = [&x]() {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      return x;
    };
    std::vector<char> buf(1 << 20);
    size_t used = 0;
    int64_t written = 0;
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz";
    while (written < bytes) {
      char* p = buf.data() + used;
      for (int c = 0; c < kNumCols; ++c) {
        if (c > 0) *p++ = ',';
        const uint64_t r = next();
        if (c == 0) {
          p = std::to_chars(p, p + 24, static_cast<int32_t>(r % 100)).ptr;
        } else if (c < kNumIntCols && c % 2 == 0) {
          p = std::to_chars(p, p + 24, static_cast<int32_t>(r % 2000001) - 1000000).ptr;
        } else if (c < kNumIntCols) {
          p = std::to_chars(p, p + 24, static_cast<int64_t>(r >> 20) - (int64_t{1} << 43)).ptr;
        } else {
          const int len = 4 + static_cast<int>(r % 13);
          for (int i = 0; i < len; ++i) *p++ = kLetters[(r >> (5 + i * 3)) % 26];
        }
      }
      *p++ = '\n';
      const size_t line = p - (buf.data() + used);
      used += line;
      written += line;
      if (used + 1024 > buf.size()) {
        if (fwrite(buf.data(), 1, used, out) != used) break;
        used = 0;
      }
    }
    bool good = fwrite(buf.data(), 1, used, out) == used;
    good = fclose(out) == 0 && good;
    return good;
  }
};

TextFile* g_file = nullptr;
// The environments of the runs, by thread count; freed before the program
// ends.
std::map<int, std::unique_ptr<ExecEnv>> g_envs;

TextFile* File() {
  if (g_file == nullptr) g_file = new TextFile();
  return g_file;
}

enum Query { kCount, kSumInt, kAllColumns, kSelective };
const char* kQueryNames[] = {"count", "sum_int", "all_columns", "selective_1pct"};

// DuckDB's answer, '|'-separated as our result row prints.
std::string DuckDbSql(Query q, const std::string& path) {
  std::string columns;
  for (int i = 0; i < kNumCols; ++i) {
    static const char* kDuckTypes[] = {"INTEGER", "BIGINT"};
    columns += std::string(i > 0 ? ", " : "") + "'c" + std::to_string(i) + "': '" +
               (i >= kNumIntCols ? "VARCHAR" : kDuckTypes[i % 2]) + "'";
  }
  const std::string from = " FROM read_csv('" + path +
                           "', header = false, auto_detect = false, delim = ',', quote = '', "
                           "escape = '', columns = {" + columns + "})";
  switch (q) {
    case kCount: return "SELECT CAST(count(*) AS VARCHAR)" + from;
    case kSumInt: return "SELECT concat_ws('|', count(*), sum(c2))" + from;
    case kAllColumns: {
      std::string s = "SELECT concat_ws('|', count(*)";
      for (int i = 0; i < kNumCols; ++i) s += ", count(c" + std::to_string(i) + ")";
      return s + ")" + from;
    }
    case kSelective: return "SELECT concat_ws('|', count(*), sum(c2))" + from + " WHERE c0 = 0";
  }
  return "";
}

// Query 'q' as the scan harness runs it.
ScanQuery MakeQuery(Query q) {
  ScanQuery query;
  switch (q) {
    case kCount: query.shape = ScanQuery::kCount; break;
    case kSumInt: query.shape = ScanQuery::kSum; break;
    case kAllColumns: query.shape = ScanQuery::kAllColumns; break;
    case kSelective: query.shape = ScanQuery::kConjunct; break;
  }
  query.sum_column = 2;
  query.conjunct_column = 0;
  query.conjunct_value = 0;
  return query;
}

struct ScanTimes {
  int64_t parse_ns = 0;
  int64_t materialize_ns = 0;
  int64_t threads_started = 0;
  // The scan node's "Codegen enabled: n out of m" line, when it printed one.
  std::string codegen_info;
};

// Runs our plan; its one row, or "" with 'error' set.
std::string RunOurs(Query q, bool codegen, int threads, ScanTimes* times, std::string* error) {
  TextFile* f = File();
  ScanQueryOptions options;
  options.codegen = codegen;
  options.num_scanner_threads = threads;
  options.io.num_disks = 1;
  const int io_threads = FLAGS_text_scan_io_threads > 0 ? FLAGS_text_scan_io_threads : threads;
  options.io.threads_per_disk = io_threads;
  options.io.min_buffer_size = 1024;
  options.io.max_buffer_size = FLAGS_read_size;
  // One environment per I/O configuration for the whole program, as a
  // daemon keeps its I/O manager and buffers across queries.
  std::unique_ptr<ExecEnv>& env = g_envs[io_threads];
  if (env == nullptr) {
    InitFragmentTestProcess();
    env = ExecEnv::CreateForTests(-1, options.io);
  }
  options.exec_env = env.get();
  ScanQueryResult result;
  Status status = RunScanQuery(MakeQuery(q), options, &f->builder, f->tuple_id, f->splits, &result);
  if (!status.ok()) {
    *error = status.GetErrorMsg();
    return "";
  }
  if (times != nullptr) {
    times->parse_ns += result.delimiter_parse_ns;
    times->materialize_ns += result.materialize_tuple_ns;
    times->threads_started += result.scanner_threads_started;
    const size_t at = result.profile.find("Codegen enabled: ");
    if (at != std::string::npos) {
      times->codegen_info = result.profile.substr(at, result.profile.find('\n', at) - at);
    }
  }
  return result.row;
}

// Reads the whole file with 'threads' parallel pread readers over equal
// parts, 8 MiB a call; the bytes read.
int64_t ParallelRead(const std::string& path, int64_t length, int threads) {
  std::atomic<int64_t> total{0};
  std::vector<std::thread> readers;
  const int64_t part = (length + threads - 1) / threads;
  for (int t = 0; t < threads; ++t) {
    readers.emplace_back([&, t]() {
      const int fd = open(path.c_str(), O_RDONLY);
      if (fd < 0) return;
      std::unique_ptr<char[]> buf(new char[8 << 20]);
      int64_t off = t * part;
      const int64_t end = std::min(length, off + part);
      int64_t got = 0;
      while (off < end) {
        const ssize_t n = pread(fd, buf.get(), std::min<int64_t>(8 << 20, end - off), off);
        if (n <= 0) break;
        off += n;
        got += n;
      }
      close(fd);
      total += got;
    });
  }
  for (std::thread& r : readers) r.join();
  return total;
}

void BM_TextScan(benchmark::State& state) {
  const Query q = static_cast<Query>(state.range(0));
  const bool codegen = state.range(1) != 0;
  const int threads = static_cast<int>(state.range(2));
  const std::string label = std::string(kQueryNames[q]) +
                            (codegen ? "/codegen" : "/interpreted") + "/" +
                            std::to_string(threads) + "_threads";
  state.SetLabel(label);
  TextFile* f = File();
  if (!f->ok) return state.SkipWithError("could not generate the file");
  const std::string modules = DuckDbPeer::FindModules(FLAGS_node_modules);
  if (modules.empty()) {
    return state.SkipWithError("no @duckdb/node-api: set --node_modules or ORVEX_NODE_MODULES");
  }
  DuckDbPeer duckdb;
  std::string error = duckdb.Start(modules, threads);
  if (!error.empty()) return state.SkipWithError(error.c_str());
  const std::string sql = DuckDbSql(q, f->local);
  // Warms the page cache and checks both answers before timing.
  if (ParallelRead(f->local, f->file.file_length, threads) != f->file.file_length) {
    return state.SkipWithError("short read");
  }
  std::string theirs;
  error = duckdb.Run(sql, nullptr, &theirs);
  if (!error.empty()) return state.SkipWithError(error.c_str());
  const std::string ours = RunOurs(q, codegen, threads, nullptr, &error);
  if (!error.empty()) return state.SkipWithError(error.c_str());
  if (ours != theirs) {
    const std::string what = "ours " + ours + " differs from DuckDB's " + theirs;
    return state.SkipWithError(what.c_str());
  }
  const std::string dd = "dd if='" + f->local + "' of=/dev/null bs=8M status=none";
  bool failed = false;
  ScanTimes times;
  RunPairedWithSecondPeer(
      state, "scan_over_duckdb", threads == 1 ? "scan_over_dd" : "scan_over_pread",
      f->file.file_length,
      [&]() {
        std::string e;
        if (RunOurs(q, codegen, threads, &times, &e) != theirs) failed = true;
      },
      [&]() {
        std::string answer;
        if (!duckdb.Run(sql, nullptr, &answer).empty() || answer != theirs) failed = true;
      },
      [&]() {
        if (threads == 1) {
          if (system(dd.c_str()) != 0) failed = true;
        } else if (ParallelRead(f->local, f->file.file_length, threads) != f->file.file_length) {
          failed = true;
        }
      });
  if (failed) return state.SkipWithError("an answer differed or a read failed");
  const double iters = static_cast<double>(state.iterations());
  const double subject_s = state.counters["subject_ns"] * f->file.file_length * 1e-9;
  const int64_t rows = std::stoll(ours.substr(0, ours.find('|')));
  const int64_t scanned_rows = q == kSelective ? -1 : rows;
  state.counters["GBps"] = f->file.file_length / subject_s * 1e-9;
  state.counters["GBps_per_thread"] = f->file.file_length / subject_s * 1e-9 / threads;
  if (scanned_rows >= 0) state.counters["rows_per_s"] = scanned_rows / subject_s;
  state.counters["peer_GBps"] = 1.0 / state.counters["peer_ns"];
  state.counters["read_GBps"] = 1.0 / state.counters["peer2_ns"];
  state.counters["DelimiterParseTime_s"] = times.parse_ns * 1e-9 / iters;
  state.counters["MaterializeTupleTime_s"] = times.materialize_ns * 1e-9 / iters;
  state.counters["scanner_threads_started"] = times.threads_started / iters;
  state.counters["file_GB"] = f->file.file_length * 1e-9;
  // Below 1 the runs partly read the disk, and the rates are not the cached ones.
  state.counters["cached_fraction"] = CachedFraction(f->local, f->file.file_length);
  if (!times.codegen_info.empty()) {
    state.SetLabel(label + " (" + times.codegen_info + ")");
  }
}

void Args(benchmark::internal::Benchmark* b) {
  for (int q = kCount; q <= kSelective; ++q) {
    for (int codegen = 0; codegen < 2; ++codegen) {
      for (int threads : {1, 15}) b->Args({q, codegen, threads});
    }
  }
}
BENCHMARK(BM_TextScan)->Apply(Args)->Iterations(2)->Unit(benchmark::kSecond)->UseRealTime();

// All columns with code generation on over off, paired in one run.
void BM_TextScanCompiledOverInterpreted(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  TextFile* f = File();
  if (!f->ok) return state.SkipWithError("could not generate the file");
  bool failed = false;
  std::string error;
  const std::string want = RunOurs(kAllColumns, false, threads, nullptr, &error);
  if (!error.empty()) return state.SkipWithError(error.c_str());
  RunPaired(
      state, "compiled_over_interpreted", f->file.file_length,
      [&]() {
        std::string e;
        if (RunOurs(kAllColumns, true, threads, nullptr, &e) != want) failed = true;
      },
      [&]() {
        std::string e;
        if (RunOurs(kAllColumns, false, threads, nullptr, &e) != want) failed = true;
      });
  if (failed) state.SkipWithError("the compiled answer differed");
}
BENCHMARK(BM_TextScanCompiledOverInterpreted)->Arg(1)->Arg(15)->Iterations(2)
    ->Unit(benchmark::kSecond)->UseRealTime();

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
  benchmark::RunSpecifiedBenchmarks();
  // Deletes the generated file.
  orvex::g_envs.clear();
  delete orvex::g_file;
  return 0;
}
