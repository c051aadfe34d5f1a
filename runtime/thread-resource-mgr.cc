// Copyright (c) the Orvex developers.

#include "runtime/thread-resource-mgr.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <glog/logging.h>

#include "util/cpu-info.h"

// Thread tokens are granted and returned here by atomic updates of one count word per pool,
// checked against the pool's reservation and its share of a total quota. Registering or
// unregistering a pool recomputes that share under the manager's lock and then runs callbacks
// under each pool's own lock, so the lock order is manager first, pool second. A release that
// leaves threads available runs the callbacks of its own pool.
DEFINE_int32(num_threads_per_core, 3, "Number of threads per core.");

namespace orvex {

namespace {
// One optional token in the count word: adding it leaves the required half untouched.
constexpr int64_t ONE_OPTIONAL = 1LL << 32;
}

ThreadResourceMgr::ResourcePool::ResourcePool(ThreadResourceMgr* parent)
  : parent_(parent), max_quota_(std::numeric_limits<int>::max()) {}

// next_added_id_ is deliberately not reset: ids keep rising across reuse, so an id kept by an
// earlier user cannot remove a later user's callback.
void ThreadResourceMgr::ResourcePool::Reset() {
  num_threads_.store(0);
  num_reserved_optional_threads_.store(0);
  max_quota_.store(std::numeric_limits<int>::max());
  MutexLock l(&lock_);
  thread_available_fn_ = nullptr;
  added_fns_.clear();
  next_added_to_call_ = 0;
  has_callback_.store(false);
}

bool ThreadResourceMgr::ResourcePool::TryAcquireThreadToken() {
  // The limits are read once, before the loop: they change rarely, and a
  // change racing with this call may or may not apply to it either way.
  // Kept out of the loop, they leave the window between reading the count
  // word and swapping it as short as in a plain increment loop.
  const int64_t reserved = num_reserved_optional_threads_.load(std::memory_order_relaxed);
  const int64_t quota = this->quota();
  int64_t current = num_threads_.load(std::memory_order_relaxed);
  while (true) {
    int64_t new_optional = OptionalOf(current) + 1;
    // With quota 2, one required and one optional token held, new_optional is 2. Without a
    // reservation 2 > 0 and 3 > 2, so it is refused; with 2 reserved the first test fails and it
    // is granted.
    if (new_optional > reserved && new_optional + RequiredOf(current) > quota) return false;
    // A failed exchange reloads current, so the next round tests the limits against fresh counts.
    if (num_threads_.compare_exchange_weak(current, current + ONE_OPTIONAL,
                                           std::memory_order_acq_rel,
                                           std::memory_order_relaxed)) {
      return true;
    }
  }
}

void ThreadResourceMgr::ResourcePool::ReleaseThreadToken(bool required) {
  // The counts just after this release.
  int64_t after;
  if (required) {
    // Subtracting 1 from an empty low half would borrow from the optional count.
    CHECK_GT(num_required_threads(), 0) << "num_required_threads() > 0";
    after = num_threads_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  } else {
    int64_t current = num_threads_.load(std::memory_order_relaxed);
    while (true) {
      // Tested on the very value the exchange replaces: of two releases racing for the last token,
      // the second sees zero and fails the check.
      CHECK_GT(OptionalOf(current), 0) << "num_optional_threads() > 0";
      if (num_threads_.compare_exchange_weak(current, current - ONE_OPTIONAL,
                                             std::memory_order_acq_rel,
                                             std::memory_order_relaxed)) {
        after = current - ONE_OPTIONAL;
        break;
      }
    }
  }
  // Most releases find no callback: only then is the lock worth taking. The
  // counts tested are those this release left, without reading the
  // contended word again.
  if (has_callback_.load(std::memory_order_acquire) && AvailableFrom(after) > 0) {
    MutexLock l(&lock_);
    InvokeCallbackIfAvailable();
  }
}

void ThreadResourceMgr::ResourcePool::InvokeCallbackIfAvailable() {
  // Tokens move without lock_, so threads seen free by a release may be gone by now.
  if (num_available_threads() <= 0) return;
  if (thread_available_fn_) thread_available_fn_(this);
  const size_t n = added_fns_.size();
  if (n == 0) return;
  // Each starts in turn, so that one user taking every free thread does not
  // starve the others.
  const size_t first = next_added_to_call_ % n;
  next_added_to_call_ = first + 1;
  // Availability is read again before each call, since a callback may have taken the last free
  // thread.
  for (size_t i = 0; i < n && num_available_threads() > 0; ++i) added_fns_[(first + i) % n].second(this);
}

void ThreadResourceMgr::ResourcePool::UpdateHasCallback() {
  has_callback_.store(static_cast<bool>(thread_available_fn_) || !added_fns_.empty(),
                      std::memory_order_release);
}

// Lowering the reservation takes no token back; holders learn of it through optional_exceeded().
void ThreadResourceMgr::ResourcePool::ReserveOptionalTokens(int num) {
  CHECK_GE(num, 0) << "num >= 0";
  num_reserved_optional_threads_.store(num, std::memory_order_relaxed);
}

void ThreadResourceMgr::ResourcePool::SetThreadAvailableCb(ThreadAvailableCb fn) {
  MutexLock l(&lock_);
  CHECK(!fn || !thread_available_fn_) << "a thread-available callback is already set";
  thread_available_fn_ = std::move(fn);
  UpdateHasCallback();
}

// Adding does not call fn, even with threads free now: the next release or quota change does.
int ThreadResourceMgr::ResourcePool::AddThreadAvailableCb(ThreadAvailableCb fn) {
  MutexLock l(&lock_);
  const int id = next_added_id_++;
  added_fns_.emplace_back(id, std::move(fn));
  UpdateHasCallback();
  return id;
}

// Callbacks run under lock_, so once this returns the removed one is not running and will not be
// called. An unknown id changes nothing.
void ThreadResourceMgr::ResourcePool::RemoveThreadAvailableCb(int id) {
  MutexLock l(&lock_);
  added_fns_.erase(std::remove_if(added_fns_.begin(), added_fns_.end(),
                                  [id](const std::pair<int, ThreadAvailableCb>& f) { return f.first == id; }),
                   added_fns_.end());
  UpdateHasCallback();
}

int ThreadResourceMgr::ResourcePool::num_available_threads() const {
  return AvailableFrom(num_threads_.load());
}

int ThreadResourceMgr::ResourcePool::AvailableFrom(int64_t v) const {
  int total = RequiredOf(v) + OptionalOf(v);
  int reserved = num_reserved_optional_threads_.load(std::memory_order_relaxed);
  // With quota 2, 5 reserved and 2 optional held, this is max(0, 5 - 2) = 3.
  return std::max(0, std::max(quota() - total, reserved - OptionalOf(v)));
}

bool ThreadResourceMgr::ResourcePool::optional_exceeded() const {
  // A single load, so both counts belong to the same moment.
  int64_t v = num_threads_.load();
  int optional = OptionalOf(v);
  return optional > num_reserved_optional_threads_.load(std::memory_order_relaxed) &&
         RequiredOf(v) + optional > quota();
}

int ThreadResourceMgr::ResourcePool::quota() const {
  return std::min(max_quota_.load(std::memory_order_relaxed), parent_->per_pool_quota());
}

ThreadResourceMgr::ThreadResourceMgr(int threads_quota)
  : system_threads_quota_(threads_quota == 0
                              ? CpuInfo::num_cores() * FLAGS_num_threads_per_core
                              : threads_quota) {
  CHECK_GE(threads_quota, 0) << "threads_quota >= 0";
}

ThreadResourceMgr::~ThreadResourceMgr() {}

ThreadResourceMgr::ResourcePool* ThreadResourceMgr::RegisterPool() {
  MutexLock l(&lock_);
  ResourcePool* pool;
  if (free_pool_objs_.empty()) {
    all_pools_.emplace_back(new ResourcePool(this));
    pool = all_pools_.back().get();
  } else {
    pool = free_pool_objs_.front();
    free_pool_objs_.pop_front();
  }
  CHECK(pools_.find(pool) == pools_.end()) << "pool registered twice";
  pools_.insert(pool);
  pool->Reset();
  UpdatePoolQuotas(pool);
  return pool;
}

void ThreadResourceMgr::UnregisterPool(ResourcePool* pool) {
  CHECK(pool != nullptr);
  MutexLock l(&lock_);
  CHECK(pools_.find(pool) != pools_.end()) << "pool is not registered";
  pools_.erase(pool);
  // Counts and callbacks stay as they are until RegisterPool() resets the pool.
  free_pool_objs_.push_back(pool);
  UpdatePoolQuotas(nullptr);
}

void ThreadResourceMgr::UpdatePoolQuotas(ResourcePool* skip) {
  if (pools_.empty()) return;
  // Rounded up, so the shares may add up to more than the total: 24 over 5 pools gives 5 each.
  // Stored before the loop so that callbacks see the new quota.
  per_pool_quota_.store(
      static_cast<int>(std::ceil(static_cast<double>(system_threads_quota_) / pools_.size())),
      std::memory_order_relaxed);
  for (ResourcePool* pool : pools_) {
    if (pool == skip) continue;
    MutexLock l(&pool->lock_);
    pool->InvokeCallbackIfAvailable();
  }
}

}  // namespace orvex
