// Copyright (c) the Orvex developers.
//
// Built-ins written against the UDF interface, reached through the UDF call
// expression like a user's function.

#ifndef ORVEX_EXPRS_UDF_BUILTINS_H
#define ORVEX_EXPRS_UDF_BUILTINS_H

#include "udf/udf.h"

namespace orvex {

class UdfBuiltins {
 public:
  static orvex_udf::DoubleVal Abs(orvex_udf::FunctionContext* context,
                                  const orvex_udf::DoubleVal& v);
  static orvex_udf::DoubleVal Pi(orvex_udf::FunctionContext* context);
  // Each byte through the C locale's tolower, into a string of the context.
  static orvex_udf::StringVal Lower(orvex_udf::FunctionContext* context,
                                    const orvex_udf::StringVal& str);

  static orvex_udf::TinyIntVal MaxTinyInt(orvex_udf::FunctionContext* context);
  static orvex_udf::TinyIntVal MinTinyInt(orvex_udf::FunctionContext* context);
  static orvex_udf::SmallIntVal MaxSmallInt(orvex_udf::FunctionContext* context);
  static orvex_udf::SmallIntVal MinSmallInt(orvex_udf::FunctionContext* context);
  static orvex_udf::IntVal MaxInt(orvex_udf::FunctionContext* context);
  static orvex_udf::IntVal MinInt(orvex_udf::FunctionContext* context);
  static orvex_udf::BigIntVal MaxBigInt(orvex_udf::FunctionContext* context);
  static orvex_udf::BigIntVal MinBigInt(orvex_udf::FunctionContext* context);

  // False, not NULL, for a NULL argument.
  static orvex_udf::BooleanVal IsNan(orvex_udf::FunctionContext* context,
                                     const orvex_udf::DoubleVal& val);
  static orvex_udf::BooleanVal IsInf(orvex_udf::FunctionContext* context,
                                     const orvex_udf::DoubleVal& val);
};

}  // namespace orvex

#endif
