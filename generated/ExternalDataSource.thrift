// The messages a scan of an external data source exchanges with the Java
// data-source executor, as binary-protocol byte arrays.

namespace cpp orvex.extdatasource
namespace java com.halvane.orvex.extdatasource.thrift

include "Results.thrift"
include "Status.thrift"
include "Types.thrift"

enum TComparisonOp {
  LT = 0,
  LE = 1,
  EQ = 2,
  NE = 3,
  GE = 4,
  GT = 5
}

struct TColumnDesc {
  1: optional string name
  2: optional Types.TColumnType type
}

struct TTableSchema {
  1: optional list<TColumnDesc> cols
}

// Column by column; not the tuple batch of Results.thrift.
struct TRowBatch {
  1: optional list<Results.TColumnData> cols
  2: optional i64 num_rows
}

struct TBinaryPredicate {
  1: optional TColumnDesc col
  2: optional TComparisonOp op
  3: optional Results.TColumnValue value
}

struct TPrepareParams {
  1: optional string table_name
  2: optional string init_string
  3: optional list<list<TBinaryPredicate>> predicates
}

struct TPrepareResult {
  1: required Status.TStatus status
  2: optional i64 num_rows_estimate
  3: optional list<i32> accepted_conjuncts
}

struct TOpenParams {
  1: optional Types.TUniqueId query_id
  2: optional string table_name
  3: optional string init_string
  4: optional string authenticated_user_name
  5: optional TTableSchema row_schema
  6: optional i32 batch_size
  7: optional list<list<TBinaryPredicate>> predicates
  8: optional i64 limit
}

struct TOpenResult {
  1: required Status.TStatus status
  2: optional string scan_handle
}

struct TGetNextParams {
  1: optional string scan_handle
}

struct TGetNextResult {
  1: required Status.TStatus status
  2: optional bool eos
  3: optional TRowBatch rows
}

struct TCloseParams {
  1: optional string scan_handle
}

struct TCloseResult {
  1: required Status.TStatus status
}
