// Copyright (c) the Orvex developers.

#include "codegen/subexpr-elimination.h"

#include <map>
#include <utility>

#include <glog/logging.h>
#include <llvm/IR/Dominators.h>
#include <llvm/IR/Function.h>
#include <llvm/IR/Instructions.h>

#include "codegen/llvm-codegen.h"

namespace orvex {

namespace {

// The first call found for a key and the load of its null flag after it.
struct CachedExprResult {
  llvm::CallInst* result;
  llvm::LoadInst* is_null;
};

}  // namespace

bool SubExprElimination::Run(llvm::Function* fn) {
  // Inline until nothing more inlines, leaving the registered functions as
  // calls so that they can be recognised.
  while (codegen_->InlineAllCallSites(fn, true) > 0) {
  }

  llvm::DominatorTree dom_tree(*fn);
  std::map<std::pair<llvm::Function*, llvm::Value*>, CachedExprResult> cache;

  for (llvm::BasicBlock& block : *fn) {
    llvm::BasicBlock::iterator it = block.begin();
    while (it != block.end()) {
      llvm::Instruction* inst = &*it++;
      llvm::CallInst* call = llvm::dyn_cast<llvm::CallInst>(inst);
      if (call == nullptr) continue;
      llvm::Function* callee = call->getCalledFunction();
      if (callee == nullptr || !codegen_->IsRegisteredExprFn(callee)) continue;

      // The shape the generated callers give these calls.
      CHECK_EQ(call->arg_size(), 3u) << LlvmCodeGen::Print(call);
      llvm::Value* row_arg = call->getArgOperand(0);
      llvm::Value* row;
      if (llvm::CastInst* cast = llvm::dyn_cast<llvm::CastInst>(row_arg)) {
        row = cast->getOperand(0);
      } else if (llvm::ConstantExpr* cexpr = llvm::dyn_cast<llvm::ConstantExpr>(row_arg)) {
        CHECK(cexpr->isCast()) << LlvmCodeGen::Print(call);
        row = cexpr->getOperand(0);
      } else {
        // A row passed on unchanged (the caller's own argument) is its own
        // key.
        row = row_arg;
      }

      if (it == block.end()) continue;
      llvm::Instruction* next = &*it++;
      llvm::LoadInst* is_null = llvm::dyn_cast<llvm::LoadInst>(next);
      if (is_null == nullptr) continue;
      CHECK(is_null->getPointerOperand() == call->getArgOperand(2)) << LlvmCodeGen::Print(call);

      auto key = std::make_pair(callee, row);
      auto found = cache.find(key);
      if (found == cache.end()) {
        cache[key] = CachedExprResult{call, is_null};
        continue;
      }
      const CachedExprResult& cached = found->second;
      if (!dom_tree.dominates(cached.result, call)) continue;
      // The load after this call now reads the first call's flag.
      new llvm::StoreInst(cached.is_null, call->getArgOperand(2), call);
      codegen_->ReplaceInstWithValue(call, cached.result);
    }
  }

  // Now the surviving registered calls are inlined as well.
  codegen_->InlineAllCallSites(fn, false);
  return true;
}

}  // namespace orvex
