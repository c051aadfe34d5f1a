// Copyright (c) the Orvex developers.

#include "exec/testutil/expr-evaluator.h"

#include <glog/logging.h>

#include "exprs/expr.h"
#include "runtime/descriptors.h"
#include "runtime/mem-pool.h"
#include "runtime/mem-tracker.h"
#include "runtime/raw-value.h"
#include "runtime/runtime-state.h"
#include "runtime/tuple-row.h"
#include "runtime/tuple.h"

namespace orvex {

// Evaluates expression trees on rows made from text, inside a test fragment that lives as long as
// the evaluator. The constructor sets up the fragment, the descriptor of a row of one tuple and
// the pool that row memory comes from. Prepare brings a tree to the opened state and remembers it,
// and Eval then chains MakeRow, GetValue and Print on it.
ExprEvaluator::ExprEvaluator(PlanBuilder* builder, int tuple_id,
                             const std::function<void(TQueryOptions*)>& set_options)
  : tuple_id_(tuple_id) {
  if (set_options) set_options(fragment_.query_options());
  Status status = fragment_.Init(builder->descriptor_table());
  CHECK(status.ok()) << status.GetErrorMsg();
  row_desc_.reset(new RowDescriptor(fragment_.descs(), {tuple_id}, {false}));
  tracker_.reset(new MemTracker(-1, "rows", state()->instance_mem_tracker()));
  pool_.reset(new MemPool(tracker_.get()));
}

ExprEvaluator::~ExprEvaluator() {
  // The pool charges its memory to tracker_, so it is freed before the tracker leaves its parent.
  Expr::Close(exprs_, state());
  pool_->FreeAll();
  tracker_->UnregisterFromParent();
}

Status ExprEvaluator::Prepare(const TExpr& texpr, Expr** expr) {
  *expr = nullptr;
  Expr* root = nullptr;
  Status status = Expr::CreateExprTree(state()->obj_pool(), texpr, &root);
  // A tree that could not be built leaves '*expr' null and stays out of exprs_, so the destructor
  // does not close it.
  if (!status.ok()) return status;
  status = Expr::Prepare(root, state(), *row_desc_, !state()->codegen_enabled());
  // A built tree is closed with the evaluator, whatever happens next.
  exprs_.push_back(root);
  *expr = root;
  if (!status.ok()) return status;
  fragment_.CompileGeneratedCode();
  status = Expr::Open({root}, state());
  return status;
}

TupleRow* ExprEvaluator::MakeRow(const TestTable::Row& values) {
  const TupleDescriptor* desc = row_desc_->tuple_descriptors()[0];
  // Values go to slots by position, so a NULL at the end has to be given as nullopt, not left out.
  CHECK_EQ(values.size(), desc->slots().size());
  Tuple* tuple = Tuple::Create(desc->byte_size(), pool_.get());
  for (size_t i = 0; i < values.size(); ++i) {
    const SlotDescriptor* slot = desc->slots()[i];
    if (!values[i].has_value()) {
      tuple->SetNull(slot->null_indicator_offset());
      continue;
    }
    Status status = TestTable::WriteSlot(*values[i], slot->type(),
                                         tuple->GetSlot(slot->tuple_offset()), pool_.get());
    CHECK(status.ok()) << status.GetErrorMsg();
  }
  // A row is an array of tuple pointers, and with one tuple a single pointer is the whole row.
  TupleRow* row = reinterpret_cast<TupleRow*>(pool_->Allocate(sizeof(Tuple*)));
  row->SetTuple(0, tuple);
  return row;
}

std::string ExprEvaluator::Print(const void* value, const ColumnType& type) {
  std::string text;
  RawValue::PrintValue(value, type, -1, &text);
  return text;
}

std::string ExprEvaluator::Eval(Expr* expr, const TestTable::Row& values) {
  // Each call takes a new tuple and row from the pool, which gives nothing back before the
  // destructor.
  return Print(expr->GetValue(MakeRow(values)), expr->type());
}

}  // namespace orvex
