// Copyright (c) the Orvex developers.
//
// The hash join through the plan harness: every join operation over a set
// of fixtures against a nested-loop join of the test's own, resumption with
// tiny output batches and limits, bitmap filters, the debug text, and the
// PostgreSQL check of the outer and semi joins.

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include <llvm/IR/DataLayout.h>
#include <llvm/IR/Module.h>

#include "codegen/llvm-codegen.h"
#include "exec/hash-join-node.h"
#include "exec/hash-table.h"
#include "exec/testutil/plan-builder.h"
#include "exec/testutil/plan-runner.h"
#include "exec/testutil/colliding-keys.h"
#include "exec/testutil/postgres-compare.h"
#include "exec/testutil/test-source-node.h"
#include "exprs/expr.h"
#include "runtime/raw-value.h"
#include "runtime/runtime-state.h"
#include "util/bitmap.h"
#include "util/cpu-info.h"
#include "util/log-capture.h"
#include "util/runtime-profile.h"
#include "util/object-pool.h"
#include "util/test-util.h"

DECLARE_bool(enable_probe_side_filtering);

namespace orvex {
namespace {

typedef std::optional<int> Value;
struct KV {
  Value k;
  Value v;
};

enum class Other { NONE, LE, FALSE };

struct Fixture {
  std::string name;
  std::vector<KV> left;
  std::vector<KV> right;
  Other other = Other::NONE;
  // The node's conjunct "r.w <> -1": false for a NULL w, so it drops every
  // row whose right side is null-extended.
  bool node_conjunct = false;
};

std::string Text(Value v) { return v ? std::to_string(*v) : "NULL"; }

TestTable MakeTable(const std::string& name, const std::string& value_column,
                    const std::vector<KV>& rows) {
  TestTable table(name, {{"k", TYPE_INT}, {value_column, TYPE_INT}});
  for (const KV& r : rows) {
    table.AddRow({r.k ? std::optional<std::string>(Text(r.k)) : std::nullopt,
                  r.v ? std::optional<std::string>(Text(r.v)) : std::nullopt});
  }
  return table;
}

// The join by nested loops, in the order the hash join returns rows for
// the left-side joins (right rows in the table's chain order, newest first,
// which holds while the table never doubles its buckets).
std::vector<std::string> ReferenceJoin(TJoinOp::type op, const Fixture& f) {
  auto other = [&](const KV& l, const KV& r) {
    switch (f.other) {
      case Other::NONE:
        return true;
      case Other::FALSE:
        return false;
      case Other::LE:
        return l.v && r.v && *l.v <= *r.v;
    }
    return false;
  };
  auto node = [&](const KV* r) { return !f.node_conjunct || (r != nullptr && r->v && *r->v != -1); };
  auto row = [](const KV* l, const KV* r) {
    std::string out = l ? Text(l->k) + "|" + Text(l->v) : "NULL|NULL";
    return out + "|" + (r ? Text(r->k) + "|" + Text(r->v) : "NULL|NULL");
  };
  bool match_all_probe = op == TJoinOp::LEFT_OUTER_JOIN || op == TJoinOp::FULL_OUTER_JOIN;
  bool match_all_build = op == TJoinOp::RIGHT_OUTER_JOIN || op == TJoinOp::FULL_OUTER_JOIN;
  std::vector<std::string> rows;
  std::vector<bool> right_joined(f.right.size(), false);
  for (const KV& l : f.left) {
    bool matched = false;
    for (size_t ri = f.right.size(); ri-- > 0;) {
      const KV& r = f.right[ri];
      if (!l.k || !r.k || *l.k != *r.k || !other(l, r)) continue;
      matched = true;
      right_joined[ri] = true;
      if (node(&r)) rows.push_back(row(&l, &r));
      if (op == TJoinOp::LEFT_SEMI_JOIN) break;
    }
    if (match_all_probe && !matched && node(nullptr)) rows.push_back(row(&l, nullptr));
  }
  if (match_all_build) {
    for (size_t ri = 0; ri < f.right.size(); ++ri) {
      if (!right_joined[ri] && node(&f.right[ri])) rows.push_back(row(nullptr, &f.right[ri]));
    }
  }
  return rows;
}

// Node 1 joins; node 2 is the left source l(k, v), node 3 the right one
// r(k, w), joined on l.k = r.k.
struct JoinPlan {
  PlanBuilder builder;
  int left_tuple;
  int right_tuple;
  PlanNodeSpec join;

  JoinPlan(TJoinOp::type op, Other other, bool node_conjunct, PrimitiveType key_type = TYPE_INT) {
    left_tuple = builder.AddTuple({key_type, TYPE_INT});
    right_tuple = builder.AddTuple({key_type, TYPE_INT});
    join = PlanBuilder::Node(TPlanNodeType::HASH_JOIN_NODE, 1, {left_tuple, right_tuple});
    join.tnode.nullable_tuples = {true, true};
    join.Child(PlanBuilder::Source(2, left_tuple)).Child(PlanBuilder::Source(3, right_tuple));
    THashJoinNode hj;
    hj.join_op = op;
    TEqJoinCondition eq;
    eq.left = builder.SlotRef(left_tuple, 0);
    eq.right = builder.SlotRef(right_tuple, 0);
    hj.eq_join_conjuncts.push_back(eq);
    if (other == Other::LE) {
      hj.__set_other_join_conjuncts({ExprBuilder::Call(
          "le", {builder.SlotRef(left_tuple, 1), builder.SlotRef(right_tuple, 1)})});
    } else if (other == Other::FALSE) {
      hj.__set_other_join_conjuncts({ExprBuilder::BoolLiteral(false)});
    }
    join.tnode.__set_hash_join_node(hj);
    if (node_conjunct) {
      join.Conjunct(ExprBuilder::Call(
          "ne", {builder.SlotRef(right_tuple, 1), ExprBuilder::IntLiteral(TYPE_INT, -1)}));
    }
  }
};

struct RunResult {
  Status status;
  std::vector<std::string> rows;
  int64_t build_rows = -1;
  std::optional<std::string> exec_option;
};

// With 'codegen' the fragment generates and compiles its code (the plan
// then runs the generated loops wherever the node could build them).
RunResult RunJoin(JoinPlan& plan, const TestTable& left, const TestTable& right,
                  int batch_size, const std::function<void(PlanRunner*)>& before_prepare = {},
                  bool codegen = false, int left_rows_per_batch = 3) {
  RunResult result;
  PlanRunner runner(batch_size);
  runner.query_options()->__set_disable_codegen(!codegen);
  runner.AddSource(2, &left, left_rows_per_batch);
  runner.AddSource(3, &right, 2);
  result.status = runner.Build(PlanBuilder::Flatten(plan.join), plan.builder.descriptor_table());
  if (result.status.ok() && before_prepare) before_prepare(&runner);
  if (result.status.ok()) result.status = runner.Prepare();
  if (result.status.ok()) result.status = runner.Open();
  if (result.status.ok()) result.status = runner.GetAll(&result.rows);
  if (runner.root() != nullptr) {
    RuntimeProfile* profile = runner.root()->runtime_profile();
    if (RuntimeProfile::Counter* c = profile->GetCounter("BuildRows")) {
      result.build_rows = c->value();
    }
    result.exec_option = profile->GetInfoString("ExecOption");
  }
  runner.Close();
  return result;
}

std::vector<std::string> Sorted(std::vector<std::string> rows) {
  std::sort(rows.begin(), rows.end());
  return rows;
}

const std::vector<KV> BASE_LEFT = {{1, 10}, {2, 20}, {2, 21}, {std::nullopt, 30}, {3, 40},
                                   {5, std::nullopt}, {7, 70}, {2, 5}};
const std::vector<KV> BASE_RIGHT = {{2, 100}, {1, 5}, {2, 20}, {std::nullopt, 200}, {4, 400},
                                    {2, std::nullopt}, {3, -1}, {std::nullopt, 7}, {6, 60}};

std::vector<Fixture> Fixtures() {
  return {
      {"duplicates and NULL keys", BASE_LEFT, BASE_RIGHT},
      {"other join conjunct", BASE_LEFT, BASE_RIGHT, Other::LE},
      {"other join conjunct always false", BASE_LEFT, BASE_RIGHT, Other::FALSE},
      {"node conjunct rejects null-extended rows", BASE_LEFT, BASE_RIGHT, Other::NONE, true},
      {"node conjunct and other join conjunct", BASE_LEFT, BASE_RIGHT, Other::LE, true},
      {"empty left", {}, BASE_RIGHT},
      {"empty right", BASE_LEFT, {}},
      {"both empty", {}, {}},
  };
}

const std::vector<TJoinOp::type> ALL_OPS = {
    TJoinOp::INNER_JOIN,       TJoinOp::LEFT_OUTER_JOIN, TJoinOp::LEFT_SEMI_JOIN,
    TJoinOp::RIGHT_OUTER_JOIN, TJoinOp::FULL_OUTER_JOIN, TJoinOp::CROSS_JOIN};

TEST(HashJoinNodeTest, JoinMatrixAgainstNestedLoops) {
  for (const Fixture& f : Fixtures()) {
    TestTable left = MakeTable("l", "v", f.left);
    TestTable right = MakeTable("r", "w", f.right);
    for (TJoinOp::type op : ALL_OPS) {
      SCOPED_TRACE(f.name + ", " + _TJoinOp_VALUES_TO_NAMES.at(op));
      JoinPlan plan(op, f.other, f.node_conjunct);
      RunResult large = RunJoin(plan, left, right, 1024);
      ASSERT_TRUE(large.status.ok()) << large.status.GetErrorMsg();
      std::vector<std::string> expected = ReferenceJoin(op, f);
      EXPECT_EQ(Sorted(expected), Sorted(large.rows));
      if (op != TJoinOp::RIGHT_OUTER_JOIN && op != TJoinOp::FULL_OUTER_JOIN) {
        // Left rows in input order, each one's matches in chain order.
        EXPECT_EQ(expected, large.rows);
      }
      // NULL-keyed right rows stay in the table only where they come out.
      int64_t stored = 0;
      for (const KV& r : f.right) {
        stored += r.k || op == TJoinOp::RIGHT_OUTER_JOIN || op == TJoinOp::FULL_OUTER_JOIN;
      }
      EXPECT_EQ(stored, large.build_rows);

      // Tiny output batches stop inside a left row's matches and inside the
      // unmatched-build pass; the output is the same, in the same order.
      for (int batch_size : {1, 2, 3}) {
        RunResult small = RunJoin(plan, left, right, batch_size);
        ASSERT_TRUE(small.status.ok()) << small.status.GetErrorMsg();
        EXPECT_EQ(large.rows, small.rows) << "batch size " << batch_size;
      }
      // The generated loops give the same rows in the same order, also when
      // they stop inside a left row's matches or at a limit.
      bool probe_generated = op != TJoinOp::RIGHT_OUTER_JOIN && op != TJoinOp::FULL_OUTER_JOIN;
      // Prepare records the generated loops, Open the build thread.
      const std::string options = probe_generated
                                      ? "Build Side Codegen Enabled, Probe Side Codegen Enabled, "
                                        "Join Build-Side Prepared Asynchronously"
                                      : "Build Side Codegen Enabled, "
                                        "Join Build-Side Prepared Asynchronously";
      for (int batch_size : {1024, 2}) {
        RunResult generated = RunJoin(plan, left, right, batch_size, {}, true);
        ASSERT_TRUE(generated.status.ok()) << generated.status.GetErrorMsg();
        EXPECT_EQ(large.rows, generated.rows) << "generated, batch size " << batch_size;
        EXPECT_EQ(options, generated.exec_option.value_or(""));
      }
      {
        JoinPlan limited(op, f.other, f.node_conjunct);
        limited.join.Limit(3);
        RunResult r = RunJoin(limited, left, right, 2, {}, true);
        ASSERT_TRUE(r.status.ok()) << r.status.GetErrorMsg();
        std::vector<std::string> prefix(large.rows.begin(),
                                        large.rows.begin() + std::min<size_t>(3, large.rows.size()));
        EXPECT_EQ(prefix, r.rows) << "generated, limit 3";
      }
      // A limit gives the first rows of the unlimited output.
      for (int64_t limit : {0, 1, 2, 3, 5, 8}) {
        for (int batch_size : {2, 1024}) {
          JoinPlan limited(op, f.other, f.node_conjunct);
          limited.join.Limit(limit);
          RunResult r = RunJoin(limited, left, right, batch_size);
          ASSERT_TRUE(r.status.ok()) << r.status.GetErrorMsg();
          std::vector<std::string> prefix(
              large.rows.begin(),
              large.rows.begin() + std::min<size_t>(limit, large.rows.size()));
          EXPECT_EQ(prefix, r.rows) << "limit " << limit << " batch size " << batch_size;
        }
      }
    }
  }
}

// The probe loop looks left rows up a window at a time, keeping the
// window's hashes and keys across calls: left batches larger than a window,
// of one row, and of a size that is no multiple of it; chains longer than a
// window; output batches that fill inside a window; every join operation,
// interpreted and generated, against nested loops in the same order.
TEST(HashJoinNodeTest, BatchedProbeEdgeCases) {
  CpuInfo::Init();
  std::mt19937 rng(61);
  std::vector<Fixture> fixtures;
  {
    // 300 build keys in one chain (the join's seed is its node id, 1),
    // probed in order and in reverse, with misses between.
    Fixture f;
    f.name = "a chain longer than a window";
    std::vector<int> keys = KeysInOneBucket(300, 1);
    for (int k : keys) f.right.push_back({k, k % 97});
    for (int i = 0; i < 300; ++i) {
      f.left.push_back({keys[i], i});
      f.left.push_back({keys[299 - i] + 1, i});
    }
    fixtures.push_back(f);
  }
  {
    Fixture f{"many left rows over few duplicate keys", {}, {}, Other::LE, true};
    for (int i = 0; i < 40; ++i) f.right.push_back({i % 20, static_cast<int>(rng() % 50) - 1});
    for (int i = 0; i < 1500; ++i) {
      f.left.push_back({rng() % 10 == 0 ? std::nullopt : Value(static_cast<int>(rng() % 25)),
                        static_cast<int>(rng() % 50)});
    }
    fixtures.push_back(f);
  }
  {
    Fixture f;
    f.name = "every left key NULL";
    for (int i = 0; i < 600; ++i) f.left.push_back({std::nullopt, i});
    f.right = BASE_RIGHT;
    fixtures.push_back(f);
  }
  for (const Fixture& f : fixtures) {
    TestTable left = MakeTable("l", "v", f.left);
    TestTable right = MakeTable("r", "w", f.right);
    for (TJoinOp::type op : ALL_OPS) {
      JoinPlan plan(op, f.other, f.node_conjunct);
      std::vector<std::string> expected = ReferenceJoin(op, f);
      bool ordered = op != TJoinOp::RIGHT_OUTER_JOIN && op != TJoinOp::FULL_OUTER_JOIN;
      for (bool codegen : {false, true}) {
        for (int left_rows : {1024, 1, 300}) {
          for (int batch_size : {1024, 7}) {
            SCOPED_TRACE(f.name + ", " + _TJoinOp_VALUES_TO_NAMES.at(op) +
                         (codegen ? ", generated" : ", interpreted") + ", left batches of " +
                         std::to_string(left_rows) + ", output batches of " +
                         std::to_string(batch_size));
            RunResult r = RunJoin(plan, left, right, batch_size, {}, codegen, left_rows);
            ASSERT_TRUE(r.status.ok()) << r.status.GetErrorMsg();
            if (ordered) {
              EXPECT_EQ(expected, r.rows);
            } else {
              EXPECT_EQ(Sorted(expected), Sorted(r.rows));
            }
          }
        }
      }
    }
  }
}

TEST(HashJoinNodeTest, BuildInlineGivesTheSameRows) {
  TestTable left = MakeTable("l", "v", BASE_LEFT);
  TestTable right = MakeTable("r", "w", BASE_RIGHT);
  for (TJoinOp::type op : ALL_OPS) {
    JoinPlan plan(op, Other::LE, false);
    RunResult threaded = RunJoin(plan, left, right, 2);
    RunResult inline_build = RunJoin(plan, left, right, 2, [](PlanRunner* runner) {
      runner->state()->resource_pool()->set_max_quota(0);
    });
    RunResult generated_inline = RunJoin(plan, left, right, 2, [](PlanRunner* runner) {
      runner->state()->resource_pool()->set_max_quota(0);
    }, true);
    ASSERT_TRUE(threaded.status.ok());
    ASSERT_TRUE(inline_build.status.ok());
    ASSERT_TRUE(generated_inline.status.ok());
    EXPECT_EQ(threaded.rows, inline_build.rows);
    EXPECT_EQ(threaded.rows, generated_inline.rows);
    EXPECT_EQ("Join Build-Side Prepared Asynchronously", threaded.exec_option.value_or(""));
    EXPECT_FALSE(inline_build.exec_option.has_value());
  }
}

// Joins on keys of other types, built from texts: left(keys..., v INT),
// right(keys..., w INT) on equal keys, for the parity of the generated and
// the interpreted loops.
struct TypedJoin {
  std::vector<ColumnType> key_types;
  ColumnType value_type = ColumnType(TYPE_INT);
  std::vector<std::vector<std::optional<std::string>>> left;
  std::vector<std::vector<std::optional<std::string>>> right;
  // Adds the other join conjunct "l.v <> r.w".
  bool other_conjunct = false;
};

struct TypedJoinPlan : JoinPlan {
  TypedJoinPlan(TJoinOp::type op, const TypedJoin& j) : JoinPlan(op, Other::NONE, false) {
    // Replaces the base plan's tuples and condition.
    builder = PlanBuilder();
    std::vector<ColumnType> types = j.key_types;
    types.push_back(j.value_type);
    left_tuple = builder.AddTuple(types);
    right_tuple = builder.AddTuple(types);
    join = PlanBuilder::Node(TPlanNodeType::HASH_JOIN_NODE, 1, {left_tuple, right_tuple});
    join.tnode.nullable_tuples = {true, true};
    join.Child(PlanBuilder::Source(2, left_tuple)).Child(PlanBuilder::Source(3, right_tuple));
    THashJoinNode hj;
    hj.join_op = op;
    for (int i = 0; i < static_cast<int>(j.key_types.size()); ++i) {
      TEqJoinCondition eq;
      eq.left = builder.SlotRef(left_tuple, i);
      eq.right = builder.SlotRef(right_tuple, i);
      hj.eq_join_conjuncts.push_back(eq);
    }
    if (j.other_conjunct) {
      int v = static_cast<int>(j.key_types.size());
      hj.__set_other_join_conjuncts(
          {ExprBuilder::Call("ne", {builder.SlotRef(left_tuple, v), builder.SlotRef(right_tuple, v)})});
    }
    join.tnode.__set_hash_join_node(hj);
  }
};

TestTable MakeTypedTable(const std::string& name, const TypedJoin& j,
                         const std::vector<std::vector<std::optional<std::string>>>& rows) {
  std::vector<TestColumn> columns;
  for (size_t i = 0; i < j.key_types.size(); ++i) {
    columns.push_back({"k" + std::to_string(i), j.key_types[i]});
  }
  columns.push_back({"v", j.value_type});
  TestTable table(name, columns);
  for (const auto& row : rows) table.AddRow(row);
  return table;
}

struct Parity {
  RunResult interpreted;
  RunResult generated;
};

// Every join operation of 'j' interpreted and generated: the same rows in
// the same order.
std::vector<Parity> CheckParity(const TypedJoin& j) {
  std::vector<Parity> results;
  TestTable left = MakeTypedTable("l", j, j.left);
  TestTable right = MakeTypedTable("r", j, j.right);
  for (TJoinOp::type op : ALL_OPS) {
    SCOPED_TRACE(_TJoinOp_VALUES_TO_NAMES.at(op));
    TypedJoinPlan plan(op, j);
    Parity p;
    p.interpreted = RunJoin(plan, left, right, 3);
    p.generated = RunJoin(plan, left, right, 3, {}, true);
    EXPECT_TRUE(p.interpreted.status.ok()) << p.interpreted.status.GetErrorMsg();
    EXPECT_TRUE(p.generated.status.ok()) << p.generated.status.GetErrorMsg();
    EXPECT_EQ(p.interpreted.rows, p.generated.rows);
    EXPECT_EQ(p.interpreted.build_rows, p.generated.build_rows);
    results.push_back(p);
  }
  return results;
}

bool HasOption(const RunResult& r, const std::string& option) {
  return r.exec_option.value_or("").find(option) != std::string::npos;
}

// -0.0 joins +0.0, a NaN joins nothing (not even the same NaN), NULL joins
// nothing; on both paths, for FLOAT and DOUBLE keys.
TEST(HashJoinNodeTest, FloatingKeysOnBothPaths) {
  for (PrimitiveType type : {TYPE_DOUBLE, TYPE_FLOAT}) {
    TypedJoin j;
    j.key_types = {ColumnType(type)};
    j.left = {{"0", "1"}, {"-0", "2"}, {"NaN", "3"}, {std::nullopt, "4"}, {"1.5", "5"},
              {"-NaN", "6"}};
    j.right = {{"-0", "10"}, {"NaN", "20"}, {std::nullopt, "30"}, {"1.5", "40"}, {"0", "50"}};
    std::vector<Parity> results = CheckParity(j);
    // Inner join: each zero with both zeros, 1.5 once.
    ASSERT_EQ(ALL_OPS[0], TJoinOp::INNER_JOIN);
    EXPECT_EQ(5u, results[0].generated.rows.size());
    for (const std::string& row : results[0].generated.rows) {
      EXPECT_EQ(std::string::npos, row.find("nan")) << row;
    }
    for (const Parity& p : results) {
      EXPECT_TRUE(HasOption(p.generated, "Build Side Codegen Enabled"));
    }
  }
}

// STRING keys, alone and after fixed-length keys (the hash then runs in
// pieces), with NULL keys that right and full outer joins keep in the table.
TEST(HashJoinNodeTest, StringAndCompositeKeysOnBothPaths) {
  TypedJoin strings;
  strings.key_types = {ColumnType(TYPE_STRING)};
  strings.left = {{"a", "1"}, {"", "2"}, {std::nullopt, "3"}, {"bb", "4"}, {"a", "5"}};
  strings.right = {{"a", "10"}, {std::nullopt, "20"}, {"", "30"}, {"a", "40"}, {"c", "50"}};
  CheckParity(strings);

  TypedJoin composite;
  composite.key_types = {ColumnType(TYPE_BIGINT), ColumnType(TYPE_STRING),
                         ColumnType(TYPE_BOOLEAN), ColumnType(TYPE_STRING)};
  composite.other_conjunct = true;
  composite.left = {{"1", "a", "true", "x", "1"},
                    {"1", "a", "false", "x", "2"},
                    {"2", std::nullopt, "true", "y", "3"},
                    {std::nullopt, "b", "true", "", "4"},
                    {"1", "a", "true", "x", "10"}};
  composite.right = {{"1", "a", "true", "x", "10"},
                     {"1", "a", "true", "x", "11"},
                     {"2", std::nullopt, "true", "y", "12"},
                     {"1", "a", "false", "x", "13"},
                     {std::nullopt, "b", "true", "", "14"}};
  for (const Parity& p : CheckParity(composite)) {
    EXPECT_TRUE(HasOption(p.generated, "Build Side Codegen Enabled"));
  }
}

// TIMESTAMP and DECIMAL keys have no generated functions: both loops stay
// ordinary and neither option is recorded. A conjunct that cannot be
// generated leaves the probe loop ordinary but not the build loop.
TEST(HashJoinNodeTest, KeysAndConjunctsThatCannotBeGenerated) {
  for (const ColumnType& key_type :
       {ColumnType(TYPE_TIMESTAMP), ColumnType::CreateDecimalType(9, 2)}) {
    TypedJoin j;
    j.key_types = {key_type};
    bool timestamp = key_type.type == TYPE_TIMESTAMP;
    j.left = {{timestamp ? "2014-01-01 00:00:00" : "1.50", "1"}, {std::nullopt, "2"}};
    j.right = {{timestamp ? "2014-01-01 00:00:00" : "1.50", "3"}, {std::nullopt, "4"}};
    for (const Parity& p : CheckParity(j)) {
      EXPECT_FALSE(HasOption(p.generated, "Codegen Enabled")) << *p.generated.exec_option;
    }
  }
  TypedJoin j;
  j.key_types = {ColumnType(TYPE_INT)};
  j.value_type = ColumnType(TYPE_TIMESTAMP);
  j.other_conjunct = true;
  j.left = {{"1", "2014-01-01 00:00:00"}, {"1", "2014-01-02 00:00:00"}};
  j.right = {{"1", "2014-01-01 00:00:00"}};
  for (const Parity& p : CheckParity(j)) {
    EXPECT_TRUE(HasOption(p.generated, "Build Side Codegen Enabled"));
    EXPECT_FALSE(HasOption(p.generated, "Probe Side Codegen Enabled"));
  }
}

// The structure types the generated code addresses the node and the table
// through have the compiled program's sizes.
TEST(HashJoinNodeTest, ModuleTypesHaveTheProgramsLayout) {
  TypedJoin j;
  j.key_types = {ColumnType(TYPE_INT)};
  TestTable left = MakeTypedTable("l", j, {});
  TestTable right = MakeTypedTable("r", j, {});
  TypedJoinPlan plan(TJoinOp::INNER_JOIN, j);
  RunJoin(plan, left, right, 3, [](PlanRunner* runner) {
    LlvmCodeGen* codegen = runner->state()->codegen();
    ASSERT_TRUE(codegen != nullptr);
    const llvm::DataLayout& layout = codegen->module()->getDataLayout();
    struct Expected {
      const char* name;
      size_t size;
    };
    for (const Expected& e : {Expected{HashJoinNode::LLVM_CLASS_NAME, sizeof(HashJoinNode)},
                              Expected{HashTable::LLVM_CLASS_NAME, sizeof(HashTable)},
                              Expected{BlockingJoinNode::LLVM_CLASS_NAME, sizeof(BlockingJoinNode)}}) {
      llvm::Type* type = codegen->GetType(e.name);
      ASSERT_TRUE(type != nullptr) << e.name;
      EXPECT_EQ(e.size, layout.getTypeAllocSize(type)) << e.name;
    }
  }, true);
}

TEST(HashJoinNodeTest, MalformedPlansFail) {
  TestTable left = MakeTable("l", "v", BASE_LEFT);
  TestTable right = MakeTable("r", "w", BASE_RIGHT);
  {
    JoinPlan plan(TJoinOp::INNER_JOIN, Other::NONE, false);
    plan.join.tnode.__isset.hash_join_node = false;
    EXPECT_FALSE(RunJoin(plan, left, right, 1024).status.ok());
  }
  {
    JoinPlan plan(TJoinOp::INNER_JOIN, Other::NONE, false);
    plan.join.tnode.hash_join_node.join_op = static_cast<TJoinOp::type>(77);
    EXPECT_FALSE(RunJoin(plan, left, right, 1024).status.ok());
  }
  {
    // The null-extended side must be nullable in the output row.
    JoinPlan plan(TJoinOp::FULL_OUTER_JOIN, Other::NONE, false);
    plan.join.tnode.nullable_tuples = {true, false};
    EXPECT_FALSE(RunJoin(plan, left, right, 1024).status.ok());
  }
}

// One-column joins on a DOUBLE key with probe filters asked for.
struct FilterPlan {
  PlanBuilder builder;
  int left_tuple;
  int right_tuple;
  PlanNodeSpec join;

  explicit FilterPlan(TJoinOp::type op) {
    left_tuple = builder.AddTuple({TYPE_DOUBLE});
    right_tuple = builder.AddTuple({TYPE_DOUBLE});
    join = PlanBuilder::Node(TPlanNodeType::HASH_JOIN_NODE, 1, {left_tuple, right_tuple});
    join.tnode.nullable_tuples = {true, true};
    join.Child(PlanBuilder::Source(2, left_tuple)).Child(PlanBuilder::Source(3, right_tuple));
    THashJoinNode hj;
    hj.join_op = op;
    TEqJoinCondition eq;
    eq.left = builder.SlotRef(left_tuple, 0);
    eq.right = builder.SlotRef(right_tuple, 0);
    hj.eq_join_conjuncts.push_back(eq);
    hj.__set_add_probe_filters(true);
    join.tnode.__set_hash_join_node(hj);
  }
};

TEST(HashJoinNodeTest, ProbeFilters) {
  struct Case {
    std::string name;
    TJoinOp::type op;
    int build_rows;
    bool flag;
    bool filtered;
  };
  std::vector<Case> cases = {
      {"32212 build rows", TJoinOp::INNER_JOIN, 32212, true, true},
      {"32213 build rows", TJoinOp::INNER_JOIN, 32213, true, false},
      {"flag off", TJoinOp::INNER_JOIN, 10, false, false},
      {"left outer", TJoinOp::LEFT_OUTER_JOIN, 10, true, false},
      {"full outer", TJoinOp::FULL_OUTER_JOIN, 10, true, false},
      {"right outer", TJoinOp::RIGHT_OUTER_JOIN, 10, true, true},
      {"semi", TJoinOp::LEFT_SEMI_JOIN, 10, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FLAGS_enable_probe_side_filtering = c.flag;
    FilterPlan plan(c.op);
    TestTable left("l", {{"d", TYPE_DOUBLE}});
    left.AddRow({"0"});
    left.AddRow({"1.5"});
    TestTable right("r", {{"d", TYPE_DOUBLE}});
    // -0.0 on the build side must let +0.0 through on the probe side.
    right.AddRow({"-0"});
    for (int i = 1; i < c.build_rows; ++i) right.AddRow({std::to_string(i) + ".25"});
    int slot_id = plan.builder.SlotId(plan.left_tuple, 0);
    // Interpreted, then with the generated loops: the same filter and rows.
    std::vector<std::string> interpreted_rows;
    for (bool codegen : {false, true}) {
      SCOPED_TRACE(codegen ? "generated" : "interpreted");
      const Bitmap* filter = nullptr;
      std::vector<std::string> rows;
      {
        LogCapture log(2);
        PlanRunner runner;
        runner.query_options()->__set_disable_codegen(!codegen);
        runner.AddSource(2, &left);
        runner.AddSource(3, &right);
        ASSERT_TRUE(runner.Build(PlanBuilder::Flatten(plan.join), plan.builder.descriptor_table())
                        .ok());
        ASSERT_TRUE(runner.Prepare().ok());
        ASSERT_TRUE(runner.Open().ok());
        filter = runner.state()->GetBitmapFilter(slot_id);
        std::optional<std::string> options =
            runner.root()->runtime_profile()->GetInfoString("ExecOption");
        bool pushed =
            options && options->find("Build-Side Filter Pushed Down") != std::string::npos;
        EXPECT_EQ(c.filtered, pushed);
        EXPECT_EQ(c.filtered, filter != nullptr);
        if (filter != nullptr) {
          double zero = 0.0;
          EXPECT_TRUE(filter->Get<true>(
              RawValue::GetHashValue(&zero, TYPE_DOUBLE, runner.state()->fragment_hash_seed())));
        }
        ASSERT_TRUE(runner.GetAll(&rows).ok());
        runner.Close();
        std::vector<std::string> lines = log.lines();
        bool too_large = std::find(lines.begin(), lines.end(),
                                   "Disabling probe filter push down because build table is too "
                                   "large: 32213") != lines.end();
        EXPECT_EQ(c.build_rows == 32213, too_large);
      }
      // +0.0 on the left matches -0.0 on the right.
      bool zero_matched = false;
      for (const std::string& r : rows) zero_matched = zero_matched || r.rfind("0|", 0) == 0;
      if (c.op != TJoinOp::RIGHT_OUTER_JOIN) {
        EXPECT_TRUE(zero_matched);
      }
      if (!codegen) {
        interpreted_rows = rows;
      } else {
        EXPECT_EQ(interpreted_rows, rows);
      }
    }
  }
  FLAGS_enable_probe_side_filtering = true;
}

// A scanner thread reads the filter of its slot while the build publishes
// it (run under TSan).
TEST(HashJoinNodeTest, FilterReadWhileBuilt) {
  FilterPlan plan(TJoinOp::INNER_JOIN);
  TestTable left("l", {{"d", TYPE_DOUBLE}});
  left.AddRow({"3.25"});
  TestTable right("r", {{"d", TYPE_DOUBLE}});
  for (int i = 0; i < 5000; ++i) right.AddRow({std::to_string(i) + ".25"});
  PlanRunner runner(7);
  runner.AddSource(2, &left);
  runner.AddSource(3, &right, 7);
  ASSERT_TRUE(runner.Build(PlanBuilder::Flatten(plan.join), plan.builder.descriptor_table()).ok());
  ASSERT_TRUE(runner.Prepare().ok());
  RuntimeState* state = runner.state();
  int slot_id = plan.builder.SlotId(plan.left_tuple, 0);
  std::atomic<bool> stop{false};
  std::atomic<int64_t> bits_seen{0};
  std::thread reader([&] {
    double value = 3.25;
    uint32_t hash = RawValue::GetHashValue(&value, TYPE_DOUBLE, state->fragment_hash_seed());
    while (!stop.load()) {
      const Bitmap* filter = state->GetBitmapFilter(slot_id);
      if (filter != nullptr && filter->Get<true>(hash)) bits_seen.fetch_add(1);
    }
  });
  Status status = runner.Open();
  std::vector<std::string> rows;
  if (status.ok()) status = runner.GetAll(&rows);
  stop.store(true);
  reader.join();
  ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
  EXPECT_EQ(std::vector<std::string>{"3.25|3.25"}, rows);
  ASSERT_NE(nullptr, state->GetBitmapFilter(slot_id));
  runner.Close();
}

TEST(HashJoinNodeTest, DebugTextAtLevelTwo) {
  TestTable left = MakeTable("l", "v", BASE_LEFT);
  TestTable right = MakeTable("r", "w", BASE_RIGHT);
  JoinPlan plan(TJoinOp::INNER_JOIN, Other::NONE, false);
  PlanRunner runner;
  runner.AddSource(2, &left);
  runner.AddSource(3, &right);
  ASSERT_TRUE(runner.Build(PlanBuilder::Flatten(plan.join), plan.builder.descriptor_table()).ok());
  ASSERT_TRUE(runner.Prepare().ok());
  ASSERT_TRUE(runner.Open().ok());
  std::stringstream text;
  runner.root()->DebugString(2, &text);
  // The same expressions prepared against the same rows print alike.
  ObjectPool pool;
  std::vector<Expr*> build_exprs;
  std::vector<Expr*> probe_exprs;
  const TEqJoinCondition& eq = plan.join.tnode.hash_join_node.eq_join_conjuncts[0];
  ASSERT_TRUE(Expr::CreateExprTrees(&pool, {eq.right}, &build_exprs).ok());
  ASSERT_TRUE(Expr::CreateExprTrees(&pool, {eq.left}, &probe_exprs).ok());
  ASSERT_TRUE(Expr::Prepare(build_exprs, runner.state(), runner.root()->child(1)->row_desc(), false)
                  .ok());
  ASSERT_TRUE(Expr::Prepare(probe_exprs, runner.state(), runner.root()->child(0)->row_desc(), false)
                  .ok());
  std::stringstream left_text;
  runner.root()->child(0)->DebugString(3, &left_text);
  std::stringstream right_text;
  runner.root()->child(1)->DebugString(3, &right_text);
  std::string expected = "    HashJoinNode(eos=false left_batch_pos=1 hash_tbl=    HashTbl("
                         " build_exprs=" + Expr::DebugString(build_exprs) +
                         " probe_exprs=" + Expr::DebugString(probe_exprs) + ")" +
                         " conjuncts=[]\n" + left_text.str() + "\n" + right_text.str() + ")";
  EXPECT_EQ(expected, text.str());
  Expr::Close(build_exprs, runner.state());
  Expr::Close(probe_exprs, runner.state());
  runner.Close();
}

class HashJoinPostgresTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    postgres_ = new PostgresComparison();
    start_error_ = postgres_->Start();
  }
  static void TearDownTestSuite() {
    delete postgres_;
    postgres_ = nullptr;
  }
  // The join interpreted and generated (output batches of 'batch_size',
  // left batches of 'left_rows'): the same rows in the same order, and
  // PostgreSQL's answer to 'sql'.
  static void ExpectPathsAgreeWithPostgres(TJoinOp::type op, Other other, const std::string& sql,
                                           const TestTable& left, const TestTable& right,
                                           int batch_size, int left_rows,
                                           PrimitiveType key_type = TYPE_INT) {
    JoinPlan plan(op, other, false, key_type);
    RunResult r = RunJoin(plan, left, right, batch_size, {}, false, left_rows);
    ASSERT_TRUE(r.status.ok()) << r.status.GetErrorMsg();
    RunResult generated = RunJoin(plan, left, right, batch_size, {}, true, left_rows);
    ASSERT_TRUE(generated.status.ok()) << generated.status.GetErrorMsg();
    EXPECT_EQ(r.rows, generated.rows);
    std::vector<std::string> ours = r.rows;
    std::vector<ColumnType> types = {key_type, TYPE_INT, key_type, TYPE_INT};
    if (op == TJoinOp::LEFT_SEMI_JOIN) {
      // A semi join returns the left columns.
      types.resize(2);
      for (std::string& row : ours) row.resize(row.find('|', row.find('|') + 1));
    }
    EXPECT_EQ("", postgres_->Compare(sql, types, ours));
  }

  static PostgresComparison* postgres_;
  static std::string start_error_;
};

PostgresComparison* HashJoinPostgresTest::postgres_ = nullptr;
std::string HashJoinPostgresTest::start_error_;

TEST_F(HashJoinPostgresTest, OuterAndSemiJoins) {
  ASSERT_EQ("", start_error_) << "Could not start a PostgreSQL server to check against";
  TestTable left = MakeTable("l", "v", BASE_LEFT);
  TestTable right = MakeTable("r", "w", BASE_RIGHT);
  ASSERT_EQ("", postgres_->Load(left));
  ASSERT_EQ("", postgres_->Load(right));
  struct Case {
    TJoinOp::type op;
    Other other;
    std::string sql;
  };
  std::vector<Case> cases = {
      {TJoinOp::INNER_JOIN, Other::LE,
       "SELECT l.k, l.v, r.k, r.w FROM l JOIN r ON l.k = r.k AND l.v <= r.w"},
      {TJoinOp::LEFT_OUTER_JOIN, Other::LE,
       "SELECT l.k, l.v, r.k, r.w FROM l LEFT JOIN r ON l.k = r.k AND l.v <= r.w"},
      {TJoinOp::RIGHT_OUTER_JOIN, Other::LE,
       "SELECT l.k, l.v, r.k, r.w FROM l RIGHT JOIN r ON l.k = r.k AND l.v <= r.w"},
      {TJoinOp::FULL_OUTER_JOIN, Other::LE,
       "SELECT l.k, l.v, r.k, r.w FROM l FULL JOIN r ON l.k = r.k AND l.v <= r.w"},
      {TJoinOp::FULL_OUTER_JOIN, Other::FALSE,
       "SELECT l.k, l.v, r.k, r.w FROM l FULL JOIN r ON l.k = r.k AND false"},
      {TJoinOp::LEFT_SEMI_JOIN, Other::LE,
       "SELECT l.k, l.v FROM l WHERE EXISTS "
       "(SELECT 1 FROM r WHERE l.k = r.k AND l.v <= r.w)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    ExpectPathsAgreeWithPostgres(c.op, c.other, c.sql, left, right, 3, 3);
  }
}

struct JoinSql {
  TJoinOp::type op;
  std::string sql;
};

// Each join type over tables l(k, v) and r(k, w) joined on l.k = r.k and
// l.v <= r.w, in PostgreSQL's words.
std::vector<JoinSql> EveryJoinTypeSql(const std::string& l, const std::string& r) {
  const std::string columns = "SELECT " + l + ".k, " + l + ".v, " + r + ".k, " + r + ".w FROM " + l;
  const std::string condition = l + ".k = " + r + ".k AND " + l + ".v <= " + r + ".w";
  const std::string on = " " + r + " ON " + condition;
  return {
      {TJoinOp::INNER_JOIN, columns + " JOIN" + on},
      {TJoinOp::LEFT_OUTER_JOIN, columns + " LEFT JOIN" + on},
      {TJoinOp::RIGHT_OUTER_JOIN, columns + " RIGHT JOIN" + on},
      {TJoinOp::FULL_OUTER_JOIN, columns + " FULL JOIN" + on},
      {TJoinOp::LEFT_SEMI_JOIN, "SELECT " + l + ".k, " + l + ".v FROM " + l +
                                    " WHERE EXISTS (SELECT 1 FROM " + r + " WHERE " + condition +
                                    ")"},
  };
}

// 200k random left rows against 20k right rows (NULL keys, duplicate keys
// on both sides, left batches of 1024 rows: many probe windows), every join
// operation: the generated loops give the interpreted rows, in the same
// order, and both PostgreSQL's.
TEST_F(HashJoinPostgresTest, RandomRowsEveryJoinType) {
  ASSERT_EQ("", start_error_) << "Could not start a PostgreSQL server to check against";
  std::mt19937 rng(67);
  auto random_rows = [&rng](int count, int keys) {
    std::vector<KV> rows;
    for (int i = 0; i < count; ++i) {
      rows.push_back({rng() % 40 == 0 ? std::nullopt : Value(static_cast<int>(rng() % keys)),
                      rng() % 20 == 0 ? std::nullopt : Value(static_cast<int>(rng() % 1000))});
    }
    return rows;
  };
  TestTable left = MakeTable("rl", "v", random_rows(200000, 30000));
  TestTable right = MakeTable("rr", "w", random_rows(20000, 30000));
  ASSERT_EQ("", postgres_->Load(left));
  ASSERT_EQ("", postgres_->Load(right));
  for (const JoinSql& c : EveryJoinTypeSql("rl", "rr")) {
    SCOPED_TRACE(c.sql);
    ExpectPathsAgreeWithPostgres(c.op, Other::LE, c.sql, left, right, 1024, 1024);
  }
}

// BIGINT join keys that share whole hashes in groups (under CRC32-C for
// every seed), so that only the key comparison tells them apart: the build
// side stores some members of each group, several times, and the probe side
// also asks for members never stored. One hot key on both sides, NULL keys,
// and a build side that doubles its buckets many times. Every join type,
// interpreted and generated, against PostgreSQL.
TEST_F(HashJoinPostgresTest, SkewedAndEqualHashKeysEveryJoinType) {
  ASSERT_EQ("", start_error_) << "Could not start a PostgreSQL server to check against";
  CpuInfo::Init();
  const std::vector<std::vector<int64_t>> groups = EqualHashBigints(40, 6, 3);
  ASSERT_FALSE(groups.empty());
  std::mt19937_64 rng(73);
  std::vector<int64_t> pool;
  for (int i = 0; i < 30000; ++i) pool.push_back(static_cast<int64_t>(rng()));
  auto value = [&rng]() {
    return rng() % 20 == 0 ? std::nullopt : std::optional<std::string>(std::to_string(rng() % 1000));
  };
  TestTable left("sl", {{"k", ColumnType(TYPE_BIGINT)}, {"v", ColumnType(TYPE_INT)}});
  TestTable right("sr", {{"k", ColumnType(TYPE_BIGINT)}, {"w", ColumnType(TYPE_INT)}});
  for (const std::vector<int64_t>& group : groups) {
    for (size_t m = 0; m + 2 < group.size(); ++m) {
      for (int copy = 0; copy <= static_cast<int>(m % 3); ++copy) {
        right.AddRow({std::to_string(group[m]), value()});
      }
    }
    for (size_t m = 1; m < group.size(); ++m) left.AddRow({std::to_string(group[m]), value()});
  }
  for (int i = 0; i < 150; ++i) right.AddRow({std::string("-7"), value()});
  for (int i = 0; i < 100; ++i) left.AddRow({std::string("-7"), value()});
  for (int i = 0; i < 20000; ++i) {
    right.AddRow({rng() % 50 == 0 ? std::nullopt
                                  : std::optional<std::string>(std::to_string(pool[rng() % 15000])),
                  value()});
  }
  for (int i = 0; i < 60000; ++i) {
    left.AddRow({rng() % 50 == 0 ? std::nullopt
                                 : std::optional<std::string>(std::to_string(pool[rng() % 30000])),
                 value()});
  }
  ASSERT_EQ("", postgres_->Load(left));
  ASSERT_EQ("", postgres_->Load(right));
  for (const JoinSql& c : EveryJoinTypeSql("sl", "sr")) {
    SCOPED_TRACE(c.sql);
    ExpectPathsAgreeWithPostgres(c.op, Other::LE, c.sql, left, right, 1024, 1024, TYPE_BIGINT);
  }
}

}  // namespace
}  // namespace orvex
