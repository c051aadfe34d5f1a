// Copyright (c) the Orvex developers.
//
// The functions that choose among their arguments: isnull/nvl, nullif,
// nullifzero, zeroifnull, if, coalesce and the CASE without an operand. They
// evaluate a child only when its value can decide the result, and most of
// them return the chosen child's own value pointer: the caller must use it
// before that child is evaluated again.
//
// The planner names each function by its mangled symbol, template arguments
// included, so the instances below are an interface: see
// conditional-functions.cc for the list that exists.

#ifndef ORVEX_EXPRS_CONDITIONAL_FUNCTIONS_H
#define ORVEX_EXPRS_CONDITIONAL_FUNCTIONS_H

namespace orvex {

class Expr;
class TupleRow;

class ConditionalFunctions {
 public:
  static void* IsNull(Expr* e, TupleRow* row);
  template <typename T>
  static void* NullIf(Expr* e, TupleRow* row);
  static void* NullIfDecimal(Expr* e, TupleRow* row);
  template <typename T>
  static void* NullIfZero(Expr* e, TupleRow* row);
  static void* NullIfZeroDecimal(Expr* e, TupleRow* row);
  template <typename T>
  static void* ZeroIfNull(Expr* e, TupleRow* row);
  static void* ZeroIfNullDecimal(Expr* e, TupleRow* row);
  static void* IfFn(Expr* e, TupleRow* row);
  static void* Coalesce(Expr* e, TupleRow* row);

  // CASE without an operand: the first WHEN condition that is true picks its
  // THEN value. Bound in place of the planner's CASE function by the CASE
  // expression itself.
  static void* NoCaseComputeFn(Expr* e, TupleRow* row);
};

}  // namespace orvex

#endif
