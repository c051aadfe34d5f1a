// Copyright (c) the Orvex developers.

#include "exec/union-node.h"

#include <climits>

#include "exprs/expr.h"
#include "runtime/descriptors.h"
#include "runtime/mem-pool.h"
#include "runtime/raw-value.h"
#include "runtime/runtime-state.h"
#include "runtime/tuple-row.h"
#include "runtime/tuple.h"
#include "util/stopwatch.h"

namespace orvex {

// Turns child rows and constant expression lists into tuples written straight into the caller's
// batch. Init builds the expression trees, Prepare checks each list against the materialized
// slots, and Open opens the expressions and fetches the first child's first batch. GetNext resumes
// from child_idx_, child_row_idx_ and const_result_expr_idx_, which carry the position from one
// call to the next, and leaves the work on rows to EvalAndMaterializeExprs. In GetNext a null
// child_row_batch_ means that the current child has still to be opened.
UnionNode::UnionNode(ObjectPool* pool, const TPlanNode& tnode, const DescriptorTbl& descs)
  : ExecNode(pool, tnode, descs),
    tuple_id_(tnode.__isset.union_node ? tnode.union_node.tuple_id : -1),
    tuple_desc_(nullptr),
    const_result_expr_idx_(0),
    child_idx_(0),
    child_eos_(false),
    child_row_idx_(0) {}

Status UnionNode::Init(const TPlanNode& tnode) {
  Status status = ExecNode::Init(tnode);
  if (!status.ok()) return status;
  // Plans arrive over RPC: a malformed one fails the fragment, not the
  // daemon.
  if (!tnode.__isset.union_node) {
    return Status("Union node " + std::to_string(id_) + " has no union description.");
  }
  for (const std::vector<TExpr>& texprs : tnode.union_node.const_expr_lists) {
    std::vector<Expr*> exprs;
    status = Expr::CreateExprTrees(pool_, texprs, &exprs);
    if (!status.ok()) return status;
    const_result_expr_lists_.push_back(exprs);
  }
  // The order of the plan is kept: Prepare and GetNext pair list i with child i.
  for (const std::vector<TExpr>& texprs : tnode.union_node.result_expr_lists) {
    std::vector<Expr*> exprs;
    status = Expr::CreateExprTrees(pool_, texprs, &exprs);
    if (!status.ok()) return status;
    result_expr_lists_.push_back(exprs);
  }
  return Status::OK;
}

namespace {

// Each expression writes its value into the slot of the same position, so
// the list must match the slots one for one, in type and width.
Status CheckExprList(const std::vector<Expr*>& exprs,
                     const std::vector<SlotDescriptor*>& slots, int node_id,
                     const std::string& what) {
  // EvalAndMaterializeExprs indexes the expressions by slot position, so a shorter list would be
  // read past its end.
  if (exprs.size() != slots.size()) {
    return Status("Union node " + std::to_string(node_id) + ": " + what + " has " +
                  std::to_string(exprs.size()) + " expressions for " +
                  std::to_string(slots.size()) + " materialized slots.");
  }
  for (size_t i = 0; i < exprs.size(); ++i) {
    const ColumnType& expr_type = exprs[i]->type();
    const ColumnType& slot_type = slots[i]->type();
    // The type tag alone is not enough, because a parameterised type can have one tag and several
    // widths; the slot size must agree too.
    if (expr_type.type != slot_type.type || expr_type.GetSlotSize() != slot_type.GetSlotSize()) {
      return Status("Union node " + std::to_string(node_id) + ": " + what + " gives " +
                    expr_type.DebugString() + " for slot " + std::to_string(i) + " of type " +
                    slot_type.DebugString() + ".");
    }
  }
  return Status::OK;
}

}  // namespace

Status UnionNode::Prepare(RuntimeState* state) {
  Status status = ExecNode::Prepare(state);
  if (!status.ok()) return status;
  tuple_desc_ = state->desc_tbl().GetTupleDescriptor(tuple_id_);
  if (tuple_desc_ == nullptr) {
    return Status("Union node " + std::to_string(id_) + " names output tuple " +
                  std::to_string(tuple_id_) + ", which the descriptor table lacks.");
  }
  // Output rows are that one tuple; a row layout of other tuples would be
  // read past its end.
  if (row_descriptor_.tuple_descriptors().size() != 1 ||
      row_descriptor_.tuple_descriptors()[0] != tuple_desc_) {
    return Status("Union node " + std::to_string(id_) + " must return rows of its tuple " +
                  std::to_string(tuple_id_) + " alone.");
  }
  // child_idx_ indexes both vectors in GetNext, so they must be equally long.
  if (result_expr_lists_.size() != children_.size()) {
    return Status("Union node " + std::to_string(id_) + " has " +
                  std::to_string(result_expr_lists_.size()) + " result lists for " +
                  std::to_string(children_.size()) + " children.");
  }
  // The order of this vector fixes which expression fills which slot, so it has to be complete
  // before the CheckExprList calls below.
  for (SlotDescriptor* slot : tuple_desc_->slots()) {
    if (slot->is_materialized()) materialized_slots_.push_back(slot);
  }
  for (size_t i = 0; i < const_result_expr_lists_.size(); ++i) {
    // Constant lists have no input row, so they get this node's own row descriptor; the result
    // lists below read child rows and get the descriptor of their child.
    status = Expr::Prepare(const_result_expr_lists_[i], state, row_desc(), true);
    if (!status.ok()) return status;
    status = CheckExprList(const_result_expr_lists_[i], materialized_slots_, id_,
                           "constant list " + std::to_string(i));
    if (!status.ok()) return status;
  }
  for (size_t i = 0; i < result_expr_lists_.size(); ++i) {
    status = Expr::Prepare(result_expr_lists_[i], state, child(i)->row_desc(), true);
    if (!status.ok()) return status;
    status = CheckExprList(result_expr_lists_[i], materialized_slots_, id_,
                           "result list " + std::to_string(i));
    if (!status.ok()) return status;
  }
  return Status::OK;
}

Status UnionNode::Open(RuntimeState* state) {
  Status status = ExecNode::Open(state);
  if (!status.ok()) return status;
  for (const std::vector<Expr*>& exprs : const_result_expr_lists_) {
    status = Expr::Open(exprs, state);
    if (!status.ok()) return status;
  }
  for (const std::vector<Expr*>& exprs : result_expr_lists_) {
    status = Expr::Open(exprs, state);
    if (!status.ok()) return status;
  }
  // Only the first child is opened here; GetNext opens each later one when it gets there. A union
  // of constants alone has nothing to open.
  if (!children_.empty()) return OpenCurrentChild(state);
  return Status::OK;
}

Status UnionNode::OpenCurrentChild(RuntimeState* state) {
  CHECK_LT(child_idx_, num_children());
  // A new batch is made for each child because its layout follows that child's row descriptor.
  child_row_batch_.reset(
      new RowBatch(child(child_idx_)->row_desc(), state->batch_size(), mem_tracker()));
  Status status = child(child_idx_)->Open(state);
  if (!status.ok()) return status;
  // child_eos_ can come back true together with rows, so the batch must be used up before the flag
  // is acted on.
  status = child(child_idx_)->GetNext(state, child_row_batch_.get(), &child_eos_);
  if (!status.ok()) return status;
  child_row_idx_ = 0;
  return Status::OK;
}

Status UnionNode::GetNext(RuntimeState* state, RowBatch* row_batch, bool* eos) {
  Status status = GetNextPrologue(state);
  if (!status.ok()) return status;
  ScopedTimer<MonotonicStopWatch> timer(runtime_profile_->total_time_counter());

  // Every row is committed before the limit is looked at, so a limit
  // already reached (limit 0 included) must stop before the first row.
  if (ReachedLimit()) {
    *eos = true;
    return Status::OK;
  }
  *eos = false;

  // One zeroed block holds every tuple this batch can take.
  int64_t block_size = static_cast<int64_t>(row_batch->capacity()) * tuple_desc_->byte_size();
  // The product is taken in 64 bits because Tuple::Create is given an int: 1024 tuples of
  // 2,097,152 bytes make 2,147,483,648, one more than INT_MAX.
  if (block_size > INT_MAX) {
    return Status("Union node " + std::to_string(id_) + ": a batch of " +
                  std::to_string(row_batch->capacity()) + " tuples of " +
                  std::to_string(tuple_desc_->byte_size()) + " bytes is too large.");
  }
  Tuple* tuple = Tuple::Create(static_cast<int>(block_size), row_batch->tuple_data_pool());

  while (child_idx_ < num_children()) {
    if (child_row_batch_ == nullptr) {
      status = OpenCurrentChild(state);
      if (!status.ok()) return status;
    }
    while (true) {
      // True leaves the child open and child_row_idx_ in place, so the next call goes on with the
      // following row of the same batch.
      if (EvalAndMaterializeExprs(result_expr_lists_[child_idx_], false, &tuple, row_batch)) {
        *eos = ReachedLimit();
        return Status::OK;
      }
      if (child_eos_) break;
      // The batch can be reset here since its rows have all been evaluated and their values copied
      // to the output pool.
      child_row_batch_->Reset();
      status = child(child_idx_)->GetNext(state, child_row_batch_.get(), &child_eos_);
      if (!status.ok()) return status;
      child_row_idx_ = 0;
    }
    // A drained child is closed before the next one is opened, so their resources need not be held
    // together.
    child(child_idx_)->Close(state);
    ++child_idx_;
    child_row_batch_.reset();
  }

  const bool emit_constants = state->fragment_ctx().fragment_instance_idx == 0;
  while (const_result_expr_idx_ < static_cast<int>(const_result_expr_lists_.size())) {
    if (emit_constants) {
      // The result is ignored because the limit and the capacity are tested again below. There is
      // room for the row: each path that fills the batch returns before another row is added.
      EvalAndMaterializeExprs(const_result_expr_lists_[const_result_expr_idx_], true, &tuple,
                              row_batch);
    }
    // The index advances in the other instances as well, so that they run through the lists and
    // reach the end.
    ++const_result_expr_idx_;
    *eos = ReachedLimit();
    // If the last list fills the batch below the limit, eos stays false; the next call skips both
    // loops and reports the end with no rows.
    if (*eos || row_batch->AtCapacity()) return Status::OK;
  }
  *eos = true;
  return Status::OK;
}

bool UnionNode::EvalAndMaterializeExprs(const std::vector<Expr*>& exprs, bool const_exprs,
                                        Tuple** tuple, RowBatch* row_batch) {
  // Reached with an empty child batch, and also when the previous call filled the output with the
  // very last row of this batch.
  if (!const_exprs && child_row_idx_ >= child_row_batch_->num_rows()) return false;
  const int byte_size = tuple_desc_->byte_size();
  const int num_conjuncts = static_cast<int>(conjuncts_.size());
  DCHECK_EQ(exprs.size(), materialized_slots_.size());
  while (true) {
    TupleRow* child_row = nullptr;
    // Stays true for a constant list, which ends the loop after one pass.
    bool last_row = true;
    if (!const_exprs) {
      child_row = child_row_batch_->GetRow(child_row_idx_);
      ++child_row_idx_;
      last_row = child_row_idx_ >= child_row_batch_->num_rows();
    }
    int row_idx = row_batch->AddRow();
    CHECK_NE(row_idx, RowBatch::INVALID_ROW_INDEX);
    TupleRow* row = row_batch->GetRow(row_idx);
    row->SetTuple(0, *tuple);
    for (size_t i = 0; i < materialized_slots_.size(); ++i) {
      RawValue::Write(exprs[i]->GetValue(child_row), *tuple, materialized_slots_[i],
                      row_batch->tuple_data_pool());
    }
    // The tuple pointer moves on only for a committed row. With 16-byte tuples, if row 1 passes,
    // row 2 fails and row 3 passes, row 1 lies at offset 0 and rows 2 and 3 are both written at
    // offset 16.
    if (EvalConjuncts(conjuncts_.data(), num_conjuncts, row)) {
      row_batch->CommitLastRow();
      ++num_rows_returned_;
      rows_returned_counter_->Set(num_rows_returned_);
      // A tuple of no bytes has no block; every row keeps the null tuple.
      if (byte_size > 0) {
        *tuple = reinterpret_cast<Tuple*>(reinterpret_cast<uint8_t*>(*tuple) + byte_size);
      }
    } else if (byte_size > 0) {
      // Null bits stay set once written: the next row needs a clean tuple.
      (*tuple)->Init(byte_size);
    }
    // Tested after each row, so the limit is never overrun, and before last_row, so that a batch
    // filled by the last child row still reports true.
    if (row_batch->AtCapacity() || ReachedLimit()) return true;
    if (last_row) return false;
  }
}

// A second call returns at once. The child batch was created with this node's mem_tracker(), so it
// is released before ExecNode::Close runs.
void UnionNode::Close(RuntimeState* state) {
  if (is_closed()) return;
  child_row_batch_.reset();
  for (const std::vector<Expr*>& exprs : const_result_expr_lists_) Expr::Close(exprs, state);
  for (const std::vector<Expr*>& exprs : result_expr_lists_) Expr::Close(exprs, state);
  ExecNode::Close(state);
}

}  // namespace orvex
