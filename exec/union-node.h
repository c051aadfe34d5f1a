// Copyright (c) the Orvex developers.
//
// Produces one tuple per input row of each child in turn, computed by that
// child's list of result expressions, then one tuple per list of constant
// expressions (in fragment instance 0 only, so that a union spread over
// several instances returns its constant rows once). Every value is copied
// into tuples of the output batch, so a child batch is reused without
// handing its memory on.

#ifndef ORVEX_EXEC_UNION_NODE_H
#define ORVEX_EXEC_UNION_NODE_H

#include <memory>
#include <vector>

#include "exec/exec-node.h"
#include "runtime/row-batch.h"

namespace orvex {

class Tuple;

class UnionNode : public ExecNode {
 public:
  UnionNode(ObjectPool* pool, const TPlanNode& tnode, const DescriptorTbl& descs);

  Status Init(const TPlanNode& tnode) override;
  Status Prepare(RuntimeState* state) override;
  Status Open(RuntimeState* state) override;
  Status GetNext(RuntimeState* state, RowBatch* row_batch, bool* eos) override;
  void Close(RuntimeState* state) override;

 private:
  // Opens child child_idx_ and fetches its first batch.
  Status OpenCurrentChild(RuntimeState* state);

  // Evaluates 'exprs' into '*tuple' for the next rows of child_row_batch_
  // (or once, for a constant list) and commits the rows that pass the
  // conjuncts. True when the output batch is full or the limit is reached.
  bool EvalAndMaterializeExprs(const std::vector<Expr*>& exprs, bool const_exprs, Tuple** tuple,
                               RowBatch* row_batch);

  int tuple_id_;
  const TupleDescriptor* tuple_desc_;
  std::vector<SlotDescriptor*> materialized_slots_;
  std::vector<std::vector<Expr*>> const_result_expr_lists_;
  // The next constant list to produce.
  int const_result_expr_idx_;
  // List i computes the output tuple from a row of child i.
  std::vector<std::vector<Expr*>> result_expr_lists_;
  int child_idx_;
  std::unique_ptr<RowBatch> child_row_batch_;
  bool child_eos_;
  int child_row_idx_;
};

}  // namespace orvex

#endif
