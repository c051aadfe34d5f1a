// Copyright (c) the Orvex developers.
//
// pennard, the statestore daemon: one per cluster. It keeps the versioned
// topics and heartbeats every subscriber with what changed; it hosts no JVM.
// Once the statestore service listens nothing more is logged: a client knows
// the daemon is ready when its port accepts connections.

#include <cstdlib>
#include <memory>
#include <string>

#include <gflags/gflags.h>
#include <glog/logging.h>
#include <jni.h>

#include "common/flag-validators.h"
#include "common/init.h"
#include "common/status.h"
#include "generated/StatestoreService.h"
#include "rpc/thrift-server.h"
#include "runtime/mem-tracker.h"
#include "statestore/statestore.h"
#include "util/debug-util.h"
#include "util/default-path-handlers.h"
#include "util/memory-metrics.h"
#include "util/metrics.h"
#include "util/thread.h"
#include "util/webserver.h"

DECLARE_bool(enable_webserver);
DECLARE_int32(webserver_port);
DECLARE_int32(state_store_port);

// The start-up shared by every daemon reaches the HDFS client, which can
// create a JVM on first use. This daemon never asks for one, and must run on
// machines without one: its own invocation functions answer that there is
// no JVM, so the program does not depend on the JVM's library at all.
extern "C" {
JNIEXPORT jint JNICALL JNI_GetCreatedJavaVMs(JavaVM** /* vms */, jsize /* size */,
                                             jsize* num_vms) {
  if (num_vms != nullptr) *num_vms = 0;
  return JNI_OK;
}

JNIEXPORT jint JNICALL JNI_CreateJavaVM(JavaVM** /* vm */, void** /* env */,
                                        void* /* args */) {
  return JNI_ERR;
}
}

int main(int argc, char** argv) {
  // Before the command line is parsed, so a port given there still wins.
  FLAGS_webserver_port = 25010;
  orvex::InitCommonRuntime(argc, argv, false);
  // Subscribers find the statestore at the flag's port.
  orvex::Status ports =
      orvex::CheckServedPorts("pennard", {{"state_store_port", FLAGS_state_store_port}});
  if (!ports.ok()) {
    LOG(ERROR) << ports.GetErrorMsg();
    exit(1);
  }

  orvex::MemTracker process_mem_tracker(-1, "", nullptr);
  std::unique_ptr<orvex::Webserver> webserver(new orvex::Webserver());

  if (FLAGS_enable_webserver) {
    orvex::AddDefaultPathHandlers(webserver.get(), &process_mem_tracker);
    orvex::Status status = webserver->Start();
    if (!status.ok()) {
      LOG(ERROR) << status.GetErrorMsg();
      exit(1);
    }
  } else {
    LOG(INFO) << "Not starting webserver";
  }

  std::unique_ptr<orvex::Metrics> metrics(new orvex::Metrics());
  // Without a web server the metrics are only kept, not shown.
  metrics->Init(FLAGS_enable_webserver ? webserver.get() : nullptr).IgnoreError();
  orvex::Status status = orvex::RegisterMemoryMetrics(metrics.get(), false);
  if (!status.ok()) {
    LOG(ERROR) << status.GetErrorMsg();
    exit(1);
  }
  // The thread pages are a debugging aid; the daemon serves without them.
  orvex::StartThreadInstrumentation(metrics.get(), webserver.get()).IgnoreError();
  metrics->CreateAndRegisterPrimitiveMetric<std::string>("statestore.version",
                                                         orvex::GetVersionString(true));

  orvex::Statestore statestore(metrics.get());
  status = statestore.WorkersStarted();
  if (!status.ok()) {
    LOG(ERROR) << status.GetErrorMsg();
    exit(1);
  }
  statestore.RegisterWebpages(webserver.get());
  std::shared_ptr<apache::thrift::TProcessor> processor(
      new orvex::StatestoreServiceProcessor(statestore.thrift_iface()));

  orvex::ThriftServer server("StatestoreService", processor, FLAGS_state_store_port, nullptr,
                             metrics.get(), orvex::ThriftServer::DEFAULT_WORKER_THREADS,
                             orvex::ThriftServer::Threaded);
  server.SetMaxMessageSize(FLAGS_statestore_service_max_message_size);
  status = server.Start();
  if (!status.ok()) {
    LOG(ERROR) << status.GetErrorMsg();
    exit(1);
  }

  // Returns only if the heartbeat pool is ever shut down, which nothing in
  // this daemon does.
  statestore.MainLoop().IgnoreError();
  return 0;
}
