// Copyright (c) the Orvex developers.
//
// The INSERT path of text tables.
//
// Text writer: rows of (INT, BIGINT, DOUBLE, STRING of 20 bytes, TIMESTAMP,
// DECIMAL(10,2)) with 5% NULLs, in batches of 1024, through the table sink
// (unpartitioned) and its text writer, to an HDFS layer that counts and
// drops the bytes ("discard") and to the local disk ("disk"). Peers in the
// same run: DuckDB's COPY ... TO of the same rows as CSV with one thread,
// std::to_chars of the same values into a flat buffer (the formatting
// bound), and PostgreSQL's COPY ... TO (text) of the same rows (reported
// beside them). Counters: rows/s and MB/s of the writer, bytes per
// hdfsWrite.
//
// Routing: 1M rows over 1, 16 and 1024 dynamic INT partitions with a
// writer that does nothing, against a std::unordered_map<string, int>
// lookup of the same key bytes; allocations per batch after warm-up.

#include <dlfcn.h>
#include <stdlib.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>
#include <gflags/gflags.h>

#include "benchmarks/duckdb-peer.h"
#include "benchmarks/allocation-count.h"
#include "benchmarks/paired-run.h"
#include "benchmarks/tuple-source.h"
#include "exec/hdfs-table-sink-test-util.h"
#include "exec/hdfs-table-writer.h"
#include "platform/hdfs/hdfs-fault.h"
#include "runtime/decimal-value.h"
#include "runtime/descriptors.h"
#include "runtime/mem-pool.h"
#include "runtime/mem-tracker.h"
#include "runtime/raw-value.h"
#include "runtime/string-value.h"
#include "runtime/timestamp-value.h"
#include "runtime/tuple-row.h"
#include "runtime/tuple.h"
#include "util/cpu-info.h"
#include "util/postgres-sandbox.h"
#include "util/scoped-temp-dir.h"

DEFINE_int64(sink_rows, 1000000, "Rows of the table sink benchmarks");
DEFINE_string(node_modules, "", "node_modules directory holding @duckdb/node-api "
              "(default: $ORVEX_NODE_MODULES, else benchmarks/node/node_modules)");

namespace orvex {
namespace {

const int BATCH_ROWS = 1024;

// Prebuilt rows and their batches: a sink is handed the same batches each
// step, so what is measured is the sink and its writer.
struct Rows {
  std::unique_ptr<SinkRun> run;
  TestTable empty{"src", {}};
  MemTracker tracker;
  std::unique_ptr<MemPool> pool;
  std::vector<std::unique_ptr<RowBatch>> batches;
  int64_t num_rows = 0;

  ~Rows() {
    batches.clear();
    if (pool != nullptr) pool->FreeAll();
  }

  // Slots in 'types' order, each filled by 'fill' (false: NULL).
  template <typename Fill>
  void Build(const std::vector<ColumnType>& types, const TableSpec& spec, int64_t rows,
             Fill fill, const std::vector<int>& key_cols = {}) {
    std::vector<TestColumn> columns;
    for (size_t i = 0; i < types.size(); ++i) {
      columns.push_back({"c" + std::to_string(i), types[i]});
    }
    empty = TestTable("src", columns);
    run.reset(new SinkRun(spec, &empty));
    std::vector<TExpr> keys;
    for (int c : key_cols) keys.push_back(run->Col(c));
    run->set_partition_key_exprs(keys);
    num_rows = rows;
    // Prepared once to get the descriptors; each step makes its own sink.
    CHECK(run->Prepare().ok());
    pool.reset(new MemPool(&tracker));
    const TupleDescriptor* desc = run->state()->desc_tbl().GetTupleDescriptor(run->tuple_id());
    const RowDescriptor& row_desc = run->runner()->root()->row_desc();
    for (int64_t r = 0; r < rows; ++r) {
      if (r % BATCH_ROWS == 0) {
        batches.emplace_back(new RowBatch(row_desc, BATCH_ROWS, &tracker));
      }
      RowBatch* batch = batches.back().get();
      Tuple* t = Tuple::Create(desc->byte_size(), pool.get());
      for (size_t c = 0; c < types.size(); ++c) {
        const SlotDescriptor* slot = desc->slots()[c];
        if (!fill(r, c, t->GetSlot(slot->tuple_offset()), pool.get())) {
          t->SetNull(slot->null_indicator_offset());
        }
      }
      int idx = batch->AddRow();
      batch->GetRow(idx)->SetTuple(0, t);
      batch->CommitLastRow();
    }
  }
};

// ---- The text writer ----

const std::vector<ColumnType>& WriterTypes() {
  static const std::vector<ColumnType> types = {
      ColumnType(TYPE_INT),       ColumnType(TYPE_BIGINT), ColumnType(TYPE_DOUBLE),
      ColumnType(TYPE_STRING),    ColumnType(TYPE_TIMESTAMP),
      ColumnType::CreateDecimalType(10, 2)};
  return types;
}

// Row r's value of column c, or NULL (5% of the values).
struct WriterValues {
  uint64_t Hash(int64_t r, size_t c) const {
    return static_cast<uint64_t>(SpreadKey(r * 8 + static_cast<int64_t>(c)));
  }
  bool IsNull(int64_t r, size_t c) const { return Hash(r, c) % 20 == 0; }
  int32_t Int(int64_t r) const { return static_cast<int32_t>(Hash(r, 0)); }
  int64_t Bigint(int64_t r) const { return static_cast<int64_t>(Hash(r, 1)); }
  double Double(int64_t r) const {
    return static_cast<double>(static_cast<int64_t>(Hash(r, 2) % 2000000000) - 1000000000) /
           977.0;
  }
  // 20 bytes of letters and digits.
  void String(int64_t r, char* out) const {
    static const char chars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    uint64_t h = Hash(r, 3);
    for (int i = 0; i < 20; ++i) {
      out[i] = chars[h % 36];
      h = h / 36 + static_cast<uint64_t>(SpreadKey(static_cast<int64_t>(h) + i));
    }
  }
  // 2000-01-01 plus up to 20 years, with microseconds.
  TimestampValue Timestamp(int64_t r) const {
    uint64_t h = Hash(r, 4);
    return TimestampValue(946684800LL + static_cast<int64_t>(h % 631152000),
                          static_cast<int64_t>((h >> 32) % 1000000) * 1000);
  }
  // DECIMAL(10,2): up to 99,999,999.99.
  int64_t Decimal(int64_t r) const {
    return static_cast<int64_t>(Hash(r, 5) % 19999999999ULL) - 9999999999LL;
  }
};

bool FillWriterSlot(int64_t r, size_t c, void* slot, MemPool* pool) {
  WriterValues v;
  if (v.IsNull(r, c)) return false;
  switch (c) {
    case 0: StoreSlot(slot, v.Int(r)); break;
    case 1: StoreSlot(slot, v.Bigint(r)); break;
    case 2: StoreSlot(slot, v.Double(r)); break;
    case 3: {
      char* bytes = reinterpret_cast<char*>(pool->Allocate(20));
      v.String(r, bytes);
      StoreSlot(slot, StringValue(bytes, 20));
      break;
    }
    case 4: StoreSlot(slot, v.Timestamp(r)); break;
    default: StoreSlot(slot, v.Decimal(r)); break;
  }
  return true;
}

struct WriterFixture {
  Rows rows;
  TableSpec spec;
  ScopedTempDir dir;
  // The same rows as CSV for the peers to load.
  std::string csv_file;

  WriterFixture() {
    spec = TableSpec::Make(6, 0);
    rows.Build(WriterTypes(), spec, FLAGS_sink_rows, FillWriterSlot);
    csv_file = dir.path() + "/rows.csv";
    std::ofstream out(csv_file, std::ios::binary);
    WriterValues v;
    char text[64];
    for (int64_t r = 0; r < FLAGS_sink_rows; ++r) {
      for (size_t c = 0; c < 6; ++c) {
        if (c > 0) out << ',';
        if (v.IsNull(r, c)) continue;  // an empty field is NULL to both peers' CSV reading
        switch (c) {
          case 0: out << v.Int(r); break;
          case 1: out << v.Bigint(r); break;
          case 2: {
            double d = v.Double(r);
            out << std::string(text, std::to_chars(text, text + 64, d).ptr - text);
            break;
          }
          case 3: v.String(r, text); out.write(text, 20); break;
          case 4: {
            // Microseconds: the peers' timestamps hold no more.
            std::string ts = v.Timestamp(r).DebugString();
            if (ts.find('.') != std::string::npos) ts.resize(ts.size() - 3);
            out << ts;
            break;
          }
          default: {
            ColumnType t = ColumnType::CreateDecimalType(10, 2);
            out << DecimalValue<int64_t>(v.Decimal(r)).ToString(t);
          }
        }
      }
      out << '\n';
    }
  }

  // One INSERT of every row through a new sink; the bytes written.
  int64_t Insert() {
    std::vector<TExpr> exprs;
    for (int i = 0; i < 6; ++i) exprs.push_back(rows.run->Col(i));
    TDataSink tsink;
    tsink.type = TDataSinkType::TABLE_SINK;
    TTableSink table_sink;
    table_sink.target_table_id = 0;
    table_sink.type = TTableSinkType::HDFS;
    table_sink.__set_hdfs_table_sink(THdfsTableSink());
    tsink.__set_table_sink(table_sink);
    RuntimeState* state = rows.run->state();
    // Each INSERT stages its own files: the runtime state's maps are reset.
    state->hdfs_files_to_move()->clear();
    state->per_partition_status()->clear();
    HdfsTableSink sink(rows.run->runner()->root()->row_desc(), exprs, tsink);
    CHECK(sink.Prepare(state).ok());
    CHECK(sink.Open(state).ok());
    for (auto& batch : rows.batches) CHECK(sink.Send(state, batch.get(), false).ok());
    RowBatch empty(rows.run->runner()->root()->row_desc(), 1, &rows.tracker);
    CHECK(sink.Send(state, &empty, true).ok());
    sink.Close(state);
    int64_t bytes = state->per_partition_status()->at("").stats.bytes_written;
    // Files of earlier steps go, so the disk does not fill up.
    for (const auto& entry : *state->hdfs_files_to_move()) {
      if (entry.second.empty()) hdfsDelete(SinkTestEnv::Fs(), entry.first.c_str(), 1);
    }
    return bytes;
  }
};

WriterFixture* Writer() {
  static WriterFixture* f = new WriterFixture();
  return f;
}

// The formatting bound: std::to_chars of the same values (the timestamp's
// two raw numbers, the decimal's unscaled number) and the strings copied,
// with the same delimiters, into one flat buffer.
int64_t FormatBound(std::vector<char>* buffer) {
  WriterFixture* f = Writer();
  const TupleDescriptor* desc =
      f->rows.run->state()->desc_tbl().GetTupleDescriptor(f->rows.run->tuple_id());
  char* out = buffer->data();
  char* end = buffer->data() + buffer->size();
  int64_t bytes = 0;
  for (auto& batch : f->rows.batches) {
    for (int i = 0; i < batch->num_rows(); ++i) {
      if (end - out < 256) {
        bytes += out - buffer->data();
        out = buffer->data();
      }
      Tuple* t = batch->GetRow(i)->GetTuple(0);
      for (int c = 0; c < 6; ++c) {
        const SlotDescriptor* slot = desc->slots()[c];
        if (c > 0) *out++ = ',';
        if (t->IsNull(slot->null_indicator_offset())) {
          *out++ = '\\';
          *out++ = 'N';
          continue;
        }
        const void* v = t->GetSlot(slot->tuple_offset());
        switch (c) {
          case 0: out = std::to_chars(out, end, LoadSlot<int32_t>(v)).ptr; break;
          case 1: out = std::to_chars(out, end, LoadSlot<int64_t>(v)).ptr; break;
          case 2:
            out = std::to_chars(out, end, LoadSlot<double>(v), std::chars_format::general, 16).ptr;
            break;
          case 3: {
            StringValue s = LoadSlot<StringValue>(v);
            memcpy(out, s.ptr, s.len);
            out += s.len;
            break;
          }
          case 4: {
            int64_t raw[2];
            memcpy(raw, v, sizeof(raw));
            out = std::to_chars(out, end, raw[0]).ptr;
            *out++ = ' ';
            out = std::to_chars(out, end, raw[1]).ptr;
            break;
          }
          default: out = std::to_chars(out, end, LoadSlot<int64_t>(v)).ptr; break;
        }
      }
      *out++ = '\n';
    }
  }
  bytes += out - buffer->data();
  benchmark::DoNotOptimize(buffer->data());
  return bytes;
}

std::string HdfsPattern() { return Writer()->spec.base_dir + "/*"; }

void ReportWriter(benchmark::State& state, int64_t bytes, double seconds_per_step) {
  state.counters["rows_per_s"] = static_cast<double>(FLAGS_sink_rows) / seconds_per_step;
  state.counters["MB_per_s"] = static_cast<double>(bytes) / 1e6 / seconds_per_step;
}

// The writer's side of a step, timed alone for the rate counters.
struct TimedInsert {
  double seconds = 0;
  int64_t steps = 0;
  int64_t bytes = 0;
  void operator()() {
    auto start = std::chrono::steady_clock::now();
    bytes = Writer()->Insert();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ++steps;
  }
};

void BM_TextWriterOverToChars(benchmark::State& state) {
  orvexHdfsWatchWrites(HdfsPattern().c_str(), 1);
  std::vector<char> buffer(4 << 20);
  TimedInsert insert;
  int64_t bound_bytes = 0;
  RunPaired(state, "text_writer_over_to_chars", FLAGS_sink_rows, std::ref(insert),
            [&] { bound_bytes = FormatBound(&buffer); });
  ReportWriter(state, insert.bytes, insert.seconds / insert.steps);
  state.counters["bound_bytes"] = static_cast<double>(bound_bytes);
  orvexHdfsClearWriteStats();
}
BENCHMARK(BM_TextWriterOverToChars)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_TextWriterOverDuckDB(benchmark::State& state, bool discard) {
  const std::string modules = DuckDbPeer::FindModules(FLAGS_node_modules);
  if (modules.empty()) {
    return state.SkipWithError("no @duckdb/node-api: set --node_modules or ORVEX_NODE_MODULES");
  }
  WriterFixture* f = Writer();
  DuckDbPeer duckdb;
  std::string error = duckdb.Start(modules);
  if (error.empty()) {
    error = duckdb.Run(
        "CREATE TABLE t AS SELECT * FROM read_csv('" + f->csv_file +
        "', delim = ',', header = false, columns = "
        "{'i': 'INTEGER', 'b': 'BIGINT', 'd': 'DOUBLE', 's': 'VARCHAR', 'ts': 'TIMESTAMP', "
        "'m': 'DECIMAL(10,2)'})");
  }
  if (!error.empty()) return state.SkipWithError(error.c_str());
  const std::string out = f->dir.path() + "/duckdb-out.csv";
  const std::string copy = "COPY t TO '" + out + "' (FORMAT csv, HEADER false, DELIMITER ',')";
  if (discard) orvexHdfsWatchWrites(HdfsPattern().c_str(), 1);
  TimedInsert insert;
  bool failed = false;
  RunPaired(state, "text_writer_over_duckdb", FLAGS_sink_rows, std::ref(insert),
            [&] { failed |= !duckdb.Run(copy).empty(); });
  if (failed) state.SkipWithError("DuckDB's COPY failed");
  ReportWriter(state, insert.bytes, insert.seconds / insert.steps);
  orvexHdfsClearWriteStats();
}
BENCHMARK_CAPTURE(BM_TextWriterOverDuckDB, discard, true)
    ->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(BM_TextWriterOverDuckDB, disk, false)
    ->Unit(benchmark::kMillisecond)->Iterations(5);

// Beside the others: PostgreSQL's COPY of the same rows in its text format
// to /dev/null (formatting only, as the discarding layer), one psql call
// per step.
void BM_TextWriterOverPostgres(benchmark::State& state) {
  WriterFixture* f = Writer();
  PostgresSandbox pg;
  std::string error = pg.Start();
  std::vector<std::string> out;
  if (error.empty()) {
    error = pg.RunScript(
        "CREATE TABLE t (i int, b bigint, d double precision, s text, ts timestamp, "
        "m numeric(10,2));\n\\copy t FROM '" + f->csv_file + "' WITH (FORMAT csv)\n",
        &out);
  }
  if (!error.empty()) return state.SkipWithError(error.c_str());
  orvexHdfsWatchWrites(HdfsPattern().c_str(), 1);
  TimedInsert insert;
  bool failed = false;
  RunPaired(state, "text_writer_over_postgres", FLAGS_sink_rows, std::ref(insert), [&] {
    failed |= !pg.RunScript("COPY t TO '/dev/null' (FORMAT text, DELIMITER ',');", &out).empty();
  });
  if (failed) state.SkipWithError("PostgreSQL's COPY failed");
  ReportWriter(state, insert.bytes, insert.seconds / insert.steps);
  orvexHdfsClearWriteStats();
}
BENCHMARK(BM_TextWriterOverPostgres)->Unit(benchmark::kMillisecond)->Iterations(3);

// How the writer's bytes reach HDFS: bytes per hdfsWrite of one INSERT.
void BM_TextWriterBytesPerWrite(benchmark::State& state) {
  orvexHdfsWatchWrites(HdfsPattern().c_str(), 1);
  int64_t calls = 0, bytes = 0;
  for (auto _ : state) {
    Writer()->Insert();
    for (const auto& entry : *Writer()->rows.run->state()->hdfs_files_to_move()) {
      orvexHdfsWriteStats stats;
      if (!entry.second.empty() && orvexHdfsGetWriteStats(entry.first.c_str(), &stats) == 0) {
        calls = stats.calls;
        bytes = stats.bytes;
      }
    }
  }
  state.counters["writes"] = static_cast<double>(calls);
  state.counters["bytes_per_write"] = calls > 0 ? static_cast<double>(bytes) / calls : 0;
  orvexHdfsClearWriteStats();
}
BENCHMARK(BM_TextWriterBytesPerWrite)->Unit(benchmark::kMillisecond)->Iterations(1);

// ---- Routing ----

class NoopWriter : public HdfsTableWriter {
 public:
  using HdfsTableWriter::HdfsTableWriter;
  Status Init() override { return Status::OK; }
  Status InitNewFile() override { return Status::OK; }
  Status AppendRowBatch(RowBatch* batch, const std::vector<int32_t>& rows,
                        bool* new_file) override {
    *new_file = false;
    output_->num_rows += rows.empty() ? batch->num_rows() : static_cast<int64_t>(rows.size());
    return Status::OK;
  }
  Status Finalize() override { return Status::OK; }
  void Close() override {}
  int64_t default_block_size() const override { return 0; }
};

class NoopWriterSink : public HdfsTableSink {
 public:
  using HdfsTableSink::HdfsTableSink;

 protected:
  Status CreateWriter(RuntimeState* state, const HdfsPartitionDescriptor* partition,
                      OutputPartition* output, std::unique_ptr<HdfsTableWriter>* writer) override {
    writer->reset(new NoopWriter(this, state, output, partition, table_desc(), output_exprs()));
    return Status::OK;
  }
};

struct RoutingFixture {
  Rows rows;
  int partitions;
  std::vector<int32_t> keys;

  explicit RoutingFixture(int num_partitions) : partitions(num_partitions) {
    TableSpec spec = TableSpec::Make(1, 1);
    std::mt19937 rng(num_partitions);
    keys.resize(FLAGS_sink_rows);
    for (auto& k : keys) k = static_cast<int32_t>(rng() % num_partitions);
    rows.Build({ColumnType(TYPE_INT), ColumnType(TYPE_INT)}, spec, FLAGS_sink_rows,
               [this](int64_t r, size_t c, void* slot, MemPool*) {
                 StoreSlot(slot, c == 0 ? static_cast<int32_t>(r) : keys[r]);
                 return true;
               },
               {1});
  }

  // The sink stays open across steps: its partitions (and their files)
  // are made by a first pass, so a step measures routing alone.
  std::unique_ptr<NoopWriterSink> sink;

  void Open() {
    TDataSink tsink;
    tsink.type = TDataSinkType::TABLE_SINK;
    TTableSink table_sink;
    table_sink.target_table_id = 0;
    table_sink.type = TTableSinkType::HDFS;
    THdfsTableSink hdfs_sink;
    hdfs_sink.partition_key_exprs = {rows.run->Col(1)};
    table_sink.__set_hdfs_table_sink(hdfs_sink);
    tsink.__set_table_sink(table_sink);
    RuntimeState* state = rows.run->state();
    state->hdfs_files_to_move()->clear();
    state->per_partition_status()->clear();
    sink.reset(new NoopWriterSink(rows.run->runner()->root()->row_desc(), {rows.run->Col(0)},
                                  tsink));
    CHECK(sink->Prepare(state).ok());
    CHECK(sink->Open(state).ok());
    Route();
  }

  // Every batch through the sink's routing.
  void Route() {
    for (auto& batch : rows.batches) {
      CHECK(sink->Send(rows.run->state(), batch.get(), false).ok());
    }
  }

  void Close() {
    RuntimeState* state = rows.run->state();
    RowBatch empty(rows.run->runner()->root()->row_desc(), 1, &rows.tracker);
    CHECK(sink->Send(state, &empty, true).ok());
    sink->Close(state);
    sink.reset();
    for (const auto& entry : *state->hdfs_files_to_move()) {
      if (entry.second.empty()) hdfsDelete(SinkTestEnv::Fs(), entry.first.c_str(), 1);
    }
  }

  // The peer: the same key bytes looked up in a map of the partitions.
  int64_t MapLookups(std::unordered_map<std::string, int>* map) {
    std::string key;
    int64_t sum = 0;
    const ColumnType int_type(TYPE_INT);
    for (int32_t k : keys) {
      key.clear();
      RawValue::AppendGroupingKey(&k, int_type, &key);
      auto it = map->find(key);
      if (it == map->end()) it = map->emplace(key, static_cast<int>(map->size())).first;
      sum += it->second;
    }
    return sum;
  }
};

void BM_RoutingOverUnorderedMap(benchmark::State& state) {
  const int num_partitions = static_cast<int>(state.range(0));
  RoutingFixture f(num_partitions);
  bool hooked = InstallAllocationHook();
  std::unordered_map<std::string, int> map;
  int64_t sum = f.MapLookups(&map);
  f.Open();
  const int64_t before = AllocationCount().load();
  RunPaired(state, "routing_over_unordered_map", FLAGS_sink_rows, [&] { f.Route(); },
            [&] { sum += f.MapLookups(&map); });
  const int64_t allocs = AllocationCount().load() - before;
  f.Close();
  benchmark::DoNotOptimize(sum);
  // The peer allocates nothing once its keys are in: what is counted is the
  // sink's.
  const double batches = static_cast<double>(f.rows.batches.size()) * state.iterations();
  state.counters["allocs_per_batch"] = hooked ? static_cast<double>(allocs) / batches : -1;
}
BENCHMARK(BM_RoutingOverUnorderedMap)
    ->Arg(1)->Arg(16)->Arg(1024)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace orvex

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  gflags::ParseCommandLineFlags(&argc, &argv, true);
  orvex::CpuInfo::Init();
  orvex::SinkTestEnv::HdfsRoot();
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
