// Copyright (c) the Orvex developers.
//
// What the benchmarks that start daemons as processes share on the client
// side: a generated Thrift client on a buffered socket, as the daemons
// serve their ports without authentication, a HiveServer2 session, and a
// main() that stops the daemons once every benchmark has run.

#ifndef ORVEX_BENCHMARKS_DAEMON_CLIENT_H
#define ORVEX_BENCHMARKS_DAEMON_CLIENT_H

#include <map>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>

#include "generated/TCLIService.h"

namespace orvex {
namespace e2e {

namespace hs2 = apache::hive::service::cli::thrift;

// A generated client of type Client connected to host:port; throws the
// transport's exception when the port does not answer. 'recv_timeout_ms' 0
// waits for ever; 'buffer_bytes' 0 keeps the transport's default.
template <class Client>
struct ThriftConnection {
  ThriftConnection(const std::string& host, int port, int recv_timeout_ms = 600000, int buffer_bytes = 0) {
    using namespace apache::thrift;
    socket = std::make_shared<transport::TSocket>(host, port);
    socket->setRecvTimeout(recv_timeout_ms);
    transport = buffer_bytes > 0 ? std::make_shared<transport::TBufferedTransport>(socket, buffer_bytes)
                                 : std::make_shared<transport::TBufferedTransport>(socket);
    transport->open();
    client.reset(new Client(std::make_shared<protocol::TBinaryProtocol>(transport)));
  }
  ~ThriftConnection() {
    try {
      transport->close();
    } catch (...) {
    }
  }

  std::shared_ptr<apache::thrift::transport::TSocket> socket;
  std::shared_ptr<apache::thrift::transport::TBufferedTransport> transport;
  std::unique_ptr<Client> client;
};

// Opens a session for user "bench" with 'conf' as its configuration; ""
// or the daemon's error.
inline std::string OpenBenchSession(hs2::TCLIServiceClient* c, hs2::TSessionHandle* session,
                                    const std::map<std::string, std::string>& conf = {}) {
  hs2::TOpenSessionReq req;
  req.__set_username("bench");
  if (!conf.empty()) req.__set_configuration(conf);
  hs2::TOpenSessionResp resp;
  c->OpenSession(resp, req);
  if (resp.status.statusCode != hs2::TStatusCode::SUCCESS_STATUS) return "OpenSession: " + resp.status.errorMessage;
  *session = resp.sessionHandle;
  return "";
}

// main() of such a benchmark: runs the benchmarks, then deletes the
// environment they set up (which stops its daemons).
template <class Env>
int RunBenchmarksThenStop(int argc, char** argv, Env** env) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  delete *env;
  *env = nullptr;
  return 0;
}

}  // namespace e2e
}  // namespace orvex

#endif  // ORVEX_BENCHMARKS_DAEMON_CLIENT_H
