// Copyright (c) the Orvex developers.
//
// Bounds how many threads the fragment instances of a process run at once.
// The process has one manager with a total quota; every running fragment
// instance registers a pool, and the total is shared equally among the
// registered pools. A pool hands out two kinds of thread tokens:
//  - required tokens, always granted (a fragment's own execution thread);
//  - optional tokens, granted only while the pool stays within its quota or
//    holds no more optional tokens than it reserved. Scanner threads and the
//    build sides of joins run on these, and give them back when
//    optional_exceeded() turns true.
//
// Token counts live in one 64-bit word (required tokens in the low half,
// optional ones in the high half), so taking and returning a token is one
// atomic operation and never takes a lock. Only the thread-available
// callback path locks.

#ifndef ORVEX_RUNTIME_THREAD_RESOURCE_MGR_H
#define ORVEX_RUNTIME_THREAD_RESOURCE_MGR_H

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include <gflags/gflags.h>

#include "common/mutex.h"

DECLARE_int32(num_threads_per_core);

namespace orvex {

class ThreadResourceMgr {
 public:
  class ResourcePool {
   public:
    // Called with the pool when it has threads available. Runs with the
    // pool's lock held (and, during a quota change, the manager's), so it
    // must not register or unregister pools nor change the callback.
    typedef std::function<void(ResourcePool*)> ThreadAvailableCb;

    // Takes a required token; always succeeds, even beyond the quota.
    void AcquireThreadToken() { num_threads_.fetch_add(1, std::memory_order_acq_rel); }

    // Takes an optional token when the pool then holds no more optional
    // tokens than it reserved, or its total stays within the quota.
    bool TryAcquireThreadToken();

    // Gives back a token of the named kind, then calls the callback when
    // that left threads available. Returning a token that is not held is a
    // broken invariant.
    void ReleaseThreadToken(bool required);

    // Optional tokens that are granted whatever the quota. Replaces the
    // previous reservation.
    void ReserveOptionalTokens(int num);

    // Installs the callback, or clears it with an empty function. A pool has
    // at most one: installing over another is a broken invariant.
    void SetThreadAvailableCb(ThreadAvailableCb fn);

    // Adds a callback beside the others, for users that share the pool (the
    // scan nodes of one fragment instance: a join over two tables runs two);
    // the id removes it. When threads come free the installed callback is
    // called first, then the added ones in turn, starting one further each
    // time, while threads are still available.
    int AddThreadAvailableCb(ThreadAvailableCb fn);
    void RemoveThreadAvailableCb(int id);

    int num_required_threads() const { return RequiredOf(num_threads_.load()); }
    int num_optional_threads() const { return OptionalOf(num_threads_.load()); }
    int num_threads() const {
      int64_t v = num_threads_.load();
      return RequiredOf(v) + OptionalOf(v);
    }

    // Threads the pool may still start: what is left of the quota, or of the
    // reservation, whichever is more; never negative.
    int num_available_threads() const;

    // True once the pool holds more optional tokens than it reserved and
    // more tokens than its quota: an optional thread should then stop.
    bool optional_exceeded() const;

    // The manager's share per pool, capped by set_max_quota.
    int quota() const;

    void set_max_quota(int quota) { max_quota_.store(quota, std::memory_order_relaxed); }

   private:
    friend class ThreadResourceMgr;

    explicit ResourcePool(ThreadResourceMgr* parent);

    // A freshly registered pool: no tokens, no reservation, no callback, no
    // cap.
    void Reset();

    // Calls the callbacks when threads are available; the caller holds lock_.
    void InvokeCallbackIfAvailable() REQUIRES(lock_);

    // has_callback_ from the callbacks held.
    void UpdateHasCallback() REQUIRES(lock_);

    static int RequiredOf(int64_t v) { return static_cast<int32_t>(v & 0xFFFFFFFFLL); }
    static int OptionalOf(int64_t v) { return static_cast<int>(v >> 32); }

    // Threads available with the counts 'v'.
    int AvailableFrom(int64_t v) const;

    // Read on every token operation, written rarely: kept off the line of
    // the count word, which every token operation writes.
    ThreadResourceMgr* const parent_;
    std::atomic<int> max_quota_;
    std::atomic<int> num_reserved_optional_threads_{0};
    // Whether thread_available_fn_ is set, for the test before locking on
    // every release.
    std::atomic<bool> has_callback_{false};

    // Low 32 bits: required tokens; high 32 bits: optional tokens.
    alignas(64) std::atomic<int64_t> num_threads_{0};

    alignas(64) Mutex lock_;
    ThreadAvailableCb thread_available_fn_ GUARDED_BY(lock_);
    std::vector<std::pair<int, ThreadAvailableCb>> added_fns_ GUARDED_BY(lock_);
    int next_added_id_ GUARDED_BY(lock_) = 0;
    // Where the next call of the added callbacks starts.
    size_t next_added_to_call_ GUARDED_BY(lock_) = 0;
  };

  // 'threads_quota' 0 means the number of cores times num_threads_per_core.
  // A negative quota is a broken invariant.
  explicit ThreadResourceMgr(int threads_quota = 0);
  ~ThreadResourceMgr();

  ThreadResourceMgr(const ThreadResourceMgr&) = delete;
  ThreadResourceMgr& operator=(const ThreadResourceMgr&) = delete;

  // A reset pool, reused from earlier unregistrations when there is one.
  // The other pools' quotas shrink; those with threads still available get
  // their callbacks.
  ResourcePool* RegisterPool();

  // The pool goes back for reuse (it stays valid memory); the remaining
  // pools' quotas grow and their callbacks run.
  void UnregisterPool(ResourcePool* pool);

  int system_threads_quota() const { return system_threads_quota_; }

  // The share of the total of each registered pool; 0 before the first
  // registration, kept when the last pool leaves.
  int per_pool_quota() const { return per_pool_quota_.load(std::memory_order_relaxed); }

 private:
  // Recomputes the share and calls the callbacks of every registered pool
  // but 'skip' (may be null).
  void UpdatePoolQuotas(ResourcePool* skip) REQUIRES(lock_);

  const int system_threads_quota_;

  Mutex lock_;
  std::set<ResourcePool*> pools_ GUARDED_BY(lock_);
  // Pools read it without the manager's lock.
  std::atomic<int> per_pool_quota_{0};
  // Unregistered pools, oldest first.
  std::deque<ResourcePool*> free_pool_objs_ GUARDED_BY(lock_);
  // Every pool ever made; they live as long as the manager.
  std::vector<std::unique_ptr<ResourcePool>> all_pools_ GUARDED_BY(lock_);
};

}  // namespace orvex

#endif
