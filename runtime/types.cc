// Copyright (c) the Orvex developers.

#include "runtime/types.h"

namespace orvex {

std::string TypeToString(PrimitiveType type) {
  switch (type) {
    case TYPE_INVALID: return "INVALID";
    case TYPE_NULL: return "NULL";
    case TYPE_BOOLEAN: return "BOOL";
    case TYPE_TINYINT: return "TINYINT";
    case TYPE_SMALLINT: return "SMALLINT";
    case TYPE_INT: return "INT";
    case TYPE_BIGINT: return "BIGINT";
    case TYPE_FLOAT: return "FLOAT";
    case TYPE_DOUBLE: return "DOUBLE";
    case TYPE_TIMESTAMP: return "TIMESTAMP";
    case TYPE_STRING: return "STRING";
    case TYPE_DATE: return "DATE";
    case TYPE_DATETIME: return "DATETIME";
    case TYPE_BINARY: return "BINARY";
    case TYPE_DECIMAL: return "DECIMAL";
    case TYPE_CHAR: return "CHAR";
  }
  return "";
}

std::string ColumnType::DebugString() const {
  switch (type) {
    case TYPE_CHAR:
      return "CHAR(" + std::to_string(len) + ")";
    case TYPE_DECIMAL:
      return "DECIMAL(" + std::to_string(precision) + ", " + std::to_string(scale) + ")";
    default:
      return TypeToString(type);
  }
}

std::ostream& operator<<(std::ostream& os, const ColumnType& type) {
  return os << type.DebugString();
}

}  // namespace orvex
