// Copyright (c) the Orvex developers.
//
// The common base of the joins that consume their right child (child 1, the
// build side) completely before returning a row, and then stream their left
// child (child 0, the probe side) a batch at a time. The base runs the build
// in a thread of its own when the fragment may start one more thread, while
// the left child opens; it keeps the current left batch and row, knows where
// the right child's tuples go in an output row, and owns the counters and the
// debug text both joins share.
//
// Row layout: the node's own row holds the left child's tuples first, at the
// positions a left row has them; the right child's tuple i sits at position
// build_tuple_idx_[i]. left_batch_ is made with the node's own (output) row
// descriptor, so a left row can be copied whole into an output row and the
// right positions overwritten afterwards.

#ifndef ORVEX_EXEC_BLOCKING_JOIN_NODE_H
#define ORVEX_EXEC_BLOCKING_JOIN_NODE_H

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "exec/exec-node.h"
#include "generated/PlanNodes_types.h"
#include "util/promise.h"

namespace orvex {

class MemPool;
class RowBatch;
class TupleRow;

class BlockingJoinNode : public ExecNode {
 public:
  BlockingJoinNode(const std::string& node_name, TJoinOp::type join_op, ObjectPool* pool,
                   const TPlanNode& tnode, const DescriptorTbl& descs);
  // A prepared node must have been closed.
  ~BlockingJoinNode() override;

  Status Init(const TPlanNode& tnode) override;
  // Checks the row layout (a plan whose output row lacks a right tuple or
  // does not start with the left row is refused), then the pool, counters
  // and left batch.
  Status Prepare(RuntimeState* state) override;
  // Builds the right side (in the build thread when a token is granted)
  // while the left child opens, then makes the first left row current.
  Status Open(RuntimeState* state) override;
  Status GetNext(RuntimeState* state, RowBatch* row_batch, bool* eos) override = 0;
  void Close(RuntimeState* state) override;
  void DebugString(int indentation_level, std::stringstream* out) const override;

  static const char* LLVM_CLASS_NAME;

 protected:
  // Called once per Open, at its end: with the first left row, or with null
  // when the left child returned no row.
  virtual void InitGetNext(TupleRow* first_left_row) = 0;

  // Opens and drains the right child into the join's build structure. Runs
  // in the build thread or in the fragment's thread; it touches only the
  // right child, the build structure, build_pool_ and the build counters.
  virtual Status ConstructBuildSide(RuntimeState* state) = 0;

  // The subclass's part of the debug text.
  virtual void AddToDebugString(int indentation_level, std::stringstream* out) const {}

  // Fills 'out_row' from the left row and the right row; a null one leaves
  // its tuples null.
  void CreateOutputRow(TupleRow* out_row, TupleRow* probe_row, TupleRow* build_row);

  // Copies the rows of 'src' (a right-child batch) with their tuples and
  // strings into 'dst', which must have room for them, then resets 'src'.
  // For batches whose rows point into I/O buffers: kept build rows must not
  // hold those buffers, which the I/O manager needs back while the query
  // runs and which go back to it when the batch is reset.
  void CopyBuildBatch(RowBatch* src, RowBatch* dst);

  // "[" the left row's tuples "]", "null" at the right child's positions.
  std::string GetLeftChildRowString(TupleRow* row);

  std::string node_name_;
  TJoinOp::type join_op_;
  bool eos_;

  // Memory that kept build rows point into.
  std::unique_ptr<MemPool> build_pool_;

  std::unique_ptr<RowBatch> left_batch_;
  // The next row of left_batch_ not yet taken as the current left row.
  int left_batch_pos_;
  bool left_side_eos_;
  TupleRow* current_left_child_row_;

  // Output position of each tuple of a right-child row.
  std::vector<int> build_tuple_idx_;
  int build_tuple_size_;
  // Bytes of an output row's tuple pointers.
  int result_tuple_row_size_;

  bool add_probe_filters_;

  RuntimeProfile::Counter* build_timer_;
  RuntimeProfile::Counter* left_child_timer_;
  RuntimeProfile::Counter* build_row_counter_;
  RuntimeProfile::Counter* left_child_row_counter_;

 private:
  // The build thread's body. Gives its token back, then reports into
  // 'status'; nothing of the node is touched after that.
  void BuildSideThread(RuntimeState* state, Promise<Status>* status);
};

}  // namespace orvex

#endif
