// Copyright (c) the Orvex developers.
//
// Memory sizes as operators write them: the mem_limit flag, the per-query
// memory limit, the default pool limit.

#ifndef ORVEX_UTIL_PARSE_UTIL_H
#define ORVEX_UTIL_PARSE_UTIL_H

#include <cstdint>
#include <string>

namespace orvex {

class ParseUtil {
 public:
  // Bytes for "<int>", "<int>b", "<float>m", "<float>g" (1024-based, either
  // case) or "<int>%" of physical memory; sets 'is_percent' accordingly.
  // The empty text is 0 (and leaves 'is_percent' alone), and -1 also reads
  // as 0. Returns -1 for text that cannot be parsed and the smallest 64-bit
  // value for a product beyond the 64-bit range; callers treat every
  // negative result as an error.
  static int64_t ParseMemSpec(const std::string& mem_spec_str, bool* is_percent);
};

}  // namespace orvex

#endif
