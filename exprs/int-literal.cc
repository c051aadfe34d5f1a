// Copyright (c) the Orvex developers.

#include "exprs/int-literal.h"

#include "codegen/llvm-codegen.h"

#include <cstring>
#include <sstream>

#include <glog/logging.h>

namespace orvex {

namespace {

// Literals evaluate from construction on: partition keys are read before
// anything prepares them.
ComputeFn IntFn(PrimitiveType type) {
  // The null result for other types is what Prepare relies on to reject them. Both constructors
  // and Prepare use this one mapping, so they cannot disagree.
  switch (type) {
    case TYPE_TINYINT: return IntLiteral::ReturnTinyintValue;
    case TYPE_SMALLINT: return IntLiteral::ReturnSmallintValue;
    case TYPE_INT: return IntLiteral::ReturnIntValue;
    case TYPE_BIGINT: return IntLiteral::ReturnBigintValue;
    default: return nullptr;
  }
}

}  // namespace

IntLiteral::IntLiteral(const TExprNode& node) : Expr(node) {
  // The planner sends values that fit; narrower types keep the low bits.
  int64_t v = node.int_literal.value;
  switch (type_.type) {
    // The cast drops the high bits: 300 sent for a TINYINT becomes 44, that is 300 - 256.
    case TYPE_TINYINT: result_.tinyint_val = static_cast<int8_t>(v); break;
    case TYPE_SMALLINT: result_.smallint_val = static_cast<int16_t>(v); break;
    case TYPE_INT: result_.int_val = static_cast<int32_t>(v); break;
    case TYPE_BIGINT: result_.bigint_val = v; break;
    default: DCHECK(false) << "IntLiteral ctor: bad type: " << type_.DebugString();
  }
  // A type outside the four stops a debug build above. In a release build it leaves compute_fn_
  // null here, and Prepare returns the error.
  compute_fn_ = IntFn(type_.type);
}

// Copying bytes rather than dereferencing lets value sit at any alignment. It must not be null and
// must hold 1, 2, 4 or 8 readable bytes in the machine's byte order.
IntLiteral::IntLiteral(const ColumnType& type, const void* value) : Expr(type) {
  DCHECK(value != nullptr);
  switch (type_.type) {
    case TYPE_TINYINT: memcpy(&result_.tinyint_val, value, 1); break;
    case TYPE_SMALLINT: memcpy(&result_.smallint_val, value, 2); break;
    case TYPE_INT: memcpy(&result_.int_val, value, 4); break;
    case TYPE_BIGINT: memcpy(&result_.bigint_val, value, 8); break;
    default: DCHECK(false) << "IntLiteral ctor: bad type: " << type_.DebugString();
  }
  compute_fn_ = IntFn(type_.type);
}

Status IntLiteral::Prepare(RuntimeState* state, const RowDescriptor& row_desc) {
  ComputeFn fn = IntFn(type_.type);
  if (fn == nullptr) {
    return Status(StatusCode::INTERNAL_ERROR,
                  "IntLiteral::Prepare(): bad type: " + type_.DebugString());
  }
  return PrepareLiteral(fn);
}

// The row is ignored, so a null row will do, as InPredicate::Prepare passes. The pointer leads
// into the node and is valid as long as the node is; callers must read it at this type's width.
void* IntLiteral::ReturnTinyintValue(Expr* e, TupleRow* row) {
  return &static_cast<IntLiteral*>(e)->result_.tinyint_val;
}

void* IntLiteral::ReturnSmallintValue(Expr* e, TupleRow* row) {
  return &static_cast<IntLiteral*>(e)->result_.smallint_val;
}

void* IntLiteral::ReturnIntValue(Expr* e, TupleRow* row) {
  return &static_cast<IntLiteral*>(e)->result_.int_val;
}

void* IntLiteral::ReturnBigintValue(Expr* e, TupleRow* row) {
  return &static_cast<IntLiteral*>(e)->result_.bigint_val;
}

llvm::Function* IntLiteral::Codegen(LlvmCodeGen* codegen) {
  CHECK_EQ(GetNumChildren(), 0);
  int64_t v;
  switch (type_.type) {
    // Widening to 64 bits keeps the sign, and type_ is passed along so that the constant gets its
    // proper width back.
    case TYPE_TINYINT: v = result_.tinyint_val; break;
    case TYPE_SMALLINT: v = result_.smallint_val; break;
    case TYPE_INT: v = result_.int_val; break;
    case TYPE_BIGINT: v = result_.bigint_val; break;
    default: LOG(FATAL) << "Invalid type."; return nullptr;
  }
  return CodegenConstantFn(codegen, "IntLiteral", codegen->GetIntConstant(type_, v), false);
}

std::string IntLiteral::DebugString() const {
  std::stringstream out;
  out << "IntLiteral(value=";
  switch (type_.type) {
    // Without the cast an int8_t prints as a character: 65 would show as A.
    case TYPE_TINYINT: out << static_cast<int>(result_.tinyint_val); break;
    case TYPE_SMALLINT: out << result_.smallint_val; break;
    case TYPE_INT: out << result_.int_val; break;
    case TYPE_BIGINT: out << result_.bigint_val; break;
    default: break;
  }
  out << " type=" << type_.DebugString() << ")";
  return out.str();
}

}  // namespace orvex
