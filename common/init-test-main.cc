// Copyright (c) the Orvex developers.
//
// The smallest process of the system: the common start-up without a JVM.
// init-test runs it with its own flags and reads its logs and output.

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <thread>

#include <gflags/gflags.h>
#include <glog/logging.h>

#include "common/init.h"
#include "common/logging.h"
#include "runtime/exec-env.h"

DEFINE_string(then, "exit",
    "What to do after the start-up: 'exit'; 'log-each-severity' (one line at "
    "INFO, WARNING and ERROR, then exit); 'wait' (log a line, then wait to be "
    "killed); 'exec-env' (build the execution environment while the maintenance "
    "thread runs, then exit); 'hook' (wait until the maintenance thread has run a "
    "hook twice, then exit)");

int main(int argc, char** argv) {
  orvex::InitCommonRuntime(argc, argv, false);

  std::string info_log;
  orvex::GetFullLogFilename(google::GLOG_INFO, &info_log);
  std::cout << "INFO log: " << info_log << std::endl;

  if (FLAGS_then == "log-each-severity") {
    LOG(INFO) << "init-test-main info line";
    LOG(WARNING) << "init-test-main warning line";
    LOG(ERROR) << "init-test-main error line";
  } else if (FLAGS_then == "wait") {
    LOG(INFO) << "init-test-main waiting";
    // Only the maintenance thread flushes this line; the test kills us once
    // it has seen it.
    std::this_thread::sleep_for(std::chrono::minutes(5));
    return 2;
  } else if (FLAGS_then == "exec-env") {
    // The maintenance thread reads the environment and its tracker while
    // they are made. Like a daemon's, the environment lives until the
    // process ends.
    orvex::ExecEnv* env = new orvex::ExecEnv();
    orvex::Status status = env->InitForFeTests();
    CHECK(status.ok());
    CHECK(orvex::ExecEnv::GetInstance() == env);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  } else if (FLAGS_then == "hook") {
    std::mutex lock;
    std::condition_variable ran;
    int runs = 0;
    orvex::SetMaintenanceHook([&] {
      std::lock_guard<std::mutex> l(lock);
      ++runs;
      ran.notify_all();
    });
    {
      std::unique_lock<std::mutex> l(lock);
      ran.wait(l, [&] { return runs >= 2; });
    }
    // The locals above go away; the thread must not call into them again.
    orvex::SetMaintenanceHook(nullptr);
    std::cout << "maintenance hook ran" << std::endl;
  } else if (FLAGS_then != "exit") {
    std::cerr << "unknown --then " << FLAGS_then << std::endl;
    return 2;
  }
  return 0;
}
