// Copyright (c) the Orvex developers.

#include "util/hash-util.h"

#include <cstring>

#include <glog/logging.h>
#include <nmmintrin.h>

namespace orvex {

const uint32_t HashUtil::FNV_SEED;
const uint64_t HashUtil::FNV64_SEED;
const uint64_t HashUtil::FNV64_PRIME;

// Only this function uses the SSE4.2 instructions, so the rest of the
// program still runs (and reports the missing feature) on older processors.
// The 8-byte CRC instruction gives the same register as four bytes twice
// and needs half the dependent steps.
__attribute__((target("sse4.2"))) static uint32_t Crc32cUpdate(const uint8_t* p, int32_t bytes,
                                                              uint32_t crc) {
  uint64_t crc64 = crc;
  for (; bytes >= 8; bytes -= 8, p += 8) {
    uint64_t word;
    memcpy(&word, p, sizeof(word));
    crc64 = _mm_crc32_u64(crc64, word);
  }
  crc = static_cast<uint32_t>(crc64);
  if (bytes >= 4) {
    uint32_t word;
    memcpy(&word, p, sizeof(word));
    crc = _mm_crc32_u32(crc, word);
    bytes -= 4;
    p += 4;
  }
  for (; bytes > 0; --bytes, ++p) crc = _mm_crc32_u8(crc, *p);
  return crc;
}

uint32_t HashUtil::CrcHash(const void* data, int32_t bytes, uint32_t hash) {
  CHECK(CpuInfo::IsSupported(CpuInfo::SSE4_2));
  return CrcHashNoCheck(data, bytes, hash);
}

uint32_t HashUtil::CrcHashNoCheck(const void* data, int32_t bytes, uint32_t hash) {
  uint32_t crc = Crc32cUpdate(static_cast<const uint8_t*>(data), bytes, hash);
  return (crc << 16) | (crc >> 16);
}

}  // namespace orvex
