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
    int num_null_bytes = nullable ? (static_cast<int>(types.size()) + 7) / 8 : 0;
    int offset = num_null_bytes;
    int max_align = 1;
    for (size_t i = 0; i < types.size(); ++i) {
      int align = SlotAlignment(types[i]);
      max_align = std::max(max_align, align);
      offset = (offset + align - 1) / align * align;
      TSlotDescriptor slot;
      slot.id = static_cast<int>(tbl_.slotDescriptors.size());
      slot.parent = tuple_id;
      slot.slotType = types[i].ToThrift();
      slot.columnPos = static_cast<int>(i);
      slot.byteOffset = offset;
      slot.nullIndicatorByte = nullable ? static_cast<int>(i / 8) : 0;
      slot.nullIndicatorBit = nullable ? static_cast<int>(i % 8) : -1;
      slot.slotIdx = static_cast<int>(i);
      slot.isMaterialized = true;
      tbl_.slotDescriptors.push_back(slot);
      offset += types[i].GetSlotSize();
    }
    TTupleDescriptor tuple;
    tuple.id = tuple_id;
    tuple.byteSize = (offset + max_align - 1) / max_align * max_align;
    tuple.numNullBytes = num_null_bytes;
    tbl_.tupleDescriptors.push_back(tuple);
    tbl_.__isset.slotDescriptors = true;
    return tuple_id;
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
};

}  // namespace orvex

#endif
