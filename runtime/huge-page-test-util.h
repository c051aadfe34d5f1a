// Copyright (c) the Orvex developers.
//
// What the kernel records about a mapping, for tests of memory that asks for
// huge pages.

#ifndef ORVEX_RUNTIME_HUGE_PAGE_TEST_UTIL_H
#define ORVEX_RUNTIME_HUGE_PAGE_TEST_UTIL_H

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include <sys/stat.h>

namespace orvex {

// Whether the kernel has transparent huge pages at all (madvise can mark a
// mapping only then).
inline bool KernelHasTransparentHugePages() {
  struct stat st;
  return stat("/sys/kernel/mm/transparent_hugepage/enabled", &st) == 0;
}

// Whether every byte of [p, p + len) lies in mappings advised to use huge
// pages ("hg" among the VmFlags of /proc/self/smaps).
inline bool AdvisedHugePages(const void* p, int64_t len) {
  const uintptr_t begin = reinterpret_cast<uintptr_t>(p);
  const uintptr_t end = begin + static_cast<uintptr_t>(len);
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  uintptr_t lo = 0, hi = 0;
  // The part of the range from 'begin' covered so far by advised mappings.
  uintptr_t covered = begin;
  while (std::getline(smaps, line)) {
    unsigned long a, b;
    char dash;
    std::istringstream head(line);
    if (line.find("VmFlags:") == 0) {
      if (lo <= covered && covered < hi && (" " + line + " ").find(" hg ") != std::string::npos) {
        covered = hi;
        if (covered >= end) return true;
      }
    } else if (head >> std::hex >> a >> dash >> b && dash == '-') {
      lo = a;
      hi = b;
    }
  }
  return false;
}

}  // namespace orvex

#endif  // ORVEX_RUNTIME_HUGE_PAGE_TEST_UTIL_H
