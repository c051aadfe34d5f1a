// Copyright (c) the Orvex developers.
//
// CASE with an operand, one compute function per operand type (the DECIMAL
// one is a decimal operator). The children are the operand, WHEN/THEN pairs
// and the optional ELSE value; exprs/case-expr.h evaluates them.

#include <cstdint>

#include "exprs/case-expr.h"
#include "exprs/compute-functions.h"
#include "exprs/expr.h"
#include "runtime/string-value.h"
#include "runtime/timestamp-value.h"

namespace orvex {

void* ComputeFunctions::Case_bool(Expr* e, TupleRow* row) {
  return CaseWithOperand<uint8_t>(e, row);
}
void* ComputeFunctions::Case_char(Expr* e, TupleRow* row) {
  return CaseWithOperand<signed char>(e, row);
}
void* ComputeFunctions::Case_short(Expr* e, TupleRow* row) {
  return CaseWithOperand<short>(e, row);
}
void* ComputeFunctions::Case_int(Expr* e, TupleRow* row) {
  return CaseWithOperand<int>(e, row);
}
void* ComputeFunctions::Case_long(Expr* e, TupleRow* row) {
  return CaseWithOperand<long>(e, row);
}
void* ComputeFunctions::Case_float(Expr* e, TupleRow* row) {
  return CaseWithOperand<float>(e, row);
}
void* ComputeFunctions::Case_double(Expr* e, TupleRow* row) {
  return CaseWithOperand<double>(e, row);
}
void* ComputeFunctions::Case_StringValue(Expr* e, TupleRow* row) {
  return CaseWithOperand<StringValue>(e, row);
}
void* ComputeFunctions::Case_TimestampValue(Expr* e, TupleRow* row) {
  return CaseWithOperand<TimestampValue>(e, row);
}

}  // namespace orvex
