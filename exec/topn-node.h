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
//
// Once the heap is full nearly every row is rejected, so rejection is kept
// cheap: a typed loop over the batch reads each row's first key straight
// from its sort-tuple expression and skips the rows whose first key orders
// strictly after the top's; a row it cannot decide gets only the slots the
// ordering expressions read materialised and compared in full, and the rest
// of its slots only when it enters the heap. Each expression is still
// evaluated at most once per row.

#ifndef ORVEX_EXEC_TOPN_NODE_H
#define ORVEX_EXEC_TOPN_NODE_H

#include <memory>
#include <vector>

#include "exec/exec-node.h"
#include "exec/sort-exec-exprs.h"
#include "runtime/descriptors.h"
#include "runtime/tuple-row-compare.h"

namespace orvex {

class MemPool;
class RowBatch;
class SlotDescriptor;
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
  // The child's rows in order: the heap first filled, then each row that
  // beats the top replaces it.
  void InsertBatch(RowBatch* batch);
  void InsertTupleRow(TupleRow* input_row);
  // With a full heap: materialises the key slots of 'input_row' into
  // tmp_tuple_ (the first key's slot from 'first_key' when
  // 'first_key_known', the value already evaluated for it), and when that
  // orders before the top, the remaining slots, and replaces the top.
  void ReplaceTopIfBetter(TupleRow* input_row, bool first_key_known, const void* first_key);
  // From row 'i' of 'batch' on, skips the rows whose first key orders
  // strictly after the top's first key; returns the first row it could not
  // skip, with that row's first-key value (null for NULL) in '*first_key',
  // or the number of rows.
  template <typename T, bool ASC, bool DIRECT>
  int SkipRowsAfterTop(RowBatch* batch, int i, const void** first_key);
  template <bool DIRECT>
  const void* FirstKeyValue(RowBatch* batch, Tuple** rows, int i) const;
  // Chooses SkipRowsAfterTop's instance for the first key, if there is one.
  void ChooseRowSkipper();
  // Writes 'value' (null: NULL) into materialised slot 'slot' of 'tuple';
  // strings are not copied.
  void WriteSlot(Tuple* tuple, int slot, const void* value) const;
  // The memory bookkeeping after a tuple entered the heap.
  void AfterInsert();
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

  // The materialised slots of the sort tuple, whose positions are those of
  // their sort-tuple expressions.
  std::vector<const SlotDescriptor*> materialized_slots_;
  // Positions of the slots the ordering expressions read, and of the others.
  std::vector<int> key_slots_;
  std::vector<int> other_slots_;
  // The first ordering expression's slot when that expression is a plain
  // reference to it: its position, the expression that fills it and where
  // it lies in a sort tuple. -1 otherwise.
  int first_key_slot_ = -1;
  Expr* first_key_expr_ = nullptr;
  int first_key_offset_ = 0;
  NullIndicatorOffset first_key_null_{0, -1};
  // When that slot's sort-tuple expression is a slot reference: where the
  // value lies in a child row (tuples per row, tuple, offset, null bit).
  int child_row_width_ = 1;
  int first_key_row_tuple_ = 0;
  int first_key_row_offset_ = 0;
  NullIndicatorOffset first_key_row_null_{0, -1};
  typedef int (TopNNode::*RowSkipper)(RowBatch*, int, const void**);
  RowSkipper skip_rows_after_top_ = nullptr;
};

}  // namespace orvex

#endif
