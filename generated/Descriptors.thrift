// How the planner laid out the rows of one query: tuples, their slots and
// null bits, and the tables the tuples come from or go to.

namespace cpp orvex
namespace java com.halvane.orvex.thrift

include "CatalogObjects.thrift"
include "Types.thrift"

// There is no field 8.
struct TSlotDescriptor {
  1: required i32 id
  // Id of the tuple that holds the slot.
  2: required i32 parent
  3: required Types.TColumnType slotType
  // Clustering columns take positions 0 to numClusteringCols - 1.
  4: required i32 columnPos
  5: required i32 byteOffset
  6: required i32 nullIndicatorByte
  // Bit 0 is the least significant.
  7: required i32 nullIndicatorBit
  // Position among the tuple's materialized slots.
  9: required i32 slotIdx
  10: required bool isMaterialized
}

struct TTupleDescriptor {
  1: required i32 id
  // Null-indicator bytes included.
  2: required i32 byteSize
  3: required i32 numNullBytes
  4: optional i32 tableId
}

// Declared out of id order; members follow the declarations, the wire
// follows the ids.
struct TTableDescriptor {
  1: required i32 id
  2: required CatalogObjects.TTableType tableType
  // Clustering columns included.
  3: required i32 numCols
  4: required i32 numClusteringCols
  // Column names in column order.
  10: optional list<string> colNames
  5: optional CatalogObjects.THdfsTable hdfsTable
  6: optional CatalogObjects.THBaseTable hbaseTable
  9: optional CatalogObjects.TDataSourceTable dataSourceTable
  7: required string tableName
  8: required string dbName
}

struct TDescriptorTable {
  1: optional list<TSlotDescriptor> slotDescriptors
  2: required list<TTupleDescriptor> tupleDescriptors
  3: optional list<TTableDescriptor> tableDescriptors
}
