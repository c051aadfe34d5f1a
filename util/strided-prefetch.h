// Copyright (c) the Orvex developers.
//
// Stores into one slot of consecutive tuples, 'stride' bytes apart, miss the
// first-level cache at every tuple once the tuples outgrow it, as a batch of
// wide tuples does: each store then waits for its line. Asking for the line
// of the slot some tuples ahead, for writing, keeps those misses in flight
// together (about a third off a 16-byte strided store over 160-byte tuples).

#ifndef ORVEX_UTIL_STRIDED_PREFETCH_H
#define ORVEX_UTIL_STRIDED_PREFETCH_H

#include <cstdint>

namespace orvex {

// How many tuples ahead of the store the line is asked for.
constexpr int kStridedPrefetchAhead = 16;

// Asks for the line holding 'line' for writing. A prefetch never faults, so
// the address may lie past the buffer.
inline void PrefetchForWrite(const uint8_t* line) {
#if defined(__x86_64__)
  // For writing (the compiler emits a plain prefetch without -mprfchw): a
  // line another core holds, as the consumer of the last batches does, then
  // moves once, not shared first and taken over at the store.
  asm volatile("prefetchw %0" : : "m"(*line));
#else
  __builtin_prefetch(line, 1);
#endif
}

// Before the store at 'out' + i * 'stride'. A prefetch never faults, so the
// address may lie past the last slot.
inline void PrefetchStridedSlot(const uint8_t* out, int64_t i, int64_t stride) {
  PrefetchForWrite(out + (i + kStridedPrefetchAhead) * stride);
}

// Tuples far narrower than a line put kStridedPrefetchAhead tuples within a
// line or two of the store, too close for a line that another core holds:
// a loop over them asks at least this many bytes ahead.
constexpr int64_t kNarrowPrefetchAheadBytes = 1024;

// Reads that walk a buffer another thread wrote (a page the I/O thread
// copied in) miss at every line, and this machine's own prefetchers do not
// run ahead of them: a loop over such a buffer asks for the bytes this far
// past its position. (Also a chain of variable-length values, where each
// position follows from the last value's length.)
constexpr int kSequentialPrefetchAhead = 512;
// The line size of the processors we run on: a loop that asks for each line
// once steps by it.
constexpr int kPrefetchLineBytes = 64;

// Before reading at 'pos'. A prefetch never faults, so the address may lie
// past the buffer.
inline void PrefetchSequential(const uint8_t* pos) {
  __builtin_prefetch(pos + kSequentialPrefetchAhead);
}

}  // namespace orvex

#endif
