// Copyright (c) the Orvex developers.

#include "exprs/timestamp-literal.h"

#include <sstream>

namespace orvex {

// Converts the seconds once and keeps the timestamp in the node's own result_, which evaluation
// reads back, so result_ must not be overwritten afterwards.
TimestampLiteral::TimestampLiteral(double seconds) : Expr(ColumnType(TYPE_TIMESTAMP)) {
  result_.timestamp_val = TimestampValue(seconds);
  compute_fn_ = ComputeFn;
}

Status TimestampLiteral::Prepare(RuntimeState* state, const RowDescriptor& row_desc) {
  return PrepareLiteral(ComputeFn);
}

// Never reads the row; the returned pointer is into the node and is valid only while the node
// lives.
void* TimestampLiteral::ComputeFn(Expr* e, TupleRow* row) {
  return &static_cast<TimestampLiteral*>(e)->result_.timestamp_val;
}

std::string TimestampLiteral::DebugString() const {
  std::stringstream out;
  out << "TimestampLiteral(value=" << result_.timestamp_val.DebugString() << ")";
  return out.str();
}

}  // namespace orvex
