// Copyright (c) the Orvex developers.

#include "exprs/decimal-operators.h"

#include <algorithm>
#include <limits>
#include <string>

#include "common/logging.h"
#include "exprs/expr.h"
#include "runtime/tuple.h"

namespace orvex {

namespace {

template <typename To, typename From>
DecimalValue<To> Narrow(const DecimalValue<From>& v, bool* overflow) {
  const From x = v.value();
  if (x > static_cast<From>(std::numeric_limits<To>::max()) ||
      x < -static_cast<From>(std::numeric_limits<To>::max())) {
    *overflow = true;
  }
  // The low-order bits, as two's complement gives them.
  return DecimalValue<To>(static_cast<To>(x));
}

}  // namespace

Decimal8Value Decimal4ToDecimal8(const Decimal4Value& v, bool* overflow) {
  return Decimal8Value(static_cast<int64_t>(v.value()));
}

Decimal16Value Decimal4ToDecimal16(const Decimal4Value& v, bool* overflow) {
  return Decimal16Value(static_cast<int128_t>(v.value()));
}

Decimal16Value Decimal8ToDecimal16(const Decimal8Value& v, bool* overflow) {
  return Decimal16Value(static_cast<int128_t>(v.value()));
}

Decimal4Value Decimal8ToDecimal4(const Decimal8Value& v, bool* overflow) {
  return Narrow<int32_t>(v, overflow);
}

Decimal4Value Decimal16ToDecimal4(const Decimal16Value& v, bool* overflow) {
  return Narrow<int32_t>(v, overflow);
}

Decimal8Value Decimal16ToDecimal8(const Decimal16Value& v, bool* overflow) {
  return Narrow<int64_t>(v, overflow);
}

namespace {

// The storage width of a decimal type, 0 for one that has none. Types come
// validated from the plan, so 0 never reaches an operator in practice; it
// still gives NULL rather than a read of the wrong width.
int Width(const ColumnType& type) {
  if (type.type != TYPE_DECIMAL || type.precision < 1 ||
      type.precision > ColumnType::MAX_PRECISION) {
    return 0;
  }
  return ColumnType::GetDecimalByteSize(type.precision);
}

// Children's values may be slots of a tuple, where a 16-byte value is only
// 8-aligned: they are read by copy.
Decimal16Value AsDecimal16Value(const void* v, int width) {
  bool unused = false;
  switch (width) {
    case 4: return Decimal4ToDecimal16(LoadSlot<Decimal4Value>(v), &unused);
    case 8: return Decimal8ToDecimal16(LoadSlot<Decimal8Value>(v), &unused);
    default: return LoadSlot<Decimal16Value>(v);
  }
}

Decimal8Value AsDecimal8Value(const void* v, int width) {
  bool unused = false;
  // Comparisons widen only: a 16-byte operand makes the comparison 16 bytes.
  DCHECK_LE(width, 8);
  return width == 4 ? Decimal4ToDecimal8(LoadSlot<Decimal4Value>(v), &unused)
                    : LoadSlot<Decimal8Value>(v);
}

enum class Arith { ADD, SUBTRACT, MULTIPLY, DIVIDE, MOD };

// Every width computes at 16 bytes from the operands' own widths. For a
// 16-byte result that is the value operation itself; for 4- and 8-byte
// results, whose types the planner sizes so that nothing overflows, it
// keeps a result type too narrow for the value from wrapping: a final
// value that does not fit the result type is an overflow like any other
// (NULL and the message) instead of a stopped daemon.
template <Arith OP>
void* Arithmetic(Expr* e, TupleRow* row, ExprValue* out) {
  Expr* c1 = e->GetChild(0);
  Expr* c2 = e->GetChild(1);
  void* x = c1->GetValue(row);
  void* y = c2->GetValue(row);
  if (x == nullptr || y == nullptr) return nullptr;
  const int w = Width(e->type());
  const int w1 = Width(c1->type());
  const int w2 = Width(c2->type());
  if (w == 0 || w1 == 0 || w2 == 0) return nullptr;
  bool overflow = false;
  bool zero_divisor = false;
  const Decimal16Value a = AsDecimal16Value(x, w1);
  const Decimal16Value b = AsDecimal16Value(y, w2);
  const ColumnType& t1 = c1->type();
  const ColumnType& t2 = c2->type();
  const int rs = e->type().scale;
  Decimal16Value r;
  switch (OP) {
    case Arith::ADD: r = a.Add(t1, b, t2, rs, &overflow); break;
    case Arith::SUBTRACT: r = a.Subtract(t1, b, t2, rs, &overflow); break;
    case Arith::MULTIPLY: r = a.Multiply(t1, b, t2, rs, &overflow); break;
    case Arith::DIVIDE: r = a.Divide(t1, b, t2, rs, &zero_divisor, &overflow); break;
    case Arith::MOD: r = a.Mod(t1, b, t2, rs, &zero_divisor, &overflow); break;
  }
  if (zero_divisor) return nullptr;
  // A narrower result must also hold the value within its precision: a
  // value that fits the integer but not the type would read as a wrong
  // number of that type downstream.
  if (w < 16 && UnsignedAbs(r.value()) >= static_cast<uint128_t>(
                                             DecimalUtil::GetScaleMultiplier<int128_t>(
                                                 e->type().precision))) {
    overflow = true;
  }
  void* result = nullptr;
  switch (w) {
    case 4: {
      Decimal4Value v = Decimal16ToDecimal4(r, &overflow);
      if (!overflow) result = out->Set(v);
      break;
    }
    case 8: {
      Decimal8Value v = Decimal16ToDecimal8(r, &overflow);
      if (!overflow) result = out->Set(v);
      break;
    }
    default:
      if (!overflow) result = out->Set(r);
      break;
  }
  if (overflow) e->LogOverflow();
  return result;
}

// -1, 0 or 1, exact across widths and scales; sets 'is_null' when either
// value is NULL.
int Compare(Expr* e, TupleRow* row, bool* is_null) {
  Expr* c1 = e->GetChild(0);
  Expr* c2 = e->GetChild(1);
  void* x = c1->GetValue(row);
  void* y = c2->GetValue(row);
  const int w1 = Width(c1->type());
  const int w2 = Width(c2->type());
  if (x == nullptr || y == nullptr || w1 == 0 || w2 == 0) {
    *is_null = true;
    return 0;
  }
  const ColumnType& t1 = c1->type();
  const ColumnType& t2 = c2->type();
  switch (std::max(w1, w2)) {
    case 4:
      return LoadSlot<Decimal4Value>(x).Compare(t1, LoadSlot<Decimal4Value>(y), t2);
    case 8:
      return AsDecimal8Value(x, w1).Compare(t1, AsDecimal8Value(y, w2), t2);
    default:
      return AsDecimal16Value(x, w1).Compare(t1, AsDecimal16Value(y, w2), t2);
  }
}

template <typename Pred>
void* Comparison(Expr* e, TupleRow* row, ExprValue* out, Pred pred) {
  bool is_null = false;
  int c = Compare(e, row, &is_null);
  if (is_null) return nullptr;
  return out->Set(pred(c));
}

}  // namespace

void* DecimalOperators::Add_decimal_decimal(Expr* e, TupleRow* row) {
  return Arithmetic<Arith::ADD>(e, row, &e->result_);
}

void* DecimalOperators::Subtract_decimal_decimal(Expr* e, TupleRow* row) {
  return Arithmetic<Arith::SUBTRACT>(e, row, &e->result_);
}

void* DecimalOperators::Multiply_decimal_decimal(Expr* e, TupleRow* row) {
  return Arithmetic<Arith::MULTIPLY>(e, row, &e->result_);
}

void* DecimalOperators::Divide_decimal_decimal(Expr* e, TupleRow* row) {
  return Arithmetic<Arith::DIVIDE>(e, row, &e->result_);
}

void* DecimalOperators::Mod_decimal_decimal(Expr* e, TupleRow* row) {
  return Arithmetic<Arith::MOD>(e, row, &e->result_);
}

void* DecimalOperators::Eq_decimal_decimal(Expr* e, TupleRow* row) {
  return Comparison(e, row, &e->result_, [](int c) { return c == 0; });
}

void* DecimalOperators::Ne_decimal_decimal(Expr* e, TupleRow* row) {
  return Comparison(e, row, &e->result_, [](int c) { return c != 0; });
}

void* DecimalOperators::Ge_decimal_decimal(Expr* e, TupleRow* row) {
  return Comparison(e, row, &e->result_, [](int c) { return c >= 0; });
}

void* DecimalOperators::Gt_decimal_decimal(Expr* e, TupleRow* row) {
  return Comparison(e, row, &e->result_, [](int c) { return c > 0; });
}

void* DecimalOperators::Le_decimal_decimal(Expr* e, TupleRow* row) {
  return Comparison(e, row, &e->result_, [](int c) { return c <= 0; });
}

void* DecimalOperators::Lt_decimal_decimal(Expr* e, TupleRow* row) {
  return Comparison(e, row, &e->result_, [](int c) { return c < 0; });
}

Status DecimalOperators::CheckResultType(const Expr& e) {
  const ComputeFn fn = e.compute_fn();
  const bool aligned = fn == &Add_decimal_decimal || fn == &Subtract_decimal_decimal ||
                       fn == &Mod_decimal_decimal;
  const bool multiply = fn == &Multiply_decimal_decimal;
  const bool divide = fn == &Divide_decimal_decimal;
  if (!aligned && !multiply && !divide) return Status::OK;
  // The table's signature, checked before this, gives two DECIMAL
  // children and a DECIMAL result.
  const int s1 = e.GetChild(0)->type().scale;
  const int s2 = e.GetChild(1)->type().scale;
  const int rs = e.type().scale;
  const bool fits = aligned ? rs == std::max(s1, s2) : multiply ? rs <= s1 + s2 : rs >= s1;
  if (fits) return Status::OK;
  return Status(StatusCode::INTERNAL_ERROR,
                "Decimal " + e.fn().name.function_name + " of scales " + std::to_string(s1) +
                    " and " + std::to_string(s2) + " cannot give " + e.type().DebugString());
}

}  // namespace orvex
