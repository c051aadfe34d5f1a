// Copyright (c) the Orvex developers.

#include "exprs/float-literal.h"

#include "codegen/llvm-codegen.h"

#include <cstring>
#include <sstream>

#include <glog/logging.h>

namespace orvex {

// Holds one FLOAT or DOUBLE constant in result_ and hands out its address whatever the row. Both
// constructors store the value and pick the matching compute function, so evaluation works before
// Prepare, which later passes the same function to PrepareLiteral. type_.type decides which member
// of result_ is in use, and the code that writes, returns, compiles or prints the value must agree
// on it. The thrift value is a double, so a FLOAT node narrows it once, at construction.
FloatLiteral::FloatLiteral(const TExprNode& node) : Expr(node) {
  // Literals evaluate from construction on: partition keys are read before
  // anything prepares them.
  compute_fn_ = type_.type == TYPE_FLOAT ? ReturnFloatValue : ReturnDoubleValue;
  if (type_.type == TYPE_FLOAT) {
    result_.float_val = static_cast<float>(node.float_literal.value);
  } else {
    DCHECK_EQ(type_.type, TYPE_DOUBLE) << "FloatLiteral ctor: bad type: " << type_.DebugString();
    result_.double_val = node.float_literal.value;
  }
}

FloatLiteral::FloatLiteral(const ColumnType& type, const void* value) : Expr(type) {
  DCHECK(value != nullptr);
  compute_fn_ = type_.type == TYPE_FLOAT ? ReturnFloatValue : ReturnDoubleValue;
  if (type_.type == TYPE_FLOAT) {
    // The type sets the width read, 4 bytes here and 8 for DOUBLE. memcpy needs no alignment of
    // value, and the caller's buffer is no longer needed afterwards.
    memcpy(&result_.float_val, value, sizeof(float));
  } else {
    DCHECK_EQ(type_.type, TYPE_DOUBLE) << "FloatLiteral ctor: bad type: " << type_.DebugString();
    memcpy(&result_.double_val, value, sizeof(double));
  }
}

Status FloatLiteral::Prepare(RuntimeState* state, const RowDescriptor& row_desc) {
  switch (type_.type) {
    case TYPE_FLOAT: return PrepareLiteral(ReturnFloatValue);
    case TYPE_DOUBLE: return PrepareLiteral(ReturnDoubleValue);
    default:
      return Status(StatusCode::INTERNAL_ERROR,
                    "FloatLiteral::Prepare(): bad type: " + type_.DebugString());
  }
}

void* FloatLiteral::ReturnFloatValue(Expr* e, TupleRow* row) {
  return &static_cast<FloatLiteral*>(e)->result_.float_val;
}

void* FloatLiteral::ReturnDoubleValue(Expr* e, TupleRow* row) {
  return &static_cast<FloatLiteral*>(e)->result_.double_val;
}

llvm::Function* FloatLiteral::Codegen(LlvmCodeGen* codegen) {
  CHECK_EQ(GetNumChildren(), 0);
  llvm::Value* v;
  switch (type_.type) {
    // APFloat takes its precision from the argument's C++ type, so passing float_val gives a
    // single-precision constant and double_val a double-precision one.
    case TYPE_FLOAT: v = llvm::ConstantFP::get(codegen->context(), llvm::APFloat(result_.float_val)); break;
    case TYPE_DOUBLE:
      v = llvm::ConstantFP::get(codegen->context(), llvm::APFloat(result_.double_val));
      break;
    default: LOG(FATAL) << "Invalid type."; return nullptr;
  }
  return CodegenConstantFn(codegen, "FloatLiteral", v, false);
}

std::string FloatLiteral::DebugString() const {
  std::stringstream out;
  out << "FloatLiteral(value=";
  if (type_.type == TYPE_FLOAT) {
    out << result_.float_val;
  } else {
    out << result_.double_val;
  }
  out << ")";
  return out.str();
}

}  // namespace orvex
