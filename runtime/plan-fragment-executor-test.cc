// Copyright (c) the Orvex developers.
//
// The plan fragment executor over the plan builder's plans and the harness's
// source nodes, with a recording sink, a recording report callback and a
// report clock the tests move by hand.

#include "runtime/plan-fragment-executor.h"

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "exec/testutil/fragment-harness.h"
#include "exec/testutil/plan-builder.h"
#include "exec/testutil/plan-runner.h"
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

// Threads of the report thread's category now running.
bool ReportThreadRunning() {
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
  for (const Case& c : std::vector<Case>{{0, true, 1}, {-1, true, 1}, {5, false, 0}, {0, false, 0}}) {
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
  sink_->Release();
  open.join();
  EXPECT_FALSE(ReportThreadRunning());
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

}  // namespace
}  // namespace orvex
