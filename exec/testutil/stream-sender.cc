// Copyright (c) the Orvex developers.

#include "exec/testutil/stream-sender.h"

#include <algorithm>

#include "runtime/data-stream-mgr.h"
#include "runtime/descriptors.h"
#include "runtime/mem-tracker.h"
#include "runtime/row-batch.h"
#include "runtime/tuple-row.h"
#include "runtime/tuple.h"

namespace orvex {

// Turns table rows into serialised batches and passes them to the stream manager's handler by
// direct calls. SendRows cuts the row list into parts, SerializeRows makes a thrift batch of each,
// and SendBatch wraps it with Params and hands it to Transmit. SendBatch and Close share
// next_sequence_, so the closing call takes the number after the last accepted batch and belongs
// at the end.
TestStreamSender::TestStreamSender(DataStreamMgr* mgr, const RowDescriptor& row_desc,
                                   const TUniqueId& dest, int dest_node_id, int sender_id)
  : mgr_(mgr), row_desc_(row_desc), dest_(dest), dest_node_id_(dest_node_id),
    sender_id_(sender_id) {}

// Indexes in 'rows' may repeat and come in any order, but each must be below the table's row
// count. A value that does not parse returns before Serialize runs, which leaves *batch untouched.
Status TestStreamSender::SerializeRows(const TestTable& table, const std::vector<size_t>& rows,
                                       const RowDescriptor& row_desc, TRowBatch* batch) {
  // Declared before the row batch so that it is destroyed after it.
  MemTracker tracker;
  // The capacity is at least 1, so an empty 'rows' still builds a batch.
  RowBatch row_batch(row_desc, std::max<int>(1, static_cast<int>(rows.size())), &tracker);
  const TupleDescriptor* desc = row_desc.tuple_descriptors()[0];
  const std::vector<SlotDescriptor*>& slots = desc->slots();
  for (size_t r : rows) {
    const TestTable::Row& values = table.rows()[r];
    int idx = row_batch.AddRow();
    TupleRow* row = row_batch.GetRow(idx);
    Tuple* tuple = Tuple::Create(desc->byte_size(), row_batch.tuple_data_pool());
    for (size_t i = 0; i < slots.size(); ++i) {
      if (!values[i].has_value()) {
        tuple->SetNull(slots[i]->null_indicator_offset());
        continue;
      }
      RETURN_IF_ERROR(TestTable::WriteSlot(*values[i], slots[i]->type(),
                                           tuple->GetSlot(slots[i]->tuple_offset()),
                                           row_batch.tuple_data_pool()));
    }
    row->SetTuple(0, tuple);
    row_batch.CommitLastRow();
  }
  return row_batch.Serialize(batch);
}

TTransmitDataParams TestStreamSender::Params(const TUniqueId& dest, int dest_node_id,
                                             int sender_id, const TRowBatch* batch, bool eos,
                                             int64_t sequence) {
  TTransmitDataParams params;
  params.protocol_version = OrvexInternalServiceVersion::V1;
  params.__set_dest_fragment_instance_id(dest);
  params.__set_dest_node_id(dest_node_id);
  params.__set_sender_id(sender_id);
  if (batch != nullptr) params.__set_row_batch(*batch);
  params.__set_eos(eos);
  if (sequence != -1) params.__set_sequence(sequence);
  return params;
}

Status TestStreamSender::Transmit(DataStreamMgr* mgr, const TTransmitDataParams& params) {
  TTransmitDataResult result;
  mgr->TransmitData(params, &result);
  // The status field is optional in the result; a handler that leaves it unset counts as success.
  return result.__isset.status ? Status(result.status) : Status::OK;
}

Status TestStreamSender::SendBatch(const TRowBatch& batch) {
  Status status = Transmit(
      mgr_, Params(dest_, dest_node_id_, sender_id_, &batch, false, next_sequence_));
  // A failed call does not use up its number, so the next call goes out with the same one.
  if (status.ok()) ++next_sequence_;
  return status;
}

Status TestStreamSender::SendRows(const TestTable& table, const std::vector<size_t>& rows,
                                  int rows_per_batch) {
  // 'rows_per_batch' must be positive, since it is the loop's step. Five rows in batches of two
  // start at 0, 2 and 4, and the min cuts the last part to one row. An empty 'rows' sends nothing.
  for (size_t start = 0; start < rows.size(); start += rows_per_batch) {
    std::vector<size_t> part(rows.begin() + start,
                             rows.begin() + std::min(rows.size(), start + rows_per_batch));
    TRowBatch batch;
    RETURN_IF_ERROR(SerializeRows(table, part, row_desc_, &batch));
    RETURN_IF_ERROR(SendBatch(batch));
  }
  return Status::OK;
}

// Carries no batch, only the end-of-stream flag. After three accepted batches numbered 0 to 2 it
// goes out as number 3.
Status TestStreamSender::Close() {
  Status status = Transmit(
      mgr_, Params(dest_, dest_node_id_, sender_id_, nullptr, true, next_sequence_));
  if (status.ok()) ++next_sequence_;
  return status;
}

}  // namespace orvex
