// Messages of the internal service between query daemons (fragment
// execution, status reports, cancellation, row-batch transmission), the
// query options and context every stage of a query carries, and the
// request-pool messages exchanged with the Java request-pool service; and
// the internal service itself.

namespace cpp orvex
namespace java com.halvane.orvex.thrift

include "CatalogObjects.thrift"
include "Descriptors.thrift"
include "Planner.thrift"
include "PlanNodes.thrift"
include "Results.thrift"
include "RuntimeProfile.thrift"
include "Ruvel.thrift"
include "Status.thrift"
include "Types.thrift"

// The first two are not read by the back end.
const i32 FIRST_SENDER_ID = 0
const i32 INVALID_SENDER_ID = -1
// Stands for no plan node at all.
const i32 NO_PLAN_NODE_ID = -1
// Id of the partition that serves as an HDFS table's default partition.
const i64 TABLE_DEFAULT_PARTITION_ID = -1
// Key of insert output without partition columns.
const string DEFAULT_PARTITION_KEY = ""

enum TSessionType {
  QUENDLE = 0,
  HIVESERVER2 = 1
}

enum OrvexInternalServiceVersion {
  V1 = 0
}

// Options of one query. Field ids are not the numbers clients use for the
// option names. Fields with a default are present from construction.
struct TQueryOptions {
  1: optional bool abort_on_error = false
  // Below 1: 100.
  2: optional i32 max_errors = 0
  3: optional bool disable_codegen = false
  // Below 1: 1024.
  4: optional i32 batch_size = 0
  5: optional i32 num_nodes = 0
  6: optional i64 max_scan_range_length = 0
  7: optional i32 num_scanner_threads = 0
  8: optional i32 max_io_buffers = 0
  9: optional bool allow_unsupported_formats = false
  10: optional i64 default_order_by_limit = -1
  // [backend number:]node id:phase:action; empty: none.
  11: optional string debug_action = ""
  // Bytes per daemon; 0: none.
  12: optional i64 mem_limit = 0
  13: optional bool abort_on_default_limit_exceeded = false
  14: optional CatalogObjects.THdfsCompression parquet_compression_codec =
      CatalogObjects.THdfsCompression.SNAPPY
  15: optional i32 hbase_caching = 0
  16: optional bool hbase_cache_blocks = false
  17: optional i64 parquet_file_size = 0
  18: optional Types.TExplainLevel explain_level
  19: optional bool sync_ddl = false
  20: optional string request_pool
  21: optional i16 v_cpu_cores
  22: optional i64 reservation_request_timeout
  23: optional bool disable_cached_reads = false
  24: optional bool disable_outermost_topn = false
}

// Declared out of id order; members follow the declarations, the wire
// follows the ids.
struct TSessionState {
  3: required Types.TUniqueId session_id
  5: required TSessionType session_type
  1: required string database
  2: required string connected_user
  // Set only when the session has a non-empty one.
  6: optional string delegated_user
  4: required Types.TNetworkAddress network_address
}

struct TClientRequest {
  1: required string stmt
  2: required TQueryOptions query_options
}

struct TQueryCtx {
  1: required TClientRequest request
  2: required Types.TUniqueId query_id
  3: required TSessionState session
  // The coordinator's local time when the query was prepared, so that every
  // fragment instance sees the same current time.
  4: required string now_string
  5: required i32 pid
  6: optional Types.TNetworkAddress coord_address
  7: optional list<CatalogObjects.TTableName> tables_missing_stats
}

// What distinguishes one instance of a fragment from the others.
struct TPlanFragmentInstanceCtx {
  1: required TQueryCtx query_ctx
  2: required Types.TUniqueId fragment_instance_id
  // Index among the instances of the fragment, from 0.
  3: required i32 fragment_instance_idx
  4: required i32 num_fragment_instances
  // Carried back in every status report of the instance.
  5: required i32 backend_num
}

struct TScanRangeParams {
  1: required PlanNodes.TScanRange scan_range
  // -1: no volume chosen.
  2: optional i32 volume_id = -1
  3: optional bool is_cached = false
}

struct TPlanFragmentDestination {
  1: required Types.TUniqueId fragment_instance_id
  2: required Types.TNetworkAddress server
}

struct TPlanFragmentExecParams {
  // Scan ranges by scan-node id.
  1: required map<i32, list<TScanRangeParams>> per_node_scan_ranges
  // Sending instances per exchange node id.
  2: required map<i32, i32> per_exch_num_senders
  // One channel per entry, in list order.
  3: list<TPlanFragmentDestination> destinations
  4: optional i32 debug_node_id
  5: optional PlanNodes.TExecNodePhase debug_phase
  6: optional PlanNodes.TDebugAction debug_action
  7: optional string request_pool
  8: optional i32 sender_id
}

struct TExecPlanFragmentParams {
  1: required OrvexInternalServiceVersion protocol_version
  2: optional Planner.TPlanFragment fragment
  3: optional Descriptors.TDescriptorTable desc_tbl
  4: optional TPlanFragmentExecParams params
  5: optional TPlanFragmentInstanceCtx fragment_instance_ctx
  6: optional Ruvel.TAllocatedResource reserved_resource
  7: optional Types.TNetworkAddress local_resource_address
}

struct TExecPlanFragmentResult {
  1: optional Status.TStatus status
}

struct TParquetInsertStats {
  // Compressed bytes per column, summed over all row groups.
  1: required map<string, i64> per_column_size
}

struct TInsertStats {
  1: required i64 bytes_written
  2: optional TParquetInsertStats parquet_stats
}

struct TInsertPartitionStatus {
  // -1 from the HBase table sink.
  1: optional i64 id
  2: optional i64 num_appended_rows
  3: optional TInsertStats stats
}

struct TInsertExecStatus {
  // Staging path to final path; an empty final path: delete.
  1: required map<string, string> files_to_move
  2: optional map<string, TInsertPartitionStatus> per_partition_status
}

struct TReportExecStatusParams {
  1: required OrvexInternalServiceVersion protocol_version
  2: optional Types.TUniqueId query_id
  3: optional i32 backend_num
  4: optional Types.TUniqueId fragment_instance_id
  5: optional Status.TStatus status
  // True in the instance's last report.
  6: optional bool done
  7: optional RuntimeProfile.TRuntimeProfileTree profile
  // Only in the last report.
  8: optional TInsertExecStatus insert_exec_status
  // Messages not sent in an earlier report.
  9: optional list<string> error_log
}

struct TReportExecStatusResult {
  1: optional Status.TStatus status
}

struct TCancelPlanFragmentParams {
  1: required OrvexInternalServiceVersion protocol_version
  2: optional Types.TUniqueId fragment_instance_id
}

struct TCancelPlanFragmentResult {
  1: optional Status.TStatus status
}

// A data message carries a row batch; the closing message has none and
// eos set.
struct TTransmitDataParams {
  1: required OrvexInternalServiceVersion protocol_version
  2: optional Types.TUniqueId dest_fragment_instance_id
  3: optional i32 sender_id
  4: optional i32 dest_node_id
  5: optional Results.TRowBatch row_batch
  6: optional bool eos
  // The call's number within its channel: data calls from 0, the closing
  // call the next number. The receiver applies each number once, so a call
  // retried after its first attempt arrived is not applied twice. Without
  // it every call is applied as it comes.
  7: optional i64 sequence
}

struct TTransmitDataResult {
  1: optional Status.TStatus status
}

struct TResolveRequestPoolParams {
  // "default" when the query has no user.
  1: required string user
  // Empty when the client asked for none.
  2: required string requested_pool
}

struct TResolveRequestPoolResult {
  // Empty when no pool could be assigned.
  1: optional string resolved_pool
  2: optional bool has_access
  3: optional Status.TStatus status
}

struct TPoolConfigParams {
  1: required string pool
}

// Admission limits of one pool: 0 rejects every query, negative means no
// limit.
struct TPoolConfigResult {
  1: required i64 max_requests
  2: required i64 max_queued
  3: required i64 mem_limit
}

// Served by every query daemon on its backend port and called by the others.
// Failures of an operation come back in the result's status; only failures
// of the call itself reach the caller as exceptions.
service OrvexInternalService {
  // Starts one fragment instance; the status is that of its start.
  TExecPlanFragmentResult ExecPlanFragment(1: TExecPlanFragmentParams params)

  // An executing instance's status and profile, sent to its coordinator.
  TReportExecStatusResult ReportExecStatus(1: TReportExecStatusParams params)

  TCancelPlanFragmentResult CancelPlanFragment(1: TCancelPlanFragmentParams params)

  // One row batch for an exchange, or the end of a sender's stream.
  TTransmitDataResult TransmitData(1: TTransmitDataParams params)
}
