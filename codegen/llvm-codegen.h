// Copyright (c) the Orvex developers.
//
// The LLVM code generator as the runtime's descriptors see it. Only the
// declarations are here so far: the code generator itself (loading the
// cross-compiled module, building, optimising and compiling functions) is
// not part of the build yet, so nothing can make an LlvmCodeGen and the
// members that take one are not defined. Code that could use generated code
// goes without it until then.

#ifndef ORVEX_CODEGEN_LLVM_CODEGEN_H
#define ORVEX_CODEGEN_LLVM_CODEGEN_H

#include <cstdint>
#include <string>
#include <vector>

namespace llvm {
class ExecutionEngine;
class Function;
class LLVMContext;
class Type;
class Value;
class StructType;
}  // namespace llvm

namespace orvex {

struct ColumnType;

class LlvmCodeGen {
 public:
  // NULL and BOOLEAN i1, TINYINT i8, SMALLINT i16, INT i32, BIGINT i64, FLOAT
  // float, DOUBLE double, TIMESTAMP and STRING the module's value structs,
  // DECIMAL an integer of 8 x its byte width bits.
  llvm::Type* GetType(const ColumnType& type);
  // An integer constant of the width of 'type' (NULL, TINYINT to BIGINT).
  llvm::Value* GetIntConstant(const ColumnType& type, int64_t val);
  llvm::Type* void_type();
  llvm::LLVMContext& context();
  // Its data layout gives the layouts of structs.
  llvm::ExecutionEngine* execution_engine();

  // Verifies 'function'; one that fails is removed from the module and null
  // is returned.
  llvm::Function* FinalizeFunction(llvm::Function* function);

  struct NamedVariable {
    std::string name;
    llvm::Type* type;
    NamedVariable(const std::string& name = "", llvm::Type* type = nullptr)
      : name(name), type(type) {}
  };

  class FnPrototype {
   public:
    FnPrototype(LlvmCodeGen* codegen, const std::string& name, llvm::Type* ret_type);
    void AddArgument(const NamedVariable& var) { args_.push_back(var); }
    // Makes the function in the module; with a builder, starts its "entry"
    // block there. 'params' receives the argument values.
    template <typename Builder>
    llvm::Function* GeneratePrototype(Builder* builder, llvm::Value** params);

   private:
    LlvmCodeGen* codegen_;
    std::string name_;
    llvm::Type* ret_type_;
    std::vector<NamedVariable> args_;
  };

 private:
  LlvmCodeGen() = delete;
};

}  // namespace orvex

#endif
