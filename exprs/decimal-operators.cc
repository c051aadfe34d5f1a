// Copyright (c) the Orvex developers.

#include "exprs/decimal-operators.h"

#include <algorithm>
#include <limits>
#include <string>

#include "common/logging.h"
#include "exprs/case-expr.h"
#include "exprs/expr.h"
#include "runtime/string-parser.h"
#include "runtime/timestamp-value.h"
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
      type.precision > ColumnType::MAX_PRECISION || type.scale < 0 ||
      type.scale > type.precision) {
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

void* DecimalOperators::Case_decimal(Expr* e, TupleRow* row) {
  // The WHEN values have the operand's type, so its width reads them too.
  switch (Width(e->GetChild(0)->type())) {
    case 4: return CaseWithOperand<Decimal4Value>(e, row);
    case 8: return CaseWithOperand<Decimal8Value>(e, row);
    case 16: return CaseWithOperand<Decimal16Value>(e, row);
    default: return nullptr;
  }
}

// --- Rounding and casts ------------------------------------------------------

template <typename T>
T DecimalOperators::RoundDelta(const DecimalValue<T>& v, int src_scale, int dst_scale,
                               const DecimalRoundOp& op) {
  if (op == TRUNCATE || dst_scale >= src_scale) return 0;
  const T x = v.value();
  if ((x > 0 && op == FLOOR) || (x < 0 && op == CEIL)) return 0;
  const int delta_scale = src_scale - dst_scale;
  CHECK(delta_scale > 0);
  CHECK_LE(delta_scale, DecimalUtil::MaxPowerOfTen<T>());
  const T m = DecimalUtil::GetScaleMultiplier<T>(delta_scale);
  const T r = x % m;
  if (r == 0) return 0;
  if (op == CEIL) return 1;
  if (op == FLOOR) return -1;
  CHECK(op == ROUND);
  // m / 2 is exact: a dropped part of exactly one half rounds away from 0.
  if (UnsignedAbs(r) < static_cast<typename MakeUnsigned<T>::type>(m / 2)) return 0;
  return x >= 0 ? 1 : -1;
}

template int32_t DecimalOperators::RoundDelta(const Decimal4Value&, int, int,
                                              const DecimalRoundOp&);
template int64_t DecimalOperators::RoundDelta(const Decimal8Value&, int, int,
                                              const DecimalRoundOp&);
template int128_t DecimalOperators::RoundDelta(const Decimal16Value&, int, int,
                                               const DecimalRoundOp&);

namespace {

// Whether an unscaled integer fits the precision of 'type'. Every store
// into a decimal result ends with it: a value beyond its type's digits
// would read as a wrong number downstream (and a writer sizes its bytes by
// the precision).
template <typename T>
bool FitsPrecision(T v, const ColumnType& type) {
  return UnsignedAbs(v) < static_cast<typename MakeUnsigned<T>::type>(
                              DecimalUtil::GetScaleMultiplier<T>(type.precision));
}

// 'v' of 'val_type' rescaled toward zero to e's type and stored. 'W' is the
// width the rescale runs at: the wider of the value's and the result's.
template <typename W, typename T>
void* StoreRescaled(Expr* e, const ColumnType& val_type, const DecimalValue<T>& v) {
  bool overflow = false;
  const DecimalValue<W> wide(static_cast<W>(v.value()));
  const DecimalValue<W> scaled = wide.ScaleTo(val_type, e->type(), &overflow);
  void* result = nullptr;
  switch (Width(e->type())) {
    case 4: {
      Decimal4Value r = Narrow<int32_t>(scaled, &overflow);
      if (!overflow) result = e->result()->Set(r);
      break;
    }
    case 8: {
      Decimal8Value r = Narrow<int64_t>(scaled, &overflow);
      if (!overflow) result = e->result()->Set(r);
      break;
    }
    case 16: {
      Decimal16Value r(static_cast<int128_t>(scaled.value()));
      if (!overflow) result = e->result()->Set(r);
      break;
    }
    default:
      return nullptr;
  }
  if (overflow) e->LogOverflow();
  return result;
}

template <typename T>
void* StoreDecimal(Expr* e, const ColumnType& val_type, const DecimalValue<T>& v) {
  DCHECK_EQ(e->type().type, TYPE_DECIMAL);
  DCHECK_EQ(val_type.type, TYPE_DECIMAL);
  if (Width(e->type()) <= static_cast<int>(sizeof(T))) return StoreRescaled<T>(e, val_type, v);
  if (Width(e->type()) == 8) return StoreRescaled<int64_t>(e, val_type, v);
  return StoreRescaled<int128_t>(e, val_type, v);
}

// An integer or a double: FromInt or FromDouble at the result's width.
template <typename V>
void* StoreNumber(Expr* e, V val) {
  DCHECK_EQ(e->type().type, TYPE_DECIMAL);
  bool overflow = false;
  void* result = nullptr;
  auto store = [&](auto zero) -> void* {
    typedef decltype(zero) T;
    DecimalValue<T> d;
    if constexpr (std::is_same<V, double>::value) {
      d = DecimalValue<T>::FromDouble(e->type(), val, &overflow);
      // The product with 10^scale is rounded in double and may reach the
      // next power of ten.
      if (!overflow && !FitsPrecision(d.value(), e->type())) overflow = true;
    } else {
      d = DecimalValue<T>::FromInt(e->type(), val, &overflow);
    }
    return overflow ? nullptr : e->result()->Set(d);
  };
  switch (Width(e->type())) {
    case 4: result = store(int32_t{0}); break;
    case 8: result = store(int64_t{0}); break;
    case 16: result = store(int128_t{0}); break;
    default: return nullptr;
  }
  if (overflow) e->LogOverflow();
  return result;
}

}  // namespace

void* DecimalOperators::SetDecimalVal(Expr* e, int64_t val) { return StoreNumber(e, val); }

void* DecimalOperators::SetDecimalVal(Expr* e, double val) { return StoreNumber(e, val); }

void* DecimalOperators::SetDecimalVal(Expr* e, const ColumnType& val_type,
                                      const Decimal4Value& val) {
  return StoreDecimal(e, val_type, val);
}

void* DecimalOperators::SetDecimalVal(Expr* e, const ColumnType& val_type,
                                      const Decimal8Value& val) {
  return StoreDecimal(e, val_type, val);
}

void* DecimalOperators::SetDecimalVal(Expr* e, const ColumnType& val_type,
                                      const Decimal16Value& val) {
  return StoreDecimal(e, val_type, val);
}

namespace {

// The unscaled integer of a decimal result of 'type' at 'result', widened.
int128_t ResultValue(const ColumnType& type, const void* result) {
  switch (Width(type)) {
    case 4: return static_cast<const Decimal4Value*>(result)->value();
    case 8: return static_cast<const Decimal8Value*>(result)->value();
    default: return static_cast<const Decimal16Value*>(result)->value();
  }
}

// Stores 'v' (which fits the width: every caller's value is at most
// 10^precision in magnitude) as e's result, or overflows when it is beyond
// e's precision.
void* StoreRounded(Expr* e, int128_t v) {
  if (!FitsPrecision(v, e->type())) {
    e->LogOverflow();
    return nullptr;
  }
  switch (Width(e->type())) {
    case 4: return e->result()->Set(Decimal4Value(static_cast<int32_t>(v)));
    case 8: return e->result()->Set(Decimal8Value(static_cast<int64_t>(v)));
    default: return e->result()->Set(Decimal16Value(v));
  }
}

template <typename T>
void* RoundAt(Expr* e, const ColumnType& type, const void* v,
              const DecimalOperators::DecimalRoundOp& op) {
  const DecimalValue<T> value = LoadSlot<DecimalValue<T>>(v);
  void* result = DecimalOperators::SetDecimalVal(e, type, value);
  if (result == nullptr) return nullptr;
  const T delta = DecimalOperators::RoundDelta(value, type.scale, e->type().scale, op);
  if (delta == 0) return result;
  // At most one unit beyond the cut value: no width can wrap.
  return StoreRounded(e, ResultValue(e->type(), result) + delta);
}

// 'v' (scale 0, at most 38 digits) to a multiple of 10^k by 'op'.
template <typename T>
int128_t RoundToPowerOfTen(T v, int k, const DecimalOperators::DecimalRoundOp& op,
                           bool* overflow) {
  if (k > DecimalUtil::MaxPowerOfTen<T>()) {
    // Every value of the width is below half of 10^k: the multiple is 0,
    // unless the rounding goes away from zero.
    if ((op == DecimalOperators::CEIL && v > 0) || (op == DecimalOperators::FLOOR && v < 0)) {
      *overflow = true;
    }
    return 0;
  }
  const T m = DecimalUtil::GetScaleMultiplier<T>(k);
  const T delta = DecimalOperators::RoundDelta(DecimalValue<T>(v), 0, -k, op);
  // A multiple of m no larger than v, plus at most one m: within 10^38.
  return static_cast<int128_t>(v - v % m) + static_cast<int128_t>(delta) * m;
}

}  // namespace

void* DecimalOperators::RoundDecimal(Expr* e, TupleRow* row, const DecimalRoundOp& op) {
  DCHECK_GE(e->GetNumChildren(), 1);
  Expr* c = e->GetChild(0);
  void* v = c->GetValue(row);
  if (v == nullptr) return nullptr;
  switch (Width(c->type())) {
    case 4: return RoundAt<int32_t>(e, c->type(), v, op);
    case 8: return RoundAt<int64_t>(e, c->type(), v, op);
    case 16: return RoundAt<int128_t>(e, c->type(), v, op);
    default: return nullptr;
  }
}

void* DecimalOperators::RoundDecimalNegativeScale(Expr* e, TupleRow* row,
                                                  const DecimalRoundOp& op,
                                                  int rounding_scale) {
  CHECK(rounding_scale > 0);
  DCHECK_EQ(e->GetNumChildren(), 2);
  Expr* c = e->GetChild(0);
  void* v = c->GetValue(row);
  if (v == nullptr) return nullptr;
  void* result = nullptr;
  switch (Width(c->type())) {
    case 4: result = SetDecimalVal(e, c->type(), LoadSlot<Decimal4Value>(v)); break;
    case 8: result = SetDecimalVal(e, c->type(), LoadSlot<Decimal8Value>(v)); break;
    case 16: result = SetDecimalVal(e, c->type(), LoadSlot<Decimal16Value>(v)); break;
    default: return nullptr;
  }
  if (result == nullptr) return nullptr;
  bool overflow = false;
  int128_t rounded;
  switch (Width(e->type())) {
    case 4:
      rounded = RoundToPowerOfTen(static_cast<Decimal4Value*>(result)->value(), rounding_scale,
                                  op, &overflow);
      break;
    case 8:
      rounded = RoundToPowerOfTen(static_cast<Decimal8Value*>(result)->value(), rounding_scale,
                                  op, &overflow);
      break;
    default:
      rounded = RoundToPowerOfTen(static_cast<Decimal16Value*>(result)->value(),
                                  rounding_scale, op, &overflow);
      break;
  }
  if (overflow) {
    e->LogOverflow();
    return nullptr;
  }
  return StoreRounded(e, rounded);
}

namespace {

template <typename V>
V ChildValue(Expr* e, TupleRow* row, bool* is_null) {
  void* v = e->GetChild(0)->GetValue(row);
  *is_null = v == nullptr;
  return v == nullptr ? V() : LoadSlot<V>(v);
}

template <typename I>
void* CastIntToDecimal(Expr* e, TupleRow* row) {
  bool is_null;
  const I v = ChildValue<I>(e, row, &is_null);
  if (is_null) return nullptr;
  return DecimalOperators::SetDecimalVal(e, static_cast<int64_t>(v));
}

template <typename F>
void* CastFloatToDecimal(Expr* e, TupleRow* row) {
  bool is_null;
  const F v = ChildValue<F>(e, row, &is_null);
  if (is_null) return nullptr;
  return DecimalOperators::SetDecimalVal(e, static_cast<double>(v));
}

// Calls 'fn' with the child's value at its own width; NULL for NULL.
template <typename Fn>
void* WithDecimalChild(Expr* e, TupleRow* row, Fn fn) {
  Expr* c = e->GetChild(0);
  void* v = c->GetValue(row);
  if (v == nullptr) return nullptr;
  switch (Width(c->type())) {
    case 4: return fn(LoadSlot<Decimal4Value>(v), c->type());
    case 8: return fn(LoadSlot<Decimal8Value>(v), c->type());
    case 16: return fn(LoadSlot<Decimal16Value>(v), c->type());
    default: return nullptr;
  }
}

// The whole part, in the low-order bits of the target integer.
template <typename I>
void* CastDecimalToInt(Expr* e, TupleRow* row) {
  return WithDecimalChild(e, row, [e](const auto& d, const ColumnType& t) {
    return e->result()->Set(static_cast<I>(d.whole_part(t)));
  });
}

template <typename T>
void* ParseDecimal(Expr* e, const StringValue& s) {
  StringParser::ParseResult result;
  const DecimalValue<T> d = StringParser::StringToDecimal<T>(s.ptr, s.len, e->type(), &result);
  if (result != StringParser::PARSE_SUCCESS && result != StringParser::PARSE_TRUNCATED) {
    return nullptr;
  }
  return e->result()->Set(d);
}

}  // namespace

void* DecimalOperators::Cast_char_decimal(Expr* e, TupleRow* row) {
  return CastIntToDecimal<int8_t>(e, row);
}
void* DecimalOperators::Cast_short_decimal(Expr* e, TupleRow* row) {
  return CastIntToDecimal<int16_t>(e, row);
}
void* DecimalOperators::Cast_int_decimal(Expr* e, TupleRow* row) {
  return CastIntToDecimal<int32_t>(e, row);
}
void* DecimalOperators::Cast_long_decimal(Expr* e, TupleRow* row) {
  return CastIntToDecimal<int64_t>(e, row);
}
void* DecimalOperators::Cast_float_decimal(Expr* e, TupleRow* row) {
  return CastFloatToDecimal<float>(e, row);
}
void* DecimalOperators::Cast_double_decimal(Expr* e, TupleRow* row) {
  return CastFloatToDecimal<double>(e, row);
}

void* DecimalOperators::Cast_StringValue_decimal(Expr* e, TupleRow* row) {
  bool is_null;
  const StringValue s = ChildValue<StringValue>(e, row, &is_null);
  if (is_null) return nullptr;
  // Text that is no decimal of the type is NULL without a message: only
  // arithmetic overflow is logged.
  switch (Width(e->type())) {
    case 4: return ParseDecimal<int32_t>(e, s);
    case 8: return ParseDecimal<int64_t>(e, s);
    case 16: return ParseDecimal<int128_t>(e, s);
    default: return nullptr;
  }
}

void* DecimalOperators::Cast_decimal_decimal(Expr* e, TupleRow* row) {
  return RoundDecimal(e, row, TRUNCATE);
}

void* DecimalOperators::Cast_decimal_char(Expr* e, TupleRow* row) {
  return CastDecimalToInt<int8_t>(e, row);
}
void* DecimalOperators::Cast_decimal_short(Expr* e, TupleRow* row) {
  return CastDecimalToInt<int16_t>(e, row);
}
void* DecimalOperators::Cast_decimal_int(Expr* e, TupleRow* row) {
  return CastDecimalToInt<int32_t>(e, row);
}
void* DecimalOperators::Cast_decimal_long(Expr* e, TupleRow* row) {
  return CastDecimalToInt<int64_t>(e, row);
}

void* DecimalOperators::Cast_decimal_float(Expr* e, TupleRow* row) {
  return WithDecimalChild(e, row, [e](const auto& d, const ColumnType& t) {
    return e->result()->Set(static_cast<float>(d.ToDouble(t)));
  });
}

void* DecimalOperators::Cast_decimal_double(Expr* e, TupleRow* row) {
  return WithDecimalChild(e, row, [e](const auto& d, const ColumnType& t) {
    return e->result()->Set(d.ToDouble(t));
  });
}

void* DecimalOperators::Cast_decimal_StringValue(Expr* e, TupleRow* row) {
  return WithDecimalChild(e, row, [e](const auto& d, const ColumnType& t) -> void* {
    e->result()->SetStringVal(d.ToString(t));
    return &e->result()->string_val;
  });
}

void* DecimalOperators::Cast_decimal_TimestampValue(Expr* e, TupleRow* row) {
  return WithDecimalChild(e, row, [e](const auto& d, const ColumnType& t) {
    return e->result()->Set(TimestampValue(d.ToDouble(t)));
  });
}

void* DecimalOperators::Cast_decimal_bool(Expr* e, TupleRow* row) {
  return WithDecimalChild(e, row, [e](const auto& d, const ColumnType&) {
    return e->result()->Set(d.value() != 0);
  });
}

// --- Preparation -------------------------------------------------------------

namespace {

// Every compute function of this file: their DECIMAL types must have a
// storage width.
bool IsDecimalOperator(ComputeFn fn) {
  static const ComputeFn kAll[] = {
      &DecimalOperators::Add_decimal_decimal,      &DecimalOperators::Subtract_decimal_decimal,
      &DecimalOperators::Multiply_decimal_decimal, &DecimalOperators::Divide_decimal_decimal,
      &DecimalOperators::Mod_decimal_decimal,      &DecimalOperators::Eq_decimal_decimal,
      &DecimalOperators::Ne_decimal_decimal,       &DecimalOperators::Ge_decimal_decimal,
      &DecimalOperators::Gt_decimal_decimal,       &DecimalOperators::Le_decimal_decimal,
      &DecimalOperators::Lt_decimal_decimal,       &DecimalOperators::Case_decimal,
      &DecimalOperators::Cast_char_decimal,        &DecimalOperators::Cast_short_decimal,
      &DecimalOperators::Cast_int_decimal,         &DecimalOperators::Cast_long_decimal,
      &DecimalOperators::Cast_float_decimal,       &DecimalOperators::Cast_double_decimal,
      &DecimalOperators::Cast_StringValue_decimal, &DecimalOperators::Cast_decimal_decimal,
      &DecimalOperators::Cast_decimal_char,        &DecimalOperators::Cast_decimal_short,
      &DecimalOperators::Cast_decimal_int,         &DecimalOperators::Cast_decimal_long,
      &DecimalOperators::Cast_decimal_float,       &DecimalOperators::Cast_decimal_double,
      &DecimalOperators::Cast_decimal_StringValue, &DecimalOperators::Cast_decimal_TimestampValue,
      &DecimalOperators::Cast_decimal_bool,
  };
  return std::find(std::begin(kAll), std::end(kAll), fn) != std::end(kAll);
}

}  // namespace

Status DecimalOperators::CheckDecimalWidths(const Expr& e) {
  auto check = [&e](const ColumnType& t) -> Status {
    if (t.type != TYPE_DECIMAL || Width(t) != 0) return Status::OK;
    return Status(StatusCode::INTERNAL_ERROR,
                  "Builtin '" + e.fn().name.function_name + "' over " + t.DebugString() +
                      ", a DECIMAL type with no storage width of 4, 8 or 16 bytes");
  };
  RETURN_IF_ERROR(check(e.type()));
  for (int i = 0; i < e.GetNumChildren(); ++i) RETURN_IF_ERROR(check(e.GetChild(i)->type()));
  return Status::OK;
}

Status DecimalOperators::CheckResultType(const Expr& e) {
  const ComputeFn fn = e.compute_fn();
  if (IsDecimalOperator(fn)) RETURN_IF_ERROR(CheckDecimalWidths(e));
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
