// Copyright (c) the Orvex developers.
//
// A DECIMAL constant: the node's bytes are the unscaled value as a
// big-endian two's-complement integer, sign-extended to the type's width.

#ifndef ORVEX_EXPRS_DECIMAL_LITERAL_H
#define ORVEX_EXPRS_DECIMAL_LITERAL_H

#include "exprs/expr.h"

namespace orvex {

class DecimalLiteral : public Expr {
 public:
  // Check the node with Validate first: the constructor takes it as valid.
  explicit DecimalLiteral(const TExprNode& node);
  ~DecimalLiteral() override {}

  // OK when the node's type is DECIMAL and its value holds 1 to byte-size
  // bytes.
  static Status Validate(const TExprNode& node);

  std::string DebugString() const override;
  Status Prepare(RuntimeState* state, const RowDescriptor& row_desc) override;

  static void* ReturnDecimal4Value(Expr* e, TupleRow* row);
  static void* ReturnDecimal8Value(Expr* e, TupleRow* row);
  static void* ReturnDecimal16Value(Expr* e, TupleRow* row);
};

}  // namespace orvex

#endif
