// Copyright (c) the Orvex developers.
//
// The start-up that every process of the system runs first.

#ifndef ORVEX_COMMON_INIT_H
#define ORVEX_COMMON_INIT_H

namespace orvex {

// Reads the machine description, parses the command line (removing the
// recognised flags from argv), opens the logs, creates the thread registry,
// starts the maintenance thread, logs the start-up report and, with
// 'init_jvm', attaches to the JVM. A fatal start-up problem ends the process
// with exit code 1. Runs once per process, before any other thread exists.
void InitCommonRuntime(int argc, char** argv, bool init_jvm, bool fe_tests = false);

// Whether the process runs the back end for the Java planner's tests. Fixed
// by the start-up.
class FeTestInfo {
 public:
  static void Init(bool is_fe_tests) { is_fe_tests_ = is_fe_tests; }
  static bool is_fe_tests() { return is_fe_tests_; }

 private:
  static inline bool is_fe_tests_ = false;
};

}  // namespace orvex

#endif
