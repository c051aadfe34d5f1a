// Basic types shared by plan, execution and catalog messages.

namespace cpp orvex
namespace java com.halvane.orvex.thrift

enum TPrimitiveType {
  INVALID_TYPE = 0,
  NULL_TYPE = 1,
  BOOLEAN = 2,
  TINYINT = 3,
  SMALLINT = 4,
  INT = 5,
  BIGINT = 6,
  FLOAT = 7,
  DOUBLE = 8,
  DATE = 9,
  DATETIME = 10,
  TIMESTAMP = 11,
  STRING = 12,
  BINARY = 13,
  DECIMAL = 14,
  CHAR = 15
}

enum TStmtType {
  QUERY = 0,
  DDL = 1,
  DML = 2,
  EXPLAIN = 3,
  LOAD = 4
}

enum TExplainLevel {
  MINIMAL = 0,
  STANDARD = 1,
  EXTENDED = 2,
  VERBOSE = 3
}

enum TFunctionType {
  SCALAR = 0,
  AGGREGATE = 1
}

enum TFunctionBinaryType {
  BUILTIN = 0,
  HIVE = 1,
  NATIVE = 2,
  IR = 3
}

struct TColumnType {
  1: required TPrimitiveType type
  // Set for CHAR.
  2: optional i32 len
  // Set for DECIMAL.
  3: optional i32 precision
  4: optional i32 scale
}

struct TNetworkAddress {
  1: required string hostname
  2: required i32 port
}

struct TUniqueId {
  1: required i64 hi
  2: required i64 lo
}

struct TFunctionName {
  1: optional string db_name
  2: required string function_name
}

struct TScalarFunction {
  1: required string symbol
  2: optional string prepare_fn_symbol
  3: optional string close_fn_symbol
}

struct TAggregateFunction {
  1: required TColumnType intermediate_type
  2: required string update_fn_symbol
  3: required string init_fn_symbol
  4: optional string serialize_fn_symbol
  5: required string merge_fn_symbol
  6: optional string finalize_fn_symbol
  7: optional bool ignores_distinct
}

struct TFunction {
  1: required TFunctionName name
  2: required TFunctionBinaryType binary_type
  3: required list<TColumnType> arg_types
  4: required TColumnType ret_type
  5: required bool has_var_args
  6: optional string comment
  7: optional string signature
  // Location of the library that holds the function.
  8: optional string hdfs_location
  9: optional TScalarFunction scalar_fn
  10: optional TAggregateFunction aggregate_fn
}
