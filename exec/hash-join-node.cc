// Copyright (c) the Orvex developers.

#include "exec/hash-join-node.h"

#include <algorithm>
#include <sstream>

#include <gflags/gflags.h>
#include <glog/logging.h>

#include "codegen/llvm-codegen.h"
#include "exprs/expr.h"
#include "runtime/mem-pool.h"
#include "runtime/mem-tracker.h"
#include "runtime/row-batch.h"
#include "runtime/runtime-state.h"
#include "runtime/tuple-row.h"
#include "util/debug-util.h"
#include "util/runtime-profile.h"
#include "util/stopwatch.h"

// Joins two children by hashing: ConstructBuildSide drains the right child into hash_tbl_, and
// left rows are then looked up in it. Right and full outer joins probe inside GetNext and finish
// with a scan for build rows that found no partner; the other joins go through LeftJoinGetNext,
// which runs ProcessProbeBatch or its generated replacement. Output stops whenever a batch fills,
// so hash_tbl_iterator_, left_batch_pos_, matched_probe_ and eos_ together hold the place to
// resume. Init creates the expressions, Prepare the table and the generated loops, and GetNext
// relies on ConstructBuildSide and InitGetNext having run before it.
DEFINE_bool(enable_probe_side_filtering, true, "Enables pushing build side filters to probe side");

namespace orvex {

// Clang names the IR type of a class "class." plus its qualified name, so renaming the class or
// its namespace means changing this string too.
const char* HashJoinNode::LLVM_CLASS_NAME = "class.orvex::HashJoinNode";

namespace {

// The base class needs a join operation before Init can report an error, so a node without a hash
// join description passes as an inner join here and is refused in Init.
TJoinOp::type JoinOpOf(const TPlanNode& tnode) {
  return tnode.__isset.hash_join_node ? tnode.hash_join_node.join_op : TJoinOp::INNER_JOIN;
}

// What one joined_build_rows_ entry and bucket cost the allocator, about.
constexpr int64_t JOINED_ROW_ENTRY_BYTES = 32;
// With 3 entries in 11 buckets the estimate in MarkBuildRowJoined is 3 * 32 + 11 * 8 = 184 bytes.
constexpr int64_t JOINED_ROW_BUCKET_BYTES = 8;

}  // namespace

bool EvalOtherJoinConjuncts(Expr* const* exprs, int num_exprs, TupleRow* row) {
  return ExecNode::EvalConjuncts(exprs, num_exprs, row);
}

HashJoinNode::HashJoinNode(ObjectPool* pool, const TPlanNode& tnode, const DescriptorTbl& descs)
  : BlockingJoinNode("HashJoinNode", JoinOpOf(tnode), pool, tnode, descs),
    joined_build_rows_bytes_(0),
    probe_window_start_(0),
    probe_window_end_(0),
    matched_probe_(false),
    codegen_process_build_batch_fn_(nullptr),
    process_build_batch_fn_(nullptr),
    codegen_process_probe_batch_fn_(nullptr),
    process_probe_batch_fn_(nullptr),
    build_buckets_counter_(nullptr),
    hash_tbl_load_factor_counter_(nullptr) {
  // The three match flags steer the rest of the node. A full outer join sets match_all_probe_ and
  // match_all_build_, a left outer or right outer join just one of them, a left semi join only
  // match_one_build_, and inner and cross joins none.
  match_all_probe_ =
      join_op_ == TJoinOp::LEFT_OUTER_JOIN || join_op_ == TJoinOp::FULL_OUTER_JOIN;
  match_one_build_ = join_op_ == TJoinOp::LEFT_SEMI_JOIN;
  match_all_build_ =
      join_op_ == TJoinOp::RIGHT_OUTER_JOIN || join_op_ == TJoinOp::FULL_OUTER_JOIN;
  // A filter drops probe rows before they reach the join; where every probe
  // row must come out (null-extended when it matches nothing) none may be
  // dropped.
  add_probe_filters_ = tnode.__isset.hash_join_node &&
                       tnode.hash_join_node.__isset.add_probe_filters &&
                       tnode.hash_join_node.add_probe_filters &&
                       FLAGS_enable_probe_side_filtering && !match_all_probe_;
}

HashJoinNode::~HashJoinNode() {}

Status HashJoinNode::Init(const TPlanNode& tnode) {
  Status status = BlockingJoinNode::Init(tnode);
  if (!status.ok()) return status;
  // Plans come from outside: a malformed one fails the query, not the daemon.
  if (!tnode.__isset.hash_join_node) {
    return Status("Hash join node " + std::to_string(id_) + " lacks its hash join description.");
  }
  // An unknown value leaves all three match flags false and would silently run as an inner join,
  // so it is refused here by name.
  switch (join_op_) {
    case TJoinOp::INNER_JOIN:
    case TJoinOp::LEFT_OUTER_JOIN:
    case TJoinOp::LEFT_SEMI_JOIN:
    case TJoinOp::RIGHT_OUTER_JOIN:
    case TJoinOp::FULL_OUTER_JOIN:
    case TJoinOp::CROSS_JOIN:
      break;
    default:
      return Status("Hash join node " + std::to_string(id_) + " has unknown join operation " +
                    std::to_string(static_cast<int>(join_op_)) + ".");
  }
  // Condition i puts its left side at probe_exprs_[i] and its right side at build_exprs_[i]. The
  // two vectors must stay the same length and in the same order, since the table compares keys
  // position by position.
  for (const TEqJoinCondition& eq : tnode.hash_join_node.eq_join_conjuncts) {
    Expr* expr = nullptr;
    status = Expr::CreateExprTree(pool_, eq.left, &expr);
    if (!status.ok()) return status;
    probe_exprs_.push_back(expr);
    status = Expr::CreateExprTree(pool_, eq.right, &expr);
    if (!status.ok()) return status;
    build_exprs_.push_back(expr);
  }
  return Expr::CreateExprTrees(pool_, tnode.hash_join_node.other_join_conjuncts,
                               &other_join_conjuncts_);
}

Status HashJoinNode::Prepare(RuntimeState* state) {
  Status status = BlockingJoinNode::Prepare(state);
  if (!status.ok()) return status;
  // Expressions over the output row read a null tuple only where the row
  // says it may be null: an outer join whose plan says otherwise is refused.
  const int num_left_tuples = static_cast<int>(child(0)->row_desc().tuple_descriptors().size());
  // Output tuples are numbered with the left child's first. With 2 left tuples and 1 right tuple,
  // a left outer join needs tuple 2 nullable, a right outer join tuples 0 and 1, and a full outer
  // join all three.
  for (int i = 0; i < static_cast<int>(row_descriptor_.tuple_descriptors().size()); ++i) {
    bool is_build = i >= num_left_tuples;
    if (((is_build && match_all_probe_) || (!is_build && match_all_build_)) &&
        !row_descriptor_.TupleIsNullable(i)) {
      return Status("Hash join node " + std::to_string(id_) + ": tuple " + std::to_string(i) +
                    " of the output row is null-extended by the outer join but not nullable.");
    }
  }
  build_buckets_counter_ = runtime_profile_->AddCounter("BuildBuckets", TCounterType::UNIT);
  hash_tbl_load_factor_counter_ =
      runtime_profile_->AddCounter("LoadFactor", TCounterType::DOUBLE_VALUE);
  // Each set of expressions is bound to the row it will read: build expressions to the right
  // child's row, probe expressions to the left child's, and the other join conjuncts to the
  // assembled output row, because they may refer to both sides.
  status = Expr::Prepare(build_exprs_, state, child(1)->row_desc(), false);
  if (!status.ok()) return status;
  status = Expr::Prepare(probe_exprs_, state, child(0)->row_desc(), false);
  if (!status.ok()) return status;
  status = Expr::Prepare(other_join_conjuncts_, state, row_descriptor_, false);
  if (!status.ok()) return status;
  // Built only after the key expressions are prepared, as the table takes them over here and
  // generates code from them further down.
  hash_tbl_.reset(new HashTable(state, build_exprs_, probe_exprs_, build_tuple_size_,
                                match_all_build_, false, state->fragment_hash_seed(),
                                mem_tracker(), 1024));
  // A constructor cannot return a Status, so a failure to set up the table is picked up here,
  // before anything uses it.
  status = hash_tbl_->init_status();
  if (!status.ok()) return status;

  // The entry points are written when the fragment's module is compiled,
  // after every node is prepared; until then, and for every part that
  // cannot be generated, the ordinary loops run.
  LlvmCodeGen* codegen = state->codegen();
  // Returning OK here is no failure: both function pointers are still null, and the callers test
  // them before each batch and fall back to the compiled-in loops.
  if (!state->codegen_enabled() || codegen == nullptr) return Status::OK;
  // Both generated loops call this one hash function, which keeps the hashes stored while building
  // comparable with those computed while probing. Without it neither loop is generated.
  llvm::Function* hash_fn = hash_tbl_->CodegenHashCurrentRow(codegen);
  if (hash_fn == nullptr) return Status::OK;
  // The two sides are independent from here on: the build loop may be generated while the probe
  // loop is not, or the other way round.
  codegen_process_build_batch_fn_ = CodegenProcessBuildBatch(codegen, hash_fn);
  if (codegen_process_build_batch_fn_ != nullptr) {
    // What is registered is the address of the member, not its present value, so the node has to
    // stay where it is in memory until the module has been compiled.
    codegen->AddFunctionToJit(codegen_process_build_batch_fn_,
                              reinterpret_cast<void**>(&process_build_batch_fn_));
    AddRuntimeExecOption("Build Side Codegen Enabled");
  }
  // Right and full outer joins probe in GetNext itself.
  if (!match_all_build_) {
    codegen_process_probe_batch_fn_ = CodegenProcessProbeBatch(codegen, hash_fn);
    if (codegen_process_probe_batch_fn_ != nullptr) {
      codegen->AddFunctionToJit(codegen_process_probe_batch_fn_,
                                reinterpret_cast<void**>(&process_probe_batch_fn_));
      AddRuntimeExecOption("Probe Side Codegen Enabled");
    }
  }
  return Status::OK;
}

namespace {

// 'fn' with every call of a function whose name contains 'callee' pointing
// at 'replacement'; the precompiled loops hold exactly 'expected' such calls
// (hash-join-node-ir.cc), anything else is a module that does not match
// this program.
llvm::Function* ReplaceCalls(LlvmCodeGen* codegen, llvm::Function* fn,
                             llvm::Function* replacement, const char* callee, int expected) {
  int replaced = 0;
  fn = codegen->ReplaceCallSites(fn, false, replacement, callee, &replaced);
  // CHECK_EQ is active in release builds as well, so a wrong count ends the process. Adding or
  // removing one of these calls in the precompiled loops means changing the matching number at the
  // callers of this function.
  CHECK_EQ(replaced, expected) << callee;
  return fn;
}

}  // namespace

// Gives up with null only if the row evaluation cannot be generated. The second argument of
// CodegenEvalTupleRow selects the side: true for build rows here, false for probe rows in
// CodegenProcessProbeBatch.
llvm::Function* HashJoinNode::CodegenProcessBuildBatch(LlvmCodeGen* codegen,
                                                       llvm::Function* hash_fn) {
  llvm::Function* loop = codegen->GetFunction(IRFunction::PROCESS_BUILD_BATCH);
  CHECK(loop != nullptr);
  llvm::Function* eval_row_fn = hash_tbl_->CodegenEvalTupleRow(codegen, true);
  if (eval_row_fn == nullptr) return nullptr;
  loop = ReplaceCalls(codegen, loop, eval_row_fn, "EvalBuildRow", 1);
  loop = ReplaceCalls(codegen, loop, hash_fn, "HashCurrentRow", 1);
  return codegen->OptimizeFunctionWithExprs(loop);
}

// Generates all the parts first and replaces calls only afterwards, so a part that cannot be
// generated abandons the whole loop and never leaves one with some calls replaced and others not.
llvm::Function* HashJoinNode::CodegenProcessProbeBatch(LlvmCodeGen* codegen,
                                                       llvm::Function* hash_fn) {
  llvm::Function* loop = codegen->GetFunction(IRFunction::PROCESS_PROBE_BATCH);
  CHECK(loop != nullptr);
  llvm::Function* equals_fn = hash_tbl_->CodegenEquals(codegen);
  if (equals_fn == nullptr) return nullptr;
  llvm::Function* eval_row_fn = hash_tbl_->CodegenEvalTupleRow(codegen, false);
  if (eval_row_fn == nullptr) return nullptr;
  llvm::Function* create_output_row_fn = CodegenCreateOutputRow(codegen);
  if (create_output_row_fn == nullptr) return nullptr;
  llvm::Function* eval_other_conjuncts_fn =
      ExecNode::CodegenEvalConjuncts(codegen, other_join_conjuncts_);
  if (eval_other_conjuncts_fn == nullptr) return nullptr;
  llvm::Function* eval_conjuncts_fn = ExecNode::CodegenEvalConjuncts(codegen, conjuncts_);
  if (eval_conjuncts_fn == nullptr) return nullptr;

  loop = ReplaceCalls(codegen, loop, hash_fn, "HashCurrentRow", 1);
  loop = ReplaceCalls(codegen, loop, eval_row_fn, "EvalProbeRow", 1);
  loop = ReplaceCalls(codegen, loop, create_output_row_fn, "CreateOutputRow", 2);
  // Callees are matched by a piece of their name. "EvalConjuncts" does not occur inside
  // "EvalOtherJoinConjuncts", so this replaces just the two calls for the node's own conjuncts and
  // leaves the third call to the next line.
  loop = ReplaceCalls(codegen, loop, eval_conjuncts_fn, "EvalConjuncts", 2);
  loop = ReplaceCalls(codegen, loop, eval_other_conjuncts_fn, "EvalOtherJoinConjuncts", 1);
  loop = ReplaceCalls(codegen, loop, equals_fn, "Equals", 2);
  return codegen->OptimizeFunctionWithExprs(loop);
}

// Emits a straight run of pointer stores in place of the general CreateOutputRow: the number of
// build tuples and their output positions are constants of this node, so the loops below run at
// generation time and leave no loop in the emitted code.
llvm::Function* HashJoinNode::CodegenCreateOutputRow(LlvmCodeGen* codegen) {
  llvm::Type* tuple_row_type = codegen->GetType(TupleRow::LLVM_CLASS_NAME);
  CHECK(tuple_row_type != NULL);
  llvm::Type* this_type = codegen->GetType(BlockingJoinNode::LLVM_CLASS_NAME);
  CHECK(this_type != NULL);
  llvm::PointerType* tuple_row_ptr_type = codegen->GetPtrType(tuple_row_type);

  LlvmCodeGen::FnPrototype prototype(codegen, "CreateOutputRow", codegen->void_type());
  // The argument list has to mirror the member function whose calls are replaced, hence a this
  // pointer of the base class type that the body never reads.
  prototype.AddArgument(LlvmCodeGen::NamedVariable("this_ptr", codegen->GetPtrType(this_type)));
  prototype.AddArgument(LlvmCodeGen::NamedVariable("out_arg", tuple_row_ptr_type));
  prototype.AddArgument(LlvmCodeGen::NamedVariable("probe_arg", tuple_row_ptr_type));
  prototype.AddArgument(LlvmCodeGen::NamedVariable("build_arg", tuple_row_ptr_type));
  llvm::LLVMContext& context = codegen->context();
  llvm::IRBuilder<> builder(context);
  llvm::Value* args[4];
  llvm::Function* fn = prototype.GeneratePrototype(&builder, args);

  llvm::PointerType* tuple_ptrs_type = codegen->GetPtrType(codegen->ptr_type());
  llvm::Value* out = builder.CreateBitCast(args[1], tuple_ptrs_type, "out");
  llvm::Value* probe = builder.CreateBitCast(args[2], tuple_ptrs_type, "probe");
  llvm::Value* build = builder.CreateBitCast(args[3], tuple_ptrs_type, "build");
  // The left row fills the front of the output row; the right tuples'
  // positions are overwritten below.
  codegen->CodegenMemcpy(&builder, out, probe, result_tuple_row_size_);

  llvm::Type* i32 = codegen->int_type();
  llvm::BasicBlock* build_not_null_block = llvm::BasicBlock::Create(context, "build_not_null", fn);
  // Only a join that keeps unmatched left rows passes a null build row, so only then is the null
  // test emitted. That branch stores a null pointer at every build tuple's position and returns;
  // for the other joins control goes straight to the copy.
  if (match_all_probe_) {
    llvm::BasicBlock* build_null_block =
        llvm::BasicBlock::Create(context, "build_null", fn, build_not_null_block);
    llvm::Value* is_build_null = builder.CreateIsNull(build, "is_build_null");
    builder.CreateCondBr(is_build_null, build_null_block, build_not_null_block);
    builder.SetInsertPoint(build_null_block);
    for (int i = 0; i < build_tuple_size_; ++i) {
      llvm::Value* dst = builder.CreateInBoundsGEP(
          codegen->ptr_type(), out, llvm::ConstantInt::get(i32, build_tuple_idx_[i]), "dst_tuple_ptr");
      builder.CreateStore(codegen->null_ptr_value(), dst);
    }
    builder.CreateRetVoid();
  } else {
    builder.CreateBr(build_not_null_block);
  }
  builder.SetInsertPoint(build_not_null_block);
  // Build tuple i goes to output position build_tuple_idx_[i]. Only the tuple pointer is copied,
  // so the output row shares the tuple with the build side.
  for (int i = 0; i < build_tuple_size_; ++i) {
    llvm::Value* src = builder.CreateInBoundsGEP(codegen->ptr_type(), build,
                                                 llvm::ConstantInt::get(i32, i), "src_tuple_ptr");
    llvm::Value* dst = builder.CreateInBoundsGEP(
        codegen->ptr_type(), out, llvm::ConstantInt::get(i32, build_tuple_idx_[i]), "dst_tuple_ptr");
    builder.CreateStore(builder.CreateLoad(codegen->ptr_type(), src), dst);
  }
  builder.CreateRetVoid();
  return codegen->FinalizeFunction(fn);
}

// The early return makes a second call harmless, so the tracker is not credited twice. The table
// can still be null when Init or Prepare failed before creating it.
void HashJoinNode::Close(RuntimeState* state) {
  if (is_closed()) return;
  if (hash_tbl_ != nullptr) hash_tbl_->Close();
  joined_build_rows_.clear();
  if (joined_build_rows_bytes_ > 0) {
    // Gives back exactly what MarkBuildRowJoined charged; the counter is then zeroed so that it
    // keeps matching the tracker.
    mem_tracker()->Release(joined_build_rows_bytes_);
    joined_build_rows_bytes_ = 0;
  }
  Expr::Close(build_exprs_, state);
  Expr::Close(probe_exprs_, state);
  Expr::Close(other_join_conjuncts_, state);
  BlockingJoinNode::Close(state);
}

// Reads the right child to its end before returning, since a left row can only be declared
// unmatched once every build row is in the table. Expressions are opened first because inserting a
// row evaluates the build keys.
Status HashJoinNode::ConstructBuildSide(RuntimeState* state) {
  Status status = Expr::Open(build_exprs_, state);
  if (!status.ok()) return status;
  status = Expr::Open(probe_exprs_, state);
  if (!status.ok()) return status;
  status = Expr::Open(other_join_conjuncts_, state);
  if (!status.ok()) return status;

  RowBatch build_batch(child(1)->row_desc(), state->batch_size(), mem_tracker());
  // Holds copies of rows that point into I/O buffers.
  std::unique_ptr<RowBatch> compact_batch;
  status = child(1)->Open(state);
  if (!status.ok()) return status;
  bool eos = false;
  while (!eos) {
    // Cancellation and the query state are looked at once per batch, which bounds how long a large
    // build side keeps running after the query has been stopped.
    if (state->is_cancelled()) return Status::CANCELLED;
    status = state->CheckQueryState();
    if (!status.ok()) return status;
    status = child(1)->GetNext(state, &build_batch, &eos);
    if (!status.ok()) return status;
    // Started after the child's GetNext and ended with the iteration, so build_timer_ measures the
    // insertion work and not the time spent waiting for the child.
    ScopedTimer<MonotonicStopWatch> build_timer(build_timer_);
    RowBatch* batch = &build_batch;
    if (build_batch.num_io_buffers() > 0) {
      if (compact_batch == nullptr) {
        compact_batch.reset(
            new RowBatch(child(1)->row_desc(), build_batch.capacity(), mem_tracker()));
      }
      // From here on batch is the copy, whose tuples lie in its own pool. That pool is what
      // build_pool_ takes over below, so the I/O buffers need not be held for the life of the
      // table.
      CopyBuildBatch(&build_batch, compact_batch.get());
      batch = compact_batch.get();
    }
    // The table keeps tuple pointers only: the tuples must outlive the batch.
    build_pool_->AcquireData(batch->tuple_data_pool(), false);
    // Checked again after the memory of this batch has been taken on, and before the table grows
    // further.
    status = state->CheckQueryState();
    if (!status.ok()) return status;
    if (process_build_batch_fn_ != nullptr) {
      process_build_batch_fn_(this, batch);
    } else {
      ProcessBuildBatch(batch);
    }
    VLOG(3) << hash_tbl_->DebugString(true, &child(1)->row_desc());
    build_row_counter_->Set(hash_tbl_->size());
    build_buckets_counter_->Set(hash_tbl_->num_buckets());
    hash_tbl_load_factor_counter_->Set(static_cast<double>(hash_tbl_->load_factor()));
    // When no copy was made, batch is build_batch itself and is simply reset twice; otherwise both
    // batches need emptying before the next round.
    batch->Reset();
    build_batch.Reset();
    DCHECK(!build_batch.AtCapacity());
  }

  if (add_probe_filters_) {
    // Filters are made only after the last build row is in: one made earlier would drop left rows
    // whose partner had not arrived yet. The comparison is strict, so a table with exactly as many
    // rows as the bitmap size gets no filter.
    if (hash_tbl_->size() < state->slot_filter_bitmap_size()) {
      AddRuntimeExecOption("Build-Side Filter Pushed Down");
      hash_tbl_->AddBitmapFilters();
    } else {
      VLOG(2) << "Disabling probe filter push down because build table is too large: "
              << hash_tbl_->size();
    }
  }
  return Status::OK;
}

void HashJoinNode::InitGetNext(TupleRow* first_left_row) {
  // A new left batch: no row of it is in the probe loop's window.
  probe_window_start_ = probe_window_end_ = 0;
  // Without a left row there is no key to look up, and the iterator is placed where the scan for
  // unmatched build rows begins. Otherwise the first left row is looked up right away, because
  // GetNext starts by walking the matches of the current row and only then fetches another.
  if (first_left_row == nullptr) {
    hash_tbl_iterator_ = hash_tbl_->Begin();
  } else {
    matched_probe_ = false;
    hash_tbl_iterator_ = hash_tbl_->Find(first_left_row);
  }
}

// Identifies a build row by its address in the table, so two build rows with equal contents are
// tracked separately. A row that matches several left rows is inserted and charged once; repeats
// leave at the first line.
void HashJoinNode::MarkBuildRowJoined(TupleRow* build_row) {
  if (!joined_build_rows_.insert(build_row).second) return;
  VLOG(3) << "joined build row: " << build_row;
  int64_t bytes = static_cast<int64_t>(joined_build_rows_.size()) * JOINED_ROW_ENTRY_BYTES +
                  static_cast<int64_t>(joined_build_rows_.bucket_count()) *
                      JOINED_ROW_BUCKET_BYTES;
  // Only the growth is charged. If the set goes from 3 to 4 entries with 11 buckets, the total
  // rises from 184 to 216 bytes and 32 are consumed; a rehash adds the new buckets to that step.
  if (bytes > joined_build_rows_bytes_) {
    // An excess shows at the next query-state check.
    mem_tracker()->Consume(bytes - joined_build_rows_bytes_);
    joined_build_rows_bytes_ = bytes;
  }
}

// Rows are committed only here on the GetNext path, so a candidate that fails its conjuncts is
// never counted. True means stop for either reason; callers ask ReachedLimit to tell a full batch
// from the end of the output.
bool HashJoinNode::CountOutputRow(RowBatch* output_batch, TupleRow* out_row) {
  output_batch->CommitLastRow();
  VLOG(3) << "match row: " << PrintRow(out_row, row_descriptor_);
  ++num_rows_returned_;
  rows_returned_counter_->Set(num_rows_returned_);
  return output_batch->AtCapacity() || ReachedLimit();
}

Status HashJoinNode::GetNext(RuntimeState* state, RowBatch* output_batch, bool* eos) {
  Status status = GetNextPrologue(state);
  if (!status.ok()) return status;
  ScopedTimer<MonotonicStopWatch> total_timer(runtime_profile_->total_time_counter());
  if (ReachedLimit()) {
    *eos = true;
    return Status::OK;
  }
  // Everything below this branch serves right and full outer joins only. There eos_ means that the
  // left side is finished, not the node, since unmatched build rows may still follow.
  if (!match_all_build_) {
    if (eos_) {
      *eos = true;
      return Status::OK;
    }
    return LeftJoinGetNext(state, output_batch, eos);
  }

  Expr* const* other_conjuncts = other_join_conjuncts_.data();
  const int num_other_conjuncts = static_cast<int>(other_join_conjuncts_.size());
  Expr* const* conjuncts = conjuncts_.data();
  const int num_conjuncts = static_cast<int>(conjuncts_.size());

  {
    // Despite its name, left_child_timer_ measures the probing: the timer is stopped around the
    // left child's GetNext below.
    ScopedTimer<MonotonicStopWatch> probe_timer(left_child_timer_);
    while (!eos_) {
      while (!hash_tbl_iterator_.AtEnd()) {
        TupleRow* build_row = hash_tbl_iterator_.GetRow();
        // Advanced before the row is tested or emitted, so a return on a full batch resumes at the
        // next match and does not repeat this one. Next<true> stays within the matches for the
        // current key.
        hash_tbl_iterator_.Next<true>();
        int row_idx = output_batch->AddRow();
        DCHECK_NE(row_idx, RowBatch::INVALID_ROW_INDEX);
        TupleRow* out_row = output_batch->GetRow(row_idx);
        CreateOutputRow(out_row, current_left_child_row_, build_row);
        if (!EvalOtherJoinConjuncts(other_conjuncts, num_other_conjuncts, out_row)) continue;
        // Set as soon as the join conditions hold, before the node's own conjuncts are tried. A
        // pair those conjuncts then reject still counts as a match, so neither of its rows comes
        // out null-extended later.
        matched_probe_ = true;
        MarkBuildRowJoined(build_row);
        if (EvalConjuncts(conjuncts, num_conjuncts, out_row)) {
          if (CountOutputRow(output_batch, out_row)) {
            *eos = ReachedLimit();
            return Status::OK;
          }
        }
      }

      // Reached once the matches of the current left row are used up. Because the flag is set
      // first, a call that resumes after the batch filled here finds nothing left to do for this
      // row and moves on.
      if (match_all_probe_ && !matched_probe_) {
        // Assembled and tested once, even when the batch fills on it.
        matched_probe_ = true;
        int row_idx = output_batch->AddRow();
        DCHECK_NE(row_idx, RowBatch::INVALID_ROW_INDEX);
        TupleRow* out_row = output_batch->GetRow(row_idx);
        CreateOutputRow(out_row, current_left_child_row_, nullptr);
        if (EvalConjuncts(conjuncts, num_conjuncts, out_row)) {
          if (CountOutputRow(output_batch, out_row)) {
            *eos = ReachedLimit();
            return Status::OK;
          }
        }
      }

      if (left_batch_pos_ == left_batch_->num_rows()) {
        // Rows handed out so far point into the left batch.
        left_batch_->TransferResourceOwnership(output_batch);
        left_batch_pos_ = 0;
        // Tested again although no row was added, because taking over resources can fill the
        // output batch too.
        if (output_batch->AtCapacity()) return Status::OK;
        if (left_side_eos_) {
          eos_ = true;
        } else {
          // A child may return an empty batch without being at its end, so fetching goes on until
          // rows arrive or the end is reported. If the last batch carries rows together with the
          // end flag, they are joined first, and eos_ is set when that batch is used up.
          while (true) {
            probe_timer.Stop();
            status = child(0)->GetNext(state, left_batch_.get(), &left_side_eos_);
            probe_timer.Start();
            if (!status.ok()) return status;
            if (left_batch_->num_rows() > 0) {
              left_child_row_counter_->Update(left_batch_->num_rows());
              break;
            }
            left_batch_->TransferResourceOwnership(output_batch);
            if (left_side_eos_) {
              eos_ = true;
              break;
            }
            if (output_batch->AtCapacity()) return Status::OK;
          }
        }
        // Rewinds the iterator once, at the moment the left side ends. Later calls skip the probe
        // loop and carry on from wherever the scan below stopped.
        if (eos_) hash_tbl_iterator_ = hash_tbl_->Begin();
      }
      if (eos_) break;

      // left_batch_pos_ names the next row to take, so it already equals num_rows() while the last
      // row of the batch is still being joined.
      current_left_child_row_ = left_batch_->GetRow(left_batch_pos_++);
      VLOG(3) << "probe row: " << GetLeftChildRowString(current_left_child_row_);
      matched_probe_ = false;
      hash_tbl_iterator_ = hash_tbl_->Find(current_left_child_row_);
    }
  }

  // The build rows no left row matched, null-extended.
  *eos = true;
  // Walks the whole table with Next<false>, not just one key. Suppose the build keys are 5, 5 and
  // 7, the only left key is 5 and there are no further conditions: both rows with 5 are in the set
  // and skipped, and 7 comes out with null left tuples.
  while (!output_batch->AtCapacity() && !hash_tbl_iterator_.AtEnd()) {
    TupleRow* build_row = hash_tbl_iterator_.GetRow();
    hash_tbl_iterator_.Next<false>();
    if (joined_build_rows_.find(build_row) != joined_build_rows_.end()) continue;
    int row_idx = output_batch->AddRow();
    DCHECK_NE(row_idx, RowBatch::INVALID_ROW_INDEX);
    TupleRow* out_row = output_batch->GetRow(row_idx);
    CreateOutputRow(out_row, nullptr, build_row);
    if (EvalConjuncts(conjuncts, num_conjuncts, out_row)) {
      // The result is ignored because the loop condition tests for a full batch and the next
      // statement for the limit.
      CountOutputRow(output_batch, out_row);
      if (ReachedLimit()) {
        *eos = true;
        return Status::OK;
      }
    }
  }
  *eos = hash_tbl_iterator_.AtEnd();
  return Status::OK;
}

Status HashJoinNode::LeftJoinGetNext(RuntimeState* state, RowBatch* output_batch, bool* eos) {
  *eos = eos_;
  ScopedTimer<MonotonicStopWatch> probe_timer(left_child_timer_);
  while (!eos_) {
    int64_t max_added_rows = output_batch->capacity() - output_batch->num_rows();
    // A limit_ of -1 means no limit. With a capacity of 1024, 1000 rows present, a limit of 50 and
    // 40 rows returned so far, the loop may add min(24, 10) = 10 rows.
    if (limit_ != -1) max_added_rows = std::min(max_added_rows, limit_ - num_rows_returned_);
    // The probe loop must be given room for at least one row, so an output batch that is already
    // full ends the call here with eos still false.
    if (max_added_rows <= 0) break;
    int added = process_probe_batch_fn_ != nullptr
                    ? process_probe_batch_fn_(this, output_batch, left_batch_.get(),
                                              static_cast<int>(max_added_rows))
                    : ProcessProbeBatch(output_batch, left_batch_.get(),
                                        static_cast<int>(max_added_rows));
    // The probe loop only reports how many rows it added; the running total that ReachedLimit
    // depends on is kept here.
    num_rows_returned_ += added;
    rows_returned_counter_->Set(num_rows_returned_);

    if (ReachedLimit() || output_batch->AtCapacity()) {
      *eos = ReachedLimit();
      break;
    }
    // Both conditions are needed: the position passes the last left row as soon as that row is
    // taken, while the iterator may still hold matches for it.
    if (hash_tbl_iterator_.AtEnd() && left_batch_pos_ == left_batch_->num_rows()) {
      // Rows handed out so far point into the left batch.
      left_batch_->TransferResourceOwnership(output_batch);
      left_batch_pos_ = 0;
      if (output_batch->AtCapacity()) break;
      // Looked at only after the batch is used up, since the child can deliver its last rows
      // together with the end flag.
      if (left_side_eos_) {
        *eos = eos_ = true;
        break;
      }
      probe_timer.Stop();
      Status status = child(0)->GetNext(state, left_batch_.get(), &left_side_eos_);
      probe_timer.Start();
      // A new left batch: no row of it is in the probe loop's window.
      probe_window_start_ = probe_window_end_ = 0;
      if (!status.ok()) return status;
      // An empty batch needs no loop of its own here: the next round adds nothing, finds position
      // 0 equal to 0 rows, and fetches again or finishes.
      left_child_row_counter_->Update(left_batch_->num_rows());
    }
  }
  return Status::OK;
}

// Prints the key expressions only and never touches hash_tbl_, so it also works before Prepare has
// created the table.
void HashJoinNode::AddToDebugString(int indentation_level, std::stringstream* out) const {
  *out << " hash_tbl=";
  *out << std::string(indentation_level * 2, ' ');
  *out << "HashTbl("
       << " build_exprs=" << Expr::DebugString(build_exprs_)
       << " probe_exprs=" << Expr::DebugString(probe_exprs_);
  *out << ")";
}

}  // namespace orvex
