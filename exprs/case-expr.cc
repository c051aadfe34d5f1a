// Copyright (c) the Orvex developers.

#include "exprs/case-expr.h"

#include <sstream>

#include "exprs/conditional-functions.h"

namespace orvex {

CaseExpr::CaseExpr(const TExprNode& node)
  : Expr(node),
    has_case_expr_(node.case_expr.has_case_expr),
    has_else_expr_(node.case_expr.has_else_expr) {}

Status CaseExpr::Prepare(RuntimeState* state, const RowDescriptor& row_desc) {
  // The evaluators walk the children as operand, WHEN/THEN pairs and ELSE,
  // reading WHENs as BOOLEAN (or as the operand's type) and results as the
  // node's type.
  int n = GetNumChildren();
  int first_when = has_case_expr_ ? 1 : 0;
  int num_pair_children = n - first_when - (has_else_expr_ ? 1 : 0);
  // The CASE functions cannot return a status, so their child count is
  // checked here: the operand (with has_case_expr), at least one WHEN/THEN
  // pair, and the ELSE value (with has_else_expr).
  const char* min_check = has_case_expr_ ? "num_children >= (has_else_expr() ? 4 : 3)"
                                         : "num_children >= (has_else_expr() ? 3 : 2)";
  if (num_pair_children < 2 || num_pair_children % 2 != 0) {
    std::string msg =
        "CASE with " + std::to_string(n) + " children does not have WHEN/THEN pairs";
    if (num_pair_children < 2) msg += std::string(" (check failed: ") + min_check + ")";
    return Status(StatusCode::INTERNAL_ERROR, msg);
  }
  // A DECIMAL is read at the width of its type, so a WHEN value must have
  // the operand's width and a result value the node's.
  auto fits = [](const Expr* child, const ColumnType& type) {
    const ColumnType& t = child->type();
    if (t.type == TYPE_NULL) return true;
    if (t.type != type.type) return false;
    return t.type != TYPE_DECIMAL || t.GetByteSize() == type.GetByteSize();
  };
  const ColumnType when_type =
      has_case_expr_ ? children_[0]->type() : ColumnType(TYPE_BOOLEAN);
  for (int i = first_when; i < first_when + num_pair_children; i += 2) {
    if (!fits(children_[i], when_type) || !fits(children_[i + 1], type_)) {
      return Status(StatusCode::INTERNAL_ERROR,
                    "CASE branch of types " + children_[i]->type().DebugString() + " and " +
                        children_[i + 1]->type().DebugString() + " in a CASE of type " +
                        type_.DebugString());
    }
  }
  if (has_else_expr_ && !fits(children_[n - 1], type_)) {
    return Status(StatusCode::INTERNAL_ERROR,
                  "CASE ELSE of type " + children_[n - 1]->type().DebugString() +
                      " in a CASE of type " + type_.DebugString());
  }
  // Without an operand the evaluator is the same whatever CASE function the
  // plan names (the named ones read an operand of their type), so none is
  // bound.
  if (!has_case_expr_) binds_own_fn_ = true;
  RETURN_IF_ERROR(Expr::Prepare(state, row_desc));
  if (!has_case_expr_) {
    compute_fn_ = ConditionalFunctions::NoCaseComputeFn;
  } else if (compute_fn_ == nullptr) {
    return Status(StatusCode::INTERNAL_ERROR, "CASE with an operand names no CASE function");
  }
  return Status::OK;
}

std::string CaseExpr::DebugString() const {
  std::stringstream out;
  out << "CaseExpr(has_case_expr=" << (has_case_expr_ ? 1 : 0)
      << " has_else_expr=" << (has_else_expr_ ? 1 : 0) << " " << Expr::DebugString() << ")";
  return out.str();
}

}  // namespace orvex
