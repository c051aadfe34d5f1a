// Copyright (c) the Orvex developers.

#include "runtime/exec-env.h"

#include <glog/logging.h>

#include "common/init.h"

namespace orvex {

std::atomic<ExecEnv*> ExecEnv::exec_env_{nullptr};

ExecEnv::ExecEnv() {
  // Last, once everything above is built: readers on other threads see a
  // complete environment.
  ExecEnv* expected = nullptr;
  exec_env_.compare_exchange_strong(expected, this, std::memory_order_release,
                                    std::memory_order_relaxed);
}

ExecEnv::~ExecEnv() {}

Status ExecEnv::InitForFeTests() {
  SetProcessMemTracker(new MemTracker(-1, "Process"));
  return Status::OK;
}

void ExecEnv::SetProcessMemTracker(MemTracker* tracker) {
  DCHECK(process_mem_tracker_ == nullptr);
  process_mem_tracker_.reset(tracker);
  process_mem_tracker_view_.store(tracker, std::memory_order_release);
  // The process-wide environment's tracker follows the allocator: the
  // maintenance thread makes it re-read its consumption every round.
  if (GetInstance() == this) SetMaintenanceHook([tracker] { tracker->Release(0); });
}

}  // namespace orvex
