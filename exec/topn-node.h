// Copyright (c) the Orvex developers.
//
// ORDER BY ... LIMIT without sorting everything: while it consumes its child
// the node keeps the best limit + offset rows as sort tuples in a bounded
// max-heap (the row that orders last on top, replaced when a better row
// arrives), then puts them in order and hands them out after the offset.
// Output rows point into the node's own pool and stay valid until Close.
//
// A replaced tuple's strings stay in the pool as garbage; when the garbage
// outgrows the live data the live tuples are copied into a fresh pool, so
// memory stays proportional to limit + offset whatever the input order.

#ifndef ORVEX_EXEC_TOPN_NODE_H
#define ORVEX_EXEC_TOPN_NODE_H

#include <memory>
#include <vector>

#include "exec/exec-node.h"
#include "exec/sort-exec-exprs.h"
#include "runtime/tuple-row-compare.h"

namespace orvex {

class MemPool;
class Tuple;
class TupleDescriptor;

class TopNNode : public ExecNode {
 public:
  TopNNode(ObjectPool* pool, const TPlanNode& tnode, const DescriptorTbl& descs);
  ~TopNNode() override;

  Status Init(const TPlanNode& tnode) override;
  Status Prepare(RuntimeState* state) override;
  Status Open(RuntimeState* state) override;
  Status GetNext(RuntimeState* state, RowBatch* row_batch, bool* eos) override;
  void Close(RuntimeState* state) override;
  void DebugString(int indentation_level, std::stringstream* out) const override;

  // The most bytes the tuple pool held at once.
  int64_t peak_tuple_pool_bytes() const { return peak_tuple_pool_bytes_; }

 private:
  void InsertTupleRow(TupleRow* input_row);
  void PrepareForOutput();
  // Copies the kept tuples into a fresh pool and frees the old one.
  void CompactTuplePool();
  // A tuple's bytes with its strings.
  int64_t TupleBytes(Tuple* tuple) const;

  int64_t offset_;
  int64_t num_rows_skipped_;
  SortExecExprs sort_exec_exprs_;
  std::vector<bool> is_asc_order_;
  std::vector<bool> nulls_first_;
  TupleDescriptor* materialized_tuple_desc_ = nullptr;
  std::unique_ptr<TupleRowComparator> tuple_row_less_than_;
  // A binary max-heap under tuple_row_less_than_: the tuple that orders last
  // on top.
  std::vector<Tuple*> priority_queue_;
  int64_t max_queue_size_ = 0;
  std::vector<Tuple*> sorted_top_n_;
  size_t get_next_index_ = 0;
  std::unique_ptr<MemPool> tuple_pool_;
  Tuple* tmp_tuple_ = nullptr;
  // Bytes of the tuples in the queue and their strings: what compaction
  // keeps.
  int64_t live_bytes_ = 0;
  int64_t peak_tuple_pool_bytes_ = 0;
  TSortInfo sort_info_;
};

}  // namespace orvex

#endif
