// Copyright (c) the Orvex developers.
//
// A bounded load run on loopback: --clients threads make echo calls of
// --payload_bytes for --seconds, through a bare Thrift client and server
// pair (the library's threaded server, buffered transports, binary
// protocol) and through a ThriftServer and a ClientCache (a lease per
// call). The two runs alternate for --rounds rounds (which goes first
// alternates too), so both meet the same load on a shared machine. Prints
// each round, then the medians of calls/s and of the per-round ratio
// (ThriftServer + ClientCache over bare; goal: at least 0.8) with its least
// and greatest value, the resident set size during the last ThriftServer
// run, and the threads left once everything is stopped (goal: as many as
// before). --lease_per_call=false leases one client per thread for the
// whole run, which separates the cache's share from the server's.
//
// Each client has a serving thread on the other side, so the default client
// count is half the processors: clients and servers then fit the machine
// instead of queueing for it.
//
//   build/<dir>/benchmarks/thrift-rpc-benchmark [--clients=N] [--seconds=3] [--rounds=5]

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <utility>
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

DEFINE_int32(clients, 0, "Concurrent clients (0: half the processors, at least 1)");
DEFINE_int32(seconds, 3, "Length of each run");
DEFINE_int32(rounds, 5, "Rounds of one run of each pair");
DEFINE_int32(payload_bytes, 16 * 1024, "Bytes of each echo call");
DEFINE_bool(skip_bare, false, "Skip the run of the bare Thrift pair (for profiling)");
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
  if (FLAGS_clients <= 0) {
    FLAGS_clients = std::max(1, static_cast<int>(std::thread::hardware_concurrency()) / 2);
  }
  std::string payload(FLAGS_payload_bytes, 'p');
  int threads_before = orvex::CountThreads();

  std::printf("%d clients x %d s per run, %d rounds, echo of %d bytes on loopback\n",
              FLAGS_clients, FLAGS_seconds, FLAGS_rounds, FLAGS_payload_bytes);
  std::printf("round  bare calls/s  ThriftServer+ClientCache calls/s  ratio\n");
  std::vector<double> bare_rates, cached_rates, ratios;
  std::vector<int64_t> rss;
  for (int round = 0; round < FLAGS_rounds; ++round) {
    double bare = 1;
    double cached;
    rss.clear();
    if (round % 2 == 0 || FLAGS_skip_bare) {
      if (!FLAGS_skip_bare) bare = orvex::RunBarePair(payload);
      cached = orvex::RunCachedPair(payload, &rss);
    } else {
      cached = orvex::RunCachedPair(payload, &rss);
      bare = orvex::RunBarePair(payload);
    }
    bare_rates.push_back(bare);
    cached_rates.push_back(cached);
    ratios.push_back(cached / bare);
    std::printf("%5d  %12.0f  %32.0f  %5.2f\n", round + 1, bare, cached, cached / bare);
  }
  // Threads end just after they are joined.
  orvex::SleepForMs(100);
  int threads_after = orvex::CountThreads();

  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  };
  auto range = std::minmax_element(ratios.begin(), ratios.end());
  std::printf("median bare Thrift pair:           %10.0f calls/s\n", median(bare_rates));
  std::printf("median ThriftServer + ClientCache: %10.0f calls/s\n", median(cached_rates));
  std::printf("ratio, median (least..greatest):   %10.2f (%.2f..%.2f)\n", median(ratios),
              *range.first, *range.second);
  std::printf("RSS (KiB) each second of the last ThriftServer run:");
  for (int64_t kb : rss) std::printf(" %lld", static_cast<long long>(kb));
  std::printf("\nthreads before: %d, after stop: %d\n", threads_before, threads_after);
  return 0;
}
