// The execution summary of a query: one entry per plan node with the
// planner's estimates and what each fragment instance measured.

namespace cpp orvex
namespace java com.halvane.orvex.thrift

include "Status.thrift"

enum TExecState {
  REGISTERED = 0,
  PLANNING = 1,
  QUEUED = 2,
  RUNNING = 3,
  FINISHED = 4,
  CANCELLED = 5,
  FAILED = 6
}

// Measured in one fragment instance, or estimated by the planner.
struct TExecStats {
  // Time spent in the node itself.
  1: optional i64 latency_ns
  2: optional i64 cpu_time_ns
  // Rows returned.
  3: optional i64 cardinality
  // Peak memory in bytes.
  4: optional i64 memory_used
}

struct TPlanNodeExecSummary {
  1: required i32 node_id
  // Position of the node's fragment in the execution request, from 0.
  2: required i32 fragment_id
  3: required string label
  4: optional string label_detail
  5: required i32 num_children
  6: optional TExecStats estimated_stats
  // One entry per fragment instance that ran the node.
  7: optional list<TExecStats> exec_stats
  8: optional list<bool> is_active
  // An exchange whose senders are unpartitioned: every receiver gets all
  // rows.
  9: optional bool is_broadcast
}

struct TExecSummary {
  1: required TExecState state
  2: optional Status.TStatus status
  // Fragments in request order, each fragment's nodes in plan pre-order.
  3: optional list<TPlanNodeExecSummary> nodes
  // Index in 'nodes' of an exchange to the index of the root of the
  // fragment that sends to it.
  4: optional map<i32, i32> exch_to_sender_map
  5: optional list<string> error_logs
}
