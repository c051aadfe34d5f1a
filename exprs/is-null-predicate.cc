// Copyright (c) the Orvex developers.

#include "exprs/is-null-predicate.h"

#include <sstream>

namespace orvex {

IsNullPredicate::IsNullPredicate(const TExprNode& node)
  : Predicate(node), is_not_null_(node.is_null_pred.is_not_null) {}

Status IsNullPredicate::Prepare(RuntimeState* state, const RowDescriptor& row_desc) {
  if (children_.size() != 1) {
    return Status(StatusCode::INTERNAL_ERROR, "IS NULL predicate without exactly one child");
  }
  RETURN_IF_ERROR(PrepareChildren(state, row_desc));
  compute_fn_ = ComputeFn;
  return Status::OK;
}

void* IsNullPredicate::ComputeFn(Expr* e, TupleRow* row) {
  IsNullPredicate* p = static_cast<IsNullPredicate*>(e);
  bool is_null = p->children_[0]->GetValue(row) == nullptr;
  p->result_.bool_val = is_null != p->is_not_null_;
  return &p->result_.bool_val;
}

llvm::Function* IsNullPredicate::Codegen(LlvmCodeGen* codegen) { return nullptr; }

std::string IsNullPredicate::DebugString() const {
  std::stringstream out;
  out << "IsNullPredicate(not_null=" << (is_not_null_ ? 1 : 0) << Expr::DebugString() << ")";
  return out.str();
}

}  // namespace orvex
