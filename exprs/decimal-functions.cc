// Copyright (c) the Orvex developers.

#include "exprs/decimal-functions.h"

#include <algorithm>
#include <string>

#include "exprs/decimal-operators.h"
#include "exprs/expr.h"
#include "exprs/function-call.h"
#include "runtime/tuple.h"

namespace orvex {

void* DecimalFunctions::Precision(Expr* e, TupleRow* row) {
  return e->result()->Set(static_cast<int32_t>(e->GetChild(0)->type().precision));
}

void* DecimalFunctions::Scale(Expr* e, TupleRow* row) {
  return e->result()->Set(static_cast<int32_t>(e->GetChild(0)->type().scale));
}

void* DecimalFunctions::Abs(Expr* e, TupleRow* row) {
  void* v = e->GetChild(0)->GetValue(row);
  if (v == nullptr) return nullptr;
  // The result has the argument's type, so its width; every magnitude of
  // the type fits it.
  switch (e->type().GetByteSize()) {
    case 4: return e->result()->Set(LoadSlot<Decimal4Value>(v).Abs());
    case 8: return e->result()->Set(LoadSlot<Decimal8Value>(v).Abs());
    default: return e->result()->Set(LoadSlot<Decimal16Value>(v).Abs());
  }
}

void* DecimalFunctions::Ceil(Expr* e, TupleRow* row) {
  return DecimalOperators::RoundDecimal(e, row, DecimalOperators::CEIL);
}

void* DecimalFunctions::Floor(Expr* e, TupleRow* row) {
  return DecimalOperators::RoundDecimal(e, row, DecimalOperators::FLOOR);
}

void* DecimalFunctions::Round(Expr* e, TupleRow* row) {
  return DecimalOperators::RoundDecimal(e, row, DecimalOperators::ROUND);
}

void* DecimalFunctions::Truncate(Expr* e, TupleRow* row) {
  return DecimalOperators::RoundDecimal(e, row, DecimalOperators::TRUNCATE);
}

namespace {

void* RoundToScale(Expr* e, TupleRow* row, DecimalOperators::DecimalRoundOp op) {
  // The scale argument was read once, when the call was prepared.
  const int scale = static_cast<FunctionCall*>(e)->scale();
  if (scale >= 0) return DecimalOperators::RoundDecimal(e, row, op);
  // Any power beyond 10^38 rounds like 10^39; -scale must not overflow.
  const int rounding_scale = scale < -100 ? 100 : -scale;
  return DecimalOperators::RoundDecimalNegativeScale(e, row, op, rounding_scale);
}

}  // namespace

void* DecimalFunctions::RoundTo(Expr* e, TupleRow* row) {
  return RoundToScale(e, row, DecimalOperators::ROUND);
}

void* DecimalFunctions::TruncateTo(Expr* e, TupleRow* row) {
  return RoundToScale(e, row, DecimalOperators::TRUNCATE);
}

Status DecimalFunctions::CheckResultType(const Expr& e) {
  const ComputeFn fn = e.compute_fn();
  const bool to_scale_0 = fn == &Ceil || fn == &Floor || fn == &Round || fn == &Truncate;
  const bool to_scale = fn == &RoundTo || fn == &TruncateTo;
  if (!to_scale_0 && !to_scale && fn != &Abs && fn != &Precision && fn != &Scale) {
    return Status::OK;
  }
  RETURN_IF_ERROR(DecimalOperators::CheckDecimalWidths(e));
  // The table's signature, checked before this, gives a DECIMAL first
  // argument and the result type of the function's line.
  const std::string& name = e.fn().name.function_name;
  const ColumnType& arg = e.GetChild(0)->type();
  const ColumnType& ret = e.type();
  auto error = [&](const std::string& why) {
    return Status(StatusCode::INTERNAL_ERROR, "Decimal " + name + " of " + arg.DebugString() +
                                                  " cannot give " + ret.DebugString() + ": " +
                                                  why);
  };
  if (fn == &Abs && (ret.precision != arg.precision || ret.scale != arg.scale)) {
    return error("the magnitude has the argument's type");
  }
  if (to_scale_0 && ret.scale != 0) return error("the result has scale 0");
  if (fn == &Truncate && ret.precision > arg.precision) {
    return error("the result has no more digits than the argument");
  }
  if (to_scale) {
    // The scale is read as a constant when a call named round or truncate
    // is prepared; anything else would leave it unread.
    if (dynamic_cast<const FunctionCall*>(&e) == nullptr ||
        (name != "round" && name != "truncate")) {
      return error("the scale is read by a call named round or truncate");
    }
    if (!e.GetChild(1)->IsConstant()) return error("the scale is not constant");
  }
  return Status::OK;
}

}  // namespace orvex
