// Copyright (c) the Orvex developers.
//
// Feeds an exchange in one test process the way the sending fragment
// instance of another daemon would: rows serialised with RowBatch::Serialize
// and delivered by TransmitData calls through the data-stream manager's
// handler (DataStreamMgr::TransmitData), each call numbered within the
// sender's channel, and one closing call at the end.
//
//   TestStreamSender sender(state->stream_mgr(), row_desc, instance_id, 2, 0);
//   ASSERT_OK(sender.SendRows(table, {0, 1, 2}, 100));
//   ASSERT_OK(sender.Close());

#ifndef ORVEX_EXEC_TESTUTIL_STREAM_SENDER_H
#define ORVEX_EXEC_TESTUTIL_STREAM_SENDER_H

#include <cstdint>
#include <vector>

#include "common/status.h"
#include "exec/testutil/test-source-node.h"
#include "generated/OrvexInternalService_types.h"
#include "generated/Types_types.h"

namespace orvex {

class DataStreamMgr;
class RowDescriptor;

class TestStreamSender {
 public:
  // Sends to node 'dest_node_id' of fragment instance 'dest' as sender
  // 'sender_id'; 'row_desc' is the received layout, one tuple whose slots
  // are the table's columns in order. Both must outlive the sender.
  TestStreamSender(DataStreamMgr* mgr, const RowDescriptor& row_desc, const TUniqueId& dest,
                   int dest_node_id, int sender_id);

  // Serialises rows 'rows' of 'table' in batches of 'rows_per_batch' and
  // sends each as one numbered data call; the first error is returned.
  Status SendRows(const TestTable& table, const std::vector<size_t>& rows, int rows_per_batch);
  // One numbered data call with 'batch'.
  Status SendBatch(const TRowBatch& batch);
  // The numbered closing call.
  Status Close();

  // The serialised form of rows 'rows' of 'table' in the layout 'row_desc'.
  static Status SerializeRows(const TestTable& table, const std::vector<size_t>& rows,
                              const RowDescriptor& row_desc, TRowBatch* batch);

  // A TransmitData call as a sender builds it; 'batch' may be null (no
  // rows), 'sequence' -1 leaves the number out.
  static TTransmitDataParams Params(const TUniqueId& dest, int dest_node_id, int sender_id,
                                    const TRowBatch* batch, bool eos, int64_t sequence);
  // Runs the handler on 'params' and returns the status of its result.
  static Status Transmit(DataStreamMgr* mgr, const TTransmitDataParams& params);

  int64_t next_sequence() const { return next_sequence_; }

 private:
  DataStreamMgr* mgr_;
  const RowDescriptor& row_desc_;
  TUniqueId dest_;
  int dest_node_id_;
  int sender_id_;
  int64_t next_sequence_ = 0;
};

}  // namespace orvex

#endif
