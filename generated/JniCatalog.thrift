// Parameters of one DDL statement, as the Java planner builds them and the
// catalog daemon hands them to the Java catalog. The daemons read only a few
// fields themselves: COMPUTE STATS is run by the query daemon, and a dropped
// function or data source has its library evicted from the library cache.

namespace cpp orvex
namespace java com.halvane.orvex.thrift

include "CatalogObjects.thrift"
include "Types.thrift"

// The kind of a DDL request; each kind selects one parameter field of
// TDdlExecRequest. The names are shown in profiles ("DDL Type") and audit
// records ("statement_type").
enum TDdlType {
  ALTER_TABLE = 0,
  ALTER_VIEW = 1,
  CREATE_DATABASE = 2,
  CREATE_TABLE = 3,
  CREATE_TABLE_AS_SELECT = 4,
  CREATE_TABLE_LIKE = 5,
  CREATE_VIEW = 6,
  CREATE_FUNCTION = 7,
  COMPUTE_STATS = 8,
  DROP_DATABASE = 9,
  DROP_TABLE = 10,
  DROP_VIEW = 11,
  DROP_FUNCTION = 12,
  CREATE_DATA_SOURCE = 13,
  DROP_DATA_SOURCE = 14
}

// The kind of an alteration; each kind selects one parameter field of
// TAlterTableParams (both renames share rename_params).
enum TAlterTableType {
  ADD_REPLACE_COLUMNS = 0,
  ADD_PARTITION = 1,
  CHANGE_COLUMN = 2,
  DROP_COLUMN = 3,
  DROP_PARTITION = 4,
  RENAME_TABLE = 5,
  RENAME_VIEW = 6,
  SET_FILE_FORMAT = 7,
  SET_LOCATION = 8,
  SET_TBL_PROPERTIES = 9,
  UPDATE_STATS = 10,
  SET_CACHED = 11
}

// An HDFS caching directive of a new table, a new partition or SET CACHED.
struct THdfsCachingOp {
  1: required bool set_cached
  2: optional string cache_pool_name
}

// --- ALTER TABLE -------------------------------------------------------------

struct TAlterTableOrViewRenameParams {
  1: required CatalogObjects.TTableName new_table_name
}

struct TAlterTableAddReplaceColsParams {
  1: required list<CatalogObjects.TColumn> columns
  // True: 'columns' replace every existing column; false: they are added.
  2: required bool replace_existing_cols
}

// Declared out of id order: members, constructor, copy and swap follow the
// declarations; the wire follows the ids.
struct TAlterTableAddPartitionParams {
  1: required list<CatalogObjects.TPartitionKeyValue> partition_spec
  3: required bool if_not_exists
  2: optional string location
  4: optional THdfsCachingOp cache_op
}

struct TAlterTableChangeColParams {
  1: required string col_name
  2: required CatalogObjects.TColumn new_col_def
}

struct TAlterTableDropColParams {
  1: required string col_name
}

struct TAlterTableDropPartitionParams {
  1: required list<CatalogObjects.TPartitionKeyValue> partition_spec
  2: required bool if_exists
}

// In the SET structures an absent partition_spec means the whole table.
struct TAlterTableSetFileFormatParams {
  1: required CatalogObjects.THdfsFileFormat file_format
  2: optional list<CatalogObjects.TPartitionKeyValue> partition_spec
}

struct TAlterTableSetLocationParams {
  1: required string location
  2: optional list<CatalogObjects.TPartitionKeyValue> partition_spec
}

struct TAlterTableSetTblPropertiesParams {
  1: required CatalogObjects.TTablePropertyType target
  2: required map<string, string> properties
  3: optional list<CatalogObjects.TPartitionKeyValue> partition_spec
}

// What COMPUTE STATS found. The query daemon builds this one itself.
struct TAlterTableUpdateStatsParams {
  1: required CatalogObjects.TTableName table_name
  // num_rows: the sum over every partition.
  2: optional CatalogObjects.TTableStats table_stats
  // Keyed by the partition's key values (empty for an unpartitioned table).
  3: optional map<list<string>, CatalogObjects.TTableStats> partition_stats
  // Keyed by column name.
  4: optional map<string, CatalogObjects.TColumnStats> column_stats
}

struct TAlterTableSetCachedParams {
  1: required THdfsCachingOp cache_op
  2: optional list<CatalogObjects.TPartitionKeyValue> partition_spec
}

// One alteration. Only fields 1 and 2 are demanded; nothing checks that the
// field alter_type selects is the one set.
struct TAlterTableParams {
  1: required TAlterTableType alter_type
  // The table, or for RENAME_VIEW the view.
  2: required CatalogObjects.TTableName table_name
  3: optional TAlterTableOrViewRenameParams rename_params
  4: optional TAlterTableAddReplaceColsParams add_replace_cols_params
  5: optional TAlterTableAddPartitionParams add_partition_params
  6: optional TAlterTableChangeColParams change_col_params
  7: optional TAlterTableDropColParams drop_col_params
  8: optional TAlterTableDropPartitionParams drop_partition_params
  9: optional TAlterTableSetFileFormatParams set_file_format_params
  10: optional TAlterTableSetLocationParams set_location_params
  11: optional TAlterTableSetTblPropertiesParams set_tbl_properties_params
  12: optional TAlterTableUpdateStatsParams update_stats_params
  13: optional TAlterTableSetCachedParams set_cached_params
}

// --- CREATE and DROP ---------------------------------------------------------

struct TCreateDbParams {
  1: required string db
  2: optional string comment
  3: optional string location
  4: optional bool if_not_exists
}

// Delimiters of a delimited-text table.
struct TTableRowFormat {
  1: optional string field_terminator
  2: optional string line_terminator
  3: optional string escaped_by
}

// CREATE TABLE, and the table a CREATE TABLE AS SELECT creates.
struct TCreateTableParams {
  1: required CatalogObjects.TTableName table_name
  2: required list<CatalogObjects.TColumn> columns
  3: optional list<CatalogObjects.TColumn> partition_columns
  4: required CatalogObjects.THdfsFileFormat file_format
  5: required bool is_external
  // For CREATE TABLE AS SELECT: when the table exists, the insert does not
  // run.
  6: required bool if_not_exists
  7: required string owner
  8: optional TTableRowFormat row_format
  9: optional string comment
  10: optional string location
  11: optional map<string, string> table_properties
  12: optional map<string, string> serde_properties
  13: optional THdfsCachingOp cache_op
}

struct TCreateTableLikeParams {
  1: required CatalogObjects.TTableName table_name
  // The table whose definition is copied.
  2: required CatalogObjects.TTableName src_table_name
  3: required bool is_external
  4: required bool if_not_exists
  5: required string owner
  6: optional CatalogObjects.THdfsFileFormat file_format
  7: optional string comment
  8: optional string location
}

// CREATE VIEW and ALTER VIEW.
struct TCreateOrAlterViewParams {
  1: required CatalogObjects.TTableName view_name
  2: required list<CatalogObjects.TColumn> columns
  3: required string owner
  // The defining query as the user wrote it, and expanded.
  4: required string original_view_def
  5: required string expanded_view_def
  6: optional string comment
  7: optional bool if_not_exists
}

struct TCreateFunctionParams {
  1: required Types.TFunction fn
  2: optional bool if_not_exists
}

// COMPUTE STATS, which the query daemon runs itself as child queries.
struct TComputeStatsParams {
  1: required CatalogObjects.TTableName table_name
  // Each row: a partition's row count, then its key values.
  2: required string tbl_stats_query
  // One row: per column its distinct values, nulls, maximum and average size.
  3: optional string col_stats_query
}

struct TDropDbParams {
  1: required string db
  2: required bool if_exists
  // Drop the database's tables with it; without, a database that has tables
  // is not dropped.
  3: optional bool cascade
}

struct TDropTableOrViewParams {
  1: required CatalogObjects.TTableName table_name
  2: required bool if_exists
}

struct TDropFunctionParams {
  1: required Types.TFunctionName fn_name
  2: required list<Types.TColumnType> arg_types
  3: required bool if_exists
  // The same text as the signature of the function's TFunction.
  4: optional string signature
}

struct TCreateDataSourceParams {
  1: required CatalogObjects.TDataSource data_source
  2: optional bool if_not_exists
}

// Here data_source is the name alone.
struct TDropDataSourceParams {
  1: required string data_source
  2: optional bool if_exists
}
