// Copyright (c) the Orvex developers.
//
// A call of a function written against the UDF interface that does not run
// in the JVM: a built-in in UDF form, a function of a user's shared library
// or a function of a user's LLVM IR module (both kept in HDFS).
//
// Whatever the binary type, the call runs as generated code. Prepare builds
// one function, "UdfWrapper", that evaluates the arguments into stack slots
// (variable arguments into a buffer the node owns), calls the function and
// returns its value in the lowered form of codegen/codegen-anyval.h; it is
// compiled with the rest of the fragment's module, so the fragment's code
// generator is created here even when the query runs interpreted. The
// interpreted compute function is then one indirect call into that code.
//
// The node owns the function's context: constant arguments reach it at
// Open, where the optional prepare function runs; the close function runs
// at Close, only for a node that was opened.
//
// One node serves one fragment instance and one thread at a time: the
// generated code embeds the addresses of the node's context and buffer.

#ifndef ORVEX_EXPRS_NATIVE_UDF_EXPR_H
#define ORVEX_EXPRS_NATIVE_UDF_EXPR_H

#include <cstdint>
#include <memory>
#include <string>

#include "exprs/expr.h"
#include "udf/udf.h"

#include <llvm/IR/IRBuilder.h>

namespace llvm {
class FunctionType;
}

namespace orvex {

class NativeUdfExpr : public Expr {
 public:
  explicit NativeUdfExpr(const TExprNode& node);
  ~NativeUdfExpr() override;

  Status Open(RuntimeState* state) override;
  void Close(RuntimeState* state) override;
  orvex_udf::AnyVal* GetConstVal() override;
  std::string DebugString() const override;
  Status Prepare(RuntimeState* state, const RowDescriptor& row_desc) override;
  // The "UdfWrapper" of this call (always inlined into a calling wrapper).
  Status GetIrComputeFn(RuntimeState* state, llvm::Function** fn) override;

  // The interpreted compute function: runs the compiled wrapper.
  static void* ComputeFn(Expr* e, TupleRow* row);

  // Bytes of the variable-argument buffer; 0 without variable arguments.
  int varargs_buffer_size() const { return varargs_buffer_size_; }
  orvex_udf::FunctionContext* udf_context() const { return udf_context_.get(); }

 protected:
  orvex_udf::FunctionContext* scalar_fn_context() const override { return udf_context_.get(); }

 private:
  // The IR declaration or definition of the function to call.
  Status GetUdf(RuntimeState* state, llvm::Function** udf);
  // The machine-code address of a prepare or close function. For an IR
  // module the address is written when the fragment's module is compiled.
  Status GetFunction(RuntimeState* state, const std::string& symbol, void** fn);
  // The call signature the wrapper uses for the function.
  llvm::FunctionType* GetUdfType(LlvmCodeGen* codegen) const;
  // Declares 'symbol' with the call signature and maps it to 'address'.
  llvm::Function* DeclareNativeFunction(LlvmCodeGen* codegen, const std::string& symbol,
                                        void* address);
  // With code generation on: evaluates a numeric or boolean argument through
  // its generated compute function, in the wrapper itself, into 'slot' (the
  // lowered value). False when the argument has no such function; the
  // wrapper then calls the argument's function in UDF form.
  bool CodegenArgumentInline(LlvmCodeGen* codegen, Expr* child, llvm::Function* wrapper,
                             llvm::IRBuilder<>* builder, llvm::Value* row, llvm::Value* slot);
  // Refuses plans this node cannot call before any code is built.
  Status CheckCall() const;
  // Runs the compiled wrapper on 'row' and converts its value into
  // result_; null for NULL.
  void* CallWrapper(TupleRow* row);
  // ComputeFn for a result type whose value is one member: no dispatch on
  // the type per row.
  template <typename VAL_T, typename T, T ExprValue::*member>
  static void* ComputeScalarFn(Expr* e, TupleRow* row);
  // The compute function for the node's type.
  ::orvex::ComputeFn ComputeFnForType() const;
  // The message of a built-in symbol that cannot be found.
  std::string MissingBuiltinMessage() const;
  bool is_builtin() const;

  std::unique_ptr<orvex_udf::FunctionContext> udf_context_;
  int32_t vararg_start_idx_;
  void* udf_wrapper_ = nullptr;
  typedef void (*UdfPrepareFn)(orvex_udf::FunctionContext*,
                               orvex_udf::FunctionContext::FunctionStateScope);
  void* prepare_fn_ = nullptr;
  void* close_fn_ = nullptr;
  // 16-byte aligned; freed with free().
  uint8_t* varargs_buffer_ = nullptr;
  int varargs_buffer_size_ = 0;
  // The bytes of a constant STRING result: the function's own memory may be
  // given back before the constant is last read.
  std::string constant_string_;
};

}  // namespace orvex

#endif
