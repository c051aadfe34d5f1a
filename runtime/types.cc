// Copyright (c) the Orvex developers.

#include "runtime/types.h"

#include "generated/TCLIService_types.h"
#include "gutil/strings/substitute.h"
#include "udf/udf.h"

namespace hs2 = apache::hive::service::cli::thrift;

namespace orvex {

// The UDF interface numbers its argument types as PrimitiveType does for
// BOOLEAN to STRING; the mapping from a column type relies on that. udf.h
// includes no engine header, so the two are tied together here. CHAR and
// DECIMAL are numbered apart on purpose (TYPE_FIXED_LENGTH, TYPE_DECIMAL).
#define ORVEX_SAME_UDF_TYPE(name)                                           \
  static_assert(static_cast<int32_t>(orvex_udf::FunctionContext::name)      \
                    == static_cast<int32_t>(name),                          \
                "FunctionContext::" #name " differs from PrimitiveType " #name)
// Each line is a compile-time check, so renumbering one of these names in either enumeration stops
// the build here, before an argument type can be mistaken for another at run time.
ORVEX_SAME_UDF_TYPE(TYPE_BOOLEAN);
ORVEX_SAME_UDF_TYPE(TYPE_TINYINT);
ORVEX_SAME_UDF_TYPE(TYPE_SMALLINT);
ORVEX_SAME_UDF_TYPE(TYPE_INT);
ORVEX_SAME_UDF_TYPE(TYPE_BIGINT);
ORVEX_SAME_UDF_TYPE(TYPE_FLOAT);
ORVEX_SAME_UDF_TYPE(TYPE_DOUBLE);
ORVEX_SAME_UDF_TYPE(TYPE_TIMESTAMP);
ORVEX_SAME_UDF_TYPE(TYPE_STRING);
#undef ORVEX_SAME_UDF_TYPE

// A switch and not a cast, because the numberings differ: 9 is DATE on the wire but TYPE_TIMESTAMP
// here. There is no default label, so a compiler that warns about unhandled enumerators can point
// out a new type that was not added.
PrimitiveType ThriftToType(TPrimitiveType::type ttype) {
  switch (ttype) {
    case TPrimitiveType::INVALID_TYPE: return TYPE_INVALID;
    case TPrimitiveType::NULL_TYPE: return TYPE_NULL;
    case TPrimitiveType::BOOLEAN: return TYPE_BOOLEAN;
    case TPrimitiveType::TINYINT: return TYPE_TINYINT;
    case TPrimitiveType::SMALLINT: return TYPE_SMALLINT;
    case TPrimitiveType::INT: return TYPE_INT;
    case TPrimitiveType::BIGINT: return TYPE_BIGINT;
    case TPrimitiveType::FLOAT: return TYPE_FLOAT;
    case TPrimitiveType::DOUBLE: return TYPE_DOUBLE;
    case TPrimitiveType::DATE: return TYPE_DATE;
    case TPrimitiveType::DATETIME: return TYPE_DATETIME;
    case TPrimitiveType::TIMESTAMP: return TYPE_TIMESTAMP;
    case TPrimitiveType::STRING: return TYPE_STRING;
    case TPrimitiveType::BINARY: return TYPE_BINARY;
    case TPrimitiveType::DECIMAL: return TYPE_DECIMAL;
    case TPrimitiveType::CHAR: return TYPE_CHAR;
  }
  // Reached when the number belongs to no enumerator, which can happen with a value read from the
  // wire. FromThrift relies on getting TYPE_INVALID for it.
  return TYPE_INVALID;
}

// The inverse of ThriftToType. A type added to one has to be added to the other, or it will not
// survive a round trip.
TPrimitiveType::type ToThrift(PrimitiveType ptype) {
  switch (ptype) {
    case TYPE_INVALID: return TPrimitiveType::INVALID_TYPE;
    case TYPE_NULL: return TPrimitiveType::NULL_TYPE;
    case TYPE_BOOLEAN: return TPrimitiveType::BOOLEAN;
    case TYPE_TINYINT: return TPrimitiveType::TINYINT;
    case TYPE_SMALLINT: return TPrimitiveType::SMALLINT;
    case TYPE_INT: return TPrimitiveType::INT;
    case TYPE_BIGINT: return TPrimitiveType::BIGINT;
    case TYPE_FLOAT: return TPrimitiveType::FLOAT;
    case TYPE_DOUBLE: return TPrimitiveType::DOUBLE;
    case TYPE_TIMESTAMP: return TPrimitiveType::TIMESTAMP;
    case TYPE_STRING: return TPrimitiveType::STRING;
    case TYPE_DATE: return TPrimitiveType::DATE;
    case TYPE_DATETIME: return TPrimitiveType::DATETIME;
    case TYPE_BINARY: return TPrimitiveType::BINARY;
    case TYPE_DECIMAL: return TPrimitiveType::DECIMAL;
    case TYPE_CHAR: return TPrimitiveType::CHAR;
  }
  return TPrimitiveType::INVALID_TYPE;
}

// These names end up in DebugString and in the error texts of FromThrift. BOOLEAN is shortened to
// BOOL here, while TypeToOdbcString spells it out.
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
  // A number outside the enumeration gives an empty name, unlike the "unknown" of
  // TypeToOdbcString.
  return "";
}

std::string TypeToOdbcString(PrimitiveType type) {
  switch (type) {
    case TYPE_INVALID: return "invalid";
    case TYPE_NULL: return "null";
    case TYPE_BOOLEAN: return "boolean";
    case TYPE_TINYINT: return "tinyint";
    case TYPE_SMALLINT: return "smallint";
    case TYPE_INT: return "int";
    case TYPE_BIGINT: return "bigint";
    case TYPE_FLOAT: return "float";
    case TYPE_DOUBLE: return "double";
    case TYPE_TIMESTAMP: return "timestamp";
    case TYPE_STRING: return "string";
    case TYPE_DATE: return "date";
    case TYPE_DATETIME: return "datetime";
    case TYPE_BINARY: return "binary";
    case TYPE_DECIMAL: return "decimal";
    case TYPE_CHAR: return "char";
  }
  return "unknown";
}

// Reads a wire type that is expected to be well formed: a failed check ends the process.
// FromThrift is the form that reports such errors as a Status.
ColumnType::ColumnType(const TColumnType& t)
  : type(ThriftToType(t.type)), len(-1), precision(-1), scale(-1) {
  // The branch depends on which optional fields are set, and the type is then checked against it.
  // An INT that carries a length therefore stops at the next line and does not lose the length
  // silently.
  if (t.__isset.len) {
    CHECK_EQ(type, TYPE_CHAR);
    *this = CreateCharType(t.len);
  } else if (t.__isset.precision) {
    CHECK_EQ(type, TYPE_DECIMAL);
    // Without this, a precision sent alone would be paired with the default of an unset scale.
    CHECK(t.__isset.scale);
    // The same limits as a type made here: a wire type that breaks them
    // would fail only later, when values of it are sized or computed.
    *this = CreateDecimalType(t.precision, t.scale);
  } else {
    // Getting here means that neither a length nor a precision was sent, which these two types
    // cannot do without.
    CHECK_NE(type, TYPE_DECIMAL);
    CHECK_NE(type, TYPE_CHAR);
  }
}

// Tests everything the factories would abort on before calling them, so a bad wire type becomes an
// error Status. '*result' is left alone when the type or its parameters are refused, but is
// already set when only the storage test at the end fails.
Status ColumnType::FromThrift(const TColumnType& t, bool need_storage, ColumnType* result) {
  PrimitiveType type = ThriftToType(t.type);
  if (type == TYPE_INVALID) {
    // Shows the raw wire number, since a number that matches no type has no name to print.
    return Status(strings::Substitute("invalid column type $0", static_cast<int>(t.type)));
  }
  // Each comparison demands that the parameters are present exactly when the type uses them. An
  // INT with a length gives true != false and is refused. A DECIMAL with only one of its two
  // parameters passes here and is caught below.
  if (t.__isset.len != (type == TYPE_CHAR) ||
      (t.__isset.precision || t.__isset.scale) != (type == TYPE_DECIMAL)) {
    return Status(strings::Substitute("column type $0 with wrong parameters", TypeToString(type)));
  }
  if (type == TYPE_CHAR) {
    // Zero passes, as it does in CreateCharType.
    if (t.len < 0) return Status(strings::Substitute("invalid CHAR length $0", t.len));
    *result = CreateCharType(t.len);
  } else if (type == TYPE_DECIMAL) {
    // Both parameters must be present before their values mean anything. The scale needs no upper
    // limit of its own here, because it is held to a precision already known to be within
    // MAX_PRECISION: DECIMAL(10, 11) is refused, DECIMAL(38, 38) is accepted.
    if (!t.__isset.precision || !t.__isset.scale || t.precision <= 0 ||
        t.precision > MAX_PRECISION || t.scale < 0 || t.scale > t.precision) {
      return Status(strings::Substitute("invalid DECIMAL($0, $1)", t.precision, t.scale));
    }
    *result = CreateDecimalType(t.precision, t.scale);
  } else {
    *result = ColumnType(type);
  }
  // Asked for by callers that will place values of the type in tuples. The types listed here have
  // no slot size, and GetSlotSize is fatal for them, so they are turned away while an error can
  // still be returned.
  if (need_storage) {
    switch (type) {
      case TYPE_DATE: case TYPE_DATETIME: case TYPE_BINARY: case TYPE_CHAR:
        return Status(strings::Substitute("column type $0 cannot be stored in a tuple",
                                          result->DebugString()));
      default: break;
    }
  }
  return Status::OK;
}

// Builds the HiveServer2 description of a column of this type. Parameters travel as named
// qualifiers, so only DECIMAL and CHAR have any.
hs2::TTypeEntry ColumnType::ToHs2Type() const {
  hs2::TPrimitiveTypeEntry entry;
  switch (type) {
    // The null type has no column of its own in the protocol.
    case TYPE_NULL:
    // NULL falls through to here, so clients see such a column as BOOLEAN.
    case TYPE_BOOLEAN: entry.type = hs2::TTypeId::BOOLEAN_TYPE; break;
    case TYPE_TINYINT: entry.type = hs2::TTypeId::TINYINT_TYPE; break;
    case TYPE_SMALLINT: entry.type = hs2::TTypeId::SMALLINT_TYPE; break;
    case TYPE_INT: entry.type = hs2::TTypeId::INT_TYPE; break;
    case TYPE_BIGINT: entry.type = hs2::TTypeId::BIGINT_TYPE; break;
    case TYPE_FLOAT: entry.type = hs2::TTypeId::FLOAT_TYPE; break;
    case TYPE_DOUBLE: entry.type = hs2::TTypeId::DOUBLE_TYPE; break;
    case TYPE_TIMESTAMP: entry.type = hs2::TTypeId::TIMESTAMP_TYPE; break;
    case TYPE_STRING: entry.type = hs2::TTypeId::STRING_TYPE; break;
    case TYPE_BINARY: entry.type = hs2::TTypeId::BINARY_TYPE; break;
    case TYPE_DECIMAL: {
      entry.type = hs2::TTypeId::DECIMAL_TYPE;
      hs2::TTypeQualifierValue precision_value, scale_value;
      precision_value.__set_i32Value(precision);
      scale_value.__set_i32Value(scale);
      // The map is filled in place and not through a setter, so the flag has to be raised by hand;
      // otherwise Thrift would leave the qualifiers out when writing. DECIMAL(9, 2) sends
      // precision 9 and scale 2.
      entry.__isset.typeQualifiers = true;
      entry.typeQualifiers.qualifiers["precision"] = precision_value;
      entry.typeQualifiers.qualifiers["scale"] = scale_value;
      break;
    }
    case TYPE_CHAR: {
      entry.type = hs2::TTypeId::CHAR_TYPE;
      hs2::TTypeQualifierValue len_value;
      len_value.__set_i32Value(len);
      entry.__isset.typeQualifiers = true;
      // The key is part of the protocol and has to be spelled exactly like this; CHAR(5) sends 5
      // under it.
      entry.typeQualifiers.qualifiers["characterMaximumLength"] = len_value;
      break;
    }
    default:
      // INVALID, DATE and DATETIME end up here, as does any number outside the enumeration. It is
      // fatal, so callers must rule these types out first.
      CHECK(false) << "bad TypeToTValueType() type: " << DebugString();
  }
  hs2::TTypeEntry result;
  // The setter marks the member as the one in use; assigning the field directly would leave the
  // union looking empty to a reader.
  result.__set_primitiveEntry(entry);
  return result;
}

// Parameters are printed only for the types that have them, for example DECIMAL(10, 2) and CHAR(5)
// but plain INT.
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

// Returns the stream, so that a type can stand in the middle of a chain of output.
std::ostream& operator<<(std::ostream& os, const ColumnType& type) {
  return os << type.DebugString();
}

}  // namespace orvex
