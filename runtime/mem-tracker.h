// Copyright (c) the Orvex developers.
//
// Byte accounts for memory held by query execution. Trackers form a tree:
// charging one charges every ancestor, so a query's usage shows up in its
// pool's and the process's totals. In the query daemon the tree is: the
// process tracker ("Process"), one per request pool ("RequestPool=<name>"),
// one per query ("Query Limit"), one per fragment instance, and below it
// those of operators, receivers and the block manager.
//
// Charges are lock-free atomic adds along a vector of ancestors built once at
// construction. Limits are enforced only where callers ask (TryConsume,
// LimitExceeded, AnyLimitExceeded); before refusing, a tracker runs its
// garbage-collection functions and, for a query under resource management,
// asks the resource manager for more memory.

#ifndef ORVEX_RUNTIME_MEM_TRACKER_H
#define ORVEX_RUNTIME_MEM_TRACKER_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/mutex.h"
#include "generated/Types_types.h"
#include "util/metrics.h"
#include "util/runtime-profile.h"
#include "util/spinlock.h"

namespace orvex {

class MemLimitExpander;

class MemTracker {
 public:
  typedef std::function<void()> GcFunction;

  // Name of the counter a profile-backed tracker adds to its profile.
  static const std::string COUNTER_NAME;

  // Once more than this many bytes were released (by any tracker) since the
  // last time, the allocator is asked to give its free memory back.
  static const int64_t GC_RELEASE_SIZE = 134217728;

  // A negative 'byte_limit' means no limit. 'parent' (may be null) must
  // outlive this tracker; the tracker joins its child list at once.
  explicit MemTracker(int64_t byte_limit = -1, const std::string& label = std::string(),
                      MemTracker* parent = nullptr);

  // Keeps the consumption in 'profile''s "PeakMemoryUsage" counter, which
  // thus shows the tracker's peak.
  MemTracker(RuntimeProfile* profile, int64_t byte_limit, const std::string& label = std::string(),
             MemTracker* parent = nullptr);

  // A root whose consumption is read from 'consumption_metric' (the
  // allocator's reserved bytes for the process tracker) instead of being
  // summed from charges. The metric must outlive the tracker.
  MemTracker(Metrics::PrimitiveMetric<uint64_t>* consumption_metric, int64_t byte_limit,
             const std::string& label);

  // Leaves the parent's child list only when created by a registry; every
  // other owner calls UnregisterFromParent() first if the parent lives on.
  // A tracker must be destroyed with nothing charged (a debug check), except
  // a metric-backed one.
  ~MemTracker();

  MemTracker(const MemTracker&) = delete;
  MemTracker& operator=(const MemTracker&) = delete;

  // The tracker of request pool 'pool_name', created under 'parent' at the
  // first call that gives a parent. With a null parent a lookup only: null
  // when the pool has no tracker yet. Pool trackers live until the process
  // ends.
  static MemTracker* GetRequestPoolMemTracker(const std::string& pool_name, MemTracker* parent);

  // The tracker of query 'id', shared by every holder of the query on this
  // daemon; created (with 'byte_limit' under 'parent', expanding its limit
  // through 'res_mgr' when that is not null) when no holder has it. It is
  // destroyed when the last holder drops it.
  static std::shared_ptr<MemTracker> GetQueryMemTracker(const TUniqueId& id, int64_t byte_limit,
                                                        MemTracker* parent,
                                                        MemLimitExpander* res_mgr);

  // The query trackers alive now, over every daemon of the process; a
  // process with no query running or holding memory has none.
  static int NumQueryMemTrackers();

  // Charges this tracker and all its ancestors; never refuses, even past a
  // limit. A negative amount releases instead.
  void Consume(int64_t bytes) {
    if (__builtin_expect(bytes > 0 && consumption_metric_ == nullptr && !enable_logging_, 1)) {
      UpdateChain(bytes);
    } else {
      ConsumeSlow(bytes);
    }
  }

  // Takes a charge back from this tracker and all its ancestors. A negative
  // amount consumes instead.
  void Release(int64_t bytes) {
    if (__builtin_expect(bytes > 0 && consumption_metric_ == nullptr && !enable_logging_, 1)) {
      int64_t pending = released_memory_pending_ + bytes;
      if (__builtin_expect(pending < RELEASED_MEMORY_BATCH &&
                               pending + released_memory_since_gc_.load(
                                             std::memory_order_relaxed) <=
                                   GC_RELEASE_SIZE,
                           1)) {
        released_memory_pending_ = pending;
        UpdateChain(-bytes);
        return;
      }
    }
    ReleaseSlow(bytes);
  }

  // Takes back a charge whose memory stays allocated (an I/O buffer whose
  // charge moves to another tracker, or that goes back to the I/O
  // manager's free list): as Release, but it counts nothing towards the
  // allocator's garbage collection, which only freed memory can feed. A
  // scan moves the charge of every buffer it reads; counted, a fast scan
  // made the allocator return its free pages to the system every 128 MiB
  // read, under the allocator's page-heap lock, and every allocation after
  // that faulted its pages in again.
  void ReleaseCharge(int64_t bytes);

  // Charges the chain unless that would cross a limit in it even after GC
  // (and a limit expansion); false, with every tracker as before, then.
  // True without charging anything for 'bytes' <= 0.
  bool TryConsume(int64_t bytes);

  // Over the own limit (equal is not over); no GC.
  bool CheckLimitExceeded() const {
    int64_t limit = this->limit();
    return limit >= 0 && limit < consumption();
  }

  // Over the own limit even after running the GC functions.
  bool LimitExceeded();

  // LimitExceeded() on each tracker of the chain that has a limit, this one
  // first; stops at the first that is over.
  bool AnyLimitExceeded();

  // The least headroom (limit minus consumption) in the chain; the int64
  // maximum without limits, negative when a limit is already crossed.
  int64_t SpareCapacity() const;

  // 'f' gives cached memory back; it runs when this tracker is to be
  // brought down, and must not start a GC on this tracker.
  void AddGcFunction(const GcFunction& f);

  // Runs the GC functions in order until consumption is at most
  // 'max_consumption'; none run when it is below already. True when still
  // above afterwards.
  bool GcMemory(int64_t max_consumption);

  // Asks the allocator to return its free memory to the system.
  void GcTcmalloc();

  // Asks the resource manager to raise this tracker's limit so that 'bytes'
  // more fit; false when there is no resource manager, the request fails or
  // the grant would cross another limit of the chain.
  bool ExpandLimit(int64_t bytes);

  void SetQueryResourceMgr(MemLimitExpander* query_resource_mgr) {
    query_resource_mgr_ = query_resource_mgr;
  }

  // The indented usage report of this tracker and its subtree, each line
  // starting with 'prefix' and two blanks more per level.
  std::string LogUsage(const std::string& prefix = "") const;

  // LogUsage(prefix) of each tracker of 'trackers', joined by newlines.
  static std::string LogUsage(const std::string& prefix, const std::list<MemTracker*>& trackers);

  // Registers prefix + ".num-gcs", ".bytes-freed-by-last-gc" and
  // ".bytes-over-limit" in 'metrics' and keeps them up to date.
  void RegisterMetrics(Metrics* metrics, const std::string& prefix);

  // Leaves the parent's child list; the parent must exist.
  void UnregisterFromParent();

  // Replaces the call that makes the allocator release its free memory (for
  // tests); null restores the allocator's own. Returns the previous one.
  typedef void (*ReleaseFreeMemoryFn)();
  static ReleaseFreeMemoryFn SetReleaseFreeMemoryFnForTesting(ReleaseFreeMemoryFn fn);

  int64_t limit() const { return limit_.load(std::memory_order_relaxed); }
  bool has_limit() const { return limit() >= 0; }
  const std::string& label() const { return label_; }
  MemTracker* parent() const { return parent_; }

  // The bytes charged now.
  int64_t consumption() const { return consumption_->current_value(); }
  // The highest consumption so far.
  int64_t peak_consumption() const { return consumption_->value(); }

  // Debugging switches: log every change, with a stack trace.
  void set_enable_logging(bool enable, bool log_stack) {
    enable_logging_ = enable;
    log_stack_ = log_stack;
  }

 private:
  // Builds the ancestor lists; joins the parent's child list.
  void Init();

  void AddChildTracker(MemTracker* tracker);

  // Adds 'bytes' (any sign) to every tracker of the chain; 'bytes' != 0.
  void UpdateChain(int64_t bytes);

  // Consume and Release beyond the common case (no metric, no logging, a
  // positive amount and, for Release, no batch of released bytes due).
  void ConsumeSlow(int64_t bytes);
  void ReleaseSlow(int64_t bytes);

  // Bytes released through Release() since the allocator last gave memory
  // back. Every thread adds its releases to its own count first and to the
  // shared one in batches, so that threads releasing at once do not all
  // write one cache line; a batch goes in early when it would take the
  // shared count over GC_RELEASE_SIZE, so a single thread sees the
  // threshold exactly.
  static inline std::atomic<int64_t> released_memory_since_gc_{0};
  static inline thread_local int64_t released_memory_pending_ = 0;
  static const int64_t RELEASED_MEMORY_BATCH = 1024 * 1024;

  // For a metric-backed tracker, takes the consumption from the metric.
  void RefreshConsumptionFromMetric() {
    if (consumption_metric_ != nullptr) {
      consumption_->Set(static_cast<int64_t>(consumption_metric_->value()));
    }
  }

  // Logs a change at ERROR (enable_logging_).
  void LogUpdate(bool is_consume, int64_t bytes) const;

  // Held while GcMemory runs on this tracker.
  SpinLock gc_lock_;

  // Of a query tracker; the default id otherwise.
  TUniqueId query_id_;
  // Of a request-pool tracker; empty otherwise.
  std::string pool_name_;

  // Negative for no limit. Raised by ExpandLimit while other threads charge.
  std::atomic<int64_t> limit_;
  const std::string label_;
  MemTracker* const parent_;

  // Points at local_counter_ or at a counter owned by a runtime profile.
  RuntimeProfile::HighWaterMarkCounter* consumption_;
  RuntimeProfile::HighWaterMarkCounter local_counter_;

  // When set, the consumption comes from here (process tracker only).
  Metrics::PrimitiveMetric<uint64_t>* const consumption_metric_;

  // This tracker, its parent, ..., the root.
  std::vector<MemTracker*> all_trackers_;
  // The members of all_trackers_ that have a limit, in the same order.
  std::vector<MemTracker*> limit_trackers_;

  mutable Mutex child_trackers_lock_;
  std::list<MemTracker*> child_trackers_ GUARDED_BY(child_trackers_lock_);
  // This tracker's entry in its parent's child_trackers_ while registered.
  std::list<MemTracker*>::iterator child_tracker_it_;
  bool registered_with_parent_ = false;

  std::vector<GcFunction> gc_functions_;

  // Set for registry trackers: the destructor leaves the parent's list.
  bool auto_unregister_ = false;

  bool enable_logging_ = false;
  bool log_stack_ = false;

  // Serialises ExpandLimit.
  std::mutex resource_acquisition_lock_;
  MemLimitExpander* query_resource_mgr_ = nullptr;

  // Null until RegisterMetrics; owned by the registry.
  Metrics::PrimitiveMetric<int64_t>* num_gcs_metric_ = nullptr;
  Metrics::BytesMetric* bytes_freed_by_last_gc_metric_ = nullptr;
  Metrics::BytesMetric* bytes_over_limit_metric_ = nullptr;
};

}  // namespace orvex

#endif
