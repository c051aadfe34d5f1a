// Copyright (c) the Orvex developers.
//
// libFuzzer entry over the INSERT finalization's path checks.

#include <cstddef>
#include <cstdint>

#include "runtime/insert-path-fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  orvex::FuzzInsertPaths(data, size);
  return 0;
}
