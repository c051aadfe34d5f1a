// Copyright (c) the Orvex developers.
//
// GROUP BY and global aggregation. The node consumes its whole input in
// Open, keeping one aggregation tuple per group in a hash table keyed by the
// grouping values, and returns one row per group (the tuple, finalized or
// serialized in place) from GetNext. Without grouping expressions there is
// exactly one group, which exists before any input arrives.
//
// Two-phase aggregation runs two nodes: the first updates from raw rows and
// serializes its groups (is_merge false, need_finalize false); the second
// merges the intermediates that arrive and finalizes them.
//
// FLOAT and DOUBLE grouping values form one group for -0.0 and +0.0 and one
// for all NaNs (the table hashes their canonical form and treats NaN keys
// as equal).

#ifndef ORVEX_EXEC_AGGREGATION_NODE_H
#define ORVEX_EXEC_AGGREGATION_NODE_H

#include <memory>
#include <sstream>
#include <vector>

#include "codegen/ir-functions.h"
#include "exec/exec-node.h"
#include "exec/hash-table.h"

namespace orvex {

class AggFnEvaluator;
class MemPool;
class RowBatch;
class SlotDescriptor;
class Tuple;
class TupleDescriptor;

class AggregationNode : public ExecNode {
 public:
  // The name of this class's structure type in the precompiled IR module.
  static const char* const LLVM_CLASS_NAME;

  AggregationNode(ObjectPool* pool, const TPlanNode& tnode, const DescriptorTbl& descs);
  ~AggregationNode() override;

  Status Init(const TPlanNode& tnode) override;
  Status Prepare(RuntimeState* state) override;
  Status Open(RuntimeState* state) override;
  Status GetNext(RuntimeState* state, RowBatch* row_batch, bool* eos) override;
  void Close(RuntimeState* state) override;
  void DebugString(int indentation_level, std::stringstream* out) const override;

  // A new, initialized aggregation tuple for the group of the row the table
  // evaluated last.
  Tuple* ConstructAggTuple();
  // Folds one input row into 'tuple' (update, or merge in a merging node).
  void UpdateAggTuple(Tuple* tuple, TupleRow* row);
  // Turns 'tuple' into its output form (finalize, or serialize).
  void FinalizeAggTuple(Tuple* tuple);

  // The input loops. The generated loop, when there is one, replaces them.
  void ProcessRowBatchNoGrouping(RowBatch* batch);
  void ProcessRowBatchWithGrouping(RowBatch* batch);

  // Code generation (from Prepare, when the fragment generates code). Each
  // returns null, and logs why at verbose level 1, when it cannot generate;
  // the node then runs its interpreted loops.
  //
  // "UpdateAggTuple"(this, tuple, row): UpdateAggTuple specialised to this
  // node's aggregates (count, min, max, sum over numeric slots, ndv).
  llvm::Function* CodegenUpdateAggTuple(LlvmCodeGen* codegen);
  // "UpdateSlot"(function context, tuple struct, row): folds the one
  // argument of 'evaluator' into its slot.
  llvm::Function* CodegenUpdateSlot(LlvmCodeGen* codegen, AggFnEvaluator* evaluator,
                                    SlotDescriptor* slot_desc);
  // The precompiled input loop with the update (and, with grouping, the
  // hash table's row operations) replaced by generated ones.
  llvm::Function* CodegenProcessRowBatch(LlvmCodeGen* codegen, llvm::Function* update_tuple_fn);

 private:
  typedef void (*ProcessRowBatchFn)(AggregationNode*, RowBatch*);

  std::unique_ptr<HashTable> hash_tbl_;
  HashTable::Iterator result_iterator_;
  std::vector<AggFnEvaluator*> aggregate_evaluators_;
  std::vector<Expr*> probe_exprs_;
  std::vector<Expr*> build_exprs_;
  int agg_tuple_id_;
  TupleDescriptor* agg_tuple_desc_;
  // Without grouping, the only aggregation tuple; the address doubles as a
  // one-tuple row.
  Tuple* no_grouping_tuple_;
  std::unique_ptr<MemPool> agg_tuple_pool_;
  llvm::Function* codegen_process_batch_fn_;
  ProcessRowBatchFn process_batch_fn_;
  bool is_merge_;
  bool needs_finalize_;
  // Set once every evaluator is prepared: only then may Close finalize.
  bool evaluators_prepared_;
  RuntimeProfile::Counter* build_timer_;
  RuntimeProfile::Counter* get_results_timer_;
  RuntimeProfile::Counter* build_buckets_counter_;
  RuntimeProfile::Counter* hash_tbl_load_factor_counter_;
};

// The precompiled HyperLogLog update for an ndv over 'type' (BOOLEAN,
// integers, FLOAT, DOUBLE, STRING, DECIMAL; any other type is a broken
// invariant: its expressions are never generated).
IRFunction::Type GetHllUpdateFunction(const ColumnType& type);

}  // namespace orvex

#endif
