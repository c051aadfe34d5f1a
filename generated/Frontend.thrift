// Messages between the daemons' native code and the Java side (planner,
// catalog cache, UDF executor, JVM utilities, frontend-support natives) that
// the JNI bridge carries as serialized byte arrays: the planner's execution
// request, its metadata requests and answers, and the frontend-support and
// JVM messages.

namespace cpp orvex
namespace java com.halvane.orvex.thrift

include "CatalogObjects.thrift"
include "CatalogService.thrift"
include "Descriptors.thrift"
include "OrvexInternalService.thrift"
include "Planner.thrift"
include "Results.thrift"
include "Status.thrift"
include "TCLIService.thrift"
include "Types.thrift"

// The figures of one JVM memory pool, in bytes, as the JVM's memory pool
// beans report them (-1 where the JVM has no figure, e.g. an unbounded max).
struct TJvmMemoryPool {
  1: required i64 committed
  2: required i64 init
  3: required i64 max
  // Bytes in use now.
  4: required i64 used
  // The same four figures at the pool's peak usage.
  5: required i64 peak_committed
  6: required i64 peak_init
  7: required i64 peak_max
  8: required i64 peak_used
  // A one-pool request names the pool by it.
  9: required string name
}

// Which memory pools to report: every one, or the one named.
struct TGetJvmMetricsRequest {
  1: required bool get_all
  2: optional string memory_pool
}

struct TGetJvmMetricsResponse {
  // Every pool, or for a one-pool request exactly the pool named.
  1: required list<TJvmMemoryPool> memory_pools
}

// The value of one key of the Hadoop configuration the frontend runs with.
struct TGetHadoopConfigRequest {
  1: required string name
}

struct TGetHadoopConfigResponse {
  // Unset when the key has no value.
  1: optional string value
}

// What the Java executor of one Hive UDF is constructed with: the function,
// the local copy of its jar, and the native buffers through which each row's
// arguments and result pass. The four addresses are native pointers of the
// process that wrote them, valid until the executor is closed.
struct THiveUdfExecutorCtorParams {
  1: required Types.TFunction fn
  2: required string local_location
  // Per argument, the offset of its value in the input buffer.
  3: required list<i32> input_byte_offsets
  // One byte per argument: 1 when it is NULL.
  4: required i64 input_nulls_ptr
  5: required i64 input_buffer_ptr
  // One byte: non-zero when the result is NULL.
  6: required i64 output_null_ptr
  7: required i64 output_buffer_ptr
}

// --- Frontend-support natives and the planner's catalog cache ---------------

// The entry point of a UDF that a looked-up symbol stands for.
enum TSymbolType {
  UDF_EVALUATE = 0,
  UDF_PREPARE = 1,
  UDF_CLOSE = 2
}

enum TSymbolLookupResultCode {
  SYMBOL_FOUND = 0,
  // Fetching the library into the local library cache failed.
  BINARY_NOT_FOUND = 1,
  // Neither the symbol as passed nor the name built from the signature.
  SYMBOL_NOT_FOUND = 2
}

// A jar the Java frontend wants in the local library cache.
struct TCacheJarParams {
  1: required string hdfs_location
}

struct TCacheJarResult {
  1: required Status.TStatus status
  // Set only when status is OK.
  2: optional string local_path
}

// Find a UDF's symbol in a library: as passed, or else by the name built
// from the function's signature.
struct TSymbolLookupParams {
  1: required string location
  // A mangled symbol or a plain function name.
  2: required string symbol
  3: required Types.TFunctionBinaryType fn_binary_type
  4: required list<Types.TColumnType> arg_types
  5: required bool has_var_args
  // When present it goes into the built name and the error text.
  6: optional Types.TColumnType ret_arg_type
  // Prepare and close functions get their names built without arguments.
  7: required TSymbolType symbol_type
}

struct TSymbolLookupResult {
  1: required TSymbolLookupResultCode result_code
  // Set only with SYMBOL_FOUND.
  2: optional string symbol
  // Set only with BINARY_NOT_FOUND and SYMBOL_NOT_FOUND.
  3: optional string error_msg
}

// Catalog objects for the Java frontend's catalog cache: from a catalog
// topic update, or the one object a DDL result names.
struct TUpdateCatalogCacheRequest {
  // False: the objects are the complete catalog topic.
  1: required bool is_delta
  // Both halves zero when a topic update carries no CATALOG object.
  2: required Types.TUniqueId catalog_service_id
  3: required list<CatalogObjects.TCatalogObject> updated_objects
  // From a topic update each carries only the object's kind and name.
  4: required list<CatalogObjects.TCatalogObject> removed_objects
}

// An object of a TUpdateCatalogCacheRequest that the cache did not take.
struct TCatalogObjectRefusal {
  // Which list of the request it is in: removed_objects, else updated_objects.
  1: required bool removal
  // Its position in that list.
  2: required i32 index
  // Why, on one line.
  3: required string reason
  // True when the object alone decides it (it does not read, or breaks a
  // rule on its own), so the same bytes are refused whatever the cache
  // holds; false when it depends on other objects (a table of a database
  // the cache does not hold).
  4: required bool lasting
}

struct TUpdateCatalogCacheResponse {
  // Whose objects the cache now holds.
  1: required Types.TUniqueId catalog_service_id
  // The request's objects the cache did not take, each once. Objects passed
  // over because the cache holds a newer copy are not refused.
  2: optional list<TCatalogObjectRefusal> refused_objects
}

// --- Planner metadata requests ------------------------------------------------

// The HiveServer2 metadata call of a TMetadataOpRequest; its name is the
// operation's statement text.
enum TMetadataOpcode {
  GET_TYPE_INFO = 0,
  GET_CATALOGS = 1,
  GET_SCHEMAS = 2,
  GET_TABLES = 3,
  GET_TABLE_TYPES = 4,
  GET_COLUMNS = 5,
  GET_FUNCTIONS = 6
}

enum TDescribeTableOutputStyle {
  MINIMAL = 0,
  FORMATTED = 1
}

// One HiveServer2 metadata call: the opcode's request field and the session
// are set; the client's request travels whole.
struct TMetadataOpRequest {
  1: required TMetadataOpcode opcode
  // No opcode selects it; never set by the query daemon.
  2: optional TCLIService.TGetInfoReq get_info_req
  3: optional TCLIService.TGetTypeInfoReq get_type_info_req
  4: optional TCLIService.TGetCatalogsReq get_catalogs_req
  5: optional TCLIService.TGetSchemasReq get_schemas_req
  6: optional TCLIService.TGetTablesReq get_tables_req
  7: optional TCLIService.TGetTableTypesReq get_table_types_req
  8: optional TCLIService.TGetColumnsReq get_columns_req
  9: optional TCLIService.TGetFunctionsReq get_functions_req
  10: optional OrvexInternalService.TSessionState session
}

// Tables of one database; the web pages and metrics set no pattern.
struct TGetTablesParams {
  1: optional string db
  2: optional string pattern
  // Set only for SHOW TABLES.
  3: optional OrvexInternalService.TSessionState session
}

struct TGetTablesResult {
  1: list<string> tables
}

struct TGetDbsParams {
  1: optional string pattern
  // Set only for SHOW DATABASES.
  2: optional OrvexInternalService.TSessionState session
}

struct TGetDbsResult {
  1: list<string> dbs
}

struct TGetDataSrcsParams {
  1: optional string pattern
}

// Four lists of one length: entry i of each belongs to data source i.
struct TGetDataSrcsResult {
  1: required list<string> data_src_names
  2: required list<string> locations
  3: required list<string> class_names
  4: required list<string> api_versions
}

// Passed to the planner's describeTable unchanged.
struct TDescribeTableParams {
  1: required string db
  2: required string table_name
  3: required TDescribeTableOutputStyle output_style
}

struct TDescribeTableResult {
  1: required list<Results.TResultRow> results
}

struct TShowDataSrcsParams {
  1: optional string show_pattern
}

struct TShowDbsParams {
  1: optional string show_pattern
}

// Passed to the planner's getStats unchanged.
struct TShowStatsParams {
  // True: the columns' statistics; false: the table's.
  1: required bool is_show_col_stats
  2: CatalogObjects.TTableName table_name
}

struct TShowFunctionsParams {
  1: Types.TFunctionType type
  // Unset: the request's db is sent as an empty string.
  2: optional string db
  3: optional string show_pattern
}

struct TShowTablesParams {
  // Unset: the request's db is sent as an empty string.
  1: optional string db
  2: optional string show_pattern
}

struct TGetFunctionsParams {
  1: required Types.TFunctionType type
  2: optional string db
  3: optional string pattern
  4: optional OrvexInternalService.TSessionState session
}

// Two lists of one length: entry i of each belongs to function i.
struct TGetFunctionsResult {
  1: list<string> fn_signatures
  2: list<string> fn_ret_types
}

struct TUseDbParams {
  1: required string db
}

// --- Planner execution request -------------------------------------------------

// The kind of a catalog operation; the names are shown as a catalog
// operation's "DDL Type" and audit statement type.
enum TCatalogOpType {
  SHOW_TABLES = 0,
  SHOW_DBS = 1,
  SHOW_STATS = 2,
  USE = 3,
  DESCRIBE = 4,
  SHOW_FUNCTIONS = 5,
  RESET_METADATA = 6,
  DDL = 7,
  SHOW_CREATE_TABLE = 8,
  SHOW_DATA_SRCS = 9
}

// One catalog operation; the field op_type selects is set. Declared out of
// id order (show_data_srcs_params seventh): members, constructor, copy and
// swap follow the declarations, the wire follows the ids.
struct TCatalogOpRequest {
  1: required TCatalogOpType op_type
  2: optional TUseDbParams use_db_params
  3: optional TDescribeTableParams describe_table_params
  4: optional TShowDbsParams show_dbs_params
  5: optional TShowTablesParams show_tables_params
  6: optional TShowFunctionsParams show_fns_params
  11: optional TShowDataSrcsParams show_data_srcs_params
  7: optional CatalogService.TDdlExecRequest ddl_params
  8: optional CatalogService.TResetMetadataRequest reset_metadata_params
  9: optional TShowStatsParams show_stats_params
  10: optional CatalogObjects.TTableName show_create_table_params
}

// How the coordinator moves an INSERT's files into place.
struct TFinalizeParams {
  // True: existing data files (or each target partition directory) go.
  1: required bool is_overwrite
  // A new partition's directory is this, "/" and the partition's path.
  2: required string hdfs_base_dir
  3: required string table_name
  4: required string table_db
  // hdfs_base_dir + "/.orvex_insert_staging"; the coordinator removes the
  // query's own directory under it afterwards.
  5: optional string staging_dir
  // The target table's id in the plan's descriptor table.
  6: optional i64 table_id
}

// A LOAD statement, passed back to the planner unchanged.
struct TLoadDataReq {
  1: required CatalogObjects.TTableName table_name
  2: required string source_path
  3: required bool overwrite
  4: optional list<CatalogObjects.TPartitionKeyValue> partition_spec
}

struct TLoadDataResp {
  // The statement's only result row.
  1: required Results.TResultRow load_summary
}

struct TExplainResult {
  // One row per line of the explanation.
  1: required list<Results.TResultRow> results
}

// One catalog object a statement accesses, for its audit record.
struct TAccessEvent {
  1: required string name
  2: required CatalogObjects.TCatalogObjectType object_type
  3: required string privilege
}

// The executable plan of a QUERY or DML statement.
struct TQueryExecRequest {
  // Absent only when fragment 0 is unpartitioned.
  1: optional Descriptors.TDescriptorTable desc_tbl
  // Never empty; fragment 0 is the root.
  2: required list<Planner.TPlanFragment> fragments
  // Entry i-1: the fragment that receives fragment i's output.
  3: optional list<i32> dest_fragment_idx
  // Per scan node id, its ranges with their candidate locations.
  4: optional map<i32, list<Planner.TScanRangeLocations>> per_node_scan_ranges
  5: optional Results.TResultSetMetadata result_set_metadata
  // Present: the coordinator finalizes the written output.
  6: optional TFinalizeParams finalize_params
  7: required OrvexInternalService.TQueryCtx query_ctx
  8: optional string query_plan
  9: required Types.TStmtType stmt_type
  // Estimates per host; zero or negative counts as absent.
  10: optional i64 per_host_mem_req
  11: optional i16 per_host_vcores
  // A location's host_idx indexes this list.
  12: required list<Types.TNetworkAddress> host_list
}

// The planner's answer for one statement; stmt_type selects which of fields
// 3, 4, 6 and 7 is read.
struct TExecRequest {
  1: required Types.TStmtType stmt_type
  2: required OrvexInternalService.TQueryOptions query_options
  3: optional TQueryExecRequest query_exec_request
  4: optional TCatalogOpRequest catalog_op_request
  5: optional Results.TResultSetMetadata result_set_metadata
  6: optional TExplainResult explain_result
  7: optional TLoadDataReq load_data_request
  8: optional list<TAccessEvent> access_events
  // Joined with "\n" into the statement's log text.
  9: required list<string> analysis_warnings
}
