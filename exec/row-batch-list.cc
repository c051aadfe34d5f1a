// Copyright (c) the Orvex developers.

#include "exec/row-batch-list.h"

#include <sstream>

#include "util/debug-util.h"

namespace orvex {

// Walks the batches with a fresh iterator and prints each row through 'desc', which must therefore
// describe the rows of every batch added.
std::string RowBatchList::DebugString(const RowDescriptor& desc) {
  std::stringstream out;
  out << "RowBatchList(";
  out << "num_rows=" << total_num_rows_ << "; ";
  for (TupleRowIterator it = Iterator(); !it.AtEnd(); it.Next()) {
    out << " " << PrintRow(it.GetRow(), desc);
  }
  out << " )";
  return out.str();
}

}  // namespace orvex
