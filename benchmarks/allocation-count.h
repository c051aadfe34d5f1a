// Copyright (c) the Orvex developers.
//
// Counts the allocations made through the program's allocator, by
// tcmalloc's new-hook found at run time (a program without tcmalloc counts
// nothing). A count, unlike a time, does not move with the machine's load.

#ifndef ORVEX_BENCHMARKS_ALLOCATION_COUNT_H
#define ORVEX_BENCHMARKS_ALLOCATION_COUNT_H

#include <dlfcn.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace orvex {

inline std::atomic<int64_t>& AllocationCount() {
  static std::atomic<int64_t> count{0};
  return count;
}

inline void CountAllocation(const void*, size_t) {
  AllocationCount().fetch_add(1, std::memory_order_relaxed);
}

// True once the hook is in (every thread's allocations are counted).
inline bool InstallAllocationHook() {
  typedef int (*AddHook)(void (*)(const void*, size_t));
  static bool installed = [] {
    auto add = reinterpret_cast<AddHook>(dlsym(RTLD_DEFAULT, "MallocHook_AddNewHook"));
    return add != nullptr && add(&CountAllocation) != 0;
  }();
  return installed;
}

// The allocations 'f' makes (other threads' included), or -1 without the
// hook.
template <typename F>
int64_t AllocationsOf(F f) {
  if (!InstallAllocationHook()) return -1;
  const int64_t before = AllocationCount().load();
  f();
  return AllocationCount().load() - before;
}

}  // namespace orvex

#endif
