// Copyright (c) the Orvex developers.
//
// The interpreted generated operators over 1024-row batches against a plain
// C++ loop over the same tuples: Add_long_long (BIGINT a + b) and
// Eq_StringValue_StringValue (STRING s = t). The subject builds the call as
// a plan does and evaluates it once per row through Expr::GetValue; the peer
// reads the two slots of each row and adds or compares them directly.

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "benchmarks/paired-run.h"
#include "exec/testutil/expr-evaluator.h"
#include "exec/testutil/plan-builder.h"
#include "exprs/expr.h"
#include "runtime/descriptors.h"
#include "runtime/string-value.inline.h"
#include "runtime/tuple-row.h"
#include "runtime/tuple.h"

namespace orvex {
namespace {

constexpr int ROWS = 1024;

// 1024 rows of one tuple with two slots of 'type', and the call of 'fn' on
// the two slots.
struct Fixture {
  Fixture(PrimitiveType type, const std::string& fn) {
    tuple = builder.AddTuple({type, type});
    evaluator.reset(new ExprEvaluator(&builder, tuple));
    Status status = evaluator->Prepare(
        ExprBuilder::Call(fn, {builder.SlotRef(tuple, 0), builder.SlotRef(tuple, 1)}), &expr);
    if (!status.ok()) std::abort();
    std::mt19937_64 rng(7);
    for (int i = 0; i < ROWS; ++i) {
      std::string a, b;
      if (type == TYPE_STRING) {
        // Equal about half the time, so the comparison cannot be predicted.
        a = "customer#" + std::to_string(rng() % 64);
        b = rng() % 2 == 0 ? a : "customer#" + std::to_string(rng() % 64);
      } else {
        a = std::to_string(static_cast<int64_t>(rng() >> 2));
        b = std::to_string(static_cast<int64_t>(rng() >> 2));
      }
      rows.push_back(evaluator->MakeRow({a, b}));
    }
    const TupleDescriptor* desc = evaluator->row_desc().tuple_descriptors()[0];
    offset0 = desc->slots()[0]->tuple_offset();
    offset1 = desc->slots()[1]->tuple_offset();
  }

  PlanBuilder builder;
  int tuple;
  std::unique_ptr<ExprEvaluator> evaluator;
  Expr* expr = nullptr;
  std::vector<TupleRow*> rows;
  int offset0, offset1;
};

void BM_AddLongLong(benchmark::State& state) {
  Fixture f(TYPE_BIGINT, "add");
  uint64_t sink = 0;
  RunPaired(
      state, "interpreted_over_loop", ROWS,
      [&] {
        for (TupleRow* row : f.rows) {
          void* v = f.expr->GetValue(row);
          sink += v == nullptr ? 0 : static_cast<uint64_t>(*static_cast<int64_t*>(v));
        }
        benchmark::DoNotOptimize(sink);
      },
      [&] {
        for (TupleRow* row : f.rows) {
          Tuple* t = row->GetTuple(0);
          sink += static_cast<uint64_t>(t->GetSlotValue<int64_t>(f.offset0)) +
                  static_cast<uint64_t>(t->GetSlotValue<int64_t>(f.offset1));
        }
        benchmark::DoNotOptimize(sink);
      });
}
BENCHMARK(BM_AddLongLong);

void BM_EqStringValue(benchmark::State& state) {
  Fixture f(TYPE_STRING, "eq");
  int64_t sink = 0;
  RunPaired(
      state, "interpreted_over_loop", ROWS,
      [&] {
        for (TupleRow* row : f.rows) {
          void* v = f.expr->GetValue(row);
          sink += v != nullptr && *static_cast<bool*>(v);
        }
        benchmark::DoNotOptimize(sink);
      },
      [&] {
        for (TupleRow* row : f.rows) {
          Tuple* t = row->GetTuple(0);
          StringValue a = t->GetSlotValue<StringValue>(f.offset0);
          StringValue b = t->GetSlotValue<StringValue>(f.offset1);
          sink += a.len == b.len && memcmp(a.ptr, b.ptr, a.len) == 0;
        }
        benchmark::DoNotOptimize(sink);
      });
}
BENCHMARK(BM_EqStringValue);

}  // namespace
}  // namespace orvex

BENCHMARK_MAIN();
