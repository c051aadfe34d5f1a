// Copyright (c) the Orvex developers.

#include "exprs/cast-expr.h"

#include "codegen/llvm-codegen.h"

namespace orvex {

CastExpr::CastExpr(const TExprNode& node) : Expr(node) {}

Status CastExpr::Prepare(RuntimeState* state, const RowDescriptor& row_desc) {
  RETURN_IF_ERROR(CheckOperands(1, 1, "Cast"));
  if (fn_.arg_types.size() != 2) {
    return Status(StatusCode::INTERNAL_ERROR,
                  "Cast with " + std::to_string(fn_.arg_types.size()) +
                      " argument types instead of a source and a target");
  }
  // The bound cast reads its operand as the source type and its result is
  // read as the node's type.
  PrimitiveType source = ThriftToType(fn_.arg_types[0].type);
  PrimitiveType target = ThriftToType(fn_.arg_types[1].type);
  PrimitiveType child = children_[0]->type().type;
  if ((child != source && child != TYPE_NULL) || target != type_.type) {
    return Status(StatusCode::INTERNAL_ERROR,
                  "Cast from " + children_[0]->type().DebugString() + " to " +
                      type_.DebugString() + " declared as " + TypeToString(source) + " to " +
                      TypeToString(target));
  }
  return Expr::Prepare(state, row_desc);
}

namespace {

// FLOAT or DOUBLE (widened to double) to an integer of 'bits' bits as the
// interpreted casts convert: truncation toward zero through the 32-bit step
// (TINYINT, SMALLINT, INT) or the 64-bit one (BIGINT); NaN and values whose
// truncation does not fit the step give its smallest value. The conversion
// only ever sees values in range, so it is never poison.
llvm::Value* FloatingToInteger(LlvmCodeGen* codegen, llvm::IRBuilderBase* b, llvm::Value* v,
                               int bits) {
  llvm::Type* dbl = codegen->double_type();
  if (v->getType() != dbl) v = b->CreateFPExt(v, dbl);
  const bool wide = bits == 64;
  llvm::Type* step = wide ? codegen->bigint_type() : codegen->int_type();
  // Ordered comparisons: NaN is out of range.
  llvm::Value* in_range;
  if (wide) {
    in_range = b->CreateAnd(b->CreateFCmpOGE(v, llvm::ConstantFP::get(dbl, -9223372036854775808.0)),
                            b->CreateFCmpOLT(v, llvm::ConstantFP::get(dbl, 9223372036854775808.0)),
                            "in_range");
  } else {
    in_range = b->CreateAnd(b->CreateFCmpOGT(v, llvm::ConstantFP::get(dbl, -2147483649.0)),
                            b->CreateFCmpOLT(v, llvm::ConstantFP::get(dbl, 2147483648.0)),
                            "in_range");
  }
  llvm::Value* safe = b->CreateSelect(in_range, v, llvm::ConstantFP::get(dbl, 0.0));
  llvm::Value* converted = b->CreateFPToSI(safe, step);
  llvm::Value* smallest = wide ? llvm::ConstantInt::get(step, llvm::APInt::getSignedMinValue(64))
                               : llvm::ConstantInt::get(step, llvm::APInt::getSignedMinValue(32));
  llvm::Value* result = b->CreateSelect(in_range, converted, smallest, "tmp_cast");
  if (bits < 32) result = b->CreateTrunc(result, llvm::Type::getIntNTy(codegen->context(), bits));
  return result;
}

int IntegerBits(PrimitiveType t) {
  switch (t) {
    case TYPE_TINYINT: return 8;
    case TYPE_SMALLINT: return 16;
    case TYPE_INT: return 32;
    case TYPE_BIGINT: return 64;
    default: return 0;
  }
}

}  // namespace

llvm::Function* CastExpr::Codegen(LlvmCodeGen* codegen) {
  CHECK_EQ(GetNumChildren(), 1);
  // Prepare refuses a cast without its two types.
  CHECK_EQ(fn_.arg_types.size(), 2u);
  const PrimitiveType from = ThriftToType(fn_.arg_types[0].type);
  const PrimitiveType to = ThriftToType(fn_.arg_types[1].type);
  auto numeric = [](PrimitiveType t) {
    return t == TYPE_BOOLEAN || IntegerBits(t) > 0 || t == TYPE_FLOAT || t == TYPE_DOUBLE;
  };
  // A NULL literal operand (its IR type is not the source's) or a pair of
  // types this code does not convert runs through the generic wrapper.
  if (children_[0]->type().type != from || !numeric(from) || !numeric(to)) {
    return Expr::Codegen(codegen);
  }
  if (from == to) {
    // The identity: the child's function is this node's.
    llvm::Function* child_fn = children_[0]->Codegen(codegen);
    if (child_fn == nullptr) return nullptr;
    codegen_fn_ = child_fn;
    scratch_buffer_size_ = children_[0]->scratch_buffer_size();
    return codegen_fn_;
  }
  llvm::Type* target = codegen->GetType(ColumnType(to));
  return CodegenOperator(
      codegen, "CastExpr",
      [&](llvm::IRBuilderBase* b, const std::vector<llvm::Value*>& args,
          llvm::BasicBlock*) -> llvm::Value* {
        llvm::Value* v = args[0];
        const bool from_floating = from == TYPE_FLOAT || from == TYPE_DOUBLE;
        if (to == TYPE_BOOLEAN) {
          // NaN is not zero, so it is TRUE.
          if (from_floating) {
            return b->CreateFCmpUNE(v, llvm::ConstantFP::get(v->getType(), 0.0), "tmp_cast");
          }
          return b->CreateICmpNE(v, llvm::ConstantInt::get(v->getType(), 0), "tmp_cast");
        }
        if (to == TYPE_FLOAT || to == TYPE_DOUBLE) {
          if (from == TYPE_BOOLEAN) return b->CreateUIToFP(v, target, "tmp_cast");
          if (!from_floating) return b->CreateSIToFP(v, target, "tmp_cast");
          if (to == TYPE_FLOAT) return b->CreateFPTrunc(v, target, "tmp_cast");
          return b->CreateFPExt(v, target, "tmp_cast");
        }
        // To an integer.
        if (from == TYPE_BOOLEAN) return b->CreateZExt(v, target, "tmp_cast");
        if (from_floating) return FloatingToInteger(codegen, b, v, IntegerBits(to));
        return b->CreateSExtOrTrunc(v, target, "tmp_cast");
      });
}

bool CastExpr::IsJittable(LlvmCodeGen* codegen) const {
  if (type_.type == TYPE_STRING || children_[0]->type().type == TYPE_STRING) return false;
  return Expr::IsJittable(codegen);
}

std::string CastExpr::DebugString() const { return "CastExpr(" + Expr::DebugString() + ")"; }

}  // namespace orvex
