// Copyright (c) the Orvex developers.

#include "runtime/tuple.h"

#include "runtime/tuple-row.h"

namespace orvex {

const char* Tuple::LLVM_CLASS_NAME = "class.orvex::Tuple";
const char* TupleRow::LLVM_CLASS_NAME = "class.orvex::TupleRow";

Tuple* Tuple::DeepCopy(const TupleDescriptor& desc, MemPool* pool, bool convert_ptrs) const {
  Tuple* result = reinterpret_cast<Tuple*>(pool->Allocate(desc.byte_size()));
  DeepCopy(result, desc, pool, convert_ptrs);
  return result;
}

void Tuple::DeepCopy(Tuple* dst, const TupleDescriptor& desc, MemPool* pool,
                     bool convert_ptrs) const {
  memcpy(static_cast<void*>(dst), this, desc.byte_size());
  for (const SlotDescriptor* slot : desc.string_slots()) {
    DCHECK_EQ(slot->type().type, TYPE_STRING);
    if (dst->IsNull(slot->null_indicator_offset())) continue;
    StringValue value = dst->GetSlotValue<StringValue>(slot->tuple_offset());
    int64_t offset = pool->total_allocated_bytes();
    char* chars = reinterpret_cast<char*>(pool->Allocate(value.len));
    if (value.len > 0) memcpy(chars, value.ptr, value.len);
    value.ptr = convert_ptrs ? reinterpret_cast<char*>(offset) : chars;
    dst->SetSlotValue(slot->tuple_offset(), value);
  }
}

void Tuple::DeepCopy(const TupleDescriptor& desc, char** data, int64_t* offset,
                     bool convert_ptrs) const {
  Tuple* dst = reinterpret_cast<Tuple*>(*data);
  memcpy(*data, this, desc.byte_size());
  *data += desc.byte_size();
  *offset += desc.byte_size();
  for (const SlotDescriptor* slot : desc.string_slots()) {
    DCHECK_EQ(slot->type().type, TYPE_STRING);
    if (dst->IsNull(slot->null_indicator_offset())) continue;
    StringValue value = dst->GetSlotValue<StringValue>(slot->tuple_offset());
    if (value.len > 0) memcpy(*data, value.ptr, value.len);
    value.ptr = convert_ptrs ? reinterpret_cast<char*>(*offset) : *data;
    dst->SetSlotValue(slot->tuple_offset(), value);
    *data += value.len;
    *offset += value.len;
  }
}

int64_t Tuple::TotalByteSize(const TupleDescriptor& desc) const {
  int64_t size = desc.byte_size();
  for (const SlotDescriptor* slot : desc.string_slots()) {
    if (IsNull(slot->null_indicator_offset())) continue;
    size += GetSlotValue<StringValue>(slot->tuple_offset()).len;
  }
  return size;
}

}  // namespace orvex
