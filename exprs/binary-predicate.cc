// Copyright (c) the Orvex developers.

#include "exprs/binary-predicate.h"

namespace orvex {

BinaryPredicate::BinaryPredicate(const TExprNode& node) : Predicate(node) {}

Status BinaryPredicate::Prepare(RuntimeState* state, const RowDescriptor& row_desc) {
  RETURN_IF_ERROR(CheckOperands(2, 2, "Comparison"));
  return Expr::Prepare(state, row_desc);
}

llvm::Function* BinaryPredicate::Codegen(LlvmCodeGen* codegen) { return nullptr; }

std::string BinaryPredicate::DebugString() const {
  return "BinaryPredicate(" + Expr::DebugString() + ")";
}

}  // namespace orvex
