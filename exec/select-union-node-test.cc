// Copyright (c) the Orvex developers.
//
// The scan node base's counters, and select and union nodes run through the
// plan harness: limits, batches in which no row passes, constant rows per
// fragment instance, rejected union rows, malformed union plans, and one
// plan of both checked against PostgreSQL.

#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exec/scan-node.h"
#include "exec/testutil/plan-builder.h"
#include "exec/testutil/plan-runner.h"
#include "exec/testutil/postgres-compare.h"
#include "exec/testutil/test-source-node.h"
#include "generated/RuntimeProfile_types.h"
#include "runtime/descriptors.h"
#include "runtime/row-batch.h"
#include "runtime/runtime-state.h"
#include "runtime/tuple-row.h"
#include "util/object-pool.h"

namespace orvex {
namespace {

// A scan that reads nothing: the base is abstract.
class EmptyScanNode : public ScanNode {
 public:
  using ScanNode::ScanNode;
  // Leaves the batch untouched. The test below stops after Prepare, so the override serves to make
  // the class concrete.
  Status GetNext(RuntimeState*, RowBatch*, bool* eos) override {
    *eos = true;
    return Status::OK;
  }
  // Returns the stored pointer itself, so that a test can compare addresses.
  const std::vector<TScanRangeParams>* scan_ranges() const { return scan_range_params_; }
};

// Puts the scan under a select node, so that the checks cover both a node that is a scan and a
// parent that is not.
TEST(ScanNodeTest, CountersAfterPrepare) {
  PlanBuilder b;
  int t = b.AddTuple({TYPE_INT});
  PlanNodeSpec select = PlanBuilder::Node(TPlanNodeType::SELECT_NODE, 1, {t});
  select.Child(PlanBuilder::Node(TPlanNodeType::HDFS_SCAN_NODE, 2, {t}));
  PlanRunner runner;
  EmptyScanNode* scan = nullptr;
  // The factory is registered for node id 2, the id given to the scan in the plan, and keeps the
  // raw pointer so that the test can reach the scan directly. It has to be registered before
  // Build, which creates the nodes.
  runner.AddNode(2, [&scan](ObjectPool* pool, const TPlanNode& tnode, const DescriptorTbl& descs) {
    scan = new EmptyScanNode(pool, tnode, descs);
    return scan;
  });
  ASSERT_TRUE(runner.Build(PlanBuilder::Flatten(select), b.descriptor_table()).ok());
  ASSERT_NE(nullptr, scan);
  EXPECT_TRUE(scan->IsScanNode());
  EXPECT_FALSE(runner.root()->IsScanNode());
  std::vector<ExecNode*> scans;
  // Started at the select node, the collection must descend to the scan and leave out the select
  // itself.
  runner.root()->CollectScanNodes(&scans);
  EXPECT_EQ(std::vector<ExecNode*>{scan}, scans);
  EXPECT_EQ(nullptr, scan->scan_ranges());
  std::vector<TScanRangeParams> no_ranges;
  scan->SetScanRanges(no_ranges);
  // Equal addresses show that the node keeps a pointer to the caller's vector and makes no copy,
  // so the vector has to outlive its use by the node.
  EXPECT_EQ(&no_ranges, scan->scan_ranges());

  ASSERT_TRUE(runner.Prepare().ok());
  RuntimeProfile* profile = scan->runtime_profile();
  for (const char* name : {"RowsReturned", "RowsReturnedRate", "BytesRead", "RowsRead",
                           "TotalReadThroughput", "MaterializeTupleTime(*)",
                           "ScannerThreadsTotalWallClockTime", "ScannerThreadsUserTime",
                           "ScannerThreadsSysTime", "ScannerThreadsVoluntaryContextSwitches",
                           "ScannerThreadsInvoluntaryContextSwitches"}) {
    EXPECT_NE(nullptr, profile->GetCounter(name)) << name;
  }
  // What the derived scans create is not there yet.
  for (const char* name : {"ScanRangesComplete", "NumDisksAccessed", "TotalRawHdfsReadTime(*)",
                           "AverageScannerThreadConcurrency"}) {
    EXPECT_EQ(nullptr, profile->GetCounter(name)) << name;
  }
  // Comparing pointers shows that the accessor and the name in the profile lead to one and the
  // same counter, not to two that could drift apart.
  EXPECT_EQ(profile->GetCounter("BytesRead"), scan->bytes_read_counter());
  EXPECT_EQ(profile->GetCounter("RowsRead"), scan->rows_read_counter());
  EXPECT_EQ(profile->GetCounter("TotalReadThroughput"), scan->total_throughput_counter());
  EXPECT_EQ(profile->GetCounter("MaterializeTupleTime(*)"), scan->materialize_tuple_timer());
  EXPECT_EQ(TCounterType::TIME_NS, scan->materialize_tuple_timer()->type());
  EXPECT_EQ(TCounterType::BYTES, scan->bytes_read_counter()->type());
  ASSERT_NE(nullptr, scan->scanner_thread_counters());
  EXPECT_EQ(profile->GetCounter("ScannerThreadsTotalWallClockTime"),
            scan->scanner_thread_counters()->total_time_);
  // These two accessors still give null after Prepare, so code that uses them on a plain scan base
  // must expect that.
  EXPECT_EQ(nullptr, scan->read_timer());
  EXPECT_EQ(nullptr, scan->scan_ranges_complete_counter());

  TRuntimeProfileTree tree;
  profile->ToThrift(&tree);
  ASSERT_FALSE(tree.nodes.empty());
  // Maps a parent counter's name to the names of its children; the materialize timer must be
  // nested under the scanner threads' wall clock time.
  const auto& children = tree.nodes[0].child_counters_map;
  auto wall = children.find("ScannerThreadsTotalWallClockTime");
  ASSERT_NE(children.end(), wall);
  EXPECT_EQ(1u, wall->second.count("MaterializeTupleTime(*)"));
  bool series = false;
  // Time series are kept in a list apart from the plain counters, so the earlier lookup of
  // "BytesRead" does not prove that its series exists.
  for (const TTimeSeriesCounter& c : tree.nodes[0].time_series_counters) {
    series = series || c.name == "BytesRead";
  }
  EXPECT_TRUE(series) << "no \"BytesRead\" time series";
  runner.Close();
}

// Both ends are included: Numbers(1, 3) gives "1", "2", "3".
std::vector<std::string> Numbers(int from, int to) {
  std::vector<std::string> rows;
  for (int i = from; i <= to; ++i) rows.push_back(std::to_string(i));
  return rows;
}

// Checks the number of GetNext calls as well as the rows, since a node that reads one batch too
// many, or returns empty batches, would still produce the right rows.
TEST(SelectNodeTest, LimitsConjunctsAndBatches) {
  PlanBuilder b;
  int t = b.AddTuple({TYPE_INT});
  TestTable table("t", {{"a", TYPE_INT}});
  for (int i = 1; i <= 12; ++i) table.AddRow({std::to_string(i)});
  struct Case {
    const char* name;
    int64_t limit;
    int min_value;  // conjunct a >= min_value; 0 for none
    int source_batch;
    int batch_size;
    std::vector<std::string> rows;
    int source_calls;  // GetNext calls on the child
    int root_calls;    // GetNext calls on the select node
  };
  // The call counts follow from the 12 rows. With child batches of 2, a limit of 3 needs two of
  // them. With batches of 4 and a >= 9, two batches yield nothing and the third yields all, within
  // one call on the select. With an output of 4 rows and a >= 3, the ten passing rows leave as 4,
  // 4 and 2, hence three calls.
  const std::vector<Case> cases = {
      {"limit 0 never reads its child", 0, 0, 4, 16, {}, 0, 1},
      {"limit 3 over passing rows", 3, 0, 10, 16, Numbers(1, 3), 1, 1},
      {"limit 3 across child batches", 3, 0, 2, 16, Numbers(1, 3), 2, 1},
      {"batches without a passing row are skipped in one call", -1, 9, 4, 16, Numbers(9, 12), 3,
       1},
      {"nothing passes", -1, 13, 4, 16, {}, 3, 1},
      {"output fills before the child ends", -1, 3, 5, 4, Numbers(3, 12), 3, 3},
      {"limit equal to the rows", 12, 0, 5, 16, Numbers(1, 12), 3, 1},
      {"limit above the rows", 20, 0, 5, 16, Numbers(1, 12), 3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlanNodeSpec select = PlanBuilder::Node(TPlanNodeType::SELECT_NODE, 1, {t});
    select.Limit(c.limit).Child(PlanBuilder::Source(2, t));
    // Without a minimum the node has no conjunct at all, which tests the path where the rows all
    // pass.
    if (c.min_value != 0) {
      select.Conjunct(
          ExprBuilder::Call("ge", {b.SlotRef(t, 0), ExprBuilder::IntLiteral(TYPE_INT, c.min_value)}));
    }
    PlanRunner runner(c.batch_size);
    // The child's batch size is set apart from the runner's, so input and output batches can end
    // at different rows.
    runner.AddSource(2, &table, c.source_batch);
    std::vector<std::string> rows;
    Status status = runner.Run(PlanBuilder::Flatten(select), b.descriptor_table(), &rows);
    ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
    EXPECT_EQ(c.rows, rows);
    // The child reports its end with its last rows, so 12 rows in batches of 5 take three calls
    // and no fourth to learn that it is finished.
    EXPECT_EQ(c.source_calls, runner.source(2)->num_get_next_calls());
    EXPECT_EQ(c.root_calls, runner.num_get_next_calls());
    // The counter must agree with the rows delivered, not with the rows examined.
    EXPECT_EQ(static_cast<int64_t>(c.rows.size()),
              runner.root()->runtime_profile()->GetCounter("RowsReturned")->value());
    runner.Close();
  }
}

// A select node without a child must fail with a status from the child count check in Prepare,
// before anything reaches for child(0).
TEST(SelectNodeTest, MalformedPlansFail) {
  PlanBuilder b;
  int t = b.AddTuple({TYPE_INT});
  PlanRunner runner;
  std::vector<std::string> rows;
  Status status = runner.Run(
      PlanBuilder::Flatten(PlanBuilder::Node(TPlanNodeType::SELECT_NODE, 1, {t})),
      b.descriptor_table(), &rows);
  EXPECT_FALSE(status.ok());
  EXPECT_NE(std::string::npos, status.GetErrorMsg().find("children instead of one"))
      << status.GetErrorMsg();
}

// A union over (INT, STRING) tuples: children of two source tables, then
// constant rows.
class UnionNodeTest : public ::testing::Test {
 protected:
  // The three tuples have the same column types but different ids, so an expression bound to the
  // wrong tuple is a real mistake and not a harmless alias.
  UnionNodeTest() : t1_("t1", {{"a", TYPE_INT}, {"s", TYPE_STRING}}),
                    t2_("t2", {{"a", TYPE_INT}, {"s", TYPE_STRING}}) {
    in1_ = b_.AddTuple({TYPE_INT, TYPE_STRING});
    in2_ = b_.AddTuple({TYPE_INT, TYPE_STRING});
    out_ = b_.AddTuple({TYPE_INT, TYPE_STRING});
    // EXPECT is used because gtest's ASSERT macros return from the function and cannot be used in
    // a constructor. The \N fields load as NULL.
    EXPECT_TRUE(t1_.AddCsv("1,a\n2,\\N\n3,ccc\n").ok());
    EXPECT_TRUE(t2_.AddCsv("10,x\n\\N,y\n30,\n40,zz\n50,w\n").ok());
  }

  // Children 'num_children' of t1 and t2 (source ids 2, 3), constant rows
  // 'consts' of (INT, STRING) literals.
  PlanNodeSpec Union(int num_children,
                     const std::vector<std::pair<int, std::string>>& consts) {
    // Builds a well-formed plan. Result list i belongs to child i, so the two are appended in the
    // same loop pass; at most two children are possible, as there are two input tuples.
    PlanNodeSpec u = PlanBuilder::Node(TPlanNodeType::UNION_NODE, 1, {out_});
    TUnionNode node;
    node.tuple_id = out_;
    const int inputs[] = {in1_, in2_};
    for (int i = 0; i < num_children; ++i) {
      // Child 1 adds 1 to its first column, to tell the lists apart.
      TExpr a = b_.SlotRef(inputs[i], 0);
      if (i == 1) a = ExprBuilder::Call("add", {a, ExprBuilder::IntLiteral(TYPE_INT, 1)});
      node.result_expr_lists.push_back({a, b_.SlotRef(inputs[i], 1)});
      // The source id 2 + i must match the ids that Run registers: 2 for t1 and 3 for t2.
      u.Child(PlanBuilder::Source(2 + i, inputs[i]));
    }
    for (const auto& c : consts) {
      node.const_expr_lists.push_back(
          {ExprBuilder::IntLiteral(TYPE_INT, c.first), ExprBuilder::StringLiteral(c.second)});
    }
    // The generated setter also marks the optional field as present; a plain assignment to the
    // field would not.
    u.tnode.__set_union_node(node);
    return u;
  }

  // Makes a new runner for each call, so no state carries over between cases. The instance index
  // is set before the plan runs because it decides whether constant rows are produced.
  Status Run(const PlanNodeSpec& plan, std::vector<std::string>* rows, int batch_size = 1024,
             int instance_idx = 0, int source_batch = 2) {
    PlanRunner runner(batch_size);
    runner.fragment_ctx()->fragment_instance_idx = instance_idx;
    runner.AddSource(2, &t1_, source_batch);
    runner.AddSource(3, &t2_, source_batch);
    return runner.Run(PlanBuilder::Flatten(plan), b_.descriptor_table(), rows);
  }

  // Refers to the union's output tuple, which is what its conjuncts see, not to a child's input
  // tuple.
  TExpr Out(int slot) { return b_.SlotRef(out_, slot); }

  PlanBuilder b_;
  TestTable t1_;
  TestTable t2_;
  int in1_, in2_, out_;
};

TEST_F(UnionNodeTest, ChildrenThenConstants) {
  // Rows in the order the union must give them: three from t1, five from t2 with the first column
  // raised by one (10 becomes 11, NULL stays NULL), then the two constants.
  const std::vector<std::string> all = {"1|a",  "2|NULL", "3|ccc", "11|x", "NULL|y",
                                        "31|",  "41|zz",  "51|w",  "7|c7", "8|c8"};
  struct Case {
    const char* name;
    int num_children;
    int64_t limit;
    int batch_size;
    int instance_idx;
    std::vector<std::string> rows;
  };
  // The limits fall in different stages. Limit 5 takes t1's three rows and two of t2's. Limit 9
  // takes the eight child rows and one constant. For instance 1 the last two expected rows, the
  // constants, are cut off.
  const std::vector<Case> cases = {
      {"everything", 2, -1, 1024, 0, all},
      {"batches of 3", 2, -1, 3, 0, all},
      {"batches of 1", 2, -1, 1, 0, all},
      {"constants only in instance 0", 2, -1, 4, 1,
       std::vector<std::string>(all.begin(), all.end() - 2)},
      {"no children", 0, -1, 1024, 0, {"7|c7", "8|c8"}},
      {"no children, instance 1", 0, -1, 1024, 1, {}},
      {"limit 2 within the first child", 2, 2, 1024, 0, {"1|a", "2|NULL"}},
      {"limit within the second child", 2, 5, 3, 0,
       std::vector<std::string>(all.begin(), all.begin() + 5)},
      {"limit within the constants", 2, 9, 1024, 0,
       std::vector<std::string>(all.begin(), all.begin() + 9)},
      {"limit 0", 2, 0, 1024, 0, {}},
      {"limit 0 without children", 0, 0, 1024, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The constants are passed in every case, so an empty result for instance 1 or limit 0 comes
    // from the node and not from a plan without rows.
    PlanNodeSpec u = Union(c.num_children, {{7, "c7"}, {8, "c8"}});
    u.Limit(c.limit);
    std::vector<std::string> rows;
    Status status = Run(u, &rows, c.batch_size, c.instance_idx);
    ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
    EXPECT_EQ(c.rows, rows);
  }
}

TEST_F(UnionNodeTest, RejectedTupleIsZeroedAndReused) {
  // s IS NOT NULL via s >= '': the row with a NULL string is rejected and
  // its tuple, with the null bit set, is taken by the next row, which must
  // not inherit the bit. A rejected row in the last place of a batch, and
  // rejected constant rows, leave no gap either.
  PlanNodeSpec u = Union(2, {{7, "c7"}, {8, "c8"}});
  u.Conjunct(ExprBuilder::Call("ge", {Out(1), ExprBuilder::StringLiteral("")}));
  // Rejects the first constant row, so the second has to take over its tuple.
  u.Conjunct(ExprBuilder::Call("ne", {Out(0), ExprBuilder::IntLiteral(TYPE_INT, 7)}));
  // The batch size moves the rejected rows to other places. With 2, the row "2|NULL" falls in the
  // last place of the first batch and "3|ccc" must take that place.
  for (int batch_size : {1024, 2, 3}) {
    SCOPED_TRACE(batch_size);
    std::vector<std::string> rows;
    Status status = Run(u, &rows, batch_size);
    ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
    // A NULL first column makes "ne" NULL, which rejects the row too.
    EXPECT_EQ((std::vector<std::string>{"1|a", "3|ccc", "11|x", "31|", "41|zz", "51|w", "8|c8"}),
              rows);
  }
  // The tuples of one batch are consecutive: a rejected row does not move
  // the next output tuple.
  PlanRunner runner(1024);
  // Source batches of 8 hold either table whole, and the output has room for all rows, so a single
  // GetNext call can deliver the full result into one batch.
  runner.AddSource(2, &t1_, 8);
  runner.AddSource(3, &t2_, 8);
  ASSERT_TRUE(runner.Build(PlanBuilder::Flatten(u), b_.descriptor_table()).ok());
  ASSERT_TRUE(runner.Prepare().ok());
  ASSERT_TRUE(runner.Open().ok());
  // Held by pointer so that the batch can be destroyed ahead of the runner's Close.
  auto batch_ptr = std::make_unique<RowBatch>(runner.root()->row_desc(), 1024,
                                             runner.root()->mem_tracker());
  RowBatch& batch = *batch_ptr;
  bool eos = false;
  ASSERT_TRUE(runner.root()->GetNext(runner.state(), &batch, &eos).ok());
  // Ten rows less three rejected: the NULL string from t1, the NULL number from t2 and the
  // constant 7.
  ASSERT_EQ(7, batch.num_rows());
  // The tuple's byte size is the expected distance between neighbours.
  const int size = runner.state()->desc_tbl().GetTupleDescriptor(out_)->byte_size();
  uint8_t* first = reinterpret_cast<uint8_t*>(batch.GetRow(0)->GetTuple(0));
  for (int i = 1; i < batch.num_rows(); ++i) {
    // Row i must start exactly i sizes after the first; a tuple lost to a rejected row would push
    // all later ones back by one size.
    EXPECT_EQ(first + i * size, reinterpret_cast<uint8_t*>(batch.GetRow(i)->GetTuple(0))) << i;
  }
  batch_ptr.reset();  // its memory is charged to the node, which checks on Close
  runner.Close();
}

// Each case takes a valid plan, spoils one thing in it and looks for a fragment of the error, so
// that a failure for some other reason does not count as a pass.
TEST_F(UnionNodeTest, MalformedPlansFail) {
  struct Case {
    const char* name;
    std::function<void(PlanNodeSpec*)> damage;
    const char* message;
  };
  // The counts in the messages come from the plan: two materialized slots and two children.
  // Dropping an expression leaves 1 for 2 slots, adding one gives 3, and dropping a result list
  // leaves 1 for 2 children. Tuple 99 is not in the descriptor table, while in1_ is there but is
  // not the tuple of the union's row.
  const std::vector<Case> cases = {
      {"no union description",
       [](PlanNodeSpec* u) { u->tnode.__isset.union_node = false; }, "no union description"},
      {"constant list too short",
       [](PlanNodeSpec* u) { u->tnode.union_node.const_expr_lists[0].pop_back(); },
       "1 expressions for 2 materialized slots"},
      {"result list too long",
       [this](PlanNodeSpec* u) {
         u->tnode.union_node.result_expr_lists[1].push_back(b_.SlotRef(in2_, 0));
       },
       "3 expressions for 2 materialized slots"},
      {"result list of the wrong type",
       [this](PlanNodeSpec* u) {
         // Puts an INT column where the output's second slot is a STRING; the list keeps its
         // length, so the type check has to catch it.
         u->tnode.union_node.result_expr_lists[0][1] = b_.SlotRef(in1_, 0);
       },
       "for slot 1"},
      {"fewer result lists than children",
       [](PlanNodeSpec* u) { u->tnode.union_node.result_expr_lists.pop_back(); },
       "1 result lists for 2 children"},
      {"unknown output tuple", [](PlanNodeSpec* u) { u->tnode.union_node.tuple_id = 99; },
       "lacks"},
      {"output tuple not the row", [this](PlanNodeSpec* u) { u->tnode.union_node.tuple_id = in1_; },
       "alone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so the damage does not add up.
    PlanNodeSpec u = Union(2, {{7, "c7"}});
    c.damage(&u);
    std::vector<std::string> rows;
    Status status = Run(u, &rows);
    ASSERT_FALSE(status.ok());
    EXPECT_NE(std::string::npos, status.GetErrorMsg().find(c.message)) << status.GetErrorMsg();
  }
}

// A select over a union of two random tables and constant rows, against
// UNION ALL in PostgreSQL.
TEST(SelectUnionPostgresTest, SelectOverUnionAll) {
  PostgresComparison postgres;
  ASSERT_EQ("", postgres.Start()) << "Could not start a PostgreSQL server to check against";
  TestTable t1("u1", {{"a", TYPE_BIGINT}, {"s", TYPE_STRING}});
  TestTable t2("u2", {{"b", TYPE_BIGINT}, {"c", TYPE_BIGINT}, {"s", TYPE_STRING}});
  // A fixed seed gives the same tables on every run, so a mismatch can be reproduced.
  std::mt19937 rng(39);
  // Turns about one value in seven into NULL, to exercise NULL handling in the sum and in the
  // comparisons.
  auto field = [&rng](const std::string& v) -> std::optional<std::string> {
    if (rng() % 7 == 0) return std::nullopt;
    return v;
  };
  // Words have zero to three lower-case letters, so empty strings occur next to NULLs.
  auto word = [&rng]() {
    std::string s;
    for (int n = static_cast<int>(rng() % 4); n > 0; --n) s += static_cast<char>('a' + rng() % 26);
    return s;
  };
  for (int i = 0; i < 300; ++i) {
    // The remainder is cast to int before 50 is taken off, since the generator's unsigned type
    // would wrap below zero. Values run from -50 to 50.
    t1.AddRow({field(std::to_string(static_cast<int>(rng() % 101) - 50)), field(word())});
    t2.AddRow({field(std::to_string(static_cast<int>(rng() % 101) - 50)),
               field(std::to_string(static_cast<int>(rng() % 101) - 50)), field(word())});
  }
  ASSERT_EQ("", postgres.Load(t1));
  ASSERT_EQ("", postgres.Load(t2));

  PlanBuilder b;
  int in1 = b.AddTuple(t1.types());
  int in2 = b.AddTuple(t2.types());
  int out = b.AddTuple({TYPE_BIGINT, TYPE_STRING});
  PlanNodeSpec u = PlanBuilder::Node(TPlanNodeType::UNION_NODE, 2, {out});
  TUnionNode node;
  node.tuple_id = out;
  // The sum is NULL when either column is NULL, and otherwise lies between -100 and 100.
  TExpr b_plus_c = ExprBuilder::Call("add", {b.SlotRef(in2, 0), b.SlotRef(in2, 1)});
  node.result_expr_lists = {{b.SlotRef(in1, 0), b.SlotRef(in1, 1)}, {b_plus_c, b.SlotRef(in2, 2)}};
  // Of the three constant rows one survives: 5 leaves remainder 2 and passes the other tests, the
  // NULL number fails the comparison, and -9 is divisible by 3.
  node.const_expr_lists = {{ExprBuilder::IntLiteral(TYPE_BIGINT, 5), ExprBuilder::StringLiteral("k")},
                           {ExprBuilder::NullLiteral(TYPE_BIGINT), ExprBuilder::StringLiteral("n")},
                           {ExprBuilder::IntLiteral(TYPE_BIGINT, -9), ExprBuilder::StringLiteral("m")}};
  u.tnode.__set_union_node(node);
  // The union keeps rows with a % 3 <> 0; the select above keeps a > -20
  // and s < 'p'.
  u.Conjunct(ExprBuilder::Call(
      "ne", {ExprBuilder::Call("mod", {b.SlotRef(out, 0), ExprBuilder::IntLiteral(TYPE_BIGINT, 3)}),
             ExprBuilder::IntLiteral(TYPE_BIGINT, 0)}));
  // The children must be added in the order of the result lists, as the two tables have different
  // columns.
  u.Child(PlanBuilder::Source(3, in1)).Child(PlanBuilder::Source(4, in2));
  PlanNodeSpec select = PlanBuilder::Node(TPlanNodeType::SELECT_NODE, 1, {out});
  select.Conjunct(ExprBuilder::Call("gt", {b.SlotRef(out, 0), ExprBuilder::IntLiteral(TYPE_BIGINT, -20)}))
      .Conjunct(ExprBuilder::Call("lt", {b.SlotRef(out, 1), ExprBuilder::StringLiteral("p")}))
      .Child(u);

  // Output batches of 64 against source batches of 50 keep the boundaries from lining up, so rows
  // are carried across calls.
  PlanRunner runner(64);
  runner.AddSource(3, &t1, 50);
  runner.AddSource(4, &t2, 50);
  std::vector<std::string> rows;
  Status status = runner.Run(PlanBuilder::Flatten(select), b.descriptor_table(), &rows);
  ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
  // Guards against a comparison that agrees merely because hardly any rows came through.
  EXPECT_GT(rows.size(), 50u);
  // The query puts the conditions of both nodes into one WHERE clause. They are joined by AND, so
  // it makes no difference to the result which node applies which.
  EXPECT_EQ("", postgres.Compare(
                    "SELECT a, s FROM (SELECT a, s FROM u1 UNION ALL SELECT b + c, s FROM u2 "
                    "UNION ALL VALUES (5::bigint, 'k'), (NULL, 'n'), (-9, 'm')) v "
                    "WHERE a % 3 <> 0 AND a > -20 AND s < 'p'",
                    {TYPE_BIGINT, TYPE_STRING}, rows));
}

}  // namespace
}  // namespace orvex
