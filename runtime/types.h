// Copyright (c) the Orvex developers.
//
// The type of every value the back end handles: a primitive type tag and
// the parameters of CHAR(n) and DECIMAL(precision, scale), with the storage
// widths the tuple layout relies on and the conversions to the wire form,
// the HiveServer2 type entry and the names clients see.
//
// Types come from the planner and the daemons, which only produce
// well-formed ones: a malformed type is a broken invariant (a fatal check),
// not an input error.

#ifndef ORVEX_RUNTIME_TYPES_H
#define ORVEX_RUNTIME_TYPES_H

#include <cstdint>
#include <ostream>
#include <string>

#include <glog/logging.h>

#include "common/status.h"
#include "generated/Types_types.h"

namespace apache { namespace hive { namespace service { namespace cli { namespace thrift {
class TTypeEntry;
}}}}}

namespace orvex {

// The in-memory numbering. It differs from the wire numbering in two
// swapped pairs (TIMESTAMP/STRING and DATE/DATETIME); see ThriftToType.
enum PrimitiveType : int32_t {
  TYPE_INVALID = 0,
  TYPE_NULL = 1,
  TYPE_BOOLEAN = 2,
  TYPE_TINYINT = 3,
  TYPE_SMALLINT = 4,
  TYPE_INT = 5,
  TYPE_BIGINT = 6,
  TYPE_FLOAT = 7,
  TYPE_DOUBLE = 8,
  TYPE_TIMESTAMP = 9,
  TYPE_STRING = 10,
  TYPE_DATE = 11,
  TYPE_DATETIME = 12,
  TYPE_BINARY = 13,
  TYPE_DECIMAL = 14,
  TYPE_CHAR = 15,
};

// Between the two numberings; anything outside 0..15 maps to the invalid
// type of the other side.
PrimitiveType ThriftToType(TPrimitiveType::type ttype);
TPrimitiveType::type ToThrift(PrimitiveType ptype);

// The upper-case name ("BOOL" for TYPE_BOOLEAN); "" outside the enumeration.
std::string TypeToString(PrimitiveType type);

// The lower-case name the legacy client protocol puts into result metadata
// ("boolean"); "unknown" outside the enumeration.
std::string TypeToOdbcString(PrimitiveType type);

struct ColumnType {
  static constexpr int MAX_PRECISION = 38;
  static constexpr int MAX_SCALE = MAX_PRECISION;

  PrimitiveType type;
  // CHAR(n) only; -1 otherwise.
  int32_t len;
  // DECIMAL only; -1 otherwise.
  int32_t precision;
  int32_t scale;

  // CHAR and DECIMAL come from their factories or the wire form.
  ColumnType(PrimitiveType type = TYPE_INVALID)
    : type(type), len(-1), precision(-1), scale(-1) {
    CHECK_NE(type, TYPE_CHAR);
    CHECK_NE(type, TYPE_DECIMAL);
  }

  // The wire form; the optional fields present must match the type.
  explicit ColumnType(const TColumnType& t);

  // The wire form from a peer: what the constructor above takes as a broken
  // invariant is an error here, and so is a type with no storage width
  // (INVALID, DATE, DATETIME, BINARY, CHAR) when 'need_storage' is set.
  static Status FromThrift(const TColumnType& t, bool need_storage, ColumnType* result);

  static ColumnType CreateCharType(int32_t len) {
    CHECK_GE(len, 0);
    ColumnType result;
    result.type = TYPE_CHAR;
    result.len = len;
    return result;
  }

  static ColumnType CreateDecimalType(int32_t precision, int32_t scale) {
    CHECK_LE(precision, MAX_PRECISION);
    CHECK_LE(scale, MAX_SCALE);
    CHECK_GE(precision, 0);
    CHECK_LE(scale, precision);
    // A decimal without digits has no storage width; refused here rather
    // than when the first slot of the type is sized.
    CHECK_GT(precision, 0);
    ColumnType result;
    result.type = TYPE_DECIMAL;
    result.precision = precision;
    result.scale = scale;
    return result;
  }

  bool operator==(const ColumnType& other) const {
    if (type != other.type) return false;
    if (type == TYPE_CHAR) return len == other.len;
    if (type == TYPE_DECIMAL) return precision == other.precision && scale == other.scale;
    return true;
  }
  bool operator!=(const ColumnType& other) const { return !(*this == other); }

  TColumnType ToThrift() const {
    TColumnType result;
    result.type = orvex::ToThrift(type);
    if (type == TYPE_CHAR) {
      CHECK_NE(len, -1);
      result.__set_len(len);
    } else if (type == TYPE_DECIMAL) {
      CHECK_NE(precision, -1);
      CHECK_NE(scale, -1);
      result.__set_precision(precision);
      result.__set_scale(scale);
    }
    return result;
  }

  // The HiveServer2 description of a result column of this type.
  apache::hive::service::cli::thrift::TTypeEntry ToHs2Type() const;

  // The fixed width of a value in its tuple: 0 for STRING, whose bytes live
  // outside the tuple.
  int GetByteSize() const {
    switch (type) {
      case TYPE_NULL:
      case TYPE_BOOLEAN:
      case TYPE_TINYINT:
        return 1;
      case TYPE_SMALLINT:
        return 2;
      case TYPE_INT:
      case TYPE_FLOAT:
        return 4;
      case TYPE_BIGINT:
      case TYPE_DOUBLE:
        return 8;
      case TYPE_TIMESTAMP:
        return 16;
      case TYPE_STRING:
        return 0;
      case TYPE_DECIMAL:
        return GetDecimalByteSize(precision);
      default:
        // INVALID, DATE, DATETIME, BINARY and CHAR have no storage width.
        CHECK(false);
        return 0;
    }
  }

  // The bytes of a slot: a STRING slot holds the pointer and the length.
  int GetSlotSize() const {
    if (type == TYPE_STRING) return 16;
    return GetByteSize();
  }

  // 4 up to 9 digits, 8 up to 18, 16 beyond.
  static int GetDecimalByteSize(int precision) {
    CHECK_GT(precision, 0);
    if (precision <= 9) return 4;
    if (precision <= 18) return 8;
    return 16;
  }

  // "DECIMAL(10, 2)", "CHAR(5)", otherwise the TypeToString name.
  std::string DebugString() const;
};

std::ostream& operator<<(std::ostream& os, const ColumnType& type);

}  // namespace orvex

#endif
