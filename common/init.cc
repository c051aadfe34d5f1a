// Copyright (c) the Orvex developers.

#include "common/init.h"

#include <stddef.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <utility>
#include <mutex>

#include <gflags/gflags.h>
#include <glog/logging.h>

#include "common/logging.h"
#include "rpc/authentication.h"
#include "rpc/thrift-util.h"
#include "runtime/hdfs-fs-cache.h"
#include "runtime/lib-cache.h"
#include "runtime/timestamp-parse-util.h"
#include "util/cpu-info.h"
#include "util/debug-util.h"
#include "util/decimal-util.h"
#include "util/disk-info.h"
#include "util/jni-util.h"
#include "util/logging-support.h"
#include "util/mem-info.h"
#include "util/network-util.h"
#include "util/os-info.h"
#include "util/thread.h"

DECLARE_string(hostname);
DECLARE_bool(enable_process_lifetime_heap_profiling);
DECLARE_string(heap_profile_dir);

// tcmalloc is linked into the executables only outside sanitizer builds;
// where it is absent these resolve to null and the allocator reports
// nothing.
extern "C" {
int MallocExtension_GetNumericProperty(const char* property, size_t* value)
    __attribute__((weak));
void MallocExtension_ReleaseFreeMemory() __attribute__((weak));
void HeapProfilerStart(const char* prefix) __attribute__((weak));
}

namespace orvex {

namespace {

// Runs for the life of the process. It is stopped and joined at exit,
// before the static objects it uses (glog's among them) are destroyed.
std::shared_ptr<Thread> maintenance_thread;
pid_t maintenance_pid = -1;
std::mutex maintenance_lock;
std::condition_variable maintenance_wakeup;
bool maintenance_stop = false;
// Set by a layer above the start-up, read by the maintenance thread.
std::mutex maintenance_hook_lock;
std::function<void()> maintenance_hook;

size_t GetTcmallocProperty(const char* property) {
  size_t value = 0;
  if (MallocExtension_GetNumericProperty == nullptr ||
      !MallocExtension_GetNumericProperty(property, &value)) {
    return 0;
  }
  return value;
}

void MaintenanceThread() {
  while (true) {
    {
      std::unique_lock<std::mutex> l(maintenance_lock);
      if (maintenance_wakeup.wait_for(l, std::chrono::seconds(FLAGS_logbufsecs),
                                      [] { return maintenance_stop; })) {
        return;
      }
    }
    google::FlushLogFiles(google::GLOG_INFO);

    // The frontend's tests share the process with the JVM: leave the
    // allocator and the trackers alone.
    if (FeTestInfo::is_fe_tests()) continue;

    // Free memory tcmalloc keeps stays charged to the process; give it back
    // once more than half of the heap is unused.
    size_t allocated = GetTcmallocProperty("generic.current_allocated_bytes");
    size_t heap_size = GetTcmallocProperty("generic.heap_size");
    if (static_cast<float>(allocated) < 0.5f * static_cast<float>(heap_size) &&
        MallocExtension_ReleaseFreeMemory != nullptr) {
      MallocExtension_ReleaseFreeMemory();
    }

    // The layers above: the execution environment makes its process tracker
    // re-read its consumption from the allocator.
    // The hook runs under its lock: once SetMaintenanceHook returns, the
    // hook it replaced has finished and is never called again, so its owner
    // may go away.
    {
      std::lock_guard<std::mutex> l(maintenance_hook_lock);
      if (maintenance_hook) maintenance_hook();
    }
  }
}

void StopMaintenanceThread() {
  // A forked child that exits has no maintenance thread of its own.
  if (getpid() != maintenance_pid) return;
  {
    std::lock_guard<std::mutex> l(maintenance_lock);
    maintenance_stop = true;
  }
  maintenance_wakeup.notify_all();
  maintenance_thread->Join();
}

}  // namespace

void SetMaintenanceHook(std::function<void()> hook) {
  std::lock_guard<std::mutex> l(maintenance_hook_lock);
  maintenance_hook = std::move(hook);
}

void InitCommonRuntime(int argc, char** argv, bool init_jvm, bool fe_tests) {
  CpuInfo::Init();
  DiskInfo::Init();
  MemInfo::Init();
  OsInfo::Init();
  DecimalUtil::InitMaxUnscaledDecimal();
  FeTestInfo::Init(fe_tests);

  if (!CpuInfo::IsSupported(CpuInfo::SSSE3)) {
    LOG(ERROR) << "CPU does not support the SSE3 instruction set, which is required."
               << " This could lead to instability.";
  }

  // The default of --hostname; a value on the command line still wins.
  std::string hostname;
  if (GetHostname(&hostname).ok()) FLAGS_hostname = hostname;

  google::SetVersionString(GetBuildVersion(false));
  google::ParseCommandLineFlags(&argc, &argv, true);
  InitGoogleLoggingSafe(argv[0]);
  InitThreading();
  TimestampParser::Init();

  Status status = InitAuth(argv[0]);
  if (!status.ok()) {
    LOG(ERROR) << status.GetErrorMsg();
    exit(1);
  }

  std::unique_ptr<Thread> started;
  status = Thread::Create("common", "maintenance-thread", &MaintenanceThread, &started);
  if (!status.ok()) {
    LOG(ERROR) << status.GetErrorMsg();
    exit(1);
  }
  maintenance_thread = std::move(started);
  maintenance_pid = getpid();
  atexit(&StopMaintenanceThread);

  LOG(INFO) << GetVersionString(false);
  LOG(INFO) << "Using hostname: " << FLAGS_hostname;
  LogCommandLineFlags();
  InitThriftLogging();

  LOG(INFO) << CpuInfo::DebugString();
  LOG(INFO) << DiskInfo::DebugString();
  LOG(INFO) << MemInfo::DebugString();
  LOG(INFO) << OsInfo::DebugString();
  LOG(INFO) << "Process ID: " << getpid();

  // Failures here surface when a library is first looked up.
  LibCache::Init().IgnoreError();
  HdfsFsCache::Init();

  if (init_jvm) {
    status = JniUtil::Init();
    if (!status.ok()) {
      LOG(ERROR) << status.GetErrorMsg();
      exit(1);
    }
    InitJvmLoggingSupport();
  }

  if (FLAGS_enable_process_lifetime_heap_profiling) {
    if (HeapProfilerStart != nullptr) {
      HeapProfilerStart(FLAGS_heap_profile_dir.c_str());
    } else {
      LOG(WARNING) << "Heap profiling is not available in this build";
    }
  }
}

}  // namespace orvex
