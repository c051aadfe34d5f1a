// Copyright (c) the Orvex developers.
//
// The hash table's insert and find (BIGINT keys, interpreted key
// evaluation) against std::unordered_map over the same keys: each step
// builds a table of 100k distinct keys from 1M rows (a group per new key,
// as the aggregation node does: Find, and Insert when absent) and the peer
// does the same with unordered_map<int64_t, TupleRow*>.

#include <cstdlib>
#include <random>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "benchmarks/paired-run.h"
#include "exec/hash-table.h"
#include "exec/testutil/plan-builder.h"
#include "exec/testutil/plan-runner.h"
#include "exprs/expr.h"
#include "runtime/mem-pool.h"
#include "runtime/mem-tracker.h"
#include "runtime/runtime-state.h"
#include "runtime/tuple-row.h"
#include "runtime/tuple.h"
#include "util/cpu-info.h"
#include "util/object-pool.h"

namespace orvex {
namespace {

// Times grouping of rows by key as two paired steps over one shared fixture. The subject gets each
// key by evaluating a slot expression on a tuple, the peer reads it from a plain vector. The
// fixture writes the same key to both places, so the two sides look up and insert in the same
// order. Each step starts from an empty table and also pays for tearing it down.
constexpr int ROWS = 1000000;
constexpr int GROUPS = 100000;

struct Fixture {
  Fixture() {
    CpuInfo::Init();
    tuple_id = builder.AddTuple({TYPE_BIGINT});
    if (!fragment.Init(builder.descriptor_table()).ok()) std::abort();
    row_desc = RowDescriptor(fragment.descs(), {tuple_id}, {false});
    TupleDescriptor* desc = fragment.descs().GetTupleDescriptor(tuple_id);
    Expr* e = nullptr;
    // The key is slot 0 of the tuple. The expression has to be created, then prepared against
    // row_desc, then opened before a table evaluates it.
    if (!Expr::CreateExprTree(&pool, builder.SlotRef(tuple_id, 0), &e).ok()) std::abort();
    exprs.push_back(e);
    if (!Expr::Prepare(exprs, fragment.state(), row_desc, true).ok()) std::abort();
    if (!Expr::Open(exprs, fragment.state()).ok()) std::abort();
    std::mt19937_64 rng(11);
    int offset = desc->slots()[0]->tuple_offset();
    tuples.resize(ROWS);
    keys.resize(ROWS);
    for (int i = 0; i < ROWS; ++i) {
      // A draw of 3 gives key 23757; the largest key is 99999 * 7919 = 791892081. A group gets
      // about ten rows on average, so most lookups hit. The fixed seed repeats the same keys in
      // every run.
      keys[i] = static_cast<int64_t>(rng() % GROUPS) * 7919;
      tuples[i] = Tuple::Create(desc->byte_size(), &mem_pool);
      tuples[i]->SetSlotValue<int64_t>(offset, keys[i]);
    }
  }
  ~Fixture() {
    Expr::Close(exprs, fragment.state());
    mem_pool.FreeAll();
  }

  PlanBuilder builder;
  TestFragment fragment;
  int tuple_id;
  RowDescriptor row_desc;
  ObjectPool pool;
  std::vector<Expr*> exprs;
  MemTracker tracker;
  // Declared after tracker, whose address it takes, so it is also destroyed first.
  MemPool mem_pool{&tracker};
  std::vector<Tuple*> tuples;
  std::vector<int64_t> keys;
};

void BM_FindOrInsert(benchmark::State& state) {
  // Built on the first call only; repeated calls of the benchmark reuse the same rows.
  static Fixture* f = new Fixture();
  MemTracker tracker;
  int64_t found = 0;
  RunPaired(
      state, "hash_table_over_unordered_map", ROWS,
      [&]() {
        HashTable table(f->fragment.state(), f->exprs, f->exprs, 1, true, true, 1, &tracker,
                        1024, HashTable::NanKeys::EQUAL);
        for (int i = 0; i < ROWS; ++i) {
          // The address of one Tuple* serves as a row of one tuple, so no separate row is built.
          TupleRow* row = reinterpret_cast<TupleRow*>(&f->tuples[i]);
          HashTable::Iterator it = table.Find(row);
          if (it.AtEnd()) {
            table.Insert(row);
          } else {
            ++found;
          }
        }
        benchmark::DoNotOptimize(table.size());
        // Inside the timed step, as is the peer's map destructor.
        table.Close();
      },
      [&]() {
        std::unordered_map<int64_t, TupleRow*> map;
        for (int i = 0; i < ROWS; ++i) {
          auto it = map.find(f->keys[i]);
          if (it == map.end()) {
            map.emplace(f->keys[i], reinterpret_cast<TupleRow*>(&f->tuples[i]));
          } else {
            ++found;
          }
        }
        benchmark::DoNotOptimize(map.size());
      });
  benchmark::DoNotOptimize(found);
}
BENCHMARK(BM_FindOrInsert)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orvex

BENCHMARK_MAIN();
