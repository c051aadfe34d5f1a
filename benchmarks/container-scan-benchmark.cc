// Copyright (c) the Orvex developers.
//
// The same rows of 16 columns (12 integer, 4 string) stored as delimited
// text, as SequenceFile (uncompressed, and block-compressed with
// SnappyCodec) and as RCFile (uncompressed, and SnappyCodec), written by
// the project's container writer (exec/testutil/container-writer.py), page
// cache warm, scanned with one scanner thread through the plan runner under
// an aggregation: all columns (a count of every column), and one of the 16
// (the sum of one INT column). Each container scan is paired in one run
// with the text scan of the same rows and query (peer) and, for the
// block-compressed SequenceFile, with SnappyCodec alone decompressing the
// same blocks (second peer). Before timing, every answer must equal the
// text scan's.
//
// Counters: "container_over_text" (the container scan's time over the text
// scan's), "container_over_text_plus_codec" (block Snappy SequenceFile: its
// time over text time + decompression time), "rows_per_s" and
// "text_rows_per_s". Goals: RCFile 1 of 16 columns at >= 2x the text
// scan's rows/s (container_over_text <= 0.5); uncompressed SequenceFile
// container_over_text <= 1.2; block Snappy SequenceFile
// container_over_text_plus_codec <= 1.1.
//
// Rows: --container_rows (default 3,000,000: a text file of about 560 MB, so
// the 10-13 ms every query pays alike -- prepare, the first buffer's wait,
// teardown -- is a few per cent of a scan, and the ratios are those of the
// scanners' rates; at 300,000 rows that fixed cost is a third of the text
// query and half of the RCFile one).

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <snappy.h>
#include <gflags/gflags.h>

#include "benchmarks/paired-run.h"
#include "exec/read-write-util.h"
#include "exec/testutil/container-files.h"
#include "exec/testutil/hdfs-scan-ranges.h"
#include "exec/testutil/plan-builder.h"
#include "exec/testutil/plan-runner.h"
#include "exec/testutil/scan-query.h"
#include "runtime/exec-env.h"
#include "runtime/mem-pool.h"
#include "runtime/mem-tracker.h"
#include "util/codec.h"
#include "util/cpu-info.h"
#include "util/stopwatch.h"

DEFINE_int64(container_rows, 3000000, "Rows of the generated table");
DEFINE_bool(container_print_profile, false,
            "Print the time of every query and of its steps, and the scan node's profile "
            "(to stderr)");

namespace orvex {
namespace {

constexpr int kNumCols = 16;
// The column the 1 of 16 query sums.
constexpr int kSumColumn = 2;
constexpr int kNumIntCols = 12;

ColumnType ColType(int i) {
  if (i >= kNumIntCols) return ColumnType(TYPE_STRING);
  return ColumnType(i % 2 == 0 ? TYPE_INT : TYPE_BIGINT);
}

enum Format { kSeqNone, kSeqSnappy, kRcNone, kRcSnappy, kText };
const char* kFormatNames[] = {"seq_uncompressed", "seq_block_snappy", "rc_uncompressed",
                              "rc_snappy", "text"};

struct Table {
  PlanBuilder builder;
  int tuple_id = 0;
  std::vector<TScanRangeParams> splits;
  ContainerFile file;
};

struct Data {
  std::vector<ContainerRow> rows;
  std::map<int, std::unique_ptr<Table>> tables;
  std::unique_ptr<ExecEnv> env;
  bool ok = false;

  Data() {
    uint64_t x = 0x9e3779b97f4a7c15ULL;
    auto next = [&x]() {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      return x;
    };
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz";
    for (int64_t r = 0; r < FLAGS_container_rows; ++r) {
      ContainerRow row;
      for (int c = 0; c < kNumCols; ++c) {
        const uint64_t v = next();
        if (c < kNumIntCols && c % 2 == 0) {
          row.push_back(std::to_string(static_cast<int32_t>(v % 2000001) - 1000000));
        } else if (c < kNumIntCols) {
          row.push_back(std::to_string(static_cast<int64_t>(v >> 20) - (int64_t{1} << 43)));
        } else {
          std::string s;
          const int len = 4 + static_cast<int>(v % 13);
          for (int i = 0; i < len; ++i) s += kLetters[(v >> (5 + i * 3)) % 26];
          row.push_back(s);
        }
      }
      rows.push_back(row);
    }
    for (int f = kSeqNone; f <= kText; ++f) {
      std::unique_ptr<Table> t(new Table);
      std::vector<ColumnType> types;
      for (int i = 0; i < kNumCols; ++i) types.push_back(ColType(i));
      t->tuple_id = t->builder.AddTuple(types);
      HdfsTableSpec spec;
      HdfsPartitionSpec p;
      p.id = 1;
      p.location = std::string("/warehouse/container-bench/") + kFormatNames[f];
      std::string bytes;
      if (f == kText) {
        p.file_format = THdfsFileFormat::TEXT;
        bytes = TextOfRows(rows);
      } else {
        ContainerRequest request;
        const bool seq = f == kSeqNone || f == kSeqSnappy;
        const bool snappy = f == kSeqSnappy || f == kRcSnappy;
        request.format = seq ? "seq" : "rc";
        request.compression = snappy ? "block" : "none";
        request.codec = Codec::SNAPPY_COMPRESSION;
        // Hadoop's defaults: a marker every 2000 bytes of records, blocks
        // of about 1 MB; Hive's row groups of about 4 MB.
        request.sync_interval = seq && !snappy ? 2000 : 1000000;
        request.rows_per_group = 40000;
        p.file_format = seq ? THdfsFileFormat::SEQUENCE_FILE : THdfsFileFormat::RC_FILE;
        t->file = WriteContainerFile(request, rows);
        bytes = t->file.bytes;
      }
      spec.partitions.push_back(p);
      t->builder.SetHdfsTable(t->tuple_id, spec);
      HdfsTestFile file = HdfsTestRoot::Get()->WriteFile(1, p.location, "data", bytes);
      t->splits = OneSplit(file);
      tables[f] = std::move(t);
    }
    InitFragmentTestProcess();
    ExecEnv::TestIoMgrConfig io;
    io.num_disks = 1;
    io.threads_per_disk = 1;
    io.min_buffer_size = 1024;
    io.max_buffer_size = 8 << 20;
    env = ExecEnv::CreateForTests(-1, io);
    ok = true;
  }
};

Data* g_data = nullptr;
Data* GetData() {
  if (g_data == nullptr) g_data = new Data();
  return g_data;
}

std::string RunOurs(int format, bool all_columns, std::string* error) {
  Data* d = GetData();
  Table* t = d->tables[format].get();
  ScanQuery query;
  query.shape = all_columns ? ScanQuery::kAllColumns : ScanQuery::kSum;
  query.sum_column = kSumColumn;
  ScanQueryOptions options;
  options.codegen = true;
  options.num_scanner_threads = 1;
  options.exec_env = d->env.get();
  ScanQueryResult result;
  MonotonicStopWatch watch;
  watch.Start();
  Status status = RunScanQuery(query, options, &t->builder, t->tuple_id, t->splits, &result);
  const int64_t total_ns = watch.ElapsedTime();
  if (!status.ok()) {
    *error = status.GetErrorMsg();
    return "";
  }
  if (FLAGS_container_print_profile) {
    fprintf(stderr,
            "%s: build %.2f prepare %.2f open %.2f get_all %.2f close %.2f, whole query %.2f ms\n"
            "%s\n",
            kFormatNames[format], result.build_ns / 1e6, result.prepare_ns / 1e6,
            result.open_ns / 1e6, result.get_all_ns / 1e6, result.close_ns / 1e6, total_ns / 1e6,
            result.profile.c_str());
  }
  return result.row;
}

// The compressed value sections of the block-compressed SequenceFile.
std::vector<std::string> SnappyBlocks(const ContainerFile& file) {
  std::vector<std::string> blocks;
  const uint8_t* data = reinterpret_cast<const uint8_t*>(file.bytes.data());
  for (int64_t pos : file.records) {
    int64_t v;
    pos += ReadWriteUtil::GetVLong(data, pos, &v);
    for (int i = 0; i < 3; ++i) {
      const int size = ReadWriteUtil::GetVLong(data, pos, &v);
      pos += size + v;
    }
    const int size = ReadWriteUtil::GetVLong(data, pos, &v);
    blocks.push_back(file.bytes.substr(pos + size, v));
  }
  return blocks;
}

void BM_ContainerScan(benchmark::State& state) {
  const int format = static_cast<int>(state.range(0));
  const bool all_columns = state.range(1) != 0;
  state.SetLabel(std::string(kFormatNames[format]) + (all_columns ? "/all_columns" : "/1_of_16"));
  Data* d = GetData();
  if (!d->ok) return state.SkipWithError("could not write the files");
  std::string error;
  const std::string want = RunOurs(kText, all_columns, &error);
  if (!error.empty()) return state.SkipWithError(error.c_str());
  const std::string got = RunOurs(format, all_columns, &error);
  if (!error.empty()) return state.SkipWithError(error.c_str());
  if (got != want) {
    const std::string what = "answer " + got + " differs from the text scan's " + want;
    return state.SkipWithError(what.c_str());
  }
  bool failed = false;
  auto subject = [&]() {
    std::string e;
    if (RunOurs(format, all_columns, &e) != want) failed = true;
  };
  auto text = [&]() {
    std::string e;
    if (RunOurs(kText, all_columns, &e) != want) failed = true;
  };
  const int64_t rows = FLAGS_container_rows;
  if (format == kSeqSnappy) {
    const std::vector<std::string> blocks = SnappyBlocks(d->tables[format]->file);
    MemTracker tracker;
    MemPool pool(&tracker);
    std::unique_ptr<Codec> codec;
    Status s = Codec::CreateDecompressor(&pool, true, Codec::SNAPPY_COMPRESSION, &codec);
    if (!s.ok()) return state.SkipWithError(s.GetErrorMsg().c_str());
    RunPairedWithSecondPeer(state, "container_over_text", "container_over_codec", rows, subject,
                            text, [&]() {
                              for (const std::string& b : blocks) {
                                int len = 0;
                                uint8_t* out;
                                if (!codec->ProcessBlock(false, b.size(),
                                                         reinterpret_cast<const uint8_t*>(b.data()),
                                                         &len, &out)
                                         .ok()) {
                                  failed = true;
                                }
                              }
                            });
    state.counters["container_over_text_plus_codec"] =
        state.counters["subject_ns"] / (state.counters["peer_ns"] + state.counters["peer2_ns"]);
    codec.reset();
    pool.FreeAll();
  } else {
    RunPaired(state, "container_over_text", rows, subject, text);
  }
  if (failed) return state.SkipWithError("an answer differed");
  state.counters["rows_per_s"] = 1e9 / state.counters["subject_ns"];
  state.counters["text_rows_per_s"] = 1e9 / state.counters["peer_ns"];
}

// The 4-byte big-endian integer at 'p' (the file's lengths, the block
// framing's).
uint32_t BigEndian32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
}

// The Snappy sections an RCFile query decompresses: every row group's key
// section, and the needed columns (the summed one, or all). Each with its
// uncompressed length.
struct RcSection {
  const uint8_t* stored;
  int stored_len;
  int len;
};

std::vector<RcSection> RcSnappySections(const ContainerFile& file, bool all_columns,
                                        Codec* codec) {
  std::vector<RcSection> sections;
  const uint8_t* data = reinterpret_cast<const uint8_t*>(file.bytes.data());
  for (int64_t pos : file.records) {
    const int key_len = static_cast<int>(BigEndian32(data + pos + 4));
    const int stored_key_len = static_cast<int>(BigEndian32(data + pos + 8));
    pos += 12;
    sections.push_back({data + pos, stored_key_len, key_len});
    std::vector<uint8_t> key(key_len);
    uint8_t* out = key.data();
    int len = key_len;
    if (!codec->ProcessBlock(true, stored_key_len, data + pos, &len, &out).ok()) return {};
    pos += stored_key_len;
    int64_t rows;
    int64_t k = ReadWriteUtil::GetVLong(key.data(), 0, &rows);
    for (int col = 0; col < kNumCols; ++col) {
      int64_t stored, uncompressed, lengths;
      k += ReadWriteUtil::GetVLong(key.data(), k, &stored);
      k += ReadWriteUtil::GetVLong(key.data(), k, &uncompressed);
      k += ReadWriteUtil::GetVLong(key.data(), k, &lengths);
      k += lengths;
      if (all_columns || col == kSumColumn) {
        sections.push_back({data + pos, static_cast<int>(stored), static_cast<int>(uncompressed)});
      }
      pos += stored;
    }
  }
  return sections;
}

// The RCFile Snappy query's decompression, by the scanner's codec (one call
// per section into room of its uncompressed length) against snappy's own
// RawUncompress over the same chunks of the block framing: what the codec
// adds to snappy's rate. Counter "codec_over_snappy"; MB/s of output.
void BM_RcSnappyDecompression(benchmark::State& state) {
  const bool all_columns = state.range(0) != 0;
  state.SetLabel(all_columns ? "rc_snappy/all_columns" : "rc_snappy/1_of_16");
  Data* d = GetData();
  if (!d->ok) return state.SkipWithError("could not write the files");
  MemTracker tracker;
  MemPool pool(&tracker);
  std::unique_ptr<Codec> codec;
  Status s = Codec::CreateDecompressor(&pool, true, Codec::SNAPPY_COMPRESSION, &codec);
  if (!s.ok()) return state.SkipWithError(s.GetErrorMsg().c_str());
  const std::vector<RcSection> sections =
      RcSnappySections(d->tables[kRcSnappy]->file, all_columns, codec.get());
  if (sections.empty()) return state.SkipWithError("could not read the row groups");
  // Snappy's chunks of each section, and where each one's output goes.
  struct Chunk {
    const char* in;
    size_t in_len;
    size_t out_offset;
  };
  std::vector<Chunk> chunks;
  int64_t out_bytes = 0;
  int max_len = 0;
  for (const RcSection& section : sections) {
    max_len = std::max(max_len, section.len);
    const uint8_t* p = section.stored;
    const uint8_t* end = p + section.stored_len;
    size_t out = 0;
    while (p + 4 <= end) {
      size_t block = BigEndian32(p);
      p += 4;
      while (block > 0 && p + 4 <= end) {
        const size_t n = BigEndian32(p);
        p += 4;
        size_t produced = 0;
        snappy::GetUncompressedLength(reinterpret_cast<const char*>(p), n, &produced);
        chunks.push_back({reinterpret_cast<const char*>(p), n, out});
        out += produced;
        block -= std::min(block, produced);
        p += n;
      }
    }
    out_bytes += section.len;
  }
  std::vector<char> buffer(max_len);
  bool failed = false;
  auto ours = [&]() {
    for (const RcSection& section : sections) {
      int len = section.len;
      uint8_t* out = reinterpret_cast<uint8_t*>(buffer.data());
      if (!codec->ProcessBlock(true, section.stored_len, section.stored, &len, &out).ok()) {
        failed = true;
      }
    }
  };
  auto snappy_alone = [&]() {
    for (const Chunk& chunk : chunks) {
      if (!snappy::RawUncompress(chunk.in, chunk.in_len, buffer.data() + chunk.out_offset)) {
        failed = true;
      }
    }
  };
  RunPaired(state, "codec_over_snappy", 1, ours, snappy_alone);
  if (failed) return state.SkipWithError("a section did not decompress");
  state.counters["sections"] = static_cast<double>(sections.size());
  state.counters["out_MB"] = static_cast<double>(out_bytes) / 1e6;
  state.counters["snappy_MB_per_s"] = out_bytes / state.counters["peer_ns"] * 1e3;
  codec.reset();
  pool.FreeAll();
}
BENCHMARK(BM_RcSnappyDecompression)->Arg(0)->Arg(1)->Iterations(20)
    ->Unit(benchmark::kMillisecond)->UseRealTime();

void Args(benchmark::internal::Benchmark* b) {
  for (int f = kSeqNone; f <= kRcSnappy; ++f) {
    for (int all = 0; all < 2; ++all) b->Args({f, all});
  }
}
BENCHMARK(BM_ContainerScan)->Apply(Args)->Iterations(5)->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace orvex

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  gflags::ParseCommandLineFlags(&argc, &argv, true);
  setenv("ORVEX_HOME", ORVEX_DEFAULT_HOME, 0);
  orvex::CpuInfo::Init();
  benchmark::RunSpecifiedBenchmarks();
  if (orvex::g_data != nullptr) orvex::g_data->env.reset();
  delete orvex::g_data;
  return 0;
}
