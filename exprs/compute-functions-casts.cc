// Copyright (c) the Orvex developers.
//
// The casts between BOOLEAN, the integers, FLOAT, DOUBLE, STRING and
// TIMESTAMP: one compute function per ordered pair of types. Every cast is
// strict: a NULL source gives NULL. The conversions themselves are in
// exprs/cast-conversions.h.

#include <string>

#include "exprs/cast-conversions.h"
#include "exprs/compute-functions.h"
#include "exprs/expr.h"
#include "runtime/string-parser.h"
#include "runtime/string-value.h"
#include "runtime/timestamp-value.h"

namespace orvex {

namespace cc = cast_conversions;

namespace {

// The result stores, one per target type: each writes the member of the
// expression's result value and returns its address.
template <typename T>
inline void* Store(ExprValue* result, const T& v) {
  return result->Set(v);
}
inline void* Store(ExprValue* result, const std::string& v) {
  result->SetStringVal(v);
  return &result->string_val;
}

}  // namespace

// Every cast has this shape (a BOOLEAN source is read as its byte): evaluate child 0, NULL gives NULL, otherwise
// convert the value behind the pointer and store it.
#define ORVEX_CAST(from_word, to_word, FromType, expression)                   \
  void* ComputeFunctions::Cast_##from_word##_##to_word(Expr* e, TupleRow* row) { \
    void* source = e->GetChild(0)->GetValue(row);                              \
    if (source == nullptr) return nullptr;                                     \
    const FromType& v = *reinterpret_cast<const FromType*>(source);            \
    return Store(&e->result_, expression);                                               \
  }

// To BOOLEAN: not 0 (NaN is true, -0 false).
#define ORVEX_CAST_TO_BOOL(word, Type) ORVEX_CAST(word, bool, Type, static_cast<bool>(v != 0))
ORVEX_CAST(bool, bool, uint8_t, static_cast<bool>(v != 0))
ORVEX_CAST_TO_BOOL(char, signed char)
ORVEX_CAST_TO_BOOL(short, short)
ORVEX_CAST_TO_BOOL(int, int)
ORVEX_CAST_TO_BOOL(long, long)
ORVEX_CAST_TO_BOOL(float, float)
ORVEX_CAST_TO_BOOL(double, double)

// To an integer: BOOLEAN as 0 or 1, integers by sign extension or their low
// bits, FLOAT and DOUBLE truncated with the fixed value for NaN and values
// out of range.
#define ORVEX_CAST_TO_INTEGER(to_word, ToType)                                       \
  ORVEX_CAST(bool, to_word, uint8_t, static_cast<ToType>(v ? 1 : 0))                     \
  ORVEX_CAST(char, to_word, signed char, cc::Narrow<ToType>(v))                       \
  ORVEX_CAST(short, to_word, short, cc::Narrow<ToType>(v))                            \
  ORVEX_CAST(int, to_word, int, cc::Narrow<ToType>(v))                                \
  ORVEX_CAST(long, to_word, long, cc::Narrow<ToType>(v))                              \
  ORVEX_CAST(float, to_word, float, cc::FloatingToInteger<ToType>(static_cast<double>(v))) \
  ORVEX_CAST(double, to_word, double, cc::FloatingToInteger<ToType>(v))
ORVEX_CAST_TO_INTEGER(char, signed char)
ORVEX_CAST_TO_INTEGER(short, short)
ORVEX_CAST_TO_INTEGER(int, int)
ORVEX_CAST_TO_INTEGER(long, long)

// To FLOAT and DOUBLE: rounded to nearest.
#define ORVEX_CAST_TO_FLOATING(to_word, ToType)                        \
  ORVEX_CAST(bool, to_word, uint8_t, static_cast<ToType>(v ? 1 : 0))       \
  ORVEX_CAST(char, to_word, signed char, static_cast<ToType>(v))        \
  ORVEX_CAST(short, to_word, short, static_cast<ToType>(v))             \
  ORVEX_CAST(int, to_word, int, static_cast<ToType>(v))                 \
  ORVEX_CAST(long, to_word, long, static_cast<ToType>(v))
ORVEX_CAST_TO_FLOATING(float, float)
ORVEX_CAST_TO_FLOATING(double, double)
ORVEX_CAST(float, float, float, v)
ORVEX_CAST(double, float, double, cc::DoubleToFloat(v))
ORVEX_CAST(float, double, float, static_cast<double>(v))
ORVEX_CAST(double, double, double, v)

// STRING to a number: any outcome of the parser but success is NULL.
#define ORVEX_CAST_FROM_STRING(to_word, ToType, Parse)                             \
  void* ComputeFunctions::Cast_StringValue_##to_word(Expr* e, TupleRow* row) {     \
    void* source = e->GetChild(0)->GetValue(row);                                  \
    if (source == nullptr) return nullptr;                                         \
    const StringValue& v = *reinterpret_cast<const StringValue*>(source);          \
    StringParser::ParseResult result;                                              \
    ToType value = StringParser::Parse<ToType>(v.ptr, v.len, &result);             \
    if (result != StringParser::PARSE_SUCCESS) return nullptr;                     \
    return Store(&e->result_, value);                                                        \
  }
ORVEX_CAST_FROM_STRING(char, signed char, StringToInt)
ORVEX_CAST_FROM_STRING(short, short, StringToInt)
ORVEX_CAST_FROM_STRING(int, int, StringToInt)
ORVEX_CAST_FROM_STRING(long, long, StringToInt)
ORVEX_CAST_FROM_STRING(float, float, StringToFloat)
ORVEX_CAST_FROM_STRING(double, double, StringToFloat)

// A number to STRING: BOOLEAN as 1 or 0, TINYINT as a number.
ORVEX_CAST(bool, StringValue, uint8_t, std::string(v ? "1" : "0"))
ORVEX_CAST(char, StringValue, signed char, cc::IntegerToText(v))
ORVEX_CAST(short, StringValue, short, cc::IntegerToText(v))
ORVEX_CAST(int, StringValue, int, cc::IntegerToText(v))
ORVEX_CAST(long, StringValue, long, cc::IntegerToText(v))
ORVEX_CAST(float, StringValue, float, cc::FloatToText(v))
ORVEX_CAST(double, StringValue, double, cc::DoubleToText(v))

// TIMESTAMP to a number: the seconds since the epoch as a 32-bit count.
// BOOLEAN asks whether the instant is the epoch itself, so it reads the full
// count: the 32-bit one is also 0 every 2^32 seconds.
ORVEX_CAST(TimestampValue, bool, TimestampValue, static_cast<bool>(v))
ORVEX_CAST(TimestampValue, char, TimestampValue, cc::Narrow<signed char>(cc::TimestampSeconds32(v)))
ORVEX_CAST(TimestampValue, short, TimestampValue, cc::Narrow<short>(cc::TimestampSeconds32(v)))
ORVEX_CAST(TimestampValue, int, TimestampValue, cc::Narrow<int>(cc::TimestampSeconds32(v)))
ORVEX_CAST(TimestampValue, long, TimestampValue, static_cast<long>(cc::TimestampSeconds32(v)))
ORVEX_CAST(TimestampValue, float, TimestampValue, cc::TimestampToFloating<float>(v))
ORVEX_CAST(TimestampValue, double, TimestampValue, cc::TimestampToFloating<double>(v))

// TIMESTAMP and STRING: the text form; a text that does not parse is a
// timestamp with neither part, not NULL.
ORVEX_CAST(TimestampValue, StringValue, TimestampValue, v.DebugString())
ORVEX_CAST(StringValue, TimestampValue, StringValue, TimestampValue(v.ptr, v.len))

// A number to TIMESTAMP: seconds since the epoch, no time zone applied.
ORVEX_CAST(bool, TimestampValue, uint8_t, TimestampValue(static_cast<int64_t>(v ? 1 : 0)))
ORVEX_CAST(char, TimestampValue, signed char, TimestampValue(static_cast<int64_t>(v)))
ORVEX_CAST(short, TimestampValue, short, TimestampValue(static_cast<int64_t>(v)))
ORVEX_CAST(int, TimestampValue, int, TimestampValue(static_cast<int64_t>(v)))
ORVEX_CAST(long, TimestampValue, long, TimestampValue(static_cast<int64_t>(v)))
ORVEX_CAST(float, TimestampValue, float, TimestampValue(static_cast<double>(v)))
ORVEX_CAST(double, TimestampValue, double, TimestampValue(v))

}  // namespace orvex
