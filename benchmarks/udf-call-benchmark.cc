// Copyright (c) the Orvex developers.
//
// A user function called as a plan calls it, over a direct C++ call of the
// same function through a pointer: AddInts(IntVal, IntVal) of the UDF
// fixture library (udf/test-data/test-udfs.cc) on the two INT slots of each
// of 1024 rows. The subject is Expr::GetValue of the call node: the shared
// object's function (NATIVE) with code generation off and on, and the IR
// module's (IR, linked into the fragment's module and inlined) with code
// generation on. The peer reads the same two slots of each row into IntVals
// and calls the shared object's AddInts through a pointer the compiler
// cannot see through.

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "benchmarks/paired-run.h"
#include "codegen/llvm-codegen.h"
#include "exec/testutil/expr-evaluator.h"
#include "exec/testutil/plan-builder.h"
#include "exprs/expr.h"
#include "platform/hdfs/hdfs.h"
#include "runtime/descriptors.h"
#include "runtime/fake-hdfs-test-util.h"
#include "runtime/hdfs-fs-cache.h"
#include "runtime/lib-cache.h"
#include "runtime/tuple-row.h"
#include "runtime/tuple.h"
#include "udf/udf.h"
#include "util/scoped-temp-dir.h"

namespace fs = std::filesystem;
using orvex_udf::FunctionContext;
using orvex_udf::IntVal;

namespace orvex {
namespace {

constexpr int ROWS = 1024;
const char* kSoLib = "/user/orvex/udfs/test-udfs.so";
const char* kIrLib = "/user/orvex/udfs/test-udfs.ll";
const char* kAddInts = "_ZN8test_udf7AddIntsEPN9orvex_udf15FunctionContextERKNS0_6IntValES5_";

typedef IntVal (*AddIntsFn)(FunctionContext*, const IntVal&, const IntVal&);

// The library cache over a fake HDFS holding the fixture library and module.
void InitOnce() {
  static bool done = [] {
    if (getenv("ORVEX_HOME") == nullptr) setenv("ORVEX_HOME", ORVEX_DEFAULT_HOME, 1);
    LlvmCodeGen::InitializeLlvm();
    static FakeHdfsLibraries hdfs;
    if (!hdfs.Init().ok()) std::abort();
    const std::pair<const char*, const char*> files[] = {{kSoLib, "test-udfs-gcc.so"},
                                                         {kIrLib, "test-udfs.ll"}};
    for (const auto& f : files) hdfs.Place(f.first, std::string(UDF_FIXTURE_DIR) + "/" + f.second);
    return true;
  }();
  (void)done;
}

struct Fixture {
  Fixture(TFunctionBinaryType::type binary_type, bool codegen) {
    InitOnce();
    tuple = builder.AddTuple({TYPE_INT, TYPE_INT});
    evaluator.reset(new ExprEvaluator(&builder, tuple, [codegen](TQueryOptions* options) {
      options->__set_disable_codegen(!codegen);
    }));
    TExpr call = ExprBuilder::CallSymbol("add_ints", kAddInts, ColumnType(TYPE_INT),
                                         {builder.SlotRef(tuple, 0), builder.SlotRef(tuple, 1)});
    call.nodes[0].fn.__set_binary_type(binary_type);
    call.nodes[0].fn.__set_hdfs_location(binary_type == TFunctionBinaryType::IR ? kIrLib : kSoLib);
    Status status = evaluator->Prepare(call, &expr);
    if (!status.ok()) {
      fprintf(stderr, "%s\n", status.GetErrorMsg().c_str());
      std::abort();
    }
    void* fn = nullptr;
    if (!LibCache::instance()->GetSoFunctionPtr(kSoLib, kAddInts, &fn, nullptr).ok()) std::abort();
    direct = reinterpret_cast<AddIntsFn>(fn);
    std::mt19937 rng(7);
    for (int i = 0; i < ROWS; ++i) {
      rows.push_back(evaluator->MakeRow({std::to_string(static_cast<int32_t>(rng() >> 2)),
                                         std::to_string(static_cast<int32_t>(rng() >> 2))}));
    }
    const TupleDescriptor* desc = evaluator->row_desc().tuple_descriptors()[0];
    offset0 = desc->slots()[0]->tuple_offset();
    offset1 = desc->slots()[1]->tuple_offset();
    null0 = desc->slots()[0]->null_indicator_offset();
    null1 = desc->slots()[1]->null_indicator_offset();
  }

  PlanBuilder builder;
  int tuple;
  std::unique_ptr<ExprEvaluator> evaluator;
  Expr* expr = nullptr;
  AddIntsFn direct = nullptr;
  std::vector<TupleRow*> rows;
  int offset0, offset1;
  NullIndicatorOffset null0{0, 0};
  NullIndicatorOffset null1{0, 0};
};

void Run(benchmark::State& state, TFunctionBinaryType::type binary_type, bool codegen) {
  Fixture f(binary_type, codegen);
  uint64_t sink = 0;
  // Read through a volatile so the peer's call stays an indirect call.
  AddIntsFn volatile direct = f.direct;
  RunPaired(
      state, "udf_over_direct", ROWS,
      [&] {
        for (TupleRow* row : f.rows) {
          void* v = f.expr->GetValue(row);
          sink += v == nullptr ? 0 : static_cast<uint32_t>(*static_cast<int32_t*>(v));
        }
        benchmark::DoNotOptimize(sink);
      },
      [&] {
        AddIntsFn fn = direct;
        for (TupleRow* row : f.rows) {
          Tuple* t = row->GetTuple(0);
          IntVal a = t->IsNull(f.null0) ? IntVal::null() : IntVal(t->GetSlotValue<int32_t>(f.offset0));
          IntVal b = t->IsNull(f.null1) ? IntVal::null() : IntVal(t->GetSlotValue<int32_t>(f.offset1));
          IntVal r = fn(nullptr, a, b);
          sink += r.is_null ? 0 : static_cast<uint32_t>(r.val);
        }
        benchmark::DoNotOptimize(sink);
      });
}

void BM_AddIntsNativeInterpreted(benchmark::State& state) {
  Run(state, TFunctionBinaryType::NATIVE, false);
}
void BM_AddIntsNativeCodegen(benchmark::State& state) {
  Run(state, TFunctionBinaryType::NATIVE, true);
}
void BM_AddIntsIrCodegen(benchmark::State& state) { Run(state, TFunctionBinaryType::IR, true); }
BENCHMARK(BM_AddIntsNativeInterpreted);
BENCHMARK(BM_AddIntsNativeCodegen);
BENCHMARK(BM_AddIntsIrCodegen);

}  // namespace
}  // namespace orvex

BENCHMARK_MAIN();
