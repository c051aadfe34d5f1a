// Copyright (c) the Orvex developers.

#include "exprs/null-literal.h"

namespace orvex {

NullLiteral::NullLiteral(const TExprNode& node) : Expr(node) { compute_fn_ = ReturnValue; }

NullLiteral::NullLiteral(PrimitiveType type) : Expr(ColumnType(type)) { compute_fn_ = ReturnValue; }

Status NullLiteral::Prepare(RuntimeState* state, const RowDescriptor& row_desc) {
  return PrepareLiteral(ReturnValue);
}

void* NullLiteral::ReturnValue(Expr* e, TupleRow* row) { return nullptr; }

llvm::Function* NullLiteral::Codegen(LlvmCodeGen* codegen) { return nullptr; }

}  // namespace orvex
