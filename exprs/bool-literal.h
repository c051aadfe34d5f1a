// Copyright (c) the Orvex developers.
//
// A BOOLEAN constant.

#ifndef ORVEX_EXPRS_BOOL_LITERAL_H
#define ORVEX_EXPRS_BOOL_LITERAL_H

#include "exprs/expr.h"

namespace orvex {

// A childless node whose value is fixed at construction; ReturnValue is static so that it can
// serve as the compute function, and finds the value through its Expr argument.
class BoolLiteral : public Expr {
 public:
  explicit BoolLiteral(const TExprNode& node);
  explicit BoolLiteral(bool value);
  ~BoolLiteral() override {}

  llvm::Function* Codegen(LlvmCodeGen* codegen) override;
  std::string DebugString() const override;
  Status Prepare(RuntimeState* state, const RowDescriptor& row_desc) override;

  static void* ReturnValue(Expr* e, TupleRow* row);
};

}  // namespace orvex

#endif
