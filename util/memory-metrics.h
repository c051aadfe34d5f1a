// Copyright (c) the Orvex developers.
//
// Memory metrics of the process: what the tcmalloc allocator reports about
// the heap, the physical bytes it holds (the process memory tracker's
// consumption), and the usage of each memory pool of the embedded JVM. Each
// asks the allocator or the JVM whenever it is read or printed.

#ifndef ORVEX_UTIL_MEMORY_METRICS_H
#define ORVEX_UTIL_MEMORY_METRICS_H

#include <cstdint>
#include <functional>
#include <sstream>
#include <string>

#include "common/status.h"
#include "generated/Frontend_types.h"
#include "util/metrics.h"

namespace orvex {

// Asks the JVM for the memory pools that 'request' names and fills
// 'response'. The daemons reach the JVM through the JNI bridge; tests pass
// their own.
typedef std::function<Status(const TGetJvmMetricsRequest& request,
                             TGetJvmMetricsResponse* response)>
    JvmMetricsFetcher;

// Registers the five allocator metrics and, with 'register_jvm_metrics', the
// JVM memory-pool metrics (through 'fetcher', or the JNI bridge when it is
// empty). Returns the JVM's error, if any; the allocator metrics stay
// registered either way. Called once per registry, after Metrics::Init.
Status RegisterMemoryMetrics(Metrics* metrics, bool register_jvm_metrics,
                             const JvmMetricsFetcher& fetcher = JvmMetricsFetcher());

// A numeric property of the tcmalloc allocator, in bytes.
//
// The allocator is found at run time, not linked: sanitizer builds and the
// JNI library run without it. Where it is absent, or does not know the
// property, the value stays as it was (0 unless set).
class TcmallocMetric : public Metrics::PrimitiveMetric<uint64_t> {
 public:
  // Total bytes reserved minus the bytes returned to the system: the memory
  // the allocator really holds.
  class PhysicalBytesMetric : public Metrics::PrimitiveMetric<uint64_t> {
   public:
    // Reads the two metrics, which must outlive this one.
    PhysicalBytesMetric(const std::string& key, TcmallocMetric* total_bytes_reserved,
                        TcmallocMetric* pageheap_unmapped_bytes);

   protected:
    void CalculateValue() override;
    void PrintValue(std::stringstream* out) override;

   private:
    TcmallocMetric* const total_bytes_reserved_;
    TcmallocMetric* const pageheap_unmapped_bytes_;
  };

  // Set by RegisterMemoryMetrics; null before.
  static TcmallocMetric* BYTES_IN_USE;
  static TcmallocMetric* TOTAL_BYTES_RESERVED;
  static TcmallocMetric* PAGEHEAP_FREE_BYTES;
  static TcmallocMetric* PAGEHEAP_UNMAPPED_BYTES;
  static PhysicalBytesMetric* PHYSICAL_BYTES_RESERVED;

  TcmallocMetric(const std::string& key, const std::string& tcmalloc_var);

  // Whether tcmalloc's interface is in the process, so that these metrics
  // have figures to read. Without it (sanitizer builds, a JNI host without
  // tcmalloc) they stay as they were set: no measure of what the process
  // holds.
  static bool AllocatorFound();

 protected:
  void CalculateValue() override;
  void PrintValue(std::stringstream* out) override;

 private:
  // The allocator's name of the property, e.g. "generic.heap_size".
  const std::string tcmalloc_var_;
};

// The figure of a JVM memory pool that a JvmMetric reports.
enum class JvmMetricType : int32_t {
  MAX = 0,
  INIT = 1,
  COMMITTED = 2,
  CURRENT = 3,
  PEAK_MAX = 4,
  PEAK_INIT = 5,
  PEAK_COMMITTED = 6,
  PEAK_CURRENT = 7,
};

// One figure of one JVM memory pool, in bytes; 0 where the JVM has none
// (it reports -1 for an unbounded maximum).
class JvmMetric : public Metrics::PrimitiveMetric<uint64_t> {
 public:
  // 'mempool_name' is the pool's name as the JVM reports it. An empty
  // 'fetcher' means the JNI bridge.
  JvmMetric(const std::string& key, const std::string& mempool_name, JvmMetricType type,
            const JvmMetricsFetcher& fetcher = JvmMetricsFetcher());

  // Registers eight metrics, "jvm.<pool>.max-usage-bytes" and so on, for
  // every pool that the JVM reports now. A pool whose keys are taken already
  // (two names that differ only in case or punctuation) is logged and left
  // out. Returns the JVM's error, registering nothing.
  static Status InitMetrics(Metrics* metrics,
                            const JvmMetricsFetcher& fetcher = JvmMetricsFetcher());

  // The pool's part of its metric keys: its words of letters, digits and
  // "_" in lower case, joined by "-" ("PS Eden Space" becomes ps-eden-space,
  // "CodeHeap 'non-nmethods'" codeheap-non-nmethods). Empty when the name
  // has no such word.
  static std::string PoolKeyName(const std::string& pool_name);

 protected:
  // Asks the JVM for this pool. A failed call, or an answer that is not
  // exactly this one pool, keeps the previous value.
  void CalculateValue() override;
  void PrintValue(std::stringstream* out) override;

 private:
  const std::string mempool_name_;
  const JvmMetricType metric_type_;
  const JvmMetricsFetcher fetcher_;
};

}  // namespace orvex

#endif
