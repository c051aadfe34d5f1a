// Copyright (c) the Orvex developers.
//
// A tuple: the bytes of one row of one table or intermediate result, laid
// out by a TupleDescriptor: null-indicator bytes first, then the slots. It
// has no fields of its own; tuples live in memory pools and row batches and
// are used through pointers.
//
// Slots are not necessarily aligned for their C++ type: a 16-byte DECIMAL
// sits at a multiple of 8 (the code-generation struct layout), and the
// tuples of a received row batch lie back to back at any byte. Slot values
// are therefore read and written through memcpy (LoadSlot/StoreSlot,
// GetSlotValue/SetSlotValue), never through a typed pointer.

#ifndef ORVEX_RUNTIME_TUPLE_H
#define ORVEX_RUNTIME_TUPLE_H

#include <cstdint>
#include <cstring>
#include <vector>

#include <glog/logging.h>

#include "runtime/descriptors.h"
#include "runtime/mem-pool.h"
#include "runtime/string-value.h"

namespace orvex {

class StreamingWriter;

class Expr;
class TupleRow;

// The value of type T at 'slot', which may be at any address.
template <typename T>
inline T LoadSlot(const void* slot) {
  T value;
  memcpy(static_cast<void*>(&value), slot, sizeof(T));
  return value;
}

template <typename T>
inline void StoreSlot(void* slot, const T& value) {
  memcpy(slot, static_cast<const void*>(&value), sizeof(T));
}

class Tuple {
 public:
  static const char* LLVM_CLASS_NAME;

  // 'size' zero bytes from 'pool'; null (and nothing taken) for size 0.
  static Tuple* Create(int size, MemPool* pool) {
    if (size == 0) return nullptr;
    Tuple* result = reinterpret_cast<Tuple*>(pool->Allocate(size));
    result->Init(size);
    return result;
  }

  void Init(int size) { memset(this, 0, size); }

  // A slot without a null bit (mask 0) is never null; its byte is not read,
  // so its byte offset need not lie within the tuple.
  bool IsNull(const NullIndicatorOffset& offset) const {
    return offset.bit_mask != 0 &&
           (reinterpret_cast<const uint8_t*>(this)[offset.byte_offset] & offset.bit_mask) != 0;
  }

  void SetNull(const NullIndicatorOffset& offset) {
    if (offset.bit_mask == 0) return;
    reinterpret_cast<uint8_t*>(this)[offset.byte_offset] |= offset.bit_mask;
  }

  void SetNotNull(const NullIndicatorOffset& offset) {
    if (offset.bit_mask == 0) return;
    reinterpret_cast<uint8_t*>(this)[offset.byte_offset] &=
        static_cast<uint8_t>(~offset.bit_mask);
  }

  // 'offset' is a placed slot's tuple_offset(), never -1. The checks are
  // DCHECK, not DCHECK_NE: the compiler then knows the access below never
  // happens at -1 (past DCHECK_NE's message helper it cannot tell, and GCC
  // reports a copy into the byte before the tuple).
  void* GetSlot(int offset) {
    DCHECK(offset != -1);
    return reinterpret_cast<uint8_t*>(this) + offset;
  }
  const void* GetSlot(int offset) const {
    DCHECK(offset != -1);
    return reinterpret_cast<const uint8_t*>(this) + offset;
  }

  // A STRING slot. Valid to dereference only in a tuple the process laid out
  // itself (8-aligned); elsewhere use GetSlotValue<StringValue>.
  StringValue* GetStringSlot(int offset) {
    DCHECK(offset != -1);
    return reinterpret_cast<StringValue*>(reinterpret_cast<uint8_t*>(this) + offset);
  }
  const StringValue* GetStringSlot(int offset) const {
    DCHECK(offset != -1);
    return reinterpret_cast<const StringValue*>(reinterpret_cast<const uint8_t*>(this) + offset);
  }

  template <typename T>
  T GetSlotValue(int offset) const {
    return LoadSlot<T>(GetSlot(offset));
  }
  template <typename T>
  void SetSlotValue(int offset, const T& value) {
    StoreSlot(GetSlot(offset), value);
  }

  // A copy of the tuple in 'pool', with the characters of its non-null
  // strings copied into 'pool' too. With 'convert_ptrs' each copied string's
  // pointer field holds the pool offset of its characters instead of their
  // address.
  Tuple* DeepCopy(const TupleDescriptor& desc, MemPool* pool, bool convert_ptrs = false) const;

  // The same into the tuple 'dst' (byte_size() bytes).
  void DeepCopy(Tuple* dst, const TupleDescriptor& desc, MemPool* pool,
                bool convert_ptrs = false) const;

  // The flat form of the serialised row batch: the tuple's bytes at '*data',
  // then the characters of each non-null string slot (string_slots() order),
  // with nothing between them. Advances '*data' and '*offset' past what was
  // written. Each copied string's pointer field holds '*offset' as it was
  // when its characters were written (with 'convert_ptrs'; an integer
  // counting from wherever the caller started '*offset') or their address.
  // '*data' need not be aligned.
  void DeepCopy(const TupleDescriptor& desc, char** data, int64_t* offset,
                bool convert_ptrs = false) const;

  // The same flat form with converted pointers, written through 'out' in
  // one pass: the tuple's bytes are put together in 'scratch' (room for
  // byte_size() bytes) with its string slots' offsets, then appended, then
  // the characters. Advances '*offset'.
  void DeepCopy(const TupleDescriptor& desc, StreamingWriter* out, int64_t* offset,
                uint8_t* scratch) const;

  // Fills the tuple's materialized slots, in slot order, from the values of
  // 'materialize_exprs' (one per materialized slot, of the slot's type) on
  // 'row'; a null value sets the slot's null bit. The null bytes are cleared
  // first; nothing else of the tuple is. STRING characters are copied into
  // 'pool', or shared without one. With 'collect_string_vals' the non-null
  // STRING slots are listed in 'non_null_string_values' and their lengths
  // summed in 'total_string_len'.
  template <bool collect_string_vals>
  void MaterializeExprs(TupleRow* row, const TupleDescriptor& desc,
                        const std::vector<Expr*>& materialize_exprs, MemPool* pool,
                        std::vector<StringValue*>* non_null_string_values = nullptr,
                        int* total_string_len = nullptr);

  // The bytes DeepCopy into a flat buffer writes: byte_size() plus the
  // lengths of the non-null strings.
  int64_t TotalByteSize(const TupleDescriptor& desc) const;

 private:
  Tuple() = delete;
  ~Tuple() = delete;
};

}  // namespace orvex

#endif
