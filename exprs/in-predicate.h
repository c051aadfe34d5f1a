// Copyright (c) the Orvex developers.
//
// x IN (...) and x NOT IN (...): child 0 is the tested value, children 1 and
// up the list.

#ifndef ORVEX_EXPRS_IN_PREDICATE_H
#define ORVEX_EXPRS_IN_PREDICATE_H

#include <algorithm>
#include <cstdint>
#include <vector>

#include "exprs/predicate.h"

namespace orvex {

class InPredicate : public Predicate {
 public:
  explicit InPredicate(const TExprNode& node);
  ~InPredicate() override {}

  llvm::Function* Codegen(LlvmCodeGen* codegen) override;
  std::string DebugString() const override;
  Status Prepare(RuntimeState* state, const RowDescriptor& row_desc) override;

  static void* ComputeFn(Expr* e, TupleRow* row);

  bool is_not_in() const { return is_not_in_; }

  // Whether 'v' is among the 'n' ascending 'values'. The interpreted path
  // and the IR module (exprs/in-predicate-ir.cc) share it.
  static bool SortedContains(const int64_t* values, int n, int64_t v) {
    return std::binary_search(values, values + n, v);
  }

  // Up to this many distinct integer constants the generated IN is a
  // switch; beyond, a binary search over the sorted list.
  static constexpr int kMaxSwitchCases = 64;

 private:
  // The list when every value is a literal: their values, null for NULL,
  // read once instead of once per row.
  llvm::Function* CodegenLiteralList(LlvmCodeGen* codegen);
  template <typename T>
  static void* LiteralListFn(Expr* e, TupleRow* row);
  // An integer list of literals, searched in 'sorted_values_'.
  template <typename T>
  static void* SortedListFn(Expr* e, TupleRow* row);

  const bool is_not_in_;
  std::vector<void*> literal_values_;
  // For integer types with a list of literals: the distinct non-NULL values
  // in ascending order, and whether a NULL is in the list.
  std::vector<int64_t> sorted_values_;
  bool list_has_null_ = false;
};

}  // namespace orvex

#endif
