// Copyright (c) the Orvex developers.
//
// What the chained processors and the catalog call path cost, each against
// a peer in the same run (paired-run.h):
//
// BM_QuendlePort/clients: calls of the small Quendle method echo through
// OrvexServiceProcessor, which looks the name up in its own map first and
// then hands it to the Quendle processor, over the Quendle processor
// directly; both in the project's thread-pool server as the Quendle port
// runs it, the same number of concurrent clients on each. Counter
// orvex_over_quendle (time; goal at most 1.03, i.e. >= 0.97x the calls/s).
//
// BM_Hs2Port/clients: GetInfo through OrvexHiveServer2ServiceProcessor over
// TCLIServiceProcessor directly, the same way. Counter hs2_over_tcli (goal
// at most 1.03).
//
// BM_QuendleDispatch, BM_Hs2Dispatch: the same calls answered by the
// processors alone, over memory buffers (no socket, no server), which shows
// what the chained look-up itself costs: counters orvex_over_quendle and
// hs2_over_tcli.
//
// BM_ExecDdl: an ExecDdl call with a 1 MiB request as a query daemon makes
// it (a client leased from the catalog client cache, CallCatalogService,
// the project's "CatalogService" server) over a bare Thrift 0.17 pair (the
// library's threaded server and a socket, buffered transport and binary
// protocol) serving the same processor and moving the same bytes. Counter
// ours_over_bare (goal at most 1.11, i.e. >= 0.9x the calls/s).
//
//   build/rel/benchmarks/orvex-services-benchmark --benchmark_repetitions=5
//       --benchmark_enable_random_interleaving=true

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <glog/logging.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include "benchmarks/paired-run.h"
#include "benchmarks/thrift-peers.h"
#include "generated/orvex-stub-handler.h"
#include "rpc/rpc-test-util.h"
#include "rpc/thrift-client.h"
#include "rpc/thrift-server.h"
#include "rpc/thrift-util.h"
#include "runtime/catalog-service-client.h"
#include "runtime/client-cache.h"
#include "util/network-util.h"

namespace orvex {
namespace {

const int kMaxClients = 8;
const int kCallsPerClient = 64;

// A thread-pool server as the client ports run, over 'processor'.
ThriftServer* StartPoolServer(const std::string& name,
                              const std::shared_ptr<apache::thrift::TProcessor>& processor) {
  // Pool servers serve until the process ends.
  auto* server = new ThriftServer(name, processor, 0, nullptr, nullptr, 2 * kMaxClients,
                                  ThriftServer::ThreadPool);
  server->SetMaxMessageSize(FLAGS_fe_max_message_size);
  CHECK(server->Start().ok());
  return server;
}

// kMaxClients connected clients of one server.
template <class Client>
std::vector<std::unique_ptr<ThriftClient<Client>>> Connect(ThriftServer* server) {
  std::vector<std::unique_ptr<ThriftClient<Client>>> clients;
  for (int i = 0; i < kMaxClients; ++i) {
    clients.emplace_back(new ThriftClient<Client>("127.0.0.1", server->port()));
    CHECK(clients.back()->Open().ok());
  }
  return clients;
}

// The first 'n' clients make kCallsPerClient calls each, at once.
template <class Clients, class Fn>
void CallConcurrently(Clients& clients, int n, const Fn& call) {
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      for (int c = 0; c < kCallsPerClient; ++c) call(clients[i]->iface());
    });
  }
  for (std::thread& t : threads) t.join();
}

struct Ports {
  Ports() {
    InitRpcTestEnvironment();
    auto handler = std::make_shared<StubHandler>();
    handler->record = false;
    orvex = Connect<OrvexServiceClient>(StartPoolServer(
        "quendle-frontend", std::make_shared<OrvexServiceProcessor>(handler)));
    quendle = Connect<quendle::QuendleServiceClient>(StartPoolServer(
        "quendle-direct", std::make_shared<quendle::QuendleServiceProcessor>(handler)));
    orvex_hs2 = Connect<OrvexHiveServer2ServiceClient>(StartPoolServer(
        "hiveserver2-frontend", std::make_shared<OrvexHiveServer2ServiceProcessor>(handler)));
    tcli = Connect<hs2::TCLIServiceClient>(StartPoolServer(
        "tcli-direct", std::make_shared<hs2::TCLIServiceProcessor>(handler)));
  }

  std::vector<std::unique_ptr<ThriftClient<OrvexServiceClient>>> orvex;
  std::vector<std::unique_ptr<ThriftClient<quendle::QuendleServiceClient>>> quendle;
  std::vector<std::unique_ptr<ThriftClient<OrvexHiveServer2ServiceClient>>> orvex_hs2;
  std::vector<std::unique_ptr<ThriftClient<hs2::TCLIServiceClient>>> tcli;
};

// Never destroyed: the servers serve until the process ends.
Ports* GetPorts() {
  static Ports* ports = new Ports();
  return ports;
}

void Echo(quendle::QuendleServiceIf* client) {
  std::string out;
  client->echo(out, "ping");
  benchmark::DoNotOptimize(out.data());
}

void GetInfo(hs2::TCLIServiceIf* client) {
  hs2::TGetInfoReq req;
  req.infoType = hs2::TGetInfoType::CLI_DBMS_NAME;
  hs2::TGetInfoResp resp;
  client->GetInfo(resp, req);
  benchmark::DoNotOptimize(resp.infoValue.stringValue.data());
}

void BM_QuendlePort(benchmark::State& state) {
  Ports* ports = GetPorts();
  const int n = static_cast<int>(state.range(0));
  RunPaired(
      state, "orvex_over_quendle", int64_t{n} * kCallsPerClient,
      [&] { CallConcurrently(ports->orvex, n, Echo); },
      [&] { CallConcurrently(ports->quendle, n, Echo); });
  state.SetItemsProcessed(state.iterations() * n * kCallsPerClient);
}

void BM_Hs2Port(benchmark::State& state) {
  Ports* ports = GetPorts();
  const int n = static_cast<int>(state.range(0));
  RunPaired(
      state, "hs2_over_tcli", int64_t{n} * kCallsPerClient,
      [&] { CallConcurrently(ports->orvex_hs2, n, GetInfo); },
      [&] { CallConcurrently(ports->tcli, n, GetInfo); });
  state.SetItemsProcessed(state.iterations() * n * kCallsPerClient);
}

// 'calls' calls written by 'write' (one call into a client), answered by
// 'processor' from one memory buffer into another, as one connection.
const int kInMemoryCalls = 256;

class InMemoryCalls {
 public:
  template <class Client, class Write>
  static InMemoryCalls Make(std::shared_ptr<apache::thrift::TProcessor> processor,
                            const Write& write) {
    auto out = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
    Client client(std::make_shared<apache::thrift::protocol::TBinaryProtocol>(out));
    for (int i = 0; i < kInMemoryCalls; ++i) write(&client);
    return InMemoryCalls(std::move(processor), out->getBufferAsString());
  }

  void Run() {
    in_->resetBuffer(reinterpret_cast<uint8_t*>(&bytes_[0]), static_cast<uint32_t>(bytes_.size()));
    replies_->resetBuffer();
    for (int i = 0; i < calls_; ++i) processor_->process(in_prot_, out_prot_, nullptr);
    benchmark::DoNotOptimize(replies_->available_read());
  }

 private:
  InMemoryCalls(std::shared_ptr<apache::thrift::TProcessor> processor, std::string bytes)
      : processor_(std::move(processor)), calls_(kInMemoryCalls), bytes_(std::move(bytes)) {
    in_prot_ = std::make_shared<apache::thrift::protocol::TBinaryProtocol>(in_);
    out_prot_ = std::make_shared<apache::thrift::protocol::TBinaryProtocol>(replies_);
  }

  std::shared_ptr<apache::thrift::TProcessor> processor_;
  int calls_;
  std::string bytes_;
  std::shared_ptr<apache::thrift::transport::TMemoryBuffer> in_ =
      std::make_shared<apache::thrift::transport::TMemoryBuffer>();
  std::shared_ptr<apache::thrift::transport::TMemoryBuffer> replies_ =
      std::make_shared<apache::thrift::transport::TMemoryBuffer>();
  std::shared_ptr<apache::thrift::protocol::TProtocol> in_prot_, out_prot_;
};

void BM_QuendleDispatch(benchmark::State& state) {
  auto handler = std::make_shared<StubHandler>();
  handler->record = false;
  auto echo = [](quendle::QuendleServiceClient* c) { c->send_echo("ping"); };
  InMemoryCalls orvex = InMemoryCalls::Make<quendle::QuendleServiceClient>(
      std::make_shared<OrvexServiceProcessor>(handler), echo);
  InMemoryCalls quendle = InMemoryCalls::Make<quendle::QuendleServiceClient>(
      std::make_shared<quendle::QuendleServiceProcessor>(handler), echo);
  RunPaired(state, "orvex_over_quendle", kInMemoryCalls, [&] { orvex.Run(); },
            [&] { quendle.Run(); });
  state.SetItemsProcessed(state.iterations() * kInMemoryCalls);
}

void BM_Hs2Dispatch(benchmark::State& state) {
  auto handler = std::make_shared<StubHandler>();
  handler->record = false;
  auto info = [](hs2::TCLIServiceClient* c) {
    hs2::TGetInfoReq req;
    req.infoType = hs2::TGetInfoType::CLI_DBMS_NAME;
    c->send_GetInfo(req);
  };
  InMemoryCalls orvex = InMemoryCalls::Make<hs2::TCLIServiceClient>(
      std::make_shared<OrvexHiveServer2ServiceProcessor>(handler), info);
  InMemoryCalls tcli = InMemoryCalls::Make<hs2::TCLIServiceClient>(
      std::make_shared<hs2::TCLIServiceProcessor>(handler), info);
  RunPaired(state, "hs2_over_tcli", kInMemoryCalls, [&] { orvex.Run(); }, [&] { tcli.Run(); });
  state.SetItemsProcessed(state.iterations() * kInMemoryCalls);
}

// A CREATE TABLE of about 1 MiB: 4096 columns of 256 bytes each on the wire.
TDdlExecRequest LargeDdl() {
  TDdlExecRequest request;
  request.ddl_type = TDdlType::CREATE_TABLE;
  TCreateTableParams& params = request.create_table_params;
  request.__isset.create_table_params = true;
  params.table_name.db_name = "db";
  params.table_name.table_name = "wide";
  params.owner = "orvex";
  for (int i = 0; i < 4096; ++i) {
    TColumn column;
    column.columnName = "c" + std::to_string(i);
    column.columnType.type = TPrimitiveType::STRING;
    column.__set_comment(std::string(256 - 23 - column.columnName.size(), 'x'));
    params.columns.push_back(column);
  }
  return request;
}

struct Catalog {
  Catalog() {
    InitRpcTestEnvironment();
    auto handler = std::make_shared<StubHandler>();
    handler->record = false;
    auto processor = std::make_shared<CatalogServiceProcessor>(handler);
    ours = new ThriftServer("CatalogService", processor, 0);
    CHECK(ours->Start().ok());
    address = MakeNetworkAddress("127.0.0.1", ours->port());
    bare_server = new BareThriftServer(processor);
  }

  // The library's server counts what a connection has read against its
  // message limit (100 MB) without starting again at each message, so it
  // closes a connection after about a hundred of these calls: the bare
  // client reconnects every 64 (a connection costs well under 0.1% of them).
  CatalogServiceClient* Bare() {
    if (bare == nullptr || ++bare_calls % 64 == 0) {
      bare.reset(new CatalogServiceClient(bare_server->Connect()));
    }
    return bare.get();
  }

  ThriftServer* ours;
  TNetworkAddress address;
  ClientCache<CatalogServiceClient> cache;
  BareThriftServer* bare_server;
  std::unique_ptr<CatalogServiceClient> bare;
  int64_t bare_calls = 0;
};

void BM_ExecDdl(benchmark::State& state) {
  static Catalog* catalog = new Catalog();
  const TDdlExecRequest request = LargeDdl();
  const int kCallsPerStep = 4;
  RunPaired(
      state, "ours_over_bare", kCallsPerStep,
      [&] {
        for (int i = 0; i < kCallsPerStep; ++i) {
          TDdlExecResponse response;
          Status status = CallCatalogService(
              &catalog->cache, catalog->address, "ExecDdl",
              [&](CatalogServiceClient& client) { client.ExecDdl(response, request); });
          CHECK(status.ok()) << status.GetErrorMsg();
        }
      },
      [&] {
        for (int i = 0; i < kCallsPerStep; ++i) {
          TDdlExecResponse response;
          catalog->Bare()->ExecDdl(response, request);
        }
      });
  state.SetItemsProcessed(state.iterations() * kCallsPerStep);
  ThriftSerializer serializer(false);
  std::string bytes;
  CHECK(serializer.Serialize(request, &bytes).ok());
  state.counters["request_bytes"] = static_cast<double>(bytes.size());
  state.SetBytesProcessed(state.iterations() * kCallsPerStep * bytes.size());
}

BENCHMARK(BM_QuendlePort)->Arg(1)->Arg(kMaxClients)->UseRealTime();
BENCHMARK(BM_Hs2Port)->Arg(1)->Arg(kMaxClients)->UseRealTime();
BENCHMARK(BM_QuendleDispatch);
BENCHMARK(BM_Hs2Dispatch);
BENCHMARK(BM_ExecDdl)->UseRealTime();

}  // namespace
}  // namespace orvex

BENCHMARK_MAIN();
