// Copyright (c) the Orvex developers.
//
// The six comparisons of two operands of one type; the node binds the
// comparison function the planner names.

#ifndef ORVEX_EXPRS_BINARY_PREDICATE_H
#define ORVEX_EXPRS_BINARY_PREDICATE_H

#include "exprs/predicate.h"

namespace orvex {

class BinaryPredicate : public Predicate {
 public:
  explicit BinaryPredicate(const TExprNode& node);
  ~BinaryPredicate() override {}

  llvm::Function* Codegen(LlvmCodeGen* codegen) override;
  std::string DebugString() const override;
  Status Prepare(RuntimeState* state, const RowDescriptor& row_desc) override;
};

}  // namespace orvex

#endif
