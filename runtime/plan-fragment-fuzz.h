// Copyright (c) the Orvex developers.
//
// Feeding arbitrary bytes to the plan fragment executor as an
// ExecPlanFragment request from a peer would: the bytes are read as a
// TExecPlanFragmentParams and the executor prepares and closes the
// instance. Shared by the libFuzzer target (plan-fragment-fuzzer.cc, built
// by scripts/fuzz) and a bounded, deterministic run in the test suite.

#ifndef ORVEX_RUNTIME_PLAN_FRAGMENT_FUZZ_H
#define ORVEX_RUNTIME_PLAN_FRAGMENT_FUZZ_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orvex {

// The first byte picks the protocol (bit 0: compact); the rest is the
// request. Prepare may refuse it; once the executor is gone every tracker
// must be back where it was, or the process stops. True when Prepare
// accepted the request.
bool PrepareFragmentFuzzInput(const uint8_t* data, size_t size);

// The same; returns 0, as libFuzzer expects.
int FuzzPrepareFragment(const uint8_t* data, size_t size);

// Valid requests from the plan builder: exchanges under selects, an
// aggregation and a sort, with debug actions, scan ranges and a stream sink,
// in both protocols.
std::vector<std::string> PrepareFragmentFuzzSeeds();

}  // namespace orvex

#endif
