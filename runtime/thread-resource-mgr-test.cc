// Copyright (c) the Orvex developers.

#include "runtime/thread-resource-mgr.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "util/cpu-info.h"
#include "util/test-util.h"

DECLARE_int32(num_cores);

namespace orvex {
namespace {

typedef ThreadResourceMgr::ResourcePool Pool;

class ThreadResourceMgrTest : public testing::Test {
 protected:
  void SetUp() override { CpuInfo::Init(); }
};

TEST_F(ThreadResourceMgrTest, TotalQuota) {
  gflags::FlagSaver saver;
  FLAGS_num_cores = 8;
  CpuInfo::Init();
  struct Case {
    int threads_per_core;
    int quota_arg;
    int expected;
  } cases[] = {
      {3, 0, 24},   // the default: 8 cores times 3
      {5, 0, 40},   // the flag scales the default
      {3, 7, 7},    // a positive total is the quota itself
      {3, 100, 100},
  };
  for (const Case& c : cases) {
    FLAGS_num_threads_per_core = c.threads_per_core;
    ThreadResourceMgr mgr(c.quota_arg);
    EXPECT_EQ(c.expected, mgr.system_threads_quota()) << c.quota_arg;
  }
  FLAGS_num_cores = 0;
  CpuInfo::Init();
}

TEST_F(ThreadResourceMgrTest, PerPoolQuota) {
  ThreadResourceMgr mgr(24);
  EXPECT_EQ(0, mgr.per_pool_quota());
  // ceil(24 / n) as pools join, then the same on the way down.
  const int expected_up[] = {24, 12, 8, 6, 5};
  std::vector<Pool*> pools;
  for (int expected : expected_up) {
    pools.push_back(mgr.RegisterPool());
    EXPECT_EQ(expected, mgr.per_pool_quota()) << pools.size() << " pools";
    for (Pool* p : pools) EXPECT_EQ(expected, p->quota());
  }
  const int expected_down[] = {6, 8, 12, 24};
  for (int expected : expected_down) {
    mgr.UnregisterPool(pools.back());
    pools.pop_back();
    EXPECT_EQ(expected, mgr.per_pool_quota());
  }
  // The last one leaving keeps the last share.
  mgr.UnregisterPool(pools.back());
  EXPECT_EQ(24, mgr.per_pool_quota());
  // A cap lowers one pool's quota, never raises it.
  Pool* p = mgr.RegisterPool();
  p->set_max_quota(3);
  EXPECT_EQ(3, p->quota());
  p->set_max_quota(1000);
  EXPECT_EQ(24, p->quota());
  mgr.UnregisterPool(p);
}

// Tokens against quota and reservation; each case starts from a fresh pool
// with quota 2.
TEST_F(ThreadResourceMgrTest, TokensAgainstQuotaAndReservation) {
  ThreadResourceMgr mgr(2);
  struct Case {
    const char* name;
    int required;
    int optional;  // taken before the reservation is set
    int reserve;
    bool expect_try;
    int expect_available_before;
  } cases[] = {
      {"empty pool", 0, 0, 0, true, 2},
      {"one of each, no reservation", 1, 1, 0, false, 0},
      {"one of each, reservation 2", 1, 1, 2, true, 1},
      {"required beyond the quota", 3, 0, 0, false, 0},
      {"required beyond, reservation 1", 3, 0, 1, true, 1},
      // Reserved tokens not yet taken count when more than the quota left.
      {"reservation 5, nothing held", 0, 0, 5, true, 5},
      {"reservation 5, two optional", 0, 2, 5, true, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pool* pool = mgr.RegisterPool();
    for (int i = 0; i < c.required; ++i) pool->AcquireThreadToken();
    for (int i = 0; i < c.optional; ++i) ASSERT_TRUE(pool->TryAcquireThreadToken());
    pool->ReserveOptionalTokens(c.reserve);
    EXPECT_EQ(c.expect_available_before, pool->num_available_threads());
    bool got = pool->TryAcquireThreadToken();
    EXPECT_EQ(c.expect_try, got);
    int optional = c.optional + (got ? 1 : 0);
    EXPECT_EQ(c.required, pool->num_required_threads());
    EXPECT_EQ(optional, pool->num_optional_threads());
    EXPECT_EQ(c.required + optional, pool->num_threads());
    EXPECT_GE(pool->num_available_threads(), 0);
    EXPECT_EQ(optional > c.reserve && c.required + optional > 2, pool->optional_exceeded());
    for (int i = 0; i < c.required; ++i) pool->ReleaseThreadToken(true);
    for (int i = 0; i < optional; ++i) pool->ReleaseThreadToken(false);
    EXPECT_EQ(0, pool->num_threads());
    mgr.UnregisterPool(pool);
  }
}

TEST_F(ThreadResourceMgrTest, OptionalExceededWhenAnotherPoolJoins) {
  ThreadResourceMgr mgr(4);
  Pool* a = mgr.RegisterPool();
  a->AcquireThreadToken();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(a->TryAcquireThreadToken());
  EXPECT_FALSE(a->optional_exceeded());
  // The share halves to 2: the scanner threads of 'a' should now stop.
  Pool* b = mgr.RegisterPool();
  EXPECT_TRUE(a->optional_exceeded());
  EXPECT_FALSE(a->TryAcquireThreadToken());
  a->ReleaseThreadToken(false);
  a->ReleaseThreadToken(false);
  EXPECT_FALSE(a->optional_exceeded());
  a->ReleaseThreadToken(false);
  a->ReleaseThreadToken(true);
  mgr.UnregisterPool(b);
  mgr.UnregisterPool(a);
}

// Registration calls the callbacks of the other pools with threads
// available, never the new one's; unregistration those of all remaining.
TEST_F(ThreadResourceMgrTest, CallbacksOnQuotaChanges) {
  ThreadResourceMgr mgr(6);
  std::vector<std::string> calls;
  auto recorder = [&calls](const std::string& name) {
    return [&calls, name](Pool* p) { calls.push_back(name); };
  };
  Pool* a = mgr.RegisterPool();
  a->SetThreadAvailableCb(recorder("a"));
  Pool* b = mgr.RegisterPool();  // a has 3 available: called
  EXPECT_EQ(std::vector<std::string>{"a"}, calls);
  b->SetThreadAvailableCb(recorder("b"));
  // A pool with nothing available is not called: fill b's quota of 3.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(b->TryAcquireThreadToken());
  calls.clear();
  Pool* c = mgr.RegisterPool();  // quotas 2: a called, b (3 held) not, c never
  c->SetThreadAvailableCb(recorder("c"));
  EXPECT_EQ(std::vector<std::string>{"a"}, calls);

  // Releasing a token calls the pool's own callback when threads are free.
  calls.clear();
  b->ReleaseThreadToken(false);  // 2 held of quota 2: nothing available
  EXPECT_TRUE(calls.empty());
  b->ReleaseThreadToken(false);
  EXPECT_EQ(std::vector<std::string>{"b"}, calls);

  calls.clear();
  mgr.UnregisterPool(a);  // quotas 3: b and c, in the set's order
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ((std::vector<std::string>{"b", "c"}), calls);

  // A cleared callback is not called.
  c->SetThreadAvailableCb(Pool::ThreadAvailableCb());
  calls.clear();
  mgr.UnregisterPool(b);
  EXPECT_TRUE(calls.empty());
  mgr.UnregisterPool(c);
}

// Several users of one pool (the scan nodes of a fragment instance that
// joins two tables) each add a callback beside the installed one: all are
// called while threads are available, in turn from one further each time,
// and a removed one, or one of a pool reused since, is not called.
TEST_F(ThreadResourceMgrTest, AddedCallbacksShareThePool) {
  ThreadResourceMgr mgr(3);
  Pool* pool = mgr.RegisterPool();
  std::vector<std::string> calls;
  // Each callback takes one free thread, as a scan node starting a scanner
  // thread does.
  auto taker = [&calls](const std::string& name) {
    return [&calls, name](Pool* p) {
      if (p->TryAcquireThreadToken()) calls.push_back(name);
    };
  };
  pool->SetThreadAvailableCb(taker("set"));
  const int a = pool->AddThreadAvailableCb(taker("a"));
  const int b = pool->AddThreadAvailableCb(taker("b"));
  EXPECT_NE(a, b);
  pool->AcquireThreadToken();
  pool->ReleaseThreadToken(true);  // 3 free: each takes one
  EXPECT_EQ((std::vector<std::string>{"set", "a", "b"}), calls);
  // One freed thread: the installed callback first, then the added ones
  // starting one further than last time; none is left for the rest.
  pool->SetThreadAvailableCb(Pool::ThreadAvailableCb());
  calls.clear();
  pool->ReleaseThreadToken(false);
  EXPECT_EQ(std::vector<std::string>{"b"}, calls);
  calls.clear();
  pool->ReleaseThreadToken(false);
  EXPECT_EQ(std::vector<std::string>{"a"}, calls);
  // A removed callback is not called; the other still is.
  pool->RemoveThreadAvailableCb(b);
  calls.clear();
  pool->ReleaseThreadToken(false);
  pool->ReleaseThreadToken(false);
  EXPECT_EQ((std::vector<std::string>{"a", "a"}), calls);
  pool->RemoveThreadAvailableCb(a);
  calls.clear();
  pool->ReleaseThreadToken(false);
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(2, pool->num_optional_threads());
  pool->ReleaseThreadToken(false);
  pool->ReleaseThreadToken(false);
  pool->AddThreadAvailableCb(taker("gone"));
  mgr.UnregisterPool(pool);
  // Reused, the pool has no callback of its previous user.
  Pool* again = mgr.RegisterPool();
  ASSERT_EQ(pool, again);
  again->AcquireThreadToken();
  again->ReleaseThreadToken(true);
  EXPECT_TRUE(calls.empty());
  mgr.UnregisterPool(again);
}

TEST_F(ThreadResourceMgrTest, ReusedPoolComesBackReset) {
  ThreadResourceMgr mgr(10);
  Pool* a = mgr.RegisterPool();
  Pool* b = mgr.RegisterPool();
  a->AcquireThreadToken();
  ASSERT_TRUE(a->TryAcquireThreadToken());
  a->ReserveOptionalTokens(7);
  a->set_max_quota(1);
  int calls = 0;
  a->SetThreadAvailableCb([&calls](Pool*) { ++calls; });
  mgr.UnregisterPool(a);
  mgr.UnregisterPool(b);
  // The oldest unregistered object is taken first.
  Pool* again = mgr.RegisterPool();
  ASSERT_EQ(a, again);
  EXPECT_EQ(0, again->num_threads());
  EXPECT_EQ(10, again->quota());
  EXPECT_EQ(10, again->num_available_threads());  // no reservation left
  // No callback survives: a release with threads available calls nothing.
  again->AcquireThreadToken();
  again->ReleaseThreadToken(true);
  EXPECT_EQ(0, calls);
  // A new callback may be installed without clearing first.
  again->SetThreadAvailableCb([](Pool*) {});
  EXPECT_EQ(b, mgr.RegisterPool());
  mgr.UnregisterPool(again);
  mgr.UnregisterPool(b);
}

typedef ThreadResourceMgrTest ThreadResourceMgrDeathTest;

TEST_F(ThreadResourceMgrDeathTest, BrokenInvariants) {
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  ThreadResourceMgr mgr(4);
  Pool* pool = mgr.RegisterPool();
  EXPECT_DEATH(pool->ReleaseThreadToken(false), "num_optional_threads\\(\\) > 0");
  EXPECT_DEATH(pool->ReleaseThreadToken(true), "num_required_threads\\(\\) > 0");
  // An optional token held does not make a required release valid.
  ASSERT_TRUE(pool->TryAcquireThreadToken());
  EXPECT_DEATH(pool->ReleaseThreadToken(true), "num_required_threads\\(\\) > 0");
  EXPECT_DEATH(pool->ReserveOptionalTokens(-1), "num >= 0");
  EXPECT_DEATH(ThreadResourceMgr(-1), "threads_quota >= 0");
  pool->SetThreadAvailableCb([](Pool*) {});
  EXPECT_DEATH(pool->SetThreadAvailableCb([](Pool*) {}), "already set");
  pool->ReleaseThreadToken(false);
  mgr.UnregisterPool(pool);
  EXPECT_DEATH(mgr.UnregisterPool(pool), "not registered");
}

// 15 threads take and return tokens a million times each on one pool, some
// of them required, while the reservation is fixed: the optional count must
// never pass what the quota or the reservation allows, and every count must
// come back to zero.
TEST_F(ThreadResourceMgrTest, ConcurrentAcquireRelease) {
  const int kThreads = 15;
  const int kIterations = 1000000;
  const int kQuota = 4;
  const int kReserved = 6;
  ThreadResourceMgr mgr(kQuota);
  Pool* pool = mgr.RegisterPool();
  pool->ReserveOptionalTokens(kReserved);
  std::atomic<int> max_optional{0};
  std::atomic<int> violations{0};
  std::atomic<int64_t> granted{0};
  RunOnThreads(kThreads, [&](int t) {
    int local_max = 0;
    int64_t local_granted = 0;
    for (int i = 0; i < kIterations; ++i) {
      // Every third thread also holds a required token around its attempt,
      // pushing the total beyond the quota.
      bool required = t % 3 == 0;
      if (required) pool->AcquireThreadToken();
      if (pool->TryAcquireThreadToken()) {
        ++local_granted;
        int optional = pool->num_optional_threads();
        local_max = std::max(local_max, optional);
        if (optional > std::max(kQuota, kReserved)) violations.fetch_add(1);
        pool->ReleaseThreadToken(false);
      }
      if (required) pool->ReleaseThreadToken(true);
    }
    granted.fetch_add(local_granted);
    int seen = max_optional.load();
    while (local_max > seen && !max_optional.compare_exchange_weak(seen, local_max)) {
    }
  });
  EXPECT_EQ(0, violations.load());
  EXPECT_LE(max_optional.load(), kReserved);
  EXPECT_GT(granted.load(), 0);
  EXPECT_EQ(0, pool->num_required_threads());
  EXPECT_EQ(0, pool->num_optional_threads());
  EXPECT_EQ(0, pool->num_threads());
  mgr.UnregisterPool(pool);
}

// Releases on worker threads call the callback, which looks at the pool as
// a scan node's would, while another thread registers and unregisters pools
// (running the callback from the manager's side): the callback runs under
// the pool's lock only, and the counts end at zero.
TEST_F(ThreadResourceMgrTest, CallbackFromConcurrentReleases) {
  ThreadResourceMgr mgr(8);
  Pool* pool = mgr.RegisterPool();
  std::atomic<int64_t> calls{0};
  std::atomic<int> bad_calls{0};
  pool->SetThreadAvailableCb([&](Pool* p) {
    calls.fetch_add(1);
    if (p != pool) bad_calls.fetch_add(1);
  });
  std::atomic<bool> done{false};
  std::thread churn([&] {
    while (!done.load()) {
      Pool* other = mgr.RegisterPool();
      mgr.UnregisterPool(other);
    }
  });
  RunOnThreads(8, [&](int) {
    for (int i = 0; i < 20000; ++i) {
      if (pool->TryAcquireThreadToken()) pool->ReleaseThreadToken(false);
    }
  });
  done.store(true);
  churn.join();
  EXPECT_GT(calls.load(), 0);
  EXPECT_EQ(0, bad_calls.load());
  EXPECT_EQ(0, pool->num_threads());
  pool->SetThreadAvailableCb(Pool::ThreadAvailableCb());
  mgr.UnregisterPool(pool);
}

}  // namespace
}  // namespace orvex
