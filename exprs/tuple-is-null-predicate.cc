// Copyright (c) the Orvex developers.

#include "exprs/tuple-is-null-predicate.h"

#include <sstream>

#include "runtime/descriptors.h"

namespace orvex {

// Tests a row for absent tuples in two stages: Prepare resolves the plan node's tuple ids to row
// positions and installs ComputeFn, which then reads just those positions, so Prepare must succeed
// before rows are evaluated.
TupleIsNullPredicate::TupleIsNullPredicate(const TExprNode& node)
  : Predicate(node), tuple_ids_(node.tuple_is_null_pred.tuple_ids) {}

Status TupleIsNullPredicate::Prepare(RuntimeState* state, const RowDescriptor& row_desc) {
  RETURN_IF_ERROR(PrepareChildren(state, row_desc));
  if (!children_.empty()) {
    return Status(StatusCode::INTERNAL_ERROR, "Tuple-is-null predicate with children");
  }
  tuple_idxs_.clear();
  for (int32_t id : tuple_ids_) {
    int idx = TupleIdxInRow(row_desc, id);
    if (idx == RowDescriptor::INVALID_IDX) {
      return Status(StatusCode::INTERNAL_ERROR,
                    "Tuple-is-null predicate over tuple " + std::to_string(id) +
                        ", which the row does not hold");
    }
    // A tuple that is never null would force false on every row, so it is dropped: of ids 3 and 5
    // with only 5 nullable, 5 alone decides.
    if (row_desc.TupleIsNullable(idx)) tuple_idxs_.push_back(idx);
  }
  compute_fn_ = ComputeFn;
  return Status::OK;
}

void* TupleIsNullPredicate::ComputeFn(Expr* e, TupleRow* row) {
  TupleIsNullPredicate* p = static_cast<TupleIsNullPredicate*>(e);
  // Stays true if no position was kept; one present tuple settles it as false.
  p->result_.bool_val = true;
  for (int idx : p->tuple_idxs_) {
    if (row->GetTuple(idx) != nullptr) {
      p->result_.bool_val = false;
      break;
    }
  }
  // Points into the predicate itself, so the next call overwrites it.
  return &p->result_.bool_val;
}

std::string TupleIsNullPredicate::DebugString() const {
  std::stringstream out;
  out << "TupleIsNullPredicate(tupleids=[";
  for (size_t i = 0; i < tuple_ids_.size(); ++i) {
    if (i > 0) out << " ";
    out << tuple_ids_[i];
  }
  out << "])";
  return out.str();
}

}  // namespace orvex
