// Copyright (c) the Orvex developers.

#include "runtime/tuple.h"

#include "exprs/expr.h"
#include "runtime/raw-value.h"
#include "runtime/tuple-row.h"
#include "util/streaming-writer.h"

namespace orvex {

// Copies tuples into a pool, into a flat buffer or out through a streaming writer, and fills
// tuples from expression values. Each copy moves the fixed bytes as one block and then the
// characters of the non-null strings in string_slots() order, rewriting the copied pointer fields
// to match. TotalByteSize walks the same slots with the same null test as the flat copies, so a
// change to what one of them writes has to be made in the others too.
const char* Tuple::LLVM_CLASS_NAME = "class.orvex::Tuple";
const char* TupleRow::LLVM_CLASS_NAME = "class.orvex::TupleRow";

Tuple* Tuple::DeepCopy(const TupleDescriptor& desc, MemPool* pool, bool convert_ptrs) const {
  // Only a null tuple has no bytes (Create gives null for size 0).
  if (desc.byte_size() == 0) return nullptr;
  Tuple* result = reinterpret_cast<Tuple*>(pool->Allocate(desc.byte_size()));
  DeepCopy(result, desc, pool, convert_ptrs);
  return result;
}

void Tuple::DeepCopy(Tuple* dst, const TupleDescriptor& desc, MemPool* pool,
                     bool convert_ptrs) const {
  // Until the loop below rewrites them, the copied string slots still point at the source's
  // characters.
  if (desc.byte_size() > 0) memcpy(static_cast<void*>(dst), this, desc.byte_size());
  for (const SlotDescriptor* slot : desc.string_slots()) {
    DCHECK_EQ(slot->type().type, TYPE_STRING);
    // The null bits came over with the block copy, so asking dst is the same as asking this tuple.
    // A null slot keeps whatever pointer and length bytes it had.
    if (dst->IsNull(slot->null_indicator_offset())) continue;
    StringValue value = dst->GetSlotValue<StringValue>(slot->tuple_offset());
    // Taken before Allocate moves the pool on, so that it marks where the characters begin.
    int64_t offset = pool->GetCurrentOffset();
    char* chars = reinterpret_cast<char*>(pool->Allocate(value.len));
    // An empty string may carry a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (value.len > 0) memcpy(chars, value.ptr, value.len);
    // Only the pointer field is written: storing the whole StringValue
    // would also store a local copy's padding, stack bytes that would then
    // travel in serialised batches.
    StoreSlot(dst->GetSlot(slot->tuple_offset()),
              convert_ptrs ? reinterpret_cast<char*>(offset) : chars);
  }
}

void Tuple::DeepCopy(const TupleDescriptor& desc, char** data, int64_t* offset,
                     bool convert_ptrs) const {
  // Keeps the start of the tuple, since '*data' moves on to the characters while slots are still
  // being patched. With byte_size() 24, '*offset' 100 and strings of 3 and 5 characters, the
  // converted pointers are 124 and 127 and '*offset' ends at 132.
  Tuple* dst = reinterpret_cast<Tuple*>(*data);
  memcpy(*data, this, desc.byte_size());
  *data += desc.byte_size();
  *offset += desc.byte_size();
  for (const SlotDescriptor* slot : desc.string_slots()) {
    DCHECK_EQ(slot->type().type, TYPE_STRING);
    if (dst->IsNull(slot->null_indicator_offset())) continue;
    StringValue value = dst->GetSlotValue<StringValue>(slot->tuple_offset());
    if (value.len > 0) memcpy(*data, value.ptr, value.len);
    StoreSlot(dst->GetSlot(slot->tuple_offset()),
              convert_ptrs ? reinterpret_cast<char*>(*offset) : *data);
    *data += value.len;
    *offset += value.len;
  }
}

void Tuple::DeepCopy(const TupleDescriptor& desc, StreamingWriter* out, int64_t* offset,
                     uint8_t* scratch) const {
  memcpy(scratch, this, desc.byte_size());
  Tuple* copy = reinterpret_cast<Tuple*>(scratch);
  // Where the first string's characters will land: right behind the fixed bytes. This pass only
  // adds up lengths; '*offset' itself is not moved until everything is appended.
  int64_t chars = *offset + desc.byte_size();
  for (const SlotDescriptor* slot : desc.string_slots()) {
    DCHECK_EQ(slot->type().type, TYPE_STRING);
    if (IsNull(slot->null_indicator_offset())) continue;
    StoreSlot(copy->GetSlot(slot->tuple_offset()), reinterpret_cast<char*>(chars));
    chars += GetSlotValue<StringValue>(slot->tuple_offset()).len;
  }
  // The offsets must be final by now, because the fixed bytes go out ahead of the characters and
  // are not revisited.
  out->Append(scratch, desc.byte_size());
  for (const SlotDescriptor* slot : desc.string_slots()) {
    if (IsNull(slot->null_indicator_offset())) continue;
    // Read from this tuple, not from 'scratch', whose pointer fields now hold offsets.
    const StringValue value = GetSlotValue<StringValue>(slot->tuple_offset());
    if (value.len > 0) out->Append(value.ptr, value.len);
  }
  *offset = chars;
}

template <bool collect_string_vals>
void Tuple::MaterializeExprs(TupleRow* row, const TupleDescriptor& desc,
                             const std::vector<Expr*>& materialize_exprs, MemPool* pool,
                             std::vector<StringValue*>* non_null_string_values,
                             int* total_string_len) {
  // The two output pointers are touched only in the collecting instantiation, which is why they
  // may be null in the other.
  if (collect_string_vals) {
    non_null_string_values->clear();
    *total_string_len = 0;
  }
  // SetNull only ever sets bits and the non-null branch clears none, so a bit left from an earlier
  // row would hide a new value.
  memset(this, 0, desc.num_null_bytes());
  // Counts materialized slots only: if the middle one of three slots is not materialized, the
  // first and third use expressions 0 and 1.
  size_t mat_expr_index = 0;
  for (const SlotDescriptor* slot_desc : desc.slots()) {
    if (!slot_desc->is_materialized()) continue;
    DCHECK_LT(mat_expr_index, materialize_exprs.size());
    Expr* expr = materialize_exprs[mat_expr_index];
    DCHECK(slot_desc->type() == expr->type());
    void* value = expr->GetValue(row);
    if (value == nullptr) {
      SetNull(slot_desc->null_indicator_offset());
    } else {
      RawValue::Write(value, GetSlot(slot_desc->tuple_offset()), slot_desc->type(), pool);
    }
    if (collect_string_vals && value != nullptr && slot_desc->type().type == TYPE_STRING) {
      // The list holds addresses inside this tuple, so it is good only while the tuple stays where
      // it is.
      StringValue* string_slot = GetStringSlot(slot_desc->tuple_offset());
      non_null_string_values->push_back(string_slot);
      *total_string_len += string_slot->len;
    }
    ++mat_expr_index;
  }
  DCHECK_EQ(mat_expr_index, materialize_exprs.size());
}

// The template's body is in this source file, so other files can link only to the instantiations
// named here.
template void Tuple::MaterializeExprs<false>(TupleRow*, const TupleDescriptor&,
                                             const std::vector<Expr*>&, MemPool*,
                                             std::vector<StringValue*>*, int*);
template void Tuple::MaterializeExprs<true>(TupleRow*, const TupleDescriptor&,
                                            const std::vector<Expr*>&, MemPool*,
                                            std::vector<StringValue*>*, int*);

// For 24 fixed bytes and non-null strings of 3 and 5 characters this is 32, the distance the flat
// copies advance '*offset'.
int64_t Tuple::TotalByteSize(const TupleDescriptor& desc) const {
  int64_t size = desc.byte_size();
  for (const SlotDescriptor* slot : desc.string_slots()) {
    if (IsNull(slot->null_indicator_offset())) continue;
    size += GetSlotValue<StringValue>(slot->tuple_offset()).len;
  }
  return size;
}

}  // namespace orvex
