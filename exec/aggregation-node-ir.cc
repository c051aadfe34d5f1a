// Copyright (c) the Orvex developers.
//
// The aggregation node's input loops. Compiled twice: into the program, where
// they are the interpreted loops, and by clang into the code generator's IR
// module (codegen/orvex-ir.cc), where the node's code generation clones them
// and replaces the calls of UpdateAggTuple (and, with grouping, of the hash
// table's row operations) by code specialised to one node. The generated
// loop relies on the exact calls these bodies make: change them only
// together with AggregationNode::CodegenProcessRowBatch.

#include "exec/aggregation-node.h"
#include "exec/hash-table.h"
#include "runtime/row-batch.h"
#include "runtime/tuple-row.h"

namespace orvex {

void AggregationNode::ProcessRowBatchNoGrouping(RowBatch* batch) {
  for (int i = 0; i < batch->num_rows(); ++i) {
    UpdateAggTuple(no_grouping_tuple_, batch->GetRow(i));
  }
}

void AggregationNode::ProcessRowBatchWithGrouping(RowBatch* batch) {
  for (int i = 0; i < batch->num_rows(); ++i) {
    TupleRow* row = batch->GetRow(i);
    Tuple* agg_tuple;
    HashTable::Iterator it = hash_tbl_->Find(row);
    if (it.AtEnd()) {
      agg_tuple = ConstructAggTuple();
      // Dropped when the table has stopped inserting; the query then fails
      // at the next state check. Nothing would ever finalize a dropped
      // group, so it releases what its functions hold now.
      hash_tbl_->Insert(reinterpret_cast<TupleRow*>(&agg_tuple));
      if (hash_tbl_->mem_limit_exceeded()) {
        FinalizeAggTuple(agg_tuple);
        continue;
      }
    } else {
      agg_tuple = it.GetRow()->GetTuple(0);
    }
    UpdateAggTuple(agg_tuple, row);
  }
}

}  // namespace orvex
