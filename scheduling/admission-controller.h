// Copyright (c) the Orvex developers.
//
// Admits, queues or rejects queries against the limits of their request
// pool. The limits hold for the whole cluster: every query daemon publishes
// its own share of each pool (running, queued, memory used and estimated)
// in the statestore topic "orvex-request-queue", adds up the shares of the
// others, and decides alone from that view. Queries that cannot start wait
// in a queue per pool on the daemon that received them, oldest first; the
// admission thread admits them as capacity frees up, each daemon taking a
// share of the free slots proportional to its share of the cluster queue.
//
// The topic is written by every daemon and the statestore does not check
// what it carries, so a received entry is trusted with nothing: an entry
// with a negative field is skipped like one that does not deserialize,
// every sum saturates at the int64 maximum instead of wrapping, keys with
// an empty pool part are refused, and the number of pools learnt from the
// topic is bounded (--max_tracked_request_pools).
//
// Locks: admission_lock_ guards all state; the queue's spin lock, a
// promise's mutex and the memory-tracker registry lock are taken inside it.
// The pool service (a JNI call) is asked before it is taken, and no lock is
// held while a query waits.

#ifndef ORVEX_SCHEDULING_ADMISSION_CONTROLLER_H
#define ORVEX_SCHEDULING_ADMISSION_CONTROLLER_H

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/mutex.h"
#include "common/status.h"
#include "generated/OrvexInternalService_types.h"
#include "generated/StatestoreService_types.h"
#include "rpc/thrift-util.h"
#include "scheduling/query-schedule.h"
#include "statestore/statestore-subscriber.h"
#include "util/internal-queue.h"
#include "util/metrics.h"
#include "util/promise.h"

namespace orvex {

class RequestPoolService;
class Thread;

class AdmissionController {
 public:
  static const char* const ORVEX_REQUEST_QUEUE_TOPIC;
  static const char TOPIC_KEY_DELIMITER;

  // Starts the admission thread. 'metrics' may be null (no metrics);
  // 'backend_id' is this daemon's subscriber id (empty without statestore).
  AdmissionController(RequestPoolService* request_pool_service, Metrics* metrics,
                      const std::string& backend_id);
  virtual ~AdmissionController();
  AdmissionController(const AdmissionController&) = delete;
  AdmissionController& operator=(const AdmissionController&) = delete;

  // Registers the pool statistics topic with 'subscriber' (before it starts).
  virtual Status Init(StatestoreSubscriber* subscriber);

  // Whether the admission thread started: an error naming it when the
  // system could not make it (queued queries would then never leave their
  // queue, so the daemon must not serve).
  const Status& start_status() const { return start_status_; }

  // Admits the query of 'schedule' (its pool and host count set), which may
  // wait in the pool's queue; an error when rejected or timed out.
  virtual Status AdmitQuery(QuerySchedule* schedule);

  // Gives back the share of an admitted query; nothing for any other.
  virtual Status ReleaseQuery(const QuerySchedule& schedule);

  // The topic callback (the subscriber's update thread).
  void UpdatePoolStats(const StatestoreSubscriber::TopicDeltaMap& incoming_topic_deltas,
                       std::vector<TTopicDelta>* subscriber_topic_updates);

  // "P!D" for pool P on daemon D; 'backend_id' holds no delimiter.
  static std::string BuildPoolTopicKey(const std::string& pool_name,
                                       const std::string& backend_id);
  // Splits at the last delimiter; false for a key without one, with
  // nothing after it or with nothing before it.
  static bool SplitPoolTopicKey(const std::string& topic_key, std::string* pool_name,
                                std::string* backend_id);

  // "pool=P Total(...) Local(...)"; either part may be left out (null).
  static std::string FormatPoolStats(const std::string& pool_name, const TPoolStats* total,
                                     const TPoolStats* local);

  // What the tests look at; each takes the lock.
  TPoolStats GetLocalStatsForTests(const std::string& pool_name);
  TPoolStats GetClusterTotalsForTests(const std::string& pool_name);
  // Stored entries of other daemons for the pool, by backend id.
  std::unordered_map<std::string, TPoolStats> GetRemoteStatsForTests(const std::string& pool_name);
  size_t NumPoolsForTests();
  // Local, totals and the other daemons' entries of a pool, read at once.
  void GetPoolStateForTests(const std::string& pool_name, TPoolStats* local, TPoolStats* total,
                            std::unordered_map<std::string, TPoolStats>* remote);
  // While paused the admission thread runs no pass; resuming runs one.
  void SetDequeuePausedForTests(bool paused);
  // Replaces the wait of a queued query (the promise, the time-out in ms,
  // where to say whether it timed out) and the clock that measures it.
  typedef std::function<void(Promise<bool>*, int64_t, bool*)> QueueWaitFn;
  void SetQueueWaitForTests(QueueWaitFn wait, std::function<int64_t()> now_ms);

 protected:
  // For test doubles that replace AdmitQuery and ReleaseQuery: no thread.
  AdmissionController();

 private:
  // One waiting query; lives on the stack of the AdmitQuery that waits.
  struct QueueNode : public InternalQueue<QueueNode>::Node {
    explicit QueueNode(const QuerySchedule& schedule) : schedule(schedule) {}
    virtual ~QueueNode() {}
    // Set once, under admission_lock_: true by the admission thread when it
    // admits the query; false by the waiting query when it times out, or by
    // the admission thread when new limits of the pool admit nothing (then
    // 'rejection' says why).
    Promise<bool> is_admitted;
    const QuerySchedule& schedule;
    Status rejection;
  };
  typedef InternalQueue<QueueNode> RequestQueue;

  // A metric of one pool. Every change is made under admission_lock_, so
  // the value is kept here and stored into the metric with a plain store
  // (an atomic addition per change costs more than the rest of a decision).
  class PoolMetric {
   public:
    explicit PoolMetric(Metrics::PrimitiveMetric<int64_t>* metric)
      : metric_(metric), value_(metric->value()) {}
    void Increment(int64_t delta) { Update(value_ + delta); }
    void Update(int64_t value) {
      value_ = value;
      metric_->SetUnlocked(value);
    }

   private:
    Metrics::PrimitiveMetric<int64_t>* const metric_;
    int64_t value_;
  };

  // The metrics of one pool, registered (or found) under its name.
  struct PoolMetrics {
    PoolMetrics(Metrics* metrics, const std::string& pool_name);
    PoolMetric local_admitted;
    PoolMetric local_queued;
    PoolMetric local_dequeued;
    PoolMetric local_rejected;
    PoolMetric local_timed_out;
    PoolMetric local_completed;
    PoolMetric local_time_in_queue_ms;
    PoolMetric cluster_num_running;
    PoolMetric cluster_in_queue;
    PoolMetric cluster_mem_usage;
    PoolMetric cluster_mem_estimate;
    PoolMetric local_num_running;
    PoolMetric local_in_queue;
    PoolMetric local_mem_usage;
    PoolMetric local_mem_estimate;
  };

  typedef std::unordered_map<std::string, TPoolStats> PoolStatsMap;

  // Everything this daemon keeps of one pool, so that a decision, a release
  // or a topic entry finds it with one lookup of the name. Created on first
  // use and never removed (its address is stable: queued nodes point at the
  // queue, the pending list at the entry).
  struct PoolState {
    // This daemon's share of the pool.
    TPoolStats local;
    // This daemon's view of the cluster totals.
    TPoolStats total;
    // The last entries the other daemons published, by backend id.
    PoolStatsMap remote;
    // The waiting queries of this daemon, oldest first.
    RequestQueue queue;
    // The limits the last query of the pool brought.
    TPoolConfigResult config;
    bool has_config = false;
    // In pending_pools_: changed since it was last published.
    bool pending = false;
    // Null until first used, and always without a registry.
    std::unique_ptr<PoolMetrics> metrics;
  };
  typedef std::unordered_map<std::string, PoolState> PoolMap;
  typedef PoolMap::value_type Pool;

  // The decisions look only at the pool's cluster totals; 'query_mem' is
  // the schedule's cluster memory estimate.
  Status CanAdmitRequest(const Pool& pool, int64_t max_requests, int64_t mem_limit,
                         int64_t query_mem, bool admit_from_queue) REQUIRES(admission_lock_);
  Status RejectRequest(const Pool& pool, int64_t max_requests, int64_t mem_limit,
                       int64_t max_queued, int64_t query_mem) REQUIRES(admission_lock_);
  // The pool's metrics, registered at first use; null without a registry.
  // Inline: every admission and release asks, and all but the first find
  // them made.
  PoolMetrics* GetPoolMetrics(Pool* pool) REQUIRES(admission_lock_) {
    PoolMetrics* found = pool->second.metrics.get();
    if (found != nullptr || metrics_ == nullptr) return found;
    return CreatePoolMetrics(pool);
  }
  PoolMetrics* CreatePoolMetrics(Pool* pool) REQUIRES(admission_lock_);
  // The pool's entry, created with zeros when new.
  Pool* GetPool(const std::string& pool_name) REQUIRES(admission_lock_) {
    return &*pools_.try_emplace(pool_name).first;
  }
  // Marks the pool for publication at the next statestore update (inline:
  // a pool stays marked between two updates, so the test is all most calls
  // do).
  void MarkPending(Pool* pool) REQUIRES(admission_lock_) {
    if (pool->second.pending) return;
    pool->second.pending = true;
    pending_pools_.push_back(pool);
  }

  // The admission thread's body.
  void DequeueLoop();
  // One pass of the admission thread over the pools.
  void DequeuePass() REQUIRES(admission_lock_);
  // Ends the wait of every query queued in the pool with 'rejection'.
  void RejectQueued(Pool* pool, const Status& rejection) REQUIRES(admission_lock_);

  void AddPoolUpdates(std::vector<TTopicDelta>* topic_updates) REQUIRES(admission_lock_);
  void HandleTopicUpdates(const std::vector<TTopicItem>& topic_updates)
      REQUIRES(admission_lock_);
  void HandleTopicDeletions(const std::vector<std::string>& topic_deletions)
      REQUIRES(admission_lock_);
  void UpdateClusterAggregates(Pool* pool) REQUIRES(admission_lock_);
  void UpdateLocalMemUsage(Pool* pool) REQUIRES(admission_lock_);

  // The pool's entry for an entry of the topic; null when the pool is new
  // and the bound of tracked pools is reached.
  Pool* GetPoolFromTopic(const std::string& pool_name) REQUIRES(admission_lock_);

  int64_t NowMs() const;

  RequestPoolService* const request_pool_service_ = nullptr;
  Metrics* const metrics_ = nullptr;
  std::unique_ptr<Thread> admission_thread_;
  Status start_status_;
  const std::string backend_id_;

  Mutex admission_lock_;
  ThriftSerializer stats_serializer_ GUARDED_BY(admission_lock_);
  PoolMap pools_ GUARDED_BY(admission_lock_);
  // The pools whose local statistics changed since they were last
  // published, each once.
  std::vector<Pool*> pending_pools_ GUARDED_BY(admission_lock_);
  std::condition_variable admission_cv_;
  bool stopping_ GUARDED_BY(admission_lock_) = false;
  // Set with each signal, so that a signal sent while the admission thread
  // is between two passes is not lost.
  bool dequeue_requested_ GUARDED_BY(admission_lock_) = false;
  bool dequeue_paused_ GUARDED_BY(admission_lock_) = false;
  // Monotonic ms of the last warning about the pool bound (0: none yet).
  int64_t last_pool_bound_warning_ms_ GUARDED_BY(admission_lock_) = 0;

  // Set before any query arrives (tests).
  QueueWaitFn queue_wait_;
  std::function<int64_t()> now_ms_;
};

}  // namespace orvex

#endif
