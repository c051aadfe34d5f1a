// Copyright (c) the Orvex developers.
//
// CASE x WHEN ... and CASE WHEN ...: children are the operand (with
// has_case_expr), the WHEN/THEN pairs, then the ELSE result (with
// has_else_expr). The conditional built-ins evaluate it.

#ifndef ORVEX_EXPRS_CASE_EXPR_H
#define ORVEX_EXPRS_CASE_EXPR_H

#include "exprs/expr.h"

namespace orvex {

class CaseExpr : public Expr {
 public:
  explicit CaseExpr(const TExprNode& node);
  ~CaseExpr() override {}

  std::string DebugString() const override;
  Status Prepare(RuntimeState* state, const RowDescriptor& row_desc) override;

  bool has_case_expr() const { return has_case_expr_; }
  bool has_else_expr() const { return has_else_expr_; }

 private:
  const bool has_case_expr_;
  const bool has_else_expr_;
};

}  // namespace orvex

#endif
