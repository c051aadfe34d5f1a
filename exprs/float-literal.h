// Copyright (c) the Orvex developers.
//
// A FLOAT or DOUBLE constant.

#ifndef ORVEX_EXPRS_FLOAT_LITERAL_H
#define ORVEX_EXPRS_FLOAT_LITERAL_H

#include "exprs/expr.h"

namespace orvex {

class FloatLiteral : public Expr {
 public:
  explicit FloatLiteral(const TExprNode& node);
  // A 4-byte (FLOAT) or 8-byte (DOUBLE) float at 'value'.
  FloatLiteral(const ColumnType& type, const void* value);
  ~FloatLiteral() override {}

  llvm::Function* Codegen(LlvmCodeGen* codegen) override;
  std::string DebugString() const override;
  Status Prepare(RuntimeState* state, const RowDescriptor& row_desc) override;

  static void* ReturnFloatValue(Expr* e, TupleRow* row);
  static void* ReturnDoubleValue(Expr* e, TupleRow* row);
};

}  // namespace orvex

#endif
