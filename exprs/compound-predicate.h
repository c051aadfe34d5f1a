// Copyright (c) the Orvex developers.
//
// AND, OR and NOT. The planner names the compute functions below by symbol;
// AND and OR always evaluate both operands.

#ifndef ORVEX_EXPRS_COMPOUND_PREDICATE_H
#define ORVEX_EXPRS_COMPOUND_PREDICATE_H

#include "exprs/predicate.h"

namespace orvex {

class CompoundPredicate : public Predicate {
 public:
  explicit CompoundPredicate(const TExprNode& node);
  ~CompoundPredicate() override {}

  llvm::Function* Codegen(LlvmCodeGen* codegen) override;
  std::string DebugString() const override;
  Status Prepare(RuntimeState* state, const RowDescriptor& row_desc) override;

  static void* AndComputeFn(Expr* e, TupleRow* row);
  static void* OrComputeFn(Expr* e, TupleRow* row);
  static void* NotComputeFn(Expr* e, TupleRow* row);

 private:
  // The IR of AND ('is_and') or OR, and of NOT; null when a child has none.
  llvm::Function* CodegenBinary(LlvmCodeGen* codegen, bool is_and);
  llvm::Function* CodegenNot(LlvmCodeGen* codegen);
};

}  // namespace orvex

#endif
