// Copyright (c) the Orvex developers.
//
// The nested-loop cross join: every left row paired with every right row,
// the pairs filtered by the node's conjuncts. The right child's batches are
// kept as they come (no row is copied); each left row then walks all of
// them. Output order: left rows in input order, for each the right rows in
// the order the right child delivered them.

#ifndef ORVEX_EXEC_CROSS_JOIN_NODE_H
#define ORVEX_EXEC_CROSS_JOIN_NODE_H

#include <memory>
#include <string>

#include "exec/blocking-join-node.h"
#include "exec/row-batch-list.h"

namespace orvex {

class ObjectPool;

class CrossJoinNode : public BlockingJoinNode {
 public:
  CrossJoinNode(ObjectPool* pool, const TPlanNode& tnode, const DescriptorTbl& descs);
  ~CrossJoinNode() override;

  Status Prepare(RuntimeState* state) override;
  Status GetNext(RuntimeState* state, RowBatch* output_batch, bool* eos) override;
  void Close(RuntimeState* state) override;

 protected:
  void InitGetNext(TupleRow* first_left_row) override;
  Status ConstructBuildSide(RuntimeState* state) override;

 private:
  // Pairs left rows of 'left_batch', from the current one on, with the build
  // rows, from current_build_row_ on, into at most 'max_added_rows' (>= 1)
  // new rows of 'output_batch'; returns the number added. Stops at the end
  // of the left batch.
  int ProcessLeftChildBatch(RowBatch* output_batch, RowBatch* left_batch, int max_added_rows);

  // A batch whose rows point into I/O buffers: copied into a batch of its
  // own, and the buffers go back to the I/O manager at once, because a
  // kept batch would hold them for the whole query.
  RowBatch* CompactBuildBatch(RuntimeState* state, RowBatch* batch);

  std::string BuildListDebugString();

  // Owns every build batch.
  std::unique_ptr<ObjectPool> build_batch_pool_;
  RowBatchList build_batches_;
  RowBatchList::TupleRowIterator current_build_row_;
};

}  // namespace orvex

#endif
