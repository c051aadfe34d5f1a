// Copyright (c) the Orvex developers.
//
// CASE with an operand, one compute function per operand type. The children
// are the operand, WHEN/THEN pairs and the optional ELSE value; a child is
// evaluated only when it can decide the result, and the chosen value is the
// child's own pointer, not a copy. The child count was checked when the CASE
// expression was prepared.

#include <cstdint>

#include <glog/logging.h>

#include "exprs/case-expr.h"
#include "exprs/compute-functions.h"
#include "exprs/expr.h"
#include "runtime/string-value.h"
#include "runtime/timestamp-value.h"

namespace orvex {

namespace {

// 'T' is the operand's representation; a BOOLEAN is compared as its byte.
// Equality is the type's own: IEEE for FLOAT and DOUBLE, so a NaN operand
// matches nothing and -0 matches 0.
template <typename T>
void* CaseWithOperand(Expr* e, TupleRow* row) {
  CaseExpr* expr = static_cast<CaseExpr*>(e);
  CHECK(expr->has_case_expr() == true);
  const int num_children = e->GetNumChildren();
  const bool has_else = expr->has_else_expr();
  const int pair_limit = has_else ? num_children - 1 : num_children;
  void* operand = e->GetChild(0)->GetValue(row);
  if (operand != nullptr) {
    const T value = *reinterpret_cast<const T*>(operand);
    for (int i = 1; i + 1 < pair_limit; i += 2) {
      void* when = e->GetChild(i)->GetValue(row);
      if (when != nullptr && *reinterpret_cast<const T*>(when) == value) {
        return e->GetChild(i + 1)->GetValue(row);
      }
    }
  }
  return has_else ? e->GetChild(num_children - 1)->GetValue(row) : nullptr;
}

}  // namespace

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
