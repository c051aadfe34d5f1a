// Copyright (c) the Orvex developers.
//
// The query daemon's own metrics: its identity and readiness, query,
// fragment and session counts, result caching, scan ranges, and the memory
// and I/O totals of the execution engine. The query server creates them once;
// the code that changes a value does so through the pointers below.

#ifndef ORVEX_UTIL_ORVEXD_METRICS_H
#define ORVEX_UTIL_ORVEXD_METRICS_H

#include <cstdint>
#include <string>

#include "util/metrics.h"

namespace orvex {

// The keys, named like the pointers of OrvexdMetrics (the two scan-range
// counts excepted).
class OrvexdMetricKeys {
 public:
  static const char* const ORVEX_SERVER_START_TIME;
  static const char* const ORVEX_SERVER_VERSION;
  static const char* const ORVEX_SERVER_READY;
  static const char* const ORVEX_SERVER_LAST_REFRESH_TIME;
  static const char* const ORVEX_SERVER_NUM_QUERIES;
  static const char* const NUM_QUERIES_EXPIRED;
  static const char* const ORVEX_SERVER_NUM_FRAGMENTS;
  static const char* const ORVEX_SERVER_NUM_OPEN_HS2_SESSIONS;
  static const char* const ORVEX_SERVER_NUM_OPEN_QUENDLE_SESSIONS;
  static const char* const NUM_SESSIONS_EXPIRED;
  static const char* const RESULTSET_CACHE_TOTAL_NUM_ROWS;
  static const char* const RESULTSET_CACHE_TOTAL_BYTES;
  static const char* const TOTAL_SCAN_RANGES_PROCESSED;
  static const char* const NUM_SCAN_RANGES_MISSING_VOLUME_ID;
  static const char* const MEM_POOL_TOTAL_BYTES;
  static const char* const HASH_TABLE_TOTAL_BYTES;
  static const char* const NUM_FILES_OPEN_FOR_INSERT;
  static const char* const IO_MGR_NUM_OPEN_FILES;
  static const char* const IO_MGR_NUM_BUFFERS;
  static const char* const IO_MGR_TOTAL_BYTES;
  static const char* const IO_MGR_NUM_UNUSED_BUFFERS;
  static const char* const IO_MGR_BYTES_READ;
  static const char* const IO_MGR_LOCAL_BYTES_READ;
  static const char* const IO_MGR_SHORT_CIRCUIT_BYTES_READ;
  static const char* const IO_MGR_CACHED_BYTES_READ;
  static const char* const CATALOG_NUM_DBS;
  static const char* const CATALOG_NUM_TABLES;
  static const char* const CATALOG_READY;
  static const char* const CATALOG_SKIPPED_TOPIC_ENTRIES;
  // The catalog version the daemon has applied from the catalog topic (the
  // version of the last CATALOG object taken), which corvane's
  // "catalog-server.last-sent-catalog-version" is compared with.
  static const char* const CATALOG_CURR_VERSION;
};

// Null until CreateMetrics has run.
class OrvexdMetrics {
 public:
  static Metrics::PrimitiveMetric<std::string>* ORVEX_SERVER_START_TIME;
  static Metrics::PrimitiveMetric<std::string>* ORVEX_SERVER_VERSION;
  static Metrics::PrimitiveMetric<bool>* ORVEX_SERVER_READY;
  static Metrics::PrimitiveMetric<std::string>* ORVEX_SERVER_LAST_REFRESH_TIME;
  static Metrics::PrimitiveMetric<int64_t>* ORVEX_SERVER_NUM_QUERIES;
  static Metrics::PrimitiveMetric<int64_t>* NUM_QUERIES_EXPIRED;
  static Metrics::PrimitiveMetric<int64_t>* ORVEX_SERVER_NUM_FRAGMENTS;
  static Metrics::PrimitiveMetric<int64_t>* ORVEX_SERVER_NUM_OPEN_HS2_SESSIONS;
  static Metrics::PrimitiveMetric<int64_t>* ORVEX_SERVER_NUM_OPEN_QUENDLE_SESSIONS;
  static Metrics::PrimitiveMetric<int64_t>* NUM_SESSIONS_EXPIRED;
  static Metrics::PrimitiveMetric<int64_t>* RESULTSET_CACHE_TOTAL_NUM_ROWS;
  static Metrics::BytesMetric* RESULTSET_CACHE_TOTAL_BYTES;
  static Metrics::PrimitiveMetric<int64_t>* NUM_RANGES_PROCESSED;
  static Metrics::PrimitiveMetric<int64_t>* NUM_RANGES_MISSING_VOLUME_ID;
  static Metrics::BytesMetric* MEM_POOL_TOTAL_BYTES;
  static Metrics::BytesMetric* HASH_TABLE_TOTAL_BYTES;
  static Metrics::PrimitiveMetric<int64_t>* NUM_FILES_OPEN_FOR_INSERT;
  static Metrics::PrimitiveMetric<int64_t>* IO_MGR_NUM_OPEN_FILES;
  static Metrics::PrimitiveMetric<int64_t>* IO_MGR_NUM_BUFFERS;
  static Metrics::PrimitiveMetric<int64_t>* IO_MGR_TOTAL_BYTES;
  static Metrics::PrimitiveMetric<int64_t>* IO_MGR_NUM_UNUSED_BUFFERS;
  static Metrics::BytesMetric* IO_MGR_BYTES_READ;
  static Metrics::BytesMetric* IO_MGR_LOCAL_BYTES_READ;
  static Metrics::BytesMetric* IO_MGR_SHORT_CIRCUIT_BYTES_READ;
  static Metrics::BytesMetric* IO_MGR_CACHED_BYTES_READ;
  static Metrics::PrimitiveMetric<int64_t>* CATALOG_NUM_DBS;
  static Metrics::PrimitiveMetric<int64_t>* CATALOG_NUM_TABLES;
  static Metrics::PrimitiveMetric<bool>* CATALOG_READY;
  static Metrics::PrimitiveMetric<int64_t>* CATALOG_SKIPPED_TOPIC_ENTRIES;
  static Metrics::PrimitiveMetric<int64_t>* CATALOG_CURR_VERSION;

  // Creates and registers the metrics in 'metrics', in the order above, and
  // fills in the pointers. Called once per process.
  static void CreateMetrics(Metrics* metrics);
};

}  // namespace orvex

#endif
