// Copyright (c) the Orvex developers.
//
// For tests: the largest single allocation through operator new since the
// last reset, and the most bytes held at once, in every thread of the
// process. Linking allocation-probe.cc into a test (or a fuzz target)
// replaces the global operator new and delete.

#ifndef ORVEX_RPC_ALLOCATION_PROBE_H
#define ORVEX_RPC_ALLOCATION_PROBE_H

#include <cstddef>
#include <cstdint>

namespace orvex {

void ResetLargestAllocation();
size_t LargestAllocation();

// Bytes held through operator new now (as the allocator sized them), and
// the most held at once since the last ResetPeakAllocatedBytes.
int64_t AllocatedBytes();
void ResetPeakAllocatedBytes();
int64_t PeakAllocatedBytes();

}  // namespace orvex

#endif
