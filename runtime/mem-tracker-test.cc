// Copyright (c) the Orvex developers.

#include "runtime/mem-tracker.h"

#include <atomic>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "resourcebroker/resource-broker.h"
#include "statestore/query-resource-mgr.h"
#include "util/log-capture.h"
#include "util/mem-info.h"
#include "util/metrics.h"
#include "util/object-pool.h"
#include "util/runtime-profile.h"

using std::string;

namespace orvex {

static const int64_t MB = 1024 * 1024;
static const int64_t GB = 1024 * MB;

// Answers expansion requests as the test says and records what was asked.
class FakeResourceBroker : public ResourceBroker {
 public:
  Status Expand(const TResourceBrokerExpansionRequest& request,
                TResourceBrokerExpansionResponse* response) override {
    ++num_calls;
    last_memory_mb = request.resource.memory_mb;
    last_vcores = request.resource.v_cpu_cores;
    if (!status.ok()) return status;
    for (int i = 0; i < num_resources; ++i) {
      ruvel::TAllocatedResource resource;
      resource.memory_mb = grant_mb;
      resource.v_cpu_cores = grant_vcores;
      TNetworkAddress address;
      address.hostname = "host";
      address.port = i;
      response->allocated_resources[address] = resource;
    }
    return Status::OK;
  }

  // Back to the state of a new fake (a broker cannot be copied: it owns
  // the query resource managers).
  void Reset() {
    status = Status::OK;
    num_resources = 1;
    grant_mb = 0;
    grant_vcores = 0;
    num_calls = 0;
    last_memory_mb = -1;
    last_vcores = -1;
  }

  Status status = Status::OK;
  int num_resources = 1;
  int32_t grant_mb = 0;
  int16_t grant_vcores = 0;

  int num_calls = 0;
  int32_t last_memory_mb = -1;
  int16_t last_vcores = -1;
};

class MemTrackerTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    MemInfo::Init();
  }

  void SetUp() override { broker_.Reset(); }

  static TUniqueId Id(int64_t hi, int64_t lo) {
    TUniqueId id;
    id.hi = hi;
    id.lo = lo;
    return id;
  }

  static FakeResourceBroker broker_;
};

FakeResourceBroker MemTrackerTest::broker_;

TEST_F(MemTrackerTest, ConsumeAndReleaseChargeTheChainAndKeepThePeak) {
  MemTracker root;
  MemTracker child(-1, "child", &root);
  child.Consume(100);
  child.Release(-20);  // the same as Consume(20)
  EXPECT_EQ(120, root.consumption());
  child.Consume(-70);  // the same as Release(70)
  child.Consume(0);
  EXPECT_EQ(50, child.consumption());
  EXPECT_EQ(120, child.peak_consumption());
  EXPECT_EQ(120, root.peak_consumption());
  child.Release(50);
  EXPECT_EQ(0, root.consumption());
  child.UnregisterFromParent();
}

// The chain root (100) over query (50) over instance (no limit); 'query_start'
// is charged to the query first, then the instance tries to take 'request'.
// The query's GC function gives back 'gc_release' bytes.
TEST_F(MemTrackerTest, TryConsumeStopsAtTheFirstLimitAndRollsBack) {
  struct Case {
    int64_t query_start;
    int64_t gc_release;
    int64_t request;
    bool ok;
    int gc_runs;
    int64_t root_after;
    int64_t query_after;
    int64_t instance_after;
  };
  const Case cases[] = {
      // Larger than the query's limit: refused without GC.
      {0, 0, 60, false, 0, 0, 0, 0},
      {0, 0, 40, true, 0, 40, 40, 40},
      {0, 0, 50, true, 0, 50, 50, 50},  // reaching the limit is fine
      // GC down to the target (50 - 40 = 10) makes room.
      {30, 20, 40, true, 1, 50, 50, 40},
      // GC frees too little: the root gives its 40 back.
      {30, 10, 40, false, 1, 20, 20, 0},
      // Nothing to charge.
      {0, 0, 0, true, 0, 0, 0, 0},
      {0, 0, -5, true, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.query_start << " " << c.gc_release << " " << c.request);
    MemTracker root(100, "root");
    MemTracker query(50, "query", &root);
    MemTracker instance(-1, "instance", &query);
    int gc_runs = 0;
    query.AddGcFunction([&]() {
      ++gc_runs;
      query.Release(c.gc_release);
    });
    query.Consume(c.query_start);
    EXPECT_EQ(c.ok, instance.TryConsume(c.request));
    EXPECT_EQ(c.gc_runs, gc_runs);
    EXPECT_EQ(c.root_after, root.consumption());
    EXPECT_EQ(c.query_after, query.consumption());
    EXPECT_EQ(c.instance_after, instance.consumption());
    instance.Release(instance.consumption());
    query.Release(query.consumption());
    instance.UnregisterFromParent();
    query.UnregisterFromParent();
  }
}

TEST_F(MemTrackerTest, GcRunsWhenConsumptionReachesTheTargetAndIsCounted) {
  Metrics metrics;
  MemTracker tracker(100, "t");
  tracker.RegisterMetrics(&metrics, "mem-tracker.test");
  auto* num_gcs = static_cast<Metrics::PrimitiveMetric<int64_t>*>(
      metrics.FindMetric("mem-tracker.test.num-gcs"));
  auto* freed = static_cast<Metrics::BytesMetric*>(
      metrics.FindMetric("mem-tracker.test.bytes-freed-by-last-gc"));
  auto* over = static_cast<Metrics::BytesMetric*>(
      metrics.FindMetric("mem-tracker.test.bytes-over-limit"));
  ASSERT_TRUE(num_gcs != nullptr && freed != nullptr && over != nullptr);
  EXPECT_EQ(-1, freed->value());
  EXPECT_EQ(-1, over->value());

  std::vector<int> calls;
  tracker.AddGcFunction([&]() {
    calls.push_back(1);
    tracker.Release(5);
  });
  tracker.AddGcFunction([&]() {
    calls.push_back(2);
    tracker.Release(20);
  });

  tracker.Consume(60);
  EXPECT_FALSE(tracker.GcMemory(61));  // below the target: nothing runs
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(0, num_gcs->value());
  EXPECT_FALSE(tracker.GcMemory(-1));  // a request larger than the limit
  EXPECT_EQ(0, num_gcs->value());

  // Exactly at the target runs the first function, which suffices.
  EXPECT_FALSE(tracker.GcMemory(60));
  EXPECT_EQ(std::vector<int>({1}), calls);
  EXPECT_EQ(1, num_gcs->value());
  EXPECT_EQ(5, freed->value());

  // Both run and it is still above.
  calls.clear();
  EXPECT_TRUE(tracker.GcMemory(10));
  EXPECT_EQ(std::vector<int>({1, 2}), calls);
  EXPECT_EQ(30, tracker.consumption());
  EXPECT_EQ(25, freed->value());

  // At the limit is not over it; above it GC brings it back.
  tracker.Consume(70);
  EXPECT_FALSE(tracker.CheckLimitExceeded());
  EXPECT_FALSE(tracker.LimitExceeded());
  tracker.Consume(10);
  EXPECT_TRUE(tracker.CheckLimitExceeded());
  EXPECT_FALSE(tracker.LimitExceeded());
  EXPECT_EQ(10, over->value());
  EXPECT_EQ(85, tracker.consumption());
  EXPECT_EQ(3, num_gcs->value());
  tracker.Release(85);
}

TEST_F(MemTrackerTest, AnyLimitExceededAndSpareCapacityWalkTheLimitedAncestors) {
  MemTracker root(100, "root");
  MemTracker middle(-1, "middle", &root);
  MemTracker leaf(30, "leaf", &middle);
  MemTracker unlimited;
  EXPECT_EQ(std::numeric_limits<int64_t>::max(), unlimited.SpareCapacity());
  EXPECT_EQ(30, leaf.SpareCapacity());
  root.Consume(80);
  EXPECT_EQ(20, leaf.SpareCapacity());
  EXPECT_FALSE(leaf.AnyLimitExceeded());
  root.Consume(30);
  EXPECT_EQ(-10, leaf.SpareCapacity());
  EXPECT_TRUE(leaf.AnyLimitExceeded());
  EXPECT_FALSE(leaf.LimitExceeded());
  root.Release(110);
  leaf.UnregisterFromParent();
  middle.UnregisterFromParent();
}

TEST_F(MemTrackerTest, ExpandLimitAsksTheBrokerForWholeMegabytes) {
  TUniqueId reservation = Id(7, 8);
  QueryResourceMgr res_mgr(reservation, TNetworkAddress(), Id(1, 2), &broker_);
  struct Case {
    const char* what;
    bool with_res_mgr;
    int64_t parent_limit;  // -1: none
    int64_t consumption;
    int64_t bytes;
    Status broker_status;
    int num_resources;
    int32_t grant_mb;
    int16_t grant_vcores;
    bool ok;
    int broker_calls;
    int32_t asked_mb;
    int64_t limit_after;
    const char* log;
  };
  const int64_t limit = 10 * MB;
  const Case cases[] = {
      {"no resource manager", false, -1, 0, 20 * MB, Status::OK, 1, 20, 0, false, 0, -1, limit,
       nullptr},
      {"fits already", true, -1, 0, limit - 1, Status::OK, 1, 1, 0, true, 0, -1, limit, nullptr},
      {"1 byte asks 1 MB", true, -1, limit, 1, Status::OK, 1, 1, 0, true, 1, 1, limit + MB,
       nullptr},
      {"3 MB + 1 asks 3 MB", true, -1, limit, 3 * MB + 1, Status::OK, 1, 4, 0, true, 1, 3,
       limit + 4 * MB, nullptr},
      {"rejected", true, -1, limit, MB, Status("Resource expansion request was rejected."), 1, 1,
       0, false, 1, 1, limit,
       "Failed to expand memory limit by 1024.00 KB: Resource expansion request was rejected."},
      {"another limit in the chain", true, limit + MB, limit, 2 * MB, Status::OK, 1, 2, 0, false,
       1, 2, limit, nullptr},
      {"more than one resource", true, -1, limit, MB, Status::OK, 2, 1, 0, false, 1, 1, limit,
       "Got more resources than expected"},
      {"cores granted", true, -1, limit, MB, Status::OK, 1, 1, 1, false, 1, 1, limit,
       "Unexpected VCPUs returned"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    broker_.Reset();
    broker_.status = c.broker_status;
    broker_.num_resources = c.num_resources;
    broker_.grant_mb = c.grant_mb;
    broker_.grant_vcores = c.grant_vcores;
    MemTracker parent(c.parent_limit, "parent");
    MemTracker query(limit, "query", &parent);
    if (c.with_res_mgr) query.SetQueryResourceMgr(&res_mgr);
    query.Consume(c.consumption);
    LogCapture log;
    EXPECT_EQ(c.ok, query.ExpandLimit(c.bytes));
    EXPECT_EQ(c.broker_calls, broker_.num_calls);
    EXPECT_EQ(c.asked_mb, broker_.last_memory_mb);
    if (c.broker_calls > 0) {
      EXPECT_EQ(0, broker_.last_vcores);
    }
    EXPECT_EQ(c.limit_after, query.limit());
    if (c.log != nullptr) {
      bool found = false;
      for (const string& line : log.lines()) found |= line.find(c.log) != string::npos;
      EXPECT_TRUE(found) << c.log;
    }
    query.Release(c.consumption);
    query.UnregisterFromParent();
  }
}

// The resource manager side without a broker refuses every expansion.
TEST_F(MemTrackerTest, ExpandLimitFailsWithoutABroker) {
  QueryResourceMgr res_mgr(Id(7, 8), TNetworkAddress(), Id(1, 2));
  MemTracker query(10 * MB, "query");
  query.SetQueryResourceMgr(&res_mgr);
  query.Consume(10 * MB);
  LogCapture log;
  EXPECT_FALSE(query.ExpandLimit(MB));
  EXPECT_EQ(10 * MB, query.limit());
  bool found = false;
  for (const string& line : log.lines()) {
    found |= line.find("Failed to expand memory limit by 1024.00 KB: Resource broker is not "
                       "available.") != string::npos;
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(0, broker_.num_calls);
  query.Release(10 * MB);
}

TEST_F(MemTrackerTest, TryConsumeExpandsAQueryLimitThroughTheBroker) {
  QueryResourceMgr res_mgr(Id(7, 8), TNetworkAddress(), Id(1, 2), &broker_);
  MemTracker root(-1, "root");
  std::shared_ptr<MemTracker> query =
      MemTracker::GetQueryMemTracker(Id(3, 4), 2 * MB, &root, &res_mgr);
  MemTracker instance(-1, "instance", query.get());
  instance.Consume(MB);
  broker_.grant_mb = 2;
  EXPECT_TRUE(instance.TryConsume(2 * MB));
  EXPECT_EQ(1, broker_.num_calls);
  EXPECT_EQ(4 * MB, query->limit());
  EXPECT_EQ(3 * MB, root.consumption());
  broker_.status = Status("Resource expansion request was rejected.");
  EXPECT_FALSE(instance.TryConsume(2 * MB));
  EXPECT_EQ(2, broker_.num_calls);
  EXPECT_EQ(3 * MB, root.consumption());
  // A request larger than the whole limit is refused without asking.
  EXPECT_FALSE(instance.TryConsume(5 * MB));
  EXPECT_EQ(2, broker_.num_calls);
  // Another holder of the query, asking with the original limit, gets the
  // expanded tracker.
  EXPECT_EQ(query, MemTracker::GetQueryMemTracker(Id(3, 4), 2 * MB, &root, &res_mgr));
  instance.Release(3 * MB);
  instance.UnregisterFromParent();
}

int release_calls = 0;
void CountRelease() { ++release_calls; }

TEST_F(MemTrackerTest, AllocatorReleaseOnceMoreThanTheThresholdWasReleased) {
  MemTracker::ReleaseFreeMemoryFn saved = MemTracker::SetReleaseFreeMemoryFnForTesting(
      &CountRelease);
  MemTracker tracker;
  tracker.GcTcmalloc();  // starts the count from 0
  release_calls = 0;
  tracker.Consume(MemTracker::GC_RELEASE_SIZE + 2);
  tracker.Release(MemTracker::GC_RELEASE_SIZE - 1);
  tracker.Release(1);  // exactly the threshold: not yet
  EXPECT_EQ(0, release_calls);
  tracker.Release(1);
  EXPECT_EQ(1, release_calls);
  tracker.Release(1);  // counting starts again
  EXPECT_EQ(1, release_calls);
  MemTracker::SetReleaseFreeMemoryFnForTesting(saved);
}

// A charge taken back while its memory stays allocated (an I/O buffer's
// charge moving between trackers) is released from the chain but feeds no
// allocator release, however much of it there is; a later Release counts
// from where the releases of freed memory left the count.
TEST_F(MemTrackerTest, ReleasedChargesDoNotFeedTheAllocatorRelease) {
  MemTracker::ReleaseFreeMemoryFn saved = MemTracker::SetReleaseFreeMemoryFnForTesting(
      &CountRelease);
  MemTracker parent;
  MemTracker tracker(-1, "child", &parent);
  tracker.GcTcmalloc();
  release_calls = 0;
  for (int i = 0; i < 40; ++i) {
    tracker.Consume(8 * MB);
    tracker.ReleaseCharge(8 * MB);
  }
  EXPECT_EQ(0, release_calls);
  EXPECT_EQ(0, tracker.consumption());
  EXPECT_EQ(0, parent.consumption());
  // Negative amounts charge, as Release's do.
  tracker.ReleaseCharge(-MB);
  EXPECT_EQ(MB, parent.consumption());
  tracker.Release(MB);
  EXPECT_EQ(0, release_calls);
  tracker.Consume(MemTracker::GC_RELEASE_SIZE);
  tracker.Release(MemTracker::GC_RELEASE_SIZE);
  EXPECT_EQ(1, release_calls);
  tracker.UnregisterFromParent();
  MemTracker::SetReleaseFreeMemoryFnForTesting(saved);
}

TEST_F(MemTrackerTest, LogUsageReportsTheSubtree) {
  // Leaked: request-pool trackers live for good and point at it.
  MemTracker* process = new MemTracker(8 * GB, "Process");
  MemTracker* pool = MemTracker::GetRequestPoolMemTracker("log-usage-pool", process);
  std::shared_ptr<MemTracker> query =
      MemTracker::GetQueryMemTracker(Id(10, 11), 2 * GB, pool, nullptr);
  MemTracker zero_limit(0, "Zero", query.get());
  MemTracker small(-1, "Small", query.get());
  const int64_t query_bytes = 2254857830;  // 2.10 GB
  const int64_t process_bytes = 2684354560 - query_bytes - MB;  // 2.50 GB in all
  small.Consume(MB);
  query->Consume(query_bytes - MB);
  process->Consume(process_bytes);
  EXPECT_EQ(
      "Process: Limit=8.00 GB Consumption=2.50 GB\n"
      "  RequestPool=log-usage-pool: Consumption=2.10 GB\n"
      "    Query Limit: memory limit exceeded. Limit=2.00 GB Consumption=2.10 GB\n"
      "      Zero: Consumption=0\n"
      "      Small: Consumption=1024.00 KB",
      process->LogUsage());
  EXPECT_EQ(">Small: Consumption=1024.00 KB", small.LogUsage(">"));
  small.Release(MB);
  query->Release(query_bytes - MB);
  process->Release(process_bytes);
  small.UnregisterFromParent();
  zero_limit.UnregisterFromParent();
}

TEST_F(MemTrackerTest, ProfileAndMetricBackedTrackers) {
  ObjectPool obj_pool;
  RuntimeProfile profile(&obj_pool, "p");
  MemTracker tracker(&profile, -1, "profiled");
  tracker.Consume(300);
  tracker.Release(200);
  RuntimeProfile::Counter* peak = profile.GetCounter(MemTracker::COUNTER_NAME);
  ASSERT_TRUE(peak != nullptr);
  EXPECT_EQ(300, peak->value());
  tracker.Release(100);

  Metrics::PrimitiveMetric<uint64_t> reserved("reserved", 1000);
  MemTracker process(&reserved, 5000, "Process");
  EXPECT_EQ(0, process.consumption());
  process.Release(0);  // refreshes from the metric
  EXPECT_EQ(1000, process.consumption());
  reserved.Update(6000);
  process.Consume(123);  // refreshes; the bytes are not added
  EXPECT_EQ(6000, process.consumption());
  EXPECT_TRUE(process.CheckLimitExceeded());
  reserved.Update(4000);
  EXPECT_FALSE(process.TryConsume(1001));
  EXPECT_TRUE(process.TryConsume(1000));
  EXPECT_EQ(5000, process.consumption());
  process.Release(0);  // the metric rules again
  EXPECT_EQ(4000, process.consumption());
}

TEST_F(MemTrackerTest, RequestPoolRegistry) {
  MemTracker* process = new MemTracker(-1, "Process");  // leaked, see above
  EXPECT_EQ(nullptr, MemTracker::GetRequestPoolMemTracker("pool-a", nullptr));
  EXPECT_EQ(nullptr, MemTracker::GetRequestPoolMemTracker("pool-a", nullptr));
  MemTracker* a = MemTracker::GetRequestPoolMemTracker("pool-a", process);
  ASSERT_TRUE(a != nullptr);
  EXPECT_EQ("RequestPool=pool-a", a->label());
  EXPECT_FALSE(a->has_limit());
  EXPECT_EQ(process, a->parent());
  EXPECT_EQ(a, MemTracker::GetRequestPoolMemTracker("pool-a", nullptr));
  EXPECT_EQ(a, MemTracker::GetRequestPoolMemTracker("pool-a", process));
  EXPECT_NE(a, MemTracker::GetRequestPoolMemTracker("pool-b", process));
}

TEST_F(MemTrackerTest, QueryRegistrySharesATrackerWhileItIsHeld) {
  MemTracker root;
  std::shared_ptr<MemTracker> first = MemTracker::GetQueryMemTracker(Id(1, 1), -1, &root, nullptr);
  EXPECT_EQ("Query Limit", first->label());
  EXPECT_EQ(first, MemTracker::GetQueryMemTracker(Id(1, 1), -1, &root, nullptr));
  EXPECT_NE(first, MemTracker::GetQueryMemTracker(Id(1, 2), -1, &root, nullptr));
  first->Consume(10);
  EXPECT_EQ(10, root.consumption());
  first->Release(10);
  first.reset();
  // The dropped tracker left the parent's list; a fresh one starts at 0.
  EXPECT_EQ(": Consumption=0", root.LogUsage());
  std::shared_ptr<MemTracker> second =
      MemTracker::GetQueryMemTracker(Id(1, 1), -1, &root, nullptr);
  EXPECT_EQ(0, second->consumption());
  EXPECT_EQ(0, second->peak_consumption());
  EXPECT_EQ(": Consumption=0\n  Query Limit: Consumption=0", root.LogUsage());
}

// Holders of one query come and go on many threads. While a thread holds
// the tracker, every lookup must return that same tracker: a dying
// tracker's destructor must not remove the entry of its successor.
TEST_F(MemTrackerTest, QueryRegistryRaceWithDyingTrackers) {
  MemTracker root;
  const TUniqueId id = Id(42, 42);
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&]() {
      for (int i = 0; i < 2000; ++i) {
        std::shared_ptr<MemTracker> held = MemTracker::GetQueryMemTracker(id, -1, &root, nullptr);
        held->Consume(8);
        if (MemTracker::GetQueryMemTracker(id, -1, &root, nullptr) != held) ++mismatches;
        held->Release(8);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(0, mismatches.load());
  EXPECT_EQ(0, root.consumption());
  // Every tracker left the root's list.
  EXPECT_EQ(": Consumption=0", root.LogUsage());
}

// Fifteen threads charge and release a shared chain, with TryConsume against
// the root's limit: the root never goes above it and all ends at 0.
TEST_F(MemTrackerTest, ConcurrentChargesReturnToZero) {
  const int64_t kRootLimit = 1 << 20;
  MemTracker root(kRootLimit, "root");
  MemTracker pool(-1, "pool", &root);
  MemTracker query(-1, "query", &pool);
  std::vector<std::unique_ptr<MemTracker>> instances;
  for (int i = 0; i < 15; ++i) instances.emplace_back(new MemTracker(-1, "instance", &query));
  std::vector<std::thread> threads;
  for (int t = 0; t < 15; ++t) {
    threads.emplace_back([&, t]() {
      std::mt19937 rng(t);
      MemTracker* tracker = instances[t].get();
      int64_t held = 0;
      for (int i = 0; i < 20000; ++i) {
        int64_t bytes = rng() % 4096 + 1;
        if (rng() % 2 == 0) {
          if (tracker->TryConsume(bytes)) held += bytes;
        } else if (held >= bytes) {
          tracker->Release(bytes);
          held -= bytes;
        }
      }
      tracker->Release(held);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_LE(root.peak_consumption(), kRootLimit);
  for (MemTracker* t : {&root, &pool, &query}) EXPECT_EQ(0, t->consumption());
  for (auto& instance : instances) {
    EXPECT_EQ(0, instance->consumption());
    instance->UnregisterFromParent();
  }
  query.UnregisterFromParent();
  pool.UnregisterFromParent();
}

TEST(MemTrackerDeathTest, DestroyedWithBytesCharged) {
  EXPECT_DEATH(
      {
        MemTracker tracker(-1, "leaky");
        tracker.Consume(1);
      },
      "tracker 'leaky' destroyed with 1 bytes charged");
}

}  // namespace orvex
