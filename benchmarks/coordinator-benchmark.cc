// Copyright (c) the Orvex developers.
//
// Report intake of one coordinator: 64 instances of a running query (four
// in-process backends, 16 each, blocked in their leaf), and 64 threads, one
// per instance, each applying its instance's status report (a profile of
// 50 nodes, serialised once) the way the backend service does: read the
// bytes into a TReportExecStatusParams and hand it to
// Coordinator::UpdateFragmentExecStatus. The peer does on as many threads
// what cannot be avoided: read the same bytes and RuntimeProfile::Update a
// profile of its own with them. Counter `coord_over_deserialize_update` =
// the coordinator's reports/s over the peer's (goal >= 0.8).
//
//   build/rel/benchmarks/coordinator-benchmark --benchmark_repetitions=3

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <gflags/gflags.h>
#include <glog/logging.h>

#include "benchmarks/paired-run.h"
#include "exec/testutil/fragment-harness.h"
#include "exec/testutil/plan-builder.h"
#include "exec/testutil/plan-runner.h"
#include "generated/OrvexInternalService.h"
#include "rpc/thrift-util.h"
#include "runtime/coordinator.h"
#include "runtime/runtime-state.h"
#include "scheduling/query-schedule.h"
#include "service/testutil/in-process-cluster.h"
#include "service/testutil/query-builder.h"
#include "util/object-pool.h"
#include "util/runtime-profile.h"

DECLARE_int32(status_report_interval);

namespace orvex {
namespace {

const int kBackends = 4;
const int kInstances = 64;
const int kProfileNodes = 50;
const int kReportsPerThread = 16;
const int kBlockingNode = 50;

// A running query of kInstances blocked instances and their reports.
struct Setup {
  Setup() {
    InitFragmentTestProcess();
    // Only the benchmark reports.
    FLAGS_status_report_interval = 0;
    const int kv = builder.AddTuple({ColumnType(TYPE_BIGINT), ColumnType(TYPE_BIGINT)});
    sources.AddNode(kBlockingNode, [this](ObjectPool* pool, const TPlanNode& tnode,
                                          const DescriptorTbl& descs) -> ExecNode* {
      return new BlockingSourceNode(pool, tnode, descs, &control);
    });
    cluster.reset(new InProcessCluster(kBackends));
    CHECK(cluster->Start().ok());
    QueryBuilder q(QueryBuilder::QueryId(0x7700), builder.descriptor_table());
    FragmentSpec root;
    root.name = "root";
    root.root = PlanBuilder::Exchange(2, kv);
    root.partition = TPartitionType::UNPARTITIONED;
    q.Add(root);
    FragmentSpec leaf;
    leaf.name = "blocking";
    leaf.root = PlanBuilder::Source(kBlockingNode, kv);
    leaf.partition = TPartitionType::RANDOM;
    for (int i = 0; i < kInstances; ++i) leaf.hosts.push_back(i % kBackends);
    leaf.SendTo(0, 2, TPartitionType::UNPARTITIONED);
    q.Add(leaf);
    schedule.reset(new QuerySchedule(q.Build(cluster->addresses(), cluster->address(0))));
    coord = cluster->NewCoordinator(schedule->query_id());
    std::vector<Expr*> exprs;
    Status status = coord->Exec(*schedule, &exprs);
    CHECK(status.ok()) << status.GetErrorMsg();
    CHECK_EQ(kInstances, coord->num_backends());

    // An instance's profile: kProfileNodes nodes, a few counters each; in
    // its second form every value has moved on, as between two reports of
    // a running instance.
    ThriftSerializer serializer(false);
    for (int form = 0; form < 2; ++form) {
      RuntimeProfile* profile = pool.Add(new RuntimeProfile(&pool, "Instance"));
      for (int n = 1; n < kProfileNodes; ++n) {
        RuntimeProfile* child =
            pool.Add(new RuntimeProfile(&pool, "Node (id=" + std::to_string(n) + ")"));
        for (const char* name : {"RowsReturned", "PeakMemoryUsage", "TotalTime", "BytesRead"}) {
          child->AddCounter(name, TCounterType::UNIT)->Set(int64_t{n} * 1000 + form * 7);
        }
        profile->AddChild(child);
      }
      for (int i = 0; i < kInstances; ++i) {
        TReportExecStatusParams params;
        params.__set_protocol_version(OrvexInternalServiceVersion::V1);
        params.__set_query_id(schedule->query_id());
        params.__set_backend_num(i);
        params.__set_fragment_instance_id(coord->backend_exec_state(i)->fragment_instance_id);
        params.__set_status(TStatus());
        params.__set_done(false);
        profile->ToThrift(&params.profile);
        params.__isset.profile = true;
        std::string bytes;
        CHECK(serializer.Serialize(params, &bytes).ok());
        reports[form].push_back(std::move(bytes));
      }
    }
    for (int i = 0; i < kInstances; ++i) {
      peer_profiles.push_back(pool.Add(new RuntimeProfile(&pool, "Instance")));
    }
  }

  // On kInstances threads at once: 'fn'(i, r) for r in [0, kReportsPerThread).
  template <typename Fn>
  static void OnEveryThread(Fn fn) {
    std::vector<std::thread> threads;
    for (int i = 0; i < kInstances; ++i) {
      threads.emplace_back([i, &fn] {
        for (int r = 0; r < kReportsPerThread; ++r) fn(i, r);
      });
    }
    for (std::thread& t : threads) t.join();
  }

  // Instance i's r-th report: always the first form, or the two in turn.
  TReportExecStatusParams Read(int i, int r, bool changing) const {
    const std::string& bytes = reports[changing ? r % 2 : 0][i];
    TReportExecStatusParams params;
    uint32_t len = static_cast<uint32_t>(bytes.size());
    CHECK(DeserializeThriftMsg(reinterpret_cast<const uint8_t*>(bytes.data()), &len, false,
                               &params)
              .ok());
    return params;
  }

  PlanBuilder builder;
  FragmentSources sources;
  BlockingSourceNode::Control control;
  std::unique_ptr<InProcessCluster> cluster;
  std::unique_ptr<QuerySchedule> schedule;
  std::shared_ptr<Coordinator> coord;
  ObjectPool pool;
  std::vector<std::string> reports[2];
  std::vector<RuntimeProfile*> peer_profiles;
};

// Never destroyed: the backends serve until the process ends.
Setup* GetSetup() {
  static Setup* setup = new Setup();
  return setup;
}

// changing:0: every report of an instance is the same; changing:1: its
// values move between two reports.
void BM_ReportIntake(benchmark::State& state) {
  Setup* s = GetSetup();
  const bool changing = state.range(0) != 0;
  RunPaired(
      state, "coord_time_over_peer", kInstances * kReportsPerThread,
      [s, changing] {
        Setup::OnEveryThread([s, changing](int i, int r) {
          Status status = s->coord->UpdateFragmentExecStatus(s->Read(i, r, changing));
          CHECK(status.ok()) << status.GetErrorMsg();
        });
      },
      [s, changing] {
        Setup::OnEveryThread([s, changing](int i, int r) {
          TReportExecStatusParams params = s->Read(i, r, changing);
          CHECK(s->peer_profiles[i]->Update(params.profile).ok());
        });
      });
  state.counters["coord_over_deserialize_update"] = 1.0 / state.counters["coord_time_over_peer"];
}
BENCHMARK(BM_ReportIntake)
    ->ArgName("changing")
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orvex

BENCHMARK_MAIN();
