// Copyright (c) the Orvex developers.

#include "exec/cross-join-node.h"

#include <algorithm>
#include <sstream>

#include <glog/logging.h>

#include "runtime/mem-pool.h"
#include "runtime/row-batch.h"
#include "runtime/runtime-state.h"
#include "runtime/tuple-row.h"
#include "util/object-pool.h"
#include "util/runtime-profile.h"
#include "util/stopwatch.h"

namespace orvex {

// Joins by nested loops over a build side held in memory. The base's Open has ConstructBuildSide
// gather the right child's batches into a list, then InitGetNext puts the build cursor at its
// start. GetNext pairs rows until the output is full, the limit is met or the left side ends. The
// left position, the current left row and the build cursor survive between calls, so a full output
// batch can interrupt a left row midway.
CrossJoinNode::CrossJoinNode(ObjectPool* pool, const TPlanNode& tnode, const DescriptorTbl& descs)
  : BlockingJoinNode("CrossJoinNode", TJoinOp::CROSS_JOIN, pool, tnode, descs) {}

CrossJoinNode::~CrossJoinNode() {}

Status CrossJoinNode::Prepare(RuntimeState* state) {
  DCHECK_EQ(join_op_, TJoinOp::CROSS_JOIN);
  Status status = BlockingJoinNode::Prepare(state);
  if (!status.ok()) return status;
  // ConstructBuildSide allocates from this pool during Open, so it must exist once Prepare
  // succeeds.
  build_batch_pool_.reset(new ObjectPool());
  return Status::OK;
}

void CrossJoinNode::Close(RuntimeState* state) {
  if (is_closed()) return;
  // The list goes first because it refers to batches the pool is about to delete.
  build_batches_.Reset();
  // Frees every build batch and returns its memory to the tracker before the
  // base checks that nothing is left.
  build_batch_pool_.reset();
  BlockingJoinNode::Close(state);
}

RowBatch* CrossJoinNode::CompactBuildBatch(RuntimeState* state, RowBatch* batch) {
  // The caller tests only for I/O buffers, so the batch may have no rows; the capacity is then 1
  // instead of 0.
  RowBatch* copy = build_batch_pool_->Add(
      new RowBatch(child(1)->row_desc(), std::max(batch->num_rows(), 1), mem_tracker()));
  // The emptied batch stays in the pool.
  CopyBuildBatch(batch, copy);
  return copy;
}

Status CrossJoinNode::ConstructBuildSide(RuntimeState* state) {
  Status status = child(1)->Open(state);
  if (!status.ok()) return status;
  bool eos = false;
  while (!eos) {
    // The pool owns the batch from the start, so the early returns below leak nothing: Close frees
    // it.
    RowBatch* batch = build_batch_pool_->Add(
        new RowBatch(child(1)->row_desc(), state->batch_size(), mem_tracker()));
    if (state->is_cancelled()) return Status::CANCELLED;
    status = state->CheckQueryState();
    if (!status.ok()) return status;
    status = child(1)->GetNext(state, batch, &eos);
    if (!status.ok()) return status;
    if (batch->num_io_buffers() > 0) batch = CompactBuildBatch(state, batch);
    // Started after the child's GetNext, so the build timer leaves out the time spent producing
    // the rows.
    ScopedTimer<MonotonicStopWatch> timer(build_timer_);
    build_batches_.AddRowBatch(batch);
    // VLOG evaluates its argument only when the level is on, so the text of the whole list is
    // normally not built.
    VLOG(3) << BuildListDebugString();
    build_row_counter_->Set(build_batches_.total_num_rows());
  }
  return Status::OK;
}

void CrossJoinNode::InitGetNext(TupleRow* first_left_row) {
  current_build_row_ = build_batches_.Iterator();
}

Status CrossJoinNode::GetNext(RuntimeState* state, RowBatch* output_batch, bool* eos) {
  Status status = GetNextPrologue(state);
  if (!status.ok()) return status;
  ScopedTimer<MonotonicStopWatch> total_timer(runtime_profile_->total_time_counter());
  if (ReachedLimit() || eos_) {
    *eos = true;
    return Status::OK;
  }
  ScopedTimer<MonotonicStopWatch> timer(left_child_timer_);
  while (!eos_) {
    int64_t max_added_rows = output_batch->capacity() - output_batch->num_rows();
    // A limit_ of -1 means no limit. With 24 free rows, a limit of 10 and 4 rows returned, at most
    // 6 are added.
    if (limit_ != -1) max_added_rows = std::min(max_added_rows, limit_ - num_rows_returned_);
    if (max_added_rows <= 0) break;
    num_rows_returned_ +=
        ProcessLeftChildBatch(output_batch, left_batch_.get(), static_cast<int>(max_added_rows));
    rows_returned_counter_->Set(num_rows_returned_);

    if (ReachedLimit() || output_batch->AtCapacity()) {
      *eos = ReachedLimit();
      break;
    }
    // Both must hold: the last left row is taken before it has met all build rows.
    if (current_build_row_.AtEnd() && left_batch_pos_ == left_batch_->num_rows()) {
      // Rows handed out so far point into the left batch.
      left_batch_->TransferResourceOwnership(output_batch);
      left_batch_pos_ = 0;
      if (output_batch->AtCapacity()) break;
      // Tested only once the batch is used up, because the child can deliver its last rows
      // together with the end flag.
      if (left_side_eos_) {
        *eos = eos_ = true;
        break;
      }
      // The timer measures the pairing, so it pauses while the left child works.
      timer.Stop();
      status = child(0)->GetNext(state, left_batch_.get(), &left_side_eos_);
      timer.Start();
      if (!status.ok()) return status;
      left_child_row_counter_->Update(left_batch_->num_rows());
    }
  }
  return Status::OK;
}

int CrossJoinNode::ProcessLeftChildBatch(RowBatch* output_batch, RowBatch* left_batch,
                                         int max_added_rows) {
  int row_idx = output_batch->AddRows(max_added_rows);
  CHECK_NE(row_idx, RowBatch::INVALID_ROW_INDEX);
  uint8_t* out_row_mem = reinterpret_cast<uint8_t*>(output_batch->GetRow(row_idx));
  const int row_size = output_batch->row_byte_size();
  Expr* const* conjuncts = conjuncts_.data();
  const int num_conjuncts = static_cast<int>(conjuncts_.size());
  int rows_returned = 0;
  while (true) {
    while (!current_build_row_.AtEnd()) {
      TupleRow* out_row = reinterpret_cast<TupleRow*>(out_row_mem);
      CreateOutputRow(out_row, current_left_child_row_, current_build_row_.GetRow());
      // Advanced before the filter and the return, so no pair is met twice. With two left rows,
      // three build rows, no conjuncts and room for four, the call ends after the second left
      // row's first pair, and the next call resumes at its second build row.
      current_build_row_.Next();
      // The output position has not moved, so the next pair overwrites the rejected one.
      if (!EvalConjuncts(conjuncts, num_conjuncts, out_row)) continue;
      ++rows_returned;
      if (rows_returned == max_added_rows) {
        output_batch->CommitRows(rows_returned);
        return rows_returned;
      }
      out_row_mem += row_size;
    }
    // Also the way a fresh left batch starts: the cursor is still at its end, so the inner loop is
    // skipped and row 0 is taken here. With an empty build side, left rows are used up without
    // output.
    if (left_batch_pos_ == left_batch->num_rows()) break;
    current_left_child_row_ = left_batch->GetRow(left_batch_pos_++);
    current_build_row_ = build_batches_.Iterator();
  }
  output_batch->CommitRows(rows_returned);
  return rows_returned;
}

std::string CrossJoinNode::BuildListDebugString() {
  std::stringstream out;
  out << "BuildList(";
  out << build_batches_.DebugString(child(1)->row_desc());
  out << ")";
  return out.str();
}

}  // namespace orvex
