// Copyright (c) the Orvex developers.

#include "exec/scan-node.h"

#include "util/stopwatch.h"

namespace orvex {

// Names the profile entries that scans report and sets up the part of them common to all scans.
// The constructor leaves the counter pointers null; Prepare runs the base node's Prepare first and
// then registers the shared counters in the runtime profile, keeping the returned pointers for
// derived scans to update.
const std::string ScanNode::BYTES_READ_COUNTER = "BytesRead";
const std::string ScanNode::ROWS_READ_COUNTER = "RowsRead";
const std::string ScanNode::TOTAL_HDFS_READ_TIMER = "TotalRawHdfsReadTime(*)";
const std::string ScanNode::TOTAL_HBASE_READ_TIMER = "TotalRawHBaseReadTime(*)";
const std::string ScanNode::TOTAL_THROUGHPUT_COUNTER = "TotalReadThroughput";
const std::string ScanNode::MATERIALIZE_TUPLE_TIMER = "MaterializeTupleTime(*)";
const std::string ScanNode::PER_READ_THREAD_THROUGHPUT_COUNTER = "PerReadThreadRawHdfsThroughput";
const std::string ScanNode::NUM_DISKS_ACCESSED_COUNTER = "NumDisksAccessed";
const std::string ScanNode::SCAN_RANGES_COMPLETE_COUNTER = "ScanRangesComplete";
const std::string ScanNode::SCANNER_THREAD_COUNTERS_PREFIX = "ScannerThreads";
// Must stay equal to SCANNER_THREAD_COUNTERS_PREFIX followed by "TotalWallClockTime": Prepare
// passes it as the parent of the materialize timer, and the thread group is registered under that
// prefix.
const std::string ScanNode::SCANNER_THREAD_TOTAL_WALLCLOCK_TIME =
    "ScannerThreadsTotalWallClockTime";
const std::string ScanNode::AVERAGE_SCANNER_THREAD_CONCURRENCY = "AverageScannerThreadConcurrency";
const std::string ScanNode::AVERAGE_HDFS_READ_THREAD_CONCURRENCY =
    "AverageHdfsReadThreadConcurrency";
const std::string ScanNode::NUM_SCANNER_THREADS_STARTED = "NumScannerThreadsStarted";

// The two active-thread counters are held by value and start at 0, so they are usable before
// Prepare, unlike the pointers.
ScanNode::ScanNode(ObjectPool* pool, const TPlanNode& tnode, const DescriptorTbl& descs)
  : ExecNode(pool, tnode, descs),
    scan_range_params_(nullptr),
    bytes_read_counter_(nullptr),
    bytes_read_timeseries_counter_(nullptr),
    rows_read_counter_(nullptr),
    read_timer_(nullptr),
    total_throughput_counter_(nullptr),
    per_read_thread_throughput_counter_(nullptr),
    num_disks_accessed_counter_(nullptr),
    materialize_tuple_timer_(nullptr),
    scan_ranges_complete_counter_(nullptr),
    scanner_thread_counters_(nullptr),
    active_scanner_thread_counter_(TCounterType::UNIT, 0),
    average_scanner_thread_concurrency_(nullptr),
    active_hdfs_read_thread_counter_(TCounterType::UNIT, 0),
    average_hdfs_read_thread_concurrency_(nullptr),
    num_scanner_threads_started_counter_(nullptr) {}

Status ScanNode::Prepare(RuntimeState* state) {
  // Started before the base Prepare so that its time counts too, also on the early error return.
  ScopedTimer<MonotonicStopWatch> timer(runtime_profile_->total_time_counter());
  Status status = ExecNode::Prepare(state);
  // After a failure here the counter getters still return null.
  if (!status.ok()) return status;
  // The thread group comes first: the materialize timer hangs below its
  // wall-clock counter.
  scanner_thread_counters_ = runtime_profile_->AddThreadCounters(SCANNER_THREAD_COUNTERS_PREFIX);
  bytes_read_counter_ = runtime_profile_->AddCounter(BYTES_READ_COUNTER, TCounterType::BYTES);
  // Takes the counter created just above as its source, so the order matters; both share one name.
  bytes_read_timeseries_counter_ =
      runtime_profile_->AddTimeSeriesCounter(BYTES_READ_COUNTER, bytes_read_counter_);
  rows_read_counter_ = runtime_profile_->AddCounter(ROWS_READ_COUNTER, TCounterType::UNIT);
  // Derived from bytes_read_counter_, so scans update only the byte count.
  total_throughput_counter_ =
      runtime_profile_->AddRateCounter(TOTAL_THROUGHPUT_COUNTER, bytes_read_counter_);
  materialize_tuple_timer_ = runtime_profile_->AddCounter(
      MATERIALIZE_TUPLE_TIMER, TCounterType::TIME_NS, SCANNER_THREAD_TOTAL_WALLCLOCK_TIME);
  // read_timer_ and the disk, range and concurrency counters are still null here.
  return Status::OK;
}

}  // namespace orvex
