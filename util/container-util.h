// Copyright (c) the Orvex developers.
//
// Hashes that let query ids and daemon addresses key unordered containers,
// and map lookups that insert or fall back to a default.

#ifndef ORVEX_UTIL_CONTAINER_UTIL_H
#define ORVEX_UTIL_CONTAINER_UTIL_H

#include <cstdint>
#include <map>
#include <utility>

#include <boost/unordered_map.hpp>

#include "generated/Types_types.h"
#include "util/hash-util.h"

namespace orvex {

// The hash_combine step over 'lo', then 'hi'.
inline uint64_t hash_value(const TUniqueId& id) {
  uint64_t seed = 0;
  for (uint64_t v : {static_cast<uint64_t>(id.lo), static_cast<uint64_t>(id.hi)}) {
    seed ^= v + 0x9E3779B9 + (seed << 6) + (seed >> 2);
  }
  return seed;
}

// The host name's bytes, then the port's four bytes as stored in memory.
inline uint64_t hash_value(const TNetworkAddress& address) {
  uint32_t hash = HashUtil::Hash(address.hostname.data(),
                                 static_cast<int32_t>(address.hostname.size()), 0);
  return HashUtil::Hash(&address.port, sizeof(address.port), hash);
}

// The address of 'key's mapped value, inserting a copy of 'default_val'
// when the key is absent. A present value stays as it is.
template <typename K, typename V>
V* FindOrInsert(std::map<K, V>* m, const K& key, const V& default_val) {
  return &m->try_emplace(key, default_val).first->second;
}

template <typename K, typename V>
V* FindOrInsert(boost::unordered_map<K, V>* m, const K& key, const V& default_val) {
  auto it = m->find(key);
  if (it == m->end()) it = m->insert(std::make_pair(key, default_val)).first;
  return &it->second;
}

// 'key's mapped value, or 'default_val' itself when the key is absent.
template <typename K, typename V>
const V& FindWithDefault(const std::map<K, V>& m, const K& key, const V& default_val) {
  auto it = m.find(key);
  return it == m.end() ? default_val : it->second;
}

}  // namespace orvex

#endif
