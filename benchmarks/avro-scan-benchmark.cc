// Copyright (c) the Orvex developers.
//
// Avro files of 8 columns (int, long, double, float, boolean, string, int,
// long), written by libavro's own writer with the null, deflate and snappy
// codecs, page cache warm, scanned with one scanner thread through the
// plan runner under an aggregation that reads every column (a count of
// each). In one run, in turn: the interpreted decoder (subject), the
// generated decoder (peer) and a small C loop over libavro's reader
// (avro_file_reader, avro_file_reader_read_value, every field read; second
// peer) over the same file. Before timing, the two decoders' answers must
// agree and match the row count.
//
// Counters: "interpreted_over_generated" (goal >= 1.3: the generated
// decoder at least 1.3x the interpreted one's rows/s),
// "interpreted_over_libavro" (goal <= 1: the interpreted decoder at least
// as fast as libavro's reader), "interpreted_rows_per_s",
// "generated_rows_per_s", "libavro_rows_per_s".
//
// Rows: --avro_rows (default 10000000).

#include <avro.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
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
#include "util/scoped-temp-dir.h"

// Writes one Avro file per codec with libavro, copies its bytes into the test HDFS root, and times
// three ways of reading the same rows. The plan runner scans the HDFS copy, while libavro's loop
// reads the local original. The files and the ExecEnv are built once, at the first GetData() call,
// and shared by every later benchmark. Flags must be parsed before that call, because the row
// count is read while the files are written. An answer that fails a check ends that benchmark with
// an error instead of a ratio.
DEFINE_int64(avro_rows, 10000000, "Rows of the generated files");

namespace orvex {
namespace {

// The position in this array is the codec's identity: it is the benchmark's argument and the index
// into Data::tables. The same string names the codec to libavro, the local file and the HDFS
// directory.
const char* const kCodecs[] = {"null", "deflate", "snappy"};
// Field order matters: WriteFile and ReadWithLibavro address fields by position, and the AddTuple
// call in Data lists its slot types in this order.
const char* const kSchema =
    "{\"type\": \"record\", \"name\": \"t\", \"fields\": ["
    "{\"name\": \"c0\", \"type\": \"int\"}, {\"name\": \"c1\", \"type\": \"long\"},"
    "{\"name\": \"c2\", \"type\": \"double\"}, {\"name\": \"c3\", \"type\": \"float\"},"
    "{\"name\": \"c4\", \"type\": \"boolean\"}, {\"name\": \"c5\", \"type\": \"string\"},"
    "{\"name\": \"c6\", \"type\": \"int\"}, {\"name\": \"c7\", \"type\": \"long\"}]}";

// Writes the rows with libavro; "" or the error.
std::string WriteFile(const std::string& path, const char* codec) {
  ::avro_schema_t schema;
  if (::avro_schema_from_json_length(kSchema, strlen(kSchema), &schema) != 0) {
    return ::avro_strerror();
  }
  ::avro_file_writer_t writer;
  if (::avro_file_writer_create_with_codec(path.c_str(), schema, &writer, codec, 64 * 1024) != 0) {
    ::avro_schema_decref(schema);
    return ::avro_strerror();
  }
  avro_value_iface_t* iface = ::avro_generic_class_from_schema(schema);
  avro_value_t record;
  ::avro_generic_value_new(iface, &record);
  // The seed is fixed, so all three files hold the same rows. It must not be zero, since the
  // shifts and xors below would then yield zero for every row.
  uint64_t x = 0x9e3779b97f4a7c15ULL;
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz";
  char text[32];
  std::string error;
  for (int64_t r = 0; r < FLAGS_avro_rows && error.empty(); ++r) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    avro_value_t field;
    avro_value_get_by_index(&record, 0, &field, nullptr);
    // The remainder is 0 to 2000000, so the column spans -1000000 to 1000000 and holds both signs.
    avro_value_set_int(&field, static_cast<int32_t>(x % 2000001) - 1000000);
    avro_value_get_by_index(&record, 1, &field, nullptr);
    // The shift leaves 44 bits; subtracting 2^43 centres them on zero, from -2^43 to 2^43 - 1.
    avro_value_set_long(&field, static_cast<int64_t>(x >> 20) - (int64_t{1} << 43));
    avro_value_get_by_index(&record, 2, &field, nullptr);
    avro_value_set_double(&field, static_cast<double>(x % 100000) / 7);
    avro_value_get_by_index(&record, 3, &field, nullptr);
    avro_value_set_float(&field, static_cast<float>(x % 1000) / 3);
    avro_value_get_by_index(&record, 4, &field, nullptr);
    avro_value_set_boolean(&field, (x >> 7) & 1);
    // Lengths run from 4 to 16, so text plus its terminator takes at most 17 of the 32 bytes. The
    // largest shift in the loop below is 5 + 15 * 3 = 50, within the 64 bits of x.
    const int len = 4 + static_cast<int>(x % 13);
    for (int i = 0; i < len; ++i) text[i] = kLetters[(x >> (5 + i * 3)) % 26];
    text[len] = '\0';
    avro_value_get_by_index(&record, 5, &field, nullptr);
    // libavro counts the terminating NUL in a string's size, hence len + 1.
    avro_value_set_string_len(&field, text, len + 1);
    avro_value_get_by_index(&record, 6, &field, nullptr);
    avro_value_set_int(&field, static_cast<int32_t>(x >> 40));
    avro_value_get_by_index(&record, 7, &field, nullptr);
    avro_value_set_long(&field, static_cast<int64_t>(r));
    // A failed append sets error, which ends the loop through its condition, so the cleanup below
    // still runs.
    if (::avro_file_writer_append_value(writer, &record) != 0) error = ::avro_strerror();
  }
  ::avro_file_writer_close(writer);
  avro_value_decref(&record);
  avro_value_iface_decref(iface);
  ::avro_schema_decref(schema);
  return error;
}

// libavro's reader over the file, every field read; the row count or -1.
int64_t ReadWithLibavro(const std::string& path) {
  ::avro_file_reader_t reader;
  if (::avro_file_reader(path.c_str(), &reader) != 0) return -1;
  ::avro_schema_t schema = ::avro_file_reader_get_writer_schema(reader);
  avro_value_iface_t* iface = ::avro_generic_class_from_schema(schema);
  avro_value_t record;
  ::avro_generic_value_new(iface, &record);
  int64_t rows = 0;
  int64_t sink = 0;
  // A nonzero return ends the loop for end of file and for a read error alike. A damaged file
  // therefore shows up as a short count, which callers compare with the expected number of rows.
  while (::avro_file_reader_read_value(reader, &record) == 0) {
    avro_value_t field;
    int32_t i;
    int64_t l;
    double d;
    float f;
    int b;
    const char* s;
    size_t size;
    avro_value_get_by_index(&record, 0, &field, nullptr);
    avro_value_get_int(&field, &i);
    avro_value_get_by_index(&record, 1, &field, nullptr);
    avro_value_get_long(&field, &l);
    avro_value_get_by_index(&record, 2, &field, nullptr);
    avro_value_get_double(&field, &d);
    avro_value_get_by_index(&record, 3, &field, nullptr);
    avro_value_get_float(&field, &f);
    avro_value_get_by_index(&record, 4, &field, nullptr);
    avro_value_get_boolean(&field, &b);
    avro_value_get_by_index(&record, 5, &field, nullptr);
    avro_value_get_string(&field, &s, &size);
    // Folding each value into sink, which is handed to DoNotOptimize after the loop, keeps the
    // compiler from dropping the field reads as unused.
    sink += i + l + static_cast<int64_t>(d + f) + b + static_cast<int64_t>(size);
    avro_value_get_by_index(&record, 6, &field, nullptr);
    avro_value_get_int(&field, &i);
    avro_value_get_by_index(&record, 7, &field, nullptr);
    avro_value_get_long(&field, &l);
    sink += i + l;
    ++rows;
  }
  benchmark::DoNotOptimize(sink);
  avro_value_decref(&record);
  avro_value_iface_decref(iface);
  ::avro_file_reader_close(reader);
  return rows;
}

struct Table {
  PlanBuilder builder;
  int tuple_id = 0;
  std::vector<TScanRangeParams> splits;
  std::string path;
};

// If a file cannot be written, the constructor stops with error set, leaving env and the remaining
// tables null. Check error before using either.
struct Data {
  ScopedTempDir dir;
  std::unique_ptr<Table> tables[3];
  std::unique_ptr<ExecEnv> env;
  std::string error;

  Data() {
    for (int c = 0; c < 3; ++c) {
      std::unique_ptr<Table> t(new Table);
      t->path = dir.path() + "/" + kCodecs[c] + ".avro";
      error = WriteFile(t->path, kCodecs[c]);
      if (!error.empty()) return;
      std::ifstream in(t->path, std::ios::binary);
      // The extra parentheses make this a variable; without them the line would declare a
      // function.
      const std::string bytes((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
      t->tuple_id = t->builder.AddTuple({TYPE_INT, TYPE_BIGINT, TYPE_DOUBLE, TYPE_FLOAT,
                                         TYPE_BOOLEAN, TYPE_STRING, TYPE_INT, TYPE_BIGINT});
      HdfsTableSpec spec;
      spec.avro_schema = kSchema;
      HdfsPartitionSpec p;
      p.id = 1;
      p.location = std::string("/warehouse/avro-bench/") + kCodecs[c];
      p.file_format = THdfsFileFormat::AVRO;
      spec.partitions.push_back(p);
      t->builder.SetHdfsTable(t->tuple_id, spec);
      HdfsTestFile file = HdfsTestRoot::Get()->WriteFile(1, p.location, "data", bytes);
      t->splits = OneSplit(file);
      tables[c] = std::move(t);
    }
    InitFragmentTestProcess();
    // Both decoders run on this one environment, so they share the same I/O setup of one disk with
    // one thread.
    ExecEnv::TestIoMgrConfig io;
    io.num_disks = 1;
    io.threads_per_disk = 1;
    io.min_buffer_size = 1024;
    io.max_buffer_size = 8 << 20;
    env = ExecEnv::CreateForTests(-1, io);
  }
};

// Created on first use rather than as a static object, whose constructor would run before main has
// parsed the flags.
Data* g_data = nullptr;
Data* GetData() {
  if (g_data == nullptr) g_data = new Data();
  return g_data;
}

// Returns the answer row as text, or "" with *error set. The profile is filled only on success,
// and may be null when the caller has no use for it.
std::string RunOurs(int codec, bool codegen, std::string* profile, std::string* error) {
  Data* d = GetData();
  Table* t = d->tables[codec].get();
  ScanQuery query;
  query.shape = ScanQuery::kAllColumns;
  ScanQueryOptions options;
  options.codegen = codegen;
  options.num_scanner_threads = 1;
  options.exec_env = d->env.get();
  ScanQueryResult result;
  Status status = RunScanQuery(query, options, &t->builder, t->tuple_id, t->splits, &result);
  if (!status.ok()) {
    *error = status.GetErrorMsg();
    return "";
  }
  if (profile != nullptr) *profile = result.profile;
  return result.row;
}

void BM_AvroScan(benchmark::State& state) {
  const int codec = static_cast<int>(state.range(0));
  state.SetLabel(kCodecs[codec]);
  Data* d = GetData();
  if (!d->error.empty()) return state.SkipWithError(d->error.c_str());
  std::string error, profile;
  const std::string want = RunOurs(codec, false, nullptr, &error);
  if (!error.empty()) return state.SkipWithError(error.c_str());
  const std::string got = RunOurs(codec, true, &profile, &error);
  if (!error.empty()) return state.SkipWithError(error.c_str());
  // The answer must begin with the row count and a "|". For 10000000 rows that is 9 characters,
  // and the separator keeps a longer number such as 100000005 from matching.
  if (got != want || want.compare(0, std::to_string(FLAGS_avro_rows).size() + 1,
                                  std::to_string(FLAGS_avro_rows) + "|") != 0) {
    const std::string what = "generated answer " + got + " differs from " + want;
    return state.SkipWithError(what.c_str());
  }
  // Equal answers don't show which decoder ran. Without this check, a scan that fell back to
  // interpretation would be timed as the generated one.
  if (profile.find("Codegen enabled: 1 out of 1") == std::string::npos) {
    return state.SkipWithError("the generated decoder was not used");
  }
  const std::string path = d->tables[codec]->path;
  if (ReadWithLibavro(path) != FLAGS_avro_rows) {
    return state.SkipWithError("libavro's reader did not read every row");
  }
  // The lambdas cannot return from the benchmark, so they record a mismatch here. A scan that
  // fails returns "", which never equals want, so their error strings need no separate check.
  bool failed = false;
  RunPairedWithSecondPeer(
      state, "interpreted_over_generated", "interpreted_over_libavro", FLAGS_avro_rows,
      [&]() {
        std::string e;
        if (RunOurs(codec, false, nullptr, &e) != want) failed = true;
      },
      [&]() {
        std::string e;
        if (RunOurs(codec, true, nullptr, &e) != want) failed = true;
      },
      [&]() {
        if (ReadWithLibavro(path) != FLAGS_avro_rows) failed = true;
      });
  if (failed) return state.SkipWithError("an answer differed");
  // The times are per row, as FLAGS_avro_rows is passed as the operation count: 50 ns a row gives
  // 20000000 rows per second.
  state.counters["interpreted_rows_per_s"] = 1e9 / state.counters["subject_ns"];
  state.counters["generated_rows_per_s"] = 1e9 / state.counters["peer_ns"];
  state.counters["libavro_rows_per_s"] = 1e9 / state.counters["peer2_ns"];
}
// The range includes both ends, giving one benchmark for each entry of kCodecs.
BENCHMARK(BM_AvroScan)->DenseRange(0, 2)->Iterations(3)->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace orvex

int main(int argc, char** argv) {
  // The benchmark library goes first and removes its own flags from argv; gflags would exit on
  // flags it does not know.
  benchmark::Initialize(&argc, argv);
  gflags::ParseCommandLineFlags(&argc, &argv, true);
  // The final 0 keeps a value already set in the environment.
  setenv("ORVEX_HOME", ORVEX_DEFAULT_HOME, 0);
  orvex::CpuInfo::Init();
  benchmark::RunSpecifiedBenchmarks();
  // g_data stays null when no benchmark ran, for example when a filter matched none.
  if (orvex::g_data != nullptr) orvex::g_data->env.reset();
  delete orvex::g_data;
  return 0;
}
