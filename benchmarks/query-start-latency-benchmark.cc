// Copyright (c) the Orvex developers.
//
// Query start latency of one coordinator: Coordinator::Exec of a query of F
// fragments (a root run by the coordinator and a chain of F - 1 fragments
// of I instances each, one per backend, every fragment sending to the one
// before it) on I in-process backends (127.0.0.1 .. 127.0.0.I, each with its
// own environment and internal service).
//
// The peer is what such a start cannot avoid, measured in the same
// iteration on the same requests: the slowest bare ExecPlanFragment round
// trip of the instances' own requests (the same bytes) to a server whose
// handler does nothing (the library's threaded server, buffered transport,
// binary protocol), plus the slowest PlanFragmentExecutor::Prepare of those
// requests, once per fragment (fragments start one after another):
// peer = F x (slowest round trip + slowest Prepare).
// Counter 'exec_over_peer' = median Exec time / median peer (goal <= 1.2),
// with both medians in microseconds.
//
//   build/rel/benchmarks/query-start-latency-benchmark

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <gflags/gflags.h>
#include <glog/logging.h>

#include "benchmarks/thrift-peers.h"
#include "exec/testutil/fragment-harness.h"
#include "exec/testutil/plan-builder.h"
#include "exec/testutil/plan-runner.h"
#include "generated/OrvexInternalService.h"
#include "runtime/coordinator.h"
#include "runtime/exec-env.h"
#include "runtime/plan-fragment-executor.h"
#include "runtime/row-batch.h"
#include "scheduling/query-schedule.h"
#include "service/testutil/in-process-cluster.h"
#include "service/testutil/query-builder.h"

DECLARE_int32(status_report_interval);

namespace orvex {
namespace {

using Clock = std::chrono::steady_clock;

const int kMaxBackends = 8;
const int kLeafNode = 50;
// Fragment k's exchange (k < F - 1) has node id kExchangeBase + k.
const int kExchangeBase = 10;

struct Setup {
  Setup() {
    InitFragmentTestProcess();
    // Only the done reports: a periodic one would land in the timing.
    FLAGS_status_report_interval = 0;
    tuple = builder.AddTuple({ColumnType(TYPE_BIGINT), ColumnType(TYPE_BIGINT)});
    // Released from the start: each leaf ends at once without rows.
    control.released = true;
    sources.AddNode(kLeafNode, [this](ObjectPool* pool, const TPlanNode& tnode,
                                      const DescriptorTbl& descs) -> ExecNode* {
      return new BlockingSourceNode(pool, tnode, descs, &control);
    });
    cluster.reset(new InProcessCluster(kMaxBackends));
    Status status = cluster->Start();
    CHECK(status.ok()) << status.GetErrorMsg();
    bare = new BareThriftServer(std::make_shared<OrvexInternalServiceProcessor>(
        std::make_shared<AcceptingInternalHandler>()));
    bare_client.reset(new OrvexInternalServiceClient(bare->Connect()));
  }

  QuerySchedule Schedule(int num_fragments, int num_backends, int64_t query_hi) {
    QueryBuilder q(QueryBuilder::QueryId(query_hi), builder.descriptor_table());
    std::vector<int> hosts;
    for (int i = 0; i < num_backends; ++i) hosts.push_back(i);
    for (int k = 0; k < num_fragments; ++k) {
      FragmentSpec spec;
      spec.name = "f" + std::to_string(k);
      const bool leaf = k == num_fragments - 1;
      spec.root = leaf ? PlanBuilder::Source(kLeafNode, tuple)
                       : PlanBuilder::Exchange(kExchangeBase + k, tuple);
      if (k == 0) {
        spec.partition = TPartitionType::UNPARTITIONED;
      } else {
        spec.partition = TPartitionType::RANDOM;
        spec.hosts = hosts;
        spec.SendTo(k - 1, kExchangeBase + k - 1, TPartitionType::UNPARTITIONED);
      }
      q.Add(spec);
    }
    std::vector<TNetworkAddress> addresses = cluster->addresses();
    addresses.resize(num_backends);
    return q.Build(addresses, cluster->address(0));
  }

  PlanBuilder builder;
  int tuple = 0;
  FragmentSources sources;
  BlockingSourceNode::Control control;
  std::unique_ptr<InProcessCluster> cluster;
  BareThriftServer* bare = nullptr;
  std::unique_ptr<OrvexInternalServiceClient> bare_client;
  int64_t next_query = 0x7100;
};

// Never destroyed: the backends serve until the process ends.
Setup* GetSetup() {
  static Setup* setup = new Setup();
  return setup;
}

double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void BM_QueryStartLatency(benchmark::State& state) {
  Setup* s = GetSetup();
  const int num_fragments = static_cast<int>(state.range(0));
  const int num_backends = static_cast<int>(state.range(1));
  std::vector<double> execs, peers;
  for (auto _ : state) {
    QuerySchedule schedule = s->Schedule(num_fragments, num_backends, s->next_query++);
    std::shared_ptr<Coordinator> coord = s->cluster->NewCoordinator(schedule.query_id());
    std::vector<Expr*> output_exprs;
    Clock::time_point start = Clock::now();
    Status status = coord->Exec(schedule, &output_exprs);
    const double exec_s = Seconds(start);
    if (!status.ok()) {
      state.SkipWithError(status.GetErrorMsg().c_str());
      return;
    }
    std::vector<TExecPlanFragmentParams> requests;
    for (int n = 0; n < coord->num_backends(); ++n) {
      requests.push_back(coord->backend_exec_state(n)->rpc_params);
    }
    // The query runs to its end (no rows) before the peer prepares its
    // copies, so that nothing of it runs meanwhile.
    status = coord->Wait();
    while (status.ok()) {
      RowBatch* batch = nullptr;
      status = coord->GetNext(&batch, coord->runtime_state());
      if (batch == nullptr) break;
    }
    s->cluster->ForgetQuery(schedule.query_id());
    coord.reset();
    if (!status.ok() || !s->cluster->AwaitIdle(60000)) {
      state.SkipWithError(("query did not end cleanly: " + status.GetErrorMsg() + " " +
                           s->cluster->BusyBackends()).c_str());
      return;
    }

    double slowest_trip = 0, slowest_prepare = 0;
    for (TExecPlanFragmentParams& request : requests) {
      TExecPlanFragmentResult result;
      start = Clock::now();
      s->bare_client->ExecPlanFragment(result, request);
      slowest_trip = std::max(slowest_trip, Seconds(start));
      // Its own instance id: the query's receivers may still be going.
      request.fragment_instance_ctx.fragment_instance_id.hi ^= 0x5a5a;
      PlanFragmentExecutor executor(s->cluster->env(0), {});
      start = Clock::now();
      status = executor.Prepare(request);
      slowest_prepare = std::max(slowest_prepare, Seconds(start));
      executor.Close();
      if (!status.ok()) {
        state.SkipWithError(status.GetErrorMsg().c_str());
        return;
      }
    }
    execs.push_back(exec_s);
    peers.push_back(num_fragments * (slowest_trip + slowest_prepare));
    state.SetIterationTime(exec_s);
  }
  const double exec = Median(execs), peer = Median(peers);
  state.counters["exec_us"] = exec * 1e6;
  state.counters["peer_us"] = peer * 1e6;
  state.counters["exec_over_peer"] = peer > 0 ? exec / peer : 0;
}
BENCHMARK(BM_QueryStartLatency)
    ->ArgsProduct({{2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6, 7, 8}})
    ->Iterations(40)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace orvex

BENCHMARK_MAIN();
