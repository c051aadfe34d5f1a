// Rows and single values: serialized row batches between fragments, values
// and rows for the client and the planner, and small result sets with
// their schema.

namespace cpp orvex
namespace java com.halvane.orvex.thrift

include "CatalogObjects.thrift"

struct TRowBatch {
  1: required i32 num_rows
  // Tuple ids of the row layout, one per tuple of a row.
  2: required list<i32> row_tuples
  // num_rows x row_tuples entries: the offset of each tuple in the
  // uncompressed tuple data, -1 for a null tuple.
  3: list<i32> tuple_offsets
  4: string tuple_data
  5: required CatalogObjects.THdfsCompression compression_type
  6: i32 uncompressed_size
}

// One value of any type: exactly one field set, none for NULL. Declared
// out of id order; members follow the declarations, the wire the ids.
struct TColumnValue {
  1: optional bool bool_val
  6: optional i8 byte_val
  7: optional i16 short_val
  2: optional i32 int_val
  3: optional i64 long_val
  4: optional double double_val
  5: optional string string_val
  8: optional binary binary_val
}

struct TResultRow {
  // One value per column, in column order.
  1: list<TColumnValue> colVals
}

// One column of a data-source row batch. The value lists are dense: they
// hold only the non-NULL values, in row order.
struct TColumnData {
  // One flag per row.
  1: required list<bool> is_null
  2: optional list<bool> bool_vals
  3: optional list<i8> byte_vals
  4: optional list<i16> short_vals
  5: optional list<i32> int_vals
  6: optional list<i64> long_vals
  // FLOAT and DOUBLE.
  7: optional list<double> double_vals
  8: optional list<string> string_vals
  // TIMESTAMP (12 bytes each) and DECIMAL.
  9: optional list<binary> binary_vals
}

struct TResultSetMetadata {
  1: required list<CatalogObjects.TColumn> columns
}

struct TResultSet {
  1: required list<TResultRow> rows
  2: required TResultSetMetadata schema
}
