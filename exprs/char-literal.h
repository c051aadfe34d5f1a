// Copyright (c) the Orvex developers.
//
// A CHAR(n) constant, n being its length. Its value is passed as a pointer
// to its bytes, not as a StringValue. Made only by Expr::CreateLiteral.

#ifndef ORVEX_EXPRS_CHAR_LITERAL_H
#define ORVEX_EXPRS_CHAR_LITERAL_H

#include "exprs/expr.h"

namespace orvex {

class CharLiteral : public Expr {
 public:
  // Copies 'value'.
  explicit CharLiteral(const std::string& value);
  // Points at the caller's bytes, which must outlive the node.
  CharLiteral(uint8_t* buffer, int len);
  ~CharLiteral() override {}

  std::string DebugString() const override;
  Status Prepare(RuntimeState* state, const RowDescriptor& row_desc) override;

  static void* ComputeFn(Expr* e, TupleRow* row);
};

}  // namespace orvex

#endif
