// The consumer at the root of a plan fragment: a stream sender or a table
// sink.

namespace cpp orvex
namespace java com.halvane.orvex.thrift

include "Exprs.thrift"
include "Partitions.thrift"

enum TDataSinkType {
  DATA_STREAM_SINK = 0,
  TABLE_SINK = 1
}

enum TTableSinkType {
  HDFS = 0,
  HBASE = 1
}

struct TDataStreamSink {
  // The exchange node that receives the stream.
  1: required i32 dest_node_id
  // How rows are divided among the destination's instances.
  2: required Partitions.TDataPartition output_partition
}

struct THdfsTableSink {
  // One per clustering column of the target table.
  1: required list<Exprs.TExpr> partition_key_exprs
  // INSERT OVERWRITE.
  2: required bool overwrite
}

struct TTableSink {
  // Id of the target table in the descriptor table.
  1: required i32 target_table_id
  2: required TTableSinkType type
  3: optional THdfsTableSink hdfs_table_sink
}

struct TDataSink {
  1: required TDataSinkType type
  2: optional TDataStreamSink stream_sink
  3: optional TTableSink table_sink
}
