// How rows are divided among fragment instances.

namespace cpp orvex
namespace java com.halvane.orvex.thrift

include "Exprs.thrift"

enum TPartitionType {
  // One instance; a stream goes whole to every destination instance.
  UNPARTITIONED = 0,
  RANDOM = 1,
  // By a hash of the values of partition_exprs.
  HASH_PARTITIONED = 2,
  // Not used by the back end.
  RANGE_PARTITIONED = 3
}

struct TDataPartition {
  1: required TPartitionType type
  2: optional list<Exprs.TExpr> partition_exprs
}
