// Copyright (c) the Orvex developers.

#include "exec/exec-node.h"

#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "exec/testutil/plan-builder.h"
#include "exec/testutil/plan-runner.h"
#include "exec/testutil/test-source-node.h"
#include "runtime/io-buffers-test-util.h"
#include "runtime/row-batch-test-util.h"
#include "runtime/row-batch.h"
#include "runtime/runtime-state.h"
#include "util/log-capture.h"
#include "util/object-pool.h"
#include "util/time.h"

namespace orvex {
namespace {

// A node that returns the rows of its children, one child after the other;
// the smallest operator with children, for the framework's own tests.
class ConcatNode : public ExecNode {
 public:
  ConcatNode(ObjectPool* pool, const TPlanNode& tnode, const DescriptorTbl& descs)
    : ExecNode(pool, tnode, descs) {}

  // Opens the children up front, because ExecNode::Open handles just the node's own conjuncts and
  // leaves the children to the deriving class. A child that fails ends the loop, and the ones
  // after it stay unopened.
  Status Open(RuntimeState* state) override {
    Status status = ExecNode::Open(state);
    if (!status.ok()) return status;
    for (ExecNode* c : children_) {
      status = c->Open(state);
      if (!status.ok()) return status;
    }
    return Status::OK;
  }

  // Reads the current child until a call leaves rows in the batch or no child is left, so a
  // successful call returns an empty batch only together with eos. The batch must arrive empty,
  // since its row count both ends the loop and is added to num_rows_returned_. Over two sources of
  // three rows, each handing out two rows a call, the first four calls return 2, 1, 2 and 1 rows.
  Status GetNext(RuntimeState* state, RowBatch* batch, bool* eos) override {
    Status status = ExecDebugAction(TExecNodePhase::GETNEXT, state);
    if (!status.ok()) return status;
    if (state->is_cancelled()) return Status(StatusCode::CANCELLED);
    *eos = false;
    while (current_ < children_.size()) {
      bool child_eos = false;
      status = children_[current_]->GetNext(state, batch, &child_eos);
      if (!status.ok()) return status;
      // A child may report its end along with its last rows; these still go out now, and the next
      // call starts with the following child.
      if (child_eos) ++current_;
      if (batch->num_rows() > 0) break;
    }
    num_rows_returned_ += batch->num_rows();
    *eos = current_ == children_.size();
    return Status::OK;
  }

  void DebugString(int indentation_level, std::stringstream* out) const override {
    *out << std::string(indentation_level * 2, ' ') << "ConcatNode(";
    // The base class appends the conjuncts and then the children, so the children's text lands
    // inside this node's parentheses.
    ExecNode::DebugString(indentation_level, out);
    *out << ")";
  }

 private:
  // Index of the child being read. It only grows, and once it equals children_.size() the node has
  // nothing more to return.
  size_t current_ = 0;
};

// Has the shape of a node factory, so a PlanRunner can register it for an id. The node is handed
// over unowned; ExecNode::CreateNode puts it into the pool.
ExecNode* MakeConcat(ObjectPool* pool, const TPlanNode& tnode, const DescriptorTbl& descs) {
  return new ConcatNode(pool, tnode, descs);
}

// Shares a three-row table and one tuple of two integers among the tests. A test builds its plan
// as a PlanNodeSpec, flattens it into the list form CreateTree reads, and drives it through a
// PlanRunner whose nodes were registered by id beforehand.
class ExecNodeTest : public ::testing::Test {
 protected:
  ExecNodeTest() : table_("t", {{"a", TYPE_INT}, {"b", TYPE_INT}}) {
    tuple_ = builder_.AddTuple({TYPE_INT, TYPE_INT});
    // The third row has a NULL in b, so that reading the table also covers a null slot; it prints
    // as "5|NULL".
    EXPECT_TRUE(table_.AddCsv("1,2\n3,4\n5,\\N\n").ok());
  }

  // Plan nodes of the tests' own kind: every id in 'concat_ids' is a
  // ConcatNode, every id in 'source_ids' a source of table_.
  void AddNodes(PlanRunner* runner, const std::vector<int>& concat_ids,
                const std::vector<int>& source_ids) {
    for (int id : concat_ids) runner->AddNode(id, MakeConcat);
    // The last argument keeps a source to two rows a call, so three rows need more than one
    // GetNext even when the batch has room for 16.
    for (int id : source_ids) runner->AddSource(id, &table_, 2);
  }

  // The union type only gives the node a valid type and a profile name. Because an installed
  // factory is asked before the switch over types, an id registered with MakeConcat yields a
  // ConcatNode instead of a UnionNode.
  PlanNodeSpec Concat(int id) { return PlanBuilder::Node(TPlanNodeType::UNION_NODE, id, {tuple_}); }

  PlanBuilder builder_;
  int tuple_;
  TestTable table_;
};

// Feeds CreateTree flat node lists, well formed and malformed, and checks the exact message of
// each refusal as well as the single log entry that goes with it.
TEST_F(ExecNodeTest, CreateTreeFromPlans) {
  struct Case {
    std::string name;
    std::vector<TPlanNode> nodes;
    // Empty: the tree is built.
    std::string error;
  };
  TPlanNode concat = Concat(1).tnode;
  TPlanNode source = PlanBuilder::Source(2, tuple_).tnode;
  // A plan is a list in which a node is followed by its children's subtrees, so changing
  // num_children alone changes how the nodes after it are read.
  TPlanNode two_children = concat;
  two_children.num_children = 2;
  TPlanNode negative_children = concat;
  negative_children.num_children = -1;
  // Id 3, like id 9 below, is not registered with the runner, so the node is made by the switch
  // over types. The join's message therefore comes from the real operator, which misses its
  // description.
  TPlanNode join = PlanBuilder::Node(TPlanNodeType::HASH_JOIN_NODE, 3, {tuple_}).tnode;
  TPlanNode bad_type = PlanBuilder::Source(9, tuple_).tnode;
  // 42 has neither a case in the switch nor a name in the generated table, which leads to the
  // "unknown node type" wording.
  bad_type.node_type = static_cast<TPlanNodeType::type>(42);
  // The id is a registered one, yet the plan fails: the tuples are checked before a factory is
  // asked.
  TPlanNode unknown_tuple = PlanBuilder::Source(2, 7).tnode;
  TPlanNode short_nullable = source;
  // Leaves no flag for the one row tuple; the two lists must have the same length.
  short_nullable.nullable_tuples.clear();
  TPlanNode one_child = concat;
  one_child.num_children = 1;
  // In "more children announced than nodes" the root takes index 0 and the source index 1, and the
  // second child would need index 2 of a two-node list. In "trailing node" the first source has no
  // children, so building stops at index 0 and the second source is left over. The valid concat
  // uses one source twice, as ids need not be unique in a plan.
  const std::vector<Case> cases = {
      {"empty plan", {}, ""},
      {"one source", {source}, ""},
      {"concat of two sources", {two_children, source, source}, ""},
      {"more children announced than nodes",
       {two_children, source},
       "Failed to reconstruct plan tree from thrift."},
      {"nested child missing", {one_child, one_child}, "Failed to reconstruct plan tree from thrift."},
      {"trailing node",
       {source, source},
       "Plan tree only partially reconstructed. Not all thrift nodes were used."},
      {"hash join without its description", {join},
       "Hash join node 3 lacks its hash join description."},
      {"type without a name", {bad_type}, "unknown node type not implemented"},
      {"negative child count", {negative_children}, "Failed to reconstruct plan tree from thrift."},
      {"tuple the table lacks", {unknown_tuple},
       "Plan node 2 names tuple 7, which the descriptor table lacks."},
      {"nullable flags short", {short_nullable},
       "Plan node 2 has 0 nullable flags for 1 row tuples."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlanRunner runner;
    AddNodes(&runner, {1}, {2});
    TPlan plan;
    plan.__set_nodes(c.nodes);
    // Must exist before Build, as the entry it looks for is written during that call.
    LogCapture log;
    Status status = runner.Build(plan, builder_.descriptor_table());
    std::vector<std::string> errors = log.lines(google::GLOG_ERROR);
    if (c.error.empty()) {
      ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
      // An empty plan is no error: it succeeds and leaves the root null.
      EXPECT_EQ(c.nodes.empty(), runner.root() == nullptr);
      EXPECT_TRUE(errors.empty());
      continue;
    }
    EXPECT_EQ(StatusCode::INTERNAL_ERROR, status.code());
    EXPECT_EQ(c.error, status.GetErrorMsg());
    ASSERT_EQ(1u, errors.size());
    // One entry per failed plan, however deep the failure was, since CreateTree logs and its
    // recursive helper does not.
    EXPECT_EQ(0u, errors[0].find("Could not construct plan tree:\n"));
  }
}

TEST_F(ExecNodeTest, PlanDepthIsBounded) {
  // A chain of concat nodes over one source: 1000 levels build, 1001 not.
  for (int depth : {1000, 1001}) {
    SCOPED_TRACE(depth);
    PlanRunner runner;
    runner.AddNode(1, MakeConcat);
    AddNodes(&runner, {}, {2});
    TPlanNode link = Concat(1).tnode;
    link.num_children = 1;
    TPlan plan;
    // The source counts as a level, so depth - 1 links give the wanted depth. At 1000 there are
    // 999 links and the source sits on level 1000, which is still allowed; at 1001 it would sit on
    // level 1001.
    plan.nodes.assign(depth - 1, link);
    plan.nodes.push_back(PlanBuilder::Source(2, tuple_).tnode);
    Status status = runner.Build(plan, builder_.descriptor_table());
    if (depth == 1000) {
      EXPECT_TRUE(status.ok()) << status.GetErrorMsg();
    } else {
      EXPECT_EQ("Plan tree deeper than 1000 levels.", status.GetErrorMsg());
    }
  }
}

TEST_F(ExecNodeTest, HugePlanIsLoggedCut) {
  // 2000 nodes print to far more than the bound; one of them is left over.
  PlanRunner runner;
  AddNodes(&runner, {}, {2});
  TPlan plan;
  // The first source asks for no children, so the builder uses index 0 and then finds that the
  // list goes on.
  plan.nodes.assign(2000, PlanBuilder::Source(2, tuple_).tnode);
  LogCapture log;
  Status status = runner.Build(plan, builder_.descriptor_table());
  ASSERT_EQ("Plan tree only partially reconstructed. Not all thrift nodes were used.",
            status.GetErrorMsg());
  std::vector<std::string> errors = log.lines(google::GLOG_ERROR);
  ASSERT_EQ(1u, errors.size());
  EXPECT_EQ(0u, errors[0].find("Could not construct plan tree:\n"));
  // The text is cut at 24 KiB; the heading and the note about the rest must fit into the remaining
  // 1 KiB.
  EXPECT_LT(errors[0].size(), 25u * 1024);
  EXPECT_NE(std::string::npos, errors[0].find("more bytes)"));
}

// The profile order differs from the plan order on purpose: children 2, 3, 4 are printed as 3, 4,
// 2, with 2 indented less than its siblings.
TEST_F(ExecNodeTest, ProfileListsFirstChildLast) {
  // Root 1 with children A (2), B (3), C (4).
  PlanRunner runner;
  AddNodes(&runner, {1}, {2, 3, 4});
  PlanNodeSpec root = Concat(1);
  for (int id : {2, 3, 4}) root.Child(PlanBuilder::Source(id, tuple_));
  ASSERT_TRUE(runner.Build(PlanBuilder::Flatten(root), builder_.descriptor_table()).ok());
  EXPECT_EQ("UNION_NODE (id=1)", runner.root()->runtime_profile()->name());
  EXPECT_EQ(1, ExecNode::GetNodeIdFromProfile(runner.root()->runtime_profile()));
  // child(1) is still node 3, because only the profiles are reordered and children_ keeps the
  // order of the plan.
  EXPECT_EQ(3, ExecNode::GetNodeIdFromProfile(runner.root()->child(1)->runtime_profile()));
  std::stringstream text;
  runner.root()->runtime_profile()->PrettyPrint(&text);
  std::vector<std::pair<int, std::string>> children;  // indentation, name
  std::string line;
  while (std::getline(text, line)) {
    // The sources carry the exchange node type, hence the name searched for. Its column in the
    // line serves as the indentation, and 20 characters hold the whole of "EXCHANGE_NODE (id=3)".
    size_t name = line.find("EXCHANGE_NODE (id=");
    if (name != std::string::npos) children.emplace_back(name, line.substr(name, 20));
  }
  ASSERT_EQ(3u, children.size());
  EXPECT_EQ("EXCHANGE_NODE (id=3)", children[0].second);
  EXPECT_EQ("EXCHANGE_NODE (id=4)", children[1].second);
  EXPECT_EQ("EXCHANGE_NODE (id=2)", children[2].second);
  EXPECT_EQ(children[0].first, children[1].first);
  // Node 2 is printed last and two columns further left, which is what adding it without
  // indentation does.
  EXPECT_EQ(children[0].first, children[2].first + 2);
}

TEST_F(ExecNodeTest, CollectNodesAndDebugString) {
  PlanRunner runner;
  AddNodes(&runner, {1, 3}, {2, 4, 5});
  PlanNodeSpec root = Concat(1);
  root.Child(PlanBuilder::Source(2, tuple_));
  // Nests a second concat, so that the order of collection and the indentation are checked over
  // two levels.
  root.Child(Concat(3).Child(PlanBuilder::Source(4, tuple_)).Child(PlanBuilder::Source(5, tuple_)));
  ASSERT_TRUE(runner.Build(PlanBuilder::Flatten(root), builder_.descriptor_table()).ok());
  std::vector<ExecNode*> nodes;
  runner.root()->CollectNodes(PlanBuilder::SOURCE_NODE_TYPE, &nodes);
  std::vector<int> ids;
  for (ExecNode* n : nodes) ids.push_back(n->id());
  // A node comes before its children and these in plan order, so the nested sources 4 and 5 follow
  // 2.
  EXPECT_EQ((std::vector<int>{2, 4, 5}), ids);
  nodes.clear();
  runner.root()->CollectScanNodes(&nodes);
  // The sources are of the exchange type, and only HDFS and HBase scans are collected.
  EXPECT_TRUE(nodes.empty());
  std::string text = runner.root()->DebugString();
  EXPECT_EQ(0u, text.find("ConcatNode( conjuncts="));
  EXPECT_NE(std::string::npos, text.find("\n  TestSourceNode("));
  // Two spaces a level: node 2 on level 1 is indented by two, nodes 4 and 5 on level 2 by four.
  EXPECT_NE(std::string::npos, text.find("\n    TestSourceNode("));
}

TEST_F(ExecNodeTest, LimitAndRowCounters) {
  struct Case {
    int64_t limit;
    size_t rows;
  };
  // -1 stands for no limit. Limit 3 equals the table's size and counts as reached, while with
  // limit 10 the three rows run out first and it does not. Limit 0 is reached without a single
  // row.
  for (const Case& c : std::vector<Case>{{-1, 3}, {0, 0}, {1, 1}, {2, 2}, {3, 3}, {10, 3}}) {
    SCOPED_TRACE(c.limit);
    PlanRunner runner;
    AddNodes(&runner, {}, {2});
    std::vector<std::string> rows;
    Status status = runner.Run(PlanBuilder::Flatten(PlanBuilder::Source(2, tuple_).Limit(c.limit)),
                               builder_.descriptor_table(), &rows);
    ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
    EXPECT_EQ(c.rows, rows.size());
    EXPECT_EQ(static_cast<int64_t>(c.rows), runner.root()->rows_returned());
    EXPECT_EQ(c.limit != -1 && static_cast<int64_t>(c.rows) >= c.limit,
              runner.root()->ReachedLimit());
    RuntimeProfile::Counter* counter = runner.root()->runtime_profile()->GetCounter("RowsReturned");
    ASSERT_NE(nullptr, counter);
    // ExecNode::Close copies the running count into this counter, so the value is compared after
    // the whole run.
    EXPECT_EQ(static_cast<int64_t>(c.rows), counter->value());
    EXPECT_NE(nullptr, runner.root()->runtime_profile()->GetCounter("RowsReturnedRate"));
    EXPECT_NE(nullptr, runner.root()->runtime_profile()->GetCounter("PeakMemoryUsage"));
  }
  PlanRunner runner;
  std::vector<std::string> rows;
  AddNodes(&runner, {}, {2});
  ASSERT_TRUE(runner.Run(PlanBuilder::Flatten(PlanBuilder::Source(2, tuple_)),
                         builder_.descriptor_table(), &rows)
                  .ok());
  EXPECT_EQ((std::vector<std::string>{"1|2", "3|4", "5|NULL"}), rows);
}

// Sets a debug action on node 5 alone and checks that exactly the named step fails. Node 6 shows
// that the action does not spread to a sibling.
TEST_F(ExecNodeTest, DebugActions) {
  // Root 1 over sources 5 and 6.
  struct Case {
    TExecNodePhase::type phase;
    TDebugAction::type action;
    // Which step fails with INTERNAL_ERROR: "prepare", "open", "getnext", or
    // "" for none.
    std::string failing_step;
  };
  // ExecNode::Close runs no debug action, so both CLOSE cases must deliver their rows, and the
  // WAIT among them must not hang. INVALID is the phase of a node without an action and matches no
  // step.
  const std::vector<Case> cases = {
      {TExecNodePhase::PREPARE, TDebugAction::FAIL, "prepare"},
      {TExecNodePhase::OPEN, TDebugAction::FAIL, "open"},
      {TExecNodePhase::GETNEXT, TDebugAction::FAIL, "getnext"},
      {TExecNodePhase::CLOSE, TDebugAction::FAIL, ""},
      {TExecNodePhase::CLOSE, TDebugAction::WAIT, ""},
      {TExecNodePhase::INVALID, TDebugAction::FAIL, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.phase) + "/" + std::to_string(c.action));
    PlanRunner runner;
    AddNodes(&runner, {1}, {5, 6});
    PlanNodeSpec root =
        Concat(1).Child(PlanBuilder::Source(5, tuple_)).Child(PlanBuilder::Source(6, tuple_));
    ASSERT_TRUE(runner.Build(PlanBuilder::Flatten(root), builder_.descriptor_table()).ok());
    // Needs the built tree to search, and has to come before Prepare for the PREPARE case to take
    // effect.
    ExecNode::SetDebugOptions(5, c.phase, c.action, runner.root());
    Status prepare = runner.Prepare();
    EXPECT_EQ(c.failing_step == "prepare" ? StatusCode::INTERNAL_ERROR : StatusCode::OK,
              prepare.code());
    // A failed step ends the case, since the later steps need the earlier ones to have succeeded.
    if (!prepare.ok()) continue;
    Status open = runner.Open();
    EXPECT_EQ(c.failing_step == "open" ? StatusCode::INTERNAL_ERROR : StatusCode::OK, open.code());
    if (!open.ok()) continue;
    std::vector<std::string> rows;
    Status get_next = runner.GetAll(&rows);
    if (c.failing_step != "getnext") {
      EXPECT_TRUE(get_next.ok()) << get_next.GetErrorMsg();
      // Two sources of three rows each.
      EXPECT_EQ(6u, rows.size());
      continue;
    }
    EXPECT_EQ(StatusCode::INTERNAL_ERROR, get_next.code());
    // The action returns a bare status code, so there is no message to read.
    EXPECT_EQ("", get_next.GetErrorMsg());
    // Node 5 fails on every call; node 6 is unaffected.
    RowBatch batch(runner.root()->row_desc(), 16, runner.state()->instance_mem_tracker());
    bool eos = false;
    EXPECT_EQ(StatusCode::INTERNAL_ERROR,
              runner.source(5)->GetNext(runner.state(), &batch, &eos).code());
    // The first call came from GetAll through the root, the second is the one above; a call is
    // counted even if the debug action makes it fail.
    EXPECT_EQ(2, runner.source(5)->num_get_next_calls());
    // The failed call added nothing, which lets the same batch be used for node 6 below.
    EXPECT_EQ(0, batch.num_rows());
    ASSERT_TRUE(runner.source(6)->GetNext(runner.state(), &batch, &eos).ok());
    EXPECT_EQ(2, batch.num_rows());
  }
}

// The waiting action polls the cancellation flag once a second, so the thread may need up to about
// a second to return after the flag is set.
TEST_F(ExecNodeTest, WaitReturnsCancelledOnlyAfterCancellation) {
  PlanRunner runner;
  AddNodes(&runner, {}, {5});
  ASSERT_TRUE(runner.Build(PlanBuilder::Flatten(PlanBuilder::Source(5, tuple_)),
                           builder_.descriptor_table())
                  .ok());
  ExecNode::SetDebugOptions(5, TExecNodePhase::GETNEXT, TDebugAction::WAIT, runner.root());
  ASSERT_TRUE(runner.Prepare().ok());
  ASSERT_TRUE(runner.Open().ok());
  std::atomic<bool> returned{false};
  Status status;
  // GetAll blocks in the debug action, so it needs a thread of its own. The plain 'status' may be
  // read only after the join; the atomic flag is there for the check made while the thread runs.
  std::thread waiter([&] {
    std::vector<std::string> rows;
    status = runner.GetAll(&rows);
    returned = true;
  });
  // Nothing can make it return before the cancellation below; the pause
  // only gives a wrong implementation the chance to show itself.
  SleepForMs(1500);
  EXPECT_FALSE(returned.load());
  runner.state()->set_is_cancelled(true);
  waiter.join();
  EXPECT_TRUE(returned.load());
  EXPECT_EQ(StatusCode::CANCELLED, status.code());
  EXPECT_EQ("Cancelled", status.GetErrorMsg());
}

// Closes one child before Prepare, when it has neither counters nor a memory tracker, and the
// whole tree twice after a full run.
TEST_F(ExecNodeTest, CloseTwiceAndBeforeOpen) {
  PlanRunner runner;
  AddNodes(&runner, {1}, {2, 3});
  PlanNodeSpec root =
      Concat(1).Child(PlanBuilder::Source(2, tuple_)).Child(PlanBuilder::Source(3, tuple_));
  ASSERT_TRUE(runner.Build(PlanBuilder::Flatten(root), builder_.descriptor_table()).ok());
  // Close before Prepare: nothing to release.
  runner.root()->child(0)->Close(runner.state());
  EXPECT_TRUE(runner.root()->child(0)->is_closed());
  // Prepare does not ask whether a node is closed, so the tree still prepares and runs. The closes
  // that follow return at once for child 0.
  ASSERT_TRUE(runner.Prepare().ok());
  ASSERT_TRUE(runner.Open().ok());
  std::vector<std::string> rows;
  ASSERT_TRUE(runner.GetAll(&rows).ok());
  runner.Close();
  EXPECT_TRUE(runner.root()->is_closed());
  EXPECT_TRUE(runner.root()->child(1)->is_closed());
  runner.Close();
  RuntimeProfile::Counter* counter = runner.root()->runtime_profile()->GetCounter("RowsReturned");
  // The second Close must leave the published row count as it was.
  EXPECT_EQ(runner.root()->rows_returned(), counter->value());
}

TEST_F(ExecNodeTest, RuntimeExecOptions) {
  PlanRunner runner;
  AddNodes(&runner, {}, {2});
  ASSERT_TRUE(runner.Build(PlanBuilder::Flatten(PlanBuilder::Source(2, tuple_)),
                           builder_.descriptor_table())
                  .ok());
  RuntimeProfile* profile = runner.root()->runtime_profile();
  // The entry does not exist until the first option is added; after that each call replaces it
  // with the whole list.
  EXPECT_FALSE(profile->GetInfoString("ExecOption").has_value());
  runner.root()->AddRuntimeExecOption("a");
  EXPECT_EQ("a", profile->GetInfoString("ExecOption").value());
  runner.root()->AddRuntimeExecOption("b");
  EXPECT_EQ("a, b", profile->GetInfoString("ExecOption").value());
}

// With no conjuncts the loop never touches the expression list or the row, so null is fine for
// both and the row passes. Without a code generator the result is null before the list is looked
// at.
TEST_F(ExecNodeTest, EvalConjunctsWithoutConjuncts) {
  EXPECT_TRUE(ExecNode::EvalConjuncts(nullptr, 0, nullptr));
  EXPECT_EQ(nullptr, ExecNode::CodegenEvalConjuncts(nullptr, {}));
}

// The harness's CSV reads what PostgreSQL's COPY reads with NULL '\N'.
TEST(TestTableTest, CsvFields) {
  TestTable table("t", {{"a", TYPE_STRING}, {"b", TYPE_STRING}});
  // Four records in one string: an unquoted \N, which is NULL; a quoted \N, which is plain text,
  // beside a field with a comma and doubled quotes, ended by CRLF; an unquoted and a quoted empty
  // field, both empty strings; and a quoted line break in a last record without a newline.
  ASSERT_TRUE(table.AddCsv("x,\\N\n\"\\N\",\"a,\"\"b\"\"\"\r\n,\"\"\n\"two\nlines\",z").ok());
  ASSERT_EQ(4u, table.rows().size());
  EXPECT_EQ("x", *table.rows()[0][0]);
  EXPECT_FALSE(table.rows()[0][1].has_value());
  EXPECT_EQ("\\N", *table.rows()[1][0]);
  EXPECT_EQ("a,\"b\"", *table.rows()[1][1]);
  EXPECT_EQ("", *table.rows()[2][0]);
  EXPECT_EQ("", *table.rows()[2][1]);
  EXPECT_EQ("two\nlines", *table.rows()[3][0]);
  // What ToCsv writes reads back the same.
  TestTable copy("u", table.columns());
  ASSERT_TRUE(copy.AddCsv(table.ToCsv()).ok());
  // Comparing the parsed rows rather than the text also proves that NULL and the quoted \N stay
  // distinct on the way out.
  EXPECT_EQ(table.rows(), copy.rows());
  EXPECT_EQ("CSV record at line 1 has 1 fields for 2 columns",
            TestTable("v", table.columns()).AddCsv("x\n").GetErrorMsg());
  EXPECT_EQ("CSV record at line 1 has an open quote",
            TestTable("w", table.columns()).AddCsv("\"x,y\n").GetErrorMsg());
}

class RowBatchQueueTest : public ::testing::Test {
 protected:
  RowBatchQueueTest() : layout_({{TYPE_INT}}, {false}) {}

  // A batch holding 'num_buffers' I/O buffers.
  RowBatch* Batch(int num_buffers) {
    // The caller owns the batch until it is added to a queue, which then owns it until GetBatch
    // hands it out or Cleanup deletes it.
    RowBatch* batch = new RowBatch(layout_.row_desc(), 4, &tracker_);
    for (int i = 0; i < num_buffers; ++i) batch->AddIoBuffer(buffers_.Get(1024, nullptr));
    return batch;
  }

  // Declared ahead of the layout and used by the batches, so a test must have freed its batches
  // before the fixture goes away.
  MemTracker tracker_;
  IoBuffers buffers_;
  TestRowLayout layout_;
};

TEST_F(RowBatchQueueTest, CleanupFreesWhatShutdownLeft) {
  ExecNode::RowBatchQueue queue(2);
  queue.AddBatch(Batch(1));
  queue.AddBatch(Batch(2));
  queue.Shutdown();
  // Added after the shutdown: kept aside, still freed and counted.
  queue.AddBatch(Batch(4));
  // A shutdown does not drop what was queued before it: batches still come out, oldest first.
  RowBatch* first = queue.GetBatch();
  ASSERT_NE(nullptr, first);
  EXPECT_EQ(1, first->num_io_buffers());
  delete first;
  // The batch with one buffer was taken and deleted by the test, which leaves 2 from the queue and
  // 4 from the batch set aside.
  EXPECT_EQ(6, queue.Cleanup());
  EXPECT_EQ(nullptr, queue.GetBatch());
  EXPECT_EQ(0, buffers_.num_buffers_in_use());
  // Cleaning up again finds both places empty and counts nothing.
  EXPECT_EQ(0, queue.Cleanup());
}

// Four producers compete for one place, and the test ends only if AddBatch returns for each of
// them after the shutdown.
TEST_F(RowBatchQueueTest, ShutdownWakesBlockedProducers) {
  ExecNode::RowBatchQueue queue(1);
  std::vector<std::thread> producers;
  std::atomic<int> added{0};
  RowBatch* batches[4];
  for (RowBatch*& b : batches) b = Batch(1);
  for (RowBatch* b : batches) {
    producers.emplace_back([&queue, &added, b] {
      queue.AddBatch(b);
      ++added;
    });
  }
  // One batch fits; the other producers wait until the shutdown.
  while (queue.GetSize() == 0) SleepForMs(1);
  queue.Shutdown();
  for (std::thread& t : producers) t.join();
  EXPECT_EQ(4, added.load());
  // One buffer from the queued batch and one from each of the three set aside.
  EXPECT_EQ(4, queue.Cleanup());
}

}  // namespace
}  // namespace orvex
