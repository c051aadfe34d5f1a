// Copyright (c) the Orvex developers.

#include "runtime/coordinator.h"

#include <poll.h>
#include <strings.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <sstream>
#include <utility>

#include <gflags/gflags.h>
#include <glog/logging.h>
#include <thrift/Thrift.h>
#include <thrift/transport/TTransportException.h>

#include "exec/data-sink.h"
#include "exprs/expr.h"
#include "generated/OrvexInternalService.h"
#include "runtime/client-cache.h"
#include "runtime/data-stream-mgr.h"
#include "runtime/exec-env.h"
#include "runtime/hdfs-fs-cache.h"
#include "runtime/insert-finalizer.h"
#include "runtime/mem-tracker.h"
#include "runtime/plan-fragment-executor.h"
#include "runtime/row-batch.h"
#include "scheduling/query-schedule.h"
#include "util/debug-util.h"
#include "util/network-util.h"
#include "util/object-pool.h"
#include "util/parallel-executor.h"
#include "util/thread-cache.h"
#include "util/thread.h"
#include "util/time.h"

DEFINE_int32(coordinator_rpc_threads, 16,
             "Most threads one cancellation of a query uses to send its CancelPlanFragment "
             "calls in parallel.");

namespace orvex {

namespace {

// atoi's reading without its undefined overflow: blanks, a sign, leading
// digits (clamped to int), 0 without digits.
int ParseLeadingInt(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t value = 0;
  for (; i < text.size() && isdigit(static_cast<unsigned char>(text[i])); ++i) {
    value = std::min<int64_t>(value * 10 + (text[i] - '0'), int64_t{INT_MAX} + 1);
  }
  if (negative) value = -value;
  return static_cast<int>(std::max<int64_t>(std::min<int64_t>(value, INT_MAX), INT_MIN));
}

// The threads that make a fragment's start calls, kept between fragments and
// queries: making a thread (and ending it, which flushes the TLB of every
// core the process runs on) cost more than the call it makes. As many wait
// as a large fragment starts at once; an idle process gives them back soon.
ThreadCache* StartThreads() {
  static ThreadCache* threads = new ThreadCache("parallel-executor", "worker-thread", 64, 1000);
  return threads;
}

std::string Join(const std::vector<std::string>& pieces, const std::string& separator) {
  std::string out;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out += separator;
    out += pieces[i];
  }
  return out;
}

}  // namespace

TExecNodePhase::type GetExecNodePhase(const std::string& name) {
  for (const auto& entry : _TExecNodePhase_VALUES_TO_NAMES) {
    if (strcasecmp(entry.second, name.c_str()) == 0) {
      return static_cast<TExecNodePhase::type>(entry.first);
    }
  }
  return TExecNodePhase::INVALID;
}

TDebugAction::type GetDebugAction(const std::string& name) {
  for (const auto& entry : _TDebugAction_VALUES_TO_NAMES) {
    if (strcasecmp(entry.second, name.c_str()) == 0) {
      return static_cast<TDebugAction::type>(entry.first);
    }
  }
  return TDebugAction::WAIT;
}

Status ParseDebugOptions(const TQueryOptions& query_options, DebugOptions* debug_options) {
  CHECK(debug_options != nullptr) << "Check failed: debug_options != __null ";
  *debug_options = DebugOptions();
  if (!query_options.__isset.debug_action || query_options.debug_action.empty()) {
    return Status::OK;
  }
  std::vector<std::string> pieces;
  const std::string& text = query_options.debug_action;
  size_t start = 0;
  while (true) {
    size_t colon = text.find(':', start);
    pieces.push_back(text.substr(start, colon == std::string::npos ? colon : colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  if (pieces.size() == 3) {
    debug_options->backend_num = -1;
    debug_options->node_id = ParseLeadingInt(pieces[0]);
    debug_options->phase = GetExecNodePhase(pieces[1]);
    debug_options->action = GetDebugAction(pieces[2]);
  } else if (pieces.size() == 4) {
    debug_options->backend_num = ParseLeadingInt(pieces[0]);
    debug_options->node_id = ParseLeadingInt(pieces[1]);
    debug_options->phase = GetExecNodePhase(pieces[2]);
    debug_options->action = GetDebugAction(pieces[3]);
  }
  if (debug_options->phase == TExecNodePhase::CLOSE &&
      debug_options->action == TDebugAction::WAIT) {
    *debug_options = DebugOptions();
    return Status(std::string("Do not use CLOSE:WAIT debug actions ") +
                  "because nodes cannot be cancelled in Close()");
  }
  return Status::OK;
}

Coordinator::Coordinator(ExecEnv* exec_env) : exec_env_(exec_env), obj_pool_(new ObjectPool()) {}

Coordinator::~Coordinator() {
  // The query's tracker goes first; the pool (every instance record and
  // profile) then goes before the local root's executor.
  query_mem_tracker_.reset();
}

Coordinator::BackendExecState* Coordinator::backend_exec_state(int backend_num) const {
  if (backend_num < 0 || backend_num >= num_backend_slots_.load(std::memory_order_acquire)) {
    return nullptr;
  }
  return backend_exec_states_[backend_num].load(std::memory_order_acquire);
}

Status Coordinator::Exec(const QuerySchedule& schedule, std::vector<Expr*>* output_exprs) {
  const TQueryExecRequest& request = schedule.request();
  CHECK_GT(request.fragments.size(), 0u) << "request.fragments.size() > 0";
  needs_finalization_ = request.__isset.finalize_params;
  if (needs_finalization_) finalize_params_ = request.finalize_params;

  VLOG(1) << "Exec() query_id=" << PrintId(schedule.query_id());
  stmt_type_ = request.stmt_type;
  query_id_ = schedule.query_id();
  desc_tbl_ = request.desc_tbl;
  query_ctx_ = request.query_ctx;

  query_profile_.reset(
      new RuntimeProfile(obj_pool_.get(), "Execution Profile " + PrintId(query_id_)));
  finalization_timer_ = query_profile_->AddCounter("FinalizationTimer", TCounterType::TIME_NS);
  query_events_ = schedule.query_events();
  if (query_events_ == nullptr) {
    own_query_events_.reset(new RuntimeProfile::EventSequence());
    own_query_events_->Start();
    query_events_ = own_query_events_.get();
  }

  CancelList to_cancel;
  Status status;
  {
    ScopedTimer<MonotonicStopWatch> timer(query_profile_->total_time_counter());
    {
      MutexLock l(&lock_);
      status = ExecLocked(schedule, output_exprs, &to_cancel);
    }
    CancelRemoteFragments(to_cancel);
  }
  return status;
}

Status Coordinator::ExecLocked(const QuerySchedule& schedule, std::vector<Expr*>* output_exprs,
                               CancelList* to_cancel) {
  // A query cancelled before its start starts nothing: its instances would
  // otherwise run until their first report learns of the cancellation.
  if (!query_status_.ok()) return query_status_;
  const TQueryExecRequest& request = schedule.request();
  const std::vector<FragmentExecParams>& fragment_exec_params = schedule.exec_params();
  CHECK_EQ(fragment_exec_params.size(), request.fragments.size());

  // Reports may update the progress as soon as the first instance runs, so
  // its label and total are set before any start.
  progress_ = ProgressUpdater("Query " + PrintId(query_id_), schedule.num_scan_ranges(), 1);

  DebugOptions debug_options;
  Status status = ParseDebugOptions(schedule.query_options(), &debug_options);
  if (!status.ok()) {
    query_status_ = status;
    query_failed_.store(true, std::memory_order_release);
    return status;
  }

  const bool has_coordinator_fragment =
      request.fragments[0].partition.type == TPartitionType::UNPARTITIONED;
  if (has_coordinator_fragment) {
    // The local root sends no reports.
    executor_.reset(new PlanFragmentExecutor(exec_env_, nullptr));
    // The root sees the whole query: a tiny statement without joins brings
    // it too few rows to repay compiling, however many exchanges feed it.
    if (!PlanFragmentExecutor::RootCompilingPays(request.fragments,
                                                 request.per_node_scan_ranges)) {
      executor_->set_interpreted();
    }
    TExecPlanFragmentParams rpc_params;
    SetExecPlanFragmentParams(schedule, 0, request.fragments[0], 0, fragment_exec_params[0], 0,
                              &rpc_params);
    status = executor_->Prepare(rpc_params);
    if (status.ok()) {
      CHECK(output_exprs != nullptr) << "Check failed: output_exprs != __null ";
      status = Expr::CreateExprTrees(runtime_state()->obj_pool(),
                                     request.fragments[0].output_exprs, output_exprs);
    }
    if (status.ok()) status = Expr::Prepare(*output_exprs, runtime_state(), row_desc(), true);
    if (!status.ok()) {
      // The query has failed: a later Cancel must find nothing to do rather
      // than reach an executor that was never prepared.
      query_status_ = status;
      query_failed_.store(true, std::memory_order_release);
      return status;
    }
  } else {
    const TQueryOptions& options = query_ctx_.request.query_options;
    int64_t query_limit =
        options.__isset.mem_limit && options.mem_limit > 0 ? options.mem_limit : -1;
    MemTracker* pool_tracker = MemTracker::GetRequestPoolMemTracker(
        schedule.request_pool(), exec_env_->process_mem_tracker());
    query_mem_tracker_ =
        MemTracker::GetQueryMemTracker(query_id_, query_limit, pool_tracker, nullptr);
  }

  InitExecProfile(request);

  const int num_slots = schedule.num_backends();
  backend_exec_states_.reset(new std::atomic<BackendExecState*>[num_slots]);
  for (int i = 0; i < num_slots; ++i) backend_exec_states_[i].store(nullptr);
  num_backend_slots_.store(num_slots, std::memory_order_release);
  num_remaining_backends_ = num_slots;
  VLOG(1) << "starting " << num_slots << " backends for query " << PrintId(query_id_);

  if (num_slots > 0) query_events_->MarkEvent("Ready to start remote fragments");
  int backend_num = 0;
  for (size_t fragment_idx = has_coordinator_fragment ? 1 : 0;
       fragment_idx < request.fragments.size(); ++fragment_idx) {
    const FragmentExecParams& params = fragment_exec_params[fragment_idx];
    int num_hosts = static_cast<int>(params.hosts.size());
    CHECK_GT(num_hosts, 0) << "num_hosts > 0";
    CHECK_EQ(params.instance_ids.size(), params.hosts.size());
    fragment_profiles_[fragment_idx].instance_count = num_hosts;
    std::vector<void*> args;
    for (int instance_idx = 0; instance_idx < num_hosts; ++instance_idx) {
      CHECK_LT(backend_num, num_slots) << "the schedule's num_backends is too small";
      BackendExecState* exec_state = obj_pool_->Add(new BackendExecState());
      exec_state->fragment_instance_id = params.instance_ids[instance_idx];
      exec_state->backend_address = params.hosts[instance_idx];
      exec_state->fragment_idx = static_cast<int>(fragment_idx);
      exec_state->backend_num = backend_num;
      exec_state->profile = obj_pool_->Add(new RuntimeProfile(
          obj_pool_.get(), "Instance " + PrintId(exec_state->fragment_instance_id) +
                               " (host=" + TNetworkAddressToString(exec_state->backend_address) +
                               ")"));
      exec_state->start_timeline = exec_state->profile->AddEventSequence(START_TIMELINE_NAME);
      SetExecPlanFragmentParams(schedule, backend_num, request.fragments[fragment_idx],
                                static_cast<int>(fragment_idx), params, instance_idx,
                                &exec_state->rpc_params);
      exec_state->ComputeTotalSplitSize();
      if (debug_options.phase != TExecNodePhase::INVALID &&
          (debug_options.backend_num == -1 || debug_options.backend_num == backend_num)) {
        TPlanFragmentExecParams& exec_params = exec_state->rpc_params.params;
        exec_params.__set_debug_node_id(debug_options.node_id);
        exec_params.__set_debug_action(debug_options.action);
        exec_params.__set_debug_phase(debug_options.phase);
      }
      // Published whole: a report thread sees an empty slot or this record.
      backend_exec_states_[backend_num].store(exec_state, std::memory_order_release);
      args.push_back(exec_state);
      VLOG(2) << "Exec(): starting instance: fragment_idx=" << fragment_idx
              << " instance_id=" << PrintId(exec_state->fragment_instance_id);
      ++backend_num;
    }
    status = StartFragmentInstances(args);
    if (!status.ok()) {
      // Every writer of the query status holds lock_, which Exec holds.
      CHECK(query_status_.ok()) << "Check failed: query_status_.ok() ";
      query_status_ = status;
      query_failed_.store(true, std::memory_order_release);
      CancelInternal(to_cancel);
      return status;
    }
    if (fragment_started_hook_) fragment_started_hook_(static_cast<int>(fragment_idx));
  }
  if (num_slots > 0) query_events_->MarkEvent("Remote fragments started");

  if (has_coordinator_fragment) {
    if (request.fragments.size() > 1) {
      executor_->ReleaseThreadToken();
    } else {
      local_thread_token_kept_ = true;
    }
  }
  PrintBackendInfo();
  return Status::OK;
}

void Coordinator::SetExecPlanFragmentParams(const QuerySchedule& schedule, int backend_num,
                                            const TPlanFragment& fragment, int fragment_idx,
                                            const FragmentExecParams& params, int instance_idx,
                                            TExecPlanFragmentParams* rpc_params) {
  rpc_params->__set_protocol_version(OrvexInternalServiceVersion::V1);
  rpc_params->__set_fragment(fragment);
  rpc_params->__set_desc_tbl(desc_tbl_);
  const TNetworkAddress& host = params.hosts[instance_idx];
  TPlanFragmentExecParams exec_params;
  exec_params.__set_request_pool(schedule.request_pool());
  auto ranges = params.scan_range_assignment.find(host);
  if (ranges != params.scan_range_assignment.end()) {
    exec_params.per_node_scan_ranges = ranges->second;
  }
  exec_params.per_exch_num_senders = params.per_exch_num_senders;
  exec_params.__set_destinations(params.destinations);
  exec_params.__set_sender_id(params.sender_id_base + instance_idx);
  // Moved, not set: a set copies the scan ranges and the query context a
  // second time for every instance, before the first start call is sent.
  rpc_params->params = std::move(exec_params);
  rpc_params->__isset.params = true;
  TPlanFragmentInstanceCtx ctx;
  ctx.query_ctx = query_ctx_;
  ctx.fragment_instance_id = params.instance_ids[instance_idx];
  ctx.fragment_instance_idx = instance_idx;
  ctx.num_fragment_instances = static_cast<int>(params.instance_ids.size());
  ctx.backend_num = backend_num;
  rpc_params->fragment_instance_ctx = std::move(ctx);
  rpc_params->__isset.fragment_instance_ctx = true;
  // The instance takes its CPU share, memory limit and its query's vcore
  // acquisition from the resource granted on its host; without this a
  // reserved query would run as if it had reserved nothing.
  if (schedule.HasReservation()) {
    TNetworkAddress resource_address;
    schedule.GetResourceHostport(host, &resource_address);
    const auto& allocated = schedule.reservation().allocated_resources;
    auto resource = allocated.find(resource_address);
    if (resource != allocated.end()) {
      rpc_params->__set_reserved_resource(resource->second);
      rpc_params->__set_local_resource_address(resource_address);
    }
  }
}

Status Coordinator::StartFragmentInstances(const std::vector<void*>& exec_states)
    NO_THREAD_SAFETY_ANALYSIS {
  // The lock of each instance written to is held until its reply is read
  // (as ExecRemoteFragment holds it over its call), so a report of an
  // instance that has already run waits until its start is recorded; the
  // analysis does not follow locks kept in a list.
  typedef ClientConnection<OrvexInternalServiceClient> Connection;
  struct Sent {
    BackendExecState* state;
    std::unique_ptr<Connection> client;
    OrvexInternalServiceClient* iface;
  };
  std::vector<Sent> sent;
  std::vector<void*> threaded;
  Status first_error;
  auto note = [&first_error](const Status& status) {
    if (!status.ok() && first_error.ok()) first_error = status;
  };
  // The call's failure: discards the connection and releases the
  // instance's lock. A request that certainly never reached the backend (a
  // connection the backend had closed) is started again on a thread, over a
  // new connection; any other failure is recorded on the instance.
  auto fail = [this, &note, &threaded](Sent* s, const std::string& what)
                  NO_THREAD_SAFETY_ANALYSIS {
    const bool possibly_started = !s->client->RequestCertainlyNotSent();
    s->client->Discard();
    if (possibly_started) {
      note(RecordStartFailure(s->state, possibly_started, what));
    } else {
      VLOG(2) << "Retrying ExecPlanFragment: " << what;
      threaded.push_back(s->state);
    }
    s->state->lock.unlock();
  };
  for (void* arg : exec_states) {
    BackendExecState* state = static_cast<BackendExecState*>(arg);
    std::unique_ptr<Connection> client(new Connection(
        exec_env_->orvexd_client_cache(), state->backend_address, Connection::IdleOnly()));
    if (!client->leased() || client->client_impl()->socket_fd() < 0) {
      threaded.push_back(arg);
      continue;
    }
    VLOG(2) << "making rpc: ExecPlanFragment query_id=" << PrintId(query_id_)
            << " instance_id=" << PrintId(state->fragment_instance_id)
            << " host=" << TNetworkAddressToString(state->backend_address);
    state->lock.lock();
    // One request: the mark is set once, for the write and the read.
    Sent s{state, std::move(client), nullptr};
    s.iface = s.client->operator->();
    MarkStartEvent(state, "ExecPlanFragment sent");
    try {
      s.iface->send_ExecPlanFragment(state->rpc_params);
    } catch (const apache::thrift::TException& e) {
      fail(&s, e.what());
      continue;
    }
    sent.push_back(std::move(s));
  }

  // Every reply, as it arrives; a reply not begun by the deadline fails its
  // start as a receive time-out would.
  const int32_t timeout_ms =
      sent.empty() ? 0 : sent.front().client->client_impl()->recv_timeout_ms();
  const int64_t deadline_ms = MonotonicMillis() + timeout_ms;
  std::vector<pollfd> fds;
  while (!sent.empty()) {
    fds.assign(sent.size(), pollfd());
    for (size_t i = 0; i < sent.size(); ++i) {
      fds[i].fd = sent[i].client->client_impl()->socket_fd();
      fds[i].events = POLLIN;
    }
    int wait_ms = -1;
    if (timeout_ms > 0) {
      wait_ms = static_cast<int>(std::max<int64_t>(0, deadline_ms - MonotonicMillis()));
    }
    int ready = poll(fds.data(), fds.size(), wait_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      for (Sent& s : sent) {
        fail(&s, apache::thrift::transport::TTransportException(
                     apache::thrift::transport::TTransportException::TIMED_OUT,
                     "no reply within " + std::to_string(timeout_ms) + " ms")
                     .what());
      }
      sent.clear();
      break;
    }
    std::vector<Sent> waiting;
    for (size_t i = 0; i < sent.size(); ++i) {
      // After a failed poll every read is tried: each is bounded by the
      // socket's own time-out.
      if (ready > 0 && fds[i].revents == 0) {
        waiting.push_back(std::move(sent[i]));
        continue;
      }
      Sent& s = sent[i];
      TExecPlanFragmentResult result;
      try {
        s.iface->recv_ExecPlanFragment(result);
      } catch (const apache::thrift::TException& e) {
        fail(&s, e.what());
        continue;
      }
      note(RecordStartReply(s.state, result));
      s.state->lock.unlock();
    }
    sent.swap(waiting);
  }

  if (!threaded.empty()) {
    note(ParallelExecutor::Exec(
        std::bind(&Coordinator::ExecRemoteFragment, this, std::placeholders::_1),
        threaded.data(), static_cast<int>(threaded.size()), StartThreads()));
  }
  return first_error;
}

Status Coordinator::RecordStartFailure(BackendExecState* exec_state, bool possibly_started,
                                       const std::string& what) {
  std::string msg = "ExecPlanRequest rpc query_id=" + PrintId(query_id_) +
                    " instance_id=" + PrintId(exec_state->fragment_instance_id) +
                    " failed: " + what;
  VLOG(1) << msg;
  MarkStartEvent(exec_state, "ExecPlanFragment failed");
  exec_state->possibly_started = possibly_started;
  exec_state->status = Status(StatusCode::INTERNAL_ERROR, msg);
  return exec_state->status;
}

Status Coordinator::RecordStartReply(BackendExecState* exec_state,
                                     const TExecPlanFragmentResult& result) {
  MarkStartEvent(exec_state, "ExecPlanFragment answered");
  exec_state->status = Status(result.status);
  if (exec_state->status.ok()) {
    exec_state->initiated = true;
    exec_state->stopwatch.Start();
  }
  return exec_state->status;
}

void Coordinator::MarkStartEvent(BackendExecState* exec_state, const char* label) {
  exec_state->start_timeline->AddEvent(label, query_events_->ElapsedTime());
}

void Coordinator::TakeInstanceTimeline(const TRuntimeProfileTree& profile,
                                       BackendExecState* exec_state) {
  if (profile.nodes.empty() || !profile.nodes[0].__isset.event_sequences) return;
  for (const TEventSequence& sequence : profile.nodes[0].event_sequences) {
    if (sequence.name != PlanFragmentExecutor::TIMELINE_NAME) continue;
    // The tree was checked by the profile's update: the two lists have the
    // same length. A peer's list longer than any instance marks is cut.
    const size_t end = std::min<size_t>(sequence.labels.size(), MAX_INSTANCE_EVENTS);
    if (exec_state->instance_timeline == nullptr) {
      if (end == 0) return;
      exec_state->instance_timeline =
          exec_state->profile->AddEventSequence(PlanFragmentExecutor::TIMELINE_NAME);
    }
    for (size_t i = exec_state->instance_timeline->num_events(); i < end; ++i) {
      exec_state->instance_timeline->AddEvent(sequence.labels[i], sequence.timestamps[i]);
    }
    return;
  }
}

Status Coordinator::ExecRemoteFragment(void* arg) {
  BackendExecState* exec_state = static_cast<BackendExecState*>(arg);
  VLOG(2) << "making rpc: ExecPlanFragment query_id=" << PrintId(query_id_)
          << " instance_id=" << PrintId(exec_state->fragment_instance_id)
          << " host=" << TNetworkAddressToString(exec_state->backend_address);
  MutexLock l(&exec_state->lock);
  Status status;
  ClientConnection<OrvexInternalServiceClient> client(exec_env_->orvexd_client_cache(),
                                                      exec_state->backend_address, &status);
  if (!status.ok()) {
    MarkStartEvent(exec_state, "ExecPlanFragment failed");
    exec_state->status = status;
    return status;
  }
  // Only a request that certainly never reached the backend leaves the
  // instance certainly not started.
  auto failure = [&](const apache::thrift::TException& e) REQUIRES(exec_state->lock) {
    const bool possibly_started = !client.RequestCertainlyNotSent();
    client.Discard();
    return RecordStartFailure(exec_state, possibly_started, e.what());
  };
  TExecPlanFragmentResult result;
  MarkStartEvent(exec_state, "ExecPlanFragment sent");
  try {
    client->ExecPlanFragment(result, exec_state->rpc_params);
  } catch (const apache::thrift::TException& e) {
    // A start that may have run on the backend is not repeated: the
    // instance would run twice and send its rows twice.
    if (!client.RequestCertainlyNotSent()) return failure(e);
    VLOG(2) << "Retrying ExecPlanFragment: " << e.what();
    status = client.Reopen();
    if (!status.ok()) {
      MarkStartEvent(exec_state, "ExecPlanFragment failed");
      exec_state->status = status;
      return status;
    }
    MarkStartEvent(exec_state, "ExecPlanFragment sent");
    try {
      client->ExecPlanFragment(result, exec_state->rpc_params);
    } catch (const apache::thrift::TException& e2) {
      return failure(e2);
    }
  }
  return RecordStartReply(exec_state, result);
}

Status Coordinator::GetStatus() {
  MutexLock l(&lock_);
  return query_status_;
}

Status Coordinator::UpdateStatus(const Status& status, const TUniqueId* instance_id) {
  CancelList to_cancel;
  Status query_status;
  {
    MutexLock l(&lock_);
    // A cancellation after the last row was returned does not fail the
    // query; OK changes nothing; the first error wins.
    if (status.ok() || (returned_all_results_ && status.IsCancelled()) ||
        !query_status_.ok()) {
      return query_status_;
    }
    query_status_ = status;
    query_failed_.store(true, std::memory_order_release);
    CancelInternal(&to_cancel);
    query_status = query_status_;
  }
  CancelRemoteFragments(to_cancel);
  if (instance_id != nullptr) {
    VLOG(1) << "Query id=" << PrintId(query_id_) << " failed because fragment id="
            << PrintId(*instance_id) << " failed.";
  }
  return query_status;
}

void Coordinator::ApplyReportLocked(const TReportExecStatusParams& params, const Status& status,
                                  bool report_done, BackendExecState* exec_state,
                                  bool* became_done) {
  if (!status.ok()) exec_state->status = status;
  if (report_done) {
    exec_state->done = true;
    *became_done = true;
    exec_state->stopwatch.Stop();
  }
  bool reshaped = !exec_state->profile_created;
  if (!exec_state->profile_created) MarkStartEvent(exec_state, "First report received");
  if (exec_state->status.ok() && params.__isset.profile) {
    Status update = exec_state->profile->Update(params.profile, &reshaped);
    if (update.ok()) {
      TakeInstanceTimeline(params.profile, exec_state);
      exec_state->profile->ComputeTimeInProfile();
      UpdateAverageProfile(exec_state, reshaped);
    } else {
      LOG(WARNING) << "Ignoring the profile of instance "
                   << PrintId(exec_state->fragment_instance_id) << ": "
                   << update.GetErrorMsg();
    }
  }
  // Until a report shows scan nodes (an early one may come before they
  // exist), each report that adds to the profile looks for them.
  if (reshaped && exec_state->scan_range_counters.empty()) {
    CollectScanNodeCounters(exec_state->profile, &exec_state->scan_range_counters);
  }
  exec_state->profile_created = true;
  progress_.Update(exec_state->UpdateNumScanRangesCompleted());
  if (params.__isset.error_log && !params.error_log.empty()) {
    exec_state->error_log.insert(exec_state->error_log.end(), params.error_log.begin(),
                                 params.error_log.end());
    VLOG(2) << "instance_id=" << PrintId(exec_state->fragment_instance_id)
            << " error log: " << Join(exec_state->error_log, "\n");
  }
}

Status Coordinator::UpdateFragmentExecStatus(const TReportExecStatusParams& params) {
  BackendExecState* exec_state =
      params.__isset.backend_num ? backend_exec_state(params.backend_num) : nullptr;
  if (exec_state == nullptr) {
    return Status(StatusCode::INTERNAL_ERROR, "unknown backend number", true);
  }
  // The report must name the instance that backend runs. One that names
  // another (a confused peer, or one that knows only the query id, which the
  // debug pages show) would otherwise mark the backend done: its real done
  // report would then be taken for a repeat, and an INSERT would finish
  // without that instance's files.
  if (!params.__isset.fragment_instance_id ||
      params.fragment_instance_id != exec_state->fragment_instance_id) {
    return Status(StatusCode::INTERNAL_ERROR,
                  "report for instance " +
                      (params.__isset.fragment_instance_id
                           ? PrintId(params.fragment_instance_id)
                           : std::string("(none)")) +
                      ", which backend number " + std::to_string(params.backend_num) +
                      " does not run",
                  true);
  }
  // What Exec wrote before it published the record (the query id, the
  // local root) is visible from here on.
  VLOG(2) << "UpdateFragmentExecStatus() query_id=" << PrintId(query_id_)
          << " status=" << params.status.status_code
          << " done=" << (params.done ? "true" : "false");
  const Status status = params.__isset.status ? Status(params.status) : Status::OK;
  const bool report_done = params.__isset.done && params.done;
  bool became_done = false;
  bool repeated = false;
  {
    MutexLock l(&exec_state->lock);
    // A report after the done one (a retried report, or a further done
    // report of a failing instance) changes nothing.
    repeated = exec_state->done;
    if (!repeated) ApplyReportLocked(params, status, report_done, exec_state, &became_done);
  }
  if (repeated) {
    MutexLock l(&lock_);
    return query_status_;
  }

  if (became_done && params.__isset.insert_exec_status) {
    if (executor_ != nullptr) {
      // The local root's INSERT results are the query's; a remote instance
      // of such a query writes none, so these come from a confused or
      // hostile peer. Every final report carries an insert status, empty
      // for an instance that wrote nothing (each instance of a SELECT):
      // that one is no news.
      const TInsertExecStatus& insert = params.insert_exec_status;
      if (!insert.files_to_move.empty() ||
          (insert.__isset.per_partition_status && !insert.per_partition_status.empty())) {
        LOG(WARNING) << "Ignoring INSERT results of remote instance "
                     << PrintId(exec_state->fragment_instance_id) << " of query "
                     << PrintId(query_id_) << ", whose root runs on the coordinator";
      }
    } else {
      MutexLock l(&lock_);
      if (finalization_begun_) {
        LOG(WARNING) << "Ignoring INSERT results of instance "
                     << PrintId(exec_state->fragment_instance_id)
                     << " that arrived after finalization began";
      } else {
        const TInsertExecStatus& insert = params.insert_exec_status;
        if (insert.__isset.per_partition_status) {
          for (const auto& entry : insert.per_partition_status) {
            TInsertPartitionStatus& merged = per_partition_status_[entry.first];
            merged.__set_num_appended_rows(merged.num_appended_rows +
                                           entry.second.num_appended_rows);
            merged.__set_id(entry.second.id);
            if (!merged.__isset.stats) merged.__set_stats(TInsertStats());
            DataSink::MergeInsertStats(entry.second.stats, &merged.stats);
          }
        }
        // A path reported twice keeps its first destination.
        files_to_move_.insert(insert.files_to_move.begin(), insert.files_to_move.end());
      }
    }
  }

  if (VLOG_IS_ON(2)) {
    std::stringstream ss;
    exec_state->profile->PrettyPrint(&ss);
    VLOG(2) << "profile for query_id=" << PrintId(query_id_)
            << " instance_id=" << PrintId(exec_state->fragment_instance_id) << "\n"
            << ss.str();
  }

  if (!status.ok() && !(status.IsCancelled() && returned_all_results_)) {
    UpdateStatus(status, &exec_state->fragment_instance_id).IgnoreError();  // the answer below
  } else if (became_done) {
    MutexLock l(&lock_);
    if (num_remaining_backends_ <= 0) {
      LOG(ERROR) << "Done report of instance " << PrintId(exec_state->fragment_instance_id)
                 << " of query " << PrintId(query_id_) << " with no instance remaining";
    } else {
      VLOG(1) << "Backend " << params.backend_num << " completed, "
              << num_remaining_backends_ - 1 << " remaining: query_id=" << PrintId(query_id_);
      if (VLOG_IS_ON(1) && num_remaining_backends_ > 1) {
        for (int i = 0; i < num_backends(); ++i) {
          BackendExecState* other = backend_exec_state(i);
          if (other == nullptr) continue;
          MutexLock ol(&other->lock);
          if (!other->done) {
            VLOG(1) << "query_id=" << PrintId(query_id_) << ": first in-progress backend: "
                    << TNetworkAddressToString(other->backend_address);
            break;
          }
        }
      }
      if (--num_remaining_backends_ == 0) backend_completion_cv_.notify_all();
    }
  }
  // An instance of a failed or cancelled query cancels itself at this
  // answer, also when its CancelPlanFragment was lost or came too early.
  // While the query runs, the answer needs no lock that every report of
  // the query would queue on.
  if (!query_failed_.load(std::memory_order_acquire)) return Status::OK;
  MutexLock l(&lock_);
  return query_status_;
}

Status Coordinator::WaitForAllBackends() {
  UniqueLock l(&lock_);
  while (num_remaining_backends_ > 0 && query_status_.ok()) {
    VLOG(1) << "Coordinator waiting for backends to finish, " << num_remaining_backends_
            << " remaining";
    backend_completion_cv_.wait(l.native());
  }
  if (query_status_.ok()) {
    VLOG(1) << "All backends finished successfully.";
  } else {
    VLOG(1) << "All backends finished due to one or more errors.";
  }
  return query_status_;
}

Status Coordinator::Wait() {
  MutexLock wl(&wait_lock_);
  ScopedTimer<MonotonicStopWatch> timer(query_profile_ == nullptr ? nullptr : query_profile_->total_time_counter());
  if (has_called_wait_) return Status::OK;
  has_called_wait_ = true;
  wait_called_ = true;
  Status return_status = Status::OK;
  if (executor_ != nullptr) {
    return_status = UpdateStatus(executor_->Open(), nullptr);
    if (return_status.ok()) {
      RuntimeState* state = runtime_state();
      CHECK(state != nullptr) << "Check failed: state != __null ";
      MutexLock l(&lock_);
      // Remote reports never merge INSERT results when the root is local.
      CHECK_EQ(files_to_move_.size(), 0u) << "files_to_move_.size() == 0";
      CHECK_EQ(per_partition_status_.size(), 0u) << "per_partition_status_.size() == 0";
      files_to_move_ = *state->hdfs_files_to_move();
      per_partition_status_ = *state->per_partition_status();
    }
  } else {
    return_status = WaitForAllBackends();
    if (!needs_finalization_ && !return_status.ok()) return return_status;
  }
  if (needs_finalization_) {
    Status status = FinalizeQuery();
    if (!status.ok()) return status;
  }
  if (stmt_type_ == TStmtType::DML && query_profile_ != nullptr) {
    query_profile_->AddInfoString("Insert Stats",
                                  DataSink::OutputInsertStats(per_partition_status(), "\n"));
    ReportQuerySummary();
  }
  return return_status;
}

Status Coordinator::GetNext(RowBatch** batch, RuntimeState* state) {
  VLOG(3) << "GetNext() query_id=" << PrintId(query_id_);
  CHECK(wait_called_) << "Check failed: has_called_wait_ ";
  ScopedTimer<MonotonicStopWatch> timer(query_profile_->total_time_counter());
  if (executor_ == nullptr) {
    *batch = nullptr;
    return GetStatus();
  }
  Status status = executor_->GetNext(batch);
  Status query_status = UpdateStatus(status, &runtime_state()->fragment_instance_id());
  if (!query_status.ok()) return query_status;
  if (*batch == nullptr) {
    returned_all_results_ = true;
    if (executor_->ReachedLimit()) {
      // The rest of the query's output is not needed.
      CancelList to_cancel;
      {
        MutexLock l(&lock_);
        CollectRemoteFragmentsToCancel(&to_cancel);
      }
      CancelRemoteFragments(to_cancel);
      if (runtime_state() != nullptr) {
        runtime_state()->stream_mgr()->Cancel(runtime_state()->fragment_instance_id());
      }
    }
    RETURN_IF_ERROR(WaitForAllBackends());
    if (GetStatus().ok()) ReportQuerySummary();
  }
  return Status::OK;
}

void Coordinator::Cancel(const Status* cause) {
  CancelList to_cancel;
  {
    MutexLock l(&lock_);
    if (!query_status_.ok()) return;
    query_status_ = cause == nullptr || cause->ok() ? Status::CANCELLED : *cause;
    query_failed_.store(true, std::memory_order_release);
    CancelInternal(&to_cancel);
  }
  CancelRemoteFragments(to_cancel);
}

void Coordinator::CancelInternal(CancelList* to_cancel) {
  CHECK(!query_status_.ok()) << "Check failed: !query_status_.ok() ";
  VLOG(1) << "Cancel() query_id=" << PrintId(query_id_);
  if (executor_ != nullptr) executor_->Cancel();
  CollectRemoteFragmentsToCancel(to_cancel);
  ReportQuerySummary();
  // WaitForAllBackends sees the failed query status.
  backend_completion_cv_.notify_all();
}

void Coordinator::CollectRemoteFragmentsToCancel(CancelList* to_cancel) {
  for (int i = 0; i < num_backends(); ++i) {
    BackendExecState* exec_state = backend_exec_state(i);
    if (exec_state == nullptr) continue;
    MutexLock l(&exec_state->lock);
    if (exec_state->done || exec_state->cancel_sent) continue;
    if (exec_state->initiated && exec_state->status.ok()) {
      exec_state->status = Status::CANCELLED;
    } else if (!exec_state->possibly_started) {
      continue;
    }
    exec_state->cancel_sent = true;
    to_cancel->push_back(exec_state);
  }
}

void Coordinator::CancelRemoteFragments(const CancelList& to_cancel) {
  if (to_cancel.empty()) return;
  int num_threads =
      std::min<int>(static_cast<int>(to_cancel.size()), std::max(FLAGS_coordinator_rpc_threads, 1));
  std::atomic<size_t> next{0};
  auto worker = [&]() {
    for (size_t i = next++; i < to_cancel.size(); i = next++) CancelRemoteFragment(to_cancel[i]);
  };
  if (num_threads == 1) {
    worker();
  } else {
    std::vector<std::unique_ptr<Thread>> threads;
    for (int i = 0; i < num_threads; ++i) {
      std::unique_ptr<Thread> thread;
      Status started = Thread::Create(
          "coordinator", "cancel-worker(" + std::to_string(i) + ")", worker, &thread);
      if (!started.ok()) {
        // The fragments no thread took are cancelled from here.
        LOG(WARNING) << started.GetErrorMsg();
        worker();
        break;
      }
      threads.push_back(std::move(thread));
    }
    for (auto& thread : threads) thread->Join();
  }
  UniqueLock l(&lock_);
  backend_completion_cv_.notify_all();
}

void Coordinator::CancelRemoteFragment(BackendExecState* exec_state) {
  Status status;
  ClientConnection<OrvexInternalServiceClient> client(exec_env_->orvexd_client_cache(),
                                                      exec_state->backend_address, &status);
  if (!status.ok()) return;
  TCancelPlanFragmentParams params;
  params.__set_protocol_version(OrvexInternalServiceVersion::V1);
  params.__set_fragment_instance_id(exec_state->fragment_instance_id);
  VLOG(1) << "sending CancelPlanFragment rpc for instance_id="
          << PrintId(exec_state->fragment_instance_id)
          << " backend=" << TNetworkAddressToString(exec_state->backend_address);
  TCancelPlanFragmentResult result;
  try {
    try {
      client->CancelPlanFragment(result, params);
    } catch (const apache::thrift::TException& e) {
      // A cancellation is safe to repeat.
      VLOG(2) << "Retrying CancelPlanFragment: " << e.what();
      Status reopen = client.Reopen();
      if (!reopen.ok()) {
        MutexLock l(&exec_state->lock);
        exec_state->status.AddError(reopen);
        return;
      }
      client->CancelPlanFragment(result, params);
    }
  } catch (const apache::thrift::TException& e) {
    client.Discard();
    MutexLock l(&exec_state->lock);
    exec_state->status.AddErrorMsg("CancelPlanFragment rpc query_id=" + PrintId(query_id_) +
                                   " instance_id=" + PrintId(exec_state->fragment_instance_id) +
                                   " failed: " + e.what());
    return;
  }
  Status answer(result.status);
  if (answer.ok()) return;
  std::vector<std::string> msgs;
  answer.GetErrorMsgs(&msgs);
  MutexLock l(&exec_state->lock);
  // An instance whose start may never have arrived is unknown to its
  // backend: that is no failure.
  if (!exec_state->initiated && exec_state->possibly_started && msgs.size() == 1 &&
      msgs[0].rfind("unknown fragment id: ", 0) == 0) {
    return;
  }
  exec_state->status.AddErrorMsg(Join(msgs, "; "));
}

std::string Coordinator::GetErrorLog() {
  MutexLock l(&lock_);
  std::stringstream ss;
  RuntimeState* state = runtime_state();
  if (state != nullptr && !state->ErrorLogIsEmpty()) ss << state->ErrorLog() << "\n";
  for (int i = 0; i < num_backends(); ++i) {
    BackendExecState* exec_state = backend_exec_state(i);
    if (exec_state == nullptr) continue;
    MutexLock il(&exec_state->lock);
    if (exec_state->error_log.empty()) continue;
    ss << "Backend " << i << ":" << Join(exec_state->error_log, "\n") << "\n";
  }
  return ss.str();
}

const RowDescriptor& Coordinator::row_desc() const {
  CHECK(executor_.get() != nullptr) << "Check failed: executor_.get() != __null ";
  return executor_->row_desc();
}

RuntimeState* Coordinator::runtime_state() {
  return executor_ == nullptr ? nullptr : executor_->runtime_state();
}

MemTracker* Coordinator::query_mem_tracker() {
  if (executor_ != nullptr) {
    RuntimeState* state = executor_->runtime_state();
    return state == nullptr ? nullptr : state->query_mem_tracker();
  }
  return query_mem_tracker_.get();
}

PartitionStatusMap Coordinator::per_partition_status() {
  MutexLock l(&lock_);
  return per_partition_status_;
}

FileMoveMap Coordinator::files_to_move() {
  MutexLock l(&lock_);
  return files_to_move_;
}

int Coordinator::num_remaining_backends() {
  MutexLock l(&lock_);
  return num_remaining_backends_;
}

Status Coordinator::FinalizeQuery() {
  // Called by Wait, which holds wait_lock_.
  CHECK(wait_called_) << "Check failed: has_called_wait_ ";
  CHECK(needs_finalization_) << "Check failed: needs_finalization_ ";
  // From here on no report's INSERT results are merged, so the maps below
  // stay as they are copied.
  InsertFinalizeContext ctx;
  {
    MutexLock l(&lock_);
    finalization_begun_ = true;
    ctx.per_partition_status = per_partition_status_;
    ctx.files_to_move = files_to_move_;
  }
  ScopedTimer<MonotonicStopWatch> timer(finalization_timer_);
  HdfsFsCache* cache = HdfsFsCache::instance();
  ctx.fs = cache == nullptr ? nullptr : cache->GetDefaultConnection();
  ctx.pool = exec_env_->hdfs_op_thread_pool();
  ctx.params = finalize_params_;
  ctx.query_id = query_id_;
  ctx.desc_tbl = desc_tbl_;
  ctx.obj_pool = obj_pool_.get();
  ctx.inherit_permissions = FLAGS_insert_inherit_permissions;
  ctx.profile = query_profile_.get();
  return FinalizeInsert(ctx, GetStatus());
}

bool Coordinator::PrepareCatalogUpdate(TUpdateCatalogRequest* catalog_update) {
  CHECK(wait_called_) << "Check failed: has_called_wait_ ";
  for (const auto& entry : per_partition_status()) {
    catalog_update->created_partitions.insert(entry.first);
  }
  return !catalog_update->created_partitions.empty();
}

}  // namespace orvex
