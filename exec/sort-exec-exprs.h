// Copyright (c) the Orvex developers.
//
// The expressions of an ORDER BY: the ordering expressions in two
// copies (a comparison holds the values of both rows at once, and an
// expression keeps its value in itself), and optionally the expressions that
// build the sort tuple from an input row.

#ifndef ORVEX_EXEC_SORT_EXEC_EXPRS_H
#define ORVEX_EXEC_SORT_EXEC_EXPRS_H

#include <vector>

#include "common/status.h"
#include "generated/PlanNodes_types.h"

namespace orvex {

class Expr;
class ObjectPool;
class RowDescriptor;
class RuntimeState;

class SortExecExprs {
 public:
  Status Init(const TSortInfo& sort_info, ObjectPool* pool);

  // The sort-tuple expressions against 'child_row_desc', the ordering
  // expressions against 'output_row_desc'; never compiled.
  Status Prepare(RuntimeState* state, const RowDescriptor& child_row_desc,
                 const RowDescriptor& output_row_desc);
  Status Open(RuntimeState* state);
  void Close(RuntimeState* state);

  // For nodes that build sort tuples: the plan must give sort-tuple
  // expressions, one per materialized slot of the output's only tuple and
  // of that slot's type, and one direction and NULL placement per ordering
  // expression. A plan that does not is refused here rather than trusted.
  Status CheckSortTuple(const TSortInfo& sort_info, const RowDescriptor& output_row_desc) const;

  const std::vector<Expr*>& lhs_ordering_exprs() const { return lhs_ordering_exprs_; }
  const std::vector<Expr*>& rhs_ordering_exprs() const { return rhs_ordering_exprs_; }
  const std::vector<Expr*>& sort_tuple_slot_exprs() const { return sort_tuple_slot_exprs_; }
  bool materialize_tuple() const { return materialize_tuple_; }

 private:
  std::vector<Expr*> lhs_ordering_exprs_;
  std::vector<Expr*> rhs_ordering_exprs_;
  bool materialize_tuple_ = false;
  std::vector<Expr*> sort_tuple_slot_exprs_;
};

}  // namespace orvex

#endif
