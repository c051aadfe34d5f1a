// Copyright (c) the Orvex developers.

#include "runtime/sorted-run-merger.h"

#include <utility>

#include <glog/logging.h>

#include "runtime/descriptors.h"
#include "runtime/row-batch.h"
#include "runtime/tuple-row.h"
#include "util/stopwatch.h"

namespace orvex {

// One input stream and its current row.
class SortedRunMerger::BatchedRowSupplier {
 public:
  BatchedRowSupplier(SortedRunMerger* parent, const RunBatchSupplier& get_next_batch)
    : get_next_batch_(get_next_batch), parent_(parent) {}

  // Fetches the first batch; '*done' when the stream has no row.
  Status Init(bool* done) {
    *done = false;
    Status status = get_next_batch_(&input_row_batch_);
    if (!status.ok()) return status;
    if (input_row_batch_ == nullptr) {
      *done = true;
      return Status::OK;
    }
    return Next(nullptr, done);
  }

  // Moves to the next row, fetching the next batch past the end of this
  // one; its memory goes to 'transfer_batch' when one is given.
  Status Next(RowBatch* transfer_batch, bool* done) {
    DCHECK(input_row_batch_ != nullptr);
    ++input_row_batch_index_;
    if (input_row_batch_index_ < input_row_batch_->num_rows()) {
      SetCurrentRow(input_row_batch_->GetRow(input_row_batch_index_));
      *done = false;
      return Status::OK;
    }
    ScopedTimer<MonotonicStopWatch> timer(parent_->get_next_batch_timer_);
    if (transfer_batch != nullptr) input_row_batch_->TransferResourceOwnership(transfer_batch);
    Status status = get_next_batch_(&input_row_batch_);
    if (!status.ok()) return status;
    // A stream hands out only batches with rows.
    CHECK(input_row_batch_ == nullptr || input_row_batch_->num_rows() > 0);
    *done = input_row_batch_ == nullptr;
    input_row_batch_index_ = 0;
    SetCurrentRow(*done ? nullptr : input_row_batch_->GetRow(0));
    return Status::OK;
  }

  // Kept as the stream moves, with its first key's prefix when the
  // comparator has one: the heap reads them in every comparison.
  TupleRow* current_row() const { return current_row_; }
  uint64_t prefix() const { return prefix_; }
  // The current row's tuple pointers into 'dest', which may be a wider row.
  void CopyCurrentRow(TupleRow* dest) const { input_row_batch_->CopyRow(current_row(), dest); }

 private:
  RunBatchSupplier get_next_batch_;
  RowBatch* input_row_batch_ = nullptr;
  int input_row_batch_index_ = -1;
  void SetCurrentRow(TupleRow* row) {
    current_row_ = row;
    if (row != nullptr && parent_->use_prefix_) {
      prefix_ = parent_->compare_less_than_.FirstKeyPrefix(row);
    }
  }

  TupleRow* current_row_ = nullptr;
  uint64_t prefix_ = 0;
  SortedRunMerger* parent_;
};

SortedRunMerger::SortedRunMerger(const TupleRowComparator& compare_less_than,
                                 RowDescriptor* row_desc, RuntimeProfile* profile,
                                 bool deep_copy_input)
  : compare_less_than_(compare_less_than),
    use_prefix_(compare_less_than_.has_first_key_prefix()),
    input_row_desc_(row_desc),
    deep_copy_input_(deep_copy_input) {
  get_next_timer_ = profile->AddCounter("MergeGetNext", TCounterType::TIME_NS);
  get_next_batch_timer_ = profile->AddCounter("MergeGetNextBatch", TCounterType::TIME_NS);
}

bool SortedRunMerger::Less(BatchedRowSupplier* a, BatchedRowSupplier* b) {
  ++num_comparisons_;
  // Prefixes that differ order the rows as the full comparison would.
  if (use_prefix_ && a->prefix() != b->prefix()) return a->prefix() < b->prefix();
  return LessRows(a, b);
}

bool SortedRunMerger::LessRows(BatchedRowSupplier* a, BatchedRowSupplier* b) {
  return compare_less_than_(a->current_row(), b->current_row());
}

void SortedRunMerger::Heapify(int parent_index) {
  const int size = static_cast<int>(min_heap_.size());
  // A loop rather than recursion: the same walk down, without stack growth.
  while (true) {
    int left = 2 * parent_index + 1;
    int right = left + 1;
    if (left >= size) return;
    int least_child =
        (right >= size || Less(min_heap_[left], min_heap_[right])) ? left : right;
    if (!Less(min_heap_[least_child], min_heap_[parent_index])) return;
    std::swap(min_heap_[least_child], min_heap_[parent_index]);
    parent_index = least_child;
  }
}

Status SortedRunMerger::Prepare(const std::vector<RunBatchSupplier>& input_runs) {
  CHECK(min_heap_.empty());
  min_heap_.reserve(input_runs.size());
  for (const RunBatchSupplier& run : input_runs) {
    BatchedRowSupplier* supplier = pool_.Add(new BatchedRowSupplier(this, run));
    bool done;
    Status status = supplier->Init(&done);
    if (!status.ok()) return status;
    if (!done) min_heap_.push_back(supplier);
  }
  for (int i = static_cast<int>(min_heap_.size()) / 2 - 1; i >= 0; --i) Heapify(i);
  return Status::OK;
}

Status SortedRunMerger::GetNext(RowBatch* output_batch, bool* eos) {
  ScopedTimer<MonotonicStopWatch> timer(get_next_timer_);
  if (min_heap_.empty()) {
    *eos = true;
    return Status::OK;
  }
  const std::vector<TupleDescriptor*>& descs = input_row_desc_->tuple_descriptors();
  while (!output_batch->AtCapacity()) {
    BatchedRowSupplier* min = min_heap_[0];
    int output_row_index = output_batch->AddRow();
    TupleRow* output_row = output_batch->GetRow(output_row_index);
    if (deep_copy_input_) {
      min->current_row()->DeepCopy(output_row, descs, output_batch->tuple_data_pool(), false);
    } else {
      min->CopyCurrentRow(output_row);
    }
    output_batch->CommitLastRow();

    bool min_run_done = false;
    Status status = min->Next(deep_copy_input_ ? nullptr : output_batch, &min_run_done);
    if (!status.ok()) return status;
    if (min_run_done) {
      min_heap_[0] = min_heap_.back();
      min_heap_.pop_back();
      if (min_heap_.empty()) break;
    }
    Heapify(0);
  }
  *eos = min_heap_.empty();
  return Status::OK;
}

}  // namespace orvex
