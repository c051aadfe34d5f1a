// Copyright (c) the Orvex developers.
//
// Byte accounts for memory held by query execution. Trackers form a tree:
// charging one charges every ancestor, so a query's usage shows up in its
// pool's and the process's totals. Charges are lock-free atomic adds.

#ifndef ORVEX_RUNTIME_MEM_TRACKER_H
#define ORVEX_RUNTIME_MEM_TRACKER_H

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace orvex {

class MemTracker {
 public:
  // A negative 'byte_limit' means no limit. 'parent' (may be null) must
  // outlive this tracker.
  explicit MemTracker(int64_t byte_limit = -1, const std::string& label = std::string(),
                      MemTracker* parent = nullptr);

  MemTracker(const MemTracker&) = delete;
  MemTracker& operator=(const MemTracker&) = delete;

  // Charges this tracker and all its ancestors; never refuses, even past a
  // limit. A negative amount releases instead.
  void Consume(int64_t bytes);

  // Takes a charge back from this tracker and all its ancestors. A negative
  // amount consumes instead.
  void Release(int64_t bytes);

  int64_t consumption() const { return consumption_.load(std::memory_order_relaxed); }
  int64_t limit() const { return limit_; }
  bool has_limit() const { return limit_ >= 0; }
  const std::string& label() const { return label_; }
  MemTracker* parent() const { return parent_; }

 private:
  // Adds 'bytes' (possibly negative) to every tracker of the chain.
  void Update(int64_t bytes);

  int64_t limit_;
  std::string label_;
  MemTracker* parent_;
  std::atomic<int64_t> consumption_{0};

  // This tracker, its parent, ..., the root; built once so that charging
  // walks a vector and allocates nothing.
  std::vector<MemTracker*> all_trackers_;
};

}  // namespace orvex

#endif
