// Copyright (c) the Orvex developers.

#include "exec/select-node.h"

#include "runtime/runtime-state.h"
#include "runtime/tuple-row.h"
#include "util/stopwatch.h"

namespace orvex {

// Pulls batches from the child and copies passing rows into the caller's batch, keeping its place
// between calls. Prepare creates the child batch, Open opens the child, and GetNext alternates
// between refilling that batch and running CopyRows. The batch, the row index and the child's end
// flag together form the resume point, so a call may stop in mid-batch and the next one goes on
// from there.
SelectNode::SelectNode(ObjectPool* pool, const TPlanNode& tnode, const DescriptorTbl& descs)
  : ExecNode(pool, tnode, descs), child_row_idx_(0), child_eos_(false) {}

Status SelectNode::Prepare(RuntimeState* state) {
  Status status = ExecNode::Prepare(state);
  if (!status.ok()) return status;
  if (children_.size() != 1) {
    return Status("Select node " + std::to_string(id_) + " has " +
                  std::to_string(children_.size()) + " children instead of one.");
  }
  child_batch_.reset(
      new RowBatch(child(0)->row_desc(), state->batch_size(), mem_tracker()));
  return Status::OK;
}

Status SelectNode::Open(RuntimeState* state) {
  Status status = ExecNode::Open(state);
  if (!status.ok()) return status;
  return child(0)->Open(state);
}

Status SelectNode::GetNext(RuntimeState* state, RowBatch* row_batch, bool* eos) {
  Status status = GetNextPrologue(state);
  if (!status.ok()) return status;
  ScopedTimer<MonotonicStopWatch> timer(runtime_profile_->total_time_counter());

  // The child can report its end along with its last rows, so the flag alone does not mean that
  // those rows have been examined.
  auto child_done = [this]() {
    return child_eos_ && child_row_idx_ == child_batch_->num_rows();
  };
  if (ReachedLimit() || child_done()) {
    *eos = true;
    return Status::OK;
  }
  *eos = false;
  while (true) {
    // Also true on the first call, when the index is 0 and the batch is still empty.
    if (child_row_idx_ == child_batch_->num_rows()) {
      // The rows handed out so far point into this batch's memory.
      child_batch_->TransferResourceOwnership(row_batch);
      child_batch_->Reset();
      status = child(0)->GetNext(state, child_batch_.get(), &child_eos_);
      if (!status.ok()) return status;
      child_row_idx_ = 0;
    }
    if (CopyRows(row_batch)) {
      *eos = ReachedLimit() || child_done();
      return Status::OK;
    }
    if (child_eos_) {
      *eos = true;
      return Status::OK;
    }
  }
}

bool SelectNode::CopyRows(RowBatch* output_batch) {
  const int num_conjuncts = static_cast<int>(conjuncts_.size());
  while (child_row_idx_ < child_batch_->num_rows()) {
    int dst_idx = output_batch->AddRow();
    // Tested before the index advances, so the row that found no room is examined again on the
    // next call.
    if (dst_idx == RowBatch::INVALID_ROW_INDEX) return true;
    TupleRow* src_row = child_batch_->GetRow(child_row_idx_);
    ++child_row_idx_;
    if (EvalConjuncts(conjuncts_.data(), num_conjuncts, src_row)) {
      // The child's width: the output may be wider (a join's probe batch),
      // and only the child's leading tuples are ours to fill.
      child_batch_->CopyRow(src_row, output_batch->GetRow(dst_idx));
      // A rejected row skips this commit, so it does not count as output.
      output_batch->CommitLastRow();
      ++num_rows_returned_;
      rows_returned_counter_->Set(num_rows_returned_);
      if (ReachedLimit()) return true;
    }
  }
  // The child batch is used up here; a full output must be returned before GetNext refills, while
  // false asks for more rows.
  return output_batch->AtCapacity();
}

void SelectNode::Close(RuntimeState* state) {
  if (is_closed()) return;
  // Freed before the base class closes, because the batch was created against this node's memory
  // tracker.
  child_batch_.reset();
  ExecNode::Close(state);
}

}  // namespace orvex
