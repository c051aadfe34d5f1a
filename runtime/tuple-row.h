// Copyright (c) the Orvex developers.
//
// One row of an operator's output: an array of tuple pointers, entry i the
// tuple of row index i of the operator's RowDescriptor; a null entry is a
// null tuple (an outer join row without a match). A row does not know its
// length: whoever walks it is given the tuple descriptors or the count.

#ifndef ORVEX_RUNTIME_TUPLE_ROW_H
#define ORVEX_RUNTIME_TUPLE_ROW_H

#include <vector>

#include "runtime/descriptors.h"
#include "runtime/mem-pool.h"
#include "runtime/tuple.h"

namespace orvex {

class TupleRow {
 public:
  static const char* LLVM_CLASS_NAME;

  // No bounds checks.
  Tuple* GetTuple(int tuple_idx) const { return tuples()[tuple_idx]; }
  void SetTuple(int tuple_idx, Tuple* tuple) { tuples()[tuple_idx] = tuple; }

  // Copies each tuple of the row (and its strings) into 'pool' and points
  // 'dst' at the copies; a null tuple gives a null entry. With
  // 'reuse_tuple_mem' a non-null entry of 'dst' is overwritten in place
  // instead of getting a new tuple.
  void DeepCopy(TupleRow* dst, const std::vector<TupleDescriptor*>& descs, MemPool* pool,
                bool reuse_tuple_mem) const {
    for (size_t i = 0; i < descs.size(); ++i) {
      const Tuple* src_tuple = GetTuple(i);
      if (src_tuple == nullptr) {
        dst->SetTuple(i, nullptr);
      } else if (reuse_tuple_mem && dst->GetTuple(i) != nullptr) {
        src_tuple->DeepCopy(dst->GetTuple(i), *descs[i], pool);
      } else {
        dst->SetTuple(i, src_tuple->DeepCopy(*descs[i], pool));
      }
    }
  }

 private:
  TupleRow() = delete;
  ~TupleRow() = delete;

  // A row is the memory of its n tuple pointers, cast to TupleRow.
  Tuple** tuples() const {
    return reinterpret_cast<Tuple**>(const_cast<TupleRow*>(this));
  }
};

}  // namespace orvex

#endif
