// Objects of the catalog: the catalog itself, databases, tables and views,
// functions, data sources, roles, privileges and HDFS cache pools. A
// TCatalogObject is the value of every "catalog-update" topic entry. The
// file formats and compression kinds here are those of the whole system.

namespace cpp orvex
namespace java com.halvane.orvex.thrift

include "Exprs.thrift"
include "Status.thrift"
include "Types.thrift"
include "hive_metastore.thrift"

enum TCatalogObjectType {
  UNKNOWN = 0,
  CATALOG = 1,
  DATABASE = 2,
  TABLE = 3,
  VIEW = 4,
  FUNCTION = 5,
  DATA_SOURCE = 6,
  ROLE = 7,
  PRIVILEGE = 8,
  HDFS_CACHE_POOL = 9
}

enum TTableType {
  HDFS_TABLE = 0,
  HBASE_TABLE = 1,
  VIEW = 2,
  DATA_SOURCE_TABLE = 3
}

enum THdfsFileFormat {
  TEXT = 0,
  LZO_TEXT = 1,
  RC_FILE = 2,
  SEQUENCE_FILE = 3,
  AVRO = 4,
  PARQUET = 5
}

enum THdfsCompression {
  NONE = 0,
  DEFAULT = 1,
  GZIP = 2,
  DEFLATE = 3,
  BZIP2 = 4,
  SNAPPY = 5,
  SNAPPY_BLOCKED = 6,
  LZO = 7
}

// Compression names as users write them. "deflate" is the zlib stream
// (DEFAULT), not raw DEFLATE; DEFLATE, SNAPPY_BLOCKED and LZO have no name.
const map<string, THdfsCompression> COMPRESSION_MAP = {
  "": THdfsCompression.NONE,
  "none": THdfsCompression.NONE,
  "deflate": THdfsCompression.DEFAULT,
  "gzip": THdfsCompression.GZIP,
  "bzip2": THdfsCompression.BZIP2,
  "snappy": THdfsCompression.SNAPPY
}

enum TTablePropertyType {
  TBL_PROPERTY = 0,
  SERDE_PROPERTY = 1
}

enum TAccessLevel {
  NONE = 0,
  READ_WRITE = 1,
  READ_ONLY = 2,
  WRITE_ONLY = 3
}

enum TPrivilegeScope {
  SERVER = 0,
  URI = 1,
  DATABASE = 2,
  TABLE = 3
}

struct TPartitionKeyValue {
  // Partition-key column name.
  1: required string name
  // The value as text.
  2: required string value
}

struct TTableName {
  1: required string db_name
  2: required string table_name
}

struct TTableStats {
  1: required i64 num_rows
}

struct TColumnStats {
  1: required double avg_size
  2: required i64 max_size
  3: required i64 num_distinct_values
  4: required i64 num_nulls
}

struct TColumn {
  1: required string columnName
  2: required Types.TColumnType columnType
  3: optional string comment
  4: optional TColumnStats col_stats
  5: optional i32 position
  6: optional bool is_hbase_column
  7: optional string column_family
  8: optional string column_qualifier
  9: optional bool is_binary
}

struct THdfsFileBlock {
  // Start of the block in the file.
  1: required i64 offset
  2: required i64 length
  // Indexes of the hosts that hold the block's replicas.
  3: required list<i32> replica_host_idxs
  4: optional list<i32> disk_ids
  // Per replica: whether it is cached.
  5: optional list<bool> is_replica_cached
}

struct THdfsFileDesc {
  1: required string file_name
  2: required i64 length
  3: required THdfsCompression compression
  4: required i64 last_modification_time
  5: required list<THdfsFileBlock> file_blocks
}

struct THdfsPartition {
  1: required i8 lineDelim
  2: required i8 fieldDelim
  3: required i8 collectionDelim
  4: required i8 mapKeyDelim
  5: required i8 escapeChar
  6: required THdfsFileFormat fileFormat
  // Always written; a sender may leave it out.
  7: list<Exprs.TExpr> partitionKeyExprs
  8: required i32 blockSize
  9: required THdfsCompression compression
  10: optional list<THdfsFileDesc> file_desc
  11: optional string location
  12: optional TAccessLevel access_level
  13: optional TTableStats stats
  14: optional bool is_marked_cached
  15: optional i64 id
}

// Declared out of id order; members follow the declarations, the wire
// follows the ids.
struct THdfsTable {
  1: required string hdfsBaseDir
  // Column names in column order.
  2: required list<string> colNames
  // Stands for a NULL or empty partition-key value in directory names.
  3: required string nullPartitionKeyValue
  // Marks a NULL column value in text, SequenceFile and RCFile data.
  5: required string nullColumnValue
  6: optional string avroSchema
  // Partitions by partition id.
  4: required map<i64, THdfsPartition> partitions
  7: optional list<Types.TNetworkAddress> network_addresses
}

// Entry i of families, qualifiers and binary_encoded describes the i-th
// mapped column; without binary_encoded no column is binary encoded.
struct THBaseTable {
  1: required string tableName
  2: required list<string> families
  3: required list<string> qualifiers
  4: optional list<bool> binary_encoded
}

struct TDataSource {
  1: required string name
  // Location of the data source's library.
  2: required string hdfs_location
  3: required string class_name
  4: required string api_version
}

struct TDataSourceTable {
  1: required TDataSource data_source
  2: required string init_string
}

struct TTable {
  1: required string db_name
  2: required string tbl_name
  // Outcome of loading the table's metadata.
  3: optional Status.TStatus load_status
  4: optional i32 id
  5: optional TAccessLevel access_level
  6: optional list<TColumn> columns
  7: optional list<TColumn> clustering_columns
  8: optional TTableStats table_stats
  9: optional TTableType table_type
  10: optional THdfsTable hdfs_table
  11: optional THBaseTable hbase_table
  12: optional hive_metastore.Table metastore_table
  13: optional TDataSourceTable data_source_table
}

struct TDatabase {
  1: required string db_name
  2: optional string location
}

struct TRole {
  1: required string role_name
  2: required i32 role_id
  // Groups the role is granted to.
  3: required list<string> grant_groups
}

struct TPrivilege {
  1: required string privilege_name
  2: required TPrivilegeScope scope
  // The role that holds the privilege.
  3: required i32 role_id
}

struct THdfsCachePool {
  1: required string pool_name
}

struct TCatalog {
  // Identifies the running catalog service.
  1: required Types.TUniqueId catalog_service_id
}

// A tagged union kept by its producers: 'type' says which one payload field
// is set. Nothing enforces it.
struct TCatalogObject {
  1: required TCatalogObjectType type
  2: required i64 catalog_version
  3: optional TCatalog catalog
  4: optional TDatabase db
  5: optional TTable table
  6: optional Types.TFunction fn
  7: optional TDataSource data_source
  8: optional TRole role
  9: optional TPrivilege privilege
  10: optional THdfsCachePool cache_pool
}
