// Copyright (c) the Orvex developers.
//
// A call of a native or IR user function (a FUNCTION_CALL node whose binary
// type is not HIVE). The node binds its function itself; calling user
// libraries is not built yet, so preparing one fails cleanly.

#ifndef ORVEX_EXPRS_NATIVE_UDF_EXPR_H
#define ORVEX_EXPRS_NATIVE_UDF_EXPR_H

#include "exprs/expr.h"

namespace orvex {

class NativeUdfExpr : public Expr {
 public:
  explicit NativeUdfExpr(const TExprNode& node);
  ~NativeUdfExpr() override {}

  std::string DebugString() const override;
  Status Prepare(RuntimeState* state, const RowDescriptor& row_desc) override;
};

}  // namespace orvex

#endif
