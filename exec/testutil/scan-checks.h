// Copyright (c) the Orvex developers.
//
// The two central properties of every scan, as reusable checks, and one
// scan run through the plan runner:
// - split invariance: any split layout and any I/O buffer size give the
//   same multiset of rows, each row exactly once;
// - format equivalence: one logical table stored in every format scans to
//   the same rows, on the columns each format can carry.
// Rows are canonical text (CanonicalRow): values separated by '|', floats
// %.9g and doubles %.17g, timestamps with nanoseconds, NULL as \N and
// strings escaped (\\, \|, \N never a string's text), so NULL and the
// empty string differ.

#ifndef ORVEX_EXEC_TESTUTIL_SCAN_CHECKS_H
#define ORVEX_EXEC_TESTUTIL_SCAN_CHECKS_H

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/status.h"
#include "exec/testutil/hdfs-scan-ranges.h"
#include "exec/testutil/plan-builder.h"
#include "runtime/exec-env.h"
#include "runtime/types.h"

namespace orvex {

class ExecNode;
class RowDescriptor;
class RuntimeState;
class TestTable;
class TupleRow;

// What one scan returned.
struct ScanResult {
  Status status;
  std::vector<std::string> rows;
  std::string error_log;
  std::string profile;
};

// The settings of one scan run.
struct ScanSettings {
  ExecEnv::TestIoMgrConfig io;
  int batch_size = 1024;
  int max_errors = 100;
  bool abort_on_error = false;
  int num_scanner_threads = 0;
  bool disable_codegen = true;
  int64_t query_mem_limit = -1;
  // After Build, before Prepare: e.g. a test's own format hooks.
  std::function<void(ExecNode* root)> before_prepare;
  // After Open, before the first GetNext.
  std::function<void(ExecNode* root)> after_open;
  // After each GetNext of the root (e.g. to cancel the query mid-scan).
  std::function<void(RuntimeState* state, int num_batches)> after_batch;
};

// The first value of a counter's line in a profile's text ("Name: 12.3 K
// (12345)" or "Name: 12345"); -1 when the profile has no such line.
int64_t CounterValue(const std::string& profile, const std::string& name);

// The canonical text of a row.
std::string CanonicalRow(TupleRow* row, const RowDescriptor& row_desc);
// The canonical text of one value given as a TestTable text (nullopt: NULL).
std::string CanonicalValue(const std::optional<std::string>& value, const ColumnType& type);

// The canonical text a scan gives for 'value' (TestTable text) of 'type':
// through the slot writer and the value printer for the types whose text
// has several spellings.
std::string ExpectedScanValue(const std::optional<std::string>& value, const ColumnType& type);
// The canonical rows a scan of every column of 'table' gives.
std::vector<std::string> ExpectedScanRows(const TestTable& table);

// Builds, prepares, opens and reads the plan rooted at 'scan' (node id 0)
// with 'ranges', and closes it.
ScanResult RunHdfsScan(const PlanBuilder& builder, const PlanNodeSpec& scan,
                       const std::vector<TScanRangeParams>& ranges,
                       const ScanSettings& settings = ScanSettings());

// A scan of 'file' with the given splits and settings.
typedef std::function<ScanResult(const std::vector<TScanRangeParams>& ranges,
                                 const ScanSettings& settings)>
    ScanFn;

// Runs 'scan' over one split, 'num_layouts' random layouts (up to 8 cuts)
// and buffer sizes from 'buffer_sizes'; each must succeed with the multiset
// 'expected'. Returns a description of the first difference, or "".
std::string CheckSplitInvariance(const ScanFn& scan, const HdfsTestFile& file,
                                 const std::vector<std::string>& expected, int num_layouts,
                                 const std::vector<int>& buffer_sizes, uint64_t seed);

// 'rows_by_format' must all equal (as multisets) the rows of 'reference'
// projected to 'columns' (indexes into each row's '|'-separated values).
// Returns a description of the first difference, or "".
std::string CheckFormatEquivalence(
    const std::vector<std::string>& reference,
    const std::map<std::string, std::vector<std::string>>& rows_by_format,
    const std::vector<int>& columns);

}  // namespace orvex

#endif
