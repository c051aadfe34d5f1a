// Copyright (c) the Orvex developers.

#include "rpc/allocation-probe.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// Sends the global operator new and delete through Allocate and Free, which keep the largest
// request, the bytes now held and their peak in atomics shared by the whole process. The functions
// in orvex read or reset those counters.
std::atomic<size_t> largest{0};
std::atomic<int64_t> current{0};
std::atomic<int64_t> peak{0};

void* Allocate(size_t n) {
  size_t seen = largest.load(std::memory_order_relaxed);
  // A failed exchange reloads 'seen', so the loop stops once another thread has stored a value at
  // least as large.
  while (n > seen && !largest.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
  }
  // malloc(0) may return null, which would look like exhaustion here.
  void* p = malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  // Counts the usable size, not n, because Free gets only the pointer and must subtract the same
  // amount.
  int64_t now = current += static_cast<int64_t>(malloc_usable_size(p));
  int64_t high = peak.load(std::memory_order_relaxed);
  while (now > high && !peak.compare_exchange_weak(high, now, std::memory_order_relaxed)) {
  }
  return p;
}

void Free(void* p) {
  if (p == nullptr) return;
  current -= static_cast<int64_t>(malloc_usable_size(p));
  free(p);
}

}  // namespace

namespace orvex {

void ResetLargestAllocation() { largest.store(0); }
size_t LargestAllocation() { return largest.load(); }

int64_t AllocatedBytes() { return current.load(); }
void ResetPeakAllocatedBytes() { peak.store(current.load()); }
int64_t PeakAllocatedBytes() { return peak.load(); }

}  // namespace orvex

void* operator new(size_t n) { return Allocate(n); }
void* operator new[](size_t n) { return Allocate(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  try {
    return Allocate(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  try {
    return Allocate(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { Free(p); }
void operator delete[](void* p) noexcept { Free(p); }
void operator delete(void* p, size_t) noexcept { Free(p); }
void operator delete[](void* p, size_t) noexcept { Free(p); }
