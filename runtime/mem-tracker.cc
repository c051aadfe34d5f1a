// Copyright (c) the Orvex developers.

#include "runtime/mem-tracker.h"

#include <glog/logging.h>

namespace orvex {

MemTracker::MemTracker(int64_t byte_limit, const std::string& label, MemTracker* parent)
  : limit_(byte_limit), label_(label), parent_(parent) {
  for (MemTracker* t = this; t != nullptr; t = t->parent_) all_trackers_.push_back(t);
  DCHECK_GT(all_trackers_.size(), 0);
  DCHECK_EQ(all_trackers_[0], this);
}

void MemTracker::Consume(int64_t bytes) {
  if (bytes < 0) {
    Release(-bytes);
    return;
  }
  if (bytes == 0) return;
  Update(bytes);
}

void MemTracker::Release(int64_t bytes) {
  if (bytes < 0) {
    Consume(-bytes);
    return;
  }
  if (bytes == 0) return;
  Update(-bytes);
}

void MemTracker::Update(int64_t bytes) {
  for (MemTracker* tracker : all_trackers_) {
    int64_t now = tracker->consumption_.fetch_add(bytes, std::memory_order_relaxed) + bytes;
    CHECK_GE(now, 0) << "consumption of tracker '" << tracker->label_ << "'";
  }
}

}  // namespace orvex
