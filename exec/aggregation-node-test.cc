// Copyright (c) the Orvex developers.

#include "exec/aggregation-node.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "exec/testutil/agg-builder.h"
#include "exec/testutil/colliding-keys.h"
#include "exec/testutil/plan-builder.h"
#include "exec/testutil/plan-runner.h"
#include "exec/testutil/postgres-compare.h"
#include "exec/testutil/test-source-node.h"
#include "exprs/aggregate-functions.h"
#include "generated/Results_types.h"
#include "rpc/thrift-util.h"
#include "runtime/decimal-value.h"
#include "runtime/raw-value.h"
#include "runtime/row-batch.h"
#include "runtime/runtime-state.h"
#include "util/cpu-info.h"
#include "util/log-capture.h"

namespace orvex {
namespace {

#define ASSERT_OK(expr)                       \
  do {                                        \
    Status _s = (expr);                       \
    ASSERT_TRUE(_s.ok()) << _s.GetErrorMsg(); \
  } while (false)

using namespace agg_builder;

// Every fixture runs twice: interpreted (disable_codegen) and with the
// generated loops, and must give the same rows both ways.
class AggregationNodeTest : public ::testing::TestWithParam<bool> {
 public:
  static void SetUpTestSuite() { CpuInfo::Init(); }

  static bool Codegen() { return GetParam(); }
  static void SetCodegen(PlanRunner* runner) {
    runner->query_options()->__set_disable_codegen(!Codegen());
  }
  // The node's "ExecOption" info string, empty without one.
  static std::string ExecOptions(ExecNode* node) {
    return node->runtime_profile()->GetInfoString("ExecOption").value_or("");
  }

 protected:

  // Rows of the runner, sorted.
  static std::vector<std::string> Sorted(std::vector<std::string> rows) {
    std::sort(rows.begin(), rows.end());
    return rows;
  }

  static void ExpectNoLeaks(PlanRunner* runner) {
    std::string log = runner->state()->ErrorLog();
    EXPECT_EQ(std::string::npos, log.find("leaked")) << log;
  }

  // Runs 'plan' over 'input' under a query memory limit of 'mem_limit'
  // bytes: Open fails with MEM_LIMIT_EXCEEDED, and groups the table refused
  // still released their functions' memory.
  static void ExpectOpenOverTheMemoryLimit(const PlanNodeSpec& plan, PlanBuilder& b,
                                           const TestTable& input, int rows_per_batch,
                                           int64_t mem_limit) {
    PlanRunner runner;
    SetCodegen(&runner);
    runner.query_options()->__set_mem_limit(mem_limit);
    runner.AddSource(1, &input, rows_per_batch);
    ASSERT_OK(runner.Build(PlanBuilder::Flatten(plan), b.descriptor_table()));
    ASSERT_OK(runner.Prepare());
    Status status = runner.Open();
    EXPECT_TRUE(status.IsMemLimitExceeded()) << status.GetErrorMsg();
    runner.Close();
    ExpectNoLeaks(&runner);
  }
};

// group_concat appends in arrival order: the last column's parts of each
// row, sorted, so that lists built in another order compare equal.
void SortLastColumnParts(std::vector<std::string>* rows) {
  for (std::string& row : *rows) {
    size_t bar = row.rfind('|');
    std::string list = row.substr(bar + 1);
    if (list == "NULL") continue;
    std::vector<std::string> parts;
    for (size_t start = 0;;) {
      size_t comma = list.find(", ", start);
      parts.push_back(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (comma == std::string::npos) break;
      start = comma + 2;
    }
    std::sort(parts.begin(), parts.end());
    std::string joined;
    for (size_t i = 0; i < parts.size(); ++i) joined += (i ? ", " : "") + parts[i];
    row = row.substr(0, bar + 1) + joined;
  }
}

// Input: (key INT, v BIGINT, s STRING).
TestTable Input(const std::string& csv) {
  TestTable t("input", {{"k", ColumnType(TYPE_INT)}, {"v", ColumnType(TYPE_BIGINT)},
                        {"s", ColumnType(TYPE_STRING)}});
  Status s = t.AddCsv(csv);
  EXPECT_TRUE(s.ok()) << s.GetErrorMsg();
  return t;
}

TEST_P(AggregationNodeTest, EmptyInputWithAndWithoutGrouping) {
  TestTable empty = Input("");
  {
    PlanBuilder b;
    int in = b.AddTuple({TYPE_INT, TYPE_BIGINT, TYPE_STRING});
    int out = b.AddTuple({TYPE_BIGINT, TYPE_BIGINT, TYPE_BIGINT});
    PlanNodeSpec plan = AggNode(
        2, out, {},
        {AggExpr(CountStar(), {}), AggExpr(SumBigint(), {b.SlotRef(in, 1)}),
         AggExpr(MinMaxBigint(true), {b.SlotRef(in, 1)})},
        false, true, PlanBuilder::Source(1, in));
    PlanRunner runner;
    SetCodegen(&runner);
    runner.AddSource(1, &empty);
    std::vector<std::string> rows;
    ASSERT_OK(runner.Run(PlanBuilder::Flatten(plan), b.descriptor_table(), &rows));
    EXPECT_EQ(std::vector<std::string>({"0|NULL|NULL"}), rows);
  }
  {
    PlanBuilder b;
    int in = b.AddTuple({TYPE_INT, TYPE_BIGINT, TYPE_STRING});
    int out = b.AddTuple({TYPE_INT, TYPE_BIGINT});
    PlanNodeSpec plan = AggNode(2, out, {b.SlotRef(in, 0)}, {AggExpr(CountStar(), {})}, false,
                                true, PlanBuilder::Source(1, in));
    PlanRunner runner;
    SetCodegen(&runner);
    runner.AddSource(1, &empty);
    ASSERT_OK(runner.Build(PlanBuilder::Flatten(plan), b.descriptor_table()));
    ASSERT_OK(runner.Prepare());
    ASSERT_OK(runner.Open());
    {
      RowBatch batch(runner.root()->row_desc(), 1024, runner.state()->instance_mem_tracker());
      bool eos = false;
      ASSERT_OK(runner.root()->GetNext(runner.state(), &batch, &eos));
      EXPECT_TRUE(eos);
      EXPECT_EQ(0, batch.num_rows());
    }
    runner.Close();
  }
}

// The node id of the leaf a merge reads received batches from.
constexpr int kWireNodeId = 4;

// Runs 'plan' (a first phase reading source node 1) over 'input' in batches
// of two rows and serialises every batch it returns as a sender does: the
// row batch's message, written out as bytes. '*log' receives the
// fragment's error log.
Status SendToWire(const TPlan& plan, const TDescriptorTable& descs, const TestTable& input,
                  std::vector<std::string>* messages, std::string* log) {
  PlanRunner runner(2);
  AggregationNodeTest::SetCodegen(&runner);
  runner.AddSource(1, &input, 3);
  RETURN_IF_ERROR(runner.Build(plan, descs));
  Status status = runner.Prepare();
  if (status.ok()) status = runner.Open();
  ThriftSerializer serializer(false);
  if (status.ok()) {
    RowBatch batch(runner.root()->row_desc(), runner.state()->batch_size(),
                   runner.state()->instance_mem_tracker());
    bool eos = false;
    while (status.ok() && !eos) {
      batch.Reset();
      status = runner.root()->GetNext(runner.state(), &batch, &eos);
      if (!status.ok() || batch.num_rows() == 0) continue;
      TRowBatch message;
      status = batch.Serialize(&message);
      std::string bytes;
      if (status.ok()) status = serializer.Serialize(message, &bytes);
      messages->push_back(std::move(bytes));
    }
  }
  runner.Close();
  *log = runner.state()->ErrorLog();
  return status;
}

// A leaf that serves what several senders sent, as a receiver rebuilds it:
// one message per call, the senders in turn. The memory of each rebuilt
// batch passes to the batch handed up, so it is gone once the consumer
// resets that batch.
class WireSourceNode : public ExecNode {
 public:
  WireSourceNode(ObjectPool* pool, const TPlanNode& tnode, const DescriptorTbl& descs,
                 const std::vector<const std::vector<std::string>*>& senders)
    : ExecNode(pool, tnode, descs) {
    for (size_t i = 0;; ++i) {
      bool any = false;
      for (const std::vector<std::string>* sent : senders) {
        if (i >= sent->size()) continue;
        messages_.push_back(&(*sent)[i]);
        any = true;
      }
      if (!any) break;
    }
  }

  Status GetNext(RuntimeState* state, RowBatch* batch, bool* eos) override {
    if (next_ < messages_.size()) {
      const std::string& bytes = *messages_[next_++];
      TRowBatch message;
      uint32_t len = static_cast<uint32_t>(bytes.size());
      RETURN_IF_ERROR(DeserializeThriftMsg(reinterpret_cast<const uint8_t*>(bytes.data()), &len,
                                           false, &message));
      std::unique_ptr<RowBatch> received;
      RETURN_IF_ERROR(RowBatch::FromThrift(row_desc(), message, mem_tracker(), &received));
      if (received->num_rows() > batch->capacity() - batch->num_rows()) {
        return Status("received batch larger than the output batch");
      }
      for (int i = 0; i < received->num_rows(); ++i) {
        int idx = batch->AddRow();
        batch->CopyRow(received->GetRow(i), batch->GetRow(idx));
        batch->CommitLastRow();
      }
      received->TransferResourceOwnership(batch);
    }
    *eos = next_ == messages_.size();
    return Status::OK;
  }

 private:
  std::vector<const std::string*> messages_;
  size_t next_ = 0;
};

// A two-phase aggregation whose first phase ran apart over each of
// 'inputs' (e.g. on two daemons): 'phase1' (reading node 1) serialises,
// its batches cross the wire, and 'merge' (reading node kWireNodeId)
// merges them in the senders' turn and finalises. The merge's rows, sorted.
// Every first phase's error log must stay empty: an intermediate value,
// overflowed or not, is no result yet.
void RunOverTheWire(PlanBuilder* b, const PlanNodeSpec& phase1, const PlanNodeSpec& merge,
                    const std::vector<const TestTable*>& inputs, std::vector<std::string>* rows,
                    std::string* merge_log) {
  std::vector<std::vector<std::string>> sent(inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    std::string log;
    ASSERT_OK(SendToWire(PlanBuilder::Flatten(phase1), b->descriptor_table(), *inputs[i],
                         &sent[i], &log));
    EXPECT_EQ("", log);
  }
  std::vector<const std::vector<std::string>*> senders;
  for (const auto& s : sent) senders.push_back(&s);
  PlanRunner runner;
  AggregationNodeTest::SetCodegen(&runner);
  runner.AddNode(kWireNodeId, [&senders](ObjectPool* p, const TPlanNode& t,
                                         const DescriptorTbl& d) {
    return new WireSourceNode(p, t, d, senders);
  });
  ASSERT_OK(runner.Run(PlanBuilder::Flatten(merge), b->descriptor_table(), rows));
  std::sort(rows->begin(), rows->end());
  *merge_log = runner.state()->ErrorLog();
}

// The rows of 'a' followed by those of 'b'.
TestTable Union(const TestTable& a, const TestTable& b) {
  TestTable u(a.name(), a.columns());
  for (const TestTable* t : {&a, &b}) {
    for (const TestTable::Row& row : t->rows()) u.AddRow(row);
  }
  return u;
}

// Per-key count, sum, min, max, min of strings and group_concat; NULL keys
// form their own group; STRING grouping values outlive their batches.
class GroupingPlan {
 public:
  GroupingPlan(bool two_phase, bool string_key) {
    in_ = b_.AddTuple({TYPE_INT, TYPE_BIGINT, TYPE_STRING});
    ColumnType key = string_key ? ColumnType(TYPE_STRING) : ColumnType(TYPE_INT);
    std::vector<ColumnType> out_types = {key, TYPE_BIGINT, TYPE_BIGINT, TYPE_BIGINT,
                                         TYPE_BIGINT, TYPE_STRING, TYPE_STRING};
    int mid = b_.AddTuple(out_types);
    int out = b_.AddTuple(out_types);
    out_ = out;
    TExpr k = b_.SlotRef(in_, string_key ? 2 : 0);
    TExpr v = b_.SlotRef(in_, 1);
    TExpr s = b_.SlotRef(in_, 2);
    std::vector<Agg> aggs = {CountStar(), SumBigint(), MinMaxBigint(true), MinMaxBigint(false),
                             MinString(), GroupConcat()};
    std::vector<TExpr> first = {AggExpr(aggs[0], {}), AggExpr(aggs[1], {v}), AggExpr(aggs[2], {v}),
                                AggExpr(aggs[3], {v}), AggExpr(aggs[4], {s}),
                                AggExpr(aggs[5], {s})};
    if (!two_phase) {
      plan_ = AggNode(2, out, {k}, first, false, true, PlanBuilder::Source(1, in_));
      return;
    }
    PlanNodeSpec phase1 = AggNode(2, mid, {k}, first, false, false, PlanBuilder::Source(1, in_));
    std::vector<TExpr> merges;
    for (size_t i = 0; i < aggs.size(); ++i) {
      merges.push_back(AggExpr(aggs[i], {b_.SlotRef(mid, static_cast<int>(i) + 1)}));
    }
    plan_ = AggNode(3, out, {b_.SlotRef(mid, 0)}, merges, true, true, phase1);
    phase1_ = phase1;
    wire_merge_ = AggNode(3, out, {b_.SlotRef(mid, 0)}, merges, true, true,
                          PlanBuilder::Source(kWireNodeId, mid));
  }

  PlanBuilder b_;
  int in_;
  // The finalized tuple: key, count(*), sum, min, max, min(s), group_concat.
  int out_;
  PlanNodeSpec plan_;
  // Two-phase only: the first phase alone, and the merge over received
  // batches.
  PlanNodeSpec phase1_;
  PlanNodeSpec wire_merge_;
};

TEST_P(AggregationNodeTest, GroupsSingleAndTwoPhase) {
  TestTable input = Input(
      "1,10,b\n"
      "2,5,x\n"
      "1,\\N,a\n"
      "\\N,7,n\n"
      "1,-3,\\N\n"
      "\\N,\\N,\\N\n");
  for (bool two_phase : {false, true}) {
    SCOPED_TRACE(two_phase ? "two-phase" : "single-phase");
    GroupingPlan p(two_phase, false);
    PlanRunner runner;
    SetCodegen(&runner);
    runner.AddSource(1, &input, 2);  // several batches
    std::vector<std::string> rows;
    ASSERT_OK(runner.Run(PlanBuilder::Flatten(p.plan_), p.b_.descriptor_table(), &rows));
    EXPECT_EQ(std::vector<std::string>({"1|3|7|-3|10|a|b, a", "2|1|5|5|5|x|x",
                                        "NULL|2|7|7|7|n|n"}),
              Sorted(rows));
    ExpectNoLeaks(&runner);
  }
}

// The grouping strings are copied into the node: the source's batches (one
// row each) are reset underneath (ASan sees any stale read).
TEST_P(AggregationNodeTest, StringGroupingValuesOutliveTheirBatches) {
  TestTable input = Input("1,1,apple\n2,2,pear\n3,3,apple\n4,4,fig\n");
  GroupingPlan p(false, true);
  PlanRunner runner;
  SetCodegen(&runner);
  runner.AddSource(1, &input, 1);
  std::vector<std::string> rows;
  ASSERT_OK(runner.Run(PlanBuilder::Flatten(p.plan_), p.b_.descriptor_table(), &rows));
  EXPECT_EQ(std::vector<std::string>({"apple|2|4|1|3|apple|apple, apple", "fig|1|4|4|4|fig|fig",
                                      "pear|1|2|2|2|pear|pear"}),
            Sorted(rows));
}

// A limit of 2 over 5 groups returns 2; Close finalizes the other three,
// whose string intermediates would otherwise leak. With the node's
// conjunct over the finalized groups (HAVING count(*) > 1), a rejected
// group does not count toward the limit.
TEST_P(AggregationNodeTest, LimitLeavesTheRestToClose) {
  // Keys 3, 6 and 8 have two rows each, the others one.
  TestTable input = Input(
      "1,1,a\n2,2,b\n3,3,c\n4,4,d\n5,5,e\n6,6,f\n7,7,g\n8,8,h\n9,9,i\n"
      "3,1,z\n6,1,z\n8,1,z\n");
  struct Case {
    const char* name;
    int64_t limit;
    bool having;
    size_t rows;
  };
  const Case cases[] = {
      {"limit 2, no conjunct", 2, false, 2},
      {"limit 2 over the groups that pass", 2, true, 2},
      {"limit 3, as many as pass", 3, true, 3},
      {"limit above the groups that pass", 5, true, 3},
      {"limit 1 over the groups that pass", 1, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GroupingPlan p(false, false);
    p.plan_.Limit(c.limit);
    if (c.having) {
      p.plan_.Conjunct(ExprBuilder::Call(
          "gt", {p.b_.SlotRef(p.out_, 1), ExprBuilder::IntLiteral(TYPE_BIGINT, 1)}));
    }
    PlanRunner runner;
    SetCodegen(&runner);
    runner.AddSource(1, &input);
    std::vector<std::string> rows;
    ASSERT_OK(runner.Run(PlanBuilder::Flatten(p.plan_), p.b_.descriptor_table(), &rows));
    EXPECT_EQ(c.rows, rows.size());
    for (const std::string& row : rows) {
      if (c.having) {
        EXPECT_EQ("2", row.substr(row.find('|') + 1, 1)) << row;
      }
    }
    EXPECT_EQ(static_cast<int64_t>(rows.size()),
              runner.root()->runtime_profile()->GetCounter("RowsReturned")->value());
    ExpectNoLeaks(&runner);
  }
}

// -0.0 and +0.0 are one group, every NaN another, also when the two phases
// see them in different first-phase groups.
TEST_P(AggregationNodeTest, FloatingKeysGroupAsDecided) {
  TestTable input("input", {{"d", ColumnType(TYPE_DOUBLE)}, {"v", ColumnType(TYPE_BIGINT)}});
  ASSERT_OK(input.AddCsv("-0,1\n0,2\nNaN,4\n-0,8\nNaN,16\n1.5,32\n"));
  for (bool two_phase : {false, true}) {
    SCOPED_TRACE(two_phase ? "two-phase" : "single-phase");
    PlanBuilder b;
    int in = b.AddTuple({TYPE_DOUBLE, TYPE_BIGINT});
    int mid = b.AddTuple({TYPE_DOUBLE, TYPE_BIGINT});
    int out = b.AddTuple({TYPE_DOUBLE, TYPE_BIGINT});
    PlanNodeSpec plan;
    if (!two_phase) {
      plan = AggNode(2, out, {b.SlotRef(in, 0)}, {AggExpr(SumBigint(), {b.SlotRef(in, 1)})},
                     false, true, PlanBuilder::Source(1, in));
    } else {
      PlanNodeSpec phase1 =
          AggNode(2, mid, {b.SlotRef(in, 0)}, {AggExpr(SumBigint(), {b.SlotRef(in, 1)})}, false,
                  false, PlanBuilder::Source(1, in));
      plan = AggNode(3, out, {b.SlotRef(mid, 0)}, {AggExpr(SumBigint(), {b.SlotRef(mid, 1)})},
                     true, true, phase1);
    }
    PlanRunner runner;
    SetCodegen(&runner);
    runner.AddSource(1, &input, 3);
    std::vector<std::string> rows;
    ASSERT_OK(runner.Run(PlanBuilder::Flatten(plan), b.descriptor_table(), &rows));
    EXPECT_EQ(std::vector<std::string>({"0|11", "1.5|32", "NaN|20"}), Sorted(rows));
    EXPECT_EQ(Codegen() ? "Codegen Enabled" : "", ExecOptions(runner.root()));
  }
}

// A decimal sum that overflows is NULL, logged once, single- and two-phase;
// the other group is unaffected.
TEST_P(AggregationNodeTest, DecimalSumOverflow) {
  ColumnType dec = ColumnType::CreateDecimalType(38, 0);
  TestTable input("input", {{"k", ColumnType(TYPE_INT)}, {"d", dec}});
  std::string max38(38, '9');
  ASSERT_OK(input.AddCsv("1," + max38 + "\n2,5\n1,1\n1,-7\n"));
  for (bool two_phase : {false, true}) {
    SCOPED_TRACE(two_phase ? "two-phase" : "single-phase");
    PlanBuilder b;
    int in = b.AddTuple({TYPE_INT, dec});
    int mid = b.AddTuple({TYPE_INT, dec});
    int out = b.AddTuple({TYPE_INT, dec});
    PlanNodeSpec plan;
    if (!two_phase) {
      plan = AggNode(2, out, {b.SlotRef(in, 0)}, {AggExpr(SumDecimal(dec), {b.SlotRef(in, 1)})},
                     false, true, PlanBuilder::Source(1, in));
    } else {
      PlanNodeSpec phase1 =
          AggNode(2, mid, {b.SlotRef(in, 0)}, {AggExpr(SumDecimal(dec), {b.SlotRef(in, 1)})},
                  false, false, PlanBuilder::Source(1, in));
      plan = AggNode(3, out, {b.SlotRef(mid, 0)}, {AggExpr(SumDecimal(dec), {b.SlotRef(mid, 1)})},
                     true, true, phase1);
    }
    PlanRunner runner;
    SetCodegen(&runner);
    runner.AddSource(1, &input, 1);
    std::vector<std::string> rows;
    ASSERT_OK(runner.Run(PlanBuilder::Flatten(plan), b.descriptor_table(), &rows));
    EXPECT_EQ(std::vector<std::string>({"1|NULL", "2|5"}), Sorted(rows));
    EXPECT_EQ("Expression overflowed, returning NULL", runner.state()->ErrorLog());
  }
}

// The first phase runs apart on two senders: -0.0 on one meets +0.0 on the
// other, a NaN meets a NaN of another sign, each in a group of its own
// sender's, and the merge still makes one group of each (the received
// batches are unaligned too). Whichever sender comes first, the result is
// that of one phase over all the rows.
TEST_P(AggregationNodeTest, FloatingKeysFromTwoSendersGroupAsDecided) {
  std::vector<TestColumn> columns = {{"d", ColumnType(TYPE_DOUBLE)}, {"v", ColumnType(TYPE_BIGINT)}};
  TestTable a("input", columns);
  TestTable b("input", columns);
  ASSERT_OK(a.AddCsv("-0,1\nNaN,4\n1.5,32\n-0,8\n\\N,128\n"));
  ASSERT_OK(b.AddCsv("0,2\n-NaN,16\n1.5,64\n0,256\n\\N,512\n"));
  PlanBuilder pb;
  int in = pb.AddTuple({TYPE_DOUBLE, TYPE_BIGINT});
  int mid = pb.AddTuple({TYPE_DOUBLE, TYPE_BIGINT, TYPE_BIGINT});
  int out = pb.AddTuple({TYPE_DOUBLE, TYPE_BIGINT, TYPE_BIGINT});
  std::vector<TExpr> first = {AggExpr(SumBigint(), {pb.SlotRef(in, 1)}), AggExpr(CountStar(), {})};
  PlanNodeSpec single = AggNode(2, out, {pb.SlotRef(in, 0)}, first, false, true,
                                PlanBuilder::Source(1, in));
  PlanNodeSpec phase1 = AggNode(2, mid, {pb.SlotRef(in, 0)}, first, false, false,
                                PlanBuilder::Source(1, in));
  PlanNodeSpec merge = AggNode(
      3, out, {pb.SlotRef(mid, 0)},
      {AggExpr(SumBigint(), {pb.SlotRef(mid, 1)}), AggExpr(CountStar(), {pb.SlotRef(mid, 2)})},
      true, true, PlanBuilder::Source(kWireNodeId, mid));
  // CountStar's merge is a sum of the counts.
  const std::vector<std::string> expected = {"0|267|4", "1.5|96|2", "NULL|640|2", "NaN|20|2"};
  TestTable all = Union(a, b);
  PlanRunner runner;
  SetCodegen(&runner);
  runner.AddSource(1, &all, 3);
  std::vector<std::string> single_rows;
  ASSERT_OK(runner.Run(PlanBuilder::Flatten(single), pb.descriptor_table(), &single_rows));
  EXPECT_EQ(expected, Sorted(single_rows));
  for (bool a_first : {true, false}) {
    SCOPED_TRACE(a_first ? "a first" : "b first");
    std::vector<std::string> rows;
    std::string log;
    RunOverTheWire(&pb, phase1, merge, a_first ? std::vector<const TestTable*>{&a, &b}
                                               : std::vector<const TestTable*>{&b, &a},
                   &rows, &log);
    EXPECT_EQ(expected, rows);
    EXPECT_EQ("", log);
  }
}

// A decimal sum's overflow crosses the wire as a value and stays: an
// overflow on one sender beats a valid or NULL sum of the other in either
// order, two sums valid on their own may overflow when merged, and sums
// near both bounds that cancel do not. NULL is produced, and logged once,
// only where the merge finalises.
TEST_P(AggregationNodeTest, DecimalSumOverflowFromTwoSenders) {
  ColumnType dec = ColumnType::CreateDecimalType(38, 0);
  const std::string max38(38, '9');
  const std::string big = "6" + std::string(37, '0');
  std::vector<TestColumn> columns = {{"k", ColumnType(TYPE_INT)}, {"d", dec}};
  TestTable a("input", columns);
  TestTable b("input", columns);
  ASSERT_OK(a.AddCsv("1,5\n2," + big + "\n3," + max38 + "\n3,1\n4,\\N\n5,7\n6,-" + max38 +
                     "\n"));
  ASSERT_OK(b.AddCsv("1,6\n2," + big + "\n3,5\n4," + max38 + "\n4," + max38 + "\n5," +
                     max38 + "\n5,1\n6," + max38 + "\n"));
  PlanBuilder pb;
  int in = pb.AddTuple({TYPE_INT, dec});
  int mid = pb.AddTuple({TYPE_INT, dec});
  int out = pb.AddTuple({TYPE_INT, dec});
  PlanNodeSpec phase1 = AggNode(2, mid, {pb.SlotRef(in, 0)},
                                {AggExpr(SumDecimal(dec), {pb.SlotRef(in, 1)})}, false, false,
                                PlanBuilder::Source(1, in));
  PlanNodeSpec merge = AggNode(3, out, {pb.SlotRef(mid, 0)},
                               {AggExpr(SumDecimal(dec), {pb.SlotRef(mid, 1)})}, true, true,
                               PlanBuilder::Source(kWireNodeId, mid));
  for (bool a_first : {true, false}) {
    SCOPED_TRACE(a_first ? "a first" : "b first");
    std::vector<std::string> rows;
    std::string log;
    RunOverTheWire(&pb, phase1, merge, a_first ? std::vector<const TestTable*>{&a, &b}
                                               : std::vector<const TestTable*>{&b, &a},
                   &rows, &log);
    EXPECT_EQ(std::vector<std::string>({"1|11", "2|NULL", "3|NULL", "4|NULL", "5|NULL", "6|0"}),
              rows);
    EXPECT_EQ("Expression overflowed, returning NULL", log);
  }
  // The first phase alone (no finalize): a partial total past 38 digits
  // (key 3 of 'a') leaves as the overflow marker, not as 10^38, which a
  // merge could bring back into range; the others leave as they are.
  Decimal16Value marker(AggregateFunctions::DECIMAL_SUM_OVERFLOW);
  std::string marker_text;
  RawValue::PrintValue(&marker, dec, -1, &marker_text);
  PlanRunner first_phase;
  SetCodegen(&first_phase);
  first_phase.AddSource(1, &a, 3);
  std::vector<std::string> partials;
  ASSERT_OK(first_phase.Run(PlanBuilder::Flatten(phase1), pb.descriptor_table(), &partials));
  EXPECT_EQ(std::vector<std::string>({"1|5", "2|" + big, "3|" + marker_text, "4|NULL", "5|7",
                                      "6|-" + max38}),
            Sorted(partials));
  EXPECT_EQ("", first_phase.state()->ErrorLog());
}

// Count, sum, min, max, min of strings and group_concat per INT or STRING
// key, with NULL keys, values and strings: the first phase on two senders
// and the merge over the wire give what one phase over the union gives
// (group_concat's parts compared as multisets).
TEST_P(AggregationNodeTest, TwoPhaseOverTheWireEqualsSinglePhase) {
  TestTable a = Input("");
  TestTable b = Input("");
  std::mt19937 rng(3737);
  for (TestTable* t : {&a, &b}) {
    for (int i = 0; i < 3000; ++i) {
      std::string s;
      for (int n = static_cast<int>(rng() % 4); n > 0; --n) s += static_cast<char>('a' + rng() % 26);
      t->AddRow({rng() % 40 == 0 ? std::nullopt : std::optional<std::string>(std::to_string(rng() % 300)),
                 rng() % 10 == 0 ? std::nullopt
                                 : std::optional<std::string>(std::to_string(
                                       static_cast<int64_t>(rng() % 2000001) - 1000000)),
                 rng() % 10 == 0 ? std::nullopt : std::optional<std::string>(s)});
    }
  }
  TestTable all = Union(a, b);
  for (bool string_key : {false, true}) {
    SCOPED_TRACE(string_key ? "STRING key" : "INT key");
    GroupingPlan single(false, string_key);
    PlanRunner runner;
    SetCodegen(&runner);
    runner.AddSource(1, &all, 100);
    std::vector<std::string> expected;
    ASSERT_OK(runner.Run(PlanBuilder::Flatten(single.plan_), single.b_.descriptor_table(),
                         &expected));
    SortLastColumnParts(&expected);
    std::sort(expected.begin(), expected.end());
    ASSERT_GT(expected.size(), 250u);

    GroupingPlan two(true, string_key);
    std::vector<std::string> rows;
    std::string log;
    RunOverTheWire(&two.b_, two.phase1_, two.wire_merge_, {&a, &b}, &rows, &log);
    SortLastColumnParts(&rows);
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(expected, rows);
    EXPECT_EQ(std::string::npos, log.find("leaked")) << log;
  }
}

// ndv (HyperLogLog), PC, PCSA, variance and stddev per group: one phase
// equals update -> serialize -> merge -> finalize, and the exact figures
// hold on the way through.
TEST_P(AggregationNodeTest, EstimatorsAndVarianceSingleAndTwoPhase) {
  TestTable input = Input("");
  // Key 1: 1, 2, 3, 4 and a NULL; key 2: one value; key 3: 0..4999, each
  // twice; key NULL: only NULLs.
  for (int v : {1, 2, 3, 4}) input.AddRow({"1", std::to_string(v), "s"});
  input.AddRow({"1", std::nullopt, "s"});
  input.AddRow({"2", "7", "s"});
  for (int rep = 0; rep < 2; ++rep) {
    for (int v = 0; v < 5000; ++v) input.AddRow({"3", std::to_string(v * 7919), "s"});
  }
  input.AddRow({std::nullopt, std::nullopt, "s"});
  std::vector<Agg> aggs = {NdvBigint(),
                           PcBigint(false),
                           PcBigint(true),
                           VarianceBigint(VarianceForm::VARIANCE),
                           VarianceBigint(VarianceForm::VAR_POP),
                           VarianceBigint(VarianceForm::STDDEV),
                           VarianceBigint(VarianceForm::STDDEV_POP)};
  std::vector<std::vector<std::string>> results;
  for (bool two_phase : {false, true}) {
    SCOPED_TRACE(two_phase ? "two-phase" : "single-phase");
    PlanBuilder b;
    int in = b.AddTuple({TYPE_INT, TYPE_BIGINT, TYPE_STRING});
    std::vector<ColumnType> out_types = {TYPE_INT};
    for (size_t i = 0; i < aggs.size(); ++i) out_types.push_back(TYPE_STRING);
    int mid = b.AddTuple(out_types);
    int out = b.AddTuple(out_types);
    std::vector<TExpr> first;
    for (const Agg& agg : aggs) first.push_back(AggExpr(agg, {b.SlotRef(in, 1)}));
    PlanNodeSpec plan;
    if (!two_phase) {
      plan = AggNode(2, out, {b.SlotRef(in, 0)}, first, false, true, PlanBuilder::Source(1, in));
    } else {
      PlanNodeSpec phase1 =
          AggNode(2, mid, {b.SlotRef(in, 0)}, first, false, false, PlanBuilder::Source(1, in));
      std::vector<TExpr> merges;
      for (size_t i = 0; i < aggs.size(); ++i) {
        merges.push_back(AggExpr(aggs[i], {b.SlotRef(mid, static_cast<int>(i) + 1)}));
      }
      plan = AggNode(3, out, {b.SlotRef(mid, 0)}, merges, true, true, phase1);
    }
    PlanRunner runner;
    SetCodegen(&runner);
    runner.AddSource(1, &input, 100);  // several batches
    std::vector<std::string> rows;
    ASSERT_OK(runner.Run(PlanBuilder::Flatten(plan), b.descriptor_table(), &rows));
    ExpectNoLeaks(&runner);
    rows = Sorted(rows);
    ASSERT_EQ(4u, rows.size());
    EXPECT_EQ("1|4|", rows[0].substr(0, 4));
    EXPECT_NE(std::string::npos, rows[0].find("|1.66667|1.25|1.29099|1.11803"));
    EXPECT_EQ("2|1|", rows[1].substr(0, 4));
    EXPECT_NE(std::string::npos, rows[1].find("|0|0|0|0"));
    EXPECT_EQ("NULL|0|0|0|NULL|NULL|NULL|NULL", rows[3]);
    // HyperLogLog of 5000 distinct values, within its error.
    int ndv = std::stoi(rows[2].substr(2));
    EXPECT_GT(ndv, 4500);
    EXPECT_LT(ndv, 5500);
    results.push_back(rows);
  }
  EXPECT_EQ(results[0], results[1]);
}

// An intermediate that arrives with another length (another version, damaged
// bytes) fails the query with an error; the daemon goes on.
TEST_P(AggregationNodeTest, DamagedIncomingIntermediateFailsTheQuery) {
  for (const Agg& agg : {NdvBigint(), PcBigint(false), VarianceBigint(VarianceForm::STDDEV)}) {
    SCOPED_TRACE(agg.name);
    TestTable input("input", {{"k", ColumnType(TYPE_INT)}, {"i", ColumnType(TYPE_STRING)}});
    input.AddRow({"1", "abc"});
    PlanBuilder b;
    int in = b.AddTuple({TYPE_INT, TYPE_STRING});
    int out = b.AddTuple({TYPE_INT, TYPE_STRING});
    PlanNodeSpec plan = AggNode(2, out, {b.SlotRef(in, 0)}, {AggExpr(agg, {b.SlotRef(in, 1)})},
                                true, true, PlanBuilder::Source(1, in));
    PlanRunner runner;
    SetCodegen(&runner);
    runner.AddSource(1, &input);
    std::vector<std::string> rows;
    Status status = runner.Run(PlanBuilder::Flatten(plan), b.descriptor_table(), &rows);
    EXPECT_FALSE(status.ok());
    EXPECT_NE(std::string::npos, status.GetErrorMsg().find("intermediate that is NULL or not"))
        << status.GetErrorMsg();
  }
}

// More groups than the memory limit holds: Open fails with
// MEM_LIMIT_EXCEEDED and returns no row.
TEST_P(AggregationNodeTest, InputOverTheMemoryLimitFailsOpen) {
  TestTable input = Input("");
  for (int i = 0; i < 60000; ++i) input.AddRow({std::to_string(i), "1", "s"});
  GroupingPlan p(false, false);
  ExpectOpenOverTheMemoryLimit(p.plan_, p.b_, input, 1024, 2 * 1024 * 1024);
}


// count(*), sum, min, max and group_concat per key over a million random
// rows, against PostgreSQL (which starts its own server). group_concat
// appends in arrival order, so both sides' lists are compared as sorted
// parts. ORVEX_AGG_PG_ROWS sets another row count (a machine short of disk).
TEST_P(AggregationNodeTest, MatchesPostgres) {
  TestTable input = Input("");
  std::mt19937 rng(37);
  const char* rows_env = getenv("ORVEX_AGG_PG_ROWS");
  const int num_rows = rows_env != nullptr ? atoi(rows_env) : 1000000;
  for (int i = 0; i < num_rows; ++i) {
    std::string s;
    for (int n = 1 + static_cast<int>(rng() % 3); n > 0; --n) s += static_cast<char>('a' + rng() % 26);
    input.AddRow({rng() % 50 == 0 ? std::nullopt : std::optional<std::string>(std::to_string(rng() % 2000)),
                  rng() % 10 == 0 ? std::nullopt
                                  : std::optional<std::string>(std::to_string(
                                        static_cast<int64_t>(rng() % 2000001) - 1000000)),
                  rng() % 10 == 0 ? std::nullopt : std::optional<std::string>(s)});
  }
  GroupingPlan p(false, false);
  PlanRunner runner;
  SetCodegen(&runner);
  runner.AddSource(1, &input);
  std::vector<std::string> rows;
  ASSERT_OK(runner.Run(PlanBuilder::Flatten(p.plan_), p.b_.descriptor_table(), &rows));
  SortLastColumnParts(&rows);
  PostgresComparison postgres;
  ASSERT_EQ("", postgres.Start()) << "Could not start a PostgreSQL server to check against";
  ASSERT_EQ("", postgres.Load(input));
  std::vector<ColumnType> types = {TYPE_INT, TYPE_BIGINT, TYPE_BIGINT, TYPE_BIGINT, TYPE_BIGINT,
                                   TYPE_STRING, TYPE_STRING};
  EXPECT_EQ("", postgres.Compare(
                    "SELECT k, count(*), sum(v), min(v), max(v), min(s COLLATE \"C\"), "
                    "string_agg(s, ', ' ORDER BY s COLLATE \"C\") FROM input GROUP BY k",
                    types, rows));
}


// Grouping on BIGINT keys that share whole hashes in groups (only the key
// comparison tells them apart; under CRC32-C for every seed), one hot key
// that most rows carry, NULL keys, and enough distinct keys that the table
// doubles many times within batches: count, sum, min and max per group
// against PostgreSQL.
TEST_P(AggregationNodeTest, SkewedAndEqualHashKeysMatchPostgres) {
  TestTable input("skewed", {{"k", ColumnType(TYPE_BIGINT)}, {"v", ColumnType(TYPE_BIGINT)}});
  CpuInfo::Init();
  const std::vector<std::vector<int64_t>> groups = EqualHashBigints(40, 6, 2);
  ASSERT_FALSE(groups.empty());
  std::mt19937_64 rng(41);
  std::vector<int64_t> pool;
  for (int i = 0; i < 50000; ++i) pool.push_back(static_cast<int64_t>(rng()));
  for (int i = 0; i < 200000; ++i) {
    std::optional<std::string> key;
    const uint64_t pick = rng() % 100;
    if (pick < 30) {
      key = "-7";
    } else if (pick < 55) {
      const std::vector<int64_t>& group = groups[rng() % groups.size()];
      key = std::to_string(group[rng() % group.size()]);
    } else if (pick < 98) {
      key = std::to_string(pool[rng() % pool.size()]);
    }
    input.AddRow({key, rng() % 10 == 0 ? std::nullopt
                                       : std::optional<std::string>(std::to_string(
                                             static_cast<int64_t>(rng() % 2000001) - 1000000))});
  }
  PlanBuilder b;
  int in = b.AddTuple({TYPE_BIGINT, TYPE_BIGINT});
  int out = b.AddTuple({TYPE_BIGINT, TYPE_BIGINT, TYPE_BIGINT, TYPE_BIGINT, TYPE_BIGINT});
  TExpr v = b.SlotRef(in, 1);
  PlanNodeSpec plan =
      AggNode(2, out, {b.SlotRef(in, 0)},
              {AggExpr(CountStar(), {}), AggExpr(SumBigint(), {v}), AggExpr(MinMaxBigint(true), {v}),
               AggExpr(MinMaxBigint(false), {v})},
              false, true, PlanBuilder::Source(1, in));
  PlanRunner runner;
  SetCodegen(&runner);
  runner.AddSource(1, &input);
  std::vector<std::string> rows;
  ASSERT_OK(runner.Run(PlanBuilder::Flatten(plan), b.descriptor_table(), &rows));
  PostgresComparison postgres;
  ASSERT_EQ("", postgres.Start()) << "Could not start a PostgreSQL server to check against";
  ASSERT_EQ("", postgres.Load(input));
  EXPECT_EQ("", postgres.Compare("SELECT k, count(*), sum(v), min(v), max(v) FROM skewed GROUP BY k",
                                 std::vector<ColumnType>(5, TYPE_BIGINT), rows));
}

// The numeric aggregates the generated update computes inline, over one
// column of each case, without grouping and grouped by a constant key:
// min and max take the first non-NULL value as it is (so +-inf survive)
// and replace it only when strictly smaller or larger (so a NaN taken first
// stays and a later NaN is never taken); sum starts from zero; NULLs change
// nothing.
TEST_P(AggregationNodeTest, NumericAggregatesFollowOneRule) {
  struct Case {
    const char* doubles;  // one value per row
    const char* expected;  // min|max|sum|count(d)|count(*)
  };
  const Case cases[] = {
      {"inf", "Infinity|Infinity|Infinity|1|1"},
      {"-inf", "-Infinity|-Infinity|-Infinity|1|1"},
      {"inf\n-inf", "-Infinity|Infinity|NaN|2|2"},
      {"nan\n1\n-1", "NaN|NaN|NaN|3|3"},
      {"1\nnan\n-1", "-1|1|NaN|3|3"},
      {"-0\n0", "-0|-0|0|2|2"},
      {"\\N\n\\N", "NULL|NULL|NULL|0|2"},
      {"\\N\n2.5\n\\N\n-4", "-4|2.5|-1.5|2|4"},
      {"1.7976931348623157e308\n1.7976931348623157e308",
       "1.797693134862316e+308|1.797693134862316e+308|Infinity|2|2"},
  };
  for (bool grouped : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(grouped ? "grouped: " : "") + c.doubles);
      TestTable input("input", {{"d", ColumnType(TYPE_DOUBLE)}});
      ASSERT_OK(input.AddCsv(std::string(c.doubles) + "\n"));
      PlanBuilder b;
      int in = b.AddTuple({TYPE_DOUBLE});
      std::vector<ColumnType> out_types = {TYPE_DOUBLE, TYPE_DOUBLE, TYPE_DOUBLE, TYPE_BIGINT,
                                           TYPE_BIGINT};
      if (grouped) out_types.insert(out_types.begin(), TYPE_INT);
      int out = b.AddTuple(out_types);
      TExpr d = b.SlotRef(in, 0);
      std::vector<TExpr> grouping;
      if (grouped) grouping.push_back(ExprBuilder::IntLiteral(ColumnType(TYPE_INT), 7));
      PlanNodeSpec plan = AggNode(2, out, grouping,
                                  {AggExpr(MinMax(TYPE_DOUBLE, true), {d}),
                                   AggExpr(MinMax(TYPE_DOUBLE, false), {d}),
                                   AggExpr(Sum(TYPE_DOUBLE), {d}), AggExpr(Count(), {d}),
                                   AggExpr(CountStar(), {})},
                                  false, true, PlanBuilder::Source(1, in));
      PlanRunner runner;
      SetCodegen(&runner);
      runner.AddSource(1, &input, 2);
      std::vector<std::string> rows;
      ASSERT_OK(runner.Run(PlanBuilder::Flatten(plan), b.descriptor_table(), &rows));
      std::string expected = std::string(grouped ? "7|" : "") + c.expected;
      EXPECT_EQ(std::vector<std::string>({expected}), rows);
      EXPECT_EQ(Codegen() ? "Codegen Enabled" : "", ExecOptions(runner.root()));
    }
  }
}

// Every generated slot type: min, max and sum over BOOLEAN (min/max only),
// TINYINT, SMALLINT, INT, BIGINT, FLOAT; sums of the narrow integers widen
// to BIGINT and wrap at 64 bits, FLOAT sums in DOUBLE.
TEST_P(AggregationNodeTest, EveryGeneratedSlotType) {
  TestTable input("input", {{"b", ColumnType(TYPE_BOOLEAN)},
                            {"t", ColumnType(TYPE_TINYINT)},
                            {"s", ColumnType(TYPE_SMALLINT)},
                            {"i", ColumnType(TYPE_INT)},
                            {"l", ColumnType(TYPE_BIGINT)},
                            {"f", ColumnType(TYPE_FLOAT)}});
  ASSERT_OK(input.AddCsv("true,-128,-32768,-2147483648,9223372036854775807,1.5\n"
                         "false,127,32767,2147483647,1,-0.25\n"
                         "\\N,\\N,\\N,\\N,\\N,\\N\n"
                         "true,5,-3,7,9223372036854775807,nan\n"));
  const PrimitiveType types[] = {TYPE_BOOLEAN, TYPE_TINYINT, TYPE_SMALLINT, TYPE_INT,
                                 TYPE_BIGINT, TYPE_FLOAT};
  PlanBuilder b;
  int in = b.AddTuple({TYPE_BOOLEAN, TYPE_TINYINT, TYPE_SMALLINT, TYPE_INT, TYPE_BIGINT,
                       TYPE_FLOAT});
  std::vector<ColumnType> out_types;
  std::vector<TExpr> aggs;
  for (int c = 0; c < 6; ++c) {
    out_types.push_back(ColumnType(types[c]));
    out_types.push_back(ColumnType(types[c]));
    aggs.push_back(AggExpr(MinMax(types[c], true), {b.SlotRef(in, c)}));
    aggs.push_back(AggExpr(MinMax(types[c], false), {b.SlotRef(in, c)}));
    if (types[c] == TYPE_BOOLEAN) continue;
    Agg sum = Sum(types[c]);
    out_types.push_back(sum.type);
    aggs.push_back(AggExpr(sum, {b.SlotRef(in, c)}));
  }
  int out = b.AddTuple(out_types);
  PlanNodeSpec plan = AggNode(2, out, {}, aggs, false, true, PlanBuilder::Source(1, in));
  PlanRunner runner;
  SetCodegen(&runner);
  runner.AddSource(1, &input, 3);
  std::vector<std::string> rows;
  ASSERT_OK(runner.Run(PlanBuilder::Flatten(plan), b.descriptor_table(), &rows));
  EXPECT_EQ(std::vector<std::string>({"false|true|-128|127|4|-32768|32767|-4|-2147483648|"
                                      "2147483647|6|1|9223372036854775807|-1|-0.25|1.5|NaN"}),
            rows);
  EXPECT_EQ(Codegen() ? "Codegen Enabled" : "", ExecOptions(runner.root()));
}

// Two phases without grouping: the merging node adds the counts that
// arrive (not one per arriving row) and merges sums, minima and maxima.
TEST_P(AggregationNodeTest, TwoPhaseWithoutGrouping) {
  TestTable input = Input("1,10,a\n2,\\N,b\n3,-4,c\n4,6,d\n5,\\N,e\n");
  PlanBuilder b;
  int in = b.AddTuple({TYPE_INT, TYPE_BIGINT, TYPE_STRING});
  std::vector<ColumnType> types(5, ColumnType(TYPE_BIGINT));
  int mid = b.AddTuple(types);
  int out = b.AddTuple(types);
  TExpr v = b.SlotRef(in, 1);
  std::vector<Agg> aggs = {CountStar(), Count(), SumBigint(), MinMaxBigint(true),
                           MinMaxBigint(false)};
  PlanNodeSpec phase1 =
      AggNode(2, mid, {},
              {AggExpr(aggs[0], {}), AggExpr(aggs[1], {v}), AggExpr(aggs[2], {v}),
               AggExpr(aggs[3], {v}), AggExpr(aggs[4], {v})},
              false, false, PlanBuilder::Source(1, in));
  std::vector<TExpr> merges;
  for (int i = 0; i < 5; ++i) merges.push_back(AggExpr(aggs[i], {b.SlotRef(mid, i)}));
  // An exchange would bring several first-phase rows; one is enough to tell
  // a count that adds from one that counts rows.
  PlanNodeSpec plan = AggNode(3, out, {}, merges, true, true, phase1);
  PlanRunner runner;
  SetCodegen(&runner);
  runner.AddSource(1, &input, 2);
  std::vector<std::string> rows;
  ASSERT_OK(runner.Run(PlanBuilder::Flatten(plan), b.descriptor_table(), &rows));
  EXPECT_EQ(std::vector<std::string>({"5|3|12|-4|10"}), rows);
  EXPECT_EQ(Codegen() ? "Codegen Enabled" : "", ExecOptions(runner.root()));
  EXPECT_EQ(Codegen() ? "Codegen Enabled" : "", ExecOptions(runner.root()->child(0)));
}

// The loop without grouping asks for the lines ahead of each row's tuple,
// following the tuples while they lie one after another and starting again
// where they do not. Tuples here lie at irregular distances (each one's
// string between it and the next, 0 to a few KiB, some rows with no string)
// and batches hold 1, 7 or 1024 rows: every row is still counted once, and
// the aggregates equal those computed from the rows themselves.
TEST_P(AggregationNodeTest, WithoutGroupingOverTuplesAtIrregularDistances) {
  std::string csv;
  int64_t count_v = 0, sum_v = 0, min_v = INT64_MAX, max_v = INT64_MIN;
  const int kRows = 3000;
  std::mt19937 rng(11);
  for (int i = 0; i < kRows; ++i) {
    const bool null_v = i % 13 == 0;
    const int64_t v = static_cast<int64_t>(rng() % 2000001) - 1000000;
    const size_t len = i % 5 == 0 ? 0 : rng() % 4000;
    csv += std::to_string(i) + "," + (null_v ? std::string("\\N") : std::to_string(v)) + "," +
           std::string(len, static_cast<char>('a' + i % 26)) + "\n";
    if (!null_v) {
      ++count_v;
      sum_v += v;
      min_v = std::min(min_v, v);
      max_v = std::max(max_v, v);
    }
  }
  TestTable input = Input(csv);
  ASSERT_EQ(static_cast<size_t>(kRows), input.rows().size());
  const std::string expected = std::to_string(kRows) + "|" + std::to_string(count_v) + "|" +
                               std::to_string(sum_v) + "|" + std::to_string(min_v) + "|" +
                               std::to_string(max_v);
  for (int rows_per_batch : {1, 7, 1024}) {
    SCOPED_TRACE("rows per batch " + std::to_string(rows_per_batch));
    PlanBuilder b;
    int in = b.AddTuple({TYPE_INT, TYPE_BIGINT, TYPE_STRING});
    int out = b.AddTuple(std::vector<ColumnType>(5, ColumnType(TYPE_BIGINT)));
    TExpr v = b.SlotRef(in, 1);
    PlanNodeSpec plan = AggNode(
        2, out, {},
        {AggExpr(CountStar(), {}), AggExpr(Count(), {v}), AggExpr(SumBigint(), {v}),
         AggExpr(MinMaxBigint(true), {v}), AggExpr(MinMaxBigint(false), {v})},
        false, true, PlanBuilder::Source(1, in));
    PlanRunner runner;
    SetCodegen(&runner);
    runner.AddSource(1, &input, rows_per_batch);
    std::vector<std::string> rows;
    ASSERT_OK(runner.Run(PlanBuilder::Flatten(plan), b.descriptor_table(), &rows));
    EXPECT_EQ(std::vector<std::string>({expected}), rows);
    EXPECT_EQ(Codegen() ? "Codegen Enabled" : "", ExecOptions(runner.root()));
  }
}

// Aggregates and keys the generated update does not take keep the node on
// its interpreted loops, with the reason at verbose level 1; the results
// are the interpreted ones.
TEST_P(AggregationNodeTest, RefusedAggregatesStayInterpreted) {
  const std::string kString =
      "Could not codegen UpdateAggTuple because string, char, timestamp and decimal are not yet "
      "supported.";
  const std::string kGrouping =
      "Could not codegen UpdateAggTuple because codegen for the grouping exprs is not yet "
      "supported.";
  ColumnType dec = ColumnType::CreateDecimalType(10, 2);
  TestTable input("input", {{"s", ColumnType(TYPE_STRING)},
                            {"ts", ColumnType(TYPE_TIMESTAMP)},
                            {"d", dec},
                            {"v", ColumnType(TYPE_BIGINT)}});
  ASSERT_OK(input.AddCsv("b,2014-01-01 00:00:00,1.25,1\na,2014-01-01 00:00:00,2.50,2\n"));
  struct Case {
    const char* name;
    std::function<PlanNodeSpec(PlanBuilder*, int)> plan;
    std::string line;
    std::vector<std::string> rows;
  };
  const std::vector<Case> cases = {
      {"min over STRING",
       [](PlanBuilder* b, int in) {
         int out = b->AddTuple({TYPE_STRING});
         return AggNode(2, out, {}, {AggExpr(MinString(), {b->SlotRef(in, 0)})}, false, true,
                        PlanBuilder::Source(1, in));
       },
       kString, {"a"}},
      {"group_concat",
       [](PlanBuilder* b, int in) {
         int out = b->AddTuple({TYPE_STRING});
         return AggNode(2, out, {}, {AggExpr(GroupConcat(), {b->SlotRef(in, 0)})}, false, true,
                        PlanBuilder::Source(1, in));
       },
       kString, {"b, a"}},
      {"sum over DECIMAL",
       [dec](PlanBuilder* b, int in) {
         int out = b->AddTuple({dec});
         return AggNode(2, out, {}, {AggExpr(SumDecimal(dec), {b->SlotRef(in, 2)})}, false, true,
                        PlanBuilder::Source(1, in));
       },
       kString, {"3.75"}},
      {"grouped by TIMESTAMP",
       [](PlanBuilder* b, int in) {
         int out = b->AddTuple({TYPE_TIMESTAMP, TYPE_BIGINT});
         return AggNode(2, out, {b->SlotRef(in, 1)}, {AggExpr(SumBigint(), {b->SlotRef(in, 3)})},
                        false, true, PlanBuilder::Source(1, in));
       },
       kGrouping, {"2014-01-01 00:00:00|3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlanBuilder b;
    int in = b.AddTuple({ColumnType(TYPE_STRING), ColumnType(TYPE_TIMESTAMP), dec,
                         ColumnType(TYPE_BIGINT)});
    PlanNodeSpec plan = c.plan(&b, in);
    PlanRunner runner;
    SetCodegen(&runner);
    runner.AddSource(1, &input);
    std::vector<std::string> rows;
    std::vector<std::string> lines;
    {
      LogCapture capture(1);
      ASSERT_OK(runner.Run(PlanBuilder::Flatten(plan), b.descriptor_table(), &rows));
      lines = capture.lines();
    }
    EXPECT_EQ(c.rows, rows);
    EXPECT_EQ("", ExecOptions(runner.root()));
    bool logged = std::find(lines.begin(), lines.end(), c.line) != lines.end();
    EXPECT_EQ(Codegen(), logged);
  }
}

// The generated grouping loop over many random rows (NULL keys and values,
// groups spread over many batches and bucket resizes) gives the interpreted
// loop's rows, and both give a model's exact count, sum, min and max (ndv,
// an estimate, is compared between the paths); and a table that runs out of
// memory fails the query the same way on both.
TEST_P(AggregationNodeTest, GeneratedGroupingOverRandomRows) {
  TestTable input = Input("");
  std::mt19937 rng(41);
  struct Group {
    int64_t count = 0, count_v = 0;
    std::optional<int64_t> sum, min, max;
  };
  std::map<std::optional<int>, Group> model;
  for (int i = 0; i < 200000; ++i) {
    std::optional<int> k;
    if (rng() % 50 != 0) k = static_cast<int>(rng() % 20000);
    std::optional<int64_t> v;
    if (rng() % 10 != 0) v = static_cast<int64_t>(rng() % 2000001) - 1000000;
    input.AddRow({k ? std::optional<std::string>(std::to_string(*k)) : std::nullopt,
                  v ? std::optional<std::string>(std::to_string(*v)) : std::nullopt, "s"});
    Group& g = model[k];
    ++g.count;
    if (!v) continue;
    ++g.count_v;
    g.sum = g.sum.value_or(0) + *v;
    g.min = std::min(g.min.value_or(*v), *v);
    g.max = std::max(g.max.value_or(*v), *v);
  }
  auto text = [](const auto& v) { return v ? std::to_string(*v) : std::string("NULL"); };
  std::vector<std::string> expected;
  for (const auto& [k, g] : model) {
    expected.push_back(text(k) + "|" + std::to_string(g.count) + "|" + std::to_string(g.count_v) +
                       "|" + text(g.sum) + "|" + text(g.min) + "|" + text(g.max));
  }
  std::sort(expected.begin(), expected.end());
  // With 'ndv' a last column ndv(v).
  auto plan = [](PlanBuilder* b, bool ndv) {
    int in = b->AddTuple({TYPE_INT, TYPE_BIGINT, TYPE_STRING});
    std::vector<ColumnType> out_types = {TYPE_INT, TYPE_BIGINT, TYPE_BIGINT, TYPE_BIGINT,
                                         TYPE_BIGINT, TYPE_BIGINT};
    if (ndv) out_types.push_back(TYPE_STRING);
    int out = b->AddTuple(out_types);
    TExpr v = b->SlotRef(in, 1);
    std::vector<TExpr> aggs = {AggExpr(CountStar(), {}), AggExpr(Count(), {v}),
                               AggExpr(SumBigint(), {v}), AggExpr(MinMaxBigint(true), {v}),
                               AggExpr(MinMaxBigint(false), {v})};
    if (ndv) aggs.push_back(AggExpr(NdvBigint(), {v}));
    return AggNode(2, out, {b->SlotRef(in, 0)}, aggs, false, true, PlanBuilder::Source(1, in));
  };
  std::vector<std::string> by_path[2];
  for (bool codegen : {false, true}) {
    PlanBuilder b;
    PlanNodeSpec spec = plan(&b, true);
    PlanRunner runner;
    SetCodegen(&runner);
    runner.query_options()->__set_disable_codegen(!codegen);
    runner.AddSource(1, &input, 1000);
    ASSERT_OK(runner.Run(PlanBuilder::Flatten(spec), b.descriptor_table(), &by_path[codegen]));
    EXPECT_EQ(codegen ? "Codegen Enabled" : "", ExecOptions(runner.root()));
    std::sort(by_path[codegen].begin(), by_path[codegen].end());
  }
  EXPECT_GT(by_path[0].size(), 19000u);
  EXPECT_EQ(by_path[0], by_path[1]);
  std::vector<std::string> exact;
  for (const std::string& row : by_path[1]) exact.push_back(row.substr(0, row.rfind('|')));
  std::sort(exact.begin(), exact.end());
  EXPECT_EQ(expected, exact);

  // Without ndv, whose functions would meet the limit first ("UDF ERROR").
  PlanBuilder b;
  PlanNodeSpec spec = plan(&b, false);
  ExpectOpenOverTheMemoryLimit(spec, b, input, 1000, 1024 * 1024);
}

// ndv over INT, BIGINT, DOUBLE, STRING, DECIMAL (each slot width: the
// update hashes the bytes of the argument's precision) and TIMESTAMP
// arguments, without grouping and grouped, in one phase and in two (update
// -> serialize -> merge -> finalize): the generated update calls the
// module's HllUpdate instance of the argument's type and the generated
// merge its HllMerge, with the interpreted estimates; an incoming
// intermediate of another length fails the query on both paths.
TEST_P(AggregationNodeTest, NdvGeneratedAndInterpretedAgree) {
  const std::vector<ColumnType> types = {
      ColumnType(TYPE_INT), ColumnType(TYPE_BIGINT), ColumnType(TYPE_DOUBLE),
      ColumnType(TYPE_STRING), ColumnType::CreateDecimalType(9, 2),
      ColumnType::CreateDecimalType(18, 4), ColumnType::CreateDecimalType(38, 10),
      ColumnType(TYPE_TIMESTAMP)};
  size_t n = types.size();
  std::vector<TestColumn> schema = {{"k", ColumnType(TYPE_INT)}};
  for (size_t c = 0; c < n; ++c) schema.push_back({"c" + std::to_string(c), types[c]});
  TestTable input("input", schema);
  for (int v = 0; v < 3000; ++v) {
    char ts[32];
    snprintf(ts, sizeof(ts), "2020-01-%02d %02d:%02d:%02d", 1 + v / 1440, v / 60 % 24, v % 60, v % 7);
    input.AddRow({std::to_string(v % 3), std::to_string(v * 7919), std::to_string(v % 1000),
                  std::to_string(v * 0.5), "s" + std::to_string(v % 77),
                  std::to_string(v * 37) + "." + std::to_string(10 + v % 90),
                  "-" + std::to_string(v % 500) + ".0001",
                  "12345678901234567890123456." + std::to_string(1000000000 + v * 7919), ts});
  }
  std::vector<std::optional<std::string>> nulls(n + 1, std::nullopt);
  nulls[0] = "1";
  input.AddRow(nulls);
  auto run = [&](bool codegen, bool grouped, bool two_phase, std::vector<std::string>* rows) {
    PlanBuilder b;
    std::vector<ColumnType> in_types = {ColumnType(TYPE_INT)};
    in_types.insert(in_types.end(), types.begin(), types.end());
    int in = b.AddTuple(in_types);
    // Only the first n columns are aggregated.
    std::vector<ColumnType> types_out(n, ColumnType(TYPE_STRING));
    if (grouped) types_out.insert(types_out.begin(), ColumnType(TYPE_INT));
    int mid = b.AddTuple(types_out);
    int out = b.AddTuple(types_out);
    std::vector<TExpr> grouping;
    if (grouped) grouping.push_back(b.SlotRef(in, 0));
    std::vector<TExpr> first;
    for (size_t c = 0; c < n; ++c) first.push_back(AggExpr(Ndv(types[c].type), {b.SlotRef(in, c + 1)}));
    PlanNodeSpec plan;
    if (!two_phase) {
      plan = AggNode(2, out, grouping, first, false, true, PlanBuilder::Source(1, in));
    } else {
      PlanNodeSpec phase1 = AggNode(2, mid, grouping, first, false, false,
                                    PlanBuilder::Source(1, in));
      std::vector<TExpr> merge_grouping;
      if (grouped) merge_grouping.push_back(b.SlotRef(mid, 0));
      std::vector<TExpr> merges;
      for (size_t c = 0; c < n; ++c) {
        merges.push_back(AggExpr(Ndv(types[c].type), {b.SlotRef(mid, c + (grouped ? 1 : 0))}));
      }
      plan = AggNode(3, out, merge_grouping, merges, true, true, phase1);
    }
    PlanRunner runner;
    runner.query_options()->__set_disable_codegen(!codegen);
    runner.AddSource(1, &input, 500);
    ASSERT_OK(runner.Run(PlanBuilder::Flatten(plan), b.descriptor_table(), rows));
    ExpectNoLeaks(&runner);
    // The decimal and timestamp slot reads have no generated form yet, so
    // an update over them runs interpreted (the merge of the STRING
    // intermediates is generated); the first four are generated.
    const bool generated_inputs = n == 4;
    EXPECT_EQ(codegen && (generated_inputs || two_phase) ? "Codegen Enabled" : "",
              ExecOptions(runner.root()));
    if (two_phase) {
      EXPECT_EQ(codegen && generated_inputs ? "Codegen Enabled" : "",
                ExecOptions(runner.root()->child(0)));
    }
    std::sort(rows->begin(), rows->end());
  };
  for (size_t columns : {size_t{4}, types.size()}) {
    n = columns;
    for (bool grouped : {false, true}) {
      for (bool two_phase : {false, true}) {
        SCOPED_TRACE(std::string(grouped ? "grouped" : "not grouped") +
                     (two_phase ? ", two-phase" : "") + ", " + std::to_string(n) + " columns");
        std::vector<std::string> interpreted, generated;
        run(false, grouped, two_phase, &interpreted);
        run(Codegen(), grouped, two_phase, &generated);
        EXPECT_EQ(interpreted, generated);
        ASSERT_EQ(grouped ? 3u : 1u, generated.size());
        if (!grouped) {
          // 3000 distinct INTs, 77 distinct strings, 3000, 500 and 3000
          // distinct decimals and 3000 distinct timestamps, within the
          // estimator's error.
          // (Its estimates of the small BIGINTs and of the doubles here are
          // far off on both paths alike: that is the estimator's.)
          std::vector<std::string> estimates;
          std::stringstream split(generated[0]);
          for (std::string e; std::getline(split, e, '|');) estimates.push_back(e);
          ASSERT_EQ(n, estimates.size());
          const double bound = 0.1;
          const std::pair<size_t, int> exact[] = {{0, 3000}, {3, 77}, {4, 3000}, {5, 500}, {6, 3000}, {7, 3000}};
          for (const auto& e : exact) {
            if (e.first >= n) continue;
            EXPECT_NEAR(e.second, std::stoi(estimates[e.first]), bound * e.second + 1)
                << "column " << e.first << " (" << types[e.first].DebugString() << ")";
          }
        }
      }
    }
  }

  TestTable damaged("input", {{"i", ColumnType(TYPE_STRING)}});
  damaged.AddRow({"abc"});
  PlanBuilder b;
  int in = b.AddTuple({TYPE_STRING});
  int out = b.AddTuple({TYPE_STRING});
  PlanNodeSpec plan = AggNode(2, out, {}, {AggExpr(NdvBigint(), {b.SlotRef(in, 0)})}, true, true,
                              PlanBuilder::Source(1, in));
  PlanRunner runner;
  SetCodegen(&runner);
  runner.AddSource(1, &damaged);
  std::vector<std::string> rows;
  Status status = runner.Run(PlanBuilder::Flatten(plan), b.descriptor_table(), &rows);
  EXPECT_NE(std::string::npos, status.GetErrorMsg().find("intermediate that is NULL or not"))
      << status.GetErrorMsg();
  EXPECT_EQ(Codegen() ? "Codegen Enabled" : "", ExecOptions(runner.root()));
}

// A node that hands up an empty batch before each batch of its child.
class EmptyBatchesBetween : public ExecNode {
 public:
  EmptyBatchesBetween(ObjectPool* pool, const TPlanNode& tnode, const DescriptorTbl& descs)
    : ExecNode(pool, tnode, descs) {}
  Status Open(RuntimeState* state) override {
    RETURN_IF_ERROR(ExecNode::Open(state));
    return child(0)->Open(state);
  }
  Status GetNext(RuntimeState* state, RowBatch* batch, bool* eos) override {
    empty_next_ = !empty_next_;
    if (!empty_next_) {
      *eos = false;
      return Status::OK;
    }
    return child(0)->GetNext(state, batch, eos);
  }

 private:
  bool empty_next_ = true;
};

// The grouping loop looks rows up a window at a time (keys hashed and
// prefetched first, then each row in order): a table of batch shapes and
// key patterns, each interpreted and generated, against a model of the
// groups: count(*), count(v), sum(v), min(v), max(v) per key.
TEST_P(AggregationNodeTest, BatchEdgeCases) {
  typedef std::pair<std::optional<int>, std::optional<int64_t>> KV;
  struct Case {
    std::string name;
    std::vector<KV> rows;
    int batch_size = 1024;      // capacity of the runner's batches
    int rows_per_batch = 1024;  // what the source puts in one
    bool empty_batches = false;  // an empty batch before each batch
  };
  std::mt19937 rng(53);
  std::vector<Case> cases;
  {
    Case c;
    c.name = "one new key in the whole batch";
    for (int i = 0; i < 1024; ++i) c.rows.push_back({7, i});
    cases.push_back(c);
  }
  {
    // 3000 groups in batches of 1000: the buckets double and the node
    // array grows while a window is being looked up.
    Case c;
    c.name = "every key new, the table grows inside windows";
    c.rows_per_batch = 1000;
    for (int i = 0; i < 3000; ++i) c.rows.push_back({i * 7919, i});
    cases.push_back(c);
  }
  {
    // 300 keys in one chain, longer than a window, each met twice.
    Case c;
    c.name = "keys colliding in one bucket";
    std::vector<int> keys = KeysInOneBucket(300, 2);
    for (int round = 0; round < 2; ++round) {
      for (int k : keys) c.rows.push_back({k, round * 1000 + k % 1000});
    }
    cases.push_back(c);
  }
  {
    // A key repeats 257 rows later: across the windows of a batch.
    Case c;
    c.name = "repeats across window boundaries";
    for (int i = 0; i < 2000; ++i) {
      c.rows.push_back({i % 257 == 0 ? std::nullopt : std::optional<int>(i % 257),
                        i % 11 == 0 ? std::nullopt : std::optional<int64_t>(i)});
    }
    cases.push_back(c);
  }
  {
    Case c;
    c.name = "batches of one row";
    c.rows_per_batch = 1;
    for (int i = 0; i < 300; ++i) c.rows.push_back({static_cast<int>(rng() % 40), i});
    cases.push_back(c);
  }
  {
    Case c;
    c.name = "batches of two rows";
    c.batch_size = 2;
    c.rows_per_batch = 2;
    for (int i = 0; i < 300; ++i) c.rows.push_back({static_cast<int>(rng() % 40), i});
    cases.push_back(c);
  }
  {
    Case c;
    c.name = "empty batches between";
    c.rows_per_batch = 100;
    c.empty_batches = true;
    for (int i = 0; i < 1000; ++i) c.rows.push_back({static_cast<int>(rng() % 500), i});
    cases.push_back(c);
  }
  {
    Case c;
    c.name = "NULL and zero keys in one window";
    for (int i = 0; i < 600; ++i) {
      int pick = static_cast<int>(rng() % 4);
      c.rows.push_back({pick == 0 ? std::nullopt : std::optional<int>(pick - 2),
                        rng() % 5 == 0 ? std::nullopt : std::optional<int64_t>(i)});
    }
    cases.push_back(c);
  }
  {
    Case c;
    c.name = "empty input";
    c.empty_batches = true;
    cases.push_back(c);
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestTable input = Input("");
    struct Group {
      int64_t count = 0, count_v = 0;
      std::optional<int64_t> sum, min, max;
    };
    std::map<std::optional<int>, Group> model;
    for (const KV& kv : c.rows) {
      input.AddRow({kv.first ? std::optional<std::string>(std::to_string(*kv.first)) : std::nullopt,
                    kv.second ? std::optional<std::string>(std::to_string(*kv.second))
                              : std::nullopt,
                    "s"});
      Group& g = model[kv.first];
      ++g.count;
      if (!kv.second) continue;
      ++g.count_v;
      g.sum = g.sum.value_or(0) + *kv.second;
      g.min = std::min(g.min.value_or(*kv.second), *kv.second);
      g.max = std::max(g.max.value_or(*kv.second), *kv.second);
    }
    auto text = [](const auto& v) { return v ? std::to_string(*v) : std::string("NULL"); };
    std::vector<std::string> expected;
    for (const auto& [k, g] : model) {
      expected.push_back(text(k) + "|" + std::to_string(g.count) + "|" +
                         std::to_string(g.count_v) + "|" + text(g.sum) + "|" + text(g.min) +
                         "|" + text(g.max));
    }
    std::sort(expected.begin(), expected.end());

    PlanBuilder b;
    int in = b.AddTuple({TYPE_INT, TYPE_BIGINT, TYPE_STRING});
    int out = b.AddTuple({TYPE_INT, TYPE_BIGINT, TYPE_BIGINT, TYPE_BIGINT, TYPE_BIGINT,
                          TYPE_BIGINT});
    TExpr v = b.SlotRef(in, 1);
    PlanNodeSpec source = PlanBuilder::Source(1, in);
    if (c.empty_batches) source = PlanBuilder::Source(3, in).Child(source);
    PlanNodeSpec plan =
        AggNode(2, out, {b.SlotRef(in, 0)},
                {AggExpr(CountStar(), {}), AggExpr(Count(), {v}), AggExpr(SumBigint(), {v}),
                 AggExpr(MinMaxBigint(true), {v}), AggExpr(MinMaxBigint(false), {v})},
                false, true, source);
    PlanRunner runner(c.batch_size);
    SetCodegen(&runner);
    runner.AddSource(1, &input, c.rows_per_batch);
    runner.AddNode(3, [](ObjectPool* p, const TPlanNode& t, const DescriptorTbl& d) {
      return new EmptyBatchesBetween(p, t, d);
    });
    std::vector<std::string> rows;
    ASSERT_OK(runner.Run(PlanBuilder::Flatten(plan), b.descriptor_table(), &rows));
    EXPECT_EQ(Codegen() ? "Codegen Enabled" : "", ExecOptions(runner.root()));
    EXPECT_EQ(expected, Sorted(rows));
  }

  // The table runs out of memory inside a window (batches of 1000 rows, not
  // a multiple of the window): the query fails and no group's memory leaks.
  TestTable many = Input("");
  for (int i = 0; i < 60000; ++i) many.AddRow({std::to_string(i * 31), std::to_string(i), "s"});
  for (int rows_per_batch : {1000, 1}) {
    SCOPED_TRACE(rows_per_batch);
    GroupingPlan p(false, false);
    ExpectOpenOverTheMemoryLimit(p.plan_, p.b_, many, rows_per_batch, 2 * 1024 * 1024);
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, AggregationNodeTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Codegen" : "Interpreted";
                         });

}  // namespace
}  // namespace orvex
