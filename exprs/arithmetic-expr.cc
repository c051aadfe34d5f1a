// Copyright (c) the Orvex developers.

#include "exprs/arithmetic-expr.h"

#include "codegen/llvm-codegen.h"

namespace orvex {

ArithmeticExpr::ArithmeticExpr(const TExprNode& node) : Expr(node) {}

Status ArithmeticExpr::Prepare(RuntimeState* state, const RowDescriptor& row_desc) {
  RETURN_IF_ERROR(CheckOperands(1, 2, "Arithmetic expression"));
  return Expr::Prepare(state, row_desc);
}

namespace {

bool IsInteger(PrimitiveType t) {
  return t == TYPE_TINYINT || t == TYPE_SMALLINT || t == TYPE_INT || t == TYPE_BIGINT;
}

// The interpreted operators give every NaN result as the positive quiet
// NaN; the generated ones do the same, so that no result depends on the
// path.
llvm::Value* CanonicalNaN(llvm::IRBuilderBase* b, llvm::Value* v) {
  llvm::Value* is_nan = b->CreateFCmpUNO(v, v, "is_nan");
  llvm::Value* nan = llvm::ConstantFP::getQNaN(v->getType());
  return b->CreateSelect(is_nan, nan, v, "canonical");
}

}  // namespace

llvm::Function* ArithmeticExpr::Codegen(LlvmCodeGen* codegen) {
  CHECK_LE(GetNumChildren(), 2);
  CHECK_GE(GetNumChildren(), 1);
  const std::string& name = fn_.name.function_name;
  const bool is_integer = IsInteger(type_.type);
  const bool is_floating = type_.type == TYPE_FLOAT || type_.type == TYPE_DOUBLE;
  const bool unary = name == "bitnot";
  bool known = false;
  if (is_integer) {
    known = name == "add" || name == "subtract" || name == "multiply" || name == "int_divide" ||
            name == "mod" || name == "bitand" || name == "bitor" || name == "bitxor" || unary;
  } else if (is_floating) {
    known = name == "add" || name == "subtract" || name == "multiply" || name == "divide" ||
            name == "fmod";
  }
  bool operands_fit = GetNumChildren() == (unary ? 1 : 2);
  for (const Expr* child : children_) operands_fit &= child->type() == type_;
  // A plan is outside input: an operator this code does not know, operands
  // of another type (a NULL literal), or a name bound to another built-in's
  // symbol run through the generic wrapper of the interpreted path rather
  // than stopping the process or computing something else.
  if (!known || !operands_fit || !BoundSymbolIsNamed(name)) return Expr::Codegen(codegen);

  llvm::Type* t = codegen->GetType(type_);
  return CodegenOperator(
      codegen, "ArithmeticExpr",
      [&](llvm::IRBuilderBase* b, const std::vector<llvm::Value*>& v,
          llvm::BasicBlock* null_block) -> llvm::Value* {
        if (unary) return b->CreateNot(v[0], "tmp_bitnot");
        if (is_floating) {
          if (name == "add") return CanonicalNaN(b, b->CreateFAdd(v[0], v[1], "tmp_add"));
          if (name == "subtract") return CanonicalNaN(b, b->CreateFSub(v[0], v[1], "tmp_sub"));
          if (name == "multiply") return CanonicalNaN(b, b->CreateFMul(v[0], v[1], "tmp_mul"));
          if (name == "divide") return CanonicalNaN(b, b->CreateFDiv(v[0], v[1], "tmp_div"));
          // fmod by a zero divisor (either sign) is NULL, as interpreted.
          llvm::BasicBlock* nonzero =
              llvm::BasicBlock::Create(codegen->context(), "divisor_not_zero",
                                       b->GetInsertBlock()->getParent(), null_block);
          llvm::Value* zero = llvm::ConstantFP::get(t, 0.0);
          b->CreateCondBr(b->CreateFCmpOEQ(v[1], zero, "divisor_is_zero"), null_block, nonzero);
          b->SetInsertPoint(nonzero);
          return CanonicalNaN(b, b->CreateFRem(v[0], v[1], "tmp_fmod"));
        }
        if (name == "add") return b->CreateAdd(v[0], v[1], "tmp_add");
        if (name == "subtract") return b->CreateSub(v[0], v[1], "tmp_sub");
        if (name == "multiply") return b->CreateMul(v[0], v[1], "tmp_mul");
        if (name == "bitand") return b->CreateAnd(v[0], v[1], "tmp_bitand");
        if (name == "bitor") return b->CreateOr(v[0], v[1], "tmp_bitor");
        if (name == "bitxor") return b->CreateXor(v[0], v[1], "tmp_bitxor");
        // int_divide and mod: a zero divisor gives NULL. The smallest value
        // divided by -1 has no quotient in the type, and the machine's
        // division faults on it: -1 divides as 1 and the quotient is
        // negated afterwards (wrapping, as the sum would), the remainder is
        // 0. No division by -1 is ever executed.
        llvm::BasicBlock* nonzero =
            llvm::BasicBlock::Create(codegen->context(), "divisor_not_zero",
                                     b->GetInsertBlock()->getParent(), null_block);
        llvm::Value* zero = llvm::ConstantInt::get(t, 0);
        b->CreateCondBr(b->CreateICmpEQ(v[1], zero, "divisor_is_zero"), null_block, nonzero);
        b->SetInsertPoint(nonzero);
        llvm::Value* minus_one = llvm::ConstantInt::getSigned(t, -1);
        llvm::Value* is_minus_one = b->CreateICmpEQ(v[1], minus_one, "divisor_is_minus_one");
        llvm::Value* divisor =
            b->CreateSelect(is_minus_one, llvm::ConstantInt::get(t, 1), v[1], "divisor");
        if (name == "mod") return b->CreateSRem(v[0], divisor, "tmp_mod");
        llvm::Value* quotient = b->CreateSDiv(v[0], divisor, "quotient");
        return b->CreateSelect(is_minus_one, b->CreateSub(zero, v[0]), quotient, "tmp_div");
      });
}

std::string ArithmeticExpr::DebugString() const {
  return "ArithmeticExpr(" + Expr::DebugString() + ")";
}

}  // namespace orvex
