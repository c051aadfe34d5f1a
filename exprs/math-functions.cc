// Copyright (c) the Orvex developers.

#include "exprs/math-functions.h"

#include <stdlib.h>

#include <cmath>
#include <limits>
#include <string>

#include "common/logging.h"
#include "exprs/compute-functions.h"
#include "exprs/expr.h"
#include "runtime/decimal-value.h"
#include "runtime/string-value.h"
#include "runtime/timestamp-value.h"
#include "runtime/tuple.h"
#include "util/decimal-util.h"

namespace orvex {

const char* MathFunctions::ALPHANUMERIC_CHARS = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kE = 2.718281828459045;
constexpr double kLn2 = 0.6931471805599453;

// The value of child 'i' on 'row' as a T, or null for SQL NULL.
template <typename T>
inline T* Arg(Expr* e, int i, TupleRow* row) {
  return static_cast<T*>(e->GetChild(i)->GetValue(row));
}

// DOUBLE to BIGINT: truncation toward zero; NaN, the infinities and
// everything outside the BIGINT range give the smallest BIGINT (what the
// x86 conversion instruction yields) without an out-of-range C++
// conversion.
inline int64_t DoubleToBigInt(double d) {
  if (d >= -0x1p63 && d < 0x1p63) return static_cast<int64_t>(d);
  return std::numeric_limits<int64_t>::min();
}

// 10^d as the compiler's integer power computes it: square and multiply,
// the reciprocal for a negative exponent.
inline double PowerOfTen(int32_t d) {
  uint32_t n = d < 0 ? 0u - static_cast<uint32_t>(d) : static_cast<uint32_t>(d);
  double x = 10.0;
  double y = n % 2 ? x : 1.0;
  while (n >>= 1) {
    x = x * x;
    if (n % 2) y = y * x;
  }
  return d < 0 ? 1.0 / y : y;
}

// Truncating integer division and remainder that stay defined for the
// smallest value divided by -1: the quotient wraps to the smallest value and
// the remainder is 0, as the division operators give. The caller has ruled
// out b == 0.
inline int64_t DivideBigInt(int64_t a, int64_t b) { return b == -1 ? WrapNeg(a) : a / b; }
inline int64_t RemainderBigInt(int64_t a, int64_t b) { return b == -1 ? 0 : a % b; }

// 'result' is the result value of 'e'.
template <typename F>
inline void* UnaryDouble(Expr* e, TupleRow* row, ExprValue* result, F f) {
  CHECK(e->GetNumChildren() == 1);
  double* x = Arg<double>(e, 0, row);
  if (x == nullptr) return nullptr;
  return result->Set(static_cast<double>(f(*x)));
}

// The next value of the generator kept in 'v': rand_r steps from the state,
// and the value it returns (not the state it leaves) becomes the state.
inline void* NextRandom(ExprValue* v) {
  unsigned int state = static_cast<unsigned int>(v->int_val);
  int next = rand_r(&state);
  v->int_val = next;
  return v->Set(static_cast<double>(next) / 2147483647.0);
}

// |num| in base 'base' (2 to 36), most significant digit first.
std::string UnsignedToBase(uint64_t num, int base) {
  char buf[64];
  int pos = sizeof(buf);
  do {
    buf[--pos] = MathFunctions::ALPHANUMERIC_CHARS[num % static_cast<uint64_t>(base)];
    num /= static_cast<uint64_t>(base);
  } while (num != 0);
  return std::string(buf + pos, sizeof(buf) - pos);
}

inline bool BaseInRange(int8_t base) {
  int magnitude = base < 0 ? -base : base;
  return magnitude >= 2 && magnitude <= 36;
}

inline int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

void* MathFunctions::Pi(Expr* e, TupleRow* row) { return e->result_.Set(kPi); }

void* MathFunctions::E(Expr* e, TupleRow* row) { return e->result_.Set(kE); }

void* MathFunctions::Abs(Expr* e, TupleRow* row) {
  return UnaryDouble(e, row, &e->result_, [](double x) { return std::fabs(x); });
}

void* MathFunctions::Sign(Expr* e, TupleRow* row) {
  CHECK(e->GetNumChildren() == 1);
  double* x = Arg<double>(e, 0, row);
  if (x == nullptr) return nullptr;
  float sign = *x > 0 ? 1.0f : (*x < 0 ? -1.0f : 0.0f);
  return e->result_.Set(sign);
}

void* MathFunctions::Sin(Expr* e, TupleRow* row) {
  return UnaryDouble(e, row, &e->result_, [](double x) { return sin(x); });
}

void* MathFunctions::Asin(Expr* e, TupleRow* row) {
  return UnaryDouble(e, row, &e->result_, [](double x) { return asin(x); });
}

void* MathFunctions::Cos(Expr* e, TupleRow* row) {
  return UnaryDouble(e, row, &e->result_, [](double x) { return cos(x); });
}

void* MathFunctions::Acos(Expr* e, TupleRow* row) {
  return UnaryDouble(e, row, &e->result_, [](double x) { return acos(x); });
}

void* MathFunctions::Tan(Expr* e, TupleRow* row) {
  return UnaryDouble(e, row, &e->result_, [](double x) { return tan(x); });
}

void* MathFunctions::Atan(Expr* e, TupleRow* row) {
  return UnaryDouble(e, row, &e->result_, [](double x) { return atan(x); });
}

void* MathFunctions::Radians(Expr* e, TupleRow* row) {
  return UnaryDouble(e, row, &e->result_, [](double x) { return (kPi * x) / 180.0; });
}

void* MathFunctions::Degrees(Expr* e, TupleRow* row) {
  return UnaryDouble(e, row, &e->result_, [](double x) { return (180.0 * x) / kPi; });
}

void* MathFunctions::Exp(Expr* e, TupleRow* row) {
  return UnaryDouble(e, row, &e->result_, [](double x) { return exp(x); });
}

void* MathFunctions::Ln(Expr* e, TupleRow* row) {
  return UnaryDouble(e, row, &e->result_, [](double x) { return log(x); });
}

void* MathFunctions::Log10(Expr* e, TupleRow* row) {
  return UnaryDouble(e, row, &e->result_, [](double x) { return log10(x); });
}

void* MathFunctions::Log2(Expr* e, TupleRow* row) {
  return UnaryDouble(e, row, &e->result_, [](double x) { return log(x) / kLn2; });
}

void* MathFunctions::Sqrt(Expr* e, TupleRow* row) {
  return UnaryDouble(e, row, &e->result_, [](double x) { return sqrt(x); });
}

void* MathFunctions::Log(Expr* e, TupleRow* row) {
  CHECK(e->GetNumChildren() == 2);
  double* base = Arg<double>(e, 0, row);
  double* x = Arg<double>(e, 1, row);
  if (base == nullptr || x == nullptr) return nullptr;
  return e->result_.Set(log(*x) / log(*base));
}

void* MathFunctions::Pow(Expr* e, TupleRow* row) {
  CHECK(e->GetNumChildren() == 2);
  double* x = Arg<double>(e, 0, row);
  double* y = Arg<double>(e, 1, row);
  if (x == nullptr || y == nullptr) return nullptr;
  return e->result_.Set(pow(*x, *y));
}

void* MathFunctions::Ceil(Expr* e, TupleRow* row) {
  CHECK(e->GetNumChildren() == 1);
  double* x = Arg<double>(e, 0, row);
  if (x == nullptr) return nullptr;
  return e->result_.Set(DoubleToBigInt(ceil(*x)));
}

void* MathFunctions::Floor(Expr* e, TupleRow* row) {
  CHECK(e->GetNumChildren() == 1);
  double* x = Arg<double>(e, 0, row);
  if (x == nullptr) return nullptr;
  return e->result_.Set(DoubleToBigInt(floor(*x)));
}

void* MathFunctions::Round(Expr* e, TupleRow* row) {
  CHECK(e->GetNumChildren() == 1);
  double* x = Arg<double>(e, 0, row);
  if (x == nullptr) return nullptr;
  // The addition itself rounds: 0.49999999999999994 + 0.5 is 1.0.
  return e->result_.Set(DoubleToBigInt(*x < 0 ? *x - 0.5 : *x + 0.5));
}

void* MathFunctions::RoundUpTo(Expr* e, TupleRow* row) {
  CHECK(e->GetNumChildren() == 2);
  double* x = Arg<double>(e, 0, row);
  int32_t* d = Arg<int32_t>(e, 1, row);
  if (x == nullptr || d == nullptr) return nullptr;
  double scale = PowerOfTen(*d);
  e->output_scale_ = *d;
  return e->result_.Set(floor(scale * *x + 0.5) / scale);
}

void* MathFunctions::Rand(Expr* e, TupleRow* row) { return NextRandom(&e->result_); }

void* MathFunctions::RandSeed(Expr* e, TupleRow* row) {
  CHECK(e->GetNumChildren() == 1);
  int32_t* seed = Arg<int32_t>(e, 0, row);
  if (seed == nullptr) return nullptr;
  ExprValue* v = &e->result_;
  if (!v->bool_val) {
    v->int_val = *seed;
    v->bool_val = true;
  }
  return NextRandom(v);
}

void* MathFunctions::PmodBigInt(Expr* e, TupleRow* row) {
  CHECK(e->GetNumChildren() == 2);
  int64_t* a = Arg<int64_t>(e, 0, row);
  int64_t* b = Arg<int64_t>(e, 1, row);
  if (a == nullptr || b == nullptr || *b == 0) return nullptr;
  int64_t r = RemainderBigInt(*a, *b);
  // r and b of opposite signs: the sum moves r toward b without overflow.
  if (r != 0 && (r < 0) != (*b < 0)) r += *b;
  return e->result_.Set(r);
}

void* MathFunctions::PmodDouble(Expr* e, TupleRow* row) {
  CHECK(e->GetNumChildren() == 2);
  double* a = Arg<double>(e, 0, row);
  double* b = Arg<double>(e, 1, row);
  if (a == nullptr || b == nullptr) return nullptr;
  return e->result_.Set(fmod(fmod(*a, *b) + *b, *b));
}

void* MathFunctions::FmodFloat(Expr* e, TupleRow* row) {
  float* a = Arg<float>(e, 0, row);
  float* b = Arg<float>(e, 1, row);
  if (a == nullptr || b == nullptr || *b == 0) return nullptr;
  // A NaN result is the positive quiet NaN, as the arithmetic operators
  // give it, whatever the C library's sign (generated code folds constants
  // without the library).
  float r = fmodf(*a, *b);
  return e->result_.Set(std::isnan(r) ? std::numeric_limits<float>::quiet_NaN() : r);
}

void* MathFunctions::FmodDouble(Expr* e, TupleRow* row) {
  double* a = Arg<double>(e, 0, row);
  double* b = Arg<double>(e, 1, row);
  if (a == nullptr || b == nullptr || *b == 0) return nullptr;
  double r = fmod(*a, *b);
  return e->result_.Set(std::isnan(r) ? std::numeric_limits<double>::quiet_NaN() : r);
}

void* MathFunctions::QuotientDouble(Expr* e, TupleRow* row) {
  CHECK(e->GetNumChildren() == 2);
  double* a = Arg<double>(e, 0, row);
  double* b = Arg<double>(e, 1, row);
  if (a == nullptr || b == nullptr) return nullptr;
  int64_t divisor = DoubleToBigInt(*b);
  if (divisor == 0) return nullptr;
  return e->result_.Set(DivideBigInt(DoubleToBigInt(*a), divisor));
}

void* MathFunctions::QuotientBigInt(Expr* e, TupleRow* row) {
  // The same children and result as the integer division operator.
  return ComputeFunctions::Int_divide_long_long(e, row);
}

void* MathFunctions::Positive(Expr* e, TupleRow* row) {
  CHECK(e->GetNumChildren() == 1);
  return e->GetChild(0)->GetValue(row);
}

template <typename T>
void* MathFunctions::Negative(Expr* e, TupleRow* row) {
  CHECK(e->GetNumChildren() == 1);
  T* x = Arg<T>(e, 0, row);
  if (x == nullptr) return nullptr;
  if constexpr (std::is_floating_point<T>::value) {
    return e->result_.Set(static_cast<T>(-*x));
  } else {
    return e->result_.Set(WrapNeg(*x));
  }
}

void* MathFunctions::NegativeDecimal(Expr* e, TupleRow* row) {
  CHECK(e->GetNumChildren() == 1);
  void* x = e->GetChild(0)->GetValue(row);
  if (x == nullptr) return nullptr;
  ExprValue* v = &e->result_;
  switch (e->type().GetByteSize()) {
    // Read with LoadSlot: a 16-byte slot is only 8-aligned.
    case 4:
      return v->Set(Decimal4Value(WrapNeg(LoadSlot<Decimal4Value>(x).value())));
    case 8:
      return v->Set(Decimal8Value(WrapNeg(LoadSlot<Decimal8Value>(x).value())));
    case 16:
      return v->Set(Decimal16Value(WrapNeg(LoadSlot<Decimal16Value>(x).value())));
    default:
      CHECK(false);
      return nullptr;
  }
}

namespace {

// Evaluates the children in order and returns the chosen one's value: the
// first NULL ends the search with null, and a later value replaces the
// candidate only when strictly ahead of it, so a NaN never replaces one.
template <typename T, bool ISLEAST>
const T* PickLeastGreatest(Expr* e, TupleRow* row) {
  CHECK(e->GetNumChildren() > 0);
  const T* best = Arg<T>(e, 0, row);
  if (best == nullptr) return nullptr;
  for (int i = 1; i < e->GetNumChildren(); ++i) {
    const T* v = Arg<T>(e, i, row);
    if (v == nullptr) return nullptr;
    // Read with LoadSlot: a 16-byte DECIMAL slot is only 8-aligned.
    if (ISLEAST ? LoadSlot<T>(v) < LoadSlot<T>(best) : LoadSlot<T>(best) < LoadSlot<T>(v)) {
      best = v;
    }
  }
  return best;
}

}  // namespace

template <typename T, bool ISLEAST>
void* MathFunctions::LeastGreatest(Expr* e, TupleRow* row) {
  const T* best = PickLeastGreatest<T, ISLEAST>(e, row);
  if (best == nullptr) return nullptr;
  return e->result_.Set(*best);
}

template <bool ISLEAST>
void* MathFunctions::LeastGreatestString(Expr* e, TupleRow* row) {
  const StringValue* best = PickLeastGreatest<StringValue, ISLEAST>(e, row);
  if (best == nullptr) return nullptr;
  // The chosen argument's own bytes: the view is copied, the bytes are not.
  ExprValue* v = &e->result_;
  v->string_val = *best;
  return &v->string_val;
}

template <bool ISLEAST>
void* MathFunctions::LeastGreatestDecimal(Expr* e, TupleRow* row) {
  switch (e->type().GetByteSize()) {
    case 4: {
      const Decimal4Value* best = PickLeastGreatest<Decimal4Value, ISLEAST>(e, row);
      return best == nullptr ? nullptr : e->result_.Set(*best);
    }
    case 8: {
      const Decimal8Value* best = PickLeastGreatest<Decimal8Value, ISLEAST>(e, row);
      return best == nullptr ? nullptr : e->result_.Set(*best);
    }
    case 16: {
      const Decimal16Value* best = PickLeastGreatest<Decimal16Value, ISLEAST>(e, row);
      return best == nullptr ? nullptr : e->result_.Set(LoadSlot<Decimal16Value>(best));
    }
    default:
      CHECK(false);
      return nullptr;
  }
}

template void* MathFunctions::Negative<signed char>(Expr*, TupleRow*);
template void* MathFunctions::Negative<short>(Expr*, TupleRow*);
template void* MathFunctions::Negative<int>(Expr*, TupleRow*);
template void* MathFunctions::Negative<long>(Expr*, TupleRow*);
template void* MathFunctions::Negative<float>(Expr*, TupleRow*);
template void* MathFunctions::Negative<double>(Expr*, TupleRow*);

template void* MathFunctions::LeastGreatest<signed char, true>(Expr*, TupleRow*);
template void* MathFunctions::LeastGreatest<short, true>(Expr*, TupleRow*);
template void* MathFunctions::LeastGreatest<int, true>(Expr*, TupleRow*);
template void* MathFunctions::LeastGreatest<long, true>(Expr*, TupleRow*);
template void* MathFunctions::LeastGreatest<float, true>(Expr*, TupleRow*);
template void* MathFunctions::LeastGreatest<double, true>(Expr*, TupleRow*);
template void* MathFunctions::LeastGreatest<TimestampValue, true>(Expr*, TupleRow*);
template void* MathFunctions::LeastGreatest<signed char, false>(Expr*, TupleRow*);
template void* MathFunctions::LeastGreatest<short, false>(Expr*, TupleRow*);
template void* MathFunctions::LeastGreatest<int, false>(Expr*, TupleRow*);
template void* MathFunctions::LeastGreatest<long, false>(Expr*, TupleRow*);
template void* MathFunctions::LeastGreatest<float, false>(Expr*, TupleRow*);
template void* MathFunctions::LeastGreatest<double, false>(Expr*, TupleRow*);
template void* MathFunctions::LeastGreatest<TimestampValue, false>(Expr*, TupleRow*);
template void* MathFunctions::LeastGreatestString<true>(Expr*, TupleRow*);
template void* MathFunctions::LeastGreatestString<false>(Expr*, TupleRow*);
template void* MathFunctions::LeastGreatestDecimal<true>(Expr*, TupleRow*);
template void* MathFunctions::LeastGreatestDecimal<false>(Expr*, TupleRow*);

// Number bases.

void* MathFunctions::Bin(Expr* e, TupleRow* row) {
  CHECK(e->GetNumChildren() == 1);
  int64_t* n = Arg<int64_t>(e, 0, row);
  if (n == nullptr) return nullptr;
  // A positive base prints the 64-bit pattern.
  DecimalToBase(*n, 2, &e->result_);
  return &e->result_.string_val;
}

void* MathFunctions::HexInt(Expr* e, TupleRow* row) {
  CHECK(e->GetNumChildren() == 1);
  int64_t* n = Arg<int64_t>(e, 0, row);
  if (n == nullptr) return nullptr;
  // A positive base prints the 64-bit pattern.
  DecimalToBase(*n, 16, &e->result_);
  return &e->result_.string_val;
}

void* MathFunctions::HexString(Expr* e, TupleRow* row) {
  CHECK(e->GetNumChildren() == 1);
  StringValue* s = Arg<StringValue>(e, 0, row);
  if (s == nullptr) return nullptr;
  std::string hex(2 * static_cast<size_t>(s->len), '0');
  for (int i = 0; i < s->len; ++i) {
    uint8_t byte = static_cast<uint8_t>(s->ptr[i]);
    hex[2 * i] = ALPHANUMERIC_CHARS[byte >> 4];
    hex[2 * i + 1] = ALPHANUMERIC_CHARS[byte & 0xf];
  }
  ExprValue* v = &e->result_;
  v->SetStringVal(hex);
  return &v->string_val;
}

void* MathFunctions::Unhex(Expr* e, TupleRow* row) {
  CHECK(e->GetNumChildren() == 1);
  StringValue* s = Arg<StringValue>(e, 0, row);
  if (s == nullptr) return nullptr;
  ExprValue* v = &e->result_;
  std::string bytes;
  if (s->len % 2 == 0) {
    bytes.resize(static_cast<size_t>(s->len / 2));
    for (int i = 0; i < s->len; i += 2) {
      int high = HexDigitValue(s->ptr[i]);
      int low = HexDigitValue(s->ptr[i + 1]);
      if (high < 0 || low < 0) {
        bytes.clear();
        break;
      }
      bytes[i / 2] = static_cast<char>((high << 4) | low);
    }
  }
  v->SetStringVal(bytes);
  return &v->string_val;
}

void* MathFunctions::ConvInt(Expr* e, TupleRow* row) {
  CHECK(e->GetNumChildren() == 3);
  int64_t* num = Arg<int64_t>(e, 0, row);
  int8_t* from_base = Arg<int8_t>(e, 1, row);
  int8_t* to_base = Arg<int8_t>(e, 2, row);
  if (num == nullptr || from_base == nullptr || to_base == nullptr) return nullptr;
  if (!BaseInRange(*from_base) || !BaseInRange(*to_base)) return nullptr;
  if (*from_base < 0 && *num >= 0) return nullptr;
  int64_t decimal_num = *num;
  if (*from_base != 10 && !DecimalInBaseToDecimal(*num, *from_base, &decimal_num)) {
    // An overflow goes on with all 64 bits set.
    HandleParseResult(*to_base, &decimal_num, StringParser::PARSE_OVERFLOW);
  }
  ExprValue* v = &e->result_;
  DecimalToBase(decimal_num, *to_base, v);
  return &v->string_val;
}

void* MathFunctions::ConvString(Expr* e, TupleRow* row) {
  CHECK(e->GetNumChildren() == 3);
  StringValue* num = Arg<StringValue>(e, 0, row);
  int8_t* from_base = Arg<int8_t>(e, 1, row);
  int8_t* to_base = Arg<int8_t>(e, 2, row);
  if (num == nullptr || from_base == nullptr || to_base == nullptr) return nullptr;
  if (!BaseInRange(*from_base) || !BaseInRange(*to_base)) return nullptr;
  ExprValue* v = &e->result_;
  // A negative from_base reads digits in its magnitude; only a negative
  // number may be read that way.
  int read_base = *from_base < 0 ? -*from_base : *from_base;
  StringParser::ParseResult parse_res;
  int64_t decimal_num = StringParser::StringToInt<int64_t>(num->ptr, num->len, read_base,
                                                           &parse_res);
  if (*from_base < 0 && decimal_num >= 0) return nullptr;
  if (!HandleParseResult(*to_base, &decimal_num, parse_res)) {
    v->SetStringVal("0");
    return &v->string_val;
  }
  DecimalToBase(decimal_num, *to_base, v);
  return &v->string_val;
}

void MathFunctions::DecimalToBase(int64_t num, int8_t to_base, ExprValue* result) {
  if (to_base < 0) {
    std::string digits = UnsignedToBase(UnsignedAbs(num), -to_base);
    result->SetStringVal(num < 0 ? "-" + digits : digits);
  } else {
    result->SetStringVal(UnsignedToBase(static_cast<uint64_t>(num), to_base));
  }
}

bool MathFunctions::DecimalInBaseToDecimal(int64_t num, int8_t from_base, int64_t* result) {
  // Digits of the magnitude, least significant first. A digit the base
  // cannot hold starts the number afresh from the digit left of it.
  const uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  const int base = from_base < 0 ? -from_base : from_base;
  uint64_t magnitude = UnsignedAbs(num);
  uint64_t value = 0;
  uint64_t place = 1;
  // Once the place value alone passes the largest BIGINT, any further
  // non-zero digit overflows; zeros add nothing.
  bool place_overflowed = false;
  for (; magnitude != 0; magnitude /= 10) {
    uint64_t digit = magnitude % 10;
    if (digit >= static_cast<uint64_t>(base)) {
      value = 0;
      place = 1;
      place_overflowed = false;
      continue;
    }
    if (digit != 0) {
      if (place_overflowed || digit > kMax / place || value > kMax - digit * place) {
        return false;
      }
      value += digit * place;
    }
    if (place > kMax / static_cast<uint64_t>(base)) {
      place_overflowed = true;
    } else {
      place *= static_cast<uint64_t>(base);
    }
  }
  *result = num < 0 ? -static_cast<int64_t>(value) : static_cast<int64_t>(value);
  return true;
}

bool MathFunctions::HandleParseResult(int8_t dest_base, int64_t* num,
                                      StringParser::ParseResult parse_res) {
  if (parse_res == StringParser::PARSE_OVERFLOW) {
    *num = -1;
    return true;
  }
  return parse_res != StringParser::PARSE_FAILURE;
}

}  // namespace orvex
