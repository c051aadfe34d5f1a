// Copyright (c) the Orvex developers.
//
// x IN (...) and x NOT IN (...): child 0 is the tested value, children 1 and
// up the list.

#ifndef ORVEX_EXPRS_IN_PREDICATE_H
#define ORVEX_EXPRS_IN_PREDICATE_H

#include "exprs/predicate.h"

namespace orvex {

class InPredicate : public Predicate {
 public:
  explicit InPredicate(const TExprNode& node);
  ~InPredicate() override {}

  llvm::Function* Codegen(LlvmCodeGen* codegen) override;
  std::string DebugString() const override;
  Status Prepare(RuntimeState* state, const RowDescriptor& row_desc) override;

  static void* ComputeFn(Expr* e, TupleRow* row);

  bool is_not_in() const { return is_not_in_; }

 private:
  // The list when every value is a literal: their values, null for NULL,
  // read once instead of once per row.
  template <typename T>
  static void* LiteralListFn(Expr* e, TupleRow* row);

  const bool is_not_in_;
  std::vector<void*> literal_values_;
};

}  // namespace orvex

#endif
