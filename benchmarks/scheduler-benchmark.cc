// Copyright (c) the Orvex developers.
//
// Scan-range placement: ComputeScanRangeAssignment over 10^5 and 10^6
// ranges of 3 replicas each on 100 hosts (all running a backend, 20% of the
// replicas cached), paired with its floor: a loop doing one hash-map find
// and insert per replica (the byte count of the replica's host). Goal: at
// most 3x. Counter 'assign_over_hash_loop' and the ns per range of each.

#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "benchmarks/paired-run.h"
#include "rpc/thrift-util.h"
#include "scheduling/request-pool-service.h"
#include "statestore/simple-scheduler.h"
#include "util/mem-info.h"
#include "util/metrics.h"
#include "util/network-util.h"
#include "util/thread.h"

namespace orvex {
namespace {

// Builds a scheduler that knows 100 backends, plus a list of scan ranges whose replicas point into
// host_list by index, then times assigning them all against a plain per-host byte count. Fixture
// does the whole setup in its constructor: the scheduler must be initialised first, then told its
// members through a topic update, before any assignment is asked for. Both steps read the same
// ranges and host_list and start from an empty result each time.
const int kHosts = 100;
const int kReplicas = 3;

// The scheduler's admission controller starts a thread and reads the
// machine's memory.
bool InitProcess() {
  // The static runs the setup once per process, however many Fixtures are made.
  static const bool done = [] {
    InitThreading();
    MemInfo::Init();
    return true;
  }();
  return done;
}

// The random generator has a fixed seed, so a given num_ranges yields the same ranges on every
// run.
struct Fixture {
  explicit Fixture(int64_t num_ranges)
    : init(InitProcess()),
      scheduler(nullptr, "orvexd@bench:22000", MakeNetworkAddress("bench", 22000), &metrics,
                nullptr, nullptr, &pools) {
    CHECK(scheduler.Init().ok());
    TTopicDelta delta;
    delta.topic_name = SimpleScheduler::ORVEX_MEMBERSHIP_TOPIC;
    ThriftSerializer serializer(false);
    for (int h = 0; h < kHosts; ++h) {
      std::string ip = "10.0." + std::to_string(h / 250) + "." + std::to_string(h % 250 + 1);
      host_list.push_back(MakeNetworkAddress(ip, 0));
      TBackendDescriptor d;
      d.address = MakeNetworkAddress("host" + std::to_string(h), 22000);
      d.ip_address = ip;
      TTopicItem item;
      item.key = "orvexd@" + ip;
      // Membership travels as serialized descriptors, so each backend is packed into a topic item
      // just as UpdateMembership receives it.
      CHECK(serializer.Serialize(d, &item.value).ok());
      delta.topic_entries.push_back(item);
    }
    StatestoreSubscriber::TopicDeltaMap deltas;
    deltas[delta.topic_name] = delta;
    std::vector<TTopicDelta> updates;
    scheduler.UpdateMembership(deltas, &updates);

    std::mt19937 rng(77);
    ranges.resize(num_ranges);
    for (int64_t i = 0; i < num_ranges; ++i) {
      TScanRangeLocations& r = ranges[i];
      THdfsFileSplit split;
      // Each file has 64 splits placed 128 MiB apart: range 130 is in part-2 at offset 256 MiB.
      // Lengths run from 64 MiB to just under 128 MiB, so splits never overlap.
      split.file_name = "part-" + std::to_string(i / 64);
      split.offset = (i % 64) * (128L << 20);
      split.length = (64L << 20) + static_cast<int64_t>(rng() % (64u << 20));
      split.file_length = 64 * (128L << 20);
      r.scan_range.__set_hdfs_file_split(split);
      int first = static_cast<int>(rng() % kHosts);
      for (int k = 0; k < kReplicas; ++k) {
        TScanRangeLocation l;
        // Steps of 37 modulo 100 keep the three replicas on different hosts: first = 50 gives 50,
        // 87 and 24. Check this again if kHosts or kReplicas changes.
        l.host_idx = (first + k * 37) % kHosts;
        l.volume_id = static_cast<int32_t>(rng() % 12);
        l.is_cached = rng() % 5 == 0;
        r.locations.push_back(l);
      }
    }
  }

  // Members are built in this order: init comes first so that process setup precedes the
  // scheduler, and metrics and pools come before it because it is given their addresses. They are
  // also destroyed after it.
  bool init;
  Metrics metrics;
  RequestPoolService pools;
  SimpleScheduler scheduler;
  std::vector<TNetworkAddress> host_list;
  std::vector<TScanRangeLocations> ranges;
};

void BM_ScanRangeAssignment(benchmark::State& state) {
  Fixture f(state.range(0));
  TQueryOptions options;
  RunPaired(
      state, "assign_over_hash_loop", state.range(0),
      [&] {
        FragmentScanRangeAssignment assignment;
        Status s = f.scheduler.ComputeScanRangeAssignment(0, f.ranges, f.host_list, false, options,
                                                          &assignment);
        CHECK(s.ok());
        benchmark::DoNotOptimize(assignment);
      },
      [&] {
        std::unordered_map<std::string, uint64_t> bytes;
        for (const TScanRangeLocations& r : f.ranges) {
          for (const TScanRangeLocation& l : r.locations) {
            const std::string& host = f.host_list[l.host_idx].hostname;
            auto it = bytes.find(host);
            // An insert happens the first time a host is seen, so at most kHosts times a step;
            // later replicas cost one find.
            if (it == bytes.end()) it = bytes.emplace(host, 0).first;
            it->second += static_cast<uint64_t>(r.scan_range.hdfs_file_split.length);
          }
        }
        benchmark::DoNotOptimize(bytes);
      });
}
BENCHMARK(BM_ScanRangeAssignment)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orvex

BENCHMARK_MAIN();
