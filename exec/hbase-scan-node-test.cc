// Copyright (c) the Orvex developers.
//
// The HBase scan node and its scanner against the HBase client's stand-in
// (platform/java), whose tables are directories below a root of this
// test's own: plans built as the planner sends them, run by the plan runner,
// and the stand-in's hooks for the faults a real cluster has (scanner
// time-outs, failing region servers) and for what the scanner asked of the
// client.

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "exec/hbase-scan-node.h"
#include "exec/hbase-table-scanner.h"
#include "exec/testutil/hbase-fixture.h"
#include "exec/testutil/plan-builder.h"
#include "exec/testutil/plan-runner.h"
#include "exec/testutil/postgres-compare.h"
#include "exec/testutil/test-source-node.h"
#include "platform/hdfs/hdfs-fault.h"
#include "platform/java/jvm-test-env.h"
#include "runtime/hbase-table-factory.h"
#include "runtime/hbase-table.h"
#include "runtime/hbase-test-util.h"
#include "runtime/mem-tracker.h"
#include "runtime/runtime-state.h"
#include "util/jni-util.h"

DECLARE_int32(hbase_max_caching);

namespace orvex {
namespace {

// One row of a table: its key and its cells (family, qualifier, value).
struct SeedRow {
  std::string key;
  std::vector<std::vector<std::string>> cells;
};

// What a test scans: one slot per column (slot i reads column i unless
// 'col_pos' moves it), of 'types'; slots listed in 'unmaterialized' are not
// read.
struct ScanSpec {
  std::string table;
  std::vector<HBaseColumnSpec> cols;
  std::vector<ColumnType> types;
  std::vector<int> col_pos;
  std::vector<int> unmaterialized;
  std::vector<THBaseFilter> filters;
  std::vector<TScanRangeParams> ranges = {PlanBuilder::HBaseKeyRange("", "")};
  int64_t limit = -1;
  int suggested_max_caching = -1;
};

std::string BigEndian(int64_t value, int bytes) {
  std::string out(bytes, '\0');
  for (int i = bytes - 1; i >= 0; --i) {
    out[i] = static_cast<char>(value & 0xff);
    value >>= 8;
  }
  return out;
}

class HBaseScanNodeTest : public HBaseJniTest {
 protected:
  // The suite runs twice: rows a batch at a time, and (a ctest entry of its
  // own) a cell part at a time, as for a client without the Cell interface.
  static void SetUpTestSuite() {
    HBaseJniTest::SetUpTestSuite();
    HBaseTableScanner::SetReadByCellsForTesting(getenv("ORVEX_HBASE_SCAN_BY_CELLS") != nullptr);
  }

  // Creates table 'name' and puts 'rows' into it.
  void Seed(const std::string& name, const std::vector<SeedRow>& rows) {
    hbase_root.CreateTable(name);
    ASSERT_TRUE(HBaseTableFactory::Init().ok());
    std::unique_ptr<HBaseTable> table;
    Status status = factory()->GetTable(name, &table);
    ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
    const size_t kBatch = 1000;
    for (size_t begin = 0; begin < rows.size(); begin += kBatch) {
      JniLocalFrame frame;
      ASSERT_TRUE(frame.push(env_, 16).ok());
      std::vector<std::pair<std::string, std::vector<std::vector<std::string>>>> batch;
      for (size_t i = begin; i < std::min(rows.size(), begin + kBatch); ++i) {
        batch.emplace_back(rows[i].key, rows[i].cells);
      }
      status = table->Put(JavaSide(env_).Puts(batch));
      ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
    }
    table->Close(nullptr);
  }

  // The plan of 'spec' in 'runner', built.
  Status Build(const ScanSpec& spec, PlanRunner* runner, PlanBuilder* b = nullptr) {
    PlanBuilder local;
    if (b == nullptr) b = &local;
    int t = b->AddTuple(spec.types);
    b->SetHBaseTable(t, spec.table, spec.cols);
    for (size_t i = 0; i < spec.col_pos.size(); ++i) {
      b->MutableSlot(t, static_cast<int>(i))->columnPos = spec.col_pos[i];
    }
    for (int i : spec.unmaterialized) b->MutableSlot(t, i)->isMaterialized = false;
    PlanNodeSpec scan =
        PlanBuilder::HBaseScan(1, t, spec.table, spec.filters, spec.suggested_max_caching);
    if (spec.limit >= 0) scan.Limit(spec.limit);
    runner->SetScanRanges(1, spec.ranges);
    return runner->Build(PlanBuilder::Flatten(scan), b->descriptor_table());
  }

  // Runs 'spec' to the end; the rows as PlanRunner prints them.
  Status Scan(const ScanSpec& spec, std::vector<std::string>* rows, PlanRunner* runner = nullptr) {
    PlanRunner local;
    if (runner == nullptr) runner = &local;
    Status status = Build(spec, runner);
    if (status.ok()) status = runner->Prepare();
    if (status.ok()) status = runner->Open();
    if (status.ok()) status = runner->GetAll(rows);
    runner->Close();
    return status;
  }

  static HBaseScanNode* Node(PlanRunner* runner) {
    return static_cast<HBaseScanNode*>(runner->root());
  }

};

// Text columns d:a (INT) and d:b (STRING) under a STRING key.
ScanSpec TextSpec(const std::string& table) {
  ScanSpec spec;
  spec.table = table;
  spec.cols = {{"d", "", false}, {"d", "a", false}, {"d", "b", false}};
  spec.types = {TYPE_STRING, TYPE_INT, TYPE_STRING};
  return spec;
}

TEST_F(HBaseScanNodeTest, RowsComeInKeyOrderWithMissingCellsAsNull) {
  Seed("basic", {{"r2", {{"d", "a", "2"}, {"d", "b", "two"}}},
                 {"r1", {{"d", "b", "one"}}},
                 {"r3", {{"d", "a", "3"}}},
                 {std::string("\xff", 1), {{"d", "a", "-7"}, {"d", "b", ""}}}});
  std::vector<std::string> rows;
  Status status = Scan(TextSpec("basic"), &rows);
  ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
  // An empty STRING is the empty string, not NULL.
  EXPECT_EQ((std::vector<std::string>{"r1|NULL|one", "r2|2|two", "r3|3|NULL",
                                      std::string("\xff", 1) + "|-7|"}),
            rows);
}

TEST_F(HBaseScanNodeTest, CachingFollowsTheOptionTheSuggestionAndTheCap) {
  Seed("caching", {{"r", {{"d", "a", "1"}}}});
  struct Case {
    int option;  // -1: unset
    int suggestion;
    bool cache_blocks;
    int expected;
  };
  const int cap = FLAGS_hbase_max_caching;
  const std::vector<Case> cases = {
      {-1, 500, false, 500}, {0, 500, false, 500}, {0, 0, false, 1024},
      {0, 1024, false, 1024}, {0, -5, true, 1024},  {-1, -1, false, 1024},
      {5000, 7, true, 5000},  {cap, 0, false, cap}, {2147483647, 0, false, cap},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.option) + "/" + std::to_string(c.suggestion));
    ASSERT_TRUE(HBaseTableFactory::Init().ok());
    PlanRunner runner;
    if (c.option >= 0) runner.query_options()->__set_hbase_caching(c.option);
    if (c.cache_blocks) runner.query_options()->__set_hbase_cache_blocks(true);
    ScanSpec spec = TextSpec("caching");
    spec.suggested_max_caching = c.suggestion;
    std::vector<std::string> rows;
    Status status = Scan(spec, &rows, &runner);
    ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
    StandInControl control(env_);
    EXPECT_EQ(c.expected, control.LastScanCaching());
    EXPECT_EQ(c.cache_blocks, control.LastScanCacheBlocks());
    EXPECT_EQ(1, control.LastScanMaxVersions());
  }
}

TEST_F(HBaseScanNodeTest, ScanAsksForMaterializedAndFilterColumnsOnly) {
  Seed("setup", {{"r1", {{"d", "a", "1"}, {"d", "b", "x"}, {"e", "c", "m"}}},
                 {"r2", {{"d", "a", "5"}, {"d", "b", "y"}, {"e", "c", "z"}}}});
  struct Case {
    std::string name;
    std::vector<int> unmaterialized;
    std::vector<THBaseFilter> filters;
    std::string columns;
    int requested;
    int filter_only;
    std::vector<std::string> rows;
  };
  ScanSpec base = TextSpec("setup");
  base.cols.push_back({"e", "c", false});
  base.types.push_back(TYPE_STRING);
  const std::vector<Case> cases = {
      {"no filter", {}, {}, "d:a,d:b,e:c", 3, 0, {"r1|1|x|m", "r2|5|y|z"}},
      // A filter on a read column adds nothing; LESS keeps values below.
      {"filter on read column", {}, {PlanBuilder::HBaseFilter("d", "b", 0, "y")}, "d:a,d:b,e:c",
       3, 0, {"r1|1|x|m"}},
      {"filter-only column", {3}, {PlanBuilder::HBaseFilter("e", "c", 4, "n")}, "d:a,d:b,e:c", 2,
       1, {"r2|5|y"}},
      {"two filters on one unread column", {3},
       {PlanBuilder::HBaseFilter("e", "c", 3, "q"), PlanBuilder::HBaseFilter("e", "c", 5, "a")},
       "d:a,d:b,e:c,e:c", 2, 2, {"r1|1|x", "r2|5|y"}},
      // A filter column that sorts between read ones: its cells are passed
      // over, the next column still finds its own.
      {"filter column between read ones", {2}, {PlanBuilder::HBaseFilter("d", "b", 2, "y")},
       "d:a,e:c,d:b", 2, 1, {"r2|5|z"}},
      // The key alone: no column, every row, the key of its first cell.
      {"key only", {1, 2, 3}, {}, "", 0, 0, {"r1", "r2"}},
      // A row without the filtered column passes.
      {"filter on absent column", {}, {PlanBuilder::HBaseFilter("f", "none", 2, "v")},
       "d:a,d:b,e:c,f:none", 3, 1, {"r1|1|x|m", "r2|5|y|z"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(HBaseTableFactory::Init().ok());
    ScanSpec spec = base;
    spec.unmaterialized = c.unmaterialized;
    spec.filters = c.filters;
    PlanRunner runner;
    std::vector<std::string> rows;
    Status status = Build(spec, &runner);
    if (status.ok()) status = runner.Prepare();
    if (status.ok()) status = runner.Open();
    if (status.ok()) status = runner.GetAll(&rows);
    ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
    EXPECT_EQ(c.requested, Node(&runner)->hbase_scanner()->requested_cells());
    EXPECT_EQ(c.filter_only, Node(&runner)->hbase_scanner()->filter_only_columns());
    runner.Close();
    EXPECT_EQ(c.columns, StandInControl(env_).LastScanColumns());
    EXPECT_EQ(c.rows, rows);
  }
}

TEST_F(HBaseScanNodeTest, BadScanSetUpAndRowShapesFail) {
  Seed("shapes", {{"r1", {{"d", "a", "1"}, {"d", "b", "x"}}}});
  {
    ScanSpec spec = TextSpec("shapes");
    spec.filters = {PlanBuilder::HBaseFilter("d", "a", 7, "1")};
    std::vector<std::string> rows;
    Status status = Scan(spec, &rows);
    EXPECT_EQ(0, status.GetErrorMsg().find("java.lang.ArrayIndexOutOfBoundsException"))
        << status.GetErrorMsg();
  }
  ASSERT_TRUE(HBaseTableFactory::Init().ok());
  StandInControl(env_).SetExtraCell(true);
  {
    std::vector<std::string> rows;
    Status status = Scan(TextSpec("shapes"), &rows);
    EXPECT_EQ("Encountered more cells than expected.", status.GetErrorMsg());
  }
  ASSERT_TRUE(HBaseTableFactory::Init().ok());
  {
    // A scan of the key alone adds no column and checks no count.
    ScanSpec spec = TextSpec("shapes");
    spec.unmaterialized = {1, 2};
    std::vector<std::string> rows;
    Status status = Scan(spec, &rows);
    ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
    EXPECT_EQ(std::vector<std::string>{"r1"}, rows);
  }
}

// Random tables against a model of what the store holds: families and
// qualifiers of random bytes, rows missing random cells, random subsets of
// columns read, filter-only columns, column positions in any order, and
// cells in one shared array at non-zero offsets.
TEST_F(HBaseScanNodeTest, RowWalkMatchesTheStoreForRandomTables) {
  std::mt19937 rng(20261219);
  auto random_name = [&rng](int max_len) {
    std::string s(1 + rng() % max_len, '\0');
    for (char& c : s) c = "abcxyz\x01\x7f\x80\xff"[rng() % 10];
    return s;
  };
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string table = "walk" + std::to_string(round);
    const int num_cols = 2 + rng() % 6;
    std::vector<HBaseColumnSpec> cols = {{"k", "", false}};
    std::map<std::pair<std::string, std::string>, bool> used;
    while (static_cast<int>(cols.size()) < num_cols + 1) {
      std::string family = random_name(3);
      std::string qualifier = random_name(3);
      if (used[{family, qualifier}]) continue;
      used[{family, qualifier}] = true;
      cols.push_back({family, qualifier, false});
    }
    std::vector<SeedRow> rows;
    std::map<std::string, std::vector<std::string>> model;  // key -> values, "" = missing
    for (int r = 0; r < 30; ++r) {
      SeedRow row;
      row.key = random_name(6);
      if (model.count(row.key) != 0) continue;
      std::vector<std::string> values(cols.size());
      for (size_t c = 1; c < cols.size(); ++c) {
        if (rng() % 3 == 0) continue;
        values[c] = "v" + std::to_string(rng() % 1000);
        row.cells.push_back({cols[c].family, cols[c].qualifier, values[c]});
      }
      if (row.cells.empty()) continue;
      model[row.key] = values;
      rows.push_back(row);
    }
    Seed(table, rows);
    StandInControl(env_).SetSharedArrays(round % 2 == 0);

    ScanSpec spec;
    spec.table = table;
    spec.cols = cols;
    spec.types.assign(cols.size(), TYPE_STRING);
    // Slot i reads column perm[i]: positions in any order.
    std::vector<int> perm(cols.size());
    for (size_t i = 0; i < perm.size(); ++i) perm[i] = static_cast<int>(i);
    std::shuffle(perm.begin(), perm.end(), rng);
    spec.col_pos = perm;
    std::vector<bool> read(cols.size());
    for (size_t i = 0; i < cols.size(); ++i) {
      read[i] = rng() % 4 != 0;
      if (!read[i]) spec.unmaterialized.push_back(static_cast<int>(i));
    }
    // A filter on an unread column, always true for rows that have it.
    for (size_t i = 0; i < cols.size(); ++i) {
      if (!read[i] && perm[i] != 0 && rng() % 2 == 0) {
        spec.filters.push_back(
            PlanBuilder::HBaseFilter(cols[perm[i]].family, cols[perm[i]].qualifier, 4, ""));
      }
    }
    bool any_read_value = false;
    for (size_t i = 0; i < cols.size(); ++i) any_read_value |= read[i] && perm[i] != 0;

    std::vector<std::string> expected;
    for (const auto& entry : model) {
      // The store returns no row without a requested cell.
      bool has_cell = !any_read_value && spec.filters.empty();
      for (size_t i = 0; i < cols.size(); ++i) {
        if (perm[i] == 0 || entry.second[perm[i]].empty()) continue;
        if (read[i]) has_cell = true;
        for (const THBaseFilter& f : spec.filters) {
          if (f.family == cols[perm[i]].family && f.qualifier == cols[perm[i]].qualifier) {
            has_cell = true;
          }
        }
      }
      if (!has_cell) continue;
      std::string text;
      bool first = true;
      for (size_t i = 0; i < cols.size(); ++i) {
        if (!read[i]) continue;
        if (!first) text += '|';
        first = false;
        if (perm[i] == 0) {
          text += entry.first;
        } else {
          text += entry.second[perm[i]].empty() ? "NULL" : entry.second[perm[i]];
        }
      }
      expected.push_back(text);
    }
    ASSERT_TRUE(HBaseTableFactory::Init().ok());
    std::vector<std::string> got;
    Status status = Scan(spec, &got);
    ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
    EXPECT_EQ(expected, got);
  }
}

std::vector<SeedRow> NumberedRows(int n) {
  std::vector<SeedRow> rows;
  for (int i = 0; i < n; ++i) {
    char key[8];
    snprintf(key, sizeof(key), "r%02d", i);
    rows.push_back({key, {{"d", "a", std::to_string(i)}}});
  }
  return rows;
}

std::vector<std::string> NumberedText(int from, int to) {
  std::vector<std::string> rows;
  for (int i = from; i < to; ++i) {
    char key[8];
    snprintf(key, sizeof(key), "r%02d", i);
    rows.push_back(std::string(key) + "|" + std::to_string(i) + "|NULL");
  }
  return rows;
}

TEST_F(HBaseScanNodeTest, RangesAndScannerTimeOuts) {
  Seed("ranges", NumberedRows(10));
  auto concat = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    std::string name;
    std::vector<TScanRangeParams> ranges;
    // next() calls (from 1) that raise a time-out.
    std::vector<int> timeouts;
    int batch_size;
    std::vector<std::string> rows;
  };
  const std::vector<Case> cases = {
      {"open ends", {PlanBuilder::HBaseKeyRange("", "r03"), PlanBuilder::HBaseKeyRange("r08", "")},
       {}, 1024, concat(NumberedText(0, 3), NumberedText(8, 10))},
      // The empty middle range is crossed within one GetNext.
      {"empty middle range",
       {PlanBuilder::HBaseKeyRange("r01", "r03"), PlanBuilder::HBaseKeyRange("r031", "r04"),
        PlanBuilder::HBaseKeyRange("r04", "r06")},
       {}, 1024, concat(NumberedText(1, 3), NumberedText(4, 6))},
      {"time-out before the first row", {PlanBuilder::HBaseKeyRange("r02", "r05")}, {1}, 1024,
       NumberedText(2, 5)},
      // After row k, whether or not the node has used its cells (a batch of
      // one row returns before the next fetch).
      {"time-out after a row", {PlanBuilder::HBaseKeyRange("", "")}, {4}, 1024,
       NumberedText(0, 10)},
      {"time-out after a row, batches of one", {PlanBuilder::HBaseKeyRange("", "")}, {4, 7}, 1,
       NumberedText(0, 10)},
      // The previous range's last row is no restart point for the next.
      {"time-out before the first row of the second range",
       {PlanBuilder::HBaseKeyRange("r01", "r03"), PlanBuilder::HBaseKeyRange("r06", "r08")}, {4},
       1024, concat(NumberedText(1, 3), NumberedText(6, 8))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(HBaseTableFactory::Init().ok());
    StandInControl control(env_);
    control.Reset();
    for (int call : c.timeouts) control.FailNext(call, true);
    ScanSpec spec = TextSpec("ranges");
    spec.ranges = c.ranges;
    PlanRunner runner(c.batch_size);
    std::vector<std::string> rows;
    Status status = Scan(spec, &rows, &runner);
    ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
    EXPECT_EQ(c.rows, rows);
  }
}

TEST_F(HBaseScanNodeTest, ScannerFaultsBecomeErrorsExceptAtClose) {
  Seed("faults", NumberedRows(3));
  struct Case {
    std::string name;
    std::vector<std::pair<int, bool>> next_faults;
    int close_fault;  // -1 none, 0 other, 1 time-out
    std::string error;
  };
  const std::vector<Case> cases = {
      {"time-out on the retry", {{1, true}, {2, true}}, -1,
       "org.apache.hadoop.hbase.client.ScannerTimeoutException: Scanner lease expired"},
      {"I/O exception", {{2, false}}, -1,
       "java.io.IOException: Region server went away during next() call 2"},
      {"time-out while closing", {}, 1, ""},
      {"other exception while closing", {}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(HBaseTableFactory::Init().ok());
    StandInControl control(env_);
    control.Reset();
    for (const auto& f : c.next_faults) control.FailNext(f.first, f.second);
    if (c.close_fault >= 0) control.FailClose(c.close_fault == 1);
    PlanRunner runner;
    std::vector<std::string> rows;
    Status status = Scan(TextSpec("faults"), &rows, &runner);
    if (c.error.empty()) {
      ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
      EXPECT_EQ(NumberedText(0, 3), rows);
      EXPECT_EQ("", runner.state()->ErrorLog());
    } else {
      EXPECT_EQ(0, status.GetErrorMsg().find(c.error)) << status.GetErrorMsg();
    }
    // Every scanner opened was closed, the failed ones included.
    EXPECT_EQ(control.Count("getScannerCalls"), control.Count("closeCalls"));
    EXPECT_FALSE(env_->ExceptionCheck());
  }
}

// Rows reach the node in batches of up to 1024 rows or 4 MiB fetched ahead
// of it: a client fault met while filling a batch must still surface after
// exactly the rows before it, and a time-out must resume after the last row
// the node has, never after the last one fetched.
TEST_F(HBaseScanNodeTest, FaultsInsideRowBatchesKeepEveryRowOnce) {
  auto rows_of = [](int n, size_t value_bytes) {
    std::vector<SeedRow> rows;
    for (int i = 0; i < n; ++i) {
      char key[8];
      snprintf(key, sizeof(key), "r%05d", i);
      std::string value = std::to_string(i);
      value.resize(std::max(value.size(), value_bytes), 'v');
      rows.push_back({key, {{"d", "b", value}}});
    }
    return rows;
  };
  auto text_of = [](const std::vector<SeedRow>& rows) {
    std::vector<std::string> text;
    for (const SeedRow& row : rows) text.push_back(row.key + "|NULL|" + row.cells[0][2]);
    return text;
  };
  const std::vector<SeedRow> many = rows_of(2600, 0);
  // 40 KiB values: a batch ends by its size after about 100 rows.
  const std::vector<SeedRow> wide = rows_of(250, 40 * 1024);
  Seed("batches_many", many);
  Seed("batches_wide", wide);
  struct Case {
    std::string name;
    std::string table;
    // next() calls (from 1) that fail: true for a time-out.
    std::vector<std::pair<int, bool>> faults;
    std::string error;  // "" when every row comes
  };
  const std::string timeout_text =
      "org.apache.hadoop.hbase.client.ScannerTimeoutException: Scanner lease expired";
  const std::vector<Case> cases = {
      {"no fault", "batches_many", {}, ""},
      {"time-out opening the second batch", "batches_many", {{1025, true}}, ""},
      {"time-out inside a batch", "batches_many", {{1500, true}}, ""},
      {"time-out at the range's end", "batches_many", {{2601, true}}, ""},
      {"time-out again on the retry", "batches_many", {{700, true}, {701, true}}, timeout_text},
      {"time-out again after the retry's first row", "batches_many",
       {{700, true}, {702, true}}, ""},
      {"time-outs in batches cut by size", "batches_wide", {{60, true}, {160, true}}, ""},
      {"I/O exception inside a batch", "batches_many", {{1500, false}},
       "java.io.IOException: Region server went away during next() call 1500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(HBaseTableFactory::Init().ok());
    StandInControl control(env_);
    control.Reset();
    for (const auto& f : c.faults) control.FailNext(f.first, f.second);
    ScanSpec spec = TextSpec(c.table);
    PlanRunner runner;
    std::vector<std::string> rows;
    Status status = Scan(spec, &rows, &runner);
    if (c.error.empty()) {
      ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
      const std::vector<std::string> expected = text_of(c.table == "batches_wide" ? wide : many);
      ASSERT_EQ(expected.size(), rows.size());
      EXPECT_TRUE(expected == rows);
    } else {
      EXPECT_EQ(0, status.GetErrorMsg().find(c.error)) << status.GetErrorMsg();
    }
    EXPECT_EQ(control.Count("getScannerCalls"), control.Count("closeCalls"));
    EXPECT_FALSE(env_->ExceptionCheck());
  }
}

TEST_F(HBaseScanNodeTest, TextConversionErrors) {
  const std::string big(1 << 20, 'z');
  Seed("convert", {{"r1", {{"cf", "q", "abc"}, {"cf", "s", "ok"}}},
                   {"r2", {{"cf", "q", "12"}, {"cf", "s", ""}}},
                   {"r3", {{"cf", "q", ""}, {"cf", "s", "x"}}},
                   {"r4", {{"cf", "q", big}}}});
  ScanSpec spec;
  spec.table = "convert";
  spec.cols = {{"cf", "", false}, {"cf", "q", false}, {"cf", "s", false}};
  spec.types = {TYPE_STRING, TYPE_INT, TYPE_STRING};
  {
    PlanRunner runner;
    std::vector<std::string> rows;
    Status status = Scan(spec, &rows, &runner);
    ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
    // The bad values are NULL and their rows still come; an empty text is
    // NULL for INT without an error, "" for STRING.
    EXPECT_EQ((std::vector<std::string>{"r1|NULL|ok", "r2|12|", "r3|NULL|x", "r4|NULL|NULL"}),
              rows);
    const std::vector<std::string>& log = runner.state()->error_log();
    ASSERT_EQ(4u, log.size());
    EXPECT_EQ("Error converting column cf:q: 'abc' TO INT", log[0]);
    EXPECT_EQ("hbase table: convert\nrow key: r1", log[1]);
    // A long value is quoted in part, with its full length.
    EXPECT_LT(log[2].size(), 5000u);
    EXPECT_EQ(0, log[2].find("Error converting column cf:q: 'zzz")) << log[2];
    EXPECT_NE(std::string::npos, log[2].find("(1048576 bytes)' TO INT")) << log[2];
    EXPECT_EQ("hbase table: convert\nrow key: r4", log[3]);
    // Two rows with errors: reported at the end of the scan and in Close.
    EXPECT_EQ("2 errors in convert\n2 errors in convert\n", runner.state()->FileErrors());
  }
  ASSERT_TRUE(HBaseTableFactory::Init().ok());
  {
    PlanRunner runner;
    runner.query_options()->__set_abort_on_error(true);
    std::vector<std::string> rows;
    Status status = Scan(spec, &rows, &runner);
    EXPECT_EQ("Error converting column cf:q: 'abc' TO INT\nhbase table: convert\nrow key: r1",
              status.GetErrorMsg());
    EXPECT_TRUE(rows.empty());
    EXPECT_EQ("1 errors in convert\n1 errors in convert\n", runner.state()->FileErrors());
  }
}

TEST_F(HBaseScanNodeTest, BinaryColumnsAsJavaWritesThem) {
  // Java's ByteBuffer writes big-endian: the bytes of our test's encoder
  // are checked against it in the sink's tests; here the values read back.
  const std::string dbl = [] {
    double d = -2.5;
    int64_t bits;
    memcpy(&bits, &d, 8);
    return BigEndian(bits, 8);
  }();
  Seed("binary", {{BigEndian(7, 4), {{"b", "big", BigEndian(-3, 8)}, {"b", "bool", "\x01"},
                                     {"b", "dbl", dbl}, {"b", "small", BigEndian(-2, 2)}}},
                  {BigEndian(9, 4), {{"b", "big", BigEndian(1LL << 40, 8)},
                                     {"b", "bool", std::string(1, '\xff')},
                                     {"b", "dbl", "short"}, {"b", "small", BigEndian(300, 4)}}},
                  {BigEndian(11, 4), {{"b", "bool", std::string(1, '\0')}}},
                  {"long-key", {{"b", "big", BigEndian(5, 8)}}}});
  ScanSpec spec;
  spec.table = "binary";
  spec.cols = {{"b", "", true}, {"b", "big", true}, {"b", "bool", true}, {"b", "dbl", true},
               {"b", "small", true}};
  spec.types = {TYPE_INT, TYPE_BIGINT, TYPE_BOOLEAN, TYPE_DOUBLE, TYPE_SMALLINT};
  PlanRunner runner;
  std::vector<std::string> rows;
  Status status = Scan(spec, &rows, &runner);
  ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
  // Cells of another width are conversion errors, the slot NULL; any byte
  // but 0 is true.
  EXPECT_EQ((std::vector<std::string>{"7|-3|true|-2.5|-2", "9|1099511627776|true|NULL|NULL",
                                      "11|NULL|false|NULL|NULL", "NULL|5|NULL|NULL|NULL"}),
            rows);
  const std::vector<std::string>& log = runner.state()->error_log();
  ASSERT_EQ(5u, log.size());
  EXPECT_EQ("Error converting column b:dbl: 'short' TO DOUBLE", log[0]);
  EXPECT_EQ("Error converting column b:small: '" + BigEndian(300, 4) + "' TO SMALLINT", log[1]);
  EXPECT_EQ("hbase table: binary\nrow key: " + BigEndian(9, 4), log[2]);
  EXPECT_EQ("Error converting column key:: 'long-key' TO INT", log[3]);
  EXPECT_EQ("hbase table: binary\nrow key: long-key", log[4]);
}

TEST_F(HBaseScanNodeTest, LimitsBatchesAndTheEndOfTheStream) {
  Seed("limits", NumberedRows(10));
  {
    ScanSpec spec = TextSpec("limits");
    spec.limit = 4;
    std::vector<std::string> rows;
    Status status = Scan(spec, &rows);
    ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
    EXPECT_EQ(NumberedText(0, 4), rows);
  }
  ASSERT_TRUE(HBaseTableFactory::Init().ok());
  {
    // No ranges: no scanner at all, the end at once.
    StandInControl(env_).Reset();
    ScanSpec spec = TextSpec("limits");
    spec.ranges.clear();
    PlanRunner runner;
    std::vector<std::string> rows;
    Status status = Scan(spec, &rows, &runner);
    ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
    EXPECT_TRUE(rows.empty());
    EXPECT_EQ(0, StandInControl(env_).Count("getScannerCalls"));
  }
  ASSERT_TRUE(HBaseTableFactory::Init().ok());
  {
    // Tuples of ~16 KiB at capacity 1024: a full batch would be 16 MiB, so
    // batches are cut at the pool limit, and each still holds rows.
    std::vector<SeedRow> rows;
    const std::string wide(16 * 1024, 'w');
    for (int i = 0; i < 1200; ++i) {
      char key[8];
      snprintf(key, sizeof(key), "w%04d", i);
      rows.push_back({key, {{"d", "a", std::to_string(i)}, {"d", "b", wide}}});
    }
    Seed("wide", rows);
    ScanSpec spec = TextSpec("wide");
    PlanRunner runner(1024);
    ASSERT_TRUE(Build(spec, &runner).ok());
    ASSERT_TRUE(runner.Prepare().ok());
    ASSERT_TRUE(runner.Open().ok());
    std::vector<std::string> got;
    Status status = runner.GetAll(&got);
    ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
    EXPECT_EQ(1200u, got.size());
    // Every batch but the last held rows: the early return past 8 MiB.
    EXPECT_GT(runner.num_get_next_calls(), 2);
    EXPECT_LT(runner.num_get_next_calls(), 1200 / 200);
    runner.Close();
  }
}

TEST_F(HBaseScanNodeTest, WideTuplesStillMakeProgress) {
  StandInControl(env_).SetInMemory(true);
  std::vector<SeedRow> seed;
  for (int i = 0; i < 2000; ++i) {
    char key[8];
    snprintf(key, sizeof(key), "w%04d", i);
    seed.push_back({key, {{"d", "a", std::to_string(i)}}});
  }
  Seed("widetuple", seed);
  // 600 more STRING slots of 16 bytes, unread but part of the tuple: ~9.6
  // KiB per tuple, so a buffer of 1024 would pass the pool limit at once.
  ScanSpec spec;
  spec.table = "widetuple";
  spec.cols = {{"d", "", false}, {"d", "a", false}};
  spec.types = {TYPE_STRING, TYPE_INT};
  for (int i = 0; i < 600; ++i) {
    spec.cols.push_back({"z", "c" + std::to_string(i), false});
    spec.types.push_back(TYPE_STRING);
    spec.unmaterialized.push_back(2 + i);
  }
  PlanRunner runner(1024);
  ASSERT_TRUE(Build(spec, &runner).ok());
  ASSERT_TRUE(runner.Prepare().ok());
  ASSERT_TRUE(runner.Open().ok());
  std::vector<std::string> rows;
  Status status = runner.GetAll(&rows);
  ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
  EXPECT_EQ(2000u, rows.size());
  // Batches of several hundred rows: every call returned rows until the
  // end.
  EXPECT_GE(runner.num_get_next_calls(), 3);
  EXPECT_LE(runner.num_get_next_calls(), 5);
  runner.Close();
}

TEST_F(HBaseScanNodeTest, PlansFromPeersAreCheckedAtPrepare) {
  Seed("plans", {{"r", {{"d", "a", "1"}}}});
  struct Case {
    std::string name;
    std::function<void(ScanSpec*)> change;
    std::function<void(PlanBuilder*)> change_descs;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"column position outside the table", [](ScanSpec* s) { s->col_pos = {0, 1, 9}; }, nullptr,
       "HBase scan node 1: slot 2 reads column 9 of HBase table plans, which has 3 columns."},
      {"binary STRING column", [](ScanSpec* s) { s->cols[2].binary_encoded = true; }, nullptr,
       "HBase scan node 1: binary-encoded column d:b (slot 2) has type STRING; binary encoding "
       "is for types of 1, 2, 4 or 8 bytes."},
      {"binary TIMESTAMP key",
       [](ScanSpec* s) {
         s->cols[0].binary_encoded = true;
         s->types[0] = TYPE_TIMESTAMP;
       },
       nullptr, "HBase scan node 1: binary-encoded column d: (slot 0) has type TIMESTAMP"},
      {"range without a key range",
       [](ScanSpec* s) { s->ranges = {TScanRangeParams()}; }, nullptr,
       "HBase scan node 1 was given a scan range without a key range."},
      {"table without columns", nullptr,
       [](PlanBuilder* b) {
         TTableDescriptor& t = b->mutable_descriptor_table()->tableDescriptors[0];
         t.hbaseTable.families.clear();
         t.hbaseTable.qualifiers.clear();
         t.hbaseTable.binary_encoded.clear();
       },
       "HBase scan node 1: HBase table plans has no columns."},
      {"not an HBase table", nullptr,
       [](PlanBuilder* b) {
         b->mutable_descriptor_table()->tableDescriptors[0].tableType =
             TTableType::DATA_SOURCE_TABLE;
       },
       "HBase scan node 1 reads tuple 0, which is not of an HBase table."},
      {"no table", nullptr,
       [](PlanBuilder* b) { b->mutable_descriptor_table()->tupleDescriptors[0].__isset.tableId = false; },
       "HBase scan node 1 reads tuple 0, which is not of an HBase table."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(HBaseTableFactory::Init().ok());
    ScanSpec spec = TextSpec("plans");
    if (c.change) c.change(&spec);
    PlanBuilder b;
    int t = b.AddTuple(spec.types);
    b.SetHBaseTable(t, spec.table, spec.cols);
    for (size_t i = 0; i < spec.col_pos.size(); ++i) {
      b.MutableSlot(t, static_cast<int>(i))->columnPos = spec.col_pos[i];
    }
    if (c.change_descs) c.change_descs(&b);
    PlanRunner runner;
    runner.SetScanRanges(1, spec.ranges);
    Status status =
        runner.Build(PlanBuilder::Flatten(PlanBuilder::HBaseScan(1, t, spec.table)),
                     b.descriptor_table());
    if (status.ok()) status = runner.Prepare();
    EXPECT_EQ(0, status.GetErrorMsg().find(c.error)) << status.GetErrorMsg();
    runner.Close();
  }
}

TEST_F(HBaseScanNodeTest, WithoutJniEnvironment) {
  Seed("noenv", NumberedRows(3));
  {
    PlanRunner runner;
    ASSERT_TRUE(Build(TextSpec("noenv"), &runner).ok());
    ASSERT_TRUE(runner.Prepare().ok());
    orvexHdfsSetJniEnvFault(1);
    EXPECT_EQ("Failed to get/create JVM", runner.Open().GetErrorMsg());
    runner.Close();
    orvexHdfsSetJniEnvFault(0);
  }
  ASSERT_TRUE(HBaseTableFactory::Init().ok());
  {
    PlanRunner runner(1);
    ASSERT_TRUE(Build(TextSpec("noenv"), &runner).ok());
    ASSERT_TRUE(runner.Prepare().ok());
    ASSERT_TRUE(runner.Open().ok());
    orvexHdfsSetJniEnvFault(1);
    std::vector<std::string> rows;
    EXPECT_EQ("Failed to get/create JVM", runner.GetAll(&rows).GetErrorMsg());
    // Close logs it and frees what needs no JVM; the Java side goes once a
    // thread can reach the JVM again.
    runner.Close();
    EXPECT_NE(std::string::npos, runner.state()->ErrorLog().find("Failed to get/create JVM"));
    orvexHdfsSetJniEnvFault(0);
  }
}

TEST_F(HBaseScanNodeTest, DebugString) {
  PlanBuilder b;
  int t = b.AddTuple({TYPE_STRING, TYPE_INT});
  b.SetHBaseTable(t, "t", {{"d", "", false}, {"d", "a", false}});
  PlanRunner runner;
  runner.SetScanRanges(1, {PlanBuilder::HBaseKeyRange("a", "")});
  ASSERT_TRUE(
      runner.Build(PlanBuilder::Flatten(PlanBuilder::HBaseScan(1, t, "t")), b.descriptor_table())
          .ok());
  ASSERT_TRUE(runner.Prepare().ok());
  std::stringstream out;
  runner.root()->DebugString(1, &out);
  EXPECT_EQ("  HBaseScanNode(tupleid=0 table=t region(0): start_key=a)\n", out.str());
  runner.Close();
}

// Many rows through -Xcheck:jni (the test fails on any JNI warning), then
// nothing left: node memory, the scanner's global references, the bridge's
// list, the Java heap.
TEST_F(HBaseScanNodeTest, ManyRowsLeaveNothingBehind) {
  const int kRows = 100000;
  StandInControl(env_).SetInMemory(true);
  std::vector<SeedRow> rows;
  for (int i = 0; i < kRows; ++i) {
    char key[12];
    snprintf(key, sizeof(key), "m%07d", i);
    rows.push_back({key, {{"d", "a", std::to_string(i)}, {"d", "b", "s" + std::to_string(i % 97)}}});
  }
  Seed("many", rows);
  rows.clear();
  int64_t heap_before = -1;
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(HBaseTableFactory::Init().ok());
    PlanRunner runner;
    ASSERT_TRUE(Build(TextSpec("many"), &runner).ok());
    ASSERT_TRUE(runner.Prepare().ok());
    ASSERT_TRUE(runner.Open().ok());
    std::vector<std::string> got;
    Status status = runner.GetAll(&got);
    ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
    ASSERT_EQ(static_cast<size_t>(kRows), got.size());
    EXPECT_EQ("m0000000|0|s0", got[0]);
    HBaseScanNode* node = Node(&runner);
    runner.Close();
    EXPECT_EQ(0, node->hbase_scanner()->live_global_refs());
    EXPECT_EQ(0, node->mem_tracker()->consumption());
    // The first round loads classes and warms caches; later ones must not
    // grow the heap.
    int64_t heap = JavaHeapUsedAfterGc(env_);
    ASSERT_GT(heap, 0);
    if (round == 1) heap_before = heap;
    if (round == 2) {
      EXPECT_LT(heap, heap_before + 4 * 1024 * 1024);
    }
  }
}

// A table seeded from a generated CSV (NULL as missing cells, text and
// binary columns), scanned and filtered by a select, against PostgreSQL
// over the same CSV.
TEST_F(HBaseScanNodeTest, AgreesWithPostgres) {
  PostgresComparison pg;
  std::string error = pg.Start();
  if (!error.empty()) GTEST_SKIP() << error;
  TestTable table("hbase_pg", {{"id", TYPE_INT}, {"name", TYPE_STRING}, {"amount", TYPE_BIGINT},
                               {"score", TYPE_DOUBLE}, {"flag", TYPE_BOOLEAN}});
  std::mt19937 rng(7);
  std::vector<SeedRow> rows;
  for (int i = 0; i < 300; ++i) {
    TestTable::Row row;
    SeedRow seed;
    seed.key = BigEndian(i * 7 - 1000, 4);
    row.push_back(std::to_string(i * 7 - 1000));
    auto maybe = [&rng]() { return rng() % 5 != 0; };
    if (maybe()) {
      std::string name = std::string(1, "abcXYZ"[rng() % 6]) + std::to_string(rng() % 50);
      row.push_back(name);
      seed.cells.push_back({"t", "name", name});
    } else {
      row.push_back(std::nullopt);
    }
    if (maybe()) {
      int64_t amount = static_cast<int64_t>(rng() % 2000000) - 1000000;
      row.push_back(std::to_string(amount));
      seed.cells.push_back({"b", "amount", BigEndian(amount, 8)});
    } else {
      row.push_back(std::nullopt);
    }
    if (maybe()) {
      std::string score = std::to_string(static_cast<int>(rng() % 1000)) + ".25";
      row.push_back(score);
      seed.cells.push_back({"t", "score", score});
    } else {
      row.push_back(std::nullopt);
    }
    if (maybe()) {
      bool flag = rng() % 2 == 0;
      row.push_back(flag ? "true" : "false");
      seed.cells.push_back({"b", "flag", std::string(1, flag ? '\xff' : '\0')});
    } else {
      row.push_back(std::nullopt);
    }
    // HBase keeps no row without cells.
    if (seed.cells.empty()) continue;
    table.AddRow(row);
    rows.push_back(seed);
  }
  Seed("hbase_pg", rows);
  error = pg.Load(table);
  ASSERT_EQ("", error);

  PlanBuilder b;
  // Slots in table order; the columns' positions do not follow the cells'
  // (family, qualifier) order.
  int t = b.AddTuple(table.types());
  b.SetHBaseTable(t, "hbase_pg", {{"k", "", true}, {"t", "name", false}, {"b", "amount", true},
                                  {"t", "score", false}, {"b", "flag", true}});
  TExpr pred = ExprBuilder::Call(
      "gt", {b.SlotRef(t, 2), ExprBuilder::IntLiteral(TYPE_BIGINT, -500000)});
  PlanNodeSpec select = PlanBuilder::Node(TPlanNodeType::SELECT_NODE, 2, {t}).Conjunct(pred);
  select.Child(PlanBuilder::HBaseScan(1, t, "hbase_pg"));
  PlanRunner runner;
  runner.SetScanRanges(1, {PlanBuilder::HBaseKeyRange("", "")});
  std::vector<std::string> ours;
  Status status = runner.Run(PlanBuilder::Flatten(select), b.descriptor_table(), &ours);
  ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
  EXPECT_EQ("", pg.Compare("SELECT id, name, amount, score, flag FROM hbase_pg WHERE amount > "
                           "-500000",
                           table.types(), ours));
}

}  // namespace
}  // namespace orvex
