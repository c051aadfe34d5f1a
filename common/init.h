// Copyright (c) the Orvex developers.
//
// The start-up that every process of the system runs first.

#ifndef ORVEX_COMMON_INIT_H
#define ORVEX_COMMON_INIT_H

#include <functional>

#include "common/fe-test-info.h"

namespace orvex {

// Reads the machine description, parses the command line (removing the
// recognised flags from argv), opens the logs, creates the thread registry,
// starts the maintenance thread, logs the start-up report and, with
// 'init_jvm', attaches to the JVM. A fatal start-up problem ends the process
// with exit code 1. Runs once per process, before any other thread exists.
void InitCommonRuntime(int argc, char** argv, bool init_jvm, bool fe_tests = false);

// Work the maintenance thread does on every round after its own, for a
// layer above the start-up (the execution environment refreshes its process
// memory tracker). A later call replaces the hook, waiting for a running
// call of the old one to end. Safe from any thread but the hook itself.
void SetMaintenanceHook(std::function<void()> hook);

}  // namespace orvex

#endif
