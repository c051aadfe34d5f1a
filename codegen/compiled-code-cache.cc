// Copyright (c) the Orvex developers.

#include "codegen/compiled-code-cache.h"

#include <utility>

namespace orvex {

// Keeps compiled objects in a recency list with a hash index over it, both under one lock. A hit
// moves its node to the front, so eviction takes from the back; an insert removes the key's old
// entry, makes room and then adds the new one. Replacement and eviction go through one erase
// helper, which keeps list, index and byte count in step.
std::shared_ptr<const std::string> CompiledCodeCache::Lookup(const std::string& key) {
  MutexLock l(&lock_);
  auto it = index_.find(std::string_view(key));
  if (it == index_.end()) {
    ++stats_.misses;
    return nullptr;
  }
  ++stats_.hits;
  entries_.splice(entries_.begin(), entries_, it->second);
  return it->second->object;
}

void CompiledCodeCache::Insert(const std::string& key, std::string object) {
  const int64_t bytes = EntryBytes(key.size(), object.size());
  MutexLock l(&lock_);
  auto it = index_.find(std::string_view(key));
  // Done before the size test, so an oversized replacement removes the old object too.
  if (it != index_.end()) EraseLocked(it->second);
  if (bytes > capacity_) return;
  EvictToFitLocked(capacity_ - bytes);
  entries_.push_front(
      Entry{key, std::make_shared<const std::string>(std::move(object)), bytes});
  index_.emplace(std::string_view(entries_.front().key), entries_.begin());
  ++stats_.insertions;
  ++stats_.entries;
  stats_.bytes += bytes;
}

void CompiledCodeCache::SetCapacity(int64_t capacity_bytes) {
  MutexLock l(&lock_);
  capacity_ = capacity_bytes;
  EvictToFitLocked(capacity_);
}

void CompiledCodeCache::Clear() {
  MutexLock l(&lock_);
  index_.clear();
  entries_.clear();
  stats_ = Stats();
}

CompiledCodeCache::Stats CompiledCodeCache::GetStats() const {
  MutexLock l(&lock_);
  Stats stats = stats_;
  stats.capacity = capacity_;
  return stats;
}

void CompiledCodeCache::EvictToFitLocked(int64_t capacity) {
  while (!entries_.empty() && stats_.bytes > capacity) {
    EraseLocked(std::prev(entries_.end()));
    ++stats_.evictions;
  }
}

void CompiledCodeCache::EraseLocked(std::list<Entry>::iterator it) {
  // The index key views the node's own string, so the index slot goes before the node is freed.
  index_.erase(std::string_view(it->key));
  stats_.bytes -= it->bytes;
  --stats_.entries;
  entries_.erase(it);
}

}  // namespace orvex
