// Copyright (c) the Orvex developers.

#include "exprs/string-literal.h"

#include "codegen/llvm-codegen.h"

namespace orvex {

// Holds a constant string: each constructor stores the value in result_ and sets ComputeFn, which
// returns the address of that value without looking at the row. Codegen hands the same address to
// the generated code. The node must therefore outlive that code, and result_ must not change after
// construction.
StringLiteral::StringLiteral(const TExprNode& node) : Expr(node) {
  result_.SetStringVal(node.string_literal.value);
  compute_fn_ = ComputeFn;
}

StringLiteral::StringLiteral(const StringValue& value) : Expr(ColumnType(TYPE_STRING)) {
  result_.SetStringVal(value);
  compute_fn_ = ComputeFn;
}

StringLiteral::StringLiteral(const std::string& value) : Expr(ColumnType(TYPE_STRING)) {
  result_.SetStringVal(value);
  compute_fn_ = ComputeFn;
}

Status StringLiteral::Prepare(RuntimeState* state, const RowDescriptor& row_desc) {
  return PrepareLiteral(ComputeFn);
}

// The pointer is never null, so a literal cannot yield SQL NULL.
void* StringLiteral::ComputeFn(Expr* e, TupleRow* row) {
  return &static_cast<StringLiteral*>(e)->result_.string_val;
}

llvm::Function* StringLiteral::Codegen(LlvmCodeGen* codegen) {
  CHECK_EQ(GetNumChildren(), 0);
  // The generated code reads the literal's bytes in place.
  llvm::Value* v = codegen->CastPtrToLlvmPtr(codegen->GetPtrType(type_), &result_.string_val);
  return CodegenConstantFn(codegen, "StringLiteral", v, false);
}

std::string StringLiteral::DebugString() const {
  return "StringLiteral(value=" + result_.string_copy + ")";
}

}  // namespace orvex
