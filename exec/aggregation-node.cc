// Copyright (c) the Orvex developers.

#include "exec/aggregation-node.h"

#include <glog/logging.h>

#include "exprs/agg-fn-evaluator.h"
#include "exprs/expr.h"
#include "exprs/slot-ref.h"
#include "runtime/descriptors.h"
#include "runtime/mem-pool.h"
#include "runtime/raw-value.h"
#include "runtime/row-batch.h"
#include "runtime/runtime-state.h"
#include "runtime/tuple-row.h"
#include "runtime/tuple.h"
#include "util/debug-util.h"
#include "util/object-pool.h"
#include "util/runtime-profile.h"
#include "util/stopwatch.h"

namespace orvex {

const char* const AggregationNode::LLVM_CLASS_NAME = "class.orvex::AggregationNode";

AggregationNode::AggregationNode(ObjectPool* pool, const TPlanNode& tnode,
                                 const DescriptorTbl& descs)
  : ExecNode(pool, tnode, descs),
    agg_tuple_id_(tnode.agg_node.agg_tuple_id),
    agg_tuple_desc_(nullptr),
    no_grouping_tuple_(nullptr),
    codegen_process_batch_fn_(nullptr),
    process_batch_fn_(nullptr),
    is_merge_(tnode.agg_node.__isset.is_merge ? tnode.agg_node.is_merge : false),
    needs_finalize_(tnode.agg_node.need_finalize),
    evaluators_prepared_(false),
    build_timer_(nullptr),
    get_results_timer_(nullptr),
    build_buckets_counter_(nullptr),
    hash_tbl_load_factor_counter_(nullptr) {}

AggregationNode::~AggregationNode() {}

Status AggregationNode::Init(const TPlanNode& tnode) {
  Status status = ExecNode::Init(tnode);
  if (!status.ok()) return status;
  status = Expr::CreateExprTrees(pool_, tnode.agg_node.grouping_exprs, &probe_exprs_);
  if (!status.ok()) return status;
  for (const TExpr& texpr : tnode.agg_node.aggregate_functions) {
    AggFnEvaluator* evaluator = nullptr;
    status = AggFnEvaluator::Create(pool_, texpr, &evaluator);
    if (evaluator != nullptr) aggregate_evaluators_.push_back(evaluator);
    if (!status.ok()) return status;
  }
  return Status::OK;
}

Status AggregationNode::Prepare(RuntimeState* state) {
  Status status = ExecNode::Prepare(state);
  if (!status.ok()) return status;
  ScopedTimer<MonotonicStopWatch> timer(runtime_profile_->total_time_counter());
  if (children_.size() != 1) {
    return Status("Aggregation node " + std::to_string(id_) + " has " +
                  std::to_string(children_.size()) + " children instead of one.");
  }
  agg_tuple_pool_.reset(new MemPool(mem_tracker()));
  build_timer_ = runtime_profile_->AddCounter("BuildTime", TCounterType::TIME_NS);
  get_results_timer_ = runtime_profile_->AddCounter("GetResultsTime", TCounterType::TIME_NS);
  build_buckets_counter_ = runtime_profile_->AddCounter("BuildBuckets", TCounterType::UNIT);
  hash_tbl_load_factor_counter_ =
      runtime_profile_->AddCounter("LoadFactor", TCounterType::DOUBLE_VALUE);

  agg_tuple_desc_ = state->desc_tbl().GetTupleDescriptor(agg_tuple_id_);
  if (agg_tuple_desc_ == nullptr) {
    return Status("Aggregation node " + std::to_string(id_) + ": no tuple descriptor " +
                  std::to_string(agg_tuple_id_));
  }
  const std::vector<SlotDescriptor*>& slots = agg_tuple_desc_->slots();
  if (probe_exprs_.size() > slots.size()) {
    return Status("Aggregation node " + std::to_string(id_) + ": " +
                  std::to_string(probe_exprs_.size()) + " grouping expressions for " +
                  std::to_string(slots.size()) + " slots");
  }
  status = Expr::Prepare(probe_exprs_, state, child(0)->row_desc(), !state->codegen_enabled());
  if (!status.ok()) return status;

  for (size_t i = 0; i < probe_exprs_.size(); ++i) {
    if (slots[i]->type() != probe_exprs_[i]->type()) {
      return Status("Aggregation node " + std::to_string(id_) + ": grouping expression " +
                    std::to_string(i) + " of type " + probe_exprs_[i]->type().DebugString() +
                    " for a slot of type " + slots[i]->type().DebugString());
    }
    build_exprs_.push_back(state->obj_pool()->Add(new SlotRef(slots[i])));
  }
  status = Expr::Prepare(build_exprs_, state, row_desc(), !state->codegen_enabled());
  if (!status.ok()) return status;

  size_t j = probe_exprs_.size();
  for (AggFnEvaluator* evaluator : aggregate_evaluators_) {
    while (j < slots.size() && !slots[j]->is_materialized()) ++j;
    if (j >= slots.size()) {
      return Status("Aggregation node " + std::to_string(id_) + ": no slot left for #eval= " +
                    std::to_string(aggregate_evaluators_.size()) +
                    " #probe=" + std::to_string(probe_exprs_.size()));
    }
    status = evaluator->Prepare(state, child(0)->row_desc(), slots[j]);
    if (!status.ok()) return status;
    ++j;
  }
  evaluators_prepared_ = true;

  // Groups are keyed by all grouping values, NULL equal to NULL and every
  // NaN one value.
  hash_tbl_.reset(new HashTable(state, build_exprs_, probe_exprs_, 1, true, true, id_,
                                mem_tracker(), 1024, HashTable::NanKeys::EQUAL));
  if (!hash_tbl_->init_status().ok()) return hash_tbl_->init_status();

  if (probe_exprs_.empty()) {
    no_grouping_tuple_ = ConstructAggTuple();
    hash_tbl_->Insert(reinterpret_cast<TupleRow*>(&no_grouping_tuple_));
    result_iterator_ = hash_tbl_->Begin();
  }
  // The generated loop comes with aggregation code generation; without it
  // the interpreted loops run.
  return Status::OK;
}

Status AggregationNode::Open(RuntimeState* state) {
  Status status = ExecNode::Open(state);
  if (!status.ok()) return status;
  ScopedTimer<MonotonicStopWatch> timer(runtime_profile_->total_time_counter());
  status = Expr::Open(probe_exprs_, state);
  if (!status.ok()) return status;
  status = Expr::Open(build_exprs_, state);
  if (!status.ok()) return status;
  for (AggFnEvaluator* evaluator : aggregate_evaluators_) {
    status = evaluator->Open(state);
    if (!status.ok()) return status;
  }
  status = child(0)->Open(state);
  if (!status.ok()) return status;

  RowBatch batch(child(0)->row_desc(), state->batch_size(), mem_tracker());
  int64_t num_input_rows = 0;
  bool eos = false;
  while (!eos) {
    if (state->is_cancelled()) return Status::CANCELLED;
    status = state->CheckQueryState();
    if (!status.ok()) return status;
    status = child(0)->GetNext(state, &batch, &eos);
    if (!status.ok()) return status;
    {
      ScopedTimer<MonotonicStopWatch> build_timer(build_timer_);
      if (VLOG_IS_ON(3)) {
        for (int i = 0; i < batch.num_rows(); ++i) {
          VLOG(3) << "input row: " << PrintRow(batch.GetRow(i), child(0)->row_desc());
        }
      }
      if (process_batch_fn_ != nullptr) {
        process_batch_fn_(this, &batch);
      } else if (probe_exprs_.empty()) {
        ProcessRowBatchNoGrouping(&batch);
      } else {
        ProcessRowBatchWithGrouping(&batch);
      }
      build_buckets_counter_->Set(hash_tbl_->num_buckets());
      hash_tbl_load_factor_counter_->Set(static_cast<double>(hash_tbl_->load_factor()));
      num_input_rows += batch.num_rows();
      // Insertions may have moved groups between buckets.
      result_iterator_ = hash_tbl_->Begin();
      batch.Reset();
    }
    // A table that stopped inserting has dropped groups: fail before any
    // row computed from it is returned.
    status = state->CheckQueryState();
    if (!status.ok()) return status;
  }
  // The child's resources are not needed to produce the output.
  child(0)->Close(state);
  VLOG(2) << "aggregated " << num_input_rows << " input rows into " << hash_tbl_->size()
            << " output rows";
  return Status::OK;
}

Status AggregationNode::GetNext(RuntimeState* state, RowBatch* row_batch, bool* eos) {
  Status status = GetNextPrologue(state);
  if (!status.ok()) return status;
  ScopedTimer<MonotonicStopWatch> timer(runtime_profile_->total_time_counter());
  ScopedTimer<MonotonicStopWatch> results_timer(get_results_timer_);
  if (ReachedLimit()) {
    *eos = true;
    return Status::OK;
  }
  const int num_conjuncts = static_cast<int>(conjuncts_.size());
  while (!result_iterator_.AtEnd() && !row_batch->AtCapacity()) {
    int row_idx = row_batch->AddRow();
    DCHECK_NE(row_idx, RowBatch::INVALID_ROW_INDEX);
    TupleRow* row = row_batch->GetRow(row_idx);
    Tuple* agg_tuple = result_iterator_.GetRow()->GetTuple(0);
    FinalizeAggTuple(agg_tuple);
    result_iterator_.Next<false>();
    row->SetTuple(0, agg_tuple);
    if (EvalConjuncts(conjuncts_.data(), num_conjuncts, row)) {
      VLOG(3) << "output row: " << PrintRow(row, row_desc());
      row_batch->CommitLastRow();
      ++num_rows_returned_;
      if (ReachedLimit()) break;
    }
  }
  *eos = result_iterator_.AtEnd() || ReachedLimit();
  rows_returned_counter_->Set(num_rows_returned_);
  return Status::OK;
}

void AggregationNode::Close(RuntimeState* state) {
  if (is_closed()) return;
  // Groups never returned still hold intermediates (strings in the
  // functions' contexts) that only finalizing releases.
  if (evaluators_prepared_ && hash_tbl_ != nullptr) {
    while (!result_iterator_.AtEnd()) {
      FinalizeAggTuple(result_iterator_.GetRow()->GetTuple(0));
      result_iterator_.Next<false>();
    }
  }
  if (agg_tuple_pool_ != nullptr) agg_tuple_pool_->FreeAll();
  if (hash_tbl_ != nullptr) hash_tbl_->Close();
  for (AggFnEvaluator* evaluator : aggregate_evaluators_) evaluator->Close(state);
  Expr::Close(probe_exprs_, state);
  Expr::Close(build_exprs_, state);
  ExecNode::Close(state);
}

Tuple* AggregationNode::ConstructAggTuple() {
  Tuple* agg_tuple = Tuple::Create(agg_tuple_desc_->byte_size(), agg_tuple_pool_.get());
  const std::vector<SlotDescriptor*>& slots = agg_tuple_desc_->slots();
  for (size_t i = 0; i < probe_exprs_.size(); ++i) {
    SlotDescriptor* slot = slots[i];
    if (hash_tbl_->last_expr_value_null(i)) {
      agg_tuple->SetNull(slot->null_indicator_offset());
    } else {
      // Strings are copied: the key buffer points into the input batch.
      RawValue::Write(hash_tbl_->last_expr_value(i), agg_tuple, slot, agg_tuple_pool_.get());
    }
  }
  for (AggFnEvaluator* evaluator : aggregate_evaluators_) {
    evaluator->Init(agg_tuple);
    // MIN and MAX slots start at the far end of their type, under the NULL
    // bit the init left, so that a generated update need not test the bit.
    const SlotDescriptor* slot = evaluator->output_slot_desc();
    PrimitiveType type = slot->type().type;
    if (type == TYPE_STRING || type == TYPE_TIMESTAMP || type == TYPE_CHAR ||
        type == TYPE_DECIMAL) {
      continue;
    }
    ExprValue default_value;
    void* value = nullptr;
    if (evaluator->agg_op() == AggFnEvaluator::MIN) {
      value = default_value.SetToMax(slot->type());
    } else if (evaluator->agg_op() == AggFnEvaluator::MAX) {
      value = default_value.SetToMin(slot->type());
    }
    if (value != nullptr) {
      RawValue::Write(value, agg_tuple->GetSlot(slot->tuple_offset()), slot->type(), nullptr);
    }
  }
  return agg_tuple;
}

void AggregationNode::UpdateAggTuple(Tuple* tuple, TupleRow* row) {
  DCHECK(tuple != nullptr || aggregate_evaluators_.empty());
  for (AggFnEvaluator* evaluator : aggregate_evaluators_) {
    if (is_merge_) {
      evaluator->Merge(row, tuple);
    } else {
      evaluator->Update(row, tuple);
    }
  }
}

void AggregationNode::FinalizeAggTuple(Tuple* tuple) {
  DCHECK(tuple != nullptr || aggregate_evaluators_.empty());
  for (AggFnEvaluator* evaluator : aggregate_evaluators_) {
    if (needs_finalize_) {
      evaluator->Finalize(tuple);
    } else {
      evaluator->Serialize(tuple);
    }
  }
}

void AggregationNode::ProcessRowBatchNoGrouping(RowBatch* batch) {
  for (int i = 0; i < batch->num_rows(); ++i) {
    UpdateAggTuple(no_grouping_tuple_, batch->GetRow(i));
  }
}

void AggregationNode::ProcessRowBatchWithGrouping(RowBatch* batch) {
  for (int i = 0; i < batch->num_rows(); ++i) {
    TupleRow* row = batch->GetRow(i);
    Tuple* agg_tuple;
    HashTable::Iterator it = hash_tbl_->Find(row);
    if (it.AtEnd()) {
      agg_tuple = ConstructAggTuple();
      // Dropped when the table has stopped inserting; the query then fails
      // at the next state check. Nothing would ever finalize a dropped
      // group, so it releases what its functions hold now.
      hash_tbl_->Insert(reinterpret_cast<TupleRow*>(&agg_tuple));
      if (hash_tbl_->mem_limit_exceeded()) {
        FinalizeAggTuple(agg_tuple);
        continue;
      }
    } else {
      agg_tuple = it.GetRow()->GetTuple(0);
    }
    UpdateAggTuple(agg_tuple, row);
  }
}

llvm::Function* AggregationNode::CodegenUpdateAggTuple(LlvmCodeGen* codegen) { return nullptr; }

llvm::Function* AggregationNode::CodegenProcessRowBatch(LlvmCodeGen* codegen,
                                                        llvm::Function* update_tuple_fn) {
  return nullptr;
}

void AggregationNode::DebugString(int indentation_level, std::stringstream* out) const {
  *out << std::string(indentation_level * 2, ' ') << "AggregationNode(tuple_id=" << agg_tuple_id_
       << " is_merge=" << is_merge_ << " needs_finalize=" << needs_finalize_
       << " probe_exprs=" << Expr::DebugString(probe_exprs_)
       << " agg_exprs=" << AggFnEvaluator::DebugString(aggregate_evaluators_);
  ExecNode::DebugString(indentation_level, out);
  *out << ")";
}

}  // namespace orvex
