// Copyright (c) the Orvex developers.

#include "exprs/native-udf-expr.h"

namespace orvex {

NativeUdfExpr::NativeUdfExpr(const TExprNode& node) : Expr(node) { binds_own_fn_ = true; }

Status NativeUdfExpr::Prepare(RuntimeState* state, const RowDescriptor& row_desc) {
  state_ = state;
  RETURN_IF_ERROR(PrepareChildren(state, row_desc));
  return Status(StatusCode::NOT_IMPLEMENTED_ERROR,
                "Native user function " + fn_.name.function_name + " cannot be called yet");
}

std::string NativeUdfExpr::DebugString() const {
  return "NativeUdfExpr(" + Expr::DebugString() + ")";
}

}  // namespace orvex
