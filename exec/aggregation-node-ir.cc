// Copyright (c) the Orvex developers.
//
// The aggregation node's input loops. Compiled twice: into the program, where
// they are the interpreted loops, and by clang into the code generator's IR
// module (codegen/orvex-ir.cc), where code generation copies them and points
// their calls at functions generated for one node. The grouping loop
// therefore spells out the hash table's lookup and insertion so that every
// row operation is one direct call here: EvalProbeRow, Equals, EvalBuildRow
// and UpdateAggTuple once each, HashCurrentRow twice (lookup, insertion);
// the loop without grouping calls UpdateAggTuple once. A change to these
// counts must go with AggregationNode::CodegenProcessRowBatch.

#include <algorithm>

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
  HashTable* table = hash_tbl_.get();
  const int num_rows = batch->num_rows();
  // A window of rows at a time (HashTable::SaveCurrentRow): their keys
  // hashed and their buckets, first nodes and first candidate groups
  // prefetched one pass after another, then each row looked up in order, so
  // that a group a row inserts is found by every later row of the window.
  for (int start = 0; start < num_rows; start += HashTable::BATCH_WINDOW) {
    const int window = std::min(HashTable::BATCH_WINDOW, num_rows - start);
    for (int i = 0; i < window; ++i) {
      // The table finds NULL keys, so a NULL in the probe key never ends
      // the lookup early.
      table->EvalProbeRow(batch->GetRow(start + i));
      uint32_t hash = table->HashCurrentRow();
      table->SaveCurrentRow(i, hash, false);
      table->PrefetchBucket(hash);
    }
    table->PrefetchWindowNodes(window);
    table->PrefetchWindowRows(window);
    for (int i = 0; i < window; ++i) {
      TupleRow* row = batch->GetRow(start + i);
      // HashTable::Find of the saved key.
      HashTable::Iterator it = table->ChainStart(table->RestoreRow(i));
      while (!it.AtEnd() && !(it.HashMatches() && table->Equals(it.CandidateRow()))) {
        it.NextInChain();
      }
      Tuple* agg_tuple;
      if (it.AtEnd()) {
        agg_tuple = ConstructAggTuple();
        // HashTable::Insert (NULL keys are stored). Dropped when the table
        // has stopped inserting; the query then fails at the next state
        // check. Nothing would ever finalize a dropped group, so it releases
        // what its functions hold now.
        TupleRow* agg_row = reinterpret_cast<TupleRow*>(&agg_tuple);
        if (table->ReadyToInsert()) {
          table->EvalBuildRow(agg_row);
          table->InsertHashed(agg_row, table->HashCurrentRow());
        }
        if (table->mem_limit_exceeded()) {
          FinalizeAggTuple(agg_tuple);
          continue;
        }
      } else {
        // From the bucket at a chain's head: the group's node is not read.
        agg_tuple = it.CandidateRow()->GetTuple(0);
      }
      UpdateAggTuple(agg_tuple, row);
    }
  }
}

}  // namespace orvex
