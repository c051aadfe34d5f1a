// Copyright (c) the Orvex developers.
//
// The exchange node fed through the TransmitData handler by sender threads,
// as remote fragment instances feed it: limits and offsets (with the offset
// arithmetic around 2^31), senders without data, malformed plans, merging
// any number of sorted streams, the memory limit of a query whose exchange
// holds one large batch per sender, and plans over exchanges checked against
// PostgreSQL.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "exec/exchange-node.h"
#include "exec/testutil/agg-builder.h"
#include "exec/testutil/plan-builder.h"
#include "exec/testutil/plan-runner.h"
#include "exec/testutil/postgres-compare.h"
#include "exec/testutil/stream-sender.h"
#include "exec/testutil/test-source-node.h"
#include "generated/Results_types.h"
#include "runtime/data-stream-mgr.h"
#include "runtime/data-stream-recvr.h"
#include "runtime/mem-tracker.h"
#include "runtime/row-batch.h"
#include "runtime/runtime-state.h"
#include "util/runtime-profile.h"

DECLARE_int32(exchg_node_buffer_size_bytes);

namespace orvex {
namespace {

#define ASSERT_OK(expr)                                   \
  do {                                                    \
    Status _s = (expr);                                   \
    ASSERT_TRUE(_s.ok()) << #expr << ": " << _s.GetErrorMsg(); \
  } while (false)

ExchangeNode* FindExchange(ExecNode* node, int node_id) {
  if (node->id() == node_id) return dynamic_cast<ExchangeNode*>(node);
  for (int i = 0; i < node->num_children(); ++i) {
    ExchangeNode* found = FindExchange(node->child(i), node_id);
    if (found != nullptr) return found;
  }
  return nullptr;
}

// A plan whose exchange node 'exchange_id' receives from 'num_senders'
// senders: built, given its senders and prepared (the receiver is
// registered), as the fragment executor does.
struct ExchangePlan {
  PlanRunner runner;
  ExchangeNode* exchange = nullptr;

  explicit ExchangePlan(int batch_size = 1024) : runner(batch_size) {}

  Status Prepare(const PlanNodeSpec& root, const TDescriptorTable& descs, int exchange_id,
                 int num_senders) {
    RETURN_IF_ERROR(runner.Build(PlanBuilder::Flatten(root), descs));
    exchange = FindExchange(runner.root(), exchange_id);
    if (exchange == nullptr) return Status("no exchange node");
    exchange->set_num_senders(num_senders);
    return runner.Prepare();
  }

  DataStreamMgr* mgr() { return runner.state()->stream_mgr(); }
  const RowDescriptor& input_row_desc() { return exchange->stream_recvr()->row_desc(); }

  TestStreamSender Sender(int sender_id) {
    return TestStreamSender(mgr(), input_row_desc(), runner.state()->fragment_instance_id(),
                            exchange->id(), sender_id);
  }
};

std::vector<std::string> Column(const std::vector<std::string>& rows, int column) {
  std::vector<std::string> values;
  for (const std::string& row : rows) {
    size_t start = 0;
    for (int i = 0; i < column; ++i) start = row.find('|', start) + 1;
    values.push_back(row.substr(start, row.find('|', start) - start));
  }
  return values;
}

TestTable KeyTable(int64_t num_rows) {
  TestTable table("t", {{"k", ColumnType(TYPE_BIGINT)}, {"p", ColumnType(TYPE_STRING)}});
  for (int64_t i = 0; i < num_rows; ++i) table.AddRow({std::to_string(i), "r" + std::to_string(i)});
  return table;
}

std::vector<size_t> Indices(size_t from, size_t to) {
  std::vector<size_t> v;
  for (size_t i = from; i < to; ++i) v.push_back(i);
  return v;
}

TEST(ExchangeNodeTest, LimitsAndOffsets) {
  const int64_t kBig = (int64_t{1} << 31) + 3;
  struct Case {
    const char* what;
    bool merging;
    int64_t rows;          // sent by sender 0, keys 0, 1, ...
    int rows_per_batch;    // per TransmitData call
    int output_batch;      // the fragment's batch size
    int64_t limit;
    int64_t offset;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"unordered limit 5 over 3-row batches", false, 9, 3, 1024, 5, -1,
       {"0", "1", "2", "3", "4"}},
      {"merging offset 10 over 4-row batches", true, 12, 4, 4, -1, 10, {"10", "11"}},
      {"merging offset 10 over 8 rows", true, 8, 4, 4, -1, 10, {}},
      {"merging limit 3 of a 10-row batch", true, 10, 10, 1024, 3, -1, {"0", "1", "2"}},
      {"merging offset 2^31 + 3 over 1-row batches", true, 6, 1, 1, -1, kBig, {}},
      {"merging offset and limit across batches", true, 20, 3, 4, 5, 6,
       {"6", "7", "8", "9", "10"}},
      {"unordered without limit", false, 7, 2, 3, -1, -1, {"0", "1", "2", "3", "4", "5", "6"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestTable table = KeyTable(c.rows);
    PlanBuilder b;
    int t = b.AddTuple(table.types());
    PlanNodeSpec root = c.merging ? b.MergingExchange(1, t, {{0}}, c.offset)
                                  : PlanBuilder::Exchange(1, t);
    root.Limit(c.limit);
    ExchangePlan plan(c.output_batch);
    ASSERT_OK(plan.Prepare(root, b.descriptor_table(), 1, 1));
    TestStreamSender sender = plan.Sender(0);
    ASSERT_OK(sender.SendRows(table, Indices(0, c.rows), c.rows_per_batch));
    ASSERT_OK(sender.Close());
    ASSERT_OK(plan.runner.Open());
    std::vector<std::string> rows;
    ASSERT_OK(plan.runner.GetAll(&rows));
    EXPECT_EQ(c.expected, Column(rows, 0));
    // After a limit cut the count is the rows handed out.
    EXPECT_EQ(static_cast<int64_t>(rows.size()),
              plan.exchange->runtime_profile()->GetCounter("RowsReturned")->value());
    plan.runner.Close();
  }
}

// An unordered exchange returns a full batch, or its last rows at its
// limit, while its senders' streams are still open: it never waits for
// more rows than it can hand out.
TEST(ExchangeNodeTest, ReturnsFullBatchesAndLimitsWithStreamsOpen) {
  struct Case {
    const char* what;
    int output_batch;
    int64_t limit;
    std::vector<int> sends;  // rows per TransmitData call, before any end
    // Rows of each GetNext, the last one's eos set.
    std::vector<int> returned;
  } cases[] = {
      {"limit below the batch", 1024, 5, {3, 3}, {5}},
      {"limit across batches", 4, 7, {3, 3, 3}, {4, 3}},
      {"full batches", 4, -1, {3, 3, 3}, {4, 4}},
      {"limit met by one call", 1024, 2, {6}, {2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int64_t total = 0;
    for (int n : c.sends) total += n;
    TestTable table = KeyTable(total);
    PlanBuilder b;
    int t = b.AddTuple(table.types());
    PlanNodeSpec root = PlanBuilder::Exchange(1, t);
    root.Limit(c.limit);
    ExchangePlan plan(c.output_batch);
    ASSERT_OK(plan.Prepare(root, b.descriptor_table(), 1, 2));
    TestStreamSender sender = plan.Sender(0);
    size_t next = 0;
    for (int n : c.sends) {
      ASSERT_OK(sender.SendRows(table, Indices(next, next + n), n));
      next += n;
    }
    ASSERT_OK(plan.runner.Open());
    ExecNode* node = plan.runner.root();
    RowBatch batch(node->row_desc(), c.output_batch, plan.runner.state()->instance_mem_tracker());
    int64_t key = 0;
    for (size_t i = 0; i < c.returned.size(); ++i) {
      SCOPED_TRACE("GetNext " + std::to_string(i));
      batch.Reset();
      bool eos = false;
      auto call = std::async(std::launch::async,
                             [&] { return node->GetNext(plan.runner.state(), &batch, &eos); });
      if (call.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "GetNext waits for rows it does not need";
        plan.mgr()->Cancel(plan.runner.state()->fragment_instance_id());
      }
      ASSERT_OK(call.get());
      ASSERT_EQ(c.returned[i], batch.num_rows());
      EXPECT_EQ(i + 1 == c.returned.size() && c.limit != -1, eos);
      for (int r = 0; r < batch.num_rows(); ++r) {
        EXPECT_EQ(std::to_string(key++),
                  Column({PlanRunner::RowText(batch.GetRow(r), node->row_desc())}, 0)[0]);
      }
    }
    batch.Reset();
    plan.runner.Close();
  }
}

// An offset past more row memory than one batch may hold (8 MiB): the
// skipped rows' memory must not stay with the output batch, or the batch
// reads as full and the merge hands out empty batches for ever.
TEST(ExchangeNodeTest, MergingOffsetPastMoreMemoryThanABatchHolds) {
  struct Case {
    const char* what;
    int64_t rows;
    int value_bytes;     // of each row's string
    int rows_per_batch;  // per TransmitData call
    int output_batch;
    int64_t limit;
    int64_t offset;
  };
  const Case cases[] = {
      {"12 MiB skipped in 4-row batches", 200, 64 << 10, 4, 4, -1, 190},
      {"12 MiB skipped, output batches of 1024", 200, 64 << 10, 8, 1024, 3, 195},
      {"9 MiB in one-row batches, nothing left", 36, 256 << 10, 1, 2, -1, 36},
      {"small rows, offset across 40 batches", 5000, 2 << 10, 128, 128, 4, 4990},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestTable table("t", {{"k", ColumnType(TYPE_BIGINT)}, {"p", ColumnType(TYPE_STRING)}});
    for (int64_t i = 0; i < c.rows; ++i) {
      table.AddRow({std::to_string(i), std::string(c.value_bytes, static_cast<char>('a' + i % 26))});
    }
    PlanBuilder b;
    int t = b.AddTuple(table.types());
    PlanNodeSpec root = b.MergingExchange(1, t, {{0}}, c.offset);
    root.Limit(c.limit);
    ExchangePlan plan(c.output_batch);
    ASSERT_OK(plan.Prepare(root, b.descriptor_table(), 1, 1));
    // The sender runs beside the consumer: the receiver's queue holds less
    // than the rows.
    Status sent;
    std::thread sender_thread([&] {
      TestStreamSender sender = plan.Sender(0);
      sent = sender.SendRows(table, Indices(0, c.rows), c.rows_per_batch);
      Status closed = sender.Close();
      if (sent.ok()) sent = closed;
    });
    std::vector<std::string> rows;
    Status got = plan.runner.Open();
    if (got.ok()) got = plan.runner.GetAll(&rows);
    sender_thread.join();
    ASSERT_OK(sent);
    ASSERT_OK(got);
    std::vector<std::string> expected;
    for (int64_t k = c.offset; k < c.rows && (c.limit < 0 || k < c.offset + c.limit); ++k) {
      expected.push_back(std::to_string(k));
    }
    EXPECT_EQ(expected, Column(rows, 0));
    for (size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(std::string(c.value_bytes, static_cast<char>('a' + (c.offset + i) % 26)),
                Column(rows, 1)[i]);
    }
    plan.runner.Close();
  }
}

// Rows to keep of a merged batch once the offset is passed: 64-bit
// arithmetic, never more than the batch holds.
TEST(ExchangeNodeTest, OffsetArithmetic) {
  const int64_t k31 = int64_t{1} << 31;
  struct Case {
    int64_t skipped_before;
    int64_t offset;
    int rows;
    int keep;
  };
  const Case cases[] = {
      {0, 0, 7, 7},
      {0, 3, 2, 0},
      {2, 3, 2, 1},
      {0, 10, 4, 0},
      {8, 10, 4, 2},
      {0, k31 + 3, 1, 0},            // 32 bits: 1 - (2^31 + 3) wraps to a large positive count
      {k31 + 2, k31 + 3, 1, 0},
      {k31 + 2, k31 + 3, 4, 3},
      {k31 - 1, k31, 1, 0},
      {k31 - 11, k31 - 1, 1024, 1014},
      {0, int64_t{1} << 32, 10, 0},  // 32 bits: the offset reads as 0
      {(int64_t{1} << 32) - 2, (int64_t{1} << 32) + 5, 1024, 1017},
      {0, std::numeric_limits<int64_t>::max(), 1024, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.skipped_before) + " skipped, offset " +
                 std::to_string(c.offset) + ", " + std::to_string(c.rows) + " rows");
    EXPECT_EQ(c.keep, ExchangeNode::RowsToKeep(c.skipped_before, c.offset, c.rows));
  }
}

TEST(ExchangeNodeTest, SendersWithoutData) {
  for (bool merging : {false, true}) {
    SCOPED_TRACE(merging ? "merging" : "unordered");
    PlanBuilder b;
    int t = b.AddTuple({ColumnType(TYPE_BIGINT)});
    PlanNodeSpec root = merging ? b.MergingExchange(1, t, {{0}}) : PlanBuilder::Exchange(1, t);
    ExchangePlan plan;
    ASSERT_OK(plan.Prepare(root, b.descriptor_table(), 1, 3));
    for (int s = 0; s < 3; ++s) ASSERT_OK(plan.Sender(s).Close());
    ASSERT_OK(plan.runner.Open());
    std::vector<std::string> rows;
    ASSERT_OK(plan.runner.GetAll(&rows));
    EXPECT_TRUE(rows.empty());
    EXPECT_EQ(1, plan.runner.num_get_next_calls());
    plan.runner.Close();
    EXPECT_EQ(0, plan.mgr()->num_recvrs());
  }
}

// Plan fields from outside that the operator cannot run with fail its Init
// or Prepare instead of stopping the process.
TEST(ExchangeNodeTest, MalformedPlansAreRefused) {
  struct Case {
    const char* what;
    std::function<void(PlanNodeSpec*, int other_tuple)> damage;
    int num_senders;
    std::string error;
  };
  const Case cases[] = {
      {"negative offset", [](PlanNodeSpec* s, int) { s->tnode.exchange_node.__set_offset(-1); },
       1, "negative offset"},
      {"offset without sort information",
       [](PlanNodeSpec* s, int) {
         s->tnode.exchange_node.__isset.sort_info = false;
         s->tnode.exchange_node.__set_offset(4);
       },
       1, "no sort information"},
      {"no exchange description",
       [](PlanNodeSpec* s, int) { s->tnode.__isset.exchange_node = false; }, 1,
       "lacks its exchange description"},
      {"no input tuples", [](PlanNodeSpec* s, int) { s->tnode.exchange_node.input_row_tuples.clear(); },
       1, "no input tuples"},
      {"unknown input tuple",
       [](PlanNodeSpec* s, int) { s->tnode.exchange_node.input_row_tuples = {77}; }, 1,
       "descriptor table lacks"},
      {"more input tuples than nullable flags",
       [](PlanNodeSpec* s, int other) {
         s->tnode.exchange_node.input_row_tuples.push_back(other);
       },
       1, "nullable flags for 2 input tuples"},
      {"directions missing",
       [](PlanNodeSpec* s, int) { s->tnode.exchange_node.sort_info.is_asc_order.clear(); }, 1,
       "1 ordering expressions with 0 directions"},
      {"input not a prefix of the output",
       [](PlanNodeSpec* s, int other) { s->tnode.exchange_node.input_row_tuples = {other}; }, 1,
       "not a prefix"},
      {"no senders", [](PlanNodeSpec*, int) {}, 0, "0 senders"},
      {"negative senders", [](PlanNodeSpec*, int) {}, -2, "-2 senders"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PlanBuilder b;
    int t = b.AddTuple({ColumnType(TYPE_BIGINT)});
    int other = b.AddTuple({ColumnType(TYPE_STRING)});
    PlanNodeSpec root = b.MergingExchange(1, t, {{0}});
    c.damage(&root, other);
    ExchangePlan plan;
    Status status = plan.runner.Build(PlanBuilder::Flatten(root), b.descriptor_table());
    if (status.ok()) {
      plan.exchange = FindExchange(plan.runner.root(), 1);
      ASSERT_NE(nullptr, plan.exchange);
      plan.exchange->set_num_senders(c.num_senders);
      status = plan.runner.Prepare();
    }
    ASSERT_FALSE(status.ok());
    EXPECT_NE(std::string::npos, status.GetErrorMsg().find(c.error)) << status.GetErrorMsg();
    plan.runner.Close();
    EXPECT_EQ(0, plan.runner.state()->stream_mgr()->num_recvrs());
  }
}

// The budget flag is refused unless positive: on the command line (as the
// daemon parses it at start-up), and in Prepare when set otherwise.
TEST(ExchangeNodeTest, BufferSizeFlagMustBePositive) {
  gflags::FlagSaver saver;
  for (const char* bad : {"0", "-5"}) {
    EXPECT_EQ("", gflags::SetCommandLineOption("exchg_node_buffer_size_bytes", bad)) << bad;
    EXPECT_EQ(10 << 20, FLAGS_exchg_node_buffer_size_bytes);
  }
  EXPECT_NE("", gflags::SetCommandLineOption("exchg_node_buffer_size_bytes", "4096"));
  EXPECT_EQ(4096, FLAGS_exchg_node_buffer_size_bytes);
  FLAGS_exchg_node_buffer_size_bytes = 0;
  PlanBuilder b;
  int t = b.AddTuple({ColumnType(TYPE_BIGINT)});
  ExchangePlan plan;
  Status status = plan.Prepare(PlanBuilder::Exchange(1, t), b.descriptor_table(), 1, 1);
  EXPECT_NE(std::string::npos, status.GetErrorMsg().find("must be positive")) << status.GetErrorMsg();
  plan.runner.Close();
}

// k sorted streams from sender threads, merged: the keys in the order
// std::stable_sort gives the union with the same comparator, and every row
// exactly once.
TEST(ExchangeNodeTest, MergingEqualsStableSort) {
  for (int k : {1, 3, 64}) {
    for (bool desc : {false, true}) {
      SCOPED_TRACE(std::to_string(k) + " senders" + (desc ? ", descending, NULLs first" : ""));
      TestTable table("t", {{"k", ColumnType(TYPE_BIGINT)}, {"p", ColumnType(TYPE_BIGINT)}});
      std::mt19937 rng(k * 2 + desc);
      const int rows = 3000;
      for (int i = 0; i < rows; ++i) {
        std::optional<std::string> key;
        if (rng() % 20 != 0) key = std::to_string(static_cast<int>(rng() % 100) - 50);
        table.AddRow({key, std::to_string(i)});
      }
      // The comparator of the plan, on the table's keys.
      auto less = [&](size_t a, size_t b) {
        const std::optional<std::string>& ka = table.rows()[a][0];
        const std::optional<std::string>& kb = table.rows()[b][0];
        if (!ka.has_value() || !kb.has_value()) {
          if (ka.has_value() == kb.has_value()) return false;
          return !ka.has_value() ? desc : !desc;
        }
        int64_t va = std::stoll(*ka);
        int64_t vb = std::stoll(*kb);
        return desc ? va > vb : va < vb;
      };
      std::vector<std::vector<size_t>> shares(k);
      for (int i = 0; i < rows; ++i) shares[rng() % k].push_back(i);
      for (std::vector<size_t>& share : shares) std::stable_sort(share.begin(), share.end(), less);
      std::vector<size_t> all = Indices(0, rows);
      std::stable_sort(all.begin(), all.end(), less);

      PlanBuilder b;
      int t = b.AddTuple(table.types());
      ExchangePlan plan(100);
      ASSERT_OK(plan.Prepare(b.MergingExchange(1, t, {{0, !desc, desc}}), b.descriptor_table(), 1,
                             k));
      std::vector<std::thread> senders;
      std::vector<Status> results(k);
      for (int s = 0; s < k; ++s) {
        senders.emplace_back([&, s] {
          TestStreamSender sender = plan.Sender(s);
          Status status = sender.SendRows(table, shares[s], 1 + s % 7 * 13);
          results[s] = status.ok() ? sender.Close() : status;
        });
      }
      Status open = plan.runner.Open();
      std::vector<std::string> out;
      if (open.ok()) open = plan.runner.GetAll(&out);
      for (std::thread& th : senders) th.join();
      ASSERT_OK(open);
      for (const Status& s : results) ASSERT_OK(s);
      std::vector<std::string> expected_keys;
      std::vector<std::string> expected_rows;
      for (size_t i : all) {
        const TestTable::Row& row = table.rows()[i];
        expected_keys.push_back(row[0].value_or("NULL"));
        expected_rows.push_back(row[0].value_or("NULL") + "|" + *row[1]);
      }
      EXPECT_EQ(expected_keys, Column(out, 0));
      std::sort(expected_rows.begin(), expected_rows.end());
      std::sort(out.begin(), out.end());
      EXPECT_EQ(expected_rows, out);
      plan.runner.Close();
    }
  }
}

// 64 senders of one 8 MiB batch each into a merging exchange under a
// 256 MiB query limit: every queue takes its first batch whatever the
// budget, so the query fails at the first GetNext after Open, the receiver
// never held more than its budget plus one batch per queue, and every
// tracker is back to 0 after Close.
TEST(ExchangeNodeTest, MergingExchangeOverQueryLimit) {
  const int kSenders = 64;
  const int kStringBytes = 8 << 20;
  TestTable table("t", {{"k", ColumnType(TYPE_BIGINT)}, {"s", ColumnType(TYPE_STRING)}});
  std::string payload(kStringBytes, '\0');
  std::mt19937_64 rng(3);
  for (char& c : payload) c = static_cast<char>('a' + rng() % 26);
  table.AddRow({std::string("1"), payload});
  PlanBuilder b;
  int t = b.AddTuple(table.types());
  ExchangePlan plan;
  plan.runner.set_query_mem_limit(256 << 20);
  ASSERT_OK(plan.Prepare(b.MergingExchange(1, t, {{0}}), b.descriptor_table(), 1, kSenders));
  TRowBatch batch;
  ASSERT_OK(TestStreamSender::SerializeRows(table, {0}, plan.input_row_desc(), &batch));
  const int64_t batch_size = RowBatch::GetBatchSize(batch);
  ASSERT_GE(batch_size, kStringBytes);
  DataStreamMgr* mgr = plan.mgr();
  const TUniqueId id = plan.runner.state()->fragment_instance_id();
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      // Straight to the manager: no copy of the batch per call.
      if (mgr->AddData(id, 1, batch, s, 0).ok()) mgr->CloseSender(id, 1, s, 1).IgnoreError();
    });
  }
  DataStreamRecvr* recvr = plan.exchange->stream_recvr();
  Status status = plan.runner.Open();
  if (status.ok()) {
    RowBatch out(plan.exchange->row_desc(), 1024, plan.runner.state()->instance_mem_tracker());
    bool eos = false;
    status = plan.exchange->GetNext(plan.runner.state(), &out, &eos);
    out.Reset();
  }
  EXPECT_TRUE(status.IsMemLimitExceeded()) << status.GetErrorMsg();
  const int64_t peak = recvr->mem_tracker()->peak_consumption();
  EXPECT_GT(peak, 256 << 20);
  // The budget (the flag's default) plus one batch per queue, each charged
  // as its data and its one row pointer.
  EXPECT_LE(peak, (int64_t{10} << 20) + kSenders * (batch_size + 64));
  plan.runner.Close();
  for (std::thread& th : senders) th.join();
  EXPECT_EQ(0, plan.runner.state()->instance_mem_tracker()->consumption());
  EXPECT_EQ(0, plan.runner.state()->query_mem_tracker()->consumption());
}

// Three sender threads split a table, each serialising its share, into two
// plans: a merging exchange (every share sorted) under ORDER BY with offset
// 7 and limit 50, and an aggregation over an unordered exchange; both equal
// PostgreSQL's answers over the same rows.
class ExchangePostgresTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    postgres_ = new PostgresComparison();
    start_error_ = postgres_->Start();
  }
  static void TearDownTestSuite() {
    delete postgres_;
    postgres_ = nullptr;
  }

  ExchangePostgresTest()
    : table_("t", {{"a", ColumnType(TYPE_INT)}, {"b", ColumnType(TYPE_BIGINT)},
                   {"s", ColumnType(TYPE_STRING)}}) {
    std::mt19937 rng(29);
    for (int i = 0; i < 900; ++i) {
      std::optional<std::string> a;
      if (rng() % 10 != 0) a = std::to_string(static_cast<int>(rng() % 31) - 15);
      std::string s;
      for (int n = static_cast<int>(rng() % 5); n > 0; --n) s += static_cast<char>('a' + rng() % 26);
      // b is unique, so ORDER BY a, b is a total order and OFFSET/LIMIT
      // pick the same rows on both sides.
      table_.AddRow({a, std::to_string(static_cast<int64_t>(i) * 7919 % 900 - 450), s});
    }
  }

  void SetUp() override {
    ASSERT_EQ("", start_error_) << "Could not start a PostgreSQL server to check against";
    ASSERT_EQ("", postgres_->Load(table_));
  }

  // Sends share i % 3 of the rows from sender i, in batches of 41 rows,
  // each share sorted by (a NULLs last, b) when 'sorted'.
  void RunSenders(ExchangePlan* plan, bool sorted, std::vector<std::string>* rows) {
    std::vector<std::vector<size_t>> shares(3);
    for (size_t i = 0; i < table_.rows().size(); ++i) shares[i % 3].push_back(i);
    if (sorted) {
      auto key = [&](size_t i) {
        const TestTable::Row& row = table_.rows()[i];
        return std::make_tuple(!row[0].has_value(), row[0] ? std::stoi(*row[0]) : 0,
                               std::stoll(*row[1]));
      };
      for (auto& share : shares) {
        std::sort(share.begin(), share.end(), [&](size_t x, size_t y) { return key(x) < key(y); });
      }
    }
    std::vector<std::thread> senders;
    std::vector<Status> results(3);
    for (int s = 0; s < 3; ++s) {
      senders.emplace_back([&, s] {
        TestStreamSender sender = plan->Sender(s);
        Status status = sender.SendRows(table_, shares[s], 41);
        results[s] = status.ok() ? sender.Close() : status;
      });
    }
    Status status = plan->runner.Open();
    if (status.ok()) status = plan->runner.GetAll(rows);
    for (std::thread& t : senders) t.join();
    ASSERT_OK(status);
    for (const Status& s : results) ASSERT_OK(s);
    plan->runner.Close();
  }

  static PostgresComparison* postgres_;
  static std::string start_error_;
  TestTable table_;
};

PostgresComparison* ExchangePostgresTest::postgres_ = nullptr;
std::string ExchangePostgresTest::start_error_;

TEST_F(ExchangePostgresTest, MergingExchangeWithOffsetAndLimit) {
  PlanBuilder b;
  int t = b.AddTuple(table_.types());
  PlanNodeSpec root = b.MergingExchange(1, t, {{0, true, false}, {1, true, false}}, 7);
  root.Limit(50);
  ExchangePlan plan(16);
  ASSERT_OK(plan.Prepare(root, b.descriptor_table(), 1, 3));
  std::vector<std::string> rows;
  RunSenders(&plan, true, &rows);
  ASSERT_EQ(50u, rows.size());
  EXPECT_EQ("", postgres_->Compare("SELECT a, b, s FROM t ORDER BY a, b OFFSET 7 LIMIT 50",
                                   table_.types(), rows));
  // In order as well: non-decreasing a (NULLs last), b within equal a.
  for (size_t i = 1; i < rows.size(); ++i) {
    std::string a0 = Column({rows[i - 1]}, 0)[0];
    std::string a1 = Column({rows[i]}, 0)[0];
    if (a0 == "NULL") {
      EXPECT_EQ("NULL", a1);
    } else if (a1 != "NULL") {
      EXPECT_LE(std::stoi(a0), std::stoi(a1));
      if (a0 == a1) {
        EXPECT_LT(std::stoll(Column({rows[i - 1]}, 1)[0]), std::stoll(Column({rows[i]}, 1)[0]));
      }
    }
  }
}

TEST_F(ExchangePostgresTest, AggregationOverUnorderedExchange) {
  using namespace agg_builder;
  PlanBuilder b;
  int in = b.AddTuple(table_.types());
  int out = b.AddTuple({ColumnType(TYPE_INT), ColumnType(TYPE_BIGINT), ColumnType(TYPE_BIGINT)});
  PlanNodeSpec root =
      AggNode(2, out, {b.SlotRef(in, 0)},
              {AggExpr(CountStar(), {}), AggExpr(SumBigint(), {b.SlotRef(in, 1)})}, false, true,
              PlanBuilder::Exchange(1, in));
  ExchangePlan plan(64);
  ASSERT_OK(plan.Prepare(root, b.descriptor_table(), 1, 3));
  std::vector<std::string> rows;
  RunSenders(&plan, false, &rows);
  EXPECT_EQ("", postgres_->Compare("SELECT a, count(*), sum(b) FROM t GROUP BY a",
                                   {ColumnType(TYPE_INT), ColumnType(TYPE_BIGINT),
                                    ColumnType(TYPE_BIGINT)},
                                   rows));
}

}  // namespace
}  // namespace orvex
