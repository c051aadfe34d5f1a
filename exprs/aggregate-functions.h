// Copyright (c) the Orvex developers.
//
// The built-in aggregates that keep an ordinary value as intermediate:
// count, count(*), sum, min, max and the group string concatenation, with
// the shared init functions and the serialize/finalize of string
// intermediates. They follow the UDF ABI: the aggregate call's context
// first, inputs as const UDF values, the intermediate through a pointer.
// Plans name them by their mangled symbols (exprs/builtins/aggregate.tsv).

#ifndef ORVEX_EXPRS_AGGREGATE_FUNCTIONS_H
#define ORVEX_EXPRS_AGGREGATE_FUNCTIONS_H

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
};

}  // namespace orvex

#endif
