// Copyright (c) the Orvex developers.
//
// The data-stream sender on loopback against a bare Thrift 0.17 pair: the
// sender (its channels, workers, serialisation and the project's client
// stack) sends 1024-row batches of (BIGINT, STRING) rows to D receivers
// behind the project's "backend" server; the peer sends the same serialised
// batches from D threads, each over its own socket, buffered transport and
// binary protocol, to the library's threaded server. Both servers run the
// same handler, which takes the batch and answers success, so the figure is
// what the sending side costs.
//
// BM_Sender/mode/dests/row_bytes/compressible: mode 0 UNPARTITIONED, 1
// RANDOM, 2 HASH_PARTITIONED. The counter sender_over_bare is the time of
// the same bytes (whole-batch modes) or of the same number of calls of
// 16 KiB (hash routing: the bare pair sends batches the size of a
// channel's buffer) over the bare pair's (goal at most 1.25, i.e. >= 0.8x
// the throughput, in whole-batch modes); MB/s is the sender's.
//
// BM_SenderOverLoopbackCeiling/dests: the sender's bytes per second over
// loopback TCP's, as iperf3 measures it with as many connections (the
// ceiling any sender on this machine could reach).
//
//   build/rel/benchmarks/data-stream-sender-benchmark --benchmark_repetitions=3
//       --benchmark_enable_random_interleaving=true

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <gflags/gflags.h>
#include <glog/logging.h>

#include "benchmarks/paired-run.h"
#include "benchmarks/thrift-peers.h"
#include "exec/testutil/plan-builder.h"
#include "exec/testutil/plan-runner.h"
#include "generated/OrvexInternalService.h"
#include "rpc/rpc-test-util.h"
#include "rpc/thrift-server.h"
#include "runtime/data-stream-sender.h"
#include "runtime/mem-tracker.h"
#include "runtime/row-batch.h"
#include "runtime/runtime-state.h"
#include "runtime/tuple-row.h"
#include "runtime/tuple.h"
#include "util/test-port.h"
#include "util/time.h"


namespace orvex {
namespace {

const int kRowsPerBatch = 1024;
const int kBatchesPerStep = 16;
const int kMaxDests = 4;

struct Setup {
  Setup() {
    InitFragmentTestProcess();
    InitRpcTestEnvironment();
    tuple = builder.AddTuple({ColumnType(TYPE_BIGINT), ColumnType(TYPE_STRING)});
    CHECK(fragment.Init(builder.descriptor_table()).ok());
    row_desc.reset(new RowDescriptor(fragment.descs(), {tuple}, {false}));
    handler = std::make_shared<AcceptingInternalHandler>();
    auto processor = std::make_shared<OrvexInternalServiceProcessor>(handler);
    ours.reset(new ThriftServer("backend", processor, 0));
    CHECK(ours->Start().ok());
    bare = new BareThriftServer(processor);
    for (int d = 0; d < kMaxDests; ++d) {
      bare_clients.emplace_back(new OrvexInternalServiceClient(bare->Connect()));
    }
  }

  // 'rows' rows of 'row_bytes' bytes (8 of the BIGINT, the rest the
  // string), compressible or random.
  std::unique_ptr<RowBatch> Batch(int rows, int row_bytes, bool compressible) {
    std::unique_ptr<RowBatch> batch(new RowBatch(*row_desc, std::max(1, rows), &tracker));
    const TupleDescriptor* desc = row_desc->tuple_descriptors()[0];
    std::mt19937_64 rng(row_bytes * 2 + compressible);
    const int len = std::max(0, row_bytes - 8);
    for (int i = 0; i < rows; ++i) {
      TupleRow* row = batch->GetRow(batch->AddRow());
      Tuple* t = Tuple::Create(desc->byte_size(), batch->tuple_data_pool());
      StoreSlot(t->GetSlot(desc->slots()[0]->tuple_offset()),
                compressible ? static_cast<int64_t>(i) : static_cast<int64_t>(rng()));
      char* chars = reinterpret_cast<char*>(batch->tuple_data_pool()->Allocate(len));
      for (int c = 0; c < len; ++c) {
        chars[c] = compressible ? static_cast<char>('a' + (c % 4)) : static_cast<char>(rng());
      }
      StoreSlot(t->GetSlot(desc->slots()[1]->tuple_offset()), StringValue(chars, len));
      row->SetTuple(0, t);
      batch->CommitLastRow();
    }
    return batch;
  }

  // A prepared and opened sender of that partitioning to 'dests'
  // receivers behind our server (hash routing on the BIGINT column).
  std::unique_ptr<DataStreamSender> OpenSender(TPartitionType::type type, int dests) {
    TDataStreamSink sink;
    sink.dest_node_id = 2;
    sink.output_partition.type = type;
    if (type == TPartitionType::HASH_PARTITIONED) {
      sink.output_partition.partition_exprs = {builder.SlotRef(tuple, 0)};
    }
    std::vector<TPlanFragmentDestination> destinations;
    for (int d = 0; d < dests; ++d) {
      TPlanFragmentDestination dest;
      dest.fragment_instance_id.lo = d;
      dest.server.hostname = "127.0.0.1";
      dest.server.port = ours->port();
      destinations.push_back(dest);
    }
    RuntimeState* rs = fragment.state();
    std::unique_ptr<DataStreamSender> sender(
        new DataStreamSender(rs->obj_pool(), 0, *row_desc, sink, destinations, 16384));
    CHECK(sender->Prepare(rs).ok());
    CHECK(sender->Open(rs).ok());
    return sender;
  }

  PlanBuilder builder;
  int tuple;
  TestFragment fragment;
  std::unique_ptr<RowDescriptor> row_desc;
  MemTracker tracker;
  std::shared_ptr<AcceptingInternalHandler> handler;
  std::unique_ptr<ThriftServer> ours;
  BareThriftServer* bare;  // serves until the process ends
  std::vector<std::unique_ptr<OrvexInternalServiceClient>> bare_clients;
};

// Never destroyed: the servers serve until the process ends.
Setup* GetSetup() {
  static Setup* setup = new Setup();
  return setup;
}

TTransmitDataParams Params(const TRowBatch& batch, int64_t sequence) {
  TTransmitDataParams params;
  params.__set_protocol_version(OrvexInternalServiceVersion::V1);
  params.__set_sender_id(0);
  params.__set_dest_node_id(2);
  params.__set_row_batch(batch);
  params.__set_eos(false);
  params.__set_sequence(sequence);
  return params;
}

void BM_Sender(benchmark::State& state) {
  Setup* setup = GetSetup();
  const int mode = static_cast<int>(state.range(0));
  const int dests = static_cast<int>(state.range(1));
  const int row_bytes = static_cast<int>(state.range(2));
  const bool compressible = state.range(3) != 0;
  const TPartitionType::type type = mode == 0   ? TPartitionType::UNPARTITIONED
                                    : mode == 1 ? TPartitionType::RANDOM
                                                : TPartitionType::HASH_PARTITIONED;
  RuntimeState* rs = setup->fragment.state();
  std::unique_ptr<DataStreamSender> sender_owner = setup->OpenSender(type, dests);
  DataStreamSender& sender = *sender_owner;
  std::unique_ptr<RowBatch> batch = setup->Batch(kRowsPerBatch, row_bytes, compressible);

  // What the bare pair sends per step: the same serialised batch to every
  // destination (UNPARTITIONED) or to one in turn (RANDOM); for hash
  // routing, batches of a channel's buffer, as many calls as the sender
  // makes.
  TRowBatch serialized;
  int64_t bare_calls_per_step = 0;
  if (type == TPartitionType::HASH_PARTITIONED && dests > 1) {
    int per_call = std::max(1, 16384 / std::max(1, setup->row_desc->GetRowSize()));
    std::unique_ptr<RowBatch> small = setup->Batch(per_call, row_bytes, compressible);
    CHECK(small->Serialize(&serialized).ok());
    int64_t before = setup->handler->calls.load();
    for (int i = 0; i < kBatchesPerStep; ++i) CHECK(sender.Send(rs, batch.get(), false).ok());
    SleepForMs(50);
    bare_calls_per_step = setup->handler->calls.load() - before;
  } else {
    CHECK(batch->Serialize(&serialized).ok());
    bare_calls_per_step = int64_t{kBatchesPerStep} * (type == TPartitionType::UNPARTITIONED ? dests : 1);
    if (dests == 1) bare_calls_per_step = kBatchesPerStep;
  }
  const TTransmitDataParams params = Params(serialized, 0);
  int64_t bytes_before = sender.GetNumDataBytesSent();

  auto subject = [&] {
    for (int i = 0; i < kBatchesPerStep; ++i) CHECK(sender.Send(rs, batch.get(), false).ok());
  };
  auto peer = [&] {
    std::vector<std::thread> threads;
    for (int d = 0; d < dests; ++d) {
      threads.emplace_back([&, d] {
        for (int64_t c = d; c < bare_calls_per_step; c += dests) {
          TTransmitDataResult result;
          setup->bare_clients[d]->TransmitData(result, params);
        }
      });
    }
    for (std::thread& t : threads) t.join();
  };
  RunPaired(state, "sender_over_bare", kBatchesPerStep * kRowsPerBatch, subject, peer);
  int64_t bytes = sender.GetNumDataBytesSent() - bytes_before;
  state.SetBytesProcessed(bytes);
  state.SetItemsProcessed(state.iterations() * kBatchesPerStep * kRowsPerBatch);
  state.counters["calls_per_step"] = static_cast<double>(bare_calls_per_step);
  std::unique_ptr<RowBatch> empty = setup->Batch(0, row_bytes, compressible);
  CHECK(sender.Send(rs, empty.get(), true).ok());
  sender.Close(rs);
}

void Args(benchmark::internal::Benchmark* b) {
  for (int mode : {0, 1}) {
    for (int dests : {1, 4}) {
      for (int row_bytes : {16, 100, 1024}) {
        for (int compressible : {1, 0}) b->Args({mode, dests, row_bytes, compressible});
      }
    }
  }
  for (int row_bytes : {16, 100, 1024}) {
    for (int compressible : {1, 0}) b->Args({2, 4, row_bytes, compressible});
  }
}
BENCHMARK(BM_Sender)->Apply(Args)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

// Loopback TCP's own rate over one connection, measured by iperf3
// (Debian's) between a server and a client it starts itself, for
// 'seconds': bytes per second received, or a negative value when iperf3 is
// missing or failed ('error' says why).
double Iperf3Rate(int port, double seconds, std::string* error) {
  const std::string server = "exec iperf3 --server --one-off --bind 127.0.0.1 --port " +
                             std::to_string(port) + " > /dev/null 2>&1";
  pid_t pid = fork();
  if (pid < 0) {
    *error = "fork failed";
    return -1;
  }
  if (pid == 0) {
    execl("/bin/sh", "sh", "-c", server.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // The client retries until the server listens.
  std::string json;
  for (int attempt = 0; attempt < 200 && json.empty(); ++attempt) {
    const std::string client = "iperf3 --client 127.0.0.1 --port " + std::to_string(port) +
                               " --time " + std::to_string(seconds) + " --json 2> /dev/null";
    FILE* out = popen(client.c_str(), "r");
    if (out == nullptr) break;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), out)) > 0) text.append(buf, n);
    const int rc = pclose(out);
    if (rc == 0 && text.find("\"sum_received\"") != std::string::npos) {
      json = text;
    } else {
      SleepForMs(10);
    }
  }
  int status = 0;
  if (json.empty()) kill(pid, SIGTERM);
  waitpid(pid, &status, 0);
  if (json.empty()) {
    *error = "iperf3 gave no result (is Debian's iperf3 installed?)";
    return -1;
  }
  // "sum_received": { ..., "bits_per_second": <rate>, ... }
  const size_t at = json.find("\"bits_per_second\"", json.find("\"sum_received\""));
  if (at == std::string::npos) {
    *error = "iperf3's result has no received rate";
    return -1;
  }
  return atof(json.c_str() + json.find(':', at) + 1) / 8;
}

// As many iperf3 pairs side by side as ports, one connection each (one
// iperf3 process drives all its parallel streams from one thread, so its
// own --parallel would measure that thread): the sum of their rates.
double LoopbackCeiling(const std::vector<int>& ports, double seconds, std::string* error) {
  std::vector<double> rates(ports.size(), -1);
  std::vector<std::string> errors(ports.size());
  std::vector<std::thread> pairs;
  for (size_t i = 0; i < ports.size(); ++i) {
    pairs.emplace_back([&, i] { rates[i] = Iperf3Rate(ports[i], seconds, &errors[i]); });
  }
  for (std::thread& t : pairs) t.join();
  double sum = 0;
  for (size_t i = 0; i < ports.size(); ++i) {
    if (rates[i] < 0) {
      *error = errors[i];
      return -1;
    }
    sum += rates[i];
  }
  return sum;
}

// The whole-batch sender's best case (UNPARTITIONED, 1 KiB incompressible
// rows) against the loopback ceiling: the sender's bytes per second over
// iperf3's with as many connections, taken in turn for a few rounds (which
// goes first alternating), median of the rounds. Bytes as the sender
// counts them, every channel's (serialised batches; Thrift framing not
// included), so a broadcast to D counts what goes over the D connections.
void BM_SenderOverLoopbackCeiling(benchmark::State& state) {
  Setup* setup = GetSetup();
  const int dests = static_cast<int>(state.range(0));
  RuntimeState* rs = setup->fragment.state();
  std::unique_ptr<DataStreamSender> sender_owner =
      setup->OpenSender(TPartitionType::UNPARTITIONED, dests);
  DataStreamSender& sender = *sender_owner;
  std::unique_ptr<RowBatch> batch = setup->Batch(kRowsPerBatch, 1024, false);
  static std::vector<int> ports;
  while (static_cast<int>(ports.size()) < dests) ports.push_back(PickTestPort());
  const std::vector<int> used(ports.begin(), ports.begin() + dests);
  const double kSeconds = 2;
  std::vector<double> ratios;
  double sender_rate = 0, ceiling_rate = 0;
  std::string error;
  bool sender_first = true;
  for (auto _ : state) {
    double ours = 0, ceiling = 0;
    for (int side = 0; side < 2; ++side) {
      if ((side == 0) == sender_first) {
        const int64_t bytes_before = sender.GetNumDataBytesSent();
        const int64_t start = MonotonicNanos();
        int64_t now = start;
        while (now - start < kSeconds * 1e9) {
          for (int i = 0; i < kBatchesPerStep; ++i) CHECK(sender.Send(rs, batch.get(), false).ok());
          now = MonotonicNanos();
        }
        ours = (sender.GetNumDataBytesSent() - bytes_before) / ((now - start) * 1e-9);
      } else {
        ceiling = LoopbackCeiling(used, kSeconds, &error);
      }
    }
    sender_first = !sender_first;
    if (ceiling <= 0) break;
    ratios.push_back(ours / ceiling);
    sender_rate += ours;
    ceiling_rate += ceiling;
  }
  std::unique_ptr<RowBatch> empty = setup->Batch(0, 1024, false);
  CHECK(sender.Send(rs, empty.get(), true).ok());
  sender.Close(rs);
  if (ratios.empty()) return state.SkipWithError(error.c_str());
  std::sort(ratios.begin(), ratios.end());
  state.counters["sender_over_iperf3"] = ratios[ratios.size() / 2];
  state.counters["sender_over_iperf3_min"] = ratios.front();
  state.counters["sender_over_iperf3_max"] = ratios.back();
  state.counters["sender_MB_s"] = sender_rate / ratios.size() * 1e-6;
  state.counters["iperf3_MB_s"] = ceiling_rate / ratios.size() * 1e-6;
}
BENCHMARK(BM_SenderOverLoopbackCeiling)
    ->Arg(1)
    ->Arg(4)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace orvex

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  gflags::ParseCommandLineFlags(&argc, &argv, true);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
