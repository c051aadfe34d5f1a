// Copyright (c) the Orvex developers.
//
// The type of every value the back end handles: a primitive type tag and
// the parameters of CHAR(n) and DECIMAL(precision, scale).
//
// So far this holds what the loader of user functions needs: the tags, the
// factories of the parameterised types and the debug text. Sizes and the
// wire and HiveServer2 conversions belong here too and complete it.

#ifndef ORVEX_RUNTIME_TYPES_H
#define ORVEX_RUNTIME_TYPES_H

#include <cstdint>
#include <ostream>
#include <string>

#include <glog/logging.h>

namespace orvex {

// The in-memory numbering; the wire numbering differs (see ThriftToType).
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

// The upper-case name ("BOOL" for TYPE_BOOLEAN); "" outside the enumeration.
std::string TypeToString(PrimitiveType type);

struct ColumnType {
  static constexpr int MAX_PRECISION = 38;
  static constexpr int MAX_SCALE = MAX_PRECISION;

  PrimitiveType type;
  // CHAR(n) only; -1 otherwise.
  int32_t len;
  // DECIMAL only; -1 otherwise.
  int32_t precision;
  int32_t scale;

  // CHAR and DECIMAL come from their factories.
  ColumnType(PrimitiveType type = TYPE_INVALID)
    : type(type), len(-1), precision(-1), scale(-1) {
    DCHECK_NE(type, TYPE_CHAR);
    DCHECK_NE(type, TYPE_DECIMAL);
  }

  static ColumnType CreateCharType(int32_t len) {
    DCHECK_GE(len, 0);
    ColumnType result;
    result.type = TYPE_CHAR;
    result.len = len;
    return result;
  }

  static ColumnType CreateDecimalType(int32_t precision, int32_t scale) {
    DCHECK_LE(precision, MAX_PRECISION);
    DCHECK_LE(scale, MAX_SCALE);
    DCHECK_GE(precision, 0);
    DCHECK_LE(scale, precision);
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

  // "DECIMAL(10, 2)", "CHAR(5)", otherwise the TypeToString name.
  std::string DebugString() const;
};

std::ostream& operator<<(std::ostream& os, const ColumnType& type);

}  // namespace orvex

#endif
