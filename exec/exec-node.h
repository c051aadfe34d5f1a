// Copyright (c) the Orvex developers.
//
// The base of every operator of a plan fragment instance. Operators form a
// tree pulled from the root: the fragment executor asks the root for row
// batches and every node asks its children in the same way. The base owns
// what all operators share: identity and output row layout, the row limit,
// the conjuncts, the profile with its row counters, the memory tracker, the
// debug actions that make a chosen node fail or stall in a chosen phase, and
// the children.

#ifndef ORVEX_EXEC_EXEC_NODE_H
#define ORVEX_EXEC_EXEC_NODE_H

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/mutex.h"
#include "common/status.h"
#include "generated/PlanNodes_types.h"
#include "runtime/descriptors.h"
#include "runtime/mem-tracker.h"
#include "util/blocking-queue.h"
#include "util/runtime-profile.h"
#include "util/spinlock.h"

namespace llvm {
class Function;
}

namespace orvex {

class DescriptorTbl;
class Expr;
class LlvmCodeGen;
class ObjectPool;
class RowBatch;
class RuntimeState;
class TupleRow;

class ExecNode {
 public:
  // Creates the node for a plan node, or null to leave it to the operators
  // of this build. Tests install one to put their own nodes (sources of
  // prepared rows) into plans (see ScopedNodeFactory).
  typedef std::function<ExecNode*(ObjectPool* pool, const TPlanNode& tnode,
                                  const DescriptorTbl& descs)>
      NodeFactory;

  // The row batches between producer threads (scanner threads) and the one
  // node that consumes them. The queue owns every batch in it.
  class RowBatchQueue : public BlockingQueue<RowBatch*> {
   public:
    // 'wake_at' above 1: the consumer is woken only once that many batches
    // wait (or as BlockingQueue says), for a consumer faster than its
    // producers. 'resume_at' 0 or more: producers blocked on a full queue
    // are woken once it holds that many batches or fewer (BlockingQueue's
    // hysteresis; the owner destroys the queue only after its producers'
    // AddBatch calls have returned).
    explicit RowBatchQueue(int max_batches, int wake_at = 1, int resume_at = -1);
    // The batches must have been taken out with Cleanup.
    ~RowBatchQueue();

    // Waits while the queue is full. After Shutdown the batch is kept aside
    // for Cleanup, so that it is still freed. 'wake' wakes the consumer
    // however few batches wait.
    void AddBatch(RowBatch* batch, bool wake = false);

    // The oldest batch, waiting while the queue is empty and running; null
    // once it is shut down and drained. The caller owns the batch.
    RowBatch* GetBatch();

    // After Shutdown: frees every batch left and returns the number of I/O
    // buffers they held, which the caller no longer owns.
    int Cleanup();

   private:
    SpinLock lock_;
    std::list<RowBatch*> cleanup_queue_;
  };

  // Reads the node's fields; creates the profile. Derived constructors
  // construct the base first.
  ExecNode(ObjectPool* pool, const TPlanNode& tnode, const DescriptorTbl& descs);
  virtual ~ExecNode();

  // Builds the conjuncts. A derived Init calls this first.
  virtual Status Init(const TPlanNode& tnode);

  // The PREPARE debug action, counters, memory tracker, conjuncts, then the
  // children in order. A derived Prepare calls this first.
  virtual Status Prepare(RuntimeState* state);

  // The OPEN debug action and the conjuncts; not the children, which a
  // derived Open opens itself in its own order after calling this.
  virtual Status Open(RuntimeState* state);

  // Fills 'row_batch' (handed in empty) and sets '*eos' after the last
  // batch. Starts with the GETNEXT debug action, answers CANCELLED once the
  // fragment is cancelled, stops at the limit.
  virtual Status GetNext(RuntimeState* state, RowBatch* row_batch, bool* eos) = 0;

  // May be called more than once and before Open. A derived Close returns at
  // once when is_closed(), releases its own resources and calls this last.
  virtual void Close(RuntimeState* state);

  // Appends " conjuncts=..." and each child's text one level deeper. A
  // derived node writes 2 * indentation_level spaces, its class name, "(",
  // its own fields, this text, ")".
  virtual void DebugString(int indentation_level, std::stringstream* out) const;

  virtual bool IsScanNode() const { return false; }

  // Builds the tree of 'plan' (nodes in pre-order) into 'pool'. An empty
  // plan gives a null root.
  static Status CreateTree(ObjectPool* pool, const TPlan& plan, const DescriptorTbl& descs,
                           ExecNode** root);

  // Makes node 'node_id' of the tree under 'root' fail or wait in 'phase'.
  static void SetDebugOptions(int node_id, TExecNodePhase::type phase,
                              TDebugAction::type action, ExecNode* root);

  // Appends the nodes of this subtree of type 'node_type', pre-order.
  void CollectNodes(TPlanNodeType::type node_type, std::vector<ExecNode*>* nodes);
  // The HDFS scan nodes, then the HBase scan nodes.
  void CollectScanNodes(std::vector<ExecNode*>* nodes);

  // The node id kept in a node's profile.
  static int GetNodeIdFromProfile(RuntimeProfile* p);

  // True when every expression is true for 'row'; NULL counts as false.
  static bool EvalConjuncts(Expr* const* exprs, int num_exprs, TupleRow* row);

  // An IR function doing what EvalConjuncts does for 'conjuncts', with its
  // signature (exprs, num_exprs, row; the first two unused); null when one
  // of them has no compiled function or the function does not verify.
  static llvm::Function* CodegenEvalConjuncts(LlvmCodeGen* codegen,
                                              const std::vector<Expr*>& conjuncts);

  std::string DebugString() const;

  // Records an execution choice in the profile's "ExecOption". Any thread.
  void AddRuntimeExecOption(const std::string& option);

  bool ReachedLimit() const { return limit_ != -1 && num_rows_returned_ >= limit_; }

  int id() const { return id_; }
  TPlanNodeType::type type() const { return type_; }
  const RowDescriptor& row_desc() const { return row_descriptor_; }
  int64_t limit() const { return limit_; }
  int64_t rows_returned() const { return num_rows_returned_; }
  const std::vector<Expr*>& conjuncts() const { return conjuncts_; }
  bool conjuncts_thread_safe() const { return conjuncts_thread_safe_; }
  RuntimeProfile* runtime_profile() { return runtime_profile_.get(); }
  MemTracker* mem_tracker() { return mem_tracker_.get(); }
  ExecNode* child(int i) { return children_[i]; }
  int num_children() const { return static_cast<int>(children_.size()); }
  bool is_closed() const { return is_closed_; }

  // "RowsReturnedRate".
  static const std::string ROW_THROUGHPUT_COUNTER;

  // Installs 'factory', asked before the operators for every plan node,
  // while it lives; the previous one comes back afterwards.
  class ScopedNodeFactory {
   public:
    explicit ScopedNodeFactory(NodeFactory factory);
    ~ScopedNodeFactory();
    ScopedNodeFactory(const ScopedNodeFactory&) = delete;
    ScopedNodeFactory& operator=(const ScopedNodeFactory&) = delete;

   private:
    NodeFactory previous_;
  };

 protected:
  // The debug action of this node, when set for 'phase'. WAIT polls for
  // cancellation once a second.
  Status ExecDebugAction(TExecNodePhase::type phase, RuntimeState* state);

  // What every GetNext does first: the GETNEXT debug action, CANCELLED once
  // the fragment is cancelled, then the query's own error.
  Status GetNextPrologue(RuntimeState* state);

  // Prepares the conjuncts against the node's row layout.
  Status PrepareConjuncts(RuntimeState* state);

  // Names the profile "<type> (id=<id>)" and keeps the id as its metadata.
  void InitRuntimeProfile(const std::string& name);

  int id_;
  TPlanNodeType::type type_;
  ObjectPool* pool_;
  std::vector<Expr*> conjuncts_;
  bool conjuncts_thread_safe_;
  std::vector<ExecNode*> children_;
  RowDescriptor row_descriptor_;
  TExecNodePhase::type debug_phase_;
  TDebugAction::type debug_action_;
  int64_t limit_;
  int64_t num_rows_returned_;
  std::unique_ptr<RuntimeProfile> runtime_profile_;
  RuntimeProfile::Counter* rows_returned_counter_;
  RuntimeProfile::Counter* rows_returned_rate_;
  std::unique_ptr<MemTracker> mem_tracker_;
  Mutex exec_options_lock_;
  std::string runtime_exec_options_ GUARDED_BY(exec_options_lock_);
  bool is_closed_;

 private:
  // 'depth' is the level of the node at '*node_idx', 1 for the root.
  static Status CreateTreeHelper(ObjectPool* pool, const std::vector<TPlanNode>& tnodes,
                                 const DescriptorTbl& descs, ExecNode* parent, int* node_idx,
                                 ExecNode** root, int depth);
  static Status CreateNode(ObjectPool* pool, const TPlanNode& tnode, const DescriptorTbl& descs,
                           ExecNode** node);
};

}  // namespace orvex

#endif
