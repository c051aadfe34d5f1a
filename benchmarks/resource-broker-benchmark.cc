// Copyright (c) the Orvex developers.
//
// The resource broker's costs on loopback, each beside a peer in one paired
// run (paired-run.h):
//
// BM_ReservationOverBare: a reservation round trip through the broker
// (Reserve: the call, the resource manager's notification of the grant on
// the callback port, the wait, the accounting) over the same Reserve call
// and notification exchanged by bare Thrift 0.17 pairs (the library's
// threaded servers, sockets, buffered transports, binary protocol). The
// manager here is an in-process handler that notifies before it answers.
// "broker_over_bare" is the time ratio; goal <= 1.5.
//
// BM_NotificationOverDecode: AMNotification handling of a grant listing
// 1,000 ids (none of them waiting) by the broker over deserializing the same
// notification alone. "handling_over_decode": goal <= 2.
//
// BM_Expansions: expansions per second of one query resource manager's
// acquisition thread against the always-granting manager (report only).

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <glog/logging.h>

#include "benchmarks/paired-run.h"
#include "benchmarks/thrift-peers.h"
#include "generated/RuvelAMService.h"
#include "generated/RuvelNotificationService.h"
#include "resourcebroker/resource-broker.h"
#include "rpc/rpc-test-util.h"
#include "rpc/thrift-client.h"
#include "rpc/thrift-server.h"
#include "rpc/thrift-util.h"
#include "statestore/query-resource-mgr.h"
#include "statestore/scheduler.h"
#include "util/network-util.h"
#include "util/time.h"

namespace orvex {
namespace {

class NoScheduler : public Scheduler {
 public:
  Status GetBackends(const std::vector<TNetworkAddress>&, BackendList*) override {
    return Status::OK;
  }
  Status GetBackend(const TNetworkAddress&, TBackendDescriptor*) override { return Status::OK; }
  bool HasLocalBackend(const TNetworkAddress&) override { return true; }
  void GetAllKnownBackends(BackendList*) override {}
  Status Schedule(CancellableQuery*, QuerySchedule*) override { return Status::OK; }
  Status Release(QuerySchedule*) override { return Status::OK; }
  void HandlePreemptedReservation(const TUniqueId&) override {}
  void HandlePreemptedResource(const TUniqueId&) override {}
  void HandleLostResource(const TUniqueId&) override {}
  Status Init() override { return Status::OK; }
};

class AcceptingNotifications : public ruvel::RuvelNotificationServiceIf {
 public:
  void AMNotification(ruvel::TRuvelAMNotificationResponse&,
                      const ruvel::TRuvelAMNotificationRequest& request) override {
    benchmark::DoNotOptimize(request.allocated_resources.data());
  }
  void NMNotification(ruvel::TRuvelNMNotificationResponse&,
                      const ruvel::TRuvelNMNotificationRequest&) override {}
};

// Grants every reservation and expansion at once: the notification goes to
// the registered callback on a connection of the calling thread, then the
// call is answered.
class GrantingManager : public ruvel::RuvelAMServiceIf {
 public:
  // 'bare': notify through a bare Thrift client rather than ThriftClient.
  explicit GrantingManager(bool bare) : bare_(bare) {}

  void Register(ruvel::TRuvelAMRegisterResponse& response,
                const ruvel::TRuvelAMRegisterRequest& request) override {
    callback_port_ = request.notification_callback_service.port;
    response.__set_am_handle(handle_);
  }
  void Unregister(ruvel::TRuvelAMUnregisterResponse&,
                  const ruvel::TRuvelAMUnregisterRequest&) override {}
  void Reserve(ruvel::TRuvelAMReservationResponse& response,
               const ruvel::TRuvelAMReservationRequest& request) override {
    Grant(request.reservation_id, request.resources);
    response.__set_reservation_id(request.reservation_id);
  }
  void Expand(ruvel::TRuvelAMReservationExpansionResponse& response,
              const ruvel::TRuvelAMReservationExpansionRequest& request) override {
    Grant(request.expansion_id, {request.resource});
    response.__set_expansion_id(request.expansion_id);
  }
  void Release(ruvel::TRuvelAMReleaseResponse&, const ruvel::TRuvelAMReleaseRequest&) override {}
  void GetNodes(ruvel::TRuvelAMGetNodesResponse& response,
                const ruvel::TRuvelAMGetNodesRequest&) override {
    response.__set_nodes({"node-1:8041"});
  }

  void set_callback_port(int port) { callback_port_ = port; }
  ruvel::TUniqueId handle_;

 private:
  void Grant(const ruvel::TUniqueId& id, const std::vector<ruvel::TResource>& resources) {
    ruvel::TRuvelAMNotificationRequest n;
    n.am_handle = handle_;
    n.__set_allocated_reservation_ids({id});
    std::vector<ruvel::TAllocatedResource> granted;
    for (const ruvel::TResource& r : resources) {
      ruvel::TAllocatedResource a;
      a.reservation_id = id;
      a.client_resource_id = r.client_resource_id;
      a.v_cpu_cores = r.v_cpu_cores;
      a.memory_mb = r.memory_mb;
      a.location = r.askedLocation;
      granted.push_back(a);
    }
    n.__set_allocated_resources(granted);
    ruvel::TRuvelAMNotificationResponse response;
    thread_local std::unique_ptr<ThriftClient<ruvel::RuvelNotificationServiceClient>> ours;
    thread_local std::unique_ptr<ruvel::RuvelNotificationServiceClient> bare;
    if (bare_) {
      if (bare == nullptr) {
        BareLink link(callback_port_);
        bare.reset(new ruvel::RuvelNotificationServiceClient(link.protocol));
      }
      bare->AMNotification(response, n);
    } else {
      if (ours == nullptr) {
        ours.reset(new ThriftClient<ruvel::RuvelNotificationServiceClient>("127.0.0.1",
                                                                          callback_port_));
        CHECK(ours->Open().ok());
      }
      ours->iface()->AMNotification(response, n);
    }
  }

  // A bare client connection to the port.
  struct BareLink {
    explicit BareLink(int port) {
      using namespace apache::thrift;
      auto transport = std::make_shared<transport::TBufferedTransport>(
          std::make_shared<transport::TSocket>("127.0.0.1", port));
      transport->open();
      protocol = std::make_shared<protocol::TBinaryProtocol>(transport);
    }
    std::shared_ptr<apache::thrift::protocol::TProtocol> protocol;
  };

  const bool bare_;
  std::atomic<int> callback_port_{0};
};

ruvel::TUniqueId Id(int64_t hi, int64_t lo) {
  ruvel::TUniqueId id;
  id.hi = hi;
  id.lo = lo;
  return id;
}

struct Setup {
  Setup() {
    InitRpcTestEnvironment();
    // The system's side: the manager on a ThriftServer, the broker with its
    // own callback server.
    ours_manager = std::make_shared<GrantingManager>(false);
    ours_manager->handle_ = Id(1, 2);
    ours_manager_server.reset(new ThriftServer(
        "ruvel", std::make_shared<ruvel::RuvelAMServiceProcessor>(ours_manager), 0));
    CHECK(ours_manager_server->Start().ok());
    int port;
    int fd = ListenOnFreePort(&port);
    close(fd);
    broker.reset(new ResourceBroker({MakeNetworkAddress("127.0.0.1", ours_manager_server->port())},
                                    MakeNetworkAddress("127.0.0.1", port), &metrics));
    broker->set_scheduler(&scheduler);
    CHECK(broker->Init().ok());

    // The bare side: the manager and a notification server, both bare.
    bare_manager = std::make_shared<GrantingManager>(true);
    bare_manager->handle_ = Id(1, 2);
    bare_notifications = new BareThriftServer(
        std::make_shared<ruvel::RuvelNotificationServiceProcessor>(
            std::make_shared<AcceptingNotifications>()));
    bare_manager->set_callback_port(bare_notifications->port());
    bare_manager_server =
        new BareThriftServer(std::make_shared<ruvel::RuvelAMServiceProcessor>(bare_manager));
    bare_client.reset(new ruvel::RuvelAMServiceClient(bare_manager_server->Connect()));
  }

  Metrics metrics;
  NoScheduler scheduler;
  std::shared_ptr<GrantingManager> ours_manager;
  std::unique_ptr<ThriftServer> ours_manager_server;
  std::unique_ptr<ResourceBroker> broker;
  std::shared_ptr<GrantingManager> bare_manager;
  BareThriftServer* bare_notifications;
  BareThriftServer* bare_manager_server;
  std::unique_ptr<ruvel::RuvelAMServiceClient> bare_client;
};

// Never destroyed: the servers serve until the process ends.
Setup* GetSetup() {
  static Setup* setup = new Setup();
  return setup;
}

TResourceBrokerReservationRequest Request(int hosts) {
  TResourceBrokerReservationRequest r;
  r.queue = "root.q";
  r.user = "u";
  r.gang = true;
  r.request_timeout = 60000;
  for (int i = 0; i < hosts; ++i) {
    ruvel::TResource res;
    res.client_resource_id = Id(7, i);
    res.v_cpu_cores = 1;
    res.memory_mb = 1024;
    res.askedLocation = "host-" + std::to_string(i) + ":0";
    r.resources.push_back(res);
  }
  return r;
}

void BM_ReservationOverBare(benchmark::State& state) {
  Setup* s = GetSetup();
  const TResourceBrokerReservationRequest request = Request(state.range(0));
  ruvel::TRuvelAMReservationRequest bare_request;
  bare_request.am_handle = Id(1, 2);
  bare_request.resources = request.resources;
  bare_request.user = request.user;
  int64_t n = 0;
  RunPaired(
      state, "broker_over_bare", 1,
      [&] {
        TResourceBrokerReservationResponse response;
        CHECK(s->broker->Reserve(request, &response).ok());
        TResourceBrokerReleaseRequest release;
        release.reservation_id = response.reservation_id;
        // The accounting is dropped locally, so it does not grow; the
        // release call itself is not part of the round trip measured.
        s->broker->ClearRequests(release.reservation_id, true);
      },
      [&] {
        bare_request.__set_reservation_id(Id(9, ++n));
        ruvel::TRuvelAMReservationResponse response;
        s->bare_client->Reserve(response, bare_request);
      });
}

void BM_NotificationOverDecode(benchmark::State& state) {
  Setup* s = GetSetup();
  ruvel::TRuvelAMNotificationRequest n;
  n.am_handle = s->broker->handle();
  std::vector<ruvel::TUniqueId> ids;
  for (int i = 0; i < 1000; ++i) ids.push_back(Id(42, i));
  n.__set_allocated_reservation_ids(ids);
  std::string bytes;
  CHECK(ThriftSerializer(false).Serialize(n, &bytes).ok());
  RunPaired(
      state, "handling_over_decode", 1,
      [&] {
        // What the callback server does with the message: read it, hand it
        // to the broker.
        ruvel::TRuvelAMNotificationRequest read;
        uint32_t len = bytes.size();
        CHECK(DeserializeThriftMsg(reinterpret_cast<const uint8_t*>(bytes.data()), &len, false,
                                   &read).ok());
        ruvel::TRuvelAMNotificationResponse response;
        s->broker->AMNotification(read, response);
      },
      [&] {
        ruvel::TRuvelAMNotificationRequest read;
        uint32_t len = bytes.size();
        CHECK(DeserializeThriftMsg(reinterpret_cast<const uint8_t*>(bytes.data()), &len, false,
                                   &read).ok());
        benchmark::DoNotOptimize(read.allocated_reservation_ids.data());
      });
}

void BM_Expansions(benchmark::State& state) {
  Setup* s = GetSetup();
  TResourceBrokerReservationResponse reservation;
  CHECK(s->broker->Reserve(Request(1), &reservation).ok());
  int64_t total = 0;
  double seconds = 0;
  for (auto _ : state) {
    QueryResourceMgr mgr(reservation.reservation_id, MakeNetworkAddress("host-0", 22000),
                         reservation.reservation_id, s->broker.get());
    CHECK(mgr.InitVcoreAcquisition(0).ok());
    // Far above any count of cores it will reach in the time.
    mgr.NotifyThreadUsageChange(1 << 30);
    const int64_t start = MonotonicMillis();
    SleepForMs(1000);
    total += mgr.acquired_vcores();
    seconds += (MonotonicMillis() - start) / 1000.0;
    mgr.NotifyThreadUsageChange(-(1 << 30));
    mgr.Shutdown();
  }
  state.counters["expansions_per_s"] = total / seconds;
  s->broker->ClearRequests(reservation.reservation_id, true);
}

BENCHMARK(BM_ReservationOverBare)->ArgName("hosts")->Arg(1)->Arg(10)->UseRealTime();
BENCHMARK(BM_NotificationOverDecode)->UseRealTime();
BENCHMARK(BM_Expansions)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace orvex

BENCHMARK_MAIN();
