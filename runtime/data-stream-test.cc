// Copyright (c) the Orvex developers.
//
// The data-stream manager and its receivers driven through the TransmitData
// handler as remote senders drive them: the receiving protocol (sender ids,
// sequence numbers, duplicate and lost calls, ends of stream, unknown and
// closed receivers, hostile batches), flow control under the byte budget
// with sender threads, cancellation and closing against blocked and arriving
// senders, and separate environments in one process.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "exec/testutil/plan-builder.h"
#include "exec/testutil/plan-runner.h"
#include "exec/testutil/stream-sender.h"
#include "exprs/expr.h"
#include "generated/Results_types.h"
#include "runtime/data-stream-mgr.h"
#include "runtime/data-stream-recvr.h"
#include "runtime/descriptors.h"
#include "runtime/mem-tracker.h"
#include "runtime/row-batch-test-util.h"
#include "runtime/row-batch.h"
#include "runtime/runtime-state.h"
#include "runtime/tuple-row-compare.h"
#include "runtime/tuple-row.h"
#include "runtime/tuple.h"
#include "util/log-capture.h"
#include "util/runtime-profile.h"

DECLARE_int32(datastream_registration_wait_ms);
DECLARE_int32(datastream_closed_streams_max);

namespace orvex {
namespace {

using namespace std::chrono_literals;

const int64_t kNoSeq = DataStreamMgr::NO_SEQUENCE;

// A fragment instance with rows of (BIGINT k, STRING s) and helpers to build
// batches of given keys, send them and read them back.
class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override { Init(&fragment_); }

  void Init(TestFragment* fragment) {
    if (tuple_ < 0) tuple_ = builder_.AddTuple({ColumnType(TYPE_BIGINT), ColumnType(TYPE_STRING)});
    Status status = fragment->Init(builder_.descriptor_table());
    ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
    if (row_desc_ == nullptr) row_desc_.reset(new RowDescriptor(fragment->descs(), {tuple_}, {false}));
  }

  DataStreamMgr* mgr() { return fragment_.state()->stream_mgr(); }
  const TUniqueId& id() { return fragment_.state()->fragment_instance_id(); }
  RuntimeProfile* NewProfile() { return pool_.Add(new RuntimeProfile(&pool_, "exchange")); }

  std::shared_ptr<DataStreamRecvr> Create(int node, int senders, int64_t budget, bool merging,
                                          RuntimeProfile* profile = nullptr,
                                          TestFragment* fragment = nullptr) {
    if (fragment == nullptr) fragment = &fragment_;
    std::shared_ptr<DataStreamRecvr> recvr;
    Status status = fragment->state()->stream_mgr()->CreateRecvr(
        fragment->state(), *row_desc_, fragment->state()->fragment_instance_id(), node, senders,
        budget, profile != nullptr ? profile : NewProfile(), merging, &recvr);
    EXPECT_TRUE(status.ok()) << status.GetErrorMsg();
    return recvr;
  }

  // A batch of one row per key; each row's string has 'string_len' bytes,
  // random (incompressible) when 'random' is set.
  TRowBatch Batch(const std::vector<int64_t>& keys, int string_len = 3, bool random = false) {
    MemTracker tracker;
    RowBatch batch(*row_desc_, std::max<int>(1, static_cast<int>(keys.size())), &tracker);
    const TupleDescriptor* desc = row_desc_->tuple_descriptors()[0];
    std::mt19937_64 rng(keys.empty() ? 1 : keys[0] + 1);
    for (int64_t key : keys) {
      TupleRow* row = batch.GetRow(batch.AddRow());
      Tuple* tuple = Tuple::Create(desc->byte_size(), batch.tuple_data_pool());
      StoreSlot(tuple->GetSlot(desc->slots()[0]->tuple_offset()), key);
      char* chars = reinterpret_cast<char*>(batch.tuple_data_pool()->Allocate(string_len));
      for (int i = 0; i < string_len; ++i) {
        chars[i] = random ? static_cast<char>(rng()) : static_cast<char>('a' + (key + i) % 7);
      }
      StoreSlot(tuple->GetSlot(desc->slots()[1]->tuple_offset()), StringValue(chars, string_len));
      row->SetTuple(0, tuple);
      batch.CommitLastRow();
    }
    TRowBatch out;
    EXPECT_TRUE(batch.Serialize(&out).ok());
    return out;
  }

  static int64_t Key(TupleRow* row, const RowDescriptor& desc) {
    return LoadSlot<int64_t>(
        row->GetTuple(0)->GetSlot(desc.tuple_descriptors()[0]->slots()[0]->tuple_offset()));
  }
  std::vector<int64_t> Keys(RowBatch* batch) {
    std::vector<int64_t> keys;
    for (int i = 0; i < batch->num_rows(); ++i) keys.push_back(Key(batch->GetRow(i), *row_desc_));
    return keys;
  }

  Status Send(int node, int sender, const TRowBatch* batch, bool eos, int64_t seq = kNoSeq,
              DataStreamMgr* mgr = nullptr) {
    return TestStreamSender::Transmit(
        mgr != nullptr ? mgr : this->mgr(),
        TestStreamSender::Params(id(), node, sender, batch, eos, seq));
  }

  // Every key of a non-merging receiver until the end of its stream.
  Status Drain(DataStreamRecvr* recvr, std::vector<int64_t>* keys,
               const std::function<void()>& per_batch = nullptr) {
    while (true) {
      RowBatch* batch = nullptr;
      RETURN_IF_ERROR(recvr->GetBatch(&batch));
      if (batch == nullptr) return Status::OK;
      std::vector<int64_t> k = Keys(batch);
      keys->insert(keys->end(), k.begin(), k.end());
      if (per_batch) per_batch();
    }
  }

  PlanBuilder builder_;
  int tuple_ = -1;
  TestFragment fragment_;
  std::unique_ptr<RowDescriptor> row_desc_;
  ObjectPool pool_;
};

std::vector<int64_t> Range(int64_t from, int64_t to) {
  std::vector<int64_t> v;
  for (int64_t i = from; i < to; ++i) v.push_back(i);
  return v;
}

// Scripted calls through the handler, interleaved with the consumer taking
// batches: sender ids, sequence numbers, repeated and late calls.
TEST_F(StreamTest, ReceivingProtocol) {
  struct Step {
    enum Kind { CALL, TAKE, END } kind;
    int sender = 0;
    std::vector<int64_t> keys;  // CALL: the batch (none: no rows); TAKE: expected
    bool eos = false;
    int64_t seq = kNoSeq;
    std::string error;  // CALL: "" for OK, else part of the message
  };
  auto call = [](int sender, std::vector<int64_t> keys, bool eos, int64_t seq,
                 std::string error = "") {
    Step s;
    s.kind = Step::CALL;
    s.sender = sender;
    s.keys = std::move(keys);
    s.eos = eos;
    s.seq = seq;
    s.error = std::move(error);
    return s;
  };
  auto take = [](std::vector<int64_t> keys) {
    Step s;
    s.kind = Step::TAKE;
    s.keys = std::move(keys);
    return s;
  };
  Step end;
  end.kind = Step::END;
  const int kMax = std::numeric_limits<int32_t>::max();
  struct Case {
    const char* what;
    int senders;
    bool merging;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"sender id -1", 3, false, {call(-1, {1}, false, kNoSeq, "Sender id -1 outside 0..2")}},
      {"sender id N on a merging receiver", 3, true,
       {call(3, {1}, false, kNoSeq, "Sender id 3 outside 0..2"),
        call(3, {}, true, kNoSeq, "Sender id 3 outside")}},
      {"sender id INT32_MAX", 3, true,
       {call(kMax, {1}, true, 0, "Sender id " + std::to_string(kMax))}},
      {"the same data call twice is queued once", 1, false,
       {call(0, {1, 2}, false, 0), call(0, {1, 2}, false, 0), call(0, {3}, false, 1),
        call(0, {}, true, 2), take({1, 2}), take({3}), end}},
      {"a sequence gap is a lost call", 1, false,
       {call(0, {1}, false, 0), call(0, {2}, false, 2, "call was lost"),
        call(0, {2}, false, 1), call(0, {}, true, 2), take({1}), take({2}), end}},
      {"a first call numbered above 0", 1, false, {call(0, {1}, false, 1, "call was lost")}},
      {"a repeated end of stream does not end another sender's stream", 2, false,
       {call(0, {}, true, kNoSeq), call(0, {}, true, kNoSeq), call(1, {5}, false, kNoSeq),
        take({5}), call(1, {6}, false, kNoSeq), take({6}), call(1, {}, true, kNoSeq), end}},
      {"a numbered end of stream retried", 2, false,
       {call(0, {}, true, 0), call(0, {}, true, 0), call(1, {7}, false, 0), take({7}),
        call(1, {}, true, 1), end}},
      {"a batch after its sender's end", 2, false,
       {call(0, {1}, false, kNoSeq), call(0, {}, true, kNoSeq),
        call(0, {2}, false, kNoSeq, "after its end of stream"), call(1, {}, true, kNoSeq),
        take({1}), end}},
      {"a numbered batch after its sender's end", 1, false,
       {call(0, {}, true, 0), call(0, {2}, false, 1, "after its end of stream"), end}},
      {"a retried data call after the end is a duplicate", 1, false,
       {call(0, {1}, false, 0), call(0, {}, true, 1), call(0, {1}, false, 0), take({1}), end}},
      {"a call without rows with end of stream only closes", 1, false,
       {call(0, {4}, false, 0), call(0, {}, true, 1), take({4}), end}},
      {"a numbered call without rows counts", 1, false,
       {call(0, {}, false, 0), call(0, {8}, false, 1), call(0, {}, true, 2), take({8}), end}},
      {"merging: sender 0's end does not end queue 1", 2, true,
       {call(0, {}, true, 0), call(1, {9}, false, 0), call(1, {}, true, 1)}},
      {"a negative sequence number", 1, false,
       {call(0, {1}, false, -5, "negative sequence number -5")}},
  };
  int node = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ++node;
    std::shared_ptr<DataStreamRecvr> recvr = Create(node, c.senders, 1 << 20, c.merging);
    ASSERT_NE(nullptr, recvr);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      if (s.kind == Step::CALL) {
        TRowBatch batch = Batch(s.keys);
        Status status = Send(node, s.sender, s.keys.empty() ? nullptr : &batch, s.eos, s.seq);
        if (s.error.empty()) {
          EXPECT_TRUE(status.ok()) << status.GetErrorMsg();
        } else {
          ASSERT_FALSE(status.ok());
          EXPECT_NE(std::string::npos, status.GetErrorMsg().find(s.error))
              << status.GetErrorMsg();
        }
      } else if (!c.merging) {
        RowBatch* batch = nullptr;
        ASSERT_TRUE(recvr->GetBatch(&batch).ok());
        if (s.kind == Step::END) {
          EXPECT_EQ(nullptr, batch);
        } else {
          ASSERT_NE(nullptr, batch);
          EXPECT_EQ(s.keys, Keys(batch));
        }
      }
    }
    recvr->Close();
    EXPECT_EQ(0, recvr->mem_tracker()->consumption());
  }
  EXPECT_EQ(0, mgr()->num_recvrs());
}

// Received batches that would read outside their data are refused with an
// error to the sender; nothing is queued or stays charged.
TEST_F(StreamTest, HostileBatchesAreRefused) {
  TRowBatch good = Batch({1, 2, 3}, 40);
  SetCompression(&good, THdfsCompression::NONE);
  TRowBatch snappy = good;
  SetCompression(&snappy, THdfsCompression::SNAPPY);
  const int64_t data_len = good.tuple_data.size();
  struct Case {
    const char* what;
    const TRowBatch* base;
    std::function<void(TRowBatch*)> damage;
    std::string reason;
  };
  const Case cases[] = {
      {"offset past the data", &good, [&](TRowBatch* b) { b->tuple_offsets[2] = data_len; },
       "at offset " + std::to_string(data_len)},
      {"invalid Snappy", &snappy, [](TRowBatch* b) { b->tuple_data.resize(2); },
       "invalid Snappy block"},
      {"stated size 2^31 - 8", &snappy,
       [](TRowBatch* b) {
         b->tuple_data = std::string("\xf8\xff\xff\xff\x07" "abcd", 9);
         b->uncompressed_size = static_cast<int32_t>((int64_t{1} << 31) - 8);
       },
       "uncompressed size 2147483640"},
      {"more rows than offsets", &good, [](TRowBatch* b) { b->num_rows = 9; },
       "tuple offsets for 9 rows"},
  };
  // One sender per case, and one for the good batch at the end.
  const int senders = sizeof(cases) / sizeof(cases[0]) + 1;
  std::shared_ptr<DataStreamRecvr> recvr = Create(2, senders, 1 << 20, false);
  MemTracker* instance = fragment_.state()->instance_mem_tracker();
  const int64_t before = instance->consumption();
  int sender = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TRowBatch damaged = *c.base;
    c.damage(&damaged);
    for (int attempt = 0; attempt < 2; ++attempt) {
      // A retry of a refused call is refused again, never answered OK.
      Status status = Send(2, sender, &damaged, false, 0);
      ASSERT_FALSE(status.ok());
      EXPECT_NE(std::string::npos, status.GetErrorMsg().find(c.reason)) << status.GetErrorMsg();
      EXPECT_EQ(0, recvr->mem_tracker()->consumption());
      EXPECT_EQ(0, recvr->buffered_bytes());
      EXPECT_EQ(before, instance->consumption());
    }
    // The refused number stays refused: the sender fails on it.
    Status next = Send(2, sender, &good, false, 1);
    EXPECT_NE(std::string::npos, next.GetErrorMsg().find("call was lost")) << next.GetErrorMsg();
    // An unnumbered one as well.
    EXPECT_FALSE(Send(2, sender, &damaged, false).ok());
    EXPECT_TRUE(Send(2, sender, nullptr, true).ok());
    ++sender;
  }
  // The good batch, unnumbered, still arrives.
  ASSERT_TRUE(Send(2, sender, &good, true).ok());
  std::vector<int64_t> keys;
  ASSERT_TRUE(Drain(recvr.get(), &keys).ok());
  EXPECT_EQ((std::vector<int64_t>{1, 2, 3}), keys);
  recvr->Close();
  EXPECT_EQ(before, instance->consumption());
}

// Calls for a receiver not registered yet wait for it; for one never
// registered they fail naming it; for one closed they are dropped with OK.
TEST_F(StreamTest, UnknownAndClosedReceivers) {
  struct Case {
    const char* what;
    int wait_ms;
    int register_after_ms;  // -1: never
    bool close_first;
    int closed_streams_max;
    std::string error;  // "" for OK
  };
  const Case cases[] = {
      {"registered 50 ms later", 30000, 50, false, 100, ""},
      {"never registered", 200, -1, false, 100, "fragment_instance_id=1:3 node_id=8"},
      {"closed", 200, -1, true, 100, ""},
      {"closed and forgotten", 200, -1, true, 0, "was registered within 200 ms"},
  };
  int node = 6;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ++node;
    gflags::FlagSaver saver;
    FLAGS_datastream_registration_wait_ms = c.wait_ms;
    FLAGS_datastream_closed_streams_max = c.closed_streams_max;
    if (c.close_first) Create(node, 1, 1 << 20, false)->Close();
    TRowBatch batch = Batch({1, 2});
    std::shared_ptr<DataStreamRecvr> recvr;
    std::thread registrar;
    if (c.register_after_ms >= 0) {
      registrar = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(c.register_after_ms));
        recvr = Create(node, 1, 1 << 20, false);
      });
    }
    auto start = std::chrono::steady_clock::now();
    Status data = Send(node, 0, &batch, false, 0);
    Status eos = Send(node, 0, nullptr, true, 1);
    auto elapsed = std::chrono::steady_clock::now() - start;
    if (registrar.joinable()) registrar.join();
    if (c.error.empty()) {
      EXPECT_TRUE(data.ok()) << data.GetErrorMsg();
      EXPECT_TRUE(eos.ok()) << eos.GetErrorMsg();
    } else {
      ASSERT_FALSE(data.ok());
      EXPECT_NE(std::string::npos, data.GetErrorMsg().find(c.error)) << data.GetErrorMsg();
      EXPECT_FALSE(eos.ok());
      EXPECT_GE(elapsed, std::chrono::milliseconds(2 * c.wait_ms));
    }
    if (recvr != nullptr) {
      std::vector<int64_t> keys;
      ASSERT_TRUE(Drain(recvr.get(), &keys).ok());
      EXPECT_EQ((std::vector<int64_t>{1, 2}), keys);
      recvr->Close();
    }
  }
  EXPECT_EQ(0, mgr()->num_recvrs());
}

// A second receiver under a registered key is refused; after Close the key
// can be registered again.
TEST_F(StreamTest, DuplicateKeyRefused) {
  std::shared_ptr<DataStreamRecvr> first = Create(3, 1, 100, false);
  std::shared_ptr<DataStreamRecvr> second;
  Status status = mgr()->CreateRecvr(fragment_.state(), *row_desc_, id(), 3, 1, 100,
                                     NewProfile(), false, &second);
  ASSERT_FALSE(status.ok());
  EXPECT_NE(std::string::npos, status.GetErrorMsg().find("already registered"));
  EXPECT_EQ(nullptr, second);
  for (int senders : {0, -1}) {
    EXPECT_FALSE(mgr()->CreateRecvr(fragment_.state(), *row_desc_, id(), 4, senders, 100,
                                    NewProfile(), false, &second)
                     .ok());
  }
  EXPECT_FALSE(
      mgr()->CreateRecvr(fragment_.state(), *row_desc_, id(), 4, 1, 0, NewProfile(), false,
                         &second)
          .ok());
  first->Close();
  Create(3, 1, 100, false)->Close();
}

// A retry that arrives while its first attempt waits for space waits for it
// and is applied once; cancelling releases both.
TEST_F(StreamTest, RetryRacingItsBlockedFirstAttempt) {
  for (bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled" : "space freed");
    const int node = cancel ? 5 : 4;
    std::shared_ptr<DataStreamRecvr> recvr = Create(node, 1, 1, false);
    TRowBatch first = Batch({1});
    TRowBatch second = Batch({2});
    ASSERT_TRUE(Send(node, 0, &first, false, 0).ok());
    auto attempt = std::async(std::launch::async, [&] { return Send(node, 0, &second, false, 1); });
    std::this_thread::sleep_for(50ms);
    auto retry = std::async(std::launch::async, [&] { return Send(node, 0, &second, false, 1); });
    EXPECT_EQ(std::future_status::timeout, attempt.wait_for(100ms));
    EXPECT_EQ(std::future_status::timeout, retry.wait_for(0ms));
    if (cancel) {
      mgr()->Cancel(id());
    } else {
      RowBatch* batch = nullptr;
      ASSERT_TRUE(recvr->GetBatch(&batch).ok());
      EXPECT_EQ((std::vector<int64_t>{1}), Keys(batch));
    }
    EXPECT_TRUE(attempt.get().ok());
    EXPECT_TRUE(retry.get().ok());
    if (!cancel) {
      ASSERT_TRUE(Send(node, 0, nullptr, true, 2).ok());
      std::vector<int64_t> keys;
      ASSERT_TRUE(Drain(recvr.get(), &keys).ok());
      EXPECT_EQ((std::vector<int64_t>{2}), keys);
    } else {
      RowBatch* batch = nullptr;
      EXPECT_TRUE(recvr->GetBatch(&batch).IsCancelled());
    }
    recvr->Close();
    EXPECT_EQ(0, recvr->mem_tracker()->consumption());
  }
}

// Three sender threads against one consumer under budgets from one byte to
// more than everything sent, merging and not, with a fast and a slowed
// consumer: every row arrives once, the queued bytes stay within the budget
// plus one batch per queue, senders that blocked show in both timers, and the
// stream ends only after the last end of stream.
TEST_F(StreamTest, FlowControl) {
  const int kSenders = 3;
  const int kBatches = 12;
  const int kRows = 16;
  const int kStringLen = 200;
  ObjectPool expr_pool;
  std::vector<Expr*> lhs;
  std::vector<Expr*> rhs;
  {
    std::vector<TExpr> key = {builder_.SlotRef(tuple_, 0)};
    ASSERT_TRUE(Expr::CreateExprTrees(&expr_pool, key, &lhs).ok());
    ASSERT_TRUE(Expr::CreateExprTrees(&expr_pool, key, &rhs).ok());
    ASSERT_TRUE(Expr::Prepare(lhs, fragment_.state(), *row_desc_, true).ok());
    ASSERT_TRUE(Expr::Prepare(rhs, fragment_.state(), *row_desc_, true).ok());
    ASSERT_TRUE(Expr::Open(lhs, fragment_.state()).ok());
    ASSERT_TRUE(Expr::Open(rhs, fragment_.state()).ok());
  }
  TupleRowComparator less_than(lhs, rhs, {true}, {false});
  // Sender s sends keys s, s + 3, s + 6, ...: each sender's stream is
  // sorted, and every batch has the same serialised size.
  std::vector<std::vector<TRowBatch>> batches(kSenders);
  int64_t max_batch = 0;
  int64_t total_bytes = 0;
  std::vector<int64_t> expected;
  for (int s = 0; s < kSenders; ++s) {
    for (int b = 0; b < kBatches; ++b) {
      std::vector<int64_t> keys;
      for (int r = 0; r < kRows; ++r) keys.push_back((b * kRows + r) * kSenders + s);
      expected.insert(expected.end(), keys.begin(), keys.end());
      batches[s].push_back(Batch(keys, kStringLen, true));
      max_batch = std::max(max_batch, DataStreamRecvr::BufferedSize(batches[s].back()));
      total_bytes += RowBatch::GetBatchSize(batches[s].back());
    }
  }
  std::sort(expected.begin(), expected.end());
  int node = 10;
  for (int64_t budget : {int64_t{1}, int64_t{64} << 10, int64_t{10} << 20}) {
    for (bool merging : {false, true}) {
      for (bool slow : {false, true}) {
        SCOPED_TRACE("budget " + std::to_string(budget) + (merging ? " merging" : "") +
                     (slow ? " slow consumer" : ""));
        ++node;
        RuntimeProfile* profile = NewProfile();
        std::shared_ptr<DataStreamRecvr> recvr = Create(node, kSenders, budget, merging, profile);
        std::atomic<int> ends_started{0};
        std::vector<std::thread> senders;
        std::vector<Status> results(kSenders);
        for (int s = 0; s < kSenders; ++s) {
          senders.emplace_back([&, s] {
            int64_t seq = 0;
            for (const TRowBatch& batch : batches[s]) {
              Status status = Send(node, s, &batch, false, seq++);
              if (!status.ok()) {
                results[s] = status;
                return;
              }
            }
            ends_started.fetch_add(1);
            results[s] = Send(node, s, nullptr, true, seq);
          });
        }
        std::vector<int64_t> keys;
        auto pause = [&] {
          if (slow) std::this_thread::sleep_for(2ms);
        };
        if (!merging) {
          ASSERT_TRUE(Drain(recvr.get(), &keys, pause).ok());
        } else {
          ASSERT_TRUE(recvr->CreateMerger(less_than).ok());
          RowBatch out(*row_desc_, 37, fragment_.state()->instance_mem_tracker());
          bool eos = false;
          while (!eos) {
            out.Reset();
            ASSERT_TRUE(recvr->GetNext(&out, &eos).ok());
            std::vector<int64_t> k = Keys(&out);
            keys.insert(keys.end(), k.begin(), k.end());
            pause();
          }
          // Merged: already in order.
          EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
          out.Reset();
        }
        // The end came only after every sender's end of stream.
        EXPECT_EQ(kSenders, ends_started.load());
        for (std::thread& t : senders) t.join();
        for (const Status& s : results) EXPECT_TRUE(s.ok()) << s.GetErrorMsg();
        std::sort(keys.begin(), keys.end());
        EXPECT_EQ(expected, keys);
        const int queues = merging ? kSenders : 1;
        EXPECT_LE(recvr->peak_buffered_bytes(), budget + queues * max_batch);
        int64_t wall = profile->GetCounter("SendersBlockedTimer")->value();
        int64_t total = profile->GetCounter("SendersBlockedTotalTimer(*)")->value();
        EXPECT_GE(total, wall);
        if (budget == 1 && slow) {
          EXPECT_GT(wall, 0);
        }
        if (budget == int64_t{10} << 20) {
          // Everything sent fits: nobody waited.
          EXPECT_EQ(0, total);
        }
        EXPECT_EQ(total_bytes, profile->GetCounter("BytesReceived")->value());
        recvr->Close();
        EXPECT_EQ(0, recvr->mem_tracker()->consumption());
      }
    }
  }
  Expr::Close(lhs, fragment_.state());
  Expr::Close(rhs, fragment_.state());
}

// With a budget of one byte a batch is still accepted into an empty queue,
// and a second sender to the same queue waits until the first batch is
// taken.
TEST_F(StreamTest, EmptyQueueAlwaysAccepts) {
  std::shared_ptr<DataStreamRecvr> recvr = Create(2, 2, 1, false);
  TRowBatch big = Batch(Range(0, 100), 1000, true);
  ASSERT_TRUE(Send(2, 0, &big, false).ok());
  TRowBatch small = Batch({500});
  auto second = std::async(std::launch::async, [&] { return Send(2, 1, &small, false); });
  EXPECT_EQ(std::future_status::timeout, second.wait_for(100ms));
  RowBatch* batch = nullptr;
  ASSERT_TRUE(recvr->GetBatch(&batch).ok());
  EXPECT_EQ(100, batch->num_rows());
  EXPECT_TRUE(second.get().ok());
  ASSERT_TRUE(recvr->GetBatch(&batch).ok());
  EXPECT_EQ((std::vector<int64_t>{500}), Keys(batch));
  recvr->Close();
}

// A consumer that needs a number of rows before it can return sleeps through
// smaller arrivals and is woken by what lets it go on: the rows it needs,
// the end of every stream, a sender waiting for the space a taken batch
// frees, or cancellation. Whatever ends the wait, the batches are handed
// out in arrival order, all of them.
TEST_F(StreamTest, ConsumerWaitingForRowsWakesWhenItCanGoOn) {
  enum Kind { kRows, kEnd, kRowsBlocked, kCancel };
  struct Step {
    Kind kind;
    int sender;
    int rows;
  };
  struct Case {
    const char* name;
    int64_t rows_wanted;
    int64_t budget;
    std::vector<Step> steps;
    // The step after which the consumer's GetBatch returns.
    size_t wakes_after;
    bool cancelled;
  } cases[] = {
      {"the rows it needs", 10, 1 << 20,
       {{kRows, 0, 3}, {kRows, 1, 3}, {kRows, 0, 3}, {kRows, 2, 2}, {kEnd, 0, 0},
        {kEnd, 1, 0}, {kEnd, 2, 0}},
       3, false},
      {"rows with an end of stream", 10, 1 << 20,
       {{kRows, 0, 4}, {kRows, 1, 5}, {kEnd, 1, 0}, {kRows, 2, 1}, {kEnd, 0, 0},
        {kEnd, 2, 0}},
       3, false},
      {"every stream ended", 1024, 1 << 20,
       {{kRows, 0, 3}, {kEnd, 0, 0}, {kRows, 1, 1}, {kEnd, 1, 0}, {kEnd, 2, 0}}, 4, false},
      {"every stream ended without rows", 1024, 1 << 20,
       {{kEnd, 0, 0}, {kEnd, 2, 0}, {kEnd, 1, 0}}, 2, false},
      {"a sender waits for space", 1024, 1,
       {{kRows, 0, 3}, {kRowsBlocked, 1, 3}, {kEnd, 0, 0}, {kEnd, 1, 0}, {kEnd, 2, 0}}, 1,
       false},
      {"cancelled", 1024, 1 << 20, {{kRows, 0, 3}, {kRows, 1, 3}, {kCancel, 0, 0}}, 2, true},
      {"any batch", 1, 1 << 20, {{kRows, 2, 1}, {kEnd, 0, 0}, {kEnd, 1, 0}, {kEnd, 2, 0}}, 0,
       false},
  };
  int node = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++node;
    RuntimeProfile* profile = NewProfile();
    std::shared_ptr<DataStreamRecvr> recvr = Create(node, 3, c.budget, false, profile);
    std::vector<int64_t> sent;
    int64_t next_key = 0;
    std::vector<TRowBatch> batches;
    batches.reserve(c.steps.size());
    RowBatch* first = nullptr;
    const auto start = std::chrono::steady_clock::now();
    auto first_step_done = start;
    auto consumer = std::async(std::launch::async,
                               [&] { return recvr->GetBatch(&first, c.rows_wanted); });
    std::future<Status> blocked;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      if (step.kind == kRows || step.kind == kRowsBlocked) {
        std::vector<int64_t> keys = Range(next_key, next_key + step.rows);
        next_key += step.rows;
        sent.insert(sent.end(), keys.begin(), keys.end());
        batches.push_back(Batch(keys));
        const TRowBatch* batch = &batches.back();
        if (step.kind == kRows) {
          ASSERT_TRUE(Send(node, step.sender, batch, false).ok());
        } else {
          blocked = std::async(std::launch::async,
                               [&, batch, step] { return Send(node, step.sender, batch, false); });
        }
      } else if (step.kind == kEnd) {
        ASSERT_TRUE(Send(node, step.sender, nullptr, true).ok());
      } else {
        mgr()->Cancel(id());
      }
      if (i == 0) first_step_done = std::chrono::steady_clock::now();
      if (i < c.wakes_after) {
        // Nothing so far lets the consumer go on.
        EXPECT_EQ(std::future_status::timeout, consumer.wait_for(50ms));
      } else if (i == c.wakes_after) {
        ASSERT_EQ(std::future_status::ready, consumer.wait_for(60s));
        Status status = consumer.get();
        if (c.cancelled) {
          EXPECT_TRUE(status.IsCancelled()) << status.GetErrorMsg();
          EXPECT_EQ(nullptr, first);
        } else {
          ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
        }
      }
      // The blocked sender goes on once the consumer has taken a batch.
      if (step.kind == kRowsBlocked && i >= c.wakes_after) {
        ASSERT_EQ(std::future_status::ready, blocked.wait_for(60s));
        EXPECT_TRUE(blocked.get().ok());
      }
    }
    if (c.rows_wanted > 1 && c.steps[0].kind == kRows) {
      // The wait for the first batch ended when it was queued, not when the
      // consumer was woken later.
      EXPECT_LE(profile->GetCounter("FirstBatchArrivalWaitTime")->value(),
                std::chrono::duration_cast<std::chrono::nanoseconds>(first_step_done - start)
                    .count());
    }
    if (!c.cancelled) {
      std::vector<int64_t> keys;
      if (first != nullptr) {
        keys = Keys(first);
        ASSERT_TRUE(Drain(recvr.get(), &keys).ok());
      } else {
        // Null only at the end of every stream.
        EXPECT_TRUE(sent.empty());
      }
      EXPECT_EQ(sent, keys);
    }
    recvr->Close();
    EXPECT_EQ(0, recvr->mem_tracker()->consumption());
  }
}

TEST_F(StreamTest, Cancellation) {
  // Queued batches do not delay CANCELLED.
  {
    std::shared_ptr<DataStreamRecvr> recvr = Create(2, 1, 1 << 20, false);
    TRowBatch batch = Batch({1, 2});
    ASSERT_TRUE(Send(2, 0, &batch, false).ok());
    ASSERT_TRUE(Send(2, 0, &batch, false).ok());
    mgr()->Cancel(id());
    RowBatch* out = nullptr;
    EXPECT_TRUE(recvr->GetBatch(&out).IsCancelled());
    EXPECT_EQ(nullptr, out);
    // Calls to a cancelled receiver are dropped with OK.
    EXPECT_TRUE(Send(2, 0, &batch, true).ok());
    recvr->Close();
    EXPECT_EQ(0, recvr->mem_tracker()->consumption());
  }
  // A blocked sender returns without queueing after Cancel and after Close.
  for (bool close : {false, true}) {
    SCOPED_TRACE(close ? "close" : "cancel");
    std::shared_ptr<DataStreamRecvr> recvr = Create(3, 1, 1, false);
    TRowBatch batch = Batch({1, 2});
    ASSERT_TRUE(recvr->AddBatch(batch, 0).ok());
    const int64_t queued = recvr->buffered_bytes();
    auto blocked = std::async(std::launch::async, [&] { return recvr->AddBatch(batch, 0); });
    EXPECT_EQ(std::future_status::timeout, blocked.wait_for(50ms));
    if (close) {
      recvr->Close();
    } else {
      recvr->CancelStream();
    }
    EXPECT_EQ(std::future_status::ready, blocked.wait_for(10s));
    EXPECT_TRUE(blocked.get().ok());
    EXPECT_EQ(close ? 0 : queued, recvr->buffered_bytes());
    if (!close) recvr->Close();
    EXPECT_EQ(0, recvr->mem_tracker()->consumption());
  }
  // Cancelling twice logs one line, and an instance without receivers only
  // its own.
  {
    std::shared_ptr<DataStreamRecvr> recvr = Create(4, 2, 1 << 20, false);
    LogCapture capture(1);
    mgr()->Cancel(id());
    mgr()->Cancel(id());
    TUniqueId other;
    other.hi = 99;
    other.lo = 98;
    mgr()->Cancel(other);
    int cancelled_lines = 0;
    for (const std::string& line : capture.lines()) {
      cancelled_lines += line.find("cancelled stream: ") != std::string::npos;
    }
    EXPECT_EQ(1, cancelled_lines);
    recvr->Close();
  }
  // Handing over resources before any batch changes nothing.
  {
    std::shared_ptr<DataStreamRecvr> recvr = Create(5, 3, 1 << 20, true);
    RowBatch dest(*row_desc_, 8, fragment_.state()->instance_mem_tracker());
    int64_t before = fragment_.state()->instance_mem_tracker()->consumption();
    recvr->TransferAllResources(&dest);
    EXPECT_EQ(0, dest.tuple_data_pool()->total_allocated_bytes());
    EXPECT_EQ(before, fragment_.state()->instance_mem_tracker()->consumption());
    recvr->Close();
  }
}

// Senders blocked for space when the receiver closes, and the profile freed
// right after Close, as the fragment instance frees it (the RPC threads still
// hold the receiver): no blocked call may touch the profile's timers once
// Close has returned. The sanitizer build sees any such write.
TEST_F(StreamTest, CloseWaitsForBlockedSendersBeforeTheProfileGoes) {
  struct Case {
    const char* what;
    bool merging;
    int senders;
    int blocked_per_sender;
  };
  const Case cases[] = {
      {"one queue, eight blocked calls", false, 8, 1},
      {"merging, four queues with two blocked calls each", true, 4, 2},
  };
  TRowBatch batch = Batch(Range(0, 4), 256, true);
  int node = 300;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (int round = 0; round < 10; ++round) {
      ++node;
      std::unique_ptr<ObjectPool> profile_pool(new ObjectPool());
      RuntimeProfile* profile = profile_pool->Add(new RuntimeProfile(profile_pool.get(), "exchange"));
      std::shared_ptr<DataStreamRecvr> recvr = Create(node, c.senders, 1, c.merging, profile);
      // One batch in every queue; every later call waits for space.
      for (int s = 0; s < (c.merging ? c.senders : 1); ++s) ASSERT_TRUE(recvr->AddBatch(batch, s).ok());
      std::vector<std::future<Status>> blocked;
      for (int s = 0; s < c.senders; ++s) {
        for (int i = 0; i < c.blocked_per_sender; ++i) {
          blocked.push_back(std::async(std::launch::async, [&, s] {
            return Send(node, s, &batch, false);
          }));
        }
      }
      EXPECT_EQ(std::future_status::timeout, blocked[0].wait_for(50ms));
      recvr->Close();
      profile_pool.reset();
      for (std::future<Status>& f : blocked) {
        ASSERT_EQ(std::future_status::ready, f.wait_for(10s));
        EXPECT_TRUE(f.get().ok());
      }
      EXPECT_EQ(0, recvr->buffered_bytes());
      EXPECT_EQ(0, recvr->mem_tracker()->consumption());
    }
  }
  EXPECT_EQ(0, mgr()->num_recvrs());
}

// Close while senders deliver: nothing queued after Close stays behind (the
// leak checker of the sanitizer build sees every batch), and every tracker
// is back where it started.
TEST_F(StreamTest, CloseRacingArrivingBatches) {
  MemTracker* instance = fragment_.state()->instance_mem_tracker();
  const int64_t before = instance->consumption();
  TRowBatch batch = Batch(Range(0, 8), 64, true);
  std::mt19937 rng(5);
  for (int i = 0; i < 150; ++i) {
    const int node = 100 + i;
    std::shared_ptr<DataStreamRecvr> recvr = Create(node, 4, 1 + rng() % 3000, i % 2 == 0);
    std::vector<std::thread> senders;
    for (int s = 0; s < 4; ++s) {
      senders.emplace_back([&, s] {
        for (int64_t seq = 0; seq < 20; ++seq) {
          if (!Send(node, s, &batch, false, seq).ok()) return;
        }
        Send(node, s, nullptr, true, 20).IgnoreError();  // the receiver may be gone
      });
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
    recvr->Close();
    for (std::thread& t : senders) t.join();
    EXPECT_EQ(0, recvr->mem_tracker()->consumption());
  }
  EXPECT_EQ(before, instance->consumption());
  EXPECT_EQ(0, mgr()->num_recvrs());
}

// Two environments in one process, with receivers under the same key: a
// call to one backend reaches only its own receivers.
TEST_F(StreamTest, EnvironmentsAreSeparate) {
  TestFragment other;
  Init(&other);
  ASSERT_EQ(id(), other.state()->fragment_instance_id());
  ASSERT_NE(mgr(), other.state()->stream_mgr());
  std::shared_ptr<DataStreamRecvr> mine = Create(2, 1, 1 << 20, false);
  std::shared_ptr<DataStreamRecvr> theirs = Create(2, 1, 1 << 20, false, nullptr, &other);
  EXPECT_EQ(1, mgr()->num_recvrs());
  EXPECT_EQ(1, other.state()->stream_mgr()->num_recvrs());
  TRowBatch a = Batch({1});
  TRowBatch b = Batch({2});
  ASSERT_TRUE(Send(2, 0, &a, true, kNoSeq, mgr()).ok());
  ASSERT_TRUE(Send(2, 0, &b, true, kNoSeq, other.state()->stream_mgr()).ok());
  std::vector<int64_t> keys;
  ASSERT_TRUE(Drain(mine.get(), &keys).ok());
  EXPECT_EQ((std::vector<int64_t>{1}), keys);
  keys.clear();
  ASSERT_TRUE(Drain(theirs.get(), &keys).ok());
  EXPECT_EQ((std::vector<int64_t>{2}), keys);
  mine->Close();
  theirs->Close();
}

// 32 handler threads against one consumer, with cancels and closes at random
// moments; run under ThreadSanitizer too.
TEST_F(StreamTest, ManySendersRandomCancelAndClose) {
  const int kSenders = 32;
  TRowBatch batch = Batch(Range(0, 4), 32, true);
  std::mt19937 rng(11);
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const int node = 500 + round;
    const bool merging = round % 3 == 1;
    std::shared_ptr<DataStreamRecvr> recvr =
        Create(node, kSenders, 1 + rng() % 4096, merging);
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
      senders.emplace_back([&, s] {
        for (int64_t seq = 0; seq < 10; ++seq) {
          // Some calls are sent twice, as a retry would be.
          if (!Send(node, s, &batch, false, seq).ok()) return;
          if ((seq + s) % 4 == 0 && !Send(node, s, &batch, false, seq).ok()) return;
        }
        Send(node, s, nullptr, true, 10).IgnoreError();  // may be cancelled or closed
      });
    }
    const int action = rng() % 3;  // 0: read to the end, 1: cancel, 2: close early
    const int stop_after = static_cast<int>(rng() % 40);
    int taken = 0;
    int64_t rows = 0;
    if (!merging) {
      while (true) {
        if (action != 0 && taken == stop_after) {
          if (action == 1) mgr()->Cancel(id());
          break;
        }
        RowBatch* b = nullptr;
        Status status = recvr->GetBatch(&b);
        if (!status.ok() || b == nullptr) break;
        rows += b->num_rows();
        ++taken;
      }
    } else {
      std::vector<Expr*> lhs;
      std::vector<Expr*> rhs;
      std::vector<TExpr> key = {builder_.SlotRef(tuple_, 0)};
      ObjectPool expr_pool;
      ASSERT_TRUE(Expr::CreateExprTrees(&expr_pool, key, &lhs).ok());
      ASSERT_TRUE(Expr::CreateExprTrees(&expr_pool, key, &rhs).ok());
      ASSERT_TRUE(Expr::Prepare(lhs, fragment_.state(), *row_desc_, true).ok());
      ASSERT_TRUE(Expr::Prepare(rhs, fragment_.state(), *row_desc_, true).ok());
      TupleRowComparator less_than(lhs, rhs, {true}, {false});
      if (action == 1) {
        std::thread canceller([&] {
          std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
          mgr()->Cancel(id());
        });
        Status status = recvr->CreateMerger(less_than);
        RowBatch out(*row_desc_, 16, fragment_.state()->instance_mem_tracker());
        bool eos = false;
        while (status.ok() && !eos) {
          out.Reset();
          status = recvr->GetNext(&out, &eos);
        }
        canceller.join();
        out.Reset();
      } else if (action == 0) {
        ASSERT_TRUE(recvr->CreateMerger(less_than).ok());
        RowBatch out(*row_desc_, 16, fragment_.state()->instance_mem_tracker());
        bool eos = false;
        while (!eos) {
          out.Reset();
          ASSERT_TRUE(recvr->GetNext(&out, &eos).ok());
          rows += out.num_rows();
        }
        out.Reset();
      }
      Expr::Close(lhs, fragment_.state());
      Expr::Close(rhs, fragment_.state());
    }
    recvr->Close();
    for (std::thread& t : senders) t.join();
    if (action == 0) {
      // Retries were applied once.
      EXPECT_EQ(int64_t{kSenders} * 10 * 4, rows);
    }
    EXPECT_EQ(0, recvr->mem_tracker()->consumption());
  }
  EXPECT_EQ(0, mgr()->num_recvrs());
}

}  // namespace
}  // namespace orvex
