// Copyright (c) the Orvex developers.

#include "exprs/binary-predicate.h"

#include "codegen/llvm-codegen.h"

namespace orvex {

BinaryPredicate::BinaryPredicate(const TExprNode& node) : Predicate(node) {}

Status BinaryPredicate::Prepare(RuntimeState* state, const RowDescriptor& row_desc) {
  RETURN_IF_ERROR(CheckOperands(2, 2, "Comparison"));
  return Expr::Prepare(state, row_desc);
}

namespace {

bool IsInteger(PrimitiveType t) {
  return t == TYPE_TINYINT || t == TYPE_SMALLINT || t == TYPE_INT || t == TYPE_BIGINT;
}

}  // namespace

llvm::Function* BinaryPredicate::Codegen(LlvmCodeGen* codegen) {
  CHECK_EQ(GetNumChildren(), 2);
  const std::string& name = fn_.name.function_name;
  const ColumnType& t = children_[0]->type();
  bool known = name == "eq" || name == "ne" || name == "lt" || name == "le" || name == "gt" ||
               name == "ge";
  bool type_fits = t.type == TYPE_BOOLEAN || IsInteger(t.type) || t.type == TYPE_FLOAT ||
                   t.type == TYPE_DOUBLE || t.type == TYPE_STRING;
  // Anything else a plan may send (another function name, a NULL literal
  // operand, a name bound to another built-in) runs through the generic
  // wrapper of the interpreted path.
  if (!known || !type_fits || children_[1]->type() != t || !BoundSymbolIsNamed(name)) {
    return Expr::Codegen(codegen);
  }

  return CodegenOperator(
      codegen, "BinaryPredicate",
      [&](llvm::IRBuilderBase* b, const std::vector<llvm::Value*>& v,
          llvm::BasicBlock*) -> llvm::Value* {
        llvm::Value* l = v[0];
        llvm::Value* r = v[1];
        if (t.type == TYPE_STRING) {
          IRFunction::Type f;
          if (name == "eq") {
            f = IRFunction::STRING_VALUE_EQ;
          } else if (name == "ne") {
            f = IRFunction::STRING_VALUE_NE;
          } else if (name == "lt") {
            f = IRFunction::STRING_VALUE_LT;
          } else if (name == "le") {
            f = IRFunction::STRING_VALUE_LE;
          } else if (name == "gt") {
            f = IRFunction::STRING_VALUE_GT;
          } else {
            f = IRFunction::STRING_VALUE_GE;
          }
          llvm::Value* result = b->CreateCall(codegen->GetFunction(f), {l, r}, "tmp_cmp");
          // The precompiled functions return a C++ bool.
          if (!result->getType()->isIntegerTy(1)) {
            result = b->CreateICmpNE(result, llvm::ConstantInt::get(result->getType(), 0));
          }
          return result;
        }
        if (t.type == TYPE_FLOAT || t.type == TYPE_DOUBLE) {
          // As the interpreted operators compare: ordered, so a NaN operand
          // makes every comparison false except !=, which is true.
          if (name == "eq") return b->CreateFCmpOEQ(l, r, "tmp_eq");
          if (name == "ne") return b->CreateFCmpUNE(l, r, "tmp_ne");
          if (name == "lt") return b->CreateFCmpOLT(l, r, "tmp_lt");
          if (name == "le") return b->CreateFCmpOLE(l, r, "tmp_le");
          if (name == "gt") return b->CreateFCmpOGT(l, r, "tmp_gt");
          return b->CreateFCmpOGE(l, r, "tmp_ge");
        }
        // BOOLEAN orders false before true: unsigned on the 1-bit values.
        const bool is_bool = t.type == TYPE_BOOLEAN;
        if (name == "eq") return b->CreateICmpEQ(l, r, "tmp_eq");
        if (name == "ne") return b->CreateICmpNE(l, r, "tmp_ne");
        if (name == "lt") return is_bool ? b->CreateICmpULT(l, r) : b->CreateICmpSLT(l, r);
        if (name == "le") return is_bool ? b->CreateICmpULE(l, r) : b->CreateICmpSLE(l, r);
        if (name == "gt") return is_bool ? b->CreateICmpUGT(l, r) : b->CreateICmpSGT(l, r);
        return is_bool ? b->CreateICmpUGE(l, r) : b->CreateICmpSGE(l, r);
      });
}

std::string BinaryPredicate::DebugString() const {
  return "BinaryPredicate(" + Expr::DebugString() + ")";
}

}  // namespace orvex
