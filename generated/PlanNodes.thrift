// The operator tree of one plan fragment and the scan ranges that feed its
// scans. A tree travels as a list of nodes in depth-first pre-order, each
// node followed by the complete subtrees of its num_children children; of
// a join's two children the first is the probe side.

namespace cpp orvex
namespace java com.halvane.orvex.thrift

include "CatalogObjects.thrift"
include "ExecStats.thrift"
include "Exprs.thrift"
include "ExternalDataSource.thrift"

enum TPlanNodeType {
  HDFS_SCAN_NODE = 0,
  HBASE_SCAN_NODE = 1,
  HASH_JOIN_NODE = 2,
  AGGREGATION_NODE = 3,
  SORT_NODE = 4,
  EXCHANGE_NODE = 5,
  UNION_NODE = 6,
  SELECT_NODE = 7,
  CROSS_JOIN_NODE = 8,
  DATA_SOURCE_NODE = 9
}

enum TJoinOp {
  INNER_JOIN = 0,
  LEFT_OUTER_JOIN = 1,
  LEFT_SEMI_JOIN = 2,
  RIGHT_OUTER_JOIN = 3,
  FULL_OUTER_JOIN = 4,
  CROSS_JOIN = 5
}

// Where in an operator's life a debug action fires; INVALID: none.
enum TExecNodePhase {
  PREPARE = 0,
  OPEN = 1,
  GETNEXT = 2,
  CLOSE = 3,
  INVALID = 4
}

enum TDebugAction {
  WAIT = 0,
  FAIL = 1
}

// A byte range of one HDFS file.
struct THdfsFileSplit {
  // Relative to the partition's directory.
  1: required string file_name
  2: required i64 offset
  3: required i64 length
  4: required i64 partition_id
  // Length of the whole file.
  5: required i64 file_length
}

// An absent or empty key leaves that end of the range open.
struct THBaseKeyRange {
  1: optional string startKey
  2: optional string stopKey
}

// One unit of scan work: the field the receiving scan node needs is set.
struct TScanRange {
  1: optional THdfsFileSplit hdfs_file_split
  2: optional THBaseKeyRange hbase_key_range
}

struct THdfsScanNode {
  1: required i32 tuple_id
  // Set only over Parquet files, for a plan that needs nothing of the
  // files but their row counts: the scan then gives one row per non-empty
  // row group, whose slot of this id (a BIGINT of the scan tuple, no
  // column) holds the group's row count from the footer. The aggregation
  // above sums these slots as a count's merge does.
  2: optional i32 count_star_slot_id
}

struct TDataSourceScanNode {
  1: required i32 tuple_id
  2: required CatalogObjects.TDataSource data_source
  // Passed unchanged to the data source when the scan opens.
  3: required string init_string
  4: required list<list<ExternalDataSource.TBinaryPredicate>> accepted_predicates
}

// A single-column value filter pushed into an HBase scan.
struct THBaseFilter {
  1: required string family
  2: required string qualifier
  // Position of the operator in the values() order of HBase's
  // CompareFilter.CompareOp.
  3: required i32 op_ordinal
  // Raw bytes.
  4: required string filter_constant
}

struct THBaseScanNode {
  1: required i32 tuple_id
  2: required string table_name
  // A row must pass all of them.
  3: optional list<THBaseFilter> filters
  // Rows per scanner round trip when the hbase_caching option is unset.
  4: optional i32 suggested_max_caching
}

struct TEqJoinCondition {
  // Over a row of the probe (first) child.
  1: required Exprs.TExpr left
  // Over a row of the build (second) child.
  2: required Exprs.TExpr right
}

struct THashJoinNode {
  1: required TJoinOp join_op
  2: required list<TEqJoinCondition> eq_join_conjuncts
  // Evaluated on each joined row.
  3: optional list<Exprs.TExpr> other_join_conjuncts
  4: optional bool add_probe_filters
}

struct TAggregationNode {
  1: optional list<Exprs.TExpr> grouping_exprs
  // One aggregate-function call per entry.
  2: required list<Exprs.TExpr> aggregate_functions
  3: required i32 agg_tuple_id
  // False: produce serialized intermediate values.
  4: required bool need_finalize
  // Input rows carry intermediate values to merge.
  5: optional bool is_merge
}

struct TSortInfo {
  1: required list<Exprs.TExpr> ordering_exprs
  2: required list<bool> is_asc_order
  3: required list<bool> nulls_first
  // Fill the slots of the tuple that is sorted.
  4: optional list<Exprs.TExpr> sort_tuple_slot_exprs
}

struct TSortNode {
  1: required TSortInfo sort_info
  // Keep only the first limit + offset rows.
  2: required bool use_top_n
  3: optional i64 offset
}

struct TUnionNode {
  1: required i32 tuple_id
  // One list per child, one expression per materialized output slot.
  2: required list<list<Exprs.TExpr>> result_expr_lists
  // Each list yields one constant row.
  3: required list<list<Exprs.TExpr>> const_expr_lists
}

struct TExchangeNode {
  1: required list<i32> input_row_tuples
  // Present: merge the sorted input streams in this order.
  2: optional TSortInfo sort_info
  3: optional i64 offset
}

// The payload field that belongs to node_type carries the operator's
// parameters. data_source_node is declared out of id order; members follow
// the declarations, the wire follows the ids.
struct TPlanNode {
  1: required i32 node_id
  2: required TPlanNodeType node_type
  3: required i32 num_children
  // -1: no limit.
  4: required i64 limit
  5: required list<i32> row_tuples
  // One flag per entry of row_tuples: that tuple may be null.
  6: required list<bool> nullable_tuples
  7: optional list<Exprs.TExpr> conjuncts
  8: required bool compact_data

  9: optional THdfsScanNode hdfs_scan_node
  10: optional THBaseScanNode hbase_scan_node
  16: optional TDataSourceScanNode data_source_node
  11: optional THashJoinNode hash_join_node
  12: optional TAggregationNode agg_node
  13: optional TSortNode sort_node
  14: optional TUnionNode union_node
  15: optional TExchangeNode exchange_node

  // For the execution summary.
  17: optional string label
  18: optional string label_detail
  19: optional ExecStats.TExecStats estimated_stats
}

struct TPlan {
  1: required list<TPlanNode> nodes
}
