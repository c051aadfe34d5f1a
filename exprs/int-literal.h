// Copyright (c) the Orvex developers.
//
// A TINYINT, SMALLINT, INT or BIGINT constant. A node's 64-bit value keeps
// the low-order bits of the type's width.

#ifndef ORVEX_EXPRS_INT_LITERAL_H
#define ORVEX_EXPRS_INT_LITERAL_H

#include "exprs/expr.h"

namespace orvex {

class IntLiteral : public Expr {
 public:
  explicit IntLiteral(const TExprNode& node);
  // One integer of the type's width at 'value'.
  IntLiteral(const ColumnType& type, const void* value);
  ~IntLiteral() override {}

  llvm::Function* Codegen(LlvmCodeGen* codegen) override;
  std::string DebugString() const override;
  Status Prepare(RuntimeState* state, const RowDescriptor& row_desc) override;

  static void* ReturnTinyintValue(Expr* e, TupleRow* row);
  static void* ReturnSmallintValue(Expr* e, TupleRow* row);
  static void* ReturnIntValue(Expr* e, TupleRow* row);
  static void* ReturnBigintValue(Expr* e, TupleRow* row);
};

}  // namespace orvex

#endif
