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
#include <set>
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

// Cases that a wrong shortcut in the top-n node's rejection of rows would
// get wrong, over one table of many ties and NULLs: each key type its
// skipping loop knows (INT, BIGINT, STRING, DOUBLE with NaN and -0, BOOLEAN,
// TIMESTAMP), both directions and NULL placements, several keys, computed
// sort-tuple slots and ordering expressions that are not slot references,
// limits and offsets that end the filling of the heap in the middle of a
// batch or never fill it, input in the key's order (every row rejected) and
// against it (every row replaces the top), batches of 1 and 1024 rows.
//
// The reference is the sort node over the same plan and every row, with the
// row id as a last ascending key. The top-n's rows must carry the
// reference's keys in the same order after the offset, each be one of the
// table's rows, once, and be exactly the reference's rows but for those
// whose keys tie with the row at the offset or with the last one kept: of
// such rows the heap may keep any (which one it drops depends on where
// each sits in it). Where every key is equal, the rows read first stay
// (a row equal to the top never replaces it).
struct TopNKey {
  int column;
  bool asc;
  bool nulls_first;
  // The ordering expression is 0 - the slot (a computed expression, not a
  // slot reference); its order is the column's reversed.
  bool negate = false;
};

struct TopNDifferentialCase {
  const char* name;
  std::vector<TopNKey> keys;
  int64_t limit;
  int64_t offset;
  // The sort tuple's k slot is k + 1 and its s slot upper(s).
  bool computed_slots = false;
  // Every key ties: the rows read first must be the ones returned.
  bool all_tied = false;
};

TEST(TopNNodeTest, AgreesWithTheSortNode) {
  // Columns: id (the row's position), k (ties, NULLs), s (ties, NULLs, the
  // empty string, prefixes of one another, a multi-byte character), d (NaN,
  // -0 and 0, infinities, NULLs), b, ts, and a payload string p that only
  // the kept rows copy; one, always 1.
  enum { ID, K, S, D, B, TS, P, ONE };
  const std::vector<ColumnType> types = {
      ColumnType(TYPE_INT),    ColumnType(TYPE_BIGINT),  ColumnType(TYPE_STRING),
      ColumnType(TYPE_DOUBLE), ColumnType(TYPE_BOOLEAN), ColumnType(TYPE_TIMESTAMP),
      ColumnType(TYPE_STRING), ColumnType(TYPE_SMALLINT)};
  TestTable table("t", {{"id", types[ID]}, {"k", types[K]}, {"s", types[S]}, {"d", types[D]},
                        {"b", types[B]}, {"ts", types[TS]}, {"p", types[P]},
                        {"one", types[ONE]}});
  const char* strings[] = {"", "a", "ab", "abc", "b", "ba", "zz", "\xc3\xa9t\xc3\xa9", "Z"};
  const char* doubles[] = {"NaN", "-0", "0", "1.5", "-2", "inf", "-inf", "7.25", "1e300"};
  const int kRows = 3000;
  std::mt19937 rng(11);
  for (int i = 0; i < kRows; ++i) {
    auto maybe_null = [&](std::string v) -> std::optional<std::string> {
      if (rng() % 10 == 0) return std::nullopt;
      return v;
    };
    table.AddRow({std::to_string(i), maybe_null(std::to_string(rng() % 40)),
                  maybe_null(strings[rng() % 9]), maybe_null(doubles[rng() % 9]),
                  maybe_null(rng() % 2 ? "true" : "false"),
                  maybe_null("2024-01-" + std::to_string(10 + rng() % 5) + " 1" +
                             std::to_string(rng() % 3) + ":00:00"),
                  "payload-" + std::to_string(i) + std::string(32, 'x'), "1"});
  }
  const TopNDifferentialCase cases[] = {
      {"k asc nulls last", {{K, true, false}}, 10, 0},
      {"k asc nulls first: the top is NULL", {{K, true, true}}, 10, 0},
      {"k desc nulls first, offset", {{K, false, true}}, 7, 3},
      {"k desc nulls last, limit 1", {{K, false, false}}, 1, 0},
      {"ties at the boundary of the limit", {{B, true, false}}, 10, 0},
      {"ties across the offset", {{B, false, true}}, 5, 20},
      {"s asc nulls first, then k desc", {{S, true, true}, {K, false, false}}, 10, 5},
      {"s desc nulls last", {{S, false, false}}, 20, 0},
      {"d asc: NaN before the numbers, -0 equal to 0", {{D, true, false}}, 10, 0},
      {"d desc nulls first", {{D, false, true}}, 10, 2},
      {"ts asc, then d desc, then s asc", {{TS, true, false}, {D, false, false}, {S, true, true}},
       12, 0},
      {"three keys, filling ends in the second batch", {{K, true, false}, {D, false, true},
                                                        {S, true, false}}, 50, 1000},
      {"more than the rows", {{K, true, false}, {S, false, true}}, 10, 2995},
      {"every row rejected", {{ID, true, false}}, 10, 0},
      {"every row replaces the top", {{ID, false, false}}, 10, 0},
      {"limit 0", {{K, true, false}}, 0, 5},
      {"every key ties", {{ONE, true, false}}, 10, 0, false, true},
      {"every key ties, offset", {{ONE, false, true}}, 4, 1, false, true},
      {"computed slots", {{K, true, false}, {S, false, true}}, 10, 1, true},
      {"computed ordering expression first", {{K, true, false, true}, {ID, true, false}}, 10, 0},
      {"computed ordering expression second", {{B, true, true}, {K, false, true, true}}, 10, 3,
       true},
  };
  auto plan_for = [&](const TopNDifferentialCase& c, bool top_n, PlanBuilder* builder) {
    int in_tuple = builder->AddTuple(types);
    std::vector<TExpr> slot_exprs;
    for (size_t i = 0; i < types.size(); ++i) {
      TExpr e = builder->SlotRef(in_tuple, static_cast<int>(i));
      if (c.computed_slots && i == K) {
        e = ExprBuilder::Call("add", {e, ExprBuilder::IntLiteral(ColumnType(TYPE_BIGINT), 1)});
      } else if (c.computed_slots && i == S) {
        e = ExprBuilder::Call("upper", {e});
      }
      slot_exprs.push_back(e);
    }
    int sort_tuple = builder->AddTuple(types);
    PlanNodeSpec root = PlanBuilder::Node(TPlanNodeType::SORT_NODE, 1, {sort_tuple});
    TSortNode sort;
    std::vector<TopNKey> keys = c.keys;
    // The reference breaks ties by the order the rows were read.
    if (!top_n) keys.push_back({ID, true, false});
    for (const TopNKey& key : keys) {
      TExpr e = builder->SlotRef(sort_tuple, key.column);
      if (key.negate) {
        e = ExprBuilder::Call("subtract", {ExprBuilder::IntLiteral(types[key.column], 0), e});
      }
      sort.sort_info.ordering_exprs.push_back(e);
      sort.sort_info.is_asc_order.push_back(key.asc);
      sort.sort_info.nulls_first.push_back(key.nulls_first);
    }
    sort.sort_info.__set_sort_tuple_slot_exprs(slot_exprs);
    sort.use_top_n = top_n;
    if (top_n) sort.__set_offset(c.offset);
    root.tnode.__set_sort_node(sort);
    root.Limit(top_n ? c.limit : -1);
    root.Child(PlanBuilder::Source(2, in_tuple));
    return root;
  };
  auto split = [](const std::string& row) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (size_t bar; (bar = row.find('|', start)) != std::string::npos; start = bar + 1) {
      fields.push_back(row.substr(start, bar - start));
    }
    fields.push_back(row.substr(start));
    return fields;
  };
  for (const TopNDifferentialCase& c : cases) {
    auto key_text = [&](const std::string& row) {
      std::vector<std::string> fields = split(row);
      std::string text;
      // -0 and 0 are one key.
      for (const TopNKey& key : c.keys) {
        text += (fields[key.column] == "-0" ? "0" : fields[key.column]) + "|";
      }
      return text;
    };
    for (int batch_size : {1, 1024}) {
      SCOPED_TRACE(std::string(c.name) + ", batch " + std::to_string(batch_size));
      std::vector<std::string> rows[2];  // top-n, reference
      for (bool top_n : {true, false}) {
        PlanBuilder builder;
        PlanNodeSpec root = plan_for(c, top_n, &builder);
        PlanRunner runner(batch_size);
        runner.AddSource(2, &table, batch_size);
        Status status = runner.Run(PlanBuilder::Flatten(root), builder.descriptor_table(),
                                   &rows[top_n ? 0 : 1]);
        ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
      }
      const std::vector<std::string>& ours = rows[0];
      const std::vector<std::string>& all = rows[1];
      const size_t offset = static_cast<size_t>(c.offset);
      const size_t end = std::min(all.size(), static_cast<size_t>(c.offset + c.limit));
      const size_t begin = std::min(offset, end);
      ASSERT_EQ(end - begin, ours.size());
      std::vector<std::string> ours_sorted = ours;
      std::sort(ours_sorted.begin(), ours_sorted.end());
      EXPECT_TRUE(std::adjacent_find(ours_sorted.begin(), ours_sorted.end()) == ours_sorted.end())
          << "a row came out twice";
      std::vector<std::string> all_sorted = all;
      std::sort(all_sorted.begin(), all_sorted.end());
      for (size_t i = 0; i < ours.size(); ++i) {
        EXPECT_EQ(key_text(all[begin + i]), key_text(ours[i])) << "row " << i;
        EXPECT_TRUE(std::binary_search(all_sorted.begin(), all_sorted.end(), ours[i]))
            << ours[i] << " is no row of the table";
      }
      if (c.all_tied) {
        // The rows read first, in any order, the offset skipping any of them.
        std::set<std::string> first(all.begin(), all.begin() + end);
        for (const std::string& row : ours) EXPECT_EQ(1u, first.count(row)) << row;
        continue;
      }
      // The keys at the two cuts, where any of the tied rows may stay.
      std::set<std::string> cut_keys;
      if (begin > 0 && begin < end) cut_keys.insert(key_text(all[begin]));
      if (end < all.size() && end > begin) cut_keys.insert(key_text(all[end - 1]));
      auto away_from_cuts = [&](std::vector<std::string> rows) {
        rows.erase(std::remove_if(rows.begin(), rows.end(),
                                  [&](const std::string& r) { return cut_keys.count(key_text(r)); }),
                   rows.end());
        std::sort(rows.begin(), rows.end());
        return rows;
      };
      EXPECT_EQ(away_from_cuts({all.begin() + begin, all.begin() + end}), away_from_cuts(ours));
    }
  }
}

}  // namespace
}  // namespace orvex
