// Copyright (c) the Orvex developers.
//
// corvane, the catalog daemon: one per cluster. It hosts the Java catalog,
// publishes every catalog object through the statestore and executes DDL
// for the query daemons over the catalog service. "CatalogService started
// on port: " marks the moment the catalog service accepts.
//
// Without Kerberos neither the catalog service nor the subscriber service
// authenticates its callers; --catalog_service_bind_address and
// --state_store_subscriber_bind_address keep them on an interface that only
// trusted hosts reach.

#include <cstdlib>
#include <memory>
#include <string>

#include <gflags/gflags.h>
#include <glog/logging.h>

#include "catalog/catalog-server.h"
#include "common/flag-validators.h"
#include "common/init.h"
#include "common/status.h"
#include "generated/CatalogService.h"
#include "rpc/thrift-server.h"
#include "runtime/mem-tracker.h"
#include "service/morrow.h"
#include "statestore/statestore-subscriber.h"
#include "util/debug-util.h"
#include "util/default-path-handlers.h"
#include "util/memory-metrics.h"
#include "util/metrics.h"
#include "util/thread.h"
#include "util/webserver.h"

// The statestore's port as its subscribers reach it (the statestore daemon
// defines its own, on which it serves).
DEFINE_int32(state_store_port, 24000, "port where StatestoreService is running");
DEFINE_string(catalog_service_bind_address, "",
              "The address the catalog service (catalog_service_port) binds to; empty: every "
              "address. Without Kerberos (--principal) the catalog service authenticates no "
              "caller, so once it is reachable from other hosts Kerberos is required.");

DECLARE_bool(enable_webserver);
DECLARE_int32(webserver_port);
DECLARE_int32(catalog_service_port);
DECLARE_int32(state_store_subscriber_port);

namespace {

[[noreturn]] void ExitWithError(const orvex::Status& status) {
  LOG(ERROR) << status.GetErrorMsg();
  google::FlushLogFiles(google::GLOG_INFO);
  exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  // Before the command line is parsed, so values given there still win.
  FLAGS_webserver_port = 25020;
  FLAGS_state_store_subscriber_port = 23020;
  orvex::InitCommonRuntime(argc, argv, true);
  // Both are advertised: the catalog service to the query daemons, the
  // subscriber to the statestore.
  orvex::Status ports = orvex::CheckServedPorts(
      "corvane", {{"catalog_service_port", FLAGS_catalog_service_port},
                  {"state_store_subscriber_port", FLAGS_state_store_subscriber_port}});
  if (!ports.ok()) ExitWithError(ports);
  orvex::InitMorrow();

  orvex::MemTracker process_mem_tracker(-1, "", nullptr);
  std::unique_ptr<orvex::Webserver> webserver(new orvex::Webserver());
  if (FLAGS_enable_webserver) {
    orvex::AddDefaultPathHandlers(webserver.get(), &process_mem_tracker);
    orvex::Status status = webserver->Start();
    if (!status.ok()) ExitWithError(status);
  } else {
    LOG(INFO) << "Not starting webserver";
  }

  std::unique_ptr<orvex::Metrics> metrics(new orvex::Metrics());
  metrics->Init(FLAGS_enable_webserver ? webserver.get() : nullptr).IgnoreError();
  orvex::Status status = orvex::RegisterMemoryMetrics(metrics.get(), true);
  if (!status.ok()) ExitWithError(status);
  orvex::StartThreadInstrumentation(metrics.get(), webserver.get()).IgnoreError();
  metrics->CreateAndRegisterPrimitiveMetric<std::string>("catalog.version",
                                                         orvex::GetVersionString(true));

  orvex::CatalogServer catalog_server(metrics.get());
  status = catalog_server.Start();
  if (!status.ok()) ExitWithError(status);
  catalog_server.RegisterWebpages(webserver.get());

  std::shared_ptr<apache::thrift::TProcessor> processor(
      new orvex::CatalogServiceProcessor(catalog_server.thrift_iface()));
  orvex::ThriftServer server("CatalogService", processor, FLAGS_catalog_service_port, nullptr,
                             metrics.get(), orvex::ThriftServer::DEFAULT_WORKER_THREADS,
                             orvex::ThriftServer::Threaded);
  if (!FLAGS_catalog_service_bind_address.empty()) {
    server.SetBindAddress(FLAGS_catalog_service_bind_address);
  }
  status = server.Start();
  if (!status.ok()) ExitWithError(status);
  LOG(INFO) << "CatalogService started on port: " << server.port();

  server.Join();
  return 0;
}
