// Copyright (c) the Orvex developers.
//
// The SQL string functions, URL extraction included, under the
// compute-function convention: each takes its calling expression and the
// current row and returns a pointer to its value, null for SQL NULL. The
// planner binds them by symbol, so names, templates and parameters are the
// interface. Positions and lengths count bytes; T is the integer type of a
// count or position argument (int for INT, long for BIGINT).

#ifndef ORVEX_EXPRS_STRING_FUNCTIONS_H
#define ORVEX_EXPRS_STRING_FUNCTIONS_H

namespace orvex {

class Expr;
class TupleRow;

class StringFunctions {
 public:
  static void* Length(Expr* e, TupleRow* row);
  static void* Lower(Expr* e, TupleRow* row);
  static void* Upper(Expr* e, TupleRow* row);
  static void* InitCap(Expr* e, TupleRow* row);
  static void* Reverse(Expr* e, TupleRow* row);
  static void* Translate(Expr* e, TupleRow* row);
  static void* Trim(Expr* e, TupleRow* row);
  static void* Ltrim(Expr* e, TupleRow* row);
  static void* Rtrim(Expr* e, TupleRow* row);
  static void* Ascii(Expr* e, TupleRow* row);
  static void* Instr(Expr* e, TupleRow* row);
  static void* Locate(Expr* e, TupleRow* row);
  template <class T>
  static void* LocatePos(Expr* e, TupleRow* row);
  static void* RegexpReplace(Expr* e, TupleRow* row);
  template <class T>
  static void* RegexpExtract(Expr* e, TupleRow* row);
  static void* Concat(Expr* e, TupleRow* row);
  static void* ConcatWs(Expr* e, TupleRow* row);
  static void* FindInSet(Expr* e, TupleRow* row);
  template <class T>
  static void* Substring(Expr* e, TupleRow* row);
  template <class T>
  static void* Left(Expr* e, TupleRow* row);
  template <class T>
  static void* Right(Expr* e, TupleRow* row);
  template <class T>
  static void* Space(Expr* e, TupleRow* row);
  template <class T>
  static void* Repeat(Expr* e, TupleRow* row);
  template <class T>
  static void* Lpad(Expr* e, TupleRow* row);
  template <class T>
  static void* Rpad(Expr* e, TupleRow* row);
  static void* ParseUrl(Expr* e, TupleRow* row);
  static void* ParseUrlKey(Expr* e, TupleRow* row);
};

}  // namespace orvex

#endif
