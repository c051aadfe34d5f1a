// Copyright (c) the Orvex developers.
//
// The bound of CRC-based hashing: the CRC instruction over the whole 8-byte
// words of a buffer and nothing else (no tail, no call, no final rotation).

#ifndef ORVEX_BENCHMARKS_CRC_LOOP_H
#define ORVEX_BENCHMARKS_CRC_LOOP_H

#include <nmmintrin.h>

#include <cstdint>
#include <cstring>

namespace orvex {

inline __attribute__((target("sse4.2"), noinline)) uint32_t CrcLoop(const uint8_t* p,
                                                                    int32_t bytes,
                                                                    uint32_t crc) {
  uint64_t crc64 = crc;
  for (; bytes >= 8; bytes -= 8, p += 8) {
    uint64_t word;
    memcpy(&word, p, sizeof(word));
    crc64 = _mm_crc32_u64(crc64, word);
  }
  return static_cast<uint32_t>(crc64);
}

}  // namespace orvex

#endif
