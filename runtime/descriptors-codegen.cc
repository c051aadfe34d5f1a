// Copyright (c) the Orvex developers.
//
// The code generator's part of descriptors: the tuple's struct and the
// functions that read and write a slot's null bit.

#include <llvm/IR/DataLayout.h>
#include <llvm/IR/DerivedTypes.h>
#include <llvm/ExecutionEngine/ExecutionEngine.h>

#include "codegen/llvm-codegen.h"
#include "runtime/descriptors.h"

namespace orvex {

llvm::StructType* TupleDescriptor::GenerateLlvmStruct(LlvmCodeGen* codegen) {
  if (llvm_struct_ != nullptr) return llvm_struct_;
  std::vector<ColumnType> fields;
  if (!GetLlvmStructFields(&fields)) return nullptr;
  std::vector<llvm::Type*> types;
  for (const ColumnType& type : fields) types.push_back(codegen->GetType(type));
  llvm::StructType* tuple_struct = llvm::StructType::get(codegen->context(), types, false);
  const llvm::StructLayout* layout =
      codegen->execution_engine()->getDataLayout().getStructLayout(tuple_struct);
  std::vector<int64_t> offsets;
  for (size_t i = 0; i < types.size(); ++i) {
    offsets.push_back(layout->getElementOffset(static_cast<unsigned>(i)));
  }
  if (LayoutMatches(layout->getSizeInBytes(), offsets)) {
    llvm_struct_ = tuple_struct;
    return llvm_struct_;
  }
  // The module's StringValue is a packed struct (alignment 1), so a STRING
  // field can land short of the 8-aligned offset the planner gave it. A
  // packed struct with explicit padding before each field lays out exactly
  // the planner's offsets, as long as they grow with the field order.
  const llvm::DataLayout& data_layout = codegen->execution_engine()->getDataLayout();
  std::vector<int64_t> wanted(types.size());
  for (size_t i = 0; i < types.size(); ++i) wanted[i] = static_cast<int64_t>(i);
  for (const SlotDescriptor* slot : slots_) {
    if (slot->is_materialized()) wanted[slot->field_idx()] = slot->tuple_offset();
  }
  std::vector<llvm::Type*> padded;
  std::vector<int> new_field_idx(types.size());
  int64_t pos = 0;
  for (size_t i = 0; i < types.size(); ++i) {
    if (wanted[i] < pos) return nullptr;
    if (wanted[i] > pos) {
      padded.push_back(llvm::ArrayType::get(llvm::Type::getInt8Ty(codegen->context()),
                                            static_cast<uint64_t>(wanted[i] - pos)));
      pos = wanted[i];
    }
    new_field_idx[i] = static_cast<int>(padded.size());
    padded.push_back(types[i]);
    pos += static_cast<int64_t>(data_layout.getTypeAllocSize(types[i]));
  }
  if (pos > byte_size_) return nullptr;
  if (pos < byte_size_) {
    padded.push_back(llvm::ArrayType::get(llvm::Type::getInt8Ty(codegen->context()),
                                          static_cast<uint64_t>(byte_size_ - pos)));
  }
  tuple_struct = llvm::StructType::get(codegen->context(), padded, true);
  layout = data_layout.getStructLayout(tuple_struct);
  offsets.clear();
  for (size_t i = 0; i < padded.size(); ++i) {
    offsets.push_back(layout->getElementOffset(static_cast<unsigned>(i)));
  }
  for (SlotDescriptor* slot : slots_) {
    if (slot->is_materialized()) slot->field_idx_ = new_field_idx[slot->field_idx()];
  }
  // A planner layout that is not the struct's gets no generated code; the
  // interpreted paths read such tuples by offset.
  if (!LayoutMatches(layout->getSizeInBytes(), offsets)) {
    GetLlvmStructFields(&fields);
    return nullptr;
  }
  llvm_struct_ = tuple_struct;
  return llvm_struct_;
}

namespace {

// Starts the function 'name' (argument "tuple", a pointer to the tuple's
// struct) and loads the slot's null byte; the null bytes are the struct's
// first fields, field k being byte k. 'ptr' receives the byte's address.
llvm::Function* StartNullBitFunction(LlvmCodeGen* codegen, const std::string& name,
                                     llvm::Type* ret_type, llvm::StructType* tuple_struct,
                                     const NullIndicatorOffset& offset,
                                     llvm::IRBuilder<>* builder, llvm::Value** ptr,
                                     llvm::Value** byte) {
  LlvmCodeGen::FnPrototype prototype(codegen, name, ret_type);
  prototype.AddArgument(LlvmCodeGen::NamedVariable("tuple", codegen->GetPtrType(tuple_struct)));
  llvm::Value* tuple;
  llvm::Function* fn = prototype.GeneratePrototype(builder, &tuple);
  *ptr = builder->CreateStructGEP(tuple_struct, tuple, offset.byte_offset, "null_byte_ptr");
  *byte = builder->CreateLoad(builder->getInt8Ty(), *ptr, "null_byte");
  return fn;
}

}  // namespace

llvm::Function* SlotDescriptor::CodegenIsNull(LlvmCodeGen* codegen,
                                              llvm::StructType* tuple_struct) {
  if (is_null_fn_ != nullptr) return is_null_fn_;
  llvm::IRBuilder<> builder(codegen->context());
  llvm::Value *ptr, *byte;
  llvm::Function* fn = StartNullBitFunction(codegen, "IsNull", codegen->boolean_type(),
                                            tuple_struct, null_indicator_offset_, &builder,
                                            &ptr, &byte);
  llvm::Value* masked =
      builder.CreateAnd(byte, builder.getInt8(null_indicator_offset_.bit_mask), "null_mask");
  builder.CreateRet(builder.CreateICmpNE(masked, builder.getInt8(0), "is_null"));
  // A function that fails verification is not cached: the next call tries
  // again.
  is_null_fn_ = codegen->FinalizeFunction(fn);
  return is_null_fn_;
}

llvm::Function* SlotDescriptor::CodegenUpdateNull(LlvmCodeGen* codegen,
                                                  llvm::StructType* tuple_struct,
                                                  bool set_null) {
  llvm::Function*& cached = set_null ? set_null_fn_ : set_not_null_fn_;
  if (cached != nullptr) return cached;
  llvm::IRBuilder<> builder(codegen->context());
  llvm::Value *ptr, *byte;
  llvm::Function* fn = StartNullBitFunction(codegen, set_null ? "SetNull" : "SetNotNull",
                                            codegen->void_type(), tuple_struct,
                                            null_indicator_offset_, &builder, &ptr, &byte);
  uint8_t mask = null_indicator_offset_.bit_mask;
  llvm::Value* updated = set_null ? builder.CreateOr(byte, builder.getInt8(mask))
                                  : builder.CreateAnd(byte, builder.getInt8(~mask & 0xff));
  builder.CreateStore(updated, ptr);
  builder.CreateRetVoid();
  cached = codegen->FinalizeFunction(fn);
  return cached;
}

}  // namespace orvex
