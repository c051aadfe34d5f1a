// Copyright (c) the Orvex developers.
//
// A list of row batches with an iterator over all their rows, in the order
// the batches were added. The list does not own the batches: whoever
// allocated them frees them.

#ifndef ORVEX_EXEC_ROW_BATCH_LIST_H
#define ORVEX_EXEC_ROW_BATCH_LIST_H

#include <cstdint>
#include <string>
#include <vector>

#include <glog/logging.h>

#include "runtime/row-batch.h"

namespace orvex {

class RowDescriptor;
class TupleRow;

class RowBatchList {
 public:
  class TupleRowIterator {
   public:
    TupleRowIterator() : list_(nullptr), row_idx_(0) {}

    bool AtEnd() const { return list_ == nullptr || batch_it_ == list_->row_batches_.end(); }

    TupleRow* GetRow() {
      CHECK(!AtEnd());
      return (*batch_it_)->GetRow(static_cast<int>(row_idx_));
    }

    void Next() {
      if (AtEnd()) return;
      if (++row_idx_ == (*batch_it_)->num_rows()) {
        ++batch_it_;
        row_idx_ = 0;
      }
    }

   private:
    friend class RowBatchList;

    explicit TupleRowIterator(RowBatchList* list)
      : list_(list), batch_it_(list->row_batches_.begin()), row_idx_(0) {}

    RowBatchList* list_;
    std::vector<RowBatch*>::iterator batch_it_;
    int64_t row_idx_;
  };

  RowBatchList() : total_num_rows_(0) {}

  // Keeps only batches that hold rows, so that the iterator never stops on
  // an empty one.
  void AddRowBatch(RowBatch* row_batch) {
    if (row_batch->num_rows() == 0) return;
    row_batches_.push_back(row_batch);
    total_num_rows_ += row_batch->num_rows();
  }

  // Forgets the batches without freeing them.
  void Reset() {
    row_batches_.clear();
    total_num_rows_ = 0;
  }

  int64_t total_num_rows() const { return total_num_rows_; }

  // At the first row; at the end for an empty list. Adding batches
  // invalidates it.
  TupleRowIterator Iterator() { return TupleRowIterator(this); }

  // "RowBatchList(num_rows=<n>; <row> <row> ... )".
  std::string DebugString(const RowDescriptor& desc);

 private:
  std::vector<RowBatch*> row_batches_;
  int64_t total_num_rows_;
};

}  // namespace orvex

#endif
