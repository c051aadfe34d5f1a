// Copyright (c) the Orvex developers.

#include "exec/testutil/fragment-harness.h"

#include <chrono>
#include <sstream>
#include <thread>

#include <glog/logging.h>

#include "exec/testutil/plan-runner.h"
#include "runtime/row-batch.h"
#include "runtime/runtime-state.h"
#include "util/object-pool.h"
#include "util/runtime-profile.h"

namespace orvex {

// Supplies what a test needs to drive a fragment instance: requests, plan nodes chosen by node id,
// a sink that logs its input and fails on demand, a log of reports and a clock moved by hand.
// Sources have to be added before the plan's nodes are created, because the lookup happens at
// creation. The test follows the fragment's progress through condition variables (AwaitSend,
// AwaitReports, AwaitWaiterAt). Waits on the fragment's side poll every millisecond instead, so
// they notice a cancellation or a clock step that notifies nobody.
TExecPlanFragmentParams FragmentRequest(const TPlan& plan, const TDescriptorTable& descs,
                                        bool with_sink, int batch_size) {
  // Shared by the whole process and atomic, so requests built on several threads still get
  // different query ids.
  static std::atomic<int64_t> next_query{1};
  int64_t query = next_query++;
  TExecPlanFragmentParams request;
  request.__set_protocol_version(OrvexInternalServiceVersion::V1);
  TPlanFragment fragment;
  fragment.__set_display_name("test fragment");
  fragment.__set_plan(plan);
  if (with_sink) {
    TDataSink sink;
    sink.__set_type(TDataSinkType::TABLE_SINK);
    TTableSink table_sink;
    table_sink.__set_type(TTableSinkType::HDFS);
    sink.__set_table_sink(table_sink);
    fragment.__set_output_sink(sink);
  }
  request.__set_fragment(fragment);
  request.__set_desc_tbl(descs);
  TPlanFragmentExecParams params;
  params.__set_request_pool("default-pool");
  request.__set_params(params);
  TPlanFragmentInstanceCtx ctx;
  // High halves apart from TestFragment's queries (small numbers).
  ctx.query_ctx.query_id.__set_hi(0x7000000000000000LL + query);
  ctx.query_ctx.query_id.__set_lo(0);
  ctx.query_ctx.__set_now_string("2014-03-04 05:06:07");
  ctx.query_ctx.request.query_options.__set_disable_codegen(true);
  ctx.query_ctx.request.query_options.__set_batch_size(batch_size);
  // The instance shares its query's high half and differs in the low one: query number 5 has id
  // (0x7000000000000005, 0) and its instance (0x7000000000000005, 1).
  ctx.fragment_instance_id.__set_hi(ctx.query_ctx.query_id.hi);
  ctx.fragment_instance_id.__set_lo(1);
  ctx.__set_fragment_instance_idx(0);
  ctx.__set_num_fragment_instances(1);
  request.__set_fragment_instance_ctx(ctx);
  return request;
}

TExecPlanFragmentParams RemoteFragmentRequest(const TPlan& plan, const TDescriptorTable& descs,
                                              const TNetworkAddress& coord, int64_t query_hi,
                                              int64_t instance_lo) {
  TExecPlanFragmentParams request = FragmentRequest(plan, descs, false);
  TDataSink sink;
  sink.__set_type(TDataSinkType::DATA_STREAM_SINK);
  TDataStreamSink stream;
  stream.dest_node_id = 9;
  stream.output_partition.type = TPartitionType::UNPARTITIONED;
  sink.__set_stream_sink(stream);
  request.fragment.__set_output_sink(sink);
  request.params.__set_sender_id(0);
  TPlanFragmentInstanceCtx& ctx = request.fragment_instance_ctx;
  // These replace the ids FragmentRequest chose; the query and instance high halves must change
  // together to stay equal.
  ctx.query_ctx.query_id.hi = query_hi;
  ctx.query_ctx.query_id.lo = 0;
  ctx.query_ctx.__set_coord_address(coord);
  ctx.fragment_instance_id.hi = query_hi;
  ctx.fragment_instance_id.lo = instance_lo;
  // The cast narrows to int, so 'instance_lo' has to fit in one for the two numbers to agree.
  ctx.backend_num = static_cast<int>(instance_lo);
  return request;
}

FragmentSources::FragmentSources() {
  InitFragmentTestProcess();
  scope_.reset(new ExecNode::ScopedNodeFactory(
      [this](ObjectPool* pool, const TPlanNode& tnode, const DescriptorTbl& descs) -> ExecNode* {
        ExecNode::NodeFactory factory;
        {
          std::lock_guard<std::mutex> l(lock_);
          auto it = factories_.find(tnode.node_id);
          if (it == factories_.end()) return nullptr;
          // Copied under the lock but called after it is released, so a factory may itself call
          // Add or AddNode without deadlock.
          factory = it->second;
        }
        return factory(pool, tnode, descs);
      }));
}

// The installed lambda reads lock_ and factories_ through 'this', so it is withdrawn while both
// still exist.
FragmentSources::~FragmentSources() { scope_.reset(); }

void FragmentSources::Add(int node_id, const TestTable* table, int rows_per_batch) {
  // The table is captured by pointer, not copied, so it has to outlive the nodes made from it.
  AddNode(node_id, [table, rows_per_batch](ObjectPool* pool, const TPlanNode& tnode,
                                           const DescriptorTbl& descs) -> ExecNode* {
    return new TestSourceNode(pool, tnode, descs, table, rows_per_batch);
  });
}

void FragmentSources::AddNode(int node_id, ExecNode::NodeFactory factory) {
  std::lock_guard<std::mutex> l(lock_);
  // Adding an id again replaces its factory, which affects only nodes created afterwards.
  factories_[node_id] = std::move(factory);
}

Status BlockingSourceNode::Block(RuntimeState* state) {
  control_->entered = true;
  // Release is tested before cancellation: a node released early does not wait at all, and one
  // both released and cancelled returns OK.
  while (!control_->released) {
    if (state->is_cancelled()) return Status::CANCELLED;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return Status::OK;
}

Status BlockingSourceNode::Open(RuntimeState* state) {
  RETURN_IF_ERROR(ExecNode::Open(state));
  return control_->in_open ? Block(state) : Status::OK;
}

Status BlockingSourceNode::GetNext(RuntimeState* state, RowBatch* batch, bool* eos) {
  RETURN_IF_ERROR(GetNextPrologue(state));
  // With 'in_open' the wait already took place in Open, so this goes straight to end of stream.
  if (!control_->in_open) RETURN_IF_ERROR(Block(state));
  *eos = true;
  return Status::OK;
}

void SinkRecord::Release() {
  std::lock_guard<std::mutex> l(lock);
  // Stays set, so Sends that begin later do not block either.
  released = true;
  cv.notify_all();
}

bool SinkRecord::AwaitSend(int timeout_ms) {
  std::unique_lock<std::mutex> l(lock);
  return cv.wait_for(l, std::chrono::milliseconds(timeout_ms),
                     [this] { return sends_entered > 0; });
}

std::vector<std::string> SinkRecord::AllRows() {
  // Rows come in the order the Sends recorded them, including those of a Send that then returned
  // the scripted error.
  std::lock_guard<std::mutex> l(lock);
  std::vector<std::string> rows;
  for (const auto& batch : batches) rows.insert(rows.end(), batch.begin(), batch.end());
  return rows;
}

// The profile belongs to the pool and 'row_desc' is kept by reference, so both must outlive the
// sink.
RecordingSink::RecordingSink(ObjectPool* pool, const RowDescriptor& row_desc,
                             SinkRecord* record)
  : row_desc_(row_desc),
    record_(record),
    profile_(pool->Add(new RuntimeProfile(pool, "TestSink"))) {}

Status RecordingSink::Prepare(RuntimeState* state) {
  std::lock_guard<std::mutex> l(record_->lock);
  ++record_->prepares;
  return record_->fail_prepare ? record_->error : Status::OK;
}

Status RecordingSink::Open(RuntimeState* state) {
  std::lock_guard<std::mutex> l(record_->lock);
  ++record_->opens;
  return record_->fail_open ? record_->error : Status::OK;
}

Status RecordingSink::Send(RuntimeState* state, RowBatch* batch, bool eos) {
  // Rows become text before the lock is taken, which keeps formatting out of the critical section
  // and leaves the record without pointers into the batch.
  std::vector<std::string> rows;
  for (int i = 0; i < batch->num_rows(); ++i) {
    rows.push_back(PlanRunner::RowText(batch->GetRow(i), row_desc_));
  }
  std::unique_lock<std::mutex> l(record_->lock);
  // Counted and announced before blocking, so AwaitSend can return while this Send is still held
  // up.
  ++record_->sends_entered;
  record_->cv.notify_all();
  while (record_->block_in_send && !record_->released) {
    // A Send cancelled here counts in sends_entered but records no batch or eos flag and uses up
    // no index.
    if (state->is_cancelled()) return Status::CANCELLED;
    // Waiting gives up the record's lock, which Release needs; the short timeout brings the loop
    // back to check for cancellation.
    record_->cv.wait_for(l, std::chrono::milliseconds(1));
  }
  record_->batches.push_back(std::move(rows));
  record_->eos.push_back(eos);
  int index = num_sends_++;
  // The batch is already recorded when the error is chosen. With fail_send = 1, the first Send has
  // index 0 and succeeds, and the second is recorded and then fails; the default -1 matches no
  // index.
  if (index == record_->fail_send || (eos && record_->fail_eos_send)) return record_->error;
  return Status::OK;
}

void RecordingSink::Close(RuntimeState* state) {
  std::lock_guard<std::mutex> l(record_->lock);
  ++record_->close_calls;
  // closed_ belongs to the sink and the counters to the record, so two sinks sharing a record can
  // each add one effective close.
  if (closed_) return;
  closed_ = true;
  ++record_->effective_closes;
}

PlanFragmentExecutor::SinkFactory RecordingSink::Factory(SinkRecord* record) {
  // The request's sink description is ignored, so table and stream sinks alike are replaced by a
  // RecordingSink.
  return [record](ObjectPool* pool, const TDataSink&, const std::vector<TExpr>&,
                  const TPlanFragmentExecParams&, const RowDescriptor& row_desc,
                  std::unique_ptr<DataSink>* sink) -> Status {
    sink->reset(new RecordingSink(pool, row_desc, record));
    return Status::OK;
  };
}

PlanFragmentExecutor::ReportStatusCallback ReportRecorder::Callback() {
  return [this](const Status& status, RuntimeProfile* profile, bool done) {
    Report report{status, done};
    std::stringstream text;
    profile->PrettyPrint(&text);
    {
      std::lock_guard<std::mutex> l(lock_);
      reports_.push_back(report);
      last_profile_ = text.str();
      cv_.notify_all();
    }
    // Runs with lock_ released, so the action can call reports() or num_done(). set_action takes
    // no lock, so the action should be set before reports can arrive.
    if (action_) action_(report);
  };
}

std::vector<ReportRecorder::Report> ReportRecorder::reports() {
  std::lock_guard<std::mutex> l(lock_);
  return reports_;
}

int ReportRecorder::num_done() {
  std::lock_guard<std::mutex> l(lock_);
  int n = 0;
  for (const Report& r : reports_) n += r.done;
  return n;
}

int ReportRecorder::num_periodic() {
  std::lock_guard<std::mutex> l(lock_);
  int n = 0;
  for (const Report& r : reports_) n += !r.done;
  return n;
}

bool ReportRecorder::AwaitReports(int n, int timeout_ms) {
  std::unique_lock<std::mutex> l(lock_);
  return cv_.wait_for(l, std::chrono::milliseconds(timeout_ms),
                      [this, n] { return static_cast<int>(reports_.size()) >= n; });
}

std::string ReportRecorder::last_profile() {
  std::lock_guard<std::mutex> l(lock_);
  return last_profile_;
}

// The caller holds '*lock', so stop() is evaluated under it; each short wait gives it up and takes
// it back before returning.
void ManualReportClock::WaitUntil(std::unique_lock<std::mutex>* lock,
                                  std::condition_variable* cv, int64_t deadline_ns,
                                  const std::function<bool()>& stop) {
  {
    std::lock_guard<std::mutex> l(lock_);
    // Registered before the clock is first read, so AwaitWaiterAt can find the deadline as soon as
    // the wait begins.
    deadlines_.insert(deadline_ns);
    cv_.notify_all();
  }
  while (!stop() && NowNs() < deadline_ns) cv->wait_for(*lock, std::chrono::milliseconds(1));
  std::lock_guard<std::mutex> l(lock_);
  // Erasing through the iterator removes one entry; erasing by value would also drop other waiters
  // with the same deadline.
  deadlines_.erase(deadlines_.find(deadline_ns));
}

bool ManualReportClock::AwaitWaiterAt(int64_t deadline_s, int timeout_ms) {
  std::unique_lock<std::mutex> l(lock_);
  return cv_.wait_for(l, std::chrono::milliseconds(timeout_ms), [this, deadline_s] {
    // The match is exact: 5 looks for 5000000000 ns, and a waiter at any other deadline, even a
    // later one, does not count.
    return deadlines_.count(deadline_s * 1000000000LL) > 0;
  });
}

}  // namespace orvex
