// Messages between the daemons' native code and the Java frontend that the
// JNI bridge carries as serialized byte arrays.

namespace cpp orvex
namespace java com.halvane.orvex.thrift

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
