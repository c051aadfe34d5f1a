// Copyright (c) the Orvex developers.
//
// For tests: the largest single allocation through operator new since the
// last reset, in every thread of the process. Linking allocation-probe.cc
// into a test replaces the global operator new and delete.

#ifndef ORVEX_RPC_ALLOCATION_PROBE_H
#define ORVEX_RPC_ALLOCATION_PROBE_H

#include <cstddef>

namespace orvex {

void ResetLargestAllocation();
size_t LargestAllocation();

}  // namespace orvex

#endif
