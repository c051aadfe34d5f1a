// Copyright (c) the Orvex developers.

#include "service/in-process-servers.h"

#include <glog/logging.h>

#include "generated/StatestoreService.h"
#include "rpc/thrift-server.h"
#include "rpc/thrift-util.h"
#include "runtime/exec-env.h"
#include "service/frontend.h"
#include "service/orvex-server.h"
#include "statestore/statestore.h"
#include "util/default-path-handlers.h"
#include "util/metrics.h"
#include "util/thread.h"
#include "util/webserver.h"

namespace orvex {

// Builds the whole ExecEnv up front, so exec_env() can be inspected before any start call, as the
// statestore test does with subscriber().
InProcessOrvexServer::InProcessOrvexServer(const std::string& hostname, int backend_port,
                                           int subscriber_port, int webserver_port,
                                           const std::string& statestore_host,
                                           int statestore_port)
  : hostname_(hostname),
    backend_port_(backend_port),
    exec_env_(new ExecEnv(hostname, backend_port, subscriber_port, webserver_port,
                          statestore_host, statestore_port)) {}

// Brings the servers up in a fixed order: backend, environment services, then HiveServer2 and
// quendle. The first error returns at once, and nothing here stops what has already started.
Status InProcessOrvexServer::CreateAndStart(int quendle_port, int hs2_port) {
  // The server is built before the environment's services start: it adds
  // its topics to the subscriber, which refuses new topics once started.
  ThriftServer* quendle = nullptr;
  ThriftServer* hs2 = nullptr;
  ThriftServer* be = nullptr;
  // A client port of 0 passes a null out-pointer, so its local stays null and the matching start
  // below is skipped. With (0, 0) only the backend server is started.
  RETURN_IF_ERROR(CreateOrvexServer(exec_env_.get(), quendle_port, hs2_port, backend_port_,
                                    quendle_port != 0 ? &quendle : nullptr,
                                    hs2_port != 0 ? &hs2 : nullptr, &be, &server_));
  // The members take ownership only after creation succeeded; on an earlier error they stay unset.
  be_server_.reset(be);
  hs2_server_.reset(hs2);
  quendle_server_.reset(quendle);
  RETURN_IF_ERROR(be_server_->Start());
  RETURN_IF_ERROR(exec_env_->StartServices());
  if (hs2_server_ != nullptr) RETURN_IF_ERROR(hs2_server_->Start());
  if (quendle_server_ != nullptr) RETURN_IF_ERROR(quendle_server_->Start());
  return Status::OK;
}

Status InProcessOrvexServer::StartWithClientServers(int quendle_port, int hs2_port,
                                                    bool use_statestore) {
  RETURN_IF_ERROR(CreateAndStart(quendle_port, hs2_port));
  return WaitForServer(hostname_, backend_port_, 100, 100);
}

// Returns without probing the port, so a caller that needs to connect waits for it itself.
Status InProcessOrvexServer::StartAsBackendOnly(bool use_statestore) {
  return CreateAndStart(0, 0);
}

// Blocks on the backend server alone, and returns OK at once if no server was ever created.
Status InProcessOrvexServer::Join() {
  if (be_server_ != nullptr) be_server_->Join();
  return Status::OK;
}

void InProcessOrvexServer::SetCatalogInitialized() {
  exec_env_->frontend()->SetCatalogInitialized().IgnoreError();
}

// statestore_ is built from metrics_.get(), so metrics_ must stay declared before it in the class.
InProcessStatestore::InProcessStatestore(int statestore_port, int webserver_port)
  : webserver_(new Webserver(webserver_port)),
    metrics_(new Metrics()),
    statestore_port_(statestore_port),
    statestore_(new Statestore(metrics_.get())) {
  AddDefaultPathHandlers(webserver_.get(), nullptr);
  statestore_->RegisterWebpages(webserver_.get());
}

Status InProcessStatestore::Start() {
  // A web server failure is dropped, so the statestore still comes up without its pages.
  webserver_->Start().IgnoreError();
  RETURN_IF_ERROR(statestore_->WorkersStarted());
  std::shared_ptr<apache::thrift::TProcessor> processor =
      std::make_shared<StatestoreServiceProcessor>(statestore_->thrift_iface());
  statestore_server_.reset(new ThriftServer("StatestoreService", processor, statestore_port_,
                                            nullptr, metrics_.get(), 5,
                                            ThriftServer::Threaded));
  // The thread captures this raw pointer, not the owner, so the Statestore must outlive the main
  // loop.
  Statestore* statestore = statestore_.get();
  RETURN_IF_ERROR(Thread::Create("statestore", "main-loop",
                                 [statestore] { statestore->MainLoop().IgnoreError(); },
                                 &main_loop_));
  RETURN_IF_ERROR(statestore_server_->Start());
  return WaitForServer("localhost", statestore_port_, 10, 100);
}

}  // namespace orvex
