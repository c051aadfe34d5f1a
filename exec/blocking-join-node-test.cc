// Copyright (c) the Orvex developers.
//
// The blocking joins run through the plan harness: the build protocol (build
// thread or inline, errors of both sides, a cgroup that cannot take the
// build thread), the cross join against a nested loop of the test's own, and
// the row-batch list.

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "exec/row-batch-list.h"
#include "exec/testutil/plan-builder.h"
#include "exec/testutil/plan-runner.h"
#include "exec/testutil/test-source-node.h"
#include "runtime/io-buffers-test-util.h"
#include "runtime/mem-tracker.h"
#include "runtime/row-batch.h"
#include "runtime/runtime-state.h"
#include "runtime/tuple-row.h"
#include "util/debug-util.h"
#include "util/object-pool.h"
#include "util/runtime-profile.h"

namespace orvex {
namespace {

// A source whose Open can fail with its own message or wait first, and whose
// batches can carry an I/O buffer each.
class ScriptedSourceNode : public TestSourceNode {
 public:
  struct Script {
    std::string open_error;
    int open_delay_ms = 0;
    IoBuffers* io_buffers = nullptr;
    // Charged for the buffers until a batch takes them.
    MemTracker* io_buffer_tracker = nullptr;
  };

  ScriptedSourceNode(ObjectPool* pool, const TPlanNode& tnode, const DescriptorTbl& descs,
                     const TestTable* table, int rows_per_batch, Script script)
    : TestSourceNode(pool, tnode, descs, table, rows_per_batch), script_(std::move(script)) {}

  Status Open(RuntimeState* state) override {
    if (script_.open_delay_ms > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(script_.open_delay_ms));
    }
    if (!script_.open_error.empty()) return Status(script_.open_error);
    return TestSourceNode::Open(state);
  }

  Status GetNext(RuntimeState* state, RowBatch* batch, bool* eos) override {
    Status status = TestSourceNode::GetNext(state, batch, eos);
    if (status.ok() && script_.io_buffers != nullptr) {
      batch->AddIoBuffer(script_.io_buffers->Get(4096, script_.io_buffer_tracker));
    }
    return status;
  }

 private:
  Script script_;
};

TestTable IntTable(const std::string& name, const std::vector<std::string>& values) {
  TestTable table(name, {{"v", TYPE_INT}});
  for (const std::string& v : values) {
    table.AddRow({v == "NULL" ? std::nullopt : std::optional<std::string>(v)});
  }
  return table;
}

std::vector<std::string> Range(int from, int count) {
  std::vector<std::string> values;
  for (int i = 0; i < count; ++i) values.push_back(std::to_string(from + i));
  return values;
}

// A cross join of two one-column INT sources: node 1 joins, node 2 is the
// left input, node 3 the right one.
struct CrossJoinPlan {
  PlanBuilder builder;
  int left_tuple;
  int right_tuple;
  PlanNodeSpec join;

  CrossJoinPlan() {
    left_tuple = builder.AddTuple({TYPE_INT});
    right_tuple = builder.AddTuple({TYPE_INT});
    join = PlanBuilder::Node(TPlanNodeType::CROSS_JOIN_NODE, 1, {left_tuple, right_tuple});
    join.Child(PlanBuilder::Source(2, left_tuple)).Child(PlanBuilder::Source(3, right_tuple));
  }
};

// The pairs in the order the cross join returns them, through 'keep'.
std::vector<std::string> NestedLoop(const TestTable& left, const TestTable& right,
                                    const std::function<bool(int, int)>& keep, int64_t limit) {
  std::vector<std::string> rows;
  for (const TestTable::Row& l : left.rows()) {
    for (const TestTable::Row& r : right.rows()) {
      if (limit >= 0 && static_cast<int64_t>(rows.size()) == limit) return rows;
      if (keep && !keep(std::stoi(*l[0]), std::stoi(*r[0]))) continue;
      rows.push_back(*l[0] + "|" + *r[0]);
    }
  }
  return rows;
}

TEST(CrossJoinNodeTest, MatchesNestedLoop) {
  struct Case {
    int num_left;
    int num_right;
    int batch_size;
    int64_t limit;
    bool with_conjunct;
  };
  std::vector<Case> cases;
  for (int num_left : {0, 1, 5}) {
    for (int num_right : {0, 1, 7}) {
      for (int batch_size : {1, 2, 3, 1024}) {
        cases.push_back({num_left, num_right, batch_size, -1, false});
        cases.push_back({num_left, num_right, batch_size, -1, true});
      }
    }
  }
  // Limits inside one left row's pairs and at the end of one.
  for (int64_t limit : {0, 1, 3, 7, 10, 34, 35, 100}) {
    for (int batch_size : {2, 1024}) cases.push_back({5, 7, batch_size, limit, false});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "left " << c.num_left << " right " << c.num_right
                                    << " batch " << c.batch_size << " limit " << c.limit
                                    << " conjunct " << c.with_conjunct);
    CrossJoinPlan plan;
    TestTable left = IntTable("l", Range(1, c.num_left));
    // Right rows come two per batch; the source drops the even ones, so
    // some of the batches the join sees are empty.
    TestTable right = IntTable("r", Range(10, 2 * c.num_right));
    plan.join.Limit(c.limit);
    if (c.with_conjunct) {
      plan.join.Conjunct(ExprBuilder::Call(
          "lt", {ExprBuilder::Call("add", {plan.builder.SlotRef(plan.left_tuple, 0),
                                           ExprBuilder::IntLiteral(TYPE_INT, 10)}),
                 plan.builder.SlotRef(plan.right_tuple, 0)}));
    }
    plan.join.children[1].Conjunct(ExprBuilder::Call(
        "eq", {ExprBuilder::Call("mod", {plan.builder.SlotRef(plan.right_tuple, 0),
                                         ExprBuilder::IntLiteral(TYPE_INT, 2)}),
               ExprBuilder::IntLiteral(TYPE_INT, 1)}));
    TestTable kept_right = IntTable("kr", {});
    for (const TestTable::Row& r : right.rows()) {
      if (std::stoi(*r[0]) % 2 == 1) kept_right.AddRow(r);
    }
    PlanRunner runner(c.batch_size);
    runner.AddSource(2, &left, 2);
    runner.AddSource(3, &right, 2);
    std::vector<std::string> rows;
    ASSERT_TRUE(runner.Run(PlanBuilder::Flatten(plan.join), plan.builder.descriptor_table(),
                           &rows)
                    .ok());
    std::function<bool(int, int)> keep;
    if (c.with_conjunct) keep = [](int l, int r) { return l + 10 < r; };
    EXPECT_EQ(NestedLoop(left, kept_right, keep, c.limit), rows);
    RuntimeProfile* profile = runner.root()->runtime_profile();
    EXPECT_EQ(c.num_right, profile->GetCounter("BuildRows")->value());
    EXPECT_EQ(static_cast<int64_t>(rows.size()), profile->GetCounter("RowsReturned")->value());
    if (c.limit == -1) {
      // The whole left input is read, also when nothing pairs with it.
      EXPECT_EQ(c.num_left, profile->GetCounter("LeftChildRows")->value());
    }
  }
}

TEST(CrossJoinNodeTest, BuildBatchesHoldingIoBuffersAreCopied) {
  MemTracker io_buffer_tracker;
  IoBuffers io_buffers;
  CrossJoinPlan plan;
  TestTable left = IntTable("l", Range(1, 3));
  TestTable right = IntTable("r", Range(10, 5));
  PlanRunner runner(2);
  runner.AddSource(2, &left);
  runner.AddNode(3, [&](ObjectPool* pool, const TPlanNode& tnode, const DescriptorTbl& descs) {
    ScriptedSourceNode::Script script;
    script.io_buffers = &io_buffers;
    script.io_buffer_tracker = &io_buffer_tracker;
    return new ScriptedSourceNode(pool, tnode, descs, &right, 2, script);
  });
  ASSERT_TRUE(runner.Build(PlanBuilder::Flatten(plan.join), plan.builder.descriptor_table()).ok());
  ASSERT_TRUE(runner.Prepare().ok());
  ASSERT_TRUE(runner.Open().ok());
  // The kept build side holds none of the right child's buffers.
  EXPECT_EQ(0, io_buffers.num_buffers_in_use());
  std::vector<std::string> rows;
  ASSERT_TRUE(runner.GetAll(&rows).ok());
  EXPECT_EQ(NestedLoop(left, right, nullptr, -1), rows);
  runner.Close();
}

TEST(BlockingJoinNodeTest, BuildInlineWithoutThreadToken) {
  for (bool token : {true, false}) {
    SCOPED_TRACE(token ? "build thread" : "inline");
    CrossJoinPlan plan;
    TestTable left = IntTable("l", Range(1, 4));
    TestTable right = IntTable("r", Range(10, 3));
    PlanRunner runner;
    runner.AddSource(2, &left);
    runner.AddSource(3, &right);
    ASSERT_TRUE(
        runner.Build(PlanBuilder::Flatten(plan.join), plan.builder.descriptor_table()).ok());
    if (!token) runner.state()->resource_pool()->set_max_quota(0);
    ASSERT_TRUE(runner.Prepare().ok());
    ASSERT_TRUE(runner.Open().ok());
    std::vector<std::string> rows;
    ASSERT_TRUE(runner.GetAll(&rows).ok());
    EXPECT_EQ(NestedLoop(left, right, nullptr, -1), rows);
    std::optional<std::string> options =
        runner.root()->runtime_profile()->GetInfoString("ExecOption");
    if (token) {
      EXPECT_EQ("Join Build-Side Prepared Asynchronously", options.value_or("(none)"));
    } else {
      EXPECT_FALSE(options.has_value());
    }
    // The build thread gave its token back.
    EXPECT_EQ(0, runner.state()->resource_pool()->num_optional_threads());
    runner.Close();
  }
}

TEST(BlockingJoinNodeTest, BuildErrorWinsOverLeftOpenError) {
  struct Case {
    std::string build_error;
    std::string left_error;
    std::string expected;
  };
  std::vector<Case> cases = {{"build failed", "left failed", "build failed"},
                             {"", "left failed", "left failed"},
                             {"build failed", "", "build failed"}};
  for (bool token : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.expected + (token ? " (thread)" : " (inline)"));
      CrossJoinPlan plan;
      TestTable left = IntTable("l", Range(1, 4));
      TestTable right = IntTable("r", Range(10, 3));
      PlanRunner runner;
      for (int id : {2, 3}) {
        runner.AddNode(id, [&, id](ObjectPool* pool, const TPlanNode& tnode,
                                   const DescriptorTbl& descs) {
          ScriptedSourceNode::Script script;
          script.open_error = id == 2 ? c.left_error : c.build_error;
          // The build side fails late, after the left side has failed.
          if (id == 3) script.open_delay_ms = 50;
          return new ScriptedSourceNode(pool, tnode, descs, id == 2 ? &left : &right, 1024,
                                        script);
        });
      }
      ASSERT_TRUE(
          runner.Build(PlanBuilder::Flatten(plan.join), plan.builder.descriptor_table()).ok());
      if (!token) runner.state()->resource_pool()->set_max_quota(0);
      ASSERT_TRUE(runner.Prepare().ok());
      Status status = runner.Open();
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(c.expected, status.GetErrorMsg());
      runner.Close();
    }
  }
}

// The build thread is still working when its cgroup refuses it: Open must
// not return (and let the node be destroyed) before the thread is done with
// the node and the promise it reports into.
TEST(BlockingJoinNodeTest, FailedCgroupAssignmentWaitsForBuildThread) {
  CrossJoinPlan plan;
  TestTable left = IntTable("l", Range(1, 4));
  TestTable right = IntTable("r", Range(10, 3));
  {
    PlanRunner runner;
    runner.set_cgroup("query-cgroup");
    runner.AddSource(2, &left);
    runner.AddNode(3, [&](ObjectPool* pool, const TPlanNode& tnode, const DescriptorTbl& descs) {
      ScriptedSourceNode::Script script;
      script.open_delay_ms = 100;
      return new ScriptedSourceNode(pool, tnode, descs, &right, 1, script);
    });
    ASSERT_TRUE(
        runner.Build(PlanBuilder::Flatten(plan.join), plan.builder.descriptor_table()).ok());
    ASSERT_TRUE(runner.Prepare().ok());
    Status status = runner.Open();
    ASSERT_FALSE(status.ok());
    EXPECT_NE(std::string::npos, status.GetErrorMsg().find("query-cgroup"))
        << status.GetErrorMsg();
    // The build did complete before Open returned.
    EXPECT_EQ(3, runner.root()->runtime_profile()->GetCounter("BuildRows")->value());
    EXPECT_EQ(0, runner.state()->resource_pool()->num_optional_threads());
    runner.Close();
  }
}

TEST(BlockingJoinNodeTest, MalformedPlansFail) {
  CrossJoinPlan plan;
  TestTable left = IntTable("l", Range(1, 2));
  TestTable right = IntTable("r", Range(1, 2));
  struct Case {
    const char* name;
    std::function<void(PlanNodeSpec*)> mutate;
  };
  std::vector<Case> cases = {
      {"right tuple missing from the output row",
       [&](PlanNodeSpec* j) {
         j->tnode.row_tuples = {plan.left_tuple};
         j->tnode.nullable_tuples = {false};
       }},
      {"output row not starting with the left row",
       [&](PlanNodeSpec* j) { j->tnode.row_tuples = {plan.right_tuple, plan.left_tuple}; }},
      {"one child", [&](PlanNodeSpec* j) { j->children.pop_back(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlanNodeSpec join = plan.join;
    c.mutate(&join);
    PlanRunner runner;
    runner.AddSource(2, &left);
    runner.AddSource(3, &right);
    std::vector<std::string> rows;
    Status status = runner.Run(PlanBuilder::Flatten(join), plan.builder.descriptor_table(), &rows);
    EXPECT_FALSE(status.ok());
  }
}

// The probe child of a join fills a batch of the join's width (its own
// tuples in the leading positions): every operator that can stand there
// must write only its own tuples. A full child batch of a select, or the
// single tuple of a sort or top-n, read past its end otherwise
// (AddressSanitizer stops the test). Over each probe child a hash join and
// a cross join, in batches of 1024, 7 and 1 rows, interpreted and with
// generated code, against the join computed here.
TEST(BlockingJoinNodeTest, NarrowProbeChildren) {
  enum class Probe { SELECT, UNION, SORT, TOP_N };
  const char* probe_names[] = {"select", "union", "sort", "top-n"};
  struct Tables {
    const char* name;
    TestTable left;
    TestTable right;
  };
  auto kv_table = [](const std::string& name, int rows, int keys) {
    TestTable t(name, {{"k", TYPE_INT}, {"v", TYPE_INT}});
    for (int i = 0; i < rows; ++i) t.AddRow({std::to_string(i % keys), std::to_string(i)});
    return t;
  };
  // More rows than a batch, so the probe child's batches are full; and a
  // self join whose every key has a long chain of matches.
  std::vector<Tables> fixtures;
  fixtures.push_back({"wide left side", kv_table("l", 2100, 40), kv_table("r", 60, 50)});
  fixtures.push_back({"self join with long chains", kv_table("l", 240, 3), kv_table("r", 240, 3)});
  // The left source keeps v % 5 <> 0; a select or union probe child also
  // v % 3 <> 0 (a sort or top-n keeps every row).
  for (const Tables& f : fixtures) {
    for (Probe probe : {Probe::SELECT, Probe::UNION, Probe::SORT, Probe::TOP_N}) {
      for (bool cross : {false, true}) {
        // A cross join of the self-join fixture is only more of the same.
        if (cross && std::string(f.name) != "wide left side") continue;
        const bool filters = probe == Probe::SELECT || probe == Probe::UNION;
        std::vector<std::string> expected;
        const int num_right = cross ? 3 : static_cast<int>(f.right.rows().size());
        for (const TestTable::Row& l : f.left.rows()) {
          int lv = std::stoi(*l[1]);
          if (lv % 5 == 0 || (filters && lv % 3 == 0)) continue;
          for (int ri = 0; ri < num_right; ++ri) {
            const TestTable::Row& r = f.right.rows()[ri];
            if (!cross && *l[0] != *r[0]) continue;
            expected.push_back(*l[0] + "|" + *l[1] + "|" + *r[0] + "|" + *r[1]);
          }
        }
        std::sort(expected.begin(), expected.end());
        TestTable right_rows("r", {{"k", TYPE_INT}, {"v", TYPE_INT}});
        for (int ri = 0; ri < num_right; ++ri) right_rows.AddRow(f.right.rows()[ri]);

        for (int batch_size : {1024, 7, 1}) {
          for (bool codegen : {false, true}) {
            SCOPED_TRACE(testing::Message()
                         << f.name << ", " << probe_names[static_cast<int>(probe)] << " under a "
                         << (cross ? "cross" : "hash") << " join, batch " << batch_size
                         << (codegen ? ", generated" : ", interpreted"));
            PlanBuilder b;
            int src = b.AddTuple({TYPE_INT, TYPE_INT});
            int right = b.AddTuple({TYPE_INT, TYPE_INT});
            int probe_tuple = probe == Probe::SELECT ? src : b.AddTuple({TYPE_INT, TYPE_INT});
            TExpr not_multiple_of_3 = ExprBuilder::Call(
                "ne", {ExprBuilder::Call("mod", {b.SlotRef(probe_tuple, 1),
                                                 ExprBuilder::IntLiteral(TYPE_INT, 3)}),
                       ExprBuilder::IntLiteral(TYPE_INT, 0)});
            PlanNodeSpec source = PlanBuilder::Source(3, src);
            source.Conjunct(ExprBuilder::Call(
                "ne", {ExprBuilder::Call("mod", {b.SlotRef(src, 1),
                                                 ExprBuilder::IntLiteral(TYPE_INT, 5)}),
                       ExprBuilder::IntLiteral(TYPE_INT, 0)}));
            PlanNodeSpec child;
            switch (probe) {
              case Probe::SELECT:
                child = PlanBuilder::Node(TPlanNodeType::SELECT_NODE, 2, {src});
                child.Conjunct(not_multiple_of_3);
                break;
              case Probe::UNION: {
                child = PlanBuilder::Node(TPlanNodeType::UNION_NODE, 2, {probe_tuple});
                TUnionNode u;
                u.tuple_id = probe_tuple;
                u.result_expr_lists = {{b.SlotRef(src, 0), b.SlotRef(src, 1)}};
                child.tnode.__set_union_node(u);
                child.Conjunct(not_multiple_of_3);
                break;
              }
              case Probe::SORT:
              case Probe::TOP_N: {
                child = PlanBuilder::Node(TPlanNodeType::SORT_NODE, 2, {probe_tuple});
                TSortNode sort;
                sort.sort_info.ordering_exprs = {b.SlotRef(probe_tuple, 1)};
                sort.sort_info.is_asc_order = {false};
                sort.sort_info.nulls_first = {false};
                sort.sort_info.__set_sort_tuple_slot_exprs({b.SlotRef(src, 0), b.SlotRef(src, 1)});
                sort.use_top_n = probe == Probe::TOP_N;
                child.tnode.__set_sort_node(sort);
                if (probe == Probe::TOP_N) child.Limit(100000);
                break;
              }
            }
            child.Child(source);
            PlanNodeSpec join = PlanBuilder::Node(
                cross ? TPlanNodeType::CROSS_JOIN_NODE : TPlanNodeType::HASH_JOIN_NODE, 1,
                {probe_tuple, right});
            if (!cross) {
              THashJoinNode hj;
              hj.join_op = TJoinOp::INNER_JOIN;
              TEqJoinCondition eq;
              eq.left = b.SlotRef(probe_tuple, 0);
              eq.right = b.SlotRef(right, 0);
              hj.eq_join_conjuncts.push_back(eq);
              join.tnode.__set_hash_join_node(hj);
            }
            join.Child(child).Child(PlanBuilder::Source(4, right));
            PlanRunner runner(batch_size);
            runner.query_options()->__set_disable_codegen(!codegen);
            // As many rows per batch as the batch holds.
            runner.AddSource(3, &f.left, 1 << 20);
            runner.AddSource(4, &right_rows, 1 << 20);
            std::vector<std::string> rows;
            Status status = runner.Run(PlanBuilder::Flatten(join), b.descriptor_table(), &rows);
            ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
            std::sort(rows.begin(), rows.end());
            EXPECT_EQ(expected, rows);
          }
        }
      }
    }
  }
}

TEST(RowBatchListTest, IteratesNonEmptyBatchesInOrder) {
  CrossJoinPlan plan;
  TestTable right = IntTable("r", {"5", "NULL", "7"});
  PlanRunner runner(2);
  runner.AddSource(3, &right, 2);
  ASSERT_TRUE(runner.Build(PlanBuilder::Flatten(plan.join.children[1]),
                           plan.builder.descriptor_table())
                  .ok());
  ASSERT_TRUE(runner.Prepare().ok());
  ASSERT_TRUE(runner.Open().ok());
  MemTracker tracker;
  const RowDescriptor& desc = runner.root()->row_desc();
  std::vector<std::unique_ptr<RowBatch>> batches;
  RowBatchList list;
  EXPECT_TRUE(list.Iterator().AtEnd());
  EXPECT_EQ("RowBatchList(num_rows=0;  )", list.DebugString(desc));
  bool eos = false;
  while (!eos) {
    batches.emplace_back(new RowBatch(desc, 2, &tracker));
    ASSERT_TRUE(runner.root()->GetNext(runner.state(), batches.back().get(), &eos).ok());
    list.AddRowBatch(batches.back().get());
    // An empty batch is never kept.
    list.AddRowBatch(std::make_unique<RowBatch>(desc, 2, &tracker).get());
  }
  EXPECT_EQ(3, list.total_num_rows());
  std::vector<std::string> texts;
  for (RowBatchList::TupleRowIterator it = list.Iterator(); !it.AtEnd(); it.Next()) {
    texts.push_back(PrintRow(it.GetRow(), desc));
  }
  ASSERT_EQ(3u, texts.size());
  EXPECT_EQ("RowBatchList(num_rows=3;  " + texts[0] + " " + texts[1] + " " + texts[2] + " )",
            list.DebugString(desc));
  RowBatchList::TupleRowIterator end = list.Iterator();
  for (int i = 0; i < 3; ++i) end.Next();
  EXPECT_TRUE(end.AtEnd());
  end.Next();
  EXPECT_TRUE(end.AtEnd());
  list.Reset();
  EXPECT_EQ(0, list.total_num_rows());
  EXPECT_TRUE(list.Iterator().AtEnd());
  batches.clear();
  runner.Close();
}

}  // namespace
}  // namespace orvex
