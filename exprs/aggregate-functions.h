// Copyright (c) the Orvex developers.
//
// The built-in aggregates: count, count(*), sum, min, max and the group
// string concatenation, with the shared init functions and the
// serialize/finalize of string intermediates; the distinct-value
// estimators PC, PCSA and HyperLogLog; variance and standard deviation.
// They follow the UDF ABI: the aggregate call's context first, inputs as
// const UDF values, the intermediate through a pointer.
// Plans name them by their mangled symbols (exprs/builtins/aggregate.tsv).

#ifndef ORVEX_EXPRS_AGGREGATE_FUNCTIONS_H
#define ORVEX_EXPRS_AGGREGATE_FUNCTIONS_H

#include <cstdint>
#include <string>

#include "udf/udf.h"

namespace orvex {

using orvex_udf::AnyVal;
using orvex_udf::BigIntVal;
using orvex_udf::BooleanVal;
using orvex_udf::DecimalVal;
using orvex_udf::DoubleVal;
using orvex_udf::FloatVal;
using orvex_udf::FunctionContext;
using orvex_udf::IntVal;
using orvex_udf::SmallIntVal;
using orvex_udf::StringVal;
using orvex_udf::TimestampVal;
using orvex_udf::TinyIntVal;

class AggregateFunctions {
 public:
  // ", ": the separator of the concatenation when none (or NULL) is given.
  static const StringVal DEFAULT_CONCAT_SEPARATOR;

  // The longest string a StringVal holds; a concatenation that would pass
  // it is an error.
  static const int64_t MAX_STRING_LEN = 2147483647;

  // The 16-byte value a decimal sum holds once it has overflowed: one past
  // the largest 38-digit magnitude. It is sticky: every later update and
  // merge keeps it, and a sum that arrives holding it (from another
  // fragment) makes the destination hold it. DecimalSumFinalize turns it
  // into NULL.
  static const __int128 DECIMAL_SUM_OVERFLOW;

  // Inits.
  static void InitNull(FunctionContext* ctx, AnyVal* dst);
  static void InitNullString(FunctionContext* ctx, StringVal* dst);
  template <typename T>
  static void InitZero(FunctionContext* ctx, T* dst);

  // count(expr) and count(*). The intermediate starts at 0 (InitZero) and
  // counts merge with Sum<BigIntVal, BigIntVal>.
  static void CountUpdate(FunctionContext* ctx, const AnyVal& src, BigIntVal* dst);
  static void CountStarUpdate(FunctionContext* ctx, BigIntVal* dst);

  // Integer sums (wrapping at 64 bits) and floating sums (in double).
  template <typename SRC_VAL, typename DST_VAL>
  static void Sum(FunctionContext* ctx, const SRC_VAL& src, DST_VAL* dst);

  // Decimal sums: the argument is read at the width its precision gives;
  // the intermediate is always 16 bytes. A sum whose magnitude would pass
  // 10^38 - 1 becomes DECIMAL_SUM_OVERFLOW.
  static void SumUpdate(FunctionContext* ctx, const DecimalVal& src, DecimalVal* dst);
  static void SumMerge(FunctionContext* ctx, const DecimalVal& src, DecimalVal* dst);
  // The result of a decimal sum: NULL for an overflowed one, logged once
  // per aggregate call as "Expression overflowed, returning NULL".
  static DecimalVal DecimalSumFinalize(FunctionContext* ctx, const DecimalVal& src);

  // Update and merge of min and max; ties keep dst.
  template <typename T>
  static void Min(FunctionContext* ctx, const T& src, T* dst);
  template <typename T>
  static void Max(FunctionContext* ctx, const T& src, T* dst);

  // group_concat, with ", " or the given separator (", " when NULL).
  static void StringConcat(FunctionContext* ctx, const StringVal& src, StringVal* result);
  static void StringConcat(FunctionContext* ctx, const StringVal& src,
                           const StringVal& separator, StringVal* result);

  // Serialize and finalize of string intermediates: a copy in the
  // context's local memory; the intermediate's own buffer is freed.
  static StringVal StringValSerializeOrFinalize(FunctionContext* ctx, const StringVal& src);

  // Distinct-value estimators. Their intermediates travel between daemons
  // as STRING bytes, so the layouts are fixed:
  // - PC and PCSA: 64 bitmaps of 32 bits, bitmap i the little-endian word
  //   at bytes 4i..4i+3 (256 bytes). Merge is a bitwise OR.
  // - HyperLogLog: 1024 one-byte registers (rank, 0 = empty). Merge is a
  //   byte-wise maximum.
  // PC and PCSA hash with HashUtil::Hash, which differs between processors
  // with and without SSE4.2: bitmaps built on the two kinds do not agree,
  // so a cluster that mixes them merges estimates of different hashes.
  // HyperLogLog hashes with 64-bit FNV, the same everywhere.
  // An intermediate that arrives NULL or of another length (a peer of
  // another version, damaged bytes) fails the query with an error.
  static const int NUM_PC_BITMAPS = 64;
  static const int PC_BITMAP_LENGTH = 32;
  static const int PC_INTERMEDIATE_LEN = NUM_PC_BITMAPS * PC_BITMAP_LENGTH / 8;
  static const int HLL_PRECISION = 10;
  static const int HLL_LEN = 1 << HLL_PRECISION;
  // The rank of a 64-bit hash whose bits above the register index are all
  // zero: one more than the number of those bits, as if the lowest set bit
  // lay just past them.
  static const uint8_t HLL_EMPTY_TAIL_RANK = 1 + (64 - HLL_PRECISION);

  static void PcInit(FunctionContext* ctx, StringVal* dst);
  template <typename T>
  static void PcUpdate(FunctionContext* ctx, const T& src, StringVal* dst);
  template <typename T>
  static void PcsaUpdate(FunctionContext* ctx, const T& src, StringVal* dst);
  static void PcMerge(FunctionContext* ctx, const StringVal& src, StringVal* dst);
  static StringVal PcFinalize(FunctionContext* ctx, const StringVal& src);
  static StringVal PcsaFinalize(FunctionContext* ctx, const StringVal& src);

  static void HllInit(FunctionContext* ctx, StringVal* dst);
  // Also compiled into the code generator's module, where generated
  // aggregation loops call them directly (exprs/aggregate-functions-ir.cc).
  template <typename T>
  static void HllUpdate(FunctionContext* ctx, const T& src, StringVal* dst);
  static void HllMerge(FunctionContext* ctx, const StringVal& src, StringVal* dst);
  static StringVal HllFinalize(FunctionContext* ctx, const StringVal& src);

  // Where one hash lands. PCSA: bitmap = hash mod 64, bit = trailing zeros
  // of hash >> 6, or 31 when that is 0 (hash 0..63). HyperLogLog: register
  // = hash mod 1024, rank = 1 + trailing zeros of hash >> 10, or
  // HLL_EMPTY_TAIL_RANK when that is 0; a hash of 0 changes nothing.
  static void PcsaSetBit(uint32_t hash, uint8_t* bitmaps) {
    uint32_t rest = hash >> 6;
    SetPcBit(hash % NUM_PC_BITMAPS, rest == 0 ? PC_BITMAP_LENGTH - 1 : __builtin_ctz(rest),
             bitmaps);
  }
  static void HllRaise(uint64_t hash, uint8_t* registers) {
    if (hash == 0) return;
    uint64_t rest = hash >> HLL_PRECISION;
    uint8_t rank = rest == 0 ? HLL_EMPTY_TAIL_RANK : 1 + __builtin_ctzll(rest);
    uint8_t* reg = registers + hash % HLL_LEN;
    if (*reg < rank) *reg = rank;
  }
  // Bit 'bit' (0 = least significant) of bitmap 'bitmap'.
  static void SetPcBit(int bitmap, int bit, uint8_t* bitmaps) {
    bitmaps[bitmap * 4 + bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
  }

  // Variance and standard deviation: one running state (Knuth's mean and
  // sum of squared differences), four finalize forms. The state is a
  // 24-byte STRING intermediate, laid out as KnuthVarianceState
  // (little-endian); NULL results for no input.
  static void KnuthVarInit(FunctionContext* ctx, StringVal* dst);
  template <typename T>
  static void KnuthVarUpdate(FunctionContext* ctx, const T& src, StringVal* dst);
  static void KnuthVarMerge(FunctionContext* ctx, const StringVal& src, StringVal* dst);
  static StringVal KnuthVarFinalize(FunctionContext* ctx, const StringVal& src);
  static StringVal KnuthVarPopFinalize(FunctionContext* ctx, const StringVal& src);
  static StringVal KnuthStddevFinalize(FunctionContext* ctx, const StringVal& src);
  static StringVal KnuthStddevPopFinalize(FunctionContext* ctx, const StringVal& src);
};

// The PC estimate of a 256-byte bitmap intermediate (the caller has checked
// its length): 0 when no bit is set, else 2^(S/64) / 0.77351 where S sums,
// over the bitmaps, the run of set bits from bit 0.
double DistinceEstimateFinalize(const StringVal& src);

// The bitmaps as 64 lines of 32 "0"/"1" (bit 0 first) and an empty line,
// for logging.
std::string DistinctEstimateBitMapToString(uint8_t* v);

struct KnuthVarianceState {
  double mean;
  double m2;
  int64_t count;
};
static_assert(sizeof(KnuthVarianceState) == 24, "the state is an exchange format");

// Population (pop) or sample variance of the state; 0 for one value.
double ComputeKnuthVariance(const KnuthVarianceState& state, bool pop);

}  // namespace orvex

#endif
