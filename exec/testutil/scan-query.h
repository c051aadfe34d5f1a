// Copyright (c) the Orvex developers.
//
// One scan of an HDFS table under an aggregation with one output row, for
// benchmarks and manual checks (orvex-scan): count(*), the sum of one
// column, a count of every column (so that each is materialised), or the
// count and a sum under one equality conjunct. Only the slots the query
// reads are materialised, as a planner marks them. kCountStar is count(*)
// as the planner plans it over Parquet files: the scan gives each row
// group's row count in a slot of no column (added to the tuple once), and
// a merging aggregation sums them.
//
//   ScanQuery q;
//   q.shape = ScanQuery::kSum;
//   q.sum_column = 2;
//   ScanQueryResult r;
//   Status s = RunScanQuery(q, options, &builder, tuple_id, splits, &r);

#ifndef ORVEX_EXEC_TESTUTIL_SCAN_QUERY_H
#define ORVEX_EXEC_TESTUTIL_SCAN_QUERY_H

#include <cstdint>
#include <string>
#include <vector>

#include "common/status.h"
#include "exec/testutil/plan-builder.h"
#include "generated/OrvexInternalService_types.h"
#include "runtime/exec-env.h"

namespace orvex {

struct ScanQuery {
  enum Shape { kCount, kSum, kAllColumns, kConjunct, kCountStar };
  Shape shape = kCount;
  // kSum and kConjunct: the column summed (a numeric one).
  int sum_column = 0;
  // kConjunct: "column = value" on an integer column.
  int conjunct_column = 0;
  int64_t conjunct_value = 0;
};

struct ScanQueryOptions {
  bool codegen = true;
  int num_scanner_threads = 1;
  int batch_size = 1024;
  bool abort_on_error = false;
  // A new environment per run with this I/O manager, unless 'exec_env'
  // (the caller's, shared by its runs as a daemon's queries share theirs)
  // is set.
  ExecEnv::TestIoMgrConfig io;
  ExecEnv* exec_env = nullptr;
};

struct ScanQueryResult {
  // The output row as PlanRunner prints it ('|' between values): the
  // count first, then the sum or the per-column counts.
  std::string row;
  // Summed over the scanner threads.
  int64_t delimiter_parse_ns = 0;
  int64_t materialize_tuple_ns = 0;
  int64_t scanner_threads_started = 0;
  // Parquet scans: time spent decompressing pages.
  int64_t decompression_ns = 0;
  // The scanner threads' CPU time (user and system), summed over them.
  int64_t scanner_cpu_ns = 0;
  // The aggregation's time over the batches it took from the scan.
  int64_t aggregation_ns = 0;
  // The scan node's profile, printed.
  std::string profile;
  // What the run wrote to the query's error log.
  std::string error_log;
  // Wall time of each step of the run: building the tree (with the runtime
  // state), Prepare (with compiling), Open, reading every batch, Close.
  int64_t build_ns = 0;
  int64_t prepare_ns = 0;
  int64_t open_ns = 0;
  int64_t get_all_ns = 0;
  int64_t close_ns = 0;
};

// The plan of 'query' over scan node 0 of tuple 'tuple_id' (whose slots'
// materialisation it sets); an error for a column outside the tuple or of a
// type the query cannot take.
Status ScanQueryPlan(const ScanQuery& query, PlanBuilder* builder, int tuple_id,
                     PlanNodeSpec* plan);

// Builds, runs and closes the plan over 'splits'.
Status RunScanQuery(const ScanQuery& query, const ScanQueryOptions& options,
                    PlanBuilder* builder, int tuple_id,
                    const std::vector<TScanRangeParams>& splits, ScanQueryResult* result);

}  // namespace orvex

#endif
