// Copyright (c) the Orvex developers.
//
// Merges streams of row batches, each sorted by one ordering, into one sorted
// stream. Each stream sits in a binary min-heap keyed by its current row; an
// output row is the heap's top, after which that stream advances and sinks
// back into place: about two comparisons per heap level per row. Where the
// first key allows, each stream keeps a number summing up its current row's
// first key (in order), and a comparison reads the rows only when those tie.
//
// A stream is a batch function that hands out its next batch (at least one
// row; the stream keeps owning it) or none at the end. With deep copy each
// output row is copied, tuples and strings, into the output batch, so a
// stream may reuse its batch for the next call (the sorter's runs do). Without
// it only tuple pointers are copied and a batch's memory goes to the output
// batch being filled when its stream moves past it (the merging exchange).

#ifndef ORVEX_RUNTIME_SORTED_RUN_MERGER_H
#define ORVEX_RUNTIME_SORTED_RUN_MERGER_H

#include <cstdint>
#include <functional>
#include <vector>

#include "common/status.h"
#include "runtime/tuple-row-compare.h"
#include "util/object-pool.h"
#include "util/runtime-profile.h"

namespace orvex {

class RowBatch;
class RowDescriptor;
class TupleRow;

class SortedRunMerger {
 public:
  typedef std::function<Status(RowBatch**)> RunBatchSupplier;

  SortedRunMerger(const TupleRowComparator& compare_less_than, RowDescriptor* row_desc,
                  RuntimeProfile* profile, bool deep_copy_input);

  // Once, before GetNext: one function per input stream.
  Status Prepare(const std::vector<RunBatchSupplier>& input_runs);

  // Fills 'output_batch' with the next rows in order; '*eos' once every
  // stream has ended (possibly together with rows).
  Status GetNext(RowBatch* output_batch, bool* eos);

  // Comparisons made so far; what the heap costs per row.
  int64_t num_comparisons() const { return num_comparisons_; }

 private:
  class BatchedRowSupplier;

  // Sifts the element at 'parent_index' down to its place.
  void Heapify(int parent_index);

  // Inlined into the walk down; the full comparison, needed only when the
  // first keys' prefixes tie, is not.
  __attribute__((always_inline)) inline bool Less(BatchedRowSupplier* a, BatchedRowSupplier* b);
  __attribute__((noinline)) bool LessRows(BatchedRowSupplier* a, BatchedRowSupplier* b);

  std::vector<BatchedRowSupplier*> min_heap_;
  TupleRowComparator compare_less_than_;
  // The comparator summarises a row's first key in a number
  // (TupleRowComparator::FirstKeyPrefix): each stream keeps its current
  // row's, and comparisons look at the prefixes first.
  const bool use_prefix_;
  RowDescriptor* input_row_desc_;
  bool deep_copy_input_;
  ObjectPool pool_;
  RuntimeProfile::Counter* get_next_timer_;
  RuntimeProfile::Counter* get_next_batch_timer_;
  int64_t num_comparisons_ = 0;
};

}  // namespace orvex

#endif
