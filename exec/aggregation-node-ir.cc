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
#include "runtime/descriptors.h"
#include "runtime/row-batch.h"
#include "runtime/tuple-row.h"
#include "util/strided-prefetch.h"

namespace orvex {

void AggregationNode::ProcessRowBatchNoGrouping(RowBatch* batch) {
  const int num_rows = batch->num_rows();
  if (num_rows == 0) return;
  // The batch came from another thread (a scanner thread on another
  // processor): its row pointers and the rows' first tuples, which a scan
  // lays out one after another, miss at every line, and the processor's own
  // prefetchers do not run ahead of such reads. Each line some way ahead of
  // them is asked for once (addresses as integers: a prefetch never faults,
  // so they may lie past the batch). Not for narrow tuples (a sum's 8
  // bytes): a line holds several of them, and the prefetching costs more a
  // row than their misses.
  const std::vector<TupleDescriptor*>& tuple_descs = batch->row_desc().tuple_descriptors();
  const bool prefetch =
      !tuple_descs.empty() && tuple_descs[0]->byte_size() >= kPrefetchLineBytes;
  const int row_size = batch->row_byte_size();
  const uintptr_t rows = reinterpret_cast<uintptr_t>(batch->GetRow(0));
  uintptr_t rows_ahead = rows;
  uintptr_t tuples_ahead = 0;
  for (int i = 0; i < num_rows; ++i) {
    TupleRow* row = batch->GetRow(i);
    if (prefetch) {
      const uintptr_t row_end = rows + static_cast<uintptr_t>(i + 1) * row_size;
      while (rows_ahead < row_end) {
        PrefetchSequential(reinterpret_cast<const uint8_t*>(rows_ahead));
        rows_ahead += kPrefetchLineBytes;
      }
      if (row->GetTuple(0) != nullptr) {
        const uintptr_t tuple = reinterpret_cast<uintptr_t>(row->GetTuple(0));
        // Not the run of tuples asked for so far (another buffer, or the
        // first tuple): start again at this one.
        if (tuple + kSequentialPrefetchAhead < tuples_ahead ||
            tuple > tuples_ahead + kPrefetchLineBytes) {
          tuples_ahead = tuple;
        }
        // Up to the line after the tuple's start: over consecutive tuples
        // the lines asked for run on without a gap, however wide the tuples.
        while (tuples_ahead <= tuple + kPrefetchLineBytes) {
          PrefetchSequential(reinterpret_cast<const uint8_t*>(tuples_ahead));
          tuples_ahead += kPrefetchLineBytes;
        }
      }
    }
    UpdateAggTuple(no_grouping_tuple_, row);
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
