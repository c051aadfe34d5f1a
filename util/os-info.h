// Copyright (c) the Orvex developers.
//
// The kernel version text, for the start-up log.

#ifndef ORVEX_UTIL_OS_INFO_H
#define ORVEX_UTIL_OS_INFO_H

#include <string>

#include <glog/logging.h>

namespace orvex {

class OsInfo {
 public:
  // Reads the first line of /proc/version. Once per process.
  static void Init();

  // As Init, reading <root>/proc/version, and may be repeated: replaces
  // whatever was read before. Tests point 'root' at a small fixture tree.
  static void InitFromRoot(const std::string& root);

  static std::string DebugString();

 private:
  static bool initialized_;
  static std::string os_version_;
};

}  // namespace orvex

#endif
