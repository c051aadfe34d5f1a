// Copyright (c) the Orvex developers.

#include "exprs/native-udf-expr.h"

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

#include <llvm/ExecutionEngine/ExecutionEngine.h>
#include <llvm/IR/DataLayout.h>
#include <llvm/IR/DerivedTypes.h>
#include <llvm/IR/Function.h>
#include <llvm/IR/IRBuilder.h>
#include <llvm/IR/Module.h>

#include "codegen/codegen-anyval.h"
#include "codegen/llvm-codegen.h"
#include "exprs/anyval-util.h"
#include "runtime/lib-cache.h"
#include "runtime/runtime-state.h"
#include "runtime/tuple-row.h"
#include "udf/udf-internal.h"

using namespace orvex_udf;

namespace orvex {

namespace {

// Evaluates a call to a native, IR or built-in scalar function through an LLVM wrapper generated
// for that call. Prepare checks the call, creates the function context, builds the wrapper and
// registers it, and the fragment's module must be compiled before Open, which gathers constant
// arguments and runs the optional prepare function. For each row, a compute function calls the
// machine code through udf_wrapper_ and leaves the value in result_, with nullptr standing for SQL
// NULL. The addresses of udf_context_ and varargs_buffer_ are written into the generated code as
// constants, so both must stay alive and in place while that code can run. Close runs the optional
// close function and then ends the context.
const char* BinaryTypeName(TFunctionBinaryType::type type) {
  switch (type) {
    case TFunctionBinaryType::BUILTIN: return "BUILTIN";
    case TFunctionBinaryType::NATIVE: return "NATIVE";
    case TFunctionBinaryType::IR: return "IR";
    default: return "";
  }
}

// Whether an argument or result of type 'actual' can stand where the call
// signature has 'expected'. Pointers may name structs of another module
// (linking renames a struct it cannot merge), so they agree when their
// pointees have the same size; everything else must be the same type.
bool SameShape(const llvm::DataLayout& layout, llvm::Type* expected, llvm::Type* actual) {
  if (expected == actual) return true;
  if (!expected->isPointerTy() || !actual->isPointerTy()) return false;
  llvm::Type* e = expected->getPointerElementType();
  llvm::Type* a = actual->getPointerElementType();
  // An opaque struct has no body and therefore no size to ask for, so a pointer to one is accepted
  // as it is.
  if (!e->isSized() || !a->isSized()) return true;
  return layout.getTypeAllocSize(e) == layout.getTypeAllocSize(a);
}

}  // namespace

// The index -1 stands for a call without variable arguments, and the rest of the class tests for
// exactly that value.
NativeUdfExpr::NativeUdfExpr(const TExprNode& node)
  : Expr(node), vararg_start_idx_(node.__isset.vararg_start_idx ? node.vararg_start_idx : -1) {
  DCHECK_EQ(node.node_type, TExprNodeType::FUNCTION_CALL);
  DCHECK_NE(node.fn.binary_type, TFunctionBinaryType::HIVE);
  binds_own_fn_ = true;
}

NativeUdfExpr::~NativeUdfExpr() {
  // The buffer comes from posix_memalign, which pairs with free, and free ignores null when the
  // call has no variable arguments. Generated code holds this address, so the wrapper must not be
  // called after this point.
  free(varargs_buffer_);
  // A node that failed between Prepare and Close still ends its context's
  // life before destroying it; its leaks are no longer anyone's to report.
  if (udf_context_ != nullptr && !udf_context_->impl()->closed()) udf_context_->impl()->Close();
}

bool NativeUdfExpr::is_builtin() const {
  return fn_.binary_type == TFunctionBinaryType::BUILTIN;
}

std::string NativeUdfExpr::MissingBuiltinMessage() const {
  return "Builtin '" + fn_.name.function_name + "' with symbol '" + fn_.scalar_fn.symbol +
         "' does not exist. Verify that all your orvexds are the same version.";
}

// Reports the first problem that would keep the call from being expressed through the value
// structs. It reads the children's types, so Prepare calls it once the children are prepared, and
// before any context, buffer or code exists for this node.
Status NativeUdfExpr::CheckCall() const {
  const std::string& name = fn_.name.function_name;
  if (fn_.binary_type != TFunctionBinaryType::BUILTIN &&
      fn_.binary_type != TFunctionBinaryType::NATIVE &&
      fn_.binary_type != TFunctionBinaryType::IR) {
    return Status("Function " + name + " is not a native, IR or built-in function");
  }
  // An empty location would mean the running program: a user's function
  // could then name any symbol the daemon exports.
  if (!is_builtin() && (!fn_.__isset.hdfs_location || fn_.hdfs_location.empty())) {
    return Status("Function " + name + " has no library location");
  }
  if (!AnyValUtil::HasAnyValType(type_.type)) {
    return Status("Function " + name + " cannot return " + type_.DebugString() +
                  " through the UDF interface");
  }
  for (int i = 0; i < GetNumChildren(); ++i) {
    if (!AnyValUtil::HasAnyValType(GetChild(i)->type().type)) {
      // Arguments are numbered from 1 in the message, so the child at index 0 is reported as
      // argument 1.
      return Status("Function " + name + " cannot take " + GetChild(i)->type().DebugString() +
                    " through the UDF interface (argument " + std::to_string(i + 1) + ")");
    }
  }
  // The start must name an existing child: with three children 0, 1 and 2 pass, while 3 is
  // refused. GetUdfType reads the type of the child at this index, and Prepare sizes the buffer
  // from it onwards, so an index past the end would leave nothing to read. Negative values other
  // than -1 are refused too.
  if (vararg_start_idx_ != -1 && (vararg_start_idx_ < 0 || vararg_start_idx_ >= GetNumChildren())) {
    return Status("Function " + name + " has " + std::to_string(GetNumChildren()) +
                  " arguments and cannot start its variable arguments at " +
                  std::to_string(vararg_start_idx_));
  }
  return Status::OK;
}

// The order matters: children come first because the wrapper calls their code, and the context and
// the variable-argument buffer must exist before GetIrComputeFn writes their addresses into the
// wrapper. Everything that goes into the module must be added here, ahead of its compilation.
Status NativeUdfExpr::Prepare(RuntimeState* state, const RowDescriptor& row_desc) {
  state_ = state;
  RETURN_IF_ERROR(PrepareChildren(state, row_desc));
  RETURN_IF_ERROR(CheckCall());
  // The call runs as generated code even when the query runs interpreted.
  if (state->codegen() == nullptr) RETURN_IF_ERROR(state->CreateCodegen());
  LlvmCodeGen* codegen = state->codegen();
  if (codegen->is_compiled()) {
    return Status("The generated code of this fragment is already compiled: function " +
                  fn_.name.function_name + " cannot be added to it");
  }
  if (!fn_.__isset.scalar_fn || fn_.scalar_fn.symbol.empty()) {
    return Status("Function " + fn_.name.function_name + " is not implemented.");
  }
  if (state->udf_pool() == nullptr) {
    return Status(StatusCode::INTERNAL_ERROR, "The fragment has no memory for user functions");
  }

  std::vector<FunctionContext::TypeDesc> arg_types;
  for (const Expr* child : children_) {
    FunctionContext::TypeDesc desc;
    // Cleared first so that a field the conversion leaves alone reads as zero.
    memset(&desc, 0, sizeof(desc));
    AnyValUtil::ColumnTypeToTypeDesc(child->type(), &desc);
    arg_types.push_back(desc);
  }
  // The descriptors cover all the children, variable arguments included, in argument order.
  udf_context_.reset(FunctionContextImpl::CreateContext(state, state->udf_pool(), arg_types));

  if (vararg_start_idx_ != -1) {
    int size = 0;
    // The variable arguments lie back to back, so the size is the plain sum of their value
    // structs. Three arguments of 16 bytes each need 48 bytes and sit at offsets 0, 16 and 32,
    // which GetIrComputeFn works out again by the same steps. The sum covers at least one
    // argument, because CheckCall has already bounded the start index.
    for (int i = vararg_start_idx_; i < GetNumChildren(); ++i) {
      size += AnyValUtil::AnyValSize(GetChild(i)->type());
    }
    void* buffer = nullptr;
    // The buffer may hold DecimalVal, whose __int128 needs 16-byte alignment. The error is in the
    // return value, and the buffer is adopted only on success.
    if (posix_memalign(&buffer, 16, size) != 0) {
      return Status(StatusCode::MEM_LIMIT_EXCEEDED,
                    "Could not allocate " + std::to_string(size) +
                        " bytes for the variable arguments of " + fn_.name.function_name);
    }
    // Releases the buffer of an earlier Prepare, if there was one; otherwise the pointer is null
    // and this does nothing.
    free(varargs_buffer_);
    varargs_buffer_ = static_cast<uint8_t*>(buffer);
    varargs_buffer_size_ = size;
  }

  // The user's module has to be linked in before the wrapper is built, because GetUdf and
  // GetFunction look its symbols up by name in the fragment's module.
  if (fn_.binary_type == TFunctionBinaryType::IR) {
    std::string local_path;
    RETURN_IF_ERROR(
        LibCache::instance()->GetLocalLibPath(fn_.hdfs_location, LibCache::TYPE_IR, &local_path));
    RETURN_IF_ERROR(codegen->LinkModule(local_path));
  }

  llvm::Function* wrapper = nullptr;
  RETURN_IF_ERROR(GetIrComputeFn(state, &wrapper));
  // This hands over the address of udf_wrapper_, not a finished function: the pointer is filled in
  // when the module is compiled. Until then it stays null, which is how Open recognises that there
  // is no code to call.
  codegen->AddFunctionToJit(wrapper, &udf_wrapper_);
  compute_fn_ = ComputeFnForType();

  // Both lifecycle functions are optional, and a null pointer later means there is nothing to run.
  // They are resolved here because an IR one has to be registered with the module while it can
  // still take functions.
  if (fn_.scalar_fn.__isset.prepare_fn_symbol && !fn_.scalar_fn.prepare_fn_symbol.empty()) {
    RETURN_IF_ERROR(GetFunction(state, fn_.scalar_fn.prepare_fn_symbol, &prepare_fn_));
  }
  if (fn_.scalar_fn.__isset.close_fn_symbol && !fn_.scalar_fn.close_fn_symbol.empty()) {
    RETURN_IF_ERROR(GetFunction(state, fn_.scalar_fn.close_fn_symbol, &close_fn_));
  }
  return Status::OK;
}

// Builds the signature the call expects. Arguments travel as pointers to value structs, while a
// result that is not a decimal comes back by value in its lowered form. For an INT function taking
// a DOUBLE and then variable STRING arguments, that gives the lowered INT as return type and the
// parameters context pointer, DoubleVal pointer, 32-bit count and StringVal pointer.
llvm::FunctionType* NativeUdfExpr::GetUdfType(LlvmCodeGen* codegen) const {
  std::vector<llvm::Type*> params;
  llvm::Type* ret = nullptr;
  // A decimal result is written through a pointer that goes ahead of the context, and the function
  // itself returns void. GetIrComputeFn must put its result slot in the same place.
  if (type_.type == TYPE_DECIMAL) {
    params.push_back(CodegenAnyVal::GetUnloweredPtrType(codegen, type_));
    ret = codegen->void_type();
  } else {
    ret = CodegenAnyVal::GetLoweredType(codegen, type_);
  }
  params.push_back(codegen->GetPtrType(FunctionContextImpl::LLVM_FUNCTIONCONTEXT_NAME));
  const int num_fixed = vararg_start_idx_ == -1 ? GetNumChildren() : vararg_start_idx_;
  for (int i = 0; i < num_fixed; ++i) {
    params.push_back(CodegenAnyVal::GetUnloweredPtrType(codegen, GetChild(i)->type()));
  }
  // However many variable arguments there are, they take two parameters: their count, then a
  // pointer to the first. That pointer is typed by the first variable argument.
  if (vararg_start_idx_ != -1) {
    params.push_back(codegen->GetType(ColumnType(TYPE_INT)));
    params.push_back(CodegenAnyVal::GetUnloweredPtrType(codegen, GetChild(vararg_start_idx_)->type()));
  }
  return llvm::FunctionType::get(ret, params, false);
}

// Adds a declaration without a body and ties it to an address in this process. Its type comes from
// GetUdfType, so the signature comparison in GetIrComputeFn holds for it by construction; that
// check tells something only about functions found with a body in the module.
llvm::Function* NativeUdfExpr::DeclareNativeFunction(LlvmCodeGen* codegen,
                                                     const std::string& symbol, void* address) {
  // The module renames the declaration when the name is taken; the mapping
  // follows the function, not the name.
  llvm::Function* fn = llvm::Function::Create(GetUdfType(codegen), llvm::GlobalValue::ExternalLinkage,
                                              symbol, codegen->module());
  codegen->execution_engine()->addGlobalMapping(fn, address);
  return fn;
}

// Finds the function in one of two forms. IR functions, and built-ins when code generation is on,
// are looked for in the module, where their bodies are open to the optimiser. Native functions,
// and built-ins otherwise, are resolved to an address and declared with the expected signature.
Status NativeUdfExpr::GetUdf(RuntimeState* state, llvm::Function** udf) {
  LlvmCodeGen* codegen = state->codegen();
  DCHECK(codegen != nullptr);
  if (codegen == nullptr) return Status(StatusCode::INTERNAL_ERROR, "The fragment has no code generator");
  const std::string& symbol = fn_.scalar_fn.symbol;
  if (fn_.binary_type == TFunctionBinaryType::IR ||
      (is_builtin() && state->codegen_enabled())) {
    llvm::Function* fn = codegen->module()->getFunction(symbol);
    // A bare declaration has no body to call or inline, so it counts as not found.
    if (fn != nullptr && !fn->isDeclaration()) {
      *udf = fn;
      return Status::OK;
    }
    if (!is_builtin()) {
      return Status("Unable to locate function " + symbol + " from LLVM module " +
                    fn_.hdfs_location);
    }
    // Not every built-in in UDF form is compiled into the module: those that
    // are not are called where the program has them, as without code
    // generation.
    void* address = nullptr;
    if (!LibCache::instance()->GetSoFunctionPtr("", symbol, &address, &cache_entry_).ok() ||
        address == nullptr) {
      return Status(MissingBuiltinMessage());
    }
    *udf = DeclareNativeFunction(codegen, symbol, address);
    return Status::OK;
  }
  // Built-ins come from the program's registry only, whatever the plan says
  // their location is.
  const std::string& location = is_builtin() ? std::string() : fn_.hdfs_location;
  void* address = nullptr;
  Status status = LibCache::instance()->GetSoFunctionPtr(location, symbol, &address, &cache_entry_);
  // A lookup that succeeds with a null address becomes an error, since mapping the declaration to
  // null would only fail when the call runs.
  if (status.ok() && address == nullptr) status = Status("Unable to find " + symbol);
  if (!status.ok()) {
    // The cache's own error is kept, and the hint about versions is added to it.
    if (is_builtin()) status.AddErrorMsg(MissingBuiltinMessage());
    return status;
  }
  *udf = DeclareNativeFunction(codegen, symbol, address);
  return Status::OK;
}

// Resolves a prepare or close function. For native and built-in functions the pointer is set on
// return; for IR it is only registered and gets its value when the module is compiled, so callers
// must not read it before Open.
Status NativeUdfExpr::GetFunction(RuntimeState* state, const std::string& symbol, void** fn) {
  if (fn_.binary_type != TFunctionBinaryType::IR) {
    const std::string& location = is_builtin() ? std::string() : fn_.hdfs_location;
    RETURN_IF_ERROR(LibCache::instance()->GetSoFunctionPtr(location, symbol, fn, &cache_entry_));
    if (*fn == nullptr) return Status("Unable to find " + symbol);
    return Status::OK;
  }
  LlvmCodeGen* codegen = state->codegen();
  llvm::Function* ir_fn = codegen->module()->getFunction(symbol);
  if (ir_fn == nullptr || ir_fn->isDeclaration()) {
    return Status("Unable to locate function " + symbol + " from LLVM module " + fn_.hdfs_location);
  }
  // A prepare or close function is called from compiled code with the
  // context and the scope: anything else would be called with the wrong
  // arguments.
  llvm::FunctionType* type = ir_fn->getFunctionType();
  if (!type->getReturnType()->isVoidTy() || type->getNumParams() != 2 ||
      !type->getParamType(0)->isPointerTy() || !type->getParamType(1)->isIntegerTy(32)) {
    return Status("Function " + symbol + " from LLVM module " + fn_.hdfs_location +
                  " is not a prepare or close function: " + LlvmCodeGen::Print(type));
  }
  // The caller's pointer must remain valid until compilation, which writes the machine code
  // address into it. Prepare passes members of this node for that reason.
  codegen->AddFunctionToJit(ir_fn, fn);
  return Status::OK;
}

// Evaluates an argument by calling the child's own compute function and packing the raw result
// into the slot. Each refusal comes before any instruction is added to the wrapper, so after false
// the caller can evaluate the argument another way from the same insertion point.
bool NativeUdfExpr::CodegenArgumentInline(LlvmCodeGen* codegen, Expr* child,
                                          llvm::Function* wrapper, llvm::IRBuilder<>* builder,
                                          llvm::Value* row, llvm::Value* slot) {
  // Only plain scalars take this route. Strings, timestamps and decimals go through the child's
  // wrapper, which already returns a value struct.
  switch (child->type().type) {
    case TYPE_BOOLEAN:
    case TYPE_TINYINT:
    case TYPE_SMALLINT:
    case TYPE_INT:
    case TYPE_BIGINT:
    case TYPE_FLOAT:
    case TYPE_DOUBLE:
      break;
    default:
      return false;
  }
  // A nested call is inlined through its own wrapper.
  if (dynamic_cast<NativeUdfExpr*>(child) != nullptr || !child->IsJittable(codegen)) return false;
  // Reuses the function the child has already generated, so that it is not generated a second
  // time.
  llvm::Function* compute =
      child->codegen_fn() != nullptr ? child->codegen_fn() : child->Codegen(codegen);
  if (compute == nullptr || child->wraps_interpreted_fn()) return false;
  llvm::FunctionType* type = compute->getFunctionType();
  llvm::AllocaInst* is_null_ptr = codegen->CreateEntryBlockAlloca(
      wrapper, LlvmCodeGen::NamedVariable("arg_is_null", codegen->boolean_type()));
  llvm::Value* raw = builder->CreateCall(
      compute,
      {builder->CreateBitCast(row, type->getParamType(0)),
       llvm::ConstantPointerNull::get(llvm::cast<llvm::PointerType>(type->getParamType(1))),
       is_null_ptr},
      "arg_raw");
  CodegenAnyVal value = CodegenAnyVal::GetNonNullVal(codegen, builder, child->type(), "arg_val");
  // The flag is loaded after the call, because the call is what writes it. The raw value is stored
  // even for a null argument, so the flag in the struct is what tells the two cases apart.
  value.SetIsNull(builder->CreateLoad(codegen->boolean_type(), is_null_ptr, "arg_is_null"));
  value.SetFromRawValue(raw);
  builder->CreateStore(value.value(), slot);
  return true;
}

// Builds a wrapper that evaluates the arguments in order into their slots, calls the function and
// returns its value struct. Nothing is cached, so each call generates another wrapper: Prepare
// asks for one to run, and a parent call asks again for one to use inside its own. This node must
// have its context and buffer by then, since their addresses become constants in the code.
Status NativeUdfExpr::GetIrComputeFn(RuntimeState* state, llvm::Function** fn) {
  LlvmCodeGen* codegen = state->codegen();
  DCHECK(codegen != nullptr);
  if (codegen == nullptr) return Status(StatusCode::INTERNAL_ERROR, "The fragment has no code generator");
  llvm::Function* udf = nullptr;
  RETURN_IF_ERROR(GetUdf(state, &udf));

  // A function of a user's module is checked against the call before the
  // call is built: a call that does not verify would spoil the whole
  // fragment's module.
  llvm::FunctionType* expected = GetUdfType(codegen);
  llvm::FunctionType* actual = udf->getFunctionType();
  const llvm::DataLayout& layout = codegen->module()->getDataLayout();
  // The return type must be identical, while parameters may differ as SameShape allows. Comparing
  // the counts first keeps the loop's index within both signatures.
  bool matches = !actual->isVarArg() && actual->getNumParams() == expected->getNumParams() &&
                 actual->getReturnType() == expected->getReturnType();
  for (unsigned i = 0; matches && i < expected->getNumParams(); ++i) {
    matches = SameShape(layout, expected->getParamType(i), actual->getParamType(i));
  }
  if (!matches) {
    return Status("Function " + fn_.scalar_fn.symbol + " does not have the signature of " +
                  fn_.name.function_name + ": expected " + LlvmCodeGen::Print(expected) +
                  ", found " + LlvmCodeGen::Print(actual));
  }

  llvm::Value* args[2];
  llvm::Function* wrapper = CreateIrFunctionPrototype(codegen, "UdfWrapper", &args);
  llvm::LLVMContext& ctx = codegen->context();
  llvm::BasicBlock* entry = llvm::BasicBlock::Create(ctx, "entry", wrapper);
  llvm::IRBuilder<> builder(entry);

  std::vector<llvm::Value*> udf_args;
  // The context pointer is a constant in the code, which ties the wrapper to this node and this
  // process.
  udf_args.push_back(codegen->CastPtrToLlvmPtr(
      codegen->GetPtrType(FunctionContextImpl::LLVM_FUNCTIONCONTEXT_NAME), udf_context_.get()));
  int varargs_offset = 0;
  for (int i = 0; i < GetNumChildren(); ++i) {
    Expr* child = GetChild(i);
    const ColumnType& child_type = child->type();
    // The count goes in after the last fixed argument. With five children and a start of 2, it is
    // inserted when i is 2 and has the value 3.
    if (i == vararg_start_idx_) {
      udf_args.push_back(codegen->GetIntConstant(ColumnType(TYPE_INT), GetNumChildren() - i));
    }
    llvm::Type* lowered = CodegenAnyVal::GetLoweredType(codegen, child_type);
    llvm::Value* slot = nullptr;
    // A fixed argument gets a stack slot of its own and a parameter pointing to it. A variable
    // argument only gets a place in the shared buffer, whose single pointer is appended after the
    // loop.
    if (vararg_start_idx_ == -1 || i < vararg_start_idx_) {
      llvm::AllocaInst* alloca =
          codegen->CreateEntryBlockAlloca(wrapper, LlvmCodeGen::NamedVariable("arg_val_ptr", lowered));
      if (child_type.type == TYPE_DECIMAL) alloca->setAlignment(llvm::Align(16));
      slot = alloca;
      llvm::Value* cast = builder.CreateBitCast(
          slot, CodegenAnyVal::GetUnloweredPtrType(codegen, child_type), "cast_arg_val_ptr");
      udf_args.push_back(cast);
    } else {
      // The offset grows by the same sizes that Prepare added up, so the last argument ends
      // exactly at the end of the buffer. Each evaluation overwrites the arguments of the one
      // before.
      slot = codegen->CastPtrToLlvmPtr(lowered->getPointerTo(), varargs_buffer_ + varargs_offset);
      varargs_offset += AnyValUtil::AnyValSize(child_type);
    }
    if (state->codegen_enabled() && CodegenArgumentInline(codegen, child, wrapper, &builder,
                                                          args[1], slot)) {
      continue;
    }
    llvm::Function* child_fn = nullptr;
    // With code generation on, the child supplies generated code, and a nested call builds its
    // wrapper by this same method. Otherwise the child supplies a function around its interpreted
    // form, so only the calls themselves need generated code.
    if (state->codegen_enabled()) {
      RETURN_IF_ERROR(child->GetIrComputeFn(state, &child_fn));
    } else {
      RETURN_IF_ERROR(child->GetWrapperIrComputeFunction(codegen, &child_fn));
    }
    DCHECK(child_fn != nullptr);
    if (child_fn == nullptr) {
      return Status(StatusCode::INTERNAL_ERROR, "No generated function for argument " +
                                                    std::to_string(i + 1) + " of " +
                                                    fn_.name.function_name);
    }
    CodegenAnyVal::CreateCall(codegen, &builder, child_fn, {args[0], args[1]}, "arg_val", slot);
  }
  // Must follow the loop, because the signature puts this pointer after the count. Its type here
  // hardly matters, as the casts below turn it into the type the parameter has.
  if (vararg_start_idx_ != -1) {
    udf_args.push_back(codegen->CastPtrToLlvmPtr(
        CodegenAnyVal::GetUnloweredPtrType(codegen, GetChild(GetNumChildren() - 1)->type()),
        varargs_buffer_));
  }

  // The call, with each pointer in the type the function names it by.
  llvm::Value* result = nullptr;
  if (type_.type == TYPE_DECIMAL) {
    llvm::Type* decimal_type = CodegenAnyVal::GetLoweredType(codegen, type_);
    llvm::AllocaInst* slot =
        codegen->CreateEntryBlockAlloca(wrapper, LlvmCodeGen::NamedVariable("result", decimal_type));
    // DecimalVal holds an __int128, which compiled code aligns to 16 bytes.
    slot->setAlignment(llvm::Align(16));
    // The arguments were collected starting with the context, so the result slot is inserted in
    // front to match GetUdfType.
    udf_args.insert(udf_args.begin(), slot);
  }
  // The signature check above made the parameter count equal to that of GetUdfType, which this
  // list follows, so the index stays in range.
  for (unsigned i = 0; i < udf_args.size(); ++i) {
    llvm::Type* param = actual->getParamType(i);
    if (udf_args[i]->getType() != param) udf_args[i] = builder.CreateBitCast(udf_args[i], param);
  }
  if (type_.type == TYPE_DECIMAL) {
    builder.CreateCall(udf, udf_args);
    // This is the slot after the casts, so it may carry the pointer type the function's module
    // uses. It is cast back before the lowered decimal is loaded from it.
    llvm::Value* slot = udf_args[0];
    llvm::Type* decimal_type = CodegenAnyVal::GetLoweredType(codegen, type_);
    if (slot->getType() != decimal_type->getPointerTo()) {
      slot = builder.CreateBitCast(slot, decimal_type->getPointerTo());
    }
    result = builder.CreateLoad(decimal_type, slot, "result");
  } else {
    result = builder.CreateCall(udf, udf_args, "result");
  }
  builder.CreateRet(result);

  // Lets a parent call absorb this wrapper, so that nested calls end up as one body.
  wrapper->addFnAttr(llvm::Attribute::AlwaysInline);
  *fn = codegen->FinalizeFunction(wrapper);
  if (*fn == nullptr) {
    return Status("The generated call of " + fn_.name.function_name + " (symbol " +
                  fn_.scalar_fn.symbol + ") does not verify");
  }
  return Status::OK;
}

// Calls the wrapper for types chosen at run time and copies the value into result_. The returned
// pointer refers to that member, so the next evaluation of this node overwrites it, and nullptr
// means SQL NULL. The row may be null when the expression is constant, as in GetConstVal.
void* NativeUdfExpr::CallWrapper(TupleRow* row) {
  DCHECK(udf_wrapper_ != nullptr) << "udf_expr->udf_wrapper_ != __null";
  if (udf_wrapper_ == nullptr) return nullptr;
  ExprValue* r = &result_;
  switch (type_.type) {
// The cast must name the exact value struct for the type, because the struct decides how the
// result is returned. The null argument is the first parameter of the wrapper, which only passes
// it on to the children.
#define ORVEX_CALL_UDF(TYPE, VAL_T, member)                                             \
  case TYPE: {                                                                          \
    VAL_T v = reinterpret_cast<VAL_T (*)(void*, TupleRow*)>(udf_wrapper_)(nullptr, row); \
    if (v.is_null) return nullptr;                                                      \
    r->member = v.val;                                                                  \
    return &r->member;                                                                  \
  }
    ORVEX_CALL_UDF(TYPE_BOOLEAN, BooleanVal, bool_val)
    ORVEX_CALL_UDF(TYPE_TINYINT, TinyIntVal, tinyint_val)
    ORVEX_CALL_UDF(TYPE_SMALLINT, SmallIntVal, smallint_val)
    ORVEX_CALL_UDF(TYPE_INT, IntVal, int_val)
    ORVEX_CALL_UDF(TYPE_BIGINT, BigIntVal, bigint_val)
    ORVEX_CALL_UDF(TYPE_FLOAT, FloatVal, float_val)
    ORVEX_CALL_UDF(TYPE_DOUBLE, DoubleVal, double_val)
#undef ORVEX_CALL_UDF
    case TYPE_TIMESTAMP: {
      TimestampVal v = reinterpret_cast<TimestampVal (*)(void*, TupleRow*)>(udf_wrapper_)(nullptr, row);
      if (v.is_null) return nullptr;
      r->timestamp_val = TimestampValue::FromTimestampVal(v);
      return &r->timestamp_val;
    }
    case TYPE_STRING: {
      StringVal v = reinterpret_cast<StringVal (*)(void*, TupleRow*)>(udf_wrapper_)(nullptr, row);
      if (v.is_null) return nullptr;
      r->string_val = StringValue(reinterpret_cast<char*>(v.ptr), v.len);
      return &r->string_val;
    }
    case TYPE_DECIMAL: {
      DecimalVal v = reinterpret_cast<DecimalVal (*)(void*, TupleRow*)>(udf_wrapper_)(nullptr, row);
      if (v.is_null) return nullptr;
      // The width of the decimal type selects which member of the value holds the number: 4 bytes
      // reads val4, 8 reads val8, and any other size reads val16.
      switch (type_.GetByteSize()) {
        case 4: r->decimal4_val = Decimal4Value(v.val4); return &r->decimal4_val;
        case 8: r->decimal8_val = Decimal8Value(v.val8); return &r->decimal8_val;
        default: r->decimal16_val = Decimal16Value(v.val16); return &r->decimal16_val;
      }
    }
    default:
      // Prepare refuses every other type.
      DCHECK(false) << "Type not implemented: " << type_;
      return nullptr;
  }
}

template <typename VAL_T, typename T, T ExprValue::*member>
void* NativeUdfExpr::ComputeScalarFn(Expr* e, TupleRow* row) {
  // The cast is unchecked, so this may be installed only as the compute function of a
  // NativeUdfExpr whose type matches the template arguments. ComputeFnForType keeps that pairing.
  NativeUdfExpr* udf = static_cast<NativeUdfExpr*>(e);
  DCHECK(udf->udf_wrapper_ != nullptr) << "udf_expr->udf_wrapper_ != __null";
  if (udf->udf_wrapper_ == nullptr) return nullptr;
  VAL_T v = reinterpret_cast<VAL_T (*)(void*, TupleRow*)>(udf->udf_wrapper_)(nullptr, row);
  if (v.is_null) return nullptr;
  T* out = &(udf->result_.*member);
  *out = v.val;
  return out;
}

::orvex::ComputeFn NativeUdfExpr::ComputeFnForType() const {
  // Choosing here, once in Prepare, spares the plain scalars a switch on the type for each row.
  // Strings, timestamps and decimals need a conversion into result_, so they take the general path
  // through CallWrapper.
  switch (type_.type) {
    case TYPE_BOOLEAN: return &ComputeScalarFn<BooleanVal, bool, &ExprValue::bool_val>;
    case TYPE_TINYINT: return &ComputeScalarFn<TinyIntVal, int8_t, &ExprValue::tinyint_val>;
    case TYPE_SMALLINT: return &ComputeScalarFn<SmallIntVal, int16_t, &ExprValue::smallint_val>;
    case TYPE_INT: return &ComputeScalarFn<IntVal, int32_t, &ExprValue::int_val>;
    case TYPE_BIGINT: return &ComputeScalarFn<BigIntVal, int64_t, &ExprValue::bigint_val>;
    case TYPE_FLOAT: return &ComputeScalarFn<FloatVal, float, &ExprValue::float_val>;
    case TYPE_DOUBLE: return &ComputeScalarFn<DoubleVal, double, &ExprValue::double_val>;
    default: return &NativeUdfExpr::ComputeFn;
  }
}

void* NativeUdfExpr::ComputeFn(Expr* e, TupleRow* row) {
  return static_cast<NativeUdfExpr*>(e)->CallWrapper(row);
}

// Evaluates a constant expression once and returns the same value from then on. The value belongs
// to this node, so a caller must not free it or keep it past the node's life. Before compilation
// the answer is nullptr and is not cached, so a later call can still succeed.
AnyVal* NativeUdfExpr::GetConstVal() {
  if (!IsConstant()) return nullptr;
  if (constant_val_ != nullptr) return constant_val_.get();
  if (udf_wrapper_ == nullptr) return nullptr;
  // A constant expression reads no columns, so there is no row to pass.
  void* v = CallWrapper(nullptr);
  constant_val_ = AnyValUtil::MakeAnyVal(v, type_);
  DCHECK(constant_val_ != nullptr) << "Type not implemented: " << type_;
  if (constant_val_ != nullptr && type_.type == TYPE_STRING && v != nullptr) {
    // The result lives in the context's local memory, freed with the next
    // batch; the constant must outlive it.
    StringVal* sv = static_cast<StringVal*>(constant_val_.get());
    constant_string_.assign(reinterpret_cast<const char*>(sv->ptr), sv->len);
    sv->ptr = reinterpret_cast<uint8_t*>(constant_string_.data());
  }
  return constant_val_.get();
}

// Constant arguments are evaluated through compiled code, so the check for the wrapper comes
// first. They are set on the context before the prepare function runs, so that it can already look
// at them.
Status NativeUdfExpr::Open(RuntimeState* state) {
  RETURN_IF_ERROR(Expr::Open(state));
  if (udf_wrapper_ == nullptr) {
    // The fragment's module failed to compile (any function in it may have
    // spoilt it) or was never compiled: there is no code to call.
    LlvmCodeGen* codegen = state->codegen();
    std::string why;
    if (codegen == nullptr || !codegen->is_compiled()) {
      why = "the fragment's generated code was not compiled before the call was opened";
    } else if (!codegen->compile_error().empty()) {
      why = codegen->compile_error();
    } else {
      why = "no machine code for " + fn_.name.function_name;
    }
    return Status("UDF could not be compiled: " + why);
  }
  std::vector<AnyVal*> constant_args;
  // There is one entry per child, null for those that are not constant, so positions in the list
  // match argument positions.
  for (Expr* child : children_) constant_args.push_back(child->GetConstVal());
  udf_context_->impl()->SetConstantArgs(constant_args);
  if (prepare_fn_ != nullptr) {
    reinterpret_cast<UdfPrepareFn>(prepare_fn_)(udf_context_.get(), FunctionContext::EXPR_SCOPE);
    // The prepare function returns nothing and reports failure through the context. The context
    // stays open on this path and is ended by Close or the destructor.
    if (udf_context_->has_error()) {
      return Status(StatusCode::INTERNAL_ERROR, udf_context_->error_msg());
    }
  }
  return Status::OK;
}

void NativeUdfExpr::Close(RuntimeState* state) {
  // A second Close finds the context closed and calls nothing: harnesses
  // that close a tree on error and again at the end stay harmless.
  if (udf_context_ != nullptr && !udf_context_->impl()->closed()) {
    // The close function runs only for a node that was opened, and while the context is still
    // open, because it receives that context.
    if (close_fn_ != nullptr && opened_) {
      reinterpret_cast<UdfPrepareFn>(close_fn_)(udf_context_.get(), FunctionContext::EXPR_SCOPE);
    }
    // Read after the close function and before the context closes, so the message logged below is
    // one that closing the context itself raised, and an earlier error is not logged again.
    const bool had_error = udf_context_->has_error();
    udf_context_->impl()->Close();
    if (!had_error && udf_context_->has_error() && state != nullptr) {
      state->LogError(std::string("UDF ERROR: ") + udf_context_->error_msg());
    }
  }
  Expr::Close(state);
}

std::string NativeUdfExpr::DebugString() const {
  std::stringstream out;
  // A binary type that BinaryTypeName does not list leaves the text after udf_type= blank.
  out << "NativeUdfExpr(udf_type=" << BinaryTypeName(fn_.binary_type)
      << " location=" << fn_.hdfs_location << " symbol_name=" << fn_.scalar_fn.symbol
      << Expr::DebugString() << ")";
  return out.str();
}

}  // namespace orvex
