// Copyright (c) the Orvex developers.

#include "exec/exec-node.h"

#include <thrift/protocol/TDebugProtocol.h>

#include <glog/logging.h>

#include "codegen/llvm-codegen.h"
#include "exec/data-source-scan-node.h"
#include "exec/exchange-node.h"
#include "exec/cross-join-node.h"
#include "exec/hash-join-node.h"
#include "exec/hbase-scan-node.h"
#include "exec/hdfs-scan-node.h"
#include "exec/aggregation-node.h"
#include "exec/select-node.h"
#include "exec/sort-node.h"
#include "exec/topn-node.h"
#include "exec/union-node.h"
#include "exprs/expr.h"
#include "runtime/descriptors.h"
#include "runtime/row-batch.h"
#include "runtime/runtime-state.h"
#include "util/debug-util.h"
#include "util/object-pool.h"
#include "util/time.h"

namespace orvex {

// Builds a tree of operators from a flat plan and gives the operators their common life cycle.
// CreateTree walks the node list once, CreateNode checks and makes one node at a time, and the
// pool owns the results. Prepare and Close then recurse through the children, while opening them
// and pulling rows is left to the deriving classes. Close is what publishes the row count and
// checks that the node's memory was given back. The batch queue, the debug actions and the
// evaluation of conjuncts, interpreted or generated, are shared tools for the operators.
const std::string ExecNode::ROW_THROUGHPUT_COUNTER = "RowsReturnedRate";

namespace {

// The plan text logged with a tree that could not be built is cut here: a
// plan of many thousand nodes would otherwise flood the log with one entry.
// The logging library itself cuts an entry at 30000 bytes without a word;
// cutting below that keeps the note of how much was left out.
constexpr size_t MAX_LOGGED_PLAN_BYTES = 24 * 1024;

// Deeper plans are refused when built: building, preparing, opening and
// closing all recurse once per level, and a plan must not be able to
// exhaust the fragment thread's stack.
constexpr int MAX_PLAN_DEPTH = 1000;

Mutex node_factory_lock;
// One factory for the whole process, empty unless a ScopedNodeFactory is alive.
ExecNode::NodeFactory node_factory GUARDED_BY(node_factory_lock);

}  // namespace

// max_batches must not be negative: it becomes an unsigned 64-bit capacity, in which -1 would be
// 2^64 - 1. A negative resume_at leaves the arrival watch off.
ExecNode::RowBatchQueue::RowBatchQueue(int max_batches, int wake_at, int resume_at)
  : BlockingQueue<RowBatch*>(static_cast<uint64_t>(max_batches), wake_at,
                             std::chrono::microseconds(1000), std::chrono::microseconds(10000),
                             resume_at) {
  // About two wake-ups of a thread on an idle virtual processor.
  if (resume_at >= 0) SetArrivalWatch(std::chrono::microseconds(100));
}

// Batches set aside after a shutdown are owned by plain pointers, so the owner has to call Cleanup
// before the queue is destroyed.
ExecNode::RowBatchQueue::~RowBatchQueue() { CHECK(cleanup_queue_.empty()); }

// Takes over the batch whatever happens: it is queued or, when the put is refused after a
// shutdown, set aside for Cleanup. The caller must not touch it afterwards.
void ExecNode::RowBatchQueue::AddBatch(RowBatch* batch, bool wake) {
  if (!BlockingPut(batch, wake)) {
    // Several producers can be refused at the same moment, and they share the list.
    ScopedSpinLock l(&lock_);
    cleanup_queue_.push_back(batch);
  }
}

// Null means that the queue was shut down and is drained. Otherwise the caller becomes the batch's
// owner.
RowBatch* ExecNode::RowBatchQueue::GetBatch() {
  RowBatch* result = nullptr;
  if (BlockingGet(&result)) return result;
  return nullptr;
}

// Call it after Shutdown, since the first loop ends only when GetBatch returns null. Returns the
// number of I/O buffers held by the batches it deletes.
int ExecNode::RowBatchQueue::Cleanup() {
  int num_io_buffers = 0;
  RowBatch* batch;
  while ((batch = GetBatch()) != nullptr) {
    num_io_buffers += batch->num_io_buffers();
    delete batch;
  }
  // Taken after the queue is drained, so that no GetBatch call is made while holding the spin
  // lock.
  ScopedSpinLock l(&lock_);
  for (RowBatch* b : cleanup_queue_) {
    num_io_buffers += b->num_io_buffers();
    delete b;
  }
  // Drops the deleted pointers, which satisfies the destructor's check and makes a second call
  // return 0.
  cleanup_queue_.clear();
  return num_io_buffers;
}

// The row descriptor is looked up here, so the plan's tuple ids must have been checked before.
// WAIT as the initial action does nothing, because the phase INVALID matches no step.
ExecNode::ExecNode(ObjectPool* pool, const TPlanNode& tnode, const DescriptorTbl& descs)
  : id_(tnode.node_id),
    type_(tnode.node_type),
    pool_(pool),
    conjuncts_thread_safe_(true),
    row_descriptor_(descs, tnode.row_tuples, tnode.nullable_tuples),
    debug_phase_(TExecNodePhase::INVALID),
    debug_action_(TDebugAction::WAIT),
    limit_(tnode.limit),
    num_rows_returned_(0),
    rows_returned_counter_(nullptr),
    rows_returned_rate_(nullptr),
    is_closed_(false) {
  // Made here and not in Prepare, as CreateTreeHelper links the profiles while the tree is being
  // built. It reads id_, which is set above.
  InitRuntimeProfile(PrintPlanNodeType(tnode.node_type));
}

ExecNode::~ExecNode() {}

Status ExecNode::Init(const TPlanNode& tnode) {
  return Expr::CreateExprTrees(pool_, tnode.conjuncts, &conjuncts_);
}

// Sets up this node before its children. On an error the rest of the subtree stays unprepared,
// which is why Close checks the counter and the tracker for null.
Status ExecNode::Prepare(RuntimeState* state) {
  Status status = ExecDebugAction(TExecNodePhase::PREPARE, state);
  if (!status.ok()) return status;
  CHECK(runtime_profile_.get() != nullptr);
  rows_returned_counter_ = runtime_profile_->AddCounter("RowsReturned", TCounterType::UNIT);
  mem_tracker_.reset(new MemTracker(runtime_profile_.get(), -1, runtime_profile_->name(),
                                    state->instance_mem_tracker()));
  RuntimeProfile::Counter* rows = rows_returned_counter_;
  RuntimeProfile* profile = runtime_profile_.get();
  // The rate is worked out by the function from the row counter and the profile's total time. It
  // holds plain pointers to both, so they have to live as long as the rate is read.
  rows_returned_rate_ = runtime_profile_->AddDerivedCounter(
      ROW_THROUGHPUT_COUNTER, TCounterType::UNIT_PER_SECOND,
      [rows, profile]() {
        return RuntimeProfile::UnitsPerSecond(rows, profile->total_time_counter());
      });
  status = PrepareConjuncts(state);
  if (!status.ok()) return status;
  for (ExecNode* child : children_) {
    status = child->Prepare(state);
    if (!status.ok()) return status;
  }
  return Status::OK;
}

// For operators to call at the start of GetNext. The debug action comes first, then cancellation,
// then the query's own state, so a cancelled query reports CANCELLED even if it also has an error.
Status ExecNode::GetNextPrologue(RuntimeState* state) {
  Status status = ExecDebugAction(TExecNodePhase::GETNEXT, state);
  if (!status.ok()) return status;
  if (state->is_cancelled()) return Status(StatusCode::CANCELLED);
  return state->CheckQueryState();
}

Status ExecNode::PrepareConjuncts(RuntimeState* state) {
  // Reset so that a repeated call does not inherit an earlier result. One conjunct that is not
  // thread safe makes the whole list so: true, false, true gives false.
  conjuncts_thread_safe_ = true;
  for (Expr* conjunct : conjuncts_) {
    // A conjunct without a compiled function leaves its flag as it is: the
    // interpreted function writes only its own expression's result value,
    // which no two threads share while each scanner has its own copy.
    bool thread_safe = true;
    Status status = Expr::Prepare(conjunct, state, row_descriptor_, false, &thread_safe);
    if (!status.ok()) return status;
    conjuncts_thread_safe_ = conjuncts_thread_safe_ && thread_safe;
  }
  return Status::OK;
}

// Opens the conjuncts only. A deriving class calls this and opens its children itself, at the
// point that suits its algorithm.
Status ExecNode::Open(RuntimeState* state) {
  Status status = ExecDebugAction(TExecNodePhase::OPEN, state);
  if (!status.ok()) return status;
  return Expr::Open(conjuncts_, state);
}

// May be called more than once and after a failed or skipped Prepare. The flag is set first, so a
// later call returns before touching anything.
void ExecNode::Close(RuntimeState* state) {
  if (is_closed_) return;
  is_closed_ = true;
  if (rows_returned_counter_ != nullptr) rows_returned_counter_->Set(num_rows_returned_);
  for (ExecNode* child : children_) child->Close(state);
  if (mem_tracker_ != nullptr) {
    // A deriving class must release its tracked memory before it calls this method; any bytes left
    // end the process here.
    CHECK_EQ(mem_tracker_->consumption(), 0) << "Leaked memory.";
  }
  Expr::Close(conjuncts_, state);
}

// On success *root is the tree, or null for an empty plan. On an error it may already point to a
// partly built tree, so the status has to be checked first.
Status ExecNode::CreateTree(ObjectPool* pool, const TPlan& plan, const DescriptorTbl& descs,
                            ExecNode** root) {
  *root = nullptr;
  if (plan.nodes.empty()) return Status::OK;
  int node_idx = 0;
  Status status = CreateTreeHelper(pool, plan.nodes, descs, nullptr, &node_idx, root, 1);
  // node_idx is left on the last node used. A plan of three nodes read in full ends at 2, and 2 +
  // 1 equals the size; a smaller sum means nodes are left over.
  if (status.ok() && static_cast<size_t>(node_idx) + 1 != plan.nodes.size()) {
    status = Status("Plan tree only partially reconstructed. Not all thrift nodes were used.");
  }
  if (!status.ok()) {
    std::string text = apache::thrift::ThriftDebugString(plan);
    if (text.size() > MAX_LOGGED_PLAN_BYTES) {
      // The full size is kept before the cut so that the note can name the rest: of 30000 bytes
      // 24576 stay and 5424 are reported.
      size_t total = text.size();
      text.resize(MAX_LOGGED_PLAN_BYTES);
      text += "\n... (" + std::to_string(total - MAX_LOGGED_PLAN_BYTES) + " more bytes)";
    }
    LOG(ERROR) << "Could not construct plan tree:\n" << text;
  }
  return status;
}

// Builds the node at *node_idx and then its children, which follow it in the list subtree by
// subtree. The index is shared by the whole recursion: for a root with two leaves it goes 0, 1, 2.
// A call returns with it on the last node of its subtree.
Status ExecNode::CreateTreeHelper(ObjectPool* pool, const std::vector<TPlanNode>& tnodes,
                                  const DescriptorTbl& descs, ExecNode* parent, int* node_idx,
                                  ExecNode** root, int depth) {
  // Has to precede the access below: a parent that announces too many children leads to an index
  // past the end.
  if (*node_idx < 0 || static_cast<size_t>(*node_idx) >= tnodes.size()) {
    return Status("Failed to reconstruct plan tree from thrift.");
  }
  // Checked before the node is created, so a chain that is too deep stops at level 1001.
  if (depth > MAX_PLAN_DEPTH) {
    return Status("Plan tree deeper than " + std::to_string(MAX_PLAN_DEPTH) + " levels.");
  }
  const TPlanNode& tnode = tnodes[*node_idx];
  int num_children = tnode.num_children;
  ExecNode* node = nullptr;
  Status status = CreateNode(pool, tnode, descs, &node);
  if (!status.ok()) return status;
  if (parent != nullptr) {
    // Only the topmost call has no parent and writes *root; the recursive calls pass null for it.
    parent->children_.push_back(node);
  } else {
    *root = node;
  }
  for (int i = 0; i < num_children; ++i) {
    ++*node_idx;
    status = CreateTreeHelper(pool, tnodes, descs, node, node_idx, nullptr, depth + 1);
    if (!status.ok()) return status;
    if (static_cast<size_t>(*node_idx) >= tnodes.size()) {
      return Status("Failed to reconstruct plan tree from thrift.");
    }
  }
  // The first child is added last and without indentation: a profile lists
  // its children in the order added, so it shows up below the others, in
  // line with its parent, the way a left-deep tree reads.
  for (size_t i = 1; i < node->children_.size(); ++i) {
    node->runtime_profile()->AddChild(node->children_[i]->runtime_profile());
  }
  if (!node->children_.empty()) {
    node->runtime_profile()->AddChild(node->children_[0]->runtime_profile(), false);
  }
  return Status::OK;
}

// Checks what the constructor relies on, makes the node and initializes it. The checks run ahead
// of the factory, so they hold for nodes it makes too.
Status ExecNode::CreateNode(ObjectPool* pool, const TPlanNode& tnode, const DescriptorTbl& descs,
                            ExecNode** node) {
  *node = nullptr;
  // The row layout names tuples of the descriptor table: a plan from outside
  // that names others must fail here rather than when rows are read.
  if (tnode.nullable_tuples.size() != tnode.row_tuples.size()) {
    return Status("Plan node " + std::to_string(tnode.node_id) + " has " +
                  std::to_string(tnode.nullable_tuples.size()) + " nullable flags for " +
                  std::to_string(tnode.row_tuples.size()) + " row tuples.");
  }
  for (int32_t tuple_id : tnode.row_tuples) {
    if (descs.GetTupleDescriptor(tuple_id) == nullptr) {
      return Status("Plan node " + std::to_string(tnode.node_id) + " names tuple " +
                    std::to_string(tuple_id) + ", which the descriptor table lacks.");
    }
  }
  // The loop over children would run zero times for a negative count, and the node would pass for
  // a leaf.
  if (tnode.num_children < 0) {
    return Status("Failed to reconstruct plan tree from thrift.");
  }
  // An installed factory (tests' own nodes) is asked first; the operators
  // join the switch below as they are built.
  NodeFactory factory;
  {
    // The factory is copied under the lock and called outside it, so that node constructors never
    // run with the lock held.
    MutexLock l(&node_factory_lock);
    factory = node_factory;
  }
  if (factory) *node = factory(pool, tnode, descs);
  // Reached without a factory, and also when the factory returns null for a node it does not know.
  if (*node == nullptr) {
    switch (tnode.node_type) {
      case TPlanNodeType::SELECT_NODE:
        *node = new SelectNode(pool, tnode, descs);
        break;
      case TPlanNodeType::UNION_NODE:
        *node = new UnionNode(pool, tnode, descs);
        break;
      case TPlanNodeType::HDFS_SCAN_NODE:
        *node = new HdfsScanNode(pool, tnode, descs);
        break;
      case TPlanNodeType::DATA_SOURCE_NODE:
        *node = new DataSourceScanNode(pool, tnode, descs);
        break;
      case TPlanNodeType::HBASE_SCAN_NODE:
        *node = new HBaseScanNode(pool, tnode, descs);
        break;
      case TPlanNodeType::SORT_NODE:
        // One plan type covers two operators. A plan without sort details becomes a SortNode, as
        // the flag is read only if the details are set.
        if (tnode.__isset.sort_node && tnode.sort_node.use_top_n) {
          *node = new TopNNode(pool, tnode, descs);
        } else {
          *node = new SortNode(pool, tnode, descs);
        }
        break;
      case TPlanNodeType::HASH_JOIN_NODE:
        *node = new HashJoinNode(pool, tnode, descs);
        break;
      case TPlanNodeType::CROSS_JOIN_NODE:
        *node = new CrossJoinNode(pool, tnode, descs);
        break;
      case TPlanNodeType::AGGREGATION_NODE:
        *node = new AggregationNode(pool, tnode, descs);
        break;
      case TPlanNodeType::EXCHANGE_NODE:
        *node = new ExchangeNode(pool, tnode, descs);
        break;
      default:
        break;
    }
  }
  if (*node == nullptr) {
    const auto& names = _TPlanNodeType_VALUES_TO_NAMES;
    // Looked up with find because the type comes from the plan and may be a number without a name.
    auto it = names.find(tnode.node_type);
    std::string name = it == names.end() ? "unknown node type" : it->second;
    return Status(name + " not implemented");
  }
  // The pool takes the node before Init runs, so a node whose Init fails is still owned and freed
  // with the pool.
  pool->Add(*node);
  return (*node)->Init(tnode);
}

// Remembers the factory it replaces, so these objects can be nested; they must be destroyed in the
// reverse order of their creation.
ExecNode::ScopedNodeFactory::ScopedNodeFactory(NodeFactory factory) {
  MutexLock l(&node_factory_lock);
  previous_ = std::move(node_factory);
  node_factory = std::move(factory);
}

ExecNode::ScopedNodeFactory::~ScopedNodeFactory() {
  MutexLock l(&node_factory_lock);
  node_factory = std::move(previous_);
}

// Stops at a node with the id and does not search below it, but goes on through the other
// branches. An id the tree lacks changes nothing.
void ExecNode::SetDebugOptions(int node_id, TExecNodePhase::type phase,
                               TDebugAction::type action, ExecNode* root) {
  if (root->id_ == node_id) {
    root->debug_phase_ = phase;
    root->debug_action_ = action;
    return;
  }
  for (ExecNode* child : root->children_) SetDebugOptions(node_id, phase, action, child);
}

// Appends to 'nodes' without clearing it, each node ahead of its children.
void ExecNode::CollectNodes(TPlanNodeType::type node_type, std::vector<ExecNode*>* nodes) {
  if (type_ == node_type) nodes->push_back(this);
  for (ExecNode* child : children_) child->CollectNodes(node_type, nodes);
}

// Walks the tree twice, so the HDFS scans come first and the HBase scans after them, whatever
// their order in the plan.
void ExecNode::CollectScanNodes(std::vector<ExecNode*>* nodes) {
  CollectNodes(TPlanNodeType::HDFS_SCAN_NODE, nodes);
  CollectNodes(TPlanNodeType::HBASE_SCAN_NODE, nodes);
}

// Works only for a profile whose metadata was set by InitRuntimeProfile; there it is the node's
// id.
int ExecNode::GetNodeIdFromProfile(RuntimeProfile* p) { return static_cast<int>(p->metadata()); }

// Returns at the first conjunct that is false or NULL, so later ones are not evaluated for that
// row. An empty list accepts the row.
bool ExecNode::EvalConjuncts(Expr* const* exprs, int num_exprs, TupleRow* row) {
  for (int i = 0; i < num_exprs; ++i) {
    void* value = exprs[i]->GetValue(row);
    // Read as a byte: a slot from outside may hold any value, and only 0 is
    // false.
    if (value == nullptr || *static_cast<uint8_t*>(value) == 0) return false;
  }
  return true;
}

// Generates the conjunction as straight code, one call and one branch per conjunct. Returns null
// if this is not possible, for which a caller must be prepared.
llvm::Function* ExecNode::CodegenEvalConjuncts(LlvmCodeGen* codegen,
                                                const std::vector<Expr*>& conjuncts) {
  // A fragment without a code generator has nothing to build into.
  if (codegen == nullptr) return nullptr;
  for (const Expr* conjunct : conjuncts) {
    if (conjunct->codegen_fn() == nullptr) {
      VLOG(1) << "Could not codegen EvalConjuncts because one of the conjuncts "
              << "could not be codegen'd.";
      return nullptr;
    }
  }
  llvm::Type* tuple_row_type = codegen->GetType(TupleRow::LLVM_CLASS_NAME);
  llvm::Type* expr_type = codegen->GetType(Expr::LLVM_CLASS_NAME);
  CHECK(tuple_row_type != nullptr);
  CHECK(expr_type != nullptr);

  // The signature of EvalConjuncts, so that the result can take the place of
  // its calls in precompiled loops; the list itself is fixed in the body.
  LlvmCodeGen::FnPrototype prototype(codegen, "EvalConjuncts", codegen->boolean_type());
  prototype.AddArgument(LlvmCodeGen::NamedVariable(
      "exprs", codegen->GetPtrType(codegen->GetPtrType(expr_type))));
  prototype.AddArgument(LlvmCodeGen::NamedVariable("num_exprs", codegen->int_type()));
  prototype.AddArgument(LlvmCodeGen::NamedVariable("row", codegen->GetPtrType(tuple_row_type)));
  llvm::IRBuilder<> builder(codegen->context());
  llvm::Value* args[3];
  llvm::Function* fn = prototype.GeneratePrototype(&builder, args);
  // Matches the interpreted loop, which accepts a row when there is nothing to check.
  if (conjuncts.empty()) {
    builder.CreateRet(codegen->true_value());
    return codegen->FinalizeFunction(fn);
  }
  llvm::Value* row = builder.CreateBitCast(args[2], codegen->GetPtrType(codegen->ptr_type()));
  llvm::BasicBlock* false_block = llvm::BasicBlock::Create(codegen->context(), "false", fn);
  // One flag is enough for all the calls, as its value is never used. Placing it in the entry
  // block reserves its stack space once per call of the function.
  llvm::Value* null_ptr = codegen->CreateEntryBlockAlloca(
      fn, LlvmCodeGen::NamedVariable("null_ptr", codegen->boolean_type()));
  for (const Expr* conjunct : conjuncts) {
    // Inserted ahead of the false block, which thus stays last. For two conjuncts the blocks are
    // entry, the two "continue" blocks and "false".
    llvm::BasicBlock* next =
        llvm::BasicBlock::Create(codegen->context(), "continue", fn, false_block);
    // The call below passes a null scratch buffer, which is sound only for a conjunct that needs
    // none.
    CHECK_EQ(conjunct->scratch_buffer_size(), 0);
    // A NULL result comes back as false, which rejects the row as the
    // interpreted loop does; the flag is not read.
    llvm::Value* eval = builder.CreateCall(
        conjunct->codegen_fn(), {row, codegen->null_ptr_value(), null_ptr}, "eval");
    builder.CreateCondBr(eval, next, false_block);
    builder.SetInsertPoint(next);
  }
  // The builder now stands in the block behind the last conjunct, which is reached only if each of
  // them was true.
  builder.CreateRet(codegen->true_value());
  builder.SetInsertPoint(false_block);
  builder.CreateRet(codegen->false_value());
  return codegen->FinalizeFunction(fn);
}

std::string ExecNode::DebugString() const {
  std::stringstream out;
  DebugString(0, &out);
  return out.str();
}

// Writes the part common to the operators. A deriving class prints its indentation and name, calls
// this, and closes the parenthesis; the children start on new lines one level deeper.
void ExecNode::DebugString(int indentation_level, std::stringstream* out) const {
  *out << " conjuncts=" << Expr::DebugString(conjuncts_);
  for (ExecNode* child : children_) {
    *out << "\n";
    child->DebugString(indentation_level + 1, out);
  }
}

void ExecNode::AddRuntimeExecOption(const std::string& option) {
  MutexLock l(&exec_options_lock_);
  if (!runtime_exec_options_.empty()) runtime_exec_options_ += ", ";
  runtime_exec_options_ += option;
  // Published while the lock is still held, so a thread with a shorter list cannot overwrite a
  // longer one.
  runtime_profile_->AddInfoString("ExecOption", runtime_exec_options_);
}

Status ExecNode::ExecDebugAction(TExecNodePhase::type phase, RuntimeState* state) {
  // A node without a debug action has the phase INVALID and the action WAIT, so passing INVALID
  // would match it and wait for a cancellation.
  CHECK_NE(phase, TExecNodePhase::INVALID);
  if (debug_phase_ != phase) return Status::OK;
  if (debug_action_ == TDebugAction::FAIL) return Status(StatusCode::INTERNAL_ERROR);
  // Polls once a second, so a cancellation is noticed with up to about a second's delay. Without
  // one the call does not return.
  if (debug_action_ == TDebugAction::WAIT) {
    while (!state->is_cancelled()) SleepForMs(1000);
    return Status::CANCELLED;
  }
  return Status::OK;
}

void ExecNode::InitRuntimeProfile(const std::string& name) {
  runtime_profile_.reset(
      new RuntimeProfile(pool_, name + " (id=" + std::to_string(id_) + ")", false));
  // Keeps the id in the profile as well, so GetNodeIdFromProfile need not parse it out of a name
  // such as "UNION_NODE (id=1)".
  runtime_profile_->set_metadata(id_);
}

}  // namespace orvex
