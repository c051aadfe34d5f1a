// Copyright (c) the Orvex developers.

#include "exprs/date-literal.h"

namespace orvex {

DateLiteral::DateLiteral(const TExprNode& node) : Expr(node) {
  result_.bigint_val = node.date_literal.value;
}

Status DateLiteral::Prepare(RuntimeState* state, const RowDescriptor& row_desc) {
  return Status(StatusCode::INTERNAL_ERROR, "Date literals cannot be evaluated");
}

}  // namespace orvex
