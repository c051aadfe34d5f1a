// Copyright (c) the Orvex developers.

#include "runtime/runtime-state.h"

#include <sstream>

#include <glog/logging.h>

#include "codegen/llvm-codegen.h"
#include "gutil/strings/substitute.h"
#include "statestore/query-resource-mgr.h"
#include "util/bitmap.h"
#include "util/debug-util.h"
#include "util/error-util.h"

namespace orvex {

namespace {

// Every instance of a query carries the query's "now" text, and a query's
// instances on this daemon mostly start on one thread (the connection its
// coordinator keeps): the thread's last parse is kept, so the instances
// after the first do not parse the same text again.
TimestampValue ParseNow(const std::string& text) {
  // One cache per thread, so no lock is needed. has_last tells "nothing parsed yet" from an empty
  // text, which would otherwise compare equal to the default last_text and return a value that was
  // never parsed.
  thread_local std::string last_text;
  thread_local TimestampValue last_value;
  thread_local bool has_last = false;
  if (!has_last || text != last_text) {
    last_value = TimestampValue(text.c_str(), static_cast<int>(text.size()));
    last_text = text;
    has_last = true;
  }
  return last_value;
}

}  // namespace

// Members are built in the header's declaration order, so obj_pool_ exists before runtime_profile_
// takes its pointer. The context is copied, so later option changes touch this instance's copy
// only.
RuntimeState::RuntimeState(const TPlanFragmentInstanceCtx& fragment_ctx,
                           const std::string& cgroup, ExecEnv* exec_env, bool compile)
  : obj_pool_(new ObjectPool()),
    fragment_ctx_(fragment_ctx),
    now_(ParseNow(fragment_ctx.query_ctx.now_string)),
    cgroup_(cgroup),
    exec_env_(exec_env),
    runtime_profile_(obj_pool_.get(),
                     "Fragment " + PrintId(fragment_ctx.fragment_instance_id)) {
  // Must come before Init, which asks codegen_enabled() and so reads compile_.
  compile_ = compile;
  // A constructor cannot return the Status, so it is stored for the creator to check through
  // init_status().
  init_status_ = Init(exec_env);
}

// Init is not run here, so the resource pool and the four time counters stay null.
RuntimeState::RuntimeState(const TQueryCtx& query_ctx)
  : obj_pool_(new ObjectPool()),
    now_(ParseNow(query_ctx.now_string)),
    exec_env_(ExecEnv::GetInstance()),
    runtime_profile_(obj_pool_.get(), "<unnamed>") {
  CHECK(exec_env_ != nullptr) << "the process has no execution environment";
  // Replaces the whole query context, so it has to come before the option changes below or it
  // would overwrite them.
  fragment_ctx_.__set_query_ctx(query_ctx);
  // Overrides even a positive batch size sent with the query, whereas Init replaces only values of
  // 0 or less.
  fragment_ctx_.query_ctx.request.query_options.__set_batch_size(DEFAULT_BATCH_SIZE);
  // Constant folding logs its conversion errors too: a bound of 0 would drop
  // every one of them.
  ApplyOptionDefaults(false);
}

// Tears down from the leaf up: the UDF pool before the tracker it was built on, then each tracker
// before its parent. The null checks cover a state whose InitMemTrackers was never called.
RuntimeState::~RuntimeState() {
  if (udf_pool_ != nullptr) udf_pool_->FreeAll();
  udf_pool_.reset();
  if (udf_mem_tracker_ != nullptr) {
    udf_mem_tracker_->UnregisterFromParent();
    udf_mem_tracker_.reset();
  }
  if (instance_mem_tracker_ != nullptr) {
    instance_mem_tracker_->UnregisterFromParent();
    instance_mem_tracker_.reset();
  }
  // Drops this instance's reference only; the query tracker is shared and lives on while another
  // holder has it.
  query_mem_tracker_.reset();
}

// For example, max_errors 0 or -5 becomes 100, while 7 is kept.
void RuntimeState::ApplyOptionDefaults(bool batch_size) {
  TQueryOptions& options = fragment_ctx_.query_ctx.request.query_options;
  if (options.max_errors <= 0) options.__set_max_errors(DEFAULT_MAX_ERRORS);
  if (batch_size && options.batch_size <= 0) options.__set_batch_size(DEFAULT_BATCH_SIZE);
}

Status RuntimeState::Init(ExecEnv* exec_env) {
  exec_env_ = exec_env;
  // The first step, so an error returns with the option defaults unapplied and the resource pool
  // and counters still null.
  if (codegen_enabled()) RETURN_IF_ERROR(CreateCodegen());
  ApplyOptionDefaults(true);
  if (exec_env_ != nullptr) {
    resource_pool_ = exec_env_->thread_mgr()->RegisterPool();
    CHECK(resource_pool_ != nullptr);
  }
  total_cpu_timer_ = runtime_profile_.AddCounter("TotalCpuTime", TCounterType::TIME_NS, "");
  total_storage_wait_timer_ =
      runtime_profile_.AddCounter("TotalStorageWaitTime", TCounterType::TIME_NS, "");
  total_network_send_timer_ =
      runtime_profile_.AddCounter("TotalNetworkSendTime", TCounterType::TIME_NS, "");
  total_network_receive_timer_ =
      runtime_profile_.AddCounter("TotalNetworkReceiveTime", TCounterType::TIME_NS, "");
  return Status::OK;
}

// Builds the chain from the top down, since each tracker needs its parent: process, optional
// request pool, query, instance, UDFs. Needs a non-null exec_env_, and SetQueryResourceMgr must
// come earlier if the query tracker is to receive the manager.
Status RuntimeState::InitMemTrackers(const TUniqueId& query_id, const std::string* request_pool,
                                     int64_t query_bytes_limit) {
  MemTracker* parent = exec_env_->process_mem_tracker();
  if (request_pool != nullptr) {
    parent = MemTracker::GetRequestPoolMemTracker(*request_pool, parent);
  }
  query_mem_tracker_ =
      MemTracker::GetQueryMemTracker(query_id, query_bytes_limit, parent, query_resource_mgr_);
  instance_mem_tracker_.reset(new MemTracker(&runtime_profile_, -1, runtime_profile_.name(),
                                             query_mem_tracker_.get()));
  udf_mem_tracker_.reset(new MemTracker(-1, "UDFs", instance_mem_tracker_.get()));
  udf_pool_.reset(new MemPool(udf_mem_tracker_.get()));
  return Status::OK;
}

// Does not ask codegen_enabled(), so it also serves an instance that otherwise runs interpreted.
// Repeated calls are harmless: the early return keeps the profile from being added as a child
// twice.
Status RuntimeState::CreateCodegen() {
  if (codegen_ != nullptr) return Status::OK;
  RETURN_IF_ERROR(LlvmCodeGen::LoadOrvexIR(obj_pool_.get(), &codegen_));
  codegen_->EnableOptimizations(true);
  runtime_profile_.AddChild(codegen_->runtime_profile());
  return Status::OK;
}

void RuntimeState::set_fragment_root_id(int id) {
  // -1 doubles as the "not set" mark, so a second call after a real id aborts the process.
  CHECK_EQ(root_node_id_, -1) << "Should not set this twice.";
  root_node_id_ = id;
}

bool RuntimeState::LogError(const std::string& error) {
  MutexLock l(&error_log_lock_);
  // The clamp matters because a negative bound cast to size_t would become huge and leave the log
  // unbounded. With max_errors 2, two messages are stored and the third returns false.
  if (error_log_.size() >= static_cast<size_t>(std::max(0, query_options().max_errors))) {
    return false;
  }
  VLOG(1) << "Error from query " << PrintId(query_id()) << ": " << error;
  error_log_.push_back(error);
  return true;
}

// Takes no lock itself; the string overload does, and its "log full" result is ignored here.
void RuntimeState::LogError(const Status& status) {
  if (status.ok() || status.IsCancelled() || status.IsMemLimitExceeded()) return;
  LogError(status.GetErrorMsg());
}

// Only a hint when other threads log too: the space may be gone by the next call, and LogError
// checks the bound again.
bool RuntimeState::LogHasSpace() {
  MutexLock l(&error_log_lock_);
  return error_log_.size() < static_cast<size_t>(std::max(0, query_options().max_errors));
}

bool RuntimeState::ErrorLogIsEmpty() {
  MutexLock l(&error_log_lock_);
  return error_log_.empty();
}

std::string RuntimeState::ErrorLog() {
  MutexLock l(&error_log_lock_);
  std::string result;
  for (size_t i = 0; i < error_log_.size(); ++i) {
    if (i > 0) result += "\n";
    result += error_log_[i];
  }
  return result;
}

void RuntimeState::GetUnreportedErrors(std::vector<std::string>* new_errors) {
  MutexLock l(&error_log_lock_);
  // The log only grows, so the index stays valid. After three messages a call returns all three
  // and moves the index to 3; two more messages make the next call return just entries 3 and 4.
  if (static_cast<size_t>(unreported_error_idx_) < error_log_.size()) {
    new_errors->assign(error_log_.begin() + unreported_error_idx_, error_log_.end());
    unreported_error_idx_ = static_cast<int32_t>(error_log_.size());
  }
}

void RuntimeState::ReportFileErrors(const std::string& file_name, int num_errors) {
  MutexLock l(&file_errors_lock_);
  // Reports are not merged: two for the same file give two lines in FileErrors.
  file_errors_.emplace_back(file_name, num_errors);
}

std::string RuntimeState::FileErrors() {
  MutexLock l(&file_errors_lock_);
  std::stringstream out;
  for (const auto& file_error : file_errors_) {
    out << file_error.second << " errors in " << file_error.first << std::endl;
  }
  return out.str();
}

Status RuntimeState::SetMemLimitExceeded(MemTracker* tracker, int64_t failed_allocation_size) {
  CHECK_GE(failed_allocation_size, 0);
  {
    // The lock covers only the status change; it is released before the report is built, because
    // LogError takes the error log's lock.
    MutexLock l(&query_status_lock_);
    // An earlier error of any kind wins: it is returned unchanged and no memory report is logged.
    if (!query_status_.ok()) return query_status_;
    query_status_ = Status::MEM_LIMIT_EXCEEDED;
    // Stored after the status is written; the release pairs with the acquire load in
    // CheckQueryState.
    query_status_set_.store(true, std::memory_order_release);
  }
  // Only the first caller gets here, so the report is written once.
  CHECK(query_mem_tracker_ != nullptr);
  std::stringstream report;
  report << "Memory Limit Exceeded\n";
  // Zero, the default, means no particular allocation failed, and then 'tracker' may be null.
  if (failed_allocation_size != 0) {
    CHECK(tracker != nullptr);
    report << "  " << tracker->label() << " could not allocate "
           << PrettyPrinter::Print(failed_allocation_size, TCounterType::BYTES)
           << " without exceeding limit." << std::endl;
  }
  // When the process itself is over its limit, another query may hold the memory, so usage is
  // printed for the whole process rather than for this query.
  MemTracker* process_tracker = exec_env_->process_mem_tracker();
  if (process_tracker != nullptr && process_tracker->LimitExceeded()) {
    report << process_tracker->LogUsage();
  } else {
    report << query_mem_tracker_->LogUsage();
  }
  // A full error log drops this text, but the query status is already set.
  LogError(report.str());
  if (query_ctx().__isset.tables_missing_stats && !query_ctx().tables_missing_stats.empty()) {
    LogError(GetTablesMissingStatsWarning(query_ctx().tables_missing_stats));
  }
  MutexLock l(&query_status_lock_);
  // Holds because both writers of query_status_ change it only while it is OK.
  DCHECK(query_status_.IsMemLimitExceeded());
  return query_status_;
}

Status RuntimeState::CheckQueryState() {
  DCHECK(instance_mem_tracker_ != nullptr) << "InitMemTrackers() first";
  // Checked before the stored status, so going over a limit becomes the query status here even if
  // no allocation reported it.
  if (instance_mem_tracker_->AnyLimitExceeded()) return SetMemLimitExceeded();
  // Every operator asks on its hot path, from many threads: while the
  // status is OK they need not take its lock.
  if (!query_status_set_.load(std::memory_order_acquire)) return Status::OK;
  MutexLock l(&query_status_lock_);
  return query_status_;
}

void RuntimeState::set_query_status(const std::string& error_msg) {
  MutexLock l(&query_status_lock_);
  // The first error is kept; later ones are dropped without being logged.
  if (query_status_.ok()) {
    query_status_ = Status(error_msg);
    query_status_set_.store(true, std::memory_order_release);
  }
}

void RuntimeState::AddBitmapFilter(int slot_id, const Bitmap* bitmap) {
  if (bitmap == nullptr) return;
  MutexLock l(&bitmap_lock_);
  // The new filter is built aside and then published: scanner threads keep
  // reading the one they looked up, which stays valid in the object pool.
  Bitmap* filter = obj_pool_->Add(new Bitmap(slot_filter_bitmap_size()));
  auto it = slot_bitmap_filters_.find(slot_id);
  if (it == slot_bitmap_filters_.end()) {
    // All ones leave an AND unchanged, so the first bitmap passes through as it is: 1111 and 0110
    // give 0110. Adding 0011 later starts from that copy and gives 0010.
    filter->SetAllBits(true);
  } else {
    *filter = *it->second;
  }
  filter->And(bitmap);
  // Swaps only the map's pointer. Replaced filters stay in the object pool until the state is
  // destroyed, so each added bitmap costs one more filter for the instance's lifetime.
  slot_bitmap_filters_[slot_id] = filter;
}

const Bitmap* RuntimeState::GetBitmapFilter(int slot_id) {
  MutexLock l(&bitmap_lock_);
  auto it = slot_bitmap_filters_.find(slot_id);
  return it == slot_bitmap_filters_.end() ? nullptr : it->second;
}

// Returns a reference into this state's own context copy, so it must not outlive the state.
const std::string& RuntimeState::effective_user() const {
  const TSessionState& session = query_ctx().session;
  if (session.__isset.delegated_user && !session.delegated_user.empty()) {
    return session.delegated_user;
  }
  return session.connected_user;
}

}  // namespace orvex
