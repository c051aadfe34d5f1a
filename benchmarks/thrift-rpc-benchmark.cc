// Copyright (c) the Orvex developers.
//
// A bounded load run on loopback: --clients threads make echo calls of
// --payload_bytes for --seconds, first through a bare Thrift client and
// server pair (the library's threaded server, buffered transports, binary
// protocol), then through a ThriftServer and a ClientCache (a lease per
// call). Prints calls/s of both and their ratio (goal: >= 0.8), the
// resident set size during the second run, and the threads left once the
// server is stopped and the cache destroyed (goal: as many as before).
//
//   build/<dir>/benchmarks/thrift-rpc-benchmark [--clients=32] [--seconds=10]

#include <dirent.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <gflags/gflags.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/server/TThreadedServer.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TServerSocket.h>
#include <thrift/transport/TSocket.h>

#include "rpc/authentication.h"
#include "rpc/rpc-test-util.h"
#include "rpc/thrift-server.h"
#include "runtime/client-cache.h"
#include "util/network-util.h"
#include "util/thread.h"
#include "util/time.h"

DEFINE_int32(clients, 32, "Concurrent clients");
DEFINE_int32(seconds, 10, "Length of each run");
DEFINE_int32(payload_bytes, 16 * 1024, "Bytes of each echo call");
DEFINE_bool(lease_per_call, true, "Lease a client from the cache for every call, or once "
            "per client thread");

using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::protocol::TBinaryProtocolFactory;
using apache::thrift::server::TThreadedServer;
using apache::thrift::transport::TBufferedTransport;
using apache::thrift::transport::TBufferedTransportFactory;
using apache::thrift::transport::TServerSocket;
using apache::thrift::transport::TSocket;

namespace orvex {
namespace {

int CountThreads() {
  int count = 0;
  DIR* dir = opendir("/proc/self/task");
  while (readdir(dir) != nullptr) ++count;
  closedir(dir);
  return count - 2;
}

int64_t RssKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, 6, "VmRSS:") == 0) return std::stoll(line.substr(6));
  }
  return -1;
}

// Runs 'call' on every client thread until the time is up; returns calls/s.
template <typename Call>
double RunLoad(Call call, std::vector<int64_t>* rss_samples) {
  std::atomic<bool> stop(false);
  std::atomic<int64_t> calls(0);
  std::vector<std::thread> threads;
  int64_t start = MonotonicMillis();
  for (int i = 0; i < FLAGS_clients; ++i) {
    threads.emplace_back([&, i] {
      int64_t mine = 0;
      while (!stop) {
        call(i);
        ++mine;
      }
      calls += mine;
    });
  }
  for (int s = 0; s < FLAGS_seconds; ++s) {
    SleepForMs(1000);
    if (rss_samples != nullptr) rss_samples->push_back(RssKb());
  }
  stop = true;
  for (std::thread& t : threads) t.join();
  return calls * 1000.0 / (MonotonicMillis() - start);
}

double RunBarePair(const std::string& payload) {
  auto handler = std::make_shared<TestServiceHandler>();
  auto socket = std::make_shared<TServerSocket>(0);
  TThreadedServer server(MakeTestProcessor(handler), socket,
                         std::make_shared<TBufferedTransportFactory>(),
                         std::make_shared<TBinaryProtocolFactory>());
  std::thread serving([&] { server.serve(); });
  while (socket->getPort() == 0) SleepForMs(1);
  int port = socket->getPort();

  std::vector<std::shared_ptr<test::TestServiceClient>> clients;
  std::vector<std::shared_ptr<TBufferedTransport>> transports;
  for (int i = 0; i < FLAGS_clients; ++i) {
    auto transport =
        std::make_shared<TBufferedTransport>(std::make_shared<TSocket>("127.0.0.1", port));
    transport->open();
    transports.push_back(transport);
    clients.push_back(
        std::make_shared<test::TestServiceClient>(std::make_shared<TBinaryProtocol>(transport)));
  }
  double rate = RunLoad([&](int i) {
    std::string reply;
    clients[i]->Echo(reply, payload);
  }, nullptr);
  for (auto& transport : transports) transport->close();
  server.stop();
  serving.join();
  return rate;
}

double RunCachedPair(const std::string& payload, std::vector<int64_t>* rss_samples) {
  auto handler = std::make_shared<TestServiceHandler>();
  ThriftServer server("benchmark", MakeTestProcessor(handler), 0);
  CHECK(server.Start().ok());
  TNetworkAddress address = MakeNetworkAddress("127.0.0.1", server.port());
  double rate;
  {
    ClientCache<test::TestServiceClient> cache;
    std::vector<std::unique_ptr<ClientConnection<test::TestServiceClient>>> leases(
        FLAGS_clients);
    rate = RunLoad([&](int i) {
      std::string reply;
      if (!FLAGS_lease_per_call) {
        if (leases[i] == nullptr) {
          Status status;
          leases[i].reset(new ClientConnection<test::TestServiceClient>(&cache, address, &status));
          CHECK(status.ok()) << status.GetErrorMsg();
        }
        (*leases[i])->Echo(reply, payload);
        return;
      }
      Status status;
      ClientConnection<test::TestServiceClient> client(&cache, address, &status);
      CHECK(status.ok()) << status.GetErrorMsg();
      client->Echo(reply, payload);
    }, rss_samples);
    leases.clear();
  }
  server.StopForTesting();
  return rate;
}

}  // namespace
}  // namespace orvex

int main(int argc, char** argv) {
  gflags::ParseCommandLineFlags(&argc, &argv, true);
  orvex::InitRpcTestEnvironment();
  std::string payload(FLAGS_payload_bytes, 'p');
  int threads_before = orvex::CountThreads();

  double bare = orvex::RunBarePair(payload);
  std::vector<int64_t> rss;
  double cached = orvex::RunCachedPair(payload, &rss);
  // Threads end just after they are joined.
  orvex::SleepForMs(100);
  int threads_after = orvex::CountThreads();

  std::printf("%d clients x %d s, echo of %d bytes on loopback\n", FLAGS_clients,
              FLAGS_seconds, FLAGS_payload_bytes);
  std::printf("bare Thrift pair:           %10.0f calls/s\n", bare);
  std::printf("ThriftServer + ClientCache: %10.0f calls/s\n", cached);
  std::printf("ratio:                      %10.2f\n", cached / bare);
  std::printf("RSS (KiB) each second:");
  for (int64_t kb : rss) std::printf(" %lld", static_cast<long long>(kb));
  std::printf("\nthreads before: %d, after stop: %d\n", threads_before, threads_after);
  return 0;
}
