// Copyright (c) the Orvex developers.
//
// Helpers over the UDF value types: hashing with a seed (the distinct-value
// aggregates hash every input row with these, so they hash the value's bytes
// in place and allocate nothing), the size of the value type of a column
// type, the argument descriptor of a column type, zero values and the text
// of a double.
//
// Callers hash only non-NULL values: is_null is never looked at.

#ifndef ORVEX_EXPRS_ANYVAL_UTIL_H
#define ORVEX_EXPRS_ANYVAL_UTIL_H

#include <cstdint>
#include <memory>

#include "runtime/timestamp-value.h"
#include "runtime/types.h"
#include "udf/udf.h"
#include "util/hash-util.h"

namespace orvex {

class ObjectPool;

class AnyValUtil {
 public:
  using TypeDesc = orvex_udf::FunctionContext::TypeDesc;

  // 32-bit hashes (HashUtil::Hash).
  static uint32_t Hash(const orvex_udf::BooleanVal& v, const TypeDesc&, int seed) {
    return HashUtil::Hash(&v.val, 1, seed);
  }
  static uint32_t Hash(const orvex_udf::TinyIntVal& v, const TypeDesc&, int seed) {
    return HashUtil::Hash(&v.val, 1, seed);
  }
  static uint32_t Hash(const orvex_udf::SmallIntVal& v, const TypeDesc&, int seed) {
    return HashUtil::Hash(&v.val, 2, seed);
  }
  static uint32_t Hash(const orvex_udf::IntVal& v, const TypeDesc&, int seed) {
    return HashUtil::Hash(&v.val, 4, seed);
  }
  static uint32_t Hash(const orvex_udf::BigIntVal& v, const TypeDesc&, int seed) {
    return HashUtil::Hash(&v.val, 8, seed);
  }
  static uint32_t Hash(const orvex_udf::FloatVal& v, const TypeDesc&, int seed) {
    return HashUtil::Hash(&v.val, 4, seed);
  }
  static uint32_t Hash(const orvex_udf::DoubleVal& v, const TypeDesc&, int seed) {
    return HashUtil::Hash(&v.val, 8, seed);
  }
  static uint32_t Hash(const orvex_udf::StringVal& v, const TypeDesc&, int seed) {
    return HashUtil::Hash(v.ptr, v.len, seed);
  }
  static uint32_t Hash(const orvex_udf::TimestampVal& v, const TypeDesc&, int seed) {
    return TimestampValue::FromTimestampVal(v).Hash(seed);
  }
  // Only the low 32 bits of the seed are used.
  static uint32_t Hash(const orvex_udf::DecimalVal& v, const TypeDesc& t, int64_t seed) {
    return HashUtil::Hash(&v.val16, DecimalBytes(t), static_cast<uint32_t>(seed));
  }

  // 64-bit hashes (HashUtil::FnvHash64); they do not depend on the processor.
  static uint64_t Hash64(const orvex_udf::BooleanVal& v, const TypeDesc&, int64_t seed) {
    return HashUtil::FnvHash64(&v.val, 1, seed);
  }
  static uint64_t Hash64(const orvex_udf::TinyIntVal& v, const TypeDesc&, int64_t seed) {
    return HashUtil::FnvHash64(&v.val, 1, seed);
  }
  static uint64_t Hash64(const orvex_udf::SmallIntVal& v, const TypeDesc&, int64_t seed) {
    return HashUtil::FnvHash64(&v.val, 2, seed);
  }
  static uint64_t Hash64(const orvex_udf::IntVal& v, const TypeDesc&, int64_t seed) {
    return HashUtil::FnvHash64(&v.val, 4, seed);
  }
  static uint64_t Hash64(const orvex_udf::BigIntVal& v, const TypeDesc&, int64_t seed) {
    return HashUtil::FnvHash64(&v.val, 8, seed);
  }
  static uint64_t Hash64(const orvex_udf::FloatVal& v, const TypeDesc&, int64_t seed) {
    return HashUtil::FnvHash64(&v.val, 4, seed);
  }
  static uint64_t Hash64(const orvex_udf::DoubleVal& v, const TypeDesc&, int64_t seed) {
    return HashUtil::FnvHash64(&v.val, 8, seed);
  }
  static uint64_t Hash64(const orvex_udf::StringVal& v, const TypeDesc&, int64_t seed) {
    return HashUtil::FnvHash64(v.ptr, v.len, seed);
  }
  // The 12 bytes of the engine's value: time of day, then day number.
  static uint64_t Hash64(const orvex_udf::TimestampVal& v, const TypeDesc&, int64_t seed) {
    TimestampValue tv = TimestampValue::FromTimestampVal(v);
    return HashUtil::FnvHash64(&tv, 12, seed);
  }
  static uint64_t Hash64(const orvex_udf::DecimalVal& v, const TypeDesc& t, int64_t seed) {
    return HashUtil::FnvHash64(&v.val16, DecimalBytes(t), seed);
  }

  // The size of the value type that represents 't'; a type without one
  // (the null type, CHAR) is a broken invariant.
  static int AnyValSize(const ColumnType& t);

  // Fills 'out' (zeroed by the caller): 'type' for every type, 'precision'
  // and 'scale' for DECIMAL. The null type is a broken invariant.
  static void ColumnTypeToTypeDesc(const ColumnType& type, TypeDesc* out);

  // The value at 'slot' (its slot form; null: SQL NULL) of 'type' into 'dst',
  // a value of the matching value type. Strings are not copied: 'dst' points
  // at the slot's bytes. A DECIMAL is sign-extended over the whole union, so
  // every width reads it. False, with nothing but the null flag written, for
  // a type without a value type or a DECIMAL width the plan got wrong.
  static bool SetAnyVal(const void* slot, const ColumnType& type, orvex_udf::AnyVal* dst);

  // A new value of the value type of 'type' holding the value at 'slot' (as
  // SetAnyVal), deleted as the type it was made as; null where SetAnyVal
  // gives false.
  static std::shared_ptr<orvex_udf::AnyVal> MakeAnyVal(const void* slot, const ColumnType& type);

  // Calls 'f' with a tag whose ::type is the UDF value type of 'type'
  // (BooleanVal ... DecimalVal), so per-type code is written once as a
  // generic lambda. False, without calling 'f', for a type with no value
  // type (the null type, CHAR, the unsupported ones).
  template <typename F>
  static bool VisitAnyValType(PrimitiveType type, F&& f);

  // Whether 'type' has a value type of the UDF interface.
  static bool HasAnyValType(PrimitiveType type) { return VisitAnyValType(type, [](auto) {}); }

 private:
  static int DecimalBytes(const TypeDesc& t) {
    DCHECK_GT(t.precision, 0) << "t.precision > 0";
    return ColumnType::GetDecimalByteSize(t.precision);
  }
};

template <typename T>
struct AnyValTypeTag {
  using type = T;
};

template <typename F>
bool AnyValUtil::VisitAnyValType(PrimitiveType type, F&& f) {
  switch (type) {
    case TYPE_BOOLEAN:
      f(AnyValTypeTag<orvex_udf::BooleanVal>());
      return true;
    case TYPE_TINYINT:
      f(AnyValTypeTag<orvex_udf::TinyIntVal>());
      return true;
    case TYPE_SMALLINT:
      f(AnyValTypeTag<orvex_udf::SmallIntVal>());
      return true;
    case TYPE_INT:
      f(AnyValTypeTag<orvex_udf::IntVal>());
      return true;
    case TYPE_BIGINT:
      f(AnyValTypeTag<orvex_udf::BigIntVal>());
      return true;
    case TYPE_FLOAT:
      f(AnyValTypeTag<orvex_udf::FloatVal>());
      return true;
    case TYPE_DOUBLE:
      f(AnyValTypeTag<orvex_udf::DoubleVal>());
      return true;
    case TYPE_TIMESTAMP:
      f(AnyValTypeTag<orvex_udf::TimestampVal>());
      return true;
    case TYPE_STRING:
      f(AnyValTypeTag<orvex_udf::StringVal>());
      return true;
    case TYPE_DECIMAL:
      f(AnyValTypeTag<orvex_udf::DecimalVal>());
      return true;
    default:
      return false;
  }
}

// A zero value of the value type of 'type' (a non-NULL empty string for
// STRING), owned by 'pool'. CHAR and types without storage are a broken
// invariant.
orvex_udf::AnyVal* CreateAnyVal(ObjectPool* pool, const ColumnType& type);

// 'val' as "%g" prints it, in memory of 'ctx' that lives until its local
// allocations are freed. NULL only when that memory cannot be had (the
// context then holds the error).
orvex_udf::StringVal ToStringVal(orvex_udf::FunctionContext* ctx, double val);

}  // namespace orvex

#endif
