// Copyright (c) the Orvex developers.

#include "exprs/is-null-predicate.h"

#include <sstream>

#include "codegen/llvm-codegen.h"
namespace orvex {

// Turns the presence or absence of a child's value into a boolean. Prepare makes sure there is
// exactly one child, which ComputeFn and Codegen then use without looking further. The interpreted
// and the generated form both compare the child's nullness with the fixed is_not_null_ flag.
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
  // The inequality flips the answer for IS NOT NULL: a NULL child gives true != false, so true,
  // for IS NULL, and true != true, so false, for IS NOT NULL.
  p->result_.bool_val = is_null != p->is_not_null_;
  return &p->result_.bool_val;
}

llvm::Function* IsNullPredicate::Codegen(LlvmCodeGen* codegen) {
  CHECK_EQ(GetNumChildren(), 1);
  if (children_[0]->Codegen(codegen) == nullptr) return nullptr;
  llvm::LLVMContext& ctx = codegen->context();
  llvm::Function* fn = CreateComputeFnPrototype(codegen, "IsNullPredicate");
  llvm::BasicBlock* entry = llvm::BasicBlock::Create(ctx, "entry", fn);
  llvm::BasicBlock* not_null = llvm::BasicBlock::Create(ctx, "not_null", fn);
  llvm::BasicBlock* ret = llvm::BasicBlock::Create(ctx, "ret", fn);
  // The value itself is unused; only the branch matters. NULL goes straight from entry to ret,
  // anything else passes through not_null, which exists to give the phi a second, distinct
  // predecessor.
  children_[0]->CodegenGetValue(codegen, entry, ret, not_null, "child_result");
  llvm::IRBuilder<> builder(not_null);
  builder.CreateBr(ret);
  builder.SetInsertPoint(ret);
  llvm::PHINode* phi = builder.CreatePHI(codegen->boolean_type(), 2, "tmp_phi");
  // Arriving from entry means the child was NULL, so these two incoming values must stay paired
  // with their blocks.
  phi->addIncoming(is_not_null_ ? codegen->false_value() : codegen->true_value(), entry);
  phi->addIncoming(is_not_null_ ? codegen->true_value() : codegen->false_value(), not_null);
  builder.CreateStore(codegen->false_value(), codegen->GetArgument(fn, 2));
  builder.CreateRet(phi);
  codegen_fn_ = codegen->FinalizeFunction(fn);
  return codegen_fn_;
}

std::string IsNullPredicate::DebugString() const {
  std::stringstream out;
  out << "IsNullPredicate(not_null=" << (is_not_null_ ? 1 : 0) << Expr::DebugString() << ")";
  return out.str();
}

}  // namespace orvex
