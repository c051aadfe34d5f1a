// Copyright (c) the Orvex developers.
//
// Removes repeated calls of the same registered expression function on the
// same row from a generated function. Operators generate one function per
// row loop that calls the compute functions of many expressions, and those
// often read the same slot; each slot's generated function is registered
// with the code generator (LlvmCodeGen::RegisterExprFn), so a repeated call
// is recognised by its callee and its row argument alone.
//
// The candidates follow the compute-function convention: three arguments
// (the row through a pointer cast, the state data, the is-null pointer), the
// result, and a load of the is-null flag right after the call.

#ifndef ORVEX_CODEGEN_SUBEXPR_ELIMINATION_H
#define ORVEX_CODEGEN_SUBEXPR_ELIMINATION_H

namespace llvm {
class Function;
}

namespace orvex {

class LlvmCodeGen;

class SubExprElimination {
 public:
  explicit SubExprElimination(LlvmCodeGen* codegen) : codegen_(codegen) {}

  // Inlines everything but the registered functions, lets a repeated call
  // that the first call dominates use the first call's result and null
  // flag, then inlines the registered functions too. Always true.
  bool Run(llvm::Function* function);

 private:
  LlvmCodeGen* codegen_;
};

}  // namespace orvex

#endif
