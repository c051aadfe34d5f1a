// Copyright (c) the Orvex developers.

#include "codegen/codegen-anyval.h"

#include <glog/logging.h>

#include "codegen/llvm-codegen.h"

namespace orvex {

// Emits LLVM IR that builds, calls with and takes apart UDF argument and result values, each a
// null flag plus a value. GetLoweredType fixes the layout: small types are packed into one
// integer, larger ones are two-element structs, and decimals keep their named struct. The getters
// and setters depend on that layout, with the flag in the lowest byte of the integer or first
// element. IR values are immutable, so each setter emits instructions at the builder's current
// position and replaces value_ with the result. The null flag and the value are set independently,
// and reading the value does not consult the flag.
const char* CodegenAnyVal::LLVM_BOOLEANVAL_NAME = "struct.orvex_udf::BooleanVal";
const char* CodegenAnyVal::LLVM_TINYINTVAL_NAME = "struct.orvex_udf::TinyIntVal";
const char* CodegenAnyVal::LLVM_SMALLINTVAL_NAME = "struct.orvex_udf::SmallIntVal";
const char* CodegenAnyVal::LLVM_INTVAL_NAME = "struct.orvex_udf::IntVal";
const char* CodegenAnyVal::LLVM_BIGINTVAL_NAME = "struct.orvex_udf::BigIntVal";
const char* CodegenAnyVal::LLVM_FLOATVAL_NAME = "struct.orvex_udf::FloatVal";
const char* CodegenAnyVal::LLVM_DOUBLEVAL_NAME = "struct.orvex_udf::DoubleVal";
const char* CodegenAnyVal::LLVM_TIMESTAMPVAL_NAME = "struct.orvex_udf::TimestampVal";
const char* CodegenAnyVal::LLVM_STRINGVAL_NAME = "struct.orvex_udf::StringVal";
const char* CodegenAnyVal::LLVM_DECIMALVAL_NAME = "struct.orvex_udf::DecimalVal";

namespace {

// Where the 128-bit value of a DecimalVal sits: its union, then the union's
// only member.
const unsigned kDecimalValIdx[] = {2, 0};
// The flag sits two levels down: element 0 of a DecimalVal is itself an aggregate, and the flag is
// that aggregate's element 0.
const unsigned kDecimalNullIdx[] = {0, 0};

}  // namespace

// The form in which a value is passed and returned. Every bit position used by the accessors below
// follows from this table, so a change here has to be matched in GetIsNull, SetIsNull, GetVal and
// SetVal.
llvm::Type* CodegenAnyVal::GetLoweredType(LlvmCodeGen* cg, const ColumnType& type) {
  llvm::LLVMContext& ctx = cg->context();
  llvm::Type* i8 = llvm::Type::getInt8Ty(ctx);
  llvm::Type* i64 = llvm::Type::getInt64Ty(ctx);
  switch (type.type) {
    case TYPE_BOOLEAN:
    // One byte of null flag and one byte of value: the flag is bits 0-7, the value bits 8-15.
    case TYPE_TINYINT: return llvm::Type::getInt16Ty(ctx);
    // The 16-bit value takes the upper half of 32 bits; the flag uses only the lowest byte of the
    // lower half.
    case TYPE_SMALLINT: return llvm::Type::getInt32Ty(ctx);
    case TYPE_INT:
    // The 32-bit value takes bits 32-63 and the flag bits 0-7, leaving bits 8-31 as padding.
    case TYPE_FLOAT: return i64;
    // A 64-bit value leaves no room for the flag in the same word, so the flag gets an element of
    // its own.
    case TYPE_BIGINT: return llvm::StructType::get(i8, i64);
    case TYPE_DOUBLE: return llvm::StructType::get(i8, llvm::Type::getDoubleTy(ctx));
    // The first word packs the flag (low byte) with the date (upper 32 bits); the second is the
    // time of day.
    case TYPE_TIMESTAMP: return llvm::StructType::get(i64, i64);
    // The first word packs the flag (low byte) with the length (upper 32 bits); the second element
    // is the data pointer.
    case TYPE_STRING: return llvm::StructType::get(i64, cg->ptr_type());
    case TYPE_DECIMAL: return GetUnloweredType(cg, type);
    default: LOG(FATAL) << "Unsupported type: " << type; return nullptr;
  }
}

llvm::Type* CodegenAnyVal::GetLoweredPtrType(LlvmCodeGen* cg, const ColumnType& type) {
  return GetLoweredType(cg, type)->getPointerTo();
}

// Looks the struct up by name, so the module held by 'cg' must already contain the type; a missing
// one ends the process instead of returning null.
llvm::Type* CodegenAnyVal::GetUnloweredType(LlvmCodeGen* cg, const ColumnType& type) {
  const char* name = nullptr;
  switch (type.type) {
    case TYPE_BOOLEAN: name = LLVM_BOOLEANVAL_NAME; break;
    case TYPE_TINYINT: name = LLVM_TINYINTVAL_NAME; break;
    case TYPE_SMALLINT: name = LLVM_SMALLINTVAL_NAME; break;
    case TYPE_INT: name = LLVM_INTVAL_NAME; break;
    case TYPE_BIGINT: name = LLVM_BIGINTVAL_NAME; break;
    case TYPE_FLOAT: name = LLVM_FLOATVAL_NAME; break;
    case TYPE_DOUBLE: name = LLVM_DOUBLEVAL_NAME; break;
    case TYPE_TIMESTAMP: name = LLVM_TIMESTAMPVAL_NAME; break;
    case TYPE_STRING: name = LLVM_STRINGVAL_NAME; break;
    case TYPE_DECIMAL: name = LLVM_DECIMALVAL_NAME; break;
    default: LOG(FATAL) << "Unsupported type: " << type; return nullptr;
  }
  llvm::Type* result = cg->GetType(name);
  CHECK(result != nullptr) << "The module has no " << name;
  return result;
}

llvm::Type* CodegenAnyVal::GetUnloweredPtrType(LlvmCodeGen* cg, const ColumnType& type) {
  return GetUnloweredType(cg, type)->getPointerTo();
}

// Hides the two ways a function can return its value. With 'result_ptr' null the result comes back
// as an IR value; otherwise it is left in '*result_ptr' and the return is nullptr, so the caller
// must read it from there.
llvm::Value* CodegenAnyVal::CreateCall(LlvmCodeGen* cg, llvm::IRBuilder<>* builder,
                                       llvm::Function* fn, llvm::ArrayRef<llvm::Value*> args,
                                       const char* name, llvm::Value* result_ptr) {
  if (fn->getReturnType()->isVoidTy()) {
    // Only a DecimalVal comes back through memory: a slot passed first.
    CHECK_GE(fn->arg_size(), 1u);
    llvm::Type* slot_ptr_type = fn->getFunctionType()->getParamType(0);
    // Precision and scale are arbitrary here, since every decimal lowers to the same struct.
    llvm::Type* decimal_type = GetLoweredType(cg, ColumnType::CreateDecimalType(38, 0));
    CHECK(slot_ptr_type == decimal_type->getPointerTo())
        << "A value returned through memory must be a DecimalVal, not "
        << LlvmCodeGen::Print(slot_ptr_type);
    llvm::Value* slot = result_ptr;
    if (slot == nullptr) {
      // Placing the slot in the entry block means it is allocated once per function call; at the
      // current position, a call inside a loop would take more stack on each iteration.
      llvm::AllocaInst* alloca = cg->CreateEntryBlockAlloca(
          builder->GetInsertBlock()->getParent(), LlvmCodeGen::NamedVariable(name, decimal_type));
      // The struct holds an __int128, which compiled code aligns to 16
      // bytes; this LLVM's data layout gives i128 only 8.
      alloca->setAlignment(llvm::Align(16));
      slot = alloca;
    }
    std::vector<llvm::Value*> all_args;
    all_args.push_back(slot);
    all_args.insert(all_args.end(), args.begin(), args.end());
    builder->CreateCall(fn, all_args);
    if (result_ptr != nullptr) return nullptr;
    return builder->CreateLoad(decimal_type, slot, name);
  }
  llvm::Value* result = builder->CreateCall(fn, args, name);
  if (result_ptr == nullptr) return result;
  builder->CreateStore(result, result_ptr);
  return nullptr;
}

// Passes no result pointer, so CreateCall hands back the value itself; a nullptr would make the
// constructor wrap an unset slot instead.
CodegenAnyVal CodegenAnyVal::CreateCallWrapped(LlvmCodeGen* cg, llvm::IRBuilder<>* builder,
                                               const ColumnType& type, llvm::Function* fn,
                                               llvm::ArrayRef<llvm::Value*> args,
                                               const char* name) {
  llvm::Value* v = CreateCall(cg, builder, fn, args, name);
  return CodegenAnyVal(cg, builder, type, v, name);
}

// Decimals are refused because their struct does not fit the two shapes the overload below can
// fill: a plain integer or a struct of exactly two elements.
llvm::Value* CodegenAnyVal::GetNullVal(LlvmCodeGen* cg, const ColumnType& type) {
  CHECK(type.type != TYPE_DECIMAL) << "A DecimalVal has no NULL constant";
  return GetNullVal(cg, GetLoweredType(cg, type));
}

// Sets the flag to 1 and everything else to zero. A null IntVal is thus the i64 constant 1, and a
// null StringVal is {1, null pointer}, whose length bits are also zero.
llvm::Value* CodegenAnyVal::GetNullVal(LlvmCodeGen* cg, llvm::Type* val_type) {
  if (val_type->isStructTy()) {
    llvm::StructType* st = llvm::cast<llvm::StructType>(val_type);
    CHECK_EQ(st->getNumElements(), 2u);
    llvm::Constant* null_flag = llvm::ConstantInt::get(st->getElementType(0), 1);
    llvm::Constant* zero = llvm::Constant::getNullValue(st->getElementType(1));
    return llvm::ConstantStruct::get(st, {null_flag, zero});
  }
  CHECK(val_type->isIntegerTy());
  return llvm::ConstantInt::get(val_type, 1);
}

// All bits zero means a null flag of 0 and a value of zero, so this works for each lowered type,
// decimals included.
CodegenAnyVal CodegenAnyVal::GetNonNullVal(LlvmCodeGen* cg, llvm::IRBuilder<>* builder,
                                           const ColumnType& type, const char* name) {
  llvm::Type* t = GetLoweredType(cg, type);
  return CodegenAnyVal(cg, builder, type, llvm::Constant::getNullValue(t), name);
}

// With a null 'value' the object starts from a load of a new stack slot that nothing here has
// written. Both the null flag and the value must then be set before either is used, because a
// setter for one leaves the other as it was.
CodegenAnyVal::CodegenAnyVal(LlvmCodeGen* cg, llvm::IRBuilder<>* builder,
                             const ColumnType& type, llvm::Value* value, const char* name)
  : type_(type), value_(value), name_(name), codegen_(cg), builder_(builder) {
  llvm::Type* lowered = GetLoweredType(cg, type);
  if (value_ == nullptr) {
    llvm::Function* fn = builder->GetInsertBlock()->getParent();
    llvm::Value* slot = cg->CreateEntryBlockAlloca(fn, LlvmCodeGen::NamedVariable(name, lowered));
    value_ = builder->CreateLoad(lowered, slot, name);
  }
  CHECK(value_->getType() == lowered)
      << "Value of type " << LlvmCodeGen::Print(value_->getType()) << " wrapped as "
      << type_ << " (" << LlvmCodeGen::Print(lowered) << ")";
}

// Truncating to i1 keeps bit 0 alone, so padding and value bits cannot affect the answer: an i16
// of 0x0501 gives 1 and 0x0500 gives 0.
llvm::Value* CodegenAnyVal::GetIsNull(const char* name) {
  llvm::Type* i1 = llvm::Type::getInt1Ty(codegen_->context());
  switch (type_.type) {
    case TYPE_BIGINT:
    case TYPE_DOUBLE:
    case TYPE_TIMESTAMP:
    case TYPE_STRING: {
      llvm::Value* flag = builder_->CreateExtractValue(value_, 0);
      return builder_->CreateTrunc(flag, i1, name);
    }
    case TYPE_DECIMAL: {
      llvm::Value* flag = builder_->CreateExtractValue(value_, kDecimalNullIdx);
      return builder_->CreateTrunc(flag, i1, name);
    }
    default: return builder_->CreateTrunc(value_, i1, name);
  }
}

// Takes an i1 and widens it to the flag's place. The value part is kept, so this may come before
// or after SetVal.
void CodegenAnyVal::SetIsNull(llvm::Value* is_null) {
  llvm::Type* i8 = llvm::Type::getInt8Ty(codegen_->context());
  switch (type_.type) {
    case TYPE_BIGINT:
    case TYPE_DOUBLE:
      value_ = builder_->CreateInsertValue(value_, builder_->CreateZExt(is_null, i8), 0, name_);
      return;
    case TYPE_TIMESTAMP:
    case TYPE_STRING: {
      llvm::Value* word = builder_->CreateExtractValue(value_, 0);
      llvm::Type* t = word->getType();
      // The old flag is cleared first because OR could never turn a 1 back into 0; the length or
      // date in the upper half survives the mask.
      word = builder_->CreateAnd(word, llvm::ConstantInt::get(t, ~static_cast<uint64_t>(0xff)));
      word = builder_->CreateOr(word, builder_->CreateZExt(is_null, t));
      value_ = builder_->CreateInsertValue(value_, word, 0, name_);
      return;
    }
    case TYPE_DECIMAL:
      value_ = builder_->CreateInsertValue(value_, builder_->CreateZExt(is_null, i8),
                                           kDecimalNullIdx, name_);
      return;
    case TYPE_BOOLEAN:
    case TYPE_TINYINT:
    case TYPE_SMALLINT:
    case TYPE_INT:
    case TYPE_FLOAT: {
      llvm::Type* t = value_->getType();
      // For a TINYINT of 5 marked null, 0x0501, setting the flag to 0 masks to 0x0500 and ORs in
      // nothing.
      llvm::Value* cleared =
          builder_->CreateAnd(value_, llvm::ConstantInt::get(t, ~static_cast<uint64_t>(0xff)));
      value_ = builder_->CreateOr(cleared, builder_->CreateZExt(is_null, t), name_);
      return;
    }
    default: LOG(FATAL) << "SetIsNull on " << type_;
  }
}

// 'v' must be exactly twice 'num_bits' wide. With 8 bits, 0x0501 shifts to 0x0005 and truncates to
// 0x05.
llvm::Value* CodegenAnyVal::GetHighBits(int num_bits, llvm::Value* v, const char* name) {
  CHECK(v->getType()->isIntegerTy(2 * num_bits))
      << num_bits << " high bits of " << LlvmCodeGen::Print(v->getType());
  llvm::Value* shifted = builder_->CreateLShr(v, num_bits);
  return builder_->CreateTrunc(shifted, llvm::Type::getIntNTy(codegen_->context(), num_bits),
                               name);
}

// Replaces the upper half and keeps the lower one, which is where the null flag lives. With 8
// bits, putting 0x07 into 0x0501 gives 0x0701.
llvm::Value* CodegenAnyVal::SetHighBits(int num_bits, llvm::Value* high, llvm::Value* v,
                                        const char* name) {
  CHECK(v->getType()->isIntegerTy(2 * num_bits));
  CHECK(high->getType()->isIntegerTy(num_bits));
  llvm::Type* t = v->getType();
  llvm::Value* upper = builder_->CreateShl(builder_->CreateZExt(high, t), num_bits);
  // An APInt mask works at any width; for 32 of 64 bits it is 0xffffffff.
  llvm::APInt low_mask = llvm::APInt::getLowBitsSet(2 * num_bits, num_bits);
  llvm::Value* lower = builder_->CreateAnd(v, llvm::ConstantInt::get(t, low_mask));
  return builder_->CreateOr(lower, upper, name);
}

// Does not look at the null flag, so for a null value the result is just whatever bits are there.
// STRING and TIMESTAMP have two parts each and end in the fatal default; use GetPtr and GetLen, or
// GetDate and GetTimeOfDay.
llvm::Value* CodegenAnyVal::GetVal(const char* name) {
  switch (type_.type) {
    case TYPE_BOOLEAN: {
      llvm::Value* byte = GetHighBits(8, value_);
      return builder_->CreateTrunc(byte, codegen_->boolean_type(), name);
    }
    case TYPE_TINYINT: return GetHighBits(8, value_, name);
    case TYPE_SMALLINT: return GetHighBits(16, value_, name);
    case TYPE_INT: return GetHighBits(32, value_, name);
    case TYPE_FLOAT:
      // Reinterprets the 32 bits as a float; a numeric conversion would change the value.
      return builder_->CreateBitCast(GetHighBits(32, value_), codegen_->float_type(), name);
    case TYPE_BIGINT:
    case TYPE_DOUBLE: return builder_->CreateExtractValue(value_, 1, name);
    case TYPE_DECIMAL: {
      llvm::Value* wide = builder_->CreateExtractValue(value_, kDecimalValIdx);
      // Storage is 128 bits wide for every decimal, while generated code computes in the type
      // GetType picks for this one; when the two widths match, the builder emits no instruction.
      return builder_->CreateTrunc(wide, codegen_->GetType(type_), name);
    }
    default: LOG(FATAL) << "GetVal on " << type_; return nullptr;
  }
}

// Leaves the null flag alone: a value that was null stays null until SetIsNull clears it.
void CodegenAnyVal::SetVal(llvm::Value* val) {
  switch (type_.type) {
    case TYPE_BOOLEAN:
      // The boolean is widened to fill its whole byte, since SetHighBits insists on an operand of
      // exactly 8 bits.
      value_ = SetHighBits(8, builder_->CreateZExt(val, codegen_->tinyint_type()), value_, name_);
      return;
    case TYPE_TINYINT: value_ = SetHighBits(8, val, value_, name_); return;
    case TYPE_SMALLINT: value_ = SetHighBits(16, val, value_, name_); return;
    case TYPE_INT: value_ = SetHighBits(32, val, value_, name_); return;
    case TYPE_FLOAT:
      value_ = SetHighBits(32, builder_->CreateBitCast(val, codegen_->int_type()), value_, name_);
      return;
    case TYPE_BIGINT:
    case TYPE_DOUBLE: value_ = builder_->CreateInsertValue(value_, val, 1, name_); return;
    case TYPE_DECIMAL: {
      // The sign extension below would accept other integer widths, so a value computed for a
      // different decimal size is stopped here.
      CHECK(val->getType() == codegen_->GetType(type_))
          << "A DECIMAL value of " << LlvmCodeGen::Print(val->getType()) << " for " << type_;
      // Sign extension keeps negative decimals intact: -5 held in 32 bits stays -5 in 128, where
      // zero extension would make it 4294967291.
      llvm::Value* wide = builder_->CreateSExt(val, llvm::Type::getInt128Ty(codegen_->context()));
      value_ = builder_->CreateInsertValue(value_, wide, kDecimalValIdx, name_);
      return;
    }
    default: LOG(FATAL) << "SetVal on " << type_;
  }
}

void CodegenAnyVal::SetVal(bool val) {
  SetVal(llvm::ConstantInt::get(codegen_->boolean_type(), val ? 1 : 0));
}

void CodegenAnyVal::SetVal(int64_t val) {
  llvm::Type* t = codegen_->GetType(type_);
  CHECK(t->isIntegerTy()) << type_;
  // Treating the constant as signed matters for types wider than 64 bits: -1 for a 128-bit decimal
  // stays -1 rather than becoming 2^64 - 1.
  SetVal(llvm::ConstantInt::get(t, static_cast<uint64_t>(val), /*isSigned=*/true));
}

// Meant for FLOAT and DOUBLE; for FLOAT the constant is rounded to single precision.
void CodegenAnyVal::SetVal(double val) {
  SetVal(llvm::ConstantFP::get(codegen_->GetType(type_), val));
}

llvm::Value* CodegenAnyVal::GetPtr() {
  CHECK(type_.type == TYPE_STRING) << "GetPtr on " << type_;
  return builder_->CreateExtractValue(value_, 1, name_);
}

// The length shares its word with the null flag, so it is read from the upper 32 bits.
llvm::Value* CodegenAnyVal::GetLen() {
  CHECK(type_.type == TYPE_STRING) << "GetLen on " << type_;
  return GetHighBits(32, builder_->CreateExtractValue(value_, 0), name_);
}

void CodegenAnyVal::SetPtr(llvm::Value* ptr) {
  CHECK(type_.type == TYPE_STRING) << "SetPtr on " << type_;
  value_ = builder_->CreateInsertValue(value_, ptr, 1, name_);
}

// Reads the first word back before changing it, so that the null flag in its low byte is carried
// over.
void CodegenAnyVal::SetLen(llvm::Value* len) {
  CHECK(type_.type == TYPE_STRING) << "SetLen on " << type_;
  llvm::Value* word = builder_->CreateExtractValue(value_, 0);
  value_ = builder_->CreateInsertValue(value_, SetHighBits(32, len, word), 0, name_);
}

llvm::Value* CodegenAnyVal::GetDate() {
  CHECK(type_.type == TYPE_TIMESTAMP) << "GetDate on " << type_;
  return GetHighBits(32, builder_->CreateExtractValue(value_, 0), name_);
}

llvm::Value* CodegenAnyVal::GetTimeOfDay() {
  CHECK(type_.type == TYPE_TIMESTAMP) << "GetTimeOfDay on " << type_;
  return builder_->CreateExtractValue(value_, 1, name_);
}

// As with a string's length, only the upper half of the first word changes and the null flag is
// kept.
void CodegenAnyVal::SetDate(llvm::Value* date) {
  CHECK(type_.type == TYPE_TIMESTAMP) << "SetDate on " << type_;
  llvm::Value* word = builder_->CreateExtractValue(value_, 0);
  value_ = builder_->CreateInsertValue(value_, SetHighBits(32, date, word), 0, name_);
}

void CodegenAnyVal::SetTimeOfDay(llvm::Value* time_of_day) {
  CHECK(type_.type == TYPE_TIMESTAMP) << "SetTimeOfDay on " << type_;
  value_ = builder_->CreateInsertValue(value_, time_of_day, 1, name_);
}

// Emits an unconditional load, so 'raw_ptr' must be readable whenever this code runs. The null
// flag is not derived from the pointer or the data; the caller sets it separately.
void CodegenAnyVal::SetFromRawPtr(llvm::Value* raw_ptr) {
  llvm::Type* raw_type = codegen_->GetType(type_);
  llvm::Value* typed = builder_->CreateBitCast(raw_ptr, raw_type->getPointerTo());
  SetFromRawValue(builder_->CreateLoad(raw_type, typed, "raw_val"));
}

// Converts from the in-memory layout to the lowered one, changing the value only and not the null
// flag.
void CodegenAnyVal::SetFromRawValue(llvm::Value* raw_val) {
  CHECK(raw_val->getType() == codegen_->GetType(type_))
      << "Raw value " << LlvmCodeGen::Print(raw_val->getType()) << " for "
      << LlvmCodeGen::Print(codegen_->GetType(type_));
  switch (type_.type) {
    case TYPE_STRING: {
      // The order is reversed between the layouts: a raw string is pointer then length, while the
      // lowered form holds the length in element 0 and the pointer in element 1.
      SetPtr(builder_->CreateExtractValue(raw_val, 0));
      SetLen(builder_->CreateExtractValue(raw_val, 1));
      return;
    }
    case TYPE_TIMESTAMP: {
      // The index lists walk down the nested structs of the raw timestamp, time of day first and
      // date second. They must agree with the type GetType returns and with the lists in
      // ToRawValue.
      SetTimeOfDay(builder_->CreateExtractValue(raw_val, {0, 0, 0, 0}));
      SetDate(builder_->CreateExtractValue(raw_val, {1, 0, 0}));
      return;
    }
    default: SetVal(raw_val); return;
  }
}

// The inverse of SetFromRawValue. The raw form carries no null flag, so callers must test
// GetIsNull themselves.
llvm::Value* CodegenAnyVal::ToRawValue() {
  llvm::Type* raw_type = codegen_->GetType(type_);
  switch (type_.type) {
    case TYPE_STRING: {
      // Starting from a zero constant gives any field that is not inserted below a defined value.
      llvm::Value* raw = llvm::Constant::getNullValue(raw_type);
      raw = builder_->CreateInsertValue(raw, GetPtr(), 0);
      return builder_->CreateInsertValue(raw, GetLen(), 1, name_);
    }
    case TYPE_TIMESTAMP: {
      llvm::Value* raw = llvm::Constant::getNullValue(raw_type);
      raw = builder_->CreateInsertValue(raw, GetTimeOfDay(), {0, 0, 0, 0});
      return builder_->CreateInsertValue(raw, GetDate(), {1, 0, 0}, name_);
    }
    default: return GetVal(name_);
  }
}

}  // namespace orvex
