// Copyright (c) the Orvex developers.

#include "runtime/plan-fragment-executor.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <sstream>

#include <gflags/gflags.h>
#include <glog/logging.h>
#include <thrift/protocol/TDebugProtocol.h>

#include "codegen/llvm-codegen.h"
#include "exec/data-sink.h"
#include "exec/exchange-node.h"
#include "exec/exec-node.h"
#include "exec/hdfs-scan-node.h"
#include "exec/scan-node.h"
#include "resourcebroker/resource-broker.h"
#include "runtime/data-stream-mgr.h"
#include "runtime/descriptors.h"
#include "runtime/exec-env.h"
#include "runtime/mem-tracker.h"
#include "runtime/row-batch.h"
#include "runtime/runtime-state.h"
#include "runtime/thread-resource-mgr.h"
#include "statestore/query-resource-mgr.h"
#include "util/cgroups-mgr.h"
#include "util/debug-util.h"
#include "util/periodic-counter-updater.h"
#include "util/thread-cache.h"

DEFINE_int32(status_report_interval, 5, "interval between profile reports; in seconds");
DEFINE_bool(serialize_batch, false, "serialize and deserialize each returned row batch");
DEFINE_int64(codegen_small_input_bytes, 1024 * 1024,
             "(Advanced) A fragment instance whose only input is HDFS data of at most this many "
             "bytes (no exchange, no join) runs interpreted: compiling its code would take longer "
             "than the rows take to process. 0: such instances compile as any other.");

DECLARE_bool(enable_rm);

namespace orvex {

namespace {

class SystemClock : public PlanFragmentExecutor::ReportClock {
 public:
  int64_t NowNs() override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  void WaitUntil(std::unique_lock<std::mutex>* lock, std::condition_variable* cv,
                 int64_t deadline_ns, const std::function<bool()>& stop) override {
    std::chrono::steady_clock::time_point deadline{std::chrono::nanoseconds(deadline_ns)};
    cv->wait_until(*lock, deadline, stop);
  }
  int JitterSeconds(int interval_s) override { return interval_s > 0 ? rand() % interval_s : 0; }
};

const int64_t NANOS_PER_SECOND = 1000LL * 1000 * 1000;

// The report tasks of every executor of the process. A thread waits up to
// a second for the next instance, so a daemon running statements one after
// another makes no thread for their reports.
ThreadCache* ReportThreads() {
  static ThreadCache* threads = new ThreadCache("plan-fragment-executor", "report-profile", 256,
                                                1000);
  return threads;
}

// Report tasks handed to a thread and not yet ended.
std::atomic<int> num_report_tasks{0};

}  // namespace

int PlanFragmentExecutor::num_report_tasks_running() { return num_report_tasks.load(); }

PlanFragmentExecutor::ReportClock* PlanFragmentExecutor::SystemReportClock() {
  static SystemClock clock;
  return &clock;
}

PlanFragmentExecutor::PlanFragmentExecutor(ExecEnv* exec_env,
                                           const ReportStatusCallback& report_status_cb)
  : exec_env_(exec_env),
    report_status_cb_(report_status_cb),
    report_clock_(SystemReportClock()),
    sink_factory_(&DataSink::CreateDataSink) {}

PlanFragmentExecutor::~PlanFragmentExecutor() {
  Close();
  CHECK(!report_thread_active_) << "Check failed: !report_thread_active_ ";
  bool unregister_query = has_query_resource_mgr_;
  // The sink and the batch hold pointers into the runtime state; the state
  // and its trackers refer to the query's resource manager, which the broker
  // may delete once the query is unregistered.
  row_batch_.reset();
  sink_.reset();
  runtime_state_.reset();
  if (unregister_query && exec_env_->resource_broker() != nullptr) {
    exec_env_->resource_broker()->UnregisterQueryResourceMgr(query_id_);
  }
}

namespace {

// What a fragment's nodes say about compiling it.
struct PlanShape {
  // A node that hands the compiler a function (only the HDFS scan,
  // aggregation and hash join nodes do; the expression code other nodes
  // build is never compiled).
  bool compiled_node = false;
  // A node whose rows are not bounded by the HDFS bytes scanned: a join
  // (its output can be the product of its inputs), another kind of scan,
  // and, unless every sender is known to be bounded, an exchange.
  bool unbounded = false;
  int hdfs_scans = 0;
};

void AddPlanShape(const TPlan& plan, bool exchanges_bounded, PlanShape* shape) {
  for (const TPlanNode& node : plan.nodes) {
    switch (node.node_type) {
      case TPlanNodeType::HDFS_SCAN_NODE:
        shape->compiled_node = true;
        ++shape->hdfs_scans;
        break;
      case TPlanNodeType::AGGREGATION_NODE:
        shape->compiled_node = true;
        break;
      case TPlanNodeType::HASH_JOIN_NODE:
        shape->compiled_node = true;
        shape->unbounded = true;
        break;
      case TPlanNodeType::EXCHANGE_NODE:
        if (!exchanges_bounded) shape->unbounded = true;
        break;
      case TPlanNodeType::SELECT_NODE:
      case TPlanNodeType::SORT_NODE:
      case TPlanNodeType::UNION_NODE:
        break;
      default:
        shape->unbounded = true;
        break;
    }
  }
}

// Adds the range's bytes; false when it is not an HDFS split (its size is
// not known here).
bool AddSplitBytes(const TScanRange& range, int64_t* bytes) {
  if (!range.__isset.hdfs_file_split) return false;
  *bytes += std::max<int64_t>(0, range.hdfs_file_split.length);
  return true;
}

// Whether code with 'shape' over 'bytes' of HDFS splits (-1: not known) is
// worth compiling.
bool ShapeCompilingPays(const PlanShape& shape, int64_t bytes) {
  if (!shape.compiled_node) return false;
  if (shape.unbounded || shape.hdfs_scans == 0 || FLAGS_codegen_small_input_bytes <= 0) {
    return true;
  }
  return bytes < 0 || bytes > FLAGS_codegen_small_input_bytes;
}

}  // namespace

bool PlanFragmentExecutor::CompilingPays(const TExecPlanFragmentParams& request) {
  if (!request.__isset.fragment) return true;
  PlanShape shape;
  AddPlanShape(request.fragment.plan, false, &shape);
  int64_t bytes = 0;
  for (const auto& entry : request.params.per_node_scan_ranges) {
    for (const TScanRangeParams& range : entry.second) {
      if (!AddSplitBytes(range.scan_range, &bytes)) return ShapeCompilingPays(shape, -1);
      if (bytes > FLAGS_codegen_small_input_bytes) break;
    }
  }
  return ShapeCompilingPays(shape, bytes);
}

bool PlanFragmentExecutor::RootCompilingPays(
    const std::vector<TPlanFragment>& fragments,
    const std::map<int32_t, std::vector<TScanRangeLocations>>& scan_ranges) {
  if (fragments.empty()) return true;
  PlanShape root;
  AddPlanShape(fragments[0].plan, false, &root);
  if (!root.compiled_node) return false;
  // The root's exchanges bring only rows bounded by the query's HDFS bytes
  // when no fragment of the query holds a join or a scan of another kind.
  PlanShape query;
  for (const TPlanFragment& fragment : fragments) AddPlanShape(fragment.plan, true, &query);
  query.compiled_node = true;
  int64_t bytes = 0;
  for (const auto& entry : scan_ranges) {
    for (const TScanRangeLocations& range : entry.second) {
      if (!AddSplitBytes(range.scan_range, &bytes)) return true;
      if (bytes > FLAGS_codegen_small_input_bytes) return true;
    }
  }
  return ShapeCompilingPays(query, bytes);
}

void PlanFragmentExecutor::set_interpreted() { interpreted_ = true; }

Status PlanFragmentExecutor::Prepare(const TExecPlanFragmentParams& request) {
  CHECK(runtime_state_ == nullptr) << "Prepare() is called once";
  fragment_sw_.Start();
  const TPlanFragmentInstanceCtx& fragment_ctx = request.fragment_instance_ctx;
  query_id_ = fragment_ctx.query_ctx.query_id;

  VLOG(1) << "Prepare(): query_id=" << PrintId(query_id_)
          << " instance_id=" << PrintId(fragment_ctx.fragment_instance_id);
  VLOG(2) << "params:\n" << apache::thrift::ThriftDebugString(request.params);
  if (request.__isset.reserved_resource) {
    VLOG(1) << "Executing fragment in reserved resource:\n"
            << apache::thrift::ThriftDebugString(request.reserved_resource);
  }

  bool use_rm = FLAGS_enable_rm && request.__isset.reserved_resource;
  std::string cgroup;
  if (use_rm) cgroup = CgroupsMgr::UniqueIdToCgroup(PrintId(query_id_, "_"));

  runtime_state_.reset(new RuntimeState(fragment_ctx, cgroup, exec_env_,
                                        !interpreted_ && CompilingPays(request)));
  RETURN_IF_ERROR(runtime_state_->init_status());
  timeline_ = profile()->AddEventSequence(TIMELINE_NAME);
  timeline_->Start();
  // Every operator allocates batches of this many rows up front.
  if (runtime_state_->batch_size() > MAX_BATCH_SIZE) {
    return Status("The query option batch_size " +
                  std::to_string(runtime_state_->batch_size()) + " is above the largest of " +
                  std::to_string(MAX_BATCH_SIZE) + " rows.");
  }
  RETURN_IF_ERROR(PrepareInternal(request));

  VLOG(2) << "plan_root=\n" << plan_->DebugString();
  MarkEvent("Prepare finished");
  prepared_.store(true);
  // A Cancel that came before prepared_ was set may not have seen it.
  if (cancel_requested_.load()) CancelPrepared();
  return Status::OK;
}

Status PlanFragmentExecutor::PrepareInternal(const TExecPlanFragmentParams& request) {
  const TPlanFragmentExecParams& params = request.params;
  RuntimeState* state = runtime_state_.get();
  bool use_rm = FLAGS_enable_rm && request.__isset.reserved_resource;
  if (use_rm && (exec_env_->resource_broker() == nullptr || exec_env_->cgroups_mgr() == nullptr)) {
    return Status("The request holds a reserved resource, but this daemon runs without the "
                  "resource broker.");
  }

  if (use_rm && !state->cgroup().empty()) {
    bool is_first = false;
    cgroup_registered_ = true;
    RETURN_IF_ERROR(exec_env_->cgroups_mgr()->RegisterFragment(
        state->fragment_instance_id(), state->cgroup(), &is_first));
    if (is_first) {
      RETURN_IF_ERROR(exec_env_->cgroups_mgr()->SetCpuShares(
          state->cgroup(),
          CgroupsMgr::VirtualCoresToCpuShares(request.reserved_resource.v_cpu_cores)));
    }
  }

  if (use_rm) {
    TUniqueId reservation_id;
    reservation_id.__set_hi(request.reserved_resource.reservation_id.hi);
    reservation_id.__set_lo(request.reserved_resource.reservation_id.lo);
    QueryResourceMgr* query_resource_mgr = nullptr;
    bool created = exec_env_->resource_broker()->GetQueryResourceMgr(
        query_id_, reservation_id, request.local_resource_address, &query_resource_mgr);
    has_query_resource_mgr_ = true;
    DCHECK(query_resource_mgr != nullptr);
    state->SetQueryResourceMgr(query_resource_mgr);
    if (created) query_resource_mgr->InitVcoreAcquisition(request.reserved_resource.v_cpu_cores);
  }

  int64_t bytes_limit = -1;
  if (request.__isset.reserved_resource && request.reserved_resource.memory_mb > 0) {
    bytes_limit = static_cast<int64_t>(request.reserved_resource.memory_mb) * 1024 * 1024;
    VLOG(1) << "Using query memory limit from resource reservation: "
            << PrettyPrinter::Print(bytes_limit, TCounterType::BYTES);
  } else if (state->query_options().__isset.mem_limit && state->query_options().mem_limit > 0) {
    bytes_limit = state->query_options().mem_limit;
    VLOG(1) << "Using query memory limit from query options: "
            << PrettyPrinter::Print(bytes_limit, TCounterType::BYTES);
  }

  if (params.request_pool.empty()) {
    return Status("The fragment's request names no request pool.");
  }
  RETURN_IF_ERROR(state->InitMemTrackers(query_id_, &params.request_pool, bytes_limit));

  state->resource_pool()->AcquireThreadToken();
  if (state->query_resource_mgr() != nullptr) {
    state->query_resource_mgr()->NotifyThreadUsageChange(1);
  }
  has_thread_token_ = true;

  ThreadResourceMgr::ResourcePool* resource_pool = state->resource_pool();
  average_thread_tokens_ = profile()->AddSamplingCounter(
      "AverageThreadTokens", [resource_pool] { return resource_pool->num_threads(); });
  MemTracker* instance_tracker = state->instance_mem_tracker();
  mem_usage_sampled_counter_ = profile()->AddTimeSeriesCounter(
      "MemoryUsage", TCounterType::BYTES,
      [instance_tracker] { return instance_tracker->consumption(); });
  thread_usage_sampled_counter_ = profile()->AddTimeSeriesCounter(
      "ThreadUsage", TCounterType::UNIT, [resource_pool] { return resource_pool->num_threads(); });

  if (!request.__isset.desc_tbl) return Status("The fragment's request has no descriptor table.");
  DescriptorTbl* desc_tbl = nullptr;
  RETURN_IF_ERROR(DescriptorTbl::Create(obj_pool(), request.desc_tbl, &desc_tbl));
  state->set_desc_tbl(desc_tbl);
  VLOG(1) << "descriptor table for fragment=" << PrintId(state->fragment_instance_id()) << "\n"
          << desc_tbl->DebugString();

  if (!request.__isset.fragment) return Status("The fragment's request has no plan fragment.");
  RETURN_IF_ERROR(ExecNode::CreateTree(obj_pool(), request.fragment.plan, *desc_tbl, &plan_));
  if (plan_ == nullptr) return Status("The plan fragment has no plan nodes.");
  state->set_fragment_root_id(plan_->id());

  if (params.__isset.debug_node_id) {
    if (!params.__isset.debug_phase || !params.__isset.debug_action) {
      return Status("The fragment's debug node " + std::to_string(params.debug_node_id) +
                    " comes without its debug phase and action.");
    }
    ExecNode::SetDebugOptions(params.debug_node_id, params.debug_phase, params.debug_action,
                              plan_);
  }

  std::vector<ExecNode*> exch_nodes;
  plan_->CollectNodes(TPlanNodeType::EXCHANGE_NODE, &exch_nodes);
  for (ExecNode* node : exch_nodes) {
    // A node that a test's node factory made in an exchange's place takes
    // no senders.
    ExchangeNode* exch_node = dynamic_cast<ExchangeNode*>(node);
    if (exch_node == nullptr) continue;
    auto it = params.per_exch_num_senders.find(exch_node->id());
    int num_senders = it == params.per_exch_num_senders.end() ? 0 : it->second;
    if (num_senders <= 0) {
      return Status("Exchange node " + std::to_string(exch_node->id()) +
                    " of the fragment has " + std::to_string(num_senders) +
                    " senders; it needs at least one.");
    }
    exch_node->set_num_senders(num_senders);
  }

  // The lists stay where they are (the request, or no_scan_ranges_): scan
  // nodes read them while they prepare.
  std::vector<ExecNode*> scan_nodes;
  plan_->CollectScanNodes(&scan_nodes);
  for (ExecNode* node : scan_nodes) {
    ScanNode* scan_node = dynamic_cast<ScanNode*>(node);
    if (scan_node == nullptr) continue;
    auto it = params.per_node_scan_ranges.find(scan_node->id());
    scan_node->SetScanRanges(it == params.per_node_scan_ranges.end() ? no_scan_ranges_
                                                                     : it->second);
  }

  RuntimeProfile::Counter* prepare_timer =
      profile()->AddCounter("PrepareTime", TCounterType::TIME_NS);
  {
    ScopedTimer<MonotonicStopWatch> timer(prepare_timer);
    RETURN_IF_ERROR(plan_->Prepare(state));
  }

  PrintVolumeIds(params.per_node_scan_ranges);

  if (request.fragment.__isset.output_sink) {
    RETURN_IF_ERROR(sink_factory_(obj_pool(), request.fragment.output_sink,
                                  request.fragment.output_exprs, params, row_desc(), &sink_));
    if (sink_ == nullptr) return Status("The fragment's output sink could not be made.");
    RETURN_IF_ERROR(sink_->Prepare(state));
    RuntimeProfile* sink_profile = sink_->profile();
    if (sink_profile != nullptr) profile()->AddChild(sink_profile);
  }

  profile()->AddChild(plan_->runtime_profile());
  rows_produced_counter_ = profile()->AddCounter("RowsProduced", TCounterType::UNIT);

  row_batch_.reset(new RowBatch(plan_->row_desc(), state->batch_size(),
                                state->instance_mem_tracker()));
  return Status::OK;
}

void PlanFragmentExecutor::PrintVolumeIds(
    const std::map<int32_t, std::vector<TScanRangeParams>>& per_node_scan_ranges) {
  if (per_node_scan_ranges.empty()) return;
  HdfsScanNode::PerVolumeStats per_volume_stats;
  for (const auto& entry : per_node_scan_ranges) {
    HdfsScanNode::UpdateHdfsSplitStats(entry.second, &per_volume_stats);
  }
  std::stringstream text;
  HdfsScanNode::PrintHdfsSplitStats(per_volume_stats, &text);
  profile()->AddInfoString(HdfsScanNode::HDFS_SPLIT_STATS_DESC, text.str());
  VLOG(2) << HdfsScanNode::HDFS_SPLIT_STATS_DESC << " for query=" << PrintId(query_id_)
          << ":\n" << text.str();
}

void PlanFragmentExecutor::OptimizeLlvmModule() {
  LlvmCodeGen* codegen = runtime_state_->codegen();
  if (codegen == nullptr || codegen->is_compiled()) return;
  Status status = codegen->FinalizeModule();
  if (!status.ok()) {
    runtime_state_->LogError("Error with codegen for this query: " + status.GetErrorMsg());
  }
}

Status PlanFragmentExecutor::Open() {
  if (!prepared_.load()) {
    // Reached only by a caller that opens after a failed Prepare.
    if (cancel_requested_.load()) return Status::CANCELLED;
    return Status("Open() without a successful Prepare().");
  }
  if (opened_) return Status("Open() is called once per fragment instance.");
  opened_ = true;
  MarkEvent("Open started");
  VLOG(1) << "Open(): instance_id=" << PrintId(runtime_state_->fragment_instance_id());

  Status status;
  if (report_status_cb_ && FLAGS_status_report_interval > 0) {
    // The report task runs on a kept thread, and Open does not wait for it
    // to begin: its first report is due an interval away at the earliest,
    // and a task that begins after StopReportThread finds reporting over
    // and ends at once. Making a thread per instance and waiting for it to
    // be scheduled cost every remote instance a thread creation and a
    // wake-up before its tree could open. The thread is not even woken
    // here but once the tree is open (its scans are then under way, and
    // this thread about to wait for their rows), so the wake is not paid
    // before the first row; a tree whose Open takes long still reports,
    // since a thread holding a task starts it at the end of its idle wait
    // (a second at most), and the first report keeps its time from here.
    std::lock_guard<std::mutex> l(report_lock_);
    report_interval_s_ = FLAGS_status_report_interval;
    first_report_deadline_ns_ =
        report_clock_->NowNs() +
        static_cast<int64_t>(report_clock_->JitterSeconds(report_interval_s_)) *
            NANOS_PER_SECOND;
    // Set before the task runs: its loop may reach the test before this
    // thread lets the lock go.
    report_thread_active_.store(true);
    report_task_running_ = true;
    num_report_tasks.fetch_add(1);
    status = ReportThreads()->Run([this] { ReportProfile(); }, &report_wake_);
    if (!status.ok()) {
      // No thread: the instance fails with the cache's error (in its
      // done report) rather than run unreported.
      report_thread_active_.store(false);
      report_task_running_ = false;
      num_report_tasks.fetch_sub(1);
    }
  }

  if (!status.ok()) {
    // No report thread: the tree never opens.
  } else if (runtime_state_->is_cancelled()) {
    // Cancelled before Open (also before Prepare ended): the tree never
    // opens.
    status = Status::CANCELLED;
  } else {
    OptimizeLlvmModule();
    status = OpenInternal();
  }
  runtime_state_->LogError(status);
  UpdateStatus(status);
  return status;
}

Status PlanFragmentExecutor::OpenInternal() {
  {
    ScopedTimer<MonotonicStopWatch> timer(profile()->total_time_counter());
    Status opened = plan_->Open(runtime_state_.get());
    WakeReportTask();
    RETURN_IF_ERROR(opened);
  }
  MarkEvent("Open finished");
  if (sink_ == nullptr) return Status::OK;
  RETURN_IF_ERROR(sink_->Open(runtime_state_.get()));

  while (!done_) {
    RowBatch* batch = nullptr;
    RETURN_IF_ERROR(GetNextInternal(&batch));
    if (batch == nullptr) break;
    if (VLOG_IS_ON(3)) {
      VLOG(3) << "OpenInternal: #rows=" << batch->num_rows();
      for (int i = 0; i < batch->num_rows(); ++i) {
        VLOG(3) << PrintRow(batch->GetRow(i), row_desc());
      }
    }
    ScopedTimer<MonotonicStopWatch> timer(profile()->total_time_counter());
    RETURN_IF_ERROR(sink_->Send(runtime_state_.get(), batch, done_));
    if (!batch_handed_out_) {
      batch_handed_out_ = true;
      MarkEvent("First batch sent");
    }
  }

  {
    ScopedTimer<MonotonicStopWatch> timer(profile()->total_time_counter());
    sink_->Close(runtime_state_.get());
  }
  MarkEvent("Last batch sent");
  done_ = true;
  FragmentComplete();
  return Status::OK;
}

Status PlanFragmentExecutor::GetNextInternal(RowBatch** batch) {
  if (done_) {
    *batch = nullptr;
    return Status::OK;
  }
  while (!done_) {
    row_batch_->Reset();
    {
      ScopedTimer<MonotonicStopWatch> timer(profile()->total_time_counter());
      RETURN_IF_ERROR(plan_->GetNext(runtime_state_.get(), row_batch_.get(), &done_));
    }
    *batch = row_batch_.get();
    if (row_batch_->num_rows() > 0) {
      rows_produced_counter_->Update(row_batch_->num_rows());
      break;
    }
  }
  return Status::OK;
}

Status PlanFragmentExecutor::GetNext(RowBatch** batch) {
  *batch = nullptr;
  if (!prepared_.load()) {
    if (cancel_requested_.load()) return Status::CANCELLED;
    return Status("GetNext() without a successful Prepare().");
  }
  VLOG(2) << "GetNext(): instance_id=" << PrintId(runtime_state_->fragment_instance_id());
  Status status = GetNextInternal(batch);
  if (!batch_handed_out_ && *batch != nullptr && (*batch)->num_rows() > 0) {
    batch_handed_out_ = true;
    MarkEvent("First batch returned");
  }
  UpdateStatus(status);
  if (done_) {
    VLOG(1) << "Finished executing fragment query_id=" << PrintId(query_id_)
            << " instance_id=" << PrintId(runtime_state_->fragment_instance_id());
    FragmentComplete();
    if (*batch != nullptr && (*batch)->num_rows() == 0) *batch = nullptr;
  }
  return status;
}

void PlanFragmentExecutor::ReportProfile() {
  VLOG(2) << "ReportProfile(): instance_id=" << PrintId(runtime_state_->fragment_instance_id());
  CHECK(report_status_cb_) << "Check failed: !report_status_cb_.empty() ";
  std::unique_lock<std::mutex> l(report_lock_);

  auto stop = [this] { return !report_thread_active_.load(); };
  int64_t deadline = first_report_deadline_ns_;
  report_clock_->WaitUntil(&l, &stop_report_cv_, deadline, stop);

  while (report_thread_active_.load()) {
    deadline = report_clock_->NowNs() + report_interval_s_ * NANOS_PER_SECOND;
    report_clock_->WaitUntil(&l, &stop_report_cv_, deadline, stop);
    if (VLOG_IS_ON(2)) {
      std::stringstream text;
      profile()->PrettyPrint(&text);
      VLOG(2) << "Reporting " << (report_thread_active_.load() ? " " : "final ")
              << "profile for instance " << PrintId(runtime_state_->fragment_instance_id())
              << "\n" << text.str();
    }
    if (!report_thread_active_.load()) break;
    SendReport(false);
  }
  VLOG(2) << "exiting reporting thread: instance_id="
          << PrintId(runtime_state_->fragment_instance_id());
  // The last touch of the executor: once StopReportThread sees this (it
  // needs the lock, released by 'l' below), the executor may go.
  num_report_tasks.fetch_sub(1);
  report_task_running_ = false;
  report_task_ended_cv_.notify_all();
}

void PlanFragmentExecutor::SendReport(bool done) {
  if (!report_status_cb_) return;
  Status status;
  {
    std::lock_guard<std::mutex> l(status_lock_);
    status = status_;
  }
  report_status_cb_(status, profile(), done || !status.ok());
}

void PlanFragmentExecutor::WakeReportTask() {
  std::function<void()> wake;
  {
    std::lock_guard<std::mutex> l(report_lock_);
    wake.swap(report_wake_);
  }
  // Without the report lock held, or the thread would wake only to wait
  // for it.
  if (wake) wake();
}

void PlanFragmentExecutor::StopReportThread() {
  if (!report_thread_active_.load()) return;
  {
    std::lock_guard<std::mutex> l(report_lock_);
    report_thread_active_.store(false);
  }
  // A task not yet woken begins now, finds reporting over and ends.
  WakeReportTask();
  stop_report_cv_.notify_all();
  std::unique_lock<std::mutex> l(report_lock_);
  report_task_ended_cv_.wait(l, [this] { return !report_task_running_; });
}

void PlanFragmentExecutor::FragmentComplete() {
  fragment_sw_.Stop();
  int64_t elapsed = static_cast<int64_t>(fragment_sw_.ElapsedTime());
  fragment_sw_ = MonotonicStopWatch();
  int64_t cpu_time = elapsed - runtime_state_->total_storage_wait_timer()->value() -
                     runtime_state_->total_network_send_timer()->value() -
                     runtime_state_->total_network_receive_timer()->value();
  if (cpu_time < 0) cpu_time = 0;
  runtime_state_->total_cpu_timer()->Update(cpu_time);

  ReleaseThreadToken();
  StopReportThread();
  SendReport(true);
}

void PlanFragmentExecutor::UpdateStatus(const Status& status) {
  if (status.ok()) return;
  {
    std::lock_guard<std::mutex> l(status_lock_);
    if (status_.ok()) {
      // Writes the usage dump into the error log; its status is this one.
      if (status.IsMemLimitExceeded()) runtime_state_->SetMemLimitExceeded().IgnoreError();
      status_ = status;
    }
  }
  StopReportThread();
  SendReport(true);
}

void PlanFragmentExecutor::Cancel() {
  // Before prepared_ is read: see cancel_requested_.
  cancel_requested_.store(true);
  if (!prepared_.load()) {
    VLOG(1) << "Cancel() before the fragment instance is prepared: it ends when opened";
    return;
  }
  CancelPrepared();
}

void PlanFragmentExecutor::CancelPrepared() {
  VLOG(1) << "Cancel(): instance_id=" << PrintId(runtime_state_->fragment_instance_id());
  runtime_state_->set_is_cancelled(true);
  DataStreamMgr* stream_mgr = runtime_state_->stream_mgr();
  if (stream_mgr != nullptr) stream_mgr->Cancel(runtime_state_->fragment_instance_id());
}

void PlanFragmentExecutor::ReleaseThreadToken() {
  if (!has_thread_token_) return;
  has_thread_token_ = false;
  runtime_state_->resource_pool()->ReleaseThreadToken(true);
  if (runtime_state_->query_resource_mgr() != nullptr) {
    runtime_state_->query_resource_mgr()->NotifyThreadUsageChange(-1);
  }
  PeriodicCounterUpdater::StopSamplingCounter(average_thread_tokens_);
  PeriodicCounterUpdater::StopTimeSeriesCounter(thread_usage_sampled_counter_);
}

void PlanFragmentExecutor::Close() {
  if (closed_) return;
  // An instance closed before its end (a failed Open or GetNext, or a
  // caller that stops pulling) still has its thread and token.
  StopReportThread();
  row_batch_.reset();
  if (runtime_state_ != nullptr) {
    RuntimeState* state = runtime_state_.get();
    ReleaseThreadToken();
    if (cgroup_registered_ && exec_env_->cgroups_mgr() != nullptr) {
      // A cgroup that cannot be removed (threads still in it) stays; the
      // instance is done either way.
      Status status = exec_env_->cgroups_mgr()->UnregisterFragment(
          state->fragment_instance_id(), state->cgroup());
      if (!status.ok()) VLOG(1) << "Close(): " << status.GetErrorMsg();
    }
    if (plan_ != nullptr) plan_->Close(state);
    if (sink_ != nullptr) sink_->Close(state);
    for (DiskIoMgr::RequestContext* context : *state->reader_contexts()) {
      state->io_mgr()->UnregisterContext(context);
    }
    state->reader_contexts()->clear();
    if (state->resource_pool() != nullptr) {
      exec_env_->thread_mgr()->UnregisterPool(state->resource_pool());
    }
  }
  if (mem_usage_sampled_counter_ != nullptr) {
    PeriodicCounterUpdater::StopTimeSeriesCounter(mem_usage_sampled_counter_);
  }
  closed_ = true;
}

const RowDescriptor& PlanFragmentExecutor::row_desc() { return plan_->row_desc(); }

void PlanFragmentExecutor::MarkEvent(const char* label) {
  timeline_->AddEvent(label, static_cast<int64_t>(fragment_sw_.ElapsedTime()));
}

RuntimeProfile* PlanFragmentExecutor::profile() { return runtime_state_->runtime_profile(); }

ObjectPool* PlanFragmentExecutor::obj_pool() { return runtime_state_->obj_pool(); }

bool PlanFragmentExecutor::ReachedLimit() { return plan_->ReachedLimit(); }

}  // namespace orvex
