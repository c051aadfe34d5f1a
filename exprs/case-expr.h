// Copyright (c) the Orvex developers.
//
// CASE x WHEN ... and CASE WHEN ...: children are the operand (with
// has_case_expr), the WHEN/THEN pairs, then the ELSE result (with
// has_else_expr). The conditional built-ins evaluate it.

#ifndef ORVEX_EXPRS_CASE_EXPR_H
#define ORVEX_EXPRS_CASE_EXPR_H

#include <glog/logging.h>

#include "exprs/expr.h"
#include "runtime/tuple.h"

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

// The evaluation of CASE with an operand, for the CASE function of each
// operand type. 'T' is the operand's representation, compared with its own
// operator== (IEEE for FLOAT and DOUBLE, so a NaN operand matches nothing
// and -0 matches 0; unscaled integers for a DECIMAL). A child is evaluated
// only when it can decide the result, and the chosen value is the child's
// own pointer, not a copy. Values are read by copy: a slot may lie at any
// address. The child count was checked when the CASE was prepared.
template <typename T>
void* CaseWithOperand(Expr* e, TupleRow* row) {
  CaseExpr* expr = static_cast<CaseExpr*>(e);
  CHECK(expr->has_case_expr() == true);
  const int num_children = e->GetNumChildren();
  const bool has_else = expr->has_else_expr();
  const int pair_limit = has_else ? num_children - 1 : num_children;
  void* operand = e->GetChild(0)->GetValue(row);
  if (operand != nullptr) {
    const T value = LoadSlot<T>(operand);
    for (int i = 1; i + 1 < pair_limit; i += 2) {
      void* when = e->GetChild(i)->GetValue(row);
      if (when != nullptr && LoadSlot<T>(when) == value) {
        return e->GetChild(i + 1)->GetValue(row);
      }
    }
  }
  return has_else ? e->GetChild(num_children - 1)->GetValue(row) : nullptr;
}

}  // namespace orvex

#endif
