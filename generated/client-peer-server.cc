// Copyright (c) the Orvex developers.
//
// Serves the toy handlers of both client services in the project's
// thread-pool Thrift servers, with the client-facing authentication that the
// flags choose (none, or LDAP through SASL PLAIN), for independent clients
// in other processes. Prints "hs2_port=N quendle_port=M" once both listen
// and serves until its standard input closes.

#include <unistd.h>

#include <iostream>
#include <memory>

#include <gflags/gflags.h>
#include <glog/logging.h>

#include "generated/client-toy-handlers.h"
#include "rpc/authentication.h"
#include "rpc/thrift-server.h"
#include "util/thread.h"

DEFINE_int32(peer_workers, 8, "Workers of each server's pool");
DEFINE_int32(peer_max_message_size, 0, "Largest incoming message (0: the server's default)");

int main(int argc, char** argv) {
  gflags::ParseCommandLineFlags(&argc, &argv, true);
  FLAGS_logtostderr = true;
  google::InitGoogleLogging(argv[0]);
  orvex::InitThreading();
  orvex::Status status = orvex::InitAuth(argv[0]);
  if (!status.ok()) {
    std::cerr << "authentication: " << status.GetErrorMsg() << std::endl;
    return 1;
  }
  orvex::AuthProvider* provider =
      orvex::AuthManager::GetInstance()->GetClientFacingAuthProvider();
  auto hs2 = std::make_shared<apache::hive::service::cli::thrift::TCLIServiceProcessor>(
      std::make_shared<orvex::ToyHs2Handler>());
  auto quendle = std::make_shared<quendle::QuendleServiceProcessor>(
      std::make_shared<orvex::ToyQuendleHandler>());
  orvex::ThriftServer hs2_server("hiveserver2-frontend", hs2, 0, provider, nullptr,
                                 FLAGS_peer_workers, orvex::ThriftServer::ThreadPool);
  orvex::ThriftServer quendle_server("quendle-frontend", quendle, 0, provider, nullptr,
                                     FLAGS_peer_workers, orvex::ThriftServer::ThreadPool);
  for (orvex::ThriftServer* server : {&hs2_server, &quendle_server}) {
    if (FLAGS_peer_max_message_size > 0) server->SetMaxMessageSize(FLAGS_peer_max_message_size);
    status = server->Start();
    if (!status.ok()) {
      std::cerr << "start: " << status.GetErrorMsg() << std::endl;
      return 1;
    }
  }
  std::cout << "hs2_port=" << hs2_server.port() << " quendle_port=" << quendle_server.port()
            << std::endl;
  char c;
  while (read(0, &c, 1) > 0) {
  }
  // Thread-pool servers cannot be stopped in place; the process ends.
  _exit(0);
}
