// Copyright (c) the Orvex developers.

#include "exprs/literal.h"

#include <memory>
#include <sstream>

#include "generated/Exprs_types.h"
#include "gutil/strings/substitute.h"
#include "util/decimal-util.h"

namespace orvex {

namespace {

// Used when the node kind calls for a value but its optional thrift field was not sent. Without
// the __isset test, the field's default would pass for a real constant.
Status MissingPayload(const ColumnType& type) {
  return Status(strings::Substitute("literal of type $0 without its value", type.DebugString()));
}

// Covers a type that does not go with the node kind and also an integer outside its type's range.
// The node kind is printed as its enum number.
Status WrongNode(const TExprNode& node, const ColumnType& type) {
  return Status(strings::Substitute("literal node $0 cannot have type $1",
                                    static_cast<int>(node.node_type), type.DebugString()));
}

}  // namespace

// Decodes the type, refuses children, then fills the one member of value_ that the type selects.
// *literal is written only on success, and the caller then owns the object; on an error it keeps
// its old value.
Status Literal::Create(const TExprNode& node, Literal** literal) {
  ColumnType type;
  RETURN_IF_ERROR(ColumnType::FromThrift(node.type, true, &type));
  if (node.num_children != 0) {
    return Status(strings::Substitute("literal with $0 children", node.num_children));
  }
  // Held by unique_ptr so that every early return below, including those inside RETURN_IF_ERROR,
  // frees the half-built literal.
  std::unique_ptr<Literal> result(new Literal(type));
  Value& v = result->value_;
  switch (node.node_type) {
    case TExprNodeType::NULL_LITERAL:
      // A NULL may have any type that decoded. No member of value_ is set, so is_null_ has to be
      // tested before value_ is read.
      result->is_null_ = true;
      break;
    case TExprNodeType::BOOL_LITERAL:
      if (type.type != TYPE_BOOLEAN) return WrongNode(node, type);
      if (!node.__isset.bool_literal) return MissingPayload(type);
      v.bool_val = node.bool_literal.value;
      break;
    case TExprNodeType::INT_LITERAL: {
      if (!node.__isset.int_literal) return MissingPayload(type);
      int64_t i = node.int_literal.value;
      // The value must fit the type: a narrowed constant would be a wrong
      // result, not an error anyone sees.
      switch (type.type) {
        case TYPE_TINYINT:
          // Checked on the 64-bit value, before the cast can drop bits: for TINYINT, 127 passes,
          // while 128 is refused instead of turning into -128.
          if (i < INT8_MIN || i > INT8_MAX) return WrongNode(node, type);
          v.tinyint_val = static_cast<int8_t>(i);
          break;
        case TYPE_SMALLINT:
          if (i < INT16_MIN || i > INT16_MAX) return WrongNode(node, type);
          v.smallint_val = static_cast<int16_t>(i);
          break;
        case TYPE_INT:
          if (i < INT32_MIN || i > INT32_MAX) return WrongNode(node, type);
          v.int_val = static_cast<int32_t>(i);
          break;
        case TYPE_BIGINT:
          v.bigint_val = i;
          break;
        default:
          return WrongNode(node, type);
      }
      break;
    }
    case TExprNodeType::FLOAT_LITERAL:
      if (!node.__isset.float_literal) return MissingPayload(type);
      if (type.type == TYPE_FLOAT) {
        v.float_val = static_cast<float>(node.float_literal.value);
      } else if (type.type == TYPE_DOUBLE) {
        v.double_val = node.float_literal.value;
      } else {
        return WrongNode(node, type);
      }
      break;
    case TExprNodeType::STRING_LITERAL:
      if (type.type != TYPE_STRING) return WrongNode(node, type);
      if (!node.__isset.string_literal) return MissingPayload(type);
      // A StringValue is a pointer and a length, so it is built from the literal's own copy, not
      // from the node's string. string_data_ must stay unchanged as long as value_ is in use.
      result->string_data_ = node.string_literal.value;
      v.string_val = StringValue(result->string_data_);
      break;
    case TExprNodeType::DECIMAL_LITERAL: {
      if (type.type != TYPE_DECIMAL) return WrongNode(node, type);
      if (!node.__isset.decimal_literal) return MissingPayload(type);
      const std::string& bytes = node.decimal_literal.value;
      const uint8_t* buf = reinterpret_cast<const uint8_t*>(bytes.data());
      int len = static_cast<int>(bytes.size());
      // The storage size of the decimal type picks the member: 4 or 8 bytes, and 16 for the rest.
      // Readers must switch on the same size, as DebugString does.
      switch (type.GetByteSize()) {
        case 4:
          RETURN_IF_ERROR(DecimalUtil::DecodeFromFixedLenByteArray(buf, len, &v.decimal4_val));
          break;
        case 8:
          RETURN_IF_ERROR(DecimalUtil::DecodeFromFixedLenByteArray(buf, len, &v.decimal8_val));
          break;
        default:
          RETURN_IF_ERROR(DecimalUtil::DecodeFromFixedLenByteArray(buf, len, &v.decimal16_val));
          break;
      }
      break;
    }
    default:
      return Status(strings::Substitute("expression node type $0 is not supported",
                                        static_cast<int>(node.node_type)));
  }
  *literal = result.release();
  return Status::OK;
}

// Reads the member of value_ that Create filled for the same type, so a type added to one switch
// needs its case in the other.
std::string Literal::DebugString() const {
  std::stringstream out;
  out << "Literal(type=" << type_.DebugString() << " value=";
  if (is_null_) {
    out << "NULL";
  } else {
    switch (type_.type) {
      case TYPE_BOOLEAN: out << value_.bool_val; break;
      // An int8_t streams as a character: without the cast, 65 would print as "A".
      case TYPE_TINYINT: out << static_cast<int>(value_.tinyint_val); break;
      case TYPE_SMALLINT: out << value_.smallint_val; break;
      case TYPE_INT: out << value_.int_val; break;
      case TYPE_BIGINT: out << value_.bigint_val; break;
      case TYPE_FLOAT: out << value_.float_val; break;
      case TYPE_DOUBLE: out << value_.double_val; break;
      case TYPE_STRING: out << value_.string_val; break;
      case TYPE_DECIMAL:
        switch (type_.GetByteSize()) {
          case 4: out << value_.decimal4_val.ToString(type_); break;
          case 8: out << value_.decimal8_val.ToString(type_); break;
          default: out << value_.decimal16_val.ToString(type_); break;
        }
        break;
      // Create gives a non-NULL value only to the types listed above; a NULL of another type has
      // already been printed.
      default: break;
    }
  }
  out << ")";
  return out.str();
}

}  // namespace orvex
