// Copyright (c) the Orvex developers.
//
// The SQL functions of one DECIMAL argument: its declared precision and
// scale, its magnitude, and its ceiling, floor, rounding and truncation
// (the last two also to a constant scale). Rounding itself is the decimal
// operators'; these check what the planner fixed and choose the operation.
// Plans name them by symbol (exprs/builtins/decimal.tsv).

#ifndef ORVEX_EXPRS_DECIMAL_FUNCTIONS_H
#define ORVEX_EXPRS_DECIMAL_FUNCTIONS_H

#include "common/status.h"

namespace orvex {

class Expr;
class TupleRow;

class DecimalFunctions {
 public:
  // The argument's declared precision or scale, as INT. The argument is not
  // evaluated: the result is never NULL, also for a NULL value.
  static void* Precision(Expr* e, TupleRow* row);
  static void* Scale(Expr* e, TupleRow* row);

  // The magnitude, of the argument's own type.
  static void* Abs(Expr* e, TupleRow* row);

  // To scale 0.
  static void* Ceil(Expr* e, TupleRow* row);
  static void* Floor(Expr* e, TupleRow* row);
  static void* Round(Expr* e, TupleRow* row);
  static void* Truncate(Expr* e, TupleRow* row);

  // round(d, s) and truncate(d, s) with a constant s: to the scale of the
  // result type, or for a negative s to a multiple of 10^-s.
  static void* RoundTo(Expr* e, TupleRow* row);
  static void* TruncateTo(Expr* e, TupleRow* row);

  // For a node bound to one of these: whether the planner's types are the
  // ones the function produces (Abs: the argument's type; the rounding
  // functions: scale 0, Truncate no wider than its argument; RoundTo and
  // TruncateTo: a function call whose scale argument is a constant). OK for
  // every other function.
  static Status CheckResultType(const Expr& e);
};

}  // namespace orvex

#endif
