// Copyright (c) the Orvex developers.
//
// Machine code of compiled modules, kept for later code generators that
// compile the same module again. Every fragment instance builds its module
// anew; many build exactly the module an earlier instance built (the same
// plan run again, the same scan on each of a query's fragments), and the
// optimisation passes and the machine-code generator cost them several
// milliseconds each time. An entry's key is the whole module (its bitcode
// and the target it was compiled for): an entry is found only for the very
// same module, never for one that merely hashes alike.
//
// The cache holds at most its capacity in bytes (keys and objects), and
// drops the entries used least recently to stay within it. It is safe to use
// from any number of threads.

#ifndef ORVEX_CODEGEN_COMPILED_CODE_CACHE_H
#define ORVEX_CODEGEN_COMPILED_CODE_CACHE_H

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/mutex.h"

namespace orvex {

class CompiledCodeCache {
 public:
  struct Stats {
    int64_t hits = 0;
    int64_t misses = 0;
    int64_t insertions = 0;
    int64_t evictions = 0;
    int64_t entries = 0;
    int64_t bytes = 0;
    int64_t capacity = 0;
  };

  // What an entry counts against the capacity besides its key and object:
  // the list node, the map slot and the object's own string.
  static constexpr int64_t kEntryOverhead = 128;

  explicit CompiledCodeCache(int64_t capacity_bytes) : capacity_(capacity_bytes) {}

  CompiledCodeCache(const CompiledCodeCache&) = delete;
  CompiledCodeCache& operator=(const CompiledCodeCache&) = delete;

  // The object kept for 'key', or null (counted as a hit or a miss). The
  // object stays valid for as long as the caller holds it, whatever the
  // cache drops meanwhile.
  std::shared_ptr<const std::string> Lookup(const std::string& key);

  // Keeps 'object' for 'key', replacing what the key held, and drops the
  // least recently used entries until the cache fits its capacity. An entry
  // larger than the whole capacity is not kept.
  void Insert(const std::string& key, std::string object);

  // A new capacity, entries dropped to fit it at once; 0 or less keeps
  // nothing.
  void SetCapacity(int64_t capacity_bytes);

  // Drops every entry and zeroes the counts.
  void Clear();
  Stats GetStats() const;

  static int64_t EntryBytes(size_t key_len, size_t object_len) {
    return static_cast<int64_t>(key_len + object_len) + kEntryOverhead;
  }

 private:
  struct Entry {
    std::string key;
    std::shared_ptr<const std::string> object;
    int64_t bytes;
  };

  void EvictToFitLocked(int64_t capacity) REQUIRES(lock_);
  void EraseLocked(std::list<Entry>::iterator it) REQUIRES(lock_);

  mutable Mutex lock_;
  int64_t capacity_ GUARDED_BY(lock_);
  // Most recently used first. List nodes never move, so the map's keys view
  // the entries' own strings.
  std::list<Entry> entries_ GUARDED_BY(lock_);
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_ GUARDED_BY(lock_);
  Stats stats_ GUARDED_BY(lock_);
};

}  // namespace orvex

#endif
