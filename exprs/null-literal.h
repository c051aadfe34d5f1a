// Copyright (c) the Orvex developers.
//
// SQL NULL of a given type.

#ifndef ORVEX_EXPRS_NULL_LITERAL_H
#define ORVEX_EXPRS_NULL_LITERAL_H

#include "exprs/expr.h"

namespace orvex {

class NullLiteral : public Expr {
 public:
  explicit NullLiteral(const TExprNode& node);
  explicit NullLiteral(PrimitiveType type);
  ~NullLiteral() override {}

  llvm::Function* Codegen(LlvmCodeGen* codegen) override;
  Status Prepare(RuntimeState* state, const RowDescriptor& row_desc) override;

  static void* ReturnValue(Expr* e, TupleRow* row);
};

}  // namespace orvex

#endif
