// The wire form of a runtime profile: the tree as a list of nodes in
// pre-order, each followed by the subtrees of its num_children children.

namespace cpp orvex
namespace java com.halvane.orvex.thrift

// The unit of a counter's value.
enum TCounterType {
  UNIT = 0,
  UNIT_PER_SECOND = 1,
  CPU_TICKS = 2,
  BYTES = 3,
  BYTES_PER_SECOND = 4,
  TIME_NS = 5,
  DOUBLE_VALUE = 6
}

struct TCounter {
  1: required string name
  2: required TCounterType type
  // For DOUBLE_VALUE: the bit pattern of the double.
  3: required i64 value
}

// Named timed events, e.g. a query's timeline.
struct TEventSequence {
  1: required string name
  // Per event: nanoseconds since the start of the sequence.
  2: required list<i64> timestamps
  // Per event, in the same order.
  3: required list<string> labels
}

// A periodically sampled counter.
struct TTimeSeriesCounter {
  1: required string name
  2: required TCounterType type
  // Milliseconds covered by one sample.
  3: required i32 period_ms
  // Oldest first.
  4: required list<i64> values
}

// One profile without its children.
struct TRuntimeProfileNode {
  1: required string name
  2: required i32 num_children
  // In ascending name order.
  3: required list<TCounter> counters
  // The plan node id of an operator's profile, else -1.
  4: required i64 metadata
  5: required bool indent
  6: required map<string, string> info_strings
  7: required list<string> info_strings_display_order
  // Parent counter name to the names of its child counters.
  8: required map<string, set<string>> child_counters_map
  9: optional list<TEventSequence> event_sequences
  10: optional list<TTimeSeriesCounter> time_series_counters
}

struct TRuntimeProfileTree {
  // Pre-order, root first.
  1: required list<TRuntimeProfileNode> nodes
}
