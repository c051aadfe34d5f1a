// Copyright (c) the Orvex developers.
//
// The query daemon's server object (CreateOrvexServer over a test
// environment and the C++ planner), each paired in one run with its peer:
//
// - BM_TransmitData: numbered row batches of 16 KiB through the daemon's
//   backend port into a registered receiver (a consumer takes each batch)
//   over a raw Thrift 0.17 RPC of the same TTransmitDataParams to an empty
//   handler (the library's threaded server). Counter
//   `daemon_over_bare` = the daemon's batches/s over the bare pair's (goal
//   >= 0.9).
// - BM_QuendleConnections: Quendle connections accepted by the daemon (each
//   opens and closes its session; one echo call proves it served) over a
//   bare TThreadPoolServer accepting the same connections with the same
//   call. Counter `daemon_over_bare` (connections/s; goal >= 0.8).
// - BM_ExecPlanFragment: ExecPlanFragment until the instance's execution
//   thread has started over the bare RPC round trip of the same request to
//   an empty handler plus the executor's Prepare of it. Counter
//   `daemon_over_rpc_and_prepare` (time; goal <= 1.2).
//
//   build/rel/benchmarks/orvexd-benchmark --benchmark_repetitions=3

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <gflags/gflags.h>
#include <glog/logging.h>
#include <thrift/concurrency/ThreadFactory.h>
#include <thrift/concurrency/ThreadManager.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/server/TThreadPoolServer.h>
#include <thrift/server/TThreadedServer.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TServerSocket.h>
#include <thrift/transport/TSocket.h>

#include "benchmarks/paired-run.h"
#include "exec/testutil/fragment-harness.h"
#include "exec/testutil/plan-builder.h"
#include "exec/testutil/plan-runner.h"
#include "generated/OrvexService.h"
#include "rpc/rpc-test-util.h"
#include "rpc/thrift-client.h"
#include "rpc/thrift-server.h"
#include "runtime/data-stream-mgr.h"
#include "runtime/data-stream-recvr.h"
#include "runtime/descriptors.h"
#include "runtime/mem-tracker.h"
#include "runtime/plan-fragment-executor.h"
#include "runtime/row-batch.h"
#include "runtime/runtime-state.h"
#include "runtime/tmp-file-mgr.h"
#include "runtime/tuple-row.h"
#include "runtime/tuple.h"
#include "service/backend-service.h"
#include "service/fake-frontend.h"
#include "service/orvex-server.h"
#include "util/runtime-profile.h"
#include "util/scoped-temp-dir.h"
#include "util/time.h"

// Measures what the daemon's server object adds to three kinds of request, by running the same
// requests against bare Thrift servers in the same process. One lazily built Daemon object holds
// the server, the bare servers, their ports and the shared test fragment, and each benchmark
// fetches it before its timed loop starts. A benchmark then opens clients or connections to a
// daemon port and to the matching bare port, and hands RunPaired one lambda per side. RunPaired
// stores the time ratio as a counter, which two of the benchmarks invert into a rate. Receiver
// node ids and instance ids keep counting up across calls, since the daemon side needs new ones
// for each step.
DECLARE_string(scratch_dirs);
DECLARE_bool(log_query_to_file);
DECLARE_int32(status_report_interval);

using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::protocol::TBinaryProtocolFactory;
using apache::thrift::transport::TBufferedTransport;
using apache::thrift::transport::TBufferedTransportFactory;
using apache::thrift::transport::TServerSocket;
using apache::thrift::transport::TSocket;

namespace orvex {
namespace {

// Answers every call at once, as a handler with nothing to do.
class EmptyInternalHandler : public OrvexInternalServiceIf {
 public:
  void ExecPlanFragment(TExecPlanFragmentResult& r, const TExecPlanFragmentParams&) override {
    r.__set_status(TStatus());
  }
  void ReportExecStatus(TReportExecStatusResult& r, const TReportExecStatusParams&) override {
    r.__set_status(TStatus());
  }
  void CancelPlanFragment(TCancelPlanFragmentResult& r,
                          const TCancelPlanFragmentParams&) override {
    r.__set_status(TStatus());
  }
  void TransmitData(TTransmitDataResult& r, const TTransmitDataParams& p) override {
    // The generated processor has decoded the whole request before this runs, so the bare side
    // still pays for reading the batch off the wire. This only keeps the compiler from treating
    // the payload as unused.
    benchmark::DoNotOptimize(p.row_batch.tuple_data.data());
    r.__set_status(TStatus());
  }
};

// The generated Null base gives the other service methods empty bodies, so only the call made by
// Connect() needs one here.
class EchoHandler : public OrvexServiceNull {
 public:
  void echo(std::string& out, const std::string& in) override { out = in; }
};

// The daemon's server object on two served ports, the bare servers and a
// fragment instance whose receivers take the batches; made once.
struct Daemon {
  Daemon() {
    InitFragmentTestProcess();
    InitRpcTestEnvironment();
    FLAGS_scratch_dirs = scratch.path();
    FLAGS_log_query_to_file = false;
    FLAGS_status_report_interval = 0;
    tuple = builder.AddTuple({ColumnType(TYPE_BIGINT), ColumnType(TYPE_STRING)});
    CHECK(fragment.Init(builder.descriptor_table()).ok());
    row_desc.reset(new RowDescriptor(fragment.descs(), {tuple}, {false}));
    env = fragment.state()->exec_env();
    env->SetFrontendForTests(std::unique_ptr<Frontend>(new FakeFrontend()));
    TmpFileMgr::ResetForTests();
    // These locals hide the members of the same name. They carry the port numbers requested from
    // CreateOrvexServer; the members get the ports the started servers report, hence the this->
    // below.
    int quendle_port = 0, be_port = 0;
    ::close(ListenOnFreePort(&quendle_port));
    ::close(ListenOnFreePort(&be_port));
    ThriftServer* quendle = nullptr;
    ThriftServer* be = nullptr;
    CHECK(CreateOrvexServer(env, quendle_port, 0, be_port, &quendle, nullptr, &be, &server)
              .ok());
    CHECK(be->Start().ok());
    CHECK(quendle->Start().ok());
    this->quendle_port = quendle->port();
    this->be_port = be->port();
    // Instances started through the daemon write to the same kind of recording sink that the peer
    // side of BM_ExecPlanFragment installs in its own executor, so the sink does not tilt the
    // ratio.
    server->backend_service()->set_sink_factory_for_testing(RecordingSink::Factory(&record));

    // Port 0 lets the system pick a free port. getPort() stays 0 until serve(), running on its own
    // thread, has bound the socket, so the loop below must come after the thread is started and
    // before the port is copied.
    auto socket = std::make_shared<TServerSocket>("127.0.0.1", 0);
    bare_internal = std::make_shared<apache::thrift::server::TThreadedServer>(
        std::make_shared<OrvexInternalServiceProcessor>(std::make_shared<EmptyInternalHandler>()),
        socket, std::make_shared<TBufferedTransportFactory>(),
        std::make_shared<TBinaryProtocolFactory>());
    threads.emplace_back([this] { bare_internal->serve(); });
    while (socket->getPort() == 0) SleepForMs(1);
    bare_internal_port = socket->getPort();

    namespace ac = apache::thrift::concurrency;
    // A TThreadPoolServer connection occupies one worker until it closes. BM_QuendleConnections
    // has at most 8 clients connected at a time, so 64 workers leave plenty spare and connections
    // do not queue for one.
    auto workers = ac::ThreadManager::newSimpleThreadManager(64);
    workers->threadFactory(std::make_shared<ac::ThreadFactory>());
    workers->start();
    auto qsocket = std::make_shared<TServerSocket>("127.0.0.1", 0);
    bare_quendle = std::make_shared<apache::thrift::server::TThreadPoolServer>(
        std::make_shared<OrvexServiceProcessor>(std::make_shared<EchoHandler>()), qsocket,
        std::make_shared<TBufferedTransportFactory>(), std::make_shared<TBinaryProtocolFactory>(),
        workers);
    threads.emplace_back([this] { bare_quendle->serve(); });
    while (qsocket->getPort() == 0) SleepForMs(1);
    bare_quendle_port = qsocket->getPort();
  }

  // Builds a batch of (row number, random string) rows and returns its serialized form. The seed
  // is fixed, so the same arguments give the same contents on each call, and random bytes leave
  // little for a compressor to gain.
  TRowBatch Batch(int rows, int string_len) {
    // Declared before the batch so that it is destroyed after it; the batch holds a pointer to
    // this tracker.
    MemTracker tracker;
    RowBatch batch(*row_desc, rows, &tracker);
    const TupleDescriptor* desc = row_desc->tuple_descriptors()[0];
    std::mt19937_64 rng(3);
    for (int r = 0; r < rows; ++r) {
      TupleRow* row = batch.GetRow(batch.AddRow());
      // The tuple and its characters both come from the batch's own pool, so they stay alive until
      // Serialize() has read them and need no separate release.
      Tuple* t = Tuple::Create(desc->byte_size(), batch.tuple_data_pool());
      *reinterpret_cast<int64_t*>(t->GetSlot(desc->slots()[0]->tuple_offset())) = r;
      char* chars = reinterpret_cast<char*>(batch.tuple_data_pool()->Allocate(string_len));
      for (int i = 0; i < string_len; ++i) chars[i] = static_cast<char>(rng());
      *reinterpret_cast<StringValue*>(t->GetSlot(desc->slots()[1]->tuple_offset())) =
          StringValue(chars, string_len);
      row->SetTuple(0, t);
      batch.CommitLastRow();
    }
    TRowBatch out;
    CHECK(batch.Serialize(&out).ok());
    return out;
  }

  ScopedTempDir scratch;
  PlanBuilder builder;
  int tuple = 0;
  TestFragment fragment;
  std::unique_ptr<RowDescriptor> row_desc;
  ExecEnv* env = nullptr;
  OrvexServer* server = nullptr;
  // Shared by the sinks of daemon instances and of the peer's executors, so it has to outlive them
  // all.
  SinkRecord record;
  int quendle_port = 0, be_port = 0, bare_internal_port = 0, bare_quendle_port = 0;
  std::shared_ptr<apache::thrift::server::TThreadedServer> bare_internal;
  std::shared_ptr<apache::thrift::server::TThreadPoolServer> bare_quendle;
  // Each thread sits in a serve() call and is never joined. Destroying this vector while they are
  // joinable would terminate the process, which is one more reason the object is leaked.
  std::vector<std::thread> threads;
  // Next destination node id for a BM_TransmitData receiver. It lives here rather than in the
  // benchmark because the library may call that function several times in one process.
  int next_node = 1;
};

// Never destroyed: the servers serve until the process ends.
Daemon* GetDaemon() {
  // Built on the first call, by whichever benchmark runs first. That call comes before the timed
  // loop, so the setup is not measured.
  static Daemon* daemon = new Daemon();
  return daemon;
}

// Opens one connection that lasts as long as the returned client: the client shares ownership of
// the protocol, and the protocol of the transport. open() throws if nothing listens on the port.
std::unique_ptr<OrvexInternalServiceClient> InternalClient(int port) {
  auto transport = std::make_shared<TBufferedTransport>(std::make_shared<TSocket>("127.0.0.1", port));
  transport->open();
  return std::unique_ptr<OrvexInternalServiceClient>(
      new OrvexInternalServiceClient(std::make_shared<TBinaryProtocol>(transport)));
}

// The subject's time covers creating a receiver, sending the batches, consuming them and closing
// the receiver; the peer's covers the sends alone.
void BM_TransmitData(benchmark::State& state) {
  Daemon* d = GetDaemon();
  // Batches per step, and so the item count for the per-item times. The strings alone make 128 *
  // 112 = 14336 bytes a batch and the fixed slots add the rest, so a step moves about 1 MiB.
  const int kBatches = 64;
  // About 16 KiB of tuple data per batch.
  const TRowBatch batch = d->Batch(128, 112);
  auto daemon_client = InternalClient(d->be_port);
  auto bare_client = InternalClient(d->bare_internal_port);
  // Owns the profile made for each step. They pile up until the function returns, so each one is
  // still there when its receiver is closed.
  ObjectPool pool;
  TTransmitDataParams params;
  params.__set_protocol_version(OrvexInternalServiceVersion::V1);
  // Must be the instance id the receivers are created with below, as it addresses the batches
  // together with the node id.
  params.__set_dest_fragment_instance_id(d->fragment.state()->fragment_instance_id());
  params.__set_sender_id(0);
  params.__set_row_batch(batch);
  params.__set_eos(false);
  RunPaired(
      state, "daemon_time_over_bare", kBatches,
      [&] {
        // A new id per step gives each receiver its own address, and lets the sequence numbers
        // start again at 0: the first step sends 0 to 63 to node 1, the next 0 to 63 to node 2.
        const int node = d->next_node++;
        params.__set_dest_node_id(node);
        std::shared_ptr<DataStreamRecvr> recvr;
        CHECK(d->env->stream_mgr()
                  ->CreateRecvr(d->fragment.state(), *d->row_desc,
                                d->fragment.state()->fragment_instance_id(), node, 1, 64 << 20,
                                pool.Add(new RuntimeProfile(&pool, "exchange")), false, &recvr)
                  .ok());
        // Runs alongside the sender so batches are drained while others arrive. It counts to
        // kBatches instead of waiting for the end of the stream, because eos stays false and a
        // further GetBatch() would have no end to report.
        std::thread consumer([&] {
          for (int i = 0; i < kBatches; ++i) {
            RowBatch* b = nullptr;
            CHECK(recvr->GetBatch(&b).ok());
            CHECK(b != nullptr);
          }
        });
        for (int i = 0; i < kBatches; ++i) {
          params.__set_sequence(i);
          TTransmitDataResult result;
          daemon_client->TransmitData(result, params);
          CHECK_EQ(result.status.status_code, TStatusCode::OK);
        }
        // The step ends only once the last batch has been taken out, so delivery is part of the
        // daemon's time. Close() must follow the join, since the consumer still uses the receiver
        // until then.
        consumer.join();
        recvr->Close();
      },
      [&] {
        for (int i = 0; i < kBatches; ++i) {
          params.__set_sequence(i);
          TTransmitDataResult result;
          bare_client->TransmitData(result, params);
        }
      });
  // RunPaired reports time over time; for equal work the rate ratio is its inverse. A time ratio
  // of 1.25, for example, becomes 0.8.
  state.counters["daemon_over_bare"] = 1.0 / state.counters["daemon_time_over_bare"];
  state.counters["batch_bytes"] = static_cast<double>(batch.tuple_data.size());
}
// Wall time, because much of the work happens on server and consumer threads, which the calling
// thread's CPU time would leave out.
BENCHMARK(BM_TransmitData)->UseRealTime()->Unit(benchmark::kMillisecond);

// One connection: open, one echo, close.
void Connect(int port) {
  auto socket = std::make_shared<TSocket>("127.0.0.1", port);
  auto transport = std::make_shared<TBufferedTransport>(socket);
  OrvexServiceClient client(std::make_shared<TBinaryProtocol>(transport));
  transport->open();
  std::string out;
  client.echo(out, "x");
  transport->close();
}

void BM_QuendleConnections(benchmark::State& state) {
  Daemon* d = GetDaemon();
  const int kClients = 8;
  const int kPerClient = 8;
  // The client threads capture this call's port by reference, which holds because all of them are
  // joined before it returns.
  auto run = [&](int port, bool wait_for_sessions) {
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&] {
        for (int i = 0; i < kPerClient; ++i) Connect(port);
      });
    }
    for (auto& t : clients) t.join();
    // The daemon's work ends when every session is closed again.
    while (wait_for_sessions && d->server->NumSessionsForTesting() > 0) {
      std::this_thread::yield();
    }
  };
  // A step is 8 * 8 = 64 connections. Only the daemon side waits for sessions, as the bare
  // server's handler keeps none.
  RunPaired(state, "daemon_time_over_bare", kClients * kPerClient,
            [&] { run(d->quendle_port, true); }, [&] { run(d->bare_quendle_port, false); });
  state.counters["daemon_over_bare"] = 1.0 / state.counters["daemon_time_over_bare"];
}
BENCHMARK(BM_QuendleConnections)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ExecPlanFragment(benchmark::State& state) {
  Daemon* d = GetDaemon();
  // One constant row into a recording sink; reports go to the bare server.
  PlanBuilder builder;
  // This id belongs to the local builder's descriptor table, which travels in the request; it has
  // nothing to do with the tuple in Daemon.
  int tuple = builder.AddTuple({ColumnType(TYPE_BIGINT)});
  PlanNodeSpec u = PlanBuilder::Node(TPlanNodeType::UNION_NODE, 1, {tuple});
  TUnionNode node;
  node.tuple_id = tuple;
  node.const_expr_lists.push_back({ExprBuilder::IntLiteral(TYPE_BIGINT, 1)});
  u.tnode.__set_union_node(node);
  TNetworkAddress coord;
  coord.hostname = "127.0.0.1";
  coord.port = d->bare_internal_port;
  TExecPlanFragmentParams request = RemoteFragmentRequest(
      PlanBuilder::Flatten(u), builder.descriptor_table(), coord, 0x77, 1);
  auto daemon_client = InternalClient(d->be_port);
  auto bare_client = InternalClient(d->bare_internal_port);
  const int kCalls = 16;
  // Instance ids are never reused: the daemon refuses a repeated start.
  static int64_t next = 1;
  RunPaired(
      state, "daemon_over_rpc_and_prepare", kCalls,
      [&] {
        for (int i = 0; i < kCalls; ++i) {
          request.fragment_instance_ctx.fragment_instance_id.hi = 0x77;
          // Static, so it goes on counting when the library calls this function again for a longer
          // run or a repetition. Restarting at 1 would repeat ids the daemon has already seen.
          request.fragment_instance_ctx.fragment_instance_id.lo = next++;
          TExecPlanFragmentResult result;
          daemon_client->ExecPlanFragment(result, request);
          CHECK_EQ(result.status.status_code, TStatusCode::OK);
        }
      },
      [&] {
        for (int i = 0; i < kCalls; ++i) {
          TExecPlanFragmentResult result;
          // Sends whatever instance id the request last held. Repeating it does no harm here: the
          // handler ignores it, and the executor below is a standalone one that does not pass
          // through the daemon's check.
          bare_client->ExecPlanFragment(result, request);
          PlanFragmentExecutor executor(d->env, nullptr);
          executor.set_sink_factory_for_testing(RecordingSink::Factory(&d->record));
          CHECK(executor.Prepare(request).ok());
          // Prepared but never opened, so the peer does not execute the plan; its time does
          // include this Close().
          executor.Close();
        }
      });
  // The calls return once execution has started, so instances may still be running here. Waiting,
  // outside the timed loop, keeps them from overlapping with whatever benchmark runs next.
  d->server->backend_service()->WaitForAllInstances();
}
BENCHMARK(BM_ExecPlanFragment)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orvex

// The library's main only handles its own flags and runs the registered benchmarks; the process
// setup this program needs is done in the Daemon constructor.
BENCHMARK_MAIN();
