// Copyright (c) the Orvex developers.
//
// The equi-join: a hash table over every row of the right child, keyed by
// the build expressions, probed with the probe-expression values of each
// left row. Inner, left outer, left semi, right outer and full outer joins,
// with further join conditions (the other join conjuncts, evaluated on the
// assembled row) and the node's own conjuncts and limit.
//
// A left semi join pairs each left row with at most one build row: the first
// one (in the table's order for the key) that passes the other join
// conjuncts; the node's conjuncts then accept or drop that one pair, and no
// later build row is tried. A condition on build columns therefore belongs
// in the other join conjuncts, not in the node's conjuncts.
//
// The build and probe loops, ProcessBuildBatch and ProcessProbeBatch, are
// also compiled into the IR module so that code generation can specialise
// them; their call sites of the hash table's row operations, of
// CreateOutputRow, EvalConjuncts and EvalOtherJoinConjuncts are what gets
// replaced.

#ifndef ORVEX_EXEC_HASH_JOIN_NODE_H
#define ORVEX_EXEC_HASH_JOIN_NODE_H

#include <memory>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "exec/blocking-join-node.h"
#include "exec/hash-table.h"

namespace llvm {
class Function;
}

namespace orvex {

class Expr;
class LlvmCodeGen;
class RowBatch;
class TupleRow;

class HashJoinNode : public BlockingJoinNode {
 public:
  HashJoinNode(ObjectPool* pool, const TPlanNode& tnode, const DescriptorTbl& descs);
  ~HashJoinNode() override;

  Status Init(const TPlanNode& tnode) override;
  Status Prepare(RuntimeState* state) override;
  Status GetNext(RuntimeState* state, RowBatch* output_batch, bool* eos) override;
  void Close(RuntimeState* state) override;

  static const char* LLVM_CLASS_NAME;

  // Inserts every row of 'build_batch' into the table, in row order.
  void ProcessBuildBatch(RowBatch* build_batch);

  // The probe loop of the joins that need no unmatched-build pass: joins
  // left rows of 'probe_batch', from the current one on, into at most
  // 'max_added_rows' (>= 1) new rows of 'out_batch'; returns the number
  // added. A stop inside a left row's matches resumes there at the next
  // call.
  int ProcessProbeBatch(RowBatch* out_batch, RowBatch* probe_batch, int max_added_rows);

 protected:
  void InitGetNext(TupleRow* first_left_row) override;
  Status ConstructBuildSide(RuntimeState* state) override;
  void AddToDebugString(int indentation_level, std::stringstream* out) const override;

 private:
  typedef void (*ProcessBuildBatchFn)(HashJoinNode*, RowBatch*);
  typedef int (*ProcessProbeBatchFn)(HashJoinNode*, RowBatch*, RowBatch*, int);

  // Inner, left outer, left semi (and cross, as inner) joins.
  Status LeftJoinGetNext(RuntimeState* state, RowBatch* output_batch, bool* eos);

  // Records that 'build_row' matched, charging the set to the node's
  // tracker.
  void MarkBuildRowJoined(TupleRow* build_row);

  // Adds the committed output row to the count; true when the batch is full
  // or the limit reached.
  bool CountOutputRow(RowBatch* output_batch, TupleRow* out_row);

  // Copies of the precompiled loops with their row operations replaced by
  // functions generated for this node ('hash_fn' is the table's generated
  // HashCurrentRow). Null when a part cannot be generated.
  llvm::Function* CodegenProcessBuildBatch(LlvmCodeGen* codegen, llvm::Function* hash_fn);
  llvm::Function* CodegenProcessProbeBatch(LlvmCodeGen* codegen, llvm::Function* hash_fn);
  // CreateOutputRow for a present left row, with this node's tuple positions
  // built in.
  llvm::Function* CodegenCreateOutputRow(LlvmCodeGen* codegen);

  std::unique_ptr<HashTable> hash_tbl_;
  HashTable::Iterator hash_tbl_iterator_;
  // Build rows (the table's own copies) that matched a left row; right and
  // full outer joins only.
  std::unordered_set<TupleRow*> joined_build_rows_;
  // Bytes of joined_build_rows_ charged to the node's tracker.
  int64_t joined_build_rows_bytes_;

  std::vector<Expr*> probe_exprs_;
  std::vector<Expr*> build_exprs_;
  std::vector<Expr*> other_join_conjuncts_;

  // The left rows of left_batch_ whose keys the table's window holds (see
  // hash-join-node-ir.cc); empty when start == end.
  int probe_window_start_;
  int probe_window_end_;

  bool match_all_probe_;
  bool match_one_build_;
  bool match_all_build_;
  bool matched_probe_;

  llvm::Function* codegen_process_build_batch_fn_;
  ProcessBuildBatchFn process_build_batch_fn_;
  llvm::Function* codegen_process_probe_batch_fn_;
  ProcessProbeBatchFn process_probe_batch_fn_;

  RuntimeProfile::Counter* build_buckets_counter_;
  RuntimeProfile::Counter* hash_tbl_load_factor_counter_;
};

// The other join conjuncts' own call site: exactly ExecNode::EvalConjuncts,
// kept apart so that code generation can replace the two kinds of call
// separately.
bool EvalOtherJoinConjuncts(Expr* const* exprs, int num_exprs, TupleRow* row);

}  // namespace orvex

#endif
