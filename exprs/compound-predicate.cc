// Copyright (c) the Orvex developers.

#include "exprs/compound-predicate.h"

namespace orvex {

CompoundPredicate::CompoundPredicate(const TExprNode& node) : Predicate(node) {}

Status CompoundPredicate::Prepare(RuntimeState* state, const RowDescriptor& row_desc) {
  if (children_.size() > 2) {
    return Status(StatusCode::INTERNAL_ERROR, "Compound predicate with more than 2 children");
  }
  for (const Expr* child : children_) {
    if (child->type().type != TYPE_BOOLEAN && child->type().type != TYPE_NULL) {
      return Status(StatusCode::INTERNAL_ERROR,
                    "Compound predicate over " + child->type().DebugString());
    }
  }
  RETURN_IF_ERROR(Expr::Prepare(state, row_desc));
  // The bound function reads a fixed number of operands.
  size_t needed = compute_fn_ == NotComputeFn ? 1 : 2;
  if ((compute_fn_ == AndComputeFn || compute_fn_ == OrComputeFn || compute_fn_ == NotComputeFn) &&
      children_.size() != needed) {
    return Status(StatusCode::INTERNAL_ERROR,
                  "Compound predicate " + fn_.name.function_name + " with " +
                      std::to_string(children_.size()) + " children");
  }
  return Status::OK;
}

// Both operands are evaluated before deciding: no short circuit, so that
// the generated code stays straight-line and every operand's side effects
// happen on every row.
void* CompoundPredicate::AndComputeFn(Expr* e, TupleRow* row) {
  CompoundPredicate* p = static_cast<CompoundPredicate*>(e);
  bool* lhs = reinterpret_cast<bool*>(p->children_[0]->GetValue(row));
  bool* rhs = reinterpret_cast<bool*>(p->children_[1]->GetValue(row));
  if ((lhs != nullptr && !*lhs) || (rhs != nullptr && !*rhs)) {
    p->result_.bool_val = false;
    return &p->result_.bool_val;
  }
  if (lhs == nullptr || rhs == nullptr) return nullptr;
  p->result_.bool_val = true;
  return &p->result_.bool_val;
}

void* CompoundPredicate::OrComputeFn(Expr* e, TupleRow* row) {
  CompoundPredicate* p = static_cast<CompoundPredicate*>(e);
  bool* lhs = reinterpret_cast<bool*>(p->children_[0]->GetValue(row));
  bool* rhs = reinterpret_cast<bool*>(p->children_[1]->GetValue(row));
  if ((lhs != nullptr && *lhs) || (rhs != nullptr && *rhs)) {
    p->result_.bool_val = true;
    return &p->result_.bool_val;
  }
  if (lhs == nullptr || rhs == nullptr) return nullptr;
  p->result_.bool_val = false;
  return &p->result_.bool_val;
}

void* CompoundPredicate::NotComputeFn(Expr* e, TupleRow* row) {
  CompoundPredicate* p = static_cast<CompoundPredicate*>(e);
  bool* val = reinterpret_cast<bool*>(p->children_[0]->GetValue(row));
  if (val == nullptr) return nullptr;
  p->result_.bool_val = !*val;
  return &p->result_.bool_val;
}

llvm::Function* CompoundPredicate::Codegen(LlvmCodeGen* codegen) { return nullptr; }

std::string CompoundPredicate::DebugString() const {
  return "CompoundPredicate(" + Expr::DebugString() + ")";
}

}  // namespace orvex
