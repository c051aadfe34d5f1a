// Copyright (c) the Orvex developers.
//
// A call of a Java user function through the JVM (a FUNCTION_CALL node of
// binary type HIVE). The node binds its function itself; calling into the
// JVM is not built yet, so preparing one fails cleanly.

#ifndef ORVEX_EXPRS_HIVE_UDF_CALL_H
#define ORVEX_EXPRS_HIVE_UDF_CALL_H

#include "exprs/expr.h"

namespace orvex {

class HiveUdfCall : public Expr {
 public:
  explicit HiveUdfCall(const TExprNode& node);
  ~HiveUdfCall() override {}

  std::string DebugString() const override;
  Status Prepare(RuntimeState* state, const RowDescriptor& row_desc) override;
};

}  // namespace orvex

#endif
