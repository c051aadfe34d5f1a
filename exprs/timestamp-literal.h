// Copyright (c) the Orvex developers.
//
// A TIMESTAMP constant from seconds since 1970-01-01 00:00:00 UTC. Made
// only by Expr::CreateLiteral.

#ifndef ORVEX_EXPRS_TIMESTAMP_LITERAL_H
#define ORVEX_EXPRS_TIMESTAMP_LITERAL_H

#include "exprs/expr.h"

namespace orvex {

class TimestampLiteral : public Expr {
 public:
  explicit TimestampLiteral(double seconds);
  ~TimestampLiteral() override {}

  std::string DebugString() const override;
  Status Prepare(RuntimeState* state, const RowDescriptor& row_desc) override;

  static void* ComputeFn(Expr* e, TupleRow* row);
};

}  // namespace orvex

#endif
