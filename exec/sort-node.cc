// Copyright (c) the Orvex developers.

#include "exec/sort-node.h"

#include <algorithm>
#include <sstream>

#include <gflags/gflags.h>

#include "exprs/expr.h"
#include "runtime/disk-io-mgr.h"
#include "runtime/mem-tracker.h"
#include "runtime/row-batch.h"
#include "runtime/runtime-state.h"
#include "runtime/tuple-row-compare.h"
#include "util/stopwatch.h"

// In bytes. It caps the sort only when the query has no limit and more than this is spare;
// otherwise the budget is worked out from the spare memory.
DEFINE_int64(max_sort_memory, 1606418432,
             "Maximum sort memory to use if no query/process limit is specified.");

namespace orvex {

// The constructor reads the plan before Init has checked it, hence the test for a sort
// description; a missing offset counts as 0.
SortNode::SortNode(ObjectPool* pool, const TPlanNode& tnode, const DescriptorTbl& descs)
  : ExecNode(pool, tnode, descs),
    offset_(tnode.__isset.sort_node && tnode.sort_node.__isset.offset ? tnode.sort_node.offset
                                                                      : 0),
    num_rows_skipped_(0) {}

SortNode::~SortNode() {}

Status SortNode::Init(const TPlanNode& tnode) {
  RETURN_IF_ERROR(ExecNode::Init(tnode));
  if (!tnode.__isset.sort_node) return Status("A sort node's plan lacks its sort description.");
  if (offset_ < 0) return Status("A sort node's offset must not be negative.");
  sort_info_ = tnode.sort_node.sort_info;
  RETURN_IF_ERROR(sort_exec_exprs_.Init(sort_info_, pool_));
  is_asc_order_ = sort_info_.is_asc_order;
  nulls_first_ = sort_info_.nulls_first;
  return Status::OK;
}

Status SortNode::Prepare(RuntimeState* state) {
  ScopedTimer<MonotonicStopWatch> timer(runtime_profile_->total_time_counter());
  RETURN_IF_ERROR(ExecNode::Prepare(state));
  if (children_.size() != 1) {
    return Status("Sort node " + std::to_string(id_) + " has " +
                  std::to_string(children_.size()) + " children instead of one.");
  }
  // Runs before Open hands the directions and slot expressions to the comparator and the sorter.
  RETURN_IF_ERROR(sort_exec_exprs_.CheckSortTuple(sort_info_, row_descriptor_));
  return sort_exec_exprs_.Prepare(state, child(0)->row_desc(), row_descriptor_);
}

// Blocking: the whole input is read and sorted into runs here, so GetNext only hands out rows. The
// ordering expressions must be open before the sorter can compare, and the block manager is sized
// from the memory still spare once the child has opened.
Status SortNode::Open(RuntimeState* state) {
  ScopedTimer<MonotonicStopWatch> timer(runtime_profile_->total_time_counter());
  RETURN_IF_ERROR(ExecNode::Open(state));
  RETURN_IF_ERROR(sort_exec_exprs_.Open(state));
  if (state->is_cancelled()) return Status::CANCELLED;
  RETURN_IF_ERROR(state->CheckQueryState());
  RETURN_IF_ERROR(child(0)->Open(state));
  RETURN_IF_ERROR(CreateBlockMgr(state));
  TupleRowComparator less_than(sort_exec_exprs_.lhs_ordering_exprs(),
                               sort_exec_exprs_.rhs_ordering_exprs(), is_asc_order_,
                               nulls_first_);
  sorter_.reset(new Sorter(less_than, sort_exec_exprs_.sort_tuple_slot_exprs(), block_mgr_.get(),
                           &row_descriptor_, mem_tracker(), runtime_profile(), state));
  RETURN_IF_ERROR(SortInput(state));
  // Every input row is in the sorter before the first output row.
  child(0)->Close(state);
  return Status::OK;
}

// A batch can carry rows together with eos, so it is added before eos is tested. InputDone must
// follow the last batch and precede the first GetNext on the sorter.
Status SortNode::SortInput(RuntimeState* state) {
  RowBatch batch(child(0)->row_desc(), state->batch_size(), mem_tracker());
  bool eos = false;
  do {
    batch.Reset();
    RETURN_IF_ERROR(child(0)->GetNext(state, &batch, &eos));
    RETURN_IF_ERROR(sorter_->AddBatch(&batch));
    RETURN_IF_ERROR(state->CheckQueryState());
  } while (!eos);
  return sorter_->InputDone();
}

Status SortNode::GetNext(RuntimeState* state, RowBatch* row_batch, bool* eos) {
  ScopedTimer<MonotonicStopWatch> timer(runtime_profile_->total_time_counter());
  RETURN_IF_ERROR(GetNextPrologue(state));
  // A limit of 0 ends here on the first call, without asking the sorter for rows.
  if (ReachedLimit()) {
    *eos = true;
    return Status::OK;
  }
  *eos = false;
  DCHECK_EQ(row_batch->num_rows(), 0);
  RETURN_IF_ERROR(sorter_->GetNext(row_batch, eos));
  // With offset 5 and batches of 3, the first batch brings the count to 3 and is dropped whole;
  // the second brings it to 6, so one row is kept. The count then stays at or above the offset,
  // and later calls skip nothing. If the input ends first, the caller gets an empty batch with
  // eos.
  while (num_rows_skipped_ < offset_) {
    num_rows_skipped_ += row_batch->num_rows();
    // In 64 bits: an offset beyond 2^31 must not turn into a row count.
    int64_t rows_to_keep = num_rows_skipped_ - offset_;
    if (rows_to_keep <= 0) {
      // Skipped rows may own deep copies in the batch's pool.
      row_batch->Reset();
    } else {
      int keep = static_cast<int>(std::min<int64_t>(rows_to_keep, row_batch->num_rows()));
      // The rows to keep are the batch's last ones, while set_num_rows cuts from the end, so they
      // move to the front first.
      row_batch->CopyRows(0, row_batch->num_rows() - keep, keep);
      row_batch->set_num_rows(keep);
    }
    if (rows_to_keep > 0 || *eos) break;
    RETURN_IF_ERROR(sorter_->GetNext(row_batch, eos));
  }
  num_rows_returned_ += row_batch->num_rows();
  // The count runs over all calls and may overshoot within a batch: with limit 3 and 15 rows left
  // after the offset, 15 - (15 - 3) leaves 3.
  if (ReachedLimit()) {
    row_batch->set_num_rows(
        static_cast<int>(row_batch->num_rows() - (num_rows_returned_ - limit_)));
    // The rows handed out, not the rows the sorter gave.
    num_rows_returned_ = limit_;
    *eos = true;
  }
  rows_returned_counter_->Set(num_rows_returned_);
  return Status::OK;
}

// May be called more than once, and after an Open that failed before the block manager existed.
void SortNode::Close(RuntimeState* state) {
  if (is_closed()) return;
  sort_exec_exprs_.Close(state);
  if (block_mgr_ != nullptr) block_mgr_->Close();
  block_mgr_.reset();
  sorter_.reset();
  ExecNode::Close(state);
}

// Pairs the two vectors by index, so it relies on their having equal length.
void SortNode::DebugString(int indentation_level, std::stringstream* out) const {
  *out << std::string(indentation_level * 2, ' ') << "SortNode("
       << Expr::DebugString(sort_exec_exprs_.lhs_ordering_exprs());
  for (size_t i = 0; i < is_asc_order_.size(); ++i) {
    *out << (i > 0 ? " " : "") << (is_asc_order_[i] ? "asc" : "desc") << " nulls "
         << (nulls_first_[i] ? "first" : "last");
  }
  ExecNode::DebugString(indentation_level, out);
  *out << ")";
}

// Sets min_mem in every case, since the caller's error message needs it, but limit only when it
// returns true. The limit covers the sorter's blocks alone; the merge memory is already taken off.
bool SortNode::ComputeBlockMgrLimit(int64_t spare, bool query_has_limit, int64_t max_sort_memory,
                                    uint64_t merge_mem, int64_t block_size, int min_buffers,
                                    int64_t* min_mem, int64_t* limit) {
  // 64 bits throughout: 8 MiB blocks x 256 buffers overflow an int.
  *min_mem = static_cast<int64_t>(merge_mem) + block_size * min_buffers;
  if (spare > max_sort_memory && !query_has_limit) {
    *limit = max_sort_memory;
    return true;
  }
  if (spare < *min_mem) return false;
  // Leaves free a fifth of the spare memory or 100 MiB, whichever is more. For 1 GiB spare the
  // fifth is more, giving 858993472; below 500 MiB the fixed 100 MiB decides.
  int64_t budget = std::min(static_cast<int64_t>(static_cast<float>(spare) * 0.8f),
                            spare - 104857600);
  *limit = std::max(budget, *min_mem) - static_cast<int64_t>(merge_mem);
  return true;
}

Status SortNode::CreateBlockMgr(RuntimeState* state) {
  int64_t spare = mem_tracker()->SpareCapacity();
  int min_buffers = BufferedBlockMgr::GetNumReservedBlocks() +
                    Sorter::MinBuffersRequired(&row_descriptor_);
  int64_t block_size = state->io_mgr()->max_read_buffer_size();
  bool query_has_limit =
      state->query_mem_tracker() != nullptr && state->query_mem_tracker()->has_limit();
  int64_t limit = 0;
  int64_t min_mem = 0;
  if (!(spare > FLAGS_max_sort_memory && !query_has_limit)) {
    // Fails before the minimum is known, so the bytes needed are given as 0.
    if (spare < 0) return state->SetMemLimitExceeded(mem_tracker(), 0);
  }
  // The estimate grows with the number of blocks that fit in the spare memory, 128 for 1 GiB in 8
  // MiB blocks. Only a positive spare is divided and made unsigned.
  uint64_t merge_mem =
      spare > 0 ? Sorter::EstimateMergeMem(static_cast<uint64_t>(spare / block_size),
                                           &row_descriptor_, state->batch_size())
                : Sorter::EstimateMergeMem(0, &row_descriptor_, state->batch_size());
  if (!ComputeBlockMgrLimit(spare, query_has_limit, FLAGS_max_sort_memory, merge_mem, block_size,
                            min_buffers, &min_mem, &limit)) {
    std::stringstream error;
    error << "Sort Memory " << spare << " bytes is less than minimum "
          << "required memory " << min_mem << " bytes."
          << " block size = " << block_size << " bytes.";
    state->LogError(error.str());
    return state->SetMemLimitExceeded(mem_tracker(), min_mem);
  }
  // The limit was worked out for the largest blocks; smaller ones need less,
  // and give a small budget the merge width of enough buffers (the passes
  // and the scratch bytes of a sort larger than memory fall with it).
  block_size = Sorter::BlockSizeForBudget(limit, block_size);
  block_mgr_.reset(BufferedBlockMgr::Create(state, mem_tracker(), runtime_profile(), limit,
                                            block_size, min_buffers));
  return Status::OK;
}

}  // namespace orvex
