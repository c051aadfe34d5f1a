// Copyright (c) the Orvex developers.

#include "exprs/aggregate-functions.h"

#include <cmath>
#include <cstring>
#include <string>
#include <type_traits>

#include <glog/logging.h>

#include "exprs/anyval-util.h"
#include "runtime/string-value.inline.h"
#include "runtime/timestamp-value.h"
#include "udf/udf-internal.h"

// The HyperLogLog update and merge, and the intermediate checks, shared
// with the code generator's module.
#include "exprs/aggregate-functions-ir.cc"

namespace orvex {

namespace {

// Implements a query engine's aggregates as steps over an intermediate value: count, sum, min and
// max, string concatenation, two bitmap distinct-count estimators, HyperLogLog, and variance with
// standard deviation. An init sets the empty state, an update folds in one row, a merge folds in
// another intermediate, and a finalize turns the state into the result. Simple aggregates keep the
// state in the value itself, while the estimators and variance keep it as raw bytes in a
// fixed-length StringVal whose buffer comes from the FunctionContext. Those buffers have to be
// returned to the context, which the string and fixed-length finalizers do. Failures are reported
// through the context rather than by return value, so a step that fails simply stops.
const char DEFAULT_SEPARATOR_BYTES[] = ", ";

// The largest magnitude of a 38-digit unscaled value: 10^38 - 1.
constexpr __int128 MaxDecimal38() {
  // 10^38 still fits a signed 128-bit integer, whose maximum is about 1.7 * 10^38, so the loop
  // does not overflow.
  __int128 v = 1;
  for (int i = 0; i < 38; ++i) v *= 10;
  return v - 1;
}
constexpr __int128 MAX_DECIMAL = MaxDecimal38();

// The range is symmetric. The overflow marker is 10^38, one past the limit, so it tests as
// overflowed here while no valid 38-digit value does.
bool IsOverflowed(__int128 v) { return v > MAX_DECIMAL || v < -MAX_DECIMAL; }

// The unscaled value of a decimal argument, read at the width its
// precision gives and sign-extended.
bool ReadDecimalArg(FunctionContext* ctx, const DecimalVal& v, __int128* out) {
  // The type always comes from argument 0, so callers may only pass values stored at that
  // argument's width. Sum intermediates are held in val16 whatever the argument's precision and
  // must not be read through here.
  const FunctionContext::TypeDesc* arg = ctx->GetArgType(0);
  if (arg == nullptr) {
    ctx->SetError("decimal aggregate called without an argument type");
    return false;
  }
  // Nine digits fit 32 bits (999,999,999 is below 2^31) and eighteen fit 64 bits, which sets the
  // two limits.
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
  // The first non-NULL addend turns a NULL sum into zero plus that addend, so a sum that never
  // sees a value stays NULL.
  if (dst->is_null) {
    dst->is_null = false;
    dst->val16 = 0;
  }
  // Two valid operands can add up to nearly 2 * 10^38, beyond what 128 bits hold, so the addition
  // itself is checked as well as its result. Testing the operands first makes the marker sticky:
  // once a sum has overflowed, later negative addends cannot bring it back into range. Overflow in
  // either direction stores the same positive marker.
  __int128 sum;
  if (IsOverflowed(dst->val16) || IsOverflowed(addend) ||
      __builtin_add_overflow(dst->val16, addend, &sum) || IsOverflowed(sum)) {
    dst->val16 = AggregateFunctions::DECIMAL_SUM_OVERFLOW;
    return;
  }
  dst->val16 = sum;
}

// The general case compares the val member; types that need another comparison are specialized
// below.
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

// Min and max keep a decimal exactly as the argument delivered it, so both sides are read at the
// argument's width. If the type is missing, the error is already set and returning false leaves
// dst as it was.
template <>
bool Replaces(FunctionContext* ctx, const DecimalVal& src, const DecimalVal& dst, bool is_min) {
  __int128 s, d;
  if (!ReadDecimalArg(ctx, src, &s) || !ReadDecimalArg(ctx, dst, &d)) return false;
  return is_min ? s < d : d < s;
}

template <typename T>
void MinMax(FunctionContext* ctx, const T& src, T* dst, bool is_min) {
  // NULL inputs are ignored. The test of dst->is_null must come before Replaces, which expects a
  // real value on both sides. The comparison is strict, so on a tie the earlier value stays.
  if (src.is_null) return;
  if (dst->is_null || Replaces(ctx, src, *dst, is_min)) *dst = src;
}

// A string min or max keeps its own copy of the winner in context memory.
void StringMinMax(FunctionContext* ctx, const StringVal& src, StringVal* dst, bool is_min) {
  if (src.is_null) return;
  // Returning here for a loser or a tie avoids an allocation for rows that do not change the
  // result.
  if (!dst->is_null && !Replaces(ctx, src, *dst, is_min)) return;
  uint8_t* copy = nullptr;
  if (src.len > 0) {
    copy = ctx->Allocate(src.len);
    // The context holds the error (memory limit); the query fails with it.
    if (copy == nullptr) return;
    memcpy(copy, src.ptr, src.len);
  }
  // The old winner is released only after the new copy exists, so a failed allocation above leaves
  // dst intact and still owned by the context.
  if (!dst->is_null) ctx->Free(dst->ptr);
  *dst = StringVal(copy, src.len);
}

}  // namespace

// The length 2 leaves out the terminating zero byte. The pointer refers to a constant array, with
// const cast away only to fit the StringVal constructor, so this value must never be written
// through or freed.
const StringVal AggregateFunctions::DEFAULT_CONCAT_SEPARATOR(
    reinterpret_cast<uint8_t*>(const_cast<char*>(DEFAULT_SEPARATOR_BYTES)), 2);

const __int128 AggregateFunctions::DECIMAL_SUM_OVERFLOW = MAX_DECIMAL + 1;

// Only the flag is set and the value is left untouched, which is why Sum and AddDecimal write
// their own zero when they meet a NULL dst.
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

// DecimalVal has no val member. The full 128-bit field is cleared because decimal sums accumulate
// there.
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
  // Counts only rows whose argument is not NULL; CountStarUpdate has no argument to test and
  // counts each call.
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
  // A NULL row leaves dst alone, so when the intermediate starts as NULL, a group with only NULL
  // rows sums to NULL and not to 0.
  if (src.is_null) return;
  if (dst->is_null) {
    dst->is_null = false;
    dst->val = 0;
  }
  // The source is sign-extended to 64 bits before the unsigned cast, so a TinyInt of -1 becomes
  // 2^64 - 1 and adding it subtracts one. The largest BigInt plus 1 wraps to the smallest.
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
  // The argument has to be widened from its own storage width here, whereas SumMerge reads val16
  // directly because its input is an intermediate that AddDecimal wrote.
  if (!ReadDecimalArg(ctx, src, &v)) return;
  AddDecimal(v, dst);
}

void AggregateFunctions::SumMerge(FunctionContext*, const DecimalVal& src, DecimalVal* dst) {
  if (src.is_null) return;
  AddDecimal(src.val16, dst);
}

DecimalVal AggregateFunctions::DecimalSumFinalize(FunctionContext* ctx, const DecimalVal& src) {
  // The marker survives updates and merges and is turned into a logged overflow and a NULL result
  // only here. A sum that was NULL to begin with passes through without a log entry.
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

// Strings need their own version because the general MinMax would copy just the pointer, leaving
// the intermediate tied to the input row's memory.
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
  // NULL values add neither text nor a separator.
  if (src.is_null) return;
  // A NULL result means no value has been taken yet, so the first one is copied without its
  // separator. An empty first string still makes the result non-NULL, and a following "b" then
  // gives ", b" with the default separator.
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
  // Added in 64 bits because three 32-bit lengths could overflow an int before the limit is
  // checked. Appending "b" to "a" with the default separator gives 1 + 2 + 1 = 4 bytes, "a, b".
  int64_t new_len = static_cast<int64_t>(result->len) + sep.len + src.len;
  if (new_len > MAX_STRING_LEN) {
    std::string msg = "group_concat result would be " + std::to_string(new_len) +
                      " bytes, more than the largest string of " +
                      std::to_string(MAX_STRING_LEN) + " bytes";
    ctx->SetError(msg.c_str());
    return;
  }
  // Reached when both separator and value are empty; there is nothing to append, so the buffer is
  // not resized.
  if (new_len == result->len) return;
  uint8_t* buffer = ctx->Reallocate(result->ptr, static_cast<int>(new_len));
  // On failure the context holds the error and the old value stays whole.
  if (buffer == nullptr) return;
  // result->len still holds the old length here and serves as the write offset for both copies, so
  // it may only be updated after them.
  if (sep.len > 0) memcpy(buffer + result->len, sep.ptr, sep.len);
  if (src.len > 0) memcpy(buffer + result->len + sep.len, src.ptr, src.len);
  result->ptr = buffer;
  result->len = static_cast<int32_t>(new_len);
}

StringVal AggregateFunctions::StringValSerializeOrFinalize(FunctionContext* ctx,
                                                          const StringVal& src) {
  if (src.is_null) return src;
  // Copies the bytes into a string made by the StringVal constructor and then releases the
  // intermediate's buffer. The release happens even if that string could not be allocated, so src
  // must not be used after this call.
  StringVal result(ctx, src.len);
  if (!result.is_null && src.len > 0) memcpy(result.ptr, src.ptr, src.len);
  ctx->Free(src.ptr);
  return result;
}

namespace {

bool IsPcIntermediate(FunctionContext* ctx, const StringVal& v, const char* what) {
  return IsFixedIntermediate(ctx, v, AggregateFunctions::PC_INTERMEDIATE_LEN, what);
}

// For a finalize: whether 'src' is an intermediate of 'len' bytes; if not,
// the query fails and whatever buffer it has goes back to the context.
bool IsFinalizable(FunctionContext* ctx, const StringVal& src, int len, const char* what) {
  // On true the buffer still belongs to the caller, which has to free it, as EstimateText and
  // VarianceFinalize do. On false it has already been freed, so the caller must not free it again.
  if (IsFixedIntermediate(ctx, src, len, what)) return true;
  if (!src.is_null) ctx->Free(src.ptr);
  return false;
}

// A non-NULL intermediate of 'len' zero bytes from the context.
void InitFixedIntermediate(FunctionContext* ctx, int len, StringVal* dst) {
  uint8_t* buffer = ctx->Allocate(len);
  if (buffer == nullptr) {
    // The context holds the error (memory limit); the query fails with it.
    *dst = StringVal::null();
    return;
  }
  // All zero bytes are the valid empty state of each user: bitmaps with no bit set, HyperLogLog
  // registers at 0, and a variance state with count, mean and m2 at zero.
  memset(buffer, 0, len);
  *dst = StringVal(buffer, len);
}

// The decimal text of 'estimate' in the context's local memory; the
// intermediate's buffer goes back to the context.
StringVal EstimateText(FunctionContext* ctx, int64_t estimate, const StringVal& src) {
  // The estimate arrives already computed, so src is needed only for its buffer, which is freed
  // whether or not the result string could be allocated.
  std::string text = std::to_string(estimate);
  StringVal result(ctx, static_cast<int32_t>(text.size()));
  if (!result.is_null) memcpy(result.ptr, text.data(), text.size());
  ctx->Free(src.ptr);
  return result;
}

// The variance state of a 24-byte intermediate (alignment-free copies).
KnuthVarianceState LoadState(const StringVal& v) {
  KnuthVarianceState state;
  memcpy(&state, v.ptr, sizeof(state));
  return state;
}

// Overwrites the existing buffer in place, so the caller must first have checked that it has the
// full length of the state.
void StoreState(const KnuthVarianceState& state, StringVal* v) {
  memcpy(v->ptr, &state, sizeof(state));
}

bool IsVarianceIntermediate(FunctionContext* ctx, const StringVal& v, const char* what) {
  return IsFixedIntermediate(ctx, v, sizeof(KnuthVarianceState), what);
}

// Combines two independent choices: the divisor (count - 1 for sample, count for population) and
// whether the square root is taken.
enum class VarianceForm { SAMPLE_VARIANCE, POP_VARIANCE, SAMPLE_STDDEV, POP_STDDEV };

StringVal VarianceFinalize(FunctionContext* ctx, const StringVal& src, VarianceForm form) {
  if (!IsFinalizable(ctx, src, sizeof(KnuthVarianceState),
                     "variance finalize of an intermediate that is not 24 bytes")) {
    return StringVal::null();
  }
  // The state is copied to a local before the buffer is freed, so everything below works without
  // src.
  KnuthVarianceState state = LoadState(src);
  ctx->Free(src.ptr);
  // No rows gives NULL. ComputeKnuthVariance relies on this check, since it would otherwise divide
  // by zero or by -1.
  if (state.count == 0) return StringVal::null();
  bool pop = form == VarianceForm::POP_VARIANCE || form == VarianceForm::POP_STDDEV;
  double variance = ComputeKnuthVariance(state, pop);
  if (form == VarianceForm::SAMPLE_STDDEV || form == VarianceForm::POP_STDDEV) {
    variance = std::sqrt(variance);
  }
  return ToStringVal(ctx, variance);
}

}  // namespace

void AggregateFunctions::PcInit(FunctionContext* ctx, StringVal* dst) {
  InitFixedIntermediate(ctx, PC_INTERMEDIATE_LEN, dst);
}

template <typename T>
void AggregateFunctions::PcUpdate(FunctionContext* ctx, const T& src, StringVal* dst) {
  if (src.is_null) return;
  if (!IsPcIntermediate(ctx, *dst, "PC update of an intermediate that is not 256 bytes")) return;
  FunctionContext::TypeDesc type;
  if (!HashType<T>(ctx, &type)) return;
  // Hashes the value once per bitmap, with the bitmap's index as seed, so each bitmap is an
  // independent observation of all values. The bit set is the number of trailing zeros: a hash of
  // 12 (binary 1100) sets bit 2. About half of the hashes set bit 0, a quarter bit 1, and so on. A
  // zero hash takes the last bit, because __builtin_ctz(0) is undefined.
  for (int i = 0; i < NUM_PC_BITMAPS; ++i) {
    uint32_t hash = AnyValUtil::Hash(src, type, i);
    SetPcBit(i, hash == 0 ? PC_BITMAP_LENGTH - 1 : __builtin_ctz(hash), dst->ptr);
  }
}

template <typename T>
void AggregateFunctions::PcsaUpdate(FunctionContext* ctx, const T& src, StringVal* dst) {
  if (src.is_null) return;
  if (!IsPcIntermediate(ctx, *dst, "PCSA update of an intermediate that is not 256 bytes")) return;
  FunctionContext::TypeDesc type;
  if (!HashType<T>(ctx, &type)) return;
  // Hashes once per row, with seed 0, where PcUpdate hashes once per bitmap. The work is much
  // smaller, and PcsaFinalize makes up for it by multiplying by the number of bitmaps.
  PcsaSetBit(AnyValUtil::Hash(src, type, 0), dst->ptr);
}

void AggregateFunctions::PcMerge(FunctionContext* ctx, const StringVal& src, StringVal* dst) {
  // A NULL row is skipped by an update, but a NULL incoming intermediate is rejected here, since
  // even an empty group has a full-length zeroed buffer.
  if (!IsPcIntermediate(ctx, src,
                        "PC merge of an incoming intermediate that is NULL or not 256 bytes")) {
    return;
  }
  if (!IsPcIntermediate(ctx, *dst, "PC merge into an intermediate that is not 256 bytes")) return;
  // The OR of two bitmaps equals the bitmap of the combined rows. Merge order does not matter, and
  // values seen on both sides are not counted twice. PC and PCSA intermediates share this layout
  // and this merge.
  for (int i = 0; i < PC_INTERMEDIATE_LEN; ++i) dst->ptr[i] |= src.ptr[i];
  if (VLOG_IS_ON(3)) {
    VLOG(3) << "UpdateMergeEstimateSlot Src Bit map:\n" << DistinctEstimateBitMapToString(src.ptr);
    VLOG(3) << "UpdateMergeEstimateSlot Dst Bit map:\n" << DistinctEstimateBitMapToString(dst->ptr);
  }
}

StringVal AggregateFunctions::PcFinalize(FunctionContext* ctx, const StringVal& src) {
  if (!IsFinalizable(ctx, src, PC_INTERMEDIATE_LEN,
                     "PC finalize of an intermediate that is not 256 bytes")) {
    return StringVal::null();
  }
  return EstimateText(ctx, static_cast<int64_t>(DistinceEstimateFinalize(src)), src);
}

StringVal AggregateFunctions::PcsaFinalize(FunctionContext* ctx, const StringVal& src) {
  if (!IsFinalizable(ctx, src, PC_INTERMEDIATE_LEN,
                     "PCSA finalize of an intermediate that is not 256 bytes")) {
    return StringVal::null();
  }
  // Each bitmap is taken to have seen only its share of the distinct values, so the per-bitmap
  // estimate is scaled up. The scaling comes before the cast to integer; truncating first would
  // multiply the lost fraction by 64.
  double estimate = DistinceEstimateFinalize(src) * NUM_PC_BITMAPS;
  return EstimateText(ctx, static_cast<int64_t>(estimate), src);
}

void AggregateFunctions::HllInit(FunctionContext* ctx, StringVal* dst) {
  InitFixedIntermediate(ctx, HLL_LEN, dst);
}

StringVal AggregateFunctions::HllFinalize(FunctionContext* ctx, const StringVal& src) {
  if (!IsFinalizable(ctx, src, HLL_LEN,
                     "HyperLogLog finalize of an intermediate that is not 1024 bytes")) {
    return StringVal::null();
  }
  // Single precision throughout: the digits are part of the result.
  float sum = 0.0f;
  int num_zero_registers = 0;
  for (int i = 0; i < HLL_LEN; ++i) {
    // Each register adds 2^-register, so an empty one adds 1. Empty registers are counted in the
    // same pass for the linear counting below.
    sum += std::pow(2.0f, -static_cast<float>(src.ptr[i]));
    if (src.ptr[i] == 0) ++num_zero_registers;
  }
  float harmonic = 1.0f / sum;
  const float alpha = 0.72054076f;
  // This is alpha * m^2 / sum with m = 1024. If each register held 1, sum would be 512 and the
  // estimate 1475.
  int64_t estimate = static_cast<int64_t>(((HLL_LEN * alpha) * HLL_LEN) * harmonic);
  // With an empty register, linear counting; there is no large-range
  // correction.
  if (num_zero_registers != 0) {
    // m * ln(m / empty registers): with all 1024 empty the result is 0, and with 512 empty it is
    // 1024 * ln 2, truncated to 709.
    estimate = static_cast<int64_t>(
        std::log(static_cast<float>(HLL_LEN) / static_cast<float>(num_zero_registers)) *
        static_cast<float>(HLL_LEN));
  }
  return EstimateText(ctx, estimate, src);
}

void AggregateFunctions::KnuthVarInit(FunctionContext* ctx, StringVal* dst) {
  InitFixedIntermediate(ctx, sizeof(KnuthVarianceState), dst);
}

template <typename T>
void AggregateFunctions::KnuthVarUpdate(FunctionContext* ctx, const T& src, StringVal* dst) {
  if (src.is_null) return;
  if (!IsVarianceIntermediate(ctx, *dst,
                              "variance update of an intermediate that is not 24 bytes")) {
    return;
  }
  // One step of the running mean and sum of squared deviations, which avoids keeping the rows or a
  // large sum of squares. For 2, 4, 6 the mean goes 2, 3, 4 and m2 goes 0, 2, 8.
  KnuthVarianceState state = LoadState(*dst);
  // Input is accumulated as double, so BigInt values beyond 2^53 may be rounded.
  double x = static_cast<double>(src.val);
  double n = static_cast<double>(state.count + 1);
  double delta = x - state.mean;
  double r = delta / n;
  state.mean += r;
  // Uses the count from before this row, so state.count must be updated after this line. For the
  // third value above: 2 * 3 * 1 + 2 = 8.
  state.m2 = ((static_cast<double>(state.count) * delta) * r) + state.m2;
  state.count = static_cast<int64_t>(n);
  StoreState(state, dst);
}

void AggregateFunctions::KnuthVarMerge(FunctionContext* ctx, const StringVal& src, StringVal* dst) {
  if (!IsVarianceIntermediate(ctx, src,
                              "variance merge of an incoming intermediate that is NULL or not "
                              "24 bytes")) {
    return;
  }
  if (!IsVarianceIntermediate(ctx, *dst,
                              "variance merge into an intermediate that is not 24 bytes")) {
    return;
  }
  KnuthVarianceState s = LoadState(src);
  KnuthVarianceState d = LoadState(*dst);
  // An empty source changes nothing, and leaving here also avoids 0 / 0 when both sides are empty.
  // An empty destination needs no special case: its weight is 0, so it takes over the mean and m2
  // of the source.
  if (s.count == 0) return;
  int64_t total;
  if (s.count < 0 || __builtin_add_overflow(d.count, s.count, &total)) {
    ctx->SetError("variance merge of an incoming intermediate with an impossible count");
    return;
  }
  // Merging {6} into {2, 4} has d at count 2, mean 3, m2 2 and s at count 1, mean 6, m2 0. Delta
  // is -3, the mean becomes 2/3 * -3 + 6 = 4, and m2 becomes 2/3 * 9 + 2 = 8, the same as updating
  // row by row.
  double delta = d.mean - s.mean;
  double n = static_cast<double>(total);
  d.mean = ((static_cast<double>(d.count) / n) * delta) + s.mean;
  // The counts' product in 64 bits, wrapping as the format's integers do.
  int64_t product = static_cast<int64_t>(static_cast<uint64_t>(s.count) *
                                         static_cast<uint64_t>(d.count));
  // d.count is still the old count in the product above and in the mean, so the total is stored
  // last.
  d.m2 = ((static_cast<double>(product) / n) * (delta * delta)) + (s.m2 + d.m2);
  // n back to an integer loses nothing below 2^53 rows; past that the
  // exact sum is kept rather than a conversion out of range.
  d.count = total;
  StoreState(d, dst);
}

StringVal AggregateFunctions::KnuthVarFinalize(FunctionContext* ctx, const StringVal& src) {
  return VarianceFinalize(ctx, src, VarianceForm::SAMPLE_VARIANCE);
}

StringVal AggregateFunctions::KnuthVarPopFinalize(FunctionContext* ctx, const StringVal& src) {
  return VarianceFinalize(ctx, src, VarianceForm::POP_VARIANCE);
}

StringVal AggregateFunctions::KnuthStddevFinalize(FunctionContext* ctx, const StringVal& src) {
  return VarianceFinalize(ctx, src, VarianceForm::SAMPLE_STDDEV);
}

StringVal AggregateFunctions::KnuthStddevPopFinalize(FunctionContext* ctx,
                                                     const StringVal& src) {
  return VarianceFinalize(ctx, src, VarianceForm::POP_STDDEV);
}

double DistinceEstimateFinalize(const StringVal& src) {
  // These checks act only in debug builds; otherwise the caller must have validated the
  // intermediate, as PcFinalize and PcsaFinalize do through IsFinalizable.
  DCHECK(!src.is_null) << "!src.is_null";
  DCHECK_EQ(src.len, AggregateFunctions::PC_INTERMEDIATE_LEN)
      << "src.len == NUM_PC_BITMAPS * PC_BITMAP_LENGTH / 8";
  if (VLOG_IS_ON(3)) {
    VLOG(3) << "FinalizeEstimateSlot Bit map:\n" << DistinctEstimateBitMapToString(src.ptr);
  }
  bool any_set = false;
  for (int i = 0; i < AggregateFunctions::PC_INTERMEDIATE_LEN; ++i) any_set |= src.ptr[i] != 0;
  // Without this exit an empty intermediate would give 2^0 / 0.77351, about 1.29, which truncates
  // to 1 instead of 0.
  if (!any_set) return 0.0;
  int sum = 0;
  // Adds up the length of the leading run in each bitmap: binary 10111 contributes 3, as the gap
  // at bit 3 ends the run. A full bitmap is handled apart because its complement is 0, for which
  // __builtin_ctz is undefined.
  for (int i = 0; i < AggregateFunctions::NUM_PC_BITMAPS; ++i) {
    uint32_t bitmap;
    memcpy(&bitmap, src.ptr + 4 * i, sizeof(bitmap));
    // The run of set bits from bit 0: the trailing zeros of its complement.
    sum += ~bitmap == 0 ? 32 : __builtin_ctz(~bitmap);
  }
  // 0.77351 in single precision, widened: the digits are part of the result.
  const double phi = static_cast<double>(0.77351f);
  // Two to the power of the average run, corrected by phi. An average run of 3 gives 8 / 0.77351,
  // about 10.34, which PcFinalize reports as 10 and PcsaFinalize, after scaling by 64, as 661.
  return std::pow(2.0, sum / static_cast<double>(AggregateFunctions::NUM_PC_BITMAPS)) / phi;
}

std::string DistinctEstimateBitMapToString(uint8_t* v) {
  std::string text;
  text.reserve(AggregateFunctions::NUM_PC_BITMAPS * (AggregateFunctions::PC_BITMAP_LENGTH + 1) +
               1);
  // One line per bitmap with bit 0 leftmost, so the run that the estimate counts appears as the
  // ones at the start of the line. Bit 10 of a bitmap, for example, is bit 2 of its second byte.
  for (int i = 0; i < AggregateFunctions::NUM_PC_BITMAPS; ++i) {
    for (int j = 0; j < AggregateFunctions::PC_BITMAP_LENGTH; ++j) {
      text += (v[4 * i + j / 8] >> (j % 8)) & 1 ? '1' : '0';
    }
    text += '\n';
  }
  text += '\n';
  return text;
}

double ComputeKnuthVariance(const KnuthVarianceState& state, bool pop) {
  // A single row has variance 0 in both forms; for the sample form this also avoids dividing by
  // count - 1 = 0. For 2, 4, 6 with m2 = 8, the population form gives 8 / 3 and the sample form 8
  // / 2 = 4.
  if (state.count == 1) return 0.0;
  if (pop) return state.m2 / static_cast<double>(state.count);
  return state.m2 / static_cast<double>(state.count - 1);
}

// The instances plans name.
template void AggregateFunctions::InitZero(FunctionContext*, BigIntVal*);
// The template bodies are defined in this source file, so other translation units can link only to
// instances that exist here. A new argument type needs its own line. DecimalVal is missing because
// its InitZero is an explicit specialization.
template void AggregateFunctions::InitZero(FunctionContext*, DoubleVal*);

// Integer arguments accumulate in BigIntVal and floating-point ones in DoubleVal, matching the two
// branches in Sum. Decimals go through SumUpdate and SumMerge instead.
template void AggregateFunctions::Sum(FunctionContext*, const TinyIntVal&, BigIntVal*);
template void AggregateFunctions::Sum(FunctionContext*, const SmallIntVal&, BigIntVal*);
template void AggregateFunctions::Sum(FunctionContext*, const IntVal&, BigIntVal*);
template void AggregateFunctions::Sum(FunctionContext*, const BigIntVal&, BigIntVal*);
template void AggregateFunctions::Sum(FunctionContext*, const FloatVal&, DoubleVal*);
template void AggregateFunctions::Sum(FunctionContext*, const DoubleVal&, DoubleVal*);

// StringVal is not in the list because its Min and Max are explicit specializations. DecimalVal
// and TimestampVal are, since they differ only in the helpers that MinMax calls.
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

#define ESTIMATE_INSTANCES(T)                                                        \
  template void AggregateFunctions::PcUpdate(FunctionContext*, const T&, StringVal*); \
  template void AggregateFunctions::PcsaUpdate(FunctionContext*, const T&, StringVal*);
ESTIMATE_INSTANCES(BooleanVal)
ESTIMATE_INSTANCES(TinyIntVal)
ESTIMATE_INSTANCES(SmallIntVal)
ESTIMATE_INSTANCES(IntVal)
ESTIMATE_INSTANCES(BigIntVal)
ESTIMATE_INSTANCES(FloatVal)
ESTIMATE_INSTANCES(DoubleVal)
ESTIMATE_INSTANCES(StringVal)
ESTIMATE_INSTANCES(TimestampVal)
ESTIMATE_INSTANCES(DecimalVal)
#undef ESTIMATE_INSTANCES

template void AggregateFunctions::KnuthVarUpdate(FunctionContext*, const TinyIntVal&, StringVal*);
template void AggregateFunctions::KnuthVarUpdate(FunctionContext*, const SmallIntVal&, StringVal*);
template void AggregateFunctions::KnuthVarUpdate(FunctionContext*, const IntVal&, StringVal*);
template void AggregateFunctions::KnuthVarUpdate(FunctionContext*, const BigIntVal&, StringVal*);
template void AggregateFunctions::KnuthVarUpdate(FunctionContext*, const FloatVal&, StringVal*);
template void AggregateFunctions::KnuthVarUpdate(FunctionContext*, const DoubleVal&, StringVal*);

}  // namespace orvex
