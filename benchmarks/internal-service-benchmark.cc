// Copyright (c) the Orvex developers.
//
// A generated internal-service call (TransmitData with a row batch of 16 KiB
// or 1 MiB of tuple data) on loopback, through the system's stack (a
// ThriftServer and a ThriftClient) and through a bare Thrift pair (the
// library's threaded server and a socket, buffered transport and binary
// protocol on the client) serving the same generated processor.
//
// BM_Ours and BM_Bare give calls/s (items) and MB/s (bytes) of each alone.
// BM_Ratio makes calls on both connections in turn (which goes first
// alternates), timed apart, so both see the same load of a busy machine;
// its counter ours_over_bare is the throughput of ours over the bare
// pair's (goal: >= 0.9). Run with repetitions for the median and spread:
//
//   build/rel/benchmarks/internal-service-benchmark --benchmark_filter=Ratio
//       --benchmark_repetitions=5

#include <chrono>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <glog/logging.h>

#include "benchmarks/thrift-peers.h"
#include "generated/OrvexInternalService.h"
#include "rpc/rpc-test-util.h"
#include "rpc/thrift-client.h"
#include "rpc/thrift-server.h"


namespace orvex {
namespace {

// Both servers and a connected client of each, made once per process.
struct Pairs {
  Pairs() {
    InitRpcTestEnvironment();
    auto processor =
        std::make_shared<OrvexInternalServiceProcessor>(std::make_shared<AcceptingInternalHandler>());

    ours_server.reset(new ThriftServer("backend", processor, 0));
    CHECK(ours_server->Start().ok());
    ours_client.reset(
        new ThriftClient<OrvexInternalServiceClient>("127.0.0.1", ours_server->port()));
    CHECK(ours_client->Open().ok());

    bare_server = new BareThriftServer(processor);
    bare_client.reset(new OrvexInternalServiceClient(bare_server->Connect()));
  }

  std::unique_ptr<ThriftServer> ours_server;
  std::unique_ptr<ThriftClient<OrvexInternalServiceClient>> ours_client;
  BareThriftServer* bare_server;
  std::unique_ptr<OrvexInternalServiceClient> bare_client;
};

// Never destroyed: the servers serve until the process ends.
Pairs* GetPairs() {
  static Pairs* pairs = new Pairs();
  return pairs;
}

TTransmitDataParams Batch(int64_t bytes) {
  TTransmitDataParams params;
  params.__set_protocol_version(OrvexInternalServiceVersion::V1);
  params.__set_sender_id(1);
  params.__set_dest_node_id(2);
  TRowBatch batch;
  batch.num_rows = 1;
  batch.row_tuples = {0};
  batch.tuple_offsets = {0};
  batch.tuple_data.assign(bytes, 'b');
  batch.uncompressed_size = static_cast<int32_t>(bytes);
  params.__set_row_batch(batch);
  params.__set_eos(false);
  return params;
}

void Call(OrvexInternalServiceClient* client, const TTransmitDataParams& params) {
  TTransmitDataResult result;
  client->TransmitData(result, params);
  benchmark::DoNotOptimize(result.status.status_code);
}

void BM_Ours(benchmark::State& state) {
  Pairs* pairs = GetPairs();
  const TTransmitDataParams params = Batch(state.range(0));
  for (auto _ : state) Call(pairs->ours_client->iface(), params);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_Bare(benchmark::State& state) {
  Pairs* pairs = GetPairs();
  const TTransmitDataParams params = Batch(state.range(0));
  for (auto _ : state) Call(pairs->bare_client.get(), params);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_Ratio(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  Pairs* pairs = GetPairs();
  const TTransmitDataParams params = Batch(state.range(0));
  Clock::duration ours_time{0}, bare_time{0};
  int64_t n = 0;
  for (auto _ : state) {
    for (int turn = 0; turn < 2; ++turn) {
      Clock::time_point start = Clock::now();
      if ((turn + n) % 2 == 0) {
        Call(pairs->ours_client->iface(), params);
        ours_time += Clock::now() - start;
      } else {
        Call(pairs->bare_client.get(), params);
        bare_time += Clock::now() - start;
      }
    }
    ++n;
  }
  state.counters["ours_over_bare"] =
      static_cast<double>(bare_time.count()) / static_cast<double>(ours_time.count());
  state.counters["ours_calls_per_s"] = static_cast<double>(n) /
      std::chrono::duration<double>(ours_time).count();
  state.counters["bare_calls_per_s"] = static_cast<double>(n) /
      std::chrono::duration<double>(bare_time).count();
  state.SetBytesProcessed(2 * n * state.range(0));
}

BENCHMARK(BM_Bare)->Arg(16 << 10)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_Ours)->Arg(16 << 10)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_Ratio)->Arg(16 << 10)->Arg(1 << 20)->UseRealTime();

}  // namespace
}  // namespace orvex

BENCHMARK_MAIN();
