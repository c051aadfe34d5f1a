// Copyright (c) the Orvex developers.
//
// The row printers of util/debug-util.h. They live with the rows they print
// (the rows library), so the foundation library stays below descriptors and
// batches.

#include <sstream>
#include <vector>

#include "runtime/descriptors.h"
#include "runtime/raw-value.h"
#include "runtime/row-batch.h"
#include "runtime/tuple-row.h"
#include "runtime/tuple.h"
#include "util/debug-util.h"

namespace orvex {

std::string PrintTuple(const Tuple* t, const TupleDescriptor& d) {
  if (t == nullptr) return "null";
  std::stringstream out;
  out << "(";
  bool first = true;
  for (const SlotDescriptor* slot : d.slots()) {
    if (!slot->is_materialized()) continue;
    if (!first) out << " ";
    first = false;
    if (t->IsNull(slot->null_indicator_offset())) {
      out << "null";
    } else {
      RawValue::PrintValue(t->GetSlot(slot->tuple_offset()), slot->type(), -1, &out);
    }
  }
  out << ")";
  return out.str();
}

std::string PrintRow(TupleRow* row, const RowDescriptor& d) {
  std::stringstream out;
  out << "[";
  const std::vector<TupleDescriptor*>& tuples = d.tuple_descriptors();
  for (size_t i = 0; i < tuples.size(); ++i) {
    if (i != 0) out << " ";
    out << PrintTuple(row->GetTuple(i), *tuples[i]);
  }
  out << "]";
  return out.str();
}

std::string PrintBatch(RowBatch* batch) {
  std::stringstream out;
  for (int i = 0; i < batch->num_rows(); ++i) {
    out << PrintRow(batch->GetRow(i), batch->row_desc()) << "\n";
  }
  return out.str();
}

}  // namespace orvex
