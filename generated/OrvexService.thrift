// Messages of the client-facing OrvexService, the Quendle service's
// extension on quendle_port, and the names of the query options.

namespace cpp orvex
namespace java com.halvane.orvex.thrift

// The name of every query option. The values are not TQueryOptions' field
// ids: util/query-option-names.h maps one to the other.
enum TOrvexQueryOptions {
  ABORT_ON_ERROR = 0,
  MAX_ERRORS = 1,
  DISABLE_CODEGEN = 2,
  BATCH_SIZE = 3,
  MEM_LIMIT = 4,
  NUM_NODES = 5,
  MAX_SCAN_RANGE_LENGTH = 6,
  MAX_IO_BUFFERS = 7,
  NUM_SCANNER_THREADS = 8,
  ALLOW_UNSUPPORTED_FORMATS = 9,
  DEFAULT_ORDER_BY_LIMIT = 10,
  DEBUG_ACTION = 11,
  ABORT_ON_DEFAULT_LIMIT_EXCEEDED = 12,
  PARQUET_COMPRESSION_CODEC = 13,
  HBASE_CACHING = 14,
  HBASE_CACHE_BLOCKS = 15,
  PARQUET_FILE_SIZE = 16,
  EXPLAIN_LEVEL = 17,
  SYNC_DDL = 18,
  REQUEST_POOL = 19,
  V_CPU_CORES = 20,
  RESERVATION_REQUEST_TIMEOUT = 21,
  DISABLE_CACHED_READS = 22,
  DISABLE_OUTERMOST_TOPN = 23
}

// The outcome of an INSERT: rows appended per partition name (the names
// the catalog update's created_partitions carries); empty on failure.
struct TInsertResult {
  1: required map<string, i64> rows_appended
}

struct TPingOrvexServiceResp {
  // "<program> version <build version>", without the build date.
  1: string version
}

// Deprecated: every ResetTable call is answered NOT_IMPLEMENTED_ERROR.
struct TResetTableReq {
  1: required string db_name
  2: required string table_name
}
