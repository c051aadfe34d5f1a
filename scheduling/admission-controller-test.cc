// Copyright (c) the Orvex developers.
//
// Admission decisions over hand-set cluster totals, the queue and its
// admission thread, the pool statistics topic, and a property test of the
// metric balances over random sequences, all on one controller with a fake
// pool service and hand-fed topic deltas (no statestore).

#include "scheduling/admission-controller.h"
#include "scheduling/admission-test-util.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "util/object-pool.h"
#include "rpc/thrift-util.h"
#include "runtime/mem-tracker.h"
#include "scheduling/request-pool-service.h"
#include "util/metrics.h"
#include "util/runtime-profile.h"
#include "util/scoped-temp-dir.h"
#include "util/test-util.h"

// TearDown restores only the queue time-out; a test that changes the pool bound has to put it back
// itself. The admission code reads both flags at run time, so a value left behind would reach the
// tests that follow.
DECLARE_int64(queue_wait_timeout_ms);
DECLARE_int64(max_tracked_request_pools);

namespace orvex {
namespace {

// Typed as 64-bit because the estimates and limits below run past 32 bits: 2 * GB is already
// 2147483648.
const int64_t GB = 1024LL * 1024 * 1024;
const int64_t MB = 1024LL * 1024;
// The identity handed to each controller. It becomes the last part of the topic keys this daemon
// publishes, so "P" turns into "P!orvexd@self:22000", and an incoming entry that carries it is an
// echo, not another daemon's share.
const char* kSelf = "orvexd@self:22000";

// One query: its schedule with a cluster estimate of per_host x hosts, and
// the profile and timeline admission writes to.
struct Query {
  // The per-host figure goes in as the MEM_LIMIT query option and the host count multiplies it, so
  // GB on 2 hosts is judged as "2.00 GB". The id fills both halves of the query id; tests that run
  // several queries at once mostly pass distinct ones.
  Query(const std::string& pool, int64_t per_host, int64_t hosts, int64_t id = 1)
    : profile(&obj_pool, "Summary") {
    events = profile.AddEventSequence("Query Timeline");
    events->Start();
    TUniqueId qid;
    qid.hi = id;
    qid.lo = id;
    TQueryOptions options;
    options.__set_mem_limit(per_host);
    schedule.reset(new QuerySchedule(qid, TQueryExecRequest(), options, "u", &profile, events));
    schedule->set_request_pool(pool);
    schedule->set_num_hosts(hosts);
  }
  // An empty string means admission wrote no result into the profile at all, which the pool
  // service failure test relies on.
  std::string Result() const {
    auto r = profile.GetInfoString("Admission result");
    return r ? *r : "";
  }
  // Drops the times and keeps the labels in order, so that a test can compare the timeline
  // exactly.
  std::vector<std::string> Events() const {
    RuntimeProfile::EventSequence::EventList list;
    events->GetEvents(&list);
    std::vector<std::string> labels;
    for (const auto& e : list) labels.push_back(e.first);
    return labels;
  }
  // Declaration order matters: the profile is built on the object pool, and the schedule holds
  // pointers to the profile and its events. Members are destroyed in reverse, so the schedule goes
  // first and the pool last.
  ObjectPool obj_pool;
  RuntimeProfile profile;
  RuntimeProfile::EventSequence* events;
  std::unique_ptr<QuerySchedule> schedule;
};

// Folds success and failure into one string, so tables can state an expected outcome in a single
// column and a mismatch prints the full error text.
std::string Outcome(const Status& s) { return s.ok() ? "OK" : s.GetErrorMsg(); }

// Looks up a name such as "admission-controller.P.local-admitted". A metric that does not exist
// yields -12345, a value no counter here reaches, so a missing metric fails a comparison with 0
// instead of passing it. The metric must be a 64-bit integer one, or the cast gives null.
int64_t Counter(Metrics* metrics, const std::string& pool, const std::string& name) {
  Metrics::GenericMetric* m = metrics->FindMetric("admission-controller." + pool + "." + name);
  if (m == nullptr) return -12345;
  return dynamic_cast<Metrics::PrimitiveMetric<int64_t>*>(m)->value();
}


// An admission thread the system refuses is an error the scheduler's start
// returns (queued queries would never leave their queue), not the thread
// library's exception out of the constructor.
void StartAdmissionUnderALimit() {
  InitThreadingOnce();
  std::atomic<bool> stop{false};
  // Takes up the threads the process may still start, so the controller's own thread meets a real
  // refusal from the system. They stay until the stop flag is set.
  std::vector<std::unique_ptr<Thread>> held = ExhaustThreadsForTest(&stop);
  {
    // The pool service and the registry are declared before the controller that points to them, so
    // they outlive it when the block ends.
    FakePools pools;
    Metrics metrics;
    AdmissionController controller(&pools, &metrics, kSelf);
    // The tail is the system's text for EAGAIN, the error thread creation returns when a limit on
    // threads is reached. The comparison covers the whole message, thread category and name
    // included.
    const std::string want =
        "Could not start thread scheduling:admission-thread: Resource temporarily unavailable";
    if (controller.start_status().GetErrorMsg() != want) {
      std::cerr << "got '" << controller.start_status().GetErrorMsg() << "'" << std::endl;
      // Leaves without running destructors or exit handlers: the held threads are still running
      // here, and an ordinary exit would tear down state under them.
      _exit(1);
    }
  }
  // Must come before the joins, which would otherwise wait for threads that have no reason to end.
  stop = true;
  for (const std::unique_ptr<Thread>& thread : held) thread->Join();
  // With room again the thread starts.
  if (!WaitFor([] {
        // Each attempt builds a new controller, because the start status belongs to one
        // construction. Retrying allows for room that comes back only some time after the joins.
        FakePools pools;
        Metrics metrics;
        AdmissionController controller(&pools, &metrics, kSelf);
        return controller.start_status().ok();
      })) {
    _exit(1);
  }
  // The parent test expects exactly this code; a failure above leaves with 1.
  _exit(0);
}

// The body runs in a child process, so using up the threads there does not starve the test runner.
// The "threadsafe" style starts the binary afresh for the child instead of carrying on from a bare
// fork, which matters for code that starts threads itself.
TEST(AdmissionThreadLimitDeathTest, AThreadTheSystemRefusesIsAnError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(StartAdmissionUnderALimit(), ::testing::ExitedWithCode(0), "");
}

// Gives each test a controller of its own on a new registry and a fake pool service. Tests set
// limits in the pool service, feed other daemons' figures through topic updates, and read the
// result from the statistics, the metrics and the query profile.
class AdmissionTest : public testing::Test {
 protected:
  void SetUp() override {
    InitThreadingOnce();
    // Pretends 2^50 bytes of physical memory, far above the estimates used here, so that the size
    // of the machine running the test cannot influence a decision.
    QuerySchedule::SetPhysicalMemForTests(1LL << 50);
    saved_timeout_ = FLAGS_queue_wait_timeout_ms;
    metrics_.reset(new Metrics());
    controller_.reset(new AdmissionController(&pools_, metrics_.get(), kSelf));
  }
  void TearDown() override {
    // The controller goes first, so that it works under the test's own settings for as long as it
    // exists; only then are the flag and the memory size put back.
    controller_.reset();
    FLAGS_queue_wait_timeout_ms = saved_timeout_;
    QuerySchedule::SetPhysicalMemForTests(0);
  }
  // Sets the entries of another daemon 'backend' for 'pool'.
  void Remote(const std::string& pool, const std::string& backend, const TPoolStats& s) {
    // Goes through the same entry point as a real statestore update, so a test also covers key
    // parsing and the rebuilding of totals. What the controller wants to publish in return is
    // dropped.
    std::vector<TTopicDelta> out;
    controller_->UpdatePoolStats(
        Delta({Item(AdmissionController::BuildPoolTopicKey(pool, backend), s)}), &out);
  }
  // An update without any incoming topic. It still publishes changed pools, so a pending
  // publication is used up here, and tests also use it to prompt another pass over the queues.
  void Tick() {
    std::vector<TTopicDelta> out;
    controller_->UpdatePoolStats(StatestoreSubscriber::TopicDeltaMap(), &out);
  }
  // Takes a pointer to the member, so one helper reads any counter, as in Local("P",
  // &TPoolStats::num_queued). The figure covers this daemon alone, without the shares of others.
  int64_t Local(const std::string& pool, int64_t TPoolStats::*field) {
    return controller_->GetLocalStatsForTests(pool).*field;
  }

  // Kept in this order so that the controller, which holds pointers to the other two, is destroyed
  // before them.
  FakePools pools_;
  std::unique_ptr<Metrics> metrics_;
  std::unique_ptr<AdmissionController> controller_;
  int64_t saved_timeout_ = 0;
};

// Decisions

const char* kLongMemText =
    "Rejected query from pool P : request memory estimate 2.00 GB is greater than pool limit "
    "2.00 GB.\n\nIf the memory estimate appears to be too high, use the MEM_LIMIT query option "
    "to override the memory estimates in admission decisions. Check the explain plan for "
    "warnings about missing stats. Running COMPUTE STATS may help. You may also consider using "
    "query hints to manually improve the plan.\n\nSee the Orvex documentation for more details "
    "regarding the MEM_LIMIT query option, table stats, and query hints. If the memory estimate "
    "is still too high, consider modifying the query to reduce the memory impact or increasing "
    "the available memory.";

// Each row gets a new controller, gives the pool its limits, lets one other daemon report the
// load, and submits a single query on two hosts. The row then checks the returned text, the
// profile, the timeline and the counters, so a decision and its bookkeeping cannot drift apart.
TEST_F(AdmissionTest, DecisionTable) {
  // The queue time-out is 0, so a queued query comes back at once with the
  // reason it was queued for.
  FLAGS_queue_wait_timeout_ms = 0;
  const std::string queued = "Admission for query exceeded timeout 0ms. Queued reason: ";
  struct Row {
    const char* name;
    // Limits are running queries, queued queries and memory. For running queries and memory -1
    // means no limit and 0 disables the pool; for the queue, a negative value leaves no room at
    // all, just as 0 does.
    TPoolConfigResult limits;
    // The figures are running, queued, memory used and memory estimated. They come from another
    // daemon, so they weigh on the decision but never show up in the local statistics.
    TPoolStats remote;
    int64_t per_host;  // x 2 hosts
    std::string outcome;
    const char* result;
  };
  // The pool's memory is the larger of usage and estimate: max(1, 3) GB and max(3, 1) GB both
  // count as 3 GB, and 3 + 2 reaches the 5 GB limit. Reaching it is enough to queue; one more byte
  // of limit admits. A query that reaches the limit on its own is rejected, as waiting cannot
  // help. In the saturated row 2^63 - 1 bytes print as 8589934592.00 GB, and adding 2 GB must not
  // wrap to a negative sum that would admit.
  const Row rows[] = {
      {"running at the limit", Limits(2, 10, -1), Stats(2, 0, 0, 0), GB,
       queued + "number of running queries 2 is over limit 2", "Timed out (queued)"},
      {"memory exactly at the limit", Limits(-1, 10, 5 * GB), Stats(0, 0, GB, 3 * GB), GB,
       queued + "query memory estimate 2.00 GB plus current pool memory estimate 3.00 GB is "
                "over pool memory limit 5.00 GB",
       "Timed out (queued)"},
      {"usage counts when above the estimate", Limits(-1, 10, 5 * GB), Stats(0, 0, 3 * GB, GB),
       GB,
       queued + "query memory estimate 2.00 GB plus current pool memory estimate 3.00 GB is "
                "over pool memory limit 5.00 GB",
       "Timed out (queued)"},
      {"one byte below the limit", Limits(-1, 10, 5 * GB + 1), Stats(0, 0, GB, 3 * GB), GB, "OK",
       "Admitted immediately"},
      {"own estimate at the limit", Limits(-1, 10, 2 * GB), Stats(0, 0, 0, 0), GB, kLongMemText,
       "Rejected"},
      {"no queue", Limits(1, 0, -1), Stats(1, 0, 0, 0), GB,
       "Rejected query from pool P : queue full, limit=0, num_queued=0", "Rejected"},
      {"negative queue limit", Limits(1, -1, -1), Stats(1, 0, 0, 0), GB,
       "Rejected query from pool P : queue full, limit=-1, num_queued=0", "Rejected"},
      {"queue full", Limits(1, 3, -1), Stats(1, 3, 0, 0), GB,
       "Rejected query from pool P : queue full, limit=3, num_queued=3", "Rejected"},
      {"requests limit 0 before memory", Limits(0, 10, GB), Stats(0, 0, 0, 0), GB,
       "Rejected query from pool P : disabled by requests limit set to 0", "Rejected"},
      {"mem limit 0", Limits(5, 10, 0), Stats(0, 0, 0, 0), GB,
       "Rejected query from pool P : disabled by mem limit set to 0", "Rejected"},
      {"cluster queue not empty", Limits(5, 10, -1), Stats(0, 3, 0, 0), GB,
       queued + "queue is not empty (size 3); queued queries are executed first",
       "Timed out (queued)"},
      {"no own limits, cluster queue not empty", Limits(-1, 10, -1), Stats(7, 3, 0, 0), GB, "OK",
       "Admitted immediately"},
      {"saturated remote memory", Limits(-1, 10, 5 * GB),
       Stats(0, 0, 0, std::numeric_limits<int64_t>::max()), GB,
       queued + "query memory estimate 2.00 GB plus current pool memory estimate 8589934592.00 "
                "GB is over pool memory limit 5.00 GB",
       "Timed out (queued)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The old controller is dropped before the registry it points to is replaced.
    controller_.reset();
    metrics_.reset(new Metrics());
    controller_.reset(new AdmissionController(&pools_, metrics_.get(), kSelf));
    // In some rows there is room for the query, for example 0 running of 5 behind a queue of 3.
    // Without the pause the admission thread could admit it before its wait of 0 ms ends, and the
    // outcome would depend on timing.
    controller_->SetDequeuePausedForTests(true);
    pools_.Set("P", row.limits);
    Remote("P", "orvexd@other:22000", row.remote);
    Query q("P", row.per_host, 2);
    EXPECT_EQ(row.outcome, Outcome(controller_->AdmitQuery(q.schedule.get())));
    EXPECT_EQ(row.result, q.Result());
    // Both events are expected for every outcome, so a rejected or timed-out query closes its
    // timeline as an admitted one does.
    EXPECT_EQ((std::vector<std::string>{"Submit for admission", "Completed admission"}),
              q.Events());
    bool admitted = row.outcome == "OK";
    EXPECT_EQ(admitted, q.schedule->is_admitted());
    EXPECT_EQ(admitted ? 1 : 0, Local("P", &TPoolStats::num_running));
    EXPECT_EQ(0, Local("P", &TPoolStats::num_queued));
    // Exactly one of admitted, rejected and queued is 1 in each row. A query that times out was
    // queued before, so it counts under both queued and timed out.
    EXPECT_EQ(admitted ? 1 : 0, Counter(metrics_.get(), "P", "local-admitted"));
    bool rejected = std::string(row.result) == "Rejected";
    EXPECT_EQ(rejected ? 1 : 0, Counter(metrics_.get(), "P", "local-rejected"));
    EXPECT_EQ(!admitted && !rejected ? 1 : 0, Counter(metrics_.get(), "P", "local-queued"));
    EXPECT_EQ(!admitted && !rejected ? 1 : 0, Counter(metrics_.get(), "P", "local-timed-out"));
    // Called for refused queries too: the release has to succeed without subtracting anything, or
    // the local figures would fall below zero in those rows.
    EXPECT_TRUE(controller_->ReleaseQuery(*q.schedule).ok());
    EXPECT_EQ(0, Local("P", &TPoolStats::num_running));
    EXPECT_EQ(0, Local("P", &TPoolStats::mem_estimate));
  }
}

// The failure has to come back before any trace is left: no timeline event, no profile entry, no
// pool and hence no metrics for it.
TEST_F(AdmissionTest, PoolServiceFailureTouchesNothing) {
  pools_.failing.insert("P");
  Query q("P", GB, 1);
  EXPECT_EQ("no limits for P", Outcome(controller_->AdmitQuery(q.schedule.get())));
  EXPECT_TRUE(q.Events().empty());
  EXPECT_EQ("", q.Result());
  EXPECT_EQ(nullptr, metrics_->FindMetric("admission-controller.P.local-admitted"));
  EXPECT_EQ(0u, controller_->NumPoolsForTests());
}

// Queue

// Runs AdmitQuery on its own thread.
// The waiter whose AdmitQuery runs on this thread (thread ids are reused).
thread_local int64_t current_waiter = -1;

// Lets a test go on while a query sits in the queue: AdmitQuery blocks its own thread and the
// outcome is collected later. Tests wait until the local queue count rises, or until the outcome
// is there, before they act on it.
struct Waiter {
  Waiter(AdmissionController* c, const std::string& pool, int64_t per_host, int64_t id)
    : id(id), query(new Query(pool, per_host, 1, id)) {
    QuerySchedule* s = query->schedule.get();
    // The explicit launch policy is needed: a deferred call would run only when someone asks for
    // the outcome, so the query would never enter the queue and done() would never turn true.
    outcome = std::async(std::launch::async, [c, s, id]() {
                // Set inside the lambda because the variable is per thread; set outside, it would
                // mark the test's thread. The fake clock reads it to learn which query has entered
                // the queue.
                current_waiter = id;
                return Outcome(c->AdmitQuery(s));
              }).share();
  }
  const int64_t id;
  // A wait of zero seconds only polls, so asking never blocks the test.
  bool done() { return outcome.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
  std::unique_ptr<Query> query;
  // Shared, because tests read the outcome more than once and a plain future gives it up on the
  // first read. Being declared last it is destroyed first, and letting go of the last reference to
  // an async result blocks until the call returns, so the query outlives the thread that uses it.
  std::shared_future<std::string> outcome;
};

// With one slot, each release can let in just one query, so the order of admission shows directly.
TEST_F(AdmissionTest, ArrivalOrderWithinPool) {
  pools_.Set("P", Limits(1, 10, -1));
  Query first("P", GB, 1);
  ASSERT_TRUE(controller_->AdmitQuery(first.schedule.get()).ok());
  std::vector<std::unique_ptr<Waiter>> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back(new Waiter(controller_.get(), "P", GB, 10 + i));
    // Each waits before the next arrives, so the arrival order is known.
    ASSERT_TRUE(Eventually([&] { return Local("P", &TPoolStats::num_queued) == i + 1; }));
  }
  const QuerySchedule* running = first.schedule.get();
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(controller_->ReleaseQuery(*running).ok());
    EXPECT_EQ("OK", waiters[i]->outcome.get());
    EXPECT_EQ("Admitted (queued)", waiters[i]->query->Result());
    // The query just admitted holds the only slot, so a later one that is already done would have
    // overtaken the queue or broken the limit.
    for (int j = i + 1; j < 4; ++j) EXPECT_FALSE(waiters[j]->done()) << j;
    running = waiters[i]->query->schedule.get();
  }
  ASSERT_TRUE(controller_->ReleaseQuery(*running).ok());
  // Five admissions are the first query plus the four from the queue; only those four count as
  // dequeued, while all five complete.
  EXPECT_EQ(5, Counter(metrics_.get(), "P", "local-admitted"));
  EXPECT_EQ(4, Counter(metrics_.get(), "P", "local-dequeued"));
  EXPECT_EQ(5, Counter(metrics_.get(), "P", "local-completed"));
}

TEST_F(AdmissionTest, MemoryOnlyPoolHeadBlocksTheRest) {
  pools_.Set("M", Limits(-1, 10, 10 * GB));
  // Leaves 4 GB of the 10 GB limit, too little for the 5 GB query that queues next.
  Query big("M", 6 * GB, 1);
  ASSERT_TRUE(controller_->AdmitQuery(big.schedule.get()).ok());
  Waiter b(controller_.get(), "M", 5 * GB, 2);
  ASSERT_TRUE(Eventually([&] { return Local("M", &TPoolStats::num_queued) == 1; }));
  // On its own it would fit, 6 + 1 = 7 GB, but it arrives behind a waiting query and therefore has
  // to queue.
  Waiter c(controller_.get(), "M", GB, 3);
  ASSERT_TRUE(Eventually([&] { return Local("M", &TPoolStats::num_queued) == 2; }));
  Waiter d(controller_.get(), "M", 3 * GB, 4);
  ASSERT_TRUE(Eventually([&] { return Local("M", &TPoolStats::num_queued) == 3; }));
  // A pass that can admit nothing: the head (5 GB on 6 GB) does not fit and
  // the 1 GB query behind it, which would, keeps waiting.
  Tick();
  Tick();
  EXPECT_EQ(3, Local("M", &TPoolStats::num_queued));
  EXPECT_FALSE(c.done());
  // After the release the pass tries the queue in order and stops at the
  // first that does not fit: 5 + 1 GB fit, 5 + 1 + 3 GB = 9 GB fit, all in.
  ASSERT_TRUE(controller_->ReleaseQuery(*big.schedule).ok());
  EXPECT_EQ("OK", b.outcome.get());
  EXPECT_EQ("OK", c.outcome.get());
  EXPECT_EQ("OK", d.outcome.get());
  EXPECT_EQ(9 * GB, Local("M", &TPoolStats::mem_estimate));
  // Another of 2 GB would bring the estimate to 11 GB: it waits.
  FLAGS_queue_wait_timeout_ms = 0;
  Query e("M", 2 * GB, 1);
  EXPECT_EQ(
      "Admission for query exceeded timeout 0ms. Queued reason: query memory estimate 2.00 GB "
      "plus current pool memory estimate 9.00 GB is over pool memory limit 10.00 GB",
      Outcome(controller_->AdmitQuery(e.schedule.get())));
  for (Waiter* w : {&b, &c, &d}) ASSERT_TRUE(controller_->ReleaseQuery(*w->query->schedule).ok());
  EXPECT_EQ(0, Local("M", &TPoolStats::mem_estimate));
  EXPECT_EQ(0, Counter(metrics_.get(), "M", "local-mem-estimate"));
}

// The free slots are shared out by each daemon's part of the cluster-wide queue, so that daemons
// deciding separately do not together admit more than the pool allows.
TEST_F(AdmissionTest, ProportionalSplit) {
  // This daemon has 'local' queued, another daemon 'remote'; the pool allows
  // 10 and 6 run elsewhere: 4 free slots.
  struct Row {
    int local;
    int remote;
    int64_t dequeued;
  };
  // The share is free slots x local / (local + remote): 4 x 3/4 = 3, 4 x 1/4 = 1, 4 x 2/8 = 1 and
  // 4 x 4/8 = 2.
  for (const Row& row : {Row{3, 1, 3}, Row{1, 3, 1}, Row{2, 6, 1}, Row{4, 4, 2}}) {
    SCOPED_TRACE(row.local);
    metrics_.reset(new Metrics());
    controller_.reset(new AdmissionController(&pools_, metrics_.get(), kSelf));
    pools_.Set("P", Limits(10, 100, -1));
    // Full at first, so the local queries queue.
    Remote("P", "orvexd@other:22000", Stats(10, row.remote, 0, 0));
    std::vector<std::unique_ptr<Waiter>> waiters;
    for (int i = 0; i < row.local; ++i) {
      waiters.emplace_back(new Waiter(controller_.get(), "P", MB, 100 + i));
      ASSERT_TRUE(Eventually([&] { return Local("P", &TPoolStats::num_queued) == i + 1; }));
    }
    // Holds the admission thread while the new totals go in, so that dequeuing starts only once
    // the update is complete.
    controller_->SetDequeuePausedForTests(true);
    Remote("P", "orvexd@other:22000", Stats(6, row.remote, 0, 0));
    controller_->SetDequeuePausedForTests(false);
    ASSERT_TRUE(Eventually([&] {
      return Counter(metrics_.get(), "P", "local-dequeued") == row.dequeued;
    }));
    EXPECT_EQ(row.dequeued, Counter(metrics_.get(), "P", "local-dequeued"));
    // What exceeds the share stays queued although slots are still free: with 4 here and 4
    // elsewhere, two leave and two wait for the other daemon to take its part.
    EXPECT_EQ(row.local - row.dequeued, Local("P", &TPoolStats::num_queued));
    for (int i = 0; i < row.local; ++i) {
      // The queue is served in arrival order, so the admitted ones are the first of the vector.
      if (i < row.dequeued) {
        EXPECT_EQ("OK", waiters[i]->outcome.get());
      } else {
        EXPECT_FALSE(waiters[i]->done());
      }
    }
    // The rest leave when the other daemon's queries are gone.
    Remote("P", "orvexd@other:22000", Stats(0, 0, 0, 0));
    for (auto& w : waiters) EXPECT_EQ("OK", w->outcome.get());
    for (auto& w : waiters) ASSERT_TRUE(controller_->ReleaseQuery(*w->query->schedule).ok());
  }
}

// Replaces both the wait and the clock, so the time-out happens without real waiting and the
// measured time is exact.
TEST_F(AdmissionTest, TimeOutRestoresCountersAndMeasuresMonotonicWait) {
  pools_.Set("P", Limits(1, 10, -1));
  int64_t now = 1000;
  controller_->SetQueueWaitForTests(
      [&now](Promise<bool>*, int64_t timeout_ms, bool* timed_out) {
        // The test does not set the flag, so this is the value the process runs with; the same
        // number appears in the error text below.
        EXPECT_EQ(60000, timeout_ms);
        now += 250;
        *timed_out = true;
      },
      [&now]() { return now; });
  Query running("P", GB, 1);
  ASSERT_TRUE(controller_->AdmitQuery(running.schedule.get()).ok());
  // Taken while the first query runs, so the snapshots hold one running query and its 1 GB. The
  // timed-out query has to leave exactly this behind.
  TPoolStats before_local = controller_->GetLocalStatsForTests("P");
  TPoolStats before_total = controller_->GetClusterTotalsForTests("P");
  Query waiting("P", GB, 1, 2);
  EXPECT_EQ(
      "Admission for query exceeded timeout 60000ms. Queued reason: number of running queries 1 "
      "is over limit 1",
      Outcome(controller_->AdmitQuery(waiting.schedule.get())));
  EXPECT_EQ("Timed out (queued)", waiting.Result());
  EXPECT_EQ((std::vector<std::string>{"Submit for admission", "Completed admission"}),
            waiting.Events());
  EXPECT_EQ(before_local, controller_->GetLocalStatsForTests("P"));
  EXPECT_EQ(before_total, controller_->GetClusterTotalsForTests("P"));
  EXPECT_EQ(1, Counter(metrics_.get(), "P", "local-timed-out"));
  EXPECT_EQ(1, Counter(metrics_.get(), "P", "local-queued"));
  // The injected clock moves from 1000 to 1250 during the wait. A wait measured with any other
  // clock would not give 250.
  EXPECT_EQ(250, Counter(metrics_.get(), "P", "local-time-in-queue-ms"));
  // Releasing the timed-out query changes nothing.
  EXPECT_TRUE(controller_->ReleaseQuery(*waiting.schedule).ok());
  EXPECT_EQ(before_local, controller_->GetLocalStatsForTests("P"));
  // Only a query that was admitted may count as completed, or admitted and completed would no
  // longer balance.
  EXPECT_EQ(0, Counter(metrics_.get(), "P", "local-completed"));
  ASSERT_TRUE(controller_->ReleaseQuery(*running.schedule).ok());
}

TEST_F(AdmissionTest, ReleaseOfRejectedQueryChangesNothing) {
  pools_.Set("P", Limits(0, 10, -1));
  Query q("P", GB, 1);
  EXPECT_FALSE(controller_->AdmitQuery(q.schedule.get()).ok());
  EXPECT_TRUE(controller_->ReleaseQuery(*q.schedule).ok());
  EXPECT_EQ(TPoolStats(), controller_->GetLocalStatsForTests("P"));
  EXPECT_EQ(0, Counter(metrics_.get(), "P", "local-completed"));
}

// The release gives back what the admission counted, even when the
// schedule's estimate has changed meanwhile (here its host count), both for
// a query admitted at once and for one admitted from the queue.
TEST_F(AdmissionTest, ReleaseGivesBackWhatWasCounted) {
  pools_.Set("P", Limits(1, 10, -1));
  // Counted as 3 x 1 GB on admission. The host count then becomes 7, and a release that recomputed
  // the estimate would subtract 7 GB and leave a wrong total.
  Query first("P", GB, 3, 1);
  ASSERT_TRUE(controller_->AdmitQuery(first.schedule.get()).ok());
  Query second("P", GB, 2, 2);
  Status second_status;
  // The status is written by this thread and read only after the join, which orders the two
  // accesses.
  std::thread waiter([&] { second_status = controller_->AdmitQuery(second.schedule.get()); });
  while (Local("P", &TPoolStats::num_queued) == 0) std::this_thread::yield();
  first.schedule->set_num_hosts(7);
  ASSERT_TRUE(controller_->ReleaseQuery(*first.schedule).ok());
  waiter.join();
  ASSERT_TRUE(second_status.ok()) << second_status.GetErrorMsg();
  // The first query's 3 GB are gone and the second was counted with 2 hosts. Its host count
  // changes to 9 afterwards, and the release still has to take off 2 GB.
  EXPECT_EQ(2 * GB, Local("P", &TPoolStats::mem_estimate));
  second.schedule->set_num_hosts(9);
  ASSERT_TRUE(controller_->ReleaseQuery(*second.schedule).ok());
  EXPECT_EQ(TPoolStats(), controller_->GetLocalStatsForTests("P"));
  EXPECT_EQ(TPoolStats(), controller_->GetClusterTotalsForTests("P"));
  EXPECT_EQ(0, Counter(metrics_.get(), "P", "local-mem-estimate"));
  EXPECT_EQ(0, Counter(metrics_.get(), "P", "cluster-mem-estimate"));

  // A later controller on the same registry goes on counting from the
  // figures it finds there.
  controller_.reset(new AdmissionController(&pools_, metrics_.get(), kSelf));
  Query third("P", GB, 1, 3);
  ASSERT_TRUE(controller_->AdmitQuery(third.schedule.get()).ok());
  ASSERT_TRUE(controller_->ReleaseQuery(*third.schedule).ok());
  // Two queries under the earlier controller and one under this one. The third was admitted at
  // once, so the dequeued count stays at 1.
  EXPECT_EQ(3, Counter(metrics_.get(), "P", "local-admitted"));
  EXPECT_EQ(3, Counter(metrics_.get(), "P", "local-completed"));
  EXPECT_EQ(1, Counter(metrics_.get(), "P", "local-dequeued"));
}

// A query already in the queue is judged by the limits in force when it is looked at, not by those
// it was queued under.
TEST_F(AdmissionTest, LimitsChangedWhileQueriesWait) {
  struct Row {
    TPoolConfigResult new_limits;
    std::string waiting_outcome;
  };
  const Row rows[] = {
      {Limits(0, 10, -1), "Rejected query from pool P : disabled by requests limit set to 0"},
      {Limits(5, 10, 0), "Rejected query from pool P : disabled by mem limit set to 0"},
      {Limits(-1, 10, -1), "OK"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.waiting_outcome);
    metrics_.reset(new Metrics());
    controller_.reset(new AdmissionController(&pools_, metrics_.get(), kSelf));
    pools_.Set("P", Limits(1, 10, -1));
    Query running("P", GB, 1);
    ASSERT_TRUE(controller_->AdmitQuery(running.schedule.get()).ok());
    Waiter a(controller_.get(), "P", GB, 2);
    ASSERT_TRUE(Eventually([&] { return Local("P", &TPoolStats::num_queued) == 1; }));
    Waiter b(controller_.get(), "P", GB, 3);
    ASSERT_TRUE(Eventually([&] { return Local("P", &TPoolStats::num_queued) == 2; }));
    // The next query brings the new limits; the next pass applies them to
    // the queue.
    pools_.Set("P", row.new_limits);
    Query next("P", GB, 1, 4);
    // Admission asks the pool service for the limits, so this call is what brings the new ones
    // into the controller; changing the fake service alone does not touch the waiting queries.
    Status next_status = controller_->AdmitQuery(next.schedule.get());
    Tick();
    EXPECT_EQ(row.waiting_outcome, a.outcome.get());
    EXPECT_EQ(row.waiting_outcome, b.outcome.get());
    EXPECT_EQ(0, Local("P", &TPoolStats::num_queued));
    bool admitted = row.waiting_outcome == "OK";
    EXPECT_EQ(admitted ? "Admitted (queued)" : "Rejected", a.query->Result());
    // When the limits are lifted the two waiting queries are dequeued, while the new one enters
    // directly. When the pool is disabled all three are rejected and none is dequeued.
    EXPECT_EQ(admitted ? 2 : 0, Counter(metrics_.get(), "P", "local-dequeued"));
    EXPECT_EQ(admitted ? 0 : 3, Counter(metrics_.get(), "P", "local-rejected"));
    EXPECT_EQ(0, Counter(metrics_.get(), "P", "local-timed-out"));
    // Released whatever their outcome was, since releasing a query that was not admitted has no
    // effect.
    for (Query* q : {&running, a.query.get(), b.query.get(), &next}) {
      ASSERT_TRUE(controller_->ReleaseQuery(*q->schedule).ok());
    }
    EXPECT_EQ(TPoolStats(), controller_->GetLocalStatsForTests("P"));
    (void)next_status;
  }
}

// Takes a controller without a registry through admission, queuing, a remote update, dequeuing,
// rejection, publication and release, since each of these updates metrics when there are any.
TEST_F(AdmissionTest, WithoutMetricRegistry) {
  controller_.reset(new AdmissionController(&pools_, nullptr, kSelf));
  pools_.Set("P", Limits(1, 10, -1));
  Query running("P", GB, 1);
  ASSERT_TRUE(controller_->AdmitQuery(running.schedule.get()).ok());
  Waiter w(controller_.get(), "P", GB, 2);
  ASSERT_TRUE(Eventually([&] { return Local("P", &TPoolStats::num_queued) == 1; }));
  // Three queries now wait in the cluster, one of them here, and one slot becomes free. The local
  // share of 1 x 1/3 is below one, yet the waiting query is expected to be admitted, so a small
  // share must not round down to nothing.
  Remote("P", "orvexd@other:22000", Stats(0, 2, 0, 0));
  ASSERT_TRUE(controller_->ReleaseQuery(*running.schedule).ok());
  EXPECT_EQ("OK", w.outcome.get());
  pools_.Set("P", Limits(0, 10, -1));
  Query rejected("P", GB, 1, 3);
  EXPECT_EQ("Rejected query from pool P : disabled by requests limit set to 0",
            Outcome(controller_->AdmitQuery(rejected.schedule.get())));
  std::vector<TTopicDelta> out;
  controller_->UpdatePoolStats(StatestoreSubscriber::TopicDeltaMap(), &out);
  ASSERT_EQ(1u, out.size());
  ASSERT_TRUE(controller_->ReleaseQuery(*w.query->schedule).ok());
  EXPECT_EQ(TPoolStats(), controller_->GetLocalStatsForTests("P"));
}

// Topic

TEST_F(AdmissionTest, TopicKeys) {
  EXPECT_EQ("a!b!orvexd@h:1", AdmissionController::BuildPoolTopicKey("a!b", "orvexd@h:1"));
  struct Row {
    const char* key;
    bool valid;
    const char* pool;
    const char* backend;
  };
  const Row rows[] = {
      {"a!b!orvexd@h:1", true, "a!b", "orvexd@h:1"},
      {"p!d", true, "p", "d"},
      {"nodelimiter", false, "", ""},
      {"pool!", false, "", ""},
      {"!orvexd@h:1", false, "", ""},
      {"!", false, "", ""},
      {"", false, "", ""},
  };
  for (const Row& row : rows) {
    std::string pool, backend;
    // The outputs are compared only for valid keys; what they hold after a refusal is not checked.
    EXPECT_EQ(row.valid, AdmissionController::SplitPoolTopicKey(row.key, &pool, &backend))
        << row.key;
    if (row.valid) {
      EXPECT_EQ(row.pool, pool);
      EXPECT_EQ(row.backend, backend);
    }
  }
}

// One long sequence on a single controller: each step builds on the totals left by the one before,
// so a step cannot be moved or removed without recomputing those after it.
TEST_F(AdmissionTest, TopicUpdatesAndTotals) {
  const std::string other = "orvexd@other:22000";
  const std::string third = "orvexd@third:22000";
  pools_.Set("a!b", Limits(-1, 10, -1));
  Query q("a!b", GB, 1);
  ASSERT_TRUE(controller_->AdmitQuery(q.schedule.get()).ok());

  // Published under a!b!self and read back as pool a!b of that daemon.
  std::vector<TTopicDelta> out;
  controller_->UpdatePoolStats(StatestoreSubscriber::TopicDeltaMap(), &out);
  ASSERT_EQ(1u, out.size());
  EXPECT_EQ("orvex-request-queue", out[0].topic_name);
  ASSERT_EQ(1u, out[0].topic_entries.size());
  EXPECT_EQ(std::string("a!b!") + kSelf, out[0].topic_entries[0].key);
  TPoolStats published;
  // Passed by pointer to the deserializer, so it is set to the size of the value before each call.
  uint32_t len = out[0].topic_entries[0].value.size();
  ASSERT_TRUE(DeserializeThriftMsg(
                  reinterpret_cast<const uint8_t*>(out[0].topic_entries[0].value.data()), &len,
                  false, &published)
                  .ok());
  EXPECT_EQ(Stats(1, 0, 0, GB), published);

  // Nothing changed: no delta at all.
  out.clear();
  controller_->UpdatePoolStats(StatestoreSubscriber::TopicDeltaMap(), &out);
  EXPECT_TRUE(out.empty());

  // Own entries echoed back, invalid keys and bad values are not counted; a
  // daemon's previous entry stays when its new one is refused.
  out.clear();
  controller_->UpdatePoolStats(
      Delta({Item(std::string("a!b!") + kSelf, Stats(50, 50, 50, 50)),
             Item("a!b!" + other, Stats(2, 1, 10, 20)), Item("nodelimiter", Stats(9, 9, 9, 9)),
             Item("a!b!", Stats(9, 9, 9, 9)), Item("!" + other, Stats(9, 9, 9, 9))}),
      &out);
  EXPECT_TRUE(out.empty());
  // The local share (1, 0, 0, GB) plus the other daemon's (2, 1, 10, 20). Had the echoed entry
  // been counted, 50 more queries would be running.
  EXPECT_EQ(Stats(3, 1, 10, GB + 20), controller_->GetClusterTotalsForTests("a!b"));
  // Three refusals in one update: bytes that do not parse, a negative count and a negative
  // estimate. Each leaves the other daemon's last good entry, and with it the total, as it was.
  controller_->UpdatePoolStats(
      Delta({Item("a!b!" + other, std::string("\x0a\x0b garbage")),
             Item("a!b!" + other, Stats(-1, 0, 0, 0)),
             Item("a!b!" + other, Stats(0, 0, 0, std::numeric_limits<int64_t>::min()))}),
      &out);
  EXPECT_EQ(Stats(3, 1, 10, GB + 20), controller_->GetClusterTotalsForTests("a!b"));
  // The keys without a pool or without a daemon have not created pools either.
  EXPECT_EQ(1u, controller_->NumPoolsForTests());

  // A pool known only from another daemon: zeros locally, totals, gauges.
  controller_->UpdatePoolStats(Delta({Item("elsewhere!" + third, Stats(4, 0, 0, 0))}), &out);
  EXPECT_EQ(TPoolStats(), controller_->GetLocalStatsForTests("elsewhere"));
  EXPECT_EQ(Stats(4, 0, 0, 0), controller_->GetClusterTotalsForTests("elsewhere"));
  EXPECT_EQ(4, Counter(metrics_.get(), "elsewhere", "cluster-num-running"));

  // Saturation: three publishers near 2^63 sum to the maximum, never wrap.
  const int64_t big = std::numeric_limits<int64_t>::max() - 5;
  // Two such values already exceed the signed 64-bit range. A wrapped sum would be negative and
  // look like an idle pool, whereas the maximum keeps the pool full.
  controller_->UpdatePoolStats(Delta({Item("sat!d1", Stats(big, 0, big, big)),
                                      Item("sat!d2", Stats(big, 0, big, big)),
                                      Item("sat!d3", Stats(big, 0, big, big))}),
                               &out);
  TPoolStats sat = controller_->GetClusterTotalsForTests("sat");
  EXPECT_EQ(std::numeric_limits<int64_t>::max(), sat.num_running);
  EXPECT_EQ(std::numeric_limits<int64_t>::max(), sat.mem_estimate);

  // A deletion takes that daemon's share away at the same update.
  controller_->UpdatePoolStats(Delta({Item("a!b!" + third, Stats(1, 0, 0, 0))}), &out);
  // One query here, two on the first daemon and one on the third.
  EXPECT_EQ(4, controller_->GetClusterTotalsForTests("a!b").num_running);
  // The malformed key is ignored, and so is the deletion of this daemon's own entry: the local
  // share is kept by the controller and does not depend on the topic. One local query and the
  // third daemon's one remain.
  controller_->UpdatePoolStats(Delta({}, {"a!b!" + other, "bad", std::string("a!b!") + kSelf}), &out);
  EXPECT_EQ(Stats(2, 0, 0, GB), controller_->GetClusterTotalsForTests("a!b"));

  // A full copy drops every daemon not in it.
  controller_->UpdatePoolStats(Delta({Item("a!b!" + other, Stats(1, 0, 0, 0))}, {}, false),
                               &out);
  // The third daemon is missing from the copy and the other one is back with one query, so the
  // total is 2 again, now made up differently. The count of remote entries below tells the two
  // cases apart.
  EXPECT_EQ(Stats(2, 0, 0, GB), controller_->GetClusterTotalsForTests("a!b"));
  EXPECT_EQ(1u, controller_->GetRemoteStatsForTests("a!b").size());
  // The pool itself remains known with zero totals, and its gauge has to follow down to 0 instead
  // of keeping the last value.
  EXPECT_EQ(TPoolStats(), controller_->GetClusterTotalsForTests("elsewhere"));
  EXPECT_EQ(0, Counter(metrics_.get(), "elsewhere", "cluster-num-running"));

  // The full copy is followed by one republication of the pool with a
  // query here; then no change, no delta.
  out.clear();
  controller_->UpdatePoolStats(StatestoreSubscriber::TopicDeltaMap(), &out);
  ASSERT_EQ(1u, out.size());
  ASSERT_EQ(1u, out[0].topic_entries.size());
  EXPECT_EQ(std::string("a!b!") + kSelf, out[0].topic_entries[0].key);
  out.clear();
  controller_->UpdatePoolStats(StatestoreSubscriber::TopicDeltaMap(), &out);
  EXPECT_TRUE(out.empty());

  // A change of the pool tracker's consumption alone is published.
  MemTracker root(-1, "test-root", nullptr);
  MemTracker* tracker = MemTracker::GetRequestPoolMemTracker("a!b", &root);
  // No query is admitted or released here, so the memory use alone has to mark the pool as
  // changed.
  tracker->Consume(4096);
  controller_->UpdatePoolStats(StatestoreSubscriber::TopicDeltaMap(), &out);
  ASSERT_EQ(1u, out.size());
  ASSERT_EQ(1u, out[0].topic_entries.size());
  len = out[0].topic_entries[0].value.size();
  ASSERT_TRUE(DeserializeThriftMsg(
                  reinterpret_cast<const uint8_t*>(out[0].topic_entries[0].value.data()), &len,
                  false, &published)
                  .ok());
  EXPECT_EQ(Stats(1, 0, 4096, GB), published);
  tracker->Release(4096);
  ASSERT_TRUE(controller_->ReleaseQuery(*q.schedule).ok());
}

// Pool names arrive from other daemons, so both their number and their characters have to be
// handled: the first half checks the bound, the second how such names come out on the metrics
// pages.
TEST_F(AdmissionTest, HostilePoolNamesAndTheBound) {
  FLAGS_max_tracked_request_pools = 50;
  std::vector<TTopicItem> items;
  for (int i = 0; i < 1000; ++i) {
    items.push_back(Item("pool" + std::to_string(i) + "!orvexd@x:1", Stats(1, 0, 0, 0)));
  }
  std::vector<TTopicDelta> out;
  controller_->UpdatePoolStats(Delta(items), &out);
  // The names past the bound are dropped, which keeps memory and the metrics pages from growing
  // with whatever the topic carries.
  EXPECT_EQ(50u, controller_->NumPoolsForTests());
  // A pool this daemon serves itself is still tracked past the bound.
  Query q("own", MB, 1);
  ASSERT_TRUE(controller_->AdmitQuery(q.schedule.get()).ok());
  EXPECT_EQ(51u, controller_->NumPoolsForTests());
  ASSERT_TRUE(controller_->ReleaseQuery(*q.schedule).ok());
  // The fixture does not restore this flag, so the test does it before going on to the second
  // half.
  FLAGS_max_tracked_request_pools = 10000;

  metrics_.reset(new Metrics());
  controller_.reset(new AdmissionController(&pools_, metrics_.get(), kSelf));
  // Markup, both kinds of quotes, an embedded zero byte and bytes that are not valid UTF-8. The
  // third needs its explicit length of 4, or the string would end at the zero byte after one
  // character.
  const std::string hostile[] = {"<script>alert(1)</script>", "q\"uo'te",
                                 std::string("n\0ul", 4), "\xff\xfe bytes"};
  items.clear();
  for (const std::string& name : hostile) items.push_back(Item(name + "!orvexd@x:1", Stats(1, 2, 3, 4)));
  controller_->UpdatePoolStats(Delta(items), &out);
  EXPECT_EQ(4u, controller_->NumPoolsForTests());
  std::stringstream text;
  metrics_->TextCallback(Webserver::ArgumentMap(), &text);
  EXPECT_EQ(std::string::npos, text.str().find("<script>"));
  EXPECT_NE(std::string::npos, text.str().find("&lt;script&gt;"));
  // The JSON page parses with an independent parser and keeps every key.
  ScopedTempDir dir;
  std::string path = dir.path() + "/metrics.json";
  {
    std::ofstream f(path);
    f << metrics_->DebugStringJson();
  }
  std::string cmd = "/usr/bin/python3 -c \"import json,sys; d=json.load(open(sys.argv[1])); "
                    "print(sum(1 for k in d if k.startswith('admission-controller.')))\" " +
                    path;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(nullptr, p);
  char buf[64] = {0};
  ASSERT_NE(nullptr, fgets(buf, sizeof(buf), p));
  EXPECT_EQ(0, pclose(p));
  // Four pools with 15 metrics each make 60 keys. Names that collided after escaping would leave
  // fewer, and adding a metric per pool changes this number.
  EXPECT_EQ(4 * 15, std::stoi(buf));
}

// Two pools that change between updates have to share one topic delta with two entries. The keys
// are compared as a set, so their order is left open.
TEST_F(AdmissionTest, EveryChangedPoolIsPublished) {
  pools_.Set("P", Limits(-1, 10, -1));
  Query a("P", MB, 1);
  Query b("Q", MB, 1, 2);
  ASSERT_TRUE(controller_->AdmitQuery(a.schedule.get()).ok());
  ASSERT_TRUE(controller_->AdmitQuery(b.schedule.get()).ok());
  std::vector<TTopicDelta> out;
  controller_->UpdatePoolStats(StatestoreSubscriber::TopicDeltaMap(), &out);
  ASSERT_EQ(1u, out.size());
  std::set<std::string> keys;
  for (const TTopicItem& item : out[0].topic_entries) keys.insert(item.key);
  EXPECT_EQ((std::set<std::string>{std::string("P!") + kSelf, std::string("Q!") + kSelf}), keys);
  ASSERT_TRUE(controller_->ReleaseQuery(*a.schedule).ok());
  ASSERT_TRUE(controller_->ReleaseQuery(*b.schedule).ok());
}

// A full copy of the topic follows a re-registration, after which the
// statestore holds none of this daemon's entries: the pools with queries
// here are published again at the next update, those without none.
TEST_F(AdmissionTest, FullCopyRepublishesWhatRunsHere) {
  pools_.Set("P", Limits(-1, 10, -1));
  Query a("P", MB, 1);
  Query b("Q", MB, 1, 2);
  ASSERT_TRUE(controller_->AdmitQuery(a.schedule.get()).ok());
  ASSERT_TRUE(controller_->AdmitQuery(b.schedule.get()).ok());
  ASSERT_TRUE(controller_->ReleaseQuery(*b.schedule).ok());
  // Uses up the publication of the changes so far, so that whatever is published later can only
  // come from the full copy.
  Tick();
  std::vector<TTopicDelta> out;
  controller_->UpdatePoolStats(StatestoreSubscriber::TopicDeltaMap(), &out);
  EXPECT_TRUE(out.empty()) << "nothing changed";
  // An empty full copy: as far as the statestore knows, no daemon has any entry.
  controller_->UpdatePoolStats(Delta({}, {}, false), &out);
  controller_->UpdatePoolStats(StatestoreSubscriber::TopicDeltaMap(), &out);
  ASSERT_EQ(1u, out.size());
  ASSERT_EQ(1u, out[0].topic_entries.size());
  EXPECT_EQ(std::string("P!") + kSelf, out[0].topic_entries[0].key);
  TPoolStats published;
  uint32_t len = static_cast<uint32_t>(out[0].topic_entries[0].value.size());
  ASSERT_TRUE(DeserializeThriftMsg(
      reinterpret_cast<const uint8_t*>(out[0].topic_entries[0].value.data()), &len, false,
      &published).ok());
  EXPECT_EQ(Stats(1, 0, 0, MB), published);
  ASSERT_TRUE(controller_->ReleaseQuery(*a.schedule).ok());
}

// Metric balance

// The wait of queued queries on a fake clock: a query waits until the
// admission thread decides or the test makes its time run out.
class FakeQueueClock {
 public:
  // Stands in for the controller's timed wait and blocks until one of two things happens: the
  // promise is set, or the test has marked this query as expired.
  void Wait(Promise<bool>* admitted, bool* timed_out) {
    {
      std::lock_guard<std::mutex> l(lock_);
      // The query is recorded before the entered count goes up, both under the lock, so a test
      // that sees the count rise can already find this query.
      waiting_.insert(admitted);
      queued_waiters_.insert(current_waiter);
      ++entered_;
    }
    while (true) {
      bool not_yet = false;
      // Polls for 2 ms at a time without holding the lock; otherwise one waiting query would block
      // the others and the test's own calls.
      admitted->Get(2, &not_yet);
      std::lock_guard<std::mutex> l(lock_);
      // A decision that has arrived wins over an expiry: the flag is then false even if the query
      // was marked, so an admitted query is never reported as timed out by this wait.
      if (!not_yet || expired_.count(admitted) > 0) {
        *timed_out = not_yet;
        // The pointer must leave both sets before the call returns. The promise may be gone
        // afterwards, and a later one at the same address would start out expired.
        waiting_.erase(admitted);
        expired_.erase(admitted);
        // Time moves only when a wait ends, by 7 ms, so each queued query adds at least that much
        // to the measured queue time.
        now_ += 7;
        return;
      }
    }
  }
  // Makes the time of one waiting query (chosen by 'pick') run out; false
  // when none waits.
  bool ExpireOne(size_t pick) {
    std::lock_guard<std::mutex> l(lock_);
    std::vector<Promise<bool>*> candidates;
    for (Promise<bool>* p : waiting_) {
      // Those already marked but not yet back from their wait are passed over, so each successful
      // call ends a different query's wait.
      if (expired_.count(p) == 0) candidates.push_back(p);
    }
    if (candidates.empty()) return false;
    expired_.insert(candidates[pick % candidates.size()]);
    return true;
  }
  int64_t entered() {
    std::lock_guard<std::mutex> l(lock_);
    return entered_;
  }
  bool WasQueued(int64_t waiter) {
    std::lock_guard<std::mutex> l(lock_);
    return queued_waiters_.count(waiter) > 0;
  }
  int64_t Now() {
    std::lock_guard<std::mutex> l(lock_);
    return now_;
  }

 private:
  std::mutex lock_;
  std::set<Promise<bool>*> waiting_;
  std::set<Promise<bool>*> expired_;
  std::set<int64_t> queued_waiters_;
  int64_t entered_ = 0;
  int64_t now_ = 0;
};

// Runs random admissions, releases, time-outs, topic updates and limit changes, then brings
// everything to rest and checks that the counters add up. The seed fixes the choice of steps, but
// the threads still interleave freely, so the checks are balances and not exact histories.
TEST_F(AdmissionTest, MetricBalanceOverRandomSequences) {
  const std::vector<std::string> pool_names = {"p1", "p2"};
  const std::vector<std::string> others = {"orvexd@b1:1", "orvexd@b2:1"};
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    auto rnd = [&rng](int n) { return static_cast<int>(rng() % n); };
    metrics_.reset(new Metrics());
    controller_.reset(new AdmissionController(&pools_, metrics_.get(), kSelf));
    // Declared before the waiters, so it is destroyed after them and their threads can still use
    // it while they finish.
    FakeQueueClock clock;
    controller_->SetQueueWaitForTests(
        [&clock](Promise<bool>* p, int64_t, bool* timed_out) { clock.Wait(p, timed_out); },
        [&clock]() { return clock.Now(); });
    for (const std::string& p : pool_names) pools_.Set(p, Limits(2, 3, 6 * GB));
    std::vector<std::unique_ptr<Waiter>> waiters;
    std::set<Waiter*> released;
    // Odd seeds keep the limits fixed, which allows the stricter check at the end that no queued
    // query was rejected.
    bool limit_changes = seed % 2 == 0;
    for (int step = 0; step < 300; ++step) {
      // The last operation, the change of limits, is drawn only when the seed allows it.
      // Admissions take two of the numbers, so queries come in about twice as often as they are
      // released.
      int op = rnd(limit_changes ? 6 : 5);
      if (op <= 1) {
        // Read before the thread starts; read later, the count might already include this query
        // and the wait below would never see it rise.
        int64_t before = clock.entered();
        // Estimates of 1 to 3 GB against a limit of 6 GB, 2 running and 3 queued let either limit
        // bind and the queue fill up.
        waiters.emplace_back(new Waiter(controller_.get(), pool_names[rnd(2)],
                                        (1 + rnd(3)) * GB, 1000 + step));
        Waiter* w = waiters.back().get();
        // Decided, or waiting in the queue, before the next step.
        ASSERT_TRUE(Eventually([&] { return w->done() || clock.entered() > before; }));
      } else if (op == 2) {
        std::vector<Waiter*> running;
        for (auto& w : waiters) {
          // Asks done() first, because reading the outcome of a query still in the queue would
          // block the test thread.
          if (w->done() && w->outcome.get() == "OK" && released.count(w.get()) == 0) {
            running.push_back(w.get());
          }
        }
        if (running.empty()) continue;
        Waiter* w = running[rnd(running.size())];
        ASSERT_TRUE(controller_->ReleaseQuery(*w->query->schedule).ok());
        released.insert(w);
      } else if (op == 3) {
        clock.ExpireOne(rng());
      } else if (op == 4) {
        const std::string& pool = pool_names[rnd(2)];
        const std::string& other = others[rnd(2)];
        std::string key = AdmissionController::BuildPoolTopicKey(pool, other);
        std::vector<TTopicDelta> out;
        // One in four is a deletion, one in four a full copy, which also drops the other daemon's
        // entries, and the remaining half are ordinary changes.
        int kind = rnd(4);
        if (kind == 0) {
          controller_->UpdatePoolStats(Delta({}, {key}), &out);
        } else if (kind == 1) {
          controller_->UpdatePoolStats(
              Delta({Item(key, Stats(rnd(3), rnd(2), rnd(3) * GB, rnd(3) * GB))}, {}, false),
              &out);
        } else {
          controller_->UpdatePoolStats(
              Delta({Item(key, Stats(rnd(3), rnd(2), rnd(3) * GB, rnd(3) * GB))}), &out);
        }
        // After each update every total is the local share plus the others'.
        for (const std::string& p : pool_names) {
          TPoolStats local, total;
          std::unordered_map<std::string, TPoolStats> remote;
          // Local share, total and remote entries are fetched in one call. Separate calls could
          // have an admission by the controller's thread between them and show a difference that
          // never existed.
          controller_->GetPoolStateForTests(p, &local, &total, &remote);
          TPoolStats sum = local;
          for (const auto& r : remote) {
            sum.num_running += r.second.num_running;
            sum.num_queued += r.second.num_queued;
            sum.mem_usage += r.second.mem_usage;
            sum.mem_estimate += r.second.mem_estimate;
          }
          EXPECT_EQ(sum, total) << p << " step " << step;
        }
      } else {
        const int64_t choices[] = {-1, 0, 1, 2, 3};
        // Any of the three limits may turn to 0 and disable the pool or its queue, so queries
        // already waiting can be rejected.
        pools_.Set(pool_names[rnd(2)],
                   Limits(choices[rnd(5)], choices[rnd(5)], choices[rnd(5)] * 3 * GB));
      }
    }
    // Quiescence: the other daemons leave, every waiting query runs out of
    // time, every admitted query is released.
    std::vector<TTopicDelta> out;
    // With the remote shares gone, the cluster totals have to equal the local ones and can reach
    // zero below.
    controller_->UpdatePoolStats(Delta({}, {}, false), &out);
    for (auto& w : waiters) {
      // Repeated because an expiry only marks a query: its thread notices at the next poll, and
      // others may still be waiting.
      while (!w->done()) {
        clock.ExpireOne(0);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    for (auto& w : waiters) {
      if (w->outcome.get() == "OK" && released.count(w.get()) == 0) {
        ASSERT_TRUE(controller_->ReleaseQuery(*w->query->schedule).ok());
      }
    }
    // One more update after the last release, so that the gauges reflect the final state before
    // they are read.
    controller_->UpdatePoolStats(StatestoreSubscriber::TopicDeltaMap(), &out);
    for (const std::string& p : pool_names) {
      SCOPED_TRACE(p);
      int64_t queued = 0, queued_rejected = 0, queued_ok = 0, queued_timed_out = 0;
      for (auto& w : waiters) {
        if (w->query->schedule->request_pool() != p) continue;
        // The outcome alone does not tell whether a query waited: both "OK" and a rejection can
        // also come at once. The clock knows, since only queued queries enter its wait.
        if (!clock.WasQueued(w->id)) continue;
        ++queued;
        const std::string outcome = w->outcome.get();
        if (outcome == "OK") ++queued_ok;
        if (outcome.rfind("Rejected", 0) == 0) ++queued_rejected;
        if (outcome.rfind("Admission for query exceeded timeout", 0) == 0) ++queued_timed_out;
      }
      if (!limit_changes) {
        EXPECT_EQ(0, queued_rejected);
      }
      auto c = [&](const char* name) { return Counter(metrics_.get(), p, name); };
      if (c("local-admitted") == -12345) continue;  // the pool never had a query
      EXPECT_EQ(c("local-admitted"), c("local-completed"));
      EXPECT_EQ(queued, c("local-queued"));
      // A query leaves the queue in one of three ways: admitted, timed out or rejected. Rejections
      // from the queue have no counter of their own, so they are counted from the outcomes.
      EXPECT_EQ(c("local-queued"), c("local-dequeued") + c("local-timed-out") + queued_rejected);
      EXPECT_EQ(queued_ok, c("local-dequeued"));
      EXPECT_EQ(queued_timed_out, c("local-timed-out"));
      // Each wait spans at least its own step of the fake clock.
      EXPECT_LE(7 * queued, c("local-time-in-queue-ms"));
      for (const char* gauge : {"local-num-running", "local-in-queue", "local-mem-usage",
                                "local-mem-estimate", "cluster-num-running", "cluster-in-queue",
                                "cluster-mem-usage", "cluster-mem-estimate"}) {
        EXPECT_EQ(0, c(gauge)) << gauge;
      }
      EXPECT_EQ(TPoolStats(), controller_->GetLocalStatsForTests(p));
      EXPECT_EQ(TPoolStats(), controller_->GetClusterTotalsForTests(p));
    }
  }
}

// Either outcome is right in a given round, so the test checks that the returned status, the
// profile, the schedule and the counters agree on the same one.
TEST_F(AdmissionTest, TimeOutRacingTheDequeueHasOneOutcome) {
  // The time-out equals the delay after which the slot frees up, so the
  // waiting query's end and the admission thread's dequeue meet.
  FLAGS_queue_wait_timeout_ms = 3;
  pools_.Set("P", Limits(1, 10, -1));
  int admitted_from_queue = 0;
  int timed_out = 0;
  for (int i = 0; i < 150; ++i) {
    // Rounds use the ids 2i and 2i + 1, so no two queries of the test share one.
    Query running("P", MB, 1, 2 * i);
    ASSERT_TRUE(controller_->AdmitQuery(running.schedule.get()).ok());
    Waiter w(controller_.get(), "P", MB, 2 * i + 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    ASSERT_TRUE(controller_->ReleaseQuery(*running.schedule).ok());
    std::string outcome = w.outcome.get();
    if (outcome == "OK") {
      EXPECT_TRUE(w.query->schedule->is_admitted());
      // Admitted at once when the slot was free already when it arrived.
      if (w.query->Result() != "Admitted immediately") {
        EXPECT_EQ("Admitted (queued)", w.query->Result());
        ++admitted_from_queue;
      }
      ASSERT_TRUE(controller_->ReleaseQuery(*w.query->schedule).ok());
    } else {
      // Only the beginning is compared, because the reason that follows depends on what the query
      // met when it was queued.
      EXPECT_EQ(0u, outcome.rfind("Admission for query exceeded timeout 3ms.", 0)) << outcome;
      ++timed_out;
      EXPECT_FALSE(w.query->schedule->is_admitted());
      EXPECT_EQ("Timed out (queued)", w.query->Result());
    }
    // Checked in every round, so a slot or an estimate lost or given back twice shows up at once
    // and is not evened out by later rounds.
    ASSERT_EQ(TPoolStats(), controller_->GetLocalStatsForTests("P")) << i;
  }
  EXPECT_EQ(admitted_from_queue, Counter(metrics_.get(), "P", "local-dequeued"));
  EXPECT_EQ(timed_out, Counter(metrics_.get(), "P", "local-timed-out"));
  // No rejection appears in this balance because the limits stay the same throughout. A query
  // counted both as dequeued and as timed out would break it.
  EXPECT_EQ(Counter(metrics_.get(), "P", "local-queued"),
            Counter(metrics_.get(), "P", "local-dequeued") +
                Counter(metrics_.get(), "P", "local-timed-out"));
  EXPECT_EQ(Counter(metrics_.get(), "P", "local-admitted"),
            Counter(metrics_.get(), "P", "local-completed"));
}

}  // namespace
}  // namespace orvex
