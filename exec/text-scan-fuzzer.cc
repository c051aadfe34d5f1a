// Copyright (c) the Orvex developers.
//
// libFuzzer target: arbitrary delimited text, see exec/scan-fuzz.h.

#include "exec/scan-fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return orvex::FuzzTextScan(data, size);
}
