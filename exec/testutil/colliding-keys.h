// Copyright (c) the Orvex developers.
//
// Keys that collide in a hash table, for operator tests of long chains.

#ifndef ORVEX_EXEC_TESTUTIL_COLLIDING_KEYS_H
#define ORVEX_EXEC_TESTUTIL_COLLIDING_KEYS_H

#include <cstdint>
#include <vector>

#include "util/hash-util.h"

namespace orvex {

// 'count' INT keys from 1 up whose hash under 'seed' (as the hash table
// hashes a lone INT key) falls in one bucket of a table of 1024 buckets.
inline std::vector<int> KeysInOneBucket(int count, int32_t seed) {
  std::vector<int> keys;
  uint32_t bucket = 0;
  for (int k = 1; static_cast<int>(keys.size()) < count; ++k) {
    uint32_t hash = HashUtil::Hash(&k, sizeof(k), seed);
    if (keys.empty()) bucket = hash & 1023;
    if ((hash & 1023) == bucket) keys.push_back(k);
  }
  return keys;
}

}  // namespace orvex

#endif
