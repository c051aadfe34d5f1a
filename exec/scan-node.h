// Copyright (c) the Orvex developers.
//
// The base of the operators that read a table (HDFS, HBase, external data
// sources): the scan ranges the scheduler assigned to this fragment instance
// and the counters every scan reports. The counter names are fixed: the
// coordinator and the derived scan nodes look them up by name. The base
// creates five counters in Prepare; the derived scans create and update the
// rest.

#ifndef ORVEX_EXEC_SCAN_NODE_H
#define ORVEX_EXEC_SCAN_NODE_H

#include <string>
#include <vector>

#include "exec/exec-node.h"
#include "generated/OrvexInternalService_types.h"
#include "util/runtime-profile.h"

namespace orvex {

class ScanNode : public ExecNode {
 public:
  ScanNode(ObjectPool* pool, const TPlanNode& tnode, const DescriptorTbl& descs);

  // The fragment executor hands every scan node its ranges (an empty list
  // when it has none) before Prepare and keeps the list alive while the
  // node reads it.
  void SetScanRanges(const std::vector<TScanRangeParams>& scan_range_params) {
    scan_range_params_ = &scan_range_params;
  }

  // The base Prepare, then the shared counters. A derived scan calls it
  // first.
  Status Prepare(RuntimeState* state) override;

  bool IsScanNode() const override { return true; }

  RuntimeProfile::Counter* bytes_read_counter() const { return bytes_read_counter_; }
  RuntimeProfile::Counter* rows_read_counter() const { return rows_read_counter_; }
  RuntimeProfile::Counter* read_timer() const { return read_timer_; }
  RuntimeProfile::Counter* total_throughput_counter() const { return total_throughput_counter_; }
  RuntimeProfile::Counter* materialize_tuple_timer() const { return materialize_tuple_timer_; }
  RuntimeProfile::Counter* scan_ranges_complete_counter() const {
    return scan_ranges_complete_counter_;
  }
  RuntimeProfile::ThreadCounters* scanner_thread_counters() const {
    return scanner_thread_counters_;
  }

  static const std::string BYTES_READ_COUNTER;
  static const std::string ROWS_READ_COUNTER;
  static const std::string TOTAL_HDFS_READ_TIMER;
  static const std::string TOTAL_HBASE_READ_TIMER;
  static const std::string TOTAL_THROUGHPUT_COUNTER;
  static const std::string MATERIALIZE_TUPLE_TIMER;
  static const std::string PER_READ_THREAD_THROUGHPUT_COUNTER;
  static const std::string NUM_DISKS_ACCESSED_COUNTER;
  static const std::string SCAN_RANGES_COMPLETE_COUNTER;
  static const std::string SCANNER_THREAD_COUNTERS_PREFIX;
  static const std::string SCANNER_THREAD_TOTAL_WALLCLOCK_TIME;
  static const std::string AVERAGE_SCANNER_THREAD_CONCURRENCY;
  static const std::string AVERAGE_HDFS_READ_THREAD_CONCURRENCY;
  static const std::string NUM_SCANNER_THREADS_STARTED;

 protected:
  // Not owned; null until SetScanRanges.
  const std::vector<TScanRangeParams>* scan_range_params_;

  RuntimeProfile::Counter* bytes_read_counter_;
  RuntimeProfile::TimeSeriesCounter* bytes_read_timeseries_counter_;
  RuntimeProfile::Counter* rows_read_counter_;
  // Set by the derived scan: the raw read time of its storage.
  RuntimeProfile::Counter* read_timer_;
  RuntimeProfile::Counter* total_throughput_counter_;
  RuntimeProfile::Counter* per_read_thread_throughput_counter_;
  RuntimeProfile::Counter* num_disks_accessed_counter_;
  RuntimeProfile::Counter* materialize_tuple_timer_;
  RuntimeProfile::Counter* scan_ranges_complete_counter_;
  RuntimeProfile::ThreadCounters* scanner_thread_counters_;

  // Scanner threads running now; sampled by the derived scan.
  RuntimeProfile::Counter active_scanner_thread_counter_;
  RuntimeProfile::Counter* average_scanner_thread_concurrency_;
  // Disk read threads working for this node now.
  RuntimeProfile::Counter active_hdfs_read_thread_counter_;
  RuntimeProfile::Counter* average_hdfs_read_thread_concurrency_;
  RuntimeProfile::Counter* num_scanner_threads_started_counter_;
  std::vector<RuntimeProfile::Counter*> hdfs_read_thread_concurrency_bucket_;
};

}  // namespace orvex

#endif
