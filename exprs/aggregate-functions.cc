// Copyright (c) the Orvex developers.

#include "exprs/aggregate-functions.h"

#include <cstring>
#include <string>

#include <glog/logging.h>

#include "runtime/string-value.inline.h"
#include "runtime/timestamp-value.h"
#include "udf/udf-internal.h"

namespace orvex {

namespace {

const char DEFAULT_SEPARATOR_BYTES[] = ", ";

// The largest magnitude of a 38-digit unscaled value: 10^38 - 1.
constexpr __int128 MaxDecimal38() {
  __int128 v = 1;
  for (int i = 0; i < 38; ++i) v *= 10;
  return v - 1;
}
constexpr __int128 MAX_DECIMAL = MaxDecimal38();

bool IsOverflowed(__int128 v) { return v > MAX_DECIMAL || v < -MAX_DECIMAL; }

// The unscaled value of a decimal argument, read at the width its
// precision gives and sign-extended.
bool ReadDecimalArg(FunctionContext* ctx, const DecimalVal& v, __int128* out) {
  const FunctionContext::TypeDesc* arg = ctx->GetArgType(0);
  if (arg == nullptr) {
    ctx->SetError("decimal aggregate called without an argument type");
    return false;
  }
  if (arg->precision <= 9) {
    *out = v.val4;
  } else if (arg->precision <= 18) {
    *out = v.val8;
  } else {
    *out = v.val16;
  }
  return true;
}

// dst += addend, or the overflow marker when the sum would leave 38 digits
// or either side already holds it.
void AddDecimal(__int128 addend, DecimalVal* dst) {
  if (dst->is_null) {
    dst->is_null = false;
    dst->val16 = 0;
  }
  __int128 sum;
  if (IsOverflowed(dst->val16) || IsOverflowed(addend) ||
      __builtin_add_overflow(dst->val16, addend, &sum) || IsOverflowed(sum)) {
    dst->val16 = AggregateFunctions::DECIMAL_SUM_OVERFLOW;
    return;
  }
  dst->val16 = sum;
}

template <typename T>
bool Less(const T& a, const T& b) {
  return a.val < b.val;
}

template <>
bool Less(const TimestampVal& a, const TimestampVal& b) {
  return TimestampValue::FromTimestampVal(a) < TimestampValue::FromTimestampVal(b);
}

template <>
bool Less(const StringVal& a, const StringVal& b) {
  return StringValue::FromStringVal(a) < StringValue::FromStringVal(b);
}

// Whether 'src' replaces a non-NULL 'dst' for min (is_min) or max.
template <typename T>
bool Replaces(FunctionContext*, const T& src, const T& dst, bool is_min) {
  return is_min ? Less(src, dst) : Less(dst, src);
}

template <>
bool Replaces(FunctionContext* ctx, const DecimalVal& src, const DecimalVal& dst, bool is_min) {
  __int128 s, d;
  if (!ReadDecimalArg(ctx, src, &s) || !ReadDecimalArg(ctx, dst, &d)) return false;
  return is_min ? s < d : d < s;
}

template <typename T>
void MinMax(FunctionContext* ctx, const T& src, T* dst, bool is_min) {
  if (src.is_null) return;
  if (dst->is_null || Replaces(ctx, src, *dst, is_min)) *dst = src;
}

// A string min or max keeps its own copy of the winner in context memory.
void StringMinMax(FunctionContext* ctx, const StringVal& src, StringVal* dst, bool is_min) {
  if (src.is_null) return;
  if (!dst->is_null && !Replaces(ctx, src, *dst, is_min)) return;
  uint8_t* copy = nullptr;
  if (src.len > 0) {
    copy = ctx->Allocate(src.len);
    // The context holds the error (memory limit); the query fails with it.
    if (copy == nullptr) return;
    memcpy(copy, src.ptr, src.len);
  }
  if (!dst->is_null) ctx->Free(dst->ptr);
  *dst = StringVal(copy, src.len);
}

}  // namespace

const StringVal AggregateFunctions::DEFAULT_CONCAT_SEPARATOR(
    reinterpret_cast<uint8_t*>(const_cast<char*>(DEFAULT_SEPARATOR_BYTES)), 2);

const __int128 AggregateFunctions::DECIMAL_SUM_OVERFLOW = MAX_DECIMAL + 1;

void AggregateFunctions::InitNull(FunctionContext*, AnyVal* dst) { dst->is_null = true; }

void AggregateFunctions::InitNullString(FunctionContext*, StringVal* dst) {
  dst->is_null = true;
  dst->ptr = nullptr;
  dst->len = 0;
}

template <typename T>
void AggregateFunctions::InitZero(FunctionContext*, T* dst) {
  dst->is_null = false;
  dst->val = 0;
}

template <>
void AggregateFunctions::InitZero(FunctionContext*, DecimalVal* dst) {
  dst->is_null = false;
  dst->val16 = 0;
}

void AggregateFunctions::CountUpdate(FunctionContext* ctx, const AnyVal& src, BigIntVal* dst) {
  if (dst->is_null) {
    // Only a plan whose init is not InitZero gets here.
    ctx->SetError("count started from a NULL intermediate");
    return;
  }
  if (!src.is_null) ++dst->val;
}

void AggregateFunctions::CountStarUpdate(FunctionContext* ctx, BigIntVal* dst) {
  if (dst->is_null) {
    ctx->SetError("count started from a NULL intermediate");
    return;
  }
  ++dst->val;
}

template <typename SRC_VAL, typename DST_VAL>
void AggregateFunctions::Sum(FunctionContext*, const SRC_VAL& src, DST_VAL* dst) {
  if (src.is_null) return;
  if (dst->is_null) {
    dst->is_null = false;
    dst->val = 0;
  }
  if constexpr (std::is_same<DST_VAL, BigIntVal>::value) {
    // Two's-complement wrap at 64 bits, without signed overflow.
    dst->val = static_cast<int64_t>(static_cast<uint64_t>(dst->val) +
                                    static_cast<uint64_t>(static_cast<int64_t>(src.val)));
  } else {
    dst->val += static_cast<double>(src.val);
  }
}

void AggregateFunctions::SumUpdate(FunctionContext* ctx, const DecimalVal& src, DecimalVal* dst) {
  if (src.is_null) return;
  __int128 v;
  if (!ReadDecimalArg(ctx, src, &v)) return;
  AddDecimal(v, dst);
}

void AggregateFunctions::SumMerge(FunctionContext*, const DecimalVal& src, DecimalVal* dst) {
  if (src.is_null) return;
  AddDecimal(src.val16, dst);
}

DecimalVal AggregateFunctions::DecimalSumFinalize(FunctionContext* ctx, const DecimalVal& src) {
  if (src.is_null || !IsOverflowed(src.val16)) return src;
  ctx->impl()->LogOverflow();
  return DecimalVal::null();
}

template <typename T>
void AggregateFunctions::Min(FunctionContext* ctx, const T& src, T* dst) {
  MinMax(ctx, src, dst, true);
}

template <typename T>
void AggregateFunctions::Max(FunctionContext* ctx, const T& src, T* dst) {
  MinMax(ctx, src, dst, false);
}

template <>
void AggregateFunctions::Min(FunctionContext* ctx, const StringVal& src, StringVal* dst) {
  StringMinMax(ctx, src, dst, true);
}

template <>
void AggregateFunctions::Max(FunctionContext* ctx, const StringVal& src, StringVal* dst) {
  StringMinMax(ctx, src, dst, false);
}

void AggregateFunctions::StringConcat(FunctionContext* ctx, const StringVal& src,
                                      StringVal* result) {
  StringConcat(ctx, src, DEFAULT_CONCAT_SEPARATOR, result);
}

void AggregateFunctions::StringConcat(FunctionContext* ctx, const StringVal& src,
                                      const StringVal& separator, StringVal* result) {
  if (src.is_null) return;
  if (result->is_null) {
    uint8_t* copy = nullptr;
    if (src.len > 0) {
      copy = ctx->Allocate(src.len);
      if (copy == nullptr) return;
      memcpy(copy, src.ptr, src.len);
    }
    *result = StringVal(copy, src.len);
    return;
  }
  const StringVal& sep = separator.is_null ? DEFAULT_CONCAT_SEPARATOR : separator;
  int64_t new_len = static_cast<int64_t>(result->len) + sep.len + src.len;
  if (new_len > MAX_STRING_LEN) {
    std::string msg = "group_concat result would be " + std::to_string(new_len) +
                      " bytes, more than the largest string of " +
                      std::to_string(MAX_STRING_LEN) + " bytes";
    ctx->SetError(msg.c_str());
    return;
  }
  if (new_len == result->len) return;
  uint8_t* buffer = ctx->Reallocate(result->ptr, static_cast<int>(new_len));
  // On failure the context holds the error and the old value stays whole.
  if (buffer == nullptr) return;
  if (sep.len > 0) memcpy(buffer + result->len, sep.ptr, sep.len);
  if (src.len > 0) memcpy(buffer + result->len + sep.len, src.ptr, src.len);
  result->ptr = buffer;
  result->len = static_cast<int32_t>(new_len);
}

StringVal AggregateFunctions::StringValSerializeOrFinalize(FunctionContext* ctx,
                                                          const StringVal& src) {
  if (src.is_null) return src;
  StringVal result(ctx, src.len);
  if (!result.is_null && src.len > 0) memcpy(result.ptr, src.ptr, src.len);
  ctx->Free(src.ptr);
  return result;
}

// The instances plans name.
template void AggregateFunctions::InitZero(FunctionContext*, BigIntVal*);
template void AggregateFunctions::InitZero(FunctionContext*, DoubleVal*);

template void AggregateFunctions::Sum(FunctionContext*, const TinyIntVal&, BigIntVal*);
template void AggregateFunctions::Sum(FunctionContext*, const SmallIntVal&, BigIntVal*);
template void AggregateFunctions::Sum(FunctionContext*, const IntVal&, BigIntVal*);
template void AggregateFunctions::Sum(FunctionContext*, const BigIntVal&, BigIntVal*);
template void AggregateFunctions::Sum(FunctionContext*, const FloatVal&, DoubleVal*);
template void AggregateFunctions::Sum(FunctionContext*, const DoubleVal&, DoubleVal*);

#define MIN_MAX_INSTANCES(T)                                             \
  template void AggregateFunctions::Min(FunctionContext*, const T&, T*); \
  template void AggregateFunctions::Max(FunctionContext*, const T&, T*);
MIN_MAX_INSTANCES(BooleanVal)
MIN_MAX_INSTANCES(TinyIntVal)
MIN_MAX_INSTANCES(SmallIntVal)
MIN_MAX_INSTANCES(IntVal)
MIN_MAX_INSTANCES(BigIntVal)
MIN_MAX_INSTANCES(FloatVal)
MIN_MAX_INSTANCES(DoubleVal)
MIN_MAX_INSTANCES(TimestampVal)
MIN_MAX_INSTANCES(DecimalVal)
#undef MIN_MAX_INSTANCES

}  // namespace orvex
