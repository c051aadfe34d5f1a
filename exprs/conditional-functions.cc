// Copyright (c) the Orvex developers.

#include "exprs/conditional-functions.h"

#include <cstdint>

#include <glog/logging.h>

#include "exprs/case-expr.h"
#include "exprs/expr.h"
#include "runtime/decimal-value.h"
#include "runtime/string-value.h"
#include "runtime/timestamp-value.h"
#include "runtime/tuple.h"

namespace orvex {

namespace {

// Equality as SQL sees it: IEEE for FLOAT and DOUBLE (NaN equals nothing,
// -0 equals 0), the value classes' own for the rest.
template <typename T>
bool SqlEquals(const T& a, const T& b) {
  return a == b;
}

// A BOOLEAN value is its byte: a condition is true when the byte is 1.
inline bool IsTrue(const void* v) { return *reinterpret_cast<const uint8_t*>(v) == 1; }

// Runs Fn<DecimalValue of the expression's own width>::Run(args...).
template <template <typename> class Fn, typename... Args>
void* ByDecimalWidth(const Expr* e, Args... args) {
  // The width comes from the expression's own type, and no child's type is looked at. An op that
  // reads children as T therefore needs them to have that same width: with an 8-byte result type,
  // NullIfOp reads 8 bytes from both arguments.
  switch (e->type().GetByteSize()) {
    case 4: return Fn<Decimal4Value>::Run(args...);
    case 8: return Fn<Decimal8Value>::Run(args...);
    case 16: return Fn<Decimal16Value>::Run(args...);
    default:
      CHECK(false);
      return nullptr;
  }
}

// A struct and not a function, because ByDecimalWidth takes a class template as its parameter.
// NullIf with a fixed T and NullIfDecimal share it.
template <typename T>
struct NullIfOp {
  static void* Run(Expr* e, TupleRow* row) {
    void* a = e->GetChild(0)->GetValue(row);
    // A NULL first argument already settles the result, so the second is not evaluated.
    if (a == nullptr) return nullptr;
    void* b = e->GetChild(1)->GetValue(row);
    // NULL equals nothing, so nullif(5, NULL) is 5. The pointer a is still in use after child 1
    // has run, so evaluating child 1 must leave child 0's value in place.
    if (b == nullptr) return a;
    // Read with LoadSlot: a 16-byte DECIMAL slot is only 8-aligned.
    return SqlEquals(LoadSlot<T>(a), LoadSlot<T>(b)) ? nullptr : a;
  }
};

template <typename T>
struct NullIfZeroDecimalOp {
  static void* Run(Expr* e, TupleRow* row) {
    void* v = e->GetChild(0)->GetValue(row);
    // The null test has to come first, since LoadSlot reads through the pointer. No scale is
    // needed to compare with zero.
    if (v == nullptr || LoadSlot<T>(v).value() == 0) return nullptr;
    return v;
  }
};

// Takes the result slot instead of a row, as no child is read; the type of T(0) tells Set which
// width to store.
template <typename T>
struct ZeroDecimalOp {
  static void* Run(ExprValue* result) { return result->Set(T(0)); }
};

}  // namespace

// Passes pointers through without reading the value, so it needs no type parameter. When both
// arguments are NULL the result is NULL.
void* ConditionalFunctions::IsNull(Expr* e, TupleRow* row) {
  CHECK(e->GetNumChildren() == 2);
  void* v = e->GetChild(0)->GetValue(row);
  if (v != nullptr) return v;
  return e->GetChild(1)->GetValue(row);
}

// T must be the value type of both children, as nothing here checks it. For doubles, nullif(-0.0,
// 0.0) is NULL, while nullif(NaN, NaN) returns the NaN.
template <typename T>
void* ConditionalFunctions::NullIf(Expr* e, TupleRow* row) {
  CHECK(e->GetNumChildren() == 2);
  return NullIfOp<T>::Run(e, row);
}

// The expression is passed twice: once to choose the width, once as the argument handed on to Run.
void* ConditionalFunctions::NullIfDecimal(Expr* e, TupleRow* row) {
  CHECK(e->GetNumChildren() == 2);
  return ByDecimalWidth<NullIfOp>(e, e, row);
}

// Unlike the DECIMAL form, this copies the value into result_, so the next evaluation of the same
// expression overwrites it. A NaN is kept, and -0.0 counts as zero.
template <typename T>
void* ConditionalFunctions::NullIfZero(Expr* e, TupleRow* row) {
  CHECK(e->GetNumChildren() == 1);
  void* v = e->GetChild(0)->GetValue(row);
  if (v == nullptr) return nullptr;
  T value = *reinterpret_cast<const T*>(v);
  if (value == 0) return nullptr;
  return e->result_.Set(value);
}

void* ConditionalFunctions::NullIfZeroDecimal(Expr* e, TupleRow* row) {
  CHECK(e->GetNumChildren() == 1);
  return ByDecimalWidth<NullIfZeroDecimalOp>(e, e, row);
}

template <typename T>
void* ConditionalFunctions::ZeroIfNull(Expr* e, TupleRow* row) {
  CHECK(e->GetNumChildren() == 1);
  void* v = e->GetChild(0)->GetValue(row);
  T value = v == nullptr ? T(0) : *reinterpret_cast<const T*>(v);
  return e->result_.Set(value);
}

// A value that is not NULL is returned as the child's own pointer, so the child must have the
// expression's width. Only the substituted zero is written to result_.
void* ConditionalFunctions::ZeroIfNullDecimal(Expr* e, TupleRow* row) {
  CHECK(e->GetNumChildren() == 1);
  void* v = e->GetChild(0)->GetValue(row);
  if (v != nullptr) return v;
  return ByDecimalWidth<ZeroDecimalOp>(e, &e->result_);
}

void* ConditionalFunctions::IfFn(Expr* e, TupleRow* row) {
  CHECK(e->GetNumChildren() == 3);
  void* condition = e->GetChild(0)->GetValue(row);
  // A NULL condition selects the third argument, as false does: if(NULL, 1, 2) is 2. The null test
  // guards IsTrue, which dereferences its argument.
  return e->GetChild(condition != nullptr && IsTrue(condition) ? 1 : 2)->GetValue(row);
}

// Stops at the first value that is not NULL: coalesce(NULL, 7, x) returns 7 and leaves x
// unevaluated.
void* ConditionalFunctions::Coalesce(Expr* e, TupleRow* row) {
  CHECK(e->GetNumChildren() >= 1);
  for (int i = 0; i < e->GetNumChildren(); ++i) {
    void* v = e->GetChild(i)->GetValue(row);
    if (v != nullptr) return v;
  }
  return nullptr;
}

// The child count was checked when the CASE expression was prepared.
void* ConditionalFunctions::NoCaseComputeFn(Expr* e, TupleRow* row) {
  CaseExpr* expr = static_cast<CaseExpr*>(e);
  // The loop below takes child 0 as the first WHEN condition, which leaves no place for an
  // operand.
  CHECK(expr->has_case_expr() == false);
  int num_children = e->GetNumChildren();
  // Leaves the ELSE child out of the WHEN/THEN pairs. With 5 children and an ELSE the limit is 4,
  // so i takes 0 and 2, and child 4 is the ELSE.
  int pair_limit = expr->has_else_expr() ? num_children - 1 : num_children;
  for (int i = 0; i + 1 < pair_limit; i += 2) {
    void* condition = e->GetChild(i)->GetValue(row);
    if (condition != nullptr && IsTrue(condition)) return e->GetChild(i + 1)->GetValue(row);
  }
  // Reached when no condition was true; without an ELSE the CASE is NULL.
  return expr->has_else_expr() ? e->GetChild(num_children - 1)->GetValue(row) : nullptr;
}

// The instances the planner names; no other exists.
template void* ConditionalFunctions::NullIf<bool>(Expr*, TupleRow*);
// The template bodies are in this source file, so a type without a line here has no symbol to
// bind. The spelling of the type is part of the symbol: long and long long mangle differently even
// at equal width.
template void* ConditionalFunctions::NullIf<signed char>(Expr*, TupleRow*);
template void* ConditionalFunctions::NullIf<short>(Expr*, TupleRow*);
template void* ConditionalFunctions::NullIf<int>(Expr*, TupleRow*);
template void* ConditionalFunctions::NullIf<long>(Expr*, TupleRow*);
template void* ConditionalFunctions::NullIf<float>(Expr*, TupleRow*);
template void* ConditionalFunctions::NullIf<double>(Expr*, TupleRow*);
template void* ConditionalFunctions::NullIf<TimestampValue>(Expr*, TupleRow*);
template void* ConditionalFunctions::NullIf<StringValue>(Expr*, TupleRow*);
template void* ConditionalFunctions::NullIf<DecimalValue<int>>(Expr*, TupleRow*);
template void* ConditionalFunctions::NullIf<DecimalValue<long>>(Expr*, TupleRow*);
template void* ConditionalFunctions::NullIf<DecimalValue<__int128>>(Expr*, TupleRow*);
template void* ConditionalFunctions::NullIfZero<signed char>(Expr*, TupleRow*);
template void* ConditionalFunctions::NullIfZero<short>(Expr*, TupleRow*);
template void* ConditionalFunctions::NullIfZero<int>(Expr*, TupleRow*);
template void* ConditionalFunctions::NullIfZero<long>(Expr*, TupleRow*);
template void* ConditionalFunctions::NullIfZero<float>(Expr*, TupleRow*);
template void* ConditionalFunctions::NullIfZero<double>(Expr*, TupleRow*);
template void* ConditionalFunctions::ZeroIfNull<signed char>(Expr*, TupleRow*);
template void* ConditionalFunctions::ZeroIfNull<short>(Expr*, TupleRow*);
template void* ConditionalFunctions::ZeroIfNull<int>(Expr*, TupleRow*);
template void* ConditionalFunctions::ZeroIfNull<long>(Expr*, TupleRow*);
template void* ConditionalFunctions::ZeroIfNull<float>(Expr*, TupleRow*);
template void* ConditionalFunctions::ZeroIfNull<double>(Expr*, TupleRow*);

}  // namespace orvex
