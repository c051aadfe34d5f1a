// Copyright (c) the Orvex developers.
//
// Integers with atomic read-modify-write operations, the processor's pause
// hint and a full memory fence.

#ifndef ORVEX_UTIL_ATOMIC_H
#define ORVEX_UTIL_ATOMIC_H

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <type_traits>

namespace orvex {

class AtomicUtil {
 public:
  // One pause hint: tells the processor that this is a spin-wait loop, which
  // saves power and frees the pipeline for a sibling hyper-thread.
  static inline void CpuWait() {
#if defined(__x86_64__) || defined(__i386__)
    asm volatile("pause" ::: "memory");
#endif
  }

  // A full fence: no load or store moves across it in either direction.
  static inline void MemoryBarrier() {
#if defined(__x86_64__) || defined(__i386__)
    asm volatile("mfence" ::: "memory");
#else
    __sync_synchronize();
#endif
  }
};

// Every read-modify-write is sequentially consistent (a locked instruction on
// x86, hence a full barrier). The plain read and the assignments carry no
// ordering of their own; a reader may see a stale value, which callers that
// loop on Swap tolerate by retrying.
template <typename T>
class AtomicInt {
  static_assert(std::is_integral<T>::value && std::is_signed<T>::value,
                "AtomicInt holds a signed integer");

 public:
  AtomicInt(T initial = 0) : value_(initial) {}  // NOLINT: implicit by design
  AtomicInt(const AtomicInt& other) : value_(static_cast<T>(other)) {}

  operator T() const { return value_.load(std::memory_order_relaxed); }

  AtomicInt& operator=(T val) {
    value_.store(val, std::memory_order_relaxed);
    return *this;
  }
  AtomicInt& operator=(const AtomicInt& other) {
    value_.store(static_cast<T>(other), std::memory_order_relaxed);
    return *this;
  }

  AtomicInt& operator+=(T delta) {
    value_.fetch_add(delta);
    return *this;
  }
  AtomicInt& operator-=(T delta) {
    value_.fetch_sub(delta);
    return *this;
  }
  AtomicInt& operator|=(T bits) {
    value_.fetch_or(bits);
    return *this;
  }
  AtomicInt& operator++() {
    value_.fetch_add(1);
    return *this;
  }
  AtomicInt& operator--() {
    value_.fetch_sub(1);
    return *this;
  }
  // The value before the increment.
  AtomicInt operator++(int) { return AtomicInt(value_.fetch_add(1)); }

  // The value after the addition.
  T UpdateAndFetch(T delta) { return value_.fetch_add(delta) + delta; }
  // The value before the addition.
  T FetchAndUpdate(T delta) { return value_.fetch_add(delta); }

  // Sets the value to 'new_val' only when it equals 'old_val'; true if so.
  bool Swap(T old_val, T new_val) { return value_.compare_exchange_strong(old_val, new_val); }

  // Raises the value to 'value' when that is larger. Safe against concurrent
  // updates: retries until its compare-and-swap sees the value it read.
  void UpdateMax(T value) {
    while (true) {
      T current = static_cast<T>(*this);
      if (Swap(current, std::max(current, value))) return;
    }
  }

 private:
  std::atomic<T> value_;
};

}  // namespace orvex

#endif
