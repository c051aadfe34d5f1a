// Copyright (c) the Orvex developers.
//
// The HyperLogLog update and merge. Compiled twice from this one source:
// into the program (included by exprs/aggregate-functions.cc) and into the
// code generator's IR module (codegen/orvex-ir.cc), where generated
// aggregation loops call the instance of the argument's type. Both builds
// must behave the same, so everything they do is here; the module rules
// apply (no mutable globals, externals only of the program).

#include <type_traits>

#include "exprs/aggregate-functions.h"
#include "exprs/anyval-util.h"
#include "util/hash-util.h"

namespace orvex {

namespace {

// Whether 'v' is an intermediate of 'len' bytes. Intermediates cross
// daemons as STRING bytes; one that is NULL or of another length fails the
// query with 'what' instead of being read out of bounds.
inline bool IsFixedIntermediate(FunctionContext* ctx, const StringVal& v, int len,
                                const char* what) {
  if (!v.is_null && v.len == len && v.ptr != nullptr) return true;
  ctx->SetError(what);
  return false;
}

// The type a value is hashed with. Only decimals read it (they hash the
// bytes of their precision's width); false, with the error set, when a
// decimal call lacks a usable one.
template <typename T>
inline bool HashType(FunctionContext* ctx, FunctionContext::TypeDesc* type) {
  *type = {};
  if constexpr (std::is_same<T, DecimalVal>::value) {
    const FunctionContext::TypeDesc* arg = ctx->GetArgType(0);
    if (arg == nullptr || arg->precision <= 0 || arg->precision > 38) {
      ctx->SetError("distinct-value estimate of a decimal without a valid argument precision");
      return false;
    }
    *type = *arg;
  }
  return true;
}

}  // namespace

template <typename T>
void AggregateFunctions::HllUpdate(FunctionContext* ctx, const T& src, StringVal* dst) {
  if (src.is_null) return;
  if (!IsFixedIntermediate(ctx, *dst, HLL_LEN,
                           "HyperLogLog update of an intermediate that is not 1024 bytes")) {
    return;
  }
  FunctionContext::TypeDesc type;
  if (!HashType<T>(ctx, &type)) return;
  HllRaise(AnyValUtil::Hash64(src, type, HashUtil::FNV64_SEED), dst->ptr);
}

void AggregateFunctions::HllMerge(FunctionContext* ctx, const StringVal& src, StringVal* dst) {
  if (!IsFixedIntermediate(ctx, src, HLL_LEN,
                         "HyperLogLog merge of an incoming intermediate that is NULL or not "
                         "1024 bytes")) {
    return;
  }
  if (!IsFixedIntermediate(ctx, *dst, HLL_LEN,
                           "HyperLogLog merge into an intermediate that is not 1024 bytes")) {
    return;
  }
  for (int i = 0; i < HLL_LEN; ++i) {
    if (dst->ptr[i] < src.ptr[i]) dst->ptr[i] = src.ptr[i];
  }
}

template void AggregateFunctions::HllUpdate(FunctionContext*, const BooleanVal&, StringVal*);
template void AggregateFunctions::HllUpdate(FunctionContext*, const TinyIntVal&, StringVal*);
template void AggregateFunctions::HllUpdate(FunctionContext*, const SmallIntVal&, StringVal*);
template void AggregateFunctions::HllUpdate(FunctionContext*, const IntVal&, StringVal*);
template void AggregateFunctions::HllUpdate(FunctionContext*, const BigIntVal&, StringVal*);
template void AggregateFunctions::HllUpdate(FunctionContext*, const FloatVal&, StringVal*);
template void AggregateFunctions::HllUpdate(FunctionContext*, const DoubleVal&, StringVal*);
template void AggregateFunctions::HllUpdate(FunctionContext*, const StringVal&, StringVal*);
template void AggregateFunctions::HllUpdate(FunctionContext*, const TimestampVal&, StringVal*);
template void AggregateFunctions::HllUpdate(FunctionContext*, const DecimalVal&, StringVal*);

}  // namespace orvex
