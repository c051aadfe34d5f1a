// Copyright (c) the Orvex developers.
//
// The peers of the RPC benchmarks. BareThriftServer is the library's own
// serving, against which the project's stack is measured: a TThreadedServer
// (or, with workers, a TThreadPoolServer) over the same processor on a
// loopback port the kernel picks, with clients over a socket, the library's
// buffered transport and the binary protocol. AcceptingInternalHandler is the
// internal service's handler whose TransmitData takes the batch and answers
// success, as a receiver with room does.

#ifndef ORVEX_BENCHMARKS_THRIFT_PEERS_H
#define ORVEX_BENCHMARKS_THRIFT_PEERS_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include <benchmark/benchmark.h>
#include <thrift/TProcessor.h>
#include <thrift/concurrency/ThreadFactory.h>
#include <thrift/concurrency/ThreadManager.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/server/TThreadPoolServer.h>
#include <thrift/server/TThreadedServer.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TServerSocket.h>
#include <thrift/transport/TSocket.h>

#include "generated/OrvexInternalService.h"
#include "util/time.h"

namespace orvex {

// Serves from construction until the process ends: never destroyed.
class BareThriftServer {
 public:
  explicit BareThriftServer(std::shared_ptr<apache::thrift::TProcessor> processor,
                            int workers = 0) {
    using namespace apache::thrift;
    auto socket = std::make_shared<transport::TServerSocket>("127.0.0.1", 0);
    auto transports = std::make_shared<transport::TBufferedTransportFactory>();
    auto protocols = std::make_shared<protocol::TBinaryProtocolFactory>();
    if (workers > 0) {
      auto threads = concurrency::ThreadManager::newSimpleThreadManager(workers);
      threads->threadFactory(std::make_shared<concurrency::ThreadFactory>());
      threads->start();
      server_ = std::make_shared<server::TThreadPoolServer>(processor, socket, transports,
                                                            protocols, threads);
    } else {
      server_ = std::make_shared<server::TThreadedServer>(processor, socket, transports,
                                                          protocols);
    }
    std::thread([server = server_] { server->serve(); }).detach();
    while (socket->getPort() == 0) SleepForMs(1);
    port_ = socket->getPort();
  }

  int port() const { return port_; }

  // A new connection to the server.
  std::shared_ptr<apache::thrift::protocol::TProtocol> Connect() const { return ConnectTo(port_); }

  // The same to such a server on 'port' of 127.0.0.1, in this process or
  // another.
  static std::shared_ptr<apache::thrift::protocol::TProtocol> ConnectTo(int port) {
    using namespace apache::thrift;
    auto transport = std::make_shared<transport::TBufferedTransport>(
        std::make_shared<transport::TSocket>("127.0.0.1", port));
    transport->open();
    return std::make_shared<protocol::TBinaryProtocol>(transport);
  }

 private:
  std::shared_ptr<apache::thrift::server::TServer> server_;
  int port_ = 0;
};

class AcceptingInternalHandler : public OrvexInternalServiceIf {
 public:
  void ExecPlanFragment(TExecPlanFragmentResult&, const TExecPlanFragmentParams&) override {}
  void ReportExecStatus(TReportExecStatusResult&, const TReportExecStatusParams&) override {}
  void CancelPlanFragment(TCancelPlanFragmentResult&,
                          const TCancelPlanFragmentParams&) override {}
  void TransmitData(TTransmitDataResult& result, const TTransmitDataParams& params) override {
    benchmark::DoNotOptimize(params.row_batch.tuple_data.data());
    calls.fetch_add(1, std::memory_order_relaxed);
    result.__set_status(TStatus());
  }

  std::atomic<int64_t> calls{0};
};

}  // namespace orvex

#endif
