// Copyright (c) the Orvex developers.
//
// The sizes, alignments and member offsets of the UDF interface's types in
// a fixed order: X(value) for each. The fixture library and the ABI test
// expand it with their own compilers and compare the results.

#ifndef ORVEX_UDF_TEST_DATA_UDF_LAYOUT_H
#define ORVEX_UDF_TEST_DATA_UDF_LAYOUT_H

#include <cstddef>

#define TEST_UDF_LAYOUT(X)                                                        \
  X(sizeof(AnyVal)) X(alignof(AnyVal))                                           \
  X(sizeof(BooleanVal)) X(offsetof(BooleanVal, val))                             \
  X(sizeof(TinyIntVal)) X(offsetof(TinyIntVal, val))                             \
  X(sizeof(SmallIntVal)) X(offsetof(SmallIntVal, val))                           \
  X(sizeof(IntVal)) X(offsetof(IntVal, val))                                     \
  X(sizeof(BigIntVal)) X(offsetof(BigIntVal, val))                               \
  X(sizeof(FloatVal)) X(offsetof(FloatVal, val))                                 \
  X(sizeof(DoubleVal)) X(offsetof(DoubleVal, val))                               \
  X(sizeof(TimestampVal)) X(offsetof(TimestampVal, date))                        \
  X(offsetof(TimestampVal, time_of_day))                                         \
  X(sizeof(StringVal)) X(offsetof(StringVal, len)) X(offsetof(StringVal, ptr))   \
  X(sizeof(DecimalVal)) X(alignof(DecimalVal)) X(offsetof(DecimalVal, val4))     \
  X(offsetof(DecimalVal, val8)) X(offsetof(DecimalVal, val16))                   \
  X(sizeof(FunctionContext::TypeDesc)) X(offsetof(FunctionContext::TypeDesc, type)) \
  X(offsetof(FunctionContext::TypeDesc, precision))                              \
  X(offsetof(FunctionContext::TypeDesc, scale))                                  \
  X(sizeof(FunctionContext::Type)) X(sizeof(FunctionContext::FunctionStateScope)) \
  X(sizeof(FunctionContext::UniqueId))

#endif
