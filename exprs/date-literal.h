// Copyright (c) the Orvex developers.
//
// A DATE_LITERAL node: its 64-bit value is kept, but no date type exists to
// evaluate it as, so Prepare refuses it.

#ifndef ORVEX_EXPRS_DATE_LITERAL_H
#define ORVEX_EXPRS_DATE_LITERAL_H

#include "exprs/expr.h"

namespace orvex {

class DateLiteral : public Expr {
 public:
  explicit DateLiteral(const TExprNode& node);
  ~DateLiteral() override {}

  Status Prepare(RuntimeState* state, const RowDescriptor& row_desc) override;
};

}  // namespace orvex

#endif
