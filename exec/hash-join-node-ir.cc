// Copyright (c) the Orvex developers.
//
// The hash join's row loops. Compiled twice: into the program, where they are
// the ordinary loops, and into the code generator's IR module
// (codegen/orvex-ir.cc), where code generation copies them and points their
// calls of the row operations at functions generated for one node. The
// loops therefore spell out the hash table's insertion and lookup so that
// every row operation is one direct call here: in the build loop
// EvalBuildRow and HashCurrentRow once each; in the probe loop
// HashCurrentRow and EvalProbeRow once, Equals twice (lookup, next match),
// CreateOutputRow and EvalConjuncts twice (matched and null-extended rows)
// and EvalOtherJoinConjuncts once. A change to these counts must go with the
// code generator's expectations in hash-join-node.cc.
//
// The probe loop looks left rows up a window at a time (the table's
// SaveCurrentRow): the window's rows are the left batch's rows from
// probe_window_start_ to probe_window_end_, kept across calls while the
// batch is the same one (the node forgets the window when a new batch
// arrives).

#include "exec/hash-join-node.h"

#include <algorithm>

#include "exec/hash-table.h"
#include "runtime/row-batch.h"
#include "runtime/tuple-row.h"

namespace orvex {

void HashJoinNode::ProcessBuildBatch(RowBatch* build_batch) {
  HashTable* table = hash_tbl_.get();
  for (int i = 0; i < build_batch->num_rows(); ++i) {
    TupleRow* row = build_batch->GetRow(i);
    // HashTable::Insert.
    if (!table->ReadyToInsert()) return;
    if (table->EvalBuildRow(row) && !table->stores_nulls()) continue;
    table->InsertHashed(row, table->HashCurrentRow());
  }
}

int HashJoinNode::ProcessProbeBatch(RowBatch* out_batch, RowBatch* probe_batch,
                                    int max_added_rows) {
  CHECK(!match_all_build_);
  HashTable* table = hash_tbl_.get();
  int row_idx = out_batch->AddRows(max_added_rows);
  CHECK_NE(row_idx, RowBatch::INVALID_ROW_INDEX);
  uint8_t* out_row_mem = reinterpret_cast<uint8_t*>(out_batch->GetRow(row_idx));
  const int row_size = out_batch->row_byte_size();
  Expr* const* other_conjuncts = other_join_conjuncts_.data();
  const int num_other_conjuncts = static_cast<int>(other_join_conjuncts_.size());
  Expr* const* conjuncts = conjuncts_.data();
  const int num_conjuncts = static_cast<int>(conjuncts_.size());
  int rows_returned = 0;

  while (true) {
    while (!hash_tbl_iterator_.AtEnd()) {
      // The row's tuple pointers, from the bucket at a chain's head.
      TupleRow* build_row = hash_tbl_iterator_.CandidateRow();
      // HashTable::Iterator::Next<true>.
      hash_tbl_iterator_.NextInChain();
      while (!hash_tbl_iterator_.AtEnd() &&
             !(hash_tbl_iterator_.HashMatches() && table->Equals(hash_tbl_iterator_.CandidateRow()))) {
        hash_tbl_iterator_.NextInChain();
      }
      TupleRow* out_row = reinterpret_cast<TupleRow*>(out_row_mem);
      CreateOutputRow(out_row, current_left_child_row_, build_row);
      if (!EvalOtherJoinConjuncts(other_conjuncts, num_other_conjuncts, out_row)) continue;
      matched_probe_ = true;
      if (EvalConjuncts(conjuncts, num_conjuncts, out_row)) {
        ++rows_returned;
        if (rows_returned == max_added_rows) goto end;
        out_row_mem += row_size;
      }
      if (match_one_build_) {
        // One pairing per left row: the first that passed the other join
        // conjuncts decides.
        hash_tbl_iterator_ = table->End();
        break;
      }
    }

    if (match_all_probe_ && !matched_probe_) {
      TupleRow* out_row = reinterpret_cast<TupleRow*>(out_row_mem);
      CreateOutputRow(out_row, current_left_child_row_, nullptr);
      matched_probe_ = true;
      if (EvalConjuncts(conjuncts, num_conjuncts, out_row)) {
        ++rows_returned;
        if (rows_returned == max_added_rows) goto end;
        out_row_mem += row_size;
      }
    }

    if (hash_tbl_iterator_.AtEnd()) {
      const int num_rows = probe_batch->num_rows();
      if (left_batch_pos_ == num_rows) goto end;
      if (left_batch_pos_ >= probe_window_end_ || left_batch_pos_ < probe_window_start_) {
        // The next window of left rows (HashTable::SaveCurrentRow): keys
        // evaluated and hashed, buckets, first nodes and first candidate
        // build rows prefetched one pass after another. A key with a NULL
        // matches nothing and is not looked up.
        probe_window_start_ = left_batch_pos_;
        probe_window_end_ = std::min(num_rows, left_batch_pos_ + HashTable::BATCH_WINDOW);
        const int window = probe_window_end_ - probe_window_start_;
        for (int i = 0; i < window; ++i) {
          bool skip = table->EvalProbeRow(probe_batch->GetRow(probe_window_start_ + i)) &&
                      !table->finds_null_keys();
          uint32_t hash = skip ? 0 : table->HashCurrentRow();
          table->SaveCurrentRow(i, hash, skip);
          if (!skip) table->PrefetchBucket(hash);
        }
        table->PrefetchWindowNodes(window);
        table->PrefetchWindowRows(window);
      }
      const int window_idx = left_batch_pos_ - probe_window_start_;
      current_left_child_row_ = probe_batch->GetRow(left_batch_pos_++);
      matched_probe_ = false;
      // HashTable::Find of the saved key.
      if (table->WindowRowSkipped(window_idx)) {
        hash_tbl_iterator_ = table->End();
      } else {
        hash_tbl_iterator_ = table->ChainStart(table->RestoreRow(window_idx));
        while (!hash_tbl_iterator_.AtEnd() &&
               !(hash_tbl_iterator_.HashMatches() && table->Equals(hash_tbl_iterator_.CandidateRow()))) {
          hash_tbl_iterator_.NextInChain();
        }
      }
    }
  }

end:
  // A semi-join row stopped by max_added_rows must not pair again.
  if (match_one_build_ && matched_probe_) hash_tbl_iterator_ = table->End();
  out_batch->CommitRows(rows_returned);
  return rows_returned;
}

}  // namespace orvex
