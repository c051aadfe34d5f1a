// Copyright (c) the Orvex developers.
//
// Sort and top-n nodes through the plan harness: offsets and limits (with an
// offset beyond 2^31), the rows-returned count after a limit cut, the block
// manager's memory budget, ties, NULL placement, malformed plans, and the
// top-n pool staying bounded when every row replaces the top.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "exec/sort-node.h"
#include "exec/testutil/plan-builder.h"
#include "exec/testutil/plan-runner.h"
#include "exec/testutil/test-source-node.h"
#include "exec/topn-node.h"
#include "runtime/runtime-state.h"
#include "runtime/tmp-file-mgr.h"
#include "util/disk-info.h"
#include "util/runtime-profile.h"
#include "util/scoped-temp-dir.h"

DECLARE_int32(read_size);
DECLARE_string(scratch_dirs);

namespace orvex {
namespace {

// A sort (or top-n) node 1 over source node 2: the source's tuple has
// 'types', the sort tuple copies every column, ordered by 'keys' (column,
// ascending, NULLs first).
struct SortPlan {
  PlanBuilder builder;
  int in_tuple = 0;
  int sort_tuple = 0;
  PlanNodeSpec root;

  SortPlan(const std::vector<ColumnType>& types,
           const std::vector<std::tuple<int, bool, bool>>& keys, bool top_n, int64_t limit,
           int64_t offset = -1) {
    in_tuple = builder.AddTuple(types);
    sort_tuple = builder.AddTuple(types);
    root = PlanBuilder::Node(TPlanNodeType::SORT_NODE, 1, {sort_tuple});
    TSortNode sort;
    for (const auto& [column, asc, nulls_first] : keys) {
      sort.sort_info.ordering_exprs.push_back(builder.SlotRef(sort_tuple, column));
      sort.sort_info.is_asc_order.push_back(asc);
      sort.sort_info.nulls_first.push_back(nulls_first);
    }
    std::vector<TExpr> slot_exprs;
    for (size_t i = 0; i < types.size(); ++i) slot_exprs.push_back(builder.SlotRef(in_tuple, i));
    sort.sort_info.__set_sort_tuple_slot_exprs(slot_exprs);
    sort.use_top_n = top_n;
    if (offset >= 0) sort.__set_offset(offset);
    root.tnode.__set_sort_node(sort);
    root.Limit(limit);
    root.Child(PlanBuilder::Source(2, in_tuple));
  }
};

TestTable IntTable(const std::vector<std::string>& values) {
  TestTable table("t", {{"k", ColumnType(TYPE_BIGINT)}, {"v", ColumnType(TYPE_STRING)}});
  for (size_t i = 0; i < values.size(); ++i) {
    TestTable::Row row;
    if (values[i] == "NULL") {
      row.push_back(std::nullopt);
    } else {
      row.push_back(values[i]);
    }
    row.push_back("r" + std::to_string(i));
    table.AddRow(row);
  }
  return table;
}

std::vector<std::string> Keys(const std::vector<std::string>& rows) {
  std::vector<std::string> keys;
  for (const std::string& r : rows) keys.push_back(r.substr(0, r.find('|')));
  return keys;
}

TEST(SortNodeTest, OffsetsAndLimits) {
  std::vector<std::string> values;
  for (int i = 20; i >= 1; --i) values.push_back(std::to_string((i * 7) % 20 + 1));
  TestTable table = IntTable(values);
  struct Case {
    int64_t limit;
    int64_t offset;
    std::vector<std::string> expected;
    int get_next_calls;  // -1: not checked
  };
  const Case cases[] = {
      {3, 5, {"6", "7", "8"}, 1},
      {-1, 25, {}, 1},  // one empty batch with eos
      {0, -1, {}, 1},
      {-1, 18, {"19", "20"}, -1},
      // Beyond 2^31: in 32 bits the rows to keep would be positive here.
      {-1, (int64_t{1} << 32) + 3, {}, 1},
      {-1, -1, {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12", "13", "14", "15",
                "16", "17", "18", "19", "20"}, -1},
  };
  for (const Case& c : cases) {
    for (int batch_size : {1024, 3}) {
      SCOPED_TRACE("limit " + std::to_string(c.limit) + " offset " + std::to_string(c.offset) +
                   " batch " + std::to_string(batch_size));
      SortPlan plan({ColumnType(TYPE_BIGINT), ColumnType(TYPE_STRING)}, {{0, true, false}}, false,
                    c.limit, c.offset);
      PlanRunner runner(batch_size);
      runner.AddSource(2, &table, 4);
      std::vector<std::string> rows;
      Status status = runner.Run(PlanBuilder::Flatten(plan.root), plan.builder.descriptor_table(),
                                 &rows);
      ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
      EXPECT_EQ(c.expected, Keys(rows));
      if (c.get_next_calls >= 0 && batch_size == 1024) {
        EXPECT_EQ(c.get_next_calls, runner.num_get_next_calls());
      }
      // The child is read whole even for limit 0.
      EXPECT_GT(runner.source(2)->num_get_next_calls(), 0);
      // After a limit cut the count is the rows handed out.
      EXPECT_EQ(static_cast<int64_t>(rows.size()),
                runner.root()->runtime_profile()->GetCounter("RowsReturned")->value());
    }
  }
}

// Every direction and NULL placement of a first key, with a second key in
// the other direction to break its ties, sorted in memory and spilled to
// scratch through small blocks: the rows come out in the order computed
// here, whatever the comparator would do with a direction left out.
TEST(SortNodeTest, DirectionsAndNullPlacementInMemoryAndSpilled) {
  ScopedTempDir scratch;
  gflags::FlagSaver flags;
  DiskInfo::Init();
  FLAGS_scratch_dirs = scratch.path();
  TmpFileMgr::ResetForTests();
  ASSERT_TRUE(TmpFileMgr::Init(22110).ok());
  // Rows: k in 0..29 or NULL, v = the row number, so (k, v) is unique.
  const int kRows = 12000;
  std::vector<std::string> values;
  std::mt19937 rng(5);
  for (int i = 0; i < kRows; ++i) {
    values.push_back(rng() % 9 == 0 ? "NULL" : std::to_string(rng() % 30));
  }
  TestTable table = IntTable(values);
  for (bool spill : {false, true}) {
    for (bool asc : {true, false}) {
      for (bool nulls_first : {true, false}) {
        SCOPED_TRACE(testing::Message() << (asc ? "asc" : "desc")
                                        << (nulls_first ? " nulls first" : " nulls last")
                                        << (spill ? ", spilled" : ", in memory"));
        // Small blocks under a small limit make the sorter write runs out.
        if (spill) FLAGS_read_size = 64 * 1024;
        SortPlan plan({ColumnType(TYPE_BIGINT), ColumnType(TYPE_STRING)},
                      {{0, asc, nulls_first}, {1, !asc, false}}, false, -1);
        PlanRunner runner(256);
        if (spill) runner.set_query_mem_limit(16 << 20);
        runner.AddSource(2, &table, 256);
        std::vector<std::string> rows;
        Status status =
            runner.Run(PlanBuilder::Flatten(plan.root), plan.builder.descriptor_table(), &rows);
        ASSERT_TRUE(status.ok()) << status.GetErrorMsg() << runner.state()->ErrorLog();
        const int64_t runs =
            runner.root()->runtime_profile()->GetCounter("InitialRunsCreated")->value();
        if (spill) {
          EXPECT_GT(runs, 1);
        } else {
          EXPECT_EQ(1, runs);
        }
        // The order, from the table: NULL keys at their end, then the key
        // in its direction, then the value text in the other one.
        std::vector<std::pair<std::optional<int64_t>, std::string>> expected;
        for (size_t i = 0; i < values.size(); ++i) {
          std::optional<int64_t> k;
          if (values[i] != "NULL") k = std::stoll(values[i]);
          expected.emplace_back(k, "r" + std::to_string(i));
        }
        typedef std::pair<std::optional<int64_t>, std::string> Entry;
        std::sort(expected.begin(), expected.end(), [&](const Entry& a, const Entry& b) {
          if (a.first.has_value() != b.first.has_value()) {
            return nulls_first ? !a.first.has_value() : a.first.has_value();
          }
          const int64_t ka = a.first.value_or(0);
          const int64_t kb = b.first.value_or(0);
          if (ka != kb) return asc ? ka < kb : ka > kb;
          return asc ? a.second > b.second : a.second < b.second;
        });
        std::vector<std::string> expected_rows;
        for (const auto& e : expected) {
          expected_rows.push_back((e.first ? std::to_string(*e.first) : "NULL") + "|" + e.second);
        }
        ASSERT_EQ(expected_rows.size(), rows.size());
        EXPECT_TRUE(expected_rows == rows)
            << "first difference at row "
            << std::mismatch(rows.begin(), rows.end(), expected_rows.begin()).first - rows.begin();
      }
    }
  }
  TmpFileMgr::ResetForTests();
}

TEST(SortNodeTest, BlockMgrLimitArithmetic) {
  const int64_t kGiB = int64_t{1} << 30;
  const int64_t kBlock = 8 << 20;
  const uint64_t merge_mem = 1024 * (128 - 1) * 8 + 8388608;  // 1 GiB spare, no strings
  struct Case {
    const char* name;
    int64_t spare;
    bool query_has_limit;
    int min_buffers;
    bool ok;
    int64_t limit;
  };
  const Case cases[] = {
      {"no query limit, more than max_sort_memory", INT64_MAX, false, 4, true, 1606418432},
      // min(0.8 x spare in single precision, spare - 100 MiB) - merge memory.
      {"1 GiB spare, 8 MiB blocks", kGiB, true, 4, true, 858993472 - int64_t{9428992}},
      // 8 MiB x 256 overflows 32 bits; in 64 it is 2 GiB, above the spare.
      {"256 buffers of 8 MiB", kGiB, true, 256, false, 0},
      {"spare below the minimum", 40 << 20, true, 4, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t min_mem = 0;
    int64_t limit = 0;
    EXPECT_EQ(c.ok, SortNode::ComputeBlockMgrLimit(c.spare, c.query_has_limit, 1606418432,
                                                   merge_mem, kBlock, c.min_buffers, &min_mem,
                                                   &limit));
    EXPECT_EQ(static_cast<int64_t>(merge_mem) + kBlock * c.min_buffers, min_mem);
    if (c.ok) {
      EXPECT_EQ(c.limit, limit);
    }
  }
  EXPECT_EQ(9428992u, merge_mem);
}

TEST(SortNodeTest, SpareBelowTheMinimumIsAMemoryLimitError) {
  TestTable table = IntTable({"3", "1", "2"});
  SortPlan plan({ColumnType(TYPE_BIGINT), ColumnType(TYPE_STRING)}, {{0, true, false}}, false, -1);
  PlanRunner runner;
  runner.set_query_mem_limit(4 << 20);
  runner.AddSource(2, &table);
  std::vector<std::string> rows;
  Status status =
      runner.Run(PlanBuilder::Flatten(plan.root), plan.builder.descriptor_table(), &rows);
  EXPECT_EQ(StatusCode::MEM_LIMIT_EXCEEDED, status.code()) << status.GetErrorMsg();
  EXPECT_NE(std::string::npos, runner.state()->ErrorLog().find("Sort Memory "))
      << runner.state()->ErrorLog();
  EXPECT_NE(std::string::npos, runner.state()->ErrorLog().find(" block size = 8388608 bytes."));
}

TEST(SortNodeTest, DebugString) {
  SortPlan plan({ColumnType(TYPE_BIGINT), ColumnType(TYPE_STRING)},
                {{0, true, true}, {1, false, false}}, false, -1);
  PlanRunner runner;
  TestTable table = IntTable({});
  runner.AddSource(2, &table);
  ASSERT_TRUE(runner.Build(PlanBuilder::Flatten(plan.root), plan.builder.descriptor_table()).ok());
  std::string text = runner.root()->DebugString();
  EXPECT_EQ(0u, text.find("SortNode(")) << text;
  EXPECT_NE(std::string::npos, text.find("asc nulls first desc nulls last")) << text;
}

TEST(SortNodeTest, MalformedPlansAreErrors) {
  TestTable table = IntTable({"1"});
  {
    // Sort-tuple expressions missing.
    SortPlan plan({ColumnType(TYPE_BIGINT), ColumnType(TYPE_STRING)}, {{0, true, false}}, false,
                  -1);
    plan.root.tnode.sort_node.sort_info.__isset.sort_tuple_slot_exprs = false;
    plan.root.tnode.sort_node.sort_info.sort_tuple_slot_exprs.clear();
    PlanRunner runner;
    runner.AddSource(2, &table);
    std::vector<std::string> rows;
    EXPECT_FALSE(
        runner.Run(PlanBuilder::Flatten(plan.root), plan.builder.descriptor_table(), &rows).ok());
  }
  {
    // Fewer directions than keys.
    SortPlan plan({ColumnType(TYPE_BIGINT), ColumnType(TYPE_STRING)}, {{0, true, false}}, true, 3);
    plan.root.tnode.sort_node.sort_info.is_asc_order.clear();
    PlanRunner runner;
    runner.AddSource(2, &table);
    std::vector<std::string> rows;
    EXPECT_FALSE(
        runner.Run(PlanBuilder::Flatten(plan.root), plan.builder.descriptor_table(), &rows).ok());
  }
  {
    // Top-n without a limit.
    SortPlan plan({ColumnType(TYPE_BIGINT), ColumnType(TYPE_STRING)}, {{0, true, false}}, true, -1);
    PlanRunner runner;
    runner.AddSource(2, &table);
    Status status =
        runner.Build(PlanBuilder::Flatten(plan.root), plan.builder.descriptor_table());
    EXPECT_EQ("A top-n node needs a limit.", status.GetErrorMsg());
  }
}

struct TopNCase {
  const char* name;
  std::vector<std::string> values;
  bool asc;
  bool nulls_first;
  int64_t limit;
  int64_t offset;
  std::vector<std::string> expected_rows;  // key|value
};

TEST(TopNNodeTest, Cases) {
  const TopNCase cases[] = {
      {"limit 3 offset 2", {"5", "1", "4", "2", "3", "6"}, true, false, 3, 2,
       {"3|r4", "4|r2", "5|r0"}},
      // Of equal rows those consumed first stay.
      {"ties", {"1", "1", "1"}, true, false, 2, -1, {"1|r0", "1|r1"}},
      {"desc nulls first", {"2", "NULL", "7", "NULL", "5"}, false, true, 3, -1,
       {"NULL|r1", "NULL|r3", "7|r2"}},
      {"fewer rows than limit + offset", {"9", "8", "7"}, true, false, 5, 1, {"8|r1", "9|r0"}},
      {"limit 0", {"1", "2"}, true, false, 0, -1, {}},
  };
  for (const TopNCase& c : cases) {
    SCOPED_TRACE(c.name);
    TestTable table = IntTable(c.values);
    SortPlan plan({ColumnType(TYPE_BIGINT), ColumnType(TYPE_STRING)}, {{0, c.asc, c.nulls_first}},
                  true, c.limit, c.offset);
    PlanRunner runner;
    runner.AddSource(2, &table, 2);
    std::vector<std::string> rows;
    Status status =
        runner.Run(PlanBuilder::Flatten(plan.root), plan.builder.descriptor_table(), &rows);
    ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
    std::vector<std::string> expected = c.expected_rows;
    if (std::string(c.name) == "ties" || std::string(c.name) == "desc nulls first") {
      // Equal keys come out in no fixed order.
      std::sort(rows.begin(), rows.end());
      std::sort(expected.begin(), expected.end());
    }
    EXPECT_EQ(expected, rows);
    if (c.limit == 0) {
      EXPECT_EQ(0, runner.source(2)->num_get_next_calls());
    }
  }
}

// Every row beats the current top: ascending over descending keys and
// descending over ascending ones. The pool must not keep every replaced
// tuple's strings.
TEST(TopNNodeTest, PoolStaysBoundedWhenEveryRowReplacesTheTop) {
  const int kRows = 200000;
  const int kLimit = 10;
  for (bool asc : {true, false}) {
    SCOPED_TRACE(asc ? "asc" : "desc");
    TestTable table("t", {{"k", ColumnType(TYPE_STRING)}});
    for (int i = 0; i < kRows; ++i) {
      char key[32];
      snprintf(key, sizeof(key), "key-%09d-padding-padding", asc ? kRows - i : i);
      table.AddRow({std::string(key)});
    }
    SortPlan plan({ColumnType(TYPE_STRING)}, {{0, asc, false}}, true, kLimit);
    PlanRunner runner;
    runner.AddSource(2, &table);
    std::vector<std::string> rows;
    Status status =
        runner.Run(PlanBuilder::Flatten(plan.root), plan.builder.descriptor_table(), &rows);
    ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
    ASSERT_EQ(static_cast<size_t>(kLimit), rows.size());
    char first[32];
    snprintf(first, sizeof(first), "key-%09d-padding-padding", asc ? 1 : kRows - 1);
    EXPECT_EQ(first, rows[0]);
    auto* top_n = static_cast<TopNNode*>(runner.root());
    // A tuple and its 30 string bytes are under 64 bytes: a few KiB live,
    // while keeping every replaced string would take megabytes.
    EXPECT_LT(top_n->peak_tuple_pool_bytes(), 256 * 1024);
  }
}

}  // namespace
}  // namespace orvex
