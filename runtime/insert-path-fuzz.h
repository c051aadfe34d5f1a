// Copyright (c) the Orvex developers.
//
// Arbitrary bytes as the staged, final and partition paths of an INSERT's
// reports, checked by the finalization's planning: whatever is accepted
// lies, normalised, below the directory it is allowed in (a fatal check
// otherwise). Used by the libFuzzer target and by a bounded run in the
// suite.

#ifndef ORVEX_RUNTIME_INSERT_PATH_FUZZ_H
#define ORVEX_RUNTIME_INSERT_PATH_FUZZ_H

#include <cstddef>
#include <cstdint>

namespace orvex {

// True when the paths were accepted.
bool FuzzInsertPaths(const uint8_t* data, size_t size);

}  // namespace orvex

#endif
