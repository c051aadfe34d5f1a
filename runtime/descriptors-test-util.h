// Copyright (c) the Orvex developers.
//
// Descriptor tables for tests, laid out as the planner lays tuples out: the
// null-indicator bytes first (one bit per nullable slot, in slot order),
// then the slots in the order given, each at the next offset aligned to
// min(slot size, 8), the tuple size rounded up to the largest alignment.
// That is the natural layout of the tuple's code-generation struct under
// the x86-64 data layout, which aligns a 16-byte DECIMAL to 8, not 16.

#ifndef ORVEX_RUNTIME_DESCRIPTORS_TEST_UTIL_H
#define ORVEX_RUNTIME_DESCRIPTORS_TEST_UTIL_H

#include <algorithm>
#include <vector>

#include <glog/logging.h>

#include "generated/Descriptors_types.h"
#include "runtime/descriptors.h"
#include "util/object-pool.h"

namespace orvex {

class DescriptorTblBuilder {
 public:
  // The alignment of a slot in the planner's layouts.
  static int SlotAlignment(const ColumnType& type) {
    return std::min(type.GetSlotSize(), 8);
  }

  // Adds a tuple with one materialized slot per type (slot_idx = position)
  // and returns its id; tuple ids count from 0, slot ids across all tuples.
  int AddTuple(const std::vector<ColumnType>& types, bool nullable = true) {
    int tuple_id = static_cast<int>(tbl_.tupleDescriptors.size());
    for (size_t i = 0; i < types.size(); ++i) {
      TSlotDescriptor slot;
      slot.id = static_cast<int>(tbl_.slotDescriptors.size());
      slot.parent = tuple_id;
      slot.slotType = types[i].ToThrift();
      slot.columnPos = static_cast<int>(i);
      slot.isMaterialized = true;
      tbl_.slotDescriptors.push_back(slot);
    }
    TTupleDescriptor tuple;
    tuple.id = tuple_id;
    tbl_.tupleDescriptors.push_back(tuple);
    tbl_.__isset.slotDescriptors = true;
    nullable_.push_back(nullable);
    types_.push_back(types);
    Relayout(tuple_id);
    return tuple_id;
  }

  // Adds a materialized slot of no column (column position -1) after the
  // tuple's others, lays the tuple out again and returns the slot's id.
  // Only for tuples made by AddTuple.
  int AddSlot(int tuple_id, const ColumnType& type) {
    CHECK_LT(tuple_id, static_cast<int>(types_.size()));
    TSlotDescriptor slot;
    slot.id = static_cast<int>(tbl_.slotDescriptors.size());
    slot.parent = tuple_id;
    slot.slotType = type.ToThrift();
    slot.columnPos = -1;
    slot.isMaterialized = true;
    tbl_.slotDescriptors.push_back(slot);
    types_[tuple_id].push_back(type);
    Relayout(tuple_id);
    return slot.id;
  }

  // Lays the tuple out again over its materialized slots only, as the
  // planner does once it knows which slots a query reads: their slot
  // indexes, offsets and null bits are dense, the others have no place.
  // Without it a tuple with slots switched off keeps the layout of all its
  // slots, which the code generator's tuple struct cannot match.
  // Only for tuples made by AddTuple.
  void Relayout(int tuple_id) {
    CHECK_LT(tuple_id, static_cast<int>(types_.size()));
    const bool nullable = nullable_[tuple_id];
    std::vector<TSlotDescriptor*> slots;
    std::vector<ColumnType> slot_types;
    int position = 0;
    for (TSlotDescriptor& slot : tbl_.slotDescriptors) {
      if (slot.parent != tuple_id) continue;
      const ColumnType& type = types_[tuple_id][position++];
      if (slot.isMaterialized) {
        slots.push_back(&slot);
        slot_types.push_back(type);
      } else {
        slot.byteOffset = -1;
        slot.nullIndicatorByte = 0;
        slot.nullIndicatorBit = -1;
        slot.slotIdx = -1;
      }
    }
    const int n = static_cast<int>(slots.size());
    const int num_null_bytes = nullable ? (n + 7) / 8 : 0;
    int offset = num_null_bytes;
    int max_align = 1;
    for (int i = 0; i < n; ++i) {
      TSlotDescriptor& slot = *slots[i];
      const ColumnType& type = slot_types[i];
      const int align = SlotAlignment(type);
      max_align = std::max(max_align, align);
      offset = (offset + align - 1) / align * align;
      slot.byteOffset = offset;
      slot.nullIndicatorByte = nullable ? i / 8 : 0;
      slot.nullIndicatorBit = nullable ? i % 8 : -1;
      slot.slotIdx = i;
      offset += type.GetSlotSize();
    }
    TTupleDescriptor& tuple = tbl_.tupleDescriptors[tuple_id];
    tuple.byteSize = (offset + max_align - 1) / max_align * max_align;
    tuple.numNullBytes = num_null_bytes;
  }

  TDescriptorTable& thrift() { return tbl_; }

  // The table, which must be valid.
  DescriptorTbl* Build(ObjectPool* pool) {
    DescriptorTbl* result;
    Status status = DescriptorTbl::Create(pool, tbl_, &result);
    CHECK(status.ok()) << status.GetErrorMsg();
    return result;
  }

 private:
  TDescriptorTable tbl_;
  // By tuple id: whether its slots have null bits, and their types.
  std::vector<bool> nullable_;
  std::vector<std::vector<ColumnType>> types_;
};

}  // namespace orvex

#endif
