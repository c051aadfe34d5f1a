// Copyright (c) the Orvex developers.
//
// The aggregate function evaluator's per-row update against a hand-written
// loop doing the same aggregation (the floor): sum over a BIGINT column with
// 10% NULLs and count(*), over 1M rows, into one group's slot. The
// aggregates are functions of this program registered as built-ins, standing
// in for the built-in aggregate library; they do what sum and count do.
//
// Counters per benchmark: 'evaluator_vs_loop' (the ratio; below 1 the
// evaluator is faster), 'subject_ns' and 'peer_ns' per row.

#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "benchmarks/paired-run.h"
#include "exprs/agg-fn-evaluator.h"
#include "exprs/expr-test-util.h"
#include "runtime/lib-cache.h"
#include "runtime/tuple-row.h"
#include "runtime/tuple.h"
#include "udf/udf.h"

using orvex_udf::BigIntVal;
using orvex_udf::FunctionContext;

namespace agg_bench {

// The sum starts as NULL, not 0, so a group that sees no non-null value ends as NULL.
void SumInit(FunctionContext*, BigIntVal* dst) { *dst = BigIntVal::null(); }
// A NULL input leaves the state alone, and the first real value turns a NULL state into 0 before
// it is added. The inputs NULL, 5, -2 take the state through NULL, 5 and 3.
void SumUpdate(FunctionContext*, const BigIntVal& v, BigIntVal* dst) {
  if (v.is_null) return;
  if (dst->is_null) *dst = BigIntVal(0);
  dst->val += v.val;
}
void CountInit(FunctionContext*, BigIntVal* dst) { *dst = BigIntVal(0); }
void CountStarUpdate(FunctionContext*, BigIntVal* dst) { ++dst->val; }
// A merge adds a whole partial count where an update adds one per row, so count needs its own
// merge function. No null test is needed, because CountInit starts every state at 0.
void CountMerge(FunctionContext*, const BigIntVal& src, BigIntVal* dst) { dst->val += src.val; }

}  // namespace agg_bench

namespace orvex {
namespace {

using namespace expr_test;  // NOLINT

const int kNumRows = 1000 * 1000;
// Must divide kNumRows evenly: the 100 steps of 10,000 rows then end exactly at the last row, and
// no step reads beyond the vector.
const int kRowsPerStep = 10 * 1000;
const int kInput = ExprFixture::SlotId(0, 2);
const int kOutput = ExprFixture::SlotId(1, 2);

// The rows and the single group slot that both benchmarks share. 'group' points into group_mem, so
// that vector must not be resized once the constructor has run.
struct Data {
  ExprFixture fixture;
  std::vector<TupleRow*> rows;
  const SlotDescriptor* in;
  const SlotDescriptor* out;
  std::vector<uint8_t> group_mem;
  Tuple* group;

  Data() {
    RuntimeState* state = fixture.state();
    CHECK(state->InitMemTrackers(state->query_id(), nullptr, -1).ok());
    // AggExpr refers to the functions by symbol and as BUILTIN, so they are registered here,
    // before any evaluator is created.
    for (const void* fn : {reinterpret_cast<const void*>(agg_bench::SumInit),
                           reinterpret_cast<const void*>(agg_bench::SumUpdate),
                           reinterpret_cast<const void*>(agg_bench::CountInit),
                           reinterpret_cast<const void*>(agg_bench::CountStarUpdate),
                           reinterpret_cast<const void*>(agg_bench::CountMerge)}) {
      LibCache::instance()->RegisterBuiltinSymbol(SymbolOf(fn));
    }
    // The fixed seed gives every run of the program the same rows.
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> pct(0, 99);
    std::uniform_int_distribution<int64_t> value(-1000000, 1000000);
    for (int r = 0; r < kNumRows; ++r) {
      ExprFixture::Values first;
      // pct yields 0 to 99, so 90 of its 100 values pass the test and about 10% of the rows are
      // NULL.
      first.has_l = pct(rng) >= 10;
      first.l = value(rng);
      rows.push_back(fixture.MakeRow(first));
    }
    in = fixture.desc_tbl()->GetSlotDescriptor(kInput);
    out = fixture.desc_tbl()->GetSlotDescriptor(kOutput);
    group_mem.assign(fixture.desc_tbl()->GetTupleDescriptor(1)->byte_size(), 0);
    group = reinterpret_cast<Tuple*>(group_mem.data());
  }
};

// Built on first use and never deleted, so both benchmarks work on the same rows and pay for them
// once.
Data* GetData() {
  static Data* data = new Data();
  return data;
}

// Builds the flattened expression tree: the aggregate node comes first and its input, if there is
// one, right after it, so num_children must match what is pushed below. The intermediate type
// equals the return type, so one BIGINT slot serves as both state and result.
TExpr AggExpr(const std::string& name, const void* init, const void* update, const void* merge,
              bool with_input) {
  TExprNode node;
  node.node_type = TExprNodeType::AGGREGATE_EXPR;
  node.type = ColumnType(TYPE_BIGINT).ToThrift();
  node.num_children = with_input ? 1 : 0;
  node.__isset.fn = true;
  node.fn.name.function_name = name;
  node.fn.binary_type = TFunctionBinaryType::BUILTIN;
  node.fn.ret_type = node.type;
  TAggregateFunction agg;
  agg.intermediate_type = node.type;
  agg.init_fn_symbol = SymbolOf(init);
  agg.update_fn_symbol = SymbolOf(update);
  agg.merge_fn_symbol = SymbolOf(merge);
  node.fn.__set_aggregate_fn(agg);
  TExpr result;
  result.nodes.push_back(node);
  // A slot reference has no children, so its first node is the whole subtree.
  if (with_input) result.nodes.push_back(Flatten(Slot(kInput, TYPE_BIGINT)).nodes[0]);
  return result;
}

// Runs the evaluator over steps of kRowsPerStep rows against 'loop', which
// aggregates the same rows into the same slot by hand.
template <typename Loop>
void Compare(benchmark::State& state, const TExpr& texpr, Loop loop) {
  Data* d = GetData();
  RuntimeState* rs = d->fixture.state();
  AggFnEvaluator* eval = nullptr;
  Status status = AggFnEvaluator::Create(d->fixture.pool(), texpr, &eval);
  if (status.ok()) status = eval->Prepare(rs, d->fixture.row_desc(), d->out);
  if (status.ok()) status = eval->Open(rs);
  if (!status.ok()) {
    state.SkipWithError(status.GetErrorMsg().c_str());
    // Create may fail before it sets 'eval'; once it is set, the evaluator is closed even if
    // Prepare or Open failed.
    if (eval != nullptr) eval->Close(rs);
    return;
  }
  // The two sides must agree before they are timed.
  eval->Init(d->group);
  for (int r = 0; r < kRowsPerStep; ++r) eval->Update(d->rows[r], d->group);
  int64_t ours = d->group->GetSlotValue<int64_t>(d->out->tuple_offset());
  // Resets the shared slot, so the loop starts from the same state as the evaluator did and covers
  // the same first 10,000 rows.
  eval->Init(d->group);
  loop(0);
  if (ours != d->group->GetSlotValue<int64_t>(d->out->tuple_offset())) {
    state.SkipWithError("the evaluator and the hand-written loop disagree");
    eval->Close(rs);
    return;
  }
  int next = 0;
  RunPaired(
      state, "evaluator_vs_loop", kRowsPerStep,
      [&] {
        // Reads 'next' without moving it; only the loop's step advances it, so an evaluator step
        // and the loop step after it cover the same rows. Neither side resets the slot, which
        // keeps accumulating across steps.
        for (int r = next; r < next + kRowsPerStep; ++r) eval->Update(d->rows[r], d->group);
      },
      [&] {
        loop(next);
        // Wraps to the first row after the last step: 990,000 + 10,000 gives 0.
        next = (next + kRowsPerStep) % kNumRows;
      });
  benchmark::DoNotOptimize(d->group->GetSlotValue<int64_t>(d->out->tuple_offset()));
  eval->Close(rs);
}

// SumUpdate is passed as the merge function too: a partial sum is itself a BIGINT that may be
// NULL, so merging it is the same as adding one more value.
void BM_Sum(benchmark::State& state) {
  Data* d = GetData();
  Compare(state,
          AggExpr("sum", reinterpret_cast<const void*>(agg_bench::SumInit),
                  reinterpret_cast<const void*>(agg_bench::SumUpdate),
                  reinterpret_cast<const void*>(agg_bench::SumUpdate), true),
          [d](int begin) {
            Tuple* g = d->group;
            const int out = d->out->tuple_offset();
            for (int r = begin; r < begin + kRowsPerStep; ++r) {
              const Tuple* t = d->rows[r]->GetTuple(0);
              if (t->IsNull(d->in->null_indicator_offset())) continue;
              int64_t v = t->GetSlotValue<int64_t>(d->in->tuple_offset());
              // Does what SumUpdate does for a NULL state: the first non-null value clears the
              // null bit and zeroes the slot before the add.
              if (g->IsNull(d->out->null_indicator_offset())) {
                g->SetNotNull(d->out->null_indicator_offset());
                g->SetSlotValue<int64_t>(out, 0);
              }
              g->SetSlotValue<int64_t>(out, g->GetSlotValue<int64_t>(out) + v);
            }
          });
}
BENCHMARK(BM_Sum);

// count(*) takes no input expression, and its state is never NULL, so the loop has no null tests.
void BM_CountStar(benchmark::State& state) {
  Data* d = GetData();
  Compare(state,
          AggExpr("count", reinterpret_cast<const void*>(agg_bench::CountInit),
                  reinterpret_cast<const void*>(agg_bench::CountStarUpdate),
                  reinterpret_cast<const void*>(agg_bench::CountMerge), false),
          [d](int begin) {
            Tuple* g = d->group;
            const int out = d->out->tuple_offset();
            for (int r = begin; r < begin + kRowsPerStep; ++r) {
              // The count does not depend on the row, so without this the compiler could replace
              // the loop with a single addition of kRowsPerStep.
              benchmark::DoNotOptimize(d->rows[r]);
              g->SetSlotValue<int64_t>(out, g->GetSlotValue<int64_t>(out) + 1);
            }
          });
}
BENCHMARK(BM_CountStar);

}  // namespace
}  // namespace orvex

BENCHMARK_MAIN();
