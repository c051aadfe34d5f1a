// Copyright (c) the Orvex developers.
//
// Sorting and top-n against their peers, in one run (paired-run.h), on one
// generated file of rows: a random BIGINT key and a 16-40 character string,
// tab-separated.
//
// BM_SortOverPostgres/<budget MiB> and BM_SortOverCoreutils/<budget MiB>
// (0: unlimited, in memory): the Sorter over the rows already in row
// batches (copy into the sort tuples, sort, spill and merge as the budget
// needs, read every row back) against PostgreSQL 15 (a sandbox server of
// its own; EXPLAIN ANALYZE of ORDER BY over the loaded table, so no row
// travels to the client; no parallel workers, no JIT, work_mem the same
// budget) and against `LC_ALL=C sort -n` of the file with the same -S.
// The PostgreSQL side is timed from the client: psql's start and the SETs
// are in it (`postgres_exec_ns` is the server's own execution time per row).
// Counters: the ratio, `scratch_over_data` (bytes the block manager wrote to
// scratch over the sort's data size, i.e. how many times the data went to
// disk), `scratch_over_data_x_passes` (the same over the data size times the
// passes that write it: the initial spill and each intermediate merge), the
// sorter's initial runs and merges, and `data_mib`.
//
// BM_SortOverDuckDB: the in-memory sort against DuckDB (one thread) sorting
// the same rows (a window numbering them in key order, summed to one row).
// BM_SortOverPostgres/0 also checks, once, that PostgreSQL's sorted rows are
// ours ("same_rows_as_postgres").
//
// BM_SortKeysInPlace/<budget MiB>: the same sort with its key read in place
// by the comparator over the key read through its expression.
//
// BM_TopNOverDuckDB/full_scan:F: ORDER BY key LIMIT 10 through the top-n
// node over a source handing out rows prebuilt as tuples before timing,
// against DuckDB (@duckdb/node-api, one thread, the table loaded from the
// same file in memory) answering the same query; both sides' rows are
// checked against the file's own first 10 every step. F = 0: DuckDB prunes
// row groups by its running bound; F = 1: it orders by an expression of the
// key and reads every row, as ours does. `source_share` is the part of the
// top-n time that the source alone takes to hand the rows out.
//
// Sizes: --sort_rows (5M) and --topn_rows (10M). DuckDB is looked up in
// --node_modules (default $ORVEX_NODE_MODULES); without it the top-n
// benchmark is skipped with a message.

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <gflags/gflags.h>

#include "benchmarks/duckdb-peer.h"
#include "benchmarks/paired-run.h"
#include "benchmarks/tuple-source.h"
#include "exec/testutil/plan-builder.h"
#include "exec/testutil/plan-runner.h"
#include "exec/testutil/test-source-node.h"
#include "exprs/expr.h"
#include "runtime/buffered-block-mgr.h"
#include "runtime/descriptors.h"
#include "runtime/mem-tracker.h"
#include "runtime/row-batch.h"
#include "runtime/runtime-state.h"
#include "runtime/sorter.h"
#include "runtime/tmp-file-mgr.h"
#include "runtime/tuple-row-compare.h"
#include "runtime/tuple-row.h"
#include "runtime/string-value.h"
#include "runtime/tuple.h"
#include "util/cpu-info.h"
#include "util/disk-info.h"
#include "util/mem-info.h"
#include "util/object-pool.h"
#include "util/postgres-sandbox.h"
#include "util/runtime-profile.h"
#include "util/scoped-temp-dir.h"

DEFINE_int64(sort_rows, 5000000, "Rows of the sort benchmarks");
DEFINE_int64(topn_rows, 10000000, "Rows of the top-n benchmark");
DEFINE_string(node_modules, "", "node_modules directory holding @duckdb/node-api "
              "(default: $ORVEX_NODE_MODULES, else the one scripts/setup installs)");
DECLARE_string(scratch_dirs);

using namespace orvex;

namespace {

constexpr int kBatchSize = 1024;
constexpr int64_t kMiB = 1024 * 1024;
constexpr int kTopNLimit = 10;

std::unique_ptr<ScopedTempDir> g_dir;

std::string Dir() { return g_dir->path(); }

// Writes 'rows' rows of "<key>\t<string>\n" to 'path'; the same seed gives
// the same file.
void WriteRows(const std::string& path, int64_t rows, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::ofstream out(path);
  std::string s;
  for (int64_t i = 0; i < rows; ++i) {
    int len = 16 + static_cast<int>(rng() % 25);
    s.assign(len, ' ');
    for (int j = 0; j < len; ++j) s[j] = static_cast<char>('a' + rng() % 26);
    out << static_cast<int64_t>(rng()) << '\t' << s << '\n';
  }
}

const std::string& SortFile() {
  static const std::string path = [] {
    std::string p = Dir() + "/sort-rows.tsv";
    WriteRows(p, FLAGS_sort_rows, 39);
    return p;
  }();
  return path;
}

const std::string& TopNFile() {
  static const std::string path = [] {
    std::string p = Dir() + "/topn-rows.tsv";
    WriteRows(p, FLAGS_topn_rows, 40);
    return p;
  }();
  return path;
}

int RunCommand(const std::vector<std::string>& argv) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    setenv("LC_ALL", "C", 1);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// FNV-1a over "<key>\t<string>\n" lines in key order; rows of equal keys
// (their order is left open by both sorts) go in by their strings' bytes.
class OutputDigest {
 public:
  void Add(int64_t key, std::string value) {
    if (!group_.empty() && key != key_) Flush();
    key_ = key;
    group_.push_back(std::move(value));
  }
  uint64_t Finish() {
    Flush();
    return hash_;
  }

 private:
  void Flush() {
    std::sort(group_.begin(), group_.end());
    for (const std::string& value : group_) {
      for (char c : std::to_string(key_) + "\t" + value + "\n") {
        hash_ = (hash_ ^ static_cast<uint8_t>(c)) * 1099511628211ULL;
      }
    }
    group_.clear();
  }
  uint64_t hash_ = 14695981039346656037ULL;
  int64_t key_ = 0;
  std::vector<std::string> group_;
};

// The block size for a budget: the sort node's choice (8 MiB blocks, the
// I/O manager's default largest buffer, when there is no budget).
int64_t BlockSizeFor(int64_t budget) { return Sorter::BlockSizeForBudget(budget, 8 * kMiB); }

// The rows of the sort file in row batches of (BIGINT, STRING) tuples and a
// Sorter over them with a block manager of the given budget.
class SortFixture {
 public:
  SortFixture() : fragment_(kBatchSize) {
    std::vector<ColumnType> types = {ColumnType(TYPE_BIGINT), ColumnType(TYPE_STRING)};
    in_tuple_ = builder_.AddTuple(types);
    sort_tuple_ = builder_.AddTuple(types);
    status_ = fragment_.Init(builder_.descriptor_table());
    if (!status_.ok()) return;
    in_desc_ = RowDescriptor(fragment_.descs(), {in_tuple_}, {false});
    sort_desc_ = RowDescriptor(fragment_.descs(), {sort_tuple_}, {false});
    std::vector<TExpr> slots = {builder_.SlotRef(in_tuple_, 0), builder_.SlotRef(in_tuple_, 1)};
    std::vector<TExpr> key = {builder_.SlotRef(sort_tuple_, 0)};
    RuntimeState* state = fragment_.state();
    for (Status s : {Expr::CreateExprTrees(&pool_, slots, &slot_exprs_),
                     Expr::CreateExprTrees(&pool_, key, &lhs_),
                     Expr::CreateExprTrees(&pool_, key, &rhs_),
                     Expr::Prepare(slot_exprs_, state, in_desc_, true),
                     Expr::Prepare(lhs_, state, sort_desc_, true),
                     Expr::Prepare(rhs_, state, sort_desc_, true), Expr::Open(slot_exprs_, state),
                     Expr::Open(lhs_, state), Expr::Open(rhs_, state)}) {
      if (!s.ok() && status_.ok()) status_ = s;
    }
    tracker_.reset(new MemTracker(-1, "Sort benchmark", state->instance_mem_tracker()));
    if (status_.ok()) status_ = Load();
  }

  ~SortFixture() {
    batches_.clear();
    Expr::Close(slot_exprs_, fragment_.state());
    Expr::Close(lhs_, fragment_.state());
    Expr::Close(rhs_, fragment_.state());
  }

  const Status& status() const { return status_; }
  int64_t rows() const { return rows_; }

  struct Result;
  // Sort() within 'budget' in the sort node's block size for it; sets
  // '*failed' when the sort failed or lost rows.
  Result SortAllRows(int64_t budget, bool read_ahead, TupleRowComparator::KeyReading reading,
                     bool* failed);

  struct Result {
    Status status;
    int64_t rows_out = 0;
    // Over the rows as "<key>\t<string>\n" lines in key order, equal keys
    // ordered by their strings' bytes (OutputDigest); 0 when not asked for.
    uint64_t digest = 0;
    int64_t scratch_bytes = 0;
    int64_t data_bytes = 0;
    int64_t initial_runs = 0;
    int64_t merges = 0;
    // Blocks read back from scratch, and those of them read ahead.
    int64_t blocks_read_back = 0;
    int64_t prefetched_pins = 0;
    int64_t read_aheads_stopped = 0;
  };

  // One full sort within 'budget' bytes (0: no limit) in blocks of
  // 'block_size' bytes, its key read as 'reading' says.
  Result Sort(int64_t budget, int64_t block_size, bool digest = false, bool read_ahead = true,
              TupleRowComparator::KeyReading reading =
                  TupleRowComparator::KeyReading::SLOTS_IN_PLACE) {
    Result r;
    ObjectPool profile_pool;
    RuntimeProfile profile(&profile_pool, "sort");
    int64_t limit = budget == 0 ? -1 : budget;
    int initial = budget == 0 ? 8 : static_cast<int>(budget / block_size);
    std::unique_ptr<BufferedBlockMgr> mgr(BufferedBlockMgr::Create(
        fragment_.state(), tracker_.get(), &profile, limit, block_size, initial));
    {
      TupleRowComparator less(lhs_, rhs_, {true}, {false}, reading);
      Sorter sorter(less, slot_exprs_, mgr.get(), &sort_desc_, tracker_.get(), &profile,
                    fragment_.state());
      sorter.set_read_ahead(read_ahead);
      r.status = [&]() -> Status {
        for (const auto& batch : batches_) RETURN_IF_ERROR(sorter.AddBatch(batch.get()));
        RETURN_IF_ERROR(sorter.InputDone());
        RowBatch out(sort_desc_, kBatchSize, tracker_.get());
        bool eos = false;
        int64_t prev = INT64_MIN;
        OutputDigest output;
        while (!eos) {
          out.Reset();
          RETURN_IF_ERROR(sorter.GetNext(&out, &eos));
          r.rows_out += out.num_rows();
          for (int i = 0; i < out.num_rows(); ++i) {
            Tuple* tuple = out.GetRow(i)->GetTuple(0);
            int64_t key = *reinterpret_cast<int64_t*>(tuple->GetSlot(sort_slot_offset_));
            if (key < prev) return Status("rows out of order");
            prev = key;
            if (digest) {
              const StringValue* value =
                  reinterpret_cast<const StringValue*>(tuple->GetSlot(str_slot_offset_));
              output.Add(key, std::string(value->ptr, value->len));
            }
          }
        }
        if (digest) r.digest = output.Finish();
        return Status::OK;
      }();
    }
    r.scratch_bytes = profile.GetCounter("BlockWritesIssued")->value() * block_size;
    r.data_bytes = profile.GetCounter("SortDataSize")->value();
    r.initial_runs = profile.GetCounter("InitialRunsCreated")->value();
    r.merges = profile.GetCounter("TotalMergesPerformed")->value();
    r.prefetched_pins = profile.GetCounter("PrefetchedPins")->value();
    r.read_aheads_stopped =
        profile.GetCounter("BlockPrefetchesIssued")->value() - r.prefetched_pins;
    // Reads started, less the read-aheads stopped before their pin.
    r.blocks_read_back = profile.GetCounter("BlockReadsIssued")->value() - r.read_aheads_stopped;
    mgr->Close();
    return r;
  }

 private:
  Status Load() {
    std::ifstream in(SortFile());
    const TupleDescriptor* desc = in_desc_.tuple_descriptors()[0];
    const SlotDescriptor* key_slot = desc->slots()[0];
    const SlotDescriptor* str_slot = desc->slots()[1];
    sort_slot_offset_ = sort_desc_.tuple_descriptors()[0]->slots()[0]->tuple_offset();
    str_slot_offset_ = sort_desc_.tuple_descriptors()[0]->slots()[1]->tuple_offset();
    std::string line;
    RowBatch* batch = nullptr;
    while (std::getline(in, line)) {
      size_t tab = line.find('\t');
      if (tab == std::string::npos) return Status("malformed row in " + SortFile());
      if (batch == nullptr) {
        batches_.emplace_back(new RowBatch(in_desc_, kBatchSize, tracker_.get()));
        batch = batches_.back().get();
      }
      Tuple* tuple = Tuple::Create(desc->byte_size(), batch->tuple_data_pool());
      RETURN_IF_ERROR(TestTable::WriteSlot(line.substr(0, tab), key_slot->type(),
                                           tuple->GetSlot(key_slot->tuple_offset()),
                                           batch->tuple_data_pool()));
      RETURN_IF_ERROR(TestTable::WriteSlot(line.substr(tab + 1), str_slot->type(),
                                           tuple->GetSlot(str_slot->tuple_offset()),
                                           batch->tuple_data_pool()));
      int idx = batch->AddRow();
      batch->GetRow(idx)->SetTuple(0, tuple);
      batch->CommitLastRow();
      ++rows_;
      if (batch->AtCapacity()) batch = nullptr;
    }
    return Status::OK;
  }

  PlanBuilder builder_;
  TestFragment fragment_;
  int in_tuple_ = 0;
  int sort_tuple_ = 0;
  int sort_slot_offset_ = 0;
  int str_slot_offset_ = 0;
  RowDescriptor in_desc_;
  RowDescriptor sort_desc_;
  ObjectPool pool_;
  std::vector<Expr*> slot_exprs_, lhs_, rhs_;
  std::unique_ptr<MemTracker> tracker_;
  std::vector<std::unique_ptr<RowBatch>> batches_;
  int64_t rows_ = 0;
  Status status_;
};

SortFixture::Result SortFixture::SortAllRows(int64_t budget, bool read_ahead,
                                             TupleRowComparator::KeyReading reading,
                                             bool* failed) {
  Result r = Sort(budget, BlockSizeFor(budget), false, read_ahead, reading);
  *failed |= !r.status.ok() || r.rows_out != rows_;
  return r;
}

std::unique_ptr<SortFixture> g_fixture;

SortFixture* Fixture() {
  if (g_fixture == nullptr) g_fixture.reset(new SortFixture);
  return g_fixture.get();
}

void ReportSort(benchmark::State& state, const SortFixture::Result& r) {
  state.counters["scratch_over_data"] =
      r.data_bytes > 0 ? static_cast<double>(r.scratch_bytes) / r.data_bytes : 0;
  state.counters["data_mib"] = static_cast<double>(r.data_bytes) / kMiB;
  state.counters["initial_runs"] = static_cast<double>(r.initial_runs);
  state.counters["merges"] = static_cast<double>(r.merges);
  state.counters["read_aheads_stopped"] = static_cast<double>(r.read_aheads_stopped);
  state.counters["read_ahead_share"] =
      r.blocks_read_back > 0 ? static_cast<double>(r.prefetched_pins) / r.blocks_read_back : 0;
  // Each merge but the last writes the data once more, as does the first
  // spill of the initial runs: 'merges' passes in all.
  state.counters["scratch_over_data_x_passes"] =
      r.merges > 0 && r.data_bytes > 0
          ? static_cast<double>(r.scratch_bytes) / (static_cast<double>(r.data_bytes) * r.merges)
          : 0;
}

std::unique_ptr<PostgresSandbox> g_postgres;

PostgresSandbox* Postgres(std::string* error) {
  static std::string start_error;
  if (g_postgres == nullptr) {
    g_postgres.reset(new PostgresSandbox);
    start_error = g_postgres->Start();
    if (start_error.empty()) {
      std::vector<std::string> rows;
      start_error = g_postgres->RunScript(
          "CREATE TABLE t (k BIGINT, s TEXT);\n"
          "\\copy t FROM '" + SortFile() + "'\n"
          "VACUUM ANALYZE t;\n", &rows);
    }
  }
  *error = start_error;
  return g_postgres.get();
}

void BM_SortOverPostgres(benchmark::State& state) {
  const int64_t budget = state.range(0) * kMiB;
  SortFixture* f = Fixture();
  if (!f->status().ok()) return state.SkipWithError(f->status().GetErrorMsg().c_str());
  std::string error;
  PostgresSandbox* pg = Postgres(&error);
  if (!error.empty()) return state.SkipWithError(("PostgreSQL: " + error).c_str());
  // work_mem is in kB; in memory: as much as PostgreSQL allows.
  const std::string work_mem = budget == 0 ? "2097151kB" : std::to_string(budget / 1024) + "kB";
  const std::string script =
      "SET max_parallel_workers_per_gather = 0;\nSET jit = off;\nSET work_mem = '" + work_mem +
      "';\nEXPLAIN (ANALYZE, TIMING OFF) SELECT k, s FROM t ORDER BY k;\n";
  SortFixture::Result last;
  std::string sort_method;
  double pg_exec_ms = 0;
  bool failed = false;
  RunPaired(state, "sort_over_postgres", f->rows(),
            [&] {
              last = f->Sort(budget, BlockSizeFor(budget));
              failed |= !last.status.ok() || last.rows_out != f->rows();
            },
            [&] {
              std::vector<std::string> rows;
              failed |= !pg->RunScript(script, &rows).empty();
              for (const std::string& r : rows) {
                if (r.find("Sort Method") != std::string::npos) sort_method = r;
                size_t at = r.find("Execution Time: ");
                if (at != std::string::npos) pg_exec_ms += std::stod(r.substr(at + 16));
              }
            });
  if (failed) {
    return state.SkipWithError(("a sort failed: " + last.status.GetErrorMsg()).c_str());
  }
  ReportSort(state, last);
  if (budget == 0) {
    // Once: PostgreSQL's rows in its order (equal keys by their strings'
    // bytes) against ours.
    std::vector<std::string> rows;
    std::string pg_error = pg->RunScript(
        "SELECT k::text || E'\\t' || s FROM t ORDER BY k, s COLLATE \"C\";\n", &rows);
    if (!pg_error.empty()) return state.SkipWithError(("PostgreSQL: " + pg_error).c_str());
    OutputDigest theirs;
    for (const std::string& row : rows) {
      size_t tab = row.find('\t');
      theirs.Add(std::stoll(row.substr(0, tab)), row.substr(tab + 1));
    }
    rows.clear();
    rows.shrink_to_fit();
    SortFixture::Result ours = f->Sort(budget, BlockSizeFor(budget), true);
    if (!ours.status.ok() || ours.digest != theirs.Finish()) {
      return state.SkipWithError("PostgreSQL's sorted rows differ from ours");
    }
    state.counters["same_rows_as_postgres"] = 1;
  }
  // The server's own time for the query, without psql's start and the SETs.
  state.counters["postgres_exec_ns"] = pg_exec_ms * 1e6 / (f->rows() * state.iterations());
  size_t start = sort_method.find_first_not_of(' ');
  state.SetLabel(start == std::string::npos ? "" : sort_method.substr(start));
}

void BM_SortOverCoreutils(benchmark::State& state) {
  const int64_t budget = state.range(0) * kMiB;
  SortFixture* f = Fixture();
  if (!f->status().ok()) return state.SkipWithError(f->status().GetErrorMsg().c_str());
  const std::string file = SortFile();
  // In memory: a buffer well above the file's size.
  const int64_t buffer = budget == 0 ? 4 * std::filesystem::file_size(file) + 64 * kMiB : budget;
  const std::vector<std::string> argv = {
      "/usr/bin/sort", "--parallel=1", "-S", std::to_string(buffer / 1024) + "K", "-T", Dir(),
      "-t", "\t", "-k1,1n", "-o", "/dev/null", file};
  SortFixture::Result last;
  bool failed = false;
  RunPaired(state, "sort_over_coreutils", f->rows(),
            [&] {
              last = f->Sort(budget, BlockSizeFor(budget));
              failed |= !last.status.ok() || last.rows_out != f->rows();
            },
            [&] { failed |= RunCommand(argv) != 0; });
  if (failed) {
    return state.SkipWithError(("a sort failed: " + last.status.GetErrorMsg()).c_str());
  }
  ReportSort(state, last);
}

BENCHMARK(BM_SortOverPostgres)->Arg(0)->Arg(64)->Arg(16)->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// The in-memory sort against DuckDB (one thread, the same rows loaded from
// the same file) sorting the whole table: a window numbering the rows in key
// order, summed so that one row comes back and the strings travel with the
// sort.
void BM_SortOverDuckDB(benchmark::State& state) {
  const std::string modules = DuckDbPeer::FindModules(FLAGS_node_modules);
  if (modules.empty()) {
    return state.SkipWithError("no @duckdb/node-api: set --node_modules or ORVEX_NODE_MODULES");
  }
  SortFixture* f = Fixture();
  if (!f->status().ok()) return state.SkipWithError(f->status().GetErrorMsg().c_str());
  DuckDbPeer duckdb;
  std::string error = duckdb.Start(modules);
  if (error.empty()) {
    error = duckdb.Run("CREATE TABLE t AS SELECT * FROM read_csv('" + SortFile() +
                       "', delim = '\t', header = false, "
                       "columns = {'k': 'BIGINT', 's': 'VARCHAR'})");
  }
  if (!error.empty()) return state.SkipWithError(error.c_str());
  const std::string query =
      "SELECT sum(rn * length(s)) FROM (SELECT s, row_number() OVER (ORDER BY k) AS rn FROM t)";
  SortFixture::Result last;
  bool failed = false;
  RunPaired(state, "sort_over_duckdb", f->rows(),
            [&] {
              last = f->Sort(0, BlockSizeFor(0));
              failed |= !last.status.ok() || last.rows_out != f->rows();
            },
            [&] {
              int64_t rows = -1;
              failed |= !duckdb.Run(query, &rows).empty() || rows != 1;
            });
  if (failed) return state.SkipWithError("a sort failed");
  ReportSort(state, last);
}
BENCHMARK(BM_SortOverDuckDB)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SortOverCoreutils)->Arg(0)->Arg(64)->Arg(16)->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// A spilling sort within a budget of B MiB, its runs reading their next
// blocks ahead, over the same sort in memory (the goal: at most 1.5) and
// over the same spilling sort without reading ahead, the three in turn.
void BM_SpillingSortReadAhead(benchmark::State& state) {
  const int64_t budget = state.range(0) * kMiB;
  SortFixture* f = Fixture();
  if (!f->status().ok()) return state.SkipWithError(f->status().GetErrorMsg().c_str());
  SortFixture::Result last;
  bool failed = false;
  auto sort = [&](int64_t b, bool read_ahead) {
    return f->SortAllRows(b, read_ahead, TupleRowComparator::KeyReading::SLOTS_IN_PLACE, &failed);
  };
  RunPairedWithSecondPeer(state, "spill_over_in_memory", "read_ahead_over_none", f->rows(),
                          [&] { last = sort(budget, true); }, [&] { sort(0, true); },
                          [&] { sort(budget, false); });
  if (failed) return state.SkipWithError("a sort failed");
  ReportSort(state, last);
}
BENCHMARK(BM_SpillingSortReadAhead)->Arg(64)->Arg(16)->Unit(benchmark::kMillisecond)
    ->Iterations(5);

// The sort within B MiB (0: in memory), its key read in place, over the same
// sort with the key read through its expression (the comparator's other
// way), the two in turn.
void BM_SortKeysInPlace(benchmark::State& state) {
  const int64_t budget = state.range(0) * kMiB;
  SortFixture* f = Fixture();
  if (!f->status().ok()) return state.SkipWithError(f->status().GetErrorMsg().c_str());
  SortFixture::Result last;
  bool failed = false;
  auto sort = [&](TupleRowComparator::KeyReading reading) {
    return f->SortAllRows(budget, true, reading, &failed);
  };
  RunPaired(state, "in_place_over_expressions", f->rows(),
            [&] { last = sort(TupleRowComparator::KeyReading::SLOTS_IN_PLACE); },
            [&] { sort(TupleRowComparator::KeyReading::EXPRESSIONS); });
  if (failed) return state.SkipWithError("a sort failed");
  ReportSort(state, last);
}
BENCHMARK(BM_SortKeysInPlace)->Arg(0)->Arg(64)->Arg(16)->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// The top-n table as prebuilt (BIGINT k, STRING s) tuples, made before any
// timing, and the plan: top-n (node 1, or none for the source alone) over a
// source (node 2) handing them out.
struct TopNFixture {
  PlanBuilder builder;
  int in_tuple = 0;
  int sort_tuple = 0;
  TestFragment descs;
  MemTracker tracker;
  MemPool pool{&tracker};
  std::vector<Tuple*> tuples;
  std::vector<std::pair<int64_t, std::string>> rows;  // the file's rows
  Status status;

  TopNFixture() {
    std::vector<ColumnType> types = {ColumnType(TYPE_BIGINT), ColumnType(TYPE_STRING)};
    in_tuple = builder.AddTuple(types);
    sort_tuple = builder.AddTuple(types);
    status = descs.Init(builder.descriptor_table());
    if (!status.ok()) return;
    const TupleDescriptor* desc = descs.descs().GetTupleDescriptor(in_tuple);
    const SlotDescriptor* k = desc->slots()[0];
    const SlotDescriptor* str = desc->slots()[1];
    std::ifstream in(TopNFile());
    std::string line;
    while (std::getline(in, line)) {
      size_t tab = line.find('\t');
      if (tab == std::string::npos) {
        status = Status("malformed row in " + TopNFile());
        return;
      }
      rows.emplace_back(std::stoll(line.substr(0, tab)), line.substr(tab + 1));
      Tuple* t = Tuple::Create(desc->byte_size(), &pool);
      t->SetNotNull(k->null_indicator_offset());
      t->SetNotNull(str->null_indicator_offset());
      *static_cast<int64_t*>(t->GetSlot(k->tuple_offset())) = rows.back().first;
      const std::string& text = rows.back().second;
      char* bytes = reinterpret_cast<char*>(pool.Allocate(text.size()));
      memcpy(bytes, text.data(), text.size());
      *static_cast<StringValue*>(t->GetSlot(str->tuple_offset())) =
          StringValue(bytes, static_cast<int>(text.size()));
      tuples.push_back(t);
    }
  }
  ~TopNFixture() { pool.FreeAll(); }

  // The first kTopNLimit rows by k as "k:s,k:s,...", from the file's rows.
  std::string Expected() const {
    std::vector<std::pair<int64_t, std::string>> first = rows;
    const size_t n = std::min<size_t>(kTopNLimit, first.size());
    std::partial_sort(first.begin(), first.begin() + n, first.end());
    std::string out;
    for (size_t i = 0; i < n; ++i) {
      out += (i > 0 ? "," : "") + std::to_string(first[i].first) + ":" + first[i].second;
    }
    return out;
  }

  // Runs the plan to the end: its rows as Expected() spells them, or
  // "failed".
  std::string Run(bool top_n, int64_t* num_rows = nullptr) {
    PlanNodeSpec root = PlanBuilder::Source(2, in_tuple);
    if (top_n) {
      PlanNodeSpec sort = PlanBuilder::Node(TPlanNodeType::SORT_NODE, 1, {sort_tuple});
      TSortNode tsort;
      tsort.sort_info.ordering_exprs.push_back(builder.SlotRef(sort_tuple, 0));
      tsort.sort_info.is_asc_order.push_back(true);
      tsort.sort_info.nulls_first.push_back(false);
      tsort.sort_info.__set_sort_tuple_slot_exprs(
          {builder.SlotRef(in_tuple, 0), builder.SlotRef(in_tuple, 1)});
      tsort.use_top_n = true;
      sort.tnode.__set_sort_node(tsort);
      sort.Limit(kTopNLimit);
      sort.Child(root);
      root = sort;
    }
    PlanRunner runner(kBatchSize);
    runner.AddNode(2, [this](ObjectPool* p, const TPlanNode& t, const DescriptorTbl& d) {
      return new TupleSourceNode(p, t, d, &tuples);
    });
    std::string out;
    const int out_tuple = top_n ? sort_tuple : in_tuple;
    const TupleDescriptor* desc = descs.descs().GetTupleDescriptor(out_tuple);
    const int k_offset = desc->slots()[0]->tuple_offset();
    const int s_offset = desc->slots()[1]->tuple_offset();
    int64_t rows_out = RunPlanToEnd(
        &runner, PlanBuilder::Flatten(root), builder.descriptor_table(), true,
        [&](RowBatch* batch) {
          if (!top_n) return;
          for (int i = 0; i < batch->num_rows(); ++i) {
            Tuple* t = batch->GetRow(i)->GetTuple(0);
            const StringValue* sv = static_cast<const StringValue*>(t->GetSlot(s_offset));
            out += (out.empty() ? "" : ",") +
                   std::to_string(*static_cast<int64_t*>(t->GetSlot(k_offset))) + ":" +
                   std::string(sv->ptr, sv->len);
          }
        });
    if (num_rows != nullptr) *num_rows = rows_out;
    return rows_out < 0 ? "failed" : out;
  }
};

// ORDER BY k LIMIT 10 over 10M prebuilt rows against DuckDB answering the
// same over a table already in memory, both returning the 10 rows (checked
// against the file's own first 10 every step). DuckDB's top-n pushes its
// running bound into the scan and skips whole row groups by their minimum
// ('pruned'); ordering by k + k * 0, which is k for every row, keeps it
// from that and makes it read every key ('full_scan'), as ours does.
void BM_TopNOverDuckDB(benchmark::State& state) {
  const bool full_scan = state.range(0) != 0;
  const std::string modules = DuckDbPeer::FindModules(FLAGS_node_modules);
  if (modules.empty()) {
    return state.SkipWithError("no @duckdb/node-api: set --node_modules or ORVEX_NODE_MODULES");
  }
  static TopNFixture* f = new TopNFixture;
  if (!f->status.ok()) return state.SkipWithError(f->status.GetErrorMsg().c_str());
  const std::string expected = f->Expected();
  DuckDbPeer duckdb;
  std::string error = duckdb.Start(modules);
  if (error.empty()) {
    error = duckdb.Run("CREATE TABLE t AS SELECT * FROM read_csv('" + TopNFile() +
                       "', delim = '\t', header = false, "
                       "columns = {'k': 'BIGINT', 's': 'VARCHAR'})");
  }
  if (!error.empty()) return state.SkipWithError(error.c_str());
  const std::string order = full_scan ? "k + k * 0" : "k";
  const std::string query = "SELECT string_agg(k || ':' || s, ',' ORDER BY k) FROM (SELECT k, s "
                            "FROM t ORDER BY " + order + " LIMIT " +
                            std::to_string(kTopNLimit) + ")";
  std::string failure;
  RunPaired(state, "topn_over_duckdb", FLAGS_topn_rows,
            [&] {
              std::string ours = f->Run(true);
              if (ours != expected && failure.empty()) failure = "ours: " + ours;
            },
            [&] {
              std::string theirs;
              std::string e = duckdb.Run(query, nullptr, &theirs);
              if (!e.empty() && failure.empty()) failure = e;
              if (e.empty() && theirs != expected && failure.empty()) {
                failure = "DuckDB: " + theirs;
              }
            });
  if (!failure.empty()) {
    return state.SkipWithError(("a top-n failed or returned other rows (" + failure.substr(0, 200) +
                                ")").c_str());
  }
  // What the source of prebuilt rows alone costs of the top-n's time.
  auto start = std::chrono::steady_clock::now();
  int64_t source_rows = -1;
  f->Run(false, &source_rows);
  double source_ns =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  if (source_rows == FLAGS_topn_rows && state.counters["subject_ns"] > 0) {
    state.counters["source_share"] =
        source_ns / FLAGS_topn_rows / state.counters["subject_ns"];
  }
}
BENCHMARK(BM_TopNOverDuckDB)->ArgName("full_scan")->Arg(0)->Arg(1)
    ->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  gflags::ParseCommandLineFlags(&argc, &argv, true);
  CpuInfo::Init();
  DiskInfo::Init();
  MemInfo::Init();
  g_dir.reset(new ScopedTempDir);
  FLAGS_scratch_dirs = Dir();
  if (!TmpFileMgr::Init(22190).ok()) return 1;
  benchmark::RunSpecifiedBenchmarks();
  g_postgres.reset();
  g_fixture.reset();
  g_dir.reset();
  return 0;
}
