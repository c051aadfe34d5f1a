// Copyright (c) the Orvex developers.

#include "exprs/arithmetic-expr.h"

namespace orvex {

ArithmeticExpr::ArithmeticExpr(const TExprNode& node) : Expr(node) {}

Status ArithmeticExpr::Prepare(RuntimeState* state, const RowDescriptor& row_desc) {
  RETURN_IF_ERROR(CheckOperands(1, 2, "Arithmetic expression"));
  return Expr::Prepare(state, row_desc);
}

llvm::Function* ArithmeticExpr::Codegen(LlvmCodeGen* codegen) { return nullptr; }

std::string ArithmeticExpr::DebugString() const {
  return "ArithmeticExpr(" + Expr::DebugString() + ")";
}

}  // namespace orvex
