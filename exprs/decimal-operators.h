// Copyright (c) the Orvex developers.
//
// The SQL operators over DECIMAL operands, the casts to and from DECIMAL and
// the rounding they share with the decimal functions. Decimal expressions
// are never compiled, so these are their only implementation; plans name
// them by symbol (exprs/builtins/decimal.tsv).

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

  // CASE a WHEN w THEN t ... END over a DECIMAL operand: the WHEN values
  // have the operand's type and match on equal unscaled integers.
  static void* Case_decimal(Expr* e, TupleRow* row);

  // The direction in which rounding drops digits.
  enum DecimalRoundOp {
    TRUNCATE = 0,  // toward zero
    FLOOR = 1,     // toward negative infinity
    CEIL = 2,      // toward positive infinity
    ROUND = 3,     // to the nearest; a half goes away from zero
  };

  // -1, 0 or 1: the step, in units of the last kept digit, to add to 'v'
  // (unscaled, at 'src_scale') once it has been cut toward zero to
  // 'dst_scale'. 'dst_scale' may be negative (rounding to tens, hundreds,
  // ...); src_scale - dst_scale must be a power of ten T holds.
  template <typename T>
  static T RoundDelta(const DecimalValue<T>& v, int src_scale, int dst_scale,
                      const DecimalRoundOp& op);

  // Child 0 rounded by 'op' to the scale of e's type, into e's result;
  // NULL for a NULL child and, with the overflow message, for a value that
  // does not fit e's type.
  static void* RoundDecimal(Expr* e, TupleRow* row, const DecimalRoundOp& op);

  // Child 0 (of two) rounded by 'op' to a multiple of 10^rounding_scale;
  // e's type has scale 0.
  static void* RoundDecimalNegativeScale(Expr* e, TupleRow* row, const DecimalRoundOp& op,
                                         int rounding_scale);

  // Into DECIMAL.
  static void* Cast_char_decimal(Expr* e, TupleRow* row);
  static void* Cast_short_decimal(Expr* e, TupleRow* row);
  static void* Cast_int_decimal(Expr* e, TupleRow* row);
  static void* Cast_long_decimal(Expr* e, TupleRow* row);
  static void* Cast_float_decimal(Expr* e, TupleRow* row);
  static void* Cast_double_decimal(Expr* e, TupleRow* row);
  static void* Cast_StringValue_decimal(Expr* e, TupleRow* row);
  static void* Cast_decimal_decimal(Expr* e, TupleRow* row);

  // Out of DECIMAL. Never NULL for a value: integers take the low-order
  // bits of the whole part.
  static void* Cast_decimal_char(Expr* e, TupleRow* row);
  static void* Cast_decimal_short(Expr* e, TupleRow* row);
  static void* Cast_decimal_int(Expr* e, TupleRow* row);
  static void* Cast_decimal_long(Expr* e, TupleRow* row);
  static void* Cast_decimal_float(Expr* e, TupleRow* row);
  static void* Cast_decimal_double(Expr* e, TupleRow* row);
  static void* Cast_decimal_StringValue(Expr* e, TupleRow* row);
  static void* Cast_decimal_TimestampValue(Expr* e, TupleRow* row);
  static void* Cast_decimal_bool(Expr* e, TupleRow* row);

  // For a node bound to a decimal operator, cast or function: whether the
  // planner's types are ones the function can produce and read (a storage
  // width of 4, 8 or 16 bytes, the result scale of an arithmetic operator,
  // the result type of a rounding function). The plan comes from outside,
  // so a wrong one fails preparation instead of a value operation's
  // invariant. OK for every other function.
  static Status CheckResultType(const Expr& e);

  // An error when e's type or a child's is a DECIMAL without a storage
  // width (a precision outside 1 to 38 or a scale outside 0 to precision).
  static Status CheckDecimalWidths(const Expr& e);

  // e's decimal result set from a value, at the width of e's type; NULL
  // and the overflow message when the value does not fit e's type.
  static void* SetDecimalVal(Expr* e, int64_t val);
  static void* SetDecimalVal(Expr* e, double val);
  static void* SetDecimalVal(Expr* e, const ColumnType& val_type, const Decimal4Value& val);
  static void* SetDecimalVal(Expr* e, const ColumnType& val_type, const Decimal8Value& val);
  static void* SetDecimalVal(Expr* e, const ColumnType& val_type, const Decimal16Value& val);
};

}  // namespace orvex

#endif
