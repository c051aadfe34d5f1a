// Copyright (c) the Orvex developers.
//
// The data-stream sender against a bare Thrift 0.17 pair, from this process
// to a receiver process on loopback. The receiver process (forked at the
// start, before any thread exists, and ended with this one) serves the
// internal service twice: the project's "backend" server for the sender and
// the library's threaded server for the bare pair, each over a handler of
// its own that takes the batch, counts its calls, rows and bytes in memory
// shared with this process, and answers success. So both sides are
// measured where the rows arrive. The sender (its channels, workers,
// serialisation and the project's client stack) sends 1024-row batches of
// (BIGINT, STRING) rows to D destinations, each over a connection of its
// own; the bare pair sends the same serialised batches from D threads over
// D connections (socket, buffered transport, binary protocol), in a client
// process of its own (forked at the start as well, told each step through
// the shared memory), so that neither side runs in the other's process.
//
// BM_Sender/mode/dests/row_bytes/compressible/buffer: mode 0 UNPARTITIONED,
// 1 RANDOM, 2 HASH_PARTITIONED; buffer is a channel's row buffer in bytes
// (16384, what the sink factory gives; hash routing also with 64 and
// 256 KiB, to see whether that size is the limit). Counters:
// - sender_over_bare: the sender's time over the bare pair's for the same
//   rows (whole-batch modes) or the same number of calls of a channel
//   buffer's rows (hash routing); goal at most 1.25 (>= 0.8x) in
//   whole-batch modes;
// - rows_per_s, MB_per_s (ours) and bare_rows_per_s, bare_MB_per_s: rows
//   and serialised bytes per second as the receiver counts them;
//   throughput_over_bare is the rows/s ratio (above 1: ours is faster);
// - calls_per_s, bare_calls_per_s and calls_over_bare (hash routing): the
//   calls/s ratio of the buffer's calls;
// - send_wait_share: the part of our time the fragment thread spent
//   waiting for the channels (near 0: its own serialisation is the limit);
//   fragment_cpu_share: its CPU time over our time; drain_share: the part
//   of our time after a step's last Send until its calls had arrived;
// - step_ratio_median, step_ratio_p10, step_ratio_p90: the rows/s ratio of
//   each pair of steps run back to back, its median and spread.
// A step of the sender ends when the receiver has counted every row it
// sent: a whole batch's, or in hash routing the rows of every buffer that
// went out (known from the routing of each input batch; rows stay in a
// buffer until the next row finds it full).
//
// With --refill_batches every step sends 64 batches made for it before its
// timing starts (new memory, as a producer's batches are), instead of one
// batch sent again and again from this thread's cache.
//
// BM_SenderOverLoopbackCeiling/dests: the sender's bytes per second over
// loopback TCP's, as iperf3 measures it with as many connections (the
// ceiling any sender on this machine could reach).
//
//   build/rel/benchmarks/data-stream-sender-benchmark --benchmark_repetitions=3
//       --benchmark_enable_random_interleaving=true

#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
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
#include "rpc/thrift-util.h"
#include "rpc/thrift-server.h"
#include "runtime/data-stream-sender.h"
#include "runtime/mem-tracker.h"
#include "runtime/row-batch.h"
#include "runtime/runtime-state.h"
#include "runtime/tuple-row.h"
#include "runtime/tuple.h"
#include "util/test-port.h"
#include "util/time.h"

DEFINE_bool(refill_batches, false,
            "BM_Sender: send batches made anew before each step (64 of them, in new memory) "
            "instead of one batch again and again");

namespace orvex {
namespace {

const int kRowsPerBatch = 1024;
const int kBatchesPerStep = 64;
const int kMaxDests = 4;

// What one of the receiver's servers took.
struct Arrivals {
  std::atomic<int64_t> calls{0};
  std::atomic<int64_t> rows{0};
  std::atomic<int64_t> bytes{0};
};

// The largest serialised call the bare client process takes: a hash-routed
// call of the largest buffer (262144 bytes: 8192 rows) of 1 KiB rows with
// its offsets and the call's other fields. Only the pages written are used.
const int64_t kMaxParamsBytes = 16 << 20;

// What the bare client process is asked to do: one step of 'calls' calls
// spread over 'dests' connections, each sending the call serialised in
// 'params' ('params_bytes' long, changed when 'params_version' is).
struct BareCommand {
  std::atomic<int64_t> requested{0};
  std::atomic<int64_t> done{0};
  std::atomic<int> dests{0};
  std::atomic<int64_t> calls{0};
  std::atomic<int64_t> params_version{0};
  std::atomic<int64_t> params_bytes{0};
  uint8_t params[kMaxParamsBytes];
};

// In memory shared by the processes (lock-free atomics work across them).
struct Shared {
  Arrivals ours;
  Arrivals bare;
  std::atomic<int> ours_port{0};
  std::atomic<int> bare_port{0};
  std::atomic<int> bare_client_ready{0};
  BareCommand bare_command;
};
static_assert(std::atomic<int64_t>::is_always_lock_free, "counters shared across processes");

Shared* shared = nullptr;

// The receiver's handler: counts each data call into 'arrivals'.
class CountingHandler : public AcceptingInternalHandler {
 public:
  explicit CountingHandler(Arrivals* arrivals) : arrivals_(arrivals) {}

  void TransmitData(TTransmitDataResult& result, const TTransmitDataParams& params) override {
    AcceptingInternalHandler::TransmitData(result, params);
    if (params.__isset.row_batch && !params.eos) {
      arrivals_->rows.fetch_add(params.row_batch.num_rows, std::memory_order_relaxed);
      arrivals_->bytes.fetch_add(RowBatch::GetBatchSize(params.row_batch),
                                 std::memory_order_relaxed);
      arrivals_->calls.fetch_add(1, std::memory_order_release);
    }
  }

 private:
  Arrivals* arrivals_;
};

// The receiver process: both servers, until the benchmark process ends.
[[noreturn]] void RunReceiver(pid_t parent) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(0);
  InitRpcTestEnvironment();
  auto ours_processor = std::make_shared<OrvexInternalServiceProcessor>(
      std::make_shared<CountingHandler>(&shared->ours));
  auto bare_processor = std::make_shared<OrvexInternalServiceProcessor>(
      std::make_shared<CountingHandler>(&shared->bare));
  ThriftServer* ours = new ThriftServer("backend", ours_processor, 0);
  CHECK(ours->Start().ok());
  BareThriftServer* bare = new BareThriftServer(bare_processor);
  shared->bare_port = bare->port();
  shared->ours_port = ours->port();
  while (true) pause();
}

// The bare pair's client process: kMaxDests connections to the bare
// server, then each step asked for, until the benchmark process ends. In a
// process of its own, as the receiver is, the bare pair's rate does not
// depend on what the benchmark process ran before (its heap, its threads'
// caches, the sender's threads still winding down): in one process its
// rows/s moved by up to a third between runs of unchanged code.
[[noreturn]] void RunBareClient(pid_t parent) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(0);
  InitRpcTestEnvironment();
  std::vector<std::unique_ptr<OrvexInternalServiceClient>> clients;
  for (int d = 0; d < kMaxDests; ++d) {
    clients.emplace_back(
        new OrvexInternalServiceClient(BareThriftServer::ConnectTo(shared->bare_port)));
  }
  BareCommand* command = &shared->bare_command;
  TTransmitDataParams params;
  int64_t params_version = 0;
  shared->bare_client_ready = 1;
  while (true) {
    const int64_t step = command->requested.load(std::memory_order_acquire);
    if (step == command->done.load()) {
      // Short sleeps: a spinning process would take a core from the sides.
      std::this_thread::sleep_for(std::chrono::microseconds(20));
      continue;
    }
    if (command->params_version.load() != params_version) {
      params = TTransmitDataParams();
      uint32_t len = static_cast<uint32_t>(command->params_bytes.load());
      CHECK(DeserializeThriftMsg(command->params, &len, false, &params).ok());
      params_version = command->params_version.load();
    }
    const int dests = command->dests.load();
    const int64_t calls = command->calls.load();
    std::vector<std::thread> threads;
    for (int d = 0; d < dests; ++d) {
      threads.emplace_back([&, d] {
        for (int64_t c = d; c < calls; c += dests) {
          TTransmitDataResult result;
          clients[d]->TransmitData(result, params);
        }
      });
    }
    for (std::thread& t : threads) t.join();
    command->done.store(step, std::memory_order_release);
  }
}

// Forks a helper process running 'run'(parent) and waits until 'ready'
// is set.
template <typename Run>
pid_t StartHelper(const char* what, Run run, const std::atomic<int>& ready) {
  const pid_t parent = getpid();
  const pid_t pid = fork();
  PCHECK(pid >= 0) << "fork";
  if (pid == 0) run(parent);
  const int64_t until = MonotonicMillis() + 60000;
  while (ready.load() == 0) {
    CHECK_LT(MonotonicMillis(), until) << "the " << what << " process does not start";
    int status = 0;
    CHECK_EQ(0, waitpid(pid, &status, WNOHANG)) << "the " << what << " process ended";
    SleepForMs(1);
  }
  return pid;
}

// Forks the receiver process and, once it serves, the bare client process.
std::vector<pid_t> StartHelpers() {
  void* memory = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  PCHECK(memory != MAP_FAILED) << "mmap";
  shared = new (memory) Shared();
  std::vector<pid_t> pids;
  pids.push_back(StartHelper("receiver", RunReceiver, shared->ours_port));
  pids.push_back(StartHelper("bare client", RunBareClient, shared->bare_client_ready));
  return pids;
}

// Has the bare client process send 'calls' calls of 'params' over 'dests'
// connections and waits until it has made them.
void RunBareStep(const std::string& params, int64_t params_version, int dests, int64_t calls) {
  BareCommand* command = &shared->bare_command;
  if (command->params_version.load() != params_version) {
    CHECK_LE(static_cast<int64_t>(params.size()), kMaxParamsBytes);
    memcpy(command->params, params.data(), params.size());
    command->params_bytes = static_cast<int64_t>(params.size());
    command->params_version = params_version;
  }
  command->dests = dests;
  command->calls = calls;
  const int64_t step = command->requested.load() + 1;
  command->requested.store(step, std::memory_order_release);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (command->done.load(std::memory_order_acquire) != step) {
    CHECK(std::chrono::steady_clock::now() < deadline) << "the bare client process hangs";
    std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
}

struct Setup {
  Setup() {
    InitFragmentTestProcess();
    InitRpcTestEnvironment();
    tuple = builder.AddTuple({ColumnType(TYPE_BIGINT), ColumnType(TYPE_STRING)});
    CHECK(fragment.Init(builder.descriptor_table()).ok());
    row_desc.reset(new RowDescriptor(fragment.descs(), {tuple}, {false}));
  }

  // 'rows' rows of 'row_bytes' bytes (8 of the BIGINT, the rest the
  // string), compressible or random; batches of another 'seed' hold other
  // keys and other random bytes.
  std::unique_ptr<RowBatch> Batch(int rows, int row_bytes, bool compressible, int seed = 0) {
    std::unique_ptr<RowBatch> batch(new RowBatch(*row_desc, std::max(1, rows), &tracker));
    const TupleDescriptor* desc = row_desc->tuple_descriptors()[0];
    std::mt19937_64 rng((static_cast<uint64_t>(seed) << 32) + row_bytes * 2 + compressible);
    const int len = std::max(0, row_bytes - 8);
    for (int i = 0; i < rows; ++i) {
      TupleRow* row = batch->GetRow(batch->AddRow());
      Tuple* t = Tuple::Create(desc->byte_size(), batch->tuple_data_pool());
      StoreSlot(t->GetSlot(desc->slots()[0]->tuple_offset()),
                compressible ? static_cast<int64_t>(seed) * rows + i
                             : static_cast<int64_t>(rng()));
      char* chars = reinterpret_cast<char*>(batch->tuple_data_pool()->Allocate(len));
      for (int c = 0; c < len; c += 8) {
        const uint64_t bits = rng();
        for (int k = 0; k < 8 && c + k < len; ++k) {
          chars[c + k] = compressible ? static_cast<char>('a' + ((c + k) % 4))
                                      : static_cast<char>(bits >> (8 * k));
        }
      }
      StoreSlot(t->GetSlot(desc->slots()[1]->tuple_offset()), StringValue(chars, len));
      row->SetTuple(0, t);
      batch->CommitLastRow();
    }
    return batch;
  }

  // A prepared and opened sender of that partitioning to 'dests'
  // destinations in the receiver process (hash routing on the BIGINT
  // column), with row buffers of 'buffer_size' bytes.
  std::unique_ptr<DataStreamSender> OpenSender(TPartitionType::type type, int dests,
                                               int buffer_size = 16384) {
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
      dest.server.port = shared->ours_port.load();
      destinations.push_back(dest);
    }
    RuntimeState* rs = fragment.state();
    std::unique_ptr<DataStreamSender> sender(
        new DataStreamSender(rs->obj_pool(), 0, *row_desc, sink, destinations, buffer_size));
    CHECK(sender->Prepare(rs).ok());
    CHECK(sender->Open(rs).ok());
    return sender;
  }

  PlanBuilder builder;
  int tuple;
  TestFragment fragment;
  std::unique_ptr<RowDescriptor> row_desc;
  MemTracker tracker;
};

// Never destroyed.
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

double ThreadCpuSeconds() {
  timespec ts;
  PCHECK(clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) == 0) << "clock_gettime";
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// What a side's server took over its steps, and their time.
struct SideTotals {
  int64_t calls = 0;
  int64_t rows = 0;
  int64_t bytes = 0;
  double seconds = 0;
  // Each step's rows per second.
  std::vector<double> step_rates;

  // Runs 'step' timed, counting what 'arrivals' took meanwhile; the step
  // ends once 'arrivals' has counted 'until_total' rows in all.
  // Of 'seconds': the calling thread's CPU time during its steps, and the
  // time after a step's calls were handed over until they had all arrived.
  double cpu_seconds = 0;
  double drain_seconds = 0;

  template <typename Step>
  void Measure(Arrivals* arrivals, int64_t until_total, Step step) {
    const int64_t calls0 = arrivals->calls.load(std::memory_order_acquire);
    const int64_t rows0 = arrivals->rows.load();
    const int64_t bytes0 = arrivals->bytes.load();
    const double cpu0 = ThreadCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    step();
    cpu_seconds += ThreadCpuSeconds() - cpu0;
    const auto handed = std::chrono::steady_clock::now();
    // Short sleeps: a spinning thread would take a core from the workers.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (arrivals->rows.load() < until_total) {
      CHECK(std::chrono::steady_clock::now() < deadline)
          << "the receiver counted " << arrivals->rows.load() << " rows, not " << until_total
          << ": the buffers send otherwise than this benchmark expects";
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    const auto end = std::chrono::steady_clock::now();
    drain_seconds += std::chrono::duration<double>(end - handed).count();
    const double step_seconds = std::chrono::duration<double>(end - start).count();
    seconds += step_seconds;
    calls += arrivals->calls.load(std::memory_order_acquire) - calls0;
    const int64_t step_rows = arrivals->rows.load() - rows0;
    rows += step_rows;
    step_rates.push_back(step_seconds > 0 ? step_rows / step_seconds : 0);
    bytes += arrivals->bytes.load() - bytes0;
  }
};

void BM_Sender(benchmark::State& state) {
  Setup* setup = GetSetup();
  const int mode = static_cast<int>(state.range(0));
  const int dests = static_cast<int>(state.range(1));
  const int row_bytes = static_cast<int>(state.range(2));
  const bool compressible = state.range(3) != 0;
  const int buffer_size = static_cast<int>(state.range(4));
  const TPartitionType::type type = mode == 0   ? TPartitionType::UNPARTITIONED
                                    : mode == 1 ? TPartitionType::RANDOM
                                                : TPartitionType::HASH_PARTITIONED;
  const bool hashed = type == TPartitionType::HASH_PARTITIONED && dests > 1;
  RuntimeState* rs = setup->fragment.state();
  std::unique_ptr<DataStreamSender> sender_owner = setup->OpenSender(type, dests, buffer_size);
  DataStreamSender& sender = *sender_owner;
  // Hash routing puts the rows of several input batches into one call:
  // each batch of a step is another, so a call never carries a row twice
  // (which compression would shrink). A whole batch is one call (or one
  // per destination) and may be the same every time.
  std::vector<std::unique_ptr<RowBatch>> batches;
  for (int b = 0; b < (hashed ? kBatchesPerStep : 1); ++b) {
    batches.push_back(setup->Batch(kRowsPerBatch, row_bytes, compressible, b));
  }
  // With --refill_batches: every step sends batches made for it (before
  // its timing starts), as a producer's rows are new memory each batch.
  auto refill = [&] {
    if (!FLAGS_refill_batches) return;
    batches.clear();
    for (int b = 0; b < kBatchesPerStep; ++b) {
      batches.push_back(setup->Batch(kRowsPerBatch, row_bytes, compressible, hashed ? b : 0));
    }
  };
  auto send_step = [&] {
    for (int i = 0; i < kBatchesPerStep; ++i) {
      CHECK(sender.Send(rs, batches[i % batches.size()].get(), false).ok());
    }
  };
  std::unique_ptr<RowBatch> first = setup->Batch(kRowsPerBatch, row_bytes, compressible, 0);
  RowBatch* batch = first.get();

  // Hash routing: the rows each batch routes to each channel, and the rows
  // routed so far, from which the rows the channels have sent follow (a
  // full buffer goes out when the next row comes): a step ends when the
  // receiver has them all.
  const int64_t capacity =
      std::max(1, buffer_size / std::max(1, setup->row_desc->GetRowSize()));
  std::vector<std::vector<int64_t>> routed_by_batch;
  std::vector<int64_t> routed(dests, 0);
  if (hashed) {
    const SlotDescriptor* key = setup->row_desc->tuple_descriptors()[0]->slots()[0];
    for (const std::unique_ptr<RowBatch>& b : batches) {
      routed_by_batch.emplace_back(dests, 0);
      for (int i = 0; i < b->num_rows(); ++i) {
        const int64_t k = LoadSlot<int64_t>(b->GetRow(i)->GetTuple(0)->GetSlot(key->tuple_offset()));
        ++routed_by_batch.back()[DataStreamSender::HashRow({&k}, {ColumnType(TYPE_BIGINT)}) %
                                 static_cast<uint32_t>(dests)];
      }
    }
  }
  const int64_t rows_at_start = shared->ours.rows.load();
  // The receiver's count once the step's calls have arrived.
  auto hashed_target = [&] {
    for (int i = 0; i < kBatchesPerStep; ++i) {
      for (int c = 0; c < dests; ++c) routed[c] += routed_by_batch[i % routed_by_batch.size()][c];
    }
    int64_t sent = 0;
    for (int c = 0; c < dests; ++c) sent += routed[c] > 0 ? (routed[c] - 1) / capacity * capacity : 0;
    return rows_at_start + sent;
  };

  // What the bare pair sends per step: the same serialised batch to every
  // destination (UNPARTITIONED) or to one in turn (RANDOM); for hash
  // routing, batches of a channel buffer's rows, as many calls as the
  // sender makes.
  TRowBatch serialized;
  int64_t bare_calls_per_step = 0;
  if (hashed) {
    std::unique_ptr<RowBatch> small =
        setup->Batch(static_cast<int>(capacity), row_bytes, compressible);
    CHECK(small->Serialize(&serialized).ok());
    SideTotals warm;
    warm.Measure(&shared->ours, hashed_target(), send_step);
    bare_calls_per_step = warm.calls;
  } else {
    CHECK(batch->Serialize(&serialized).ok());
    bare_calls_per_step =
        int64_t{kBatchesPerStep} * (type == TPartitionType::UNPARTITIONED ? dests : 1);
  }
  // Rows the receiver counts per whole-batch step.
  const int64_t rows_per_step = bare_calls_per_step * kRowsPerBatch;
  std::string params;
  CHECK(ThriftSerializer(false).Serialize(Params(serialized, 0), &params).ok());
  // A new version for every benchmark: the bare client process reads the
  // call again only when it changes.
  static int64_t params_version = 0;
  ++params_version;

  SideTotals ours, bare;
  // The fragment thread's time waiting for the channels during our steps.
  RuntimeProfile::Counter* wait_timer = rs->total_network_send_timer();
  int64_t wait_ns = 0;
  auto subject = [&] {
    const int64_t target = hashed ? hashed_target() : shared->ours.rows.load() + rows_per_step;
    refill();
    const int64_t waited = wait_timer->value();
    ours.Measure(&shared->ours, target, send_step);
    wait_ns += wait_timer->value() - waited;
  };
  auto peer = [&] {
    bare.Measure(&shared->bare, 0,
                 [&] { RunBareStep(params, params_version, dests, bare_calls_per_step); });
  };
  RunPaired(state, "sender_over_bare", kBatchesPerStep * kRowsPerBatch, subject, peer);
  state.SetBytesProcessed(ours.bytes);
  state.SetItemsProcessed(ours.rows);
  auto rate = [](int64_t n, double seconds) { return seconds > 0 ? n / seconds : 0; };
  const double rows_s = rate(ours.rows, ours.seconds);
  const double bare_rows_s = rate(bare.rows, bare.seconds);
  state.counters["rows_per_s"] = rows_s;
  state.counters["MB_per_s"] = rate(ours.bytes, ours.seconds) * 1e-6;
  state.counters["bare_rows_per_s"] = bare_rows_s;
  state.counters["bare_MB_per_s"] = rate(bare.bytes, bare.seconds) * 1e-6;
  state.counters["throughput_over_bare"] = bare_rows_s > 0 ? rows_s / bare_rows_s : 0;
  // The ratio of each pair of steps run back to back (which side first
  // alternates): its median and the 10th and 90th percentiles, so that a
  // ratio moved by a few disturbed steps shows as spread.
  std::vector<double> step_ratios;
  for (size_t i = 0; i < std::min(ours.step_rates.size(), bare.step_rates.size()); ++i) {
    if (bare.step_rates[i] > 0) step_ratios.push_back(ours.step_rates[i] / bare.step_rates[i]);
  }
  if (!step_ratios.empty()) {
    std::sort(step_ratios.begin(), step_ratios.end());
    auto at = [&](double q) {
      return step_ratios[static_cast<size_t>(q * (step_ratios.size() - 1) + 0.5)];
    };
    state.counters["step_ratio_median"] = at(0.5);
    state.counters["step_ratio_p10"] = at(0.1);
    state.counters["step_ratio_p90"] = at(0.9);
  }
  // Near 0: the fragment thread (serialisation) is the limit; near 1: the
  // channels (calls, the receiver) are.
  state.counters["send_wait_share"] = ours.seconds > 0 ? wait_ns * 1e-9 / ours.seconds : 0;
  // The fragment thread's CPU time over our time (near 1: it is the
  // limit and always on a core), and the share of our time spent after the
  // last Send of a step until its calls had arrived.
  state.counters["fragment_cpu_share"] = ours.seconds > 0 ? ours.cpu_seconds / ours.seconds : 0;
  state.counters["drain_share"] = ours.seconds > 0 ? ours.drain_seconds / ours.seconds : 0;
  if (hashed) {
    const double calls_s = rate(ours.calls, ours.seconds);
    const double bare_calls_s = rate(bare.calls, bare.seconds);
    state.counters["calls_per_s"] = calls_s;
    state.counters["bare_calls_per_s"] = bare_calls_s;
    state.counters["calls_over_bare"] = bare_calls_s > 0 ? calls_s / bare_calls_s : 0;
    state.counters["rows_per_call"] = ours.calls > 0 ? static_cast<double>(ours.rows) / ours.calls : 0;
  }
  std::unique_ptr<RowBatch> empty = setup->Batch(0, row_bytes, compressible);
  CHECK(sender.Send(rs, empty.get(), true).ok());
  sender.Close(rs);
}

void Args(benchmark::internal::Benchmark* b) {
  for (int mode : {0, 1}) {
    for (int dests : {1, 4}) {
      for (int row_bytes : {16, 100, 1024}) {
        for (int compressible : {1, 0}) b->Args({mode, dests, row_bytes, compressible, 16384});
      }
    }
  }
  for (int buffer : {16384, 65536, 262144}) {
    for (int row_bytes : {16, 100, 1024}) {
      for (int compressible : {1, 0}) b->Args({2, 4, row_bytes, compressible, buffer});
    }
  }
}
BENCHMARK(BM_Sender)
    ->ArgNames({"mode", "dests", "row_bytes", "compressible", "buffer"})
    ->Apply(Args)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);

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
// goes first alternating), median of the rounds. Bytes as the receiver
// process counts them, every connection's (serialised batches; Thrift
// framing not included), so a broadcast to D counts what goes over the D
// connections.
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
        const int64_t bytes_before = shared->ours.bytes.load();
        const int64_t start = MonotonicNanos();
        int64_t now = start;
        while (now - start < kSeconds * 1e9) {
          CHECK(sender.Send(rs, batch.get(), false).ok());
          now = MonotonicNanos();
        }
        ours = (shared->ours.bytes.load() - bytes_before) / ((now - start) * 1e-9);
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
  // Before any thread starts, so the children are clean copies.
  const std::vector<pid_t> helpers = orvex::StartHelpers();
  benchmark::RunSpecifiedBenchmarks();
  for (pid_t pid : helpers) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  return 0;
}
