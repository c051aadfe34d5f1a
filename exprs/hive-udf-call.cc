// Copyright (c) the Orvex developers.

#include "exprs/hive-udf-call.h"

namespace orvex {

// Stands for a Java function call whose Prepare readies its children first, so an error of theirs
// comes back ahead of the not-implemented status that names the function.
HiveUdfCall::HiveUdfCall(const TExprNode& node) : Expr(node) { binds_own_fn_ = true; }

Status HiveUdfCall::Prepare(RuntimeState* state, const RowDescriptor& row_desc) {
  state_ = state;
  RETURN_IF_ERROR(PrepareChildren(state, row_desc));
  return Status(StatusCode::NOT_IMPLEMENTED_ERROR,
                "Java user function " + fn_.name.function_name + " cannot be called yet");
}

std::string HiveUdfCall::DebugString() const { return "HiveUdfCall(" + Expr::DebugString() + ")"; }

}  // namespace orvex
