// Copyright (c) the Orvex developers.
//
// Hashes of byte ranges for hash tables, value hashing and the built-in hash
// functions: a CRC hash with the SSE4.2 instructions, FNV without them.

#ifndef ORVEX_UTIL_HASH_UTIL_H
#define ORVEX_UTIL_HASH_UTIL_H

#include <cstdint>

#include "util/cpu-info.h"

namespace orvex {

class HashUtil {
 public:
  // The 32-bit FNV offset basis; the seed callers pass to FnvHash64to32.
  static const uint32_t FNV_SEED = 0x811C9DC5;
  // The 64-bit FNV offset basis and prime.
  static const uint64_t FNV64_SEED = 0xCBF29CE484222325ULL;
  static const uint64_t FNV64_PRIME = 0x100000001B3ULL;

  // The CRC-32C register update over the bytes, started from 'hash', with
  // no inversion, then its two 16-bit halves swapped. Needs SSE4.2 (a fatal
  // check); Hash() chooses it only when the processor has it.
  static uint32_t CrcHash(const void* data, int32_t bytes, uint32_t hash);

  // 64-bit FNV-1a over the bytes, started from 'hash'.
  static uint64_t FnvHash64(const void* data, int32_t bytes, uint64_t hash) {
    const uint8_t* ptr = static_cast<const uint8_t*>(data);
    for (int32_t i = 0; i < bytes; ++i) {
      hash = (hash ^ ptr[i]) * FNV64_PRIME;
    }
    return hash;
  }

  // FnvHash64 with the seed repeated in both halves, folded to 32 bits.
  static uint32_t FnvHash64to32(const void* data, int32_t bytes, uint32_t hash) {
    uint64_t hash_u64 = (static_cast<uint64_t>(hash) << 32) | hash;
    hash_u64 = FnvHash64(data, bytes, hash_u64);
    return static_cast<uint32_t>((hash_u64 >> 32) ^ (hash_u64 & 0xFFFFFFFF));
  }

  // CrcHash when the processor has SSE4.2, FnvHash64to32 otherwise. The two
  // differ, so a process must not change its choice while hashes are kept.
  static uint32_t Hash(const void* data, int32_t bytes, uint32_t seed) {
    if (CpuInfo::IsSupported(CpuInfo::SSE4_2)) return CrcHashNoCheck(data, bytes, seed);
    return FnvHash64to32(data, bytes, seed);
  }

 private:
  // CrcHash without its check, for callers that have made it.
  static uint32_t CrcHashNoCheck(const void* data, int32_t bytes, uint32_t hash);
};

}  // namespace orvex

#endif
