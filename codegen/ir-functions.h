// Copyright (c) the Orvex developers.
//
// The functions that every IR module must define, by their place in the
// code generator's table. The numbers are fixed: builders index the table
// with them, and the name fragments (IRFunction::NameFragment) find each
// function in the module.

#ifndef ORVEX_CODEGEN_IR_FUNCTIONS_H
#define ORVEX_CODEGEN_IR_FUNCTIONS_H

namespace orvex {

class IRFunction {
 public:
  enum Type {
    PROCESS_ROW_BATCH_WITH_GROUPING = 0,
    PROCESS_ROW_BATCH_NO_GROUPING,
    IR_EXPR_GET_VALUE,
    IR_CRC_HASH,
    IR_FNV_HASH,
    PROCESS_BUILD_BATCH,
    PROCESS_PROBE_BATCH,
    HLL_UPDATE_BOOLEAN_VAL,
    HLL_UPDATE_TINY_INT_VAL,
    HLL_UPDATE_SMALL_INT_VAL,
    HLL_UPDATE_INT_VAL,
    HLL_UPDATE_BIG_INT_VAL,
    HLL_UPDATE_FLOAT_VAL,
    HLL_UPDATE_DOUBLE_VAL,
    HLL_UPDATE_STRING_VAL,
    HLL_UPDATE_TIMESTAMP_VAL,
    HLL_UPDATE_DECIMAL_VAL,
    HLL_MERGE,
    DECODE_AVRO_DATA,
    READ_UNION_TYPE,
    READ_AVRO_BOOLEAN,
    READ_AVRO_INT32,
    READ_AVRO_INT64,
    READ_AVRO_FLOAT,
    READ_AVRO_DOUBLE,
    READ_AVRO_STRING,
    WRITE_ALIGNED_TUPLES,
    STRING_VALUE_EQ,
    STRING_VALUE_NE,
    STRING_VALUE_GE,
    STRING_VALUE_GT,
    STRING_VALUE_LT,
    STRING_VALUE_LE,
    IR_STRING_TO_BOOL,
    IR_STRING_TO_INT8,
    IR_STRING_TO_INT16,
    IR_STRING_TO_INT32,
    IR_STRING_TO_INT64,
    IR_STRING_TO_FLOAT,
    IR_STRING_TO_DOUBLE,
    IR_IS_NULL_STRING,
    IR_GENERIC_IS_NULL_STRING,
    IR_LIKE_CONTAINS,
    IR_LIKE_PLAIN_ASCII,
    IR_SORTED_SEARCH,
  };
  static constexpr int kNumFunctions = IR_SORTED_SEARCH + 1;

  // The piece of the function's symbol name that identifies it in a module
  // (mangled names contain it); exactly one defined function may carry it.
  static const char* NameFragment(Type type);
};

}  // namespace orvex

#endif
