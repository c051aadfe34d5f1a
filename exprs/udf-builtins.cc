// Copyright (c) the Orvex developers.

#include "exprs/udf-builtins.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "exprs/string-ops.h"
#include "runtime/string-value.h"

namespace orvex {

using orvex_udf::BigIntVal;
using orvex_udf::BooleanVal;
using orvex_udf::DoubleVal;
using orvex_udf::FunctionContext;
using orvex_udf::IntVal;
using orvex_udf::SmallIntVal;
using orvex_udf::StringVal;
using orvex_udf::TinyIntVal;

DoubleVal UdfBuiltins::Abs(FunctionContext* context, const DoubleVal& v) {
  if (v.is_null) return v;
  return DoubleVal(fabs(v.val));
}

DoubleVal UdfBuiltins::Pi(FunctionContext* context) { return DoubleVal(M_PI); }

StringVal UdfBuiltins::Lower(FunctionContext* context, const StringVal& str) {
  if (str.is_null) return StringVal::null();
  StringVal result(context, str.len);
  // Null when the context could not allocate (its error is recorded).
  if (result.is_null || str.len == 0) return result;
  string_ops::Lower(StringValue::FromStringVal(str), reinterpret_cast<char*>(result.ptr));
  return result;
}

TinyIntVal UdfBuiltins::MaxTinyInt(FunctionContext* context) {
  return TinyIntVal(std::numeric_limits<int8_t>::max());
}
TinyIntVal UdfBuiltins::MinTinyInt(FunctionContext* context) {
  return TinyIntVal(std::numeric_limits<int8_t>::min());
}
SmallIntVal UdfBuiltins::MaxSmallInt(FunctionContext* context) {
  return SmallIntVal(std::numeric_limits<int16_t>::max());
}
SmallIntVal UdfBuiltins::MinSmallInt(FunctionContext* context) {
  return SmallIntVal(std::numeric_limits<int16_t>::min());
}
IntVal UdfBuiltins::MaxInt(FunctionContext* context) {
  return IntVal(std::numeric_limits<int32_t>::max());
}
IntVal UdfBuiltins::MinInt(FunctionContext* context) {
  return IntVal(std::numeric_limits<int32_t>::min());
}
BigIntVal UdfBuiltins::MaxBigInt(FunctionContext* context) {
  return BigIntVal(std::numeric_limits<int64_t>::max());
}
BigIntVal UdfBuiltins::MinBigInt(FunctionContext* context) {
  return BigIntVal(std::numeric_limits<int64_t>::min());
}

BooleanVal UdfBuiltins::IsNan(FunctionContext* context, const DoubleVal& val) {
  if (val.is_null) return BooleanVal(false);
  return BooleanVal(std::isnan(val.val));
}

BooleanVal UdfBuiltins::IsInf(FunctionContext* context, const DoubleVal& val) {
  if (val.is_null) return BooleanVal(false);
  return BooleanVal(std::isinf(val.val));
}

}  // namespace orvex
