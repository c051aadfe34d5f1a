// Copyright (c) the Orvex developers.
//
// The leaf through which a fragment instance reads the rows other fragment
// instances send it. Its receiver is registered in the data-stream manager
// from Prepare to Close. Without sort information it passes received rows on
// in arrival order (row pointers into the received batches); with it every
// sender delivers a sorted stream, the receiver merges them, and the node
// drops an offset of leading rows before its limit.

#ifndef ORVEX_EXEC_EXCHANGE_NODE_H
#define ORVEX_EXEC_EXCHANGE_NODE_H

#include <cstdint>
#include <memory>
#include <vector>

#include "exec/exec-node.h"
#include "exec/sort-exec-exprs.h"

namespace orvex {

class DataStreamRecvr;
class RowBatch;

class ExchangeNode : public ExecNode {
 public:
  ExchangeNode(ObjectPool* pool, const TPlanNode& tnode, const DescriptorTbl& descs);
  ~ExchangeNode() override;

  // The plan's exchange fields: a negative offset, an offset without sort
  // information, or malformed sort information are errors.
  Status Init(const TPlanNode& tnode) override;
  // Creates and registers the receiver; needs a positive sender count.
  Status Prepare(RuntimeState* state) override;
  // Waits for the first batch (unordered) or the first batch of every sender
  // (merging).
  Status Open(RuntimeState* state) override;
  Status GetNext(RuntimeState* state, RowBatch* output_batch, bool* eos) override;
  void Close(RuntimeState* state) override;
  void DebugString(int indentation_level, std::stringstream* out) const override;

  // The number of fragment instances sending to this node; set by the
  // fragment executor before Prepare.
  void set_num_senders(int num_senders) { num_senders_ = num_senders; }
  int num_senders() const { return num_senders_; }

  // The receiver, from Prepare to Close.
  DataStreamRecvr* stream_recvr() { return stream_recvr_.get(); }

  // The rows of a merged batch of 'batch_rows' rows kept after it moved the
  // rows skipped so far from 'skipped_before' on: 0 while the offset is not
  // reached, at most the batch's rows.
  static int RowsToKeep(int64_t skipped_before, int64_t offset, int batch_rows);

 private:
  // The receiver's next batch into input_batch_ (null at the end).
  // 'rows_wanted': the rows this node still needs before it can return
  // (the receiver wakes this thread only once they have come, or the
  // streams have ended).
  Status FillInputRowBatch(RuntimeState* state, int64_t rows_wanted = 1);
  Status GetNextMerging(RuntimeState* state, RowBatch* output_batch, bool* eos);

  int num_senders_ = 0;
  std::shared_ptr<DataStreamRecvr> stream_recvr_;
  RowDescriptor input_row_desc_;
  // The receiver's current batch (owned by it); unordered mode.
  RowBatch* input_batch_ = nullptr;
  int next_row_idx_ = 0;
  RuntimeProfile::Counter* convert_row_batch_timer_ = nullptr;
  bool is_merging_;
  SortExecExprs sort_exec_exprs_;
  std::vector<bool> is_asc_order_;
  std::vector<bool> nulls_first_;
  int64_t offset_;
  int64_t num_rows_skipped_ = 0;
  TSortInfo sort_info_;
};

}  // namespace orvex

#endif
