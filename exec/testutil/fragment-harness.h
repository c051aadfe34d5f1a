// Copyright (c) the Orvex developers.
//
// Fragment instances run through the plan fragment executor in one test
// process: execution requests built from the plan builder's plans, a sink
// that records what it is sent and fails or blocks where a test says, a
// report callback that records every report, and a report clock the test
// moves by hand.
//
//   FragmentSources sources;
//   sources.Add(1, &table);
//   TExecPlanFragmentParams request = FragmentRequest(plan, b.descriptor_table());
//   SinkRecord record;
//   PlanFragmentExecutor executor(env.get(), reports.Callback());
//   executor.set_sink_factory_for_testing(RecordingSink::Factory(&record));
//   ASSERT_OK(executor.Prepare(request));

#ifndef ORVEX_EXEC_TESTUTIL_FRAGMENT_HARNESS_H
#define ORVEX_EXEC_TESTUTIL_FRAGMENT_HARNESS_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/status.h"
#include "exec/data-sink.h"
#include "exec/exec-node.h"
#include "exec/testutil/test-source-node.h"
#include "generated/OrvexInternalService_types.h"
#include "generated/PlanNodes_types.h"
#include "runtime/plan-fragment-executor.h"

namespace orvex {

class PlanFragmentExecutor;

// The request of one fragment instance of 'plan': query and instance ids of
// their own, request pool "default-pool", code generation off, batches of
// 'batch_size' rows, and a sink when 'with_sink' (a table sink; tests hand
// their own through RecordingSink::Factory).
TExecPlanFragmentParams FragmentRequest(const TPlan& plan, const TDescriptorTable& descs,
                                        bool with_sink = true, int batch_size = 1024);

// The request of instance ('query_hi', 'instance_lo') of 'plan' as a
// coordinator at 'coord' sends it to a backend: FragmentRequest's, with the
// instance's rows going to an UNPARTITIONED stream for node 9 as sender 0
// (tests hand their own sink through RecordingSink::Factory) and backend
// number 'instance_lo'.
TExecPlanFragmentParams RemoteFragmentRequest(const TPlan& plan, const TDescriptorTable& descs,
                                              const TNetworkAddress& coord, int64_t query_hi,
                                              int64_t instance_lo);

// While it lives, plan nodes with the ids added here are made by it: test
// sources over tables, or nodes of the test's own. One at a time per
// process.
class FragmentSources {
 public:
  FragmentSources();
  ~FragmentSources();
  FragmentSources(const FragmentSources&) = delete;
  FragmentSources& operator=(const FragmentSources&) = delete;

  void Add(int node_id, const TestTable* table, int rows_per_batch = 1024);
  void AddNode(int node_id, ExecNode::NodeFactory factory);

 private:
  std::mutex lock_;
  std::map<int, ExecNode::NodeFactory> factories_;
  std::unique_ptr<ExecNode::ScopedNodeFactory> scope_;
};

// A leaf whose GetNext (or, with 'in_open', Open) waits until the fragment
// is cancelled (then CANCELLED) or the test releases it (then end of
// stream, no rows).
class BlockingSourceNode : public ExecNode {
 public:
  struct Control {
    std::atomic<bool> entered{false};
    std::atomic<bool> released{false};
    bool in_open = false;
  };
  BlockingSourceNode(ObjectPool* pool, const TPlanNode& tnode, const DescriptorTbl& descs,
                     Control* control)
    : ExecNode(pool, tnode, descs), control_(control) {}
  Status Open(RuntimeState* state) override;
  Status GetNext(RuntimeState* state, RowBatch* batch, bool* eos) override;

 private:
  // Until released (OK) or cancelled.
  Status Block(RuntimeState* state);

  Control* control_;
};

// What a RecordingSink saw, and how it is to fail; owned by the test, so it
// outlives the sink.
struct SinkRecord {
  // Scripted failures: this error from Prepare, Open, or the Send call
  // with index 'fail_send' (from 0; the end-of-stream call counts) or the
  // end-of-stream Send.
  bool fail_prepare = false;
  bool fail_open = false;
  int fail_send = -1;
  bool fail_eos_send = false;
  Status error = Status("sink failure");
  // Every Send waits until 'released' (or the fragment is cancelled).
  bool block_in_send = false;

  std::mutex lock;
  std::condition_variable cv;
  bool released = false;
  int sends_entered = 0;
  // Per Send: its rows (PlanRunner::RowText) and its eos flag.
  std::vector<std::vector<std::string>> batches;
  std::vector<bool> eos;
  int prepares = 0;
  int opens = 0;
  // Closes that did anything (a second Close must do nothing).
  int effective_closes = 0;
  int close_calls = 0;

  void Release();
  // Waits until a Send has begun, up to 'timeout_ms'.
  bool AwaitSend(int timeout_ms);
  std::vector<std::string> AllRows();
};

class RecordingSink : public DataSink {
 public:
  RecordingSink(ObjectPool* pool, const RowDescriptor& row_desc, SinkRecord* record);

  Status Prepare(RuntimeState* state) override;
  Status Open(RuntimeState* state) override;
  Status Send(RuntimeState* state, RowBatch* batch, bool eos) override;
  void Close(RuntimeState* state) override;
  RuntimeProfile* profile() override { return profile_; }

  // A sink factory for PlanFragmentExecutor::set_sink_factory_for_testing.
  static PlanFragmentExecutor::SinkFactory Factory(SinkRecord* record);

 private:
  const RowDescriptor& row_desc_;
  SinkRecord* record_;
  RuntimeProfile* profile_;
  int num_sends_ = 0;
};

// Records every report; an optional action runs inside the callback.
class ReportRecorder {
 public:
  struct Report {
    Status status;
    bool done;
  };
  PlanFragmentExecutor::ReportStatusCallback Callback();
  // Runs in the callback after recording, e.g. a Cancel.
  void set_action(std::function<void(const Report&)> action) { action_ = std::move(action); }

  std::vector<Report> reports();
  int num_done();
  int num_periodic();
  // Waits until at least 'n' reports arrived, up to 'timeout_ms'.
  bool AwaitReports(int n, int timeout_ms);
  // The last report's profile text (pretty-printed in the callback).
  std::string last_profile();

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  std::vector<Report> reports_;
  std::string last_profile_;
  std::function<void(const Report&)> action_;
};

// A report clock that moves only when told, with a fixed jitter. Waiters
// poll it every millisecond.
class ManualReportClock : public PlanFragmentExecutor::ReportClock {
 public:
  explicit ManualReportClock(int jitter_s) : jitter_s_(jitter_s) {}

  int64_t NowNs() override { return now_ns_.load(); }
  void WaitUntil(std::unique_lock<std::mutex>* lock, std::condition_variable* cv,
                 int64_t deadline_ns, const std::function<bool()>& stop) override;
  int JitterSeconds(int interval_s) override { return jitter_s_; }

  void AdvanceSeconds(int64_t s) { now_ns_ += s * 1000000000LL; }
  // Waits until a waiter's deadline is 'deadline_s' (from the clock's zero),
  // up to 'timeout_ms': the report thread has passed every earlier point.
  bool AwaitWaiterAt(int64_t deadline_s, int timeout_ms);

 private:
  const int jitter_s_;
  std::atomic<int64_t> now_ns_{0};
  std::mutex lock_;
  std::condition_variable cv_;
  std::multiset<int64_t> deadlines_;
};

}  // namespace orvex

#endif
