// Copyright (c) the Orvex developers.
//
// The scalar math built-ins and the number-base conversions. The planner
// names each one by its mangled symbol, so the class name, the member names
// and the parameter types (template arguments included) are the interface:
// rename nothing here.
//
// Every member takes the expression it is bound to and the row, evaluates
// the expression's children on the row, writes a new value into the
// expression's result value and returns its address, or returns a null
// pointer for SQL NULL.

#ifndef ORVEX_EXPRS_MATH_FUNCTIONS_H
#define ORVEX_EXPRS_MATH_FUNCTIONS_H

#include <cstdint>

#include "runtime/string-parser.h"

namespace orvex {

class Expr;
struct ExprValue;
class TupleRow;

class MathFunctions {
 public:
  static void* Pi(Expr* e, TupleRow* row);
  static void* E(Expr* e, TupleRow* row);
  static void* Abs(Expr* e, TupleRow* row);
  static void* Sign(Expr* e, TupleRow* row);
  static void* Sin(Expr* e, TupleRow* row);
  static void* Asin(Expr* e, TupleRow* row);
  static void* Cos(Expr* e, TupleRow* row);
  static void* Acos(Expr* e, TupleRow* row);
  static void* Tan(Expr* e, TupleRow* row);
  static void* Atan(Expr* e, TupleRow* row);
  static void* Radians(Expr* e, TupleRow* row);
  static void* Degrees(Expr* e, TupleRow* row);
  static void* Ceil(Expr* e, TupleRow* row);
  static void* Floor(Expr* e, TupleRow* row);
  static void* Round(Expr* e, TupleRow* row);
  static void* RoundUpTo(Expr* e, TupleRow* row);
  static void* Exp(Expr* e, TupleRow* row);
  static void* Ln(Expr* e, TupleRow* row);
  static void* Log10(Expr* e, TupleRow* row);
  static void* Log2(Expr* e, TupleRow* row);
  static void* Log(Expr* e, TupleRow* row);
  static void* Pow(Expr* e, TupleRow* row);
  static void* Sqrt(Expr* e, TupleRow* row);
  static void* Rand(Expr* e, TupleRow* row);
  static void* RandSeed(Expr* e, TupleRow* row);

  static void* Bin(Expr* e, TupleRow* row);
  static void* HexInt(Expr* e, TupleRow* row);
  static void* HexString(Expr* e, TupleRow* row);
  static void* Unhex(Expr* e, TupleRow* row);
  static void* ConvInt(Expr* e, TupleRow* row);
  static void* ConvString(Expr* e, TupleRow* row);

  static void* PmodBigInt(Expr* e, TupleRow* row);
  static void* PmodDouble(Expr* e, TupleRow* row);
  static void* FmodFloat(Expr* e, TupleRow* row);
  static void* FmodDouble(Expr* e, TupleRow* row);
  static void* QuotientDouble(Expr* e, TupleRow* row);
  static void* QuotientBigInt(Expr* e, TupleRow* row);

  static void* Positive(Expr* e, TupleRow* row);
  // T: signed char, short, int, long, float, double.
  template <typename T>
  static void* Negative(Expr* e, TupleRow* row);
  static void* NegativeDecimal(Expr* e, TupleRow* row);

  // ISLEAST true: least, false: greatest. T: signed char, short, int, long,
  // float, double, TimestampValue.
  template <typename T, bool ISLEAST>
  static void* LeastGreatest(Expr* e, TupleRow* row);
  template <bool ISLEAST>
  static void* LeastGreatestString(Expr* e, TupleRow* row);
  template <bool ISLEAST>
  static void* LeastGreatestDecimal(Expr* e, TupleRow* row);

  // The digits of a base as their characters, digit v as character v.
  static const char* ALPHANUMERIC_CHARS;

  // Writes 'num' in base |to_base| into the result string of 'result': with
  // a negative base signed ("-" and the magnitude), with a positive base
  // the 64-bit pattern read as unsigned.
  static void DecimalToBase(int64_t num, int8_t to_base, ExprValue* result);

  // Reads the decimal digits of |num| as digits of 'from_base' (see the
  // definition for digits the base cannot hold) and applies the sign of
  // 'num'. False when the magnitude passes the largest BIGINT.
  static bool DecimalInBaseToDecimal(int64_t num, int8_t from_base, int64_t* result);

  // Turns the outcome of reading a number into what is printed: overflow
  // prints all 64 bits set, failure prints "0" (returns false).
  static bool HandleParseResult(int8_t dest_base, int64_t* num,
                                StringParser::ParseResult parse_res);
};

}  // namespace orvex

#endif
