// Copyright (c) the Orvex developers.
//
// Seeded hashes of byte strings, built on the lookup2 (32-bit) and lookup8
// (64-bit) hash functions. Every result is fixed bit for bit: hash values
// may be stored and compared across processes.

#ifndef ORVEX_GUTIL_HASH_STRING_HASH_H
#define ORVEX_GUTIL_HASH_STRING_HASH_H

#include <cstdint>

// The 32-bit hash of 'len' bytes at 's'. Complete four-byte words are read
// with signed bytes; the single bytes of an incomplete word unsigned.
uint32_t Hash32StringWithSeed(const char* s, uint32_t len, uint32_t seed);

// The same value, computed block by block in the plainest form.
uint32_t Hash32StringWithSeedReferenceImplementation(const char* s, uint32_t len,
                                                     uint32_t seed);

// The 64-bit hash of 'len' bytes at 's'.
uint64_t Hash64StringWithSeed(const char* s, uint32_t len, uint64_t seed);

#endif
