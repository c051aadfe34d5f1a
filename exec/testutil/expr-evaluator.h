// Copyright (c) the Orvex developers.
//
// Expressions evaluated the way operators evaluate them, for tests of
// expressions and built-ins: the tree is built from its TExpr node list
// (Expr::CreateExprTree), prepared against a row of one tuple (binding each
// built-in by its symbol) and opened in a test fragment; rows are made from
// text values as TestTable reads them.
//
//   PlanBuilder b;
//   int t = b.AddTuple({TYPE_INT, TYPE_INT});
//   ExprEvaluator eval(&b, t);
//   Expr* e;
//   ASSERT_TRUE(eval.Prepare(ExprBuilder::Call("add", {b.SlotRef(t, 0), b.SlotRef(t, 1)}), &e).ok());
//   EXPECT_EQ("3", eval.Eval(e, {"1", "2"}));

#ifndef ORVEX_EXEC_TESTUTIL_EXPR_EVALUATOR_H
#define ORVEX_EXEC_TESTUTIL_EXPR_EVALUATOR_H

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/status.h"
#include "exec/testutil/plan-builder.h"
#include "exec/testutil/plan-runner.h"
#include "exec/testutil/test-source-node.h"
#include "generated/Exprs_types.h"

namespace orvex {

class Expr;
class MemPool;
class MemTracker;
class RowDescriptor;
class TupleRow;

class ExprEvaluator {
 public:
  // Rows are tuple 'tuple_id' of 'builder', whose descriptor table is
  // complete.
  // 'set_options' (may be empty) changes the fragment's query options
  // before the fragment starts (code generation is off unless it says
  // otherwise).
  ExprEvaluator(PlanBuilder* builder, int tuple_id,
                const std::function<void(TQueryOptions*)>& set_options = nullptr);
  ~ExprEvaluator();

  // Builds, prepares and opens 'texpr'; the first error is returned. The
  // fragment's generated code is compiled between Prepare and Open, as the
  // fragment executor does, and only once: a call of a UDF-ABI function
  // (which runs as generated code) must be the first such call prepared by
  // this evaluator. A tree that was built is in '*expr' even when a later
  // step fails, so that a test can close it; the evaluator closes it too.
  Status Prepare(const TExpr& texpr, Expr** expr);

  // A row of the tuple holding 'values' (NULL as nullopt); valid while the
  // evaluator lives. Values that do not parse are a fatal check.
  TupleRow* MakeRow(const TestTable::Row& values);

  // The value of 'expr' on a row of 'values' as RawValue prints it, "NULL"
  // for NULL.
  std::string Eval(Expr* expr, const TestTable::Row& values);
  static std::string Print(const void* value, const ColumnType& type);

  RuntimeState* state() { return fragment_.state(); }
  const RowDescriptor& row_desc() const { return *row_desc_; }

 private:
  TestFragment fragment_;
  int tuple_id_;
  std::unique_ptr<RowDescriptor> row_desc_;
  std::unique_ptr<MemTracker> tracker_;
  std::unique_ptr<MemPool> pool_;
  std::vector<Expr*> exprs_;
};

}  // namespace orvex

#endif
