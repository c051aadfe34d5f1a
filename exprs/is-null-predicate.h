// Copyright (c) the Orvex developers.
//
// x IS NULL and x IS NOT NULL; never NULL itself.

#ifndef ORVEX_EXPRS_IS_NULL_PREDICATE_H
#define ORVEX_EXPRS_IS_NULL_PREDICATE_H

#include "exprs/predicate.h"

namespace orvex {

class IsNullPredicate : public Predicate {
 public:
  explicit IsNullPredicate(const TExprNode& node);
  ~IsNullPredicate() override {}

  llvm::Function* Codegen(LlvmCodeGen* codegen) override;
  std::string DebugString() const override;
  Status Prepare(RuntimeState* state, const RowDescriptor& row_desc) override;

  static void* ComputeFn(Expr* e, TupleRow* row);

 private:
  const bool is_not_null_;
};

}  // namespace orvex

#endif
