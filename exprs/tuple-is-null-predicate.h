// Copyright (c) the Orvex developers.
//
// Whether every listed tuple that the row may hold as null is absent: the
// planner puts it over the tuples an outer join may leave null.

#ifndef ORVEX_EXPRS_TUPLE_IS_NULL_PREDICATE_H
#define ORVEX_EXPRS_TUPLE_IS_NULL_PREDICATE_H

#include "exprs/predicate.h"

namespace orvex {

class TupleIsNullPredicate : public Predicate {
 public:
  explicit TupleIsNullPredicate(const TExprNode& node);
  ~TupleIsNullPredicate() override {}

  // Its value depends on the row, not on children.
  bool IsConstant() const override { return false; }
  std::string DebugString() const override;
  Status Prepare(RuntimeState* state, const RowDescriptor& row_desc) override;

  static void* ComputeFn(Expr* e, TupleRow* row);

 private:
  std::vector<int32_t> tuple_ids_;
  // Row positions of the listed tuples the row may hold as null.
  std::vector<int32_t> tuple_idxs_;
};

}  // namespace orvex

#endif
