// Copyright (c) the Orvex developers.

#include "runtime/data-stream-fuzz.h"

#include <memory>
#include <random>

#include <gflags/gflags.h>
#include <glog/logging.h>

#include "exec/testutil/plan-builder.h"
#include "exec/testutil/plan-runner.h"
#include "generated/OrvexInternalService_types.h"
#include "rpc/thrift-util.h"
#include "runtime/data-stream-mgr.h"
#include "runtime/data-stream-recvr.h"
#include "runtime/descriptors.h"
#include "runtime/mem-tracker.h"
#include "runtime/row-batch-fuzz.h"
#include "runtime/row-batch-test-util.h"
#include "runtime/row-batch.h"
#include "runtime/runtime-state.h"
#include "runtime/tuple-row-compare.h"
#include "util/object-pool.h"
#include "util/runtime-profile.h"

// Turns arbitrary bytes into a TransmitData call and hands it to a real stream manager. One
// fragment instance, created at first use, serves the whole process; for each input that parses,
// the three receivers of kTargets are registered on it, given the call, drained, checked and
// closed. Closing must leave the manager without receivers, because the next input registers the
// same keys again. The seeds are built from the same instance and layouts, so their ids and
// batches fit those receivers.
DECLARE_int32(datastream_registration_wait_ms);

namespace orvex {

namespace {

// One receiver of the harness.
struct Target {
  int node_id;
  // Index into the harness's layouts_.
  int layout;
  bool merging;
  int senders;
};
// Between them the targets cover merging and plain receivers, both layouts, and one or several
// senders. The last entry is a merging receiver at node 3 that takes layout 0 from two senders.
const Target kTargets[] = {{1, 0, false, 3}, {2, 1, false, 1}, {3, 0, true, 2}};

// A fragment instance whose descriptor table holds the receivers' tuples:
// every type a batch carries, strings in both.
class Harness {
 public:
  Harness() {
    // Calls for unknown keys fail at once.
    FLAGS_datastream_registration_wait_ms = 0;
    int t0 = builder_.AddTuple({ColumnType(TYPE_INT), ColumnType(TYPE_STRING),
                                ColumnType(TYPE_BIGINT), ColumnType(TYPE_TIMESTAMP)});
    int t1 = builder_.AddTuple({ColumnType(TYPE_STRING), ColumnType(TYPE_BOOLEAN),
                                ColumnType::CreateDecimalType(38, 4), ColumnType(TYPE_DOUBLE),
                                ColumnType(TYPE_TINYINT), ColumnType::CreateDecimalType(9, 2),
                                ColumnType(TYPE_FLOAT), ColumnType(TYPE_SMALLINT),
                                ColumnType(TYPE_STRING)});
    // Must follow both AddTuple calls, since it takes the descriptor table as the builder has it
    // at this point.
    Status status = fragment_.Init(builder_.descriptor_table());
    CHECK(status.ok()) << status.GetErrorMsg();
    layouts_.emplace_back(new RowDescriptor(fragment_.descs(), {t0}, {false}));
    // Rows of this layout carry two tuples, t1 and then t0, where layout 0 has one tuple per row.
    layouts_.emplace_back(new RowDescriptor(fragment_.descs(), {t1, t0}, {false, true}));
  }

  RuntimeState* state() { return fragment_.state(); }
  const RowDescriptor& layout(int i) const { return *layouts_[i]; }

 private:
  PlanBuilder builder_;
  TestFragment fragment_;
  std::vector<std::unique_ptr<RowDescriptor>> layouts_;
};

Harness* GetHarness() {
  static Harness* harness = new Harness();
  return harness;
}

// Ends every sender and reads everything queued; returns the rows read.
int64_t DrainAndCheck(DataStreamRecvr* recvr, const TTransmitDataParams& params,
                      RuntimeState* state) {
  // Ending all the senders first lets the reads below reach the end of the stream instead of
  // waiting for more calls. It must also succeed for a sender that the fuzzed call has already
  // ended.
  for (int s = 0; s < recvr->num_senders(); ++s) CHECK(recvr->RemoveSender(s).ok());
  int64_t rows = 0;
  if (!recvr->is_merging()) {
    while (true) {
      RowBatch* batch = nullptr;
      CHECK(recvr->GetBatch(&batch).ok());
      if (batch == nullptr) break;
      // Only the fuzzed call brings batches.
      CheckReceivedBatch(batch, params.row_batch);
      rows += batch->num_rows();
    }
    return rows;
  }
  // No keys: every row orders equal, and the merge hands out whatever came.
  TupleRowComparator less_than({}, {}, {}, {});
  CHECK(recvr->CreateMerger(less_than).ok());
  RowBatch out(recvr->row_desc(), 64, state->instance_mem_tracker());
  bool eos = false;
  while (!eos) {
    out.Reset();
    CHECK(recvr->GetNext(&out, &eos).ok());
    for (int i = 0; i < out.num_rows(); ++i) {
      // The text is thrown away. Building it reads every value of the row, strings included, so a
      // bad pointer shows up here.
      PlanRunner::RowText(out.GetRow(i), recvr->row_desc());
    }
    rows += out.num_rows();
  }
  out.Reset();
  return rows;
}

// Writes the form that TransmitDataFuzzInput reads: one byte, 1 for compact and 0 for binary,
// followed by the serialized call.
std::string Serialized(const TTransmitDataParams& params, bool compact) {
  ThriftSerializer serializer(compact);
  std::string bytes;
  CHECK(serializer.Serialize(params, &bytes).ok());
  return static_cast<char>(compact ? 1 : 0) + bytes;
}

}  // namespace

bool TransmitDataFuzzInput(const uint8_t* data, size_t size) {
  if (size == 0) return false;
  Harness* harness = GetHarness();
  RuntimeState* state = harness->state();
  DataStreamMgr* mgr = state->stream_mgr();
  // Only the lowest bit counts, so every damaged first byte still picks a protocol; 3 means
  // compact just as 1 does.
  const bool compact = (data[0] & 1) != 0;
  TTransmitDataParams params;
  uint32_t len = static_cast<uint32_t>(size - 1);
  // Bytes that do not parse are refused before a receiver exists, so there is nothing to drain or
  // close.
  if (!DeserializeThriftMsg(data + 1, &len, compact, &params, /*quiet=*/true).ok()) {
    return false;
  }
  MemTracker* instance = state->instance_mem_tracker();
  // The instance outlives the input, so its memory is compared with this starting value and not
  // with 0.
  const int64_t before = instance->consumption();
  // Declared before recvrs and therefore destroyed after them, so the profiles outlive the
  // receivers that use them.
  ObjectPool pool;
  std::vector<std::shared_ptr<DataStreamRecvr>> recvrs;
  for (const Target& t : kTargets) {
    std::shared_ptr<DataStreamRecvr> recvr;
    // A budget no fuzz input fills: the one handler thread never waits.
    CHECK(mgr->CreateRecvr(state, harness->layout(t.layout), state->fragment_instance_id(),
                           t.node_id, t.senders, int64_t{1} << 40,
                           pool.Add(new RuntimeProfile(&pool, "exchange")), t.merging, &recvr)
              .ok());
    recvrs.push_back(recvr);
  }
  TTransmitDataResult result;
  mgr->TransmitData(params, &result);
  CHECK(result.__isset.status);
  const bool ok = result.status.status_code == TStatusCode::OK;
  int64_t rows = 0;
  // All receivers are drained and closed whatever the call's status was, so a refused call is held
  // to the same memory checks as an accepted one.
  for (const std::shared_ptr<DataStreamRecvr>& recvr : recvrs) {
    rows += DrainAndCheck(recvr.get(), params, state);
    recvr->Close();
    CHECK_EQ(0, recvr->mem_tracker()->consumption());
  }
  CHECK_EQ(before, instance->consumption());
  CHECK_EQ(0, mgr->num_recvrs());
  // An OK answer alone is not enough. A call without rows, or one that only ends a stream, may be
  // answered OK and still yields false.
  return ok && rows > 0;
}

int FuzzTransmitData(const uint8_t* data, size_t size) {
  TransmitDataFuzzInput(data, size);
  return 0;
}

std::vector<std::string> TransmitDataFuzzSeeds() {
  Harness* harness = GetHarness();
  std::vector<std::string> seeds;
  std::mt19937_64 rng(13);
  MemTracker tracker;
  // Three targets, two ways of filling, three variants and two protocols give 3 * 2 * 3 * 2 = 36
  // seeds.
  for (const Target& t : kTargets) {
    for (bool repeated : {false, true}) {
      RowBatch batch(harness->layout(t.layout), 32, &tracker);
      RandomRowOptions options;
      if (repeated) options.shared_tuple_pct = 95;
      FillRandomRows(&batch, repeated ? 32 : 3, options, &rng);
      TTransmitDataParams params;
      params.protocol_version = OrvexInternalServiceVersion::V1;
      params.__set_dest_fragment_instance_id(harness->state()->fragment_instance_id());
      params.__set_dest_node_id(t.node_id);
      // The highest valid sender id: 2, 0 and 1 for the three targets.
      params.__set_sender_id(t.senders - 1);
      CHECK(batch.Serialize(&params.row_batch).ok());
      // Serialize fills the field directly, so its presence flag has to be set by hand. Without it
      // the handler would count 0 rows.
      params.__isset.row_batch = true;
      for (int variant = 0; variant < 3; ++variant) {
        TTransmitDataParams p = params;
        // Variant 0 has no sequence number, variant 1 has sequence 0, and variant 2 adds the end
        // of stream to the same call as the rows.
        if (variant >= 1) p.__set_sequence(0);
        if (variant == 2) p.__set_eos(true);
        for (bool compact : {false, true}) seeds.push_back(Serialized(p, compact));
      }
    }
  }
  return seeds;
}

}  // namespace orvex
