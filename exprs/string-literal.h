// Copyright (c) the Orvex developers.
//
// A STRING constant; the node owns a copy of the bytes.

#ifndef ORVEX_EXPRS_STRING_LITERAL_H
#define ORVEX_EXPRS_STRING_LITERAL_H

#include "exprs/expr.h"

namespace orvex {

class StringLiteral : public Expr {
 public:
  explicit StringLiteral(const TExprNode& node);
  explicit StringLiteral(const StringValue& value);
  explicit StringLiteral(const std::string& value);
  ~StringLiteral() override {}

  llvm::Function* Codegen(LlvmCodeGen* codegen) override;
  std::string DebugString() const override;
  Status Prepare(RuntimeState* state, const RowDescriptor& row_desc) override;

  static void* ComputeFn(Expr* e, TupleRow* row);
};

}  // namespace orvex

#endif
