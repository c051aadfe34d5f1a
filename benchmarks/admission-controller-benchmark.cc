// Copyright (c) the Orvex developers.
//
// Admission control's costs against their floors:
// - BM_AdmitRelease: AdmitQuery and ReleaseQuery pairs of queries that are
//   admitted at once, from 1, 8 and 64 threads over 1, 10 and 100 pools,
//   over BM_MutexMapUpdate, the same number of lock, hash-map update and
//   unlock steps on one std::mutex (two per pair: the admission and the
//   release each take the controller's lock once). BM_AdmitReleasePaired
//   times both in turn on one thread in the same run.
// - BM_UpdatePoolStats: one statestore update carrying 100 pools x 50
//   daemons of entries through the topic callback, over deserializing the
//   same entries alone (paired in one run).

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>
#include <gflags/gflags.h>

#include "benchmarks/paired-run.h"
#include "rpc/thrift-util.h"
#include "scheduling/admission-controller.h"
#include "scheduling/admission-test-util.h"
#include "scheduling/request-pool-service.h"
#include "util/mem-info.h"
#include "util/metrics.h"
#include "util/thread.h"

DECLARE_bool(disable_pool_max_requests);

namespace orvex {
namespace {

// The daemon's pool service in flag mode, without a limit on running
// queries, so that every query is admitted at once.
struct Setup {
  Setup() {
    InitThreading();
    MemInfo::Init();
    FLAGS_disable_pool_max_requests = true;
    pools.reset(new RequestPoolService());
    controller.reset(new AdmissionController(pools.get(), &metrics, "orvexd@bench:1"));
  }
  std::unique_ptr<RequestPoolService> pools;
  Metrics metrics;
  std::unique_ptr<AdmissionController> controller;
};

Setup* setup() {
  static Setup* s = new Setup();
  return s;
}

std::string PoolName(int64_t i) { return "pool-" + std::to_string(i); }

void BM_AdmitRelease(benchmark::State& state) {
  AdmissionController* controller = setup()->controller.get();
  const int64_t num_pools = state.range(0);
  std::vector<std::unique_ptr<QuerySchedule>> schedules;
  TQueryOptions options;
  options.__set_mem_limit(1 << 20);
  for (int64_t p = 0; p < num_pools; ++p) {
    TUniqueId id;
    id.hi = state.thread_index();
    id.lo = p;
    schedules.emplace_back(new QuerySchedule(id, TQueryExecRequest(), options, "u", nullptr,
                                             nullptr));
    schedules.back()->set_request_pool(PoolName((p + state.thread_index()) % num_pools));
    schedules.back()->set_num_hosts(3);
  }
  size_t next = 0;
  for (auto _ : state) {
    QuerySchedule* s = schedules[next].get();
    if (++next == schedules.size()) next = 0;
    benchmark::DoNotOptimize(controller->AdmitQuery(s).ok());
    benchmark::DoNotOptimize(controller->ReleaseQuery(*s).ok());
  }
  state.SetItemsProcessed(state.iterations());
}

std::mutex peer_lock;
std::unordered_map<std::string, TPoolStats>* peer_map = new std::unordered_map<std::string, TPoolStats>();

void BM_MutexMapUpdate(benchmark::State& state) {
  const int64_t num_pools = state.range(0);
  std::vector<std::string> names;
  for (int64_t p = 0; p < num_pools; ++p) {
    names.push_back(PoolName((p + state.thread_index()) % num_pools));
  }
  size_t next = 0;
  for (auto _ : state) {
    const std::string& name = names[next];
    if (++next == names.size()) next = 0;
    {
      std::lock_guard<std::mutex> l(peer_lock);
      TPoolStats& s = (*peer_map)[name];
      ++s.num_running;
      s.mem_estimate += 3 << 20;
    }
    {
      std::lock_guard<std::mutex> l(peer_lock);
      TPoolStats& s = (*peer_map)[name];
      --s.num_running;
      s.mem_estimate -= 3 << 20;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// One thread, the subject and the peer timed in turn in one run, in steps
// of 64 pairs: the ratio that the load of the machine moves least.
void BM_AdmitReleasePaired(benchmark::State& state) {
  AdmissionController* controller = setup()->controller.get();
  const int64_t num_pools = state.range(0);
  const int kPairsPerStep = 64;
  std::vector<std::unique_ptr<QuerySchedule>> schedules;
  std::vector<std::string> names;
  TQueryOptions options;
  options.__set_mem_limit(1 << 20);
  for (int64_t p = 0; p < num_pools; ++p) {
    TUniqueId id;
    id.hi = 1000;
    id.lo = p;
    schedules.emplace_back(new QuerySchedule(id, TQueryExecRequest(), options, "u", nullptr,
                                             nullptr));
    schedules.back()->set_request_pool(PoolName(p));
    schedules.back()->set_num_hosts(3);
    names.push_back(PoolName(p));
  }
  std::unordered_map<std::string, TPoolStats> map;
  std::mutex lock;
  size_t next_subject = 0;
  size_t next_peer = 0;
  RunPaired(
      state, "admit_release_over_mutex_map", kPairsPerStep,
      [&] {
        for (int i = 0; i < kPairsPerStep; ++i) {
          QuerySchedule* s = schedules[next_subject].get();
          if (++next_subject == schedules.size()) next_subject = 0;
          benchmark::DoNotOptimize(controller->AdmitQuery(s).ok());
          benchmark::DoNotOptimize(controller->ReleaseQuery(*s).ok());
        }
      },
      [&] {
        for (int i = 0; i < kPairsPerStep; ++i) {
          const std::string& name = names[next_peer];
          if (++next_peer == names.size()) next_peer = 0;
          {
            std::lock_guard<std::mutex> l(lock);
            TPoolStats& s = map[name];
            ++s.num_running;
            s.mem_estimate += 3 << 20;
          }
          {
            std::lock_guard<std::mutex> l(lock);
            TPoolStats& s = map[name];
            --s.num_running;
            s.mem_estimate -= 3 << 20;
          }
          benchmark::DoNotOptimize(map);
        }
      });
}

BENCHMARK(BM_AdmitReleasePaired)->Arg(1)->Arg(10)->Arg(100);

BENCHMARK(BM_AdmitRelease)->Arg(1)->Arg(10)->Arg(100)->Threads(1)->Threads(8)->Threads(64)
    ->UseRealTime();
BENCHMARK(BM_MutexMapUpdate)->Arg(1)->Arg(10)->Arg(100)->Threads(1)->Threads(8)->Threads(64)
    ->UseRealTime();

void BM_UpdatePoolStats(benchmark::State& state) {
  const int kPools = 100;
  const int kDaemons = 50;
  Metrics metrics;
  FakePools pools;
  AdmissionController controller(&pools, &metrics, "orvexd@bench:1");
  std::vector<TTopicItem> items;
  for (int p = 0; p < kPools; ++p) {
    for (int d = 0; d < kDaemons; ++d) {
      items.push_back(Item(AdmissionController::BuildPoolTopicKey(
                               PoolName(p), "orvexd@host" + std::to_string(d) + ":22000"),
                           Stats(p % 7, d % 3, int64_t{p} << 20, int64_t{d} << 24)));
    }
  }
  StatestoreSubscriber::TopicDeltaMap deltas = Delta(items);
  std::vector<TTopicDelta> out;
  int64_t checksum = 0;
  RunPaired(
      state, "update_over_deserialize", items.size(),
      [&] {
        out.clear();
        controller.UpdatePoolStats(deltas, &out);
      },
      [&] {
        for (const TTopicItem& item : items) {
          TPoolStats s;
          uint32_t len = static_cast<uint32_t>(item.value.size());
          Status status = DeserializeThriftMsg(
              reinterpret_cast<const uint8_t*>(item.value.data()), &len, false, &s);
          checksum += s.num_running + (status.ok() ? 1 : 0);
        }
      });
  benchmark::DoNotOptimize(checksum);
  state.counters["update_ms"] = state.counters["subject_ns"] * items.size() / 1e6;
}

BENCHMARK(BM_UpdatePoolStats)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orvex

BENCHMARK_MAIN();
