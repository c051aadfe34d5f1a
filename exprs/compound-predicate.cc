// Copyright (c) the Orvex developers.

#include "exprs/compound-predicate.h"

#include "codegen/llvm-codegen.h"

namespace orvex {

// Evaluates AND, OR and NOT under three-valued logic in two ways: the static compute functions
// interpret a row, and Codegen builds LLVM IR for the same truth tables. A change to one path has
// to be matched in the other. The interpreted path reports NULL as a null pointer, while the
// generated function sets an is-null flag through its third argument. Prepare checks the children
// first, because the compute functions index them and read them as bool without further checks.
CompoundPredicate::CompoundPredicate(const TExprNode& node) : Predicate(node) {}

Status CompoundPredicate::Prepare(RuntimeState* state, const RowDescriptor& row_desc) {
  if (children_.size() > 2) {
    return Status(StatusCode::INTERNAL_ERROR, "Compound predicate with more than 2 children");
  }
  for (const Expr* child : children_) {
    // An untyped NULL operand is let through: the compute functions test the pointer before they
    // read a bool from it.
    if (child->type().type != TYPE_BOOLEAN && child->type().type != TYPE_NULL) {
      return Status(StatusCode::INTERNAL_ERROR,
                    "Compound predicate over " + child->type().DebugString());
    }
  }
  RETURN_IF_ERROR(Expr::Prepare(state, row_desc));
  // The bound function reads a fixed number of operands.
  size_t needed = compute_fn_ == NotComputeFn ? 1 : 2;
  // This has to follow Expr::Prepare, which binds compute_fn_. AND with one child would read past
  // the end of children_. A function other than these three keeps its own operand count and is not
  // checked here.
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
  // A FALSE decides before NULL is considered: FALSE AND NULL is FALSE here, while TRUE AND NULL
  // falls through to the NULL test below.
  if ((lhs != nullptr && !*lhs) || (rhs != nullptr && !*rhs)) {
    p->result_.bool_val = false;
    return &p->result_.bool_val;
  }
  if (lhs == nullptr || rhs == nullptr) return nullptr;
  // The returned address lies inside this node, so the next evaluation overwrites the value.
  p->result_.bool_val = true;
  return &p->result_.bool_val;
}

void* CompoundPredicate::OrComputeFn(Expr* e, TupleRow* row) {
  CompoundPredicate* p = static_cast<CompoundPredicate*>(e);
  bool* lhs = reinterpret_cast<bool*>(p->children_[0]->GetValue(row));
  bool* rhs = reinterpret_cast<bool*>(p->children_[1]->GetValue(row));
  // The mirror of AND: NULL OR TRUE is TRUE, while NULL OR FALSE falls through and gives NULL.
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

llvm::Function* CompoundPredicate::Codegen(LlvmCodeGen* codegen) {
  const std::string& name = fn_.name.function_name;
  llvm::Function* fn;
  if ((name == "and" || name == "or") && GetNumChildren() == 2) {
    fn = CodegenBinary(codegen, name == "and");
  } else if (name == "not" && GetNumChildren() == 1) {
    fn = CodegenNot(codegen);
  } else {
    // A plan may name any function here; what it binds runs through the
    // generic wrapper of the interpreted path.
    return Expr::Codegen(codegen);
  }
  // Null means that a child has no IR; codegen_fn_ is then left untouched and the caller gets the
  // null.
  if (fn == nullptr) return nullptr;
  codegen_fn_ = codegen->FinalizeFunction(fn);
  return codegen_fn_;
}

llvm::Function* CompoundPredicate::CodegenBinary(LlvmCodeGen* codegen, bool is_and) {
  CHECK_EQ(GetNumChildren(), 2);
  // Both children are generated before the prototype is created, so a failure here leaves no
  // unfinished function behind.
  llvm::Function* lhs_fn = children_[0]->Codegen(codegen);
  if (lhs_fn == nullptr) return nullptr;
  llvm::Function* rhs_fn = children_[1]->Codegen(codegen);
  if (rhs_fn == nullptr) return nullptr;
  llvm::LLVMContext& ctx = codegen->context();
  llvm::Function* fn = CreateComputeFnPrototype(codegen, "CompoundPredicate");
  llvm::BasicBlock* entry = llvm::BasicBlock::Create(ctx, "entry", fn);
  llvm::IRBuilder<> builder(entry);
  // Each operand gets its own flag slot, so the second call cannot overwrite the first one's flag
  // before the branches test it.
  llvm::Value* lhs_null_ptr = codegen->CreateEntryBlockAlloca(
      fn, LlvmCodeGen::NamedVariable("lhs_null_ptr", codegen->boolean_type()));
  llvm::Value* rhs_null_ptr = codegen->CreateEntryBlockAlloca(
      fn, LlvmCodeGen::NamedVariable("rhs_null_ptr", codegen->boolean_type()));
  llvm::BasicBlock* lhs_null = llvm::BasicBlock::Create(ctx, "lhs_null", fn);
  llvm::BasicBlock* lhs_not_null = llvm::BasicBlock::Create(ctx, "lhs_not_null", fn);
  llvm::BasicBlock* lhs_null_rhs_not_null =
      llvm::BasicBlock::Create(ctx, "lhs_null_rhs_not_null", fn);
  llvm::BasicBlock* lhs_not_null_rhs_null =
      llvm::BasicBlock::Create(ctx, "lhs_not_null_rhs_null", fn);
  llvm::BasicBlock* null_block = llvm::BasicBlock::Create(ctx, "null_block", fn);
  llvm::BasicBlock* not_null_block = llvm::BasicBlock::Create(ctx, "not_null_block", fn);
  llvm::BasicBlock* ret = llvm::BasicBlock::Create(ctx, "ret", fn);

  llvm::Value* row = codegen->GetArgument(fn, 0);
  llvm::Value* state_data = codegen->GetArgument(fn, 1);
  // Both operands always run: no short circuit, as in the interpreted path.
  llvm::Value* lhs_value = builder.CreateCall(lhs_fn, {row, state_data, lhs_null_ptr}, "lhs_call");
  llvm::Value* lhs_is_null = builder.CreateLoad(codegen->boolean_type(), lhs_null_ptr, "lhs_null");
  llvm::Value* rhs_value = builder.CreateCall(rhs_fn, {row, state_data, rhs_null_ptr}, "rhs_call");
  llvm::Value* rhs_is_null = builder.CreateLoad(codegen->boolean_type(), rhs_null_ptr, "rhs_null");
  // Computed even when an operand is NULL, but used only on the path where neither is.
  llvm::Value* both = is_and ? builder.CreateAnd(lhs_value, rhs_value, "tmp_and")
                             : builder.CreateOr(lhs_value, rhs_value, "tmp_or");
  builder.CreateCondBr(lhs_is_null, lhs_null, lhs_not_null);

  builder.SetInsertPoint(lhs_null);
  builder.CreateCondBr(rhs_is_null, null_block, lhs_null_rhs_not_null);
  builder.SetInsertPoint(lhs_not_null);
  builder.CreateCondBr(rhs_is_null, lhs_not_null_rhs_null, not_null_block);

  // One side NULL: AND is decided by a FALSE on the other side, OR by a
  // TRUE; otherwise the result is NULL.
  builder.SetInsertPoint(lhs_not_null_rhs_null);
  // The left side is the known one: for TRUE AND NULL, lhs_value is true and control goes to
  // null_block.
  if (is_and) {
    builder.CreateCondBr(lhs_value, null_block, not_null_block);
  } else {
    builder.CreateCondBr(lhs_value, not_null_block, null_block);
  }
  builder.SetInsertPoint(lhs_null_rhs_not_null);
  // Now the right side is known: for NULL OR TRUE, rhs_value is true and control goes to
  // not_null_block, where the phi yields true.
  if (is_and) {
    builder.CreateCondBr(rhs_value, null_block, not_null_block);
  } else {
    builder.CreateCondBr(rhs_value, not_null_block, null_block);
  }

  builder.SetInsertPoint(null_block);
  builder.CreateStore(codegen->true_value(), codegen->GetArgument(fn, 2));
  builder.CreateBr(ret);

  builder.SetInsertPoint(not_null_block);
  // One entry for each of the three blocks that branch here, as LLVM requires; a new branch into
  // this block needs its own entry. From the two blocks with one NULL side, control arrives only
  // if the known side settled the result, hence the constant.
  llvm::PHINode* not_null_phi = builder.CreatePHI(codegen->boolean_type(), 3, "not_null_phi");
  llvm::Value* decided = is_and ? codegen->false_value() : codegen->true_value();
  not_null_phi->addIncoming(decided, lhs_null_rhs_not_null);
  not_null_phi->addIncoming(decided, lhs_not_null_rhs_null);
  not_null_phi->addIncoming(both, lhs_not_null);
  builder.CreateStore(codegen->false_value(), codegen->GetArgument(fn, 2));
  builder.CreateBr(ret);

  builder.SetInsertPoint(ret);
  llvm::PHINode* phi = builder.CreatePHI(codegen->boolean_type(), 2, "tmp_phi");
  // A NULL result still returns a value, false, so callers must go by the flag.
  phi->addIncoming(codegen->false_value(), null_block);
  phi->addIncoming(not_null_phi, not_null_block);
  builder.CreateRet(phi);
  return fn;
}

// Needs a single NULL test, which CodegenGetValue emits: from entry, a NULL child goes straight to
// ret and any other value to child_not_null.
llvm::Function* CompoundPredicate::CodegenNot(LlvmCodeGen* codegen) {
  CHECK_EQ(GetNumChildren(), 1);
  if (children_[0]->Codegen(codegen) == nullptr) return nullptr;
  llvm::LLVMContext& ctx = codegen->context();
  llvm::Function* fn = CreateComputeFnPrototype(codegen, "CompoundPredicate");
  llvm::BasicBlock* entry = llvm::BasicBlock::Create(ctx, "entry", fn);
  llvm::BasicBlock* child_not_null = llvm::BasicBlock::Create(ctx, "child_not_null", fn);
  llvm::BasicBlock* ret = llvm::BasicBlock::Create(ctx, "ret", fn);
  llvm::Value* child =
      children_[0]->CodegenGetValue(codegen, entry, ret, child_not_null, "child_result");
  llvm::IRBuilder<> builder(child_not_null);
  // Cut to the boolean type before negating: NOT flips every bit, so an 8-bit 1 would become 254,
  // which still counts as true.
  llvm::Value* negated =
      builder.CreateNot(builder.CreateTrunc(child, codegen->boolean_type()), "negated");
  builder.CreateBr(ret);
  builder.SetInsertPoint(ret);
  llvm::PHINode* phi = builder.CreatePHI(codegen->boolean_type(), 2, "tmp_phi");
  // Relies on the NULL branch leaving from entry itself; if the child's call ended in another
  // block, this entry would name the wrong predecessor.
  phi->addIncoming(GetNullReturnValue(codegen), entry);
  phi->addIncoming(negated, child_not_null);
  // The is-null flag is the one the child's call left.
  builder.CreateRet(phi);
  return fn;
}

std::string CompoundPredicate::DebugString() const {
  return "CompoundPredicate(" + Expr::DebugString() + ")";
}

}  // namespace orvex
