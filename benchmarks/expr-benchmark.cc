// Copyright (c) the Orvex developers.
//
// Expression trees, interpreted and as generated machine code, against
// hand-written C++ of the same expression (the floor), over 1M rows of INT
// a, INT b, DOUBLE c, STRING s with 10% NULLs in every column. Arithmetic,
// comparison and cast run through the operators the tests register as
// built-ins, standing in for the operator library.
//
// Counters per benchmark: 'interpreted_vs_cpp' or 'generated_vs_cpp' (the
// ratio; below 1 the tree is faster), 'subject_ns' and 'peer_ns' per row;
// the generated runs add 'compile_ms', the time to optimise and compile the
// fragment's module holding the tree. Interpreted over generated is the
// quotient of the two ratios of one tree.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "benchmarks/paired-run.h"
#include "codegen/llvm-codegen.h"
#include "util/stopwatch.h"
#include "exprs/expr-test-util.h"
#include "runtime/tuple-row.h"
#include "runtime/tuple.h"

namespace orvex {
namespace {

using namespace expr_test;  // NOLINT

const int kNumRows = 1000 * 1000;
const int kRowsPerStep = 10 * 1000;

// a and s in tuple 0 with c; b in tuple 1 (always present here).
struct Data {
  ExprFixture fixture;
  std::vector<TupleRow*> rows;
  const SlotDescriptor* a;
  const SlotDescriptor* b;
  const SlotDescriptor* c;
  const SlotDescriptor* s;

  Data() {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> pct(0, 99);
    std::uniform_int_distribution<int> small(-20, 40);
    std::uniform_real_distribution<double> unit(0, 1);
    static const char kChars[] = "abcx";
    for (int r = 0; r < kNumRows; ++r) {
      ExprFixture::Values first, second;
      first.has_i = pct(rng) >= 10;
      first.i = small(rng);
      first.has_d = pct(rng) >= 10;
      first.d = unit(rng);
      first.has_s = pct(rng) >= 10;
      int len = 3 + pct(rng) % 8;
      for (int k = 0; k < len; ++k) first.s += kChars[pct(rng) % 4];
      second.has_i = pct(rng) >= 10;
      second.i = small(rng);
      rows.push_back(fixture.MakeRow(first, &second));
    }
    a = fixture.desc_tbl()->GetSlotDescriptor(ExprFixture::SlotId(0, 1));
    b = fixture.desc_tbl()->GetSlotDescriptor(ExprFixture::SlotId(1, 1));
    c = fixture.desc_tbl()->GetSlotDescriptor(ExprFixture::SlotId(0, 3));
    s = fixture.desc_tbl()->GetSlotDescriptor(ExprFixture::SlotId(0, 4));
  }
};

Data* GetData() {
  static Data* data = new Data();
  return data;
}

N A() { return Slot(ExprFixture::SlotId(0, 1), TYPE_INT); }
N B() { return Slot(ExprFixture::SlotId(1, 1), TYPE_INT); }
N C() { return Slot(ExprFixture::SlotId(0, 3), TYPE_DOUBLE); }
N S() { return Slot(ExprFixture::SlotId(0, 4), TYPE_STRING); }

// The slot of a row, null for NULL.
template <typename T>
inline const T* Read(TupleRow* row, int tuple, const SlotDescriptor* slot) {
  Tuple* t = row->GetTuple(tuple);
  if (t == nullptr || t->IsNull(slot->null_indicator_offset())) return nullptr;
  return reinterpret_cast<const T*>(t->GetSlot(slot->tuple_offset()));
}

// One row's result: NULL, or the value (a BOOLEAN as 0 or 1). Every side
// folds the whole result into its sum, so none can skip computing it.
struct Result {
  bool is_null;
  double value;
  bool operator==(const Result& o) const {
    return is_null == o.is_null && (is_null || memcmp(&value, &o.value, sizeof(value)) == 0);
  }
  double Fold() const { return is_null ? 0.25 : value; }
};
inline Result Null() { return {true, 0}; }
inline Result Value(double v) { return {false, v}; }

// Runs 'tree' against 'floor' (a function of the row giving its Result)
// over steps of kRowsPerStep rows, cycling through the data. With
// 'generated' the tree is compiled in a fragment of its own (same row
// layout as the data's), its machine code is timed, and the interpreted
// tree runs in the same steps as a second peer. Before timing, every row's
// result is compared with the floor's; every step compares the sums.
template <typename Floor>
void Compare(benchmark::State& state, const N& tree, Floor floor, bool generated = false) {
  Data* data = GetData();
  Expr* interpreted;
  Expr* expr = nullptr;
  std::unique_ptr<ExprFixture> own;
  Status status = data->fixture.Build(tree, &interpreted);
  void* fn = nullptr;
  if (status.ok() && generated) {
    setenv("ORVEX_HOME", ORVEX_DEFAULT_HOME, 0);
    LlvmCodeGen::InitializeLlvm();
    own.reset(new ExprFixture());
    status = own->Build(tree, &expr, true);
    if (status.ok() && expr->codegen_fn() == nullptr) status = Status("no generated function");
    if (status.ok()) {
      LlvmCodeGen* cg = own->state()->codegen();
      cg->AddFunctionToJit(expr->codegen_fn(), &fn);
      MonotonicStopWatch compile;
      compile.Start();
      status = cg->FinalizeModule();
      state.counters["compile_ms"] = compile.ElapsedTime() / 1e6;
      if (status.ok() && fn == nullptr) status = Status("the generated function did not compile");
      if (getenv("ORVEX_EXPR_BENCH_DUMP") != nullptr) {
        fprintf(stderr, "%s\n", cg->GetIR(true).c_str());
      }
    }
  }
  if (!status.ok()) {
    state.SkipWithError(status.GetErrorMsg().c_str());
    return;
  }
  // Every tree here is BOOLEAN or DOUBLE; the generated function is called
  // as machine code calls it.
  const bool is_bool = interpreted->type().type == TYPE_BOOLEAN;
  auto run_interpreted = [&](TupleRow* row) -> Result {
    void* v = interpreted->GetValue(row);
    if (v == nullptr) return Null();
    return Value(is_bool ? *static_cast<bool*>(v) : *static_cast<double*>(v));
  };
  auto run_generated = [&](TupleRow* row) -> Result {
    bool is_null = false;
    double v;
    if (is_bool) {
      v = reinterpret_cast<bool (*)(TupleRow*, void*, bool*)>(fn)(row, nullptr, &is_null);
    } else {
      v = reinterpret_cast<double (*)(TupleRow*, void*, bool*)>(fn)(row, nullptr, &is_null);
    }
    return is_null ? Null() : Value(v);
  };
  // The sides must agree on every row before they are timed.
  for (int r = 0; r < kNumRows; ++r) {
    Result want = floor(data->rows[r]);
    if (!(run_interpreted(data->rows[r]) == want) ||
        (generated && !(run_generated(data->rows[r]) == want))) {
      std::string error = "the tree and the hand-written code disagree on row " +
                          std::to_string(r);
      state.SkipWithError(error.c_str());
      return;
    }
  }
  int next = 0;
  double sums[3] = {0, 0, 0};
  auto step = [&](int side, auto eval) {
    double sum = 0;
    for (int r = next; r < next + kRowsPerStep; ++r) sum += eval(data->rows[r]).Fold();
    sums[side] = sum;
  };
  bool mismatch = false;
  auto check = [&](int sides) {
    for (int i = 1; i < sides; ++i) mismatch |= sums[i] != sums[0];
    next = (next + kRowsPerStep) % kNumRows;
  };
  if (generated) {
    int done = 0;
    RunPairedWithSecondPeer(
        state, "generated_vs_cpp", "generated_vs_interpreted", kRowsPerStep,
        [&] { step(0, run_generated); if (++done % 3 == 0) check(3); },
        [&] { step(1, floor); if (++done % 3 == 0) check(3); },
        [&] { step(2, run_interpreted); if (++done % 3 == 0) check(3); });
  } else {
    int done = 0;
    RunPaired(
        state, "interpreted_vs_cpp", kRowsPerStep,
        [&] { step(0, run_interpreted); if (++done % 2 == 0) check(2); },
        [&] { step(1, floor); if (++done % 2 == 0) check(2); });
  }
  if (mismatch) state.SkipWithError("a timed step's results differ between the sides");
}

void BM_SumGreaterAndLess(benchmark::State& state) {
  const bool generated = state.range(0) != 0;
  Data* d = GetData();
  N tree = And(Call(TExprNodeType::BINARY_PRED, TYPE_BOOLEAN, "gt", TestOps::GtInt,
                    {Call(TExprNodeType::ARITHMETIC_EXPR, TYPE_INT, "add", TestOps::AddInt,
                          {A(), B()}),
                     Int(10)}),
               Call(TExprNodeType::BINARY_PRED, TYPE_BOOLEAN, "lt", TestOps::LtDouble,
                    {C(), Double(0.5)}));
  Compare(state, tree, [d](TupleRow* row) {
    const int32_t* a = Read<int32_t>(row, 0, d->a);
    const int32_t* b = Read<int32_t>(row, 1, d->b);
    const double* c = Read<double>(row, 0, d->c);
    int lhs = a == nullptr || b == nullptr ? 2 : (*a + *b > 10);
    int rhs = c == nullptr ? 2 : (*c < 0.5);
    if (lhs == 0 || rhs == 0) return Value(0);
    return lhs == 2 || rhs == 2 ? Null() : Value(1);
  }, generated);
}
BENCHMARK(BM_SumGreaterAndLess)->ArgName("generated")->Arg(0)->Arg(1);

// a IN (1, 2, ..., 20): a range in the hand-written code; and a IN a list of
// 1000 values spread over the INT range plus a few of the data's.
void BM_InList(benchmark::State& state) {
  const bool generated = state.range(0) != 0;
  Data* d = GetData();
  std::vector<N> children = {A()};
  for (int v = 1; v <= 20; ++v) children.push_back(Int(v));
  Compare(state, In(false, children), [d](TupleRow* row) {
    const int32_t* a = Read<int32_t>(row, 0, d->a);
    if (a == nullptr) return Null();
    return Value(*a >= 1 && *a <= 20);
  }, generated);
}
BENCHMARK(BM_InList)->ArgName("generated")->Arg(0)->Arg(1);

void BM_InLongList(benchmark::State& state) {
  const bool generated = state.range(0) != 0;
  Data* d = GetData();
  std::vector<N> children = {A()};
  std::vector<int32_t> values;
  std::mt19937 rng(11);
  for (int v = 0; v < 990; ++v) values.push_back(static_cast<int32_t>(rng()));
  for (int v = -5; v < 5; ++v) values.push_back(v * 3);
  for (int32_t v : values) children.push_back(Int(v));
  std::vector<int32_t> sorted = values;
  std::sort(sorted.begin(), sorted.end());
  Compare(state, In(false, children), [d, sorted](TupleRow* row) {
    const int32_t* a = Read<int32_t>(row, 0, d->a);
    if (a == nullptr) return Null();
    return Value(std::binary_search(sorted.begin(), sorted.end(), *a));
  }, generated);
}
BENCHMARK(BM_InLongList)->ArgName("generated")->Arg(0)->Arg(1);

void BM_LikePrefix(benchmark::State& state) {
  const bool generated = state.range(0) != 0;
  Data* d = GetData();
  Compare(state, Like("like", S(), Str("abc%")), [d](TupleRow* row) {
    const StringValue* s = Read<StringValue>(row, 0, d->s);
    if (s == nullptr) return Null();
    return Value(s->len >= 3 && memcmp(s->ptr, "abc", 3) == 0);
  }, generated);
}
BENCHMARK(BM_LikePrefix)->ArgName("generated")->Arg(0)->Arg(1);

void BM_LikeSubstring(benchmark::State& state) {
  const bool generated = state.range(0) != 0;
  Data* d = GetData();
  Compare(state, Like("like", S(), Str("%cab%")), [d](TupleRow* row) {
    const StringValue* s = Read<StringValue>(row, 0, d->s);
    if (s == nullptr) return Null();
    return Value(s->len > 0 && memmem(s->ptr, s->len, "cab", 3) != nullptr);
  }, generated);
}
BENCHMARK(BM_LikeSubstring)->ArgName("generated")->Arg(0)->Arg(1);

void BM_LikeSubstringWithWildcard(benchmark::State& state) {
  const bool generated = state.range(0) != 0;
  Data* d = GetData();
  Compare(state, Like("like", S(), Str("%a_c%")), [d](TupleRow* row) {
    const StringValue* s = Read<StringValue>(row, 0, d->s);
    if (s == nullptr) return Null();
    for (int i = 0; i + 2 < s->len; ++i) {
      if (s->ptr[i] == 'a' && s->ptr[i + 2] == 'c') return Value(1);
    }
    return Value(0);
  }, generated);
}
BENCHMARK(BM_LikeSubstringWithWildcard)->ArgName("generated")->Arg(0)->Arg(1);

void BM_CastTimesDouble(benchmark::State& state) {
  const bool generated = state.range(0) != 0;
  Data* d = GetData();
  N tree = Call(TExprNodeType::ARITHMETIC_EXPR, TYPE_DOUBLE, "multiply", TestOps::MultiplyDouble,
                {Cast(TYPE_INT, TYPE_DOUBLE, TestOps::CastIntToDouble, A()), C()});
  Compare(state, tree, [d](TupleRow* row) {
    const int32_t* a = Read<int32_t>(row, 0, d->a);
    const double* c = Read<double>(row, 0, d->c);
    if (a == nullptr || c == nullptr) return Null();
    return Value(static_cast<double>(*a) * *c);
  }, generated);
}
BENCHMARK(BM_CastTimesDouble)->ArgName("generated")->Arg(0)->Arg(1);

}  // namespace
}  // namespace orvex

BENCHMARK_MAIN();
