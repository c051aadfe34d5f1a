// Copyright (c) the Orvex developers.
//
// The compiled slot writer of the text converter.

#include <glog/logging.h>
#include <llvm/IR/Function.h>
#include <llvm/IR/IRBuilder.h>
#include <llvm/IR/Instructions.h>

#include "codegen/llvm-codegen.h"
#include "exec/text-converter.h"
#include "runtime/descriptors.h"
#include "runtime/string-parser.h"
#include "util/runtime-profile.h"
#include "util/stopwatch.h"

namespace orvex {

namespace {

// Generates LLVM IR for a function that writes one text field into one slot, with the slot's type,
// its position and the NULL marker settled when the code is built instead of per field.
// CodegenWriteSlot first resolves the helpers that may be unavailable, then lays out the control
// flow: marker test, empty test for non-strings, parse, store. ParserOf picks the parser for the
// type, and CastTo bridges the gap between the generated values and the signatures of the module's
// functions. Marker, empty field and failed parse all call the slot's set-null function, but only
// the failed parse returns false.
IRFunction::Type ParserOf(PrimitiveType type) {
  switch (type) {
    case TYPE_BOOLEAN: return IRFunction::IR_STRING_TO_BOOL;
    case TYPE_TINYINT: return IRFunction::IR_STRING_TO_INT8;
    case TYPE_SMALLINT: return IRFunction::IR_STRING_TO_INT16;
    case TYPE_INT: return IRFunction::IR_STRING_TO_INT32;
    case TYPE_BIGINT: return IRFunction::IR_STRING_TO_INT64;
    case TYPE_FLOAT: return IRFunction::IR_STRING_TO_FLOAT;
    case TYPE_DOUBLE: return IRFunction::IR_STRING_TO_DOUBLE;
    default: LOG(FATAL) << "no compiled parser for type " << type; return IRFunction::IR_STRING_TO_BOOL;
  }
}

// 'value' as the type 'type' (pointer casts and integer widths; the module's
// functions may spell bool and char as other integer widths).
llvm::Value* CastTo(llvm::IRBuilder<>* builder, llvm::Value* value, llvm::Type* type) {
  if (value->getType() == type) return value;
  if (type->isPointerTy()) return builder->CreateBitCast(value, type);
  // Widening is by zero extension, so an i1 true becomes 1 in a byte; sign extension would give
  // 255.
  if (type->isIntegerTy() && value->getType()->isIntegerTy()) {
    return builder->CreateZExtOrTrunc(value, type);
  }
  return builder->CreateBitCast(value, type);
}

}  // namespace

llvm::Function* TextConverter::CodegenWriteSlot(LlvmCodeGen* codegen, TupleDescriptor* tuple_desc,
                                                SlotDescriptor* slot_desc, const char* null_str,
                                                int null_len, bool check_null) {
  ScopedTimer<MonotonicStopWatch> timer(codegen->codegen_timer());
  const PrimitiveType type = slot_desc->type().type;
  const bool is_string = type == TYPE_STRING;
  // Timestamps and decimals have no compiled writer and stop the process here instead of returning
  // null, so a caller must sort them out by type first.
  CHECK(is_string || type == TYPE_BOOLEAN || type == TYPE_TINYINT || type == TYPE_SMALLINT ||
        type == TYPE_INT || type == TYPE_BIGINT || type == TYPE_FLOAT || type == TYPE_DOUBLE)
      << "no compiled slot writer for " << slot_desc->type();

  // The length is tested first because the two bytes may be read only when the marker has them.
  const bool default_null = null_len == 2 && null_str[0] == '\\' && null_str[1] == 'N';
  llvm::Function* is_null_fn = codegen->GetFunction(
      default_null ? IRFunction::IR_IS_NULL_STRING : IRFunction::IR_GENERIC_IS_NULL_STRING);
  if (is_null_fn == nullptr) return nullptr;

  llvm::StructType* tuple_type = tuple_desc->GenerateLlvmStruct(codegen);
  if (tuple_type == nullptr) return nullptr;
  // This runs before the prototype is created, so that returning null on failure leaves no
  // half-built WriteSlot function behind.
  llvm::Function* set_null_fn = slot_desc->CodegenUpdateNull(codegen, tuple_type, true);
  if (set_null_fn == nullptr) {
    LOG(ERROR) << "Could not codegen WriteSlot because slot update codegen failed.";
    return nullptr;
  }

  llvm::LLVMContext& context = codegen->context();
  LlvmCodeGen::FnPrototype prototype(codegen, "WriteSlot", codegen->boolean_type());
  prototype.AddArgument(LlvmCodeGen::NamedVariable("tuple_arg", codegen->GetPtrType(tuple_type)));
  prototype.AddArgument(LlvmCodeGen::NamedVariable("data", codegen->ptr_type()));
  prototype.AddArgument(LlvmCodeGen::NamedVariable("len", codegen->int_type()));
  llvm::IRBuilder<> builder(context);
  llvm::Value* args[3];
  llvm::Function* fn = prototype.GeneratePrototype(&builder, args);
  llvm::Value* tuple = args[0];
  llvm::Value* data = args[1];
  llvm::Value* len = args[2];

  llvm::BasicBlock* set_null_block = llvm::BasicBlock::Create(context, "set_null", fn);
  llvm::BasicBlock* parse_slot_block = llvm::BasicBlock::Create(context, "parse_slot", fn);
  llvm::BasicBlock* check_zero_block =
      is_string ? nullptr : llvm::BasicBlock::Create(context, "check_zero", fn);

  // With the check off the branch below tests a constant false, which keeps the block layout the
  // same in both cases. Non-strings still reach set_null through check_zero.
  llvm::Value* is_null = codegen->false_value();
  if (check_null) {
    llvm::FunctionType* null_type = is_null_fn->getFunctionType();
    std::vector<llvm::Value*> null_args = {CastTo(&builder, data, null_type->getParamType(0)),
                                           CastTo(&builder, len, null_type->getParamType(1))};
    // The generic test takes the marker as two more arguments. Only its address is built into the
    // code; the bytes are read on each call.
    if (!default_null) {
      null_args.push_back(CastTo(&builder, codegen->CastPtrToLlvmPtr(codegen->ptr_type(), null_str),
                                 null_type->getParamType(2)));
      null_args.push_back(
          CastTo(&builder, codegen->GetIntConstant(ColumnType(TYPE_INT), null_len),
                 null_type->getParamType(3)));
    }
    llvm::Value* result = builder.CreateCall(is_null_fn, null_args, "is_null");
    // The test's result may be an integer wider than i1, while the conditional branch needs an i1.
    is_null = builder.CreateICmpNE(result, llvm::ConstantInt::get(result->getType(), 0));
  }
  // Strings skip the empty test, since an empty string is a value. It becomes NULL only if the
  // marker test matched, as it does for a marker of length 0.
  builder.CreateCondBr(is_null, set_null_block, is_string ? parse_slot_block : check_zero_block);

  if (!is_string) {
    // An empty field is NULL, and so is a field the parser marked as
    // holding escape characters (negative length).
    builder.SetInsertPoint(check_zero_block);
    llvm::Value* empty =
        builder.CreateICmpSLE(len, codegen->GetIntConstant(ColumnType(TYPE_INT), 0));
    builder.CreateCondBr(empty, set_null_block, parse_slot_block);
  }

  builder.SetInsertPoint(parse_slot_block);
  llvm::Value* slot =
      builder.CreateStructGEP(tuple_type, tuple, slot_desc->field_idx(), "slot");
  llvm::Type* slot_type = tuple_type->getElementType(slot_desc->field_idx());
  if (is_string) {
    llvm::Type* string_type = codegen->GetType(ColumnType(TYPE_STRING));
    llvm::StructType* string_struct = llvm::cast<llvm::StructType>(string_type);
    llvm::Value* string_slot = builder.CreateBitCast(slot, codegen->GetPtrType(string_type));
    llvm::Value* ptr_field = builder.CreateStructGEP(string_struct, string_slot, 0, "ptr");
    llvm::Value* len_field = builder.CreateStructGEP(string_struct, string_slot, 1, "len");
    // Only the pointer and length are stored, so the slot is good for as long as the field's
    // buffer is.
    builder.CreateStore(CastTo(&builder, data, string_struct->getElementType(0)), ptr_field);
    builder.CreateStore(CastTo(&builder, len, string_struct->getElementType(1)), len_field);
    builder.CreateRet(codegen->true_value());
  } else {
    llvm::Function* parse_fn = codegen->GetFunction(ParserOf(type));
    llvm::FunctionType* parse_type = parse_fn->getFunctionType();
    // The type is taken from the parser's own third parameter, so the variable below has exactly
    // the width that the parser writes through the pointer.
    llvm::Type* result_type = parse_type->getParamType(2)->getPointerElementType();
    // An alloca in the entry block is reserved once per call and can be promoted to a register;
    // one in a block inside a loop would grow the stack on each pass.
    llvm::Value* parse_result = codegen->CreateEntryBlockAlloca(
        fn, LlvmCodeGen::NamedVariable("parse_result", result_type));
    llvm::Value* value = builder.CreateCall(
        parse_fn,
        {CastTo(&builder, data, parse_type->getParamType(0)),
         CastTo(&builder, len, parse_type->getParamType(1)), parse_result},
        "value");
    llvm::Value* result = builder.CreateLoad(result_type, parse_result, "result");
    // Only an outright failure leads to NULL. Other results, overflow among them, go on to store
    // the value the parser returned.
    llvm::Value* failed = builder.CreateICmpEQ(
        result, llvm::ConstantInt::get(result_type, StringParser::PARSE_FAILURE));
    llvm::BasicBlock* fail_block = llvm::BasicBlock::Create(context, "parse_fail", fn);
    llvm::BasicBlock* success_block = llvm::BasicBlock::Create(context, "parse_success", fn);
    builder.CreateCondBr(failed, fail_block, success_block);
    builder.SetInsertPoint(success_block);
    // A boolean parser may return a wider integer. Comparing with 0 reduces it to i1, and CastTo
    // then widens that to exactly 0 or 1 in the slot.
    if (type == TYPE_BOOLEAN && !slot_type->isIntegerTy(1)) {
      value = builder.CreateICmpNE(value, llvm::ConstantInt::get(value->getType(), 0));
    }
    builder.CreateStore(CastTo(&builder, value, slot_type), slot);
    builder.CreateRet(codegen->true_value());
    builder.SetInsertPoint(fail_block);
    builder.CreateCall(set_null_fn, {tuple});
    builder.CreateRet(codegen->false_value());
  }

  // Marker and empty field meet here. Both are recognised NULLs, so the result is true, unlike
  // parse_fail, which makes the same call but returns false.
  builder.SetInsertPoint(set_null_block);
  builder.CreateCall(set_null_fn, {tuple});
  builder.CreateRet(codegen->true_value());
  return codegen->FinalizeFunction(fn);
}

}  // namespace orvex
