// Copyright (c) the Orvex developers.

#include "exec/sort-exec-exprs.h"

#include "exprs/expr.h"
#include "gutil/strings/substitute.h"
#include "runtime/descriptors.h"

using strings::Substitute;

namespace orvex {

// Holds the expressions of a sort and takes them through their life cycle: Init builds them, then
// Prepare, Open and Close pass over the same lists. The ordering expressions are built twice from
// one description, giving the left and right side of a comparison separate trees. Init also
// records whether there are expressions that fill the sort tuple; the later steps and
// CheckSortTuple depend on that flag, so Init must come first.
Status SortExecExprs::Init(const TSortInfo& sort_info, ObjectPool* pool) {
  RETURN_IF_ERROR(Expr::CreateExprTrees(pool, sort_info.ordering_exprs, &lhs_ordering_exprs_));
  RETURN_IF_ERROR(Expr::CreateExprTrees(pool, sort_info.ordering_exprs, &rhs_ordering_exprs_));
  materialize_tuple_ = sort_info.__isset.sort_tuple_slot_exprs;
  if (materialize_tuple_) {
    RETURN_IF_ERROR(
        Expr::CreateExprTrees(pool, sort_info.sort_tuple_slot_exprs, &sort_tuple_slot_exprs_));
  }
  return Status::OK;
}

Status SortExecExprs::Prepare(RuntimeState* state, const RowDescriptor& child_row_desc,
                              const RowDescriptor& output_row_desc) {
  // The tuple expressions read the child's rows, while the ordering expressions below read the
  // output rows, that is, the sort tuple once it is filled. Swapping the descriptors would bind
  // slots to the wrong row.
  if (materialize_tuple_) {
    RETURN_IF_ERROR(Expr::Prepare(sort_tuple_slot_exprs_, state, child_row_desc, true));
  }
  RETURN_IF_ERROR(Expr::Prepare(lhs_ordering_exprs_, state, output_row_desc, true));
  return Expr::Prepare(rhs_ordering_exprs_, state, output_row_desc, true);
}

Status SortExecExprs::Open(RuntimeState* state) {
  if (materialize_tuple_) RETURN_IF_ERROR(Expr::Open(sort_tuple_slot_exprs_, state));
  RETURN_IF_ERROR(Expr::Open(lhs_ordering_exprs_, state));
  return Expr::Open(rhs_ordering_exprs_, state);
}

void SortExecExprs::Close(RuntimeState* state) {
  if (materialize_tuple_) Expr::Close(sort_tuple_slot_exprs_, state);
  Expr::Close(lhs_ordering_exprs_, state);
  Expr::Close(rhs_ordering_exprs_, state);
}

Status SortExecExprs::CheckSortTuple(const TSortInfo& sort_info,
                                     const RowDescriptor& output_row_desc) const {
  const size_t num_keys = sort_info.ordering_exprs.size();
  // Direction and NULL placement are lists parallel to the keys, so a shorter one would leave a
  // key without its setting.
  if (sort_info.is_asc_order.size() != num_keys || sort_info.nulls_first.size() != num_keys) {
    return Status(Substitute("A sort over $0 ordering expressions has $1 directions and $2 "
                             "NULL placements.",
                             num_keys, sort_info.is_asc_order.size(),
                             sort_info.nulls_first.size()));
  }
  if (output_row_desc.tuple_descriptors().size() != 1) {
    return Status(Substitute("A sort's output rows must have one tuple, not $0.",
                             output_row_desc.tuple_descriptors().size()));
  }
  if (!materialize_tuple_) return Status("A sort needs the expressions of its sort tuple.");
  const TupleDescriptor* desc = output_row_desc.tuple_descriptors()[0];
  size_t expr_idx = 0;
  for (const SlotDescriptor* slot : desc->slots()) {
    // Expressions exist for materialized slots alone. If the second of three slots is not
    // materialized, the third is checked against expression 1.
    if (!slot->is_materialized()) continue;
    // Stops before indexing past the end; the count below then reports the shortage.
    if (expr_idx >= sort_tuple_slot_exprs_.size()) break;
    if (!(sort_tuple_slot_exprs_[expr_idx]->type() == slot->type())) {
      return Status(Substitute("Sort-tuple expression $0 is of type $1, its slot of type $2.",
                               expr_idx, sort_tuple_slot_exprs_[expr_idx]->type().DebugString(),
                               slot->type().DebugString()));
    }
    ++expr_idx;
  }
  size_t num_materialized = 0;
  for (const SlotDescriptor* slot : desc->slots()) num_materialized += slot->is_materialized();
  // Also catches surplus expressions, which the loop does not notice: two slots with three
  // expressions of matching types get through it and fail here.
  if (num_materialized != sort_tuple_slot_exprs_.size()) {
    return Status(Substitute("A sort tuple of $0 materialized slots has $1 expressions.",
                             num_materialized, sort_tuple_slot_exprs_.size()));
  }
  return Status::OK;
}

}  // namespace orvex
