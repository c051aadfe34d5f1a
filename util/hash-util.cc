// Copyright (c) the Orvex developers.

#include "util/hash-util.h"

#include <glog/logging.h>

namespace orvex {

const uint32_t HashUtil::FNV_SEED;
const uint64_t HashUtil::FNV64_SEED;
const uint64_t HashUtil::FNV64_PRIME;

// Only the CRC functions use the SSE4.2 instructions (compiled for them
// alone, through their target attribute), so the rest of the program still
// runs (and reports the missing feature) on older processors.
uint32_t HashUtil::CrcHash(const void* data, int32_t bytes, uint32_t hash) {
  CHECK(CpuInfo::IsSupported(CpuInfo::SSE4_2));
  return CrcHashNoCheck(data, bytes, hash);
}

}  // namespace orvex
