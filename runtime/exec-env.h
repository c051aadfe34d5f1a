// Copyright (c) the Orvex developers.
//
// The query daemon's registry of process-wide services.
//
// So far this holds what the maintenance thread needs: the process-wide
// instance and its process memory tracker. The services belong here too
// and complete the class.

#ifndef ORVEX_RUNTIME_EXEC_ENV_H
#define ORVEX_RUNTIME_EXEC_ENV_H

#include <atomic>
#include <memory>

#include "common/status.h"
#include "runtime/mem-tracker.h"

namespace orvex {

class ResourceBroker;

class ExecEnv {
 public:
  // The first environment constructed becomes the process-wide instance.
  ExecEnv();
  virtual ~ExecEnv();

  ExecEnv(const ExecEnv&) = delete;
  ExecEnv& operator=(const ExecEnv&) = delete;

  // The process-wide environment, or null before the first one is made.
  // The maintenance thread reads it while main creates it, so it is
  // published with release and read with acquire semantics.
  static ExecEnv* GetInstance() { return exec_env_.load(std::memory_order_acquire); }

  // The process tracker, or null until the environment has started its
  // services. Safe to read from any thread.
  MemTracker* process_mem_tracker() {
    return process_mem_tracker_view_.load(std::memory_order_acquire);
  }

  // The broker of cluster resources; null unless resource management is on.
  ResourceBroker* resource_broker() { return resource_broker_; }

  // Creates the process tracker, labelled "Process", with no limit.
  Status InitForFeTests();

 protected:
  // Takes ownership of the process tracker and publishes it. Called once.
  void SetProcessMemTracker(MemTracker* tracker);

  // Not owned; set before the environment is used by other threads.
  void set_resource_broker(ResourceBroker* broker) { resource_broker_ = broker; }

 private:
  static std::atomic<ExecEnv*> exec_env_;

  std::unique_ptr<MemTracker> process_mem_tracker_;
  // process_mem_tracker_ for readers on other threads.
  std::atomic<MemTracker*> process_mem_tracker_view_{nullptr};

  ResourceBroker* resource_broker_ = nullptr;
};

}  // namespace orvex

#endif
