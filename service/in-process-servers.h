// Copyright (c) the Orvex developers.
//
// A whole query daemon, or a statestore, inside the calling process, built
// from the same parts as the daemons' own start-up on ports the caller
// chooses: for check programs that must not depend on separate processes.
// Neither parses flags nor initialises the common runtime (the program's
// main has done that), and neither is ever stopped: an instance lives
// until the process ends, so a program using one ends with _exit.

#ifndef ORVEX_SERVICE_IN_PROCESS_SERVERS_H
#define ORVEX_SERVICE_IN_PROCESS_SERVERS_H

#include <memory>
#include <string>

#include "common/status.h"

namespace orvex {

class ExecEnv;
class Metrics;
class OrvexServer;
class Statestore;
class Thread;
class ThriftServer;
class Webserver;

class InProcessOrvexServer {
 public:
  // The environment decides from these values (and the use_statestore and
  // enable_webserver flags) whether there is a statestore subscription (a
  // statestore port > 0) and web pages (a web-server port > 0).
  InProcessOrvexServer(const std::string& hostname, int backend_port, int subscriber_port,
                       int webserver_port, const std::string& statestore_host,
                       int statestore_port);

  // Starts the backend, HiveServer2 and Quendle servers and returns once the
  // backend port accepts at 'hostname' ("Server did not come up" after 100
  // attempts 100 ms apart). 'use_statestore' is not read: the environment
  // decided at construction.
  Status StartWithClientServers(int quendle_port, int hs2_port, bool use_statestore);
  // The internal service only; no wait for the port.
  Status StartAsBackendOnly(bool use_statestore);
  // Waits until the backend server's serving loop ends.
  Status Join();
  // Tells the planner its catalog is ready.
  void SetCatalogInitialized();

  ExecEnv* exec_env() { return exec_env_.get(); }
  OrvexServer* server() { return server_; }

 private:
  Status CreateAndStart(int quendle_port, int hs2_port);

  const std::string hostname_;
  const int backend_port_;
  OrvexServer* server_ = nullptr;
  std::unique_ptr<ExecEnv> exec_env_;
  std::unique_ptr<ThriftServer> be_server_;
  std::unique_ptr<ThriftServer> hs2_server_;
  std::unique_ptr<ThriftServer> quendle_server_;
};

class InProcessStatestore {
 public:
  InProcessStatestore(int statestore_port, int webserver_port);
  // Serves the statestore service and runs its main loop on a thread of
  // its own; returns once the port accepts on localhost (10 attempts).
  Status Start();

 private:
  std::unique_ptr<Webserver> webserver_;
  std::unique_ptr<Metrics> metrics_;
  const int statestore_port_;
  std::unique_ptr<Statestore> statestore_;
  std::unique_ptr<ThriftServer> statestore_server_;
  std::unique_ptr<Thread> main_loop_;
};

}  // namespace orvex

#endif
