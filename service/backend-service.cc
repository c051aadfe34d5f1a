// Copyright (c) the Orvex developers.

#include "service/backend-service.h"

#include <dlfcn.h>

#include <utility>
#include <vector>

#include <gflags/gflags.h>

#include <glog/logging.h>
#include <thrift/TApplicationException.h>

#include "gutil/strings/substitute.h"
#include "runtime/data-stream-mgr.h"
#include "rpc/thrift-server.h"
#include "runtime/exec-env.h"
#include "service/fragment-exec-state.h"
#include "util/debug-util.h"
#include "util/network-util.h"
#include "util/orvexd-metrics.h"
#include "util/thread-cache.h"

DEFINE_int32(log_mem_usage_interval, 0,
             "If non-zero, orvexd will output memory usage every log_mem_usage_interval'th "
             "fragment completion.");

namespace orvex {

namespace {

// The allocator's statistics text, when the program runs on tcmalloc (its
// C entry point is looked up at run time, as the memory pages do).
void LogAllocatorStats() {
  typedef void (*GetStatsFn)(char*, int);
  auto fn = reinterpret_cast<GetStatsFn>(dlsym(RTLD_DEFAULT, "MallocExtension_GetStats"));
  if (fn == nullptr) {
    LOG(INFO) << "Memory usage: the allocator gives no statistics";
    return;
  }
  char buf[2048];
  buf[0] = '\0';
  fn(buf, sizeof(buf));
  buf[sizeof(buf) - 1] = '\0';
  LOG(INFO) << buf;
}

}  // namespace

namespace {
// Instance threads kept waiting for the next start, and for how long: a
// query's instances start within milliseconds of each other, and queries
// follow one another; an idle daemon gives its threads back soon.
const int kMaxIdleExecThreads = 64;
const int64_t kExecThreadIdleMs = 1000;
}  // namespace

BackendService::BackendService(ExecEnv* exec_env)
  : exec_env_(exec_env),
    exec_threads_("orvex-server", "exec-plan-fragment", kMaxIdleExecThreads,
                  kExecThreadIdleMs) {}

BackendService::~BackendService() { CancelAllAndWait(); }

void BackendService::ExecPlanFragment(TExecPlanFragmentResult& result,
                                      const TExecPlanFragmentParams& params) {
  VLOG(1) << "ExecPlanFragment() instance_id="
          << PrintId(params.fragment_instance_ctx.fragment_instance_id)
          << " coord="
          << TNetworkAddressToString(params.fragment_instance_ctx.query_ctx.coord_address)
          << " backend#=" << params.fragment_instance_ctx.backend_num;
  StartPlanFragmentExecution(params, true).SetTStatus(&result);
}

bool BackendServiceProcessor::dispatchCall(apache::thrift::protocol::TProtocol* iprot,
                                           apache::thrift::protocol::TProtocol* oprot,
                                           const std::string& fname, int32_t seqid,
                                           void* call_context) {
  if (fname != "ExecPlanFragment") {
    return OrvexInternalServiceProcessor::dispatchCall(iprot, oprot, fname, seqid,
                                                       call_context);
  }
  ProcessExecPlanFragment(iprot, oprot, seqid, call_context);
  return true;
}

// As the generated processor serves the call (the same event hooks, the
// same reply and the same exception reply), but with the request moved.
void BackendServiceProcessor::ProcessExecPlanFragment(
    apache::thrift::protocol::TProtocol* iprot, apache::thrift::protocol::TProtocol* oprot,
    int32_t seqid, void* call_context) {
  static const char* const kName = "OrvexInternalService.ExecPlanFragment";
  apache::thrift::TProcessorEventHandler* events = eventHandler_.get();
  void* ctx = events != nullptr ? events->getContext(kName, call_context) : nullptr;
  apache::thrift::TProcessorContextFreer freer(events, ctx, kName);
  if (events != nullptr) events->preRead(ctx, kName);
  OrvexInternalService_ExecPlanFragment_args args;
  args.read(iprot);
  iprot->readMessageEnd();
  uint32_t bytes = iprot->getTransport()->readEnd();
  if (events != nullptr) events->postRead(ctx, kName, bytes);

  OrvexInternalService_ExecPlanFragment_result result;
  try {
    VLOG(1) << "ExecPlanFragment() instance_id="
            << PrintId(args.params.fragment_instance_ctx.fragment_instance_id)
            << " coord="
            << TNetworkAddressToString(
                   args.params.fragment_instance_ctx.query_ctx.coord_address)
            << " backend#=" << args.params.fragment_instance_ctx.backend_num;
    service_->StartPlanFragmentExecution(std::move(args.params), true)
        .SetTStatus(&result.success);
    result.__isset.success = true;
  } catch (const std::exception& e) {
    if (events != nullptr) events->handlerError(ctx, kName);
    apache::thrift::TApplicationException x(e.what());
    oprot->writeMessageBegin("ExecPlanFragment", apache::thrift::protocol::T_EXCEPTION, seqid);
    x.write(oprot);
    oprot->writeMessageEnd();
    oprot->getTransport()->writeEnd();
    oprot->getTransport()->flush();
    return;
  }
  if (events != nullptr) events->preWrite(ctx, kName);
  oprot->writeMessageBegin("ExecPlanFragment", apache::thrift::protocol::T_REPLY, seqid);
  result.write(oprot);
  oprot->writeMessageEnd();
  bytes = oprot->getTransport()->writeEnd();
  oprot->getTransport()->flush();
  if (events != nullptr) events->postWrite(ctx, kName, bytes);
}

void BackendService::ReportExecStatus(TReportExecStatusResult& result,
                                      const TReportExecStatusParams& params) {
  VLOG(2) << "ReportExecStatus() query_id=" << PrintId(params.query_id)
          << " backend#=" << params.backend_num
          << " instance_id=" << PrintId(params.fragment_instance_id)
          << " done=" << (params.done ? "true" : "false");
  std::shared_ptr<RoutedQuery> routed;
  {
    MutexLock l(&query_map_lock_);
    auto it = query_map_.find(params.query_id);
    if (it != query_map_.end()) {
      routed = it->second;
      ++routed->in_flight;
    }
  }
  if (routed == nullptr) {
    std::string msg = strings::Substitute(
        "ReportExecStatus(): Received report for unknown query ID (probably closed or "
        "cancelled). (query_id: $0, backend: $1, instance: $2 done: $3)",
        PrintId(params.query_id), params.backend_num, PrintId(params.fragment_instance_id),
        params.done ? "true" : "false");
    LOG(INFO) << msg;
    Status(StatusCode::INTERNAL_ERROR, msg, true).SetTStatus(&result);
    return;
  }
  // A late report of a query being closed must not reach its coordinator
  // once that is freed: UnregisterQuery waits for this call.
  routed->handler(params).SetTStatus(&result);
  MutexLock l(&query_map_lock_);
  if (--routed->in_flight == 0) report_done_cv_.notify_all();
}

void BackendService::CancelPlanFragment(TCancelPlanFragmentResult& result,
                                        const TCancelPlanFragmentParams& params) {
  VLOG(1) << "CancelPlanFragment(): instance_id=" << PrintId(params.fragment_instance_id);
  std::shared_ptr<FragmentExecState> exec_state =
      GetFragmentExecState(params.fragment_instance_id);
  if (exec_state == nullptr) {
    Status(StatusCode::INTERNAL_ERROR,
           "unknown fragment id: " + PrintId(params.fragment_instance_id), true)
        .SetTStatus(&result);
    return;
  }
  exec_state->Cancel().SetTStatus(&result);
}

void BackendService::TransmitData(TTransmitDataResult& result,
                                  const TTransmitDataParams& params) {
  VLOG(3) << "TransmitData(): instance_id=" << PrintId(params.dest_fragment_instance_id)
          << " node_id=" << params.dest_node_id << " #rows=" << params.row_batch.num_rows
          << "sender_id=" << params.sender_id << " eos=" << (params.eos ? "true" : "false");
  // The manager applies every call once by its sequence number, a call
  // without rows included.
  exec_env_->stream_mgr()->TransmitData(params, &result);
}

Status BackendService::StartPlanFragmentExecution(TExecPlanFragmentParams params,
                                                  bool wake_after_reply) {
  if (!params.fragment.__isset.output_sink) {
    return Status("missing sink in plan fragment");
  }
  const TPlanFragmentInstanceCtx& ctx = params.fragment_instance_ctx;
  // A copy: the request moves into the instance's record below.
  const TUniqueId instance_id = ctx.fragment_instance_id;
  PlanFragmentExecutor::SinkFactory sink_factory;
  {
    MutexLock l(&fragment_map_lock_);
    if (starting_.count(instance_id) > 0 || fragment_exec_state_map_.count(instance_id) > 0 ||
        finished_.count(instance_id) > 0) {
      return Status(StatusCode::INTERNAL_ERROR,
                    "fragment instance " + PrintId(instance_id) + " was already started here");
    }
    starting_.insert(instance_id);
    sink_factory = sink_factory_;
  }
  auto exec_state = std::make_shared<FragmentExecState>(
      ctx.query_ctx.query_id, ctx.backend_num, instance_id, exec_env_,
      ctx.query_ctx.coord_address);
  exec_state->set_send_done_report_twice(send_done_reports_twice_);
  if (sink_factory) exec_state->executor()->set_sink_factory_for_testing(sink_factory);
  Status status = exec_state->Prepare(std::move(params));
  if (!status.ok()) {
    Retire(instance_id);
    return status;
  }
  {
    MutexLock l(&fragment_map_lock_);
    starting_.erase(instance_id);
    fragment_exec_state_map_[instance_id] = exec_state;
    ++num_running_threads_;
  }
  // The task holds the only reference besides the registry's, and gives it
  // up inside RunInstance (see there). Inside the start call, the thread has
  // the instance before the reply and is woken once the reply is out, so
  // the coordinator does not wait for the wake.
  std::function<void()> wake;
  Status started = exec_threads_.Run(
      [this, exec_state]() mutable { RunInstance(std::move(exec_state)); },
      wake_after_reply ? &wake : nullptr);
  if (wake) ThriftServer::RunAfterReply(std::move(wake));
  if (!started.ok()) {
    // Never ran: the instance is forgotten again, and no thread waits for
    // it to be counted off.
    Retire(instance_id);
    {
      MutexLock l(&fragment_map_lock_);
      --num_running_threads_;
      threads_done_cv_.notify_all();
    }
    return started;
  }
  return Status::OK;
}

void BackendService::RunInstance(std::shared_ptr<FragmentExecState> exec_state) {
  // Instances started by this daemon (the metrics exist in a daemon).
  int64_t started = 0;
  if (OrvexdMetrics::ORVEX_SERVER_NUM_FRAGMENTS != nullptr) {
    OrvexdMetrics::ORVEX_SERVER_NUM_FRAGMENTS->Increment(1);
    started = OrvexdMetrics::ORVEX_SERVER_NUM_FRAGMENTS->value();
  }
  exec_state->Exec();
  if (FLAGS_log_mem_usage_interval > 0 && started > 0 &&
      started % FLAGS_log_mem_usage_interval == 0) {
    LogAllocatorStats();
  }
  TUniqueId instance_id = exec_state->fragment_instance_id();
  // The record goes before the thread is counted off, so a waiter sees
  // the instance's resources given back.
  exec_state.reset();
  Retire(instance_id);
  MutexLock l(&fragment_map_lock_);
  --num_running_threads_;
  threads_done_cv_.notify_all();
}

void BackendService::Retire(const TUniqueId& instance_id) {
  std::shared_ptr<FragmentExecState> dropped;
  MutexLock l(&fragment_map_lock_);
  starting_.erase(instance_id);
  auto it = fragment_exec_state_map_.find(instance_id);
  if (it != fragment_exec_state_map_.end()) {
    dropped = std::move(it->second);
    fragment_exec_state_map_.erase(it);
  }
  if (finished_.insert(instance_id).second) {
    finished_order_.push_back(instance_id);
    if (finished_order_.size() > kMaxFinishedIds) {
      finished_.erase(finished_order_.front());
      finished_order_.pop_front();
    }
  }
}

void BackendService::RegisterQuery(const TUniqueId& query_id, ReportHandler handler) {
  auto routed = std::make_shared<RoutedQuery>();
  routed->handler = std::move(handler);
  MutexLock l(&query_map_lock_);
  query_map_[query_id] = std::move(routed);
}

void BackendService::UnregisterQuery(const TUniqueId& query_id) {
  std::shared_ptr<RoutedQuery> dropped;
  {
    UniqueLock l(&query_map_lock_);
    auto it = query_map_.find(query_id);
    if (it == query_map_.end()) return;
    dropped = std::move(it->second);
    query_map_.erase(it);
    // New reports no longer find the query; those under way end first.
    report_done_cv_.wait(l.native(), [&] { return dropped->in_flight == 0; });
  }
}

void BackendService::CancelAllAndWait() {
  std::vector<std::shared_ptr<FragmentExecState>> states;
  {
    MutexLock l(&fragment_map_lock_);
    for (auto& entry : fragment_exec_state_map_) states.push_back(entry.second);
  }
  for (auto& state : states) state->Cancel().IgnoreError();  // only the threads' ends matter
  states.clear();
  WaitForAllInstances();
}

void BackendService::WaitForAllInstances() {
  UniqueLock l(&fragment_map_lock_);
  while (num_running_threads_ > 0) threads_done_cv_.wait(l.native());
}

int BackendService::NumFragmentInstances() {
  MutexLock l(&fragment_map_lock_);
  return static_cast<int>(fragment_exec_state_map_.size());
}

std::shared_ptr<FragmentExecState> BackendService::GetFragmentExecState(
    const TUniqueId& instance_id) {
  MutexLock l(&fragment_map_lock_);
  auto it = fragment_exec_state_map_.find(instance_id);
  return it == fragment_exec_state_map_.end() ? nullptr : it->second;
}

}  // namespace orvex
