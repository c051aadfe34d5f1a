// Copyright (c) the Orvex developers.
//
// An LZO text table (a generated delimited-text file compressed by
// `lzop -1`) scanned through the plug-in liborvexlzo.so on one scanner
// thread, under an aggregation (count(*), and a count of every column so
// that each is materialised), against what it is made of, in the same run:
// `lzop -dc` of the same file into /dev/null (decompression alone) and the
// plain-text scan of the uncompressed file (the same query, one thread).
// Goal: the LZO scan takes at most 1.1 x (lzop's decompression + the plain
// scan); the counter "lzo_over_lzop_plus_text" is that ratio. Before timing,
// both scans must give the same answer; every step checks it again.
//
// The file's size: --lzo_scan_bytes, else $ORVEX_LZO_SCAN_BYTES, else
// 2 GiB of text. Both files are written under --data_dir (default: the
// program's directory) and deleted when the program ends. The plug-in is
// found through the program's run path (the build's plug-in folder) or the
// loader's path.

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <gflags/gflags.h>

#include "benchmarks/paired-run.h"
#include "exec/testutil/hdfs-scan-ranges.h"
#include "exec/testutil/plan-builder.h"
#include "exec/testutil/plan-runner.h"
#include "exec/testutil/scan-query.h"
#include "runtime/exec-env.h"
#include "util/cpu-info.h"

DEFINE_int64(lzo_scan_bytes, 0, "Size of the generated text (0: $ORVEX_LZO_SCAN_BYTES, else 2 GiB)");
DEFINE_string(data_dir, "", "Directory for the generated files (default: the program's own)");
DEFINE_int64(split_bytes, 64 << 20, "Split size of the scans");

namespace orvex {
namespace {

constexpr int kNumCols = 8;
std::string g_program_dir = ".";

// Columns: INT, BIGINT, STRING, INT, DOUBLE, STRING, BIGINT, INT.
ColumnType ColType(int i) {
  static const PrimitiveType kTypes[kNumCols] = {TYPE_INT,    TYPE_BIGINT, TYPE_STRING,
                                                 TYPE_INT,    TYPE_DOUBLE, TYPE_STRING,
                                                 TYPE_BIGINT, TYPE_INT};
  return ColumnType(kTypes[i]);
}

int64_t TextBytes() {
  if (FLAGS_lzo_scan_bytes > 0) return FLAGS_lzo_scan_bytes;
  const char* env = getenv("ORVEX_LZO_SCAN_BYTES");
  if (env != nullptr && atoll(env) > 0) return atoll(env);
  return int64_t{2} << 30;
}

// One table over one file of the test HDFS root (a link to 'local').
struct Table {
  std::string local;
  std::string link;
  HdfsTestFile file;
  std::vector<TScanRangeParams> splits;
  PlanBuilder builder;
  int tuple_id = 0;

  bool Open(const std::string& path, const std::string& location, const std::string& name,
            THdfsFileFormat::type format) {
    local = path;
    if (!HdfsTestRoot::Get()->LinkFile(1, location, name, local, &file)) return false;
    link = file.local_path;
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
    p.file_format = format;
    if (format == THdfsFileFormat::LZO_TEXT) p.compression = THdfsCompression::LZO;
    spec.partitions.push_back(p);
    builder.SetHdfsTable(tuple_id, spec);
    return true;
  }

  ~Table() {
    if (!link.empty()) unlink(link.c_str());
    if (!local.empty()) unlink(local.c_str());
  }
};

struct Files {
  Table text;
  Table lzo;
  bool ok = false;
  std::string error;

  Files() {
    const std::string dir = FLAGS_data_dir.empty() ? g_program_dir : FLAGS_data_dir;
    const std::string base = dir + "/lzo-text-scan-" + std::to_string(getpid());
    if (!Generate(base + ".csv", TextBytes())) {
      error = "could not write the text";
      return;
    }
    const std::string lzop = "lzop -1 -c '" + base + ".csv' > '" + base + ".csv.lzo'";
    if (system(lzop.c_str()) != 0) {
      error = "lzop failed (is it installed? scripts/setup)";
      unlink((base + ".csv").c_str());
      unlink((base + ".csv.lzo").c_str());
      return;
    }
    ok = text.Open(base + ".csv", "/warehouse/lzo-bench-text", "data.csv",
                   THdfsFileFormat::TEXT) &&
         lzo.Open(base + ".csv.lzo", "/warehouse/lzo-bench-lzo", "data.csv.lzo",
                  THdfsFileFormat::LZO_TEXT);
    if (!ok) error = "could not link the files";
  }

  // Rows of random values until 'bytes' are written.
  static bool Generate(const std::string& path, int64_t bytes) {
    FILE* out = fopen(path.c_str(), "w");
    if (out == nullptr) return false;
    uint64_t x = 0x2545f4914f6cdd1dULL;
    auto next = [&x]() {
      x ^= x >> 12;
      x ^= x << 25;
      x ^= x >> 27;
      return x * 0x2545f4914f6cdd1dULL;
    };
    static const char* kWords[] = {"alpha", "bravo", "charlie", "delta", "echo",
                                   "foxtrot", "golf", "hotel", "india", "juliet"};
    std::vector<char> buf(1 << 20);
    size_t used = 0;
    int64_t written = 0;
    bool good = true;
    while (written < bytes && good) {
      char* p = buf.data() + used;
      const uint64_t r = next();
      p = std::to_chars(p, p + 16, static_cast<int32_t>(r % 1000000)).ptr;
      *p++ = ',';
      p = std::to_chars(p, p + 24, static_cast<int64_t>(r >> 24)).ptr;
      *p++ = ',';
      for (int w = 0; w < 1 + static_cast<int>(r % 3); ++w) {
        const char* word = kWords[(r >> (8 + 4 * w)) % 10];
        const size_t len = strlen(word);
        memcpy(p, word, len);
        p += len;
      }
      *p++ = ',';
      p = std::to_chars(p, p + 16, static_cast<int32_t>((r >> 40) % 100)).ptr;
      *p++ = ',';
      p = std::to_chars(p, p + 16, static_cast<int32_t>((r >> 20) % 100000)).ptr;
      *p++ = '.';
      p = std::to_chars(p, p + 16, static_cast<int32_t>(r % 100)).ptr;
      *p++ = ',';
      const char* word = kWords[(r >> 50) % 10];
      memcpy(p, word, strlen(word));
      p += strlen(word);
      *p++ = ',';
      p = std::to_chars(p, p + 24, static_cast<int64_t>(next() % 10000000000ULL)).ptr;
      *p++ = ',';
      p = std::to_chars(p, p + 16, static_cast<int32_t>((r >> 30) % 7)).ptr;
      *p++ = '\n';
      const size_t line = p - (buf.data() + used);
      used += line;
      written += line;
      if (used + 1024 > buf.size()) {
        good = fwrite(buf.data(), 1, used, out) == used;
        used = 0;
      }
    }
    good = good && fwrite(buf.data(), 1, used, out) == used;
    good = fclose(out) == 0 && good;
    return good;
  }
};

Files* g_files = nullptr;
std::unique_ptr<ExecEnv> g_env;

Files* GetFiles() {
  if (g_files == nullptr) g_files = new Files();
  return g_files;
}

// Our plan over 'table' on one scanner thread; its one row, or "" with
// 'error' set.
std::string RunScan(Table* table, ScanQuery::Shape shape, std::string* error) {
  ScanQueryOptions options;
  options.codegen = true;
  options.num_scanner_threads = 1;
  options.io.num_disks = 1;
  options.io.threads_per_disk = 1;
  options.io.min_buffer_size = 1024;
  options.io.max_buffer_size = 8 << 20;
  if (g_env == nullptr) {
    InitFragmentTestProcess();
    g_env = ExecEnv::CreateForTests(-1, options.io);
  }
  options.exec_env = g_env.get();
  ScanQuery query;
  query.shape = shape;
  ScanQueryResult result;
  Status status =
      RunScanQuery(query, options, &table->builder, table->tuple_id, table->splits, &result);
  if (!status.ok()) {
    *error = status.GetErrorMsg();
    return "";
  }
  return result.row;
}

void BM_LzoTextScan(benchmark::State& state) {
  const ScanQuery::Shape shape =
      state.range(0) == 0 ? ScanQuery::kCount : ScanQuery::kAllColumns;
  state.SetLabel(state.range(0) == 0 ? "count/1_thread" : "all_columns/1_thread");
  Files* f = GetFiles();
  if (!f->ok) return state.SkipWithError(f->error.c_str());
  std::string error;
  const std::string want = RunScan(&f->text, shape, &error);
  if (!error.empty()) return state.SkipWithError(error.c_str());
  const std::string got = RunScan(&f->lzo, shape, &error);
  if (!error.empty()) return state.SkipWithError(error.c_str());
  if (got != want) {
    const std::string what = "the LZO scan gave " + got + ", the text scan " + want;
    return state.SkipWithError(what.c_str());
  }
  const std::string lzop = "lzop -dc '" + f->lzo.local + "' > /dev/null";
  bool failed = false;
  RunPairedWithSecondPeer(
      state, "lzo_over_lzop", "lzo_over_text", f->text.file.file_length,
      [&]() {
        std::string e;
        if (RunScan(&f->lzo, shape, &e) != want) failed = true;
      },
      [&]() {
        if (system(lzop.c_str()) != 0) failed = true;
      },
      [&]() {
        std::string e;
        if (RunScan(&f->text, shape, &e) != want) failed = true;
      });
  if (failed) return state.SkipWithError("an answer differed or lzop failed");
  const double subject = state.counters["subject_ns"];
  const double peers = state.counters["peer_ns"] + state.counters["peer2_ns"];
  state.counters["lzo_over_lzop_plus_text"] = peers > 0 ? subject / peers : 0;
  state.counters["text_GB"] = f->text.file.file_length * 1e-9;
  state.counters["lzo_GB"] = f->lzo.file.file_length * 1e-9;
  state.counters["lzo_GBps_of_text"] = 1.0 / subject;
}
BENCHMARK(BM_LzoTextScan)->Arg(0)->Arg(1)->Iterations(2)->Unit(benchmark::kSecond)->UseRealTime();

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
  // Deletes the generated files.
  delete orvex::g_files;
  orvex::g_files = nullptr;
  orvex::g_env.reset();
  return 0;
}
