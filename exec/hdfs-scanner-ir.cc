// Copyright (c) the Orvex developers.
//
// The block loop of text materialisation: the function a compiled writer
// replaces as a whole.

#include "exec/hdfs-scanner.h"

#include <glog/logging.h>

#include "runtime/tuple-row.h"
#include "runtime/tuple.h"

namespace orvex {

int HdfsScanner::WriteAlignedTuples(MemPool* pool, TupleRow* tuple_row, int row_size,
                                    FieldLocation* fields, int num_tuples, int max_added_tuples,
                                    int slots_per_tuple, int row_idx_start) {
  CHECK(tuple_ != nullptr);
  uint8_t* tuple_row_mem = reinterpret_cast<uint8_t*>(tuple_row);
  uint8_t* tuple_mem = reinterpret_cast<uint8_t*>(tuple_);
  Tuple* tuple = reinterpret_cast<Tuple*>(tuple_mem);
  // One error flag per slot; a variable-length array would do, but rows
  // rarely have more than a few hundred columns.
  std::vector<uint8_t> error(slots_per_tuple, 0);
  int tuples_returned = 0;
  for (int i = 0; i < num_tuples; ++i) {
    uint8_t error_in_row = false;
    if (WriteCompleteTuple(pool, fields, tuple, reinterpret_cast<TupleRow*>(tuple_row_mem),
                           template_tuple_, error.data(), &error_in_row)) {
      ++tuples_returned;
      tuple_mem += tuple_byte_size_;
      tuple_row_mem += row_size;
      tuple = reinterpret_cast<Tuple*>(tuple_mem);
    }
    if (error_in_row) {
      if (!ReportTupleParseError(fields, error.data(), i + row_idx_start)) return -1;
    }
    fields += slots_per_tuple;
    if (tuples_returned == max_added_tuples) break;
  }
  return tuples_returned;
}

}  // namespace orvex
