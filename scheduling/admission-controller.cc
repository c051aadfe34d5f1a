// Copyright (c) the Orvex developers.

#include "scheduling/admission-controller.h"

#include <algorithm>
#include <limits>

#include <gflags/gflags.h>
#include <glog/logging.h>

#include "gutil/strings/substitute.h"
#include "runtime/mem-tracker.h"
#include "scheduling/request-pool-service.h"
#include "util/debug-util.h"
#include "util/thread.h"
#include "util/time.h"

// Read once per query in AdmitQuery, so a changed value applies to later queries and not to one
// already waiting. A value of 0 or less still queues the query, but its wait ends at once.
DEFINE_int64(queue_wait_timeout_ms, 60000,
             "Maximum amount of time (in milliseconds) that a request will wait to be admitted "
             "before timing out.");
DEFINE_int64(max_tracked_request_pools, 10000,
             "Maximum number of request pools this daemon keeps statistics for. Entries of the "
             "request queue topic for further new pools are ignored.");

using strings::Substitute;

namespace orvex {

// Used both to register the topic in Init and to find this topic's delta in UpdatePoolStats, so
// the two must stay the same string. Daemons exchange their pool figures only if they agree on it.
const char* const AdmissionController::ORVEX_REQUEST_QUEUE_TOPIC = "orvex-request-queue";
// Separates the pool name from the backend id in a topic key. A pool name may contain it, a
// backend id may not; SplitPoolTopicKey depends on that.
const char AdmissionController::TOPIC_KEY_DELIMITER = '!';

namespace {

const int64_t kInt64Max = std::numeric_limits<int64_t>::max();

// 'b' is non-negative: the sum stops at the maximum instead of wrapping.
inline int64_t SatAddUnchecked(int64_t a, int64_t b) {
  // The builtin reports overflow instead of invoking the undefined behaviour of a signed overflow.
  // With a = kInt64Max - 2 and b = 5 the result is kInt64Max, not a negative number.
  int64_t sum;
  return __builtin_add_overflow(a, b, &sum) ? kInt64Max : sum;
}

// Both operands are non-negative: sums of many daemons' figures stop at the
// maximum instead of wrapping into a negative value.
inline int64_t SatAdd(int64_t a, int64_t b) {
  // Debug builds check the precondition here. Peer figures meet it because HandleTopicUpdates
  // drops entries with a negative field before they are stored.
  DCHECK_GE(a, 0);
  DCHECK_GE(b, 0);
  return SatAddUnchecked(a, b);
}

// Adds one daemon's share to a running sum, field by field. UpdateClusterAggregates starts from a
// default TPoolStats and calls this once per remote daemon and once for the local figures.
void AddStats(const TPoolStats& from, TPoolStats* to) {
  to->num_running = SatAdd(to->num_running, from.num_running);
  to->num_queued = SatAdd(to->num_queued, from.num_queued);
  to->mem_usage = SatAdd(to->mem_usage, from.mem_usage);
  to->mem_estimate = SatAdd(to->mem_estimate, from.mem_estimate);
}

// One more running query of 'estimate' bytes (never negative: the
// schedule checks it) in both the totals and the local share. Taken for
// every admission: the fields are non-negative by the checks of the
// decision and the release, so they are not checked again one by one.
void AddRunning(int64_t estimate, TPoolStats* total, TPoolStats* local) {
  // Totals and local share move together, so the total keeps covering the local share until
  // UpdateClusterAggregates next rebuilds it from the remote entries. Changing just one of them
  // would break the checks in ReleaseQuery and RemoveQueued.
  total->num_running = SatAddUnchecked(total->num_running, 1);
  local->num_running = SatAddUnchecked(local->num_running, 1);
  total->mem_estimate = SatAddUnchecked(total->mem_estimate, estimate);
  local->mem_estimate = SatAddUnchecked(local->mem_estimate, estimate);
}

// One query less in the queue of both.
void RemoveQueued(TPoolStats* total, TPoolStats* local) {
  // Both checks come before either decrement. A zero here means a query left the queue twice or
  // was never counted, and going on would publish a negative queue length that the other daemons
  // refuse.
  CHECK_GT(local->num_queued, 0);
  CHECK_GT(total->num_queued, 0);
  --local->num_queued;
  --total->num_queued;
}

// Tells whether a peer's entry could break the non-negative rule that SatAdd and the checks in
// CanAdmitRequest rely on.
bool HasNegativeField(const TPoolStats& s) {
  return s.num_running < 0 || s.num_queued < 0 || s.mem_usage < 0 || s.mem_estimate < 0;
}

std::string Bytes(int64_t v) { return PrettyPrinter::Print(v, TCounterType::BYTES); }

// A pool name as log lines show it: bounded, so a hostile name cannot flood
// the log.
std::string ForLog(const std::string& s) {
  // A name of 300 bytes is logged as its first 256 bytes followed by "...(300 bytes)"; one of
  // exactly 256 bytes is logged whole.
  const size_t kMax = 256;
  if (s.size() <= kMax) return s;
  return s.substr(0, kMax) + "...(" + std::to_string(s.size()) + " bytes)";
}

// Looks the key up first so that a metric already registered under it is reused with its current
// value; 'make' runs only when nothing is found.
template <typename M>
M* FindOrCreate(Metrics* metrics, const std::string& key, M* (*make)(const std::string&)) {
  Metrics::GenericMetric* found = metrics->FindMetric(key);
  if (found != nullptr) {
    // The lookup returns the generic base type, so the cast verifies the kind. Two pools or
    // callers that produce the same key with different metric kinds stop the process here instead
    // of misusing the object.
    M* typed = dynamic_cast<M*>(found);
    CHECK(typed != nullptr) << "metric of another kind under " << key;
    return typed;
  }
  return metrics->RegisterMetric(make(key));
}

Metrics::PrimitiveMetric<int64_t>* MakeInt(const std::string& key) {
  return new Metrics::PrimitiveMetric<int64_t>(key, 0);
}
Metrics::BytesMetric* MakeBytes(const std::string& key) { return new Metrics::BytesMetric(key, 0); }

}  // namespace

// Starts no admission thread, so the destructor finds nothing to join and nothing here serves a
// queue.
AdmissionController::AdmissionController() : stats_serializer_(false, 1024) {}

AdmissionController::AdmissionController(RequestPoolService* request_pool_service,
                                         Metrics* metrics, const std::string& backend_id)
  : request_pool_service_(request_pool_service), metrics_(metrics), backend_id_(backend_id),
    stats_serializer_(false, 1024) {
  // Started in the constructor body, after the initializer list, because the loop uses this
  // object's lock, condition variable and pools straight away. A failure to start is kept in
  // start_status_ rather than reported from here.
  start_status_ = Thread::Create("scheduling", "admission-thread",
                                 [this]() { DequeueLoop(); }, &admission_thread_);
}

AdmissionController::~AdmissionController() {
  // There is no thread if none was started or its creation failed, and then there is nothing to
  // stop.
  if (admission_thread_ == nullptr) return;
  {
    // The flag is set under the lock so the loop cannot miss it between testing its condition and
    // going to sleep. The lock is dropped before Join, since the thread must take it again to see
    // the flag and return.
    MutexLock l(&admission_lock_);
    stopping_ = true;
    admission_cv_.notify_one();
  }
  admission_thread_->Join();
}

// Replaces the promise wait and the clock used by AdmitQuery. Both members are read without the
// lock, so they have to be set before queries are submitted.
void AdmissionController::SetQueueWaitForTests(QueueWaitFn wait,
                                               std::function<int64_t()> now_ms) {
  queue_wait_ = std::move(wait);
  now_ms_ = std::move(now_ms);
}

int64_t AdmissionController::NowMs() const {
  // The wait runs on the monotonic clock, so it is measured on it too: a
  // step of the date must not make a wait negative or hours long.
  return now_ms_ ? now_ms_() : MonotonicMillis();
}

std::string AdmissionController::BuildPoolTopicKey(const std::string& pool_name,
                                                   const std::string& backend_id) {
  // SplitPoolTopicKey cuts at the last delimiter. A delimiter inside the backend id would move
  // that cut, and part of the id would be read as the pool name.
  CHECK(backend_id.find(TOPIC_KEY_DELIMITER) == std::string::npos)
      << "backend id holds the topic key delimiter: " << backend_id;
  std::string key;
  key.reserve(pool_name.size() + 1 + backend_id.size());
  key.append(pool_name).push_back(TOPIC_KEY_DELIMITER);
  key.append(backend_id);
  return key;
}

bool AdmissionController::SplitPoolTopicKey(const std::string& topic_key,
                                            std::string* pool_name, std::string* backend_id) {
  // Searching from the end lets pool names contain the delimiter: "a!b!host:1" gives pool "a!b"
  // and backend "host:1". Keys such as "!host:1" and "a!" are refused because one part is empty,
  // and the outputs are then left untouched.
  size_t pos = topic_key.rfind(TOPIC_KEY_DELIMITER);
  // The pool part must not be empty: pool names key the memory trackers,
  // which refuse an empty one.
  if (pos == std::string::npos || pos == 0 || pos + 1 == topic_key.size()) return false;
  pool_name->assign(topic_key, 0, pos);
  backend_id->assign(topic_key, pos + 1, std::string::npos);
  return true;
}

// A null 'total' or 'local' leaves that part out, which lets the callers log just the side they
// are dealing with.
std::string AdmissionController::FormatPoolStats(const std::string& pool_name,
                                                 const TPoolStats* total,
                                                 const TPoolStats* local) {
  std::string out = "pool=" + ForLog(pool_name);
  auto part = [&out](const char* label, const TPoolStats& s) {
    out += Substitute(" $0(num_running=$1, num_queued=$2, mem_usage=$3, mem_estimate=$4)",
                      label, s.num_running, s.num_queued, Bytes(s.mem_usage),
                      Bytes(s.mem_estimate));
  };
  if (total != nullptr) part("Total", *total);
  if (local != nullptr) part("Local", *local);
  return out;
}

namespace {

Metrics::PrimitiveMetric<int64_t>* PoolMetricKey(Metrics* metrics, const std::string& pool_name,
                                                 const char* what, bool bytes) {
  // Pool "etl" with "local-queued" gives "admission-controller.etl.local-queued". The pool name
  // goes in unshortened, unlike in log lines, so that two long names do not end up sharing one
  // metric.
  std::string key = Substitute("admission-controller.$0.$1", pool_name, what);
  return bytes ? FindOrCreate(metrics, key, &MakeBytes) : FindOrCreate(metrics, key, &MakeInt);
}

}  // namespace

// The metrics fall into two groups. Those counting events, such as local-admitted, are incremented
// where the event happens; the gauges for running, queued and memory figures are set from the
// stats in AddPoolUpdates, UpdateLocalMemUsage and UpdateClusterAggregates. The memory estimates
// are also adjusted in between, at admission and release.
AdmissionController::PoolMetrics::PoolMetrics(Metrics* m, const std::string& p)
  : local_admitted(PoolMetricKey(m, p, "local-admitted", false)),
    local_queued(PoolMetricKey(m, p, "local-queued", false)),
    local_dequeued(PoolMetricKey(m, p, "local-dequeued", false)),
    local_rejected(PoolMetricKey(m, p, "local-rejected", false)),
    local_timed_out(PoolMetricKey(m, p, "local-timed-out", false)),
    local_completed(PoolMetricKey(m, p, "local-completed", false)),
    local_time_in_queue_ms(PoolMetricKey(m, p, "local-time-in-queue-ms", false)),
    cluster_num_running(PoolMetricKey(m, p, "cluster-num-running", false)),
    cluster_in_queue(PoolMetricKey(m, p, "cluster-in-queue", false)),
    cluster_mem_usage(PoolMetricKey(m, p, "cluster-mem-usage", true)),
    cluster_mem_estimate(PoolMetricKey(m, p, "cluster-mem-estimate", true)),
    local_num_running(PoolMetricKey(m, p, "local-num-running", false)),
    local_in_queue(PoolMetricKey(m, p, "local-in-queue", false)),
    local_mem_usage(PoolMetricKey(m, p, "local-mem-usage", true)),
    local_mem_estimate(PoolMetricKey(m, p, "local-mem-estimate", true)) {}

AdmissionController::PoolMetrics* AdmissionController::CreatePoolMetrics(Pool* pool) {
  pool->second.metrics.reset(new PoolMetrics(metrics_, pool->first));
  return pool->second.metrics.get();
}

// Decides from the cached totals alone and changes nothing; on success the caller must do the
// accounting under the same hold of the lock, or two queries could take the same slot. A negative
// limit means no limit. A limit of 0 refuses every query, since both the running count and the
// needed memory are at least 0.
Status AdmissionController::CanAdmitRequest(const Pool& pool, int64_t max_requests,
                                            int64_t mem_limit, int64_t query_mem,
                                            bool admit_from_queue) {
  const TPoolStats& total = pool.second.total;
  CHECK_GE(total.mem_usage, 0);
  CHECK_GE(total.mem_estimate, 0);
  // The larger figure counts: estimates cover queries that have not yet allocated their memory,
  // while actual usage covers those that outgrew their estimate. Using either alone would admit
  // too much in the other case.
  int64_t pool_mem = std::max(total.mem_usage, total.mem_estimate);
  int64_t needed = SatAdd(query_mem, pool_mem);
  CHECK_GE(needed, 0);
  if (max_requests >= 0 && total.num_running >= max_requests) {
    return Status(Substitute("number of running queries $0 is over limit $1", total.num_running,
                             max_requests),
                  true);
  }
  // Reaching the limit already refuses. With 3 GB used, 5 GB estimated, a query of 2 GB and a
  // limit of 7 GB, needed is 5 + 2 = 7 GB and the query waits; at a limit of 8 GB it passes.
  if (mem_limit >= 0 && needed >= mem_limit) {
    return Status(Substitute(
        "query memory estimate $0 plus current pool memory estimate $1 is over pool memory "
        "limit $2",
        Bytes(query_mem), Bytes(pool_mem), Bytes(mem_limit)), true);
  }
  // A pool without any limit of its own has no queue this daemon serves:
  // queries queued elsewhere under the same name must not hold it up.
  bool served = max_requests >= 0 || mem_limit >= 0;
  // Stops a new query from overtaking those already waiting, here or on other daemons. The dequeue
  // pass sets admit_from_queue, because its queries are themselves part of num_queued and would
  // otherwise block themselves for good.
  if (!admit_from_queue && served && total.num_queued > 0) {
    return Status(Substitute(
        "queue is not empty (size $0); queued queries are executed first", total.num_queued),
        true);
  }
  return Status::OK;
}

// Separates queries that are worth queueing from those that are not. OK means "may wait", not
// "admitted": AdmitQuery asks only after CanAdmitRequest has refused. The order of the tests
// decides which reason the user sees when several apply.
Status AdmissionController::RejectRequest(const Pool& pool, int64_t max_requests,
                                          int64_t mem_limit, int64_t max_queued,
                                          int64_t query_mem) {
  const TPoolStats& total = pool.second.total;
  std::string reason;
  if (max_requests == 0) {
    reason = "disabled by requests limit set to 0";
  } else if (mem_limit == 0) {
    // Tested ahead of the size comparison, which is limited to positive limits; a limit of 0
    // therefore reports the pool as disabled rather than the query as too large.
    reason = "disabled by mem limit set to 0";
  } else if (mem_limit > 0 && query_mem >= mem_limit) {
    // Such a query would fail CanAdmitRequest even with the pool empty, so waiting could not help.
    // The comparison includes equality, like the one there.
    reason = Substitute(
        "request memory estimate $0 is greater than pool limit $1.\n\n"
        "If the memory estimate appears to be too high, use the MEM_LIMIT query option to "
        "override the memory estimates in admission decisions. Check the explain plan for "
        "warnings about missing stats. Running COMPUTE STATS may help. You may also consider "
        "using query hints to manually improve the plan.\n\n"
        "See the Orvex documentation for more details regarding the MEM_LIMIT query option, "
        "table stats, and query hints. If the memory estimate is still too high, consider "
        "modifying the query to reduce the memory impact or increasing the available memory.",
        Bytes(query_mem), Bytes(mem_limit));
  } else if (total.num_queued >= max_queued) {
    // num_queued is the cluster-wide count as last known here, not just this daemon's queue. With
    // max_queued at 0 the test is true even for an empty queue, so a query that cannot run at once
    // is rejected.
    reason = Substitute("queue full, limit=$0, num_queued=$1", max_queued, total.num_queued);
  } else {
    return Status::OK;
  }
  return Status(Substitute("Rejected query from pool $0 : $1", pool.first, reason));
}

// Ends in one of four ways: admitted at once, rejected at once, or queued and then either answered
// by the admission thread or timed out. The calling thread blocks during the wait. A query this
// admits must later go through ReleaseQuery, which gives back its slot and its memory estimate.
Status AdmissionController::AdmitQuery(QuerySchedule* schedule) {
  const std::string& pool_name = schedule->request_pool();
  if (pool_name.empty()) return Status("Query has no request pool");
  TPoolConfigResult pool_config;
  // Fetched for each query, before the lock is taken, so that the lookup does not hold up other
  // admissions.
  RETURN_IF_ERROR(request_pool_service_->GetPoolConfig(pool_name, &pool_config));
  const int64_t max_requests = pool_config.max_requests;
  const int64_t max_queued = pool_config.max_queued;
  const int64_t mem_limit = pool_config.mem_limit;

  if (schedule->query_events() != nullptr) {
    schedule->query_events()->MarkEvent("Submit for admission");
  }
  ScopedEvent completed(schedule->query_events(), "Completed admission");
  // Inline: the test for a profile is all an admission without one pays.
  auto set_result = [schedule](const char* result) __attribute__((always_inline)) {
    if (schedule->summary_profile() != nullptr) {
      schedule->summary_profile()->AddInfoString("Admission result", result);
    }
  };
  // Computed once and reused for the decision, the accounting and the slot, so that ReleaseQuery
  // subtracts exactly the amount that was added.
  const int64_t estimate = schedule->GetClusterMemoryEstimate();

  // Made only for a query that waits (owned by this call): its promise is a
  // mutex and a condition variable that an admission at once does not need.
  std::unique_ptr<QueueNode> waiting;
  Status queue_reason;
  int64_t timeout_ms = FLAGS_queue_wait_timeout_ms;
  // Entries are never removed and their addresses are stable, so the one
  // looked up here still holds after the wait.
  Pool* pool;
  {
    MutexLock l(&admission_lock_);
    pool = GetPool(pool_name);
    PoolState* state = &pool->second;
    // The admission thread has no schedule's config at hand and works from this copy. Limits
    // therefore reach queries already waiting once a newer query for the same pool brings them in.
    if (!state->has_config || !(state->config == pool_config)) {
      state->config = pool_config;
      state->has_config = true;
    }
    PoolMetrics* metrics = GetPoolMetrics(pool);
    TPoolStats* total = &state->total;
    TPoolStats* local = &state->local;
    VLOG(1) << "Schedule for id=" << PrintId(schedule->query_id())
            << " in pool_name=" << ForLog(pool_name) << " PoolConfig(max_requests="
            << max_requests << " max_queued=" << max_queued << " mem_limit=" << Bytes(mem_limit)
            << ") query cluster_mem_estimate=" << Bytes(estimate);
    VLOG(1) << "Stats: " << FormatPoolStats(pool_name, total, local);

    Status admit = CanAdmitRequest(*pool, max_requests, mem_limit, estimate, false);
    if (admit.ok()) {
      MarkPending(pool);
      schedule->set_is_admitted(true);
      // Records the pool entry and the amount charged. ReleaseQuery uses them in preference to
      // looking up the pool and estimating again.
      schedule->set_admission_slot(this, pool, estimate);
      set_result("Admitted immediately");
      // Done under the same hold of the lock as CanAdmitRequest, so the next query is judged with
      // this one already counted.
      AddRunning(estimate, total, local);
      if (metrics != nullptr) {
        metrics->local_admitted.Increment(1);
        metrics->local_mem_estimate.Increment(estimate);
        metrics->cluster_mem_estimate.Increment(estimate);
      }
      VLOG(1) << "Admitted query id=" << PrintId(schedule->query_id());
      VLOG(2) << "Final: " << FormatPoolStats(pool_name, total, local);
      return Status::OK;
    }

    Status rejection = RejectRequest(*pool, max_requests, mem_limit, max_queued, estimate);
    if (!rejection.ok()) {
      schedule->set_is_admitted(false);
      set_result("Rejected");
      // A rejection at this point has touched neither the running nor the queued counts, so there
      // is nothing to undo.
      if (metrics != nullptr) metrics->local_rejected.Increment(1);
      return rejection;
    }

    // Kept so that a later time-out can tell the user why the query had to wait, not just that it
    // did.
    queue_reason = std::move(admit);
    VLOG(1) << "Queuing, query id=" << PrintId(schedule->query_id());
    MarkPending(pool);
    local->num_queued = SatAdd(local->num_queued, 1);
    total->num_queued = SatAdd(total->num_queued, 1);
    waiting.reset(new QueueNode(*schedule));
    // The queue holds a bare pointer to a node owned by this call. Each way out after the wait has
    // to leave the node off the queue: the time-out path removes it itself, and in the other cases
    // the admission thread has already taken it out.
    state->queue.Enqueue(waiting.get());
    if (metrics != nullptr) metrics->local_queued.Increment(1);
  }

  QueueNode& node = *waiting;
  // The waiting primitive takes only positive time-outs: a time-out of 0 or
  // less ends the wait at once, still under the rules below (an admission
  // that came first counts).
  int64_t wait_ms = std::max<int64_t>(0, timeout_ms);
  // The wait runs without admission_lock_. Holding it would block the admission thread, which
  // needs it to answer this node, as well as releases by other queries.
  int64_t start_ms = NowMs();
  // Filled in by the wait but not used to decide the outcome. The promise may be set after the
  // wait gives up and before the lock is taken again, and that answer must count because the query
  // is already accounted as running.
  bool timed_out = true;
  if (queue_wait_) {
    queue_wait_(&node.is_admitted, wait_ms, &timed_out);
  } else if (wait_ms > 0) {
    node.is_admitted.Get(wait_ms, &timed_out);
  }
  int64_t waited_ms = std::max<int64_t>(0, NowMs() - start_ms);

  MutexLock l(&admission_lock_);
  MarkPending(pool);
  PoolState* state = &pool->second;
  PoolMetrics* metrics = GetPoolMetrics(pool);
  TPoolStats* total = &state->total;
  TPoolStats* local = &state->local;
  // Counted for each query that waited, whatever the result, so it also includes the time of
  // queries that timed out or were rejected later.
  if (metrics != nullptr) metrics->local_time_in_queue_ms.Increment(waited_ms);
  // Decided under the lock: whoever set the promise first wins.
  if (!node.is_admitted.IsSet()) {
    // The promise is still unset, so the admission thread has not taken this node: it dequeues and
    // sets the promise under one hold of the lock. The node and its queue count are therefore
    // still here to remove.
    state->queue.Remove(&node);
    node.is_admitted.Set(false);
    schedule->set_is_admitted(false);
    set_result("Timed out (queued)");
    RemoveQueued(total, local);
    if (metrics != nullptr) metrics->local_timed_out.Increment(1);
    return Status(Substitute("Admission for query exceeded timeout $0ms. Queued reason: $1",
                             wait_ms, queue_reason.GetErrorMsg()));
  }
  if (!node.is_admitted.Get()) {
    // New limits of the pool admit nothing; the admission thread took the
    // node out and moved the counters.
    schedule->set_is_admitted(false);
    set_result("Rejected");
    if (metrics != nullptr) metrics->local_rejected.Increment(1);
    return node.rejection;
  }
  // The admission thread has already moved the counters from queued to running and charged the
  // estimate; adding them again here would count the query twice. What remains is the schedule's
  // own state.
  schedule->set_is_admitted(true);
  schedule->set_admission_slot(this, pool, estimate);
  set_result("Admitted (queued)");
  if (metrics != nullptr) metrics->local_admitted.Increment(1);
  VLOG(1) << "Admitted queued query id=" << PrintId(schedule->query_id());
  VLOG(2) << "Final: " << FormatPoolStats(pool_name, total, local);
  return Status::OK;
}

// Undoes the accounting of an admission. A query that was rejected or timed out returns at once,
// as it holds no slot.
Status AdmissionController::ReleaseQuery(const QuerySchedule& schedule) {
  if (!schedule.is_admitted()) return Status::OK;
  const std::string& pool_name = schedule.request_pool();
  // Entries are never removed, so the admission's pointer still holds.
  Pool* pool = static_cast<Pool*>(schedule.admission_slot(this));
  // Without a recorded slot the pool is looked up by name and the estimate taken from the schedule
  // again.
  int64_t estimate = pool != nullptr ? schedule.admitted_mem_estimate()
                                     : schedule.GetClusterMemoryEstimate();
  bool wake = false;
  {
    MutexLock l(&admission_lock_);
    // The slot is this controller's own entry of the schedule's pool.
    if (pool == nullptr) pool = GetPool(pool_name);
    TPoolStats* total = &pool->second.total;
    TPoolStats* local = &pool->second.local;
    // Fails on a release without a matching admission, for example a second release of the only
    // running query, before a count can go negative.
    CHECK_GT(total->num_running, 0);
    CHECK_GT(local->num_running, 0);
    --total->num_running;
    --local->num_running;
    local->mem_estimate -= estimate;
    // The total may have been saturated by other daemons' figures; it never
    // drops below the local share.
    total->mem_estimate = std::max(total->mem_estimate - estimate, local->mem_estimate);
    CHECK_GE(local->mem_estimate, 0);
    PoolMetrics* metrics = GetPoolMetrics(pool);
    if (metrics != nullptr) {
      metrics->local_completed.Increment(1);
      // The metric changes by the full estimate even where the total above was held at the local
      // share; the next UpdateClusterAggregates sets the cluster metric to the recomputed total.
      metrics->local_mem_estimate.Increment(-estimate);
      metrics->cluster_mem_estimate.Increment(-estimate);
    }
    MarkPending(pool);
    // Only this pool's queue can gain from the freed share: with nothing of
    // it queued here the admission thread's pass would change nothing.
    wake = local->num_queued > 0;
    // The flag is what the loop tests, so a notification arriving while the thread is busy or
    // paused is not lost. It is set under the lock, and the notification is sent after unlocking
    // so the woken thread can take the lock straight away.
    if (wake) dequeue_requested_ = true;
    VLOG(2) << "Released query id=" << PrintId(schedule.query_id()) << " "
            << FormatPoolStats(pool_name, total, local);
  }
  if (wake) admission_cv_.notify_one();
  return Status::OK;
}

// Runs on the admission thread for the controller's lifetime. It sleeps until a topic update or a
// release asks for a pass, and the scope of the lock ends after each pass, which gives waiting
// callers a chance to take it.
void AdmissionController::DequeueLoop() {
  while (true) {
    UniqueLock l(&admission_lock_);
    if (stopping_) return;
    admission_cv_.wait(l.native(), [this]() REQUIRES(admission_lock_) {
      return stopping_ || (dequeue_requested_ && !dequeue_paused_);
    });
    // Cleared before the pass while the lock is held; a request made after the lock is released
    // sets it again and leads to another pass.
    dequeue_requested_ = false;
    DequeuePass();
  }
}

// Empties the pool's local queue, answering each waiter with the same status. Must be called with
// admission_lock_ held: that keeps each node alive, since its waiter needs the lock before it can
// return and destroy the node.
void AdmissionController::RejectQueued(Pool* pool, const Status& rejection) {
  PoolState* state = &pool->second;
  while (QueueNode* node = state->queue.Dequeue()) {
    RemoveQueued(&state->total, &state->local);
    node->rejection = rejection;
    node->is_admitted.Set(false);
  }
  MarkPending(pool);
}

// Goes through the pools once and admits from each local queue as far as limits and this daemon's
// share allow. It needs admission_lock_ throughout, because it reads and moves the same totals as
// AdmitQuery.
void AdmissionController::DequeuePass() {
  for (Pool& entry : pools_) {
    Pool* pool = &entry;
    const std::string& pool_name = entry.first;
    PoolState* state = &entry.second;
    TPoolStats* local = &state->local;
    // Pools known just from other daemons' topic entries have no config here, and no local query
    // waits in them.
    if (!state->has_config || local->num_queued == 0) continue;
    const int64_t max_requests = state->config.max_requests;
    const int64_t mem_limit = state->config.mem_limit;
    RequestQueue* queue = &state->queue;
    if (max_requests == 0 || mem_limit == 0) {
      // The pool's latest limits admit nothing: the queued queries would
      // only wait out their time-out. They get the answer a new query gets.
      const QueueNode* head = queue->head();
      if (head == nullptr) continue;
      // With either limit at 0, RejectRequest returns one of its first two reasons. The status is
      // thus never OK here and does not depend on the head's estimate, so it suits all the nodes
      // in the queue.
      Status rejection = RejectRequest(*pool, max_requests, mem_limit, state->config.max_queued,
                                       head->schedule.GetClusterMemoryEstimate());
      RejectQueued(pool, rejection);
      continue;
    }
    TPoolStats* total = &state->total;
    DCHECK_GE(total->num_queued, local->num_queued);
    int64_t to_dequeue = local->num_queued;
    if (max_requests > 0) {
      // Free slots as this daemon sees them. The result can be negative when daemons have together
      // admitted more than the limit between updates; the pool is then skipped until some queries
      // finish.
      int64_t available = max_requests - total->num_running;
      if (available <= 0) continue;
      // Each daemon takes a share of the free slots in proportion to its part of the cluster's
      // queue, so that daemons acting at the same time do not each fill all of them. With 6 free
      // slots and 2 of 4 queued queries here the share is 3. The product is formed in double
      // because it could overflow an int64_t.
      double share = static_cast<double>(available) * static_cast<double>(local->num_queued) /
                     static_cast<double>(std::max<int64_t>(total->num_queued, 1));
      // Converting a double beyond the int64_t range is undefined, so such a share is capped
      // first.
      int64_t proportional =
          share >= static_cast<double>(kInt64Max) ? kInt64Max : static_cast<int64_t>(share);
      // At least one is tried, so a small share does not starve: 3 free slots with 1 of 9 queued
      // here gives 0.33, truncated to 0 and raised to 1. At the other end, a share of 3 with 2
      // queued here is cut to 2.
      to_dequeue = std::min(local->num_queued, std::max<int64_t>(1, proportional));
    }
    VLOG(2) << "Dequeue thread will try to admit " << to_dequeue << " requests"
            << ", pool=" << ForLog(pool_name) << ", num_queued=" << local->num_queued;
    PoolMetrics* metrics = GetPoolMetrics(pool);
    while (to_dequeue > 0 && !queue->empty()) {
      QueueNode* node = queue->head();
      int64_t estimate = node->schedule.GetClusterMemoryEstimate();
      // Checked anew for each query, since AddRunning below has already raised the totals for the
      // ones admitted earlier in this pass.
      Status admit = CanAdmitRequest(*pool, max_requests, mem_limit, estimate, true);
      if (!admit.ok()) {
        VLOG(2) << "Could not dequeue query id=" << PrintId(node->schedule.query_id())
                << " reason: " << admit.GetErrorMsg();
        // Stops at the first query that does not fit instead of trying those behind it. A large
        // query at the head is thus not overtaken again and again by smaller ones.
        break;
      }
      queue->Dequeue();
      RemoveQueued(total, local);
      AddRunning(estimate, total, local);
      if (metrics != nullptr) {
        metrics->local_dequeued.Increment(1);
        metrics->local_mem_estimate.Increment(estimate);
        metrics->cluster_mem_estimate.Increment(estimate);
      }
      VLOG(3) << "Dequeuing query id=" << PrintId(node->schedule.query_id());
      // Comes last, once the counters are right. The waiter may wake at once but blocks on
      // admission_lock_, held here, so the node stays valid for the rest of the iteration.
      node->is_admitted.Set(true);
      --to_dequeue;
    }
    MarkPending(pool);
  }
}

// The callback holds a bare pointer to this controller, so the controller must outlive the
// subscriber's use of it.
Status AdmissionController::Init(StatestoreSubscriber* subscriber) {
  Status status = subscriber->AddTopic(
      ORVEX_REQUEST_QUEUE_TOPIC, true,
      [this](const StatestoreSubscriber::TopicDeltaMap& deltas,
             std::vector<TTopicDelta>* updates) { UpdatePoolStats(deltas, updates); });
  if (!status.ok()) {
    status.AddErrorMsg("AdmissionController failed to register request queue topic");
    return status;
  }
  return Status::OK;
}

// The statestore callback, run in a fixed order under one hold of the lock: refresh local memory,
// publish pending pools, take in the other daemons' entries, rebuild the totals, then ask for a
// dequeue pass. Rebuilding any earlier would give the pass outdated totals.
void AdmissionController::UpdatePoolStats(
    const StatestoreSubscriber::TopicDeltaMap& incoming_topic_deltas,
    std::vector<TTopicDelta>* subscriber_topic_updates) {
  {
    MutexLock l(&admission_lock_);
    // Before AddPoolUpdates, because a changed usage marks its pool pending and should go out in
    // this same update.
    for (Pool& pool : pools_) UpdateLocalMemUsage(&pool);
    AddPoolUpdates(subscriber_topic_updates);
    auto it = incoming_topic_deltas.find(ORVEX_REQUEST_QUEUE_TOPIC);
    if (it != incoming_topic_deltas.end()) {
      const TTopicDelta& delta = it->second;
      if (!delta.is_delta) {
        VLOG(3) << "Full orvex-request-queue stats update";
        for (Pool& pool : pools_) {
          // A full copy replaces what was known. Without the clearing, a daemon missing from the
          // copy would keep counting towards the totals. Pools marked pending in this loop go out
          // with the next update, as this one's entries are already built.
          pool.second.remote.clear();
          // A full copy follows a (re-)registration, with which the
          // statestore dropped this daemon's transient entries: what runs
          // or waits here must be published again, or the other daemons
          // would leave it out of their totals until the pool next changes.
          if (!(pool.second.local == TPoolStats())) MarkPending(&pool);
        }
      }
      HandleTopicUpdates(delta.topic_entries);
      HandleTopicDeletions(delta.topic_deletions);
    }
    for (Pool& pool : pools_) UpdateClusterAggregates(&pool);
    // Asked for at each update, as the new totals may show slots that other daemons have freed; no
    // local release would signal those.
    dequeue_requested_ = true;
  }
  admission_cv_.notify_one();
}

void AdmissionController::UpdateLocalMemUsage(Pool* pool) {
  if (pool->first.empty()) return;
  MemTracker* tracker = MemTracker::GetRequestPoolMemTracker(pool->first, nullptr);
  // A pool without a tracker counts as using nothing, and a negative consumption is raised to 0
  // because CanAdmitRequest checks that usage is not negative.
  int64_t usage = tracker == nullptr ? 0 : std::max<int64_t>(0, tracker->consumption());
  TPoolStats* local = &pool->second.local;
  // Unchanged usage leaves the pool as it is, so idle pools do not add an entry to each update.
  if (usage == local->mem_usage) return;
  local->mem_usage = usage;
  MarkPending(pool);
  PoolMetrics* metrics = GetPoolMetrics(pool);
  if (metrics != nullptr) metrics->local_mem_usage.Update(usage);
}

// Publishes the local figures of the pools changed since the last successful call, as one delta.
// With nothing pending, no delta is added at all.
void AdmissionController::AddPoolUpdates(std::vector<TTopicDelta>* topic_updates) {
  if (pending_pools_.empty()) return;
  topic_updates->push_back(TTopicDelta());
  TTopicDelta* delta = &topic_updates->back();
  delta->topic_name = ORVEX_REQUEST_QUEUE_TOPIC;
  delta->topic_entries.reserve(pending_pools_.size());
  Status status;
  for (Pool* pool : pending_pools_) {
    const TPoolStats& local = pool->second.local;
    VLOG(3) << "Sending topic update " << FormatPoolStats(pool->first, nullptr, &local);
    TTopicItem item;
    item.key = BuildPoolTopicKey(pool->first, backend_id_);
    status = stats_serializer_.Serialize(local, &item.value);
    if (!status.ok()) break;
    delta->topic_entries.push_back(std::move(item));
    PoolMetrics* metrics = GetPoolMetrics(pool);
    if (metrics != nullptr) {
      metrics->local_num_running.Update(local.num_running);
      metrics->local_in_queue.Update(local.num_queued);
      metrics->local_mem_usage.Update(local.mem_usage);
    }
  }
  if (!status.ok()) {
    LOG(WARNING) << "Failed to serialize query pool stats: " << status.GetErrorMsg();
    // Drops the whole delta, including entries already serialized, so that a partial one is not
    // sent.
    topic_updates->pop_back();
    // The pools stay pending: they go out in a fresh delta at the next
    // update rather than at their next change, so the other daemons do not
    // keep stale figures of this one meanwhile.
    return;
  }
  // The flags and the list are cleared together and only after every pool was serialized; a pool
  // left flagged but off the list would contradict the pending state.
  for (Pool* pool : pending_pools_) pool->second.pending = false;
  pending_pools_.clear();
}

// Finds or creates the entry for a pool named by another daemon. Pools already tracked are found
// whatever the bound says, so their figures keep updating once it is reached. AdmitQuery calls
// GetPool directly and is not subject to this bound.
AdmissionController::Pool* AdmissionController::GetPoolFromTopic(const std::string& pool_name) {
  auto it = pools_.find(pool_name);
  if (it != pools_.end()) return &*it;
  if (static_cast<int64_t>(pools_.size()) < FLAGS_max_tracked_request_pools) {
    return GetPool(pool_name);
  }
  int64_t now = MonotonicMillis();
  // A value of 0 means no warning was logged yet. After that at most one appears per minute,
  // however many entries for new pools arrive.
  if (last_pool_bound_warning_ms_ == 0 || now - last_pool_bound_warning_ms_ >= 60 * 1000) {
    last_pool_bound_warning_ms_ = now;
    LOG(WARNING) << "Ignoring request queue statistics of new pool " << ForLog(pool_name)
                 << ": this daemon already tracks " << pools_.size()
                 << " pools (--max_tracked_request_pools)";
  }
  return nullptr;
}

// Stores each daemon's latest figures per pool. A bad entry is skipped on its own and the rest are
// still applied. The totals do not change here; UpdateClusterAggregates must follow.
void AdmissionController::HandleTopicUpdates(const std::vector<TTopicItem>& topic_updates) {
  // Reused from entry to entry: most keys fit the capacity of the last.
  std::string pool_name;
  std::string backend_id;
  for (const TTopicItem& item : topic_updates) {
    if (!SplitPoolTopicKey(item.key, &pool_name, &backend_id)) {
      VLOG(1) << "Invalid topic key for pool: " << ForLog(item.key);
      continue;
    }
    // The topic also carries this daemon's own entries. Their figures are already in 'local',
    // which UpdateClusterAggregates adds separately, so storing them would count them twice, and
    // possibly in an older state.
    if (backend_id == backend_id_) continue;
    TPoolStats stats;
    uint32_t len = static_cast<uint32_t>(item.value.size());
    Status status = DeserializeThriftMsg(reinterpret_cast<const uint8_t*>(item.value.data()),
                                         &len, false, &stats);
    if (!status.ok()) {
      VLOG(1) << "Error deserializing pool update with key: " << ForLog(item.key);
      continue;
    }
    // A faulty (or hostile) publisher must not drive a total negative: such
    // an entry is skipped and the daemon's previous one stays.
    if (HasNegativeField(stats)) {
      VLOG(1) << "Ignoring pool update with a negative value, key: " << ForLog(item.key);
      continue;
    }
    // Reached only after the entry has passed its checks, so a malformed one does not create a
    // pool.
    Pool* pool = GetPoolFromTopic(pool_name);
    if (pool == nullptr) continue;
    PoolStatsMap* stored = &pool->second.remote;
    auto previous = stored->find(backend_id);
    if (previous != stored->end() && VLOG_IS_ON(3)) {
      VLOG(3) << "Stats update for key=" << ForLog(item.key)
              << " previous: " << FormatPoolStats(pool_name, nullptr, &previous->second);
    }
    VLOG(3) << "Stats update for key=" << ForLog(item.key)
            << " updated: " << FormatPoolStats(pool_name, nullptr, &stats);
    if (previous != stored->end()) {
      previous->second = stats;
    } else {
      stored->emplace(backend_id, stats);
    }
  }
}

// Forgets the figures of daemons whose entries left the topic. The totals drop at the
// UpdateClusterAggregates that follows.
void AdmissionController::HandleTopicDeletions(const std::vector<std::string>& topic_deletions) {
  std::string pool_name;
  std::string backend_id;
  for (const std::string& key : topic_deletions) {
    if (!SplitPoolTopicKey(key, &pool_name, &backend_id)) {
      VLOG(1) << "Invalid topic key for pool: " << ForLog(key);
      continue;
    }
    // Looked up without creating: a deletion for an unknown pool has nothing to remove and should
    // not use up a place under the pool bound.
    auto pool = pools_.find(pool_name);
    if (pool == pools_.end()) continue;
    PoolStatsMap* remote = &pool->second.remote;
    auto stored = remote->find(backend_id);
    if (VLOG_IS_ON(3)) {
      TPoolStats none;
      VLOG(3) << "Deleting stats for key=" << ForLog(key) << " "
              << FormatPoolStats(pool_name, nullptr,
                                 stored == remote->end() ? &none : &stored->second);
    }
    // Kept after the logging, which still reads the entry through this iterator.
    if (stored != remote->end()) remote->erase(stored);
  }
}

// Rebuilds the total from scratch instead of adjusting it, which also corrects earlier saturation
// and the clamping in ReleaseQuery. If two remote daemons run 2 and 3 queries and this one runs 1,
// num_running becomes 6.
void AdmissionController::UpdateClusterAggregates(Pool* pool) {
  PoolState* state = &pool->second;
  TPoolStats total;
  // This daemon's own entries are never stored among the others'.
  for (const auto& backend : state->remote) AddStats(backend.second, &total);
  AddStats(state->local, &total);
  TPoolStats* previous = &state->total;
  if (!(total == *previous) && VLOG_IS_ON(3)) {
    VLOG(3) << "Recomputed stats, previous: " << FormatPoolStats(pool->first, previous, nullptr);
    VLOG(3) << "Recomputed stats, updated: " << FormatPoolStats(pool->first, &total, nullptr);
  }
  *previous = total;
  PoolMetrics* metrics = GetPoolMetrics(pool);
  if (metrics != nullptr) {
    metrics->cluster_num_running.Update(total.num_running);
    metrics->cluster_in_queue.Update(total.num_queued);
    metrics->cluster_mem_usage.Update(total.mem_usage);
    metrics->cluster_mem_estimate.Update(total.mem_estimate);
  }
}

// Returns a copy made under the lock; an unknown pool gives default stats and is not created by
// asking.
TPoolStats AdmissionController::GetLocalStatsForTests(const std::string& pool_name) {
  MutexLock l(&admission_lock_);
  auto it = pools_.find(pool_name);
  return it == pools_.end() ? TPoolStats() : it->second.local;
}

TPoolStats AdmissionController::GetClusterTotalsForTests(const std::string& pool_name) {
  MutexLock l(&admission_lock_);
  auto it = pools_.find(pool_name);
  return it == pools_.end() ? TPoolStats() : it->second.total;
}

std::unordered_map<std::string, TPoolStats> AdmissionController::GetRemoteStatsForTests(
    const std::string& pool_name) {
  MutexLock l(&admission_lock_);
  auto it = pools_.find(pool_name);
  return it == pools_.end() ? PoolStatsMap() : it->second.remote;
}

// Reads the three parts under a single hold of the lock, so they belong to the same moment.
// Separate calls to the getters above could straddle an update.
void AdmissionController::GetPoolStateForTests(
    const std::string& pool_name, TPoolStats* local, TPoolStats* total,
    std::unordered_map<std::string, TPoolStats>* remote) {
  MutexLock l(&admission_lock_);
  auto it = pools_.find(pool_name);
  bool found = it != pools_.end();
  *local = found ? it->second.local : TPoolStats();
  *total = found ? it->second.total : TPoolStats();
  *remote = found ? it->second.remote : PoolStatsMap();
}

void AdmissionController::SetDequeuePausedForTests(bool paused) {
  {
    MutexLock l(&admission_lock_);
    dequeue_paused_ = paused;
    // Set in both cases. While paused the loop's condition stays false and the request is kept, so
    // the pass runs as soon as the pause is lifted.
    dequeue_requested_ = true;
  }
  admission_cv_.notify_one();
}

size_t AdmissionController::NumPoolsForTests() {
  MutexLock l(&admission_lock_);
  return pools_.size();
}

}  // namespace orvex
