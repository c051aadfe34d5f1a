// Copyright (c) the Orvex developers.
//
// Passes on the rows of its one child that satisfy its conjuncts, up to its
// limit. Output rows share the child's tuples, so the memory of each child
// batch goes to the output batch before the child batch is reused.

#ifndef ORVEX_EXEC_SELECT_NODE_H
#define ORVEX_EXEC_SELECT_NODE_H

#include <memory>

#include "exec/exec-node.h"
#include "runtime/row-batch.h"

namespace orvex {

class SelectNode : public ExecNode {
 public:
  SelectNode(ObjectPool* pool, const TPlanNode& tnode, const DescriptorTbl& descs);

  Status Prepare(RuntimeState* state) override;
  Status Open(RuntimeState* state) override;
  Status GetNext(RuntimeState* state, RowBatch* row_batch, bool* eos) override;
  void Close(RuntimeState* state) override;

 private:
  // Moves passing rows of child_batch_ into 'output_batch'; true when the
  // output is full or the limit is reached.
  bool CopyRows(RowBatch* output_batch);

  std::unique_ptr<RowBatch> child_batch_;
  // The next row of child_batch_ not yet examined.
  int child_row_idx_;
  bool child_eos_;
};

}  // namespace orvex

#endif
