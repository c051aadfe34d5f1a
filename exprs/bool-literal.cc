// Copyright (c) the Orvex developers.

#include "exprs/bool-literal.h"

#include "codegen/llvm-codegen.h"

#include <sstream>

namespace orvex {

// Keeps the constant in result_.bool_val and serves it on two paths. Interpreted evaluation calls
// ReturnValue, which ignores the row and hands out the address of that field, so the pointer is
// good only as long as the node. Codegen instead bakes the value at that moment into a function
// that returns it, never NULL.
BoolLiteral::BoolLiteral(const TExprNode& node) : Expr(node) {
  result_.bool_val = node.bool_literal.value;
  compute_fn_ = ReturnValue;
}

BoolLiteral::BoolLiteral(bool value) : Expr(ColumnType(TYPE_BOOLEAN)) {
  result_.bool_val = value;
  compute_fn_ = ReturnValue;
}

Status BoolLiteral::Prepare(RuntimeState* state, const RowDescriptor& row_desc) {
  return PrepareLiteral(ReturnValue);
}

void* BoolLiteral::ReturnValue(Expr* e, TupleRow* row) {
  return &static_cast<BoolLiteral*>(e)->result_.bool_val;
}

llvm::Function* BoolLiteral::Codegen(LlvmCodeGen* codegen) {
  CHECK_EQ(GetNumChildren(), 0);
  return CodegenConstantFn(codegen, "BoolLiteral",
                           result_.bool_val ? codegen->true_value() : codegen->false_value(),
                           false);
}

std::string BoolLiteral::DebugString() const {
  std::stringstream out;
  out << "BoolLiteral(value=" << (result_.bool_val ? 1 : 0) << ")";
  return out.str();
}

}  // namespace orvex
