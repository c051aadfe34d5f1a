// Copyright (c) the Orvex developers.
//
// libFuzzer target: any bytes as the JSON text of an Avro schema, see
// exec/scan-fuzz.h.

#include <cstddef>
#include <cstdint>

#include "exec/scan-fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return orvex::FuzzAvroSchema(data, size);
}
