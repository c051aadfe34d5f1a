// Copyright (c) the Orvex developers.

#include "util/orvexd-metrics.h"

#include "util/debug-util.h"

namespace orvex {

// Names, holds and creates the daemon's metrics. The key constants give each metric its name on
// the metrics page, the static pointers start null, and CreateMetrics builds each metric from a
// key and a starting value, registers it and stores the result in the matching pointer. Code
// elsewhere then changes values through those pointers, so CreateMetrics must run before the first
// such use. The pointers are shared by the whole process: a second call would overwrite them all.
const char* const OrvexdMetricKeys::ORVEX_SERVER_START_TIME = "orvex-server.start-time";
const char* const OrvexdMetricKeys::ORVEX_SERVER_VERSION = "orvex-server.version";
const char* const OrvexdMetricKeys::ORVEX_SERVER_READY = "orvex-server.ready";
const char* const OrvexdMetricKeys::ORVEX_SERVER_LAST_REFRESH_TIME =
    "orvex-server.last-refresh-time";
const char* const OrvexdMetricKeys::ORVEX_SERVER_NUM_QUERIES = "orvex-server.num-queries";
const char* const OrvexdMetricKeys::NUM_QUERIES_EXPIRED = "orvex-server.num-queries-expired";
const char* const OrvexdMetricKeys::ORVEX_SERVER_NUM_FRAGMENTS = "orvex-server.num-fragments";
const char* const OrvexdMetricKeys::ORVEX_SERVER_NUM_OPEN_HS2_SESSIONS =
    "orvex-server.num-open-hiveserver2-sessions";
const char* const OrvexdMetricKeys::ORVEX_SERVER_NUM_OPEN_QUENDLE_SESSIONS =
    "orvex-server.num-open-quendle-sessions";
const char* const OrvexdMetricKeys::NUM_SESSIONS_EXPIRED = "orvex-server.num-sessions-expired";
const char* const OrvexdMetricKeys::RESULTSET_CACHE_TOTAL_NUM_ROWS =
    "orvex-server.resultset-cache.total-num-rows";
const char* const OrvexdMetricKeys::RESULTSET_CACHE_TOTAL_BYTES =
    "orvex-server.resultset-cache.total-bytes";
// Belongs to the pointer NUM_RANGES_PROCESSED, not to one of its own name; the next key likewise
// goes with NUM_RANGES_MISSING_VOLUME_ID. Searching for a key's name alone therefore misses the
// code that updates these two counts.
const char* const OrvexdMetricKeys::TOTAL_SCAN_RANGES_PROCESSED = "orvex-server.scan-ranges.total";
const char* const OrvexdMetricKeys::NUM_SCAN_RANGES_MISSING_VOLUME_ID =
    "orvex-server.scan-ranges.num-missing-volume-id";
const char* const OrvexdMetricKeys::MEM_POOL_TOTAL_BYTES = "orvex-server.mem-pool.total-bytes";
const char* const OrvexdMetricKeys::HASH_TABLE_TOTAL_BYTES = "orvex-server.hash-table.total-bytes";
const char* const OrvexdMetricKeys::NUM_FILES_OPEN_FOR_INSERT =
    "orvex-server.num-files-open-for-insert";
const char* const OrvexdMetricKeys::IO_MGR_NUM_OPEN_FILES = "orvex-server.io-mgr.num-open-files";
const char* const OrvexdMetricKeys::IO_MGR_NUM_BUFFERS = "orvex-server.io-mgr.num-buffers";
const char* const OrvexdMetricKeys::IO_MGR_TOTAL_BYTES = "orvex-server.io-mgr.total-bytes";
const char* const OrvexdMetricKeys::IO_MGR_NUM_UNUSED_BUFFERS =
    "orvex-server.io-mgr.num-unused-buffers";
const char* const OrvexdMetricKeys::IO_MGR_BYTES_READ = "orvex-server.io-mgr.bytes-read";
const char* const OrvexdMetricKeys::IO_MGR_LOCAL_BYTES_READ =
    "orvex-server.io-mgr.local-bytes-read";
const char* const OrvexdMetricKeys::IO_MGR_SHORT_CIRCUIT_BYTES_READ =
    "orvex-server.io-mgr.short-circuit-bytes-read";
const char* const OrvexdMetricKeys::IO_MGR_CACHED_BYTES_READ =
    "orvex-server.io-mgr.cached-bytes-read";
const char* const OrvexdMetricKeys::CATALOG_NUM_DBS = "catalog.num-databases";
const char* const OrvexdMetricKeys::CATALOG_NUM_TABLES = "catalog.num-tables";
const char* const OrvexdMetricKeys::CATALOG_READY = "catalog.ready";
const char* const OrvexdMetricKeys::CATALOG_SKIPPED_TOPIC_ENTRIES =
    "catalog.skipped-topic-entries";
const char* const OrvexdMetricKeys::CATALOG_CURR_VERSION = "catalog.curr-version";

// The null start is a constant, set before the constructor of any static object runs, so a pointer
// that is still null means CreateMetrics has not reached it. The types must match what
// CreateMetrics assigns.
Metrics::PrimitiveMetric<std::string>* OrvexdMetrics::ORVEX_SERVER_START_TIME = nullptr;
Metrics::PrimitiveMetric<std::string>* OrvexdMetrics::ORVEX_SERVER_VERSION = nullptr;
Metrics::PrimitiveMetric<bool>* OrvexdMetrics::ORVEX_SERVER_READY = nullptr;
Metrics::PrimitiveMetric<std::string>* OrvexdMetrics::ORVEX_SERVER_LAST_REFRESH_TIME = nullptr;
Metrics::PrimitiveMetric<int64_t>* OrvexdMetrics::ORVEX_SERVER_NUM_QUERIES = nullptr;
Metrics::PrimitiveMetric<int64_t>* OrvexdMetrics::NUM_QUERIES_EXPIRED = nullptr;
Metrics::PrimitiveMetric<int64_t>* OrvexdMetrics::ORVEX_SERVER_NUM_FRAGMENTS = nullptr;
Metrics::PrimitiveMetric<int64_t>* OrvexdMetrics::ORVEX_SERVER_NUM_OPEN_HS2_SESSIONS = nullptr;
Metrics::PrimitiveMetric<int64_t>* OrvexdMetrics::ORVEX_SERVER_NUM_OPEN_QUENDLE_SESSIONS = nullptr;
Metrics::PrimitiveMetric<int64_t>* OrvexdMetrics::NUM_SESSIONS_EXPIRED = nullptr;
Metrics::PrimitiveMetric<int64_t>* OrvexdMetrics::RESULTSET_CACHE_TOTAL_NUM_ROWS = nullptr;
// The type also settles how the value is printed: a BytesMetric holding 2048 shows as "2.00 KB", a
// PrimitiveMetric<int64_t> holding 2048 as "2048".
Metrics::BytesMetric* OrvexdMetrics::RESULTSET_CACHE_TOTAL_BYTES = nullptr;
Metrics::PrimitiveMetric<int64_t>* OrvexdMetrics::NUM_RANGES_PROCESSED = nullptr;
Metrics::PrimitiveMetric<int64_t>* OrvexdMetrics::NUM_RANGES_MISSING_VOLUME_ID = nullptr;
Metrics::BytesMetric* OrvexdMetrics::MEM_POOL_TOTAL_BYTES = nullptr;
Metrics::BytesMetric* OrvexdMetrics::HASH_TABLE_TOTAL_BYTES = nullptr;
Metrics::PrimitiveMetric<int64_t>* OrvexdMetrics::NUM_FILES_OPEN_FOR_INSERT = nullptr;
Metrics::PrimitiveMetric<int64_t>* OrvexdMetrics::IO_MGR_NUM_OPEN_FILES = nullptr;
Metrics::PrimitiveMetric<int64_t>* OrvexdMetrics::IO_MGR_NUM_BUFFERS = nullptr;
Metrics::PrimitiveMetric<int64_t>* OrvexdMetrics::IO_MGR_TOTAL_BYTES = nullptr;
Metrics::PrimitiveMetric<int64_t>* OrvexdMetrics::IO_MGR_NUM_UNUSED_BUFFERS = nullptr;
Metrics::BytesMetric* OrvexdMetrics::IO_MGR_BYTES_READ = nullptr;
Metrics::BytesMetric* OrvexdMetrics::IO_MGR_LOCAL_BYTES_READ = nullptr;
Metrics::BytesMetric* OrvexdMetrics::IO_MGR_SHORT_CIRCUIT_BYTES_READ = nullptr;
Metrics::BytesMetric* OrvexdMetrics::IO_MGR_CACHED_BYTES_READ = nullptr;
Metrics::PrimitiveMetric<int64_t>* OrvexdMetrics::CATALOG_NUM_DBS = nullptr;
Metrics::PrimitiveMetric<int64_t>* OrvexdMetrics::CATALOG_NUM_TABLES = nullptr;
Metrics::PrimitiveMetric<bool>* OrvexdMetrics::CATALOG_READY = nullptr;
Metrics::PrimitiveMetric<int64_t>* OrvexdMetrics::CATALOG_SKIPPED_TOPIC_ENTRIES = nullptr;
Metrics::PrimitiveMetric<int64_t>* OrvexdMetrics::CATALOG_CURR_VERSION = nullptr;

// Each statement pairs one pointer with one key, and nothing checks the pairing: two keys of the
// same metric type swapped by mistake would still compile and put values under the wrong name. A
// new metric needs its key and pointer declared in the header and defined above, a statement here,
// and a higher count in the test, which expects 30 lines, one for each metric.
void OrvexdMetrics::CreateMetrics(Metrics* metrics) {
  // Empty until the first Update, so the page shows the key and colon with nothing after them. The
  // type is named explicitly because the literal is a char array, not the std::string that the
  // pointer's type calls for.
  ORVEX_SERVER_START_TIME = metrics->CreateAndRegisterPrimitiveMetric<std::string>(
      OrvexdMetricKeys::ORVEX_SERVER_START_TIME, "");
  // Gets its real value at creation, so nothing has to update it later; the test expects the same
  // GetVersionString(true) text on the page.
  ORVEX_SERVER_VERSION = metrics->CreateAndRegisterPrimitiveMetric<std::string>(
      OrvexdMetricKeys::ORVEX_SERVER_VERSION, GetVersionString(true));
  // A bool prints as 0 or 1: the page reads "orvex-server.ready:0" until Update(true) turns it
  // into 1.
  ORVEX_SERVER_READY = metrics->CreateAndRegisterPrimitiveMetric<bool>(
      OrvexdMetricKeys::ORVEX_SERVER_READY, false);
  // Starts as "n/a" rather than empty, so a page read before the first Update says so in words.
  ORVEX_SERVER_LAST_REFRESH_TIME = metrics->CreateAndRegisterPrimitiveMetric<std::string>(
      OrvexdMetricKeys::ORVEX_SERVER_LAST_REFRESH_TIME, "n/a");
  // int64_t is spelled out here and below since a bare 0 is an int, while the pointers expect
  // PrimitiveMetric<int64_t>.
  ORVEX_SERVER_NUM_QUERIES = metrics->CreateAndRegisterPrimitiveMetric<int64_t>(
      OrvexdMetricKeys::ORVEX_SERVER_NUM_QUERIES, 0);
  NUM_QUERIES_EXPIRED = metrics->CreateAndRegisterPrimitiveMetric<int64_t>(
      OrvexdMetricKeys::NUM_QUERIES_EXPIRED, 0);
  ORVEX_SERVER_NUM_FRAGMENTS = metrics->CreateAndRegisterPrimitiveMetric<int64_t>(
      OrvexdMetricKeys::ORVEX_SERVER_NUM_FRAGMENTS, 0);
  ORVEX_SERVER_NUM_OPEN_HS2_SESSIONS = metrics->CreateAndRegisterPrimitiveMetric<int64_t>(
      OrvexdMetricKeys::ORVEX_SERVER_NUM_OPEN_HS2_SESSIONS, 0);
  ORVEX_SERVER_NUM_OPEN_QUENDLE_SESSIONS = metrics->CreateAndRegisterPrimitiveMetric<int64_t>(
      OrvexdMetricKeys::ORVEX_SERVER_NUM_OPEN_QUENDLE_SESSIONS, 0);
  NUM_SESSIONS_EXPIRED = metrics->CreateAndRegisterPrimitiveMetric<int64_t>(
      OrvexdMetricKeys::NUM_SESSIONS_EXPIRED, 0);
  RESULTSET_CACHE_TOTAL_NUM_ROWS = metrics->CreateAndRegisterPrimitiveMetric<int64_t>(
      OrvexdMetricKeys::RESULTSET_CACHE_TOTAL_NUM_ROWS, 0);
  // Byte amounts are built here and passed to RegisterMetric, since the other helper is used for
  // PrimitiveMetric objects. The result is assigned without a cast, so it keeps the type
  // BytesMetric*.
  RESULTSET_CACHE_TOTAL_BYTES = metrics->RegisterMetric(
      new Metrics::BytesMetric(OrvexdMetricKeys::RESULTSET_CACHE_TOTAL_BYTES, 0));
  NUM_RANGES_PROCESSED = metrics->CreateAndRegisterPrimitiveMetric<int64_t>(
      OrvexdMetricKeys::TOTAL_SCAN_RANGES_PROCESSED, 0);
  NUM_RANGES_MISSING_VOLUME_ID = metrics->CreateAndRegisterPrimitiveMetric<int64_t>(
      OrvexdMetricKeys::NUM_SCAN_RANGES_MISSING_VOLUME_ID, 0);
  MEM_POOL_TOTAL_BYTES = metrics->RegisterMetric(
      new Metrics::BytesMetric(OrvexdMetricKeys::MEM_POOL_TOTAL_BYTES, 0));
  HASH_TABLE_TOTAL_BYTES = metrics->RegisterMetric(
      new Metrics::BytesMetric(OrvexdMetricKeys::HASH_TABLE_TOTAL_BYTES, 0));
  NUM_FILES_OPEN_FOR_INSERT = metrics->CreateAndRegisterPrimitiveMetric<int64_t>(
      OrvexdMetricKeys::NUM_FILES_OPEN_FOR_INSERT, 0);
  IO_MGR_NUM_OPEN_FILES = metrics->CreateAndRegisterPrimitiveMetric<int64_t>(
      OrvexdMetricKeys::IO_MGR_NUM_OPEN_FILES, 0);
  IO_MGR_NUM_BUFFERS = metrics->CreateAndRegisterPrimitiveMetric<int64_t>(
      OrvexdMetricKeys::IO_MGR_NUM_BUFFERS, 0);
  IO_MGR_TOTAL_BYTES = metrics->CreateAndRegisterPrimitiveMetric<int64_t>(
      OrvexdMetricKeys::IO_MGR_TOTAL_BYTES, 0);
  IO_MGR_NUM_UNUSED_BUFFERS = metrics->CreateAndRegisterPrimitiveMetric<int64_t>(
      OrvexdMetricKeys::IO_MGR_NUM_UNUSED_BUFFERS, 0);
  // The four read amounts are separate metrics with no link between them: adding to this one
  // leaves the local, short-circuit and cached amounts as they are, so a caller must update each
  // one that applies.
  IO_MGR_BYTES_READ = metrics->RegisterMetric(
      new Metrics::BytesMetric(OrvexdMetricKeys::IO_MGR_BYTES_READ, 0));
  IO_MGR_LOCAL_BYTES_READ = metrics->RegisterMetric(
      new Metrics::BytesMetric(OrvexdMetricKeys::IO_MGR_LOCAL_BYTES_READ, 0));
  IO_MGR_SHORT_CIRCUIT_BYTES_READ = metrics->RegisterMetric(
      new Metrics::BytesMetric(OrvexdMetricKeys::IO_MGR_SHORT_CIRCUIT_BYTES_READ, 0));
  IO_MGR_CACHED_BYTES_READ = metrics->RegisterMetric(
      new Metrics::BytesMetric(OrvexdMetricKeys::IO_MGR_CACHED_BYTES_READ, 0));
  CATALOG_NUM_DBS = metrics->CreateAndRegisterPrimitiveMetric<int64_t>(
      OrvexdMetricKeys::CATALOG_NUM_DBS, 0);
  CATALOG_NUM_TABLES = metrics->CreateAndRegisterPrimitiveMetric<int64_t>(
      OrvexdMetricKeys::CATALOG_NUM_TABLES, 0);
  // Independent of ORVEX_SERVER_READY: setting one leaves the other at its value.
  CATALOG_READY = metrics->CreateAndRegisterPrimitiveMetric<bool>(
      OrvexdMetricKeys::CATALOG_READY, false);
  // Catalog topic entries and deletion keys that could not be used (each
  // counted once, however often the statestore repeats it).
  CATALOG_SKIPPED_TOPIC_ENTRIES = metrics->CreateAndRegisterPrimitiveMetric<int64_t>(
      OrvexdMetricKeys::CATALOG_SKIPPED_TOPIC_ENTRIES, 0);
  // Registered last, yet the test finds it right after the page's opening tag, so the page does
  // not follow the order of registration.
  CATALOG_CURR_VERSION = metrics->CreateAndRegisterPrimitiveMetric<int64_t>(
      OrvexdMetricKeys::CATALOG_CURR_VERSION, 0);
}

}  // namespace orvex
