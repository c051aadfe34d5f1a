// Copyright (c) the Orvex developers.

#include "exec/exchange-node.h"

#include <algorithm>
#include <sstream>

#include <gflags/gflags.h>
#include <glog/logging.h>

#include "common/flag-validators.h"
#include "exprs/expr.h"
#include "runtime/data-stream-mgr.h"
#include "runtime/data-stream-recvr.h"
#include "runtime/row-batch.h"
#include "runtime/runtime-state.h"
#include "runtime/tuple-row-compare.h"
#include "util/debug-util.h"
#include "util/runtime-profile.h"

// Receives the rows that the sender instances of other plan fragments stream to this node and
// passes them to its parent in batches. Whether the plan node carries sort information fixes one
// of two modes at construction. Without it, GetNext copies tuple pointers out of the receiver's
// current batch and fetches another when that one is spent. With it, a merger in the receiver
// fills the output batch in sorted order, and the offset and limit are then cut from the result.
// The calls must run Init, Prepare, Open, repeated GetNext, then Close, since Prepare creates the
// receiver that the later steps read.
DEFINE_int32(exchg_node_buffer_size_bytes, 1024 * 1024 * 10,
             "(Advanced) Maximum size of per-query receive-side buffer");

DEFINE_validator(exchg_node_buffer_size_bytes, &orvex::ValidatePositiveFlag);

namespace orvex {

// A constructor cannot return a Status, so a malformed plan node just leaves input_row_desc_
// unbuilt here; Init repeats the tests and reports the error.
ExchangeNode::ExchangeNode(ObjectPool* pool, const TPlanNode& tnode, const DescriptorTbl& descs)
  : ExecNode(pool, tnode, descs),
    is_merging_(tnode.__isset.exchange_node && tnode.exchange_node.__isset.sort_info),
    offset_(tnode.__isset.exchange_node && tnode.exchange_node.__isset.offset
                ? tnode.exchange_node.offset
                : 0) {
  // The input layout is checked in Init; only a valid one is built.
  if (!tnode.__isset.exchange_node) return;
  const std::vector<int32_t>& tuples = tnode.exchange_node.input_row_tuples;
  // Fewer flags than tuples would make the iterator range below run past the end of
  // nullable_tuples.
  if (tuples.empty() || tnode.nullable_tuples.size() < tuples.size()) return;
  std::vector<TupleDescriptor*> tuple_descs;
  for (int32_t id : tuples) {
    TupleDescriptor* desc = descs.GetTupleDescriptor(id);
    if (desc == nullptr) return;
    tuple_descs.push_back(desc);
  }
  // The node's own row may be wider than its input, so only the leading flags are taken: with 2
  // input tuples and 3 flags, flags 0 and 1.
  input_row_desc_ = RowDescriptor(
      tuple_descs,
      std::vector<bool>(tnode.nullable_tuples.begin(),
                        tnode.nullable_tuples.begin() + tuples.size()));
}

ExchangeNode::~ExchangeNode() {}

Status ExchangeNode::Init(const TPlanNode& tnode) {
  RETURN_IF_ERROR(ExecNode::Init(tnode));
  const std::string node = "Exchange node " + std::to_string(id_);
  if (!tnode.__isset.exchange_node) return Status(node + " lacks its exchange description.");
  const TExchangeNode& exchange = tnode.exchange_node;
  if (exchange.input_row_tuples.empty()) return Status(node + " has no input tuples.");
  if (tnode.nullable_tuples.size() < exchange.input_row_tuples.size()) {
    return Status(node + " has " + std::to_string(tnode.nullable_tuples.size()) +
                  " nullable flags for " + std::to_string(exchange.input_row_tuples.size()) +
                  " input tuples.");
  }
  // The earlier checks have passed, so a differing count means the constructor stopped at an id it
  // could not resolve.
  if (input_row_desc_.tuple_descriptors().size() != exchange.input_row_tuples.size()) {
    return Status(node + " names an input tuple that the descriptor table lacks.");
  }
  if (offset_ < 0) {
    return Status(node + " has a negative offset (" + std::to_string(offset_) + ").");
  }
  // The plain path of GetNext does not read offset_, so accepting one here would silently return
  // rows that were meant to be skipped.
  if (!is_merging_ && offset_ != 0) {
    return Status(node + " has an offset but no sort information: only a merging exchange "
                  "skips rows.");
  }
  if (!is_merging_) return Status::OK;
  sort_info_ = exchange.sort_info;
  // The three lists are parallel, one entry per ordering expression, and the comparator built in
  // Open takes them separately.
  if (sort_info_.is_asc_order.size() != sort_info_.ordering_exprs.size() ||
      sort_info_.nulls_first.size() != sort_info_.ordering_exprs.size()) {
    return Status(node + " has " + std::to_string(sort_info_.ordering_exprs.size()) +
                  " ordering expressions with " + std::to_string(sort_info_.is_asc_order.size()) +
                  " directions and " + std::to_string(sort_info_.nulls_first.size()) +
                  " NULL placements.");
  }
  RETURN_IF_ERROR(sort_exec_exprs_.Init(sort_info_, pool_));
  is_asc_order_ = sort_info_.is_asc_order;
  nulls_first_ = sort_info_.nulls_first;
  return Status::OK;
}

Status ExchangeNode::Prepare(RuntimeState* state) {
  RETURN_IF_ERROR(ExecNode::Prepare(state));
  convert_row_batch_timer_ = runtime_profile()->AddCounter("ConvertRowBatchTime",
                                                           TCounterType::TIME_NS);
  // Neither the constructor nor Init takes the sender count from the plan node, so it must be set
  // before Prepare.
  if (num_senders_ <= 0) {
    return Status("Exchange node " + std::to_string(id_) + " has " +
                  std::to_string(num_senders_) + " senders; at least one is needed.");
  }
  // Rows are passed on by their tuple pointers: the received layout must be
  // the start of this node's.
  if (!input_row_desc_.IsPrefixOf(row_descriptor_)) {
    return Status("Exchange node " + std::to_string(id_) +
                  ": the received row layout is not a prefix of the node's row layout.");
  }
  // gflags validators do not run when code assigns the flag variable directly, so the value is
  // tested again before it is used as the buffer size.
  if (FLAGS_exchg_node_buffer_size_bytes <= 0) {
    return Status("--exchg_node_buffer_size_bytes must be positive, not " +
                  std::to_string(FLAGS_exchg_node_buffer_size_bytes) + ".");
  }
  RETURN_IF_ERROR(state->stream_mgr()->CreateRecvr(
      state, input_row_desc_, state->fragment_instance_id(), id_, num_senders_,
      FLAGS_exchg_node_buffer_size_bytes, runtime_profile(), is_merging_, &stream_recvr_));
  if (is_merging_) {
    RETURN_IF_ERROR(sort_exec_exprs_.Prepare(state, row_descriptor_, row_descriptor_));
  }
  return Status::OK;
}

// A plain exchange fetches its first batch here, so a stream error or cancellation can already
// surface from Open, and GetNext starts with that batch in place.
Status ExchangeNode::Open(RuntimeState* state) {
  ScopedTimer<MonotonicStopWatch> timer(runtime_profile_->total_time_counter());
  RETURN_IF_ERROR(ExecNode::Open(state));
  if (is_merging_) {
    RETURN_IF_ERROR(sort_exec_exprs_.Open(state));
    TupleRowComparator less_than(sort_exec_exprs_.lhs_ordering_exprs(),
                                 sort_exec_exprs_.rhs_ordering_exprs(), is_asc_order_,
                                 nulls_first_);
    return stream_recvr_->CreateMerger(less_than);
  }
  return FillInputRowBatch(state);
}

// Replaces input_batch_ with the receiver's next batch. The pointer is borrowed from the receiver,
// and null with an OK status means that the streams have ended.
Status ExchangeNode::FillInputRowBatch(RuntimeState* state, int64_t rows_wanted) {
  DCHECK(!is_merging_);
  Status status;
  {
    ScopedTimer<MonotonicStopWatch> timer(state->total_network_receive_timer());
    status = stream_recvr_->GetBatch(&input_batch_, rows_wanted);
  }
  VLOG(2) << "exch: has batch=" << (input_batch_ == nullptr ? "false" : "true")
          << " #rows=" << (input_batch_ != nullptr ? input_batch_->num_rows() : 0)
          << " is_cancelled=" << (status.IsCancelled() ? "true" : "false")
          << " instance_id=" << PrintId(state->fragment_instance_id());
  return status;
}

// In plain mode a call ends with a full batch, at the limit or at the end of the streams. With a
// capacity of 1024 and input batches of 1000 and 500 rows, the first call takes 1000 and 24, and
// the second takes the other 476, then fetches null and sets eos.
Status ExchangeNode::GetNext(RuntimeState* state, RowBatch* output_batch, bool* eos) {
  RETURN_IF_ERROR(GetNextPrologue(state));
  ScopedTimer<MonotonicStopWatch> timer(runtime_profile_->total_time_counter());
  if (ReachedLimit()) {
    stream_recvr_->TransferAllResources(output_batch);
    *eos = true;
    return Status::OK;
  }
  *eos = false;
  if (is_merging_) return GetNextMerging(state, output_batch, eos);

  while (true) {
    {
      ScopedTimer<MonotonicStopWatch> convert_timer(convert_row_batch_timer_);
      // next_row_idx_ outlives the call, so a batch that was only partly copied is resumed where
      // it stopped.
      while (!ReachedLimit() && !output_batch->AtCapacity() && input_batch_ != nullptr &&
             next_row_idx_ < input_batch_->num_rows()) {
        TupleRow* src = input_batch_->GetRow(next_row_idx_);
        ++next_row_idx_;
        int j = output_batch->AddRow();
        TupleRow* dest = output_batch->GetRow(j);
        // CopyRow writes only the source's tuple pointers, so clearing first keeps leftovers out
        // of the extra slots of a wider output row.
        output_batch->ClearRow(dest);
        // The source batch's width: a join's probe batch is wider.
        input_batch_->CopyRow(src, dest);
        output_batch->CommitLastRow();
        ++num_rows_returned_;
      }
      rows_returned_counter_->Set(num_rows_returned_);
      // Tested before capacity, so a batch that fills up exactly at the limit already reports eos.
      if (ReachedLimit()) {
        stream_recvr_->TransferAllResources(output_batch);
        *eos = true;
        return Status::OK;
      }
      // The input batch may still hold rows, so it and its resources stay with the receiver for
      // the next call.
      if (output_batch->AtCapacity()) return Status::OK;
    }
    // Fetching the next batch frees the current one, into which the output
    // rows point: its memory goes with them first.
    stream_recvr_->TransferAllResources(output_batch);
    // This call returns only with a full batch, at the limit or at the end
    // of the streams, so the receiver need not wake it for fewer rows.
    int64_t rows_wanted = output_batch->capacity() - output_batch->num_rows();
    // With 1000 rows returned, 24 free slots and a limit of 1010, only 10 more rows are asked for.
    if (limit_ != -1) rows_wanted = std::min(rows_wanted, limit_ - num_rows_returned_);
    RETURN_IF_ERROR(FillInputRowBatch(state, rows_wanted));
    if (input_batch_ == nullptr) {
      *eos = true;
      return Status::OK;
    }
    next_row_idx_ = 0;
    // The output layout only changes if an upstream node passes another
    // batch in than its own.
    DCHECK(input_batch_->row_desc().IsPrefixOf(output_batch->row_desc()));
  }
}

// Gives how many rows at the end of a batch lie beyond the offset. With offset 10 and 8 rows
// skipped before, a batch of 5 keeps 8 + 5 - 10 = 3; with none skipped before, the sum is -5 and
// it keeps 0.
int ExchangeNode::RowsToKeep(int64_t skipped_before, int64_t offset, int batch_rows) {
  // In 64 bits: an offset beyond 2^31 must not turn into a row count.
  int64_t rows_to_keep = skipped_before + batch_rows - offset;
  if (rows_to_keep <= 0) return 0;
  return static_cast<int>(std::min<int64_t>(rows_to_keep, batch_rows));
}

Status ExchangeNode::GetNextMerging(RuntimeState* state, RowBatch* output_batch, bool* eos) {
  // The skipping and counting below treat every row in the batch as the merger's, so it must
  // arrive empty.
  DCHECK_EQ(output_batch->num_rows(), 0);
  RETURN_IF_ERROR(stream_recvr_->GetNext(output_batch, eos));
  while (num_rows_skipped_ < offset_) {
    int rows = output_batch->num_rows();
    int keep = RowsToKeep(num_rows_skipped_, offset_, rows);
    // Counts the whole batch, kept rows included, so the total may pass offset_; that ends the
    // skipping for later calls too. With offset 10 and batches of 8, it goes to 8, then 16.
    num_rows_skipped_ += rows;
    if (keep == 0) {
      // The skipped rows' memory goes with them: the merger hands the batch
      // each spent input batch's memory, and a batch that kept it would read
      // as full after 8 MiB and take no more rows (the loop would then spin
      // on empty batches for ever).
      output_batch->Reset();
    } else {
      // The kept rows are the last ones and move to the front: with 8 rows and 6 to keep, rows 2
      // to 7 become rows 0 to 5.
      output_batch->CopyRows(0, rows - keep, keep);
      output_batch->set_num_rows(keep);
    }
    // An offset past the end of the input leaves here with an empty batch and eos set; otherwise
    // skipping goes on until a row is kept.
    if (keep > 0 || *eos) break;
    RETURN_IF_ERROR(stream_recvr_->GetNext(output_batch, eos));
  }
  num_rows_returned_ += output_batch->num_rows();
  // With a limit of 100, 90 rows returned before and 20 in this batch, the total is 110, so the
  // batch is cut to 20 - 10 = 10.
  if (ReachedLimit()) {
    output_batch->set_num_rows(
        static_cast<int>(output_batch->num_rows() - (num_rows_returned_ - limit_)));
    // The rows handed out, not the rows the merger gave.
    num_rows_returned_ = limit_;
    *eos = true;
  }
  if (*eos) stream_recvr_->TransferAllResources(output_batch);
  rows_returned_counter_->Set(num_rows_returned_);
  return Status::OK;
}

// Repeated calls do nothing. The receiver is null if Prepare failed before creating it or never
// ran.
void ExchangeNode::Close(RuntimeState* state) {
  if (is_closed()) return;
  if (is_merging_) sort_exec_exprs_.Close(state);
  if (stream_recvr_ != nullptr) {
    stream_recvr_->Close();
    stream_recvr_.reset();
  }
  // The batch belonged to the receiver just released, so the pointer must not outlive it.
  input_batch_ = nullptr;
  ExecNode::Close(state);
}

void ExchangeNode::DebugString(int indentation_level, std::stringstream* out) const {
  *out << std::string(indentation_level * 2, ' ') << "ExchangeNode(#senders=" << num_senders_;
  ExecNode::DebugString(indentation_level, out);
  *out << ")";
}

}  // namespace orvex
