// Copyright (c) the Orvex developers.
//
// Files through which test harness processes and their tests talk: written
// whole or not at all (readers poll for them), read once they exist, and
// "key=value" lines.

#ifndef ORVEX_EXEC_TESTUTIL_CHILD_FILES_H
#define ORVEX_EXEC_TESTUTIL_CHILD_FILES_H

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "util/time.h"

namespace orvex {

// Writes 'text' to 'path' through a temporary file and a rename; nothing
// for an empty path.
inline void WriteFileWhole(const std::string& path, const std::string& text) {
  if (path.empty()) return;
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << text;
  }
  std::rename(tmp.c_str(), path.c_str());
}

// The file's contents once it exists, or "" after 'timeout_ms'.
inline std::string AwaitFile(const std::string& path, int64_t timeout_ms) {
  int64_t until = MonotonicMillis() + timeout_ms;
  while (MonotonicMillis() < until) {
    std::ifstream in(path);
    if (in.good()) {
      std::stringstream text;
      text << in.rdbuf();
      return text.str();
    }
    SleepForMs(10);
  }
  return "";
}

// The "key=value" lines of 'text'.
inline std::map<std::string, std::string> FileFields(const std::string& text) {
  std::map<std::string, std::string> fields;
  std::stringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return fields;
}

}  // namespace orvex

#endif
