// Messages between the daemons' native code and the Java frontend that the
// JNI bridge carries as serialized byte arrays.

namespace cpp orvex
namespace java com.halvane.orvex.thrift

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
