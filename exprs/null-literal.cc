// Copyright (c) the Orvex developers.

#include "exprs/null-literal.h"

#include "codegen/llvm-codegen.h"

namespace orvex {

// Evaluates to SQL NULL in both modes: interpreted callers get a null pointer as the value, while
// generated callers get a constant function built from the type's null return value.
NullLiteral::NullLiteral(const TExprNode& node) : Expr(node) { compute_fn_ = ReturnValue; }

NullLiteral::NullLiteral(PrimitiveType type) : Expr(ColumnType(type)) { compute_fn_ = ReturnValue; }

Status NullLiteral::Prepare(RuntimeState* state, const RowDescriptor& row_desc) {
  return PrepareLiteral(ReturnValue);
}

// Reads neither argument, so both may be null.
void* NullLiteral::ReturnValue(Expr* e, TupleRow* row) { return nullptr; }

llvm::Function* NullLiteral::Codegen(LlvmCodeGen* codegen) {
  CHECK_EQ(GetNumChildren(), 0);
  return CodegenConstantFn(codegen, "NullLiteral", GetNullReturnValue(codegen), true);
}

}  // namespace orvex
