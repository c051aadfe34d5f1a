// Copyright (c) the Orvex developers.
//
// A UDF value (BooleanVal ... DecimalVal) in generated code. Functions that
// return these small structs by value do not return them as structs on
// x86-64 (System V): the compiler lowers each to one integer, a pair of
// machine words, or memory behind a hidden first pointer. Generated code
// that calls such a function, or is called like one, must build and take
// values apart in exactly that form; this class emits the bit operations.
//
// Lowered forms (bit 0 least significant; the null flag is 1 for NULL):
//   BOOLEAN, TINYINT   i16                 null bits 0-7, value bits 8-15
//   SMALLINT           i32                 null bits 0-7, value bits 16-31
//   INT, FLOAT         i64                 null bits 0-7, value bits 32-63
//   BIGINT             {i8, i64}           null, value
//   DOUBLE             {i8, double}        null, value
//   TIMESTAMP          {i64, i64}          null bits 0-7 and date bits 32-63,
//                                          time of day
//   STRING             {i64, i8*}          null bits 0-7 and length bits
//                                          32-63, pointer
//   DECIMAL            the DecimalVal struct itself, returned through a
//                      pointer passed first; value at (2, 0), 128 bits
// This must agree bit for bit with what clang and g++ produce for udf/udf.h;
// codegen-anyval-test pins it.

#ifndef ORVEX_CODEGEN_CODEGEN_ANYVAL_H
#define ORVEX_CODEGEN_CODEGEN_ANYVAL_H

#include <string>
#include <vector>

#include <llvm/IR/IRBuilder.h>

#include "runtime/types.h"

namespace orvex {

class LlvmCodeGen;

class CodegenAnyVal {
 public:
  // The module's own structs of the UDF value types.
  static const char* LLVM_BOOLEANVAL_NAME;
  static const char* LLVM_TINYINTVAL_NAME;
  static const char* LLVM_SMALLINTVAL_NAME;
  static const char* LLVM_INTVAL_NAME;
  static const char* LLVM_BIGINTVAL_NAME;
  static const char* LLVM_FLOATVAL_NAME;
  static const char* LLVM_DOUBLEVAL_NAME;
  static const char* LLVM_TIMESTAMPVAL_NAME;
  static const char* LLVM_STRINGVAL_NAME;
  static const char* LLVM_DECIMALVAL_NAME;

  // The lowered form of 'type' (table above); a type without one is a
  // broken invariant.
  static llvm::Type* GetLoweredType(LlvmCodeGen* cg, const ColumnType& type);
  static llvm::Type* GetLoweredPtrType(LlvmCodeGen* cg, const ColumnType& type);
  // The struct as it lies in memory; it must exist in the module.
  static llvm::Type* GetUnloweredType(LlvmCodeGen* cg, const ColumnType& type);
  static llvm::Type* GetUnloweredPtrType(LlvmCodeGen* cg, const ColumnType& type);

  // Calls 'fn', which returns a UDF value, hiding how the value comes back
  // (a DECIMAL through a slot passed first). With 'result_ptr' the value is
  // stored there and null is returned; otherwise the lowered value.
  static llvm::Value* CreateCall(LlvmCodeGen* cg, llvm::IRBuilder<>* builder, llvm::Function* fn,
                                 llvm::ArrayRef<llvm::Value*> args, const char* name = "",
                                 llvm::Value* result_ptr = nullptr);
  // CreateCall wrapped as a value of 'type'.
  static CodegenAnyVal CreateCallWrapped(LlvmCodeGen* cg, llvm::IRBuilder<>* builder,
                                         const ColumnType& type, llvm::Function* fn,
                                         llvm::ArrayRef<llvm::Value*> args,
                                         const char* name = "");

  // A constant NULL of the lowered type (not DECIMAL).
  static llvm::Value* GetNullVal(LlvmCodeGen* cg, const ColumnType& type);
  static llvm::Value* GetNullVal(LlvmCodeGen* cg, llvm::Type* val_type);
  // All zero: not NULL, value 0, length 0, null pointer.
  static CodegenAnyVal GetNonNullVal(LlvmCodeGen* cg, llvm::IRBuilder<>* builder,
                                     const ColumnType& type, const char* name = "");

  // Wraps 'value' (of the lowered type); without one, an uninitialised value
  // loaded from a new stack slot.
  CodegenAnyVal(LlvmCodeGen* cg, llvm::IRBuilder<>* builder, const ColumnType& type,
                llvm::Value* value = nullptr, const char* name = "");

  llvm::Value* value() { return value_; }
  const ColumnType& type() const { return type_; }

  // i1.
  llvm::Value* GetIsNull(const char* name = "is_null");
  void SetIsNull(llvm::Value* is_null);

  // The value in its slot type (i1 for BOOLEAN; DECIMAL an integer of the
  // decimal's width). Not for STRING and TIMESTAMP.
  llvm::Value* GetVal(const char* name = "val");
  void SetVal(llvm::Value* val);
  // Convenience: a constant of the slot type.
  void SetVal(bool val);
  void SetVal(int64_t val);
  void SetVal(double val);

  // STRING only: i8* and i32.
  llvm::Value* GetPtr();
  llvm::Value* GetLen();
  void SetPtr(llvm::Value* ptr);
  void SetLen(llvm::Value* len);

  // TIMESTAMP only: i32 day number and i64 nanoseconds of the day.
  llvm::Value* GetDate();
  llvm::Value* GetTimeOfDay();
  void SetDate(llvm::Value* date);
  void SetTimeOfDay(llvm::Value* time_of_day);

  // Copy the value (not the null flag) from a raw slot value or a pointer to
  // one.
  void SetFromRawPtr(llvm::Value* raw_ptr);
  void SetFromRawValue(llvm::Value* raw_val);
  // The value as a raw slot value.
  llvm::Value* ToRawValue();

  // The upper n bits of the 2n-bit integer 'v'.
  llvm::Value* GetHighBits(int num_bits, llvm::Value* v, const char* name = "");
  // 'v' with its upper n bits replaced by 'high' (widened with zeros).
  llvm::Value* SetHighBits(int num_bits, llvm::Value* high, llvm::Value* v,
                           const char* name = "");

 private:
  ColumnType type_;
  llvm::Value* value_;
  const char* name_;
  LlvmCodeGen* codegen_;
  llvm::IRBuilder<>* builder_;
};

}  // namespace orvex

#endif
