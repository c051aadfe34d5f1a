// Copyright (c) the Orvex developers.
//
// INSERT into Parquet: lineitem-like rows (BIGINT, INT, DECIMAL(12,2) and
// STRING columns, the types both writers carry; dates as text) prebuilt in
// memory as row batches, through the table sink and the Parquet writer to
// the local disk, with NONE, SNAPPY and GZIP pages. Peers in the same run:
// DuckDB's COPY ... TO ... (FORMAT parquet) of the same rows with the same
// codec on one thread (both build dictionaries, levels and pages and
// compress them), and the compressor alone over the page bodies our writer
// produced (the share of the writer's time spent compressing). Counters:
// rows/s and MB/s of the writer (MB of the rows' plain size), file bytes.

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <gflags/gflags.h>

#include "benchmarks/duckdb-peer.h"
#include "benchmarks/paired-run.h"
#include "benchmarks/tuple-source.h"
#include "exec/hdfs-table-sink-test-util.h"
#include "exec/testutil/parquet-page-reader.h"
#include "runtime/decimal-value.h"
#include "runtime/descriptors.h"
#include "runtime/mem-pool.h"
#include "runtime/mem-tracker.h"
#include "runtime/string-value.h"
#include "runtime/tuple-row.h"
#include "runtime/tuple.h"
#include "util/codec.h"
#include "util/cpu-info.h"
#include "util/scoped-temp-dir.h"

// Times a columnar table writer against a second database engine and against its own compressor,
// on rows made by formula from their row number. A fixture, built once on first use, puts those
// rows in memory batches and in a CSV file with the same content. Each timed insert sends the
// batches through a fresh sink, while the peer loads the CSV once and then copies its table out
// with the matching codec. Another benchmark cuts the pages out of one uncompressed file and
// compresses them alone. The fixture and the peer are globals shared by the benchmarks, and main
// deletes them after the last run.
DEFINE_int64(parquet_rows, 7500000,
             "Rows of the Parquet write benchmarks (7.5M: about 1 GB of plain values)");
DEFINE_string(node_modules, "", "node_modules directory holding @duckdb/node-api "
              "(default: $ORVEX_NODE_MODULES, else benchmarks/node/node_modules)");

namespace orvex {
namespace {

// Both the capacity of a batch and the step at which Fixture starts a new one. The default
// 7,500,000 rows make 7,325 batches, the last with 224 rows.
const int BATCH_ROWS = 1024;
// Column position is the shared key: LineitemTypes, kNames, the cases in Lineitem, the c < 4 and c
// < 8 splits in Fixture and the column list in Duck must agree on it.
const int NUM_COLS = 16;

const std::vector<ColumnType>& LineitemTypes() {
  static const std::vector<ColumnType> types = [] {
    const ColumnType dec = ColumnType::CreateDecimalType(12, 2);
    return std::vector<ColumnType>{
        ColumnType(TYPE_BIGINT), ColumnType(TYPE_BIGINT), ColumnType(TYPE_INT),
        ColumnType(TYPE_INT),    dec,                     dec,
        dec,                     dec,                     ColumnType(TYPE_STRING),
        ColumnType(TYPE_STRING), ColumnType(TYPE_STRING), ColumnType(TYPE_STRING),
        ColumnType(TYPE_STRING), ColumnType(TYPE_STRING), ColumnType(TYPE_STRING),
        ColumnType(TYPE_STRING)};
  }();
  return types;
}

const char* const kNames[NUM_COLS] = {
    "l_orderkey", "l_partkey", "l_suppkey", "l_linenumber", "l_quantity", "l_extendedprice",
    "l_discount", "l_tax", "l_returnflag", "l_linestatus", "l_shipdate", "l_commitdate",
    "l_receiptdate", "l_shipinstruct", "l_shipmode", "l_comment"};

// Row r's values: integers and decimal unscaled values, or the text of a
// string column.
struct Lineitem {
  // The column number stays below 16, so r * 16 + c is a different key for each row and column:
  // row 2, column 3 gives 35.
  static uint64_t H(int64_t r, int c) { return static_cast<uint64_t>(SpreadKey(r * 16 + c)); }
  // Columns 4 to 7 are unscaled values at scale 2: case 4 yields 100 to 5000, meaning 1.00 to
  // 50.00, and case 6 yields 0 to 10, meaning 0.00 to 0.10.
  static int64_t Int(int64_t r, int c) {
    switch (c) {
      // Four rows in a row share an order key and case 3 numbers them 1 to 4: row 5 has key 2 and
      // line number 2.
      case 0: return r / 4 + 1;
      case 1: return static_cast<int64_t>(H(r, 1) % 200000) + 1;
      case 2: return static_cast<int64_t>(H(r, 2) % 10000) + 1;
      case 3: return r % 4 + 1;
      case 4: return static_cast<int64_t>(H(r, 4) % 50 + 1) * 100;
      case 5: return static_cast<int64_t>(H(r, 5) % 10000000) + 90000;
      case 6: return static_cast<int64_t>(H(r, 6) % 11);
      default: return static_cast<int64_t>(H(r, 7) % 9);
    }
  }
  // 'out' needs room for 11 bytes, ten characters and the terminator. Day 400 gives year 1992 + 1,
  // month 14 % 12 + 1 = 3 and day 400 % 28 + 1 = 9, so "1993-03-09".
  static void Date(int64_t day, char* out) {
    // 1992-01-01 plus 'day' days, months of 28 days: the text is what counts.
    const int64_t year = 1992 + day / 336;
    const int64_t month = day / 28 % 12 + 1;
    const int64_t dom = day % 28 + 1;
    snprintf(out, 11, "%04d-%02d-%02d", static_cast<int>(year), static_cast<int>(month),
             static_cast<int>(dom));
  }
  static std::string Text(int64_t r, int c) {
    static const char* instruct[] = {"DELIVER IN PERSON", "COLLECT COD", "NONE",
                                     "TAKE BACK RETURN"};
    static const char* mode[] = {"REG AIR", "AIR", "RAIL", "SHIP", "TRUCK", "MAIL", "FOB"};
    static const char* words[] = {"furiously", "quickly", "carefully", "blithely", "slyly",
                                  "ironic", "final", "pending", "regular", "express",
                                  "deposits", "accounts", "packages", "requests", "theodolites",
                                  "pinto", "beans", "foxes", "ideas", "sleep"};
    char buffer[16];
    switch (c) {
      case 8: return std::string(1, "ANR"[H(r, 8) % 3]);
      case 9: return std::string(1, "OF"[H(r, 9) % 2]);
      case 10:
      case 11:
      case 12:
        // The hash uses column 10 for all three dates, so they share a base day and lie 0, 30 and
        // 60 days after it. Hashing with c instead would make them unrelated.
        Date(static_cast<int64_t>(H(r, 10) % 2400) + (c - 10) * 30, buffer);
        return std::string(buffer, 10);
      case 13: return instruct[H(r, 13) % 4];
      case 14: return mode[H(r, 14) % 7];
      default: {
        // One hash picks both the word count, 2 to 6, and the words. Word i shifts it by 8 + 5 *
        // i, at most 33 bits. For h = 1000, n is 2, the shifts leave 3 and 0, and the text is
        // "blithely furiously".
        uint64_t h = H(r, 15);
        std::string s;
        const int n = 2 + static_cast<int>(h % 5);
        for (int i = 0; i < n; ++i) {
          if (i > 0) s += ' ';
          s += words[(h >> (8 + 5 * i)) % 20];
        }
        return s;
      }
    }
  }
};

struct Fixture {
  std::unique_ptr<SinkRun> run;
  TestTable empty{"src", {}};
  TableSpec spec;
  // Declared before the pool and the batches, which get its address: members are destroyed in
  // reverse order, so the tracker outlives them.
  MemTracker tracker;
  std::unique_ptr<MemPool> pool;
  std::vector<std::unique_ptr<RowBatch>> batches;
  ScopedTempDir dir;
  std::string csv_file;
  // The plain bytes of the rows (values, 4 + length per string).
  int64_t plain_bytes = 0;

  Fixture() {
    std::vector<TestColumn> columns;
    for (int i = 0; i < NUM_COLS; ++i) columns.push_back({kNames[i], LineitemTypes()[i]});
    empty = TestTable("src", columns);
    spec = TableSpec::Make(NUM_COLS, 0);
    spec.col_names.clear();
    for (int i = 0; i < NUM_COLS; ++i) spec.col_names.push_back(kNames[i]);
    spec.partitions[0].file_format = THdfsFileFormat::PARQUET;
    // This one run supplies the runtime state, the descriptors and the column expressions for
    // every later Insert, so it lives as long as the fixture.
    run.reset(new SinkRun(spec, &empty));
    CHECK(run->Prepare().ok());
    pool.reset(new MemPool(&tracker));
    const TupleDescriptor* desc = run->state()->desc_tbl().GetTupleDescriptor(run->tuple_id());
    const RowDescriptor& row_desc = run->runner()->root()->row_desc();
    csv_file = dir.path() + "/rows.csv";
    // The stream closes when the constructor returns, so the CSV is complete before Duck can get
    // its path through Rows().
    std::ofstream out(csv_file, std::ios::binary);
    for (int64_t r = 0; r < FLAGS_parquet_rows; ++r) {
      // Row 0 also meets this condition, so batches.back() is valid from the first row on.
      if (r % BATCH_ROWS == 0) batches.emplace_back(new RowBatch(row_desc, BATCH_ROWS, &tracker));
      RowBatch* batch = batches.back().get();
      // Tuples and string bytes come from the fixture's pool and the batches only point at them,
      // so the pool must not be freed while a batch is in use.
      Tuple* t = Tuple::Create(desc->byte_size(), pool.get());
      for (int c = 0; c < NUM_COLS; ++c) {
        void* slot = t->GetSlot(desc->slots()[c]->tuple_offset());
        if (c > 0) out << ',';
        if (c < 4) {
          const int64_t v = Lineitem::Int(r, c);
          // The slot width follows the column type: storing eight bytes in an INT slot would run
          // over whatever lies behind it.
          if (c < 2) {
            StoreSlot(slot, v);
            plain_bytes += 8;
          } else {
            StoreSlot(slot, static_cast<int32_t>(v));
            plain_bytes += 4;
          }
          out << v;
        } else if (c < 8) {
          const int64_t v = Lineitem::Int(r, c);
          StoreSlot(slot, v);
          plain_bytes += 5;
          // DuckDB parses this field as DECIMAL(12,2), so the CSV needs the scaled text: unscaled
          // 1700 has to be written as 17.00.
          out << DecimalValue<int64_t>(v).ToString(LineitemTypes()[c]);
        } else {
          const std::string s = Lineitem::Text(r, c);
          char* bytes = reinterpret_cast<char*>(pool->Allocate(static_cast<int>(s.size())));
          memcpy(bytes, s.data(), s.size());
          StoreSlot(slot, StringValue(bytes, static_cast<int>(s.size())));
          plain_bytes += 4 + static_cast<int64_t>(s.size());
          // Written without quoting, which works because no text from Lineitem::Text holds a
          // comma, a quote or a line break.
          out << s;
        }
      }
      out << '\n';
      batch->GetRow(batch->AddRow())->SetTuple(0, t);
      batch->CommitLastRow();
    }
  }

  ~Fixture() {
    // The batches go first, since their rows point into the pool's memory.
    batches.clear();
    if (pool != nullptr) pool->FreeAll();
  }

  // One INSERT of every row through a new sink with 'codec'; the file's
  // local path through 'file' when given (else the file is deleted).
  int64_t Insert(THdfsCompression::type codec, std::string* file = nullptr) {
    std::vector<TExpr> exprs;
    for (int i = 0; i < NUM_COLS; ++i) exprs.push_back(run->Col(i));
    TDataSink tsink;
    tsink.type = TDataSinkType::TABLE_SINK;
    TTableSink table_sink;
    table_sink.target_table_id = 0;
    table_sink.type = TTableSinkType::HDFS;
    table_sink.__set_hdfs_table_sink(THdfsTableSink());
    tsink.__set_table_sink(table_sink);
    RuntimeState* state = run->state();
    // The benchmark owns the state and runs one INSERT at a time: each
    // INSERT gets its codec as a query would.
    const_cast<TQueryOptions&>(state->query_options()).__set_parquet_compression_codec(codec);
    // The state is reused between INSERTs. Without these two clears, the loops below would meet
    // the files of the previous one again.
    state->hdfs_files_to_move()->clear();
    state->per_partition_status()->clear();
    HdfsTableSink sink(run->runner()->root()->row_desc(), exprs, tsink);
    CHECK(sink.Prepare(state).ok());
    CHECK(sink.Open(state).ok());
    for (auto& batch : batches) CHECK(sink.Send(state, batch.get(), false).ok());
    // The real batches are all sent with eos false, and this empty one ends the stream, so the
    // loop needs no special case for the last batch.
    RowBatch eos(run->runner()->root()->row_desc(), 1, &tracker);
    CHECK(sink.Send(state, &eos, true).ok());
    sink.Close(state);
    // The table has no partition keys, so its single partition is filed under the empty name.
    const int64_t bytes = state->per_partition_status()->at("").stats.bytes_written;
    for (const auto& entry : *state->hdfs_files_to_move()) {
      if (entry.second.empty()) continue;
      // Only the first file is kept, and only if the caller's string starts out empty. Once it
      // holds a path, further files are deleted.
      if (file != nullptr && file->empty()) {
        *file = dir.path() + "/ours.parquet";
        std::rename(SinkTestEnv::Local(entry.first).c_str(), file->c_str());
      } else {
        hdfsDelete(SinkTestEnv::Fs(), entry.first.c_str(), 0);
      }
    }
    // Entries without a destination are deleted recursively, so this must follow the first loop,
    // which still has to rename or delete the files.
    for (const auto& entry : *state->hdfs_files_to_move()) {
      if (entry.second.empty()) hdfsDelete(SinkTestEnv::Fs(), entry.first.c_str(), 1);
    }
    return bytes;
  }
};

// Made on first use; main deletes it, so that its files go.
Fixture* g_rows = nullptr;
// The constructor reads FLAGS_parquet_rows, so the first call must come after main has parsed the
// flags.
Fixture* Rows() {
  if (g_rows == nullptr) g_rows = new Fixture();
  return g_rows;
}

// Codec names as COPY's COMPRESSION option spells them. Any codec without a case here is written
// uncompressed, so a new one needs its own case to keep the two sides comparable.
const char* DuckCodec(THdfsCompression::type codec) {
  switch (codec) {
    case THdfsCompression::SNAPPY: return "snappy";
    case THdfsCompression::GZIP: return "gzip";
    default: return "uncompressed";
  }
}

DuckDbPeer* g_duck = nullptr;
// Returns the running peer with an empty error, or null with the reason. The reason is static, so
// after a failed start later benchmarks skip at once instead of trying again.
DuckDbPeer* Duck(std::string* error) {
  DuckDbPeer*& peer = g_duck;
  static std::string start_error;
  if (peer == nullptr && start_error.empty()) {
    const std::string modules = DuckDbPeer::FindModules(FLAGS_node_modules);
    if (modules.empty()) {
      start_error = "no @duckdb/node-api: set --node_modules or ORVEX_NODE_MODULES";
    } else {
      peer = new DuckDbPeer();
      start_error = peer->Start(modules, 1);
      if (start_error.empty()) {
        start_error = peer->Run(
            "CREATE TABLE lineitem AS SELECT * FROM read_csv('" + Rows()->csv_file +
            "', delim = ',', header = false, columns = {"
            "'l_orderkey': 'BIGINT', 'l_partkey': 'BIGINT', 'l_suppkey': 'INTEGER', "
            "'l_linenumber': 'INTEGER', 'l_quantity': 'DECIMAL(12,2)', "
            "'l_extendedprice': 'DECIMAL(12,2)', 'l_discount': 'DECIMAL(12,2)', "
            "'l_tax': 'DECIMAL(12,2)', 'l_returnflag': 'VARCHAR', 'l_linestatus': 'VARCHAR', "
            "'l_shipdate': 'VARCHAR', 'l_commitdate': 'VARCHAR', 'l_receiptdate': 'VARCHAR', "
            "'l_shipinstruct': 'VARCHAR', 'l_shipmode': 'VARCHAR', 'l_comment': 'VARCHAR'})");
      }
      if (!start_error.empty()) {
        // Resetting the pointer also resets g_duck, which it refers to, so main does not delete
        // the peer a second time.
        delete peer;
        peer = nullptr;
      }
    }
  }
  *error = start_error;
  return peer;
}

// Takes the mean time of one INSERT: 7,500,000 rows in 2.5 s report 3,000,000 rows/s. MB_per_s
// counts millions of plain bytes, not bytes of the file.
void Report(benchmark::State& state, double seconds_per_step, int64_t bytes) {
  state.counters["rows_per_s"] = static_cast<double>(FLAGS_parquet_rows) / seconds_per_step;
  state.counters["MB_per_s"] =
      static_cast<double>(Rows()->plain_bytes) / 1e6 / seconds_per_step;
  state.counters["file_bytes"] = static_cast<double>(bytes);
}

void BM_ParquetWriterOverDuckDB(benchmark::State& state, THdfsCompression::type codec) {
  std::string error;
  // Starting the peer also builds the rows and loads its table, so none of that falls into the
  // timed steps.
  DuckDbPeer* duck = Duck(&error);
  if (duck == nullptr) return state.SkipWithError(error.c_str());
  const std::string out = Rows()->dir.path() + "/duckdb.parquet";
  const std::string copy = "COPY lineitem TO '" + out + "' (FORMAT parquet, COMPRESSION " +
                           DuckCodec(codec) + ")";
  double seconds = 0;
  // Counts the writer's calls where they happen, so the mean stays right however often RunPaired
  // runs a side.
  int64_t steps = 0;
  int64_t bytes = 0;
  bool failed = false;
  RunPaired(state, "parquet_writer_over_duckdb", FLAGS_parquet_rows,
            [&] {
              auto start = std::chrono::steady_clock::now();
              bytes = Rows()->Insert(codec);
              seconds +=
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
              ++steps;
            },
            [&] { failed |= !duck->Run(copy).empty(); });
  if (failed) state.SkipWithError("DuckDB's COPY failed");
  Report(state, seconds / steps, bytes);
  // Opened at its end, so tellg gives the file's size.
  std::ifstream f(out, std::ios::binary | std::ios::ate);
  state.counters["duckdb_file_bytes"] = static_cast<double>(f.tellg());
  std::remove(out.c_str());
}
BENCHMARK_CAPTURE(BM_ParquetWriterOverDuckDB, none, THdfsCompression::NONE)
    ->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_ParquetWriterOverDuckDB, snappy, THdfsCompression::SNAPPY)
    ->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_ParquetWriterOverDuckDB, gzip, THdfsCompression::GZIP)
    ->Unit(benchmark::kMillisecond)->Iterations(3);

// The writer alone, for profiles and for comparing two builds of it: the
// time is the writing thread's CPU time, which a loaded machine disturbs
// less than the wall-clock time of the paired rows.
void BM_ParquetWriterAlone(benchmark::State& state, THdfsCompression::type codec) {
  int64_t bytes = 0;
  // Builds the rows before the loop, which would otherwise charge that work to the first
  // iteration.
  Rows();
  for (auto _ : state) bytes = Rows()->Insert(codec);
  // The rate is rows times iterations over time, and kInvert turns it into time per row: 3 s of
  // CPU time per INSERT shows as 400 ns.
  state.counters["per_row"] = benchmark::Counter(
      static_cast<double>(FLAGS_parquet_rows),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["file_bytes"] = static_cast<double>(bytes);
}
BENCHMARK_CAPTURE(BM_ParquetWriterAlone, none, THdfsCompression::NONE)
    ->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_ParquetWriterAlone, snappy, THdfsCompression::SNAPPY)
    ->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_ParquetWriterAlone, gzip, THdfsCompression::GZIP)
    ->Unit(benchmark::kMillisecond)->Iterations(3);

// The uncompressed page bodies our writer makes, from one uncompressed
// file.
const std::vector<std::string>& PageBodies() {
  // The initializer runs once, so the snappy and gzip runs compress the same pages and the file is
  // written a single time.
  static std::vector<std::string>* bodies = [] {
    auto* out = new std::vector<std::string>();
    std::string file;
    Rows()->Insert(THdfsCompression::NONE, &file);
    std::ifstream in(file, std::ios::binary);
    // The extra parentheses around the first argument keep this from being parsed as a function
    // declaration.
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(file.c_str());
    PageReader reader(bytes);
    parquet::FileMetaData footer;
    CHECK(reader.ReadFooter(&footer).ok());
    for (const parquet::ColumnChunk& chunk : footer.row_groups[0].columns) {
      const parquet::ColumnMetaData& meta = chunk.meta_data;
      // A dictionary page comes before the data pages of its chunk, so the walk starts there when
      // the chunk has one.
      int64_t pos = meta.__isset.dictionary_page_offset ? meta.dictionary_page_offset
                                                        : meta.data_page_offset;
      // The walk relies on file_offset lying just past the chunk's last page.
      while (pos < chunk.file_offset) {
        parquet::PageHeader header;
        // Goes in as the bytes left and comes back as the header's length. A 20-byte header at 4
        // with a 1000-byte body puts the body at 24 and the next header at 1024.
        uint32_t len = static_cast<uint32_t>(bytes.size() - pos);
        CHECK(DeserializeThriftMsg(reinterpret_cast<const uint8_t*>(bytes.data()) + pos, &len,
                                   true, &header).ok());
        pos += len;
        out->push_back(bytes.substr(pos, header.compressed_page_size));
        pos += header.compressed_page_size;
      }
    }
    return out;
  }();
  return *bodies;
}

// The compressor alone over the same page bodies, beside the writer with
// that codec: the share of the writer's time that is compression.
void BM_CompressionShareOfTheWriter(benchmark::State& state, THdfsCompression::type codec) {
  const std::vector<std::string>& bodies = PageBodies();
  std::unique_ptr<Codec> compressor;
  CHECK(Codec::CreateCompressor(nullptr, false, codec, &compressor).ok());
  std::vector<uint8_t> buffer;
  int64_t compressed = 0;
  // The second side is a whole INSERT, its compression included, so a ratio of 0.4 means that 40%
  // of the writer's time is compression.
  RunPaired(state, "compression_over_writer", FLAGS_parquet_rows,
            [&] {
              // Reset on each pass, so the counter reports one pass over the pages and not their
              // sum.
              compressed = 0;
              for (const std::string& body : bodies) {
                const int max = compressor->MaxOutputLen(static_cast<int>(body.size()));
                // The buffer only grows, so after the first pass over the pages no more allocation
                // falls into the timing.
                if (static_cast<int>(buffer.size()) < max) buffer.resize(max);
                uint8_t* out = buffer.data();
                // Passed in as the room in the buffer, and read afterwards as the compressed size.
                int len = max;
                CHECK(compressor->ProcessBlock(true, static_cast<int>(body.size()),
                                               reinterpret_cast<const uint8_t*>(body.data()),
                                               &len, &out).ok());
                compressed += len;
              }
            },
            [&] { Rows()->Insert(codec); });
  state.counters["pages"] = static_cast<double>(bodies.size());
  state.counters["compressed_bytes"] = static_cast<double>(compressed);
}
BENCHMARK_CAPTURE(BM_CompressionShareOfTheWriter, snappy, THdfsCompression::SNAPPY)
    ->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_CompressionShareOfTheWriter, gzip, THdfsCompression::GZIP)
    ->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace orvex

int main(int argc, char** argv) {
  // Runs before gflags, because it takes the --benchmark_ flags out of argv and gflags would
  // reject them as unknown.
  benchmark::Initialize(&argc, argv);
  gflags::ParseCommandLineFlags(&argc, &argv, true);
  orvex::CpuInfo::Init();
  orvex::SinkTestEnv::HdfsRoot();
  benchmark::RunSpecifiedBenchmarks();
  // The peer goes before the fixture, whose directory holds the files it works with. Either
  // pointer may still be null when a filter skipped its benchmarks, and deleting null does
  // nothing.
  delete orvex::g_duck;
  delete orvex::g_rows;
  return 0;
}
