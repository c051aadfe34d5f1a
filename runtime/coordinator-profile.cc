// Copyright (c) the Orvex developers.
//
// The coordinator's query profile and execution summary: the tree's shape
// at query start, the averaged fragment profiles that reports update, the
// scan progress, and the end-of-query statistics and peak memory per node.

#include <algorithm>
#include <cmath>
#include <sstream>
#include <tuple>
#include <vector>

#include <gflags/gflags.h>
#include <glog/logging.h>

#include "exec/exec-node.h"
#include "exec/scan-node.h"
#include "runtime/coordinator.h"
#include "runtime/exec-summary.h"
#include "runtime/mem-tracker.h"
#include "runtime/plan-fragment-executor.h"
#include "util/debug-util.h"
#include "util/network-util.h"

DECLARE_string(hostname);
DECLARE_int32(be_port);

namespace orvex {

namespace {

// Mean and deviation truncated toward zero; a NaN or out-of-range value
// (no samples, a saturated sum) prints as 0 or the nearest end.
int64_t Truncated(double value) {
  if (std::isnan(value)) return 0;
  if (value >= 9.2e18) return INT64_MAX;
  if (value <= -9.2e18) return INT64_MIN;
  return static_cast<int64_t>(value);
}

std::string Pretty(int64_t value, TCounterType::type unit) {
  return PrettyPrinter::Print(value, unit);
}

}  // namespace

void Coordinator::BackendExecState::ComputeTotalSplitSize() {
  split_bytes = 0;
  for (const auto& node : rpc_params.params.per_node_scan_ranges) {
    for (const TScanRangeParams& range : node.second) {
      if (!range.scan_range.__isset.hdfs_file_split) continue;
      int64_t length = range.scan_range.hdfs_file_split.length;
      if (__builtin_add_overflow(split_bytes, length, &split_bytes)) split_bytes = INT64_MAX;
    }
  }
}

int64_t Coordinator::BackendExecState::UpdateNumScanRangesCompleted() {
  int64_t total = 0;
  for (const auto& entry : scan_range_counters) {
    int64_t value = entry.second->value();
    if (__builtin_add_overflow(total, value, &total)) total = INT64_MAX;
  }
  // A stale report (a retry applied after a later one, or a peer's
  // nonsense) may carry a smaller total: the largest one stays.
  if (total <= ranges_completed) return 0;
  int64_t delta = total - ranges_completed;
  ranges_completed = total;
  return delta;
}

void Coordinator::CollectScanNodeCounters(RuntimeProfile* profile,
                                          std::map<int, RuntimeProfile::Counter*>* counters) {
  std::vector<RuntimeProfile*> children;
  profile->GetAllChildren(&children);
  for (RuntimeProfile* child : children) {
    int node_id = ExecNode::GetNodeIdFromProfile(child);
    if (node_id == -1) continue;
    RuntimeProfile::Counter* counter = child->GetCounter(ScanNode::SCAN_RANGES_COMPLETE_COUNTER);
    if (counter != nullptr) (*counters)[node_id] = counter;
  }
}

void Coordinator::InitExecProfile(const TQueryExecRequest& request) {
  {
    MutexLock l(&summary_lock_);
    InitExecSummary(request, &exec_summary_, &summary_index_by_node_);
  }
  const bool local_root = executor_ != nullptr;
  if (local_root) {
    // Renamed before it is added: a parent keys its children by name.
    executor_->profile()->set_name("Coordinator Fragment " + request.fragments[0].display_name);
    query_profile_->AddChild(executor_->profile());
  }
  fragment_profiles_.resize(request.fragments.size());
  // Display names come from the planner; two alike would make one
  // profile's place ambiguous, so a repeated one gets its index.
  std::set<std::string> names;
  for (size_t i = 0; i < request.fragments.size(); ++i) {
    PerFragmentProfileData& data = fragment_profiles_[i];
    data.instance_count = 0;
    if (i == 0 && local_root) {
      data.avg_profile = executor_->profile();
      continue;
    }
    std::string name = request.fragments[i].display_name;
    if (!names.insert(name).second) name += " #" + std::to_string(i);
    data.avg_profile =
        obj_pool_->Add(new RuntimeProfile(obj_pool_.get(), "Averaged Fragment " + name, true));
    query_profile_->AddChild(data.avg_profile, true,
                             i > 0 ? fragment_profiles_[i - 1].avg_profile : nullptr);
    data.instances_profile =
        obj_pool_->Add(new RuntimeProfile(obj_pool_.get(), "Fragment " + name));
    query_profile_->AddChild(data.instances_profile);
  }
}

void Coordinator::PrintBackendInfo() {
  for (int i = 0; i < num_backends(); ++i) {
    BackendExecState* exec_state = backend_exec_state(i);
    if (exec_state == nullptr) continue;
    fragment_profiles_[exec_state->fragment_idx].split_size_stats.Add(exec_state->split_bytes);
  }
  for (size_t i = executor_ != nullptr ? 1 : 0; i < fragment_profiles_.size(); ++i) {
    const RunningStats& stats = fragment_profiles_[i].split_size_stats;
    std::stringstream ss;
    ss << " min: " << Pretty(stats.min(), TCounterType::BYTES)
       << ", max: " << Pretty(stats.max(), TCounterType::BYTES)
       << ", avg: " << Pretty(Truncated(stats.mean()), TCounterType::BYTES)
       << ", stddev: " << Pretty(Truncated(stats.stddev()), TCounterType::BYTES);
    fragment_profiles_[i].avg_profile->AddInfoString("split sizes", ss.str());
    if (VLOG_IS_ON(2)) {
      VLOG(2) << "Byte split for fragment " << i << " " << ss.str();
      for (int n = 0; n < num_backends(); ++n) {
        BackendExecState* exec_state = backend_exec_state(n);
        if (exec_state == nullptr || exec_state->fragment_idx != static_cast<int>(i)) continue;
        VLOG(2) << "data volume for ipaddress "
                << TNetworkAddressToString(exec_state->backend_address) << ": "
                << Pretty(exec_state->split_bytes, TCounterType::BYTES);
      }
    }
  }
}

void Coordinator::UpdateAverageProfile(BackendExecState* exec_state, bool reshaped) {
  const int fragment_idx = exec_state->fragment_idx;
  CHECK_GE(fragment_idx, 0) << "fragment_idx >= 0";
  CHECK_LT(fragment_idx, static_cast<int>(fragment_profiles_.size()))
      << "fragment_idx < fragment_profiles_.size()";
  PerFragmentProfileData& data = fragment_profiles_[fragment_idx];
  // Every instance of a fragment reports into the one average: a report of
  // the shape the links were made for only folds its values along them, and
  // the average's locks are taken when the shape changed.
  if (reshaped || exec_state->average_links.empty()) {
    data.avg_profile->UpdateAverage(exec_state->profile, &exec_state->average_links);
  } else {
    exec_state->average_links.Apply();
  }
  if (data.instances_profile != nullptr && !exec_state->listed) {
    data.instances_profile->AddChild(exec_state->profile);
    exec_state->listed = true;
  }
}

void Coordinator::ComputeFragmentSummaryStats(BackendExecState* exec_state) {
  const int fragment_idx = exec_state->fragment_idx;
  CHECK_GE(fragment_idx, 0) << "fragment_idx >= 0";
  CHECK_LT(fragment_idx, static_cast<int>(fragment_profiles_.size()))
      << "fragment_idx < fragment_profiles_.size()";
  PerFragmentProfileData& data = fragment_profiles_[fragment_idx];
  const int64_t completion_time = static_cast<int64_t>(exec_state->stopwatch.ElapsedTime());
  data.completion_time_stats.Add(completion_time);
  // A completion time of 0 (a start that never ran, a coarse clock) has no
  // rate.
  double rate = completion_time <= 0
                    ? 0.0
                    : exec_state->split_bytes / (completion_time / 1000.0 / 1000.0 / 1000.0);
  data.rate_stats.Add(Truncated(rate));
  if (data.instances_profile != nullptr) data.instances_profile->AddChild(exec_state->profile);
}

void Coordinator::ReportQuerySummary() {
  if (!wait_called_) return;
  // The end of the stream, an INSERT's Wait and a later cancellation can
  // each get here: the statistics are appended, so only the first counts.
  if (summary_reported_.exchange(true)) return;
  if (executor_ != nullptr && executor_->runtime_state() != nullptr) {
    RuntimeProfile* profile = executor_->profile();
    profile->ComputeTimeInProfile();
    MutexLock l(&summary_lock_);
    UpdateExecSummary(profile, summary_index_by_node_, &exec_summary_);
  }
  if (num_backends() == 0) return;
  for (int i = 0; i < num_backends(); ++i) {
    BackendExecState* exec_state = backend_exec_state(i);
    if (exec_state == nullptr) continue;
    // Late reports may still update this instance's profile.
    MutexLock il(&exec_state->lock);
    exec_state->profile->ComputeTimeInProfile();
    UpdateAverageProfile(exec_state, true);
    ComputeFragmentSummaryStats(exec_state);
    MutexLock l(&summary_lock_);
    UpdateExecSummary(exec_state->profile, summary_index_by_node_, &exec_summary_);
  }
  for (size_t i = executor_ != nullptr ? 1 : 0; i < fragment_profiles_.size(); ++i) {
    PerFragmentProfileData& data = fragment_profiles_[i];
    if (data.instances_profile != nullptr) {
      data.instances_profile->SortChildren(
          [](const std::pair<RuntimeProfile*, bool>& a, const std::pair<RuntimeProfile*, bool>& b) {
            RuntimeProfile::Counter* ta = a.first->total_time_counter();
            RuntimeProfile::Counter* tb = b.first->total_time_counter();
            return (ta == nullptr ? 0 : ta->value()) > (tb == nullptr ? 0 : tb->value());
          });
    }
    const RunningStats& times = data.completion_time_stats;
    std::stringstream ct;
    ct << "min:" << Pretty(times.min(), TCounterType::TIME_NS)
       << "  max:" << Pretty(times.max(), TCounterType::TIME_NS)
       << "  mean: " << Pretty(Truncated(times.mean()), TCounterType::TIME_NS)
       << "  stddev:" << Pretty(Truncated(times.stddev()), TCounterType::TIME_NS);
    data.avg_profile->AddInfoString("completion times", ct.str());
    const RunningStats& rates = data.rate_stats;
    std::stringstream er;
    er << "min:" << Pretty(rates.min(), TCounterType::BYTES_PER_SECOND)
       << "  max:" << Pretty(rates.max(), TCounterType::BYTES_PER_SECOND)
       << "  mean:" << Pretty(Truncated(rates.mean()), TCounterType::BYTES_PER_SECOND)
       << "  stddev:" << Pretty(Truncated(rates.stddev()), TCounterType::BYTES_PER_SECOND);
    data.avg_profile->AddInfoString("execution rates", er.str());
    data.avg_profile->AddInfoString("num instances", std::to_string(data.instance_count));
  }

  // Per node the largest peak of its instances, in host:port order (the
  // order of a hash map would differ between runs).
  std::map<std::pair<std::string, int>, int64_t> peaks;
  if (executor_ != nullptr && executor_->runtime_state() != nullptr) {
    RuntimeProfile::Counter* peak = executor_->profile()->GetCounter(MemTracker::COUNTER_NAME);
    if (peak != nullptr) peaks[{FLAGS_hostname, FLAGS_be_port}] = peak->value();
  }
  for (int i = 0; i < num_backends(); ++i) {
    BackendExecState* exec_state = backend_exec_state(i);
    if (exec_state == nullptr) continue;
    int64_t& entry =
        peaks.emplace(std::make_pair(exec_state->backend_address.hostname,
                                     exec_state->backend_address.port),
                      0)
            .first->second;
    RuntimeProfile::Counter* peak = exec_state->profile->GetCounter(MemTracker::COUNTER_NAME);
    if (peak != nullptr && peak->value() > entry) entry = peak->value();
  }
  std::stringstream ss;
  for (const auto& entry : peaks) {
    ss << entry.first.first << ":" << entry.first.second << "("
       << Pretty(entry.second, TCounterType::BYTES) << ") ";
  }
  query_profile_->AddInfoString("Per Node Peak Memory Usage", ss.str());
}

TExecSummary Coordinator::exec_summary() {
  MutexLock l(&summary_lock_);
  return exec_summary_;
}

std::string Coordinator::PrintExecSummary() {
  std::string text;
  {
    MutexLock l(&summary_lock_);
    text = orvex::PrintExecSummary(exec_summary_);
  }
  VLOG(1) << "Summary query_id=" << PrintId(query_id_) << text;
  return text;
}

}  // namespace orvex
