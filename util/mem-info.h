// Copyright (c) the Orvex developers.
//
// The machine's physical memory, against which memory limits given as a
// percentage are computed.

#ifndef ORVEX_UTIL_MEM_INFO_H
#define ORVEX_UTIL_MEM_INFO_H

#include <cstdint>
#include <string>

#include <glog/logging.h>

namespace orvex {

class MemInfo {
 public:
  // Reads MemTotal from /proc/meminfo.
  static void Init() { InitFromRoot(""); }

  // As Init, reading <root>/proc/meminfo; replaces whatever was read before.
  // Tests point 'root' at a small fixture tree.
  static void InitFromRoot(const std::string& root);

  // Bytes; -1 when unknown.
  static int64_t physical_mem() {
    DCHECK(initialized_);
    return physical_mem_;
  }

  static std::string DebugString();

 private:
  static bool initialized_;
  static int64_t physical_mem_;
};

}  // namespace orvex

#endif
