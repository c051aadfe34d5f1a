// Copyright (c) the Orvex developers.
//
// The arithmetic and bitwise operators: one operand ("bitnot") or two. The
// node binds the operator function the planner names for the operand types.

#ifndef ORVEX_EXPRS_ARITHMETIC_EXPR_H
#define ORVEX_EXPRS_ARITHMETIC_EXPR_H

#include "exprs/expr.h"

namespace orvex {

class ArithmeticExpr : public Expr {
 public:
  explicit ArithmeticExpr(const TExprNode& node);
  ~ArithmeticExpr() override {}

  llvm::Function* Codegen(LlvmCodeGen* codegen) override;
  std::string DebugString() const override;
  Status Prepare(RuntimeState* state, const RowDescriptor& row_desc) override;
};

}  // namespace orvex

#endif
