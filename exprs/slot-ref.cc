// Copyright (c) the Orvex developers.

#include "exprs/slot-ref.h"

#include <sstream>

#include <glog/logging.h>

#include "codegen/llvm-codegen.h"
#include "runtime/runtime-state.h"

namespace orvex {

// Resolves a slot reference to a place in the row and generates the function that reads it.
// Prepare looks the slot up by id and sets the tuple index, byte offset and null bit. The
// interpreted read uses these fields on each row, while Codegen writes them into the code as
// constants, so a node with a slot id needs a successful Prepare first. TupleIdxInRow searches the
// row's tuples before asking for the position, so a tuple outside the row gives INVALID_IDX.
int Expr::TupleIdxInRow(const RowDescriptor& row_desc, int tuple_id) {
  for (const TupleDescriptor* desc : row_desc.tuple_descriptors()) {
    if (desc->id() == tuple_id) return row_desc.GetTupleIdx(tuple_id);
  }
  return RowDescriptor::INVALID_IDX;
}

SlotRef::SlotRef(const TExprNode& node)
  : Expr(node, true), null_indicator_offset_(0, 0), slot_id_(node.slot_ref.slot_id) {}

SlotRef::SlotRef(const SlotDescriptor* desc)
  : Expr(desc->type(), true), null_indicator_offset_(0, 0), slot_id_(desc->id()) {}

// Slot id -1 makes Prepare return early, so the offset given here and tuple index 0 are final.
SlotRef::SlotRef(const ColumnType& type, int offset)
  : Expr(type, true), slot_offset_(offset), null_indicator_offset_(0, -1), slot_id_(-1) {}

Status SlotRef::Prepare(RuntimeState* state, const RowDescriptor& row_desc) {
  if (!children_.empty()) {
    return Status(StatusCode::INTERNAL_ERROR, "Slot reference with children");
  }
  if (slot_id_ == -1) return Status::OK;
  // A missing state or descriptor table ends in the same error as an unknown id.
  const SlotDescriptor* slot_desc = state == nullptr || !state->has_desc_tbl()
                                        ? nullptr
                                        : state->desc_tbl().GetSlotDescriptor(slot_id_);
  if (slot_desc == nullptr) {
    LOG(INFO) << "couldn't resolve slot descriptor " << slot_id_;
    return Status(StatusCode::INTERNAL_ERROR,
                  "couldn't resolve slot descriptor " + std::to_string(slot_id_));
  }
  if (!slot_desc->is_materialized()) {
    return Status(StatusCode::INTERNAL_ERROR,
                  "reference to non-materialized slot " + std::to_string(slot_id_));
  }
  // The slot is read as the node's type: any other would read past it.
  if (slot_desc->type() != type_) {
    return Status(StatusCode::INTERNAL_ERROR,
                  "reference of type " + type_.DebugString() + " to slot " +
                      std::to_string(slot_id_) + " of type " + slot_desc->type().DebugString());
  }
  tuple_idx_ = TupleIdxInRow(row_desc, slot_desc->parent());
  if (tuple_idx_ == RowDescriptor::INVALID_IDX) {
    const TupleDescriptor* parent = state->desc_tbl().GetTupleDescriptor(slot_desc->parent());
    LOG(INFO) << "invalid idx: " << slot_desc->DebugString()
              << "\nparent=" << (parent == nullptr ? "null" : parent->DebugString())
              << "\nrow=" << row_desc.DebugString();
    return Status(StatusCode::INTERNAL_ERROR, "invalid tuple_idx");
  }
  // Decides whether Codegen emits a null test on the tuple pointer, so it is also part of the
  // function's key.
  tuple_is_nullable_ = row_desc.TupleIsNullable(tuple_idx_);
  slot_offset_ = slot_desc->tuple_offset();
  null_indicator_offset_ = slot_desc->null_indicator_offset();
  return Status::OK;
}

// Appends without clearing the vector; a reference made without a descriptor adds -1.
int SlotRef::GetSlotIds(std::vector<int>* slot_ids) const {
  slot_ids->push_back(slot_id_);
  return 1;
}

// Control runs from entry through the optional check_slot_null to get_slot or null_ret, and both
// meet in ret.
llvm::Function* SlotRef::Codegen(LlvmCodeGen* codegen) {
  // One function per (tuple position, slot, tuple nullability) and code
  // generator. A reference made from a type and an offset has no slot id to
  // key on (its sign-widened -1 would fill the key); it gets its own
  // function, unregistered.
  const bool keyed = slot_id_ >= 0;
  int64_t unique_slot_id = 0;
  if (keyed) {
    // Tuple 2 and slot 7 give 0x0000000200000007; a nullable tuple also sets bit 63, which the
    // index must leave free. The type is not in the key because Prepare refuses a reference whose
    // type differs from its slot's.
    unique_slot_id = (static_cast<int64_t>(tuple_idx_) << 32) | static_cast<int64_t>(slot_id_);
    DCHECK_EQ(unique_slot_id & TUPLE_NULLABLE_MASK, 0);
    if (tuple_is_nullable_) unique_slot_id |= TUPLE_NULLABLE_MASK;
    llvm::Function* registered = codegen->GetRegisteredExprFn(unique_slot_id);
    if (registered != nullptr) {
      codegen_fn_ = registered;
      return registered;
    }
  }
  CHECK_EQ(GetNumChildren(), 0);

  llvm::LLVMContext& ctx = codegen->context();
  llvm::Function* fn = CreateComputeFnPrototype(codegen, "SlotRef");
  llvm::Value* row = codegen->GetArgument(fn, 0);
  llvm::Value* is_null_ptr = codegen->GetArgument(fn, 2);
  llvm::Value* tuple_offset = codegen->GetIntConstant(TYPE_INT, tuple_idx_);
  llvm::Value* null_byte_offset =
      codegen->GetIntConstant(TYPE_INT, null_indicator_offset_.byte_offset);
  llvm::Value* slot_offset = codegen->GetIntConstant(TYPE_INT, slot_offset_);
  llvm::Value* null_mask = codegen->GetIntConstant(TYPE_TINYINT, null_indicator_offset_.bit_mask);
  llvm::Value* zero = codegen->GetIntConstant(TYPE_TINYINT, 0);

  llvm::BasicBlock* entry = llvm::BasicBlock::Create(ctx, "entry", fn);
  llvm::BasicBlock* check_slot_null = nullptr;
  // The block exists only when there is a null bit to test: left empty, it would have no
  // terminator and the function would be invalid IR.
  if (null_indicator_offset_.bit_mask != 0) {
    check_slot_null = llvm::BasicBlock::Create(ctx, "check_slot_null", fn);
  }
  llvm::BasicBlock* get_slot = llvm::BasicBlock::Create(ctx, "get_slot", fn);
  llvm::BasicBlock* null_ret = llvm::BasicBlock::Create(ctx, "null_ret", fn);
  llvm::BasicBlock* ret = llvm::BasicBlock::Create(ctx, "ret", fn);
  llvm::BasicBlock* after_tuple = check_slot_null != nullptr ? check_slot_null : get_slot;

  llvm::IRBuilder<> builder(entry);
  // The row is an array of tuple pointers, so the index scales by pointer size: with 8-byte
  // pointers, tuple 2 is at byte 16.
  llvm::Value* tuple_addr = builder.CreateGEP(codegen->ptr_type(), row, tuple_offset, "tuple_addr");
  llvm::Value* tuple_ptr = builder.CreateLoad(codegen->ptr_type(), tuple_addr, "tuple_ptr");
  // This test has to come before the null byte is loaded, since that load already goes through the
  // tuple pointer.
  if (tuple_is_nullable_) {
    llvm::Value* tuple_is_null = builder.CreateIsNull(tuple_ptr, "tuple_is_null");
    builder.CreateCondBr(tuple_is_null, null_ret, after_tuple);
  } else {
    builder.CreateBr(after_tuple);
  }

  if (check_slot_null != nullptr) {
    builder.SetInsertPoint(check_slot_null);
    llvm::Value* null_ptr =
        builder.CreateGEP(codegen->tinyint_type(), tuple_ptr, null_byte_offset, "null_ptr");
    llvm::Value* null_byte = builder.CreateLoad(codegen->tinyint_type(), null_ptr, "null_byte");
    // With mask 0x04, a null byte of 0x06 leaves 0x04 and the slot is NULL; 0x03 leaves 0 and the
    // slot is read.
    llvm::Value* null_byte_set = builder.CreateAnd(null_byte, null_mask, "null_byte_set");
    llvm::Value* slot_is_null = builder.CreateICmpNE(null_byte_set, zero, "slot_is_null");
    builder.CreateCondBr(slot_is_null, null_ret, get_slot);
  }

  builder.SetInsertPoint(get_slot);
  llvm::Value* slot_byte_ptr =
      builder.CreateGEP(codegen->tinyint_type(), tuple_ptr, slot_offset, "slot_byte_ptr");
  llvm::Value* value;
  // A string is returned as the address of its slot, not loaded, so the result is usable only
  // while the tuple is.
  if (type_.type == TYPE_STRING) {
    value = builder.CreateBitCast(slot_byte_ptr, codegen->GetPtrType(type_), "slot_addr");
  } else if (type_.type == TYPE_BOOLEAN) {
    // A BOOLEAN slot is one byte, and any byte but 0 is true, as the
    // interpreted operators read it; an i1 load would take only bit 0.
    llvm::Value* byte = builder.CreateLoad(codegen->tinyint_type(), slot_byte_ptr, "slot_value");
    value = builder.CreateICmpNE(byte, zero, "slot_bool");
  } else {
    llvm::Type* t = codegen->GetType(type_);
    llvm::Value* slot_addr = builder.CreateBitCast(slot_byte_ptr, t->getPointerTo(), "slot_addr");
    // Slots need not be aligned to their size.
    value = builder.CreateAlignedLoad(t, slot_addr, llvm::MaybeAlign(1), "slot_value");
  }
  // Both paths write the flag, so the caller need not clear it before the call.
  builder.CreateStore(codegen->false_value(), is_null_ptr);
  builder.CreateBr(ret);

  builder.SetInsertPoint(null_ret);
  builder.CreateStore(codegen->true_value(), is_null_ptr);
  builder.CreateBr(ret);

  builder.SetInsertPoint(ret);
  // The incoming blocks must be the ones that branch here. Loading the value adds no block, so
  // get_slot still is one; a load that split the block would have to name its last block instead.
  llvm::PHINode* phi = builder.CreatePHI(GetLlvmReturnType(codegen), 2, "tmp_phi");
  phi->addIncoming(GetNullReturnValue(codegen), null_ret);
  phi->addIncoming(value, get_slot);
  builder.CreateRet(phi);

  codegen_fn_ = codegen->FinalizeFunction(fn);
  // A failed function is not registered, so the next reference to the slot builds its own; the
  // caller gets the null.
  if (codegen_fn_ != nullptr && keyed) codegen->RegisterExprFn(unique_slot_id, codegen_fn_);
  return codegen_fn_;
}

// Before Prepare, a node made from a slot id prints slot_offset=-1 and tuple_idx=0.
std::string SlotRef::DebugString() const {
  std::stringstream out;
  out << "SlotRef(slot_id=" << slot_id_ << " tuple_idx=" << tuple_idx_
      << " slot_offset=" << slot_offset_ << " tuple_is_nullable=" << (tuple_is_nullable_ ? 1 : 0)
      << " null_indicator=" << null_indicator_offset_.DebugString() << Expr::DebugString() << ")";
  return out.str();
}

}  // namespace orvex
