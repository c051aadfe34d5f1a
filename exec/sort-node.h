// Copyright (c) the Orvex developers.
//
// Sorts all rows of its child, spilling through a buffered block manager
// when they exceed its memory, and returns them in order after an optional
// offset and up to its limit. Open consumes and closes the child; GetNext
// only reads the sorter.

#ifndef ORVEX_EXEC_SORT_NODE_H
#define ORVEX_EXEC_SORT_NODE_H

#include <memory>
#include <vector>

#include "exec/exec-node.h"
#include "exec/sort-exec-exprs.h"
#include "runtime/buffered-block-mgr.h"
#include "runtime/sorter.h"

namespace orvex {

class SortNode : public ExecNode {
 public:
  SortNode(ObjectPool* pool, const TPlanNode& tnode, const DescriptorTbl& descs);
  ~SortNode() override;

  Status Init(const TPlanNode& tnode) override;
  Status Prepare(RuntimeState* state) override;
  Status Open(RuntimeState* state) override;
  Status GetNext(RuntimeState* state, RowBatch* row_batch, bool* eos) override;
  void Close(RuntimeState* state) override;
  void DebugString(int indentation_level, std::stringstream* out) const override;

  // The block manager's memory limit for a node whose tracker has 'spare'
  // bytes left: 'min_buffers' buffers of 'block_size' bytes, 'merge_mem' for
  // the merge (Sorter::EstimateMergeMem) and 'max_sort_memory' when nothing
  // limits the query. '*min_mem' is what the sort needs at least; the result
  // is false when 'spare' is below it.
  static bool ComputeBlockMgrLimit(int64_t spare, bool query_has_limit, int64_t max_sort_memory,
                                   uint64_t merge_mem, int64_t block_size, int min_buffers,
                                   int64_t* min_mem, int64_t* limit);

 private:
  Status SortInput(RuntimeState* state);
  Status CreateBlockMgr(RuntimeState* state);

  int64_t offset_;
  int64_t num_rows_skipped_;
  std::unique_ptr<BufferedBlockMgr> block_mgr_;
  std::unique_ptr<Sorter> sorter_;
  SortExecExprs sort_exec_exprs_;
  std::vector<bool> is_asc_order_;
  std::vector<bool> nulls_first_;
  TSortInfo sort_info_;
};

}  // namespace orvex

#endif
