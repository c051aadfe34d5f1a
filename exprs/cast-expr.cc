// Copyright (c) the Orvex developers.

#include "exprs/cast-expr.h"

namespace orvex {

CastExpr::CastExpr(const TExprNode& node) : Expr(node) {}

Status CastExpr::Prepare(RuntimeState* state, const RowDescriptor& row_desc) {
  RETURN_IF_ERROR(CheckOperands(1, 1, "Cast"));
  if (fn_.arg_types.size() != 2) {
    return Status(StatusCode::INTERNAL_ERROR,
                  "Cast with " + std::to_string(fn_.arg_types.size()) +
                      " argument types instead of a source and a target");
  }
  // The bound cast reads its operand as the source type and its result is
  // read as the node's type.
  PrimitiveType source = ThriftToType(fn_.arg_types[0].type);
  PrimitiveType target = ThriftToType(fn_.arg_types[1].type);
  PrimitiveType child = children_[0]->type().type;
  if ((child != source && child != TYPE_NULL) || target != type_.type) {
    return Status(StatusCode::INTERNAL_ERROR,
                  "Cast from " + children_[0]->type().DebugString() + " to " +
                      type_.DebugString() + " declared as " + TypeToString(source) + " to " +
                      TypeToString(target));
  }
  return Expr::Prepare(state, row_desc);
}

llvm::Function* CastExpr::Codegen(LlvmCodeGen* codegen) { return nullptr; }

bool CastExpr::IsJittable(LlvmCodeGen* codegen) const {
  if (type_.type == TYPE_STRING || children_[0]->type().type == TYPE_STRING) return false;
  return Expr::IsJittable(codegen);
}

std::string CastExpr::DebugString() const { return "CastExpr(" + Expr::DebugString() + ")"; }

}  // namespace orvex
