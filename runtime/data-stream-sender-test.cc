// Copyright (c) the Orvex developers.
//
// The data-stream sender against real receivers behind loopback servers in
// one process (each destination behind a backend of its own, so faults can
// be aimed at one destination): the partition modes, the golden hash
// routing, transport and receiver failures through a fault-injecting
// processor, cancellation against full and hung receivers, and failed
// preparation.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "exec/testutil/plan-builder.h"
#include "exec/testutil/plan-runner.h"
#include "exec/testutil/stream-backend.h"
#include "exprs/expr-test-util.h"
#include "exprs/expr.h"
#include "runtime/client-cache.h"
#include "runtime/data-stream-mgr.h"
#include "runtime/data-stream-recvr.h"
#include "runtime/data-stream-sender.h"
#include "runtime/descriptors.h"
#include "runtime/lib-cache.h"
#include "runtime/mem-tracker.h"
#include "runtime/raw-value.h"
#include "runtime/row-batch.h"
#include "runtime/row-batch-test-util.h"
#include "runtime/runtime-state.h"
#include "runtime/timestamp-value.h"
#include "runtime/tuple-row.h"
#include "runtime/tuple.h"
#include "util/network-util.h"
#include "util/runtime-profile.h"
#include "util/test-util.h"
#include "util/time.h"

DECLARE_int32(datastream_registration_wait_ms);

#define ASSERT_OK(expr)                                  \
  do {                                                   \
    ::orvex::Status _s = (expr);                         \
    ASSERT_TRUE(_s.ok()) << _s.GetErrorMsg();            \
  } while (false)

namespace orvex {
namespace sender_test {

// Evaluations of CountingIdentity so far.
std::atomic<int64_t> num_counted_evaluations{0};

// A partition expression that counts its evaluations: the value of its one
// child. Outside the anonymous namespace so that it is exported and a plan
// can name it by its symbol.
void* CountingIdentity(Expr* e, TupleRow* row) {
  num_counted_evaluations.fetch_add(1);
  return e->GetChild(0)->GetValue(row);
}

}  // namespace sender_test

namespace {

using namespace std::chrono_literals;
typedef std::optional<int64_t> Key;

const int DEST_NODE = 2;

// What one destination received.
struct Received {
  std::vector<Key> keys;
  // Each row's string, beside its key.
  std::vector<std::string> strings;
  int num_batches = 0;
  Status status;
};

// Rows of (BIGINT k, STRING s); a sending fragment instance and a receiving
// one, each destination with its own receiver and its own backend.
class SenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tuple_ = builder_.AddTuple({ColumnType(TYPE_BIGINT), ColumnType(TYPE_STRING)});
    ASSERT_OK(recv_.Init(builder_.descriptor_table()));
    ASSERT_OK(send_.Init(builder_.descriptor_table()));
    row_desc_.reset(new RowDescriptor(send_.descs(), {tuple_}, {false}));
    recv_row_desc_.reset(new RowDescriptor(recv_.descs(), {tuple_}, {false}));
  }

  void TearDown() override {
    for (auto& recvr : recvrs_) recvr->CancelStream();
    for (auto& drain : drains_) {
      if (drain.valid()) drain.wait();
    }
    for (auto& recvr : recvrs_) recvr->Close();
    for (auto& backend : backends_) backend->Stop();
  }

  static TUniqueId DestId(int d) {
    TUniqueId id;
    id.hi = 0x70;
    id.lo = d + 1;
    return id;
  }

  // 'n' destinations, each expecting 'num_senders' senders.
  void CreateDestinations(int n, int num_senders, int64_t budget = 64 << 20) {
    for (int d = 0; d < n; ++d) {
      backends_.emplace_back(new StreamBackend(recv_.state()->stream_mgr()));
      ASSERT_OK(backends_.back()->Start());
      std::shared_ptr<DataStreamRecvr> recvr;
      ASSERT_OK(recv_.state()->stream_mgr()->CreateRecvr(
          recv_.state(), *recv_row_desc_, DestId(d), DEST_NODE, num_senders, budget,
          pool_.Add(new RuntimeProfile(&pool_, "exchange")), false, &recvr));
      recvrs_.push_back(recvr);
    }
  }

  // Ends the destinations of the case before, then makes 'n' new ones as
  // CreateDestinations does.
  void NewDestinations(int n, int num_senders) {
    TearDown();
    backends_.clear();
    recvrs_.clear();
    drains_.clear();
    CreateDestinations(n, num_senders);
  }

  std::vector<TPlanFragmentDestination> Destinations() {
    std::vector<TPlanFragmentDestination> dests;
    for (size_t d = 0; d < backends_.size(); ++d) {
      TPlanFragmentDestination dest;
      dest.fragment_instance_id = DestId(static_cast<int>(d));
      dest.server = backends_[d]->address();
      dests.push_back(dest);
    }
    return dests;
  }

  TDataStreamSink Sink(TPartitionType::type type) {
    TDataStreamSink sink;
    sink.dest_node_id = DEST_NODE;
    sink.output_partition.type = type;
    if (type == TPartitionType::HASH_PARTITIONED) {
      sink.output_partition.partition_exprs = {builder_.SlotRef(tuple_, 0)};
    }
    return sink;
  }

  // A sink of 'type' whose one partition expression is the key through
  // CountingIdentity, whatever the type (a sink that does not hash must
  // not evaluate what it carries either).
  TDataStreamSink CountingSink(TPartitionType::type type) {
    static std::once_flag once;
    std::call_once(once, [] {
      LibCache::instance()->RegisterBuiltinSymbol(
          expr_test::SymbolOf(&sender_test::CountingIdentity));
    });
    TDataStreamSink sink = Sink(type);
    sink.output_partition.partition_exprs = {ExprBuilder::CallSymbol(
        "counting_identity", expr_test::SymbolOf(&sender_test::CountingIdentity),
        ColumnType(TYPE_BIGINT), {builder_.SlotRef(tuple_, 0)},
        TExprNodeType::COMPUTE_FUNCTION_CALL)};
    return sink;
  }

  std::unique_ptr<DataStreamSender> Sender(const TDataStreamSink& sink, int sender_id,
                                           std::vector<TPlanFragmentDestination> dests = {},
                                           int buffer_size = 16384) {
    if (dests.empty()) dests = Destinations();
    return std::unique_ptr<DataStreamSender>(new DataStreamSender(
        send_.state()->obj_pool(), sender_id, *row_desc_, sink, dests, buffer_size));
  }

  // One row per key (nullopt: NULL key), each with a 3-byte string.
  std::unique_ptr<RowBatch> Batch(const std::vector<Key>& keys) {
    std::unique_ptr<RowBatch> batch(new RowBatch(
        *row_desc_, std::max<int>(1, static_cast<int>(keys.size())), &tracker_));
    const TupleDescriptor* desc = row_desc_->tuple_descriptors()[0];
    for (const Key& key : keys) {
      TupleRow* row = batch->GetRow(batch->AddRow());
      Tuple* tuple = Tuple::Create(desc->byte_size(), batch->tuple_data_pool());
      const SlotDescriptor* k = desc->slots()[0];
      if (key.has_value()) {
        StoreSlot(tuple->GetSlot(k->tuple_offset()), *key);
      } else {
        tuple->SetNull(k->null_indicator_offset());
      }
      char* chars = reinterpret_cast<char*>(batch->tuple_data_pool()->Allocate(3));
      memcpy(chars, "abc", 3);
      StoreSlot(tuple->GetSlot(desc->slots()[1]->tuple_offset()), StringValue(chars, 3));
      row->SetTuple(0, tuple);
      batch->CommitLastRow();
    }
    return batch;
  }

  // Every destination's first TransmitData hangs until ReleaseHangs (its
  // resend is then answered), or with 'every_call' every one hangs.
  void HangFirstCalls(bool every_call) {
    for (auto& backend : backends_) {
      if (every_call) {
        backend->processor()->SetFaultFrom("TransmitData", 0, CallFault::HANG);
      } else {
        backend->processor()->SetFault("TransmitData", 0, CallFault::HANG);
      }
    }
  }

  // Calls hanging now, over all destinations.
  int NumHanging() {
    int n = 0;
    for (auto& backend : backends_) n += backend->processor()->num_hanging();
    return n;
  }

  // Starts reading every destination to the end of its stream.
  void StartDrains() {
    received_.assign(recvrs_.size(), Received());
    for (size_t d = 0; d < recvrs_.size(); ++d) {
      drains_.push_back(std::async(std::launch::async, [this, d] {
        Received* out = &received_[d];
        const TupleDescriptor* desc = recv_row_desc_->tuple_descriptors()[0];
        const SlotDescriptor* k = desc->slots()[0];
        while (true) {
          RowBatch* batch = nullptr;
          out->status = recvrs_[d]->GetBatch(&batch);
          if (!out->status.ok() || batch == nullptr) return;
          ++out->num_batches;
          for (int i = 0; i < batch->num_rows(); ++i) {
            Tuple* t = batch->GetRow(i)->GetTuple(0);
            if (t->IsNull(k->null_indicator_offset())) {
              out->keys.push_back(std::nullopt);
            } else {
              out->keys.push_back(LoadSlot<int64_t>(t->GetSlot(k->tuple_offset())));
            }
            const StringValue chars = t->GetSlotValue<StringValue>(desc->slots()[1]->tuple_offset());
            out->strings.emplace_back(chars.ptr, chars.len);
          }
        }
      }));
    }
  }

  // Waits for every destination's stream to end (10 s at most).
  void WaitForDrains() {
    for (auto& drain : drains_) {
      ASSERT_EQ(std::future_status::ready, drain.wait_for(10s)) << "a stream did not end";
    }
  }

  static std::vector<Key> Sorted(std::vector<Key> keys) {
    std::sort(keys.begin(), keys.end());
    return keys;
  }

  PlanBuilder builder_;
  int tuple_ = -1;
  TestFragment recv_;
  TestFragment send_;
  std::unique_ptr<RowDescriptor> row_desc_;
  std::unique_ptr<RowDescriptor> recv_row_desc_;
  MemTracker tracker_;
  ObjectPool pool_;
  std::vector<std::unique_ptr<StreamBackend>> backends_;
  std::vector<std::shared_ptr<DataStreamRecvr>> recvrs_;
  std::vector<std::future<void>> drains_;
  std::vector<Received> received_;
};

// A partition mode over a number of destinations.
struct ModeCase {
  std::string name;
  TPartitionType::type type;
  int num_dests;
};

// Key of batch 'b', row 'i' of sender 's': says where it came from.
int64_t KeyOf(int s, int b, int i) { return s * 1000000 + b * 1000 + i; }

TEST_F(SenderTest, PartitionModes) {
  const std::vector<ModeCase> cases = {
      {"UNPARTITIONED x1", TPartitionType::UNPARTITIONED, 1},
      {"RANDOM x1", TPartitionType::RANDOM, 1},
      {"HASH_PARTITIONED x1", TPartitionType::HASH_PARTITIONED, 1},
      {"UNPARTITIONED x3", TPartitionType::UNPARTITIONED, 3},
      {"RANDOM x3", TPartitionType::RANDOM, 3},
      {"HASH_PARTITIONED x3", TPartitionType::HASH_PARTITIONED, 3},
  };
  const int kSenders = 2;
  const int kBatches = 7;   // the fourth has no rows
  const int kRows = 100;
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(c.name);
    NewDestinations(c.num_dests, kSenders);
    StartDrains();
    std::vector<std::unique_ptr<DataStreamSender>> senders;
    std::vector<Key> sent;
    std::map<int64_t, int> batch_dest;  // RANDOM: (sender, batch) -> destination
    sender_test::num_counted_evaluations = 0;
    for (int s = 0; s < kSenders; ++s) {
      senders.push_back(Sender(CountingSink(c.type), s));
      ASSERT_OK(senders[s]->Prepare(send_.state()));
      ASSERT_OK(senders[s]->Open(send_.state()));
    }
    int64_t serialized_bytes[kSenders] = {0, 0};
    for (int s = 0; s < kSenders; ++s) {
      DataStreamSender* sender = senders[s].get();
      int nonempty = 0;
      for (int b = 0; b < kBatches; ++b) {
        std::vector<Key> keys;
        if (b != 3) {
          for (int i = 0; i < kRows; ++i) {
            // Hash routing: both senders send the same keys, NULL included.
            if (c.type == TPartitionType::HASH_PARTITIONED) {
              keys.push_back(i % 10 == 9 ? Key() : Key(b * 1000 + i));
            } else {
              keys.push_back(KeyOf(s, b, i));
            }
          }
        }
        std::unique_ptr<RowBatch> batch = Batch(keys);
        if (c.type == TPartitionType::RANDOM && !keys.empty()) {
          batch_dest[s * 100 + b] = sender->channel_order()[nonempty % c.num_dests];
        }
        if (c.type == TPartitionType::RANDOM) ++nonempty;
        sent.insert(sent.end(), keys.begin(), keys.end());
        ASSERT_OK(sender->Send(send_.state(), batch.get(), b == kBatches - 1));
      }
      serialized_bytes[s] = sender->profile()->GetCounter("BytesSent")->value();
    }
    WaitForDrains();
    for (int s = 0; s < kSenders; ++s) {
      RuntimeProfile* profile = senders[s]->profile();
      for (const char* name : {"BytesSent", "UncompressedRowBatchSize", "SerializeBatchTime",
                               "ThriftTransmitTime(*)", "NetworkThroughput(*)",
                               "OverallThroughput"}) {
        EXPECT_NE(nullptr, profile->GetCounter(name)) << name;
      }
      EXPECT_GE(profile->GetCounter("UncompressedRowBatchSize")->value(), 1);
      senders[s]->Close(send_.state());
    }
    int64_t data_calls = 0;
    for (auto& backend : backends_) data_calls += backend->handler()->num_data_calls();
    int64_t eos_calls = 0;
    for (auto& backend : backends_) eos_calls += backend->handler()->num_eos_calls();
    EXPECT_EQ(kSenders * c.num_dests, eos_calls) << "one end of stream per channel";

    std::vector<Key> all;
    for (const Received& r : received_) {
      ASSERT_TRUE(r.status.ok()) << r.status.GetErrorMsg();
      all.insert(all.end(), r.keys.begin(), r.keys.end());
    }
    if (c.type != TPartitionType::HASH_PARTITIONED) {
      // Each destination gets a sender's batches in the order they were
      // sent (the keys of a sender rise from batch to batch).
      for (const Received& r : received_) {
        std::map<int64_t, int64_t> last_of_sender;
        for (const Key& key : r.keys) {
          auto it = last_of_sender.emplace(*key / 1000000, -1).first;
          EXPECT_LT(it->second, *key) << "out of order";
          it->second = *key;
        }
      }
    }
    for (int s = 0; s < kSenders; ++s) {
      // Every call has ended: the bytes counted for the profile are the
      // bytes the calls carried (once per destination for broadcast), and
      // the repetitive rows went compressed.
      RuntimeProfile* profile = senders[s]->profile();
      const int64_t bytes_sent = profile->GetCounter("BytesSent")->value();
      const int copies = c.type == TPartitionType::UNPARTITIONED ? c.num_dests : 1;
      EXPECT_EQ(bytes_sent * copies, senders[s]->GetNumDataBytesSent());
      EXPECT_LT(bytes_sent, profile->GetCounter("UncompressedRowBatchSize")->value());
    }
    const bool whole = c.num_dests == 1 || c.type == TPartitionType::UNPARTITIONED;
    if (whole) {
      // Every batch, the empty one included, costs a call per destination
      // and only batches with rows are queued.
      EXPECT_EQ(kSenders * kBatches * c.num_dests, data_calls);
      for (const Received& r : received_) {
        EXPECT_EQ(kSenders * (kBatches - 1), r.num_batches);
        EXPECT_EQ(Sorted(sent), Sorted(r.keys));
      }
      EXPECT_EQ(0, sender_test::num_counted_evaluations.load())
          << "a whole-batch sink evaluates no partition expression";
      for (int s = 0; s < kSenders; ++s) {
        EXPECT_EQ(0, senders[s]->num_rows_partitioned()) << "nothing evaluated";
        // Serialised once, counted once however many destinations.
        EXPECT_EQ(serialized_bytes[s] * c.num_dests, senders[s]->GetNumDataBytesSent());
      }
    } else if (c.type == TPartitionType::RANDOM) {
      EXPECT_EQ(0, sender_test::num_counted_evaluations.load())
          << "round-robin evaluates no partition expression";
      EXPECT_EQ(kSenders * kBatches, data_calls);
      EXPECT_EQ(Sorted(sent), Sorted(all));
      for (size_t d = 0; d < received_.size(); ++d) {
        for (const Key& key : received_[d].keys) {
          int s = static_cast<int>(*key / 1000000);
          int b = static_cast<int>(*key / 1000 % 1000);
          EXPECT_EQ(batch_dest[s * 100 + b], static_cast<int>(d)) << *key;
        }
      }
      EXPECT_NE(senders[0]->channel_order(), senders[1]->channel_order())
          << "the senders' orders differ (seeded by their ids)";
    } else {
      EXPECT_EQ(Sorted(sent), Sorted(all));
      std::map<Key, int> dest_of;
      for (size_t d = 0; d < received_.size(); ++d) {
        for (const Key& key : received_[d].keys) {
          auto it = dest_of.emplace(key, static_cast<int>(d)).first;
          EXPECT_EQ(it->second, static_cast<int>(d)) << "a key reached two destinations";
          int64_t v = key.value_or(0);
          uint32_t h = DataStreamSender::HashRow({key ? &v : nullptr}, {ColumnType(TYPE_BIGINT)});
          EXPECT_EQ(static_cast<int>(h % 3), static_cast<int>(d));
        }
      }
      EXPECT_EQ(kSenders * (kBatches - 1) * kRows, senders[0]->num_rows_partitioned() +
                                                      senders[1]->num_rows_partitioned());
      EXPECT_EQ(kSenders * (kBatches - 1) * kRows, sender_test::num_counted_evaluations.load())
          << "one evaluation per row routed";
    }
  }
}

// A row wider than a channel's buffer goes in a call of its own.
TEST_F(SenderTest, RowWiderThanTheBufferSendsOneRowPerCall) {
  PlanBuilder wide;
  int t = wide.AddTuple(std::vector<ColumnType>(2100, ColumnType(TYPE_BIGINT)));
  TestFragment send;
  TestFragment recv;
  ASSERT_OK(send.Init(wide.descriptor_table()));
  ASSERT_OK(recv.Init(wide.descriptor_table()));
  RowDescriptor send_desc(send.descs(), {t}, {false});
  RowDescriptor recv_desc(recv.descs(), {t}, {false});
  ASSERT_GT(send_desc.GetRowSize(), 16384);
  std::vector<std::unique_ptr<StreamBackend>> backends;
  std::vector<std::shared_ptr<DataStreamRecvr>> recvrs;
  std::vector<TPlanFragmentDestination> dests;
  for (int d = 0; d < 3; ++d) {
    backends.emplace_back(new StreamBackend(recv.state()->stream_mgr()));
    ASSERT_OK(backends.back()->Start());
    std::shared_ptr<DataStreamRecvr> recvr;
    ASSERT_OK(recv.state()->stream_mgr()->CreateRecvr(
        recv.state(), recv_desc, DestId(d), DEST_NODE, 1, 64 << 20,
        pool_.Add(new RuntimeProfile(&pool_, "exchange")), false, &recvr));
    recvrs.push_back(recvr);
    TPlanFragmentDestination dest;
    dest.fragment_instance_id = DestId(d);
    dest.server = backends.back()->address();
    dests.push_back(dest);
  }
  TDataStreamSink sink;
  sink.dest_node_id = DEST_NODE;
  sink.output_partition.type = TPartitionType::HASH_PARTITIONED;
  sink.output_partition.partition_exprs = {wide.SlotRef(t, 0)};
  DataStreamSender sender(send.state()->obj_pool(), 0, send_desc, sink, dests, 16384);
  ASSERT_OK(sender.Prepare(send.state()));
  ASSERT_OK(sender.Open(send.state()));
  const int kRows = 12;
  RowBatch batch(send_desc, kRows, &tracker_);
  const TupleDescriptor* desc = send_desc.tuple_descriptors()[0];
  for (int i = 0; i < kRows; ++i) {
    TupleRow* row = batch.GetRow(batch.AddRow());
    Tuple* tuple = Tuple::Create(desc->byte_size(), batch.tuple_data_pool());
    memset(tuple, 0, desc->byte_size());
    StoreSlot(tuple->GetSlot(desc->slots()[0]->tuple_offset()), static_cast<int64_t>(i));
    row->SetTuple(0, tuple);
    batch.CommitLastRow();
  }
  std::vector<std::future<int>> drains;
  for (auto& recvr : recvrs) {
    drains.push_back(std::async(std::launch::async, [&recvr] {
      int rows = 0;
      RowBatch* b = nullptr;
      while (recvr->GetBatch(&b).ok() && b != nullptr) {
        EXPECT_EQ(1, b->num_rows());
        rows += b->num_rows();
      }
      return rows;
    }));
  }
  ASSERT_OK(sender.Send(send.state(), &batch, true));
  int rows = 0;
  for (auto& drain : drains) rows += drain.get();
  EXPECT_EQ(kRows, rows);
  int64_t data_calls = 0;
  for (auto& backend : backends) data_calls += backend->handler()->num_data_calls();
  EXPECT_EQ(kRows, data_calls);
  sender.Close(send.state());
  for (auto& recvr : recvrs) recvr->Close();
  for (auto& backend : backends) backend->Stop();
}

// Destinations of partition values among 3 and 7 destinations, from
// runtime/data-stream-sender-golden.py.
TEST(SenderHashTest, GoldenRouting) {
  struct Value {
    ColumnType type;
    // Raw bytes of the slot; empty: NULL.
    std::string bytes;
  };
  auto i64 = [](int64_t v) { return std::string(reinterpret_cast<char*>(&v), 8); };
  auto dbl_bits = [](uint64_t v) { return std::string(reinterpret_cast<char*>(&v), 8); };
  auto dbl = [](double v) { return std::string(reinterpret_cast<char*>(&v), 8); };
  auto i32 = [](int32_t v) { return std::string(reinterpret_cast<char*>(&v), 4); };
  auto i128 = [](__int128 v) { return std::string(reinterpret_cast<char*>(&v), 16); };
  auto ts = [](int y, int m, int d, int64_t nanos) {
    TimestampValue v(boost::gregorian::date(y, m, d), boost::posix_time::nanoseconds(nanos));
    return std::string(reinterpret_cast<char*>(&v), sizeof(v));
  };
  // Strings live here; the value holds a StringValue pointing at them.
  std::vector<std::unique_ptr<std::string>> texts;
  auto str = [&texts](const std::string& s) {
    texts.emplace_back(new std::string(s));
    StringValue v(const_cast<char*>(texts.back()->data()), static_cast<int>(s.size()));
    return std::string(reinterpret_cast<char*>(&v), sizeof(v));
  };
  const ColumnType kBigint(TYPE_BIGINT);
  const ColumnType kString(TYPE_STRING);
  const ColumnType kBool(TYPE_BOOLEAN);
  const ColumnType kDouble(TYPE_DOUBLE);
  const ColumnType kTs(TYPE_TIMESTAMP);
  struct Case {
    std::string name;
    std::vector<Value> values;
    uint32_t hash;
    int of3;
    int of7;
  };
  const __int128 big = static_cast<__int128>(1000000000000000LL) * 1000000000000000LL + 7;
  const std::vector<Case> cases = {
      {"BIGINT 0", {{kBigint, i64(0)}}, 0x3af78cf0u, 1, 1},
      {"BIGINT 1", {{kBigint, i64(1)}}, 0x628003c8u, 0, 6},
      {"BIGINT -1", {{kBigint, i64(-1)}}, 0x15e6d0eeu, 1, 4},
      {"BIGINT max", {{kBigint, i64(std::numeric_limits<int64_t>::max())}}, 0x15e73e6eu, 1, 1},
      {"STRING empty", {{kString, str("")}}, 0x00000000u, 0, 0},
      {"STRING a\\0b", {{kString, str(std::string("a\0b", 3))}}, 0x77652bc2u, 1, 1},
      {"STRING hello", {{kString, str("hello")}}, 0xce991de9u, 0, 0},
      {"NULL", {{kBigint, ""}}, 0x84ba8fafu, 0, 5},
      {"DECIMAL(9,2) 123.45", {{ColumnType::CreateDecimalType(9, 2), i32(12345)}}, 0x01562421u,
       0, 0},
      {"DECIMAL(18,4) -98765432.1012",
       {{ColumnType::CreateDecimalType(18, 4), i64(-987654321012LL)}}, 0x6eea44ffu, 1, 6},
      {"DECIMAL(38,10) 10^20+7e-10", {{ColumnType::CreateDecimalType(38, 10), i128(big)}},
       0xde582b0eu, 1, 3},
      {"DECIMAL(38,0) -1", {{ColumnType::CreateDecimalType(38, 0), i128(-1)}}, 0x9784b7bfu, 0,
       1},
      {"TIMESTAMP 2000-01-01 00:00:01.5", {{kTs, ts(2000, 1, 1, 1500000000LL)}}, 0x14d4006au,
       2, 4},
      {"TIMESTAMP 1969-12-31 23:59:59.999999999", {{kTs, ts(1969, 12, 31, 86399999999999LL)}},
       0xf84eaaafu, 2, 6},
      {"BOOLEAN true", {{kBool, std::string(1, '\1')}}, 0x84ba8faeu, 2, 4},
      {"BOOLEAN false", {{kBool, std::string(1, '\0')}}, 0x84ba8fafu, 0, 5},
      {"DOUBLE 1.5", {{kDouble, dbl(1.5)}}, 0x3e737135u, 1, 6},
      {"DOUBLE +0.0", {{kDouble, dbl_bits(0)}}, 0x3af78cf0u, 1, 1},
      {"DOUBLE -0.0", {{kDouble, dbl_bits(0x8000000000000000ULL)}}, 0x3af78cf0u, 1, 1},
      {"DOUBLE NaN 0x7ff8000000000001", {{kDouble, dbl_bits(0x7ff8000000000001ULL)}},
       0x3e72a275u, 2, 5},
      {"DOUBLE NaN 0xfff0000000000123", {{kDouble, dbl_bits(0xfff0000000000123ULL)}},
       0x3e72a275u, 2, 5},
      {"BIGINT 42, STRING x", {{kBigint, i64(42)}, {kString, str("x")}}, 0xa66607b5u, 0, 5},
      {"NULL, STRING empty", {{kBigint, ""}, {kString, str("")}}, 0x00000000u, 0, 0},
      {"STRING empty, NULL", {{kString, str("")}, {kBigint, ""}}, 0x9e3779b9u, 0, 6},
      {"STRING ab, BOOLEAN true", {{kString, str("ab")}, {kBool, std::string(1, '\1')}},
       0x2736558cu, 0, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<const void*> values;
    std::vector<ColumnType> types;
    for (const Value& v : c.values) {
      values.push_back(v.bytes.empty() ? nullptr : v.bytes.data());
      types.push_back(v.type);
    }
    uint32_t h = DataStreamSender::HashRow(values, types);
    EXPECT_EQ(c.hash, h);
    EXPECT_EQ(c.of3, static_cast<int>(h % 3));
    EXPECT_EQ(c.of7, static_cast<int>(h % 7));
  }
}

// Transport faults and receiver errors on the first destination, one batch
// per Send: where the failure surfaces and what the receiver ends up with.
TEST_F(SenderTest, Failures) {
  struct Fault {
    int64_t arrival;
    CallFault fault;
  };
  struct Case {
    std::string name;
    std::vector<Fault> faults;
    // -1: every Send succeeds and the receiver gets exactly what was sent.
    int failing_send;
    // The whole error text; "@" stands for the destination's host:port.
    std::string error;
    int sender_id = 0;
    bool unknown_destination = false;
    bool nothing_listening = false;
  };
  const int kSends = 4;  // data calls 0..3, the end of stream is call 4
  // The text of the library's transport exception when the peer closes
  // the connection instead of replying.
  const std::string kClosed = "No more data to read.";
  const std::vector<Case> cases = {
      {"reply of the first data call lost", {{0, CallFault::REPLY_LOST}}, -1, ""},
      {"request of the first data call not delivered",
       {{0, CallFault::REQUEST_NOT_DELIVERED}}, -1, ""},
      {"a data call's both attempts fail",
       {{1, CallFault::REQUEST_NOT_DELIVERED}, {2, CallFault::REPLY_LOST}}, 2,
       "TransmitData() to @ failed:\n" + kClosed},
      {"end-of-stream reply lost once", {{4, CallFault::REPLY_LOST}}, -1, ""},
      {"end of stream refused", {{4, CallFault::REPLY_ERROR_STATUS}}, 3, "fault: refused"},
      {"end of stream's both attempts fail",
       {{4, CallFault::REQUEST_NOT_DELIVERED}, {5, CallFault::REQUEST_NOT_DELIVERED}}, 3,
       "CloseChannel() to @ failed:\n" + kClosed},
      {"data call refused", {{0, CallFault::REPLY_ERROR_STATUS}}, 1, "fault: refused"},
      {"reply names another method twice",
       {{0, CallFault::REPLY_OTHER_METHOD}, {1, CallFault::REPLY_OTHER_METHOD}}, 1,
       "TransmitData() to @ failed:\nTransmitData failed: reply names method 'ExecPlanFragment'"},
      {"reply of another message type twice",
       {{0, CallFault::REPLY_OTHER_TYPE}, {1, CallFault::REPLY_OTHER_TYPE}}, 1,
       "TransmitData() to @ failed:\nTransmitData failed: reply of message type 4"},
      {"reply with a status code no enumerator names", {{0, CallFault::REPLY_UNKNOWN_STATUS_CODE}},
       1, "TransmitData() to @ answered the unknown status code 99\nfrom the future"},
      {"bad sender id", {}, 1,
       "Sender id 7 outside 0..0 of the 1 senders of fragment_instance_id=70:1 node_id=2.", 7},
      {"unknown destination after the registration wait", {}, 1,
       "No exchange receiver for fragment_instance_id=70:3e7 node_id=2 was registered within "
       "100 ms: unknown row receiver.",
       0, true},
      {"nothing listening", {}, 1,
       "Couldn't open transport for @(socket open() error: Connection refused)", 0, false, true},
  };
  const int32_t saved_wait = FLAGS_datastream_registration_wait_ms;
  FLAGS_datastream_registration_wait_ms = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewDestinations(1, 1);
    StartDrains();
    for (const Fault& f : c.faults) {
      backends_[0]->processor()->SetFault("TransmitData", f.arrival, f.fault);
    }
    std::vector<TPlanFragmentDestination> dests = Destinations();
    if (c.unknown_destination) dests[0].fragment_instance_id.lo = 999;
    std::unique_ptr<StreamBackend> closed;
    if (c.nothing_listening) {
      closed.reset(new StreamBackend(recv_.state()->stream_mgr()));
      ASSERT_OK(closed->Start());
      dests[0].server = closed->address();
      closed->Stop();
    }
    std::unique_ptr<DataStreamSender> sender =
        Sender(Sink(TPartitionType::UNPARTITIONED), c.sender_id, dests);
    ASSERT_OK(sender->Prepare(send_.state()));
    ASSERT_OK(sender->Open(send_.state()));
    std::vector<Key> sent;
    int failed_at = -1;
    Status error;
    for (int b = 0; b < kSends; ++b) {
      std::vector<Key> keys = {KeyOf(0, b, 0), KeyOf(0, b, 1)};
      std::unique_ptr<RowBatch> batch = Batch(keys);
      Status status = sender->Send(send_.state(), batch.get(), b == kSends - 1);
      if (!status.ok()) {
        failed_at = b;
        error = status;
        break;
      }
      sent.insert(sent.end(), keys.begin(), keys.end());
      // One call at a time, so the arrivals are numbered as the table says.
      if (b < kSends - 1) {
        int64_t until = MonotonicMillis() + 10000;
        while (backends_[0]->processor()->num_arrivals("TransmitData") <
                   static_cast<int64_t>(b + 1) &&
               !c.unknown_destination && !c.nothing_listening && MonotonicMillis() < until) {
          SleepForMs(1);
        }
      }
    }
    int64_t arrivals_at_failure = backends_[0]->processor()->num_arrivals("TransmitData");
    if (c.failing_send < 0) {
      ASSERT_EQ(-1, failed_at) << error.GetErrorMsg();
      WaitForDrains();
      ASSERT_TRUE(received_[0].status.ok()) << received_[0].status.GetErrorMsg();
      EXPECT_EQ(Sorted(sent), Sorted(received_[0].keys)) << "received exactly once";
    } else {
      EXPECT_EQ(c.failing_send, failed_at);
      std::string expected = c.error;
      const size_t at = expected.find('@');
      if (at != std::string::npos) {
        expected.replace(at, 1, TNetworkAddressToString(dests[0].server));
      }
      EXPECT_EQ(expected, error.GetErrorMsg());
      // A failed channel answers every later Send itself.
      std::unique_ptr<RowBatch> batch = Batch({Key(1)});
      Status again = sender->Send(send_.state(), batch.get(), true);
      EXPECT_EQ(error.GetErrorMsg(), again.GetErrorMsg());
    }
    sender->Close(send_.state());
    if (c.failing_send >= 0 && c.failing_send < kSends - 1) {
      EXPECT_EQ(arrivals_at_failure, backends_[0]->processor()->num_arrivals("TransmitData"))
          << "a failed channel sends nothing more, its end of stream included";
      EXPECT_FALSE(send_.state()->ErrorLogIsEmpty());
    }
  }
  FLAGS_datastream_registration_wait_ms = saved_wait;
}

// RANDOM: a failure at one position surfaces at a later batch for it: the
// next one if the failed call had ended by then, else the one after (which
// waits for it); the batch handed behind the failed call is never sent, nor
// is anything after it.
TEST_F(SenderTest, RandomFailureSurfacesAtItsPosition) {
  CreateDestinations(3, 1);
  StartDrains();
  std::unique_ptr<DataStreamSender> sender = Sender(Sink(TPartitionType::RANDOM), 0);
  int failing_dest = sender->channel_order()[1];
  backends_[failing_dest]->processor()->SetFault("TransmitData", 0,
                                                 CallFault::REQUEST_NOT_DELIVERED);
  backends_[failing_dest]->processor()->SetFault("TransmitData", 1,
                                                 CallFault::REQUEST_NOT_DELIVERED);
  ASSERT_OK(sender->Prepare(send_.state()));
  ASSERT_OK(sender->Open(send_.state()));
  int failed_at = -1;
  Status error;
  for (int b = 0; b < 9 && failed_at < 0; ++b) {
    std::unique_ptr<RowBatch> batch = Batch({KeyOf(0, b, 0)});
    Status status = sender->Send(send_.state(), batch.get(), false);
    if (!status.ok()) {
      failed_at = b;
      error = status;
    }
    if (b == 3) {
      while (backends_[failing_dest]->processor()->num_arrivals("TransmitData") < 2) {
        SleepForMs(1);
      }
    }
  }
  EXPECT_TRUE(failed_at == 4 || failed_at == 7) << "a batch for position 1: " << failed_at;
  EXPECT_EQ(0u, error.GetErrorMsg().find("TransmitData() to 127.0.0.1:")) << error.GetErrorMsg();
  std::unique_ptr<RowBatch> batch = Batch({Key(1)});
  EXPECT_EQ(error.GetErrorMsg(), sender->Send(send_.state(), batch.get(), true).GetErrorMsg());
  sender->Close(send_.state());
  EXPECT_EQ(2, backends_[failing_dest]->processor()->num_arrivals("TransmitData"))
      << "only the failed call's two attempts reached the failing destination";
}

// Round robin over destinations that stopped reading: each channel holds
// the batch of its call and the next one (compressed meanwhile, not sent
// before the call ends), both charged to the instance's tracker, and the
// fragment thread waits for the first channel before the batch after
// those. Released, every destination gets its batches exactly once and in
// the order sent; cancelled, the sender ends. Either way Close leaves
// nothing charged.
TEST_F(SenderTest, RoundRobinHoldsTwoBatchesPerChannel) {
  const int kDests = 3;
  const int kRows = 400;
  const int kBatches = 2 * kDests + 3;
  for (bool release : {true, false}) {
    SCOPED_TRACE(release ? "released" : "cancelled");
    NewDestinations(kDests, 1);
    // Released, the first attempt fails and its resend is answered.
    HangFirstCalls(/*every_call=*/!release);
    StartDrains();
    TestFragment send;
    ASSERT_OK(send.Init(builder_.descriptor_table()));
    MemTracker* instance = send.state()->instance_mem_tracker();
    const int64_t at_rest = instance->consumption();
    std::unique_ptr<DataStreamSender> sender(new DataStreamSender(
        send.state()->obj_pool(), 0, *row_desc_, Sink(TPartitionType::RANDOM), Destinations(),
        16384));
    ASSERT_OK(sender->Prepare(send.state()));
    ASSERT_OK(sender->Open(send.state()));
    std::vector<std::unique_ptr<RowBatch>> batches;
    std::vector<std::vector<Key>> expected(kDests);
    for (int b = 0; b < kBatches; ++b) {
      std::vector<Key> keys;
      for (int i = 0; i < kRows; ++i) keys.push_back(KeyOf(0, b, i));
      batches.push_back(Batch(keys));
      std::vector<Key>& to = expected[sender->channel_order()[b % kDests]];
      to.insert(to.end(), keys.begin(), keys.end());
    }
    const int64_t batch_bytes = batches[0]->TotalByteSize();
    std::atomic<int> sent{0};
    auto sending = std::async(std::launch::async, [&] {
      for (int b = 0; b < kBatches; ++b) {
        RETURN_IF_ERROR(sender->Send(send.state(), batches[b].get(), b == kBatches - 1));
        ++sent;
      }
      return Status::OK;
    });
    auto charged = [&] { return instance->consumption() - at_rest; };
    // Every batch held has at least its uncompressed copy charged, once its
    // worker has compressed it.
    const int64_t deadline = MonotonicMillis() + 10000;
    while ((sent.load() < 2 * kDests || NumHanging() < kDests ||
            charged() < 2 * kDests * batch_bytes) &&
           MonotonicMillis() < deadline) {
      SleepForMs(1);
    }
    ASSERT_EQ(2 * kDests, sent.load());
    ASSERT_EQ(kDests, NumHanging()) << "one call per destination";
    // The next batch waits for the first channel's call, however long.
    EXPECT_EQ(std::future_status::timeout, sending.wait_for(300ms)) << "should wait";
    EXPECT_EQ(2 * kDests, sent.load());
    for (auto& backend : backends_) {
      EXPECT_EQ(1, backend->processor()->num_arrivals("TransmitData"))
          << "the second batch goes out only after the first";
    }
    // The uncompressed copy, the compressor's output bound, the message
    // and its offsets of each held batch, and no more.
    EXPECT_GE(charged(), 2 * kDests * batch_bytes);
    EXPECT_LE(charged(), 2 * kDests * (4 * batch_bytes + 4096));
    if (release) {
      for (auto& backend : backends_) backend->processor()->ReleaseHangs();
      ASSERT_EQ(std::future_status::ready, sending.wait_for(10s));
      Status status = sending.get();
      ASSERT_OK(status);
      WaitForDrains();
      for (int d = 0; d < kDests; ++d) {
        ASSERT_TRUE(received_[d].status.ok()) << received_[d].status.GetErrorMsg();
        EXPECT_EQ(expected[d], received_[d].keys) << "destination " << d;
      }
    } else {
      send.state()->set_is_cancelled(true);
      ASSERT_EQ(std::future_status::ready, sending.wait_for(10s));
      Status status = sending.get();
      EXPECT_TRUE(status.IsCancelled()) << status.GetErrorMsg();
    }
    sender->Close(send.state());
    EXPECT_EQ(at_rest, instance->consumption()) << "Close frees what the sender held";
    if (!release) {
      EXPECT_EQ(0, send.state()->datastream_client_cache()->NumClients());
    }
  }
}

// A channel of whole batches (broadcast, or one destination in any mode)
// holds the batch in flight and the next one, handed to follow it while
// Send waits for the call before: with every first call hung, the first
// Send returns, the second waits, nothing but the first call arrives
// meanwhile; released, every destination receives every batch once and in
// order, however long the batch handed behind the hung call waited (the
// caller frees each batch once Send returns); cancelled, the sender ends
// with CANCELLED, sends nothing more and gives no connection back.
TEST_F(SenderTest, WholeBatchesHoldTwoCallsPerChannel) {
  const std::vector<ModeCase> cases = {
      {"UNPARTITIONED x3", TPartitionType::UNPARTITIONED, 3},
      {"UNPARTITIONED x1", TPartitionType::UNPARTITIONED, 1},
      {"RANDOM x1", TPartitionType::RANDOM, 1},
      {"HASH_PARTITIONED x1", TPartitionType::HASH_PARTITIONED, 1},
  };
  const int kRows = 200;
  const int kBatches = 6;
  for (const ModeCase& c : cases) {
    for (bool release : {true, false}) {
      SCOPED_TRACE(c.name + (release ? ", released" : ", cancelled"));
      NewDestinations(c.num_dests, 1);
      HangFirstCalls(/*every_call=*/!release);
      StartDrains();
      TestFragment send;
      ASSERT_OK(send.Init(builder_.descriptor_table()));
      std::unique_ptr<DataStreamSender> sender(new DataStreamSender(
          send.state()->obj_pool(), 0, *row_desc_, Sink(c.type), Destinations(), 16384));
      ASSERT_OK(sender->Prepare(send.state()));
      ASSERT_OK(sender->Open(send.state()));
      std::vector<Key> expected;
      std::atomic<int> sent{0};
      auto sending = std::async(std::launch::async, [&] {
        for (int b = 0; b < kBatches; ++b) {
          std::vector<Key> keys;
          for (int i = 0; i < kRows; ++i) keys.push_back(KeyOf(0, b, i));
          expected.insert(expected.end(), keys.begin(), keys.end());
          // Freed as soon as Send returns: the sender keeps its own copy.
          std::unique_ptr<RowBatch> batch = Batch(keys);
          RETURN_IF_ERROR(sender->Send(send.state(), batch.get(), b == kBatches - 1));
          ++sent;
        }
        return Status::OK;
      });
      const int64_t deadline = MonotonicMillis() + 10000;
      while ((sent.load() < 1 || NumHanging() < c.num_dests) && MonotonicMillis() < deadline) {
        SleepForMs(1);
      }
      ASSERT_EQ(1, sent.load());
      ASSERT_EQ(c.num_dests, NumHanging()) << "one call per destination";
      EXPECT_EQ(std::future_status::timeout, sending.wait_for(300ms)) << "should wait";
      EXPECT_EQ(1, sent.load()) << "the second Send returns once the first call has ended";
      for (auto& backend : backends_) {
        EXPECT_EQ(1, backend->processor()->num_arrivals("TransmitData"))
            << "the second batch goes out only after the first";
      }
      if (release) {
        for (auto& backend : backends_) backend->processor()->ReleaseHangs();
        ASSERT_EQ(std::future_status::ready, sending.wait_for(10s));
        ASSERT_OK(sending.get());
        WaitForDrains();
        for (int d = 0; d < c.num_dests; ++d) {
          ASSERT_TRUE(received_[d].status.ok()) << received_[d].status.GetErrorMsg();
          EXPECT_EQ(expected, received_[d].keys) << "destination " << d;
          EXPECT_EQ(1, backends_[d]->handler()->num_eos_calls()) << "destination " << d;
        }
      } else {
        send.state()->set_is_cancelled(true);
        ASSERT_EQ(std::future_status::ready, sending.wait_for(10s));
        Status status = sending.get();
        EXPECT_TRUE(status.IsCancelled()) << status.GetErrorMsg();
      }
      sender->Close(send.state());
      if (!release) {
        EXPECT_EQ(0, send.state()->datastream_client_cache()->NumClients());
        for (auto& backend : backends_) {
          EXPECT_EQ(0, backend->handler()->num_eos_calls()) << "a cancelled instance ends no stream";
        }
      }
    }
  }
}

// The caller may change its batch as soon as Send returns, also while the
// sender still holds what it sent (destinations that have not answered
// yet): every destination receives each batch as it was when it was sent,
// in order, once. One batch is rewritten in place between the Sends (keys,
// string lengths and characters in the same memory). Round robin also with
// batches of about 300 KB, whose copy spans many Snappy blocks and writes
// far more than the caches of one core hold.
TEST_F(SenderTest, BatchReusedAfterSendNeverChangesWhatIsReceived) {
  struct Case {
    ModeCase mode;
    int max_len;
  };
  const std::vector<Case> cases = {
      {{"RANDOM x3", TPartitionType::RANDOM, 3}, 150},
      {{"RANDOM x3, large batches", TPartitionType::RANDOM, 3}, 2000},
      {{"UNPARTITIONED x3", TPartitionType::UNPARTITIONED, 3}, 150},
      {{"HASH_PARTITIONED x3", TPartitionType::HASH_PARTITIONED, 3}, 150},
      {{"RANDOM x1", TPartitionType::RANDOM, 1}, 150},
  };
  const int kRows = 300;
  const int kBatches = 11;
  for (const Case& test_case : cases) {
    const ModeCase& c = test_case.mode;
    const int kMaxLen = test_case.max_len;
    SCOPED_TRACE(c.name);
    NewDestinations(c.num_dests, 1);
    // The first call to each destination hangs until released (then its
    // resend is answered), so batches pile up in the sender meanwhile.
    HangFirstCalls(/*every_call=*/false);
    StartDrains();
    std::unique_ptr<DataStreamSender> sender = Sender(Sink(c.type), 0);
    ASSERT_OK(sender->Prepare(send_.state()));
    ASSERT_OK(sender->Open(send_.state()));

    // One batch whose rows each own kMaxLen characters.
    RowBatch batch(*row_desc_, kRows, &tracker_);
    const TupleDescriptor* desc = row_desc_->tuple_descriptors()[0];
    const SlotDescriptor* k = desc->slots()[0];
    const SlotDescriptor* str = desc->slots()[1];
    std::vector<char*> chars;
    for (int i = 0; i < kRows; ++i) {
      TupleRow* row = batch.GetRow(batch.AddRow());
      Tuple* tuple = Tuple::Create(desc->byte_size(), batch.tuple_data_pool());
      chars.push_back(reinterpret_cast<char*>(batch.tuple_data_pool()->Allocate(kMaxLen)));
      row->SetTuple(0, tuple);
      batch.CommitLastRow();
    }
    auto string_of = [&](int b, int i) {
      return std::string(static_cast<size_t>((b * 37 + i * 11) % kMaxLen),
                         static_cast<char>('a' + (b + i) % 26));
    };
    auto rewrite = [&](int b) {
      for (int i = 0; i < kRows; ++i) {
        Tuple* tuple = batch.GetRow(i)->GetTuple(0);
        StoreSlot(tuple->GetSlot(k->tuple_offset()), KeyOf(0, b, i));
        const std::string s = string_of(b, i);
        memcpy(chars[i], s.data(), s.size());
        StoreSlot(tuple->GetSlot(str->tuple_offset()),
                  StringValue(chars[i], static_cast<int>(s.size())));
      }
    };
    // Released from another thread once a call hangs and Send has not
    // returned for 200 ms (it waits for the hung call), or after 10 s;
    // what the test expects holds whenever the release comes.
    std::atomic<int> sent{0};
    auto releasing = std::async(std::launch::async, [&] {
      const int64_t deadline = MonotonicMillis() + 10000;
      int last_sent = -1;
      int64_t since = MonotonicMillis();
      while (MonotonicMillis() < deadline) {
        const int hanging = NumHanging();
        if (sent.load() != last_sent) {
          last_sent = sent.load();
          since = MonotonicMillis();
        }
        if (hanging > 0 && MonotonicMillis() - since >= 200) break;
        SleepForMs(1);
      }
      for (auto& backend : backends_) backend->processor()->ReleaseHangs();
    });
    for (int b = 0; b < kBatches; ++b) {
      rewrite(b);
      ASSERT_OK(sender->Send(send_.state(), &batch, false));
      ++sent;
    }
    // Overwritten once more before the end of stream.
    rewrite(kBatches);
    RowBatch empty(*row_desc_, 1, &tracker_);
    ASSERT_OK(sender->Send(send_.state(), &empty, true));
    releasing.wait();
    WaitForDrains();
    sender->Close(send_.state());

    // What each destination must have received: whole batches in order
    // (RANDOM: to the positions of the channel order in turn), the rows
    // of hash routing by their keys' hash.
    std::vector<std::vector<std::pair<Key, std::string>>> expected(c.num_dests);
    for (int b = 0; b < kBatches; ++b) {
      for (int i = 0; i < kRows; ++i) {
        const std::pair<Key, std::string> row(KeyOf(0, b, i), string_of(b, i));
        if (c.type == TPartitionType::UNPARTITIONED) {
          for (auto& to : expected) to.push_back(row);
        } else if (c.type == TPartitionType::RANDOM) {
          expected[sender->channel_order()[b % c.num_dests]].push_back(row);
        } else {
          const int64_t key = *row.first;
          expected[DataStreamSender::HashRow({&key}, {ColumnType(TYPE_BIGINT)}) %
                   static_cast<uint32_t>(c.num_dests)]
              .push_back(row);
        }
      }
    }
    for (int d = 0; d < c.num_dests; ++d) {
      SCOPED_TRACE("destination " + std::to_string(d));
      ASSERT_TRUE(received_[d].status.ok()) << received_[d].status.GetErrorMsg();
      ASSERT_EQ(received_[d].keys.size(), received_[d].strings.size());
      std::vector<std::pair<Key, std::string>> got;
      for (size_t i = 0; i < received_[d].keys.size(); ++i) {
        got.emplace_back(received_[d].keys[i], received_[d].strings[i]);
      }
      ASSERT_EQ(expected[d].size(), got.size()) << "rows received";
      EXPECT_TRUE(expected[d] == got) << "rows differ from the batches as sent";
    }
  }
}

// A batch serialised in one pass is RowBatch::Serialize's message byte for
// byte, also where the data spans many of the windows it is compressed in,
// or does not compress: random layouts (null tuples and
// strings, shared tuples, empty strings, strings longer than a window),
// into one window and output reused from run to run; and it rebuilds.
TEST(SenderSerializeTest, CompressedAsProducedIsWhatSerializeSends) {
  const ColumnType kTypes[] = {TYPE_BOOLEAN, TYPE_INT, TYPE_BIGINT, TYPE_TIMESTAMP,
                               TYPE_STRING, TYPE_STRING, ColumnType::CreateDecimalType(38, 10)};
  std::mt19937_64 rng(777);
  MemTracker tracker;
  SerializeBuffer window, output;
  int compressed = 0, plain = 0;
  for (int run = 0; run < 60; ++run) {
    SCOPED_TRACE(run);
    std::vector<std::vector<ColumnType>> tuples;
    std::vector<bool> nullable;
    RandomTupleTypes(std::vector<ColumnType>(std::begin(kTypes), std::end(kTypes)), 8, &rng,
                     &tuples, &nullable);
    TestRowLayout layout(tuples, nullable);
    RowBatch batch(layout.row_desc(), 200, &tracker);
    RandomRowOptions options;
    options.shared_tuple_pct = static_cast<int>(rng() % 40);
    options.empty_string_pct = run % 3 == 0 ? 0 : 15;
    options.max_string_len = std::vector<int>{1, 3, 64, 1100, 70000}[rng() % 5];
    FillRandomRows(&batch, static_cast<int>(rng() % 201), options, &rng);
    if (run % 4 == 0) {
      // Repeated characters, so that Snappy's side is taken too.
      for (int i = 0; i < batch.num_rows(); ++i) {
        for (size_t t = 0; t < tuples.size(); ++t) {
          Tuple* tuple = batch.GetRow(i)->GetTuple(static_cast<int>(t));
          if (tuple == nullptr) continue;
          for (const SlotDescriptor* slot :
               layout.row_desc().tuple_descriptors()[t]->string_slots()) {
            if (tuple->IsNull(slot->null_indicator_offset())) continue;
            StringValue v = tuple->GetSlotValue<StringValue>(slot->tuple_offset());
            if (v.len > 0) memset(v.ptr, 'q', v.len);
          }
        }
      }
    }
    TRowBatch expected, got;
    int64_t expected_size = -1, got_size = -1;
    ASSERT_OK(batch.Serialize(&expected, &expected_size));
    ASSERT_OK(DataStreamSender::SerializeCompressed(&batch, &got, &window, &output, &got_size));
    EXPECT_EQ(expected_size, got_size);
    ASSERT_TRUE(expected == got) << "compression " << got.compression_type << " of "
                                 << got.tuple_data.size() << " bytes, expected "
                                 << expected.compression_type << " of "
                                 << expected.tuple_data.size();
    (got.compression_type == THdfsCompression::SNAPPY ? compressed : plain) += 1;
    std::unique_ptr<RowBatch> rebuilt;
    ASSERT_OK(RowBatch::FromThrift(layout.row_desc(), got, &tracker, &rebuilt));
    EXPECT_EQ(batch.num_rows(), rebuilt->num_rows());
  }
  EXPECT_GT(compressed, 0);
  EXPECT_GT(plain, 0);
}

// A sender held by a full receiver goes on once that receiver is
// cancelled; its calls then land in a receiver that drops them.
TEST_F(SenderTest, BlockedByFullReceiverUntilCancelled) {
  CreateDestinations(1, 1, 1);
  std::unique_ptr<DataStreamSender> sender = Sender(Sink(TPartitionType::UNPARTITIONED), 0);
  ASSERT_OK(sender->Prepare(send_.state()));
  ASSERT_OK(sender->Open(send_.state()));
  std::atomic<int> sends{0};
  auto sending = std::async(std::launch::async, [&] {
    for (int b = 0; b < 6; ++b) {
      std::unique_ptr<RowBatch> batch = Batch({KeyOf(0, b, 0), KeyOf(0, b, 1)});
      Status status = sender->Send(send_.state(), batch.get(), b == 5);
      if (!status.ok()) return status;
      ++sends;
    }
    return Status::OK;
  });
  EXPECT_EQ(std::future_status::timeout, sending.wait_for(300ms)) << "should block";
  EXPECT_LT(sends.load(), 6);
  recvrs_[0]->CancelStream();
  ASSERT_EQ(std::future_status::ready, sending.wait_for(10s));
  EXPECT_TRUE(sending.get().ok());
  sender->Close(send_.state());
}

// A destination that stopped reading holds the sender only until the
// instance is cancelled (or the sender is destroyed): the call is abandoned
// and its connection dropped.
TEST_F(SenderTest, HungDestinationEndsAfterCancellation) {
  enum End { kCancelInSend, kCancelBeforeClose, kDestroyWithoutClose };
  struct Case {
    std::string name;
    TPartitionType::type type;
    End end;
  };
  const std::vector<Case> cases = {
      {"whole batches, waiting in Send", TPartitionType::UNPARTITIONED, kCancelInSend},
      {"hash routing, waiting in Send", TPartitionType::HASH_PARTITIONED, kCancelInSend},
      {"round robin, waiting in Send", TPartitionType::RANDOM, kCancelInSend},
      {"cancelled before Close with a call in flight", TPartitionType::UNPARTITIONED,
       kCancelBeforeClose},
      // The destructor waits until the call's thread has let go of the
      // channel (ASan sees a use after free otherwise).
      {"destroyed without Close with a call in flight", TPartitionType::UNPARTITIONED,
       kDestroyWithoutClose},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestFragment send;
    ASSERT_OK(send.Init(builder_.descriptor_table()));
    NewDestinations(c.type == TPartitionType::UNPARTITIONED ? 1 : 2, 1);
    HangFirstCalls(/*every_call=*/true);
    std::unique_ptr<DataStreamSender> owned(new DataStreamSender(
        send.state()->obj_pool(), 0, *row_desc_, Sink(c.type), Destinations(), 64));
    DataStreamSender& sender = *owned;
    ASSERT_OK(sender.Prepare(send.state()));
    ASSERT_OK(sender.Open(send.state()));
    if (c.end == kCancelInSend) {
      auto sending = std::async(std::launch::async, [&] {
        for (int b = 0; b < 100; ++b) {
          std::vector<Key> keys;
          for (int i = 0; i < 50; ++i) keys.push_back(KeyOf(0, b, i));
          std::unique_ptr<RowBatch> batch = Batch(keys);
          RETURN_IF_ERROR(sender.Send(send.state(), batch.get(), false));
        }
        return Status::OK;
      });
      EXPECT_EQ(std::future_status::timeout, sending.wait_for(300ms)) << "should hang";
      int64_t cancelled_at = MonotonicMillis();
      send.state()->set_is_cancelled(true);
      ASSERT_EQ(std::future_status::ready, sending.wait_for(10s));
      Status status = sending.get();
      EXPECT_TRUE(status.IsCancelled()) << status.GetErrorMsg();
      sender.Close(send.state());
      EXPECT_LT(MonotonicMillis() - cancelled_at, 10000);
    } else {
      std::unique_ptr<RowBatch> batch = Batch({Key(1)});
      ASSERT_OK(sender.Send(send.state(), batch.get(), false));
      while (backends_[0]->processor()->num_hanging() == 0) SleepForMs(1);
      int64_t start = MonotonicMillis();
      if (c.end == kCancelBeforeClose) {
        send.state()->set_is_cancelled(true);
        sender.Close(send.state());
      } else {
        owned.reset();
      }
      EXPECT_LT(MonotonicMillis() - start, 10000);
    }
    EXPECT_EQ(0, send.state()->datastream_client_cache()->NumClients())
        << "the abandoned connection must not go back to the cache";
  }
}

// The end of stream of the last Send follows a data call still in flight:
// it never reaches the receiver before that call has ended, always comes
// once after it (the receiver has every row, in order per destination), and
// is not sent once the call failed or the instance was cancelled.
TEST_F(SenderTest, EndOfStreamFollowsTheCallInFlight) {
  enum End { kReleased, kRefusedOnResend, kCancelled };
  struct Case {
    std::string name;
    TPartitionType::type type;
    int num_dests;
    End end;
  };
  const std::vector<Case> cases = {
      {"whole batches, released", TPartitionType::UNPARTITIONED, 1, kReleased},
      {"hash routing, released", TPartitionType::HASH_PARTITIONED, 2, kReleased},
      {"round robin, two calls in flight, released", TPartitionType::RANDOM, 2, kReleased},
      {"whole batches, the resend refused", TPartitionType::UNPARTITIONED, 1, kRefusedOnResend},
      {"round robin, the resend refused", TPartitionType::RANDOM, 2, kRefusedOnResend},
      {"whole batches, cancelled", TPartitionType::UNPARTITIONED, 1, kCancelled},
      {"hash routing, cancelled", TPartitionType::HASH_PARTITIONED, 2, kCancelled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestFragment send;
    ASSERT_OK(send.Init(builder_.descriptor_table()));
    NewDestinations(c.num_dests, 1);
    StartDrains();
    std::unique_ptr<DataStreamSender> sender(new DataStreamSender(
        send.state()->obj_pool(), 0, *row_desc_, Sink(c.type), Destinations(), 16384));
    // The destination that hangs: the one the first batch goes to.
    const int hung = c.type == TPartitionType::RANDOM ? sender->channel_order()[0] : 0;
    FaultInjectingProcessor* processor = backends_[hung]->processor();
    StreamServiceHandler* handler = backends_[hung]->handler();
    processor->SetFault("TransmitData", 0, CallFault::HANG);
    if (c.end == kRefusedOnResend) {
      processor->SetFault("TransmitData", 1, CallFault::REPLY_ERROR_STATUS);
    }
    ASSERT_OK(sender->Prepare(send.state()));
    ASSERT_OK(sender->Open(send.state()));
    // Round robin over two: batches 0 and 2 to the hung destination, so
    // the end of stream follows the second of two calls in flight there.
    const int num_batches = c.type == TPartitionType::RANDOM ? 3 : 1;
    std::vector<Key> sent;
    auto sending = std::async(std::launch::async, [&] {
      for (int b = 0; b < num_batches; ++b) {
        std::vector<Key> keys;
        for (int i = 0; i < 20; ++i) keys.push_back(KeyOf(0, b, i));
        sent.insert(sent.end(), keys.begin(), keys.end());
        std::unique_ptr<RowBatch> batch = Batch(keys);
        RETURN_IF_ERROR(sender->Send(send.state(), batch.get(), b == num_batches - 1));
      }
      return Status::OK;
    });
    int64_t until = MonotonicMillis() + 10000;
    while (processor->num_hanging() == 0 && MonotonicMillis() < until) SleepForMs(1);
    ASSERT_EQ(1, processor->num_hanging());
    // Time for a wrongly early end of stream to arrive.
    EXPECT_EQ(std::future_status::timeout, sending.wait_for(100ms)) << "should wait";
    EXPECT_EQ(0, handler->num_eos_calls()) << "end of stream before the data call ended";
    if (c.end == kCancelled) {
      send.state()->set_is_cancelled(true);
    } else {
      processor->ReleaseHangs();
    }
    ASSERT_EQ(std::future_status::ready, sending.wait_for(10s));
    Status status = sending.get();
    sender->Close(send.state());
    switch (c.end) {
      case kReleased: {
        ASSERT_OK(status);
        WaitForDrains();
        std::vector<Key> received;
        for (size_t d = 0; d < received_.size(); ++d) {
          ASSERT_OK(received_[d].status);
          EXPECT_EQ(1, backends_[d]->handler()->num_eos_calls()) << "destination " << d;
          // Keys rise in the order sent.
          EXPECT_TRUE(std::is_sorted(received_[d].keys.begin(), received_[d].keys.end()))
              << "destination " << d;
          received.insert(received.end(), received_[d].keys.begin(), received_[d].keys.end());
        }
        EXPECT_EQ(Sorted(sent), Sorted(received)) << "received exactly once";
        break;
      }
      case kRefusedOnResend:
        EXPECT_EQ("fault: refused", status.GetErrorMsg());
        EXPECT_EQ(0, handler->num_eos_calls()) << "a failed channel ends no stream";
        EXPECT_EQ(2, processor->num_arrivals("TransmitData"))
            << "nothing after the failed call";
        break;
      case kCancelled:
        EXPECT_TRUE(status.IsCancelled()) << status.GetErrorMsg();
        EXPECT_EQ(0, handler->num_eos_calls()) << "a cancelled instance ends no stream";
        // The other destination's connection may go back; the hung one's not.
        EXPECT_LE(send.state()->datastream_client_cache()->NumClients(), c.num_dests - 1)
            << "the abandoned connection must not go back to the cache";
        break;
    }
    sender.reset();
  }
}

// The channels' calls run on threads kept between calls and senders: a
// Prepare of a sender to many destinations makes no thread (how many threads
// later calls make is not pinned: a thread on its way back from its last
// call is not yet free for the next one).
TEST_F(SenderTest, ChannelsMakeNoThreadInPrepare) {
  const int kDestinations = 6;
  CreateDestinations(kDestinations, 2);
  auto sender_threads = [] {
    std::string page = RenderThreadz({{"group", "DataStreamSender"}});
    int n = 0;
    for (size_t at = page.find("<tr><td>SenderThread-"); at != std::string::npos;
         at = page.find("<tr><td>SenderThread-", at + 1)) {
      ++n;
    }
    return n;
  };
  StartDrains();
  for (int s = 0; s < 2; ++s) {
    SCOPED_TRACE("sender " + std::to_string(s));
    std::unique_ptr<DataStreamSender> sender = Sender(Sink(TPartitionType::UNPARTITIONED), s);
    const int before = sender_threads();
    ASSERT_OK(sender->Prepare(send_.state()));
    // Idle threads may end meanwhile, none may start.
    EXPECT_LE(sender_threads(), before) << "Prepare made threads";
    ASSERT_OK(sender->Open(send_.state()));
    std::unique_ptr<RowBatch> batch = Batch({KeyOf(s, 0, 0)});
    ASSERT_OK(sender->Send(send_.state(), batch.get(), true));
    sender->Close(send_.state());
  }
  WaitForDrains();
  for (size_t d = 0; d < received_.size(); ++d) {
    EXPECT_TRUE(received_[d].status.ok()) << received_[d].status.GetErrorMsg();
    EXPECT_EQ(Sorted({KeyOf(0, 0, 0), KeyOf(1, 0, 0)}), Sorted(received_[d].keys));
  }
}

// What Prepare refuses, and that such a sender closes without sending or
// blocking.
TEST_F(SenderTest, PrepareRefusesBadDescriptions) {
  CreateDestinations(1, 1);
  struct Case {
    std::string name;
    TDataStreamSink sink;
    bool no_destinations;
    std::string error_part;
  };
  TDataStreamSink range = Sink(TPartitionType::RANGE_PARTITIONED);
  TDataStreamSink unknown = Sink(TPartitionType::UNPARTITIONED);
  unknown.output_partition.type = static_cast<TPartitionType::type>(42);
  TDataStreamSink bad_expr = Sink(TPartitionType::HASH_PARTITIONED);
  bad_expr.output_partition.partition_exprs[0].nodes[0].slot_ref.slot_id = 9999;
  TDataStreamSink empty_expr = Sink(TPartitionType::HASH_PARTITIONED);
  empty_expr.output_partition.partition_exprs[0].nodes.clear();
  const std::vector<Case> cases = {
      {"no destinations", Sink(TPartitionType::UNPARTITIONED), true, "no destinations"},
      {"RANGE_PARTITIONED", range, false, "RANGE_PARTITIONED"},
      {"an unknown partition type", unknown, false, "unknown type 42"},
      {"a partition expression over a missing slot", bad_expr, false, ""},
      {"a partition expression without nodes", empty_expr, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<TPlanFragmentDestination> dests = Destinations();
    if (c.no_destinations) dests.clear();
    std::unique_ptr<DataStreamSender> sender = Sender(c.sink, 0, {}, 16384);
    if (c.no_destinations) {
      sender.reset(new DataStreamSender(send_.state()->obj_pool(), 0, *row_desc_, c.sink, dests,
                                        16384));
    }
    Status status = sender->Prepare(send_.state());
    ASSERT_FALSE(status.ok());
    EXPECT_NE(std::string::npos, status.GetErrorMsg().find(c.error_part)) << status.GetErrorMsg();
    int64_t start = MonotonicMillis();
    sender->Close(send_.state());
    sender->Close(send_.state());
    EXPECT_LT(MonotonicMillis() - start, 1000);
    EXPECT_EQ(0, backends_[0]->processor()->num_arrivals("TransmitData"));
  }
}

}  // namespace
}  // namespace orvex
