// Copyright (c) the Orvex developers.

#include "exec/aggregation-node.h"

#include <glog/logging.h>
#include <llvm/IR/Function.h>
#include <llvm/IR/IRBuilder.h>
#include <llvm/IR/Instructions.h>

#include "codegen/codegen-anyval.h"
#include "codegen/llvm-codegen.h"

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
#include "udf/udf-internal.h"
#include "util/debug-util.h"
#include "util/object-pool.h"
#include "util/runtime-profile.h"
#include "util/stopwatch.h"

namespace orvex {

// Hash aggregation: one tuple is kept per group, input rows are folded into it, and each tuple is
// finalized or serialized when it leaves. Prepare pairs grouping expressions and aggregate
// functions with slots of the output tuple, builds the hash table and may generate a native row
// loop. Open consumes the whole child through that loop or the interpreted ones, and GetNext then
// walks the table with result_iterator_. GetNext and Close share that iterator, so that a tuple is
// finalized by one or the other. A refusal to generate code is not an error; the interpreted path
// then does the same work.
const char* const AggregationNode::LLVM_CLASS_NAME = "class.orvex::AggregationNode";

// An is_merge left unset in the plan counts as false, so the node then treats its input as raw
// rows rather than as intermediates. The pointers start out null because Close and Open test some
// of them to learn how far preparation got.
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

// Builds the expression trees from the plan only; types and slots are not matched until Prepare,
// where the descriptors are available.
Status AggregationNode::Init(const TPlanNode& tnode) {
  Status status = ExecNode::Init(tnode);
  if (!status.ok()) return status;
  status = Expr::CreateExprTrees(pool_, tnode.agg_node.grouping_exprs, &probe_exprs_);
  if (!status.ok()) return status;
  for (const TExpr& texpr : tnode.agg_node.aggregate_functions) {
    AggFnEvaluator* evaluator = nullptr;
    status = AggFnEvaluator::Create(pool_, texpr, &evaluator);
    // The evaluator is recorded before the status is looked at, so one that was created but came
    // back with an error is still reached by the loop in Close.
    if (evaluator != nullptr) aggregate_evaluators_.push_back(evaluator);
    if (!status.ok()) return status;
  }
  return Status::OK;
}

// The steps depend on each other: slots are resolved first, then the probe and build expressions,
// then the evaluators, then the hash table made from those expressions, and only then the tuple of
// an ungrouped aggregate and the generated code.
Status AggregationNode::Prepare(RuntimeState* state) {
  Status status = ExecNode::Prepare(state);
  if (!status.ok()) return status;
  ScopedTimer<MonotonicStopWatch> timer(runtime_profile_->total_time_counter());
  if (children_.size() != 1) {
    return Status("Aggregation node " + std::to_string(id_) + " has " +
                  std::to_string(children_.size()) + " children instead of one.");
  }
  // Holds the group tuples and the copies of their grouping strings. It lives until Close, well
  // past the input batches the values came from.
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
  // Grouping expression i is paired with slots[i] here and in ConstructAggTuple, without a bounds
  // check at either place. This test is what keeps both within range.
  if (probe_exprs_.size() > slots.size()) {
    return Status("Aggregation node " + std::to_string(id_) + ": " +
                  std::to_string(probe_exprs_.size()) + " grouping expressions for " +
                  std::to_string(slots.size()) + " slots");
  }
  status = Expr::Prepare(probe_exprs_, state, child(0)->row_desc(), !state->codegen_enabled());
  if (!status.ok()) return status;

  for (size_t i = 0; i < probe_exprs_.size(); ++i) {
    // The key is read from the input through the probe expression and from the stored group
    // through the slot, so both sides must have one type for the comparison and for the copy into
    // the slot.
    if (slots[i]->type() != probe_exprs_[i]->type()) {
      return Status("Aggregation node " + std::to_string(id_) + ": grouping expression " +
                    std::to_string(i) + " of type " + probe_exprs_[i]->type().DebugString() +
                    " for a slot of type " + slots[i]->type().DebugString());
    }
    // The build side of the hash table reads the grouping values back out of the aggregate tuple,
    // so a stored group can be compared with an input row without keeping the row. The pool owns
    // the new expression.
    build_exprs_.push_back(state->obj_pool()->Add(new SlotRef(slots[i])));
  }
  // These are prepared against this node's own row, because they read the aggregate tuple; the
  // probe expressions above read the child's row.
  status = Expr::Prepare(build_exprs_, state, row_desc(), !state->codegen_enabled());
  if (!status.ok()) return status;

  // Aggregate slots follow the grouping slots, and those not materialized are skipped. With 2
  // grouping expressions and 4 slots of which slot 2 is not materialized, j starts at 2, moves to
  // 3, and the first evaluator gets slot 3; a second evaluator would find j at 4 and fail.
  // CodegenUpdateAggTuple repeats this walk and must come to the same pairs.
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
  // Set only once every evaluator is prepared, since Close uses it to decide whether tuples may be
  // passed to the evaluators at all.
  evaluators_prepared_ = true;

  // Groups are keyed by all grouping values, NULL equal to NULL and every
  // NaN one value.
  hash_tbl_.reset(new HashTable(state, build_exprs_, probe_exprs_, 1, true, true, id_,
                                mem_tracker(), 1024, HashTable::NanKeys::EQUAL));
  if (!hash_tbl_->init_status().ok()) return hash_tbl_->init_status();

  // Without grouping there is exactly one group, and it is created before any input is seen. An
  // empty input therefore still gives one row, while a grouped aggregate over an empty input gives
  // none. Putting the tuple in the table lets GetNext and Close treat both cases alike.
  if (probe_exprs_.empty()) {
    no_grouping_tuple_ = ConstructAggTuple();
    hash_tbl_->Insert(reinterpret_cast<TupleRow*>(&no_grouping_tuple_));
    result_iterator_ = hash_tbl_->Begin();
  }
  if (state->codegen_enabled()) {
    LlvmCodeGen* codegen = state->codegen();
    CHECK(codegen != nullptr);
    llvm::Function* update_tuple_fn = CodegenUpdateAggTuple(codegen);
    // A null from either generating step is not an error. process_batch_fn_ then stays null and
    // Open picks an interpreted loop.
    if (update_tuple_fn != nullptr) {
      codegen_process_batch_fn_ = CodegenProcessRowBatch(codegen, update_tuple_fn);
      if (codegen_process_batch_fn_ != nullptr) {
        // Filled when the fragment's module is compiled; until then (and
        // for good when compiling fails) the interpreted loops run.
        codegen->AddFunctionToJit(codegen_process_batch_fn_,
                                  reinterpret_cast<void**>(&process_batch_fn_));
        AddRuntimeExecOption("Codegen Enabled");
      }
    }
  }
  return Status::OK;
}

// Consumes the entire child before returning, because no group is complete until the last input
// row has been seen. Expressions and evaluators are opened before the child, so they are ready for
// its first batch.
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

  // One batch is reused for all the input. Whatever a group must keep has to be copied out before
  // the Reset at the end of each round; ConstructAggTuple does so for grouping strings.
  RowBatch batch(child(0)->row_desc(), state->batch_size(), mem_tracker());
  int64_t num_input_rows = 0;
  bool eos = false;
  // The body runs at least once, even for a child with no rows, so result_iterator_ is set from
  // the table before GetNext uses it. The batch that arrives together with eos is still processed.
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
      // The generated function covers both the grouped and the ungrouped case, as
      // CodegenProcessRowBatch already chose between them, so it is tested first. The pointer is
      // read for each batch and may be null on any of them.
      if (process_batch_fn_ != nullptr) {
        process_batch_fn_(this, &batch);
      } else if (probe_exprs_.empty()) {
        ProcessRowBatchNoGrouping(&batch);
      } else {
        ProcessRowBatchWithGrouping(&batch);
      }
      build_buckets_counter_->Set(hash_tbl_->num_buckets());
      hash_tbl_load_factor_counter_->Set(static_cast<double>(hash_tbl_->load_factor()));
      // Must come before the Reset below, which empties the batch.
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

// Returns up to one batch of groups per call and resumes where result_iterator_ stopped. Groups
// rejected by the conjuncts use up no output row, so a call goes on until the batch is full, the
// table is exhausted or the limit is reached.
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
    // Finalizing comes before the conjuncts because they are evaluated on the output values, not
    // on the intermediates.
    FinalizeAggTuple(agg_tuple);
    // The iterator moves on as soon as the tuple is finalized, before the conjuncts or the limit
    // can end the round. Close finalizes everything from the iterator onward, so a later advance
    // could finalize this tuple twice.
    result_iterator_.Next<false>();
    // The output row refers to the group's own tuple; no copy is made here. That memory belongs to
    // agg_tuple_pool_, which Close frees.
    row->SetTuple(0, agg_tuple);
    if (EvalConjuncts(conjuncts_.data(), num_conjuncts, row)) {
      VLOG(3) << "output row: " << PrintRow(row, row_desc());
      row_batch->CommitLastRow();
      ++num_rows_returned_;
      // With a limit of 10 the loop stops right after the tenth committed row, and eos is set
      // below although groups may remain. Close deals with those.
      if (ReachedLimit()) break;
    }
  }
  *eos = result_iterator_.AtEnd() || ReachedLimit();
  // Set rather than added to, because num_rows_returned_ already runs across calls.
  rows_returned_counter_->Set(num_rows_returned_);
  return Status::OK;
}

// Works after a partial Prepare or Open, which is why the pool and the table are tested for null.
// The order matters: finalizing needs the tuples, the table and open evaluators, so the pool, the
// table and the evaluators are released only after the loop.
void AggregationNode::Close(RuntimeState* state) {
  if (is_closed()) return;
  // Groups never returned still hold intermediates (strings in the
  // functions' contexts) that only finalizing releases.
  if (evaluators_prepared_ && hash_tbl_ != nullptr) {
    // Starts wherever GetNext stopped, which may be the first group if no row was ever fetched, or
    // the middle of the table after a limit. The finalized values are discarded; the loop runs for
    // its effect on the evaluators.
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

// Creates the tuple of a new group. The grouping values come from the hash table's last evaluated
// row, so the caller must have had the table evaluate the row that opens the group, with no other
// evaluation in between. Without grouping expressions that loop is empty, which is why Prepare can
// call this before there is any row.
Tuple* AggregationNode::ConstructAggTuple() {
  Tuple* agg_tuple = Tuple::Create(agg_tuple_desc_->byte_size(), agg_tuple_pool_.get());
  const std::vector<SlotDescriptor*>& slots = agg_tuple_desc_->slots();
  for (size_t i = 0; i < probe_exprs_.size(); ++i) {
    SlotDescriptor* slot = slots[i];
    // Index i addresses the grouping expression, its value in the table's buffer and its slot
    // alike, following the pairing checked in Prepare.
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
    // For these types the slot keeps what Init left. It also means that the write below handles
    // fixed-size numbers and booleans only and can do without a pool.
    if (type == TYPE_STRING || type == TYPE_TIMESTAMP || type == TYPE_CHAR ||
        type == TYPE_DECIMAL) {
      continue;
    }
    ExprValue default_value;
    void* value = nullptr;
    if (evaluator->agg_op() == AggFnEvaluator::MIN) {
      // A MIN starts at the largest value of its type, so that any smaller input replaces it, and
      // a MAX starts at the smallest. For a TINYINT slot that is 127 for MIN and -128 for MAX.
      // Other functions leave value null and their slot untouched.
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

// Folds one input row into a group. With is_merge_ the row carries intermediates from an earlier
// aggregation and goes to Merge; otherwise it carries raw arguments and goes to Update. This is
// the call that CodegenProcessRowBatch replaces with generated code, so both versions must give
// the same results.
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

// Turns the intermediates of a group into output, in place. Without needs_finalize_ they are
// serialized instead, so that they stay intermediates which can be merged later. It must run once
// per tuple, since it overwrites the state it reads.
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

// Picks the precompiled update by the type of the argument, not of the slot, which holds a STRING
// intermediate whatever is counted. The merging case does not come here, because its input already
// is such an intermediate.
IRFunction::Type GetHllUpdateFunction(const ColumnType& type) {
  switch (type.type) {
    case TYPE_BOOLEAN: return IRFunction::HLL_UPDATE_BOOLEAN_VAL;
    case TYPE_TINYINT: return IRFunction::HLL_UPDATE_TINY_INT_VAL;
    case TYPE_SMALLINT: return IRFunction::HLL_UPDATE_SMALL_INT_VAL;
    case TYPE_INT: return IRFunction::HLL_UPDATE_INT_VAL;
    case TYPE_BIGINT: return IRFunction::HLL_UPDATE_BIG_INT_VAL;
    case TYPE_FLOAT: return IRFunction::HLL_UPDATE_FLOAT_VAL;
    case TYPE_DOUBLE: return IRFunction::HLL_UPDATE_DOUBLE_VAL;
    case TYPE_STRING: return IRFunction::HLL_UPDATE_STRING_VAL;
    case TYPE_DECIMAL: return IRFunction::HLL_UPDATE_DECIMAL_VAL;
    // LOG(FATAL) ends the process, so the return after it only gives the function a value on every
    // path.
    default: LOG(FATAL) << "Unsupported type: " << type; return IRFunction::HLL_MERGE;
  }
}

namespace {

const char* const kCannotUpdate = "Could not codegen UpdateAggTuple because ";

bool IsIntegerSlot(PrimitiveType type) {
  return type == TYPE_TINYINT || type == TYPE_SMALLINT || type == TYPE_INT || type == TYPE_BIGINT;
}

// Why the generated update cannot fold this aggregate's input into its slot,
// or empty when it can. Malformed pairings are refused here rather than met
// by a failed check while the code is built.
std::string UnsupportedSlotUpdate(const AggFnEvaluator* evaluator, const SlotDescriptor* slot,
                                  bool is_merge) {
  // Handled first because a count of rows has no argument and would be refused by the test for
  // exactly one argument below.
  if (evaluator->is_count_star()) {
    return slot->type().type == TYPE_BIGINT ? "" : "a count of rows needs a BIGINT slot.";
  }
  if (evaluator->input_exprs().size() != 1) {
    return "the aggregate function takes more than one argument.";
  }
  const Expr* input = evaluator->input_exprs()[0];
  // CodegenUpdateSlot passes a null pointer where the argument expression expects its scratch
  // buffer, so an expression that needs one cannot be called from there.
  if (input->scratch_buffer_size() != 0) return "the argument needs a scratch buffer.";
  PrimitiveType slot_type = slot->type().type;
  PrimitiveType input_type = input->type().type;
  switch (evaluator->agg_op()) {
    case AggFnEvaluator::COUNT:
      if (slot_type != TYPE_BIGINT) return "a count needs a BIGINT slot.";
      // An updating count ignores the value of its argument and takes any type, but a merging one
      // adds that value to the slot and needs it as wide as the slot.
      if (is_merge && input_type != TYPE_BIGINT) return "a count merges BIGINT counts only.";
      return "";
    case AggFnEvaluator::MIN:
    case AggFnEvaluator::MAX:
      // The generated code compares the two values and stores one of them without converting, so
      // the types must be equal.
      return input_type == slot_type ? "" : "the argument's type is not the slot's.";
    case AggFnEvaluator::SUM:
      // Only widening within one family is generated: a TINYINT is sign-extended into a BIGINT sum
      // and a FLOAT extended into a DOUBLE sum. An INT argument with a DOUBLE slot falls through
      // and is refused.
      if (slot_type == TYPE_BIGINT && IsIntegerSlot(input_type)) return "";
      if (slot_type == TYPE_DOUBLE && (input_type == TYPE_FLOAT || input_type == TYPE_DOUBLE)) {
        return "";
      }
      return "the sum's slot cannot take its argument.";
    case AggFnEvaluator::NDV:
      if (slot_type != TYPE_STRING) return "an ndv needs a STRING slot.";
      if (is_merge && input_type != TYPE_STRING) return "an ndv merges STRING intermediates only.";
      return "";
    default: return "only count, min, max, sum and ndv are generated.";
  }
}

}  // namespace

// Generates a function that folds one row's argument into one slot: evaluate the argument, return
// at once if it is NULL, otherwise mark the slot non-NULL, compute the new value and store it. It
// relies on UnsupportedSlotUpdate having accepted the pair and on the aggregate having one
// argument; rows counted by count(*) are handled in CodegenUpdateAggTuple. Null is returned when
// some part cannot be generated.
llvm::Function* AggregationNode::CodegenUpdateSlot(LlvmCodeGen* codegen,
                                                   AggFnEvaluator* evaluator,
                                                   SlotDescriptor* slot_desc) {
  CHECK(slot_desc->is_materialized());
  DCHECK_EQ(evaluator->input_exprs().size(), 1u);
  Expr* input = evaluator->input_exprs()[0];
  DCHECK_EQ(input->scratch_buffer_size(), 0);
  llvm::Function* agg_expr_fn = input->codegen_fn();
  if (agg_expr_fn == nullptr) return nullptr;

  llvm::StructType* tuple_struct = agg_tuple_desc_->GenerateLlvmStruct(codegen);
  if (tuple_struct == nullptr) return nullptr;
  llvm::Type* fn_ctx_type = codegen->GetType(FunctionContextImpl::LLVM_FUNCTIONCONTEXT_NAME);
  CHECK(fn_ctx_type != nullptr);

  llvm::LLVMContext& context = codegen->context();
  llvm::IRBuilder<> builder(context);
  LlvmCodeGen::FnPrototype prototype(codegen, "UpdateSlot", codegen->void_type());
  prototype.AddArgument(LlvmCodeGen::NamedVariable("fn_ctx", codegen->GetPtrType(fn_ctx_type)));
  prototype.AddArgument(LlvmCodeGen::NamedVariable("agg_tuple", codegen->GetPtrType(tuple_struct)));
  // The row as the argument expressions take it: an array of tuple pointers.
  prototype.AddArgument(
      LlvmCodeGen::NamedVariable("row", agg_expr_fn->getFunctionType()->getParamType(0)));
  llvm::Value* args[3];
  llvm::Function* fn = prototype.GeneratePrototype(&builder, args);
  llvm::Value* fn_ctx = args[0];
  llvm::Value* agg_tuple = args[1];

  llvm::BasicBlock* src_not_null_block = llvm::BasicBlock::Create(context, "src_not_null", fn);
  llvm::BasicBlock* ret_block = llvm::BasicBlock::Create(context, "ret", fn);

  // A NULL input changes nothing.
  llvm::Value* src_null_ptr = codegen->CreateEntryBlockAlloca(
      fn, LlvmCodeGen::NamedVariable("src_null_ptr", codegen->boolean_type()));
  llvm::Value* expr_args[3] = {args[2], codegen->null_ptr_value(), src_null_ptr};
  // Emits the call and the branch on its NULL flag: NULL goes to ret_block, anything else to
  // src_not_null_block, so the code below may use src_value without testing again.
  llvm::Value* src_value = input->CodegenGetValue(codegen, builder.GetInsertBlock(), expr_args,
                                                  ret_block, src_not_null_block, "src_value");

  builder.SetInsertPoint(src_not_null_block);
  const ColumnType& slot_type = slot_desc->type();
  llvm::Value* dst_ptr =
      builder.CreateStructGEP(tuple_struct, agg_tuple, slot_desc->field_idx(), "dst_slot_ptr");
  llvm::Value* dst_is_null = codegen->false_value();
  if (slot_desc->is_nullable()) {
    llvm::Function* is_null_fn = slot_desc->CodegenIsNull(codegen, tuple_struct);
    llvm::Function* set_not_null_fn = slot_desc->CodegenUpdateNull(codegen, tuple_struct, false);
    if (is_null_fn == nullptr || set_not_null_fn == nullptr) {
      // The function is half built and has blocks without a terminator, so it is taken out of the
      // module rather than left there to be compiled.
      fn->eraseFromParent();
      return nullptr;
    }
    // The flag must be read before the next call clears it. MIN, MAX and SUM use the old value to
    // recognise the first non-NULL input. A slot that cannot be NULL keeps the constant false from
    // above.
    dst_is_null = builder.CreateCall(is_null_fn, {agg_tuple}, "dst_is_null");
    builder.CreateCall(set_not_null_fn, {agg_tuple});
  }

  llvm::Value* result = nullptr;
  AggFnEvaluator::AggOp op = evaluator->agg_op();
  if (op == AggFnEvaluator::NDV) {
    CHECK_EQ(slot_type.type, TYPE_STRING);
    // Merging and updating functions share the shape used below: context, source value and
    // destination string, so a single call sequence serves both.
    llvm::Function* hll_fn = codegen->GetFunction(
        is_merge_ ? IRFunction::HLL_MERGE : GetHllUpdateFunction(input->type()));
    const ColumnType& src_type = input->type();
    CodegenAnyVal src_anyval =
        CodegenAnyVal::GetNonNullVal(codegen, &builder, src_type, "src_anyval");
    // A string argument may arrive as a pointer to its value; other arguments arrive as the value
    // itself. The check refuses a pointer to anything else.
    if (src_value->getType()->isPointerTy()) {
      CHECK(src_value->getType() == codegen->GetPtrType(TYPE_STRING));
      src_anyval.SetFromRawPtr(src_value);
    } else {
      src_anyval.SetFromRawValue(src_value);
    }
    ColumnType string_type(TYPE_STRING);
    CodegenAnyVal dst_stringval =
        CodegenAnyVal::GetNonNullVal(codegen, &builder, string_type, "dst_stringval");
    dst_stringval.SetFromRawPtr(dst_ptr);
    llvm::Value* src_lowered_ptr = codegen->CreateEntryBlockAlloca(
        fn, LlvmCodeGen::NamedVariable("src_lowered_ptr",
                                       CodegenAnyVal::GetLoweredType(codegen, src_type)));
    // The precompiled function takes its values by address, in their C++ struct types. The lowered
    // values are therefore stored to stack variables, whose addresses are then cast to the
    // parameter types. The variables sit in the entry block, as LLVM expects of fixed stack slots.
    builder.CreateStore(src_anyval.value(), src_lowered_ptr);
    llvm::Type* dst_lowered_type = CodegenAnyVal::GetLoweredType(codegen, string_type);
    llvm::Value* dst_lowered_ptr = codegen->CreateEntryBlockAlloca(
        fn, LlvmCodeGen::NamedVariable("dst_lowered_ptr", dst_lowered_type));
    builder.CreateStore(dst_stringval.value(), dst_lowered_ptr);
    llvm::FunctionType* hll_type = hll_fn->getFunctionType();
    llvm::Value* ctx_arg = builder.CreateBitCast(fn_ctx, hll_type->getParamType(0));
    llvm::Value* src_unlowered_ptr =
        builder.CreateBitCast(src_lowered_ptr, hll_type->getParamType(1), "src_unlowered_ptr");
    llvm::Value* dst_unlowered_ptr =
        builder.CreateBitCast(dst_lowered_ptr, hll_type->getParamType(2), "dst_unlowered_ptr");
    builder.CreateCall(hll_fn, {ctx_arg, src_unlowered_ptr, dst_unlowered_ptr});
    // The callee may have changed the string through its pointer, so the value is loaded again
    // after the call and converted back to the form the slot holds. Using dst_stringval here would
    // store the old value.
    llvm::Value* anyval_result =
        builder.CreateLoad(dst_lowered_type, dst_lowered_ptr, "anyval_result");
    CodegenAnyVal updated(codegen, &builder, string_type, anyval_result, "anyval_result");
    result = updated.ToRawValue();
  } else {
    llvm::Value* dst_val =
        builder.CreateLoad(codegen->GetType(slot_type), dst_ptr, "dst_val");
    // Refers to the slot. For a SUM it also describes the argument, since integers are paired with
    // BIGINT and floating-point arguments with DOUBLE.
    bool is_float = slot_type.type == TYPE_FLOAT || slot_type.type == TYPE_DOUBLE;
    switch (op) {
      // Unlike SUM, this does not look at dst_is_null and adds to whatever the slot holds, so it
      // depends on the evaluator's Init having left a usable starting count. NULL arguments never
      // get here, hence count(x) over 5, NULL, 8 adds 1 twice.
      case AggFnEvaluator::COUNT:
        // A merging count adds the counts that arrive.
        result = builder.CreateAdd(
            dst_val, is_merge_ ? src_value : codegen->GetIntConstant(TYPE_BIGINT, 1), "count_inc");
        break;
      case AggFnEvaluator::MIN:
      case AggFnEvaluator::MAX: {
        // The first non-NULL input is taken as it is; a later one replaces
        // the value only when strictly smaller (larger), so a NaN taken
        // first stays and a NaN arriving later is never taken.
        bool min = op == AggFnEvaluator::MIN;
        llvm::Value* better;
        if (is_float) {
          // The ordered comparisons are false when either side is NaN, which is what gives the
          // behaviour described above.
          better = min ? builder.CreateFCmpOLT(src_value, dst_val)
                       : builder.CreateFCmpOGT(src_value, dst_val);
        } else if (slot_type.type == TYPE_BOOLEAN) {
          // Booleans are one-bit integers here, and read as signed the bit 1 means -1, which would
          // put true below false. The unsigned comparison keeps false < true.
          better = min ? builder.CreateICmpULT(src_value, dst_val)
                       : builder.CreateICmpUGT(src_value, dst_val);
        } else {
          better = min ? builder.CreateICmpSLT(src_value, dst_val)
                       : builder.CreateICmpSGT(src_value, dst_val);
        }
        // Traced for MIN over 7, NULL, 3, 5: the slot is NULL, so 7 is taken; NULL has already
        // returned; 3 < 7 replaces; 5 < 3 is false, so 3 stays.
        llvm::Value* replace = builder.CreateOr(dst_is_null, better);
        result = builder.CreateSelect(replace, src_value, dst_val,
                                      min ? "min_value" : "max_value");
        break;
      }
      case AggFnEvaluator::SUM: {
        llvm::Type* dst_type = dst_val->getType();
        llvm::Value* src = src_value;
        if (src->getType() != dst_type) {
          // The sign must survive the widening: a TINYINT of -3 has to reach the BIGINT addition
          // as -3 and not as 253.
          src = is_float ? builder.CreateFPExt(src, dst_type) : builder.CreateSExt(src, dst_type);
        }
        // A NULL sum starts from zero, whatever the slot holds.
        llvm::Value* base =
            builder.CreateSelect(dst_is_null, llvm::Constant::getNullValue(dst_type), dst_val);
        // For inputs 4 and 5 into a NULL slot the first call computes 0 + 4 and the second, with
        // the flag now cleared, 4 + 5 = 9. With no non-NULL input this code is never reached and
        // the sum stays NULL.
        result = is_float ? builder.CreateFAdd(base, src, "sum")
                          : builder.CreateAdd(base, src, "sum");
        break;
      }
      default:
        LOG(FATAL) << "bad aggregate operator: " << static_cast<int>(op);
    }
  }
  builder.CreateStore(result, dst_ptr);
  builder.CreateBr(ret_block);
  builder.SetInsertPoint(ret_block);
  builder.CreateRetVoid();
  return codegen->FinalizeFunction(fn);
}

// Generates the replacement for UpdateAggTuple: one straight run of slot updates, with no loop
// over evaluators and no test of is_merge_ at run time. Everything is checked before any code is
// emitted, and one unsupported aggregate makes the whole node use the interpreted loops, since the
// function replaces the update of all slots together.
llvm::Function* AggregationNode::CodegenUpdateAggTuple(LlvmCodeGen* codegen) {
  ScopedTimer<MonotonicStopWatch> timer(codegen->codegen_timer());
  for (const Expr* expr : probe_exprs_) {
    if (expr->codegen_fn() == nullptr) {
      VLOG(1) << kCannotUpdate << "codegen for the grouping exprs is not yet supported.";
      return nullptr;
    }
  }
  const std::vector<SlotDescriptor*>& slots = agg_tuple_desc_->slots();
  std::vector<SlotDescriptor*> agg_slots;
  size_t j = probe_exprs_.size();
  for (AggFnEvaluator* evaluator : aggregate_evaluators_) {
    while (j < slots.size() && !slots[j]->is_materialized()) ++j;
    // Prepare checked that every evaluator has its slot.
    DCHECK_LT(j, slots.size());
    // Kept in evaluator order, so that agg_slots[i] belongs to aggregate_evaluators_[i] in the
    // emitting loop below. j moves past the slot so that no two evaluators share one.
    SlotDescriptor* slot = slots[j++];
    agg_slots.push_back(slot);
    PrimitiveType type = slot->type().type;
    // NDV is exempt from the second part because its slot is a STRING that holds its intermediate,
    // which CodegenUpdateSlot handles separately.
    if (type == TYPE_TIMESTAMP || type == TYPE_CHAR ||
        (evaluator->agg_op() != AggFnEvaluator::NDV &&
         (type == TYPE_DECIMAL || type == TYPE_STRING))) {
      VLOG(1) << kCannotUpdate << "string, char, timestamp and decimal are not yet supported.";
      return nullptr;
    }
    // A count of rows has no argument to generate, so only the other aggregates need one with a
    // generated function.
    if (!evaluator->is_count_star() &&
        (evaluator->input_exprs().empty() || evaluator->input_exprs()[0]->codegen_fn() == nullptr)) {
      VLOG(1) << "Could not codegen UpdateAggTuple because the "
              << "underlying exprs cannot be codegened.";
      return nullptr;
    }
    if (!evaluator->is_builtin()) return nullptr;
    std::string unsupported = UnsupportedSlotUpdate(evaluator, slot, is_merge_);
    if (!unsupported.empty()) {
      VLOG(1) << kCannotUpdate << unsupported;
      return nullptr;
    }
  }
  llvm::StructType* tuple_struct = agg_tuple_desc_->GenerateLlvmStruct(codegen);
  if (tuple_struct == nullptr) {
    VLOG(1) << "Could not codegen UpdateAggTuple because we could"
            << "not generate a  matching llvm struct for the result agg tuple.";
    return nullptr;
  }

  llvm::Type* agg_node_type = codegen->GetType(LLVM_CLASS_NAME);
  llvm::Type* agg_tuple_type = codegen->GetType(Tuple::LLVM_CLASS_NAME);
  llvm::Type* tuple_row_type = codegen->GetType(TupleRow::LLVM_CLASS_NAME);
  CHECK(agg_node_type != nullptr);
  CHECK(agg_tuple_type != nullptr);
  CHECK(tuple_row_type != nullptr);
  llvm::Type* fn_ctx_type = codegen->GetType(FunctionContextImpl::LLVM_FUNCTIONCONTEXT_NAME);
  CHECK(fn_ctx_type != nullptr);

  llvm::IRBuilder<> builder(codegen->context());
  LlvmCodeGen::FnPrototype prototype(codegen, "UpdateAggTuple", codegen->void_type());
  // The arguments must match those of the method, with the object first, because this function
  // takes over its call site. The object itself is not used in the body.
  prototype.AddArgument(LlvmCodeGen::NamedVariable("this_ptr", codegen->GetPtrType(agg_node_type)));
  prototype.AddArgument(
      LlvmCodeGen::NamedVariable("agg_tuple", codegen->GetPtrType(agg_tuple_type)));
  prototype.AddArgument(
      LlvmCodeGen::NamedVariable("tuple_row", codegen->GetPtrType(tuple_row_type)));
  llvm::Value* args[3];
  llvm::Function* fn = prototype.GeneratePrototype(&builder, args);
  // The caller passes a generic tuple, while slots are addressed as fields of the struct generated
  // for this descriptor, so the pointer is cast once for all slots.
  llvm::Value* tuple =
      builder.CreateBitCast(args[1], codegen->GetPtrType(tuple_struct), "tuple");
  llvm::Value* row = nullptr;

  for (size_t i = 0; i < aggregate_evaluators_.size(); ++i) {
    AggFnEvaluator* evaluator = aggregate_evaluators_[i];
    SlotDescriptor* slot = agg_slots[i];
    if (evaluator->is_count_star()) {
      // The init made the slot non-NULL; only the count moves.
      llvm::Value* slot_ptr =
          builder.CreateStructGEP(tuple_struct, tuple, slot->field_idx(), "src_slot");
      llvm::Value* count =
          builder.CreateLoad(codegen->bigint_type(), slot_ptr, "count_star_val");
      llvm::Value* count_inc = builder.CreateAdd(
          count, codegen->GetIntConstant(TYPE_BIGINT, 1), "count_star_inc");
      builder.CreateStore(count_inc, slot_ptr);
      continue;
    }
    llvm::Function* update_slot_fn = CodegenUpdateSlot(codegen, evaluator, slot);
    if (update_slot_fn == nullptr) {
      fn->eraseFromParent();
      return nullptr;
    }
    llvm::FunctionType* update_slot_type = update_slot_fn->getFunctionType();
    // The row type is known only from a generated slot function, so the cast is made at the first
    // one and reused. If all the aggregates count rows, no cast is emitted.
    if (row == nullptr) {
      row = builder.CreateBitCast(args[2], update_slot_type->getParamType(2), "row");
    }
    // The context's address is built into the code as a constant, which ties the function to this
    // node's evaluators. They must outlive any call of it.
    llvm::Value* fn_ctx =
        codegen->CastPtrToLlvmPtr(update_slot_type->getParamType(0), evaluator->ctx());
    builder.CreateCall(update_slot_fn, {fn_ctx, tuple, row});
  }
  builder.CreateRetVoid();
  return codegen->FinalizeFunction(fn);
}

// Specializes the precompiled row loop by replacing its calls to the hash table and to
// UpdateAggTuple with generated functions. A null result leaves the node interpreted.
llvm::Function* AggregationNode::CodegenProcessRowBatch(LlvmCodeGen* codegen,
                                                        llvm::Function* update_tuple_fn) {
  ScopedTimer<MonotonicStopWatch> timer(codegen->codegen_timer());
  CHECK(update_tuple_fn != nullptr);
  llvm::Function* process_batch_fn =
      codegen->GetFunction(probe_exprs_.empty() ? IRFunction::PROCESS_ROW_BATCH_NO_GROUPING
                                                : IRFunction::PROCESS_ROW_BATCH_WITH_GROUPING);
  if (process_batch_fn == nullptr) {
    LOG(ERROR) << "Could not find AggregationNode::ProcessRowBatch in module.";
    return nullptr;
  }
  int replaced = 0;
  if (!probe_exprs_.empty()) {
    // All four hash table functions are obtained before the first call is replaced, so a refusal
    // leaves no partly changed loop behind. Without grouping the loop needs none of them.
    llvm::Function* hash_fn = hash_tbl_->CodegenHashCurrentRow(codegen);
    if (hash_fn == nullptr) return nullptr;
    llvm::Function* equals_fn = hash_tbl_->CodegenEquals(codegen);
    if (equals_fn == nullptr) return nullptr;
    llvm::Function* eval_build_row_fn = hash_tbl_->CodegenEvalTupleRow(codegen, true);
    if (eval_build_row_fn == nullptr) return nullptr;
    llvm::Function* eval_probe_row_fn = hash_tbl_->CodegenEvalTupleRow(codegen, false);
    if (eval_probe_row_fn == nullptr) return nullptr;
    process_batch_fn = codegen->ReplaceCallSites(process_batch_fn, false, eval_build_row_fn,
                                                 "EvalBuildRow", &replaced);
    // The expected counts are tied to the body of the precompiled loop. Adding or removing a call
    // there makes these checks end the process until the numbers here are changed too: the hash is
    // called at 2 places, the others at 1.
    CHECK_EQ(replaced, 1);
    process_batch_fn = codegen->ReplaceCallSites(process_batch_fn, false, eval_probe_row_fn,
                                                 "EvalProbeRow", &replaced);
    CHECK_EQ(replaced, 1);
    process_batch_fn = codegen->ReplaceCallSites(process_batch_fn, false, hash_fn,
                                                 "HashCurrentRow", &replaced);
    CHECK_EQ(replaced, 2);
    process_batch_fn =
        codegen->ReplaceCallSites(process_batch_fn, false, equals_fn, "Equals", &replaced);
    CHECK_EQ(replaced, 1);
  }
  // Each replacement works on the function returned by the previous one, so the result must be
  // carried along. This last one applies to both loops.
  process_batch_fn = codegen->ReplaceCallSites(process_batch_fn, false, update_tuple_fn,
                                               "UpdateAggTuple", &replaced);
  CHECK_EQ(replaced, 1) << "One call site should be replaced.";
  CHECK(process_batch_fn != nullptr);
  return codegen->OptimizeFunctionWithExprs(process_batch_fn);
}

// Each level indents by two spaces, so level 2 starts with four. The base class adds its part
// before the closing bracket, which places it inside this node's brackets.
void AggregationNode::DebugString(int indentation_level, std::stringstream* out) const {
  *out << std::string(indentation_level * 2, ' ') << "AggregationNode(tuple_id=" << agg_tuple_id_
       << " is_merge=" << is_merge_ << " needs_finalize=" << needs_finalize_
       << " probe_exprs=" << Expr::DebugString(probe_exprs_)
       << " agg_exprs=" << AggFnEvaluator::DebugString(aggregate_evaluators_);
  ExecNode::DebugString(indentation_level, out);
  *out << ")";
}

}  // namespace orvex
