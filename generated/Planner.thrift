// Plan fragments, the unit in which a query is distributed, and the
// replicas of scan ranges.

namespace cpp orvex
namespace java com.halvane.orvex.thrift

include "DataSinks.thrift"
include "Exprs.thrift"
include "Partitions.thrift"
include "PlanNodes.thrift"

// There is no field 3.
struct TPlanFragment {
  1: required string display_name
  2: optional PlanNodes.TPlan plan
  // The result columns, or the column values written by a table sink.
  4: optional list<Exprs.TExpr> output_exprs
  // Absent only on a root fragment whose rows go to the client.
  5: optional DataSinks.TDataSink output_sink
  // UNPARTITIONED: one instance on the coordinator's host.
  6: required Partitions.TDataPartition partition
}

// One replica of a scan range.
struct TScanRangeLocation {
  // Index into the host list of the execution request.
  1: required i32 host_idx
  // -1: unknown.
  2: optional i32 volume_id = -1
  3: optional bool is_cached = false
}

struct TScanRangeLocations {
  1: required PlanNodes.TScanRange scan_range
  2: list<TScanRangeLocation> locations
}
