// Copyright (c) the Orvex developers.
//
// User functions of every shape the engine calls, built as a shared object
// by g++ and by clang-14 and as an IR module by clang-14. The shared object
// does not contain the function context: its calls resolve against the
// program that loads it, as a user library's do.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "udf/test-data/udf-layout.h"
#include "udf/udf.h"

using namespace orvex_udf;

namespace test_udf {

BooleanVal Identity(FunctionContext*, const BooleanVal& v) { return v; }
TinyIntVal Identity(FunctionContext*, const TinyIntVal& v) { return v; }
SmallIntVal Identity(FunctionContext*, const SmallIntVal& v) { return v; }
IntVal Identity(FunctionContext*, const IntVal& v) { return v; }
BigIntVal Identity(FunctionContext*, const BigIntVal& v) { return v; }
FloatVal Identity(FunctionContext*, const FloatVal& v) { return v; }
DoubleVal Identity(FunctionContext*, const DoubleVal& v) { return v; }
TimestampVal Identity(FunctionContext*, const TimestampVal& v) { return v; }
StringVal Identity(FunctionContext*, const StringVal& v) { return v; }
// 32 bytes: returned through the caller's result pointer.
DecimalVal Identity(FunctionContext*, const DecimalVal& v) { return v; }

// Sum of a fixed first argument and any number of others; NULLs count as 0.
BigIntVal VarSum(FunctionContext*, const BigIntVal& first, int n, const BigIntVal* rest) {
  int64_t sum = first.is_null ? 0 : first.val;
  for (int i = 0; i < n; ++i) {
    if (!rest[i].is_null) sum += rest[i].val;
  }
  return BigIntVal(sum);
}

// 'a' then 'b', in the context's memory.
StringVal Concat(FunctionContext* ctx, const StringVal& a, const StringVal& b) {
  if (a.is_null || b.is_null) return StringVal::null();
  StringVal result(ctx, a.len + b.len);
  if (result.is_null) return result;
  if (a.len > 0) memcpy(result.ptr, a.ptr, a.len);
  if (b.len > 0) memcpy(result.ptr + a.len, b.ptr, b.len);
  return result;
}

// Prepare keeps the constant first argument (or -1) in allocated state;
// Count answers it plus the number of calls so far.
struct CountState {
  int64_t base;
  int64_t calls;
};

void CountPrepare(FunctionContext* ctx, FunctionContext::FunctionStateScope scope) {
  if (scope != FunctionContext::EXPR_SCOPE) return;
  CountState* state = reinterpret_cast<CountState*>(ctx->Allocate(sizeof(CountState)));
  if (state == nullptr) return;
  state->base = -1;
  state->calls = 0;
  if (ctx->IsArgConstant(0)) {
    const BigIntVal* arg = reinterpret_cast<const BigIntVal*>(ctx->GetConstantArg(0));
    if (!arg->is_null) state->base = arg->val;
  }
  ctx->SetFunctionState(scope, state);
}

BigIntVal Count(FunctionContext* ctx, const BigIntVal&) {
  CountState* state = reinterpret_cast<CountState*>(
      ctx->GetFunctionState(FunctionContext::EXPR_SCOPE));
  if (state == nullptr) return BigIntVal::null();
  ++state->calls;
  return BigIntVal(state->base + state->calls);
}

void CountClose(FunctionContext* ctx, FunctionContext::FunctionStateScope scope) {
  if (scope != FunctionContext::EXPR_SCOPE) return;
  void* state = ctx->GetFunctionState(scope);
  ctx->Free(reinterpret_cast<uint8_t*>(state));
  ctx->SetFunctionState(scope, nullptr);
}

void FailingPrepare(FunctionContext* ctx, FunctionContext::FunctionStateScope) {
  ctx->SetError("prepare failed");
}

// An error for a negative argument, a warning for zero.
IntVal CheckSign(FunctionContext* ctx, const IntVal& v) {
  if (v.is_null) return IntVal::null();
  if (v.val < 0) {
    ctx->SetError("negative input");
    return IntVal::null();
  }
  if (v.val == 0) ctx->AddWarning("zero input");
  return v;
}

// Allocates and never frees.
IntVal Leak(FunctionContext* ctx, const IntVal& v) {
  ctx->Allocate(v.is_null ? 1 : v.val);
  return v;
}

// Gives back more tracked bytes than it tracked.
IntVal OverFree(FunctionContext* ctx, const IntVal& v) {
  ctx->TrackAllocation(40);
  ctx->Free(int64_t{50});
  return v;
}

// An average: sum and count in a StringVal intermediate.
struct AvgState {
  double sum;
  int64_t count;
};

void AvgInit(FunctionContext* ctx, StringVal* dst) {
  dst->is_null = false;
  dst->len = sizeof(AvgState);
  dst->ptr = ctx->Allocate(dst->len);
  if (dst->ptr == nullptr) {
    *dst = StringVal::null();
    return;
  }
  memset(dst->ptr, 0, dst->len);
}

void AvgUpdate(FunctionContext*, const DoubleVal& v, StringVal* dst) {
  if (v.is_null || dst->is_null) return;
  AvgState* state = reinterpret_cast<AvgState*>(dst->ptr);
  state->sum += v.val;
  ++state->count;
}

void AvgMerge(FunctionContext*, const StringVal& src, StringVal* dst) {
  if (src.is_null || dst->is_null) return;
  const AvgState* s = reinterpret_cast<const AvgState*>(src.ptr);
  AvgState* d = reinterpret_cast<AvgState*>(dst->ptr);
  d->sum += s->sum;
  d->count += s->count;
}

// Copies the state into local memory and frees the intermediate.
StringVal AvgSerialize(FunctionContext* ctx, const StringVal& v) {
  if (v.is_null) return v;
  StringVal result(ctx, v.len);
  if (!result.is_null) memcpy(result.ptr, v.ptr, v.len);
  ctx->Free(v.ptr);
  return result;
}

DoubleVal AvgFinalize(FunctionContext* ctx, const StringVal& v) {
  if (v.is_null) return DoubleVal::null();
  const AvgState* state = reinterpret_cast<const AvgState*>(v.ptr);
  DoubleVal result = state->count == 0 ? DoubleVal::null() : DoubleVal(state->sum / state->count);
  ctx->Free(v.ptr);
  return result;
}

IntVal AddInts(FunctionContext*, const IntVal& a, const IntVal& b) {
  if (a.is_null || b.is_null) return IntVal::null();
  return IntVal(a.val + b.val);
}

// AddInts with its result written through a last pointer argument: the
// symbol a lookup builds when the planner names a return type.
void SumInto(FunctionContext*, const IntVal& a, const IntVal& b, IntVal* out) {
  *out = a.is_null || b.is_null ? IntVal::null() : IntVal(a.val + b.val);
}

// A NULL-aware marker: 1 when the argument is NULL, 0 otherwise. Shows that
// the function runs for NULL arguments.
IntVal IsNullMarker(FunctionContext*, const IntVal& v) { return IntVal(v.is_null ? 1 : 0); }

// first * 1000 + n * 100 + the sum of the others, read as n consecutive
// values: the count and the layout of the variable arguments both show.
IntVal IntVarArgs(FunctionContext*, const IntVal& first, int n, const IntVal* rest) {
  int32_t result = (first.is_null ? 0 : first.val) * 1000 + n * 100;
  for (int i = 0; i < n; ++i) {
    if (!rest[i].is_null) result += rest[i].val;
  }
  return IntVal(result);
}

// Twice the argument, in the member its precision uses.
DecimalVal DoubleDecimal(FunctionContext* ctx, const DecimalVal& v) {
  if (v.is_null) return DecimalVal::null();
  const FunctionContext::TypeDesc* type = ctx->GetArgType(0);
  DecimalVal result;
  if (type == nullptr || type->precision > 18) {
    result.val16 = v.val16 * 2;
  } else if (type->precision > 9) {
    result.val8 = v.val8 * 2;
  } else {
    result.val4 = v.val4 * 2;
  }
  return result;
}

// Close functions counted, for tests that a close function ran.
static int64_t close_calls = 0;

void CountingClose(FunctionContext* ctx, FunctionContext::FunctionStateScope scope) {
  if (scope != FunctionContext::EXPR_SCOPE) return;
  ++close_calls;
  void* state = ctx->GetFunctionState(scope);
  if (state != nullptr) ctx->Free(reinterpret_cast<uint8_t*>(state));
  ctx->SetFunctionState(scope, nullptr);
}

// Keeps allocated state, then fails: CountingClose must give the state back.
void FailingPrepareWithState(FunctionContext* ctx, FunctionContext::FunctionStateScope scope) {
  ctx->SetFunctionState(scope, ctx->Allocate(16));
  ctx->SetError("prepare failed with state");
}

}  // namespace test_udf

extern "C" int64_t TestUdfCloseCalls() { return test_udf::close_calls; }

// The layouts this compiler gives the interface's types, for the ABI test.
extern "C" int TestUdfLayout(int64_t* out, int capacity) {
  int n = 0;
#define TEST_UDF_PUT(v) \
  if (n < capacity) out[n] = static_cast<int64_t>(v); \
  ++n;
  TEST_UDF_LAYOUT(TEST_UDF_PUT)
#undef TEST_UDF_PUT
  return n;
}
