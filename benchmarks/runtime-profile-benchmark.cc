// Copyright (c) the Orvex developers.
//
// Counter updates, the hottest profile operation, against a bare atomic
// add on a shared cache line, at 1, 4 and 15 threads on one counter. Goal:
// uncontended, Counter::Update and HighWaterMarkCounter::Update within twice
// the bare add.
//
// BM_ToThrift: the wire form of a fragment instance's tree (what every
// status report of an instance ships) over building the same wire nodes
// straight from prepared names and values, the floor of any way of copying
// the tree into Thrift.
//
// BM_BuildInstanceTree: making that tree's nodes and counters (what every
// fragment instance's start does) over a plain map from name to a counter
// allocated on its own, with the same names.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "benchmarks/allocation-count.h"
#include "benchmarks/paired-run.h"
#include "util/object-pool.h"
#include "util/runtime-profile.h"

namespace orvex {

alignas(64) static std::atomic<int64_t> shared_cell(0);
alignas(64) static RuntimeProfile::Counter counter(TCounterType::UNIT);
alignas(64) static RuntimeProfile::HighWaterMarkCounter hwm_counter(TCounterType::BYTES);

static void BM_AtomicFetchAdd(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(shared_cell.fetch_add(1));
}
BENCHMARK(BM_AtomicFetchAdd)->Threads(1)->Threads(4)->Threads(15)->UseRealTime();

// Through the base pointer, as profile users call it (a virtual call).
static void BM_CounterUpdate(benchmark::State& state) {
  RuntimeProfile::Counter* c = &counter;
  benchmark::DoNotOptimize(c);
  for (auto _ : state) c->Update(1);
}
BENCHMARK(BM_CounterUpdate)->Threads(1)->Threads(4)->Threads(15)->UseRealTime();

// Memory trackers take and give back: the peak is rarely raised.
static void BM_HighWaterMarkUpdate(benchmark::State& state) {
  RuntimeProfile::HighWaterMarkCounter* c = &hwm_counter;
  benchmark::DoNotOptimize(c);
  int64_t delta = 1;
  for (auto _ : state) {
    c->Update(delta);
    delta = -delta;
  }
}
BENCHMARK(BM_HighWaterMarkUpdate)->Threads(1)->Threads(4)->Threads(15)->UseRealTime();

// Every update raises the peak.
static void BM_HighWaterMarkRising(benchmark::State& state) {
  RuntimeProfile::HighWaterMarkCounter* c = &hwm_counter;
  benchmark::DoNotOptimize(c);
  for (auto _ : state) c->Update(1);
}
BENCHMARK(BM_HighWaterMarkRising)->Threads(1)->Threads(4)->Threads(15)->UseRealTime();

// An instance's tree: the instance node with its counters and two info
// strings, and three operator nodes of a dozen counters each, some of them
// below a parent counter, as a scan, an exchange and a sink keep.
static RuntimeProfile* MakeInstanceTree(ObjectPool* pool) {
  RuntimeProfile* root = pool->Add(new RuntimeProfile(pool, "Instance 1:2 (host=127.0.0.1:22000)"));
  root->AddInfoString("Hdfs split stats (<volume id>:<# splits>/<split lengths>)", "0:1/1.00 KB");
  root->AddInfoString("Fragment start latency", "12us");
  const char* root_counters[] = {"TotalCpuTime", "TotalStorageWaitTime",
                                 "TotalNetworkSendTime", "TotalNetworkReceiveTime",
                                 "AverageThreadTokens", "PeakMemoryUsage",
                                 "PerHostPeakMemUsage", "RowsProduced", "MemoryUsage"};
  int64_t v = 1;
  for (const char* name : root_counters) root->AddCounter(name, TCounterType::UNIT)->Set(v++);
  const char* node_counters[] = {"BytesRead", "BytesReadLocal", "BytesReadShortCircuit",
                                 "RowsRead", "RowsReturned", "RowsReturnedRate",
                                 "PeakMemoryUsage", "ScannerThreadsTotalWallClockTime",
                                 "ScannerThreadsUserTime", "ScannerThreadsSysTime",
                                 "NumScannerThreadsStarted", "TotalReadThroughput"};
  for (int n = 0; n < 3; ++n) {
    RuntimeProfile* node = pool->Add(new RuntimeProfile(pool, "NODE (id=" + std::to_string(n) + ")"));
    for (int i = 0; i < 12; ++i) {
      const char* parent = (i == 1 || i == 2) ? "BytesRead"
                         : (i == 8 || i == 9) ? "ScannerThreadsTotalWallClockTime" : "";
      node->AddCounter(node_counters[i], TCounterType::BYTES, parent)->Set(v++);
    }
    root->AddChild(node);
  }
  return root;
}

static void BM_ToThrift(benchmark::State& state) {
  ObjectPool pool;
  RuntimeProfile* root = MakeInstanceTree(&pool);
  // The peer's input: every node's fields, gathered once.
  TRuntimeProfileTree shape;
  root->ToThrift(&shape);
  const int kReports = 50;
  int64_t bytes = 0;
  RunPaired(
      state, "to_thrift_over_direct", kReports,
      [&] {
        for (int i = 0; i < kReports; ++i) {
          TRuntimeProfileTree tree;
          root->ToThrift(&tree);
          bytes += static_cast<int64_t>(tree.nodes.size());
        }
      },
      [&] {
        for (int i = 0; i < kReports; ++i) {
          TRuntimeProfileTree tree;
          tree.nodes.reserve(shape.nodes.size());
          for (const TRuntimeProfileNode& from : shape.nodes) {
            tree.nodes.emplace_back();
            TRuntimeProfileNode& node = tree.nodes.back();
            node.name = from.name;
            node.num_children = from.num_children;
            node.metadata = from.metadata;
            node.indent = from.indent;
            node.counters.resize(from.counters.size());
            for (size_t c = 0; c < from.counters.size(); ++c) {
              node.counters[c].name = from.counters[c].name;
              node.counters[c].type = from.counters[c].type;
              node.counters[c].value = from.counters[c].value;
            }
            node.child_counters_map = from.child_counters_map;
            node.info_strings = from.info_strings;
            node.info_strings_display_order = from.info_strings_display_order;
          }
          bytes += static_cast<int64_t>(tree.nodes.size());
        }
      });
  benchmark::DoNotOptimize(bytes);
  state.counters["allocs_per_report"] = static_cast<double>(AllocationsOf([&] {
    TRuntimeProfileTree tree;
    root->ToThrift(&tree);
  }));
}
BENCHMARK(BM_ToThrift)->UseRealTime();

static void BM_BuildInstanceTree(benchmark::State& state) {
  ObjectPool shape_pool;
  TRuntimeProfileTree shape;
  MakeInstanceTree(&shape_pool)->ToThrift(&shape);
  const int kTrees = 20;
  int64_t made = 0;
  RunPaired(
      state, "build_over_plain_map", kTrees,
      [&] {
        for (int i = 0; i < kTrees; ++i) {
          ObjectPool pool;
          benchmark::DoNotOptimize(MakeInstanceTree(&pool));
          ++made;
        }
      },
      [&] {
        for (int i = 0; i < kTrees; ++i) {
          std::vector<std::unique_ptr<std::map<std::string, RuntimeProfile::Counter*>>> nodes;
          std::vector<std::unique_ptr<RuntimeProfile::Counter>> counters;
          for (const TRuntimeProfileNode& from : shape.nodes) {
            nodes.emplace_back(new std::map<std::string, RuntimeProfile::Counter*>());
            for (const TCounter& c : from.counters) {
              counters.emplace_back(new RuntimeProfile::Counter(c.type, c.value));
              (*nodes.back())[c.name] = counters.back().get();
            }
          }
          made += static_cast<int64_t>(nodes.size());
        }
      });
  benchmark::DoNotOptimize(made);
  state.counters["allocs_per_tree"] = static_cast<double>(AllocationsOf([] {
    ObjectPool pool;
    MakeInstanceTree(&pool);
  }));
}
BENCHMARK(BM_BuildInstanceTree)->UseRealTime();

}  // namespace orvex

BENCHMARK_MAIN();
