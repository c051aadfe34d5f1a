// Copyright (c) the Orvex developers.
//
// The plan fragment executor over the plan builder's plans and the harness's
// source nodes, with a recording sink, a recording report callback and a
// report clock the tests move by hand.

#include "runtime/plan-fragment-executor.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "exec/testutil/agg-builder.h"
#include "exec/testutil/fragment-harness.h"
#include "exec/testutil/hdfs-scan-ranges.h"
#include "exec/testutil/plan-builder.h"
#include "exec/testutil/plan-runner.h"
#include "exec/testutil/postgres-compare.h"
#include "exec/testutil/test-source-node.h"
#include "runtime/exec-env.h"
#include "runtime/mem-tracker.h"
#include "runtime/row-batch.h"
#include "runtime/runtime-state.h"
#include "util/debug-util.h"
#include "util/log-capture.h"
#include "util/runtime-profile.h"
#include "util/test-util.h"
#include "util/thread.h"
#include "util/cgroups-mgr.h"
#include "util/metrics.h"
#include "util/network-util.h"
#include "util/scoped-temp-dir.h"
#include "resourcebroker/resource-broker.h"
#include "statestore/query-resource-mgr.h"

DECLARE_bool(enable_rm);

#define ASSERT_OK(expr)                                \
  do {                                                 \
    ::orvex::Status _status = (expr);                  \
    ASSERT_TRUE(_status.ok()) << _status.GetErrorMsg(); \
  } while (0)
#define EXPECT_OK(expr)                                \
  do {                                                 \
    ::orvex::Status _status = (expr);                  \
    EXPECT_TRUE(_status.ok()) << _status.GetErrorMsg(); \
  } while (0)

namespace orvex {
namespace {

// A leaf that fails where its script says: in Open, or in the GetNext calls
// with the given indexes (each with its own message).
class ErrorNode : public ExecNode {
 public:
  ErrorNode(ObjectPool* pool, const TPlanNode& tnode, const DescriptorTbl& descs,
            const Status& open_error, std::vector<Status> get_next_errors)
    : ExecNode(pool, tnode, descs),
      open_error_(open_error),
      get_next_errors_(std::move(get_next_errors)) {}
  Status Open(RuntimeState* state) override {
    RETURN_IF_ERROR(ExecNode::Open(state));
    return open_error_;
  }
  Status GetNext(RuntimeState* state, RowBatch* batch, bool* eos) override {
    size_t call = calls_++;
    if (call < get_next_errors_.size()) return get_next_errors_[call];
    *eos = true;
    return Status::OK;
  }

 private:
  Status open_error_;
  std::vector<Status> get_next_errors_;
  size_t calls_ = 0;
};

// A report task of some executor has not ended. Report threads are kept
// and listed while they wait for the next instance, so the task count, not
// the thread list, tells whether reporting is over.
bool ReportThreadRunning() { return PlanFragmentExecutor::num_report_tasks_running() > 0; }

// "/threadz" lists a thread of the report threads' category and name.
bool ReportThreadListed() {
  std::stringstream page;
  thread_manager->ThreadPathHandler({{"group", "plan-fragment-executor"}}, &page);
  return page.str().find("report-profile") != std::string::npos;
}

class FragmentExecutorTest : public ::testing::Test {
 protected:
  FragmentExecutorTest() : table_("t", {{"a", TYPE_BIGINT}, {"b", TYPE_BIGINT}}) {
    for (int i = 0; i < 2500; ++i) {
      table_.AddRow({std::to_string(i), std::to_string(i % 7)});
    }
    tuple_ = builder_.AddTuple(table_.types());
  }

  void SetUp() override {
    saved_interval_ = FLAGS_status_report_interval;
    env_ = Env();
    sources_.Add(1, &table_, 100);
  }
  void TearDown() override { FLAGS_status_report_interval = saved_interval_; }

  // Node 1 (the source) under a select keeping the rows with a < 'below'.
  TExecPlanFragmentParams SelectRequest(int64_t below, bool with_sink = true) {
    PlanNodeSpec select = PlanBuilder::Node(TPlanNodeType::SELECT_NODE, 2, {tuple_});
    select.Conjunct(ExprBuilder::Call(
        "lt", {builder_.SlotRef(tuple_, 0), ExprBuilder::IntLiteral(TYPE_BIGINT, below)}));
    select.Child(PlanBuilder::Source(1, tuple_));
    return FragmentRequest(PlanBuilder::Flatten(select), builder_.descriptor_table(), with_sink);
  }

  // Node 3, made by 'factory', alone.
  TExecPlanFragmentParams NodeRequest(ExecNode::NodeFactory factory, bool with_sink = true) {
    sources_.AddNode(3, std::move(factory));
    return FragmentRequest(PlanBuilder::Flatten(PlanBuilder::Source(3, tuple_)),
                           builder_.descriptor_table(), with_sink);
  }

  std::unique_ptr<PlanFragmentExecutor> MakeExecutor(bool with_callback = true) {
    std::unique_ptr<PlanFragmentExecutor> executor(new PlanFragmentExecutor(
        env_, with_callback ? reports_->Callback() : PlanFragmentExecutor::ReportStatusCallback()));
    executor->set_sink_factory_for_testing(RecordingSink::Factory(sink_.get()));
    return executor;
  }

  // Every row of the table with a < 'below', as text.
  std::vector<std::string> ExpectedRows(int64_t below) {
    std::vector<std::string> rows;
    for (int64_t i = 0; i < below && i < 2500; ++i) {
      rows.push_back(std::to_string(i) + "|" + std::to_string(i % 7));
    }
    return rows;
  }

  void ResetRecords() {
    sink_.reset(new SinkRecord());
    reports_.reset(new ReportRecorder());
  }

  int64_t ProcessConsumption() { return env_->process_mem_tracker()->consumption(); }

  // Opens a prepared executor without a sink and pulls every batch, adding
  // up the rows.
  static Status OpenAndCountRows(PlanFragmentExecutor* executor, int64_t* rows) {
    Status status = executor->Open();
    RowBatch* batch = nullptr;
    while (status.ok()) {
      status = executor->GetNext(&batch);
      if (batch == nullptr) break;
      *rows += batch->num_rows();
    }
    return status;
  }

  // Tuple 't' of 'b' becomes an HDFS table of one partition (id 1) at
  // 'location' holding the file "f1" with 'text'.
  static HdfsTestFile OnePartitionTable(PlanBuilder* b, int t, const std::string& location,
                                        const std::string& text) {
    HdfsTableSpec spec;
    HdfsPartitionSpec partition;
    partition.id = 1;
    partition.location = location;
    spec.partitions.push_back(partition);
    b->SetHdfsTable(t, spec);
    return HdfsTestRoot::Get()->WriteFile(1, location, "f1", text);
  }

  TestTable table_;
  PlanBuilder builder_;
  int tuple_;
  FragmentSources sources_;
  // The daemon's environment lives as long as the process: the request
  // pools' trackers hang below its process tracker for good.
  static ExecEnv* Env() {
    static ExecEnv* env = ExecEnv::CreateForTests().release();
    return env;
  }

  ExecEnv* env_;
  std::unique_ptr<SinkRecord> sink_{new SinkRecord()};
  std::unique_ptr<ReportRecorder> reports_{new ReportRecorder()};
  int saved_interval_;
};

// With a sink, Open runs the instance to its end: every batch reaches the
// sink, the last with end-of-stream (an empty tree still sends one empty
// batch), the sink is closed once in effect, and exactly one done report
// with the outcome goes out. Failures anywhere in the sink or the tree
// become the instance's status, in one done report and (except CANCELLED
// and MEM_LIMIT_EXCEEDED) in the error log.
TEST_F(FragmentExecutorTest, LifecycleWithSink) {
  struct Case {
    std::string name;
    int64_t below;             // rows kept by the select
    std::function<void(SinkRecord*)> script;
    bool prepare_fails;
    StatusCode code;     // of Open
    int sends;                 // Send calls seen
    std::string error_log;     // a substring of the error log ("" = empty log)
  };
  const std::vector<Case> cases = {
      {"rows", 2500, [](SinkRecord*) {}, false, StatusCode::OK, 3, ""},
      {"empty tree", 0, [](SinkRecord*) {}, false, StatusCode::OK, 1, ""},
      {"sink prepare", 2500, [](SinkRecord* s) { s->fail_prepare = true; }, true,
       StatusCode::INTERNAL_ERROR, 0, ""},
      {"sink open", 2500, [](SinkRecord* s) { s->fail_open = true; }, false,
       StatusCode::INTERNAL_ERROR, 0, "sink failure"},
      {"first send", 2500, [](SinkRecord* s) { s->fail_send = 0; }, false,
       StatusCode::INTERNAL_ERROR, 1, "sink failure"},
      {"end-of-stream send", 2500, [](SinkRecord* s) { s->fail_eos_send = true; }, false,
       StatusCode::INTERNAL_ERROR, 3, "sink failure"},
      {"end-of-stream send of an empty tree", 0,
       [](SinkRecord* s) { s->fail_eos_send = true; }, false, StatusCode::INTERNAL_ERROR, 1,
       "sink failure"},
      {"cancelled send", 2500,
       [](SinkRecord* s) {
         s->fail_send = 1;
         s->error = Status::CANCELLED;
       },
       false, StatusCode::CANCELLED, 2, ""},
      {"memory limit in a send", 2500,
       [](SinkRecord* s) {
         s->fail_send = 1;
         s->error = Status::MEM_LIMIT_EXCEEDED;
       },
       false, StatusCode::MEM_LIMIT_EXCEEDED, 2, "Memory Limit Exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetRecords();
    c.script(sink_.get());
    // Batches of 1024 rows: 2500 rows arrive as 1024, 1024, 452.
    TExecPlanFragmentParams request = SelectRequest(c.below);
    {
      std::unique_ptr<PlanFragmentExecutor> executor = MakeExecutor();
      Status status = executor->Prepare(request);
      if (c.prepare_fails) {
        EXPECT_EQ("sink failure", status.GetErrorMsg());
      } else {
        ASSERT_OK(status);
        status = executor->Open();
        EXPECT_EQ(c.code, status.code()) << status.GetErrorMsg();
        std::string log = executor->runtime_state()->ErrorLog();
        if (c.error_log.empty()) {
          EXPECT_EQ("", log);
        } else {
          EXPECT_NE(std::string::npos, log.find(c.error_log)) << log;
        }
        if (c.code == StatusCode::MEM_LIMIT_EXCEEDED) {
          // The usage dump names the trackers.
          EXPECT_NE(std::string::npos, log.find("Fragment " + PrintId(
                                           request.fragment_instance_ctx.fragment_instance_id)))
              << log;
        }
      }
      executor->Close();
      executor->Close();
      std::vector<ReportRecorder::Report> reports = reports_->reports();
      if (c.prepare_fails) {
        EXPECT_TRUE(reports.empty());
      } else {
        ASSERT_EQ(1u, reports.size());
        EXPECT_TRUE(reports[0].done);
        EXPECT_EQ(c.code, reports[0].status.code());
      }
    }
    EXPECT_EQ(0, ProcessConsumption());
    EXPECT_EQ(c.sends, static_cast<int>(sink_->batches.size()));
    EXPECT_EQ(1, sink_->effective_closes);
    if (c.code == StatusCode::OK) {
      EXPECT_EQ(ExpectedRows(c.below), sink_->AllRows());
      for (size_t i = 0; i < sink_->eos.size(); ++i) {
        EXPECT_EQ(i + 1 == sink_->eos.size(), sink_->eos[i]) << "send " << i;
      }
      if (c.below == 0) {
        EXPECT_TRUE(sink_->batches[0].empty());
      }
    }
  }
}

// An error in the tree's Open, and in two successive GetNext calls of a
// fragment without sink: each failing call sends one more done report, and
// every one carries the first error.
TEST_F(FragmentExecutorTest, ErrorsFromTheTree) {
  {
    TExecPlanFragmentParams request = NodeRequest(
        [](ObjectPool* pool, const TPlanNode& tnode, const DescriptorTbl& descs) -> ExecNode* {
          return new ErrorNode(pool, tnode, descs, Status("open failure"), {});
        });
    std::unique_ptr<PlanFragmentExecutor> executor = MakeExecutor();
    ASSERT_OK(executor->Prepare(request));
    Status status = executor->Open();
    EXPECT_EQ("open failure", status.GetErrorMsg());
    EXPECT_EQ("open failure", executor->runtime_state()->ErrorLog());
    ASSERT_EQ(1u, reports_->reports().size());
    EXPECT_TRUE(reports_->reports()[0].done);
    EXPECT_EQ("open failure", reports_->reports()[0].status.GetErrorMsg());
    EXPECT_EQ(0, sink_->opens);
  }
  ReportRecorder reports;
  {
    TExecPlanFragmentParams request = NodeRequest(
        [](ObjectPool* pool, const TPlanNode& tnode, const DescriptorTbl& descs) -> ExecNode* {
          return new ErrorNode(pool, tnode, descs, Status::OK,
                               {Status("first"), Status("second")});
        },
        false);
    PlanFragmentExecutor executor(env_, reports.Callback());
    ASSERT_OK(executor.Prepare(request));
    ASSERT_OK(executor.Open());
    RowBatch* batch = nullptr;
    EXPECT_EQ("first", executor.GetNext(&batch).GetErrorMsg());
    EXPECT_EQ("second", executor.GetNext(&batch).GetErrorMsg());
    EXPECT_EQ(nullptr, batch);
    std::vector<ReportRecorder::Report> sent = reports.reports();
    ASSERT_EQ(2u, sent.size());
    for (const ReportRecorder::Report& r : sent) {
      EXPECT_TRUE(r.done);
      EXPECT_EQ("first", r.status.GetErrorMsg());
    }
  }
  EXPECT_EQ(0, ProcessConsumption());
}

// Without a sink the caller pulls: batches with rows only; the end turns an
// empty batch into null; a call after the end returns null and OK, adds no
// CPU time and sends one more done report.
TEST_F(FragmentExecutorTest, GetNextWithoutSink) {
  for (int64_t below : {0, 1500, 2500}) {
    SCOPED_TRACE(below);
    ReportRecorder reports;
    PlanFragmentExecutor executor(env_, reports.Callback());
    ASSERT_OK(executor.Prepare(SelectRequest(below, false)));
    ASSERT_OK(executor.Open());
    std::vector<std::string> rows;
    RowBatch* batch = nullptr;
    int batches = 0;
    do {
      ASSERT_OK(executor.GetNext(&batch));
      if (batch == nullptr) break;
      ++batches;
      EXPECT_GT(batch->num_rows(), 0);
      for (int i = 0; i < batch->num_rows(); ++i) {
        rows.push_back(PlanRunner::RowText(batch->GetRow(i), executor.row_desc()));
      }
    } while (true);
    EXPECT_EQ(ExpectedRows(below), rows);
    EXPECT_EQ(below, executor.profile()->GetCounter("RowsProduced")->value());
    // One at the end; one more when the end came with rows, so that the
    // null batch needed a call after the end.
    int done_reports = reports.num_done();
    EXPECT_EQ(below == 0 ? 1 : 2, done_reports);
    int64_t cpu = executor.runtime_state()->total_cpu_timer()->value();
    EXPECT_GT(cpu, 0);
    ASSERT_OK(executor.GetNext(&batch));
    EXPECT_EQ(nullptr, batch);
    EXPECT_EQ(cpu, executor.runtime_state()->total_cpu_timer()->value());
    EXPECT_EQ(done_reports + 1, reports.num_done());
    for (const ReportRecorder::Report& r : reports.reports()) EXPECT_OK(r.status);
    // A second Open is refused and changes nothing.
    EXPECT_FALSE(executor.Open().ok());
    EXPECT_EQ(done_reports + 1, reports.num_done());
    executor.Close();
  }
  EXPECT_EQ(0, ProcessConsumption());
}

// Interval 0 or no callback: no report thread ever runs; the one final
// report goes out only with a callback.
TEST_F(FragmentExecutorTest, NoReportThread) {
  struct Case {
    int interval;
    bool callback;
    int reports;
  };
  const std::vector<Case> cases = {{0, true, 1}, {-1, true, 1}, {5, false, 0}, {0, false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.interval) + (c.callback ? " with callback" : ""));
    FLAGS_status_report_interval = c.interval;
    ResetRecords();
    sink_->block_in_send = true;
    std::unique_ptr<PlanFragmentExecutor> executor = MakeExecutor(c.callback);
    ASSERT_OK(executor->Prepare(SelectRequest(10)));
    Status open_status;
    std::thread open([&] { open_status = executor->Open(); });
    ASSERT_TRUE(sink_->AwaitSend(10000));
    EXPECT_FALSE(ReportThreadRunning());
    sink_->Release();
    open.join();
    ASSERT_OK(open_status);
    EXPECT_EQ(c.reports, static_cast<int>(reports_->reports().size()));
  }
  // The check above sees a report thread when one runs.
  FLAGS_status_report_interval = 5;
  ResetRecords();
  sink_->block_in_send = true;
  std::unique_ptr<PlanFragmentExecutor> executor = MakeExecutor();
  ASSERT_OK(executor->Prepare(SelectRequest(10)));
  std::thread open([&] { EXPECT_OK(executor->Open()); });
  ASSERT_TRUE(sink_->AwaitSend(10000));
  EXPECT_TRUE(ReportThreadRunning());
  EXPECT_TRUE(ReportThreadListed());
  sink_->Release();
  open.join();
  EXPECT_FALSE(ReportThreadRunning());
}

// Open does not wait for its report task to begin, so the task may begin
// after the instance has ended and its reporting stopped. However the two
// meet, each instance sends exactly its one done report, Close returns only
// after its task has ended (no task left once the executor is gone, which
// ASan would see as a use after free), and the kept threads serve instance
// after instance. Instances of an empty tree end at once; the clock never
// moves, so no periodic report is due.
TEST_F(FragmentExecutorTest, ReportTaskStartingAfterTheEnd) {
  FLAGS_status_report_interval = 1;
  const int kThreads = 4, kInstances = 100;
  ManualReportClock clock(0);
  auto worker = [&] {
    for (int i = 0; i < kInstances; ++i) {
      SinkRecord sink;
      ReportRecorder reports;
      std::unique_ptr<PlanFragmentExecutor> executor(
          new PlanFragmentExecutor(env_, reports.Callback()));
      executor->set_sink_factory_for_testing(RecordingSink::Factory(&sink));
      executor->set_report_clock_for_testing(&clock);
      ASSERT_OK(executor->Prepare(SelectRequest(0)));
      ASSERT_OK(executor->Open());
      executor->Close();
      executor.reset();
      std::vector<ReportRecorder::Report> sent = reports.reports();
      ASSERT_EQ(1u, sent.size());
      EXPECT_TRUE(sent[0].done);
      EXPECT_TRUE(sent[0].status.ok());
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(worker);
  for (std::thread& t : threads) t.join();
  EXPECT_FALSE(ReportThreadRunning());
  EXPECT_EQ(0, ProcessConsumption());
}

// Periodic reports, driven by the injected clock alone: none before
// jitter + interval, then one per interval; an instance that ends before
// jitter + interval sends only its final report.
TEST_F(FragmentExecutorTest, PeriodicReports) {
  const int jitter = 3, interval = 2;
  FLAGS_status_report_interval = interval;
  for (bool long_running : {true, false}) {
    SCOPED_TRACE(long_running ? "long running" : "short");
    ResetRecords();
    sink_->block_in_send = true;
    ManualReportClock clock(jitter);
    std::unique_ptr<PlanFragmentExecutor> executor = MakeExecutor();
    executor->set_report_clock_for_testing(&clock);
    ASSERT_OK(executor->Prepare(SelectRequest(10)));
    Status open_status;
    std::thread open([&] { open_status = executor->Open(); });
    ASSERT_TRUE(clock.AwaitWaiterAt(jitter, 10000));
    clock.AdvanceSeconds(jitter);
    ASSERT_TRUE(clock.AwaitWaiterAt(jitter + interval, 10000));
    EXPECT_EQ(0u, reports_->reports().size());
    clock.AdvanceSeconds(interval - 1);
    int periodic = 0;
    if (long_running) {
      for (int i = 1; i <= 3; ++i) {
        clock.AdvanceSeconds(1);
        ASSERT_TRUE(clock.AwaitWaiterAt(jitter + (i + 1) * interval, 10000));
        EXPECT_EQ(i, reports_->num_periodic());
        EXPECT_EQ(0, reports_->num_done());
        clock.AdvanceSeconds(interval - 1);
        // One second before the next deadline nothing more is sent.
        ASSERT_TRUE(clock.AwaitWaiterAt(jitter + (i + 1) * interval, 10000));
        EXPECT_EQ(i, reports_->num_periodic());
      }
      periodic = 3;
    }
    sink_->Release();
    open.join();
    ASSERT_OK(open_status);
    std::vector<ReportRecorder::Report> sent = reports_->reports();
    ASSERT_EQ(static_cast<size_t>(periodic + 1), sent.size());
    for (int i = 0; i < periodic; ++i) EXPECT_FALSE(sent[i].done);
    EXPECT_TRUE(sent.back().done);
    EXPECT_FALSE(ReportThreadRunning());
  }
}

// The report task is not woken before the tree is open, yet a tree whose
// Open takes long reports on time from the start of the instance's Open:
// the periodic reports come while the tree is still opening, then the done
// report once it is released.
TEST_F(FragmentExecutorTest, PeriodicReportsWhileTheTreeOpens) {
  const int jitter = 3, interval = 2;
  FLAGS_status_report_interval = interval;
  {
    // An instance before leaves its report thread waiting for the next
    // task, so this one's task goes to a waiting thread that Open does not
    // wake.
    ManualReportClock idle(0);
    std::unique_ptr<PlanFragmentExecutor> before = MakeExecutor();
    before->set_report_clock_for_testing(&idle);
    ASSERT_OK(before->Prepare(SelectRequest(0)));
    ASSERT_OK(before->Open());
    before->Close();
  }
  ResetRecords();
  BlockingSourceNode::Control control;
  control.in_open = true;
  TExecPlanFragmentParams request = NodeRequest(
      [&control](ObjectPool* pool, const TPlanNode& tnode, const DescriptorTbl& descs)
          -> ExecNode* { return new BlockingSourceNode(pool, tnode, descs, &control); });
  ManualReportClock clock(jitter);
  std::unique_ptr<PlanFragmentExecutor> executor = MakeExecutor();
  executor->set_report_clock_for_testing(&clock);
  ASSERT_OK(executor->Prepare(request));
  Status open_status;
  std::thread open([&] { open_status = executor->Open(); });
  while (!control.entered) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The task's first wait ends where Open put it, jitter after the start.
  ASSERT_TRUE(clock.AwaitWaiterAt(jitter, 10000));
  clock.AdvanceSeconds(jitter);
  ASSERT_TRUE(clock.AwaitWaiterAt(jitter + interval, 10000));
  EXPECT_EQ(0u, reports_->reports().size());
  for (int i = 1; i <= 2; ++i) {
    clock.AdvanceSeconds(interval);
    // Waiting for the next point: the report of this one is out.
    ASSERT_TRUE(clock.AwaitWaiterAt(jitter + (i + 1) * interval, 10000));
    EXPECT_EQ(i, reports_->num_periodic());
  }
  EXPECT_EQ(0, reports_->num_done()) << "the tree is still opening";
  EXPECT_EQ(0, sink_->opens);
  control.released = true;
  open.join();
  ASSERT_OK(open_status);
  ASSERT_TRUE(reports_->AwaitReports(3, 10000));
  EXPECT_EQ(1, reports_->num_done());
  EXPECT_TRUE(reports_->reports().back().done);
  executor->Close();
  EXPECT_FALSE(ReportThreadRunning());
}

// Cancel while the instance is in Open (a source blocked in GetNext, and a
// WAIT debug action at GETNEXT): CANCELLED, one done report, no CANCELLED
// line in the error log, the receivers cancelled.
TEST_F(FragmentExecutorTest, CancelDuringOpen) {
  for (bool debug_wait : {false, true}) {
    SCOPED_TRACE(debug_wait ? "WAIT debug action" : "blocking source");
    ResetRecords();
    BlockingSourceNode::Control control;
    TExecPlanFragmentParams request;
    if (debug_wait) {
      request = SelectRequest(2500);
      request.params.__set_debug_node_id(1);
      request.params.__set_debug_phase(TExecNodePhase::GETNEXT);
      request.params.__set_debug_action(TDebugAction::WAIT);
    } else {
      request = NodeRequest([&control](ObjectPool* pool, const TPlanNode& tnode,
                                       const DescriptorTbl& descs) -> ExecNode* {
        return new BlockingSourceNode(pool, tnode, descs, &control);
      });
    }
    std::unique_ptr<PlanFragmentExecutor> executor = MakeExecutor();
    ASSERT_OK(executor->Prepare(request));
    Status open_status;
    std::thread open([&] { open_status = executor->Open(); });
    if (!debug_wait) {
      while (!control.entered) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    executor->Cancel();
    open.join();
    EXPECT_TRUE(open_status.IsCancelled()) << open_status.GetErrorMsg();
    EXPECT_TRUE(executor->runtime_state()->ErrorLogIsEmpty())
        << executor->runtime_state()->ErrorLog();
    ASSERT_EQ(1u, reports_->reports().size());
    EXPECT_TRUE(reports_->reports()[0].done);
    EXPECT_TRUE(reports_->reports()[0].status.IsCancelled());
    executor->Close();
  }
}

// Cancel before Prepare, and after a failed Prepare, never stops the
// process; the pending cancellation ends a later Open with CANCELLED.
TEST_F(FragmentExecutorTest, CancelBeforePrepare) {
  {
    std::unique_ptr<PlanFragmentExecutor> executor = MakeExecutor();
    executor->Cancel();
    ASSERT_OK(executor->Prepare(SelectRequest(2500)));
    EXPECT_TRUE(executor->Open().IsCancelled());
    ASSERT_EQ(1u, reports_->reports().size());
    EXPECT_TRUE(reports_->reports()[0].status.IsCancelled());
    EXPECT_EQ(0, sink_->opens);
  }
  {
    std::unique_ptr<PlanFragmentExecutor> executor = MakeExecutor();
    TExecPlanFragmentParams request = SelectRequest(2500);
    request.params.request_pool.clear();
    EXPECT_FALSE(executor->Prepare(request).ok());
    executor->Cancel();
    executor->Cancel();
    EXPECT_TRUE(executor->Open().IsCancelled());
    executor->Close();
  }
  {
    // Cancel and Prepare racing from two threads: the instance ends
    // CANCELLED whichever comes first.
    for (int i = 0; i < 20; ++i) {
      std::unique_ptr<PlanFragmentExecutor> executor = MakeExecutor(false);
      TExecPlanFragmentParams request = SelectRequest(2500);
      std::thread cancel([&] { executor->Cancel(); });
      ASSERT_OK(executor->Prepare(request));
      cancel.join();
      EXPECT_TRUE(executor->Open().IsCancelled());
    }
  }
  EXPECT_EQ(0, ProcessConsumption());
}

// The query's memory limit: a reservation's memory_mb above 0 wins, then
// the query option mem_limit above 0, else none; each choice is logged.
TEST_F(FragmentExecutorTest, MemoryLimitTable) {
  const int64_t GiB = 1024LL * 1024 * 1024;
  struct Case {
    int memory_mb;  // -1: no reserved resource
    int64_t mem_limit;  // INT64_MIN: option not set
    int64_t limit;
    std::string line;
  };
  const int64_t UNSET = INT64_MIN;
  const std::string RES = "Using query memory limit from resource reservation: ";
  const std::string OPT = "Using query memory limit from query options: ";
  const std::vector<Case> cases = {
      {-1, UNSET, -1, ""},       {-1, 0, -1, ""},          {-1, -1, -1, ""},
      {-1, GiB, GiB, OPT + "1024.00 MB"},
      {0, UNSET, -1, ""},        {0, 0, -1, ""},           {0, -1, -1, ""},
      {0, GiB, GiB, OPT + "1024.00 MB"},
      {5, UNSET, 5 << 20, RES + "5.00 MB"}, {5, 0, 5 << 20, RES + "5.00 MB"},
      {5, -1, 5 << 20, RES + "5.00 MB"},    {5, GiB, 5 << 20, RES + "5.00 MB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("memory_mb " + std::to_string(c.memory_mb) + " mem_limit " +
                 (c.mem_limit == UNSET ? "unset" : std::to_string(c.mem_limit)));
    TExecPlanFragmentParams request = SelectRequest(10);
    if (c.memory_mb >= 0) {
      ruvel::TAllocatedResource resource;
      resource.__set_memory_mb(c.memory_mb);
      resource.__set_v_cpu_cores(1);
      request.__set_reserved_resource(resource);
    }
    if (c.mem_limit != UNSET) {
      request.fragment_instance_ctx.query_ctx.request.query_options.__set_mem_limit(c.mem_limit);
    }
    LogCapture log(1);
    PlanFragmentExecutor executor(env_, {});
    executor.set_sink_factory_for_testing(RecordingSink::Factory(sink_.get()));
    ASSERT_OK(executor.Prepare(request));
    EXPECT_EQ(c.limit, executor.runtime_state()->query_mem_tracker()->limit());
    int found = 0;
    for (const std::string& line : log.lines()) {
      if (line.find("Using query memory limit from") != std::string::npos) {
        ++found;
        EXPECT_EQ(c.line, line);
      }
    }
    EXPECT_EQ(c.line.empty() ? 0 : 1, found);
    ASSERT_OK(executor.Open());
    executor.Close();
  }
}

// Requests a peer may send that cannot run: each is refused by Prepare with
// an error naming the fault, and Close cleans up what was built.
TEST_F(FragmentExecutorTest, HostileRequests) {
  struct Case {
    std::string name;
    std::function<void(TExecPlanFragmentParams*)> damage;
    std::string message;  // a substring of the error
  };
  PlanNodeSpec exchange = PlanBuilder::Exchange(7, tuple_);
  TPlan exchange_plan = PlanBuilder::Flatten(exchange);
  const std::vector<Case> cases = {
      {"no request pool", [](TExecPlanFragmentParams* r) { r->params.request_pool.clear(); },
       "no request pool"},
      {"no descriptor table",
       [](TExecPlanFragmentParams* r) { r->__isset.desc_tbl = false; }, "no descriptor table"},
      {"no fragment", [](TExecPlanFragmentParams* r) { r->__isset.fragment = false; },
       "no plan fragment"},
      {"empty plan", [](TExecPlanFragmentParams* r) { r->fragment.plan.nodes.clear(); },
       "no plan nodes"},
      {"debug node without phase and action",
       [](TExecPlanFragmentParams* r) { r->params.__set_debug_node_id(1); },
       "without its debug phase and action"},
      {"debug node without action",
       [](TExecPlanFragmentParams* r) {
         r->params.__set_debug_node_id(1);
         r->params.__set_debug_phase(TExecNodePhase::OPEN);
       },
       "without its debug phase and action"},
      {"debug node without phase",
       [](TExecPlanFragmentParams* r) {
         r->params.__set_debug_node_id(1);
         r->params.__set_debug_action(TDebugAction::FAIL);
       },
       "without its debug phase and action"},
      {"exchange without senders entry",
       [&](TExecPlanFragmentParams* r) { r->fragment.plan = exchange_plan; },
       "Exchange node 7 of the fragment has 0 senders"},
      {"exchange with 0 senders",
       [&](TExecPlanFragmentParams* r) {
         r->fragment.plan = exchange_plan;
         r->params.per_exch_num_senders[7] = 0;
       },
       "has 0 senders"},
      {"exchange with -3 senders",
       [&](TExecPlanFragmentParams* r) {
         r->fragment.plan = exchange_plan;
         r->params.per_exch_num_senders[7] = -3;
       },
       "has -3 senders"},
      {"plan the tree builder refuses",
       [](TExecPlanFragmentParams* r) { r->fragment.plan.nodes[0].num_children = 3; },
       ""},
      {"a batch of 2^31 - 1 rows",
       [](TExecPlanFragmentParams* r) {
         r->fragment_instance_ctx.query_ctx.request.query_options.__set_batch_size(INT32_MAX);
       },
       "is above the largest of 1048576 rows"},
      {"descriptor table the builder refuses",
       [](TExecPlanFragmentParams* r) {
         r->desc_tbl.tupleDescriptors[0].byteSize = -5;
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TExecPlanFragmentParams request = SelectRequest(10);
    c.damage(&request);
    {
      std::unique_ptr<PlanFragmentExecutor> executor = MakeExecutor();
      Status status = executor->Prepare(request);
      EXPECT_FALSE(status.ok());
      EXPECT_NE(std::string::npos, status.GetErrorMsg().find(c.message)) << status.GetErrorMsg();
      executor->Cancel();
      executor->Close();
      executor->Close();
    }
    EXPECT_TRUE(reports_->reports().empty());
    EXPECT_EQ(0, ProcessConsumption());
  }
  // The one exchange entry a peer must send makes the same plan valid.
  TExecPlanFragmentParams request = SelectRequest(10);
  request.fragment.plan = exchange_plan;
  request.params.per_exch_num_senders[7] = 2;
  std::unique_ptr<PlanFragmentExecutor> executor = MakeExecutor();
  ASSERT_OK(executor->Prepare(request));
  executor->Cancel();
  EXPECT_TRUE(executor->Open().IsCancelled());
}

// What the executor adds to the instance's profile, in order: the thread
// and memory samples, "PrepareTime", the split statistics of the request's
// scan ranges, the sink's and the tree's profiles as children,
// "RowsProduced". The done report carries the same profile.
TEST_F(FragmentExecutorTest, Profile) {
  TExecPlanFragmentParams request = SelectRequest(1000);
  auto range = [](int volume, int64_t length) {
    TScanRangeParams params;
    params.scan_range.__isset.hdfs_file_split = true;
    params.scan_range.hdfs_file_split.__set_length(length);
    params.__set_volume_id(volume);
    return params;
  };
  // Two volumes; ranges of nodes the plan does not have count too.
  request.params.per_node_scan_ranges[40] = {range(0, 4096), range(3, 2048)};
  request.params.per_node_scan_ranges[41] = {range(3, 1024 * 1024)};
  std::unique_ptr<PlanFragmentExecutor> executor = MakeExecutor();
  ASSERT_OK(executor->Prepare(request));
  ASSERT_OK(executor->Open());
  RuntimeProfile* profile = executor->profile();
  EXPECT_EQ("Fragment " + PrintId(request.fragment_instance_ctx.fragment_instance_id),
            profile->name());
  std::optional<std::string> stats = profile->GetInfoString(
      "Hdfs split stats (<volume id>:<# splits>/<split lengths>)");
  ASSERT_TRUE(stats.has_value());
  // The entries in any order (the statistics are an unordered map).
  std::string entry0 = "0:1/4.00 KB ";
  std::string entry3 = "3:2/1.00 MB ";
  EXPECT_TRUE(*stats == entry0 + entry3 || *stats == entry3 + entry0) << *stats;
  struct Expected {
    std::string name;
    TCounterType::type type;
  };
  const std::vector<Expected> counters = {{"AverageThreadTokens", TCounterType::DOUBLE_VALUE},
                                          {"PrepareTime", TCounterType::TIME_NS},
                                          {"RowsProduced", TCounterType::UNIT}};
  for (const Expected& e : counters) {
    RuntimeProfile::Counter* counter = profile->GetCounter(e.name);
    ASSERT_NE(nullptr, counter) << e.name;
    EXPECT_EQ(e.type, counter->type()) << e.name;
  }
  EXPECT_EQ(1000, profile->GetCounter("RowsProduced")->value());
  EXPECT_GT(profile->GetCounter("PrepareTime")->value(), 0);
  TRuntimeProfileTree tree;
  profile->ToThrift(&tree);
  std::vector<std::string> series;
  for (const TTimeSeriesCounter& c : tree.nodes[0].time_series_counters) series.push_back(c.name);
  EXPECT_EQ((std::vector<std::string>{"MemoryUsage", "ThreadUsage"}), series);
  for (const TTimeSeriesCounter& c : tree.nodes[0].time_series_counters) {
    EXPECT_EQ(c.name == "MemoryUsage" ? TCounterType::BYTES : TCounterType::UNIT, c.type);
  }
  // Children (the tree is flattened in pre-order): the sink's, then the
  // tree's, which comes last.
  std::vector<std::string> names;
  for (const TRuntimeProfileNode& node : tree.nodes) names.push_back(node.name);
  auto sink_at = std::find(names.begin(), names.end(), "TestSink");
  auto tree_at = std::find(names.begin(), names.end(), "SELECT_NODE (id=2)");
  ASSERT_NE(names.end(), sink_at);
  ASSERT_NE(names.end(), tree_at);
  EXPECT_LT(sink_at, tree_at);
  EXPECT_EQ(names.end() - 2, tree_at);  // its child, the source, is the last node
  std::string report = reports_->last_profile();
  EXPECT_NE(std::string::npos, report.find("RowsProduced: 1.00K")) << report;
  EXPECT_NE(std::string::npos, report.find("TestSink")) << report;
  EXPECT_LT(report.find("TestSink"), report.find("(id=2)")) << report;
}

// A broker and query resource manager behind the broker interface (no
// resource manager process), with resource management on.
class FakeQueryResourceMgr : public QueryResourceMgr {
 public:
  FakeQueryResourceMgr(const TUniqueId& reservation_id, const TNetworkAddress& address,
                       const TUniqueId& query_id)
    : QueryResourceMgr(reservation_id, address, query_id) {}
  void NotifyThreadUsageChange(int delta) override {
    threads += delta;
    notifications += 1;
  }
  Status InitVcoreAcquisition(int32_t init_vcores) override {
    ++vcore_inits;
    vcores = init_vcores;
    return Status::OK;
  }
  std::atomic<int> threads{0};
  std::atomic<int> notifications{0};
  std::atomic<int> vcore_inits{0};
  std::atomic<int> vcores{0};
};

class FakeResourceBroker : public ResourceBroker {
 public:
  bool GetQueryResourceMgr(const TUniqueId& query_id, const TUniqueId& reservation_id,
                           const TNetworkAddress& address, QueryResourceMgr** mgr) override {
    std::lock_guard<std::mutex> l(lock);
    ++gets;
    auto& entry = mgrs[query_id];
    bool created = entry == nullptr;
    if (created) entry.reset(new FakeQueryResourceMgr(reservation_id, address, query_id));
    ++registered[query_id];
    *mgr = entry.get();
    return created;
  }
  void UnregisterQueryResourceMgr(const TUniqueId& query_id) override {
    std::lock_guard<std::mutex> l(lock);
    ++unregisters;
    EXPECT_GT(registered[query_id]--, 0);
  }
  std::mutex lock;
  int gets = 0;
  int unregisters = 0;
  std::map<TUniqueId, std::unique_ptr<FakeQueryResourceMgr>> mgrs;
  std::map<TUniqueId, int> registered;
};

class ResourceMgmtTest : public FragmentExecutorTest {
 protected:
  void SetUp() override {
    FragmentExecutorTest::SetUp();
    saved_enable_rm_ = FLAGS_enable_rm;
    FLAGS_enable_rm = true;
  }
  void TearDown() override {
    env_->SetResourceMgmtForTests(nullptr, nullptr);
    FLAGS_enable_rm = saved_enable_rm_;
    FragmentExecutorTest::TearDown();
  }

  // 'request' then holds 'vcores' reserved cores (no memory) of reservation
  // 77:78.
  static void Reserve(int vcores, TExecPlanFragmentParams* request) {
    ruvel::TAllocatedResource resource;
    resource.reservation_id.__set_hi(77);
    resource.reservation_id.__set_lo(78);
    resource.__set_v_cpu_cores(vcores);
    resource.__set_memory_mb(0);
    request->__set_reserved_resource(resource);
    request->__set_local_resource_address(MakeNetworkAddress("localhost", 15001));
  }

  // A fake broker and a cgroups manager over the plain directories of 'dir'
  // (the staging cgroup's tasks file written), installed in the
  // environment, which owns them.
  void UseFakeHierarchy(const ScopedTempDir& dir, Metrics* metrics, FakeResourceBroker** broker,
                        CgroupsMgr** cgroups) {
    *broker = new FakeResourceBroker();
    *cgroups = new CgroupsMgr(metrics);
    env_->SetResourceMgmtForTests(std::unique_ptr<ResourceBroker>(*broker),
                                  std::unique_ptr<CgroupsMgr>(*cgroups));
    ASSERT_OK((*cgroups)->Init(dir.path(), "staging"));
    dir.WriteFile("staging/tasks", "");
  }

  // Two instances of one query holding 'vcores' reserved cores each.
  std::vector<TExecPlanFragmentParams> Instances(int vcores) {
    TExecPlanFragmentParams first = SelectRequest(100);
    Reserve(vcores, &first);
    TExecPlanFragmentParams second = first;
    second.fragment_instance_ctx.fragment_instance_id.lo += 1;
    return {first, second};
  }

  // Runs both instances to their end; Close of each, then destruction.
  void RunBoth(const std::vector<TExecPlanFragmentParams>& requests,
               const std::function<void()>& after_prepare,
               const std::function<void()>& after_close) {
    std::vector<std::unique_ptr<PlanFragmentExecutor>> executors;
    for (const TExecPlanFragmentParams& request : requests) {
      executors.push_back(MakeExecutor());
      ASSERT_OK(executors.back()->Prepare(request));
    }
    after_prepare();
    for (auto& executor : executors) ASSERT_OK(executor->Open());
    for (auto& executor : executors) executor->Close();
    after_close();
    executors.clear();
  }

  bool saved_enable_rm_;
};

// In a hierarchy of plain directories the first instance of a query fails
// to set the CPU shares (its new cgroup has no kernel files) and is still
// counted off its cgroup at Close; once the test has written the kernel's
// tasks file, the query's later instances run: one resource manager per
// query, vcore acquisition started once, thread usage +1/-1 balanced, one
// cgroup unregistration per instance and one broker unregistration per
// instance that got the manager.
TEST_F(ResourceMgmtTest, BrokerAndCgroupsInAFakeHierarchy) {
  ScopedTempDir dir;
  Metrics metrics;
  FakeResourceBroker* broker = nullptr;
  CgroupsMgr* cgroups = nullptr;
  ASSERT_NO_FATAL_FAILURE(UseFakeHierarchy(dir, &metrics, &broker, &cgroups));
  std::vector<TExecPlanFragmentParams> requests = Instances(2);
  TExecPlanFragmentParams third = requests[1];
  third.fragment_instance_ctx.fragment_instance_id.lo += 1;
  requests.push_back(third);
  const TUniqueId query_id = requests[0].fragment_instance_ctx.query_ctx.query_id;
  const std::string cgroup = CgroupsMgr::UniqueIdToCgroup(PrintId(query_id, "_"));
  LogCapture log;
  {
    std::unique_ptr<PlanFragmentExecutor> first = MakeExecutor();
    Status status = first->Prepare(requests[0]);
    EXPECT_EQ("CGroup " + dir.path() + "/" + cgroup + " does not have a /tasks file",
              status.GetErrorMsg());
    EXPECT_EQ(0, broker->gets);
    EXPECT_EQ(1, cgroups->num_active_cgroups());
    dir.WriteFile(cgroup + "/tasks", "");
    RunBoth(
        {requests[1], requests[2]},
        [&] {
          EXPECT_EQ(2, broker->gets);
          ASSERT_EQ(1u, broker->mgrs.size());
          FakeQueryResourceMgr* mgr = broker->mgrs.begin()->second.get();
          EXPECT_EQ(1, mgr->vcore_inits);
          EXPECT_EQ(2, mgr->vcores);
          EXPECT_EQ(2, mgr->threads);
          EXPECT_EQ(77, mgr->reservation_id().hi);
          EXPECT_EQ(78, mgr->reservation_id().lo);
          // The second instance's memory limit is the process's: memory_mb 0.
          EXPECT_EQ(1, cgroups->num_active_cgroups());
        },
        [&] {
          FakeQueryResourceMgr* mgr = broker->mgrs.begin()->second.get();
          EXPECT_EQ(0, mgr->threads);
          EXPECT_EQ(4, mgr->notifications);
          EXPECT_EQ(0, broker->unregisters);
        });
    first->Close();
  }
  EXPECT_EQ(2, broker->unregisters);
  EXPECT_EQ(0, broker->registered[query_id]);
  int unregistrations = 0;
  for (const std::string& line : log.lines()) {
    unregistrations += line.rfind("Unregistering fragment ", 0) == 0;
  }
  EXPECT_EQ(3, unregistrations);
  // A plain directory holding files cannot be removed: that error is
  // ignored, and the cgroup stays counted.
  EXPECT_EQ(1, cgroups->num_active_cgroups());
  EXPECT_EQ(0, ProcessConsumption());
}

// Scanners of an instance in a cgroup run on threads made for that scan and
// moved into the cgroup; every thread the cgroup's tasks file names has
// ended once the instance is closed. A kept thread (as scans outside a
// cgroup use) would stay in the cgroup after the query, and the cgroup could
// not be removed while it lives.
TEST_F(ResourceMgmtTest, ScannerThreadsInACgroupAreTheScansOwn) {
  ScopedTempDir dir;
  Metrics metrics;
  FakeResourceBroker* broker = nullptr;
  CgroupsMgr* cgroups = nullptr;
  ASSERT_NO_FATAL_FAILURE(UseFakeHierarchy(dir, &metrics, &broker, &cgroups));
  PlanBuilder b;
  int t = b.AddTuple({TYPE_STRING});
  std::string text;
  for (int i = 0; i < 3000; ++i) text += "row" + std::to_string(i) + "\n";
  HdfsTestFile file = OnePartitionTable(&b, t, "/warehouse/executor-cgroup/p1", text);
  TExecPlanFragmentParams request =
      FragmentRequest(PlanBuilder::Flatten(PlanBuilder::HdfsScan(5, t)), b.descriptor_table(),
                      false);
  request.params.per_node_scan_ranges[5] = RandomSplits(file, 4, 11);
  Reserve(2, &request);
  const std::string cgroup = CgroupsMgr::UniqueIdToCgroup(
      PrintId(request.fragment_instance_ctx.query_ctx.query_id, "_"));
  // The query's first instance makes the cgroup's directory and fails for
  // want of the kernel's tasks file, which the test then writes.
  PlanFragmentExecutor first(env_, {});
  EXPECT_FALSE(first.Prepare(request).ok());
  dir.WriteFile(cgroup + "/tasks", "");
  request.fragment_instance_ctx.fragment_instance_id.lo += 1;
  {
    PlanFragmentExecutor executor(env_, {});
    ASSERT_OK(executor.Prepare(request));
    int64_t rows = 0;
    ASSERT_OK(OpenAndCountRows(&executor, &rows));
    EXPECT_EQ(3000, rows);
    executor.Close();
  }
  std::istringstream tasks(ReadFile(dir.path() + "/" + cgroup + "/tasks"));
  int tids = 0;
  for (std::string tid; std::getline(tasks, tid);) {
    ++tids;
    EXPECT_FALSE(std::filesystem::exists("/proc/self/task/" + tid))
        << "thread " << tid << " is still in the closed instance's cgroup";
  }
  EXPECT_GE(tids, 1);
  first.Close();
  env_->disk_io_mgr()->GcIoBuffers();
  EXPECT_EQ(0, ProcessConsumption());
}

TEST_F(ResourceMgmtTest, HostHierarchy) {
  static const char* const CPU_HIERARCHY = "/sys/fs/cgroup/cpu";
  if (access((std::string(CPU_HIERARCHY) + "/cpu.shares").c_str(), W_OK) != 0 ||
      access((std::string(CPU_HIERARCHY) + "/tasks").c_str(), W_OK) != 0) {
    GTEST_SKIP() << CPU_HIERARCHY << " is not a writable cgroup v1 cpu hierarchy";
  }
  std::string root =
      std::string(CPU_HIERARCHY) + "/orvex-executor-test-" + std::to_string(getpid());
  ASSERT_EQ(0, mkdir(root.c_str(), 0755)) << root;
  {
    Metrics metrics;
    FakeResourceBroker* broker = new FakeResourceBroker();
    CgroupsMgr* cgroups = new CgroupsMgr(&metrics);
    Status init = cgroups->Init(root, "staging");
    env_->SetResourceMgmtForTests(std::unique_ptr<ResourceBroker>(broker),
                                  std::unique_ptr<CgroupsMgr>(cgroups));
    ASSERT_OK(init);
    std::vector<TExecPlanFragmentParams> requests = Instances(3);
    const std::string cgroup = CgroupsMgr::UniqueIdToCgroup(
        PrintId(requests[0].fragment_instance_ctx.query_ctx.query_id, "_"));
    RunBoth(
        requests,
        [&] { EXPECT_EQ("3072\n", ReadFile(root + "/" + cgroup + "/cpu.shares")); },
        [&] {
          EXPECT_FALSE(std::filesystem::exists(root + "/" + cgroup));
          EXPECT_EQ(0, cgroups->num_active_cgroups());
        });
    env_->SetResourceMgmtForTests(nullptr, nullptr);
  }
  EXPECT_EQ(0, rmdir((root + "/staging").c_str()));
  EXPECT_EQ(0, rmdir(root.c_str()));
}

TEST_F(ResourceMgmtTest, NoBrokerRefusesTheReservation) {
  std::vector<TExecPlanFragmentParams> requests = Instances(1);
  std::unique_ptr<PlanFragmentExecutor> executor = MakeExecutor();
  Status status = executor->Prepare(requests[0]);
  EXPECT_NE(std::string::npos, status.GetErrorMsg().find("without the resource broker"))
      << status.GetErrorMsg();
}

// The broker's own bookkeeping: one manager per query, created by its first
// request, deleted with its last unregistration.
TEST(ResourceBrokerTest, QueryResourceMgrsAreCounted) {
  Metrics metrics;
  ResourceBroker broker({MakeNetworkAddress("localhost", 2)}, MakeNetworkAddress("localhost", 1),
                        &metrics);
  TUniqueId q1, q2;
  q1.__set_hi(1);
  q2.__set_hi(2);
  QueryResourceMgr* a = nullptr;
  QueryResourceMgr* b = nullptr;
  QueryResourceMgr* c = nullptr;
  TNetworkAddress address = MakeNetworkAddress("localhost", 2);
  EXPECT_TRUE(broker.GetQueryResourceMgr(q1, q1, address, &a));
  EXPECT_FALSE(broker.GetQueryResourceMgr(q1, q1, address, &b));
  EXPECT_EQ(a, b);
  EXPECT_TRUE(broker.GetQueryResourceMgr(q2, q2, address, &c));
  EXPECT_NE(a, c);
  EXPECT_EQ(q1, a->query_id());
  broker.UnregisterQueryResourceMgr(q1);
  broker.UnregisterQueryResourceMgr(q1);
  // Gone: the next request creates a new one.
  EXPECT_TRUE(broker.GetQueryResourceMgr(q1, q1, address, &b));
  broker.UnregisterQueryResourceMgr(q1);
  // q2 is still registered and goes with the broker.
}

// 200 instances on eight threads, cancelled at random points from other
// threads, with report callbacks that cancel and periodic reports on a
// clock another thread moves: every thread joined, every tracker at 0.
TEST_F(FragmentExecutorTest, CancelStress) {
  FLAGS_status_report_interval = 1;
  ManualReportClock clock(0);
  std::atomic<bool> stop_clock{false};
  std::thread ticker([&] {
    while (!stop_clock) {
      clock.AdvanceSeconds(1);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  const int kInstances = 200, kThreads = 8;
  std::atomic<int> next{0};
  std::atomic<int> cancelled{0}, completed{0};
  auto worker = [&](int seed) {
    std::mt19937 rng(seed);
    for (int i = next++; i < kInstances; i = next++) {
      TExecPlanFragmentParams request = SelectRequest(rng() % 2500);
      SinkRecord sink;
      ReportRecorder reports;
      std::unique_ptr<PlanFragmentExecutor> executor(
          new PlanFragmentExecutor(env_, reports.Callback()));
      PlanFragmentExecutor* raw = executor.get();
      int mode = rng() % 4;
      if (mode == 3) reports.set_action([raw](const ReportRecorder::Report&) { raw->Cancel(); });
      executor->set_sink_factory_for_testing(RecordingSink::Factory(&sink));
      executor->set_report_clock_for_testing(&clock);
      int delay_us = rng() % 3000;
      std::thread canceller([raw, delay_us, mode] {
        if (mode == 0) return;
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
        raw->Cancel();
      });
      if (mode == 1) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
      Status status = executor->Prepare(request);
      if (status.ok()) status = executor->Open();
      canceller.join();
      executor->Close();
      if (status.IsCancelled()) {
        ++cancelled;
      } else if (status.ok()) {
        ++completed;
      } else {
        ADD_FAILURE() << status.GetErrorMsg();
      }
      // A periodic report racing the first error carries it and so is a
      // done report too; no report with OK follows an error.
      int done = 0;
      bool error_seen = false;
      for (const ReportRecorder::Report& r : reports.reports()) {
        done += r.done;
        if (!r.status.ok()) {
          error_seen = true;
          EXPECT_TRUE(r.done);
          EXPECT_EQ(status.code(), r.status.code());
        } else {
          EXPECT_FALSE(error_seen);
        }
      }
      if (status.ok()) {
        EXPECT_EQ(1, done);
      } else {
        EXPECT_GE(done, 1);
      }
      EXPECT_EQ(1, sink.effective_closes);
      executor.reset();
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(worker, t + 1);
  for (std::thread& t : threads) t.join();
  stop_clock = true;
  ticker.join();
  EXPECT_EQ(kInstances, cancelled + completed);
  EXPECT_FALSE(ReportThreadRunning());
  EXPECT_EQ(0, ProcessConsumption());
}

// End to end in one process: a request built by the plan builder (source ->
// select -> aggregation, into the recording sink) through Prepare, Open and
// Close; the sink's rows equal PostgreSQL's answer over the same CSV, and
// the done report carries the profile.
TEST_F(FragmentExecutorTest, AggregationAgainstPostgres) {
  using namespace agg_builder;
  PostgresComparison postgres;
  ASSERT_EQ("", postgres.Start()) << "Could not start a PostgreSQL server to check against";
  ASSERT_EQ("", postgres.Load(table_));
  int out = builder_.AddTuple({TYPE_BIGINT, TYPE_BIGINT, TYPE_BIGINT, TYPE_BIGINT});
  PlanNodeSpec select = PlanBuilder::Node(TPlanNodeType::SELECT_NODE, 2, {tuple_});
  select.Conjunct(ExprBuilder::Call(
      "lt", {builder_.SlotRef(tuple_, 0), ExprBuilder::IntLiteral(TYPE_BIGINT, 1777)}));
  select.Child(PlanBuilder::Source(1, tuple_));
  PlanNodeSpec aggregation =
      AggNode(3, out, {builder_.SlotRef(tuple_, 1)},
              {AggExpr(CountStar(), {}), AggExpr(SumBigint(), {builder_.SlotRef(tuple_, 0)}),
               AggExpr(MinMaxBigint(false), {builder_.SlotRef(tuple_, 0)})},
              false, true, select);
  TExecPlanFragmentParams request =
      FragmentRequest(PlanBuilder::Flatten(aggregation), builder_.descriptor_table(), true, 64);
  {
    std::unique_ptr<PlanFragmentExecutor> executor = MakeExecutor();
    ASSERT_OK(executor->Prepare(request));
    ASSERT_OK(executor->Open());
    executor->Close();
  }
  EXPECT_EQ(0, ProcessConsumption());
  std::vector<std::string> rows = sink_->AllRows();
  EXPECT_EQ(7u, rows.size());
  EXPECT_EQ("", postgres.Compare("SELECT b, count(*), sum(a), max(a) FROM t WHERE a < 1777 "
                                 "GROUP BY b",
                                 {TYPE_BIGINT, TYPE_BIGINT, TYPE_BIGINT, TYPE_BIGINT}, rows));
  ASSERT_EQ(1u, reports_->reports().size());
  EXPECT_TRUE(reports_->reports()[0].done);
  EXPECT_OK(reports_->reports()[0].status);
  std::string profile = reports_->last_profile();
  // (The time series print only once sampled.)
  for (const char* text : {"AverageThreadTokens", "PrepareTime", "RowsProduced: 7", "TestSink",
                           "AGGREGATION_NODE (id=3)"}) {
    EXPECT_NE(std::string::npos, profile.find(text)) << text << " in\n" << profile;
  }
}

// An HDFS scan node with no entry in per_node_scan_ranges gets an empty list
// and scans nothing; the same scan with one range of a file reads it.
TEST_F(FragmentExecutorTest, ScanNodeRanges) {
  PlanBuilder b;
  int t = b.AddTuple({TYPE_STRING});
  HdfsTestFile file = OnePartitionTable(&b, t, "/warehouse/executor-scan/p1", "abc\ndef\n");
  TExecPlanFragmentParams request =
      FragmentRequest(PlanBuilder::Flatten(PlanBuilder::HdfsScan(5, t)), b.descriptor_table(),
                      false);
  for (bool with_range : {false, true}) {
    SCOPED_TRACE(with_range ? "one range" : "no entry");
    if (with_range) request.params.per_node_scan_ranges[5] = RandomSplits(file, 1, 1);
    PlanFragmentExecutor executor(env_, {});
    ASSERT_OK(executor.Prepare(request));
    // The list was read while preparing: the request may go now.
    TExecPlanFragmentParams gone = request;
    request = TExecPlanFragmentParams();
    int64_t rows = 0;
    Status status = OpenAndCountRows(&executor, &rows);
    request = gone;
    ASSERT_OK(status);
    EXPECT_EQ(with_range ? 2 : 0, rows);
    executor.Close();
  }
  // The I/O manager keeps the scan's freed buffers for reuse, charged to the
  // process; the later tests count the process's consumption from zero.
  env_->disk_io_mgr()->GcIoBuffers();
  EXPECT_EQ(0, ProcessConsumption());
}

}  // namespace
}  // namespace orvex

namespace orvex {
namespace {

// A plan of bare nodes of these types, ids from 0.
TPlan PlanOf(const std::vector<TPlanNodeType::type>& types) {
  TPlan plan;
  for (size_t i = 0; i < types.size(); ++i) {
    TPlanNode node;
    node.node_id = static_cast<int>(i);
    node.node_type = types[i];
    plan.nodes.push_back(node);
  }
  return plan;
}

// An HDFS split of 'length' bytes, or (length -1) an HBase range.
TScanRange RangeOf(int64_t length) {
  TScanRange range;
  if (length >= 0) {
    range.__isset.hdfs_file_split = true;
    range.hdfs_file_split.length = length;
  } else {
    range.__isset.hbase_key_range = true;
  }
  return range;
}

// Which instances compile: only the shapes whose rows are bounded by a few
// HDFS bytes, or that hand the compiler nothing, run interpreted.
TEST(CompilingPaysTest, PlanShapes) {
  using T = TPlanNodeType;
  struct Case {
    const char* name;
    std::vector<T::type> nodes;
    std::vector<int64_t> split_lengths;  // -1: an HBase range
    int64_t threshold;
    bool compiles;
  };
  const int64_t kMiB = 1024 * 1024;
  const std::vector<Case> cases = {
      {"exchange alone (a root)", {T::EXCHANGE_NODE}, {}, kMiB, false},
      {"sort over an exchange", {T::SORT_NODE, T::EXCHANGE_NODE}, {}, kMiB, false},
      {"union of constants", {T::UNION_NODE}, {}, kMiB, false},
      {"tiny scan", {T::HDFS_SCAN_NODE}, {100, 200}, kMiB, false},
      {"scan at the bound", {T::HDFS_SCAN_NODE}, {kMiB}, kMiB, false},
      {"scan one byte over", {T::HDFS_SCAN_NODE}, {kMiB / 2, kMiB / 2 + 1}, kMiB, true},
      {"tiny scan, bound off", {T::HDFS_SCAN_NODE}, {100}, 0, true},
      {"aggregation over a tiny scan",
       {T::AGGREGATION_NODE, T::SELECT_NODE, T::HDFS_SCAN_NODE}, {10}, kMiB, false},
      {"aggregation over an exchange", {T::AGGREGATION_NODE, T::EXCHANGE_NODE}, {}, kMiB, true},
      {"hash join of tiny scans",
       {T::HASH_JOIN_NODE, T::HDFS_SCAN_NODE, T::HDFS_SCAN_NODE}, {10, 10}, kMiB, true},
      {"aggregation over a cross join of constants",
       {T::AGGREGATION_NODE, T::CROSS_JOIN_NODE, T::UNION_NODE, T::UNION_NODE}, {}, kMiB, true},
      {"aggregation over constants only", {T::AGGREGATION_NODE, T::UNION_NODE}, {}, kMiB, true},
      {"scan with an HBase range", {T::HDFS_SCAN_NODE}, {10, -1}, kMiB, true},
      {"scan beside an HBase scan", {T::UNION_NODE, T::HDFS_SCAN_NODE, T::HBASE_SCAN_NODE},
       {10}, kMiB, true},
  };
  const int64_t saved = FLAGS_codegen_small_input_bytes;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FLAGS_codegen_small_input_bytes = c.threshold;
    TExecPlanFragmentParams request;
    request.__isset.fragment = true;
    request.fragment.plan = PlanOf(c.nodes);
    std::vector<TScanRangeParams>& ranges = request.params.per_node_scan_ranges[0];
    for (int64_t length : c.split_lengths) {
      TScanRangeParams range;
      range.scan_range = RangeOf(length);
      ranges.push_back(range);
    }
    EXPECT_EQ(c.compiles, PlanFragmentExecutor::CompilingPays(request));
  }
  FLAGS_codegen_small_input_bytes = saved;
  TExecPlanFragmentParams no_fragment;
  EXPECT_TRUE(PlanFragmentExecutor::CompilingPays(no_fragment));
}

// The root of a whole query: its exchanges are bounded when no fragment
// joins or reads anything but HDFS, and the bound covers every split.
TEST(CompilingPaysTest, RootOfAQuery) {
  using T = TPlanNodeType;
  struct Case {
    const char* name;
    std::vector<std::vector<T::type>> fragments;
    std::vector<int64_t> split_lengths;  // -1: an HBase range
    bool compiles;
  };
  const int64_t kMiB = 1024 * 1024;
  const std::vector<Case> cases = {
      {"exchange root over a tiny scan", {{T::EXCHANGE_NODE}, {T::HDFS_SCAN_NODE}}, {10}, false},
      {"merge aggregation over tiny pre-aggregations",
       {{T::AGGREGATION_NODE, T::EXCHANGE_NODE}, {T::AGGREGATION_NODE, T::HDFS_SCAN_NODE}},
       {10, 20, 30}, false},
      {"three fragments, tiny",
       {{T::SORT_NODE, T::EXCHANGE_NODE},
        {T::AGGREGATION_NODE, T::EXCHANGE_NODE},
        {T::AGGREGATION_NODE, T::HDFS_SCAN_NODE}},
       {10}, false},
      {"merge aggregation over large input",
       {{T::AGGREGATION_NODE, T::EXCHANGE_NODE}, {T::AGGREGATION_NODE, T::HDFS_SCAN_NODE}},
       {kMiB, 1}, true},
      {"a join below the root",
       {{T::AGGREGATION_NODE, T::EXCHANGE_NODE},
        {T::HASH_JOIN_NODE, T::HDFS_SCAN_NODE, T::EXCHANGE_NODE},
        {T::HDFS_SCAN_NODE}},
       {10, 10}, true},
      {"a cross join below the root",
       {{T::AGGREGATION_NODE, T::EXCHANGE_NODE},
        {T::CROSS_JOIN_NODE, T::HDFS_SCAN_NODE, T::HDFS_SCAN_NODE}},
       {10, 10}, true},
      {"an HBase range", {{T::AGGREGATION_NODE, T::EXCHANGE_NODE}, {T::HDFS_SCAN_NODE}},
       {10, -1}, true},
      {"an HBase scan", {{T::AGGREGATION_NODE, T::EXCHANGE_NODE}, {T::HBASE_SCAN_NODE}}, {},
       true},
      {"aggregation over constants only", {{T::AGGREGATION_NODE, T::EXCHANGE_NODE}, {T::UNION_NODE}},
       {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<TPlanFragment> fragments;
    for (const auto& nodes : c.fragments) {
      TPlanFragment fragment;
      fragment.plan = PlanOf(nodes);
      fragments.push_back(fragment);
    }
    std::map<int32_t, std::vector<TScanRangeLocations>> ranges;
    for (int64_t length : c.split_lengths) {
      TScanRangeLocations range;
      range.scan_range = RangeOf(length);
      ranges[1].push_back(range);
    }
    EXPECT_EQ(c.compiles, PlanFragmentExecutor::RootCompilingPays(fragments, ranges));
  }
}

// A tiny scan with a filter gives the same rows interpreted (the default)
// and compiled (the bound turned off); only the compiled run has a code
// generator, and the query option still turns compiling off.
TEST_F(FragmentExecutorTest, TinyScanRunsInterpretedWithTheSameRows) {
  PlanBuilder b;
  int t = b.AddTuple({TYPE_BIGINT, TYPE_STRING});
  std::string text;
  for (int i = 0; i < 40; ++i) text += std::to_string(i) + ",k" + std::to_string(i % 3) + "\n";
  HdfsTestFile file = OnePartitionTable(&b, t, "/warehouse/executor-tiny/p1", text);
  PlanNodeSpec scan = PlanBuilder::HdfsScan(5, t);
  scan.Conjunct(ExprBuilder::Call(
      "lt", {b.SlotRef(t, 0), ExprBuilder::IntLiteral(TYPE_BIGINT, 17)}));
  TExecPlanFragmentParams request =
      FragmentRequest(PlanBuilder::Flatten(scan), b.descriptor_table(), false);
  request.params.per_node_scan_ranges[5] = RandomSplits(file, 1, 1);
  const int64_t saved = FLAGS_codegen_small_input_bytes;
  struct Run {
    int64_t bound;
    bool disable_codegen;
    bool has_codegen;
  };
  std::vector<std::vector<std::string>> results;
  for (const Run& run : std::vector<Run>{{1024 * 1024, false, false}, {0, false, true},
                                         {0, true, false}}) {
    SCOPED_TRACE("bound " + std::to_string(run.bound) +
                 (run.disable_codegen ? ", disable_codegen" : ""));
    FLAGS_codegen_small_input_bytes = run.bound;
    request.fragment_instance_ctx.query_ctx.request.query_options.__set_disable_codegen(
        run.disable_codegen);
    PlanFragmentExecutor executor(env_, {});
    ASSERT_OK(executor.Prepare(request));
    EXPECT_EQ(run.has_codegen, executor.runtime_state()->codegen() != nullptr);
    Status status = executor.Open();
    std::vector<std::string> rows;
    RowBatch* batch = nullptr;
    while (status.ok()) {
      status = executor.GetNext(&batch);
      if (batch == nullptr) break;
      for (int i = 0; i < batch->num_rows(); ++i) {
        rows.push_back(PrintRow(batch->GetRow(i), executor.row_desc()));
      }
    }
    ASSERT_OK(status);
    std::sort(rows.begin(), rows.end());
    results.push_back(rows);
    executor.Close();
  }
  FLAGS_codegen_small_input_bytes = saved;
  ASSERT_EQ(3u, results.size());
  EXPECT_EQ(17u, results[0].size());
  EXPECT_EQ(results[0], results[1]);
  EXPECT_EQ(results[0], results[2]);
  env_->disk_io_mgr()->GcIoBuffers();
  EXPECT_EQ(0, ProcessConsumption());
}

}  // namespace
}  // namespace orvex
