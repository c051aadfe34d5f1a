// Copyright (c) the Orvex developers.
//
// A conversion between types; the node binds the cast function the planner
// names. The source and target types are the two argument types of its
// function.

#ifndef ORVEX_EXPRS_CAST_EXPR_H
#define ORVEX_EXPRS_CAST_EXPR_H

#include "exprs/expr.h"

namespace orvex {

class CastExpr : public Expr {
 public:
  explicit CastExpr(const TExprNode& node);
  ~CastExpr() override {}

  llvm::Function* Codegen(LlvmCodeGen* codegen) override;
  bool IsJittable(LlvmCodeGen* codegen) const override;
  std::string DebugString() const override;
  Status Prepare(RuntimeState* state, const RowDescriptor& row_desc) override;
};

}  // namespace orvex

#endif
