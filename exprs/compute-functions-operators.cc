// Copyright (c) the Orvex developers.
//
// The arithmetic, bitwise and comparison operators of ComputeFunctions:
// one function per operator and operand type, declared in
// compute-functions-operators.inc and listed with their symbols in
// builtins/operators.tsv. Templates hold the semantics once; the macros at
// the end only stamp out the named functions.
//
// Integer arithmetic wraps around in two's complement. It is done in
// unsigned arithmetic of the operand width (TINYINT and SMALLINT exactly in
// 32 bits, then cut to their width), so an overflow is defined behaviour and
// not something the compiler may assume away. The smallest value divided by
// -1 gives the smallest value again and remainder 0 at every width, the
// quotient wrapping as the sum would, instead of the machine's divide fault.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#include "exprs/compute-functions.h"
#include "exprs/expr.h"
#include "runtime/string-value.inline.h"
#include "runtime/timestamp-value.h"

namespace orvex {

namespace {

// Operand values may sit at any address of a tuple; a byte copy reads them
// without assuming alignment.
template <typename T>
inline T Load(const void* p) {
  T v;
  memcpy(&v, p, sizeof(v));
  return v;
}

// A BOOLEAN slot is one byte; any byte other than 0 is true.
template <>
inline bool Load<bool>(const void* p) {
  return *static_cast<const uint8_t*>(p) != 0;
}

// Where an operation on T is done: floating point in T itself; TINYINT and
// SMALLINT exactly in 32 bits (their products fit); INT and BIGINT modulo
// 2^n in the unsigned type of their width.
template <typename T, bool = std::is_integral<T>::value>
struct WideOf {
  typedef T type;
};
template <typename T>
struct WideOf<T, true> {
  typedef typename std::conditional<(sizeof(T) < 4), int32_t,
                                    typename std::make_unsigned<T>::type>::type type;
};

template <typename T>
struct Arithmetic {
  typedef typename WideOf<T>::type Wide;

  static T Add(T a, T b) { return Canonical(static_cast<Wide>(a) + static_cast<Wide>(b)); }
  static T Subtract(T a, T b) { return Canonical(static_cast<Wide>(a) - static_cast<Wide>(b)); }
  static T Multiply(T a, T b) { return Canonical(static_cast<Wide>(a) * static_cast<Wide>(b)); }
  // 'b' is not 0.
  static T IntDivide(T a, T b) {
    if (b == -1) return static_cast<T>(static_cast<Wide>(0) - static_cast<Wide>(a));
    return static_cast<T>(a / b);
  }
  static T Mod(T a, T b) {
    if (b == -1) return 0;
    return static_cast<T>(a % b);
  }
  static T Bitand(T a, T b) { return static_cast<T>(a & b); }
  static T Bitxor(T a, T b) { return static_cast<T>(a ^ b); }
  static T Bitor(T a, T b) { return static_cast<T>(a | b); }
  static T Bitnot(T a) { return static_cast<T>(~a); }
  static double Divide(double a, double b) { return Canonical(a / b); }

  // The result in T. The processor's NaN (of 0/0, inf - inf) has its sign
  // bit set, which the C library prints as "-nan"; a NaN result is made the
  // positive one so that every text form of it reads "nan" (SQL gives NaN
  // no sign).
  static T Canonical(Wide v) {
    if constexpr (!std::is_integral<T>::value) {
      if (std::isnan(v)) return std::numeric_limits<T>::quiet_NaN();
    }
    return static_cast<T>(v);
  }
};

template <typename T>
struct Comparison {
  static bool Eq(const T& a, const T& b) { return a == b; }
  static bool Ne(const T& a, const T& b) { return a != b; }
  static bool Gt(const T& a, const T& b) { return a > b; }
  static bool Lt(const T& a, const T& b) { return a < b; }
  static bool Ge(const T& a, const T& b) { return a >= b; }
  static bool Le(const T& a, const T& b) { return a <= b; }
};

template <>
struct Comparison<StringValue> {
  static bool Eq(const StringValue& a, const StringValue& b) { return a.Eq(b); }
  static bool Ne(const StringValue& a, const StringValue& b) { return a.Ne(b); }
  static bool Gt(const StringValue& a, const StringValue& b) { return a.Gt(b); }
  static bool Lt(const StringValue& a, const StringValue& b) { return a.Lt(b); }
  static bool Ge(const StringValue& a, const StringValue& b) { return a.Ge(b); }
  static bool Le(const StringValue& a, const StringValue& b) { return a.Le(b); }
};

// Each evaluation reads both children before either is looked at: a child
// may count or log its evaluations. The value goes to '*out'; false for
// NULL (or a zero divisor).
template <typename T, typename R>
inline bool EvalBinary(Expr* e, TupleRow* row, R (*op)(T, T), R* out) {
  void* v0 = e->GetChild(0)->GetValue(row);
  void* v1 = e->GetChild(1)->GetValue(row);
  if (v0 == nullptr || v1 == nullptr) return false;
  *out = op(Load<T>(v0), Load<T>(v1));
  return true;
}

template <typename T>
inline bool EvalDivision(Expr* e, TupleRow* row, T (*op)(T, T), T* out) {
  void* v0 = e->GetChild(0)->GetValue(row);
  void* v1 = e->GetChild(1)->GetValue(row);
  if (v0 == nullptr || v1 == nullptr) return false;
  T divisor = Load<T>(v1);
  if (divisor == 0) return false;
  *out = op(Load<T>(v0), divisor);
  return true;
}

template <typename T>
inline bool EvalUnary(Expr* e, TupleRow* row, T (*op)(T), T* out) {
  void* v0 = e->GetChild(0)->GetValue(row);
  if (v0 == nullptr) return false;
  *out = op(Load<T>(v0));
  return true;
}

// STRING and TIMESTAMP are compared in place.
template <typename T>
inline bool EvalCompare(Expr* e, TupleRow* row, bool (*op)(const T&, const T&), bool* out) {
  void* v0 = e->GetChild(0)->GetValue(row);
  void* v1 = e->GetChild(1)->GetValue(row);
  if (v0 == nullptr || v1 == nullptr) return false;
  *out = op(*static_cast<const T*>(v0), *static_cast<const T*>(v1));
  return true;
}

}  // namespace

// The functions: evaluate, then store the value in the expression's own
// result buffer and return its address.
#define ORVEX_ARITHMETIC(OP, WORD, T)                                       \
  void* ComputeFunctions::OP##_##WORD##_##WORD(Expr* e, TupleRow* row) {    \
    T value;                                                                \
    if (!EvalBinary<T, T>(e, row, &Arithmetic<T>::OP, &value)) return nullptr; \
    return e->result_.Set(value);                                           \
  }
#define ORVEX_DIVISION(OP, FN, WORD, T)                                     \
  void* ComputeFunctions::OP##_##WORD##_##WORD(Expr* e, TupleRow* row) {    \
    T value;                                                                \
    if (!EvalDivision<T>(e, row, &Arithmetic<T>::FN, &value)) return nullptr; \
    return e->result_.Set(value);                                           \
  }
#define ORVEX_UNARY(OP, WORD, T)                                            \
  void* ComputeFunctions::OP##_##WORD(Expr* e, TupleRow* row) {             \
    T value;                                                                \
    if (!EvalUnary<T>(e, row, &Arithmetic<T>::OP, &value)) return nullptr;  \
    return e->result_.Set(value);                                           \
  }
// Fixed-width operands are loaded by value (see Load), then compared.
#define ORVEX_COMPARE_FIXED(OP, WORD, T)                                    \
  void* ComputeFunctions::OP##_##WORD##_##WORD(Expr* e, TupleRow* row) {    \
    bool value;                                                             \
    if (!EvalBinary<T, bool>(e, row, [](T a, T b) { return Comparison<T>::OP(a, b); }, \
                             &value)) {                                     \
      return nullptr;                                                       \
    }                                                                       \
    return e->result_.Set(value);                                           \
  }
#define ORVEX_COMPARE_IN_PLACE(OP, T)                                       \
  void* ComputeFunctions::OP##_##T##_##T(Expr* e, TupleRow* row) {          \
    bool value;                                                             \
    if (!EvalCompare<T>(e, row, &Comparison<T>::OP, &value)) return nullptr; \
    return e->result_.Set(value);                                           \
  }

#define ORVEX_FOR_NUMBERS(M, OP) \
  M(OP, char, int8_t)            \
  M(OP, short, int16_t)          \
  M(OP, int, int32_t)            \
  M(OP, long, int64_t)           \
  M(OP, float, float)            \
  M(OP, double, double)
#define ORVEX_FOR_INTEGERS(M, OP) \
  M(OP, char, int8_t)             \
  M(OP, short, int16_t)           \
  M(OP, int, int32_t)             \
  M(OP, long, int64_t)
#define ORVEX_FOR_FIXED(M, OP) \
  M(OP, bool, bool)            \
  ORVEX_FOR_NUMBERS(M, OP)
#define ORVEX_DIVISIONS(OP, FN)                   \
  ORVEX_DIVISION(OP, FN, char, int8_t)            \
  ORVEX_DIVISION(OP, FN, short, int16_t)          \
  ORVEX_DIVISION(OP, FN, int, int32_t)            \
  ORVEX_DIVISION(OP, FN, long, int64_t)
#define ORVEX_COMPARISONS(OP)                    \
  ORVEX_FOR_FIXED(ORVEX_COMPARE_FIXED, OP)       \
  ORVEX_COMPARE_IN_PLACE(OP, StringValue)        \
  ORVEX_COMPARE_IN_PLACE(OP, TimestampValue)

ORVEX_FOR_NUMBERS(ORVEX_ARITHMETIC, Add)
ORVEX_FOR_NUMBERS(ORVEX_ARITHMETIC, Subtract)
ORVEX_FOR_NUMBERS(ORVEX_ARITHMETIC, Multiply)
ORVEX_ARITHMETIC(Divide, double, double)
ORVEX_DIVISIONS(Int_divide, IntDivide)
ORVEX_DIVISIONS(Mod, Mod)
ORVEX_FOR_INTEGERS(ORVEX_ARITHMETIC, Bitand)
ORVEX_FOR_INTEGERS(ORVEX_ARITHMETIC, Bitxor)
ORVEX_FOR_INTEGERS(ORVEX_ARITHMETIC, Bitor)
ORVEX_FOR_INTEGERS(ORVEX_UNARY, Bitnot)
ORVEX_COMPARISONS(Eq)
ORVEX_COMPARISONS(Ne)
ORVEX_COMPARISONS(Gt)
ORVEX_COMPARISONS(Lt)
ORVEX_COMPARISONS(Ge)
ORVEX_COMPARISONS(Le)

}  // namespace orvex
