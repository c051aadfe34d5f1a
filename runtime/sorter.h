// Copyright (c) the Orvex developers.
//
// Sorts any number of rows within a budget of buffered-block-manager buffers.
// Each input row becomes a sort tuple in the current run: fixed-length parts
// back to back in fixed-length blocks, string bytes in variable-length
// blocks. When a run can get no further block it is sorted in place (a
// quicksort over the tuples in their blocks), unpinned so that the manager
// may write it to scratch, and a new run starts. At the end of the input the
// rows come straight from the only run, or from a merge of all runs preceded
// by as many intermediate merges as the budget needs.
//
// The budget B is the manager's available_allocated_buffers(). A merge pins
// one fixed-length block per input run, plus one variable-length block when
// the sort tuple has string slots, so a sorter needs at least three runs' worth
// (MinBuffersRequired); with less, AddBatch and InputDone fail.

#ifndef ORVEX_RUNTIME_SORTER_H
#define ORVEX_RUNTIME_SORTER_H

#include <cstdint>
#include <list>
#include <memory>
#include <vector>

#include "common/status.h"
#include "runtime/buffered-block-mgr.h"
#include "runtime/sorted-run-merger.h"
#include "runtime/tuple-row-compare.h"
#include "util/object-pool.h"
#include "util/runtime-profile.h"

namespace orvex {

class Expr;
class MemTracker;
class RowBatch;
class RowDescriptor;
class RuntimeState;

class Sorter {
 public:
  // Rows in and out have the layout of 'output_row_desc': one tuple, the sort
  // tuple, whose materialized slots 'sort_tuple_slot_exprs' fill from an
  // input row. None of the pointers is owned.
  Sorter(const TupleRowComparator& compare_less_than,
         const std::vector<Expr*>& sort_tuple_slot_exprs, BufferedBlockMgr* block_mgr,
         RowDescriptor* output_row_desc, MemTracker* mem_tracker, RuntimeProfile* profile,
         RuntimeState* state);
  ~Sorter();

  Sorter(const Sorter&) = delete;
  Sorter& operator=(const Sorter&) = delete;

  Status AddBatch(RowBatch* batch);
  // Once, after the last AddBatch.
  Status InputDone();
  // Rows point into the sorter's pinned run or are deep copies in 'batch'.
  Status GetNext(RowBatch* batch, bool* eos);

  // Buffers a sorter needs: three runs' worth of pinned blocks.
  static int MinBuffersRequired(const RowDescriptor* row_desc);
  // The block size for a sort within 'budget' bytes (0 or less: none):
  // small enough that the budget holds MERGE_TARGET_BUFFERS blocks, so that
  // one merge reads the next block of that many runs' worth at once (the
  // merge width is the budget's buffers over the blocks a run pins), and a
  // power of two between MIN_BLOCK_SIZE and 'max_block_size' (the I/O
  // manager's largest buffer, which a large budget uses). A tuple's string
  // data must fit one block, so smaller blocks are not taken.
  static int64_t BlockSizeForBudget(int64_t budget, int64_t max_block_size);
  static constexpr int64_t MERGE_TARGET_BUFFERS = 64;
  static constexpr int64_t MIN_BLOCK_SIZE = 512 * 1024;

  // Memory a merge over 'available_blocks' buffers takes beside the blocks.
  static uint64_t EstimateMergeMem(uint64_t available_blocks, const RowDescriptor* row_desc,
                                   int merge_batch_size);

  // Whether spilled runs read their next block ahead (on unless turned off,
  // which a benchmark does to weigh what it gains).
  void set_read_ahead(bool read_ahead) { read_ahead_ = read_ahead; }

 private:
  class Run;
  class TupleSorter;
  friend class SorterTestPeer;

  Status SortRun();
  Status MergeIntermediateRuns();
  Status CreateMerger(int num_runs);
  // The first error that keeps the sorter from working at all.
  Status CheckInit();
  int blocks_per_run() const { return has_var_len_slots_ ? 2 : 1; }
  // What the in-memory sorts cost: comparisons and deepest recursion.
  int64_t in_mem_sort_comparisons() const;
  int in_mem_sort_max_depth() const;
  Status UnpinUnsortedRun();

  RuntimeState* const state_;
  TupleRowComparator compare_less_than_;
  std::unique_ptr<TupleSorter> in_mem_tuple_sorter_;
  BufferedBlockMgr* const block_mgr_;
  bool has_var_len_slots_;
  Run* unsorted_run_ = nullptr;
  std::list<Run*> sorted_runs_;
  RowDescriptor* const output_row_desc_;
  std::vector<Expr*> sort_tuple_slot_exprs_;
  MemTracker* const mem_tracker_;
  std::unique_ptr<SortedRunMerger> merger_;
  ObjectPool obj_pool_;
  RuntimeProfile* const profile_;
  RuntimeProfile::Counter* initial_runs_counter_;
  RuntimeProfile::Counter* num_merges_counter_;
  RuntimeProfile::Counter* in_mem_sort_timer_;
  RuntimeProfile::Counter* sorted_data_size_;
  // Set at construction when the budget is too small or the first run got
  // no block.
  Status init_status_;
  bool read_ahead_ = true;
};

}  // namespace orvex

#endif
