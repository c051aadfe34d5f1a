// Copyright (c) the Orvex developers.
//
// The SQL operators over DECIMAL operands. Decimal expressions are never
// compiled, so these are their only implementation; plans name them by
// symbol (exprs/builtins/decimal.tsv).

#ifndef ORVEX_EXPRS_DECIMAL_OPERATORS_H
#define ORVEX_EXPRS_DECIMAL_OPERATORS_H

#include "common/status.h"
#include "runtime/decimal-value.h"

namespace orvex {

class Expr;
class TupleRow;

// Between the storage widths. Widening only sign-extends; narrowing keeps
// the low-order bits and sets 'overflow' (never clears it) when the
// unscaled integer does not fit the narrower integer.
Decimal8Value Decimal4ToDecimal8(const Decimal4Value& v, bool* overflow);
Decimal16Value Decimal4ToDecimal16(const Decimal4Value& v, bool* overflow);
Decimal16Value Decimal8ToDecimal16(const Decimal8Value& v, bool* overflow);
Decimal4Value Decimal8ToDecimal4(const Decimal8Value& v, bool* overflow);
Decimal4Value Decimal16ToDecimal4(const Decimal16Value& v, bool* overflow);
Decimal8Value Decimal16ToDecimal8(const Decimal16Value& v, bool* overflow);

class DecimalOperators {
 public:
  static void* Add_decimal_decimal(Expr* e, TupleRow* row);
  static void* Subtract_decimal_decimal(Expr* e, TupleRow* row);
  static void* Multiply_decimal_decimal(Expr* e, TupleRow* row);
  static void* Divide_decimal_decimal(Expr* e, TupleRow* row);
  static void* Mod_decimal_decimal(Expr* e, TupleRow* row);

  static void* Eq_decimal_decimal(Expr* e, TupleRow* row);
  static void* Ne_decimal_decimal(Expr* e, TupleRow* row);
  static void* Ge_decimal_decimal(Expr* e, TupleRow* row);
  static void* Gt_decimal_decimal(Expr* e, TupleRow* row);
  static void* Le_decimal_decimal(Expr* e, TupleRow* row);
  static void* Lt_decimal_decimal(Expr* e, TupleRow* row);

  // For a node bound to one of the arithmetic operators: whether the
  // planner's result scale is one the operator can produce. The plan comes
  // from outside, so a wrong one fails preparation instead of a value
  // operation's invariant. OK for every other function.
  static Status CheckResultType(const Expr& e);
};

}  // namespace orvex

#endif
