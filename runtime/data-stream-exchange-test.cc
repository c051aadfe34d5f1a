// Copyright (c) the Orvex developers.
//
// Fragment instances run by plan fragment executors in one process, their
// rows exchanged through data-stream senders over a loopback backend:
// hash-partitioned sources into aggregations (PostgreSQL's GROUP BY over
// the same rows), and sorted instances into a merging exchange with offset
// and limit (PostgreSQL's ORDER BY ... OFFSET ... LIMIT, and the order of
// std::sort). A failure of the last Send reaches the done report.

#include <algorithm>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "exec/testutil/agg-builder.h"
#include "exec/testutil/fragment-harness.h"
#include "exec/testutil/plan-builder.h"
#include "exec/testutil/plan-runner.h"
#include "exec/testutil/postgres-compare.h"
#include "exec/testutil/stream-backend.h"
#include "runtime/exec-env.h"
#include "runtime/plan-fragment-executor.h"
#include "runtime/row-batch.h"
#include "runtime/runtime-state.h"

// Runs plan fragment instances on threads of one process and checks the rows that cross the
// exchange between them. The fixture builds one repeatable random table, loads it into PostgreSQL
// and deals it out in shares. A test builds its receiver requests before its sender requests,
// because a sender's destinations carry the receivers' instance ids. Run then drives both sides to
// their end and collects row texts and sender outcomes, which the tests compare with PostgreSQL's
// answer. The tests share one ExecEnv, but each starts and stops a stream backend of its own.
#define ASSERT_OK(expr)                                  \
  do {                                                   \
    ::orvex::Status _s = (expr);                         \
    ASSERT_TRUE(_s.ok()) << _s.GetErrorMsg();            \
  } while (false)

namespace orvex {
namespace {

// The exchange's plan node, the sink's dest_node_id and the key in per_exch_num_senders must all
// use this id. A sink with another id would address a receiver that is not registered.
const int EXCHANGE_NODE = 2;

class ExchangeAcrossInstancesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    InitFragmentTestProcess();
    postgres_ = new PostgresComparison();
    // A failed start is not reported here. Its message is kept in start_error_, and SetUp asserts
    // that it is empty, so every test fails with the cause.
    start_error_ = postgres_->Start();
  }
  static void TearDownTestSuite() {
    delete postgres_;
    postgres_ = nullptr;
  }

  ExchangeAcrossInstancesTest()
    : table_("t", {{"a", ColumnType(TYPE_INT)}, {"b", ColumnType(TYPE_BIGINT)},
                   {"s", ColumnType(TYPE_STRING)}}) {
    std::mt19937 rng(31);
    // The factor 7919 has no divisor in common with 3000, so i * 7919 % 3000 takes each value of
    // 0..2999 once and b covers -1500..1499. Row 0 gets -1500 and row 1 gets 1919 - 1500 = 419.
    // Another row count needs the same modulus and a factor that shares no divisor with it, or b
    // repeats.
    for (int i = 0; i < 3000; ++i) {
      std::optional<std::string> a;
      // About one row in ten keeps a NULL. The others lie in -30..30, since rng() % 61 yields
      // 0..60, which gives 61 possible values.
      if (rng() % 10 != 0) a = std::to_string(static_cast<int>(rng() % 61) - 30);
      std::string s;
      for (int n = static_cast<int>(rng() % 6); n > 0; --n) s += static_cast<char>('a' + rng() % 26);
      // b is unique: ORDER BY a, b is a total order.
      table_.AddRow({a, std::to_string(static_cast<int64_t>(i) * 7919 % 3000 - 1500), s});
    }
  }

  void SetUp() override {
    ASSERT_EQ("", start_error_) << "Could not start a PostgreSQL server to check against";
    ASSERT_EQ("", postgres_->Load(table_));
    // The backend serves the same stream manager that the executors reach through Env(), so a call
    // sent to its address finds the receivers registered in this process.
    backend_.reset(new StreamBackend(Env()->stream_mgr()));
    ASSERT_OK(backend_->Start());
  }
  void TearDown() override { backend_->Stop(); }

  static ExecEnv* Env() {
    // Created at the first call and never deleted. Every executor and backend of the process gets
    // this same instance.
    static ExecEnv* env = ExecEnv::CreateForTests().release();
    return env;
  }

  // Share 'i' of 'n' of the table's rows.
  std::unique_ptr<TestTable> Share(int i, int n) {
    std::unique_ptr<TestTable> share(new TestTable("t", table_.columns()));
    // Takes every n-th row starting at i, so the shares 0..n-1 are disjoint and together make up
    // the table. Share(1, 3) holds rows 1, 4, 7 and so on, 1000 in all; Share(0, 1) is the whole
    // table.
    for (size_t r = i; r < table_.rows().size(); r += n) share->AddRow(table_.rows()[r]);
    return share;
  }

  static TDataSink StreamSink(TPartitionType::type type, const std::vector<TExpr>& exprs) {
    TDataSink sink;
    sink.__set_type(TDataSinkType::DATA_STREAM_SINK);
    TDataStreamSink stream;
    // A stream is addressed by node id and instance id together. The node id is fixed here, while
    // the instance id comes from the request's destinations.
    stream.dest_node_id = EXCHANGE_NODE;
    stream.output_partition.type = type;
    stream.output_partition.partition_exprs = exprs;
    sink.__set_stream_sink(stream);
    return sink;
  }

  TPlanFragmentDestination Destination(const TExecPlanFragmentParams& receiver) {
    TPlanFragmentDestination dest;
    // The id is copied from the receiver's request, so that request must be complete before a
    // sender is built against it.
    dest.fragment_instance_id = receiver.fragment_instance_ctx.fragment_instance_id;
    dest.server = backend_->address();
    return dest;
  }

  // Prepares every receiver, then every sender; runs all at once; returns
  // each receiver's rows and each sender's outcome.
  void Run(const std::vector<TExecPlanFragmentParams>& receivers,
           const std::vector<TExecPlanFragmentParams>& senders,
           std::vector<std::vector<std::string>>* rows, std::vector<Status>* sender_status) {
    std::vector<std::unique_ptr<PlanFragmentExecutor>> recv_exec, send_exec;
    for (const auto& request : receivers) {
      recv_exec.emplace_back(new PlanFragmentExecutor(Env(), nullptr));
      ASSERT_OK(recv_exec.back()->Prepare(request));
    }
    for (size_t s = 0; s < senders.size(); ++s) {
      send_exec.emplace_back(new PlanFragmentExecutor(Env(), nullptr));
      ASSERT_OK(send_exec.back()->Prepare(senders[s]));
    }
    std::vector<std::future<Status>> sending;
    for (auto& executor : send_exec) {
      PlanFragmentExecutor* e = executor.get();
      // std::launch::async gives each sender a thread of its own. A deferred launch would run it
      // only at get() below, before the receivers had been started by their own get(), and a
      // sender waiting for buffer space would then never go on.
      sending.push_back(std::async(std::launch::async, [e] { return e->Open(); }));
    }
    // Sized before the threads start, because each receiver keeps a pointer to its own element.
    // Resizing the vector later would leave those pointers dangling.
    rows->assign(receivers.size(), {});
    std::vector<std::future<Status>> receiving;
    for (size_t r = 0; r < recv_exec.size(); ++r) {
      PlanFragmentExecutor* e = recv_exec[r].get();
      std::vector<std::string>* out = &(*rows)[r];
      receiving.push_back(std::async(std::launch::async, [e, out] {
        RETURN_IF_ERROR(e->Open());
        while (true) {
          RowBatch* batch = nullptr;
          RETURN_IF_ERROR(e->GetNext(&batch));
          // A null batch marks the end of the stream. Batches before it may hold any number of
          // rows, so an empty one does not end the loop.
          if (batch == nullptr) return Status::OK;
          for (int i = 0; i < batch->num_rows(); ++i) {
            out->push_back(PlanRunner::RowText(batch->GetRow(i), e->row_desc()));
          }
        }
      }));
    }
    sender_status->clear();
    // Sender failures are handed back for the caller to judge, while a receiver's failure is
    // asserted here. All threads are joined before the first Close, since they use the executors
    // until then.
    for (auto& f : sending) sender_status->push_back(f.get());
    for (auto& f : receiving) ASSERT_OK(f.get());
    for (auto& e : send_exec) e->Close();
    for (auto& e : recv_exec) e->Close();
  }

  static PostgresComparison* postgres_;
  static std::string start_error_;
  TestTable table_;
  std::unique_ptr<StreamBackend> backend_;
};

PostgresComparison* ExchangeAcrossInstancesTest::postgres_ = nullptr;
std::string ExchangeAcrossInstancesTest::start_error_;

// 2 instances of a source hash-partitioned by a into 3 instances of an
// exchange under GROUP BY a: every group is formed in one instance, so
// their union is the whole answer.
TEST_F(ExchangeAcrossInstancesTest, HashPartitionedAggregation) {
  using namespace agg_builder;
  PlanBuilder b;
  int in = b.AddTuple(table_.types());
  int out = b.AddTuple({ColumnType(TYPE_INT), ColumnType(TYPE_BIGINT), ColumnType(TYPE_BIGINT)});
  FragmentSources sources;
  std::vector<std::unique_ptr<TestTable>> shares;
  std::vector<TExecPlanFragmentParams> receivers;
  for (int r = 0; r < 3; ++r) {
    // The aggregation sits directly on the exchange and nothing merges its output afterwards. That
    // gives right answers only because the senders partition by the same column a that is grouped
    // here.
    PlanNodeSpec agg =
        AggNode(3, out, {b.SlotRef(in, 0)},
                {AggExpr(CountStar(), {}), AggExpr(SumBigint(), {b.SlotRef(in, 1)})}, false,
                true, PlanBuilder::Exchange(EXCHANGE_NODE, in));
    TExecPlanFragmentParams request =
        FragmentRequest(PlanBuilder::Flatten(agg), b.descriptor_table(), false, 64);
    // The exchange ends once this many senders have ended, so the number must match the two
    // senders built below. A larger one would leave the receiver waiting.
    request.params.per_exch_num_senders[EXCHANGE_NODE] = 2;
    receivers.push_back(request);
  }
  std::vector<TExecPlanFragmentParams> senders;
  for (int s = 0; s < 2; ++s) {
    // The sources are given a raw pointer to the share. The vector keeps the table alive until the
    // test ends, and its growth moves only the unique_ptrs, not the tables.
    shares.push_back(Share(s, 2));
    sources.Add(10 + s, shares.back().get(), 37);
    TExecPlanFragmentParams request = FragmentRequest(
        PlanBuilder::Flatten(PlanBuilder::Source(10 + s, in)), b.descriptor_table(), false, 64);
    request.fragment.__set_output_sink(
        StreamSink(TPartitionType::HASH_PARTITIONED, {b.SlotRef(in, 0)}));
    request.params.__set_sender_id(s);
    // Both senders list the receivers in the same order. A row's partition selects a destination
    // by position, so rows with equal a reach one instance whichever sender holds them.
    for (const auto& receiver : receivers) request.params.destinations.push_back(Destination(receiver));
    senders.push_back(request);
  }
  std::vector<std::vector<std::string>> rows;
  std::vector<Status> sender_status;
  Run(receivers, senders, &rows, &sender_status);
  for (const Status& status : sender_status) ASSERT_OK(status);
  std::vector<std::string> all;
  int nonempty = 0;
  for (const auto& r : rows) {
    // A group formed in two instances would show up twice in this union, with partial counts and
    // sums, and the comparison below would fail.
    all.insert(all.end(), r.begin(), r.end());
    if (!r.empty()) ++nonempty;
  }
  // The comparison alone would also pass if all rows went to a single instance, so this checks
  // that the partitioning spreads them.
  EXPECT_EQ(3, nonempty) << "61 groups should reach every instance";
  EXPECT_EQ("", postgres_->Compare("SELECT a, count(*), sum(b) FROM t GROUP BY a",
                                   {ColumnType(TYPE_INT), ColumnType(TYPE_BIGINT),
                                    ColumnType(TYPE_BIGINT)},
                                   all));
}

// 3 instances sort their shares and send them whole to one merging exchange
// with offset 7 and limit 50.
TEST_F(ExchangeAcrossInstancesTest, SortedInstancesIntoMergingExchange) {
  PlanBuilder b;
  int in = b.AddTuple(table_.types());
  int sorted = b.AddTuple(table_.types());
  FragmentSources sources;
  std::vector<std::unique_ptr<TestTable>> shares;
  // Orders by columns 0 and 1, ascending with NULLs last, as PostgreSQL does by default. The
  // offset belongs here and not in the senders' sorts, as no single instance can tell which of its
  // rows are among the first 7 overall.
  PlanNodeSpec merge = b.MergingExchange(EXCHANGE_NODE, sorted, {{0, true, false}, {1, true, false}}, 7);
  merge.Limit(50);
  TExecPlanFragmentParams receiver =
      FragmentRequest(PlanBuilder::Flatten(merge), b.descriptor_table(), false, 16);
  receiver.params.per_exch_num_senders[EXCHANGE_NODE] = 3;
  std::vector<TExecPlanFragmentParams> senders;
  for (int s = 0; s < 3; ++s) {
    shares.push_back(Share(s, 3));
    sources.Add(10 + s, shares.back().get(), 41);
    PlanNodeSpec sort = PlanBuilder::Node(TPlanNodeType::SORT_NODE, 20 + s, {sorted});
    TSortNode tsort;
    // The sort keys must match those of the merging exchange, because a merge gives a sorted
    // result only from inputs sorted the same way.
    for (int column : {0, 1}) {
      tsort.sort_info.ordering_exprs.push_back(b.SlotRef(sorted, column));
      tsort.sort_info.is_asc_order.push_back(true);
      tsort.sort_info.nulls_first.push_back(false);
    }
    // These expressions read the source tuple and fill the sort tuple, whereas the ordering
    // expressions above read the sort tuple. The exchange is declared over that tuple too, so what
    // is sent has the layout it expects.
    std::vector<TExpr> slot_exprs;
    for (int i = 0; i < 3; ++i) slot_exprs.push_back(b.SlotRef(in, i));
    tsort.sort_info.__set_sort_tuple_slot_exprs(slot_exprs);
    tsort.use_top_n = false;
    sort.tnode.__set_sort_node(tsort);
    sort.Child(PlanBuilder::Source(10 + s, in));
    TExecPlanFragmentParams request =
        FragmentRequest(PlanBuilder::Flatten(sort), b.descriptor_table(), false, 64);
    request.fragment.__set_output_sink(StreamSink(TPartitionType::UNPARTITIONED, {}));
    request.params.__set_sender_id(s);
    request.params.destinations.push_back(Destination(receiver));
    senders.push_back(request);
  }
  std::vector<std::vector<std::string>> rows;
  std::vector<Status> sender_status;
  Run({receiver}, senders, &rows, &sender_status);
  // The merge needs 7 + 50 = 57 of the 3000 rows, yet senders with rows left over must still
  // finish without an error.
  for (const Status& status : sender_status) ASSERT_OK(status);
  ASSERT_EQ(50u, rows[0].size());
  EXPECT_EQ("", postgres_->Compare("SELECT a, b, s FROM t ORDER BY a, b OFFSET 7 LIMIT 50",
                                   table_.types(), rows[0]));
  // The order: the table sorted by (a NULLs last, b) with std::sort.
  std::vector<TestTable::Row> expected = table_.rows();
  // false sorts before true, so the first member puts NULLs last; the 0 in the second member is
  // then the same for all NULL rows. A row with a = 5 and b = 419 gives (false, 5, 419). Numbers
  // are compared rather than text, in which "10" would come before "9".
  auto key = [](const TestTable::Row& row) {
    return std::make_tuple(!row[0].has_value(), row[0] ? std::stoi(*row[0]) : 0,
                           std::stoll(*row[1]));
  };
  std::sort(expected.begin(), expected.end(),
            [&](const TestTable::Row& x, const TestTable::Row& y) { return key(x) < key(y); });
  for (size_t i = 0; i < 50; ++i) {
    // Skipping the offset maps result rows 0..49 to sorted rows 7..56.
    const TestTable::Row& row = expected[i + 7];
    std::string text = (row[0] ? *row[0] : "NULL") + "|" + *row[1] + "|" + *row[2];
    EXPECT_EQ(text, rows[0][i]) << i;
  }
}

// The end of stream refused by the receiver's backend: the sending
// instance fails with that error in its done report.
TEST_F(ExchangeAcrossInstancesTest, RefusedEndOfStreamFailsTheSender) {
  PlanBuilder b;
  int in = b.AddTuple(table_.types());
  FragmentSources sources;
  std::unique_ptr<TestTable> share = Share(0, 1);
  sources.Add(10, share.get(), 500);
  TExecPlanFragmentParams receiver = FragmentRequest(
      PlanBuilder::Flatten(PlanBuilder::Exchange(EXCHANGE_NODE, in)), b.descriptor_table(), false);
  receiver.params.per_exch_num_senders[EXCHANGE_NODE] = 1;
  // The batch size decides which call is the end of stream: 3000 / 500 = 6 data calls. Changing
  // the size or the table's row count moves that call, and the index given to SetFault must
  // follow.
  TExecPlanFragmentParams sender = FragmentRequest(
      PlanBuilder::Flatten(PlanBuilder::Source(10, in)), b.descriptor_table(), false, 500);
  sender.fragment.__set_output_sink(StreamSink(TPartitionType::UNPARTITIONED, {}));
  sender.params.__set_sender_id(0);
  sender.params.destinations.push_back(Destination(receiver));
  // 3000 rows in batches of 500: data calls 0..5, the end of stream is 6.
  backend_->processor()->SetFault("TransmitData", 6, CallFault::REPLY_ERROR_STATUS);

  std::unique_ptr<PlanFragmentExecutor> recv(new PlanFragmentExecutor(Env(), nullptr));
  ASSERT_OK(recv->Prepare(receiver));
  ReportRecorder reports;
  std::unique_ptr<PlanFragmentExecutor> send(new PlanFragmentExecutor(Env(), reports.Callback()));
  ASSERT_OK(send->Prepare(sender));
  // This test drives both instances itself instead of using Run, which joins its receivers without
  // cancelling them and would not return here.
  auto receiving = std::async(std::launch::async, [&] {
    RETURN_IF_ERROR(recv->Open());
    RowBatch* batch = nullptr;
    do {
      RETURN_IF_ERROR(recv->GetNext(&batch));
    } while (batch != nullptr);
    return Status::OK;
  });
  // Open runs on the test's own thread and returns the outcome of the whole send, including the
  // refused last call.
  Status status = send->Open();
  EXPECT_EQ("fault: refused", status.GetErrorMsg());
  ASSERT_TRUE(reports.AwaitReports(1, 10000));
  std::vector<ReportRecorder::Report> done = reports.reports();
  ASSERT_TRUE(done.back().done);
  EXPECT_EQ("fault: refused", done.back().status.GetErrorMsg());
  // The consumer still waits for that sender; the query's cancellation
  // (the coordinator's, here by hand) ends it.
  EXPECT_EQ(std::future_status::timeout, receiving.wait_for(std::chrono::milliseconds(200)));
  // Cancelling makes the waiting thread return with a cancelled status. The thread is joined
  // through get() before Close, because it uses recv until then.
  recv->Cancel();
  EXPECT_TRUE(receiving.get().IsCancelled());
  send->Close();
  recv->Close();
}

}  // namespace
}  // namespace orvex
