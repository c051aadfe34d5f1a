// Copyright (c) the Orvex developers.
//
// AMNotification calls on one loopback connection, as a resource manager
// makes them: through the system's stack (the "ruvel-callback" server as the
// resource broker builds it, a ThriftServer with a thread per connection,
// and a ThriftClient) over a bare Thrift pair (the library's threaded server
// and a socket, buffered transport and binary protocol on the client)
// serving the same generated processor. Two messages: a heartbeat, and a
// grant of 1,000 resources.
//
// BM_NotificationOverBare runs both in turn (paired-run.h), 100 calls a
// step; "ours_over_bare" is the throughput of ours over the bare pair's
// (goal: >= 0.9). Run with repetitions for the median and spread:
//
//   build/rel/benchmarks/ruvel-notification-benchmark --benchmark_repetitions=5

#include <atomic>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <glog/logging.h>

#include "benchmarks/paired-run.h"
#include "benchmarks/thrift-peers.h"
#include "generated/RuvelNotificationService.h"
#include "rpc/rpc-test-util.h"
#include "rpc/thrift-client.h"
#include "rpc/thrift-server.h"

namespace orvex {
namespace {

class AcceptingHandler : public ruvel::RuvelNotificationServiceIf {
 public:
  void AMNotification(ruvel::TRuvelAMNotificationResponse&,
                      const ruvel::TRuvelAMNotificationRequest& request) override {
    benchmark::DoNotOptimize(request.allocated_resources.data());
    calls.fetch_add(1, std::memory_order_relaxed);
  }
  void NMNotification(ruvel::TRuvelNMNotificationResponse&,
                      const ruvel::TRuvelNMNotificationRequest&) override {}
  std::atomic<int64_t> calls{0};
};

struct Pairs {
  Pairs() {
    InitRpcTestEnvironment();
    auto processor = std::make_shared<ruvel::RuvelNotificationServiceProcessor>(
        std::make_shared<AcceptingHandler>());
    ours_server.reset(new ThriftServer("ruvel-callback", processor, 0, nullptr, nullptr,
                                       ThriftServer::DEFAULT_WORKER_THREADS,
                                       ThriftServer::Threaded));
    CHECK(ours_server->Start().ok());
    ours_client.reset(new ThriftClient<ruvel::RuvelNotificationServiceClient>(
        "127.0.0.1", ours_server->port()));
    CHECK(ours_client->Open().ok());
    bare_server = new BareThriftServer(processor);
    bare_client.reset(new ruvel::RuvelNotificationServiceClient(bare_server->Connect()));
  }
  std::unique_ptr<ThriftServer> ours_server;
  std::unique_ptr<ThriftClient<ruvel::RuvelNotificationServiceClient>> ours_client;
  BareThriftServer* bare_server;
  std::unique_ptr<ruvel::RuvelNotificationServiceClient> bare_client;
};

// Never destroyed: the servers serve until the process ends.
Pairs* GetPairs() {
  static Pairs* pairs = new Pairs();
  return pairs;
}

ruvel::TRuvelAMNotificationRequest Notification(int resources) {
  ruvel::TRuvelAMNotificationRequest request;
  request.am_handle.hi = 1;
  request.heartbeat = resources == 0;
  if (resources == 0) return request;
  ruvel::TUniqueId id;
  id.hi = 7;
  request.__set_allocated_reservation_ids({id});
  std::vector<ruvel::TAllocatedResource> granted(resources);
  for (int i = 0; i < resources; ++i) {
    granted[i].reservation_id = id;
    granted[i].client_resource_id.lo = i;
    granted[i].rm_resource_id = "container_" + std::to_string(i);
    granted[i].v_cpu_cores = 1;
    granted[i].memory_mb = 4096;
    granted[i].location = "host-" + std::to_string(i % 64) + ":22000";
  }
  request.__set_allocated_resources(granted);
  return request;
}

void BM_NotificationOverBare(benchmark::State& state) {
  Pairs* pairs = GetPairs();
  const ruvel::TRuvelAMNotificationRequest request = Notification(state.range(0));
  const int kCallsPerStep = 100;
  auto calls = [&](ruvel::RuvelNotificationServiceClient* client) {
    for (int i = 0; i < kCallsPerStep; ++i) {
      ruvel::TRuvelAMNotificationResponse response;
      client->AMNotification(response, request);
      benchmark::DoNotOptimize(response.status.status_code);
    }
  };
  int64_t bare_steps = 0;
  RunPaired(state, "time_ours_over_bare", kCallsPerStep,
            [&] { calls(pairs->ours_client->iface()); },
            [&] {
              // The library's server counts a connection's bytes against its
              // 100 MB limit without starting again per message: the bare
              // client reconnects before it gets there.
              if (++bare_steps % 5 == 0) {
                pairs->bare_client.reset(
                    new ruvel::RuvelNotificationServiceClient(pairs->bare_server->Connect()));
              }
              calls(pairs->bare_client.get());
            });
  const double time_ratio = state.counters["time_ours_over_bare"];
  state.counters["ours_over_bare"] = time_ratio > 0 ? 1 / time_ratio : 0;
  state.counters["ours_calls_per_s"] = 1e9 / state.counters["subject_ns"];
  state.counters["bare_calls_per_s"] = 1e9 / state.counters["peer_ns"];
  state.SetItemsProcessed(2 * state.iterations() * kCallsPerStep);
}

BENCHMARK(BM_NotificationOverBare)->ArgName("resources")->Arg(0)->Arg(1000)->UseRealTime();

}  // namespace
}  // namespace orvex

BENCHMARK_MAIN();
