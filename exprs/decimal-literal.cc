// Copyright (c) the Orvex developers.

#include "exprs/decimal-literal.h"

#include <sstream>

#include <glog/logging.h>

#include "gutil/strings/substitute.h"
#include "util/decimal-util.h"

namespace orvex {

// Turns a plan's DECIMAL constant into an expression that decodes the value once and then returns
// a pointer to it for each row. Validate must accept the node before construction, because a
// constructor has no Status to return. The type's byte size picks the member of result_ used for
// decoding, evaluation and DebugString, so the three switches must agree on it.
Status DecimalLiteral::Validate(const TExprNode& node) {
  ColumnType type;
  Status status = ColumnType::FromThrift(node.type, false, &type);
  if (!status.ok() || type.type != TYPE_DECIMAL) {
    return Status(StatusCode::INTERNAL_ERROR, "Decimal literal of a type other than DECIMAL");
  }
  int len = static_cast<int>(node.decimal_literal.value.size());
  // Fewer bytes than the width are fine, since decoding extends the sign: a DECIMAL(9, 2) is
  // stored in 4 bytes and takes 1 to 4, while 5 fail here.
  if (len == 0 || len > type.GetByteSize()) {
    return Status(StatusCode::INTERNAL_ERROR,
                  strings::Substitute("Decimal literal of $0 bytes for $1", len,
                                      type.DebugString()));
  }
  return Status::OK;
}

DecimalLiteral::DecimalLiteral(const TExprNode& node) : Expr(node) {
  const std::string& bytes = node.decimal_literal.value;
  const uint8_t* buffer = reinterpret_cast<const uint8_t*>(bytes.data());
  int len = static_cast<int>(bytes.size());
  Status status;
  switch (type_.GetByteSize()) {
    case 4:
      status = DecimalUtil::DecodeFromFixedLenByteArray(buffer, len, &result_.decimal4_val);
      break;
    case 8:
      status = DecimalUtil::DecodeFromFixedLenByteArray(buffer, len, &result_.decimal8_val);
      break;
    default:
      status = DecimalUtil::DecodeFromFixedLenByteArray(buffer, len, &result_.decimal16_val);
      break;
  }
  // DCHECK does nothing in release builds, so there the constructor relies on Validate having
  // refused a bad length.
  DCHECK(status.ok()) << status.GetErrorMsg();
  // Literals evaluate from construction on, like the others.
  switch (type_.GetByteSize()) {
    case 4: compute_fn_ = ReturnDecimal4Value; break;
    case 8: compute_fn_ = ReturnDecimal8Value; break;
    default: compute_fn_ = ReturnDecimal16Value; break;
  }
}

Status DecimalLiteral::Prepare(RuntimeState* state, const RowDescriptor& row_desc) {
  return PrepareLiteral(compute_fn_);
}

// The pointer leads into the expression itself, so it is good as long as the expression lives, and
// the row is not read.
void* DecimalLiteral::ReturnDecimal4Value(Expr* e, TupleRow* row) {
  return &static_cast<DecimalLiteral*>(e)->result_.decimal4_val;
}

void* DecimalLiteral::ReturnDecimal8Value(Expr* e, TupleRow* row) {
  return &static_cast<DecimalLiteral*>(e)->result_.decimal8_val;
}

void* DecimalLiteral::ReturnDecimal16Value(Expr* e, TupleRow* row) {
  return &static_cast<DecimalLiteral*>(e)->result_.decimal16_val;
}

std::string DecimalLiteral::DebugString() const {
  std::stringstream out;
  out << "DecimalLiteral(type=" << type_.DebugString() << " value=";
  switch (type_.GetByteSize()) {
    case 4: out << result_.decimal4_val.ToString(type_); break;
    case 8: out << result_.decimal8_val.ToString(type_); break;
    default: out << result_.decimal16_val.ToString(type_); break;
  }
  out << ")";
  return out.str();
}

}  // namespace orvex
