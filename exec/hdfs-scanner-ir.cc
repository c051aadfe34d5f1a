// Copyright (c) the Orvex developers.
//
// The block loop of text materialisation. Compiled into the program and into
// the code generator's IR module (codegen/orvex-ir.cc), where a clone of it
// calls a compiled tuple writer in place of WriteCompleteTuple.

#include "exec/hdfs-scanner.h"

#include <glog/logging.h>

#include "runtime/tuple-row.h"
#include "runtime/tuple.h"

namespace orvex {

int HdfsScanner::WriteAlignedTuples(MemPool* pool, TupleRow* tuple_row, int row_size,
                                    FieldLocation* fields, int num_tuples, int max_added_tuples,
                                    int slots_per_tuple, int row_idx_start) {
  DCHECK(tuple_ != nullptr);
  DCHECK_LE(slots_per_tuple, static_cast<int>(error_fields_.size()));
  uint8_t* tuple_row_mem = reinterpret_cast<uint8_t*>(tuple_row);
  uint8_t* tuple_mem = reinterpret_cast<uint8_t*>(tuple_);
  Tuple* tuple = reinterpret_cast<Tuple*>(tuple_mem);
  // One error flag per slot, sized once per scanner.
  uint8_t* error = error_fields_.data();
  int tuples_returned = 0;
  for (int i = 0; i < num_tuples; ++i) {
    uint8_t error_in_row = false;
    // The one call a compiled tuple writer replaces.
    if (WriteCompleteTuple(pool, fields, tuple, reinterpret_cast<TupleRow*>(tuple_row_mem),
                           template_tuple_, error, &error_in_row)) {
      ++tuples_returned;
      tuple_mem += tuple_byte_size_;
      tuple_row_mem += row_size;
      tuple = reinterpret_cast<Tuple*>(tuple_mem);
    }
    if (error_in_row) {
      if (!ReportTupleParseError(fields, error, i + row_idx_start)) return -1;
    }
    fields += slots_per_tuple;
    if (tuples_returned == max_added_tuples) break;
  }
  return tuples_returned;
}

}  // namespace orvex
