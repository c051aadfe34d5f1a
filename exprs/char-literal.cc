// Copyright (c) the Orvex developers.

#include "exprs/char-literal.h"

namespace orvex {

// Holds a fixed CHAR value in result_ and gives its bytes to each evaluation, whatever the row.
// Both constructors set ComputeFn, and Prepare passes the same function to PrepareLiteral.
CharLiteral::CharLiteral(const std::string& value)
  : Expr(ColumnType::CreateCharType(static_cast<int32_t>(value.size()))) {
  result_.SetStringVal(value);
  compute_fn_ = ComputeFn;
}

CharLiteral::CharLiteral(uint8_t* buffer, int len) : Expr(ColumnType::CreateCharType(len)) {
  // Stores the pointer alone, so a later write to the buffer changes what evaluation sees.
  result_.string_val.ptr = reinterpret_cast<char*>(buffer);
  result_.string_val.len = len;
  compute_fn_ = ComputeFn;
}

Status CharLiteral::Prepare(RuntimeState* state, const RowDescriptor& row_desc) {
  return PrepareLiteral(ComputeFn);
}

void* CharLiteral::ComputeFn(Expr* e, TupleRow* row) {
  return static_cast<CharLiteral*>(e)->result_.string_val.ptr;
}

std::string CharLiteral::DebugString() const {
  return "CharLiteral(value=" + result_.string_copy + ")";
}

}  // namespace orvex
