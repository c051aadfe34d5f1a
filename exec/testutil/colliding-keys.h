// Copyright (c) the Orvex developers.
//
// Keys that collide in a hash table, for operator tests of long chains.

#ifndef ORVEX_EXEC_TESTUTIL_COLLIDING_KEYS_H
#define ORVEX_EXEC_TESTUTIL_COLLIDING_KEYS_H

#include <cstdint>
#include <random>
#include <unordered_map>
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

// Up to 'groups' groups of BIGINT keys whose 32-bit hash under 'seed' (as
// the hash table hashes a lone BIGINT key) is one and the same within a
// group: keys that only Equals tells apart. Where the hash is CRC32-C it is
// linear in the key's bits, so keys apart by a sum of the map's kernel
// vectors share their hash under every seed, and each group gets
// 'group_size' keys. Otherwise (FNV) the groups are the pairs a birthday
// search of random keys finds (a few), of two keys each.
inline std::vector<std::vector<int64_t>> EqualHashBigints(int groups, int group_size,
                                                          int32_t seed) {
  auto hash = [seed](int64_t key) { return HashUtil::Hash(&key, sizeof(key), seed); };
  std::vector<std::vector<int64_t>> result;
  std::mt19937_64 rng(static_cast<uint64_t>(seed) * 7919 + 13);
  const uint32_t zero = hash(0);
  auto linear = [&](uint64_t x) { return hash(static_cast<int64_t>(x)) ^ zero; };
  bool is_linear = true;
  for (int i = 0; i < 16 && is_linear; ++i) {
    uint64_t a = rng(), b = rng();
    is_linear = linear(a ^ b) == (linear(a) ^ linear(b));
  }
  if (is_linear) {
    // Gaussian elimination over GF(2): each unit vector reduced by the
    // pivots so far; what reduces to zero is a kernel vector.
    uint32_t pivot_value[32] = {};
    uint64_t pivot_combo[32] = {};
    std::vector<uint64_t> kernel;
    for (int bit = 0; bit < 64; ++bit) {
      uint32_t value = linear(uint64_t{1} << bit);
      uint64_t combo = uint64_t{1} << bit;
      for (int p = 31; p >= 0 && value != 0; --p) {
        if ((value >> p & 1u) == 0) continue;
        if (pivot_value[p] == 0) {
          pivot_value[p] = value;
          pivot_combo[p] = combo;
          value = 0;
          combo = 0;
          break;
        }
        value ^= pivot_value[p];
        combo ^= pivot_combo[p];
      }
      if (combo != 0) kernel.push_back(combo);
    }
    for (int g = 0; g < groups; ++g) {
      const uint64_t base = rng();
      std::vector<int64_t> group;
      for (uint64_t m = 0; static_cast<int>(group.size()) < group_size; ++m) {
        uint64_t key = base;
        for (size_t k = 0; k < kernel.size() && k < 64; ++k) {
          if (m >> k & 1) key ^= kernel[k];
        }
        group.push_back(static_cast<int64_t>(key));
      }
      result.push_back(group);
    }
    return result;
  }
  std::unordered_map<uint32_t, int64_t> seen;
  for (int i = 0; i < (1 << 18) && static_cast<int>(result.size()) < groups; ++i) {
    int64_t key = static_cast<int64_t>(rng());
    auto inserted = seen.emplace(hash(key), key);
    if (!inserted.second && inserted.first->second != key) {
      result.push_back({inserted.first->second, key});
    }
  }
  return result;
}

}  // namespace orvex

#endif
