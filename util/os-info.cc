// Copyright (c) the Orvex developers.

#include "util/os-info.h"

#include <fstream>
#include <sstream>

namespace orvex {

// Caches the first line of /proc/version in static state; Init or InitFromRoot must run before
// DebugString, which only formats it.
bool OsInfo::initialized_ = false;
std::string OsInfo::os_version_ = "Unknown";

void OsInfo::Init() {
  CHECK(!initialized_);
  InitFromRoot("");
}

void OsInfo::InitFromRoot(const std::string& root) {
  // Reset first, so an unreadable file yields "Unknown", not an earlier root's text.
  os_version_ = "Unknown";
  std::ifstream version(root + "/proc/version");
  if (version.good()) std::getline(version, os_version_);
  initialized_ = true;
}

std::string OsInfo::DebugString() {
  DCHECK(initialized_);
  std::ostringstream out;
  out << "OS version: " << os_version_ << std::endl;
  return out.str();
}

}  // namespace orvex
