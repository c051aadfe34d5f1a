// Copyright (c) the Orvex developers.

#include "runtime/mem-tracker.h"

#include <dlfcn.h>

#include <algorithm>
#include <limits>
#include <sstream>

#include <glog/logging.h>

#include "gutil/strings/substitute.h"
#include "runtime/mem-limit-expander.h"
#include "util/container-util.h"
#include "util/debug-util.h"
#include "util/mem-info.h"

using std::string;

namespace orvex {

// Keeps byte counts for a tree of trackers and acts on them when limits are reached. Init()
// flattens the path to the root into a vector, and Consume, Release and TryConsume walk that
// vector, so charging follows no parent pointers. TryConsume and LimitExceeded feed into GcMemory,
// and TryConsume may go on to ExpandLimit. Releases also feed a process-wide byte count that
// triggers GcTcmalloc. Pool and query trackers come from two registries behind one lock, which the
// destructor takes as well, so ancestors must outlive their descendants and no tracker may be
// destroyed while that lock is held.
const string MemTracker::COUNTER_NAME = "PeakMemoryUsage";
// The values are set in the class. These definitions give the constants storage, needed wherever
// one is bound to a reference, as std::min or a check macro does.
const int64_t MemTracker::GC_RELEASE_SIZE;
const int64_t MemTracker::RELEASED_MEMORY_BATCH;

namespace {

// The registries of shared trackers, under one lock. A query entry is weak:
// the holders own the tracker.
std::mutex& StaticMemTrackersLock() {
  // Allocated once and never deleted, like the two maps below, so trackers destroyed during
  // process exit can still lock it and look themselves up.
  static std::mutex* lock = new std::mutex();
  return *lock;
}

typedef boost::unordered_map<TUniqueId, std::weak_ptr<MemTracker>> QueryTrackerMap;
typedef boost::unordered_map<string, MemTracker*> PoolTrackerMap;

QueryTrackerMap& QueryTrackers() {
  static QueryTrackerMap* map = new QueryTrackerMap();
  return *map;
}

PoolTrackerMap& PoolTrackers() {
  static PoolTrackerMap* map = new PoolTrackerMap();
  return *map;
}

// The allocator is found at run time: sanitizer builds and the JNI library
// run without tcmalloc, and then releasing does nothing.
void AllocatorReleaseFreeMemory() {
  typedef void (*Fn)();
  static Fn fn = reinterpret_cast<Fn>(dlsym(RTLD_DEFAULT, "MallocExtension_ReleaseFreeMemory"));
  if (fn != nullptr) fn();
}

// Atomic because a test may swap the function while other threads are in GcTcmalloc.
std::atomic<MemTracker::ReleaseFreeMemoryFn> release_free_memory_fn{&AllocatorReleaseFreeMemory};

#ifndef NDEBUG
// A release of more than was charged: the caller's accounting is broken.
// Out of line and without return, so that the charging loop saves no
// registers on the stack (stores that each atomic add would wait for).
// A debug check, like its one use.
[[noreturn]] __attribute__((noinline, cold)) void NegativeConsumption(const string& label,
                                                                      int64_t now) {
  LOG(FATAL) << "Check failed: consumption of tracker '" << label << "' >= 0 (" << now
             << " vs. 0)";
  // Keeps the [[noreturn]] promise in the compiler's eyes even if it can't tell that LOG(FATAL)
  // does not come back.
  abort();
}
#endif

string PrintBytes(int64_t bytes) { return PrettyPrinter::Print(bytes, TCounterType::BYTES); }

}  // namespace

// consumption_ is declared before local_counter_, so it takes the address of a member not yet
// constructed. That is fine as long as nothing reads through the pointer before Init().
MemTracker::MemTracker(int64_t byte_limit, const string& label, MemTracker* parent)
  : limit_(byte_limit),
    label_(label),
    parent_(parent),
    consumption_(&local_counter_),
    local_counter_(TCounterType::BYTES),
    consumption_metric_(nullptr) {
  Init();
}

// The counter belongs to the profile, so the profile must stay alive as long as anything charges
// or reads this tracker or a descendant. local_counter_ stays unused here.
MemTracker::MemTracker(RuntimeProfile* profile, int64_t byte_limit, const string& label,
                       MemTracker* parent)
  : limit_(byte_limit),
    label_(label),
    parent_(parent),
    consumption_(profile->AddHighWaterMarkCounter(COUNTER_NAME, TCounterType::BYTES, "")),
    local_counter_(TCounterType::BYTES),
    consumption_metric_(nullptr) {
  Init();
}

MemTracker::MemTracker(Metrics::PrimitiveMetric<uint64_t>* consumption_metric,
                       int64_t byte_limit, const string& label)
  : limit_(byte_limit),
    label_(label),
    parent_(nullptr),
    consumption_(&local_counter_),
    local_counter_(TCounterType::BYTES),
    consumption_metric_(consumption_metric) {
  Init();
}

void MemTracker::Init() {
  // The parent's LogUsage can reach this tracker from here on, before the vectors below are
  // filled. It reads only the label, limit, counter and child list, which the constructors have
  // already set up.
  if (parent_ != nullptr) parent_->AddChildTracker(this);
  // Every instance's start makes trackers four or five levels deep.
  size_t depth = 0;
  // Counts first so that the vector allocates once. A query under a pool under the process gives
  // depth 3 and the order query, pool, process.
  for (MemTracker* t = this; t != nullptr; t = t->parent_) ++depth;
  all_trackers_.reserve(depth);
  for (MemTracker* t = this; t != nullptr; t = t->parent_) {
    all_trackers_.push_back(t);
    // Membership is decided once, here. A later limit change must not turn an unlimited tracker
    // into a limited one, or AnyLimitExceeded and SpareCapacity would pass over it.
    if (t->has_limit()) limit_trackers_.push_back(t);
  }
  DCHECK_GT(all_trackers_.size(), 0);
  DCHECK_EQ(all_trackers_[0], this);
}

MemTracker::~MemTracker() {
  // Bytes still charged here stay charged to every ancestor for good.
  DCHECK(consumption_metric_ != nullptr || consumption() == 0)
      << "tracker '" << label_ << "' destroyed with " << consumption() << " bytes charged";
  std::lock_guard<std::mutex> l(StaticMemTrackersLock());
  // Takes the parent's child list lock inside the registry lock. Creating a registry tracker nests
  // them in the same order, so code holding a child list lock must not go for the registry lock.
  if (auto_unregister_) UnregisterFromParent();
  if (query_id_ != TUniqueId()) {
    // A newer tracker of the same query may have taken the entry while this
    // one was dying; only an expired entry is this tracker's.
    auto it = QueryTrackers().find(query_id_);
    // The entry expires as soon as the last holder lets go, before this destructor runs. A live
    // entry therefore belongs to a successor that GetQueryMemTracker stored in the meantime, and
    // erasing it would let a second tracker be made for the same query.
    if (it != QueryTrackers().end() && it->second.expired()) QueryTrackers().erase(it);
  }
  if (!pool_name_.empty()) PoolTrackers().erase(pool_name_);
}

MemTracker* MemTracker::GetRequestPoolMemTracker(const string& pool_name, MemTracker* parent) {
  DCHECK(!pool_name.empty());
  std::lock_guard<std::mutex> l(StaticMemTrackersLock());
  auto it = PoolTrackers().find(pool_name);
  if (it != PoolTrackers().end()) {
    DCHECK(pool_name == it->second->pool_name_);
    return it->second;
  }
  // The pool is unknown and there is nothing to hang a new tracker under, so this call was only a
  // lookup.
  if (parent == nullptr) return nullptr;
  MemTracker* tracker =
      new MemTracker(-1, strings::Substitute("RequestPool=$0", pool_name), parent);
  tracker->auto_unregister_ = true;
  tracker->pool_name_ = pool_name;
  PoolTrackers()[pool_name] = tracker;
  return tracker;
}

std::shared_ptr<MemTracker> MemTracker::GetQueryMemTracker(const TUniqueId& id,
                                                           int64_t byte_limit,
                                                           MemTracker* parent,
                                                           MemLimitExpander* res_mgr) {
  if (byte_limit != -1) {
    int64_t physical_mem = MemInfo::physical_mem();
    if (physical_mem >= 0 && byte_limit > physical_mem) {
      LOG(WARNING) << "Memory limit " << PrintBytes(byte_limit)
                   << " exceeds physical memory of " << PrintBytes(physical_mem);
    }
    VLOG(1) << "Using query memory limit: " << PrintBytes(byte_limit);
  }

  // Held from lookup to insertion, so two fragments of one query arriving together end up with the
  // same tracker. For an existing tracker, the caller's limit and resource manager are not
  // applied.
  std::lock_guard<std::mutex> l(StaticMemTrackersLock());
  auto it = QueryTrackers().find(id);
  if (it != QueryTrackers().end()) {
    // Null when the last holder has just dropped it and its destructor has
    // not removed the entry yet: then it is as good as gone.
    std::shared_ptr<MemTracker> tracker = it->second.lock();
    if (tracker != nullptr) {
      // An expansion may have raised the limit since it was created.
      DCHECK(tracker->query_resource_mgr_ != nullptr || tracker->limit() == byte_limit);
      DCHECK(id == tracker->query_id_);
      DCHECK(parent == tracker->parent_);
      return tracker;
    }
  }
  std::shared_ptr<MemTracker> tracker(new MemTracker(byte_limit, "Query Limit", parent));
  tracker->auto_unregister_ = true;
  tracker->query_id_ = id;
  // Overwrites an expired entry if there is one. The dying tracker's destructor then sees a live
  // entry and leaves it alone.
  QueryTrackers()[id] = tracker;
  // Done under the registry lock, so no other caller can get the tracker before its resource
  // manager is set.
  if (res_mgr != nullptr) tracker->SetQueryResourceMgr(res_mgr);
  return tracker;
}

int MemTracker::NumQueryMemTrackers() {
  std::lock_guard<std::mutex> l(StaticMemTrackersLock());
  int live = 0;
  for (const auto& entry : QueryTrackers()) {
    // An expired entry stays in the map until its tracker's destructor gets the lock, so the map's
    // size could count too many.
    if (!entry.second.expired()) ++live;
  }
  return live;
}

void MemTracker::ConsumeSlow(int64_t bytes) {
  if (bytes < 0) {
    Release(-bytes);
    return;
  }
  if (consumption_metric_ != nullptr) {
    // The metric is the whole truth for such a tracker, so the amount itself is dropped and the
    // counter is overwritten.
    RefreshConsumptionFromMetric();
    return;
  }
  if (bytes == 0) return;
  if (enable_logging_) LogUpdate(true, bytes);
  UpdateChain(bytes);
}

void MemTracker::ReleaseSlow(int64_t bytes) {
  if (bytes < 0) {
    Consume(-bytes);
    return;
  }
  // The inline Release leaves without storing its sum when a batch is due, so the bytes are added
  // here exactly once.
  released_memory_pending_ += bytes;
  // With 134217728 bytes in the shared count and nothing pending, releasing 1 more byte gives
  // 134217729, over GC_RELEASE_SIZE, so the batch goes in at once although it is far below 1 MiB.
  if (released_memory_pending_ >= RELEASED_MEMORY_BATCH ||
      released_memory_pending_ + released_memory_since_gc_.load(std::memory_order_relaxed) >
          GC_RELEASE_SIZE) {
    int64_t pending = released_memory_pending_;
    released_memory_pending_ = 0;
    if (released_memory_since_gc_.fetch_add(pending, std::memory_order_relaxed) + pending >
        GC_RELEASE_SIZE) {
      GcTcmalloc();
    }
  }
  // Comes after a possible GC, so a metric-backed tracker reads its metric once the allocator has
  // been asked to give memory back.
  ReleaseCharge(bytes);
}

void MemTracker::ReleaseCharge(int64_t bytes) {
  if (bytes < 0) {
    Consume(-bytes);
    return;
  }
  if (consumption_metric_ != nullptr) {
    RefreshConsumptionFromMetric();
    return;
  }
  if (bytes == 0) return;
  if (enable_logging_) LogUpdate(false, bytes);
  UpdateChain(-bytes);
}

void MemTracker::UpdateChain(int64_t bytes) {
  for (MemTracker* tracker : all_trackers_) {
    int64_t now = tracker->consumption_->UpdateAndFetch(bytes);
#ifndef NDEBUG
    // A metric-backed root is exempt: its counter is overwritten from the metric between charges,
    // so a release may subtract bytes the metric no longer includes.
    if (__builtin_expect(now < 0, 0) && tracker->consumption_metric_ == nullptr) {
      NegativeConsumption(tracker->label_, now);
    }
#else
    (void)now;
#endif
  }
}

bool MemTracker::TryConsume(int64_t bytes) {
  RefreshConsumptionFromMetric();
  if (bytes <= 0) return true;
  if (enable_logging_) LogUpdate(true, bytes);
  // Walks from the root down to this tracker. The index is signed because the loop ends at -1,
  // which is how success is told from a break.
  int i = static_cast<int>(all_trackers_.size()) - 1;
  for (; i >= 0; --i) {
    MemTracker* tracker = all_trackers_[i];
    int64_t limit = tracker->limit();
    if (limit < 0) {
      tracker->consumption_->UpdateAndFetch(bytes);
      continue;
    }
    if (tracker->consumption_->TryUpdate(bytes, limit)) continue;
    // Try to make room: GC first, then a bigger limit.
    bool retry;
    // With a limit of 100 and 30 bytes wanted, GC aims for a consumption of at most 70. A true
    // result means it stayed above that, and only then is a larger limit requested.
    if (!tracker->GcMemory(limit - bytes)) {
      retry = true;
    } else {
      retry = tracker->ExpandLimit(bytes);
    }
    // Reads the limit again, since ExpandLimit may have raised it, and tests again, since other
    // threads may have used up the room meanwhile.
    if (!retry || !tracker->consumption_->TryUpdate(bytes, tracker->limit())) break;
  }
  if (i < 0) return true;
  // Stopped at tracker i: take the charge back from those above it.
  for (int j = static_cast<int>(all_trackers_.size()) - 1; j > i; --j) {
    all_trackers_[j]->consumption_->UpdateAndFetch(-bytes);
  }
  return false;
}

bool MemTracker::LimitExceeded() {
  if (!CheckLimitExceeded()) return false;
  int64_t limit = this->limit();
  if (bytes_over_limit_metric_ != nullptr) {
    bytes_over_limit_metric_->Update(consumption() - limit);
  }
  return GcMemory(limit);
}

bool MemTracker::AnyLimitExceeded() {
  for (MemTracker* tracker : limit_trackers_) {
    if (tracker->LimitExceeded()) return true;
  }
  return false;
}

int64_t MemTracker::SpareCapacity() const {
  int64_t result = std::numeric_limits<int64_t>::max();
  for (MemTracker* tracker : limit_trackers_) {
    // A limit of 100 with 60 used leaves 40, and a parent's limit of 50 with 45 used leaves 5, so
    // the result is 5. Nothing is reserved: other threads can use the room before the caller does.
    result = std::min(result, tracker->limit() - tracker->consumption());
  }
  return result;
}

void MemTracker::AddGcFunction(const GcFunction& f) { gc_functions_.push_back(f); }

bool MemTracker::GcMemory(int64_t max_consumption) {
  if (max_consumption < 0) return false;
  // Stays locked while the GC functions run, so threads that hit the limit together queue up here,
  // and the later ones measure again before doing any work.
  ScopedSpinLock l(&gc_lock_);
  RefreshConsumptionFromMetric();
  int64_t pre_gc_consumption = consumption();
  // Strictly below: at exactly the target the first function still runs, and the loop then stops
  // if consumption has not grown.
  if (pre_gc_consumption < max_consumption) return false;
  if (num_gcs_metric_ != nullptr) num_gcs_metric_->Increment(1);
  for (const GcFunction& gc_function : gc_functions_) {
    gc_function();
    RefreshConsumptionFromMetric();
    if (consumption() <= max_consumption) break;
  }
  if (bytes_freed_by_last_gc_metric_ != nullptr) {
    // Other threads keep charging during a GC, so this difference can understate what was freed or
    // even be negative.
    bytes_freed_by_last_gc_metric_->Update(pre_gc_consumption - consumption());
  }
  return consumption() > max_consumption;
}

void MemTracker::GcTcmalloc() {
  released_memory_since_gc_ = 0;
  // Clears only the calling thread's count. What other threads have pending carries over into the
  // next round.
  released_memory_pending_ = 0;
  release_free_memory_fn.load()();
}

MemTracker::ReleaseFreeMemoryFn MemTracker::SetReleaseFreeMemoryFnForTesting(
    ReleaseFreeMemoryFn fn) {
  return release_free_memory_fn.exchange(fn != nullptr ? fn : &AllocatorReleaseFreeMemory);
}

bool MemTracker::ExpandLimit(int64_t bytes) {
  if (query_resource_mgr_ == nullptr) return false;
  // Held across the resource manager's call, so threads short of memory ask one at a time and the
  // check below can see the previous one's grant.
  std::lock_guard<std::mutex> l(resource_acquisition_lock_);
  // Another thread may have expanded the limit meanwhile.
  if (consumption() + bytes < limit()) return true;

  // Asks in whole megabytes and never for zero: 4096 bytes divide to 0, which becomes 1.
  int64_t memory_mb = std::max<int64_t>(1, bytes / (1024 * 1024));
  TResourceBrokerExpansionResponse response;
  Status status = query_resource_mgr_->ExpandMemLimit(memory_mb, &response);
  if (!status.ok()) {
    LOG(INFO) << "Failed to expand memory limit by " << PrintBytes(bytes) << ": "
              << status.GetErrorMsg();
    return false;
  }

  // The resource manager's answer is outside input: a grant that breaks its
  // protocol is refused, not trusted.
  if (response.allocated_resources.size() != 1) {
    LOG(ERROR) << "Failed to expand memory limit by " << PrintBytes(bytes)
               << ": Got more resources than expected ("
               << response.allocated_resources.size() << " instead of 1)";
    return false;
  }
  const ruvel::TAllocatedResource& resource = response.allocated_resources.begin()->second;
  if (resource.v_cpu_cores != 0) {
    LOG(ERROR) << "Failed to expand memory limit by " << PrintBytes(bytes)
               << ": Unexpected VCPUs returned by Ruvel (" << resource.v_cpu_cores << ")";
    return false;
  }

  // Widened before multiplying, because 4096 MB is 4294967296 bytes, more than 32 bits hold.
  int64_t granted = static_cast<int64_t>(resource.memory_mb) * 1024 * 1024;
  // This tracker is skipped because its own limit is the one being raised. An ancestor with a
  // limit of 1000 and 900 used turns down a grant of 200, and the limit here stays as it was.
  for (MemTracker* tracker : all_trackers_) {
    if (tracker == this || !tracker->has_limit()) continue;
    if (tracker->consumption() + granted > tracker->limit()) return false;
  }
  limit_.fetch_add(granted);
  return true;
}

string MemTracker::LogUsage(const string& prefix) const {
  std::stringstream ss;
  int64_t limit = this->limit();
  ss << prefix << label_ << ":";
  if (CheckLimitExceeded()) ss << " memory limit exceeded.";
  if (limit > 0) ss << " Limit=" << PrintBytes(limit);
  ss << " Consumption=" << PrintBytes(consumption());
  // Stays locked through the recursion, so a child can't finish unregistering, and then be
  // destroyed, while it is being printed. Locks are taken from parent to child; the reverse order
  // could deadlock.
  MutexLock l(&child_trackers_lock_);
  if (!child_trackers_.empty()) ss << "\n" << LogUsage(prefix + "  ", child_trackers_);
  return ss.str();
}

string MemTracker::LogUsage(const string& prefix, const std::list<MemTracker*>& trackers) {
  std::stringstream ss;
  bool first = true;
  for (const MemTracker* tracker : trackers) {
    if (!first) ss << "\n";
    first = false;
    ss << tracker->LogUsage(prefix);
  }
  return ss.str();
}

void MemTracker::LogUpdate(bool is_consume, int64_t bytes) const {
  std::stringstream ss;
  // The callers log before they update, so the consumption shown does not yet include this change.
  ss << this << " " << (is_consume ? "Consume: " : "Release: ") << bytes
     << " Consumption: " << consumption() << " Limit: " << limit();
  if (log_stack_) ss << "\n" << GetStackTrace();
  LOG(ERROR) << ss.str();
}

void MemTracker::RegisterMetrics(Metrics* metrics, const string& prefix) {
  num_gcs_metric_ = metrics->CreateAndRegisterPrimitiveMetric<int64_t>(prefix + ".num-gcs", 0);
  // Starts at -1, which tells "no GC has run yet" apart from a GC that freed 0 bytes.
  bytes_freed_by_last_gc_metric_ = metrics->RegisterMetric(
      new Metrics::BytesMetric(prefix + ".bytes-freed-by-last-gc", -1));
  bytes_over_limit_metric_ =
      metrics->RegisterMetric(new Metrics::BytesMetric(prefix + ".bytes-over-limit", -1));
}

void MemTracker::AddChildTracker(MemTracker* tracker) {
  MutexLock l(&child_trackers_lock_);
  // A list iterator stays valid while siblings come and go, so leaving later needs no search.
  tracker->child_tracker_it_ = child_trackers_.insert(child_trackers_.end(), tracker);
  tracker->registered_with_parent_ = true;
}

void MemTracker::UnregisterFromParent() {
  DCHECK(parent_ != nullptr);
  MutexLock l(&parent_->child_trackers_lock_);
  // Makes a second call harmless, as when an owner unregisters a registry tracker by hand and the
  // destructor does it again.
  if (!registered_with_parent_) return;
  parent_->child_trackers_.erase(child_tracker_it_);
  child_tracker_it_ = parent_->child_trackers_.end();
  registered_with_parent_ = false;
}

}  // namespace orvex
